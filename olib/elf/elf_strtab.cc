// ELF string table: stable indices handed out as strings are added, reference
// counts so that strings of vanished users cost no space, and suffix merging
// at finalisation (a string that ends another referenced string is stored
// inside it).  Offsets are known only after finalising.
#include "olib/elf/elf_strtab.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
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
    uint64_t hash;                 // of the text, for the lookup table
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
  // Forgets the entries from number COUNT on; their blocks stay for reuse.
  void truncate(size_t count) { count_ = std::min(count_, count); }

 private:
  static constexpr unsigned block_bits = 10;
  static constexpr size_t block_entries = size_t(1) << block_bits;
  std::vector<std::unique_ptr<elf_strtab_entry[]>> blocks_;
  size_t count_ = 0;
};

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
  if (i < n) {
    uint64_t w = 0;
    std::memcpy(&w, str + i, n - i);
    mix(w);
  }
  h ^= h >> 29;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 32);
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
  // Open addressing over `entries`: a slot holds the upper half of the
  // text's hash and the entry's number plus one; 0 is an empty slot.
  std::vector<uint64_t> slots = std::vector<uint64_t>(1024);
  entry_store entries;  // the string of index I is entry I - 1
  text_arena copies;
  uint64_t size = 1;    // the next index: the entry count plus one
  uint64_t sec_size = 0;
};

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
    if (size_t(e.len) == n + 1 && std::memcmp(e.str, str, n) == 0) return number;
  }
}

void place_slot(std::vector<uint64_t> &slots, uint64_t hash, uint64_t slot) {
  const size_t mask = slots.size() - 1;
  size_t i = hash & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = slot;
}

// A lookup table of SLOTS slots (a power of two) for the first COUNT entries.
void rebuild_slots(elf_strtab *tab, size_t slots, size_t count) {
  std::vector<uint64_t> fresh(slots);
  for (size_t k = 0; k < count; k++) place_slot(fresh, tab->entries[k].hash, slot_of(tab->entries[k].hash, k));
  tab->slots.swap(fresh);
}

// Enters the entry last appended to `entries`, doubling the table once it
// is three quarters full.
void add_slot(elf_strtab *tab) {
  const size_t count = tab->entries.size();
  if (count * 4 > tab->slots.size() * 3) rebuild_slots(tab, tab->slots.size() * 2, count - 1);
  const elf_strtab_entry &e = tab->entries.back();
  place_slot(tab->slots, e.hash, slot_of(e.hash, count - 1));
}

}  // namespace

#define STRTAB_ASSERT(x) do { if (!(x)) olib_assert(__FILE__, __LINE__); } while (0)

elf_strtab *_olib_elf_strtab_init() {
  return new (std::nothrow) elf_strtab;
}

void _olib_elf_strtab_free(elf_strtab *table) { delete table; }

void _olib_elf_strtab_reserve(elf_strtab *tab, size_t count) {
  if (count > 0xffffffffu) return;
  size_t slots = tab->slots.size();
  while (count * 4 > slots * 3) slots *= 2;
  if (slots != tab->slots.size()) rebuild_slots(tab, slots, tab->entries.size());
}

void _olib_elf_strtab_prefetch(elf_strtab *tab, const char *str) {
  // A final table has no lookup table left to ask for.
  if (tab->slots.empty()) return;
  const uint64_t hash = text_hash(str, std::strlen(str));
  __builtin_prefetch(&tab->slots[hash & (tab->slots.size() - 1)]);
}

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
    if (tab->entries.size() >= 0xfffffffeu || key.size() + 1 >= (size_t(1) << 31)) {
      STRTAB_ASSERT(false);
      return 0;
    }
    elf_strtab_entry *e = tab->entries.append();
    if (e == nullptr) {
      olib_set_error(olib_error_no_memory);
      return size_t(-1);
    }
    e->str = copy ? tab->copies.copy(str, key.size()) : str;
    e->hash = hash;
    e->len = int32_t(key.size()) + 1;
    e->refcount = 0;
    add_slot(tab);
    number = tab->size++ - 1;
  }
  tab->entries[number].refcount++;
  return number + 1;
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

