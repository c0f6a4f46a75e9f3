// The eight AArch64 emulations: Linux and bare ELF, LP64 and ILP32, little-
// and big-endian. They are one design, told apart by the constants of
// `aarch64_emulations`; each keeps its own option state (one instance of the
// templates below per emulation).
//
// Here: the records, what happens before option parsing, the AArch64
// options and their help, and the choice of the default script. The hooks
// that run during the link itself (stub sections, the hand-over of the
// options to the back end) belong to the link process.
#include <cstring>
#include <iterator>

#include "olib/aarch64/elfnn_aarch64_stubs.h"
#include "olib/archures.h"
#include "olib/elf/elf_link.h"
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

struct aarch64_emulation_params {
  const char *name;
  const char *target;
  const char *arch;         // set before parsing
  bool linux_abi;           // relro, interpreter, compiled-in scripts
  const char *interpreter;  // the default program interpreter, or null
};

constexpr aarch64_emulation_params aarch64_emulations[] = {
    {"aarch64linux", "elf64-littleaarch64", "aarch64", true, "/lib/ld-linux-aarch64.so.1"},
    {"aarch64elf", "elf64-littleaarch64", "aarch64", false, nullptr},
    {"aarch64elf32", "elf32-littleaarch64", "aarch64:ilp32", false, nullptr},
    {"aarch64elf32b", "elf32-bigaarch64", "aarch64:ilp32", false, nullptr},
    {"aarch64elfb", "elf64-bigaarch64", "aarch64", false, nullptr},
    {"aarch64linuxb", "elf64-bigaarch64", "aarch64", true, "/lib/ld-linux-aarch64_be.so.1"},
    {"aarch64linux32", "elf32-littleaarch64", "aarch64:ilp32", true, "/lib/ld-linux-aarch64_ilp32.so.1"},
    {"aarch64linux32b", "elf32-bigaarch64", "aarch64:ilp32", true, "/lib/ld-linux-aarch64_be_ilp32.so.1"},
};

enum : int {
  OPTION_NO_ENUM_SIZE_WARNING = 309,
  OPTION_PIC_VENEER = 310,
  OPTION_STUB_GROUP_SIZE = 311,
  OPTION_NO_WCHAR_SIZE_WARNING = 312,
  OPTION_FIX_ERRATUM_835769 = 313,
  OPTION_FIX_ERRATUM_843419 = 314,
  OPTION_NO_APPLY_DYNAMIC_RELOCS = 315,
};

constexpr long_option aarch64_long_options[] = {
    {"no-enum-size-warning", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_ENUM_SIZE_WARNING},
    {"pic-veneer", support::OPTION_NO_ARGUMENT, nullptr, OPTION_PIC_VENEER},
    {"stub-group-size", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_STUB_GROUP_SIZE},
    {"no-wchar-size-warning", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_WCHAR_SIZE_WARNING},
    {"fix-cortex-a53-835769", support::OPTION_NO_ARGUMENT, nullptr, OPTION_FIX_ERRATUM_835769},
    {"fix-cortex-a53-843419", support::OPTION_OPTIONAL_ARGUMENT, nullptr, OPTION_FIX_ERRATUM_843419},
    {"no-apply-dynamic-relocs", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_APPLY_DYNAMIC_RELOCS},
};

// ---------------------------------------------------------------------------
// Stub sections: made by the back end's stub sizer in the fake input
// "linker stubs" and placed directly after the last input section of their
// group.

// The input sections the stub groups are formed from: placed in the
// output, not excluded, not from a symbols-only input.
void build_section_lists(lang_statement_union *s) {
  if (s->header.type == lang_input_section_enum && tarqelf_stub_group_member(s->input_section.section))
    elf64_aarch64_next_input_section(&link_info, s->input_section.section);
}

template <int I>
struct aarch64_emulation {
  static constexpr const aarch64_emulation_params &params = aarch64_emulations[I];

  static inline aarch64_option_state state = aarch64_option_state_defaults();

  static bool extra_z(const char *keyword) {
    if (strcmp(keyword, "force-bti") == 0) {
      state.plt_type |= 1;
      state.bti_type = 1;
      return true;
    }
    if (strcmp(keyword, "pac-plt") == 0) {
      state.plt_type |= 2;
      return true;
    }
    return false;
  }

  static inline tarqelf_option_state elf = {nullptr, nullptr, params.linux_abi, extra_z};

  static void before_parse() {
    tarqfile_set_output_arch(params.arch, olib_arch_unknown);
    // The entry of an ELF program that names none, as in the default scripts.
    lang_default_entry("_start");
    input_flags.dynamic = true;
    config.has_shared = 1;
    if (params.linux_abi) link_info.relro = 1;
    link_info.check_relocs_after_open = 1;
    config.separate_code = 0;
  }

  static void add_options(int short_count, char **short_options, int long_count, long_option **long_options,
                          int, long_option **) {
    tarqelf_add_options("pz:P:", std::size(tarqelf_common_long_options), aarch64_long_options,
                        std::size(aarch64_long_options), short_count, short_options, long_count, long_options);
  }

