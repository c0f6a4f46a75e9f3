// Open-addressing hash table with double hashing.
//
// The slot count is always a prime p of prime_tab; the first probe is
// h mod p and the step 1 + h mod (p - 2), so every probe sequence visits
// every slot. Both remainders come from multiplications by precomputed
// reciprocals: no division on the lookup path. The table grows when three
// quarters of its slots are used (deleted slots count as used) and is
// rebuilt, which also drops the deleted slots.
#include "support/htab.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/xmalloc.h"

// Keeps element pointers under hash and equality functions given by the caller, and hands out slot
// addresses for the caller to fill. Creation picks a row of this table and takes a zeroed record
// and slot array. Finding, inserting and removing turn a hash into a start index and a step, then
// walk the slots up to a match or an empty one. Insertion runs htab_expand before it probes, which
// keeps empty slots for those walks to stop at. Removal only marks slots, and the two counters
// carry that to the next rebuild. A rebuild replaces the array, so slot addresses taken earlier go
// stale.
const prime_ent prime_tab[30] = {
    {7, 0x24924925, 0x9999999b, 2},
    {13, 0x3b13b13c, 0x745d1747, 3},
    {31, 0x08421085, 0x1a7b9612, 4},
    {61, 0x0c9714fc, 0x15b1e5f8, 5},
    {127, 0x02040811, 0x0624dd30, 6},
    {251, 0x05197f7e, 0x073260a5, 7},
    {509, 0x01824366, 0x02864fc8, 8},
    {1021, 0x00c0906d, 0x014191f7, 9},
    {2039, 0x0121456f, 0x0161e69e, 10},
    {4093, 0x00300902, 0x00501908, 11},
    {8191, 0x00080041, 0x00180241, 12},
    {16381, 0x000c0091, 0x00140191, 13},
    {32749, 0x002605a5, 0x002a06e6, 14},
    {65521, 0x000f00e2, 0x00110122, 15},
    {131071, 0x00008001, 0x00018003, 16},
    {262139, 0x00014002, 0x0001c004, 17},
    {524287, 0x00002001, 0x00006001, 18},
    {1048573, 0x00003001, 0x00005001, 19},
    {2097143, 0x00004801, 0x00005801, 20},
    {4194301, 0x00000c01, 0x00001401, 21},
    {8388593, 0x00001e01, 0x00002201, 22},
    {16777213, 0x00000301, 0x00000501, 23},
    {33554393, 0x00001381, 0x00001481, 24},
    {67108859, 0x00000141, 0x000001c1, 25},
    {134217689, 0x000004e1, 0x00000521, 26},
    {268435399, 0x00000391, 0x000003b1, 27},
    {536870909, 0x00000019, 0x00000029, 28},
    {1073741789, 0x0000008d, 0x00000095, 29},
    {2147483647, 0x00000003, 0x00000007, 30},
    {4294967291u, 0x00000006, 0x00000008, 31},
};

