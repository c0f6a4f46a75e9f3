// Helpers private to the ELF linker's files: each linker hook of the
// back-end record with its default when the back end leaves the slot empty,
// and small tests on sections and objects that several steps share.
#pragma once
#include <vector>

#include "olib/elf/elf_link.h"

inline elf_hide_symbol_fn elf_bed_hide_symbol(const elf_backend_data *bed) {
  auto fn = elf_hook_as<elf_hide_symbol_fn>(bed->elf_backend_hide_symbol);
  return fn != nullptr ? fn : _olib_elf_link_hash_hide_symbol;
}
inline elf_copy_indirect_symbol_fn elf_bed_copy_indirect(const elf_backend_data *bed) {
  auto fn = elf_hook_as<elf_copy_indirect_symbol_fn>(bed->elf_backend_copy_indirect_symbol);
  return fn != nullptr ? fn : _olib_elf_link_hash_copy_indirect;
}
inline elf_common_definition_fn elf_bed_common_definition(const elf_backend_data *bed) {
  auto fn = elf_hook_as<elf_common_definition_fn>(bed->common_definition);
  return fn != nullptr ? fn : _olib_elf_common_definition;
}
inline elf_common_section_index_fn elf_bed_common_section_index(const elf_backend_data *bed) {
  auto fn = elf_hook_as<elf_common_section_index_fn>(bed->common_section_index);
  return fn != nullptr ? fn : _olib_elf_common_section_index;
}
inline elf_common_section_fn elf_bed_common_section(const elf_backend_data *bed) {
  auto fn = elf_hook_as<elf_common_section_fn>(bed->common_section);
  return fn != nullptr ? fn : _olib_elf_common_section;
}
inline elf_action_discarded_fn elf_bed_action_discarded(const elf_backend_data *bed) {
  auto fn = elf_hook_as<elf_action_discarded_fn>(bed->action_discarded);
  return fn != nullptr ? fn : _olib_elf_default_action_discarded;
}
inline elf_archive_symbol_lookup_fn elf_bed_archive_symbol_lookup(const elf_backend_data *bed) {
  auto fn = elf_hook_as<elf_archive_symbol_lookup_fn>(bed->elf_backend_archive_symbol_lookup);
  return fn != nullptr ? fn : _olib_elf_archive_symbol_lookup;
}
inline elf_relocs_compatible_fn elf_bed_relocs_compatible(const elf_backend_data *bed) {
  auto fn = elf_hook_as<elf_relocs_compatible_fn>(bed->relocs_compatible);
  return fn != nullptr ? fn : _olib_elf_default_relocs_compatible;
}
inline bool elf_bed_is_function_type(const elf_backend_data *bed, unsigned type) {
  return bed->is_function_type != nullptr ? bed->is_function_type(type) : _olib_elf_is_function_type(type);
}

inline bool elf_is_dynamic_object(const olib *obj) { return (obj->flags & OLIB_DYNAMIC) != 0; }
inline bool elf_is_plugin_object(const olib *obj) { return obj != nullptr && (obj->flags & OLIB_PLUGIN) != 0; }
inline bool elf_just_syms(const olib_section *sec) {
  return sec != nullptr && sec->info_type == SEC_INFO_TYPE_JUST_SYMS;
}
inline bool elf_is_object_file(const olib *obj) { return obj->format == olib_object; }

// Bytes of an input read beforehand, from file offset START on: the
// relocation sections that lie wholly inside them are taken from there
// rather than read one at a time.
struct elf_reloc_image {
  const uint8_t *bytes;
  uint64_t start;
  uint64_t size;
};
// As _olib_elf_link_read_relocs into a buffer of its own choosing, taking
// the relocations that IMAGE holds from it.
elf_internal_rela *elf_link_read_relocs_from_image(olib *obj, olib_section *sec, const elf_reloc_image *image,
                                                   bool keep_memory);

// Archive input: the members that define what the link still needs.
bool elf_link_add_archive_symbols(olib *archive, olib_link_info *info);
// Settles the flags of every entry (sizing runs it before layout).
bool elf_link_fix_all_symbol_flags(olib_link_info *info);

// Whether the section a header describes lies inside the input file; a
// table read before this check could ask for any amount of memory.
inline bool elf_section_in_file(olib *obj, const elf_internal_shdr *hdr) {
  uint64_t file_size = olib_get_file_size(obj);
  if (file_size != 0 && hdr->sh_type != elfc::SHT_NOBITS &&
      (hdr->sh_offset > file_size || hdr->sh_size > file_size - hdr->sh_offset)) {
    olib_set_error(olib_error_file_truncated);
    return false;
  }
  return true;
}