  static bool handle_option(int code) {
    if (tarqelf_handle_common_option(code, &elf)) return true;
    return aarch64_handle_option(code, &state);
  }

  static char *get_script(int *is_file) {
    return tarq_emulation_script(params.name, params.linux_abi, is_file);
  }


  static inline lang_input_statement *stub_file = nullptr;
  static inline int need_laying_out = 0;
  // Sizing that stopped part way (an input it could not read) leaves stubs
  // recorded that no stub section was laid out to hold: none are built.
  static inline bool stubs_sized = true;

  static void create_output_section_statements() {
    if (std::strstr(link_info.output->target->name, "aarch64") == nullptr)
      einfo(_("%F%P: error: cannot change output format whilst linking %s binaries\n"), "AArch64");
    olib_elf64_aarch64_set_options(link_info.output, &link_info, state.no_enum_size_warning,
                                   state.no_wchar_size_warning, state.pic_veneer, state.fix_erratum_835769,
                                   uint32_t(state.fix_erratum_843419), state.no_apply_dynamic_relocs,
                                   {uint32_t(state.plt_type), uint32_t(state.bti_type)});
    stub_file = tarqelf_make_stub_file();
  }

  static olib_section *add_stub_section(const char *name, olib_section *input_section) {
    constexpr uint32_t flags = SEC_ALLOC | SEC_LOAD | SEC_RELOC | SEC_READONLY | SEC_CODE | SEC_HAS_CONTENTS |
                               SEC_IN_MEMORY | SEC_KEEP;
    olib_section *stub = olib_make_section_anyway_with_flags(stub_file->the_olib, name, flags);
    if (stub != nullptr) {
      stub->alignment_power = 3;
      lang_output_section_statement *os = lang_output_section_get(input_section->output_section);
      lang_statement_list list;
      lang_list_init(&list);
      lang_add_section(&list, stub, nullptr, os);
      if (list.head != nullptr && tarqelf_hook_in_stub(&list, input_section, &os->children.head)) return stub;
    }
    einfo(_("%X%P: can not make stub section: %E\n"));
    return nullptr;
  }

  // Until the sizer adds a stub, the inputs are those the sections were
  // last laid out with unless discarding changed them.
  static void layout_sections_again() {
    tarqelf_map_segments(true, need_laying_out == 0);
    need_laying_out = -1;
  }

  static void before_allocation() {
    auto *htab = reinterpret_cast<elf_link_hash_table *>(link_info.hash);
    // The mapping symbols tell code from data for the section scans that
    // follow (the Cortex-A53 erratum scans). Only those scans read the maps,
    // and they run only when a fix was asked for: without one, the names are
    // still read (an input whose names cannot be read fails the link either
    // way) but no code section is given a map that nothing would look at.
    const bool scans = state.fix_erratum_835769 != 0 || state.fix_erratum_843419 != 1;
    if (is_elf_hash_table(link_info.hash) && !htab->dynamic_sections_created)
      for (lang_statement_union *f = file_chain.head; f != nullptr; f = f->input_statement.next)
        if (olib *input = f->input_statement.the_olib;
            input != nullptr &&
            !(scans ? olib_elf64_aarch64_init_maps(input) : olib_elf64_aarch64_check_map_names(input)))
          config.make_executable = 0;
    tarqelf_before_allocation(elf.audit, elf.depaudit, params.interpreter);
  }

  // Discarding, then the stub sizer, which lays the sections out again as
  // often as it adds stubs; the segments are mapped once at the end.
  static void after_allocation() {
    int changed = olib_elf_discard_info(link_info.output, &link_info);
    if (changed < 0) {
      einfo(_("%X%P: .eh_frame/.stab edit: %E\n"));
      return;
    }
    if (changed > 0) need_laying_out = 1;
    if (stub_file != nullptr && !olib_link_relocatable(&link_info)) {
      int ret = elf64_aarch64_setup_section_lists(link_info.output, &link_info);
      if (ret < 0) {
        einfo(_("%X%P: could not compute sections lists for stub generation: %E\n"));
        return;
      }
      if (ret > 0) {
        lang_for_each_statement(build_section_lists);
        if (!elf64_aarch64_size_stubs(link_info.output, stub_file->the_olib, &link_info, state.group_size,
                                      add_stub_section, layout_sections_again)) {
          einfo(_("%X%P: can not size stub section: %E\n"));
          stubs_sized = false;
          return;
        }
      }
    }
    if (need_laying_out != -1) tarqelf_map_segments(need_laying_out != 0);
  }

  static void finish() {
    if (!olib_link_relocatable(&link_info) && stubs_sized && stub_file != nullptr &&
        stub_file->the_olib->sections != nullptr &&
        !elf64_aarch64_build_stubs(&link_info))
      einfo(_("%X%P: can not build stubs: %E\n"));
    finish_default();
  }

