// The assembler's chained hash tables: duplicates, prefix lookups, the empty
// key, move-to-front and deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "kiv/hash.h"
#include "support/obstack.h"
#include "support/pool_pages.h"
#include "support/xmalloc.h"
#include "tests/unit/support/child_process.h"

namespace {

std::vector<std::string>* visited;
void record(const char* key, void*) { visited->push_back(key); }

TEST(AsmHash, InsertOfPresentKeyReportsExistsAndKeepsValue) {
  asm_hash_table* table = hash_new_sized(31);
  int first = 1, second = 2;
  EXPECT_EQ(hash_insert(table, "name", &first), nullptr);
  const char* result = hash_insert(table, "name", &second);
  ASSERT_NE(result, nullptr);
  EXPECT_STREQ(result, "exists");
  EXPECT_EQ(hash_find(table, "name"), &first);
  hash_die(table);
}

TEST(AsmHash, JamReplaceAndFind) {
  asm_hash_table* table = hash_new_sized(7);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(hash_replace(table, "k", &a), nullptr) << "replace of an absent key adds nothing";
  EXPECT_EQ(hash_find(table, "k"), nullptr);
  hash_jam(table, "k", &a);
  hash_jam(table, "k", &b);
  EXPECT_EQ(hash_find(table, "k"), &b);
  EXPECT_EQ(hash_replace(table, "k", &c), &b);
  EXPECT_EQ(hash_find(table, "k"), &c);
  hash_die(table);
}

TEST(AsmHash, FindNUsesOnlyThePrefix) {
  asm_hash_table* table = hash_new_sized(31);
  int abc = 1, abcdef = 2;
  hash_insert(table, "abc", &abc);
  hash_insert(table, "abcdef", &abcdef);
  EXPECT_EQ(hash_find_n(table, "abcdef", 3), &abc);
  EXPECT_EQ(hash_find_n(table, "abcxyz", 3), &abc);
  EXPECT_EQ(hash_find_n(table, "abcdef", 6), &abcdef);
  EXPECT_EQ(hash_find_n(table, "abcdef", 4), nullptr);
  hash_die(table);
}

TEST(AsmHash, EmptyKeyLivesInBucketZero) {
  // With one key per bucket index visited in order, the empty key (hash 0)
  // must come first in a traversal.
  asm_hash_table* table = hash_new_sized(31);
  int v = 0;
  hash_insert(table, "zzz", &v);
  hash_insert(table, "", &v);
  std::vector<std::string> keys;
  visited = &keys;
  hash_traverse(table, record);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], "");
  hash_die(table);
}

TEST(AsmHash, FoundEntryMovesToTheFrontOfItsBucket) {
  // A table of one bucket makes every key share it.
  asm_hash_table* table = hash_new_sized(1);
  int v = 0;
  for (const char* key : {"one", "two", "three"}) hash_insert(table, key, &v);
  std::vector<std::string> keys;
  visited = &keys;
  hash_traverse(table, record);
  EXPECT_EQ(keys, (std::vector<std::string>{"three", "two", "one"})) << "newest first";
  hash_find(table, "one");
  keys.clear();
  hash_traverse(table, record);
  EXPECT_EQ(keys, (std::vector<std::string>{"one", "three", "two"})) << "found key first";
  hash_die(table);
}

TEST(AsmHash, SmallTableGrowsPastTheSmallestProgramSize) {
  // A macro's parameter table starts with a few buckets.  Up to 31 names it
  // keeps its one bucket, walked newest first; past that it grows, or a
  // macro of many thousand parameters would search one long chain for each.
  for (int count : {31, 64}) {
    asm_hash_table* table = hash_new_sized(1);
    std::vector<std::string> names, newest_first;
    for (int i = 0; i < count; ++i) names.push_back("p" + std::to_string(i));
    for (std::string& name : names) hash_insert(table, name.c_str(), &name);
    newest_first.assign(names.rbegin(), names.rend());
    std::vector<std::string> keys;
    visited = &keys;
    hash_traverse(table, record);
    if (count <= 31)
      EXPECT_EQ(keys, newest_first) << count << " names: one bucket";
    else
      EXPECT_NE(keys, newest_first) << count << " names: spread over more buckets";
    for (std::string& name : names) EXPECT_EQ(hash_find(table, name.c_str()), &name) << name;
    hash_die(table);
  }
}

TEST(AsmHash, DeleteReturnsValueOrNull) {
  asm_hash_table* table = hash_new_sized(7);
  int a = 1, b = 2;
  hash_insert(table, "a", &a);
  hash_insert(table, "b", &b);
  EXPECT_EQ(hash_delete(table, "absent", 0), nullptr);
  EXPECT_EQ(hash_delete(table, "b", 1), &b) << "newest entry given back to the pool";
  EXPECT_EQ(hash_find(table, "b"), nullptr);
  EXPECT_EQ(hash_find(table, "a"), &a);
  EXPECT_EQ(hash_delete(table, "a", 1), &a);
  EXPECT_EQ(hash_find(table, "a"), nullptr);
  hash_die(table);
}