namespace {

constexpr unsigned kPrimeRows = sizeof prime_tab / sizeof prime_tab[0];
// Sizes above this (more than a megabyte of slots) are not kept by htab_empty.
constexpr size_t kEmptyKeepLimit = 1024 * 1024 / sizeof(void *);
// Must stay a valid row of prime_tab: htab_empty takes both the new slot count and the new
// size_prime_index from it.
constexpr unsigned kEmptyShrunkIndex = 5;  // 251 slots

// The true multiplier is 2^32 + inverse, one bit too wide for a word. Adding half of h - t to t
// supplies the missing h without overflowing. For h = 100 and the row of 7, t is 14, q is (14 +
// 43) >> 2 = 14, and 100 - 14 * 7 leaves 2.
hashval_t mod_by(hashval_t h, hashval_t divisor, hashval_t inverse, unsigned shift) {
  hashval_t t = static_cast<hashval_t>((uint64_t{h} * inverse) >> 32);
  hashval_t q = (t + ((h - t) >> 1)) >> shift;
  return h - q * divisor;
}

// The allocator that takes an argument wins when it is set. Whichever runs must return zeroed
// memory, because callers treat the new array as all empty slots without clearing it.
void *alloc_slots(htab *table, size_t count) {
  if (table->alloc_with_arg_f != nullptr)
    return table->alloc_with_arg_f(table->alloc_arg, count, sizeof(void *));
  return table->alloc_f(count, sizeof(void *));
}

// Here the plain function is tried first, the reverse of alloc_slots. With neither function set
// the memory is simply left alone, which suits allocators that release everything at once.
void free_memory(htab *table, void *memory) {
  if (table->free_f != nullptr)
    table->free_f(memory);
  else if (table->free_with_arg_f != nullptr)
    table->free_with_arg_f(table->alloc_arg, memory);
}

// The reserved values must be filtered out before an entry reaches hash_f, eq_f or del_f, since
// neither points to an element.
bool is_live(void *entry) { return entry != HTAB_EMPTY_SLOT && entry != HTAB_DELETED_SLOT; }

// First empty slot on the probe path of h, for re-inserting during a rebuild.
void **find_empty_slot_for_expand(htab *table, hashval_t h) {
  // No equality calls are needed, as the entries being moved are already distinct. A deleted mark
  // cannot occur in a newly built array, so meeting one means corruption and aborts.
  hashval_t index = htab_mod(h, table->size_prime_index);
  size_t size = table->size;
  void **slot = table->entries + index;
  if (*slot == HTAB_EMPTY_SLOT)
    return slot;
  if (*slot == HTAB_DELETED_SLOT)
    std::abort();
  hashval_t step = 1 + htab_mod_m2(h, table->size_prime_index);
  for (;;) {
    index += step;
    // One subtraction is enough: index is below size and step is at most size - 2.
    if (index >= size)
      index -= size;
    slot = table->entries + index;
    if (*slot == HTAB_EMPTY_SLOT)
      return slot;
    if (*slot == HTAB_DELETED_SLOT)
      std::abort();
  }
}

// Rebuilds the slot array, resizing when the table is too full or too
// sparse. 0 when the new array cannot be allocated (the table is unchanged).
int htab_expand(htab *table) {
  void **old_entries = table->entries;
  size_t old_size = table->size;
  size_t live = table->n_elements - table->n_deleted;
  unsigned new_index = table->size_prime_index;
  size_t new_size = old_size;
  // With 31 slots, 24 used and 20 of them live, 40 > 31 picks the row of 61. With only 10 live the
  // size stays 31 and the rebuild just drops deleted marks. Shrinking needs fewer than one live
  // entry in eight and more than 32 slots.
  if (live * 2 > old_size || (live * 8 < old_size && old_size > 32)) {
    new_index = higher_prime_index(live * 2);
    new_size = prime_tab[new_index].prime;
  }
  auto **new_entries = static_cast<void **>(alloc_slots(table, new_size));
  if (new_entries == nullptr)
    return 0;
  // The new array, size and row must be in place before the loop, because
  // find_empty_slot_for_expand reads them from the table.
  table->entries = new_entries;
  table->size = new_size;
  table->size_prime_index = new_index;
  table->n_elements = live;
  table->n_deleted = 0;
  // Entries are placed again by hash_f, so a hash passed to the _with_hash functions has to equal
  // what hash_f gives for the stored element.
  for (size_t i = 0; i < old_size; ++i) {
    void *entry = old_entries[i];
    if (is_live(entry))
      *find_empty_slot_for_expand(table, table->hash_f(entry)) = entry;
  }
  free_memory(table, old_entries);
  return 1;
}

// Records the size and element functions of a freshly allocated table.
void set_shape(htab *table, unsigned index, htab_hash_fn hash, htab_eq_fn eq, htab_del_fn del) {
  // The counters and allocator fields are not touched here. They rely on the record having been
  // allocated zeroed.
  table->size = prime_tab[index].prime;
  table->size_prime_index = index;
  table->hash_f = hash;
  table->eq_f = eq;
  table->del_f = del;
}

hashval_t hash_pointer(const void *p);
int eq_pointer(const void *a, const void *b) { return a == b; }

}  // namespace

