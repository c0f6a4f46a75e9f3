// Start-up of the programs `kiv` and `tarq`: their allocator asks the system
// for 2 MiB pages.
//
// Assembling or linking a large input spends much of its time taking fresh
// memory from the system and walking tables spread over it; 2 MiB pages cut
// both the page faults and the address translation misses. The programs'
// allocator (mimalloc, in every build but a sanitizer's, whose allocator is
// its own) asks the system for such pages for its large blocks when told so
// before it starts, which happens here, ahead of every library's
// initialisation, unless the environment already decides
// (MIMALLOC_LARGE_OS_PAGES=0 keeps the usual pages).
//
// Each program links this file itself (the "_main" in its name keeps it out
// of the support library, where nothing would pull it in).
#include <mimalloc.h>

#include <string_view>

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
