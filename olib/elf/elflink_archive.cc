// Archive input for ELF links (waiting for the archive reader's map).
#include "olib/elf/elflink_private.h"

bool elf_link_add_archive_symbols(olib *, olib_link_info *) {
  olib_set_error(olib_error_wrong_format);
  return false;
}

elf_link_hash_entry *_olib_elf_archive_symbol_lookup(olib *, olib_link_info *info, const char *name) {
  return elf_link_hash_lookup(elf_hash_table(info), name, false, false, true);
}
