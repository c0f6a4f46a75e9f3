// Operand inserters: for every operand code with the has-inserter flag, a
// function that writes the operand's value into the fields of the word being
// built.  The constraint checks have already accepted the operands, so the
// inserters only transform values (scale, invert, bias, re-pack); what they
// assert are table invariants, not user input.
#include "opcodes/aarch64-opc.h"

#include <initializer_list>

namespace {

// The first kind receives the least significant bits of value, each further
// kind the next bits.
void insert_fields(uint32_t *code, uint64_t value, uint32_t mask, std::initializer_list<aarch64_field_kind> kinds) {
  // The value is handed on unmasked and shifted down by each field's width, so the kinds must be
  // listed from low to high. With a 3-bit kind before a 2-bit one, the value 0b10110 puts 0b110 in
  // the first and 0b10 in the second. The mask goes to insert_field unchanged.
  opcodes_assert(kinds.size() <= 5);
  for (aarch64_field_kind kind : kinds) {
    insert_field(kind, code, value, mask);
    value >>= fields[kind].width;
  }
}

// Inserts value into the operand's own fields; the last field named gets the
// least significant bits.
void insert_all_fields(const aarch64_operand *self, uint32_t *code, uint64_t value) {
  // Counts the used entries first, because the list ends at FLD_NIL or after five entries with no
  // terminator. The second loop needs the last used index to start from.
  int n = 0;
  while (n < 5 && self->fields[n] != FLD_NIL) ++n;
  // Walks backwards because operand rows list their fields from high to low, the opposite of the
  // order insert_fields takes. Swapping the direction would exchange the halves of each split
  // immediate.
  for (int i = n - 1; i >= 0; --i) {
    const aarch64_field_kind kind = self->fields[i];
    insert_field(kind, code, value, 0);
    value >>= fields[kind].width;
  }
}

// Callers pass this mask for fields that can overlap bits the opcode row already fixes, and pass 0
// where the whole field belongs to the operand.
inline uint32_t opcode_mask(const aarch64_inst *inst) { return inst->opcode->mask; }

// ---------------------------------------------------------------------------
// Registers.
// ---------------------------------------------------------------------------
bool aarch64_ins_none(const aarch64_operand *, const aarch64_opnd_info *, uint32_t *, const aarch64_inst *) {
  // Serves the PSB barrier operand, which adds no variable bits to the word. It still returns
  // true, so the caller sees the operand as encoded.
  return true;
}

// Shared by general, floating-point, vector and SVE registers. Only the number is stored, so the
// width or arrangement given by the qualifier has to reach the word some other way.
bool aarch64_ins_regno(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                       const aarch64_inst *) {
  insert_field(self->fields[0], code, info->reg.regno, 0);
  return true;
}

// Writes the register number first, then spreads the lane index over whichever bits the
// instruction class provides. The same index therefore lands in different fields for copy,
// dot-product, SM3 and by-element instructions.
bool aarch64_ins_reglane(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                         const aarch64_inst *inst) {
  insert_field(self->fields[0], code, info->reglane.regno, opcode_mask(inst));
  const aarch64_insn_class iclass = inst->opcode->iclass;
  const uint64_t index = uint64_t(info->reglane.index);
  if (iclass == AARCH64_ICLASS_SIMD_COPY || iclass == AARCH64_ICLASS_SCALAR_COPY) {
    // The lowest set bit of imm5 gives the element size, the bits above it
    // the index; the source of INS (element) keeps its index in imm4.
    const int pos = info->qualifier - AARCH64_OPND_QLF_S_B;
    // pos is the log2 of the element size in bytes, which relies on the scalar qualifiers B, H, S,
    // D and Q being consecutive in the enum. For H with index 3, pos is 1 and imm5 becomes ((3 <<
    // 1) | 1) << 1 = 0b01110.
    opcodes_assert(pos >= 0 && pos <= 4);
    // Only the source lane of the element-to-element form goes to imm4; its destination lane takes
    // the imm5 path and carries the size marker for both. A source H lane 3 gives imm4 = 3 << 1 =
    // 6.
    if (info->type == AARCH64_OPND_En && inst->opcode->operands[0] == AARCH64_OPND_Ed)
      insert_field(FLD_imm4, code, index << pos, 0);
    else
      insert_field(FLD_imm5, code, ((index << 1) | 1) << pos, 0);
  } else if (iclass == AARCH64_ICLASS_DOT_PRODUCT) {
    // A dot product selects a group of four bytes or two halfwords, that is 32 bits, so a 128-bit
    // register has four groups and the index fits in H:L. Index 2 sets H and clears L.
    opcodes_assert(info->qualifier == AARCH64_OPND_QLF_S_4B || info->qualifier == AARCH64_OPND_QLF_S_2H);
    opcodes_assert(index < 4);
    insert_fields(code, index, 0, {FLD_L, FLD_H});
  } else if (iclass == AARCH64_ICLASS_CRYPTO_SM3) {
    opcodes_assert(index < 4);
    insert_field(FLD_SM3_imm2, code, index, 0);
  } else {
    // Multiply by element; a complex number takes two elements.
    const uint64_t i = inst->opcode->op == AARCH64_OP_FCMLA_ELEM ? index * 2 : index;
    // The wider the element, the fewer index bits are needed: H:L:M for halfwords, H:L for words,
    // H alone for doublewords. Halfword index 5 (0b101) sets M and H and clears L. For FCMLA the
    // limits apply to the doubled index, so halfword pair 1 is stored as 2, with only L set.
    switch (info->qualifier) {
      case AARCH64_OPND_QLF_S_H:
        opcodes_assert(i < 8);
        insert_fields(code, i, 0, {FLD_M, FLD_L, FLD_H});
        break;
      case AARCH64_OPND_QLF_S_S:
        opcodes_assert(i < 4);
        insert_fields(code, i, 0, {FLD_L, FLD_H});
        break;
      case AARCH64_OPND_QLF_S_D:
        opcodes_assert(i < 2);
        insert_field(FLD_H, code, i, 0);
        break;
      default:
        opcodes_assert(false);
    }
  }
  return true;
}

// Table-lookup register list. The len field holds the count less one, so four registers are stored
// as 3, and a count of zero must not get here. The registers after the first are implied by the
// encoding.
bool aarch64_ins_reglist(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                         const aarch64_inst *) {
  insert_field(self->fields[0], code, info->reglist.first_regno, 0);
  insert_field(FLD_len, code, info->reglist.num_regs - 1, 0);
  return true;
}

bool aarch64_ins_ldst_reglist(const aarch64_operand *, const aarch64_opnd_info *info, uint32_t *code,
                              const aarch64_inst *inst) {
  insert_field(FLD_Rt, code, info->reglist.first_regno, 0);
  uint32_t value = 0;
  // The opcode-dependent value is the number of elements per structure. Only for one-element
  // structures does the register count pick the opcode, so three registers give 0x6; for two to
  // four elements the structure size alone decides it, and num_regs is not consulted.
  switch (get_opcode_dependent_value(inst->opcode)) {
    case 1:
      switch (info->reglist.num_regs) {
        case 1: value = 0x7; break;
        case 2: value = 0xa; break;
        case 3: value = 0x6; break;
        case 4: value = 0x2; break;
        default: opcodes_assert(false);
      }
      break;
    case 2: value = 0x8; break;
    case 3: value = 0x4; break;
    case 4: value = 0x0; break;
    default: opcodes_assert(false);
  }
  insert_field(FLD_opcode, code, value, 0);
  return true;
}

// Load-and-replicate form. Unlike aarch64_ins_ldst_reglist it leaves the opcode field alone, so
// the register count is not recorded here.
bool aarch64_ins_ldst_reglist_r(const aarch64_operand *, const aarch64_opnd_info *info, uint32_t *code,
                                const aarch64_inst *) {
  insert_field(FLD_Rt, code, info->reglist.first_regno, 0);
  return true;
}

// Single-element loads and stores, where the lane index shares the bits Q:S:size with the element
// size. It is assembled as one 4-bit number, then split, while the upper opcode bits record the
// element size.
bool aarch64_ins_ldst_elemlist(const aarch64_operand *, const aarch64_opnd_info *info, uint32_t *code,
                               const aarch64_inst *) {
  opcodes_assert(info->reglist.has_index);
  insert_field(FLD_Rt, code, info->reglist.first_regno, 0);
  const uint64_t index = uint64_t(info->reglist.index);
  uint64_t qssize = 0;
  uint32_t opcodeh2 = 0;
  // Larger elements need fewer index bits, so the index is shifted up and the low bits left over
  // are zero. Byte lane 11 gives 0b1011: Q = 1, S = 0, size = 0b11. Word lane 3 gives 0b1100: Q =
  // 1, S = 1, size = 0. S and D both use opcodeh2 2, and the extra low 1 bit is what tells D
  // apart.
  switch (info->qualifier) {
    case AARCH64_OPND_QLF_S_B: qssize = index; opcodeh2 = 0; break;
    case AARCH64_OPND_QLF_S_H: qssize = index << 1; opcodeh2 = 1; break;
    case AARCH64_OPND_QLF_S_S: qssize = index << 2; opcodeh2 = 2; break;
    case AARCH64_OPND_QLF_S_D: qssize = (index << 3) | 1; opcodeh2 = 2; break;
    default: opcodes_assert(false);
  }
  // size takes the two low bits, then S, then Q as the top index bit.
  insert_fields(code, qssize, 0, {FLD_vldst_size, FLD_S, FLD_Q});
  // Covers two bits starting at bit 1 of the opcode field, so its lowest bit keeps the value
  // already in the word.
  const aarch64_field opcode_high = sub_field(FLD_ldst_single_opcode, 1, 2);
  insert_field_2(&opcode_high, code, opcodeh2, 0);
  return true;
}

// ---------------------------------------------------------------------------
// Immediates.
// ---------------------------------------------------------------------------
bool aarch64_ins_advsimd_imm_shift(const aarch64_operand *, const aarch64_opnd_info *info, uint32_t *code,
                                   const aarch64_inst *inst) {
  // For vector shifts the standard value has the Q bit at the bottom and the log2 of the element
  // size above it. Scalar shifts have no Q to fill, so their value is used whole as the log2 of
  // the size.
  unsigned v = unsigned(aarch64_get_qualifier_standard_value(info->qualifier));
  if (inst->opcode->iclass == AARCH64_ICLASS_SIMD_SHIFT_IMMEDIATE) {
    insert_field(FLD_Q, code, v & 1, opcode_mask(inst));
    v >>= 1;
  }
  const int64_t shift = info->imm.value;
  // The sum or difference carries both element size and shift, since the position of the leading
  // one in immh:immb gives the size. With v = 2 (32-bit elements) and a shift of 5, a right shift
  // stores 64 - 5 = 59 (0b0111011) and a left shift 32 + 5 = 37 (0b0100101). Right shifts run from
  // 1 to the element width, left shifts from 0 to the width less one, which keeps the leading one
  // in place.
  uint64_t imm;
  if (info->type == AARCH64_OPND_IMM_VLSR)
    imm = uint64_t((int64_t(16) << v) - shift);
  else if (info->type == AARCH64_OPND_IMM_VLSL)
    imm = uint64_t(shift + (int64_t(8) << v));
  else {
    opcodes_assert(false);
    imm = 0;
  }
  // immb takes the low three bits and immh the rest: 59 becomes immb = 0b011 and immh = 0b0111.
  insert_fields(code, imm, 0, {FLD_immb, FLD_immh});
  return true;
}

// General path for plain immediates, including PC-relative offsets. The row's flags say how many
// low bits the encoding omits, and the remaining value is spread over the row's own fields,
// whether one or several.
bool aarch64_ins_imm(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                     const aarch64_inst *) {
  int64_t imm = info->imm.value;
  // The shift is arithmetic, so a negative offset keeps its sign: -8 becomes -2, whose low bits
  // form the two's complement field. The bits shifted out are lost without a check, so the value
  // must already be a multiple of 4, or of 16 for the next flag.
  if (self->flags & AARCH64_OPD_F_SHIFT_BY_2) imm >>= 2;
  if (self->flags & AARCH64_OPD_F_SHIFT_BY_4) imm >>= 4;
  insert_all_fields(self, code, uint64_t(imm));
  return true;
}

// aarch64_ins_imm stores the 16-bit constant; the shift then goes to hw in units of 16 bits. LSL
// #32 gives hw = 2. The amount must be a multiple of 16, as the low four bits are dropped.
bool aarch64_ins_imm_half(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                          const aarch64_inst *inst) {
  aarch64_ins_imm(self, info, code, inst);
  insert_field(FLD_hw, code, uint64_t(info->shifter.amount) >> 4, 0);
  return true;
}

bool aarch64_ins_advsimd_imm_modified(const aarch64_operand *, const aarch64_opnd_info *info, uint32_t *code,
                                      const aarch64_inst *inst) {
  // The element size comes from the destination operand, not from the immediate, and it decides
  // both how the value is packed and which cmode bits hold the shift.
  const unsigned esize = operand0_esize(inst);
  uint64_t imm = uint64_t(info->imm.value);
  // A 64-bit element holds eight bytes that are each 0x00 or 0xff, and the word stores one bit per
  // byte. 0xff00ff00ff00ff00 shrinks to 0xaa. Floating-point constants skip this step because
  // their value is not a byte mask.
  if (!info->imm.is_fp && esize == 8) {
    const int shrunk = aarch64_shrink_expanded_imm8(imm);
    opcodes_assert(shrunk >= 0);
    imm = uint64_t(shrunk);
  }
  // The eight bits sit in two separate fields: for 0xaa, defgh receives 0b01010 and abc receives
  // 0b101.
  insert_fields(code, imm, 0, {FLD_defgh, FLD_abc});
  const uint64_t amount = uint64_t(info->shifter.amount);
  // Only the shift-dependent bits of cmode are written; its other bits stay as they are in the
  // word.
  switch (info->shifter.kind) {
    case AARCH64_MOD_NONE:
      break;
    case AARCH64_MOD_LSL:
      switch (esize) {
        case 1:
          break;  // LSL #0 is implicit
        // Halfwords allow LSL #0 or #8, so one cmode bit is enough: 8 >> 3 = 1.
        case 2: {
          const aarch64_field f = sub_field(FLD_cmode, 1, 1);
          insert_field_2(&f, code, amount >> 3, 0);
          break;
        }
        // Words allow LSL #0, #8, #16 or #24, which become 0 to 3 in two cmode bits: 24 >> 3 = 3.
        case 4: {
          const aarch64_field f = sub_field(FLD_cmode, 1, 2);
          insert_field_2(&f, code, amount >> 3, 0);
          break;
        }
        default:
          opcodes_assert(false);
      }
      break;
    // The ones-shifting form allows only 8 and 16, stored as 0 and 1 in the lowest cmode bit. A
    // shift by 3, as for LSL, would not give those values.
    case AARCH64_MOD_MSL: {
      const aarch64_field f = sub_field(FLD_cmode, 0, 1);
      insert_field_2(&f, code, amount >> 4, 0);
      break;
    }
    default:
      opcodes_assert(false);
  }
  return true;
}

// No floating-point conversion happens here: imm.value must already hold the encoded constant.
// That differs from the SVE one-bit constants further down, which compare against a
// single-precision bit pattern.
bool aarch64_ins_fpimm(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                       const aarch64_inst *) {
  insert_all_fields(self, code, uint64_t(info->imm.value));
  return true;
}

bool aarch64_ins_imm_rotate1(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                             const aarch64_inst *inst) {
  // Maps 90 to 0 and 270 to 1. The integer division would also turn 180 into 0 and pass the
  // assertion, so only those two angles may arrive here.
  const uint64_t rot = uint64_t((info->imm.value - 90) / 180);
  opcodes_assert(rot < 2);
  insert_field(self->fields[0], code, rot, opcode_mask(inst));
  return true;
}

bool aarch64_ins_imm_rotate2(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                             const aarch64_inst *inst) {
  // Maps 0, 90, 180 and 270 to 0 through 3. Angles that are not multiples of 90 would be rounded
  // down, so they must be refused earlier.
  const uint64_t rot = uint64_t(info->imm.value / 90);
  opcodes_assert(rot < 4);
  insert_field(self->fields[0], code, rot, opcode_mask(inst));
  return true;
}

// The scale field holds 64 minus the number of fraction bits: 16 fraction bits are stored as 48.
// The same formula serves 32-bit and 64-bit registers.
bool aarch64_ins_fbits(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                       const aarch64_inst *) {
  insert_field(self->fields[0], code, uint64_t(64 - info->imm.value), 0);
  return true;
}

// Add and subtract immediate. The shift amount shrinks to one flag, so any non-zero amount means
// LSL #12, and the immediate is stored as written before shifting: #1, LSL #12 gives flag 1 and
// immediate 1.
bool aarch64_ins_aimm(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                      const aarch64_inst *) {
  insert_field(self->fields[0], code, info->shifter.amount ? 1 : 0, 0);
  insert_field(self->fields[1], code, uint64_t(info->imm.value), 0);
  return true;
}

// Common part of the logical-immediate inserters. It looks the pattern up in the table behind
// aarch64_logical_immediate_p, using operand 0 for the element size, and stores the encoding that
// comes back.
bool aarch64_ins_limm_1(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                        const aarch64_inst *inst, bool invert_p) {
  uint64_t imm = uint64_t(info->imm.value);
  // Inverting all 64 bits also works for narrower elements, because the lookup accepts upper bits
  // that are all ones. For a 4-byte element 0xff becomes 0xffffffffffffff00, which is treated as
  // 0xffffff00 and encodes as N = 0, immr = 24, imms = 23.
  if (invert_p) imm = ~imm;
  uint32_t encoding = 0;
  const bool ok = aarch64_logical_immediate_p(imm, int(operand0_esize(inst)), &encoding);
  opcodes_assert(ok);
  // The encoding is N:immr:imms with imms lowest, while the operand row lists its fields from high
  // to low, hence the reversed order.
  insert_fields(code, encoding, 0, {self->fields[2], self->fields[1], self->fields[0]});
  return true;
}

// BIC with an immediate has no encoding of its own: it is AND with the complement. The inversion
// therefore depends on the opcode's op, and other instructions using this operand store the value
// as given.
bool aarch64_ins_limm(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                      const aarch64_inst *inst) {
  return aarch64_ins_limm_1(self, info, code, inst, inst->opcode->op == AARCH64_OP_BIC_IMM);
}

// For operands that always name the complement of the stored mask, whatever the opcode; contrast
// aarch64_ins_limm, which inverts only for BIC.
bool aarch64_ins_inv_limm(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                          const aarch64_inst *inst) {
  return aarch64_ins_limm_1(self, info, code, inst, true);
}

// ---------------------------------------------------------------------------
// Loads and stores.
// ---------------------------------------------------------------------------
bool aarch64_ins_ft(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                    const aarch64_inst *inst) {
  // The floating-point data register must be the first operand. Its qualifier gives the access
  // size, and that has to be written here because it is part of the encoding.
  opcodes_assert(info->idx == 0);
  insert_field(self->fields[0], code, info->reg.regno, 0);
  // Pair and literal loads use a compact size code, 0, 1 or 2 for S, D and Q, and have no B or H
  // form. The other classes spread the standard value over size and opc1, so a value of 4 leaves
  // size at 0 and sets opc1.
  switch (inst->opcode->iclass) {
    case AARCH64_ICLASS_LDST_NONTEMPORAL_PAIR:
    case AARCH64_ICLASS_LDST_PAIR_OFFSET:
    case AARCH64_ICLASS_LDST_PAIR_INDEXED:
    case AARCH64_ICLASS_LOAD_LITERAL: {
      uint32_t value = 0;
      switch (info->qualifier) {
        case AARCH64_OPND_QLF_S_S: value = 0; break;
        case AARCH64_OPND_QLF_S_D: value = 1; break;
        case AARCH64_OPND_QLF_S_Q: value = 2; break;
        default: opcodes_assert(false);
      }
      insert_field(FLD_ldst_size, code, value, 0);
      break;
    }
    default:
      insert_fields(code, uint64_t(aarch64_get_qualifier_standard_value(info->qualifier)), 0,
                    {FLD_ldst_size, FLD_opc1});
      break;
  }
  return true;
}

// Base register only. Nothing of an offset is stored, so an address that has one must not be
// routed to this inserter.
bool aarch64_ins_addr_simple(const aarch64_operand *, const aarch64_opnd_info *info, uint32_t *code,
                             const aarch64_inst *) {
  insert_field(FLD_Rn, code, info->addr.base_regno, 0);
  return true;
}

bool aarch64_ins_addr_regoff(const aarch64_operand *, const aarch64_opnd_info *info, uint32_t *code,
                             const aarch64_inst *) {
  insert_field(FLD_Rn, code, info->addr.base_regno, 0);
  insert_field(FLD_Rm, code, info->addr.offset.regno, 0);
  // The option field has no code of its own for LSL; a 64-bit index shifted left is encoded as
  // UXTX. Only the local copy changes, so the operand record still says LSL.
  aarch64_modifier_kind kind = info->shifter.kind;
  if (kind == AARCH64_MOD_LSL) kind = AARCH64_MOD_UXTX;
  insert_field(FLD_option, code, aarch64_get_operand_modifier_value(kind), 0);
  uint32_t s;
  // S normally says whether the index is scaled by the access size, which a non-zero amount shows:
  // LSL #1 on a halfword sets it. For bytes the scale is 0 either way, so S instead records
  // whether an amount was written, keeping [x0, x1] and [x0, x1, lsl #0] distinct.
  if (info->qualifier == AARCH64_OPND_QLF_S_B)
    s = info->shifter.operator_present && info->shifter.amount_present;
  else
    s = info->shifter.amount != 0;
  insert_field(FLD_S, code, s, 0);
  return true;
}

// The offset is stored unscaled, widened as a signed number first so that negative values keep
// their two's complement bits. fields[2] is the writeback bit and is touched only for the
// pre-indexed form.
bool aarch64_ins_addr_offset(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                             const aarch64_inst *) {
  insert_field(self->fields[0], code, info->addr.base_regno, 0);
  insert_field(self->fields[1], code, uint64_t(int64_t(info->addr.offset.imm)), 0);
  if (info->addr.writeback) {
    opcodes_assert(info->addr.preind && !info->addr.postind);
    insert_field(self->fields[2], code, 1, 0);
  }
  return true;
}

bool aarch64_ins_addr_simm(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                           const aarch64_inst *inst) {
  insert_field(FLD_Rn, code, info->addr.base_regno, 0);
  int64_t imm = info->addr.offset.imm;
  // Pair offsets (imm7) and tag offsets count in units of the access size; the other forms store
  // bytes. A pair of 8-byte registers at offset -16 stores -2. For this operand kind fields[0] is
  // the immediate, not the base register, which goes to Rn.
  if (self->fields[0] == FLD_imm7 || info->qualifier == AARCH64_OPND_QLF_imm_tag)
    imm >>= get_logsz(aarch64_get_qualifier_esize(info->qualifier));
  insert_field(self->fields[0], code, uint64_t(imm), 0);
  if (info->addr.writeback) {
    // These classes have no writeback form, so an operand that asks for it here means the wrong
    // row was chosen.
    switch (inst->opcode->iclass) {
      case AARCH64_ICLASS_LDST_UNSCALED:
      case AARCH64_ICLASS_LDST_NONTEMPORAL_PAIR:
      case AARCH64_ICLASS_LDST_PAIR_OFFSET:
      case AARCH64_ICLASS_LDST_UNPRIVILEGED:
        opcodes_assert(false);
        break;
      default:
        break;
    }
    // Writeback must be exactly one of pre- or post-indexed. Only pre-indexing sets the bit in
    // fields[1]; post-indexing leaves it clear.
    opcodes_assert(info->addr.preind != info->addr.postind);
    if (info->addr.preind) insert_field(self->fields[1], code, 1, 0);
  }
  return true;
}

bool aarch64_ins_addr_simm10(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                             const aarch64_inst *) {
  insert_field(self->fields[0], code, info->addr.base_regno, 0);
  // The offset counts in 8-byte units and the resulting 10-bit number is split: bit 9, the sign,
  // goes to fields[1] and the low nine bits to fields[2]. An offset of -4096 becomes -512, so the
  // sign bit is 1 and the low nine bits are 0.
  const int64_t imm = int64_t(info->addr.offset.imm) >> 3;
  insert_field(self->fields[1], code, uint64_t(imm >> 9), 0);
  insert_field(self->fields[2], code, uint64_t(imm), 0);
  if (info->addr.writeback) {
    opcodes_assert(info->addr.preind && !info->addr.postind);
    insert_field(self->fields[3], code, 1, 0);
  }
  return true;
}

bool aarch64_ins_addr_uimm12(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                             const aarch64_inst *) {
  // The unsigned offset is scaled by the access size taken from the qualifier: offset 32 with an
  // 8-byte access stores 4. An offset that is not a multiple of the size would lose its low bits
  // here.
  const int shift = get_logsz(aarch64_get_qualifier_esize(info->qualifier));
  insert_field(self->fields[0], code, info->addr.base_regno, 0);
  insert_field(self->fields[1], code, uint64_t(int64_t(info->addr.offset.imm) >> shift), 0);
  return true;
}

bool aarch64_ins_simd_addr_post(const aarch64_operand *, const aarch64_opnd_info *info, uint32_t *code,
                                const aarch64_inst *) {
  insert_field(FLD_Rn, code, info->addr.base_regno, 0);
  // Register number 31 in Rm selects the immediate form of post-increment. The increment itself is
  // not stored, because it equals the number of bytes transferred, so its value must have been
  // checked before.
  insert_field(FLD_Rm, code, info->addr.offset.is_reg ? info->addr.offset.regno : 31, 0);
  return true;
}

// ---------------------------------------------------------------------------
// Conditions and system operands.
// ---------------------------------------------------------------------------
bool aarch64_ins_cond(const aarch64_operand *, const aarch64_opnd_info *info, uint32_t *code,
                      const aarch64_inst *) {
  // cond points at a condition record and must not be null; only its value goes into the word.
  insert_field(FLD_cond, code, info->cond->value, 0);
  return true;
}

// Encodes the register number and, for register moves, also checks the direction of access against
// the register's flags. The check only adds a note: the fields are written and true is returned in
// either case.
bool aarch64_ins_sysreg(const aarch64_operand *, const aarch64_opnd_info *info, uint32_t *code,
                        const aarch64_inst *inst, aarch64_operand_error *detail) {
  if (inst->opcode->iclass == AARCH64_ICLASS_SYSTEM) {
    const uint64_t access = inst->opcode->flags & (AARCH64_F_SYS_READ | AARCH64_F_SYS_WRITE);
    const uint32_t reg_flags = info->sysreg.flags & (AARCH64_SYSREG_F_REG_READ | AARCH64_SYSREG_F_REG_WRITE);
    const char *note = nullptr;
    // A register with neither flag set has no recorded restriction, so it gets no note in either
    // direction. Examples are a read from a write-only register and a write to a read-only one.
    if (access == AARCH64_F_SYS_READ && reg_flags != 0 && reg_flags != AARCH64_SYSREG_F_REG_READ)
      note = _("specified register cannot be read from");
    else if (access == AARCH64_F_SYS_WRITE && (reg_flags & AARCH64_SYSREG_F_REG_READ))
      note = _("specified register cannot be written to");
    // Marked non-fatal so that the caller can report it as a warning while still using the word.
    // With a null detail the note is dropped.
    if (note && detail) {
      detail->kind = AARCH64_OPERR_SYNTAX;
      detail->index = info->idx;
      detail->error = note;
      detail->non_fatal = 1;
    }
  }
  // The packed value is op0:op1:CRn:CRm:op2, with op2 in the low three bits. 0xc000 gives op0 = 3
  // and zero elsewhere. Five kinds is the most insert_fields accepts.
  insert_fields(code, info->sysreg.value, opcode_mask(inst), {FLD_op2, FLD_CRm, FLD_CRn, FLD_op1, FLD_op0});
  return true;
}

bool aarch64_ins_pstatefield(const aarch64_operand *, const aarch64_opnd_info *info, uint32_t *code,
                             const aarch64_inst *inst) {
  // The value is op1:op2 with op2 in the low three bits, so 0x1e becomes op1 = 3 and op2 = 6.
  insert_fields(code, info->pstatefield, opcode_mask(inst), {FLD_op2, FLD_op1});
  return true;
}

bool aarch64_ins_sysins_op(const aarch64_operand *, const aarch64_opnd_info *info, uint32_t *code,
                           const aarch64_inst *inst) {
  // Same layout as a system register number but without op0, which these instructions do not take
  // from the operand.
  insert_fields(code, info->sysins_op->value, opcode_mask(inst), {FLD_op2, FLD_CRm, FLD_CRn, FLD_op1});
  return true;
}

bool aarch64_ins_barrier(const aarch64_operand *, const aarch64_opnd_info *info, uint32_t *code,
                         const aarch64_inst *) {
  // Shared by the data barriers and ISB. The option goes to CRm, and barrier must point at a
  // record even where the assembly text left the option out.
  insert_field(FLD_CRm, code, info->barrier->value, 0);
  return true;
}

bool aarch64_ins_prfop(const aarch64_operand *, const aarch64_opnd_info *info, uint32_t *code,
                       const aarch64_inst *) {
  // A prefetch has no transfer register, so the operation code takes the place of Rt.
  insert_field(FLD_Rt, code, info->prfop->value, 0);
  return true;
}

bool aarch64_ins_hint(const aarch64_operand *, const aarch64_opnd_info *info, uint32_t *code,
                      const aarch64_inst *) {
  // The hint number is CRm:op2. The number 34 (0b100010) gives op2 = 2 and CRm = 4.
  insert_fields(code, info->hint_option->value, 0, {FLD_op2, FLD_CRm});
  return true;
}

// ---------------------------------------------------------------------------
// Shifted and extended registers.
// ---------------------------------------------------------------------------
bool aarch64_ins_reg_extended(const aarch64_operand *, const aarch64_opnd_info *info, uint32_t *code,
                              const aarch64_inst *) {
  insert_field(FLD_Rm, code, info->reg.regno, 0);
  aarch64_modifier_kind kind = info->shifter.kind;
  // LSL is only another spelling of the zero extension that keeps the full register width, so it
  // becomes UXTW for a W register and UXTX otherwise. Choosing the wrong one would change the
  // operand width in the encoding.
  if (kind == AARCH64_MOD_LSL) kind = info->qualifier == AARCH64_OPND_QLF_W ? AARCH64_MOD_UXTW : AARCH64_MOD_UXTX;
  insert_field(FLD_option, code, aarch64_get_operand_modifier_value(kind), 0);
  insert_field(FLD_imm3, code, uint64_t(info->shifter.amount), 0);
  return true;
}

// Here LSL has its own code in the shift field, so no kind is replaced, unlike in
// aarch64_ins_reg_extended. The amount is stored as written.
bool aarch64_ins_reg_shifted(const aarch64_operand *, const aarch64_opnd_info *info, uint32_t *code,
                             const aarch64_inst *) {
  insert_field(FLD_Rm, code, info->reg.regno, 0);
  insert_field(FLD_shift, code, aarch64_get_operand_modifier_value(info->shifter.kind), 0);
  insert_field(FLD_imm6, code, uint64_t(info->shifter.amount), 0);
  return true;
}

// ---------------------------------------------------------------------------
// SVE.
// ---------------------------------------------------------------------------
int64_t scaled_offset(const aarch64_opnd_info *info, int64_t factor) { return info->addr.offset.imm / factor; }

// Offsets in vector lengths for accesses of one to four registers. The operand-specific data is
// the register count less one, so with data 1 an offset of 6 is stored as 3. The offset must be an
// exact multiple, since scaled_offset truncates.
bool aarch64_ins_sve_addr_ri_s4xvl(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                                   const aarch64_inst *) {
  insert_field(self->fields[0], code, info->addr.base_regno, 0);
  insert_field(FLD_SVE_imm4, code, uint64_t(scaled_offset(info, 1 + get_operand_specific_data(self))), 0);
  return true;
}

// Same scaling as the s4xvl form, with a wider 6-bit offset field.
bool aarch64_ins_sve_addr_ri_s6xvl(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                                   const aarch64_inst *) {
  insert_field(self->fields[0], code, info->addr.base_regno, 0);
  insert_field(FLD_SVE_imm6, code, uint64_t(scaled_offset(info, 1 + get_operand_specific_data(self))), 0);
  return true;
}

bool aarch64_ins_sve_addr_ri_s9xvl(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                                   const aarch64_inst *) {
  insert_field(self->fields[0], code, info->addr.base_regno, 0);
  // The nine-bit offset is split, the low three bits to imm3 and the upper six to SVE_imm6: 13
  // (0b1101) gives imm3 = 5 and SVE_imm6 = 1.
  insert_fields(code, uint64_t(scaled_offset(info, 1 + get_operand_specific_data(self))), 0,
                {FLD_imm3, FLD_SVE_imm6});
  return true;
}

// Byte offsets scaled by a power of two. Here the operand-specific data is a log2, not a count as
// in the xVL forms: with data 4 an offset of -32 is stored as -2.
bool aarch64_ins_sve_addr_ri_s4(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                                const aarch64_inst *) {
  insert_field(self->fields[0], code, info->addr.base_regno, 0);
  insert_field(FLD_SVE_imm4, code, uint64_t(scaled_offset(info, int64_t(1) << get_operand_specific_data(self))), 0);
  return true;
}

// Scaled like the s4 form, for offsets that are unsigned: with data 3, offset 40 is stored as 5.
bool aarch64_ins_sve_addr_ri_u6(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                                const aarch64_inst *) {
  insert_field(self->fields[0], code, info->addr.base_regno, 0);
  insert_field(FLD_SVE_imm6, code, uint64_t(scaled_offset(info, int64_t(1) << get_operand_specific_data(self))), 0);
  return true;
}

// Only the two register numbers are stored. The shift belongs to the operand kind and has to be
// fixed by the row, so info->shifter is not read.
bool aarch64_ins_sve_addr_rr_lsl(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                                 const aarch64_inst *) {
  insert_field(self->fields[0], code, info->addr.base_regno, 0);
  insert_field(self->fields[1], code, info->addr.offset.regno, 0);
  return true;
}

bool aarch64_ins_sve_addr_rz_xtw(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                                 const aarch64_inst *) {
  insert_field(self->fields[0], code, info->addr.base_regno, 0);
  insert_field(self->fields[1], code, info->addr.offset.regno, 0);
  // One bit selects the extension: 0 for UXTW, 1 for everything else, which must therefore be
  // SXTW.
  insert_field(self->fields[2], code, info->shifter.kind == AARCH64_MOD_UXTW ? 0 : 1, 0);
  return true;
}

// Vector base plus immediate: base_regno is the number of a vector register here, and the offset
// is divided by the element scale before it is stored in five bits.
bool aarch64_ins_sve_addr_zi_u5(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                                const aarch64_inst *) {
  insert_field(self->fields[0], code, info->addr.base_regno, 0);
  insert_field(FLD_imm5, code, uint64_t(scaled_offset(info, int64_t(1) << get_operand_specific_data(self))), 0);
  return true;
}

// Vector plus vector addresses; the LSL, SXTW and UXTW forms differ only in
// their fixed bits.
bool aarch64_ins_sve_addr_zz(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                             const aarch64_inst *) {
  insert_field(self->fields[0], code, info->addr.base_regno, 0);
  insert_field(self->fields[1], code, info->addr.offset.regno, 0);
  // The shift amount, 0 to 3, is stored directly. It is the only part of the modifier written
  // here.
  insert_field(FLD_SVE_msz, code, uint64_t(info->shifter.amount), 0);
  return true;
}

bool aarch64_ins_sve_aimm(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                          const aarch64_inst *) {
  const int64_t value = info->imm.value;
  uint64_t imm;
  // Bit 8 of the 9-bit result is the LSL #8 flag. With an explicit shift the value is already the
  // unshifted byte. Without one, a non-zero multiple of 256 is folded: 0x1200 becomes 0x112, and
  // -256 becomes 0x1ff. Zero is excluded from the folding so that plain #0 keeps the unshifted
  // encoding.
  if (info->shifter.amount == 8)
    imm = uint64_t(value & 0xff) | 256;
  else if (value != 0 && (value & 0xff) == 0)
    imm = uint64_t((value / 256) & 0xff) | 256;
  else
    imm = uint64_t(value & 0xff);
  insert_all_fields(self, code, imm);
  return true;
}

bool aarch64_ins_sve_index(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                           const aarch64_inst *) {
  const unsigned esize = aarch64_get_qualifier_esize(info->qualifier);
  insert_field(self->fields[0], code, info->reglane.regno, 0);
  // The lowest set bit marks the element size and the bits above it hold the index. Halfword index
  // 20 gives 41 * 2 = 82 (0b1010010), so imm5 = 0b10010 and tszh = 0b10.
  insert_fields(code, (uint64_t(info->reglane.index) * 2 + 1) * esize, 0, {FLD_imm5, FLD_SVE_tszh});
  return true;
}

bool aarch64_ins_sve_quad_index(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                                const aarch64_inst *) {
  // The operand-specific data is the number of bits for the register, with the index packed above
  // it. With 3 bits, z5 and index 2 give (2 << 3) + 5 = 21. The assertion matters because a larger
  // register number would carry into the index.
  const int reg_bits = get_operand_specific_data(self);
  opcodes_assert(info->reglane.regno < (1u << reg_bits));
  insert_all_fields(self, code, (uint64_t(info->reglane.index) << reg_bits) + info->reglane.regno);
  return true;
}

// Only the first register is stored; the list length must already be settled by the chosen row.
bool aarch64_ins_sve_reglist(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                             const aarch64_inst *) {
  insert_field(self->fields[0], code, info->reglist.first_regno, 0);
  return true;
}

bool aarch64_ins_sve_scale(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                           const aarch64_inst *) {
  insert_all_fields(self, code, uint64_t(info->imm.value));
  // The multiplier is stored less one, so MUL #16 becomes 15. The amount must be at least 1 even
  // when no multiplier was written, which means the default has to be filled in beforehand.
  insert_field(FLD_SVE_imm4, code, uint64_t(info->shifter.amount - 1), 0);
  return true;
}

bool aarch64_ins_sve_shlimm(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                            const aarch64_inst *inst) {
  // The element size is taken from the operand just before the immediate, so the shift cannot come
  // first. The size in bits is added to the shift: a halfword shift of 3 stores 16 + 3 = 19, and
  // the leading one marks the size.
  opcodes_assert(info->idx > 0);
  const int64_t esize = aarch64_get_qualifier_esize(inst->operands[info->idx - 1].qualifier);
  insert_all_fields(self, code, uint64_t(8 * esize + info->imm.value));
  return true;
}

bool aarch64_ins_sve_shrimm(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                            const aarch64_inst *inst) {
  // The operand-specific data says how many operands back the one with the element size lies.
  // Twice the width in bits minus the shift is stored: for halfwords, a shift of 3 gives 32 - 3 =
  // 29, and shifts 1 to 16 give 31 down to 16, so the leading one stays in the same place.
  const int back = get_operand_specific_data(self);
  opcodes_assert(info->idx >= back);
  const int64_t esize = aarch64_get_qualifier_esize(inst->operands[info->idx - back].qualifier);
  insert_all_fields(self, code, uint64_t(16 * esize - info->imm.value));
  return true;
}

bool aarch64_ins_sve_float_half_one(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                                    const aarch64_inst *) {
  // 0x3f000000 is 0.5 in single precision. Every other value is stored as 1, meaning 1.0, so the
  // constant must have been checked before.
  insert_field(self->fields[0], code, info->imm.value == 0x3f000000 ? 0 : 1, 0);
  return true;
}

bool aarch64_ins_sve_float_half_two(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                                    const aarch64_inst *) {
  // Same test as the half-or-one form, but here the set bit stands for 2.0.
  insert_field(self->fields[0], code, info->imm.value == 0x3f000000 ? 0 : 1, 0);
  return true;
}

bool aarch64_ins_sve_float_zero_one(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                                    const aarch64_inst *) {
  // Positive zero has an all-zero bit pattern, so it compares equal to 0; any other pattern is
  // encoded as one.
  insert_field(self->fields[0], code, info->imm.value == 0 ? 0 : 1, 0);
  return true;
}

}  // namespace

