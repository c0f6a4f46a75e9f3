// Object and link hooks of the x86-64 vectors taken one by one: the large
// common section and its symbol index, the program headers the large data
// sections add, the refusal of relocations of the other ELF class, and the
// hash-section choice for functions reached only through a PLT entry, and
// the BND PLT forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "olib/elf/elf_link.h"
#include "olib/x86/elf_x86.h"
#include "olib/targets.h"
#include "olib/x86/elf_x86_link.h"
#include "tests/unit/elf/elf_test_support.h"

namespace {

struct scratch_object {
  olib *obj;
  explicit scratch_object(const char *target, const char *name) {
    std::string path = elf_test::temp_path(std::string("x86-hooks-") + name + ".o");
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
    if (r.lrodata) {
      ASSERT_NE(olib_make_section_with_flags(out.obj, ".lrodata", r.flags), nullptr);
    }
    if (r.ldata) {
      ASSERT_NE(olib_make_section_with_flags(out.obj, ".ldata", r.flags), nullptr);
    }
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

// The BND forms, which only the options record asks for: the lazy
// entry pushes its index and jumps to PLT0 with the bnd prefix, calls go
// through a .plt.sec of "bnd jmp *slot(%rip)" entries, and the PLT0 unwind
// expression counts 5 bytes into an entry.
TEST(X86Hooks, BndPltFormsAndTheirSecondPlt) {
  olib_init();
  const elf_x86_lazy_plt_info &lazy = elf_x86_64_lazy_bnd_plt;
  const elf_x86_non_lazy_plt_info &second = elf_x86_64_non_lazy_bnd_plt;
  ASSERT_EQ(lazy.plt_entry_size, 16u);
  EXPECT_EQ(lazy.plt_entry[lazy.plt_reloc_offset - 1], 0x68);  // push $index
  EXPECT_EQ(lazy.plt_entry[lazy.plt_plt_offset - 2], 0xf2);    // bnd
  EXPECT_EQ(lazy.plt_entry[lazy.plt_plt_offset - 1], 0xe9);    // jmp PLT0
  EXPECT_EQ(lazy.plt_plt_insn_end, lazy.plt_plt_offset + 4);
  EXPECT_EQ(lazy.plt0_entry[lazy.plt0_got2_offset - 3], 0xf2);  // bnd jmp *GOT+16(%rip)
  EXPECT_EQ(lazy.plt0_got2_insn_end, lazy.plt0_got2_offset + 4);
  ASSERT_EQ(second.plt_entry_size, 8u);
  const uint8_t bnd_jmp[] = {0xf2, 0xff, 0x25};
  EXPECT_EQ(std::memcmp(second.plt_entry + second.plt_got_offset - 3, bnd_jmp, 3), 0);
  // The .plt.sec entry holds the GOT field the lazy form names.
  EXPECT_EQ(lazy.plt_got_offset, second.plt_got_offset);
  EXPECT_EQ(lazy.plt_got_insn_size, second.plt_got_insn_size);
  ASSERT_EQ(lazy.eh_frame_plt_size, 64u);
  EXPECT_EQ(lazy.eh_frame_plt[24 + 31], 0x35);  // DW_OP_lit5

  // The setup of a link whose options ask for them.
  scratch_object out("elf64-x86-64", "bnd");
  ASSERT_NE(out.obj, nullptr);
  olib_link_info info{};
  info.output = out.obj;
  info.output_type = type_pde;
  info.hash = out.obj->target->link_hash_table_create(out.obj);
  ASSERT_NE(info.hash, nullptr);
  elf_linker_x86_options options{};
  options.bnd_plt = 1;
  _olib_elf_linker_x86_set_options(&info, &options);
  elf_x86_link_hash_table *htab = elf_x86_link_table(&info);
  ASSERT_NE(htab, nullptr);
  htab->elf.splt = olib_make_section_with_flags(out.obj, ".plt", SEC_ALLOC | SEC_CODE | SEC_LOAD | SEC_READONLY);
  ASSERT_NE(htab->elf.splt, nullptr);
  info.no_generated_unwind_info = 1;
  ASSERT_TRUE(elf_x86_setup_link_sections(out.obj, &info));
  EXPECT_EQ(htab->lazy_plt, &elf_x86_64_lazy_bnd_plt);
  EXPECT_EQ(htab->non_lazy_plt, &elf_x86_64_non_lazy_bnd_plt);
  EXPECT_EQ(htab->plt.plt_entry, elf_x86_64_lazy_bnd_plt.plt_entry);
  ASSERT_NE(htab->plt_second, nullptr);
  EXPECT_STREQ(htab->plt_second->name, ".plt.sec");
  EXPECT_EQ(htab->plt_second->alignment_power, 3u);
  info.hash->hash_table_free(out.obj);
}

}  // namespace
