// Field patching of AArch64 relocations: the value a relocation stores
// (S + A, S + A - P, page differences, low 12 bits ...) and its insertion,
// after a range check, into the immediate field of the instruction at the
// place.  Instruction words are little-endian in every object; data words
// follow the object's byte order.
#include "olib/aarch64/elf_aarch64.h"

namespace {

using code = olib_reloc_code;

// Rounds down to the 4 KB unit that ADRP counts in, whatever page size the system runs with:
// 0x412345 gives 0x412000.
constexpr uint64_t page(uint64_t x) { return x & ~uint64_t(0xfff); }

// Replaces the bits under `mask` (at `shift`) of an instruction word.
constexpr uint32_t insert_field(uint32_t insn, uint32_t mask, int shift, uint64_t value) {
  // `mask` is the field's width before shifting. The old field is cleared first, so leftover bits
  // in the word can't mix with the new ones. Bits of `value` outside the mask are dropped without
  // a report, so range checks have to come before this. A value of -2 with mask 0x7ffff and shift
  // 5 becomes 0x7fffe in the field, or 0xffffc0 in the word.
  return (insn & ~(mask << shift)) | ((uint32_t(value) & mask) << shift);
}

// The classes differ in bit layout or in treatment. imm19 and ldr_literal fill the same bits, but
// only ldr_literal rejects a misaligned value; movw and movw_signed also share a field, but only
// movw_signed may change the opcode.
enum class field_class { imm26, imm19, ldr_literal, imm14, adr, add_imm12, ldst_imm12, movw, movw_signed, tlsdesc_call, other };

// Only the place and handling of the field are decided here; range and scale come from the howto.
// A new instruction relocation has to be listed, or it is treated as plain data by the default.
field_class classify(code c) {
  switch (c) {
    case OLIB_RELOC_AARCH64_JUMP26:
    case OLIB_RELOC_AARCH64_CALL26: return field_class::imm26;
    case OLIB_RELOC_AARCH64_BRANCH19: return field_class::imm19;
    case OLIB_RELOC_AARCH64_LD_LO19_PCREL:
    case OLIB_RELOC_AARCH64_GOT_LD_PREL19:
    case OLIB_RELOC_AARCH64_TLSIE_LD_GOTTPREL_PREL19:
    case OLIB_RELOC_AARCH64_TLSDESC_LD_PREL19: return field_class::ldr_literal;
    case OLIB_RELOC_AARCH64_TSTBR14: return field_class::imm14;
    case OLIB_RELOC_AARCH64_ADR_LO21_PCREL:
    case OLIB_RELOC_AARCH64_ADR_HI21_PCREL:
    case OLIB_RELOC_AARCH64_ADR_HI21_NC_PCREL:
    case OLIB_RELOC_AARCH64_ADR_GOT_PAGE:
    case OLIB_RELOC_AARCH64_TLSGD_ADR_PAGE21:
    case OLIB_RELOC_AARCH64_TLSGD_ADR_PREL21:
    case OLIB_RELOC_AARCH64_TLSIE_ADR_GOTTPREL_PAGE21:
    case OLIB_RELOC_AARCH64_TLSLD_ADR_PAGE21:
    case OLIB_RELOC_AARCH64_TLSLD_ADR_PREL21:
    case OLIB_RELOC_AARCH64_TLSDESC_ADR_PREL21:
    case OLIB_RELOC_AARCH64_TLSDESC_ADR_PAGE21: return field_class::adr;
    case OLIB_RELOC_AARCH64_ADD_LO12:
    case OLIB_RELOC_AARCH64_TLSGD_ADD_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLD_ADD_DTPREL_HI12:
    case OLIB_RELOC_AARCH64_TLSLD_ADD_DTPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSLD_ADD_DTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLD_ADD_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLE_ADD_TPREL_HI12:
    case OLIB_RELOC_AARCH64_TLSLE_ADD_TPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSLE_ADD_TPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSDESC_ADD_LO12: return field_class::add_imm12;
    case OLIB_RELOC_AARCH64_LDST8_LO12:
    case OLIB_RELOC_AARCH64_LDST16_LO12:
    case OLIB_RELOC_AARCH64_LDST32_LO12:
    case OLIB_RELOC_AARCH64_LDST64_LO12:
    case OLIB_RELOC_AARCH64_LDST128_LO12:
    case OLIB_RELOC_AARCH64_LD64_GOT_LO12_NC:
    case OLIB_RELOC_AARCH64_LD32_GOT_LO12_NC:
    case OLIB_RELOC_AARCH64_LD64_GOTOFF_LO15:
    case OLIB_RELOC_AARCH64_LD32_GOTPAGE_LO14:
    case OLIB_RELOC_AARCH64_LD64_GOTPAGE_LO15:
    case OLIB_RELOC_AARCH64_TLSIE_LD64_GOTTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSIE_LD32_GOTTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLD_LDST16_DTPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSLD_LDST16_DTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLD_LDST32_DTPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSLD_LDST32_DTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLD_LDST64_DTPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSLD_LDST64_DTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLD_LDST8_DTPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSLD_LDST8_DTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLE_LDST16_TPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSLE_LDST16_TPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLE_LDST32_TPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSLE_LDST32_TPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLE_LDST64_TPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSLE_LDST64_TPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLE_LDST8_TPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSLE_LDST8_TPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSDESC_LD64_LO12:
    case OLIB_RELOC_AARCH64_TLSDESC_LD32_LO12_NC: return field_class::ldst_imm12;
    case OLIB_RELOC_AARCH64_MOVW_G0:
    case OLIB_RELOC_AARCH64_MOVW_G0_NC:
    case OLIB_RELOC_AARCH64_MOVW_G1:
    case OLIB_RELOC_AARCH64_MOVW_G1_NC:
    case OLIB_RELOC_AARCH64_MOVW_G2:
    case OLIB_RELOC_AARCH64_MOVW_G2_NC:
    case OLIB_RELOC_AARCH64_MOVW_G3:
    case OLIB_RELOC_AARCH64_MOVW_PREL_G0_NC:
    case OLIB_RELOC_AARCH64_MOVW_PREL_G1_NC:
    case OLIB_RELOC_AARCH64_MOVW_PREL_G2_NC:
    case OLIB_RELOC_AARCH64_MOVW_GOTOFF_G0_NC:
    case OLIB_RELOC_AARCH64_MOVW_GOTOFF_G1:
    case OLIB_RELOC_AARCH64_TLSGD_MOVW_G0_NC:
    case OLIB_RELOC_AARCH64_TLSGD_MOVW_G1:
    case OLIB_RELOC_AARCH64_TLSIE_MOVW_GOTTPREL_G0_NC:
    case OLIB_RELOC_AARCH64_TLSIE_MOVW_GOTTPREL_G1:
    case OLIB_RELOC_AARCH64_TLSLD_MOVW_DTPREL_G0_NC:
    case OLIB_RELOC_AARCH64_TLSLD_MOVW_DTPREL_G1_NC:
    case OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G1_NC:
    case OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G0_NC:
    case OLIB_RELOC_AARCH64_TLSDESC_OFF_G1:
    // These leave the opcode alone, so a MOVK or MOVZ in the object stays what it was.
    case OLIB_RELOC_AARCH64_TLSDESC_OFF_G0_NC: return field_class::movw;
    case OLIB_RELOC_AARCH64_MOVW_G0_S:
    case OLIB_RELOC_AARCH64_MOVW_G1_S:
    case OLIB_RELOC_AARCH64_MOVW_G2_S:
    case OLIB_RELOC_AARCH64_MOVW_PREL_G0:
    case OLIB_RELOC_AARCH64_MOVW_PREL_G1:
    case OLIB_RELOC_AARCH64_MOVW_PREL_G2:
    case OLIB_RELOC_AARCH64_MOVW_PREL_G3:
    case OLIB_RELOC_AARCH64_TLSLD_MOVW_DTPREL_G0:
    case OLIB_RELOC_AARCH64_TLSLD_MOVW_DTPREL_G1:
    case OLIB_RELOC_AARCH64_TLSLD_MOVW_DTPREL_G2:
    case OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G2:
    case OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G1:
    case OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G0: return field_class::movw_signed;
    case OLIB_RELOC_AARCH64_TLSDESC_CALL: return field_class::tlsdesc_call;
    default: return field_class::other;
  }
}

}  // namespace

