// The AArch64 back end's part of a link: its link hash table and entries
// (extensions of the ELF linker's), the per-local-symbol GOT records of an
// input, and the slots the ELF linker calls: the relocation scan, GOT and
// indirect-function sizing, section relocation and the finishing of GOT and
// PLT entries.
#pragma once
#include "olib/aarch64/elf_aarch64.h"
#include "olib/elf/elf_link.h"
#include "support/htab.h"

struct objalloc;

// The AArch64 fields of a global symbol that few symbols of a link ever
// set: a PLT GOT slot, a long-branch stub, a TLS descriptor. A large link
// has hundreds of thousands of symbols and a handful of these, so they live
// in a record of their own, kept by the link hash table under the entry and
// made at the first write (elf_aarch64_rare_make); a symbol without one has
// none of them, as the defaults below say.
struct elf_aarch64_link_hash_rare {
  int64_t plt_got_offset = -1;                             // -1 when none
  void *stub_cache = nullptr;                              // last stub used to reach this symbol
  uint64_t tlsdesc_got_jump_table_offset = ~uint64_t(0);  // from the end of the jump table; bit 0: written
};

// The GOT type (GOT_* bits) is root.got_type; the other AArch64 fields are
// in the entry's rare record.
struct elf_aarch64_link_hash_entry {
  elf_link_hash_entry root;
};

// GOT facts of one local symbol of an input.  A local symbol reached
// through the GOT at several addends (a section symbol standing for the
// objects of its section) needs one GOT word per addend: the record of the
// first addend seen sits in the per-symbol array, those of further
// addends hang off it.
struct elf_aarch64_local_symbol {
  unsigned got_type;
  int64_t got_refcount;
  uint64_t got_offset;                     // bit 0: written
  uint64_t tlsdesc_got_jump_table_offset;  // bit 0: written
  int64_t got_addend;                      // the addend whose address the GOT word holds
  elf_aarch64_local_symbol *next_addend;
  bool absolute;                           // the symbol is absolute: its word needs no RELATIVE record
};

// Whether a local symbol is absolute: its value is the same wherever the
// output is loaded, so a word or GOT slot holding it is final.
// (Index 0, no symbol, reads as the absolute value 0.)
inline bool aarch64_local_absolute(const elf_internal_sym *sym) { return sym && sym->st_shndx == elfc::SHN_ABS; }

struct elf_aarch64_link_hash_table {
  elf_link_hash_table root;
  int pic_veneer;
  int fix_erratum_835769;
  uint32_t fix_erratum_843419;
  int no_apply_dynamic_relocs;
  uint64_t plt_header_size;
  const uint32_t *plt0_entry;
  uint64_t plt_entry_size;
  const uint32_t *plt_entry;
  sym_cache local_sym_cache;
  olib *output;
  uint64_t sgotplt_jump_table_size;
  olib_hash_table stub_hash_table;
  olib *stub_obj;
  void *add_stub_section;
  void *layout_sections_again;
  // The group of each input section by id: 0 for none, else 1 + the
  // group's place in stub_groups' list of link sections. Every input
  // section has an entry, so it holds a number rather than the link
  // section itself.
  uint32_t *stub_group;
  unsigned stub_group_count;  // entries of stub_group (highest input section id + 1)
  // The link sections of the groups and the stub sections made for link
  // sections (an aarch64_stub_groups).
  void *stub_groups;
  unsigned obj_count;
  unsigned top_index;
  olib_section **input_list;
  // The code sections given for grouping, in the order given, one list per
  // output section index (a std::vector<std::vector<olib_section *>>).
  void *input_order;
  int variant_pcs;
  uint64_t tlsdesc_plt_entry_size;
  htab *loc_hash_table;
  objalloc *loc_hash_memory;
  // The output's ABI: ILP32 outputs have 4-byte GOT entries and 12-byte
  // dynamic relocations, LP64 ones 8 and 24.
  bool ilp32;
  uint64_t got_entry_size;
  uint64_t reloc_size;
  void *erratum_sites;  // erratum veneers by the section they repair, built at the first write
  void *rare_entries;   // the entries' rare records by entry, made with the first of them
  // The GOT pair of the local-dynamic accesses that stay (module index, 0),
  // one for the whole output: counted by the scan, then its offset in .got
  // (bit 0: written; all ones when none).
  int64_t tls_ld_got_refcount;
  uint64_t tls_ld_got_offset;
};

// The rare record of H in HTAB, null when H has none.
elf_aarch64_link_hash_rare *elf_aarch64_rare(const elf_aarch64_link_hash_table *htab, const elf_link_hash_entry *h);
// H's rare record, made when it has none; null (the error set) when memory
// runs out.
elf_aarch64_link_hash_rare *elf_aarch64_rare_make(elf_aarch64_link_hash_table *htab, const elf_link_hash_entry *h);

