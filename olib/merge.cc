// Merging of SEC_MERGE sections: strings (of 1-, 2-, 4-... byte characters)
// or fixed-size constants that equal ones in other inputs may share one copy.
//
// Compatible input sections (same flags, entity size, alignment and output
// section) form a group with one hash table of unique entities, keyed by
// pointers into each section's private copy of its contents (the keys are
// not NUL-terminated strings, so this table does its own hashing and
// comparison). Merging keeps one copy of each entity in the section that saw
// it first, lets a string that is the tail of a longer one point into it,
// and lays each section's kept entities out again. Afterwards an offset into
// an input section as it was maps to the section and offset of the merged
// copy, and each section's merged contents are written.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "olib/hash.h"
#include "olib/olib.h"
#include "olib/olib_link.h"
#include "support/objalloc.h"

namespace {

struct sec_merge_sec_info;

struct sec_merge_hash_entry {
  olib_hash_entry root;
  uint32_t len;        // bytes with the terminator; 0: replaced by a better-aligned copy
  uint32_t alignment;  // bytes; 0: became the suffix of another entity
  union {
    uint64_t index;               // offset in its section's merged output
    sec_merge_hash_entry *suffix; // while merging: the entity whose tail this is
  } u;
  sec_merge_sec_info *secinfo;  // whose merged output holds it
  sec_merge_hash_entry *next;   // first-seen order
};

struct sec_merge_hash {
  olib_hash_table table;
  uint64_t size;  // entities in order (then the count kept)
  sec_merge_hash_entry *first, *last;
  uint32_t entsize;
  bool strings;
};

struct sec_merge_info {
  sec_merge_info *next;
  sec_merge_sec_info *chain;  // ring; points at the last one added
  sec_merge_hash *htab;
};

struct sec_merge_sec_info {
  sec_merge_sec_info *next;
  olib_section *sec;
  void **psecinfo;
  sec_merge_hash *htab;
  sec_merge_hash_entry *first_str;  // first entity of this section's output
  uint8_t contents[1];              // the section's bytes, then an entity of zeros for strings
};

// A group's table starts at the least size and is given, once the group's
// sections are known, the size its largest section alone would grow it to
// (merge_table_presize). A fixed large start cost each group, however few
// entities it had, a bucket array of some 130 KiB to clear; sizing for the
// whole group's entities instead would, where inputs repeat the same
// strings (debugging strings of many objects), take room for every copy.
constexpr unsigned merge_table_size = 31;

olib_hash_entry *sec_merge_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string) {
  if (entry == nullptr)
    entry = static_cast<olib_hash_entry *>(olib_hash_allocate(table, sizeof(sec_merge_hash_entry)));
  if (entry == nullptr) return nullptr;
  entry = olib_hash_newfunc(entry, table, string);
  auto *ret = reinterpret_cast<sec_merge_hash_entry *>(entry);
  ret->u.suffix = nullptr;
  ret->alignment = 0;
  ret->secinfo = nullptr;
  ret->next = nullptr;
  return entry;
}

inline void mix(uint64_t &hash, unsigned c) {
  hash += c + (c << 17);
  hash ^= hash >> 2;
}

bool all_zero(const uint8_t *p, unsigned n) {
  for (unsigned i = 0; i < n; i++)
    if (p[i] != 0) return false;
  return true;
}

