// Vectors of the target list whose formats are not built in this library
// yet (S-records with and without symbols, Verilog, Tektronix and Intel hex,
// compiler plug-in objects): they keep their names, byte orders and
// priorities in the list and recognise nothing.
#include "olib/olib.h"

namespace {
constexpr uint32_t hex_object_flags = 0x1bf;
constexpr uint32_t hex_section_flags = 0x177;

constexpr olib_target hex_format(const char *name, olib_flavour flavour, uint32_t object_flags,
                                 uint32_t section_flags) {
  olib_target t = olib_filler_target(name, flavour, OLIB_ENDIAN_UNKNOWN, object_flags, section_flags, 0, ' ', 16,
                                     0, nullptr);
  t.close_and_cleanup = _olib_archive_close_and_cleanup;
  return olib_generic_link_target(t);
}
}  // namespace

constinit const olib_target srec_vec =
    hex_format("srec", olib_target_srec_flavour, hex_object_flags, hex_section_flags);
constinit const olib_target symbolsrec_vec =
    hex_format("symbolsrec", olib_target_srec_flavour, hex_object_flags, hex_section_flags);
constinit const olib_target verilog_vec =
    hex_format("verilog", olib_target_verilog_flavour, hex_object_flags, hex_section_flags);
constinit const olib_target tekhex_vec =
    hex_format("tekhex", olib_target_tekhex_flavour, hex_object_flags, hex_section_flags);
constinit const olib_target ihex_vec = hex_format("ihex", olib_target_ihex_flavour, 0x0, 0x103);

constinit const olib_target plugin_vec = [] {
  olib_target t = olib_filler_target("plugin", olib_target_unknown_flavour, OLIB_ENDIAN_LITTLE, 0x1ff, 0x177, 0,
                                     '/', 15, 255, nullptr);
  t.close_and_cleanup = _olib_archive_close_and_cleanup;
  t.core_file_matches_executable_p = generic_core_file_matches_executable_p;
  return t;
}();
