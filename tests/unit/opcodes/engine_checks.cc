// Operand constraint checks: for each rule, an instruction that breaks it and
// the error record it must produce (kind, operand, message, bounds), and
// instructions just inside the rule that must pass.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine_helpers.h"
#include "opcodes/aarch64.h"

namespace {

using engine_test::find_row;
using engine_test::make_inst;
using engine_test::reg;
using engine_test::imm;
using engine_test::shift;
using engine_test::addr;

// Short names for the qualifiers that the setup lambdas use over and over. W and X give a general
// register its width, and NIL is the qualifier of an operand that has none, such as an address or
// a plain immediate.
constexpr auto W = AARCH64_OPND_QLF_W;
constexpr auto X = AARCH64_OPND_QLF_X;
constexpr auto NIL = AARCH64_OPND_QLF_NIL;

// Puts the instruction class first, then hands everything to test_row in the order that function
// takes. The inner lists of seqs are the permitted qualifier combinations, one entry per operand
// and in operand order. Callers that build SVE rows must override the default feature set, which
// is the base v8 one.
aarch64_opcode local_row(aarch64_insn_class iclass, std::initializer_list<aarch64_opnd> operands,
                         std::initializer_list<std::initializer_list<aarch64_opnd_qualifier>> seqs,
                         uint64_t flags = 0, const aarch64_feature_set *features = &aarch64_feature_v8) {
  return engine_test::test_row(operands, seqs, iclass, flags, features);
}

// The error record a case must produce. Which fields count depends on the kind: run_cases compares
// both data values for a range error, only data0 for an alignment or register-list error, and
// neither for other kinds, where the zeros in the tables are just filler.
struct Expect {
  aarch64_operand_error_kind kind;  // AARCH64_OPERR_NIL: must pass
  // Zero-based operand position. It is -1 for AARCH64_OPERR_INVALID_VARIANT, because a failed
  // qualifier match concerns the whole instruction and not one operand.
  int index;
  // A null pointer here is a demand, not a wildcard: the engine must then leave its message null
  // too.
  const char *error;
  // Lower bound of a range error, required alignment in bytes, or required number of registers in
  // a list, depending on the kind.
  int data0;
  // Upper bound of a range error, inclusive.
  int data1;
};

// Only the kind is read for a passing case, so the other values have no effect.
constexpr Expect kPass{AARCH64_OPERR_NIL, 0, nullptr, 0, 0};

// One table entry. The row is a function and not a pointer, so table lookups happen while the case
// runs and a failed lookup can be reported under the case's own name.
struct Case {
  const char *what;
  std::function<const aarch64_opcode *()> row;
  // Receives an instruction fresh from make_inst and fills in its operands. Whatever a setup
  // leaves alone is checked in the state make_inst gave it.
  std::function<void(aarch64_inst &)> setup;
  Expect expect;
};

// Builds a new instruction and error record for each case, so no case can influence the next. A
// missing row is fatal and returns from this function, which skips the remaining cases; the EXPECT
// checks merely record a failure and carry on. The function must return void for ASSERT_NE to
// compile.
void run_cases(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    const aarch64_opcode *row = c.row();
    ASSERT_NE(row, nullptr) << c.what << ": no such row";
    aarch64_inst inst = make_inst(row);
    c.setup(inst);
    aarch64_operand_error err{};
    // Fill the bounds with a value no case expects. Many lower bounds are 0, so with a zeroed
    // record an engine that forgot to write data[0] would still appear correct.
    err.data[0] = err.data[1] = -12345;
    const int ok = aarch64_match_operands_constraint(&inst, &err);
    // A passing case is judged by the return value alone; nothing is asserted about the record
    // afterwards. The message is printed only to show which rule rejected the instruction.
    if (c.expect.kind == AARCH64_OPERR_NIL) {
      EXPECT_EQ(ok, 1) << c.what << ": " << (err.error ? err.error : "(no message)");
      continue;
    }
    EXPECT_EQ(ok, 0) << c.what;
    EXPECT_EQ(err.kind, c.expect.kind) << c.what;
    EXPECT_EQ(err.index, c.expect.index) << c.what;
    // EXPECT_STREQ accepts two null pointers as equal but treats null and an empty string as
    // different, which is what lets a null expectation mean that no message was set.
    EXPECT_STREQ(err.error, c.expect.error) << c.what;
    if (c.expect.kind == AARCH64_OPERR_OUT_OF_RANGE) {
      EXPECT_EQ(err.data[0], c.expect.data0) << c.what;
      EXPECT_EQ(err.data[1], c.expect.data1) << c.what;
    } else if (c.expect.kind == AARCH64_OPERR_UNALIGNED || c.expect.kind == AARCH64_OPERR_REG_LIST) {
      // The second data value has no expectation for these kinds, so it is left unchecked.
      EXPECT_EQ(err.data[0], c.expect.data0) << c.what;
    }
  }
}

