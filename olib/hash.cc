// The library's chained string hash table and the small string table built
// on it.
//
// Entries are user records that begin with olib_hash_entry; each table has an
// entry constructor that allocates the user's larger record. Everything a
// table allocates (bucket arrays, entries, copied keys) comes from one pool
// owned by the table and is freed in one piece. The full hash is kept in
// every entry so that growth never rehashes a key and comparisons only look
// at strings whose hashes are equal. Tables grow to the next prime of a fixed
// list once three quarters full; a growth that cannot be done (no memory, no
// larger prime, arithmetic overflow) freezes the table, which keeps working
// with longer chains.
//
// The link's symbol table asks for hundreds of thousands of names whose
// hashes collide often, and is walked many times in bucket order. Such a
// table is `indexed`: an open-addressing index under a second, stronger hash
// finds a name with one probe run instead of a chain of entries (each a
// cache miss), and the bucket order of the entries is recorded once, so a
// walk of the unchanged table reads an array and can ask for entries ahead.
// The chains stay what they are: they decide the walk order.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "olib/hash.h"
#include "olib/olib.h"
#include "support/address_order.h"
#include "support/objalloc.h"

uint64_t olib_default_hash_table_size = 4051;

namespace {

constexpr uint32_t growth_primes[] = {
    31,        61,        127,       251,       509,        1021,       2039,      4093,
    8191,      16381,     32749,     65521,     131071,     262139,     524287,    1048573,
    2097143,   4194301,   8388593,   16777213,  33554393,   67108859,   134217689, 268435399,
    536870909, 1073741789, 2147483647, 4294967291u,
};

constexpr uint32_t default_sizes[] = {31, 61, 127, 251, 509, 1021, 2039, 4091, 8191, 16381, 32749, 65537};

constexpr uint64_t key_start = 0xcbf29ce484222325u;

// The index's key state after one more byte C.
inline uint64_t key_step(uint64_t k, uint64_t c) { return (k ^ c) * 0x100000001b3u; }

// The index's key of a name from the state K its bytes left.
inline uint64_t key_finish(uint64_t k) {
  k ^= k >> 32;
  k *= 0x9e3779b97f4a7c15u;
  return k ^ (k >> 29);
}

// Both hashes of STRING in one pass: the table's (as olib_hash_string) and
// the index's stronger key; its length in *LEN.
uint64_t both_hashes(const char *string, size_t *len, uint64_t *key) {
  const auto *s = reinterpret_cast<const unsigned char *>(string);
  uint64_t hash = 0, k = key_start;
  size_t n = 0;
  for (; s[n] != '\0'; n++) {
    const uint64_t c = s[n];
    hash += c + (c << 17);
    hash ^= hash >> 2;
    k = key_step(k, c);
  }
  const uint32_t len32 = static_cast<uint32_t>(n);
  hash += static_cast<uint32_t>(len32 + (len32 << 17));
  hash ^= hash >> 2;
  *key = key_finish(k);
  *len = n;
  return hash;
}

// How many insertions a recorded walk order takes in before it is cheaper
// to record it again.
constexpr uint32_t max_walk_added = 64;

}  // namespace

// Slots hold each name of the table once, under its index key; an empty slot
// has no entry. Linear probing with at most half the slots used; deletion
// shifts the rest of a run back, so no probe run is ever broken.
struct olib_hash_index {
  struct slot {
    uint64_t key;
    olib_hash_entry *entry;
  };
  slot *slots = nullptr;
  uint64_t mask = 0;  // slot count - 1
  uint64_t used = 0;
  // The table's bucket array once a growth has replaced the first one: from
  // the heap, so that each growth gives the array it leaves back (the link's
  // symbol table would otherwise keep every smaller array in its pool).
  olib_hash_entry **buckets = nullptr;
  bool stale = false;     // to be made again from the chains before use
  bool disabled = false;  // the table holds a name twice: lookups use the chains
  // Entries inserted since the walk order was recorded, in insertion order:
  // while they are the only changes, the next walk puts them into the
  // recorded order instead of recording it again.
  olib_hash_entry *walk_added[max_walk_added];
  uint32_t walk_added_count = 0;
  // The hashes of the last names prefetched, while their caller keeps the
  // texts as they are (olib_hash_reuse_prefetched).
  struct prefetched_name {
    const char *string;
    uint64_t hash;
    uint64_t key;
    size_t len;
  };
  static constexpr uint32_t prefetched_count = 8;
  prefetched_name prefetched[prefetched_count] = {};
  uint32_t prefetched_next = 0;
  bool reuse_prefetched = false;
  // While only lookups and insertions reach the table (the inputs' symbols
  // going in), the chains are not linked through the entries: each
  // insertion is noted here, and the chains and growths are worked out on
  // these small records, which lie side by side, instead of on entries all
  // over memory. The table's `size` is the size the chains have grown to;
  // its bucket array is the one it had before (`real_size` buckets, all
  // empty). Walks and replacements work on the nodes; anything else that
  // reads the chains links them first (link_chains).
  // The entries themselves are kept apart (node_entries), so that a growth
  // reads 16 bytes for each.
  struct node {
    uint64_t hash;
    uint32_t next;  // the next node of the bucket's chain, or no_node
  };
  static constexpr uint32_t no_node = UINT32_MAX;
  node *nodes = nullptr;  // in insertion order (malloc'd)
  olib_hash_entry **node_entries = nullptr;  // the entry of each node (malloc'd)
  uint32_t node_count = 0;
  uint32_t node_capacity = 0;
  uint32_t linked = 0;      // nodes put on the chains of `heads` so far
  uint32_t *heads = nullptr;  // `size` chain heads (malloc'd)
  // The place of each node's entry in the table's recorded walk order, while
  // walk_pos_current (recorded from the nodes and not changed since).
  uint32_t *walk_pos = nullptr;
  bool walk_pos_current = false;
  uint32_t real_size = 0;
  bool deferred = false;
};

