// ELF string table: stable indices handed out as strings are added, reference
// counts so that strings of vanished users cost no space, and suffix merging
// at finalisation (a string that ends another referenced string is stored
// inside it).  Offsets are known only after finalising.
//
// An added text is looked up first, so that it has one index however often
// it comes.  Texts that are nearly all distinct (a link's global names, one
// per symbol-table entry) may be appended instead, without the lookup table
// that would be the largest part of the table: a rare second entry for the
// same text is found when finalising, where equal texts share their bytes
// as a tail shares those of a longer text.
#include "olib/elf/elf_strtab.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "olib/olib.h"

namespace {

// One per distinct text, 24 bytes: a large link's .strtab has one per
// global name. An entry's index is its place among the entries plus one.
// What is needed only until finalising (the lookup hash) shares its room
// with what finalising sets (the containing string of a merged text, then
// the offset); no string is added once the table is final.
struct elf_strtab_entry {
  const char *str;
  union {
    uint64_t hash;                 // of the text for the lookup table, 0 when appended without it
    uint64_t key;                  // while finalising, of its reversed text (reversed_key)
    elf_strtab_entry *container;   // while finalising, of a merged string
    uint64_t offset;               // after finalising
  };
  // The text's length with NUL; after finalising positive when stored,
  // negative when merged into another string's tail, 0 when dropped.
  int32_t len;
  uint32_t refcount;
};
static_assert(sizeof(elf_strtab_entry) == 24);

// The entries in the order they came, in blocks that never move, so that
// a table of a million texts grows without a second copy of itself.
class entry_store {
 public:
  size_t size() const { return count_; }
  elf_strtab_entry &operator[](size_t i) { return blocks_[i >> block_bits][i & (block_entries - 1)]; }
  elf_strtab_entry &back() { return (*this)[count_ - 1]; }
  // Null when no memory is left.
  elf_strtab_entry *append() {
    if (count_ == blocks_.size() * block_entries) {
      std::unique_ptr<elf_strtab_entry[]> block(new (std::nothrow) elf_strtab_entry[block_entries]);
      if (block == nullptr) return nullptr;
      blocks_.push_back(std::move(block));
    }
    return &(*this)[count_++];
  }
  // Calls FN with each entry and its number, in order: a block at a time,
  // as the passes over every entry at the end of a link want it.
  template <class Fn>
  void for_each(Fn &&fn) {
    size_t first = 0;
    for (const std::unique_ptr<elf_strtab_entry[]> &block : blocks_) {
      if (first == count_) break;
      const size_t n = std::min(block_entries, count_ - first);
      elf_strtab_entry *entries = block.get();
      for (size_t k = 0; k < n; k++) fn(entries[k], first + k);
      first += n;
    }
  }
  // Forgets the entries from number COUNT on; their blocks stay for reuse.
  void truncate(size_t count) { count_ = std::min(count_, count); }

 private:
  static constexpr unsigned block_bits = 10;
  static constexpr size_t block_entries = size_t(1) << block_bits;
  std::vector<std::unique_ptr<elf_strtab_entry[]>> blocks_;
  size_t count_ = 0;
};

// The N bytes at P (N below 8) as a little-endian number, read without a
// call: the texts are mostly short, where a copy of a variable length cost
// more than the rest of their hashing. Two loads that overlap give each byte
// its place twice.
uint64_t short_text(const char *p, size_t n) {
  auto load32 = [p](size_t at) {
    uint32_t word;
    std::memcpy(&word, p + at, sizeof word);
    return uint64_t{std::endian::native == std::endian::little ? word : __builtin_bswap32(word)};
  };
  if (n >= 4) return load32(0) | load32(n - 4) << (8 * (n - 4));
  uint64_t w = 0;
  for (size_t i = 0; i < n; i++) w |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return w;
}

// A hash of the text for the lookup table, eight bytes at a time.
uint64_t text_hash(const char *str, size_t n) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  auto mix = [&h](uint64_t w) {
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, str + i, 8);
    mix(w);
  }
  if (i < n) mix(short_text(str + i, n - i));
  h ^= h >> 29;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 32;
  // 0 marks an entry that is not in the lookup table.
  return h != 0 ? h : 1;
}

