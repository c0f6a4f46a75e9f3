// Chained string hash tables of the assembler (names of symbols, directives,
// macros and the target's tables).  See hash.h.
#include "kiv/as.h"
#include "kiv/hash.h"

#include "support/obstack.h"
#include "support/xmalloc.h"

struct asm_hash_entry {
  asm_hash_entry* next;
  const char* key;
  uint64_t hash;
  void* value;
};

struct asm_hash_table {
  asm_hash_entry** buckets;
  uint32_t size;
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
  size_t bytes = size * sizeof(asm_hash_entry*);
  table->buckets = static_cast<asm_hash_entry**>(obstack_allocate(&table->pool, bytes));
  memset(table->buckets, 0, bytes);
  table->size = (uint32_t)size;
  return table;
}

asm_hash_table* hash_new() { return hash_new_sized((unsigned long)kiv_hash_table_size); }

void hash_die(asm_hash_table* table) {
  _obstack_free(&table->pool, nullptr);
  free(table);
}

static uint64_t hash_key(const char* key, size_t length) {
  uint64_t h = 0;
  for (size_t i = 0; i < length; ++i) {
    int32_t c = (signed char)key[i];
    uint32_t term = (uint32_t)c + ((uint32_t)c << 17);
    h += term;
    h ^= h >> 2;
  }
  h += length + ((uint64_t)length << 17);
  h ^= h >> 2;
  return h;
}

// Finds the entry for the first `length` characters of key, moving it to the
// head of its bucket.  Returns the bucket and hash for insertion.
static asm_hash_entry* hash_lookup(asm_hash_table* table, const char* key, size_t length,
                                   asm_hash_entry*** bucket_out, uint64_t* hash_out) {
  uint64_t h = hash_key(key, length);
  asm_hash_entry** bucket = &table->buckets[h % table->size];
  if (bucket_out) *bucket_out = bucket;
  if (hash_out) *hash_out = h;
  asm_hash_entry* previous = nullptr;
  for (asm_hash_entry* entry = *bucket; entry; previous = entry, entry = entry->next) {
    if (entry->hash == h && strncmp(entry->key, key, length) == 0 && entry->key[length] == 0) {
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

static void hash_add(asm_hash_table* table, asm_hash_entry** bucket, uint64_t h, const char* key,
                     void* value) {
  auto* entry =
      static_cast<asm_hash_entry*>(obstack_allocate(&table->pool, sizeof(asm_hash_entry)));
  entry->hash = h;
  entry->key = key;
  entry->value = value;
  entry->next = *bucket;
  *bucket = entry;
}

const char* hash_insert(asm_hash_table* table, const char* key, void* value) {
  asm_hash_entry** bucket;
  uint64_t h;
  if (hash_lookup(table, key, strlen(key), &bucket, &h)) return "exists";
  hash_add(table, bucket, h, key, value);
  return nullptr;
}

const char* hash_jam(asm_hash_table* table, const char* key, void* value) {
  asm_hash_entry** bucket;
  uint64_t h;
  asm_hash_entry* entry = hash_lookup(table, key, strlen(key), &bucket, &h);
  if (entry)
    entry->value = value;
  else
    hash_add(table, bucket, h, key, value);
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

void* hash_delete(asm_hash_table* table, const char* key, int free_entry) {
  asm_hash_entry** bucket;
  asm_hash_entry* entry = hash_lookup(table, key, strlen(key), &bucket, nullptr);
  if (!entry) return nullptr;
  if (*bucket != entry) as_abort(__FILE__, __LINE__, __func__);
  *bucket = entry->next;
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
