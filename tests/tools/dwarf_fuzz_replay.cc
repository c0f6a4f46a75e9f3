// Replays inputs of the DWARF line-reader fuzz target through the same
// entry point in the normal (sanitized) build: the findings kept under
// tests/fixtures/dwarf_fuzz stay fixed.
//
//   dwarf_fuzz_replay FILE...
// Exit status 0 when every file ran (a crash shows as a sanitizer report).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/fuzz/dwarf_fuzz.cc"

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "dwarf_fuzz_replay: cannot read %s\n", argv[i]);
      return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  return 0;
}
