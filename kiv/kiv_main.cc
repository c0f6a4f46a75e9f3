// Entry point of the assembler `kiv`; the driver itself lives in the kiv
// library so that tests can link it.
#include <cstdio>

int main(int, char**) {
  std::fprintf(stderr, "kiv: the assembler is not built yet\n");
  return 1;
}
