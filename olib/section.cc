// Sections: the ordered list of an object's sections and the hash table
// that finds them by name, the four standard sections every object shares
// (common, undefined, absolute, indirect), section ids, creation (refused
// once an output's contents have begun to be written), lookup, iteration,
// sizes and contents.
//
// Several sections may share a name. Their table entries chain right after
// the first one created, newest first, so that the first created is found
// first and the others can be walked with olib_get_next_section_by_name.
//
// Sections are made far more often than they are looked up by name: a link
// reads every section of every input and asks an input for a few names. A
// section made "anyway" (as the readers make theirs) therefore waits off
// the chains, on the table's list of unchained entries, without its name
// hashed. The entries are hashed and chained, in the order they were made
// and just as they would have been at once, at the first lookup, walk or
// renaming: an input is asked for a few names, most of which it lacks, and
// comparing each with every unchained entry read all of the input's section
// records again for each name, long after they had left the cache. A small
// filter of the unchained names (two bits of a cheap hash for each) answers
// most of those lookups for a name the input lacks without chaining at all:
// the entries stay off the chains until a name that may be theirs is asked
// for, and then go on them in the order they were made, as before.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "olib/hash.h"
#include "olib/olib.h"
#include "support/objalloc.h"

namespace {

#define STD_SECTION_SYMBOL(index, sec_name) \
  {nullptr, sec_name, 0, SYM_SECTION_SYM, &_olib_std_section[index], {nullptr}}

olib_symbol global_syms[4] = {
    STD_SECTION_SYMBOL(0, "*COM*"),
    STD_SECTION_SYMBOL(1, "*UND*"),
    STD_SECTION_SYMBOL(2, "*ABS*"),
    STD_SECTION_SYMBOL(3, "*IND*"),
};

constexpr olib_section make_std_section(int index, const char *sec_name, uint32_t flags) {
  olib_section sec{};
  sec.name = sec_name;
  sec.id = static_cast<uint32_t>(index);
  sec.flags = flags;
  sec.gc_mark = 1;
  sec.output_section = &_olib_std_section[index];
  sec.symbol = &global_syms[index];
  sec.symbol_slot_set = 1;
  return sec;
}

bool is_std_name(const char *name) {
  return std::strcmp(name, "*ABS*") == 0 || std::strcmp(name, "*COM*") == 0 || std::strcmp(name, "*UND*") == 0 ||
         std::strcmp(name, "*IND*") == 0;
}

section_hash_entry *section_entry(olib_hash_entry *entry) { return reinterpret_cast<section_hash_entry *>(entry); }

// The most sections a bucket of a table sized for a reader's count holds on
// average before the table grows again (see olib_section_table_reserve).
constexpr uint32_t most_per_bucket = 8;

void unfreeze_if_crowded(olib_hash_table *table) {
  if (table->frozen && table->count > most_per_bucket * table->size) table->frozen = 0;
}

// Puts an unchained ENTRY on its chain: after the first entry of its name,
// or in the place of one that holds no section (its maker failed), or as
// the first of its name.
void chain_made_entry(olib_hash_table *table, olib_hash_entry *entry) {
  const uint64_t hash = olib_hash_string(entry->string, nullptr);
  entry->hash = hash;
  for (olib_hash_entry **link = &table->table[hash % table->size]; *link != nullptr; link = &(*link)->next) {
    olib_hash_entry *first = *link;
    if (first->hash != hash || std::strcmp(first->string, entry->string) != 0) continue;
    if (section_entry(first)->section.name == nullptr) {
      entry->next = first->next;
      *link = entry;
    } else {
      entry->next = first->next;
      first->next = entry;
    }
    return;
  }
  unfreeze_if_crowded(table);
  olib_hash_chain_entry(table, entry, entry->string, hash);
}

// A hash of NAME for the filter of unchained names, from its length and its
// first and last eight bytes: section names differ mostly at their ends, and
// a name that differs only in its middle merely passes the filter.
uint64_t filter_hash(const char *name) {
  const size_t len = std::strlen(name);
  uint64_t head = 0, tail = 0;
  if (len >= 8) {
    std::memcpy(&head, name, 8);
    std::memcpy(&tail, name + len - 8, 8);
  } else {
    for (size_t i = 0; i < len; i++) head |= uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
  }
  const uint64_t h = (head * 0xff51afd7ed558ccdu) ^ (tail * 0xc4ceb9fe1a85ec53u) ^ (len * 0x9e3779b97f4a7c15u);
  return h ^ (h >> 29);
}

constexpr unsigned filter_bits = sizeof(olib_hash_table::unchained_names) * 8;

void filter_add(olib_hash_table *table, const char *name) {
  const uint64_t h = filter_hash(name);
  const uint64_t a = h % filter_bits, b = (h >> 32) % filter_bits;
  table->unchained_names[a / 64] |= uint64_t{1} << (a % 64);
  table->unchained_names[b / 64] |= uint64_t{1} << (b % 64);
}

// False when no unchained entry of TABLE may be named NAME.
bool filter_may_hold(const olib_hash_table *table, const char *name) {
  const uint64_t h = filter_hash(name);
  const uint64_t a = h % filter_bits, b = (h >> 32) % filter_bits;
  return (table->unchained_names[a / 64] >> (a % 64) & 1) != 0 && (table->unchained_names[b / 64] >> (b % 64) & 1) != 0;
}

void chain_unchained(olib_hash_table *table) {
  olib_hash_entry *entry = table->unchained_first;
  table->unchained_first = nullptr;
  table->unchained_last = nullptr;
  std::memset(table->unchained_names, 0, sizeof table->unchained_names);
  while (entry != nullptr) {
    olib_hash_entry *next = entry->next;
    chain_made_entry(table, entry);
    entry = next;
  }
}

// How many lookups of a table may walk its unchained entries rather than
// chain them: an input is asked for a name it has (its stack note) and a
// few the filter lets through by mistake, each a walk comparing the names'
// first bytes; chaining hashes every name.
constexpr uint32_t most_unchained_scans = 4;

// The entry of NAME, made when CREATE and there is none. A lookup that only
// finds (FIRST_ONLY: the caller wants no other entry of the name) may leave
// the unchained entries off the chains: every chained entry is older than
// every unchained one, so the oldest of the name is the chained one, if
// any, else the first unchained one. Any other name finds the same entry
// whether or not the unchained ones join the chains first.
section_hash_entry *lookup_entry(olib *obj, const char *name, bool create, bool first_only = false) {
  olib_hash_table *table = &obj->section_table;
  if (table->unchained_first != nullptr && (create || filter_may_hold(table, name))) {
    if (first_only && !create && table->unchained_scans < most_unchained_scans) {
      if (table->count != 0)
        if (olib_hash_entry *chained = olib_hash_lookup(table, name, false, false)) return section_entry(chained);
      table->unchained_scans++;
      // Most names differ in their first two bytes, which are compared here.
      for (olib_hash_entry *e = table->unchained_first; e != nullptr; e = e->next) {
        const char *s = e->string;
        if (s[0] == name[0] && (name[0] == '\0' || (s[1] == name[1] && std::strcmp(s, name) == 0)))
          return section_entry(e);
      }
      return nullptr;
    }
    chain_unchained(table);
  }
  if (create) unfreeze_if_crowded(table);
  return section_entry(olib_hash_lookup(table, name, create, false));
}

// Chains the unchained entries of SEC's table, for a walk along its chain.
void chain_owner_table(const olib_section *sec) {
  if (sec->owner != nullptr && sec->owner->section_table.unchained_first != nullptr)
    chain_unchained(&sec->owner->section_table);
}

section_hash_entry *entry_of(olib_section *sec) {
  return reinterpret_cast<section_hash_entry *>(reinterpret_cast<char *>(sec) -
                                                offsetof(section_hash_entry, section));
}

constexpr uintptr_t cache_line = 64;

// Bytes to skip at P so that an entry placed there has its section record
// begin a cache line.
uintptr_t pad_before_entry(const char *p) {
  constexpr uintptr_t record_at = offsetof(section_hash_entry, section) % cache_line;
  return (cache_line - record_at - reinterpret_cast<uintptr_t>(p)) & (cache_line - 1);
}

// How many entries fit in SPACE bytes from P, the first one aligned.
uint64_t entries_fitting(const char *p, uint64_t space) {
  const uintptr_t pad = pad_before_entry(p);
  return space < pad ? 0 : (space - pad) / sizeof(section_hash_entry);
}

// Places a new entry so that its section record begins a cache line: the
// fields every pass over the sections reads (name, next, flags, output
// section, owner, format data, size, output offset) then come in one line
// and the rest of the hot ones in the next. While the entry's size is a
// multiple of a line (256 bytes), consecutive entries stay aligned without
// padding: only the first of a pool chunk and one after a bucket array skip
// a few bytes. The pool's current chunk is filled first, then the room set
// aside for the object's sections, then new chunks.
section_hash_entry *allocate_entry(olib_hash_table *table) {
  objalloc *pool = table->memory;
  if (entries_fitting(pool->current_ptr, pool->current_space) != 0) {
    if (const uintptr_t pad = pad_before_entry(pool->current_ptr); pad != 0) objalloc_alloc(pool, pad);
    return static_cast<section_hash_entry *>(olib_hash_allocate(table, sizeof(section_hash_entry)));
  }
  if (entries_fitting(table->reserve, table->reserve_left) != 0) {
    const uintptr_t pad = pad_before_entry(table->reserve);
    auto *entry = reinterpret_cast<section_hash_entry *>(table->reserve + pad);
    table->reserve += pad + sizeof(section_hash_entry);
    table->reserve_left -= static_cast<uint32_t>(pad + sizeof(section_hash_entry));
    return entry;
  }
  // A new chunk: its start is only malloc-aligned, so take room to align.
  const unsigned room = sizeof(section_hash_entry) + cache_line - OBJALLOC_ALIGN;
  auto *block = static_cast<char *>(olib_hash_allocate(table, room));
  if (block == nullptr) return nullptr;
  return reinterpret_cast<section_hash_entry *>(block + pad_before_entry(block));
}

bool writable(const olib *obj) { return obj->direction == write_direction || obj->direction == both_direction; }

}  // namespace

