// The AArch64 object hooks: header flags kept once set, mapping-symbol
// names, which symbols may be functions, the header the back end writes,
// the list of sections with AArch64 data, and the local-symbol cache.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "olib/aarch64/elf_aarch64.h"
#include "tests/unit/elf/elf_test_support.h"

namespace {

using elf_test::temp_path;

TEST(AArch64Hooks, HeaderFlagsAndSpecialNames) {
  olib_init();
  std::string path = temp_path("unit_elf_hooks.o");
  olib *obj = olib_openw(path.c_str(), "elf64-littleaarch64");
  ASSERT_TRUE(obj && olib_set_format(obj, olib_object));
  ASSERT_TRUE(obj->target->set_arch_mach(obj, olib_arch_aarch64, 0));
  // Both calls report success, so the result does not tell a caller that the 7 was dropped. The 5
  // must also reach the file: it is read back from the header once the object is reopened.
  EXPECT_TRUE(obj->target->set_private_flags(obj, 5));
  EXPECT_TRUE(obj->target->set_private_flags(obj, 7));
  EXPECT_EQ(elf_elfheader(obj)->e_flags, 5u) << "the first flags stay";

  // A special name is $x or $d, alone or followed by a dot and more text. Letters that run on
  // directly, as in $xfoo, make it an ordinary name.
  struct row {
    const char *name;
    bool special;
  } rows[] = {{"$x", true}, {"$d.12", true}, {"$x.foo", true}, {"$xfoo", false}, {"$q", false}, {"x", false}};
  for (const row &r : rows) {
    olib_symbol s{};
    s.name = r.name;
    EXPECT_EQ(obj->target->is_target_special_symbol(obj, &s), r.special) << r.name;
  }

  olib_section *text = olib_make_section_with_flags(obj, ".text", SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_HAS_CONTENTS);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(elf_aarch64_section_recorded(text));
  // size is the expected return value, and 0 means that the symbol cannot be a function. The name
  // $x rules out the local symbol but not the global one, because mapping symbols are local. The
  // last row has no recorded size and gets 1, which keeps the answer apart from a refusal.
  struct fn {
    const char *what;
    const char *name;
    uint32_t flags;
    uint64_t size;
  } fns[] = {{"local mapping symbol", "$x", SYM_LOCAL, 0},
             {"global named $x", "$x", SYM_GLOBAL, 1},
             {"object", "o", SYM_GLOBAL | SYM_OBJECT, 0},
             {"function without size", "f", SYM_GLOBAL | SYM_FUNCTION, 1}};
  for (const fn &f : fns) {
    olib_symbol *s = obj->target->make_empty_symbol(obj);
    s->name = f.name;
    s->section = text;
    s->flags = f.flags;
    uint64_t off = 99;
    EXPECT_EQ(elf64_aarch64_maybe_function_sym(s, text, &off), f.size) << f.what;
  }
  olib_set_section_size(text, 4);
  const uint8_t nop[4] = {0x1f, 0x20, 0x03, 0xd5};
  ASSERT_TRUE(olib_set_section_contents(obj, text, nop, 0, 4));
  ASSERT_TRUE(olib_close(obj));
  EXPECT_FALSE(elf_aarch64_section_recorded(text)) << "closing takes the sections off the list";

  obj = olib_openr(path.c_str(), nullptr);
  ASSERT_TRUE(obj && olib_check_format(obj, olib_object));
  EXPECT_EQ(elf_elfheader(obj)->e_machine, 183u);
  EXPECT_EQ(elf_elfheader(obj)->e_ident[elfc::EI_ABIVERSION], 0u);
  EXPECT_EQ(elf_elfheader(obj)->e_flags, 5u);
  EXPECT_STREQ(obj->target->name, "elf64-littleaarch64");
  const size_t open_count = elf_aarch64_recorded_section_count();
  olib_close(obj);

  // The same object with its last section's name out of the name table: the
  // reader makes the sections before it, then refuses the file. Those
  // sections go with the refused try, and so must their list entries.
  std::FILE *f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string bytes;
  for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(char(c));
  std::fclose(f);
  // Reads an n-byte little-endian number from the highest byte down, so the bytes 40 00 give 0x40.
  // The cast to uint8_t keeps bytes of 0x80 and above from being sign-extended.
  auto field = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | uint8_t(bytes[at + size_t(i)]);
    return v;
  };
  // These are the places of e_shoff, e_shentsize and e_shnum in a 64-bit ELF header.
  const uint64_t shoff = field(0x28, 8), shentsize = field(0x3a, 2), shnum = field(0x3c, 2);
  ASSERT_GT(shnum, 2u);
  ASSERT_LE(shoff + shnum * shentsize, bytes.size());
  // The name offset is the first four bytes of a section header; it becomes 0xf0f0f0f0, far past
  // the end of the name table.
  for (size_t i = 0; i < 4; i++) bytes[shoff + (shnum - 1) * shentsize + i] = char(0xf0);
  const std::string cut = temp_path("unit_elf_hooks_bad_name.o");
  f = std::fopen(cut.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);

