// LEB128 encodings of constants and big numbers, alignment padding and the
// byte-order stores the data directives and the object writer rely on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kiv/data.h"
#include "kiv/write.h"

namespace {

// Compares integer encodings with tables of expected bytes. In the LEB128 tables the size is
// obtained first, and the encoder's return value and output must then match it; a sweep between
// them runs the 64-bit and the digit encoder on the same values and demands equal bytes. The
// remaining tests cover padding up to a power-of-two boundary and stores of a number's low bytes
// in both byte orders.
std::vector<unsigned char> bytes(std::initializer_list<int> list) {
  return std::vector<unsigned char>(list.begin(), list.end());
}

// Gives count copies of byte followed by tail. Nine copies carry 63 bits at seven per byte, so a
// 64-bit value with its top bit set needs the tenth byte from the tail.
std::vector<unsigned char> repeat(int byte, int count, std::initializer_list<int> tail) {
  std::vector<unsigned char> out;
  out.reserve(count + tail.size());
  out.assign(count, (unsigned char)byte);
  for (int b : tail) out.push_back((unsigned char)b);
  return out;
}

struct leb_case {
  const char* name;
  // Negative numbers are held as their two's complement bits; sign tells the encoder how to read
  // them.
  uint64_t value;
  int sign;
  std::vector<unsigned char> expected;
};

TEST(Leb128, Constants) {
  // A signed encoding may stop only when bit 6 of its last byte agrees with the sign. 64 is 0x40,
  // which alone would read as -64, so it takes a second byte (c0 00), while -64 itself fits in
  // 0x40.
  const leb_case cases[] = {
      {"unsigned 0", 0, 0, bytes({0x00})},
      {"unsigned 127", 127, 0, bytes({0x7f})},
      {"unsigned 128", 128, 0, bytes({0x80, 0x01})},
      {"unsigned 16383", 16383, 0, bytes({0xff, 0x7f})},
      {"unsigned 16384", 16384, 0, bytes({0x80, 0x80, 0x01})},
      {"unsigned all ones", ~uint64_t{0}, 0, repeat(0xff, 9, {0x01})},
      {"signed -1", uint64_t(-1), 1, bytes({0x7f})},
      {"signed 63", 63, 1, bytes({0x3f})},
      {"signed 64", 64, 1, bytes({0xc0, 0x00})},
      {"signed -64", uint64_t(-64), 1, bytes({0x40})},
      {"signed -65", uint64_t(-65), 1, bytes({0xbf, 0x7f})},
      {"signed most negative", uint64_t{1} << 63, 1, repeat(0x80, 9, {0x7f})},
      {"signed most positive", (uint64_t{1} << 63) - 1, 1, repeat(0xff, 9, {0x00})},
  };
  for (const leb_case& c : cases) {
    char out[16] = {};
    unsigned size = sizeof_leb128(c.value, c.sign);
    EXPECT_EQ(output_leb128(out, c.value, c.sign), size) << c.name;
    EXPECT_EQ(std::vector<unsigned char>(out, out + size), c.expected) << c.name;
  }
}

// The 64-bit encoder is a fast path of the digit encoder: both must give the
// same bytes at every boundary of a 7-bit group, in both signs.
TEST(Leb128, SixtyFourBitFormAgreesWithDigitForm) {
  std::vector<uint64_t> values;
  for (int bit = 0; bit < 64; ++bit) {
    uint64_t p = uint64_t{1} << bit;
    // Takes both neighbours of each power of two, plus complements and negations so that the
    // signed runs also meet negative values near the same boundaries.
    for (uint64_t v : {p, p - 1, p + 1, ~p, ~(p - 1), uint64_t(0) - p}) values.push_back(v);
  }
  for (uint64_t v : values) {
    for (int sign : {0, 1}) {
      LITTLENUM_TYPE digits[4];
      // Digits hold 16 bits each, least significant first, so digits[0] gets bits 0 to 15.
      for (int i = 0; i < 4; ++i) digits[i] = (LITTLENUM_TYPE)(v >> (16 * i));
      char fast[16] = {}, slow[16] = {};
      unsigned fast_size = output_leb128(fast, v, sign);
      unsigned slow_size = output_big_leb128(slow, digits, 4, sign);
      std::string row = std::to_string(v) + (sign ? " signed" : " unsigned");
      ASSERT_EQ(fast_size, slow_size) << row;
      EXPECT_EQ(std::string(fast, fast_size), std::string(slow, slow_size)) << row;
    }
  }
}

TEST(Leb128, BigNumbers) {
  struct big_case {
    const char* name;
    std::vector<LITTLENUM_TYPE> digits;
    int sign;
    std::vector<unsigned char> expected;
  };
  // With sign set, the top digit decides the sign: four 0xffff digits and a 0 are 2^64 - 1, while
  // the same four without the 0 would be -1. For the single digit 0x1234, the low seven bits 0x34
  // gain the continuation bit to make b4, and the rest is 0x24.
  const big_case cases[] = {
      {"2^64 unsigned", {0, 0, 0, 0, 1}, 0, repeat(0x80, 9, {0x02})},
      {"2^64 - 1 signed, positive", {0xffff, 0xffff, 0xffff, 0xffff, 0}, 1,
       repeat(0xff, 9, {0x01})},
      {"-2^64 signed", {0, 0, 0, 0, 0xffff}, 1, repeat(0x80, 9, {0x7e})},
      {"one digit", {0x1234}, 0, bytes({0xb4, 0x24})},
  };
  for (const big_case& c : cases) {
    char out[32] = {};
    // The null buffer asks for the size alone; the writing call must return the same number.
    unsigned size = output_big_leb128(nullptr, c.digits.data(), (unsigned)c.digits.size(), c.sign);
    EXPECT_EQ(output_big_leb128(out, c.digits.data(), (unsigned)c.digits.size(), c.sign), size)
        << c.name;
    EXPECT_EQ(std::vector<unsigned char>(out, out + size), c.expected) << c.name;
  }
}

TEST(Write, AlignmentPadding) {
  // The power is a base-2 logarithm: address 3 with power 2 needs 1 byte to reach 4, and power 0
  // never pads. The all-ones address needs 1 byte too, its sum wrapping to 0.
  struct {
    uint64_t address;
    int power;
    uint64_t padding;
  } cases[] = {{3, 2, 1}, {4, 2, 0}, {1, 4, 15}, {0, 6, 0}, {17, 0, 0}, {~uint64_t{0}, 3, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(relax_align(c.address, c.power), c.padding)
        << "address " << c.address << " power " << c.power;
}

TEST(Write, ByteOrderStores) {
  char little[8] = {}, big[8] = {};
  // A width of 3 keeps the low bytes 0x667788 and drops the higher ones; the two stores differ
  // only in their order.
  number_to_chars_littleendian(little, 0x1122334455667788, 3);
  number_to_chars_bigendian(big, 0x1122334455667788, 3);
  EXPECT_EQ(std::string(little, 3), std::string("\x88\x77\x66", 3));
  EXPECT_EQ(std::string(big, 3), std::string("\x66\x77\x88", 3));
}

}  // namespace
