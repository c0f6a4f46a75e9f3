// The relocatable writer's numbering, layout and symbol order, read back
// through the library: the section numbering of an object with relocations
// on its second section, the file offsets of .text and .data, the order
// null/locals/section symbols/globals with the relocation's symbol index,
// and the value (alignment) and size of common symbols.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "olib/elf/elf_olib.h"
#include "tests/unit/elf/elf_test_support.h"

namespace {

// Removes the file when the test ends, also when a failed ASSERT returns early.
struct written {
  std::string path;
  ~written() { std::remove(path.c_str()); }
};

// Builds an object with an empty section, relocated code and unsorted symbols, closes it, and
// reopens the file to check sections, symbols and the relocation in turn.
TEST(ElfWriter, NumberingLayoutAndSymbolOrder) {
  olib_init();
  written w{elf_test::temp_path("unit_elf_writer.o")};
  olib *obj = olib_openw(w.path.c_str(), "elf64-littleaarch64");
  ASSERT_TRUE(obj && olib_set_format(obj, olib_object));
  obj->target->set_arch_mach(obj, olib_arch_aarch64, 0);
  const uint32_t code = SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_READONLY | SEC_HAS_CONTENTS;
  olib_section *first = olib_make_section_with_flags(obj, ".rodata", SEC_ALLOC | SEC_LOAD | SEC_READONLY |
                                                                        SEC_DATA | SEC_HAS_CONTENTS);
  olib_section *text = olib_make_section_with_flags(obj, ".text", code);
  olib_section *data = olib_make_section_with_flags(obj, ".data", SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_HAS_CONTENTS);
  // Alignments are given as powers of two: 1, 4 and 8 bytes.
  first->alignment_power = 0;
  text->alignment_power = 2;
  data->alignment_power = 3;
  // .rodata takes section number 1 but no bytes, so .text is number 2 and still starts right after
  // the file header.
  olib_set_section_size(first, 0);
  olib_set_section_size(text, 16);
  olib_set_section_size(data, 8);

  auto sym = [&](const char *name, olib_section *sec, uint64_t value, uint32_t flags) {
    return elf_test::make_symbol(obj, name, sec, value, flags);
  };
  static olib_symbol *syms[7];
  syms[0] = sym("a", text, 0, SYM_LOCAL);
  syms[1] = sym("b", text, 4, SYM_GLOBAL);
  syms[2] = sym("c", data, 0, SYM_LOCAL);
  // For a common symbol the value passed in is its size; the file holds the size in st_size and
  // the alignment in st_value.
  syms[3] = sym("c5", olib_com_section_ptr, 5, SYM_GLOBAL);
  syms[4] = sym("c4", olib_com_section_ptr, 4, SYM_GLOBAL);
  syms[5] = sym("c40", olib_com_section_ptr, 40, SYM_GLOBAL);
  syms[6] = nullptr;
  ASSERT_TRUE(olib_set_symtab(obj, syms, 6));
  // The target is .data's own section symbol, which is not among syms, so the writer has to supply
  // it and number it.
  static olib_reloc reloc{data->symbol_ptr_ptr(), 0, 0, olib_reloc_type_lookup(obj, OLIB_RELOC_AARCH64_CALL26)};
  static olib_reloc *relocs[2] = {&reloc, nullptr};
  obj->target->set_reloc(obj, text, relocs, 1);
  // Both flags are set before the first contents are written, since that lays the file out and
  // .rela.text must be numbered by then.
  text->flags |= SEC_RELOC;
  obj->flags |= OLIB_HAS_RELOC;
  const uint8_t zeros[16] = {};
  ASSERT_TRUE(olib_set_section_contents(obj, text, zeros, 0, 16));
  ASSERT_TRUE(olib_set_section_contents(obj, data, zeros, 0, 8));
  ASSERT_TRUE(olib_close(obj));

  obj = olib_openr(w.path.c_str(), nullptr);
  ASSERT_TRUE(obj && olib_check_format(obj, olib_object));
  std::vector<std::string> names;
  for (unsigned i = 0; i < elf_numsections(obj); i++)
    names.push_back(i ? olib_elf_string_from_elf_section(obj, elf_elfheader(obj)->e_shstrndx,
                                                         elf_elfsections(obj)[i]->sh_name)
                      : "");
  EXPECT_EQ(names, (std::vector<std::string>{"", ".rodata", ".text", ".rela.text", ".data", ".symtab", ".strtab",
                                             ".shstrtab"}));
  EXPECT_EQ(elf_elfheader(obj)->e_shnum, 8u);
  EXPECT_EQ(elf_elfheader(obj)->e_shstrndx, 7u);
  EXPECT_EQ(elf_elfsections(obj)[2]->sh_offset, 0x40u) << ".text after the file header";
  // 0x40 plus the 16 bytes of .text is 0x50, already a multiple of 8, so no padding is needed.
  EXPECT_EQ(elf_elfsections(obj)[4]->sh_offset, 0x50u) << ".data aligned to 8 after .text";
  uint64_t rela_off = elf_elfsections(obj)[3]->sh_offset;
  // File order differs from numbering here: .rela.text is section 3, yet its contents come after
  // those of section 6.
  EXPECT_GT(rela_off, elf_elfsections(obj)[6]->sh_offset) << "relocations after .strtab";
  EXPECT_GT(elf_elfsections(obj)[7]->sh_offset, rela_off) << ".shstrtab after the relocations";
  EXPECT_EQ(elf_elfheader(obj)->e_shoff % 8, 0u);

  elf_internal_shdr *symtab = &elf_tdata(obj)->symtab_hdr;
  // A 64-bit ELF symbol entry takes 24 bytes; the count includes the null symbol at index 0.
  size_t count = symtab->sh_size / 24;
  std::vector<elf_internal_sym> isyms(count);
  ASSERT_TRUE(olib_elf_get_elf_syms(obj, symtab, count, 0, isyms.data(), nullptr, nullptr));
  std::vector<std::string> order;
  for (size_t i = 1; i < count; i++) order.push_back(olib_elf_sym_name(obj, symtab, &isyms[i], nullptr));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", ".rodata", ".text", ".data", "b", "c5", "c4", "c40"}));
  // The null symbol is 0, "a" and "c" are 1 and 2, and the three section symbols 3 to 5, so
  // globals begin at 6.
  EXPECT_EQ(symtab->sh_info, 6u) << "the first global";
  EXPECT_EQ(isyms[3].st_name, 0u) << "section symbols are unnamed";
  // The alignment is the size rounded up to a power of two, but no more than 16 here: 5 gives 8, 4
  // gives 4, and 40 gives 16 rather than 64.
  struct common {
    size_t index;
    uint64_t value, size;
  } commons[] = {{7, 8, 5}, {8, 4, 4}, {9, 16, 40}};
  // order leaves out the null symbol, so the name of symbol n is at n - 1.
  for (const common &c : commons) {
    EXPECT_EQ(isyms[c.index].st_value, c.value) << order[c.index - 1];
    EXPECT_EQ(isyms[c.index].st_size, c.size) << order[c.index - 1];
    EXPECT_EQ(isyms[c.index].st_shndx, elfc::SHN_COMMON) << order[c.index - 1];
  }
  std::vector<olib_symbol *> canon(count + 1);
  ASSERT_EQ(obj->target->canonicalize_symtab(obj, canon.data()), int64_t(count - 1));
  std::vector<olib_reloc *> rel(4);
  ASSERT_EQ(obj->target->canonicalize_reloc(obj, olib_get_section_by_name(obj, ".text"), rel.data(), canon.data()), 1);
  EXPECT_STREQ((*rel[0]->sym_ptr_ptr)->name, ".data");
  // canon also lacks the null symbol, so position 4 in it is symbol 5 of the file, which is .data
  // after "a", "c", .rodata and .text.
  EXPECT_EQ(rel[0]->sym_ptr_ptr - canon.data() + 1, 5) << "the relocation uses the .data section symbol";
  olib_close(obj);
}

}  // namespace
