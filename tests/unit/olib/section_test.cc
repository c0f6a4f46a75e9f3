// Sections (creation rules, lookup by name, contents and sizes), symbol
// classes and printing, and the string hash table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "olib/hash.h"
#include "olib/olib.h"
#include "support/objalloc.h"
#include "test_util.h"

namespace {

using olib_test::bare_handle;
using olib_test::scratch_path;

// A raw-binary output in a scratch file.
struct output {
  // Owned by this struct from the open in the constructor to the close in the destructor. A copy
  // would close the same handle twice, so tests keep it as a local.
  olib *obj;
  explicit output(const std::string &name) : obj(olib_openw(scratch_path(name).c_str(), "binary")) {
    // The object format has to be set before the handle is used as an output;
    // SymtabOnlyForObjectOutputs, for one, relies on it.
    olib_set_format(obj, olib_object);
  }
  ~output() { olib_close(obj); }
};

// Three sections share a name. The lookup gives the oldest, a, and the walk from there goes from
// newest to oldest, c and then b, while the object's own list keeps the order of creation a, b, c.
// Code that depends on creation order has to follow the list and not the walk by name.
TEST(Sections, SameNameChainsFirstThenNewest) {
  output out("chain.bin");
  olib_section *a = olib_make_section_anyway(out.obj, ".text");
  olib_section *b = olib_make_section_anyway(out.obj, ".text");
  olib_section *c = olib_make_section_anyway(out.obj, ".text");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(olib_get_section_by_name(out.obj, ".text"), a);
  EXPECT_EQ(olib_get_next_section_by_name(nullptr, a), c);
  EXPECT_EQ(olib_get_next_section_by_name(nullptr, c), b);
  EXPECT_EQ(olib_get_next_section_by_name(nullptr, b), nullptr);
  EXPECT_EQ(out.obj->sections, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->next, c);
  EXPECT_EQ(out.obj->section_last, c);
  EXPECT_EQ(a->index, 0u);
  EXPECT_EQ(b->index, 1u);
  EXPECT_EQ(c->index, 2u);
  // Ids come from a counter shared by all objects, so the test compares neighbours instead of
  // fixed numbers; the index starts at zero in each object.
  EXPECT_EQ(b->id, a->id + 1);
  EXPECT_EQ(a->owner, out.obj);
  EXPECT_EQ(out.obj->section_count, 3u);
  // The generic hook gave each a section symbol.
  ASSERT_NE(b->symbol, nullptr);
  EXPECT_EQ(b->symbol->flags, SYM_SECTION_SYM);
  EXPECT_EQ(b->symbol->section, b);
  EXPECT_EQ(b->symbol_ptr_ptr(), &b->symbol);
}

// Sections made "anyway" wait off the table's chains until a lookup needs
// them: a lookup by name, before or after the few that walk the unchained
// sections or pass their filter of names by mistake (a name differing from
// one of theirs only in its middle), finds the first made of a name, a name
// made another way in between is refused while an unchained section holds
// it, and the walk over the sections of one name goes first, then newest,
// through a rename too.
TEST(Sections, UnchainedSectionsAreFoundAsChainedOnes) {
  // The counts run from no lookup at all to twenty rounds of three, so the checks after the loop
  // meet the table with its sections still unchained as well as after many lookups.
  for (int lookups : {0, 1, 2, 3, 7, 8, 9, 20}) {
    output out("unchained.bin");
    // The positions matter below: .same is at 1, 3 and 5, .a at 0 and 6, .b at 2 and .c at 4. The
    // last name agrees with the one looked up later in length, beginning and end.
    const char *names[] = {".a", ".same", ".b", ".same", ".c", ".same", ".a", ".middle-AAAA-tail-nm"};
    std::vector<olib_section *> made;
    for (const char *name : names) made.push_back(olib_make_section_anyway(out.obj, name));
    ASSERT_TRUE(std::all_of(made.begin(), made.end(), [](olib_section *s) { return s != nullptr; })) << lookups;
    for (int i = 0; i < lookups; i++) {
      EXPECT_EQ(olib_get_section_by_name(out.obj, i % 2 == 0 ? ".same" : ".a"), i % 2 == 0 ? made[1] : made[0])
          << lookups << " " << i;
      EXPECT_EQ(olib_get_section_by_name(out.obj, ".d"), nullptr) << lookups << " " << i;
      EXPECT_EQ(olib_get_section_by_name(out.obj, ".middle-BBBB-tail-nm"), nullptr) << lookups << " " << i;
    }
    EXPECT_EQ(olib_get_section_by_name(out.obj, ".middle-AAAA-tail-nm"), made[7]) << lookups;
    // Made with a lookup that creates: chained, after every one made before.
    EXPECT_EQ(olib_make_section_with_flags(out.obj, ".b", 0), nullptr) << lookups;
    olib_section *d = olib_make_section_with_flags(out.obj, ".d", 0);
    ASSERT_NE(d, nullptr) << lookups;
    // The fourth .same and the newest, so the walk from made[1] has to go to late, then made[5],
    // then made[3].
    olib_section *late = olib_make_section_anyway(out.obj, ".same");
    EXPECT_EQ(olib_get_section_by_name(out.obj, ".d"), d) << lookups;
    EXPECT_EQ(olib_get_section_by_name(out.obj, ".b"), made[2]) << lookups;
    EXPECT_EQ(olib_get_section_by_name(out.obj, ".c"), made[4]) << lookups;
    EXPECT_EQ(olib_get_section_by_name(out.obj, ".same"), made[1]) << lookups;
    EXPECT_EQ(olib_get_next_section_by_name(nullptr, made[1]), late) << lookups;
    EXPECT_EQ(olib_get_next_section_by_name(nullptr, late), made[5]) << lookups;
    EXPECT_EQ(olib_get_next_section_by_name(nullptr, made[5]), made[3]) << lookups;
    EXPECT_EQ(olib_get_next_section_by_name(nullptr, made[3]), nullptr) << lookups;
    EXPECT_EQ(olib_get_section_by_name(out.obj, ".a"), made[0]) << lookups;
    EXPECT_EQ(olib_get_next_section_by_name(nullptr, made[0]), made[6]) << lookups;
    // Renamed straight after its creation, with no lookup in between, so the rename has to deal
    // with a section that may not be on a chain yet.
    olib_section *renamed = olib_make_section_anyway(out.obj, ".e");
    olib_rename_section(renamed, ".f");
    EXPECT_EQ(olib_get_section_by_name(out.obj, ".e"), nullptr) << lookups;
    EXPECT_EQ(olib_get_section_by_name(out.obj, ".f"), renamed) << lookups;
    // Eight from the list plus .d, the late .same and the renamed one. The refused .b and the
    // rename itself must not count.
    EXPECT_EQ(out.obj->section_count, 11u) << lookups;
  }
}

// A section of a name on the chains is older than every unchained one:
// lookups that leave the unchained sections off the chains still find it
// first, and the walk of the name then takes the newer ones.
TEST(Sections, ChainedSectionOfANameComesBeforeUnchainedOnes) {
  for (int lookups : {1, 2, 3, 5}) {
    output out("chained-first.bin");
    olib_section *first = olib_make_section_anyway(out.obj, ".x");
    // Making .y involves a lookup that creates, which puts the first .x on the chains; the two .x
    // sections made afterwards are left unchained. The mix of both kinds under one name is what
    // this test needs.
    ASSERT_NE(olib_make_section_with_flags(out.obj, ".y", 0), nullptr) << lookups;
    olib_section *second = olib_make_section_anyway(out.obj, ".x");
    olib_section *third = olib_make_section_anyway(out.obj, ".x");
    ASSERT_TRUE(first && second && third) << lookups;
    // Each round pairs a hit with a miss, so the chained section has to be found first both before
    // and after a name that is nowhere in the table.
    for (int i = 0; i < lookups; i++) {
      EXPECT_EQ(olib_get_section_by_name(out.obj, ".x"), first) << lookups << " " << i;
      EXPECT_EQ(olib_get_section_by_name(out.obj, ".z"), nullptr) << lookups << " " << i;
    }
    EXPECT_EQ(olib_get_next_section_by_name(nullptr, first), third) << lookups;
    EXPECT_EQ(olib_get_next_section_by_name(nullptr, third), second) << lookups;
    EXPECT_EQ(olib_get_next_section_by_name(nullptr, second), nullptr) << lookups;
  }
}

// Each section record begins a cache line, whether its entry continues a
// pool chunk, opens a new one, follows a grown bucket array or chains after
// a section of the same name; no record overlaps another.
TEST(Sections, RecordsBeginCacheLines) {
  output out("lines.bin");
  std::vector<std::string> names;
  // Every third name is .same, giving 40 duplicates among 80 distinct names, so both new entries
  // and entries chained after an equal name are covered. The list is complete before the first
  // section is made, so the strings no longer move while their pointers are in use.
  for (int i = 0; i < 120; i++) names.push_back(i % 3 == 2 ? ".same" : ".s" + std::to_string(i));
  std::vector<olib_section *> made;
  for (const std::string &name : names) {
    made.push_back(olib_make_section_anyway(out.obj, name.c_str()));
    ASSERT_NE(made.back(), nullptr) << name;
  }
  for (size_t i = 0; i < made.size(); i++) {
    // 64 is the cache line size in bytes that the record layout aims for.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(made[i]) % 64, 0u) << "section " << i << " " << names[i];
    EXPECT_STREQ(made[i]->name, names[i].c_str()) << "section " << i;
    // The index doubles as a check that no record was overwritten by a later one.
    EXPECT_EQ(made[i]->index, i) << "section " << i;
  }
}

// Chunks of an objalloc pool: each begins with the pointer to the next.
size_t pool_chunks(const objalloc *pool) {
  size_t n = 0;
  // Reads the first word of each chunk as the link to the next and stops at null, so an empty pool
  // counts as zero. It depends on the link staying the first member of the chunk header.
  for (void *c = pool->chunks; c != nullptr; c = *static_cast<void **>(c)) n++;
  return n;
}

// A section table told how many sections are coming takes them without
// growing and without another pool chunk, each record still beginning a
// cache line and none overlapping another, and keeps no more room than an
// entry's alignment; sections beyond the count are made as before.
TEST(Sections, ReservedTableTakesItsSections) {
  for (unsigned count : {1u, 14u, 15u, 16u, 57u, 120u}) {
    output out("reserve.bin");
    olib_hash_table &table = out.obj->section_table;
    ASSERT_TRUE(olib_section_table_reserve(out.obj, count)) << count;
    // Size and chunk count are taken after the reservation, so a later difference can come only
    // from the insertions.
    const uint32_t size = table.size;
    const size_t chunks = pool_chunks(table.memory);
    std::vector<std::string> names;
    // Runs to count inclusive: the extra name is for the section made beyond the reservation.
    for (unsigned i = 0; i <= count; i++) names.push_back(i % 4 == 3 ? ".same" : ".s" + std::to_string(i));
    std::vector<olib_section *> made;
    for (unsigned i = 0; i < count; i++) {
      made.push_back(olib_make_section_anyway(out.obj, names[i].c_str()));
      ASSERT_NE(made.back(), nullptr) << count << " " << i;
    }
    EXPECT_EQ(table.size, size) << count;
    EXPECT_EQ(pool_chunks(table.memory), chunks) << count;
    // What remains has to be less than one entry plus one 64-byte alignment step, which keeps the
    // reservation from passing by simply asking for far too much memory.
    EXPECT_LT(table.reserve_left, sizeof(section_hash_entry) + 64) << count;
    // One section more than reserved. It has to succeed, but the table may now grow or open a
    // chunk, so neither is checked after this point.
    made.push_back(olib_make_section_anyway(out.obj, names[count].c_str()));
    ASSERT_NE(made.back(), nullptr) << count;
    std::vector<uintptr_t> starts;
    for (unsigned i = 0; i < made.size(); i++) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(made[i]) % 64, 0u) << count << " " << i;
      EXPECT_STREQ(made[i]->name, names[i].c_str()) << count << " " << i;
      // A lookup of a shared name gives its first section, so later .same sections would not match
      // themselves.
      if (names[i] != ".same") {
        EXPECT_EQ(olib_get_section_by_name(out.obj, made[i]->name), made[i]) << count << " " << i;
      }
      starts.push_back(reinterpret_cast<uintptr_t>(made[i]));
    }
    // Addresses need not follow the order of creation, for instance across chunks. Once sorted,
    // comparing neighbours is enough to show that no two records overlap.
    std::sort(starts.begin(), starts.end());
    for (size_t i = 1; i < starts.size(); i++) EXPECT_GE(starts[i] - starts[i - 1], sizeof(olib_section)) << count;
  }
}

