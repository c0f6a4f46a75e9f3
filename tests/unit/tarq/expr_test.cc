// Script expressions: precedence, every built-in function, folding when
// parsed, evaluation rules that need no link, fills and printing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "script_fixture.h"
#include "tarq/tarqgram.h"

namespace {

using ExprTest = ScriptTest;

// The source expression of the assignment "x = TEXT;".
exp_tree *parse_expression(const std::string &text) {
  std::string script = "x = " + text + ";";
  parse_text(script.c_str());
  std::vector<lang_statement_union *> list = statements(statement_list);
  // Earlier parses may have left statements in the list, as when one test parses twice without
  // SetUp, so the newest assignment is the last one.
  lang_statement_union *last = list.back();
  // This has to be EXPECT: gtest's ASSERT macros return without a value and do not compile in a
  // function that returns a pointer.
  EXPECT_EQ(last->header.type, lang_assignment_statement_enum) << text;
  return last->assignment_statement.exp->assign.src;
}

// An expression and its expected result as 64 unsigned bits; negative results are written as
// casts, so -3 stands for 2^64 - 3.
struct ValueRow {
  const char *text;
  uint64_t value;
};

// Constant expressions, folded when parsed or evaluated without a location
// counter.
TEST_F(ExprTest, ConstantValues) {
  // Division and remainder are signed (-7 / 2 is -3), but comparisons, MAX and right shifts are
  // unsigned: -1 > 1 holds and -1 >> 60 leaves the top four bits, 15. Shift counts wrap at 64, so
  // 1 << 65 is 1 << 1. In the radix row 0x10, 010, $10 and 10h give 16 + 8 + 16 + 16 = 56, then
  // 101b is 5, 17o is 15, 12d is 12 and 1fx is 31. ALIGN with 0 or 1 returns its value unchanged.
  const ValueRow rows[] = {
      {"2 + 3 * 4", 14},
      {"(2 + 3) * 4", 20},
      {"1 + 2 << 3", 24},
      {"1 << 2 + 3", 32},
      {"16 - 4 - 2", 10},
      {"64 / 4 / 2", 8},
      {"7 / 2", 3},
      {"-7 / 2", static_cast<uint64_t>(-3)},
      {"-7 % 3", static_cast<uint64_t>(-1)},
      {"7 % 3", 1},
      {"-1 / -1", 1},
      {"1 << 65", 2},
      {"-1 >> 60", 15},
      {"-8 >> 1", 0x7ffffffffffffffcull},
      {"6 & 3", 2},
      {"6 | 3", 7},
      {"6 ^ 3", 5},
      {"6 ^ 3 & 5", 7},
      {"1 | 1 ^ 1", 1},
      {"0x10 + 010 + $10 + 10h + 101b + 17o + 12d + 1fx", 56 + 5 + 15 + 12 + 31},
      {"~0", UINT64_MAX},
      {"!0", 1},
      {"!5", 0},
      {"-(3)", static_cast<uint64_t>(-3)},
      {"+5", 5},
      {"3 == 3", 1},
      {"3 != 3", 0},
      {"-1 < 1", 0},
      {"-1 > 1", 1},
      {"2 <= 2", 1},
      {"1 >= 2", 0},
      {"2 && 0", 0},
      {"2 && 3", 1},
      {"0 || 0", 0},
      {"0 || 7", 1},
      {"1 < 2 == 3 < 4", 1},
      {"1 ? 0 : 1 ? 3 : 4", 0},
      {"0 ? 1 : 0 ? 3 : 4", 4},
      {"0 ? 1 : 2 ? 3 : 4", 3},
      {"1 | 2 & 0", 1},
      {"1 || 0 && 0", 1},
      {"MAX(3, 9)", 9},
      {"MIN(3, 9)", 3},
      {"MAX(-1, 1)", UINT64_MAX},
      {"LOG2CEIL(0)", 0},
      {"LOG2CEIL(1)", 0},
      {"LOG2CEIL(2)", 1},
      {"LOG2CEIL(3)", 2},
      {"LOG2CEIL(5)", 3},
      {"LOG2CEIL(4096)", 12},
      {"LOG2CEIL(4097)", 13},
      {"ALIGN(5, 4)", 8},
      {"ALIGN(8, 4)", 8},
      {"ALIGN(5, 0)", 5},
      {"ALIGN(5, 1)", 5},
      {"ABSOLUTE(5)", 5},
      {"4 * 1K", 4096},
      {"0x10 + 010 + $10 + 10h", 56},
      {"SEGMENT_START(\"text-segment\", 0x400000)", 0x400000},
      {"DEFINED(nothing)", 0},
  };
  for (const ValueRow &row : rows) {
    // gtest calls SetUp once per test, so it is repeated here to keep one row's statements and
    // evaluation state from reaching the next.
    SetUp();
    exp_tree *tree = parse_expression(row.text);
    // 12345 is the fallback returned when the tree has no constant value. No row expects it, so an
    // expression that fails to evaluate cannot pass by accident.
    EXPECT_EQ(exp_get_vma(tree, 12345, nullptr), row.value) << row.text;
  }
}

// Trees that print with their grouping show the precedence.
TEST_F(ExprTest, Grouping) {
  // Binary operators print in parentheses and numbers in hex. Note that == binds tighter than ^,
  // so a ^ b == c compares first. The conditional prints without parentheses, so its row would
  // look the same for either grouping; the nested conditionals in ConstantValues settle that.
  // BLOCK prints as ALIGN, and DATA_SEGMENT_RELRO_END prints its operands in the reverse of the
  // written order.
  const std::pair<const char *, const char *> rows[] = {
      {"b + c * d << 2", "((b + (c * d)) << 0x2)"},
      {"a < b == c < d", "((a < b) == (c < d))"},
      {"-a * b", "(- (a) * b)"},
      {"a - b - c", "((a - b) - c)"},
      {"a || b && c | d & e", "(a || (b && (c | (d & e))))"},
      {"a | b ^ c & d", "(a | (b ^ (c & d)))"},
      {"a ^ b ^ c", "((a ^ b) ^ c)"},
      {"a ^ b == c", "(a ^ (b == c))"},
      {"a ? b : c ? d : e", "a?b:c?d:e"},
      {"MAX(a, b)", "MAX (a, b)"},
      {"ALIGN(a, 8)", "ALIGN (a, 0x8)"},
      {"ALIGN(8)", "ALIGN (0x8)"},
      {"BLOCK(8)", "ALIGN (0x8)"},
      {"NEXT(8)", "NEXT (0x8)"},
      {"ABSOLUTE(a)", "ABSOLUTE (a)"},
      {"DATA_SEGMENT_ALIGN(0x10000, 0x1000)", "DATA_SEGMENT_ALIGN (0x10000, 0x1000)"},
      {"DATA_SEGMENT_RELRO_END(16, .)", "DATA_SEGMENT_RELRO_END (., 0x10)"},
      {"DATA_SEGMENT_END(.)", "DATA_SEGMENT_END (.)"},
      {"SEGMENT_START(\"seg\", 0x1000)", "SEGMENT_START (\"seg\", 0x1000)"},
      {"SIZEOF(.text) + ADDR(.data)", "(SIZEOF (.text) + ADDR (.data))"},
      {"LOADADDR(.d) + ALIGNOF(.d)", "(LOADADDR (.d) + ALIGNOF (.d))"},
      {"ORIGIN(rom) + LENGTH(rom)", "(ORIGIN (rom) + LENGTH (rom))"},
      {"CONSTANT(MAXPAGESIZE)", "CONSTANT (MAXPAGESIZE)"},
      {"SIZEOF_HEADERS", "SIZEOF_HEADERS"},
      {"DEFINED(sym)", "DEFINED (sym)"},
      {"ASSERT(a, \"msg\")", "ASSERT (a, msg)"},
  };
  for (const auto &[text, expected] : rows) {
    SetUp();
    EXPECT_EQ(printed(parse_expression(text)), expected) << text;
  }
}

TEST_F(ExprTest, CompoundAssignmentsReadTheirName) {
  // A compound assignment becomes a plain one whose source reads the target first, so x += 4 is
  // stored as x = (x + 0x4). HIDDEN leaves no trace in the printed form, while PROVIDE does.
  const std::pair<const char *, const char *> rows[] = {
      {"x += 4;", "x = (x + 0x4)"},   {"x -= 4;", "x = (x - 0x4)"},   {"x *= 4;", "x = (x * 0x4)"},
      {"x /= 4;", "x = (x / 0x4)"},   {"x <<= 4;", "x = (x << 0x4)"}, {"x >>= 4;", "x = (x >> 0x4)"},
      {"x &= 4;", "x = (x & 0x4)"},   {"x |= 4;", "x = (x | 0x4)"},   {". += 0x10;", ". = (. + 0x10)"},
      {"PROVIDE(p = 1);", "PROVIDE (p = 0x1)"}, {"HIDDEN(h = 1);", "h = 0x1"},
  };
  for (const auto &[text, expected] : rows) {
    SetUp();
    parse_text(text);
    lang_statement_union *last = statements(statement_list).back();
    // Stop here on another statement type, because the next line reads the assignment member of
    // the union.
    ASSERT_EQ(last->header.type, lang_assignment_statement_enum) << text;
    EXPECT_EQ(printed(last->assignment_statement.exp), expected) << text;
  }
}

TEST_F(ExprTest, FoldingLeavesLocationDependentNodes) {
  EXPECT_EQ(parse_expression("4 * 1024")->type.node_class, etree_value);
  EXPECT_EQ(parse_expression("4 * 1024")->value.value, 4096u);
  // These calls stay as nodes even with constant operands; folding them at parse time would fix a
  // value before the location counter and phase that some of them need are known.
  const char *unfolded[] = {"ALIGN(4096)", "NEXT(4096)", "ALIGN(1, 2)", "ABSOLUTE(1)",
                            "DATA_SEGMENT_END(1)", "DATA_SEGMENT_ALIGN(1, 2)", "DATA_SEGMENT_RELRO_END(1, 2)"};
  for (const char *text : unfolded) {
    SetUp();
    EXPECT_NE(parse_expression(text)->type.node_class, etree_value) << text;
  }
}

TEST_F(ExprTest, LocationCounterFunctionsNeedTheLink) {
  exp_tree *tree = parse_expression("ALIGN(16)");
  uint64_t dot = 0x1234;
  // The same tree is folded twice. Only the phase differs, so the missing value comes from the
  // phase and not from the expression.
  exp_fold_tree(tree, olib_abs_section_ptr, &dot);
  EXPECT_FALSE(expld.result.valid_p) << "no value in the first phase";
  expld.phase = lang_allocating_phase_enum;
  exp_fold_tree(tree, olib_abs_section_ptr, &dot);
  EXPECT_TRUE(expld.result.valid_p);
  // 0x1234 rounded up to a multiple of 16 is 0x1240. Folding only reads dot here, so NEXT(0x100)
  // below starts from 0x1234 again and gives 0x1300.
  EXPECT_EQ(expld.result.value, 0x1240u);
  tree = parse_expression("NEXT(0x100)");
  exp_fold_tree(tree, olib_abs_section_ptr, &dot);
  EXPECT_EQ(expld.result.value, 0x1300u);
}

TEST_F(ExprTest, DataSegmentAlign) {
  exp_tree *tree = parse_expression("DATA_SEGMENT_ALIGN(0x10000, 0x1000)");
  uint64_t dot = 0x1234;
  expld.phase = lang_allocating_phase_enum;
  exp_fold_tree(tree, olib_abs_section_ptr, &dot);
  ASSERT_TRUE(expld.result.valid_p);
  // The first result is dot rounded up to 0x10000 plus dot's offset within such a page: 0x10000 +
  // 0x1234 = 0x11234. It is also recorded as the segment base.
  EXPECT_EQ(expld.result.value, 0x11234u);
  EXPECT_EQ(expld.dataseg.phase, exp_seg_align_seen);
  EXPECT_EQ(expld.dataseg.base, 0x11234u);
  // In the adjust phase the result lies on a 0x1000 boundary instead: 0x11234 rounded up is
  // 0x12000.
  expld.dataseg.phase = exp_seg_adjust;
  exp_fold_tree(tree, olib_abs_section_ptr, &dot);
  EXPECT_EQ(expld.result.value, 0x12000u);
}

TEST_F(ExprTest, DataSegmentRelroEndRoundsInTheAdjustPhase) {
  exp_tree *tree = parse_expression("DATA_SEGMENT_RELRO_END(0x10, 0x2000)");
  uint64_t dot = 0;
  expld.phase = lang_allocating_phase_enum;
  // Stand in for a DATA_SEGMENT_ALIGN evaluated earlier: this is the phase it leaves behind, and
  // the page size is filled in by hand.
  expld.dataseg.phase = exp_seg_align_seen;
  expld.dataseg.pagesize = 0x1000;
  exp_fold_tree(tree, olib_abs_section_ptr, &dot);
  EXPECT_EQ(expld.result.value, 0x2000u);
  // The first argument is an offset added to the second: 0x2000 + 0x10 = 0x2010 becomes relro_end,
  // while the expression's own value stays 0x2000.
  EXPECT_EQ(expld.dataseg.relro_end, 0x2010u);
  EXPECT_EQ(expld.dataseg.phase, exp_seg_relro_seen);
  expld.dataseg.phase = exp_seg_relro_adjust;
  exp_fold_tree(tree, olib_abs_section_ptr, &dot);
  // Now relro_end is rounded up to the page size, 0x2010 to 0x3000, and the value moves with it to
  // stay 0x10 below: 0x2ff0.
  EXPECT_EQ(expld.dataseg.relro_end, 0x3000u);
  EXPECT_EQ(expld.result.value, 0x2ff0u);
}

TEST_F(ExprTest, ConstantsOfTheTarget) {
  config.maxpagesize = 0x10000;
  config.commonpagesize = 0x1000;
  EXPECT_EQ(exp_get_vma(parse_expression("CONSTANT(MAXPAGESIZE)"), 0, nullptr), 0x10000u);
  EXPECT_EQ(exp_get_vma(parse_expression("CONSTANT(COMMONPAGESIZE)"), 0, nullptr), 0x1000u);
  // An unknown name parses without error; the fatal message comes only when the tree is evaluated,
  // so the parse can stay outside EXPECT_EXIT.
  exp_tree *tree = parse_expression("CONSTANT(FOO)");
  EXPECT_EXIT(exp_get_vma(tree, 0, nullptr), ::testing::ExitedWithCode(1),
              "test.t:1: unknown constant `FOO' referenced in expression");
}

TEST_F(ExprTest, DivisionByZeroIsFatalWhenParsed) {
  EXPECT_EXIT(parse_text("x = 7 / 0;"), ::testing::ExitedWithCode(1), "test.t:1 / by zero");
  EXPECT_EXIT(parse_text("\nx = 7 % 0;"), ::testing::ExitedWithCode(1), "test.t:2 % by zero");
}

TEST_F(ExprTest, SaneExprMakesNumbersPlain) {
  exp_tree *tree = parse_expression("5");
  exp_fold_tree_no_dot(tree);
  EXPECT_EQ(expld.result.section, olib_abs_section_ptr);
  config.sane_expr = 1;
  exp_fold_tree_no_dot(tree);
  EXPECT_EQ(expld.result.section, nullptr);
}

TEST_F(ExprTest, NonconstantWhereAConstantIsNeeded) {
  exp_tree *tree = parse_expression("ALIGN(8)");
  // Without a name for the value, exp_get_vma quietly returns the fallback, 77. With a name, as
  // below, the same tree is a fatal error that quotes the name.
  EXPECT_EQ(exp_get_vma(tree, 77, nullptr), 77u);
  EXPECT_EXIT(exp_get_vma(tree, 0, "fill value"), ::testing::ExitedWithCode(1),
              "test.t:1: nonconstant expression for fill value");
}

TEST_F(ExprTest, Power) {
  // The power is rounded up: 4097 needs 2^13 = 8192, so it gives 13. Zero gives 0, just as 1 does.
  const ValueRow rows[] = {{"0", 0}, {"1", 0}, {"2", 1}, {"3", 2}, {"4096", 12}, {"4097", 13}};
  for (const ValueRow &row : rows) {
    SetUp();
    EXPECT_EQ(exp_get_power(parse_expression(row.text), nullptr), static_cast<int>(row.value)) << row.text;
  }
  // A missing expression gives -1, which stays distinct from the valid power 0.
  EXPECT_EQ(exp_get_power(nullptr, nullptr), -1);
}

struct FillRow {
  const char *text;
  std::vector<unsigned char> bytes;
};

TEST_F(ExprTest, FillPatterns) {
  // A lone hex literal is taken digit by digit: leading zeros count, an odd digit count gets a
  // zero in front (0x123 is 01 23), and the length may pass four bytes. Anything else is a number
  // stored in four bytes, high byte first: 258 is 00 00 01 02. A suffix or an operator makes it a
  // number too, so 0x10K is 0x4000.
  const FillRow rows[] = {
      {"0x0102", {0x01, 0x02}},
      {"0x00ff", {0x00, 0xff}},
      {"0xff", {0xff}},
      {"0x1", {0x01}},
      {"0x123", {0x01, 0x23}},
      {"0xAbCd", {0xab, 0xcd}},
      {"258", {0x00, 0x00, 0x01, 0x02}},
      {"255", {0x00, 0x00, 0x00, 0xff}},
      {"0x10K", {0x00, 0x00, 0x40, 0x00}},
      {"0x1 + 1", {0x00, 0x00, 0x00, 0x02}},
      {"0x123456789", {0x01, 0x23, 0x45, 0x67, 0x89}},
  };
  for (const FillRow &row : rows) {
    SetUp();
    fill_type *fill = exp_get_fill(parse_expression(row.text), nullptr, "fill value");
    ASSERT_NE(fill, nullptr) << row.text;
    EXPECT_EQ(std::vector<unsigned char>(fill->data, fill->data + fill->size), row.bytes) << row.text;
  }
}

TEST_F(ExprTest, NodesRememberWhereTheyWereWritten) {
  parse_text("\n\nx = a +\n b;");
  exp_tree *assign = statements(statement_list).back()->assignment_statement.exp;
  EXPECT_EQ(assign->type.lineno, 3u);
  EXPECT_STREQ(assign->type.filename, "test.t");
  EXPECT_EQ(assign->assign.src->binary.rhs->type.lineno, 4u);
}

TEST_F(ExprTest, PrintTokens) {
  // AT has no printed name, so its token number appears instead. That row depends on the numbering
  // in tarqgram.h and changes if the tokens are renumbered.
  const std::pair<int, const char *> rows[] = {
      {INT, "int"}, {LSHIFTEQ, "<<="}, {REL, "relocatable"}, {'=', "="}, {'+', "+"}, {SECTIONS, "SECTIONS"},
      {AT, "<code 343>"},
  };
  for (const auto &[code, text] : rows) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&buffer, &size);
    config.map_file = stream;
    exp_print_token(code, false);
    // Closing the stream is what makes buffer and size final; the buffer then belongs to the
    // caller, who frees it below.
    std::fclose(stream);
    config.map_file = nullptr;
    EXPECT_EQ(std::string(buffer, size), text) << code;
    std::free(buffer);
  }
}

}  // namespace

