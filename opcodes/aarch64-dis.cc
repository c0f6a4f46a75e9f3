// The AArch64 instruction decoder: the exact inverse of the encoder.
//
// A word is decoded row by row: the generated tree names the candidates, and
// a candidate wins when the word matches its fixed bits, the fields that
// several operands share (sf, size:Q, type, ...) give qualifiers its
// sequences allow, every operand's extractor accepts its fields, the row's
// verifier raises no objection and the operand constraints of the encoder
// hold for the result.  Extractors refuse the encodings that the
// architecture reserves, so that a word no row accepts is reported as
// undefined instead of being printed as something it is not.
//
// After a real instruction is decoded its alias chain is walked and the
// first alias that describes the word replaces it: either by converting the
// operands (bitfield moves, conditional selects, moves of immediates) or by
// decoding the word afresh as the alias row.
//
// Which extractor reads which operand code is a table of the generator
// (tools/opcodes/gen_dis.py), which writes the dispatch aarch64_extract_operand.
#include "opcodes/aarch64-dis.h"

#include <cstring>

#include "opcodes/aarch64-opc.h"

namespace {

// Reads one field with a zero mask. The register read in aarch64_ext_reglane goes to extract_field
// directly because it passes the opcode's mask instead.
inline uint32_t fld(aarch64_field_kind kind, uint32_t code) { return extract_field(kind, code, 0); }

// The second argument is the index of the sign bit, not the width, so a 9-bit field is passed 8.
// Flipping the sign bit and subtracting it again extends it: 0x1ff with bit 8 becomes 0xff - 0x100
// = -1.
int64_t sign_extend(uint64_t value, unsigned bit) {
  opcodes_assert(bit < 64);
  const uint64_t sign = uint64_t(1) << bit;
  // Drops whatever lies above the sign bit. For bit 63 the unsigned shift wraps to 0 and the
  // subtraction gives all ones, so the full 64-bit value passes unchanged.
  value &= (sign << 1) - 1;
  return int64_t((value ^ sign) - sign);
}

// Concatenation of the operand's fields, the first the most significant.
uint32_t extract_all_fields(const aarch64_operand *self, uint32_t code) {
  // The list ends at FLD_NIL or at the end of the array. The result has 32 bits, so the widths
  // together must not exceed that. A 2-bit field holding 1 followed by a 3-bit field holding 5
  // gives (1 << 3) | 5 = 13.
  uint32_t value = 0;
  for (aarch64_field_kind kind : self->fields) {
    if (kind == FLD_NIL) break;
    value = (value << fields[kind].width) | extract_field(kind, code, 0);
  }
  return value;
}

// Position of the highest set bit of a non-zero value.
int highest_bit(uint64_t value) {
  // __builtin_clzll is undefined for zero, so callers test for zero first and refuse the word
  // before they come here.
  opcodes_assert(value != 0);
  return 63 - __builtin_clzll(value);
}

// Maps 0 to 4 onto the scalar qualifiers by adding to AARCH64_OPND_QLF_S_B. This needs the five
// enumerators to stay consecutive and in order of size; the second assertion catches a reordering
// by comparing the standard value.
aarch64_opnd_qualifier get_sreg_qualifier_from_value(uint32_t value) {
  opcodes_assert(value <= 4);
  const auto q = aarch64_opnd_qualifier(AARCH64_OPND_QLF_S_B + value);
  opcodes_assert(aarch64_get_qualifier_standard_value(q) == int(value));
  return q;
}

// Vector arrangement by size:Q (the 2H and 4B forms are never produced).
aarch64_opnd_qualifier get_vreg_qualifier_from_value(uint32_t value) {
  // The index is size * 2 + Q, so size 1 with Q set is entry 3, the 8H form. Entry 8 is the single
  // 1Q form. The order must agree with the standard values in the qualifier table, which the
  // assertion below compares.
  static const aarch64_opnd_qualifier by_value[] = {
      AARCH64_OPND_QLF_V_8B, AARCH64_OPND_QLF_V_16B, AARCH64_OPND_QLF_V_4H, AARCH64_OPND_QLF_V_8H,
      AARCH64_OPND_QLF_V_2S, AARCH64_OPND_QLF_V_4S,  AARCH64_OPND_QLF_V_1D, AARCH64_OPND_QLF_V_2D,
      AARCH64_OPND_QLF_V_1Q};
  opcodes_assert(value <= 8);
  const aarch64_opnd_qualifier q = by_value[value];
  opcodes_assert(aarch64_get_qualifier_standard_value(q) == int(value));
  return q;
}

// The qualifier the row's sequences give this operand, judging by the
// qualifiers of this and the earlier operands; NIL when no sequence fits.
aarch64_opnd_qualifier get_expected_qualifier(const aarch64_inst *inst, int i) {
  // The operand must not have a qualifier yet, so an extractor has to call this before it stores
  // one, and at most once if it stores the result.
  opcodes_assert(inst->operands[i].qualifier == AARCH64_OPND_QLF_NIL);
  aarch64_opnd_qualifier seq[AARCH64_MAX_OPND_NUM];
  // The search stops at operand i, so operands decoded later have no say. Those before it must
  // already be decoded, or their qualifiers cannot narrow the choice.
  if (aarch64_find_best_match(inst, inst->opcode->qualifiers_list, i, seq)) return seq[i];
  return AARCH64_OPND_QLF_NIL;
}

// Element size of operand 0: its own qualifier when decoding has set one,
// else the one its sequences give it (rows with a single form set none).
unsigned operand0_known_esize(const aarch64_inst *inst) {
  // A result of 0 means that the size is unknown, either because no sequence fits or because the
  // qualifier is not of the kind that has an element size. Callers have to cope with 0.
  aarch64_opnd_qualifier q = inst->operands[0].qualifier;
  if (q == AARCH64_OPND_QLF_NIL) q = get_expected_qualifier(inst, 0);
  if (q == AARCH64_OPND_QLF_NIL || aarch64_opnd_qualifiers[q].kind != AARCH64_QLF_KIND_OPND_VARIANT) return 0;
  return aarch64_get_qualifier_esize(q);
}

}  // namespace

// ---------------------------------------------------------------------------
// Registers.
// ---------------------------------------------------------------------------
bool aarch64_ext_none(const aarch64_operand *, aarch64_opnd_info *, uint32_t, const aarch64_inst *, aarch64_operand_error *) { return true; }

// The basic register extractor, which also shows the common contract: the result goes into info,
// and true means that the fields suit the row. It leaves the qualifier alone.
bool aarch64_ext_regno(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code, const aarch64_inst *, aarch64_operand_error *) {
  info->reg.regno = fld(self->fields[0], code);
  return true;
}