TEST(Sections, IdsCountAcrossObjects) {
  output one("ids1.bin");
  output two("ids2.bin");
  olib_section *first = olib_make_section(one.obj, ".a");
  olib_section *second = olib_make_section(two.obj, ".a");
  // Ids below 16 are kept apart from those of ordinary sections, and the standard sections use 0
  // to 3. The exact value depends on how many sections earlier tests in the same process made,
  // hence the lower bound.
  EXPECT_GE(first->id, 16u);
  EXPECT_EQ(second->id, first->id + 1);
  EXPECT_EQ(second->index, 0u);
}

TEST(Sections, StandardAndExistingNames) {
  output out("std.bin");
  olib_section *text = olib_make_section(out.obj, ".text");
  ASSERT_NE(text, nullptr);
  for (const char *name : {"*UND*", "*ABS*", "*COM*", "*IND*", ".text"}) {
    // An unrelated code is planted before each call. Refusing a standard or taken name returns
    // null without setting an error, so callers cannot use the error code to recognise this case.
    olib_set_error(olib_error_sorry);
    EXPECT_EQ(olib_make_section_with_flags(out.obj, name, SEC_CODE), nullptr) << name;
    EXPECT_EQ(olib_get_error(), olib_error_sorry) << name << " changed the error code";
  }
  // The old way differs from the other creators: for a standard or taken name it hands back the
  // existing section instead of null.
  EXPECT_EQ(olib_make_section_old_way(out.obj, "*ABS*"), olib_abs_section_ptr);
  EXPECT_EQ(olib_abs_section_ptr->owner, nullptr);
  EXPECT_EQ(olib_make_section_old_way(out.obj, ".text"), text);
  // A missing handle, unlike a taken name, does set an error.
  EXPECT_EQ(olib_make_section_with_flags(nullptr, ".x", 0), nullptr);
  EXPECT_EQ(olib_get_error(), olib_error_invalid_operation);
  const struct {
    olib_section *sec;
    const char *name;
    unsigned id;
  } std_rows[] = {{olib_com_section_ptr, "*COM*", 0}, {olib_und_section_ptr, "*UND*", 1},
                  {olib_abs_section_ptr, "*ABS*", 2}, {olib_ind_section_ptr, "*IND*", 3}};
  // The standard sections have fixed ids and refer to themselves: each is its own output section
  // and the section of its own symbol. Code that follows output_section therefore needs no special
  // case for them.
  for (const auto &row : std_rows) {
    EXPECT_STREQ(row.sec->name, row.name);
    EXPECT_EQ(row.sec->id, row.id) << row.name;
    EXPECT_EQ(row.sec->output_section, row.sec) << row.name;
    EXPECT_EQ(row.sec->symbol->section, row.sec) << row.name;
    EXPECT_EQ(row.sec->symbol->flags, SYM_SECTION_SYM) << row.name;
    EXPECT_EQ(row.sec->gc_mark, 1u) << row.name;
  }
  EXPECT_TRUE(olib_is_com_section(olib_com_section_ptr));
}

