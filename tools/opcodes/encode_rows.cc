// Encodes every opcode row through the library's own encoder and printer, for
// the row checker (check_rows.py --encode) to compare against the reference
// assembler.
//
// For each row, each of its qualifier sequences and three value patterns
// (low, high and middle values, distinct registers) the tool fills an
// instruction record the way the assembler's parser would, encodes it with
// aarch64_opcode_encode and prints its operands with aarch64_print_operand.
// One line per case on standard output:
//   <row> <fixed-bits> <seq> <pattern> <word> <mnemonic> <operands...>   encoded
//   <row> <fixed-bits> <seq> <pattern> FAIL <message>                    refused
//   <row> <fixed-bits> <seq> <pattern> SKIP <operand>                    not spelled
// Values stay inside what the library's own operand checks allow, so a FAIL
// line points at a row or the encoder, never at the tool. The only case not
// spelled is an SVE bitmask MOV of bytes, which is always a DUP instead.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "opcodes/aarch64.h"

namespace {

// The numeric values matter: int(pattern) is printed as the case's pattern column and indexes
// three-entry tables below, so each of those tables is laid out Low, High, Middle.
enum class Pattern { Low, High, Middle };

// State of one case while its instruction record is being filled. check_case initialises the
// members by position, so their order must hold, and inst starts zeroed, so a fill branch sets
// just the fields it needs. Operands must be filled from index 0 upwards because several branches
// read what an earlier operand stored. skip_reason has meaning only after a fill has returned
// false.
struct Builder {
  const aarch64_opcode *row;
  const aarch64_opnd_qualifier *seq;
  Pattern pattern;
  aarch64_inst inst;
  std::string skip_reason;

  bool high() const { return pattern == Pattern::High; }

  // Gives 0 when the operand has no qualifier or one that is not an operand variant, such as a
  // value range. Callers that divide by the size must either know that the qualifier is a variant
  // or substitute 1 first, as the ADDR_UIMM12 branch does.
  unsigned esize(int i) const {
    const aarch64_opnd_qualifier q = seq[i];
    if (q == AARCH64_OPND_QLF_NIL || aarch64_opnd_qualifiers[q].kind != AARCH64_QLF_KIND_OPND_VARIANT) return 0;
    return aarch64_get_qualifier_esize(q);
  }

  // Gives neighbouring operands different numbers, so that two swapped register fields show up in
  // the output. Operands 0, 1, 2 get 1, 2, 3 in Low, 30, 29, 28 in High and 9, 12, 15 in Middle.
  // Callers mask the result where the register field is narrower.
  unsigned register_number(int i) const {
    switch (pattern) {
      case Pattern::Low: return unsigned(i) + 1;
      case Pattern::High: return 30 - unsigned(i);
      case Pattern::Middle: return 9 + 3 * unsigned(i);
    }
    return 0;
  }

  // Bounds of a value-in-range qualifier; false when the qualifier is none.
  bool range(int i, int64_t *lo, int64_t *hi) const {
    const aarch64_opnd_qualifier q = seq[i];
    // On this path lo and hi are left unwritten, so a caller may read them only after a true
    // result.
    if (q == AARCH64_OPND_QLF_NIL || aarch64_opnd_qualifiers[q].kind != AARCH64_QLF_KIND_VALUE_IN_RANGE) return false;
    *lo = aarch64_opnd_qualifiers[q].data0;
    *hi = aarch64_opnd_qualifiers[q].data1;
    return true;
  }

  // Both bounds are inclusive. Middle rounds towards lo: pick(0, 255) gives 127, and pick(-8, 7)
  // gives -8 + 15 / 2 = -1, so signed ranges of this shape exercise a small negative value as well
  // as the two ends.
  int64_t pick(int64_t lo, int64_t hi) const {
    switch (pattern) {
      case Pattern::Low: return lo;
      case Pattern::High: return hi;
      case Pattern::Middle: return lo + (hi - lo) / 2;
    }
    return lo;
  }

  // Smallest element size among the vector operands: the lane width that
  // bounds a shift immediate.
  unsigned vector_esize() const {
    // Only operands 0 and 1 are examined, and a size of 0 is passed over. With element sizes 2 and
    // 1 the result is 1, which limits a left shift to 0..7 and a right shift to 1..8.
    unsigned best = 0;
    for (int i = 0; i < 2; ++i) {
      unsigned e = esize(i);
      if (e && (!best || e < best)) best = e;
    }
    return best;
  }

  // Extracts the small number packed into the operand's flags. Its meaning depends on the operand:
  // fill_sve uses it as a shift amount, as a multiplier less one, or as the count of register bits
  // in an indexed operand.
  static int operand_dependent_value(aarch64_opnd type) {
    return int((aarch64_operands[type].flags & AARCH64_OPD_F_OD_MASK) >> AARCH64_OPD_F_OD_LSB);
  }

  // Adds up the bits of all the encoding fields the operand occupies. The indexed SVE operands
  // subtract their register bits from this total to learn how many bits are left for the lane
  // index.
  static int operand_width(aarch64_opnd type) {
    int w = 0;
    for (aarch64_field_kind f : aarch64_operands[type].fields)
      if (f != FLD_NIL) w += fields[f].width;
    return w;
  }

  // Element size of the vector operand before position i (the one an SVE
  // shift immediate is sized by).
  unsigned previous_esize(int i, int back) const {
    // Unlike esize, this does not test the qualifier, so the caller must pass a distance that
    // stays inside the sequence and lands on an operand with an element size.
    const aarch64_opnd_qualifier q = seq[i - back];
    return aarch64_get_qualifier_esize(q);
  }

  bool fill_sve(int i);

  // Picks in units of step and scales back, so the offset is always a multiple of step. With
  // bounds -512 and 504 and step 8 the units run from -64 to 63, and Middle gives -1 * 8 = -8. The
  // address is marked pre-indexed without write-back, which is the plain offset form; the indexed
  // classes adjust that afterwards.
  void memory_offset(aarch64_opnd_info *o, int64_t lo, int64_t hi, int64_t step) {
    int64_t v = pick(lo / step, hi / step) * step;
    o->addr.offset.imm = int(v);
    o->addr.preind = 1;
  }

