// Object and link hooks of the x86-64 vectors taken one by one: the large
// common section and its symbol index, the program headers the large data
// sections add, the refusal of relocations of the other ELF class, and the
// hash-section choice for functions reached only through a PLT entry.
#include <gtest/gtest.h>

#include <string>

#include "olib/elf/elf_link.h"
#include "olib/x86/elf_x86.h"
#include "olib/targets.h"
#include "olib/x86/elf_x86_link.h"

namespace {

struct scratch_object {
  olib *obj;
  explicit scratch_object(const char *target, const char *name) {
    std::string path = std::string(TEST_BUILD_DIR) + "/x86-hooks-" + name + ".o";
    obj = olib_openw(path.c_str(), target);
    if (obj) olib_set_format(obj, olib_object);
  }
  ~scratch_object() {
    if (obj) olib_close_all_done(obj);
  }
};

TEST(X86Hooks, LargeCommonSymbolsAndSections) {
  olib_init();
  elf_internal_sym sym{};
  sym.st_shndx = elfc::SHN_COMMON;
  EXPECT_TRUE(elf_x86_64_common_definition(&sym));
  sym.st_shndx = SHN_X86_64_LCOMMON;
  EXPECT_TRUE(elf_x86_64_common_definition(&sym));
  sym.st_shndx = elfc::SHN_ABS;
  EXPECT_FALSE(elf_x86_64_common_definition(&sym));

  EXPECT_EQ(elf_x86_64_common_section_index(&_olib_elf_large_com_section), SHN_X86_64_LCOMMON);
  EXPECT_EQ(elf_x86_64_common_section_index(olib_com_section_ptr), elfc::SHN_COMMON);
  EXPECT_EQ(elf_x86_64_common_section(&_olib_elf_large_com_section), &_olib_elf_large_com_section);
  EXPECT_EQ(elf_x86_64_common_section(olib_com_section_ptr), olib_com_section_ptr);
  EXPECT_TRUE(olib_is_com_section(&_olib_elf_large_com_section));

  // A section of an object that has the large flag is a large common's.
  scratch_object out("elf64-x86-64", "lcomm");
  ASSERT_NE(out.obj, nullptr);
  olib_section *lcomm = olib_make_section_with_flags(out.obj, "LARGE_COMMON", SEC_ALLOC | SEC_IS_COMMON);
  ASSERT_NE(lcomm, nullptr);
  EXPECT_EQ(elf_x86_64_common_section_index(lcomm), elfc::SHN_COMMON);
  elf_section_data_of(lcomm)->this_hdr.sh_flags |= SHF_X86_64_LARGE;
  EXPECT_EQ(elf_x86_64_common_section_index(lcomm), SHN_X86_64_LCOMMON);
  EXPECT_EQ(elf_x86_64_common_section(lcomm), &_olib_elf_large_com_section);

  int index = 0;
  EXPECT_TRUE(elf_x86_64_elf_section_from_olib_section(out.obj, &_olib_elf_large_com_section, &index));
  EXPECT_EQ(unsigned(index), SHN_X86_64_LCOMMON);
  EXPECT_FALSE(elf_x86_64_elf_section_from_olib_section(out.obj, lcomm, &index));

  // A canonical symbol read with the large common index.
  elf_symbol_type esym{};
  esym.internal_elf_sym.st_shndx = SHN_X86_64_LCOMMON;
  esym.internal_elf_sym.st_size = 48;
  esym.symbol.section = olib_abs_section_ptr;
  esym.symbol.flags = SYM_GLOBAL;
  elf_x86_64_symbol_processing(out.obj, &esym.symbol);
  EXPECT_EQ(esym.symbol.section, &_olib_elf_large_com_section);
  EXPECT_EQ(esym.symbol.value, 48u);
  EXPECT_EQ(esym.symbol.flags & SYM_GLOBAL, 0u);
}

TEST(X86Hooks, LargeDataSectionsAddProgramHeaders) {
  olib_init();
  struct row {
    const char *what;
    bool lrodata, ldata;
    uint32_t flags;
    int want;
  } rows[] = {
      {"none", false, false, SEC_ALLOC | SEC_LOAD, 0},
      {".lrodata", true, false, SEC_ALLOC | SEC_LOAD, 1},
      {"both", true, true, SEC_ALLOC | SEC_LOAD, 2},
      {"both, not loaded", true, true, SEC_ALLOC, 0},
  };
  for (const row &r : rows) {
    scratch_object out("elf64-x86-64", "phdrs");
    ASSERT_NE(out.obj, nullptr);
    if (r.lrodata) ASSERT_NE(olib_make_section_with_flags(out.obj, ".lrodata", r.flags), nullptr);
    if (r.ldata) ASSERT_NE(olib_make_section_with_flags(out.obj, ".ldata", r.flags), nullptr);
    EXPECT_EQ(elf_x86_64_additional_program_headers(out.obj, nullptr), r.want) << r.what;
  }
}

TEST(X86Hooks, RelocationsOfTheOtherClassAreRefused) {
  olib_init();
  const olib_target *x86_64 = olib_find_target("elf64-x86-64", nullptr);
  const olib_target *x32 = olib_find_target("elf32-x86-64", nullptr);
  const olib_target *i386 = olib_find_target("elf32-i386", nullptr);
  ASSERT_TRUE(x86_64 && x32 && i386);
  EXPECT_TRUE(elf_x86_64_relocs_compatible(x86_64, x86_64));
  EXPECT_TRUE(elf_x86_64_relocs_compatible(x32, x32));
  EXPECT_FALSE(elf_x86_64_relocs_compatible(x32, x86_64));
  EXPECT_FALSE(elf_x86_64_relocs_compatible(x86_64, x32));
  EXPECT_FALSE(elf_x86_64_relocs_compatible(i386, x86_64));
}

TEST(X86Hooks, FunctionsReachedOnlyThroughThePltAreNotHashed) {
  olib_init();
  scratch_object out("elf64-x86-64", "hash");
  ASSERT_NE(out.obj, nullptr);
  olib_section *text = olib_make_section_with_flags(out.obj, ".text", SEC_ALLOC | SEC_CODE);
  ASSERT_NE(text, nullptr);
  text->output_section = text;
  elf_x86_link_hash_entry e{};
  elf_link_hash_entry &h = e.elf;
  h.root.type = olib_link_hash_defined;
  h.root.u.def.section = text;
  h.plt.offset = 16;
  h.def_dynamic = 1;
  EXPECT_FALSE(_olib_x86_elf_hash_symbol(&h));
  h.pointer_equality_needed = 1;
  EXPECT_TRUE(_olib_x86_elf_hash_symbol(&h));
  h.pointer_equality_needed = 0;
  h.def_regular = 1;
  EXPECT_TRUE(_olib_x86_elf_hash_symbol(&h));
  h.def_regular = 0;
  h.plt.offset = ~uint64_t(0);
  EXPECT_TRUE(_olib_x86_elf_hash_symbol(&h));
}

}  // namespace