// The first successful write sets output_has_begun, and from then on the layout is fixed: no new
// section by either route and no new size. Flags can still be changed, as the last line shows.
TEST(Sections, NoCreationOrResizingOnceOutputHasBegun) {
  output out("begun.bin");
  olib_section *sec = olib_make_section_with_flags(out.obj, ".data", SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS);
  ASSERT_TRUE(olib_set_section_size(sec, 8));
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(olib_set_section_contents(out.obj, sec, data, 0, 8));
  EXPECT_EQ(out.obj->output_has_begun, 1u);
  EXPECT_EQ(olib_make_section_anyway(out.obj, ".more"), nullptr);
  EXPECT_EQ(olib_get_error(), olib_error_invalid_operation);
  EXPECT_EQ(olib_make_section_old_way(out.obj, ".more"), nullptr);
  EXPECT_FALSE(olib_set_section_size(sec, 16));
  EXPECT_EQ(olib_get_error(), olib_error_invalid_operation);
  EXPECT_TRUE(olib_set_section_flags(sec, SEC_ALLOC));
}

TEST(Sections, SetContentsRules) {
  output out("setrules.bin");
  olib_section *empty = olib_make_section_with_flags(out.obj, ".bss", SEC_ALLOC);
  olib_section *data = olib_make_section_with_flags(out.obj, ".data", SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS);
  olib_set_section_size(empty, 8);
  olib_set_section_size(data, 8);
  // Nine bytes, one more than the section holds, so the source buffer covers the row that asks for
  // nine.
  const uint8_t bytes[9] = {};
  EXPECT_FALSE(olib_set_section_contents(out.obj, empty, bytes, 0, 4));
  EXPECT_EQ(olib_get_error(), olib_error_no_contents);
  // Offset 9 is past the end of 8 even for a count of zero, and 4 + 5 ends at 9. In the last row
  // offset and count add up to zero in 64 bits, so a check on the plain sum would let it through.
  const struct {
    int64_t offset;
    uint64_t count;
  } bad[] = {{9, 0}, {0, 9}, {4, 5}, {-1, 1}, {1, ~uint64_t{0}}};
  for (const auto &row : bad) {
    EXPECT_FALSE(olib_set_section_contents(out.obj, data, bytes, row.offset, row.count)) << row.offset << "+" << row.count;
    EXPECT_EQ(olib_get_error(), olib_error_bad_value) << row.offset << "+" << row.count;
  }
}

