// The six x86 emulations: x86-64, x32, i386, IAMCU, L1OM and K1OM: the
// records, what happens before option parsing, the x86 options and "-z"
// keywords with their help, the default script, the hand-over of the
// collected options to the x86 back end once the output exists, and the
// ELF work after allocation.
#include <cstring>
#include <iterator>

#include "olib/elf/elf_link.h"
#include "olib/olib.h"
#include "olib/x86/elf_x86_link.h"
#include "olib/olib_link.h"
#include "support/getopt.h"
#include "tarq/emul/tarqelfopts.h"
#include "tarq/emul/tarqemuls.h"
#include "tarq/emul/tarqscripts.h"
#include "tarq/tarqelf_alloc.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqfile.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

using support::long_option;

namespace {

// Which of the x86 "-z" keywords an emulation knows.
enum x86_keyword_set : unsigned {
  // A value with no bit of its own, so it can't be tested with "&"; the keywords it names are
  // accepted without looking at the set.
  x86_basic = 0,            // extern-protected-data, dynamic-undefined-weak, call-nop
  x86_cet = 1,              // ibtplt, ibt, shstk, cet-report=
  x86_reloc_overflow = 2,   // noreloc-overflow
};

// One row per emulation, read at compile time by the x86_emulation instance with the same index.
struct x86_emulation_params {
  const char *name;
  const char *target;
  const char *arch;
  olib_architecture fallback;
  // An OR of x86_keyword_set bits. Parser and help text both test it, so a new bit needs a branch
  // in x86_keyword and a line in list_options.
  unsigned keywords;
  bool watches_core_options;  // the dynamic-linker and static options
};

constexpr x86_emulation_params x86_emulations[] = {
    {"elf_x86_64", "elf64-x86-64", "i386:x86-64", olib_arch_i386, x86_cet | x86_reloc_overflow, true},
    {"elf32_x86_64", "elf32-x86-64", "i386:x64-32", olib_arch_i386, x86_cet | x86_reloc_overflow, true},
    {"elf_i386", "elf32-i386", "i386", olib_arch_i386, x86_cet, true},
    {"elf_iamcu", "elf32-iamcu", "iamcu", olib_arch_iamcu, x86_basic, false},
    {"elf_l1om", "elf64-l1om", "l1om", olib_arch_l1om, x86_basic, false},
    {"elf_k1om", "elf64-k1om", "k1om", olib_arch_k1om, x86_basic, false},
};

// The two unwind codes are this family's own and come back through handle_option. They share one
// number space with the core codes below, so the values must stay distinct.
enum : int {
  OPTION_TARQ_GENERATED_UNWIND_INFO = 301,
  OPTION_NO_TARQ_GENERATED_UNWIND_INFO = 302,
  // Core option codes these emulations look at before the core.
  CORE_OPTION_DYNAMIC_LINKER = 155,
  CORE_OPTION_NON_SHARED = 172,
};

constexpr long_option x86_long_options[] = {
    {"tarq-generated-unwind-info", support::OPTION_NO_ARGUMENT, nullptr, OPTION_TARQ_GENERATED_UNWIND_INFO},
    {"no-tarq-generated-unwind-info", support::OPTION_NO_ARGUMENT, nullptr,
     OPTION_NO_TARQ_GENERATED_UNWIND_INFO},
};

// Flag bits of the x86 link options.
enum : unsigned {
  // Each flag is a single bit, so options can be collected in any order and unpacked one by one in
  // create_output_section_statements.
  X86_IBT_PLT = 0x2,
  X86_IBT = 0x4,
  X86_SHSTK = 0x8,
  X86_NO_RELOC_OVERFLOW_CHECK = 0x10,
  X86_CALL_NOP_AS_SUFFIX = 0x20,
  X86_STATIC_BEFORE_ALL_INPUTS = 0x40,
  X86_HAS_DYNAMIC_LINKER = 0x80,
};

// The x86 link options an emulation collects for the back end.
struct x86_option_state {
  unsigned flags;
  uint32_t cet_report;  // 0 none, 13 warning, 14 error
  // Starts as zero in static storage; before_parse puts in the real default, 0x67.
  uint8_t call_nop_byte;
};

// "-z call-nop=prefix-N" / "suffix-N": the byte N in C notation.
void set_call_nop_byte(x86_option_state *state, const char *number, const char *message) {
  const char *end;
  uint64_t value = olib_scan_vma(number, &end, 0);
  // The scan leaves end at the first character it did not use, so anything but the terminator
  // means the text is not purely a number: "0x90" passes, "0x90z" is reported.
  if (*end != '\0') einfo(message, number);
  state->call_nop_byte = uint8_t(value);
}

// Returns true once a keyword is recognised, even if its value was reported as bad, and false if
// it is unknown or outside this emulation's set. For elf_iamcu, "ibt" therefore gives false, while
// elf_i386 takes it.
bool x86_keyword(const char *keyword, unsigned keywords, x86_option_state *state) {
  if (strcmp(keyword, "noextern-protected-data") == 0) {
    link_info.extern_protected_data = 0;
  } else if (strcmp(keyword, "dynamic-undefined-weak") == 0) {
    link_info.dynamic_undefined_weak = 1;
  } else if (strcmp(keyword, "nodynamic-undefined-weak") == 0) {
    link_info.dynamic_undefined_weak = 0;
  } else if ((keywords & x86_reloc_overflow) && strcmp(keyword, "noreloc-overflow") == 0) {
    state->flags |= X86_NO_RELOC_OVERFLOW_CHECK;
  } else if (strncmp(keyword, "call-nop=", 9) == 0) {
    // Skips the 9 characters of "call-nop=". For "call-nop=suffix-0x90" kind is "suffix-0x90", and
    // kind + 7 below leaves "0x90" for the number scan.
    const char *kind = keyword + 9;
    // The two fixed spellings must be tested before the general "prefix-" and "suffix-" forms,
    // which would match them too and try to read "addr" or "nop" as a number.
    if (strcmp(kind, "prefix-addr") == 0) {
      // Clearing the bit lets the last option win: "suffix-nop" followed by "prefix-addr" must not
      // leave the suffix placement behind.
      state->flags &= ~X86_CALL_NOP_AS_SUFFIX;
      // 0x67 is the x86 address-size prefix.
      state->call_nop_byte = 0x67;
    } else if (strcmp(kind, "suffix-nop") == 0) {
      state->flags |= X86_CALL_NOP_AS_SUFFIX;
      // 0x90 is the one-byte x86 NOP instruction.
      state->call_nop_byte = 0x90;
    } else if (strncmp(kind, "prefix-", 7) == 0) {
      set_call_nop_byte(state, kind + 7, _("%F%P: invalid number for -z call-nop=prefix-: %s\n"));
      state->flags &= ~X86_CALL_NOP_AS_SUFFIX;
    } else if (strncmp(kind, "suffix-", 7) == 0) {
      set_call_nop_byte(state, kind + 7, _("%F%P: invalid number for -z call-nop=suffix-: %s\n"));
      state->flags |= X86_CALL_NOP_AS_SUFFIX;
    } else {
      einfo(_("%F%P: unsupported option: -z %s\n"), keyword);
    }
  } else if ((keywords & x86_cet) && strcmp(keyword, "ibtplt") == 0) {
    state->flags |= X86_IBT_PLT;
  } else if ((keywords & x86_cet) && strcmp(keyword, "ibt") == 0) {
    state->flags |= X86_IBT;
  } else if ((keywords & x86_cet) && strcmp(keyword, "shstk") == 0) {
    state->flags |= X86_SHSTK;
  } else if ((keywords & x86_cet) && strncmp(keyword, "cet-report=", 11) == 0) {
    const char *mode = keyword + 11;
    if (strcmp(mode, "none") == 0)
      state->cet_report = 0;
    else if (strcmp(mode, "warning") == 0)
      state->cet_report = 13;
    else if (strcmp(mode, "error") == 0)
      state->cet_report = 14;
    else
      einfo(_("%F%P: invalid option for -z cet-report=: %s\n"), mode);
  } else {
    return false;
  }
  return true;
}

// All members are static because the hooks take no object to work on. The index gives each
// emulation its own copy of the functions and of the option state.
template <int I>
struct x86_emulation {
  static constexpr const x86_emulation_params &params = x86_emulations[I];

