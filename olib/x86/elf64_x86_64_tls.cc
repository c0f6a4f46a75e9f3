// x86-64 TLS transitions and the code checks that guard them.
#include <cstring>

#include "olib/x86/elf64_x86_64_tls.h"

using namespace elfc;
using namespace x86_rtype;

namespace {

// Picks a cheaper TLS access model for a relocation and confirms that the machine code around it
// is a sequence that can be rewritten. elf_x86_64_tls_transition chooses the target type from the
// kind of output, the symbol and, while relocating, the recorded GOT kind. If the type changes,
// check_tls_transition compares the section's bytes with the expected instructions for the
// original type and, for the two dynamic models, looks at the relocation that follows. The
// caller's type is written last, so after a refusal it still holds the original value.
// elf_x86_64_tls_reloc_p is a separate classification by number that uses no link state.
bool bytes_at(const uint8_t *contents, uint64_t off, const char *want, size_t n) {
  return std::memcmp(contents + off, want, n) == 0;
}

// Whether the code around a relocation is the sequence that its transition
// rewrites.  Every access stays inside the section.
bool check_tls_transition(olib *input, olib_section *, const uint8_t *contents, uint64_t size,
                          elf_link_hash_table *e, unsigned r_type, const elf_internal_rela *rel,
                          const elf_internal_rela *rel_end, bool class64, bool from_relocate) {
  const uint64_t offset = rel->r_offset;
  if (!contents) return false;
  elf_link_hash_entry **sym_hashes = elf_sym_hashes(input);
  const unsigned nlocals = elf_tdata(input)->symtab_hdr.sh_info;
  switch (r_type) {
    case R_X86_64_TLSGD:
    case R_X86_64_TLSLD: {
      // These two models come as a pair: this relocation is on the lea, and the next one is on the
      // call to the TLS resolver. rel_end is one past the last record, so a relocation with
      // nothing after it is refused.
      if (rel + 1 >= rel_end) return false;
      bool largepic = false, indirect_call = false;
      if (r_type == R_X86_64_TLSGD) {
        if (offset > size || size - offset < 12) return false;
        // The relocation sits on the lea's 4-byte displacement, so the call sequence starts at
        // offset + 4. The 12 bytes checked above are that displacement plus an 8-byte padded call.
        const uint8_t *call = contents + offset + 4;
        if (!(bytes_at(call, 0, "\x66\x66\x48\xe8", 4) || bytes_at(call, 0, "\x66\x48\xff\x15", 4) ||
              bytes_at(call, 0, "\x66\x48\x67\xe8", 4))) {
          // The large model: lea, movabs __tls_get_addr@pltoff, add, call.
          if (!class64 || offset < 3 || offset + 19 > size) return false;
          if (!bytes_at(contents, offset - 3, "\x48\x8d\x3d", 3) || call[0] != 0x48 || call[1] != 0xb8 ||
              contents[offset + 15] != 0x01 || contents[offset + 17] != 0xff || contents[offset + 18] != 0xd0)
            return false;
          if (!((contents[offset + 14] == 0x48 && contents[offset + 16] == 0xd8) ||
                (contents[offset + 14] == 0x4c && contents[offset + 16] == 0xf8)))
            return false;
          largepic = true;
        } else {
          // Among the three accepted forms only 66 48 ff 15 has 0xff as its third byte, so this
          // one test tells the call through the GOT from the direct ones.
          indirect_call = call[2] == 0xff;
          if (class64) {
            if (offset < 4 || !bytes_at(contents, offset - 4, "\x66\x48\x8d\x3d", 4)) return false;
          } else if (offset < 3 || !bytes_at(contents, offset - 3, "\x48\x8d\x3d", 3)) {
            return false;
          }
        }
      } else {
        if (offset < 3 || offset > size || size - offset < 9) return false;
        if (!bytes_at(contents, offset - 3, "\x48\x8d\x3d", 3)) return false;
        const uint8_t *call = contents + offset + 4;
        if (!(call[0] == 0xe8 || (call[0] == 0xff && call[1] == 0x15) || (call[0] == 0x67 && call[1] == 0xe8))) {
          if (!class64 || offset + 19 > size) return false;
          if (call[0] != 0x48 || call[1] != 0xb8 || contents[offset + 15] != 0x01 ||
              contents[offset + 17] != 0xff || contents[offset + 18] != 0xd0)
            return false;
          if (!((contents[offset + 14] == 0x48 && contents[offset + 16] == 0xd8) ||
                (contents[offset + 14] == 0x4c && contents[offset + 16] == 0xf8)))
            return false;
          largepic = true;
        }
        indirect_call = call[0] == 0xff;
      }
      uint64_t next_sym = elf_x86_r_sym(rel[1].r_info, class64);
      // Symbol indices below sh_info are local, and sym_hashes starts at the first global. With
      // sh_info 5, symbol 7 is slot 2, while symbol 3 cannot be the resolver and is refused.
      if (next_sym < nlocals || !sym_hashes) return false;
      uint64_t nsyms = elf_tdata(input)->symtab_hdr.sh_entsize
                           ? elf_tdata(input)->symtab_hdr.sh_size / elf_tdata(input)->symtab_hdr.sh_entsize
                           : 0;
      if (next_sym >= nsyms) return false;
      elf_link_hash_entry *h = sym_hashes[next_sym - nlocals];
      if (!h || !elf_x86_hash_entry(h)->tls_get_addr) return false;
      // The whole type field counts; the scan's converted mark (bit 0x80 of
      // a type it rewrote) is only there when the relocation step asks.
      unsigned next_type = elf_x86_r_type(rel[1].r_info, class64);
      if (from_relocate && next_type < 0x100) next_type &= ~0x80u;
      if (largepic) return next_type == R_X86_64_PLTOFF64;
      if (indirect_call) return next_type == R_X86_64_GOTPCRELX;
      (void)e;
      return next_type == R_X86_64_PC32 || next_type == R_X86_64_PLT32;
    }
    case R_X86_64_GOTTPOFF:
      // REX.W mov or add (REX.R allowed); x32 code may also go without REX.W.
      if (offset >= 3 && offset <= size && size - offset >= 4) {
        // Clearing bit 0x04 ignores REX.R, which only extends the destination register: 0x4c
        // becomes 0x48 and passes.
        if ((contents[offset - 3] & ~0x04u) != 0x48 && class64) return false;
      } else if (class64 || offset < 2 || offset > size || size - offset < 4) {
        return false;
      }
      {
        uint8_t op = contents[offset - 2];
        if (op != 0x8b && op != 0x03) return false;
        // The mask drops the register field of the ModRM byte and leaves mod 00 with r/m 101, the
        // RIP-relative form, so 0x05 and 0x3d both pass.
        return (contents[offset - 1] & 0xc7) == 0x05;
      }
    case R_X86_64_GOTPC32_TLSDESC: {
      if (offset < 3 || offset > size || size - offset < 4) return false;
      uint8_t rex = contents[offset - 3] & 0xfb;
      if (rex != 0x48 && (class64 || rex != 0x40)) return false;
      if (contents[offset - 2] != 0x8d) return false;
      return (contents[offset - 1] & 0xc7) == 0x05;
    }
    case R_X86_64_TLSDESC_CALL: {
      if (offset > size || size - offset < 2) return false;
      uint64_t at = offset;
      // x32 code may put an address-size prefix before the call. The two opcode bytes then start
      // one byte later, so three bytes must remain in the section.
      if (!class64 && contents[at] == 0x67) {
        if (size - offset < 3) return false;
        at++;
      }
      return contents[at] == 0xff && contents[at + 1] == 0x10;
    }
    default:
      return false;
  }
}

}  // namespace

