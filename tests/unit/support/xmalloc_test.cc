// Checked allocation, string helpers, the exit list and xstrerror.
#include "support/xmalloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/unit/support/child_process.h"

using support_test::run_in_child;
using support_test::without_sanitizer_lines;

namespace {

// More than any allocator hands out, so malloc, calloc and realloc refuse it.
constexpr size_t kHuge = SIZE_MAX / 4;

// A zero size must still give a block that can be written and freed. xcalloc is tried with either
// factor zero, and its first byte must read as 0 as well.
TEST(Xmalloc, ZeroSizesGiveUsableBlocks) {
  void *block = xmalloc(0);
  ASSERT_NE(block, nullptr);
  static_cast<char *>(block)[0] = 'x';
  free(block);
  for (auto [count, size] : {std::pair<size_t, size_t>{0, 8}, {8, 0}}) {
    auto *zeroed = static_cast<unsigned char *>(xcalloc(count, size));
    ASSERT_NE(zeroed, nullptr) << count << "x" << size;
    EXPECT_EQ(zeroed[0], 0) << count << "x" << size;
    free(zeroed);
  }
  // With a null old pointer xrealloc acts as a first allocation, here of size 0.
  void *grown = xrealloc(nullptr, 0);
  ASSERT_NE(grown, nullptr);
  free(grown);
}

TEST(Xmalloc, ReallocKeepsContents) {
  char *block = static_cast<char *>(xmalloc(4));
  // Four bytes include the terminator, so the grown block can be compared as a string.
  std::memcpy(block, "abc", 4);
  block = static_cast<char *>(xrealloc(block, 4096));
  EXPECT_STREQ(block, "abc");
  free(block);
}

// A refused allocation ends the process, so each request runs in a child, and both its status 1
// and its exact error text are checked.
TEST(Xmalloc, OutOfMemoryLineAndStatus) {
  const std::string size_text = std::to_string(kHuge);
  struct Case {
    const char *name;
    const char *program;
    void (*allocate)();
    std::string expected;
  };
  // kHuge is odd, so kHuge / 2 * 2 is one less than kHuge. The xcalloc text is therefore worked
  // out from the product instead of reusing size_text.
  const Case cases[] = {
      {"xmalloc with program name", "tarq", [] { xmalloc(kHuge); },
       "\ntarq: out of memory allocating " + size_text + " bytes\n"},
      {"xmalloc without program name", "", [] { xmalloc(kHuge); },
       "\nout of memory allocating " + size_text + " bytes\n"},
      {"xcalloc reports count times size", "kiv", [] { xcalloc(kHuge / 2, 2); },
       "\nkiv: out of memory allocating " + std::to_string(kHuge / 2 * 2) + " bytes\n"},
      {"xrealloc", "kiv", [] { xrealloc(xmalloc(16), kHuge); },
       "\nkiv: out of memory allocating " + size_text + " bytes\n"},
  };
  for (const Case &c : cases) {
    auto result = run_in_child([&] {
      xmalloc_set_program_name(c.program);
      c.allocate();
    });
    EXPECT_TRUE(result.exited) << c.name;
    EXPECT_EQ(result.status, 1) << c.name;
    // The sanitizer may print its own warning about the refused size, which would spoil an exact
    // comparison.
    EXPECT_EQ(without_sanitizer_lines(result.err), c.expected) << c.name;
  }
}

TEST(Xmalloc, OutOfMemoryRunsExitFunctionsFirst) {
  auto result = run_in_child([] {
    xmalloc_set_program_name("prog");
    // The expected text has the out-of-memory line before "cleanup": the message is written first,
    // then the registered functions run, then the process ends with status 1.
    xatexit([] { fputs("cleanup\n", stderr); });
    xmalloc(kHuge);
  });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(without_sanitizer_lines(result.err),
            "\nprog: out of memory allocating " + std::to_string(kHuge) + " bytes\ncleanup\n");
}

TEST(Xmalloc, ExitFunctionsRunNewestFirstAcrossBlocks) {
  auto result = run_in_child([] {
    // Forty functions need a second block; each prints its number.
    static void (*const printers[40])() = {
#define P(n) [] { fprintf(stderr, "%d,", n); }
        P(1),  P(2),  P(3),  P(4),  P(5),  P(6),  P(7),  P(8),  P(9),  P(10),
        P(11), P(12), P(13), P(14), P(15), P(16), P(17), P(18), P(19), P(20),
        P(21), P(22), P(23), P(24), P(25), P(26), P(27), P(28), P(29), P(30),
        P(31), P(32), P(33), P(34), P(35), P(36), P(37), P(38), P(39), P(40),
#undef P
    };
    // Registered from 1 to 40, so the output must start "40,39," and end "1,". A failed
    // registration writes to the same stream and breaks that comparison.
    for (auto *f : printers)
      if (xatexit(f) != 0)
        fputs("xatexit failed\n", stderr);
    xexit(3);
  });
  std::string expected;
  for (int i = 40; i >= 1; --i)
    expected += std::to_string(i) + ",";
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, expected);
}

