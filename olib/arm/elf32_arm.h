// The 32-bit ARM ELF back end as the rest of the system sees it: the ARM
// relocation types, the howto lookups, the private data of objects and the
// EABI attribute merging.
#pragma once
#include "olib/elf/elf_olib.h"

namespace elf32_arm {

// ELF relocation types of the ARM ABI.
enum : unsigned {
#define T(name, value) R_ARM_##name = value,
  T(NONE, 0) T(PC24, 1) T(ABS32, 2) T(REL32, 3) T(LDR_PC_G0, 4) T(ABS16, 5) T(ABS12, 6) T(THM_ABS5, 7)
  T(ABS8, 8) T(SBREL32, 9) T(THM_CALL, 10) T(THM_PC8, 11) T(BREL_ADJ, 12) T(TLS_DESC, 13) T(SWI8, 14)
  T(XPC25, 15) T(THM_XPC22, 16) T(TLS_DTPMOD32, 17) T(TLS_DTPOFF32, 18) T(TLS_TPOFF32, 19) T(COPY, 20)
  T(GLOB_DAT, 21) T(JUMP_SLOT, 22) T(RELATIVE, 23) T(GOTOFF32, 24) T(GOTPC, 25) T(GOT32, 26) T(PLT32, 27)
  T(CALL, 28) T(JUMP24, 29) T(THM_JUMP24, 30) T(BASE_ABS, 31) T(ALU_PCREL_7_0, 32) T(ALU_PCREL_15_8, 33)
  T(ALU_PCREL_23_15, 34) T(LDR_SBREL_11_0, 35) T(ALU_SBREL_19_12, 36) T(ALU_SBREL_27_20, 37) T(TARGET1, 38)
  T(ROSEGREL32, 39) T(V4BX, 40) T(TARGET2, 41) T(PREL31, 42) T(MOVW_ABS_NC, 43) T(MOVT_ABS, 44)
  T(MOVW_PREL_NC, 45) T(MOVT_PREL, 46) T(THM_MOVW_ABS_NC, 47) T(THM_MOVT_ABS, 48) T(THM_MOVW_PREL_NC, 49)
  T(THM_MOVT_PREL, 50) T(THM_JUMP19, 51) T(THM_JUMP6, 52) T(THM_ALU_PREL_11_0, 53) T(THM_PC12, 54)
  T(ABS32_NOI, 55) T(REL32_NOI, 56) T(ALU_PC_G0_NC, 57) T(ALU_PC_G0, 58) T(ALU_PC_G1_NC, 59) T(ALU_PC_G1, 60)
  T(ALU_PC_G2, 61) T(LDR_PC_G1, 62) T(LDR_PC_G2, 63) T(LDRS_PC_G0, 64) T(LDRS_PC_G1, 65) T(LDRS_PC_G2, 66)
  T(LDC_PC_G0, 67) T(LDC_PC_G1, 68) T(LDC_PC_G2, 69) T(ALU_SB_G0_NC, 70) T(ALU_SB_G0, 71) T(ALU_SB_G1_NC, 72)
  T(ALU_SB_G1, 73) T(ALU_SB_G2, 74) T(LDR_SB_G0, 75) T(LDR_SB_G1, 76) T(LDR_SB_G2, 77) T(LDRS_SB_G0, 78)
  T(LDRS_SB_G1, 79) T(LDRS_SB_G2, 80) T(LDC_SB_G0, 81) T(LDC_SB_G1, 82) T(LDC_SB_G2, 83) T(MOVW_BREL_NC, 84)
  T(MOVT_BREL, 85) T(MOVW_BREL, 86) T(THM_MOVW_BREL_NC, 87) T(THM_MOVT_BREL, 88) T(THM_MOVW_BREL, 89)
  T(TLS_GOTDESC, 90) T(TLS_CALL, 91) T(TLS_DESCSEQ, 92) T(THM_TLS_CALL, 93) T(PLT32_ABS, 94) T(GOT_ABS, 95)
  T(GOT_PREL, 96) T(GOT_BREL12, 97) T(GOTOFF12, 98) T(GNU_VTENTRY, 100) T(GNU_VTINHERIT, 101)
  T(THM_JUMP11, 102) T(THM_JUMP8, 103) T(TLS_GD32, 104) T(TLS_LDM32, 105) T(TLS_LDO32, 106) T(TLS_IE32, 107)
  T(TLS_LE32, 108) T(TLS_LDO12, 109) T(TLS_LE12, 110) T(TLS_IE12GP, 111) T(THM_TLS_DESCSEQ, 129)
  T(THM_ALU_ABS_G0_NC, 132) T(THM_ALU_ABS_G1_NC, 133) T(THM_ALU_ABS_G2_NC, 134) T(THM_ALU_ABS_G3_NC, 135)
  T(THM_BF16, 136) T(THM_BF12, 137) T(THM_BF18, 138) T(IRELATIVE, 160) T(GOTFUNCDESC, 161)
  T(GOTOFFFUNCDESC, 162) T(FUNCDESC, 163) T(FUNCDESC_VALUE, 164) T(TLS_GD32_FDPIC, 165)
  T(TLS_LDM32_FDPIC, 166) T(TLS_IE32_FDPIC, 167) T(RREL32, 252) T(RABS32, 253) T(RPC24, 254) T(RBASE, 255)
#undef T
};

// Processor-specific ELF values.
enum : unsigned {
  EM_ARM = 40,
  SHT_ARM_EXIDX = 0x70000001,
  SHT_ARM_PREEMPTMAP = 0x70000002,
  SHT_ARM_ATTRIBUTES = 0x70000003,
  PT_ARM_EXIDX = 0x70000001,
  SHF_ARM_PURECODE = 0x20000000,
  STT_ARM_TFUNC = 13,
  STT_ARM_16BIT = 15,
  EF_ARM_RELEXEC = 0x01,
  EF_ARM_INTERWORK = 0x04,
  EF_ARM_APCS_26 = 0x08,
  EF_ARM_APCS_FLOAT = 0x10,
  EF_ARM_PIC = 0x20,
  EF_ARM_NEW_ABI = 0x80,
  EF_ARM_OLD_ABI = 0x100,
  EF_ARM_SOFT_FLOAT = 0x200,
  EF_ARM_VFP_FLOAT = 0x400,
  EF_ARM_MAVERICK_FLOAT = 0x800,
  EF_ARM_LE8 = 0x00400000,
  EF_ARM_BE8 = 0x00800000,
  EF_ARM_EABIMASK = 0xff000000,
};

inline unsigned eabi_version(unsigned flags) { return flags & EF_ARM_EABIMASK; }

// EABI attribute tags the back end reads.
enum : int {
  Tag_CPU_raw_name = 4, Tag_CPU_name = 5, Tag_CPU_arch = 6, Tag_CPU_arch_profile = 7, Tag_ARM_ISA_use = 8,
  Tag_THUMB_ISA_use = 9, Tag_FP_arch = 10, Tag_WMMX_arch = 11, Tag_Advanced_SIMD_arch = 12,
  Tag_PCS_config = 13, Tag_ABI_PCS_R9_use = 14, Tag_ABI_PCS_RW_data = 15, Tag_ABI_PCS_RO_data = 16,
  Tag_ABI_PCS_GOT_use = 17, Tag_ABI_PCS_wchar_t = 18, Tag_ABI_FP_rounding = 19, Tag_ABI_FP_denormal = 20,
  Tag_ABI_FP_exceptions = 21, Tag_ABI_FP_user_exceptions = 22, Tag_ABI_FP_number_model = 23,
  Tag_ABI_align_needed = 24, Tag_ABI_align_preserved = 25, Tag_ABI_enum_size = 26, Tag_ABI_HardFP_use = 27,
  Tag_ABI_VFP_args = 28, Tag_ABI_WMMX_args = 29, Tag_ABI_optimization_goals = 30,
  Tag_ABI_FP_optimization_goals = 31, Tag_CPU_unaligned_access = 34, Tag_FP_HP_extension = 36,
  Tag_ABI_FP_16bit_format = 38, Tag_MPextension_use = 42, Tag_DIV_use = 44, Tag_DSP_extension = 46,
  Tag_MVE_arch = 48, Tag_nodefaults = 64, Tag_also_compatible_with = 65, Tag_T2EE_use = 66,
  Tag_conformance = 67, Tag_Virtualization_use = 68, Tag_MPextension_use_legacy = 70,
};

// The highest architecture value the merge knows, and the internal one for
// ARMv4T code that also runs on ARMv6-M.
enum : int { TAG_CPU_ARCH_MAX = 21, TAG_CPU_ARCH_V4T_PLUS_V6_M = 22 };

}  // namespace elf32_arm