// Binary search for the first prime not below n: 31 gives row 2 (31 itself), 32 gives row 3 (61).
// The search ends at kPrimeRows only when n exceeds the last prime, and that case aborts.
unsigned int higher_prime_index(unsigned long n) {
  unsigned low = 0;
  unsigned high = kPrimeRows;
  while (low != high) {
    unsigned mid = low + (high - low) / 2;
    if (n > prime_tab[mid].prime)
      low = mid + 1;
    else
      high = mid;
  }
  if (low == kPrimeRows) {
    std::fprintf(stderr, "Cannot find prime bigger than %lu\n", n);
    std::abort();
  }
  return low;
}

hashval_t htab_mod(hashval_t h, unsigned int index) {
  const prime_ent &row = prime_tab[index];
  return mod_by(h, row.prime, row.inv, row.shift);
}

// One shift serves both divisors because p and p - 2 lie between the same two powers of two in
// each row. The result is at most p - 3, so the callers' 1 + result is never zero and stays below
// p.
hashval_t htab_mod_m2(hashval_t h, unsigned int index) {
  const prime_ent &row = prime_tab[index];
  return mod_by(h, row.prime - 2, row.inv_m2, row.shift);
}

// The record and the slots may come from different allocators, but both are released through
// free_f. Only slot_alloc is remembered, since rebuilds allocate nothing but slot arrays. Null is
// returned if either allocation fails.
htab *htab_create_typed_alloc(size_t n, htab_hash_fn hash, htab_eq_fn eq, htab_del_fn del,
                              htab_alloc_fn record_alloc, htab_alloc_fn slot_alloc,
                              htab_free_fn free_f) {
  unsigned index = higher_prime_index(n);
  size_t size = prime_tab[index].prime;
  auto *table = static_cast<htab *>(record_alloc(1, sizeof(htab)));
  if (table == nullptr)
    return nullptr;
  table->entries = static_cast<void **>(slot_alloc(size, sizeof(void *)));
  if (table->entries == nullptr) {
    // Without a free function the record stays with its allocator.
    if (free_f != nullptr)
      free_f(table);
    return nullptr;
  }
  set_shape(table, index, hash, eq, del);
  table->alloc_f = slot_alloc;
  table->free_f = free_f;
  return table;
}

htab *htab_create_alloc(size_t n, htab_hash_fn hash, htab_eq_fn eq, htab_del_fn del,
                        htab_alloc_fn alloc, htab_free_fn free_f) {
  return htab_create_typed_alloc(n, hash, eq, del, alloc, alloc, free_f);
}

// Leaves alloc_f and free_f null, so that alloc_slots and free_memory both use the variants that
// receive arg.
htab *htab_create_alloc_ex(size_t n, htab_hash_fn hash, htab_eq_fn eq, htab_del_fn del,
                           void *arg, htab_alloc_arg_fn alloc, htab_free_arg_fn free_f) {
  unsigned index = higher_prime_index(n);
  size_t size = prime_tab[index].prime;
  auto *table = static_cast<htab *>(alloc(arg, 1, sizeof(htab)));
  if (table == nullptr)
    return nullptr;
  table->entries = static_cast<void **>(alloc(arg, size, sizeof(void *)));
  if (table->entries == nullptr) {
    if (free_f != nullptr)
      free_f(arg, table);
    return nullptr;
  }
  set_shape(table, index, hash, eq, del);
  table->alloc_arg = arg;
  table->alloc_with_arg_f = alloc;
  table->free_with_arg_f = free_f;
  return table;
}

