// The x86 back ends' part of a link: the options the emulations hand over,
// the link hash table and entries (extensions of the ELF linker's), the PLT
// forms, and the slots the ELF linker calls: relocation scan, sizing,
// section relocation and the finishing of GOT and PLT entries.
#pragma once
#include "olib/elf/elf_link.h"
#include "olib/x86/elf_x86.h"
#include "support/htab.h"

struct objalloc;

// The x86 link options; the emulation owns the record, the hash table keeps
// a pointer to it for the whole link.
struct elf_linker_x86_options {
  unsigned bnd_plt : 1;
  unsigned ibt_plt : 1;
  unsigned ibt : 1;
  unsigned shstk : 1;
  unsigned no_reloc_overflow_check : 1;
  unsigned call_nop_as_suffix : 1;
  unsigned static_before_all_inputs : 1;
  unsigned has_dynamic_linker : 1;
  uint32_t cet_report;
  uint8_t call_nop_byte;
};

// What a GOT entry of a symbol holds.
enum elf_x86_got_type : uint8_t {
  GOT_UNKNOWN = 0,
  GOT_NORMAL = 1,
  GOT_TLS_GD = 2,
  GOT_TLS_IE = 4,
  GOT_TLS_IE_POS = 5,
  GOT_TLS_IE_NEG = 6,
  GOT_TLS_IE_BOTH = 7,
  GOT_TLS_GDESC = 8,
  GOT_ABS = 9,
  GOT_TLS_GD_BOTH_P = 10,
};
inline bool got_tls_gd_p(unsigned t) { return t == GOT_TLS_GD || t == GOT_TLS_GD_BOTH_P; }
inline bool got_tls_gdesc_p(unsigned t) { return t == GOT_TLS_GDESC || t == GOT_TLS_GD_BOTH_P; }
inline bool got_tls_gd_any_p(unsigned t) { return got_tls_gd_p(t) || got_tls_gdesc_p(t); }
inline bool got_tls_ie_p(unsigned t) { return (t & GOT_TLS_IE) != 0 && t != GOT_TLS_GDESC && t != GOT_TLS_GD_BOTH_P; }

struct elf_x86_link_hash_entry {
  elf_link_hash_entry elf;
  uint8_t tls_type;
  unsigned zero_undefweak : 2;
  unsigned no_finish_dynamic_symbol : 1;
  unsigned tls_get_addr : 1;
  unsigned def_protected : 1;
  unsigned local_ref : 2;
  unsigned linker_def : 1;
  unsigned gotoff_ref : 1;
  unsigned needs_copy : 1;
  gotplt_union plt_got;
  uint64_t plt_second_offset;  // offset in .plt.sec, all ones for none
  uint64_t tlsdesc_got;        // descriptor slot from the end of the jump table, all ones for none
};

inline elf_x86_link_hash_entry *elf_x86_hash_entry(elf_link_hash_entry *h) {
  return reinterpret_cast<elf_x86_link_hash_entry *>(h);
}

// Whether H's storage is a copy in the executable: its own copy
// relocation, or that of the definition it is a weak alias of.
inline bool elf_x86_needs_copy(elf_link_hash_entry *h) {
  return h->needs_copy || elf_x86_hash_entry(h)->needs_copy;
}

// One lazy PLT form.
struct elf_x86_lazy_plt_info {
  const uint8_t *plt0_entry;
  unsigned plt0_entry_size;
  const uint8_t *plt_entry;
  unsigned plt_entry_size;
  const uint8_t *plt_tlsdesc_entry;
  unsigned plt_tlsdesc_entry_size;
  unsigned plt_tlsdesc_got1_offset, plt_tlsdesc_got2_offset;
  unsigned plt_tlsdesc_got1_insn_end, plt_tlsdesc_got2_insn_end;
  unsigned plt0_got1_offset, plt0_got2_offset, plt0_got2_insn_end;
  unsigned plt_got_offset, plt_reloc_offset, plt_plt_offset;
  unsigned plt_got_insn_size, plt_plt_insn_end, plt_lazy_offset;
  const uint8_t *pic_plt0_entry;
  const uint8_t *pic_plt_entry;
  const uint8_t *eh_frame_plt;
  unsigned eh_frame_plt_size;
};

