// MOVPRFX sequences: the instruction after a MOVPRFX is checked against it,
// violations are non-fatal warnings, and the state closes after one
// instruction.  SVE rows of our own carry the constraint bits.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_helpers.h"
#include "opcodes/aarch64.h"

namespace {

using engine_test::find_row;
using engine_test::make_inst;
using Q = aarch64_opnd_qualifier;

// The qualifiers carry the element size (S_B, S_S, S_D) or, for a predicate, its mode. NIL means
// that none was given, which the cases below use both for a MOVPRFX without a size and for a
// predicate that is not marked as merging.
constexpr Q NIL = AARCH64_OPND_QLF_NIL, S_B = AARCH64_OPND_QLF_S_B, S_S = AARCH64_OPND_QLF_S_S,
            S_D = AARCH64_OPND_QLF_S_D, P_M = AARCH64_OPND_QLF_P_M, P_Z = AARCH64_OPND_QLF_P_Z;

// test_row supplies the operand list with no qualifier sequences, and the name and constraint bits
// are written over its result. The row keeps the pointer to the feature set, so that set has to
// outlive the row. The default makes a row count as SVE; kIntAdd passes the v8 set to get one that
// does not.
aarch64_opcode sve_row(const char *name, std::initializer_list<aarch64_opnd> operands, uint64_t flags,
                       uint32_t constraints, const aarch64_feature_set *features = &aarch64_feature_sve) {
  aarch64_opcode row = engine_test::test_row(operands, {}, AARCH64_ICLASS_MISC, flags, features);
  row.name = name;
  row.constraints = constraints;
  return row;
}

// An opener has both the AARCH64_F_SCAN flag and the MOVPRFX constraint. The followers below have
// at most the constraint, which marks them as able to take a prefix but does not start a sequence.
const aarch64_opcode kMovprfx =
    sve_row("movprfx", {AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Zn}, AARCH64_F_SCAN, AARCH64_C_SCAN_MOVPRFX);
const aarch64_opcode kMovprfxPred = sve_row("movprfx", {AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Pg3, AARCH64_OPND_SVE_Zn},
                                            AARCH64_F_SCAN, AARCH64_C_SCAN_MOVPRFX);
// Zd is listed in slots 0 and 2, which makes the form destructive. A register number given to one
// slot has to be given to the other as well.
const aarch64_opcode kAddPred = sve_row(
    "add", {AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Pg3, AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Zm_5}, 0,
    AARCH64_C_SCAN_MOVPRFX);
const aarch64_opcode kAddUnpred =
    sve_row("add", {AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Zn, AARCH64_OPND_SVE_Zm_16}, 0, 0);
// This differs from kAddUnpred only in the constraint bit. With the bit set the row passes the
// test for a compatible instruction, so the later demand for a predicated one can be reached.
const aarch64_opcode kAddUnpredC =
    sve_row("add", {AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Zn, AARCH64_OPND_SVE_Zm_16}, 0, AARCH64_C_SCAN_MOVPRFX);
const aarch64_opcode kClasta = sve_row(
    "clasta", {AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Pg3, AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Zm_5}, 0,
    AARCH64_C_SCAN_MOVPRFX);
// AARCH64_C_MAX_ELEM makes the widest element among the operands count as the instruction's size,
// instead of that of the destination alone.
const aarch64_opcode kFcvtWide = sve_row(
    "fcvt", {AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Pg3, AARCH64_OPND_SVE_Zn}, 0,
    AARCH64_C_SCAN_MOVPRFX | AARCH64_C_MAX_ELEM);
// Slot 2 is Zn here, not a second Zd. That lets a case name the prefixed register as a source
// without also making it the destination, or the other way round.
const aarch64_opcode kMla = sve_row(
    "mla", {AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Pg3, AARCH64_OPND_SVE_Zn, AARCH64_OPND_SVE_Zm_16}, 0,
    AARCH64_C_SCAN_MOVPRFX);
const aarch64_opcode kIntAdd =
    sve_row("add", {AARCH64_OPND_Rd, AARCH64_OPND_Rn, AARCH64_OPND_Rm}, 0, 0, &aarch64_feature_v8);

// One operand of a test instruction, reduced to the two values the cases vary. The operand's type
// comes from the row.
struct Op {
  unsigned regno;
  Q qualifier;
};

// Fills the operands by position, so the list must follow the row's operand order and must not be
// longer than the operand array. Slots past the end of the list stay as make_inst left them.
aarch64_inst build(const aarch64_opcode *row, std::initializer_list<Op> ops) {
  aarch64_inst inst = make_inst(row);
  int i = 0;
  for (const Op &o : ops) {
    inst.operands[i].reg.regno = o.regno;
    inst.operands[i].qualifier = o.qualifier;
    ++i;
  }
  return inst;
}

// One instruction and what the check should say about it. A null message means that no diagnostic
// is expected, and index is then not looked at, so the 0 in those steps is filler. With a message,
// index is the operand blamed, or -1 when the complaint is about the whole instruction.
struct Step {
  aarch64_inst inst;
  aarch64_err_type want;
  const char *message;
  int index;
};

struct Case {
  const char *what;
  std::vector<Step> steps;
};

// Feeds the steps in order through one shared sequence state, so each result depends on the steps
// before it. The error record is new for each step; otherwise a warning from one step would still
// be there when the next is expected to be quiet.
void run(const Case &c) {
  aarch64_instr_sequence seq{};
  for (size_t s = 0; s < c.steps.size(); ++s) {
    const Step &step = c.steps[s];
    aarch64_operand_error err{};
    const aarch64_err_type res = verify_constraints(&step.inst, 0, 0, true, &err, &seq);
    EXPECT_EQ(res, step.want) << c.what << " step " << s;
    // A violation returns the wanted error code and also fills the record as a syntax error marked
    // non-fatal. A step without a message must leave the kind at NIL, and the text is printed only
    // if it is non-null.
    if (step.message) {
      EXPECT_EQ(err.kind, AARCH64_OPERR_SYNTAX) << c.what << " step " << s;
      EXPECT_STREQ(err.error, step.message) << c.what << " step " << s;
      EXPECT_EQ(err.index, step.index) << c.what << " step " << s;
      EXPECT_TRUE(err.non_fatal) << c.what << " step " << s;
    } else {
      EXPECT_EQ(err.kind, AARCH64_OPERR_NIL) << c.what << " step " << s << ": " << (err.error ? err.error : "");
    }
  }
  // Resetting with a null instruction must leave no opener and no recorded instructions, whichever
  // step the case ended on.
  init_insn_sequence(nullptr, &seq);
  EXPECT_EQ(seq.instr, nullptr);
  EXPECT_EQ(seq.current_insns, nullptr);
}

TEST(EngineSequence, MovprfxFollowers) {
  // This prefix has neither a size nor a predicate, so a follower with .s or .b elements and
  // whatever predicate is accepted. Cases that use it are about the destination register or the
  // kind of instruction.
  const aarch64_inst prfx = build(&kMovprfx, {{0, NIL}, {1, NIL}});
  // The predicated prefixes differ in size and predicate so that a case can break one rule at a
  // time. For example, prfx_b_p1 matches the clasta step in both size and predicate number,
  // leaving only the missing merging mode to complain about.
  const aarch64_inst prfx_s_p1 = build(&kMovprfxPred, {{0, S_S}, {1, P_M}, {1, S_S}});
  const aarch64_inst prfx_b_p1 = build(&kMovprfxPred, {{0, S_B}, {1, P_M}, {1, S_B}});
  const aarch64_inst prfx_d_p0 = build(&kMovprfxPred, {{0, S_D}, {0, P_M}, {1, S_D}});
  const aarch64_inst add_z0 = build(&kAddPred, {{0, S_S}, {0, P_M}, {0, S_S}, {2, S_S}});
  const aarch64_inst nop_like = build(&kIntAdd, {{0, NIL}, {1, NIL}, {2, NIL}});
  // Several cases need a third step to show the state left behind. After the unpredicated add is
  // refused, add_z0 passes, so a violation also closes the sequence. After two prefixes the second
  // becomes the opener: the last add uses p2, and the complaint about its predicate can only come
  // from comparing with p1 of the second prefix, since the first has none. For the widest element,
  // fcvt z0.s, p0/m, z3.d counts as .d and so agrees with the .d prefix.
  const std::vector<Case> cases = {
      {"destructive add uses z0 twice",
       {{prfx, AARCH64_ERR_OK, nullptr, 0}, {add_z0, AARCH64_ERR_OK, nullptr, 0}}},
      {"unpredicated add does not take a prefix",
       {{prfx, AARCH64_ERR_OK, nullptr, 0},
        {build(&kAddUnpred, {{1, S_S}, {1, S_S}, {2, S_S}}), AARCH64_ERR_VFI,
         "SVE `movprfx' compatible instruction expected", -1},
        {add_z0, AARCH64_ERR_OK, nullptr, 0}}},
      {"other predicate",
       {{prfx_s_p1, AARCH64_ERR_OK, nullptr, 0},
        {build(&kAddPred, {{0, S_S}, {2, P_M}, {0, S_S}, {2, S_S}}), AARCH64_ERR_VFI,
         "predicate register differs from that in preceding `movprfx'", 1}}},
      {"zeroing predicate after a predicated prefix",
       {{prfx_b_p1, AARCH64_ERR_OK, nullptr, 0},
        {build(&kClasta, {{0, S_B}, {1, NIL}, {0, S_B}, {2, S_B}}), AARCH64_ERR_VFI,
         "merging predicate expected due to preceding `movprfx'", 1}}},
      {"any predicate after an unpredicated prefix",
       {{prfx, AARCH64_ERR_OK, nullptr, 0}, {build(&kClasta, {{0, S_B}, {1, NIL}, {0, S_B}, {2, S_B}}), AARCH64_ERR_OK, nullptr, 0}}},
      {"predicated prefix needs a predicated instruction",
       {{prfx_s_p1, AARCH64_ERR_OK, nullptr, 0},
        {build(&kAddUnpredC, {{0, S_S}, {0, S_S}, {2, S_S}}), AARCH64_ERR_VFI,
         "predicated instruction expected after `movprfx'", -1}}},
      {"non-SVE instruction",
       {{prfx, AARCH64_ERR_OK, nullptr, 0}, {nop_like, AARCH64_ERR_VFI, "SVE instruction expected after `movprfx'", -1}}},
      {"two prefixes in a row",
       {{prfx, AARCH64_ERR_OK, nullptr, 0},
        {prfx_s_p1, AARCH64_ERR_VFI, "instruction opens new dependency sequence without ending previous one", -1},
        {build(&kAddPred, {{0, S_S}, {2, P_M}, {0, S_S}, {2, S_S}}), AARCH64_ERR_VFI,
         "predicate register differs from that in preceding `movprfx'", 1}}},
      {"element size differs",
       {{prfx_d_p0, AARCH64_ERR_OK, nullptr, 0},
        {build(&kAddPred, {{0, S_S}, {0, P_M}, {0, S_S}, {2, S_S}}), AARCH64_ERR_VFI,
         "register size not compatible with previous `movprfx'", 0}}},
      {"widest element decides for a converting form",
       {{prfx_d_p0, AARCH64_ERR_OK, nullptr, 0},
        {build(&kFcvtWide, {{0, S_S}, {0, P_M}, {3, S_D}}), AARCH64_ERR_OK, nullptr, 0}}},
      {"prefixed register unused",
       {{prfx, AARCH64_ERR_OK, nullptr, 0},
        {build(&kAddPred, {{4, S_S}, {0, P_M}, {4, S_S}, {2, S_S}}), AARCH64_ERR_VFI,
         "output register of preceding `movprfx' not used in current instruction", 0}}},
      {"prefixed register only read",
       {{prfx, AARCH64_ERR_OK, nullptr, 0},
        {build(&kMla, {{4, S_S}, {0, P_M}, {0, S_S}, {2, S_S}}), AARCH64_ERR_VFI,
         "output register of preceding `movprfx' expected as output", 0}}},
      {"prefixed register read again",
       {{prfx, AARCH64_ERR_OK, nullptr, 0},
        {build(&kMla, {{0, S_S}, {0, P_M}, {1, S_S}, {0, S_S}}), AARCH64_ERR_VFI,
         "output register of preceding `movprfx' used as input", 3}}},
      {"sequence closes after one instruction",
       {{prfx, AARCH64_ERR_OK, nullptr, 0}, {add_z0, AARCH64_ERR_OK, nullptr, 0}, {nop_like, AARCH64_ERR_OK, nullptr, 0}}},
  };
  for (const Case &c : cases) run(c);
}

// The same pair passes in run, where the encoding argument is true. With it false, the second call
// reports the open sequence instead of checking the add against the prefix, and drops the state.
// The opener is accepted with a null error record because it has nothing to report.
TEST(EngineSequence, DecoderReportsAnOpenSequence) {
  aarch64_instr_sequence seq{};
  const aarch64_inst prfx = build(&kMovprfx, {{0, NIL}, {1, NIL}});
  const aarch64_inst add_z0 = build(&kAddPred, {{0, S_S}, {0, P_M}, {0, S_S}, {2, S_S}});
  EXPECT_EQ(verify_constraints(&prfx, 0, 0, false, nullptr, &seq), AARCH64_ERR_OK);
  aarch64_operand_error err{};
  EXPECT_EQ(verify_constraints(&add_z0, 0, 0, false, &err, &seq), AARCH64_ERR_VFI);
  EXPECT_STREQ(err.error, "previous `movprfx' sequence not closed");
  EXPECT_EQ(seq.instr, nullptr);
}

// The encoder runs the sequence check for every instruction with operands;
// the warning comes back with a successful encoding.
TEST(EngineSequence, EncoderPassesWarningsThrough) {
  // Copies are changed because the shared rows are const and have no opcode bits, mask or
  // instruction class that the encoder could work with.
  aarch64_opcode movprfx = kMovprfx;
  movprfx.opcode = 0x0420bc00;
  movprfx.mask = 0xfffffc00;
  movprfx.iclass = AARCH64_ICLASS_SVE_MISC;
  aarch64_opcode add = kAddUnpred;
  add.opcode = 0x04200000;
  add.mask = 0xff20fc00;
  add.iclass = AARCH64_ICLASS_SVE_SIZE_BHSD;
  // The order matters: the index of the matching sequence is the value expected in the size field.
  // S_S is at index 2, so the field in bits 23:22 should hold 2.
  const Q sizes[] = {S_B, AARCH64_OPND_QLF_S_H, S_S, S_D};
  for (int v = 0; v < 4; ++v)
    for (int i = 0; i < 3; ++i) add.qualifiers_list[v][i] = sizes[v];
  aarch64_instr_sequence seq{};
  uint32_t word = 0;
  aarch64_inst a = build(&movprfx, {{0, NIL}, {1, NIL}});
  // Source z1 goes in at bit 5, adding 0x20 to 0x0420bc00. Success must also leave the sequence
  // open, since the next encoding is checked against it.
  ASSERT_TRUE(aarch64_opcode_encode(&movprfx, &a, &word, nullptr, nullptr, &seq));
  EXPECT_EQ(word, 0x0420bc20u);
  EXPECT_NE(seq.instr, nullptr);
  aarch64_inst b = build(&add, {{0, S_S}, {0, S_S}, {2, S_S}});
  aarch64_operand_error err{};
  // The add has no MOVPRFX constraint, so it draws the warning, yet the call still returns true
  // and writes the word. That word is 0x04200000 plus 2 << 22 for the size and 2 << 16 for z2,
  // which gives 0x04a20000. The warning closes the sequence.
  ASSERT_TRUE(aarch64_opcode_encode(&add, &b, &word, nullptr, &err, &seq));
  EXPECT_EQ(word, 0x04a20000u);
  EXPECT_STREQ(err.error, "SVE `movprfx' compatible instruction expected");
  EXPECT_TRUE(err.non_fatal);
  EXPECT_EQ(seq.instr, nullptr);
  init_insn_sequence(nullptr, &seq);
}

// The same rules through the encoder with the table's SVE rows.  The MOVPRFX
// rows are the openers; a copy carries the constraint that makes them one.
TEST(EngineSequence, TableRowsThroughTheEncoder) {
  const aarch64_opcode *prfx_row = find_row("movprfx", {AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Pg3, AARCH64_OPND_SVE_Zn});
  const aarch64_opcode *add_pred = find_row(
      "add", {AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Pg3, AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Zm_5});
  ASSERT_TRUE(prfx_row && add_pred);
  // The constraint is added to a local copy, which leaves the shared table row unchanged for other
  // tests. The copy has to stay alive while instructions built from it are in use.
  aarch64_opcode opener = *prfx_row;
  opener.constraints |= AARCH64_C_SCAN_MOVPRFX;

  // Hides the outer Case inside this test. The prefix registers are fixed at z0, p1 and z1, so a
  // row varies only the two sizes, the predicate of the add and its destination.
  struct Case {
    const char *what;
    Q prfx_size, add_size;
    unsigned add_pred_reg, add_dest;
    const char *message;
  };
  const Case cases[] = {
      {"movprfx z0.s, p1/m, z1.s; add z0.s, p1/m, z0.s, z2.s", S_S, S_S, 1, 0, nullptr},
      {"movprfx z0.s, p1/m, z1.s; add z0.s, p2/m, z0.s, z2.s", S_S, S_S, 2, 0,
       "predicate register differs from that in preceding `movprfx'"},
      {"movprfx z0.d, p1/m, z1.d; add z0.s, p1/m, z0.s, z2.s", S_D, S_S, 1, 0,
       "register size not compatible with previous `movprfx'"},
      {"movprfx z0.s, p1/m, z1.s; add z3.s, p1/m, z3.s, z2.s", S_S, S_S, 1, 3,
       "output register of preceding `movprfx' not used in current instruction"},
  };
  for (const Case &c : cases) {
    aarch64_instr_sequence seq{};
    uint32_t word = 0;
    aarch64_inst a = build(&opener, {{0, c.prfx_size}, {1, P_M}, {1, c.prfx_size}});
    ASSERT_TRUE(aarch64_opcode_encode(&opener, &a, &word, nullptr, nullptr, &seq)) << c.what;
    // The destination is given twice because the row is destructive. Using z3 for both slots in
    // the last case leaves z0 out of the add entirely, which is what the expected message reports.
    aarch64_inst b = build(add_pred, {{c.add_dest, c.add_size}, {c.add_pred_reg, P_M}, {c.add_dest, c.add_size},
                                      {2, c.add_size}});
    aarch64_operand_error err{};
    ASSERT_TRUE(aarch64_opcode_encode(add_pred, &b, &word, nullptr, &err, &seq)) << c.what;
    if (c.message) {
      EXPECT_STREQ(err.error, c.message) << c.what;
      EXPECT_TRUE(err.non_fatal) << c.what;
    } else {
      EXPECT_EQ(err.kind, AARCH64_OPERR_NIL) << c.what;
    }
    // The follower must close the sequence whether it matched or drew a warning.
    EXPECT_EQ(seq.instr, nullptr) << c.what;
    init_insn_sequence(nullptr, &seq);
  }
}

}  // namespace
