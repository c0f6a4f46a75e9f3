// EABI attribute merging: each input's build attributes are merged into the
// output's when the input joins the link, then its header flags are checked
// against the output's.  The merged attributes later decide BLX use, the
// erratum fixes and the float ABI flag of the output.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "olib/archures.h"
#include "olib/arm/elf32_arm.h"
#include "olib/olib_link.h"

using namespace elf32_arm;

namespace {

elf_obj_attribute *proc_attrs(olib *obj) {
  if (elf_obj_attribute *row = _olib_elf_known_obj_attributes(obj, OBJ_ATTR_PROC)) return row;
  // Without memory for the row, a zeroed stand-in keeps readers safe.
  static elf_obj_attribute stand_in[NUM_KNOWN_OBJ_ATTRIBUTES];
  // Fallback callers share this one array, so it is cleared on each call: anything written through
  // the pointer earlier must not reach the next reader as if it were an attribute.
  std::memset(static_cast<void *>(stand_in), 0, sizeof stand_in);
  return stand_in;
}

// The secondary architecture kept in Tag_also_compatible_with, or -1.
int get_secondary_compatible_arch(olib *obj) {
  const char *s = proc_attrs(obj)[Tag_also_compatible_with].s;
  // The string holds one tag and value pair: byte 6 (Tag_CPU_arch), the architecture in one byte
  // below 128, then the terminator. The bytes 6, 11, 0 give 11. Architecture 0 cannot be stored
  // this way, because its byte would end the string.
  if (s && s[0] == 6 && s[1] != 0 && (unsigned char)s[1] < 128 && s[2] == 0) return s[1];
  return -1;
}

// Writes the form that get_secondary_compatible_arch reads, where -1 removes the attribute. When
// the three bytes cannot be allocated the attribute stays null, which reads back as -1.
void set_secondary_compatible_arch(olib *obj, int arch) {
  elf_obj_attribute &attr = proc_attrs(obj)[Tag_also_compatible_with];
  if (arch == -1) {
    attr.s = nullptr;
    return;
  }
  if (!attr.s) attr.s = static_cast<char *>(olib_alloc(obj, 3));
  if (!attr.s) return;
  attr.s[0] = 6;
  attr.s[1] = char(arch);
  attr.s[2] = 0;
}

// Rows of the combination table for the architectures above ARMv6K; a row
// lists the result for each lower architecture (-1: they do not combine).
constexpr int v6t2[] = {8, 8, 8, 8, 8, 8, 8, 10, 8};
// The index is the lower of the two architectures. Entry 7 shows that the result may be the lower
// one (7 with 9 gives 7), and entry 8 that it may be a third one (8 with 9 gives 10).
constexpr int v6k[] = {9, 9, 9, 9, 9, 9, 9, 7, 10, 9};
constexpr int v7[] = {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
constexpr int v6_m[] = {-1, -1, 9, 9, 9, 9, 9, 7, 10, 9, 10, 11};
constexpr int v6s_m[] = {-1, -1, 9, 9, 9, 9, 9, 7, 10, 9, 10, 12, 12};
constexpr int v7e_m[] = {-1, -1, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13};
constexpr int v8[] = {14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14};
constexpr int v8r[] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 14, 15};
constexpr int v8m_base[] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 16, 16, -1, -1, -1, 16};
constexpr int v8m_main[] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 17, 17, 17, 17, -1, -1, 17, 17};
constexpr int v8_1m_main[] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 21, 21, 21, 21, -1, -1, 21, 21, -1, -1, -1, 21};
// Row for the internal value 22. Combined with nearly any architecture that it accepts it gives
// way to that one, so 2 stays 2 and 11 stays 11; only 22 with 22 remains 22.
constexpr int v4t_plus_v6_m[] = {-1, -1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, -1, 16, 17, -1, -1, -1, 21, 22};

// The count must equal the length of the values, which is the row's own architecture plus one, so
// that an architecture can also be combined with itself.
struct comb_row {
  const int *values;
  int count;
};
// Indexed by the higher architecture minus 8, so the order of the rows is fixed. The empty rows
// stand for 18, 19 and 20: with a count of 0 no lookup succeeds, and those values always conflict.
constexpr comb_row comb[] = {
    {v6t2, 9}, {v6k, 10}, {v7, 11}, {v6_m, 12}, {v6s_m, 13}, {v7e_m, 14}, {v8, 15}, {v8r, 16}, {v8m_base, 17},
    {v8m_main, 18}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {v8_1m_main, 22}, {v4t_plus_v6_m, 23},
};

}  // namespace

