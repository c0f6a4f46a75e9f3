// The four ARM (AArch32) emulations: bare ELF and Linux EABI, little- and
// big-endian. Here: the records, what happens before option parsing, the
// ARM options and their help, and the default script; the hooks that drive
// the ARM back end during the link belong to the link process.
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <vector>

#include "olib/arm/elf32_arm_errata.h"
#include "olib/arm/elf32_arm_link.h"
#include "olib/olib.h"
#include "olib/olib_link.h"
#include "support/getopt.h"
#include "tarq/emul/tarqelfopts.h"
#include "tarq/emul/tarqemuls.h"
#include "tarq/emul/tarqscripts.h"
#include "tarq/tarqelf_alloc.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqfile.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqlang_map.h"
#include "tarq/tarqlang_process.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

using support::long_option;

namespace {

struct arm_emulation_params {
  const char *name;
  const char *target;
  const char *target2;  // default R_ARM_TARGET2 interpretation
  bool linux_abi;       // relro and compiled-in scripts
};

constexpr arm_emulation_params arm_emulations[] = {
    {"armelf", "elf32-littlearm", "rel", false},
    {"armelfb", "elf32-bigarm", "rel", false},
    {"armelfb_linux_eabi", "elf32-bigarm", "got-rel", true},
    {"armelf_linux_eabi", "elf32-littlearm", "got-rel", true},
};

enum : int {
  OPTION_THUMB_ENTRY = 301,
  OPTION_BE8 = 302,
  OPTION_TARGET1_REL = 303,
  OPTION_TARGET1_ABS = 304,
  OPTION_TARGET2 = 305,
  OPTION_FIX_V4BX = 306,
  OPTION_USE_BLX = 307,
  OPTION_VFP11_DENORM_FIX = 308,
  OPTION_NO_ENUM_SIZE_WARNING = 309,
  OPTION_PIC_VENEER = 310,
  OPTION_FIX_V4BX_INTERWORKING = 311,
  OPTION_STUBGROUP_SIZE = 312,
  OPTION_NO_WCHAR_SIZE_WARNING = 313,
  OPTION_FIX_CORTEX_A8 = 314,
  OPTION_NO_FIX_CORTEX_A8 = 315,
  OPTION_NO_MERGE_EXIDX_ENTRIES = 316,
  OPTION_FIX_ARM1176 = 317,
  OPTION_NO_FIX_ARM1176 = 318,
  OPTION_LONG_PLT = 319,
  OPTION_STM32L4XX_FIX = 320,
  OPTION_CMSE_IMPLIB = 321,
  OPTION_IN_IMPLIB = 322,
};

constexpr long_option arm_long_options[] = {
    {"thumb-entry", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_THUMB_ENTRY},
    {"be8", support::OPTION_NO_ARGUMENT, nullptr, OPTION_BE8},
    {"target1-rel", support::OPTION_NO_ARGUMENT, nullptr, OPTION_TARGET1_REL},
    {"target1-abs", support::OPTION_NO_ARGUMENT, nullptr, OPTION_TARGET1_ABS},
    {"target2", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_TARGET2},
    {"fix-v4bx", support::OPTION_NO_ARGUMENT, nullptr, OPTION_FIX_V4BX},
    {"fix-v4bx-interworking", support::OPTION_NO_ARGUMENT, nullptr, OPTION_FIX_V4BX_INTERWORKING},
    {"use-blx", support::OPTION_NO_ARGUMENT, nullptr, OPTION_USE_BLX},
    {"vfp11-denorm-fix", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_VFP11_DENORM_FIX},
    {"fix-stm32l4xx-629360", support::OPTION_OPTIONAL_ARGUMENT, nullptr, OPTION_STM32L4XX_FIX},
    {"no-enum-size-warning", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_ENUM_SIZE_WARNING},
    {"pic-veneer", support::OPTION_NO_ARGUMENT, nullptr, OPTION_PIC_VENEER},
    {"stub-group-size", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_STUBGROUP_SIZE},
    {"no-wchar-size-warning", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_WCHAR_SIZE_WARNING},
    {"fix-cortex-a8", support::OPTION_NO_ARGUMENT, nullptr, OPTION_FIX_CORTEX_A8},
    {"no-fix-cortex-a8", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_FIX_CORTEX_A8},
    {"no-merge-exidx-entries", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_MERGE_EXIDX_ENTRIES},
    {"fix-arm1176", support::OPTION_NO_ARGUMENT, nullptr, OPTION_FIX_ARM1176},
    {"no-fix-arm1176", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_FIX_ARM1176},
    {"long-plt", support::OPTION_NO_ARGUMENT, nullptr, OPTION_LONG_PLT},
    {"cmse-implib", support::OPTION_NO_ARGUMENT, nullptr, OPTION_CMSE_IMPLIB},
    {"in-implib", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_IN_IMPLIB},
};
constexpr int arm_long_count = sizeof arm_long_options / sizeof arm_long_options[0];

// The ARM link options an emulation collects for the back end.
struct arm_option_state {
  const char *thumb_entry_symbol;
  int byteswap_code;
  int target1_is_rel;
  const char *target2_type;
  int fix_v4bx;
  int use_blx;
  int vfp11_denorm_fix;     // 0 default, 1 none, 2 scalar, 3 vector
  int stm32l4xx_fix;        // 0 none, 1 default, 2 all
  int no_enum_size_warning;
  int no_wchar_size_warning;
  int pic_veneer;
  int fix_cortex_a8;        // -1: decided by the output's architecture
  int fix_arm1176;
  int merge_exidx_entries;
  int cmse_implib;
  int64_t group_size;
  const char *in_implib_filename;
};

bool handle_arm_option(int code, arm_option_state *state) {
  const char *argument = support::optarg;
  switch (code) {
    case OPTION_THUMB_ENTRY: state->thumb_entry_symbol = argument; return true;
    case OPTION_BE8: state->byteswap_code = 1; return true;
    case OPTION_TARGET1_REL: state->target1_is_rel = 1; return true;
    case OPTION_TARGET1_ABS: state->target1_is_rel = 0; return true;
    case OPTION_TARGET2: state->target2_type = argument; return true;
    case OPTION_FIX_V4BX: state->fix_v4bx = 1; return true;
    case OPTION_FIX_V4BX_INTERWORKING: state->fix_v4bx = 2; return true;
    case OPTION_USE_BLX: state->use_blx = 1; return true;
    case OPTION_VFP11_DENORM_FIX:
      if (strcmp(argument, "none") == 0)
        state->vfp11_denorm_fix = 1;
      else if (strcmp(argument, "scalar") == 0)
        state->vfp11_denorm_fix = 2;
      else if (strcmp(argument, "vector") == 0)
        state->vfp11_denorm_fix = 3;
      else
        einfo(_("%P: unrecognized VFP11 fix type '%s'\n"), argument);
      return true;
    case OPTION_STM32L4XX_FIX:
      if (argument == nullptr)
        state->stm32l4xx_fix = 1;
      else if (strcmp(argument, "none") == 0)
        state->stm32l4xx_fix = 0;
      else if (strcmp(argument, "default") == 0)
        state->stm32l4xx_fix = 1;
      else if (strcmp(argument, "all") == 0)
        state->stm32l4xx_fix = 2;
      else
        einfo(_("%P: unrecognized STM32L4XX fix type '%s'\n"), argument);
      return true;
    case OPTION_NO_ENUM_SIZE_WARNING: state->no_enum_size_warning = 1; return true;
    case OPTION_NO_WCHAR_SIZE_WARNING: state->no_wchar_size_warning = 1; return true;
    case OPTION_PIC_VENEER: state->pic_veneer = 1; return true;
    case OPTION_STUBGROUP_SIZE: {
      const char *end;
      state->group_size = int64_t(olib_scan_vma(argument, &end, 0));
      if (*end != '\0') einfo(_("%F%P: invalid number `%s'\n"), argument);
      return true;
    }
    case OPTION_FIX_CORTEX_A8: state->fix_cortex_a8 = 1; return true;
    case OPTION_NO_FIX_CORTEX_A8: state->fix_cortex_a8 = 0; return true;
    case OPTION_NO_MERGE_EXIDX_ENTRIES: state->merge_exidx_entries = 0; return true;
    case OPTION_FIX_ARM1176: state->fix_arm1176 = 1; return true;
    case OPTION_NO_FIX_ARM1176: state->fix_arm1176 = 0; return true;
    // The entry size is fixed when the link hash table is made, which
    // happens after option parsing: the choice goes to the back end now.
    case OPTION_LONG_PLT: olib_elf32_arm_use_long_plt(); return true;
    case OPTION_CMSE_IMPLIB: state->cmse_implib = 1; return true;
    case OPTION_IN_IMPLIB: state->in_implib_filename = argument; return true;
    default: return false;
  }
}

void arm_list_options(FILE *stream) {
  fprintf(stream, _("  --thumb-entry=<sym>         Set the entry point to be Thumb symbol <sym>\n"));
  fprintf(stream, _("  --be8                       Output BE8 format image\n"));
  fprintf(stream, _("  --target1-rel               Interpret R_ARM_TARGET1 as R_ARM_REL32\n"));
  fprintf(stream, _("  --target1-abs               Interpret R_ARM_TARGET1 as R_ARM_ABS32\n"));
  fprintf(stream, _("  --target2=<type>            Specify definition of R_ARM_TARGET2\n"));
  fprintf(stream, _("  --fix-v4bx                  Rewrite BX rn as MOV pc, rn for ARMv4\n"));
  fprintf(stream, _("  --fix-v4bx-interworking     Rewrite BX rn branch to ARMv4 interworking veneer\n"));
  fprintf(stream, _("  --use-blx                   Enable use of BLX instructions\n"));
  fprintf(stream, _("  --vfp11-denorm-fix          Specify how to fix VFP11 denorm erratum\n"));
  fprintf(stream, _("  --fix-stm32l4xx-629360      Specify how to fix STM32L4XX 629360 erratum\n"));
  fprintf(stream, _("  --no-enum-size-warning      Don't warn about objects with incompatible\n"
                    "                                enum sizes\n"));
  fprintf(stream, _("  --no-wchar-size-warning     Don't warn about objects with incompatible\n"
                    "                                wchar_t sizes\n"));
  fprintf(stream, _("  --pic-veneer                Always generate PIC interworking veneers\n"));
  fprintf(stream, _("  --long-plt                  Generate long .plt entries\n"
                    "                              to handle large .plt/.got displacements\n"));
  fprintf(stream, _("  --cmse-implib               Make import library to be a secure gateway import\n"
                    "                                library as per ARMv8-M Security Extensions\n"));
  fprintf(stream, _("  --in-implib                 Import library whose symbols address must\n"
                    "                                remain stable\n"));
  tarqelf_list_stub_group_size(stream);
  fprintf(stream, _("  --[no-]fix-cortex-a8        Disable/enable Cortex-A8 Thumb-2 branch erratum fix\n"));
  fprintf(stream, _("  --no-merge-exidx-entries    Disable merging exidx entries\n"));
  fprintf(stream, _("  --[no-]fix-arm1176          Disable/enable ARM1176 BLX immediate erratum fix\n"));
}

// The options record the back end takes over.
elf32_arm_target_params target_params(const arm_option_state &s) {
  elf32_arm_target_params p{};
  p.thumb_entry_symbol = s.thumb_entry_symbol;
  p.be8_byteswap = s.byteswap_code;
  p.target1_relative = s.target1_is_rel;
  p.target2_type = s.target2_type;
  p.v4bx_mode = s.fix_v4bx;
  p.use_blx = s.use_blx;
  p.vfp11_mode = unsigned(s.vfp11_denorm_fix);
  p.stm32l4xx_mode = unsigned(s.stm32l4xx_fix);
  p.no_enum_size_warning = s.no_enum_size_warning;
  p.no_wchar_size_warning = s.no_wchar_size_warning;
  p.pic_veneers = s.pic_veneer;
  p.cortex_a8_fix = s.fix_cortex_a8;
  p.arm1176_fix = s.fix_arm1176;
  p.merge_exidx_entries = s.merge_exidx_entries;
  p.cmse_implib = s.cmse_implib;
  return p;
}

// The fake input "linker stubs": its object owns the glue, the erratum
// veneers and the stub sections.  Made with the output, so that the glue
// exists whatever the inputs are.
lang_input_statement *stub_file = nullptr;

// Makes a stub section in the stub object and places it right after the
// last section of its group (at the end of its output section when there
// is none, as for the secure-gateway veneers).
olib_section *add_stub_section(const char *name, olib_section *output_section, olib_section *link_section,
                               unsigned alignment_power) {
  lang_output_section_statement *os = output_section ? lang_output_section_get(output_section) : nullptr;
  constexpr uint32_t flags = SEC_ALLOC | SEC_LOAD | SEC_RELOC | SEC_READONLY | SEC_CODE | SEC_HAS_CONTENTS |
                             SEC_IN_MEMORY | SEC_LINKER_CREATED | SEC_KEEP;
  olib_section *stub =
      stub_file && os ? olib_make_section_anyway_with_flags(stub_file->the_olib, name, flags) : nullptr;
  if (stub) {
    stub->alignment_power = alignment_power;
    lang_statement_list added;
    lang_list_init(&added);
    lang_add_section(&added, stub, nullptr, os);
    if (added.head && !link_section) {
      *os->children.tail = added.head;
      os->children.tail = added.tail;
      return stub;
    }
    if (added.head && tarqelf_hook_in_stub(&added, link_section, &os->children.head)) return stub;
  }
  einfo(_("%X%P: can not make stub section: %E\n"));
  return nullptr;
}

void build_section_lists(lang_statement_union *s) {
  if (s->header.type == lang_input_section_enum && tarqelf_stub_group_member(s->input_section.section))
    elf32_arm_next_input_section(&link_info, s->input_section.section);
}

template <int I>
struct arm_emulation {
  static constexpr const arm_emulation_params &params = arm_emulations[I];

