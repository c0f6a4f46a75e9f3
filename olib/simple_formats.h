// The slot routines of the simple formats (Intel hex, S-records with and
// without symbols, Tektronix hex, Verilog hex), which olib/simple_vectors.cc
// puts into their target vectors, and the formats' library globals.
#pragma once

#include "olib/olib.h"

// Data bytes per written S-record (16) and whether S3/S7 records are forced.
extern unsigned int _olib_srec_len;
extern bool _olib_srec_forceS3;
// Bytes per word on a Verilog data line (1).
extern unsigned int VerilogDataWidth;

olib_cleanup ihex_object_p(olib *obj);
bool ihex_mkobject(olib *obj);
bool ihex_write_object_contents(olib *obj);
bool ihex_get_section_contents(olib *obj, olib_section *sec, void *buffer, int64_t offset, uint64_t count);
bool ihex_set_section_contents(olib *obj, olib_section *sec, const void *data, int64_t offset, uint64_t count);
bool ihex_set_arch_mach(olib *obj, olib_architecture arch, uint64_t mach);

olib_cleanup srec_object_p(olib *obj);
olib_cleanup symbolsrec_object_p(olib *obj);
bool srec_mkobject(olib *obj);
bool srec_write_object_contents(olib *obj);
bool symbolsrec_write_object_contents(olib *obj);
bool srec_get_section_contents(olib *obj, olib_section *sec, void *buffer, int64_t offset, uint64_t count);
bool srec_set_section_contents(olib *obj, olib_section *sec, const void *data, int64_t offset, uint64_t count);
bool srec_set_arch_mach(olib *obj, olib_architecture arch, uint64_t mach);
int64_t srec_get_symtab_upper_bound(olib *obj);
int64_t srec_canonicalize_symtab(olib *obj, olib_symbol **location);
void srec_print_symbol(olib *obj, void *stream, olib_symbol *sym, int how);
void srec_get_symbol_info(olib *obj, olib_symbol *sym, olib_symbol_info_record *ret);

olib_cleanup tekhex_object_p(olib *obj);
bool tekhex_mkobject(olib *obj);
bool tekhex_write_object_contents(olib *obj);
bool tekhex_get_section_contents(olib *obj, olib_section *sec, void *location, int64_t offset, uint64_t count);
bool tekhex_set_section_contents(olib *obj, olib_section *sec, const void *location, int64_t offset,
                                 uint64_t count);
olib_symbol *tekhex_make_empty_symbol(olib *obj);
int64_t tekhex_get_symtab_upper_bound(olib *obj);
int64_t tekhex_canonicalize_symtab(olib *obj, olib_symbol **table);
void tekhex_print_symbol(olib *obj, void *stream, olib_symbol *sym, int how);
void tekhex_get_symbol_info(olib *obj, olib_symbol *sym, olib_symbol_info_record *ret);
bool tekhex_set_arch_mach(olib *obj, olib_architecture arch, uint64_t mach);

bool verilog_mkobject(olib *obj);
bool verilog_write_object_contents(olib *obj);
bool verilog_set_section_contents(olib *obj, olib_section *sec, const void *data, int64_t offset, uint64_t count);
bool verilog_set_arch_mach(olib *obj, olib_architecture arch, uint64_t mach);
