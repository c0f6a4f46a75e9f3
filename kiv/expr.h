// Expressions: the record `asm_expression`, the operator enumeration, the
// parser `expr` with its operand reader, the side-effect-free evaluator
// `resolve_expression`, and the name scanner shared by the directives.
#pragma once

#include "kiv/as.h"

enum asm_operator : uint8_t {
  op_illegal = 0,
  op_absent,
  op_constant,
  op_symbol,
  op_symbol_rva,
  op_register,
  op_big,
  op_uminus,
  op_bit_not,
  op_logical_not,
  op_multiply,
  op_divide,
  op_modulus,
  op_lshift,
  op_rshift,
  op_bit_ior,
  op_bit_or_not,
  op_bit_xor,
  op_bit_and,
  op_add,
  op_subtract,
  op_eq,
  op_ne,
  op_lt,
  op_le,
  op_ge,
  op_gt,
  op_logical_and,
  op_logical_or,
  op_index,
  op_md1,
  // Reserves 32 consecutive values, 30 to 61, so op_max is 62 and each operator still fits the
  // 8-bit `op` field of asm_expression.
  op_md32 = op_md1 + 31,
  op_max
};

struct asm_expression {
  asm_symbol* add_symbol;
  asm_symbol* op_symbol;
  offsetT add_number;
  unsigned op : 8;
  unsigned is_unsigned : 1;
  unsigned extrabit : 1;
  unsigned md : 16;
};

// The three inline wrappers below start at rank 0 and differ only in which of these modes they
// pass to expr().
enum asm_expr_mode : int { expr_mode_resolving = 0, expr_mode_plain = 1, expr_mode_deferring = 2 };

using LITTLENUM_TYPE = uint16_t;
constexpr int SIZE_OF_LARGE_NUMBER = 20;
// One buffer shared by the whole program: room for 20 units of 16 bits, 320 bits, plus 6 spare
// units. A value that must outlive the next write to it has to be copied out.
extern LITTLENUM_TYPE generic_bignum[SIZE_OF_LARGE_NUMBER + 6];
// Location counter of the absolute section, which holds no bytes: frag_align rounds it up and
// frag_now_fix returns it instead of a position in a frag.
extern addressT abs_section_offset;
extern valueT dot_value;
extern asm_frag* dot_frag;
extern int literal_prefix_dollar_hex;

olib_section* expr(int rank, asm_expression* result, int mode);
inline olib_section* expression(asm_expression* result) { return expr(0, result, expr_mode_plain); }
inline olib_section* expression_and_evaluate(asm_expression* result) {
  return expr(0, result, expr_mode_resolving);
}
inline olib_section* deferred_expression(asm_expression* result) {
  return expr(0, result, expr_mode_deferring);
}
int resolve_expression(asm_expression* expression);
asm_symbol* make_expr_symbol(asm_expression* expression);
int expr_symbol_where(asm_symbol* symbol, const char** file, unsigned* line);
void current_location(asm_expression* expression);
char get_symbol_name(char** start);
char restore_line_pointer(char c);
unsigned get_single_number();
void expr_begin();
void expr_set_precedence();
void expr_set_rank(int op, int rank);
asm_symbol* expr_build_uconstant(offsetT value);
asm_symbol* expr_build_dot();
