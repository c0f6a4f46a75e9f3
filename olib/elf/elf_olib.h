// The ELF format of the object-file library: accessors of the private data
// of ELF objects and sections, the ELF symbol record, and the routines that
// the ELF target vectors, the back ends and the ELF linker share.
#pragma once
#include "olib/olib.h"
#include "olib/elf/elf_internal.h"
#include "olib/elf/elf_strtab.h"

struct elf_symbol_type {
  olib_symbol symbol;
  elf_internal_sym internal_elf_sym;
  uint16_t version;
};

// Private-data families (elf_obj_data::object_id).
enum elf_target_id : unsigned { AARCH64_ELF_DATA = 1, I386_ELF_DATA = 12, X86_64_ELF_DATA = 33, GENERIC_ELF_DATA = 38 };

inline elf_obj_data *elf_tdata(const olib *obj) { return static_cast<elf_obj_data *>(obj->private_data); }
inline elf_section_data *elf_section_data_of(const olib_section *sec) {
  return static_cast<elf_section_data *>(sec->format_data);
}
inline const elf_backend_data *get_elf_backend_data(const olib *obj) {
  return static_cast<const elf_backend_data *>(obj->target->backend_data);
}
inline elf_internal_ehdr *elf_elfheader(const olib *obj) { return &elf_tdata(obj)->elf_header; }
inline elf_internal_shdr **elf_elfsections(const olib *obj) { return elf_tdata(obj)->elf_sect_ptr; }
inline unsigned elf_numsections(const olib *obj) { return elf_tdata(obj)->num_elf_sections; }
inline int elf_section_index(const olib_section *sec) { return elf_section_data_of(sec)->this_idx; }
inline uint64_t elf_section_flags(const olib_section *sec) { return elf_section_data_of(sec)->this_hdr.sh_flags; }
inline uint32_t elf_section_type(const olib_section *sec) { return elf_section_data_of(sec)->this_hdr.sh_type; }
inline bool olib_is_elf(const olib *obj) {
  return obj->target->flavour == olib_target_elf_flavour && obj->private_data != nullptr;
}
inline bool bed_flag(const elf_backend_data *bed, uint32_t bit) { return (bed->flags & bit) != 0; }
// The rarely set fields of a section's data: read through an empty record
// when the section has none of them; elf_links_make makes the section's own
// (from its owner's memory) for a write, null when memory runs out.
inline const elf_section_links &elf_links(const elf_section_data *esd) {
  static constexpr elf_section_links none{};
  return esd->links != nullptr ? *esd->links : none;
}
inline const elf_section_links &elf_links(const olib_section *sec) { return elf_links(elf_section_data_of(sec)); }
elf_section_links *elf_links_make(olib_section *sec);
// Sets FIELD of SEC's rare fields to VALUE; setting null where the section
// has none of them makes no record. False when memory runs out.
template <class T>
inline bool elf_links_set(olib_section *sec, T elf_section_links::*field, T value) {
  if (value == nullptr && elf_section_data_of(sec)->links == nullptr) return true;
  elf_section_links *links = elf_links_make(sec);
  if (links == nullptr) return false;
  links->*field = value;
  return true;
}
// A section's REL relocations, kept with its rare fields: elf_rel reads
// them (empty when the section has none), elf_rel_if_any gives them for a
// write where the section has them, elf_rel_make makes them (null when
// memory runs out).
inline const olib_elf_section_reloc_data &elf_rel(const elf_section_data *esd) { return elf_links(esd).rel; }
inline const olib_elf_section_reloc_data &elf_rel(const olib_section *sec) { return elf_links(sec).rel; }
inline olib_elf_section_reloc_data *elf_rel_if_any(elf_section_data *esd) {
  return esd->links != nullptr ? &esd->links->rel : nullptr;
}
inline olib_elf_section_reloc_data *elf_rel_make(olib_section *sec) {
  elf_section_links *links = elf_links_make(sec);
  return links != nullptr ? &links->rel : nullptr;
}
inline const char *elf_group_name(const olib_section *sec) { return elf_links(sec).group.name; }
inline olib_section *elf_next_in_group(const olib_section *sec) { return elf_links(sec).next_in_group; }
// The headers of a shared object's dynamic symbols and versions: read
// through an empty record while the object has none of them;
// elf_dynamic_headers_make makes the object's own (from its memory) for a
// write, null when memory runs out.
inline const elf_dynamic_headers &elf_dynamic_hdrs(const olib *obj) {
  static constexpr elf_dynamic_headers none{};
  const elf_obj_data *t = elf_tdata(obj);
  return t->dynamic_headers != nullptr ? *t->dynamic_headers : none;
}
elf_dynamic_headers *elf_dynamic_headers_make(olib *obj);
inline bool elf_is_relocatable(const olib *obj) { return (obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)) == 0; }