namespace {

using index_slot = olib_hash_index::slot;

// A zeroed array of SIZE buckets for TABLE: an indexed table's comes from
// the heap, any other's from its pool.
olib_hash_entry **new_buckets(olib_hash_table *table, uint64_t size) {
  if (table->indexed) {
    if (table->index == nullptr) {
      table->index = new (std::nothrow) olib_hash_index;
      if (table->index == nullptr) return nullptr;
      table->index->stale = true;
    }
    return static_cast<olib_hash_entry **>(std::calloc(size, sizeof(olib_hash_entry *)));
  }
  const uint64_t bytes = size * sizeof(olib_hash_entry *);
  auto **buckets = static_cast<olib_hash_entry **>(objalloc_alloc(table->memory, bytes));
  if (buckets != nullptr) std::memset(buckets, 0, bytes);
  return buckets;
}

// Makes BUCKETS (from new_buckets) TABLE's array of SIZE buckets, giving
// back the heap array it replaces.
void use_buckets(olib_hash_table *table, olib_hash_entry **buckets, uint64_t size) {
  if (table->indexed) {
    std::free(table->index->buckets);
    table->index->buckets = buckets;
  }
  table->table = buckets;
  table->size = static_cast<uint32_t>(size);
}

// Gives TABLE an empty array of SIZE buckets in place of its own; false
// (no memory) leaves the table as it was.
bool replace_buckets(olib_hash_table *table, uint64_t size) {
  olib_hash_entry **buckets = new_buckets(table, size);
  if (buckets == nullptr) {
    olib_set_error(olib_error_no_memory);
    return false;
  }
  use_buckets(table, buckets, size);
  table->changes++;
  return true;
}

// Brings the chains of COUNT buckets from FIRST on into the cache side by
// side. A walk in bucket order follows chains whose entries lie anywhere in
// memory, each link a miss that the next one waits for; the weak string
// hash gives many names the same hash, so a large table has many chains of
// several links, and a walk of it waited for nearly every entry in turn.
// Here the chains of a batch advance one link per round, so that the misses
// of different chains overlap: a batch waits about as often as its longest
// chain has links. Each entry's link and hash are asked for (an entry need
// not be aligned, so they may lie in two lines). Inlined by force: a
// function that only prefetches looks free of effects to the compiler,
// which drops its calls.
constexpr uint32_t chain_batch = 256;

[[gnu::always_inline]] inline void fetch_chains(olib_hash_entry *const *buckets, uint32_t first, uint32_t count) {
  const olib_hash_entry *active[chain_batch];
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (const olib_hash_entry *e = buckets[first + i]) {
      __builtin_prefetch(e);
      __builtin_prefetch(&e->hash);
      active[n++] = e;
    }
  }
  while (n != 0) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; i++) {
      if (const olib_hash_entry *next = active[i]->next) {
        __builtin_prefetch(next);
        __builtin_prefetch(&next->hash);
        active[kept++] = next;
      }
    }
    n = kept;
  }
}

// The prime of the growth list after SIZE; 0 past the last.
uint64_t next_growth_size(uint64_t size) {
  const auto larger = std::upper_bound(std::begin(growth_primes), std::end(growth_primes), size);
  return larger != std::end(growth_primes) ? *larger : 0;
}

// Moves every entry into a bucket array of the next prime size; freezes the
// table when that is not possible.
void grow(olib_hash_table *table) {
  const uint64_t newsize = next_growth_size(table->size);
  const uint64_t bytes = newsize * sizeof(olib_hash_entry *);
  if (newsize == 0 || bytes / sizeof(olib_hash_entry *) != newsize) {
    table->frozen = 1;
    return;
  }
  olib_hash_entry **newtable = new_buckets(table, newsize);
  if (newtable == nullptr) {
    table->frozen = 1;
    return;
  }
  for (uint32_t first = 0; first < table->size; first += chain_batch) {
    const uint32_t end = first + std::min(chain_batch, table->size - first);
    fetch_chains(table->table, first, end - first);
    // Where the entries go is as scattered: asked for once they are at hand.
    for (uint32_t bucket = first; bucket < end; bucket++)
      for (const olib_hash_entry *e = table->table[bucket]; e != nullptr; e = e->next)
        __builtin_prefetch(&newtable[e->hash % newsize]);
    for (uint32_t bucket = first; bucket < end; bucket++) {
      while (olib_hash_entry *head = table->table[bucket]) {
        // Move the run of entries sharing the head's hash as one piece, so
        // that equal hashes stay adjacent and in order.
        olib_hash_entry *last = head;
        while (last->next != nullptr && last->next->hash == head->hash) last = last->next;
        table->table[bucket] = last->next;
        const uint64_t index = head->hash % newsize;
        last->next = newtable[index];
        newtable[index] = head;
      }
    }
  }
  use_buckets(table, newtable, newsize);
  table->changes++;
}


using chain_node = olib_hash_index::node;
constexpr uint32_t no_node = olib_hash_index::no_node;

void free_nodes(olib_hash_index *index) {
  std::free(index->nodes);
  std::free(index->node_entries);
  std::free(index->heads);
  std::free(index->walk_pos);
  index->nodes = nullptr;
  index->node_entries = nullptr;
  index->heads = nullptr;
  index->walk_pos = nullptr;
  index->walk_pos_current = false;
  index->node_count = index->node_capacity = index->linked = 0;
  index->deferred = false;
}

// Starts keeping the chains of TABLE, still empty, as nodes.
void defer_chains(olib_hash_table *table, olib_hash_index *index) {
  auto *heads = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) * table->size));
  if (heads == nullptr) return;
  std::memset(heads, 0xff, sizeof(uint32_t) * table->size);
  index->heads = heads;
  index->real_size = table->size;
  index->deferred = true;
}

// Puts the nodes noted since the last call at the heads of their chains.
void link_nodes(const olib_hash_table *table, olib_hash_index *index) {
  constexpr uint32_t ahead = 16;
  chain_node *nodes = index->nodes;
  uint32_t *heads = index->heads;
  const uint64_t size = table->size;
  const uint32_t n = index->node_count;
  for (uint32_t i = index->linked; i < n; i++) {
    if (i + ahead < n) __builtin_prefetch(&heads[nodes[i + ahead].hash % size]);
    uint32_t &head = heads[nodes[i].hash % size];
    nodes[i].next = head;
    head = i;
  }
  index->linked = n;
}

// fetch_chains() on the nodes.
[[gnu::always_inline]] inline void fetch_node_chains(const chain_node *nodes, const uint32_t *heads, uint32_t first,
                                                     uint32_t count) {
  uint32_t active[chain_batch];
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (const uint32_t head = heads[first + i]; head != no_node) {
      __builtin_prefetch(&nodes[head]);
      active[n++] = head;
    }
  }
  while (n != 0) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; i++) {
      if (const uint32_t next = nodes[active[i]].next; next != no_node) {
        __builtin_prefetch(&nodes[next]);
        active[kept++] = next;
      }
    }
    n = kept;
  }
}

