// Operand constraint checks: does a parsed instruction fit the opcode row it
// names?  The check ties operands, settles every operand's qualifier from the
// row's qualifier sequences and then applies the rules of each operand's
// class (register choices, ranges, alignment, list lengths, operators,
// writeback, special immediates).  The first failure fills the caller's
// error record; the assembler ranks the records of all candidate rows and
// reports the worst.
#include "opcodes/aarch64-opc.h"

namespace {

// ---------------------------------------------------------------------------
// Error records: each form writes only the fields it names.
// ---------------------------------------------------------------------------
void set_error(aarch64_operand_error *detail, aarch64_operand_error_kind kind, int idx, const char *error) {
  // A null record is allowed, so callers that only want a yes or no can pass none. The data array
  // is left untouched here; the forms below that need it fill it themselves.
  if (!detail) return;
  detail->kind = kind;
  detail->index = idx;
  detail->error = error;
}

void set_syntax_error(aarch64_operand_error *detail, int idx, const char *error) {
  set_error(detail, AARCH64_OPERR_SYNTAX, idx, error);
}

void set_other_error(aarch64_operand_error *detail, int idx, const char *error) {
  set_error(detail, AARCH64_OPERR_OTHER, idx, error);
}

void set_out_of_range_error(aarch64_operand_error *detail, int idx, int64_t lower, int64_t upper,
                            const char *error) {
  // The null test is repeated because data is written after set_error returns, and set_error's own
  // test guards only its own writes.
  if (!detail) return;
  set_error(detail, AARCH64_OPERR_OUT_OF_RANGE, idx, error);
  detail->data[0] = int(lower);
  detail->data[1] = int(upper);
}

void set_imm_out_of_range_error(aarch64_operand_error *detail, int idx, int64_t lower, int64_t upper) {
  // The text names only the quantity. The bounds travel separately in data[0] and data[1], so the
  // reader of the record can compose the full message.
  set_out_of_range_error(detail, idx, lower, upper, _("immediate value"));
}

void set_offset_out_of_range_error(aarch64_operand_error *detail, int idx, int64_t lower, int64_t upper) {
  set_out_of_range_error(detail, idx, lower, upper, _("immediate offset"));
}

void set_regno_out_of_range_error(aarch64_operand_error *detail, int idx, int64_t lower, int64_t upper) {
  set_out_of_range_error(detail, idx, lower, upper, _("register number"));
}

void set_elem_idx_out_of_range_error(aarch64_operand_error *detail, int idx, int64_t lower, int64_t upper) {
  set_out_of_range_error(detail, idx, lower, upper, _("register element index"));
}

void set_sft_amount_out_of_range_error(aarch64_operand_error *detail, int idx, int64_t lower, int64_t upper) {
  set_out_of_range_error(detail, idx, lower, upper, _("shift amount"));
}

void set_multiplier_out_of_range_error(aarch64_operand_error *detail, int idx, int64_t lower, int64_t upper) {
  set_out_of_range_error(detail, idx, lower, upper, _("multiplier"));
}

void set_unaligned_error(aarch64_operand_error *detail, int idx, int alignment) {
  if (!detail) return;
  // No text is needed: the kind together with the alignment in data[0] says it all.
  set_error(detail, AARCH64_OPERR_UNALIGNED, idx, nullptr);
  detail->data[0] = alignment;
}

void set_reg_list_error(aarch64_operand_error *detail, int idx, int expected_num) {
  if (!detail) return;
  set_error(detail, AARCH64_OPERR_REG_LIST, idx, nullptr);
  detail->data[0] = expected_num;
}

// The size is in bytes, as the users below show: 16 / size counts the lanes of a 128-bit register,
// and 8 * size gives a shift limit in bits.
unsigned esize_of(aarch64_opnd_qualifier q) { return aarch64_get_qualifier_esize(q); }

// ---------------------------------------------------------------------------
// Per-class rules.  Each returns false after recording the failure.
// ---------------------------------------------------------------------------
bool check_int_reg(const aarch64_opnd_info *opnds, int idx, aarch64_operand_error *detail) {
  const aarch64_opnd_info *opnd = &opnds[idx];
  switch (opnd->type) {
    case AARCH64_OPND_PAIRREG:
      // The second register of a CASP pair.
      opcodes_assert(idx == 1 || idx == 3);
      // Parity is a property of the first register, so that failure is recorded at idx - 1, while
      // a gap is recorded at idx. With x1, x2 the first operand is blamed; with x2, x4 the second
      // is; x2, x3 passes.
      if (opnds[idx - 1].reg.regno % 2 != 0) {
        set_syntax_error(detail, idx - 1, _("reg pair must start from even reg"));
        return false;
      }
      if (opnd->reg.regno != opnds[idx - 1].reg.regno + 1) {
        set_syntax_error(detail, idx, _("reg pair must be contiguous"));
        return false;
      }
      return true;
    case AARCH64_OPND_Rt_SYS: {
      // The optional register of IC, DC, AT and TLBI follows the operation.
      opcodes_assert(idx == 1);
      const aarch64_sys_ins_reg *op = opnds[0].sysins_op;
      // Without a known operation has_xt is false, so a written register is then rejected as
      // extraneous and an omitted one is accepted.
      const bool has_xt = op && aarch64_sys_ins_reg_has_xt(op);
      if (opnd->present && !has_xt) {
        set_other_error(detail, idx, _("extraneous register"));
        return false;
      }
      if (!opnd->present && has_xt) {
        set_other_error(detail, idx, _("missing register"));
        return false;
      }
      break;
    }
    default:
      break;
  }
  // This reads the settled qualifier, so it is meaningful only after
  // aarch64_match_operands_constraint has written the matched sequence back. A CASP pair has
  // already returned and does not reach it.
  if ((opnd->qualifier == AARCH64_OPND_QLF_WSP || opnd->qualifier == AARCH64_OPND_QLF_SP) &&
      !aarch64_stack_pointer_p(opnd)) {
    set_other_error(detail, idx, _("stack pointer register expected"));
    return false;
  }
  return true;
}

bool check_modified_reg(const aarch64_inst *inst, int idx, aarch64_operand_error *detail) {
  const aarch64_opnd_info *opnds = inst->operands;
  const aarch64_opnd_info *opnd = &opnds[idx];
  // The tests below go from the operator to the amount, and for an extended register on to the
  // register width, so the record describes the earliest thing wrong with the operand.
  const aarch64_modifier_kind kind = opnd->shifter.kind;
  opcodes_assert(idx == 1 || idx == 2);
  switch (opnd->type) {
    case AARCH64_OPND_Rm_EXT:
      if (!aarch64_extend_operator_p(kind) && kind != AARCH64_MOD_LSL) {
        set_other_error(detail, idx, _("extend operator expected"));
        return false;
      }
      // With SP as the destination or first source, LSL and the plain
      // register are the preferred spellings of UXTW/UXTX.
      if (!aarch64_stack_pointer_p(&opnds[0]) && !(idx == 2 && aarch64_stack_pointer_p(&opnds[1]))) {
        // Without a stack pointer, a bare register or LSL is refused here, which leaves those
        // spellings to the shifted-register operand, whose rule accepts LSL.
        if (!opnd->shifter.operator_present) {
          set_other_error(detail, idx, _("missing extend operator"));
          return false;
        }
        if (kind == AARCH64_MOD_LSL) {
          set_other_error(detail, idx, _("'LSL' operator not allowed"));
          return false;
        }
      }
      // The extended form shifts left by at most 4: UXTW #4 passes, UXTW #5 records the range 0 to
      // 4.
      if (!value_in_range_p(opnd->shifter.amount, 0, 4)) {
        set_sft_amount_out_of_range_error(detail, idx, 0, 4);
        return false;
      }
      // The byte, halfword and word extends read a W register. Only LSL, UXTX and SXTX make use of
      // a full X register, so X with SXTW is refused.
      if (opnd->qualifier == AARCH64_OPND_QLF_X && kind != AARCH64_MOD_LSL && kind != AARCH64_MOD_UXTX &&
          kind != AARCH64_MOD_SXTX) {
        set_other_error(detail, idx, _("W register expected"));
        return false;
      }
      return true;
    case AARCH64_OPND_Rm_SFT:
      if (!aarch64_shift_operator_p(kind)) {
        set_other_error(detail, idx, _("shift operator expected"));
        return false;
      }
      // Rotation exists only in the logical shifted-register class; ADD and SUB use the same
      // operand type but have no ROR encoding.
      if (kind == AARCH64_MOD_ROR && inst->opcode->iclass != AARCH64_ICLASS_LOGICAL_SHIFTED) {
        set_other_error(detail, idx, _("'ROR' operator not allowed"));
        return false;
      }
      {
        // The amount must stay below the register width: LSL #32 fails on a W register and passes
        // on an X register.
        const int64_t max = opnd->qualifier == AARCH64_OPND_QLF_W ? 31 : 63;
        if (!value_in_range_p(opnd->shifter.amount, 0, max)) {
          set_sft_amount_out_of_range_error(detail, idx, 0, max);
          return false;
        }
      }
      return true;
    default:
      return true;
  }
}

bool check_simd_element(const aarch64_inst *inst, int idx, aarch64_operand_error *detail) {
  const aarch64_opnd_info *opnd = &inst->operands[idx];
  const aarch64_opnd_qualifier q = opnd->qualifier;
  // The operand names one lane, so its qualifier must describe a single element; the lane limit
  // below is derived from the size of that element.
  opcodes_assert(aarch64_get_qualifier_nelem(q) == 1);
  const unsigned size = esize_of(q);
  int64_t highest;
  if (inst->opcode->op == AARCH64_OP_FCMLA_ELEM) {
    // A complex number takes two elements.
    const aarch64_opnd_qualifier q0 = inst->operands[0].qualifier;
    // The limit follows the arrangement of operand 0, not the full register. For 4S it is 4 * 4 /
    // 2 = 8 bytes, 8 / 4 - 1 = 1, so indexes 0 and 1; for 8H it is 8 / 2 - 1 = 3.
    highest = int64_t(aarch64_get_qualifier_nelem(q0) * esize_of(q0) / 2) / size - 1;
  } else {
    // An index may reach any lane of a 128-bit register: up to 15 for bytes, 7 for halfwords, 3
    // for words and 1 for doublewords.
    highest = 16 / size - 1;
  }
  if (!value_in_range_p(opnd->reglane.index, 0, highest)) {
    set_elem_idx_out_of_range_error(detail, idx, 0, highest);
    return false;
  }
  // A halfword index needs three bits, and the encoding takes one of them from the register
  // number. That leaves four bits for the register, hence v0 to v15.
  if (opnd->type == AARCH64_OPND_Em16 && q == AARCH64_OPND_QLF_S_H &&
      !value_in_range_p(opnd->reglane.regno, 0, 15)) {
    set_regno_out_of_range_error(detail, idx, 0, 15);
    return false;
  }
  return true;
}

bool check_simd_reglist(const aarch64_inst *inst, int idx, aarch64_operand_error *detail) {
  const aarch64_opnd_info *opnd = &inst->operands[idx];
  // The row itself states how many registers the instruction works on, and the parsed list is
  // measured against that.
  const int num = get_opcode_dependent_value(inst->opcode);
  switch (opnd->type) {
    case AARCH64_OPND_LEt: {
      // The lane index is tested before the list length, so an operand wrong in both ways is
      // reported for its index. Word elements give 16 / 4 - 1 = 3.
      const int64_t highest = 16 / esize_of(opnd->qualifier) - 1;
      if (!value_in_range_p(opnd->reglist.index, 0, highest)) {
        set_elem_idx_out_of_range_error(detail, idx, 0, highest);
        return false;
      }
      if (opnd->reglist.num_regs != unsigned(num)) {
        set_reg_list_error(detail, idx, num);
        return false;
      }
      return true;
    }
    case AARCH64_OPND_LVt:
      // LD1/ST1 take one to four registers; the others exactly their count.
      if (num != 1 && opnd->reglist.num_regs != unsigned(num)) {
        set_reg_list_error(detail, idx, num);
        return false;
      }
      return true;
    case AARCH64_OPND_LVt_AL:
      // Unlike LVt, a count of one gets no exception here: a row that expects one register accepts
      // only a one-register list.
      if (opnd->reglist.num_regs != unsigned(num)) {
        set_reg_list_error(detail, idx, num);
        return false;
      }
      return true;
    default:
      return true;
  }
}

bool check_sve_reg(const aarch64_inst *inst, int idx, aarch64_operand_error *detail) {
  const aarch64_opnd_info *opnd = &inst->operands[idx];
  const aarch64_operand *row = get_operand_from_code(opnd->type);
  switch (opnd->type) {
    case AARCH64_OPND_SVE_Zm3_INDEX:
    case AARCH64_OPND_SVE_Zm3_22_INDEX:
    case AARCH64_OPND_SVE_Zm3_11_INDEX:
    case AARCH64_OPND_SVE_Zm4_11_INDEX:
    case AARCH64_OPND_SVE_Zm4_INDEX: {
      // Register number and index share the operand's fields. The row's specific data says how
      // many bits belong to the register, and the rest hold the index. A total width of 5 with 3
      // register bits allows z0-z7 and indexes 0 to (1 << 2) - 1 = 3.
      const int width = get_operand_fields_width(row);
      const int reg_bits = get_operand_specific_data(row);
      if (!value_in_range_p(opnd->reglane.regno, 0, (1 << reg_bits) - 1)) {
        set_other_error(detail, idx, reg_bits == 3 ? _("z0-z7 expected") : _("z0-z15 expected"));
        return false;
      }
      const int64_t highest = (int64_t(1) << (width - reg_bits)) - 1;
      if (!value_in_range_p(opnd->reglane.index, 0, highest)) {
        set_elem_idx_out_of_range_error(detail, idx, 0, highest);
        return false;
      }
      return true;
    }
    case AARCH64_OPND_SVE_Zn_INDEX: {
      // The index can address the first 64 bytes of the vector, not just 16: byte elements allow 0
      // to 63, doublewords 0 to 7.
      const int64_t highest = 64 / esize_of(opnd->qualifier) - 1;
      if (!value_in_range_p(opnd->reglane.index, 0, highest)) {
        set_elem_idx_out_of_range_error(detail, idx, 0, highest);
        return false;
      }
      return true;
    }
    case AARCH64_OPND_SVE_ZnxN:
    case AARCH64_OPND_SVE_ZtxN:
      // The count must match exactly, including for one-register rows, which differs from the LVt
      // rule for AdvSIMD lists.
      if (opnd->reglist.num_regs != unsigned(get_opcode_dependent_value(inst->opcode))) {
        set_other_error(detail, idx, _("invalid register list"));
        return false;
      }
      return true;
    default:
      return true;
  }
}

bool check_pred_reg(const aarch64_opnd_info *opnd, int idx, aarch64_operand_error *detail) {
  const aarch64_operand *row = get_operand_from_code(opnd->type);
  // Only operands with a three-bit field are restricted. A four-bit field holds every predicate
  // from p0 to p15, so those pass without a test.
  if (get_operand_fields_width(row) == 3 && opnd->reg.regno >= 8) {
    set_other_error(detail, idx, _("p0-p7 expected"));
    return false;
  }
  return true;
}

bool check_system(const aarch64_opnd_info *opnds, int idx, aarch64_operand_error *detail) {
  const aarch64_opnd_info *opnd = &opnds[idx];
  if (opnd->type != AARCH64_OPND_PSTATEFIELD) return true;
  // The limit on the immediate depends on the field named in operand 0, so this looks ahead to
  // operand 1. It runs before operand 1 gets its own four-bit check, and a failure is recorded at
  // operand 0.
  opcodes_assert(idx == 0 && opnds[1].type == AARCH64_OPND_UIMM4);
  // UAO, PAN, SSBS, DIT and SPSel take a single bit.
  switch (opnd->pstatefield) {
    case 0x03:
    case 0x04:
    case 0x19:
    case 0x1a:
    case 0x05:
      if (!value_in_range_p(opnds[1].imm.value, 0, 1)) {
        set_imm_out_of_range_error(detail, idx, 0, 1);
        return false;
      }
      break;
    default:
      break;
  }
  return true;
}

// Immediate offsets of the form base + m * [low, high], a multiple of m.
bool check_scaled_offset(const aarch64_opnd_info *opnd, int idx, int64_t low, int64_t high, int64_t m,
                         aarch64_operand_error *detail) {
  // Range is tested before alignment. With low -64, high 63 and m 8 the bounds are -512 and 504:
  // 512 is out of range, 500 is in range but unaligned, and 496 passes.
  const int64_t offset = opnd->addr.offset.imm;
  if (!value_in_range_p(offset, low * m, high * m)) {
    set_offset_out_of_range_error(detail, idx, low * m, high * m);
    return false;
  }
  if (!value_aligned_p(offset, int(m))) {
    set_unaligned_error(detail, idx, int(m));
    return false;
  }
  return true;
}

bool check_address(const aarch64_inst *inst, int idx, aarch64_operand_error *detail) {
  const aarch64_opcode *opcode = inst->opcode;
  const aarch64_opnd_info *opnds = inst->operands;
  const aarch64_opnd_info *opnd = &opnds[idx];
  // Checking has two stages: the instruction class decides whether writeback is allowed, then the
  // operand type decides which offsets and operators are. An operand with both faults is reported
  // for its writeback.
  const aarch64_operand *row = get_operand_from_code(opnd->type);

  // Writeback by instruction class.
  switch (opcode->iclass) {
    case AARCH64_ICLASS_LDST_UNSIGNED_OFFSET:
    case AARCH64_ICLASS_LDST_UNSCALED:
    case AARCH64_ICLASS_LDST_NONTEMPORAL_PAIR:
    case AARCH64_ICLASS_LDST_PAIR_OFFSET:
    case AARCH64_ICLASS_LDST_UNPRIVILEGED:
      if (opnd->addr.writeback) {
        set_syntax_error(detail, idx, _("unexpected address writeback"));
        return false;
      }
      break;
    case AARCH64_ICLASS_LDST_IMM10:
      // Writeback is optional for this class, but only in the pre-indexed form; a post-indexed
      // address is refused.
      if (opnd->addr.writeback && !opnd->addr.preind) {
        set_syntax_error(detail, idx, _("unexpected address writeback"));
        return false;
      }
      break;
    case AARCH64_ICLASS_LDST_IMM9_INDEXED:
    case AARCH64_ICLASS_LDST_PAIR_INDEXED:
    case AARCH64_ICLASS_SIMD_LDST_MULTIPLE_POST:
    case AARCH64_ICLASS_SIMD_LDST_SINGLE_POST:
      // These classes encode nothing but writeback forms, so a plain [x0, #8] must fail here and
      // match a different row instead.
      if (!opnd->addr.writeback) {
        set_syntax_error(detail, idx, _("address writeback expected"));
        return false;
      }
      break;
    default:
      // No other class takes writeback.  A parser may still hand one over,
      // so refuse it rather than trust it.
      if (opnd->addr.writeback) {
        set_syntax_error(detail, idx, _("unexpected address writeback"));
        return false;
      }
      break;
  }

  // Only the cases with an immediate offset use this value. Register offsets are judged by regno
  // and the shifter, and PC-relative operands by imm.value.
  const int64_t offset = opnd->addr.offset.imm;
  switch (opnd->type) {
    case AARCH64_OPND_ADDR_SIMM7: {
      // The seven-bit offset counts registers of the pair: an X pair reaches -512 to 504 in steps
      // of 8, a W pair -256 to 252 in steps of 4.
      const int64_t size = esize_of(opnd->qualifier);
      return check_scaled_offset(opnd, idx, -64, 63, size, detail);
    }
    case AARCH64_OPND_ADDR_SIMM9:
    case AARCH64_OPND_ADDR_OFFSET:
      // This offset is a signed nine-bit byte count without scaling, so there is no alignment
      // rule.
      if (!value_in_range_p(offset, -256, 255)) {
        set_offset_out_of_range_error(detail, idx, -256, 255);
        return false;
      }
      return true;
    case AARCH64_OPND_ADDR_SIMM9_2: {
      const int64_t size = esize_of(opnd->qualifier);
      // Offsets that the scaled unsigned form can express are refused, so only the remainder comes
      // here. With size 8, -8 and 3 pass, 8 fails because it is aligned, and 256 fails because it
      // is out of reach.
      if ((value_in_range_p(offset, 0, 255) && !value_aligned_p(offset, int(size))) ||
          value_in_range_p(offset, -256, -1))
        return true;
      set_other_error(detail, idx, _("negative or unaligned offset expected"));
      return false;
    }
    case AARCH64_OPND_ADDR_SIMM10:
      // The limits are a signed ten-bit count of doublewords: -512 * 8 = -4096 and 511 * 8 = 4088.
      if (!value_in_range_p(offset, -4096, 4088)) {
        set_offset_out_of_range_error(detail, idx, -4096, 4088);
        return false;
      }
      if (!value_aligned_p(offset, 8)) {
        set_unaligned_error(detail, idx, 8);
        return false;
      }
      return true;
    case AARCH64_OPND_ADDR_SIMM11:
      // The limits are a signed seven-bit count of 16-byte units: -64 * 16 = -1024 and 63 * 16 =
      // 1008.
      if (!value_in_range_p(offset, -1024, 1008)) {
        set_offset_out_of_range_error(detail, idx, -1024, 1008);
        return false;
      }
      if (!value_aligned_p(offset, 16)) {
        set_unaligned_error(detail, idx, 16);
        return false;
      }
      return true;
    case AARCH64_OPND_ADDR_SIMM13:
      // The limits are a signed nine-bit count of 16-byte units: -256 * 16 = -4096 and 255 * 16 =
      // 4080.
      if (!value_in_range_p(offset, -4096, 4080)) {
        set_offset_out_of_range_error(detail, idx, -4096, 4080);
        return false;
      }
      if (!value_aligned_p(offset, 16)) {
        set_unaligned_error(detail, idx, 16);
        return false;
      }
      return true;
    case AARCH64_OPND_ADDR_UIMM12: {
      const int64_t size = esize_of(opnd->qualifier);
      // The twelve-bit offset counts units of the access size, so an 8-byte access reaches 4095 *
      // 8 = 32760.
      return check_scaled_offset(opnd, idx, 0, 4095, size, detail);
    }
    case AARCH64_OPND_ADDR_REGOFF: {
      const int64_t size = esize_of(opnd->qualifier);
      // The encoding has one bit for the shift: either none or the log of the access size. An
      // 8-byte access takes 0 or 3, and a byte access only 0.
      if (opnd->shifter.amount != 0 && opnd->shifter.amount != get_logsz(unsigned(size))) {
        set_other_error(detail, idx, _("invalid shift amount"));
        return false;
      }
      // UXTX is absent from the list because the unshortened 64-bit index is spelled LSL in this
      // addressing mode.
      switch (opnd->shifter.kind) {
        case AARCH64_MOD_UXTW:
        case AARCH64_MOD_LSL:
        case AARCH64_MOD_SXTW:
        case AARCH64_MOD_SXTX:
          return true;
        default:
          set_other_error(detail, idx, _("invalid extend/shift operator"));
          return false;
      }
    }
    case AARCH64_OPND_SIMD_ADDR_POST: {
      opcodes_assert(idx == 1);
      if (opnd->addr.offset.is_reg) {
        // Register 31 is excluded because that value in the register field selects the immediate
        // post-increment form.
        if (!value_in_range_p(opnd->addr.offset.regno, 0, 30)) {
          set_other_error(detail, idx, _("invalid register offset"));
          return false;
        }
        return true;
      }
      const aarch64_opnd_info *list = &opnds[0];
      int64_t num_bytes;
      // A replicating load reads one element per register however wide the arrangement is, so the
      // element count stays out of the product: three registers of 4S add 3 * 4 = 12.
      if (opcode->operands[0] == AARCH64_OPND_LVt_AL) {
        const int regs = get_opcode_dependent_value(opcode) == 1 ? 1 : int(list->reglist.num_regs);
        num_bytes = int64_t(regs) * esize_of(list->qualifier);
      } else {
        // Other lists transfer every element the qualifier describes: two registers of 4S add 2 *
        // 4 * 4 = 32. A one-element qualifier makes the last factor 1, so two S lanes add 8.
        num_bytes = int64_t(list->reglist.num_regs) * esize_of(list->qualifier) *
                    aarch64_get_qualifier_nelem(list->qualifier);
      }
      // The instruction has no room for an amount; the immediate form implies the number of bytes
      // transferred, so any other value cannot be encoded.
      if (num_bytes != offset) {
        set_other_error(detail, idx, _("invalid post-increment amount"));
        return false;
      }
      return true;
    }
    case AARCH64_OPND_ADDR_PCREL14:
    case AARCH64_OPND_ADDR_PCREL19:
    case AARCH64_OPND_ADDR_PCREL21:
    case AARCH64_OPND_ADDR_PCREL26: {
      int64_t value = opnd->imm.value;
      // Flagged rows store a distance in words. Alignment is tested first so the division is
      // exact, and the field test then sees the stored unit: 19 bits reach 2^18 - 1 words, or
      // 1048572 bytes forward.
      if (row->flags & AARCH64_OPD_F_SHIFT_BY_2) {
        if (!value_aligned_p(value, 4)) {
          set_unaligned_error(detail, idx, 4);
          return false;
        }
        value /= 4;
      }
      if (!value_fit_signed_field_p(value, unsigned(get_operand_fields_width(row)))) {
        set_other_error(detail, idx, _("immediate out of range"));
        return false;
      }
      return true;
    }
    case AARCH64_OPND_SVE_ADDR_RI_S4xVL:
    case AARCH64_OPND_SVE_ADDR_RI_S4x2xVL:
    case AARCH64_OPND_SVE_ADDR_RI_S4x3xVL:
    case AARCH64_OPND_SVE_ADDR_RI_S4x4xVL:
    case AARCH64_OPND_SVE_ADDR_RI_S6xVL:
    case AARCH64_OPND_SVE_ADDR_RI_S9xVL: {
      // The bounds count whole register groups, and m is the number of vectors in a group.
      // Specific data 2 gives m = 3, so -8 to 7 becomes -24 to 21 in multiples of 3.
      int64_t low = -8, high = 7;
      if (opnd->type == AARCH64_OPND_SVE_ADDR_RI_S6xVL) low = -32, high = 31;
      if (opnd->type == AARCH64_OPND_SVE_ADDR_RI_S9xVL) low = -256, high = 255;
      const int64_t m = 1 + get_operand_specific_data(row);
      // A nonzero offset must be written with MUL VL, since it counts vectors and not bytes. A
      // zero offset may omit the operator, but any operator that is written must be MUL VL.
      if ((offset != 0 && opnd->shifter.kind != AARCH64_MOD_MUL_VL) ||
          (opnd->shifter.operator_present && opnd->shifter.kind != AARCH64_MOD_MUL_VL)) {
        set_other_error(detail, idx, _("invalid addressing mode"));
        return false;
      }
      return check_scaled_offset(opnd, idx, low, high, m, detail);
    }
    case AARCH64_OPND_SVE_ADDR_RI_U6:
    case AARCH64_OPND_SVE_ADDR_RI_U6x2:
    case AARCH64_OPND_SVE_ADDR_RI_U6x4:
    case AARCH64_OPND_SVE_ADDR_RI_U6x8:
    case AARCH64_OPND_SVE_ADDR_RI_S4x16:
    case AARCH64_OPND_SVE_ADDR_RI_S4x32:
    case AARCH64_OPND_SVE_ADDR_ZI_U5:
    case AARCH64_OPND_SVE_ADDR_ZI_U5x2:
    case AARCH64_OPND_SVE_ADDR_ZI_U5x4:
    case AARCH64_OPND_SVE_ADDR_ZI_U5x8: {
      int64_t low = 0, high = 63;
      // The U5 branch below compares enumerators as a range, so the four ZI_U5 operand types must
      // remain adjacent and in order.
      if (opnd->type == AARCH64_OPND_SVE_ADDR_RI_S4x16 || opnd->type == AARCH64_OPND_SVE_ADDR_RI_S4x32)
        low = -8, high = 7;
      else if (opnd->type >= AARCH64_OPND_SVE_ADDR_ZI_U5 && opnd->type <= AARCH64_OPND_SVE_ADDR_ZI_U5x8)
        high = 31;
      // The specific data is a log here, not a count less one as in the vector-length case above.
      // Data 3 gives m = 8, so a high of 63 becomes 504.
      const int64_t m = int64_t(1) << get_operand_specific_data(row);
      // The offset is in plain bytes and its scale is implied by the row, so any written operator
      // or amount is refused, even one that would change nothing.
      if (opnd->shifter.operator_present || opnd->shifter.amount_present) {
        set_other_error(detail, idx, _("invalid addressing mode"));
        return false;
      }
      return check_scaled_offset(opnd, idx, low, high, m, detail);
    }
    case AARCH64_OPND_SVE_ADDR_R:
    case AARCH64_OPND_SVE_ADDR_RR:
    case AARCH64_OPND_SVE_ADDR_RR_LSL1:
    case AARCH64_OPND_SVE_ADDR_RR_LSL2:
    case AARCH64_OPND_SVE_ADDR_RR_LSL3:
    case AARCH64_OPND_SVE_ADDR_RX:
    case AARCH64_OPND_SVE_ADDR_RX_LSL1:
    case AARCH64_OPND_SVE_ADDR_RX_LSL2:
    case AARCH64_OPND_SVE_ADDR_RX_LSL3:
    case AARCH64_OPND_SVE_ADDR_RZ:
    case AARCH64_OPND_SVE_ADDR_RZ_LSL1:
    case AARCH64_OPND_SVE_ADDR_RZ_LSL2:
    case AARCH64_OPND_SVE_ADDR_RZ_LSL3:
    case AARCH64_OPND_SVE_ADDR_RZ_XTW_14:
    case AARCH64_OPND_SVE_ADDR_RZ_XTW_22:
    case AARCH64_OPND_SVE_ADDR_RZ_XTW1_14:
    case AARCH64_OPND_SVE_ADDR_RZ_XTW1_22:
    case AARCH64_OPND_SVE_ADDR_RZ_XTW2_14:
    case AARCH64_OPND_SVE_ADDR_RZ_XTW2_22:
    case AARCH64_OPND_SVE_ADDR_RZ_XTW3_14:
    case AARCH64_OPND_SVE_ADDR_RZ_XTW3_22: {
      // Whether XZR may serve as the index depends on the row's flag; rows without the flag accept
      // register 31.
      if ((row->flags & AARCH64_OPD_F_NO_ZR) && opnd->addr.offset.regno == 31) {
        set_other_error(detail, idx, _("index register xzr is not allowed"));
        return false;
      }
      // This relies on enumerator order: within this case group, every extending form must come at
      // or after SVE_ADDR_RZ_XTW_14 and every LSL form before it.
      const bool extending = opnd->type >= AARCH64_OPND_SVE_ADDR_RZ_XTW_14;
      const bool kind_ok = extending ? (opnd->shifter.kind == AARCH64_MOD_SXTW ||
                                        opnd->shifter.kind == AARCH64_MOD_UXTW)
                                     : opnd->shifter.kind == AARCH64_MOD_LSL;
      // Each row encodes one fixed scale, so the amount must equal the row's specific data. A
      // different amount has to match another row.
      if (!kind_ok || opnd->shifter.amount != get_operand_specific_data(row)) {
        set_other_error(detail, idx, _("invalid addressing mode"));
        return false;
      }
      return true;
    }
    case AARCH64_OPND_SVE_ADDR_ZZ_LSL:
    case AARCH64_OPND_SVE_ADDR_ZZ_SXTW:
    case AARCH64_OPND_SVE_ADDR_ZZ_UXTW: {
      // The operand type fixes the operator, so three rows tell the spellings apart. Only the
      // amount is variable, and 0 to 3 fills a two-bit field.
      const aarch64_modifier_kind want = opnd->type == AARCH64_OPND_SVE_ADDR_ZZ_LSL    ? AARCH64_MOD_LSL
                                         : opnd->type == AARCH64_OPND_SVE_ADDR_ZZ_SXTW ? AARCH64_MOD_SXTW
                                                                                        : AARCH64_MOD_UXTW;
      if (opnd->shifter.kind != want || !value_in_range_p(opnd->shifter.amount, 0, 3)) {
        set_other_error(detail, idx, _("invalid addressing mode"));
        return false;
      }
      return true;
    }
    default:
      // Other address operands have no rule beyond the writeback test above.
      return true;
  }
}

// AdvSIMD modified immediates (MOVI, MVNI, ORR, BIC).
bool check_simd_imm(const aarch64_inst *inst, int idx, aarch64_operand_error *detail) {
  const aarch64_opnd_info *opnd = &inst->operands[idx];
  opcodes_assert(idx == 1);
  const aarch64_modifier_kind kind = opnd->shifter.kind;
  // The qualifier sequence has already chosen the kind of shift, and the operator must agree with
  // it. NIL means the variant has no shift at all.
  switch (opnd->qualifier) {
    case AARCH64_OPND_QLF_LSL:
      if (kind != AARCH64_MOD_LSL) {
        set_other_error(detail, idx, _("invalid shift operator"));
        return false;
      }
      break;
    case AARCH64_OPND_QLF_MSL:
      if (kind != AARCH64_MOD_MSL) {
        set_other_error(detail, idx, _("invalid shift operator"));
        return false;
      }
      break;
    case AARCH64_OPND_QLF_NIL:
      if (kind != AARCH64_MOD_NONE) {
        set_other_error(detail, idx, _("shift is not permitted"));
        return false;
      }
      break;
    default:
      opcodes_assert(false);
  }
  const unsigned size = operand0_esize(inst);
  if (size != 8) {
    // The range covers both the signed and the unsigned spelling of a byte, so #-1 and #255 are
    // both accepted. Doubleword elements take the other branch: their 64-bit value must be built
    // from bytes of all zeros or all ones, which shrink to one bit each.
    if (!value_in_range_p(opnd->imm.value, -128, 255)) {
      set_imm_out_of_range_error(detail, idx, -128, 255);
      return false;
    }
  } else if (aarch64_shrink_expanded_imm8(uint64_t(opnd->imm.value)) < 0) {
    set_other_error(detail, idx, _("invalid value for immediate"));
    return false;
  }
  switch (kind) {
    case AARCH64_MOD_NONE:
      return true;
    case AARCH64_MOD_LSL: {
      // The byte can be moved to any byte position within the element: up to 24 for words, 8 for
      // halfwords and 0 for bytes.
      const int64_t max = (int64_t(size) - 1) * 8;
      if (!value_in_range_p(opnd->shifter.amount, 0, max)) {
        set_sft_amount_out_of_range_error(detail, idx, 0, max);
        return false;
      }
      if (!value_aligned_p(opnd->shifter.amount, 8)) {
        set_unaligned_error(detail, idx, 8);
        return false;
      }
      return true;
    }
    case AARCH64_MOD_MSL:
      if (opnd->shifter.amount != 8 && opnd->shifter.amount != 16) {
        set_other_error(detail, idx, _("shift amount must be 8 or 16"));
        return false;
      }
      return true;
    default:
      set_other_error(detail, idx, _("invalid shift operator"));
      return false;
  }
}

// SVE arithmetic immediates: an 8-bit value, optionally shifted left by 8.
bool check_sve_aimm(const aarch64_inst *inst, int idx, int64_t low_bound, aarch64_operand_error *detail) {
  const aarch64_opnd_info *opnd = &inst->operands[idx];
  const unsigned size = operand0_esize(inst);
  // Eight-byte elements are handled apart because shifting a 64-bit value by 64 is undefined.
  uint64_t mask = size >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * size)) - 1;
  int64_t uvalue = opnd->imm.value;
  int64_t shift = opnd->shifter.amount;
  if (size == 1) {
    if (shift != 0) {
      set_other_error(detail, idx, _("no shift amount allowed for 8-bit constants"));
      return false;
    }
  } else {
    if (shift != 0 && shift != 8) {
      set_other_error(detail, idx, _("shift amount must be 0 or 8"));
      return false;
    }
    // A value with a clear low byte and no shift is judged as the shifted form: 0x1200 becomes
    // 0x12 with shift 8. The division is exact for negatives too, so -256 becomes -1. The operand
    // itself is not changed.
    if (shift == 0 && (uvalue & 0xff) == 0) {
      shift = 8;
      uvalue /= 256;
    }
  }
  // Shifting uses up part of the element, so fewer value bits remain: a halfword with shift 8
  // leaves a mask of 0xff.
  mask >>= shift;
  const uint64_t u = uint64_t(uvalue);
  // The value must fit the element either zero-extended, with no bits above the mask, or
  // sign-extended, with all of them set. For halfwords 0xffff and -1 both pass here.
  if ((u & mask) != u && (u | ~mask) != u) {
    set_other_error(detail, idx, _("immediate too big for element size"));
    return false;
  }
  // Subtracting the lower bound modulo the element size moves the allowed window to 0 to 255. With
  // a bound of -128, halfword -128 gives 0 and 127 gives 255, while 128 gives 256 and fails. With
  // a bound of 0, halfword -1 gives 0xffff and fails.
  if (((u - uint64_t(low_bound)) & mask) > 255) {
    set_other_error(detail, idx, _("invalid arithmetic immediate"));
    return false;
  }
  return true;
}

