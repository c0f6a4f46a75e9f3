// Stabs sections in the link: shared strings, one unit header, repeated
// header-file blocks reduced to N_EXCL, entries of discarded functions
// removed, offsets mapped.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "test_util.h"

namespace {

using olib_test::bare_handle;

constexpr uint8_t N_SO = 0x64, N_FUN = 0x24, N_SLINE = 0x44, N_LSYM = 0x80, N_BINCL = 0x82, N_EINCL = 0xa2,
                  N_EXCL = 0xc2, N_STSYM = 0x26;
constexpr uint64_t kAllOnes = ~uint64_t{0};

struct stab {
  const char *text;  // null: string index 0
  uint8_t type;
  uint32_t value;
};

// An input with .stab and .stabstr built from entries and a unit header.
// Entries are in the byte order of the raw-binary target the test objects
// and the output use.
struct stab_input {
  bare_handle h{&binary_vec};
  std::vector<uint8_t> stab_bytes;
  std::string strings{std::string(1, '\0')};
  olib_section *stab_sec, *str_sec;
  void *record = nullptr;

  explicit stab_input(const std::vector<stab> &entries) {
    h.obj->format = olib_object;
    h.obj->direction = read_direction;
    std::vector<stab> all = entries;
    all.insert(all.begin(), stab{nullptr, 0, 0});
    for (const stab &s : all) {
      uint32_t strx = 0;
      if (s.text != nullptr) {
        strx = static_cast<uint32_t>(strings.size());
        strings += s.text;
        strings.push_back('\0');
      }
      uint8_t e[12] = {};
      h.obj->target->put_32(strx, e);
      e[4] = s.type;
      h.obj->target->put_32(s.value, e + 8);
      stab_bytes.insert(stab_bytes.end(), e, e + 12);
    }
    // The unit header's value is the size of the unit's strings.
    h.obj->target->put_32(strings.size(), stab_bytes.data() + 8);
    stab_sec = add(".stab", stab_bytes.data(), stab_bytes.size());
    str_sec = add(".stabstr", strings.data(), strings.size());
  }
  olib_section *add(const char *name, const void *data, size_t size) {
    olib_section *sec = olib_make_section_with_flags(h.obj, name, SEC_HAS_CONTENTS | SEC_IN_MEMORY);
    sec->contents = static_cast<uint8_t *>(const_cast<void *>(data));
    sec->size = size;
    return sec;
  }
  uint8_t type(const std::vector<uint8_t> &bytes, size_t i) const { return bytes[i * 12 + 4]; }
};

// The character sum of a header block's strings, file numbers after "("
// left out.
uint64_t block_sum(const std::vector<std::string> &texts) {
  uint64_t sum = 0;
  for (const std::string &t : texts) {
    for (size_t i = 0; i < t.size(); i++) {
      sum += static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(t[i])));
      if (t[i] == '(')
        while (i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') i++;
    }
  }
  return sum;
}