bool elf_x86_64_tls_reloc_p(unsigned r_type) {
  switch (r_type) {
    case R_X86_64_DTPMOD64: case R_X86_64_DTPOFF64: case R_X86_64_TPOFF64: case R_X86_64_TLSGD:
    case R_X86_64_TLSLD: case R_X86_64_DTPOFF32: case R_X86_64_GOTTPOFF: case R_X86_64_TPOFF32:
    case R_X86_64_GOTPC32_TLSDESC: case R_X86_64_TLSDESC_CALL: case R_X86_64_TLSDESC:
      return true;
    default:
      return false;
  }
}

bool elf_x86_64_tls_transition(olib_link_info *info, olib *input, olib_section *sec, const uint8_t *contents,
                               uint64_t size, unsigned *r_type, unsigned tls_type, const elf_internal_rela *rel,
                               const elf_internal_rela *rel_end, elf_link_hash_entry *h, uint64_t r_symndx,
                               bool from_relocate) {
  const unsigned from_type = *r_type;
  unsigned to_type = from_type;
  bool check = true;
  // A function symbol is no TLS object, so the type stays as it is and success is returned; no
  // message comes from here.
  if (h && (h->type == STT_FUNC || h->type == STT_GNU_IFUNC)) return true;
  switch (from_type) {
    case R_X86_64_TLSGD: case R_X86_64_GOTPC32_TLSDESC: case R_X86_64_TLSDESC_CALL: case R_X86_64_GOTTPOFF:
      // A local symbol (null h) of an executable has a thread offset fixed at link time and goes
      // straight to local exec. A global one goes to initial exec first, since it may live in a
      // shared object.
      if (olib_link_executable(info)) to_type = h == nullptr ? R_X86_64_TPOFF32 : R_X86_64_GOTTPOFF;
      if (from_relocate) {
        unsigned new_to = to_type;
        if (h && elf_x86_tls_ie_to_le(info, h, tls_type)) new_to = R_X86_64_TPOFF32;
        if (to_type == R_X86_64_TLSGD || to_type == R_X86_64_GOTPC32_TLSDESC || to_type == R_X86_64_TLSDESC_CALL) {
          if (tls_type == GOT_TLS_IE) new_to = R_X86_64_GOTTPOFF;
        }
        // The scan checked the transition it chose already.
        check = new_to != to_type && from_type == to_type;
        to_type = new_to;
      }
      break;
    case R_X86_64_TLSLD:
      if (olib_link_executable(info)) to_type = R_X86_64_TPOFF32;
      break;
    default:
      return true;
  }
  if (from_type == to_type) return true;
  const bool class64 = get_elf_backend_data(input)->s->arch_size == 64;
  if (check && !check_tls_transition(input, sec, contents, size, elf_hash_table(info), from_type, rel, rel_end,
                                     class64, from_relocate)) {
    elf_x86_tls_transition_failed(info, input, sec, rel, h, r_symndx, elf_x86_64_rtype_to_howto(input, from_type),
                                  elf_x86_64_rtype_to_howto(input, to_type));
    return false;
  }
  *r_type = to_type;
  return true;
}