TEST(Xmalloc, StringCopies) {
  struct Case {
    const char *name;
    char *result;
    const char *expected;
  };
  // self is both the old string that reconcat releases and the first piece it copies, so the copy
  // must be finished before the release. The test does not free self again.
  char *self = xstrdup("ab");
  Case cases[] = {
      {"xstrdup", xstrdup("hello"), "hello"},
      {"xstrndup shorter", xstrndup("abc", 2), "ab"},
      {"xstrndup longer", xstrndup("abc", 10), "abc"},
      {"concat empty list", concat(nullptr, nullptr), ""},
      {"concat three", concat("a", "", "bc", nullptr), "abc"},
      {"reconcat of itself", reconcat(self, self, "x", nullptr), "abx"},
      {"reconcat of null", reconcat(nullptr, "p", "q", nullptr), "pq"},
  };
  for (Case &c : cases) {
    EXPECT_STREQ(c.result, c.expected) << c.name;
    free(c.result);
  }
}

TEST(Xmalloc, XstrndupReadsNoFurtherThanN) {
  // There is no terminator, so a copy that looked for one beyond n would read outside the array.
  const char unterminated[3] = {'x', 'y', 'z'};
  char *copy = xstrndup(unterminated, 3);
  EXPECT_STREQ(copy, "xyz");
  free(copy);
}

TEST(Xmalloc, XmemdupZeroesTheTail) {
  // Three bytes are copied into a block of eight, and the other five must be zero.
  auto *block = static_cast<unsigned char *>(xmemdup("\x7f\x7e\x7d", 3, 8));
  const unsigned char expected[8] = {0x7f, 0x7e, 0x7d, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(block, expected, 8), 0);
  free(block);
}

TEST(Xmalloc, ConcatLengthAndCopies) {
  EXPECT_EQ(concat_length(nullptr, nullptr), 0u);
  EXPECT_EQ(concat_length("ab", "", "cde", nullptr), 5u);
  char buffer[16];
  EXPECT_EQ(concat_copy(buffer, "x", "yz", nullptr), buffer);
  EXPECT_STREQ(buffer, "xyz");
  char second[16];
  // concat_copy2 takes its destination from this global, so it must be set before the call. It is
  // cleared afterwards because second is a local array.
  libmerrow_concat_ptr = second;
  EXPECT_EQ(concat_copy2("1", "23", nullptr), second);
  EXPECT_STREQ(second, "123");
  libmerrow_concat_ptr = nullptr;
}

TEST(Xmalloc, Xstrerror) {
  EXPECT_STREQ(xstrerror(ENOENT), strerror(ENOENT));
  EXPECT_STREQ(xstrerror(123456), "undocumented error #123456");
  EXPECT_STREQ(xstrerror(-7), "undocumented error #-7");
}

}  // namespace
