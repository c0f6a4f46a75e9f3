// Every system register and every IC, DC, AT, TLBI and prediction-restriction
// operation, encoded through the MRS/MSR/SYS-alias rows and the encoder, must
// give the word the reference assembler gives for the same text.  The
// printer must name each register back.  Reviewed exceptions are listed in
// engine_exceptions.txt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_helpers.h"
#include "opcodes/aarch64.h"

namespace {

using engine_test::find_row;
using engine_test::make_inst;

// Encodes system registers, system operations and PSTATE fields and compares the words with those
// of the reference assembler. The encoding tests walk a table up to its null name, fill an
// instruction from make_inst, encode it, and store the word beside the matching assembly text in a
// Case. compare_with_reference then sends all texts in one call and matches the results by
// position. The extension test works the other way round: it lowers the architecture level and
// expects a refusal. The printer test needs no reference, as it compares the printed name with the
// table.
const std::string kSysAttrs = std::string(engine_test::kBaseAttrs) +
                              ",+rand,+spe,+ras,+predres,+ccdp,+ssbs,+sb,+lor,+pan,+rdm";

struct Case {
  // The text and the word must describe the same instruction; the tests build them separately, so
  // a register number changed in one has to change in the other.
  std::string text;
  uint32_t word;
};

void compare_with_reference(const std::vector<Case> &cases) {
  const auto exceptions = engine_test::load_exceptions();
  std::vector<std::string> lines;
  for (const Case &c : cases) lines.push_back(c.text);
  const auto ref = engine_test::llvm_mc_words(lines, kSysAttrs);
  // Results are paired with cases by index, so a differing count would compare unrelated lines.
  ASSERT_EQ(ref.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    if (exceptions.count(c.text)) {
      // A listed difference must still be one.
      EXPECT_TRUE(!ref[i] || *ref[i] != c.word) << c.text << ": listed as an exception but now agrees";
      continue;
    }
    // Needed before the dereference below. It also leaves the function, so cases after the first
    // refusal are not compared in that run.
    ASSERT_TRUE(ref[i].has_value()) << c.text << ": refused by the reference";
    EXPECT_EQ(c.word, *ref[i]) << c.text << std::hex << ": ours 0x" << c.word << ", reference 0x" << *ref[i];
  }
}

TEST(SysregEncodings, EveryRegisterMatchesTheReference) {
  const aarch64_opcode *mrs = find_row("mrs", {AARCH64_OPND_Rt, AARCH64_OPND_SYSREG});
  const aarch64_opcode *msr = find_row("msr", {AARCH64_OPND_SYSREG, AARCH64_OPND_Rt});
  ASSERT_TRUE(mrs && msr);
  std::vector<Case> cases;
  int count = 0;
  for (const aarch64_sys_reg *sr = aarch64_sys_regs; sr->name; ++sr, ++count) {
    // Write-only registers cannot be read: use MSR for them.
    const bool write = sr->flags & AARCH64_SYSREG_F_REG_WRITE;
    const aarch64_opcode *row = write ? msr : mrs;
    aarch64_inst inst = make_inst(row);
    // Position of the system register among the operands: MRS has Rt at 0 and the register at 1,
    // MSR the reverse. The general register is then at 1 - reg_idx.
    const int reg_idx = write ? 0 : 1;
    // Register 3 is the x3 written in the text below.
    inst.operands[1 - reg_idx].reg.regno = 3;
    inst.operands[reg_idx].sysreg.value = sr->value;
    inst.operands[reg_idx].sysreg.flags = sr->flags;
    aarch64_operand_error err{};
    uint32_t word = 0;
    aarch64_instr_sequence seq{};
    ASSERT_TRUE(aarch64_opcode_encode(row, &inst, &word, nullptr, &err, &seq)) << sr->name;
    // Checked besides the return value, so a register that encodes but leaves a diagnostic behind
    // still fails.
    EXPECT_EQ(err.kind, AARCH64_OPERR_NIL) << sr->name;
    cases.push_back({write ? std::string("msr ") + sr->name + ", x3" : std::string("mrs x3, ") + sr->name, word});
  }
  // Pins the table's length, so a lost register is noticed even though the loop would simply run
  // shorter.
  EXPECT_EQ(count, 405);
  compare_with_reference(cases);
}

TEST(SysregEncodings, EveryOperationMatchesTheReference) {
  struct Table {
    const char *mnemonic;
    aarch64_opnd operand;
    const aarch64_sys_ins_reg *rows;
    int count;
  };
  const Table tables[] = {
      {"ic", AARCH64_OPND_SYSREG_IC, aarch64_sys_regs_ic, 3},
      {"dc", AARCH64_OPND_SYSREG_DC, aarch64_sys_regs_dc, 28},
      {"at", AARCH64_OPND_SYSREG_AT, aarch64_sys_regs_at, 14},
      {"tlbi", AARCH64_OPND_SYSREG_TLBI, aarch64_sys_regs_tlbi, 78},
  };
  std::vector<Case> cases;
  for (const Table &t : tables) {
    // The operand kinds are part of the lookup, as the mnemonic alone need not identify the row.
    const aarch64_opcode *row = find_row(t.mnemonic, {t.operand, AARCH64_OPND_Rt_SYS});
    ASSERT_TRUE(row) << t.mnemonic;
    int count = 0;
    for (const aarch64_sys_ins_reg *op = t.rows; op->name; ++op, ++count) {
      const bool xt = op->flags & AARCH64_SYSREG_F_HASXT;
      aarch64_inst inst = make_inst(row);
      inst.operands[0].sysins_op = op;
      // An operation without a register operand is encoded with number 31, and the operand is
      // marked absent to match a text without ", x3".
      inst.operands[1].reg.regno = xt ? 3 : 31;
      inst.operands[1].present = xt;
      uint32_t word = 0;
      aarch64_instr_sequence seq{};
      ASSERT_TRUE(aarch64_opcode_encode(row, &inst, &word, nullptr, nullptr, &seq)) << op->name;
      cases.push_back({std::string(t.mnemonic) + " " + op->name + (xt ? ", x3" : ""), word});
    }
    EXPECT_EQ(count, t.count) << t.mnemonic;
  }
  // The one prediction-restriction operation, through its three instructions.
  ASSERT_TRUE(aarch64_sys_regs_sr[0].name && !aarch64_sys_regs_sr[1].name);
  for (const char *mnemonic : {"cfp", "dvp", "cpp"}) {
    const aarch64_opcode *row = find_row(mnemonic, {AARCH64_OPND_SYSREG_SR, AARCH64_OPND_Rt});
    ASSERT_TRUE(row) << mnemonic;
    aarch64_inst inst = make_inst(row);
    inst.operands[0].sysins_op = &aarch64_sys_regs_sr[0];
    // Set without looking at AARCH64_SYSREG_F_HASXT, since the text for these three always names
    // x3.
    inst.operands[1].reg.regno = 3;
    uint32_t word = 0;
    aarch64_instr_sequence seq{};
    ASSERT_TRUE(aarch64_opcode_encode(row, &inst, &word, nullptr, nullptr, &seq)) << mnemonic;
    cases.push_back({std::string(mnemonic) + " rctx, x3", word});
  }
  compare_with_reference(cases);
}

TEST(SysregEncodings, EveryPstateFieldMatchesTheReference) {
  const aarch64_opcode *msr = find_row("msr", {AARCH64_OPND_PSTATEFIELD, AARCH64_OPND_UIMM4});
  ASSERT_TRUE(msr);
  std::vector<Case> cases;
  int count = 0;
  for (const aarch64_sys_reg *field = aarch64_pstatefields; field->name; ++field, ++count) {
    aarch64_inst inst = make_inst(msr);
    inst.operands[0].pstatefield = field->value;
    // Matches the "#1" in the text.
    inst.operands[1].imm.value = 1;
    uint32_t word = 0;
    aarch64_instr_sequence seq{};
    ASSERT_TRUE(aarch64_opcode_encode(msr, &inst, &word, nullptr, nullptr, &seq)) << field->name;
    cases.push_back({std::string("msr ") + field->name + ", #1", word});
    char buf[128];
    // The 0 after inst.operands selects the first operand, the field itself, so the buffer must
    // hold just its name.
    aarch64_print_operand(buf, sizeof buf, 0, msr, inst.operands, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(std::string(buf), field->name);
  }
  EXPECT_EQ(count, 8);
  compare_with_reference(cases);
}

// The architecture level just below what each requirement needs, as the
// reference names it; the reference must refuse the name there.
const char *arch_lacking(aarch64_feature_set need) {
  // A requirement can hold several bits, so the tests run from the newest level down and the first
  // hit wins. For AARCH64_FEATURE_V8_4 with AARCH64_FEATURE_V8_2 the answer is "armv8.3-a";
  // testing the older bit first would give "armv8.1-a".
  if (need & (AARCH64_FEATURE_SVE | AARCH64_FEATURE_MEMTAG | AARCH64_FEATURE_RNG | AARCH64_FEATURE_PROFILE))
    return "armv8.6-a";
  if (need & (AARCH64_FEATURE_SSBS | AARCH64_FEATURE_SCXTNUM | AARCH64_FEATURE_ID_PFR2 | AARCH64_FEATURE_PREDRES |
              AARCH64_FEATURE_CVADP))
    return "armv8.4-a";
  if (need & AARCH64_FEATURE_V8_4) return "armv8.3-a";
  if (need & AARCH64_FEATURE_V8_3) return "armv8.2-a";
  if (need & (AARCH64_FEATURE_V8_2 | AARCH64_FEATURE_RAS)) return "armv8.1-a";
  return "armv8-a";
}

// The one feature among these that makes a system operation available.
aarch64_feature_set sys_ins_requirement(const aarch64_sys_ins_reg *op) {
  // Each feature is offered alone, and the first that suffices is returned. An operation that none
  // of them enables gives 0, which the caller rejects.
  for (aarch64_feature_set f : {AARCH64_FEATURE_V8_2, AARCH64_FEATURE_CVADP, AARCH64_FEATURE_MEMTAG,
                                AARCH64_FEATURE_V8_4, AARCH64_FEATURE_PREDRES})
    if (aarch64_sys_ins_reg_supported_p(f, op)) return f;
  return 0;
}

TEST(SysregEncodings, ExtensionsAreRefusedWithoutTheirFeatures) {
  const auto exceptions = engine_test::load_exceptions();
  std::vector<std::string> lines;  // pairs: the .arch line, then the statement
  std::vector<std::string> texts;
  auto add = [&](const std::string &text, aarch64_feature_set need) {
    lines.push_back(std::string(".arch ") + arch_lacking(need));
    lines.push_back(text);
    texts.push_back(text);
  };
  for (const aarch64_sys_reg *sr = aarch64_sys_regs; sr->name; ++sr) {
    if (!(sr->flags & AARCH64_SYSREG_F_ARCHEXT)) continue;
    // Without a feature, arch_lacking would fall through to "armv8-a" and the refusal would say
    // nothing about the table entry.
    ASSERT_NE(sr->features, 0u) << sr->name;
    const bool write = sr->flags & AARCH64_SYSREG_F_REG_WRITE;
    add(write ? std::string("msr ") + sr->name + ", x3" : std::string("mrs x3, ") + sr->name, sr->features);
  }
  // The prediction-restriction table is tried through "cfp" alone.
  const struct {
    const char *mnemonic;
    const aarch64_sys_ins_reg *rows;
  } tables[] = {{"dc", aarch64_sys_regs_dc}, {"at", aarch64_sys_regs_at}, {"tlbi", aarch64_sys_regs_tlbi},
                {"cfp", aarch64_sys_regs_sr}};
  for (const auto &t : tables) {
    for (const aarch64_sys_ins_reg *op = t.rows; op->name; ++op) {
      if (!(op->flags & AARCH64_SYSREG_F_ARCHEXT)) continue;
      const aarch64_feature_set need = sys_ins_requirement(op);
      ASSERT_NE(need, 0u) << op->name;
      const bool xt = op->flags & AARCH64_SYSREG_F_HASXT;
      add(std::string(t.mnemonic) + " " + op->name + (xt ? ", x3" : ""), need);
    }
  }
  // kSysAttrs is not passed here, because it names extensions such as +ssbs that this test needs
  // switched off.
  const auto ref = engine_test::llvm_mc_words(lines, "");
  ASSERT_EQ(ref.size(), lines.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // The "feature: " prefix keeps these entries apart from the encoding exceptions, which come
    // from the same list under the bare text.
    if (exceptions.count("feature: " + texts[i])) {
      EXPECT_TRUE(ref[2 * i + 1].has_value()) << texts[i] << ": listed as an exception but now refused";
      continue;
    }
    EXPECT_FALSE(ref[2 * i + 1].has_value()) << texts[i] << ": accepted by the reference without the feature";
  }
}

// The printer gives each register its own name back, deprecated spellings
// excepted, which print as their current name.
TEST(SysregEncodings, PrinterNamesEveryRegisterBack) {
  const aarch64_opcode *mrs = find_row("mrs", {AARCH64_OPND_Rt, AARCH64_OPND_SYSREG});
  ASSERT_TRUE(mrs);
  for (const aarch64_sys_reg *sr = aarch64_sys_regs; sr->name; ++sr) {
    aarch64_inst inst = make_inst(mrs);
    inst.operands[1].sysreg.value = sr->value;
    // Only the read and write flags are handed over, so the printer gets no hint that a spelling
    // is deprecated.
    inst.operands[1].sysreg.flags = sr->flags & (AARCH64_SYSREG_F_REG_READ | AARCH64_SYSREG_F_REG_WRITE);
    char buf[128];
    // A non-null start value shows that the printer itself clears the note; if it left the pointer
    // alone, the null check below would fail.
    const char *note = "unset";
    aarch64_print_operand(buf, sizeof buf, 0, mrs, inst.operands, 1, nullptr, nullptr, &note);
    // Only a different name is required, not a particular one, and the note is not checked for
    // these.
    if (sr->flags & AARCH64_SYSREG_F_DEPRECATED) {
      EXPECT_NE(std::string(buf), sr->name);
      continue;
    }
    EXPECT_EQ(std::string(buf), sr->name);
    EXPECT_EQ(note, nullptr) << sr->name;
  }
}

}  // namespace
