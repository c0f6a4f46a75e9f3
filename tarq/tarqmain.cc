// The linker driver: the setting records with their defaults, the choice of
// the emulation, the command line, the linker script, the link itself, the
// map, cross-reference and dependency files, and whether the output is kept.
//
// Also the pieces of the link's bookkeeping that options fill: the symbol
// lists of "-y", "--wrap", "--ignore-unresolved-symbol" and
// "--retain-symbols-file", the list of files for the dependency file, and
// the handlers through which the library's own messages reach the user.
#include "tarq/tarqmain.h"
#include "tarq/tarqmap.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <libintl.h>
#include <string>
#include <unordered_set>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "olib/targets.h"
#include "support/argv.h"
#include "support/char_class.h"
#include "support/filenames.h"
#include "support/makequote.h"
#include "support/utils.h"
#include "support/xmalloc.h"
#include "tarq/tarqcallbacks.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqexp.h"
#include "tarq/tarqfile.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqlang_process.h"
#include "tarq/tarqlex.h"
#include "tarq/tarqmisc.h"
#include "tarq/tarqopts.h"
#include "tarq/tarqwrite.h"

namespace {
// Where the message catalogs are installed.
constexpr const char *locale_directory = "/usr/local/share/locale";
}  // namespace

tarq_config config;
tarq_command_line command_line;
olib_link_info link_info;

const char *program_name;
const char *tarq_sysroot = "";
char *tarq_canon_sysroot;
int tarq_canon_sysroot_len = -1;
const char *output_filename = "a.out";
int demangling;
int version_printed;
int verbose;
int trace_files;
int force_make_executable;
char *default_target;
FILE *saved_script_handle;
FILE *previous_script_handle;
dependency_file *dependency_files;
dependency_file **dependency_files_tail = &dependency_files;
olib_error_handler_type default_olib_error_handler;
olib_assert_handler_type default_olib_assert_handler;
int overflow_cutoff_limit = 10;
int g_switch_value = 8;
int report_plugin_symbols;

// Parts of the link not yet in the program are skipped.
void plugin_load_plugins(void) __attribute__((weak));
void plugin_call_cleanup(void) __attribute__((weak));
extern bool delete_output_file_on_failure __attribute__((weak));

namespace {

void set_config_defaults(void) {
  config = tarq_config{};
  config.magic_demand_paged = 1;
  config.make_executable = 1;
  config.build_constructors = 1;
  config.text_read_only = 1;
  config.rpath_separator = ':';
  config.split_by_reloc = 0xFFFFFFFFu;
  config.split_by_file = ~uint64_t(0);
  config.print_map_discarded = 1;

  command_line = tarq_command_line{};
  command_line.warn_mismatch = 1;
  command_line.warn_search_mismatch = 1;
  command_line.check_section_addresses = -1;

  link_info = olib_link_info{};
  link_info.strip_discarded = 1;
  link_info.keep_memory = 1;
  link_info.emit_hash = 1;
  link_info.emit_gnu_hash = 1;
  link_info.combreloc = 1;
  link_info.allow_undefined_version = 1;
  link_info.path_separator = ':';
  link_info.relaxation = -1;
  link_info.inputs_tail = &link_info.inputs;
  link_info.callbacks = &link_callbacks;
  link_info.init_function = "_init";
  link_info.fini_function = "_fini";
  link_info.relax_pass = 1;
  link_info.extern_protected_data = -1;
  link_info.dynamic_undefined_weak = -1;
  link_info.auto_import = -1;
  link_info.spare_dynamic_tags = 5;
  link_info.start_stop_visibility = 3;
}

// The system root: the last "--sysroot=" argument, "/" meaning none.
void choose_sysroot(int argc, char **argv) {
  const char *root = "";
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--sysroot=", 10) == 0) root = argv[i] + 10;
  if (strcmp(root, "/") == 0) root = "";
  tarq_sysroot = root;
  if (*root == '\0') return;
  char *canonical = lrealpath(root);
  size_t length = strlen(canonical);
  if (length > 0 && (canonical[length - 1]) == '/') canonical[--length] = '\0';
  tarq_canon_sysroot = canonical;
  tarq_canon_sysroot_len = int(length);
}

// The emulation: "-m NAME" or "-mNAME" (the last one wins), else
// TARQEMULATION, else the default.
const char *choose_emulation_name(int argc, char **argv) {
  static const char *const skipped[] = {"-mips1",    "-mips2",    "-mips3",    "-mips4",
                                        "-mips5",    "-mips32",   "-mips32r2", "-mips32r6",
                                        "-mips64",   "-mips64r2", "-mips64r6", "-m486"};
  const char *name = getenv("TARQEMULATION");
  if (name == nullptr) name = "aarch64linux";
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "-m", 2) != 0) continue;
    if (argv[i][2] == '\0') {
      if (i + 1 >= argc) einfo(_("%F%P: missing argument to -m\n"));
      name = argv[++i];
      continue;
    }
    bool skip = false;
    for (const char *word : skipped) skip |= strcmp(argv[i], word) == 0;
    if (!skip) name = argv[i] + 2;
  }
  return name;
}

