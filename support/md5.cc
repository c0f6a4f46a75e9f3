// MD5 message digest: 64-byte blocks, four rounds of sixteen steps, message
// words and the digest little-endian.
#include "support/md5.h"

#include "support/digest_buffer.h"

namespace {

// The additive constants: floor(|sin(i + 1)| * 2^32).
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee,
    0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa,
    0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05,
    0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039,
    0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation amounts, four per round.
constexpr unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must be from 1 to 31, since a shift by 32 is undefined; the amounts in kShift run from 4 to
// 23.
uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

uint32_t load_le(const unsigned char *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Writes the low byte first on any host: 0x12345678 becomes 78 56 34 12.
void store_le(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

// Must run before any data is added. The buffer is not cleared, because buflen = 0 already marks
// its content as unused.
void md5_init_ctx(md5_ctx *ctx) {
  ctx->A = 0x67452301;
  ctx->B = 0xefcdab89;
  ctx->C = 0x98badcfe;
  ctx->D = 0x10325476;
  ctx->total[0] = ctx->total[1] = 0;
  ctx->buflen = 0;
}

// len should be a multiple of 64: all of it is added to the total, but only whole blocks are
// hashed.
void md5_process_block(const void *data, size_t len, md5_ctx *ctx) {
  const auto *block = static_cast<const unsigned char *>(data);
  support::digest::add_total(ctx, len);
  for (size_t done = 0; done + 64 <= len; done += 64, block += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
      x[i] = load_le(block + 4 * i);
    uint32_t a = ctx->A, b = ctx->B, c = ctx->C, d = ctx->D;
    for (unsigned step = 0; step < 64; ++step) {
      unsigned round = step / 16;
      uint32_t f;
      unsigned word;
      // Each round reads all sixteen words in its own order: round 1 starts with words 1, 6, 11
      // and round 2 with 5, 8, 11.
      switch (round) {
        case 0: f = (b & c) | (~b & d); word = step; break;
        case 1: f = (d & b) | (~d & c); word = (5 * step + 1) % 16; break;
        case 2: f = b ^ c ^ d; word = (3 * step + 5) % 16; break;
        default: f = c ^ (b | ~d); word = (7 * step) % 16; break;
      }
      uint32_t next = b + rotl(a + f + x[word] + kSine[step], kShift[round][step % 4]);
      a = d;
      d = c;
      c = b;
      b = next;
    }
    // Adding to the state from before the block chains the blocks together, so they must arrive in
    // message order.
    ctx->A += a;
    ctx->B += b;
    ctx->C += c;
    ctx->D += d;
  }
}

void md5_process_bytes(const void *data, size_t len, md5_ctx *ctx) {
  support::digest::process_bytes<md5_ctx, md5_process_block>(data, len, ctx);
}

// Writes 16 bytes, with no alignment needed. It adds no padding, so the result is the message's
// digest only after md5_finish_ctx has done its work.
void *md5_read_ctx(const md5_ctx *ctx, void *result) {
  auto *out = static_cast<unsigned char *>(result);
  store_le(out, ctx->A);
  store_le(out + 4, ctx->B);
  store_le(out + 8, ctx->C);
  store_le(out + 12, ctx->D);
  return result;
}

void *md5_finish_ctx(md5_ctx *ctx, void *result) {
  uint32_t bytes = ctx->buflen;
  // Bytes still in the buffer have not been through md5_process_block, which does the counting, so
  // they are added here before the length is written.
  support::digest::add_total(ctx, bytes);
  // Padding leaves 8 bytes for the length at the end of a block. With 3 bytes buffered pad is 53,
  // for one block of 64; with 60 it is also 60, for two blocks, so the buffer must hold 128 bytes.
  size_t pad = bytes < 56 ? 56 - bytes : 120 - bytes;
  ctx->buffer[bytes] = 0x80;
  std::memset(ctx->buffer + bytes + 1, 0, pad - 1);
  // The length is stored in bits. The three bits shifted out of the low word move into the high
  // one: 0x20000000 bytes give low 0 and high 1.
  store_le(ctx->buffer + bytes + pad, ctx->total[0] << 3);
  store_le(ctx->buffer + bytes + pad + 4, (ctx->total[1] << 3) | (ctx->total[0] >> 29));
  // The final blocks are not part of the message: keep them out of the count.
  uint32_t saved[2] = {ctx->total[0], ctx->total[1]};
  md5_process_block(ctx->buffer, bytes + pad + 8, ctx);
  ctx->total[0] = saved[0];
  ctx->total[1] = saved[1];
  // buflen keeps its value, so the context needs md5_init_ctx before it takes another message.
  return md5_read_ctx(ctx, result);
}

void *md5_buffer(const char *data, size_t len, void *result) {
  md5_ctx ctx;
  md5_init_ctx(&ctx);
  md5_process_bytes(data, len, &ctx);
  return md5_finish_ctx(&ctx, result);
}

// Returns 1 when reading fails, leaving result unwritten, and 0 once the digest is stored.
int md5_stream(FILE *stream, void *result) {
  md5_ctx ctx;
  md5_init_ctx(&ctx);
  if (support::digest::stream<md5_ctx, md5_process_block>(stream, &ctx) != 0)
    return 1;
  md5_finish_ctx(&ctx, result);
  return 0;
}