TEST(Sections, GetContentsLimits) {
  bare_handle h(&binary_vec);
  h.obj->direction = read_direction;
  olib_section *sec = olib_make_section_with_flags(h.obj, ".data", SEC_HAS_CONTENTS | SEC_IN_MEMORY);
  uint8_t contents[16];
  // Stored bytes are 1 to 16 and never zero, so bytes copied from the section can be told from
  // bytes cleared by the call.
  for (int i = 0; i < 16; i++) contents[i] = static_cast<uint8_t>(i + 1);
  sec->contents = contents;
  sec->size = 16;
  uint8_t buf[16] = {};
  // Reading nothing exactly at the end, offset 16, is allowed, while offset 17 is refused even for
  // a count of zero.
  const struct {
    int64_t offset;
    uint64_t count;
    bool ok;
  } rows[] = {{0, 0, true}, {16, 0, true}, {17, 0, false}, {8, 8, true}, {8, 9, false}, {0, 17, false}};
  for (const auto &row : rows) {
    olib_set_error(olib_error_no_error);
    EXPECT_EQ(olib_get_section_contents(h.obj, sec, buf, row.offset, row.count), row.ok)
        << row.offset << "+" << row.count;
    if (!row.ok) {
      EXPECT_EQ(olib_get_error(), olib_error_bad_value) << row.offset << "+" << row.count;
    }
  }
  ASSERT_TRUE(olib_get_section_contents(h.obj, sec, buf, 8, 8));
  EXPECT_EQ(buf[0], 9);
  // Before relaxation the raw size is the limit of an input.
  sec->rawsize = 12;
  // The raw size is now 12: 8 + 8 = 16 goes past it, 4 + 8 = 12 just fits. The section's size of
  // 16 no longer matters until rawsize is zero again.
  EXPECT_FALSE(olib_get_section_contents(h.obj, sec, buf, 8, 8));
  EXPECT_TRUE(olib_get_section_contents(h.obj, sec, buf, 4, 8));
  sec->rawsize = 0;
  // Constructor sections read as zeros; sections without contents too.
  sec->flags = SEC_CONSTRUCTOR;
  // The last read left 5 in buf[0], the byte stored at offset 4, so a zero here was written by
  // this call.
  ASSERT_TRUE(olib_get_section_contents(h.obj, sec, buf, 0, 4));
  EXPECT_EQ(buf[0], 0);
  sec->flags = SEC_ALLOC;
  // Makes the byte nonzero again, since the constructor read has just cleared it; otherwise the
  // next check would pass without any write.
  buf[0] = 5;
  ASSERT_TRUE(olib_get_section_contents(h.obj, sec, buf, 0, 4));
  EXPECT_EQ(buf[0], 0);
  // In memory without a buffer is refused and forgets the in-memory flag.
  sec->flags = SEC_HAS_CONTENTS | SEC_IN_MEMORY;
  sec->contents = nullptr;
  EXPECT_FALSE(olib_get_section_contents(h.obj, sec, buf, 0, 4));
  EXPECT_EQ(olib_get_error(), olib_error_invalid_operation);
  EXPECT_EQ(sec->flags & SEC_IN_MEMORY, 0u);
}

// A suffix is appended and raised until the name is free. Starting at 5, .text.5 is taken, so
// .text.6 is returned and the counter moves on to 7, ready for the next call. Without a counter
// the search starts at 1 and gives .text.2. The caller owns the returned string and frees it.
TEST(Sections, UniqueNamesAndRenaming) {
  bare_handle h(&binary_vec);
  olib_make_section(h.obj, ".text.5");
  olib_section *t1 = olib_make_section(h.obj, ".text.1");
  int counter = 5;
  char *name = olib_get_unique_section_name(h.obj, ".text", &counter);
  EXPECT_STREQ(name, ".text.6");
  EXPECT_EQ(counter, 7);
  std::free(name);
  name = olib_get_unique_section_name(h.obj, ".text", nullptr);
  EXPECT_STREQ(name, ".text.2");
  std::free(name);
  // The section stays at the same address and moves to the new key, so pointers held elsewhere
  // remain good while the old name stops resolving.
  olib_rename_section(t1, ".renamed");
  EXPECT_EQ(olib_get_section_by_name(h.obj, ".text.1"), nullptr);
  EXPECT_EQ(olib_get_section_by_name(h.obj, ".renamed"), t1);
}

TEST(Sections, IterationAndPredicates) {
  bare_handle h(&binary_vec);
  olib_make_section_with_flags(h.obj, ".a", SEC_CODE);
  olib_section *lc = olib_make_section_anyway_with_flags(h.obj, ".got", SEC_LINKER_CREATED);
  // A second .got without the linker-created flag, so the search for the linker's section has to
  // go by flag as well as by name.
  olib_make_section_anyway_with_flags(h.obj, ".got", 0);
  int visited = 0;
  olib_map_over_sections(h.obj, [](olib *, olib_section *, void *data) { ++*static_cast<int *>(data); }, &visited);
  EXPECT_EQ(visited, 3);
  EXPECT_EQ(olib_get_linker_section(h.obj, ".got"), lc);
  EXPECT_EQ(olib_sections_find_if(h.obj, [](olib *, olib_section *s, void *) { return (s->flags & SEC_CODE) != 0; },
                                  nullptr)->name,
            std::string(".a"));
  // Clearing has to empty the name table together with the list; otherwise a lookup would still
  // return a section that is no longer in the object.
  olib_section_list_clear(h.obj);
  EXPECT_EQ(h.obj->sections, nullptr);
  EXPECT_EQ(olib_get_section_by_name(h.obj, ".a"), nullptr);
}