  static inline x86_option_state state = {};

  // Binds the keyword set and state of this emulation, since the callback receives only the
  // keyword.
  static bool extra_z(const char *keyword) { return x86_keyword(keyword, params.keywords, &state); }

  // Shared with tarqelf_handle_common_option, which gets its address, and read again in
  // before_allocation for the audit settings.
  static inline tarqelf_option_state elf = {nullptr, nullptr, true, extra_z};

  // These are defaults, so they must be in place before options are read. Run later, this would
  // undo "-z call-nop=suffix-nop" by putting 0x67 back over 0x90.
  static void before_parse() {
    state.call_nop_byte = 0x67;
    // The entry of an ELF program that names none, as in the default scripts.
    lang_default_entry("_start");
    tarqfile_set_output_arch(params.arch, params.fallback);
    input_flags.dynamic = true;
    link_info.relro = 1;
    link_info.separate_code = 0;
    link_info.check_relocs_after_open = 1;
    config.has_shared = 1;
    config.separate_code = 0;
  }

  static void add_options(int short_count, char **short_options, int long_count, long_option **long_options,
                          int, long_option **) {
    // The x86 family has no "no-pipeline-knowledge", the last shared option.
    tarqelf_add_options("z:P:", std::size(tarqelf_common_long_options) - 1, x86_long_options,
                        std::size(x86_long_options), short_count, short_options, long_count, long_options);
  }

