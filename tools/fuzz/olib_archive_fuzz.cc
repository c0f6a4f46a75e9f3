// libFuzzer target for archive reading: each input is one
// file held in memory, recognised as an archive (normal, thin, with any
// form of map and long-name table); its members are walked and opened, then
// every map entry, each member read as an object (see olib_read_all.h).
// Findings are crashes, sanitizer reports and time-outs; refusals are expected.
//
// Built only with -DTOOLCHAIN_FUZZ_ARCHIVE=ON and clang (see
// cmake/olib_fuzz.cmake):
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
//         -DTOOLCHAIN_FUZZ_ARCHIVE=ON -DTOOLCHAIN_TESTS=OFF
//   cmake --build build-fuzz --target olib_archive_fuzz
//   tools/fuzz/make_corpus.py archive CORPUS_DIR
//   build-fuzz/olib_archive_fuzz -max_len=65536 -timeout=10 CORPUS_DIR
#include <cstddef>
#include <cstdint>

#include "tools/fuzz/olib_read_all.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  olib_read_all::init_quietly();
  olib_read_all::read_all(data, size, olib_archive);
  return 0;
}