// How a symbol's code is reached (kept in the symbol's target-internal data).
enum elf32_arm_branch_type : unsigned char {
  branch_to_arm = 0,
  branch_to_thumb = 1,
  branch_long = 2,
  branch_unknown = 3,
};

// ARM private data of an object.
struct elf32_arm_obj_tdata {
  elf_obj_data root;
  unsigned char *local_got_tls_type;
  uint64_t *local_tlsdesc_gotent;
  void **local_iplt;
  int no_enum_size_warning;
  int no_wchar_size_warning;
};

inline constexpr unsigned ARM_ELF_DATA = 4;

extern const olib_howto elf32_arm_howto_table_1[139];
extern const olib_howto elf32_arm_howto_table_2[8];
extern const olib_howto elf32_arm_howto_table_3[4];

const olib_howto *elf32_arm_howto_from_type(unsigned r_type);
const olib_howto *elf32_arm_reloc_type_lookup(olib *obj, olib_reloc_code code);
const olib_howto *elf32_arm_reloc_name_lookup(olib *obj, const char *name);
bool elf32_arm_info_to_howto(olib *obj, olib_reloc *reloc, elf_internal_rela *rela);
// The class a dynamic relocation sorts by when the link combines them:
// relative ones first (their count is DT_RELCOUNT).
unsigned elf32_arm_reloc_type_class(const olib_link_info *info, const olib_section *rel_sec,
                                    const elf_internal_rela *rela);