// The second register of a consecutive pair has no field of its own. Its number is derived from
// the operand just before it, which must be decoded first: if operand 0 is register 4, operand 1
// is 5. Only positions 1 and 3 can close such a pair.
bool aarch64_ext_regno_pair(const aarch64_operand *, aarch64_opnd_info *info, uint32_t, const aarch64_inst *inst, aarch64_operand_error *) {
  opcodes_assert(info->idx == 1 || info->idx == 3);
  info->reg.regno = inst->operands[info->idx - 1].reg.regno + 1;
  return true;
}

// The register number is always read, but whether the operand exists at all depends on the system
// operation found for operand 0. aarch64_ext_sysins_op must therefore have stored sysins_op before
// this runs.
bool aarch64_ext_regrt_sysins(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                              const aarch64_inst *inst, aarch64_operand_error *) {
  aarch64_ext_regno(self, info, code, inst, nullptr);
  opcodes_assert(info->idx == 1 && aarch64_get_operand_class(inst->operands[0].type) == AARCH64_OPND_CLASS_SYSTEM);
  const aarch64_sys_ins_reg *op = inst->operands[0].sysins_op;
  info->present = op != nullptr && aarch64_sys_ins_reg_has_xt(op);
  return true;
}

// Decodes a vector element, that is a register and an index. Where the index lies depends on the
// instruction class, so each class has its own branch and the multiplications by element are what
// remains at the end. All but the SM3 branch also set the qualifier.
bool aarch64_ext_reglane(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                         const aarch64_inst *inst, aarch64_operand_error *) {
  // This number is provisional: the SM3 branch replaces it, the dot product branch cuts it to five
  // bits and the Em16 half-word form to four.
  info->reglane.regno = extract_field(self->fields[0], code, inst->opcode->mask);
  const aarch64_insn_class iclass = inst->opcode->iclass;
  if (iclass == AARCH64_ICLASS_SIMD_COPY || iclass == AARCH64_ICLASS_SCALAR_COPY) {
    if (info->type == AARCH64_OPND_En && inst->opcode->operands[0] == AARCH64_OPND_Ed) {
      // The source element of INS (element) keeps its index in imm4.
      opcodes_assert(info->idx == 1);
      // The element size comes from operand 0, since imm4 holds the index alone. The index sits in
      // the upper bits of imm4, shifted by the log2 of the size: with 4-byte elements, imm4 =
      // 0b1100 is index 3.
      info->qualifier = get_expected_qualifier(inst, info->idx);
      const unsigned esize = aarch64_get_qualifier_esize(info->qualifier);
      // No sequence fitted, so there is no size to scale the index with.
      if (esize == 0) return false;
      info->reglane.index = fld(FLD_imm4, code) >> get_logsz(esize);
    } else {
      // imm5 holds size and index together: the lowest set bit marks the size and the bits above
      // it are the index. For imm5 = 0b10110 that bit is at position 1, so the elements are half
      // words and the index is 22 >> 2 = 5.
      const uint32_t imm5 = fld(FLD_imm5, code);
      const uint32_t low = imm5 & 0xf;
      // The marker must lie in the low four bits, so 0b10000 is refused as well as zero. This also
      // keeps __builtin_ctz away from zero, for which it is undefined.
      if (low == 0) return false;
      const int pos = __builtin_ctz(low);
      info->qualifier = get_sreg_qualifier_from_value(uint32_t(pos));
      info->reglane.index = imm5 >> (pos + 1);
    }
    return true;
  }
  if (iclass == AARCH64_ICLASS_DOT_PRODUCT) {
    // The element here is a group of four bytes or two half words, 32 bits in all, so two index
    // bits, H:L, reach the four groups of a 128-bit register.
    info->qualifier = get_expected_qualifier(inst, info->idx);
    if (info->qualifier != AARCH64_OPND_QLF_S_4B && info->qualifier != AARCH64_OPND_QLF_S_2H) return false;
    info->reglane.index = extract_fields(code, 0, 2, FLD_H, FLD_L);
    info->reglane.regno &= 0x1f;
    return true;
  }
  if (iclass == AARCH64_ICLASS_CRYPTO_SM3) {
    // The operand's own field holds only the index; the register is Vm.
    info->reglane.regno = fld(FLD_Rm, code);
    info->reglane.index = fld(FLD_SM3_imm2, code);
    return true;
  }
  // Multiply by element.
  info->qualifier = get_expected_qualifier(inst, info->idx);
  // The larger the element, the fewer index bits are needed: up to H:L:M for half words, H:L for
  // words and H alone for double words.
  switch (info->qualifier) {
    case AARCH64_OPND_QLF_S_H:
      // With Em16 the M bit belongs to the index, which leaves four bits for the register, so only
      // registers 0 to 15 can be named. H = 1, L = 0, M = 1 is index 5. The other half-word
      // operands use H:L and keep the register number as read.
      if (info->type == AARCH64_OPND_Em16) {
        info->reglane.index = extract_fields(code, 0, 3, FLD_H, FLD_L, FLD_M);
        info->reglane.regno &= 0xf;
      } else {
        info->reglane.index = extract_fields(code, 0, 2, FLD_H, FLD_L);
      }
      break;
    case AARCH64_OPND_QLF_S_S:
      info->reglane.index = extract_fields(code, 0, 2, FLD_H, FLD_L);
      break;
    case AARCH64_OPND_QLF_S_D:
      info->reglane.index = fld(FLD_H, code);
      break;
    default:
      return false;
  }
  // The index so far counts single words, while the operand counts pairs of them: H:L = 2 becomes
  // pair 1, and an odd value would start in the middle of a pair. Half-word operands keep their
  // index as read.
  if (inst->opcode->op == AARCH64_OP_FCMLA_ELEM && info->qualifier != AARCH64_OPND_QLF_S_H) {
    // A complex number takes two elements.
    if (info->reglane.index & 1) return false;
    info->reglane.index /= 2;
  }
  return true;
}

// The len field stores the number of registers less one, so 0 means a list of one register.
bool aarch64_ext_reglist(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code, const aarch64_inst *, aarch64_operand_error *) {
  info->reglist.first_regno = fld(self->fields[0], code) & 0x1f;
  info->reglist.num_regs = fld(FLD_len, code) + 1;
  return true;
}

// Structure loads and stores (multiple structures): the opcode field gives
// the number of registers and of elements per structure.
namespace {

struct ldst_structure {
  bool reserved;
  unsigned num_regs;
  unsigned num_elements;
};

// Indexed by the opcode field, so the order of the entries matters. Entry 4 is three registers
// holding structures of three elements, entry 6 is three registers holding single elements.
constexpr ldst_structure ldst_structures[] = {
    {false, 4, 4}, {true, 0, 0}, {false, 4, 1}, {false, 4, 2}, {false, 3, 3}, {true, 0, 0},
    {false, 3, 1}, {false, 1, 1}, {false, 2, 2}, {true, 0, 0}, {false, 2, 1},
};

}  // namespace