// Combines the output's architecture with an input's and returns the result, or -1 after reporting
// an error. The secondary architecture of the output is passed in and updated through the pointer.
// For example, 2 with 11 gives 9 when neither has a secondary architecture, but if the output is 2
// with secondary 11, it becomes 22 and the result is 11.
int tag_cpu_arch_combine(olib *input, int oldtag, int *secondary_compat_out, int newtag, int secondary_compat) {
  // This test has to come before the substitutions below, since the internal value 22 is itself
  // above the maximum and must not be accepted from an object.
  if (oldtag > TAG_CPU_ARCH_MAX || newtag > TAG_CPU_ARCH_MAX) {
    _olib_error_handler("error: %pB: unknown CPU architecture", input);
    return -1;
  }
  if ((oldtag == 11 && *secondary_compat_out == 2) || (oldtag == 2 && *secondary_compat_out == 11))
    oldtag = TAG_CPU_ARCH_V4T_PLUS_V6_M;
  if ((newtag == 11 && secondary_compat == 2) || (newtag == 2 && secondary_compat == 11))
    newtag = TAG_CPU_ARCH_V4T_PLUS_V6_M;
  int tagl = std::min(oldtag, newtag), tagh = std::max(oldtag, newtag);
  // Up to 7 the higher architecture includes the lower one, so no table is needed. This return
  // leaves the secondary architecture as it was.
  if (tagh <= 7) return tagh;
  const comb_row &r = comb[tagh - 8];
  int result = tagl < r.count ? r.values[tagl] : -1;
  if (result == -1) {
    _olib_error_handler("error: %pB: conflicting CPU architectures %d/%d", input, oldtag, newtag);
    return -1;
  }
  // The internal value does not leave this function: it is turned back into architecture 2 with 11
  // as the secondary one.
  if (result == TAG_CPU_ARCH_V4T_PLUS_V6_M) {
    *secondary_compat_out = 11;
    return 2;
  }
  *secondary_compat_out = -1;
  return result;
}

namespace {

const char *const arch_names[] = {"Pre v4",   "ARM v4",  "ARM v4T",  "ARM v5T",  "ARM v5TE", "ARM v5TEJ",
                                  "ARM v6",   "ARM v6KZ", "ARM v6T2", "ARM v6K", "ARM v7",   "ARM v6-M",
                                  "ARM v6S-M", "ARM v8", "",         "ARM v8-M.baseline", "ARM v8-M.mainline"};

// Does a side allow hardware division (Tag_DIV_use)?
bool div_allowed(const elf_obj_attribute *a) {
  unsigned v = a[Tag_DIV_use].i, arch = a[Tag_CPU_arch].i, profile = a[Tag_CPU_arch_profile].i;
  if (v >= 2) return true;
  // Value 0 leaves the answer to the architecture: 10 allows division only with profile R or M,
  // and 13 upwards allows it with any profile. Value 1 ends up here too and gives false.
  return v == 0 && ((arch == 10 && (profile == 'R' || profile == 'M')) || arch >= 13);
}

const char *enum_size_name(unsigned v) {
  switch (v) {
    case 1: return "variable-size";
    case 2: return "32-bit";
    case 0:
    case 3: return "";
    default: return "<unknown>";
  }
}

// The VFP versions and register counts of the Tag_FP_arch values 0-8.
constexpr int fp_version[] = {0, 1, 2, 3, 3, 4, 4, 8, 8};
// Both tables have nine entries, so a caller must handle values of 9 and above before indexing
// them.
constexpr int fp_regs[] = {0, 16, 16, 32, 16, 32, 16, 32, 16};

// Order 0 < 2 < 1 for values up to 2; a larger input value wins.
unsigned merge_0_2_1(unsigned in, unsigned out) {
  // With the output at 1 and the input at 2 the ranks are 2 and 1, so the output keeps 1 although
  // 2 is the larger number.
  if (in > 2 || out > 2) return std::max(in, out);
  auto rank = [](unsigned v) { return v == 0 ? 0 : v == 2 ? 1 : 2; };
  return rank(in) > rank(out) ? in : out;
}

}  // namespace

