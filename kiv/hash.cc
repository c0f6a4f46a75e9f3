// Chained string hash tables of the assembler (names of symbols, directives,
// macros and the target's tables).  See hash.h.
#include "kiv/as.h"
#include "kiv/hash.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/obstack.h"
#include "support/xmalloc.h"

struct asm_hash_entry {
  asm_hash_entry* next;
  const char* key;
  uint32_t hash;    // low half of the key's hash: compared before the key
  uint32_t length;  // of the key, so that keys compare with memcmp
  void* value;
};

// The bucket array lives on the heap, not in the pool: it is replaced when
// the table grows, and a pool release (hash_delete with its free flag) must
// never take it along with the entries.
struct asm_hash_table {
  asm_hash_entry** buckets;
  uint32_t size;
  uint64_t count;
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

asm_hash_table* hash_new_sized(unsigned long size) {
  auto* table = static_cast<asm_hash_table*>(xmalloc(sizeof(asm_hash_table)));
  _obstack_begin(&table->pool, 0, 0, xmalloc, free);
  table->buckets = static_cast<asm_hash_entry**>(xcalloc(size ? size : 1, sizeof(asm_hash_entry*)));
  table->size = (uint32_t)(size ? size : 1);
  table->count = 0;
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
  free(table->buckets);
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
    uint64_t word = 0;
    memcpy(&word, key + i, length - i);
    h = (h ^ word) * multiplier;
    h ^= h >> 29;
  }
  h ^= (uint64_t)length * 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return (uint32_t)h;
}

// Maps a hash onto [0, size) by multiplying instead of dividing; the hash
// is mixed in all its bits, so its high bits choose as well as its low ones.
// Hash 0 (the empty key) goes to bucket 0.
static uint32_t bucket_index(uint32_t hash, uint32_t size) {
  return (uint32_t)(((uint64_t)hash * size) >> 32);
}

// Tables made with the program's bucket counts (31 and up) grow when they
// hold more entries than buckets, so that a source with hundreds of
// thousands of labels keeps short chains; smaller tables keep their size.
static void grow_if_loaded(asm_hash_table* table) {
  if (table->size < 31 || table->count <= (uint64_t)table->size || table->size > (1u << 30))
    return;
  uint32_t size = table->size * 2 + 1;
  auto* buckets = static_cast<asm_hash_entry**>(xcalloc(size, sizeof(asm_hash_entry*)));
  // Entries are moved in chain order, each to the tail of its new chain,
  // so recently found names stay ahead of the others.
  std::vector<asm_hash_entry**> tails(size);
  for (uint32_t b = 0; b < size; ++b) tails[b] = &buckets[b];
  for (uint32_t b = 0; b < table->size; ++b) {
    for (asm_hash_entry* entry = table->buckets[b]; entry;) {
      asm_hash_entry* next = entry->next;
      uint32_t index = bucket_index(entry->hash, size);
      entry->next = nullptr;
      *tails[index] = entry;
      tails[index] = &entry->next;
      entry = next;
    }
  }
  free(table->buckets);
  table->buckets = buckets;
  table->size = size;
}

// Finds the entry for the first `length` characters of key, moving it to the
// head of its bucket.  Returns the bucket and hash for insertion.
static asm_hash_entry* hash_lookup_hashed(asm_hash_table* table, const char* key, size_t length,
                                          uint32_t h, asm_hash_entry*** bucket_out) {
  asm_hash_entry** bucket = &table->buckets[bucket_index(h, table->size)];
  if (bucket_out) *bucket_out = bucket;
  asm_hash_entry* previous = nullptr;
  for (asm_hash_entry* entry = *bucket; entry; previous = entry, entry = entry->next) {
    if (entry->hash == h && entry->length == length && memcmp(entry->key, key, length) == 0) {
      if (previous) {
        previous->next = entry->next;
        entry->next = *bucket;
        *bucket = entry;
      }
      return entry;
    }
  }
  return nullptr;
}

static asm_hash_entry* hash_lookup(asm_hash_table* table, const char* key, size_t length,
                                   asm_hash_entry*** bucket_out, uint32_t* hash_out) {
  uint32_t h = hash_key(key, length);
  if (hash_out) *hash_out = h;
  return hash_lookup_hashed(table, key, length, h, bucket_out);
}

static void hash_add(asm_hash_table* table, asm_hash_entry** bucket, uint32_t h, const char* key,
                     size_t length, void* value) {
  auto* entry =
      static_cast<asm_hash_entry*>(obstack_allocate(&table->pool, sizeof(asm_hash_entry)));
  entry->hash = h;
  entry->length = (uint32_t)length;
  entry->key = key;
  entry->value = value;
  entry->next = *bucket;
  *bucket = entry;
  ++table->count;
  grow_if_loaded(table);
}

const char* hash_insert(asm_hash_table* table, const char* key, void* value) {
  asm_hash_entry** bucket;
  uint32_t h;
  size_t length = strlen(key);
  if (hash_lookup(table, key, length, &bucket, &h)) return "exists";
  hash_add(table, bucket, h, key, length, value);
  return nullptr;
}

const char* hash_jam(asm_hash_table* table, const char* key, void* value) {
  asm_hash_entry** bucket;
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
  __builtin_prefetch(&table->buckets[bucket_index(hash, table->size)]);
}

void* hash_find_hashed(asm_hash_table* table, const char* key, size_t length, uint32_t hash) {
  asm_hash_entry* entry = hash_lookup_hashed(table, key, length, hash, nullptr);
  return entry ? entry->value : nullptr;
}

void* hash_delete(asm_hash_table* table, const char* key, int free_entry) {
  asm_hash_entry** bucket;
  asm_hash_entry* entry = hash_lookup(table, key, strlen(key), &bucket, nullptr);
  if (!entry) return nullptr;
  if (*bucket != entry) as_abort(__FILE__, __LINE__, __func__);
  *bucket = entry->next;
  --table->count;
  void* value = entry->value;
  if (free_entry) obstack_release(&table->pool, entry);
  return value;
}

void hash_traverse(asm_hash_table* table, void (*function)(const char* key, void* value)) {
  for (uint32_t i = 0; i < table->size; ++i)
    for (asm_hash_entry* entry = table->buckets[i]; entry; entry = entry->next)
      function(entry->key, entry->value);
}

void hash_print_statistics(FILE*, const char*, asm_hash_table*) {}
