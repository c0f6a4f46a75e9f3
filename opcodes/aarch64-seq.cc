// Instruction sequence checks.
//
// MOVPRFX is only sound when the very next instruction is an SVE instruction
// that may follow it, writes the prefixed register, uses it only as its
// destructive source and, after a predicated MOVPRFX, is governed by the same
// predicate with merging.  The rule spans two instructions, so the caller
// keeps a small state per output section: an instruction that carries
// AARCH64_F_SCAN opens a sequence and the next instruction is checked against
// it and closes it.  Violations are non-fatal: the assembler warns and keeps
// the instruction.
#include "opcodes/aarch64-opc.h"

#include <cstring>

// Enforces the pairing rule between a MOVPRFX and its follower through two entry points that share
// one caller-owned state. verify_constraints looks at each instruction in turn: an opener is
// stored through init_insn_sequence, and the instruction after it goes to check_after_movprfx
// along with that stored copy. The state then returns to empty through init_insn_sequence with a
// null instruction. That function deletes what the state holds before it copies, so the state must
// start with null pointers and inst must not point into it. A violation is returned as
// AARCH64_ERR_VFI, with its text in the error record.
void init_insn_sequence(const aarch64_inst *inst, aarch64_instr_sequence *insn_sequence) {
  insn_sequence->next_insn = 0;
  insn_sequence->num_insns = 0;
  delete insn_sequence->instr;
  insn_sequence->instr = nullptr;
  if (inst) insn_sequence->instr = new aarch64_inst(*inst);
  if (inst && inst->opcode && (inst->opcode->constraints & AARCH64_C_SCAN_MOVPRFX)) {
    if (!insn_sequence->current_insns) insn_sequence->current_insns = new aarch64_inst;
    std::memset(static_cast<void *>(insn_sequence->current_insns), 0, sizeof(aarch64_inst));
  } else {
    delete insn_sequence->current_insns;
    insn_sequence->current_insns = nullptr;
  }
}

namespace {

// Fills the record as a warning. A null detail drops the text but not the finding, since the
// callers still return their failure result. The data array is left untouched, so a reader must
// not rely on it for these messages.
void set_sequence_warning(aarch64_operand_error *detail, int idx, const char *error) {
  if (!detail) return;
  detail->kind = AARCH64_OPERR_SYNTAX;
  detail->index = idx;
  detail->error = error;
  detail->non_fatal = 1;
}

// Selects the operands whose reg.regno and qualifier check_after_movprfx reads. A code may be
// added here only if it keeps its register in the reg member of the operand union.
bool register_operand_p(aarch64_opnd type) {
  switch (type) {
    case AARCH64_OPND_SVE_Zd:
    case AARCH64_OPND_SVE_Zm_5:
    case AARCH64_OPND_SVE_Zm_16:
    case AARCH64_OPND_SVE_Zn:
    case AARCH64_OPND_SVE_Zt:
    case AARCH64_OPND_SVE_Vm:
    case AARCH64_OPND_SVE_Vn:
    case AARCH64_OPND_Va:
    case AARCH64_OPND_Vn:
    case AARCH64_OPND_Vm:
    case AARCH64_OPND_Sn:
    case AARCH64_OPND_Sm:
      return true;
    default:
      return false;
  }
}

bool predicate_operand_p(aarch64_opnd type) {
  switch (type) {
    case AARCH64_OPND_SVE_Pd:
    case AARCH64_OPND_SVE_Pg3:
    case AARCH64_OPND_SVE_Pg4_5:
    case AARCH64_OPND_SVE_Pg4_10:
    case AARCH64_OPND_SVE_Pg4_16:
    case AARCH64_OPND_SVE_Pm:
    case AARCH64_OPND_SVE_Pn:
    case AARCH64_OPND_SVE_Pt:
      return true;
    default:
      return false;
  }
}

// Tests the qualifier's kind first, because data0 is an element size only for operand variants.
// Other qualifiers give 0, which can never raise the maximum in check_after_movprfx.
unsigned qualifier_esize_or_zero(aarch64_opnd_qualifier q) {
  if (q == AARCH64_OPND_QLF_NIL || qualifier_data(q).kind != AARCH64_QLF_KIND_OPND_VARIANT) return 0;
  return aarch64_get_qualifier_esize(q);
}

// The checks of an instruction that follows a MOVPRFX.  Returns false after
// recording the first violation.
bool check_after_movprfx(const aarch64_inst *prfx, const aarch64_inst *inst, aarch64_operand_error *detail) {
  const aarch64_opcode *opcode = inst->opcode;
  const aarch64_feature_set sve_bits = AARCH64_FEATURE_SVE | AARCH64_FEATURE_SVE2;
  // Either of the two bits is enough, so an SVE2 row need not carry the SVE bit. A row without a
  // feature pointer is rejected before the pointer is read.
  if (!opcode->avariant || !(*opcode->avariant & sve_bits)) {
    set_sequence_warning(detail, -1, _("SVE instruction expected after `movprfx'"));
    return false;
  }
  if (!(opcode->constraints & AARCH64_C_SCAN_MOVPRFX)) {
    set_sequence_warning(detail, -1, _("SVE `movprfx' compatible instruction expected"));
    return false;
  }

  opcodes_assert(prfx->operands[0].type == AARCH64_OPND_SVE_Zd);
  const unsigned dest = prfx->operands[0].reg.regno;
  int num_uses = 0;
  int last_use = -1;
  int pred_idx = -1;
  unsigned max_esize = 0;
  bool saw_register = false;
  for (int i = 0; i < AARCH64_MAX_OPND_NUM && opcode->operands[i] != AARCH64_OPND_NIL; ++i) {
    const aarch64_opnd_info &opnd = inst->operands[i];
    if (register_operand_p(opnd.type)) {
      saw_register = true;
      // Operand 0 is counted too, so a correct follower has at least one use. last_use ends up on
      // the highest matching position, which is the one the input warning names.
      if (opnd.reg.regno == dest) {
        ++num_uses;
        last_use = i;
      }
      const unsigned size = qualifier_esize_or_zero(opnd.qualifier);
      if (size > max_esize) max_esize = size;
    } else if (predicate_operand_p(opnd.type)) {
      pred_idx = i;
    }
  }
  opcodes_assert(saw_register);
  // Rows marked AARCH64_C_MAX_ELEM are compared by their widest register operand. With a 4-byte
  // destination and an 8-byte source, compare_size is 8 here but would be 4 without the mark.
  const unsigned compare_size = (opcode->constraints & AARCH64_C_MAX_ELEM)
                                    ? max_esize
                                    : qualifier_esize_or_zero(inst->operands[0].qualifier);

  // An unpredicated MOVPRFX has no governing predicate at position 1, so this block is skipped and
  // its follower may be predicated or not.
  if (prfx->operands[1].type == AARCH64_OPND_SVE_Pg3) {
    if (pred_idx == -1) {
      set_sequence_warning(detail, -1, _("predicated instruction expected after `movprfx'"));
      return false;
    }
    const aarch64_opnd_info &pred = inst->operands[pred_idx];
    if (pred.qualifier != AARCH64_OPND_QLF_P_M) {
      set_sequence_warning(detail, pred_idx, _("merging predicate expected due to preceding `movprfx'"));
      return false;
    }
    if (pred.reg.regno != prfx->operands[1].reg.regno) {
      set_sequence_warning(detail, pred_idx, _("predicate register differs from that in preceding `movprfx'"));
      return false;
    }
  }

  if (num_uses == 0) {
    set_sequence_warning(detail, 0, _("output register of preceding `movprfx' not used in current instruction"));
    return false;
  }
  if (inst->operands[0].reg.regno != dest) {
    set_sequence_warning(detail, 0, _("output register of preceding `movprfx' expected as output"));
    return false;
  }
  // Operand 0 accounts for one use and a destructive form repeats it once. After a prefix of z0,
  // "add z0.d, p0/m, z0.d, z1.d" has two uses and passes; with z0.d as last operand too, it has
  // three and fails.
  const int allowed_uses = aarch64_is_destructive_by_operands(opcode) ? 2 : 1;
  if (num_uses > allowed_uses) {
    set_sequence_warning(detail, last_use, _("output register of preceding `movprfx' used as input"));
    return false;
  }
  // Sizes are compared only when both destinations have a qualifier. A prefix written without an
  // element size therefore fits a follower of whatever size.
  if (inst->operands[0].qualifier != AARCH64_OPND_QLF_NIL && prfx->operands[0].qualifier != AARCH64_OPND_QLF_NIL &&
      compare_size != aarch64_get_qualifier_esize(prfx->operands[0].qualifier)) {
    set_sequence_warning(detail, 0, _("register size not compatible with previous `movprfx'"));
    return false;
  }
  return true;
}

}  // namespace

