// The ELF linker: the ELF link hash table and its entries, the records of
// one final link, relocation cookies, and the entry points that symbol
// input, symbol resolution, archive input, duplicate-section removal, the
// relocation scan and the final link offer to the linker core and to the
// machine back ends.
//
// Back ends derive their tables and entries by embedding
// `elf_link_hash_table` / `elf_link_hash_entry` first.  The linker hooks of
// `elf_backend_data` are stored there as untyped `elf_link_hook` pointers
// (the ELF format layer must not see the linker's types); the aliases below
// give each its one signature, and `elf_hook_as` / `elf_hook_of` convert.
#pragma once
#include <cstdint>
#include <vector>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "olib/elf/elf_olib.h"

struct elf_link_hash_entry;
struct elf_link_hash_table;
struct elf_reloc_cookie;

// ---------------------------------------------------------------------------
// Link hash entries.

// Version state of a name (elf_link_hash_entry::versioned).
enum elf_symbol_version : unsigned { unknown = 0, unversioned = 1, versioned = 2, versioned_hidden = 3 };

// GOT or PLT bookkeeping: a reference count while relocations are scanned,
// an offset (all ones: no entry) after sizing, or a back-end list.
union gotplt_union {
  int64_t refcount;
  uint64_t offset;
  void *list;
};

// Dynamic relocations counted against one symbol from one input section.
struct elf_dyn_relocs {
  elf_dyn_relocs *next;
  olib_section *sec;
  uint64_t count;
  uint64_t pc_count;
};

struct elf_link_hash_entry {
  olib_link_hash_entry root;
  // Symbol table indices fit in 32 bits (the writers refuse more symbols),
  // which keeps every entry of a large link 8 bytes smaller.
  int32_t indx;     // .symtab index; -1 none, -2 needed by a kept relocation, -3 defined in a discarded section
  int32_t dynindx;  // .dynsym index; -1 none
  gotplt_union got;
  gotplt_union plt;
  uint64_t size;
  elf_dyn_relocs *dyn_relocs;
  uint8_t type;
  uint8_t other;
  uint8_t target_internal;
  unsigned ref_regular : 1;
  unsigned def_regular : 1;
  unsigned ref_dynamic : 1;
  unsigned def_dynamic : 1;
  unsigned ref_regular_nonweak : 1;
  unsigned dynamic_adjusted : 1;
  unsigned needs_copy : 1;
  unsigned needs_plt : 1;
  unsigned non_elf : 1;
  unsigned versioned : 2;
  unsigned forced_local : 1;
  unsigned dynamic : 1;
  unsigned mark : 1;
  unsigned non_got_ref : 1;
  unsigned dynamic_def : 1;
  unsigned ref_dynamic_nonweak : 1;
  unsigned pointer_equality_needed : 1;
  unsigned unique_global : 1;
  unsigned protected_def : 1;
  unsigned start_stop : 1;
  // A shared object's weak or second strong name of an object whose
  // definition (the ring member without this bit) is another name.
  unsigned is_weakalias : 1;
  // Index of the name in the dynamic string table (its offset once the
  // table is final): 32 bits, as in the symbol the entry becomes.
  uint32_t dynstr_index;
  // The back end's GOT entry kinds of the symbol (AArch64: GOT_* bits).
  // Kept here, in the word next to dynstr_index, rather than in the back
  // end's own part of the entry, where it would cost 8 bytes with padding.
  uint32_t got_type;
  union {
    elf_link_hash_entry *alias;
    uint64_t elf_hash_value;
  } u;
  union {
    void *verdef;  // elf_internal_verdef of the defining shared object
    olib_elf_version_tree *vertree;
  } verinfo;
  union {
    void *vtable;
    olib_section *start_stop_section;
  } u2;
};

// Visibility (the low two bits of st_other).
inline constexpr unsigned STV_DEFAULT_VIS = 0, STV_INTERNAL_VIS = 1, STV_HIDDEN_VIS = 2, STV_PROTECTED_VIS = 3;
inline unsigned elf_st_visibility(unsigned other) { return other & 3; }

// ---------------------------------------------------------------------------
// The link hash table.

// Library names from DT_NEEDED, DT_RUNPATH and DT_RPATH entries.
struct olib_link_needed_list {
  olib_link_needed_list *next;
  olib *by;
  const char *name;
};

struct elf_link_loaded_list {
  elf_link_loaded_list *next;
  olib *object;
};

struct elf_link_local_dynamic_entry {
  elf_link_local_dynamic_entry *next;
  olib *input_object;
  int64_t input_indx;
  int64_t dynindx;
  elf_internal_sym isym;
};

// One buffered output symbol of the final link. Its place in the buffer is
// its place in .symtab's new part (and, counted from the symbols before the
// buffer, its slot in an extended-index table), so neither is stored: a
// link of millions of symbols keeps a third less here.
struct elf_symbol_buffer_entry {
  elf_internal_sym sym;
};

// An output symbol with the index it gets in the output's symbol table, as
// the linker hands the symbols to the CTF link.
struct elf_sym_strtab {
  elf_internal_sym sym;
  uint64_t dest_index;
};

struct elf_link_hash_table {
  olib_link_hash_table root;
  uint32_t hash_table_id;
  uint32_t dynamic_sections_created;
  bool dynamic_relocs;
  bool is_relocatable_executable;
  bool ifunc_resolvers;
  bool dt_pltgot_required;
  bool dt_jmprel_required;
  olib *dynobj;
  gotplt_union init_got_refcount;
  gotplt_union init_plt_refcount;
  gotplt_union init_got_offset;
  gotplt_union init_plt_offset;
  uint64_t dynsymcount;
  uint64_t local_dynsymcount;
  elf_strtab *dynstr;
  uint64_t strtabcount;
  uint64_t strtabsize;
  elf_symbol_buffer_entry *strtab;
  uint64_t bucketcount;
  olib_link_needed_list *needed;
  olib_section *text_index_section;
  olib_section *data_index_section;
  elf_link_hash_entry *hgot;
  elf_link_hash_entry *hplt;
  elf_link_hash_entry *hdynamic;
  void *merge_info;
  olib_stab_info stab_info;
  void *eh_info;
  elf_link_local_dynamic_entry *dynlocal;
  olib_link_needed_list *runpath;
  olib_section *tls_sec;
  uint64_t tls_size;
  uint64_t tlsdesc_plt;
  uint64_t tlsdesc_got;
  uint32_t target_os;
  elf_link_loaded_list *dyn_loaded;
  olib_section *sgot;
  olib_section *sgotplt;
  olib_section *srelgot;
  olib_section *splt;
  olib_section *srelplt;
  olib_section *sdynbss;
  olib_section *srelbss;
  olib_section *sdynrelro;
  olib_section *sreldynrelro;
  olib_section *igotplt;
  olib_section *iplt;
  olib_section *irelplt;
  olib_section *irelifunc;
  olib_section *dynsym;
};