constinit olib_section _olib_std_section[4] = {
    make_std_section(0, "*COM*", SEC_IS_COMMON),
    make_std_section(1, "*UND*", 0),
    make_std_section(2, "*ABS*", 0),
    make_std_section(3, "*IND*", 0),
};

unsigned int _olib_section_id = 0x10;

olib_hash_entry *olib_section_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string) {
  if (entry == nullptr) {
    section_hash_entry *fresh = allocate_entry(table);
    if (fresh == nullptr) return nullptr;
    entry = &fresh->root;
  }
  entry = olib_hash_newfunc(entry, table, string);
  if (entry != nullptr) std::memset(&section_entry(entry)->section, 0, sizeof(olib_section));
  return entry;
}

olib_section *olib_section_init(olib *obj, olib_section *newsect) {
  newsect->id = _olib_section_id;
  newsect->index = obj->section_count;
  newsect->owner = obj;
  if (!obj->target->new_section_hook(obj, newsect)) return nullptr;
  _olib_section_id++;
  obj->section_count++;
  newsect->next = nullptr;
  newsect->prev = obj->section_last;
  if (obj->section_last != nullptr)
    obj->section_last->next = newsect;
  else
    obj->sections = newsect;
  obj->section_last = newsect;
  return newsect;
}

bool olib_section_table_reserve(olib *obj, unsigned count) {
  olib_hash_table *table = &obj->section_table;
  if (table->count != 0 || table->unchained_first != nullptr) return true;
  // A link looks an input's sections up by name only a few times, so the
  // table gets about one bucket for every four of them and keeps it while
  // they come, where growth would give it more buckets than sections: short
  // chains are not worth a large bucket array in every input.
  if (!olib_hash_table_presize(table, count / 6)) return false;
  table->frozen = 1;
  // What the current chunk and an earlier reserve still hold needs no block.
  const uint64_t have = entries_fitting(table->memory->current_ptr, table->memory->current_space) +
                        entries_fitting(table->reserve, table->reserve_left);
  if (count <= have) return true;
  const uint64_t bytes = (count - have) * sizeof(section_hash_entry) + cache_line - OBJALLOC_ALIGN;
  if (bytes > UINT32_MAX) return true;
  auto *block = static_cast<char *>(objalloc_alloc_apart(table->memory, bytes));
  if (block == nullptr) {
    olib_set_error(olib_error_no_memory);
    return false;
  }
  table->reserve = block;
  table->reserve_left = static_cast<uint32_t>(bytes);
  return true;
}

