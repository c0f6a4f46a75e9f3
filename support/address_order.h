// The records of an array of pointers in the order of their addresses.
//
// A walk over records that a table keeps in an order of its own (a hash
// table's buckets) reads them all over memory: in a large table nearly every
// record is a cache and address-translation miss, and a record that points to
// another (a symbol to its section) waits for two in a row. Records that were
// allocated one after another lie side by side, so the same walk in address
// order reads them page by page. A caller whose results must still come in
// the table's order works them out in address order into an array indexed
// by position, then goes through that array in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class address_order {
 public:
  // Orders POINTERS[0..N); false (no memory, or addresses and positions that
  // do not pack into 64 bits) leaves the order empty.
  template <typename T>
  bool make(T *const *pointers, size_t n) {
    clear();
    if (n == 0) return true;
    uintptr_t low = address(pointers[0]), high = low, bits = 0;
    for (size_t i = 0; i < n; i++) {
      const uintptr_t a = address(pointers[i]);
      low = a < low ? a : low;
      high = a > high ? a : high;
      bits |= a;
    }
    if (!plan(n, low, high, bits)) return false;
    for (size_t i = 0; i < n; i++) keys_[i] = uint64_t((address(pointers[i]) - low_) / unit_) << shift_ | i;
    sort(high);
    return true;
  }
  size_t size() const { return keys_.size(); }
  // The J-th pointer in address order, and its position in the array.
  void *pointer(size_t j) const { return reinterpret_cast<void *>(low_ + (keys_[j] >> shift_) * unit_); }
  size_t position(size_t j) const { return size_t(keys_[j] & ((uint64_t(1) << shift_) - 1)); }
  // Gives the memory back.
  void clear() { std::vector<uint64_t>().swap(keys_); }

 private:
  template <typename T>
  static uintptr_t address(T *pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
  }
  // Chooses the packing and makes room for N keys.
  bool plan(size_t n, uintptr_t low, uintptr_t high, uintptr_t bits);
  void sort(uintptr_t high);

  // ((address - low_) / unit_) << shift_ | position, sorted.
  std::vector<uint64_t> keys_;
  uintptr_t low_ = 0;
  uintptr_t unit_ = 1;
  unsigned shift_ = 0;
};