inline bool is_elf_hash_table(const olib_link_hash_table *table) {
  return table != nullptr && table->type == olib_link_elf_hash_table;
}
inline elf_link_hash_table *elf_hash_table(const olib_link_info *info) {
  return reinterpret_cast<elf_link_hash_table *>(info->hash);
}
inline elf_link_hash_entry *elf_link_hash_lookup(elf_link_hash_table *table, const char *name, bool create,
                                                 bool copy, bool follow) {
  return reinterpret_cast<elf_link_hash_entry *>(olib_link_hash_lookup(&table->root, name, create, copy, follow));
}
// Follows indirect and warning links to the entry they stand for.
inline elf_link_hash_entry *elf_follow_link(elf_link_hash_entry *h) {
  while (h->root.type == olib_link_hash_indirect || h->root.type == olib_link_hash_warning)
    h = reinterpret_cast<elf_link_hash_entry *>(h->root.u.i.link);
  return h;
}
inline elf_link_hash_entry **elf_sym_hashes(const olib *obj) { return elf_tdata(obj)->sym_hashes; }

// ---------------------------------------------------------------------------
// The final link.

struct elf_final_link_state {
  olib_link_info *info;
  olib *output_obj;
  elf_strtab *symstrtab;
  olib_section *hash_sec;
  olib_section *symver_sec;
  uint8_t *contents;
  uint8_t *external_relocs;
  elf_internal_rela *internal_relocs;
  uint8_t *external_syms;
  uint8_t *locsym_shndx;
  elf_internal_sym *internal_syms;
  int64_t *indices;
  olib_section **sections;
  // The output's SHT_SYMTAB_SHNDX table (more than 0xff00 sections): one
  // 4-byte entry per output symbol, as many as symshndx_count so far.
  uint8_t *symshndxbuf;
  uint64_t symshndx_count;
  uint64_t filesym_count;
  // Capacities of the buffers above (the maxima of step 6 of the final link).
  uint64_t max_contents_size;
  uint64_t max_external_reloc_size;
  uint64_t max_internal_reloc_count;
  uint64_t max_sym_count;
  uint64_t max_sym_shndx_count;
  // Output symbols go to the output file a block at a time as they come
  // (the output is a file that can be read back); otherwise they wait in
  // memory until the string table is final.
  bool spill_symbols;
};

// The writer every output symbol goes through: 0 error, 1 written, other
// values come from the back end's output-symbol hook (dropped).
using elf_symbol_writer = int (*)(void *state, const char *name, elf_internal_sym *sym, olib_section *sec,
                                  elf_link_hash_entry *h);

struct elf_symbol_output_pass {
  bool failed;
  bool localsyms;
  bool file_sym_done;
  elf_final_link_state *flinfo;
  // When set, the local pass notes here, in walk order, the entries it
  // leaves to the global pass, which then needs no walk of its own.
  std::vector<olib_link_hash_entry *> *global_entries = nullptr;
  // Whether any object of the link may come from a compiler plug-in: when
  // none does, no symbol needs its defining object looked at (a cache miss
  // per symbol in a large link).
  bool plugin_objects = true;
};

// ---------------------------------------------------------------------------
// Relocation cookies.

struct elf_reloc_cookie {
  elf_internal_rela *rels, *rel, *relend;
  elf_internal_sym *locsyms;
  olib *obj;
  uint64_t locsymcount;
  uint64_t extsymoff;
  elf_link_hash_entry **sym_hashes;
  int r_sym_shift;
  bool bad_symtab;
  // A cookie made with its reads deferred: the link whose local symbols
  // are still to be read at the first need (elf_cookie_local_syms), and
  // whether that read failed.
  olib_link_info *deferred_info;
  bool read_failed;
};

// Bits of the discarded-section action (back-end slot action_discarded);
// the whole value -1 ignores discarded sections for the section.
enum : unsigned { COMPLAIN = 1, PRETEND = 2 };

// ---------------------------------------------------------------------------
// Typed linker hooks of elf_backend_data.

template <class F>
inline F elf_hook_as(elf_link_hook hook) {
  return reinterpret_cast<F>(hook);
}
template <class F>
inline elf_link_hook elf_hook_of(F fn) {
  return reinterpret_cast<elf_link_hook>(fn);
}

using elf_add_symbol_hook_fn = bool (*)(olib *obj, olib_link_info *info, elf_internal_sym *sym,
                                        const char **name, uint32_t *flags, olib_section **sec, uint64_t *value);
using elf_check_relocs_fn = bool (*)(olib *obj, olib_link_info *info, olib_section *sec,
                                     const elf_internal_rela *relocs);
using elf_check_directives_fn = bool (*)(olib *obj, olib_link_info *info);
using elf_notice_as_needed_fn = bool (*)(olib *obj, olib_link_info *info, int action);
using elf_relocate_section_fn = int (*)(olib *output_obj, olib_link_info *info, olib *input_obj,
                                        olib_section *input_section, uint8_t *contents,
                                        elf_internal_rela *relocs, elf_internal_sym *local_syms,
                                        olib_section **local_sections);
using elf_finish_dynamic_symbol_fn = bool (*)(olib *output_obj, olib_link_info *info, elf_link_hash_entry *h,
                                              elf_internal_sym *sym);
using elf_finish_dynamic_sections_fn = bool (*)(olib *output_obj, olib_link_info *info);
using elf_output_arch_syms_fn = bool (*)(olib *output_obj, olib_link_info *info, void *state,
                                         elf_symbol_writer writer);
using elf_copy_indirect_symbol_fn = void (*)(olib_link_info *info, elf_link_hash_entry *dir,
                                             elf_link_hash_entry *ind);
using elf_hide_symbol_fn = void (*)(olib_link_info *info, elf_link_hash_entry *h, bool force_local);
using elf_fixup_symbol_fn = bool (*)(olib_link_info *info, elf_link_hash_entry *h);
using elf_merge_symbol_attribute_fn = void (*)(elf_link_hash_entry *h, const elf_internal_sym *sym,
                                               bool definition, bool dynamic);
