// Relocation reading of the ELF linker: what an input's relocation section
// says is checked before anyone uses it.  Objects are assembled by clang and
// their first RELA entry is then rewritten in the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "olib/aarch64/elf_aarch64_link.h"
#include "tests/unit/elf/link_test_support.h"

namespace {

using link_test::link_session;

const char source[] = ".text\n.globl f\nf: bl g\nbl g\nret\n";  // two relocations in .text

// File offset of the first RELA section's contents and its size.
std::pair<uint64_t, uint64_t> first_rela(const std::vector<char> &b) {
  auto u64 = [&](size_t o) {
    uint64_t v;
    std::memcpy(&v, b.data() + o, 8);
    return v;
  };
  auto u16 = [&](size_t o) {
    uint16_t v;
    std::memcpy(&v, b.data() + o, 2);
    return v;
  };
  uint64_t shoff = u64(0x28);
  unsigned shnum = u16(0x3c), shentsize = u16(0x3a);
  for (unsigned i = 0; i < shnum; ++i) {
    size_t h = shoff + size_t(i) * shentsize;
    uint32_t type;
    std::memcpy(&type, b.data() + h + 4, 4);
    if (type == 4) return {u64(h + 0x18), u64(h + 0x20)};
  }
  return {0, 0};
}

// Assembles the source, lets EDIT rewrite the bytes, and reads .text's
// relocations through the linker.
struct reloc_case {
  std::vector<char> bytes;
  uint64_t rela_off = 0, rela_size = 0;
  std::string path;

