// Entry point of the assembler `kiv`; the driver itself lives in the kiv
// library so that tests can link it. Its allocator's start-up is
// support/large_pages_main.cc.
#include "kiv/as.h"

int main(int argc, char** argv) { return kiv_main(argc, argv); }