// ---------------------------------------------------------------------------
// Symbols.

TEST(Symbols, Classes) {
  bare_handle h(&i386_pei_vec);
  olib_section *text = olib_make_section_with_flags(h.obj, ".text", SEC_CODE | SEC_HAS_CONTENTS);
  olib_section *rel = olib_make_section_with_flags(h.obj, ".data.rel", SEC_DATA | SEC_HAS_CONTENTS);
  olib_section *rodata = olib_make_section_with_flags(h.obj, ".rodata", SEC_DATA | SEC_READONLY | SEC_HAS_CONTENTS);
  olib_section *sdata = olib_make_section_with_flags(h.obj, ".sdata", SEC_DATA | SEC_SMALL_DATA | SEC_HAS_CONTENTS);
  olib_section *bss = olib_make_section_with_flags(h.obj, ".bss", SEC_ALLOC);
  olib_section *sbss = olib_make_section_with_flags(h.obj, ".sbss", SEC_ALLOC | SEC_SMALL_DATA);
  olib_section *debug = olib_make_section_with_flags(h.obj, ".debug_info", SEC_DEBUGGING | SEC_HAS_CONTENTS);
  olib_section *note = olib_make_section_with_flags(h.obj, ".note", SEC_READONLY | SEC_HAS_CONTENTS);
  olib_section *other = olib_make_section_with_flags(h.obj, ".other", SEC_HAS_CONTENTS);
  olib_section *idata = olib_make_section_with_flags(h.obj, ".idata$2", SEC_DATA | SEC_HAS_CONTENTS);
  olib_section *idatax = olib_make_section_with_flags(h.obj, ".idatax", SEC_DATA | SEC_HAS_CONTENTS);
  olib_section *edata = olib_make_section_with_flags(h.obj, ".edata", SEC_DATA | SEC_HAS_CONTENTS);
  // A copy, so that adding the small-data flag does not alter the shared common section seen by
  // other tests.
  static olib_section small_common = *olib_com_section_ptr;
  small_common.flags |= SEC_SMALL_DATA;
  // Upper case stands for global and lower case for local where the section decides the letter.
  // Weak, unique and indirect-function symbols are decided before that, so a weak symbol in .text
  // gives W and not T. The name .idata$2 gives I, but .idatax does not count as that family and
  // falls back to its data flag, giving D. A symbol with neither binding gives a question mark.
  const struct {
    const char *name;
    olib_section *sec;
    uint32_t flags;
    int expected;
  } rows[] = {
      {"common", olib_com_section_ptr, SYM_GLOBAL, 'C'},
      {"small common", &small_common, SYM_GLOBAL, 'c'},
      {"undefined", olib_und_section_ptr, 0, 'U'},
      {"weak undefined", olib_und_section_ptr, SYM_WEAK, 'w'},
      {"weak undefined object", olib_und_section_ptr, SYM_WEAK | SYM_OBJECT, 'v'},
      {"indirect", olib_ind_section_ptr, SYM_GLOBAL, 'I'},
      {"ifunc", text, SYM_GLOBAL | SYM_GNU_INDIRECT_FUNCTION, 'i'},
      {"weak", text, SYM_WEAK, 'W'},
      {"weak object", rel, SYM_WEAK | SYM_OBJECT, 'V'},
      {"unique", rel, SYM_GNU_UNIQUE, 'u'},
      {"no binding", text, 0, '?'},
      {"absolute local", olib_abs_section_ptr, SYM_LOCAL, 'a'},
      {"absolute global", olib_abs_section_ptr, SYM_GLOBAL, 'A'},
      {"text", text, SYM_GLOBAL, 'T'},
      {"data.rel global", rel, SYM_GLOBAL, 'D'},
      {"data local", rel, SYM_LOCAL, 'd'},
      {"rodata", rodata, SYM_LOCAL, 'r'},
      {"sdata", sdata, SYM_LOCAL, 'g'},
      {"bss", bss, SYM_GLOBAL, 'B'},
      {"sbss", sbss, SYM_LOCAL, 's'},
      {"debug", debug, SYM_LOCAL, 'N'},
      {"read-only contents", note, SYM_LOCAL, 'n'},
      {"other", other, SYM_LOCAL, '?'},
      {"idata$2 global", idata, SYM_GLOBAL, 'I'},
      {"idatax by flags", idatax, SYM_GLOBAL, 'D'},
      {"edata", edata, SYM_LOCAL, 'e'},
      {"no section", nullptr, SYM_LOCAL, '?'},
  };
  for (const auto &row : rows) {
    olib_symbol sym{};
    sym.name = "s";
    sym.section = row.sec;
    sym.flags = row.flags;
    EXPECT_EQ(olib_decode_symclass(&sym), row.expected) << row.name;
  }
  // Lower-case w and v are weak symbols without a definition; their upper-case forms are defined,
  // so the letter's case matters here for a reason other than binding.
  for (int c : {'U', 'w', 'v'}) EXPECT_TRUE(olib_is_undefined_symclass(c)) << static_cast<char>(c);
  for (int c : {'T', 'W', 'V', 'u'}) EXPECT_FALSE(olib_is_undefined_symclass(c)) << static_cast<char>(c);
}