  bool fill(int i);
};

// Fills operand i for the current pattern. The common fields are set first, then the operand's
// class and type choose the value. True means the operand is ready to encode; false means no value
// is produced for it, with skip_reason holding the text for the SKIP line.
bool Builder::fill(int i) {
  aarch64_opnd_info *o = &inst.operands[i];
  const aarch64_opnd type = row->operands[i];
  o->type = type;
  o->idx = i;
  o->qualifier = seq[i];
  o->present = 1;
  // SVE operands are recognised by the prefix of their name in the operand table, and handed over
  // with type, index, qualifier and presence already set.
  if (std::strncmp(aarch64_get_operand_name(type), "SVE_", 4) == 0) return fill_sve(i);
  int64_t lo, hi;
  switch (aarch64_get_operand_class(type)) {
    case AARCH64_OPND_CLASS_INT_REG:
      // Whether the register is written depends on the system operation chosen for the operand
      // just before, so that operand's sysins_op must already be set. When the register is left
      // out, its field still needs a number, and the row's default supplies it.
      if (type == AARCH64_OPND_Rt_SYS) {
        // Written only for the operations that take a register.
        o->reg.regno = register_number(i);
        o->present = aarch64_sys_ins_reg_has_xt(inst.operands[i - 1].sysins_op);
        if (!o->present) o->reg.regno = unsigned(get_optional_operand_default_value(row));
        return true;
      }
      // The second register of a pair is the one after the first, which was rounded down to an
      // even number when it was filled. In Middle, operand 0 would be 9, becomes 8, and its
      // partner here is 9.
      if (type == AARCH64_OPND_PAIRREG) {
        o->reg.regno = inst.operands[i - 1].reg.regno + 1;
        return true;
      }
      o->reg.regno = register_number(i);
      // The encoding has one field for a tied pair, so both operands must name the same register.
      // A row whose tied_operand is 0 merely copies operand 0 onto itself.
      if (row->tied_operand == i) o->reg.regno = inst.operands[0].reg.regno;
      if (i + 1 < AARCH64_MAX_OPND_NUM && row->operands[i + 1] == AARCH64_OPND_PAIRREG) o->reg.regno &= ~1u;
      // The stack pointer qualifiers admit just register 31, which overrides whatever the pattern
      // chose.
      if (seq[i] == AARCH64_OPND_QLF_WSP || seq[i] == AARCH64_OPND_QLF_SP) o->reg.regno = 31;
      return true;
    case AARCH64_OPND_CLASS_FP_REG:
    case AARCH64_OPND_CLASS_SIMD_REG:
    case AARCH64_OPND_CLASS_SISD_REG:
      o->reg.regno = register_number(i);
      return true;
    case AARCH64_OPND_CLASS_SIMD_ELEMENT: {
      // Em16 operands can name only the first sixteen registers. Operand 2 in High is 28, which
      // becomes 12 under the mask.
      o->reglane.regno = register_number(i) & (type == AARCH64_OPND_Em16 ? 15 : 31);
      unsigned e = esize(i);
      // A lane index is bounded by the lanes of a 16-byte register: size 4 gives a maximum of 3,
      // size 2 gives 7. The 4B and 2H groups also stop at 3. The division needs a qualifier with a
      // non-zero element size.
      int64_t max = (seq[i] == AARCH64_OPND_QLF_S_4B || seq[i] == AARCH64_OPND_QLF_S_2H) ? 3 : 16 / e - 1;
      // Here an index selects a pair of elements, and the limit follows the arrangement of operand
      // 0. For 4H with 2-byte elements it is (4 * 2 / 2) / 2 - 1 = 1, and for 8H it is 3.
      if (row->op == AARCH64_OP_FCMLA_ELEM) max = (int64_t(aarch64_get_qualifier_nelem(seq[0])) * esize(0) / 2) / e - 1;
      if (type == AARCH64_OPND_SM3_IMM2) max = 3;
      o->reglane.index = pick(0, max);
      return true;
    }
    case AARCH64_OPND_CLASS_MODIFIED_REG:
      o->reg.regno = register_number(i);
      o->shifter.operator_present = 1;
      o->shifter.amount_present = 1;
      if (type == AARCH64_OPND_Rm_SFT) {
        const int64_t max = seq[i] == AARCH64_OPND_QLF_W ? 31 : 63;
        static const aarch64_modifier_kind kinds[3] = {AARCH64_MOD_LSL, AARCH64_MOD_ASR, AARCH64_MOD_LSR};
        o->shifter.kind = kinds[int(pattern)];
        o->shifter.amount = pick(0, max);
        // ROR exists for the logical instructions but not for add and subtract, so High uses it
        // only in that class and keeps ASR elsewhere.
        if (row->iclass == AARCH64_ICLASS_LOGICAL_SHIFTED && high()) o->shifter.kind = AARCH64_MOD_ROR;
      } else {  // Rm_EXT
        // A 64-bit register takes the X extensions. The narrower one rotates through UXTB, SXTW
        // and UXTH for Low, High and Middle, and the amount below is 0, 4 and 2.
        if (seq[i] == AARCH64_OPND_QLF_X) {
          o->shifter.kind = high() ? AARCH64_MOD_SXTX : AARCH64_MOD_UXTX;
        } else {
          static const aarch64_modifier_kind kinds[3] = {AARCH64_MOD_UXTB, AARCH64_MOD_SXTW, AARCH64_MOD_UXTH};
          o->shifter.kind = kinds[int(pattern)];
        }
        o->shifter.amount = pick(0, 4);
      }
      return true;
    case AARCH64_OPND_CLASS_SIMD_REGLIST: {
      const int od = get_opcode_dependent_value(row);
      // A non-zero value from the row fixes the list length. LVn, and LVt with a value of 1,
      // accept varying lengths instead, and the pattern selects 1 register in Low, 4 in High and 3
      // in Middle.
      int n = od ? od : 1;
      if (type == AARCH64_OPND_LVn) n = int(pattern) + 1 + (high() ? 2 : 0);
      else if (type == AARCH64_OPND_LVt && od == 1) n = int(pattern) + 1 + (high() ? 2 : 0);
      // In High, a list at operand 0 starts at register 31, so a list of several registers wraps
      // round to register 0 and that wrap gets tested.
      o->reglist.first_regno = register_number(i) + (high() ? 1 : 0);
      o->reglist.num_regs = unsigned(n);
      if (type == AARCH64_OPND_LEt) {
        o->reglist.has_index = 1;
        o->reglist.index = pick(0, 16 / esize(i) - 1);
      }
      return true;
    }
    case AARCH64_OPND_CLASS_ADDRESS:
      // Base register 31 means the stack pointer in an address, so High covers that spelling.
      o->addr.base_regno = high() ? 31 : register_number(i);
      // Cases that end in break go on to the write-back step after this switch, because their row
      // may belong to an indexed class. Those that return have already settled their addressing
      // mode.
      switch (type) {
        case AARCH64_OPND_ADDR_SIMPLE:
        case AARCH64_OPND_SIMD_ADDR_SIMPLE:
          return true;
        case AARCH64_OPND_ADDR_UIMM12: {
          const unsigned e = esize(i) ? esize(i) : 1;
          // The 12-bit field is scaled by the access size, so the limit is 4095 elements: 32760
          // bytes for an 8-byte access. A qualifier without a size counts as bytes.
          memory_offset(o, 0, 4095 * int64_t(e), e);
          return true;
        }
        case AARCH64_OPND_ADDR_SIMM9:
        case AARCH64_OPND_ADDR_OFFSET:
          memory_offset(o, -256, 255, 1);
          break;
        case AARCH64_OPND_ADDR_SIMM7: {
          const unsigned e = esize(i);
          memory_offset(o, -64 * int64_t(e), 63 * int64_t(e), e);
          break;
        }
        case AARCH64_OPND_ADDR_SIMM10:
          memory_offset(o, -4096, 4088, 8);
          // These rows are not told apart by instruction class as the indexed ones below are, so
          // the High pattern is where the pre-indexed write-back form is produced.
          if (high()) o->addr.writeback = 1;
          return true;
        case AARCH64_OPND_ADDR_SIMM11:
          memory_offset(o, -1024, 1008, 16);
          break;
        case AARCH64_OPND_ADDR_SIMM13:
          memory_offset(o, -4096, 4080, 16);
          break;
        case AARCH64_OPND_ADDR_REGOFF: {
          o->addr.offset.is_reg = 1;
          o->addr.offset.regno = register_number(i) + 1;
          o->addr.preind = 1;
          const unsigned e = esize(i) ? esize(i) : 1;
          const int log2 = e == 1 ? 0 : e == 2 ? 1 : e == 4 ? 2 : e == 8 ? 3 : 4;
          static const aarch64_modifier_kind kinds[3] = {AARCH64_MOD_LSL, AARCH64_MOD_SXTW, AARCH64_MOD_UXTW};
          // The three patterns cover three spellings. Low is a plain register offset with no
          // operator, High is SXTW with the access size's shift (3 for 8 bytes), and Middle is
          // UXTW without an amount. For a byte access High still marks its amount of 0 as present.
          o->shifter.kind = kinds[int(pattern)];
          o->shifter.amount = high() ? log2 : 0;
          o->shifter.amount_present = high() ? 1 : 0;
          o->shifter.operator_present = o->shifter.kind != AARCH64_MOD_LSL || high();
          return true;
        }
        case AARCH64_OPND_ADDR_PCREL14:
        case AARCH64_OPND_ADDR_PCREL19:
        case AARCH64_OPND_ADDR_PCREL21:
        case AARCH64_OPND_ADDR_PCREL26: {
          // Forward offsets only: the printer shows the target from address 0.
          const int bits = type == AARCH64_OPND_ADDR_PCREL14 ? 14 : type == AARCH64_OPND_ADDR_PCREL19 ? 19
                           : type == AARCH64_OPND_ADDR_PCREL21 ? 21 : 26;
          // PCREL21 counts bytes, while the other three count 4-byte words. For PCREL19 the
          // largest value is (2^18 - 1) * 4 = 1048572, and Middle gives 131072 * 4 = 524288.
          const int64_t scale = type == AARCH64_OPND_ADDR_PCREL21 ? 1 : 4;
          o->imm.value = pick(1, (int64_t(1) << (bits - 1)) - 1) * scale;
          o->addr.pcrel = 1;
          return true;
        }
        case AARCH64_OPND_ADDR_ADRP:
          // The page offset is left to a fix-up: the encoder writes none.
          o->imm.value = 0;
          o->addr.pcrel = 1;
          return true;
        case AARCH64_OPND_SIMD_ADDR_POST: {
          // The post-index immediate is not free: it has to equal the number of bytes transferred,
          // so it is derived from the register list that was filled as operand 0.
          const aarch64_opnd_info &list = inst.operands[0];
          const aarch64_opnd_qualifier lq = list.qualifier;
          // An LVt_AL or LEt list moves one element per register, the others move whole vectors.
          // Four registers of 4S therefore give 4 * 4 * 4 = 64 bytes as whole vectors but 4 * 4 =
          // 16 as single lanes.
          int64_t bytes;
          if (row->operands[0] == AARCH64_OPND_LVt_AL)
            bytes = (get_opcode_dependent_value(row) == 1 ? 1 : list.reglist.num_regs) * int64_t(aarch64_get_qualifier_esize(lq));
          else if (row->operands[0] == AARCH64_OPND_LEt)
            bytes = int64_t(list.reglist.num_regs) * aarch64_get_qualifier_esize(lq);
          else
            bytes = int64_t(list.reglist.num_regs) * aarch64_get_qualifier_esize(lq) * aarch64_get_qualifier_nelem(lq);
          o->addr.postind = 1;
          o->addr.writeback = 1;
          // Middle takes the register form of the post-index instead of the immediate. Offset
          // register 9 differs from the base, which is 12 when the address is operand 1.
          if (pattern == Pattern::Middle) {
            o->addr.offset.is_reg = 1;
            o->addr.offset.regno = 9;
          } else {
            o->addr.offset.imm = int(bytes);
          }
          return true;
        }
        default:
          skip_reason = aarch64_get_operand_name(type);
          return false;
      }
      // Immediate-offset forms: the indexed classes write back, pre- or post-indexed.
      if (row->iclass == AARCH64_ICLASS_LDST_IMM9_INDEXED || row->iclass == AARCH64_ICLASS_LDST_PAIR_INDEXED) {
        o->addr.writeback = 1;
        // High covers pre-indexing, Low and Middle cover post-indexing. memory_offset has already
        // set preind, so the post-indexed form must clear it again.
        if (high()) {
          o->addr.preind = 1;
        } else {
          o->addr.preind = 0;
          o->addr.postind = 1;
        }
      }
      return true;
    case AARCH64_OPND_CLASS_IMMEDIATE:
      // A range qualifier takes precedence over the operand type: the bounds come straight from
      // the qualifier table, and the switch below serves only immediates without one.
      if (range(i, &lo, &hi)) {
        o->imm.value = pick(lo, hi);
        // A bit field must not run past the register, so the upper bound shrinks by the position
        // held in the previous operand. With ranges 0..31 and 1..32, High has position 31 and
        // width 1, and Middle has position 15 and width pick(1, 17) = 9.
        if (type == AARCH64_OPND_WIDTH) o->imm.value = pick(lo, hi - inst.operands[i - 1].imm.value);
        return true;
      }
      switch (type) {
        case AARCH64_OPND_IMM0: o->imm.value = 0; return true;
        case AARCH64_OPND_FPIMM0: o->imm.value = 0; o->imm.is_fp = 1; return true;
        case AARCH64_OPND_IMM_VLSL: o->imm.value = pick(0, 8 * vector_esize() - 1); return true;
        case AARCH64_OPND_IMM_VLSR: o->imm.value = pick(1, 8 * vector_esize()); return true;
        // The shift must equal the width in bits of the source elements, so all three patterns
        // give the same value for a sequence.
        case AARCH64_OPND_SHLL_IMM: o->imm.value = 8 * esize(1); return true;
        case AARCH64_OPND_IMM_ROT1:
        // Rotations must be multiples of 90. Middle picks 135 and rounds down to 90, so the three
        // patterns give 0, 270 and 90.
        case AARCH64_OPND_IMM_ROT2: o->imm.value = pick(0, 270) / 90 * 90; return true;
        case AARCH64_OPND_IMM_ROT3: o->imm.value = high() ? 270 : 90; return true;
        case AARCH64_OPND_NZCV: o->imm.value = pick(0, 15); return true;
        case AARCH64_OPND_CCMP_IMM: o->imm.value = pick(0, 31); return true;
        case AARCH64_OPND_EXCEPTION:
        case AARCH64_OPND_UNDEFINED:
        case AARCH64_OPND_TME_UIMM16: o->imm.value = pick(1, 65535); return true;
        case AARCH64_OPND_UIMM4:
          // The Low pattern selects PSTATE field 0x05, for which the ordinary pick would give 0.
          // This uses 1 instead, and depends on the field operand having been filled just before.
          if (i > 0 && row->operands[i - 1] == AARCH64_OPND_PSTATEFIELD && inst.operands[i - 1].pstatefield == 0x05) {
            o->imm.value = 1;
            return true;
          }
          o->imm.value = pick(0, 15);
          return true;
        case AARCH64_OPND_UIMM4_ADDG:
        case AARCH64_OPND_CRn:
        case AARCH64_OPND_CRm: o->imm.value = pick(0, 15); return true;
        case AARCH64_OPND_UIMM3_OP1:
        case AARCH64_OPND_UIMM3_OP2: o->imm.value = pick(0, 7); return true;
        case AARCH64_OPND_UIMM7: o->imm.value = pick(0, 127); return true;
        // The value must be a multiple of 16: Middle picks 504 and rounds down to 496.
        case AARCH64_OPND_UIMM10: o->imm.value = pick(0, 1008) / 16 * 16; return true;
        case AARCH64_OPND_AIMM:
          o->imm.value = pick(0, 4095);
          o->shifter.kind = AARCH64_MOD_LSL;
          o->shifter.amount = high() ? 12 : 0;
          return true;
        case AARCH64_OPND_HALF:
          o->imm.value = pick(0, 65535);
          o->shifter.kind = AARCH64_MOD_LSL;
          // The shift is a multiple of 16 that must stay within the register. For a 64-bit
          // destination the patterns give 0, 48 and 16; for a 32-bit one they give 0, 16 and 0,
          // since the middle value 8 rounds down.
          o->shifter.amount = pick(0, esize(0) == 8 ? 48 : 16) / 16 * 16;
          return true;
        case AARCH64_OPND_LIMM: {
          const bool x = esize(0) == 8;
          // Only a rotated run of ones, repeated across the register, can be encoded as a bitmask
          // immediate, so arbitrary picks would be refused. Each entry is such a value: a low run,
          // a shifted run and a repeating element.
          static const uint64_t w[3] = {0xff, 0x7ffffffe, 0x0f0f0f0f};
          static const uint64_t xv[3] = {0xff, 0x7ffffffffffffffe, 0x5555555555555555};
          o->imm.value = int64_t(x ? xv[int(pattern)] : w[int(pattern)]);
          return true;
        }
        case AARCH64_OPND_IMM_MOV: {
          const bool x = esize(0) == 8;
          // MOV of an immediate has three encodings, told apart by the row's op, and each needs a
          // value it can express. This branch uses values with a single non-zero 16-bit chunk,
          // such as 0x1234 in the lowest one.
          if (row->op == AARCH64_OP_MOV_IMM_WIDE) {
            static const uint64_t w[3] = {0x10000, 0xffff0000, 0x1234};
            static const uint64_t xv[3] = {0x10000, 0xffff000000000000, 0x12340000};
            o->imm.value = int64_t(x ? xv[int(pattern)] : w[int(pattern)]);
          } else if (row->op == AARCH64_OP_MOV_IMM_WIDEN) {
            // These are complements of single-chunk values, as the inverted move requires:
            // 0xffffedcb is the 32-bit complement of 0x1234.
            static const uint64_t w[3] = {0xffffffff, 0xfffeffff, 0xffffedcb};
            static const uint64_t xv[3] = {~uint64_t(0), ~uint64_t(0x10000), ~uint64_t(0x123400000000)};
            o->imm.value = int64_t(x ? xv[int(pattern)] : w[int(pattern)]);
          } else {
            // Bitmask values that neither a plain nor an inverted single-chunk move could produce,
            // so the bitmask encoding is the one that fits.
            static const uint64_t w[3] = {0x55555555, 0x7ffffffe, 0x0f0f0f0f};
            static const uint64_t xv[3] = {0x5555555555555555, 0x7ffffffffffffffe, 0x00ff00ff00ff00ff};
            o->imm.value = int64_t(x ? xv[int(pattern)] : w[int(pattern)]);
          }
          return true;
        }
        case AARCH64_OPND_FPIMM:
        case AARCH64_OPND_SIMD_FPIMM:
          // The value is the 8-bit encoded form of the constant, not a floating-point number or
          // its full bit pattern. Middle replaces the picked 0xb7 with 0x31 on the next line.
          o->imm.value = pick(0x70, 0xff) & 0xff;
          if (pattern == Pattern::Middle) o->imm.value = 0x31;
          o->imm.is_fp = 1;
          return true;
        case AARCH64_OPND_SIMD_IMM:
          // Each byte must be all zeros or all ones, because the instruction stores one bit per
          // byte. The Middle value keeps to the same rule with an irregular arrangement.
          o->imm.value = int64_t(high() ? ~uint64_t(0) : 0xff00ff00ff00ff00ull);
          if (pattern == Pattern::Middle) o->imm.value = 0x00ff0000ffff00ff;
          o->shifter.kind = AARCH64_MOD_NONE;
          return true;
        case AARCH64_OPND_SIMD_IMM_SFT:
          o->imm.value = pick(1, 255);
          // MSL permits shifts of 8 and 16 only. LSL permits whole bytes inside the element: for
          // 4-byte elements the patterns give 0, 24 and 8, the last from 12 rounded down.
          if (seq[i] == AARCH64_OPND_QLF_MSL) {
            o->shifter.kind = AARCH64_MOD_MSL;
            o->shifter.amount = high() ? 16 : 8;
          } else {
            o->shifter.kind = AARCH64_MOD_LSL;
            o->shifter.amount = pick(0, (int64_t(esize(0)) - 1) * 8) / 8 * 8;
          }
          // A zero shift is left unwritten, as in the bare immediate spelling. An MSL shift is
          // never zero here, so its operator is always kept.
          o->shifter.operator_present = o->shifter.amount != 0;
          o->shifter.amount_present = o->shifter.amount != 0;
          return true;
        default:
          break;
      }
      break;
    case AARCH64_OPND_CLASS_COND:
      // Condition operands stay at table index 13 or below, whereas the condition that check_case
      // sets for conditional rows goes up to 15.
      o->cond = &aarch64_conds[pattern == Pattern::Low ? 0 : high() ? 13 : 10];
      return true;
    case AARCH64_OPND_CLASS_SYSTEM:
      switch (type) {
        case AARCH64_OPND_BARRIER:
          o->barrier = &aarch64_barrier_options[high() ? 15 : pattern == Pattern::Low ? 1 : 11];
          return true;
        case AARCH64_OPND_PRFOP:
          o->prfop = &aarch64_prfops[high() ? 31 : pattern == Pattern::Low ? 0 : 0x15];
          return true;
        case AARCH64_OPND_BARRIER_ISB:
          o->barrier = &aarch64_barrier_options[high() ? 3 : 15];
          return true;
        case AARCH64_OPND_BARRIER_PSB:
          o->hint_option = &aarch64_hint_options[1];
          return true;
        case AARCH64_OPND_BTI:
          // Entry 1 is the one used for BARRIER_PSB above, so these start after it: Low takes
          // entry 2, High 3 and Middle 4.
          o->hint_option = &aarch64_hint_options[1 + int(pattern) + 1];
          return true;
        // The value packs op0, op1, CRn, CRm and op2 from bits 14, 11, 7, 3 and 0. The named
        // register comes to 0xde82, and the High value fills every field, giving 0xffff.
        case AARCH64_OPND_SYSREG:
          // A named register, and one known only by its encoding.
          o->sysreg.value = high() ? (3u << 14) | (7u << 11) | (15u << 7) | (15u << 3) | 7u
                                   : (3u << 14) | (3u << 11) | (13u << 7) | (0u << 3) | 2u;  // tpidr_el0
          o->sysreg.flags = 0;
          return true;
        case AARCH64_OPND_PSTATEFIELD:
          o->pstatefield = pattern == Pattern::Low ? 0x05 : 0x1e;  // spsel, daifset
          return true;
        // The system operation stored here also decides whether a following Rt_SYS operand is
        // present. AT, IC and TLBI take one of the first three table entries by pattern, while DC
        // and SR use entry 0 throughout.
        case AARCH64_OPND_SYSREG_AT: o->sysins_op = &aarch64_sys_regs_at[int(pattern)]; return true;
        case AARCH64_OPND_SYSREG_DC: o->sysins_op = &aarch64_sys_regs_dc[0]; return true;
        case AARCH64_OPND_SYSREG_IC: o->sysins_op = &aarch64_sys_regs_ic[int(pattern)]; return true;
        case AARCH64_OPND_SYSREG_TLBI: o->sysins_op = &aarch64_sys_regs_tlbi[int(pattern)]; return true;
        case AARCH64_OPND_SYSREG_SR: o->sysins_op = &aarch64_sys_regs_sr[0]; return true;
        default:
          break;
      }
      break;
    default:
      break;
  }
  // Reached by operand types that none of the cases above returned for; check_case turns the name
  // into a SKIP line.
  skip_reason = aarch64_get_operand_name(type);
  return false;
}

// The SVE operands, by the rules their checks apply.
bool Builder::fill_sve(int i) {
  aarch64_opnd_info *o = &inst.operands[i];
  const aarch64_opnd type = row->operands[i];
  // What this number means is decided by each case below: register bits for the indexed operands,
  // a left shift for scaled offsets, a multiplier less one for the VL offsets.
  const int od = operand_dependent_value(type);
  const unsigned e = esize(i);
  // A tied source repeats the destination's register.
  const bool tied = row->tied_operand == i;
  switch (type) {
    case AARCH64_OPND_SVE_Pd: case AARCH64_OPND_SVE_Pg4_5: case AARCH64_OPND_SVE_Pg4_10:
    case AARCH64_OPND_SVE_Pg4_16: case AARCH64_OPND_SVE_Pm: case AARCH64_OPND_SVE_Pn:
    case AARCH64_OPND_SVE_Pt:
      // There are sixteen predicate registers, so the number is cut to four bits: operand 0 in
      // High becomes 30 & 15 = 14.
      o->reg.regno = tied ? inst.operands[0].reg.regno : register_number(i) & 15;
      return true;
    case AARCH64_OPND_SVE_Pg3:
      // The three-bit field reaches only the first eight predicates.
      o->reg.regno = register_number(i) & 7;
      return true;
    case AARCH64_OPND_SVE_Za_5: case AARCH64_OPND_SVE_Za_16: case AARCH64_OPND_SVE_Zd:
    case AARCH64_OPND_SVE_Zm_5: case AARCH64_OPND_SVE_Zm_16: case AARCH64_OPND_SVE_Zn:
    case AARCH64_OPND_SVE_Zt: case AARCH64_OPND_SVE_VZn: case AARCH64_OPND_SVE_Vd:
    case AARCH64_OPND_SVE_Vm: case AARCH64_OPND_SVE_Vn: case AARCH64_OPND_SVE_Rm:
    case AARCH64_OPND_SVE_Rn_SP:
      o->reg.regno = tied ? inst.operands[0].reg.regno : register_number(i) & 31;
      if (seq[i] == AARCH64_OPND_QLF_WSP || seq[i] == AARCH64_OPND_QLF_SP) o->reg.regno = 31;
      return true;
    case AARCH64_OPND_SVE_ZnxN: case AARCH64_OPND_SVE_ZtxN:
      o->reglist.first_regno = register_number(i) + (high() ? 1 : 0);
      o->reglist.num_regs = unsigned(get_opcode_dependent_value(row));
      return true;
    case AARCH64_OPND_SVE_Zm3_INDEX: case AARCH64_OPND_SVE_Zm3_22_INDEX:
    case AARCH64_OPND_SVE_Zm3_11_INDEX: case AARCH64_OPND_SVE_Zm4_11_INDEX:
    case AARCH64_OPND_SVE_Zm4_INDEX: {
      // The operand's fields hold the register in od bits and the lane index in the rest. With od
      // 3 and a total width of 5, the register is one of the first eight and the index runs from 0
      // to 3.
      o->reglane.regno = register_number(i) & ((1u << od) - 1);
      o->reglane.index = pick(0, (int64_t(1) << (operand_width(type) - od)) - 1);
      return true;
    }
    case AARCH64_OPND_SVE_Zn_INDEX:
      o->reglane.regno = register_number(i) & 31;
      // The index reaches over 64 bytes whatever the vector length, so 4-byte elements allow 0 to
      // 15 and bytes 0 to 63. The element size must not be 0.
      o->reglane.index = pick(0, 64 / e - 1);
      return true;
    case AARCH64_OPND_SVE_AIMM:
      o->imm.value = pick(0, 255);
      o->shifter.kind = AARCH64_MOD_LSL;
      return true;
    case AARCH64_OPND_SVE_ASIMM:
      o->imm.value = pick(-128, 127);
      o->shifter.kind = AARCH64_MOD_LSL;
      return true;
    case AARCH64_OPND_SVE_LIMM: case AARCH64_OPND_SVE_INV_LIMM: case AARCH64_OPND_SVE_LIMM_MOV: {
      // The immediate is given for one element, so the destination's element size selects the
      // table. Every entry is a valid bitmask immediate at its own width.
      const unsigned size = esize(0);
      static const uint64_t b[3] = {0x01, 0x7e, 0x0f};
      static const uint64_t h[3] = {0x7ffe, 0x00ff, 0x0ff0};
      static const uint64_t w[3] = {0x7ffffffe, 0x0000ffff, 0x0ff00ff0};
      static const uint64_t x[3] = {0x7ffffffffffffffe, 0x00000000ffff0000, 0x00ff00ff00ff00ff};
      const uint64_t *set = size == 1 ? b : size == 2 ? h : size == 4 ? w : x;
      // Size 8 is handled separately because shifting a 64-bit value by 64 is undefined.
      const uint64_t mask = size == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * size)) - 1;
      uint64_t v = set[int(pattern)];
      // This operand is written as the complement of what is encoded, so the table value is
      // inverted. The mask keeps the result within the element: byte 0x0f becomes 0xf0 rather than
      // a value with all higher bits set.
      if (type == AARCH64_OPND_SVE_INV_LIMM) v = ~v & mask;
      if (type == AARCH64_OPND_SVE_LIMM_MOV && size == 1) {
        skip_reason = "SVE_LIMM_MOV of bytes (always a DUP)";
        return false;
      }
      o->imm.value = int64_t(v);
      return true;
    }
    case AARCH64_OPND_SVE_FPIMM8:
      o->imm.value = pattern == Pattern::Middle ? 0x31 : pick(0x70, 0xff);
      o->imm.is_fp = 1;
      return true;
    case AARCH64_OPND_SVE_I1_HALF_ONE:
      // Unlike SVE_FPIMM8, these two-choice operands hold single-precision bit patterns:
      // 0x3f000000 is 0.5, 0x3f800000 is 1.0 and 0x40000000 is 2.0. Low and Middle give the same
      // value, as only one bit is encoded.
      o->imm.value = high() ? 0x3f800000 : 0x3f000000;
      o->imm.is_fp = 1;
      return true;
    case AARCH64_OPND_SVE_I1_HALF_TWO:
      o->imm.value = high() ? 0x40000000 : 0x3f000000;
      o->imm.is_fp = 1;
      return true;
    case AARCH64_OPND_SVE_I1_ZERO_ONE:
      o->imm.value = high() ? 0x3f800000 : 0;
      o->imm.is_fp = 1;
      return true;
    case AARCH64_OPND_SVE_IMM_ROT1: case AARCH64_OPND_SVE_IMM_ROT3:
      o->imm.value = high() ? 270 : 90;
      return true;
    case AARCH64_OPND_SVE_IMM_ROT2:
      o->imm.value = pick(0, 270) / 90 * 90;
      return true;
    case AARCH64_OPND_SVE_PATTERN:
      o->imm.value = pattern == Pattern::Low ? 0 : high() ? 31 : 9;
      return true;
    case AARCH64_OPND_SVE_PATTERN_SCALED:
      o->imm.value = pattern == Pattern::Low ? 0 : high() ? 31 : 9;
      o->shifter.kind = AARCH64_MOD_MUL;
      o->shifter.amount = pick(1, 16);
      o->shifter.operator_present = 1;
      o->shifter.amount_present = 1;
      return true;
    case AARCH64_OPND_SVE_PRFOP:
      o->imm.value = pattern == Pattern::Low ? 0 : high() ? 15 : 8;
      return true;
    case AARCH64_OPND_SVE_SHLIMM_PRED: case AARCH64_OPND_SVE_SHLIMM_UNPRED:
    case AARCH64_OPND_SVE_SHLIMM_UNPRED_22:
      // A left shift runs from 0 to the element width less one, a right shift from 1 to the full
      // width. With 2-byte elements that is 0..15 and 1..16.
      o->imm.value = pick(0, 8 * int64_t(previous_esize(i, 1)) - 1);
      return true;
    case AARCH64_OPND_SVE_SHRIMM_PRED: case AARCH64_OPND_SVE_SHRIMM_UNPRED:
      o->imm.value = pick(1, 8 * int64_t(previous_esize(i, 1)));
      return true;
    case AARCH64_OPND_SVE_SHRIMM_UNPRED_22:
      // The vector that sizes this shift stands two operands back, not directly before the
      // immediate.
      o->imm.value = pick(1, 8 * int64_t(previous_esize(i, 2)));
      return true;
    case AARCH64_OPND_SVE_SIMM5: case AARCH64_OPND_SVE_SIMM5B: o->imm.value = pick(-16, 15); return true;
    case AARCH64_OPND_SVE_SIMM6: o->imm.value = pick(-32, 31); return true;
    case AARCH64_OPND_SVE_SIMM8: o->imm.value = pick(-128, 127); return true;
    case AARCH64_OPND_SVE_UIMM3: o->imm.value = pick(0, 7); return true;
    case AARCH64_OPND_SVE_UIMM7: o->imm.value = pick(0, 127); return true;
    case AARCH64_OPND_SVE_UIMM8: case AARCH64_OPND_SVE_UIMM8_53: o->imm.value = pick(0, 255); return true;
    default:
      break;
  }
  // Addresses.
  o->addr.preind = 1;
  o->addr.base_regno = high() ? 31 : register_number(i);
  switch (type) {
    case AARCH64_OPND_SVE_ADDR_RI_S4xVL: case AARCH64_OPND_SVE_ADDR_RI_S4x2xVL:
    case AARCH64_OPND_SVE_ADDR_RI_S4x3xVL: case AARCH64_OPND_SVE_ADDR_RI_S4x4xVL:
    case AARCH64_OPND_SVE_ADDR_RI_S6xVL: case AARCH64_OPND_SVE_ADDR_RI_S9xVL: {
      // Offsets are counted in vector lengths and must be a multiple of the number of registers
      // transferred. With od 2 and range 8, Low gives -8 * 3 = -24 and High 7 * 3 = 21.
      const int64_t m = 1 + od;
      const int64_t range = type == AARCH64_OPND_SVE_ADDR_RI_S6xVL ? 32 : type == AARCH64_OPND_SVE_ADDR_RI_S9xVL ? 256 : 8;
      o->addr.offset.imm = int(pick(-range, range - 1) * m);
      // Middle uses a zero offset, and with it the operator is marked absent, so the bare base
      // form is covered.
      if (pattern == Pattern::Middle) o->addr.offset.imm = 0;
      o->shifter.kind = AARCH64_MOD_MUL_VL;
      o->shifter.operator_present = o->addr.offset.imm != 0;
      return true;
    }
    case AARCH64_OPND_SVE_ADDR_RI_U6: case AARCH64_OPND_SVE_ADDR_RI_U6x2:
    case AARCH64_OPND_SVE_ADDR_RI_U6x4: case AARCH64_OPND_SVE_ADDR_RI_U6x8:
      // The 6-bit count is scaled by the access size: with od 3 the patterns give 0, 504 and 248.
      o->addr.offset.imm = int(pick(0, 63) << od);
      return true;
    case AARCH64_OPND_SVE_ADDR_RI_S4x16: case AARCH64_OPND_SVE_ADDR_RI_S4x32:
      o->addr.offset.imm = int(pick(-8, 7) << od);
      return true;
    case AARCH64_OPND_SVE_ADDR_ZI_U5: case AARCH64_OPND_SVE_ADDR_ZI_U5x2:
    case AARCH64_OPND_SVE_ADDR_ZI_U5x4: case AARCH64_OPND_SVE_ADDR_ZI_U5x8:
      o->addr.base_regno = register_number(i) & 31;
      o->addr.offset.imm = int(pick(0, 31) << od);
      return true;
    case AARCH64_OPND_SVE_ADDR_R: case AARCH64_OPND_SVE_ADDR_RR:
    case AARCH64_OPND_SVE_ADDR_RR_LSL1: case AARCH64_OPND_SVE_ADDR_RR_LSL2:
    case AARCH64_OPND_SVE_ADDR_RR_LSL3: case AARCH64_OPND_SVE_ADDR_RX:
    case AARCH64_OPND_SVE_ADDR_RX_LSL1: case AARCH64_OPND_SVE_ADDR_RX_LSL2:
    case AARCH64_OPND_SVE_ADDR_RX_LSL3:
    case AARCH64_OPND_SVE_ADDR_RZ: case AARCH64_OPND_SVE_ADDR_RZ_LSL1:
    case AARCH64_OPND_SVE_ADDR_RZ_LSL2: case AARCH64_OPND_SVE_ADDR_RZ_LSL3:
    case AARCH64_OPND_SVE_ADDR_RZ_XTW_14: case AARCH64_OPND_SVE_ADDR_RZ_XTW_22:
    case AARCH64_OPND_SVE_ADDR_RZ_XTW1_14: case AARCH64_OPND_SVE_ADDR_RZ_XTW1_22:
    case AARCH64_OPND_SVE_ADDR_RZ_XTW2_14: case AARCH64_OPND_SVE_ADDR_RZ_XTW2_22:
    case AARCH64_OPND_SVE_ADDR_RZ_XTW3_14: case AARCH64_OPND_SVE_ADDR_RZ_XTW3_22: {
      // Base plus a register offset, shifted by the operand's own amount;
      // the vector offsets of the XTW forms are extended as well.
      const bool extend = aarch64_operands[type].fields[2] != FLD_NIL;
      o->addr.offset.is_reg = 1;
      // The remainder keeps the offset below 31, which as a general register would be the zero
      // register.
      o->addr.offset.regno = (register_number(i) + 1) % 31;
      // The optional-offset address is the bare [Xn] spelling of a form
      // whose offset rows take the register: its offset is the zero register.
      if (type == AARCH64_OPND_SVE_ADDR_R) o->addr.offset.regno = 31;
      // Forms without an extension use LSL. The extended forms cover both kinds, SXTW in High and
      // UXTW in the other two patterns, and an extension must be written even when the shift is 0.
      o->shifter.kind = !extend ? AARCH64_MOD_LSL : high() ? AARCH64_MOD_SXTW : AARCH64_MOD_UXTW;
      o->shifter.amount = od;
      o->shifter.amount_present = od != 0;
      o->shifter.operator_present = od != 0 || extend;
      return true;
    }
    case AARCH64_OPND_SVE_ADDR_ZZ_LSL: case AARCH64_OPND_SVE_ADDR_ZZ_SXTW:
    case AARCH64_OPND_SVE_ADDR_ZZ_UXTW:
      o->addr.base_regno = register_number(i) & 31;
      o->addr.offset.is_reg = 1;
      // Both registers are vectors, so all 32 numbers are usable and a mask replaces the remainder
      // used for general registers.
      o->addr.offset.regno = (register_number(i) + 1) & 31;
      o->shifter.kind = type == AARCH64_OPND_SVE_ADDR_ZZ_LSL ? AARCH64_MOD_LSL
                        : type == AARCH64_OPND_SVE_ADDR_ZZ_SXTW ? AARCH64_MOD_SXTW : AARCH64_MOD_UXTW;
      o->shifter.amount = pick(1, 3);
      o->shifter.amount_present = 1;
      o->shifter.operator_present = 1;
      return true;
    case AARCH64_OPND_SVE_ADDR_ZX:
      o->addr.base_regno = register_number(i) & 31;
      o->addr.offset.is_reg = 1;
      // High uses the zero register as the offset; the other patterns stay clear of it.
      o->addr.offset.regno = high() ? 31 : (register_number(i) + 1) % 31;
      o->shifter.kind = AARCH64_MOD_LSL;
      return true;
    default:
      break;
  }
  skip_reason = aarch64_get_operand_name(type);
  return false;
}

