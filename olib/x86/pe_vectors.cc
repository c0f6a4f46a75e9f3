// The two PE image vectors of the target list, "pei-i386" and
// "pei-x86-64": COFF flavour, little-endian, archives of the COFF kind.
// They read PE images and Import Library Format members and write images;
// both share all COFF code and differ in the optional header (PE32 or
// PE32+), the machine number and the relocation types, which their back-end
// records carry.  A plain COFF object (no DOS and PE headers) is not
// recognised.
#include "olib/x86/coff_internal.h"

namespace {
constexpr uint32_t pe_object_flags = 0xc1bf;
constexpr uint32_t pe_section_flags = 0xea13f;

constexpr olib_target x86_pe(const char *name, char leading_char,
                             const coff::olib_coff_backend_data *backend,
                             const olib_howto *(*type_lookup)(olib *, olib_reloc_code),
                             const olib_howto *(*name_lookup)(olib *, const char *),
                             bool (*copy_section_data)(olib *, olib_section *, olib *, olib_section *),
                             void (*symbol_info)(olib *, olib_symbol *, olib_symbol_info_record *)) {
  olib_target t = olib_generic_link_target(olib_archive_target(olib_filler_target(name, olib_target_coff_flavour, OLIB_ENDIAN_LITTLE,
                                                         pe_object_flags, pe_section_flags, leading_char, '/', 15,
                                                         0, nullptr)));
  t.check_format[olib_object] = pe_olib_object_p;
  t.set_format[olib_object] = pe_mkobject;
  t.write_contents[olib_object] = coff_write_object_contents;
  t.set_section_contents = coff_set_section_contents;
  t.set_reloc = _olib_generic_set_reloc;
  t.set_arch_mach = coff_set_arch_mach;
  t.make_debug_symbol = coff_olib_make_debug_symbol;
  t.sizeof_headers = coff_sizeof_headers;
  t.copy_private_olib_data = pe_olib_copy_private_olib_data;
  t.copy_private_section_data = copy_section_data;
  t.close_and_cleanup = _olib_coff_close_and_cleanup;
  t.new_section_hook = coff_new_section_hook;
  t.get_section_contents = _olib_coff_get_section_contents;
  t.print_private_olib_data = pe_print_private_olib_data;
  t.get_symtab_upper_bound = coff_get_symtab_upper_bound;
  t.canonicalize_symtab = coff_canonicalize_symtab;
  t.make_empty_symbol = coff_make_empty_symbol;
  t.get_symbol_info = symbol_info;
  t.is_local_label_name = coff_i386_is_local_label_name;
  t.get_lineno = coff_get_lineno;
  t.print_symbol = coff_print_symbol;
  t.find_nearest_line = coff_find_nearest_line;
  t.find_inliner_info = coff_find_inliner_info;
  t.group_name = olib_coff_group_name;
  t.section_already_linked = _olib_coff_section_already_linked;
  t.get_reloc_upper_bound = coff_get_reloc_upper_bound;
  t.canonicalize_reloc = coff_canonicalize_reloc;
  t.get_relocated_section_contents = olib_generic_get_relocated_section_contents;
  t.relax_section = olib_generic_relax_section;
  t.reloc_type_lookup = type_lookup;
  t.reloc_name_lookup = name_lookup;
  t.link_hash_table_create = _olib_coff_link_hash_table_create;
  t.link_add_symbols = _olib_coff_link_add_symbols;
  t.final_link = _olib_coff_final_link;
  t.gc_sections = olib_coff_gc_sections;
  t.backend_data = backend;
  return t;
}
}  // namespace

constinit const olib_target i386_pei_vec = x86_pe("pei-i386", '_', &olib_coff_std_swap_table,
                                                  coff_i386_reloc_type_lookup, coff_i386_reloc_name_lookup,
                                                  _olib_pe_olib_copy_private_section_data, _olib_pe_get_symbol_info);
constinit const olib_target x86_64_pei_vec = x86_pe("pei-x86-64", 0, &olib_coff_pei_swap_table,
                                                    coff_amd64_reloc_type_lookup, coff_amd64_reloc_name_lookup,
                                                    _olib_pex64_olib_copy_private_section_data,
                                                    _olib_pex64_get_symbol_info);