// grow() on the nodes.
void grow_nodes(olib_hash_table *table, olib_hash_index *index) {
  link_nodes(table, index);
  const uint64_t newsize = next_growth_size(table->size);
  if (newsize == 0 || newsize > SIZE_MAX / sizeof(uint32_t)) {
    table->frozen = 1;
    return;
  }
  auto *newheads = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) * newsize));
  if (newheads == nullptr) {
    table->frozen = 1;
    return;
  }
  std::memset(newheads, 0xff, sizeof(uint32_t) * newsize);
  chain_node *nodes = index->nodes;
  uint32_t *heads = index->heads;
  const uint32_t size = table->size;
  // The nodes and heads of a table this small are still in the cache from
  // the insertions that filled it: asked for ahead, they would only cost
  // the instructions that ask.
  constexpr uint64_t cached_bytes = uint64_t(1) << 20;
  const bool fetch_ahead =
      uint64_t{index->node_count} * sizeof(chain_node) + (size + newsize) * sizeof(uint32_t) > cached_bytes;
  for (uint32_t bucket = 0; bucket < size; bucket++) {
    if (fetch_ahead && bucket % chain_batch == 0) {
      const uint32_t count = std::min(chain_batch, size - bucket);
      fetch_node_chains(nodes, heads, bucket, count);
      for (uint32_t b = bucket; b < bucket + count; b++)
        for (uint32_t i = heads[b]; i != no_node; i = nodes[i].next)
          __builtin_prefetch(&newheads[nodes[i].hash % newsize]);
    }
    while (heads[bucket] != no_node) {
      const uint32_t head = heads[bucket];
      const uint64_t hash = nodes[head].hash;
      uint32_t last = head;
      while (nodes[last].next != no_node && nodes[nodes[last].next].hash == hash) last = nodes[last].next;
      heads[bucket] = nodes[last].next;
      const uint64_t to = hash % newsize;
      nodes[last].next = newheads[to];
      newheads[to] = head;
    }
  }
  std::free(heads);
  index->heads = newheads;
  table->size = static_cast<uint32_t>(newsize);
  table->changes++;
}

// Links the chains of TABLE through its entries (they are kept as nodes),
// and keeps them so from then on.
[[gnu::noinline]] void link_deferred_chains(olib_hash_table *table) {
  olib_hash_index *index = table->index;
  link_nodes(table, index);
  const chain_node *nodes = index->nodes;
  olib_hash_entry *const *entries = index->node_entries;
  const uint32_t n = index->node_count;
  olib_hash_entry **buckets = table->size == index->real_size ? table->table : new_buckets(table, table->size);
  if (buckets != nullptr) {
    for (uint32_t bucket = 0; bucket < table->size; bucket++) {
      const uint32_t head = index->heads[bucket];
      buckets[bucket] = head != no_node ? entries[head] : nullptr;
    }
    for (uint32_t i = 0; i < n; i++)
      entries[i]->next = nodes[i].next != no_node ? entries[nodes[i].next] : nullptr;
    if (buckets != table->table) use_buckets(table, buckets, table->size);
  } else {
    // No memory for the grown array: the entries go on the chains of the
    // array there is, which stops growing.
    table->size = index->real_size;
    for (uint32_t i = 0; i < n; i++) {
      olib_hash_entry *e = entries[i];
      olib_hash_entry *&head = table->table[e->hash % table->size];
      e->next = head;
      head = e;
    }
    table->frozen = 1;
    table->changes++;
  }
  free_nodes(index);
}

// Links the chains of TABLE if they are kept as nodes.
inline void link_chains(olib_hash_table *table) {
  if (table->index != nullptr && table->index->deferred) link_deferred_chains(table);
}

// Notes ENTRY, just made, as the newest node; false (no memory) when it
// must go on the chains instead, which are then linked.
bool note_node(olib_hash_table *table, olib_hash_index *index, olib_hash_entry *entry, uint64_t hash) {
  if (index->node_count == index->node_capacity) {
    const uint64_t capacity = index->node_capacity != 0 ? uint64_t{index->node_capacity} * 2 : 4096;
    void *nodes = capacity < no_node ? std::realloc(index->nodes, sizeof(chain_node) * capacity) : nullptr;
    if (nodes != nullptr) index->nodes = static_cast<chain_node *>(nodes);
    void *entries =
        nodes != nullptr ? std::realloc(index->node_entries, sizeof(olib_hash_entry *) * capacity) : nullptr;
    if (entries == nullptr) {
      link_chains(table);
      return false;
    }
    index->node_entries = static_cast<olib_hash_entry **>(entries);
    index->node_capacity = static_cast<uint32_t>(capacity);
  }
  index->node_entries[index->node_count] = entry;
  index->nodes[index->node_count++] = {hash, no_node};
  return true;
}

void drop_index(olib_hash_table *table) {
  if (table->index == nullptr) return;
  std::free(table->index->nodes);
  std::free(table->index->node_entries);
  std::free(table->index->walk_pos);
  std::free(table->index->heads);
  std::free(table->index->slots);
  std::free(table->index->buckets);
  delete table->index;
  table->index = nullptr;
}

// Stops using the index of TABLE for good (memory, or a name held twice).
void disable_index(olib_hash_table *table) {
  olib_hash_index *index = table->index;
  std::free(index->slots);
  index->slots = nullptr;
  index->used = 0;
  index->mask = 0;
  index->disabled = true;
}

olib_hash_entry *index_find(const olib_hash_index *index, uint64_t key, const char *string) {
  for (uint64_t i = key & index->mask;; i = (i + 1) & index->mask) {
    const index_slot &s = index->slots[i];
    if (s.entry == nullptr) return nullptr;
    if (s.key == key && std::strcmp(s.entry->string, string) == 0) return s.entry;
  }
}

// Puts ENTRY in a free slot (its name is not in the index).
void index_place(index_slot *slots, uint64_t mask, uint64_t key, olib_hash_entry *entry) {
  uint64_t i = key & mask;
  while (slots[i].entry != nullptr) i = (i + 1) & mask;
  slots[i] = {key, entry};
}

bool index_resize(olib_hash_index *index, uint64_t count) {
  if (count > UINT64_MAX / sizeof(index_slot)) return false;
  auto *slots = static_cast<index_slot *>(std::calloc(count, sizeof(index_slot)));
  if (slots == nullptr) return false;
  const uint64_t mask = count - 1;
  if (index->slots != nullptr) {
    for (uint64_t i = 0; i <= index->mask; i++)
      if (index->slots[i].entry != nullptr) index_place(slots, mask, index->slots[i].key, index->slots[i].entry);
    std::free(index->slots);
  }
  index->slots = slots;
  index->mask = mask;
  return true;
}

