// Private helpers of the AArch64 opcode library: field access, operand-table
// queries, error-record builders and the internal consistency check.
//
// The library's tables are trusted constant data; a record that contradicts
// them is a programming error, not bad user input, and stops the program
// through opcodes_assert with the source file and line.
#ifndef OPCODES_AARCH64_OPC_H
#define OPCODES_AARCH64_OPC_H

#include "opcodes/aarch64.h"

// Messages go through the message catalog of the "opcodes" domain.  The
// catalog holds no translations, so a message is its own text.
#define _(msg) (msg)

[[noreturn]] void opcodes_internal_error(const char *file, int line, const char *what);

#define opcodes_assert(cond)                                          \
  do {                                                                \
    if (!(cond)) opcodes_internal_error(__FILE__, __LINE__, #cond);   \
  } while (0)

// ---------------------------------------------------------------------------
// Instruction fields.
// ---------------------------------------------------------------------------

// ORs value (cut to the field's width) into the field of *code, leaving the
// bits set in mask (the opcode's fixed bits) untouched.
void insert_field_2(const aarch64_field *field, uint32_t *code, uint64_t value, uint32_t mask);

inline void insert_field(aarch64_field_kind kind, uint32_t *code, uint64_t value, uint32_t mask) {
  insert_field_2(&fields[kind], code, value, mask);
}

// Field value of code, with the bits set in mask cleared first.
uint32_t extract_field_2(const aarch64_field *field, uint32_t code, uint32_t mask);

inline uint32_t extract_field(aarch64_field_kind kind, uint32_t code, uint32_t mask) {
  return extract_field_2(&fields[kind], code, mask);
}

// A part of a field: width bits starting offset bits above the field's lsb.
inline aarch64_field sub_field(aarch64_field_kind kind, int offset, int width) {
  const aarch64_field &f = fields[kind];
  opcodes_assert(offset >= 0 && width > 0 && offset + width <= f.width);
  return aarch64_field{f.lsb + offset, width};
}

// ---------------------------------------------------------------------------
// Operand table queries.
// ---------------------------------------------------------------------------
inline const aarch64_operand *get_operand_from_code(aarch64_opnd code) {
  opcodes_assert(code < AARCH64_NUM_OPERAND_ROWS);
  return &aarch64_operands[code];
}

inline bool operand_has_inserter(const aarch64_operand *operand) {
  return (operand->flags & AARCH64_OPD_F_HAS_INSERTER) != 0;
}

inline bool operand_need_sign_extension(const aarch64_operand *operand) {
  return (operand->flags & AARCH64_OPD_F_SEXT) != 0;
}

inline bool operand_maybe_stack_pointer(const aarch64_operand *operand) {
  return (operand->flags & AARCH64_OPD_F_MAYBE_SP) != 0;
}

// The operand-dependent value (AARCH64_OPD_F_OD) of an operand row.
inline int get_operand_specific_data(const aarch64_operand *operand) {
  return int((operand->flags & AARCH64_OPD_F_OD_MASK) >> AARCH64_OPD_F_OD_LSB);
}

// Sum of the widths of the operand's fields; an operand without fields has
// no width.
int get_operand_fields_width(const aarch64_operand *operand);

inline const aarch64_qualifier_data &qualifier_data(aarch64_opnd_qualifier q) {
  opcodes_assert(q <= AARCH64_OPND_QLF_ERR);
  return aarch64_opnd_qualifiers[q];
}

inline bool qualifier_value_in_range_p(aarch64_opnd_qualifier q) {
  return qualifier_data(q).kind == AARCH64_QLF_KIND_VALUE_IN_RANGE;
}

inline int get_lower_bound(aarch64_opnd_qualifier q) {
  opcodes_assert(qualifier_value_in_range_p(q));
  return qualifier_data(q).data0;
}

inline int get_upper_bound(aarch64_opnd_qualifier q) {
  opcodes_assert(qualifier_value_in_range_p(q));
  return qualifier_data(q).data1;
}

// Base-2 logarithm of a qualifier's element size (1, 2, 4, 8, 16 bytes).
int get_logsz(unsigned size);

inline bool vector_qualifier_p(aarch64_opnd_qualifier q) {
  return q >= AARCH64_OPND_QLF_V_8B && q <= AARCH64_OPND_QLF_V_1Q;
}

inline bool fp_qualifier_p(aarch64_opnd_qualifier q) {
  return q >= AARCH64_OPND_QLF_S_B && q <= AARCH64_OPND_QLF_S_Q;
}

// ---------------------------------------------------------------------------
// Value ranges.
// ---------------------------------------------------------------------------
inline bool value_in_range_p(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

inline bool value_aligned_p(int64_t value, int align) { return (value % align) == 0; }

inline bool value_fit_signed_field_p(int64_t value, unsigned width) {
  opcodes_assert(width > 0 && width < 64);
  int64_t lim = int64_t(1) << (width - 1);
  return value >= -lim && value < lim;
}

inline bool value_fit_unsigned_field_p(int64_t value, unsigned width) {
  opcodes_assert(width > 0 && width < 64);
  int64_t lim = int64_t(1) << width;
  return value >= 0 && value < lim;
}

// Element size of operand 0's qualifier, used by several checks and
// inserters that depend on the destination's width.
inline unsigned operand0_esize(const aarch64_inst *inst) {
  return aarch64_get_qualifier_esize(inst->operands[0].qualifier);
}

// The FP register operand whose qualifier the type field (bits 23:22)
// encodes: operand 1 when it is an FP register, else operand 0.
inline int fptype_operand_index(const aarch64_opcode *opcode) {
  const int idx = aarch64_get_operand_class(opcode->operands[1]) == AARCH64_OPND_CLASS_FP_REG ? 1 : 0;
  opcodes_assert(aarch64_get_operand_class(opcode->operands[idx]) == AARCH64_OPND_CLASS_FP_REG);
  return idx;
}

// The scalar operand whose element size the size field encodes: the source
// when the destination is no scalar register or twice its width, else the
// destination.
inline int ssize_operand_index(const aarch64_opcode *opcode) {
  const aarch64_opnd_qualifier *seq = opcode->qualifiers_list[0];
  auto sisd_esize = [&](int i) -> unsigned {
    if (aarch64_get_operand_class(opcode->operands[i]) != AARCH64_OPND_CLASS_SISD_REG) return 0;
    return aarch64_get_qualifier_esize(seq[i]);
  };
  const unsigned d = sisd_esize(0);
  const unsigned s = sisd_esize(1);
  opcodes_assert(d != 0 || s != 0);
  return (d == 0 || d == 2 * s) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Printing helpers for register lists and memory addresses.
// ---------------------------------------------------------------------------
void print_register_list(char *buf, size_t size, const aarch64_opnd_info *opnd, const char *prefix);
void print_immediate_offset_address(char *buf, size_t size, const aarch64_opnd_info *opnd, const char *base);
void print_register_offset_address(char *buf, size_t size, const aarch64_opnd_info *opnd, const char *base,
                                   const char *offset);

#endif  // OPCODES_AARCH64_OPC_H