  static tarq_emulation_hooks make_record() {
    tarq_emulation_hooks hooks = make_emulation_record(
        {params.name, params.target, before_parse, get_script, nullptr, add_options, handle_option,
         aarch64_list_options});
    hooks.before_allocation = before_allocation;
    hooks.after_allocation = after_allocation;
    hooks.create_output_section_statements = create_output_section_statements;
    hooks.finish = finish;
    hooks.emit_ctf_early = tarqelf_emit_ctf_early;
    hooks.examine_strtab_for_ctf = tarqelf_examine_strtab_for_ctf;
    return hooks;
  }

  static inline tarq_emulation_hooks record = make_record();
};

}  // namespace

aarch64_option_state aarch64_option_state_defaults() {
  aarch64_option_state state{};
  state.group_size = 1;
  state.fix_erratum_843419 = 1;
  return state;
}

bool aarch64_handle_option(int code, aarch64_option_state *state) {
  const char *argument = support::optarg;
  switch (code) {
    case OPTION_NO_ENUM_SIZE_WARNING:
      state->no_enum_size_warning = 1;
      return true;
    case OPTION_NO_WCHAR_SIZE_WARNING:
      state->no_wchar_size_warning = 1;
      return true;
    case OPTION_PIC_VENEER:
      state->pic_veneer = 1;
      return true;
    case OPTION_STUB_GROUP_SIZE: {
      const char *end;
      state->group_size = int64_t(olib_scan_vma(argument, &end, 0));
      if (*end != '\0') einfo(_("%F%P: invalid number `%s'\n"), argument);
      return true;
    }
    case OPTION_FIX_ERRATUM_835769:
      state->fix_erratum_835769 = 1;
      return true;
    case OPTION_FIX_ERRATUM_843419:
      state->fix_erratum_843419 = 6;
      if (argument == nullptr || *argument == '\0' || strcmp(argument, "full") == 0) {
      } else if (strcmp(argument, "adrp") == 0) {
        state->fix_erratum_843419 = 4;
      } else if (strcmp(argument, "adr") == 0) {
        state->fix_erratum_843419 = 2;
      } else {
        einfo(_("%P: error: unrecognized option for --fix-cortex-a53-843419: %s\n"), argument);
      }
      return true;
    case OPTION_NO_APPLY_DYNAMIC_RELOCS:
      state->no_apply_dynamic_relocs = 1;
      return true;
    default:
      return false;
  }
}

void aarch64_list_options(FILE *stream) {
  fprintf(stream, _("  --no-enum-size-warning      Don't warn about objects with incompatible\n"
                    "                                enum sizes\n"));
  fprintf(stream, _("  --no-wchar-size-warning     Don't warn about objects with incompatible\n"
                    "                                wchar_t sizes\n"));
  fprintf(stream, _("  --pic-veneer                Always generate PIC interworking veneers\n"));
  tarqelf_list_stub_group_size(stream);
  fprintf(stream, _("  --fix-cortex-a53-835769      Fix erratum 835769\n"));
  fprintf(stream, _("  --fix-cortex-a53-843419[=full|adr|adrp]      Fix erratum 843419 and optionally specify which workaround to use.\n"
                    "                                               full (default): Use both ADRP and ADR workaround, this will \n"
                    "                                                 increase the size of your binaries.\n"
                    "                                               adr: Only use the ADR workaround, this will not cause any increase\n"
                    "                                                 in binary size but linking will fail if the referenced address is\n"
                    "                                                 out of range of an ADR instruction.  This will remove the need of using\n"
                    "                                                 a veneer and results in both performance and size benefits.\n"
                    "                                               adrp: Use only the ADRP workaround, this will never rewrite your ADRP\n"
                    "                                                 instruction into an ADR.  As such the workaround will always use a\n"
                    "                                                 veneer and this will give you both a performance and size overhead.\n"));
  fprintf(stream, _("  --no-apply-dynamic-relocs    Do not apply link-time values for dynamic relocations\n"));
  fprintf(stream, _("  -z force-bti                  Turn on Branch Target Identification mechanism and generate PLTs with BTI. Generate warnings for missing BTI on inputs\n"));
  fprintf(stream, _("  -z pac-plt                    Protect PLTs with Pointer Authentication.\n"));
}

tarq_emulation_hooks *const tarq_aarch64_emulation_records[8] = {
    &aarch64_emulation<0>::record, &aarch64_emulation<1>::record, &aarch64_emulation<2>::record,
    &aarch64_emulation<3>::record, &aarch64_emulation<4>::record, &aarch64_emulation<5>::record,
    &aarch64_emulation<6>::record, &aarch64_emulation<7>::record,
};

aarch64_option_state *aarch64_current_option_state(void) {
  static aarch64_option_state *const states[8] = {
      &aarch64_emulation<0>::state, &aarch64_emulation<1>::state, &aarch64_emulation<2>::state,
      &aarch64_emulation<3>::state, &aarch64_emulation<4>::state, &aarch64_emulation<5>::state,
      &aarch64_emulation<6>::state, &aarch64_emulation<7>::state,
  };
  for (int i = 0; i < 8; ++i)
    if (tarq_emulation == tarq_aarch64_emulation_records[i]) return states[i];
  return nullptr;
}
