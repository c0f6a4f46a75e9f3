// Complex relocations: symbols whose names are expressions (STT_RELC,
// STT_SRELC), evaluated by the final link, and the writer of
// self-describing relocation fields.
#pragma once
#include <cstdint>

#include "olib/elf/elf_link.h"

// Evaluates the expression at *CURSOR (advanced past what was read) for a
// relocation of INPUT at address DOT; LOCALS and SECTIONS are the input's
// local symbols and their sections.  False on failure (reported).
bool eval_symbol(uint64_t *result, const char **cursor, olib *input, olib_link_info *info, uint64_t dot,
                 elf_internal_sym *locals, uint64_t local_count, olib_section **sections, bool signed_p);

// Whether the value of the expression NAME (a complex symbol of INPUT)
// moves with the output's load address: it holds an address (or depends on
// one in a way no relocation can follow), rather than a constant or a
// difference of two addresses.  Answered before addresses are known.
bool _olib_elf_complex_symbol_moves(olib *input, olib_link_info *info, const char *name);

// The final link's step for a relocation REL of SECTION against a complex
// symbol (H, or local symbol R_SYMNDX): evaluates it and makes the symbol
// absolute with the result.
bool _olib_elf_resolve_complex_symbol(olib *input, olib_link_info *info, olib_section *section,
                                      const elf_internal_rela *rel, elf_internal_sym *locals, uint64_t local_count,
                                      olib_section **sections, uint64_t r_symndx, elf_link_hash_entry *h);

// Writes VALUE into the field the addend of REL describes (bit position,
// length, word and chunk sizes, bit numbering, signedness, truncation).
olib_reloc_status olib_elf_perform_complex_relocation(olib *input, olib_section *section, uint8_t *contents,
                                                      const elf_internal_rela *rel, uint64_t value);