// Merges the attributes of one input into the output's row, which is changed in place even when
// the merge fails. Most conflicts only clear the result and let the loop go on, so one call can
// report several of them; an architecture conflict returns at once.
bool elf32_arm_merge_eabi_attributes(olib *input, olib_link_info *info) {
  olib *output = info->output;
  // Inputs that bring no attributes leave before the test for the first input, so they cannot
  // become the base that later inputs are merged into.
  if (input->flags & OLIB_LINKER_CREATED) return true;
  if (!olib_get_section_by_name(input, ".ARM.attributes")) return true;
  elf_obj_attribute *in_attr = proc_attrs(input);
  elf_obj_attribute *out_attr = proc_attrs(output);

  // Entry 0 is not merged as a tag (the loop starts at 2) and serves as the mark that the output
  // has been filled. The first input with attributes is copied whole instead of being merged with
  // zeros, which several tags would treat as a real value.
  if (out_attr[0].i == 0) {
    _olib_elf_copy_obj_attributes(input, output);
    out_attr[0].i = 1;
    // The value moves from the legacy tag to the current one and the legacy entry is cleared, so
    // later merges have a single place to compare with.
    elf_obj_attribute &legacy = out_attr[Tag_MPextension_use_legacy];
    if (legacy.i != 0) {
      if (out_attr[Tag_MPextension_use].i != 0 && legacy.i != out_attr[Tag_MPextension_use].i) {
        _olib_error_handler("Error: %pB has both the current and legacy Tag_MPextension_use attributes", input);
        return false;
      }
      out_attr[Tag_MPextension_use] = legacy;
      legacy.type = 0;
      legacy.i = 0;
    }
    return true;
  }

  bool result = true;
  // This must run before the loop, which raises the output's number model while the test needs the
  // value from the earlier inputs. A side whose number model is 0 uses no floating point and
  // cannot conflict, and an argument value of 3 fits either convention. Values 0 and 1 conflict
  // only if both sides have a nonzero number model.
  if (in_attr[Tag_ABI_VFP_args].i != out_attr[Tag_ABI_VFP_args].i) {
    if (out_attr[Tag_ABI_FP_number_model].i == 0 ||
        (in_attr[Tag_ABI_FP_number_model].i != 0 && out_attr[Tag_ABI_VFP_args].i == 3)) {
      out_attr[Tag_ABI_VFP_args].i = in_attr[Tag_ABI_VFP_args].i;
    } else if (in_attr[Tag_ABI_FP_number_model].i != 0 && in_attr[Tag_ABI_VFP_args].i != 3) {
      bool input_uses = in_attr[Tag_ABI_VFP_args].i != 0;
      _olib_error_handler("error: %pB uses VFP register arguments, %pB does not", input_uses ? input : output,
                          input_uses ? output : input);
      result = false;
    }
  }

  // The ascending order matters: architecture and profile are merged before the division and DSP
  // tags that read them from the output, and the use of R9 before the RW data tag that depends on
  // it.
  for (int i = 2; i < NUM_KNOWN_OBJ_ATTRIBUTES; i++) {
    elf_obj_attribute &in = in_attr[i];
    elf_obj_attribute &out = out_attr[i];
    switch (i) {
      // These keep the output's value here. The CPU names and the secondary architecture are
      // settled with Tag_CPU_arch, the hardware FP use with Tag_FP_arch, and the VFP arguments
      // before the loop.
      case Tag_CPU_raw_name:
      case Tag_CPU_name:
      case Tag_ABI_optimization_goals:
      case Tag_ABI_FP_optimization_goals:
      case Tag_ABI_VFP_args:
      case Tag_compatibility:
      case Tag_ABI_HardFP_use:
      case Tag_nodefaults:
      case Tag_also_compatible_with:
        break;
      case Tag_CPU_arch: {
        int secondary = get_secondary_compatible_arch(output);
        int before = int(out.i);
        int arch = tag_cpu_arch_combine(input, int(out.i), &secondary, int(in.i),
                                        get_secondary_compatible_arch(input));
        if (arch == -1) return false;
        out.i = unsigned(arch);
        set_secondary_compatible_arch(output, secondary);
        // The CPU names must describe the merged architecture. If it changed to the input's, the
        // input's names are copied; if it is a third one, as when 8 and 9 give 10, neither side's
        // names fit and both are dropped.
        if (arch != before) {
          if (unsigned(arch) == in.i) {
            out_attr[Tag_CPU_name].s = in_attr[Tag_CPU_name].s ? _olib_elf_attr_strdup(output, in_attr[Tag_CPU_name].s)
                                                              : nullptr;
            out_attr[Tag_CPU_raw_name].s =
                in_attr[Tag_CPU_raw_name].s ? _olib_elf_attr_strdup(output, in_attr[Tag_CPU_raw_name].s) : nullptr;
          } else {
            out_attr[Tag_CPU_name].s = nullptr;
            out_attr[Tag_CPU_raw_name].s = nullptr;
          }
        }
        // The bound is needed because results such as 17 and 21 lie past the end of the name
        // table; for them the name stays null.
        if (!out_attr[Tag_CPU_name].s && unsigned(arch) < std::size(arch_names))
          out_attr[Tag_CPU_name].s = _olib_elf_attr_strdup(output, arch_names[arch]);
        break;
      }
      case Tag_CPU_arch_profile:
        if (out.i == in.i) break;
        // Profile 'S' stands for either 'A' or 'R', so the more specific profile wins, and 0
        // yields to anything. 'M' combines only with itself or 0.
        if (out.i == 0 || (out.i == 'S' && (in.i == 'A' || in.i == 'R'))) {
          out.i = in.i;
        } else if (in.i == 0 || (in.i == 'S' && (out.i == 'A' || out.i == 'R'))) {
        } else {
          _olib_error_handler("error: %pB: conflicting architecture profiles %c/%c", input,
                              in.i ? int(in.i) : '0', out.i ? int(out.i) : '0');
          result = false;
        }
        break;
      case Tag_ARM_ISA_use:
      case Tag_THUMB_ISA_use:
      case Tag_WMMX_arch:
      case Tag_Advanced_SIMD_arch:
      case Tag_ABI_FP_rounding:
      case Tag_ABI_FP_exceptions:
      case Tag_ABI_FP_user_exceptions:
      case Tag_ABI_FP_number_model:
      case Tag_CPU_unaligned_access:
      case Tag_FP_HP_extension:
      case Tag_MPextension_use:
      case Tag_MVE_arch:
      case Tag_T2EE_use:
        out.i = std::max(out.i, in.i);
        break;
      case Tag_ABI_PCS_RO_data:
      case Tag_ABI_align_preserved:
        // The output can promise no more than its weakest input, so a single 0 keeps the result at
        // 0.
        out.i = std::min(out.i, in.i);
        break;
      case Tag_ABI_PCS_GOT_use:
      case Tag_ABI_FP_denormal:
      case Tag_ABI_align_needed:
        out.i = merge_0_2_1(in.i, out.i);
        break;
      case Tag_FP_arch: {
        elf_obj_attribute &out_hf = out_attr[Tag_ABI_HardFP_use];
        const elf_obj_attribute &in_hf = in_attr[Tag_ABI_HardFP_use];
        if (out.i == 0) {
          OLIB_ASSERT(out_hf.i == 0);
          out.i = in.i;
          out_hf.i = in_hf.i;
          break;
        }
        if (in.i == 0) break;
        // Hardware FP use survives only when both sides agree; otherwise it falls back to 0.
        if (in_hf.i != out_hf.i) out_hf.i = 0;
        // Values from 9 up are not in the version tables, so they are ordered by number alone.
        // After this branch, a value of 9 or more on either side means the output already holds
        // the larger one.
        if (in.i > out.i && in.i >= 9) {
          out = in;
          break;
        }
        if (in.i >= 9 || out.i >= 9) break;
        // The larger tag is not always enough, so version and register count are maximised
        // separately and the matching tag is looked up. Tag 3 (version 3, 32 registers) with tag 6
        // (version 4, 16 registers) needs version 4 with 32 registers, which is tag 5.
        int version = std::max(fp_version[in.i], fp_version[out.i]);
        int regs = std::max(fp_regs[in.i], fp_regs[out.i]);
        unsigned merged = 0;
        for (unsigned v = 8; v >= 1; v--)
          if (fp_version[v] == version && fp_regs[v] == regs) {
            merged = v;
            break;
          }
        out.i = merged;
        break;
      }
      case Tag_PCS_config:
        if (out.i == 0)
          out.i = in.i;
        else if (in.i != 0 && out.i != in.i)
          _olib_error_handler("warning: %pB: conflicting platform configuration", input);
        break;
      case Tag_ABI_PCS_R9_use:
        // Value 3 is compatible with every other use of R9 and is replaced by the input's value
        // below.
        if (in.i != out.i && out.i != 3 && in.i != 3) {
          _olib_error_handler("error: %pB: conflicting use of R9", input);
          result = false;
        }
        if (out.i == 3) out.i = in.i;
        break;
      case Tag_ABI_PCS_RW_data:
        // The R9 value read here is already the merged one, so it covers this input as well as the
        // earlier ones.
        if (in.i == 2 && out_attr[Tag_ABI_PCS_R9_use].i != 1 && out_attr[Tag_ABI_PCS_R9_use].i != 3) {
          _olib_error_handler("error: %pB: SB relative addressing conflicts with use of R9", input);
          result = false;
        }
        out.i = std::min(out.i, in.i);
        break;
      case Tag_ABI_PCS_wchar_t:
        // The first nonzero size stays in the output; a later mismatch is only a warning. The cast
        // below relies on the output being an ARM object, which elf32_arm_merge_private_olib_data
        // checks before it calls this function.
        if (out.i == 0) {
          out.i = in.i;
        } else if (in.i != 0 && out.i != in.i &&
                   !static_cast<elf32_arm_obj_tdata *>(output->private_data)->no_wchar_size_warning) {
          _olib_error_handler("warning: %pB uses %u-byte wchar_t yet the output is to use %u-byte wchar_t; use of "
                              "wchar_t values across objects may fail",
                              input, in.i, out.i);
        }
        break;
      case Tag_ABI_enum_size:
        if (in.i == 0) break;
        // Values 0 and 3 in the output commit to no enum size, so the first input with a definite
        // size sets it.
        if (out.i == 0 || out.i == 3) {
          out.i = in.i;
        } else if (in.i != 3 && out.i != in.i &&
                   !static_cast<elf32_arm_obj_tdata *>(output->private_data)->no_enum_size_warning) {
          _olib_error_handler("warning: %pB uses %s enums yet the output is to use %s enums; use of enum values "
                              "across objects may fail",
                              input, enum_size_name(in.i), enum_size_name(out.i));
        }
        break;
      case Tag_ABI_WMMX_args:
        if (in.i != out.i) {
          _olib_error_handler("error: %pB uses iWMMXt register arguments, %pB does not", input, output);
          result = false;
        }
        break;
      case Tag_ABI_FP_16bit_format:
        if (in.i != 0) {
          if (out.i != 0 && out.i != in.i) {
            _olib_error_handler("error: fp16 format mismatch between %pB and %pB", input, output);
            result = false;
          }
          out.i = in.i;
        }
        break;
      // Value 1 forbids division, 2 allows it and 0 defers to the architecture, so each side is
      // judged by div_allowed and not by its number. If neither side allows it the result is 1; a
      // side that allows it prevails over one that does not, so input 2 turns output 1 into 2.
      case Tag_DIV_use: {
        if (in.i == out.i) break;
        bool in_forbids = in.i == 1 || !div_allowed(in_attr);
        bool out_allows = div_allowed(out_attr);
        bool out_forbids = out.i == 1 || !out_allows;
        if (in_forbids && !out_allows)
          out.i = 1;
        else if (out_forbids && div_allowed(in_attr))
          out.i = in.i;
        else if (in.i == 2)
          out.i = 2;
        break;
      }
      case Tag_DSP_extension:
        // An input without DSP instructions changes nothing. Otherwise the tag is needed only if
        // the merged architecture does not imply them: 4 and above with profile A, R or S, or 13,
        // gives 0, while 17 with profile M gives 1.
        if (in_attr[Tag_CPU_arch].i <= 3 ||
            (in_attr[Tag_CPU_arch_profile].i == 'M' && in_attr[Tag_CPU_arch].i != 13 && in.i == 0)) {
        } else if (out_attr[Tag_CPU_arch].i >= 4 &&
                   (out_attr[Tag_CPU_arch_profile].i == 'A' || out_attr[Tag_CPU_arch_profile].i == 'R' ||
                    out_attr[Tag_CPU_arch_profile].i == 'S' || out_attr[Tag_CPU_arch].i == 13)) {
          out.i = 0;
        } else {
          out.i = 1;
        }
        break;
      case Tag_conformance:
        // The claim is kept only while all merged inputs make the same one. Once null it stays
        // null, because the comparison needs both strings.
        if (!(in.s && out.s && std::strcmp(in.s, out.s) == 0)) out.s = nullptr;
        break;
      case Tag_Virtualization_use:
        if (out.i == 0) {
          out.i = in.i;
        } else if (in.i != 0 && in.i != out.i) {
          // Up to 3 the values act as two bits, so unequal nonzero values combine to 3, as 1 and 2
          // do.
          if (in.i <= 3 && out.i <= 3) {
            out.i = 3;
          } else {
            _olib_error_handler("error: %pB: unable to merge virtualization attributes with %pB", output, input);
            result = false;
          }
        }
        break;
      case Tag_MPextension_use_legacy:
        if (in.i != 0 && in_attr[Tag_MPextension_use].i != 0 && in_attr[Tag_MPextension_use].i != in.i) {
          _olib_error_handler("%pB has both the current and legacy Tag_MPextension_use attributes", input);
          result = false;
        }
        // The input's legacy value is folded into the current tag, which the loop has already
        // merged by this point because its number is lower.
        if (in.i > out_attr[Tag_MPextension_use].i) out_attr[Tag_MPextension_use] = in;
        break;
      default:
        // The guard keeps a later success from overwriting an earlier failure.
        if (result) result = _olib_elf_merge_unknown_attribute_low(input, output, i);
        break;
    }
    // An attribute the output did not have yet takes its type from the input, to go with the
    // merged value.
    if (out.type == 0) out.type = in.type;
  }

  // Tag_compatibility and the attributes of the "gnu" vendor, then the
  // tags no table knows.
  if (!_olib_elf_merge_object_attributes(input, info)) return false;
  // The call comes before the test of the result, so unknown tags are still merged and reported
  // after an earlier conflict.
  return _olib_elf_merge_unknown_attribute_list(input, output) && result;
}

