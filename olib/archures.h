// Architecture records: which processor and machine an object is for, how
// wide its words, addresses and bytes are, how two architectures combine in a
// link, how a user-supplied architecture name is matched, and how padding in
// code sections is filled. Records are constants, one chain per architecture.
// Included by olib/olib.h.
#pragma once

#include <cstdint>

// An architecture is identified here by the pair of arch and mach, and described by a constant
// olib_arch_info that the interface hands around by pointer. Lookup goes either from the numeric
// pair, through olib_lookup_arch, or from text, through olib_scan_arch. The function pointers in a
// record let callers match names, combine two architectures and fill padding without switching on
// the architecture. The default, i386 and ARM helpers at the end supply such behaviour, and the
// ARM ones also read and update the machine held in a note section.
struct olib;
struct olib_section;

enum olib_architecture : uint32_t {
  olib_arch_unknown = 0,
  olib_arch_i386 = 8,
  olib_arch_l1om = 9,
  olib_arch_k1om = 10,
  olib_arch_iamcu = 11,
  olib_arch_arm = 32,
  olib_arch_aarch64 = 81,
};

// Machine numbers used by the code.
enum : uint64_t {
  // Machine numbers are unique only within one architecture: 32 is both the AArch64 ILP32 machine
  // and the L1OM one, and 0 serves both AArch64 and unknown ARM. Compare mach together with arch.
  olib_mach_aarch64 = 0,
  olib_mach_aarch64_ilp32 = 32,
  olib_mach_i386_i8086 = 2,
  olib_mach_i386_i386 = 4,
  olib_mach_x86_64 = 8,
  olib_mach_x64_32 = 16,
  // An Intel-syntax machine is its base number with bit 0 set: 4 becomes 5, 8 becomes 9 and 260
  // becomes 261. The base numbers are even, so the bit can be masked off to get back to them.
  olib_mach_i386_i386_intel_syntax = 5,
  olib_mach_x86_64_intel_syntax = 9,
  olib_mach_x64_32_intel_syntax = 17,
  olib_mach_i386_iamcu = 260,
  olib_mach_i386_iamcu_intel_syntax = 261,
  olib_mach_l1om = 32,
  olib_mach_l1om_intel_syntax = 33,
  olib_mach_k1om = 64,
  olib_mach_k1om_intel_syntax = 65,
  // Zero doubles as "no machine found": elf32_arm_object_p goes on to other sources when the note
  // lookup returns it.
  olib_mach_arm_unknown = 0,
  olib_mach_arm_2 = 1,
  olib_mach_arm_2a = 2,
  olib_mach_arm_3 = 3,
  olib_mach_arm_3M = 4,
  olib_mach_arm_4 = 5,
  olib_mach_arm_4T = 6,
  olib_mach_arm_5 = 7,
  olib_mach_arm_5T = 8,
  olib_mach_arm_5TE = 9,
  olib_mach_arm_XScale = 10,
  olib_mach_arm_ep9312 = 11,
  olib_mach_arm_iWMMXt = 12,
  olib_mach_arm_iWMMXt2 = 13,
  olib_mach_arm_5TEJ = 14,
  olib_mach_arm_6 = 15,
  olib_mach_arm_6KZ = 16,
  olib_mach_arm_6T2 = 17,
  olib_mach_arm_6K = 18,
  olib_mach_arm_7 = 19,
  olib_mach_arm_6M = 20,
  olib_mach_arm_6SM = 21,
  olib_mach_arm_7EM = 22,
  olib_mach_arm_8 = 23,
  olib_mach_arm_8R = 24,
  olib_mach_arm_8M_BASE = 25,
  olib_mach_arm_8M_MAIN = 26,
  olib_mach_arm_8_1M_MAIN = 27,
};

struct olib_arch_info {
  int32_t word_bits;
  int32_t address_bits;
  int32_t byte_bits;
  olib_architecture arch;
  uint64_t mach;
  const char *arch_name;
  const char *printable_name;
  uint32_t section_align_power;
  int32_t is_default;
  // Called with two records and returns one, so the answer can be one of the arguments or another
  // record. olib_default_compatible and olib_i386_compatible have this signature.
  const olib_arch_info *(*compatible)(const olib_arch_info *a, const olib_arch_info *b);
  bool (*scan)(const olib_arch_info *info, const char *text);
  // The two i386 nop fills and olib_arch_default_fill share this signature, so a record chooses
  // its padding by pointing at one of them.
  void *(*fill)(uint64_t count, bool is_bigendian, bool code);
  const olib_arch_info *next;
  int32_t max_reloc_offset_into_insn;
};

extern const olib_arch_info olib_default_arch_struct;
extern const olib_arch_info olib_aarch64_arch;
extern const olib_arch_info olib_arm_arch;
extern const olib_arch_info olib_i386_arch;
extern const olib_arch_info olib_iamcu_arch;
extern const olib_arch_info olib_l1om_arch;
extern const olib_arch_info olib_k1om_arch;
extern const olib_arch_info *const olib_archures_list[];

const olib_arch_info *olib_get_arch_info(olib *obj);
void olib_set_arch_info(olib *obj, const olib_arch_info *arg);
olib_architecture olib_get_arch(const olib *obj);
uint64_t olib_get_mach(const olib *obj);
unsigned olib_arch_bits_per_byte(const olib *obj);
unsigned olib_arch_bits_per_address(const olib *obj);
const char *olib_printable_name(olib *obj);
const olib_arch_info *olib_lookup_arch(olib_architecture arch, uint64_t machine);
const char *olib_printable_arch_mach(olib_architecture arch, uint64_t machine);
bool olib_default_set_arch_mach(olib *obj, olib_architecture arch, uint64_t mach);
bool _olib_nowrite_set_arch_mach(olib *obj, olib_architecture arch, uint64_t mach);
const olib_arch_info *olib_scan_arch(const char *text);
const char **olib_arch_list(void);
const olib_arch_info *olib_arch_get_compatible(const olib *a, const olib *b, bool accept_unknowns);
unsigned olib_octets_per_byte(const olib *obj, const olib_section *sec);
unsigned olib_arch_mach_octets_per_byte(olib_architecture arch, uint64_t mach);
const olib_arch_info *olib_default_compatible(const olib_arch_info *a, const olib_arch_info *b);
bool olib_default_scan(const olib_arch_info *info, const char *text);
void *olib_arch_default_fill(uint64_t count, bool is_bigendian, bool code);

const olib_arch_info *olib_i386_compatible(const olib_arch_info *a, const olib_arch_info *b);
void *olib_arch_i386_short_nop_fill(uint64_t count, bool is_bigendian, bool code);
void *olib_arch_i386_long_nop_fill(uint64_t count, bool is_bigendian, bool code);

// Kinds of special symbol names (a bit set).
enum : int {
  // The values are separate bits and may be combined; 1 | 2 | 4 gives OLIB_SPECIAL_SYM_TYPE_ALL,
  // 7. A new kind needs the next free bit, and ALL must grow with it.
  OLIB_SPECIAL_SYM_TYPE_MAP = 1,
  OLIB_SPECIAL_SYM_TYPE_TAG = 2,
  OLIB_SPECIAL_SYM_TYPE_OTHER = 4,
  OLIB_SPECIAL_SYM_TYPE_ALL = 7,
};
bool olib_is_aarch64_special_symbol_name(const char *name, int type);
bool olib_is_arm_special_symbol_name(const char *name, int type);
bool olib_arm_merge_machines(olib *input, olib *output);
bool olib_arm_update_notes(olib *obj, const char *note_section);
unsigned olib_arm_get_mach_from_notes(olib *obj, const char *note_section);
