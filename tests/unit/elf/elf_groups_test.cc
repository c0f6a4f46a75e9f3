// Section groups written and read back: the contents of a COMDAT group
// whose ring holds A then B (B with relocations), the members' group name
// and ring on input, an invalid member index, and a group too small to
// hold members.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "olib/elf/elf_olib.h"
#include "tests/unit/elf/elf_test_support.h"

namespace {

using elf_test::collect;
using elf_test::messages;
using elf_test::temp_path;

std::vector<char> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sections: .group [sig] = {A, B}, A, B with one relocation against sig.
std::vector<char> group_object() {
  std::string path = temp_path("unit_elf_group_src.o");
  olib_init();
  olib *obj = olib_openw(path.c_str(), "elf64-littleaarch64");
  olib_set_format(obj, olib_object);
  obj->target->set_arch_mach(obj, olib_arch_aarch64, 0);
  const uint32_t code = SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_READONLY | SEC_HAS_CONTENTS;
  olib_section *group = olib_make_section_with_flags(obj, ".group", SEC_GROUP | SEC_LINK_ONCE | SEC_READONLY |
                                                                       SEC_HAS_CONTENTS);
  olib_section *a = olib_make_section_with_flags(obj, ".text.a", code);
  olib_section *b = olib_make_section_with_flags(obj, ".text.b", code);
  olib_set_section_size(group, 16);
  olib_set_section_size(a, 4);
  olib_set_section_size(b, 4);
  olib_symbol *sig = obj->target->make_empty_symbol(obj);
  sig->name = "sig";
  sig->section = a;
  sig->flags = SYM_GLOBAL | SYM_FUNCTION;
  static olib_symbol *syms[2];
  syms[0] = sig;
  olib_set_symtab(obj, syms, 1);
  static olib_reloc r{&syms[0], 0, 0, olib_reloc_type_lookup(obj, OLIB_RELOC_AARCH64_CALL26)};
  static olib_reloc *relocs[2] = {&r, nullptr};
  obj->target->set_reloc(obj, b, relocs, 1);
  b->flags |= SEC_RELOC;
  obj->flags |= OLIB_HAS_RELOC;
  group->contents = static_cast<uint8_t *>(olib_zalloc(obj, 16));
  elf_links_make(group)->group.id = sig;
  elf_links_make(group)->next_in_group = a;
  for (olib_section *m : {a, b}) {
    elf_links_make(m)->group.name = "sig";
    elf_links_make(m)->sec_group = group;
  }
  elf_links_make(a)->next_in_group = b;
  elf_links_make(b)->next_in_group = a;
  const uint8_t nop[4] = {0x1f, 0x20, 0x03, 0xd5};
  olib_set_section_contents(obj, a, nop, 0, 4);
  olib_set_section_contents(obj, b, nop, 0, 4);
  olib_set_section_contents(obj, group, group->contents, 0, 16);
  olib_close(obj);
  std::vector<char> bytes = read_file(path);
  std::remove(path.c_str());
  return bytes;
}

char *shdr(std::vector<char> &img, unsigned index) {
  return img.data() + olib_getl64(img.data() + 40) + 64 * index;
}

struct opened {
  std::string path;
  olib *obj = nullptr;
  bool recognised = false;
  opened(const std::vector<char> &img, const char *name) : path(temp_path(name)) {
    std::ofstream(path, std::ios::binary).write(img.data(), std::streamsize(img.size()));
    obj = olib_openr(path.c_str(), nullptr);
    recognised = obj && olib_check_format(obj, olib_object);
  }
  ~opened() {
    if (obj) olib_close(obj);
    std::remove(path.c_str());
  }
};

TEST(ElfGroups, WrittenContentsAndRingOnInput) {
  std::vector<char> img = group_object();
  char *g = shdr(img, 1);
  ASSERT_EQ(olib_getl32(g + 4), elfc::SHT_GROUP);
  const char *contents = img.data() + olib_getl64(g + 24);
  std::vector<uint32_t> words;
  for (int i = 0; i < 4; i++) words.push_back(uint32_t(olib_getl32(contents + 4 * i)));
  // Sections: 1 .group, 2 .text.a, 3 .text.b, 4 .rela.text.b.
  EXPECT_EQ(words, (std::vector<uint32_t>{1, 3, 4, 2})) << "flag, B, B's relocations, A";

  opened o(img, "unit_elf_group.o");
  ASSERT_TRUE(o.recognised);
  olib_section *a = olib_get_section_by_name(o.obj, ".text.a");
  olib_section *b = olib_get_section_by_name(o.obj, ".text.b");
  olib_section *group = olib_get_section_by_name(o.obj, ".group");
  ASSERT_TRUE(a && b && group);
  EXPECT_TRUE(group->flags & SEC_LINK_ONCE);
  EXPECT_STREQ(olib_elf_group_name(o.obj, a), "sig");
  EXPECT_STREQ(olib_elf_group_name(o.obj, b), "sig");
  EXPECT_EQ(elf_next_in_group(a) == b || elf_next_in_group(b) == a, true);
  EXPECT_EQ(elf_next_in_group(elf_next_in_group(a)), a) << "a ring of two";
  olib_section *first = elf_next_in_group(group);
  EXPECT_TRUE(first == a || first == b);
  EXPECT_EQ(elf_links(a).sec_group, group);
}

// The headers as read are not kept beside the sections' own copies: each
// section's header index entry is its own copy, and the relocation header
// and group members the reader keeps are the index's entries.
TEST(ElfGroups, HeadersHaveOneHomeOnceRead) {
  std::vector<char> img = group_object();
  opened o(img, "unit_elf_group_homes.o");
  ASSERT_TRUE(o.recognised);
  elf_internal_shdr **index = elf_elfsections(o.obj);
  // Sections: 1 .group, 2 .text.a, 3 .text.b, 4 .rela.text.b.
  for (const char *name : {".text.a", ".text.b"}) {
    olib_section *s = olib_get_section_by_name(o.obj, name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(index[elf_section_index(s)], &elf_section_data_of(s)->this_hdr) << name;
  }
  olib_section *b = olib_get_section_by_name(o.obj, ".text.b");
  EXPECT_EQ(elf_section_data_of(b)->rela.hdr, index[4]);
  EXPECT_EQ(elf_section_data_of(b)->rela.hdr->sh_type, elfc::SHT_RELA);
  elf_obj_data *t = elf_tdata(o.obj);
  ASSERT_EQ(t->num_group, 1u);
  EXPECT_EQ(t->group_sect_ptr[0], index[1]);
  auto **members = reinterpret_cast<elf_internal_shdr **>(t->group_sect_ptr[0]->contents);
  ASSERT_NE(members, nullptr);
  const unsigned expected[] = {3, 4, 2};
  for (unsigned m = 1; m <= 3; m++) {
    EXPECT_EQ(members[m], index[expected[m - 1]]) << "member " << m;
    EXPECT_NE(members[m]->sh_flags & elfc::SHF_GROUP, 0u) << "member " << m;
  }
}

TEST(ElfGroups, InvalidMembers) {
  auto old = olib_set_error_handler(collect);
  std::vector<char> img = group_object();
  {
    std::vector<char> copy = img;
    char *contents = copy.data() + olib_getl64(shdr(copy, 1) + 24);
    olib_putl32(99, contents + 8);  // the relocation section's index
    messages.clear();
    opened o(copy, "unit_elf_group_bad.o");
    EXPECT_NE(messages.find("invalid entry in SHT_GROUP section [1]"), std::string::npos) << messages;
    EXPECT_TRUE(o.recognised) << messages;
    EXPECT_STREQ(olib_elf_group_name(o.obj, olib_get_section_by_name(o.obj, ".text.a")), "sig");
  }
  {
    std::vector<char> copy = img;
    olib_putl64(4, shdr(copy, 1) + 32);  // the flag word only
    messages.clear();
    opened o(copy, "unit_elf_group_small.o");
    EXPECT_FALSE(o.recognised);
    EXPECT_NE(messages.find("no group info for section"), std::string::npos) << messages;
  }
  olib_set_error_handler(old);
}

// A group whose members leave a relocatable link shrinks by their words
// (and their relocation sections' words); a group left with its flag word
// alone is dropped; a kept member of a dropped group is no longer grouped.
TEST(ElfGroups, FixupAfterDiscarding) {
  std::vector<char> img = group_object();
  olib_section *const gone = olib_abs_section_ptr;
  struct row {
    const char *name;
    bool group_out, a_out, b_out;
    uint64_t size;
    bool excluded;
  } rows[] = {
      {"all kept", true, true, true, 16, false},
      {"B and its relocations dropped", true, true, false, 8, false},
      {"A dropped", true, false, true, 12, false},
      {"every member dropped", true, false, false, 0, true},
  };
  for (const row &r : rows) {
    opened o(img, "unit_elf_group_fixup.o");
    ASSERT_TRUE(o.recognised) << r.name;
    olib_section *a = olib_get_section_by_name(o.obj, ".text.a");
    olib_section *b = olib_get_section_by_name(o.obj, ".text.b");
    olib_section *group = olib_get_section_by_name(o.obj, ".group");
    group->output_section = r.group_out ? group : gone;
    a->output_section = r.a_out ? a : gone;
    b->output_section = r.b_out ? b : gone;
    ASSERT_TRUE(_olib_elf_fixup_group_sections(o.obj, gone)) << r.name;
    EXPECT_EQ(group->size, r.size) << r.name;
    EXPECT_EQ((group->flags & SEC_EXCLUDE) != 0, r.excluded) << r.name;
  }
  // The group goes, A stays (its output section is its own header here).
  opened o(img, "unit_elf_group_fixup2.o");
  ASSERT_TRUE(o.recognised);
  olib_section *a = olib_get_section_by_name(o.obj, ".text.a");
  olib_get_section_by_name(o.obj, ".group")->output_section = gone;
  olib_get_section_by_name(o.obj, ".text.b")->output_section = gone;
  a->output_section = a;
  ASSERT_TRUE(elf_section_data_of(a)->this_hdr.sh_flags & elfc::SHF_GROUP);
  ASSERT_TRUE(_olib_elf_fixup_group_sections(o.obj, gone));
  EXPECT_FALSE(elf_section_data_of(a)->this_hdr.sh_flags & elfc::SHF_GROUP);
  EXPECT_EQ(elf_links(a).group.name, nullptr);
}

}  // namespace