// Adds ENTRY under KEY; a name already there disables the index, as the
// chains then decide which of the two a lookup finds. ABSENT: the caller
// has just found that the index lacks the name, which is not asked again.
void index_add(olib_hash_table *table, uint64_t key, olib_hash_entry *entry, bool absent = false) {
  olib_hash_index *index = table->index;
  if (index->disabled) return;
  if (!absent && index_find(index, key, entry->string) != nullptr) {
    disable_index(table);
    return;
  }
  if ((index->used + 1) * 2 > index->mask + 1 && !index_resize(index, (index->mask + 1) * 2)) {
    disable_index(table);
    return;
  }
  index_place(index->slots, index->mask, key, entry);
  index->used++;
}

void index_remove(olib_hash_index *index, uint64_t key, const olib_hash_entry *entry) {
  if (index->disabled) return;
  const uint64_t mask = index->mask;
  uint64_t i = key & mask;
  for (; index->slots[i].entry != entry; i = (i + 1) & mask) {
    if (index->slots[i].entry == nullptr) return;
  }
  // Each later slot of the run whose home is not cyclically within (i, j]
  // moves back into the hole.
  for (uint64_t j = (i + 1) & mask; index->slots[j].entry != nullptr; j = (j + 1) & mask) {
    const uint64_t home = index->slots[j].key & mask;
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (!stays) {
      index->slots[i] = index->slots[j];
      i = j;
    }
  }
  index->slots[i].entry = nullptr;
  index->used--;
}

// The index's key of STRING, as both_hashes gives it, without the table's
// hash.
uint64_t key_of(const char *string) {
  uint64_t k = key_start;
  for (const auto *s = reinterpret_cast<const unsigned char *>(string); *s != '\0'; s++) k = key_step(k, *s);
  return key_finish(k);
}


// The usable index of TABLE, made (again) from the chains if needed; null
// when lookups must walk the chains.
[[gnu::noinline]] olib_hash_index *make_index(olib_hash_table *table) {
  olib_hash_index *index = table->index;
  if (index == nullptr) {
    index = new (std::nothrow) olib_hash_index;
    if (index == nullptr) return nullptr;
    table->index = index;
    index->stale = true;
  }
  if (index->disabled) return nullptr;
  if (index->stale) {
    link_chains(table);
    index->stale = false;
    uint64_t slots = 64;
    while (slots < uint64_t{table->count} * 2) slots *= 2;
    std::free(index->slots);
    index->slots = nullptr;
    index->used = 0;
    if (!index_resize(index, slots)) {
      disable_index(table);
      return nullptr;
    }
    for (uint32_t bucket = 0; bucket < table->size && !index->disabled; bucket++)
      for (olib_hash_entry *e = table->table[bucket]; e != nullptr && !index->disabled; e = e->next)
        index_add(table, key_of(e->string), e);
    if (index->disabled) return nullptr;
    if (table->count == 0 && !table->frozen) defer_chains(table, index);
  }
  return index;
}

// The usable index of TABLE, as make_index: a lookup's usual case in line.
inline olib_hash_index *index_of(olib_hash_table *table) {
  if (!table->indexed) return nullptr;
  olib_hash_index *index = table->index;
  if (index != nullptr && !index->stale) return index->disabled ? nullptr : index;
  return make_index(table);
}

}  // namespace

uint64_t olib_hash_fold_words(const unsigned char *s, size_t n, uint64_t state) {
  constexpr uint64_t multiplier = 0x9e3779b97f4a7c15u;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, s + i, 8);
    state = (state ^ word) * multiplier;
    state ^= state >> 29;
  }
  if (i < n) {
    uint64_t word = 0;
    std::memcpy(&word, s + i, n - i);
    state = (state ^ word) * multiplier;
    state ^= state >> 29;
  }
  return state;
}

uint64_t olib_hash_string(const char *string, size_t *length_out) {
  uint64_t hash = 0;
  const auto *s = reinterpret_cast<const unsigned char *>(string);
  size_t len = 0;
  for (; s[len] != '\0'; len++) {
    const uint64_t c = s[len];
    hash += c + (c << 17);
    hash ^= hash >> 2;
  }
  const uint32_t len32 = static_cast<uint32_t>(len);
  hash += static_cast<uint32_t>(len32 + (len32 << 17));
  hash ^= hash >> 2;
  if (length_out != nullptr) *length_out = len;
  return hash;
}

bool olib_hash_table_init_n(olib_hash_table *table, olib_hash_newfunc_type newfunc, unsigned entsize,
                            unsigned size) {
  table->memory = objalloc_create();
  if (table->memory == nullptr) {
    olib_set_error(olib_error_no_memory);
    return false;
  }
  const uint64_t bytes = static_cast<uint64_t>(size) * sizeof(olib_hash_entry *);
  table->table = static_cast<olib_hash_entry **>(objalloc_alloc(table->memory, bytes));
  if (table->table == nullptr) {
    objalloc_free(table->memory);
    table->memory = nullptr;
    olib_set_error(olib_error_no_memory);
    return false;
  }
  std::memset(table->table, 0, bytes);
  table->size = size;
  table->entsize = entsize;
  table->count = 0;
  table->frozen = 0;
  table->indexed = 0;
  table->changes = 0;
  table->walk = nullptr;
  table->walk_count = 0;
  table->reserve_left = 0;
  table->reserve = nullptr;
  table->walk_changes = 0;
  table->index = nullptr;
  table->unchained_first = nullptr;
  table->unchained_last = nullptr;
  std::memset(table->unchained_names, 0, sizeof table->unchained_names);
  table->unchained_scans = 0;
  table->newfunc = newfunc;
  return true;
}

bool olib_hash_table_init(olib_hash_table *table, olib_hash_newfunc_type newfunc, unsigned entsize) {
  return olib_hash_table_init_n(table, newfunc, entsize, static_cast<unsigned>(olib_default_hash_table_size));
}

bool olib_hash_table_presize(olib_hash_table *table, uint64_t count) {
  if (table->count != 0) return true;
  link_chains(table);
  uint64_t size = table->size;
  while (count > size * 3 / 4) {
    const uint64_t larger = next_growth_size(size);
    if (larger == 0) break;
    size = larger;
  }
  return size == table->size || replace_buckets(table, size);
}