// Two layers apply: first the numeric range carried by the qualifier, if it has one, then the rule
// of the operand type. Several types take their limits from a neighbouring operand, which the
// caller has already given its final qualifier.
bool check_immediate(const aarch64_inst *inst, int idx, aarch64_operand_error *detail) {
  const aarch64_opcode *opcode = inst->opcode;
  const aarch64_opnd_info *opnds = inst->operands;
  const aarch64_opnd_info *opnd = &opnds[idx];
  const aarch64_operand *row = get_operand_from_code(opnd->type);
  const int64_t value = opnd->imm.value;

  if (qualifier_value_in_range_p(opnd->qualifier)) {
    const int lo = get_lower_bound(opnd->qualifier);
    const int hi = get_upper_bound(opnd->qualifier);
    if (!value_in_range_p(value, lo, hi)) {
      set_imm_out_of_range_error(detail, idx, lo, hi);
      return false;
    }
  }

  switch (opnd->type) {
    case AARCH64_OPND_AIMM:
      if (opnd->shifter.kind != AARCH64_MOD_LSL) {
        set_other_error(detail, idx, _("invalid shift operator"));
        return false;
      }
      // The value is judged as written: 1 with LSL #12 passes, while a plain 4096 does not fit
      // twelve bits and is refused.
      if (opnd->shifter.amount != 0 && opnd->shifter.amount != 12) {
        set_other_error(detail, idx, _("shift amount must be 0 or 12"));
        return false;
      }
      if (!value_fit_unsigned_field_p(value, 12)) {
        set_other_error(detail, idx, _("immediate out of range"));
        return false;
      }
      return true;

    case AARCH64_OPND_HALF: {
      opcodes_assert(idx == 1 && opnds[0].type == AARCH64_OPND_Rd);
      if (opnd->shifter.kind != AARCH64_MOD_LSL) {
        set_other_error(detail, idx, _("invalid shift operator"));
        return false;
      }
      if (!value_aligned_p(opnd->shifter.amount, 16)) {
        set_other_error(detail, idx, _("shift amount must be a multiple of 16"));
        return false;
      }
      // The last 16-bit chunk starts 16 bits below the register width: a W register allows 0 and
      // 16, an X register 0 to 48.
      const int64_t max = int64_t(operand0_esize(inst)) * 8 - 16;
      if (!value_in_range_p(opnd->shifter.amount, 0, max)) {
        set_sft_amount_out_of_range_error(detail, idx, 0, max);
        return false;
      }
      if (value < 0) {
        set_other_error(detail, idx, _("negative immediate value not allowed"));
        return false;
      }
      if (!value_fit_unsigned_field_p(value, 16)) {
        set_other_error(detail, idx, _("immediate out of range"));
        return false;
      }
      return true;
    }

    case AARCH64_OPND_IMM_MOV: {
      opcodes_assert(idx == 1);
      const unsigned esize = operand0_esize(inst);
      const uint64_t uvalue = uint64_t(value);
      bool ok;
      // Each alias has its own test, matching the instruction it becomes. The encoder's
      // convert_mov_to_movewide repeats the wide constant test as an assertion, so loosening this
      // check would turn a bad operand into a failed assertion.
      switch (opcode->op) {
        case AARCH64_OP_MOV_IMM_WIDEN:
          // The inverting form is tested on the complement: -2 in an X register becomes 1, which
          // fits a single 16-bit chunk.
          ok = aarch64_wide_constant_p(~uvalue, esize == 4, nullptr);
          break;
        case AARCH64_OP_MOV_IMM_WIDE:
          ok = aarch64_wide_constant_p(uvalue, esize == 4, nullptr);
          break;
        case AARCH64_OP_MOV_IMM_LOG:
          ok = aarch64_logical_immediate_p(uvalue, int(esize), nullptr);
          break;
        default:
          opcodes_assert(false);
          ok = false;
      }
      if (!ok) {
        set_other_error(detail, idx, _("immediate out of range"));
        return false;
      }
      return true;
    }

    case AARCH64_OPND_NZCV:
    case AARCH64_OPND_CCMP_IMM:
    case AARCH64_OPND_EXCEPTION:
    case AARCH64_OPND_UNDEFINED:
    case AARCH64_OPND_TME_UIMM16:
    case AARCH64_OPND_UIMM4:
    case AARCH64_OPND_UIMM4_ADDG:
    case AARCH64_OPND_UIMM7:
    case AARCH64_OPND_UIMM3_OP1:
    case AARCH64_OPND_UIMM3_OP2:
    case AARCH64_OPND_SVE_UIMM3:
    case AARCH64_OPND_SVE_UIMM7:
    case AARCH64_OPND_SVE_UIMM8:
    case AARCH64_OPND_SVE_UIMM8_53: {
      // The limit comes from the width of the row's fields, so one rule serves every type listed:
      // four bits allow 0 to 15, seven bits 0 to 127.
      const int width = get_operand_fields_width(row);
      if (!value_fit_unsigned_field_p(value, unsigned(width))) {
        set_imm_out_of_range_error(detail, idx, 0, (int64_t(1) << width) - 1);
        return false;
      }
      return true;
    }

    case AARCH64_OPND_UIMM10:
      // The limit is a six-bit count of 16-byte granules, 63 * 16 = 1008, with alignment tested
      // separately.
      if (!value_in_range_p(value, 0, 1008)) {
        set_imm_out_of_range_error(detail, idx, 0, 1008);
        return false;
      }
      if (!value_aligned_p(value, 16)) {
        set_unaligned_error(detail, idx, 16);
        return false;
      }
      return true;

    case AARCH64_OPND_SIMM5:
    case AARCH64_OPND_SVE_SIMM5:
    case AARCH64_OPND_SVE_SIMM5B:
    case AARCH64_OPND_SVE_SIMM6:
    case AARCH64_OPND_SVE_SIMM8: {
      const int width = get_operand_fields_width(row);
      if (!value_fit_signed_field_p(value, unsigned(width))) {
        // The recorded bounds are rebuilt from the width: five bits give lim = 16 and a range of
        // -16 to 15.
        const int64_t lim = int64_t(1) << (width - 1);
        set_imm_out_of_range_error(detail, idx, -lim, lim - 1);
        return false;
      }
      return true;
    }

    case AARCH64_OPND_WIDTH: {
      opcodes_assert(idx > 1 && opnds[idx - 1].type == AARCH64_OPND_IMM && opnds[0].type == AARCH64_OPND_Rd);
      // The field must end inside the register, which depends on the lsb in the previous operand.
      // With a bound of 32 and lsb 8, width 24 passes and 25 records the range 1 to 24. The
      // encoder's lsb + width - 1 then stays at 31 or below.
      const int64_t bound = get_upper_bound(opnd->qualifier);
      const int64_t lsb = opnds[idx - 1].imm.value;
      if (value + lsb > bound) {
        set_imm_out_of_range_error(detail, idx, 1, bound - lsb);
        return false;
      }
      return true;
    }

    case AARCH64_OPND_LIMM:
    case AARCH64_OPND_SVE_LIMM: {
      uint64_t uvalue = uint64_t(value);
      // BIC with an immediate is AND with its complement, so the complement is what must be
      // encodable as a bitmask.
      if (opcode->op == AARCH64_OP_BIC_IMM) uvalue = ~uvalue;
      if (!aarch64_logical_immediate_p(uvalue, int(operand0_esize(inst)), nullptr)) {
        set_other_error(detail, idx, _("immediate out of range"));
        return false;
      }
      return true;
    }

    case AARCH64_OPND_IMM0:
    case AARCH64_OPND_FPIMM0:
      if (value != 0) {
        set_other_error(detail, idx, _("immediate zero expected"));
        return false;
      }
      return true;

    case AARCH64_OPND_IMM_ROT1:
    case AARCH64_OPND_IMM_ROT2:
    case AARCH64_OPND_SVE_IMM_ROT2:
      // Four quarter turns fit a two-bit field; the types in the next group have only one bit and
      // therefore accept just 90 and 270.
      if (value != 0 && value != 90 && value != 180 && value != 270) {
        set_other_error(detail, idx, _("rotate expected to be 0, 90, 180 or 270"));
        return false;
      }
      return true;

    case AARCH64_OPND_IMM_ROT3:
    case AARCH64_OPND_SVE_IMM_ROT1:
    case AARCH64_OPND_SVE_IMM_ROT3:
      if (value != 90 && value != 270) {
        set_other_error(detail, idx, _("rotate expected to be 90 or 270"));
        return false;
      }
      return true;

    case AARCH64_OPND_SHLL_IMM:
      opcodes_assert(idx == 2);
      // The instruction has no shift field: the amount is fixed at the width of the source
      // element. Byte elements require 8, word elements 32.
      if (value != 8 * int64_t(esize_of(opnds[idx - 1].qualifier))) {
        set_other_error(detail, idx, _("invalid shift amount"));
        return false;
      }
      return true;

    case AARCH64_OPND_IMM_VLSL: {
      // Left shifts run from 0 to one less than the element width, so byte elements allow 0 to 7.
      // The size comes from this operand's own qualifier, unlike the SVE shifts below.
      const int64_t max = 8 * int64_t(esize_of(opnd->qualifier)) - 1;
      if (!value_in_range_p(value, 0, max)) {
        set_imm_out_of_range_error(detail, idx, 0, max);
        return false;
      }
      return true;
    }

    case AARCH64_OPND_IMM_VLSR: {
      // Right shifts run from 1 to the full element width: byte elements allow 1 to 8, and 0 is
      // refused.
      const int64_t max = 8 * int64_t(esize_of(opnd->qualifier));
      if (!value_in_range_p(value, 1, max)) {
        set_imm_out_of_range_error(detail, idx, 1, max);
        return false;
      }
      return true;
    }

    case AARCH64_OPND_SIMD_IMM:
    case AARCH64_OPND_SIMD_IMM_SFT:
      return check_simd_imm(inst, idx, detail);

    case AARCH64_OPND_FPIMM:
    case AARCH64_OPND_SIMD_FPIMM:
    case AARCH64_OPND_SVE_FPIMM8:
      // The value is treated as the eight-bit encoding of the constant, not the number itself.
      // Requiring is_fp keeps a plain integer such as #1 from passing as an encoded byte.
      if (!opnd->imm.is_fp) {
        set_other_error(detail, idx, _("floating-point immediate expected"));
        return false;
      }
      if (!value_in_range_p(value, 0, 255)) {
        set_other_error(detail, idx, _("immediate out of range"));
        return false;
      }
      if (opnd->shifter.kind != AARCH64_MOD_NONE) {
        set_other_error(detail, idx, _("invalid shift operator"));
        return false;
      }
      return true;

    case AARCH64_OPND_SVE_AIMM:
      return check_sve_aimm(inst, idx, 0, detail);
    case AARCH64_OPND_SVE_ASIMM:
      // The lower bound moves the window of 256 values from 0 to 255 down to -128 to 127.
      return check_sve_aimm(inst, idx, -128, detail);

    case AARCH64_OPND_SVE_I1_HALF_ONE:
      // Values here and in the next two cases are compared as single-precision bit patterns:
      // 0x3f000000 is 0.5, 0x3f800000 is 1.0 and 0x40000000 is 2.0. Nearby values are not rounded.
      if (value != 0x3f000000 && value != 0x3f800000) {
        set_other_error(detail, idx, _("floating-point value must be 0.5 or 1.0"));
        return false;
      }
      return true;
    case AARCH64_OPND_SVE_I1_HALF_TWO:
      if (value != 0x3f000000 && value != 0x40000000) {
        set_other_error(detail, idx, _("floating-point value must be 0.5 or 2.0"));
        return false;
      }
      return true;
    case AARCH64_OPND_SVE_I1_ZERO_ONE:
      if (value != 0 && value != 0x3f800000) {
        set_other_error(detail, idx, _("floating-point value must be 0.0 or 1.0"));
        return false;
      }
      return true;

    case AARCH64_OPND_SVE_INV_LIMM:
      // This type always tests the complement, whatever the opcode, whereas the plain bitmask case
      // above inverts only for BIC.
      if (!aarch64_logical_immediate_p(~uint64_t(value), int(operand0_esize(inst)), nullptr)) {
        set_other_error(detail, idx, _("immediate out of range"));
        return false;
      }
      return true;

    case AARCH64_OPND_SVE_LIMM_MOV: {
      const int esize = int(operand0_esize(inst));
      // The value must pass two tests: it has to be encodable as a bitmask for the element size,
      // and then it has to be one for which the MOV spelling is accepted. Each failure has its own
      // message.
      if (!aarch64_logical_immediate_p(uint64_t(value), esize, nullptr)) {
        set_other_error(detail, idx, _("immediate out of range"));
        return false;
      }
      if (!aarch64_sve_dupm_mov_immediate_p(uint64_t(value), esize)) {
        set_other_error(detail, idx, _("invalid replicated MOV immediate"));
        return false;
      }
      return true;
    }

    case AARCH64_OPND_SVE_PATTERN:
    case AARCH64_OPND_SVE_PRFOP: {
      // A pattern or prefetch operation written as a number must fit its
      // field; a wider one would otherwise lose its high bits unnoticed.
      const int width = get_operand_fields_width(row);
      if (!value_fit_unsigned_field_p(value, unsigned(width))) {
        set_imm_out_of_range_error(detail, idx, 0, (int64_t(1) << width) - 1);
        return false;
      }
      return true;
    }

    case AARCH64_OPND_SVE_PATTERN_SCALED:
      if (!value_fit_unsigned_field_p(value, unsigned(get_operand_fields_width(row)))) {
        set_imm_out_of_range_error(detail, idx, 0, 31);
        return false;
      }
      // The multiplier is carried in shifter.amount, apart from the pattern in imm.value. It
      // counts from 1, so 0 is refused and 16 is the largest.
      if (!value_in_range_p(opnd->shifter.amount, 1, 16)) {
        set_multiplier_out_of_range_error(detail, idx, 1, 16);
        return false;
      }
      return true;

    case AARCH64_OPND_SVE_SHLIMM_PRED:
    case AARCH64_OPND_SVE_SHLIMM_UNPRED:
    case AARCH64_OPND_SVE_SHLIMM_UNPRED_22: {
      opcodes_assert(idx >= 1);
      // The immediate has no size of its own, so the previous operand's element supplies it:
      // halfwords allow 0 to 15.
      const int64_t max = 8 * int64_t(esize_of(opnds[idx - 1].qualifier)) - 1;
      if (!value_in_range_p(value, 0, max)) {
        set_imm_out_of_range_error(detail, idx, 0, max);
        return false;
      }
      return true;
    }

    case AARCH64_OPND_SVE_SHRIMM_PRED:
    case AARCH64_OPND_SVE_SHRIMM_UNPRED:
    case AARCH64_OPND_SVE_SHRIMM_UNPRED_22: {
      // One type finds the element size two operands back instead of one. The assertion below
      // keeps that lookup inside the array. Word elements allow 1 to 32.
      const int back = opnd->type == AARCH64_OPND_SVE_SHRIMM_UNPRED_22 ? 2 : 1;
      opcodes_assert(idx >= back);
      const int64_t max = 8 * int64_t(esize_of(opnds[idx - back].qualifier));
      if (!value_in_range_p(value, 1, max)) {
        set_imm_out_of_range_error(detail, idx, 1, max);
        return false;
      }
      return true;
    }

    default:
      return true;
  }
}

