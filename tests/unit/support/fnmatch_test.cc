// Wildcard matching: a table of patterns, texts and flags.
#include "support/fnmatch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace support;

struct Case {
  const char *pattern;
  const char *text;
  int flags;
  int result;  // 0 match, 1 no match
};

constexpr int M = 0;
constexpr int N = 1;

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

}  // namespace