TEST(Symbols, InfoAndValueFlagsPrinting) {
  bare_handle h(&binary_vec, &olib_aarch64_arch);
  olib_section *text = olib_make_section_with_flags(h.obj, ".text", SEC_CODE | SEC_HAS_CONTENTS);
  text->vma = 0x400000;
  olib_symbol fn{};
  fn.name = "f";
  fn.value = 0x10;
  fn.section = text;
  fn.flags = SYM_GLOBAL | SYM_FUNCTION;
  olib_symbol_info_record info;
  olib_symbol_info(&fn, &info);
  EXPECT_EQ(info.value, 0x400010u);
  EXPECT_EQ(info.type, 'T');
  olib_symbol weak_undef{};
  weak_undef.name = "w";
  // Deliberately not zero: for an undefined symbol the reported value is 0 and this field is
  // ignored. For the defined one above, it is 0x400000 + 0x10.
  weak_undef.value = 5;
  weak_undef.section = olib_und_section_ptr;
  weak_undef.flags = SYM_WEAK | SYM_OBJECT;
  olib_symbol_info(&weak_undef, &info);
  EXPECT_EQ(info.type, 'v');
  EXPECT_EQ(info.value, 0u);

  const struct {
    uint32_t flags;
    const char *expected;
  } rows[] = {
      {SYM_GLOBAL | SYM_FUNCTION, "0000000000400010 g     F"},
      {SYM_LOCAL | SYM_GLOBAL, "0000000000400010 !      "},
      {SYM_LOCAL | SYM_OBJECT, "0000000000400010 l     O"},
      {SYM_GNU_UNIQUE | SYM_WEAK | SYM_CONSTRUCTOR | SYM_WARNING, "0000000000400010 uwCW   "},
      {SYM_INDIRECT | SYM_DEBUGGING | SYM_FILE, "0000000000400010     Idf"},
      {SYM_GNU_INDIRECT_FUNCTION | SYM_DYNAMIC, "0000000000400010     iD "},
  };
  for (const auto &row : rows) {
    fn.flags = row.flags;
    char *text_out = nullptr;
    size_t len = 0;
    FILE *stream = open_memstream(&text_out, &len);
    olib_print_symbol_vandf(h.obj, stream, &fn);
    // The memory stream's pointer and length are settled by the close, so the text is read after
    // it. The buffer then belongs to the caller and is freed below.
    std::fclose(stream);
    EXPECT_STREQ(text_out, row.expected) << std::hex << row.flags;
    std::free(text_out);
  }
  // A 32-bit architecture prints eight digits.
  h.obj->arch_info = &olib_default_arch_struct;
  char buf[32];
  // The value is wider than 32 bits, and its upper digits 12 are dropped instead of widening the
  // output.
  olib_sprintf_vma(h.obj, buf, 0x1234567890);
  EXPECT_STREQ(buf, "34567890");
}

TEST(Symbols, SymtabOnlyForObjectOutputs) {
  output out("symtab.bin");
  olib_symbol *vec[1] = {nullptr};
  EXPECT_TRUE(olib_set_symtab(out.obj, vec, 0));
  bare_handle in(&binary_vec);
  // The format is right, so the refusal below comes from the read direction alone.
  in.obj->format = olib_object;
  in.obj->direction = read_direction;
  EXPECT_FALSE(olib_set_symtab(in.obj, vec, 0));
  EXPECT_EQ(olib_get_error(), olib_error_invalid_operation);
}

// The prefix depends on the target: the ELF vector wants .L and refuses a bare L, which the i386
// PE vector accepts.
TEST(Symbols, LocalLabels) {
  bare_handle elf_like(&elf64_le_vec);
  bare_handle pe(&i386_pei_vec);
  EXPECT_TRUE(olib_generic_is_local_label_name(elf_like.obj, ".L1"));
  EXPECT_FALSE(olib_generic_is_local_label_name(elf_like.obj, "L1"));
  EXPECT_TRUE(olib_generic_is_local_label_name(pe.obj, "L1"));
  bare_handle bin(&binary_vec);
  olib_symbol sym{};
  sym.name = ".L2";
  EXPECT_TRUE(olib_is_local_label(bin.obj, &sym));
  // A global symbol is not a local label, whatever its name looks like.
  sym.flags = SYM_GLOBAL;
  EXPECT_FALSE(olib_is_local_label(bin.obj, &sym));
}

// ---------------------------------------------------------------------------
// String hash table.

struct table_guard {
  // Starts zeroed and is freed by the destructor, so the table is released even when a failed
  // ASSERT leaves the test early.
  olib_hash_table table{};
  ~table_guard() { olib_hash_table_free(&table); }
};

// The limit for 4051 buckets is 4051 * 3 / 4 = 3038 entries. Exactly 3038 leave the size alone and
// the next one takes it to 4093. Finding every key afterwards shows that growing lost no entry.
TEST(HashTable, GrowsPastThreeQuartersToTheNextPrime) {
  table_guard g;
  ASSERT_TRUE(olib_hash_table_init(&g.table, olib_hash_newfunc, sizeof(olib_hash_entry)));
  EXPECT_EQ(g.table.size, 4051u);
  std::vector<std::string> keys;
  for (int i = 0; i < 3040; i++) keys.push_back("key" + std::to_string(i));
  for (int i = 0; i < 3038; i++) ASSERT_NE(olib_hash_lookup(&g.table, keys[i].c_str(), true, false), nullptr);
  EXPECT_EQ(g.table.size, 4051u);
  ASSERT_NE(olib_hash_lookup(&g.table, keys[3038].c_str(), true, true), nullptr);
  EXPECT_EQ(g.table.size, 4093u);
  EXPECT_EQ(g.table.count, 3039u);
  for (int i = 0; i < 3039; i++) {
    olib_hash_entry *e = olib_hash_lookup(&g.table, keys[i].c_str(), false, false);
    ASSERT_NE(e, nullptr) << keys[i];
    EXPECT_STREQ(e->string, keys[i].c_str());
  }
  EXPECT_EQ(olib_hash_lookup(&g.table, "absent", false, false), nullptr);
}