// One non-lazy PLT form.
struct elf_x86_non_lazy_plt_info {
  const uint8_t *plt_entry;
  const uint8_t *pic_plt_entry;
  unsigned plt_entry_size;
  unsigned plt_got_offset;
  unsigned plt_got_insn_size;
  const uint8_t *eh_frame_plt;
  unsigned eh_frame_plt_size;
};

// The PLT form in force.
struct elf_x86_plt_layout {
  const uint8_t *plt0_entry;
  const uint8_t *plt_entry;
  unsigned plt_entry_size;
  unsigned has_plt0;
  unsigned plt_got_offset;
  unsigned plt_got_insn_size;
  unsigned iplt_alignment;
  const uint8_t *eh_frame_plt;
  unsigned eh_frame_plt_size;
};

struct elf_x86_link_hash_table {
  elf_link_hash_table elf;
  olib_section *interp;
  olib_section *plt_eh_frame;
  olib_section *plt_second;
  olib_section *plt_second_eh_frame;
  olib_section *plt_got;
  olib_section *plt_got_eh_frame;
  elf_x86_plt_layout plt;
  const elf_x86_lazy_plt_info *lazy_plt;
  const elf_x86_non_lazy_plt_info *non_lazy_plt;
  gotplt_union tls_ld_or_ldm_got;  // module entry: count, then offset
  uint64_t sgotplt_jump_table_size;
  sym_cache local_sym_cache;
  elf_link_hash_entry *tls_module_base;
  htab *loc_hash_table;
  objalloc *loc_hash_memory;
  uint64_t next_jump_slot_index;
  uint64_t next_irelative_index;
  uint64_t next_tls_desc_index;
  uint8_t plt0_pad_byte;
  unsigned got_referenced : 1;
  unsigned pcrel_plt : 1;
  unsigned plt_ready : 1;         // the PLT form has been chosen
  unsigned properties_ready : 1;  // the inputs' properties have been merged
  unsigned ibt_plt_wanted : 1;    // PLT entries start with endbr (options or every input's IBT)
  const char *is_reloc_section;
  unsigned sizeof_reloc;
  unsigned got_entry_size;
  unsigned pointer_r_type;
  int dynamic_interpreter_size;
  const char *dynamic_interpreter;
  const char *tls_get_addr;
  const elf_linker_x86_options *link_options;
};

inline elf_x86_link_hash_table *elf_x86_hash_table(const olib_link_info *info) {
  return reinterpret_cast<elf_x86_link_hash_table *>(info->hash);
}
// The x86 table of the link, or null when the output's table is another.
elf_x86_link_hash_table *elf_x86_link_table(const olib_link_info *info);

extern const elf_x86_lazy_plt_info elf_x86_64_lazy_plt;
extern const elf_x86_non_lazy_plt_info elf_x86_64_non_lazy_plt;
extern const elf_x86_lazy_plt_info elf_i386_lazy_plt;
extern const elf_x86_non_lazy_plt_info elf_i386_non_lazy_plt;
extern const elf_x86_lazy_plt_info elf_x86_64_lazy_bnd_plt;
extern const elf_x86_non_lazy_plt_info elf_x86_64_non_lazy_bnd_plt;
extern const elf_x86_lazy_plt_info elf_x86_64_lazy_ibt_plt;
extern const elf_x86_non_lazy_plt_info elf_x86_64_non_lazy_ibt_plt;
extern const elf_x86_lazy_plt_info elf_x32_lazy_ibt_plt;
extern const elf_x86_non_lazy_plt_info elf_x32_non_lazy_ibt_plt;
extern const elf_x86_lazy_plt_info elf_i386_lazy_ibt_plt;
extern const elf_x86_non_lazy_plt_info elf_i386_non_lazy_ibt_plt;

void _olib_elf_linker_x86_set_options(olib_link_info *info, const elf_linker_x86_options *options);
olib_link_hash_table *_olib_x86_elf_link_hash_table_create(olib *obj);
olib_hash_entry *_olib_x86_elf_link_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table,
                                                 const char *string);
elf_link_hash_entry *_olib_elf_x86_get_local_sym_hash(elf_x86_link_hash_table *htab, olib *input,
                                                      const elf_internal_rela *rel, bool create);