// Stored entries are not moved, so the new hash and equality functions must agree with the old
// ones on elements already present. The plain alloc_f and free_f also stay as they were.
void htab_set_functions_ex(htab *table, htab_hash_fn hash, htab_eq_fn eq, htab_del_fn del,
                           void *arg, htab_alloc_arg_fn alloc, htab_free_arg_fn free_f) {
  table->hash_f = hash;
  table->eq_f = eq;
  table->del_f = del;
  table->alloc_arg = arg;
  table->alloc_with_arg_f = alloc;
  table->free_with_arg_f = free_f;
}

htab *htab_create(size_t n, htab_hash_fn hash, htab_eq_fn eq, htab_del_fn del) {
  return htab_create_alloc(n, hash, eq, del, xcalloc, free);
}

// Since calloc can fail, null can also come back later, from an insertion whose rebuild finds no
// memory.
htab *htab_try_create(size_t n, htab_hash_fn hash, htab_eq_fn eq, htab_del_fn del) {
  return htab_create_alloc(n, hash, eq, del, calloc, free);
}

void htab_delete(htab *table) {
  if (table->del_f != nullptr)
    for (size_t i = table->size; i-- > 0;)
      if (is_live(table->entries[i]))
        table->del_f(table->entries[i]);
  // The slots go first, because free_memory reads the release functions from the record that the
  // second call frees.
  free_memory(table, table->entries);
  free_memory(table, table);
}

void htab_empty(htab *table) {
  if (table->del_f != nullptr)
    for (size_t i = table->size; i-- > 0;)
      if (is_live(table->entries[i]))
        table->del_f(table->entries[i]);
  // With 8-byte pointers the limit is 131072 slots, so a table of 131071 is cleared in place and
  // one of 262139 drops to 251. The old array is released only once the smaller one exists.
  void **smaller = nullptr;
  if (table->size > kEmptyKeepLimit)
    smaller = static_cast<void **>(alloc_slots(table, prime_tab[kEmptyShrunkIndex].prime));
  if (smaller != nullptr) {
    free_memory(table, table->entries);
    table->entries = smaller;
    table->size = prime_tab[kEmptyShrunkIndex].prime;
    table->size_prime_index = kEmptyShrunkIndex;
  } else {
    // Small enough to keep, or the smaller array could not be had: clear in place.
    std::memset(table->entries, 0, table->size * sizeof(void *));
  }
  table->n_elements = 0;
  table->n_deleted = 0;
}

// Returns the matching entry, or null on reaching an empty slot. The table is never resized here,
// but the statistics change, so even a lookup writes to it.
void *htab_find_with_hash(htab *table, const void *element, hashval_t h) {
  table->searches++;
  size_t size = table->size;
  hashval_t index = htab_mod(h, table->size_prime_index);
  void *entry = table->entries[index];
  // Deleted slots are stepped over rather than ending the search, as the element may have been
  // placed beyond one.
  if (entry == HTAB_EMPTY_SLOT || (entry != HTAB_DELETED_SLOT && table->eq_f(entry, element)))
    return entry;
  hashval_t step = 1 + htab_mod_m2(h, table->size_prime_index);
  for (;;) {
    table->collisions++;
    index += step;
    if (index >= size)
      index -= size;
    entry = table->entries[index];
    if (entry == HTAB_EMPTY_SLOT ||
        (entry != HTAB_DELETED_SLOT && table->eq_f(entry, element)))
      return entry;
  }
}

void *htab_find(htab *table, const void *element) {
  return htab_find_with_hash(table, element, table->hash_f(element));
}

