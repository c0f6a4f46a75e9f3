// libFuzzer target for the demanglers: every input, as a NUL-terminated
// name, goes through each scheme with the option sets the system uses (and
// the type and no-limit forms). Crashes, sanitizer reports and time-outs
// are the findings; results are not checked.
//
// Built only with -DTOOLCHAIN_FUZZ_DEMANGLE=ON and clang (see
// cmake/demangle_fuzz.cmake):
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
//         -DTOOLCHAIN_FUZZ_DEMANGLE=ON -DTOOLCHAIN_TESTS=OFF
//   cmake --build build-fuzz --target demangle_fuzz
//   build-fuzz/demangle_fuzz -max_len=2048 -timeout=10 CORPUS_DIR
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/demangle.h"

namespace {

void discard(const char *, size_t, void *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string name(reinterpret_cast<const char *>(data), size);
  const char *s = name.c_str();  // stops at the first NUL, as a symbol name would
  static const int kOptions[] = {
      DEMANGLE_PARAMS | DEMANGLE_ANSI,
      DEMANGLE_NO_OPTS,
      DEMANGLE_PARAMS | DEMANGLE_TYPES | DEMANGLE_VERBOSE,
      DEMANGLE_PARAMS | DEMANGLE_NO_RECURSE_LIMIT,
      DEMANGLE_PARAMS | DEMANGLE_RET_POSTFIX,
      DEMANGLE_PARAMS | DEMANGLE_RET_DROP,
  };
  for (int options : kOptions) std::free(cplus_demangle_v3(s, options));
  std::free(java_demangle_v3(s));
  cplus_demangle_v3_callback(s, DEMANGLE_PARAMS, discard, nullptr);
  std::free(dlang_demangle(s, 0));
  std::free(rust_demangle(s, DEMANGLE_VERBOSE));
  std::free(ada_demangle(s, 0));
  is_orvyn_v3_mangled_ctor(s);
  is_orvyn_v3_mangled_dtor(s);
  return 0;
}