void olib_section_list_clear(olib *obj) {
  obj->sections = nullptr;
  obj->section_last = nullptr;
  obj->section_count = 0;
  std::memset(obj->section_table.table, 0, obj->section_table.size * sizeof(olib_hash_entry *));
  obj->section_table.count = 0;
  obj->section_table.unchained_first = nullptr;
  obj->section_table.unchained_last = nullptr;
  std::memset(obj->section_table.unchained_names, 0, sizeof obj->section_table.unchained_names);
  obj->section_table.unchained_scans = 0;
}

void olib_section_list_remove(olib *obj, olib_section *sec) {
  if (sec->prev != nullptr)
    sec->prev->next = sec->next;
  else
    obj->sections = sec->next;
  if (sec->next != nullptr)
    sec->next->prev = sec->prev;
  else
    obj->section_last = sec->prev;
}

olib_section_rare *olib_section_rare_make(olib_section *sec) {
  if (sec->rare == nullptr) {
    // A standard section has no owner: its record lives as long as it does.
    void *block = sec->owner != nullptr ? olib_zalloc(sec->owner, sizeof(olib_section_rare))
                                        : std::calloc(1, sizeof(olib_section_rare));
    if (block == nullptr) olib_set_error(olib_error_no_memory);
    sec->rare = static_cast<olib_section_rare *>(block);
  }
  return sec->rare;
}

