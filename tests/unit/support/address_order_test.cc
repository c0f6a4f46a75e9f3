// address_order: the pointers of an array by address, each with its
// position, whatever their alignment and spread; what cannot be packed is
// refused.
#include "support/address_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

struct order_row {
  const char *name;
  std::vector<uintptr_t> addresses;
};

std::vector<uintptr_t> shuffled(size_t n, uintptr_t first, uintptr_t step, unsigned seed) {
  std::vector<uintptr_t> v;
  for (size_t i = 0; i < n; i++) v.push_back(first + i * step);
  std::shuffle(v.begin(), v.end(), std::mt19937(seed));
  return v;
}

TEST(AddressOrder, PointersComeByAddressWithTheirPositions) {
  const order_row rows[] = {
      {"none", {}},
      {"one", {0x1000}},
      {"records of 136 bytes", shuffled(5000, 0x7f0000001008, 136, 1)},
      {"odd addresses", shuffled(3000, 0x5001, 3, 2)},
      {"two far apart", {0x7ffffffff000, 0x1000}},
      {"the same address twice", {0x2000, 0x1000, 0x2000}},
      // More digits than one pass of the sort covers, and a position field
      // of many bits.
      {"spread over the address space", shuffled(70000, 0x10000, 0x1000008, 3)},
  };
  for (const order_row &row : rows) {
    std::vector<void *> pointers;
    for (uintptr_t a : row.addresses) pointers.push_back(reinterpret_cast<void *>(a));
    address_order order;
    ASSERT_TRUE(order.make(pointers.data(), pointers.size())) << row.name;
    ASSERT_EQ(order.size(), pointers.size()) << row.name;
    std::vector<bool> seen(pointers.size());
    for (size_t j = 0; j < order.size(); j++) {
      const size_t pos = order.position(j);
      ASSERT_LT(pos, pointers.size()) << row.name;
      EXPECT_FALSE(seen[pos]) << row.name << ": position " << pos << " twice";
      seen[pos] = true;
      EXPECT_EQ(order.pointer(j), pointers[pos]) << row.name << " at " << j;
      if (j > 0) EXPECT_LE(order.pointer(j - 1), order.pointer(j)) << row.name << " at " << j;
    }
    order.clear();
    EXPECT_EQ(order.size(), 0u);
  }
}

TEST(AddressOrder, RefusesWhatDoesNotPack) {
  // Byte-aligned addresses from one end of the space to the other leave no
  // bit for the position.
  std::vector<void *> pointers = {reinterpret_cast<void *>(uintptr_t(1)),
                                  reinterpret_cast<void *>(~uintptr_t(0))};
  address_order order;
  EXPECT_FALSE(order.make(pointers.data(), pointers.size()));
  EXPECT_EQ(order.size(), 0u);
}

}  // namespace
