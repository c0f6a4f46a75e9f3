// The ARM link hash table, its entries and the link options record the
// emulations hand over; the back end's linker hooks.
#pragma once
#include "olib/arm/elf32_arm.h"
#include "olib/elf/elf_link.h"
#include "olib/elf/elflink_gc.h"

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

// Stub kinds; the number indexes the template table.
enum elf32_arm_stub_type : uint32_t {
  arm_stub_none = 0,
  arm_stub_long_branch_any_any = 1,
  arm_stub_long_branch_v4t_arm_thumb = 2,
  arm_stub_long_branch_thumb_only = 3,
  arm_stub_long_branch_v4t_thumb_thumb = 4,
  arm_stub_long_branch_v4t_thumb_arm = 5,
  arm_stub_short_branch_v4t_thumb_arm = 6,
  arm_stub_long_branch_any_arm_pic = 7,
  arm_stub_long_branch_any_thumb_pic = 8,
  arm_stub_long_branch_v4t_thumb_thumb_pic = 9,
  arm_stub_long_branch_v4t_arm_thumb_pic = 10,
  arm_stub_long_branch_v4t_thumb_arm_pic = 11,
  arm_stub_long_branch_thumb_only_pic = 12,
  arm_stub_long_branch_any_tls_pic = 13,
  arm_stub_long_branch_v4t_thumb_tls_pic = 14,
  arm_stub_cmse_branch_thumb_only = 17,
  arm_stub_a8_veneer_b_cond = 18,
  arm_stub_a8_veneer_b = 19,
  arm_stub_a8_veneer_bl = 20,
  arm_stub_a8_veneer_blx = 21,
  arm_stub_long_branch_thumb2_only = 22,
  arm_stub_long_branch_thumb2_only_pure = 23,
};

enum elf32_arm_insn_kind : uint32_t { insn_thumb16 = 1, insn_thumb32 = 2, insn_arm = 3, insn_data = 4 };

// One template entry: the word, its kind, the relocation that fills in the
// target (0 for none) and its addend.
struct elf32_arm_insn_sequence {
  uint64_t value;
  elf32_arm_insn_kind kind;
  uint32_t r_type;
  int32_t reloc_addend;
};

struct elf32_arm_link_hash_entry;

// One stub, keyed by its name in the stub table.
struct elf32_arm_stub_hash_entry {
  olib_section *stub_section;
  uint64_t stub_offset;
  uint64_t target_value;
  olib_section *target_section;
  // Cortex-A8 veneers: the veneered branch's offset in `target_section`
  // and its instruction (first half in the high bits).
  uint64_t source_value;
  uint64_t veneered_insn;
  elf32_arm_stub_type stub_type;
  int32_t stub_size;
  const elf32_arm_insn_sequence *stub_template;
  int32_t stub_template_size;
  elf32_arm_link_hash_entry *target_symbol;
  unsigned branch_type;
  olib_section *group_section;
  const char *output_name;
};

// Which stub section serves an input section (indexed by section id).
struct elf32_arm_stub_group {
  olib_section *link_section;
  olib_section *stub_section;
};

struct elf32_arm_stub_table;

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
  // TLS descriptors: their count, the index of the next one in .rel.plt
  // (after the jump slots), the bytes of jump slots before them in
  // .got.plt, and the offset of the call trampoline in .plt (0: none).
  uint64_t num_tls_desc;
  uint64_t next_tls_desc_index;
  uint64_t got_plt_jump_slots_size;
  uint64_t tls_trampoline;
  sym_cache local_symbol_cache;
  olib *output_object;
  // Long-branch stubs: the table, the groups, the per-output-section lists
  // of code sections used while grouping, and the emulation's hooks.
  elf32_arm_stub_table *stub_table;
  elf32_arm_stub_group *stub_groups;
  uint32_t top_id;
  olib_section **input_lists;
  int top_index;
  olib *stub_object;
  olib_section *(*add_stub_section)(const char *name, olib_section *output_section, olib_section *link_section,
                                    unsigned alignment_power);
  void (*layout_sections_again)(void);
  // Erratum workarounds: the STM32L4XX mode and veneer bytes, and the
  // veneers made so far of each kind (numbered over the whole link).
  unsigned stm32l4xx_mode;
  uint64_t stm32l4xx_veneer_size;
  uint32_t vfp11_fix_count;
  uint32_t stm32l4xx_fix_count;
  // The one section of every secure-gateway veneer (in ".gnu.sgstubs").
  olib_section *cmse_stub_section;
  // Where the veneers the input import library does not list begin.
  uint64_t new_cmse_stub_offset;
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
// Selects the 16-byte ARM PLT entry that reaches a GOT slot at any
// distance.  Read when the link hash table is created, so the emulation sets
// it while parsing options.
extern int elf32_arm_use_long_plt_entry;
void olib_elf32_arm_use_long_plt();