// Runs one case and prints one line for it. The identifying columns come first, and exactly one of
// SKIP, FAIL or the encoded word completes the line when the library calls return.
void check_case(int index, int seq_index, Pattern pattern) {
  const aarch64_opcode *row = &aarch64_opcode_table[index];
  Builder b{row, row->qualifiers_list[seq_index], pattern, {}, {}};
  std::printf("%d %08x %d %d ", index, row->opcode, seq_index, int(pattern));
  std::fflush(stdout);  // a failed internal check of the library must still show the case
  // For conditional rows the condition belongs to the instruction, not to an operand, so fill
  // never sets it. It must be in place before encoding and is read again for the mnemonic.
  if (row->flags & AARCH64_F_COND) b.inst.cond = &aarch64_conds[pattern == Pattern::Low ? 0 : pattern == Pattern::High ? 15 : 8];
  const int n = aarch64_num_of_operands(row);
  for (int i = 0; i < n; ++i) {
    if (!b.fill(i)) {
      std::printf("SKIP %s\n", b.skip_reason.c_str());
      return;
    }
  }
  // Slots after the row's last operand are explicitly marked as having none, instead of relying on
  // the zeroed record.
  for (int i = n; i < AARCH64_MAX_OPND_NUM; ++i) b.inst.operands[i].type = AARCH64_OPND_NIL;
  b.inst.opcode = row;
  uint32_t word = 0;
  aarch64_operand_error error{};
  aarch64_instr_sequence sequence{};
  if (!aarch64_opcode_encode(row, &b.inst, &word, nullptr, &error, &sequence)) {
    std::printf("FAIL kind %d operand %d: %s\n", int(error.kind), error.index, error.error ? error.error : "-");
    return;
  }
  std::string text = row->name;
  // A conditional branch is spelled with its condition in the mnemonic, so the row's name is
  // replaced by "b." and the first name of the condition.
  if (row->flags & AARCH64_F_COND) text = std::string("b.") + b.inst.cond->names[0];
  // A space precedes the first printed operand and a comma each later one. The separator changes
  // only after an operand has been added, so an optional operand that prints as nothing leaves no
  // stray comma.
  const char *sep = " ";
  for (int i = 0; i < n; ++i) {
    char buf[256];
    // Printing at address 0 makes a PC-relative target equal to the offset that fill chose.
    aarch64_print_operand(buf, sizeof buf, 0, row, b.inst.operands, i, nullptr, nullptr, nullptr);
    if (buf[0] == '\0') continue;
    std::string operand = buf;
    // The printer names the zero-register offset; the bare spelling leaves
    // it out, as the scaled forms must be written.
    if (row->operands[i] == AARCH64_OPND_SVE_ADDR_R) {
      const std::string zero = ", xzr]";
      // The size test comes first because the subtraction is unsigned and would wrap for a shorter
      // text. An operand "[x2, xzr]" becomes "[x2]".
      if (operand.size() > zero.size() && operand.compare(operand.size() - zero.size(), zero.size(), zero) == 0)
        operand.replace(operand.size() - zero.size(), zero.size(), "]");
    }
    text += sep;
    text += operand;
    sep = ", ";
  }
  std::printf("%08x %s\n", word, text.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  // Optional arguments: first and last row index.
  int first = argc > 1 ? std::atoi(argv[1]) : 0;
  int last = argc > 2 ? std::atoi(argv[2]) : 1 << 30;
  // The table ends at a row without a name, which stops the loop before the large default for last
  // is reached. A first index given by the caller must lie within the table, since rows before it
  // are not examined.
  for (int index = first; index <= last && aarch64_opcode_table[index].name; ++index) {
    const aarch64_opcode *row = &aarch64_opcode_table[index];
    for (int s = 0; s < AARCH64_MAX_QLF_SEQ_NUM; ++s) {
      bool empty = true;
      for (int k = 0; k < AARCH64_MAX_OPND_NUM; ++k)
        if (row->qualifiers_list[s][k] != AARCH64_OPND_QLF_NIL) empty = false;
      // An empty sequence at position 0 is still a case, since some rows need no qualifiers. From
      // position 1 on, an empty one marks the end of the row's list.
      if (empty && s > 0) break;
      for (Pattern p : {Pattern::Low, Pattern::High, Pattern::Middle}) check_case(index, s, p);
    }
  }
  // The exit status is 0 even when cases were refused; the FAIL and SKIP lines carry the results.
  return 0;
}