// Bits from n upwards must already be clear when the value is positive, as they are only ever set
// here. With n = 21, 0x1fffff becomes -1 while 0x0fffff stays as it is.
uint64_t _olib_aarch64_sign_extend(uint64_t value, unsigned n) {
  // Both ends would make a shift below undefined: n - 1 wraps for 0, and a shift by 64 is as wide
  // as the type.
  if (n == 0 || n >= 64) return value;
  if (value & (uint64_t(1) << (n - 1))) value |= ~uint64_t(0) << n;
  return value;
}

// ADR and ADRP split their 21-bit immediate: the low 2 bits sit at bit 29, the high 19 at bit 5.
// The result is neither sign-extended nor scaled to pages; that is left to the caller.
uint32_t _olib_aarch64_decode_adrp_imm(uint32_t insn) {
  return (((insn >> 5) & 0x7ffff) << 2) | ((insn >> 29) & 0x3);
}

// The inverse of the decoder. The mask 0x9f00001f keeps the opcode and the destination register
// and clears both immediate parts. For imm 5, the low bits 01 go to bit 29 and the remaining 1 to
// bit 5, so 0x90000000 becomes 0xb0000020.
uint32_t _olib_aarch64_reencode_adr_imm(uint32_t insn, uint32_t imm) {
  return (insn & 0x9f00001fu) | ((imm & 0x3) << 29) | (((imm >> 2) & 0x7ffff) << 5);
}

