// What the machine back ends share about the relocations a relocatable
// link keeps (elflink_outrelocs.cc).
#pragma once
#include "olib/elf/elf_link.h"

// A relocation of debugging data against a section the link discarded is
// removed outright in a relocatable link, rather than kept as a none
// relocation: REL's entry leaves the relocations from REL to *RELEND (the
// later ones move down), the input section's count and its relocation
// section shrink by one, and so does the output section's, which keeps at
// least one entry.  True when it was removed: the caller visits REL again.
bool _olib_elf_drop_discarded_debug_reloc(olib_link_info *info, olib_section *input_section, elf_internal_rela *rel,
                                          elf_internal_rela **relend);

// The handling every back end shares of a relocation against a symbol SEC
// of a section the link discarded: the field is cleared and the relocation
// becomes a none relocation, or is removed as above.  True when SEC is such
// a section; *REL is then where the caller's loop goes on from (one before
// the next relocation to visit).
// Inline as far as the first test: every relocation a link applies asks,
// and nearly all go on.
bool _olib_elf_clear_discarded_reloc(olib_link_info *info, const olib_howto *howto, olib *input,
                                     olib_section *input_section, uint8_t *contents, olib_section *sec,
                                     elf_internal_rela **rel, elf_internal_rela **relend);
inline bool _olib_elf_discarded_reloc(olib_link_info *info, const olib_howto *howto, olib *input,
                                      olib_section *input_section, uint8_t *contents, olib_section *sec,
                                      elf_internal_rela **rel, elf_internal_rela **relend) {
  // A discarded section's output section is the absolute one.
  if (sec == nullptr || sec->output_section == nullptr || !olib_is_abs_section(sec->output_section)) return false;
  return _olib_elf_clear_discarded_reloc(info, howto, input, input_section, contents, sec, rel, relend);
}
