// Option parsing: permutation, orderings, arguments, long options and every
// message, checked as tables of whole parses.
#include "support/getopt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// The C library declares the same names globally: always qualify.
using support::long_option;
using support::OPTION_NO_ARGUMENT;
using support::OPTION_OPTIONAL_ARGUMENT;
using support::OPTION_REQUIRED_ARGUMENT;
using Words = std::vector<std::string>;

// The "flag" entry below holds its address, so parsing --flag stores 7 here and the call returns 0
// instead of a letter.
int flag_target = 0;

// "verbose" and "version" share the prefix "ver", which gives the ambiguous cases, while "verb"
// fits one of them. Order matters: FlagAndIndex expects "output" at index 2. The null name ends
// the list.
const long_option kLong[] = {
    {"verbose", OPTION_NO_ARGUMENT, nullptr, 'E'},
    {"version", OPTION_NO_ARGUMENT, nullptr, 'V'},
    {"output", OPTION_REQUIRED_ARGUMENT, nullptr, 'o'},
    {"color", OPTION_OPTIONAL_ARGUMENT, nullptr, 'C'},
    {"flag", OPTION_NO_ARGUMENT, &flag_target, 7},
    {nullptr, 0, nullptr, 0},
};

// Selects which of the three parsing functions `parse` calls.
enum class Mode { short_only, long_opts, long_only };

// Everything observable from one complete run of the parser, flattened to text so that a table row
// can state it.
struct Parse {
  Words results;   // one per call: the code, "=" and support::optarg when set, "!" and support::optopt on errors
  int optind;
  Words argv;      // the vector afterwards (permuted)
  std::string err;
};

// Runs the parser over `args` until it reports the end and records each call. The words are taken
// by value because the parser wants writable char pointers; these point into the local strings,
// which outlive the loop.
Parse parse(const char *optstring, Words args, Mode mode = Mode::short_only,
            bool posixly_correct = false) {
  // The variable is set or removed explicitly in both cases, so the environment of the test run
  // cannot change the ordering.
  if (posixly_correct)
    setenv("POSIXLY_CORRECT", "1", 1);
  else
    unsetenv("POSIXLY_CORRECT");
  std::vector<char *> argv;
  for (std::string &arg : args)
    argv.push_back(arg.data());
  // Ends the vector with a null pointer as main's argv does; argc does not count it.
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());

  Parse out;
  // Zero, not one, makes the parser start afresh and forget its position and ordering from the
  // previous parse.
  support::optind = 0;
  // Reset so that a recorded "!0" shows that the error named no option letter.
  support::optopt = 0;
  testing::internal::CaptureStderr();
  // A parser that never returned -1 would stop after 50 calls and fail the comparison instead of
  // hanging.
  for (int guard = 0; guard < 50; ++guard) {
    int code;
    switch (mode) {
      case Mode::short_only: code = support::getopt(argc, argv.data(), optstring); break;
      case Mode::long_opts: code = support::getopt_long(argc, argv.data(), optstring, kLong, nullptr); break;
      default: code = support::getopt_long_only(argc, argv.data(), optstring, kLong, nullptr); break;
    }
    if (code == -1)
      break;
    // Codes 0 and 1 are not printable characters, so they are written as digits: 0 for an option
    // that stored into its flag, 1 for a non-option handed back in order. A word "x" returned that
    // way is recorded as "1=x".
    std::string record = code == 0 ? "0" : code == 1 ? "1" : std::string(1, static_cast<char>(code));
    if (support::optarg != nullptr)
      record += "=" + std::string(support::optarg);
    // optopt is added on error codes alone, so "?!x" reads as an error about the letter x and
    // ":!b" as a missing argument for b.
    if (code == '?' || code == ':')
      record += "!" + (support::optopt == 0 ? std::string("0") : std::string(1, static_cast<char>(support::optopt)));
    out.results.push_back(record);
  }
  out.err = testing::internal::GetCapturedStderr();
  out.optind = support::optind;
  // Reads the pointers in `argv` and not `args`: permutation moves the pointers while the strings
  // stay where they are.
  for (int i = 0; i < argc; ++i)
    out.argv.emplace_back(argv[i]);
  unsetenv("POSIXLY_CORRECT");
  return out;
}

// The inputs of one parse followed by the four things expected from it.
struct Case {
  const char *name;
  const char *optstring;
  Words args;
  Mode mode;
  bool posixly_correct;
  Words results;
  int optind;
  Words argv_after;  // empty: the vector is unchanged
  std::string err;
};

const Mode S = Mode::short_only;
const Mode L = Mode::long_opts;
const Mode LO = Mode::long_only;

