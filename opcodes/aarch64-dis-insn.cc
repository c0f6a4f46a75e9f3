// Decoding one word as one opcode row, the candidate loop over the rows the
// decoding tree names, and the choice of the alias to display.
//
// Fields that several operands share (sf, size:Q, the FP type, ...) are read
// first and give the operands their qualifiers; the SVE classes pick a whole
// qualifier sequence from their size fields.  Then each operand's extractor
// reads its own fields, and the encoder's operand checks must accept the
// result: a word that they would refuse to encode is not an instance of the
// row.
#include <cstring>

#include "opcodes/aarch64-dis.h"
#include "opcodes/aarch64-opc.h"

namespace {

// A row with at least one of these flags goes through do_special_decoding before its operands are
// extracted. A flag that is tested there but left out of this set would take effect just on rows
// that also carry a listed one.
constexpr uint64_t SPECIAL_DECODING_FLAGS = AARCH64_F_COND | AARCH64_F_SF | AARCH64_F_SIZEQ | AARCH64_F_FPTYPE |
                                            AARCH64_F_SSIZE | AARCH64_F_T | AARCH64_F_GPRSIZE_IN_Q |
                                            AARCH64_F_LDS_SIZE | AARCH64_F_MISC | AARCH64_F_N |
                                            AARCH64_F_LSE_SZ;

// Both ends are inclusive: bits(0x00c00000, 23, 22) is 3. A full 32-bit range is outside its
// domain, since the mask would need a shift by 32.
inline uint32_t bits(uint32_t word, int hi, int lo) { return (word >> lo) & ((1u << (hi - lo + 1)) - 1); }

aarch64_opnd_qualifier greg_qualifier(uint32_t value) {
  return value ? AARCH64_OPND_QLF_X : AARCH64_OPND_QLF_W;
}

// The index is size:Q, so the two widths of each element size sit side by side: size 2 with Q 1
// gives 5, the 4S entry.
aarch64_opnd_qualifier vreg_qualifier(uint32_t value) {
  static const aarch64_opnd_qualifier by_value[] = {
      AARCH64_OPND_QLF_V_8B, AARCH64_OPND_QLF_V_16B, AARCH64_OPND_QLF_V_4H, AARCH64_OPND_QLF_V_8H,
      AARCH64_OPND_QLF_V_2S, AARCH64_OPND_QLF_V_4S,  AARCH64_OPND_QLF_V_1D, AARCH64_OPND_QLF_V_2D};
  opcodes_assert(value < 8);
  return by_value[value];
}

// The first qualifier the row allows at position idx whose standard value
// agrees with value on the bits of avail; NIL when none does.
aarch64_opnd_qualifier qualifier_agreeing(const aarch64_opcode *opcode, int idx, uint32_t value, uint32_t avail) {
  for (int i = 0; i < AARCH64_MAX_QLF_SEQ_NUM; ++i) {
    const aarch64_opnd_qualifier q = opcode->qualifiers_list[i][idx];
    if (q == AARCH64_OPND_QLF_NIL || aarch64_opnd_qualifiers[q].kind != AARCH64_QLF_KIND_OPND_VARIANT) continue;
    const int standard = aarch64_get_qualifier_standard_value(q);
    if (standard < 0) continue;
    // Bits the row fixes are absent from avail and do not take part in the comparison. Several
    // qualifiers can then agree, and the order of the row's list decides between them.
    if ((uint32_t(standard) & avail) == (value & avail)) return q;
  }
  return AARCH64_OPND_QLF_NIL;
}

// The general register operand whose width sf (or sz) gives: operand 0, or
// operand 1 when operand 0 is something else.
int gpr_operand_for_size(const aarch64_opcode *opcode) {
  const int idx = aarch64_get_operand_class(opcode->operands[0]) == AARCH64_OPND_CLASS_INT_REG ? 0 : 1;
  opcodes_assert(aarch64_get_operand_class(opcode->operands[idx]) == AARCH64_OPND_CLASS_INT_REG);
  return idx;
}

bool decode_sizeq(aarch64_inst *inst) {
  const aarch64_opcode *opcode = inst->opcode;
  // The size field sits at bits 23:22 except in the SIMD structure loads and stores, which hold it
  // at bits 11:10.
  int size_lo = 22;
  switch (opcode->iclass) {
    case AARCH64_ICLASS_SIMD_LDST_MULTIPLE:
    case AARCH64_ICLASS_SIMD_LDST_MULTIPLE_POST:
    case AARCH64_ICLASS_SIMD_LDST_SINGLE:
    case AARCH64_ICLASS_SIMD_LDST_SINGLE_POST:
      size_lo = 10;
      break;
    default:
      break;
  }
  auto three_bits = [&](uint32_t word) { return (bits(word, size_lo + 1, size_lo) << 1) | bits(word, 30, 30); };
  // Bits fixed by the row's mask read as 0 in value and in avail. If the row fixes bit 23 but
  // leaves bit 22 and Q open, avail is 3; a word with bit 22 set and Q clear then gives value 2,
  // and the first listed qualifier whose standard value ends in binary 10 is taken. With all three
  // bits open the table answers directly.
  const uint32_t value = three_bits(inst->value & ~opcode->mask);
  const uint32_t avail = three_bits(~opcode->mask);
  const int idx = aarch64_select_operand_for_sizeq_field_coding(opcode);
  aarch64_opnd_qualifier q;
  if (avail == 7)
    q = vreg_qualifier(value);
  else
    q = qualifier_agreeing(opcode, idx, value, avail);
  if (q == AARCH64_OPND_QLF_NIL) return false;
  inst->operands[idx].qualifier = q;
  return true;
}

// The field is not in size order: 0 is S, 1 is D and 3 is H. The value 2 names no type, so the
// word is refused for this row.
bool decode_fptype(aarch64_inst *inst) {
  const aarch64_opcode *opcode = inst->opcode;
  const int idx = fptype_operand_index(opcode);
  switch (bits(inst->value, 23, 22)) {
    case 0: inst->operands[idx].qualifier = AARCH64_OPND_QLF_S_S; return true;
    case 1: inst->operands[idx].qualifier = AARCH64_OPND_QLF_S_D; return true;
    case 3: inst->operands[idx].qualifier = AARCH64_OPND_QLF_S_H; return true;
    default: return false;
  }
}

void decode_ssize(aarch64_inst *inst) {
  const aarch64_opcode *opcode = inst->opcode;
  const int idx = ssize_operand_index(opcode);
  const uint32_t value = bits(inst->value & ~opcode->mask, 23, 22);
  const uint32_t avail = bits(~opcode->mask, 23, 22);
  // With both size bits open, the addition relies on the scalar qualifiers following S_B in the
  // enum in order of size. With a bit fixed, the row's own list decides. A NIL from that search is
  // stored here, whereas decode_sizeq refuses the word.
  if (avail == 3)
    inst->operands[idx].qualifier = aarch64_opnd_qualifier(AARCH64_OPND_QLF_S_B + value);
  else
    inst->operands[idx].qualifier = qualifier_agreeing(opcode, idx, value, avail);
}

// The lowest set bit of imm5 marks the element size and Q the vector width. For imm5 01010 and Q
// 1, the marker is at position 1, the index is 3 and the arrangement is 8H.
bool decode_t(aarch64_inst *inst) {
  opcodes_assert(aarch64_get_operand_class(inst->opcode->operands[0]) == AARCH64_OPND_CLASS_SIMD_REG);
  const uint32_t imm5_low = bits(inst->value, 19, 16);
  // No marker means no element size. The test also has to precede the count below, because
  // __builtin_ctz is undefined for 0.
  if (imm5_low == 0) return false;
  const uint32_t n = uint32_t(__builtin_ctz(imm5_low));
  const uint32_t q = bits(inst->value & ~inst->opcode->mask, 30, 30);
  inst->operands[0].qualifier = vreg_qualifier((n << 1) | q);
  return true;
}

// Two kinds of row end up here. Conversions take a qualifier from the word, while the SVE moves
// and NOTs merely test that the fields their syntax merges, or leaves out, hold the same register.
// An operation without a case is refused, so a new row with the MISC flag needs one here.
bool decode_misc(aarch64_inst *inst) {
  const uint32_t w = inst->value;
  switch (inst->opcode->op) {
    case AARCH64_OP_FCVT:
      switch (bits(w, 16, 15)) {
        case 0: inst->operands[0].qualifier = AARCH64_OPND_QLF_S_S; return true;
        case 1: inst->operands[0].qualifier = AARCH64_OPND_QLF_S_D; return true;
        case 3: inst->operands[0].qualifier = AARCH64_OPND_QLF_S_H; return true;
        default: return false;
      }
    case AARCH64_OP_FCVTN:
    case AARCH64_OP_FCVTN2:
    case AARCH64_OP_FCVTL:
    case AARCH64_OP_FCVTL2: {
      // Bit 22 describes the wider side of the conversion: the source, operand 1, when narrowing,
      // and the destination, operand 0, when lengthening.
      const int idx = (inst->opcode->op == AARCH64_OP_FCVTN || inst->opcode->op == AARCH64_OP_FCVTN2) ? 1 : 0;
      inst->operands[idx].qualifier = bits(w, 22, 22) ? AARCH64_OPND_QLF_V_2D : AARCH64_OPND_QLF_V_4S;
      return true;
    }
    case AARCH64_OP_FCVTXN_S:
      if (!bits(w, 22, 22)) return false;
      inst->operands[0].qualifier = AARCH64_OPND_QLF_S_S;
      return true;
    case AARCH64_OP_MOV_P_P:
    case AARCH64_OP_MOVS_P_P:
      return bits(w, 8, 5) == bits(w, 19, 16) && bits(w, 8, 5) == bits(w, 13, 10);
    case AARCH64_OP_MOV_Z_P_Z:
      return bits(w, 4, 0) == bits(w, 20, 16);
    case AARCH64_OP_MOV_Z_Z:
      return bits(w, 9, 5) == bits(w, 20, 16);
    case AARCH64_OP_MOV_P_P_P_MERGE:
      return bits(w, 3, 0) == bits(w, 19, 16);
    case AARCH64_OP_MOVS_P_P_P:
    case AARCH64_OP_MOV_P_P_P_ZERO:
      return bits(w, 8, 5) == bits(w, 19, 16);
    case AARCH64_OP_NOTS_P_P_P:
    case AARCH64_OP_NOT_P_P_P:
      return bits(w, 19, 16) == bits(w, 13, 10);
    case AARCH64_OP_MOV_Z_V: {
      // The lowest set bit marks the element size and the bits above it are the element index. A
      // single set bit no higher than 16 therefore means element 0, which can be shown as a scalar
      // register: 4 qualifies, but 36 does not.
      const uint32_t v = (bits(w, 23, 22) << 5) | bits(w, 20, 16);
      return v != 0 && v <= 16 && (v & (v - 1)) == 0;
    }
    case AARCH64_OP_MOV_Z_ZI: {
      const uint32_t v = (bits(w, 23, 22) << 5) | bits(w, 20, 16);
      // A second set bit means a nonzero element index. This is the counterpart of the MOV_Z_V
      // test, so one word cannot satisfy both.
      return v != 0 && (v & (v - 1)) != 0;
    }
    default:
      return false;
  }
}

bool do_special_decoding(aarch64_inst *inst) {
  const aarch64_opcode *opcode = inst->opcode;
  const uint64_t flags = opcode->flags;
  const uint32_t w = inst->value;
  // The steps below give operands their qualifiers before aarch64_opcode_decode runs the
  // extractors, which receive the whole instruction and can see them.
  if (flags & AARCH64_F_COND) inst->cond = get_cond_from_value(bits(w, 3, 0));
  if (flags & AARCH64_F_SF) {
    const int idx = gpr_operand_for_size(opcode);
    inst->operands[idx].qualifier = greg_qualifier(bits(w, 31, 31));
    // On rows with the N flag, bit 22 must repeat the width bit 31; a 64-bit form with N clear, or
    // a 32-bit form with N set, is refused.
    if ((flags & AARCH64_F_N) && bits(w, 22, 22) != bits(w, 31, 31)) return false;
  }
  if (flags & AARCH64_F_LSE_SZ) {
    const int idx = gpr_operand_for_size(opcode);
    inst->operands[idx].qualifier = greg_qualifier(bits(w, 30, 30));
  }
  // This returns at once, so on a row with SIZEQ the flags tested further down have no effect.
  if (flags & AARCH64_F_SIZEQ) return decode_sizeq(inst);
  if ((flags & AARCH64_F_FPTYPE) && !decode_fptype(inst)) return false;
  if (flags & AARCH64_F_SSIZE) decode_ssize(inst);
  if ((flags & AARCH64_F_T) && !decode_t(inst)) return false;
  if (flags & AARCH64_F_GPRSIZE_IN_Q) {
    int idx = aarch64_operand_index(opcode->operands, AARCH64_OPND_Rt);
    if (idx == -1) idx = 0;
    opcodes_assert(idx == 0 || idx == 1);
    opcodes_assert(aarch64_get_operand_class(opcode->operands[idx]) == AARCH64_OPND_CLASS_INT_REG);
    inst->operands[idx].qualifier = greg_qualifier(bits(w, 30, 30));
  }
  if (flags & AARCH64_F_LDS_SIZE) {
    opcodes_assert(aarch64_get_operand_class(opcode->operands[0]) == AARCH64_OPND_CLASS_INT_REG);
    // The sense is the reverse of sf: a set bit 22 selects the 32-bit register.
    inst->operands[0].qualifier = bits(w, 22, 22) ? AARCH64_OPND_QLF_W : AARCH64_OPND_QLF_X;
  }
  if ((flags & AARCH64_F_MISC) && !decode_misc(inst)) return false;
  return true;
}

// Which qualifier sequence an SVE word uses, from its size fields; -1 for an
// encoding the class reserves, and for classes without variants.
int sve_variant(const aarch64_inst *inst) {
  // Callers tell two negative results apart: -2 makes aarch64_opcode_decode refuse the word, while
  // -1 leaves the qualifiers found so far in place. Results from 0 up index the row's
  // qualifiers_list, so the order of a row's sequences has to match the arithmetic of its class.
  const uint32_t w = inst->value;
  // Gives the position of the highest set bit. __builtin_clz is undefined for 0, which is why each
  // use tests for zero first.
  auto highest = [](uint32_t v) { return 31 - __builtin_clz(v); };
  switch (inst->opcode->iclass) {
    case AARCH64_ICLASS_SVE_CPY:
      return int((bits(w, 23, 22) << 1) | bits(w, 14, 14));
    case AARCH64_ICLASS_SVE_INDEX: {
      const uint32_t i = (bits(w, 23, 22) << 5) | bits(w, 20, 16);
      // The size marker must lie in the low five bits, which keeps the result between 0 and 4. For
      // binary 0010100 the marker is at position 2, so the third sequence is used.
      if ((i & 0x1f) == 0) return -2;
      return __builtin_ctz(i);
    }
    case AARCH64_ICLASS_SVE_LOGICAL_IMMEDIATE:
      // The tests run from the narrowest element to the widest, and their order matters: a word
      // that passes the first would also pass the second and third. Bit 17 is N and bits 10 and 9
      // are the top of imms, whose leading ones shrink the element as in decode_limm.
      if ((w & 0x20600) == 0x600) return 0;
      if ((w & 0x20400) == 0x400) return 1;
      if ((w & 0x20000) == 0) return 2;
      return 3;
    case AARCH64_ICLASS_SVE_MISC:
      return 0;
    case AARCH64_ICLASS_SVE_MOVPRFX:
      return int((bits(w, 23, 22) << 1) | bits(w, 16, 16));
    case AARCH64_ICLASS_SVE_PRED_ZM:
      return int(bits(w, 4, 4));
    case AARCH64_ICLASS_SVE_SHIFT_PRED: {
      const uint32_t i = (bits(w, 23, 22) << 2) | bits(w, 9, 8);
      // The highest set bit gives the element size and the bits below it belong to the shift
      // amount: 4 to 7 all yield sequence 2.
      return i == 0 ? -2 : highest(i);
    }
    case AARCH64_ICLASS_SVE_SHIFT_UNPRED: {
      const uint32_t i = (bits(w, 23, 22) << 2) | bits(w, 20, 19);
      return i == 0 ? -2 : highest(i);
    }
    case AARCH64_ICLASS_SVE_SIZE_BHS:
      return bits(w, 23, 22) == 3 ? -2 : int(bits(w, 23, 22));
    case AARCH64_ICLASS_SVE_SIZE_BHSD:
      return int(bits(w, 23, 22));
    case AARCH64_ICLASS_SVE_SIZE_HSD:
      // Size 0 is reserved here and the row's list starts at the halfword, hence the subtraction:
      // size 1 becomes sequence 0.
      return bits(w, 23, 22) == 0 ? -2 : int(bits(w, 23, 22)) - 1;
    case AARCH64_ICLASS_SVE_SIZE_HSD2:
      return bits(w, 18, 17) == 0 ? -2 : int(bits(w, 18, 17)) - 1;
    case AARCH64_ICLASS_SVE_SIZE_SD:
    case AARCH64_ICLASS_SVE_SIZE_BH:
      return int(bits(w, 22, 22));
    case AARCH64_ICLASS_SVE_SIZE_SD2:
      return int(bits(w, 30, 30));
    case AARCH64_ICLASS_SVE_SIZE_13:
      return int(bits(w, 23, 23));
    case AARCH64_ICLASS_SVE_SHIFT_TSZ_HSD: {
      const uint32_t i = (bits(w, 22, 22) << 2) | bits(w, 20, 19);
      return i == 0 ? -2 : highest(i);
    }
    case AARCH64_ICLASS_SVE_SHIFT_TSZ_BHSD: {
      const uint32_t i = (bits(w, 23, 22) << 2) | bits(w, 20, 19);
      return i == 0 ? -2 : highest(i);
    }
    case AARCH64_ICLASS_SVE_SIZE_TSZ_BHS: {
      const uint32_t i = (bits(w, 22, 22) << 2) | bits(w, 20, 19);
      // Exactly one bit may be set, as there is no shift amount or index to share the field with
      // the size marker.
      if (i == 0 || (i & (i - 1)) != 0) return -2;
      return __builtin_ctz(i);
    }
    default:
      return -1;
  }
}

bool empty_sequence_p(const aarch64_opnd_qualifier *seq) {
  for (int i = 0; i < AARCH64_MAX_OPND_NUM; ++i)
    if (seq[i] != AARCH64_OPND_QLF_NIL) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Conversions from a real instruction to an alias that shows it otherwise.
// ---------------------------------------------------------------------------
void drop_operand(aarch64_inst *inst, int i) {
  // Clearing the slot also removes its qualifier and value. The index is put back because it has
  // to equal the position even for an empty slot.
  std::memset(&inst->operands[i], 0, sizeof inst->operands[i]);
  inst->operands[i].type = AARCH64_OPND_NIL;
  inst->operands[i].idx = i;
}

// Conditions 14 and 15 both mean "always", so an alias that displays the inverted condition cannot
// describe them.
bool cond_is_al_or_nv(const aarch64_cond *cond) { return (cond->value & 0xe) == 0xe; }

bool same_register(const aarch64_inst *inst, int a, int b) {
  return inst->operands[a].reg.regno == inst->operands[b].reg.regno;
}

// Expects the real bitfield operands: two registers, then immr and imms. Each case tests before it
// modifies anything, and the register size is read first because some cases clear the qualifier it
// comes from.
bool convert_bfm_to_alias(aarch64_inst *inst, aarch64_op op) {
  const int64_t immr = inst->operands[2].imm.value;
  const int64_t imms = inst->operands[3].imm.value;
  const int64_t size = inst->operands[2].qualifier == AARCH64_OPND_QLF_imm_0_31 ? 32 : 64;
  switch (op) {
    case AARCH64_OP_ASR_IMM:
    case AARCH64_OP_LSR_IMM:
      // A right shift is a field that reaches the top bit of the register, so immr is already the
      // shift amount and imms can go.
      if (imms != size - 1) return false;
      drop_operand(inst, 3);
      return true;
    case AARCH64_OP_LSL_IMM:
      // A 32-bit shift left by 3 has immr 29 and imms 28, and 31 - 28 gives 3 back. Shift 0 needs
      // the first test, since immr wraps to 0 while imms is 31.
      if (!((immr == 0 && imms == size - 1) || immr == imms + 1)) return false;
      inst->operands[2].imm.value = size - 1 - imms;
      drop_operand(inst, 3);
      return true;
    case AARCH64_OP_UBFX:
    case AARCH64_OP_BFXIL:
    case AARCH64_OP_SBFX:
      if (imms < immr) return false;
      // The lsb stays in immr and the width replaces imms: immr 8 and imms 15 show as 8, 8. The
      // qualifiers are cleared because a width can equal the register size, one more than the 0-31
      // or 0-63 range admits.
      inst->operands[3].imm.value = imms + 1 - immr;
      inst->operands[2].qualifier = AARCH64_OPND_QLF_NIL;
      inst->operands[3].qualifier = AARCH64_OPND_QLF_NIL;
      return true;
    case AARCH64_OP_SBFIZ:
    case AARCH64_OP_BFI:
    case AARCH64_OP_UBFIZ:
      if (imms >= immr) return false;
      // Undoes the right rotation that places the field. For a 32-bit register, immr 24 and imms 7
      // become lsb 8 and width 8.
      inst->operands[2].imm.value = (size - immr) & (size - 1);
      inst->operands[3].imm.value = imms + 1;
      inst->operands[2].qualifier = AARCH64_OPND_QLF_NIL;
      inst->operands[3].qualifier = AARCH64_OPND_QLF_NIL;
      return true;
    case AARCH64_OP_BFC:
      if (imms >= immr) return false;
      opcodes_assert(inst->operands[1].reg.regno == 31);
      // BFC does not show its zero-register source, so lsb moves into slot 1 and width into slot
      // 2. The width comes from the local imms, not from the slot being dropped.
      inst->operands[1] = inst->operands[2];
      inst->operands[1].idx = 1;
      inst->operands[1].imm.value = (size - immr) & (size - 1);
      inst->operands[2].imm.value = imms + 1;
      drop_operand(inst, 3);
      inst->operands[1].qualifier = AARCH64_OPND_QLF_NIL;
      inst->operands[2].qualifier = AARCH64_OPND_QLF_NIL;
      return true;
    default:
      return false;
  }
}

bool convert_movewide_to_mov(aarch64_inst *inst) {
  const bool is32 = inst->operands[0].qualifier == AARCH64_OPND_QLF_W;
  const uint64_t imm = uint64_t(inst->operands[1].imm.value);
  const int64_t shift = inst->operands[1].shifter.amount;
  // A zero with a nonzero shift is another encoding of plain zero. Showing it as a MOV would lose
  // the shift, so the real instruction is kept.
  if (imm == 0 && shift != 0) return false;
  uint64_t value = imm << shift;
  // The opcode is still the real one here, because the caller replaces it after the conversion.
  if (inst->opcode->op == AARCH64_OP_MOVN) {
    value = ~value;
    if (is32) value &= 0xffffffffu;
    // A value that MOVZ can also produce is left as MOVN, so that the MOV text stands for one
    // encoding. In a W register, MOVN of 0xffff yields 0xffff0000, which MOVZ can build, and is
    // refused; MOVN of 0 yields 0xffffffff and is shown as MOV.
    if (aarch64_wide_constant_p(value, is32, nullptr)) return false;
  }
  // The shift is already folded into the value, so leaving it would apply it twice in the display.
  std::memset(&inst->operands[1].shifter, 0, sizeof inst->operands[1].shifter);
  inst->operands[1].type = AARCH64_OPND_IMM_MOV;
  inst->operands[1].imm.value = int64_t(value);
  inst->operands[1].qualifier = AARCH64_OPND_QLF_NIL;
  return true;
}

bool convert_orr_to_mov(aarch64_inst *inst) {
  opcodes_assert(inst->operands[1].reg.regno == 31);
  const bool is32 = inst->operands[0].qualifier == AARCH64_OPND_QLF_W;
  uint64_t value = uint64_t(inst->operands[2].imm.value);
  if (is32) value &= 0xffffffffu;
  uint64_t inverse = ~value;
  if (is32) inverse &= 0xffffffffu;
  // Constants within reach of MOVZ or MOVN are kept as ORR, as MOV would suggest the wide form.
  // Destination 31 is exempt: for this instruction it is the stack pointer, which the wide moves
  // cannot write.
  if (inst->operands[0].reg.regno != 31 &&
      (aarch64_wide_constant_p(value, is32, nullptr) || aarch64_wide_constant_p(inverse, is32, nullptr)))
    return false;
  inst->operands[1] = inst->operands[2];
  inst->operands[1].idx = 1;
  inst->operands[1].type = AARCH64_OPND_IMM_MOV;
  inst->operands[1].imm.value = int64_t(value);
  inst->operands[1].qualifier = AARCH64_OPND_QLF_NIL;
  drop_operand(inst, 2);
  return true;
}

// Applies the conversion of the alias's operation to a decoded real
// instruction; false when the alias does not describe the word.
bool convert_from_real(aarch64_inst *inst, const aarch64_opcode *alias) {
  const aarch64_op op = alias->op;
  switch (op) {
    case AARCH64_OP_ASR_IMM:
    case AARCH64_OP_LSR_IMM:
    case AARCH64_OP_LSL_IMM:
    case AARCH64_OP_UBFX:
    case AARCH64_OP_BFXIL:
    case AARCH64_OP_SBFX:
    case AARCH64_OP_SBFIZ:
    case AARCH64_OP_BFI:
    case AARCH64_OP_UBFIZ:
    case AARCH64_OP_BFC:
      return convert_bfm_to_alias(inst, op);
    case AARCH64_OP_CINC:
    case AARCH64_OP_CINV:
    case AARCH64_OP_CNEG:
      // CSINC w0, w1, w1, ne becomes CINC w0, w1, eq: one source is enough when both are equal,
      // and the condition shown is the inverse of the encoded one.
      if (!same_register(inst, 1, 2) || cond_is_al_or_nv(inst->operands[3].cond)) return false;
      inst->operands[2] = inst->operands[3];
      inst->operands[2].idx = 2;
      inst->operands[2].cond = get_inverted_cond(inst->operands[3].cond);
      drop_operand(inst, 3);
      return true;
    case AARCH64_OP_CSET:
    case AARCH64_OP_CSETM:
      // Both sources must be the zero register, since the alias shows neither of them. The
      // condition moves up to slot 1, inverted as for CINC.
      if (inst->operands[1].reg.regno != 31 || inst->operands[2].reg.regno != 31 ||
          cond_is_al_or_nv(inst->operands[3].cond))
        return false;
      inst->operands[1] = inst->operands[3];
      inst->operands[1].idx = 1;
      inst->operands[1].cond = get_inverted_cond(inst->operands[3].cond);
      drop_operand(inst, 2);
      drop_operand(inst, 3);
      return true;
    case AARCH64_OP_MOV_V:
      if (!same_register(inst, 1, 2)) return false;
      drop_operand(inst, 2);
      return true;
    case AARCH64_OP_MOV_IMM_WIDE:
    case AARCH64_OP_MOV_IMM_WIDEN:
      return convert_movewide_to_mov(inst);
    case AARCH64_OP_MOV_IMM_LOG:
      return convert_orr_to_mov(inst);
    case AARCH64_OP_ROR_IMM:
      // An extract from a register pair made of one register twice is a rotate, so the second copy
      // is dropped and the amount moves up.
      if (!same_register(inst, 1, 2)) return false;
      inst->operands[2] = inst->operands[3];
      inst->operands[2].idx = 2;
      drop_operand(inst, 3);
      return true;
    case AARCH64_OP_SXTL:
    case AARCH64_OP_SXTL2:
    case AARCH64_OP_UXTL:
    case AARCH64_OP_UXTL2:
      // The lengthening aliases are the shift-left-long instructions with shift 0; another amount
      // has to stay visible.
      if (inst->operands[2].imm.value != 0) return false;
      drop_operand(inst, 2);
      return true;
    default:
      return false;
  }
}

}  // namespace

// Expands the 13-bit N:immr:imms into a repeated bit pattern of esize bytes. With esize 4 and
// value 0x71, N is 0, immr 1 and imms 110001: the width is 8, two ones rotated right by one give
// 0x81, and the result is 0x81818181. Nothing is written to result on failure.
bool decode_limm(uint32_t esize, uint32_t value, int64_t *result) {
  const uint32_t n = (value >> 12) & 1;
  const uint32_t immr = (value >> 6) & 0x3f;
  const uint32_t imms = value & 0x3f;
  unsigned width;
  uint32_t s;
  if (n) {
    width = 64;
    s = imms;
  } else {
    // The leading ones of imms choose the element width.
    if ((imms & 0x20) == 0) {
      width = 32;
      s = imms & 0x1f;
    } else if ((imms & 0x10) == 0) {
      width = 16;
      s = imms & 0xf;
    } else if ((imms & 0x08) == 0) {
      width = 8;
      s = imms & 0x7;
    } else if ((imms & 0x04) == 0) {
      width = 4;
      s = imms & 0x3;
    } else if ((imms & 0x02) == 0) {
      width = 2;
      s = imms & 0x1;
    } else {
      return false;
    }
  }
  // An element cannot exceed the operand, and an element of all ones is reserved. The second test
  // also keeps the shift that builds the run of ones below 64.
  if (width > esize * 8 || s == width - 1) return false;
  const unsigned r = immr % width;
  const uint64_t width_mask = width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
  uint64_t element = (uint64_t(1) << (s + 1)) - 1;
  // Without the test for r, a 64-bit element with no rotation would be shifted by 64, which is
  // undefined.
  if (r != 0) element = ((element >> r) | (element << (width - r))) & width_mask;
  uint64_t imm = element;
  // Each pass doubles the filled part: an 8-bit element is copied at 8, 16 and 32. The 64-bit
  // pattern is then cut down to the operand size.
  for (unsigned w = width; w < 64; w *= 2) imm |= imm << w;
  if (esize < 8) imm &= (uint64_t(1) << (esize * 8)) - 1;
  *result = int64_t(imm);
  return true;
}

// The steps depend on their order: types first, then shared qualifiers, then extraction, then the
// checks on the finished operands. The structure is cleared on entry, so a caller may reuse it
// after a failure, but after a false return it can hold a partial decode.
bool aarch64_opcode_decode(const aarch64_opcode *opcode, uint32_t code, aarch64_inst *inst, bool noaliases_p,
                           aarch64_operand_error *errors) {
  opcodes_assert(opcode != nullptr && inst != nullptr);
  std::memset(inst, 0, sizeof *inst);
  if ((code & opcode->mask) != (opcode->opcode & opcode->mask)) return false;

  inst->opcode = opcode;
  inst->value = code;
  for (int i = 0; i < AARCH64_MAX_OPND_NUM && opcode->operands[i] != AARCH64_OPND_NIL; ++i) {
    inst->operands[i].type = opcode->operands[i];
    inst->operands[i].idx = i;
  }

  if ((opcode->flags & SPECIAL_DECODING_FLAGS) && !do_special_decoding(inst)) return false;

  const int variant = sve_variant(inst);
  // The upper bound keeps the index inside qualifiers_list, since a class can compute a variant
  // beyond the sequences a row can hold.
  if (variant == -2 || variant >= AARCH64_MAX_QLF_SEQ_NUM) return false;
  if (variant >= 0) {
    const aarch64_opnd_qualifier *seq = opcode->qualifiers_list[variant];
    // A size the row has no sequence for is not an encoding of the row.
    if (variant > 0 && empty_sequence_p(seq)) return false;
    // The whole sequence is copied, overriding qualifiers that do_special_decoding may have set.
    for (int i = 0; i < AARCH64_MAX_OPND_NUM; ++i) inst->operands[i].qualifier = seq[i];
  }

  for (int i = 0; i < AARCH64_MAX_OPND_NUM && opcode->operands[i] != AARCH64_OPND_NIL; ++i) {
    const aarch64_operand *row = get_operand_from_code(opcode->operands[i]);
    // Operands without an extractor keep just the type and qualifier assigned above.
    if ((row->flags & AARCH64_OPD_F_HAS_EXTRACTOR) &&
        !aarch64_extract_operand(row, &inst->operands[i], code, inst, errors))
      return false;
  }

  if (opcode->verifier && opcode->verifier(inst, code, 0, false, errors, nullptr) != AARCH64_ERR_OK) return false;

  if (aarch64_match_operands_constraint(inst, nullptr) != 1) return false;

  if (!noaliases_p) determine_disassembling_preference(inst, errors);
  return true;
}

// Walks the alias chain and takes the first alias that describes the word, so the chain order sets
// the priority. If none fits, the instruction stays in its real form.
void determine_disassembling_preference(aarch64_inst *inst, aarch64_operand_error *errors) {
  const aarch64_opcode *real = inst->opcode;
  if (!opcode_has_alias(real)) return;
  const aarch64_opcode *alias = aarch64_find_alias_opcode(real);
  opcodes_assert(alias != nullptr);
  for (; alias != nullptr; alias = aarch64_find_next_alias_opcode(alias)) {
    opcodes_assert(alias_opcode_p(alias) || opcode_has_alias(alias));
    // The real instruction closes the part of the chain that can be shown.
    if (!alias_opcode_p(alias)) break;
    if (pseudo_opcode_p(alias)) continue;
    if ((inst->value & alias->mask) != alias->opcode) continue;

    if (aarch64_num_of_operands(alias) == 0) {
      // With no operands to show differences, the alias must equal the whole word, not just agree
      // under its mask.
      if (alias->opcode == inst->value) {
        aarch64_replace_opcode(inst, alias);
        return;
      }
      continue;
    }
    if (alias->flags & AARCH64_F_CONV) {
      // The conversion works on a copy, so an alias that does not fit leaves the instruction
      // unchanged for the next candidate.
      aarch64_inst copy = *inst;
      if (convert_from_real(&copy, alias)) {
        aarch64_replace_opcode(&copy, alias);
        const int ok = aarch64_match_operands_constraint(&copy, nullptr);
        // An accepted conversion must yield operands that the alias's own row allows; a mismatch
        // means the conversion and the table disagree, not that the word is invalid.
        opcodes_assert(ok == 1);
        *inst = copy;
        return;
      }
      continue;
    }
    aarch64_inst copy;
    // Aliases without a conversion have their own operand fields and are decoded afresh from the
    // word. Passing true for noaliases_p stops the nested call from searching for aliases again.
    if (aarch64_opcode_decode(alias, inst->value, &copy, true, errors)) {
      *inst = copy;
      return;
    }
  }
}

aarch64_err_type aarch64_decode_insn(uint32_t insn, aarch64_inst *inst, bool noaliases_p,
                                     aarch64_operand_error *errors) {
  // Rows can share a decoding-tree leaf, so a refusal by one moves on to the next, and the first
  // to accept wins. The word is undefined if the lookup finds no row or every candidate refuses
  // it.
  for (const aarch64_opcode *opcode = aarch64_opcode_lookup(insn); opcode != nullptr;
       opcode = aarch64_find_next_opcode(opcode)) {
    if (aarch64_opcode_decode(opcode, insn, inst, noaliases_p, errors)) return AARCH64_ERR_OK;
  }
  return AARCH64_ERR_UND;
}