olib_section *_olib_make_section_anyway(olib *obj, const char *name, uint32_t flags, bool section_symbol) {
  if (obj->output_has_begun) {
    olib_set_error(olib_error_invalid_operation);
    return nullptr;
  }
  // Unchained until a lookup needs it (a second section of a name then goes
  // right after the first one).
  olib_hash_table *table = &obj->section_table;
  section_hash_entry *fresh = allocate_entry(table);
  if (fresh == nullptr) return nullptr;
  std::memset(&fresh->section, 0, sizeof(olib_section));
  fresh->root.next = nullptr;
  fresh->root.string = name;
  fresh->root.hash = 0;
  if (table->unchained_last != nullptr)
    table->unchained_last->next = &fresh->root;
  else
    table->unchained_first = &fresh->root;
  table->unchained_last = &fresh->root;
  filter_add(table, name);
  olib_section *newsect = &fresh->section;
  newsect->flags = flags;
  newsect->name = name;
  if (!section_symbol) newsect->symbol_slot_set = 1;
  return olib_section_init(obj, newsect);
}

olib_section *olib_make_section_anyway_with_flags(olib *obj, const char *name, uint32_t flags) {
  return _olib_make_section_anyway(obj, name, flags, true);
}

olib_section *olib_make_section_anyway(olib *obj, const char *name) {
  return olib_make_section_anyway_with_flags(obj, name, SEC_NO_FLAGS);
}

olib_section *olib_make_section_with_flags(olib *obj, const char *name, uint32_t flags) {
  if (obj == nullptr || name == nullptr || obj->output_has_begun) {
    olib_set_error(olib_error_invalid_operation);
    return nullptr;
  }
  if (is_std_name(name)) return nullptr;
  section_hash_entry *sh = lookup_entry(obj, name, true);
  if (sh == nullptr) return nullptr;
  olib_section *newsect = &sh->section;
  if (newsect->name != nullptr) return nullptr;
  newsect->name = name;
  newsect->flags = flags;
  return olib_section_init(obj, newsect);
}

olib_section *olib_make_section(olib *obj, const char *name) {
  return olib_make_section_with_flags(obj, name, SEC_NO_FLAGS);
}

