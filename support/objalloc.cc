// objalloc pools. Chunks are linked newest first; each starts with a
// three-word header (next older chunk, saved pointer, end). A small chunk has
// a null saved pointer and ends where its room ends, usually
// OBJALLOC_CHUNK_SIZE bytes after its start, more when it was made for
// requests announced with objalloc_expect; a big chunk, which holds a single
// large block, saves the pool's free pointer at the time it was made so that
// freeing back to it can resume allocation where the pool then stood.
// Small chunks come from pool pages when the program has turned those on
// (support/pool_pages.h); big ones always come from malloc.
#include "support/objalloc.h"

#include <cstdint>
#include <cstdlib>

#include "support/pool_pages.h"

namespace {

struct chunk_header {
  chunk_header *next;
  char *saved_ptr;
  char *end;
};
static_assert(sizeof(chunk_header) == OBJALLOC_CHUNK_HEADER);

char *data_of(chunk_header *chunk) { return reinterpret_cast<char *>(chunk + 1); }
char *start_of(chunk_header *chunk) { return reinterpret_cast<char *>(chunk); }

// A chunk of its own holding one block of LEN bytes (a multiple of the
// alignment); the current small chunk stays current.
void *big_chunk(objalloc *pool, size_t len) {
  auto *chunk = static_cast<chunk_header *>(std::malloc(OBJALLOC_CHUNK_HEADER + len));
  if (chunk == nullptr)
    return nullptr;
  chunk->next = static_cast<chunk_header *>(pool->chunks);
  chunk->saved_ptr = pool->current_ptr;
  chunk->end = data_of(chunk) + len;
  pool->chunks = chunk;
  return data_of(chunk);
}

// A small chunk of BYTES bytes, header included.
chunk_header *small_chunk(size_t bytes) {
  size_t size = bytes;
  void *memory = pool_pages_alloc(&size);
  if (memory == nullptr)
    memory = std::malloc(bytes);
  return static_cast<chunk_header *>(memory);
}

void release(chunk_header *chunk) {
  if (!pool_pages_free(chunk, static_cast<size_t>(chunk->end - start_of(chunk))))
    std::free(chunk);
}

}  // namespace

objalloc *objalloc_create(void) {
  auto *pool = static_cast<objalloc *>(std::malloc(sizeof(objalloc)));
  if (pool == nullptr)
    return nullptr;
  chunk_header *chunk = small_chunk(OBJALLOC_CHUNK_SIZE);
  if (chunk == nullptr) {
    std::free(pool);
    return nullptr;
  }
  chunk->next = nullptr;
  chunk->saved_ptr = nullptr;
  chunk->end = start_of(chunk) + OBJALLOC_CHUNK_SIZE;
  pool->chunks = chunk;
  pool->current_ptr = data_of(chunk);
  pool->current_space = OBJALLOC_CHUNK_SIZE - OBJALLOC_CHUNK_HEADER;
  pool->next_room = 0;
  return pool;
}

void *_objalloc_alloc(objalloc *pool, size_t size) {
  size_t len = size == 0 ? 1 : size;
  len = (len + OBJALLOC_ALIGN - 1) & ~(OBJALLOC_ALIGN - 1);
  if (len < size || len + OBJALLOC_CHUNK_HEADER < size)
    return nullptr;

  if (len <= pool->current_space) {
    char *block = pool->current_ptr;
    pool->current_ptr += len;
    pool->current_space -= static_cast<unsigned int>(len);
    return block;
  }

  if (len >= OBJALLOC_BIG_REQUEST)
    return big_chunk(pool, len);

  const size_t room = pool->next_room > OBJALLOC_CHUNK_SIZE - OBJALLOC_CHUNK_HEADER
                          ? pool->next_room
                          : OBJALLOC_CHUNK_SIZE - OBJALLOC_CHUNK_HEADER;
  chunk_header *chunk = small_chunk(OBJALLOC_CHUNK_HEADER + room);
  if (chunk == nullptr)
    return nullptr;
  pool->next_room = 0;
  chunk->next = static_cast<chunk_header *>(pool->chunks);
  chunk->saved_ptr = nullptr;
  chunk->end = data_of(chunk) + room;
  pool->chunks = chunk;
  pool->current_ptr = data_of(chunk) + len;
  pool->current_space = static_cast<unsigned int>(room - len);
  return data_of(chunk);
}

void *objalloc_alloc_apart(objalloc *pool, size_t size) {
  size_t len = size == 0 ? 1 : size;
  len = (len + OBJALLOC_ALIGN - 1) & ~(OBJALLOC_ALIGN - 1);
  if (len < size || len + OBJALLOC_CHUNK_HEADER < size)
    return nullptr;
  return big_chunk(pool, len);
}

void objalloc_expect(objalloc *pool, size_t bytes) {
  // Beyond a few MiB the hint is dropped rather than risk one huge chunk.
  constexpr size_t most = size_t{1} << 22;
  if (bytes <= pool->current_space || bytes - pool->current_space > most)
    return;
  const size_t more = (bytes - pool->current_space + OBJALLOC_ALIGN - 1) & ~(OBJALLOC_ALIGN - 1);
  pool->next_room = static_cast<unsigned int>(more);
}

void objalloc_free(objalloc *pool) {
  auto *chunk = static_cast<chunk_header *>(pool->chunks);
  while (chunk != nullptr) {
    chunk_header *next = chunk->next;
    release(chunk);
    chunk = next;
  }
  std::free(pool);
}

void objalloc_free_block(objalloc *pool, void *block) {
  char *b = static_cast<char *>(block);

  // Find the chunk holding the block, remembering the last small chunk passed.
  chunk_header *holder = nullptr;
  chunk_header *last_small = nullptr;
  for (auto *chunk = static_cast<chunk_header *>(pool->chunks); chunk != nullptr;
       chunk = chunk->next) {
    if (chunk->saved_ptr == nullptr) {
      if (b > start_of(chunk) && b < chunk->end) {
        holder = chunk;
        break;
      }
      last_small = chunk;
    } else if (b == data_of(chunk)) {
      holder = chunk;
      break;
    }
  }
  if (holder == nullptr)
    std::abort();
  pool->next_room = 0;

  if (holder->saved_ptr == nullptr) {
    // Every chunk newer than the last small chunk passed goes; after it only
    // big chunks remain, and those made after the block go too.
    auto *chunk = static_cast<chunk_header *>(pool->chunks);
    bool freeing_all = last_small != nullptr;
    chunk_header *first_kept = nullptr;
    chunk_header **link = &first_kept;
    while (chunk != holder) {
      chunk_header *next = chunk->next;
      bool drop = freeing_all || chunk->saved_ptr > b;
      if (chunk == last_small)
        freeing_all = false;
      if (drop) {
        release(chunk);
      } else {
        *link = chunk;
        link = &chunk->next;
      }
      chunk = next;
    }
    *link = holder;
    pool->chunks = first_kept;
    pool->current_ptr = b;
    pool->current_space = static_cast<unsigned int>(holder->end - b);
    return;
  }

  // A big chunk: free it and everything newer, resume where the pool stood.
  auto *chunk = static_cast<chunk_header *>(pool->chunks);
  chunk_header *after = holder->next;
  char *saved = holder->saved_ptr;
  while (chunk != after) {
    chunk_header *next = chunk->next;
    release(chunk);
    chunk = next;
  }
  pool->chunks = after;
  chunk_header *small = after;
  while (small != nullptr && small->saved_ptr != nullptr)
    small = small->next;
  pool->current_ptr = saved;
  pool->current_space = small == nullptr ? 0 : static_cast<unsigned int>(small->end - saved);
}