// Prints the text of the last script file read, in pieces, leaving the file
// where it was found.
void print_script_file(FILE *file) {
  rewind(file);
  char buffer[8192];
  size_t count;
  while ((count = fread(buffer, 1, sizeof buffer - 1, file)) > 0) {
    buffer[count] = '\0';
    info_msg("%s", buffer);
  }
  rewind(file);
}

void read_default_script(void) {
  if (saved_script_handle == nullptr && command_line.default_script != nullptr) {
    tarqfile_open_script_file(command_line.default_script);
    parser_input = input_script;
    yyparse();
  }
  bool compiled_in = false;
  char *text = nullptr;
  if (saved_script_handle == nullptr) {
    int is_file;
    text = tarqemul_get_script(&is_file);
    if (is_file) {
      tarqfile_open_default_command_file(text);
    } else {
      compiled_in = true;
      lex_redirect(text, _("built in linker script"), 1);
    }
    parser_input = input_script;
    yyparse();
  }
  if (!verbose) return;
  info_msg(compiled_in ? _("using internal linker script:\n") : _("using external linker script:\n"));
  static const char rule[] = "==================================================";
  info_msg("%s\n", rule);
  if (compiled_in)
    info_msg("%s", text);
  else if (saved_script_handle != nullptr)
    print_script_file(saved_script_handle);
  info_msg("\n%s\n", rule);
}

// "--force-exe-suffix": a copy of the output named with ".exe".  False
// when the copy could not be written whole.
bool write_exe_copy(void) {
  size_t length = strlen(output_filename);
  if (length > 3) {
    const char *suffix = output_filename + length - 4;
    if (strcasecmp(suffix, ".exe") == 0 || strcasecmp(suffix, ".dll") == 0) return true;
  }
  char *destination = concat(output_filename, ".exe", nullptr);
  FILE *from = fopen(output_filename, "rb");
  if (from == nullptr) einfo(_("%F%P: unable to open for source of copy `%s'\n"), output_filename);
  FILE *to = fopen(destination, "wb");
  if (to == nullptr) einfo(_("%F%P: unable to open for destination of copy `%s'\n"), destination);
  char buffer[4096];
  size_t count;
  // The copy is as much an output as the original: a failed write is
  // said, the copy goes on, and the run fails at its end.
  bool written = true;
  while ((count = fread(buffer, 1, sizeof buffer, from)) > 0)
    if (fwrite(buffer, 1, count, to) != count) {
      einfo(_("%P: error writing file `%s'\n"), destination);
      written = false;
    }
  fclose(from);
  if (fclose(to) != 0) {
    einfo(_("%P: error closing file `%s'\n"), destination);
    written = false;
  }
  free(destination);
  return written;
}

}  // namespace

void tarqversion(int mode) {
  printf(_("Orvyn tarq %s\n"), "(Orvyn Tessik) 2.35.2");
  // Build tools that look for the word GNU in this output to learn whether
  // the linker takes the ELF shared-library options find it here.
  printf(_("Takes ELF linker options and scripts (compatible with GNU linkers)\n"));
  if (mode & 2) {
    printf(_("Copyright (C) 2026 the Orvyn toolchain developers.\n"));
    printf(_("This program is free software; you may redistribute it under the terms of\n"
             "its licence.  This program has absolutely no warranty.\n"));
  }
  if (mode & 1) {
    printf(_("  Supported emulations:\n"));
    for (tarq_emulation_hooks **emulation = tarq_emulations; *emulation != nullptr; ++emulation)
      printf("   %s\n", (*emulation)->emulation_name);
  }
}