// The entity at `string` (bounded by the zero entity that follows every
// string section's copy), with at least the requested alignment.
sec_merge_hash_entry *sec_merge_hash_lookup(sec_merge_hash *table, const uint8_t *string, unsigned alignment,
                                            bool create) {
  uint64_t hash = 0;
  uint64_t len;
  const unsigned k = table->entsize;
  if (table->strings) {
    uint64_t n = 0;
    const uint8_t *s = string;
    if (k == 1) {
      // Measured first and taken eight bytes at a time, where mixing in
      // each byte cost several instructions a byte. Nothing walks a
      // group's table in bucket order: the hash decides no order.
      n = std::strlen(reinterpret_cast<const char *>(s));
      hash = olib_hash_fold_words(s, n, n * 0x9e3779b97f4a7c15u);
      hash ^= hash >> 32;
    } else {
      for (; !all_zero(s, k); s += k, n++)
        for (unsigned i = 0; i < k; i++) mix(hash, s[i]);
    }
    const uint32_t n32 = static_cast<uint32_t>(n);
    hash += static_cast<uint32_t>(n32 + (n32 << 17));
    hash ^= hash >> 2;
    len = (n + 1) * k;
  } else {
    for (unsigned i = 0; i < k; i++) mix(hash, string[i]);
    len = k;
  }
  if (len > UINT32_MAX) return nullptr;

  const uint64_t bucket = hash % table->table.size;
  for (olib_hash_entry *e = table->table.table[bucket]; e != nullptr; e = e->next) {
    auto *hashp = reinterpret_cast<sec_merge_hash_entry *>(e);
    if (hashp->root.hash == hash && hashp->len == len && std::memcmp(hashp->root.string, string, len) == 0) {
      if (hashp->alignment >= alignment) return hashp;
      if (!create) return nullptr;
      // A copy at a better alignment takes over; this one is dropped.
      hashp->len = 0;
      hashp->alignment = 0;
      break;
    }
  }
  if (!create) return nullptr;
  auto *hashp = reinterpret_cast<sec_merge_hash_entry *>(
      olib_hash_insert(&table->table, reinterpret_cast<const char *>(string), hash));
  if (hashp == nullptr) return nullptr;
  hashp->len = static_cast<uint32_t>(len);
  hashp->alignment = alignment;
  return hashp;
}

sec_merge_hash *sec_merge_init(unsigned entsize, bool strings) {
  auto *table = static_cast<sec_merge_hash *>(olib_malloc(sizeof(sec_merge_hash)));
  if (table == nullptr) return nullptr;
  if (!olib_hash_table_init_n(&table->table, sec_merge_hash_newfunc, sizeof(sec_merge_hash_entry),
                              merge_table_size)) {
    std::free(table);
    return nullptr;
  }
  table->size = 0;
  table->first = nullptr;
  table->last = nullptr;
  table->entsize = entsize;
  table->strings = strings;
  return table;
}

sec_merge_hash_entry *sec_merge_add(sec_merge_hash *tab, const uint8_t *str, unsigned alignment,
                                    sec_merge_sec_info *secinfo) {
  sec_merge_hash_entry *entry = sec_merge_hash_lookup(tab, str, alignment, true);
  if (entry == nullptr) return nullptr;
  if (entry->secinfo == nullptr) {
    tab->size++;
    entry->secinfo = secinfo;
    if (tab->first == nullptr)
      tab->first = entry;
    else
      tab->last->next = entry;
    tab->last = entry;
  }
  return entry;
}

// Enters every entity of a section into its group's table.
bool record_section(sec_merge_info *sinfo, sec_merge_sec_info *secinfo) {
  olib_section *sec = secinfo->sec;
  const uint8_t *base = secinfo->contents;
  const uint8_t *end = base + sec->size;
  const unsigned entsize = olib_rare(sec).entsize;
  const uint64_t mask = (uint64_t{1} << sec->alignment_power) - 1;
  if (sec->flags & SEC_STRINGS) {
    bool nul = false;
    for (const uint8_t *p = base; p < end;) {
      const uint64_t offset = static_cast<uint64_t>(p - base);
      uint64_t eltalign = ((offset ^ (offset - 1)) + 1) >> 1;
      if (eltalign == 0 || eltalign > mask) eltalign = mask + 1;
      sec_merge_hash_entry *entry = sec_merge_add(sinfo->htab, p, static_cast<unsigned>(eltalign), secinfo);
      if (entry == nullptr) return false;
      p += entry->len;
      // Zero characters between strings are padding; one empty string
      // per section stands for them, at the section's alignment.
      while (p < end && all_zero(p, entsize)) {
        if (!nul && ((static_cast<uint64_t>(p - base)) & mask) == 0) {
          nul = true;
          if (sec_merge_add(sinfo->htab, p, static_cast<unsigned>(mask + 1), secinfo) == nullptr) return false;
        }
        p += entsize;
      }
    }
  } else {
    for (const uint8_t *p = base; p < end; p += entsize)
      if (sec_merge_add(sinfo->htab, p, 1, secinfo) == nullptr) return false;
  }
  return true;
}

// Orders strings by their characters read backwards, so that a string sits
// right before the longer strings it is a tail of.
int strrevcmp(const sec_merge_hash_entry *a, const sec_merge_hash_entry *b) {
  const uint32_t lenA = a->len, lenB = b->len;
  const auto *s = reinterpret_cast<const uint8_t *>(a->root.string) + lenA;
  const auto *t = reinterpret_cast<const uint8_t *>(b->root.string) + lenB;
  for (uint32_t l = std::min(lenA, lenB); l != 0; l--) {
    --s;
    --t;
    if (*s != *t) return static_cast<int>(*s) - static_cast<int>(*t);
  }
  return lenA < lenB ? -1 : lenA > lenB ? 1 : 0;
}