// Sets the first register and the length of the list. The length is found in the table above, not
// read directly from a field.
bool aarch64_ext_ldst_reglist(const aarch64_operand *, aarch64_opnd_info *info, uint32_t code,
                              const aarch64_inst *inst, aarch64_operand_error *) {
  info->reglist.first_regno = fld(FLD_Rt, code);
  const uint32_t value = fld(FLD_opcode, code);
  // The field can hold values beyond the last table entry, so the bound has to be tested before
  // the lookup.
  if (value >= sizeof(ldst_structures) / sizeof(ldst_structures[0])) return false;
  const ldst_structure &s = ldst_structures[value];
  // The row fixes the elements per structure, and the word must agree with it. A row for one
  // element accepts the values 2, 6, 7 and 10, which stand for four, three, one and two registers.
  if (s.reserved || unsigned(get_opcode_dependent_value(inst->opcode)) != s.num_elements) return false;
  info->reglist.num_regs = s.num_regs;
  return true;
}

// The loads that replicate one structure to all lanes take the length of the list from the row.
// The S bit is consulted only when the row says 1.
bool aarch64_ext_ldst_reglist_r(const aarch64_operand *, aarch64_opnd_info *info, uint32_t code,
                                const aarch64_inst *inst, aarch64_operand_error *) {
  info->reglist.first_regno = fld(FLD_Rt, code);
  const int od = get_opcode_dependent_value(inst->opcode);
  opcodes_assert(od >= 1 && od <= 4);
  info->reglist.num_regs = unsigned(od);
  // LD1R with S set loads two registers.
  if (od == 1 && fld(FLD_S, code) == 1) info->reglist.num_regs = 2;
  return true;
}

// Single-structure loads and stores: Q, S and size together hold both the lane index and, in part,
// the element size. Sets the qualifier, the index and the number of registers.
bool aarch64_ext_ldst_elemlist(const aarch64_operand *, aarch64_opnd_info *info, uint32_t code,
                               const aarch64_inst *inst, aarch64_operand_error *) {
  info->reglist.first_regno = fld(FLD_Rt, code);
  const uint32_t qssize = extract_fields(code, 0, 3, FLD_Q, FLD_S, FLD_vldst_size);
  // Takes two bits of the opcode field, starting at its bit 1; they choose the element size. The
  // lowest bit of the field is not used here.
  const aarch64_field opcode_high = sub_field(FLD_ldst_single_opcode, 1, 2);
  switch (extract_field_2(&opcode_high, code, 0)) {
    // Q:S:size is a 4-bit number. Bytes use all of it as the index, 0 to 15, and each larger
    // element uses fewer of the upper bits.
    case 0:
      info->qualifier = AARCH64_OPND_QLF_S_B;
      info->reglist.index = qssize;
      break;
    case 1:
      // Half words leave the lowest bit unused and it must be clear. 0b1010 is index 5.
      if (qssize & 1) return false;
      info->qualifier = AARCH64_OPND_QLF_S_H;
      info->reglist.index = qssize >> 1;
      break;
    case 2:
      // Words and double words share this value, and the lowest size bit tells them apart; the
      // upper size bit must be clear. 0b1100 is word 3 and 0b1001 is double word 1.
      if (qssize & 2) return false;
      if ((qssize & 1) == 0) {
        info->qualifier = AARCH64_OPND_QLF_S_S;
        info->reglist.index = qssize >> 2;
      } else {
        // With double words only Q is the index, so a set S bit has no meaning and the word is
        // refused.
        if (fld(FLD_S, code)) return false;
        info->qualifier = AARCH64_OPND_QLF_S_D;
        info->reglist.index = qssize >> 3;
      }
      break;
    default:
      return false;
  }
  info->reglist.has_index = 1;
  const int od = get_opcode_dependent_value(inst->opcode);
  opcodes_assert(od >= 1 && od <= 4);
  info->reglist.num_regs = unsigned(od);
  return true;
}

// ---------------------------------------------------------------------------
// Immediates.
// ---------------------------------------------------------------------------
bool aarch64_ext_advsimd_imm_shift(const aarch64_operand *, aarch64_opnd_info *info, uint32_t code,
                                   const aarch64_inst *inst, aarch64_operand_error *) {
  // immh:immb holds the element size and the shift count in one number. The highest set bit of
  // immh gives the size, which becomes the operand's qualifier, and the rest gives the count.
  // Without a set bit in immh there is no size and the word belongs to another instruction group.
  const uint32_t immh = fld(FLD_immh, code);
  if (immh == 0) return false;
  const int pos = highest_bit(immh);
  if (inst->opcode->iclass == AARCH64_ICLASS_SIMD_SHIFT_IMMEDIATE)
    info->qualifier = get_vreg_qualifier_from_value(uint32_t(pos << 1) | extract_field(FLD_Q, code, 0));
  else if (inst->opcode->iclass == AARCH64_ICLASS_SCALAR_SHIFT_IMMEDIATE)
    info->qualifier = get_sreg_qualifier_from_value(uint32_t(pos));
  else
    opcodes_internal_error(__FILE__, __LINE__, "shift immediate in an unexpected class");
  // Right shifts count down from twice the element width, left shifts count up from the width.
  // With immh = 0b0010 and immb = 0b011, v is 19 and the elements are 16 bits wide: a right shift
  // by 32 - 19 = 13 or a left shift by 19 - 16 = 3. The ranges are thus 1 to 16 and 0 to 15.
  const int64_t v = extract_fields(code, 0, 2, FLD_immh, FLD_immb);
  if (info->type == AARCH64_OPND_IMM_VLSR)
    info->imm.value = (int64_t(16) << pos) - v;
  else
    info->imm.value = v - (int64_t(8) << pos);
  return true;
}

bool aarch64_ext_shll_imm(const aarch64_operand *, aarch64_opnd_info *info, uint32_t code, const aarch64_inst *, aarch64_operand_error *) {
  // The shift is not free but equals the width of the source element: 8, 16 or 32 for sizes 0 to
  // 2. Size 3 has no wider destination and is refused.
  const uint32_t size = fld(FLD_size, code);
  if (size > 2) return false;
  info->imm.value = int64_t(8) << size;
  return true;
}

// The general immediate: the fields are joined, then sign-extended at their joint width, then
// scaled. The extension must come before the scaling, because the sign bit is located by the
// unscaled width. Other extractors call this first and then adjust the value.
bool aarch64_ext_imm(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code, const aarch64_inst *, aarch64_operand_error *) {
  const uint32_t raw = extract_all_fields(self, code);
  int64_t imm = raw;
  if (operand_need_sign_extension(self)) {
    const int width = get_operand_fields_width(self);
    opcodes_assert(width <= 32);
    imm = sign_extend(raw, unsigned(width - 1));
  }
  // Multiplying instead of shifting keeps negative values well defined. A 19-bit field of all ones
  // is -1 and becomes -4 here.
  if (self->flags & AARCH64_OPD_F_SHIFT_BY_2) imm *= 4;
  if (self->flags & AARCH64_OPD_F_SHIFT_BY_4) imm *= 16;
  // ADRP counts in pages of 4 KiB, so the stored value is a distance in bytes.
  if (info->type == AARCH64_OPND_ADDR_ADRP) imm *= 4096;
  info->imm.value = imm;
  return true;
}