using elf_ignore_undef_symbol_fn = bool (*)(elf_link_hash_entry *h);
using elf_emit_relocs_fn = bool (*)(olib *output_obj, olib_section *input_section, elf_internal_shdr *rel_hdr,
                                    elf_internal_rela *relocs, elf_link_hash_entry **rel_hash);
using elf_count_relocs_fn = unsigned (*)(olib_link_info *info, olib_section *sec);
using elf_count_additional_relocs_fn = unsigned (*)(olib_section *sec);
using elf_sort_relocs_p_fn = bool (*)(olib_section *sec);
using elf_ignore_discarded_relocs_fn = bool (*)(olib_section *sec);
using elf_action_discarded_fn = unsigned (*)(olib_section *sec);
using elf_write_section_fn = bool (*)(olib *output_obj, olib_link_info *info, olib_section *sec,
                                      uint8_t *contents);
using elf_link_output_symbol_hook_fn = int (*)(olib_link_info *info, const char *name, elf_internal_sym *sym,
                                               olib_section *sec, elf_link_hash_entry *h);
using elf_common_definition_fn = bool (*)(elf_internal_sym *sym);
using elf_filter_implib_symbols_fn = unsigned (*)(olib *implib, olib_link_info *info, olib_symbol **syms,
                                               unsigned count);
using elf_common_section_index_fn = unsigned (*)(olib_section *sec);
using elf_common_section_fn = olib_section *(*)(olib_section *sec);
using elf_merge_symbol_fn = bool (*)(elf_link_hash_entry *h, const elf_internal_sym *sym, olib_section **psec,
                                     bool newdef, bool olddef, olib *oldobj, const olib_section *oldsec);
using elf_hash_symbol_fn = bool (*)(elf_link_hash_entry *h);
using elf_archive_symbol_lookup_fn = elf_link_hash_entry *(*)(olib *archive, olib_link_info *info,
                                                              const char *name);
using elf_create_dynamic_sections_fn = bool (*)(olib *obj, olib_link_info *info);
using elf_adjust_dynamic_symbol_fn = bool (*)(olib_link_info *info, elf_link_hash_entry *h);
using elf_size_sections_fn = bool (*)(olib *output_obj, olib_link_info *info);
using elf_got_elt_size_fn = uint64_t (*)(olib *obj, olib_link_info *info, elf_link_hash_entry *h, olib *input,
                                         uint64_t symndx);
using elf_relocs_compatible_fn = bool (*)(const olib_target *input, const olib_target *output);
using elf_discard_info_fn = bool (*)(olib *obj, elf_reloc_cookie *cookie, olib_link_info *info);

// ---------------------------------------------------------------------------
// The link hash table (elflink_hash.cc).

olib_hash_entry *_olib_elf_link_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string);
bool _olib_elf_link_hash_table_init(elf_link_hash_table *table, olib *obj,
                                    olib_hash_newfunc_type newfunc, unsigned entsize, unsigned target_id);
olib_link_hash_table *_olib_elf_link_hash_table_create(olib *obj);
void _olib_elf_link_hash_table_free(olib *obj);
void _olib_elf_link_hash_copy_indirect(olib_link_info *info, elf_link_hash_entry *dir, elf_link_hash_entry *ind);
void _olib_elf_link_hash_hide_symbol(olib_link_info *info, elf_link_hash_entry *h, bool force_local);
void _olib_elf_link_hide_symbol(olib *obj, olib_link_info *info, olib_link_hash_entry *h);
bool _olib_elf_link_hash_fixup_symbol(olib_link_info *info, elf_link_hash_entry *h);
bool _olib_elf_hash_symbol(elf_link_hash_entry *h);
// Whether the version script hides H (then made local); true for a symbol
// not defined by a regular object.
bool _olib_elf_link_hide_sym_by_version(olib_link_info *info, elf_link_hash_entry *h);

// ---------------------------------------------------------------------------
// Symbol input, resolution, archives (elflink_input.cc, elflink_resolve.cc).

bool olib_elf_link_add_symbols(olib *obj, olib_link_info *info);
bool _olib_elf_merge_symbol(olib *obj, olib_link_info *info, const char *name, elf_internal_sym *sym,
                            olib_section **psec, uint64_t *pvalue, elf_link_hash_entry **sym_hash,
                            olib **poldobj, bool *pold_weak, unsigned *pold_alignment, bool *skip,
                            bool *override, bool *type_change_ok, bool *size_change_ok, bool *matched);
bool _olib_elf_notice_as_needed(olib *obj, olib_link_info *info, int action);
elf_link_hash_entry *_olib_elf_archive_symbol_lookup(olib *archive, olib_link_info *info, const char *name);
// Classes of a shared input (olib_elf_get_dyn_lib_class): loaded while
// --as-needed was on, loaded for another library's DT_NEEDED, its own
// DT_NEEDED libraries must not be added, it must get no DT_NEEDED.
enum : unsigned { DYN_AS_NEEDED = 1, DYN_DT_NEEDED = 2, DYN_NO_ADD_NEEDED = 4, DYN_NO_NEEDED = 8 };
void olib_elf_set_dt_needed_name(olib *obj, const char *name);
const char *olib_elf_get_dt_soname(olib *obj);
int olib_elf_get_dyn_lib_class(olib *obj);
void olib_elf_set_dyn_lib_class(olib *obj, int lib_class);
olib_link_needed_list *olib_elf_get_needed_list(olib *obj, olib_link_info *info);
olib_link_needed_list *olib_elf_get_runpath_list(olib *obj, olib_link_info *info);
// The DT_NEEDED names of OBJ itself, last first; false when unreadable.
bool olib_elf_get_olib_needed_list(olib *obj, olib_link_needed_list **pneeded);

// ---------------------------------------------------------------------------
// Dynamic symbol records and predicates (elflink_dynsym.cc).

bool olib_elf_link_record_dynamic_symbol(olib_link_info *info, elf_link_hash_entry *h);
// The per-object cache of defined symbols used to match link-once sections
// by their symbols: a first head whose count is the number of heads after
// it, then one head per section index (ascending) with that section's
// symbols, which follow the heads in section order.
struct elf_symbuf_symbol {
  uint64_t st_name;
  unsigned char st_info;
  unsigned char st_other;
};
struct elf_symbuf_head {
  elf_symbuf_symbol *ssym;
  uint64_t count;
  unsigned st_shndx;
};
// Made with malloc; null when memory runs out.
elf_symbuf_head *elf_create_symbuf(uint64_t symcount, const elf_internal_sym *isymbuf);