// The first eight bytes of E's text read backwards, packed most significant
// first, zeros past its beginning. Keys order two texts as strrevcmp does
// wherever they differ (a text that ends first has a zero where the other
// has a byte, and sorts first either way), so the sort reads a text only
// when the keys are equal.
uint64_t reversed_head(const sec_merge_hash_entry *e) {
  const auto *end = reinterpret_cast<const uint8_t *>(e->root.string) + e->len;
  const uint32_t n = std::min<uint32_t>(e->len, 8);
  uint64_t key = 0;
  for (uint32_t i = 0; i < n; i++) key |= uint64_t{end[-1 - static_cast<int64_t>(i)]} << (56 - 8 * i);
  return key;
}

bool is_suffix(const sec_merge_hash_entry *a, const sec_merge_hash_entry *b) {
  if (a->len <= b->len) return false;
  return std::memcmp(a->root.string + (a->len - b->len), b->root.string, b->len) == 0;
}

bool merge_strings(sec_merge_info *sinfo) {
  sec_merge_hash *htab = sinfo->htab;
  // Each string with the head of its reversed text: the sort compares
  // those, where reading the texts themselves, scattered over every input,
  // missed the cache at nearly every comparison.
  struct keyed_entry {
    uint64_t head;
    sec_merge_hash_entry *entry;
  };
  std::vector<keyed_entry> array;
  if (!(htab->size <= SIZE_MAX / sizeof(keyed_entry))) return false;
  array.reserve(static_cast<size_t>(htab->size));
  uint32_t common_align = 0;
  bool mixed = false;
  for (sec_merge_hash_entry *e = htab->first; e != nullptr; e = e->next) {
    if (e->alignment == 0) continue;
    e->len -= htab->entsize;
    array.push_back({reversed_head(e), e});
    if (common_align == 0)
      common_align = e->alignment;
    else if (common_align != e->alignment)
      mixed = true;
  }
  htab->size = array.size();
  const uint32_t align = (!mixed && common_align > htab->entsize) ? common_align : 0;
  // A common alignment's classes first, then strrevcmp's order, which is
  // total over the table's distinct strings: the heads decide it wherever
  // they differ, the texts only on a tie.
  std::sort(array.begin(), array.end(), [align](const keyed_entry &a, const keyed_entry &b) {
    if (align != 0) {
      const uint32_t amask = a.entry->len & (align - 1), bmask = b.entry->len & (align - 1);
      if (amask != bmask) return amask < bmask;
    }
    if (a.head != b.head) return a.head < b.head;
    return strrevcmp(a.entry, b.entry) < 0;
  });

  if (!array.empty()) {
    auto a = array.end();
    sec_merge_hash_entry *e = (--a)->entry;
    e->len += htab->entsize;
    while (a != array.begin()) {
      sec_merge_hash_entry *cmp = (--a)->entry;
      cmp->len += htab->entsize;
      if (e->alignment >= cmp->alignment && ((e->len - cmp->len) & (cmp->alignment - 1)) == 0 && is_suffix(e, cmp)) {
        cmp->u.suffix = e;
        cmp->alignment = 0;
      } else {
        e = cmp;
      }
    }
  }
  std::vector<keyed_entry>().swap(array);

  // Positions of the strings kept, in first-seen order.
  uint64_t size = 0;
  sec_merge_sec_info *secinfo = htab->first->secinfo;
  for (sec_merge_hash_entry *e = htab->first; e != nullptr; e = e->next) {
    if (e->secinfo != secinfo) {
      secinfo->sec->size = size;
      secinfo = e->secinfo;
    }
    if (e->alignment != 0) {
      if (e->secinfo->first_str == nullptr) {
        e->secinfo->first_str = e;
        size = 0;
      }
      size = (size + e->alignment - 1) & ~(uint64_t{e->alignment} - 1);
      e->u.index = size;
      size += e->len;
    }
  }
  secinfo->sec->size = size;

  // Suffixes point into their longer string; they and the replaced copies
  // leave the order list (but stay in the table for offset mapping).
  // The list's last entry is then the last one kept: the group's padding
  // goes to its section, the one that ends the group's output.
  htab->last = nullptr;
  for (sec_merge_hash_entry **a = &htab->first; *a != nullptr;) {
    sec_merge_hash_entry *e = *a;
    if (e->alignment != 0) {
      htab->last = e;
      a = &e->next;
      continue;
    }
    *a = e->next;
    if (e->len != 0) {
      sec_merge_hash_entry *target = e->u.suffix;
      e->secinfo = target->secinfo;
      e->alignment = target->alignment;
      e->u.index = target->u.index + (target->len - e->len);
    }
  }
  return true;
}