// Rows of the generated table, looked up by their operand lists.
const aarch64_opcode *casp() {
  // Each half of a register pair is an operand of its own, so the two pairs take indexes 0 to 3
  // and the address is operand 4. A bad start is reported on the first half and a gap on the
  // second.
  return find_row("casp", {AARCH64_OPND_Rs, AARCH64_OPND_PAIRREG, AARCH64_OPND_Rt, AARCH64_OPND_PAIRREG,
                           AARCH64_OPND_ADDR_SIMPLE});
}
// The mnemonic "add" has several rows, so the operand list selects the one under test. In this row
// a W register under X operands needs an explicit extend unless the stack pointer is involved,
// which is why "add x0, sp, w1" passes and "add x0, x1, w1" does not. The amount may be 0 to 4, so
// #5 is the first one refused.
const aarch64_opcode *add_ext() {
  return find_row("add", {AARCH64_OPND_Rd_SP, AARCH64_OPND_Rn_SP, AARCH64_OPND_Rm_EXT});
}
// The shift limit follows the register width: 31 for W and 63 for X. ROR is refused here yet
// accepted by the logical row below, so the pair of cases shows that the permitted operators
// depend on the row.
const aarch64_opcode *add_sft() { return find_row("add", {AARCH64_OPND_Rd, AARCH64_OPND_Rn, AARCH64_OPND_Rm_SFT}); }
const aarch64_opcode *and_sft() { return find_row("and", {AARCH64_OPND_Rd, AARCH64_OPND_Rn, AARCH64_OPND_Rm_SFT}); }
// A logical immediate must be a rotated run of ones, repeated across the register. 0xff00 is one
// run of eight ones and passes; 0x12345 has scattered ones and fails. Operand 1 is Rn and not
// Rn_SP, so giving it the WSP qualifier matches no sequence and yields a variant error with index
// -1.
const aarch64_opcode *and_imm() { return find_row("and", {AARCH64_OPND_Rd_SP, AARCH64_OPND_Rn, AARCH64_OPND_LIMM}); }
// The immediate has 12 bits, so 4096 is one past the largest value, 4095. A shift, if written, can
// only be 0 or 12.
const aarch64_opcode *add_imm() { return find_row("add", {AARCH64_OPND_Rd_SP, AARCH64_OPND_Rn_SP, AARCH64_OPND_AIMM}); }
// The offset is a signed 7-bit count of registers, 8 bytes each for X: -64 * 8 = -512 up to 63 * 8
// = 504. The cases use 504 as the last good value, -520 as the first one below the range, and 4 as
// in range but not a multiple of 8.
const aarch64_opcode *ldp() { return find_row("ldp", {AARCH64_OPND_Rt, AARCH64_OPND_Rt2, AARCH64_OPND_ADDR_SIMM7}); }
// The offset is an unsigned 12-bit count of 8-byte units for an X register, so the limit is 4095 *
// 8 = 32760 and 32768 is the next step up.
const aarch64_opcode *ldr_uimm() { return aarch64_get_opcode(AARCH64_OP_LDR_UOFF); }
// Walks the table up to the entry with a null name and takes the first match. The test on operand
// 0 keeps out "ldr" rows of the same class whose first operand is not Rt. A null result is caught
// by run_cases.
const aarch64_opcode *ldr_pre() {
  for (const aarch64_opcode *r = aarch64_opcode_table; r->name; ++r)
    if (!std::strcmp(r->name, "ldr") && r->iclass == AARCH64_ICLASS_LDST_IMM9_INDEXED &&
        r->operands[0] == AARCH64_OPND_Rt)
      return r;
  return nullptr;
}
// The 16-bit value can sit only in a halfword the register has, so the shift goes up to 16 for W
// and 48 for X, in steps of 16. That is why lsl #32 is a range error on w0, while lsl #8 on x0
// gets the message about multiples.
const aarch64_opcode *movz() { return aarch64_get_opcode(AARCH64_OP_MOVZ); }
// Two limits apply, and they are charged to different operands. The 0 to 1 limit of pan belongs to
// the field, so #2 is reported on operand 0; the general 4-bit limit belongs to the immediate, so
// #16 for daifset is reported on operand 1.
const aarch64_opcode *msr_pstate() { return find_row("msr", {AARCH64_OPND_PSTATEFIELD, AARCH64_OPND_UIMM4}); }
// This alias and cinc encode the inverse of the written condition. Conditions 14 (al) and 15 (nv)
// have no useful inverse, so both are syntax errors on the condition operand.
const aarch64_opcode *cset() { return aarch64_get_opcode(AARCH64_OP_CSET); }
const aarch64_opcode *cinc() { return aarch64_get_opcode(AARCH64_OP_CINC); }
// The limit on the width depends on the start bit: from bit 28 of a W register only 32 - 28 = 4
// bits remain, so a width of 8 reports the range 1 to 4. Start 60 with width 4 ends exactly at bit
// 63 of an X register and passes.
const aarch64_opcode *ubfx() { return aarch64_get_opcode(AARCH64_OP_UBFX); }
const aarch64_opcode *dc() { return find_row("dc", {AARCH64_OPND_SYSREG_DC, AARCH64_OPND_Rt_SYS}); }
const aarch64_opcode *tlbi() { return find_row("tlbi", {AARCH64_OPND_SYSREG_TLBI, AARCH64_OPND_Rt_SYS}); }
// The offset is a signed 26-bit count of 4-byte instructions, which gives -2^27 up to 2^27 - 4
// bytes. So -128 MiB passes while +128 MiB is just out of reach.
const aarch64_opcode *b() { return aarch64_get_opcode(AARCH64_OP_B); }
const aarch64_opcode *mov_log() { return aarch64_get_opcode(AARCH64_OP_MOV_IMM_LOG); }
// A wide constant must fit in a single shifted 16-bit halfword. 0x10001 has bits in two halfwords,
// so it is refused.
const aarch64_opcode *mov_wide() { return aarch64_get_opcode(AARCH64_OP_MOV_IMM_WIDE); }

// Scans a table that ends with a null name, using an exact, case-sensitive comparison. The setup
// lambdas store the result directly in the operand, so the name passed in must exist in the table.
const aarch64_sys_ins_reg *sysins(const aarch64_sys_ins_reg *table, const char *name) {
  for (const aarch64_sys_ins_reg *op = table; op->name; ++op)
    if (!std::strcmp(op->name, name)) return op;
  return nullptr;
}

