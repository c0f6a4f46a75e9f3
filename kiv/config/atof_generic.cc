// Decimal floating-point text to flonum.
//
// The significant decimal digits are accumulated exactly into a binary
// integer; the decimal exponent that remains is applied by multiplying by
// entries of the tables of powers of ten, one entry per set bit of its
// magnitude.  Only as many digits are used as the flonum's precision can
// tell apart (16 bits per littlenum, log2(10) bits per digit, plus one).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kiv/config/flonum.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when text starts with word (lower case), in any case.  Stops at the
// first mismatch, so it never reads past the end of text.
bool starts_with_word(const char* text, const char* word) {
  for (; *word; ++text, ++word)
    if (lower(*text) != *word) return false;
  return true;
}

// A decimal exponent beyond every table is as good as any larger one; the
// cap keeps the accumulation from overflowing on absurdly long exponents.
constexpr long exponent_cap = 1000000000L;

// 1/log10(2) scaled by 10^6: digits times this over 10^6 bounds the bits.
constexpr long long bits_per_digit_millionths = 3321928;

}  // namespace

int atof_generic(char** text, const char* marks, const char* exponent_marks, asm_flonum* flonum) {
  if (std::strcmp(marks, ".") != 0) as_abort(__FILE__, __LINE__, __func__);

  char* p = *text;
  char sign = '+';
  if (*p == '-') {
    sign = '-';
    ++p;
  } else if (*p == '+') {
    ++p;
  }

  if (starts_with_word(p, "nan")) {
    flonum->sign = 0;
    flonum->exponent = 0;
    flonum->leader = flonum->low;
    *text = p + 3;
    return 0;
  }
  if (starts_with_word(p, "inf")) {
    p += 3;
    if (starts_with_word(p, "inity")) p += 5;
    flonum->sign = sign == '-' ? 'N' : 'P';
    flonum->exponent = 0;
    flonum->leader = flonum->low;
    *text = p;
    return 0;
  }

  // The significant digits, without leading zeros nor trailing zeros of the
  // fraction; the decimal exponent says where the mark was.
  std::string digits;
  long digits_before_mark = 0;
  long decimal_exponent = 0;
  while (*p == '0') ++p;
  for (; is_digit(*p); ++p) {
    digits.push_back(*p);
    ++digits_before_mark;
  }
  if (*p == '.') {
    ++p;
    if (digits_before_mark == 0)
      for (; *p == '0'; ++p) --decimal_exponent;
    long pending_zeros = 0;
    for (; is_digit(*p); ++p) {
      if (*p == '0') {
        ++pending_zeros;
      } else {
        digits.append(static_cast<std::size_t>(pending_zeros), '0');
        pending_zeros = 0;
        digits.push_back(*p);
      }
    }
  }
  if (*p != '\0' && std::strchr(exponent_marks, *p) != nullptr) {
    ++p;
    bool negative = false;
    if (*p == '-') {
      negative = true;
      ++p;
    } else if (*p == '+') {
      ++p;
    }
    long value = 0;
    for (; is_digit(*p); ++p)
      if (value < exponent_cap) value = value * 10 + (*p - '0');
    decimal_exponent += negative ? -value : value;
  }
  *text = p;

  if (digits.empty()) {
    flonum->leader = flonum->low - 1;
    flonum->exponent = 0;
    flonum->sign = sign;
    return 0;
  }

  const long precision = flonum->high - flonum->low + 1;
  if (precision < 1) as_abort(__FILE__, __LINE__, __func__);
  const long max_digits =
      static_cast<long>(precision * 16LL * 1000000 / bits_per_digit_millionths + 1);
  const long used = std::min(static_cast<long>(digits.size()), max_digits);
  decimal_exponent += digits_before_mark - used;

  // The used digits as an exact binary integer.
  const std::size_t length =
      static_cast<std::size_t>((used * bits_per_digit_millionths / 1000000 + 1) / 16 + 2);
  std::vector<LITTLENUM_TYPE> value(length, 0);
  for (long i = 0; i < used; ++i) {
    std::uint32_t carry = static_cast<std::uint32_t>(digits[i] - '0');
    for (LITTLENUM_TYPE& littlenum : value) {
      const std::uint32_t work = littlenum * 10u + carry;
      littlenum = static_cast<LITTLENUM_TYPE>(work & LITTLENUM_MASK);
      carry = work >> LITTLENUM_NUMBER_OF_BITS;
    }
    if (carry != 0) as_fatal("failed sanity check");
  }
  std::size_t top = length - 1;
  while (top > 0 && value[top] == 0) --top;
  asm_flonum digits_flonum{value.data(), value.data() + top, value.data() + top, 0, '+'};

  // 10 to the decimal exponent, built from the tables.
  std::vector<LITTLENUM_TYPE> power_storage(static_cast<std::size_t>(precision), 0);
  std::vector<LITTLENUM_TYPE> scratch_storage(static_cast<std::size_t>(precision), 0);
  power_storage[0] = 1;
  asm_flonum power{power_storage.data(), power_storage.data() + precision - 1,
                   power_storage.data(), 0, '+'};
  asm_flonum scratch{scratch_storage.data(), scratch_storage.data() + precision - 1,
                     scratch_storage.data(), 0, '+'};
  const asm_flonum* table =
      decimal_exponent < 0 ? flonum_negative_powers_of_ten : flonum_positive_powers_of_ten;
  unsigned long magnitude = decimal_exponent < 0 ? -static_cast<unsigned long>(decimal_exponent)
                                                 : static_cast<unsigned long>(decimal_exponent);
  for (int place = 1; magnitude != 0; ++place, magnitude >>= 1) {
    if ((magnitude & 1) == 0) continue;
    if (place > table_size_of_flonum_powers_of_ten) return 2;
    flonum_multip(&table[place], &power, &scratch);
    flonum_copy(&scratch, &power);
  }

  flonum_multip(&power, &digits_flonum, flonum);
  flonum->sign = sign;
  return 0;
}
