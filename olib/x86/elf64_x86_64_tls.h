// x86-64 TLS model transitions: which cheaper access a TLS relocation can
// become in the output at hand, after checking that the code around it is
// the sequence the psABI prescribes.
#pragma once
#include "olib/x86/elf_x86_link.h"

// Chooses the transition of *R_TYPE (GOT_UNKNOWN as TLS_TYPE during the
// scan, the symbol's recorded kind when relocating) and checks the code;
// false with the message reported when the code does not allow it.
// Whether R_TYPE reaches its symbol in the TLS block (an access, an
// offset, a module or a descriptor).
bool elf_x86_64_tls_reloc_p(unsigned r_type);
// Whether a relocation that is no TLS access takes its symbol's address:
// all but the empty one and the symbol-size ones.
inline bool elf_x86_64_takes_address(unsigned r_type) {
  return r_type != x86_rtype::R_X86_64_NONE && r_type != x86_rtype::R_X86_64_SIZE32 &&
         r_type != x86_rtype::R_X86_64_SIZE64;
}
bool elf_x86_64_tls_transition(olib_link_info *info, olib *input, olib_section *sec, const uint8_t *contents,
                               uint64_t size, unsigned *r_type, unsigned tls_type, const elf_internal_rela *rel,
                               const elf_internal_rela *rel_end, elf_link_hash_entry *h, uint64_t r_symndx,
                               bool from_relocate);
void elf_x86_64_need_pic(olib_link_info *info, olib *input, olib_section *sec, elf_link_hash_entry *h,
                         const char *local_name, const olib_howto *howto);