void **htab_find_slot_with_hash(htab *table, const void *element, hashval_t h,
                                htab_insert_option insert) {
  // Checked before probing, so the slot returned lies in the current array. With 7 slots the sixth
  // insertion still fits and the next one rebuilds, since 21 <= 24. This can happen even if the
  // element turns out to be present.
  if (insert == HTAB_INSERT && table->size * 3 <= table->n_elements * 4 &&
      htab_expand(table) == 0)
    return nullptr;

  table->searches++;
  size_t size = table->size;
  hashval_t index = htab_mod(h, table->size_prime_index);
  void **first_deleted = nullptr;
  void **slot = table->entries + index;
  hashval_t step = 0;
  for (;;) {
    void *entry = *slot;
    if (entry == HTAB_EMPTY_SLOT)
      break;
    if (entry == HTAB_DELETED_SLOT) {
      // The first deleted slot is only remembered: an equal entry may still follow, and using this
      // slot at once could store a duplicate.
      if (first_deleted == nullptr)
        first_deleted = slot;
    } else if (table->eq_f(entry, element)) {
      return slot;
    }
    // Zero stands for a step not yet computed, which spares the second remainder when the first
    // probe settles the search.
    if (step == 0)
      step = 1 + htab_mod_m2(h, table->size_prime_index);
    table->collisions++;
    index += step;
    if (index >= size)
      index -= size;
    slot = table->entries + index;
  }

  if (insert == HTAB_NO_INSERT)
    return nullptr;
  if (first_deleted != nullptr) {
    // The slot is already counted in n_elements, so only n_deleted drops. It is reset to empty so
    // that the caller can tell a new slot (null content) from a found entry.
    table->n_deleted--;
    *first_deleted = HTAB_EMPTY_SLOT;
    return first_deleted;
  }
  // Counted before the caller stores anything, so the caller has to fill the slot or the element
  // count is one too high.
  table->n_elements++;
  return slot;
}

void **htab_find_slot(htab *table, const void *element, htab_insert_option insert) {
  return htab_find_slot_with_hash(table, element, table->hash_f(element), insert);
}

// An absent element is ignored. A removed one leaves a deleted mark instead of an empty slot,
// which would cut off entries placed further along the same probe path.
void htab_remove_elt_with_hash(htab *table, const void *element, hashval_t h) {
  void **slot = htab_find_slot_with_hash(table, element, h, HTAB_NO_INSERT);
  if (slot == nullptr)
    return;
  if (table->del_f != nullptr)
    table->del_f(*slot);
  *slot = HTAB_DELETED_SLOT;
  table->n_deleted++;
}

void htab_remove_elt(htab *table, const void *element) {
  htab_remove_elt_with_hash(table, element, table->hash_f(element));
}

// Removes by slot address, without hashing. The address must come from the current array and hold
// a live entry; anything else aborts.
void htab_clear_slot(htab *table, void **slot) {
  if (slot < table->entries || slot >= table->entries + table->size || !is_live(*slot))
    std::abort();
  if (table->del_f != nullptr)
    table->del_f(*slot);
  *slot = HTAB_DELETED_SLOT;
  table->n_deleted++;
}

// Visits live entries in slot order until the callback returns 0. The callback may remove the
// current entry with htab_clear_slot, which marks the slot and leaves the array in place.
void htab_traverse_noresize(htab *table, htab_trav_fn callback, void *arg) {
  for (size_t i = 0; i < table->size; ++i) {
    void **slot = table->entries + i;
    if (is_live(*slot) && callback(slot, arg) == 0)
      break;
  }
}

void htab_traverse(htab *table, htab_trav_fn callback, void *arg) {
  size_t live = htab_elements(table);
  // For 10 live entries the floor is 80, so a table of 127 slots is first rebuilt at 31 and the
  // walk covers fewer empty slots. A failed rebuild can be ignored, as the table is then
  // unchanged.
  size_t floor = live * 8 > 32 ? live * 8 : 32;
  if (table->size > floor)
    htab_expand(table);
  htab_traverse_noresize(table, callback, arg);
}

size_t htab_size(const htab *table) { return table->size; }

size_t htab_elements(const htab *table) { return table->n_elements - table->n_deleted; }

// Average number of extra probes per search, counting both finds and slot lookups; the test avoids
// dividing by zero before the first search.
double htab_collisions(const htab *table) {
  if (table->searches == 0)
    return 0.0;
  return static_cast<double>(table->collisions) / table->searches;
}