  static bool handle_option(int code) {
    // Has to come before the common handler, so that the handler never sees this code.
    if (code == 'p') return false;  // no "-p" here
    if (tarqelf_handle_common_option(code, &elf)) return true;
    switch (code) {
      case OPTION_TARQ_GENERATED_UNWIND_INFO:
        // The field is negative, so the positive option stores 0 and the "no-" form stores 1.
        link_info.no_generated_unwind_info = 0;
        return true;
      case OPTION_NO_TARQ_GENERATED_UNWIND_INFO:
        link_info.no_generated_unwind_info = 1;
        return true;
      case CORE_OPTION_DYNAMIC_LINKER:
        // Only notes that the option was seen; returning false leaves the option itself to the
        // core.
        if (params.watches_core_options) state.flags |= X86_HAS_DYNAMIC_LINKER;
        return false;
      case CORE_OPTION_NON_SHARED:
        // Depends on the command line order, as lang_has_input_file is looked at when the option
        // is met: the bit is set if no input file came before it, and not if one did.
        if (params.watches_core_options && !lang_has_input_file) state.flags |= X86_STATIC_BEFORE_ALL_INPUTS;
        return false;
      default:
        return false;
    }
  }

  static void list_options(FILE *stream) {
    unsigned keywords = params.keywords;
    fprintf(stream, _("  -z noextern-protected-data  Do not treat protected data symbol as external\n"));
    fprintf(stream, _("  -z dynamic-undefined-weak   Make undefined weak symbols dynamic\n"
                      "  -z nodynamic-undefined-weak Do not make undefined weak symbols dynamic\n"));
    if (keywords & x86_reloc_overflow)
      fprintf(stream, _("  -z noreloc-overflow         Disable relocation overflow check\n"));
    fprintf(stream, _("  -z call-nop=PADDING         Use PADDING as 1-byte NOP for branch\n"));
    if (keywords & x86_cet) {
      fprintf(stream, _("  -z ibtplt                   Generate IBT-enabled PLT entries\n"));
      fprintf(stream, _("  -z ibt                      Generate GNU_PROPERTY_X86_FEATURE_1_IBT\n"));
      fprintf(stream, _("  -z shstk                    Generate GNU_PROPERTY_X86_FEATURE_1_SHSTK\n"));
      fprintf(stream, _("  -z cet-report=[none|warning|error] (default: none)\n"
                        "                              Report missing IBT and SHSTK properties\n"));
    }
  }