// The immediate is left unshifted and the position goes into the shifter: hw counts units of 16
// bits, so hw = 2 is LSL #32.
bool aarch64_ext_imm_half(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                          const aarch64_inst *inst, aarch64_operand_error *) {
  aarch64_ext_imm(self, info, code, inst, nullptr);
  info->shifter.kind = AARCH64_MOD_LSL;
  info->shifter.amount = fld(FLD_hw, code) << 4;
  return true;
}

// Decodes the eight-bit immediate abc:defgh of the vector moves and logical operations. The size
// of operand 0 decides whether the value is expanded, and the qualifier expected for this operand
// decides which kind of shift cmode describes.
bool aarch64_ext_advsimd_imm_modified(const aarch64_operand *, aarch64_opnd_info *info, uint32_t code,
                                      const aarch64_inst *inst, aarch64_operand_error *) {
  opcodes_assert(info->idx == 1);
  if (info->type == AARCH64_OPND_SIMD_FPIMM) info->imm.is_fp = 1;
  uint64_t imm = extract_fields(code, 0, 2, FLD_abc, FLD_defgh);
  const unsigned esize = operand0_known_esize(inst);
  // Only integer immediates for 64-bit elements are expanded: 0x81 becomes 0xff000000000000ff.
  // Floating-point immediates stay in their eight-bit form and is_fp marks them.
  if (!info->imm.is_fp && esize == 8) {
    // Each bit stands for a whole byte.
    uint64_t expanded = 0;
    for (int i = 0; i < 8; ++i)
      if (imm & (uint64_t(1) << i)) expanded |= uint64_t(0xff) << (8 * i);
    imm = expanded;
  }
  info->imm.value = int64_t(imm);
  // An unset qualifier is not an error here, unlike in most extractors: it means that the row has
  // no shift.
  info->qualifier = get_expected_qualifier(inst, info->idx);
  const uint32_t cmode = fld(FLD_cmode, code);
  switch (info->qualifier) {
    case AARCH64_OPND_QLF_NIL:
      info->shifter.kind = AARCH64_MOD_NONE;
      break;
    case AARCH64_OPND_QLF_LSL:
      info->shifter.kind = AARCH64_MOD_LSL;
      switch (esize) {
        // Two bits of cmode count whole bytes for words, one bit does for half words. A cmode of
        // 0b0110 with 4-byte elements gives 3 << 3 = 24.
        case 4: info->shifter.amount = ((cmode >> 1) & 3) << 3; break;
        case 2: info->shifter.amount = ((cmode >> 1) & 1) << 3; break;
        case 1: info->shifter.amount = 0; break;
        default: opcodes_internal_error(__FILE__, __LINE__, "unexpected element size");
      }
      break;
    case AARCH64_OPND_QLF_MSL:
      info->shifter.kind = AARCH64_MOD_MSL;
      // MSL shifts ones in from the right and has just the two amounts, 8 and 16.
      info->shifter.amount = (cmode & 1) ? 16 : 8;
      break;
    default:
      return false;
  }
  return true;
}

// Keeps the encoded bits as they are and only marks them as floating point; they are not expanded
// to a number here.
bool aarch64_ext_fpimm(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code, const aarch64_inst *, aarch64_operand_error *) {
  info->imm.value = extract_all_fields(self, code);
  info->imm.is_fp = 1;
  return true;
}

// One bit chooses between 90 and 270 degrees, the two odd quarter turns. aarch64_ext_imm_rotate2
// takes two bits and gives all four quarter turns from 0 to 270.
bool aarch64_ext_imm_rotate1(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                             const aarch64_inst *, aarch64_operand_error *) {
  const uint32_t rot = fld(self->fields[0], code);
  opcodes_assert(rot < 2);
  info->imm.value = rot * 180 + 90;
  return true;
}

bool aarch64_ext_imm_rotate2(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                             const aarch64_inst *, aarch64_operand_error *) {
  const uint32_t rot = fld(self->fields[0], code);
  opcodes_assert(rot < 4);
  info->imm.value = rot * 90;
  return true;
}

// The field stores 64 less the number of fractional bits, so 60 means 4 bits and 0 means 64.
bool aarch64_ext_fbits(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code, const aarch64_inst *, aarch64_operand_error *) {
  info->imm.value = 64 - int64_t(fld(self->fields[0], code));
  return true;
}

// The 12-bit immediate is stored unshifted, with the shift of 0 or 12 beside it. Shift values of 2
// and 3 are refused.
bool aarch64_ext_aimm(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code, const aarch64_inst *, aarch64_operand_error *) {
  const uint32_t shift = fld(self->fields[0], code);
  if (shift > 1) return false;
  info->shifter.kind = AARCH64_MOD_LSL;
  info->shifter.amount = shift ? 12 : 0;
  info->imm.value = fld(self->fields[1], code);
  return true;
}

// Common part of the two bitmask immediates. The three fields form one number that describes a
// repeating pattern, and decode_limm expands it for the element size of operand 0, so that operand
// must be known first. A number that describes no pattern makes the row fail.
static bool ext_limm_common(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                        const aarch64_inst *inst, bool invert) {
  const uint32_t value = extract_fields(code, 0, 3, self->fields[0], self->fields[1], self->fields[2]);
  int64_t imm = 0;
  if (!decode_limm(operand0_known_esize(inst), value, &imm)) return false;
  // All 64 bits are complemented, whatever the element size.
  if (invert) imm = ~imm;
  info->imm.value = imm;
  return true;
}

bool aarch64_ext_limm(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                      const aarch64_inst *inst, aarch64_operand_error *) {
  return ext_limm_common(self, info, code, inst, false);
}

// For rows that show the complement of the encoded mask, so that the operand reads as the user
// would write it.
bool aarch64_ext_inv_limm(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                          const aarch64_inst *inst, aarch64_operand_error *) {
  return ext_limm_common(self, info, code, inst, true);
}