// Arithmetic wraps modulo 2^32: "a" gives 97 - 113 = -16, stored as 0xfffffff0, and "ab" gives -16
// * 67 + 98 - 113 = -1087. Reading unsigned bytes makes the result independent of the signedness
// of char.
hashval_t htab_hash_string(const void *text) {
  hashval_t r = 0;
  for (const auto *p = static_cast<const unsigned char *>(text); *p != 0; ++p)
    r = r * 67 + *p - 113;
  return r;
}

namespace {

// The mixing step of the 1996 lookup2 hash.
void mix(hashval_t &a, hashval_t &b, hashval_t &c) {
  // Each step can be undone, so the three words together lose no information. The order of steps
  // and the shift counts determine every hash value.
  a -= b; a -= c; a ^= c >> 13;
  b -= c; b -= a; b ^= a << 8;
  c -= a; c -= b; c ^= b >> 13;
  a -= b; a -= c; a ^= c >> 12;
  b -= c; b -= a; b ^= a << 16;
  c -= a; c -= b; c ^= b >> 5;
  a -= b; a -= c; a ^= c >> 3;
  b -= c; b -= a; b ^= a << 10;
  c -= a; c -= b; c ^= b >> 15;
}

// Assembling single bytes makes hashes the same on hosts of either byte order and needs no
// alignment.
hashval_t le32(const unsigned char *p) {
  return hashval_t{p[0]} | hashval_t{p[1]} << 8 | hashval_t{p[2]} << 16 | hashval_t{p[3]} << 24;
}

hashval_t hash_pointer(const void *p) {
  uint64_t v = reinterpret_cast<uintptr_t>(p);
  // The upper half of the address is mixed in too; it is zero where pointers have 32 bits.
  hashval_t a = 0x9e3779b9 + static_cast<hashval_t>(v >> 32);
  hashval_t b = 0x9e3779b9 + static_cast<hashval_t>(v);
  hashval_t c = 0x42135234;
  mix(a, b, c);
  return c;
}

}  // namespace

// Passing an earlier result as initial chains several pieces into one hash. The split into pieces
// matters, because each call adds its own length and mixes once more.
hashval_t iterative_hash(const void *bytes, size_t length, hashval_t initial) {
  const auto *k = static_cast<const unsigned char *>(bytes);
  hashval_t a = 0x9e3779b9;
  hashval_t b = 0x9e3779b9;
  hashval_t c = initial;
  size_t left = length;
  for (; left >= 12; left -= 12, k += 12) {
    a += le32(k);
    b += le32(k + 4);
    c += le32(k + 8);
    mix(a, b, c);
  }
  // The length goes into the low byte of c and up, which is why the tail bytes below start at
  // shift 8 for c.
  c += static_cast<hashval_t>(length);
  // Each case falls through to the lower ones. A length of 15 leaves 3 bytes after one block, so
  // cases 3, 2 and 1 add k[2], k[1] and k[0] to a.
  switch (left) {
    case 11: c += hashval_t{k[10]} << 24; [[fallthrough]];
    case 10: c += hashval_t{k[9]} << 16; [[fallthrough]];
    case 9: c += hashval_t{k[8]} << 8; [[fallthrough]];
    case 8: b += hashval_t{k[7]} << 24; [[fallthrough]];
    case 7: b += hashval_t{k[6]} << 16; [[fallthrough]];
    case 6: b += hashval_t{k[5]} << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += hashval_t{k[3]} << 24; [[fallthrough]];
    case 3: a += hashval_t{k[2]} << 16; [[fallthrough]];
    case 2: a += hashval_t{k[1]} << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    default: break;
  }
  mix(a, b, c);
  return c;
}

// Meant to be used as a pair: elements match only when they are the same address, whatever they
// point to.
htab_hash_fn htab_hash_pointer = hash_pointer;
htab_eq_fn htab_eq_pointer = eq_pointer;