void olib_hash_table_free(olib_hash_table *table) {
  if (table->memory != nullptr) objalloc_free(table->memory);
  table->memory = nullptr;
  table->reserve = nullptr;
  table->reserve_left = 0;
  table->unchained_first = nullptr;
  table->unchained_last = nullptr;
  std::memset(table->unchained_names, 0, sizeof table->unchained_names);
  table->unchained_scans = 0;
  std::free(table->walk);
  table->walk = nullptr;
  drop_index(table);
}

namespace {

// The index while it answers for every name of the table; null while it is
// not made yet, to be made again or given up (the next lookup decides).
olib_hash_index *live_index(olib_hash_table *table) {
  olib_hash_index *index = table->index;
  return index != nullptr && !index->stale && !index->disabled ? index : nullptr;
}

// The hashes a prefetch of STRING worked out, while they may be taken.
// Callers prefetch a few names ahead of their lookups: the name looked up is
// most often one of the oldest few, which are asked first.
const olib_hash_index::prefetched_name *prefetched_hashes(const olib_hash_index *index, const char *string) {
  if (!index->reuse_prefetched) return nullptr;
  constexpr uint32_t count = olib_hash_index::prefetched_count;
  for (uint32_t i = 0, at = index->prefetched_next + count / 2 - 1; i < count; i++, at++)
    if (const auto &p = index->prefetched[at % count]; p.string == string) return &p;
  return nullptr;
}

void chain_entry(olib_hash_table *table, olib_hash_entry *entry, const char *string, uint64_t hash) {
  entry->string = string;
  entry->hash = hash;
  olib_hash_index *const deferring = table->index != nullptr && table->index->deferred ? table->index : nullptr;
  if (deferring != nullptr && note_node(table, deferring, entry, hash)) {
    entry->next = nullptr;  // linked with the chains
  } else {
    const uint64_t bucket = hash % table->size;
    entry->next = table->table[bucket];
    table->table[bucket] = entry;
  }
  table->count++;
  // Noted only while insertions are all that changed since the recording
  // (a growth or any other change counts without a note, which ends it).
  if (olib_hash_index *index = table->index; index != nullptr && table->walk != nullptr &&
      table->walk_changes + index->walk_added_count == table->changes && index->walk_added_count < max_walk_added)
    index->walk_added[index->walk_added_count++] = entry;
  table->changes++;
  if (!table->frozen && table->count > table->size * 3u / 4u) {
    if (table->index != nullptr && table->index->deferred)
      grow_nodes(table, table->index);
    else
      grow(table);
  }
}

olib_hash_entry *chain_insert(olib_hash_table *table, const char *string, uint64_t hash) {
  olib_hash_entry *entry = table->newfunc(nullptr, table, string);
  if (entry != nullptr) chain_entry(table, entry, string, hash);
  return entry;
}

// The entry named STRING (of hashes HASH and KEY), through INDEX when there
// is one, else along its chain; null when there is none. *ABSENT: the index
// has no entry of that name.
[[gnu::always_inline]] inline olib_hash_entry *find(olib_hash_table *table, olib_hash_index *index, const char *string, uint64_t hash,
                      uint64_t key, bool *absent) {
  if (index != nullptr) {
    olib_hash_entry *e = index_find(index, key, string);
    *absent = e == nullptr;
    // A name is found only under the hash of its bucket (an entry inserted
    // with another hash is not).
    if (e != nullptr && e->hash == hash) return e;
    if (e == nullptr) return nullptr;
  }
  link_chains(table);
  for (olib_hash_entry *e = table->table[hash % table->size]; e != nullptr; e = e->next) {
    if (e->hash == hash && std::strcmp(e->string, string) == 0) return e;
  }
  return nullptr;
}

}  // namespace

olib_hash_entry *olib_hash_lookup(olib_hash_table *table, const char *string, bool create, bool copy) {
  if (string == nullptr) {
    olib_assert("hash", __LINE__);
    return nullptr;
  }
  size_t len = 0;
  olib_hash_index *index = index_of(table);
  uint64_t key = 0;
  uint64_t hash = 0;
  const olib_hash_index::prefetched_name *known = index != nullptr ? prefetched_hashes(index, string) : nullptr;
  if (known != nullptr) {
    hash = known->hash;
    key = known->key;
    len = known->len;
  } else {
    hash = index != nullptr ? both_hashes(string, &len, &key) : olib_hash_string(string, &len);
  }
  bool absent = false;
  if (olib_hash_entry *e = find(table, index, string, hash, key, &absent)) return e;
  if (!create) return nullptr;
  if (copy) {
    char *dup = static_cast<char *>(objalloc_alloc(table->memory, len + 1));
    if (dup == nullptr) {
      olib_set_error(olib_error_no_memory);
      return nullptr;
    }
    std::memcpy(dup, string, len + 1);
    string = dup;
  }
  olib_hash_entry *entry = chain_insert(table, string, hash);
  if (entry != nullptr && (index = live_index(table)) != nullptr)
    index_add(table, key != 0 ? key : key_of(string), entry, absent);
  return entry;
}

olib_hash_name_hashes olib_hash_hashes_of(const char *string) { return {key_of(string)}; }

olib_hash_entry *olib_hash_find_hashed(olib_hash_table *table, const char *string,
                                       const olib_hash_name_hashes &hashes) {
  olib_hash_index *index = index_of(table);
  if (index == nullptr) return olib_hash_lookup(table, string, false, false);
  olib_hash_entry *e = index_find(index, hashes.key, string);
  if (e == nullptr) return nullptr;
  // As find: the entry counts only under the hash of its bucket, else the
  // chains answer.
  const uint64_t hash = olib_hash_string(string, nullptr);
  if (e->hash == hash) return e;
  bool absent = false;
  return find(table, nullptr, string, hash, 0, &absent);
}

void olib_hash_prefetch(olib_hash_table *table, const char *string) {
  olib_hash_index *index = live_index(table);
  if (index == nullptr || string == nullptr) return;
  size_t len = 0;
  uint64_t key = 0;
  const uint64_t hash = both_hashes(string, &len, &key);
  __builtin_prefetch(&index->slots[key & index->mask]);
  // Chains kept as nodes are linked later, all at once.
  if (!index->deferred) __builtin_prefetch(&table->table[hash % table->size]);
  if (index->reuse_prefetched) {
    index->prefetched[index->prefetched_next] = {string, hash, key, len};
    index->prefetched_next = (index->prefetched_next + 1) % olib_hash_index::prefetched_count;
  }
}

void olib_hash_reuse_prefetched(olib_hash_table *table, bool on) {
  olib_hash_index *index = table->index;
  if (index == nullptr) return;
  index->reuse_prefetched = on;
  for (auto &p : index->prefetched) p = {};
  index->prefetched_next = 0;
}

