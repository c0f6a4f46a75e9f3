// The target vectors of the simple formats (S-records with and without
// symbols, Verilog, Tektronix and Intel hex). They have no archives and are
// linked by the generic linker.
#include "olib/simple_formats.h"

namespace {
// Four of the five vectors below take both of these flag sets; ihex_vec passes its own two values,
// so a change here does not reach Intel hex.
constexpr uint32_t hex_object_flags = 0x1bf;
constexpr uint32_t hex_section_flags = 0x177;

// Common base of the vectors. It starts from the filler target, sets the cleanup hook and returns
// what olib_generic_link_target makes of the result. Callers assign their own hooks afterwards, so
// those replace whatever the earlier steps left in the same slots.
constexpr olib_target hex_format(const char *name, olib_flavour flavour, uint32_t object_flags,
                                 uint32_t section_flags) {
  olib_target t = olib_filler_target(name, flavour, OLIB_ENDIAN_UNKNOWN, object_flags, section_flags, 0, ' ', 16,
                                     0, nullptr);
  t.close_and_cleanup = _olib_archive_close_and_cleanup;
  return olib_generic_link_target(t);
}

// The two S-record vectors differ in name, recogniser and writer. The other hooks are shared
// because both formats keep the same private data, which srec_mkobject sets up.
constexpr olib_target srec_format(const char *name, olib_cleanup (*object_p)(olib *),
                                  bool (*write)(olib *)) {
  olib_target t = hex_format(name, olib_target_srec_flavour, hex_object_flags, hex_section_flags);
  t.check_format[olib_object] = object_p;
  t.set_format[olib_object] = srec_mkobject;
  t.write_contents[olib_object] = write;
  t.get_section_contents = srec_get_section_contents;
  t.set_section_contents = srec_set_section_contents;
  t.set_arch_mach = srec_set_arch_mach;
  t.get_symtab_upper_bound = srec_get_symtab_upper_bound;
  t.canonicalize_symtab = srec_canonicalize_symtab;
  t.print_symbol = srec_print_symbol;
  t.get_symbol_info = srec_get_symbol_info;
  return t;
}
}  // namespace

// constinit requires the whole vector to be computed at compile time, so the helpers it goes
// through have to stay constexpr. In return, other static initialisers can read it whatever order
// they run in.
constinit const olib_target srec_vec = srec_format("srec", srec_object_p, srec_write_object_contents);
constinit const olib_target symbolsrec_vec =
    srec_format("symbolsrec", symbolsrec_object_p, symbolsrec_write_object_contents);

// No recogniser, section reader or symbol hook is assigned here; those slots keep what hex_format
// left in them.
constinit const olib_target verilog_vec = [] {
  olib_target t = hex_format("verilog", olib_target_verilog_flavour, hex_object_flags, hex_section_flags);
  t.set_format[olib_object] = verilog_mkobject;
  t.write_contents[olib_object] = verilog_write_object_contents;
  t.set_section_contents = verilog_set_section_contents;
  t.set_arch_mach = verilog_set_arch_mach;
  return t;
}();

constinit const olib_target tekhex_vec = [] {
  olib_target t = hex_format("tekhex", olib_target_tekhex_flavour, hex_object_flags, hex_section_flags);
  t.check_format[olib_object] = tekhex_object_p;
  t.set_format[olib_object] = tekhex_mkobject;
  t.write_contents[olib_object] = tekhex_write_object_contents;
  t.get_section_contents = tekhex_get_section_contents;
  t.set_section_contents = tekhex_set_section_contents;
  t.make_empty_symbol = tekhex_make_empty_symbol;
  t.get_symtab_upper_bound = tekhex_get_symtab_upper_bound;
  t.canonicalize_symtab = tekhex_canonicalize_symtab;
  t.print_symbol = tekhex_print_symbol;
  t.get_symbol_info = tekhex_get_symbol_info;
  t.set_arch_mach = tekhex_set_arch_mach;
  return t;
}();

// Assigns no symbol hooks, so these too stay as hex_format left them.
constinit const olib_target ihex_vec = [] {
  olib_target t = hex_format("ihex", olib_target_ihex_flavour, 0x0, 0x103);
  t.check_format[olib_object] = ihex_object_p;
  t.set_format[olib_object] = ihex_mkobject;
  t.write_contents[olib_object] = ihex_write_object_contents;
  t.get_section_contents = ihex_get_section_contents;
  t.set_section_contents = ihex_set_section_contents;
  t.set_arch_mach = ihex_set_arch_mach;
  return t;
}();
