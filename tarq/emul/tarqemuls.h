// The emulations' records and the option state of each family, shared
// between the family modules and the table of all emulations.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tarq/tarqelf_alloc.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqlang_map.h"

// Adds the fake input "linker stubs" to the link's files: an empty object
// of the output's target, architecture and machine, marked linker-made.
lang_input_statement *tarqelf_make_stub_file(void);
// Links the statements of LIST (a new stub section's) in after the input
// section statement of SECTION below *LP; true when it was found.
bool tarqelf_hook_in_stub(lang_statement_list *list, olib_section *section, lang_statement_union **lp);
// Whether an input section statement's SECTION joins the stub groups:
// placed in the output, not excluded, not from a symbols-only input.
bool tarqelf_stub_group_member(const olib_section *section);

// What sets one emulation's record apart; every other slot holds the core's
// default hook (or is empty) until the link process supplies the ELF hooks.
struct emulation_record_parts {
  const char *name;
  const char *target;
  void (*before_parse)(void);
  char *(*get_script)(int *is_file);
  void (*set_symbols)(void);
  void (*add_options)(int, char **, int, support::long_option **, int, support::long_option **);
  bool (*handle_option)(int code);
  void (*list_options)(FILE *stream);
};

constexpr tarq_emulation_hooks make_emulation_record(const emulation_record_parts &parts) {
  return tarq_emulation_hooks{
      parts.before_parse,
      syslib_default,
      hll_default,
      tarqelf_after_parse,
      tarqelf_after_open,
      after_check_relocs_default,
      tarqelf_before_place_orphans,
      after_allocation_default,
      set_output_arch_default,
      tarqemul_default_target,
      before_allocation_default,
      parts.get_script,
      parts.name,
      parts.target,
      finish_default,
      nullptr,  // create_output_section_statements
      tarqelf_open_dynamic_archive,
      tarqelf_place_orphan,
      parts.set_symbols,
      nullptr,  // parse_args
      parts.add_options,
      parts.handle_option,
      nullptr,  // unrecognized_file
      parts.list_options,
      tarqelf_load_symbols,
      nullptr,  // find_potential_libraries
      nullptr,  // new_vers_pattern
      nullptr,  // extra_map_file_text
      nullptr,  // emit_ctf_early
      nullptr,  // examine_strtab_for_ctf
      nullptr,  // print_symbol
  };
}

// The AArch64 options of one emulation.
struct aarch64_option_state {
  int64_t group_size;           // "--stub-group-size"; +1/-1: the back end's default
  int fix_erratum_835769;
  int fix_erratum_843419;       // 1 none, 2 ADR only, 4 ADRP only, 6 full
  int pic_veneer;
  int no_enum_size_warning;
  int no_wchar_size_warning;
  int no_apply_dynamic_relocs;
  int plt_type;                 // bit 1: BTI PLT entries, bit 2: signed PLT entries
  int bti_type;                 // 1: warn about inputs without BTI
};

aarch64_option_state aarch64_option_state_defaults(void);
bool aarch64_handle_option(int code, aarch64_option_state *state);
void aarch64_list_options(FILE *stream);
// The option state of the current emulation when it is an AArch64 one.
aarch64_option_state *aarch64_current_option_state(void);

// In the order of `tarq_emulations`: aarch64linux, aarch64elf, aarch64elf32,
// aarch64elf32b, aarch64elfb, aarch64linuxb, aarch64linux32, aarch64linux32b.
extern tarq_emulation_hooks *const tarq_aarch64_emulation_records[8];
// armelf, armelfb, armelfb_linux_eabi, armelf_linux_eabi.
extern tarq_emulation_hooks *const tarq_arm_emulation_records[4];
// elf_x86_64, elf32_x86_64, elf_i386, elf_iamcu, elf_l1om, elf_k1om.
extern tarq_emulation_hooks *const tarq_x86_emulation_records[6];
