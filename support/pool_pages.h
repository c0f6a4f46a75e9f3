// Chunks for the memory pools (obstacks, objalloc) taken from 2 MiB pages.
//
// A program whose memory is mostly its pools, as the assembler's is, can
// have them take their chunks from one range of address space that asks the
// system for 2 MiB pages (where the system gives such pages only to memory
// that asks, `/sys/kernel/mm/transparent_hugepage/enabled` saying
// `[madvise]`): a large run then takes a few hundred page faults instead of
// tens of thousands and far fewer address translation misses, and its
// chunks lie back to back, with no allocator header or size-class rounding
// between them, so that its peak memory does not grow.
//
// Chunks are handed out in multiples of 4 KiB up to 1 MiB; a chunk given
// back serves the next request of its size. The range is reserved at the
// first request and its memory committed as it is used. Off until a program
// turns it on; not for programs whose pools are used from several threads.
#pragma once

#include <cstddef>

void pool_pages_enable(void);
bool pool_pages_enabled(void);

// Memory for a chunk of at least *SIZE bytes, aligned to 16; *SIZE becomes
// the size handed out, all of which the caller may use. Null when pool
// pages are off, the request is over 1 MiB or the range is used up: the
// caller then takes the chunk from its usual allocator.
void *pool_pages_alloc(size_t *size);

// Gives back a chunk of SIZE bytes (the size pool_pages_alloc reported, or
// any size it rounds to the same), or a piece of one that starts on a page
// and whose pieces are all given back the same way, so that memory handed
// out in one size can serve requests of another; false, doing nothing, when
// BLOCK is not pool-page memory, which the caller then frees itself.
bool pool_pages_free(void *block, size_t size);