TEST(HashTable, SmallTablesWalkTheGrowthList) {
  table_guard g;
  ASSERT_TRUE(olib_hash_table_init_n(&g.table, olib_hash_newfunc, sizeof(olib_hash_entry), 31));
  // With integer division the limits are 23, 45, 95, 188 and 381, so growth comes with entries 24,
  // 46, 96, 189 and 382. The 400 keys therefore cause exactly five growths; the next would need
  // 766 entries.
  const uint32_t expected[] = {61, 127, 251, 509, 1021};
  std::vector<std::string> keys;
  for (int i = 0; i < 400; i++) keys.push_back("k" + std::to_string(i));
  size_t next = 0;
  for (int i = 0; i < 400; i++) {
    const uint32_t before = g.table.size;
    olib_hash_lookup(&g.table, keys[i].c_str(), true, false);
    if (g.table.size != before) {
      ASSERT_LT(next, std::size(expected));
      EXPECT_EQ(g.table.size, expected[next]) << "growth " << next;
      // The count already includes the entry that caused the growth, hence one more than three
      // quarters of the old size.
      EXPECT_EQ(g.table.count, before * 3 / 4 + 1) << "growth " << next;
      next++;
    }
  }
  EXPECT_EQ(next, 5u);
}

// Growing would move entries between buckets under the walk, so the table is frozen while it is
// traversed. The callback takes it from 20 to 40 entries, well over the limit of 23 for 31
// buckets, and the size has to stay 31 until the walk is over.
TEST(HashTable, TraversalFreezesAndThawsTheTable) {
  table_guard g;
  ASSERT_TRUE(olib_hash_table_init_n(&g.table, olib_hash_newfunc, sizeof(olib_hash_entry), 31));
  static std::vector<std::string> keys;
  keys.clear();
  for (int i = 0; i < 60; i++) keys.push_back("t" + std::to_string(i));
  for (int i = 0; i < 20; i++) olib_hash_lookup(&g.table, keys[i].c_str(), true, false);
  static olib_hash_table *table = &g.table;
  static int inserted;
  inserted = 20;
  olib_hash_traverse(
      &g.table,
      [](olib_hash_entry *, void *) {
        // The cap ends the insertions even if the walk also visits entries added during it.
        if (inserted < 40) olib_hash_lookup(table, keys[inserted++].c_str(), true, false);
        return true;
      },
      nullptr);
  EXPECT_EQ(g.table.size, 31u);
  EXPECT_EQ(g.table.frozen, 0u);
  // Growth put off by the freeze is not made up when the walk ends but at the next insertion, here
  // the 41st entry.
  olib_hash_lookup(&g.table, keys[40].c_str(), true, false);
  EXPECT_EQ(g.table.size, 61u);
}

TEST(HashTable, EqualHashesStayAdjacentAndOrderedThroughGrowth) {
  table_guard g;
  ASSERT_TRUE(olib_hash_table_init_n(&g.table, olib_hash_newfunc, sizeof(olib_hash_entry), 31));
  // The insert takes the hash from the caller and does not look for an existing entry, which makes
  // it possible to give two different strings the same hash. The newer one goes to the head of the
  // bucket, 1000 % 31 = 8.
  olib_hash_entry *first = olib_hash_insert(&g.table, "same-a", 1000);
  olib_hash_entry *second = olib_hash_insert(&g.table, "same-b", 1000);
  ASSERT_EQ(g.table.table[1000 % 31], second);
  ASSERT_EQ(second->next, first);
  std::vector<std::string> keys;
  for (int i = 0; i < 30; i++) keys.push_back("g" + std::to_string(i));
  for (const std::string &k : keys) olib_hash_lookup(&g.table, k.c_str(), true, false);
  ASSERT_EQ(g.table.size, 61u);
  // The bucket is now 1000 % 61 = 24 and other keys may share it, so the walk looks for the pair
  // instead of expecting it at the head. Moving entries one by one could reverse the two; growth
  // has to keep the newer in front, since the order among sections of one name rests on it.
  olib_hash_entry *head = g.table.table[1000 % 61];
  while (head != nullptr && head != second) head = head->next;
  ASSERT_EQ(head, second);
  EXPECT_EQ(second->next, first);
}

// An empty table presized for a count has the bucket count that inserting
// that many entries grows it to, and inserting them grows it no further; a
// table with entries keeps its size.
TEST(HashTable, PresizeMatchesGrowth) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; i++) keys.push_back("p" + std::to_string(i));
  // The counts sit on both sides of the limits: 13 buckets hold 13 * 3 / 4 = 9 entries, so 9 and
  // 10 differ, as do 23 and 24 for 31 buckets and 95 and 96 for 127.
  for (unsigned count : {0u, 9u, 10u, 23u, 24u, 46u, 95u, 96u, 400u, 3000u}) {
    table_guard grown, presized;
    ASSERT_TRUE(olib_hash_table_init_n(&grown.table, olib_hash_newfunc, sizeof(olib_hash_entry), 13));
    ASSERT_TRUE(olib_hash_table_init_n(&presized.table, olib_hash_newfunc, sizeof(olib_hash_entry), 13));
    for (unsigned i = 0; i < count; i++) olib_hash_lookup(&grown.table, keys[i].c_str(), true, false);
    ASSERT_TRUE(olib_hash_table_presize(&presized.table, count));
    EXPECT_EQ(presized.table.size, grown.table.size) << count;
    for (unsigned i = 0; i < count; i++) olib_hash_lookup(&presized.table, keys[i].c_str(), true, false);
    EXPECT_EQ(presized.table.size, grown.table.size) << count;
    for (unsigned i = 0; i < count; i++)
      ASSERT_NE(olib_hash_lookup(&presized.table, keys[i].c_str(), false, false), nullptr) << count;
  }
  table_guard used;
  ASSERT_TRUE(olib_hash_table_init_n(&used.table, olib_hash_newfunc, sizeof(olib_hash_entry), 13));
  olib_hash_lookup(&used.table, "one", true, false);
  // Reports success without doing anything: a table that already has an entry is left as it is,
  // and callers cannot tell from the result whether it was resized.
  ASSERT_TRUE(olib_hash_table_presize(&used.table, 1000));
  EXPECT_EQ(used.table.size, 13u);
}

