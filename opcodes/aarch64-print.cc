// Operand printing: one operand of an instruction record as assembler text,
// in the syntax the assembler accepts.  The assembler uses it to show the
// valid forms of an instruction in its messages; a disassembler would use it
// for every decoded operand.  Output is bounded by the caller's buffer.
#include "opcodes/aarch64-opc.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Integer register names: 32- and 64-bit, with register 31 as SP or ZR.
struct int_reg_names {
  // Indexed by bank, register number and character. Five bytes are enough for the longest names,
  // such as wsp or x30, with their terminator.
  char name[4][32][5];
};

// Runs at compile time. The table starts out zeroed, so each name is terminated without writing
// the final NUL.
constexpr int_reg_names make_int_reg_names() {
  int_reg_names t{};
  for (int bank = 0; bank < 4; ++bank) {
    // Odd banks are the 64-bit ones, so bit 0 of the bank number picks the prefix.
    const char prefix = (bank & 1) ? 'x' : 'w';
    for (int r = 0; r < 31; ++r) {
      char *p = t.name[bank][r];
      p[0] = prefix;
      if (r >= 10) {
        p[1] = char('0' + r / 10);
        p[2] = char('0' + r % 10);
      } else {
        p[1] = char('0' + r);
      }
    }
    // Register 31 is left out of the loop above because its name depends on the whole bank number,
    // not just on the width.
    const char *r31 = bank == 0 ? "wsp" : bank == 1 ? "sp" : bank == 2 ? "wzr" : "xzr";
    for (int i = 0; r31[i]; ++i) t.name[bank][31][i] = r31[i];
  }
  return t;
}

// Banks: 0 32-bit with SP, 1 64-bit with SP, 2 32-bit with ZR, 3 64-bit with ZR.
constexpr int_reg_names int_reg = make_int_reg_names();

// The qualifier gives the width and sp_reg_p says what register 31 means. The WSP and SP
// qualifiers are accepted just when sp_reg_p is set; elsewhere they would contradict the ZR
// reading.
const char *get_int_reg_name(unsigned regno, aarch64_opnd_qualifier q, bool sp_reg_p) {
  opcodes_assert(regno < 32);
  if (sp_reg_p)
    opcodes_assert(q == AARCH64_OPND_QLF_W || q == AARCH64_OPND_QLF_WSP || q == AARCH64_OPND_QLF_X ||
                   q == AARCH64_OPND_QLF_SP);
  else
    opcodes_assert(q == AARCH64_OPND_QLF_W || q == AARCH64_OPND_QLF_X);
  const bool is64 = aarch64_get_qualifier_esize(q) != 4;
  // The two choices add up to the bank: a 64-bit register without SP is 2 + 1 = 3, so number 31
  // comes out as xzr.
  return int_reg.name[(sp_reg_p ? 0 : 2) + (is64 ? 1 : 0)][regno];
}

// Serves address operands, whose qualifier describes the access or the vector elements and so
// cannot be used to pick the register width.
const char *get_64bit_int_reg_name(unsigned regno, bool sp_reg_p) {
  opcodes_assert(regno < 32);
  return int_reg.name[sp_reg_p ? 1 : 3][regno];
}

// SVE vector names for address operands: "z<n>.s" or "z<n>.d".
const char *get_addr_sve_reg_name(unsigned regno, aarch64_opnd_qualifier q, char (&buf)[8]) {
  // The result points into the caller's buffer, which must stay in scope until the address has
  // been printed. The longest name, z31.d, takes 6 of its 8 bytes.
  opcodes_assert(regno < 32);
  opcodes_assert(q == AARCH64_OPND_QLF_S_S || q == AARCH64_OPND_QLF_S_D);
  std::snprintf(buf, sizeof buf, "z%u.%c", regno, q == AARCH64_OPND_QLF_S_D ? 'd' : 's');
  return buf;
}

// Is the operand the row's optional one, holding its default value?
bool optional_operand_default_p(const aarch64_opcode *opcode, int idx, int64_t value) {
  // Both tests are needed: a mandatory operand that happens to hold the default value must still
  // be printed.
  return optional_operand_p(opcode, idx) && value == get_optional_operand_default_value(opcode);
}

const char *qualifier_name(aarch64_opnd_qualifier q) { return aarch64_get_qualifier_name(q); }

const char *modifier_name(aarch64_modifier_kind kind) { return aarch64_operand_modifiers[kind].name; }

}  // namespace