olib_section *olib_make_section_old_way(olib *obj, const char *name) {
  if (obj->output_has_begun) {
    olib_set_error(olib_error_invalid_operation);
    return nullptr;
  }
  olib_section *std_sec = nullptr;
  if (std::strcmp(name, "*ABS*") == 0)
    std_sec = olib_abs_section_ptr;
  else if (std::strcmp(name, "*COM*") == 0)
    std_sec = olib_com_section_ptr;
  else if (std::strcmp(name, "*UND*") == 0)
    std_sec = olib_und_section_ptr;
  else if (std::strcmp(name, "*IND*") == 0)
    std_sec = olib_ind_section_ptr;
  if (std_sec != nullptr) return obj->target->new_section_hook(obj, std_sec) ? std_sec : nullptr;
  section_hash_entry *sh = lookup_entry(obj, name, true);
  if (sh == nullptr) return nullptr;
  olib_section *newsect = &sh->section;
  if (newsect->name != nullptr) return newsect;
  newsect->name = name;
  return olib_section_init(obj, newsect);
}

olib_section *olib_get_section_by_name(olib *obj, const char *name) {
  section_hash_entry *sh = lookup_entry(obj, name, false, true);
  return sh != nullptr ? &sh->section : nullptr;
}

olib_section *olib_get_next_section_by_name(olib *obj, olib_section *sec) {
  chain_owner_table(sec);
  section_hash_entry *sh = entry_of(sec);
  const char *name = sec->name;
  const uint64_t hash = sh->root.hash;
  for (olib_hash_entry *e = sh->root.next; e != nullptr; e = e->next) {
    if (e->hash == hash && std::strcmp(e->string, name) == 0) return &section_entry(e)->section;
  }
  if (obj != nullptr) {
    for (olib *input = obj->link_next; input != nullptr; input = input->link_next) {
      if (olib_section *found = olib_get_section_by_name(input, name)) return found;
    }
  }
  return nullptr;
}

olib_section *olib_get_section_by_name_if(olib *obj, const char *name,
                                          bool (*func)(olib *obj, olib_section *sec, void *data), void *data) {
  if (name == nullptr) return nullptr;
  section_hash_entry *sh = lookup_entry(obj, name, false);
  if (sh == nullptr) return nullptr;
  const uint64_t hash = sh->root.hash;
  for (olib_hash_entry *e = &sh->root; e != nullptr; e = e->next) {
    if (e->hash == hash && std::strcmp(e->string, name) == 0 && func(obj, &section_entry(e)->section, data))
      return &section_entry(e)->section;
  }
  return nullptr;
}

olib_section *olib_get_linker_section(olib *obj, const char *name) {
  return olib_get_section_by_name_if(
      obj, name, [](olib *, olib_section *sec, void *) { return (sec->flags & SEC_LINKER_CREATED) != 0; }, nullptr);
}

char *olib_get_unique_section_name(olib *obj, const char *templat, int *count) {
  const size_t len = std::strlen(templat);
  char *sname = static_cast<char *>(olib_malloc(len + 8));
  if (sname == nullptr) return nullptr;
  int num = count != nullptr ? *count : 1;
  for (;;) {
    if (num > 999999) _olib_abort("section", __LINE__, "olib_get_unique_section_name");
    std::snprintf(sname, len + 8, "%s.%d", templat, num++);
    if (olib_get_section_by_name(obj, sname) == nullptr) break;
  }
  if (count != nullptr) *count = num;
  return sname;
}

void olib_map_over_sections(olib *obj, void (*func)(olib *obj, olib_section *sec, void *data), void *data) {
  unsigned visited = 0;
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next, visited++) func(obj, sec, data);
  if (visited != obj->section_count) _olib_abort("section", __LINE__, "olib_map_over_sections");
}

olib_section *olib_sections_find_if(olib *obj, bool (*func)(olib *obj, olib_section *sec, void *data),
                                    void *data) {
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    if (func(obj, sec, data)) return sec;
  }
  return nullptr;
}

bool olib_set_section_flags(olib_section *sec, uint32_t flags) {
  sec->flags = flags;
  return true;
}

bool olib_set_section_size(olib_section *sec, uint64_t size) {
  if (sec->owner == nullptr || sec->owner->output_has_begun) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  sec->size = size;
  return true;
}

