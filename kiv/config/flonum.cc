// Arithmetic on flonums: multiplication truncated to the product's storage,
// and copying into a storage of another length.  Neither rounds: the
// conversion keeps two guard littlenums beyond the target format so that
// truncation here rarely changes the packed result.
#include "kiv/config/flonum.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

bool is_number(char sign) { return sign == '+' || sign == '-'; }

// Number of significant littlenums (0 for the value zero).
long significant_length(const asm_flonum* f) {
  return f->leader < f->low ? 0 : f->leader - f->low + 1;
}

void make_zero(asm_flonum* f) { f->leader = f->low - 1; }

}  // namespace

void flonum_multip(const asm_flonum* a, const asm_flonum* b, asm_flonum* product) {
  if (!is_number(a->sign) || !is_number(b->sign)) {
    product->sign = 0;
    return;
  }
  product->sign = a->sign == b->sign ? '+' : '-';
  product->exponent = a->exponent + b->exponent;

  const long size_a = significant_length(a);
  const long size_b = significant_length(b);
  const long room = product->high - product->low + 1;
  if (size_a == 0 || size_b == 0 || room <= 0) {
    make_zero(product);
    return;
  }

  // The exact product, column by column from the low end.  A column sums at
  // most 30-odd 32-bit products plus the carry, far below 2^64.
  std::vector<LITTLENUM_TYPE> columns(static_cast<std::size_t>(size_a + size_b), 0);
  std::uint64_t carry = 0;
  for (long column = 0; column < size_a + size_b - 1; ++column) {
    std::uint64_t sum = carry;
    const long first = std::max(0L, column - (size_b - 1));
    const long last = std::min(column, size_a - 1);
    for (long i = first; i <= last; ++i)
      sum += std::uint64_t{a->low[i]} * b->low[column - i];
    columns[column] = static_cast<LITTLENUM_TYPE>(sum & LITTLENUM_MASK);
    carry = sum >> LITTLENUM_NUMBER_OF_BITS;
  }
  columns[size_a + size_b - 1] = static_cast<LITTLENUM_TYPE>(carry);

  long top = size_a + size_b - 1;
  while (top >= 0 && columns[top] == 0) --top;
  if (top < 0) {
    make_zero(product);
    return;
  }
  // Keep the most significant columns that fit, then drop low zero columns.
  long bottom = std::max(0L, top + 1 - room);
  while (columns[bottom] == 0) ++bottom;
  std::copy(columns.begin() + bottom, columns.begin() + top + 1, product->low);
  product->leader = product->low + (top - bottom);
  product->exponent += bottom;
}

void flonum_copy(const asm_flonum* in, asm_flonum* out) {
  out->sign = in->sign;
  const long length = significant_length(in);
  if (length == 0) {
    make_zero(out);
    out->exponent = in->exponent;
    return;
  }
  const long room = out->high - out->low + 1;
  if (room <= 0) {
    make_zero(out);
  } else if (length <= room) {
    std::copy(in->low, in->low + length, out->low);
    out->leader = out->low + (length - 1);
    out->exponent = in->exponent;
  } else {
    const long dropped = length - room;
    std::copy(in->low + dropped, in->low + length, out->low);
    out->leader = out->high;
    out->exponent = in->exponent + dropped;
  }
}
