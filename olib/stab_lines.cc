// Source positions from stabs: the file, function and line of an address,
// read from a .stab section and its string section.
//
// The first lookup builds an index of the stabs: one entry per function and
// per source file without functions, sorted by start address, each pointing
// at its first stab. A lookup finds the entry covering the address and walks
// its line stabs; the last position found is cached so that lookups in
// address order continue where the previous one stopped.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "olib/olib.h"

namespace {

// A stab is 12 bytes: a 32-bit string index, a type byte, a 16-bit description holding the line
// number at offset 6, and a 32-bit value.
constexpr unsigned STABSIZE = 12;
constexpr unsigned STRDXOFF = 0;
constexpr unsigned TYPEOFF = 4;
constexpr unsigned DESCOFF = 6;
constexpr unsigned VALOFF = 8;

// N_UNDF heads a unit and its value gives the length of the unit's strings. N_SO names a source
// file, N_SOL an included one, N_FUN a function; the last three carry line numbers.
constexpr uint8_t N_UNDF = 0;
constexpr uint8_t N_SO = 0x64;
constexpr uint8_t N_SOL = 0x84;
constexpr uint8_t N_FUN = 0x24;
constexpr uint8_t N_SLINE = 0x44;
constexpr uint8_t N_DSLINE = 0x46;
constexpr uint8_t N_BSLINE = 0x48;

}  // namespace

// str is the base of the unit's strings, which string indexes in its stabs count from.
// function_name is null for a file without functions; otherwise it points into the string section
// and is not const because a lookup cuts it at the colon.
struct olib_stab_index_entry {
  uint64_t val;
  const uint8_t *stab;
  const char *str;
  const char *directory_name;
  const char *file_name;
  char *function_name;
  int idx;
};

// Kept behind the caller's pinfo between lookups and allocated from the object. The cached fields
// belong together: they are set at the same line stab and let a walk resume there.
struct olib_stab_find_info {
  olib_section *stabsec;
  olib_section *strsec;
  uint8_t *stabs;
  char *strs;
  olib_stab_index_entry *indextable;
  int32_t indextablesize;
  olib_stab_index_entry *cached_indexentry;
  uint64_t cached_offset;
  const uint8_t *cached_stab;
  const char *cached_file_name;
  char *filename;  // last composed directory + file name
  // Whether reading the stabs failed: every later lookup (one per message
  // that names a source position) fails at once, without reading them, and
  // saying so, again.
  bool unreadable;
};

// Equal addresses fall back to the order of creation, so the sorted order does not depend on how
// std::sort treats ties.
bool cmpindexentry(const olib_stab_index_entry &a, const olib_stab_index_entry &b) {
  if (a.val != b.val) return a.val < b.val;
  return a.idx < b.idx;
}

