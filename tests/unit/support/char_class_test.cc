// Character tables against the C library's classification in the "C"
// locale (an independent reference for bytes 0-127), plus bsearch_r and the
// run-time clock.
#include "support/char_class.h"

#include <gtest/gtest.h>

#include <cctype>
#include <vector>

#include "support/utils.h"

namespace {

// Both sides are reduced to zero or non-zero first: the C functions may return any non-zero int
// for a member, while the mask leaves the class's own bit, so the raw values cannot be compared.
TEST(CharClass, MatchesTheCLocaleForAscii) {
  struct Class {
    const char *name;
    uint16_t bit;
    int (*reference)(int);
  };
  const Class classes[] = {
      {"blank", _sch_isblank, isblank},   {"cntrl", _sch_iscntrl, iscntrl},
      {"digit", _sch_isdigit, isdigit},   {"lower", _sch_islower, islower},
      {"print", _sch_isprint, isprint},   {"punct", _sch_ispunct, ispunct},
      {"space", _sch_isspace, isspace},   {"upper", _sch_isupper, isupper},
      {"xdigit", _sch_isxdigit, isxdigit},
  };
  for (int c = 0; c < 128; ++c)
    for (const Class &k : classes)
      EXPECT_EQ((_sch_istable[c] & k.bit) != 0, k.reference(c) != 0) << k.name << " of " << c;
}

TEST(CharClass, OwnClasses) {
  for (int c = 0; c < 256; ++c) {
    bool idstart = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool vsp = c == '\n' || c == '\r';
    // NUL belongs to this class too, although isspace rejects it.
    bool nvsp = c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == 0;
    EXPECT_EQ((_sch_istable[c] & _sch_isidst) != 0, idstart) << c;
    EXPECT_EQ((_sch_istable[c] & _sch_isvsp) != 0, vsp) << c;
    EXPECT_EQ((_sch_istable[c] & _sch_isnvsp) != 0, nvsp) << c;
    // The whole entry must be zero, not only the three bits tested above.
    if (c >= 128) {
      EXPECT_EQ(_sch_istable[c], 0) << c;
    }
  }
  EXPECT_EQ(_sch_istable[0xe9], 0);
  // Digits may continue an identifier but not start one: the loop above requires _sch_isidst to be
  // clear for '7'.
  EXPECT_TRUE(support::is_idchar('_'));
  EXPECT_TRUE(support::is_idchar('7'));
  EXPECT_FALSE(support::is_idchar('$'));
  EXPECT_TRUE(support::is_graph('~'));
  EXPECT_FALSE(support::is_graph(' '));
}

TEST(CharClass, CaseTablesAndHexValues) {
  for (int c = 0; c < 256; ++c) {
    int upper = c >= 'a' && c <= 'z' ? c - 32 : c;
    int lower = c >= 'A' && c <= 'Z' ? c + 32 : c;
    EXPECT_EQ(_sch_toupper[c], upper) << c;
    EXPECT_EQ(_sch_tolower[c], lower) << c;
    // 99 marks a character that is no hex digit. Real digits give 0 to 15, so the two cannot be
    // confused.
    int hex = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : 99;
    EXPECT_EQ(_hex_value[c], hex) << c;
  }
  hex_init();
  EXPECT_EQ(hex_value('g'), 99u);
  EXPECT_EQ(hex_value(' '), 99u);
  // Where char is signed this argument is -56, and the lookup must still land on entry 200 instead
  // of in front of the table.
  EXPECT_EQ(hex_value(static_cast<char>(200)), 99u);
  EXPECT_EQ(hex_value('F'), 15u);
  EXPECT_EQ(hex_value('f'), 15u);
  EXPECT_EQ(hex_value['a'], 10u);
}

int compare_ints(const void *key, const void *element, void *arg) {
  // The extra argument is a call counter, which lets the test see how often the search compares.
  ++*static_cast<int *>(arg);
  int a = *static_cast<const int *>(key);
  int b = *static_cast<const int *>(element);
  // Comparing instead of subtracting keeps the sign right for operands whose difference would
  // overflow an int.
  return a < b ? -1 : a > b;
}

TEST(BsearchR, FindsEveryElementAndNothingElse) {
  const int sorted[7] = {2, 4, 6, 8, 10, 12, 14};
  int calls = 0;
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(bsearch_r(&sorted[i], sorted, 7, sizeof(int), compare_ints, &calls), &sorted[i])
        << sorted[i];
  // The values lie below the array, in two of its gaps and above it, so the search runs off both
  // ends.
  for (int missing : {1, 5, 9, 15})
    EXPECT_EQ(bsearch_r(&missing, sorted, 7, sizeof(int), compare_ints, &calls), nullptr)
        << missing;
  calls = 0;
  EXPECT_EQ(bsearch_r(&sorted[0], sorted, 0, sizeof(int), compare_ints, &calls), nullptr);
  EXPECT_EQ(calls, 0);
  int other = 3;
  // With a count of 1 only the element 2 may be looked at, hence exactly one comparison.
  EXPECT_EQ(bsearch_r(&other, sorted, 1, sizeof(int), compare_ints, &calls), nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(RunTime, GrowsWithWork) {
  int64_t before = get_run_time();
  EXPECT_GE(before, 0);
  // volatile forces each addition to be carried out, so the loop really uses processor time.
  volatile uint64_t sink = 0;
  // Spin until the clock moves (bounded, in case it never does).
  for (int round = 0; round < 20000 && get_run_time() == before; ++round)
    for (int i = 0; i < 100000; ++i)
      sink = sink + static_cast<uint64_t>(i);
  EXPECT_GT(get_run_time(), before);
}

}  // namespace