// A local symbol of INPUT entered into .dynsym: 1 recorded (or already
// there), 2 its section is discarded, 0 failure.
int olib_elf_link_record_local_dynamic_symbol(olib_link_info *info, olib *input, int64_t input_indx);
int64_t _olib_elf_link_lookup_local_dynindx(olib_link_info *info, olib *input, int64_t input_indx);
void olib_elf_link_mark_dynamic_symbol(olib_link_info *info, elf_link_hash_entry *h, elf_internal_sym *sym);
// The record of traversals that may fail: the link and the failed mark.
struct elf_info_failed {
  olib_link_info *info;
  bool failed;
};
bool _olib_elf_fix_symbol_flags(elf_link_hash_entry *h, elf_info_failed *eif);
bool _olib_elf_dynamic_symbol_p(elf_link_hash_entry *h, olib_link_info *info, bool not_local_protected);
bool _olib_elf_symbol_refs_local_p(elf_link_hash_entry *h, olib_link_info *info, bool local_protected);
// Whether H is defined in *ABS* (not made relative to an absolute
// section): its value is the same wherever the output is loaded.  An
// indirect function never is, wherever its resolver lies: its references
// take its PLT entry or what the resolver returns when the output is
// loaded.
inline bool olib_elf_abs_symbol_p(const elf_link_hash_entry *h) {
  return (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) &&
         olib_is_abs_section(h->root.u.def.section) && !h->root.rel_from_abs && h->type != elfc::STT_GNU_IFUNC;
}
// Whether the value of H, a defined symbol, is the dynamic linker's to
// give: H is defined only by a shared object, in one of its sections (which
// has no place in the output) or as an absolute symbol (whose value is the
// one of the object loaded, which may be another build).  A relocation
// against it is resolved by a dynamic record, a GOT entry, a PLT entry or a
// copy relocation; when none stands for it, it is unresolvable.
inline bool olib_elf_value_from_shared_p(const elf_link_hash_entry *h) {
  const olib_section *sec = h->root.u.def.section;
  return sec == nullptr || sec->output_section == nullptr ||
         (h->def_dynamic && !h->def_regular && olib_is_abs_section(sec));
}
// Whether an executable may not give H, a variable of a shared object it
// addresses directly, a copy of its own: copies are refused (-z
// nocopyreloc), or H is an absolute symbol, which has no storage to copy
// (what the executable would address is room of its own that nothing
// fills, not the value the loaded object gives).  Its references are then
// left to dynamic records, or are unresolvable.
inline bool olib_elf_copy_refused_p(const olib_link_info *info, const elf_link_hash_entry *h) {
  return info->no_copy_relocs ||
         (h->def_dynamic && !h->def_regular && olib_is_abs_section(h->root.u.def.section));
}
// Whether a shared object binds H's references itself although H is
// exported: -Bsymbolic, a start/stop symbol, or a dynamic list in force
// (--dynamic-list, -Bsymbolic-functions ...) that does not make H dynamic.
bool olib_elf_symbolic_bind(const olib_link_info *info, const elf_link_hash_entry *h);
bool olib_elf_record_link_assignment(olib *output_obj, olib_link_info *info, const char *name, bool provide,
                                     bool hidden);
elf_link_hash_entry *_olib_elf_define_linkage_sym(olib *obj, olib_link_info *info, olib_section *sec,
                                                  const char *name);
olib_link_hash_entry *olib_elf_define_start_stop(olib_link_info *info, const char *name, olib_section *sec);
void _olib_elf_copy_link_hash_symbol_type(olib *obj, olib_link_hash_entry *dest, olib_link_hash_entry *src);
olib_section *_olib_elf_tls_setup(olib *output_obj, olib_link_info *info);
bool _olib_elf_common_definition(elf_internal_sym *sym);
// The import library of "--out-implib": the output's global symbols as
// absolute symbols of a relocatable object, as the back end filters them.
bool elf_output_implib(olib *output, olib_link_info *info);
unsigned _olib_elf_filter_global_symbols(olib *obj, olib_link_info *info, olib_symbol **syms, unsigned count);
unsigned _olib_elf_common_section_index(olib_section *sec);
olib_section *_olib_elf_common_section(olib_section *sec);
void elf_merge_st_other(olib *obj, elf_link_hash_entry *h, const elf_internal_sym *sym,
                        olib_section *sec, bool definition, bool dynamic);

// ---------------------------------------------------------------------------
// Linkonce and COMDAT (elflink_comdat.cc).

bool _olib_elf_section_already_linked(olib *obj, olib_section *sec, olib_link_info *info);
bool olib_elf_match_symbols_in_sections(olib_section *sec1, olib_section *sec2, olib_link_info *info);

// ---------------------------------------------------------------------------
// Relocation reading and cookies (elflink_relocs.cc).

elf_internal_rela *_olib_elf_link_read_relocs(olib *obj, olib_section *sec, void *external_relocs,
                                              elf_internal_rela *internal_relocs, bool keep_memory);
void _olib_elf_free_kept_relocs(olib *obj);
// DEFER_LOCAL_SYMS leaves the local symbols unread until a user of the
// cookie asks for them with elf_cookie_local_syms.
bool init_reloc_cookie(elf_reloc_cookie *cookie, olib_link_info *info, olib *obj, bool defer_local_syms = false);
// The local symbols of COOKIE's object, read now if they were deferred;
// null if it has none or the read failed (said, and noted in read_failed).
elf_internal_sym *elf_cookie_local_syms(elf_reloc_cookie *cookie);
void fini_reloc_cookie(elf_reloc_cookie *cookie, olib *obj);
// Drops the local symbols the cookies of OBJ kept (keep_memory); a later
// reader reads them again.
void release_kept_local_syms(olib *obj);
bool init_reloc_cookie_for_section(elf_reloc_cookie *cookie, olib_link_info *info, olib_section *sec);
void fini_reloc_cookie_for_section(elf_reloc_cookie *cookie, olib_section *sec);
olib_section *_olib_elf_section_for_symbol(elf_reloc_cookie *cookie, uint64_t r_symndx, bool discard);
bool olib_elf_reloc_symbol_deleted_p(uint64_t offset, void *cookie);
olib_section *_olib_elf_check_kept_section(olib_section *sec, olib_link_info *info);
unsigned _olib_elf_default_action_discarded(olib_section *sec);
// A section whose output is *ABS* but that is neither merged nor a
// just-symbols section: its contents do not reach the output. Inline:
// every relocation and symbol of a link asks.
inline bool discarded_section(const olib_section *sec) {
  return !olib_is_abs_section(sec) && sec->output_section != nullptr && olib_is_abs_section(sec->output_section) &&
         sec->info_type != SEC_INFO_TYPE_MERGE && sec->info_type != SEC_INFO_TYPE_JUST_SYMS;
}

