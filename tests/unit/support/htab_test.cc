// htab: the prime table, sizes, growth and shrink points, deleted slots,
// hashing helpers and the abort paths.
#include "support/htab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "tests/unit/support/child_process.h"

namespace {

// Elements are ints; the hash is the value itself, so tests control where
// each element lands (equal residues share a probe path).
hashval_t int_hash(const void *p) { return static_cast<hashval_t>(*static_cast<const int *>(p)); }
int int_eq(const void *a, const void *b) {
  return *static_cast<const int *>(a) == *static_cast<const int *>(b);
}
int deleted_count = 0;
void count_delete(void *) { ++deleted_count; }

// Trial division up to the square root. The 64-bit d keeps d * d exact: for 4294967291 the loop
// ends at d = 65536, whose square would wrap to 0 in 32 bits and keep the loop going.
bool is_prime(uint64_t n) {
  if (n < 2)
    return false;
  for (uint64_t d = 2; d * d <= n; ++d)
    if (n % d == 0)
      return false;
  return true;
}

TEST(HtabPrimes, TableFollowsItsFormula) {
  for (unsigned row = 0; row < 30; ++row) {
    const prime_ent &e = prime_tab[row];
    EXPECT_TRUE(is_prime(e.prime)) << "row " << row;
    unsigned l = e.shift + 1;
    uint64_t power = uint64_t{1} << l;
    // 2^l is the smallest power of two not below p.
    EXPECT_GE(power, e.prime) << "row " << row;
    EXPECT_LT(power / 2, e.prime) << "row " << row;
    // In the row of 7, l is 3 and the numerator is 2^35 + 8; divided by 7 that is 4908534053, and
    // dropping bit 32 leaves 613566757 for inv. In the last row l is 32, so 2^(32 + l) needs more
    // than 64 bits.
    unsigned __int128 numerator = (static_cast<unsigned __int128>(1) << (32 + l)) + power;
    EXPECT_EQ(e.inv, static_cast<uint32_t>(numerator / e.prime)) << "row " << row;
    // The numerator, and so the shift, is shared by both divisors of a row; only the divisor
    // changes, for example 5 beside 7.
    EXPECT_EQ(e.inv_m2, static_cast<uint32_t>(numerator / (e.prime - 2))) << "row " << row;
    if (row > 0) {
      EXPECT_LT(prime_tab[row - 1].prime, e.prime) << "row " << row;
    }
  }
}

TEST(HtabPrimes, RemaindersAreExact) {
  std::mt19937 rng(7);
  std::vector<hashval_t> values = {0, 1, 2, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
  for (int i = 0; i < 2000; ++i)
    values.push_back(rng());
  for (unsigned row = 0; row < 30; ++row) {
    uint32_t p = prime_tab[row].prime;
    std::vector<hashval_t> row_values = values;
    // Quotients change at multiples of the divisor, so each row also tries the neighbours of one,
    // two and the most multiples of p that fit in 32 bits. Products past 2^32 wrap in the cast,
    // which is harmless because the expected remainder is taken from the wrapped value.
    for (uint64_t m : {uint64_t{1}, uint64_t{2}, uint64_t{0xffffffff} / p})
      for (int delta : {-1, 0, 1}) {
        row_values.push_back(static_cast<hashval_t>(m * p + delta));
        row_values.push_back(static_cast<hashval_t>(m * (p - 2) + delta));
      }
    for (hashval_t h : row_values) {
      ASSERT_EQ(htab_mod(h, row), h % p) << "row " << row << " h " << h;
      ASSERT_EQ(htab_mod_m2(h, row), h % (p - 2)) << "row " << row << " h " << h;
    }
  }
}

TEST(HtabPrimes, HigherPrimeIndex) {
  struct Case {
    unsigned long n;
    unsigned row;
  };
  // The result is the first row whose prime is not below n: 7 stays in row 0 while 8 moves on, and
  // 127 stays in row 4 while 128 moves on. The last case is the largest prime in the table.
  for (Case c : {Case{0, 0}, Case{7, 0}, Case{8, 1}, Case{12, 1}, Case{100, 4}, Case{127, 4},
                 Case{128, 5}, Case{4294967291ul, 29}})
    EXPECT_EQ(higher_prime_index(c.n), c.row) << c.n;
}

TEST(HtabPrimes, NoPrimeLargeEnoughAborts) {
  auto result = support_test::run_in_child([] { higher_prime_index(4294967292ul); });
  EXPECT_FALSE(result.exited);
  // Only the first line is compared, so later output from the dying child does not matter. If
  // there is no newline, npos + 1 is 0, the substring is empty and the check fails.
  EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1),
            "Cannot find prime bigger than 4294967292\n");
}