// Room for copied texts, handed out from large blocks.
class text_arena {
 public:
  const char *copy(const char *str, size_t n) {
    if (n + 1 > left_) {
      const size_t size = std::max<size_t>(n + 1, 64 * 1024);
      blocks_.push_back(std::make_unique<char[]>(size));
      next_ = blocks_.back().get();
      left_ = size;
    }
    char *out = next_;
    std::memcpy(out, str, n);
    out[n] = '\0';
    next_ += n + 1;
    left_ -= n + 1;
    return out;
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char *next_ = nullptr;
  size_t left_ = 0;
};

}  // namespace

struct elf_strtab {
  // Open addressing over the entries that have a hash: a slot holds the
  // upper half of the text's hash and the entry's number plus one; 0 is an
  // empty slot.
  std::vector<uint64_t> slots = std::vector<uint64_t>(1024);
  size_t indexed = 0;   // the entries in `slots`
  entry_store entries;  // the string of index I is entry I - 1
  text_arena copies;
  uint64_t size = 1;    // the next index: the entry count plus one
  uint64_t sec_size = 0;
};

#define STRTAB_ASSERT(x) do { if (!(x)) olib_assert(__FILE__, __LINE__); } while (0)

namespace {

uint64_t slot_of(uint64_t hash, size_t number) { return (hash & 0xffffffff00000000ull) | (number + 1); }

// The number of the entry holding the N-byte text STR, or all ones.
size_t find_text(elf_strtab *tab, const char *str, size_t n, uint64_t hash) {
  const size_t mask = tab->slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = tab->slots[i];
    if (slot == 0) return size_t(-1);
    if ((slot ^ hash) >> 32 != 0) continue;
    const size_t number = (slot & 0xffffffffu) - 1;
    const elf_strtab_entry &e = tab->entries[number];
    if (size_t(e.len) != n + 1) continue;
    // Texts of four to seven bytes compare as numbers, without a call.
    if (n >= 4 && n < 8 ? short_text(e.str, n) == short_text(str, n) : std::memcmp(e.str, str, n) == 0) return number;
  }
}

void place_slot(std::vector<uint64_t> &slots, uint64_t hash, uint64_t slot) {
  const size_t mask = slots.size() - 1;
  size_t i = hash & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = slot;
}

// A lookup table of SLOTS slots (a power of two) for those of the first
// COUNT entries that have a hash.
void rebuild_slots(elf_strtab *tab, size_t slots, size_t count) {
  std::vector<uint64_t> fresh(slots);
  size_t indexed = 0;
  for (size_t k = 0; k < count; k++) {
    const uint64_t hash = tab->entries[k].hash;
    if (hash == 0) continue;
    place_slot(fresh, hash, slot_of(hash, k));
    indexed++;
  }
  tab->slots.swap(fresh);
  tab->indexed = indexed;
}

// Enters the entry last appended to `entries`, doubling the table once it
// is three quarters full.
void add_slot(elf_strtab *tab) {
  const size_t count = tab->entries.size();
  if ((tab->indexed + 1) * 4 > tab->slots.size() * 3) rebuild_slots(tab, tab->slots.size() * 2, count - 1);
  const elf_strtab_entry &e = tab->entries.back();
  place_slot(tab->slots, e.hash, slot_of(e.hash, count - 1));
  tab->indexed++;
}

// A new entry for the N-byte text STR, or null (with the library's error
// set when no memory is left).
elf_strtab_entry *new_entry(elf_strtab *tab, const char *str, size_t n) {
  if (tab->entries.size() >= 0xfffffffeu || n + 1 >= (size_t(1) << 31)) {
    STRTAB_ASSERT(false);
    return nullptr;
  }
  elf_strtab_entry *e = tab->entries.append();
  if (e == nullptr) {
    olib_set_error(olib_error_no_memory);
    return nullptr;
  }
  e->str = str;
  e->len = int32_t(n) + 1;
  e->refcount = 0;
  tab->size++;
  return e;
}

}  // namespace