  static char *get_script(int *is_file) { return tarq_emulation_script(params.name, true, is_file); }

  // The back end keeps the address of this record for the whole link.
  static inline elf_linker_x86_options link_options = {};

  // Needs the finished option state, so it belongs after parsing. The comparisons with 0 turn a
  // masked bit such as 0x40 into a plain 0 or 1. No option here feeds bnd_plt, which stays 0.
  static void create_output_section_statements() {
    link_options.bnd_plt = 0;
    link_options.ibt_plt = (state.flags & X86_IBT_PLT) != 0;
    link_options.ibt = (state.flags & X86_IBT) != 0;
    link_options.shstk = (state.flags & X86_SHSTK) != 0;
    link_options.no_reloc_overflow_check = (state.flags & X86_NO_RELOC_OVERFLOW_CHECK) != 0;
    link_options.call_nop_as_suffix = (state.flags & X86_CALL_NOP_AS_SUFFIX) != 0;
    link_options.static_before_all_inputs = (state.flags & X86_STATIC_BEFORE_ALL_INPUTS) != 0;
    link_options.has_dynamic_linker = (state.flags & X86_HAS_DYNAMIC_LINKER) != 0;
    link_options.cet_report = state.cet_report;
    link_options.call_nop_byte = state.call_nop_byte;
    // The record is filled in completely before the back end receives it.
    _olib_elf_linker_x86_set_options(&link_info, &link_options);
  }

  // The back end names its own interpreter.
  static void before_allocation() { tarqelf_before_allocation(elf.audit, elf.depaudit, nullptr); }

  static void after_allocation() {
    // A negative result is an error and ends the hook before segments are mapped. Zero maps them
    // with false, and a positive count, meaning that contents were discarded, maps them with true.
    int changed = olib_elf_discard_info(link_info.output, &link_info);
    if (changed < 0) {
      einfo(_("%X%P: .eh_frame/.stab edit: %E\n"));
      return;
    }
    tarqelf_map_segments(changed > 0);
  }

  // Starts from the shared ELF record and then replaces five hooks; the others stay as
  // make_emulation_record set them.
  static tarq_emulation_hooks make_record() {
    tarq_emulation_hooks hooks = make_emulation_record(
        {params.name, params.target, before_parse, get_script, nullptr, add_options, handle_option,
         list_options});
    hooks.create_output_section_statements = create_output_section_statements;
    hooks.before_allocation = before_allocation;
    hooks.after_allocation = after_allocation;
    hooks.emit_ctf_early = tarqelf_emit_ctf_early;
    hooks.examine_strtab_for_ctf = tarqelf_examine_strtab_for_ctf;
    return hooks;
  }

  // Not const, as the tables hold plain pointers to it. Its address is fixed before make_record
  // runs, so those tables can be built whatever the order of initialisation.
  static inline tarq_emulation_hooks record = make_record();
};

}  // namespace

// Same order as the rows of x86_emulations. The entries are constant addresses, so they are
// already in place when tarq_emulations copies them during start-up. Naming each record here is
// also what instantiates the six emulations.
tarq_emulation_hooks *const tarq_x86_emulation_records[6] = {
    &x86_emulation<0>::record, &x86_emulation<1>::record, &x86_emulation<2>::record,
    &x86_emulation<3>::record, &x86_emulation<4>::record, &x86_emulation<5>::record,
};
