// Duplicate section removal of the ELF linker: COMDAT groups by signature,
// ".gnu.linkonce." sections by key, and one-member groups against link-once
// sections by the symbols they define.  Sections are offered in input
// order, as the linker core offers them while placing sections.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/elf/link_test_support.h"

namespace {

using link_test::link_session;

// A group with signature foo and a single member, which defines foo as a global function. The
// single member matters: one-member groups are the ones compared with link-once sections by
// symbols, so this source can meet linkonce_t_foo in either order.
const char group_foo[] =
    ".section .text.foo,\"axG\",%progbits,foo,comdat\n.globl foo\n.type foo, %function\nfoo: ret\n";
const char group_foo_two_members[] =
    ".section .text.foo,\"axG\",%progbits,foo,comdat\n.globl foo\n.type foo, %function\nfoo: ret\n"
    ".section .data.foo,\"awG\",%progbits,foo,comdat\n.quad 1\n";
const char linkonce_t_foo[] = ".section .gnu.linkonce.t.foo,\"ax\"\n.globl foo\n.type foo, %function\nfoo: ret\n";
// Differs from linkonce_t_foo only in the binding of foo, so a failed match against group_foo can
// come only from that difference.
const char linkonce_t_foo_weak[] =
    ".section .gnu.linkonce.t.foo,\"ax\"\n.weak foo\n.type foo, %function\nfoo: ret\n";
// Shares the key foo with linkonce_t_foo, but has the kind letter d and defines no symbol.
const char linkonce_d_foo[] = ".section .gnu.linkonce.d.foo,\"aw\"\n.quad 1\n";
const char linkonce_r_foo[] = ".section .gnu.linkonce.r.foo,\"a\"\n.quad 1\n";

// One case of the table test. The position of a source in `sources` is the object number used in
// `expected`, and `sections` only selects which sections are reported; group sections and the
// assembler's default sections stay out unless named there.
struct comdat_row {
  const char *name;
  std::vector<const char *> sources;  // one object each
  // Per object, in order: for each section named in `sections`, whether it
  // is discarded ("d") or kept ("k").
  std::vector<const char *> sections;
  // Compared as an ordered list: first by object, then by the order of sections inside the object,
  // not by the order of names in `sections`.
  std::vector<std::string> expected;  // "object:section:d|k"
};

// Order of the sources is part of each case, since the section offered first is the one kept. The
// link-once cases show the role of the kind letter: after .gnu.linkonce.t.foo from object 0,
// .gnu.linkonce.d.foo of object 1 stays, while .gnu.linkonce.r.foo of object 1 is dropped although
// its letter differs too.
const comdat_row comdat_rows[] = {
    {"second group of a signature is dropped with all its members",
     {group_foo_two_members, group_foo_two_members},
     {".text.foo", ".data.foo"},
     {"0:.text.foo:k", "0:.data.foo:k", "1:.text.foo:d", "1:.data.foo:d"}},
    {"second linkonce of a name is dropped", {linkonce_t_foo, linkonce_t_foo}, {".gnu.linkonce.t.foo"},
     {"0:.gnu.linkonce.t.foo:k", "1:.gnu.linkonce.t.foo:d"}},
    {"same key, other kind letter: kept", {linkonce_t_foo, linkonce_d_foo},
     {".gnu.linkonce.t.foo", ".gnu.linkonce.d.foo"}, {"0:.gnu.linkonce.t.foo:k", "1:.gnu.linkonce.d.foo:k"}},
    {"one-member group after a linkonce defining the same symbols: group dropped", {linkonce_t_foo, group_foo},
     {".gnu.linkonce.t.foo", ".text.foo"}, {"0:.gnu.linkonce.t.foo:k", "1:.text.foo:d"}},
    {"linkonce after a one-member group defining the same symbols: linkonce dropped",
     {group_foo, linkonce_t_foo},
     {".text.foo", ".gnu.linkonce.t.foo"},
     {"0:.text.foo:k", "1:.gnu.linkonce.t.foo:d"}},
    {"symbols of another binding do not match", {linkonce_t_foo_weak, group_foo},
     {".gnu.linkonce.t.foo", ".text.foo"}, {"0:.gnu.linkonce.t.foo:k", "1:.text.foo:k"}},
    {"read-only part after code from another object: dropped", {linkonce_t_foo, linkonce_r_foo},
     {".gnu.linkonce.t.foo", ".gnu.linkonce.r.foo"}, {"0:.gnu.linkonce.t.foo:k", "1:.gnu.linkonce.r.foo:d"}},
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; without it
// a failing row would be printed as raw bytes.
void PrintTo(const comdat_row &row, std::ostream *os) { *os << row.name; }

class comdat_table : public ::testing::TestWithParam<comdat_row> {};

// Runs one row: opens all objects first, then offers their sections object by object, and finally
// turns the outcome into "object:section:d|k" strings. The already-linked table has to be set up
// before the first section is offered, and is released at the end so that the next row starts from
// an empty one.
TEST_P(comdat_table, row) {
  const comdat_row &row = GetParam();
  elf_test::quiet_errors quiet;
  link_session link;
  ASSERT_TRUE(_olib_section_already_linked_table_init());
  std::vector<olib *> objs;
  for (size_t i = 0; i < row.sources.size(); ++i) {
    // The index in the name keeps the objects of a row apart, even when both come from the same
    // source text.
    olib *in = link.open(link_test::assemble("comdat" + std::to_string(i), row.sources[i]));
    ASSERT_NE(in, nullptr);
    objs.push_back(in);
  }
  // Offer every section (group sections first, as they come in the file).
  for (olib *in : objs)
    for (olib_section *s = in->sections; s != nullptr; s = s->next) _olib_elf_section_already_linked(in, s, &link.info);
  // A dropped section is recognised by its output section being the absolute section. For the
  // first row the walk gives 0:.text.foo:k, 0:.data.foo:k, 1:.text.foo:d, 1:.data.foo:d, which
  // shows that dropping the group reached both members of object 1.
  std::vector<std::string> got;
  for (size_t i = 0; i < objs.size(); ++i)
    for (olib_section *s = objs[i]->sections; s != nullptr; s = s->next)
      for (const char *want : row.sections)
        if (std::strcmp(s->name, want) == 0)
          got.push_back(std::to_string(i) + ":" + s->name + ":" +
                        (s->output_section == olib_abs_section_ptr ? "d" : "k"));
  EXPECT_EQ(got, row.expected) << row.name;
  _olib_section_already_linked_table_free();
}

INSTANTIATE_TEST_SUITE_P(elf_link, comdat_table, ::testing::ValuesIn(comdat_rows));

// The per-object symbol cache: a first head counting the section heads,
// then one head per section index, ascending, with that section's symbols
// in table order; undefined symbols are left out.
TEST(elf_link_comdat, symbol_cache_layout) {
  // Symbols 0 and 4 have section index 0, so they are undefined and must vanish; 1 and 3 share
  // section 3, and 2 is alone in section 1. The name 10 + i, info i and other 2 * i let each
  // cached entry be traced back to its source symbol.
  elf_internal_sym syms[5]{};
  const unsigned shndx[5] = {0, 3, 1, 3, 0};
  for (unsigned i = 0; i < 5; ++i) {
    syms[i].st_shndx = shndx[i];
    syms[i].st_name = 10 + i;
    syms[i].st_info = uint8_t(i);
    syms[i].st_other = uint8_t(2 * i);
  }
  elf_symbuf_head *cache = elf_create_symbuf(5, syms);
  ASSERT_NE(cache, nullptr);
  // Two section heads follow, for indices 1 and 3; the leading head itself is not counted, so the
  // valid heads are cache[1] and cache[2].
  EXPECT_EQ(cache[0].count, 2u);
  EXPECT_EQ(cache[1].st_shndx, 1u);
  ASSERT_EQ(cache[1].count, 1u);
  EXPECT_EQ(cache[1].ssym[0].st_name, 12u);
  EXPECT_EQ(cache[2].st_shndx, 3u);
  ASSERT_EQ(cache[2].count, 2u);
  EXPECT_EQ(cache[2].ssym[0].st_name, 11u);
  EXPECT_EQ(cache[2].ssym[1].st_name, 13u);
  // Symbol 3 is the second one of section 3: its info is 3 and its other byte 2 * 3 = 6, so these
  // fields travel with the name.
  EXPECT_EQ(cache[2].ssym[1].st_info, 3u);
  EXPECT_EQ(cache[2].ssym[1].st_other, 6u);
  // Section 1 owns one symbol, so the symbols of section 3 begin one element later. Because heads
  // and symbols share a block, the single free below releases everything.
  EXPECT_EQ(cache[2].ssym, cache[1].ssym + 1) << "one allocation, symbols in section order";
  std::free(cache);
}

// Matching by symbols keeps a cache of each object's symbols unless the
// link reduces memory use, and answers the same through it.
TEST(elf_link_comdat, matching_through_the_symbol_cache) {
  // Both settings must give the same answers; only the presence of the cache at the end of the
  // round may differ.
  for (bool reduce : {true, false}) {
    elf_test::quiet_errors quiet;
    link_session link;
    link.info.reduce_memory_overheads = reduce;
    olib *once = link.open(link_test::assemble("cache_once", linkonce_t_foo));
    olib *group = link.open(link_test::assemble("cache_group", group_foo));
    olib *weak = link.open(link_test::assemble("cache_weak", linkonce_t_foo_weak));
    ASSERT_TRUE(once && group && weak);
    olib_section *once_sec = olib_get_section_by_name(once, ".gnu.linkonce.t.foo");
    olib_section *member = olib_get_section_by_name(group, ".text.foo");
    olib_section *weak_sec = olib_get_section_by_name(weak, ".gnu.linkonce.t.foo");
    // The second pass repeats the questions after the first has had the chance to fill the caches,
    // so without memory reduction it exercises the lookup through them.
    for (int pass = 0; pass < 2; ++pass) {
      // Both sections define exactly one symbol, a global function foo, although one is a
      // link-once section and the other a group member.
      EXPECT_TRUE(olib_elf_match_symbols_in_sections(once_sec, member, &link.info)) << reduce << pass;
      EXPECT_FALSE(olib_elf_match_symbols_in_sections(weak_sec, member, &link.info)) << reduce << pass;
      EXPECT_FALSE(olib_elf_match_symbols_in_sections(once_sec, olib_get_section_by_name(once, ".text"), &link.info))
          << "a section that defines nothing";
    }
    // By now each of the three objects has taken part in a comparison, so each must hold a cache
    // when memory is not being reduced, and none may hold one when it is.
    for (olib *in : {once, group, weak}) EXPECT_EQ(elf_tdata(in)->symbuf != nullptr, !reduce) << reduce;
  }
}

// Offers two objects with the same one-member group and follows the link from the dropped member
// back to the surviving copy. It goes in two stages: the member records the kept group section,
// and _olib_elf_check_kept_section turns that into the matching member.
TEST(elf_link_comdat, dropped_group_member_points_at_the_kept_group) {
  elf_test::quiet_errors quiet;
  link_session link;
  ASSERT_TRUE(_olib_section_already_linked_table_init());
  olib *a = link.open(link_test::assemble("kept_a", group_foo));
  olib *b = link.open(link_test::assemble("kept_b", group_foo));
  ASSERT_TRUE(a != nullptr && b != nullptr);
  olib_section *group_a = nullptr;
  for (olib *in : {a, b})
    for (olib_section *s = in->sections; s != nullptr; s = s->next) {
      // A true result means the section is a duplicate of one offered earlier, so the group of a
      // must give false and the group of b true. The results for other sections are not checked
      // here.
      bool dup = _olib_elf_section_already_linked(in, s, &link.info);
      if (in == a && (s->flags & SEC_GROUP) != 0) {
        EXPECT_FALSE(dup);
        group_a = s;
      }
      if (in == b && (s->flags & SEC_GROUP) != 0) {
        EXPECT_TRUE(dup);
      }
    }
  olib_section *member_b = olib_get_section_by_name(b, ".text.foo");
  ASSERT_NE(member_b, nullptr);
  // The record names the SEC_GROUP section of a, not its .text.foo. Code that reads kept_section
  // directly must be ready to find a group there.
  EXPECT_EQ(olib_rare(member_b).kept_section, group_a);
  // The kept copy of the member is found through the kept group.
  olib_section *kept = _olib_elf_check_kept_section(member_b, &link.info);
  EXPECT_EQ(kept, olib_get_section_by_name(a, ".text.foo"));
  _olib_section_already_linked_table_free();
}

// The result is a bit mask, where 0 means neither COMPLAIN nor PRETEND. The .text, .eh_frame and
// .gcc_except_table rows all have flags 0, so the two zero results must come from the section
// name.
TEST(elf_link_comdat, default_action_for_discarded_sections) {
  struct row {
    const char *name;
    uint32_t flags;
    unsigned action;
  } rows[] = {{".text", 0, COMPLAIN | PRETEND},
              {".debug_info", SEC_DEBUGGING, PRETEND},
              {".eh_frame", 0, 0},
              {".gcc_except_table", 0, 0}};
  for (const row &r : rows) {
    // Zero-initialised with only name and flags filled in, so the decision has to rest on those
    // two fields; the section belongs to no object.
    olib_section sec{};
    sec.name = r.name;
    sec.flags = r.flags;
    EXPECT_EQ(_olib_elf_default_action_discarded(&sec), r.action) << r.name;
  }
}

}  // namespace
