// Entry point of the linker `tarq`; the driver itself lives in the tarq
// library so that tests can link it.
//
// A large link spends much of its time taking fresh memory from the system
// and walking tables spread over it; 2 MiB pages cut both the faults and
// the address translation misses. The program's allocator (mimalloc, in
// every build but a sanitizer's, whose allocator is its own) asks the
// system for such pages for its large blocks when told so before it starts,
// which happens here, ahead of every library's initialisation, unless the
// environment already decides (MIMALLOC_LARGE_OS_PAGES=0 keeps the usual
// pages).
#include <string_view>

#include "tarq/tarqmain.h"

#if defined(TARQ_MIMALLOC)
#include <mimalloc.h>

namespace {

// ENVP is the environment: the C library has not set up its own view of it
// yet, so getenv would see none.
void ask_for_large_pages(int, char **, char **envp) {
  constexpr std::string_view setting = "MIMALLOC_LARGE_OS_PAGES=";
  for (char **var = envp; var != nullptr && *var != nullptr; var++)
    if (std::string_view(*var).starts_with(setting)) return;
  mi_option_enable(mi_option_large_os_pages);
}

// The allocator reads its options once, as its library initialises, which
// is before any constructor of the program runs: only the program's
// pre-initialisation functions come earlier.
[[gnu::section(".preinit_array"), gnu::used]] void (*const ask_for_large_pages_first)(int, char **, char **) =
    ask_for_large_pages;

}  // namespace
#endif

int main(int argc, char **argv) { return tarq_main(argc, argv); }
