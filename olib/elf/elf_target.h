// Building blocks of ELF target vectors and back-end records: the generic
// back-end record values every ELF back end starts from, and the vector
// slots that every ELF vector shares.  Back ends start from these and
// replace the slots they fill themselves.
#pragma once
#include "olib/elf/elf_core.h"
#include "olib/elf/elf_link.h"
#include "olib/elf/elf_olib.h"
#include "olib/elf/elf_versions.h"
#include "olib/elf/elflink_gc.h"

// The generic back-end record of one class, as a value to start from.
constexpr elf_backend_data elf_generic_backend_data(bool class64) {
  // A slot not assigned below keeps the value the empty braces give it, so a back end must itself
  // fill what it needs beyond these defaults. The linker hooks are among the slots left out: they
  // are stored untyped, which this constant expression could not do.
  elf_backend_data b{};
  b.arch = 0;
  b.target_id = GENERIC_ELF_DATA;
  b.elf_machine_code = 0;
  // An alignment of 1 rounds nothing, so a machine with real pages has to replace all four sizes
  // and not just the maximum.
  b.maxpagesize = b.minpagesize = b.commonpagesize = b.relropagesize = 1;
  b.dynamic_sec_flags = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_IN_MEMORY | SEC_LINKER_CREATED;
  // These two stand for a machine whose relocation types are unknown. A back end that reads
  // relocations replaces the slot for each form it accepts, with addends or without.
  b.elf_info_to_howto = elf_generic_info_to_howto;
  b.elf_info_to_howto_rel = elf_generic_info_to_howto_rel;
  b.elf_backend_section_from_shdr = _olib_elf_make_section_from_shdr;
  b.get_sec_type_attr = _olib_elf_get_sec_type_attr;
  b.elf_backend_final_write_processing = _olib_elf_final_write_processing;
  b.elf_backend_modify_headers = _olib_elf_modify_headers;
  b.elf_backend_init_file_header = _olib_elf_init_file_header;
  b.is_function_type = _olib_elf_is_function_type;
  b.maybe_function_sym = _olib_elf_maybe_function_sym;
  b.get_reloc_section = _olib_elf_plt_get_reloc_section;
  b.elf_backend_copy_special_section_fields = _olib_elf_copy_special_section_fields;
  b.link_order_error_handler = _olib_error_handler;
  // The one slot here that depends on the class. Code shared by both classes reaches the class's
  // record sizes and readers through it, as the synthetic symbol reader does with
  // slurp_reloc_table and elf_class.
  b.s = class64 ? &_olib_elf64_size_info : &_olib_elf32_size_info;
  b.obj_attrs_section_type = elfc::SHT_GNU_ATTRIBUTES;
  b.init_secondary_reloc_section = _olib_elf_init_secondary_reloc_section;
  b.slurp_secondary_relocs = _olib_elf_slurp_secondary_reloc_section;
  b.write_secondary_relocs = _olib_elf_write_secondary_reloc_section;
  b.static_tls_alignment = 1;
  b.stack_align = 16;
  using namespace elf_bed_flag;
  // The PLT alignment is a number packed into the flag word, not a bit of its own. To change it,
  // clear the old value first: or-ing 4 over the 2 stored here would give 6. With relplt_name
  // null, rela_plts_and_copies_p also decides whether the PLT relocations are looked up as
  // ".rela.plt" or ".rel.plt".
  b.flags = may_use_rela_p | default_use_rela_p | rela_plts_and_copies_p | want_got_sym | want_dynbss |
            default_execstack | (2u << plt_alignment_shift);
  return b;
}