bool _olib_x86_elf_link_check_relocs(olib *obj, olib_link_info *info);
bool _olib_x86_elf_link_symbol_references_local(olib_link_info *info, elf_link_hash_entry *h);
// The PLT forms a back end offers: the plain lazy and non-lazy ones (BND
// for x86-64 when the options ask) and the IBT ones, and the byte that pads
// PLT0 to an entry's size.
struct elf_x86_init_table {
  const elf_x86_lazy_plt_info *lazy_plt;
  const elf_x86_non_lazy_plt_info *non_lazy_plt;
  const elf_x86_lazy_plt_info *lazy_ibt_plt;
  const elf_x86_non_lazy_plt_info *non_lazy_ibt_plt;
  uint8_t plt0_pad_byte;
};
elf_x86_init_table elf_x86_64_init_table(const olib_link_info *info);
elf_x86_init_table elf_i386_init_table();
// The GOT sections, the indirect-function sections and the PLT form in
// force, made once per link in DYNOBJ (unless the link has its dynamic
// object already): by the property set-up once all inputs are open, or
// by the first relocation scan of a link that had none.
bool elf_x86_setup_plt_sections(olib *dynobj, olib_link_info *info, const elf_x86_init_table *init);
bool elf_x86_setup_link_sections(olib *obj, olib_link_info *info);
bool _olib_x86_elf_adjust_dynamic_symbol(olib_link_info *info, elf_link_hash_entry *h);
// Garbage collection: the virtual-table inherit and entry relocations only
// describe tables, so against a global symbol they keep nothing alive.
olib_section *_olib_x86_elf_gc_mark_hook(olib_section *sec, olib_link_info *info, elf_internal_rela *rel,
                                         elf_link_hash_entry *h, elf_internal_sym *sym);
bool _olib_x86_elf_always_size_sections(olib *output, olib_link_info *info);
bool _olib_x86_elf_size_dynamic_sections(olib *output, olib_link_info *info);
void _olib_x86_elf_merge_symbol_attribute(elf_link_hash_entry *h, const elf_internal_sym *sym, bool definition,
                                          bool dynamic);
// Symbol hooks of the generic link: an indirect symbol's GOT kind and
// flags move to its target; an undefined weak function of a PIE without
// interpreter keeps its PLT entry when hidden; an undefined weak symbol
// resolved to 0 leaves the dynamic symbols; a function reached through a
// PLT entry only is not hashed.
void _olib_x86_elf_copy_indirect_symbol(olib_link_info *info, elf_link_hash_entry *dir, elf_link_hash_entry *ind);
void _olib_x86_elf_hide_symbol(olib_link_info *info, elf_link_hash_entry *h, bool force_local);
bool _olib_x86_elf_fixup_symbol(olib_link_info *info, elf_link_hash_entry *h);
bool _olib_x86_elf_hash_symbol(elf_link_hash_entry *h);
uint64_t _olib_x86_elf_dtpoff_base(olib_link_info *info);
// The offset of ADDRESS, the value of a relocation's symbol H (null for a
// local one), in the module's TLS block.
uint64_t _olib_x86_elf_dtpoff(olib_link_info *info, const elf_link_hash_entry *h, uint64_t address);
void _olib_x86_elf_set_tls_module_base(olib_link_info *info);

// x86 program properties (elf_x86_property.cc).
enum elf_property_kind : uint32_t;
struct elf_property;
struct elf_property_list;
elf_property_kind _olib_x86_elf_parse_gnu_properties(olib *obj, unsigned type, const uint8_t *data,
                                                     unsigned datasz);
bool _olib_x86_elf_merge_gnu_properties(olib_link_info *info, olib *first, olib *other, elf_property *a,
                                        elf_property *b);
void _olib_x86_elf_link_fixup_gnu_properties(olib_link_info *info, elf_property_list **list);
// Adds the features the options ask for, reports inputs that lack them and
// merges the inputs' properties into the output's note; once per link.
olib *_olib_x86_elf_link_setup_gnu_properties(olib_link_info *info, const elf_x86_init_table *init);
// The setup_gnu_properties slots: the x86-64 family's (x86-64, x32, L1OM,
// K1OM), which insists on an x86 table, and the i386 family's.
olib *elf_x86_64_link_setup_gnu_properties(olib_link_info *info);
olib *elf_i386_link_setup_gnu_properties(olib_link_info *info);