  const size_t before = elf_aarch64_recorded_section_count();
  EXPECT_LT(before, open_count) << "closing took the object's sections off the list";
  obj = olib_openr(cut.c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  EXPECT_FALSE(olib_check_format(obj, olib_object));
  // Checked before the close as well as after it: the entries have to go with the refusal and not
  // wait for the close.
  EXPECT_EQ(elf_aarch64_recorded_section_count(), before) << "a refused file leaves nothing on the list";
  olib_close(obj);
  EXPECT_EQ(elf_aarch64_recorded_section_count(), before);
  std::remove(cut.c_str());
  std::remove(path.c_str());
}

// Sections leave the list wherever they stand in it: objects closed in any
// order take exactly their own sections off, whatever their section chains
// still show (a shared object's list is cleared, a dropped section leaves
// the chain), and an object opened later has all its sections on it.
TEST(AArch64Hooks, SectionListAcrossObjects) {
  olib_init();
  const std::string path = temp_path("unit_elf_hooks_list.o");
  olib *out = olib_openw(path.c_str(), "elf64-littleaarch64");
  ASSERT_TRUE(out && olib_set_format(out, olib_object));
  ASSERT_TRUE(out->target->set_arch_mach(out, olib_arch_aarch64, 0));
  olib_section *made[3];
  const char *names[3] = {".text.a", ".text.b", ".data"};
  for (int i = 0; i < 3; i++) {
    made[i] = olib_make_section_with_flags(out, names[i], SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS);
    ASSERT_NE(made[i], nullptr);
    olib_set_section_size(made[i], 4);
  }
  // Writing contents starts the output: no section can be made after.
  const uint8_t word[4] = {1, 2, 3, 4};
  for (olib_section *sec : made) ASSERT_TRUE(olib_set_section_contents(out, sec, word, 0, 4));
  ASSERT_TRUE(olib_close(out));

  const size_t start = elf_aarch64_recorded_section_count();
  olib *objs[3];
  for (olib *&obj : objs) {
    obj = olib_openr(path.c_str(), nullptr);
    ASSERT_TRUE(obj && olib_check_format(obj, olib_object));
  }
  // The division would hide an uneven count, so the second assertion multiplies back. At least
  // three sections are expected, the ones written above, which leaves room for others the reader
  // may make.
  const size_t per_object = (elf_aarch64_recorded_section_count() - start) / 3;
  ASSERT_GE(per_object, 3u);
  ASSERT_EQ(elf_aarch64_recorded_section_count(), start + 3 * per_object);
  // Sees just what the chain still shows, so a section dropped from it goes unnoticed here; the
  // counts compared below cover that.
  auto all_recorded = [](olib *obj) {
    for (olib_section *s = obj->sections; s != nullptr; s = s->next)
      if (!elf_aarch64_section_recorded(s)) return false;
    return true;
  };
  olib_section_list_clear(objs[1]);
  olib_section *dropped = objs[0]->sections;
  // Takes the first section off the chain by hand: the new first one loses its back link and the
  // count goes down, which keeps the chain consistent. dropped->next exists because there are at
  // least three sections.
  objs[0]->sections = dropped->next;
  objs[0]->sections->prev = nullptr;
  objs[0]->section_count--;
  EXPECT_TRUE(elf_aarch64_section_recorded(dropped));
  EXPECT_EQ(elf_aarch64_recorded_section_count(), start + 3 * per_object);
  // The object with the cleared list closes first, then the one with the dropped section, then the
  // untouched one. The count must fall by per_object each time, even where the chain shows fewer
  // sections.
  for (int closing : {1, 0, 2}) {
    ASSERT_TRUE(olib_close(objs[closing]));
    objs[closing] = nullptr;
    size_t open = 0;
    for (olib *obj : objs)
      if (obj != nullptr) {
        open++;
        EXPECT_TRUE(all_recorded(obj)) << "closing object " << closing;
      }
    EXPECT_EQ(elf_aarch64_recorded_section_count(), start + open * per_object) << "closing object " << closing;
  }
  olib *again = olib_openr(path.c_str(), nullptr);
  ASSERT_TRUE(again && olib_check_format(again, olib_object));
  EXPECT_TRUE(all_recorded(again));
  EXPECT_EQ(elf_aarch64_recorded_section_count(), start + per_object);
  ASSERT_TRUE(olib_close(again));
  EXPECT_EQ(elf_aarch64_recorded_section_count(), start);
  std::remove(path.c_str());
}

// A core file whose note lies past its end: the reader makes the sections
// of the segments before the note, then refuses the file, and those
// sections go with their try. A sound core file's sections stay on the list
// until it closes.
TEST(AArch64Hooks, SectionListAndCoreFiles) {
  olib_init();
  auto put = [](std::string &b, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b[at + size_t(i)] = char(v >> (8 * i));
  };
  struct row {
    const char *what;
    uint64_t note_size;
    bool recognised;
  } rows[] = {{"note past the end", 0x10000, false}, {"sound", 0, true}};
  for (const row &r : rows) {
    // The headers take 0x40 + 2 * 56 = 0xb0 bytes, the load segment lies at 0x100 to 0x110, and
    // the note starts at 0x110. A note of 0x10000 bytes runs far past the end at 0x120.
    std::string b(0x120, '\0');
    // The literal is split because a hex escape takes as many hex digits as follow, and the E of
    // ELF is one. The three bytes after ELF say 64-bit, little-endian, version 1.
    b.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
    put(b, 0x10, 4, 2);    // ET_CORE
    put(b, 0x12, 183, 2);  // EM_AARCH64
    put(b, 0x14, 1, 4);
    put(b, 0x20, 0x40, 8);  // e_phoff
    put(b, 0x34, 0x40, 2);  // e_ehsize
    put(b, 0x36, 56, 2);    // e_phentsize
    put(b, 0x38, 2, 2);     // e_phnum
    // Program headers as 8-byte words. The first packs two 4-byte fields, type below and flags
    // above: type 1 is a load segment with flags 5, type 4 a note. Then come file offset, two
    // addresses, file size and memory size; the seventh word, the alignment, stays 0.
    const uint64_t phdrs[2][6] = {{1 | 5ull << 32, 0x100, 0x400000, 0, 0x10, 0x10},
                                  {4, 0x110, 0, 0, r.note_size, 0}};
    for (int i = 0; i < 2; i++)
      for (int f = 0; f < 6; f++) put(b, 0x40 + 56 * size_t(i) + 8 * size_t(f), phdrs[i][f], 8);
    const std::string path = temp_path("unit_elf_hooks_core");
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);

    const size_t before = elf_aarch64_recorded_section_count();
    olib *core = olib_openr(path.c_str(), nullptr);
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(olib_check_format(core, olib_core), r.recognised) << r.what;
    if (r.recognised) {
      EXPECT_STREQ(core->target->name, "elf64-littleaarch64");
      EXPECT_GE(core->section_count, 1u);
      EXPECT_EQ(elf_aarch64_recorded_section_count(), before + core->section_count) << r.what;
      for (olib_section *s = core->sections; s != nullptr; s = s->next) EXPECT_TRUE(elf_aarch64_section_recorded(s));
    } else {
      EXPECT_EQ(elf_aarch64_recorded_section_count(), before) << r.what;
    }
    olib_close(core);
    EXPECT_EQ(elf_aarch64_recorded_section_count(), before) << r.what;
    std::remove(path.c_str());
  }
}

