// The assembler's string-keyed hash tables: chained buckets, keys held by
// pointer (the caller keeps them alive), each bucket's first entry held in
// the bucket array and the rest in a pool owned by the table.  Tables of
// the program's sizes (31 buckets and up) start small and double when they
// hold more entries than buckets; smaller ones keep the count chosen at
// creation.  A found entry moves to the head of its bucket,
// so names used again and again are found first.
#pragma once

#include <cstddef>
#include <cstdint>

struct asm_hash_table;

extern uint64_t kiv_hash_table_size;

void set_kiv_hash_table_size(uint64_t size);
asm_hash_table* hash_new();
asm_hash_table* hash_new_sized(unsigned long size);
void hash_die(asm_hash_table* table);
const char* hash_insert(asm_hash_table* table, const char* key, void* value);
const char* hash_jam(asm_hash_table* table, const char* key, void* value);
void* hash_replace(asm_hash_table* table, const char* key, void* value);
void* hash_find(asm_hash_table* table, const char* key);
void* hash_find_n(asm_hash_table* table, const char* key, size_t length);
// For a caller that looks one name up in several tables: the key's hash
// computed once, and the bucket it falls in fetched ahead of the walk, so
// that the tables' cache misses overlap.
uint32_t hash_key(const char* key, size_t length);
void hash_prefetch(const asm_hash_table* table, uint32_t hash);
void* hash_find_hashed(asm_hash_table* table, const char* key, size_t length, uint32_t hash);
// Adds a key that a lookup with this hash has just failed to find (no walk
// of the chain again).
void hash_add_hashed(asm_hash_table* table, const char* key, size_t length, uint32_t hash,
                     void* value);
void* hash_delete(asm_hash_table* table, const char* key, int free_entry);
void hash_traverse(asm_hash_table* table, void (*function)(const char* key, void* value));
// Zeroed memory for the bucket array of a table of another kind, taken
// (and given back, with the same byte count) as these tables take theirs.
void* hash_bucket_array(size_t bytes);
void hash_free_bucket_array(void* buckets, size_t bytes);
// Maps a hash onto [0, size) by multiplying instead of dividing; the hash
// is mixed in all its bits, so its high bits choose as well as its low ones.
// Hash 0 (the empty key) goes to bucket 0.
inline uint32_t hash_bucket_index(uint32_t hash, uint32_t size) {
  return (uint32_t)(((uint64_t)hash * size) >> 32);
}
void hash_print_statistics(FILE* file, const char* name, asm_hash_table* table);
