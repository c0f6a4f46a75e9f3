// Memory that must not fail, string copies and joins, and the exit list.
//
// An allocation that the platform refuses never comes back to the caller: the
// process prints one line naming the program and the size asked for, runs the
// functions registered with xatexit (newest first) and exits with status 1.
// Every text returned here is owned by the caller and freed with free().
#pragma once

#include <cstddef>

// Records the program name used in the out-of-memory line. The text is kept
// by pointer, not copied.
void xmalloc_set_program_name(const char *name);
[[noreturn]] void xmalloc_failed(size_t size);

// Has the C library's allocator keep what a run frees for the run's later
// blocks instead of handing it back to the system: a fresh page costs a
// fault and a clearing in the kernel, and a long run that grows its tables
// by doubling would otherwise map every new table fresh and unmap the old.
void xmalloc_keep_freed_memory(void);

void *xmalloc(size_t size);
void *xcalloc(size_t count, size_t size);
void *xrealloc(void *block, size_t size);

char *xstrdup(const char *text);
char *xstrndup(const char *text, size_t n);
void *xmemdup(const void *source, size_t copy_size, size_t alloc_size);

// The concat family takes texts up to a null pointer argument.
char *concat(const char *first, ...) __attribute__((sentinel));
char *reconcat(char *old_block, const char *first, ...) __attribute__((sentinel));
size_t concat_length(const char *first, ...) __attribute__((sentinel));
char *concat_copy(char *dest, const char *first, ...) __attribute__((sentinel));
char *concat_copy2(const char *first, ...) __attribute__((sentinel));
// Destination buffer of concat_copy2, provided by the caller.
extern char *libmerrow_concat_ptr;

// Registers f to run at xexit; 0 on success, -1 when no room could be made.
int xatexit(void (*f)(void));
// Runs the registered functions (newest first), then exit(status).
[[noreturn]] void xexit(int status);
#ifdef TOOLCHAIN_IN_PROCESS_RUNS
// Builds that run a program's main many times in one process (the
// assembler's fuzz target) end a run here instead of the process: when set,
// xexit calls it after the registered functions, and it does not return.
extern void (*xexit_hook)(int status);
#endif

// The platform's text for an error number, or "undocumented error #N".
const char *xstrerror(int errnum);

// A block of registered exit functions; the first block is static, later
// ones are allocated when it fills and never freed.
struct xatexit_block {
  xatexit_block *next;
  int count;
  void (*fns[32])(void);
};