bool olib_elf32_arm_set_target_params(olib *output, olib_link_info *info, elf32_arm_target_params *params);
bool olib_elf32_arm_add_glue_sections_to_olib(olib *obj, olib_link_info *info);
bool olib_elf32_arm_get_olib_for_interworking(olib *obj, olib_link_info *info);
bool olib_elf32_arm_process_before_allocation(olib *obj, olib_link_info *info);
// The scans of one input before allocation: its mapping symbols, the glue
// its branches need, the VFP11 and STM32L4XX errata; false when it cannot
// be processed.
bool elf32_arm_scan_input(olib *obj, olib_link_info *info);
bool olib_elf32_arm_allocate_interworking_sections(olib_link_info *info);
// The generic final link, then the glue owner's sections.
bool elf32_arm_final_link(olib *output, olib_link_info *info);
// A local function symbol of `sec`'s owner at `value` (glue and veneers).
elf_link_hash_entry *elf32_arm_add_glue_symbol(olib_link_info *info, olib_section *sec, const char *name,
                                               uint64_t value);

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
// Width of the immA part (first halfword) of a branch-future offset.
unsigned elf32_arm_bf_imma_bits(unsigned r_type);
// Bytes of the place a relocation type reads and writes.
unsigned elf32_arm_field_size(unsigned r_type);
// The addend stored in the field of a REL relocation.
int64_t elf32_arm_read_addend(unsigned r_type, olib *obj, const uint8_t *where);
// Unwind-index coverage, decided after placement over the code sections in
// address order, and applied when each index section is written.
bool elf32_arm_fix_exidx_coverage(olib_section **text_sections, unsigned count, olib_link_info *info, bool merge);
bool elf32_arm_write_exidx(olib *output, olib_section *exidx, uint8_t *contents, bool relocatable);
// The kept relocations of edited index sections: one more for each added
// cannot-unwind entry; none for dropped entries, and later ones moved down.
unsigned elf32_arm_count_additional_relocs(olib_section *sec);
void elf32_arm_update_relocs(olib_section *osec, olib_elf_section_reloc_data *reldata);
// Section garbage collection: the relocation hook, and the extra marking
// that keeps the index sections of kept code.
olib_section *elf32_arm_gc_mark_hook(olib_section *sec, olib_link_info *info, elf_internal_rela *rel,
                                     elf_link_hash_entry *h, elf_internal_sym *sym);
bool elf32_arm_gc_mark_extra_sections(olib_link_info *info, elf_gc_mark_hook_fn hook);
void elf32_arm_add_map_hooks(elf_backend_data *bed);
unsigned elf32_arm_filter_implib_symbols(olib *implib, olib_link_info *info, olib_symbol **syms, unsigned count);
// Long-branch stubs, driven by the emulation after the first placement.
int elf32_arm_setup_section_lists(olib *output, olib_link_info *info);
void elf32_arm_next_input_section(olib_link_info *info, olib_section *input_section);
bool elf32_arm_size_stubs(olib *output, olib *stub_object, olib_link_info *info, int64_t group_size,
                          olib_section *(*add_stub_section)(const char *, olib_section *, olib_section *, unsigned),
                          void (*layout_sections_again)(void));