void print_register_list(char *buf, size_t size, const aarch64_opnd_info *opnd, const char *prefix) {
  const int num_regs = int(opnd->reglist.num_regs);
  const int first_reg = int(opnd->reglist.first_regno);
  // Register numbers wrap from 31 to 0, so a list of three starting at 30 ends at (30 + 3 - 1) &
  // 0x1f = 0.
  const int last_reg = (first_reg + num_regs - 1) & 0x1f;
  const char *qlf_name = qualifier_name(opnd->qualifier);
  opcodes_assert(num_regs >= 1 && num_regs <= 4);

  // The remainder below keeps the index to two digits, so the longest text, [-99], takes 6 of
  // these 8 bytes with its terminator.
  char tb[8];
  if (opnd->type == AARCH64_OPND_LEt) opcodes_assert(opnd->reglist.has_index);
  if (opnd->reglist.has_index)
    std::snprintf(tb, sizeof tb, "[%" PRIi64 "]", opnd->reglist.index % 100);
  else
    tb[0] = '\0';

  // The range form needs more than two registers and numbers that rise without wrapping. Four from
  // 0 print as {v0.4s-v3.4s}; three from 31 have last_reg 1 and are written out as v31, v0, v1.
  if (num_regs > 2 && last_reg > first_reg) {
    std::snprintf(buf, size, "{%s%d.%s-%s%d.%s}%s", prefix, first_reg, qlf_name, prefix, last_reg, qlf_name, tb);
    return;
  }
  // The followers wrap in the same way. They are computed for any list length, and the shorter
  // forms ignore the ones they do not need.
  const int r1 = (first_reg + 1) & 0x1f;
  const int r2 = (first_reg + 2) & 0x1f;
  const int r3 = (first_reg + 3) & 0x1f;
  switch (num_regs) {
    case 1:
      std::snprintf(buf, size, "{%s%d.%s}%s", prefix, first_reg, qlf_name, tb);
      break;
    case 2:
      std::snprintf(buf, size, "{%s%d.%s, %s%d.%s}%s", prefix, first_reg, qlf_name, prefix, r1, qlf_name, tb);
      break;
    case 3:
      std::snprintf(buf, size, "{%s%d.%s, %s%d.%s, %s%d.%s}%s", prefix, first_reg, qlf_name, prefix, r1, qlf_name,
                    prefix, r2, qlf_name, tb);
      break;
    case 4:
      std::snprintf(buf, size, "{%s%d.%s, %s%d.%s, %s%d.%s, %s%d.%s}%s", prefix, first_reg, qlf_name, prefix, r1,
                    qlf_name, prefix, r2, qlf_name, prefix, r3, qlf_name, tb);
      break;
  }
}

// The base comes in as finished text, so the same code serves scalar bases and SVE vector bases
// such as z3.d. The offset is printed as the record holds it, without scaling.
void print_immediate_offset_address(char *buf, size_t size, const aarch64_opnd_info *opnd, const char *base) {
  const int offset = opnd->addr.offset.imm;
  // Pre-index puts the offset inside the brackets and adds an exclamation mark; post-index puts it
  // after them. A zero offset is kept in the post-index form, as in [x0], #0, because [x0] alone
  // would read as an access without writeback.
  if (opnd->addr.writeback) {
    if (opnd->addr.preind) {
      // ADDR_SIMM10 is the one type here that drops a zero pre-index offset, giving [x1]! instead
      // of [x1, #0]!.
      if (opnd->type == AARCH64_OPND_ADDR_SIMM10 && offset == 0)
        std::snprintf(buf, size, "[%s]!", base);
      else
        std::snprintf(buf, size, "[%s, #%d]!", base, offset);
    } else {
      std::snprintf(buf, size, "[%s], #%d", base, offset);
    }
    return;
  }
  // Only the vector-length multiple is ever written after an immediate
  // offset; any other operator has no meaning there and is not shown.
  if (opnd->shifter.operator_present && opnd->shifter.kind == AARCH64_MOD_MUL_VL) {
    // A zero offset is printed here too, since mul vl has to follow a number.
    std::snprintf(buf, size, "[%s, #%d, mul vl]", base, offset);
  } else if (offset) {
    std::snprintf(buf, size, "[%s, #%d]", base, offset);
  } else {
    std::snprintf(buf, size, "[%s]", base);
  }
}

void print_register_offset_address(char *buf, size_t size, const aarch64_opnd_info *opnd, const char *base,
                                   const char *offset) {
  // The ending is one of three: operator with amount, operator alone, or nothing. With amount 0
  // and a qualifier other than S_B, LSL prints as [x0, x1] and SXTW as [x0, w1, sxtw].
  const aarch64_modifier_kind kind = opnd->shifter.kind;
  const bool print_extend_p = kind != AARCH64_MOD_LSL;
  // A zero amount is left out, except for a byte access whose record says an amount was given.
  // There lsl #0 and no shift are distinct encodings, so dropping the #0 would change the
  // instruction when the text is assembled again.
  const bool print_amount_p =
      !(opnd->shifter.amount == 0 && (opnd->qualifier != AARCH64_OPND_QLF_S_B || !opnd->shifter.amount_present));
  // With the amount cut to two digits, an ending such as , sxtw #99 takes 11 bytes with its
  // terminator.
  char tb[16];
  if (print_amount_p)
    std::snprintf(tb, sizeof tb, ", %s #%" PRIi64, modifier_name(kind), opnd->shifter.amount % 100);
  else if (print_extend_p)
    std::snprintf(tb, sizeof tb, ", %s", modifier_name(kind));
  else
    tb[0] = '\0';
  std::snprintf(buf, size, "[%s, %s%s]", base, offset, tb);
}

