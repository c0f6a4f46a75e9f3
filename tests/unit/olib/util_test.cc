// Library utilities: byte-order access, bit fields, base-2 logarithm,
// LEB128, and the core-file queries.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "olib/olib.h"
#include "test_util.h"

namespace {

using olib_test::bare_handle;

TEST(ByteOrder, ReadersAndWriters) {
  const uint8_t fffe[] = {0xff, 0xfe};
  // Read high byte first, ff fe is 0xfffe, which is -2 as a signed 16-bit value; read low byte
  // first and unsigned, it is 0xfeff.
  EXPECT_EQ(olib_getb_signed_16(fffe), -2);
  EXPECT_EQ(olib_getl16(fffe), 0xfeffu);
  const uint8_t min32[] = {0, 0, 0, 0x80};
  EXPECT_EQ(olib_getl_signed_32(min32), -2147483648LL);
  EXPECT_EQ(olib_getb32(min32), 0x80u);
  const uint8_t bytes8[] = {1, 2, 3, 4, 5, 6, 7, 0x88};
  EXPECT_EQ(olib_getb64(bytes8), 0x0102030405060788u);
  EXPECT_EQ(olib_getl64(bytes8), 0x8807060504030201u);
  EXPECT_EQ(olib_getl_signed_64(bytes8), static_cast<int64_t>(0x8807060504030201u));
  const struct {
    const char *name;
    void (*put)(uint64_t, void *);
    size_t n;
    // What storing 0x123456 must leave in the first n bytes: putb16 keeps the low half, 34 56, and
    // putl32 ends with a zero byte.
    std::vector<uint8_t> expected;
  } rows[] = {
      {"putb24", olib_putb24, 3, {0x12, 0x34, 0x56}},
      {"putl24", olib_putl24, 3, {0x56, 0x34, 0x12}},
      {"putb16", olib_putb16, 2, {0x34, 0x56}},
      {"putl32", olib_putl32, 4, {0x56, 0x34, 0x12, 0x00}},
      {"putb64", olib_putb64, 8, {0, 0, 0, 0, 0, 0x12, 0x34, 0x56}},
  };
  for (const auto &row : rows) {
    // One guard byte in front, then room for the widest store. An eight-byte store fills buf[1] to
    // buf[8] and leaves no guard behind it, hence the width test below.
    uint8_t buf[9];
    std::memset(buf, 0xcc, sizeof buf);
    row.put(0x123456, buf + 1);  // unaligned on purpose
    EXPECT_EQ(std::vector<uint8_t>(buf + 1, buf + 1 + row.n), row.expected) << row.name;
    EXPECT_EQ(buf[0], 0xcc) << row.name;
    if (row.n < 8) {
      EXPECT_EQ(buf[1 + row.n], 0xcc) << row.name;
    }
  }
  uint8_t b24[3];
  olib_putb24(0x123456, b24);
  EXPECT_EQ(olib_getb24(b24), 0x123456u);
  olib_putl24(0xabcdef, b24);
  EXPECT_EQ(olib_getl24(b24), 0xabcdefu);
}

TEST(ByteOrder, Bits) {
  uint8_t buf[4] = {};
  // The width is in bits and the last argument selects big-endian order, so 0x0102 puts 1 in
  // buf[0] and reads back as 0x0201 in the other order.
  olib_put_bits(0x0102, buf, 16, true);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(olib_get_bits(buf, 16, true), 0x0102u);
  EXPECT_EQ(olib_get_bits(buf, 16, false), 0x0201u);
  EXPECT_EQ(olib_get_bits(buf, 0, true), 0u);
  // Twelve bits are not whole bytes. The call ends the process with status 1, so the check runs it
  // in a child and matches its stderr.
  EXPECT_EXIT(olib_put_bits(1, buf, 12, true), ::testing::ExitedWithCode(1), "olib_put_bits");
}

TEST(Utilities, Log2) {
  const struct {
    uint64_t x;
    // The result is rounded up: 4096 gives 12 but 4097 gives 13, and all ones gives 64. Zero is
    // treated like 1.
    unsigned expected;
  } rows[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4096, 12}, {4097, 13}, {uint64_t{1} << 63, 63}, {~uint64_t{0}, 64}};
  for (const auto &row : rows) EXPECT_EQ(olib_log2(row.x), row.expected) << row.x;
}