  static inline arm_option_state state = {nullptr, 0, 0, params.target2, 0, 0, 0, 0, 0, 0, 0,
                                          -1, 1, -1, 0, 1, nullptr};
  static inline tarqelf_option_state elf = {nullptr, nullptr, params.linux_abi, nullptr};
  static inline elf32_arm_target_params back_end_params{};

  // 1 when a section changed size after the first layout, -1 once the
  // stub sizer has laid the sections out again itself.
  static inline int need_laying_out = 0;
  // Sizing that stopped part way leaves stubs no stub section was laid out
  // to hold: none are built.
  static inline bool stubs_sized = true;

  static void create_output_section_statements() {
    if (std::strstr(link_info.output->target->name, "arm") == nullptr)
      einfo(_("%F%P: error: cannot change output format whilst linking %s binaries\n"), "ARM");
    back_end_params = target_params(state);
    // The import library of a previous link: its veneers keep their
    // addresses.  The back end closes it with the link hash table.
    if (const char *name = state.in_implib_filename) {
      olib *implib = olib_openr(name, link_info.output->target->name);
      if (implib == nullptr) einfo(_("%F%P: %s: can't open: %E\n"), name);
      if (!olib_check_format(implib, olib_object)) einfo(_("%F%P: %s: not a relocatable file: %E\n"), name);
      back_end_params.in_implib = implib;
    }
    if (!olib_elf32_arm_set_target_params(link_info.output, &link_info, &back_end_params))
      einfo(_("%F%P: %E\n"));
    stub_file = tarqelf_make_stub_file();
    if (!olib_elf32_arm_add_glue_sections_to_olib(stub_file->the_olib, &link_info) ||
        !olib_elf32_arm_get_olib_for_interworking(stub_file->the_olib, &link_info))
      einfo(_("%F%P: can not create glue sections: %E\n"));
  }

