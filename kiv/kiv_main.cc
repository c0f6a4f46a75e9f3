// Entry point of the assembler `kiv`; the driver itself lives in the kiv
// library so that tests can link it.
//
// Nearly all of an assembly's memory is its pools (fragments, symbols,
// fix-ups, the object library's records), so they take their chunks from
// 2 MiB pages (support/pool_pages.h) unless the environment holds
// KIV_LARGE_PAGES=0. A sanitizer build keeps every chunk in the sanitizer's
// allocator, which checks the pools' bounds.
#include <cstdlib>
#include <cstring>

#include "kiv/as.h"
#include "support/pool_pages.h"

int main(int argc, char** argv) {
#if defined(KIV_POOL_PAGES)
  const char* setting = std::getenv("KIV_LARGE_PAGES");
  if (setting == nullptr || std::strcmp(setting, "0") != 0) pool_pages_enable();
#endif
  return kiv_main(argc, argv);
}