// Per-object local GOT arrays (made on the first local GOT reference).
bool elf_x86_allocate_local_got_info(olib *input);

// x86-64.
bool elf_x86_64_check_relocs(olib *input, olib_link_info *info, olib_section *sec, const elf_internal_rela *relocs);
bool elf_x86_64_uncount_relocs(olib *input, olib_link_info *info, olib_section *sec, const elf_internal_rela *relocs);
int elf_x86_64_relocate_section(olib *output, olib_link_info *info, olib *input, olib_section *input_section,
                                uint8_t *contents, elf_internal_rela *relocs, elf_internal_sym *local_syms,
                                olib_section **local_sections);
bool elf_x86_64_finish_dynamic_symbol(olib *output, olib_link_info *info, elf_link_hash_entry *h,
                                      elf_internal_sym *sym);
bool elf_x86_64_finish_dynamic_sections(olib *output, olib_link_info *info);
unsigned elf_x86_64_reloc_type_class(const olib_link_info *info, const olib_section *rel_sec,
                                     const elf_internal_rela *rela);
bool _olib_x86_elf_create_dynamic_sections(olib *dynobj, olib_link_info *info);
// i386.
bool elf_i386_check_relocs(olib *input, olib_link_info *info, olib_section *sec, const elf_internal_rela *relocs);
bool elf_i386_uncount_relocs(olib *input, olib_link_info *info, olib_section *sec, const elf_internal_rela *relocs);
int elf_i386_relocate_section(olib *output, olib_link_info *info, olib *input, olib_section *input_section,
                              uint8_t *contents, elf_internal_rela *relocs, elf_internal_sym *local_syms,
                              olib_section **local_sections);
bool elf_i386_finish_dynamic_symbol(olib *output, olib_link_info *info, elf_link_hash_entry *h,
                                    elf_internal_sym *sym);
bool elf_i386_finish_dynamic_sections(olib *output, olib_link_info *info);
unsigned elf_i386_reloc_type_class(const olib_link_info *info, const olib_section *rel_sec,
                                   const elf_internal_rela *rela);
// The PLT entries of local indirect functions, finished whether or not a
// symbol table is written.
bool elf_i386_finish_local_ifuncs(olib *output, olib_link_info *info);
bool elf_x86_64_finish_local_ifuncs(olib *output, olib_link_info *info);

// The "name@plt" symbols of a linked output's PLT entries (target slot
// get_synthetic_symtab): the number made, 0 for an object that is neither
// executable nor shared or has no dynamic symbols, -1 when none was made.
int64_t elf_x86_64_get_synthetic_symtab(olib *obj, int64_t symcount, olib_symbol **syms, int64_t dynsymcount,
                                        olib_symbol **dynsyms, olib_symbol **ret);
int64_t elf_i386_get_synthetic_symtab(olib *obj, int64_t symcount, olib_symbol **syms, int64_t dynsymcount,
                                      olib_symbol **dynsyms, olib_symbol **ret);

// Shared pieces of the scan and the relocation step (elf_x86_relocs.cc).
inline uint64_t elf_x86_output_address(const olib_section *s) { return s->output_section->vma + s->output_offset; }
inline void elf_x86_put32(uint8_t *p, uint64_t v) { olib_putl32(uint32_t(v), p); }
bool elf_x86_is_abs_symbol(const elf_link_hash_entry *h);
// The symbol of a relocation the scan meets: a global symbol's entry
// (followed through indirections) in *H, or a local symbol's record in
// *ISYM, with the entry a local indirect function gets in *H.  False, with a
// message for an index out of range, when there is none.
bool elf_x86_scan_reloc_symbol(elf_x86_link_hash_table *htab, olib *input, const elf_internal_rela *rel,
                               uint64_t r_symndx, elf_link_hash_entry **h, elf_internal_sym **isym);