elf_strtab *_olib_elf_strtab_init() {
  return new (std::nothrow) elf_strtab;
}

void _olib_elf_strtab_free(elf_strtab *table) { delete table; }

size_t _olib_elf_strtab_add(elf_strtab *tab, const char *str, bool copy) {
  if (*str == '\0') return 0;
  // A final table has no lookup table and its entries hold offsets.
  if (tab->sec_size != 0) {
    STRTAB_ASSERT(false);
    return size_t(-1);
  }
  std::string_view key(str);
  const uint64_t hash = text_hash(str, key.size());
  size_t number = find_text(tab, str, key.size(), hash);
  if (number == size_t(-1)) {
    elf_strtab_entry *e = new_entry(tab, str, key.size());
    if (e == nullptr) return size_t(-1);
    if (copy) e->str = tab->copies.copy(str, key.size());
    e->hash = hash;
    add_slot(tab);
    number = tab->entries.size() - 1;
  }
  tab->entries[number].refcount++;
  return number + 1;
}

void _olib_elf_strtab_expect(elf_strtab *tab, size_t count) {
  if (tab->sec_size != 0) return;
  const size_t wanted = tab->indexed + count;
  size_t slots = tab->slots.size();
  while (wanted * 4 > slots * 3) slots *= 2;
  if (slots != tab->slots.size()) rebuild_slots(tab, slots, tab->entries.size());
}

size_t _olib_elf_strtab_append(elf_strtab *tab, const char *str) {
  if (*str == '\0') return 0;
  if (tab->sec_size != 0) {
    STRTAB_ASSERT(false);
    return size_t(-1);
  }
  const size_t n = std::strlen(str);
  elf_strtab_entry *e = new_entry(tab, str, n);
  if (e == nullptr) return size_t(-1);
  // Copied while the caller's text is at hand: finalising and writing the
  // table read every text again, a link's global names come in hash-table
  // order from inputs all over memory, and the copies lie side by side.
  e->str = tab->copies.copy(str, n);
  e->hash = 0;
  e->refcount = 1;
  return tab->entries.size();
}

static elf_strtab_entry *entry_at(elf_strtab *tab, size_t idx) {
  if (idx == 0 || idx == size_t(-1)) return nullptr;
  if (idx >= tab->size) {
    STRTAB_ASSERT(false);
    return nullptr;
  }
  return &tab->entries[idx - 1];
}

void _olib_elf_strtab_addref(elf_strtab *tab, size_t idx) {
  if (idx == 0 || idx == size_t(-1)) return;
  STRTAB_ASSERT(tab->sec_size == 0);
  if (auto *e = entry_at(tab, idx)) e->refcount++;
}

void _olib_elf_strtab_delref(elf_strtab *tab, size_t idx) {
  if (idx == 0 || idx == size_t(-1)) return;
  STRTAB_ASSERT(tab->sec_size == 0);
  auto *e = entry_at(tab, idx);
  if (!e) return;
  STRTAB_ASSERT(e->refcount > 0);
  if (e->refcount > 0) e->refcount--;
}

unsigned int _olib_elf_strtab_refcount(elf_strtab *tab, size_t idx) {
  auto *e = entry_at(tab, idx);
  return e ? e->refcount : 0;
}

void _olib_elf_strtab_clear_all_refs(elf_strtab *tab) {
  for (uint64_t i = 1; i < tab->size; i++) tab->entries[i - 1].refcount = 0;
}

void *_olib_elf_strtab_save(elf_strtab *tab) {
  // The saved state is the entry count followed by one count per index.
  size_t bytes = sizeof(uint64_t) + sizeof(uint32_t) * tab->size;
  auto *block = static_cast<unsigned char *>(std::malloc(bytes));
  if (!block) return nullptr;
  std::memcpy(block, &tab->size, sizeof(uint64_t));
  auto *counts = block + sizeof(uint64_t);
  for (uint64_t i = 1; i < tab->size; i++) {
    uint32_t c = tab->entries[i - 1].refcount;
    std::memcpy(counts + 4 * i, &c, 4);
  }
  return block;
}

