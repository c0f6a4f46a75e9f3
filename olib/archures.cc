// Architecture records and the queries over them: the fixed list of chains
// (AArch64, ARM, the x86 family), lookup by architecture and machine, by a
// user-supplied name, compatibility of two inputs, octets per byte, the
// padding fills, and the ARM routines for machine merging and the
// architecture note.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "olib/olib.h"

namespace {

// Lengths are compared first, so strncasecmp never reads past either view; the substrings passed
// in need not end in a NUL of their own.
bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Generic compatibility, scanning and fill.

const olib_arch_info *olib_default_compatible(const olib_arch_info *a, const olib_arch_info *b) {
  if (a->arch != b->arch) return nullptr;
  if (a->word_bits != b->word_bits) return nullptr;
  if (a->mach > b->mach) return a;
  if (b->mach > a->mach) return b;
  return a;
}

// Tries the accepted spellings from most to least specific. The text may be the architecture name
// (default record only), the printable name, the two joined, or a prefix of the architecture name.
// Letter case is ignored except in the final prefix step.
bool olib_default_scan(const olib_arch_info *info, const char *text) {
  const std::string_view s(text);
  const std::string_view arch(info->arch_name);
  const std::string_view printable(info->printable_name);
  if (equal_nocase(s, arch) && info->is_default) return true;
  if (equal_nocase(s, printable)) return true;
  const size_t colon = printable.find(':');
  if (colon == std::string_view::npos) {
    // A printable name without a colon may follow the architecture name, with or without a
    // separating colon. For the i8086 record both "i8086:i8086" and "i8086i8086" match.
    if (s.size() >= arch.size() && equal_nocase(s.substr(0, arch.size()), arch)) {
      std::string_view rest = s.substr(arch.size());
      if (!rest.empty() && rest[0] == ':') rest.remove_prefix(1);
      if (equal_nocase(rest, printable)) return true;
    }
  } else {
    // A printable name with a colon also matches when that first colon is left out: "i386:x86-64"
    // splits into "i386" and "x86-64", so the text "i386x86-64" is accepted.
    const std::string_view before = printable.substr(0, colon);
    const std::string_view after = printable.substr(colon + 1);
    if (s.size() >= before.size() && equal_nocase(s.substr(0, before.size()), before) &&
        equal_nocase(s.substr(before.size()), after))
      return true;
  }
  // Names of the form ARCH[:]NUMBER. The numbers known are processor numbers
  // of architectures this library does not carry, so a number never matches.
  size_t i = 0;
  while (i < s.size() && i < arch.size() && s[i] == arch[i]) i++;
  // One colon after the common prefix is skipped. Against the i386 head, "i386:" is then used up
  // and matches because that record is a default, while "i386:486" stops at index 5 of 8 and is
  // refused. Empty text is used up at once, so it too matches a default record.
  if (i < s.size() && s[i] == ':') i++;
  if (i == s.size()) return info->is_default != 0;
  return false;
}

// Both flags are ignored, so code gets the same fill as data. The AArch64 and ARM records use this
// rather than a pattern of instructions.
void *olib_arch_default_fill(uint64_t count, bool, bool) {
  return olib_zmalloc(count);
}

namespace {

// Builds a block of count bytes that the caller then owns, or returns null when allocation fails.
// Data is zeroed; code gets x86 no-op instructions that end exactly at count, so execution can run
// through the padding without landing inside an instruction.
void *nop_fill(uint64_t count, bool code, bool long_nops) {
  auto *fill = static_cast<uint8_t *>(olib_malloc(count));
  if (fill == nullptr) return nullptr;
  if (!code) {
    std::memset(fill, 0, count);
    return fill;
  }
  if (!long_nops) {
    // Two-byte no-ops are laid down while a whole pair fits, and an odd last byte becomes a single
    // 0x90. A count of 5 gives 66 90 66 90 90.
    for (uint64_t i = 0; i + 1 < count; i += 2) {
      fill[i] = 0x66;
      fill[i + 1] = 0x90;
    }
    if (count % 2 != 0) fill[count - 1] = 0x90;
    return fill;
  }
  // Row n - 1 holds one no-op instruction of n bytes, and the rest of the row is zero. The row
  // index must stay tied to the length, because the copies below take both from the same number.
  static const uint8_t nops[10][10] = {
      {0x90},
      {0x66, 0x90},
      {0x0f, 0x1f, 0x00},
      {0x0f, 0x1f, 0x40, 0x00},
      {0x0f, 0x1f, 0x44, 0x00, 0x00},
      {0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00},
      {0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00},
      {0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x66, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
  };
  uint64_t at = 0;
  // Ten-byte no-ops are used while they fit, then one shorter instruction fills the remainder. A
  // count of 23 gives two of ten bytes and then row 2 for the last three; a multiple of ten needs
  // no tail.
  while (count - at >= 10) {
    std::memcpy(fill + at, nops[9], 10);
    at += 10;
  }
  if (count > at) std::memcpy(fill + at, nops[count - at - 1], count - at);
  return fill;
}

}  // namespace

// Only the last flag matters here: the middle parameter is ignored because the no-op bytes are the
// same for either value.
void *olib_arch_i386_short_nop_fill(uint64_t count, bool, bool code) { return nop_fill(count, code, false); }
void *olib_arch_i386_long_nop_fill(uint64_t count, bool, bool code) { return nop_fill(count, code, true); }

const olib_arch_info *olib_i386_compatible(const olib_arch_info *a, const olib_arch_info *b) {
  const olib_arch_info *result = olib_default_compatible(a, b);
  // x86-64 and x64-32 records both have 64-bit words, so the default rule alone would accept the
  // pair. The exclusive-or exposes a difference in the x64-32 machine bits and rejects it,
  // whichever side has them.
  if (result != nullptr && ((a->mach ^ b->mach) & olib_mach_x64_32) != 0) return nullptr;
  return result;
}

// ---------------------------------------------------------------------------
// AArch64 and ARM: processor names and their machines.

namespace {

// Ties a processor name to the machine number of the record that should answer for it. Several
// names may share one machine.
struct processor {
  uint64_t mach;
  const char *name;
};

// Each row maps to machine 0, so these names can only select a record whose mach is 0.
constexpr processor aarch64_processors[] = {
    {0, "cortex-a34"}, {0, "cortex-a65"}, {0, "cortex-a65ae"}, {0, "cortex-a76ae"}, {0, "cortex-a77"},
};

// Machines 7, 20 and 27 have no row, so armv5, armv6-m and armv8.1-m.main are reached only through
// their printable names. The name ep9312 occurs twice, under 6 and 11, which makes the search
// direction significant.
constexpr processor arm_processors[] = {
    {1, "arm2"},
    {2, "arm250"},
    {2, "arm3"},
    {3, "arm6"},
    {3, "arm60"},
    {3, "arm600"},
    {3, "arm610"},
    {3, "arm620"},
    {3, "arm7"},
    {3, "arm70"},
    {3, "arm700"},
    {3, "arm700i"},
    {3, "arm710"},
    {3, "arm7100"},
    {3, "arm710c"},
    {3, "arm720"},
    {3, "arm7500"},
    {3, "arm7500fe"},
    {3, "arm7d"},
    {3, "arm7di"},
    {4, "arm7dm"},
    {4, "arm7dmi"},
    {4, "arm7m"},
    {5, "arm8"},
    {5, "arm810"},
    {5, "arm9"},
    {5, "fa526"},
    {5, "fa626"},
    {5, "sa1"},
    {5, "strongarm"},
    {5, "strongarm1"},
    {5, "strongarm110"},
    {5, "strongarm1100"},
    {5, "strongarm1110"},
    {6, "arm710t"},
    {6, "arm720t"},
    {6, "arm740t"},
    {6, "arm7t"},
    {6, "arm7tdmi"},
    {6, "arm7tdmi-s"},
    {6, "arm920"},
    {6, "arm920t"},
    {6, "arm922t"},
    {6, "arm940t"},
    {6, "arm9tdmi"},
    {6, "ep9312"},
    {8, "arm1020t"},
    {8, "arm10t"},
    {8, "arm10tdmi"},
    {9, "arm946e"},
    {9, "arm946e-r0"},
    {9, "arm946e-s"},
    {9, "arm966e"},
    {9, "arm966e-r0"},
    {9, "arm966e-s"},
    {9, "arm968e-s"},
    {9, "arm9e"},
    {9, "arm9e-r0"},
    {9, "arm1020"},
    {9, "arm1020e"},
    {9, "arm1022e"},
    {9, "arm10e"},
    {9, "fa606te"},
    {9, "fa616te"},
    {9, "fa626te"},
    {9, "fa726te"},
    {9, "fmp626"},
    {10, "i80200"},
    {10, "xscale"},
    {11, "ep9312"},
    {12, "iwmmxt"},
    {13, "iwmmxt2"},
    {14, "arm926ej"},
    {14, "arm926ejs"},
    {14, "arm926ej-s"},
    {14, "arm1026ejs"},
    {14, "arm1026ej-s"},
    {15, "arm1136j-s"},
    {15, "arm1136js"},
    {15, "arm1136jf-s"},
    {15, "arm1136jfs"},
    {16, "arm1176jz-s"},
    {16, "arm1176jzf-s"},
    {17, "arm1156t2-s"},
    {17, "arm1156t2f-s"},
    {18, "mpcore"},
    {18, "mpcorenovfp"},
    {19, "cortex-a5"},
    {19, "cortex-a7"},
    {19, "cortex-a8"},
    {19, "cortex-a9"},
    {19, "cortex-a12"},
    {19, "cortex-a15"},
    {19, "cortex-a17"},
    {19, "cortex-m3"},
    {19, "cortex-r4"},
    {19, "cortex-r4f"},
    {19, "cortex-r5"},
    {19, "cortex-r7"},
    {19, "cortex-r8"},
    {19, "marvell-pj4"},
    {19, "marvell-whitney"},
    {21, "cortex-m0"},
    {21, "cortex-m0plus"},
    {21, "cortex-m1"},
    {22, "cortex-m4"},
    {22, "cortex-m7"},
    {23, "cortex-a32"},
    {23, "cortex-a35"},
    {23, "cortex-a53"},
    {23, "cortex-a55"},
    {23, "cortex-a57"},
    {23, "cortex-a72"},
    {23, "cortex-a73"},
    {23, "cortex-a75"},
    {23, "cortex-a76"},
    {23, "cortex-a76ae"},
    {23, "cortex-a77"},
    {23, "exynos-m1"},
    {23, "xgene1"},
    {23, "xgene2"},
    {24, "cortex-r52"},
    {25, "cortex-m23"},
    {26, "cortex-m33"},
    {26, "cortex-m35p"},
    {0, "arm_any"},
};

// Searched from the last row to the first.
template <size_t N>
bool scan_processors(const processor (&table)[N], const olib_arch_info *info, const char *text,
                     const char *family) {
  if (strcasecmp(text, info->printable_name) == 0) return true;
  for (size_t i = N; i-- > 0;) {
    // The first hit from the end settles the answer, even when it is a refusal. For "ep9312" that
    // is the row with 11, so the armv4t record (6), which comes earlier in the chain, does not
    // claim the name.
    if (strcasecmp(text, table[i].name) == 0) return table[i].mach == info->mach;
  }
  if (std::strcmp(text, family) == 0) return info->is_default != 0;
  return false;
}

bool aarch64_scan(const olib_arch_info *info, const char *text) {
  return scan_processors(aarch64_processors, info, text, "aarch64");
}

bool arm_scan(const olib_arch_info *info, const char *text) {
  return scan_processors(arm_processors, info, text, "arm");
}

// Shared rule for both ARM families: equal machines give a, a default record gives way to the more
// specific one, and otherwise the higher number wins. ARM armv5te (9) with armv7 (19) gives armv7.
const olib_arch_info *machine_compatible(const olib_arch_info *a, const olib_arch_info *b, bool ilp32_rule) {
  if (a->arch != b->arch) return nullptr;
  if (a->mach == b->mach) return a;
  // This test has to come before the default checks. The plain aarch64 record is a default and
  // would otherwise accept the ILP32 record, mixing two data models.
  if (ilp32_rule && ((a->mach ^ b->mach) & olib_mach_aarch64_ilp32) != 0) return nullptr;
  if (a->is_default) return b;
  if (b->is_default) return a;
  return a->mach > b->mach ? a : b;
}

const olib_arch_info *aarch64_compatible(const olib_arch_info *a, const olib_arch_info *b) {
  return machine_compatible(a, b, true);
}
const olib_arch_info *arm_compatible(const olib_arch_info *a, const olib_arch_info *b) {
  return machine_compatible(a, b, false);
}

}  // namespace

// ---------------------------------------------------------------------------
// The records.

const olib_arch_info olib_default_arch_struct = {
    32, 32, 8, olib_arch_unknown, 0, "unknown", "unknown", 2, true, olib_default_compatible, olib_default_scan,
    olib_arch_default_fill, nullptr, 0,
};

namespace {
const olib_arch_info olib_aarch64_arch_ilp32 = {
    32, 32, 8, olib_arch_aarch64, olib_mach_aarch64_ilp32, "aarch64", "aarch64:ilp32", 4, false,
    aarch64_compatible, aarch64_scan, olib_arch_default_fill, nullptr, 0,
};
}  // namespace

// Head of the AArch64 chain and its default, so a lookup with machine 0 stops here before reaching
// the ILP32 record.
const olib_arch_info olib_aarch64_arch = {
    64, 64, 8, olib_arch_aarch64, olib_mach_aarch64, "aarch64", "aarch64", 4, true,
    aarch64_compatible, aarch64_scan, olib_arch_default_fill, &olib_aarch64_arch_ilp32, 0,
};

namespace {

// Records made with this macro are never defaults; olib_arm_arch, the head of the chain, is the
// only default for ARM.
#define ARM_ARCH(mach, name, next)                                                                        \
  {32, 32, 8, olib_arch_arm, mach, "arm", name, 4, false, arm_compatible, arm_scan, olib_arch_default_fill, \
   next, 0}

// The ARM chain after its head, linked back to front.
extern const olib_arch_info arm_arch_info_struct[28];
// Each element points at the next one, so a new record needs the links after it and the array size
// adjusted together. The last entry has machine 0 like the head, and since the head is visited
// first, a lookup for machine 0 or a scan for "arm_any" ends there.
const olib_arch_info arm_arch_info_struct[28] = {
    ARM_ARCH(1, "armv2", &arm_arch_info_struct[1]),
    ARM_ARCH(2, "armv2a", &arm_arch_info_struct[2]),
    ARM_ARCH(3, "armv3", &arm_arch_info_struct[3]),
    ARM_ARCH(4, "armv3m", &arm_arch_info_struct[4]),
    ARM_ARCH(5, "armv4", &arm_arch_info_struct[5]),
    ARM_ARCH(6, "armv4t", &arm_arch_info_struct[6]),
    ARM_ARCH(7, "armv5", &arm_arch_info_struct[7]),
    ARM_ARCH(8, "armv5t", &arm_arch_info_struct[8]),
    ARM_ARCH(9, "armv5te", &arm_arch_info_struct[9]),
    ARM_ARCH(10, "xscale", &arm_arch_info_struct[10]),
    ARM_ARCH(11, "ep9312", &arm_arch_info_struct[11]),
    ARM_ARCH(12, "iwmmxt", &arm_arch_info_struct[12]),
    ARM_ARCH(13, "iwmmxt2", &arm_arch_info_struct[13]),
    ARM_ARCH(14, "armv5tej", &arm_arch_info_struct[14]),
    ARM_ARCH(15, "armv6", &arm_arch_info_struct[15]),
    ARM_ARCH(16, "armv6kz", &arm_arch_info_struct[16]),
    ARM_ARCH(17, "armv6t2", &arm_arch_info_struct[17]),
    ARM_ARCH(18, "armv6k", &arm_arch_info_struct[18]),
    ARM_ARCH(19, "armv7", &arm_arch_info_struct[19]),
    ARM_ARCH(20, "armv6-m", &arm_arch_info_struct[20]),
    ARM_ARCH(21, "armv6s-m", &arm_arch_info_struct[21]),
    ARM_ARCH(22, "armv7e-m", &arm_arch_info_struct[22]),
    ARM_ARCH(23, "armv8-a", &arm_arch_info_struct[23]),
    ARM_ARCH(24, "armv8-r", &arm_arch_info_struct[24]),
    ARM_ARCH(25, "armv8-m.base", &arm_arch_info_struct[25]),
    ARM_ARCH(26, "armv8-m.main", &arm_arch_info_struct[26]),
    ARM_ARCH(27, "armv8.1-m.main", &arm_arch_info_struct[27]),
    ARM_ARCH(0, "arm_any", nullptr),
};

}  // namespace

const olib_arch_info olib_arm_arch = {
    32, 32, 8, olib_arch_arm, 0, "arm", "arm", 4, true, arm_compatible, arm_scan, olib_arch_default_fill,
    &arm_arch_info_struct[0], 0,
};

namespace {

// Word size and address size both come from bits, which is why x64-32 is listed with 64. The
// printable name and arch_name are separate because the default scan uses arch_name to decide
// which text selects a default record.
#define X86_ARCH(bits, mach, arch_name, name, is_default, fill, next) \
  {bits, bits, 8, olib_arch_i386, mach, arch_name, name, 3, is_default, olib_i386_compatible, olib_default_scan, fill, next, 0}

extern const olib_arch_info x86_chain[6];
// The Intel-syntax records carry the arch_name "i386:intel" with a default of their own. The i386
// head still answers a lookup with machine 0, because it precedes this chain.
const olib_arch_info x86_chain[6] = {
    X86_ARCH(64, olib_mach_x86_64, "i386", "i386:x86-64", false, olib_arch_i386_long_nop_fill, &x86_chain[1]),
    X86_ARCH(64, olib_mach_x64_32, "i386", "i386:x64-32", false, olib_arch_i386_long_nop_fill, &x86_chain[2]),
    X86_ARCH(32, olib_mach_i386_i8086, "i8086", "i8086", false, olib_arch_i386_short_nop_fill, &x86_chain[3]),
    X86_ARCH(32, olib_mach_i386_i386_intel_syntax, "i386:intel", "i386:intel", true, olib_arch_i386_short_nop_fill,
             &x86_chain[4]),
    X86_ARCH(64, olib_mach_x86_64_intel_syntax, "i386:intel", "i386:x86-64:intel", false,
             olib_arch_i386_long_nop_fill, &x86_chain[5]),
    X86_ARCH(64, olib_mach_x64_32_intel_syntax, "i386:intel", "i386:x64-32:intel", false,
             olib_arch_i386_long_nop_fill, nullptr),
};

// Here the printable name doubles as arch_name and every record is a default. The order of the
// links therefore decides which one answers machine 0: the plain record comes before its
// Intel-syntax partner.
#define OTHER_ARCH(bits, arch, mach, name, next, reloc_offset) \
  {bits, bits, 8, arch, mach, name, name, 3, true, olib_default_compatible, olib_default_scan, \
   olib_arch_i386_short_nop_fill, next, reloc_offset}

const olib_arch_info iamcu_intel = OTHER_ARCH(32, olib_arch_iamcu, 261, "iamcu:intel", nullptr, 0);
const olib_arch_info l1om_intel = OTHER_ARCH(64, olib_arch_l1om, 33, "l1om:intel", nullptr, 0);
const olib_arch_info k1om_intel = OTHER_ARCH(64, olib_arch_k1om, 65, "k1om:intel", nullptr, 9);

}  // namespace

const olib_arch_info olib_i386_arch =
    X86_ARCH(32, olib_mach_i386_i386, "i386", "i386", true, olib_arch_i386_short_nop_fill, &x86_chain[0]);
const olib_arch_info olib_iamcu_arch = OTHER_ARCH(32, olib_arch_iamcu, 260, "iamcu", &iamcu_intel, 0);
const olib_arch_info olib_l1om_arch = OTHER_ARCH(64, olib_arch_l1om, 32, "l1om", &l1om_intel, 0);
const olib_arch_info olib_k1om_arch = OTHER_ARCH(64, olib_arch_k1om, 64, "k1om", &k1om_intel, 9);

// Heads of the chains, closed by the null that ends the loops over it. Order matters to scans,
// since the first match wins: cortex-a76ae and cortex-a77 stand in both processor tables, and the
// AArch64 chain is asked first.
const olib_arch_info *const olib_archures_list[] = {
    &olib_aarch64_arch, &olib_arm_arch, &olib_i386_arch, &olib_iamcu_arch, &olib_l1om_arch, &olib_k1om_arch, nullptr,
};

// ---------------------------------------------------------------------------
// Queries.

const olib_arch_info *olib_get_arch_info(olib *obj) { return obj->arch_info; }
// Only the pointer is stored, so the record must outlive the object. It must not be null, because
// the accessors around this one dereference arch_info without a test.
void olib_set_arch_info(olib *obj, const olib_arch_info *arg) { obj->arch_info = arg; }
olib_architecture olib_get_arch(const olib *obj) { return obj->arch_info->arch; }
uint64_t olib_get_mach(const olib *obj) { return obj->arch_info->mach; }
unsigned olib_arch_bits_per_byte(const olib *obj) { return static_cast<unsigned>(obj->arch_info->byte_bits); }
unsigned olib_arch_bits_per_address(const olib *obj) {
  return static_cast<unsigned>(obj->arch_info->address_bits);
}
const char *olib_printable_name(olib *obj) { return obj->arch_info->printable_name; }

// Walks the chains in list order and returns the first fit, or null. Machine 0 means "the default
// of this architecture" as well as a literal 0, so (olib_arch_i386, 0) gives the i386 head.
const olib_arch_info *olib_lookup_arch(olib_architecture arch, uint64_t machine) {
  for (const olib_arch_info *const *head = olib_archures_list; *head != nullptr; head++) {
    for (const olib_arch_info *ap = *head; ap != nullptr; ap = ap->next) {
      if (ap->arch == arch && (ap->mach == machine || (machine == 0 && ap->is_default))) return ap;
    }
  }
  return nullptr;
}

// Always returns a usable string: an unknown pair gives the fixed text instead of null. The string
// belongs to the record or the program and must not be freed.
const char *olib_printable_arch_mach(olib_architecture arch, uint64_t machine) {
  const olib_arch_info *ap = olib_lookup_arch(arch, machine);
  return ap != nullptr ? ap->printable_name : "UNKNOWN!";
}

bool olib_default_set_arch_mach(olib *obj, olib_architecture arch, uint64_t mach) {
  obj->arch_info = olib_lookup_arch(arch, mach);
  if (obj->arch_info != nullptr) return true;
  // A failed lookup has just stored null, so the unknown record replaces it before returning. The
  // object's earlier architecture is lost, but the accessors still have a record to read.
  obj->arch_info = &olib_default_arch_struct;
  olib_set_error(olib_error_bad_value);
  return false;
}

// A setter for cases where the architecture cannot be chosen: it leaves the object untouched and
// reports an invalid operation.
bool _olib_nowrite_set_arch_mach(olib *, olib_architecture, uint64_t) {
  olib_set_error(olib_error_invalid_operation);
  return false;
}

// Each record is asked through its own scan function, so the accepted spellings differ by family.
// Returns null when no record claims the text.
const olib_arch_info *olib_scan_arch(const char *text) {
  for (const olib_arch_info *const *head = olib_archures_list; *head != nullptr; head++) {
    for (const olib_arch_info *ap = *head; ap != nullptr; ap = ap->next) {
      if (ap->scan(ap, text)) return ap;
    }
  }
  return nullptr;
}

// Returns a null-terminated array that belongs to the caller, or null when allocation fails. The
// strings in it still belong to the static records and must not be freed one by one.
const char **olib_arch_list(void) {
  size_t count = 0;
  for (const olib_arch_info *const *head = olib_archures_list; *head != nullptr; head++)
    for (const olib_arch_info *ap = *head; ap != nullptr; ap = ap->next) count++;
  auto **names = static_cast<const char **>(olib_malloc((count + 1) * sizeof(char *)));
  if (names == nullptr) return nullptr;
  size_t n = 0;
  // This pass must visit exactly the records counted above, as the array has room for that count
  // plus the closing null.
  for (const olib_arch_info *const *head = olib_archures_list; *head != nullptr; head++)
    for (const olib_arch_info *ap = *head; ap != nullptr; ap = ap->next) names[n++] = ap->printable_name;
  names[n] = nullptr;
  return names;
}

// Returns the record that suits both objects, or null. When neither is unknown the rule of a's
// record decides; the compatibility functions here all refuse a different architecture first.
const olib_arch_info *olib_arch_get_compatible(const olib *a, const olib *b, bool accept_unknowns) {
  const olib *unknown;
  const olib *known;
  if (a->arch_info->arch == olib_arch_unknown) {
    unknown = a;
    known = b;
  } else if (b->arch_info->arch == olib_arch_unknown) {
    unknown = b;
    known = a;
  } else {
    return a->arch_info->compatible(a->arch_info, b->arch_info);
  }
  // An unknown architecture is tolerated if the caller allows it, if the object is a plugin file,
  // or if its target is "binary", which carries no architecture. If both are unknown, b counts as
  // the known one and its record is returned.
  if (accept_unknowns || unknown->plugin_format == olib_plugin_yes ||
      (unknown->target != nullptr && std::strcmp(unknown->target->name, "binary") == 0))
    return known->arch_info;
  return nullptr;
}

unsigned olib_arch_mach_octets_per_byte(olib_architecture arch, uint64_t mach) {
  const olib_arch_info *ap = olib_lookup_arch(arch, mach);
  // An unlisted pair counts as one octet per byte. The records here have 8-bit bytes, which also
  // gives 8 / 8 = 1.
  return ap != nullptr ? static_cast<unsigned>(ap->byte_bits / 8) : 1;
}

unsigned olib_octets_per_byte(const olib *obj, const olib_section *sec) {
  // An ELF section flagged SEC_ELF_OCTETS is addressed in octets, whatever the architecture's byte
  // size. A missing target or section falls through to the architecture's own figure.
  if (obj->target != nullptr && obj->target->flavour == olib_target_elf_flavour && sec != nullptr &&
      (sec->flags & SEC_ELF_OCTETS) != 0)
    return 1;
  return olib_arch_mach_octets_per_byte(obj->arch_info->arch, obj->arch_info->mach);
}

// ---------------------------------------------------------------------------
// Special symbol names: "$" and a kind letter, alone or before ".".

namespace {

// Accepts "$x" and "$x.foo" but not "$", "$xy" or null. The checks run left to right so that
// name[2] is read only once name[1] is known not to be the terminator.
bool special_name(const char *name, int type, int (*kind)(char)) {
  if (name == nullptr || name[0] != '$' || name[1] == '\0') return false;
  if (name[2] != '\0' && name[2] != '.') return false;
  // The type argument is a mask, so a caller may ask for several kinds at once. A letter the
  // callback maps to 0 matches no mask.
  return (kind(name[1]) & type) != 0;
}

}  // namespace

bool olib_is_aarch64_special_symbol_name(const char *name, int type) {
  return special_name(name, type, [](char c) -> int {
    switch (c) {
      case 'x': case 'd': return OLIB_SPECIAL_SYM_TYPE_MAP;
      case 'm': case 'f': case 'p': return OLIB_SPECIAL_SYM_TYPE_TAG;
      default: return 0;
    }
  });
}

// Differs from the AArch64 version in its mapping letters and in the fallback: any other lowercase
// letter counts as OTHER, so "$b" matches only if the caller asks for that kind.
bool olib_is_arm_special_symbol_name(const char *name, int type) {
  return special_name(name, type, [](char c) -> int {
    switch (c) {
      case 'a': case 't': case 'd': return OLIB_SPECIAL_SYM_TYPE_MAP;
      case 'm': case 'f': case 'p': return OLIB_SPECIAL_SYM_TYPE_TAG;
      default: return c >= 'a' && c <= 'z' ? OLIB_SPECIAL_SYM_TYPE_OTHER : 0;
    }
  });
}

// ---------------------------------------------------------------------------
// ARM machines and the architecture note.

bool olib_arm_merge_machines(olib *input, olib *output) {
  const uint64_t in = olib_get_mach(input);
  const uint64_t out = olib_get_mach(output);
  // An output with no machine yet takes the input's, even if that is unknown too. This must
  // precede the next test, which sets the output back to unknown for an unknown input.
  if (out == olib_mach_arm_unknown) {
    olib_target const *t = output->target;
    t->set_arch_mach(output, olib_arch_arm, in);
  } else if (in == olib_mach_arm_unknown) {
    output->target->set_arch_mach(output, olib_arch_arm, olib_mach_arm_unknown);
  } else if (in == out) {
    // Nothing to merge.
  } else {
    const auto xscale_like = [](uint64_t m) {
      return m == olib_mach_arm_XScale || m == olib_mach_arm_iWMMXt || m == olib_mach_arm_iWMMXt2;
    };
    // The conflict checks must come before the numeric rule. In the ARM chain ep9312 is 11,
    // between xscale at 10 and iwmmxt at 12, so comparing numbers would accept the pair. Both
    // messages name the EP9312 object first.
    if (in == olib_mach_arm_ep9312 && xscale_like(out)) {
      _olib_error_handler("error: %pB is compiled for the EP9312, whereas %pB is compiled for XScale", input, output);
      olib_set_error(olib_error_wrong_format);
      return false;
    }
    if (out == olib_mach_arm_ep9312 && xscale_like(in)) {
      _olib_error_handler("error: %pB is compiled for the EP9312, whereas %pB is compiled for XScale", output, input);
      olib_set_error(olib_error_wrong_format);
      return false;
    }
    // The output only moves upward: an armv5te input (9) raises an armv4t output (6), while an
    // armv4t input leaves armv5te as it is.
    if (in > out) output->target->set_arch_mach(output, olib_arch_arm, in);
  }
  return true;
}

namespace {

struct arm_note_name {
  uint64_t mach;
  const char *name;
};

// Rows 0 to 12 hold machines 1 to 13 in order, and olib_arm_update_notes indexes them with mach -
// 1, so that order must be kept. Spellings such as "XScale" and "armv3M" differ in case from the
// printable names, and the comparisons are case-sensitive.
constexpr arm_note_name arm_note_architectures[] = {
    {1, "armv2"},   {2, "armv2a"},  {3, "armv3"},   {4, "armv3M"},  {5, "armv4"},
    {6, "armv4t"},  {7, "armv5"},   {8, "armv5t"},  {9, "armv5te"}, {10, "XScale"},
    {11, "ep9312"}, {12, "iWMMXt"}, {13, "iWMMXt2"}, {0, "arm_any"},
};

// Reads the note section whole and checks it; on success the description
// (NUL-terminated within the buffer) starts at *description.
uint8_t *read_arm_note(olib *obj, olib_section *sec, uint64_t *size_out, char **description,
                       uint64_t *description_size) {
  uint8_t *buffer = nullptr;
  if (!olib_malloc_and_get_section(obj, sec, &buffer) || buffer == nullptr) return nullptr;
  const uint64_t size = sec->size;
  // The header is three 4-byte words: name size, description size and a type word that is not
  // examined. The name follows at offset 12 and the description at 20.
  if (size < 12) {
    std::free(buffer);
    return nullptr;
  }
  const uint64_t namesz = obj->target->get_32(buffer);
  const uint64_t descsz = obj->target->get_32(buffer + 4);
  // The size test comes before the bytes beyond the header are touched. With "armv5te" the
  // description takes 8 bytes, so the section needs 8 + 8 + 12 = 28. Requiring a final NUL lets
  // callers use strcmp and strlen without leaving the buffer.
  if (namesz != 8 || namesz + descsz + 12 > size || std::memcmp(buffer + 12, "arch: \0", 8) != 0 ||
      descsz == 0 || buffer[20 + descsz - 1] != '\0') {
    std::free(buffer);
    return nullptr;
  }
  *size_out = size;
  *description = reinterpret_cast<char *>(buffer + 20);
  *description_size = descsz;
  // The caller must free the returned buffer, and only after it has finished with the description,
  // which points into it.
  return buffer;
}

}  // namespace

// Makes the note name the object's current machine. A missing section counts as success because
// there is nothing to update, while an empty or malformed one is a failure.
bool olib_arm_update_notes(olib *obj, const char *note_section) {
  olib_section *sec = olib_get_section_by_name(obj, note_section);
  if (sec == nullptr) return true;
  if (sec->size == 0) return false;
  uint64_t size = 0;
  char *description = nullptr;
  uint64_t description_size = 0;
  uint8_t *buffer = read_arm_note(obj, sec, &size, &description, &description_size);
  if (buffer == nullptr) return false;
  const uint64_t mach = olib_get_mach(obj);
  // Machines outside 1 to 13 have no name in the notes. An armv7 object (19), like one with
  // machine 0, is recorded as "unknown".
  const char *expected = mach >= 1 && mach <= 13 ? arm_note_architectures[mach - 1].name : "unknown";
  // A description too short for the expected name is left alone rather than
  // written past.
  if (std::strcmp(description, expected) != 0 && std::strlen(expected) + 1 <= description_size) {
    std::memcpy(description, expected, std::strlen(expected) + 1);
    // The whole section is written back from the buffer, so the header and any bytes after the new
    // name's NUL keep their earlier values.
    if (!olib_set_section_contents(obj, sec, buffer, 0, size)) {
      _olib_error_handler("warning: unable to update contents of %s section in %pB", note_section, obj);
      std::free(buffer);
      return false;
    }
  }
  std::free(buffer);
  return true;
}

// Returns 0 for a missing, empty or malformed note, for an unlisted name and for "arm_any", so a
// caller cannot tell these apart. A note that olib_arm_update_notes wrote as "unknown" also reads
// back as 0.
unsigned olib_arm_get_mach_from_notes(olib *obj, const char *note_section) {
  olib_section *sec = olib_get_section_by_name(obj, note_section);
  if (sec == nullptr || sec->size == 0) return 0;
  uint64_t size = 0;
  char *description = nullptr;
  uint64_t description_size = 0;
  uint8_t *buffer = read_arm_note(obj, sec, &size, &description, &description_size);
  if (buffer == nullptr) return 0;
  unsigned mach = 0;
  constexpr size_t rows = sizeof(arm_note_architectures) / sizeof(arm_note_architectures[0]);
  for (size_t i = rows; i-- > 0;) {
    if (std::strcmp(description, arm_note_architectures[i].name) == 0) {
      mach = static_cast<unsigned>(arm_note_architectures[i].mach);
      break;
    }
  }
  std::free(buffer);
  return mach;
}
