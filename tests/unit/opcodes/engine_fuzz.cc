// Whatever values an instruction's operands carry, the checks and the
// encoder answer with a word or an error record and the printer with text:
// every row of the table is fed operand values drawn from edge cases and
// random numbers, in the shapes a parser produces (registers 0-31, one to
// four list registers, exactly one of pre- and post-indexing with writeback,
// named operands from their tables).  The sanitizers catch what a bare run
// would not.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine_helpers.h"
#include "opcodes/aarch64.h"

namespace {

using engine_test::make_inst;

// Tables of this kind end with a row whose name is null. The count leaves that row out, so
// below(count) picks a named one; an empty table would give 0, which below() cannot take.
int count_rows(const aarch64_sys_ins_reg *t) {
  int n = 0;
  while (t[n].name) ++n;
  return n;
}

// This relies on the order of the enumerators: the SVE address types form one run, and the
// vector-plus-immediate types ZI_U5 to ZI_U5x8 are a gap inside it. Moving or inserting an
// enumerator changes which offset field fill() writes.
bool register_offset_p(aarch64_opnd type) {
  return type == AARCH64_OPND_ADDR_REGOFF || (type >= AARCH64_OPND_SVE_ADDR_R && type <= AARCH64_OPND_SVE_ADDR_ZZ_UXTW &&
                                              !(type >= AARCH64_OPND_SVE_ADDR_ZI_U5 && type <= AARCH64_OPND_SVE_ADDR_ZI_U5x8));
}

// Draws come from one stream, so adding, removing or reordering a draw changes the values after
// it. The constant seed passed by the test makes a failing run repeatable.
class Filler {
 public:
  explicit Filler(uint64_t seed) : rng_(seed) {}

  int64_t imm() {
    static const int64_t edges[] = {0,        1,          -1,         2,          3,          4,
                                    7,        8,          15,         16,         31,         32,
                                    63,       64,         90,         180,        255,        256,
                                    4095,     4096,       65535,      65536,      -128,       -256,
                                    -4096,    0x3f000000, 0x3f800000, 0x40000000, 0x7fffffff, INT64_MAX,
                                    INT64_MIN};
    // Four sources with equal chance: a listed edge value, a small number from -300 to 299, any
    // 64-bit pattern, or a single set bit.
    switch (rng_() % 4) {
      case 0: return edges[rng_() % (sizeof edges / sizeof edges[0])];
      case 1: return int64_t(rng_() % 600) - 300;
      case 2: return int64_t(rng_());
      // The shift count stops at 62, so the result stays positive; INT64_MIN comes from the edge
      // list instead.
      default: return int64_t(1) << (rng_() % 63);
    }
  }

  int offset() {
    static const int edges[] = {0, 8, 16, -16, 4088, -4096, 32760, 1008, -1024, 252, 504, -512, 255, -256};
    switch (rng_() % 3) {
      case 0: return edges[rng_() % (sizeof edges / sizeof edges[0])];
      case 1: return int(rng_() % 1000) - 500;
      // Keeps the low 32 bits and reads them as signed, so large offsets of either sign occur.
      default: return int(uint32_t(rng_()));
    }
  }

  // Gives 0 to n - 1. n must not be 0, since the remainder would then be undefined.
  unsigned below(unsigned n) { return unsigned(rng_() % n); }

