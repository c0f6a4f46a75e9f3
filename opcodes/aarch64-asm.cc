// The instruction encoder: one parsed instruction and its opcode row in, one
// 32-bit word out.
//
// The pipeline is fixed: check the operands (which also settles every
// qualifier), start from the row's fixed bits, turn an alias that asks for it
// into its real instruction, let each operand insert its fields, encode the
// fields that several operands share from the row's flags, encode the
// qualifier variant for the SVE classes that need it, and finally run the
// row's verifier and the MOVPRFX sequence check.  The caller's record is
// never changed and the caller's word is written only on success.
#include "opcodes/aarch64-opc.h"

#include <cstdlib>

namespace {

// Flags that ask for encodings of fields shared between operands.
constexpr uint64_t SPECIAL_ENCODING_FLAGS = AARCH64_F_COND | AARCH64_F_SF | AARCH64_F_SIZEQ | AARCH64_F_FPTYPE |
                                            AARCH64_F_SSIZE | AARCH64_F_T | AARCH64_F_GPRSIZE_IN_Q |
                                            AARCH64_F_LDS_SIZE | AARCH64_F_MISC | AARCH64_F_N |
                                            AARCH64_F_LSE_SZ;
static_assert(SPECIAL_ENCODING_FLAGS == 0x8c00ff0);

// Inserts value into two fields, the low field taking the least significant
// bits.
void insert_low_high(uint32_t *code, uint32_t value, aarch64_field_kind low, aarch64_field_kind high) {
  insert_field(low, code, value, 0);
  insert_field(high, code, value >> fields[low].width, 0);
}

void copy_operand_info(aarch64_inst *inst, int dst, int src) {
  inst->operands[dst] = inst->operands[src];
  inst->operands[dst].idx = dst;
}

// The immediate at position idx marks the 32-bit form of a bitfield alias.
bool imm_32bit_form(const aarch64_inst *inst, int idx) {
  return inst->operands[idx].qualifier == AARCH64_OPND_QLF_imm_0_31;
}

// MOV (wide immediate) becomes MOVZ or MOVN with a 16-bit chunk and shift.
void convert_mov_to_movewide(aarch64_inst *inst) {
  uint64_t value = uint64_t(inst->operands[1].imm.value);
  if (inst->opcode->op == AARCH64_OP_MOV_IMM_WIDEN) value = ~value;
  unsigned shift = 0;
  const bool ok = aarch64_wide_constant_p(value, inst->operands[0].qualifier == AARCH64_OPND_QLF_W, &shift);
  opcodes_assert(ok);
  inst->operands[1].type = AARCH64_OPND_HALF;
  inst->operands[1].imm.value = int64_t((value >> shift) & 0xffff);
  inst->operands[1].shifter.kind = AARCH64_MOD_LSL;
  inst->operands[1].shifter.amount = shift;
}

// MOV (bitmask immediate) becomes ORR with the zero register.
void convert_mov_to_orr(aarch64_inst *inst) {
  copy_operand_info(inst, 2, 1);
  inst->operands[1].reg.regno = 31;
  inst->operands[1].skip = 0;
}

// The bitfield forms with a lsb and a width become the generic immr/imms.
void convert_bfx_to_bfm(aarch64_inst *inst) {
  const int64_t lsb = inst->operands[2].imm.value;
  const int64_t width = inst->operands[3].imm.value;
  inst->operands[3].imm.value = lsb + width - 1;
}

void convert_bfi_to_bfm(aarch64_inst *inst) {
  const int64_t lsb = inst->operands[2].imm.value;
  const int64_t width = inst->operands[3].imm.value;
  if (imm_32bit_form(inst, 2))
    inst->operands[2].imm.value = (32 - lsb) & 0x1f;
  else
    inst->operands[2].imm.value = (64 - lsb) & 0x3f;
  inst->operands[3].imm.value = width - 1;
}

// BFC Rd, #lsb, #width is BFI Rd, ZR, #lsb, #width.
void convert_bfc_to_bfm(aarch64_inst *inst) {
  copy_operand_info(inst, 3, 2);
  copy_operand_info(inst, 2, 1);
  copy_operand_info(inst, 1, 0);
  inst->operands[1].reg.regno = 31;
  convert_bfi_to_bfm(inst);
}

void convert_lsl_to_ubfm(aarch64_inst *inst) {
  const int64_t shift = inst->operands[2].imm.value;
  if (imm_32bit_form(inst, 2)) {
    inst->operands[2].imm.value = (32 - shift) & 0x1f;
    inst->operands[3].imm.value = 31 - shift;
  } else {
    inst->operands[2].imm.value = (64 - shift) & 0x3f;
    inst->operands[3].imm.value = 63 - shift;
  }
}

void convert_sr_to_bfm(aarch64_inst *inst) {
  inst->operands[3].imm.value = imm_32bit_form(inst, 2) ? 31 : 63;
}

// CINC Rd, Rn, cond is CSINC Rd, Rn, Rn, invert(cond), and alike.
void convert_to_csel(aarch64_inst *inst) {
  copy_operand_info(inst, 3, 2);
  copy_operand_info(inst, 2, 1);
  inst->operands[3].cond = get_inverted_cond(inst->operands[3].cond);
}

// CSET Rd, cond is CSINC Rd, ZR, ZR, invert(cond), and alike.
void convert_cset_to_csinc(aarch64_inst *inst) {
  copy_operand_info(inst, 3, 1);
  copy_operand_info(inst, 2, 0);
  copy_operand_info(inst, 1, 0);
  inst->operands[1].reg.regno = 31;
  inst->operands[2].reg.regno = 31;
  inst->operands[3].cond = get_inverted_cond(inst->operands[3].cond);
}

// ROR Rd, Rs, #shift is EXTR Rd, Rs, Rs, #shift.
void convert_ror_to_extr(aarch64_inst *inst) {
  copy_operand_info(inst, 3, 2);
  copy_operand_info(inst, 2, 1);
}

// SXTL/UXTL are the long shifts by zero.
void convert_xtl_to_shll(aarch64_inst *inst) {
  inst->operands[2].qualifier = inst->operands[1].qualifier;
  inst->operands[2].imm.value = 0;
}

void convert_to_real(aarch64_inst *inst, const aarch64_opcode *real) {
  switch (inst->opcode->op) {
    case AARCH64_OP_ASR_IMM:
    case AARCH64_OP_LSR_IMM:
      convert_sr_to_bfm(inst);
      break;
    case AARCH64_OP_LSL_IMM:
      convert_lsl_to_ubfm(inst);
      break;
    case AARCH64_OP_CINC:
    case AARCH64_OP_CINV:
    case AARCH64_OP_CNEG:
      convert_to_csel(inst);
      break;
    case AARCH64_OP_CSET:
    case AARCH64_OP_CSETM:
      convert_cset_to_csinc(inst);
      break;
    case AARCH64_OP_UBFX:
    case AARCH64_OP_BFXIL:
    case AARCH64_OP_SBFX:
      convert_bfx_to_bfm(inst);
      break;
    case AARCH64_OP_SBFIZ:
    case AARCH64_OP_BFI:
    case AARCH64_OP_UBFIZ:
      convert_bfi_to_bfm(inst);
      break;
    case AARCH64_OP_BFC:
      convert_bfc_to_bfm(inst);
      break;
    case AARCH64_OP_MOV_V:
      copy_operand_info(inst, 2, 1);
      break;
    case AARCH64_OP_MOV_IMM_WIDEN:
    case AARCH64_OP_MOV_IMM_WIDE:
      convert_mov_to_movewide(inst);
      break;
    case AARCH64_OP_MOV_IMM_LOG:
      convert_mov_to_orr(inst);
      break;
    case AARCH64_OP_ROR_IMM:
      convert_ror_to_extr(inst);
      break;
    case AARCH64_OP_SXTL:
    case AARCH64_OP_SXTL2:
    case AARCH64_OP_UXTL:
    case AARCH64_OP_UXTL2:
      convert_xtl_to_shll(inst);
      break;
    default:
      break;
  }
  aarch64_replace_opcode(inst, real);
}

// ---------------------------------------------------------------------------
// Fields shared between operands, driven by the row's flags.
// ---------------------------------------------------------------------------
const aarch64_opnd_info *gpr_operand_for_size(const aarch64_inst *inst) {
  const int idx = aarch64_get_operand_class(inst->opcode->operands[0]) == AARCH64_OPND_CLASS_INT_REG ? 0 : 1;
  opcodes_assert(aarch64_get_operand_class(inst->opcode->operands[idx]) == AARCH64_OPND_CLASS_INT_REG);
  return &inst->operands[idx];
}

bool x_register_p(aarch64_opnd_qualifier q) { return q == AARCH64_OPND_QLF_X || q == AARCH64_OPND_QLF_SP; }

void encode_cond(aarch64_inst *inst) { insert_field(FLD_cond_b, &inst->value, inst->cond->value, 0); }

void encode_sf(aarch64_inst *inst) {
  const uint32_t value = x_register_p(gpr_operand_for_size(inst)->qualifier) ? 1 : 0;
  insert_field(FLD_sf, &inst->value, value, 0);
  if (inst->opcode->flags & AARCH64_F_N) insert_field(FLD_N, &inst->value, value, inst->opcode->mask);
}

void encode_lse_sz(aarch64_inst *inst) {
  const uint32_t value = x_register_p(gpr_operand_for_size(inst)->qualifier) ? 1 : 0;
  insert_field(FLD_lse_sz, &inst->value, value, 0);
}

void encode_sizeq(aarch64_inst *inst) {
  const int idx = aarch64_select_operand_for_sizeq_field_coding(inst->opcode);
  const uint32_t v = uint32_t(aarch64_get_qualifier_standard_value(inst->operands[idx].qualifier));
  const uint32_t mask = inst->opcode->mask;
  insert_field(FLD_Q, &inst->value, v & 1, mask);
  switch (inst->opcode->iclass) {
    case AARCH64_ICLASS_SIMD_LDST_MULTIPLE:
    case AARCH64_ICLASS_SIMD_LDST_MULTIPLE_POST:
    case AARCH64_ICLASS_SIMD_LDST_SINGLE:
    case AARCH64_ICLASS_SIMD_LDST_SINGLE_POST:
      insert_field(FLD_vldst_size, &inst->value, (v >> 1) & 3, mask);
      break;
    default:
      insert_field(FLD_size, &inst->value, (v >> 1) & 3, mask);
      break;
  }
}

void encode_fptype(aarch64_inst *inst) {
  const int idx = fptype_operand_index(inst->opcode);
  uint32_t value = 0;
  switch (inst->operands[idx].qualifier) {
    case AARCH64_OPND_QLF_S_S: value = 0; break;
    case AARCH64_OPND_QLF_S_D: value = 1; break;
    case AARCH64_OPND_QLF_S_H: value = 3; break;
    default: opcodes_assert(false);
  }
  insert_field(FLD_type, &inst->value, value, 0);
}

void encode_ssize(aarch64_inst *inst) {
  const aarch64_opcode *opcode = inst->opcode;
  const int idx = ssize_operand_index(opcode);
  const aarch64_opnd_qualifier q = inst->operands[idx].qualifier;
  opcodes_assert(fp_qualifier_p(q));
  insert_field(FLD_size, &inst->value, uint32_t(aarch64_get_qualifier_standard_value(q)), opcode->mask);
}

void encode_t(aarch64_inst *inst) {
  opcodes_assert(aarch64_get_operand_class(inst->opcode->operands[0]) == AARCH64_OPND_CLASS_SIMD_REG);
  const aarch64_opnd_qualifier q = inst->operands[0].qualifier;
  opcodes_assert(q >= AARCH64_OPND_QLF_V_8B && q <= AARCH64_OPND_QLF_V_2D);
  const uint32_t v = uint32_t(aarch64_get_qualifier_standard_value(q));
  const uint32_t mask = inst->opcode->mask;
  insert_field(FLD_Q, &inst->value, v & 1, mask);
  // The lowest set bit of imm5 gives the element size.
  insert_field(FLD_imm5, &inst->value, 1u << (v >> 1), mask);
}

void encode_gprsize_in_q(aarch64_inst *inst) {
  int idx = aarch64_operand_index(inst->opcode->operands, AARCH64_OPND_Rt);
  if (idx == -1)
    idx = 0;
  else
    opcodes_assert(idx == 0 || idx == 1);
  opcodes_assert(aarch64_get_operand_class(inst->opcode->operands[idx]) == AARCH64_OPND_CLASS_INT_REG);
  insert_field(FLD_Q, &inst->value, uint32_t(aarch64_get_qualifier_standard_value(inst->operands[idx].qualifier)),
               0);
}

void encode_lds_size(aarch64_inst *inst) {
  opcodes_assert(aarch64_get_operand_class(inst->opcode->operands[0]) == AARCH64_OPND_CLASS_INT_REG);
  const int v = aarch64_get_qualifier_standard_value(inst->operands[0].qualifier);
  const aarch64_field opc_low = sub_field(FLD_opc, 0, 1);
  insert_field_2(&opc_low, &inst->value, uint32_t(1 - v), 0);
}

// Copies one field of the word built so far into another.
void copy_field(aarch64_inst *inst, aarch64_field_kind from, aarch64_field_kind to) {
  insert_field(to, &inst->value, extract_field(from, inst->value, 0), 0);
}

void encode_misc(aarch64_inst *inst) {
  switch (inst->opcode->op) {
    case AARCH64_OP_FCVT: {
      uint32_t value = 0;
      switch (inst->operands[0].qualifier) {
        case AARCH64_OPND_QLF_S_S: value = 0; break;
        case AARCH64_OPND_QLF_S_D: value = 1; break;
        case AARCH64_OPND_QLF_S_H: value = 3; break;
        default: std::abort();
      }
      const aarch64_field opc{15, 2};
      insert_field_2(&opc, &inst->value, value, 0);
      break;
    }
    case AARCH64_OP_FCVTN:
    case AARCH64_OP_FCVTN2:
    case AARCH64_OP_FCVTL:
    case AARCH64_OP_FCVTL2: {
      const int idx = (inst->opcode->op == AARCH64_OP_FCVTN || inst->opcode->op == AARCH64_OP_FCVTN2) ? 1 : 0;
      const aarch64_opnd_qualifier q = inst->operands[idx].qualifier;
      opcodes_assert(q == AARCH64_OPND_QLF_V_4S || q == AARCH64_OPND_QLF_V_2D);
      const aarch64_field sz = sub_field(FLD_size, 0, 1);
      insert_field_2(&sz, &inst->value, q == AARCH64_OPND_QLF_V_2D ? 1 : 0, 0);
      break;
    }
    case AARCH64_OP_FCVTXN_S: {
      opcodes_assert(inst->operands[0].qualifier == AARCH64_OPND_QLF_S_S);
      const aarch64_field sz = sub_field(FLD_size, 0, 1);
      insert_field_2(&sz, &inst->value, 1, 0);
      break;
    }
    case AARCH64_OP_MOV_P_P:
    case AARCH64_OP_MOVS_P_P:
      copy_field(inst, FLD_SVE_Pn, FLD_SVE_Pm);
      copy_field(inst, FLD_SVE_Pn, FLD_SVE_Pg4_10);
      break;
    case AARCH64_OP_MOV_Z_P_Z:
      copy_field(inst, FLD_SVE_Zd, FLD_SVE_Zm_16);
      break;
    case AARCH64_OP_MOV_Z_V: {
      insert_low_high(&inst->value, 1u << aarch64_get_variant(inst), FLD_imm5, FLD_SVE_tszh);
      break;
    }
    case AARCH64_OP_MOV_Z_Z:
      copy_field(inst, FLD_SVE_Zn, FLD_SVE_Zm_16);
      break;
    case AARCH64_OP_MOV_P_P_P_MERGE:
      copy_field(inst, FLD_SVE_Pd, FLD_SVE_Pm);
      break;
    case AARCH64_OP_MOVS_P_P_P:
    case AARCH64_OP_MOV_P_P_P_ZERO:
      copy_field(inst, FLD_SVE_Pn, FLD_SVE_Pm);
      break;
    case AARCH64_OP_NOTS_P_P_P:
    case AARCH64_OP_NOT_P_P_P:
      copy_field(inst, FLD_SVE_Pg4_10, FLD_SVE_Pm);
      break;
    default:
      break;
  }
}

void do_special_encoding(aarch64_inst *inst) {
  const uint64_t flags = inst->opcode->flags;
  if (flags & AARCH64_F_COND) encode_cond(inst);
  if (flags & AARCH64_F_SF) encode_sf(inst);
  if (flags & AARCH64_F_LSE_SZ) encode_lse_sz(inst);
  if (flags & AARCH64_F_SIZEQ) encode_sizeq(inst);
  if (flags & AARCH64_F_FPTYPE) encode_fptype(inst);
  if (flags & AARCH64_F_SSIZE) encode_ssize(inst);
  if (flags & AARCH64_F_T) encode_t(inst);
  if (flags & AARCH64_F_GPRSIZE_IN_Q) encode_gprsize_in_q(inst);
  if (flags & AARCH64_F_LDS_SIZE) encode_lds_size(inst);
  if (flags & AARCH64_F_MISC) encode_misc(inst);
}

// The SVE classes whose size fields follow from the qualifier sequence in use.
void encode_variant(aarch64_inst *inst) {
  uint32_t *code = &inst->value;
  switch (inst->opcode->iclass) {
    case AARCH64_ICLASS_SVE_CPY:
      insert_low_high(code, uint32_t(aarch64_get_variant(inst)), FLD_SVE_M_14, FLD_size);
      break;
    case AARCH64_ICLASS_SVE_MOVPRFX:
      insert_low_high(code, uint32_t(aarch64_get_variant(inst)), FLD_SVE_M_16, FLD_size);
      break;
    case AARCH64_ICLASS_SVE_PRED_ZM:
      insert_field(FLD_SVE_M_4, code, uint32_t(aarch64_get_variant(inst)), 0);
      break;
    case AARCH64_ICLASS_SVE_SIZE_BHS:
    case AARCH64_ICLASS_SVE_SIZE_BHSD:
      insert_field(FLD_size, code, uint32_t(aarch64_get_variant(inst)), 0);
      break;
    case AARCH64_ICLASS_SVE_SIZE_HSD:
      insert_field(FLD_size, code, uint32_t(aarch64_get_variant(inst) + 1), 0);
      break;
    case AARCH64_ICLASS_SVE_SIZE_HSD2:
      insert_field(FLD_SVE_size, code, uint32_t(aarch64_get_variant(inst) + 1), 0);
      break;
    case AARCH64_ICLASS_SVE_SIZE_SD:
    case AARCH64_ICLASS_SVE_SIZE_BH:
      insert_field(FLD_SVE_sz, code, uint32_t(aarch64_get_variant(inst)), 0);
      break;
    case AARCH64_ICLASS_SVE_SIZE_SD2:
      insert_field(FLD_SVE_sz2, code, uint32_t(aarch64_get_variant(inst)), 0);
      break;
    case AARCH64_ICLASS_SVE_SIZE_13:
      insert_field(FLD_size, code, aarch64_get_variant(inst) == 0 ? 1 : 3, 0);
      break;
    case AARCH64_ICLASS_SVE_SIZE_TSZ_BHS:
      insert_low_high(code, 1u << aarch64_get_variant(inst), FLD_SVE_tszl_19, FLD_SVE_sz);
      break;
    default:
      break;
  }
}

}  // namespace

