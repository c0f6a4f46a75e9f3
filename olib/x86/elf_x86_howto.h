// One x86 relocation record, built from the psABI facts of its row: size in
// bytes of the field, bit size, pc-relative, overflow check and whether the
// addend lives in the field (REL) or in the record (RELA).
#pragma once
#include "olib/olib.h"

constexpr olib_howto x86_howto(uint32_t type, unsigned bytes, unsigned bits, bool pcrel, complain_overflow ovf,
                               bool inplace, olib_howto_special_function special, const char *name) {
  olib_howto h{};
  h.type = type;
  // The library's size codes: 0 one byte, 1 two, 2 four, 3 no field, 4 eight.
  h.size = bytes == 0 ? 3 : bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : 4;
  h.bitsize = bits;
  h.complain_on_overflow = ovf;
  h.pc_relative = pcrel;
  h.partial_inplace = inplace;
  h.pcrel_offset = pcrel;
  const uint64_t mask = bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
  h.src_mask = mask;
  h.dst_mask = mask;
  h.special_function = special;
  h.name = name;
  return h;
}