// The TLS relaxation of a back end's scan (elf_x86_64_tls_transition,
// elf_i386_tls_transition).
using elf_x86_tls_transition_fn = bool (*)(olib_link_info *info, olib *input, olib_section *sec,
                                           const uint8_t *contents, uint64_t size, unsigned *r_type,
                                           unsigned tls_type, const elf_internal_rela *rel,
                                           const elf_internal_rela *rel_end, elf_link_hash_entry *h,
                                           uint64_t r_symndx, bool from_relocate);
// What a back end's scan counts of a relocation type (after the load
// conversion and the TLS relaxation), for elf_x86_uncount_relocs: a GOT
// entry of the symbol (GOT), the module's TLS pair (MODULE), or nothing;
// and the types whose relaxation also takes the call after them.
enum class elf_x86_got_use { none, got, module };
struct elf_x86_scan_rules {
  elf_x86_tls_transition_fn transition;
  elf_x86_got_use (*got_use)(unsigned r_type);
  unsigned tls_gd, tls_ld;
};
// The scan's GOT counts of SEC, a section the link has dropped since it
// was scanned, taken back (the back ends' uncount_relocs hook): the sizing
// then makes no entry, nor record, that only the section asked for.
bool elf_x86_uncount_relocs(olib *input, olib_link_info *info, olib_section *sec, const elf_internal_rela *relocs,
                            const elf_x86_scan_rules &rules);
// Checks a relocation against an absolute symbol in position-independent
// output (fatal for a type that cannot hold the value); *NO_DYNRELOC tells
// that an allowed one needs no dynamic relocation.
bool _olib_elf_x86_valid_reloc_p(olib_section *sec, olib_link_info *info, const elf_x86_link_hash_table *htab,
                                 unsigned r_type, const olib_howto *howto, elf_link_hash_entry *h,
                                 const elf_internal_sym *isym, bool *no_dynreloc);
// Reports a TLS access whose code does not match the sequence the
// transition FROM -> TO rewrites (the symbol named by H, else by the local
// symbol R_SYMNDX).
void elf_x86_tls_transition_failed(olib_link_info *info, olib *input, olib_section *sec, const elf_internal_rela *rel,
                                   elf_link_hash_entry *h, uint64_t r_symndx, const olib_howto *from,
                                   const olib_howto *to);
// Whether the symbol of TLS relocation REL (H, else the local ISYM) has a
// place in the module's TLS block: a TLS symbol, defined or not, and one
// defined here is in a TLS section (a section symbol of a TLS section
// counts).  False after the message that names the object and the symbol.
bool elf_x86_tls_symbol_fits(olib *input, olib_section *sec, const elf_internal_rela *rel, const olib_howto *howto,
                             elf_link_hash_entry *h, const elf_internal_sym *isym);
// Whether the symbol of REL, a relocation that is no TLS access (H, else
// the local ISYM), is no TLS symbol defined here or by a shared object: its
// value is an offset in a thread's block, not an address a field can take.
// An undefined symbol is not checked.  False after the message that names
// the object and the symbol.
bool elf_x86_plain_symbol_fits(olib *input, olib_section *sec, const elf_internal_rela *rel, const olib_howto *howto,
                               elf_link_hash_entry *h, const elf_internal_sym *isym);
// The bytes a scan looks at, in *CONTENTS (malloc'd; null when it has
// none).  False when they could not be read.
bool elf_x86_read_scan_contents(olib *input, olib_section *sec, uint64_t size, uint8_t **contents);
// Keeps rewritten bytes and relocations with the section for the final link.
bool elf_x86_keep_converted(olib *input, olib_section *sec, const uint8_t *contents, uint64_t size,
                            const elf_internal_rela *relocs);
// Whether LEN bytes from OFFSET + FROM lie in the section; a fatal
// "corrupt input" message otherwise.
bool elf_x86_rewrite_fits(olib_link_info *info, olib *input, uint64_t size, uint64_t offset, int64_t from,
                          uint64_t len);
// The address calls reach H at: its .plt.sec, .plt (.iplt) or .plt.got entry.
uint64_t elf_x86_plt_entry_vma(const elf_x86_link_hash_table *htab, elf_link_hash_entry *h);