int aarch64_get_variant(const aarch64_inst *inst) {
  const aarch64_opcode *opcode = inst->opcode;
  const int num = aarch64_num_of_operands(opcode);
  if (num == 0) return 0;
  for (int variant = 0; variant < AARCH64_MAX_QLF_SEQ_NUM; ++variant) {
    int i = 0;
    while (i < num && opcode->qualifiers_list[variant][i] == inst->operands[i].qualifier) ++i;
    if (i == num) return variant;
  }
  std::abort();
}

bool aarch64_opcode_encode(const aarch64_opcode *opcode, const aarch64_inst *inst_ori, uint32_t *code,
                           aarch64_opnd_qualifier *qlf_seq, aarch64_operand_error *mismatch_detail,
                           aarch64_instr_sequence *insn_sequence) {
  aarch64_inst copy = *inst_ori;
  aarch64_inst *inst = &copy;
  opcodes_assert(inst->opcode == nullptr || inst->opcode == opcode);
  if (inst->opcode == nullptr) inst->opcode = opcode;

  if (!aarch64_match_operands_constraint(inst, mismatch_detail)) return false;

  inst->value = opcode->opcode;

  if (aarch64_num_of_operands(opcode) == 0) {
    *code = inst->value;
    return true;
  }

  for (int i = 0; i < AARCH64_MAX_OPND_NUM; ++i) {
    // Positions after the row's last operand may hold whatever an earlier
    // row left there; only the row's own operands must agree.
    if (opcode->operands[i] != AARCH64_OPND_NIL) opcodes_assert(opcode->operands[i] == inst->operands[i].type);
    inst->operands[i].idx = i;
    if (qlf_seq) qlf_seq[i] = inst->operands[i].qualifier;
  }

  // Only aliases marked for conversion are encoded through their real row;
  // every other alias is encoded from its own row.
  if (opcode->flags & AARCH64_F_CONV) {
    if (const aarch64_opcode *real = aarch64_find_real_opcode(opcode)) {
      convert_to_real(inst, real);
      opcode = real;
    }
  }

  for (int i = 0; i < AARCH64_MAX_OPND_NUM && opcode->operands[i] != AARCH64_OPND_NIL; ++i) {
    const aarch64_opnd_info *info = &inst->operands[i];
    if (info->skip) continue;
    const aarch64_operand *row = get_operand_from_code(opcode->operands[i]);
    if (operand_has_inserter(row) && !aarch64_insert_operand(row, info, &inst->value, inst, mismatch_detail))
      return false;
  }

  if (opcode->flags & SPECIAL_ENCODING_FLAGS) do_special_encoding(inst);

  encode_variant(inst);

  // The verifier is handed the caller's output word as it stands (the new
  // word is stored only on success); a verifier that wants the new word
  // reads it from the working record.  The assembler clears its record per
  // template and warns about unpredictable register pairs itself.
  if (opcode->verifier) {
    const aarch64_err_type res = opcode->verifier(inst, *code, 0, true, mismatch_detail, insn_sequence);
    if (res == AARCH64_ERR_UND || res == AARCH64_ERR_UNP || res == AARCH64_ERR_NYI) return false;
  }

  const aarch64_err_type res = verify_constraints(inst, inst->value, 0, true, mismatch_detail, insn_sequence);
  if (res == AARCH64_ERR_UND || res == AARCH64_ERR_UNP || res == AARCH64_ERR_NYI) return false;

  *code = inst->value;
  return true;
}