// Whether a relocation's symbol, of ELF type TYPE and defined in SEC (null
// when it is undefined, absolute or common), stands for thread-local data
// to the relocation: a TLS symbol, or to a TLS relocation also the section
// symbol of a TLS section, which an assembler may name in place of a local
// variable (with the variable's offset as addend).  Every back end asks
// this before it takes a TLS access against a symbol, or another reference
// against a TLS symbol, so that the same inputs link, or are refused, on
// all of them.
inline bool _olib_elf_tls_symbol_p(unsigned type, const olib_section *sec, bool tls_reloc) {
  return type == elfc::STT_TLS ||
         (tls_reloc && type == elfc::STT_SECTION && sec != nullptr && (sec->flags & SEC_THREAD_LOCAL));
}

// Whether a TLS symbol defined in SEC lies outside every TLS section: a
// definition in a section that is not thread-local, which gives it no
// offset in a thread's block for a TLS access (nor a GOT entry a value).
// An undefined, absolute or common symbol (SEC null, or one of those
// sections) is not.  Every back end refuses such an access with the same
// words.
inline bool _olib_elf_tls_outside_tls_sections(const olib_section *sec) {
  return sec != nullptr && !olib_is_und_section(sec) && !olib_is_abs_section(sec) && !olib_is_com_section(sec) &&
         (sec->flags & SEC_THREAD_LOCAL) == 0;
}

// The same for a local symbol ISYM of INPUT, as the scans of relocations
// ask it: they make a TLS access's GOT entries only where the relocation
// step takes the access.
inline bool _olib_elf_local_tls_symbol_p(olib *input, const elf_internal_sym *isym, bool tls_reloc) {
  const unsigned shndx = isym->st_shndx;
  const olib_section *sec =
      shndx != elfc::SHN_UNDEF && shndx < elfc::SHN_LORESERVE ? olib_section_from_elf_index(input, shndx) : nullptr;
  return _olib_elf_tls_symbol_p(isym->st_info & 0xf, sec, tls_reloc);
}

// Whether a scan's GOT reference of a TLS access (TLS_RELOC) or a plain
// one, against H (or local ISYM of INPUT), is one the relocation step
// refuses: a TLS access to a symbol that is not TLS, or a plain GOT word of
// a TLS symbol (an undefined symbol is checked one way only).  Such a
// reference makes and sizes no entry.
inline bool _olib_elf_got_tls_mismatch(olib *input, const elf_link_hash_entry *h, const elf_internal_sym *isym,
                                       bool tls_reloc) {
  const bool defined =
      h == nullptr || h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak;
  const bool sym_tls = h ? h->type == elfc::STT_TLS : _olib_elf_local_tls_symbol_p(input, isym, tls_reloc);
  return tls_reloc != sym_tls && (defined || !sym_tls);
}

// A scan's reference count moved by STEP: 1 as the scan counts a
// reference, -1 as the sizing takes back one of a section the link dropped
// since; a count never goes below zero.
template <typename Count>
inline void _olib_elf_step_refcount(Count &count, int step) {
  if (step > 0 || count > 0) count += step;
}

// The name a relocation's message gives local symbol ISYM of INPUT: its
// own, else (a section symbol, or index 0, which the link takes as the
// absolute value 0) the name of the section it lies in, as the relocation
// steps name it from their local sections: "*ABS*" for an absolute one.
inline const char *_olib_elf_local_symbol_label(olib *input, elf_internal_shdr *symtab_hdr, elf_internal_sym *isym) {
  const unsigned shndx = isym->st_shndx;
  olib_section *sec = shndx == elfc::SHN_ABS ? olib_abs_section_ptr
                      : shndx != elfc::SHN_UNDEF && shndx < elfc::SHN_LORESERVE
                          ? olib_section_from_elf_index(input, shndx)
                          : nullptr;
  return olib_elf_sym_name(input, symtab_hdr, isym, sec);
}

// The name a relocation's message gives its symbol: global H's own, else
// the label of INPUT's local ISYM above (neither: the empty name).
inline const char *_olib_elf_reloc_symbol_label(olib *input, const elf_link_hash_entry *h,
                                                const elf_internal_sym *isym) {
  if (h) return h->root.root.string ? h->root.root.string : "";
  if (!isym) return "";
  return _olib_elf_local_symbol_label(input, &elf_tdata(input)->symtab_hdr, const_cast<elf_internal_sym *>(isym));
}

// Whether INPUT's local indirect function ISYM is defined in a section that
// stays in the link.  One that garbage collection removed, or a discarded
// duplicate of a group, gets no PLT entry of its own: its references are
// those of any symbol of a removed section.
inline bool elf_local_ifunc_kept(olib *input, const elf_internal_sym *isym) {
  const olib_section *s = olib_section_from_elf_index(input, isym->st_shndx);
  return s != nullptr && (s->flags & SEC_EXCLUDE) == 0 && !discarded_section(s);
}

// Makes H, the entry the relocation scan gives INPUT's kept local indirect
// function ISYM named NAME, a defined function of this output, forced local.
// It lies where the symbol does from the start: a PLT entry and its
// IRELATIVE record are made for it even when every relocation naming it is
// in a section the script discards later, which the relocation step never
// reaches (that step sets the place again, after a merged section moves it).
inline void elf_local_ifunc_define(elf_link_hash_entry *h, olib *input, const elf_internal_sym *isym,
                                   const char *name) {
  h->root.root.string = name ? name : "";
  h->type = elfc::STT_GNU_IFUNC;
  h->def_regular = 1;
  h->ref_regular = 1;
  h->forced_local = 1;
  h->root.type = olib_link_hash_defined;
  h->root.u.def.section = olib_section_from_elf_index(input, isym->st_shndx);
  h->root.u.def.value = isym->st_value;
}

// ---------------------------------------------------------------------------
// Dynamic, GOT and indirect-function sections; the relocation scan
// (elflink_sections.cc).