void tarq_cleanup(void) {
  olib_cache_close_all();
  if (plugin_call_cleanup != nullptr) plugin_call_cleanup();
  bool delete_on_failure = &delete_output_file_on_failure != nullptr && delete_output_file_on_failure;
  if (output_filename != nullptr && delete_on_failure) unlink_if_ordinary(output_filename);
}

namespace {

// Whether a message the library reports says the link went wrong. Its
// warnings fail the link only under --fatal-warnings; these notes say what
// the link did instead and never fail it; every other message reports an
// error, whichever path met it and whatever the caller made of the result
// (a bad name still gives a symbol, a corrupt section is still copied).
bool library_message_is_error(const char *format) {
  static constexpr const char *notes[] = {
#define TARQ_LIBRARY_NOTE(format) format,
#define TARQ_LINKER_NOTE(name, format)
#include "tarq/tarq_notes.def"
#undef TARQ_LIBRARY_NOTE
#undef TARQ_LINKER_NOTE
  };
  if (std::any_of(std::begin(notes), std::end(notes),
                  [format](const char *note) { return std::strcmp(format, note) == 0; }))
    return false;
  // The source-position reader reports bad debugging data only while a
  // message is being placed; the link itself does not use that data.
  if (std::strncmp(format, "DWARF error:", 12) == 0) return false;
  return strcasestr(format, "warning") == nullptr;
}

}  // namespace

void tarq_olib_error_handler(const char *format, va_list args) {
  if (config.fatal_warnings || library_message_is_error(format)) config.make_executable = 0;
  // The passes of a link meet a bad relocation or symbol name again and
  // again (the scan, stub sizing and the final link read the same
  // relocations): such a fault is said once.
  static constexpr const char *met_by_every_pass[] = {
      "%pB: bad reloc symbol index (%#lx >= %#lx) for offset %#lx in section `%pA'",
      ("%pB: non-zero symbol index (%#lx) for offset %#lx in section `%pA' when the object file has no symbol "
       "table"),
      "%pB: bad symbol index: %d",
      "%pB: unsupported relocation type %#x",
      "%pB: invalid string offset %u >= %lu for section `%s'",
  };
  if (std::any_of(std::begin(met_by_every_pass), std::end(met_by_every_pass),
                  [format](const char *known) { return std::strcmp(format, known) == 0; })) {
    va_list copy;
    va_copy(copy, args);
    char *text = olib_format_error_message(format, copy);
    va_end(copy);
    if (text != nullptr) {
      static std::unordered_set<std::string> said;
      const bool fresh = said.insert(text).second;
      std::free(text);
      if (!fresh) return;
    }
  }
  default_olib_error_handler(format, args);
  // The library's internal-error abort ends the process at once, without
  // the exit handlers; its last message is the cue to remove the output,
  // which is never finished.
  if (std::strcmp(format, dgettext("olib", "Please report this bug.\n")) == 0) {
    std::fflush(stdout);
    tarq_cleanup();
  }
}

void tarq_olib_assert_handler(const char *format, const char *version, const char *file, int line) {
  config.make_executable = 0;
  default_olib_assert_handler(format, version, file, line);
}

// ---------------------------------------------------------------------------
// Symbol lists.

namespace {

olib_hash_table *new_name_list(unsigned size) {
  auto *table = static_cast<olib_hash_table *>(xmalloc(sizeof(olib_hash_table)));
  bool ok = size != 0 ? olib_hash_table_init_n(table, olib_hash_newfunc, sizeof(olib_hash_entry), size)
                      : olib_hash_table_init(table, olib_hash_newfunc, sizeof(olib_hash_entry));
  if (!ok) einfo(_("%F%P: olib_hash_table_init failed: %E\n"));
  return table;
}

void add_name(olib_hash_table **list, const char *name) {
  if (*list == nullptr) *list = new_name_list(61);
  if (olib_hash_lookup(*list, name, true, true) == nullptr) einfo(_("%F%P: olib_hash_lookup failed: %E\n"));
}

}  // namespace

void add_ysym(const char *name) { add_name(&link_info.notice_hash, name); }

void add_wrap(const char *name) { add_name(&link_info.wrap_hash, name); }

void add_ignoresym(olib_link_info *info, const char *name) { add_name(&info->ignore_hash, name); }

