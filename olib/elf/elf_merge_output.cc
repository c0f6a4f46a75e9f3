// What section merging needs to know of an ELF output section: whether it is
// being compressed (its header has no file offset yet, and the contents are
// gathered in a buffer to be compressed at the end) and that buffer.
#include "olib/elf/elf_olib.h"

uint8_t *_olib_elf_section_compress_buffer(olib_section *osec, bool *compressing) {
  *compressing = false;
  if (osec == nullptr || osec->owner == nullptr || !olib_is_elf(osec->owner) || osec->format_data == nullptr)
    return nullptr;
  const elf_internal_shdr &hdr = elf_section_data_of(osec)->this_hdr;
  if (hdr.sh_offset != ~uint64_t{0}) return nullptr;
  *compressing = true;
  return hdr.contents;
}
