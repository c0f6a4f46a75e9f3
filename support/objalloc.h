// objalloc pools: many small blocks handed out cheaply and given back all at
// once (objalloc_free) or back to a remembered block (objalloc_free_block).
//
// Small requests are carved from chunks of 4048 usable bytes; a request of
// 512 bytes or more that does not fit gets a chunk of its own. A caller that
// knows how much is coming can have the next small chunk made big enough for
// all of it (objalloc_expect), so that a reader filling many small records
// leaves no part-filled default chunk behind. Exhaustion is reported by a
// null result, never by ending the process.
#pragma once

#include <cstddef>

struct objalloc {
  char *current_ptr;           // next free byte of the current small chunk
  unsigned int current_space;  // free bytes left in it
  void *chunks;                // newest chunk; chunks are linked newest first
  unsigned int next_room;      // room of the next small chunk when more than the usual, else 0
};

constexpr size_t OBJALLOC_CHUNK_SIZE = 4072;
constexpr size_t OBJALLOC_CHUNK_HEADER = 24;
constexpr size_t OBJALLOC_ALIGN = 8;
constexpr size_t OBJALLOC_BIG_REQUEST = 512;

objalloc *objalloc_create(void);
void *_objalloc_alloc(objalloc *pool, size_t size);
// A block in a chunk of its own, as a big request gets, however small it is
// and whatever room the current chunk has: for room a caller sets aside and
// carves itself while the current chunk keeps its own. Released like a big
// request's block.
void *objalloc_alloc_apart(objalloc *pool, size_t size);
// BYTES of small requests are coming: once the current chunk is full, the
// next small chunk takes what the current one cannot hold rather than the
// usual size. Only a hint: more or fewer requests than announced are still
// served, and freeing back (objalloc_free_block) forgets it.
void objalloc_expect(objalloc *pool, size_t bytes);
void objalloc_free(objalloc *pool);
void objalloc_free_block(objalloc *pool, void *block);

// Fast path of _objalloc_alloc for requests that fit the current chunk.
inline void *objalloc_alloc(objalloc *pool, size_t size) {
  size_t len = size == 0 ? 1 : size;
  len = (len + OBJALLOC_ALIGN - 1) & ~(OBJALLOC_ALIGN - 1);
  if (len >= size && len <= pool->current_space) {
    char *block = pool->current_ptr;
    pool->current_ptr += len;
    pool->current_space -= static_cast<unsigned int>(len);
    return block;
  }
  return _objalloc_alloc(pool, size);
}
