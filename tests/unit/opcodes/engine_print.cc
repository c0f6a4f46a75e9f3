// Operand printing: the text of each operand family, optional operands that
// print as nothing, lists that wrap, addresses, conditions with their other
// names, system registers with their notes, and bounded output.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine_helpers.h"
#include "opcodes/aarch64.h"

namespace {

using engine_test::make_inst;
using Q = aarch64_opnd_qualifier;

constexpr Q W = AARCH64_OPND_QLF_W, X = AARCH64_OPND_QLF_X, SP = AARCH64_OPND_QLF_SP,
            S_B = AARCH64_OPND_QLF_S_B, S_S = AARCH64_OPND_QLF_S_S, S_D = AARCH64_OPND_QLF_S_D,
            V4S = AARCH64_OPND_QLF_V_4S, V2D = AARCH64_OPND_QLF_V_2D;

// The row has no qualifier sequences and is returned by value. make_inst stores its address, so
// the caller must keep the row in a variable for as long as the record is used.
aarch64_opcode row_of(std::initializer_list<aarch64_opnd> operands, uint64_t flags = 0) {
  return engine_test::test_row(operands, {}, AARCH64_ICLASS_MISC, flags);
}

// The row is held by value, so a record built from it stays valid while the array of cases exists.
struct Case {
  const char *what;
  aarch64_opcode row;
  // The operand to print. Other operands may still matter, which is why setup gets the whole
  // array.
  int idx;
  std::function<void(aarch64_opnd_info *)> setup;
  std::string want;
};

// Returns the text up to the first null byte, so an operand that prints as nothing must still
// write a terminator to compare equal to an empty string.
std::string print(const aarch64_opcode &row, const aarch64_inst &inst, int idx, uint64_t pc = 0,
                  int *pcrel = nullptr, uint64_t *address = nullptr, const char **notes = nullptr) {
  char buf[128];
  // Filling the buffer first makes missing output visible as x characters, where a zeroed buffer
  // would look like a correctly empty text.
  std::memset(buf, 'x', sizeof buf);
  aarch64_print_operand(buf, sizeof buf, pc, &row, inst.operands, idx, pcrel, address, notes);
  return buf;
}

// Fills operand 1, so it suits only rows whose address comes second. The qualifier decides how a
// scalar offset register is named: S_S gives w1, while X, S_D and S_B give x1.
void regoff(aarch64_opnd_info *o, unsigned base, unsigned off, aarch64_modifier_kind kind, int64_t amount,
            bool amount_written, Q q) {
  o[1].addr.base_regno = base;
  o[1].addr.offset.is_reg = 1;
  o[1].addr.offset.regno = off;
  o[1].shifter.kind = kind;
  o[1].shifter.amount = amount;
  // Separates an lsl #0 that was written from one that was not. With amount 0, the cases expect
  // [x0, x1, lsl #0] when this is set and [x0, x1] when it is clear.
  o[1].shifter.amount_present = amount_written;
  o[1].qualifier = q;
}

// Fills operand 0 and leaves the index fields alone; the element list case sets those itself after
// the call.
void reglist(aarch64_opnd_info *o, unsigned first, unsigned num, Q q) {
  o[0].reglist.first_regno = first;
  o[0].reglist.num_regs = num;
  o[0].qualifier = q;
}

TEST(EnginePrint, OperandTexts) {
  // Marks operand 0 as optional with default 30. A register equal to the default prints as
  // nothing, while x1 is shown.
  const uint64_t ret_flags = AARCH64_F_OPT_OPERAND(0) | AARCH64_F_DEFAULT(30);
  const uint64_t clrex_flags = AARCH64_F_OPT_OPERAND(0) | AARCH64_F_DEFAULT(15);
  // Shared by the four extended-register cases, whose expected text depends on the destination
  // register as well as on the operand printed.
  const aarch64_opcode add_ext = row_of({AARCH64_OPND_Rd_SP, AARCH64_OPND_Rn_SP, AARCH64_OPND_Rm_EXT});
  // Some expected texts need working out. Four registers from v30 wrap to v0 and v1, so they are
  // listed singly, while v0 to v3 shorten to a range. The float constant 0xf4 has its sign bit
  // set, exponent 0 and fraction 4/16, hence -1.25. The 32-bit move of -1 shows 0xffffffff in
  // hexadecimal but -1 in the decimal note. The system register value packs 3, 0, 15, 2 and 0 from
  // the top bits down, which are the numbers in s3_0_c15_c2_0.
  const Case cases[] = {
      {"ret x30 prints nothing", row_of({AARCH64_OPND_Rn}, ret_flags), 0,
       [](aarch64_opnd_info *o) { o[0].reg.regno = 30; o[0].qualifier = X; }, ""},
      {"ret x1", row_of({AARCH64_OPND_Rn}, ret_flags), 0,
       [](aarch64_opnd_info *o) { o[0].reg.regno = 1; o[0].qualifier = X; }, "x1"},
      {"zero register", row_of({AARCH64_OPND_Rn}), 0,
       [](aarch64_opnd_info *o) { o[0].reg.regno = 31; o[0].qualifier = W; }, "wzr"},
      {"stack pointer", row_of({AARCH64_OPND_Rn_SP}), 0,
       [](aarch64_opnd_info *o) { o[0].reg.regno = 31; o[0].qualifier = SP; }, "sp"},
      {"clrex #15 prints nothing", row_of({AARCH64_OPND_UIMM4}, clrex_flags), 0,
       [](aarch64_opnd_info *o) { o[0].imm.value = 15; }, ""},
      {"clrex #3", row_of({AARCH64_OPND_UIMM4}, clrex_flags), 0, [](aarch64_opnd_info *o) { o[0].imm.value = 3; },
       "#0x3"},
      {"Rt_SYS not written", row_of({AARCH64_OPND_SYSREG_DC, AARCH64_OPND_Rt_SYS}), 1,
       [](aarch64_opnd_info *o) { o[1].reg.regno = 3; o[1].qualifier = X; }, ""},
      {"Rt_SYS written", row_of({AARCH64_OPND_SYSREG_DC, AARCH64_OPND_Rt_SYS}), 1,
       [](aarch64_opnd_info *o) { o[1].reg.regno = 3; o[1].qualifier = X; o[1].present = 1; }, "x3"},
      {"uxtx after sp, amount 0", add_ext, 2,
       [](aarch64_opnd_info *o) {
         // Register 31 with the SP qualifier makes the destination the stack pointer. There uxtx
         // of an x register means the same as lsl, and with amount 0 nothing is printed after the
         // register.
         o[0].reg.regno = 31; o[0].qualifier = SP; o[2].reg.regno = 1; o[2].qualifier = X;
         o[2].shifter.kind = AARCH64_MOD_UXTX;
       },
       "x1"},
      {"uxtx after sp, amount 2", add_ext, 2,
       [](aarch64_opnd_info *o) {
         // The same alias with a non-zero amount: the extension is shown under the name lsl,
         // followed by the amount.
         o[0].reg.regno = 31; o[0].qualifier = SP; o[2].reg.regno = 1; o[2].qualifier = X;
         o[2].shifter.kind = AARCH64_MOD_UXTX; o[2].shifter.amount = 2;
       },
       "x1, lsl #2"},
      {"uxtx without sp", add_ext, 2,
       [](aarch64_opnd_info *o) {
         // Neither the destination nor the first source is register 31, so the extension keeps its
         // own name even with amount 0.
         o[0].reg.regno = 0; o[0].qualifier = X; o[1].reg.regno = 1; o[2].reg.regno = 1; o[2].qualifier = X;
         o[2].shifter.kind = AARCH64_MOD_UXTX;
       },
       "x1, uxtx"},
      {"uxtb of a w register", add_ext, 2,
       [](aarch64_opnd_info *o) {
         // The destination is the stack pointer again, but only the full-width extension turns
         // into lsl; uxtb keeps its name.
         o[0].reg.regno = 31; o[0].qualifier = SP; o[2].reg.regno = 2; o[2].qualifier = W;
         o[2].shifter.kind = AARCH64_MOD_UXTB;
       },
       "w2, uxtb"},
      {"shifted register", row_of({AARCH64_OPND_Rd, AARCH64_OPND_Rn, AARCH64_OPND_Rm_SFT}), 2,
       [](aarch64_opnd_info *o) { o[2].reg.regno = 3; o[2].qualifier = W; o[2].shifter.kind = AARCH64_MOD_ASR;
         // operator_present stays 0 here, yet the shift must still be printed because its amount
         // is not zero.
         o[2].shifter.amount = 7; },
       "w3, asr #7"},
      {"move immediate", row_of({AARCH64_OPND_Rd, AARCH64_OPND_IMM_MOV}), 1,
       [](aarch64_opnd_info *o) { o[0].qualifier = X; o[1].imm.value = 0x1234; },
       "#0x1234                \t// #4660"},
      {"move immediate, 32-bit negative", row_of({AARCH64_OPND_Rd, AARCH64_OPND_IMM_MOV}), 1,
       [](aarch64_opnd_info *o) { o[0].qualifier = W; o[1].imm.value = -1; }, "#0xffffffff            \t// #-1"},
      {"condition cc", row_of({AARCH64_OPND_COND}), 0, [](aarch64_opnd_info *o) { o[0].cond = get_cond_from_value(3); },
       "cc  // cc = lo, ul, last"},
      {"condition eq", row_of({AARCH64_OPND_COND}), 0, [](aarch64_opnd_info *o) { o[0].cond = get_cond_from_value(0); },
       "eq  // eq = none"},
      {"condition vs", row_of({AARCH64_OPND_COND}), 0, [](aarch64_opnd_info *o) { o[0].cond = get_cond_from_value(6); },
       "vs"},
      {"generic system register", row_of({AARCH64_OPND_Rt, AARCH64_OPND_SYSREG}), 1,
       [](aarch64_opnd_info *o) { o[1].sysreg.value = (3 << 14) | (0 << 11) | (15 << 7) | (2 << 3) | 0; },
       "s3_0_c15_c2_0"},
      {"pre-index with zero offset", row_of({AARCH64_OPND_Rt, AARCH64_OPND_ADDR_SIMM9}), 1,
       [](aarch64_opnd_info *o) { o[1].addr.base_regno = 1; o[1].addr.writeback = 1; o[1].addr.preind = 1; },
       "[x1, #0]!"},
      {"pre-index with zero offset, 10-bit form", row_of({AARCH64_OPND_Rt, AARCH64_OPND_ADDR_SIMM10}), 1,
       [](aarch64_opnd_info *o) { o[1].addr.base_regno = 1; o[1].addr.writeback = 1; o[1].addr.preind = 1; },
       "[x1]!"},
      {"post-index", row_of({AARCH64_OPND_Rt, AARCH64_OPND_ADDR_SIMM9}), 1,
       [](aarch64_opnd_info *o) { o[1].addr.base_regno = 31; o[1].addr.offset.imm = -16; o[1].addr.writeback = 1;
         // With post-indexing the offset follows the closing bracket. Base register 31 is named
         // sp, never the zero register.
         o[1].addr.postind = 1; },
       "[sp], #-16"},
      {"unsigned offset 0", row_of({AARCH64_OPND_Rt, AARCH64_OPND_ADDR_UIMM12}), 1,
       [](aarch64_opnd_info *o) { o[1].addr.base_regno = 2; }, "[x2]"},
      {"mul vl offset", row_of({AARCH64_OPND_SVE_Zt, AARCH64_OPND_SVE_ADDR_RI_S4xVL}), 1,
       [](aarch64_opnd_info *o) { o[1].addr.base_regno = 0; o[1].addr.offset.imm = -8;
         // The offset is expected exactly as stored, -8 with mul vl after it, so the printer must
         // not scale it.
         o[1].shifter.kind = AARCH64_MOD_MUL_VL; o[1].shifter.operator_present = 1; },
       "[x0, #-8, mul vl]"},
      {"register offset", row_of({AARCH64_OPND_Rt, AARCH64_OPND_ADDR_REGOFF}), 1,
       [](aarch64_opnd_info *o) { regoff(o, 0, 1, AARCH64_MOD_LSL, 0, false, X); }, "[x0, x1]"},
      {"register offset sxtw", row_of({AARCH64_OPND_Rt, AARCH64_OPND_ADDR_REGOFF}), 1,
       [](aarch64_opnd_info *o) { regoff(o, 0, 1, AARCH64_MOD_SXTW, 0, false, S_S); }, "[x0, w1, sxtw]"},
      {"register offset lsl #3", row_of({AARCH64_OPND_Rt, AARCH64_OPND_ADDR_REGOFF}), 1,
       [](aarch64_opnd_info *o) { regoff(o, 0, 1, AARCH64_MOD_LSL, 3, true, S_D); }, "[x0, x1, lsl #3]"},
      {"byte access with written lsl #0", row_of({AARCH64_OPND_Rt, AARCH64_OPND_ADDR_REGOFF}), 1,
       [](aarch64_opnd_info *o) { regoff(o, 0, 1, AARCH64_MOD_LSL, 0, true, S_B); }, "[x0, x1, lsl #0]"},
      {"vector offset", row_of({AARCH64_OPND_SVE_Zt, AARCH64_OPND_SVE_ADDR_RZ_LSL3}), 1,
       [](aarch64_opnd_info *o) { regoff(o, 0, 1, AARCH64_MOD_LSL, 3, true, S_D); }, "[x0, z1.d, lsl #3]"},
      {"four registers from v30", row_of({AARCH64_OPND_LVt}), 0,
       [](aarch64_opnd_info *o) { reglist(o, 30, 4, V4S); }, "{v30.4s, v31.4s, v0.4s, v1.4s}"},
      {"four registers from v0", row_of({AARCH64_OPND_LVt}), 0, [](aarch64_opnd_info *o) { reglist(o, 0, 4, V4S); },
       "{v0.4s-v3.4s}"},
      {"two registers", row_of({AARCH64_OPND_LVt}), 0, [](aarch64_opnd_info *o) { reglist(o, 0, 2, V2D); },
       "{v0.2d, v1.2d}"},
      {"three registers wrapping", row_of({AARCH64_OPND_LVt}), 0, [](aarch64_opnd_info *o) { reglist(o, 31, 3, V2D); },
       "{v31.2d, v0.2d, v1.2d}"},
      {"element list", row_of({AARCH64_OPND_LEt}), 0,
       [](aarch64_opnd_info *o) { reglist(o, 1, 2, S_S); o[0].reglist.has_index = 1; o[0].reglist.index = 1; },
       "{v1.s, v2.s}[1]"},
      {"SVE register list", row_of({AARCH64_OPND_SVE_ZtxN}), 0, [](aarch64_opnd_info *o) { reglist(o, 2, 3, S_D); },
       "{z2.d-z4.d}"},
      {"unnamed prefetch", row_of({AARCH64_OPND_PRFOP}), 0,
       [](aarch64_opnd_info *o) { o[0].prfop = &aarch64_prfops[31]; }, "#0x1f"},
      {"named prefetch", row_of({AARCH64_OPND_PRFOP}), 0,
       [](aarch64_opnd_info *o) { o[0].prfop = &aarch64_prfops[9]; }, "plil1strm"},
      {"float constant, single", row_of({AARCH64_OPND_Fd, AARCH64_OPND_FPIMM}), 1,
       [](aarch64_opnd_info *o) { o[0].qualifier = S_S; o[1].imm.value = 0x70; }, "#1.000000000000000000e+00"},
      {"float constant, double", row_of({AARCH64_OPND_Fd, AARCH64_OPND_FPIMM}), 1,
       [](aarch64_opnd_info *o) { o[0].qualifier = S_D; o[1].imm.value = 0xf4; }, "#-1.250000000000000000e+00"},
      {"SVE half constant", row_of({AARCH64_OPND_SVE_I1_HALF_ONE}), 0,
       [](aarch64_opnd_info *o) { o[0].imm.value = 0x3f000000; }, "#0.5"},
      {"merging predicate", row_of({AARCH64_OPND_SVE_Pg3}), 0,
       [](aarch64_opnd_info *o) { o[0].reg.regno = 1; o[0].qualifier = AARCH64_OPND_QLF_P_M; }, "p1/m"},
      {"predicate with size", row_of({AARCH64_OPND_SVE_Pd}), 0,
       [](aarch64_opnd_info *o) { o[0].reg.regno = 2; o[0].qualifier = S_B; }, "p2.b"},
      {"indexed SVE register", row_of({AARCH64_OPND_SVE_Zm3_INDEX}), 0,
       [](aarch64_opnd_info *o) { o[0].reglane.regno = 3; o[0].reglane.index = 2; o[0].qualifier = S_S; }, "z3.s[2]"},
      {"scaled pattern", row_of({AARCH64_OPND_SVE_PATTERN_SCALED}), 0,
       [](aarch64_opnd_info *o) { o[0].imm.value = 8; o[0].shifter.kind = AARCH64_MOD_MUL;
         // Pattern 8 has the name vl8, whereas the next case, 20, has none and falls back to a
         // plain number. The multiplier appears as a modifier after the name.
         o[0].shifter.operator_present = 1; o[0].shifter.amount = 2; },
       "vl8, mul #2"},
      {"unnamed pattern", row_of({AARCH64_OPND_SVE_PATTERN}), 0, [](aarch64_opnd_info *o) { o[0].imm.value = 20; },
       "#20"},
      {"element", row_of({AARCH64_OPND_Vd, AARCH64_OPND_Vn, AARCH64_OPND_Em}), 2,
       [](aarch64_opnd_info *o) { o[2].reglane.regno = 2; o[2].reglane.index = 3; o[2].qualifier = S_S; }, "v2.s[3]"},
      {"top half", row_of({AARCH64_OPND_VdD1}), 0, [](aarch64_opnd_info *o) { o[0].reg.regno = 7; }, "v7.d[1]"},
      {"shifted SIMD immediate", row_of({AARCH64_OPND_Vd, AARCH64_OPND_SIMD_IMM_SFT}), 1,
       [](aarch64_opnd_info *o) { o[1].imm.value = 0xab; o[1].shifter.kind = AARCH64_MOD_MSL; o[1].shifter.amount = 8; },
       "#0xab, msl #8"},
      {"plain BTI prints nothing", row_of({AARCH64_OPND_BTI}), 0,
       [](aarch64_opnd_info *o) { o[0].hint_option = &aarch64_hint_options[0]; }, ""},
      {"BTI c", row_of({AARCH64_OPND_BTI}), 0, [](aarch64_opnd_info *o) { o[0].hint_option = &aarch64_hint_options[1 + 1]; },
       "c"},
      {"PSTATE field", row_of({AARCH64_OPND_PSTATEFIELD, AARCH64_OPND_UIMM4}), 0,
       [](aarch64_opnd_info *o) { o[0].pstatefield = 0x1f; }, "daifclr"},
      {"control register", row_of({AARCH64_OPND_CRn}), 0, [](aarch64_opnd_info *o) { o[0].imm.value = 7; }, "C7"},
  };
  for (const Case &c : cases) {
    // make_inst zeroes the record, so setup must run after it and needs to write only the fields
    // that differ from zero. Taking the address of c.row works because c refers to the array
    // element and not to a copy.
    aarch64_inst inst = make_inst(&c.row);
    c.setup(inst.operands);
    // The case's description is added to a failure, since the line number is the same for the
    // whole table.
    EXPECT_EQ(print(c.row, inst, c.idx), c.want) << c.what;
  }
}

TEST(EnginePrint, PcRelativeTargets) {
  const aarch64_opcode b = row_of({AARCH64_OPND_ADDR_PCREL26});
  aarch64_inst inst = make_inst(&b);
  // Branch operands hold a displacement from the instruction's own address: 0x1000 - 8 = 0xff8.
  // The same target must appear in the text and in the address output.
  inst.operands[0].imm.value = -8;
  // Both outputs start at 0, so the checks after the first call show that the printer wrote them.
  int pcrel = 0;
  uint64_t address = 0;
  EXPECT_EQ(print(b, inst, 0, 0x1000, &pcrel, &address), "#0xff8");
  EXPECT_EQ(pcrel, 1);
  EXPECT_EQ(address, 0xff8u);

  const aarch64_opcode adrp = row_of({AARCH64_OPND_Rd, AARCH64_OPND_ADDR_ADRP});
  // Starts again from a zeroed record so that nothing of the branch operand remains. pcrel still
  // holds 1 from the first call, which is why only the address is checked from here on.
  inst = make_inst(&adrp);
  // ADRP works from the page of the instruction: 0x1234 with its low 12 bits cleared is 0x1000,
  // and adding 0x3000 gives 0x4000.
  inst.operands[1].imm.value = 0x3000;
  EXPECT_EQ(print(adrp, inst, 1, 0x1234, &pcrel, &address), "#0x4000");
  EXPECT_EQ(address, 0x4000u);
}

// One encoding has two names, one for reading and one for writing, so the flags must choose
// between them. The test also covers when a note is given.
TEST(EnginePrint, SystemRegisterNotes) {
  const aarch64_opcode mrs = row_of({AARCH64_OPND_Rt, AARCH64_OPND_SYSREG});
  // The fields 2, 3, 0, 5 and 0 combine to 0x9828, the value shared by dbgdtrrx_el0 and
  // dbgdtrtx_el0.
  const uint32_t dbgdtr = (2 << 14) | (3 << 11) | (0 << 7) | (5 << 3) | 0;
  // Hides the outer Case inside this test; the value is the same for each entry, so only flags and
  // expectations vary.
  struct Case {
    const char *what;
    uint32_t flags;
    const char *name;
    // Null means that no note is expected.
    const char *note;
  };
  // Only the write flag on its own selects the transmit name. Both flags or none give the receive
  // name, and having both is the one combination that brings a note.
  const Case cases[] = {
      {"write-only register", AARCH64_SYSREG_F_REG_WRITE, "dbgdtrtx_el0", nullptr},
      {"read-only register", AARCH64_SYSREG_F_REG_READ, "dbgdtrrx_el0", nullptr},
      {"both flags", AARCH64_SYSREG_F_REG_READ | AARCH64_SYSREG_F_REG_WRITE, "dbgdtrrx_el0",
       "writing to a read-only register"},
      {"no flags", 0, "dbgdtrrx_el0", nullptr},
  };
  for (const Case &c : cases) {
    aarch64_inst inst = make_inst(&mrs);
    inst.operands[1].sysreg.value = dbgdtr;
    inst.operands[1].sysreg.flags = c.flags;
    // Starting from a real string shows that the printer stores null when it has no note; had it
    // left the pointer alone, the comparison with null would fail.
    const char *note = "unset";
    EXPECT_EQ(print(mrs, inst, 1, 0, nullptr, nullptr, &note), c.name) << c.what;
    EXPECT_STREQ(note, c.note) << c.what;
  }
}

TEST(EnginePrint, OutputIsBounded) {
  const aarch64_opcode ld = row_of({AARCH64_OPND_LVt});
  aarch64_inst inst = make_inst(&ld);
  // The full text, {v30.4s, v31.4s, v0.4s, v1.4s}, is 30 characters long, far more than the bound
  // allows.
  reglist(inst.operands, 30, 4, V4S);
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  // The bound of 6 is smaller than the real buffer of 8, so an overrun of one or two bytes stays
  // within the array and can be checked.
  aarch64_print_operand(buf, 6, 0, &ld, inst.operands, 0, nullptr, nullptr, nullptr);
  // Five characters and the terminator use up the 6 bytes: the text is cut off but still ends
  // properly.
  EXPECT_STREQ(buf, "{v30.");
  // Index 5 holds the terminator, so index 6 is the first byte beyond the bound and must keep its
  // filler.
  EXPECT_EQ(buf[6], 'x');
}

}  // namespace
