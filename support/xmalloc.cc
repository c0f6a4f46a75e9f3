// Checked allocation, string copies and joins, and the exit list.
//
// Allocation failure never returns to the caller: one line on standard error
// naming the program and the size, then xexit(1), which runs the registered
// exit functions newest first before the platform exit.
#include "support/xmalloc.h"

#include <malloc.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *program_name = "";

xatexit_block xatexit_first;
xatexit_block *xatexit_head = &xatexit_first;
void (*xexit_cleanup_fn)(void) = nullptr;

// Room for "undocumented error #%d" with any int.
char xstrerror_buf[43];

void xatexit_cleanup() {
  for (xatexit_block *block = xatexit_head; block != nullptr; block = block->next)
    for (int i = block->count - 1; i >= 0; --i)
      block->fns[i]();
}

size_t vconcat_length(const char *first, va_list args) {
  size_t length = 0;
  for (const char *text = first; text != nullptr; text = va_arg(args, const char *))
    length += std::strlen(text);
  return length;
}

char *vconcat_copy(char *dest, const char *first, va_list args) {
  char *end = dest;
  for (const char *text = first; text != nullptr; text = va_arg(args, const char *)) {
    size_t length = std::strlen(text);
    std::memcpy(end, text, length);
    end += length;
  }
  *end = 0;
  return dest;
}

// The texts joined into a new block.
char *vconcat(const char *first, va_list args) {
  va_list lengths;
  va_copy(lengths, args);
  size_t length = vconcat_length(first, lengths);
  va_end(lengths);
  return vconcat_copy(static_cast<char *>(xmalloc(length + 1)), first, args);
}

}  // namespace

char *libmerrow_concat_ptr = nullptr;

void xmalloc_set_program_name(const char *name) { program_name = name; }

void xmalloc_keep_freed_memory(void) {
#ifdef M_MMAP_THRESHOLD
  // Blocks up to the allocator's largest threshold come from the heap,
  // where a freed one serves later requests; the heap's free top is kept.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

void xmalloc_failed(size_t size) {
  std::fprintf(stderr, "\n%s%sout of memory allocating %lu bytes\n", program_name,
               *program_name ? ": " : "", static_cast<unsigned long>(size));
  xexit(1);
}

void *xmalloc(size_t size) {
  if (size == 0)
    size = 1;
  void *block = std::malloc(size);
  if (block == nullptr)
    xmalloc_failed(size);
  return block;
}

void *xcalloc(size_t count, size_t size) {
  if (count == 0 || size == 0)
    count = size = 1;
  void *block = std::calloc(count, size);
  if (block == nullptr)
    xmalloc_failed(count * size);
  return block;
}

void *xrealloc(void *old_block, size_t size) {
  if (size == 0)
    size = 1;
  void *block = old_block == nullptr ? std::malloc(size) : std::realloc(old_block, size);
  if (block == nullptr)
    xmalloc_failed(size);
  return block;
}

char *xstrdup(const char *text) {
  size_t length = std::strlen(text) + 1;
  return static_cast<char *>(std::memcpy(xmalloc(length), text, length));
}

char *xstrndup(const char *text, size_t n) {
  size_t length = strnlen(text, n);
  char *copy = static_cast<char *>(xmalloc(length + 1));
  std::memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

void *xmemdup(const void *source, size_t copy_size, size_t alloc_size) {
  char *block = static_cast<char *>(xmalloc(alloc_size));
  if (copy_size != 0)
    std::memcpy(block, source, copy_size);
  if (alloc_size > copy_size)
    std::memset(block + copy_size, 0, alloc_size - copy_size);
  return block;
}

size_t concat_length(const char *first, ...) {
  va_list args;
  va_start(args, first);
  size_t length = vconcat_length(first, args);
  va_end(args);
  return length;
}

char *concat_copy(char *dest, const char *first, ...) {
  va_list args;
  va_start(args, first);
  vconcat_copy(dest, first, args);
  va_end(args);
  return dest;
}

char *concat_copy2(const char *first, ...) {
  va_list args;
  va_start(args, first);
  vconcat_copy(libmerrow_concat_ptr, first, args);
  va_end(args);
  return libmerrow_concat_ptr;
}

char *concat(const char *first, ...) {
  va_list args;
  va_start(args, first);
  char *result = vconcat(first, args);
  va_end(args);
  return result;
}

char *reconcat(char *old_block, const char *first, ...) {
  va_list args;
  va_start(args, first);
  char *result = vconcat(first, args);
  va_end(args);
  // Freed only now: the old block may be one of the texts joined.
  std::free(old_block);
  return result;
}

int xatexit(void (*f)(void)) {
  if (xexit_cleanup_fn == nullptr)
    xexit_cleanup_fn = xatexit_cleanup;
  if (xatexit_head->count == 32) {
    auto *block = static_cast<xatexit_block *>(std::malloc(sizeof(xatexit_block)));
    if (block == nullptr)
      return -1;
    block->next = xatexit_head;
    block->count = 0;
    xatexit_head = block;
  }
  xatexit_head->fns[xatexit_head->count++] = f;
  return 0;
}

#ifdef TOOLCHAIN_IN_PROCESS_RUNS
void (*xexit_hook)(int status);
#endif

void xexit(int status) {
  if (xexit_cleanup_fn != nullptr)
    xexit_cleanup_fn();
#ifdef TOOLCHAIN_IN_PROCESS_RUNS
  if (xexit_hook != nullptr)
    xexit_hook(status);
#endif
  std::exit(status);
}

const char *xstrerror(int errnum) {
  // strerror invents a text for numbers it does not know; ask first whether
  // the platform has a description at all.
  if (strerrordesc_np(errnum) != nullptr)
    return std::strerror(errnum);
  std::snprintf(xstrerror_buf, sizeof xstrerror_buf, "undocumented error #%d", errnum);
  return xstrerror_buf;
}
