// Decimal text to IEEE words, format by format.
//
// Expected words are the correctly rounded values (Python's struct.pack for
// half, single and double; exact rational arithmetic for bfloat16 and the
// extended format) wherever the conversion's own rules agree with correct
// rounding.  The rows marked below differ on purpose: the conversion rounds
// a tie away from zero, uses only as many digits as its working precision
// can tell apart, reports values beyond the largest finite number (before
// rounding) as errors, and reports values far below the subnormal range as
// errors while those just below it become zero.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kiv/config/atof_ieee.h"
#include "tests/unitx/kivfp/core_doubles.h"

namespace {

using kivfp_test::errors;

constexpr const char* cannot_create = "cannot create floating-point number";

struct conversion {
  std::string words;  // hex, most significant word first
  bool returned;      // the converter returned a position
  std::string rest;   // text after that position
  bool error;         // "cannot create floating-point number" was reported
};

std::string hex_words(const LITTLENUM_TYPE* words, int count) {
  std::string text;
  char buffer[8];
  for (int i = 0; i < count; ++i) {
    std::snprintf(buffer, sizeof buffer, "%04x", words[i]);
    text += buffer;
  }
  return text;
}

conversion finish(const LITTLENUM_TYPE* words, int precision, const char* end) {
  const bool error = errors().size() == 1 && errors()[0] == cannot_create;
  EXPECT_TRUE(errors().empty() || error) << "unexpected messages, first: " << errors()[0];
  return {hex_words(words, precision), end != nullptr, end ? end : "", error};
}

int precision_of(char letter) {
  switch (letter) {
    case 'h': return 1;
    case 'f': return 2;
    case 'd': return 4;
    default: return 5;
  }
}

conversion convert(char letter, const char* text) {
  kivfp_test::reset();
  std::string buffer = text;
  LITTLENUM_TYPE words[MAX_LITTLENUMS] = {};
  const char* end = atof_ieee(buffer.data(), letter, words);
  // The rest is copied out before the buffer goes.
  return finish(words, precision_of(letter), end);
}

// bfloat16: one word with 8 exponent bits.
conversion convert_bfloat16(const char* text, asm_flonum* parsed = nullptr) {
  kivfp_test::reset();
  std::string buffer = text;
  LITTLENUM_TYPE words[MAX_LITTLENUMS] = {};
  const char* end = atof_ieee_detail(buffer.data(), 1, 8, words, parsed);
  return finish(words, 1, end);
}

struct row {
  const char* text;
  const char* words;
  bool error;
};

void check_rows(char letter, const std::vector<row>& rows) {
  for (const row& r : rows) {
    const conversion c = letter == 'b' ? convert_bfloat16(r.text) : convert(letter, r.text);
    EXPECT_EQ(c.words, r.words) << letter << " " << r.text;
    EXPECT_EQ(c.error, r.error) << letter << " " << r.text;
    EXPECT_TRUE(c.returned) << letter << " " << r.text;
    EXPECT_EQ(c.rest, "") << letter << " " << r.text;
  }
}

TEST(AtofIeee, Half) {
  check_rows('h', {
      {"0", "0000", false},
      {"-0.0", "8000", false},
      {"1", "3c00", false},
      {"-2", "c000", false},
      {"1.5", "3e00", false},
      {"0.1", "2e66", false},
      {"0.333", "3554", false},
      {"3.14159", "4248", false},
      {"65504", "7bff", false},       // largest finite
      {"65519", "7bff", false},
      {"65520", "7c00", false},       // rounds up into infinity
      {"65536", "7fff", true},        // beyond the largest exponent
      {"1e5", "7fff", true},
      {"6.103515625e-05", "0400", false},  // smallest normal
      {"6.0975552e-05", "03ff", false},    // largest subnormal
      {"5.9604645e-08", "0001", false},    // smallest subnormal
      {"6.1020255088806e-5", "0400", false},  // largest subnormal rounds up to the smallest normal
      {"3.0562281608582e-5", "0201", false},
      {"2.9e-08", "0000", false},
      {"1e-8", "0000", false},
      {"3e-9", "0000", false},
      {"2049", "6801", false},  // tie: away from zero (correctly rounded: 6800)
      {"2051", "6802", false},  // tie whose even neighbour is the upper one
  });
}

TEST(AtofIeee, Single) {
  check_rows('f', {
      {"0", "00000000", false},
      {"-0.0", "80000000", false},
      {"1.5", "3fc00000", false},
      {"-1.5", "bfc00000", false},
      {"0.1", "3dcccccd", false},
      {"0.2", "3e4ccccd", false},
      {"1.1", "3f8ccccd", false},
      {"123.456", "42f6e979", false},
      {"6.02214076e23", "66ff0c2e", false},
      {"1.602176634e-19", "203d26d1", false},
      {"16777216", "4b800000", false},
      {"16777217", "4b800001", false},  // tie: away from zero (correctly rounded: 4b800000)
      {"16777219", "4b800002", false},
      {"1.17549435e-38", "00800000", false},  // smallest normal
      {"1.17549421e-38", "007fffff", false},  // largest subnormal
      {"1e-40", "000116c2", false},
      {"9.18351458333751304e-41", "00010000", false},  // the carry crosses a word
      {"5.87747140378682146e-39", "00400000", false},  // ... into the first word
      {"1.17549431578982590e-38", "00800000", false},  // up to the smallest normal
      {"1.4e-45", "00000001", false},  // smallest subnormal
      {"7e-46", "00000000", false},
      {"1e-46", "00000000", false},
      {"1e-50", "7fffffff", true},           // far below the subnormals
      {"3.40282347e38", "7f7fffff", false},  // largest finite
      {"3.4028235e38", "7f7fffff", false},
      {"3.4028236e38", "7f800000", false},   // rounds up into infinity
      {"1e39", "7fffffff", true},
      {"1.000000059604644775390625", "3f800000", false},  // 1 + 2^-24, cut to 20 digits
      // Just above the tie, but the digits that decide it lie beyond the 20
      // the conversion uses (correctly rounded: 3f800001).
      {"1.00000005960464477539062500001", "3f800000", false},
  });
}

TEST(AtofIeee, Double) {
  check_rows('d', {
      {"0", "0000000000000000", false},
      {"-2", "c000000000000000", false},
      {"0.1", "3fb999999999999a", false},
      {"0.3", "3fd3333333333333", false},
      {"2.718281828459045", "4005bf0a8b145769", false},
      {"1e22", "4480f0cf064dd592", false},
      {"1e23", "44b52d02c7e14af7", false},  // exact tie: away from zero (correctly rounded: ...af6)
      {"1e-300", "01a56e1fc2f8f359", false},
      {"9007199254740993", "4340000000000001", false},  // tie (correctly rounded: ...000)
      {"9007199254740995", "4340000000000002", false},
      {"2.2250738585072014e-308", "0010000000000000", false},  // smallest normal
      {"2.2250738585072009e-308", "000fffffffffffff", false},  // largest subnormal
      {"4.9406564584124654e-324", "0000000000000001", false},  // smallest subnormal
      {"2.121995790841755903651071e-314", "0000000100000000", false},  // the carry crosses words
      {"1.112536929253600568028705e-308", "0008000000000000", false},  // ... into the first word
      {"2.225073858507201259573821e-308", "0010000000000000", false},  // up to the smallest normal
      {"2.5e-324", "0000000000000001", false},
      {"2e-324", "0000000000000000", false},
      {"1e-330", "7fffffffffffffff", true},
      {"1.7976931348623157e308", "7fefffffffffffff", false},  // largest finite
      {"1.7976931348623159e308", "7ff0000000000000", false},  // rounds up into infinity
      {"1e309", "7fffffffffffffff", true},
      // The tie between ...333 and ...334 exactly, but only 29 digits are
      // used (correctly rounded: 3fd3333333333334).
      {"0.30000000000000001665334536937734810635447502136230468750", "3fd3333333333333", false},
      {"123456789012345678901234567890e-20", "41d26580b487e6b7", false},
  });
}

TEST(AtofIeee, Extended) {
  check_rows('x', {
      {"0", "00000000000000000000", false},
      {"-0.0", "80000000000000000000", false},
      {"1", "3fff8000000000000000", false},
      {"-2", "c0008000000000000000", false},
      {"0.1", "3ffbcccccccccccccccd", false},
      {"1e-10", "3fdddbe6fecebdedd5bf", false},
      {"1e4000", "73e6d1ba8323fe558c61", false},
      {"1.18973149535723176502e4932", "7ffeffffffffffffffff", false},  // largest finite
      {"1.2e4932", "7fffffffffffffffffff", true},
      {"3.3621031431120935063e-4932", "00018000000000000000", false},  // smallest normal
      // Just below the smallest normal: the largest subnormal rounds up to it.
      {"3.3621031431120935062e-4932", "00018000000000000000", false},
      {"1e-4940", "00000000000663278e62", false},                   // subnormal
      {"1.56560127759184378504394837453e-4941", "00000000000100000000", false},  // carry
      {"3.64519953188247460253e-4951", "00000000000000000001", false},  // smallest subnormal
      {"1.8e-4951", "00000000000000000000", false},
      {"1e-4960", "7fffffffffffffffffff", true},
  });
}

TEST(AtofIeee, Bfloat16) {
  check_rows('b', {
      {"0", "0000", false},
      {"-0.0", "8000", false},
      {"1", "3f80", false},
      {"1.5", "3fc0", false},
      {"-2", "c000", false},
      {"0.1", "3dcd", false},
      {"3.14159", "4049", false},
      {"257", "4381", false},  // tie: away from zero (correctly rounded: 4380)
      {"259", "4382", false},
      {"3.3895314e38", "7f7f", false},  // largest finite
      {"3.4e38", "7f80", false},        // rounds up into infinity
      {"1.17549435e-38", "0080", false},  // smallest normal
      {"1e-39", "000b", false},
      {"1.1731984634183e-38", "0080", false},  // up to the smallest normal
      {"9.18354961579912115600575419704879435795832466228193376178712270530013483949005603790283203125e-41",
       "0001", false},  // smallest subnormal
      {"1e-41", "0000", false},
      {"1e-45", "7fff", true},
  });
}

// Infinities and not-a-number, in every spelling, for the formats that
// encode them.
TEST(AtofIeee, InfinitiesAndNotANumber) {
  struct special {
    char letter;
    const char* text;
    const char* words;
  };
  const special rows[] = {
      {'h', "inf", "7c00"},
      {'h', "-inf", "fc00"},
      {'h', "nan", "7fff"},
      {'f', "inf", "7f800000"},
      {'f', "+Inf", "7f800000"},
      {'f', "-infinity", "ff800000"},
      {'f', "INFINITY", "7f800000"},
      {'f', "nan", "7fffffff"},
      {'f', "-nan", "7fffffff"},  // not-a-number has no sign
      {'f', "NaN", "7fffffff"},
      {'d', "inf", "7ff0000000000000"},
      {'d', "-Infinity", "fff0000000000000"},
      {'d', "nan", "7fffffffffffffff"},
  };
  for (const special& r : rows) {
    const conversion c = convert(r.letter, r.text);
    EXPECT_EQ(c.words, r.words) << r.letter << " " << r.text;
    EXPECT_FALSE(c.error) << r.letter << " " << r.text;
    EXPECT_EQ(c.rest, "") << r.letter << " " << r.text;
  }
}

// The extended format has no encoding for them: an error, not a stop.
TEST(AtofIeee, ExtendedHasNoInfinityNorNotANumber) {
  for (const char* text : {"inf", "-inf", "nan"}) {
    const conversion c = convert('x', text);
    EXPECT_EQ(c.words, "7fffffffffffffffffff") << text;
    EXPECT_TRUE(c.error) << text;
    EXPECT_TRUE(c.returned) << text;
  }
}

// The bfloat16 caller replaces the special words by looking at the parsed
// sign; the conversion itself packs them as for one-word numbers.
TEST(AtofIeee, Bfloat16KeepsTheParsedValue) {
  struct special {
    const char* text;
    char sign;
  };
  for (const special& r : {special{"inf", 'P'}, special{"-inf", 'N'}, special{"nan", 0},
                           special{"-1.5", '-'}}) {
    asm_flonum parsed{};
    const conversion c = convert_bfloat16(r.text, &parsed);
    EXPECT_TRUE(c.returned) << r.text;
    EXPECT_EQ(parsed.sign, r.sign) << r.text;
  }
}

// Where the number ends: the converter returns the position after it.
TEST(AtofIeee, StopsAfterTheNumber) {
  struct position {
    const char* text;
    const char* words;
    const char* rest;
  };
  const position rows[] = {
      {"1.5,2", "3fc00000", ",2"},
      {"1.5e+1x", "41700000", "x"},
      {"2E-1 ", "3e4ccccd", " "},
      {"1e", "3f800000", ""},
      {".5", "3f000000", ""},
      {"5.", "40a00000", ""},
      {"-", "80000000", ""},
      {"abc", "00000000", "abc"},
      {"infinit", "7f800000", "init"},
      {"nanx", "7fffffff", "x"},
      {"1.5.5", "3fc00000", ".5"},
  };
  for (const position& r : rows) {
    const conversion c = convert('f', r.text);
    EXPECT_EQ(c.words, r.words) << r.text;
    EXPECT_EQ(c.rest, r.rest) << r.text;
  }
}

// Every spelling of each format letter, and the letters without a format.
TEST(AtofIeee, FormatLetters) {
  struct letter_row {
    char letter;
    const char* words;
  };
  const letter_row rows[] = {
      {'h', "3e00"}, {'H', "3e00"},
      {'f', "3fc00000"}, {'F', "3fc00000"}, {'s', "3fc00000"}, {'S', "3fc00000"},
      {'d', "3ff8000000000000"}, {'D', "3ff8000000000000"},
      {'r', "3ff8000000000000"}, {'R', "3ff8000000000000"},
      {'x', "3fffc000000000000000"}, {'X', "3fffc000000000000000"},
      {'e', "3fffc000000000000000"}, {'E', "3fffc000000000000000"},
  };
  for (const letter_row& r : rows) {
    kivfp_test::reset();
    std::string text = "1.5";
    LITTLENUM_TYPE words[MAX_LITTLENUMS] = {};
    const char* end = atof_ieee(text.data(), r.letter, words);
    const int precision = static_cast<int>(std::string(r.words).size() / 4);
    EXPECT_EQ(hex_words(words, precision), r.words) << r.letter;
    EXPECT_TRUE(end != nullptr && *end == '\0') << r.letter;
    EXPECT_TRUE(errors().empty()) << r.letter;
  }
  for (char letter : {'p', 'P', 'b', 'q', '\0'}) {
    kivfp_test::reset();
    std::string text = "1.5";
    LITTLENUM_TYPE words[MAX_LITTLENUMS] = {};
    EXPECT_EQ(atof_ieee(text.data(), letter, words), nullptr) << int{letter};
    EXPECT_EQ(hex_words(words, MAX_LITTLENUMS), "7fffffffffffffffffffffff") << int{letter};
    EXPECT_EQ(errors(), std::vector<std::string>{cannot_create}) << int{letter};
  }
}

// Explicit formats the conversion storage cannot hold, or without room for
// a mantissa, are refused rather than packed past the storage.
TEST(AtofIeee, ExplicitFormatsOutOfReach) {
  struct format {
    int precision;
    int exponent_bits;
  };
  for (const format& f : {format{6, 15}, format{0, 5}, format{1, 16}, format{2, 0}, format{1, 15}}) {
    kivfp_test::reset();
    std::string text = "1";
    LITTLENUM_TYPE words[MAX_LITTLENUMS] = {};
    EXPECT_EQ(atof_ieee_detail(text.data(), f.precision, f.exponent_bits, words, nullptr), nullptr)
        << f.precision << "/" << f.exponent_bits;
    EXPECT_EQ(hex_words(words, MAX_LITTLENUMS), "7fffffffffffffffffffffff")
        << f.precision << "/" << f.exponent_bits;
    EXPECT_EQ(errors(), std::vector<std::string>{cannot_create}) << f.precision << "/" << f.exponent_bits;
  }
}

// A decimal exponent beyond the tables of powers of ten: an error and no
// position, in either direction and however long the exponent is.
TEST(AtofIeee, ExponentBeyondTheTables) {
  for (const char* text : {"1e8192", "1e-8192", "1e99999999999999999999999", "-1e-99999999999999999999"}) {
    const conversion c = convert('d', text);
    EXPECT_FALSE(c.returned) << text;
    EXPECT_TRUE(c.error) << text;
    EXPECT_EQ(c.words, "7fffffffffffffff") << text;
  }
  // The largest exponent the tables reach, and a zero with any exponent.
  EXPECT_TRUE(convert('x', "1e-4951").returned);
  const conversion huge_zero = convert('f', "0e99999999999");
  EXPECT_EQ(huge_zero.words, "00000000");
  EXPECT_FALSE(huge_zero.error);
}

// Long digit strings: only the leading digits count, the rest is read past.
TEST(AtofIeee, LongDigitStrings) {
  const std::string ones(5000, '1');
  const std::string zeros(5000, '0');
  struct long_row {
    std::string text;
    char letter;
    const char* words;
  };
  const long_row rows[] = {
      {"0." + ones, 'f', "3de38e39"},             // 1/9
      {"0." + zeros + "1", 'd', "7fffffffffffffff"},  // 1e-5001: beyond the subnormals
      {"1" + zeros.substr(0, 300) + "e-300", 'd', "3ff0000000000000"},
      {"1." + zeros + "1", 'x', "3fff8000000000000000"},
      {ones.substr(0, 39), 'x', "407da72e71761e80d10f"},  // (10^39 - 1) / 9
  };
  for (const long_row& r : rows) {
    const conversion c = convert(r.letter, r.text.c_str());
    EXPECT_EQ(c.words, r.words) << r.text.substr(0, 40);
    EXPECT_EQ(c.rest, "") << r.text.substr(0, 40);
  }
}

// The float hook: letters, sizes, byte order and the read position.
TEST(IeeeMdAtof, StoresWordsInTheTargetOrder) {
  struct hook_row {
    char letter;
    bool big;
    std::vector<unsigned char> bytes;
  };
  const hook_row rows[] = {
      {'h', false, {0x00, 0x3e}},
      {'h', true, {0x3e, 0x00}},
      {'f', false, {0x00, 0x00, 0xc0, 0x3f}},
      {'f', true, {0x3f, 0xc0, 0x00, 0x00}},
      {'d', false, {0, 0, 0, 0, 0, 0, 0xf8, 0x3f}},
      {'R', true, {0x3f, 0xf8, 0, 0, 0, 0, 0, 0}},
      {'x', false, {0, 0, 0, 0, 0, 0, 0, 0xc0, 0xff, 0x3f}},
      {'X', true, {0x3f, 0xff, 0xc0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const hook_row& r : rows) {
    kivfp_test::reset();
    kivfp_test::big_endian = r.big;
    std::string text = "1.5, 2";
    input_line_pointer = text.data();
    char out[16] = {};
    int size = -1;
    EXPECT_EQ(ieee_md_atof(r.letter, out, &size, r.big), nullptr) << r.letter << r.big;
    ASSERT_EQ(size, static_cast<int>(r.bytes.size())) << r.letter << r.big;
    EXPECT_EQ(std::vector<unsigned char>(out, out + size), r.bytes) << r.letter << r.big;
    EXPECT_EQ(std::string(input_line_pointer), ", 2") << r.letter << r.big;
  }
}

TEST(IeeeMdAtof, RefusesLettersWithoutAFormat) {
  for (char letter : {'e', 'E', 'p', 'P', 'b', 'q'}) {
    kivfp_test::reset();
    std::string text = "1.5";
    input_line_pointer = text.data();
    char out[16] = {};
    int size = -1;
    const char* message = ieee_md_atof(letter, out, &size, false);
    ASSERT_NE(message, nullptr) << letter;
    EXPECT_STREQ(message, "Unrecognized or unsupported floating point constant") << letter;
    EXPECT_EQ(size, 0) << letter;
    EXPECT_EQ(input_line_pointer, text.data()) << letter;
  }
}

// Values the format cannot hold are reported and still emitted as the
// invalid pattern; the read position moves on.  An exponent beyond the
// tables leaves the position where it was.
TEST(IeeeMdAtof, UnrepresentableValues) {
  struct bad_row {
    const char* text;
    std::vector<unsigned char> bytes;
    const char* rest;
  };
  const bad_row rows[] = {
      {"1e39", {0xff, 0xff, 0xff, 0x7f}, ""},
      {"-1e-50", {0xff, 0xff, 0xff, 0x7f}, ""},
      {"1e8192", {0xff, 0xff, 0xff, 0x7f}, "1e8192"},
  };
  for (const bad_row& r : rows) {
    kivfp_test::reset();
    std::string text = r.text;
    input_line_pointer = text.data();
    char out[16] = {};
    int size = -1;
    EXPECT_EQ(ieee_md_atof('f', out, &size, false), nullptr) << r.text;
    ASSERT_EQ(size, 4) << r.text;
    EXPECT_EQ(std::vector<unsigned char>(out, out + 4), r.bytes) << r.text;
    EXPECT_EQ(std::string(input_line_pointer), r.rest) << r.text;
    EXPECT_EQ(errors(), std::vector<std::string>{cannot_create}) << r.text;
  }
}

// The shared float of the expression reader is borrowed and given back.
TEST(AtofIeee, RestoresTheSharedFloat) {
  LITTLENUM_TYPE own[4] = {1, 2, 3, 4};
  for (const char* text : {"2.5", "1e8192"}) {
    kivfp_test::reset();
    generic_floating_point_number = asm_flonum{own, own + 3, own + 2, -7, '-'};
    std::string buffer = text;
    LITTLENUM_TYPE words[MAX_LITTLENUMS];
    atof_ieee(buffer.data(), 'd', words);
    const asm_flonum& f = generic_floating_point_number;
    EXPECT_TRUE(f.low == own && f.high == own + 3 && f.leader == own + 2 && f.exponent == -7 &&
                f.sign == '-')
        << text;
    EXPECT_EQ(own[0] + own[1] + own[2] + own[3], 10) << text;
  }
}

}  // namespace
