// The assembler's growable strings: appends that fit are stored in place,
// the others grow the buffer; either way the text is what was appended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/sb.h"

namespace {

std::string text_of(const sb& buffer) { return std::string(buffer.ptr, buffer.len); }

// Each row appends pieces (a one-character piece through sb_add_char, the
// others through sb_add_buffer) to a fresh buffer, across the first sizes
// at which it grows.
TEST(AsmSb, AppendsKeepEveryCharacterAcrossGrowth) {
  const std::string row63(63, 'a'), row64(64, 'b'), row65(65, 'c'), row200(200, 'd');
  struct row {
    const char* name;
    std::vector<std::string> pieces;
  };
  const row rows[] = {
      {"characters up to the first size", {row63, "x"}},
      {"a character when full", {row64, "y"}},
      {"characters one by one past two sizes", std::vector<std::string>(130, "z")},
      {"a buffer one past the room", {row63, "pq"}},
      {"a buffer larger than twice the room", {"s", row200}},
      {"an empty buffer when full", {row64, "", "t"}},
      {"mixed", {row65, "u", row63, "v", row200}},
  };
  for (const row& r : rows) {
    sb buffer;
    sb_new(&buffer);
    std::string expected;
    for (const std::string& piece : r.pieces) {
      if (piece.size() == 1)
        sb_add_char(&buffer, piece[0]);
      else
        sb_add_buffer(&buffer, piece.data(), piece.size());
      expected += piece;
    }
    EXPECT_EQ(text_of(buffer), expected) << r.name;
    EXPECT_LE(buffer.len, buffer.max) << r.name;
    EXPECT_STREQ(sb_terminate(&buffer), expected.c_str()) << r.name;
    sb_kill(&buffer);
  }
}

TEST(AsmSb, CheckMakesRoomAtOnce) {
  sb buffer;
  sb_new(&buffer);
  sb_add_string(&buffer, "abc");
  sb_check(&buffer, 1000);
  EXPECT_GE(buffer.max - buffer.len, 1000u);
  const char* const before = buffer.ptr;
  for (int i = 0; i < 1000; ++i) sb_add_char(&buffer, 'e');
  EXPECT_EQ(buffer.ptr, before) << "the room made was used without growing again";
  EXPECT_EQ(text_of(buffer), "abc" + std::string(1000, 'e'));
  sb_kill(&buffer);
}

TEST(AsmSb, AppendsAfterKillStartAFreshBuffer) {
  sb buffer;
  sb_new(&buffer);
  sb_add_string(&buffer, "old");
  sb_kill(&buffer);
  sb_add_char(&buffer, 'n');
  sb_add_string(&buffer, "ew");
  EXPECT_EQ(text_of(buffer), "new");
  sb_kill(&buffer);
}

}  // namespace