namespace {

uint64_t section_bytes(const olib_section *sec) { return sec->rawsize != 0 ? sec->rawsize : sec->size; }

// The name a stab's string index denotes within its unit, or null when it
// lies outside the strings.
const char *name_at(const olib_stab_find_info *info, uint64_t strsize, const char *str, uint64_t strx) {
  const char *end = info->strs + strsize;
  // The index is compared with the bytes left, so no pointer outside the strings is formed. A
  // result is terminated because read_stabs puts a zero in the last byte.
  if (str < info->strs || str >= end || strx >= static_cast<uint64_t>(end - str)) return nullptr;
  return str + strx;
}

// Patches the stabs in memory, so build_index must run afterwards to see final addresses. Entries
// without a howto, or with an empty destination mask, are skipped.
bool relocate_stabs(olib *obj, olib_symbol **symbols, olib_stab_find_info *info, uint64_t stabsize) {
  const int64_t bound = olib_get_reloc_upper_bound(obj, info->stabsec);
  if (bound < 0) return false;
  std::vector<olib_reloc *> relocs(static_cast<size_t>(bound) / sizeof(olib_reloc *) + 1, nullptr);
  const int64_t count = olib_canonicalize_reloc(obj, info->stabsec, relocs.data(), symbols);
  if (count < 0) return false;
  for (int64_t i = 0; i < count; i++) {
    olib_reloc *r = relocs[static_cast<size_t>(i)];
    const olib_howto *howto = r->howto;
    if (howto == nullptr) continue;
    if (howto->dst_mask == 0) continue;
    const uint64_t octets = r->address * olib_octets_per_byte(obj, info->stabsec);
    // Plain absolute 32-bit relocations are handled and others fail the whole read. The last two
    // tests keep the four-byte field inside the stabs without overflowing.
    if (howto->size != 2 || howto->bitsize != 32 || howto->rightshift != 0 || howto->bitpos != 0 ||
        howto->pc_relative || howto->dst_mask != 0xffffffff || octets > stabsize || stabsize - octets < 4) {
      _olib_error_handler("unsupported .stab relocation");
      olib_set_error(olib_error_invalid_operation);
      return false;
    }
    uint8_t *field = info->stabs + octets;
    const olib_symbol *sym = *r->sym_ptr_ptr;
    // With 0x10 in the field, a symbol value of 0x20, a section at 0x1000 and an addend of 4, the
    // result is 0x1034, given a source mask that covers the field.
    uint64_t v = obj->target->get_32(field) & howto->src_mask;
    v += sym->value + (sym->section != nullptr ? sym->section->vma : 0) + static_cast<uint64_t>(r->addend);
    obj->target->put_32(v, field);
  }
  return true;
}

// Builds the index of functions and function-less files.
bool build_index(olib *obj, olib_stab_find_info *info, uint64_t stabsize, uint64_t strsize) {
  const olib_target *t = obj->target;
  std::vector<olib_stab_index_entry> entries;
  const uint8_t *const end = info->stabs + stabsize;
  const char *str = info->strs;
  uint64_t unit_len = 0;
  const char *directory = nullptr;
  const char *file = nullptr;
  bool pending = false;
  olib_stab_index_entry pending_entry{};
  // Files an entry for a source file that turned out to have no function. Directory and file are
  // taken at this point, so it has to run before the next N_SO resets them.
  auto close_pending = [&]() {
    if (!pending) return;
    pending_entry.directory_name = directory;
    pending_entry.file_name = file;
    pending_entry.idx = static_cast<int>(entries.size());
    entries.push_back(pending_entry);
    pending = false;
  };
  for (const uint8_t *stab = info->stabs; stab < end; stab += STABSIZE) {
    const uint64_t strx = t->get_32(stab + STRDXOFF);
    const uint64_t value = t->get_32(stab + VALOFF);
    switch (stab[TYPEOFF]) {
      case N_UNDF: {
        // The base moves by the length of the previous unit, then this unit's length is
        // remembered. With lengths 100 and 50, the first unit's strings start at 0, the second's
        // at 100 and a third's at 150. A length beyond the remaining strings leaves the base in
        // place.
        const uint64_t remaining = strsize - static_cast<uint64_t>(str - info->strs);
        if (remaining >= unit_len) str += unit_len;
        unit_len = value;
        break;
      }
      case N_SO: {
        close_pending();
        directory = nullptr;
        const char *name = name_at(info, strsize, str, strx);
        // An N_SO without a name closes the current file and starts no new one.
        if (name == nullptr || *name == '\0') {
          file = nullptr;
          break;
        }
        file = name;
        pending = true;
        pending_entry = olib_stab_index_entry{value, stab, str, nullptr, nullptr, nullptr, 0};
        // Two N_SO stabs in a row give the directory and then the file; the second is consumed
        // here.
        if (stab + STABSIZE < end && stab[STABSIZE + TYPEOFF] == N_SO) {
          stab += STABSIZE;
          directory = file;
          file = name_at(info, strsize, str, t->get_32(stab + STRDXOFF));
        }
        break;
      }
      case N_SOL:
        file = name_at(info, strsize, str, strx);
        break;
      case N_FUN: {
        const char *name = name_at(info, strsize, str, strx);
        if (name == nullptr || *name == '\0') break;
        // A named function gives the file an entry of its own, so the pending one is dropped.
        pending = false;
        entries.push_back(olib_stab_index_entry{value, stab, str, directory, file, const_cast<char *>(name),
                                                static_cast<int>(entries.size())});
        break;
      }
      default:
        break;
    }
  }
  close_pending();
  if (entries.empty()) return true;
  // The sentinel lets the lookup read entry[1] for the last real entry: its value bounds the
  // address and its stab pointer ends the walk.
  entries.push_back(olib_stab_index_entry{~uint64_t{0}, end, str, nullptr, nullptr, nullptr,
                                          static_cast<int>(entries.size())});
  std::sort(entries.begin(), entries.end(), cmpindexentry);
  auto *table = static_cast<olib_stab_index_entry *>(olib_alloc(obj, entries.size() * sizeof(olib_stab_index_entry)));
  if (table == nullptr) return false;
  std::copy(entries.begin(), entries.end(), table);
  info->indextable = table;
  info->indextablesize = static_cast<int32_t>(entries.size());
  return true;
}

// Reads INFO's stabs and their strings from OBJ, relocated by SYMBOLS, and
// builds the index; true also when OBJ has no stabs to read.
bool read_stabs(olib *obj, olib_symbol **symbols, olib_stab_find_info *info) {
  info->stabsec = olib_get_section_by_name(obj, ".stab");
  info->strsec = olib_get_section_by_name(obj, ".stabstr");
  if (info->stabsec == nullptr || info->strsec == nullptr) {
    info->stabsec = olib_get_section_by_name(obj, "$QUELT_SYMBOLS$");
    info->strsec = olib_get_section_by_name(obj, "$QUELT_STRINGS$");
  }
  if (info->stabsec == nullptr || info->strsec == nullptr) {
    info->stabsec = info->strsec = nullptr;
    return true;
  }
  // Rounded down to whole stabs, so 30 bytes count as 24 and no loop reads a partial one.
  const uint64_t stabsize = section_bytes(info->stabsec) / STABSIZE * STABSIZE;
  const uint64_t strsize = section_bytes(info->strsec);
  if (stabsize == 0 || strsize == 0) return true;
  // Sizes read from a file cannot exceed the file: refuse before asking
  // for the memory.
  const uint64_t filesize = olib_get_file_size(obj);
  const auto from_file = [](const olib_section *sec) { return (sec->flags & SEC_IN_MEMORY) == 0; };
  // Sections held in memory are exempt, since their size is not bounded by the file, and a file
  // size of 0 turns the test off.
  if (filesize > 0 && ((from_file(info->stabsec) && stabsize > filesize) ||
                       (from_file(info->strsec) && strsize > filesize))) {
    olib_set_error(olib_error_file_truncated);
    return false;
  }
  info->stabs = static_cast<uint8_t *>(olib_alloc(obj, stabsize));
  info->strs = static_cast<char *>(olib_alloc(obj, strsize));
  if (info->stabs == nullptr || info->strs == nullptr) return false;
  if (!olib_get_section_contents(obj, info->stabsec, info->stabs, 0, stabsize) ||
      !olib_get_section_contents(obj, info->strsec, info->strs, 0, strsize))
    return false;
  info->strs[strsize - 1] = '\0';
  return relocate_stabs(obj, symbols, info, stabsize) && build_index(obj, info, stabsize, strsize);
}

}  // namespace

