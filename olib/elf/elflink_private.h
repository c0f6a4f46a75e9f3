// Helpers private to the ELF linker's files: each linker hook of the
// back-end record with its default when the back end leaves the slot empty,
// and small tests on sections and objects that several steps share.
#pragma once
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