// The AArch64 dynamic tags.
constexpr uint64_t DT_AARCH64_BTI_PLT = 0x70000001;
constexpr uint64_t DT_AARCH64_PAC_PLT = 0x70000003;
constexpr uint64_t DT_AARCH64_VARIANT_PCS = 0x70000005;

// Bits of the PLT type (`plt_type` of the output's private data).
constexpr int PLT_BTI = 1;
constexpr int PLT_PAC = 2;

// A symbol defined in *ABS* (not made relative to an absolute section).
inline bool aarch64_is_abs_symbol(const elf_link_hash_entry *h) { return olib_elf_abs_symbol_p(h); }

// An absolute symbol that the output binds to itself: its value is the same
// wherever the output is loaded, so a GOT word or pointer holding it is
// final at link time and needs no dynamic relocation.
inline bool aarch64_abs_bound_locally(olib_link_info *info, elf_link_hash_entry *h) {
  return aarch64_is_abs_symbol(h) && _olib_elf_symbol_refs_local_p(h, info, false);
}

// An undefined weak symbol that the output resolves to zero itself instead
// of leaving it to the dynamic linker.
inline bool aarch64_resolved_to_zero(const olib_link_info *info, const elf_link_hash_entry *h) {
  return h->root.type == olib_link_hash_undefweak &&
         (elf_st_visibility(h->other) != 0 || info->dynamic_undefined_weak == 0);
}

// Whether an indirect function defined in the output binds to the output
// itself: always in an executable, and in a shared object when it is not
// exported (no dynamic index, forced local, hidden) or when -Bsymbolic,
// -Bsymbolic-functions or a dynamic list binds it locally.  The relocation
// pass and the finishing of dynamic symbols both ask this one question, so
// that a GOT word written at link time is never also given to the dynamic
// linker.
inline bool aarch64_ifunc_binds_locally(olib_link_info *info, elf_link_hash_entry *h) {
  return _olib_elf_symbol_refs_local_p(h, info, false);
}

// In position-independent output an indirect function that binds locally
// has its PLT entry as its one address: code takes the entry's address
// PC-relatively, so data pointers and GOT words hold the entry too, moved
// with the load address, rather than the resolver's answer; when the
// function is exported its dynamic symbol names the entry as well.
inline bool aarch64_ifunc_plt_is_address(olib_link_info *info, elf_link_hash_entry *h) {
  return olib_link_pic(info) && aarch64_ifunc_binds_locally(info, h);
}

// Whether a pointer-sized absolute relocation of an allocated section
// against H (null, or GLOBAL false, for a local symbol) is left to the
// dynamic linker: always in position-independent output, except for an
// undefined weak symbol resolved to zero and an absolute symbol the output
// keeps to itself (its value is final wherever the output is loaded); in a
// position-dependent executable for a symbol of a shared object that is
// not copied.  The sizing reserves a slot exactly where the relocation pass
// answers yes.
inline bool aarch64_pointer_needs_dynamic_reloc(olib_link_info *info, bool relocatable_executable,
                                                elf_link_hash_entry *h, bool global) {
  if (olib_link_pic(info) || relocatable_executable) {
    if (global && aarch64_is_abs_symbol(h) &&
        (h->forced_local || h->dynindx == -1 || aarch64_abs_bound_locally(info, h)))
      return false;
    return !global || (elf_st_visibility(h->other) == 0 && !aarch64_resolved_to_zero(info, h)) ||
           h->root.type != olib_link_hash_undefweak;
  }
  return global && h->dynindx != -1 && !h->non_got_ref &&
         ((h->def_dynamic && !h->def_regular) || h->root.type == olib_link_hash_undefweak ||
          h->root.type == olib_link_hash_undefined);
}

inline elf_aarch64_link_hash_table *elf_aarch64_hash_table(const olib_link_info *info) {
  return reinterpret_cast<elf_aarch64_link_hash_table *>(info->hash);
}

// The local-symbol records of an input (null until its first GOT
// relocation against a local symbol).
elf_aarch64_local_symbol *&elf_aarch64_locals(olib *input);
// The GOT record of local symbol R_SYMNDX of INPUT reached at ADDEND; with
// CREATE one is made when none exists (null when it cannot be).
elf_aarch64_local_symbol *elf_aarch64_local_got(olib *input, uint64_t r_symndx, int64_t addend, bool create);

// Link hash table.
olib_link_hash_table *elf64_aarch64_link_hash_table_create(olib *obj);
void elf64_aarch64_link_hash_table_free(olib *obj);
olib_hash_entry *elf64_aarch64_link_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table,
                                                 const char *string);
hashval_t elf64_aarch64_local_htab_hash(const void *entry);
int elf64_aarch64_local_htab_eq(const void *a, const void *b);
elf_link_hash_entry *elf64_aarch64_get_local_sym_hash(elf_aarch64_link_hash_table *table, olib *input,
                                                      const elf_internal_rela *rel, bool create);
