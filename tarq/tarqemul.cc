// Emulation dispatch (see tarqemul.h): one dispatcher per slot of the
// current record, the defaults for empty slots, the choice of the record and
// the listings for "-V" and "--help", and the default hooks that emulations
// share.
#include "tarq/tarqemul.h"

#include <cstdlib>
#include <cstring>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "olib/targets.h"
#include "tarq/tarqfile.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqlang_map.h"
#include "tarq/tarqlang_process.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

// Forwards the linker core's target-specific requests to the hook record that tarqemul_choose_mode
// selected. The pointer starts out null and the dispatchers use it without a test, so that choice
// has to come before any of them; the two listing functions walk the table of records instead and
// work without it. The default hooks act on shared link state: after_parse_default fills in page
// sizes that set_output_arch_default hands to the output format, and before_allocation_default and
// finish_default treat a relocatable link alike.
tarq_emulation_hooks *tarq_emulation;

// The defaults below call into the link process and the generic linker,
// which are built apart from the driver; until they are part of the
// program the calls are skipped (the driver never starts a link then).
bool print_one_symbol(olib_link_hash_entry *entry, void *map_state) __attribute__((weak));
void olib_emul_set_maxpagesize(const char *target_name, uint64_t size) __attribute__((weak));
void olib_emul_set_commonpagesize(const char *target_name, uint64_t size) __attribute__((weak));

// These slots are called without a null test, so each record has to fill them, if only with an
// empty function.
void tarqemul_before_parse(void) { tarq_emulation->before_parse(); }
int tarqemul_syslib(char *name) { return tarq_emulation->syslib(name); }
void tarqemul_hll(char *name) { tarq_emulation->hll(name); }
void tarqemul_after_parse(void) { tarq_emulation->after_parse(); }
void tarqemul_after_open(void) { tarq_emulation->after_open(); }
void tarqemul_after_check_relocs(void) { tarq_emulation->after_check_relocs(); }
void tarqemul_before_place_orphans(void) { tarq_emulation->before_place_orphans(); }
void tarqemul_after_allocation(void) { tarq_emulation->after_allocation(); }
void tarqemul_set_output_arch(void) { tarq_emulation->set_output_arch(); }
char *tarqemul_choose_target(int argc, char **argv) { return tarq_emulation->choose_target(argc, argv); }
void tarqemul_before_allocation(void) { tarq_emulation->before_allocation(); }
char *tarqemul_get_script(int *is_file) { return tarq_emulation->get_script(is_file); }
void tarqemul_finish(void) { tarq_emulation->finish(); }

void tarqemul_create_output_section_statements(void) {
  if (tarq_emulation->create_output_section_statements) tarq_emulation->create_output_section_statements();
}

bool tarqemul_open_dynamic_archive(const char *arch, search_dirs_type *dir, lang_input_statement *entry) {
  // An empty slot gives false without a call, the same answer as a hook that did not handle the
  // request.
  return tarq_emulation->open_dynamic_archive && tarq_emulation->open_dynamic_archive(arch, dir, entry);
}

lang_output_section_statement *tarqemul_place_orphan(olib_section *section, const char *name, int constraint) {
  if (tarq_emulation->place_orphan) return tarq_emulation->place_orphan(section, name, constraint);
  return nullptr;
}

void tarqemul_set_symbols(void) {
  if (tarq_emulation->set_symbols) tarq_emulation->set_symbols();
}

bool tarqemul_parse_args(int argc, char **argv) {
  return tarq_emulation->parse_args && tarq_emulation->parse_args(argc, argv);
}

void tarqemul_add_options(int short_count, char **short_options, int long_count,
                          support::long_option **long_options, int really_long_count,
                          support::long_option **really_long_options) {
  if (tarq_emulation->add_options)
    tarq_emulation->add_options(short_count, short_options, long_count, long_options, really_long_count,
                                really_long_options);
}

bool tarqemul_handle_option(int code) {
  return tarq_emulation->handle_option && tarq_emulation->handle_option(code);
}

bool tarqemul_unrecognized_file(lang_input_statement *entry) {
  return tarq_emulation->unrecognized_file && tarq_emulation->unrecognized_file(entry);
}

bool tarqemul_recognized_file(lang_input_statement *entry) {
  return tarq_emulation->recognized_file && tarq_emulation->recognized_file(entry);
}

int tarqemul_find_potential_libraries(char *name, lang_input_statement *entry) {
  if (tarq_emulation->find_potential_libraries) return tarq_emulation->find_potential_libraries(name, entry);
  return 0;
}

olib_elf_version_expr *tarqemul_new_vers_pattern(olib_elf_version_expr *pattern) {
  if (tarq_emulation->new_vers_pattern) return tarq_emulation->new_vers_pattern(pattern);
  // Handing the pattern back unchanged lets the caller use the return value whether or not the
  // slot is filled.
  return pattern;
}

void tarqemul_extra_map_file_text(olib *output, olib_link_info *info, FILE *map) {
  if (tarq_emulation->extra_map_file_text) tarq_emulation->extra_map_file_text(output, info, map);
}

int tarqemul_emit_ctf_early(void) {
  if (tarq_emulation->emit_ctf_early) return tarq_emulation->emit_ctf_early();
  // An empty slot means yes here, where the bool dispatchers above answer no.
  return true;
}

void tarqemul_examine_strtab_for_ctf(ctf_file *ctf, elf_sym_strtab *symbols, uint64_t symbol_count,
                                     elf_strtab_hash *strtab) {
  if (tarq_emulation->examine_strtab_for_ctf)
    tarq_emulation->examine_strtab_for_ctf(ctf, symbols, symbol_count, strtab);
}

