// Data directives: integers, floating-point values, strings, LEB128 numbers,
// file contents, fills, reserved space and explicit relocations.  `emit_expr`
// is also how other parts of the assembler emit a value.
#pragma once

#include "kiv/as.h"
#include "kiv/expr.h"
#include "olib/olib.h"

// Runs of fill bytes larger than this are refused: no object needs them,
// and writing them would take the run hostage.
constexpr offsetT max_fill_bytes = 0x7fffffff;

// An allocated section that holds no contents (.bss, @nobits).
bool section_has_no_contents(olib_section* section);

// Tells the target that data follows (it places its mapping symbols).
void data_follows();

void cons(int size);
void cons_worker(int size, int rva);
void s_rva(int size);
void emit_expr(asm_expression* expression, unsigned size);
void emit_expr_with_reloc(asm_expression* expression, unsigned size, olib_reloc_code code);
void emit_expr_fix(asm_expression* expression, unsigned size, asm_frag* frag, char* where,
                   olib_reloc_code code);
void do_parse_cons_expression(asm_expression* expression, int size);

void float_cons(int type);
void s_float_space(int type);
int hex_float(int type, char* bytes);

void stringer(int bits_and_nul);
void stringer_append_char(int character, int bits);

void s_leb128(int sign);
void emit_leb128_expr(asm_expression* expression, int sign);
unsigned sizeof_leb128(valueT value, int sign);
unsigned output_leb128(char* bytes, valueT value, int sign);
unsigned output_big_leb128(char* bytes, const LITTLENUM_TYPE* digits, unsigned count, int sign);

void s_incbin(int);
void s_fill(int);
void s_space(int unit);
void s_nops(int);
void s_nop(int);
void s_reloc(int);