namespace {

// Section-relative values: an input section placed at an offset in an
// output section, evaluated once addresses are known.
struct PlacedSections {
  olib_section out_a{};
  olib_section out_b{};
  olib_section in_a{};
  olib_section in_b{};
  // Puts in_a at 0x1000 + 0x10 = 0x1010 and in_b at 0x8000 + 0x20 = 0x8020. The input sections
  // point to members of the same object, so a copy would still refer to the original's output
  // sections.
  PlacedSections() {
    out_a.name = ".a";
    out_a.vma = 0x1000;
    out_b.name = ".b";
    out_b.vma = 0x8000;
    in_a.name = ".a";
    in_a.output_section = &out_a;
    in_a.output_offset = 0x10;
    in_b.name = ".b";
    in_b.output_section = &out_b;
    in_b.output_offset = 0x20;
  }
};

// With a section set, value is an offset from the start of that output section; with a null
// section it is the number itself.
struct SectionRow {
  const char *what;
  exp_tree *tree;
  uint64_t value;
  olib_section *section;  // null: a plain number
};

TEST_F(ExprTest, SectionRelativeArithmetic) {
  PlacedSections s;
  // Section-relative nodes have no value in the first phase, so the phase must be set before the
  // rows are folded.
  expld.phase = lang_allocating_phase_enum;
  // A relative node's value includes the input section's offset: symbol + number is 0x10 + 8 + 4 =
  // 0x1c within .a. ABSOLUTE adds the output address as well, 0x1000 + 0x18 = 0x1018. Subtracting
  // within one section leaves a plain number, 8 - 2 = 6; across two sections the full addresses
  // are subtracted, 0x8020 - 0x1010.
  const SectionRow rows[] = {
      {"end - start of one section", exp_binop('-', exp_relop(&s.in_a, 8), exp_relop(&s.in_a, 2)), 6, nullptr},
      {"symbol + number", exp_binop('+', exp_relop(&s.in_a, 8), exp_intop(4)), 0x1c, &s.out_a},
      {"number + symbol", exp_binop('+', exp_intop(4), exp_relop(&s.in_a, 8)), 0x1c, &s.out_a},
      {"symbols of two sections", exp_binop('-', exp_relop(&s.in_b, 0), exp_relop(&s.in_a, 0)), 0x8020 - 0x1010,
       nullptr},
      {"comparison", exp_binop('<', exp_relop(&s.in_a, 0), exp_relop(&s.in_a, 1)), 1, nullptr},
      {"ABSOLUTE", exp_unop(ABSOLUTE, exp_relop(&s.in_a, 8)), 0x1018, olib_abs_section_ptr},
      {"MAX keeps the right section", exp_binop(MAX_K, exp_intop(1), exp_relop(&s.in_a, 8)), 0x18, &s.out_a},
      {"negation keeps the section", exp_unop('-', exp_relop(&s.in_a, 0)), static_cast<uint64_t>(-0x10),
       &s.out_a},
  };
  for (const SectionRow &row : rows) {
    uint64_t dot = 0x1000;
    exp_fold_tree(row.tree, &s.out_a, &dot);
    ASSERT_TRUE(expld.result.valid_p) << row.what;
    EXPECT_EQ(expld.result.value, row.value) << row.what;
    EXPECT_EQ(expld.result.section, row.section) << row.what;
  }
}

TEST_F(ExprTest, DotIsRelativeToTheCurrentSection) {
  PlacedSections s;
  expld.phase = lang_allocating_phase_enum;
  exp_tree *tree = parse_expression(". + 8");
  uint64_t dot = 0x1040;
  exp_fold_tree(tree, &s.out_a, &dot);
  ASSERT_TRUE(expld.result.valid_p);
  // The sum is 0x1048, and the result is kept as its offset from .a at 0x1000, which is 0x48.
  EXPECT_EQ(expld.result.value, 0x48u);
  EXPECT_EQ(expld.result.section, &s.out_a);
  EXPECT_TRUE(expld.rel_from_abs);
  // exp_get_abs_int adds the section's address back: 0x1000 + 0x10 + 4 = 0x1014.
  EXPECT_EQ(exp_get_abs_int(exp_relop(&s.in_a, 4), 0, nullptr), 0x1014u);
}

TEST_F(ExprTest, RelNodesHaveNoValueInTheFirstPhase) {
  PlacedSections s;
  exp_fold_tree_no_dot(exp_relop(&s.in_a, 4));
  EXPECT_FALSE(expld.result.valid_p);
}

TEST_F(ExprTest, AssignmentsToDot) {
  PlacedSections s;
  expld.phase = lang_allocating_phase_enum;
  parse_text("SECTIONS { .a : { . = 0x1100; } .b : { . = 0x100; } }");
  exp_tree *forward = statements(lang_output_section_statement_lookup(".a", 0, false)->children)[0]
                          ->assignment_statement.exp;
  // Inside an output section a number is an offset from its start.
  uint64_t dot = 0x1040;
  exp_fold_tree(forward, &s.out_a, &dot);
  // 0x1100 counts from the start of .a at 0x1000, so dot becomes 0x2100, ahead of the old 0x1040.
  EXPECT_EQ(dot, 0x2100u);
  exp_tree *backward = statements(lang_output_section_statement_lookup(".b", 0, false)->children)[0]
                           ->assignment_statement.exp;
  dot = 0x1200;
  // The statement comes from .b but is evaluated in out_a, so its target is 0x1000 + 0x100 =
  // 0x1100, which lies below the current 0x1200.
  EXPECT_EXIT(exp_fold_tree(backward, &s.out_a, &dot), ::testing::ExitedWithCode(1),
              "cannot move location counter backwards \\(from 0000000000001200 to 0000000000001100\\)");
  // Outside an output section dot may move back.
  dot = 0x1200;
  // In the absolute section the number is taken as it stands, so dot becomes 0x100.
  exp_fold_tree(backward, olib_abs_section_ptr, &dot);
  EXPECT_EQ(dot, 0x100u);
  EXPECT_EXIT(exp_fold_tree_no_dot(backward), ::testing::ExitedWithCode(1),
              "assignment to location counter invalid outside of SECTIONS");
}

TEST_F(ExprTest, ProvideToDotIsFatal) {
  expld.phase = lang_allocating_phase_enum;
  exp_tree *tree = exp_provide(".", exp_intop(1), false);
  uint64_t dot = 0;
  EXPECT_EXIT(exp_fold_tree(tree, olib_abs_section_ptr, &dot), ::testing::ExitedWithCode(1),
              "can not PROVIDE assignment to location counter");
}

TEST_F(ExprTest, FailedAssertFailsTheLinkInTheFinalPhase) {
  exp_tree *tree = exp_assert(exp_intop(0), "size check failed");
  // A false assertion passes without effect before the final phase, when values may not be settled
  // yet.
  exp_fold_tree_no_dot(tree);
  EXPECT_EQ(config.make_executable, 1);
  expld.phase = lang_final_phase_enum;
  testing::internal::CaptureStderr();
  // The failure is reported and clears make_executable, but the call returns, so the link can go
  // on to report more errors.
  exp_fold_tree_no_dot(tree);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "tarq: size check failed\n");
  EXPECT_EQ(config.make_executable, 0);
}

}  // namespace