  // The back end's scans of every input; an input it cannot process is
  // reported and the others are still scanned, but the link fails.  With
  // dynamic sections the back end's dynamic sizing scans the inputs once
  // it knows the PLT entries.  The program interpreter is the back end's
  // own unless the command line names one.
  static void before_allocation() {
    if (is_arm_elf(link_info.output) && !olib_link_relocatable(&link_info)) {
      olib_elf32_arm_set_vfp11_fix(link_info.output, &link_info);
      olib_elf32_arm_set_stm32l4xx_fix(link_info.output, &link_info);
      olib_elf32_arm_set_cortex_a8_fix(link_info.output, &link_info);
      olib_elf32_arm_keep_private_stub_output_sections(&link_info);
    }
    // A relocatable link writes "$d" only for sections without mapping
    // symbols of their own: it needs the inputs' lists too.
    if (is_arm_elf(link_info.output) && olib_link_relocatable(&link_info))
      for (olib *obj = link_info.inputs; obj != nullptr; obj = obj->link_next)
        if (!olib_elf32_arm_init_maps(obj))
          einfo(_("%X%P: errors encountered processing file %s\n"), obj->filename);
    if (is_arm_elf(link_info.output) && !olib_link_relocatable(&link_info) &&
        !elf_hash_table(&link_info)->dynamic_sections_created) {
      for (olib *obj = link_info.inputs; obj != nullptr; obj = obj->link_next)
        if (!elf32_arm_scan_input(obj, &link_info))
          einfo(_("%X%P: errors encountered processing file %s\n"), obj->filename);
      olib_elf32_arm_allocate_interworking_sections(&link_info);
    }
    tarqelf_before_allocation(elf.audit, elf.depaudit, nullptr);
  }