aarch64_err_type verify_constraints(const aarch64_inst *inst, uint32_t, uint64_t pc, bool encoding,
                                    aarch64_operand_error *mismatch_detail, aarch64_instr_sequence *insn_sequence) {
  opcodes_assert(inst && inst->opcode);
  // Without a state to keep there is no sequence to check.
  if (!insn_sequence) return AARCH64_ERR_OK;
  const aarch64_opcode *opcode = inst->opcode;
  if (!opcode->constraints && !insn_sequence->instr) return AARCH64_ERR_OK;

  if (opcode->flags & AARCH64_F_SCAN) {
    aarch64_err_type res = AARCH64_ERR_OK;
    // The earlier sequence is still open, so its opener never got a follower. The warning concerns
    // that one, yet the new opener still replaces it and its own follower is checked normally.
    if (insn_sequence->instr) {
      set_sequence_warning(mismatch_detail, -1,
                           _("instruction opens new dependency sequence without ending previous one"));
      res = AARCH64_ERR_VFI;
    }
    init_insn_sequence(inst, insn_sequence);
    return res;
  }

  if (!insn_sequence->instr) return AARCH64_ERR_OK;

  // While disassembling, address 0 is taken as a fresh start, so an open sequence belongs to
  // earlier code. It is reported and dropped, and the current instruction is not checked against
  // it.
  if (!encoding && pc == 0) {
    set_sequence_warning(mismatch_detail, -1, _("previous `movprfx' sequence not closed"));
    init_insn_sequence(nullptr, insn_sequence);
    return AARCH64_ERR_VFI;
  }

  aarch64_err_type res = AARCH64_ERR_OK;
  const aarch64_inst *opener = insn_sequence->instr;
  if (opener->opcode->constraints & AARCH64_C_SCAN_MOVPRFX) {
    if (!check_after_movprfx(opener, inst, mismatch_detail)) res = AARCH64_ERR_VFI;
  }

  // The sequence admits one instruction; record it and close.
  if (insn_sequence->current_insns) {
    insn_sequence->current_insns[0] = *inst;
    insn_sequence->next_insn = 1;
  }
  // Closing happens whether or not the check passed, so one bad follower gives one warning and the
  // instruction after it is not measured against the old prefix.
  init_insn_sequence(nullptr, insn_sequence);
  return res;
}
