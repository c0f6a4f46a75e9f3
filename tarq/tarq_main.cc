// Entry point of the linker `tarq`; the driver itself lives in the tarq
// library so that tests can link it.
#include <cstdio>

int main(int, char**) {
  std::fprintf(stderr, "tarq: the linker is not built yet\n");
  return 1;
}
