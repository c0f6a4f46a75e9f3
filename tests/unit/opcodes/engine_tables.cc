// Accessors over the opcode library's tables, qualifier matching and the two
// row verifiers.
#include <gtest/gtest.h>

#include <string>

#include "engine_helpers.h"
#include "opcodes/aarch64.h"

namespace {

using engine_test::make_inst;

// A row of our own, for behaviours that do not depend on the real table.
aarch64_opcode local_row(std::initializer_list<aarch64_opnd> operands,
                         std::initializer_list<std::initializer_list<aarch64_opnd_qualifier>> seqs) {
  // Only operands and qualifier sequences matter to these tests, so the other arguments of
  // test_row are left at their defaults.
  return engine_test::test_row(operands, seqs);
}

constexpr auto W = AARCH64_OPND_QLF_W;
constexpr auto X = AARCH64_OPND_QLF_X;
constexpr auto SP = AARCH64_OPND_QLF_SP;
constexpr auto NIL = AARCH64_OPND_QLF_NIL;

// Element size is in bytes and is separate from the element count. S_Q is a single 16-byte
// element, while V_16B has sixteen elements.
TEST(EngineTables, QualifierAccessors) {
  EXPECT_EQ(aarch64_get_qualifier_esize(AARCH64_OPND_QLF_S_Q), 16);
  EXPECT_EQ(aarch64_get_qualifier_nelem(AARCH64_OPND_QLF_V_16B), 16);
  EXPECT_EQ(aarch64_get_qualifier_standard_value(AARCH64_OPND_QLF_V_2D), 7);
  // Same text, different shapes.
  EXPECT_STREQ(aarch64_get_qualifier_name(AARCH64_OPND_QLF_S_4B), "4b");
  EXPECT_STREQ(aarch64_get_qualifier_name(AARCH64_OPND_QLF_V_4B), "4b");
  // Both forms cover four bytes: S_4B is one element of 4 bytes, V_4B is four elements of 1 byte.
  // As the text is the same, a qualifier cannot be told from its name alone.
  EXPECT_EQ(aarch64_get_qualifier_esize(AARCH64_OPND_QLF_S_4B), 4);
  EXPECT_EQ(aarch64_get_qualifier_nelem(AARCH64_OPND_QLF_S_4B), 1);
  EXPECT_EQ(aarch64_get_qualifier_esize(AARCH64_OPND_QLF_V_4B), 1);
  EXPECT_EQ(aarch64_get_qualifier_nelem(AARCH64_OPND_QLF_V_4B), 4);
}

TEST(EngineTables, OperandAndFieldTables) {
  EXPECT_EQ(aarch64_get_operand_class(AARCH64_OPND_Rm_EXT), AARCH64_OPND_CLASS_MODIFIED_REG);
  EXPECT_STREQ(aarch64_get_operand_name(AARCH64_OPND_SVE_Zm4_INDEX), "SVE_Zm4_INDEX");
  EXPECT_STREQ(aarch64_get_operand_desc(AARCH64_OPND_SM3_IMM2), "an indexed SM3 vector immediate");
  EXPECT_STREQ(aarch64_get_operand_desc(AARCH64_OPND_NIL), "<none>");
  EXPECT_EQ(fields[FLD_imm26].width, 26);
  // The loop starts at 1 and runs to FLD_sz, so a field added to the enumeration without a usable
  // row in the table shows up as a zero width. FLD_NIL is the one entry checked for having no
  // width.
  for (int k = 1; k <= int(FLD_sz); ++k) EXPECT_GT(fields[k].width, 0) << k;
  EXPECT_EQ(fields[FLD_NIL].width, 0);
  // Every operand row's fields lie inside the word.
  for (int code = 0; code < AARCH64_NUM_OPERAND_ROWS; ++code)
    for (aarch64_field_kind kind : aarch64_operands[code].fields)
      if (kind != FLD_NIL) {
        // Unused slots hold FLD_NIL and are skipped. The bound keeps a shift and mask inside the
        // 32-bit word: the 26-bit imm26, for example, may start no higher than bit 6.
        EXPECT_LE(fields[kind].lsb + fields[kind].width, 32) << code;
      }
}

// The number after the mask is the count of fields that follow, and it must agree with them
// because the arguments are variadic. Fields are joined with the first one named in the highest
// position, so swapping two of them changes the value.
TEST(EngineTables, ExtractFields) {
  // b5 (bit 31) above b40 (bits 23:19): the bit number of TBZ.
  const uint32_t tbz = 0x36000000u | (1u << 31) | (13u << 19);
  // b5 holds 1 and b40 holds 13. The five bits of b40 sit below b5, which gives 1 << 5 plus 13, or
  // 45.
  EXPECT_EQ(extract_fields(tbz, 0, 2, FLD_b5, FLD_b40), 32u + 13u);
  // immhi (bits 23:5) above immlo (bits 30:29).
  const uint32_t adr = (2u << 29) | (0x7ffffu << 5);
  // The result is not sign-extended. All 19 bits of immhi are set, yet the value is the positive
  // 0x1ffffe, so a caller that needs a signed offset has to extend it.
  EXPECT_EQ(extract_fields(adr, 0, 2, FLD_immhi, FLD_immlo), (0x7ffffu << 2) | 2u);
  // Bits set in the mask are cleared first.
  EXPECT_EQ(extract_fields(0xffffffffu, 0x0000f000u, 1, FLD_cond), 0u);
  // The cond field is bits 15:12. Clearing only bit 15 leaves binary 0111, which is 7; the mask
  // above cleared the whole field.
  EXPECT_EQ(extract_fields(0xffffffffu, 0x00008000u, 1, FLD_cond), 7u);
  // A count of zero reads no field and gives 0 whatever the word holds.
  EXPECT_EQ(extract_fields(0x12345678u, 0, 0), 0u);
}

// Register number 31 means the stack pointer or the zero register depending on the operand type,
// so the two predicates must give opposite answers for the same number. The operand is reused,
// with one property changed before each group of checks.
TEST(EngineTables, StackPointerAndZeroRegister) {
  aarch64_opnd_info opnd{};
  opnd.reg.regno = 31;
  opnd.type = AARCH64_OPND_Rn_SP;
  EXPECT_TRUE(aarch64_stack_pointer_p(&opnd));
  EXPECT_FALSE(aarch64_zero_register_p(&opnd));
  opnd.type = AARCH64_OPND_Rn;
  EXPECT_FALSE(aarch64_stack_pointer_p(&opnd));
  EXPECT_TRUE(aarch64_zero_register_p(&opnd));
  opnd.reg.regno = 30;
  EXPECT_FALSE(aarch64_zero_register_p(&opnd));
}

TEST(EngineTables, ConditionsAndModifiers) {
  // Inverting a condition flips its lowest bit: 2 becomes 3, whose first name is cc, and 14
  // becomes 15, which is nv. A condition may have several names, and index 0 is the one compared
  // here.
  EXPECT_STREQ(get_inverted_cond(get_cond_from_value(2))->names[0], "cc");
  EXPECT_STREQ(get_inverted_cond(get_cond_from_value(14))->names[0], "nv");
  EXPECT_STREQ(get_cond_from_value(3)->names[3], "last");
  // The same field value means different things for shifts and extends. With the flag false, 2
  // selects ASR; with it true, 2 selects UXTW.
  EXPECT_EQ(aarch64_get_operand_modifier_from_value(2, false), AARCH64_MOD_ASR);
  EXPECT_EQ(aarch64_get_operand_modifier_from_value(2, true), AARCH64_MOD_UXTW);
  // The entry at index SXTH must map back to SXTH, so the order of the table has to stay in step
  // with the enumeration.
  EXPECT_EQ(aarch64_get_operand_modifier(&aarch64_operand_modifiers[AARCH64_MOD_SXTH]), AARCH64_MOD_SXTH);
  EXPECT_EQ(aarch64_get_operand_modifier_value(AARCH64_MOD_ROR), 3u);
  EXPECT_TRUE(aarch64_extend_operator_p(AARCH64_MOD_UXTB));
  EXPECT_TRUE(aarch64_extend_operator_p(AARCH64_MOD_SXTX));
  EXPECT_FALSE(aarch64_extend_operator_p(AARCH64_MOD_LSL));
  EXPECT_FALSE(aarch64_extend_operator_p(AARCH64_MOD_MUL));
  EXPECT_EQ(aarch64_hint_options[0].value, 0x120u);
  // The name of the first hint entry is a single space, not an empty string or null, and code that
  // compares names has to allow for it.
  EXPECT_STREQ(aarch64_hint_options[0].name, " ");
}

// Scans to the entry with a null name that ends the table and returns the first exact match, or
// null if there is none. Case matters in the comparison.
const aarch64_sys_reg *sysreg(const char *name) {
  for (const aarch64_sys_reg *sr = aarch64_sys_regs; sr->name; ++sr)
    if (std::string(sr->name) == name) return sr;
  return nullptr;
}

// The same search over a table chosen by the caller. The TLBI, DC and AT operations are kept in
// separate tables, so the right one must be passed, and it must end with a null name.
const aarch64_sys_ins_reg *sysins(const aarch64_sys_ins_reg *table, const char *name) {
  for (const aarch64_sys_ins_reg *op = table; op->name; ++op)
    if (std::string(op->name) == name) return op;
  return nullptr;
}

TEST(EngineTables, FeatureRequirementsOfNamedOperands) {
  // The sets are cumulative: each later architecture level includes the bits of the earlier ones.
  // Optional features such as PAN, MEMTAG and PREDRES are not added, which is why the rows that
  // need them fail even with v8_4.
  const aarch64_feature_set v8_2 = AARCH64_FEATURE_V8 | AARCH64_FEATURE_V8_1 | AARCH64_FEATURE_V8_2;
  const aarch64_feature_set v8_4 = v8_2 | AARCH64_FEATURE_V8_3 | AARCH64_FEATURE_V8_4;
  // The result is computed while the table is being built, so the loop at the end only compares
  // values and names the row that differs.
  struct Row {
    const char *what;
    bool got;
    bool want;
  };
  const aarch64_sys_reg *rndr = sysreg("rndr");
  const aarch64_sys_reg *sctlr = sysreg("sctlr_el1");
  ASSERT_TRUE(rndr && sctlr);
  const aarch64_sys_ins_reg *rvae1 = sysins(aarch64_sys_regs_tlbi, "rvae1");
  const aarch64_sys_ins_reg *cvadp = sysins(aarch64_sys_regs_dc, "cvadp");
  const aarch64_sys_ins_reg *cvap = sysins(aarch64_sys_regs_dc, "cvap");
  const aarch64_sys_ins_reg *gva = sysins(aarch64_sys_regs_dc, "gva");
  const aarch64_sys_ins_reg *s1e1rp = sysins(aarch64_sys_regs_at, "s1e1rp");
  const aarch64_sys_ins_reg *zva = sysins(aarch64_sys_regs_dc, "zva");
  // The rows below pass these pointers on as they are initialised, so a name missing from its
  // table has to stop the test here.
  ASSERT_TRUE(rvae1 && cvadp && cvap && gva && s1e1rp && zva);
  // Most pairs show an operand refused without its feature and accepted with it. RNDR needs two
  // features at once, so each of them alone is tried as well. SCTLR_EL1 and DC ZVA require nothing
  // and are accepted with an empty set. The PSTATE and RCTX entries are picked by index, so
  // reordering those tables would change what these rows test.
  const Row rows[] = {
      {"rndr with v8.5 and rng", aarch64_sys_reg_supported_p(AARCH64_FEATURE_V8_5 | AARCH64_FEATURE_RNG, rndr), true},
      {"rndr with v8.5 only", aarch64_sys_reg_supported_p(AARCH64_FEATURE_V8_5, rndr), false},
      {"rndr with rng only", aarch64_sys_reg_supported_p(AARCH64_FEATURE_RNG, rndr), false},
      {"sctlr_el1 with nothing", aarch64_sys_reg_supported_p(0, sctlr), true},
      {"tlbi rvae1 with v8.2", aarch64_sys_ins_reg_supported_p(v8_2, rvae1), false},
      {"tlbi rvae1 with v8.4", aarch64_sys_ins_reg_supported_p(v8_4, rvae1), true},
      {"dc cvadp with v8.2", aarch64_sys_ins_reg_supported_p(v8_2, cvadp), false},
      {"dc cvadp with cvadp", aarch64_sys_ins_reg_supported_p(v8_2 | AARCH64_FEATURE_CVADP, cvadp), true},
      {"dc cvap with v8", aarch64_sys_ins_reg_supported_p(AARCH64_FEATURE_V8, cvap), false},
      {"dc cvap with v8.2", aarch64_sys_ins_reg_supported_p(v8_2, cvap), true},
      {"dc gva without memtag", aarch64_sys_ins_reg_supported_p(v8_4, gva), false},
      {"dc gva with memtag", aarch64_sys_ins_reg_supported_p(AARCH64_FEATURE_MEMTAG, gva), true},
      {"at s1e1rp with v8", aarch64_sys_ins_reg_supported_p(AARCH64_FEATURE_V8, s1e1rp), false},
      {"at s1e1rp with v8.2", aarch64_sys_ins_reg_supported_p(v8_2, s1e1rp), true},
      {"rctx without predres", aarch64_sys_ins_reg_supported_p(v8_4, &aarch64_sys_regs_sr[0]), false},
      {"rctx with predres", aarch64_sys_ins_reg_supported_p(AARCH64_FEATURE_PREDRES, &aarch64_sys_regs_sr[0]), true},
      {"dc zva with nothing", aarch64_sys_ins_reg_supported_p(0, zva), true},
      {"pstate pan without pan", aarch64_pstatefield_supported_p(v8_4, &aarch64_pstatefields[3]), false},
      {"pstate pan with pan", aarch64_pstatefield_supported_p(AARCH64_FEATURE_PAN, &aarch64_pstatefields[3]), true},
      {"spsr_svc deprecated", aarch64_sys_reg_deprecated_p(sysreg("spsr_svc")), true},
      {"spsr_el1 deprecated", aarch64_sys_reg_deprecated_p(sysreg("spsr_el1")), false},
      {"dc zva takes xt", aarch64_sys_ins_reg_has_xt(zva), true},
      {"tlbi vmalle1 takes xt", aarch64_sys_ins_reg_has_xt(sysins(aarch64_sys_regs_tlbi, "vmalle1")), false},
  };
  for (const Row &r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

TEST(EngineTables, OpcodeAccessors) {
  // The NIL operation still gives a usable row, the one named adc, and not a null pointer. Getting
  // a row back is therefore no proof that a specific operation was asked for.
  EXPECT_STREQ(aarch64_get_opcode(AARCH64_OP_NIL)->name, "adc");
  const aarch64_opcode *add_imm = aarch64_get_opcode(AARCH64_OP_ADD_IMM);
  EXPECT_STREQ(add_imm->name, "add");
  EXPECT_EQ(add_imm->operands[2], AARCH64_OPND_AIMM);

  // The operand list ends at the first NIL slot, which gives a count of 3. The index is the
  // position of the first operand of the wanted type, and -1 means that it does not occur.
  aarch64_opcode three = local_row({AARCH64_OPND_Rd, AARCH64_OPND_Rn, AARCH64_OPND_Rm}, {});
  EXPECT_EQ(aarch64_num_of_operands(&three), 3);
  EXPECT_EQ(aarch64_operand_index(three.operands, AARCH64_OPND_Rm), 2);
  EXPECT_EQ(aarch64_operand_index(three.operands, AARCH64_OPND_Ra), -1);
  EXPECT_FALSE(aarch64_is_destructive_by_operands(&three));
  // What makes this row destructive is that SVE_Zd, its first operand, occurs again in slot 2.
  aarch64_opcode destructive =
      local_row({AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Pg3, AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Zm_5}, {});
  EXPECT_TRUE(aarch64_is_destructive_by_operands(&destructive));
  // In an empty row the operand slots are all NIL and so equal one another. The test for a
  // repeated destination must not take that for a match.
  aarch64_opcode none = local_row({}, {});
  EXPECT_FALSE(aarch64_is_destructive_by_operands(&none));
  EXPECT_EQ(aarch64_num_of_operands(&none), 0);

  // Replacing the row sets operand types up to and including the first
  // empty one and leaves the rest alone.
  aarch64_opcode six = local_row({AARCH64_OPND_Rd, AARCH64_OPND_Rn, AARCH64_OPND_Rm, AARCH64_OPND_Ra,
                                  AARCH64_OPND_Rt, AARCH64_OPND_Rs},
                                 {});
  aarch64_inst inst = make_inst(&six);
  // The return value is the row that was replaced, which lets a caller put it back later.
  EXPECT_EQ(aarch64_replace_opcode(&inst, &three), &six);
  EXPECT_EQ(inst.opcode, &three);
  EXPECT_EQ(inst.operands[2].type, AARCH64_OPND_Rm);
  EXPECT_EQ(inst.operands[3].type, AARCH64_OPND_NIL);
  // Slots 4 and 5 still have the types from the six-operand row. Code that walks the operands
  // after a replacement must stop at the first NIL, here slot 3, and not read on.
  EXPECT_EQ(inst.operands[4].type, AARCH64_OPND_Rt);
  EXPECT_EQ(inst.operands[5].type, AARCH64_OPND_Rs);
}

TEST(EngineTables, BestMatch) {
  // have and regno describe the instruction before matching. A stop_at of -1 compares all
  // operands, while 0 compares only the first. want matters only when want_result is 1; in the
  // failing rows it is filler.
  struct Case {
    const char *what;
    aarch64_opcode row;
    aarch64_opnd_qualifier have[3];
    unsigned regno[3];
    int stop_at;
    int want_result;
    aarch64_opnd_qualifier want[3];
  };
  const aarch64_opnd rr_imm[] = {AARCH64_OPND_Rd, AARCH64_OPND_Rn, AARCH64_OPND_AIMM};
  // Sequences are tried in order and the first that fits wins. In "unknown filled in", W, W, NIL
  // fits W, W, W, and the missing third qualifier is taken from the sequence. In "stop at 0", X, W
  // fails the first sequence and fits the second on operand 0 alone, so the W in operand 1 is not
  // looked at and that position comes back NIL. An empty sequence in first place means no
  // constraints and succeeds; later in the list it marks the end.
  const Case cases[] = {
      {"second sequence", local_row({rr_imm[0], rr_imm[1], rr_imm[2]}, {{W, W, NIL}, {X, X, NIL}}), {X, X, NIL},
       {0, 1, 0}, -1, 1, {X, X, NIL}},
      {"unknown filled in", local_row({AARCH64_OPND_Rd, AARCH64_OPND_Rn, AARCH64_OPND_Rm}, {{W, W, W}, {X, X, X}}),
       {W, W, NIL}, {0, 1, 2}, -1, 1, {W, W, W}},
      {"mixed widths", local_row({AARCH64_OPND_Rd, AARCH64_OPND_Rn}, {{W, W}, {X, X}}), {W, X, NIL}, {0, 1, 0}, -1,
       0, {NIL, NIL, NIL}},
      {"sp on an sp operand", local_row({AARCH64_OPND_Rd_SP, AARCH64_OPND_Rn_SP}, {{SP, SP}}), {X, X, NIL},
       {31, 31, 0}, -1, 1, {SP, SP, NIL}},
      {"register 31 on a zero-register operand", local_row({AARCH64_OPND_Rd, AARCH64_OPND_Rn}, {{SP, SP}}),
       {X, X, NIL}, {31, 31, 0}, -1, 0, {NIL, NIL, NIL}},
      {"sp qualifier on an sp operand", local_row({AARCH64_OPND_Rd_SP, AARCH64_OPND_Rn}, {{X, X}}), {SP, X, NIL},
       {31, 1, 0}, -1, 1, {X, X, NIL}},
      {"sp qualifier on a plain operand", local_row({AARCH64_OPND_Rd, AARCH64_OPND_Rn}, {{X, X}}), {SP, X, NIL},
       {31, 1, 0}, -1, 0, {NIL, NIL, NIL}},
      {"stop at 0", local_row({AARCH64_OPND_Rd, AARCH64_OPND_Rn}, {{W, W}, {X, X}}), {X, W, NIL}, {0, 1, 0}, 0, 1,
       {X, NIL, NIL}},
      {"empty first sequence", local_row({AARCH64_OPND_Rd, AARCH64_OPND_Rn}, {}), {X, W, NIL}, {0, 1, 0}, -1, 1,
       {NIL, NIL, NIL}},
      {"empty second sequence ends the list", local_row({AARCH64_OPND_Rd, AARCH64_OPND_Rn}, {{W, W}}), {X, X, NIL},
       {0, 1, 0}, -1, 0, {NIL, NIL, NIL}},
  };
  for (const Case &c : cases) {
    // The instruction is built from the row stored in the case, which stays in place for the whole
    // iteration. Register numbers are set too, since the stack pointer cases depend on number 31
    // and not on the qualifier alone.
    aarch64_inst inst = make_inst(&c.row);
    for (int i = 0; i < 3; ++i) {
      inst.operands[i].qualifier = c.have[i];
      inst.operands[i].reg.regno = c.regno[i];
    }
    // The output starts as ERR so that a position the matcher did not write cannot pass for an
    // expected NIL. It has one slot for each of the six operand positions, though only the first
    // three are compared.
    aarch64_opnd_qualifier ret[6] = {AARCH64_OPND_QLF_ERR, AARCH64_OPND_QLF_ERR, AARCH64_OPND_QLF_ERR,
                                     AARCH64_OPND_QLF_ERR, AARCH64_OPND_QLF_ERR, AARCH64_OPND_QLF_ERR};
    ASSERT_EQ(aarch64_find_best_match(&inst, c.row.qualifiers_list, c.stop_at, ret), c.want_result) << c.what;
    // After a failed match the contents of the output are not checked.
    if (!c.want_result) continue;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ret[i], c.want[i]) << c.what << " position " << i;
  }
}

TEST(EngineTables, ExpectedQualifier) {
  using namespace std;
  // Column 0 repeats S_H and S_S, while the qualifiers in column 1 are all different. Looking up
  // from column 1 is therefore unambiguous, but looking up from column 0 need not be.
  const aarch64_opcode row = local_row({AARCH64_OPND_Fd, AARCH64_OPND_Vn},
                                       {{AARCH64_OPND_QLF_S_H, AARCH64_OPND_QLF_V_8B},
                                        {AARCH64_OPND_QLF_S_H, AARCH64_OPND_QLF_V_16B},
                                        {AARCH64_OPND_QLF_S_S, AARCH64_OPND_QLF_V_4H},
                                        {AARCH64_OPND_QLF_S_S, AARCH64_OPND_QLF_V_8H},
                                        {AARCH64_OPND_QLF_S_D, AARCH64_OPND_QLF_V_4S}});
  // The arguments are the wanted column, the known qualifier and the column it is in. V_4H occurs
  // only in the third sequence, so the answer is S_S.
  EXPECT_EQ(aarch64_get_expected_qualifier(row.qualifiers_list, 0, AARCH64_OPND_QLF_V_4H, 1), AARCH64_OPND_QLF_S_S);
  // S_H fits two sequences, which would give V_8B and V_16B. With no single answer the result is
  // NIL, the same as for V_2D below, which is in no sequence; a caller cannot tell the two
  // situations apart.
  EXPECT_EQ(aarch64_get_expected_qualifier(row.qualifiers_list, 1, AARCH64_OPND_QLF_S_H, 0), NIL);
  EXPECT_EQ(aarch64_get_expected_qualifier(row.qualifiers_list, 1, AARCH64_OPND_QLF_S_D, 0), AARCH64_OPND_QLF_V_4S);
  EXPECT_EQ(aarch64_get_expected_qualifier(row.qualifiers_list, 0, AARCH64_OPND_QLF_V_2D, 1), NIL);
  const aarch64_opcode no_quals = local_row({AARCH64_OPND_Rd, AARCH64_OPND_AIMM}, {{X, NIL}});
  // NIL is accepted as the known qualifier when the operand has none. The single sequence then
  // gives X for the register.
  EXPECT_EQ(aarch64_get_expected_qualifier(no_quals.qualifiers_list, 0, NIL, 1), X);
}

// The function picks the operand whose arrangement is used to code the size and Q fields, judging
// by the shape of the row's qualifiers. For a long form, 8H from 8B and 8B, that is operand 1; for
// a wide form only operand 2 has the narrow elements. Across lanes the destination is a scalar, so
// the vector in operand 1 is used. Same-shape and narrowing forms use operand 0.
TEST(EngineTables, SizeQOperand) {
  struct Case {
    const char *what;
    aarch64_opnd_qualifier q[3];
    int want;
  };
  const Case cases[] = {
      {"long", {AARCH64_OPND_QLF_V_8H, AARCH64_OPND_QLF_V_8B, AARCH64_OPND_QLF_V_8B}, 1},
      {"wide", {AARCH64_OPND_QLF_V_8H, AARCH64_OPND_QLF_V_8H, AARCH64_OPND_QLF_V_8B}, 2},
      {"same", {AARCH64_OPND_QLF_V_4S, AARCH64_OPND_QLF_V_4S, AARCH64_OPND_QLF_V_4S}, 0},
      {"across lanes", {AARCH64_OPND_QLF_S_H, AARCH64_OPND_QLF_V_8B, NIL}, 1},
      {"narrow", {AARCH64_OPND_QLF_V_8B, AARCH64_OPND_QLF_V_8H, AARCH64_OPND_QLF_V_8H}, 0},
  };
  for (const Case &c : cases) {
    const aarch64_opcode row = local_row({AARCH64_OPND_Vd, AARCH64_OPND_Vn, AARCH64_OPND_Vm}, {{c.q[0], c.q[1], c.q[2]}});
    EXPECT_EQ(aarch64_select_operand_for_sizeq_field_coding(&row), c.want) << c.what;
  }
}

TEST(EngineTables, Verifiers) {
  // LDPSW: t = bits 0-4, n = bits 5-9, t2 = bits 10-14, writeback bit 23,
  // load bit 22.
  auto ldpsw = [](unsigned t, unsigned n, unsigned t2, bool wb) {
    // The arguments are not masked, so each register number must be at most 31 or it would spill
    // into the next field.
    return 0x69400000u | (wb ? 1u << 23 : 0) | (t2 << 10) | (n << 5) | t;
  };
  struct Case {
    const char *what;
    uint32_t word;
    aarch64_err_type want;
  };
  // With writeback the base may not equal either loaded register, and t may not equal t2 even
  // without writeback. Base 31 is the exception: there it means the stack pointer, while 31 as t
  // is the zero register, so the two do not clash.
  const Case cases[] = {
      {"writeback, base 31 equal to t", ldpsw(31, 31, 2, true), AARCH64_ERR_OK},
      {"writeback, base 5 equal to t", ldpsw(5, 5, 2, true), AARCH64_ERR_UND},
      {"writeback, base equal to t2", ldpsw(1, 6, 6, true), AARCH64_ERR_UND},
      {"no writeback, base equal to t", ldpsw(5, 5, 2, false), AARCH64_ERR_OK},
      {"t equal to t2", ldpsw(3, 5, 3, false), AARCH64_ERR_UND},
      {"plain", ldpsw(1, 5, 2, true), AARCH64_ERR_OK},
  };
  // The verifier works from the word alone, so the instruction, error record and sequence can all
  // be null.
  for (const Case &c : cases) EXPECT_EQ(verify_ldpsw(nullptr, c.word, 0, false, nullptr, nullptr), c.want) << c.what;

  const aarch64_opcode elem = local_row({AARCH64_OPND_Vd, AARCH64_OPND_Vn, AARCH64_OPND_Em}, {});
  aarch64_inst inst = make_inst(&elem);
  const uint32_t fmla_elem = 0x0f801000;  // fmla v0.2s, v0.2s, v0.s[0]
  // Bit 22 selects double elements and bit 21 is part of the element index. Only the two together
  // are refused, so each is also tried alone to show that neither is the cause by itself.
  EXPECT_EQ(verify_elem_sd(&inst, fmla_elem | (1u << 22) | (1u << 21), 0, false, nullptr, nullptr), AARCH64_ERR_UND);
  EXPECT_EQ(verify_elem_sd(&inst, fmla_elem | (1u << 22), 0, false, nullptr, nullptr), AARCH64_ERR_OK);
  EXPECT_EQ(verify_elem_sd(&inst, fmla_elem | (1u << 21), 0, false, nullptr, nullptr), AARCH64_ERR_OK);
  // While encoding, the record's word is the one examined.
  inst.value = fmla_elem | (1u << 22) | (1u << 21);
  // The word argument has neither bit set, so the refusal can only come from the value stored in
  // the instruction.
  EXPECT_EQ(verify_elem_sd(&inst, fmla_elem, 0, true, nullptr, nullptr), AARCH64_ERR_UND);
}

}  // namespace