void olib_hash_chain_entry(olib_hash_table *table, olib_hash_entry *entry, const char *string, uint64_t hash) {
  chain_entry(table, entry, string, hash);
  if (live_index(table) != nullptr) index_add(table, key_of(string), entry);
}

olib_hash_entry *olib_hash_insert(olib_hash_table *table, const char *string, uint64_t hash) {
  olib_hash_entry *entry = chain_insert(table, string, hash);
  if (olib_hash_index *index = live_index(table); entry != nullptr && index != nullptr)
    index_add(table, key_of(string), entry);
  return entry;
}

void olib_hash_replace(olib_hash_table *table, olib_hash_entry *old_entry, olib_hash_entry *new_entry) {
  if (olib_hash_index *index = table->index; index != nullptr && index->deferred) {
    // The node of OLD_ENTRY takes NEW_ENTRY in its place on its chain.
    link_nodes(table, index);
    for (uint32_t i = index->heads[old_entry->hash % table->size]; i != no_node; i = index->nodes[i].next) {
      if (index->node_entries[i] == old_entry) {
        index->node_entries[i] = new_entry;
        // A walk that stands on the old entry goes on from there.
        const uint32_t after = index->nodes[i].next;
        old_entry->next = after != no_node ? index->node_entries[after] : nullptr;
        table->changes++;
        if (live_index(table) != nullptr) {
          index_remove(index, key_of(old_entry->string), old_entry);
          index_add(table, key_of(new_entry->string), new_entry);
        }
        return;
      }
    }
    _olib_abort("hash", __LINE__, "olib_hash_replace");
  }
  olib_hash_entry **link = &table->table[old_entry->hash % table->size];
  for (; *link != nullptr; link = &(*link)->next) {
    if (*link == old_entry) {
      *link = new_entry;
      table->changes++;
      if (olib_hash_index *index = live_index(table)) {
        index_remove(index, key_of(old_entry->string), old_entry);
        index_add(table, key_of(new_entry->string), new_entry);
      }
      return;
    }
  }
  _olib_abort("hash", __LINE__, "olib_hash_replace");
}

void olib_hash_rename(olib_hash_table *table, const char *string, olib_hash_entry *entry) {
  link_chains(table);
  olib_hash_entry **link = &table->table[entry->hash % table->size];
  for (; *link != nullptr; link = &(*link)->next) {
    if (*link == entry) break;
  }
  if (*link == nullptr) _olib_abort("hash", __LINE__, "olib_hash_rename");
  *link = entry->next;
  table->changes++;
  olib_hash_index *index = live_index(table);
  if (index != nullptr) index_remove(index, key_of(entry->string), entry);
  entry->string = string;
  entry->hash = olib_hash_string(string, nullptr);
  const uint64_t bucket = entry->hash % table->size;
  entry->next = table->table[bucket];
  table->table[bucket] = entry;
  if (index != nullptr) index_add(table, key_of(string), entry);
}

void olib_hash_release_index(olib_hash_table *table) {
  olib_hash_index *index = table->index;
  if (index == nullptr || index->disabled) return;
  disable_index(table);
  // The recorded walk order and the nodes' places in it go too: a walk
  // that comes after records them again.
  std::free(table->walk);
  table->walk = nullptr;
  table->walk_count = 0;
  std::free(index->walk_pos);
  index->walk_pos = nullptr;
  index->walk_pos_current = false;
}

void olib_hash_link_chains(olib_hash_table *table) { link_chains(table); }

bool olib_hash_restore_buckets(olib_hash_table *table, uint32_t size) {
  link_chains(table);
  return size == table->size || replace_buckets(table, size);
}

void olib_hash_chains_restored(olib_hash_table *table) {
  link_chains(table);
  table->changes++;
  if (olib_hash_index *index = table->index) {
    index->disabled = false;
    index->stale = true;
  }
}

olib_hash_entry *olib_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *) {
  if (entry == nullptr)
    entry = static_cast<olib_hash_entry *>(olib_hash_allocate(table, sizeof(olib_hash_entry)));
  return entry;
}

void *olib_hash_allocate(olib_hash_table *table, unsigned size) {
  void *block = objalloc_alloc(table->memory, size);
  if (block == nullptr && size != 0) olib_set_error(olib_error_no_memory);
  return block;
}