TEST(EngineChecks, BaseInstructions) {
  // Each case should break exactly one rule, or the expected record would depend on the order of
  // the engine's checks. Expected bounds are those for the register width chosen in the setup, so
  // changing a qualifier from X to W usually means changing the bounds as well.
  std::vector<Case> cases = {
      {"casp x1, x2: pair must start even", casp,
       [](aarch64_inst &i) {
         // Only the first pair is wrong: x1 is odd, although x1 and x2 are adjacent. The second
         // pair x4, x5 and the address are valid, so nothing else can cause the error.
         reg(i, 0, 1, X); reg(i, 1, 2, X); reg(i, 2, 4, X); reg(i, 3, 5, X); addr(i, 4, 6, 0);
       },
       {AARCH64_OPERR_SYNTAX, 0, "reg pair must start from even reg", 0, 0}},
      {"casp x2, x4: pair must be contiguous", casp,
       [](aarch64_inst &i) {
         // Starting at x2 satisfies the even rule, so the check goes on to the second half, where
         // x4 appears in place of x3.
         reg(i, 0, 2, X); reg(i, 1, 4, X); reg(i, 2, 4, X); reg(i, 3, 5, X); addr(i, 4, 6, 0);
       },
       {AARCH64_OPERR_SYNTAX, 1, "reg pair must be contiguous", 0, 0}},
      {"casp x2, x3, x4, x5", casp,
       [](aarch64_inst &i) {
         // The same operands with x3 in the second slot, which meets both pair rules.
         reg(i, 0, 2, X); reg(i, 1, 3, X); reg(i, 2, 4, X); reg(i, 3, 5, X); addr(i, 4, 6, 0);
       },
       kPass},
      {"add x0, sp, w1 needs no extend", add_ext,
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 31, X); reg(i, 2, 1, W); shift(i, 2, AARCH64_MOD_LSL, 0, false); },
       kPass},
      {"add x0, x1, w1 needs an extend", add_ext,
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); reg(i, 2, 1, W); shift(i, 2, AARCH64_MOD_LSL, 0, false); },
       {AARCH64_OPERR_OTHER, 2, "missing extend operator", 0, 0}},
      {"add x0, x1, w1, lsl #2", add_ext,
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); reg(i, 2, 1, W); shift(i, 2, AARCH64_MOD_LSL, 2); },
       {AARCH64_OPERR_OTHER, 2, "'LSL' operator not allowed", 0, 0}},
      {"add x0, x1, w1, asr #2", add_ext,
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); reg(i, 2, 1, W); shift(i, 2, AARCH64_MOD_ASR, 2); },
       {AARCH64_OPERR_OTHER, 2, "extend operator expected", 0, 0}},
      {"add x0, x1, x2, uxtw", add_ext,
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); reg(i, 2, 2, X); shift(i, 2, AARCH64_MOD_UXTW, 0); },
       {AARCH64_OPERR_OTHER, 2, "W register expected", 0, 0}},
      {"add x0, x1, w2, uxtw #5", add_ext,
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); reg(i, 2, 2, W); shift(i, 2, AARCH64_MOD_UXTW, 5); },
       {AARCH64_OPERR_OUT_OF_RANGE, 2, "shift amount", 0, 4}},
      {"add x0, x1, x2, sxtx #4", add_ext,
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); reg(i, 2, 2, X); shift(i, 2, AARCH64_MOD_SXTX, 4); },
       kPass},
      {"and w0, w1, w2, ror #31", and_sft,
       [](aarch64_inst &i) { reg(i, 0, 0, W); reg(i, 1, 1, W); reg(i, 2, 2, W); shift(i, 2, AARCH64_MOD_ROR, 31); },
       kPass},
      {"add w0, w1, w2, ror #1", add_sft,
       [](aarch64_inst &i) { reg(i, 0, 0, W); reg(i, 1, 1, W); reg(i, 2, 2, W); shift(i, 2, AARCH64_MOD_ROR, 1); },
       {AARCH64_OPERR_OTHER, 2, "'ROR' operator not allowed", 0, 0}},
      {"add w0, w1, w2, lsl #32", add_sft,
       [](aarch64_inst &i) { reg(i, 0, 0, W); reg(i, 1, 1, W); reg(i, 2, 2, W); shift(i, 2, AARCH64_MOD_LSL, 32); },
       {AARCH64_OPERR_OUT_OF_RANGE, 2, "shift amount", 0, 31}},
      {"add x0, x1, x2, lsl #63", add_sft,
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); reg(i, 2, 2, X); shift(i, 2, AARCH64_MOD_LSL, 63); },
       kPass},
      {"add x0, x1, x2, uxtw on a shifted form", add_sft,
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); reg(i, 2, 2, X); shift(i, 2, AARCH64_MOD_UXTW, 0); },
       {AARCH64_OPERR_OTHER, 2, "shift operator expected", 0, 0}},
      {"add x0, x1, #4096", add_imm,
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); imm(i, 2, 4096); shift(i, 2, AARCH64_MOD_LSL, 0, false); },
       {AARCH64_OPERR_OTHER, 2, "immediate out of range", 0, 0}},
      {"add x0, x1, #1, lsl #8", add_imm,
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); imm(i, 2, 1); shift(i, 2, AARCH64_MOD_LSL, 8); },
       {AARCH64_OPERR_OTHER, 2, "shift amount must be 0 or 12", 0, 0}},
      {"and w0, w1, #0x12345", and_imm,
       [](aarch64_inst &i) { reg(i, 0, 0, W); reg(i, 1, 1, W); imm(i, 2, 0x12345); },
       {AARCH64_OPERR_OTHER, 2, "immediate out of range", 0, 0}},
      {"and w0, w1, #0xff00", and_imm,
       [](aarch64_inst &i) { reg(i, 0, 0, W); reg(i, 1, 1, W); imm(i, 2, 0xff00); },
       kPass},
      {"and wsp on a zero-register operand", and_imm,
       [](aarch64_inst &i) { reg(i, 0, 0, W); reg(i, 1, 31, AARCH64_OPND_QLF_WSP); imm(i, 2, 0xff00); },
       {AARCH64_OPERR_INVALID_VARIANT, -1, nullptr, 0, 0}},
      {"ldp x0, x1, [x2, #-520]", ldp,
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); addr(i, 2, 2, -520); },
       {AARCH64_OPERR_OUT_OF_RANGE, 2, "immediate offset", -512, 504}},
      {"ldp x0, x1, [x2, #4]", ldp,
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); addr(i, 2, 2, 4); },
       {AARCH64_OPERR_UNALIGNED, 2, nullptr, 8, 0}},
      {"ldp x0, x1, [x2, #504]", ldp,
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); addr(i, 2, 2, 504); },
       kPass},
      {"ldp x0, x1, [x2, #16]! on the offset form", ldp,
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); addr(i, 2, 2, 16, true, true); },
       {AARCH64_OPERR_SYNTAX, 2, "unexpected address writeback", 0, 0}},
      {"ldr x0, [x1, #12]", ldr_uimm,
       [](aarch64_inst &i) { reg(i, 0, 0, X); addr(i, 1, 1, 12); },
       {AARCH64_OPERR_UNALIGNED, 1, nullptr, 8, 0}},
      {"ldr x0, [x1, #32768]", ldr_uimm,
       [](aarch64_inst &i) { reg(i, 0, 0, X); addr(i, 1, 1, 32768); },
       {AARCH64_OPERR_OUT_OF_RANGE, 1, "immediate offset", 0, 32760}},
      {"ldr x0, [x1, #8] on the indexed form", ldr_pre,
       [](aarch64_inst &i) { reg(i, 0, 0, X); addr(i, 1, 1, 8); },
       {AARCH64_OPERR_SYNTAX, 1, "address writeback expected", 0, 0}},
      {"ldr x0, [x1, #256]!", ldr_pre,
       [](aarch64_inst &i) { reg(i, 0, 0, X); addr(i, 1, 1, 256, true, true); },
       {AARCH64_OPERR_OUT_OF_RANGE, 1, "immediate offset", -256, 255}},
      {"movz w0, #1, lsl #32", movz,
       [](aarch64_inst &i) { reg(i, 0, 0, W); imm(i, 1, 1); shift(i, 1, AARCH64_MOD_LSL, 32); },
       {AARCH64_OPERR_OUT_OF_RANGE, 1, "shift amount", 0, 16}},
      {"movz x0, #1, lsl #8", movz,
       [](aarch64_inst &i) { reg(i, 0, 0, X); imm(i, 1, 1); shift(i, 1, AARCH64_MOD_LSL, 8); },
       {AARCH64_OPERR_OTHER, 1, "shift amount must be a multiple of 16", 0, 0}},
      {"movz x0, #-1", movz,
       [](aarch64_inst &i) { reg(i, 0, 0, X); imm(i, 1, -1); shift(i, 1, AARCH64_MOD_LSL, 0, false); },
       {AARCH64_OPERR_OTHER, 1, "negative immediate value not allowed", 0, 0}},
      {"movz x0, #0x10000", movz,
       [](aarch64_inst &i) { reg(i, 0, 0, X); imm(i, 1, 0x10000); shift(i, 1, AARCH64_MOD_LSL, 0, false); },
       {AARCH64_OPERR_OTHER, 1, "immediate out of range", 0, 0}},
      {"movz x0, #1, lsl #48", movz,
       [](aarch64_inst &i) { reg(i, 0, 0, X); imm(i, 1, 1); shift(i, 1, AARCH64_MOD_LSL, 48); },
       kPass},
      {"mov w0, #0x12345 as a bitmask", mov_log,
       [](aarch64_inst &i) { reg(i, 0, 0, W); imm(i, 1, 0x12345); },
       {AARCH64_OPERR_OTHER, 1, "immediate out of range", 0, 0}},
      {"mov x0, #0x10001 as a wide constant", mov_wide,
       [](aarch64_inst &i) { reg(i, 0, 0, X); imm(i, 1, 0x10001); },
       {AARCH64_OPERR_OTHER, 1, "immediate out of range", 0, 0}},
      {"msr pan, #2", msr_pstate,
       [](aarch64_inst &i) { i.operands[0].pstatefield = 0x04; imm(i, 1, 2); },
       {AARCH64_OPERR_OUT_OF_RANGE, 0, "immediate value", 0, 1}},
      {"msr daifset, #15", msr_pstate,
       [](aarch64_inst &i) { i.operands[0].pstatefield = 0x1e; imm(i, 1, 15); },
       kPass},
      {"msr daifset, #16", msr_pstate,
       [](aarch64_inst &i) { i.operands[0].pstatefield = 0x1e; imm(i, 1, 16); },
       {AARCH64_OPERR_OUT_OF_RANGE, 1, "immediate value", 0, 15}},
      {"cset w0, al", cset,
       [](aarch64_inst &i) { reg(i, 0, 0, W); i.operands[1].cond = get_cond_from_value(14); },
       {AARCH64_OPERR_SYNTAX, 1, nullptr, 0, 0}},
      {"cinc x0, x1, nv", cinc,
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); i.operands[2].cond = get_cond_from_value(15); },
       {AARCH64_OPERR_SYNTAX, 2, nullptr, 0, 0}},
      {"cset w0, eq", cset,
       [](aarch64_inst &i) { reg(i, 0, 0, W); i.operands[1].cond = get_cond_from_value(0); },
       kPass},
      {"ubfx w0, w1, #28, #8", ubfx,
       [](aarch64_inst &i) { reg(i, 0, 0, W); reg(i, 1, 1, W); imm(i, 2, 28); imm(i, 3, 8); },
       {AARCH64_OPERR_OUT_OF_RANGE, 3, "immediate value", 1, 4}},
      {"ubfx w0, w1, #32, #1", ubfx,
       [](aarch64_inst &i) { reg(i, 0, 0, W); reg(i, 1, 1, W); imm(i, 2, 32); imm(i, 3, 1); },
       {AARCH64_OPERR_OUT_OF_RANGE, 2, "immediate value", 0, 31}},
      {"ubfx x0, x1, #60, #4", ubfx,
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); imm(i, 2, 60); imm(i, 3, 4); },
       kPass},
      {"dc zva without a register", dc,
       [](aarch64_inst &i) { i.operands[0].sysins_op = sysins(aarch64_sys_regs_dc, "zva"); reg(i, 1, 31, X); },
       {AARCH64_OPERR_OTHER, 1, "missing register", 0, 0}},
      {"tlbi vmalle1, x1", tlbi,
       [](aarch64_inst &i) {
         // This operation takes no register, so supplying one must be refused on operand 1.
         i.operands[0].sysins_op = sysins(aarch64_sys_regs_tlbi, "vmalle1");
         reg(i, 1, 1, X);
         // The flag says that the optional register was actually written; the register number
         // alone does not. The "dc zva" case leaves the flag unset, even though it fills in
         // register 31, and expects "missing register".
         i.operands[1].present = 1;
       },
       {AARCH64_OPERR_OTHER, 1, "extraneous register", 0, 0}},
      {"b .+6", b, [](aarch64_inst &i) { imm(i, 0, 6); }, {AARCH64_OPERR_UNALIGNED, 0, nullptr, 4, 0}},
      {"b .+128MiB", b, [](aarch64_inst &i) { imm(i, 0, int64_t(1) << 27); },
       {AARCH64_OPERR_OTHER, 0, "immediate out of range", 0, 0}},
      {"b .-128MiB", b, [](aarch64_inst &i) { imm(i, 0, -(int64_t(1) << 27)); }, kPass},
      {"b with an unresolved target", b,
       [](aarch64_inst &i) { imm(i, 0, 3); i.operands[0].skip = 1; }, kPass},
  };
  run_cases(cases);
}

