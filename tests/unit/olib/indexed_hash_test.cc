// An indexed table must answer lookups and walks exactly as a plain one:
// each row runs the same operations on an indexed table and on a plain one
// and compares what they find and the names their walks meet, also when a
// walking function changes the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "olib/hash.h"
#include "olib/olib.h"

namespace {

enum class action { none, insert, rename, replace, stop, nested };

struct walk_row {
  const char *name;
  action act;
  int at;  // the visit that acts
};

struct walker {
  olib_hash_table table{};
  std::vector<std::string> met;
  std::vector<std::string> keep;  // names given to the table without a copy
  action act = action::none;
  int at = -1;
  int visits = 0;
  ~walker() { olib_hash_table_free(&table); }
};

bool visit(olib_hash_entry *e, void *data) {
  auto *w = static_cast<walker *>(data);
  w->met.emplace_back(e->string);
  if (w->visits++ != w->at) return true;
  switch (w->act) {
    case action::none:
      break;
    case action::insert:
      // Names that land before and after the current bucket.
      for (int i = 0; i < 40; i++) olib_hash_lookup(&w->table, ("added" + std::to_string(i)).c_str(), true, true);
      break;
    case action::rename:
      w->keep.reserve(8);
      w->keep.push_back(std::string(e->string) + "-renamed");
      olib_hash_rename(&w->table, w->keep.back().c_str(), e);
      break;
    case action::replace: {
      olib_hash_entry *sub = olib_hash_newfunc(nullptr, &w->table, e->string);
      *sub = *e;
      olib_hash_replace(&w->table, e, sub);
      break;
    }
    case action::stop:
      return false;
    case action::nested:
      olib_hash_traverse(&w->table, [](olib_hash_entry *inner, void *d) {
        static_cast<walker *>(d)->met.push_back(std::string("inner:") + inner->string);
        return true;
      }, w);
      break;
  }
  return true;
}

// Fills W with 300 names; TAIL_FREE leaves out those that would land in the
// last buckets once the table has grown to 509.
void fill(walker &w, bool record, bool tail_free = false) {
  ASSERT_TRUE(olib_hash_table_init_n(&w.table, olib_hash_newfunc, sizeof(olib_hash_entry), 31));
  w.table.indexed = record;
  // The names of one prefix collide in pairs and triples under the table's
  // hash, so chains hold several entries.
  for (int i = 0, added = 0; added < 300; i++) {
    const std::string name = "f" + std::to_string(i % 37) + "_" + std::to_string(i / 37);
    if (tail_free && olib_hash_string(name.c_str(), nullptr) % 509 >= 500) continue;
    olib_hash_lookup(&w.table, name.c_str(), true, true);
    added++;
  }
}

TEST(HashWalk, RecordedOrderFollowsTheChains) {
  const walk_row rows[] = {
      {"unchanged", action::none, -1},   {"insert at the first visit", action::insert, 0},
      {"insert midway", action::insert, 150}, {"insert at the last visit", action::insert, 299},
      {"rename midway", action::rename, 120}, {"replace midway", action::replace, 77},
      {"stop midway", action::stop, 100},     {"nested walk", action::nested, 10},
  };
  for (const walk_row &row : rows) {
    walker plain, recording;
    fill(plain, false);
    fill(recording, true);
    for (walker *w : {&plain, &recording}) {
      // First walk records; the second acts; the third sees the result.
      olib_hash_traverse(&w->table, visit, w);
      w->act = row.act;
      w->at = row.at;
      w->visits = 0;
      olib_hash_traverse(&w->table, visit, w);
      w->act = action::none;
      olib_hash_traverse(&w->table, visit, w);
    }
    EXPECT_EQ(recording.met, plain.met) << row.name;
    EXPECT_GE(plain.met.size(), 700u) << row.name;
  }
}

// While the chains are kept aside as nodes, an insertion or a replacement at
// a visit still lets the walk go on along the rest of the current chain.
TEST(HashWalk, ChangesMidwayKeepTheRestOfTheChain) {
  for (const action act : {action::insert, action::replace}) {
    for (int at = 0; at < 300; at += 2) {
      walker plain, recording;
      fill(plain, false);
      fill(recording, true);
      for (walker *w : {&plain, &recording}) {
        w->act = act;
        w->at = at;
        olib_hash_traverse(&w->table, visit, w);
      }
      ASSERT_EQ(recording.met, plain.met) << (act == action::insert ? "insert" : "replace") << " at visit " << at;
    }
  }
}

// A walk meets the chains in bucket order, each chain from its head: an
// insertion heads its bucket's chain, and a growth moves each old bucket's
// runs of equal hashes, old buckets in order, each run in its order to the
// head of its new bucket. The link's symbol table is walked this way to
// write the global symbols, so their order in an output rests on it. The
// model below follows those rules name by name; the table grows from 31
// buckets past several thousand, with many names of equal hash.
TEST(HashWalk, GrownTableKeepsTheChainOrder) {
  using chains = std::vector<std::vector<std::string>>;
  auto hash_of = [](const std::string &n) { return olib_hash_string(n.c_str(), nullptr); };
  for (const bool indexed : {false, true}) {
    walker w;
    ASSERT_TRUE(olib_hash_table_init_n(&w.table, olib_hash_newfunc, sizeof(olib_hash_entry), 31));
    w.table.indexed = indexed;
    chains model(31);
    for (int i = 0; i < 5000; i++) {
      char text[32];
      std::snprintf(text, sizeof text, "f%d_%d", i % 97, i / 97);
      const std::string name = text;
      olib_hash_lookup(&w.table, name.c_str(), true, true);
      auto &chain = model[hash_of(name) % model.size()];
      chain.insert(chain.begin(), name);
      if (w.table.size == model.size()) continue;
      chains grown(w.table.size);
      for (const std::vector<std::string> &old : model) {
        for (size_t run = 0; run < old.size();) {
          size_t end = run + 1;
          while (end < old.size() && hash_of(old[end]) == hash_of(old[run])) end++;
          auto &to = grown[hash_of(old[run]) % grown.size()];
          to.insert(to.begin(), old.begin() + std::ptrdiff_t(run), old.begin() + std::ptrdiff_t(end));
          run = end;
        }
      }
      model.swap(grown);
    }
    std::vector<std::string> expected;
    for (const std::vector<std::string> &chain : model) expected.insert(expected.end(), chain.begin(), chain.end());
    olib_hash_traverse(&w.table, visit, &w);
    const char *what = indexed ? "indexed" : "plain";
    EXPECT_GT(model.size(), 4000u) << what;
    EXPECT_EQ(w.met, expected) << what;
  }
}

TEST(HashWalk, InsertionsBetweenWalksAreMet) {
  walker plain, recording;
  fill(plain, false);
  fill(recording, true);
  for (walker *w : {&plain, &recording}) {
    olib_hash_traverse(&w->table, visit, w);
    olib_hash_lookup(&w->table, "late", true, true);
    for (int i = 0; i < 300; i++) olib_hash_lookup(&w->table, ("g" + std::to_string(i)).c_str(), true, true);
    olib_hash_traverse(&w->table, visit, w);
  }
  EXPECT_EQ(recording.met, plain.met);
  EXPECT_EQ(recording.met.size(), 300u + 301u + 300u);
}

// Names not in TABLE that land in buckets PICK accepts, COUNT of them.
std::vector<std::string> names_for(olib_hash_table *table, size_t count,
                                   const std::function<bool(uint32_t bucket)> &pick) {
  std::vector<std::string> out;
  for (int i = 0; out.size() < count && i < 1000000; i++) {
    const std::string n = "x" + std::to_string(i);
    if (pick(static_cast<uint32_t>(olib_hash_string(n.c_str(), nullptr) % table->size)) &&
        olib_hash_lookup(table, n.c_str(), false, false) == nullptr)
      out.push_back(n);
  }
  return out;
}

struct insert_row {
  const char *name;
  std::function<std::vector<std::string>(olib_hash_table *)> names;
  bool rename_after = false;
};

// A few names inserted between walks join the recorded order where the
// chains put them, without a new recording.
TEST(HashWalk, FewInsertionsJoinTheRecordedOrder) {
  const insert_row rows[] = {
      {"one name", [](olib_hash_table *) { return std::vector<std::string>{"late"}; }},
      {"three names of a used bucket", [](olib_hash_table *t) {
         const uint32_t used = static_cast<uint32_t>(olib_hash_string("f5_1", nullptr) % t->size);
         return names_for(t, 3, [used](uint32_t b) { return b == used; });
       }},
      {"the first bucket and buckets after every used one", [](olib_hash_table *t) {
         uint32_t last = t->size - 1;
         while (last > 0 && t->table[last] == nullptr) last--;
         std::vector<std::string> out = names_for(t, 3, [last](uint32_t b) { return b > last; });
         if (out.empty()) return out;
         for (const std::string &n : names_for(t, 2, [](uint32_t b) { return b == 0; })) out.push_back(n);
         return out;
       }},
      {"empty buckets", [](olib_hash_table *t) {
         return names_for(t, 6, [t](uint32_t b) { return t->table[b] == nullptr && b % 3 == 1; });
       }},
      {"as many as are noted", [](olib_hash_table *t) {
         return names_for(t, 64, [](uint32_t b) { return b % 2 == 0; });
       }},
      {"one more than are noted", [](olib_hash_table *t) {
         return names_for(t, 65, [](uint32_t b) { return b % 2 == 0; });
       }},
      {"insertions then a rename", [](olib_hash_table *) { return std::vector<std::string>{"late", "later"}; },
       true},
  };
  for (const insert_row &row : rows) {
    walker plain, recording;
    fill(plain, false, true);
    fill(recording, true, true);
    ASSERT_EQ(plain.table.size, 509u);
    const std::vector<std::string> names = row.names(&plain.table);
    ASSERT_FALSE(names.empty()) << row.name;
    for (walker *w : {&plain, &recording}) {
      const uint32_t size = w->table.size;
      olib_hash_traverse(&w->table, visit, w);
      for (const std::string &n : names) olib_hash_lookup(&w->table, n.c_str(), true, true);
      if (row.rename_after) {
        w->keep.reserve(8);
        w->keep.push_back("renamed");
        olib_hash_rename(&w->table, w->keep.back().c_str(), olib_hash_lookup(&w->table, "f3_2", false, false));
      }
      olib_hash_traverse(&w->table, visit, w);
      olib_hash_lookup(&w->table, "last", true, true);
      olib_hash_traverse(&w->table, visit, w);
      ASSERT_EQ(w->table.size, size) << row.name << ": the table grew, so the row tests no merging";
    }
    EXPECT_EQ(recording.met, plain.met) << row.name;
    EXPECT_EQ(plain.met.size(), 300u + 2 * (300u + names.size()) + 1) << row.name;
  }
}

// Entries numbered in creation order, so that the two tables' answers can be
// compared entry for entry.
struct numbered_entry {
  olib_hash_entry root;
  int id;
};

struct numbered_table {
  olib_hash_table table{};
  int next_id = 0;
  static numbered_table *current;  // the table whose entries are being made
  std::vector<std::string> names;  // names given without a copy
  numbered_table() { names.reserve(4096); }
  ~numbered_table() { olib_hash_table_free(&table); }
  const char *keep(const std::string &name) {
    names.push_back(name);
    return names.back().c_str();
  }
};

numbered_table *numbered_table::current = nullptr;

olib_hash_entry *numbered_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string) {
  if (entry == nullptr) entry = static_cast<olib_hash_entry *>(olib_hash_allocate(table, sizeof(numbered_entry)));
  entry = olib_hash_newfunc(entry, table, string);
  reinterpret_cast<numbered_entry *>(entry)->id = numbered_table::current->next_id++;
  return entry;
}