void elf64_aarch64_merge_symbol_attribute(elf_link_hash_entry *h, const elf_internal_sym *sym, bool definition,
                                          bool dynamic);

// The code a relaxable TLS relocation becomes: local exec for a local
// symbol of an executable (LOCAL), initial exec otherwise.
olib_reloc_code aarch64_tls_transition_to(olib_reloc_code code, bool local);
// The same for a relocation of the link INFO against H (null: local symbol).
olib_reloc_code aarch64_tls_transition(const olib_link_info *info, olib_reloc_code code, elf_link_hash_entry *h);

// Relocation scan and sizing.
bool aarch64_can_relax_tls_symbol(olib *input, olib_link_info *info, olib_reloc_code code, elf_link_hash_entry *h,
                                  uint64_t r_symndx);
// Inline as far as the code: most relocations are no TLS access that could
// relax, and need nothing of their symbol.
inline bool aarch64_can_relax_tls(olib *input, olib_link_info *info, olib_reloc_code code, elf_link_hash_entry *h,
                                  uint64_t r_symndx) {
  return aarch64_tls_relaxable_p(code) && aarch64_can_relax_tls_symbol(input, info, code, h, r_symndx);
}
bool elf64_aarch64_check_relocs(olib *input, olib_link_info *info, olib_section *sec,
                                const elf_internal_rela *relocs);
bool elf64_aarch64_uncount_relocs(olib *input, olib_link_info *info, olib_section *sec,
                                  const elf_internal_rela *relocs);
bool aarch64_elf_create_got_section(olib *dynobj, olib_link_info *info);
bool elf64_aarch64_create_dynamic_sections(olib *dynobj, olib_link_info *info);
void elf64_aarch64_copy_indirect_symbol(olib_link_info *info, elf_link_hash_entry *dir, elf_link_hash_entry *ind);
bool elf64_aarch64_adjust_dynamic_symbol(olib_link_info *info, elf_link_hash_entry *h);
bool elf64_aarch64_always_size_sections(olib *output, olib_link_info *info);
bool elf64_aarch64_size_dynamic_sections(olib *output, olib_link_info *info);
bool elf64_aarch64_discard_info(olib *input, elf_reloc_cookie *cookie, olib_link_info *info);

// Branch-protection properties (.note.gnu.property) of a link.
struct elf_property;
struct elf_property_list;
enum elf_property_kind : uint32_t;
elf_property_kind _olib_aarch64_elf_parse_gnu_properties(olib *obj, unsigned type, const uint8_t *data,
                                                         unsigned datasz);
bool _olib_aarch64_elf_merge_gnu_properties(olib_link_info *info, olib *obj, elf_property *aprop,
                                            elf_property *bprop, uint32_t forced);
bool elf64_aarch64_merge_gnu_properties(olib_link_info *info, olib *obj, olib *other_obj, elf_property *aprop,
                                        elf_property *bprop);
olib *_olib_aarch64_elf_link_setup_gnu_properties(olib_link_info *info, uint32_t *gprop);
olib *elf64_aarch64_link_setup_gnu_properties(olib_link_info *info);
void _olib_aarch64_elf_link_fixup_gnu_properties(olib_link_info *info, elf_property_list **list);

// Section relocation and finishing.
int elf64_aarch64_relocate_section(olib *output, olib_link_info *info, olib *input, olib_section *input_section,
                                   uint8_t *contents, elf_internal_rela *relocs, elf_internal_sym *local_syms,
                                   olib_section **local_sections);
bool elf64_aarch64_finish_dynamic_symbol(olib *output, olib_link_info *info, elf_link_hash_entry *h,
                                         elf_internal_sym *sym);
bool elf64_aarch64_finish_dynamic_sections(olib *output, olib_link_info *info);
// The PLT templates of the PLT type (PLT_BTI, PLT_PAC bits).
void setup_plt_values(olib_link_info *info, int plt_type);
// Names PLT entries "<symbol>@plt" after finding the PLT type again.
int64_t elf64_aarch64_get_synthetic_symtab(olib *obj, int64_t symcount, olib_symbol **syms, int64_t dynsymcount,
                                           olib_symbol **dynsyms, olib_symbol **ret);
// The class of a dynamic relocation for the sort of the output's relocations.
unsigned elf64_aarch64_reloc_type_class(const olib_link_info *info, const olib_section *rel_sec,
                                        const elf_internal_rela *rela);
// Whether a symbol goes into the dynamic hash tables (not a pure PLT import).
bool elf_aarch64_hash_symbol(elf_link_hash_entry *h);
uint64_t elf64_aarch64_plt_sym_val(uint64_t i, const olib_section *plt, const olib_reloc *rel);