TEST(Htab, CreationSizes) {
  struct Case {
    size_t n;
    size_t slots;
  };
  for (Case c : {Case{0, 7}, Case{100, 127}, Case{127, 127}, Case{128, 251}}) {
    htab *t = htab_create(c.n, int_hash, int_eq, nullptr);
    EXPECT_EQ(htab_size(t), c.slots) << c.n;
    EXPECT_EQ(htab_elements(t), 0u) << c.n;
    htab_delete(t);
  }
}

// The table keeps the pointer, so the int must outlive its entry. If an equal value is already
// present, its pointer is replaced.
void insert(htab *t, int *element) {
  void **slot = htab_find_slot(t, element, HTAB_INSERT);
  // A fatal assertion returns only from this helper; the calling test goes on.
  ASSERT_NE(slot, nullptr);
  *slot = element;
}

TEST(Htab, GrowsOnTheSeventhInsertOfSevenSlots) {
  int values[7] = {10, 11, 12, 13, 14, 15, 16};
  htab *t = htab_create(0, int_hash, int_eq, nullptr);
  // The sixth insert finds five entries, and 7 * 3 <= 5 * 4 is false, so all six fit without
  // growth.
  for (int i = 0; i < 6; ++i)
    insert(t, &values[i]);
  EXPECT_EQ(htab_size(t), 7u);
  // 7 * 3 <= 6 * 4: the check runs even though the element is present.
  void **slot = htab_find_slot(t, &values[0], HTAB_INSERT);
  EXPECT_EQ(htab_size(t), 13u);
  EXPECT_EQ(*slot, &values[0]);
  // With 13 slots the check is 39 <= 24, so the seventh value goes in without another growth.
  insert(t, &values[6]);
  EXPECT_EQ(htab_elements(t), 7u);
  for (int &v : values)
    EXPECT_EQ(htab_find(t, &v), &v) << v;
  htab_delete(t);
}

TEST(Htab, DeletedSlotIsReused) {
  // 0, 7 and 14 share a first slot in a 7-slot table.
  int a = 0, b = 7, c = 14, again = 7;
  htab *t = htab_create(0, int_hash, int_eq, nullptr);
  insert(t, &a);
  insert(t, &b);
  insert(t, &c);
  htab_remove_elt(t, &b);
  EXPECT_EQ(t->n_deleted, 1u);
  // Removal leaves a marker in the slot, and n_elements still counts it; live entries are
  // n_elements less n_deleted, here 2.
  EXPECT_EQ(t->n_elements, 3u);
  // The search hands back the deleted slot already reset to empty, so the caller fills it like a
  // fresh one. The slot was counted in n_elements all along, which is why only n_deleted changes.
  void **slot = htab_find_slot(t, &again, HTAB_INSERT);
  EXPECT_EQ(*slot, HTAB_EMPTY_SLOT);
  *slot = &again;
  EXPECT_EQ(t->n_deleted, 0u);
  EXPECT_EQ(t->n_elements, 3u);
  // The lookup key is &b but the result is &again: the search returns the stored pointer whose
  // value matches, not the key.
  EXPECT_EQ(htab_find(t, &b), &again);
  EXPECT_EQ(htab_find(t, &c), &c);
  htab_delete(t);
}