void add_keepsyms_file(const char *filename) {
  if (link_info.strip == strip_some) einfo(_("%X%P: error: duplicate retain-symbols-file\n"));
  FILE *file = fopen(filename, "r");
  if (file == nullptr) {
    olib_set_error(olib_error_system_call);
    einfo(_("%X%P: %s: %E\n"), filename);
    return;
  }
  link_info.keep_hash = new_name_list(0);
  size_t size = 100;
  char *word = static_cast<char *>(xmalloc(size));
  int c = getc(file);
  while (c != EOF) {
    while (c != EOF && support::is_space(c)) c = getc(file);
    if (c == EOF) break;
    size_t length = 0;
    while (c != EOF && !support::is_space(c)) {
      if (length + 1 >= size) word = static_cast<char *>(xrealloc(word, size *= 2));
      word[length++] = char(c);
      c = getc(file);
    }
    word[length] = '\0';
    if (olib_hash_lookup(link_info.keep_hash, word, true, true) == nullptr)
      einfo(_("%F%P: olib_hash_lookup for insertion failed: %E\n"));
  }
  free(word);
  if (link_info.strip != strip_none) einfo(_("%P: `-retain-symbols-file' overrides `-s' and `-S'\n"));
  link_info.strip = strip_some;
  fclose(file);
}

void track_dependency_files(const char *filename) {
  auto *node = static_cast<dependency_file *>(xmalloc(sizeof(dependency_file)));
  node->next = nullptr;
  node->name = xstrdup(filename);
  *dependency_files_tail = node;
  dependency_files_tail = &node->next;
}

void write_dependency_file(void) {
  // A name make cannot read back would make a rule that means something
  // else: such a file is refused and the link fails instead.
  bool expressible = true;
  auto check = [&](const char *name, bool last_on_line) {
    const char *why = make_unquotable_reason(name, last_on_line);
    if (why == nullptr) return;
    einfo(_("%X%P: file name `%s' can't be written to the dependency file `%s': %s\n"), name,
          config.dependency_file, _(why));
    expressible = false;
  };
  check(output_filename, false);
  for (dependency_file *node = dependency_files; node != nullptr; node = node->next)
    check(node->name, node->next == nullptr);
  if (!expressible) return;
  FILE *stream = fopen(config.dependency_file, "w");
  if (stream == nullptr) {
    olib_set_error(olib_error_system_call);
    einfo(_("%F%P: cannot open dependency file %s: %E\n"), config.dependency_file);
  }
  // Names are quoted the way make reads them back: a blank, '#', '$' or ':'
  // in a file name would otherwise split or change the rule.
  make_quote_word(stream, output_filename, make_word_target);
  fputc(':', stream);
  for (dependency_file *node = dependency_files; node != nullptr; node = node->next) {
    fputs(" \\\n  ", stream);
    make_quote_word(stream, node->name, make_word_prerequisite);
  }
  fputc('\n', stream);
  for (dependency_file *node = dependency_files; node != nullptr; node = node->next) {
    fputc('\n', stream);
    make_quote_word(stream, node->name, make_word_target);
    fputs(":\n", stream);
  }
  close_written_file(stream, config.dependency_file, _("%F%P: error writing dependency file %s: %E\n"));
}

// A map or dependency file that could not be written whole (a full disk)
// fails the link: make would otherwise trust a truncated file.
void close_written_file(FILE *stream, const char *name, const char *message) {
  bool failed = ferror(stream) != 0;
  if (fclose(stream) != 0) failed = true;
  if (failed) {
    olib_set_error(olib_error_system_call);
    einfo(message, name);
  }
}

void exit_success(void) {
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (failed) {
    olib_set_error(olib_error_system_call);
    einfo(_("%F%P: error writing standard output: %E\n"));
  }
  xexit(0);
}

// ---------------------------------------------------------------------------

namespace {
int64_t start_time;
}

void tarq_setup(int argc, char **argv) {
  start_time = get_run_time();
  setlocale(LC_MESSAGES, "");
  setlocale(LC_CTYPE, "");
  bindtextdomain("tarq", locale_directory);
  textdomain("tarq");

  program_name = argv[0];
  xmalloc_set_program_name(program_name);

  set_config_defaults();
  // The library must have been built with the section record this program
  // was compiled against.
  if (olib_init() != sizeof(olib_section)) einfo(_("%F%P: fatal error: libolib ABI mismatch\n"));
  olib_set_error_program_name(program_name);
  default_olib_assert_handler = olib_set_assert_handler(tarq_olib_assert_handler);
  default_olib_error_handler = olib_set_error_handler(tarq_olib_error_handler);
  xatexit(tarq_cleanup);

  choose_sysroot(argc, argv);
  if (!olib_set_default_target("aarch64-unknown-linux-zent")) {
    einfo(_("%X%P: can't set OLIB default target to `%s': %E\n"), "aarch64-unknown-linux-zent");
    xexit(1);
  }
  demangling = getenv("COLLECT_NO_DEMANGLE") == nullptr;
  tarqfile_add_arch("");

  tarqemul_choose_mode(choose_emulation_name(argc, argv));
  default_target = tarqemul_choose_target(argc, argv);

  lang_init();
  tarqexp_init();
  tarqemul_before_parse();
  lang_has_input_file = false;
  parse_args(unsigned(argc), argv);
}

