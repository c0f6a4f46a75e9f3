// Pool pages (see pool_pages.h). The range is reserved without access, so
// that it costs nothing until used, and opened in steps as the chunks reach
// its end: only what is opened counts against the system's commit limit.
// All of it but the first 2 MiB is asked to be backed by 2 MiB pages.
// Chunks given back wait on one free list per size, linked through their
// first word.
#include "support/pool_pages.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdint>

namespace {

constexpr size_t page = 4096;
constexpr size_t huge_page = size_t{2} << 20;
constexpr size_t largest_chunk = size_t{1} << 20;
constexpr size_t size_count = largest_chunk / page;
// Opened at a time: a few system calls for a run of hundreds of megabytes.
constexpr size_t open_step = size_t{16} << 20;

bool enabled;
bool reserve_failed;
char *range_start;   // aligned to a 2 MiB page
char *range_end;
char *next_free;     // chunks are cut from here on
char *open_end;      // end of the part that may be read and written

struct free_chunk {
  free_chunk *next;
};
free_chunk *spare[size_count + 1];

bool reserve() {
  // As much as the address space allows, from 64 GiB down; under a limit on
  // the address space, a quarter of it, so that the rest of the program
  // keeps room (chunks past the range come from the usual allocator).
  size_t most = size_t{64} << 30;
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur / 4 < most)
    most = static_cast<size_t>(limit.rlim_cur / 4) & ~(huge_page - 1);
  for (size_t bytes = most; bytes >= (size_t{64} << 20); bytes /= 2) {
    void *memory = mmap(nullptr, bytes + huge_page, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED)
      continue;
    auto address = reinterpret_cast<uintptr_t>(memory);
    auto aligned = (address + huge_page - 1) & ~static_cast<uintptr_t>(huge_page - 1);
    range_start = reinterpret_cast<char *>(aligned);
    range_end = range_start + bytes;
    next_free = open_end = range_start;
    return true;
  }
  return false;
}

bool open_up_to(char *end) {
  size_t bytes = static_cast<size_t>(end - open_end);
  bytes = (bytes + open_step - 1) / open_step * open_step;
  if (bytes > static_cast<size_t>(range_end - open_end))
    bytes = static_cast<size_t>(range_end - open_end);
  if (mprotect(open_end, bytes, PROT_READ | PROT_WRITE) != 0)
    return false;
  // The first 2 MiB keep the usual pages, so that a small run does not take
  // a whole large page for a few chunks.
  char *from = open_end > range_start + huge_page ? open_end : range_start + huge_page;
  open_end += bytes;
  if (from < open_end)
    madvise(from, static_cast<size_t>(open_end - from), MADV_HUGEPAGE);
  return true;
}

}  // namespace

void pool_pages_enable(void) { enabled = true; }

bool pool_pages_enabled(void) { return enabled; }

void *pool_pages_alloc(size_t *size) {
  if (!enabled || *size == 0 || *size > largest_chunk)
    return nullptr;
  const size_t rounded = (*size + page - 1) & ~(page - 1);
  free_chunk *&list = spare[rounded / page];
  if (list != nullptr) {
    free_chunk *chunk = list;
    list = chunk->next;
    *size = rounded;
    return chunk;
  }
  if (range_start == nullptr) {
    if (reserve_failed)
      return nullptr;
    if (!reserve()) {
      reserve_failed = true;
      return nullptr;
    }
  }
  if (rounded > static_cast<size_t>(range_end - next_free))
    return nullptr;
  if (next_free + rounded > open_end && !open_up_to(next_free + rounded))
    return nullptr;
  void *chunk = next_free;
  next_free += rounded;
  *size = rounded;
  return chunk;
}

bool pool_pages_free(void *block, size_t size) {
  char *start = static_cast<char *>(block);
  if (range_start == nullptr || start < range_start || start >= next_free)
    return false;
  const size_t rounded = (size + page - 1) & ~(page - 1);
  if (rounded > largest_chunk)
    return true;  // never handed out here; kept rather than listed
  auto *chunk = static_cast<free_chunk *>(block);
  chunk->next = spare[rounded / page];
  spare[rounded / page] = chunk;
  return true;
}