TEST(AsmHash, DeletionFromSharedBucketKeepsTheOthers) {
  // One bucket: the first entry lives in the bucket, the rest in the pool;
  // deleting any of them leaves the others found, and the freed places are
  // used again by later insertions.
  for (const char* gone : {"k0", "k3", "k5"}) {
    asm_hash_table* table = hash_new_sized(1);
    int values[6];
    std::vector<std::string> keys;
    for (int i = 0; i < 6; ++i) keys.push_back("k" + std::to_string(i));
    for (int i = 0; i < 6; ++i) hash_insert(table, keys[i].c_str(), &values[i]);
    hash_find(table, "k2");  // k2 to the head, so the order is not insertion order
    EXPECT_NE(hash_delete(table, gone, 0), nullptr) << gone;
    int again = 0;
    std::string added = "new";
    hash_insert(table, added.c_str(), &again);
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(hash_find(table, keys[i].c_str()), keys[i] == gone ? nullptr : &values[i])
          << "deleted " << gone << ", looked up " << keys[i];
    EXPECT_EQ(hash_find(table, "new"), &again) << "deleted " << gone;
    std::vector<std::string> seen;
    visited = &seen;
    hash_traverse(table, record);
    EXPECT_EQ(seen.size(), 6u) << "deleted " << gone;
    hash_die(table);
  }
}

TEST(AsmHash, GrowingTableKeepsEveryKeyOnce) {
  asm_hash_table* table = hash_new();
  std::vector<std::string> keys;
  // Enough names for bucket arrays of megabytes, which are mapped on their own.
  for (int i = 0; i < 80000; ++i) keys.push_back(".Ltmp" + std::to_string(i));
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(hash_insert(table, keys[i].c_str(), &keys[i]), nullptr) << keys[i];
    if (i % 7 == 0) {
      EXPECT_EQ(hash_find(table, keys[i / 2].c_str()), &keys[i / 2]) << keys[i / 2];
    }
  }
  for (const std::string& key : keys) EXPECT_EQ(hash_find(table, key.c_str()), &key) << key;
  std::vector<std::string> seen;
  visited = &seen;
  hash_traverse(table, record);
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(seen, sorted);
  hash_die(table);
}

TEST(AsmHash, TablesGrowingInPoolPagesKeepTheirKeysAndTheirNeighbours) {
  // With pool pages on (for the whole process, so in a child), the bucket
  // arrays a growing table leaves behind serve the next table of their size
  // and, in pieces, an obstack's chunks: neither may keep any of the others'
  // memory.  The child names every failed check on standard error.
  auto result = support_test::run_in_child([] {
    pool_pages_enable();
    obstack ob;
    _obstack_begin(&ob, 0, 0, xmalloc, free);
    std::vector<std::pair<unsigned char*, unsigned char>> written;
    std::vector<std::string> keys;
    for (int i = 0; i < 40000; ++i) keys.push_back(".Ldebug" + std::to_string(i));
    asm_hash_table* tables[2] = {hash_new(), hash_new()};
    for (asm_hash_table* table : tables)
      for (size_t i = 0; i < keys.size(); ++i) {
        hash_insert(table, keys[i].c_str(), &keys[i]);
        if (i % 50 == 0) {
          auto* bytes = static_cast<unsigned char*>(obstack_allocate(&ob, 2000));
          const unsigned char fill = static_cast<unsigned char>(written.size() * 7 + 1);
          memset(bytes, fill, 2000);
          written.emplace_back(bytes, fill);
        }
      }
    for (int t = 0; t < 2; ++t) {
      size_t found = 0;
      for (const std::string& key : keys) found += hash_find(tables[t], key.c_str()) == &key;
      std::vector<std::string> seen;
      visited = &seen;
      hash_traverse(tables[t], record);
      if (found != keys.size() || seen.size() != keys.size())
        fprintf(stderr, "table %d: %zu found, %zu traversed\n", t, found, seen.size());
    }
    for (const auto& [bytes, fill] : written)
      if (std::count(bytes, bytes + 2000, fill) != 2000) fprintf(stderr, "obstack object overwritten\n");
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(support_test::without_sanitizer_lines(result.err), "");
}

TEST(AsmHash, TableSizeRounding) {
  struct Row {
    uint64_t asked, chosen;
  } rows[] = {{1, 31}, {31, 31}, {32, 61}, {4051, 4091}, {65537, 65537}, {70000, 65537}};
  for (const Row& row : rows) {
    set_kiv_hash_table_size(row.asked);
    EXPECT_EQ(kiv_hash_table_size, row.chosen) << "asked " << row.asked;
  }
  set_kiv_hash_table_size(65537);
}

}  // namespace