bool _olib_elf_link_create_dynamic_sections(olib *obj, olib_link_info *info);
bool _olib_elf_link_create_dynstrtab(olib *obj, olib_link_info *info);
bool _olib_elf_create_got_section(olib *obj, olib_link_info *info);
bool _olib_elf_create_ifunc_sections(olib *obj, olib_link_info *info);
bool _olib_elf_allocate_ifunc_dyn_relocs(olib_link_info *info, elf_link_hash_entry *h, elf_dyn_relocs **head,
                                         unsigned plt_entry_size, unsigned plt_header_size,
                                         unsigned got_entry_size, bool avoid_plt);
// Writes the output symbol SYM of an indirect function defined here as a
// plain function of size 0 at its PLT entry, OFFSET bytes into PLT: the
// address every reference of the output takes, which the modules that bind
// to the symbol must take as well (they call the entry, whose slot the
// resolver's answer fills).
void _olib_elf_ifunc_symbol_at_plt(olib *output, elf_internal_sym *sym, const olib_section *plt, uint64_t offset);
uint64_t _olib_elf_default_got_elt_size(olib *obj, olib_link_info *info, elf_link_hash_entry *h, olib *input,
                                        uint64_t symndx);
// Whether the relocation scan takes OBJ's relocations: an ELF object (not
// shared) of the link table's back end, which has a scan, whose relocations
// the output's back end takes.  The scan skips any other input.
bool _olib_elf_link_relocs_scannable(olib *obj, olib_link_info *info);
// The mark of a section whose relocation scan stopped part way (at a
// relocation refused, or at relocations that could not be read), or that
// comes after such a section in its object: the entries of its
// relocations were never made.  The mark is the section's first target
// bit.
inline void _olib_elf_link_mark_scan_failed(olib_section *sec) { sec->target_flag0 = 1; }
// The mark of a section whose relocations the scan took whole (the
// section's third target bit; the second is the x86 back ends' own, set
// only where their scan looked at the relocations): what they asked for was
// counted, and is taken back when the link then drops the section
// (_olib_elf_uncount_discarded_relocs).
inline void _olib_elf_link_mark_scanned(olib_section *sec) { sec->target_flag2 = 1; }
inline bool _olib_elf_link_scanned(const olib_section *sec) { return sec->target_flag2 != 0 && sec->target_flag0 == 0; }
// Whether a final link's relocation pass must leave SECTION of INPUT: the
// scan skipped the input (an object of a sibling machine, which the link's
// architecture check has reported) or stopped part way in the section (and
// said why), so some of the GOT and PLT entries and TLS accesses its
// relocations need were never made.  The error is set for the link to fail
// with no further message.
bool _olib_elf_link_relocs_unscanned(olib *input, olib_section *section, olib_link_info *info);
bool _olib_elf_link_check_relocs(olib *obj, olib_link_info *info);
// The sizing's first step: the back end takes back what the scan counted
// for the relocations of every section the link has dropped since (a
// script's /DISCARD/), which the relocation pass never sees.
bool _olib_elf_uncount_discarded_relocs(olib_link_info *info);
bool _olib_elf_default_relocs_compatible(const olib_target *input, const olib_target *output);
bool _olib_elf_relocs_compatible(const olib_target *input, const olib_target *output);
// Stack flags of the output from the inputs' .note.GNU-stack sections and
// the execstack options; the static-link part of dynamic sizing.
bool olib_elf_size_dynamic_sections(olib *output_obj, const char *soname, const char *rpath,
                                    const char *filter, const char *audit, const char *depaudit,
                                    const char *const *auxiliary_filters, olib_link_info *info,
                                    olib_section **sinterp);
// The stack size of the link: from LEGACY_SYMBOL when the program defines
// it absolutely, else the one asked for, else DEFAULT_SIZE; a referenced
// LEGACY_SYMBOL is defined with it.  False only when it cannot be defined.
bool olib_elf_stack_segment_size(olib *output, olib_link_info *info, const char *legacy_symbol,
                                 uint64_t default_size);
// Removes the dynamic relocation and PLT output sections that stayed empty
// and the PLT's .dynamic entries, then maps the segments again.
bool _olib_elf_strip_zero_sized_dynamic_sections(olib_link_info *info);
// Passes each .dynamic entry through EDIT, which may change it and returns
// false to drop it; the entries kept close up at the front.
void _olib_elf_edit_dynamic_entries(olib_link_info *info, bool (*edit)(elf_internal_dyn *dyn, void *arg), void *arg);
// Where the sizing kept a pointer field's dynamic relocation: the list that
// counts it and the relocation section whose size holds it.
struct elf_pointer_slot {
  elf_dyn_relocs **head;
  olib_section *srel;
};
// Whether the back end's scan counted a dynamic relocation for REL, a
// pointer field against H, or against the local symbol ISYM when H is null.
// SLOT comes preset to the list of H or of the local symbol and to the
// field's section's own relocation section; a back end that keeps some
// fields elsewhere (indirect functions) says where.
using elf_counted_pointer_fn = bool (*)(olib_link_info *info, olib *input, const elf_internal_rela *rel,
                                        elf_link_hash_entry *h, const elf_internal_sym *isym,
                                        elf_pointer_slot *slot);
// For a pointer field to H: -1 when H (which may be null) is no indirect
// function defined here; else whether a record was counted for it, among
// the function's own in position-independent output, where
// _olib_elf_allocate_ifunc_dyn_relocs sized them (SLOT is set to that).
inline int elf_ifunc_pointer_counted(olib_link_info *info, elf_link_hash_entry *h, elf_pointer_slot *slot) {
  if (h == nullptr || h->type != elfc::STT_GNU_IFUNC || !h->def_regular) return -1;
  if (!olib_link_pic(info) || !h->non_got_ref) return 0;
  slot->head = &h->dyn_relocs;
  slot->srel = elf_hash_table(info)->irelifunc;
  return 1;
}
// After the .eh_frame edit: each pointer field of INPUT's .eh_frame sections
// that the edit made pc-relative, or that went with its record, gives back
// the dynamic relocation slot (RELOC_SIZE bytes) the sizing kept for it,
// where COUNTED says one was counted; a text relocation announced only for
// such fields is withdrawn, and so are the relocation table's tags when no
// dynamic relocation is left (see below: the caller, once for the link).
// True when a slot was given back.
bool _olib_elf_give_back_eh_frame_slots(olib *input, elf_reloc_cookie *cookie, olib_link_info *info,
                                        uint64_t reloc_size, elf_counted_pointer_fn counted);
