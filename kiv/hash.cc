// Chained string hash tables of the assembler (names of symbols, directives,
// macros and the target's tables).  See hash.h.
#include "kiv/as.h"
#include "kiv/hash.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>

#include "support/obstack.h"
#include "support/pool_pages.h"
#include "support/xmalloc.h"

// A bucket holds its first entry in place, so that a name found at the head
// of its chain (where every found name moves) costs one cache line, and a
// name that is absent usually costs one too.  Further entries of a chain
// live in the table's pool.  An empty bucket has no key.
struct asm_hash_entry {
  asm_hash_entry* next;
  const char* key;
  uint32_t hash;    // low half of the key's hash: compared before the key
  uint32_t length;  // of the key, so that keys compare with memcmp
  void* value;
};

// The bucket array lives on the heap, not in the pool: it is replaced when
// the table grows.  Chain entries unlinked by a deletion wait in `spare`
// for the next insertion; a growing table moves its chains into a new pool.
struct asm_hash_table {
  asm_hash_entry* buckets;
  uint32_t size;
  uint64_t count;
  asm_hash_entry* spare;
  obstack pool;
};

uint64_t kiv_hash_table_size = 65537;

void set_kiv_hash_table_size(uint64_t size) {
  static const uint64_t sizes[] = {31,   61,   127,  251,   509,   1021,
                                   2039, 4091, 8191, 16381, 32749, 65537};
  uint64_t chosen = 65537;
  for (uint64_t candidate : sizes)
    if (candidate >= size) {
      chosen = candidate;
      break;
    }
  kiv_hash_table_size = chosen;
}

// Bucket arrays start on a cache line, so that no bucket straddles two.
// A growing table replaces its array by one twice as big, so fresh memory
// for each would cost a page fault per 4 KiB page of every size the table
// passes through.  Where the program takes its pools from 2 MiB pages
// (support/pool_pages.h), arrays up to the largest pool chunk come from
// there, and a replaced one goes back in pieces of the size that busy
// obstacks take their chunks in, so that the pools use its pages again
// instead of fresh ones.  Lookups land anywhere in a large array, so one
// larger than that is mapped on its own with huge pages asked for (a miss
// in the address cache would otherwise come with most lookups); a fresh
// mapping is already zero.
static const size_t huge_page = 2u << 20;
static const size_t pooled_most = 1u << 20;
static const size_t given_back_piece = 64u << 10;
#ifdef TOOLCHAIN_IN_PROCESS_RUNS
// Many assemblies in one process (the fuzz target): the memory of a run is
// freed through the allocator, which sees no mapping of its own.
static const size_t mapped_from = SIZE_MAX;
#else
static const size_t mapped_from = pooled_most + 1;
#endif

static size_t bucket_bytes(size_t bytes) {
  size_t alignment = bytes >= mapped_from ? huge_page : 64;
  return (bytes + alignment - 1) & ~(alignment - 1);
}

void* hash_bucket_array(size_t bytes) {
  bytes = bucket_bytes(bytes);
  void* buckets;
  if (bytes >= mapped_from) {
    buckets = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buckets == MAP_FAILED) xmalloc_failed(bytes);
    madvise(buckets, bytes, MADV_HUGEPAGE);
    return buckets;
  }
  // Pool pages hand out whole pages on a page boundary.
  size_t pooled = bytes;
  buckets = bytes >= 4096 ? pool_pages_alloc(&pooled) : nullptr;
  if (!buckets) {
    buckets = aligned_alloc(64, bytes);
    if (!buckets) xmalloc_failed(bytes);
  }
  memset(buckets, 0, bytes);
  return buckets;
}

void hash_free_bucket_array(void* buckets, size_t bytes) {
  bytes = bucket_bytes(bytes);
  if (bytes >= mapped_from) {
    munmap(buckets, bytes);
    return;
  }
  char* start = static_cast<char*>(buckets);
  if (bytes > given_back_piece && bytes % given_back_piece == 0) {
    if (!pool_pages_free(start, given_back_piece)) {
      free(buckets);
      return;
    }
    for (size_t offset = given_back_piece; offset < bytes; offset += given_back_piece)
      pool_pages_free(start + offset, given_back_piece);
    return;
  }
  if (!pool_pages_free(buckets, bytes)) free(buckets);
}

static asm_hash_entry* new_buckets(uint32_t size) {
  return static_cast<asm_hash_entry*>(hash_bucket_array((size_t)size * sizeof(asm_hash_entry)));
}

static void free_buckets(asm_hash_entry* buckets, uint32_t size) {
  hash_free_bucket_array(buckets, (size_t)size * sizeof(asm_hash_entry));
}

