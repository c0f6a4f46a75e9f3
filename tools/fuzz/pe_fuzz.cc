// libFuzzer target for the PE reader: each input is one file held in
// memory, offered as an object and as an archive; a PE image or import
// library member is read through everything the PE vectors read, the
// private-data printer included (see pe_read.h). Findings are crashes,
// sanitizer reports and time-outs; refusals are expected.
//
// Built only with -DTOOLCHAIN_FUZZ_PE=ON and clang (see cmake/pe_fuzz.cmake):
//
//   cmake -S . -B build-fuzz-pe -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
//         -DTOOLCHAIN_FUZZ_PE=ON -DTOOLCHAIN_TESTS=OFF
//   cmake --build build-fuzz-pe --target pe_fuzz
//   build-fuzz-pe/pe_fuzz -max_len=65536 -timeout=10 CORPUS_DIR tests/fixtures/pe_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tools/fuzz/pe_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FILE *sink = std::fopen("/dev/null", "w");
  olib_read_all::init_quietly();
  if (sink != nullptr) pe_read::read_pe(data, size, sink);
  return 0;
}