// ---------------------------------------------------------------------------
// Loads and stores.
// ---------------------------------------------------------------------------
bool aarch64_ext_ft(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code, const aarch64_inst *inst, aarch64_operand_error *) {
  // The size of a floating-point or vector register that is loaded or stored lies in the word
  // itself, in a place that depends on the class. Pairs and literals have a two-bit field for S, D
  // and Q, of which the value 3 is refused.
  info->reg.regno = fld(self->fields[0], code);
  switch (inst->opcode->iclass) {
    case AARCH64_ICLASS_LDST_NONTEMPORAL_PAIR:
    case AARCH64_ICLASS_LDST_PAIR_OFFSET:
    case AARCH64_ICLASS_LDST_PAIR_INDEXED:
    case AARCH64_ICLASS_LOAD_LITERAL:
      switch (fld(FLD_ldst_size, code)) {
        case 0: info->qualifier = AARCH64_OPND_QLF_S_S; break;
        case 1: info->qualifier = AARCH64_OPND_QLF_S_D; break;
        case 2: info->qualifier = AARCH64_OPND_QLF_S_Q; break;
        default: return false;
      }
      break;
    default: {
      // The other classes put opc1 above size: sizes 0 to 3 with opc1 clear are B, H, S and D, and
      // opc1 set with size 0 gives 4, the Q register. Anything higher is reserved.
      const uint32_t value = extract_fields(code, 0, 2, FLD_opc1, FLD_ldst_size);
      if (value > 4) return false;
      info->qualifier = get_sreg_qualifier_from_value(value);
      break;
    }
  }
  return true;
}

bool aarch64_ext_addr_simple(const aarch64_operand *, aarch64_opnd_info *info, uint32_t code, const aarch64_inst *, aarch64_operand_error *) {
  info->addr.base_regno = fld(FLD_Rn, code);
  return true;
}

// Base register plus index register, which may be extended and scaled. The amount is not a free
// number: S chooses between no shift and the log2 of the access size.
bool aarch64_ext_addr_regoff(const aarch64_operand *, aarch64_opnd_info *info, uint32_t code,
                             const aarch64_inst *inst, aarch64_operand_error *) {
  info->addr.base_regno = fld(FLD_Rn, code);
  info->addr.offset.regno = fld(FLD_Rm, code);
  info->addr.offset.is_reg = 1;
  aarch64_modifier_kind kind = aarch64_get_operand_modifier_from_value(fld(FLD_option, code), true);
  // Extending a 64-bit register from 64 bits changes nothing, so this form is described as a plain
  // LSL.
  if (kind == AARCH64_MOD_UXTX) kind = AARCH64_MOD_LSL;
  info->shifter.kind = kind;
  info->shifter.operator_present = 1;
  if (fld(FLD_S, code) == 0) {
    info->shifter.amount = 0;
    info->shifter.amount_present = 0;
  } else {
    // The size of the access follows from the qualifier; 8 bytes give an amount of 3. For bytes
    // the amount is 0 but still marked present, which keeps this encoding distinct from the one
    // with S clear.
    info->qualifier = get_expected_qualifier(inst, info->idx);
    info->shifter.amount = get_logsz(aarch64_get_qualifier_esize(info->qualifier));
    info->shifter.amount_present = 1;
  }
  return true;
}

// A signed 9-bit byte offset that is not scaled. The third field tells a pre-indexed address with
// writeback from a plain offset.
bool aarch64_ext_addr_offset(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                             const aarch64_inst *inst, aarch64_operand_error *) {
  info->qualifier = get_expected_qualifier(inst, info->idx);
  info->addr.base_regno = fld(self->fields[0], code);
  info->addr.offset.imm = int(sign_extend(fld(self->fields[1], code), 8));
  if (fld(self->fields[2], code) == 1) {
    info->addr.writeback = 1;
    info->addr.preind = 1;
  }
  return true;
}

// Signed offsets of several widths, so the sign bit is found from the width of the field.
// Seven-bit offsets and those with the tag qualifier count units of the access size: 0x7e with
// 8-byte registers is -2 * 8 = -16. Others count bytes.
bool aarch64_ext_addr_simm(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                           const aarch64_inst *inst, aarch64_operand_error *) {
  info->qualifier = get_expected_qualifier(inst, info->idx);
  info->addr.base_regno = fld(FLD_Rn, code);
  const aarch64_field_kind f0 = self->fields[0];
  int64_t imm = sign_extend(fld(f0, code), unsigned(fields[f0].width - 1));
  if (f0 == FLD_imm7 || info->qualifier == AARCH64_OPND_QLF_imm_tag)
    imm *= aarch64_get_qualifier_esize(info->qualifier);
  info->addr.offset.imm = int(imm);
  switch (inst->opcode->iclass) {
    case AARCH64_ICLASS_LDST_UNSCALED:
    case AARCH64_ICLASS_LDST_UNPRIVILEGED:
    case AARCH64_ICLASS_LDST_NONTEMPORAL_PAIR:
    case AARCH64_ICLASS_LDST_PAIR_OFFSET:
      break;
    // Every class not named above is taken to write the base back. A class without writeback that
    // gets this operand must be added to the cases above, or its second field will be read as the
    // choice between pre- and post-index.
    default:
      info->addr.writeback = 1;
      if (fld(self->fields[1], code) == 1)
        info->addr.preind = 1;
      else
        info->addr.postind = 1;
      break;
  }
  return true;
}

bool aarch64_ext_addr_simm10(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                             const aarch64_inst *inst, aarch64_operand_error *) {
  info->qualifier = get_expected_qualifier(inst, info->idx);
  info->addr.base_regno = fld(self->fields[0], code);
  // The sign bit lies apart from the other bits, so the two fields are joined first. The result is
  // 10 bits wide, with its sign in bit 9, and counts units of 8 bytes: 0x3ff is -8 and the range
  // is -4096 to 4088.
  const uint32_t raw = (fld(self->fields[1], code) << fields[self->fields[2]].width) | fld(self->fields[2], code);
  info->addr.offset.imm = int(sign_extend(raw, 9) * 8);
  if (fld(self->fields[3], code) == 1) {
    info->addr.writeback = 1;
    info->addr.preind = 1;
  }
  return true;
}

// The offset is unsigned and counts units of the access size, so 3 with 8-byte accesses is 24. The
// qualifier has to be found first because it supplies the scale.
bool aarch64_ext_addr_uimm12(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                             const aarch64_inst *inst, aarch64_operand_error *) {
  info->qualifier = get_expected_qualifier(inst, info->idx);
  const int shift = get_logsz(aarch64_get_qualifier_esize(info->qualifier));
  info->addr.base_regno = fld(self->fields[0], code);
  info->addr.offset.imm = int(fld(self->fields[1], code) << shift);
  return true;
}

// Post-indexed structure accesses. Register number 31 in Rm stands for an immediate equal to the
// number of bytes transferred, which no field holds; it is computed from the register list in
// operand 0, so that must be decoded with its qualifier.
bool aarch64_ext_simd_addr_post(const aarch64_operand *, aarch64_opnd_info *info, uint32_t code,
                                const aarch64_inst *inst, aarch64_operand_error *) {
  info->addr.base_regno = fld(FLD_Rn, code);
  const uint32_t rm = fld(FLD_Rm, code);
  if (rm == 31) {
    const aarch64_opnd_info &list = inst->operands[0];
    const unsigned esize = aarch64_get_qualifier_esize(list.qualifier);
    // The replicating loads read one element for each register, so four registers of words advance
    // the base by 16. A row for one element counts 1 even if its list has two registers. The other
    // forms transfer whole registers: two of 16B give 2 * 1 * 16 = 32.
    if (inst->opcode->operands[0] == AARCH64_OPND_LVt_AL)
      info->addr.offset.imm =
          int((get_opcode_dependent_value(inst->opcode) == 1 ? 1 : list.reglist.num_regs) * esize);
    else
      info->addr.offset.imm = int(list.reglist.num_regs * esize * aarch64_get_qualifier_nelem(list.qualifier));
  } else {
    info->addr.offset.is_reg = 1;
    info->addr.offset.regno = rm;
  }
  info->addr.writeback = 1;
  return true;
}