void _olib_elf_strtab_restore(elf_strtab *tab, void *saved) {
  STRTAB_ASSERT(tab->sec_size == 0);
  uint64_t saved_size = 1;
  auto *block = static_cast<unsigned char *>(saved);
  if (block) std::memcpy(&saved_size, block, sizeof(uint64_t));
  STRTAB_ASSERT(saved_size <= tab->size);
  if (saved_size > tab->size) return;
  for (uint64_t i = 1; i < saved_size; i++) {
    uint32_t c;
    std::memcpy(&c, block + sizeof(uint64_t) + 4 * i, 4);
    tab->entries[i - 1].refcount = c;
  }
  // The strings added since are forgotten, and so is their way in.
  if (saved_size < tab->size) {
    tab->entries.truncate(saved_size - 1);
    rebuild_slots(tab, tab->slots.size(), saved_size - 1);
  }
  tab->size = saved_size;
}

uint64_t _olib_elf_strtab_size(elf_strtab *tab) { return tab->sec_size ? tab->sec_size : tab->size; }
uint64_t _olib_elf_strtab_len(elf_strtab *tab) { return tab->size; }

uint64_t _olib_elf_strtab_offset(elf_strtab *tab, size_t idx) {
  if (idx == 0) return 0;
  STRTAB_ASSERT(idx < tab->size);
  STRTAB_ASSERT(tab->sec_size != 0);
  if (idx >= tab->size) return 0;
  elf_strtab_entry *e = &tab->entries[idx - 1];
  STRTAB_ASSERT(e->refcount > 0);
  if (e->refcount > 0) e->refcount--;
  return e->offset;
}

void _olib_elf_strtab_offsets_32(elf_strtab *tab, uint8_t *records, uint64_t stride, uint64_t count,
                                 bool big_endian) {
  for (uint64_t i = 0; i < count; i++) {
    uint8_t *field = records + i * stride;
    uint32_t idx;
    std::memcpy(&idx, field, 4);
    if ((std::endian::native == std::endian::big) != big_endian) idx = __builtin_bswap32(idx);
    if (idx == 0) continue;
    uint32_t offset = uint32_t(_olib_elf_strtab_offset(tab, idx));
    if ((std::endian::native == std::endian::big) != big_endian) offset = __builtin_bswap32(offset);
    std::memcpy(field, &offset, 4);
  }
}

const char *_olib_elf_strtab_str(elf_strtab *tab, size_t idx, uint64_t *offset) {
  if (idx == 0) return nullptr;
  STRTAB_ASSERT(idx < tab->size);
  STRTAB_ASSERT(tab->sec_size != 0);
  if (idx >= tab->size) return nullptr;
  elf_strtab_entry *e = &tab->entries[idx - 1];
  if (offset) *offset = e->offset;
  return e->str;
}