// Dispatches on the class of the operand type, and expects the qualifiers to be settled already.
// It stops at the first broken rule, which the class function records. Classes without a case have
// no rule beyond the qualifier match.
bool operand_general_constraint_met_p(const aarch64_inst *inst, int idx, aarch64_operand_error *detail) {
  const aarch64_opnd_info *opnds = inst->operands;
  opcodes_assert(opnds[idx].type == inst->opcode->operands[idx]);
  switch (aarch64_operands[opnds[idx].type].op_class) {
    case AARCH64_OPND_CLASS_INT_REG:
      return check_int_reg(opnds, idx, detail);
    case AARCH64_OPND_CLASS_MODIFIED_REG:
      return check_modified_reg(inst, idx, detail);
    case AARCH64_OPND_CLASS_SIMD_ELEMENT:
      return check_simd_element(inst, idx, detail);
    case AARCH64_OPND_CLASS_SIMD_REGLIST:
      return check_simd_reglist(inst, idx, detail);
    case AARCH64_OPND_CLASS_SVE_REG:
      return check_sve_reg(inst, idx, detail);
    case AARCH64_OPND_CLASS_PRED_REG:
      return check_pred_reg(&opnds[idx], idx, detail);
    case AARCH64_OPND_CLASS_COND:
      // Values 14 and 15 mean always and have no useful opposite, while aliases such as CSET are
      // encoded with the inverted condition.
      if (opnds[idx].type == AARCH64_OPND_COND1 && opnds[idx].cond->value >= 14) {
        set_syntax_error(detail, idx, nullptr);
        return false;
      }
      return true;
    case AARCH64_OPND_CLASS_SYSTEM:
      return check_system(opnds, idx, detail);
    case AARCH64_OPND_CLASS_ADDRESS:
      return check_address(inst, idx, detail);
    case AARCH64_OPND_CLASS_IMMEDIATE:
      return check_immediate(inst, idx, detail);
    default:
      return true;
  }
}

}  // namespace

