// Test-only reader: reads files through everything the object-file library
// reads (the same code the object and archive fuzz targets run), in this
// process, so that the sanitizers see every access.
//
//   olib_read_all object|archive|core FILE...
//       reads each file as that kind and prints "FILE recognised" or
//       "FILE refused"; replays the fuzzers' findings.
//   olib_read_all flips object|archive|core FILE
//       reads every prefix of FILE and every copy of it with one bit
//       flipped, then prints how many were recognised. Each must end in a
//       clean refusal or a reading; the intact file must be recognised.
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/fuzz/olib_read_all.h"

namespace {

bool slurp(const char *path, std::vector<uint8_t> *bytes) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  int c;
  while ((c = std::fgetc(f)) != EOF) bytes->push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return true;
}

bool kind_of(const char *word, olib_format *format) {
  if (std::strcmp(word, "object") == 0) {
    *format = olib_object;
    return true;
  }
  if (std::strcmp(word, "archive") == 0) {
    *format = olib_archive;
    return true;
  }
  if (std::strcmp(word, "core") == 0) {
    *format = olib_core;
    return true;
  }
  return false;
}

int usage() {
  std::fprintf(stderr, "usage: olib_read_all [flips] object|archive|core FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  olib_read_all::init_quietly();
  const bool flips = argc > 1 && std::strcmp(argv[1], "flips") == 0;
  const int first = flips ? 2 : 1;
  olib_format format;
  if (argc < first + 2 || !kind_of(argv[first], &format)) return usage();
  if (!flips) {
    for (int i = first + 1; i < argc; i++) {
      std::vector<uint8_t> bytes;
      if (!slurp(argv[i], &bytes)) {
        std::fprintf(stderr, "olib_read_all: %s: cannot read\n", argv[i]);
        return 1;
      }
      const bool ok = olib_read_all::read_all(bytes.data(), bytes.size(), format);
      std::printf("%s %s\n", argv[i], ok ? "recognised" : "refused");
    }
    return 0;
  }
  std::vector<uint8_t> bytes;
  if (!slurp(argv[first + 1], &bytes) || bytes.empty()) {
    std::fprintf(stderr, "olib_read_all: %s: cannot read\n", argv[first + 1]);
    return 1;
  }
  if (!olib_read_all::read_all(bytes.data(), bytes.size(), format)) {
    std::fprintf(stderr, "olib_read_all: %s: the intact file is not recognised\n", argv[first + 1]);
    return 1;
  }
  unsigned prefixes = 0, flipped = 0;
  for (size_t n = 0; n < bytes.size(); n++) prefixes += olib_read_all::read_all(bytes.data(), n, format);
  for (size_t pos = 0; pos < bytes.size(); pos++) {
    for (int bit = 0; bit < 8; bit++) {
      bytes[pos] ^= static_cast<uint8_t>(1u << bit);
      flipped += olib_read_all::read_all(bytes.data(), bytes.size(), format);
      bytes[pos] ^= static_cast<uint8_t>(1u << bit);
    }
  }
  std::printf("%zu prefixes, %u recognised; %zu flips, %u recognised\n", bytes.size(), prefixes, bytes.size() * 8,
              flipped);
  return 0;
}
