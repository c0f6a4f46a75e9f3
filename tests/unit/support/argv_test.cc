// Splitting and writing argument vectors, and response-file expansion.
#include "support/argv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/xmalloc.h"
#include "tests/unit/support/child_process.h"
#include "tests/unit/support/temp_dir.h"

namespace {

using Words = std::vector<std::string>;

// Tests building, copying, counting, writing and expanding argument vectors, comparing them by
// content. words_of reads a vector up to its null entry and treats a null vector as empty. written
// captures the output of writeargv in a temporary file, and buildargv parses that text again for
// the round trips. expand runs expandargv on its own copy of the arguments and frees the vector
// only if it was replaced. Expansions that may end the process run in a child, where exit status
// and error output can be examined.
Words words_of(char **argv) {
  Words out;
  for (char **p = argv; p != nullptr && *p != nullptr; ++p)
    out.emplace_back(*p);
  return out;
}

TEST(Buildargv, Splitting) {
  struct Case {
    const char *name;
    const char *text;
    Words words;
  };
  const Case cases[] = {
      {"two words", "a b", {"a", "b"}},
      {"surrounding blanks", "  a  ", {"a"}},
      {"empty text", "", {""}},
      {"only whitespace", " \t\n\v\f\r", {""}},
      {"single quotes group", "'a b'", {"a b"}},
      {"double quotes around a single quote", "\"'\"", {"'"}},
      {"backslash joins words", "a\\ b", {"a b"}},
      {"backslash inside single quotes", "'a\\'b'", {"a'b"}},
      {"backslash inside double quotes", "\"a\\\"b\"", {"a\"b"}},
      {"quotes inside a word", "x'y z'w", {"xy zw"}},
      {"open quote ends with the text", "'ab", {"ab"}},
      {"all whitespace separates", "a\tb\nc\rd\fe\vf", {"a", "b", "c", "d", "e", "f"}},
      {"empty quoted word", "a '' b", {"a", "", "b"}},
  };
  for (const Case &c : cases) {
    char **argv = buildargv(c.text);
    EXPECT_EQ(words_of(argv), c.words) << c.name;
    EXPECT_EQ(countargv(argv), static_cast<int>(c.words.size())) << c.name;
    freeargv(argv);
  }
  EXPECT_EQ(buildargv(nullptr), nullptr);
}

TEST(Buildargv, ManyWordsGrowTheVector) {
  std::string text;
  Words expected;
  // Each word is followed by a blank, so the text also ends in one, which must not produce a 21st
  // word.
  for (int i = 0; i < 20; ++i) {
    text += "w" + std::to_string(i) + " ";
    expected.push_back("w" + std::to_string(i));
  }
  char **argv = buildargv(text.c_str());
  EXPECT_EQ(words_of(argv), expected);
  freeargv(argv);
}

TEST(Argv, DupCountFree) {
  char **argv = buildargv("p q r");
  char **copy = dupargv(argv);
  EXPECT_EQ(words_of(copy), words_of(argv));
  // The strings are copied along with the vector, which is why both vectors are freed separately
  // below.
  EXPECT_NE(copy[0], argv[0]);
  EXPECT_EQ(dupargv(nullptr), nullptr);
  EXPECT_EQ(countargv(nullptr), 0);
  freeargv(nullptr);
  freeargv(argv);
  freeargv(copy);
}

std::string written(char **argv) {
  FILE *file = tmpfile();
  EXPECT_EQ(writeargv(argv, file), 0);
  std::string text;
  // Switching a stream from writing to reading needs a repositioning call in between, and reading
  // has to start at the beginning.
  rewind(file);
  // An int, so that EOF stays distinct from every byte value.
  for (int c; (c = fgetc(file)) != EOF;)
    text += static_cast<char>(c);
  fclose(file);
  return text;
}

TEST(Writeargv, QuotesAndRoundTrip) {
  const char *words[] = {"a b", "", "x'y\"z\\", "tab\there", "plain", nullptr};
  char **argv = const_cast<char **>(words);
  std::string text = written(argv);
  // One word per line: blanks, tabs, quotes and backslashes each get a backslash in front, and the
  // empty word becomes a pair of double quotes so that it survives reading.
  EXPECT_EQ(text, "a\\ b\n\"\"\nx\\'y\\\"z\\\\\ntab\\\there\nplain\n");
  char **back = buildargv(text.c_str());
  EXPECT_EQ(words_of(back), words_of(argv));
  freeargv(back);
  EXPECT_EQ(writeargv(argv, nullptr), 1);
}

// Any vector written by writeargv reads back the same, whatever its words
// hold (blanks, quotes, backslashes, empty words).
TEST(Writeargv, RandomVectorsRoundTrip) {
  std::mt19937 rng(3);
  // The terminating NUL is left out when characters are drawn below, since it would cut a word
  // short.
  const char alphabet[] = "ab \t\n'\"\\x";
  for (int round = 0; round < 500; ++round) {
    // One to five words. A vector of none is not tried, because buildargv gives one word even for
    // empty text.
    Words words(1 + rng() % 5);
    for (std::string &word : words) {
      // Zero to five characters, so empty words occur too.
      word.resize(rng() % 6);
      for (char &c : word)
        c = alphabet[rng() % (sizeof alphabet - 1)];
    }
    // The entries point into the strings of words, which must not be resized while this vector is
    // in use.
    std::vector<char *> argv;
    for (std::string &word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string text = written(argv.data());
    char **back = buildargv(text.c_str());
    EXPECT_EQ(words_of(back), words) << "written as [" << text << "]";
    freeargv(back);
  }
}

struct Expanded {
  int argc;
  Words words;
};

// Taken by value because the vector needs writable character pointers, and this copy keeps them
// valid until the result is built.
Expanded expand(Words args) {
  std::vector<char *> argv;
  for (std::string &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  // A separate variable, as expandargv may replace it; comparing it with argv.data() afterwards
  // shows whether it did.
  char **vector = argv.data();
  expandargv(&argc, &vector);
  // The words are copied out before the vector is freed.
  Expanded result{argc, words_of(vector)};
  if (vector != argv.data())
    freeargv(vector);
  return result;
}

TEST(Expandargv, ResponseFiles) {
  support_test::TempDir dir;
  const std::string words = dir.write("words", "x 'y z'\n");
  const std::string empty = dir.write("empty", "");
  const std::string newlines = dir.write("newlines", "\n\n\n");
  const std::string other = dir.write("other", "inner\n");
  // The file holds "a @other b" with the full path, so the inner file's word must land between a
  // and b.
  const std::string outer = dir.write("outer", "a @" + other + " b");
  const std::string missing = dir.file("missing");
  struct Case {
    const char *name;
    Words args;
    Words expected;
  };
  const Case cases[] = {
      {"file replaced by its words", {"prog", "@" + words, "tail"}, {"prog", "x", "y z", "tail"}},
      {"empty file removes the argument", {"prog", "@" + empty, "k"}, {"prog", "k"}},
      {"newlines only", {"prog", "@" + newlines}, {"prog"}},
      {"nested response file", {"prog", "@" + outer}, {"prog", "a", "inner", "b"}},
      {"missing file stays", {"prog", "@" + missing}, {"prog", "@" + missing}},
      {"lone @ stays", {"prog", "@"}, {"prog", "@"}},
      {"program name never expanded", {"@" + words}, {"@" + words}},
      {"several files", {"prog", "@" + words, "@" + other}, {"prog", "x", "y z", "inner"}},
  };
  for (const Case &c : cases) {
    Expanded got = expand(c.args);
    EXPECT_EQ(got.words, c.expected) << c.name;
    EXPECT_EQ(got.argc, static_cast<int>(c.expected.size())) << c.name;
  }
}

TEST(Expandargv, OriginalVectorIsNotChanged) {
  support_test::TempDir dir;
  const std::string words = "@" + dir.write("words", "one two");
  char prog[] = "prog";
  char *original[] = {prog, const_cast<char *>(words.c_str()), nullptr};
  char **argv = original;
  int argc = 2;
  expandargv(&argc, &argv);
  EXPECT_NE(argv, original);
  // Compares pointers, not text: the caller's entry must still be the very same string.
  EXPECT_EQ(original[1], words.c_str());
  EXPECT_EQ(words_of(argv), (Words{"prog", "one", "two"}));
  freeargv(argv);
}

TEST(Expandargv, FatalErrors) {
  support_test::TempDir dir;
  const std::string self = dir.file("self");
  // The path is obtained first because the file has to contain its own name.
  dir.write("self", "@" + self);
  struct Case {
    const char *name;
    Words args;
    int status;
    std::string err;
  };
  Words many_missing{"kiv"};
  // 1999 arguments naming a missing file, each of which stays in place, so only the number of
  // attempts matters. One more makes the 2000 that must fail.
  for (int i = 0; i < 1999; ++i)
    many_missing.push_back("@" + dir.file("missing"));
  Words too_many = many_missing;
  too_many.push_back("@" + dir.file("missing"));
  const Case cases[] = {
      {"file naming itself", {"tarq", "@" + self}, 1,
       "tarq: error: too many @-files encountered\n"},
      {"directory", {"tarq", "x", "@" + dir.path()}, 1,
       "tarq: error: @-file refers to a directory\ncleanup\n"},
      {"1999 @-arguments are allowed", many_missing, 0, ""},
      {"the 2000th @-argument ends the program", too_many, 1,
       "kiv: error: too many @-files encountered\ncleanup\n"},
  };
  for (const Case &c : cases) {
    auto result = support_test::run_in_child([&] {
      // The handler is registered only where its output is expected. In those rows "cleanup" after
      // the message shows that registered handlers ran before the process ended.
      if (c.err.ends_with("cleanup\n"))
        xatexit([] { fputs("cleanup\n", stderr); });
      expand(c.args);
    });
    EXPECT_TRUE(result.exited) << c.name;
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
  }
}

}  // namespace