bool elf32_arm_build_stubs(olib_link_info *info);
// The stub kind a branch needs (arm_stub_none when it reaches directly);
// `branch_type` becomes the instruction set the stub must reach.  With
// `name` (the target symbol's) the choice also warns about long-branch
// veneers in pure-code sections and about calls between the instruction
// sets into `target_section`'s object when that object does not allow
// interworking.
elf32_arm_stub_type arm_type_of_stub(olib_link_info *info, olib_section *input_section, unsigned r_type,
                                     uint64_t r_offset, unsigned *branch_type, uint64_t destination,
                                     olib_section *target_section = nullptr, const char *name = nullptr);
bool arm_stub_is_thumb(elf32_arm_stub_type stub_type);
// Warns that `caller` makes a `from`-to-`to` call to `name` in
// `target_section` whose object was built for an old ABI without
// interworking (nothing without a name).
void elf32_arm_warn_no_interworking(olib *caller, olib_section *target_section, const char *name, const char *from,
                                    const char *to);
// The stub of a branch from `input_section` to global `h` (or, without
// `h`, to local symbol `r_symndx` of `target_section`) + `addend`, or null.
elf32_arm_stub_hash_entry *elf32_arm_get_stub_entry(olib_section *input_section, olib_section *target_section,
                                                    elf32_arm_link_hash_entry *h, uint64_t r_symndx, int64_t addend,
                                                    elf32_arm_link_hash_table *htab, elf32_arm_stub_type stub_type);
void elf32_arm_free_stub_table(elf32_arm_link_hash_table *htab);
// The secure-gateway veneer of entry function `h`, branching to
// `target_value` in `target_section`, made on first use (`is_new` tells);
// null when it cannot be made (reported).
elf32_arm_stub_hash_entry *elf32_arm_add_cmse_stub(elf32_arm_link_hash_table *htab, elf_link_hash_entry *h,
                                                   olib_section *target_section, uint64_t target_value,
                                                   unsigned branch_type, bool *is_new);
// The stub named `name` in the stub table, or null.
elf32_arm_stub_hash_entry *elf32_arm_find_stub(elf32_arm_link_hash_table *htab, const char *name);
// Calls `fn` for every stub in placement order while it returns true.
void elf32_arm_stub_traverse(elf32_arm_link_hash_table *htab, bool (*fn)(elf32_arm_stub_hash_entry *, void *),
                             void *data);
uint32_t calculate_group_reloc_mask(uint32_t value, int n, uint32_t *residual);

// Dynamic linking (elf32_arm_dyn.cc): the slots of the back-end record,
// and what the relocation pass needs of the dynamic sections.
bool elf32_arm_create_dynamic_sections(olib *dynobj, olib_link_info *info);
bool elf32_arm_adjust_dynamic_symbol(olib_link_info *info, elf_link_hash_entry *h);
bool elf32_arm_always_size_sections(olib *output, olib_link_info *info);
bool elf32_arm_size_dynamic_sections(olib *output, olib_link_info *info);
// The slot of an .eh_frame pointer field that needs no dynamic relocation
// after the section's edit is given back.
bool elf32_arm_discard_info(olib *input, elf_reloc_cookie *cookie, olib_link_info *info);
bool elf32_arm_finish_dynamic_symbol(olib *output, olib_link_info *info, elf_link_hash_entry *h,
                                     elf_internal_sym *sym);
bool elf32_arm_finish_dynamic_sections(olib *output, olib_link_info *info);
// Appends one REL entry to `sreloc`; an IRELATIVE goes to .rel.iplt when
// the link has no dynamic sections.
void elf32_arm_add_dynreloc(olib *output, olib_link_info *info, olib_section *sreloc, const elf_internal_rela *rel);
// Thumb functions that callers outside the output may enter in ARM state
// (through a PLT entry on a core without BLX) are published at ARM-to-Thumb
// glue; their real location keeps the local name "__real_" + name, Thumb
// branches inside the output still reach it directly.
bool elf32_arm_add_export_glue(olib_link_info *info, elf_link_hash_entry *const *syms, size_t count);
// Writes the glue of such a symbol (once).
bool elf32_arm_write_export_glue(olib *output, olib_link_info *info, elf_link_hash_entry *h);
// Before the output's layout is written: every symbol's export glue.
bool elf32_arm_begin_write_processing(olib *output, olib_link_info *info);
// Writes an .iplt entry (once) and its IRELATIVE relocation.
bool elf32_arm_write_iplt_entry(olib *output, olib_link_info *info, elf_link_hash_entry *h);

