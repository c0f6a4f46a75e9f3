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
#include <cstdlib>
#include <cstring>

#include "olib/olib.h"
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

// Moves every entry into a bucket array of the next prime size; freezes the
// table when that is not possible.
void grow(olib_hash_table *table) {
  uint64_t newsize = 0;
  for (uint32_t prime : growth_primes) {
    if (prime > table->size) {
      newsize = prime;
      break;
    }
  }
  const uint64_t bytes = newsize * sizeof(olib_hash_entry *);
  if (newsize == 0 || bytes / sizeof(olib_hash_entry *) != newsize) {
    table->frozen = 1;
    return;
  }
  auto **newtable = static_cast<olib_hash_entry **>(objalloc_alloc(table->memory, bytes));
  if (newtable == nullptr) {
    table->frozen = 1;
    return;
  }
  std::memset(newtable, 0, bytes);
  for (uint32_t bucket = 0; bucket < table->size; bucket++) {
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
  table->table = newtable;
  table->size = static_cast<uint32_t>(newsize);
}

}  // namespace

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
  table->newfunc = newfunc;
  return true;
}

bool olib_hash_table_init(olib_hash_table *table, olib_hash_newfunc_type newfunc, unsigned entsize) {
  return olib_hash_table_init_n(table, newfunc, entsize, static_cast<unsigned>(olib_default_hash_table_size));
}

void olib_hash_table_free(olib_hash_table *table) {
  if (table->memory != nullptr) objalloc_free(table->memory);
  table->memory = nullptr;
}

olib_hash_entry *olib_hash_lookup(olib_hash_table *table, const char *string, bool create, bool copy) {
  if (string == nullptr) {
    olib_assert("hash", __LINE__);
    return nullptr;
  }
  size_t len = 0;
  const uint64_t hash = olib_hash_string(string, &len);
  for (olib_hash_entry *e = table->table[hash % table->size]; e != nullptr; e = e->next) {
    if (e->hash == hash && std::strcmp(e->string, string) == 0) return e;
  }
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
  return olib_hash_insert(table, string, hash);
}

olib_hash_entry *olib_hash_insert(olib_hash_table *table, const char *string, uint64_t hash) {
  olib_hash_entry *entry = table->newfunc(nullptr, table, string);
  if (entry == nullptr) return nullptr;
  entry->string = string;
  entry->hash = hash;
  const uint64_t index = hash % table->size;
  entry->next = table->table[index];
  table->table[index] = entry;
  table->count++;
  if (!table->frozen && table->count > table->size * 3u / 4u) grow(table);
  return entry;
}

void olib_hash_replace(olib_hash_table *table, olib_hash_entry *old_entry, olib_hash_entry *new_entry) {
  olib_hash_entry **link = &table->table[old_entry->hash % table->size];
  for (; *link != nullptr; link = &(*link)->next) {
    if (*link == old_entry) {
      *link = new_entry;
      return;
    }
  }
  _olib_abort("hash", __LINE__, "olib_hash_replace");
}

void olib_hash_rename(olib_hash_table *table, const char *string, olib_hash_entry *entry) {
  olib_hash_entry **link = &table->table[entry->hash % table->size];
  for (; *link != nullptr; link = &(*link)->next) {
    if (*link == entry) break;
  }
  if (*link == nullptr) _olib_abort("hash", __LINE__, "olib_hash_rename");
  *link = entry->next;
  entry->string = string;
  entry->hash = olib_hash_string(string, nullptr);
  const uint64_t index = entry->hash % table->size;
  entry->next = table->table[index];
  table->table[index] = entry;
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

void olib_hash_traverse(olib_hash_table *table, bool (*func)(olib_hash_entry *entry, void *info), void *info) {
  table->frozen = 1;
  // The walk meets entries in bucket order, which is unrelated to where they
  // lie in memory: in a large table nearly every entry is a cache miss.
  // Asking for the entries a few buckets ahead overlaps those misses.
  constexpr uint32_t ahead = 32;
  for (uint32_t bucket = 0; bucket < table->size; bucket++) {
    if (bucket + ahead < table->size) {
      if (const olib_hash_entry *later = table->table[bucket + ahead]) {
        // User records are larger than a cache line and need not be aligned.
        __builtin_prefetch(later);
        __builtin_prefetch(reinterpret_cast<const char *>(later) + 64);
      }
    }
    for (olib_hash_entry *e = table->table[bucket]; e != nullptr; e = e->next) {
      if (!func(e, info)) goto out;
    }
  }
out:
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
