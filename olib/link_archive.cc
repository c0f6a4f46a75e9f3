// Pulling archive members into a generic link.
//
// Until the archive reader is built there is no symbol map to search: an
// archive without members links as nothing, any other is refused as having
// no map.
#include "olib/olib.h"
#include "olib/olib_link.h"

bool _olib_generic_link_add_archive_symbols(
    olib *archive, olib_link_info *,
    bool (*)(olib *member, olib_link_info *info, olib_link_hash_entry *entry, const char *name, bool *needed)) {
  if (archive->target->openr_next_archived_file(archive, nullptr) == nullptr) return true;
  olib_set_error(olib_error_no_armap);
  return false;
}
