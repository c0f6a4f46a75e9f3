// i386 TLS transitions and the code checks that guard them.
#include "olib/x86/elf32_i386_tls.h"

using namespace elfc;
using namespace x86_rtype;

namespace {

// The next relocation calls the TLS lookup function in the form the
// sequence needs.
bool next_is_tls_call(olib *input, const elf_internal_rela *rel, const elf_internal_rela *rel_end, bool indirect) {
  // Both sequences spread over two relocations, so the access must have a successor in the table
  // before rel[1] is read.
  if (rel + 1 >= rel_end) return false;
  const elf_internal_shdr &symtab = elf_tdata(input)->symtab_hdr;
  const unsigned nlocals = symtab.sh_info;
  // A zero sh_entsize gives nsyms 0, and the range test below then rejects every index instead of
  // dividing by zero.
  const uint64_t nsyms = symtab.sh_entsize ? symtab.sh_size / symtab.sh_entsize : 0;
  uint64_t sym = rel[1].r_info >> 8;
  elf_link_hash_entry **hashes = elf_sym_hashes(input);
  // The hash table has entries for global symbols only, starting at sh_info: with 5 locals, symbol
  // 7 is hashes[2]. A local symbol cannot be the lookup function.
  if (sym < nlocals || sym >= nsyms || !hashes) return false;
  elf_link_hash_entry *h = hashes[sym - nlocals];
  if (!h || !elf_x86_hash_entry(h)->tls_get_addr) return false;
  unsigned type = unsigned(rel[1].r_info & 0xff);
  // An indirect call must still carry plain GOT32X. While scan_relocs runs it does, as the loop
  // has not yet reached the call and convert_load has not set bit 0x80 in its type.
  if (indirect) return type == R_386_GOT32X;
  return type == R_386_PC32 || type == R_386_PLT32;
}

// ModRM of a disp32(%reg) operand whose base is neither %eax nor %esp:
// the call forms that may follow.
bool gd_ld_call_ok(const uint8_t *contents, uint64_t size, uint64_t offset, uint8_t modrm, bool *indirect) {
  // Accepts 0x80-0x87: a 32-bit displacement with %eax as destination, where the lookup function
  // takes its argument. Base 4 would mean a SIB byte and so a shifted field.
  if ((modrm & 0xf8) != 0x80) return false;
  unsigned base = modrm & 7;
  if (base == 0 || base == 4) return false;
  const uint8_t *call = contents + offset + 4;
  // The displacement fills offset to offset+3, so the two call bytes tested are at offset+4 and
  // offset+5.
  if (offset + 6 > size) return false;
  // A bare e8 call may go through a PLT entry that expects the GOT address in %ebx, hence base 3
  // only.
  if (base == 3 && call[0] == 0xe8) return true;
  // The prefixed call is also the form convert_load gives an indirect call to the lookup function.
  if (call[0] == 0x67 && call[1] == 0xe8) return true;
  // call *disp32(%reg) must use the same base as the lea: after 8d 83 (base %ebx) only ff 93
  // passes.
  if (call[0] == 0xff && (call[1] & 0xf8) == 0x90 && (call[1] & 7) == base) {
    *indirect = true;
    return true;
  }
  return false;
}

// Only reads the bytes around the field; true means they form a sequence that can be rewritten.
// Without contents nothing can be proved, so the answer is false.
bool check_tls_transition(olib *input, const uint8_t *contents, uint64_t size, unsigned r_type,
                          const elf_internal_rela *rel, const elf_internal_rela *rel_end) {
  const uint64_t offset = rel->r_offset;
  if (!contents) return false;
  switch (r_type) {
    case R_386_TLS_GD: case R_386_TLS_LDM: {
      if (offset < 2 || rel + 1 >= rel_end) return false;
      bool indirect = false;
      uint8_t type = contents[offset - 2];
      uint8_t modrm = contents[offset - 1];
      if (r_type == R_386_TLS_GD) {
        // Ten bytes are the displacement plus a six-byte call, or a five-byte call and its nop.
        // Testing offset > size first keeps the unsigned subtraction from wrapping.
        if (offset > size || size - offset < 10) return false;
        // In this form a SIB byte precedes the field, so type holds the ModRM byte, modrm holds
        // the SIB byte and the lea opcode sits at offset-3.
        if (type == 0x04) {
          // leal foo@tlsgd(,%ebx,1), %eax; call ___tls_get_addr@PLT
          if (offset < 3 || contents[offset - 3] != 0x8d || modrm != 0x1d || contents[offset + 4] != 0xe8)
            return false;
        } else if (type == 0x8d) {
          if (!gd_ld_call_ok(contents, size, offset, modrm, &indirect)) return false;
          // The nop brings this form to 12 bytes (6 lea, 5 call, 1 nop), the length of the SIB
          // form (7 + 5) and of the six-byte calls (6 + 6).
          if ((modrm & 7) == 3 && contents[offset + 4] == 0xe8 && !(offset + 9 < size && contents[offset + 9] == 0x90)) {
            // leal foo@tlsgd(%ebx), %eax; call ___tls_get_addr; nop
            return false;
          }
        } else {
          return false;
        }
      } else {
        // No nop is asked for here: four displacement bytes and a five-byte direct call make nine.
        if (type != 0x8d || offset > size || size - offset < 9) return false;
        if (!gd_ld_call_ok(contents, size, offset, modrm, &indirect)) return false;
      }
      return next_is_tls_call(input, rel, rel_end, indirect);
    }
    case R_386_TLS_IE:
      if (offset < 1 || offset > size || size - offset < 4) return false;
      // a1 loads %eax from an absolute address and has no ModRM byte, so one byte before the field
      // is enough; the other forms need two.
      if (contents[offset - 1] == 0xa1) return true;
      if (offset < 2) return false;
      if (contents[offset - 2] != 0x8b && contents[offset - 2] != 0x03) return false;
      // Absolute address, any destination: 0x0d (%ecx) masks to 0x05.
      return (contents[offset - 1] & 0xc7) == 0x05;
    case R_386_TLS_GOTIE: case R_386_TLS_IE_32: {
      if (offset < 2 || offset > size || size - offset < 4) return false;
      uint8_t modrm = contents[offset - 1];
      // Requires a base register with a 32-bit displacement; base 4 would put a SIB byte before
      // the field.
      if ((modrm & 0xc0) != 0x80 || (modrm & 7) == 4) return false;
      uint8_t type = contents[offset - 2];
      return type == 0x8b || type == 0x2b || type == 0x03;
    }
    case R_386_TLS_GOTDESC:
      if (offset < 2 || offset > size || size - offset < 4) return false;
      if (contents[offset - 2] != 0x8d) return false;
      // The base must be %ebx, the destination is free: 0x8b (%ecx) masks to 0x83.
      return (contents[offset - 1] & 0xc7) == 0x83;
    case R_386_TLS_DESC_CALL:
      if (offset > size || size - offset < 2) return false;
      // call *(%eax). The relocation marks the instruction itself, so no bytes before it are read.
      return contents[offset] == 0xff && contents[offset + 1] == 0x10;
    default:
      return false;
  }
}

}  // namespace