// Class layer, both classes.
void elf_swap_ehdr_in(olib *obj, const unsigned char *src, elf_internal_ehdr *dst);
void elf_swap_ehdr_out(olib *obj, const elf_internal_ehdr *src, unsigned char *dst);
void elf_swap_shdr_in(olib *obj, const unsigned char *src, elf_internal_shdr *dst);
void elf_swap_shdr_out(olib *obj, const elf_internal_shdr *src, unsigned char *dst);
void olib_elf64_swap_phdr_in(olib *obj, const void *src, elf_internal_phdr *dst);
void olib_elf64_swap_phdr_out(olib *obj, const elf_internal_phdr *src, void *dst);
void olib_elf32_swap_phdr_in(olib *obj, const void *src, elf_internal_phdr *dst);
void olib_elf32_swap_phdr_out(olib *obj, const elf_internal_phdr *src, void *dst);

// Builds an object from another process's memory: the file header at
// `ehdr_vma` and the loadable segments its program headers name, read with
// `read_memory` (0 for success, else an errno value). The load base comes
// back through `loadbasep` when given.
using olib_remote_read_fn = int (*)(uint64_t vma, uint8_t *buf, uint64_t len);
olib *olib_elf_olib_from_remote_memory(olib *templ, uint64_t ehdr_vma, uint64_t size, uint64_t *loadbasep,
                                       olib_remote_read_fn read_memory);
olib *_olib_elf64_olib_from_remote_memory(olib *templ, uint64_t ehdr_vma, uint64_t size, uint64_t *loadbasep,
                                          olib_remote_read_fn read_memory);
olib *_olib_elf32_olib_from_remote_memory(olib *templ, uint64_t ehdr_vma, uint64_t size, uint64_t *loadbasep,
                                          olib_remote_read_fn read_memory);

olib_cleanup olib_elf64_object_p(olib *obj);
olib_cleanup olib_elf32_object_p(olib *obj);
// Swaps COUNT symbols of the object's class in from SRC (and their extended
// section indices from SHNDX, when there are any) into DST; the number of
// symbols swapped before one whose index is extended without SHNDX.
size_t _olib_elf_swap_symbols_in(olib *obj, const void *src, const void *shndx, elf_internal_sym *dst, size_t count);
// Swaps COUNT symbols out, the I-th read from SRC + I * STRIDE before the
// I-th external one is written to DST (so a buffer may be swapped over
// itself when an external symbol is no larger than STRIDE), their extended
// section indices to SHNDX (which an index that needs one requires).
void _olib_elf_swap_symbols_out(olib *obj, const void *src, size_t stride, void *dst, void *shndx, size_t count);
olib_cleanup olib_elf64_core_file_p(olib *obj);
olib_cleanup olib_elf32_core_file_p(olib *obj);

// Private data and special sections.
bool olib_elf_allocate_object(olib *obj, size_t object_size, unsigned target_id);
bool olib_elf_make_object(olib *obj);
bool olib_elf_mkcorefile(olib *obj);
// The section made from header INDEX of OBJ, or null. Inline: asked for
// the section of every symbol and relocation read.
inline olib_section *olib_section_from_elf_index(olib *obj, unsigned index) {
  if (!elf_tdata(obj) || index >= elf_numsections(obj)) return nullptr;
  elf_internal_shdr *h = elf_elfsections(obj)[index];
  return h ? h->olib_section : nullptr;
}
const elf_special_section *_olib_elf_get_special_section(const char *name, const elf_special_section *rows,
                                                         bool rela);
const elf_special_section *_olib_elf_get_sec_type_attr(olib *obj, olib_section *sec);
bool _olib_elf_new_section_hook(olib *obj, olib_section *sec);
// The page sizes of a back end for this run: the record's, unless the
// linker overrode them (olib_emul_set_maxpagesize, ..._commonpagesize).
uint64_t _olib_elf_maxpagesize(const elf_backend_data *bed);
uint64_t _olib_elf_commonpagesize(const elf_backend_data *bed);
unsigned olib_elf_get_default_section_type(uint32_t flags);
elf_internal_shdr *_olib_elf_single_rel_hdr(olib_section *sec);
bool _olib_elf_close_and_cleanup(olib *obj);

