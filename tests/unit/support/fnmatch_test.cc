// Wildcard matching: a table of patterns, texts and flags.
#include "support/fnmatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>
#include <string>

namespace {

using namespace support;

// One call of fnmatch and the value it must return.
struct Case {
  const char *pattern;
  const char *text;
  int flags;
  int result;  // 0 match, 1 no match
};

constexpr int M = 0;
constexpr int N = 1;

// In these C++ literals "\\" is one backslash. So "a\\*" is an escaped star that matches the text
// "a*", but under FNMATCH_NOESCAPE it is a literal backslash followed by a wildcard, and "a*" no
// longer fits. FNMATCH_PERIOD alone guards a dot at the start of the text; with FNMATCH_PATHNAME
// it also guards one after a slash, as the two "x/?" rows show. The last row punishes a matcher
// that retries each star in every combination, since no "b" ever comes.
const Case kCases[] = {
    {"", "", 0, M},
    {"", "a", 0, N},
    {"*", "", 0, M},
    {"*.o", "a.o", 0, M},
    {"*.o", ".o", 0, M},
    {"*.o", ".o", FNMATCH_PERIOD, N},
    {"a*b", "ab", 0, M},
    {"a*b", "axxb", 0, M},
    {"a**b", "ab", 0, M},
    {"a*?b", "ab", 0, N},
    {"a*?b", "axb", 0, M},
    {"[a-c]x", "bx", 0, M},
    {"[!a-c]x", "bx", 0, N},
    {"[]a]", "]", 0, M},
    {"[]a]", "a", 0, M},
    {"a?b", "a/b", FNMATCH_PATHNAME, N},
    {"a*", "ab/c", FNMATCH_PATHNAME, M},
    {"foo*", "foobar/baz", FNMATCH_LEADING_DIR, M},
    {"foo", "foo/bar", FNMATCH_LEADING_DIR, M},
    {"foo", "foo/bar", 0, N},
    {"*.TXT", "readme.txt", FNMATCH_CASEFOLD, M},
    {"a\\*", "a*", 0, M},
    {"a\\*", "ab", 0, N},
    {"a\\*", "a\\", FNMATCH_NOESCAPE, M},
    {"a\\*", "a\\xyz", FNMATCH_NOESCAPE, M},
    {"a\\*", "a*", FNMATCH_NOESCAPE, N},
    // Further cases that catch common slips.
    {"?", "", 0, N},
    {"?", ".", FNMATCH_PERIOD, N},
    {"x/?", "x/.", FNMATCH_PERIOD | FNMATCH_PATHNAME, N},
    {"x/?", "x/.", FNMATCH_PERIOD, M},
    {"[^a]", "b", 0, M},
    {"[!]]", "]", 0, N},
    {"[a-]", "-", 0, M},
    {"[a-]", "b", 0, N},
    {"[\\]]", "]", 0, M},
    {"[a-\\z]", "y", 0, M},
    {"[abc", "a", 0, N},
    {"[", "[", 0, N},
    {"[x]", "", 0, N},
    {"[a/]", "/", FNMATCH_PATHNAME, N},
    {"*b*", "abc", 0, M},
    {"*[0-9]", "ab7", 0, M},
    {"*[0-9]", "ab", 0, N},
    {"*?", "", 0, N},
    {"*x", "", 0, N},
    {"a*", "a", 0, M},
    {"a\\", "a", 0, N},
    {"a*\\", "ab", 0, N},
    {"[A-C]", "b", FNMATCH_CASEFOLD, M},
    {"a*/b", "a/x/b", FNMATCH_PATHNAME, M},
    {"a*?/b", "a/b", FNMATCH_PATHNAME, N},
    {"\\a", "a", 0, M},
    {"abc", "abd", 0, N},
    {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaa", 0, N},
};

TEST(Fnmatch, Table) {
  for (const Case &c : kCases)
    EXPECT_EQ(fnmatch(c.pattern, c.text, c.flags), c.result)
        << "pattern \"" << c.pattern << "\" text \"" << c.text << "\" flags " << c.flags;
}

// Copies a text into a heap block of exactly its size, so that a read past
// its end is caught by the address sanitizer.
std::unique_ptr<char[]> exact_copy(const std::string &text) {
  // One extra byte holds the terminator and nothing follows it, so reading even one character
  // further leaves the block.
  auto copy = std::make_unique<char[]>(text.size() + 1);
  text.copy(copy.get(), text.size());
  // std::string::copy does not write a terminator itself.
  copy[text.size()] = 0;
  return copy;
}

std::string random_text(std::mt19937 &rng, const char *alphabet, size_t max_length) {
  // The length runs from 0 to max_length inclusive, so empty patterns and texts occur too.
  std::string text(rng() % (max_length + 1), ' ');
  size_t letters = std::char_traits<char>::length(alphabet);
  for (char &c : text)
    c = alphabet[rng() % letters];
  return text;
}

// A table-filling matcher for patterns of letters, "?" and "*" without
// flags: reach[i][j] says whether the first i pattern characters match the
// first j text characters.
bool simple_match(const std::string &pattern, const std::string &text) {
  // The additional row and column stand for the empty pattern and the empty text.
  std::vector<std::vector<bool>> reach(pattern.size() + 1,
                                       std::vector<bool>(text.size() + 1, false));
  reach[0][0] = true;
  for (size_t i = 1; i <= pattern.size(); ++i) {
    char p = pattern[i - 1];
    // Starts at 0 because a star can match the empty text; for other characters that column stays
    // false. The order must be ascending, since a star reads the entry to its left in the same
    // row.
    for (size_t j = 0; j <= text.size(); ++j) {
      // A star either matches nothing, which is the entry above, or takes one more character,
      // which is the entry to the left. For "a*" and "ab", reach[2][1] comes from reach[1][1], and
      // reach[2][2] then follows from reach[2][1].
      if (p == '*')
        reach[i][j] = reach[i - 1][j] || (j > 0 && reach[i][j - 1]);
      else if (j > 0)
        reach[i][j] = reach[i - 1][j - 1] && (p == '?' || p == text[j - 1]);
    }
  }
  // The corner entry covers the entire pattern and the entire text.
  return reach[pattern.size()][text.size()];
}

TEST(Fnmatch, AgreesWithTableMatcherOnSimplePatterns) {
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) {
    std::string pattern = random_text(rng, "ab?*", 6);
    // No pattern letter equals the dot, so a dot in the text can be matched by a wildcard alone.
    std::string text = random_text(rng, "ab.", 7);
    // Turns the boolean into fnmatch's convention, where 0 is a match.
    int expected = simple_match(pattern, text) ? 0 : 1;
    EXPECT_EQ(fnmatch(exact_copy(pattern).get(), exact_copy(text).get(), 0), expected)
        << "pattern \"" << pattern << "\" text \"" << text << "\"";
  }
}

// Any pattern, however malformed, gives 0 or 1 and reads nothing beyond the
// pattern or the text.
TEST(Fnmatch, MalformedPatternsStayInBounds) {
  std::mt19937 rng(11);
  const int all_flags[] = {0, FNMATCH_PATHNAME, FNMATCH_NOESCAPE, FNMATCH_PERIOD,
                           FNMATCH_LEADING_DIR, FNMATCH_CASEFOLD, 31};
  for (int i = 0; i < 4000; ++i) {
    // Mostly brackets, ranges, escapes and separators, so unclosed sets and trailing backslashes
    // come up often.
    std::string pattern = random_text(rng, "aB*?[]!^-\\/.", 8);
    std::string text = random_text(rng, "ab/.-]\\", 6);
    // The modulus must equal the number of entries in `all_flags`.
    int flags = all_flags[rng() % 7];
    // The temporary copies live until the end of this statement, so both pointers stay valid
    // during the call.
    int result = fnmatch(exact_copy(pattern).get(), exact_copy(text).get(), flags);
    EXPECT_TRUE(result == 0 || result == 1)
        << "pattern \"" << pattern << "\" text \"" << text << "\" flags " << flags;
  }
}

}  // namespace