bool tarqemul_print_symbol(olib_link_hash_entry *entry, void *map_state) {
  if (tarq_emulation->print_symbol) return tarq_emulation->print_symbol(entry, map_state);
  // The default printer is a weak reference, null when nothing defines it; the symbol then goes
  // unprinted and the answer is false.
  return print_one_symbol != nullptr && print_one_symbol(entry, map_state);
}

void tarqemul_choose_mode(const char *name) {
  // Both spellings select the same record: "otarqabc" is compared as "abc". The stripped name is
  // also what the error message shows.
  if (strncmp(name, "otarq", 5) == 0) name += 5;
  for (tarq_emulation_hooks **emulation = tarq_emulations; *emulation; ++emulation) {
    if (strcmp(name, (*emulation)->emulation_name) == 0) {
      tarq_emulation = *emulation;
      return;
    }
  }
  // The listing is written between the messages, so only the last one carries the fatal %F; ending
  // the run earlier would lose the list.
  einfo(_("%P: unrecognised emulation mode: %s\n"), name);
  einfo(_("Supported emulations: "));
  tarqemul_list_emulations(stderr);
  einfo("%F\n");
}

void tarqemul_list_emulations(FILE *stream) {
  for (tarq_emulation_hooks **emulation = tarq_emulations; *emulation; ++emulation) {
    if (emulation != tarq_emulations) fputc(' ', stream);
    fputs((*emulation)->emulation_name, stream);
  }
}

void tarqemul_list_emulation_options(FILE *stream) {
  bool any = false;
  for (tarq_emulation_hooks **emulation = tarq_emulations; *emulation; ++emulation) {
    if ((*emulation)->list_options == nullptr) continue;
    fprintf(stream, "%s: \n", (*emulation)->emulation_name);
    (*emulation)->list_options(stream);
    any = true;
  }
  if (!any) fputs(_("  no emulation specific options.\n"), stream);
}

char *tarqemul_default_target(int, char **) {
  // A variable that is set but empty still wins over the record's format. The result points at the
  // environment or at the record's constant string, so callers must neither change nor free it.
  const char *from_environment = getenv("ORVYNTARGET");
  if (from_environment != nullptr) return const_cast<char *>(from_environment);
  return const_cast<char *>(tarq_emulation->target_name);
}

// ---------------------------------------------------------------------------
// Default hooks.

int syslib_default(char *) {
  info_msg(_("%pS SYSLIB ignored\n"), nullptr);
  return 1;
}

void hll_default(char *) { info_msg(_("%pS HLL ignored\n"), nullptr); }

void after_parse_default(void) {
  // An entry name from a script matters only for an executable, one from the command line for each
  // kind of output.
  if (entry_symbol.name != nullptr && (olib_link_executable(&link_info) || entry_from_cmdline)) {
    bool is_number = false;
    // A command-line entry may be an address: for "0x1000" the scan stops at the terminator and no
    // symbol is requested, while for "main" it stops on a letter and the name becomes an undefined
    // reference.
    if (entry_from_cmdline) {
      const char *end;
      olib_scan_vma(entry_symbol.name, &end, 0);
      is_number = *end == '\0';
    }
    if (!is_number) tarqlang_add_undef(entry_symbol.name, entry_from_cmdline);
  }
  // Zero means no page size has been given yet; a size already set is kept.
  if (config.maxpagesize == 0) config.maxpagesize = olib_emul_get_maxpagesize(default_target);
  if (config.commonpagesize == 0)
    config.commonpagesize = olib_emul_get_commonpagesize(default_target, link_info.relro);
}

void after_open_default(void) {
  // Big-endian is the starting value and stands when nothing below decides. The output format
  // comes first, then the command line, then the input files.
  link_info.big_endian = 1;
  const olib_target *target = link_info.output != nullptr ? link_info.output->target : nullptr;
  if (target != nullptr && target->byteorder == OLIB_ENDIAN_BIG) return;
  if (target != nullptr && target->byteorder == OLIB_ENDIAN_LITTLE) {
    link_info.big_endian = 0;
    return;
  }
  if (command_line.endian == ENDIAN_BIG) return;
  if (command_line.endian == ENDIAN_LITTLE) {
    link_info.big_endian = 0;
    return;
  }
  // Only the first input with an object attached counts: the break ends the search whether or not
  // that file is little-endian.
  for (lang_statement_union *s = input_file_chain.head; s != nullptr; s = s->input_statement.next_real_file) {
    olib *obj = s->input_statement.the_olib;
    if (obj == nullptr) continue;
    if (obj->target != nullptr && obj->target->byteorder == OLIB_ENDIAN_LITTLE) link_info.big_endian = 0;
    break;
  }
}

void after_check_relocs_default(void) {}

void before_place_orphans_default(void) {}

void after_allocation_default(void) {
  lang_relax_sections(false);
}

void before_allocation_default(void) {
  if (!olib_link_relocatable(&link_info)) strip_excluded_output_sections();
}

void finish_default(void) {
  // Same condition as the stripping in before_allocation_default, so a relocatable link skips both
  // steps.
  if (!olib_link_relocatable(&link_info)) _olib_fix_excluded_sec_syms(link_info.output, &link_info);
}

void set_output_arch_default(void) {
  olib *output = link_info.output;
  // The output and its target must exist by now, and the page sizes must be settled, since they
  // are handed on from here.
  output->target->set_arch_mach(output, tarqfile_output_architecture, tarqfile_output_machine);
  // A weak function has a null address when no definition is linked in, so the test must come
  // before the call.
  if (olib_emul_set_maxpagesize != nullptr) olib_emul_set_maxpagesize(output->target->name, config.maxpagesize);
  if (olib_emul_set_commonpagesize != nullptr)
    olib_emul_set_commonpagesize(output->target->name, config.commonpagesize);
}
