// Packing of flonums into IEEE binary formats, and the float conversions the
// assembler's data directives use.
//
// A format is its precision in 16-bit words and its number of exponent bits;
// the extended format (5 words, 15 exponent bits) keeps its integer bit
// explicitly in the second word.  The mantissa is read from the flonum's
// most significant littlenum downwards and rounded to nearest on the first
// dropped bit, ties away from zero.  Values too large for the format, and
// values far below its subnormal range, are errors that leave the invalid
// pattern in the words.
#include "kiv/config/atof_ieee.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr const char* cannot_create = "cannot create floating-point number";

bool is_number(char sign) { return sign == '+' || sign == '-'; }

bool is_extended(int precision, int exponent_bits) {
  return precision == 5 && exponent_bits == 15;
}

// Formats the packing can handle: at most the conversion storage's five
// words, an exponent that fits the first word, and room for a mantissa.
bool is_valid_format(int precision, int exponent_bits) {
  return precision >= 1 && precision <= 5 && exponent_bits >= 1 && exponent_bits <= 15 &&
         16 * precision > exponent_bits + 1;
}

void fill_invalid(LITTLENUM_TYPE* words) {
  words[0] = 0x7fff;
  std::fill(words + 1, words + MAX_LITTLENUMS, 0xffff);
}

int report_invalid(LITTLENUM_TYPE* words) {
  as_bad(cannot_create);
  fill_invalid(words);
  return 1;
}

// First word of infinity for the formats that encode it; not-a-number is
// 0x7fff followed by 0xffff words in each of them.
struct infinity_row {
  int precision;
  LITTLENUM_TYPE first_word;
};
constexpr infinity_row infinity_rows[] = {
    {1, 0x7c00},  // half
    {2, 0x7f80},  // single
    {4, 0x7ff0},  // double
};

// Delivers the bits of a flonum from its leader downwards, then zeros once
// the littlenums are used up.
class mantissa_reader {
 public:
  explicit mantissa_reader(const asm_flonum& f) : low_(f.low), index_(f.leader - f.low) {}

  unsigned next(int count) {
    unsigned result = 0;
    while (count > 0) {
      if (index_ < 0) return result << count;
      const int take = std::min(count, bits_left_);
      bits_left_ -= take;
      result = (result << take) | ((low_[index_] >> bits_left_) & ((1u << take) - 1));
      count -= take;
      if (bits_left_ == 0) {
        --index_;
        bits_left_ = LITTLENUM_NUMBER_OF_BITS;
      }
    }
    return result;
  }

  // Puts the last bit read back.
  void unread_one() {
    if (++bits_left_ > LITTLENUM_NUMBER_OF_BITS) {
      ++index_;
      bits_left_ = 1;
    }
  }

  bool used_up() const { return index_ < 0; }

 private:
  const LITTLENUM_TYPE* low_;
  long index_;
  int bits_left_ = LITTLENUM_NUMBER_OF_BITS;
};

int pack_special(const asm_flonum& f, LITTLENUM_TYPE* words, int precision, int exponent_bits) {
  if (is_extended(precision, exponent_bits)) return report_invalid(words);
  if (f.sign == 0) {
    words[0] = 0x7fff;
    std::fill(words + 1, words + precision, 0xffff);
    return 0;
  }
  if (f.sign != 'P' && f.sign != 'N') return report_invalid(words);
  for (const infinity_row& row : infinity_rows) {
    if (row.precision != precision) continue;
    words[0] = static_cast<LITTLENUM_TYPE>(row.first_word | (f.sign == 'N' ? 0x8000 : 0));
    std::fill(words + 1, words + precision, 0);
    return 0;
  }
  return report_invalid(words);
}

void pack_normal(mantissa_reader& reader, LITTLENUM_TYPE* words, int precision, int exponent_bits,
                 long biased_exponent, LITTLENUM_TYPE sign_word) {
  const bool extended = is_extended(precision, exponent_bits);
  const int first_bits = 15 - exponent_bits;
  words[0] = static_cast<LITTLENUM_TYPE>(sign_word | (biased_exponent << first_bits) |
                                         reader.next(first_bits));
  int next = 1;
  if (extended) words[next++] = static_cast<LITTLENUM_TYPE>(0x8000 | reader.next(15));
  for (; next < precision; ++next) words[next] = static_cast<LITTLENUM_TYPE>(reader.next(16));

  if (reader.next(1) == 0) return;
  // The carry may run into the exponent (up to infinity), never into the
  // sign: a normal number's exponent is below all ones.
  int carried_to = precision - 1;
  while (++words[carried_to] == 0 && carried_to > 0) --carried_to;
  // A carry out of the mantissa raised the exponent; the extended format
  // then needs its explicit integer bit again.
  if (extended && carried_to == 0) words[1] |= 0x8000;
}

