// The constant character tables: class bits, case mapping and hexadecimal
// digit values, each entry derived from the byte value by the rules below so
// that no host locale is ever consulted.
#include "support/char_class.h"

namespace {

// Fills four 256-entry lookup tables, each by expanding one constexpr rule over the byte values 0
// to 255 in order, so an entry's index is the byte it describes. The values are constants, so the
// tables are ready before any dynamic initialiser runs.
constexpr bool in_range(int c, int lo, int hi) { return c >= lo && c <= hi; }

// Classes overlap, so bits accumulate: 'a' gives 0x0008 + 0x0010 + 0x0100 + 0x0200 = 0x0318. Bytes
// from 128 up match no test and stay 0.
constexpr uint16_t class_bits(int c) {
  const bool digit = in_range(c, '0', '9');
  const bool lower = in_range(c, 'a', 'z');
  const bool upper = in_range(c, 'A', 'Z');
  const bool printable = c == ' ' || in_range(c, 33, 126);
  uint16_t bits = 0;
  if (c == ' ' || c == '\t') bits |= _sch_isblank;
  if (in_range(c, 0, 31) || c == 127) bits |= _sch_iscntrl;
  if (digit) bits |= _sch_isdigit;
  if (lower) bits |= _sch_islower;
  if (printable) bits |= _sch_isprint;
  // Underscore lands here too, besides being an identifier start.
  if (printable && c != ' ' && !digit && !lower && !upper) bits |= _sch_ispunct;
  if (c == ' ' || in_range(c, '\t', '\r')) bits |= _sch_isspace;
  if (upper) bits |= _sch_isupper;
  if (digit || in_range(c, 'a', 'f') || in_range(c, 'A', 'F')) bits |= _sch_isxdigit;
  if (lower || upper || c == '_') bits |= _sch_isidst;
  if (c == '\n' || c == '\r') bits |= _sch_isvsp;
  // The zero byte counts here but not in _sch_isspace, so a loop skipping is_space stops at a
  // string's terminator.
  if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == 0) bits |= _sch_isnvsp;
  return bits;
}

constexpr unsigned char upper_of(int c) {
  return static_cast<unsigned char>(in_range(c, 'a', 'z') ? c - 'a' + 'A' : c);
}
constexpr unsigned char lower_of(int c) {
  return static_cast<unsigned char>(in_range(c, 'A', 'Z') ? c - 'A' + 'a' : c);
}
constexpr unsigned char hex_of(int c) {
  if (in_range(c, '0', '9')) return static_cast<unsigned char>(c - '0');
  if (in_range(c, 'a', 'f')) return static_cast<unsigned char>(c - 'a' + 10);
  if (in_range(c, 'A', 'F')) return static_cast<unsigned char>(c - 'A' + 10);
  // Outside 0-15, so it can't be confused with a digit's value.
  return 99;
}

}  // namespace

// Sixteen entries of a table starting at byte b.
#define ROW16(f, b)                                                             \
  f(b + 0), f(b + 1), f(b + 2), f(b + 3), f(b + 4), f(b + 5), f(b + 6), f(b + 7), \
      f(b + 8), f(b + 9), f(b + 10), f(b + 11), f(b + 12), f(b + 13), f(b + 14), f(b + 15)
// Row starts must ascend by 16 without gaps: a dropped row would shift later entries and leave
// zeros at the end, with no compile error.
#define TABLE256(f)                                                                   \
  ROW16(f, 0), ROW16(f, 16), ROW16(f, 32), ROW16(f, 48), ROW16(f, 64), ROW16(f, 80),    \
      ROW16(f, 96), ROW16(f, 112), ROW16(f, 128), ROW16(f, 144), ROW16(f, 160),         \
      ROW16(f, 176), ROW16(f, 192), ROW16(f, 208), ROW16(f, 224), ROW16(f, 240)

// The header's extern declarations give these const arrays external linkage.
const uint16_t _sch_istable[256] = {TABLE256(class_bits)};
const unsigned char _sch_toupper[256] = {TABLE256(upper_of)};
const unsigned char _sch_tolower[256] = {TABLE256(lower_of)};
const unsigned char _hex_value[256] = {TABLE256(hex_of)};

void hex_init(void) {}