TEST(Htab, AbsentLookupStopsAtTheOneEmptySlot) {
  int values[6] = {1, 2, 3, 4, 5, 6};
  htab *t = htab_create(0, int_hash, int_eq, nullptr);
  for (int &v : values)
    insert(t, &v);
  htab_remove_elt(t, &values[2]);
  htab_remove_elt(t, &values[4]);
  // 8 starts at the live slot 1 and steps by 4 through every other slot
  // (deleted ones included) to the empty slot 0.
  int absent = 8;
  // Values 1 to 6 sit in the slots of their own number. From slot 1 in steps of 4 modulo 7 the
  // probe goes 1, 5, 2, 6, 3, 0, so it must pass the deleted slots 5 and 3 without stopping.
  EXPECT_EQ(htab_find(t, &absent), nullptr);
  uint32_t searches = t->searches;
  size_t elements = t->n_elements, deleted = t->n_deleted;
  EXPECT_EQ(htab_find_slot(t, &absent, HTAB_NO_INSERT), nullptr);
  // A search that may not insert still counts as one search, but must leave both entry counts as
  // they were.
  EXPECT_EQ(t->searches, searches + 1);
  EXPECT_EQ(t->n_elements, elements);
  EXPECT_EQ(t->n_deleted, deleted);
  EXPECT_GT(htab_collisions(t), 0.0);
  htab_delete(t);
}

TEST(Htab, ElementsCountsLiveEntries) {
  int values[3] = {40, 41, 42};
  htab *t = htab_create(10, int_hash, int_eq, nullptr);
  for (int &v : values)
    insert(t, &v);
  htab_remove_elt(t, &values[1]);
  EXPECT_EQ(htab_elements(t), 2u);
  EXPECT_EQ(htab_size(t), 13u);
  htab_delete(t);
}

TEST(Htab, DeleteFunctionSeesRemovedAndRemainingEntries) {
  std::vector<int> values(20);
  for (int i = 0; i < 20; ++i)
    values[i] = i * 3;
  htab *t = htab_create(0, int_hash, int_eq, count_delete);
  for (int &v : values)
    insert(t, &v);
  // Reset after the inserts, so that only the calls made by removal, emptying and deletion are
  // counted.
  deleted_count = 0;
  htab_remove_elt(t, &values[0]);
  int absent = 1000;
  // 1000 is not a multiple of 3, so nothing matches, and the delete function must not run for it.
  htab_remove_elt(t, &absent);
  EXPECT_EQ(deleted_count, 1);
  htab_empty(t);
  // One call came from the removal and 19 from emptying the remaining entries. The later insert
  // and htab_delete add one more, giving 21.
  EXPECT_EQ(deleted_count, 20);
  EXPECT_EQ(htab_elements(t), 0u);
  insert(t, &values[1]);
  htab_delete(t);
  EXPECT_EQ(deleted_count, 21);
}

TEST(Htab, EmptyShrinksOnlyLargeTables) {
  struct Case {
    size_t n;
    size_t after;
  };
  // At 8 bytes a slot these arrays take 2097112 and 1048568 bytes. The larger is replaced by a
  // 251-slot one when emptied; the smaller is cleared and keeps its size.
  for (Case c : {Case{262139, 251}, Case{131071, 131071}}) {
    htab *t = htab_create(c.n, int_hash, int_eq, nullptr);
    int v = 5;
    insert(t, &v);
    htab_empty(t);
    EXPECT_EQ(htab_size(t), c.after) << c.n;
    EXPECT_EQ(htab_find(t, &v), nullptr) << c.n;
    htab_delete(t);
  }
}

TEST(Htab, TraverseShrinksSparseTableThenVisitsAll) {
  std::vector<int> values(10);
  htab *t = htab_create(509, int_hash, int_eq, nullptr);
  for (int i = 0; i < 10; ++i) {
    values[i] = i * 1000 + 1;
    insert(t, &values[i]);
  }
  ASSERT_EQ(htab_size(t), 509u);
  int visited = 0;
  // The table is rebuilt before the walk begins, so each of the ten entries is still visited
  // exactly once. The comma expression counts the visit and returns 1 to continue.
  htab_traverse(t, [](void **, void *arg) { return ++*static_cast<int *>(arg), 1; }, &visited);
  EXPECT_EQ(htab_size(t), 31u);
  EXPECT_EQ(visited, 10);
  // A callback returning 0 stops the walk.
  visited = 0;
  htab_traverse_noresize(t, [](void **, void *arg) { return ++*static_cast<int *>(arg), 0; },
                         &visited);
  EXPECT_EQ(visited, 1);
  htab_delete(t);
}