struct elf_x86_reloc_symbol {
  elf_link_hash_entry *h;  // global symbol, or a local IFUNC's entry
  elf_internal_sym *sym;   // local symbol
  olib_section *sec;
  uint64_t relocation;     // its output address
  bool unresolved;
  const char *name;
};
// drop: a relocatable link's relocation of debugging data against a
// discarded section, which the caller removes.
enum elf_x86_resolve_result { x86_reloc_apply, x86_reloc_skip, x86_reloc_fail, x86_reloc_drop };
// Resolves the symbol of REL for the final link (RELA: addends in the
// records; REL: a merged section's addend in the field is moved).  Skip:
// against a discarded section (the field cleared) or a relocatable link.
elf_x86_resolve_result elf_x86_resolve_reloc_symbol(olib *output, olib_link_info *info, olib *input,
                                                    olib_section *input_section, uint8_t *contents,
                                                    elf_internal_rela *rel, uint64_t r_symndx,
                                                    const olib_howto *howto, elf_internal_sym *local_syms,
                                                    olib_section **local_sections, bool rela,
                                                    elf_x86_reloc_symbol *out);
// The start of relocating an input section: the link's table, or null when
// the section's scan failed or INPUT is not an object of OBJECT_ID's back
// end (then the wrong-format error).
elf_x86_link_hash_table *elf_x86_relocate_start(olib_link_info *info, olib *input, olib_section *input_section,
                                                unsigned object_id);
// The message of a relocation that only position-independent code can
// make (H null: a local symbol named LOCAL_NAME), naming the output kind.
void elf_x86_need_pic(olib_link_info *info, olib *input, olib_section *sec, elf_link_hash_entry *h,
                      const char *local_name, const olib_howto *howto);
// The message of a relocation the link can neither apply nor pass on.
void elf_x86_unresolvable_reloc(olib *input, olib_section *input_section, const elf_internal_rela *rel,
                                const olib_howto *howto, const char *name);
// Whether the scan looked at the relocations of this input section (the
// mark is the section's second target bit, set when the scan starts on it).
// A relocatable link scans nothing, and a final link skips sections that
// are not allocated and inputs whose relocations the output's back end does
// not take: their relocations hold none the scan converted (a type with bit
// 0x80 there is just unknown) and no GOT entry or TLS access was made for
// them.
inline void elf_x86_mark_scanned(olib_section *input_section) { input_section->target_flag1 = 1; }
inline bool elf_x86_scanned(const olib_section *input_section) { return input_section->target_flag1 != 0; }
// A relocation that needs what only the scan makes (a GOT entry, a TLS
// access) in a section the scan skipped: the unresolvable message, and the
// relocation of the section fails (0).
int elf_x86_unscanned_reloc(olib *input, olib_section *input_section, const elf_internal_rela *rel,
                            const olib_howto *howto, const char *name);
// Whether a GOT-relative relocation against H (null: a local symbol) can
// be used: the offset from the GOT fixes the symbol inside this output, so
// in a shared object (or, with CHECK_UNDEFINED, in any position-independent
// output) a symbol defined elsewhere is refused with UNDEFINED_FMT, and in a
// shared object a protected function or object that may be reached at
// another address (an executable's PLT entry or copy) with PROTECTED_FMT.
// Reports the error and sets "bad value" when refused.
bool elf_x86_gotoff_allowed(olib_link_info *info, olib *input, elf_link_hash_entry *h, const char *name,
                            bool check_undefined, const char *undefined_fmt, const char *protected_fmt);
// Whether the relocation REL of the output's dynamic relocations (R_INFO
// laid out for the output's ELF class) names a dynamic symbol of type
// STT_GNU_IFUNC: such a relocation sorts with the IRELATIVE ones, after
// the relocations its resolver may read.
bool elf_x86_reloc_against_dynamic_ifunc(const olib_link_info *info, const elf_internal_rela *rel);
// Whether H, an indirect function defined here with a PLT entry, has that
// entry as its address in every reference of the output: in a PIE, or an
// x86-64 shared object whose references to it bind here, that resolves
// the function itself, as the code's PC-relative references can only
// reach the entry (and C wants one address per function).
bool elf_x86_ifunc_plt_is_address(olib_link_info *info, const elf_link_hash_entry *h);
// Whether other modules may call an indirect function's PLT entry as the
// function: i386's position-independent entries need the caller's GOT
// register to hold this output's GOT, so only x86-64 entries and absolute
// ones qualify.
bool elf_x86_ifunc_plt_exportable(olib_link_info *info);
// Applies the value of REL against H (named NAME) to CONTENTS; an
// UNRESOLVED symbol stops the link, an overflow is reported through the link
// callbacks and is fatal for a relocation the scan CONVERTED.  False when
// the link must stop.
bool elf_x86_apply_reloc(olib_link_info *info, const olib_howto *howto, olib *input, olib_section *input_section,
                         uint8_t *contents, const elf_internal_rela *rel, uint64_t relocation, int64_t addend,
                         elf_link_hash_entry *h, const char *name, bool unresolved, bool converted);