// Source positions from the debugging information (DWARF, stabs, symbols).
bool _olib_elf_find_nearest_line(olib *obj, olib_symbol **symbols, olib_section *section, uint64_t offset,
                                 const char **filename_ptr, const char **functionname_ptr, unsigned *line_ptr,
                                 unsigned *discriminator_ptr);
bool _olib_elf_find_line(olib *obj, olib_symbol **symbols, olib_symbol *symbol, const char **filename_ptr,
                         unsigned *line_ptr);
bool _olib_elf_find_inliner_info(olib *obj, const char **filename_ptr, const char **functionname_ptr,
                                 unsigned *line_ptr);
olib_symbol *_olib_elf_find_function(olib *obj, olib_symbol **symbols, olib_section *section, uint64_t offset,
                                     const char **filename_ptr, const char **functionname_ptr);

// Strings and symbols on input.
char *olib_elf_get_str_section(olib *obj, unsigned index);
// The string at OFFSET of string section INDEX, null (with a message where
// the offset is out of range) when there is none. The usual case, a string
// of a table already read, is answered here; the rest, reading the table
// first, by _olib_elf_string_from_elf_section.
const char *_olib_elf_string_from_elf_section(olib *obj, unsigned index, unsigned offset);
inline const char *olib_elf_string_from_elf_section(olib *obj, unsigned index, unsigned offset) {
  const elf_obj_data *t = elf_tdata(obj);
  if (offset != 0 && t->elf_sect_ptr != nullptr && index < t->num_elf_sections) {
    const elf_internal_shdr *hdr = t->elf_sect_ptr[index];
    if (hdr->contents != nullptr && offset < hdr->sh_size && hdr->contents[hdr->sh_size - 1] == 0)
      return reinterpret_cast<const char *>(hdr->contents) + offset;
  }
  return _olib_elf_string_from_elf_section(obj, index, offset);
}
elf_internal_sym *olib_elf_get_elf_syms(olib *obj, elf_internal_shdr *symtab_hdr, size_t symcount,
                                        size_t symoffset, elf_internal_sym *intsym_buf, void *extsym_buf,
                                        unsigned char *extshndx_buf);
const char *olib_elf_sym_name(olib *obj, elf_internal_shdr *symtab_hdr, elf_internal_sym *isym,
                              olib_section *sym_sec);
long olib_elf64_slurp_symbol_table(olib *obj, olib_symbol **symptrs, bool dynamic);
long olib_elf32_slurp_symbol_table(olib *obj, olib_symbol **symptrs, bool dynamic);
int64_t _olib_elf_get_symtab_upper_bound(olib *obj);
int64_t _olib_elf_canonicalize_symtab(olib *obj, olib_symbol **location);
int64_t _olib_elf_get_dynamic_symtab_upper_bound(olib *obj);
int64_t _olib_elf_canonicalize_dynamic_symtab(olib *obj, olib_symbol **location);
olib_symbol *_olib_elf_make_empty_symbol(olib *obj);
void olib_elf_print_symbol(olib *obj, void *stream, olib_symbol *sym, int how);
void _olib_elf_get_symbol_info(olib *obj, olib_symbol *sym, olib_symbol_info_record *ret);
bool _olib_elf_is_local_label_name(olib *obj, const char *name);
bool _olib_elf_copy_private_symbol_data(olib *input, olib_symbol *isym, olib *output, olib_symbol *osym);

int64_t olib_get_elf_phdr_upper_bound(olib *obj);
int olib_get_elf_phdrs(olib *obj, void *phdrs);

// Relocations on input.
bool olib_elf64_slurp_reloc_table(olib *obj, olib_section *sec, olib_symbol **symbols, bool dynamic);
bool olib_elf32_slurp_reloc_table(olib *obj, olib_section *sec, olib_symbol **symbols, bool dynamic);
int64_t _olib_elf_get_reloc_upper_bound(olib *obj, olib_section *sec);
int64_t _olib_elf_canonicalize_reloc(olib *obj, olib_section *sec, olib_reloc **relocs, olib_symbol **symbols);
int64_t _olib_elf_get_dynamic_reloc_upper_bound(olib *obj);
int64_t _olib_elf_canonicalize_dynamic_reloc(olib *obj, olib_reloc **relocs, olib_symbol **symbols);
int64_t _olib_elf_get_synthetic_symtab(olib *obj, int64_t symcount, olib_symbol **syms, int64_t dynsymcount,
                                       olib_symbol **dynsyms, olib_symbol **ret);