// Object handling.
bool is_arm_elf(const olib *obj);
bool elf32_arm_mkobject(olib *obj);
unsigned elf32_arm_mach_from_attributes(olib *obj);

// Linux core-file notes (elf32_arm_core.cc).
bool elf32_arm_nabi_grok_prstatus(olib *obj, elf_internal_note *note);
bool elf32_arm_nabi_grok_psinfo(olib *obj, elf_internal_note *note);
char *elf32_arm_nabi_write_core_note(olib *obj, char *buf, int *bufsiz, int note_type, ...);

// Attributes.
int tag_cpu_arch_combine(olib *input, int oldtag, int *secondary_compat_out, int newtag, int secondary_compat);
bool elf32_arm_merge_eabi_attributes(olib *input, olib_link_info *info);
bool elf32_arm_merge_private_olib_data(olib *input, olib_link_info *info);
int elf32_arm_obj_attrs_arg_type(int tag);
int elf32_arm_obj_attrs_order(int index);
bool elf32_arm_obj_attrs_handle_unknown(olib *obj, int tag);

// ARM data of a section (mapping symbols and unwind-table edits are added
// by the linker's scans).
struct elf32_arm_section_map {
  uint64_t vma;
  char type;  // 'a', 't' or 'd'
};

// One edit of an unwind-index section: an input entry dropped, or a
// cannot-unwind entry added after all input entries.
struct elf32_arm_unwind_edit {
  enum kind_type { delete_exidx_entry, insert_exidx_cantunwind_at_end } kind;
  olib_section *linked_section;
  unsigned index;
  elf32_arm_unwind_edit *next;
};

struct elf32_arm_section_data {
  elf_section_data elf;
  unsigned mapcount;
  unsigned mapsize;
  elf32_arm_section_map *map;
  unsigned additional_reloc_count;
  // An unwind-index section keeps its edits; a code section its index.
  elf32_arm_unwind_edit *unwind_edits, *unwind_edits_tail;
  olib_section *exidx_section;
  // Erratum records: branches to veneers in a code section, veneers in a
  // veneer section.
  unsigned vfp11_erratum_count;
  struct elf32_arm_vfp11_erratum *vfp11_errata;
  unsigned stm32l4xx_erratum_count;
  struct elf32_arm_stm32l4xx_erratum *stm32l4xx_errata;
};

void elf32_arm_section_map_add(olib_section *sec, char type, uint64_t vma);
bool olib_elf32_arm_init_maps(olib *obj);

// The linker's slots of the record and the vectors (elf32_arm_link.cc).
struct elf_backend_data;
void elf32_arm_add_link_hooks(elf_backend_data *bed);