// The final link's check that a dynamic symbol's section index fits the
// 16-bit field of ELF (elflink_symtab.cc).
bool elf_check_dynsym(olib *output, const elf_internal_sym *sym);

// Decides whether and how one hash entry is written to the output's symbol
// table (DATA: the elf_symbol_output_pass).
bool elf_link_output_extsym(olib_link_hash_entry *bh, void *data);

// A symbol of the final link's global pass worked out ahead of its turn, so
// that the pass can read the hash entries in address order and still write
// the symbols in table order (elflink_final.cc).
// The symbol's name is its entry's (h->root.root.string): the plans of a
// large link's global symbols are all held at once, 32 bytes each.
struct elf_planned_symbol {
  elf_link_hash_entry *h;  // null: the entry writes nothing
  uint64_t value, size;
  uint32_t shndx;
  uint8_t info, other, target_internal;
  // Its turn runs elf_link_output_extsym on the entry: it reports, checks
  // or calls the back end, which must happen in table order.
  bool in_turn;
};

// What elf_link_output_extsym's global pass does with BH, without doing it:
// *PLAN says what to write, or that the whole step waits for its turn.
void elf_link_plan_extsym(olib_link_hash_entry *bh, elf_symbol_output_pass *pass, elf_planned_symbol *plan);

// The final link's dynamic steps (elflink_dynout.cc): .dynsym's section
// and local symbols, the values of .dynamic, .dynstr, the text-relocation
// report.
bool elf_final_link_output_dynsyms(elf_final_link_state *st);
bool elf_final_link_fixup_dynamic(olib *output, olib_link_info *info, uint64_t relativecount, olib_section *reldyn);
bool elf_final_link_write_dynstr(olib *output, olib_link_info *info);
void elf_final_link_textrel_report(olib_link_info *info);

// Shared inputs (elflink_dyninput.cc).  The prologue reads .dynamic and
// drops the sections: -1 failure, 1 a library of that name was added
// before, 0 go on.  The epilogue records a needed library.  The name of a
// dynamic symbol carries its version; null on failure.
int elf_add_shared_object_prologue(olib *obj, olib_link_info *info, bool *needed);
bool elf_add_shared_object_epilogue(olib *obj, olib_link_info *info, bool needed);
const char *elf_shared_symbol_name(olib *obj, olib_link_info *info, const char *name, const elf_internal_sym *isym,
                                   unsigned versym, bool definition);
bool elf_on_needed_list(const char *soname, olib_link_needed_list *list, olib_link_needed_list *stop);
bool elf_link_set_aliases(olib *obj, olib_link_info *info, uint64_t extsymcount,
                          const std::vector<elf_link_hash_entry *> &weaks);

// The as-needed snapshot of the link hash table (elflink_asneeded.cc).
// Save copies the table before an as-needed library enters its symbols
// (null on failure); undo puts it back when the library proved unneeded,
// keep drops it when the library is needed.  Both tell the back end and
// free the snapshot; free alone releases one that is no longer wanted.
struct elf_as_needed_snapshot;
elf_as_needed_snapshot *elf_as_needed_save(olib *obj, olib_link_info *info);
bool elf_as_needed_undo(olib *obj, olib_link_info *info, elf_as_needed_snapshot *snap, uint64_t extsymcount);
bool elf_as_needed_keep(olib *obj, olib_link_info *info, elf_as_needed_snapshot *snap);
void elf_as_needed_free(elf_as_needed_snapshot *snap);

// Symbol versions of the output (elflink_versions.cc).
bool _olib_elf_export_symbol(olib_link_hash_entry *h, void *data);
bool _olib_elf_link_assign_sym_version(olib_link_hash_entry *h, void *data);
bool _olib_elf_link_hide_versioned_symbol(olib_link_info *info, elf_link_hash_entry *h, const char *version,
                                          olib_elf_version_tree **pnode, bool *hide);
void elf_link_mark_defined_patterns(olib *output, olib_link_info *info);
bool elf_link_check_undefined_versions(olib_link_info *info);
bool elf_link_build_verdefs(olib *output, olib_link_info *info, const char *soname, unsigned *cdefs);
bool elf_link_build_verneeds(olib *output, olib_link_info *info, unsigned cdefs, unsigned *crefs);
// One symbol's dynamic adjustment before sizing (elflink_dynsize.cc).
bool _olib_elf_adjust_dynamic_symbol(elf_link_hash_entry *h, elf_info_failed *eif);
// Whether a library loaded for another's DT_NEEDED has a hidden definition
// of H's name with version index 1 or 2 (elflink_versions.cc).
bool elf_link_check_versioned_symbol(olib_link_info *info, const elf_backend_data *bed, elf_link_hash_entry *h);