// With no dynamic relocation left (the PLT's have tags of their own), the
// relocation table's tags go; without a record against read-only data, so
// does the text relocation.
void _olib_elf_withdraw_unused_dynamic_tags(olib_link_info *info);
bool _olib_elf_merge_sections(olib *output_obj, olib_link_info *info);
// The output value of local symbol SYM of *PSEC for relocation REL; for a
// section symbol of a merged section, *PSEC becomes the section holding the
// merged copy and REL's addend is moved onto it.
uint64_t _olib_elf_rela_local_sym(olib *output, elf_internal_sym *sym, olib_section **psec, elf_internal_rela *rel);
uint64_t _olib_elf_rel_local_sym(olib *obj, elf_internal_sym *sym, olib_section **psec, uint64_t addend);
int olib_elf_discard_info(olib *output_obj, olib_link_info *info);

// ---------------------------------------------------------------------------
// The final link (elflink_final.cc, elflink_output.cc, elflink_symtab.cc).

bool olib_elf_final_link(olib *output_obj, olib_link_info *info);
int elf_link_output_symstrtab(void *state, const char *name, elf_internal_sym *sym, olib_section *sec,
                              elf_link_hash_entry *h);

// ---------------------------------------------------------------------------
// Dynamic sections: creation helpers, .dynamic entries, copy relocations,
// dynamic symbol numbering and hash tables, dynamic relocation appenders
// and their sort (elflink_dynsec.cc, elflink_dynhash.cc).

// DT_* tags the linker writes.
namespace elf_dt {
inline constexpr uint64_t DT_NULL = 0, DT_NEEDED = 1, DT_PLTRELSZ = 2, DT_PLTGOT = 3, DT_HASH = 4,
                          DT_STRTAB = 5, DT_SYMTAB = 6, DT_RELA = 7, DT_RELASZ = 8, DT_RELAENT = 9,
                          DT_STRSZ = 10, DT_SYMENT = 11, DT_INIT = 12, DT_FINI = 13, DT_SONAME = 14,
                          DT_RPATH = 15, DT_SYMBOLIC = 16, DT_REL = 17, DT_RELSZ = 18, DT_RELENT = 19,
                          DT_PLTREL = 20, DT_DEBUG = 21, DT_TEXTREL = 22, DT_JMPREL = 23, DT_BIND_NOW = 24,
                          DT_INIT_ARRAY = 25, DT_FINI_ARRAY = 26, DT_INIT_ARRAYSZ = 27, DT_FINI_ARRAYSZ = 28,
                          DT_RUNPATH = 29, DT_FLAGS = 30, DT_PREINIT_ARRAY = 32, DT_PREINIT_ARRAYSZ = 33,
                          DT_GNU_HASH = 0x6ffffef5, DT_TLSDESC_PLT = 0x6ffffef6, DT_TLSDESC_GOT = 0x6ffffef7,
                          DT_DEPAUDIT = 0x6ffffefb, DT_AUDIT = 0x6ffffefc, DT_VERSYM = 0x6ffffff0,
                          DT_RELACOUNT = 0x6ffffff9, DT_RELCOUNT = 0x6ffffffa, DT_FLAGS_1 = 0x6ffffffb,
                          DT_VERDEF = 0x6ffffffc, DT_VERDEFNUM = 0x6ffffffd, DT_VERNEED = 0x6ffffffe,
                          DT_VERNEEDNUM = 0x6fffffff, DT_AUXILIARY = 0x7ffffffd, DT_FILTER = 0x7fffffff;
inline constexpr uint64_t DF_ORIGIN = 1, DF_SYMBOLIC = 2, DF_TEXTREL = 4, DF_BIND_NOW = 8, DF_STATIC_TLS = 0x10;
inline constexpr uint64_t DF_1_NOW = 1, DF_1_NODELETE = 8, DF_1_INITFIRST = 0x20, DF_1_NOOPEN = 0x40,
                          DF_1_PIE = 0x8000000;
}  // namespace elf_dt

// The common sections of a back end's create_dynamic_sections slot: .plt,
// .rela.plt, the GOT, .dynbss, .data.rel.ro and their copy-relocation
// sections.
bool _olib_elf_create_dynamic_sections(olib *obj, olib_link_info *info);
// The dynamic relocation section (".rela" + name) of input section SEC,
// made on DYNOBJ on first use and remembered on SEC.
olib_section *_olib_elf_make_dynamic_reloc_section(olib_section *sec, olib *dynobj, unsigned alignment,
                                                   olib *obj, bool is_rela);
olib_section *_olib_elf_get_dynamic_reloc_section(olib *obj, olib_section *sec, bool is_rela);
// The first input section of H's dynamic relocations that lands in a
// read-only output section, or null.
olib_section *_olib_elf_readonly_dynrelocs(elf_link_hash_entry *h);
// Appends COUNT copies of one entry to .dynamic of the dynamic object.
bool _olib_elf_add_dynamic_entry(olib_link_info *info, uint64_t tag, uint64_t val, uint64_t count = 1);
// The entries every back end's size_dynamic_sections adds: DT_DEBUG,
// DT_PLTGOT, DT_JMPREL..., DT_RELA..., DT_TEXTREL.
bool _olib_elf_add_dynamic_tags(olib *output, olib_link_info *info, bool need_dynamic_reloc);
// _olib_elf_add_dynamic_tags, plus the VxWorks loader's thread-local tags
// for a VxWorks output (elf_vxworks.cc); the finisher fills one such tag
// and answers false for any other.
bool _olib_elf_maybe_vxworks_add_dynamic_tags(olib *output, olib_link_info *info, bool need_dynamic_reloc);
bool elf_vxworks_add_dynamic_entries(olib *output, olib_link_info *info);
// The VxWorks variants' hooks: GOT table symbols weak when they come from a
// shared object or into a position-independent output, written global when
// left undefined weak; the executable's separate PLT relocation section
// (made here, linked to .symtab and .plt when written); kept relocations
// against symbols only a shared library defines made section-relative.
bool elf_vxworks_add_symbol_hook(olib *obj, olib_link_info *info, elf_internal_sym *sym, const char **name,
                                 uint32_t *flags, olib_section **sec, uint64_t *value);
int elf_vxworks_link_output_symbol_hook(olib_link_info *info, const char *name, elf_internal_sym *sym,
                                        olib_section *sec, elf_link_hash_entry *h);
