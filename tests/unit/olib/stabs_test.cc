// Source positions from a .stab section: files, directories, included
// files, functions and lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "test_util.h"

namespace {

using olib_test::bare_handle;

// Builds small stabs sections in memory and checks how _olib_stab_section_find_nearest_line turns
// addresses into file, function and line. unit() lists the records of one compilation unit,
// stabs_object encodes them as 12-byte entries and attaches them as sections, and the tests query
// the result. The sections borrow the fixture's buffers, so a stabs_object must stay alive and
// unchanged while it is queried.
struct stab {
  uint32_t strx;
  uint8_t type;
  uint16_t desc;
  uint32_t value;
};

// An input object holding .text, .stab and .stabstr in memory.
struct stabs_object {
  bare_handle h{&binary_vec};
  std::vector<uint8_t> stab_bytes;
  std::string strings;
  olib_section *text;
  // Passed by address to each lookup, so whatever the library stores here carries over to the next
  // query on the same object.
  void *info = nullptr;

  stabs_object(const std::vector<stab> &stabs, const std::string &strs, bool with_strings = true) : strings(strs) {
    h.obj->format = olib_object;
    h.obj->direction = read_direction;
    for (const stab &s : stabs) {
      // Zeroed because byte 5, between the type and the 16-bit desc, is not written below.
      uint8_t e[12] = {};
      const olib_target *t = h.obj->target;  // stabs are in the object's byte order
      t->put_32(s.strx, e);
      e[4] = s.type;
      t->put_16(s.desc, e + 6);
      t->put_32(s.value, e + 8);
      stab_bytes.insert(stab_bytes.end(), e, e + 12);
    }
    text = olib_make_section_with_flags(h.obj, ".text", SEC_CODE);
    // Added only after the loop, since a later insert could reallocate stab_bytes and leave the
    // section pointing at freed memory.
    add(".stab", stab_bytes.data(), stab_bytes.size());
    // The extra byte is the terminator std::string keeps, so kStrings gives 47 bytes, the size
    // unit() puts in its first record.
    if (with_strings) add(".stabstr", strings.data(), strings.size() + 1);
  }
  void add(const char *name, const void *data, size_t size) {
    olib_section *sec = olib_make_section_with_flags(h.obj, name, SEC_HAS_CONTENTS | SEC_IN_MEMORY);
    sec->contents = static_cast<uint8_t *>(const_cast<void *>(data));
    sec->size = size;
  }
};

// Offsets of the names in the string table below.
const std::string kStrings = std::string("\0/src/\0main.c\0main:F(0,1)\0inc.h\0helper:f(0,1)\0", 46);
constexpr uint32_t kDir = 1, kMainC = 7, kMain = 14, kInc = 26, kHelper = 32;

std::vector<stab> unit() {
  return {
      {0, 0x00, 0, static_cast<uint32_t>(kStrings.size() + 1)},
      {kDir, 0x64, 0, 0x1000},
      {kMainC, 0x64, 0, 0x1000},
      {kMain, 0x24, 0, 0x1000},
      {0, 0x44, 10, 0x0},
      {0, 0x44, 11, 0x8},
      {kInc, 0x84, 0, 0x1010},
      {0, 0x44, 3, 0x10},
      {kHelper, 0x24, 0, 0x1020},
      {0, 0x44, 20, 0x0},
      {0, 0x44, 21, 0x4},
      {0, 0x64, 0, 0x1030},
  };
}

TEST(Stabs, FilesFunctionsAndLines) {
  stabs_object o(unit(), kStrings);
  const struct {
    uint64_t address;
    bool found;
    const char *file;
    const char *function;
    unsigned line;
  } rows[] = {
      {0x1004, true, "/src/main.c", "main", 10},
      {0x1008, true, "/src/main.c", "main", 11},
      {0x100c, true, "/src/main.c", "main", 11},
      {0x1014, true, "/src/inc.h", "main", 3},
      {0x1024, true, "/src/inc.h", "helper", 21},
      {0x1004, true, "/src/main.c", "main", 10},  // backwards: no stale cache
      {0x0fff, false, nullptr, nullptr, 0},
  };
  for (const auto &row : rows) {
    bool found = false;
    const char *file = nullptr;
    const char *function = nullptr;
    unsigned line = 99;
    // A lookup that matches nothing still returns true; found alone tells the cases apart, as for
    // 0x0fff, one byte below main.
    ASSERT_TRUE(_olib_stab_section_find_nearest_line(o.h.obj, nullptr, o.text, row.address, &found, &file,
                                                     &function, &line, &o.info))
        << std::hex << row.address;
    EXPECT_EQ(found, row.found) << std::hex << row.address;
    if (!row.found) continue;
    EXPECT_STREQ(file, row.file) << std::hex << row.address;
    EXPECT_STREQ(function, row.function) << std::hex << row.address;
    EXPECT_EQ(line, row.line) << std::hex << row.address;
  }
}

TEST(Stabs, MissingStringSectionMeansNoStabs) {
  stabs_object o(unit(), kStrings, false);
  // found and line start with wrong values, so the lookup itself has to reset them.
  bool found = true;
  const char *file = nullptr;
  const char *function = nullptr;
  unsigned line = 7;
  EXPECT_TRUE(_olib_stab_section_find_nearest_line(o.h.obj, nullptr, o.text, 0x1004, &found, &file, &function, &line,
                                                   &o.info));
  EXPECT_FALSE(found);
  EXPECT_EQ(line, 0u);
  EXPECT_EQ(function, nullptr);
}

TEST(Stabs, HostileStringIndexes) {
  // String indexes far outside the string table name nothing.
  std::vector<stab> stabs = unit();
  // Records 2, 3 and 6 name main.c, main and inc.h; each new index lies past the 47-byte table,
  // yet the lookups must still return true.
  stabs[2].strx = 0xfffffff0;
  stabs[3].strx = 0x7fffffff;
  stabs[6].strx = 1000;
  stabs_object o(stabs, kStrings);
  for (uint64_t address : {0x1004u, 0x1014u, 0x1024u, 0x2000u}) {
    bool found = false;
    const char *file = nullptr;
    const char *function = nullptr;
    unsigned line = 0;
    EXPECT_TRUE(_olib_stab_section_find_nearest_line(o.h.obj, nullptr, o.text, address, &found, &file, &function,
                                                     &line, &o.info))
        << address;
  }
}

}  // namespace