bool elf_generic_info_to_howto(olib *obj, olib_reloc *reloc, elf_internal_rela *dst);
bool elf_generic_info_to_howto_rel(olib *obj, olib_reloc *reloc, elf_internal_rela *dst);
// Add-symbols slots of the generic ELF vectors: an object with relocations
// is refused, one section reported at a time.
bool elf64_generic_link_add_symbols(olib *obj, olib_link_info *info);
bool elf32_generic_link_add_symbols(olib *obj, olib_link_info *info);
olib_reloc_status olib_elf_generic_reloc(olib *obj, olib_reloc *reloc, olib_symbol *symbol, void *data,
                                         olib_section *input_section, olib *output_obj,
                                         const char **error_message);
bool _olib_elf_validate_reloc(olib *obj, olib_reloc *reloc);
bool _olib_elf_no_info_to_howto(olib *obj, olib_reloc *reloc, elf_internal_rela *rela);
olib_reloc_status _olib_elf_rel_vtable_reloc_fn(olib *obj, olib_reloc *reloc, olib_symbol *symbol, void *data,
                                                olib_section *input_section, olib *output_obj,
                                                const char **error_message);
int _olib_elf_reloc_type_class(const olib_link_info *info, const olib_section *rel_sec,
                               const elf_internal_rela *rela);

// A cache of the local symbols met while relocating: one object, 32 slots
// chosen by symbol index modulo 32.
inline constexpr unsigned SYM_CACHE_SIZE = 32;
struct sym_cache {
  olib *obj;
  uint64_t indx[SYM_CACHE_SIZE];
  elf_internal_sym sym[SYM_CACHE_SIZE];
};
elf_internal_sym *olib_sym_from_r_symndx(sym_cache *cache, olib *obj, uint64_t symndx);
bool _olib_elf_init_secondary_reloc_section(olib *obj, elf_internal_shdr *hdr, const char *name, unsigned index);
bool _olib_elf_slurp_secondary_reloc_section(olib *obj, olib_section *sec, olib_symbol **symbols, bool dynamic);
bool _olib_elf_copy_special_section_fields(const olib *input, olib *output, const elf_internal_shdr *ihdr,
                                           elf_internal_shdr *ohdr);
bool _olib_elf_write_secondary_reloc_section(olib *obj, olib_section *sec);

// Groups, sections from headers, notes.
bool _olib_elf_setup_sections(olib *obj);
bool olib_elf_is_group_section(olib *obj, const olib_section *sec);
bool olib_elf_lookup_section_flags(olib_link_info *info, olib_flag_info *finfo, olib_section *sec);
const char *olib_elf_group_name(olib *obj, const olib_section *sec);
bool olib_section_from_shdr(olib *obj, unsigned index);
bool _olib_elf_make_section_from_shdr(olib *obj, elf_internal_shdr *hdr, const char *name, int index);
bool elf_parse_notes(olib *obj, char *buf, size_t size, uint64_t offset, size_t align);
bool elf_read_notes(olib *obj, uint64_t offset, uint64_t size, size_t align);
bool elfobj_grok_gnu_note(olib *obj, elf_internal_note *note);
bool group_setup_for_section(olib *obj, elf_internal_shdr *hdr, olib_section *newsect);

