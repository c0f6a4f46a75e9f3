// The writer of self-describing relocation fields: the addend says where
// the field lies in a word of chunks, how its bits are numbered, and
// whether it is checked for overflow.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "olib/elf/elf_complex.h"
#include "olib/olib.h"
#include "tests/unit/elf/elf_test_support.h"

namespace {

// The addend of a field: START and LENGTH in bits, word and chunk sizes in
// bytes, least-significant-bit numbering, signed, truncated.
uint64_t field(unsigned start, unsigned length, unsigned word, unsigned chunk, bool lsb0, bool is_signed = false,
               bool truncate = false) {
  // The parts are ORed in unmasked, so a start of 64 or more would spill into the length. For
  // example, field(7, 8, 4, 4, true) gives 0x9100207.
  return uint64_t(start) | uint64_t(length) << 6 | uint64_t(word) << 18 | uint64_t(chunk) << 22 |
         uint64_t(lsb0) << 27 | uint64_t(is_signed) << 28 | uint64_t(truncate) << 29;
}

struct row {
  const char *name;
  const char *target;
  uint64_t addend, value;
  // Both hold the same number of bytes, without the guard byte the test appends.
  std::vector<uint8_t> before, after;
  // An overflow is reported, yet the low bits are still written: 0x1ab in 8 bits leaves 0xab.
  olib_reloc_status status;
};

// With lsb numbering the start is the field's highest bit: start 11, length 8 covers bits 4 to 11,
// so 0x5a becomes 0x5a0, stored as a0 05. With msb numbering start 0 is the word's top bit, hence
// the last little-endian byte. Chunks go most significant first, each in the target's byte order.
// The 0xff bytes in the first row show that neighbouring bits survive.
const row rows[] = {
    {"low byte, lsb numbering", "elf64-littleaarch64", field(7, 8, 4, 4, true), 0xab, {0xff, 0xff, 0xff, 0xff},
     {0xab, 0xff, 0xff, 0xff}, olib_reloc_ok},
    {"bits 4-11 of a word", "elf64-littleaarch64", field(11, 8, 4, 4, true), 0x5a, {0, 0, 0, 0},
     {0xa0, 0x05, 0, 0}, olib_reloc_ok},
    {"msb numbering", "elf64-littleaarch64", field(0, 8, 4, 4, false), 0x12, {0, 0, 0, 0}, {0, 0, 0, 0x12},
     olib_reloc_ok},
    {"two 2-byte chunks, big end first", "elf64-littleaarch64", field(31, 32, 4, 2, true), 0x11223344,
     {0, 0, 0, 0}, {0x22, 0x11, 0x44, 0x33}, olib_reloc_ok},
    {"big-endian word", "elf64-bigaarch64", field(7, 8, 4, 4, true), 0xab, {0, 0, 0, 0}, {0, 0, 0, 0xab},
     olib_reloc_ok},
    {"unsigned overflow", "elf64-littleaarch64", field(7, 8, 4, 4, true), 0x1ab, {0, 0, 0, 0},
     {0xab, 0, 0, 0}, olib_reloc_overflow},
    {"truncated", "elf64-littleaarch64", field(7, 8, 4, 4, true, false, true), 0x1ab, {0, 0, 0, 0},
     {0xab, 0, 0, 0}, olib_reloc_ok},
    {"signed fits", "elf64-littleaarch64", field(7, 8, 4, 4, true, true), uint64_t(-2), {0, 0, 0, 0},
     {0xfe, 0, 0, 0}, olib_reloc_ok},
    {"signed overflow", "elf64-littleaarch64", field(7, 8, 4, 4, true, true), 0x80, {0, 0, 0, 0},
     {0x80, 0, 0, 0}, olib_reloc_overflow},
};

TEST(ElfComplexRelocation, Fields) {
  olib_init();
  for (const auto &r : rows) {
    std::string path = elf_test::temp_path("complex_reloc.o");
    // A new object for each row, because the target sets the byte order.
    olib *obj = olib_openw(path.c_str(), r.target);
    ASSERT_TRUE(obj && olib_set_format(obj, olib_object)) << r.name;
    std::vector<uint8_t> contents = r.before;
    // A guard byte just past the word, which a write running over the end would change.
    contents.push_back(0xee);
    elf_internal_rela rel{0, 0, int64_t(r.addend)};
    EXPECT_EQ(olib_elf_perform_complex_relocation(obj, nullptr, contents.data(), &rel, r.value), r.status) << r.name;
    EXPECT_EQ(std::vector<uint8_t>(contents.begin(), contents.end() - 1), r.after) << r.name;
    EXPECT_EQ(contents.back(), 0xee) << r.name;
    olib_close(obj);
  }
}

}  // namespace