std::string name(int i) { return "f" + std::to_string(i % 41) + "_" + std::to_string(i / 41); }

int id_of(olib_hash_table *table, const std::string &n) {
  olib_hash_entry *e = olib_hash_lookup(table, n.c_str(), false, false);
  return e != nullptr ? reinterpret_cast<numbered_entry *>(e)->id : -1;
}

// id_of through a lookup with the hashes worked out beforehand.
int hashed_id_of(olib_hash_table *table, const std::string &n) {
  olib_hash_entry *e = olib_hash_find_hashed(table, n.c_str(), olib_hash_hashes_of(n.c_str()));
  return e != nullptr ? reinterpret_cast<numbered_entry *>(e)->id : -1;
}

struct lookup_row {
  const char *name;
  std::function<void(numbered_table &)> ops;
};

TEST(IndexedHash, LookupsAnswerAsTheChainsDo) {
  const lookup_row rows[] = {
      {"inserted names", [](numbered_table &) {}},
      {"a name inserted again", [](numbered_table &t) {
         olib_hash_insert(&t.table, t.keep(name(7)), olib_hash_string(name(7).c_str(), nullptr));
       }},
      {"a name inserted under another hash", [](numbered_table &t) {
         olib_hash_insert(&t.table, t.keep("odd"), 12345);
         olib_hash_lookup(&t.table, "odd", true, true);
       }},
      {"a name inserted under another hash alone", [](numbered_table &t) {
         olib_hash_insert(&t.table, t.keep("odd"), 12345);
       }},
      {"renames", [](numbered_table &t) {
         for (int i = 0; i < 600; i += 3) {
           olib_hash_entry *e = olib_hash_lookup(&t.table, name(i).c_str(), false, false);
           olib_hash_rename(&t.table, t.keep(name(i + 5000)), e);
         }
       }},
      {"a rename onto a name in use", [](numbered_table &t) {
         olib_hash_rename(&t.table, t.keep(name(3)), olib_hash_lookup(&t.table, name(4).c_str(), false, false));
       }},
      {"replacements", [](numbered_table &t) {
         for (int i = 1; i < 600; i += 7) {
           olib_hash_entry *e = olib_hash_lookup(&t.table, name(i).c_str(), false, false);
           olib_hash_entry *sub = numbered_newfunc(nullptr, &t.table, e->string);
           *sub = *e;
           reinterpret_cast<numbered_entry *>(sub)->id = 10000 + i;
           olib_hash_replace(&t.table, e, sub);
         }
       }},
      {"names looked up with the hashes their prefetch worked out", [](numbered_table &t) {
         olib_hash_reuse_prefetched(&t.table, true);
         for (int i = 0; i < 800; i += 2) {
           // Names already in and new ones, each looked up a few prefetches later.
           const char *n = t.keep(name(i < 400 ? i : i + 200));
           olib_hash_prefetch(&t.table, n);
           if (i >= 6) olib_hash_lookup(&t.table, t.names[t.names.size() - 4].c_str(), true, false);
         }
         olib_hash_reuse_prefetched(&t.table, false);
       }},
      {"a prefetched address holding another name later", [](numbered_table &t) {
         char text[16] = "f3_0";
         olib_hash_reuse_prefetched(&t.table, true);
         olib_hash_prefetch(&t.table, text);
         olib_hash_reuse_prefetched(&t.table, false);
         std::snprintf(text, sizeof text, "%s", name(5500).c_str());
         olib_hash_reuse_prefetched(&t.table, true);
         olib_hash_lookup(&t.table, text, true, true);
         olib_hash_reuse_prefetched(&t.table, false);
       }},
      {"the index given back, names added and renamed since", [](numbered_table &t) {
         olib_hash_release_index(&t.table);
         for (int i = 600; i < 650; i++) olib_hash_lookup(&t.table, name(i).c_str(), true, true);
         olib_hash_rename(&t.table, t.keep(name(5001)), olib_hash_lookup(&t.table, name(10).c_str(), false, false));
       }},
      {"chains put back by their owner", [](numbered_table &t) {
         olib_hash_link_chains(&t.table);
         std::vector<olib_hash_entry *> buckets(t.table.table, t.table.table + t.table.size);
         const uint32_t count = t.table.count;
         for (int i = 700; i < 720; i++) olib_hash_lookup(&t.table, name(i).c_str(), true, true);
         ASSERT_EQ(t.table.size, buckets.size());
         std::copy(buckets.begin(), buckets.end(), t.table.table);
         t.table.count = count;
         olib_hash_chains_restored(&t.table);
       }},
  };
  for (const lookup_row &row : rows) {
    numbered_table plain, indexed;
    for (numbered_table *t : {&plain, &indexed}) {
      numbered_table::current = t;
      ASSERT_TRUE(olib_hash_table_init_n(&t->table, numbered_newfunc, sizeof(numbered_entry), 31));
      t->table.indexed = t == &indexed;
      for (int i = 0; i < 600; i++) olib_hash_lookup(&t->table, name(i).c_str(), true, true);
      // Growth to 1021 buckets leaves room for the rows' own names.
      row.ops(*t);
    }
    int found = 0;
    for (int i = 0; i < 6000; i++) {
      const int want = id_of(&plain.table, name(i));
      ASSERT_EQ(id_of(&indexed.table, name(i)), want) << row.name << ": " << name(i);
      for (numbered_table *t : {&plain, &indexed})
        ASSERT_EQ(hashed_id_of(&t->table, name(i)), want) << row.name << ", hashed: " << name(i);
      found += want >= 0;
    }
    for (const char *other : {"odd", "absent", ""}) {
      ASSERT_EQ(id_of(&indexed.table, other), id_of(&plain.table, other)) << row.name << ": " << other;
      ASSERT_EQ(hashed_id_of(&indexed.table, other), id_of(&plain.table, other)) << row.name << ", hashed: " << other;
    }
    EXPECT_GE(found, 590) << row.name;
  }
}