const char *_olib_elf_strtab_str(elf_strtab *tab, size_t idx, uint64_t *offset) {
  if (idx == 0) return nullptr;
  STRTAB_ASSERT(idx < tab->size);
  STRTAB_ASSERT(tab->sec_size != 0);
  if (idx >= tab->size) return nullptr;
  elf_strtab_entry *e = &tab->entries[idx - 1];
  if (offset) *offset = e->offset;
  return e->str;
}

// Orders strings by their reversed text, so that every string sorts directly
// before the strings it is a tail of.
static bool strrev_less(const elf_strtab_entry *a, const elf_strtab_entry *b) {
  int64_t la = a->len, lb = b->len;
  const unsigned char *pa = reinterpret_cast<const unsigned char *>(a->str) + la;
  const unsigned char *pb = reinterpret_cast<const unsigned char *>(b->str) + lb;
  int64_t l = std::min(la, lb);
  while (l-- > 0) {
    unsigned char ca = *--pa, cb = *--pb;
    if (ca != cb) return ca < cb;
  }
  return la < lb;
}

namespace {

// A string to sort with the first eight bytes of its reversed text packed
// most significant first, zeros past its beginning. Keys compare as the
// reversed texts do over those bytes (a string holds no NUL, so a shorter
// text's zeros sort first), so most comparisons never touch the text.
struct reversed_key {
  uint64_t key;
  elf_strtab_entry *entry;
};

reversed_key make_reversed_key(elf_strtab_entry *e) {
  uint64_t key = 0;
  const auto *end = reinterpret_cast<const unsigned char *>(e->str) + e->len;
  for (int64_t i = 0; i < 8; i++) key = key << 8 | (i < e->len ? end[-1 - i] : 0);
  return {key, e};
}

}  // namespace

void _olib_elf_strtab_finalize(elf_strtab *tab) {
  // No text is looked up again: the lookup table goes before the sort's
  // keys are made, which is at the end of a link, when memory is fullest.
  std::vector<uint64_t>().swap(tab->slots);
  uint64_t live = 0;
  for (uint64_t i = 1; i < tab->size; i++) live += tab->entries[i - 1].refcount != 0;
  std::vector<reversed_key> keyed;
  keyed.reserve(live);
  for (uint64_t i = 1; i < tab->size; i++) {
    elf_strtab_entry *e = &tab->entries[i - 1];
    if (e->refcount) {
      e->len -= 1;  // without NUL while merging
      keyed.push_back(make_reversed_key(e));
    } else {
      e->len = 0;
    }
  }
  // The strings are distinct, so the order is total and any sort gives it.
  std::sort(keyed.begin(), keyed.end(), [](const reversed_key &a, const reversed_key &b) {
    return a.key != b.key ? a.key < b.key : strrev_less(a.entry, b.entry);
  });
  if (!keyed.empty()) {
    elf_strtab_entry *container = keyed.back().entry;
    container->len++;
    for (size_t k = keyed.size() - 1; k-- > 0;) {
      auto *e = keyed[k].entry;
      e->len++;
      if (e->len < container->len &&
          std::memcmp(e->str, container->str + (container->len - e->len), size_t(e->len - 1)) == 0) {
        e->container = container;
        e->len = -e->len;
      } else {
        container = e;
      }
    }
  }
  std::vector<reversed_key>().swap(keyed);
  uint64_t off = 1;
  for (uint64_t i = 1; i < tab->size; i++) {
    elf_strtab_entry *e = &tab->entries[i - 1];
    if (e->refcount && e->len > 0) {
      e->offset = off;
      off += uint64_t(e->len);
    }
  }
  tab->sec_size = off;
  for (uint64_t i = 1; i < tab->size; i++) {
    elf_strtab_entry *e = &tab->entries[i - 1];
    if (e->refcount && e->len < 0)
      e->offset = e->container->offset + uint64_t(e->container->len) + uint64_t(e->len);
  }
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
