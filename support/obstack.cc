// The slow paths of obstacks: starting one, moving the growing object to a
// new chunk, and freeing back to an object. The fast paths are inline in
// obstack.h.
//
// A chunk that held nothing but the object being grown is released as soon
// as the object moves out of it, unless a zero-length object may have been
// finished there (its address would then equal the growing object's base
// and must stay valid).
//
// An obstack whose chunks come from xmalloc takes them from pool pages when
// the program has turned those on (support/pool_pages.h), uses the whole of
// each chunk handed out, which may be more than it asked for, and makes
// each new chunk at least twice as big as the last, up to 64 KiB.
#include "support/obstack.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/pool_pages.h"
#include "support/xmalloc.h"

namespace {

[[noreturn]] void print_and_abort() {
  // Exits directly: the exit list may itself need memory.
  std::fputs("memory exhausted\n", stderr);
  std::exit(1);
}

char *align_up(char *p, size_t mask) {
  uintptr_t address = reinterpret_cast<uintptr_t>(p);
  return p + (((address + mask) & ~static_cast<uintptr_t>(mask)) - address);
}

constexpr size_t pool_chunk_most = size_t{64} << 10;

bool takes_pool_pages(const obstack *ob) {
  return pool_pages_enabled() && !ob->use_extra_arg && ob->chunkfun.plain == xmalloc;
}

// A chunk of at least *SIZE bytes; *SIZE becomes its size.
obstack_chunk *call_chunkfun(obstack *ob, size_t *size) {
  if (takes_pool_pages(ob))
    if (void *memory = pool_pages_alloc(size))
      return static_cast<obstack_chunk *>(memory);
  void *memory = ob->use_extra_arg ? ob->chunkfun.extra(ob->extra_arg, *size)
                                   : ob->chunkfun.plain(*size);
  return static_cast<obstack_chunk *>(memory);
}

void call_freefun(obstack *ob, obstack_chunk *chunk) {
  if (pool_pages_free(chunk, static_cast<size_t>(chunk->limit - reinterpret_cast<char *>(chunk))))
    return;
  if (ob->use_extra_arg)
    ob->freefun.extra(ob->extra_arg, chunk);
  else
    ob->freefun.plain(chunk);
}

// The size of a chunk that holds an object of OBJ_SIZE bytes grown by
// LENGTH more at the obstack's alignment: room for the header and the
// alignment, some to spare, and never less than the obstack's chunk size.
size_t chunk_size_for(const obstack *ob, size_t obj_size, size_t length) {
  size_t sum1 = obj_size + length;
  size_t sum2 = sum1 + ob->alignment_mask;
  if (sum1 < obj_size || sum2 < sum1)
    obstack_alloc_failed_handler();
  size_t new_size = sum2 + obj_size / 8 + 100;
  if (new_size < sum2)
    new_size = sum2;
  return std::max(new_size, ob->chunk_size);
}

// Shared body of both _obstack_begin forms once the functions are stored.
int begin_common(obstack *ob, size_t size, size_t alignment) {
  if (alignment == 0)
    alignment = 16;
  if (size == 0)
    size = 4064;
  ob->chunk_size = size;
  ob->alignment_mask = alignment - 1;
  // The first chunk is sized as every later one is, so that a small size
  // with a large alignment still leaves the first object inside it.
  size = chunk_size_for(ob, 0, 0);
  obstack_chunk *chunk = call_chunkfun(ob, &size);
  if (chunk == nullptr)
    obstack_alloc_failed_handler();
  ob->chunk = chunk;
  ob->next_free = ob->object_base = align_up(chunk->contents(), ob->alignment_mask);
  ob->chunk_limit = chunk->limit = reinterpret_cast<char *>(chunk) + size;
  chunk->prev = nullptr;
  ob->maybe_empty_object = 0;
  return 1;
}

}  // namespace

void (*obstack_alloc_failed_handler)(void) = print_and_abort;

int _obstack_begin(obstack *ob, size_t size, size_t alignment,
                   void *(*chunkfun)(size_t), void (*freefun)(void *)) {
  ob->chunkfun.plain = chunkfun;
  ob->freefun.plain = freefun;
  ob->extra_arg = nullptr;
  ob->use_extra_arg = 0;
  return begin_common(ob, size, alignment);
}

int _obstack_begin_1(obstack *ob, size_t size, size_t alignment,
                     void *(*chunkfun)(void *, size_t), void (*freefun)(void *, void *),
                     void *arg) {
  ob->chunkfun.extra = chunkfun;
  ob->freefun.extra = freefun;
  ob->extra_arg = arg;
  ob->use_extra_arg = 1;
  return begin_common(ob, size, alignment);
}

void _obstack_newchunk(obstack *ob, size_t length) {
  obstack_chunk *old_chunk = ob->chunk;
  size_t obj_size = static_cast<size_t>(ob->next_free - ob->object_base);
  size_t new_size = chunk_size_for(ob, obj_size, length);
  if (takes_pool_pages(ob)) {
    // Pool pages put no header between chunks, and a chunk ends with a
    // piece too small for the next object: the chunks of a busy obstack
    // grow, each twice the last up to 64 KiB, to waste less.
    const size_t last = static_cast<size_t>(old_chunk->limit - reinterpret_cast<char *>(old_chunk));
    new_size = std::max(new_size, std::min(2 * last, pool_chunk_most));
  }

  obstack_chunk *new_chunk = call_chunkfun(ob, &new_size);
  if (new_chunk == nullptr)
    obstack_alloc_failed_handler();
  ob->chunk = new_chunk;
  new_chunk->prev = old_chunk;
  ob->chunk_limit = new_chunk->limit = reinterpret_cast<char *>(new_chunk) + new_size;

  char *new_base = align_up(new_chunk->contents(), ob->alignment_mask);
  if (obj_size != 0)
    std::memcpy(new_base, ob->object_base, obj_size);

  if (!ob->maybe_empty_object &&
      ob->object_base == align_up(old_chunk->contents(), ob->alignment_mask)) {
    new_chunk->prev = old_chunk->prev;
    call_freefun(ob, old_chunk);
  }
  ob->object_base = new_base;
  ob->next_free = new_base + obj_size;
  ob->maybe_empty_object = 0;
}

int _obstack_allocated_p(obstack *ob, void *object) {
  char *p = static_cast<char *>(object);
  for (obstack_chunk *chunk = ob->chunk; chunk != nullptr; chunk = chunk->prev)
    if (p > reinterpret_cast<char *>(chunk) && p <= chunk->limit)
      return 1;
  return 0;
}

void _obstack_free(obstack *ob, void *object) {
  char *p = static_cast<char *>(object);
  obstack_chunk *chunk = ob->chunk;
  while (chunk != nullptr && (reinterpret_cast<char *>(chunk) >= p || chunk->limit < p)) {
    obstack_chunk *prev = chunk->prev;
    call_freefun(ob, chunk);
    chunk = prev;
    ob->maybe_empty_object = 1;
  }
  if (chunk != nullptr) {
    ob->object_base = ob->next_free = p;
    ob->chunk_limit = chunk->limit;
    ob->chunk = chunk;
  } else if (object != nullptr) {
    std::abort();
  } else {
    ob->chunk = nullptr;
  }
}

size_t _obstack_memory_used(obstack *ob) {
  size_t total = 0;
  for (obstack_chunk *chunk = ob->chunk; chunk != nullptr; chunk = chunk->prev)
    total += static_cast<size_t>(chunk->limit - reinterpret_cast<char *>(chunk));
  return total;
}