namespace {

// One scan does two jobs: it keeps the first row with the right value as a fallback and goes on
// looking for a row whose flags include all those wanted. Deprecated rows are passed over, so an
// encoding known just by such a name gets the generic spelling.
void print_sysreg(char *buf, size_t size, const aarch64_opnd_info *opnd, const char **notes) {
  const uint32_t value = opnd->sysreg.value;
  const uint32_t want = opnd->sysreg.flags;
  const char *name = nullptr;
  for (const aarch64_sys_reg *sr = aarch64_sys_regs; sr->name; ++sr) {
    if (sr->value != value || aarch64_sys_reg_deprecated_p(sr)) continue;
    if ((sr->flags & want) == want) {
      name = sr->name;
      // An exact row wins even after a fallback was found, so a note set for that fallback has to
      // be cleared.
      if (notes) *notes = nullptr;
      break;
    }
    // The first inexact row is the one kept. As it failed the flag test, a write flag on it means
    // the instruction wanted to read, and a read flag that it wanted to write. With neither flag
    // the name is used without a note.
    if (!name) {
      name = sr->name;
      if (notes) {
        if (sr->flags & AARCH64_SYSREG_F_REG_WRITE)
          *notes = _("reading from a write-only register");
        else if (sr->flags & AARCH64_SYSREG_F_REG_READ)
          *notes = _("writing to a read-only register");
      }
    }
  }
  if (name) {
    std::snprintf(buf, size, "%s", name);
    return;
  }
  // No usable row has this value, so its fields are spelled out in the generic form. For 0xde82
  // they are 3, 3, 13, 0 and 2, which gives s3_3_c13_c0_2.
  std::snprintf(buf, size, "s%u_%u_c%u_c%u_%u", (value >> 14) & 0x3, (value >> 11) & 0x7, (value >> 7) & 0xf,
                (value >> 3) & 0xf, value & 0x7);
}

}  // namespace

