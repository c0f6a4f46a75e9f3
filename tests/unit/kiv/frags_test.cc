// Sections, subsections and fragments: chain order of subsections, the
// fixed-distance test across fill frags and variable tails, and labels
// subtracted inside and across frags.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "kiv/expr.h"
#include "kiv/frags.h"
#include "kiv/read.h"
#include "kiv/symbols.h"

namespace {

// Runs the section, frag and expression code on state that is set up once for the whole suite,
// since the current section and frag_now are globals. Each test switches to section names of its
// own, so bytes left by an earlier test do not disturb its counts. The tests then grow frags with
// frag_more, end them, and ask which distances are already known before addresses are assigned.
class Frags : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    symbol_begin();
    frag_init();
    subsegs_begin();
    read_begin();
    expr_begin();
    // This must be a writable array, because mkstemp replaces the X's in place. The descriptor is
    // closed at once, as the output is opened again by path.
    char path[] = "/tmp/kiv-frags-XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    output_path = path;
    bool invalid_target;
    stdoutput = obj_open_output(path, "elf64-littleaarch64", &invalid_target);
    ASSERT_NE(stdoutput, nullptr);
    absolute_section = obj_absolute_section();
    undefined_section = obj_undefined_section();
    dot_symbol_init();
    text_section = subseg_new(".text", 0);
    data_section = subseg_new(".data", 0);
    reg_section = subseg_new("*KIV `reg' section*", 0);
    expr_section = subseg_new("*KIV `expr' section*", 0);
  }
  static void TearDownTestSuite() { unlink(output_path.c_str()); }
  static std::string output_path;
};
std::string Frags::output_path;

TEST_F(Frags, SubsectionsAreKeptInOrder) {
  // Subsection 2 is created first, so creation order (2, 0, 1) differs from the order expected in
  // the chain.
  olib_section* section = subseg_new(".order", 2);
  subseg_set(section, 0);
  subseg_set(section, 1);
  std::vector<int> order;
  for (asm_frchain* chain = seg_info(section)->chains; chain; chain = chain->next)
    order.push_back(chain->subsection);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  subseg_set(section, 2);
  char* p = frag_more(3);
  p[0] = p[1] = p[2] = 1;
  subseg_set(section, 0);
  subseg_set(section, 2);
  EXPECT_EQ(frag_now_fix(), 3u) << "switching back continues the last frag";
}

TEST_F(Frags, SubsegNewOfCurrentNameAndForcedNew) {
  olib_section* section = subseg_new(".same", 0);
  EXPECT_EQ(subseg_new(".same", 0), section);
  EXPECT_NE(subseg_force_new(".same", 0), section);
}

TEST_F(Frags, FixedDistanceAcrossFillFrags) {
  subseg_new(".fixed", 0);
  asm_frag* first = frag_now;
  frag_more(4);
  // Ending the frag this way leaves it without a variable tail, so its 4 bytes count as a fixed
  // size.
  frag_wane(frag_now);
  frag_new(0);
  asm_frag* second = frag_now;
  frag_more(12);
  frag_wane(frag_now);
  frag_new(0);
  asm_frag* third = frag_now;
  offsetT offset = 0;
  ASSERT_TRUE(frag_offset_fixed_p(first, third, &offset));
  // The offset runs from the first argument to the second: 4 + 12 = 16 bytes forwards, and -16
  // when the frags are swapped.
  EXPECT_EQ(offset, 16);
  ASSERT_TRUE(frag_offset_fixed_p(third, first, &offset));
  EXPECT_EQ(offset, -16);
  ASSERT_TRUE(frag_offset_fixed_p(second, second, &offset));
  EXPECT_EQ(offset, 0);
}

TEST_F(Frags, NoFixedDistanceAcrossAnAlignment) {
  subseg_new(".aligned", 0);
  asm_frag* before = frag_now;
  frag_more(2);
  // Alignment to 8 bytes leaves a gap whose size depends on the address, so the distance is
  // refused in both directions.
  frag_align(3, 0, 0);
  asm_frag* after = frag_now;
  offsetT offset = 0;
  EXPECT_FALSE(frag_offset_fixed_p(before, after, &offset));
  EXPECT_FALSE(frag_offset_fixed_p(after, before, &offset));
}

TEST_F(Frags, LabelDifferences) {
  subseg_new(".labels", 0);
  // The labels diff_a and diff_b lie in different frags, 6 + 2 = 8 bytes apart with nothing
  // variable between them. The alignment before diff_c makes its distance unknown, so that
  // difference must not fold to a constant.
  asm_symbol* a = colon("diff_a");
  frag_more(6);
  frag_wane(frag_now);
  frag_new(0);
  frag_more(2);
  asm_symbol* b = colon("diff_b");
  frag_align(4, 0, 0);
  asm_symbol* c = colon("diff_c");
  struct Row {
    const char* text;
    bool constant;
    offsetT value;
  } rows[] = {
      {"diff_b - diff_a", true, 8},
      {"diff_a - diff_b", true, -8},
      {"diff_c - diff_a", false, 0},
  };
  (void)a;
  (void)b;
  (void)c;
  for (const Row& row : rows) {
    std::string text = row.text;
    // Points the expression parser at this row's own copy of the text, which must live until the
    // parse ends; restore_ilp then puts the previous input back.
    temp_ilp(text.data());
    asm_expression e;
    expression(&e);
    restore_ilp();
    EXPECT_EQ(e.op == op_constant, row.constant) << row.text;
    if (row.constant) {
      EXPECT_EQ(e.add_number, row.value) << row.text;
    }
  }
}

TEST_F(Frags, NonEmptySection) {
  olib_section* section = subseg_new(".notempty", 0);
  EXPECT_FALSE(seg_not_empty_p(section));
  frag_more(1);
  EXPECT_TRUE(seg_not_empty_p(section)) << "bytes of the open frag count";
}

}  // namespace