  explicit reloc_case(const std::string &name) {
    path = link_test::assemble(name, source);
    std::ifstream f(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    std::tie(rela_off, rela_size) = first_rela(bytes);
  }
  void put64(uint64_t off, uint64_t v) { std::memcpy(bytes.data() + off, &v, 8); }
  elf_internal_rela *read(link_session &link, olib_section **psec, bool keep = false) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    olib *in = link.open(path);
    if (in == nullptr) return nullptr;
    *psec = olib_get_section_by_name(in, ".text");
    return _olib_elf_link_read_relocs(in, *psec, nullptr, nullptr, keep);
  }
};

TEST(elf_link_relocs, reads_both_relocations) {
  elf_test::quiet_errors quiet;
  link_session link;
  reloc_case c("relocs_ok");
  ASSERT_EQ(c.rela_size, 48u);
  olib_section *sec = nullptr;
  elf_internal_rela *r = c.read(link, &sec);
  ASSERT_NE(r, nullptr) << elf_test::messages;
  EXPECT_EQ(r[0].r_offset, 0u);
  EXPECT_EQ(r[1].r_offset, 4u);
  EXPECT_EQ(r[0].r_info & 0xffffffff, 283u);  // R_AARCH64_CALL26
  std::free(r);
}

TEST(elf_link_relocs, offset_at_the_section_end_is_refused) {
  elf_test::quiet_errors quiet;
  link_session link;
  reloc_case c("relocs_offset");
  c.put64(c.rela_off, 12);  // .text is 12 bytes
  olib_section *sec = nullptr;
  EXPECT_EQ(c.read(link, &sec), nullptr);
  EXPECT_NE(elf_test::messages.find("lies outside section"), std::string::npos) << elf_test::messages;
}

TEST(elf_link_relocs, last_offset_inside_the_section_is_read) {
  elf_test::quiet_errors quiet;
  link_session link;
  reloc_case c("relocs_offset_last");
  c.put64(c.rela_off, 11);
  olib_section *sec = nullptr;
  elf_internal_rela *r = c.read(link, &sec);
  EXPECT_NE(r, nullptr) << elf_test::messages;
  std::free(r);
}

TEST(elf_link_relocs, symbol_index_at_the_table_size_is_refused) {
  elf_test::quiet_errors quiet;
  link_session link;
  reloc_case c("relocs_symndx");
  olib_section *sec = nullptr;
  // Find the symbol count: read once, then rewrite with index == count.
  elf_internal_rela *ok = c.read(link, &sec);
  ASSERT_NE(ok, nullptr);
  std::free(ok);
  uint64_t nsyms = elf_tdata(sec->owner)->symtab_hdr.sh_size / 24;
  link_session second;
  c.put64(c.rela_off + 8, (nsyms << 32) | 283);
  EXPECT_EQ(c.read(second, &sec), nullptr);
  EXPECT_NE(elf_test::messages.find("bad reloc symbol index"), std::string::npos) << elf_test::messages;
  link_session third;
  c.put64(c.rela_off + 8, ((nsyms - 1) << 32) | 283);
  elf_internal_rela *r = c.read(third, &sec);
  EXPECT_NE(r, nullptr) << elf_test::messages;
  std::free(r);
}

TEST(elf_link_relocs, kept_relocations_are_read_once) {
  elf_test::quiet_errors quiet;
  link_session link;
  reloc_case c("relocs_keep");
  olib_section *sec = nullptr;
  elf_internal_rela *first = c.read(link, &sec, true);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(_olib_elf_link_read_relocs(sec->owner, sec, nullptr, nullptr, true), first);
}

// Kept relocations of an object's allocated sections are carved, in the
// order they are read, from one block made for what those sections
// announce (a section that is not allocated gets a buffer of its own); they
// are what an unkept read gives, and go back at once when the link is done
// with the object.
TEST(elf_link_relocs, kept_relocations_share_one_block_per_object) {
  elf_test::quiet_errors quiet;
  link_session link;
  olib *in = link.open(link_test::assemble(
      "relocs_block", ".section .text.a,\"ax\"\nbl g\nbl h\n.section .text.b,\"ax\"\nbl h\n.data\n.xword g\n.xword h\n"
                      ".section .notes,\"\"\n.xword g\n"));
  ASSERT_NE(in, nullptr);
  const char *names[] = {".text.b", ".data", ".text.a"};
  std::vector<std::vector<elf_internal_rela>> unkept;
  for (const char *name : names) {
    olib_section *sec = olib_get_section_by_name(in, name);
    ASSERT_NE(sec, nullptr) << name;
    elf_internal_rela *r = _olib_elf_link_read_relocs(in, sec, nullptr, nullptr, false);
    ASSERT_NE(r, nullptr) << name;
    unkept.emplace_back(r, r + sec->reloc_count);
    std::free(r);
  }
  for (int round = 0; round < 2; round++) {
    uint64_t carved = 0;
    for (size_t i = 0; i < std::size(names); i++) {
      olib_section *sec = olib_get_section_by_name(in, names[i]);
      elf_internal_rela *r = _olib_elf_link_read_relocs(in, sec, nullptr, nullptr, true);
      ASSERT_NE(r, nullptr) << names[i];
      EXPECT_EQ(r, elf_tdata(in)->kept_relocs + carved) << names[i] << " round " << round;
      EXPECT_FALSE(elf_links(sec).relocs_own_buffer) << names[i];
      for (size_t k = 0; k < unkept[i].size(); k++) {
        EXPECT_EQ(r[k].r_offset, unkept[i][k].r_offset) << names[i] << " #" << k;
        EXPECT_EQ(r[k].r_info, unkept[i][k].r_info) << names[i] << " #" << k;
      }
      carved += sec->reloc_count;
    }
    EXPECT_EQ(elf_tdata(in)->kept_relocs_count, carved);
    olib_section *notes = olib_get_section_by_name(in, ".notes");
    ASSERT_NE(notes, nullptr);
    ASSERT_NE(_olib_elf_link_read_relocs(in, notes, nullptr, nullptr, true), nullptr);
    EXPECT_TRUE(elf_links(notes).relocs_own_buffer);
    _olib_elf_free_kept_relocs(in);
    EXPECT_EQ(elf_tdata(in)->kept_relocs, nullptr);
    EXPECT_EQ(elf_section_data_of(notes)->relocs, nullptr);
    for (const char *name : names)
      EXPECT_EQ(elf_section_data_of(olib_get_section_by_name(in, name))->relocs, nullptr) << name;
  }
}

// Sections may announce more relocations than the file holds (each is
// checked only when it is read): no block is made for such counts, and a
// section read then keeps a buffer of its own.
TEST(elf_link_relocs, no_block_for_more_relocations_than_the_file_holds) {
  elf_test::quiet_errors quiet;
  link_session link;
  olib *in = link.open(link_test::assemble("relocs_noblock", ".section .text.a,\"ax\"\nbl g\n.section .text.b,\"ax\"\nbl h\n"));
  ASSERT_NE(in, nullptr);
  olib_section *a = olib_get_section_by_name(in, ".text.a");
  olib_section *b = olib_get_section_by_name(in, ".text.b");
  ASSERT_TRUE(a != nullptr && b != nullptr);
  const uint32_t announced = b->reloc_count;
  b->reloc_count = uint32_t(olib_get_file_size(in) / 8);
  elf_internal_rela *r = _olib_elf_link_read_relocs(in, a, nullptr, nullptr, true);
  ASSERT_NE(r, nullptr) << elf_test::messages;
  EXPECT_EQ(elf_tdata(in)->kept_relocs, nullptr);
  EXPECT_TRUE(elf_links(a).relocs_own_buffer);
  EXPECT_EQ(elf_section_data_of(a)->relocs, r);
  b->reloc_count = announced;
  _olib_elf_free_kept_relocs(in);
  EXPECT_EQ(elf_section_data_of(a)->relocs, nullptr);
  EXPECT_FALSE(elf_links(a).relocs_own_buffer);
}

}  // namespace

