// Obstacks: a stack of objects in a chain of memory chunks.
//
// One object at a time is grown at the top (bytes appended at its end, moving
// it to a bigger chunk when it outgrows the current one); finished objects
// below it never move. Freeing an object frees it and everything allocated
// after it. The growth operations are inline; only the slow paths
// (_obstack_newchunk, _obstack_free) are out of line.
//
// Typical use:
//   obstack ob;
//   _obstack_begin(&ob, 0, 0, xmalloc, free);
//   obstack_append(&ob, text, len);
//   char *copy = static_cast<char *>(obstack_finish_object(&ob));
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct obstack_chunk {
  char *limit;           // end of this chunk
  obstack_chunk *prev;   // the next older chunk, null in the oldest
  // the contents follow the header
  char *contents() { return reinterpret_cast<char *>(this + 1); }
};

struct obstack {
  size_t chunk_size;         // minimum size of a new chunk
  obstack_chunk *chunk;      // the newest chunk
  char *object_base;         // start of the object being grown
  char *next_free;           // first byte after the object being grown
  char *chunk_limit;         // end of the current chunk
  uintptr_t temp;            // scratch word for inline operations
  size_t alignment_mask;     // alignment - 1
  union {
    void *(*plain)(size_t);
    void *(*extra)(void *, size_t);
  } chunkfun;
  union {
    void (*plain)(void *);
    void (*extra)(void *, void *);
  } freefun;
  void *extra_arg;
  unsigned use_extra_arg : 1;
  unsigned maybe_empty_object : 1;
};

int _obstack_begin(obstack *ob, size_t size, size_t alignment,
                   void *(*chunkfun)(size_t), void (*freefun)(void *));
int _obstack_begin_1(obstack *ob, size_t size, size_t alignment,
                     void *(*chunkfun)(void *, size_t),
                     void (*freefun)(void *, void *), void *arg);
void _obstack_newchunk(obstack *ob, size_t length);
void _obstack_free(obstack *ob, void *object);
int _obstack_allocated_p(obstack *ob, void *object);
size_t _obstack_memory_used(obstack *ob);

// Called when a chunk cannot be allocated; must not return. The default
// prints "memory exhausted" and exits with status 1 without running the
// xatexit functions.
extern void (*obstack_alloc_failed_handler)(void);

inline size_t obstack_room_left(const obstack *ob) {
  return static_cast<size_t>(ob->chunk_limit - ob->next_free);
}
inline size_t obstack_current_size(const obstack *ob) {
  return static_cast<size_t>(ob->next_free - ob->object_base);
}
inline void *obstack_current_base(const obstack *ob) { return ob->object_base; }

// Makes room for n more bytes and grows the object by them (contents undefined).
inline void obstack_reserve(obstack *ob, size_t n) {
  if (obstack_room_left(ob) < n)
    _obstack_newchunk(ob, n);
  ob->next_free += n;
}
inline void obstack_append(obstack *ob, const void *bytes, size_t n) {
  if (obstack_room_left(ob) < n)
    _obstack_newchunk(ob, n);
  if (n != 0)
    std::memcpy(ob->next_free, bytes, n);
  ob->next_free += n;
}
// Appends n bytes and a terminating zero byte.
inline void obstack_append_zero(obstack *ob, const void *bytes, size_t n) {
  if (obstack_room_left(ob) < n + 1)
    _obstack_newchunk(ob, n + 1);
  if (n != 0)
    std::memcpy(ob->next_free, bytes, n);
  ob->next_free[n] = 0;
  ob->next_free += n + 1;
}
inline void obstack_append_byte(obstack *ob, int c) {
  if (obstack_room_left(ob) < 1)
    _obstack_newchunk(ob, 1);
  *ob->next_free++ = static_cast<char>(c);
}
// Closes the object being grown and returns its address.
inline void *obstack_finish_object(obstack *ob) {
  if (ob->next_free == ob->object_base)
    ob->maybe_empty_object = 1;
  void *result = ob->object_base;
  uintptr_t next = reinterpret_cast<uintptr_t>(ob->next_free);
  next = (next + ob->alignment_mask) & ~static_cast<uintptr_t>(ob->alignment_mask);
  if (next > reinterpret_cast<uintptr_t>(ob->chunk_limit) ||
      next < reinterpret_cast<uintptr_t>(ob->next_free))
    ob->next_free = ob->chunk_limit;
  else
    ob->next_free += next - reinterpret_cast<uintptr_t>(ob->next_free);
  ob->object_base = ob->next_free;
  return result;
}
// A new finished object of n bytes (contents undefined).
inline void *obstack_allocate(obstack *ob, size_t n) {
  obstack_reserve(ob, n);
  return obstack_finish_object(ob);
}
inline void *obstack_copy_object(obstack *ob, const void *bytes, size_t n) {
  obstack_append(ob, bytes, n);
  return obstack_finish_object(ob);
}
// As obstack_copy_object, with a terminating zero byte after the copy.
inline void *obstack_copy_object_zero(obstack *ob, const void *bytes, size_t n) {
  obstack_append_zero(ob, bytes, n);
  return obstack_finish_object(ob);
}
// Frees the object and everything allocated after it (null frees everything;
// the obstack must then be begun again).
inline void obstack_release(obstack *ob, void *object) {
  char *p = static_cast<char *>(object);
  char *start = reinterpret_cast<char *>(ob->chunk);
  if (p > start && p < ob->chunk_limit)
    ob->next_free = ob->object_base = p;
  else
    _obstack_free(ob, object);
}
