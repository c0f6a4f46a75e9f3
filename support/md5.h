// Incremental MD5 message digest over byte streams (16-byte digest, the
// state words stored least significant byte first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct md5_ctx {
  uint32_t A, B, C, D;
  uint32_t total[2];   // bytes processed: low word, high word
  uint32_t buflen;     // bytes waiting in buffer
  alignas(4) unsigned char buffer[128];
};

void md5_init_ctx(md5_ctx *ctx);
// len must be a multiple of 64.
void md5_process_block(const void *data, size_t len, md5_ctx *ctx);
void md5_process_bytes(const void *data, size_t len, md5_ctx *ctx);
void *md5_finish_ctx(md5_ctx *ctx, void *result);
void *md5_read_ctx(const md5_ctx *ctx, void *result);
void *md5_buffer(const char *data, size_t len, void *result);
// 0 on success, 1 when the stream reports a read error.
int md5_stream(FILE *stream, void *result);