struct unordered_row {
  const char *name;
  std::function<void(numbered_table &)> ops;  // between the first walk and the next
};

// A walk in any order meets each entry the walk in table order meets, once,
// in the order the entries were made (a replacement takes the place of the
// entry it replaces) or in ascending address order, also when the table
// changed since the last walk; a walk that stops meets no more.
TEST(HashWalk, UnorderedWalkMeetsEveryEntryByAddress) {
  const unordered_row rows[] = {
      {"unchanged", [](numbered_table &) {}},
      {"a few insertions", [](numbered_table &t) {
         for (int i = 600; i < 610; i++) olib_hash_lookup(&t.table, name(i).c_str(), true, true);
       }},
      {"insertions that grow the table", [](numbered_table &t) {
         for (int i = 600; i < 1400; i++) olib_hash_lookup(&t.table, name(i).c_str(), true, true);
       }},
      {"renames", [](numbered_table &t) {
         for (int i = 0; i < 600; i += 5)
           olib_hash_rename(&t.table, t.keep(name(i + 5000)), olib_hash_lookup(&t.table, name(i).c_str(), false, false));
       }},
      {"replacements", [](numbered_table &t) {
         for (int i = 1; i < 600; i += 7) {
           olib_hash_entry *e = olib_hash_lookup(&t.table, name(i).c_str(), false, false);
           olib_hash_entry *sub = numbered_newfunc(nullptr, &t.table, e->string);
           // The substitute stands for the entry, number and all.
           *reinterpret_cast<numbered_entry *>(sub) = *reinterpret_cast<numbered_entry *>(e);
           olib_hash_replace(&t.table, e, sub);
         }
       }},
      {"the index given back after a walk in table order", [](numbered_table &t) {
         olib_hash_traverse(&t.table, [](olib_hash_entry *, void *) { return true; }, nullptr);
         olib_hash_release_index(&t.table);
       }},
  };
  using met_list = std::vector<olib_hash_entry *>;
  auto collect = [](olib_hash_entry *e, void *data) {
    static_cast<met_list *>(data)->push_back(e);
    return true;
  };
  for (const unordered_row &row : rows) {
    for (const bool indexed : {true, false}) {
      numbered_table t;
      numbered_table::current = &t;
      ASSERT_TRUE(olib_hash_table_init_n(&t.table, numbered_newfunc, sizeof(numbered_entry), 31));
      t.table.indexed = indexed;
      for (int i = 0; i < 600; i++) olib_hash_lookup(&t.table, name(i).c_str(), true, true);
      met_list first;
      olib_hash_traverse_unordered(&t.table, collect, &first);
      row.ops(t);
      met_list ordered, unordered;
      olib_hash_traverse(&t.table, collect, &ordered);
      olib_hash_traverse_unordered(&t.table, collect, &unordered);
      const std::string what = std::string(row.name) + (indexed ? ", indexed" : ", plain");
      EXPECT_EQ(first.size(), 600u) << what;
      ASSERT_GE(ordered.size(), 600u) << what;
      if (indexed) {
        auto made_before = [](olib_hash_entry *a, olib_hash_entry *b) {
          return reinterpret_cast<numbered_entry *>(a)->id < reinterpret_cast<numbered_entry *>(b)->id;
        };
        EXPECT_TRUE(std::is_sorted(unordered.begin(), unordered.end(), made_before) ||
                    std::is_sorted(unordered.begin(), unordered.end(), std::less<olib_hash_entry *>()))
            << what;
      } else {
        EXPECT_EQ(unordered, ordered) << what << ": a plain table walks in table order";
      }
      std::sort(ordered.begin(), ordered.end(), std::less<olib_hash_entry *>());
      std::sort(unordered.begin(), unordered.end(), std::less<olib_hash_entry *>());
      EXPECT_EQ(unordered, ordered) << what << ": not the same entries";
      // A walk that stops after its tenth entry.
      int visits = 0;
      olib_hash_traverse_unordered(&t.table, [](olib_hash_entry *, void *data) {
        return ++*static_cast<int *>(data) < 10;
      }, &visits);
      EXPECT_EQ(visits, 10) << what;
    }
  }
}

}  // namespace

