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