// The entities of SECINFO's section, with its padding's zeros counted as
// strings: no fewer than it puts in its group's table.
uint64_t entities_of(const sec_merge_sec_info *secinfo) {
  const olib_section *sec = secinfo->sec;
  const unsigned entsize = secinfo->htab->entsize;
  if (!secinfo->htab->strings) return sec->size / entsize;
  const uint8_t *p = secinfo->contents;
  if (entsize == 1) return static_cast<uint64_t>(std::count(p, p + sec->size, 0)) + 1;
  uint64_t count = 1;
  for (uint64_t offset = 0; offset < sec->size; offset += entsize) count += all_zero(p + offset, entsize);
  return count;
}

// Sizes the table of SINFO's group, while empty, for its largest section.
void merge_table_presize(sec_merge_info *sinfo) {
  uint64_t largest = 0;
  for (const sec_merge_sec_info *secinfo = sinfo->chain; secinfo != nullptr; secinfo = secinfo->next)
    if ((secinfo->sec->flags & SEC_EXCLUDE) == 0) largest = std::max(largest, entities_of(secinfo));
  // No memory for a larger array leaves the table to grow as it fills.
  olib_hash_table_presize(&sinfo->htab->table, largest);
}

void clear_records(sec_merge_info *sinfo) {
  for (sec_merge_sec_info *secinfo = sinfo->chain; secinfo != nullptr; secinfo = secinfo->next)
    *secinfo->psecinfo = nullptr;
}

}  // namespace

bool _olib_add_merge_section(olib *obj, void **psinfo, olib_section *sec, void **psecinfo) {
  if ((obj->flags & OLIB_DYNAMIC) != 0 || (sec->flags & SEC_MERGE) == 0) _olib_abort("merge", __LINE__, __func__);
  if (sec->size == 0 || (sec->flags & SEC_EXCLUDE) != 0 || olib_rare(sec).entsize == 0) return true;
  if (sec->size % olib_rare(sec).entsize != 0) return true;
  if ((sec->flags & SEC_RELOC) != 0) return true;  // relocations would point into moved entities
  const uint64_t s = uint64_t{sec->alignment_power} * olib_octets_per_byte(obj, sec);
  if (s > 31) return true;
  const uint64_t align = uint64_t{1} << s;
  if (olib_rare(sec).entsize < align) {
    if ((olib_rare(sec).entsize & (olib_rare(sec).entsize - 1)) != 0 || (sec->flags & SEC_STRINGS) == 0) return true;
  } else if (olib_rare(sec).entsize > align && olib_rare(sec).entsize % align != 0) {
    return true;
  }

  // Registration is all or nothing: the record is filled (its contents
  // read, which may mean decompressing them) before a group is made for it
  // or it joins one, so a failure leaves no record behind in any group.
  *psecinfo = nullptr;
  const uint64_t extra = (sec->flags & SEC_STRINGS) != 0 ? olib_rare(sec).entsize : 0;
  const uint64_t amt = sizeof(sec_merge_sec_info) - 1 + sec->size + extra;
  if (amt < sec->size) return false;
  auto *secinfo = static_cast<sec_merge_sec_info *>(olib_alloc(obj, amt));
  if (secinfo == nullptr) return false;
  const uint64_t saved_rawsize = sec->rawsize;
  sec->rawsize = sec->size;
  uint8_t *contents = secinfo->contents;
  if (!olib_get_full_section_contents(sec->owner, sec, &contents)) {
    sec->rawsize = saved_rawsize;
    olib_release(obj, secinfo);
    return false;
  }
  if (extra != 0) std::memset(secinfo->contents + sec->size, 0, extra);

  sec_merge_info *sinfo;
  for (sinfo = static_cast<sec_merge_info *>(*psinfo); sinfo != nullptr; sinfo = sinfo->next) {
    sec_merge_sec_info *member = sinfo->chain;
    if (member == nullptr) continue;
    olib_section *other = member->sec;
    if (((other->flags ^ sec->flags) & (SEC_MERGE | SEC_STRINGS)) == 0 &&
        olib_rare(other).entsize == olib_rare(sec).entsize && other->alignment_power == sec->alignment_power &&
        other->output_section == sec->output_section)
      break;
  }
  if (sinfo == nullptr) {
    sinfo = static_cast<sec_merge_info *>(olib_alloc(obj, sizeof(sec_merge_info)));
    sec_merge_hash *htab =
        sinfo != nullptr ? sec_merge_init(olib_rare(sec).entsize, (sec->flags & SEC_STRINGS) != 0) : nullptr;
    if (htab == nullptr) {
      sec->rawsize = saved_rawsize;
      olib_release(obj, secinfo);
      return false;
    }
    sinfo->htab = htab;
    sinfo->chain = nullptr;
    sinfo->next = static_cast<sec_merge_info *>(*psinfo);
    *psinfo = sinfo;
  }

  if (sinfo->chain != nullptr) {
    secinfo->next = sinfo->chain->next;
    sinfo->chain->next = secinfo;
  } else {
    secinfo->next = secinfo;
  }
  sinfo->chain = secinfo;
  secinfo->sec = sec;
  secinfo->psecinfo = psecinfo;
  secinfo->htab = sinfo->htab;
  secinfo->first_str = nullptr;
  *psecinfo = secinfo;
  return true;
}