// An object with 40 local symbols whose values are 4 times their index.
std::string write_symbols(const char *name) {
  std::string path = temp_path(name);
  olib *obj = olib_openw(path.c_str(), "elf64-littleaarch64");
  olib_set_format(obj, olib_object);
  olib_section *data = olib_make_section_with_flags(obj, ".data", SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS);
  olib_set_section_size(data, 160);
  // Static storage leaves syms[40] null behind the 40 symbols. A second call overwrites both
  // arrays, which works because the first call has closed its object by then.
  static olib_symbol *syms[41];
  static std::string names[40];
  for (int i = 0; i < 40; i++) {
    names[i] = "s" + std::to_string(i + 1);
    syms[i] = obj->target->make_empty_symbol(obj);
    syms[i]->name = names[i].c_str();
    syms[i]->section = data;
    // Index 0 of an ELF symbol table is the null symbol, so syms[i] ends up at index i + 1, and
    // its value is 4 times that.
    syms[i]->value = 4 * uint64_t(i + 1);
    syms[i]->flags = SYM_LOCAL;
  }
  olib_set_symtab(obj, syms, 40);
  uint8_t zeros[160] = {};
  olib_set_section_contents(obj, data, zeros, 0, 160);
  olib_close(obj);
  return path;
}

TEST(ElfSymCache, SlotsByIndexModulo32) {
  olib_init();
  std::string p1 = write_symbols("unit_elf_cache1.o"), p2 = write_symbols("unit_elf_cache2.o");
  olib *a = olib_openr(p1.c_str(), nullptr);
  olib *b = olib_openr(p2.c_str(), nullptr);
  ASSERT_TRUE(a && b && olib_check_format(a, olib_object) && olib_check_format(b, olib_object));
  sym_cache cache{};
  elf_internal_sym *s5 = olib_sym_from_r_symndx(&cache, a, 5);
  ASSERT_NE(s5, nullptr);
  EXPECT_EQ(s5->st_value, 20u);
  // 37 modulo 32 is 5, so this lookup overwrites what s5 points to. That is why the value of s5 is
  // checked before it; from here on both pointers show symbol 37, with value 4 * 37 = 148.
  elf_internal_sym *s37 = olib_sym_from_r_symndx(&cache, a, 37);
  ASSERT_NE(s37, nullptr);
  EXPECT_EQ(s37, s5) << "indices 5 and 37 share a slot";
  EXPECT_EQ(s37->st_value, 148u);
  EXPECT_EQ(cache.indx[5], 37u);
  // Both files hold the same symbols, so the value 24 does not tell which object it came from;
  // cache.obj does. Index 6 uses slot 6, yet slot 5 is emptied too, or a later lookup of 37 in b
  // would be answered from a.
  EXPECT_EQ(olib_sym_from_r_symndx(&cache, b, 6)->st_value, 24u);
  EXPECT_EQ(cache.obj, b);
  EXPECT_EQ(cache.indx[5], ~uint64_t(0)) << "another object empties the cache";
  olib_close(a);
  olib_close(b);
  std::remove(p1.c_str());
  std::remove(p2.c_str());
}

}  // namespace