// Computes in wrapping 64-bit arithmetic, so a backward distance comes out as its two's
// complement, which _olib_aarch64_elf_put_addend reads as signed. Nothing is range-checked or
// scaled here, and there is no way to report failure. `obj` serves only to name the object in a
// warning.
uint64_t _olib_aarch64_elf_resolve_relocation(olib *obj, olib_reloc_code r_type, uint64_t place, uint64_t value,
                                              int64_t addend, bool weak_undef_p) {
  uint64_t a = uint64_t(addend);
  switch (r_type) {
    case OLIB_RELOC_AARCH64_32:
    case OLIB_RELOC_AARCH64_16:
    case OLIB_RELOC_AARCH64_MOVW_G0:
    case OLIB_RELOC_AARCH64_MOVW_G0_NC:
    case OLIB_RELOC_AARCH64_MOVW_G1:
    case OLIB_RELOC_AARCH64_MOVW_G1_NC:
    case OLIB_RELOC_AARCH64_MOVW_G2:
    case OLIB_RELOC_AARCH64_MOVW_G2_NC:
    case OLIB_RELOC_AARCH64_MOVW_G3:
    case OLIB_RELOC_AARCH64_MOVW_G0_S:
    case OLIB_RELOC_AARCH64_MOVW_G1_S:
    case OLIB_RELOC_AARCH64_MOVW_G2_S:
    case OLIB_RELOC_AARCH64_TLSLE_ADD_TPREL_LO12:
      // The whole sum is returned even for a MOVW group; the howto's rightshift picks the 16 bits
      // later, after the range check has seen the rest.
      return value + a;

    case OLIB_RELOC_AARCH64_64_PCREL:
    case OLIB_RELOC_AARCH64_32_PCREL:
    case OLIB_RELOC_AARCH64_16_PCREL:
    case OLIB_RELOC_AARCH64_MOVW_PREL_G0:
    case OLIB_RELOC_AARCH64_MOVW_PREL_G0_NC:
    case OLIB_RELOC_AARCH64_MOVW_PREL_G1:
    case OLIB_RELOC_AARCH64_MOVW_PREL_G1_NC:
    case OLIB_RELOC_AARCH64_MOVW_PREL_G2:
    case OLIB_RELOC_AARCH64_MOVW_PREL_G2_NC:
    case OLIB_RELOC_AARCH64_MOVW_PREL_G3:
    case OLIB_RELOC_AARCH64_LD_LO19_PCREL:
    case OLIB_RELOC_AARCH64_ADR_LO21_PCREL:
    case OLIB_RELOC_AARCH64_TSTBR14:
    case OLIB_RELOC_AARCH64_BRANCH19:
    case OLIB_RELOC_AARCH64_TLSGD_ADR_PREL21:
    case OLIB_RELOC_AARCH64_TLSIE_LD_GOTTPREL_PREL19:
    case OLIB_RELOC_AARCH64_TLSLD_ADR_PREL21:
    case OLIB_RELOC_AARCH64_TLSDESC_LD_PREL19:
    case OLIB_RELOC_AARCH64_TLSDESC_ADR_PREL21:
      // An undefined weak symbol is taken to lie at the place itself, so the result is just the
      // addend. Using address zero could give a distance too large for the field.
      if (weak_undef_p) value = place;
      return value + a - place;

    case OLIB_RELOC_AARCH64_JUMP26:
    case OLIB_RELOC_AARCH64_CALL26:
    case OLIB_RELOC_AARCH64_GOT_LD_PREL19:
      // weak_undef_p has no effect on these, so `value` must already be the destination the caller
      // wants.
      return value + a - place;

    case OLIB_RELOC_AARCH64_ADR_HI21_PCREL:
    case OLIB_RELOC_AARCH64_ADR_HI21_NC_PCREL:
      if (weak_undef_p) value = page(place);
      // The addend goes in before rounding because it can carry into another page. With place
      // 0x400ffc and target 0x401010 the result is 0x1000, although the two are only 0x14 bytes
      // apart.
      return page(value + a) - page(place);

    case OLIB_RELOC_AARCH64_ADR_GOT_PAGE:
    case OLIB_RELOC_AARCH64_TLSGD_ADR_PAGE21:
    case OLIB_RELOC_AARCH64_TLSIE_ADR_GOTTPREL_PAGE21:
    case OLIB_RELOC_AARCH64_TLSLD_ADR_PAGE21:
    case OLIB_RELOC_AARCH64_TLSDESC_ADR_PAGE21:
      return page(value + a) - page(place);

    case OLIB_RELOC_AARCH64_ADD_LO12:
    case OLIB_RELOC_AARCH64_LDST8_LO12:
    case OLIB_RELOC_AARCH64_LDST16_LO12:
    case OLIB_RELOC_AARCH64_LDST32_LO12:
    case OLIB_RELOC_AARCH64_LDST64_LO12:
    case OLIB_RELOC_AARCH64_LDST128_LO12:
    case OLIB_RELOC_AARCH64_LD64_GOT_LO12_NC:
    case OLIB_RELOC_AARCH64_LD32_GOT_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSGD_ADD_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSIE_LD64_GOTTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSIE_LD32_GOTTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLD_LDST16_DTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLD_LDST32_DTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLD_LDST64_DTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLD_LDST8_DTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLE_ADD_TPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLE_LDST16_TPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLE_LDST32_TPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLE_LDST64_TPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLE_LDST8_TPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSDESC_LD64_LO12:
    case OLIB_RELOC_AARCH64_TLSDESC_LD32_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSDESC_ADD_LO12:
    case OLIB_RELOC_AARCH64_TLSDESC_LDR:
    case OLIB_RELOC_AARCH64_TLSDESC_ADD:
      // The offset inside the page, which completes an address whose page part came from an ADRP:
      // 0x401238 gives 0x238.
      return (value + a) & 0xfff;

    case OLIB_RELOC_AARCH64_MOVW_GOTOFF_G0_NC:
    case OLIB_RELOC_AARCH64_MOVW_GOTOFF_G1:
    case OLIB_RELOC_AARCH64_LD64_GOTOFF_LO15:
      // The addend is a base address to subtract here, not an offset to add: an entry at 0x20010
      // with base 0x20000 gives 0x10.
      return value - a;

    case OLIB_RELOC_AARCH64_LD32_GOTPAGE_LO14:
    case OLIB_RELOC_AARCH64_LD64_GOTPAGE_LO15:
      // As above, but the base is rounded down to its page first, to match a register loaded by
      // ADRP. An entry at 0x21018 with base 0x20ff0 gives 0x1018.
      return value - page(a);

    case OLIB_RELOC_AARCH64_TLSGD_MOVW_G0_NC:
    case OLIB_RELOC_AARCH64_TLSGD_MOVW_G1:
    case OLIB_RELOC_AARCH64_TLSLD_ADD_DTPREL_HI12:
    case OLIB_RELOC_AARCH64_TLSLD_ADD_DTPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSLD_ADD_DTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLD_LDST16_DTPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSLD_LDST32_DTPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSLD_LDST64_DTPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSLD_LDST8_DTPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSLD_MOVW_DTPREL_G0:
    case OLIB_RELOC_AARCH64_TLSLD_MOVW_DTPREL_G0_NC:
    case OLIB_RELOC_AARCH64_TLSLD_MOVW_DTPREL_G1:
    case OLIB_RELOC_AARCH64_TLSLD_MOVW_DTPREL_G1_NC:
    case OLIB_RELOC_AARCH64_TLSLD_MOVW_DTPREL_G2:
    case OLIB_RELOC_AARCH64_TLSLE_LDST16_TPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSLE_LDST32_TPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSLE_LDST64_TPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSLE_LDST8_TPREL_LO12:
    case OLIB_RELOC_AARCH64_TLSDESC_OFF_G1:
    case OLIB_RELOC_AARCH64_TLSDESC_OFF_G0_NC:
      if (weak_undef_p) {
        _olib_error_handler("%pB: warning: Weak TLS is implementation defined and may not work as expected", obj);
        value = place;
      }
      // Left unmasked, so that bits above the field are still there for a howto that asks for a
      // range check.
      return value + a;

    case OLIB_RELOC_AARCH64_TLSIE_MOVW_GOTTPREL_G0_NC:
    case OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G0:
    case OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G0_NC:
      // The mask makes the result non-negative, so the signed MOVW class picks MOVZ for it.
      return (value + a) & 0xffff;
    case OLIB_RELOC_AARCH64_TLSIE_MOVW_GOTTPREL_G1:
    case OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G1:
    case OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G1_NC:
      // Bits 16 to 31 stay in position and the rightshift brings them down later: 0x12345678 gives
      // 0x12340000.
      return (value + a) & 0xffff0000u;
    case OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G2:
      return (value + a) & ~uint64_t(0xffffffff);
    case OLIB_RELOC_AARCH64_TLSLE_ADD_TPREL_HI12:
      // The part above the low 12 bits, which a second ADD supplies: 0x12345 gives 0x12000, or
      // 0x12 in the field once shifted by 12.
      return (value + a) & ~uint64_t(0xfff);

    default:
      // A code without a case gets `value` back with neither addend nor place applied, so a new
      // relocation needs an entry here as well as in classify.
      return value;
  }
}