// ---------------------------------------------------------------------------
// Conditions and system operands.
// ---------------------------------------------------------------------------
bool aarch64_ext_cond(const aarch64_operand *, aarch64_opnd_info *info, uint32_t code, const aarch64_inst *, aarch64_operand_error *) {
  info->cond = get_cond_from_value(fld(FLD_cond, code));
  return true;
}

// Joins the five fields into the number that identifies a system register. The number is not
// looked up here, so one without a name is accepted too.
bool aarch64_ext_sysreg(const aarch64_operand *, aarch64_opnd_info *info, uint32_t code, const aarch64_inst *inst, aarch64_operand_error *) {
  info->sysreg.value = extract_fields(code, 0, 5, FLD_op0, FLD_op1, FLD_CRn, FLD_CRm, FLD_op2);
  info->sysreg.flags = 0;
  if (inst->opcode->iclass == AARCH64_ICLASS_SYSTEM) {
    // The direction of the access is recorded only if the row has exactly one of the two flags;
    // with both or neither the flags stay 0.
    const uint64_t access = inst->opcode->flags & (AARCH64_F_SYS_READ | AARCH64_F_SYS_WRITE);
    if (access == AARCH64_F_SYS_READ)
      info->sysreg.flags = AARCH64_SYSREG_F_REG_READ;
    else if (access == AARCH64_F_SYS_WRITE)
      info->sysreg.flags = AARCH64_SYSREG_F_REG_WRITE;
  }
  return true;
}

// op1:op2 selects the field. The list ends at an entry without a name, and a number that is not in
// it makes the row fail. With op1 = 3 and op2 = 6 the number is 3 * 8 + 6 = 30.
bool aarch64_ext_pstatefield(const aarch64_operand *, aarch64_opnd_info *info, uint32_t code,
                             const aarch64_inst *, aarch64_operand_error *) {
  info->pstatefield = extract_fields(code, 0, 2, FLD_op1, FLD_op2);
  for (const aarch64_sys_reg *r = aarch64_pstatefields; r->name; ++r)
    if (r->value == info->pstatefield) return true;
  return false;
}

// The operand type chooses the table, and the five joined fields are the key in it. A key that is
// not found is refused, which leaves the word to a more general row.
bool aarch64_ext_sysins_op(const aarch64_operand *, aarch64_opnd_info *info, uint32_t code,
                           const aarch64_inst *, aarch64_operand_error *) {
  uint32_t value = extract_fields(code, 0, 5, FLD_op0, FLD_op1, FLD_CRn, FLD_CRm, FLD_op2);
  const aarch64_sys_ins_reg *table = nullptr;
  switch (info->type) {
    case AARCH64_OPND_SYSREG_AT: table = aarch64_sys_regs_at; break;
    case AARCH64_OPND_SYSREG_DC: table = aarch64_sys_regs_dc; break;
    case AARCH64_OPND_SYSREG_IC: table = aarch64_sys_regs_ic; break;
    case AARCH64_OPND_SYSREG_TLBI: table = aarch64_sys_regs_tlbi; break;
    case AARCH64_OPND_SYSREG_SR:
      table = aarch64_sys_regs_sr;
      // The prediction restrictions are told apart by the register operand
      // alone; op2 does not enter the name.
      value &= ~uint32_t(7);
      break;
    default:
      opcodes_internal_error(__FILE__, __LINE__, "unexpected system operation operand");
  }
  for (const aarch64_sys_ins_reg *r = table; r->name; ++r) {
    if (r->value == value) {
      // The entry itself is kept, not just its number, because aarch64_ext_regrt_sysins asks it
      // whether the operation takes a register.
      info->sysins_op = r;
      return true;
    }
  }
  return false;
}

// The four bits of CRm index the table directly, so it must have an entry for each of the 16
// values. aarch64_ext_prfop relies in the same way on 32 entries for Rt.
bool aarch64_ext_barrier(const aarch64_operand *, aarch64_opnd_info *info, uint32_t code, const aarch64_inst *, aarch64_operand_error *) {
  info->barrier = aarch64_barrier_options + fld(FLD_CRm, code);
  return true;
}

bool aarch64_ext_prfop(const aarch64_operand *, aarch64_opnd_info *info, uint32_t code, const aarch64_inst *, aarch64_operand_error *) {
  info->prfop = aarch64_prfops + fld(FLD_Rt, code);
  return true;
}