// Returns 1 on a match and 0 after recording the first failure. On success the operands hold the
// qualifiers of one complete sequence from the row; the encoder needs this, since
// aarch64_get_variant aborts when no sequence agrees.
int aarch64_match_operands_constraint(aarch64_inst *inst, aarch64_operand_error *mismatch_detail) {
  const aarch64_opcode *opcode = inst->opcode;

  // A bad tie is reported before the qualifier alternatives.
  const int tied = opcode->tied_operand;
  // A tied index of 0 means that nothing is tied, because operand 0 is the register the others are
  // compared with.
  if (tied > 0 && inst->operands[tied].reg.regno != inst->operands[0].reg.regno) {
    set_error(mismatch_detail, AARCH64_OPERR_UNTIED_OPERAND, tied, nullptr);
    return 0;
  }

  // The sequence is collected in a local array, so the qualifiers as parsed are still there for
  // the strict comparison below.
  aarch64_opnd_qualifier qualifiers[AARCH64_MAX_OPND_NUM] = {};
  if (!aarch64_find_best_match(inst, opcode->qualifiers_list, -1, qualifiers)) {
    // Index -1 says that the combination as a whole is wrong and no single operand is to blame.
    set_error(mismatch_detail, AARCH64_OPERR_INVALID_VARIANT, -1, nullptr);
    return 0;
  }

  if (opcode->flags & AARCH64_F_STRICT) {
    // Every operand must carry exactly the matched qualifier, NIL included.
    const int n = aarch64_num_of_operands(opcode);
    // This must come before the write-back: afterwards both sides would be equal and the test
    // could not fail.
    for (int i = 0; i < n; ++i) {
      if (inst->operands[i].qualifier != qualifiers[i]) {
        set_error(mismatch_detail, AARCH64_OPERR_INVALID_VARIANT, -1, nullptr);
        return 0;
      }
    }
  }

  // The whole sequence is stored before any operand is checked, because rules read the qualifiers
  // of other operands: operand 0 for element sizes, or the one before a shift.
  for (int i = 0; i < AARCH64_MAX_OPND_NUM && opcode->operands[i] != AARCH64_OPND_NIL; ++i)
    inst->operands[i].qualifier = qualifiers[i];

  for (int i = 0; i < AARCH64_MAX_OPND_NUM && opcode->operands[i] != AARCH64_OPND_NIL; ++i) {
    // A skipped operand still receives its qualifier above but has no rule applied, just as the
    // encoder inserts no fields for it.
    if (inst->operands[i].skip) continue;
    if (!operand_general_constraint_met_p(inst, i, mismatch_detail)) return 0;
  }
  return 1;
}
