// libFuzzer target for object recognition and the object readers: each
// input is one file held in memory, offered to every target vector as an
// object and, when none takes it so, as a core file; when one recognises
// it, it is read through everything the library reads of it (see
// olib_read_all.h). Findings are crashes, sanitizer reports and
// time-outs; refusals are expected.
//
// Built only with -DTOOLCHAIN_FUZZ_OBJECT=ON and clang (see
// cmake/olib_fuzz.cmake):
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
//         -DTOOLCHAIN_FUZZ_OBJECT=ON -DTOOLCHAIN_TESTS=OFF
//   cmake --build build-fuzz --target olib_object_fuzz
//   tools/fuzz/make_corpus.py object CORPUS_DIR
//   build-fuzz/olib_object_fuzz -max_len=65536 -timeout=10 CORPUS_DIR
#include <cstddef>
#include <cstdint>

#include "tools/fuzz/olib_read_all.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  olib_read_all::init_quietly();
  if (!olib_read_all::read_all(data, size, olib_object)) olib_read_all::read_all(data, size, olib_core);
  return 0;
}
