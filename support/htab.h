// Open-addressing hash table of pointers with double hashing over a prime
// number of slots.
//
// The table stores only element pointers; the caller supplies hash, equality
// and (optionally) delete functions. Slot values 0 (empty) and 1 (deleted)
// are reserved, so an element is never the pointer 0 or 1. Lookups for
// insertion return the address of a slot, which the caller fills.
#pragma once

#include <cstddef>
#include <cstdint>

using hashval_t = uint32_t;

using htab_hash_fn = hashval_t (*)(const void *element);
using htab_eq_fn = int (*)(const void *entry, const void *element);
using htab_del_fn = void (*)(void *entry);
using htab_trav_fn = int (*)(void **slot, void *arg);
using htab_alloc_fn = void *(*)(size_t count, size_t size);
using htab_free_fn = void (*)(void *memory);
using htab_alloc_arg_fn = void *(*)(void *arg, size_t count, size_t size);
using htab_free_arg_fn = void (*)(void *arg, void *memory);

#define HTAB_EMPTY_SLOT (reinterpret_cast<void *>(0))
#define HTAB_DELETED_SLOT (reinterpret_cast<void *>(1))

enum htab_insert_option { HTAB_NO_INSERT = 0, HTAB_INSERT = 1 };

struct htab {
  htab_hash_fn hash_f;
  htab_eq_fn eq_f;
  htab_del_fn del_f;
  void **entries;               // the slot array
  size_t size;                  // slot count, a prime of the prime table
  size_t n_elements;            // live entries plus deleted slots
  size_t n_deleted;
  uint32_t searches;            // statistics for htab_collisions
  uint32_t collisions;
  htab_alloc_fn alloc_f;
  htab_free_fn free_f;
  void *alloc_arg;
  htab_alloc_arg_fn alloc_with_arg_f;
  htab_free_arg_fn free_with_arg_f;
  uint32_t size_prime_index;    // row of prime_tab giving the slot count
};
using htab_t = htab *;

// One row of the prime table: a prime p, the multipliers that divide by p and
// by p - 2 without a division instruction, and their shift.
struct prime_ent {
  uint32_t prime;
  uint32_t inv;
  uint32_t inv_m2;
  uint32_t shift;
};
extern const prime_ent prime_tab[30];

// Index of the first row whose prime is not below n; aborts when n is larger
// than the largest prime.
unsigned int higher_prime_index(unsigned long n);
// h mod prime_tab[index].prime and h mod (prime_tab[index].prime - 2).
hashval_t htab_mod(hashval_t h, unsigned int index);
hashval_t htab_mod_m2(hashval_t h, unsigned int index);

htab *htab_create_typed_alloc(size_t n, htab_hash_fn hash, htab_eq_fn eq,
                              htab_del_fn del, htab_alloc_fn record_alloc,
                              htab_alloc_fn slot_alloc, htab_free_fn free_f);
htab *htab_create_alloc(size_t n, htab_hash_fn hash, htab_eq_fn eq,
                        htab_del_fn del, htab_alloc_fn alloc, htab_free_fn free_f);
htab *htab_create_alloc_ex(size_t n, htab_hash_fn hash, htab_eq_fn eq,
                           htab_del_fn del, void *arg,
                           htab_alloc_arg_fn alloc, htab_free_arg_fn free_f);
void htab_set_functions_ex(htab *table, htab_hash_fn hash, htab_eq_fn eq,
                           htab_del_fn del, void *arg,
                           htab_alloc_arg_fn alloc, htab_free_arg_fn free_f);
// Never returns null: exhausted memory ends the process.
htab *htab_create(size_t n, htab_hash_fn hash, htab_eq_fn eq, htab_del_fn del);
// Returns null when memory runs out.
htab *htab_try_create(size_t n, htab_hash_fn hash, htab_eq_fn eq, htab_del_fn del);

void htab_delete(htab *table);
void htab_empty(htab *table);

void *htab_find(htab *table, const void *element);
void *htab_find_with_hash(htab *table, const void *element, hashval_t h);
void **htab_find_slot(htab *table, const void *element, htab_insert_option insert);
void **htab_find_slot_with_hash(htab *table, const void *element, hashval_t h,
                                htab_insert_option insert);
void htab_remove_elt(htab *table, const void *element);
void htab_remove_elt_with_hash(htab *table, const void *element, hashval_t h);
void htab_clear_slot(htab *table, void **slot);

void htab_traverse(htab *table, htab_trav_fn callback, void *arg);
void htab_traverse_noresize(htab *table, htab_trav_fn callback, void *arg);

size_t htab_size(const htab *table);
size_t htab_elements(const htab *table);
double htab_collisions(const htab *table);

hashval_t htab_hash_string(const void *text);
hashval_t iterative_hash(const void *bytes, size_t length, hashval_t initial);
extern htab_hash_fn htab_hash_pointer;
extern htab_eq_fn htab_eq_pointer;