void aarch64_print_operand(char *buf, size_t size, uint64_t pc, const aarch64_opcode *opcode,
                           const aarch64_opnd_info *opnds, int idx, int *pcrel_p, uint64_t *address,
                           const char **notes) {
  const aarch64_opnd_info *opnd = &opnds[idx];
  // A buffer of size zero has no room even for the terminator, so the call returns before writing
  // anything, pcrel_p included.
  if (size == 0) return;
  // Cases that omit their operand just break and rely on this empty string as the result.
  buf[0] = '\0';
  if (pcrel_p) *pcrel_p = 0;

  const aarch64_opnd_qualifier q = opnd->qualifier;
  // Used by the cases for immediates and PC-relative addresses; the other cases read their own
  // part of the record.
  const int64_t imm = opnd->imm.value;

  switch (opnd->type) {
    case AARCH64_OPND_Rd:
    case AARCH64_OPND_Rn:
    case AARCH64_OPND_Rm:
    case AARCH64_OPND_Rt:
    case AARCH64_OPND_Rt2:
    case AARCH64_OPND_Rs:
    case AARCH64_OPND_Ra:
    case AARCH64_OPND_Rt_SYS:
    case AARCH64_OPND_PAIRREG:
    case AARCH64_OPND_SVE_Rm:
      // An omitted optional register prints as nothing.
      if (opnd->type == AARCH64_OPND_Rt_SYS) {
        // Rt_SYS has its own flag for being left out. The other registers of this group count as
        // omitted when they hold the row's default.
        if (!opnd->present) break;
      } else if (optional_operand_default_p(opcode, idx, opnd->reg.regno)) {
        break;
      }
      std::snprintf(buf, size, "%s", get_int_reg_name(opnd->reg.regno, q, false));
      break;

    case AARCH64_OPND_Rd_SP:
    case AARCH64_OPND_Rn_SP:
    case AARCH64_OPND_Rt_SP:
    case AARCH64_OPND_Rm_SP:
    case AARCH64_OPND_SVE_Rn_SP:
      // Register 31 is the stack pointer in this group, so it prints as wsp or sp where the group
      // above gives wzr or xzr.
      std::snprintf(buf, size, "%s", get_int_reg_name(opnd->reg.regno, q, true));
      break;

    case AARCH64_OPND_Rm_EXT: {
      // The test below reads the registers in front of this operand, so it cannot be the first
      // one.
      opcodes_assert(idx == 1 || idx == 2);
      aarch64_modifier_kind kind = opnd->shifter.kind;
      // Next to SP, an extend that keeps the full operand width only shifts, and LSL is the
      // preferred spelling. With UXTX on x2, amount 3 prints x2, lsl #3 and amount 0 prints x2
      // alone.
      if ((aarch64_stack_pointer_p(&opnds[0]) || (idx == 2 && aarch64_stack_pointer_p(&opnds[1]))) &&
          ((q == AARCH64_OPND_QLF_W && opnds[0].qualifier == AARCH64_OPND_QLF_W && kind == AARCH64_MOD_UXTW) ||
           (q == AARCH64_OPND_QLF_X && kind == AARCH64_MOD_UXTX))) {
        if (opnd->shifter.amount == 0) {
          std::snprintf(buf, size, "%s", get_int_reg_name(opnd->reg.regno, q, false));
          break;
        }
        kind = AARCH64_MOD_LSL;
      }
      // The extend is shown even without an amount, because w2, sxtb is a different operand from
      // w2.
      if (opnd->shifter.amount)
        std::snprintf(buf, size, "%s, %s #%" PRIi64, get_int_reg_name(opnd->reg.regno, q, false),
                      modifier_name(kind), opnd->shifter.amount);
      else
        std::snprintf(buf, size, "%s, %s", get_int_reg_name(opnd->reg.regno, q, false), modifier_name(kind));
      break;
    }

    case AARCH64_OPND_Rm_SFT:
      opcodes_assert(q == AARCH64_OPND_QLF_W || q == AARCH64_OPND_QLF_X);
      // Just LSL by 0 is the same as no shift, so the other operators are printed even when their
      // amount is 0.
      if (opnd->shifter.amount == 0 && opnd->shifter.kind == AARCH64_MOD_LSL)
        std::snprintf(buf, size, "%s", get_int_reg_name(opnd->reg.regno, q, false));
      else
        std::snprintf(buf, size, "%s, %s #%" PRIi64, get_int_reg_name(opnd->reg.regno, q, false),
                      modifier_name(opnd->shifter.kind), opnd->shifter.amount);
      break;

    case AARCH64_OPND_Fd:
    case AARCH64_OPND_Fn:
    case AARCH64_OPND_Fm:
    case AARCH64_OPND_Fa:
    case AARCH64_OPND_Ft:
    case AARCH64_OPND_Ft2:
    case AARCH64_OPND_Sd:
    case AARCH64_OPND_Sn:
    case AARCH64_OPND_Sm:
    case AARCH64_OPND_SVE_VZn:
    case AARCH64_OPND_SVE_Vd:
    case AARCH64_OPND_SVE_Vm:
    case AARCH64_OPND_SVE_Vn:
      // Scalar names put the qualifier before the number, as in d7, where the vector groups below
      // put it after a dot.
      std::snprintf(buf, size, "%s%d", qualifier_name(q), opnd->reg.regno);
      break;

    case AARCH64_OPND_Va:
    case AARCH64_OPND_Vd:
    case AARCH64_OPND_Vn:
    case AARCH64_OPND_Vm:
      std::snprintf(buf, size, "v%d.%s", opnd->reg.regno, qualifier_name(q));
      break;

    case AARCH64_OPND_Ed:
    case AARCH64_OPND_En:
    case AARCH64_OPND_Em:
    case AARCH64_OPND_Em16:
    case AARCH64_OPND_SM3_IMM2:
      // Element operands keep their register number in reglane beside the index, not in reg, so
      // they need a case apart from whole vectors.
      std::snprintf(buf, size, "v%d.%s[%" PRIi64 "]", opnd->reglane.regno, qualifier_name(q), opnd->reglane.index);
      break;

    case AARCH64_OPND_VdD1:
    case AARCH64_OPND_VnD1:
      // These operands name the upper 64-bit half of the register, so the element text is fixed
      // and the qualifier is not consulted.
      std::snprintf(buf, size, "v%d.d[1]", opnd->reg.regno);
      break;

    case AARCH64_OPND_LVn:
    case AARCH64_OPND_LVt:
    case AARCH64_OPND_LVt_AL:
    case AARCH64_OPND_LEt:
      print_register_list(buf, size, opnd, "v");
      break;

    case AARCH64_OPND_SVE_Pd:
    case AARCH64_OPND_SVE_Pg3:
    case AARCH64_OPND_SVE_Pg4_5:
    case AARCH64_OPND_SVE_Pg4_10:
    case AARCH64_OPND_SVE_Pg4_16:
    case AARCH64_OPND_SVE_Pm:
    case AARCH64_OPND_SVE_Pn:
    case AARCH64_OPND_SVE_Pt:
      // There are three spellings: p3 when no qualifier applies, p3/z or p3/m for a predicate that
      // zeroes or merges inactive elements, and p3.b for one with an element size.
      if (q == AARCH64_OPND_QLF_NIL)
        std::snprintf(buf, size, "p%d", opnd->reg.regno);
      else if (q == AARCH64_OPND_QLF_P_Z || q == AARCH64_OPND_QLF_P_M)
        std::snprintf(buf, size, "p%d/%s", opnd->reg.regno, qualifier_name(q));
      else
        std::snprintf(buf, size, "p%d.%s", opnd->reg.regno, qualifier_name(q));
      break;

    case AARCH64_OPND_SVE_Za_5:
    case AARCH64_OPND_SVE_Za_16:
    case AARCH64_OPND_SVE_Zd:
    case AARCH64_OPND_SVE_Zm_5:
    case AARCH64_OPND_SVE_Zm_16:
    case AARCH64_OPND_SVE_Zn:
    case AARCH64_OPND_SVE_Zt:
      // A NIL qualifier is tested first so that instructions acting on the register as a whole
      // print z5 without a dot or element size.
      if (q == AARCH64_OPND_QLF_NIL)
        std::snprintf(buf, size, "z%d", opnd->reg.regno);
      else
        std::snprintf(buf, size, "z%d.%s", opnd->reg.regno, qualifier_name(q));
      break;

    case AARCH64_OPND_SVE_ZnxN:
    case AARCH64_OPND_SVE_ZtxN:
      print_register_list(buf, size, opnd, "z");
      break;

    case AARCH64_OPND_SVE_Zm3_INDEX:
    case AARCH64_OPND_SVE_Zm3_22_INDEX:
    case AARCH64_OPND_SVE_Zm3_11_INDEX:
    case AARCH64_OPND_SVE_Zm4_11_INDEX:
    case AARCH64_OPND_SVE_Zm4_INDEX:
    case AARCH64_OPND_SVE_Zn_INDEX:
      std::snprintf(buf, size, "z%d.%s[%" PRIi64 "]", opnd->reglane.regno, qualifier_name(q), opnd->reglane.index);
      break;

    case AARCH64_OPND_CRn:
    case AARCH64_OPND_CRm:
      std::snprintf(buf, size, "C%" PRIi64, imm);
      break;

    case AARCH64_OPND_IDX:
    case AARCH64_OPND_MASK:
    case AARCH64_OPND_IMM:
    case AARCH64_OPND_IMM_2:
    case AARCH64_OPND_WIDTH:
    case AARCH64_OPND_UIMM3_OP1:
    case AARCH64_OPND_UIMM3_OP2:
    case AARCH64_OPND_BIT_NUM:
    case AARCH64_OPND_IMM_VLSL:
    case AARCH64_OPND_IMM_VLSR:
    case AARCH64_OPND_SHLL_IMM:
    case AARCH64_OPND_IMM0:
    case AARCH64_OPND_IMMR:
    case AARCH64_OPND_IMMS:
    case AARCH64_OPND_UNDEFINED:
    case AARCH64_OPND_FBITS:
    case AARCH64_OPND_TME_UIMM16:
    case AARCH64_OPND_SIMM5:
    case AARCH64_OPND_IMM_ROT1:
    case AARCH64_OPND_IMM_ROT2:
    case AARCH64_OPND_IMM_ROT3:
    case AARCH64_OPND_SVE_IMM_ROT1:
    case AARCH64_OPND_SVE_IMM_ROT2:
    case AARCH64_OPND_SVE_IMM_ROT3:
    case AARCH64_OPND_SVE_SHLIMM_PRED:
    case AARCH64_OPND_SVE_SHLIMM_UNPRED:
    case AARCH64_OPND_SVE_SHLIMM_UNPRED_22:
    case AARCH64_OPND_SVE_SHRIMM_PRED:
    case AARCH64_OPND_SVE_SHRIMM_UNPRED:
    case AARCH64_OPND_SVE_SHRIMM_UNPRED_22:
    case AARCH64_OPND_SVE_SIMM5:
    case AARCH64_OPND_SVE_SIMM5B:
    case AARCH64_OPND_SVE_SIMM6:
    case AARCH64_OPND_SVE_SIMM8:
    case AARCH64_OPND_SVE_UIMM3:
    case AARCH64_OPND_SVE_UIMM7:
    case AARCH64_OPND_SVE_UIMM8:
    case AARCH64_OPND_SVE_UIMM8_53:
      // The signed value is printed as the record holds it, so any scaling or bias of the encoding
      // must already be undone there.
      std::snprintf(buf, size, "#%" PRIi64, imm);
      break;

    case AARCH64_OPND_SVE_I1_HALF_ONE:
    case AARCH64_OPND_SVE_I1_HALF_TWO:
    case AARCH64_OPND_SVE_I1_ZERO_ONE: {
      // The value is the bit pattern of a single-precision number, so 0x3f000000 prints as #0.5.
      // Copying the bytes avoids reading an integer through a float pointer, which the language
      // does not allow.
      const uint32_t bits = uint32_t(imm);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      std::snprintf(buf, size, "#%.1f", double(f));
      break;
    }

    case AARCH64_OPND_SVE_PATTERN:
      if (optional_operand_default_p(opcode, idx, imm)) break;
      // The range test must come before the array read. A slot without a name falls back to the
      // plain number.
      if (imm >= 0 && imm < 32 && aarch64_sve_pattern_array[imm])
        std::snprintf(buf, size, "%s", aarch64_sve_pattern_array[imm]);
      else
        std::snprintf(buf, size, "#%" PRIi64, imm);
      break;

    case AARCH64_OPND_SVE_PATTERN_SCALED: {
      // The default pattern may vanish just when no multiplier is present, because the multiplier
      // is written after a pattern and cannot stand alone.
      if (optional_operand_default_p(opcode, idx, imm) && !opnd->shifter.operator_present) break;
      int n;
      if (imm >= 0 && imm < 32 && aarch64_sve_pattern_array[imm])
        n = std::snprintf(buf, size, "%s", aarch64_sve_pattern_array[imm]);
      else
        n = std::snprintf(buf, size, "#%" PRIi64, imm);
      // snprintf returns the length the full text would have had. When n reaches size the text was
      // cut, and appending would start outside the buffer with a remaining size that has wrapped
      // around.
      if (opnd->shifter.operator_present && n >= 0 && size_t(n) < size)
        std::snprintf(buf + n, size - size_t(n), ", %s #%" PRIi64, modifier_name(opnd->shifter.kind),
                      opnd->shifter.amount);
      break;
    }

    case AARCH64_OPND_SVE_PRFOP:
      if (imm >= 0 && imm < 16 && aarch64_sve_prfop_array[imm])
        std::snprintf(buf, size, "%s", aarch64_sve_prfop_array[imm]);
      else
        std::snprintf(buf, size, "#%" PRIi64, imm);
      break;

    case AARCH64_OPND_IMM_MOV:
      // The destination decides the width. A value of -1 prints as 0xffffffff for a 4-byte
      // register and with sixteen f digits for an 8-byte one.
      switch (aarch64_get_qualifier_esize(opnds[0].qualifier)) {
        case 4:
          // The hex digits are padded to 20 columns so that the decimal remarks line up. The
          // remark shows the signed reading: 0xffffffff is followed by #-1.
          std::snprintf(buf, size, "#0x%-20x\t// #%d", uint32_t(imm), int32_t(imm));
          break;
        case 8:
          std::snprintf(buf, size, "#0x%-20" PRIx64 "\t// #%" PRIi64, uint64_t(imm), imm);
          break;
        default:
          opcodes_assert(false);
      }
      break;

    case AARCH64_OPND_FPIMM0:
      // The text is fixed, so the value in the record is not looked at.
      std::snprintf(buf, size, "#0.0");
      break;

    case AARCH64_OPND_LIMM:
    case AARCH64_OPND_AIMM:
    case AARCH64_OPND_HALF:
    case AARCH64_OPND_SVE_INV_LIMM:
    case AARCH64_OPND_SVE_LIMM:
    case AARCH64_OPND_SVE_LIMM_MOV:
      // The amount is shown beside the value and not applied to it: 0x12 with amount 16 prints as
      // #0x12, lsl #16.
      if (opnd->shifter.amount)
        std::snprintf(buf, size, "#0x%" PRIx64 ", lsl #%" PRIi64, uint64_t(imm), opnd->shifter.amount);
      else
        std::snprintf(buf, size, "#0x%" PRIx64, uint64_t(imm));
      break;

    case AARCH64_OPND_SIMD_IMM:
    case AARCH64_OPND_SIMD_IMM_SFT:
      // The ending is dropped for LSL by 0 and when there is no operator. Any other operator is
      // printed together with its amount.
      if ((!opnd->shifter.amount && opnd->shifter.kind == AARCH64_MOD_LSL) ||
          opnd->shifter.kind == AARCH64_MOD_NONE)
        std::snprintf(buf, size, "#0x%" PRIx64, uint64_t(imm));
      else
        std::snprintf(buf, size, "#0x%" PRIx64 ", %s #%" PRIi64, uint64_t(imm), modifier_name(opnd->shifter.kind),
                      opnd->shifter.amount);
      break;

    case AARCH64_OPND_SVE_AIMM:
    case AARCH64_OPND_SVE_ASIMM:
      // Printed in signed decimal, unlike the hex group above. Value 1 with amount 8 gives #1, lsl
      // #8 and is not folded into 256.
      if (opnd->shifter.amount)
        std::snprintf(buf, size, "#%" PRIi64 ", lsl #%" PRIi64, imm, opnd->shifter.amount);
      else
        std::snprintf(buf, size, "#%" PRIi64, imm);
      break;

    case AARCH64_OPND_FPIMM:
    case AARCH64_OPND_SIMD_FPIMM:
    case AARCH64_OPND_SVE_FPIMM8:
      // The record holds the packed 8-bit constant, so it is expanded first. Operand 0 decides
      // whether the bits are read back as a float or a double.
      switch (aarch64_get_qualifier_esize(opnds[0].qualifier)) {
        // Half precision shares this path because a packed constant stands for the same number in
        // both formats, so the text is the same.
        case 2:
        case 4: {
          const uint32_t bits = uint32_t(expand_fp_imm(4, uint32_t(imm)));
          float f;
          std::memcpy(&f, &bits, sizeof f);
          // Exponent form with 18 decimals: the bits 0x3f800000 print as
          // #1.000000000000000000e+00.
          std::snprintf(buf, size, "#%.18e", double(f));
          break;
        }
        case 8: {
          const uint64_t bits = expand_fp_imm(8, uint32_t(imm));
          double d;
          std::memcpy(&d, &bits, sizeof d);
          std::snprintf(buf, size, "#%.18e", d);
          break;
        }
        default:
          opcodes_assert(false);
      }
      break;

    case AARCH64_OPND_CCMP_IMM:
    case AARCH64_OPND_NZCV:
    case AARCH64_OPND_EXCEPTION:
    case AARCH64_OPND_UIMM4:
    case AARCH64_OPND_UIMM4_ADDG:
    case AARCH64_OPND_UIMM7:
    case AARCH64_OPND_UIMM10:
      // In rows where the operand is optional, the default is left out. In the others the same
      // value is printed, for example as #0x0.
      if (optional_operand_default_p(opcode, idx, imm)) break;
      std::snprintf(buf, size, "#0x%x", uint32_t(imm));
      break;

    case AARCH64_OPND_COND:
    case AARCH64_OPND_COND1: {
      const aarch64_cond *cond = opnd->cond;
      // The first name is the operand; further names follow as a remark. A row with the names cs,
      // hs and nlast prints cs and then a remark reading cs = hs, nlast.
      int n = std::snprintf(buf, size, "%s", cond->names[0]);
      // Besides the last name, a full buffer ends the loop: n then counts text that was cut off,
      // and the next write would start past the end.
      for (int i = 1; i < 4 && cond->names[i] && n >= 0 && size_t(n) < size; ++i) {
        const int m = i == 1 ? std::snprintf(buf + n, size - size_t(n), "  // %s = %s", cond->names[0],
                                             cond->names[1])
                             : std::snprintf(buf + n, size - size_t(n), ", %s", cond->names[i]);
        if (m < 0) break;
        n += m;
      }
      break;
    }

    case AARCH64_OPND_ADDR_ADRP: {
      // ADRP counts from the start of the 4 KB page that holds pc, and imm is a distance in bytes.
      // With pc 0x1234 and imm 0x2000 the target is 0x1000 + 0x2000 = 0x3000.
      const uint64_t target = (pc & ~uint64_t(0xfff)) + uint64_t(imm);
      // Both outputs are optional. address is written just in the PC-relative cases, so a caller
      // should read it only when pcrel_p was set to 1.
      if (pcrel_p) *pcrel_p = 1;
      if (address) *address = target;
      std::snprintf(buf, size, "#0x%" PRIx64, target);
      break;
    }

    case AARCH64_OPND_ADDR_PCREL14:
    case AARCH64_OPND_ADDR_PCREL19:
    case AARCH64_OPND_ADDR_PCREL21:
    case AARCH64_OPND_ADDR_PCREL26: {
      // Here pc is used without rounding. The unsigned sum wraps, so a negative distance goes
      // backwards: 0x1000 with imm -8 gives 0xff8.
      const uint64_t target = pc + uint64_t(imm);
      if (pcrel_p) *pcrel_p = 1;
      if (address) *address = target;
      std::snprintf(buf, size, "#0x%" PRIx64, target);
      break;
    }

    case AARCH64_OPND_ADDR_SIMPLE:
    case AARCH64_OPND_SIMD_ADDR_SIMPLE:
      // These forms take a bare base register, so an offset in the record is not printed. Base
      // number 31 reads as sp.
      std::snprintf(buf, size, "[%s]", get_64bit_int_reg_name(opnd->addr.base_regno, true));
      break;

    case AARCH64_OPND_SIMD_ADDR_POST:
      // The address can step by a register or by a byte count, and is_reg tells which of the two
      // offset members is meant.
      if (opnd->addr.offset.is_reg)
        std::snprintf(buf, size, "[%s], x%d", get_64bit_int_reg_name(opnd->addr.base_regno, true),
                      opnd->addr.offset.regno);
      else
        std::snprintf(buf, size, "[%s], #%d", get_64bit_int_reg_name(opnd->addr.base_regno, true),
                      opnd->addr.offset.imm);
      break;

    case AARCH64_OPND_ADDR_UIMM12:
      // A zero offset is dropped. Writeback and mul vl are not looked at, so this form does
      // without the shared helper.
      if (opnd->addr.offset.imm)
        std::snprintf(buf, size, "[%s, #%d]", get_64bit_int_reg_name(opnd->addr.base_regno, true),
                      opnd->addr.offset.imm);
      else
        std::snprintf(buf, size, "[%s]", get_64bit_int_reg_name(opnd->addr.base_regno, true));
      break;

    case AARCH64_OPND_ADDR_SIMM7:
    case AARCH64_OPND_ADDR_SIMM9:
    case AARCH64_OPND_ADDR_SIMM9_2:
    case AARCH64_OPND_ADDR_SIMM10:
    case AARCH64_OPND_ADDR_SIMM11:
    case AARCH64_OPND_ADDR_SIMM13:
    case AARCH64_OPND_ADDR_OFFSET:
    case AARCH64_OPND_SVE_ADDR_RI_S4x16:
    case AARCH64_OPND_SVE_ADDR_RI_S4x32:
    case AARCH64_OPND_SVE_ADDR_RI_S4xVL:
    case AARCH64_OPND_SVE_ADDR_RI_S4x2xVL:
    case AARCH64_OPND_SVE_ADDR_RI_S4x3xVL:
    case AARCH64_OPND_SVE_ADDR_RI_S4x4xVL:
    case AARCH64_OPND_SVE_ADDR_RI_S6xVL:
    case AARCH64_OPND_SVE_ADDR_RI_S9xVL:
    case AARCH64_OPND_SVE_ADDR_RI_U6:
    case AARCH64_OPND_SVE_ADDR_RI_U6x2:
    case AARCH64_OPND_SVE_ADDR_RI_U6x4:
    case AARCH64_OPND_SVE_ADDR_RI_U6x8:
      print_immediate_offset_address(buf, size, opnd, get_64bit_int_reg_name(opnd->addr.base_regno, true));
      break;

    case AARCH64_OPND_SVE_ADDR_ZI_U5:
    case AARCH64_OPND_SVE_ADDR_ZI_U5x2:
    case AARCH64_OPND_SVE_ADDR_ZI_U5x4:
    case AARCH64_OPND_SVE_ADDR_ZI_U5x8: {
      // Holds the base name for the helper call below. The qualifier must be S_S or S_D, or
      // get_addr_sve_reg_name stops the program.
      char base[8];
      print_immediate_offset_address(buf, size, opnd, get_addr_sve_reg_name(opnd->addr.base_regno, q, base));
      break;
    }

    case AARCH64_OPND_ADDR_REGOFF:
    case AARCH64_OPND_SVE_ADDR_R:
    case AARCH64_OPND_SVE_ADDR_RR:
    case AARCH64_OPND_SVE_ADDR_RR_LSL1:
    case AARCH64_OPND_SVE_ADDR_RR_LSL2:
    case AARCH64_OPND_SVE_ADDR_RR_LSL3:
    case AARCH64_OPND_SVE_ADDR_RX:
    case AARCH64_OPND_SVE_ADDR_RX_LSL1:
    case AARCH64_OPND_SVE_ADDR_RX_LSL2:
    case AARCH64_OPND_SVE_ADDR_RX_LSL3: {
      const char *offset;
      // The operator fixes the width of the offset register: UXTW and SXTW extend a 32-bit one,
      // shown as w3, while LSL and SXTX take 64 bits, shown as x3. Number 31 in this position is
      // the zero register.
      switch (opnd->shifter.kind) {
        case AARCH64_MOD_UXTW:
        case AARCH64_MOD_SXTW:
          offset = get_int_reg_name(opnd->addr.offset.regno, AARCH64_OPND_QLF_W, false);
          break;
        case AARCH64_MOD_LSL:
        case AARCH64_MOD_SXTX:
          offset = get_int_reg_name(opnd->addr.offset.regno, AARCH64_OPND_QLF_X, false);
          break;
        default:
          // Without a known operator the register width is unknown and offset would stay unset, so
          // the program stops.
          std::abort();
      }
      print_register_offset_address(buf, size, opnd, get_64bit_int_reg_name(opnd->addr.base_regno, true), offset);
      break;
    }

    case AARCH64_OPND_SVE_ADDR_ZX: {
      char base[8];
      // The base is a vector and the offset a single 64-bit register, where number 31 reads as
      // xzr.
      print_register_offset_address(buf, size, opnd, get_addr_sve_reg_name(opnd->addr.base_regno, q, base),
                                    get_64bit_int_reg_name(opnd->addr.offset.regno, false));
      break;
    }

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
      char offset[8];
      // The roles are swapped against SVE_ADDR_ZX: a scalar base, which may be sp, with a vector
      // of offsets. The helper takes shift or extend from the record, so the scaled and extended
      // forms share this call.
      print_register_offset_address(buf, size, opnd, get_64bit_int_reg_name(opnd->addr.base_regno, true),
                                    get_addr_sve_reg_name(opnd->addr.offset.regno, q, offset));
      break;
    }

    case AARCH64_OPND_SVE_ADDR_ZZ_LSL:
    case AARCH64_OPND_SVE_ADDR_ZZ_SXTW:
    case AARCH64_OPND_SVE_ADDR_ZZ_UXTW: {
      // Both names must exist at the same time for the helper call, so each needs a buffer of its
      // own.
      char base[8], offset[8];
      print_register_offset_address(buf, size, opnd, get_addr_sve_reg_name(opnd->addr.base_regno, q, base),
                                    get_addr_sve_reg_name(opnd->addr.offset.regno, q, offset));
      break;
    }

    case AARCH64_OPND_SYSREG:
      print_sysreg(buf, size, opnd, notes);
      break;

    case AARCH64_OPND_PSTATEFIELD: {
      const aarch64_sys_reg *field = aarch64_pstatefields;
      while (field->name && field->value != opnd->pstatefield) ++field;
      // The search above also ends at the nameless last row. Getting there means the record holds
      // a value the table does not know, which counts as an internal error.
      opcodes_assert(field->name != nullptr);
      std::snprintf(buf, size, "%s", field->name);
      break;
    }

    case AARCH64_OPND_SYSREG_AT:
    case AARCH64_OPND_SYSREG_DC:
    case AARCH64_OPND_SYSREG_IC:
    case AARCH64_OPND_SYSREG_TLBI:
    case AARCH64_OPND_SYSREG_SR:
      // The record points at the table row of the operation, so the name needs no search.
      std::snprintf(buf, size, "%s", opnd->sysins_op->name);
      break;

    case AARCH64_OPND_BARRIER:
      std::snprintf(buf, size, "%s", opnd->barrier->name);
      break;

    case AARCH64_OPND_BARRIER_ISB:
      // A barrier option equal to the default is left out; any other is printed as a number, not
      // by name as in the group above.
      if (optional_operand_default_p(opcode, idx, opnd->barrier->value)) break;
      std::snprintf(buf, size, "#0x%x", opnd->barrier->value);
      break;

    case AARCH64_OPND_PRFOP:
      // Not all prefetch values have a name. One without it is printed as two hex digits, so 6
      // becomes #0x06.
      if (opnd->prfop->name)
        std::snprintf(buf, size, "%s", opnd->prfop->name);
      else
        std::snprintf(buf, size, "#0x%02x", opnd->prfop->value);
      break;

    case AARCH64_OPND_BARRIER_PSB:
      std::snprintf(buf, size, "csync");
      break;

    case AARCH64_OPND_BTI:
      // An option flagged HINT_OPD_NOPRINT stands for leaving the operand out, so the buffer stays
      // empty.
      if (!(opnd->hint_option->value & HINT_OPD_NOPRINT))
        std::snprintf(buf, size, "%s", opnd->hint_option->name);
      break;

    default:
      // A new operand type has to join one of the groups above before a row that uses it can be
      // printed; until then printing it aborts.
      opcodes_internal_error(__FILE__, __LINE__, "operand without a print format");
  }
}