namespace {

// Compares strings by their reversed text, so that every string sorts
// directly before the strings it is a tail of: negative, 0 or positive.
int strrev_compare(const elf_strtab_entry *a, const elf_strtab_entry *b) {
  int64_t la = a->len, lb = b->len;
  const unsigned char *pa = reinterpret_cast<const unsigned char *>(a->str) + la;
  const unsigned char *pb = reinterpret_cast<const unsigned char *>(b->str) + lb;
  int64_t l = std::min(la, lb);
  while (l-- > 0) {
    unsigned char ca = *--pa, cb = *--pb;
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return la < lb ? -1 : la > lb ? 1 : 0;
}

// A string to sort, by entry number, with the first eight bytes of its
// reversed text packed most significant first, zeros past its beginning.
// Keys compare as the reversed texts do over those bytes (a string holds no
// NUL, so a shorter text's zeros sort first), so most comparisons never
// touch the text. Twelve bytes: the sort takes one per string, at the end
// of a link, when memory is fullest.
struct reversed_key {
  uint32_t key_high, key_low;
  uint32_t number;
  uint64_t key() const { return uint64_t(key_high) << 32 | key_low; }
};
static_assert(sizeof(reversed_key) == 12);

uint64_t reversed_key_of(const elf_strtab_entry *e) {
  uint64_t key = 0;
  const auto *end = reinterpret_cast<const unsigned char *>(e->str) + e->len;
  if (e->len >= 8) {
    // The last eight bytes, the last one most significant.
    std::memcpy(&key, end - 8, 8);
    return std::endian::native == std::endian::little ? key : __builtin_bswap64(key);
  }
  // The text read as a little-endian number has its last byte highest.
  if (e->len > 0) key = short_text(e->str, size_t(e->len)) << (8 * (8 - e->len));
  return key;
}

// Sorts KEYED by key, eleven bits at a time from the lowest (a digit that
// every key has alike is skipped), through SCRATCH, which ends up holding
// what it is given; equal keys keep their order. A comparison sort's
// branches on nearly random keys cost several times as much; digits of
// eleven bits take six passes where bytes took eight, with counts that
// still stay in the cache.
void sort_by_key(std::vector<reversed_key> &keyed, std::vector<reversed_key> &scratch) {
  constexpr unsigned digit_bits = 11, digits = (64 + digit_bits - 1) / digit_bits;
  constexpr uint64_t digit_mask = (uint64_t(1) << digit_bits) - 1;
  const size_t n = keyed.size();
  if (n < 2) return;
  std::vector<std::array<uint32_t, digit_mask + 1>> counts(digits);
  for (const reversed_key &k : keyed) {
    const uint64_t key = k.key();
    for (unsigned d = 0; d < digits; d++) counts[d][(key >> (digit_bits * d)) & digit_mask]++;
  }
  scratch.resize(n);
  for (unsigned d = 0; d < digits; d++) {
    std::array<uint32_t, digit_mask + 1> &next = counts[d];
    if (next[(keyed[0].key() >> (digit_bits * d)) & digit_mask] == n) continue;
    uint32_t sum = 0;
    for (uint32_t &c : next) sum += std::exchange(c, sum);
    for (const reversed_key &k : keyed) scratch[next[(k.key() >> (digit_bits * d)) & digit_mask]++] = k;
    keyed.swap(scratch);
  }
}

// Sorts the texts of KEYED and stores each that ends a longer or equal one
// inside it.
void merge_tails(elf_strtab *tab, std::vector<reversed_key> &keyed, std::vector<reversed_key> &scratch) {
  // Equal texts (one looked up, others appended) sort the first entry last,
  // so that the walk below meets it first: its bytes, where it comes, are
  // those of the others too. The order is total and any sort gives it:
  // by key, then, among equal keys, by the texts and the entry numbers.
  sort_by_key(keyed, scratch);
  for (size_t first = 0; first < keyed.size();) {
    size_t end = first + 1;
    while (end < keyed.size() && keyed[end].key() == keyed[first].key()) end++;
    if (end - first > 1)
      std::sort(keyed.begin() + first, keyed.begin() + end, [tab](const reversed_key &a, const reversed_key &b) {
        const int order = strrev_compare(&tab->entries[a.number], &tab->entries[b.number]);
        return order != 0 ? order < 0 : a.number > b.number;
      });
    first = end;
  }
  if (keyed.empty()) return;
  elf_strtab_entry *container = &tab->entries[keyed.back().number];
  container->len++;
  // The walk meets the entries out of their order: each is asked for a
  // few turns ahead, and its text once the entry is at hand.
  constexpr size_t entry_ahead = 16, text_ahead = 8;
  for (size_t k = keyed.size() - 1; k-- > 0;) {
    if (k >= entry_ahead) __builtin_prefetch(&tab->entries[keyed[k - entry_ahead].number]);
    if (k >= text_ahead) __builtin_prefetch(tab->entries[keyed[k - text_ahead].number].str);
    elf_strtab_entry *e = &tab->entries[keyed[k].number];
    e->len++;
    if (e->len <= container->len &&
        std::memcmp(e->str, container->str + (container->len - e->len), size_t(e->len - 1)) == 0) {
      e->container = container;
      e->len = -e->len;
    } else {
      container = e;
    }
  }
}

}  // namespace

void _olib_elf_strtab_finalize(elf_strtab *tab) {
  // No text is looked up again: the lookup table goes before the sort's
  // keys are made, which is at the end of a link, when memory is fullest.
  std::vector<uint64_t>().swap(tab->slots);
  // A text can end only texts with the same last byte, the top byte of its
  // key: the texts are sorted a few last bytes at a time, so that the sort
  // takes room for a part of the table, not all of it. Each key is kept in
  // its entry, whose hash is done with, for the passes that gather a part.
  uint64_t per_last_byte[256] = {};
  uint64_t live = 0;
  tab->entries.for_each([&](elf_strtab_entry &e, size_t) {
    if (e.refcount) {
      e.len -= 1;  // without NUL while merging
      e.key = reversed_key_of(&e);
      per_last_byte[e.key >> 56]++;
      live++;
    } else {
      e.len = 0;
    }
  });
  // A part is a run of last bytes of at most a quarter of the texts, unless
  // one byte alone ends more.
  const uint64_t part_limit = std::max<uint64_t>(live / 4, 1024);
  auto part_end = [&](unsigned first) {
    unsigned last = first;
    uint64_t count = per_last_byte[first];
    while (last + 1 < 256 && count + per_last_byte[last + 1] <= part_limit) count += per_last_byte[++last];
    return std::pair<unsigned, uint64_t>(last + 1, count);
  };
  uint64_t largest = 0;
  for (unsigned first = 0; first < 256;) {
    auto [end, count] = part_end(first);
    largest = std::max(largest, count);
    first = end;
  }
  std::vector<reversed_key> keyed, scratch;
  keyed.reserve(largest);
  scratch.reserve(largest);
  for (unsigned first = 0; first < 256;) {
    const auto [end, count] = part_end(first);
    if (count != 0) {
      keyed.clear();
      const unsigned part_first = first, part_end_byte = end;
      tab->entries.for_each([&](const elf_strtab_entry &e, size_t number) {
        // A text merged in an earlier part holds its container instead.
        if (e.refcount == 0 || e.len < 0) return;
        const unsigned last_byte = unsigned(e.key >> 56);
        if (last_byte >= part_first && last_byte < part_end_byte)
          keyed.push_back({uint32_t(e.key >> 32), uint32_t(e.key), uint32_t(number)});
      });
      merge_tails(tab, keyed, scratch);
    }
    first = end;
  }
  std::vector<reversed_key>().swap(keyed);
  std::vector<reversed_key>().swap(scratch);
  uint64_t off = 1;
  tab->entries.for_each([&](elf_strtab_entry &e, size_t) {
    if (e.refcount && e.len > 0) {
      e.offset = off;
      off += uint64_t(e.len);
    }
  });
  tab->sec_size = off;
  tab->entries.for_each([](elf_strtab_entry &e, size_t) {
    if (e.refcount && e.len < 0) e.offset = e.container->offset + uint64_t(e.container->len) + uint64_t(e.len);
  });
}

// The texts go out through one block of bounded size rather than a copy of
// the whole table, which comes at the end of a link, when memory is fullest.
bool _olib_elf_strtab_emit(olib *obj, elf_strtab *tab) {
  constexpr size_t block_size = 64 * 1024;
  std::string out(1, '\0');
  out.reserve(block_size);
  uint64_t written = 0;
  auto flush = [&]() {
    if (olib_bwrite(out.data(), int64_t(out.size()), obj) != int64_t(out.size())) return false;
    written += out.size();
    out.clear();
    return true;
  };
  for (uint64_t i = 1; i < tab->size; i++) {
    elf_strtab_entry *e = &tab->entries[i - 1];
    STRTAB_ASSERT(e->refcount == 0);
    if (e->len <= 0) continue;
    if (out.size() + size_t(e->len) > block_size && !out.empty() && !flush()) return false;
    out.append(e->str, size_t(e->len));  // includes the NUL
  }
  if (!out.empty() && !flush()) return false;
  STRTAB_ASSERT(written == tab->sec_size);
  return true;
}