// An ELF vector: the shared ELF slots over the filler of the same name.
constexpr olib_target elf_target_vector(const char *name, olib_endian order, unsigned char match_priority,
                                        const olib_target *alternative, const elf_backend_data *bed, bool class64) {
  // The filler supplies the name, byte order, priority and alternative, and each slot not assigned
  // below keeps the filler's function. The linker's hash table, symbol reading and final link are
  // among those, so a usable link vector needs elf_link_target or the generic link slots applied
  // on top.
  olib_target t = olib_filler_elf_target(name, order, match_priority, alternative);
  t.check_format[olib_object] = class64 ? olib_elf64_object_p : olib_elf32_object_p;
  t.check_format[olib_core] = class64 ? olib_elf64_core_file_p : olib_elf32_core_file_p;
  t.set_format[olib_object] = olib_elf_make_object;
  t.set_format[olib_core] = olib_elf_mkcorefile;
  t.write_contents[olib_object] = _olib_elf_write_object_contents;
  t.write_contents[olib_core] = _olib_elf_write_corefile_contents;
  t.close_and_cleanup = _olib_elf_close_and_cleanup;
  // The core file queries are the same functions for both classes, despite the elf64 in their
  // names; just the recogniser above differs.
  t.core_file_failing_command = olib_elf64_core_file_failing_command;
  t.core_file_failing_signal = olib_elf64_core_file_failing_signal;
  t.core_file_matches_executable_p = olib_elf64_core_file_matches_executable_p;
  t.core_file_pid = olib_elf64_core_file_pid;
  t.new_section_hook = _olib_elf_new_section_hook;
  t.copy_private_olib_data = _olib_elf_copy_private_olib_data;
  t.copy_private_symbol_data = _olib_elf_copy_private_symbol_data;
  t.init_private_section_data = _olib_elf_init_private_section_data;
  t.copy_private_section_data = _olib_elf_copy_private_section_data;
  t.copy_private_header_data = _olib_elf_copy_private_header_data;
  t.print_private_olib_data = _olib_elf_print_private_olib_data;
  t.get_symtab_upper_bound = _olib_elf_get_symtab_upper_bound;
  t.canonicalize_symtab = _olib_elf_canonicalize_symtab;
  t.make_empty_symbol = _olib_elf_make_empty_symbol;
  t.print_symbol = olib_elf_print_symbol;
  t.get_symbol_info = _olib_elf_get_symbol_info;
  t.get_lineno = _olib_elf_get_lineno;
  t.get_symbol_version_string = _olib_elf_get_symbol_version_string;
  t.is_local_label_name = _olib_elf_is_local_label_name;
  t.find_nearest_line = _olib_elf_find_nearest_line;
  t.find_line = _olib_elf_find_line;
  t.find_inliner_info = _olib_elf_find_inliner_info;
  t.read_minisymbols = _olib_generic_read_minisymbols;
  t.minisymbol_to_symbol = _olib_generic_minisymbol_to_symbol;
  t.get_reloc_upper_bound = _olib_elf_get_reloc_upper_bound;
  t.canonicalize_reloc = _olib_elf_canonicalize_reloc;
  t.set_reloc = _olib_generic_set_reloc;
  // elf_link_target does not touch these two lookups, so a back end that translates relocation
  // codes or names has to set both itself.
  t.reloc_type_lookup = _olib_norelocs_olib_reloc_type_lookup;
  t.reloc_name_lookup = _olib_norelocs_olib_reloc_name_lookup;
  t.set_arch_mach = _olib_elf_set_arch_mach;
  t.set_section_contents = _olib_elf_set_section_contents;
  t.sizeof_headers = _olib_elf_sizeof_headers;
  t.get_relocated_section_contents = olib_generic_get_relocated_section_contents;
  t.is_group_section = olib_elf_is_group_section;
  t.lookup_section_flags = olib_elf_lookup_section_flags;
  t.gc_sections = olib_elf_gc_sections;
  t.group_name = olib_elf_group_name;
  t.get_dynamic_symtab_upper_bound = _olib_elf_get_dynamic_symtab_upper_bound;
  t.canonicalize_dynamic_symtab = _olib_elf_canonicalize_dynamic_symtab;
  // Every ELF vector can carry this slot, because the function returns 0 symbols when the record
  // has no plt_sym_val.
  t.get_synthetic_symtab = _olib_elf_get_synthetic_symtab;
  t.get_dynamic_reloc_upper_bound = _olib_elf_get_dynamic_reloc_upper_bound;
  t.canonicalize_dynamic_reloc = _olib_elf_canonicalize_dynamic_reloc;
  // Just the address is kept. The record must outlive the vector, and the vector can be
  // constant-initialised even where its record is filled in later, at start-up.
  t.backend_data = bed;
  return t;
}

// The link slots of an ELF vector whose back end links through the generic
// ELF linker with a hash table and a relocation scan of its own.
constexpr olib_target elf_link_target(olib_target t, olib_link_hash_table *(*hash_table_create)(olib *obj),
                                      bool (*check_relocs)(olib *obj, olib_link_info *info)) {
  // The vector comes in by value and is returned changed, so the slots set by elf_target_vector,
  // such as gc_sections and group_name, carry over without being copied again.
  t.link_hash_table_create = hash_table_create;
  t.link_add_symbols = olib_elf_link_add_symbols;
  t.final_link = olib_elf_final_link;
  t.link_check_relocs = check_relocs;
  t.section_already_linked = _olib_elf_section_already_linked;
  t.define_start_stop = olib_elf_define_start_stop;
  t.link_hide_symbol = _olib_elf_link_hide_symbol;
  t.copy_link_hash_symbol_type = _olib_elf_copy_link_hash_symbol_type;
  t.merge_sections = _olib_elf_merge_sections;
  t.define_common_symbol = olib_generic_define_common_symbol;
  // A back end with its own relaxation or common symbol handling must assign it after this call,
  // which would otherwise overwrite it with the generic function.
  t.relax_section = olib_generic_relax_section;
  t.link_just_syms = _olib_generic_link_just_syms;
  return t;
}
