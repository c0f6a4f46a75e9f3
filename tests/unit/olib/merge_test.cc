// Section merging: shared strings and constants, suffix sharing, alignment,
// offset mapping and the merged contents.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "test_util.h"

namespace {

using olib_test::bare_handle;

std::string g_message;
void capture(const char *fmt, va_list) { g_message = fmt; }

struct merge_input {
  std::string bytes;
  uint32_t flags;      // SEC_STRINGS or 0
  unsigned entsize;
  unsigned alignment_power;
};

// Input sections registered and merged in one group list.
struct merge_fixture {
  std::vector<std::unique_ptr<bare_handle>> objects;
  std::vector<olib_section *> secs;
  std::vector<void *> records;
  void *groups = nullptr;

  explicit merge_fixture(const std::vector<merge_input> &inputs) {
    records.resize(inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
      objects.push_back(std::make_unique<bare_handle>(&binary_vec));
      olib *obj = objects.back()->obj;
      obj->format = olib_object;
      obj->direction = read_direction;
      olib_section *sec = olib_make_section_with_flags(
          obj, ".rodata.str", SEC_MERGE | inputs[i].flags | SEC_HAS_CONTENTS | SEC_IN_MEMORY | SEC_ALLOC);
      sec->contents = reinterpret_cast<uint8_t *>(const_cast<char *>(inputs[i].bytes.data()));
      sec->size = inputs[i].bytes.size();
      olib_rare_set(sec, &olib_section_rare::entsize, inputs[i].entsize);
      sec->alignment_power = inputs[i].alignment_power;
      secs.push_back(sec);
    }
    for (size_t i = 0; i < inputs.size(); i++)
      EXPECT_TRUE(_olib_add_merge_section(objects[i]->obj, &groups, secs[i], &records[i]));
  }
  ~merge_fixture() { _olib_merge_sections_free(groups); }
  bool merge() { return _olib_merge_sections(objects[0]->obj, nullptr, groups, nullptr); }
  // "section index:offset" of where an input offset landed.
  std::string map(size_t i, uint64_t offset) {
    olib_section *sec = secs[i];
    const uint64_t out = _olib_merged_section_offset(nullptr, &sec, records[i], offset);
    for (size_t j = 0; j < secs.size(); j++)
      if (secs[j] == sec) return std::to_string(j) + ":" + std::to_string(out);
    return "?";
  }
  // The merged contents of one section as written to an output file.
  std::string written(size_t i) {
    const std::string path = olib_test::scratch_path("merged" + std::to_string(i));
    olib *out = olib_openw(path.c_str(), "binary");
    EXPECT_NE(out, nullptr);
    EXPECT_TRUE(olib_set_format(out, olib_object));
    olib_section *osec = olib_make_section_with_flags(out, ".out", SEC_HAS_CONTENTS);
    osec->filepos = 0;
    secs[i]->output_section = osec;
    secs[i]->output_offset = 0;
    EXPECT_TRUE(_olib_write_merged_section(out, secs[i], records[i]));
    EXPECT_TRUE(olib_close(out));
    const std::vector<uint8_t> bytes = olib_test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
  }
};

using namespace std::string_literals;

TEST(Merge, StringsShareTails) {
  merge_fixture f({{"abc\0bc\0"s, SEC_STRINGS, 1, 0}, {"xbc\0"s, SEC_STRINGS, 1, 0}});
  ASSERT_TRUE(f.merge());
  EXPECT_EQ(f.secs[0]->size, 4u);
  EXPECT_EQ(f.secs[1]->size, 4u);
  EXPECT_EQ(f.secs[0]->rawsize, 7u);
  const std::pair<std::pair<size_t, uint64_t>, const char *> rows[] = {
      {{0, 0}, "0:0"}, {{0, 1}, "0:1"}, {{0, 4}, "0:1"}, {{0, 5}, "0:2"}, {{0, 6}, "0:3"},
      {{1, 0}, "1:0"}, {{1, 2}, "1:2"},
  };
  for (const auto &[in, out] : rows)
    EXPECT_EQ(f.map(in.first, in.second), out) << in.first << ":" << in.second;
  EXPECT_EQ(f.written(0), "abc\0"s);
  EXPECT_EQ(f.written(1), "xbc\0"s);
}

TEST(Merge, TailsLongerThanTheSortKeyGoToTheNearestContainer) {
  // The three strings end in the same ten bytes, more than the sort's key
  // holds: their order (the tail, then "xx...", then "yy...") comes from
  // the texts, and the tail goes into the string right after it, "xx...",
  // although "yy..." came first.
  merge_fixture f({{"yy0123456789\0"s, SEC_STRINGS, 1, 0},
                   {"xx0123456789\0"s, SEC_STRINGS, 1, 0},
                   {"0123456789\0"s, SEC_STRINGS, 1, 0}});
  ASSERT_TRUE(f.merge());
  EXPECT_EQ(f.secs[0]->size, 13u);
  EXPECT_EQ(f.secs[1]->size, 13u);
  EXPECT_EQ(f.map(2, 0), "1:2");
  EXPECT_EQ(f.map(2, 9), "1:11");
  EXPECT_NE(f.secs[2]->flags & SEC_EXCLUDE, 0u);
}

TEST(Merge, LongStringsAreFoundWhateverFollowsThem) {
  // Strings of 8, 9 and 17 bytes (whole words of the hash and a rest), each
  // followed by other bytes in the second section: each is found again.
  const std::string a = "abcdefgh"s, b = "ABCDEFGHI"s, c = "0123456789abcdefg"s;
  merge_fixture f({{a + "\0"s + b + "\0"s + c + "\0"s, SEC_STRINGS, 1, 0},
                   {c + "\0zz\0"s + a + "\0"s + b + "\0q\0"s, SEC_STRINGS, 1, 0}});
  ASSERT_TRUE(f.merge());
  EXPECT_EQ(f.secs[1]->size, 5u);
  EXPECT_EQ(f.map(1, 0), "0:19");
  EXPECT_EQ(f.map(1, 21), "0:0");
  EXPECT_EQ(f.map(1, 30), "0:9");
  EXPECT_EQ(f.written(1), "zz\0q\0"s);
}

TEST(Merge, RepeatedStringsAreKeptOnce) {
  merge_fixture f({{"one\0two\0"s, SEC_STRINGS, 1, 0}, {"two\0three\0one\0"s, SEC_STRINGS, 1, 0}});
  ASSERT_TRUE(f.merge());
  EXPECT_EQ(f.secs[0]->size, 8u);
  EXPECT_EQ(f.secs[1]->size, 6u);
  EXPECT_EQ(f.map(1, 0), "0:4");
  EXPECT_EQ(f.map(1, 4), "1:0");
  EXPECT_EQ(f.map(1, 10), "0:0");
  EXPECT_EQ(f.written(1), "three\0"s);
}

TEST(Merge, StringsKeepTheAlignmentOfTheirOffsets) {
  merge_fixture f({{"a\0\0\0b\0cd\0"s, SEC_STRINGS, 1, 2}});
  ASSERT_TRUE(f.merge());
  EXPECT_EQ(f.map(0, 4), "0:4");
  EXPECT_EQ(f.map(0, 6), "0:6");
  EXPECT_EQ(f.secs[0]->size, 9u);
  EXPECT_EQ(f.written(0), "a\0\0\0b\0cd\0"s);
}

TEST(Merge, PaddingGoesToTheLastSectionKeepingStrings) {
  // The second section's last string "efg" is the tail of the first's
  // "abcdefg": it leaves the second section, which keeps "xy" alone and is
  // still the group's last, so it is the one padded to the alignment.
  merge_fixture f({{"abcdefg\0"s, SEC_STRINGS, 1, 2}, {"xy\0\0efg\0"s, SEC_STRINGS, 1, 2}});
  ASSERT_TRUE(f.merge());
  EXPECT_EQ(f.secs[0]->size, 8u);
  EXPECT_EQ(f.secs[1]->size, 4u);
  EXPECT_EQ(f.map(1, 4), "0:4");
  EXPECT_EQ(f.written(1), "xy\0\0"s);
}

TEST(Merge, ABetterAlignedCopyReplacesAWorseOne) {
  // "ab" sits at offset 2 (2-aligned) in the first section and at offset 0
  // (4-aligned) in the second: the second copy is kept.
  merge_fixture f({{"x\0ab\0"s, SEC_STRINGS, 1, 2}, {"ab\0\0"s, SEC_STRINGS, 1, 2}});
  ASSERT_TRUE(f.merge());
  EXPECT_EQ(f.map(0, 2), "1:0");
  EXPECT_EQ(f.map(0, 3), "1:1");
  EXPECT_EQ(f.secs[0]->size, 2u);
  EXPECT_EQ(f.written(0), "x\0"s);
}

TEST(Merge, WideCharactersEndOnlyAtAZeroCharacter) {
  // 2-byte characters: "a\0" and "\0b" are characters, "\0\0" ends the
  // string; the second section's string is the tail of the first's.
  merge_fixture f({{"a\0\0b\0\0"s, SEC_STRINGS, 2, 1}, {"\0b\0\0"s, SEC_STRINGS, 2, 1}});
  ASSERT_TRUE(f.merge());
  EXPECT_EQ(f.secs[0]->size, 6u);
  EXPECT_EQ(f.map(1, 0), "0:2");
  EXPECT_EQ(f.map(1, 2), "0:4");
  EXPECT_NE(f.secs[1]->flags & SEC_EXCLUDE, 0u);
}

TEST(Merge, ConstantsAreSharedWhole) {
  const std::string c1 = "\1\0\0\0\2\0\0\0"s, c2 = "\2\0\0\0\3\0\0\0"s;
  merge_fixture f({{c1, 0, 4, 2}, {c2, 0, 4, 2}});
  ASSERT_TRUE(f.merge());
  EXPECT_EQ(f.secs[0]->size, 8u);
  EXPECT_EQ(f.secs[1]->size, 4u);
  EXPECT_EQ(f.map(1, 0), "0:4");
  EXPECT_EQ(f.map(1, 2), "0:6");
  EXPECT_EQ(f.map(1, 4), "1:0");
  EXPECT_EQ(f.written(1), "\3\0\0\0"s);
}

// Sections that are linked unmerged: no record.
TEST(Merge, UnsuitableSectionsAreLeftAlone) {
  const merge_input rows[] = {
      {"\1\0\0\0\0\0\0\0\2\0\0\0"s, 0, 8, 3},  // size not a multiple of the entity size
      {""s, SEC_STRINGS, 1, 0},                // empty
      {"ab\0"s, SEC_STRINGS, 0, 0},            // no entity size
      {"abcd"s, 0, 2, 2},                      // constants narrower than the alignment
      {"abc\0\0\0"s, SEC_STRINGS, 3, 2},       // characters not a power of two, below the alignment
      {"abcdef"s, 0, 3, 1},                    // entity not a multiple of the alignment
  };
  for (const merge_input &row : rows) {
    merge_fixture f({row});
    EXPECT_EQ(f.records[0], nullptr) << row.entsize << "/" << row.alignment_power;
    EXPECT_EQ(f.groups, nullptr) << row.entsize << "/" << row.alignment_power;
  }
}

TEST(Merge, OffsetsAtAndPastTheEnd) {
  merge_fixture f({{"abc\0abc\0"s, SEC_STRINGS, 1, 0}});
  ASSERT_TRUE(f.merge());
  const olib_error_handler_type old = olib_set_error_handler(capture);
  g_message.clear();
  EXPECT_EQ(f.map(0, 8), "0:4");
  EXPECT_EQ(g_message, "");
  EXPECT_EQ(f.map(0, 9), "0:4");
  EXPECT_EQ(g_message, "%pB: access beyond end of merged section (%ld)");
  olib_set_error_handler(old);
}

TEST(Merge, ExcludedSectionsAreDroppedThroughTheHook) {
  merge_fixture f({{"abc\0"s, SEC_STRINGS, 1, 0}, {"abc\0"s, SEC_STRINGS, 1, 0}});
  f.secs[0]->flags |= SEC_EXCLUDE;
  static int removed;
  removed = 0;
  ASSERT_TRUE(_olib_merge_sections(f.objects[0]->obj, nullptr, f.groups,
                                   [](olib *, olib_section *) { ++removed; }));
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(f.records[0], nullptr);
  EXPECT_EQ(f.map(1, 1), "1:1");
}

}  // namespace
