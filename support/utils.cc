// Bisection search with a caller argument, and the process's processor time.
#include "support/utils.h"

#include <sys/resource.h>

void *bsearch_r(const void *key, const void *base, int count, size_t size,
                int (*compare)(const void *, const void *, void *), void *arg) {
  const char *low = static_cast<const char *>(base);
  // The lim elements from low on are those that can still match, so the array must be sorted in
  // compare's order.
  for (int lim = count; lim != 0;) {
    const char *probe = low + static_cast<size_t>(lim / 2) * size;
    int order = compare(key, probe, arg);
    if (order == 0)
      return const_cast<char *>(probe);
    if (order > 0) {
      low = probe + size;
      // Drops the probe too: with lim 8 it is element 4, which leaves (8 - 1) / 2 = 3 above it.
      lim = (lim - 1) / 2;
    } else {
      lim = lim / 2;
    }
  }
  return nullptr;
}

int64_t get_run_time(void) {
  // Zeroed so that a failing getrusage yields a time of 0.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return int64_t{usage.ru_utime.tv_sec} * 1000000 + usage.ru_utime.tv_usec +
         int64_t{usage.ru_stime.tv_sec} * 1000000 + usage.ru_stime.tv_usec;
}