  // The operand's type must already be set, as make_inst does, because it selects the fields to
  // write. Fields not written here keep the zeros of the fresh record, and the qualifier is left
  // to the caller.
  void fill(aarch64_inst &inst, int i) {
    aarch64_opnd_info &o = inst.operands[i];
    const aarch64_opnd type = o.type;
    switch (aarch64_get_operand_class(type)) {
      case AARCH64_OPND_CLASS_SIMD_ELEMENT:
        o.reglane.regno = below(32);
        // Ranges from -2 to 17, so negative indexes and ones past the last byte lane, 15, are
        // tried too.
        o.reglane.index = int64_t(below(20)) - 2;
        break;
      case AARCH64_OPND_CLASS_SIMD_REGLIST:
        o.reglist.first_regno = below(32);
        o.reglist.num_regs = 1 + below(4);
        o.reglist.has_index = type == AARCH64_OPND_LEt ? 1 : 0;
        o.reglist.index = int64_t(below(20)) - 2;
        break;
      case AARCH64_OPND_CLASS_SVE_REG:
        if (type == AARCH64_OPND_SVE_ZnxN || type == AARCH64_OPND_SVE_ZtxN) {
          o.reglist.first_regno = below(32);
          o.reglist.num_regs = 1 + below(4);
        } else if (type >= AARCH64_OPND_SVE_Zm3_INDEX && type <= AARCH64_OPND_SVE_Zm4_INDEX) {
          o.reglane.regno = below(32);
          o.reglane.index = int64_t(below(20)) - 2;
        } else if (type == AARCH64_OPND_SVE_Zn_INDEX) {
          o.reglane.regno = below(32);
          // Ranges from -2 to 67, much wider than the -2 to 17 used for the other indexed
          // registers.
          o.reglane.index = int64_t(below(70)) - 2;
        } else {
          o.reg.regno = below(32);
        }
        break;
      case AARCH64_OPND_CLASS_ADDRESS:
        // PC-relative operands carry a displacement in imm and no base register, so they leave
        // before the address fields are filled.
        if (type >= AARCH64_OPND_ADDR_ADRP && type <= AARCH64_OPND_ADDR_PCREL26) {
          o.imm.value = imm();
          break;
        }
        o.addr.base_regno = below(32);
        // Register-offset forms always carry a register, immediate-offset
        // forms an immediate; a post-index increment may be either.
        if (type == AARCH64_OPND_SIMD_ADDR_POST)
          o.addr.offset.is_reg = below(2);
        else
          o.addr.offset.is_reg = register_offset_p(type);
        if (o.addr.offset.is_reg)
          o.addr.offset.regno = below(32);
        else
          o.addr.offset.imm = offset();
        o.addr.writeback = below(2);
        // With writeback exactly one of preind and postind is set. Without it preind alone is set,
        // and postind stays 0 from the zeroed record.
        if (o.addr.writeback) {
          o.addr.preind = below(2);
          o.addr.postind = !o.addr.preind;
        } else {
          o.addr.preind = 1;
        }
        break;
      case AARCH64_OPND_CLASS_IMMEDIATE:
        o.imm.value = imm();
        o.imm.is_fp = below(2);
        break;
      case AARCH64_OPND_CLASS_SYSTEM:
        switch (type) {
          case AARCH64_OPND_SYSREG: {
            // Counted in place because this table has another row type than the one count_rows
            // takes.
            int n = 0;
            while (aarch64_sys_regs[n].name) ++n;
            const aarch64_sys_reg &sr = aarch64_sys_regs[below(unsigned(n))];
            // Three times in four the value is the row's own, otherwise any 16-bit number. The
            // flags still come from the row, so value and flags need not belong together.
            o.sysreg.value = below(4) ? sr.value : below(1u << 16);
            o.sysreg.flags = sr.flags;
            break;
          }
          case AARCH64_OPND_PSTATEFIELD:
            o.pstatefield = aarch64_pstatefields[below(8)].value;
            break;
          case AARCH64_OPND_SYSREG_AT:
            o.sysins_op = &aarch64_sys_regs_at[below(unsigned(count_rows(aarch64_sys_regs_at)))];
            break;
          case AARCH64_OPND_SYSREG_DC:
            o.sysins_op = &aarch64_sys_regs_dc[below(unsigned(count_rows(aarch64_sys_regs_dc)))];
            break;
          case AARCH64_OPND_SYSREG_IC:
            o.sysins_op = &aarch64_sys_regs_ic[below(unsigned(count_rows(aarch64_sys_regs_ic)))];
            break;
          case AARCH64_OPND_SYSREG_TLBI:
            o.sysins_op = &aarch64_sys_regs_tlbi[below(unsigned(count_rows(aarch64_sys_regs_tlbi)))];
            break;
          case AARCH64_OPND_SYSREG_SR:
            o.sysins_op = &aarch64_sys_regs_sr[0];
            break;
          case AARCH64_OPND_BARRIER:
          case AARCH64_OPND_BARRIER_ISB:
            o.barrier = &aarch64_barrier_options[below(16)];
            break;
          case AARCH64_OPND_PRFOP:
            o.prfop = &aarch64_prfops[below(32)];
            break;
          case AARCH64_OPND_BTI: {
            // Index 1 is skipped because that entry is the one used for BARRIER_PSB below.
            static const int bti_options[] = {0, 2, 3, 4};
            o.hint_option = &aarch64_hint_options[bti_options[below(4)]];
            break;
          }
          case AARCH64_OPND_BARRIER_PSB:
            o.hint_option = &aarch64_hint_options[1];
            break;
          default:
            break;
        }
        break;
      case AARCH64_OPND_CLASS_COND:
        o.cond = &aarch64_conds[below(16)];
        break;
      default:
        o.reg.regno = below(32);
        break;
    }
    // Runs after the switch for each operand class, so modifiers also land on operands that
    // normally take none.
    o.shifter.kind = aarch64_modifier_kind(below(16));
    o.shifter.operator_present = below(2);
    o.shifter.amount_present = below(2);
    static const int64_t amounts[] = {0, 1, 2, 3, 4, 5, 8, 12, 16, 32, 48, 63, 64, -1};
    // Two times in three the amount comes from the list, which includes -1 and 64; otherwise it is
    // 0 to 99.
    o.shifter.amount = below(3) ? amounts[below(sizeof amounts / sizeof amounts[0])] : int64_t(rng_() % 100);
    o.present = below(2);
  }