int elf32_arm_obj_attrs_arg_type(int tag) {
  if (tag == Tag_compatibility) return ATTR_TYPE_FLAG_INT_VAL | ATTR_TYPE_FLAG_STR_VAL;
  if (tag == Tag_nodefaults) return ATTR_TYPE_FLAG_INT_VAL | ATTR_TYPE_FLAG_NO_DEFAULT;
  if (tag == Tag_CPU_raw_name || tag == Tag_CPU_name) return ATTR_TYPE_FLAG_STR_VAL;
  // Below 32 the values are integers apart from the names handled above; from there on parity
  // decides, so 44 is an integer and 67 a string.
  if (tag < 32) return ATTR_TYPE_FLAG_INT_VAL;
  return (tag & 1) ? ATTR_TYPE_FLAG_STR_VAL : ATTR_TYPE_FLAG_INT_VAL;
}

// Maps a position in the output to the tag written there. Tags 67 and 64 move to positions 2 and
// 3, tags 2 to 63 shift up by two, and 65 and 66 by one. Each tag must still appear exactly once,
// so a change to one range has to be matched in the others.
int elf32_arm_obj_attrs_order(int index) {
  if (index == 2) return Tag_conformance;
  if (index == 3) return Tag_nodefaults;
  if (index >= 4 && index <= 65) return index - 2;
  if (index == 66 || index == 67) return index - 1;
  return index;
}