TEST(Utilities, Leb128) {
  const struct {
    const char *name;
    std::vector<uint8_t> bytes;
    bool sign;
    size_t limit;  // bytes the reader may look at
    // Each byte adds seven bits, lowest first: e5 8e cut after two bytes is 0x65 + (0x0e << 7) =
    // 0x765. In the eleven-byte row the tenth byte lands on bit 63; the eleventh is past the value
    // but still counts towards the length.
    uint64_t value;
    unsigned length;
  } rows[] = {
      {"unsigned 624485", {0xe5, 0x8e, 0x26}, false, 3, 624485, 3},
      {"signed -1", {0x7f}, true, 1, ~uint64_t{0}, 1},
      {"signed -123456", {0xc0, 0xbb, 0x78}, true, 3, static_cast<uint64_t>(-123456), 3},
      {"signed 63", {0x3f}, true, 1, 63, 1},
      {"cut off by the end", {0xe5, 0x8e, 0x26}, false, 2, 0x765, 2},
      {"nothing to read", {0x01}, false, 0, 0, 0},
      {"eleven bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x01}, false, 11,
       uint64_t{1} << 63, 11},
  };
  for (const auto &row : rows) {
    // No row expects 99, so a reader that leaves the length unset fails, even when there is
    // nothing to read.
    unsigned length = 99;
    EXPECT_EQ(_olib_safe_read_leb128(nullptr, row.bytes.data(), &length, row.sign, row.bytes.data() + row.limit),
              row.value)
        << row.name;
    EXPECT_EQ(length, row.length) << row.name;
  }
  const uint8_t seq[] = {0xe5, 0x8e, 0x26};
  unsigned length = 0;
  EXPECT_EQ(_olib_read_unsigned_leb128(nullptr, seq, &length), 624485u);
  EXPECT_EQ(length, 3u);
}

// A core-file format of this test: its failing command is fixed.
constexpr olib_target core_target = [] {
  // Hooks not set here keep the filler's defaults. The lambdas capture nothing, so they convert to
  // plain function pointers and the target can be a compile-time constant.
  olib_target t = olib_filler_target("test-core", olib_target_unknown_flavour, OLIB_ENDIAN_LITTLE, 0, 0, 0, '/', 15,
                                     0, nullptr);
  t.core_file_failing_command = [](olib *) -> const char * { return "/usr/local/bin/prog"; };
  t.core_file_failing_signal = [](olib *) { return 11; };
  t.core_file_matches_executable_p = generic_core_file_matches_executable_p;
  return t;
}();

TEST(CoreFiles, Queries) {
  bare_handle core(&core_target);
  core.obj->format = olib_core;
  EXPECT_STREQ(olib_core_file_failing_command(core.obj), "/usr/local/bin/prog");
  EXPECT_EQ(olib_core_file_failing_signal(core.obj), 11);
  const struct {
    const char *exe;
    // The last path component decides, compared as a whole: another directory still matches, while
    // prog2 and pro do not.
    bool matches;
  } rows[] = {{"./prog", true}, {"prog", true}, {"/other/dir/prog", true}, {"prog2", false}, {"./pro", false}};
  for (const auto &row : rows) {
    bare_handle exe(&binary_vec);
    exe.obj->format = olib_object;
    olib_set_filename(exe.obj, row.exe);
    EXPECT_EQ(core_file_matches_executable_p(core.obj, exe.obj), row.matches) << row.exe;
  }
  bare_handle object(&binary_vec);
  object.obj->format = olib_object;
  // Cleared first, so that the error seen next must come from the signal query.
  olib_set_error(olib_error_no_error);
  EXPECT_EQ(olib_core_file_failing_signal(object.obj), 0);
  EXPECT_EQ(olib_get_error(), olib_error_invalid_operation);
  EXPECT_EQ(olib_core_file_pid(object.obj), 0);
  // The roles are swapped on purpose: a plain object stands where the core belongs.
  EXPECT_FALSE(core_file_matches_executable_p(object.obj, core.obj));
  EXPECT_EQ(olib_get_error(), olib_error_wrong_format);
  // A non-core "core" has no command: anything matches.
  EXPECT_TRUE(generic_core_file_matches_executable_p(object.obj, core.obj));
  EXPECT_TRUE(generic_core_file_matches_executable_p(nullptr, core.obj));
}

}  // namespace
