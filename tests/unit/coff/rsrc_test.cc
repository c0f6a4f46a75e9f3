// Resource trees: the merge of concatenated trees (joined directories,
// string tables, manifests, duplicates, names) and its refusals (cycles,
// corrupt trees), checked by reading the merged data back with an
// independent reader written here.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "olib/x86/coff_internal.h"
#include "tests/unit/coff/coff_test_support.h"

using namespace coff_test;

namespace {

// A resource described by its three keys; a key is a number or a name.
struct key {
  std::string name;
  uint32_t id = 0;
  bool operator<(const key &o) const { return std::tie(name, id) < std::tie(o.name, o.id); }
  bool operator==(const key &o) const { return name == o.name && id == o.id; }
};
key id(uint32_t n) { return key{"", n}; }
key nm(const char *s) { return key{s, 0}; }

struct resource {
  key type, name, lang;
  std::string data;
};

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t get16(const uint8_t *p) { return p[0] | p[1] << 8; }

// Serialises one tree (type, name, language levels) whose data addresses
// are relative to rva; names first in each table.
std::vector<uint8_t> make_tree(const std::vector<resource> &res, uint32_t rva) {
  using level3 = std::map<key, const resource *>;
  std::map<key, std::map<key, level3>> tree;
  for (const resource &r : res) tree[r.type][r.name][r.lang] = &r;
  std::vector<uint8_t> b(4096, 0);
  size_t next = 0, leaf_next = 2048, data_next = 3072, str_next = 1536;
  auto table = [&](size_t count) {
    const size_t at = next;
    next += 16 + 8 * count;
    return at;
  };
  auto entry_key = [&](size_t at, const key &k) {
    if (k.name.empty()) {
      put32(b, at, k.id);
      return;
    }
    put32(b, at, 0x80000000u | static_cast<uint32_t>(str_next));
    put16(b, str_next, static_cast<uint32_t>(k.name.size()));
    for (size_t i = 0; i < k.name.size(); i++) put16(b, str_next + 2 + 2 * i, static_cast<uint8_t>(k.name[i]));
    str_next += 2 + 2 * k.name.size();
  };
  auto counts = [](const auto &m, size_t at, std::vector<uint8_t> &buf) {
    unsigned names = 0, ids = 0;
    for (const auto &kv : m) (kv.first.name.empty() ? ids : names)++;
    put16(buf, at + 12, names);
    put16(buf, at + 14, ids);
  };
  // std::map orders names (non-empty) after ids (empty name): write names
  // first by walking twice.
  auto ordered = [](const auto &m) {
    std::vector<typename std::decay_t<decltype(m)>::const_pointer> v;
    for (const auto &kv : m)
      if (!kv.first.name.empty()) v.push_back(&kv);
    for (const auto &kv : m)
      if (kv.first.name.empty()) v.push_back(&kv);
    return v;
  };
  const size_t top = table(tree.size());
  counts(tree, top, b);
  size_t e1 = top + 16;
  for (const auto *t : ordered(tree)) {
    entry_key(e1, t->first);
    const size_t t2 = table(t->second.size());
    counts(t->second, t2, b);
    put32(b, e1 + 4, 0x80000000u | static_cast<uint32_t>(t2));
    size_t e2 = t2 + 16;
    for (const auto *n : ordered(t->second)) {
      entry_key(e2, n->first);
      const size_t t3 = table(n->second.size());
      counts(n->second, t3, b);
      put32(b, e2 + 4, 0x80000000u | static_cast<uint32_t>(t3));
      size_t e3 = t3 + 16;
      for (const auto *l : ordered(n->second)) {
        entry_key(e3, l->first);
        put32(b, e3 + 4, static_cast<uint32_t>(leaf_next));
        put32(b, leaf_next, rva + static_cast<uint32_t>(data_next));
        put32(b, leaf_next + 4, static_cast<uint32_t>(l->second->data.size()));
        std::memcpy(&b[data_next], l->second->data.data(), l->second->data.size());
        data_next += (l->second->data.size() + 7) & ~size_t{7};
        leaf_next += 16;
        e3 += 8;
      }
      e2 += 8;
    }
    e1 += 8;
  }
  return b;
}

// Reads a tree back: (type, name, lang) -> data; false when anything lies
// outside the data.
bool read_tree(const std::vector<uint8_t> &b, uint32_t rva, std::map<std::tuple<key, key, key>, std::string> *out) {
  auto key_at = [&](const uint8_t *e, key *k) {
    const uint32_t w = get32(e);
    if ((w & 0x80000000u) == 0) {
      *k = id(w);
      return true;
    }
    const size_t at = w & 0x7fffffffu;
    if (at + 2 > b.size()) return false;
    const size_t len = get16(&b[at]);
    if (at + 2 + 2 * len > b.size()) return false;
    k->name.clear();
    for (size_t i = 0; i < len; i++) k->name.push_back(static_cast<char>(b[at + 2 + 2 * i]));
    return true;
  };
  std::function<bool(size_t, int, std::vector<key>)> walk = [&](size_t t, int depth, std::vector<key> path) {
    if (t + 16 > b.size() || depth > 2) return false;
    const size_t n = get16(&b[t + 12]) + get16(&b[t + 14]);
    for (size_t i = 0; i < n; i++) {
      const size_t e = t + 16 + 8 * i;
      if (e + 8 > b.size()) return false;
      key k;
      if (!key_at(&b[e], &k)) return false;
      std::vector<key> p = path;
      p.push_back(k);
      const uint32_t v = get32(&b[e + 4]);
      if ((v & 0x80000000u) != 0) {
        if (!walk(v & 0x7fffffffu, depth + 1, p)) return false;
        continue;
      }
      if (depth != 2 || v + 16 > b.size()) return false;
      const uint32_t addr = get32(&b[v]) - rva, size = get32(&b[v + 4]);
      if (addr + size > b.size()) return false;
      (*out)[{p[0], p[1], p[2]}] = std::string(b.begin() + addr, b.begin() + addr + size);
    }
    return true;
  };
  return walk(0, 0, {});
}

// An output handle of the x86-64 PE vector for the messages to name.
olib *output() {
  static olib *obj = [] {
    olib_init();
    olib *o = _olib_new_olib();
    o->target = &x86_64_pei_vec;
    o->filename = "out.exe";
    return o;
  }();
  return obj;
}

struct merged {
  bool ok;
  std::vector<uint8_t> before, after;
};

// Concatenates the trees as a link would (each at its own rva) and merges.
merged merge(const std::vector<std::vector<resource>> &inputs, uint32_t rva = 0x5000) {
  std::vector<uint8_t> data;
  std::vector<uint64_t> sizes;
  for (const auto &in : inputs) {
    const auto t = make_tree(in, rva + static_cast<uint32_t>(data.size()));
    data.insert(data.end(), t.begin(), t.end());
    sizes.push_back(t.size());
  }
  messages.clear();
  olib_init();
  auto old = olib_set_error_handler(collect);
  merged m{false, data, data};
  m.ok = rsrc_merge_trees(output(), m.after.data(), m.after.size(), rva, sizes.data(),
                          static_cast<unsigned>(sizes.size()));
  olib_set_error_handler(old);
  return m;
}

std::string string_table(const std::vector<std::string> &strings) {
  std::string out;
  for (size_t i = 0; i < 16; i++) {
    const std::string s = i < strings.size() ? strings[i] : "";
    out.push_back(static_cast<char>(s.size()));
    out.push_back(0);
    for (char c : s) out += std::string{c, 0};
  }
  return out;
}

TEST(ResourceMerge, JoinsTreesIntoOneSortedTree) {
  const merged m = merge({{{id(10), id(2), id(0x409), "second"}, {id(3), nm("ABC"), id(0x409), "named"}},
                          {{id(10), id(1), id(0x409), "first"}, {id(3), nm("abd"), id(0x409), "other"}}});
  ASSERT_TRUE(m.ok) << messages;
  std::map<std::tuple<key, key, key>, std::string> tree;
  ASSERT_TRUE(read_tree(m.after, 0x5000, &tree));
  const std::map<std::tuple<key, key, key>, std::string> want = {
      {{id(10), id(1), id(0x409)}, "first"},
      {{id(10), id(2), id(0x409)}, "second"},
      {{id(3), nm("ABC"), id(0x409)}, "named"},
      {{id(3), nm("abd"), id(0x409)}, "other"},
  };
  EXPECT_EQ(tree, want);
  // IDs sorted within the top table: 3 before 10.
  EXPECT_EQ(get32(&m.after[16]), 3u);
  EXPECT_EQ(get32(&m.after[24]), 10u);
}

TEST(ResourceMerge, ShortNamesKeepTheirTerminatorClearOfTheData) {
  // A three-letter name needs 10 bytes (length, three units, zero unit);
  // sized two bytes short the string region would end at 8 and the first
  // data would overwrite the name's last unit.
  const merged m = merge({{{nm("XYZ"), id(1), id(0), "\xff\xff\xff\xff\xff\xff\xff\xff"}}, {{id(4), id(1), id(0), "x"}}});
  ASSERT_TRUE(m.ok) << messages;
  std::map<std::tuple<key, key, key>, std::string> tree;
  ASSERT_TRUE(read_tree(m.after, 0x5000, &tree));
  EXPECT_EQ((tree[{nm("XYZ"), id(1), id(0)}]), std::string(8, '\xff'));
  // The name's string is followed by its zero unit.
  const size_t str = get32(&m.after[16]) & 0x7fffffffu;
  EXPECT_EQ(get16(&m.after[str + 8]), 0u);
}

TEST(ResourceMerge, NamesCompareWithoutCase) {
  const merged m = merge({{{id(5), nm("ABC"), id(1), "a"}}, {{id(5), nm("abc"), id(2), "b"}}});
  ASSERT_TRUE(m.ok) << messages;
  std::map<std::tuple<key, key, key>, std::string> tree;
  ASSERT_TRUE(read_tree(m.after, 0x5000, &tree));
  EXPECT_EQ(tree.size(), 2u);
}

TEST(ResourceMerge, Manifests) {
  struct row {
    const char *what;
    std::vector<std::vector<resource>> inputs;
    bool ok;
    std::vector<std::pair<uint32_t, uint32_t>> kept;  // (name, lang)
  };
  const std::vector<row> rows = {
      {"default then 0x409", {{{id(24), id(1), id(0), "d"}}, {{id(24), id(1), id(0x409), "e"}}}, true, {{1, 0x409}}},
      {"0x409 then default", {{{id(24), id(1), id(0x409), "e"}}, {{id(24), id(1), id(0), "d"}}}, true, {{1, 0x409}}},
      {"two non-default", {{{id(24), id(1), id(0x409), "e"}}, {{id(24), id(1), id(0x407), "g"}}}, false, {}},
      // Only manifest 1 is unique: two manifests 2 are joined like any
      // other resource.
      {"manifest 2 twice", {{{id(24), id(2), id(0x409), "e"}}, {{id(24), id(2), id(0x407), "g"}}}, true,
       {{2, 0x407}, {2, 0x409}}},
      {"default 1, 1 and 2 in 0x409",
       {{{id(24), id(1), id(0), "d"}}, {{id(24), id(1), id(0x409), "e"}}, {{id(24), id(2), id(0x409), "f"}}},
       true,
       {{1, 0x409}, {2, 0x409}}},
      {"1 and 2 in 0x409, default 1 last",
       {{{id(24), id(1), id(0x409), "e"}}, {{id(24), id(2), id(0x409), "f"}}, {{id(24), id(1), id(0), "d"}}},
       true,
       {{1, 0x409}, {2, 0x409}}},
  };
  for (const row &r : rows) {
    const merged m = merge(r.inputs);
    EXPECT_EQ(m.ok, r.ok) << r.what << ": " << messages;
    if (!r.ok) {
      EXPECT_NE(messages.find("multiple non-default manifests"), std::string::npos) << r.what;
      EXPECT_EQ(m.after, m.before) << r.what;
      continue;
    }
    std::map<std::tuple<key, key, key>, std::string> tree;
    ASSERT_TRUE(read_tree(m.after, 0x5000, &tree)) << r.what;
    std::vector<std::pair<uint32_t, uint32_t>> kept;
    for (const auto &kv : tree) kept.emplace_back(std::get<1>(kv.first).id, std::get<2>(kv.first).id);
    EXPECT_EQ(kept, r.kept) << r.what;
  }
}

TEST(ResourceMerge, StringTablesMergeAndCollide) {
  const std::string first = string_table({"a", "b", "c", "d"});
  const std::string second = string_table({"", "", "", "", "e", "f", "g", "h"});
  const merged m = merge({{{id(6), id(1), id(0x409), first}}, {{id(6), id(1), id(0x409), second}}});
  ASSERT_TRUE(m.ok) << messages;
  std::map<std::tuple<key, key, key>, std::string> tree;
  ASSERT_TRUE(read_tree(m.after, 0x5000, &tree));
  EXPECT_EQ((tree[{id(6), id(1), id(0x409)}]), string_table({"a", "b", "c", "d", "e", "f", "g", "h"}));
  const merged clash = merge({{{id(6), id(2), id(0x409), string_table({"x"})}},
                              {{id(6), id(2), id(0x409), string_table({"y"})}}});
  EXPECT_FALSE(clash.ok);
  EXPECT_NE(messages.find("duplicate string resource: 16"), std::string::npos) << messages;
  EXPECT_EQ(clash.after, clash.before);
  // A string table under a name has no string IDs to report.
  const merged named = merge({{{id(6), nm("S"), id(0x409), string_table({"x"})}},
                              {{id(6), nm("S"), id(0x409), string_table({"y"})}}});
  EXPECT_FALSE(named.ok);
  EXPECT_EQ(messages.find("duplicate string resource"), std::string::npos) << messages;
}

TEST(ResourceMerge, RefusalsLeaveTheSectionUntouched) {
  // A duplicate found after other entries were joined: the whole merge
  // fails and nothing of the half-merged tree is written.
  const merged dup = merge({{{id(1), id(1), id(0), "z"}, {id(3), id(1), id(0x409), "i"}},
                            {{id(1), id(2), id(0), "y"}, {id(3), id(1), id(0x409), "j"}}});
  EXPECT_FALSE(dup.ok);
  EXPECT_NE(messages.find("duplicate leaf: type: 3 (ICON) name: 1 lang: 409"), std::string::npos) << messages;
  EXPECT_EQ(dup.after, dup.before);
}

TEST(ResourceMerge, CyclesAreRefused) {
  // The second tree's name-level table points back at its own type table.
  std::vector<uint8_t> a = make_tree({{id(1), id(1), id(0), "a"}}, 0x5000);
  std::vector<uint8_t> b = make_tree({{id(2), id(1), id(0), "b"}}, 0x5000 + 4096);
  put32(b, 16 + 8 + 16 + 4, 0x80000000u);      // name entry -> table 0 is refused (offset 0)
  std::vector<uint8_t> c = make_tree({{id(2), id(1), id(0), "b"}}, 0x5000 + 4096);
  put32(c, 16 + 8 + 16 + 4, 0x80000000u | 24);  // name entry -> its own table at 24
  for (const auto *t : {&b, &c}) {
    std::vector<uint8_t> data = a;
    data.insert(data.end(), t->begin(), t->end());
    const std::vector<uint8_t> before = data;
    const uint64_t sizes[2] = {a.size(), t->size()};
    messages.clear();
    auto old = olib_set_error_handler(collect);
    EXPECT_FALSE(rsrc_merge_trees(output(), data.data(), data.size(), 0x5000, sizes, 2));
    olib_set_error_handler(old);
    EXPECT_NE(messages.find("corrupt .rsrc section"), std::string::npos) << messages;
    EXPECT_EQ(data, before);
  }
}

// The count that accepts a tree before the merge parses it: the highest
// byte the tree uses (the end of its last data), or one past the data for
// a tree that fails a test; each row breaks one thing.
TEST(ResourceMerge, CountingATree) {
  const std::vector<uint8_t> good = make_tree({{id(3), nm("AB"), id(0x409), "abc"}}, 0x5000);
  // make_tree: the type table at 0, the name table at 24 (its entry at 40),
  // the language table at 48 (its entry at 64); the name at 1536, the leaf
  // at 2048, the data at 3072.
  const size_t name_entry = 40, leaf_entry = 64;
  struct row {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> edit;
    uint64_t want;
  };
  const uint64_t invalid = good.size() + 1;
  const row rows[] = {
      {"intact", [](std::vector<uint8_t> &) {}, 3072 + 3},
      {"name by address", [&](std::vector<uint8_t> &b) { put32(b, name_entry, 0x5000 + 1536); }, 3072 + 3},
      {"name below the data", [&](std::vector<uint8_t> &b) { put32(b, name_entry, 0x4000); }, invalid},
      {"name length 0", [](std::vector<uint8_t> &b) { put16(b, 1536, 0); }, invalid},
      {"name length 257", [](std::vector<uint8_t> &b) { put16(b, 1536, 257); }, invalid},
      {"sub-table at 0", [&](std::vector<uint8_t> &b) { put32(b, name_entry + 4, 0x80000000u); }, invalid},
      {"sub-table past the data", [&](std::vector<uint8_t> &b) { put32(b, name_entry + 4, 0x80001000u); },
       invalid},
      {"sub-table is its own table", [&](std::vector<uint8_t> &b) { put32(b, name_entry + 4, 0x80000018u); },
       invalid},
      {"leaf record at the end", [&](std::vector<uint8_t> &b) { put32(b, leaf_entry + 4, 4096 - 16); }, invalid},
      {"data below the section", [](std::vector<uint8_t> &b) { put32(b, 2048, 0x4000); }, invalid},
      {"data past the end", [](std::vector<uint8_t> &b) { put32(b, 2048 + 4, 0x2000); }, 3072 + 0x2000},
      {"entries past the end", [](std::vector<uint8_t> &b) { put16(b, 14, 0x7ff); }, invalid},
  };
  for (const row &r : rows) {
    std::vector<uint8_t> b = good;
    r.edit(b);
    EXPECT_EQ(rsrc_count_directory(output(), b.data(), 0, b.size(), 0x5000), r.want) << r.what;
  }
  // A table too close to the end for its own header.
  EXPECT_EQ(rsrc_count_directory(output(), good.data(), good.size() - 16, good.size(), 0x5000), invalid);
}

}  // namespace