// Whether the link writes the final value into H's GOT word itself rather
// than leaving it to a dynamic relocation against the symbol.
bool elf_x86_got_resolved_locally(olib_link_info *info, elf_link_hash_entry *h);
// The PLT, its GOT slots and its relocations for H's PLT entry (.iplt and
// its fellows in a link without .plt); false when the entry cannot be
// finished (a section missing, or a symbol the loader cannot see).
bool elf_x86_plt_sections(olib_link_info *info, elf_link_hash_entry *h, bool local_undefweak, olib_section **plt,
                          olib_section **gotplt, olib_section **relplt);
// What finishing the dynamic sections shares: the .got.plt header, the
// .dynamic entries the x86 back ends own (PLT GOT, PLT relocations, TLS
// descriptor PLT and GOT) and the entry sizes of the GOT and PLT sections.
// The table, or null on failure.
elf_x86_link_hash_table *_olib_x86_elf_finish_dynamic_sections(olib *output, olib_link_info *info);
// An undefined weak symbol that the output resolves to 0 (no dynamic
// relocation, no loader lookup).
bool elf_x86_undefweak_resolved_to_zero(olib_link_info *info, elf_link_hash_entry *h);
// Whether a direct or PC-relative (or size) relocation against H (null:
// a local symbol, whose section is SEC) from an allocated section needs a
// dynamic relocation.
bool elf_x86_need_dynamic_reloc(olib_link_info *info, elf_link_hash_entry *h, const olib_section *sec, bool pc_type);
// The slot of an .eh_frame pointer field that needs no dynamic relocation
// after the section's edit is given back (the ELF linker's discard hook).
bool elf_x86_discard_info(olib *input, elf_reloc_cookie *cookie, olib_link_info *info);
// Whether an initial-exec access to H, a global symbol with TLS kind
// TLS_TYPE, becomes local exec: in an executable that defines it or keeps
// it to itself, where its offset from the thread pointer is known.
bool elf_x86_tls_ie_to_le(const olib_link_info *info, const elf_link_hash_entry *h, unsigned tls_type);
// Whether that dynamic relocation names H for the loader to look up,
// rather than being relative to the load address: an executable's own
// definitions, and a shared object's bound symbolically, are final.
bool elf_x86_dynamic_reloc_names_symbol(const olib_link_info *info, const elf_link_hash_entry *h, bool pc_type);
// The end of finishing a dynamic symbol in both back ends: the copy
// relocation of a symbol that needs one (type COPY_TYPE), and _DYNAMIC and
// _GLOBAL_OFFSET_TABLE_ made absolute in the symbol table.
void elf_x86_finish_copy_and_abs(olib *output, olib_link_info *info, elf_link_hash_entry *h, elf_internal_sym *sym,
                                 unsigned copy_type);
// In a position-dependent executable, an indirect function with a PLT
// entry that other objects see is written to the symbol tables as a
// function of size 0 at its PLT entry (.plt.sec, else .plt).
void _olib_x86_elf_link_fixup_ifunc_symbol(olib *output, olib_link_info *info, elf_link_hash_entry *h,
                                           elf_internal_sym *sym);
// The map file's line for an indirect function resolved within the output.
void elf_x86_report_local_ifunc(olib_link_info *info, elf_link_hash_entry *h);
// Runs FINISH over every local IFUNC entry of the link.
bool elf_x86_finish_local_ifuncs(olib_link_info *info, elf_finish_dynamic_symbol_fn finish);
bool elf_x86_pie_finish_undefweak(olib_link_info *info, elf_finish_dynamic_symbol_fn finish);

