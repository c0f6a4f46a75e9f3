// Pulling archive members into a generic link by the archive's symbol map.
//
// Passes over the map repeat while a pass pulled in a member that left new
// undefined symbols: a member needed only because another pulled member
// refers to it is found on a later pass. Symbols already settled (defined,
// or belonging to a member already pulled) are skipped through a byte per
// map entry.
#include <cstring>
#include <vector>

#include "olib/olib.h"
#include "olib/olib_link.h"

bool _olib_generic_link_add_archive_symbols(
    olib *archive, olib_link_info *info,
    bool (*check)(olib *member, olib_link_info *info, olib_link_hash_entry *entry, const char *name,
                  bool *needed)) {
  if (!olib_has_map(archive)) {
    // An empty archive needs no map; one whose first member cannot be
    // opened is not empty, and says why.
    if (olib_openr_next_archived_file(archive, nullptr) == nullptr)
      return olib_get_error() == olib_error_no_more_archived_files;
    olib_set_error(olib_error_no_armap);
    return false;
  }
  archive_state *state = olib_ardata(archive);
  const uint64_t count = state != nullptr ? state->symdef_count : 0;
  if (count == 0) return true;
  const map_symbol *arsyms = state->symdefs;
  std::vector<uint8_t> included;
  if (count > included.max_size()) {
    olib_set_error(olib_error_no_memory);
    return false;
  }
  included.assign(static_cast<size_t>(count), 0);

  bool loop;
  do {
    loop = false;
    int64_t last_ar_offset = -1;
    bool needed = false;
    olib *element = nullptr;
    for (uint64_t indx = 0; indx < count; indx++) {
      const map_symbol *arsym = &arsyms[indx];
      if (included[indx]) continue;
      if (needed && static_cast<int64_t>(arsym->file_offset) == last_ar_offset) {
        included[indx] = 1;
        continue;
      }
      if (arsym->name == nullptr) return false;
      olib_link_hash_entry *h = olib_link_hash_lookup(info->hash, arsym->name, false, false, true);
      if (h == nullptr && info->auto_import != 0 && std::strncmp(arsym->name, "__imp_", 6) == 0)
        h = olib_link_hash_lookup(info->hash, arsym->name + 6, false, false, true);
      if (h == nullptr) continue;
      if (h->type != olib_link_hash_undefined && h->type != olib_link_hash_common) {
        // An undefined weak reference does not pull; a definition settles it.
        if (h->type != olib_link_hash_undefweak) included[indx] = 1;
        continue;
      }
      if (last_ar_offset != static_cast<int64_t>(arsym->file_offset)) {
        last_ar_offset = static_cast<int64_t>(arsym->file_offset);
        element = _olib_get_elt_at_filepos(archive, last_ar_offset);
        if (element == nullptr || !olib_check_format(element, olib_object)) return false;
      }
      olib_link_hash_entry *undefs_tail = info->hash->undefs_tail;
      if (!check(element, info, h, arsym->name, &needed)) return false;
      if (needed) {
        // Every symbol of this member seen so far in this pass is settled.
        uint64_t mark = indx;
        do {
          included[mark] = 1;
          if (mark == 0) break;
          --mark;
        } while (static_cast<int64_t>(arsyms[mark].file_offset) == last_ar_offset);
        if (undefs_tail != info->hash->undefs_tail) loop = true;
      }
    }
  } while (loop);
  return true;
}
