// The message printer: positional arguments, the address forms, symbol and
// object names, the error discipline of %X, %F and "--fatal-warnings".
// The linker names its internal-error macro FAIL, as gtest would.
#define GTEST_DONT_DEFINE_FAIL 1
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "olib/olib.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

namespace {

// Collects what vfinfo writes by sending it to a temporary file, then rewinding and reading the
// bytes back into a string.
std::string format(const char *fmt, ...) {
  FILE *stream = tmpfile();
  va_list args;
  va_start(args, fmt);
  vfinfo(stream, fmt, args, false);
  va_end(args);
  std::string text;
  rewind(stream);
  // c is an int so that EOF stays distinct from a byte of value 0xff.
  for (int c; (c = fgetc(stream)) != EOF;) text += char(c);
  fclose(stream);
  return text;
}

class Printer : public ::testing::Test {
 protected:
  // Restores the state the tests here change: %X and fatal warnings clear make_executable, so a
  // leftover 0 would fail the next test that expects 1.
  void SetUp() override {
    program_name = "tarq";
    config.make_executable = 1;
    config.fatal_warnings = 0;
    demangling = 0;
  }
};

TEST_F(Printer, Directives) {
  struct row {
    const char *name;
    std::string got;
    const char *want;
  };
  // A variadic call converts nothing to the type the directive reads, hence the uint64_t and
  // pointer casts. %W pads to ten columns: "0x1234" gets four spaces, while "0x123456789" is
  // already eleven characters and is printed whole.
  const row rows[] = {
      {"positional order", format("%2$s-%1$s", "a", "b"), "b-a"},
      {"positional reuse", format("%1$s%1$s%2$d", "x", 7), "xx7"},
      {"sequential", format("%s=%d,%u,%ld,%lu", "n", -3, 4u, -5L, 6UL), "n=-3,4,-5,6"},
      {"%v zero", format("%v", uint64_t(0)), "0"},
      {"%v", format("%v", uint64_t(0xabc)), "abc"},
      {"%W short", format("%W", uint64_t(0x1234)), "    0x1234"},
      {"%W long", format("%W", uint64_t(0x123456789)), "0x123456789"},
      {"%V", format("%V", uint64_t(1)), "0000000000000001"},
      {"%P", format("%P: x"), "tarq: x"},
      {"lone % at the end", format("50%"), "50%"},
      {"%%", format("%%d"), "%d"},
      {"unknown directive", format("%0 and %q"), "%0 and %q"},
      {"%pT empty", format("%pT", ""), "no symbol"},
      {"%pT none", format("%pT", static_cast<const char *>(nullptr)), "no symbol"},
      {"%pT raw when not demangling", format("%pT", "_Z1fv"), "_Z1fv"},
      {"%pB none", format("%pB", static_cast<olib *>(nullptr)), "tarq generated"},
      {"%pS with no position", format("[%pS]", nullptr), "[]"},
  };
  for (const row &r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

TEST_F(Printer, MarkFailedKeepsGoing) {
  EXPECT_EQ(format("%Xfailed"), "failed");
  EXPECT_EQ(config.make_executable, 0);
}

TEST_F(Printer, WarningsFailOnlyUnderFatalWarnings) {
  einfo("%P: warning one\n");
  EXPECT_EQ(config.make_executable, 1);
  config.fatal_warnings = 1;
  // This check has to come before the second warning, which clears make_executable; nothing in
  // between sets it back to 1.
  info_msg("%P: information\n");
  EXPECT_EQ(config.make_executable, 1) << "info_msg is not a warning";
  einfo("%P: warning two\n");
  EXPECT_EQ(config.make_executable, 0);
}

TEST_F(Printer, FatalEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit happens in a child process, so the test itself goes on; the pattern is matched
  // against the child's stderr.
  EXPECT_EXIT(einfo("%F%P: stop %s\n", "here"), ::testing::ExitedWithCode(1), "tarq: stop here");
}

TEST_F(Printer, TooManyArgumentsIsAnInternalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(einfo("%s%s%s%s%s%s%s%s%s%s\n", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j"),
              ::testing::ExitedWithCode(1), "internal error");
}

TEST_F(Printer, MapFileOutputNeedsAMap) {
  config.map_file = nullptr;
  minfo("%s\n", "nowhere");  // nothing happens without a map
  FILE *map = tmpfile();
  config.map_file = map;
  minfo("%s:%v\n", "sym", uint64_t(16));
  // %! takes three arguments and puts them in asneeded_list_head, so the map holds just the line
  // "sym:10", with 16 in hex.
  minfo("%!", "libx.so", static_cast<olib *>(nullptr), "sym");
  // Detach the map before it is closed, so that config keeps no pointer to a closed stream.
  config.map_file = nullptr;
  rewind(map);
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, map), nullptr);
  EXPECT_STREQ(line, "sym:10\n");
  EXPECT_EQ(fgetc(map), EOF) << "%! queues a record instead of printing";
  fclose(map);
  ASSERT_NE(asneeded_list_head, nullptr);
  EXPECT_STREQ(asneeded_list_head->soname, "libx.so");
}

}  // namespace