// A local indirect function reached through an .iplt entry: the PLT
// bookkeeping a global keeps in its hash entry.
struct elf32_arm_local_iplt_info {
  gotplt_union root;  // reference count while scanning, then the .iplt offset
  int64_t plt_thumb_refcount;
  int64_t plt_maybe_thumb_refcount;
  uint32_t plt_noncall_refcount;
  int64_t plt_got_offset;
  elf_dyn_relocs *dyn_relocs;
};
// The record of local symbol `r_symndx` of `input`, made on first use
// (null when memory runs out or the index is not a local symbol's).
elf32_arm_local_iplt_info *elf32_arm_create_local_iplt(olib *input, uint64_t r_symndx);
// The record, or null when the symbol has none.
elf32_arm_local_iplt_info *elf32_arm_local_iplt(olib *input, uint64_t r_symndx);
// Writes a local indirect function's .iplt entry (once) and its IRELATIVE
// relocation; `resolver` is the resolver's address, bit 0 set for Thumb.
bool elf32_arm_write_local_iplt_entry(olib *output, olib_link_info *info, elf32_arm_local_iplt_info *l,
                                      uint64_t resolver);
// Writes the entries of local indirect functions that no relocation
// reached: the scan sized one for every reference, also those in sections
// the script discarded later, which are never relocated.
bool elf32_arm_write_unreached_local_iplt_entries(olib *output, olib_link_info *info);
// The dynamic relocation that fills a global's ordinary GOT slot:
// R_ARM_GLOB_DAT, R_ARM_RELATIVE, or R_ARM_NONE when the linker's value is
// final.
unsigned elf32_arm_got_reloc_type(olib_link_info *info, elf_link_hash_entry *h);
// Whether a local symbol is absolute: its value is the same wherever the
// output is loaded, so a word or GOT slot holding it needs no relative
// relocation.  The scan, the sizing and the relocation pass all ask here.
inline bool elf32_arm_local_absolute(const elf_internal_sym *sym) { return sym && sym->st_shndx == elfc::SHN_ABS; }
// Whether a TLS GOT entry (a general-dynamic pair or an initial-exec slot)
// is completed by dynamic relocations: in a shared object, or for a symbol
// the dynamic linker binds (`dynamic_index` not 0); never for an undefined
// weak symbol of non-default visibility, which the link places itself.  A
// local symbol's entry in an executable, a PIE too, is written whole.  The
// sizing and the relocation pass both ask here.
bool elf32_arm_tls_got_needs_relocs(olib_link_info *info, int64_t dynamic_index, bool hidden_undefweak);
// Whether a position-dependent executable leaves its pointers to H to the
// loader (a dynamic relocation against H each): H stays dynamic and no copy
// of it in the executable stands in for it (copies refused, or nothing in
// the link defines it).
bool elf32_arm_pde_pointer_is_dynamic(olib_link_info *info, const elf_link_hash_entry *h);
// The TLS model a relocation keeps after the executable's relaxations.
unsigned elf32_arm_tls_transition(olib_link_info *info, unsigned r_type, elf_link_hash_entry *h);
// Only Thumb code can run on the output's processor (M profile).
bool elf32_arm_using_thumb_only(elf32_arm_link_hash_table *htab);
// Whether a symbol has a .plt entry reached from Thumb code through the
// 4-byte prologue in front of it.
bool elf32_arm_plt_needs_thumb_stub(elf32_arm_link_hash_table *htab, elf32_arm_link_hash_entry *eh);
bool elf32_arm_plt_needs_thumb_stub(elf32_arm_link_hash_table *htab, elf32_arm_local_iplt_info *l);
// The bytes of an instruction word of linker-made code: little-endian in a
// little-endian output, and in a BE8 output.
void elf32_arm_put_code_word(elf32_arm_link_hash_table *htab, olib *output, uint32_t word, uint8_t *where);
void elf32_arm_put_code_half(elf32_arm_link_hash_table *htab, olib *output, uint32_t half, uint8_t *where);
inline uint64_t elf32_arm_output_address(const olib_section *s) { return s->output_section->vma + s->output_offset; }