asm_hash_table* hash_new_sized(unsigned long size) {
  auto* table = static_cast<asm_hash_table*>(xmalloc(sizeof(asm_hash_table)));
  // The pool holds only the entries that share a bucket.  A table of a few
  // buckets (a macro's parameters, one for each .irp) never grows and
  // seldom needs one: its pool starts small instead of with the usual
  // 4 KiB chunk, which each .irp would otherwise take and give back.
  _obstack_begin(&table->pool, size < 31 ? 256 : 0, 0, xmalloc, free);
  table->size = (uint32_t)(size ? size : 1);
  table->buckets = new_buckets(table->size);
  table->count = 0;
  table->spare = nullptr;
  return table;
}

// Every table grows with its load (below), so a table starts at the
// smallest of the sizes above whatever size was chosen: a sparse table of
// tens of thousands of buckets holding a few hundred names (registers,
// condition names) would cost a cache miss on every lookup and half a
// megabyte of resident memory each.
static const uint32_t starting_size = 31;

asm_hash_table* hash_new() {
  return hash_new_sized((unsigned long)std::min<uint64_t>(kiv_hash_table_size, starting_size));
}

void hash_die(asm_hash_table* table) {
  free_buckets(table->buckets, table->size);
  _obstack_free(&table->pool, nullptr);
  free(table);
}

// Names differ mostly in their last characters (.Ltmp1234, .Ldebug_loc56),
// so every byte must reach every bit of the bucket index: eight bytes at a
// time are multiplied in, and a final avalanche mixes the result.  The
// empty key hashes to 0.
uint32_t hash_key(const char* key, size_t length) {
  const uint64_t multiplier = 0x9e3779b97f4a7c15ull;
  uint64_t h = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    memcpy(&word, key + i, 8);
    h = (h ^ word) * multiplier;
    h ^= h >> 29;
  }
  if (i < length) {
    // The last one to seven bytes, each length copied with a constant size
    // (so without a call).
    uint64_t word = 0;
    switch (length - i) {
      case 1: memcpy(&word, key + i, 1); break;
      case 2: memcpy(&word, key + i, 2); break;
      case 3: memcpy(&word, key + i, 3); break;
      case 4: memcpy(&word, key + i, 4); break;
      case 5: memcpy(&word, key + i, 5); break;
      case 6: memcpy(&word, key + i, 6); break;
      default: memcpy(&word, key + i, 7); break;
    }
    h = (h ^ word) * multiplier;
    h ^= h >> 29;
  }
  h ^= (uint64_t)length * 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return (uint32_t)h;
}

static asm_hash_entry* new_chain_entry(asm_hash_table* table) {
  if (asm_hash_entry* entry = table->spare) {
    table->spare = entry->next;
    return entry;
  }
  return static_cast<asm_hash_entry*>(obstack_allocate(&table->pool, sizeof(asm_hash_entry)));
}

// Tables made with the program's bucket counts (31 and up) grow when they
// hold more entries than buckets, so that a source with hundreds of
// thousands of labels keeps short chains.  Smaller tables (a macro's
// parameters) keep their size up to as many entries as the smallest of
// those counts, and grow past it: a macro of a hundred thousand parameters
// or LOCAL names would otherwise search chains of thousands for each name.
static void grow_if_loaded(asm_hash_table* table) {
  if (table->count <= std::max<uint64_t>(table->size, 31) || table->size > (1u << 30)) return;
  uint32_t size = table->size * 2 + 1;
  asm_hash_entry* buckets = new_buckets(size);
  obstack pool;
  _obstack_begin(&pool, 0, 0, xmalloc, free);
  // Entries are moved in chain order, each to the tail of its new chain,
  // so recently found names stay ahead of the others.  New chains are as
  // short as the old ones, so each tail is found by walking to it.
  auto move = [&](const asm_hash_entry& entry) {
    asm_hash_entry* head = &buckets[hash_bucket_index(entry.hash, size)];
    asm_hash_entry* slot = head;
    if (head->key) {
      asm_hash_entry* tail = head;
      while (tail->next) tail = tail->next;
      slot = static_cast<asm_hash_entry*>(obstack_allocate(&pool, sizeof(asm_hash_entry)));
      tail->next = slot;
    }
    *slot = entry;
    slot->next = nullptr;
  };
  for (uint32_t b = 0; b < table->size; ++b) {
    const asm_hash_entry& head = table->buckets[b];
    if (!head.key) continue;
    move(head);
    for (const asm_hash_entry* entry = head.next; entry; entry = entry->next) move(*entry);
  }
  free_buckets(table->buckets, table->size);
  _obstack_free(&table->pool, nullptr);
  table->pool = pool;
  table->buckets = buckets;
  table->size = size;
  table->spare = nullptr;
}

