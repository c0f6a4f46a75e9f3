// Build-id styles: the size each style names, the bytes a hex style spells,
// and a checksum that fails leaving the id untouched.
#define GTEST_DONT_DEFINE_FAIL 1
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "support/md5.h"
#include "support/sha1.h"
#include "tarq/tarqbuildid.h"

namespace {

// Checks how a build-id style string becomes a size and then bytes. The size is 0 for a style that
// cannot be used, while the validity check is looser. Generation takes a checksum callback, and
// feed_abc and fail play that part, so a null olib is enough.
TEST(BuildIdStyle, Sizes) {
  struct row {
    const char *style;
    uint64_t size;
  };
  // Hex digits count in whole pairs with separators only between pairs: "0x-01:02-" gives 2, but
  // "0x0-1" splits a pair and gives 0.
  const row rows[] = {
      {"md5", 16},    {"sha1", 20},       {"uuid", 16},      {"MD5", 0},        {"Sha1", 0},   {"0X01", 0},
      {"0xAbCd", 2},  {"-0x01", 0},       {"0x-01:02-", 2},  {"0x", 0},         {"0x-:", 0},   {"0x1", 0},
      {"0x012", 0},   {"0x0-1", 0},       {"0x01g2", 0},     {"0x01 ", 0},      {"none", 0},   {"", 0},
  };
  for (const row &r : rows) EXPECT_EQ(compute_build_id_size(r.style), r.size) << r.style;
}

TEST(BuildIdStyle, Validity) {
  // "0x1" passes here although its size above is 0.
  for (const char *style : {"md5", "sha1", "uuid", "0x", "0xzz", "0x1"}) EXPECT_TRUE(validate_build_id_style(style)) << style;
  for (const char *style : {"MD5", "0X01", "x01", "", "sha"}) EXPECT_FALSE(validate_build_id_style(style)) << style;
}

bool feed_abc(olib *, void (*feed)(const void *, size_t, void *), void *context) {
  // Two pieces must hash the same as "abc" in one call.
  feed("ab", 2, context);
  feed("c", 1, context);
  return true;
}

bool fail(olib *, void (*)(const void *, size_t, void *), void *) { return false; }

TEST(BuildIdGenerate, HashesWhatTheChecksumFeeds) {
  std::array<unsigned char, 20> id{}, want{};
  ASSERT_TRUE(generate_build_id(nullptr, "sha1", feed_abc, id.data(), 20));
  sha1_buffer("abc", 3, want.data());
  EXPECT_EQ(id, want);
  // md5 fills 16 of the 20 bytes, so both tails must be zero to compare equal.
  id.fill(0);
  want.fill(0);
  ASSERT_TRUE(generate_build_id(nullptr, "md5", feed_abc, id.data(), 16));
  md5_buffer("abc", 3, want.data());
  EXPECT_EQ(id, want);
}

TEST(BuildIdGenerate, FailedChecksumLeavesTheIdAlone) {
  for (const char *style : {"md5", "sha1"}) {
    std::array<unsigned char, 20> id;
    id.fill(0x5a);
    EXPECT_FALSE(generate_build_id(nullptr, style, fail, id.data(), 20)) << style;
    for (unsigned char b : id) EXPECT_EQ(b, 0x5a) << style;
  }
}

TEST(BuildIdGenerate, HexAndRandom) {
  std::array<unsigned char, 4> id{};
  // The callback returns false, so success shows that hex and uuid styles do not depend on it.
  ASSERT_TRUE(generate_build_id(nullptr, "0x:aB-Cd:01ef-", fail, id.data(), 4));
  EXPECT_EQ(id, (std::array<unsigned char, 4>{0xab, 0xcd, 0x01, 0xef}));
  std::array<unsigned char, 16> a{}, b{};
  ASSERT_TRUE(generate_build_id(nullptr, "uuid", fail, a.data(), 16));
  ASSERT_TRUE(generate_build_id(nullptr, "uuid", fail, b.data(), 16));
  EXPECT_NE(a, b);
}

}  // namespace