TEST(Htab, TraversalMayClearItsSlot) {
  std::vector<int> values(30);
  htab *t = htab_create(0, int_hash, int_eq, nullptr);
  for (int i = 0; i < 30; ++i) {
    values[i] = i;
    insert(t, &values[i]);
  }
  // The walk that does not resize keeps the slot array in place while entries are cleared. The
  // table travels as the argument because a lambda passed as a plain function pointer cannot
  // capture it.
  htab_traverse_noresize(
      t,
      [](void **slot, void *arg) {
        if (**reinterpret_cast<int **>(slot) % 2 == 0)
          htab_clear_slot(static_cast<htab *>(arg), slot);
        return 1;
      },
      t);
  EXPECT_EQ(htab_elements(t), 15u);
  EXPECT_EQ(htab_find(t, &values[4]), nullptr);
  EXPECT_EQ(htab_find(t, &values[5]), &values[5]);
  htab_delete(t);
}

TEST(Htab, ClearingABadSlotAborts) {
  struct Case {
    const char *name;
    int offset;
  };
  // A new table has 7 slots, all empty: offset 0 is in range but holds nothing to clear, and
  // offset 100 lies past the end.
  for (Case c : {Case{"empty slot", 0}, Case{"outside the array", 100}}) {
    auto result = support_test::run_in_child([&] {
      htab *t = htab_create(0, int_hash, int_eq, nullptr);
      htab_clear_slot(t, t->entries + c.offset);
    });
    EXPECT_FALSE(result.exited) << c.name;
  }
}

TEST(Htab, CreationFailureReturnsNullAndFreesRecord) {
  // Lambdas without captures can still reach static variables. They are reset by hand because a
  // repeated run in the same process would keep the old counts.
  static int calls = 0;
  static int frees = 0;
  calls = frees = 0;
  // The first allocation, for the table record, succeeds and the second, for the slots, is
  // refused; the record must then be freed once.
  htab *t = htab_create_alloc(
      10, int_hash, int_eq, nullptr,
      [](size_t count, size_t size) { return ++calls == 1 ? calloc(count, size) : nullptr; },
      [](void *p) {
        ++frees;
        free(p);
      });
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(frees, 1);
}

TEST(Htab, FailedGrowthLeavesTableUsable) {
  static bool refuse = false;
  refuse = false;
  htab *t = htab_create_alloc(
      0, int_hash, int_eq, nullptr,
      [](size_t count, size_t size) { return refuse ? nullptr : calloc(count, size); }, free);
  int values[7] = {1, 2, 3, 4, 5, 6, 7};
  for (int i = 0; i < 6; ++i)
    insert(t, &values[i]);
  refuse = true;
  // Six entries in seven slots force a growth, which needs a new array. When that is refused the
  // insert returns null, and the old array must still hold every entry.
  EXPECT_EQ(htab_find_slot(t, &values[6], HTAB_INSERT), nullptr);
  EXPECT_EQ(htab_size(t), 7u);
  EXPECT_EQ(htab_elements(t), 6u);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(htab_find(t, &values[i]), &values[i]) << i;
  refuse = false;
  insert(t, &values[6]);
  EXPECT_EQ(htab_size(t), 13u);
  htab_delete(t);
}

