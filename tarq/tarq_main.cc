// Entry point of the linker `tarq`; the driver itself lives in the tarq
// library so that tests can link it. Its allocator's start-up is
// support/large_pages_main.cc.
#include "tarq/tarqmain.h"

int main(int argc, char **argv) { return tarq_main(argc, argv); }