namespace {

// Walks the chains from BUCKET on, starting inside it at FROM (null: at the
// bucket's head).
void walk_chains(olib_hash_table *table, uint32_t bucket, olib_hash_entry *from,
                 bool (*func)(olib_hash_entry *entry, void *info), void *info) {
  // The walk meets entries in bucket order, which is unrelated to where they
  // lie in memory: in a large table nearly every entry is a cache miss.
  // Asking for the entries a few buckets ahead overlaps those misses.
  constexpr uint32_t ahead = 32;
  link_chains(table);
  for (; bucket < table->size; bucket++, from = nullptr) {
    if (bucket + ahead < table->size) {
      if (const olib_hash_entry *later = table->table[bucket + ahead]) {
        // User records are larger than a cache line and need not be aligned.
        __builtin_prefetch(later);
        __builtin_prefetch(reinterpret_cast<const char *>(later) + 64);
      }
    }
    for (olib_hash_entry *e = from != nullptr ? from : table->table[bucket]; e != nullptr; e = e->next) {
      if (!func(e, info)) return;
    }
  }
}

// Records the entries in walk order.
bool record_walk(olib_hash_table *table) {
  uint32_t capacity = table->count != 0 ? table->count : 1;
  olib_hash_index *index = table->index;
  if (index != nullptr && index->deferred) capacity = std::max(capacity, index->node_count);
  auto *walk = static_cast<olib_hash_entry **>(std::realloc(table->walk, sizeof(olib_hash_entry *) * capacity));
  if (walk == nullptr) return false;
  table->walk = walk;
  const uint32_t size = table->size;
  uint32_t n = 0;
  if (index != nullptr) index->walk_pos_current = false;
  if (index != nullptr && index->deferred) {
    // Chains kept as nodes are read from the nodes; they stay unlinked.
    link_nodes(table, index);
    const chain_node *nodes = index->nodes;
    auto *pos = static_cast<uint32_t *>(std::realloc(index->walk_pos, sizeof(uint32_t) * std::max(capacity, 1u)));
    if (pos != nullptr) index->walk_pos = pos;
    for (uint32_t bucket = 0; bucket < size; bucket++) {
      if (bucket % chain_batch == 0)
        fetch_node_chains(nodes, index->heads, bucket, std::min(chain_batch, size - bucket));
      for (uint32_t i = index->heads[bucket]; i != no_node; i = nodes[i].next) {
        if (pos != nullptr) pos[i] = n;
        walk[n++] = index->node_entries[i];
      }
    }
    index->walk_pos_current = pos != nullptr;
  }
  for (uint32_t bucket = 0; bucket < size && (index == nullptr || !index->deferred); bucket++) {
    if (bucket % chain_batch == 0) fetch_chains(table->table, bucket, std::min(chain_batch, size - bucket));
    for (olib_hash_entry *e = table->table[bucket]; e != nullptr; e = e->next) {
      if (n == capacity) {
        if (capacity > UINT32_MAX / 2) return false;
        capacity *= 2;
        walk = static_cast<olib_hash_entry **>(std::realloc(table->walk, sizeof(olib_hash_entry *) * capacity));
        if (walk == nullptr) return false;
        table->walk = walk;
      }
      walk[n++] = e;
    }
  }
  table->walk_count = n;
  table->walk_changes = table->changes;
  if (table->index != nullptr) table->index->walk_added_count = 0;
  return true;
}

// Puts the entries inserted since the recording into the recorded order.
// An inserted entry heads its bucket's chain, so it comes right before the
// first recorded entry of its bucket or of a later one; of two inserted into
// one bucket, the later comes first.
bool merge_walk_added(olib_hash_table *table, olib_hash_index *index) {
  struct added {
    uint32_t bucket;
    uint32_t order;
    olib_hash_entry *entry;
  };
  const uint32_t k = index->walk_added_count;
  const uint32_t n = table->walk_count;
  if (n > UINT32_MAX - k) return false;
  added items[max_walk_added];
  for (uint32_t i = 0; i < k; i++) {
    olib_hash_entry *e = index->walk_added[i];
    items[i] = {static_cast<uint32_t>(e->hash % table->size), i, e};
  }
  std::sort(items, items + k, [](const added &a, const added &b) {
    return a.bucket != b.bucket ? a.bucket < b.bucket : a.order > b.order;
  });
  // Where each goes: found by halving, which reads a few recorded entries
  // instead of all of them.
  const uint64_t size = table->size;
  uint32_t pos[max_walk_added];
  for (uint32_t j = 0; j < k; j++) {
    uint32_t lo = j > 0 ? pos[j - 1] : 0, hi = n;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (table->walk[mid]->hash % size < items[j].bucket)
        lo = mid + 1;
      else
        hi = mid;
    }
    pos[j] = lo;
  }
  auto *walk = static_cast<olib_hash_entry **>(std::realloc(table->walk, sizeof(olib_hash_entry *) * (n + k)));
  if (walk == nullptr) return false;
  table->walk = walk;
  // Moved from the back, in place.
  uint32_t from = n, to = n + k;
  for (uint32_t j = k; j-- > 0;) {
    const uint32_t block = from - pos[j];
    std::memmove(walk + to - block, walk + pos[j], sizeof(olib_hash_entry *) * block);
    to -= block;
    from = pos[j];
    walk[--to] = items[j].entry;
  }
  table->walk_count = n + k;
  table->walk_changes = table->changes;
  index->walk_added_count = 0;
  index->walk_pos_current = false;
  return true;
}

// Brings the recorded walk order of an indexed table up to date (merging
// the entries inserted since, or recording it again); false when there is
// none to use.
bool walk_current(olib_hash_table *table) {
  if (olib_hash_index *index = table->index; index != nullptr && table->walk != nullptr &&
      table->walk_changes != table->changes && table->walk_changes + index->walk_added_count == table->changes &&
      !merge_walk_added(table, index))
    index->walk_added_count = 0;
  return (table->walk != nullptr && table->walk_changes == table->changes) || record_walk(table);
}

}  // namespace

void olib_hash_traverse(olib_hash_table *table, bool (*func)(olib_hash_entry *entry, void *info), void *info) {
  // A walk started from inside another walk of the same table neither uses
  // nor records the order: the outer walk may be reading it.
  const bool nested = table->frozen;
  table->frozen = 1;
  if (!table->indexed || nested || !walk_current(table)) {
    walk_chains(table, 0, nullptr, func, info);
    table->frozen = 0;
    return;
  }
  // The recorded order of the unchanged table is a sequential array, so the
  // entries can be asked for well ahead.
  constexpr uint32_t ahead = 8;
  const uint64_t changes = table->changes;
  olib_hash_entry *const *walk = table->walk;
  const uint32_t n = table->walk_count;
  for (uint32_t i = 0; i < n; i++) {
    if (i + ahead < n) {
      const char *later = reinterpret_cast<const char *>(walk[i + ahead]);
      __builtin_prefetch(later);
      __builtin_prefetch(later + 64);
      __builtin_prefetch(later + 128);
    }
    olib_hash_entry *e = walk[i];
    const uint64_t hash = e->hash;  // FUNC may rename the entry
    if (!func(e, info)) break;
    if (table->changes != changes) {
      // FUNC changed the table: the rest of the walk follows the links from
      // this entry on, as a walk of the chains would. Chains kept as nodes
      // are linked first, or the entries have no links to follow.
      link_chains(table);
      const auto bucket = static_cast<uint32_t>(hash % table->size);
      if (e->next != nullptr)
        walk_chains(table, bucket, e->next, func, info);
      else
        walk_chains(table, bucket + 1, nullptr, func, info);
      break;
    }
  }
  table->frozen = 0;
}

void olib_hash_traverse_unordered(olib_hash_table *table, bool (*func)(olib_hash_entry *entry, void *info),
                                  void *info) {
  if (olib_hash_index *index = table->index; table->indexed && !table->frozen && index != nullptr && index->deferred) {
    // The nodes list the entries in the order they were made, which is
    // nearly the order of their addresses: the pool hands them out one
    // after another. No sorted copy is needed.
    constexpr uint32_t ahead = 8;
    const uint32_t n = index->node_count;
    table->frozen = 1;
    for (uint32_t i = 0; i < n && index->deferred; i++) {
      if (i + ahead < n) {
        const char *later = reinterpret_cast<const char *>(index->node_entries[i + ahead]);
        __builtin_prefetch(later);
        __builtin_prefetch(later + 64);
      }
      if (!func(index->node_entries[i], info)) break;
    }
    table->frozen = 0;
    return;
  }
  if (!table->indexed || table->frozen || !walk_current(table)) {
    olib_hash_traverse(table, func, info);
    return;
  }
  // In bucket order nearly every entry of a large table is a cache and TLB
  // miss; in address order the entries, which the pool handed out one after
  // another, are read a page at a time. The sorted copy is made for each
  // walk: the table seldom stays unchanged from one such walk to the next.
  address_order by_address;
  if (!by_address.make(table->walk, table->walk_count)) {
    olib_hash_traverse(table, func, info);
    return;
  }
  table->frozen = 1;
  for (size_t j = 0; j < by_address.size(); j++)
    if (!func(static_cast<olib_hash_entry *>(by_address.pointer(j)), info)) break;
  table->frozen = 0;
}