namespace {

TEST(elf_link_relocs, rel_local_sym_maps_a_section_symbol_through_the_merged_strings) {
  // .rodata.str holds "abc" and "bc"; merged, "bc" is the tail of "abc",
  // so the bytes at offset 4 (and 5) now live at offset 1 (and 2).
  elf_test::quiet_errors quiet;
  olib *obj = olib_openw(elf_test::temp_path("rel_local_sym.o").c_str(), "elf64-littleaarch64");
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(olib_set_format(obj, olib_object));
  static uint8_t strings[] = {'a', 'b', 'c', 0, 'b', 'c', 0};
  olib_section *sec = olib_make_section_with_flags(
      obj, ".rodata.str", SEC_ALLOC | SEC_MERGE | SEC_STRINGS | SEC_HAS_CONTENTS | SEC_IN_MEMORY);
  ASSERT_NE(sec, nullptr);
  sec->contents = strings;
  sec->size = sizeof strings;
  olib_rare_set(sec, &olib_section_rare::entsize, 1u);
  void *groups = nullptr;
  void **record = &elf_section_data_of(sec)->sec_info;
  ASSERT_TRUE(_olib_add_merge_section(obj, &groups, sec, record));
  ASSERT_TRUE(_olib_merge_sections(obj, nullptr, groups, nullptr));
  sec->info_type = SEC_INFO_TYPE_MERGE;

  elf_internal_sym section_sym{};
  section_sym.st_info = elfc::st_info(elfc::STB_LOCAL, elfc::STT_SECTION);
  elf_internal_sym named{};
  named.st_info = elfc::st_info(elfc::STB_LOCAL, elfc::STT_OBJECT);
  named.st_value = 4;
  struct row {
    const char *what;
    elf_internal_sym *sym;
    uint64_t addend, want;
  } rows[] = {{"section symbol + 0", &section_sym, 0, 0},
              {"section symbol + 4", &section_sym, 4, 1},
              {"section symbol + 5", &section_sym, 5, 2},
              {"named symbol: not mapped here", &named, 1, 5}};
  for (const row &r : rows) {
    olib_section *psec = sec;
    EXPECT_EQ(_olib_elf_rel_local_sym(obj, r.sym, &psec, r.addend), r.want) << r.what;
    EXPECT_EQ(psec, sec) << r.what;
  }
  // An unmerged section: value plus addend.
  sec->info_type = 0;
  olib_section *psec = sec;
  EXPECT_EQ(_olib_elf_rel_local_sym(obj, &section_sym, &psec, 4), 4u);
  _olib_merge_sections_free(groups);
  olib_close_all_done(obj);
}

}  // namespace