bool aarch64_ext_hint(const aarch64_operand *, aarch64_opnd_info *info, uint32_t code, const aarch64_inst *, aarch64_operand_error *) {
  const uint32_t value = extract_fields(code, 0, 2, FLD_CRm, FLD_op2);
  for (const aarch64_name_value_pair *h = aarch64_hint_options; h->name; ++h) {
    // Some table values carry a flag beside the number, which has to be removed before the
    // comparison or those hints would never match.
    if ((h->value & ~HINT_OPD_NOPRINT) == value) {
      info->hint_option = h;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Shifted and extended registers.
// ---------------------------------------------------------------------------
bool aarch64_ext_reg_extended(const aarch64_operand *, aarch64_opnd_info *info, uint32_t code,
                              const aarch64_inst *inst, aarch64_operand_error *) {
  // The width of this register is not encoded separately; it follows from the extension and from
  // operand 0, which must have its qualifier by now.
  info->reg.regno = fld(FLD_Rm, code);
  const aarch64_modifier_kind kind = aarch64_get_operand_modifier_from_value(fld(FLD_option, code), true);
  info->shifter.kind = kind;
  info->shifter.operator_present = 1;
  info->shifter.amount = fld(FLD_imm3, code);
  opcodes_assert(inst->operands[0].qualifier != AARCH64_OPND_QLF_NIL);
  const aarch64_opnd_qualifier q0 = inst->operands[0].qualifier;
  const bool x0 = q0 == AARCH64_OPND_QLF_X || q0 == AARCH64_OPND_QLF_SP;
  // Only the 64-bit extensions read a full X register, and only if operand 0 is 64 bits wide.
  // Every other combination reads a W register, as with UXTW and an X destination.
  info->qualifier = x0 && (kind == AARCH64_MOD_UXTX || kind == AARCH64_MOD_SXTX) ? AARCH64_OPND_QLF_X
                                                                                 : AARCH64_OPND_QLF_W;
  return true;
}

bool aarch64_ext_reg_shifted(const aarch64_operand *, aarch64_opnd_info *info, uint32_t code,
                             const aarch64_inst *inst, aarch64_operand_error *) {
  info->reg.regno = fld(FLD_Rm, code);
  const aarch64_modifier_kind kind = aarch64_get_operand_modifier_from_value(fld(FLD_shift, code), false);
  // Rotation exists only for the logical instructions; in the other classes, such as addition,
  // this shift value is reserved.
  if (kind == AARCH64_MOD_ROR && inst->opcode->iclass != AARCH64_ICLASS_LOGICAL_SHIFTED) return false;
  info->shifter.kind = kind;
  info->shifter.operator_present = 1;
  info->shifter.amount = fld(FLD_imm6, code);
  return true;
}

// ---------------------------------------------------------------------------
// SVE.
// ---------------------------------------------------------------------------
// Base register plus an immediate times the vector length.
static bool sve_addr_ri_xvl(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code, int64_t offset) {
  info->addr.base_regno = fld(self->fields[0], code);
  // The operand's own data is the number of registers less one, so the offset advances in steps of
  // whole register groups: a field value of -2 for a group of two gives -4.
  info->addr.offset.imm = int(offset * (1 + get_operand_specific_data(self)));
  info->addr.offset.is_reg = 0;
  info->addr.writeback = 0;
  // Pre-index without writeback describes the plain form, in which the offset is added but the
  // base stays as it is.
  info->addr.preind = 1;
  // A zero offset gets no MUL VL operator, so that it can be left out when printing.
  if (info->addr.offset.imm != 0) {
    info->shifter.kind = AARCH64_MOD_MUL_VL;
    info->shifter.operator_present = 1;
  }
  info->shifter.amount = 1;
  info->shifter.amount_present = 0;
  return true;
}

bool aarch64_ext_sve_addr_ri_s4xvl(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                                   const aarch64_inst *, aarch64_operand_error *) {
  return sve_addr_ri_xvl(self, info, code, sign_extend(fld(FLD_SVE_imm4, code), 3));
}

bool aarch64_ext_sve_addr_ri_s6xvl(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                                   const aarch64_inst *, aarch64_operand_error *) {
  return sve_addr_ri_xvl(self, info, code, sign_extend(fld(FLD_SVE_imm6, code), 5));
}

bool aarch64_ext_sve_addr_ri_s9xvl(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                                   const aarch64_inst *, aarch64_operand_error *) {
  // The nine bits are split, with the upper six in SVE_imm6 and the lower three in imm3. An upper
  // part of 0b100000 with a lower part of 0 is -256.
  return sve_addr_ri_xvl(self, info, code, sign_extend(extract_fields(code, 0, 2, FLD_SVE_imm6, FLD_imm3), 8));
}

// Base register plus an immediate with a fixed scale.
static bool sve_addr_ri_scaled(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code, int64_t offset) {
  info->addr.base_regno = fld(self->fields[0], code);
  // Multiplying by a power of two instead of shifting allows for negative offsets: a field of 0xf
  // is -1, and with a scale of 4 it becomes -16.
  info->addr.offset.imm = int(offset * (int64_t(1) << get_operand_specific_data(self)));
  info->addr.offset.is_reg = 0;
  info->addr.writeback = 0;
  info->addr.preind = 1;
  info->shifter.operator_present = 0;
  info->shifter.amount_present = 0;
  return true;
}

bool aarch64_ext_sve_addr_ri_s4(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                                const aarch64_inst *, aarch64_operand_error *) {
  return sve_addr_ri_scaled(self, info, code, sign_extend(fld(FLD_SVE_imm4, code), 3));
}

bool aarch64_ext_sve_addr_ri_u6(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                                const aarch64_inst *, aarch64_operand_error *) {
  // This offset is unsigned and is passed on without extension, so 63 with a scale of 3 gives 504.
  return sve_addr_ri_scaled(self, info, code, fld(FLD_SVE_imm6, code));
}

bool aarch64_ext_sve_addr_rr_lsl(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                                 const aarch64_inst *, aarch64_operand_error *) {
  const uint32_t index = fld(self->fields[1], code);
  // Number 31 would be the zero register as index. Operands with this flag do not allow it, and
  // the word is left to other rows.
  if (index == 31 && (self->flags & AARCH64_OPD_F_NO_ZR)) return false;
  info->addr.base_regno = fld(self->fields[0], code);
  info->addr.offset.regno = index;
  info->addr.offset.is_reg = 1;
  info->addr.writeback = 0;
  info->addr.preind = 1;
  info->shifter.kind = AARCH64_MOD_LSL;
  info->shifter.amount = get_operand_specific_data(self);
  // The shift amount is fixed by the operand and not read from the word. An amount of 0 is not
  // shown at all.
  info->shifter.operator_present = info->shifter.amount != 0;
  info->shifter.amount_present = info->shifter.amount != 0;
  return true;
}

bool aarch64_ext_sve_addr_rz_xtw(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                                 const aarch64_inst *, aarch64_operand_error *) {
  info->addr.base_regno = fld(self->fields[0], code);
  info->addr.offset.regno = fld(self->fields[1], code);
  info->addr.offset.is_reg = 1;
  info->addr.writeback = 0;
  info->addr.preind = 1;
  info->shifter.kind = fld(self->fields[2], code) ? AARCH64_MOD_SXTW : AARCH64_MOD_UXTW;
  info->shifter.amount = get_operand_specific_data(self);
  // The extension must be named even if the amount is 0, because it tells how the 32-bit offsets
  // are widened.
  info->shifter.operator_present = 1;
  info->shifter.amount_present = info->shifter.amount != 0;
  return true;
}

bool aarch64_ext_sve_addr_zi_u5(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                                const aarch64_inst *, aarch64_operand_error *) {
  info->addr.base_regno = fld(self->fields[0], code);
  // The offset is unsigned and scaled by the operand's data: 31 with a scale of 3 gives 248.
  info->addr.offset.imm = int(fld(FLD_imm5, code) << get_operand_specific_data(self));
  info->addr.offset.is_reg = 0;
  info->addr.writeback = 0;
  info->addr.preind = 1;
  return true;
}

// Vector base plus vector index. Here the shift amount comes from the word, unlike in the two
// extractors above that also take an index register.
static bool sve_addr_zz(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code, aarch64_modifier_kind kind) {
  info->addr.base_regno = fld(self->fields[0], code);
  info->addr.offset.regno = fld(self->fields[1], code);
  info->addr.offset.is_reg = 1;
  info->addr.writeback = 0;
  info->addr.preind = 1;
  info->shifter.kind = kind;
  info->shifter.amount = fld(FLD_SVE_msz, code);
  // LSL #0 changes nothing and is left out, but a sign or zero extension is shown whatever the
  // amount.
  info->shifter.operator_present = kind != AARCH64_MOD_LSL || info->shifter.amount != 0;
  info->shifter.amount_present = info->shifter.amount != 0;
  return true;
}

bool aarch64_ext_sve_addr_zz_lsl(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                                 const aarch64_inst *, aarch64_operand_error *) {
  return sve_addr_zz(self, info, code, AARCH64_MOD_LSL);
}

bool aarch64_ext_sve_addr_zz_sxtw(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                                  const aarch64_inst *, aarch64_operand_error *) {
  return sve_addr_zz(self, info, code, AARCH64_MOD_SXTW);
}

bool aarch64_ext_sve_addr_zz_uxtw(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                                  const aarch64_inst *, aarch64_operand_error *) {
  return sve_addr_zz(self, info, code, AARCH64_MOD_UXTW);
}

// An 8-bit arithmetic immediate with an optional LSL #8.
static bool sve_shifted_imm(aarch64_opnd_info *info, uint32_t raw, bool is_signed) {
  // Bit 8 of raw asks for the shift and the low eight bits are the number. The shift is folded
  // into the value where possible: 0x101 gives 256, and 0x1ff gives -256 if signed or 65280 if
  // not.
  const int64_t low = is_signed ? sign_extend(raw & 0xff, 7) : int64_t(raw & 0xff);
  info->shifter.kind = AARCH64_MOD_LSL;
  info->shifter.amount = 0;
  if (raw & 0x100) {
    // Zero shifted by 8 is still zero, so folding would lose the shift bit. It is kept as an
    // explicit LSL #8, and only in this case are the operator and amount marked present.
    if (low == 0) {
      info->imm.value = 0;
      info->shifter.amount = 8;
    } else {
      info->imm.value = low * 256;
    }
  } else {
    info->imm.value = low;
  }
  info->shifter.operator_present = info->shifter.amount == 8;
  info->shifter.amount_present = info->shifter.amount == 8;
  return true;
}

bool aarch64_ext_sve_aimm(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                          const aarch64_inst *, aarch64_operand_error *) {
  return sve_shifted_imm(info, extract_all_fields(self, code), false);
}

bool aarch64_ext_sve_asimm(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                           const aarch64_inst *, aarch64_operand_error *) {
  return sve_shifted_imm(info, extract_all_fields(self, code), true);
}

// A single bit chooses between two constants. They are stored as single-precision bit patterns
// whatever the element size: 0x3f000000 is 0.5, 0x3f800000 is 1.0 and 0x40000000 is 2.0.
static bool sve_float_choice(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code, int64_t zero,
                      int64_t one) {
  info->imm.is_fp = 1;
  info->imm.value = fld(self->fields[0], code) ? one : zero;
  return true;
}

bool aarch64_ext_sve_float_half_one(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                                    const aarch64_inst *, aarch64_operand_error *) {
  return sve_float_choice(self, info, code, 0x3f000000, 0x3f800000);
}

bool aarch64_ext_sve_float_half_two(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                                    const aarch64_inst *, aarch64_operand_error *) {
  return sve_float_choice(self, info, code, 0x3f000000, 0x40000000);
}

bool aarch64_ext_sve_float_zero_one(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                                    const aarch64_inst *, aarch64_operand_error *) {
  return sve_float_choice(self, info, code, 0, 0x3f800000);
}

bool aarch64_ext_sve_index(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                           const aarch64_inst *, aarch64_operand_error *) {
  info->reglane.regno = fld(self->fields[0], code);
  // The lowest set bit marks the element size and the bits above it are the index, as with imm5 in
  // aarch64_ext_reglane. 0b0010110 has its marker at bit 1, so the index is 22 >> 2 = 5. The
  // marker must lie in the low five bits.
  const uint32_t v = extract_fields(code, 0, 2, FLD_SVE_tszh, FLD_imm5);
  if ((v & 0x1f) == 0) return false;
  info->reglane.index = v >> (__builtin_ctz(v) + 1);
  return true;
}

bool aarch64_ext_sve_limm_mov(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                              const aarch64_inst *inst, aarch64_operand_error *) {
  // The immediate has to be decoded first, since the test below works on its value. If the test
  // fails, the row does not match and the word keeps its other form.
  if (!aarch64_ext_limm(self, info, code, inst, nullptr)) return false;
  return aarch64_sve_dupm_mov_immediate_p(uint64_t(info->imm.value), int(operand0_known_esize(inst)));
}

bool aarch64_ext_sve_quad_index(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                                const aarch64_inst *, aarch64_operand_error *) {
  const uint32_t v = extract_all_fields(self, code);
  // Register and index share one joined number, and the operand's data says how many low bits name
  // the register. With 3 register bits, 0b10101 is register 5 and index 2.
  const int reg_bits = get_operand_specific_data(self);
  info->reglane.regno = v & ((1u << reg_bits) - 1);
  info->reglane.index = v >> reg_bits;
  return true;
}

bool aarch64_ext_sve_reglist(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                             const aarch64_inst *inst, aarch64_operand_error *) {
  info->reglist.first_regno = fld(self->fields[0], code) & 0x1f;
  // No field holds the length of the list; the row gives it.
  info->reglist.num_regs = unsigned(get_opcode_dependent_value(inst->opcode));
  return true;
}

bool aarch64_ext_sve_scale(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                           const aarch64_inst *inst, aarch64_operand_error *) {
  aarch64_ext_imm(self, info, code, inst, nullptr);
  const uint32_t imm4 = fld(FLD_SVE_imm4, code);
  info->shifter.kind = AARCH64_MOD_MUL;
  // The multiplier is stored less one, so the field covers 1 to 16. A multiplier of 1 has no
  // effect and is not shown.
  info->shifter.amount = imm4 + 1;
  info->shifter.operator_present = imm4 != 0;
  info->shifter.amount_present = imm4 != 0;
  return true;
}

bool aarch64_ext_sve_shlimm(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                            const aarch64_inst *inst, aarch64_operand_error *) {
  aarch64_ext_imm(self, info, code, inst, nullptr);
  // The joined fields hold the element size as their highest set bit and the shift count below it,
  // so removing that bit leaves the count: 0b0001011 is 11 - 8 = 3. Zero has no size marker and is
  // refused before highest_bit would assert.
  const uint64_t v = uint64_t(info->imm.value);
  if (v == 0) return false;
  info->imm.value = int64_t(v - (uint64_t(1) << highest_bit(v)));
  return true;
}

bool aarch64_ext_sve_shrimm(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                            const aarch64_inst *inst, aarch64_operand_error *) {
  aarch64_ext_imm(self, info, code, inst, nullptr);
  const uint64_t v = uint64_t(info->imm.value);
  if (v == 0) return false;
  // Right shifts count down from twice the value of the size marker: 11 gives 16 - 11 = 5, and 8
  // to 15 give shifts of 8 to 1. A shift by 0 thus cannot arise.
  info->imm.value = int64_t((uint64_t(2) << highest_bit(v)) - v);
  return true;
}
