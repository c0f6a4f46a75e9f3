// Immediate encodings against brute-force enumerations: every 13-bit
// bitmask encoding is decoded the way the architecture defines it, and the
// library must find exactly those values with exactly those encodings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <random>

#include "opcodes/aarch64.h"

namespace {

// The architecture's bitmask decoding: N:immr:imms -> 64-bit value, or
// nothing for a reserved encoding.
std::optional<uint64_t> decode_bitmask(uint32_t enc) {
  // N is bit 12, immr bits 11 to 6 and imms bits 5 to 0.
  const unsigned n = (enc >> 12) & 1, immr = (enc >> 6) & 0x3f, imms = enc & 0x3f;
  // The highest set bit of N followed by the inverted imms is the base-2 logarithm of the element
  // size.
  const unsigned combined = (n << 6) | (~imms & 0x3f);
  int len = -1;
  for (int bit = 6; bit >= 0; --bit)
    if (combined & (1u << bit)) {
      len = bit;
      break;
    }
  // An element needs at least two bits, so lengths 0 and -1 are reserved.
  if (len < 1) return std::nullopt;
  const unsigned esize = 1u << len;
  const unsigned levels = esize - 1;
  // Only the low len bits count. For elements below 64 bits, encodings that differ in the upper
  // immr bits therefore decode to the same value.
  const unsigned s = imms & levels, r = immr & levels;
  // This would be an element of all ones, which is reserved. Leaving here also keeps the shift by
  // s + 1 below 64.
  if (s == levels) return std::nullopt;
  const uint64_t emask = esize == 64 ? ~uint64_t(0) : (uint64_t(1) << esize) - 1;
  uint64_t elem = (uint64_t(1) << (s + 1)) - 1;
  // Rotates right within the element. A zero rotation is skipped because a 64-bit element would
  // then be shifted by 64, which is undefined.
  if (r) elem = ((elem >> r) | (elem << (esize - r))) & emask;
  uint64_t value = 0;
  for (unsigned pos = 0; pos < 64; pos += esize) value |= elem << pos;
  return value;
}

// Encodings are tried in ascending order and emplace keeps the first, so each value maps to its
// lowest encoding, the one with the ignored immr bits clear.
std::map<uint64_t, uint32_t> all_bitmasks() {
  std::map<uint64_t, uint32_t> result;
  for (uint32_t enc = 0; enc < 8192; ++enc)
    if (auto v = decode_bitmask(enc)) result.emplace(*v, enc);
  return result;
}

// Doubles the filled width on each pass: for one byte, 0xab becomes 0xabab, then 0xabababab, then
// the full 64 bits. An 8-byte value passes through unchanged.
uint64_t replicate(uint64_t value, int esize) {
  const int bits = esize * 8;
  if (bits < 64) value &= (uint64_t(1) << bits) - 1;
  for (int w = bits; w < 64; w *= 2) value |= value << w;
  return value;
}

TEST(EngineImmediates, EveryBitmaskEncodingIsFoundWithItsEncoding) {
  const auto masks = all_bitmasks();
  // An element of e bits has e - 1 possible run lengths and e rotations: 2 + 12 + 56 + 240 + 992 +
  // 4032 = 5334 for sizes 2 to 64.
  ASSERT_EQ(masks.size(), 5334u);
  for (const auto &[value, enc] : masks) {
    uint32_t got = 0xffffffff;
    ASSERT_TRUE(aarch64_logical_immediate_p(value, 8, &got)) << std::hex << value;
    EXPECT_EQ(got, enc) << std::hex << value;
  }
}

TEST(EngineImmediates, NarrowElementSizesAgreeWithReplication) {
  const auto masks = all_bitmasks();
  std::mt19937_64 rng(12345);
  for (int esize : {1, 2, 4}) {
    const uint64_t low_mask = (uint64_t(1) << (esize * 8)) - 1;
    // Every bitmask whose pattern repeats within the element size, given as
    // the bare element, as a sign-extended negative value, and with stray
    // upper bits (refused).
    for (const auto &[value, enc] : masks) {
      const uint64_t low = value & low_mask;
      // Skips patterns that repeat only over a longer span. At one byte, 0x00ff00ff00ff00ff gives
      // 0xff, which replicates to all ones instead.
      if (replicate(low, esize) != value) continue;
      uint32_t got = 0;
      EXPECT_TRUE(aarch64_logical_immediate_p(low, esize, &got)) << esize << " " << std::hex << low;
      EXPECT_EQ(got, enc);
      EXPECT_TRUE(aarch64_logical_immediate_p(low | ~low_mask, esize, nullptr)) << esize << " " << std::hex << low;
      // Sets just the bit above the element, so the upper part is neither all zeros nor all ones.
      EXPECT_FALSE(aarch64_logical_immediate_p(low | (low_mask + 1), esize, nullptr))
          << esize << " " << std::hex << low;
    }
    for (int i = 0; i < 20000; ++i) {
      const uint64_t low = rng() & low_mask;
      const bool expected = masks.count(replicate(low, esize)) != 0;
      EXPECT_EQ(aarch64_logical_immediate_p(low, esize, nullptr), expected) << esize << " " << std::hex << low;
    }
  }
}

TEST(EngineImmediates, LogicalImmediateEdgeCases) {
  uint32_t enc = 0;
  // Two-bit elements holding 01: N and immr are 0 and imms is 0x3c, whose inverse 0x03 has its
  // highest bit at 1, giving size 2.
  EXPECT_TRUE(aarch64_logical_immediate_p(0x5555555555555555ull, 8, &enc));
  EXPECT_EQ(enc, 0x03cu);
  for (int esize : {1, 2, 4, 8}) {
    // An element needs at least one set and one clear bit, so zero and all ones have no encoding
    // at any size.
    EXPECT_FALSE(aarch64_logical_immediate_p(0, esize, nullptr)) << esize;
    EXPECT_FALSE(aarch64_logical_immediate_p(~uint64_t(0), esize, nullptr)) << esize;
  }
  EXPECT_TRUE(aarch64_logical_immediate_p(0xffffff00ull, 4, nullptr));
  EXPECT_TRUE(aarch64_logical_immediate_p(0xffffffffffffff00ull, 4, nullptr));
  EXPECT_FALSE(aarch64_logical_immediate_p(0x1ffffff00ull, 4, nullptr));
}

// The MOVZ test by brute force over chunk positions.
TEST(EngineImmediates, WideConstantsAgreeWithChunkPositions) {
  // A 32-bit value may come zero-extended or sign-extended; any other upper half is refused. The
  // lowest fitting shift wins, so 0 gives shift 0 and 0x12340000 gives 16.
  auto reference = [](uint64_t value, bool is32) -> std::optional<unsigned> {
    if (is32) {
      const uint64_t high = value >> 32;
      if (high != 0 && high != 0xffffffffu) return std::nullopt;
      value &= 0xffffffffu;
    }
    for (unsigned s = 0; s < (is32 ? 32u : 64u); s += 16)
      if ((value & ~(uint64_t(0xffff) << s)) == 0) return s;
    return std::nullopt;
  };
  std::mt19937_64 rng(7);
  std::vector<uint64_t> values = {0, 1, 0xffff, 0x10000, 0x12340000, 0xffffffff12340000ull, 0x100000000ull,
                                  0x123400000000ull, 0xffff000000000000ull, ~uint64_t(0), 0x1ffff};
  for (int i = 0; i < 4000; ++i) {
    const uint64_t chunk = rng() & 0xffff;
    values.push_back(chunk << (16 * (i % 4)));
    // The extra bit usually falls outside the chunk and makes the value unencodable, but it may
    // also land inside it.
    values.push_back((chunk << (16 * (i % 4))) | (uint64_t(1) << (rng() % 64)));
    values.push_back(rng());
  }
  for (uint64_t v : values) {
    for (bool is32 : {false, true}) {
      // 99 is no possible shift, so a success that leaves the output unwritten fails the
      // comparison.
      unsigned shift = 99;
      const auto want = reference(v, is32);
      EXPECT_EQ(aarch64_wide_constant_p(v, is32, &shift), want.has_value()) << std::hex << v << " " << is32;
      if (!want) continue;
      EXPECT_EQ(shift, *want) << std::hex << v << " " << is32;
    }
  }
}

TEST(EngineImmediates, ShrinkExpandedImm8) {
  for (int mask = 0; mask < 256; ++mask) {
    uint64_t value = 0;
    for (int b = 0; b < 8; ++b)
      if (mask & (1 << b)) value |= uint64_t(0xff) << (8 * b);
    EXPECT_EQ(aarch64_shrink_expanded_imm8(value), mask);
    // Flipping one bit leaves one byte that is neither 0x00 nor 0xff, which must give -1.
    EXPECT_EQ(aarch64_shrink_expanded_imm8(value ^ (uint64_t(1) << (mask % 64))), -1) << mask;
  }
  // Bytes 1, 3, 5 and 7 are set, which are bits 1, 3, 5 and 7 of 0xaa.
  EXPECT_EQ(aarch64_shrink_expanded_imm8(0xff00ff00ff00ff00ull), 0xaa);
  EXPECT_EQ(aarch64_shrink_expanded_imm8(0x0100000000000000ull), -1);
}

// Every 8-bit constant is +/- (16 + frac) / 16 * 2^exp with exp in -3..4.
TEST(EngineImmediates, ExpandedFloatConstantsHaveTheirValues) {
  for (uint32_t imm8 = 0; imm8 < 256; ++imm8) {
    const int sign = (imm8 >> 7) & 1;
    // For 0x70 the field is 7, 7 ^ 4 is 3 and the exponent 0, giving 1.0; for 0x00 it is 1, giving
    // 2.0.
    const int exp = int(((imm8 >> 4) & 7) ^ 4) - 3;
    const double expect = (sign ? -1.0 : 1.0) * (16.0 + (imm8 & 15)) / 16.0 * std::ldexp(1.0, exp);
    const uint64_t dbits = expand_fp_imm(8, imm8);
    double d;
    std::memcpy(&d, &dbits, sizeof d);
    EXPECT_EQ(d, expect) << imm8;
    // Size 2 is read as a float as well, so the function must return the single-precision pattern
    // for it, not a half-precision one.
    for (int size : {4, 2}) {
      const uint32_t fbits = uint32_t(expand_fp_imm(size, imm8));
      float f;
      std::memcpy(&f, &fbits, sizeof f);
      EXPECT_EQ(double(f), expect) << imm8 << " size " << size;
    }
  }
  EXPECT_EQ(expand_fp_imm(8, 0x70), 0x3ff0000000000000ull);
  EXPECT_EQ(expand_fp_imm(4, 0x70), 0x3f800000ull);
}

// DUPM is needed exactly when the replicated value is no DUP immediate at
// the element size or a narrower one: a signed byte, optionally shifted left
// by 8 (not for byte elements).
TEST(EngineImmediates, DupmMovAgreesWithTheDupForms) {
  auto mask_of = [](int esize) { return esize == 8 ? ~uint64_t(0) : (uint64_t(1) << (esize * 8)) - 1; };
  auto dup_can_make = [&](uint64_t full, int esize) {
    for (int e = 1; e <= esize; e *= 2) {
      const uint64_t m = mask_of(e);
      if (replicate(full & m, e) != full) continue;
      for (int64_t imm = -128; imm < 128; ++imm) {
        if ((uint64_t(imm) & m) == (full & m)) return true;
        // Multiplies instead of shifting, since shifting a negative number left is undefined
        // before C++20.
        if (e > 1 && (uint64_t(imm * 256) & m) == (full & m)) return true;
      }
    }
    return false;
  };
  std::mt19937_64 rng(99);
  for (int esize : {1, 2, 4, 8}) {
    const uint64_t mask = mask_of(esize);
    for (int i = 0; i < 3000; ++i) {
      uint64_t elem = rng() & mask;
      // Two thirds of the elements are built from a signed byte, plain or shifted, because random
      // wide values seldom have a DUP form.
      if (i % 3 == 0) elem = uint64_t(int64_t(int8_t(rng()))) & mask;
      if (i % 3 == 1) elem = (uint64_t(int64_t(int8_t(rng()))) << 8) & mask;
      // No bitmask check is made here: the function must answer true even for values DUPM itself
      // cannot encode, so encodability is a separate question.
      const bool expected = !dup_can_make(replicate(elem, esize), esize);
      EXPECT_EQ(aarch64_sve_dupm_mov_immediate_p(elem, esize), expected)
          << esize << " " << std::hex << elem;
    }
  }
  EXPECT_FALSE(aarch64_sve_dupm_mov_immediate_p(0x0101010101010101ull, 8));
  EXPECT_TRUE(aarch64_sve_dupm_mov_immediate_p(0x00ff00ff00ff00ffull, 8));
  // The halfword 0x7f00 repeats and is 0x7f shifted left by 8, so DUP can make it.
  EXPECT_FALSE(aarch64_sve_dupm_mov_immediate_p(0x7f007f00ull, 4));
}

}  // namespace
