// Entry point of the linker `tarq`; the driver itself lives in the tarq
// library so that tests can link it.
//
// A large link spends much of its time taking fresh memory from the system
// one 4 KiB page at a time (a fault each). Where the system hands out 2 MiB
// pages only to memory that asks for them, the C library's allocator asks
// when a tunable says so, and it reads its tunables only as a program
// starts: so the program starts itself once more with that tunable set.
// Nothing of this happens when the environment names tunables already (the
// user's choice), when something is preloaded (a tool or another allocator
// is in charge of memory), or in a build whose allocator is a sanitizer's.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tarq/tarqmain.h"

#if defined(__SANITIZE_ADDRESS__)
#define TARQ_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARQ_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace {

#if defined(__linux__) && !defined(TARQ_SANITIZER_ALLOCATOR)
// Whether the system gives 2 MiB pages to the memory that asks for them
// (and only to it).
bool huge_pages_on_request() {
  const int fd = open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char mode[128];
  const ssize_t n = read(fd, mode, sizeof mode - 1);
  close(fd);
  if (n <= 0) return false;
  mode[n] = '\0';
  return std::strstr(mode, "[madvise]") != nullptr;
}

void restart_asking_for_huge_pages(char **argv) {
  if (std::getenv("GLIBC_TUNABLES") != nullptr || std::getenv("LD_PRELOAD") != nullptr || !huge_pages_on_request())
    return;
  if (setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Not restarted: the link goes on as it is.
  unsetenv("GLIBC_TUNABLES");
}
#else
void restart_asking_for_huge_pages(char **) {}
#endif

}  // namespace

int main(int argc, char **argv) {
  restart_asking_for_huge_pages(argv);
  return tarq_main(argc, argv);
}
