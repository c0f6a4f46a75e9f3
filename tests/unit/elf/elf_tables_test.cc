// ELF string tables with suffix merging, the special-section names, the
// symbol hashes, local-label names and the build-id checksum of an object.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "olib/elf/elf_olib.h"
#include "tests/unit/elf/elf_test_support.h"

namespace {

// Adds strings of which some are tails of others, drops one, finalizes, and compares the size and
// offsets with a layout worked out by hand. Indices are handed out while strings are added; byte
// offsets are asked for only after the finalize.
TEST(ElfStrtab, SuffixMergingAndOffsets) {
  elf_strtab *t = _olib_elf_strtab_init();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(_olib_elf_strtab_add(t, "", false), 0u);
  size_t d = _olib_elf_strtab_add(t, "d", false);
  size_t bcd = _olib_elf_strtab_add(t, "bcd", false);
  size_t abcd = _olib_elf_strtab_add(t, "abcd", false);
  size_t abc = _olib_elf_strtab_add(t, "abc", true);
  EXPECT_EQ(_olib_elf_strtab_add(t, "abc", false), abc) << "a string has one index";
  // Both adds of "abc" count: adding a known string takes another reference to its entry instead
  // of making a new one.
  EXPECT_EQ(_olib_elf_strtab_refcount(t, abc), 2u);
  size_t xbc = _olib_elf_strtab_add(t, "xbc", false);
  size_t gone = _olib_elf_strtab_add(t, "gone", false);
  // "gone" loses its only reference before the finalize, so its five bytes must be missing from
  // the size checked below.
  _olib_elf_strtab_delref(t, gone);
  _olib_elf_strtab_finalize(t);
  // NUL, "abcd", NUL, "abc", NUL, "xbc", NUL
  EXPECT_EQ(_olib_elf_strtab_size(t), 14u);
  struct row {
    const char *what;
    size_t idx;
    uint64_t offset;
  } rows[] = {{"abcd", abcd, 1}, {"bcd inside abcd", bcd, 2}, {"d inside abcd", d, 4},
              {"abc alone", abc, 6}, {"xbc alone", xbc, 10}};
  // "abcd" takes bytes 1 to 4 and its NUL byte 5, which puts "bcd" at 2 and "d" at 4. "abc" begins
  // "abcd" but does not end it, so it needs its own bytes from 6, and "xbc" follows at 10 with its
  // NUL at 13.
  for (const row &r : rows) EXPECT_EQ(_olib_elf_strtab_offset(t, r.idx), r.offset) << r.what;
  _olib_elf_strtab_offset(t, abc);
  _olib_elf_strtab_free(t);

  // With nothing added, only the leading NUL remains, hence a size of 1.
  elf_strtab *empty = _olib_elf_strtab_init();
  _olib_elf_strtab_finalize(empty);
  EXPECT_EQ(_olib_elf_strtab_size(empty), 1u);
  _olib_elf_strtab_free(empty);
}

// A text appended without the lookup, and added again, is stored once, where
// its first entry came; a tail of it appended lands inside it.
TEST(ElfStrtab, AppendedTextsShareTheirBytes) {
  elf_strtab *t = _olib_elf_strtab_init();
  EXPECT_EQ(_olib_elf_strtab_append(t, ""), 0u);
  const size_t beta = _olib_elf_strtab_append(t, "beta");
  const size_t alpha = _olib_elf_strtab_add(t, "alpha", false);
  const size_t beta_again = _olib_elf_strtab_add(t, "beta", false);
  // Whether an append gives a new index or an old one is left open: only the offsets are compared,
  // and those must agree for equal texts.
  const size_t alpha_appended = _olib_elf_strtab_append(t, "alpha");
  const size_t ta = _olib_elf_strtab_append(t, "ta");
  const size_t beta_twice = _olib_elf_strtab_append(t, "beta");
  // An appended text is the table's own: the caller's may go.
  char scratch[8] = "gamma";
  const size_t gamma = _olib_elf_strtab_append(t, scratch);
  // Overwrites the five letters but keeps the terminator, so a table that still pointed at scratch
  // would give "xxxxx" in the string check below.
  std::memset(scratch, 'x', 5);
  _olib_elf_strtab_finalize(t);
  // NUL, "beta", NUL, "alpha", NUL, "gamma", NUL
  EXPECT_EQ(_olib_elf_strtab_size(t), 18u);
  EXPECT_STREQ(_olib_elf_strtab_str(t, gamma, nullptr), "gamma");
  struct row {
    const char *what;
    size_t idx;
    uint64_t offset;
  } rows[] = {{"beta first", beta, 1},           {"alpha", alpha, 6},          {"beta looked up", beta_again, 1},
              {"alpha appended", alpha_appended, 6}, {"ta inside beta", ta, 3}, {"beta appended again", beta_twice, 1},
              {"gamma, copied", gamma, 12}};
  // "beta" fills 1 to 4, so its tail "ta" is at 3; "alpha" follows the NUL at 5 and starts at 6,
  // and "gamma" follows the NUL at 11 and starts at 12.
  for (const row &r : rows) EXPECT_EQ(_olib_elf_strtab_offset(t, r.idx), r.offset) << r.what;
  _olib_elf_strtab_free(t);
}

// Thousands of strings over a two-letter alphabet, so that tails are shared
// beyond the first eight reversed bytes, or over a wider one whose letters
// differ in every bit, so that the sort meets several last bytes in one of
// its parts: each keeps its index as the lookup table grows, one appended
// without the lookup (-1 none, else from that many strings on) and added
// again shares its bytes with the second entry, the table holds each string
// at its offset, and it is exactly as large as the strings that end no
// other string.
struct many_strings {
  int appended_from;
  const char *alphabet;
};

class ElfStrtabMany : public ::testing::TestWithParam<many_strings> {};

// Enters generated strings, enters them all a second time, finalizes, and checks the result
// against a brute-force model: the expected size comes from comparing every pair of strings, and
// the contents are rebuilt byte by byte from the offsets the table reports.
TEST_P(ElfStrtabMany, SuffixMergingOfManyStrings) {
  std::vector<std::string> strings;
  // A fixed seed gives the same strings in every run, so a failure can be repeated. The arithmetic
  // is unsigned and wraps by definition.
  uint32_t seed = 12345;
  for (int i = 0; i < 3000; i++) {
    seed = seed * 1103515245u + 12345u;
    // Lengths run from 1 to 20. The upper half of the seed is used because the low bits of such a
    // generator repeat after short periods.
    const size_t len = 1 + (seed >> 16) % 20;
    const std::string_view alphabet = GetParam().alphabet;
    std::string s;
    for (size_t k = 0; k < len; k++) {
      seed = seed * 1103515245u + 12345u;
      s += alphabet[(seed >> 16) % alphabet.size()];
    }
    // Short strings come up repeatedly over two letters. They are kept once, because the size
    // computed below counts each entry of the list as a separate string.
    if (std::find(strings.begin(), strings.end(), s) == strings.end()) strings.push_back(s);
  }
  elf_strtab *t = _olib_elf_strtab_init();
  std::vector<size_t> idx;
  // Tells whether string i is entered by append: with -1 none is, with 0 all are, and with 700
  // those from index 700 on.
  auto appended = [](size_t i) { return GetParam().appended_from >= 0 && i >= size_t(GetParam().appended_from); };
  // idx.size() is read before the push, so it is the position of the string being entered, and idx
  // stays parallel to strings.
  for (const std::string &s : strings)
    idx.push_back(appended(idx.size()) ? _olib_elf_strtab_append(t, s.c_str()) : _olib_elf_strtab_add(t, s.c_str(), true));
  // Found again once the lookup table has grown several times.
  std::vector<size_t> again(strings.size());
  for (size_t i = 0; i < strings.size(); i++) {
    again[i] = _olib_elf_strtab_add(t, strings[i].c_str(), false);
    // An appended string may get a second index from the lookup, so index equality is demanded
    // only of the others; appended ones are compared by offset after the finalize.
    if (appended(i)) continue;
    ASSERT_EQ(again[i], idx[i]) << strings[i];
    // Gives back the reference the second add took, leaving one, so the string stays in the table
    // when it is finalized.
    _olib_elf_strtab_delref(t, idx[i]);
  }
  _olib_elf_strtab_finalize(t);
  // The leading NUL counts for one byte; each string that ends no other then adds its length and a
  // terminator. Of "ab" and "bab", only "bab" adds anything, namely 4.
  uint64_t want = 1;
  for (const std::string &s : strings) {
    bool inside = false;
    // Only strictly longer strings are candidates. That keeps a string from counting as its own
    // tail, and loses nothing since no two strings are equal.
    for (const std::string &o : strings)
      inside |= o.size() > s.size() && o.compare(o.size() - s.size(), s.size(), s) == 0;
    if (!inside) want += s.size() + 1;
  }
  ASSERT_EQ(_olib_elf_strtab_size(t), want);
  // '?' is in none of the alphabets, so it marks the bytes that no string has claimed yet.
  std::string image(want, '?');
  image[0] = '\0';
  for (size_t i = 0; i < strings.size(); i++) {
    const uint64_t off = _olib_elf_strtab_offset(t, idx[i]);
    if (appended(i)) {
      EXPECT_EQ(_olib_elf_strtab_offset(t, again[i]), off) << strings[i] << " entered twice";
    }
    // Must stop the test on failure: the loop below writes to the image at these offsets and would
    // run past its end.
    ASSERT_LE(off + strings[i].size() + 1, want) << strings[i];
    // Runs up to and including size(), so the terminator is claimed too; a string placed inside
    // another one but not at its end would fail here.
    for (size_t k = 0; k <= strings[i].size(); k++) {
      char &c = image[off + k];
      const char w = k < strings[i].size() ? strings[i][k] : '\0';
      // A byte may be claimed many times as long as each claim wants the same value, which is what
      // sharing a tail means.
      EXPECT_TRUE(c == '?' || c == w) << strings[i] << " overlaps another string at " << off;
      c = w;
    }
  }
  EXPECT_EQ(image.find('?'), std::string::npos) << "bytes that belong to no string";
  _olib_elf_strtab_free(t);
}

// The rows cover looked-up strings only, appended strings only, and both mixed. The last has six
// letters, some above 0x7f, which are negative where char is signed, so a sort that mixes signed
// and unsigned comparison would show.
INSTANTIATE_TEST_SUITE_P(AppendedFrom, ElfStrtabMany,
                         ::testing::Values(many_strings{-1, "ab"}, many_strings{0, "ab"}, many_strings{700, "ab"},
                                           many_strings{700, "ab\x80\xff\x7f\x01"}));

// A table told how many texts are coming, after some came already, finds
// every one again: those before the lookup table was sized and those after.
TEST(ElfStrtab, ExpectedTextsAreFoundAgain) {
  std::vector<std::string> strings;
  for (int i = 0; i < 5000; i++) strings.push_back("sym" + std::to_string(i * 7919));
  elf_strtab *t = _olib_elf_strtab_init();
  std::vector<size_t> idx;
  for (size_t i = 0; i < strings.size(); i++) {
    // 700 strings are in by now and 4300 are still to come; the count given is that of the
    // remaining ones, not the total.
    if (i == 700) _olib_elf_strtab_expect(t, strings.size() - i);
    idx.push_back(_olib_elf_strtab_add(t, strings[i].c_str(), false));
  }
  // The table is deliberately not finalized before this: a final table answers every add with
  // size_t(-1).
  for (size_t i = 0; i < strings.size(); i++)
    ASSERT_EQ(_olib_elf_strtab_add(t, strings[i].c_str(), false), idx[i]) << strings[i];
  _olib_elf_strtab_free(t);
}

// A table of several times the writing block, with a text longer than a
// block and texts stored inside others, is written as its offsets say.
TEST(ElfStrtab, EmittedAcrossBlocks) {
  std::vector<std::string> strings;
  // 100003 is a prime larger than the number of names, so the remainders are all different while
  // their order is scrambled.
  for (int i = 0; i < 30000; i++) strings.push_back("name_" + std::to_string(i * 7919 % 100003));
  // 70003 characters exceed a 64 KiB block of 65536, so this text cannot fit in one; "ong", added
  // next, is its tail.
  strings.push_back(std::string(70000, 'L') + "ong");
  strings.push_back("ong");
  strings.push_back("_1");
  elf_strtab *t = _olib_elf_strtab_init();
  std::vector<size_t> idx;
  for (const std::string &s : strings) idx.push_back(_olib_elf_strtab_add(t, s.c_str(), false));
  _olib_elf_strtab_finalize(t);
  // The handler is passed as a plain function pointer, so the lambda can capture nothing and its
  // counter has to be static.
  static int reports = 0;
  olib_assert_handler_type old = olib_set_assert_handler([](const char *, const char *, const char *, int) { reports++; });
  EXPECT_EQ(_olib_elf_strtab_add(t, "late", false), size_t(-1)) << "a final table takes no more strings";
  // A string the table already holds is refused like a new one, so the two calls make the two
  // reports expected below.
  EXPECT_EQ(_olib_elf_strtab_add(t, strings[0].c_str(), false), size_t(-1));
  olib_set_assert_handler(old);
  EXPECT_EQ(reports, 2);
  const uint64_t size = _olib_elf_strtab_size(t);
  // Makes sure the table really spans more than four blocks, without which the test would not
  // reach the block boundaries.
  ASSERT_GT(size, 4u * 64 * 1024);
  std::string want(size, '?');
  want[0] = '\0';
  for (size_t i = 0; i < strings.size(); i++) {
    const uint64_t off = _olib_elf_strtab_offset(t, idx[i]);
    ASSERT_LE(off + strings[i].size() + 1, size) << strings[i];
    // Copies one character more than the length, taking the terminator that c_str() guarantees.
    // Tails land on bytes that already hold the same text.
    want.replace(off, strings[i].size() + 1, strings[i].c_str(), strings[i].size() + 1);
  }
  // Every byte of the expected image is now known, so the file can be compared whole.
  ASSERT_EQ(want.find('?'), std::string::npos);
  const std::string path = elf_test::temp_path("unit_elf_strtab_emit.bin");
  olib *out = olib_openw(path.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(olib_set_format(out, olib_object));
  ASSERT_TRUE(_olib_elf_strtab_emit(out, t));
  // Closing comes before reading back, so that everything emitted has reached the file.
  olib_close(out);
  _olib_elf_strtab_free(t);
  std::ifstream in(path, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  EXPECT_EQ(got.size(), want.size());
  // Only the position is printed, not the contents, which run to hundreds of kilobytes. This form
  // of mismatch stops at the shorter range, so a truncated file is handled too.
  EXPECT_TRUE(got == want) << "first difference at " << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
}

// The empty string holds index 0, so "a" to "d" get 1 to 4 and the length is 5 at the save. Two
// more strings and an extra reference on "b" (index 2) must all be undone by the restore.
TEST(ElfStrtab, SaveAndRestore) {
  elf_strtab *t = _olib_elf_strtab_init();
  for (const char *s : {"a", "b", "c", "d"}) _olib_elf_strtab_add(t, s, false);
  void *saved = _olib_elf_strtab_save(t);
  EXPECT_EQ(_olib_elf_strtab_len(t), 5u);
  _olib_elf_strtab_add(t, "e", false);
  _olib_elf_strtab_add(t, "f", false);
  _olib_elf_strtab_addref(t, 2);
  _olib_elf_strtab_restore(t, saved);
  // The saved state belongs to the caller, who frees it once the restore has used it.
  std::free(saved);
  EXPECT_EQ(_olib_elf_strtab_len(t), 5u);
  EXPECT_EQ(_olib_elf_strtab_refcount(t, 2), 1u);
  EXPECT_EQ(_olib_elf_strtab_add(t, "c", false), 3u) << "strings before the save are still found";
  // "e" had index 5 before the restore. It gets 5 again because the length fell back to 5, and "f"
  // then follows with 6.
  EXPECT_EQ(_olib_elf_strtab_add(t, "e", false), 5u) << "strings after the save get fresh indices";
  EXPECT_EQ(_olib_elf_strtab_add(t, "f", false), 6u);
  _olib_elf_strtab_free(t);
}

TEST(ElfSpecialSections, NamesGiveTypes) {
  olib_section sec{};
  // The rows probe the matching rules: ".stab.foostr" needs both its start and its "str" ending,
  // ".text.hot" matches where ".textual" does not, ".note.GNU-stack" differs from the other notes,
  // and ".relx" is a REL section only when use_rela is off, while ".rel.dyn" is one even with it
  // on.
  struct row {
    const char *name;
    bool rela;
    int type;  // -1: no row
  } rows[] = {
      {".stabstr", false, elfc::SHT_STRTAB},  {".stab.foostr", false, elfc::SHT_STRTAB},
      {".stab.foo", false, -1},               {".rel.dyn", true, elfc::SHT_REL},
      {".relx", false, elfc::SHT_REL},        {".relx", true, -1},
      {".text.hot", false, elfc::SHT_PROGBITS}, {".textual", false, -1},
      {".tbss.x", false, elfc::SHT_NOBITS},   {".note.gnu.property", false, elfc::SHT_NOTE},
      {".note.GNU-stack", false, elfc::SHT_PROGBITS}, {"text", false, -1},
  };
  olib_init();
  std::string path = elf_test::temp_path("unit_elf_special.o");
  olib *obj = olib_openw(path.c_str(), "elf64-littleaarch64");
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(olib_set_format(obj, olib_object));
  for (const row &r : rows) {
    sec.name = r.name;
    sec.use_rela = r.rela;
    const elf_special_section *s = _olib_elf_get_sec_type_attr(obj, &sec);
    // A null result means no row matched and is mapped to -1, so that both outcomes compare as one
    // number.
    EXPECT_EQ(s ? int(s->type) : -1, r.type) << r.name;
  }
  olib_close(obj);
  std::remove(path.c_str());
}

TEST(ElfNames, HashesAndLocalLabels) {
  EXPECT_EQ(olib_elf_hash(""), 0u);
  // The GNU hash starts from 5381 and the older one from 0, so the empty name returns the bare
  // starting value.
  EXPECT_EQ(olib_elf_gnu_hash(""), 5381u);
  EXPECT_EQ(olib_elf_hash("printf"), 0x077905a6u);
  EXPECT_EQ(olib_elf_gnu_hash("printf"), 0x156b2bb8u);
  // A leading 'L' is not enough: "L1\001" is local, while "L12\002" and "Lfoo" are not.
  struct row {
    const char *name;
    bool local;
  } rows[] = {{".L1", true}, {"..x", true}, {"_.L_x", true}, {"L1\001", true},
              {"L12\002", false}, {"Lfoo", false}, {"main", false}};
  for (const row &r : rows) EXPECT_EQ(_olib_elf_is_local_label_name(nullptr, r.name), r.local) << r.name;
}

// A small object written through the library, for the reader tests here.
std::string write_small_object(const char *name) {
  std::string path = elf_test::temp_path(name);
  olib *obj = olib_openw(path.c_str(), "elf64-littleaarch64");
  olib_set_format(obj, olib_object);
  obj->target->set_arch_mach(obj, olib_arch_aarch64, 0);
  olib_section *text = olib_make_section_with_flags(
      obj, ".text", SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_READONLY | SEC_HAS_CONTENTS);
  olib_set_section_size(text, 8);
  olib_symbol *f = obj->target->make_empty_symbol(obj);
  f->name = "f";
  f->section = text;
  f->flags = SYM_GLOBAL | SYM_FUNCTION;
  // Static storage starts zeroed, so the slot after the one symbol stays null.
  static olib_symbol *syms[2];
  syms[0] = f;
  olib_set_symtab(obj, syms, 1);
  const uint8_t code[8] = {0x1f, 0x20, 0x03, 0xd5, 0xc0, 0x03, 0x5f, 0xd6};
  olib_set_section_contents(obj, text, code, 0, 8);
  // The object is closed before its path is returned, so callers can open it for reading at once;
  // removing the file is left to them.
  olib_close(obj);
  return path;
}

// A checksum callback that ignores the bytes and adds up their lengths in the size_t behind arg,
// which shows how much was fed to the checksum.
void add_bytes(const void *, size_t len, void *arg) { *static_cast<size_t *>(arg) += len; }

TEST(ElfChecksum, FailsWhenContentsCannotBeRead) {
  olib_init();
  std::string path = write_small_object("unit_elf_checksum.o");
  olib *obj = olib_openr(path.c_str(), nullptr);
  ASSERT_TRUE(obj && olib_check_format(obj, olib_object));
  size_t total = 0;
  EXPECT_TRUE(get_elf_backend_data(obj)->s->checksum_contents(obj, add_bytes, &total));
  // The 64-byte ELF file header and the 8 bytes of .text must both be covered, and more besides.
  EXPECT_GT(total, 64u + 8u);
  olib_close(obj);

  // Move .text's contents beyond the end of the file.
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // In a 64-bit ELF header the section header table's file offset is the 8-byte field at 40. Its
  // entries are 64 bytes each and entry 0 is the null section, so entry 1 starts 64 bytes in.
  uint64_t shoff = olib_getl64(bytes.data() + 40);
  unsigned text_index = 1;
  char *text_hdr = bytes.data() + shoff + 64 * text_index;
  // Confirms through the type field at 4 that the entry is a contents section before its file
  // offset, the field at 24, is overwritten.
  ASSERT_EQ(olib_getl32(text_hdr + 4), elfc::SHT_PROGBITS);
  olib_putl64(0x100000, text_hdr + 24);
  std::string bad = path + ".bad";
  std::ofstream(bad, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  auto old = olib_set_error_handler([](const char *, va_list) {});
  obj = olib_openr(bad.c_str(), nullptr);
  // The headers are still intact, so the object must open normally; only reading the contents of
  // .text may fail.
  ASSERT_TRUE(obj && olib_check_format(obj, olib_object));
  total = 0;
  EXPECT_FALSE(get_elf_backend_data(obj)->s->checksum_contents(obj, add_bytes, &total));
  olib_close(obj);
  olib_set_error_handler(old);
  std::remove(path.c_str());
  std::remove(bad.c_str());
}

}  // namespace

// The allocation failure below must come back as a null pointer, also in the
// sanitizer builds.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

TEST(ElfSecondaryRelocs, ContentsThatCannotBeAllocatedAreAnError) {
  olib_init();
  std::string path = elf_test::temp_path("unit_elf_secondary.o");
  olib *obj = olib_openw(path.c_str(), "elf64-littleaarch64");
  ASSERT_TRUE(obj && olib_set_format(obj, olib_object));
  olib_section *text = olib_make_section_with_flags(
      obj, ".text", SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_READONLY | SEC_HAS_CONTENTS);
  olib_section *extra = olib_make_section_with_flags(obj, ".rela.text", SEC_HAS_CONTENTS | SEC_READONLY);
  ASSERT_TRUE(text && extra);
  olib_set_section_size(text, 4);
  olib_set_section_size(extra, 24);
  const uint8_t nop[4] = {0x1f, 0x20, 0x03, 0xd5};
  ASSERT_TRUE(olib_set_section_contents(obj, text, nop, 0, 4));  // lays the file out
  elf_internal_shdr *h = &elf_section_data_of(extra)->this_hdr;
  // Both checks are preconditions: the section has to be a relocation section whose sh_info names
  // .text, or the call below might have nothing to write and prove nothing.
  ASSERT_EQ(h->sh_type, elfc::SHT_RELA);
  ASSERT_EQ(h->sh_info, unsigned(elf_section_index(text)));
  uint64_t size = h->sh_size;
  // 2^62 bytes is more than an allocator can provide, so the request for the contents fails.
  h->sh_size = uint64_t(1) << 62;
  // Clears any earlier error, so the one read after the call must come from the call.
  olib_set_error(olib_error_no_error);
  EXPECT_FALSE(_olib_elf_write_secondary_reloc_section(obj, text));
  EXPECT_EQ(olib_get_error(), olib_error_no_memory);
  // Puts the real size back before the close, which must not meet the huge one.
  h->sh_size = size;
  h->contents = nullptr;
  olib_close(obj);
  std::remove(path.c_str());
}

// A copied secondary relocation section marks the output section it
// applies to, whose relocations are then written with it.
TEST(ElfSecondaryRelocs, CopyingMarksTheTargetsOutputSection) {
  olib_init();
  const uint32_t code = SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_READONLY | SEC_HAS_CONTENTS;
  const uint8_t nop[4] = {0x1f, 0x20, 0x03, 0xd5};
  std::string in_path = elf_test::temp_path("unit_elf_secondary_in.o");
  std::string out_path = elf_test::temp_path("unit_elf_secondary_out.o");
  olib *in = olib_openw(in_path.c_str(), "elf64-littleaarch64");
  olib *out = olib_openw(out_path.c_str(), "elf64-littleaarch64");
  ASSERT_TRUE(in && out && olib_set_format(in, olib_object) && olib_set_format(out, olib_object));
  olib_section *in_text = olib_make_section_with_flags(in, ".text", code);
  olib_section *in_extra = olib_make_section_with_flags(in, ".extra", SEC_HAS_CONTENTS | SEC_READONLY);
  olib_section *out_text = olib_make_section_with_flags(out, ".text", code);
  olib_section *out_extra = olib_make_section_with_flags(out, ".extra", SEC_HAS_CONTENTS | SEC_READONLY);
  ASSERT_TRUE(in_text && in_extra && out_text && out_extra);
  olib_set_section_size(in_text, 4);
  olib_set_section_size(out_text, 4);
  ASSERT_TRUE(olib_set_section_contents(in, in_text, nop, 0, 4));  // lays the file out
  ASSERT_TRUE(olib_set_section_contents(out, out_text, nop, 0, 4));
  // Links the input's .text to the output's; this is how the section named by sh_info in the input
  // can be found in the output.
  in_text->output_section = out_text;
  // The input header is a copy, so the edits below leave the input object alone. The output header
  // is the real one and is therefore saved and put back.
  elf_internal_shdr ihdr = elf_section_data_of(in_extra)->this_hdr;
  ihdr.sh_type = elfc::SHT_SECONDARY_RELOC;
  ihdr.sh_info = unsigned(elf_section_index(in_text));
  elf_internal_shdr *ohdr = &elf_section_data_of(out_extra)->this_hdr;
  const elf_internal_shdr saved = *ohdr;
  const unsigned saved_symtab = elf_tdata(out)->symtab_section;
  // No symbols were set on the output, so a nonzero symbol table index is supplied for the call
  // and the old one restored afterwards.
  elf_tdata(out)->symtab_section = 1;
  EXPECT_FALSE(elf_links(out_text).has_secondary_relocs);
  EXPECT_TRUE(_olib_elf_copy_special_section_fields(in, out, &ihdr, ohdr));
  EXPECT_TRUE(elf_links(out_text).has_secondary_relocs);
  // The mark belongs on the section being relocated, not on the one that holds the relocations.
  EXPECT_FALSE(elf_links(out_extra).has_secondary_relocs);
  elf_tdata(out)->symtab_section = saved_symtab;
  *ohdr = saved;
  // Cuts the link between the two objects before either is closed.
  in_text->output_section = nullptr;
  olib_close(in);
  olib_close(out);
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
}

}  // namespace
