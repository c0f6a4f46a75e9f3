// Indirectly encoded immediates: logical (bitmask) immediates, 16-bit wide
// constants, AdvSIMD byte masks, 8-bit floating-point constants and the SVE
// DUPM/DUP choice.
//
// A logical immediate is a run of ones, rotated within an element of 2 to 64
// bits and replicated across 64 bits.  Rather than decode candidate patterns
// per call, every encodable pattern (5,334 of them) is enumerated once into
// a table sorted by value and looked up by binary search.
#include "opcodes/aarch64-opc.h"

#include <algorithm>

namespace {

struct simd_imm_encoding {
  uint64_t imm;
  uint32_t encoding;  // N:immr:imms, N in bit 12
};

constexpr int TOTAL_IMM_NB = 5334;

// Built on first use, then read-only for the life of the process.
simd_imm_encoding simd_immediates[TOTAL_IMM_NB];
bool simd_immediates_built = false;

int simd_imm_encoding_cmp(const simd_imm_encoding &a, const simd_imm_encoding &b) {
  if (a.imm < b.imm) return -1;
  if (a.imm > b.imm) return 1;
  return 0;
}

void build_immediate_table() {
  int nb = 0;
  for (int log_e = 1; log_e <= 6; ++log_e) {
    const unsigned e = 1u << log_e;
    const uint64_t mask = e == 64 ? ~uint64_t(0) : (uint64_t(1) << e) - 1;
    const uint32_t s_mask = e == 64 ? 0x1000u : ((1u << (5 - log_e)) - 1) << (log_e + 1);
    for (unsigned s = 0; s < e - 1; ++s) {
      for (unsigned r = 0; r < e; ++r) {
        // s + 1 ones, rotated right by r within the element.
        uint64_t imm = (uint64_t(1) << (s + 1)) - 1;
        if (r != 0) imm = (imm >> r) | ((imm << (e - r)) & mask);
        for (unsigned w = e; w < 64; w *= 2) imm |= imm << w;
        opcodes_assert(nb < TOTAL_IMM_NB);
        simd_immediates[nb++] = {imm, s | s_mask | (r << 6)};
      }
    }
  }
  opcodes_assert(nb == TOTAL_IMM_NB);
  std::sort(simd_immediates, simd_immediates + nb,
            [](const simd_imm_encoding &a, const simd_imm_encoding &b) { return simd_imm_encoding_cmp(a, b) < 0; });
  simd_immediates_built = true;
}

// All bits above the low 8 * esize bits.
uint64_t upper_bits(int esize) { return esize >= 8 ? 0 : ~uint64_t(0) << (esize * 8); }

}  // namespace

bool aarch64_logical_immediate_p(uint64_t value, int esize, uint32_t *encoding) {
  if (!simd_immediates_built) build_immediate_table();
  const uint64_t upper = upper_bits(esize);
  if ((value & upper) != 0 && (value & upper) != upper) return false;
  // Replicate the element across 64 bits.
  value &= ~upper;
  for (int w = esize * 8; w < 64; w *= 2) value |= value << w;
  simd_imm_encoding key{value, 0};
  auto it = std::lower_bound(
      simd_immediates, simd_immediates + TOTAL_IMM_NB, key,
      [](const simd_imm_encoding &a, const simd_imm_encoding &b) { return simd_imm_encoding_cmp(a, b) < 0; });
  if (it == simd_immediates + TOTAL_IMM_NB || it->imm != value) return false;
  if (encoding) *encoding = it->encoding;
  return true;
}

bool aarch64_wide_constant_p(uint64_t value, bool is32, unsigned *shift_amount) {
  if (is32) {
    const uint64_t high = value >> 32;
    if (high != 0 && high != 0xffffffffu) return false;
    value &= 0xffffffffu;
  }
  unsigned amount;
  if ((value & ~uint64_t(0xffff)) == 0)
    amount = 0;
  else if ((value & ~(uint64_t(0xffff) << 16)) == 0)
    amount = 16;
  else if (is32)
    return false;
  else if ((value & ~(uint64_t(0xffff) << 32)) == 0)
    amount = 32;
  else if ((value & ~(uint64_t(0xffff) << 48)) == 0)
    amount = 48;
  else
    return false;
  if (shift_amount) *shift_amount = amount;
  return true;
}

int aarch64_shrink_expanded_imm8(uint64_t imm) {
  int ret = 0;
  for (int i = 0; i < 8; ++i) {
    const uint32_t byte = (imm >> (8 * i)) & 0xff;
    if (byte == 0xff)
      ret |= 1 << i;
    else if (byte != 0)
      return -1;
  }
  return ret;
}

uint64_t expand_fp_imm(int size, uint32_t imm8) {
  const uint64_t sign = (imm8 >> 7) & 1;
  const uint64_t b = (imm8 >> 6) & 1;
  const uint64_t cdefgh = imm8 & 0x3f;
  if (size == 8) {
    // a:NOT(b):bbbbbbbb:cdefgh:Zeros(48)
    const uint64_t exp = ((b ^ 1) << 8) | (b ? 0xff : 0);
    return (sign << 63) | (exp << 54) | (cdefgh << 48);
  }
  opcodes_assert(size == 4 || size == 2);
  // a:NOT(b):bbbbb:cdefgh:Zeros(19)
  const uint64_t exp = ((b ^ 1) << 5) | (b ? 0x1f : 0);
  return (sign << 31) | (exp << 25) | (cdefgh << 19);
}

bool aarch64_sve_dupm_mov_immediate_p(uint64_t uvalue, int esize) {
  const uint64_t upper = upper_bits(esize);
  if ((uvalue & upper) != 0 && (uvalue & upper) != upper) return false;
  int64_t svalue = int64_t(uvalue);
  if (esize <= 4 || uint32_t(uvalue) == uint32_t(uvalue >> 32)) {
    svalue = int32_t(uvalue);
    if (esize <= 2 || uint16_t(uvalue) == uint16_t(uvalue >> 16)) {
      svalue = int16_t(uvalue);
      if (esize == 1 || uint8_t(uvalue) == uint8_t(uvalue >> 8)) return false;
    }
  }
  if ((svalue & 0xff) == 0) svalue /= 256;
  return svalue < -128 || svalue >= 128;
}