// Rows of our own for the operand classes of the AdvSIMD and SVE forms.
TEST(EngineChecks, VectorAndSveOperands) {
  using Q = aarch64_opnd_qualifier;
  // The S_ qualifiers serve three purposes in these rows: a scalar register, the element size of
  // an indexed lane, and the element size of an SVE register. The V_ ones describe a whole AdvSIMD
  // arrangement, and P_M is a merging predicate.
  constexpr Q S_H = AARCH64_OPND_QLF_S_H, S_S = AARCH64_OPND_QLF_S_S, S_B = AARCH64_OPND_QLF_S_B,
              S_D = AARCH64_OPND_QLF_S_D, V4S = AARCH64_OPND_QLF_V_4S, V8H = AARCH64_OPND_QLF_V_8H,
              V2D = AARCH64_OPND_QLF_V_2D, V16B = AARCH64_OPND_QLF_V_16B, P_M = AARCH64_OPND_QLF_P_M;
  // The lane limit follows the element size in a 128-bit register: 128 / 16 = 8 lanes of H, so
  // index 8 fails with the range 0 to 7. H elements also restrict the register to v0-v15, while
  // the S form takes v16.
  static const aarch64_opcode fmla_elem =
      local_row(AARCH64_ICLASS_SIMD_BY_ELEMENT, {AARCH64_OPND_Vd, AARCH64_OPND_Vn, AARCH64_OPND_Em16},
                {{V8H, V8H, S_H}, {V4S, V4S, S_S}});
  // Not const, because the op is assigned after construction.
  static aarch64_opcode fcmla_elem =
      local_row(AARCH64_ICLASS_SIMD_BY_ELEMENT,
                {AARCH64_OPND_Vd, AARCH64_OPND_Vn, AARCH64_OPND_Em, AARCH64_OPND_IMM_ROT2},
                {{V8H, V8H, S_H, NIL}, {V4S, V4S, S_S, NIL}});
  // local_row has no parameter for the op. An index here counts complex pairs and not single
  // elements, so 4S allows 128 / 64 = 2 of them and s[2] reports 0 to 1, although fmla accepts
  // s[3]. For 8H the limit is 3, so the h[3] case fails only on its rotation of 45.
  fcmla_elem.op = AARCH64_OP_FCMLA_ELEM;
  // A replicating load reads one element per register, so the post-increment is 1 * 4 = 4 bytes
  // for 4S, not the 16 bytes of the full register.
  static const aarch64_opcode ld1r_post =
      local_row(AARCH64_ICLASS_SIMD_LDST_SINGLE_POST, {AARCH64_OPND_LVt_AL, AARCH64_OPND_SIMD_ADDR_POST},
                {{V4S, NIL}}, AARCH64_F_OD(1));
  // Two registers of one 4-byte element each give an increment of 8. A list of one register is
  // reported as a list error carrying the required count, 2.
  static const aarch64_opcode ld2r_post =
      local_row(AARCH64_ICLASS_SIMD_LDST_SINGLE_POST, {AARCH64_OPND_LVt_AL, AARCH64_OPND_SIMD_ADDR_POST},
                {{V4S, NIL}}, AARCH64_F_OD(2));
  // This form loads whole registers and lets the list length vary, so the increment follows the
  // list given: two registers of 16 bytes make 32.
  static const aarch64_opcode ld1_post =
      local_row(AARCH64_ICLASS_SIMD_LDST_MULTIPLE_POST, {AARCH64_OPND_LVt, AARCH64_OPND_SIMD_ADDR_POST},
                {{V4S, NIL}}, AARCH64_F_OD(1));
  static const aarch64_opcode ld3 = local_row(AARCH64_ICLASS_SIMD_LDST_MULTIPLE,
                                              {AARCH64_OPND_LVt, AARCH64_OPND_SIMD_ADDR_SIMPLE}, {{V16B, NIL}},
                                              AARCH64_F_OD(3));
  // A 128-bit register holds two D elements, so lane 2 is the first invalid one.
  static const aarch64_opcode ld1_lane = local_row(AARCH64_ICLASS_SIMD_LDST_SINGLE,
                                                   {AARCH64_OPND_LEt, AARCH64_OPND_SIMD_ADDR_SIMPLE},
                                                   {{S_D, NIL}}, AARCH64_F_OD(1));
  // Each byte of the 64-bit constant must be 0x00 or 0xff. A single 0x01 byte is enough to refuse
  // the value, and this form takes no shift at all.
  static const aarch64_opcode movi_d = local_row(AARCH64_ICLASS_SIMD_MODIFIED_IMMEDIATE,
                                                 {AARCH64_OPND_Vd, AARCH64_OPND_SIMD_IMM}, {{V2D, NIL}});
  // The MSL qualifier on the immediate selects the form that shifts in ones. It accepts only
  // amounts 8 and 16, refuses LSL outright, and lets the 8-bit value be written as signed or
  // unsigned, hence -128 to 255.
  static const aarch64_opcode movi_msl = local_row(AARCH64_ICLASS_SIMD_MODIFIED_IMMEDIATE,
                                                   {AARCH64_OPND_Vd, AARCH64_OPND_SIMD_IMM_SFT},
                                                   {{V4S, AARCH64_OPND_QLF_MSL}});
  static const aarch64_opcode fmov_imm =
      local_row(AARCH64_ICLASS_FLOAT_IMMEDIATE, {AARCH64_OPND_Fd, AARCH64_OPND_FPIMM}, {{S_S, NIL}});
  // Left shifts run from 0 to the element size minus one, so 0 to 31 for S. The right shift below
  // runs from 1 to the element size, so 1 to 64 for D; there 0 is the invalid end.
  static const aarch64_opcode shl =
      local_row(AARCH64_ICLASS_SIMD_SHIFT_IMMEDIATE, {AARCH64_OPND_Vd, AARCH64_OPND_Vn, AARCH64_OPND_IMM_VLSL},
                {{V4S, V4S, V4S}});
  static const aarch64_opcode sshr =
      local_row(AARCH64_ICLASS_SIMD_SHIFT_IMMEDIATE, {AARCH64_OPND_Vd, AARCH64_OPND_Vn, AARCH64_OPND_IMM_VLSR},
                {{V2D, V2D, V2D}});
  // An 8-bit value with an optional shift by 8. For H elements 256 passes without a written shift
  // because it equals 1 shifted by 8, whereas 257 needs both bytes. B elements have no room for a
  // shifted value. The strict flag makes a register operand with a NIL qualifier a variant error
  // instead of letting it be inferred.
  static const aarch64_opcode sve_add_imm =
      local_row(AARCH64_ICLASS_SVE_SIZE_BHSD, {AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_AIMM},
                {{S_B, S_B, NIL}, {S_H, S_H, NIL}, {S_S, S_S, NIL}, {S_D, S_D, NIL}}, AARCH64_F_STRICT,
                &aarch64_feature_sve);
  // The predicate field has three bits, so p8 is the first register that cannot be encoded.
  static const aarch64_opcode sve_add_pred =
      local_row(AARCH64_ICLASS_SVE_SIZE_BHSD,
                {AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Pg3, AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Zm_5},
                {{S_S, P_M, S_S, S_S}}, AARCH64_F_STRICT, &aarch64_feature_sve);
  // The register field also has three bits, leaving z0-z7. An index selects a group of four bytes
  // within 128 bits, so there are 16 / 4 = 4 groups and index 4 fails.
  static const aarch64_opcode sve_dot_idx =
      local_row(AARCH64_ICLASS_SVE_MISC, {AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Zn, AARCH64_OPND_SVE_Zm3_INDEX},
                {{S_S, S_B, S_B}}, AARCH64_F_STRICT, &aarch64_feature_sve);
  static const aarch64_opcode ptrue =
      local_row(AARCH64_ICLASS_SVE_SIZE_BHSD, {AARCH64_OPND_SVE_Pd, AARCH64_OPND_SVE_PATTERN}, {{S_S, NIL}},
                AARCH64_F_STRICT, &aarch64_feature_sve);
  static const aarch64_opcode ldxr =
      local_row(AARCH64_ICLASS_LDST_EXCLUSIVE, {AARCH64_OPND_Rt, AARCH64_OPND_ADDR_SIMPLE}, {{AARCH64_OPND_QLF_X, NIL}});
  // Same shape as sve_add_pred, but kept as a separate, modifiable row so that the tie can be set
  // without changing the other row's case.
  static aarch64_opcode tied = local_row(AARCH64_ICLASS_SVE_SIZE_BHSD,
                                         {AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Pg3, AARCH64_OPND_SVE_Zd,
                                          AARCH64_OPND_SVE_Zm_5},
                                         {{S_S, P_M, S_S, S_S}}, AARCH64_F_STRICT, &aarch64_feature_sve);
  // Operand 2 must name the same register as operand 0. The case using this row breaks that with
  // z1 and also gives it a D size that no sequence allows; the expected record fixes which of the
  // two errors wins.
  tied.tied_operand = 2;

  // Wraps a local row in the callable that Case expects. The pointer is captured by value, so it
  // stays valid after this lambda returns.
  auto row = [](const aarch64_opcode *r) { return [r] { return r; }; };
  auto lane = [](aarch64_inst &i, int idx, unsigned regno, int64_t index, Q q) {
    i.operands[idx].reglane.regno = regno;
    i.operands[idx].reglane.index = index;
    i.operands[idx].qualifier = q;
  };
  // Always fills operand 0, where all the list rows keep their registers. It sets no lane index,
  // so a single-lane case has to add that itself.
  auto list = [](aarch64_inst &i, unsigned first, unsigned num, Q q) {
    i.operands[0].reglist.first_regno = first;
    i.operands[0].reglist.num_regs = num;
    i.operands[0].qualifier = q;
  };
  // Writeback without the pre-index flag makes a post-indexed address, here on operand 1 with base
  // x0. The "[x1]!" case passes true for both flags instead.
  auto post_imm = [](aarch64_inst &i, int amount) { addr(i, 1, 0, amount, true, false); };

  // The lambdas capture the helpers above by reference, so the table must be run within this
  // scope. Some list cases leave the address operand untouched, since their error is expected on
  // operand 0.
  std::vector<Case> cases = {
      {"fmla v0.8h, v1.8h, v2.h[8]", row(&fmla_elem),
       [&](aarch64_inst &i) { reg(i, 0, 0, V8H); reg(i, 1, 1, V8H); lane(i, 2, 2, 8, S_H); },
       {AARCH64_OPERR_OUT_OF_RANGE, 2, "register element index", 0, 7}},
      {"fmla v0.8h, v1.8h, v16.h[1]", row(&fmla_elem),
       [&](aarch64_inst &i) { reg(i, 0, 0, V8H); reg(i, 1, 1, V8H); lane(i, 2, 16, 1, S_H); },
       {AARCH64_OPERR_OUT_OF_RANGE, 2, "register number", 0, 15}},
      {"fmla v0.4s, v1.4s, v16.s[3]", row(&fmla_elem),
       [&](aarch64_inst &i) { reg(i, 0, 0, V4S); reg(i, 1, 1, V4S); lane(i, 2, 16, 3, S_S); },
       kPass},
      {"fcmla v0.4s, v1.4s, v2.s[2], #90", row(&fcmla_elem),
       [&](aarch64_inst &i) { reg(i, 0, 0, V4S); reg(i, 1, 1, V4S); lane(i, 2, 2, 2, S_S); imm(i, 3, 90); },
       {AARCH64_OPERR_OUT_OF_RANGE, 2, "register element index", 0, 1}},
      {"fcmla v0.8h, v1.8h, v2.h[3], #45", row(&fcmla_elem),
       [&](aarch64_inst &i) { reg(i, 0, 0, V8H); reg(i, 1, 1, V8H); lane(i, 2, 2, 3, S_H); imm(i, 3, 45); },
       {AARCH64_OPERR_OTHER, 3, "rotate expected to be 0, 90, 180 or 270", 0, 0}},
      {"ld1r {v0.4s}, [x0], #4", row(&ld1r_post), [&](aarch64_inst &i) { list(i, 0, 1, V4S); post_imm(i, 4); },
       kPass},
      {"ld1r {v0.4s}, [x0], #16", row(&ld1r_post), [&](aarch64_inst &i) { list(i, 0, 1, V4S); post_imm(i, 16); },
       {AARCH64_OPERR_OTHER, 1, "invalid post-increment amount", 0, 0}},
      {"ld2r {v0.4s, v1.4s}, [x0], #8", row(&ld2r_post),
       [&](aarch64_inst &i) { list(i, 0, 2, V4S); post_imm(i, 8); }, kPass},
      {"ld2r {v0.4s}, [x0], #4", row(&ld2r_post), [&](aarch64_inst &i) { list(i, 0, 1, V4S); post_imm(i, 4); },
       {AARCH64_OPERR_REG_LIST, 0, nullptr, 2, 0}},
      {"ld1 {v0.4s, v1.4s}, [x0], #32", row(&ld1_post),
       [&](aarch64_inst &i) { list(i, 0, 2, V4S); post_imm(i, 32); }, kPass},
      {"ld1 {v0.4s}, [x0], xzr", row(&ld1_post),
       [&](aarch64_inst &i) {
         list(i, 0, 1, V4S);
         // Start from a post-indexed address with offset 0, then turn the offset into a register
         // below.
         addr(i, 1, 0, 0, true, false);
         i.operands[1].addr.offset.is_reg = 1;
         // Register number 31 in this position of the encoding stands for the immediate form, so
         // xzr cannot be used as a post-increment register.
         i.operands[1].addr.offset.regno = 31;
       },
       {AARCH64_OPERR_OTHER, 1, "invalid register offset", 0, 0}},
      {"ld3 {v0.16b, v1.16b}, [x0]", row(&ld3), [&](aarch64_inst &i) { list(i, 0, 2, V16B); },
       {AARCH64_OPERR_REG_LIST, 0, nullptr, 3, 0}},
      {"ld1 {v0.d}[2], [x0]", row(&ld1_lane),
       [&](aarch64_inst &i) {
         list(i, 0, 1, S_D);
         // Without this flag the list would describe whole registers and the index would have no
         // meaning.
         i.operands[0].reglist.has_index = 1;
         i.operands[0].reglist.index = 2;
       },
       {AARCH64_OPERR_OUT_OF_RANGE, 0, "register element index", 0, 1}},
      {"movi v0.2d, #0xff00ff00ff00ff00", row(&movi_d),
       [&](aarch64_inst &i) { reg(i, 0, 0, V2D); imm(i, 1, int64_t(0xff00ff00ff00ff00ull)); }, kPass},
      {"movi v0.2d, #0x0100000000000000", row(&movi_d),
       [&](aarch64_inst &i) { reg(i, 0, 0, V2D); imm(i, 1, 0x0100000000000000ll); },
       {AARCH64_OPERR_OTHER, 1, "invalid value for immediate", 0, 0}},
      {"movi v0.2d, #0xff, lsl #8", row(&movi_d),
       [&](aarch64_inst &i) { reg(i, 0, 0, V2D); imm(i, 1, 0xff); shift(i, 1, AARCH64_MOD_LSL, 8); },
       {AARCH64_OPERR_OTHER, 1, "shift is not permitted", 0, 0}},
      {"movi v0.4s, #1, msl #16", row(&movi_msl),
       [&](aarch64_inst &i) { reg(i, 0, 0, V4S); imm(i, 1, 1); shift(i, 1, AARCH64_MOD_MSL, 16); }, kPass},
      {"movi v0.4s, #1, msl #4", row(&movi_msl),
       [&](aarch64_inst &i) { reg(i, 0, 0, V4S); imm(i, 1, 1); shift(i, 1, AARCH64_MOD_MSL, 4); },
       {AARCH64_OPERR_OTHER, 1, "shift amount must be 8 or 16", 0, 0}},
      {"movi v0.4s, #256, msl #8", row(&movi_msl),
       [&](aarch64_inst &i) { reg(i, 0, 0, V4S); imm(i, 1, 256); shift(i, 1, AARCH64_MOD_MSL, 8); },
       {AARCH64_OPERR_OUT_OF_RANGE, 1, "immediate value", -128, 255}},
      {"movi v0.4s, #1, lsl #8 on an MSL form", row(&movi_msl),
       [&](aarch64_inst &i) { reg(i, 0, 0, V4S); imm(i, 1, 1); shift(i, 1, AARCH64_MOD_LSL, 8); },
       {AARCH64_OPERR_OTHER, 1, "invalid shift operator", 0, 0}},
      {"fmov s0, #3 (not a float)", row(&fmov_imm), [&](aarch64_inst &i) { reg(i, 0, 0, S_S); imm(i, 1, 3); },
       {AARCH64_OPERR_OTHER, 1, "floating-point immediate expected", 0, 0}},
      {"shl v0.4s, v1.4s, #32", row(&shl),
       [&](aarch64_inst &i) { reg(i, 0, 0, V4S); reg(i, 1, 1, V4S); imm(i, 2, 32); },
       {AARCH64_OPERR_OUT_OF_RANGE, 2, "immediate value", 0, 31}},
      {"sshr v0.2d, v1.2d, #0", row(&sshr),
       [&](aarch64_inst &i) { reg(i, 0, 0, V2D); reg(i, 1, 1, V2D); imm(i, 2, 0); },
       {AARCH64_OPERR_OUT_OF_RANGE, 2, "immediate value", 1, 64}},
      {"add z0.b, z0.b, #1, lsl #8", row(&sve_add_imm),
       [&](aarch64_inst &i) { reg(i, 0, 0, S_B); reg(i, 1, 0, S_B); imm(i, 2, 1); shift(i, 2, AARCH64_MOD_LSL, 8); },
       {AARCH64_OPERR_OTHER, 2, "no shift amount allowed for 8-bit constants", 0, 0}},
      {"add z0.h, z0.h, #256", row(&sve_add_imm),
       [&](aarch64_inst &i) { reg(i, 0, 0, S_H); reg(i, 1, 0, S_H); imm(i, 2, 256); shift(i, 2, AARCH64_MOD_LSL, 0, false); },
       kPass},
      {"add z0.h, z0.h, #257", row(&sve_add_imm),
       [&](aarch64_inst &i) { reg(i, 0, 0, S_H); reg(i, 1, 0, S_H); imm(i, 2, 257); shift(i, 2, AARCH64_MOD_LSL, 0, false); },
       {AARCH64_OPERR_OTHER, 2, "invalid arithmetic immediate", 0, 0}},
      {"add z0.h, z0.h, #1, lsl #4", row(&sve_add_imm),
       [&](aarch64_inst &i) { reg(i, 0, 0, S_H); reg(i, 1, 0, S_H); imm(i, 2, 1); shift(i, 2, AARCH64_MOD_LSL, 4); },
       {AARCH64_OPERR_OTHER, 2, "shift amount must be 0 or 8", 0, 0}},
      {"add z0.b, z0.b, #256", row(&sve_add_imm),
       [&](aarch64_inst &i) { reg(i, 0, 0, S_B); reg(i, 1, 0, S_B); imm(i, 2, 256); shift(i, 2, AARCH64_MOD_LSL, 0, false); },
       {AARCH64_OPERR_OTHER, 2, "immediate too big for element size", 0, 0}},
      {"add z0.b, z0.b without the immediate's NIL (strict)", row(&sve_add_imm),
       [&](aarch64_inst &i) { reg(i, 0, 0, S_B); reg(i, 1, 0, NIL); imm(i, 2, 1); shift(i, 2, AARCH64_MOD_LSL, 0, false); },
       {AARCH64_OPERR_INVALID_VARIANT, -1, nullptr, 0, 0}},
      {"add z0.s, p8/m, z0.s, z1.s", row(&sve_add_pred),
       [&](aarch64_inst &i) { reg(i, 0, 0, S_S); reg(i, 1, 8, P_M); reg(i, 2, 0, S_S); reg(i, 3, 1, S_S); },
       {AARCH64_OPERR_OTHER, 1, "p0-p7 expected", 0, 0}},
      {"sdot z0.s, z1.b, z8.b[0]", row(&sve_dot_idx),
       [&](aarch64_inst &i) { reg(i, 0, 0, S_S); reg(i, 1, 1, S_B); lane(i, 2, 8, 0, S_B); },
       {AARCH64_OPERR_OTHER, 2, "z0-z7 expected", 0, 0}},
      {"sdot z0.s, z1.b, z7.b[4]", row(&sve_dot_idx),
       [&](aarch64_inst &i) { reg(i, 0, 0, S_S); reg(i, 1, 1, S_B); lane(i, 2, 7, 4, S_B); },
       {AARCH64_OPERR_OUT_OF_RANGE, 2, "register element index", 0, 3}},
      {"ptrue p0.s, #31", row(&ptrue), [&](aarch64_inst &i) { reg(i, 0, 0, S_S); imm(i, 1, 31); }, kPass},
      {"ptrue p0.s, #40 (a pattern wider than its field)", row(&ptrue),
       [&](aarch64_inst &i) { reg(i, 0, 0, S_S); imm(i, 1, 40); },
       {AARCH64_OPERR_OUT_OF_RANGE, 1, "immediate value", 0, 31}},
      {"ldxr x0, [x1]! (a class without writeback)", row(&ldxr),
       [&](aarch64_inst &i) { reg(i, 0, 0, AARCH64_OPND_QLF_X); addr(i, 1, 1, 0, true, true); },
       {AARCH64_OPERR_SYNTAX, 1, "unexpected address writeback", 0, 0}},
      {"untied operand reported before the variant", row(&tied),
       [&](aarch64_inst &i) { reg(i, 0, 0, S_S); reg(i, 1, 0, P_M); reg(i, 2, 1, S_D); reg(i, 3, 1, S_S); },
       {AARCH64_OPERR_UNTIED_OPERAND, 2, nullptr, 0, 0}},
  };
  run_cases(cases);
}

// On success every operand carries the qualifier of the matched sequence.
TEST(EngineChecks, MatchedQualifiersAreFilledIn) {
  const aarch64_opcode *row = add_sft();
  ASSERT_TRUE(row);
  // Only operand 0 is given a qualifier below; the engine has to work out the others from it.
  aarch64_inst inst = make_inst(row);
  reg(inst, 0, 0, X);
  reg(inst, 1, 1);
  reg(inst, 2, 2);
  // The operator is marked as not written, as in a plain "add x0, x1, x2", so the shift rules do
  // not get in the way.
  shift(inst, 2, AARCH64_MOD_LSL, 0, false);
  // The error record is optional: a caller that needs only the verdict may pass null.
  ASSERT_EQ(aarch64_match_operands_constraint(&inst, nullptr), 1);
  // X on operand 0 fits only the all-X sequence of this row, so both source registers must come
  // back as X. Code that runs after a successful match can therefore read the qualifiers straight
  // from the instruction.
  EXPECT_EQ(inst.operands[1].qualifier, X);
  EXPECT_EQ(inst.operands[2].qualifier, X);
}

}  // namespace
