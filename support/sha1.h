// Incremental SHA-1 message digest over byte streams (20-byte digest, the
// state words stored most significant byte first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct sha1_ctx {
  uint32_t A, B, C, D, E;
  uint32_t total[2];   // bytes processed: low word, high word
  uint32_t buflen;     // bytes waiting in buffer
  alignas(4) unsigned char buffer[128];
};

void sha1_init_ctx(sha1_ctx *ctx);
// len must be a multiple of 64.
void sha1_process_block(const void *data, size_t len, sha1_ctx *ctx);
void sha1_process_bytes(const void *data, size_t len, sha1_ctx *ctx);
void *sha1_finish_ctx(sha1_ctx *ctx, void *result);
void *sha1_read_ctx(const sha1_ctx *ctx, void *result);
void *sha1_buffer(const char *data, size_t len, void *result);
// 0 on success, 1 when the stream reports a read error.
int sha1_stream(FILE *stream, void *result);