bool olib_set_section_contents(olib *obj, olib_section *sec, const void *data, int64_t offset, uint64_t count) {
  if ((sec->flags & SEC_HAS_CONTENTS) == 0) {
    olib_set_error(olib_error_no_contents);
    return false;
  }
  const uint64_t start = static_cast<uint64_t>(offset);
  if (offset < 0 || start > sec->size || count > sec->size || start + count > sec->size) {
    olib_set_error(olib_error_bad_value);
    return false;
  }
  if (!writable(obj)) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  if (sec->contents != nullptr && data != sec->contents + start && count != 0)
    std::memmove(sec->contents + start, data, count);
  if (obj->target->set_section_contents(obj, sec, data, offset, count)) {
    obj->output_has_begun = 1;
    return true;
  }
  return false;
}

bool olib_get_section_contents(olib *obj, olib_section *sec, void *buffer, int64_t offset, uint64_t count) {
  if ((sec->flags & SEC_CONSTRUCTOR) != 0) {
    std::memset(buffer, 0, count);
    return true;
  }
  const uint64_t limit = writable(obj) ? sec->size : olib_get_section_limit_octets(obj, sec);
  const uint64_t start = static_cast<uint64_t>(offset);
  if (offset < 0 || start > limit || count > limit || start + count > limit) {
    olib_set_error(olib_error_bad_value);
    return false;
  }
  if (count == 0) return true;
  if ((sec->flags & SEC_HAS_CONTENTS) == 0) {
    std::memset(buffer, 0, count);
    return true;
  }
  // A compressed section is read as its size, its relocations and its
  // users see it: uncompressed. The whole of it is decompressed once and
  // kept.
  if (sec->compress_status == DECOMPRESS_SECTION_SIZED) {
    auto *whole = static_cast<uint8_t *>(olib_alloc(obj, sec->size));
    if (whole == nullptr || !olib_get_full_section_contents(obj, sec, &whole)) return false;
    olib_cache_section_contents(sec, whole);
  }
  if ((sec->flags & SEC_IN_MEMORY) != 0) {
    if (sec->contents == nullptr) {
      sec->flags &= ~SEC_IN_MEMORY;
      olib_set_error(olib_error_invalid_operation);
      return false;
    }
    std::memmove(buffer, sec->contents + start, count);
    return true;
  }
  return obj->target->get_section_contents(obj, sec, buffer, offset, count);
}

// Sizes come from the headers of the file: one that runs past its end is
// refused before memory is asked for it. A compressed section's size is
// its uncompressed one, which its decompression bounds.
bool _olib_section_contents_in_file(olib *obj, const olib_section *sec, uint64_t size) {
  if (size == 0 || (sec->flags & SEC_IN_MEMORY) != 0 || sec->compress_status != COMPRESS_SECTION_NONE) return true;
  const uint64_t file_size = olib_get_file_size(obj);
  const uint64_t pos = static_cast<uint64_t>(sec->filepos);
  if (sec->filepos >= 0 && pos <= file_size && size <= file_size - pos) return true;
  olib_set_error(olib_error_file_truncated);
  return false;
}

bool olib_malloc_and_get_section(olib *obj, olib_section *sec, uint8_t **buf) {
  *buf = nullptr;
  return olib_get_full_section_contents(obj, sec, buf);
}

void olib_rename_section(olib_section *sec, const char *newname) {
  chain_owner_table(sec);
  sec->name = newname;
  olib_hash_rename(&sec->owner->section_table, newname, &entry_of(sec)->root);
}

bool _olib_generic_new_section_hook(olib *obj, olib_section *sec) {
  olib_symbol *sym = obj->target->make_empty_symbol(obj);
  if (sym == nullptr) return false;
  sym->name = sec->name;
  sym->value = 0;
  sym->flags = SYM_SECTION_SYM;
  sym->section = sec;
  sec->symbol = sym;
  sec->symbol_slot_set = 1;
  return true;
}

bool olib_generic_is_group_section(olib *, const olib_section *) { return false; }
const char *olib_generic_group_name(olib *, const olib_section *) { return nullptr; }
bool olib_generic_discard_group(olib *, olib_section *) { return true; }

bool _olib_nowrite_set_section_contents(olib *, olib_section *, const void *, int64_t, uint64_t) {
  olib_set_error(olib_error_invalid_operation);
  return false;
}