bool elf32_arm_obj_attrs_handle_unknown(olib *obj, int tag) {
  // Only the low seven bits decide whether a tag may be ignored: 130 reduces to 2 and is an error,
  // 200 reduces to 72 and only gets a warning.
  if ((tag & 127) < 64) {
    _olib_error_handler("%pB: unknown mandatory EABI object attribute %d", obj, tag);
    olib_set_error(olib_error_bad_value);
    return false;
  }
  _olib_error_handler("warning: %pB: unknown EABI object attribute %d", obj, tag);
  return true;
}

// Checks byte order, merges the attributes, then compares header flags. The first input with
// meaningful flags sets those of the output, and later ones are held against them.
bool elf32_arm_merge_private_olib_data(olib *input, olib_link_info *info) {
  olib *output = info->output;
  if (!_olib_generic_verify_endian_match(input, info)) return false;
  if (!is_arm_elf(input) || !is_arm_elf(output)) return true;
  if (!elf32_arm_merge_eabi_attributes(input, info)) return false;
  unsigned in_flags = elf_elfheader(input)->e_flags;
  bool in_dynamic = (input->flags & OLIB_DYNAMIC) != 0;
  if (eabi_version(in_flags) >= 0x04000000 && !in_dynamic && (in_flags & EF_ARM_BE8)) {
    _olib_error_handler("error: %pB is already in final BE8 format", input);
    return false;
  }
  elf_output_data *o = elf_tdata(output)->o;
  if (!o || !o->flags_init) {
    // A default machine with no flags says nothing about the output, so the flags stay unset and a
    // later input can still decide them.
    if (input->arch_info->is_default && in_flags == 0) return true;
    elf_elfheader(output)->e_flags = in_flags;
    if (o) o->flags_init = true;
    if (input->arch_info->arch == output->arch_info->arch && output->arch_info->is_default)
      return output->target->set_arch_mach(output, input->arch_info->arch, input->arch_info->mach);
    return true;
  }
  // Machines are merged before the flags are compared, since inputs with equal flags return early
  // and may still differ in machine.
  if (!olib_arm_merge_machines(input, output)) return false;
  unsigned out_flags = elf_elfheader(output)->e_flags;
  if (in_flags == out_flags) return true;
  if (!in_dynamic) {
    olib_section *first = nullptr;
    for (olib_section *sec = input->sections; sec; sec = sec->next)
      if (std::strcmp(sec->name, ".glue_7") != 0 && std::strcmp(sec->name, ".glue_7t") != 0) {
        first = sec;
        break;
      }
    if (!first) return true;
    if ((first->flags & (SEC_LOAD | SEC_CODE | SEC_HAS_CONTENTS)) != (SEC_LOAD | SEC_CODE | SEC_HAS_CONTENTS))
      return true;
  }
  unsigned in_v = eabi_version(in_flags), out_v = eabi_version(out_flags);
  // EABI versions 4 and 5 may be mixed; any other difference in version is an error.
  bool v45 = (in_v == 0x04000000 || in_v == 0x05000000) && (out_v == 0x04000000 || out_v == 0x05000000);
  if (in_v != out_v && !v45) {
    _olib_error_handler("error: source object %pB has EABI version %d, but target %pB has EABI version %d", input,
                        int(in_v >> 24), output, int(out_v >> 24));
    return false;
  }
  // The flag checks below apply only to objects with EABI version 0.
  if (in_v != 0) return true;
  bool ok = true;
  unsigned diff = in_flags ^ out_flags;
  if (diff & EF_ARM_APCS_26) {
    _olib_error_handler("error: %pB is compiled for APCS-%d, whereas target %pB uses APCS-%d", input,
                        in_flags & EF_ARM_APCS_26 ? 26 : 32, output, out_flags & EF_ARM_APCS_26 ? 26 : 32);
    ok = false;
  }
  if (diff & EF_ARM_APCS_FLOAT) {
    _olib_error_handler(in_flags & EF_ARM_APCS_FLOAT
                            ? "error: %pB passes floats in float registers, whereas %pB passes them in integer registers"
                            : "error: %pB passes floats in integer registers, whereas %pB passes them in float registers",
                        input, output);
    ok = false;
  }
  if (diff & EF_ARM_VFP_FLOAT) {
    _olib_error_handler("error: %pB uses %s instructions, whereas %pB does not", input,
                        in_flags & EF_ARM_VFP_FLOAT ? "VFP" : "FPA", output);
    ok = false;
  }
  if (diff & EF_ARM_MAVERICK_FLOAT) {
    _olib_error_handler(in_flags & EF_ARM_MAVERICK_FLOAT ? "error: %pB uses %s instructions, whereas %pB does not"
                                                         : "error: %pB does not use %s instructions, whereas %pB does",
                        input, "Maverick", output);
    ok = false;
  }
  // A soft-float difference is tolerated when the input uses the VFP format and passes floats in
  // integer registers: input flags 0x600 against output flags 0x400 pass, while 0x200 against 0 is
  // an error.
  if ((diff & EF_ARM_SOFT_FLOAT) && ((in_flags & EF_ARM_APCS_FLOAT) || !(in_flags & EF_ARM_VFP_FLOAT))) {
    _olib_error_handler(in_flags & EF_ARM_SOFT_FLOAT ? "error: %pB uses software FP, whereas %pB uses hardware FP"
                                                     : "error: %pB uses hardware FP, whereas %pB uses software FP",
                        input, output);
    ok = false;
  }
  // An interworking mismatch only warns and leaves the result alone.
  if (diff & EF_ARM_INTERWORK)
    _olib_error_handler(in_flags & EF_ARM_INTERWORK ? "warning: %pB supports interworking, whereas %pB does not"
                                                    : "warning: %pB does not support interworking, whereas %pB does",
                        input, output);
  return ok;
}