void olib_hash_traverse_partly_ordered(olib_hash_table *table, bool (*ordered)(olib_hash_entry *entry, void *info),
                                       bool (*func)(olib_hash_entry *entry, void *info), void *info) {
  olib_hash_index *index = table->index;
  if (!table->indexed || table->frozen || index == nullptr || !index->deferred) {
    olib_hash_traverse(table, func, info);
    return;
  }
  if ((table->walk == nullptr || table->walk_changes != table->changes || !index->walk_pos_current) &&
      !record_walk(table))
    index->walk_pos_current = false;
  if (!index->walk_pos_current) {
    olib_hash_traverse(table, func, info);
    return;
  }
  // The entries in the order they were made, which lie side by side; those
  // that must wait for the table order are put in it by their places.
  std::vector<std::pair<uint32_t, olib_hash_entry *>> waiting;
  constexpr uint32_t ahead = 8;
  const uint32_t n = index->node_count;
  olib_hash_entry *const *entries = index->node_entries;
  bool go_on = true;
  table->frozen = 1;
  for (uint32_t i = 0; i < n && go_on; i++) {
    if (i + ahead < n) {
      const char *later = reinterpret_cast<const char *>(entries[i + ahead]);
      __builtin_prefetch(later);
      __builtin_prefetch(later + 64);
    }
    if (ordered(entries[i], info))
      waiting.emplace_back(index->walk_pos[i], entries[i]);
    else
      go_on = func(entries[i], info);
  }
  std::sort(waiting.begin(), waiting.end());
  for (size_t j = 0; j < waiting.size() && go_on; j++) go_on = func(waiting[j].second, info);
  table->frozen = 0;
}

uint64_t olib_hash_set_default_size(uint64_t size) {
  uint64_t chosen = 65537;
  for (uint32_t candidate : default_sizes) {
    if (candidate >= size) {
      chosen = candidate;
      break;
    }
  }
  olib_default_hash_table_size = chosen;
  return chosen;
}

// ---------------------------------------------------------------------------
// String table: offsets in insertion order.

struct strtab_hash_entry {
  olib_hash_entry root;
  uint64_t index;  // offset in the emitted table; all ones until assigned
  strtab_hash_entry *next;
};

struct olib_strtab_hash {
  olib_hash_table table;
  uint64_t size;
  strtab_hash_entry *first;
  strtab_hash_entry *last;
  bool xcoff;  // every string preceded by a 2-byte length
};

namespace {

olib_hash_entry *strtab_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string) {
  if (entry == nullptr) entry = static_cast<olib_hash_entry *>(olib_hash_allocate(table, sizeof(strtab_hash_entry)));
  if (entry == nullptr) return nullptr;
  entry = olib_hash_newfunc(entry, table, string);
  auto *ret = reinterpret_cast<strtab_hash_entry *>(entry);
  ret->index = ~uint64_t{0};
  ret->next = nullptr;
  return entry;
}

olib_strtab_hash *stringtab_init(bool xcoff) {
  auto *table = static_cast<olib_strtab_hash *>(olib_malloc(sizeof(olib_strtab_hash)));
  if (table == nullptr) return nullptr;
  if (!olib_hash_table_init(&table->table, strtab_hash_newfunc, sizeof(strtab_hash_entry))) {
    std::free(table);
    return nullptr;
  }
  table->size = 0;
  table->first = nullptr;
  table->last = nullptr;
  table->xcoff = xcoff;
  return table;
}

}  // namespace

olib_strtab_hash *_olib_stringtab_init(void) { return stringtab_init(false); }
olib_strtab_hash *_olib_xcoff_stringtab_init(void) { return stringtab_init(true); }

void _olib_stringtab_free(olib_strtab_hash *table) {
  olib_hash_table_free(&table->table);
  std::free(table);
}

uint64_t _olib_stringtab_add(olib_strtab_hash *table, const char *string, bool hash, bool copy) {
  strtab_hash_entry *entry;
  if (hash) {
    entry = reinterpret_cast<strtab_hash_entry *>(olib_hash_lookup(&table->table, string, true, copy));
    if (entry == nullptr) return ~uint64_t{0};
    if (entry->index != ~uint64_t{0}) return entry->index;
  } else {
    entry = static_cast<strtab_hash_entry *>(olib_hash_allocate(&table->table, sizeof(strtab_hash_entry)));
    if (entry == nullptr) return ~uint64_t{0};
    if (copy) {
      const size_t len = std::strlen(string) + 1;
      char *dup = static_cast<char *>(olib_hash_allocate(&table->table, static_cast<unsigned>(len)));
      if (dup == nullptr) return ~uint64_t{0};
      std::memcpy(dup, string, len);
      string = dup;
    }
    entry->root.string = string;
    entry->root.next = nullptr;
    entry->root.hash = 0;
    entry->index = ~uint64_t{0};
    entry->next = nullptr;
  }
  const uint64_t len = std::strlen(string);
  if (table->xcoff) {
    entry->index = table->size + 2;
    table->size += len + 3;
  } else {
    entry->index = table->size;
    table->size += len + 1;
  }
  if (table->first == nullptr)
    table->first = entry;
  else
    table->last->next = entry;
  table->last = entry;
  return entry->index;
}

uint64_t _olib_stringtab_size(olib_strtab_hash *table) { return table->size; }

bool _olib_stringtab_emit(olib *obj, olib_strtab_hash *table) {
  for (strtab_hash_entry *e = table->first; e != nullptr; e = e->next) {
    const size_t len = std::strlen(e->root.string) + 1;
    if (table->xcoff) {
      uint8_t prefix[2];
      obj->target->put_16(len, prefix);
      if (olib_bwrite(prefix, 2, obj) != 2) return false;
    }
    if (olib_bwrite(e->root.string, static_cast<int64_t>(len), obj) != static_cast<int64_t>(len)) return false;
  }
  return true;
}