// `addend` is the finished value from _olib_aarch64_elf_resolve_relocation, not the addend of the
// ELF record. It is range-checked unscaled, then shifted and inserted. A range overflow is
// reported but the truncated field is still written, whereas a misaligned value or an unsupported
// mask returns early and leaves the contents untouched.
olib_reloc_status _olib_aarch64_elf_put_addend(olib *obj, uint8_t *address, olib_reloc_code r_type,
                                               const olib_howto *howto, int64_t addend) {
  unsigned size = olib_get_reloc_size(howto);
  // A relocation of size zero patches nothing, and the word helpers below accept only 2, 4 and 8
  // bytes.
  if (size == 0) return olib_reloc_ok;
  const olib_target *t = obj->target;
  auto read_word = [&]() -> uint64_t {
    switch (size) {
      case 2: return t->get_16(address);
      case 4: return howto->src_mask == 0xffffffffu ? t->get_32(address) : olib_getl32(address);
      case 8: return t->get_64(address);
      default: OLIB_FAIL();
    }
  };
  auto write_word = [&](uint64_t v) {
    switch (size) {
      case 2: t->put_16(v, address); break;
      case 4:
        // A mask over the full word means data, stored in the object's byte order; a narrower one
        // means an instruction, which is little-endian even in a big-endian object.
        if (howto->dst_mask == 0xffffffffu) t->put_32(v, address);
        else olib_putl32(v, address);
        break;
      case 8: t->put_64(v, address); break;
      default: OLIB_FAIL();
    }
  };
  uint64_t contents = read_word();

  olib_reloc_status status = olib_reloc_ok;
  // The check runs before the shift, so the bits that will be shifted out count towards the width.
  // A bitsize of 26 with a rightshift of 2 gives n = 28, which is 128 MB either way.
  unsigned n = howto->bitsize + howto->rightshift;
  switch (howto->complain_on_overflow) {
    case complain_overflow_dont: break;
    case complain_overflow_signed:
      // From 64 bits up every value fits, and the limit could not be formed by a shift.
      if (n < 64) {
        int64_t lim = int64_t(1) << (n - 1);
        if (addend < -lim || addend >= lim) status = olib_reloc_overflow;
      }
      break;
    case complain_overflow_unsigned:
      // A negative value turns into a huge unsigned one and so fails as well.
      if (n < 64 && uint64_t(addend) >= (uint64_t(1) << n)) status = olib_reloc_overflow;
      break;
    default: OLIB_FAIL();
  }
  // Kept because the shift discards the low bits that the alignment tests need.
  int64_t before = addend;
  // The shift is arithmetic, so a negative value stays negative for the signed fields and for the
  // MOVN choice below.
  addend >>= howto->rightshift;
  uint32_t insn = uint32_t(contents);
  uint64_t low_mask = (uint64_t(1) << howto->rightshift) - 1;
  switch (classify(r_type)) {
    case field_class::imm26: contents = insert_field(insn, 0x3ffffff, 0, uint64_t(addend)); break;
    case field_class::imm19: contents = insert_field(insn, 0x7ffff, 5, uint64_t(addend)); break;
    case field_class::ldr_literal:
      // The low bits have no room in the field, and dropping them would make the load read a
      // different address.
      if (uint64_t(before) & low_mask) return olib_reloc_overflow;
      contents = insert_field(insn, 0x7ffff, 5, uint64_t(addend));
      break;
    // Only 14 bits are replaced, since the bits just above them hold part of the number of the bit
    // being tested.
    case field_class::imm14: contents = insert_field(insn, 0x3fff, 5, uint64_t(addend)); break;
    case field_class::adr: contents = _olib_aarch64_reencode_adr_imm(insn, uint32_t(addend)); break;
    case field_class::add_imm12: contents = insert_field(insn, 0xfff, 10, uint64_t(addend)); break;
    case field_class::ldst_imm12:
      // The offset is stored in units of the access size. With a rightshift of 3, 0x128 is stored
      // as 0x25, while 0x124 leaves a remainder of 4 and is refused.
      if (uint64_t(before) & low_mask) return olib_reloc_overflow;
      contents = insert_field(insn, 0xfff, 10, uint64_t(addend));
      break;
    case field_class::movw: contents = insert_field(insn, 0xffff, 5, uint64_t(addend)); break;
    case field_class::movw_signed:
      // MOVN for a negative value (its complement goes in), MOVZ otherwise.
      if (addend < 0) {
        // MOVN writes the inverse of its operand, so -5 is stored as 4. For a higher group,
        // -0x12345 shifted by 16 is -2 and is stored as 1.
        addend = ~addend;
        insn &= ~(1u << 30);
      } else {
        // Bit 30 is what separates MOVZ (set) from MOVN (clear), so the opcode follows the final
        // sign and not what the object held.
        insn |= 1u << 30;
      }
      contents = insert_field(insn, 0xffff, 5, uint64_t(addend));
      break;
    // The relocation only marks the call instruction, which has no immediate; the same word is
    // written back.
    case field_class::tlsdesc_call: break;
    case field_class::other: {
      uint64_t mask = howto->dst_mask;
      // Only a mask of contiguous ones from bit 0 is accepted: 0xffff & 0x10000 is 0 and passes,
      // 0xff00 & 0xff01 is not and fails. Anything else would need a shift this branch does not
      // know.
      if (mask & (mask + 1)) return olib_reloc_notsupported;
      contents = (contents & ~mask) | (uint64_t(addend) & mask);
      break;
    }
  }
  write_word(contents);
  return status;
}

