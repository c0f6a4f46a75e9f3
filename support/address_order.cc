// See address_order.h. The keys are sorted by a radix sort over the address
// bits that differ, eleven at a time: a comparison sort of a large table's
// records takes several times longer.
#include "support/address_order.h"

#include <algorithm>
#include <new>
#include <utility>

bool address_order::plan(size_t n, uintptr_t low, uintptr_t high, uintptr_t bits) {
  // Records aligned to 8 (or 4, 2) take that many fewer key bits.
  uintptr_t unit = 1;
  while (unit < 8 && (bits & unit) == 0) unit <<= 1;
  unsigned shift = 1;
  while (shift < 64 && (uint64_t(1) << shift) < n) shift++;
  if (shift >= 64 || (uint64_t((high - low) / unit) >> (64 - shift)) != 0) return false;
  try {
    keys_.resize(n);
  } catch (const std::bad_alloc &) {
    return false;
  }
  low_ = low;
  unit_ = unit;
  shift_ = shift;
  return true;
}

void address_order::sort(uintptr_t high) {
  const uint64_t span = uint64_t((high - low_) / unit_);
  constexpr unsigned digit = 11;
  constexpr uint32_t radix = 1u << digit;
  std::vector<uint64_t> other;
  try {
    if (span != 0) other.resize(keys_.size());
  } catch (const std::bad_alloc &) {
    // In place, by comparisons: slower, with no room asked for.
    std::sort(keys_.begin(), keys_.end());
    return;
  }
  std::vector<size_t> count(radix);
  for (unsigned at = shift_; at < 64 && (span >> (at - shift_)) != 0; at += digit) {
    std::fill(count.begin(), count.end(), 0);
    for (uint64_t k : keys_) count[(k >> at) & (radix - 1)]++;
    size_t sum = 0;
    for (size_t &c : count) sum += std::exchange(c, sum);
    for (uint64_t k : keys_) other[count[(k >> at) & (radix - 1)]++] = k;
    keys_.swap(other);
  }
}
