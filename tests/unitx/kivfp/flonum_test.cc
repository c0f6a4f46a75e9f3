// Flonum arithmetic, the tables of powers of ten and the decimal parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kiv/config/flonum.h"
#include "tests/unitx/kivfp/core_doubles.h"

namespace {

// A non-negative integer in base 65536, least significant digit first,
// without high zero digits.
using big = std::vector<std::uint32_t>;

// Schoolbook multiplication in place, from the low digit up. {0xffff} times 10 is 0x9fff6, so the
// digit becomes 0xfff6 and the carry 9 is appended, giving {0xfff6, 9}.
void multiply_small(big& x, std::uint32_t factor) {
  std::uint64_t carry = 0;
  for (std::uint32_t& digit : x) {
    const std::uint64_t work = std::uint64_t{digit} * factor + carry;
    digit = static_cast<std::uint32_t>(work & 0xffff);
    carry = work >> 16;
  }
  // A 32-bit factor can leave a carry wider than one digit, hence the loop. The last digit pushed
  // is nonzero, which keeps the form free of high zeros.
  for (; carry != 0; carry >>= 16) x.push_back(static_cast<std::uint32_t>(carry & 0xffff));
}

big power_of_ten(int n) {
  big x{1};
  for (int i = 0; i < n; ++i) multiply_small(x, 10);
  return x;
}

// Comparing lengths first is right only because neither number has high zero digits; equal lengths
// are then decided by the highest digit that differs.
int compare(const big& a, const big& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// a - b for a >= b.
big subtract(const big& a, const big& b) {
  big result = a;
  std::int64_t borrow = 0;
  for (std::size_t i = 0; i < result.size(); ++i) {
    // 65536 - 1 is {0, 1} - {1}: the low digit gives -1, so it borrows and becomes 0xffff. The
    // high digit falls to 0 and is stripped below, since compare needs numbers without high zeros.
    std::int64_t work = std::int64_t{result[i]} - borrow - (i < b.size() ? b[i] : 0);
    borrow = work < 0;
    result[i] = static_cast<std::uint32_t>(work + (borrow ? 0x10000 : 0));
  }
  while (!result.empty() && result.back() == 0) result.pop_back();
  return result;
}

void add_one(big& x) {
  for (std::uint32_t& digit : x) {
    // A digit that wraps to 0 passes the carry on; the first one that doesn't wrap ends the work.
    // {0xffff} becomes {0, 1}.
    digit = (digit + 1) & 0xffff;
    if (digit != 0) return;
  }
  x.push_back(1);
}

big digits_of(const asm_flonum& f) {
  // The leader is the last digit in use, not one past it, hence the + 1.
  big x(f.low, f.leader + 1);
  return x;
}

// Every entry is 10^(+-2^(n-1)) rounded to the nearest multiple of 65536 to
// the entry's exponent, with exactly the significant littlenums it needs.
TEST(FlonumPowersOfTen, EntriesAreTheRoundedPowers) {
  // The constant is the highest index, not the number of entries: entry 0 holds 1 and the loop
  // below reads entries 1 to 13.
  ASSERT_EQ(table_size_of_flonum_powers_of_ten, 13);
  for (const asm_flonum* table : {flonum_positive_powers_of_ten, flonum_negative_powers_of_ten}) {
    EXPECT_EQ(digits_of(table[0]), big{1});
    EXPECT_EQ(table[0].exponent, 0);
  }
  for (int n = 1; n <= 13; ++n) {
    // The decimal exponents run 1, 2, 4 up to 4096 for n = 13, so products of distinct entries
    // reach 10^8191 at most.
    const int decimal = 1 << (n - 1);
    const big ten = power_of_ten(decimal);

    const asm_flonum& up = flonum_positive_powers_of_ten[n];
    EXPECT_EQ(up.sign, '+') << n;
    EXPECT_EQ(up.leader, up.high) << n;
    // This must stop the test on failure, because the exponent is used next as an offset into the
    // digits of ten.
    ASSERT_GE(up.exponent, 0) << n;
    big expected(ten.begin() + up.exponent, ten.end());
    // The exponent counts the low digits dropped. When the highest of them is 0x8000 or more, the
    // dropped part is at least half a unit, so the expected entry is rounded up.
    if (up.exponent > 0 && ten[up.exponent - 1] >= 0x8000) add_one(expected);
    EXPECT_EQ(digits_of(up), expected) << "10^" << decimal;

    // m * 65536^-k approximates 10^-d to within half a unit of m exactly
    // when |m * 10^d - 65536^k| <= 10^d / 2.
    const asm_flonum& down = flonum_negative_powers_of_ten[n];
    EXPECT_EQ(down.sign, '+') << n;
    EXPECT_EQ(down.leader, down.high) << n;
    ASSERT_LT(down.exponent, 0) << n;
    big product = digits_of(down);
    // A zero top digit would survive the multiplications or lengthen the product, and compare
    // would then judge it by a false length.
    ASSERT_NE(product.back(), 0u) << n;
    for (int i = 0; i < decimal; ++i) multiply_small(product, 10);
    // This is 65536^k with k = -exponent: k zero digits below a single 1.
    big unit(static_cast<std::size_t>(-down.exponent) + 1, 0);
    unit.back() = 1;
    big error = compare(product, unit) >= 0 ? subtract(product, unit) : subtract(unit, product);
    // Doubling the error keeps the test in whole numbers, with no need to halve 10^d.
    multiply_small(error, 2);
    EXPECT_LE(compare(error, ten), 0) << "10^-" << decimal;
  }
}

// Flonums over caller storage for the arithmetic tests.
struct flonum_box {
  std::vector<LITTLENUM_TYPE> storage;
  // Points into storage. Moving a box hands over the vector's buffer, so these pointers stay
  // valid; a copied box would still point into the storage of the source.
  asm_flonum f;

  // A value (digits least significant first; empty for zero).
  flonum_box(std::vector<LITTLENUM_TYPE> digits, long exponent, char sign, std::size_t room = 0)
      : storage(std::max(room, digits.size()) + 1, 0xdead) {
    // The digits start at index 1. Element 0 stays 0xdead as a guard that shows writes below low.
    std::copy(digits.begin(), digits.end(), storage.begin() + 1);
    LITTLENUM_TYPE* low = storage.data() + 1;
    // Signed offsets: with no room and no digits, the last digit and the
    // leader lie one place below the first.
    const auto room_used = static_cast<std::ptrdiff_t>(storage.size()) - 2;
    const auto leader = static_cast<std::ptrdiff_t>(digits.size()) - 1;
    f = asm_flonum{low, low + room_used, low + leader, exponent, sign};
  }
  // Empty storage of the given length.
  explicit flonum_box(std::size_t room) : flonum_box({}, 0, '+', room) {}

  std::vector<LITTLENUM_TYPE> digits() const {
    // Zero is represented by a leader below low, whatever the other littlenums hold.
    if (f.leader < f.low) return {};
    return std::vector<LITTLENUM_TYPE>(f.low, f.leader + 1);
  }
};

TEST(FlonumMultip, TruncatedProducts) {
  struct row {
    const char* name;
    std::vector<LITTLENUM_TYPE> a;
    long a_exponent;
    std::vector<LITTLENUM_TYPE> b;
    long b_exponent;
    std::size_t room;
    std::vector<LITTLENUM_TYPE> digits;
    long exponent;
  };
  // The expected products are exact ones cut to the room given, and each littlenum dropped adds 1
  // to the exponent. In "zero after truncation" the product {3, 0, 3} loses its low 3, then the
  // zero left at the bottom, so {3} with exponent 2 remains. In the last row the dropped part
  // exceeds half a unit, and rounding would have given {0, 0xffff}.
  const row rows[] = {
      {"small", {3}, 0, {5}, 0, 2, {15}, 0},
      {"exponents add", {3}, 2, {5}, -5, 2, {15}, -3},
      {"full square", {0xffff}, 0, {0xffff}, 0, 2, {0x0001, 0xfffe}, 0},
      {"low column dropped", {0xffff}, 0, {0xffff}, 0, 1, {0xfffe}, 1},
      {"carry with no room", {0xffff, 0xffff}, 0, {0xffff, 0xffff}, 0, 2, {0xfffe, 0xffff}, 2},
      {"carry with room", {0xffff, 0xffff}, 0, {0xffff, 0xffff}, 0, 4,
       {0x0001, 0x0000, 0xfffe, 0xffff}, 0},
      {"low zero columns", {0x0000, 0x0001}, 0, {2}, 0, 3, {2}, 1},
      {"zero after truncation", {1, 0, 1}, 0, {3}, 0, 2, {3}, 2},
      {"truncated, not rounded", {0xffff, 0xffff, 0xffff}, 0, {0xffff}, 0, 2, {0xffff, 0xfffe}, 2},
  };
  for (const row& r : rows) {
    flonum_box a(r.a, r.a_exponent, '+');
    // The negative operand makes '-' the expected sign in every row, while the product box starts
    // with '+'.
    flonum_box b(r.b, r.b_exponent, '-');
    flonum_box product(r.room);
    flonum_multip(&a.f, &b.f, &product.f);
    EXPECT_EQ(product.digits(), r.digits) << r.name;
    EXPECT_EQ(product.f.exponent, r.exponent) << r.name;
    EXPECT_EQ(product.f.sign, '-') << r.name;
    EXPECT_EQ(product.storage[0], 0xdead) << r.name;  // nothing written below low
  }
}

TEST(FlonumMultip, Signs) {
  struct row {
    char a;
    char b;
    char product;
  };
  // 'P' and 'N' are the signs the parser gives infinities and 0 the one it gives nan. One such
  // operand is enough to make the product's sign 0.
  const row rows[] = {
      {'+', '+', '+'}, {'-', '-', '+'}, {'+', '-', '-'}, {'-', '+', '-'},
      {'P', '+', 0},   {'+', 'N', 0},   {0, '-', 0},
  };
  for (const row& r : rows) {
    flonum_box a({2}, 0, r.a);
    flonum_box b({3}, 0, r.b);
    // The product starts as 7 with exponent 4 rather than empty, so that an overwritten digit
    // would show.
    flonum_box product({7}, 4, '+', 2);
    flonum_multip(&a.f, &b.f, &product.f);
    EXPECT_EQ(product.f.sign, r.product) << r.a << r.b;
    // Special values leave the product alone but for its sign.
    if (r.product == 0) {
      EXPECT_EQ(product.digits(), std::vector<LITTLENUM_TYPE>{7}) << r.a << r.b;
    }
  }
}

TEST(FlonumMultip, ZeroOperand) {
  flonum_box zero({}, 0, '+');
  flonum_box b({3}, 0, '+');
  flonum_box product(2);
  flonum_multip(&zero.f, &b.f, &product.f);
  EXPECT_TRUE(product.digits().empty());
}

TEST(FlonumCopy, KeepsTheMostSignificantLittlenums) {
  struct row {
    const char* name;
    std::vector<LITTLENUM_TYPE> in;
    long in_exponent;
    std::size_t room;
    std::vector<LITTLENUM_TYPE> digits;
    long exponent;
    bool leader_is_high;
  };
  // In "too long" five littlenums go into room for three: the low two are dropped and the exponent
  // rises from -1 to 1, which keeps the scale.
  const row rows[] = {
      {"fits", {1, 2}, 3, 4, {1, 2}, 3, false},
      {"exactly fits", {1, 2, 3}, -1, 3, {1, 2, 3}, -1, true},
      {"too long", {1, 2, 3, 4, 5}, -1, 3, {3, 4, 5}, 1, true},
      {"zero", {}, 0, 2, {}, 0, false},
  };
  for (const row& r : rows) {
    flonum_box in(r.in, r.in_exponent, '-');
    flonum_box out(r.room);
    flonum_copy(&in.f, &out.f);
    EXPECT_EQ(out.digits(), r.digits) << r.name;
    EXPECT_EQ(out.f.sign, '-') << r.name;
    // With no digits there is nothing to scale, so the exponent of a copied zero is left
    // unchecked.
    if (!r.digits.empty()) {
      EXPECT_EQ(out.f.exponent, r.exponent) << r.name;
    }
    EXPECT_EQ(out.f.leader == out.f.high, r.leader_is_high) << r.name;
  }
}

struct parsed {
  int result;
  std::string rest;
  flonum_box value;
};

parsed parse(const std::string& text, std::size_t precision) {
  kivfp_test::reset();
  std::string buffer = text;
  char* p = buffer.data();
  flonum_box value(precision);
  const int result = atof_generic(&p, ".", "eE", &value.f);
  // The unread text is copied into a string here because p points into the local buffer, which
  // ends with this function. The box is moved to keep its pointers valid.
  return {result, p, std::move(value)};
}

// The decimal text decides sign, specials and the read position; numbers
// that differ only in spelling give the same flonum.
TEST(AtofGeneric, SpellingsOfTheSameNumber) {
  struct row {
    const char* text;
    const char* same_as;
  };
  // In the row 1234567891234 the tenth digits of the two numbers differ. Both are 18838011 * 65536
  // plus a remainder below 65536, and two littlenums have no place for that remainder, so the
  // results are still equal.
  const row rows[] = {
      {"00012.50", "12.5"},
      {"0.000125e5", "12.5"},
      {"125e-1", "12.5"},
      {"1.25E+1", "12.5"},
      {".125e2", "12.5"},
      {"+12.5", "12.5"},
      {"12.500000000000000000000000000000000000000000000001", "12.5"},  // digits beyond the limit
      {"1234567891234", "1234567890000"},  // precision 2 uses 10 digits
      {"0.12345678912345", "0.1234567891"},
  };
  for (const row& r : rows) {
    parsed a = parse(r.text, 2);
    parsed b = parse(r.same_as, 2);
    EXPECT_EQ(a.result, 0) << r.text;
    EXPECT_EQ(a.rest, "") << r.text;
    EXPECT_EQ(a.value.digits(), b.value.digits()) << r.text;
    EXPECT_EQ(a.value.f.exponent, b.value.f.exponent) << r.text;
    EXPECT_EQ(a.value.f.sign, '+') << r.text;
  }
}

TEST(AtofGeneric, ExactIntegers) {
  parsed p = parse("-65537", 3);
  // 65537 is 1 * 65536 + 1, so both littlenums are 1; the minus shows only in the sign.
  EXPECT_EQ(p.value.digits(), (std::vector<LITTLENUM_TYPE>{1, 1}));
  EXPECT_EQ(p.value.f.exponent, 0);
  EXPECT_EQ(p.value.f.sign, '-');
  p = parse("1e10", 4);  // 0x2540be400
  EXPECT_EQ(p.value.digits(), (std::vector<LITTLENUM_TYPE>{0xe400, 0x540b, 0x0002}));
  EXPECT_EQ(p.value.f.exponent, 0);
}

TEST(AtofGeneric, ZerosAndSpecials) {
  struct row {
    const char* text;
    char sign;
    bool zero;
    const char* rest;
  };
  // Text without a number gives zero and result 0 with nothing consumed. A minus is kept on zero
  // but lost on nan. "infin" is not the whole long word, so only "inf" is taken and "in" stays
  // unread.
  const row rows[] = {
      {"0.000", '+', true, ""},   {"-0", '-', true, ""},     {"0e5000", '+', true, ""},
      {"", '+', true, ""},        {"x", '+', true, "x"},      {"nan", 0, false, ""},
      {"-NAN", 0, false, ""},     {"Inf", 'P', false, ""},    {"-inFinity+", 'N', false, "+"},
      {"infin", 'P', false, "in"},
  };
  for (const row& r : rows) {
    parsed p = parse(r.text, 3);
    EXPECT_EQ(p.result, 0) << r.text;
    EXPECT_EQ(p.value.f.sign, r.sign) << r.text;
    EXPECT_EQ(p.value.f.exponent, 0) << r.text;
    EXPECT_EQ(p.value.f.leader < p.value.f.low, r.zero) << r.text;
    if (!r.zero) {
      EXPECT_EQ(p.value.f.leader, p.value.f.low) << r.text;
    }
    EXPECT_EQ(p.rest, r.rest) << r.text;
  }
}

TEST(AtofGeneric, ExponentsBeyondTheTables) {
  struct row {
    const char* text;
    int result;
  };
  // The powers 1 to 4096 add up to 8191, the largest exponent the tables can build. 0.001e8194
  // equals 1e8191 and so passes. The read position moves past the whole number even when the
  // result is 2.
  const row rows[] = {
      {"1e8191", 0}, {"1e-8191", 0}, {"1e8192", 2}, {"1e-8192", 2}, {"1e16383", 2},
      {"1e123456789012345678901234567890", 2},
      {"0.001e8194", 0},  // the digits bring it back in range
  };
  for (const row& r : rows) {
    parsed p = parse(r.text, 3);
    EXPECT_EQ(p.result, r.result) << r.text;
    EXPECT_EQ(p.rest, "") << r.text;
  }
}

TEST(AtofGeneric, OnlyTheDotIsADecimalMark) {
  kivfp_test::reset();
  std::string text = "1,5";
  char* p = text.data();
  flonum_box value(3);
  // The doubles of as_fatal and as_abort throw the same type, so this accepts a refusal through
  // either one.
  EXPECT_THROW(atof_generic(&p, ",", "eE", &value.f), kivfp_test::fatal_error);
}

}  // namespace
