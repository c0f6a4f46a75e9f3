// Floating-point literals of the data directives: bfloat16 by the target,
// the other formats through the IEEE converter, in the target's byte order.
#include <gtest/gtest.h>

#include "kiv/config/tc-aarch64-target.h"
#include "kiv/config/tc-aarch64.h"
#include "kiv/read.h"
#include "tests/unit/kivtc/harness.h"

namespace {

// Converts text with md_atof; returns the bytes, or the message.
std::string convert(int type, const char* text, bool big_endian = false) {
  kivtc_init();
  std::string buffer = text;
  char* saved = input_line_pointer;
  input_line_pointer = buffer.data();
  int saved_endian = target_big_endian;
  target_big_endian = big_endian;
  char out[16] = {};
  int size = 0;
  const char* message = md_atof(type, out, &size);
  target_big_endian = saved_endian;
  input_line_pointer = saved;
  if (message) return std::string("error: ") + message;
  return std::string(out, size_t(size));
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += char(v);
  return out;
}

TEST(Float, Bfloat16Literals) {
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {"1.0", bytes({0x80, 0x3f})},
      {"-2.5", bytes({0x20, 0xc0})},
      {"3.140625", bytes({0x49, 0x40})},
      {"0", bytes({0x00, 0x00})},
      // Halfway between two values: to the even one.
      {"1.00390625", bytes({0x80, 0x3f})},
      // Special values take the format's own patterns.
      {"inf", bytes({0x80, 0x7f})},
      {"-inf", bytes({0x80, 0xff})},
      {"nan", bytes({0xff, 0x7f})},
  };
  for (const auto& row : cases) EXPECT_EQ(convert('b', row.text), row.expected) << row.text;
  EXPECT_EQ(convert('b', "1.0", true), bytes({0x3f, 0x80}));
}

TEST(Float, OtherFormatsUseTheTargetByteOrder) {
  EXPECT_EQ(convert('f', "1.5"), bytes({0x00, 0x00, 0xc0, 0x3f}));
  EXPECT_EQ(convert('f', "1.5", true), bytes({0x3f, 0xc0, 0x00, 0x00}));
  EXPECT_EQ(convert('d', "-2"), bytes({0, 0, 0, 0, 0, 0, 0x00, 0xc0}));
  EXPECT_EQ(convert('h', "1"), bytes({0x00, 0x3c}));
}

}  // namespace