bool _olib_merge_sections(olib *, olib_link_info *, void *xsinfo, void (*remove_hook)(olib *, olib_section *)) {
  for (auto *sinfo = static_cast<sec_merge_info *>(xsinfo); sinfo != nullptr; sinfo = sinfo->next) {
    if (sinfo->chain == nullptr) continue;
    // The ring becomes a list in registration order.
    sec_merge_sec_info *secinfo = sinfo->chain->next;
    sinfo->chain->next = nullptr;
    sinfo->chain = secinfo;
    merge_table_presize(sinfo);

    uint64_t align = 1;
    for (; secinfo != nullptr; secinfo = secinfo->next) {
      olib_section *sec = secinfo->sec;
      if ((sec->flags & SEC_EXCLUDE) != 0) {
        *secinfo->psecinfo = nullptr;
        if (remove_hook != nullptr) remove_hook(sec->owner, sec);
        continue;
      }
      if (!record_section(sinfo, secinfo)) {
        clear_records(sinfo);
        return false;
      }
      // The padding after the group's last section keeps every section's
      // alignment, when all sizes are multiples of it.
      if (align != 0) {
        align = uint64_t{1} << sec->alignment_power;
        if ((sec->size / olib_octets_per_byte(sec->owner, sec)) % align != 0) align = 0;
      }
    }
    sec_merge_hash *htab = sinfo->htab;
    if (htab->first == nullptr) continue;

    if (htab->strings) {
      if (!merge_strings(sinfo)) {
        clear_records(sinfo);
        return false;
      }
    } else {
      uint64_t size = 0;
      sec_merge_sec_info *current = nullptr;
      for (sec_merge_hash_entry *e = htab->first; e != nullptr; e = e->next) {
        if (e->secinfo != current) {
          if (current != nullptr) current->sec->size = size;
          e->secinfo->first_str = e;
          size = 0;
        }
        size = (size + e->alignment - 1) & ~(uint64_t{e->alignment} - 1);
        e->u.index = size;
        size += e->len;
        current = e->secinfo;
      }
      current->sec->size = size;
    }

    if (align != 0) {
      olib_section *last = htab->last->secinfo->sec;
      last->size = (last->size + align - 1) & ~(align - 1);
    }
    // Sections that kept nothing are not output at all.
    for (secinfo = sinfo->chain; secinfo != nullptr; secinfo = secinfo->next)
      if (secinfo->first_str == nullptr) secinfo->sec->flags |= SEC_EXCLUDE | SEC_KEEP;
  }
  return true;
}