TEST(Htab, ManyInsertionsAndRemovals) {
  std::vector<int> values(5000);
  htab *t = htab_try_create(0, int_hash, int_eq, nullptr);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 5000; ++i) {
    values[i] = i * 7919;
    insert(t, &values[i]);
  }
  for (int i = 0; i < 5000; i += 2)
    htab_remove_elt(t, &values[i]);
  EXPECT_EQ(htab_elements(t), 2500u);
  // Even indexes were removed and odd ones kept. Lookups for the kept values must get past the
  // markers left by 2500 removals.
  for (int i = 0; i < 5000; ++i)
    EXPECT_EQ(htab_find(t, &values[i]), i % 2 ? &values[i] : nullptr) << i;
  htab_delete(t);
}

// Random inserts, removals, lookups and traversals against a std::set.
TEST(Htab, AgreesWithASetModel) {
  std::vector<int> pool(400);
  for (int i = 0; i < 400; ++i)
    pool[i] = i * 13;  // many residues collide in small tables
  std::set<int> model;
  htab *t = htab_create(0, int_hash, int_eq, nullptr);
  std::mt19937 rng(41);
  for (int step = 0; step < 20000; ++step) {
    int *element = &pool[rng() % pool.size()];
    switch (rng() % 4) {
      case 0:
      case 1: {
        void **slot = htab_find_slot(t, element, HTAB_INSERT);
        ASSERT_NE(slot, nullptr);
        // Written only when the slot is empty; pool values are distinct, so a filled slot already
        // holds this same pointer.
        if (*slot == HTAB_EMPTY_SLOT)
          *slot = element;
        model.insert(*element);
        break;
      }
      case 2:
        htab_remove_elt(t, element);
        model.erase(*element);
        break;
      default:
        ASSERT_EQ(htab_find(t, element) != nullptr, model.count(*element) == 1) << "step " << step;
        break;
    }
    ASSERT_EQ(htab_elements(t), model.size()) << "step " << step;
    // Twenty times in the run the whole contents are compared. This walk may also shrink the
    // table, so later steps work on a rebuilt one.
    if (step % 1000 == 999) {
      std::set<int> seen;
      htab_traverse(t,
                    [](void **slot, void *arg) {
                      static_cast<std::set<int> *>(arg)->insert(**reinterpret_cast<int **>(slot));
                      return 1;
                    },
                    &seen);
      ASSERT_EQ(seen, model) << "step " << step;
    }
  }
  htab_delete(t);
}

// For "a" the sum is 97 - 113 = -16, which wraps to 4294967280. The byte 0xff must count as 255,
// giving 142; read as a signed char it would give -114.
TEST(HtabHash, StringHash) {
  struct Case {
    const char *text;
    hashval_t hash;
  };
  // r = r * 67 + c - 113, modulo 2^32.
  for (Case c : {Case{"", 0}, Case{"a", 4294967280u}, Case{"ab", (4294967280u * 67u) + 98u - 113u},
                 Case{"\xff", 255 - 113}})
    EXPECT_EQ(htab_hash_string(c.text), c.hash) << c.text;
}

TEST(HtabHash, IterativeHashIgnoresAlignment) {
  alignas(8) unsigned char buffer[64];
  for (int i = 0; i < 64; ++i)
    buffer[i] = static_cast<unsigned char>(i * 37 + 1);
  for (size_t len = 0; len <= 40; ++len) {
    hashval_t aligned = iterative_hash(buffer, len, 17);
    unsigned char shifted[64];
    std::memcpy(shifted + 3, buffer, len);
    EXPECT_EQ(iterative_hash(shifted + 3, len, 17), aligned) << len;
    // With no bytes to mix, only equality between the two addresses is checked; a changed starting
    // value is tried from length 1 on.
    if (len > 0) {
      EXPECT_NE(iterative_hash(buffer, len, 18), aligned) << len;
    }
  }
}

TEST(HtabHash, PointerHashAndEquality) {
  int a = 0, b = 0;
  EXPECT_EQ(htab_hash_pointer(&a), htab_hash_pointer(&a));
  // Both ints hold 0, so only their addresses can tell them apart.
  EXPECT_NE(htab_hash_pointer(&a), htab_hash_pointer(&b));
  EXPECT_TRUE(htab_eq_pointer(&a, &a));
  EXPECT_FALSE(htab_eq_pointer(&a, &b));
}

}  // namespace
