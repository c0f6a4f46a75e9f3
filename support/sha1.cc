// SHA-1 message digest: 64-byte blocks expanded to 80 words, message words
// and the digest big-endian.
#include "support/sha1.h"

#include "support/digest_buffer.h"

namespace {

// n must lie between 1 and 31: with 0 the right shift would be by 32, which is undefined for a
// 32-bit value.
uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

uint32_t load_be(const unsigned char *p) {
  // Each byte is widened before shifting, since a byte of 0x80 or more promoted to int would
  // overflow when shifted by 24.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void store_be(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

}  // namespace

void sha1_init_ctx(sha1_ctx *ctx) {
  ctx->A = 0x67452301;
  ctx->B = 0xefcdab89;
  ctx->C = 0x98badcfe;
  ctx->D = 0x10325476;
  ctx->E = 0xc3d2e1f0;
  ctx->total[0] = ctx->total[1] = 0;
  ctx->buflen = 0;
}

// len should be a multiple of 64: a shorter tail is not hashed, yet the whole len goes to
// add_total.
void sha1_process_block(const void *data, size_t len, sha1_ctx *ctx) {
  const auto *block = static_cast<const unsigned char *>(data);
  support::digest::add_total(ctx, len);
  for (size_t done = 0; done + 64 <= len; done += 64, block += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = load_be(block + 4 * i);
    // Word 16, for example, mixes words 13, 8, 2 and 0, so the words must be filled in ascending
    // order.
    for (int i = 16; i < 80; ++i)
      w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = ctx->A, b = ctx->B, c = ctx->C, d = ctx->D, e = ctx->E;
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5a827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (i < 60) {
        // Each bit takes the value that at least two of b, c and d share.
        f = (b & c) | (b & d) | (c & d);
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      // Computed before the shuffle below, which overwrites the old a and e it needs.
      uint32_t next = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = next;
    }
    ctx->A += a;
    ctx->B += b;
    ctx->C += c;
    ctx->D += d;
    ctx->E += e;
  }
}

void sha1_process_bytes(const void *data, size_t len, sha1_ctx *ctx) {
  support::digest::process_bytes<sha1_ctx, sha1_process_block>(data, len, ctx);
}

// Writes 20 bytes without padding, so input still waiting in the buffer is not reflected.
void *sha1_read_ctx(const sha1_ctx *ctx, void *result) {
  auto *out = static_cast<unsigned char *>(result);
  store_be(out, ctx->A);
  store_be(out + 4, ctx->B);
  store_be(out + 8, ctx->C);
  store_be(out + 12, ctx->D);
  store_be(out + 16, ctx->E);
  return result;
}

// The state absorbs the padding and buflen stays as it was, so ctx must be initialised again
// before another message.
void *sha1_finish_ctx(sha1_ctx *ctx, void *result) {
  uint32_t bytes = ctx->buflen;
  support::digest::add_total(ctx, bytes);
  // The 0x80 byte and the 8-byte length must fit after the data. With 55 bytes waiting they
  // exactly fill 64; with 56 a second block is needed, and 63 zero bytes precede the length at
  // offset 120.
  size_t area = bytes < 56 ? 64 : 128;
  ctx->buffer[bytes] = 0x80;
  std::memset(ctx->buffer + bytes + 1, 0, area - 8 - bytes - 1);
  // The length is stored in bits: the top three bits of the low word carry over, so 0x20000000
  // bytes gives high word 1 and low word 0.
  store_be(ctx->buffer + area - 8, (ctx->total[1] << 3) | (ctx->total[0] >> 29));
  store_be(ctx->buffer + area - 4, ctx->total[0] << 3);
  // The final blocks are not part of the message: keep them out of the count.
  uint32_t saved[2] = {ctx->total[0], ctx->total[1]};
  sha1_process_block(ctx->buffer, area, ctx);
  ctx->total[0] = saved[0];
  ctx->total[1] = saved[1];
  return sha1_read_ctx(ctx, result);
}

void *sha1_buffer(const char *data, size_t len, void *result) {
  sha1_ctx ctx;
  sha1_init_ctx(&ctx);
  sha1_process_bytes(data, len, &ctx);
  return sha1_finish_ctx(&ctx, result);
}

int sha1_stream(FILE *stream, void *result) {
  sha1_ctx ctx;
  sha1_init_ctx(&ctx);
  // On failure result is left unwritten.
  if (support::digest::stream<sha1_ctx, sha1_process_block>(stream, &ctx) != 0)
    return 1;
  sha1_finish_ctx(&ctx, result);
  return 0;
}