uint64_t _olib_merged_section_offset(olib *, olib_section **psec, void *psecinfo, uint64_t offset) {
  auto *secinfo = static_cast<sec_merge_sec_info *>(psecinfo);
  if (secinfo == nullptr) return offset;
  olib_section *sec = *psec;
  if (offset >= sec->rawsize) {
    if (offset > sec->rawsize)
      _olib_error_handler("%pB: access beyond end of merged section (%ld)", sec->owner, static_cast<long>(offset));
    return secinfo->first_str != nullptr ? sec->size : 0;
  }
  sec_merge_hash *htab = secinfo->htab;
  const unsigned entsize = htab->entsize;
  const uint8_t *contents = secinfo->contents;
  uint64_t start;
  if (htab->strings) {
    if (entsize == 1) {
      start = offset;
      while (start > 0 && contents[start - 1] != 0) --start;
    } else {
      start = offset / entsize * entsize;
      while (start >= entsize && !all_zero(contents + start - entsize, entsize)) start -= entsize;
    }
  } else {
    start = offset / entsize * entsize;
  }
  sec_merge_hash_entry *entry = sec_merge_hash_lookup(htab, contents + start, 0, false);
  if (entry == nullptr) {
    // Only an offset in the padding after a string gets here: it maps
    // relative to the table's first entity, the empty string.
    if (!htab->strings || contents[start] != 0 || htab->first == nullptr) _olib_abort("merge", __LINE__, __func__);
    entry = htab->first;
    start = (offset / entsize + 1) * entsize - entry->len;
  }
  *psec = entry->secinfo->sec;
  return entry->u.index + (offset - start);
}

bool _olib_write_merged_section(olib *output, olib_section *sec, void *psecinfo) {
  auto *secinfo = static_cast<sec_merge_sec_info *>(psecinfo);
  if (secinfo == nullptr) return false;
  if (secinfo->first_str == nullptr) return true;

  olib_section *osec = sec->output_section;
  uint8_t *contents = nullptr;
  uint64_t pos = 0;
  bool compressing = false;
  contents = _olib_elf_section_compress_buffer(osec, &compressing);
  if (compressing) {
    if (contents == nullptr || (osec->flags & SEC_ELF_TO_COMPRESS) == 0) _olib_abort("merge", __LINE__, __func__);
    contents += sec->output_offset;
  } else {
    contents = nullptr;
  }
  if (contents == nullptr &&
      olib_seek(output, static_cast<int64_t>(osec->filepos + static_cast<int64_t>(sec->output_offset)), SEEK_SET) != 0)
    return false;

  const unsigned power = osec->alignment_power * olib_octets_per_byte(output, osec);
  uint64_t pad_len = power == 0 ? 16 : uint64_t{1} << (power > 16 ? 16 : power);
  std::vector<uint8_t> pad(pad_len, 0);

  auto emit = [&](const void *data, uint64_t len) {
    if (len == 0) return true;
    if (contents != nullptr) {
      std::memcpy(contents + pos, data, len);
    } else if (olib_bwrite(data, static_cast<int64_t>(len), output) != static_cast<int64_t>(len)) {
      return false;
    }
    pos += len;
    return true;
  };
  auto emit_padding = [&](uint64_t len) {
    while (len != 0) {
      const uint64_t n = std::min<uint64_t>(len, pad.size());
      if (!emit(pad.data(), n)) return false;
      len -= n;
    }
    return true;
  };

  for (sec_merge_hash_entry *e = secinfo->first_str; e != nullptr && e->secinfo == secinfo; e = e->next) {
    const uint64_t aligned = (pos + e->alignment - 1) & ~(uint64_t{e->alignment} - 1);
    OLIB_ASSERT(aligned - pos <= pad.size());
    if (!emit_padding(aligned - pos)) return false;
    if (!emit(e->root.string, e->len)) return false;
  }
  if (pos < sec->size && !emit_padding(sec->size - pos)) return false;
  return true;
}

void _olib_merge_sections_traverse(void *xsinfo, void (*fn)(olib_section *, void *), void *data) {
  for (auto *sinfo = static_cast<sec_merge_info *>(xsinfo); sinfo != nullptr; sinfo = sinfo->next) {
    // A group's sections are a ring until they are merged, a list after.
    sec_merge_sec_info *first = sinfo->chain;
    for (sec_merge_sec_info *secinfo = first; secinfo != nullptr; secinfo = secinfo->next) {
      fn(secinfo->sec, data);
      if (secinfo->next == first) break;
    }
  }
}

void _olib_merge_sections_free(void *xsinfo) {
  for (auto *sinfo = static_cast<sec_merge_info *>(xsinfo); sinfo != nullptr; sinfo = sinfo->next) {
    if (sinfo->htab == nullptr) continue;
    olib_hash_table_free(&sinfo->htab->table);
    std::free(sinfo->htab);
    sinfo->htab = nullptr;
  }
}
