// What the COFF unit tests share: handles opened over bytes in memory and
// the library's messages gathered into one string.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "tests/unit/elf/elf_test_support.h"

namespace coff_test {

// The stream of a handle opened with olib_openr_iovec over BYTES.
struct memory_file {
  const std::vector<uint8_t> *bytes;
};
inline void *mem_open(olib *, void *closure) { return closure; }
inline int64_t mem_pread(olib *, void *stream, void *buffer, int64_t count, int64_t offset) {
  const auto *b = static_cast<memory_file *>(stream)->bytes;
  const auto size = static_cast<int64_t>(b->size());
  if (offset < 0 || offset >= size || count <= 0) return 0;
  const int64_t n = std::min(count, size - offset);
  std::memcpy(buffer, b->data() + offset, static_cast<size_t>(n));
  return n;
}
inline int mem_close(olib *, void *) { return 0; }
inline int mem_stat(olib *, void *stream, struct stat *sb) {
  std::memset(sb, 0, sizeof *sb);
  sb->st_size = static_cast<off_t>(static_cast<memory_file *>(stream)->bytes->size());
  sb->st_mode = S_IFREG | 0644;
  return 0;
}

// The bytes of the file at PATH (none when it cannot be read).
inline std::vector<uint8_t> read_bytes(const std::string &path) {
  std::vector<uint8_t> bytes;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  int c;
  while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return bytes;
}

// Messages reported through the error handler `collect`, one per line:
// the ELF tests' collector.
using elf_test::collect;
using elf_test::messages;

}  // namespace coff_test