int pack_subnormal(mantissa_reader& reader, LITTLENUM_TYPE* words, int precision,
                   int exponent_bits, long biased_exponent, LITTLENUM_TYPE sign_word) {
  const bool extended = is_extended(precision, exponent_bits);
  const int first_bits = 15 - exponent_bits;
  reader.unread_one();  // the leading 1 is stored explicitly
  long shift = -biased_exponent;
  if (shift >= 16 - exponent_bits && shift - first_bits + exponent_bits >= 16 * precision)
    return report_invalid(words);
  // The extended format's integer bit is a mantissa bit of its own: a
  // subnormal's leading 1 sits one place below it.
  if (extended) ++shift;
  long kept_bits = 16L * precision - exponent_bits - 1 - shift;
  if (extended) ++kept_bits;

  int last = 0;  // the last word written
  if (shift < 16 - exponent_bits) {
    words[0] = static_cast<LITTLENUM_TYPE>(sign_word |
                                           reader.next(first_bits - static_cast<int>(shift)));
  } else {
    words[0] = sign_word;
    shift -= first_bits;
    for (; shift >= 16; shift -= 16) words[++last] = 0;
    if (shift > 0) words[++last] = static_cast<LITTLENUM_TYPE>(reader.next(16 - static_cast<int>(shift)));
  }
  while (last + 1 < precision) words[++last] = static_cast<LITTLENUM_TYPE>(reader.next(16));

  // Words beyond the precision are scratch in the caller's room: a value
  // just below the subnormal range packs to zero.
  if (reader.next(1) == 0) return 0;
  if (kept_bits < 16) {
    ++words[last];
  } else {
    // The carry runs up to the first word, so rounding up the largest
    // subnormal gives the smallest normal number; the extended format shows
    // that with its integer bit and exponent 1.
    int carried_to = last;
    while (++words[carried_to] == 0 && carried_to > 0) --carried_to;
    if (extended && (words[0] & 0x7fff) == 0 && (words[1] & 0x8000) != 0) ++words[0];
  }
  return 0;
}

}  // namespace

int gen_to_words(LITTLENUM_TYPE* words, int precision, int exponent_bits) {
  const asm_flonum& f = generic_floating_point_number;
  if (!is_valid_format(precision, exponent_bits)) return report_invalid(words);

  if (f.leader < f.low) {
    words[0] = f.sign == '-' ? 0x8000 : 0;
    std::fill(words + 1, words + precision, 0);
    return 0;
  }
  if (!is_number(f.sign)) return pack_special(f, words, precision, exponent_bits);

  // Drop the leading zero bits and the leading 1.
  mantissa_reader reader(f);
  long skipped = 0;
  while (reader.next(1) == 0) {
    if (reader.used_up()) {
      words[0] = f.sign == '-' ? 0x8000 : 0;
      std::fill(words + 1, words + precision, 0);
      return 0;
    }
    ++skipped;
  }
  const long biased_exponent = (f.leader - f.low + 1 + f.exponent) * 16 - skipped +
                               (1L << (exponent_bits - 1)) - 2;
  const LITTLENUM_TYPE sign_word = f.sign == '-' ? 0x8000 : 0;

  if (biased_exponent >= (1L << exponent_bits) - 1) return report_invalid(words);
  if (biased_exponent > 0) {
    pack_normal(reader, words, precision, exponent_bits, biased_exponent, sign_word);
    return 0;
  }
  return pack_subnormal(reader, words, precision, exponent_bits, biased_exponent, sign_word);
}

char* atof_ieee_detail(char* str, int precision, int exponent_bits, LITTLENUM_TYPE* words,
                       asm_flonum* flonum_out) {
  // The parsed value stays here after the call: flonum_out points into it.
  static LITTLENUM_TYPE storage[12];
  constexpr int below_low = 5;

  if (!is_valid_format(precision, exponent_bits)) {
    report_invalid(words);
    return nullptr;
  }
  const asm_flonum saved = generic_floating_point_number;
  std::fill(storage, storage + below_low, 0);
  asm_flonum& f = generic_floating_point_number;
  f.low = storage + below_low;
  f.high = f.low + precision + 1;
  f.leader = f.low - 1;
  f.exponent = 0;
  f.sign = '+';

  char* end = str;
  char* result = nullptr;
  if (atof_generic(&end, ".", "eE", &f) != 0) {
    report_invalid(words);
  } else {
    if (flonum_out != nullptr) *flonum_out = f;
    gen_to_words(words, precision, exponent_bits);
    result = end;
  }
  generic_floating_point_number = saved;
  return result;
}

char* atof_ieee(char* str, int what_kind, LITTLENUM_TYPE* words) {
  int precision = 0;
  int exponent_bits = 0;
  switch (what_kind) {
    case 'h': case 'H': precision = 1; exponent_bits = 5; break;
    case 'f': case 'F': case 's': case 'S': precision = 2; exponent_bits = 8; break;
    case 'd': case 'D': case 'r': case 'R': precision = 4; exponent_bits = 11; break;
    case 'x': case 'X': case 'e': case 'E': precision = 5; exponent_bits = 15; break;
    default:
      // Includes 'p' and 'P', whose format has no defined packing.
      report_invalid(words);
      return nullptr;
  }
  return atof_ieee_detail(str, precision, exponent_bits, words, nullptr);
}

const char* ieee_md_atof(int type, char* output, int* size_p, bool big_wordian) {
  int precision = 0;
  switch (type) {
    case 'h': case 'H': precision = 1; break;
    case 'f': case 'F': case 's': case 'S': precision = 2; break;
    case 'd': case 'D': case 'r': case 'R': precision = 4; break;
    case 'x': case 'X': precision = 5; break;
    default:
      *size_p = 0;
      return "Unrecognized or unsupported floating point constant";
  }
  LITTLENUM_TYPE words[MAX_LITTLENUMS];
  char* end = atof_ieee(input_line_pointer, type, words);
  if (end != nullptr) input_line_pointer = end;

  *size_p = precision * 2;
  for (int i = 0; i < precision; ++i) {
    md_number_to_chars(output, words[big_wordian ? i : precision - 1 - i], 2);
    output += 2;
  }
  return nullptr;
}