// scan_relocs picks its symbol check by this answer: a TLS type left out of the list would be held
// to the rules for plain addresses.
bool elf_i386_tls_reloc_p(unsigned r_type) {
  switch (r_type) {
    case R_386_TLS_TPOFF: case R_386_TLS_IE: case R_386_TLS_GOTIE: case R_386_TLS_LE: case R_386_TLS_GD:
    case R_386_TLS_LDM: case R_386_TLS_LDO_32: case R_386_TLS_IE_32: case R_386_TLS_LE_32:
    case R_386_TLS_DTPMOD32: case R_386_TLS_DTPOFF32: case R_386_TLS_TPOFF32: case R_386_TLS_GOTDESC:
    case R_386_TLS_DESC_CALL: case R_386_TLS_DESC:
      return true;
    default:
      return false;
  }
}

// Picks the cheapest access model the output allows and stores it in *r_type, but only once the
// code bytes have passed where a check is due. On failure *r_type keeps its old value.
bool elf_i386_tls_transition(olib_link_info *info, olib *input, olib_section *sec, const uint8_t *contents,
                             uint64_t size, unsigned *r_type, unsigned tls_type, const elf_internal_rela *rel,
                             const elf_internal_rela *rel_end, elf_link_hash_entry *h, uint64_t r_symndx,
                             bool from_relocate) {
  const unsigned from_type = *r_type;
  unsigned to_type = from_type;
  bool check = true;
  if (h && (h->type == STT_FUNC || h->type == STT_GNU_IFUNC)) return true;
  switch (from_type) {
    case R_386_TLS_GD: case R_386_TLS_GOTDESC: case R_386_TLS_DESC_CALL: case R_386_TLS_IE_32: case R_386_TLS_IE:
    case R_386_TLS_GOTIE:
      if (olib_link_executable(info)) {
        // In an executable a local symbol's offset from the thread pointer is known at link time.
        // A global one may still come from a shared library, so it goes through a GOT word.
        if (h == nullptr) to_type = R_386_TLS_LE_32;
        else if (from_type != R_386_TLS_IE && from_type != R_386_TLS_GOTIE) to_type = R_386_TLS_IE_32;
      }
      // The scan passes GOT_UNKNOWN and stops at the choice above; the relocation step refines it
      // with the GOT type that all the references to the symbol settled on.
      if (from_relocate) {
        unsigned new_to = to_type;
        if (h && elf_x86_tls_ie_to_le(info, h, tls_type))
          new_to = R_386_TLS_LE_32;
        else if (to_type == R_386_TLS_GD || to_type == R_386_TLS_GOTDESC || to_type == R_386_TLS_DESC_CALL) {
          if (tls_type == GOT_TLS_IE_POS) new_to = R_386_TLS_GOTIE;
          else if (tls_type & GOT_TLS_IE) new_to = R_386_TLS_IE_32;
        }
        // A type already changed above was checked during the scan. GD to IE_32 to LE_32 in an
        // executable needs no second check, while GD to IE_32 in a shared object first shows up
        // here and does.
        check = new_to != to_type && from_type == to_type;
        to_type = new_to;
      }
      break;
    case R_386_TLS_LDM:
      // The module's own block needs no symbol, so the output kind alone decides.
      if (olib_link_executable(info)) to_type = R_386_TLS_LE_32;
      break;
    default:
      return true;
  }
  if (from_type == to_type) return true;
  if (check && !check_tls_transition(input, contents, size, from_type, rel, rel_end)) {
    elf_x86_tls_transition_failed(info, input, sec, rel, h, r_symndx, elf_i386_rtype_to_howto(from_type),
                                  elf_i386_rtype_to_howto(to_type));
    return false;
  }
  *r_type = to_type;
  return true;
}