// Output.
bool _olib_elf_init_file_header(olib *obj, olib_link_info *info);
bool _olib_elf_final_write_processing(olib *obj);
bool _olib_elf_modify_headers(olib *obj, olib_link_info *info);
// The index of a section without one of its own in the output: by its kind
// (absolute, common, undefined) or as the back end says; SHN_BAD with the
// library's error set for any other.
unsigned _olib_elf_section_index_by_kind(olib *obj, olib_section *sec);
// Inline as far as a section with an index of its own, which every symbol
// written out asks for.
inline unsigned _olib_elf_section_from_olib_section(olib *obj, olib_section *sec) {
  if (sec->format_data != nullptr && elf_section_data_of(sec)->this_idx != 0) return unsigned(elf_section_index(sec));
  return _olib_elf_section_index_by_kind(obj, sec);
}
bool _olib_elf_compute_section_file_positions(olib *obj, olib_link_info *info);
bool _olib_elf_assign_file_positions_for_non_load(olib *obj);
uint64_t _olib_elf_assign_file_position_for_section(elf_internal_shdr *hdr, uint64_t offset, bool align);
bool _olib_elf_set_section_contents(olib *obj, olib_section *sec, const void *data, int64_t offset, uint64_t count);
// Where the COUNT bytes at OFFSET of output section SEC go, for a caller
// that fills them there in place of olib_set_section_contents, before any
// other write to OBJ, and then calls olib_cache_write_placed; null when they
// must be written with olib_set_section_contents (the output not begun, the
// section held in memory or not in the file, the bytes not in one buffer).
uint8_t *_olib_elf_section_contents_place(olib *obj, olib_section *sec, uint64_t offset, uint64_t count);
bool _olib_elf_write_object_contents(olib *obj);
bool _olib_elf_write_corefile_contents(olib *obj);
int _olib_elf_symbol_from_olib_symbol(olib *obj, olib_symbol **sym_ptr);
void olib_elf_set_group_contents(olib *obj, olib_section *sec, void *failed);
bool _olib_elf_set_reloc_sh_name(olib *obj, elf_internal_shdr *rel_hdr, const char *name, bool use_rela);
bool _olib_elf_init_reloc_shdr(olib *obj, olib_elf_section_reloc_data *reldata, const char *name, bool use_rela,
                               bool delay_st_name_p);
bool _olib_elf_set_arch_mach(olib *obj, olib_architecture arch, uint64_t mach);
int _olib_elf_sizeof_headers(olib *obj, olib_link_info *info);
bool _olib_elf_is_function_type(unsigned type);
[[noreturn]] olib_lineno *_olib_elf_get_lineno(olib *obj, olib_symbol *sym);
uint64_t _olib_elf_maybe_function_sym(const olib_symbol *sym, olib_section *sec, uint64_t *code_off);
olib_section *_olib_elf_plt_get_reloc_section(olib *obj, const char *name);
bool sym_is_global(olib *obj, olib_symbol *sym);
bool ignore_section_sym(olib *obj, olib_symbol *sym);
bool _olib_elf_copy_private_olib_data(olib *input, olib *output);
// ELF section and header data carried over to an object made from another
// one (elf_copy_private.cc).
bool _olib_elf_init_private_section_data(olib *input, olib_section *isec, olib *output, olib_section *osec,
                                         olib_link_info *link_info);
bool _olib_elf_copy_private_section_data(olib *input, olib_section *isec, olib *output, olib_section *osec);
bool _olib_elf_fixup_group_sections(olib *input, olib_section *discarded);
bool _olib_elf_copy_private_header_data(olib *input, olib *output);
bool _olib_elf_print_private_olib_data(olib *obj, void *stream);
uint32_t olib_elf_hash(const char *name);
uint32_t olib_elf_gnu_hash(const char *name);

// Object attributes.
int _olib_elf_obj_attrs_arg_type(olib *obj, int vendor, unsigned tag);
elf_obj_attribute *_olib_elf_known_obj_attributes(olib *obj, int vendor);
char *_olib_elf_attr_strdup(olib *obj, const char *s);
uint32_t olib_elf_get_obj_attr_int(olib *obj, int vendor, unsigned tag);
void olib_elf_add_obj_attr_int(olib *obj, int vendor, unsigned tag, unsigned value);
void olib_elf_add_obj_attr_string(olib *obj, int vendor, unsigned tag, const char *s);
void olib_elf_add_obj_attr_int_string(olib *obj, int vendor, unsigned tag, unsigned value, const char *s);
uint64_t olib_elf_obj_attr_size(olib *obj);
void olib_elf_set_obj_attr_contents(olib *obj, unsigned char *buffer, uint64_t size);
void _olib_elf_copy_obj_attributes(olib *input, olib *output);
void _olib_elf_parse_attributes(olib *obj, elf_internal_shdr *hdr);
bool _olib_elf_merge_object_attributes(olib *input, olib_link_info *info);
bool _olib_elf_merge_unknown_attribute_low(olib *input, olib *output, int tag);
bool _olib_elf_merge_unknown_attribute_list(olib *input, olib *output);
