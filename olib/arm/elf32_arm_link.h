// The ARM link hash table, its entries and the link options record the
// emulations hand over; the back end's linker hooks.
#pragma once
#include "olib/arm/elf32_arm.h"
#include "olib/elf/elf_link.h"

// The ARM link options an emulation fills from its command line.
struct elf32_arm_target_params {
  const char *thumb_entry_symbol;
  int be8_byteswap;
  int target1_relative;
  const char *target2_type;
  int v4bx_mode;
  int use_blx;
  unsigned vfp11_mode;
  unsigned stm32l4xx_mode;
  int no_enum_size_warning;
  int no_wchar_size_warning;
  int pic_veneers;
  int cortex_a8_fix;
  int arm1176_fix;
  int merge_exidx_entries;
  int cmse_implib;
  olib *in_implib;
};

// GOT needs of a symbol (bit set).
enum : unsigned char { GOT_UNKNOWN = 0, GOT_NORMAL = 1, GOT_TLS_GD = 2, GOT_TLS_IE = 4, GOT_TLS_GDESC = 8 };

struct elf32_arm_link_hash_entry {
  elf_link_hash_entry root;
  int64_t plt_thumb_refcount;
  int64_t plt_maybe_thumb_refcount;
  uint32_t plt_noncall_refcount;
  int64_t plt_got_offset;
  unsigned char tls_type;
  bool is_iplt;
  uint64_t tlsdesc_got;
  elf_link_hash_entry *export_glue;
  void *stub_cache;
};

struct elf32_arm_link_hash_table {
  elf_link_hash_table root;
  uint64_t thumb_glue_size;
  uint64_t arm_glue_size;
  uint64_t v4bx_glue_size;
  uint64_t v4bx_veneer_offsets[15];
  uint64_t vfp11_veneer_size;
  olib *glue_owner;
  int be8_byteswap;
  int target1_relative;
  int target2_reloc;
  int v4bx_mode;
  int cortex_a8_fix;
  int arm1176_fix;
  int use_blx;
  unsigned vfp11_mode;
  int pic_veneers;
  uint64_t plt_header_size;
  uint64_t plt_entry_size;
  int uses_rel;
  int cmse_implib;
  olib *in_implib;
  int64_t tls_module_got;
  sym_cache local_symbol_cache;
  olib *output_object;
};

inline elf32_arm_link_hash_table *elf32_arm_hash_table(olib_link_info *info) {
  auto *h = elf_hash_table(info);
  if (!h || !is_elf_hash_table(&h->root) || h->hash_table_id != ARM_ELF_DATA) return nullptr;
  return reinterpret_cast<elf32_arm_link_hash_table *>(h);
}

inline elf32_arm_link_hash_entry *elf32_arm_entry(elf_link_hash_entry *h) {
  return reinterpret_cast<elf32_arm_link_hash_entry *>(h);
}

// Interfaces the ARM emulations call.
bool olib_elf32_arm_set_target_params(olib *output, olib_link_info *info, elf32_arm_target_params *params);
bool olib_elf32_arm_add_glue_sections_to_olib(olib *obj, olib_link_info *info);
bool olib_elf32_arm_get_olib_for_interworking(olib *obj, olib_link_info *info);
bool olib_elf32_arm_process_before_allocation(olib *obj, olib_link_info *info);
bool olib_elf32_arm_allocate_interworking_sections(olib_link_info *info);

olib_link_hash_table *elf32_arm_link_hash_table_create(olib *obj);
int elf32_arm_relocate_section(olib *output, olib_link_info *info, olib *input, olib_section *input_section,
                               uint8_t *contents, elf_internal_rela *relocs, elf_internal_sym *local_syms,
                               olib_section **local_sections);

// One relocation's field update, shared by the relocation pass and the
// unit tests: `value` is the fully computed target (S + A, or S + A - P for
// PC-relative types) and the instruction at `where` is patched.  Returns
// ok, overflow or notsupported.
olib_reloc_status elf32_arm_put_field(unsigned r_type, olib *obj, uint8_t *where, int64_t value,
                                      bool thumb_target);
// Bytes of the place a relocation type reads and writes.
unsigned elf32_arm_field_size(unsigned r_type);
// The addend stored in the field of a REL relocation.
int64_t elf32_arm_read_addend(unsigned r_type, olib *obj, const uint8_t *where);
// Unwind-index coverage, decided after placement over the code sections in
// address order, and applied when each index section is written.
bool elf32_arm_fix_exidx_coverage(olib_section **text_sections, unsigned count, olib_link_info *info, bool merge);
bool elf32_arm_write_exidx(olib *output, olib_section *exidx, uint8_t *contents);
void elf32_arm_add_map_hooks(elf_backend_data *bed);
uint32_t calculate_group_reloc_mask(uint32_t value, int n, uint32_t *residual);
