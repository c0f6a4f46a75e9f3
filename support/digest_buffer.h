// Buffering shared by the MD5 and SHA-1 digests (internal to the support
// library): whole 64-byte blocks go straight to the compression function,
// partial blocks wait in the context's 128-byte buffer.
//
// Bytes already waiting in the buffer are never dropped: what remains of the
// input after the whole blocks is appended behind them, so feeding "ab" and
// then "c" digests "abc".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace support::digest {

constexpr size_t kBlock = 64;

template <typename Ctx>
using block_fn = void (*)(const void *data, size_t len, Ctx *ctx);

template <typename Ctx, block_fn<Ctx> process_block>
void process_bytes(const void *data, size_t len, Ctx *ctx) {
  const auto *in = static_cast<const unsigned char *>(data);
  if (ctx->buflen != 0) {
    size_t add = len < sizeof ctx->buffer - ctx->buflen ? len : sizeof ctx->buffer - ctx->buflen;
    std::memcpy(ctx->buffer + ctx->buflen, in, add);
    ctx->buflen += static_cast<uint32_t>(add);
    if (ctx->buflen > kBlock) {
      size_t whole = ctx->buflen & ~(kBlock - 1);
      process_block(ctx->buffer, whole, ctx);
      ctx->buflen -= static_cast<uint32_t>(whole);
      std::memmove(ctx->buffer, ctx->buffer + whole, ctx->buflen);
    }
    in += add;
    len -= add;
  }
  if (len >= kBlock) {
    size_t whole = len & ~(kBlock - 1);
    process_block(in, whole, ctx);
    in += whole;
    len -= whole;
  }
  if (len != 0) {
    // Input is left over only when the buffer was emptied above, so the
    // buffer has room for it.
    std::memcpy(ctx->buffer + ctx->buflen, in, len);
    ctx->buflen += static_cast<uint32_t>(len);
    if (ctx->buflen >= kBlock) {
      process_block(ctx->buffer, kBlock, ctx);
      ctx->buflen -= static_cast<uint32_t>(kBlock);
      std::memmove(ctx->buffer, ctx->buffer + kBlock, ctx->buflen);
    }
  }
}

// Adds len to the 64-bit byte count held as two 32-bit words.
template <typename Ctx>
void add_total(Ctx *ctx, size_t len) {
  uint64_t total = (uint64_t{ctx->total[1]} << 32 | ctx->total[0]) + len;
  ctx->total[0] = static_cast<uint32_t>(total);
  ctx->total[1] = static_cast<uint32_t>(total >> 32);
}

// Digests everything readable from the stream; 0, or 1 on a read error.
template <typename Ctx, block_fn<Ctx> process_block>
int stream(FILE *file, Ctx *ctx) {
  constexpr size_t kChunk = 4096;
  unsigned char chunk[kChunk];
  for (;;) {
    size_t have = 0;
    size_t n = 0;
    do {
      n = std::fread(chunk + have, 1, kChunk - have, file);
      have += n;
    } while (have < kChunk && n != 0);
    if (have == kChunk) {
      process_block(chunk, kChunk, ctx);
      continue;
    }
    if (std::ferror(file))
      return 1;
    process_bytes<Ctx, process_block>(chunk, have, ctx);
    return 0;
  }
}

}  // namespace support::digest