bool elf_vxworks_create_dynamic_sections(olib *dynobj, olib_link_info *info, olib_section **srelplt2);
bool elf_vxworks_emit_relocs(olib *output, olib_section *input_section, elf_internal_shdr *input_rel_hdr,
                             elf_internal_rela *internal_relocs, elf_link_hash_entry **rel_hash);
bool elf_vxworks_final_write_processing(olib *obj);
bool elf_vxworks_finish_dynamic_entry(olib *output, elf_internal_dyn *dyn);
// Places a copy-relocated symbol in DYNBSS.
bool _olib_elf_adjust_dynamic_copy(olib_link_info *info, elf_link_hash_entry *h, olib_section *dynbss);
// Adjusts H, a second name of a variable (is_weakalias): it takes its
// definition's place and the definition's choice between a copy and
// dynamic relocations.  That choice was made when the definition was
// adjusted (first, after every second name's flags had reached it);
// fixing H's flags again, just before this, puts its direct references
// back on the definition.  Without a copy, neither name keeps a direct
// reference the loader cannot serve.  For back ends that mark copies in
// the entry's needs_copy.  Returns the definition (null: none).
elf_link_hash_entry *_olib_elf_adjust_weakalias(olib_link_info *info, elf_link_hash_entry *h);
// Counts one dynamic relocation of input section SEC in the records at
// HEAD (a symbol's, or those of a local symbol's section); a record is
// made on OWNER for a section not yet counted.
bool _olib_elf_count_dyn_reloc(elf_dyn_relocs **head, olib *owner, olib_section *sec, bool pc_relative);
// Where the scan counts a dynamic relocation against H, or against the
// local symbol ISYM when H is null: the symbol's records, else those of the
// local symbol's section (SEC itself when ISYM names no section).
// Takes H's PC-relative relocations out of its counts, for a symbol the
// output binds locally (a PC-relative reference to it is fixed at link time),
// and drops the records left empty.
inline void elf_discard_pc_dyn_relocs(elf_link_hash_entry *h) {
  for (elf_dyn_relocs **pp = &h->dyn_relocs; *pp;) {
    elf_dyn_relocs *p = *pp;
    p->count -= p->pc_count;
    p->pc_count = 0;
    if (p->count == 0) *pp = p->next;
    else pp = &p->next;
  }
}
inline elf_dyn_relocs **elf_dyn_relocs_head(olib *input, olib_section *sec, elf_link_hash_entry *h,
                                            const elf_internal_sym *isym) {
  if (h) return &h->dyn_relocs;
  olib_section *s = isym ? olib_section_from_elf_index(input, isym->st_shndx) : nullptr;
  if (!s) s = sec;
  elf_section_links *links = elf_links_make(s);
  return links != nullptr ? reinterpret_cast<elf_dyn_relocs **>(&links->local_dynrel) : nullptr;
}
// Defines _TLS_MODULE_BASE_, when something refers to it, as a hidden
// local TLS symbol at the start of the TLS segment.
bool _olib_elf_define_tls_module_base(olib *output, olib_link_info *info);
// Adds DT_NEEDED for a shared object: 0 added, 1 already there, -1 failure.
int olib_elf_add_dt_needed_tag(olib *obj, olib_link_info *info);

// Numbers the dynamic symbols, sizes .dynsym, .gnu.version, .hash and
// builds .gnu.hash, finalises .dynstr and ends .dynamic; called once after
// olib_elf_size_dynamic_sections.
bool olib_elf_size_dynsym_hash_dynstr(olib *output, olib_link_info *info);
uint64_t _olib_elf_link_renumber_dynsyms(olib *output, olib_link_info *info, uint64_t *section_sym_count);
bool _olib_elf_omit_section_dynsym_default(olib *output, olib_link_info *info, olib_section *p);
bool _olib_elf_omit_section_dynsym_all(olib *output, olib_link_info *info, olib_section *p);
void _olib_elf_init_1_index_section(olib *output, olib_link_info *info);
void _olib_elf_init_2_index_sections(olib *output, olib_link_info *info);
using elf_omit_section_dynsym_fn = bool (*)(olib *output, olib_link_info *info, olib_section *p);
using elf_init_index_section_fn = void (*)(olib *output, olib_link_info *info);
using elf_reloc_type_class_fn = unsigned (*)(const olib_link_info *info, const olib_section *rel_sec,
                                             const elf_internal_rela *rela);
// Relocation classes of reloc_type_class.
enum elf_reloc_class : unsigned { reloc_class_normal = 0, reloc_class_relative = 1, reloc_class_copy = 2,
                                  reloc_class_ifunc = 3, reloc_class_plt = 4 };

// Writes REL into S at S's relocation count and counts it; an entry past
// S's size is an internal error and is not written.
void elf_append_rela(olib *obj, olib_section *s, const elf_internal_rela *rel);
void elf_append_rel(olib *obj, olib_section *s, const elf_internal_rela *rel);
// Kept relocations (elflink_outrelocs.cc).  Sizing an output REL or RELA
// section for its count; the default emit_relocs slot, which swaps an input
// section's relocations into its output section's; the place of an input
// offset in the output section's contents (edited .eh_frame, reversed
// .ctors); the final symbol indices and offset order of an output section's
// kept relocations.
bool _olib_elf_link_size_reloc_section(olib *output, olib_elf_section_reloc_data *reldata);
bool _olib_elf_link_output_relocs(olib *output, olib_section *input_section, elf_internal_shdr *input_rel_hdr,
                                  elf_internal_rela *internal_relocs, elf_link_hash_entry **rel_hash);
uint64_t _olib_elf_section_offset(olib *output, olib_link_info *info, olib_section *sec, uint64_t offset);
bool elf_link_adjust_relocs(olib *output, olib_section *osec, olib_elf_section_reloc_data *reldata, bool sort,
                            olib_link_info *info);
// A relocation the linker script asks for (a section or symbol relocation
// link order) into the kept relocations of OSEC.
// A relocatable link's group sections shrink by the members it discarded.
bool _olib_elf_size_group_sections(olib_link_info *info);
bool elf_reloc_link_order(olib *output, olib_link_info *info, olib_section *osec, olib_link_order *link_order);
// Sorts .rela.dyn/.rel.dyn: relative relocations first; returns their
// count and the section sorted.
uint64_t elf_link_sort_relocs(olib *output, olib_link_info *info, olib_section **psec);
// Rewrites the names in the written version definitions and needs from
// .dynstr indices to offsets once .dynstr is final.
bool _olib_elf_finalize_version_strings(olib *output, olib_link_info *info);