 private:
  std::mt19937_64 rng_;
};

TEST(EngineFuzz, EveryRowAnswersEveryOperandValue) {
  Filler filler(20261212);
  int rows = 0, encoded = 0;
  for (const aarch64_opcode *row = aarch64_opcode_table; row->name; ++row, ++rows) {
    int nseq = 0;
    // Counts the qualifier sequences up to the first one that is entirely NIL. The limit of 10
    // keeps the scan inside the list when no such sequence ends it.
    while (nseq < 10) {
      bool empty = true;
      for (int j = 0; j < 6; ++j)
        if (row->qualifiers_list[nseq][j] != AARCH64_OPND_QLF_NIL) empty = false;
      if (empty) break;
      ++nseq;
    }
    const int nops = aarch64_num_of_operands(row);
    for (int iter = 0; iter < 64; ++iter) {
      aarch64_inst inst = make_inst(row);
      // Draws from the first 14 conditions only, while fill() draws condition operands from 16.
      inst.cond = &aarch64_conds[filler.below(14)];
      // Qualifiers as a parser notes them: a row's own, or none.
      const int seq = nseq ? int(filler.below(unsigned(nseq))) : 0;
      for (int i = 0; i < nops; ++i) {
        filler.fill(inst, i);
        // Each operand independently loses its qualifier one time in four, so a record can mix
        // given and missing qualifiers.
        inst.operands[i].qualifier = filler.below(4) ? row->qualifiers_list[seq][i] : AARCH64_OPND_QLF_NIL;
      }
      aarch64_operand_error err{};
      aarch64_instr_sequence sequence{};
      uint32_t word = 0;
      if (aarch64_opcode_encode(row, &inst, &word, nullptr, &err, &sequence)) {
        ++encoded;
        // Only the bits under the mask are fixed by the row; the others hold operand fields and
        // vary with the draw.
        EXPECT_EQ(word & row->mask, row->opcode & row->mask) << row->name << " row " << (row - aarch64_opcode_table);
        // Print the operands as checked, the way a listing would show them.
        aarch64_inst checked = inst;
        // An assertion that stops the test, so the printer below sees only records that the check
        // accepted.
        ASSERT_EQ(aarch64_match_operands_constraint(&checked, nullptr), 1) << row->name;
        for (int i = 0; i < nops; ++i) {
          char buf[128];
          aarch64_print_operand(buf, sizeof buf, 0x1000, row, checked.operands, i, nullptr, nullptr, nullptr);
          EXPECT_LT(std::strlen(buf), sizeof buf);
        }
      } else {
        EXPECT_NE(err.kind, AARCH64_OPERR_NIL) << row->name << " row " << (row - aarch64_opcode_table);
      }
      init_insn_sequence(nullptr, &sequence);
    }
  }
  EXPECT_GT(rows, 2000);
  // Keeps the test from passing when nearly everything is refused: on average more than one of a
  // row's 64 tries must encode.
  EXPECT_GT(encoded, rows);
}

}  // namespace
