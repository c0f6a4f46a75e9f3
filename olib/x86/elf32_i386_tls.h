// i386 TLS model transitions and their code checks (REL relocations: the
// addend is in the field).
#pragma once
#include "olib/x86/elf_x86_link.h"

// Whether R_TYPE reaches its symbol in the TLS block (an access, an
// offset, a module or a descriptor).
bool elf_i386_tls_reloc_p(unsigned r_type);
// Whether a relocation that is no TLS access takes its symbol's address:
// all but the empty one and the symbol-size one.
inline bool elf_i386_takes_address(unsigned r_type) {
  return r_type != x86_rtype::R_386_NONE && r_type != x86_rtype::R_386_SIZE32;
}
bool elf_i386_tls_transition(olib_link_info *info, olib *input, olib_section *sec, const uint8_t *contents,
                             uint64_t size, unsigned *r_type, unsigned tls_type, const elf_internal_rela *rel,
                             const elf_internal_rela *rel_end, elf_link_hash_entry *h, uint64_t r_symndx,
                             bool from_relocate);