int tarq_main(int argc, char **argv) {
  xmalloc_keep_freed_memory();
  // A response file too large for memory is reported under our name.
  xmalloc_set_program_name(argv[0]);
  expandargv(&argc, &argv);
  tarq_setup(argc, argv);

  if (config.hash_table_size != 0) olib_hash_set_default_size(config.hash_table_size);

  if (plugin_load_plugins != nullptr) plugin_load_plugins();
  tarqemul_set_symbols();

  read_default_script();

  link_info.resolve_section_groups =
      command_line.force_group_allocation || !olib_link_relocatable(&link_info);

  if (command_line.print_output_format) info_msg("%s\n", output_target != nullptr ? output_target : default_target);

  lang_final();

  if (argc == 2 && version_printed) exit_success();

  if (link_info.inhibit_common_definition && !olib_link_dll(&link_info))
    einfo(_("%F%P: --no-define-common may not be used without -shared\n"));

  if (!lang_has_input_file) {
    if (version_printed || command_line.print_output_format) exit_success();
    einfo(_("%F%P: no input files\n"));
  }

  if (verbose) info_msg(_("%P: mode %s\n"), tarq_emulation->emulation_name);

  tarqemul_after_parse();

  if (config.map_filename != nullptr) {
    if (strcmp(config.map_filename, "-") == 0) {
      config.map_file = stdout;
    } else {
      config.map_file = fopen(config.map_filename, "w");
      if (config.map_file == nullptr) {
        olib_set_error(olib_error_system_call);
        einfo(_("%F%P: cannot open map file %s: %E\n"), config.map_filename);
      }
    }
    link_info.has_map_file = 1;
  }

  lang_process();
  if (link_info.output != nullptr) {
    if (olib_link_relocatable(&link_info))
      link_info.output->flags &= ~uint32_t(OLIB_EXECUTABLE);
    else
      link_info.output->flags |= OLIB_EXECUTABLE;
    if (link_info.compress_debug & 1) {
      link_info.output->flags |= OLIB_COMPRESS;
      if (link_info.compress_debug == COMPRESS_DEBUG_GABI_ZLIB) link_info.output->flags |= OLIB_COMPRESS_GABI;
    }
  }
  tarqwrite();

  if (config.map_file != nullptr) lang_map();
  if (command_line.cref) output_cref(config.map_file != nullptr ? config.map_file : stdout);
  if (nocrossref_list != nullptr) check_nocrossrefs();
  if (command_line.print_memory_usage) lang_print_memory_usage();
  if (config.map_filename != nullptr && config.map_file != nullptr && config.map_file != stdout &&
      config.map_file != stderr) {
    FILE *map = config.map_file;
    config.map_file = nullptr;
    close_written_file(map, config.map_filename, _("%F%P: error writing map file %s: %E\n"));
  }

  tarqexp_finish();
  lang_finish_tree();

  if (config.dependency_file != nullptr) write_dependency_file();

  if (!config.make_executable && !force_make_executable) {
    if (verbose) einfo(_("%P: link errors found, deleting executable `%s'\n"), output_filename);
    xexit(1);
  }
  // Closing releases the output object even when writing it failed: the
  // message names the file, not the object.
  if (link_info.output != nullptr && !olib_close(link_info.output)) {
    link_info.output = nullptr;
    einfo(_("%F%P: %s: final close failed: %E\n"), output_filename);
  }

  const bool copied =
      !command_line.force_exe_suffix || olib_link_relocatable(&link_info) || write_exe_copy();

  if (config.stats) {
    fflush(stdout);
    int64_t elapsed = get_run_time() - start_time;
    fprintf(stderr, _("%s: total time in link: %ld.%06ld\n"), program_name, long(elapsed / 1000000),
            long(elapsed % 1000000));
  }

  output_filename = nullptr;
  if (!copied) xexit(1);
  exit_success();
}