// Applies one relocation, given by its ELF type, straight to the section's contents. `value` must
// already include any addend, since zero is passed on for it. The contents have to be in memory,
// the section placed in its output section, and `offset` within the contents.
bool aarch64_relocate(unsigned int r_type, olib *input_obj, olib_section *input_section, uint64_t offset,
                      uint64_t value) {
  // The two ELF classes number their relocation types differently, so both the type and the howto
  // lookup must use the tables of the input's class.
  bool class64 = get_elf_backend_data(input_obj)->s->arch_size == 64;
  olib_reloc_code code = class64 ? elf64_aarch64_olib_reloc_from_type(input_obj, r_type)
                                 : elf32_aarch64_olib_reloc_from_type(input_obj, r_type);
  const olib_howto *howto =
      class64 ? elf64_aarch64_howto_from_olib_reloc(code) : elf32_aarch64_howto_from_olib_reloc(code);
  // The error is set only on this path; a failed patch at the end returns false without setting
  // one.
  if (!howto) {
    olib_set_error(olib_error_bad_value);
    return false;
  }
  // The run-time address of the patched field, built from the output layout, because distances
  // hold only between final addresses.
  uint64_t place = input_section->output_section->vma + input_section->output_offset + offset;
  uint64_t v = _olib_aarch64_elf_resolve_relocation(input_obj, code, place, value, 0, false);
  // An overflow counts as failure here too, though by then the field has been overwritten.
  return _olib_aarch64_elf_put_addend(input_obj, input_section->contents + offset, code, howto, int64_t(v)) ==
         olib_reloc_ok;
}