// In the first row x and y move behind the options, giving prog -a -b z x y, and optind 4 is the
// index of x, the first non-option. Where order is kept, optind stops at the first non-option, or
// passes the end if those are returned as code 1. In the "-W long name" row the result is
// "E=verbose" although that option takes no argument, because optarg still holds the word given to
// -W.
const std::vector<Case> &cases() {
  static const std::vector<Case> all = {
      {"permutation", "ab:", {"prog", "x", "-a", "y", "-b", "z"}, S, false,
       {"a", "b=z"}, 4, {"prog", "-a", "-b", "z", "x", "y"}, ""},
      {"require order under POSIXLY_CORRECT", "ab:", {"prog", "x", "-a", "y", "-b", "z"}, S, true,
       {}, 1, {}, ""},
      {"require order with +", "+ab:", {"prog", "-a", "x", "-b", "z"}, S, false,
       {"a"}, 2, {}, ""},
      {"return in order", "-ab:", {"prog", "x", "-a", "y", "-b", "z"}, S, false,
       {"1=x", "a", "1=y", "b=z"}, 6, {}, ""},
      // The ordering prefix is never an option letter, on any call.
      {"prefix is no option letter", "-a", {"prog", "-a-"}, S, false, {"a", "?!-"}, 2, {},
       "prog: invalid option -- -\n"},
      {"leading colon after the prefix, later call", "-:b:", {"prog", "x", "-b"}, S, false,
       {"1=x", ":!b"}, 3, {}, "prog: option requires an argument -- b\n"},
      {"double dash ends options", "ab", {"prog", "-a", "--", "-b", "c"}, S, false,
       {"a"}, 3, {}, ""},
      {"double dash after a non-option", "a", {"prog", "x", "--", "-a"}, S, false,
       {}, 2, {"prog", "--", "x", "-a"}, ""},
      {"lone dash is a non-option", "a", {"prog", "-", "-a"}, S, false,
       {"a"}, 2, {"prog", "-a", "-"}, ""},
      {"grouped letters", "abc", {"prog", "-ab", "-c"}, S, false, {"a", "b", "c"}, 3, {}, ""},
      {"attached argument", "b:", {"prog", "-bz"}, S, false, {"b=z"}, 2, {}, ""},
      {"separate argument", "b:", {"prog", "-b", "z"}, S, false, {"b=z"}, 3, {}, ""},
      {"argument after a group", "ab:", {"prog", "-abz"}, S, false, {"a", "b=z"}, 2, {}, ""},
      {"missing argument", "b:", {"prog", "-b"}, S, false, {"?!b"}, 2, {},
       "prog: option requires an argument -- b\n"},
      {"missing argument with leading colon", ":b:", {"prog", "-b"}, S, false, {":!b"}, 2, {},
       "prog: option requires an argument -- b\n"},
      {"optional argument attached", "c::", {"prog", "-cfoo"}, S, false, {"c=foo"}, 2, {}, ""},
      {"optional argument not taken", "c::", {"prog", "-c", "foo"}, S, false, {"c"}, 2, {}, ""},
      {"invalid option", "a", {"prog", "-x", "-a"}, S, false, {"?!x", "a"}, 3, {},
       "prog: invalid option -- x\n"},
      {"illegal option under POSIXLY_CORRECT", "a", {"prog", "-x"}, S, true, {"?!x"}, 2, {},
       "prog: illegal option -- x\n"},
      {"colon is no option", "a:", {"prog", "-:"}, S, false, {"?!:"}, 2, {},
       "prog: invalid option -- :\n"},

      {"long exact", "", {"prog", "--verbose"}, L, false, {"E"}, 2, {}, ""},
      {"long abbreviation", "", {"prog", "--verb"}, L, false, {"E"}, 2, {}, ""},
      {"long ambiguous", "", {"prog", "--ver", "--output=f"}, L, false, {"?!0", "o=f"}, 3, {},
       "prog: option `--ver' is ambiguous\n"},
      {"long no argument allowed", "", {"prog", "--version=1"}, L, false, {"?!V"}, 2, {},
       "prog: option `--version' doesn't allow an argument\n"},
      {"long argument with =", "", {"prog", "--output=f"}, L, false, {"o=f"}, 2, {}, ""},
      {"long argument separate", "", {"prog", "--output", "f"}, L, false, {"o=f"}, 3, {}, ""},
      {"long argument missing", "", {"prog", "--output"}, L, false, {"?!o"}, 2, {},
       "prog: option `--output' requires an argument\n"},
      {"long argument missing, leading colon", ":", {"prog", "--output"}, L, false, {":!o"}, 2, {},
       "prog: option `--output' requires an argument\n"},
      {"long optional argument", "", {"prog", "--color", "x", "--color=red"}, L, false,
       {"C", "C=red"}, 3, {"prog", "--color", "--color=red", "x"}, ""},
      {"long unrecognized", "", {"prog", "--zzz"}, L, false, {"?!0"}, 2, {},
       "prog: unrecognized option `--zzz'\n"},
      {"long flag pointer", "", {"prog", "--flag"}, L, false, {"0"}, 2, {}, ""},
      {"single dash is short with getopt_long", "v", {"prog", "-v"}, L, false, {"v"}, 2, {}, ""},

      {"long-only short letter", "v", {"prog", "-v"}, LO, false, {"v"}, 2, {}, ""},
      {"long-only long name", "v", {"prog", "-verb"}, LO, false, {"E"}, 2, {}, ""},
      {"long-only unrecognized", "", {"prog", "-zzz"}, LO, false, {"?!0"}, 2, {},
       "prog: unrecognized option `-zzz'\n"},
      {"long-only no argument allowed", "", {"prog", "-version=1"}, LO, false, {"?!V"}, 2, {},
       "prog: option `-version' doesn't allow an argument\n"},
      {"long-only falls back to a short group", "ab", {"prog", "-ab"}, LO, false, {"a", "b"}, 2,
       {}, ""},

      {"-W long name", "W;", {"prog", "-W", "verbose"}, L, false, {"E=verbose"}, 3, {}, ""},
      {"-W attached with argument", "W;", {"prog", "-Woutput=f"}, L, false, {"o=f"}, 2, {}, ""},
      {"-W unknown name", "W;", {"prog", "-W", "nothing"}, L, false, {"W=nothing"}, 3, {}, ""},
      {"-W ambiguous", "W;", {"prog", "-W", "ver"}, L, false, {"?=ver!0"}, 3, {},
       "prog: option `-W ver' is ambiguous\n"},
      {"-W no argument allowed", "W;", {"prog", "-Wversion=2"}, L, false, {"?=version=2!0"}, 2, {},
       "prog: option `-W version' doesn't allow an argument\n"},
  };
  return all;
}