TEST(LinkStabs, RepeatedHeaderBlocksBecomeExclusions) {
  stab_input a({{"a.c", N_SO, 0},
                {"inc.h", N_BINCL, 0},
                {"x:t(1,2)=r(1,2)", N_LSYM, 0},
                {nullptr, N_EINCL, 0},
                {"main:F", N_FUN, 0}});
  // The same header seen through other file numbers.
  stab_input b({{"b.c", N_SO, 0},
                {"inc.h", N_BINCL, 0},
                {"x:t(3,2)=r(3,2)", N_LSYM, 0},
                {nullptr, N_EINCL, 0},
                {"f:F", N_FUN, 0}});
  // A different header of the same name.
  stab_input c({{"inc.h", N_BINCL, 0}, {"y:t(1,2)", N_LSYM, 0}, {nullptr, N_EINCL, 0}});

  olib_stab_info sinfo{};
  for (stab_input *in : {&a, &b, &c}) {
    uint64_t string_offset = 0;  // each object's strings start at its own .stabstr
    ASSERT_TRUE(_olib_link_section_stabs(in->h.obj, &sinfo, in->stab_sec, in->str_sec, &in->record, &string_offset));
    EXPECT_EQ(string_offset, in->strings.size());
  }
  ASSERT_NE(sinfo.stabstr, nullptr);
  EXPECT_EQ(a.stab_sec->size, 6u * 12);
  EXPECT_EQ(b.stab_sec->size, 3u * 12);  // header, the block's entry and its end gone
  EXPECT_EQ(c.stab_sec->size, 3u * 12);  // only the header gone
  EXPECT_NE(b.str_sec->flags & SEC_EXCLUDE, 0u);

  const std::pair<uint64_t, uint64_t> b_offsets[] = {
      {0, kAllOnes}, {12, 0}, {24, 12}, {36, kAllOnes}, {48, kAllOnes}, {60, 24}, {72, 36}, {73, 37},
  };
  for (const auto &[in, out] : b_offsets) EXPECT_EQ(_olib_stab_section_offset(b.stab_sec, b.record, in), out) << in;

  // Write: an output whose .stab holds all three, then the strings.
  const std::string path = olib_test::scratch_path("stabstr.out");
  olib *out = olib_openw(path.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(olib_set_format(out, olib_object));
  olib_section *ostab = olib_make_section_with_flags(out, ".stab", SEC_HAS_CONTENTS);
  olib_section *ostr = olib_make_section_with_flags(out, ".stabstr", SEC_HAS_CONTENTS);
  ostab->size = a.stab_sec->size + b.stab_sec->size + c.stab_sec->size;
  uint64_t offset = 0;
  std::vector<std::vector<uint8_t>> written;
  for (stab_input *in : {&a, &b, &c}) {
    in->stab_sec->output_section = ostab;
    in->stab_sec->output_offset = offset;
    offset += in->stab_sec->size;
    std::vector<uint8_t> buf = in->stab_bytes;
    ASSERT_TRUE(_olib_write_section_stabs(out, &sinfo, in->stab_sec, &in->record, buf.data()));
    buf.resize(in->stab_sec->size);
    written.push_back(buf);
  }
  sinfo.stabstr->output_section = ostr;
  ostr->filepos = 0;
  ostr->size = sinfo.stabstr->size;
  const uint64_t strtab_size = sinfo.stabstr->size;
  ASSERT_TRUE(_olib_write_stab_strings(out, &sinfo));
  ASSERT_TRUE(olib_close(out));
  const std::vector<uint8_t> strtab = olib_test::read_file(path);
  ASSERT_EQ(strtab.size(), strtab_size);
  auto string_of = [&](const std::vector<uint8_t> &bytes, size_t i) {
    const uint64_t strx = binary_vec.get_32(bytes.data() + i * 12);
    if (strx >= strtab.size()) return std::string("<bad>");
    return std::string(reinterpret_cast<const char *>(strtab.data()) + strx);
  };

  const uint64_t sum = block_sum({"x:t(1,2)=r(1,2)"});
  EXPECT_EQ(block_sum({"x:t(3,2)=r(3,2)"}), sum);
  // The first input keeps the only header: merged string size, entries - 1.
  EXPECT_EQ(a.type(written[0], 0), 0);
  EXPECT_EQ(binary_vec.get_32(written[0].data() + 8), strtab_size);
  EXPECT_EQ(binary_vec.get_16(written[0].data() + 6), 12 - 1);
  EXPECT_EQ(a.type(written[0], 2), N_BINCL);
  EXPECT_EQ(binary_vec.get_32(written[0].data() + 2 * 12 + 8), sum);
  EXPECT_EQ(string_of(written[0], 3), "x:t(1,2)=r(1,2)");
  EXPECT_EQ(string_of(written[0], 5), "main:F");
  // The second: its block is one exclusion with the same sum.
  EXPECT_EQ(string_of(written[1], 0), "b.c");
  EXPECT_EQ(b.type(written[1], 1), N_EXCL);
  EXPECT_EQ(string_of(written[1], 1), "inc.h");
  EXPECT_EQ(binary_vec.get_32(written[1].data() + 12 + 8), sum);
  EXPECT_EQ(string_of(written[1], 2), "f:F");
  // The third: a header of its own.
  EXPECT_EQ(c.type(written[2], 0), N_BINCL);
  EXPECT_EQ(binary_vec.get_32(written[2].data() + 8), block_sum({"y:t(1,2)"}));
  EXPECT_EQ(string_of(written[2], 1), "y:t(1,2)");
  // Strings are shared: "inc.h" is stored once.
  EXPECT_EQ(binary_vec.get_32(written[1].data() + 12), binary_vec.get_32(written[0].data() + 2 * 12));
}

TEST(LinkStabs, NestedHeadersAreSteppedOverWhole) {
  // Each input is linked after a first copy of itself, so that every header
  // block in it is a repeat; the entries that stay are those outside the
  // repeated blocks: of nested blocks (themselves repeats), of blocks cut
  // by a unit header, of blocks that never end.
  struct Row {
    const char *name;
    std::vector<stab> entries;
    std::vector<uint64_t> kept;  // indices of the entries that stay, unit header at 0
  } rows[] = {
      {"nested",
       {{"a.c", N_SO, 0}, {"o.h", N_BINCL, 0}, {"o:t(1,1)", N_LSYM, 0}, {"i.h", N_BINCL, 0},
        {"i:t(2,1)", N_LSYM, 0}, {nullptr, N_EINCL, 0}, {"p:t(1,2)", N_LSYM, 0}, {nullptr, N_EINCL, 0},
        {"f:F", N_FUN, 0}},
       {1, 2, 4, 9}},
      {"nested, never ended",
       {{"a.c", N_SO, 0}, {"o.h", N_BINCL, 0}, {"o:t(1,1)", N_LSYM, 0}, {"i.h", N_BINCL, 0},
        {"i:t(2,1)", N_LSYM, 0}, {nullptr, N_EINCL, 0}, {"p:t(1,2)", N_LSYM, 0}},
       {1, 2, 4}},
      {"cut by a unit header",
       {{"a.c", N_SO, 0}, {"o.h", N_BINCL, 0}, {"o:t(1,1)", N_LSYM, 0}, {"i.h", N_BINCL, 0},
        {nullptr, 0, 0}, {"i:t(2,1)", N_LSYM, 0}, {nullptr, N_EINCL, 0}, {"p:t(1,2)", N_LSYM, 0},
        {nullptr, N_EINCL, 0}, {"f:F", N_FUN, 0}},
       {1, 2, 4, 10}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    stab_input first(row.entries), again(row.entries);
    // Unit headers that give no strings of their own: every unit reads
    // the one string table from its start.
    for (stab_input *in : {&first, &again}) binary_vec.put_32(0, in->stab_bytes.data() + 8);
    olib_stab_info sinfo{};
    for (stab_input *in : {&first, &again}) {
      uint64_t string_offset = 0;
      ASSERT_TRUE(_olib_link_section_stabs(in->h.obj, &sinfo, in->stab_sec, in->str_sec, &in->record, &string_offset));
    }
    std::vector<uint64_t> kept;
    for (uint64_t i = 0; i <= row.entries.size(); i++)
      if (_olib_stab_section_offset(again.stab_sec, again.record, i * 12) != kAllOnes) kept.push_back(i);
    EXPECT_EQ(kept, row.kept);
  }
}

// Offsets of the value fields whose relocations refer to discarded symbols.
bool deleted_at(uint64_t offset, void *cookie) {
  for (uint64_t o : *static_cast<std::vector<uint64_t> *>(cookie))
    if (o == offset) return true;
  return false;
}

TEST(LinkStabs, DiscardedFunctionsLoseTheirEntries) {
  stab_input in({{"f:F", N_FUN, 0},
                 {nullptr, N_SLINE, 0},
                 {nullptr, N_FUN, 0},
                 {"g:F", N_FUN, 0},
                 {nullptr, N_SLINE, 0},
                 {nullptr, N_FUN, 0},
                 {"v:S", N_STSYM, 0},
                 {"w:S", N_STSYM, 0}});
  olib_stab_info sinfo{};
  ASSERT_TRUE(_olib_link_section_stabs(in.h.obj, &sinfo, in.stab_sec, in.str_sec, &in.record, nullptr));
  // g (entry 4) and v (entry 7) are gone.
  std::vector<uint64_t> deleted = {4 * 12 + 8, 7 * 12 + 8};
  EXPECT_TRUE(_olib_discard_section_stabs(in.h.obj, in.stab_sec, in.record, deleted_at, &deleted));
  EXPECT_EQ(in.stab_sec->size, 5u * 12);
  const std::pair<uint64_t, uint64_t> offsets[] = {
      {0, 0}, {12, 12}, {36, 36}, {48, kAllOnes}, {60, kAllOnes}, {72, kAllOnes}, {84, kAllOnes}, {96, 48},
  };
  for (const auto &[from, to] : offsets) EXPECT_EQ(_olib_stab_section_offset(in.stab_sec, in.record, from), to) << from;
  // Nothing more to remove the second time.
  EXPECT_FALSE(_olib_discard_section_stabs(in.h.obj, in.stab_sec, in.record, deleted_at, &deleted));
  olib_hash_table_free(&sinfo.includes);
  _olib_stringtab_free(sinfo.strings);
}

std::string g_message;
void capture(const char *fmt, va_list) { g_message = fmt; }

TEST(LinkStabs, StringIndexPastTheStringsIsAnError) {
  stab_input in({{"f:F", N_FUN, 0}});
  in.h.obj->target->put_32(1000, in.stab_bytes.data() + 12);
  olib_stab_info sinfo{};
  const olib_error_handler_type old = olib_set_error_handler(capture);
  EXPECT_FALSE(_olib_link_section_stabs(in.h.obj, &sinfo, in.stab_sec, in.str_sec, &in.record, nullptr));
  olib_set_error_handler(old);
  EXPECT_EQ(olib_get_error(), olib_error_bad_value);
  EXPECT_EQ(g_message, "%pB(%pA+%#lx): stabs entry has invalid string index");
  olib_hash_table_free(&sinfo.includes);
  _olib_stringtab_free(sinfo.strings);
}

TEST(LinkStabs, MalformedSectionsAreLinkedUnchanged) {
  stab_input in({{"f:F", N_FUN, 0}});
  in.stab_sec->size = 13;
  olib_stab_info sinfo{};
  EXPECT_TRUE(_olib_link_section_stabs(in.h.obj, &sinfo, in.stab_sec, in.str_sec, &in.record, nullptr));
  EXPECT_EQ(in.record, nullptr);
  EXPECT_EQ(sinfo.stabstr, nullptr);
  EXPECT_EQ(_olib_stab_section_offset(in.stab_sec, in.record, 5), 5u);
}

}  // namespace