// The request is rounded up to the next size in the list, so 32 gives 61 and 40000 gives 65537,
// while a listed size such as 32749 is kept.
TEST(HashTable, DefaultSizes) {
  const struct {
    uint64_t ask;
    uint64_t got;
  } rows[] = {{1, 31}, {31, 31}, {32, 61}, {4000, 4091}, {32749, 32749}, {40000, 65537}};
  for (const auto &row : rows) EXPECT_EQ(olib_hash_set_default_size(row.ask), row.got) << row.ask;
  olib_hash_set_default_size(4051);
  EXPECT_EQ(olib_default_hash_table_size, 4091u);  // 4051 itself is not in the list
  // Written directly because the setter would round 4051 up to 4091. This is global state:
  // GrowsPastThreeQuartersToTheNextPrime expects 4051 buckets from a plain init, in whatever order
  // the tests run.
  olib_default_hash_table_size = 4051;
}

TEST(HashTable, HashOfKeys) {
  // An empty key has no bytes and a length of zero, so nothing is mixed in. The length pointer may
  // be null when the caller does not need it.
  EXPECT_EQ(olib_hash_string("", nullptr), 0u);
  size_t len = 0;
  // One byte 'a' (97): h = 97 + (97 << 17) = 12714081, h ^= h >> 2, then the
  // length term 1 + (1 << 17), and h ^= h >> 2 again.
  uint64_t h = 97 + (uint64_t{97} << 17);
  h ^= h >> 2;
  h += 1 + (1 << 17);
  h ^= h >> 2;
  EXPECT_EQ(olib_hash_string("a", &len), h);
  EXPECT_EQ(len, 1u);
}

TEST(HashTable, RenameAndReplace) {
  table_guard g;
  ASSERT_TRUE(olib_hash_table_init_n(&g.table, olib_hash_newfunc, sizeof(olib_hash_entry), 31));
  olib_hash_entry *e = olib_hash_lookup(&g.table, "old", true, false);
  // The entry itself is kept and rehashed under the new string, so a pointer to it stays good.
  olib_hash_rename(&g.table, "new", e);
  EXPECT_EQ(olib_hash_lookup(&g.table, "old", false, false), nullptr);
  EXPECT_EQ(olib_hash_lookup(&g.table, "new", false, false), e);
  // Taken from the table's own memory, so it goes away with the table. The copy made next matters:
  // it carries over the link to the rest of the bucket, the string and the hash, so the
  // replacement can stand in the old entry's place on the chain.
  auto *replacement = static_cast<olib_hash_entry *>(olib_hash_allocate(&g.table, sizeof(olib_hash_entry)));
  *replacement = *e;
  olib_hash_replace(&g.table, e, replacement);
  EXPECT_EQ(olib_hash_lookup(&g.table, "new", false, false), replacement);
  // An entry that is in no bucket. Both replacing and renaming it end the process with status 1,
  // so callers must pass an entry that belongs to the table.
  olib_hash_entry stranger{};
  stranger.string = "x";
  EXPECT_EXIT(olib_hash_replace(&g.table, &stranger, replacement), ::testing::ExitedWithCode(1), "olib_hash_replace");
  EXPECT_EXIT(olib_hash_rename(&g.table, "y", &stranger), ::testing::ExitedWithCode(1), "olib_hash_rename");
}

// Each string takes its length plus a terminating zero: alpha fills 0 to 5, the empty string sits
// at 6, and the first beta starts at 7. A repeated alpha shares offset 0, because the third
// argument allows it; with false there, beta is stored again at 12, and the total is 12 + 5 = 17.
TEST(StringTable, OffsetsAndEmission) {
  olib_strtab_hash *tab = _olib_stringtab_init();
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(_olib_stringtab_add(tab, "alpha", true, true), 0u);
  EXPECT_EQ(_olib_stringtab_add(tab, "", true, true), 6u);
  EXPECT_EQ(_olib_stringtab_add(tab, "alpha", true, true), 0u);
  EXPECT_EQ(_olib_stringtab_add(tab, "beta", false, false), 7u);
  EXPECT_EQ(_olib_stringtab_add(tab, "beta", false, true), 12u);
  EXPECT_EQ(_olib_stringtab_size(tab), 17u);
  bare_handle h(&binary_vec);
  // Turns the handle into one that writes to memory, which is why its stream can be read as an
  // olib_in_memory after the strings are emitted.
  ASSERT_TRUE(olib_make_writable(h.obj));
  ASSERT_TRUE(_olib_stringtab_emit(h.obj, tab));
  auto *mem = static_cast<olib_in_memory *>(h.obj->stream);
  ASSERT_EQ(mem->size, 17u);
  EXPECT_EQ(std::memcmp(mem->buffer, "alpha\0\0beta\0beta\0", 17), 0);
  _olib_stringtab_free(tab);
  h.obj->iovec->bclose(h.obj);
  // Cleared after the direct close, so that nothing goes through the closed stream again.
  h.obj->iovec = nullptr;

  // In this variant each string has a two-byte length in front, and offsets point past it. The
  // string ab starts at 2 and ends with its zero at 4, the next length takes 5 and 6, and c starts
  // at 7, for a total of 9.
  olib_strtab_hash *xtab = _olib_xcoff_stringtab_init();
  EXPECT_EQ(_olib_stringtab_add(xtab, "ab", true, false), 2u);
  EXPECT_EQ(_olib_stringtab_add(xtab, "c", true, false), 7u);
  EXPECT_EQ(_olib_stringtab_size(xtab), 9u);
  _olib_stringtab_free(xtab);
}

}  // namespace