// Returns false for errors alone; without stabs or a covering entry it returns true and leaves
// found false. The info is stored in pinfo before the stabs are read, so a failure is remembered
// as well.
bool _olib_stab_section_find_nearest_line(olib *obj, olib_symbol **symbols, olib_section *section,
                                          uint64_t offset, bool *found, const char **filename,
                                          const char **functionname, unsigned *line, void **pinfo) {
  *found = false;
  *filename = obj->filename;
  *functionname = nullptr;
  *line = 0;
  auto *info = static_cast<olib_stab_find_info *>(*pinfo);
  if (info == nullptr) {
    info = static_cast<olib_stab_find_info *>(olib_zalloc(obj, sizeof(olib_stab_find_info)));
    if (info == nullptr) return false;
    *pinfo = info;
    if (!read_stabs(obj, symbols, info)) {
      info->unreadable = true;
      return false;
    }
  } else if (info->unreadable) {
    olib_set_error(olib_error_bad_value);
    return false;
  }
  if (info->indextable == nullptr) return true;

  const uint64_t address = offset + section->vma;
  olib_stab_index_entry *entry;
  const uint8_t *stab;
  const char *file_name;
  // The cache serves an address from the cached line up to the next entry. The walk restarts at
  // the cached stab itself, which sets the line number again.
  if (info->cached_indexentry != nullptr && info->cached_offset <= address &&
      address < info->cached_indexentry[1].val) {
    entry = info->cached_indexentry;
    stab = info->cached_stab;
    file_name = info->cached_file_name;
  } else {
    entry = nullptr;
    // With starts 0x100, 0x200 and the sentinel, address 0x250 gives mid = 1 and matches at once.
    // An address below the first start finds nothing. Among entries with equal starts, the last is
    // chosen.
    int low = 0, high = info->indextablesize - 1;
    while (low < high) {
      const int mid = (low + high) / 2;
      if (address >= info->indextable[mid].val && address < info->indextable[mid + 1].val) {
        entry = &info->indextable[mid];
        break;
      }
      if (info->indextable[mid].val > address)
        high = mid;
      else
        low = mid + 1;
    }
    if (entry == nullptr) return true;
    // The walk begins behind the entry's own stab, so that one does not count as the start of the
    // next function.
    stab = entry->stab + STABSIZE;
    file_name = entry->file_name;
  }

  const olib_target *t = obj->target;
  const uint8_t *const stop = entry[1].stab;
  bool saw_line = false, saw_func = false;
  const uint64_t strsize = section_bytes(info->strsec);
  for (; stab < stop; stab += STABSIZE) {
    const uint64_t value = t->get_32(stab + VALOFF);
    switch (stab[TYPEOFF]) {
      case N_SOL:
        if (value <= address) {
          file_name = name_at(info, strsize, entry->str, t->get_32(stab + STRDXOFF));
          *line = 0;
        }
        break;
      case N_SLINE:
      case N_DSLINE:
      case N_BSLINE: {
        // Line values count from the function's start if there is a function: 0x10 in a function
        // at 0x400 means 0x410. Otherwise they are addresses.
        const uint64_t val = value + (entry->function_name != nullptr ? entry->val : 0);
        // The first line stab is taken even when it lies beyond the address; after that, the last
        // one at or below it wins. With lines at 0x400, 0x410 and 0x420, address 0x414 gets the
        // one at 0x410.
        if (!saw_line || val <= address) {
          *line = static_cast<unsigned>(t->get_16(stab + DESCOFF));
          info->cached_stab = stab;
          info->cached_offset = val;
          info->cached_file_name = file_name;
          info->cached_indexentry = entry;
        }
        // Stepping to the last stab makes the loop increment reach stop and end the walk.
        if (val > address) stab = stop - STABSIZE;
        saw_line = true;
        break;
      }
      case N_FUN:
      case N_SO:
        // One such stab may pass before a line is seen, because a file entry with a directory has
        // its second N_SO here.
        if (saw_func || saw_line) stab = stop - STABSIZE;
        saw_func = true;
        break;
      default:
        break;
    }
  }

  *found = true;
  const char *directory = entry->directory_name;
  // An absolute name, or one without a directory, is returned as it is. Otherwise the two are
  // joined, and the previous result is reused when it matches; its tail is compared only after the
  // directory prefix has matched.
  if (file_name == nullptr || file_name[0] == '/' || directory == nullptr) {
    *filename = file_name;
  } else {
    const size_t dirlen = std::strlen(directory);
    if (info->filename == nullptr || std::strncmp(info->filename, directory, dirlen) != 0 ||
        std::strcmp(info->filename + dirlen, file_name) != 0) {
      const size_t len = dirlen + std::strlen(file_name) + 1;
      info->filename = static_cast<char *>(olib_alloc(obj, len));
      if (info->filename == nullptr) return false;
      std::memcpy(info->filename, directory, dirlen);
      std::strcpy(info->filename + dirlen, file_name);
    }
    *filename = info->filename;
  }
  if (entry->function_name != nullptr) {
    // The cut is made in the string itself, so "main:F1" stays "main" for later lookups.
    if (char *colon = std::strchr(entry->function_name, ':')) *colon = '\0';
    *functionname = entry->function_name;
  }
  return true;
}