// Finds the entry for the first `length` characters of key and moves it to
// the head of its bucket, where it is returned.  Returns null when the key
// is absent; *head_out is then the bucket for an insertion.
static asm_hash_entry* hash_lookup_hashed(asm_hash_table* table, const char* key, size_t length,
                                          uint32_t h, asm_hash_entry** head_out) {
  asm_hash_entry* head = &table->buckets[hash_bucket_index(h, table->size)];
  if (head_out) *head_out = head;
  if (!head->key) return nullptr;
  auto matches = [&](const asm_hash_entry* entry) {
    return entry->hash == h && entry->length == length && memcmp(entry->key, key, length) == 0;
  };
  if (matches(head)) return head;
  for (asm_hash_entry *previous = head, *entry = head->next; entry;
       previous = entry, entry = entry->next) {
    if (!matches(entry)) continue;
    // The found entry's contents go to the head; the old head's contents
    // take the found entry's place as the second of the chain.
    previous->next = entry->next;
    asm_hash_entry found = *entry;
    *entry = *head;
    found.next = entry;
    *head = found;
    return head;
  }
  return nullptr;
}

static asm_hash_entry* hash_lookup(asm_hash_table* table, const char* key, size_t length,
                                   asm_hash_entry** head_out, uint32_t* hash_out) {
  uint32_t h = hash_key(key, length);
  if (hash_out) *hash_out = h;
  return hash_lookup_hashed(table, key, length, h, head_out);
}

static void hash_add(asm_hash_table* table, asm_hash_entry* head, uint32_t h, const char* key,
                     size_t length, void* value) {
  asm_hash_entry* next = nullptr;
  if (head->key) {
    next = new_chain_entry(table);
    *next = *head;
  }
  head->next = next;
  head->hash = h;
  head->length = (uint32_t)length;
  head->key = key;
  head->value = value;
  ++table->count;
  grow_if_loaded(table);
}

const char* hash_insert(asm_hash_table* table, const char* key, void* value) {
  asm_hash_entry* bucket;
  uint32_t h;
  size_t length = strlen(key);
  if (hash_lookup(table, key, length, &bucket, &h)) return "exists";
  hash_add(table, bucket, h, key, length, value);
  return nullptr;
}

const char* hash_jam(asm_hash_table* table, const char* key, void* value) {
  asm_hash_entry* bucket;
  uint32_t h;
  size_t length = strlen(key);
  asm_hash_entry* entry = hash_lookup(table, key, length, &bucket, &h);
  if (entry)
    entry->value = value;
  else
    hash_add(table, bucket, h, key, length, value);
  return nullptr;
}

void* hash_replace(asm_hash_table* table, const char* key, void* value) {
  asm_hash_entry* entry = hash_lookup(table, key, strlen(key), nullptr, nullptr);
  if (!entry) return nullptr;
  void* old = entry->value;
  entry->value = value;
  return old;
}

void* hash_find(asm_hash_table* table, const char* key) {
  asm_hash_entry* entry = hash_lookup(table, key, strlen(key), nullptr, nullptr);
  return entry ? entry->value : nullptr;
}

void* hash_find_n(asm_hash_table* table, const char* key, size_t length) {
  asm_hash_entry* entry = hash_lookup(table, key, length, nullptr, nullptr);
  return entry ? entry->value : nullptr;
}

void hash_prefetch(const asm_hash_table* table, uint32_t hash) {
  __builtin_prefetch(&table->buckets[hash_bucket_index(hash, table->size)]);
}

void* hash_find_hashed(asm_hash_table* table, const char* key, size_t length, uint32_t hash) {
  asm_hash_entry* entry = hash_lookup_hashed(table, key, length, hash, nullptr);
  return entry ? entry->value : nullptr;
}

void hash_add_hashed(asm_hash_table* table, const char* key, size_t length, uint32_t hash,
                     void* value) {
  hash_add(table, &table->buckets[hash_bucket_index(hash, table->size)], hash, key, length, value);
}

// A deleted entry leaves the head of its bucket (where the lookup put it);
// the chain's next entry moves up and its place is kept for reuse.  Entries
// stay in the pool until the table dies, whatever `free_entry` asks.
void* hash_delete(asm_hash_table* table, const char* key, int) {
  asm_hash_entry* head = hash_lookup(table, key, strlen(key), nullptr, nullptr);
  if (!head) return nullptr;
  void* value = head->value;
  if (asm_hash_entry* next = head->next) {
    *head = *next;
    next->next = table->spare;
    table->spare = next;
  } else {
    *head = asm_hash_entry{};
  }
  --table->count;
  return value;
}

// The values of a large table lie anywhere in memory while the buckets are
// read in order: the head value a few buckets on is fetched ahead, so that
// the function's first reads of successive values overlap.
void hash_traverse(asm_hash_table* table, void (*function)(const char* key, void* value)) {
  constexpr uint32_t fetch_distance = 8;
  for (uint32_t i = 0; i < table->size; ++i) {
    if (i + fetch_distance < table->size && table->buckets[i + fetch_distance].value)
      __builtin_prefetch(table->buckets[i + fetch_distance].value);
    if (!table->buckets[i].key) continue;
    for (asm_hash_entry* entry = &table->buckets[i]; entry; entry = entry->next)
      function(entry->key, entry->value);
  }
}

void hash_print_statistics(FILE*, const char*, asm_hash_table*) {}