  // The unwind index first covers all code, then .eh_frame and .stab are
  // edited, then far branches get stubs next to their callers (sizing lays
  // the sections out again until no pass adds a stub); the segments are
  // mapped last unless sizing already laid everything out.
  static void after_allocation() {
    need_laying_out = 0;
    if (is_arm_elf(link_info.output)) {
      std::vector<olib_section *> code;
      for (olib *obj = link_info.inputs; obj != nullptr; obj = obj->link_next) {
        if (obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)) continue;
        auto *input = static_cast<lang_input_statement *>(obj->user_data);
        if (input != nullptr && input->flags.just_syms) continue;
        for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
          elf_section_data *d = olib_is_elf(obj) ? elf_section_data_of(sec) : nullptr;
          if (!d || !sec->output_section || olib_is_abs_section(sec->output_section) || (sec->flags & SEC_EXCLUDE) ||
              d->this_hdr.sh_type != elfc::SHT_PROGBITS || !(d->this_hdr.sh_flags & elfc::SHF_EXECINSTR))
            continue;
          // Code that reads its own literals makes the whole output
          // section readable: execute-only only while all of it is.
          if (!(sec->flags & SEC_ELF_PURECODE)) sec->output_section->flags &= ~uint32_t(SEC_ELF_PURECODE);
          code.push_back(sec);
        }
      }
      std::stable_sort(code.begin(), code.end(), [](olib_section *a, olib_section *b) {
        return a->output_section->vma + a->output_offset < b->output_section->vma + b->output_offset;
      });
      if (elf32_arm_fix_exidx_coverage(code.data(), unsigned(code.size()), &link_info,
                                       state.merge_exidx_entries != 0))
        need_laying_out = 1;
    }
    int changed = olib_elf_discard_info(link_info.output, &link_info);
    if (changed < 0) {
      einfo(_("%X%P: .eh_frame/.stab edit: %E\n"));
      return;
    }
    if (changed > 0) need_laying_out = 1;
    if (stub_file && !olib_link_relocatable(&link_info)) {
      int lists = elf32_arm_setup_section_lists(link_info.output, &link_info);
      if (lists < 0) {
        einfo(_("%X%P: could not compute sections lists for stub generation: %E\n"));
        return;
      }
      if (lists > 0) {
        lang_for_each_statement(build_section_lists);
        if (!elf32_arm_size_stubs(link_info.output, stub_file->the_olib, &link_info, state.group_size,
                                  add_stub_section, layout_sections_again)) {
          einfo(_("%X%P: can not size stub section: %E\n"));
          stubs_sized = false;
          return;
        }
      }
    }
    if (need_laying_out != -1) tarqelf_map_segments(need_laying_out != 0);
  }

  static void layout_sections_again() {
    tarqelf_map_segments(true);
    need_laying_out = -1;
  }

  static void before_parse() {
    tarqfile_set_output_arch("arm", olib_arch_unknown);
    // The entry of an ELF program that names none, as in the default scripts.
    lang_default_entry("_start");
    input_flags.dynamic = true;
    config.has_shared = 1;
    link_info.check_relocs_after_open = 1;
    config.separate_code = 0;
    if (params.linux_abi) link_info.relro = 1;
  }

  static void set_symbols() {
    // The ARM back end sizes its stubs in the relaxation passes.
    if (!olib_link_relocatable(&link_info)) link_info.relaxation = 1;
  }

  static void add_options(int short_count, char **short_options, int long_count, long_option **long_options,
                          int, long_option **) {
    tarqelf_add_options("pz:P:", std::size(tarqelf_common_long_options), arm_long_options, arm_long_count,
                        short_count, short_options, long_count, long_options);
  }

  static bool handle_option(int code) {
    if (tarqelf_handle_common_option(code, &elf)) return true;
    return handle_arm_option(code, &state);
  }

  static char *get_script(int *is_file) {
    return tarq_emulation_script(params.name, params.linux_abi, is_file);
  }

  // A Thumb entry point is entered in Thumb state: the entry address gets
  // bit 0, handed to the core as a number.
  static void set_thumb_entry() {
    const char *name = state.thumb_entry_symbol ? state.thumb_entry_symbol : entry_symbol.name;
    if (name == nullptr || link_info.hash == nullptr) return;
    auto *h = reinterpret_cast<elf_link_hash_entry *>(
        olib_link_hash_lookup(link_info.hash, name, false, false, true));
    if (h) h = elf_follow_link(h);
    if (!state.thumb_entry_symbol && (h == nullptr || h->target_internal != branch_to_thumb)) return;
    if (h == nullptr || (h->root.type != olib_link_hash_defined && h->root.type != olib_link_hash_defweak) ||
        h->root.u.def.section->output_section == nullptr) {
      einfo(_("%P: warning: cannot find thumb start symbol %s\n"), h ? h->root.root.string : name);
      return;
    }
    static char buffer[32];
    uint64_t value = h->root.u.def.value + h->root.u.def.section->output_section->vma +
                     h->root.u.def.section->output_offset;
    snprintf(buffer, sizeof buffer, "0x%016lx", (unsigned long)(value | 1));
    if (state.thumb_entry_symbol && entry_symbol.name && entry_from_cmdline)
      einfo(_("%P: warning: '--thumb-entry %s' is overriding '-e %s'\n"), state.thumb_entry_symbol, entry_symbol.name);
    entry_symbol.name = buffer;
  }

  static void finish() {
    if (is_arm_elf(link_info.output) && !olib_link_relocatable(&link_info)) {
      for (olib *obj = link_info.inputs; obj != nullptr; obj = obj->link_next) {
        olib_elf32_arm_vfp11_fix_veneer_locations(obj, &link_info);
        olib_elf32_arm_stm32l4xx_fix_veneer_locations(obj, &link_info);
      }
      // A veneer that cannot be reached would leave code jumping astray:
      // the link fails (the back end has said why).
      if (!elf32_arm_write_erratum_veneers(&link_info)) einfo("%X");
      if (stubs_sized && stub_file && stub_file->the_olib->sections && !elf32_arm_build_stubs(&link_info))
        einfo(_("%X%P: can not build stubs: %E\n"));
      // A Cortex-A8 veneer its branch cannot use leaves the erratum in
      // place: the link fails (the back end has said why).
      if (!elf32_arm_check_a8_branches(&link_info)) einfo("%X");
      elf32_arm_move_cmse_symbols(&link_info);
    }
    finish_default();
    if (is_arm_elf(link_info.output)) set_thumb_entry();
  }

  static tarq_emulation_hooks make_record() {
    tarq_emulation_hooks hooks = make_emulation_record({params.name, params.target, before_parse, get_script,
                                                        set_symbols, add_options, handle_option, arm_list_options});
    hooks.create_output_section_statements = create_output_section_statements;
    hooks.before_allocation = before_allocation;
    hooks.after_allocation = after_allocation;
    hooks.finish = finish;
    hooks.emit_ctf_early = tarqelf_emit_ctf_early;
    hooks.examine_strtab_for_ctf = tarqelf_examine_strtab_for_ctf;
    return hooks;
  }

  static inline tarq_emulation_hooks record = make_record();
};

}  // namespace

tarq_emulation_hooks *const tarq_arm_emulation_records[4] = {
    &arm_emulation<0>::record,
    &arm_emulation<1>::record,
    &arm_emulation<2>::record,
    &arm_emulation<3>::record,
};