// Routes an operand to the inserter for its kind. Each inserter returns true, so impossible values
// show up as failed assertions rather than as a false result. errors is passed on only for system
// registers, the one kind that can leave a note.
bool aarch64_insert_operand(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                            const aarch64_inst *inst, aarch64_operand_error *errors) {
  // The operand code is the row's position in aarch64_operands, so self must point into that
  // array; a copy of a row would yield a meaningless index.
  const auto key = aarch64_opnd(self - aarch64_operands);
  switch (key) {
    case AARCH64_OPND_BARRIER_PSB:
      return aarch64_ins_none(self, info, code, inst);

    case AARCH64_OPND_Rd: case AARCH64_OPND_Rn: case AARCH64_OPND_Rm: case AARCH64_OPND_Rt:
    case AARCH64_OPND_Rt2: case AARCH64_OPND_Rt_SP: case AARCH64_OPND_Rs: case AARCH64_OPND_Ra:
    case AARCH64_OPND_Rt_SYS: case AARCH64_OPND_Rd_SP: case AARCH64_OPND_Rn_SP: case AARCH64_OPND_Rm_SP:
    case AARCH64_OPND_Fd: case AARCH64_OPND_Fn: case AARCH64_OPND_Fm: case AARCH64_OPND_Fa:
    case AARCH64_OPND_Ft2: case AARCH64_OPND_Sd: case AARCH64_OPND_Sn: case AARCH64_OPND_Sm:
    case AARCH64_OPND_Va: case AARCH64_OPND_Vd: case AARCH64_OPND_Vn: case AARCH64_OPND_Vm:
    case AARCH64_OPND_VdD1: case AARCH64_OPND_VnD1:
    case AARCH64_OPND_SVE_Pd: case AARCH64_OPND_SVE_Pg3: case AARCH64_OPND_SVE_Pg4_5:
    case AARCH64_OPND_SVE_Pg4_10: case AARCH64_OPND_SVE_Pg4_16: case AARCH64_OPND_SVE_Pm:
    case AARCH64_OPND_SVE_Pn: case AARCH64_OPND_SVE_Pt: case AARCH64_OPND_SVE_Rm:
    case AARCH64_OPND_SVE_Rn_SP: case AARCH64_OPND_SVE_VZn: case AARCH64_OPND_SVE_Vd:
    case AARCH64_OPND_SVE_Vm: case AARCH64_OPND_SVE_Vn: case AARCH64_OPND_SVE_Za_5:
    case AARCH64_OPND_SVE_Za_16: case AARCH64_OPND_SVE_Zd: case AARCH64_OPND_SVE_Zm_5:
    case AARCH64_OPND_SVE_Zm_16: case AARCH64_OPND_SVE_Zn: case AARCH64_OPND_SVE_Zt:
      return aarch64_ins_regno(self, info, code, inst);

    case AARCH64_OPND_Ed: case AARCH64_OPND_En: case AARCH64_OPND_Em: case AARCH64_OPND_Em16:
    case AARCH64_OPND_SM3_IMM2:
      return aarch64_ins_reglane(self, info, code, inst);

    case AARCH64_OPND_LVn:
      return aarch64_ins_reglist(self, info, code, inst);
    case AARCH64_OPND_LVt:
      return aarch64_ins_ldst_reglist(self, info, code, inst);
    case AARCH64_OPND_LVt_AL:
      return aarch64_ins_ldst_reglist_r(self, info, code, inst);
    case AARCH64_OPND_LEt:
      return aarch64_ins_ldst_elemlist(self, info, code, inst);

    case AARCH64_OPND_IMM_VLSL: case AARCH64_OPND_IMM_VLSR:
      return aarch64_ins_advsimd_imm_shift(self, info, code, inst);

    // These kinds differ only in their fields and shift flags, both read from the operand row, so
    // one inserter serves them all.
    case AARCH64_OPND_CRn: case AARCH64_OPND_CRm: case AARCH64_OPND_IDX: case AARCH64_OPND_MASK:
    case AARCH64_OPND_IMMR: case AARCH64_OPND_IMMS: case AARCH64_OPND_WIDTH: case AARCH64_OPND_IMM:
    case AARCH64_OPND_IMM_2: case AARCH64_OPND_UIMM3_OP1: case AARCH64_OPND_UIMM3_OP2:
    case AARCH64_OPND_UIMM4: case AARCH64_OPND_UIMM4_ADDG: case AARCH64_OPND_UIMM7:
    case AARCH64_OPND_UIMM10: case AARCH64_OPND_BIT_NUM: case AARCH64_OPND_EXCEPTION:
    case AARCH64_OPND_UNDEFINED: case AARCH64_OPND_CCMP_IMM: case AARCH64_OPND_SIMM5:
    case AARCH64_OPND_NZCV: case AARCH64_OPND_ADDR_PCREL14: case AARCH64_OPND_ADDR_PCREL19:
    case AARCH64_OPND_ADDR_PCREL21: case AARCH64_OPND_ADDR_PCREL26: case AARCH64_OPND_SVE_PATTERN:
    case AARCH64_OPND_SVE_PRFOP: case AARCH64_OPND_SVE_SIMM5: case AARCH64_OPND_SVE_SIMM5B:
    case AARCH64_OPND_SVE_SIMM6: case AARCH64_OPND_SVE_SIMM8: case AARCH64_OPND_SVE_UIMM3:
    case AARCH64_OPND_SVE_UIMM7: case AARCH64_OPND_SVE_UIMM8: case AARCH64_OPND_SVE_UIMM8_53:
    case AARCH64_OPND_TME_UIMM16:
      return aarch64_ins_imm(self, info, code, inst);

    case AARCH64_OPND_HALF:
      return aarch64_ins_imm_half(self, info, code, inst);
    case AARCH64_OPND_SIMD_IMM: case AARCH64_OPND_SIMD_IMM_SFT: case AARCH64_OPND_SIMD_FPIMM:
      return aarch64_ins_advsimd_imm_modified(self, info, code, inst);
    case AARCH64_OPND_FPIMM: case AARCH64_OPND_SVE_FPIMM8:
      return aarch64_ins_fpimm(self, info, code, inst);
    case AARCH64_OPND_IMM_ROT3: case AARCH64_OPND_SVE_IMM_ROT1: case AARCH64_OPND_SVE_IMM_ROT3:
      return aarch64_ins_imm_rotate1(self, info, code, inst);
    case AARCH64_OPND_IMM_ROT1: case AARCH64_OPND_IMM_ROT2: case AARCH64_OPND_SVE_IMM_ROT2:
      return aarch64_ins_imm_rotate2(self, info, code, inst);
    case AARCH64_OPND_FBITS:
      return aarch64_ins_fbits(self, info, code, inst);
    case AARCH64_OPND_AIMM:
      return aarch64_ins_aimm(self, info, code, inst);
    case AARCH64_OPND_LIMM: case AARCH64_OPND_SVE_LIMM:
      return aarch64_ins_limm(self, info, code, inst);
    case AARCH64_OPND_SVE_INV_LIMM:
      return aarch64_ins_inv_limm(self, info, code, inst);
    // The MOV form takes the value as written, so it uses the plain inserter and not the inverting
    // one.
    case AARCH64_OPND_SVE_LIMM_MOV:
      return aarch64_ins_limm(self, info, code, inst);

    case AARCH64_OPND_Ft:
      return aarch64_ins_ft(self, info, code, inst);
    case AARCH64_OPND_ADDR_SIMPLE: case AARCH64_OPND_SIMD_ADDR_SIMPLE:
      return aarch64_ins_addr_simple(self, info, code, inst);
    case AARCH64_OPND_ADDR_REGOFF:
      return aarch64_ins_addr_regoff(self, info, code, inst);
    case AARCH64_OPND_ADDR_OFFSET:
      return aarch64_ins_addr_offset(self, info, code, inst);
    case AARCH64_OPND_ADDR_SIMM7: case AARCH64_OPND_ADDR_SIMM9: case AARCH64_OPND_ADDR_SIMM9_2:
    case AARCH64_OPND_ADDR_SIMM11: case AARCH64_OPND_ADDR_SIMM13:
      return aarch64_ins_addr_simm(self, info, code, inst);
    case AARCH64_OPND_ADDR_SIMM10:
      return aarch64_ins_addr_simm10(self, info, code, inst);
    case AARCH64_OPND_ADDR_UIMM12:
      return aarch64_ins_addr_uimm12(self, info, code, inst);
    case AARCH64_OPND_SIMD_ADDR_POST:
      return aarch64_ins_simd_addr_post(self, info, code, inst);

    case AARCH64_OPND_COND: case AARCH64_OPND_COND1:
      return aarch64_ins_cond(self, info, code, inst);
    case AARCH64_OPND_SYSREG:
      return aarch64_ins_sysreg(self, info, code, inst, errors);
    case AARCH64_OPND_PSTATEFIELD:
      return aarch64_ins_pstatefield(self, info, code, inst);
    case AARCH64_OPND_SYSREG_AT: case AARCH64_OPND_SYSREG_DC: case AARCH64_OPND_SYSREG_IC:
    case AARCH64_OPND_SYSREG_TLBI: case AARCH64_OPND_SYSREG_SR:
      return aarch64_ins_sysins_op(self, info, code, inst);
    case AARCH64_OPND_BARRIER: case AARCH64_OPND_BARRIER_ISB:
      return aarch64_ins_barrier(self, info, code, inst);
    case AARCH64_OPND_PRFOP:
      return aarch64_ins_prfop(self, info, code, inst);
    case AARCH64_OPND_BTI:
      return aarch64_ins_hint(self, info, code, inst);

    case AARCH64_OPND_Rm_EXT:
      return aarch64_ins_reg_extended(self, info, code, inst);
    case AARCH64_OPND_Rm_SFT:
      return aarch64_ins_reg_shifted(self, info, code, inst);

    case AARCH64_OPND_SVE_ADDR_RI_S4xVL: case AARCH64_OPND_SVE_ADDR_RI_S4x2xVL:
    case AARCH64_OPND_SVE_ADDR_RI_S4x3xVL: case AARCH64_OPND_SVE_ADDR_RI_S4x4xVL:
      return aarch64_ins_sve_addr_ri_s4xvl(self, info, code, inst);
    case AARCH64_OPND_SVE_ADDR_RI_S6xVL:
      return aarch64_ins_sve_addr_ri_s6xvl(self, info, code, inst);
    case AARCH64_OPND_SVE_ADDR_RI_S9xVL:
      return aarch64_ins_sve_addr_ri_s9xvl(self, info, code, inst);
    case AARCH64_OPND_SVE_ADDR_RI_S4x16: case AARCH64_OPND_SVE_ADDR_RI_S4x32:
      return aarch64_ins_sve_addr_ri_s4(self, info, code, inst);
    case AARCH64_OPND_SVE_ADDR_RI_U6: case AARCH64_OPND_SVE_ADDR_RI_U6x2:
    case AARCH64_OPND_SVE_ADDR_RI_U6x4: case AARCH64_OPND_SVE_ADDR_RI_U6x8:
      return aarch64_ins_sve_addr_ri_u6(self, info, code, inst);
    case AARCH64_OPND_SVE_ADDR_R: case AARCH64_OPND_SVE_ADDR_RR: case AARCH64_OPND_SVE_ADDR_RR_LSL1:
    case AARCH64_OPND_SVE_ADDR_RR_LSL2: case AARCH64_OPND_SVE_ADDR_RR_LSL3: case AARCH64_OPND_SVE_ADDR_RX:
    case AARCH64_OPND_SVE_ADDR_RX_LSL1: case AARCH64_OPND_SVE_ADDR_RX_LSL2:
    case AARCH64_OPND_SVE_ADDR_RX_LSL3: case AARCH64_OPND_SVE_ADDR_ZX: case AARCH64_OPND_SVE_ADDR_RZ:
    case AARCH64_OPND_SVE_ADDR_RZ_LSL1: case AARCH64_OPND_SVE_ADDR_RZ_LSL2:
    case AARCH64_OPND_SVE_ADDR_RZ_LSL3:
      return aarch64_ins_sve_addr_rr_lsl(self, info, code, inst);
    case AARCH64_OPND_SVE_ADDR_RZ_XTW_14: case AARCH64_OPND_SVE_ADDR_RZ_XTW_22:
    case AARCH64_OPND_SVE_ADDR_RZ_XTW1_14: case AARCH64_OPND_SVE_ADDR_RZ_XTW1_22:
    case AARCH64_OPND_SVE_ADDR_RZ_XTW2_14: case AARCH64_OPND_SVE_ADDR_RZ_XTW2_22:
    case AARCH64_OPND_SVE_ADDR_RZ_XTW3_14: case AARCH64_OPND_SVE_ADDR_RZ_XTW3_22:
      return aarch64_ins_sve_addr_rz_xtw(self, info, code, inst);
    case AARCH64_OPND_SVE_ADDR_ZI_U5: case AARCH64_OPND_SVE_ADDR_ZI_U5x2:
    case AARCH64_OPND_SVE_ADDR_ZI_U5x4: case AARCH64_OPND_SVE_ADDR_ZI_U5x8:
      return aarch64_ins_sve_addr_zi_u5(self, info, code, inst);
    case AARCH64_OPND_SVE_ADDR_ZZ_LSL: case AARCH64_OPND_SVE_ADDR_ZZ_SXTW:
    case AARCH64_OPND_SVE_ADDR_ZZ_UXTW:
      return aarch64_ins_sve_addr_zz(self, info, code, inst);
    case AARCH64_OPND_SVE_AIMM: case AARCH64_OPND_SVE_ASIMM:
      return aarch64_ins_sve_aimm(self, info, code, inst);
    case AARCH64_OPND_SVE_Zn_INDEX:
      return aarch64_ins_sve_index(self, info, code, inst);
    case AARCH64_OPND_SVE_Zm3_INDEX: case AARCH64_OPND_SVE_Zm3_22_INDEX:
    case AARCH64_OPND_SVE_Zm3_11_INDEX: case AARCH64_OPND_SVE_Zm4_11_INDEX:
    case AARCH64_OPND_SVE_Zm4_INDEX:
      return aarch64_ins_sve_quad_index(self, info, code, inst);
    case AARCH64_OPND_SVE_ZnxN: case AARCH64_OPND_SVE_ZtxN:
      return aarch64_ins_sve_reglist(self, info, code, inst);
    case AARCH64_OPND_SVE_PATTERN_SCALED:
      return aarch64_ins_sve_scale(self, info, code, inst);
    case AARCH64_OPND_SVE_SHLIMM_PRED: case AARCH64_OPND_SVE_SHLIMM_UNPRED:
    case AARCH64_OPND_SVE_SHLIMM_UNPRED_22:
      return aarch64_ins_sve_shlimm(self, info, code, inst);
    case AARCH64_OPND_SVE_SHRIMM_PRED: case AARCH64_OPND_SVE_SHRIMM_UNPRED:
    case AARCH64_OPND_SVE_SHRIMM_UNPRED_22:
      return aarch64_ins_sve_shrimm(self, info, code, inst);
    case AARCH64_OPND_SVE_I1_HALF_ONE:
      return aarch64_ins_sve_float_half_one(self, info, code, inst);
    case AARCH64_OPND_SVE_I1_HALF_TWO:
      return aarch64_ins_sve_float_half_two(self, info, code, inst);
    case AARCH64_OPND_SVE_I1_ZERO_ONE:
      return aarch64_ins_sve_float_zero_one(self, info, code, inst);

    default:
      // An operand code that gains the has-inserter flag also needs a case in this switch, or
      // encoding it ends here.
      opcodes_internal_error(__FILE__, __LINE__, "operand without an inserter");
  }
}
