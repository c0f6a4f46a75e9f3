// The input scrubber on its own: canonical forms of typical lines, comments
// that keep line numbers, character constants, line markers, and output that
// does not depend on the size of the caller's blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kiv/app.h"

namespace {

// Input handed to the scrubber at most this many bytes per read.
size_t input_chunk = SIZE_MAX;

size_t scrub_in_chunks(char* buffer, size_t size) {
  return scrub_from_string(buffer, size < input_chunk ? size : input_chunk);
}

std::string scrub(const std::string& text, size_t block = 4096, size_t chunk = SIZE_MAX) {
  do_scrub_begin(0);
  app_save* fresh = app_push();  // start from the beginning-of-line state
  scrub_string = text.data();
  scrub_string_end = text.data() + text.size();
  input_chunk = chunk;
  std::string out;
  std::string buffer(block, '\0');
  for (;;) {
    size_t n = do_scrub_chars(scrub_in_chunks, buffer.data(), block);
    if (n == 0) break;
    out.append(buffer.data(), n);
  }
  app_pop(fresh);
  return out;
}

TEST(Scrubber, CanonicalForms) {
  struct Row {
    const char* name;
    const char* in;
    const char* out;
  } rows[] = {
      {"label colon", "label :\n", "label:\n"},
      {"operands", "add  x0 , x1, #1 // note\n", "add x0,x1,#1\n"},
      {"brackets", "ldr x0, [x1, #8]\n", "ldr x0,[x1,#8]\n"},
      {"hash and blank", "mov x0, # 5\n", "mov x0,#5\n"},
      {"leading blank kept", "  nop\n", " nop\n"},
      {"separator, then a line-start blank", "a ; b\n", "a; b\n"},
      {"line comment", "# whole line\nnop\n", "\nnop\n"},
      {"symbols keep one blank", ".set a, b c\n", ".set a,b c\n"},
      {"string kept", ".ascii \"a  #  b\"\n", ".ascii \"a  #  b\"\n"},
      {"char constant", "x = 'a\n", "x =97\n"},
      {"char constant with quote", "x = 'a'\n", "x =97\n"},
      {"char escape", "x = '\\n\n", "x =10\n"},
      {"one digit char", "x = '\\b\n", "x =8\n"},
      {"line marker", "# 12 \"f.s\" 1\n", "\t.linefile 12\"f.s\"1\n"},
      {"block comment lines", "/* a\nb\nc */ x\ny\n", " x\n\n\ny\n"},
      {"string first", "\"a\" b\n", "\"a\" b\n"},
      {"continued string", "\"a\\\nb\"\n", "\"a\\\\nb\"\n\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(scrub(row.in), row.out) << row.name;
}

TEST(Scrubber, BlockSizeDoesNotMatter) {
  std::string text =
      "start:  add x0 , x1, #1 // c\n  /* multi\nline */ .ascii \"s\\\"t\\\\\" ; x = 'q\n"
      "# 7 \"g.s\"\n\tldr  x2, [ x3 , # 16 ]\nlast: .print \"end\"\n";
  std::string whole = scrub(text, 1 << 16);
  for (size_t block : {1u, 2u, 3u, 5u, 7u, 64u})
    EXPECT_EQ(scrub(text, block), whole) << "block " << block;
}

// A caller's block of one byte leaves no room for the scrubber's fast path
// over the input block, so every character goes through the state machine
// one at a time; the fast path must give the same text for any input, cut
// into input reads of any size.
TEST(Scrubber, FastPathMatchesTheMachine) {
  const char alphabet[] = "ab1.,[ \t\n\n::;//*\"\"\\#'$  ";
  uint32_t seed = 12345;
  auto next = [&seed]() { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    size_t length = 1 + next() % 48;
    for (size_t i = 0; i < length; ++i) text += alphabet[next() % (sizeof alphabet - 1)];
    std::string reference = scrub(text, 1);
    for (size_t chunk : {size_t(3), size_t(7), SIZE_MAX})
      ASSERT_EQ(scrub(text, 4096, chunk), reference) << "input chunk " << chunk << ": " << text;
  }
}

// The fast path copies a run of name and punctuation characters eight
// bytes at a time: each character that ends a run, after runs of every
// length across two words, in a statement and in its operands.
TEST(Scrubber, LongRunsMatchTheMachine) {
  const std::string run_chars = "ab1.,[$]\x80\xff+-_";
  const std::string stops = " \t\r\n:\"';/\\#";
  for (char stop : stops) {
    for (size_t length = 0; length <= 20; ++length) {
      std::string run;
      for (size_t i = 0; i < length; ++i) run += run_chars[(i * 7 + length) % run_chars.size()];
      for (const std::string& text : {run + stop + run + "\n", "op " + run + stop + "x," + run + "\n"}) {
        std::string reference = scrub(text, 1);
        for (size_t chunk : {size_t(5), SIZE_MAX})
          ASSERT_EQ(scrub(text, 4096, chunk), reference) << "input chunk " << chunk << ": " << text;
      }
    }
  }
}

TEST(Scrubber, PushAndPopKeepState) {
  // The outer text is interrupted while its output buffer is full, in the
  // middle of the operands; an inner text is scrubbed; the outer one then
  // goes on exactly where it stopped.
  do_scrub_begin(0);
  app_save* fresh = app_push();
  std::string first = "mov  x0 , x1\n";
  scrub_string = first.data();
  scrub_string_end = first.data() + first.size();
  char out[64];
  size_t n = do_scrub_chars(scrub_from_string, out, 5);
  std::string got(out, n);
  app_save* saved = app_push();
  EXPECT_EQ(scrub("other  line\n"), "other line\n");
  app_pop(saved);
  scrub_string = first.data() + first.size();
  scrub_string_end = scrub_string;
  while ((n = do_scrub_chars(scrub_from_string, out, sizeof out)) != 0) got.append(out, n);
  app_pop(fresh);
  EXPECT_EQ(got, "mov x0,x1\n");
}

}  // namespace