TEST(Getopt, Parses) {
  for (const Case &c : cases()) {
    Parse got = parse(c.optstring, c.args, c.mode, c.posixly_correct);
    EXPECT_EQ(got.results, c.results) << c.name;
    EXPECT_EQ(got.optind, c.optind) << c.name;
    // An empty `argv_after` stands for an unchanged vector, so the original words are expected
    // instead.
    EXPECT_EQ(got.argv, c.argv_after.empty() ? c.args : c.argv_after) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
  }
}

// Random mixes of options and non-options: the options come back in order,
// and the vector ends as the options (with their arguments) followed by the
// non-options, each group in its original order.
TEST(Getopt, PermutationOfRandomVectors) {
  std::mt19937 rng(17);
  for (int round = 0; round < 300; ++round) {
    Words args{"prog"}, options, nonoptions, expected_results;
    // Between 0 and 8 items; zero checks a vector holding nothing but the program name.
    int count = static_cast<int>(rng() % 9);
    for (int i = 0; i < count; ++i) {
      // Draws 2 and 3 both reach the default, so about half the items are non-options.
      switch (rng() % 4) {
        case 0:
          args.push_back("-a");
          options.push_back("-a");
          expected_results.push_back("a");
          break;
        case 1: {
          // The index makes each value unique, so swapped arguments would be noticed. Neither the
          // "v" nor the "n" words start with a dash, so they cannot be taken for options.
          std::string value = "v" + std::to_string(i);
          args.insert(args.end(), {"-b", value});
          // The value goes into `options` together with its "-b", since permutation must keep the
          // pair adjacent.
          options.insert(options.end(), {"-b", value});
          expected_results.push_back("b=" + value);
          break;
        }
        default: {
          std::string word = "n" + std::to_string(i);
          args.push_back(word);
          nonoptions.push_back(word);
          break;
        }
      }
    }
    Parse got = parse("ab:", args);
    Words expected_argv{"prog"};
    expected_argv.insert(expected_argv.end(), options.begin(), options.end());
    expected_argv.insert(expected_argv.end(), nonoptions.begin(), nonoptions.end());
    std::string name;
    for (const std::string &arg : args)
      name += arg + " ";
    EXPECT_EQ(got.results, expected_results) << name;
    EXPECT_EQ(got.argv, expected_argv) << name;
    // One for the program name plus the option words, values included. For "n0 -b v1" that is 3,
    // the index where n0 ends up.
    EXPECT_EQ(got.optind, static_cast<int>(1 + options.size())) << name;
  }
}

TEST(Getopt, FlagAndIndex) {
  // Cleared first because a row of the Parses test also sets it to 7.
  flag_target = 0;
  Parse got = parse("", {"prog", "--flag"}, Mode::long_opts);
  EXPECT_EQ(flag_target, 7);
  // Writable arrays, since the parser takes char pointers without const. "--out" is an
  // abbreviation, so the index must be that of the full entry it resolves to.
  char prog[] = "prog", out[] = "--out=x";
  char *argv[] = {prog, out, nullptr};
  // A value no entry can have, which shows whether the parser wrote the index at all.
  int index = -1;
  // This call bypasses `parse`, so the restart has to be requested here.
  support::optind = 0;
  EXPECT_EQ(support::getopt_long(2, argv, "", kLong, &index), 'o');
  EXPECT_EQ(index, 2);
}

TEST(Getopt, MessagesOffWithOpterr) {
  // Silences the messages while the error codes and optopt stay as they were.
  support::opterr = 0;
  Parse got = parse("b:", {"prog", "-x", "-b"});
  // Restored before the checks because opterr is global and the other tests compare the printed
  // messages.
  support::opterr = 1;
  EXPECT_EQ(got.results, (Words{"?!x", "?!b"}));
  EXPECT_EQ(got.err, "");
}

}  // namespace