// Dynamic relocations too many to sort in memory are left as they are,
// with a warning; the link goes on.
TEST(elf_link_sort_relocs, no_memory_for_the_records_leaves_them_unsorted) {
  link_session s;
  s.info.combreloc = 1;
  olib_section *rela_dyn = olib_make_section(s.output, ".rela.dyn");
  olib_section *input = olib_make_section(s.output, "input.rela.dyn");
  ASSERT_NE(rela_dyn, nullptr);
  ASSERT_NE(input, nullptr);
  // 2^40 entries: their sort records need some 50 TiB.
  rela_dyn->size = input->size = 24 * (uint64_t(1) << 40);
  input->output_section = rela_dyn;
  olib_link_order *order = olib_new_link_order(s.output, rela_dyn);
  ASSERT_NE(order, nullptr);
  order->type = olib_indirect_link_order;
  order->u.indirect.section = input;
  olib_section *sorted = nullptr;
  EXPECT_EQ(elf_link_sort_relocs(s.output, &s.info, &sorted), 0u);
  EXPECT_EQ(sorted, nullptr);
  EXPECT_EQ(link_test::seen.warnings, std::vector<std::string>{"not enough memory to sort relocations"});
}

// The class of a dynamic relocation for the sort: an indirect function by
// its dynamic symbol whatever the type, else by the type; a dynamic symbol
// that cannot be read is reported and the type decides.
TEST(AArch64RelocClass, ByDynamicSymbolThenType) {
  link_test::link_session s;
  olib_section *dynsym = olib_make_section(s.output, ".dynsym");
  ASSERT_NE(dynsym, nullptr);
  // Elf64_Sym: name 0-3, info 4, other 5, shndx 6-7, value 8, size 16.
  std::vector<uint8_t> symbols(3 * 24);
  symbols[24 + 4] = (elfc::STB_GLOBAL << 4) | elfc::STT_GNU_IFUNC;
  symbols[24 + 6] = 1;
  symbols[48 + 4] = (elfc::STB_GLOBAL << 4) | elfc::STT_FUNC;
  symbols[48 + 6] = symbols[48 + 7] = 0xff;  // SHN_XINDEX without an index table
  dynsym->contents = symbols.data();
  dynsym->size = symbols.size();
  elf_hash_table(&s.info)->dynsym = dynsym;
  struct row {
    uint64_t symbol;
    unsigned type, wanted;
    bool reported;
  };
  const row rows[] = {
      {0, 1026, 4, false},  // R_AARCH64_JUMP_SLOT
      {1, 1026, 3, false},  {1, 1025, 3, false},  // GLOB_DAT
      {2, 1026, 4, true},   {0, 1027, 1, false},  // RELATIVE
      {0, 1032, 3, false},  // IRELATIVE
      {0, 1024, 2, false},  // COPY
      {0, 257, 0, false},   // ABS64
      {5, 257, 0, true},    // past the table
  };
  for (const row &r : rows) {
    elf_test::quiet_errors quiet;
    elf_internal_rela rela{0, r.symbol << 32 | r.type, 0};
    EXPECT_EQ(elf64_aarch64_reloc_type_class(&s.info, nullptr, &rela), r.wanted) << r.symbol << " " << r.type;
    EXPECT_EQ(elf_test::messages.find("references nonexistent SHT_SYMTAB_SHNDX section") != std::string::npos,
              r.reported)
        << r.symbol << " " << r.type << ": " << elf_test::messages;
  }
  dynsym->contents = nullptr;
  dynsym->size = 0;
}
