// The AArch64 target's half of fix-up resolution.  When the object is
// written the core offers every fix-up whose value it could compute to
// `md_apply_fix`, which stores the value into the instruction or data bytes,
// checks its range and alignment, re-encodes instructions whose immediate was
// deferred, and decides whether a relocation is still needed.  Page, low-12,
// GOT and TLS references always stay relocations so the linker sees them.
// Every section keeps explicit addends, so bytes of a relocated field stay as
// the encoder left them and the relocation's addend carries the value.
#include "kiv/config/tc-aarch64-fix.h"

#include "kiv/config/tc-aarch64-target.h"
#include "kiv/config/tc-aarch64.h"
#include "kiv/data.h"
#include "kiv/expr.h"
#include "kiv/read.h"
#include "kiv/frags.h"
#include "kiv/symbols.h"
#include "opcodes/aarch64.h"
#include "support/xmalloc.h"

namespace {

// Pastes the suffix onto the common prefix, so the argument has to be the bare tail of a
// relocation name; an expression or variable cannot be passed.
#define R(name) OLIB_RELOC_AARCH64_##name


// The answer serves two ends: it keeps the fix-up as a relocation and lets apply_fix_dispatch mark
// the symbol thread-local. The size-neutral codes that abi_code translates are not listed, so the
// translation has to come first.
bool is_tls_code(olib_reloc_code code) {
  switch (code) {
    case R(TLSGD_ADR_PAGE21): case R(TLSGD_ADR_PREL21): case R(TLSGD_ADD_LO12_NC):
    case R(TLSGD_MOVW_G0_NC): case R(TLSGD_MOVW_G1):
    case R(TLSIE_ADR_GOTTPREL_PAGE21): case R(TLSIE_LD64_GOTTPREL_LO12_NC):
    case R(TLSIE_LD32_GOTTPREL_LO12_NC): case R(TLSIE_LD_GOTTPREL_PREL19):
    case R(TLSIE_MOVW_GOTTPREL_G0_NC): case R(TLSIE_MOVW_GOTTPREL_G1):
    case R(TLSLD_ADD_DTPREL_HI12): case R(TLSLD_ADD_DTPREL_LO12):
    case R(TLSLD_ADD_DTPREL_LO12_NC): case R(TLSLD_ADD_LO12_NC): case R(TLSLD_ADR_PAGE21):
    case R(TLSLD_ADR_PREL21): case R(TLSLD_LDST8_DTPREL_LO12): case R(TLSLD_LDST8_DTPREL_LO12_NC):
    case R(TLSLD_LDST16_DTPREL_LO12): case R(TLSLD_LDST16_DTPREL_LO12_NC):
    case R(TLSLD_LDST32_DTPREL_LO12): case R(TLSLD_LDST32_DTPREL_LO12_NC):
    case R(TLSLD_LDST64_DTPREL_LO12): case R(TLSLD_LDST64_DTPREL_LO12_NC):
    case R(TLSLD_MOVW_DTPREL_G0): case R(TLSLD_MOVW_DTPREL_G0_NC): case R(TLSLD_MOVW_DTPREL_G1):
    case R(TLSLD_MOVW_DTPREL_G1_NC): case R(TLSLD_MOVW_DTPREL_G2):
    case R(TLSLE_MOVW_TPREL_G2): case R(TLSLE_MOVW_TPREL_G1): case R(TLSLE_MOVW_TPREL_G1_NC):
    case R(TLSLE_MOVW_TPREL_G0): case R(TLSLE_MOVW_TPREL_G0_NC): case R(TLSLE_ADD_TPREL_HI12):
    case R(TLSLE_ADD_TPREL_LO12): case R(TLSLE_ADD_TPREL_LO12_NC):
    case R(TLSLE_LDST8_TPREL_LO12): case R(TLSLE_LDST8_TPREL_LO12_NC):
    case R(TLSLE_LDST16_TPREL_LO12): case R(TLSLE_LDST16_TPREL_LO12_NC):
    case R(TLSLE_LDST32_TPREL_LO12): case R(TLSLE_LDST32_TPREL_LO12_NC):
    case R(TLSLE_LDST64_TPREL_LO12): case R(TLSLE_LDST64_TPREL_LO12_NC):
    case R(TLSDESC_LD_PREL19): case R(TLSDESC_ADR_PREL21): case R(TLSDESC_ADR_PAGE21):
    case R(TLSDESC_LD64_LO12): case R(TLSDESC_LD32_LO12_NC): case R(TLSDESC_ADD_LO12):
    case R(TLSDESC_OFF_G1): case R(TLSDESC_OFF_G0_NC):
      return true;
    default:
      return false;
  }
}

// Page, low-12 and GOT codes that always reach the linker (besides TLS).
bool is_always_reloc_code(olib_reloc_code code) {
  // A code that should reach the linker even when its value is known belongs here, because both
  // aarch64_force_relocation and apply_fix_dispatch ask this function.
  switch (code) {
    case R(ADR_HI21_PCREL): case R(ADR_HI21_NC_PCREL): case R(ADD_LO12): case R(LDST8_LO12):
    case R(LDST16_LO12): case R(LDST32_LO12): case R(LDST64_LO12): case R(LDST128_LO12):
    case R(GOT_LD_PREL19): case R(ADR_GOT_PAGE): case R(LD64_GOT_LO12_NC):
    case R(LD32_GOT_LO12_NC): case R(LD64_GOTOFF_LO15): case R(LD32_GOTPAGE_LO14):
    case R(LD64_GOTPAGE_LO15):
      return true;
    default:
      return is_tls_code(code);
  }
}

// Built byte by byte, so neither the host's byte order nor the alignment of `where` matters. The
// unsigned bytes prevent sign extension: 1f 20 03 d5 reads as 0xd503201f.
uint32_t get_insn(const char* where) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(where);
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
         uint32_t(bytes[3]) << 24;
}

// Instruction words are little-endian whatever the data byte order.
void put_insn(char* where, uint32_t word) { number_to_chars_littleendian(where, word, 4); }

// Null when there is no section or it has no segment info; encode_copy hands that null on as it
// is.
aarch64_instr_sequence* section_sequence(olib_section* section) {
  if (!section || !seg_info(section)) return nullptr;
  return static_cast<aarch64_instr_sequence*>(
      seg_info(section)->tc_segment_info_data.insn_sequence);
}

// Encodes the copy as it stands, so the caller must have filled in the operand value. The error
// detail is dropped here; callers see only success or failure and word their own message.
bool encode_copy(aarch64_inst* copy, uint32_t* word, olib_section* section) {
  aarch64_operand_error detail{};
  return aarch64_opcode_encode(copy->opcode, copy, word, nullptr, &detail,
                               section_sequence(section));
}

// Retries a scaled load or store in its unscaled form. The mapping is pure enum arithmetic: each
// operation from STRB_UOFF to PRFM_UOFF must have its unscaled partner exactly 12 places later, in
// the same order. The copy keeps the replaced opcode even if encoding then fails.
bool try_to_encode_as_unscaled_ldst(aarch64_inst* copy, uint32_t* word, olib_section* section) {
  aarch64_op op = copy->opcode->op;
  if (op < AARCH64_OP_STRB_UOFF || op > AARCH64_OP_PRFM_UOFF) return false;
  const aarch64_opcode* unscaled = aarch64_get_opcode(aarch64_op(op + 12));
  if (!unscaled) as_internal_error();
  aarch64_replace_opcode(copy, unscaled);
  if (copy->operands[1].type != AARCH64_OPND_ADDR_SIMM9) as_internal_error();
  // The qualifier belonged to the scaled address form, so it is cleared before the new opcode is
  // encoded.
  copy->operands[1].qualifier = AARCH64_OPND_QLF_NIL;
  return encode_copy(copy, word, section);
}

// An operand whose value the assembler itself completes once it is known.
void fix_insn(asm_fix* fix, offsetT value, char* where, olib_section* section) {
  // Set before any check, so the early return and the error paths also leave the fix-up done and
  // no relocation is asked for an operand only the assembler understands.
  fix->fx_done = 1;
  if (fix->fx_addsy && !S_IS_DEFINED(fix->fx_addsy)) {
    as_bad_where(fix->fx_file, fix->fx_line, _("undefined symbol %s used as an immediate value"),
                 S_GET_NAME(fix->fx_addsy));
    return;
  }
  aarch64_inst* copy = fix->tc_fix_data.inst;
  auto opnd = aarch64_opnd(fix->tc_fix_data.opnd);
  // Clearing skip makes the encoder take the operand in now that its value is known. The copy may
  // be null here, since some cases below patch the word directly.
  if (copy) {
    int index = aarch64_operand_index(copy->opcode->operands, opnd);
    if (index >= 0) copy->operands[index].skip = 0;
  }
  uint32_t word = get_insn(where);
  // Cases that re-encode from the parsed instruction call this first; the 16-bit fields and AIMM
  // work on the word alone.
  auto need_copy = [&] {
    if (!copy) as_internal_error();
  };
  auto check_16 = [&] {
    // The unsigned cast lets one comparison reject both ends: 0x10000 is too large, and -1 becomes
    // a huge number.
    if ((valueT)value > 0xffff) {
      as_bad_where(fix->fx_file, fix->fx_line, _("immediate out of range"));
      return false;
    }
    return true;
  };
  switch (opnd) {
    case AARCH64_OPND_ADDR_SIMM7: case AARCH64_OPND_ADDR_SIMM9: case AARCH64_OPND_ADDR_SIMM9_2:
    case AARCH64_OPND_ADDR_SIMM10: case AARCH64_OPND_ADDR_SIMM11: case AARCH64_OPND_ADDR_UIMM12:
    case AARCH64_OPND_ADDR_SIMM13: case AARCH64_OPND_ADDR_OFFSET: {
      need_copy();
      // Re-encoding replaces the whole word, so the copy must still describe the bytes in the
      // frag; otherwise bits set there in the meantime would be lost.
      if (copy->value != word) as_internal_error();
      int index = -1;
      // The address is operand 1 after a single transfer register and operand 2 after a register
      // pair.
      if (copy->opcode->operands[1] == opnd) index = 1;
      else if (copy->opcode->operands[2] == opnd) index = 2;
      else as_internal_error();
      uint32_t encoded = 0;
      // The result goes to a separate word and is stored only on success, so a rejected offset
      // leaves the frag's bytes unchanged.
      if (aarch64_complete_address_offset(copy, index, value, &encoded, section))
        put_insn(where, encoded);
      else
        as_bad_where(fix->fx_file, fix->fx_line, _("immediate offset out of range"));
      break;
    }
    // A value such as a bitmask immediate is not held as a plain number in the instruction, so it
    // cannot be ORed in and the whole instruction is encoded again.
    case AARCH64_OPND_SIMD_IMM: case AARCH64_OPND_SIMD_IMM_SFT: case AARCH64_OPND_LIMM: {
      need_copy();
      int index = aarch64_operand_index(copy->opcode->operands, opnd);
      if (index < 0) as_internal_error();
      copy->operands[index].imm.value = value;
      uint32_t encoded = 0;
      if (encode_copy(copy, &encoded, section))
        put_insn(where, encoded);
      else
        as_bad_where(fix->fx_file, fix->fx_line, _("invalid immediate"));
      break;
    }
    case AARCH64_OPND_EXCEPTION:
      // The field is ORed in, so it must still be zero in the frag. For SVC, 0xd4000001 with value
      // 1 becomes 0xd4000021.
      if (check_16()) put_insn(where, word | uint32_t(value & 0xffff) << 5);
      break;
    case AARCH64_OPND_UNDEFINED:
      // Here the 16-bit field starts at bit 0, unlike the two neighbouring cases, where it starts
      // at bit 5.
      if (check_16()) put_insn(where, word | uint32_t(value & 0xffff));
      break;
    case AARCH64_OPND_HALF:
      if (check_16()) put_insn(where, word | uint32_t(value & 0xffff) << 5);
      break;
    case AARCH64_OPND_AIMM: {
      // fx_addnumber carries flags for this operand; this bit tells aarch64_apply_aimm that the
      // shift was given explicitly.
      bool explicit_shift = (fix->fx_addnumber & FIXUP_F_HAS_EXPLICIT_SHIFT) != 0;
      if (aarch64_apply_aimm(&word, value, explicit_shift))
        put_insn(where, word);
      else
        as_bad_where(fix->fx_file, fix->fx_line, _("immediate out of range"));
      break;
    }
    case AARCH64_OPND_IMM_MOV: {
      need_copy();
      uint32_t encoded = 0;
      if (aarch64_encode_mov_immediate(copy, value, &encoded, section))
        put_insn(where, encoded);
      else
        as_bad_where(fix->fx_file, fix->fx_line,
                     _("immediate cannot be moved by a single instruction"));
      break;
    }
    // An operand kind whose value can be deferred needs its own case above, or it stops the
    // assembler here.
    default:
      as_internal_error();
  }
}

// Range, alignment and field of a done branch or pc-relative fix-up.
void apply_pcrel_insn(asm_fix* fix, offsetT value, char* where) {
  uint32_t word = get_insn(where);
  auto bad = [&](const char* message) { as_bad_where(fix->fx_file, fix->fx_line, "%s", message); };
  // Accepts -2^bits up to 2^bits - 1, so the argument is one less than the signed width of the
  // byte offset. A 26-bit word field spans 28 bits of bytes and is tested with 27, which is 128 MB
  // either way.
  auto in_range = [&](int bits) {
    offsetT limit = (offsetT)1 << bits;
    return value >= -limit && value < limit;
  };
  switch (fix->fx_r_type) {
    case R(JUMP26):
    case R(CALL26):
      // Both tests may complain about the same value, and the word is still stored afterwards. The
      // field counts words: 0x1000 is stored as 0x400, and -4 as 0x3ffffff.
      if (value & 3) bad(_("branch target not word aligned"));
      if (!in_range(27)) bad(_("branch out of range"));
      word |= uint32_t(value >> 2) & 0x3ffffff;
      break;
    case R(BRANCH19):
      if (value & 3) bad(_("conditional branch target not word aligned"));
      if (!in_range(20)) bad(_("conditional branch out of range"));
      word |= (uint32_t(value >> 2) & 0x7ffff) << 5;
      break;
    case R(TSTBR14):
      if (value & 3) bad(_("conditional branch target not word aligned"));
      // Fourteen bits of word offset reach only 32 KB either way, against 1 MB for the 19-bit
      // fields.
      if (!in_range(15)) bad(_("conditional branch out of range"));
      word |= (uint32_t(value >> 2) & 0x3fff) << 5;
      break;
    case R(LD_LO19_PCREL):
      if (value & 3) bad(_("pc-relative load offset not word aligned"));
      if (!in_range(20)) bad(_("pc-relative load offset out of range"));
      word |= (uint32_t(value >> 2) & 0x7ffff) << 5;
      break;
    case R(ADR_LO21_PCREL):
      // ADR addresses single bytes, so there is no alignment test. The low two bits go to bit 29
      // and the rest to bit 5: 0x1235 splits into 1 and 0x48d.
      if (!in_range(20)) bad(_("pc-relative address offset out of range"));
      word |= (uint32_t(value) & 3) << 29;
      word |= (uint32_t(value >> 2) & 0x7ffff) << 5;
      break;
    default:
      as_internal_error();
  }
  put_insn(where, word);
}

}  // namespace

// The bits that apply_pcrel_insn and aarch64_complete_pcrel_insn fill for each code, so all three
// must change together. Zero means the code is not one of these pc-relative forms.
uint32_t aarch64_pcrel_field_mask(olib_reloc_code code) {
  switch (code) {
    case R(JUMP26): case R(CALL26):
      return 0x3ffffff;
    case R(BRANCH19): case R(LD_LO19_PCREL):
      return 0x7ffffu << 5;
    case R(TSTBR14):
      return 0x3fffu << 5;
    case R(ADR_LO21_PCREL):
      return 3u << 29 | 0x7ffffu << 5;
    default:
      return 0;
  }
}

// Fills the field without reporting anything. When it returns false the word is untouched; when it
// succeeds the bits were ORed in, so the field must be zero on entry.
bool aarch64_complete_pcrel_insn(olib_reloc_code code, offsetT value, uint32_t* word) {
  // The tests of apply_pcrel_insn: a value it would complain about is left
  // to it.
  auto in_range = [&](int bits) {
    offsetT limit = (offsetT)1 << bits;
    return value >= -limit && value < limit;
  };
  // Used by the branch and literal-load cases; ADR ignores it because its target may be any byte.
  const bool aligned = (value & 3) == 0;
  switch (code) {
    case R(JUMP26): case R(CALL26):
      if (!aligned || !in_range(27)) return false;
      *word |= uint32_t(value >> 2) & 0x3ffffff;
      return true;
    case R(BRANCH19): case R(LD_LO19_PCREL):
      if (!aligned || !in_range(20)) return false;
      *word |= (uint32_t(value >> 2) & 0x7ffff) << 5;
      return true;
    case R(TSTBR14):
      if (!aligned || !in_range(15)) return false;
      *word |= (uint32_t(value >> 2) & 0x3fff) << 5;
      return true;
    case R(ADR_LO21_PCREL):
      if (!in_range(20)) return false;
      *word |= (uint32_t(value) & 3) << 29;
      *word |= (uint32_t(value >> 2) & 0x7ffff) << 5;
      return true;
    default:
      return false;
  }
}

namespace {

// Scale of a MOVZ/MOVN/MOVK code, or -1 for other codes.
int movw_scale(olib_reloc_code code) {
  // The result is the bit position of the 16-bit group the instruction holds. Zero is a valid
  // scale, hence -1 for "not a MOVW code". The TLS MOVW codes also give -1, which sends them on to
  // the relocation path in apply_fix_dispatch.
  switch (code) {
    case R(MOVW_G0): case R(MOVW_G0_NC): case R(MOVW_G0_S): case R(MOVW_PREL_G0):
    case R(MOVW_PREL_G0_NC): case R(MOVW_GOTOFF_G0_NC):
      return 0;
    case R(MOVW_G1): case R(MOVW_G1_NC): case R(MOVW_G1_S): case R(MOVW_PREL_G1):
    case R(MOVW_PREL_G1_NC): case R(MOVW_GOTOFF_G1):
      return 16;
    case R(MOVW_G2): case R(MOVW_G2_NC): case R(MOVW_G2_S): case R(MOVW_PREL_G2):
    case R(MOVW_PREL_G2_NC):
      return 32;
    case R(MOVW_G3): case R(MOVW_PREL_G3):
      return 48;
    default:
      return -1;
  }
}

void apply_movw(asm_fix* fix, offsetT value, char* where, int scale) {
  uint32_t word = get_insn(where);
  switch (fix->fx_r_type) {
    // These codes require that nothing is left above the chosen group: with scale 16 the value
    // must be below 1 << 32. Negative values turn into huge unsigned ones and are refused.
    case R(MOVW_G0): case R(MOVW_G1): case R(MOVW_G2): case R(MOVW_GOTOFF_G1):
      if (scale + 16 < 64 && (valueT)value >= (valueT)1 << (scale + 16))
        as_bad_where(fix->fx_file, fix->fx_line, _("unsigned value out of range"));
      break;
    case R(MOVW_G0_S): case R(MOVW_G1_S): case R(MOVW_G2_S): case R(MOVW_PREL_G0):
    case R(MOVW_PREL_G1): case R(MOVW_PREL_G2): {
      // The value must fit a signed number of scale + 16 bits, so scale 0 allows -32768 to 32767.
      offsetT limit = (offsetT)1 << (scale + 15);
      if (value < -limit || value >= limit)
        as_bad_where(fix->fx_file, fix->fx_line, _("signed value out of range"));
      // The sign picks the instruction: bit 30 set is MOVZ, clear is MOVN, which writes the
      // inverse of its immediate. For -2 the stored immediate is 1, and MOVN #1 yields -2 again.
      if (value >= 0) {
        word |= 1u << 30;
      } else {
        value = ~value;
        word &= ~(1u << 30);
      }
      break;
    }
    // The _NC codes and the top group take their 16 bits without a range check.
    default:
      break;
  }
  // Selects one group: 0x12345678 at scale 16 stores 0x1234.
  word |= (uint32_t(value >> scale) & 0xffff) << 5;
  put_insn(where, word);
}

olib_reloc_code abi_code(olib_reloc_code code) {
  // Under this ABI pointers are 32 bits wide, so GOT and TLS slots are loaded with the LD32 codes
  // instead of the LD64 ones.
  bool ilp32 = aarch64_abi == 2;
  switch (code) {
    case R(LD_GOT_LO12_NC):
      return ilp32 ? R(LD32_GOT_LO12_NC) : R(LD64_GOT_LO12_NC);
    case R(TLSIE_LD_GOTTPREL_LO12_NC):
      return ilp32 ? R(TLSIE_LD32_GOTTPREL_LO12_NC) : R(TLSIE_LD64_GOTTPREL_LO12_NC);
    case R(TLSDESC_LD_LO12_NC):
      return ilp32 ? R(TLSDESC_LD32_LO12_NC) : R(TLSDESC_LD64_LO12);
    default:
      return code;
  }
}

void apply_fix_dispatch(asm_fix* fix, offsetT value, char* where, olib_section* section) {
  // On entry fx_done says whether the value is final; on return it says whether a relocation is
  // still wanted. Data, branch and MOVW handlers store bytes only when it is set.
  olib_reloc_code code = fix->fx_r_type;
  // Depends on enum order: codes numbered above OLIB_RELOC_UNUSED are rejected as internal errors.
  if (code > OLIB_RELOC_UNUSED) as_internal_error();
  switch (code) {
    case OLIB_RELOC_UNUSED:
      return;
    case OLIB_RELOC_8: case OLIB_RELOC_16: case OLIB_RELOC_32: case OLIB_RELOC_64:
    case OLIB_RELOC_8_PCREL: case OLIB_RELOC_16_PCREL: case OLIB_RELOC_32_PCREL:
    case OLIB_RELOC_64_PCREL: {
      if (!fix->fx_done) return;
      // The last arm needs no test, because only the 64-bit codes are left among the labels of
      // this case.
      int size = code == OLIB_RELOC_8 || code == OLIB_RELOC_8_PCREL     ? 1
                 : code == OLIB_RELOC_16 || code == OLIB_RELOC_16_PCREL ? 2
                 : code == OLIB_RELOC_32 || code == OLIB_RELOC_32_PCREL ? 4
                                                                        : 8;
      // Data follows the target's byte order, whereas instruction words go through put_insn and
      // stay little-endian.
      if (target_big_endian)
        number_to_chars_bigendian(where, (valueT)value, size);
      else
        number_to_chars_littleendian(where, (valueT)value, size);
      return;
    }
    case OLIB_RELOC_NONE:
      // Undoes the done mark that md_apply_fix gives a fix-up without a symbol, so the relocation
      // is still written.
      fix->fx_done = 0;
      return;
    case R(JUMP26): case R(CALL26): case R(BRANCH19): case R(TSTBR14): case R(LD_LO19_PCREL):
    case R(ADR_LO21_PCREL):
      if (fix->fx_done) apply_pcrel_insn(fix, value, where);
      return;
    // Runs whether or not fx_done is set; fix_insn sets it itself.
    case R(KIV_INTERNAL_FIXUP):
      fix_insn(fix, value, where, section);
      return;
    // Nothing is stored for these, and fx_done stays as it came in.
    case R(TLSDESC_LDR): case R(TLSDESC_ADD): case R(TLSDESC_CALL):
      return;
    case R(LD_GOT_LO12_NC): case R(TLSIE_LD_GOTTPREL_LO12_NC): case R(TLSDESC_LD_LO12_NC):
      // The sized code is written back to the fix-up as well, because tc_gen_reloc later looks up
      // the relocation type from fx_r_type. The break leads to the relocation path below.
      code = fix->fx_r_type = abi_code(code);
      break;
    default:
      break;
  }
  if (int scale = movw_scale(code); scale >= 0) {
    if (fix->fx_done) apply_movw(fix, value, where, scale);
    return;
  }
  if (is_always_reloc_code(code)) {
    // The symbol must carry the thread-local type in the output, even if this reference is the
    // only sign of it.
    if (is_tls_code(code) && fix->fx_addsy) S_SET_THREAD_LOCAL(fix->fx_addsy);
    // A modifier applied to a plain number has no symbol; it still goes to
    // the linker, against the absolute section.
    fix->fx_done = 0;
    return;
  }
  as_bad_where(fix->fx_file, fix->fx_line, _("unexpected %s fixup"), olib_get_reloc_code_name(code));
}

}  // namespace

// For data only: on a big-endian target an instruction word written through here would come out
// byte-swapped.
void md_number_to_chars(char* buffer, valueT value, int size) {
  if (target_big_endian)
    number_to_chars_bigendian(buffer, value, size);
  else
    number_to_chars_littleendian(buffer, value, size);
}

void md_apply_fix(asm_fix* fix, offsetT* value_pointer, olib_section* section) {
  offsetT value = *value_pointer;
  char* where = fix->fx_frag->bytes + fix->fx_where;
  // With no symbol and no pc-relative part the value is final. This has to precede the dispatch,
  // whose handlers store only finished values; the dispatch may clear the mark again for codes
  // that must reach the linker.
  if (!fix->fx_addsy && !fix->fx_pcrel) fix->fx_done = 1;
  apply_fix_dispatch(fix, value, where, section);
  // The fix-up owns its instruction copy, and this is the end of its use. Clearing the pointer
  // keeps a later pass over the same fix-up from using or freeing it again.
  free(fix->tc_fix_data.inst);
  fix->tc_fix_data.inst = nullptr;
}

olib_reloc* tc_gen_reloc(olib_section* section, asm_fix* fix) {
  // Kept in the output's pool: the library writes them when it is closed.
  auto* reloc = static_cast<olib_reloc*>(olib_zalloc(stdoutput, sizeof(olib_reloc)));
  auto** cell = static_cast<olib_symbol**>(olib_zalloc(stdoutput, sizeof(olib_symbol*)));
  if (!reloc || !cell) as_fatal(_("virtual memory exhausted"));
  *cell = symbol_get_olibsym(fix->fx_addsy);
  // The relocation refers to its symbol through one more pointer, so the cell has to live as long
  // as the relocation does.
  reloc->sym_ptr_ptr = cell;
  reloc->address = fix->fx_frag->address + fix->fx_where;
  // Changes fx_offset itself, so this must run only once per fix-up; a second call could subtract
  // the base twice.
  if (fix->fx_pcrel) fix->fx_offset -= md_pcrel_from_section(fix, section);
  reloc->addend = fix->fx_offset;
  olib_reloc_code code = fix->fx_r_type;
  // cons_fix_new_aarch64 chooses absolute codes by size alone. If the expression turned out to be
  // relative to its own place, the matching pc-relative code is substituted here.
  if (fix->fx_pcrel) {
    if (code == OLIB_RELOC_16) code = OLIB_RELOC_16_PCREL;
    else if (code == OLIB_RELOC_32) code = OLIB_RELOC_32_PCREL;
    else if (code == OLIB_RELOC_64) code = OLIB_RELOC_64_PCREL;
  }
  reloc->howto = olib_reloc_type_lookup(stdoutput, code);
  // The object format has no such relocation. The error is reported at the source line and the
  // caller gets null.
  if (!reloc->howto) {
    as_bad_where(fix->fx_file, fix->fx_line,
                 _("cannot represent %s relocation in this object file format"),
                 olib_get_reloc_code_name(code));
    return nullptr;
  }
  return reloc;
}

int aarch64_force_relocation(asm_fix* fix) {
  switch (fix->fx_r_type) {
    // The internal code means nothing to a linker, so it must be resolved here. The size-neutral
    // GOT and TLS codes also answer 0, yet still become relocations: apply_fix_dispatch gives them
    // their sized code and clears fx_done.
    case R(KIV_INTERNAL_FIXUP): case R(LD_GOT_LO12_NC): case R(TLSIE_LD_GOTTPREL_LO12_NC):
    case R(TLSDESC_LD_LO12_NC):
      return 0;
    default:
      if (is_always_reloc_code(fix->fx_r_type)) return 1;
      return generic_force_reloc(fix);
  }
}

offsetT md_pcrel_from_section(asm_fix* fix, olib_section* section) {
  // Offsets count from the instruction itself: a branch at 0x100 to a label at 0x140 in the same
  // section gets 0x40, stored as 0x10 words.
  offsetT base = (offsetT)(fix->fx_frag->address + fix->fx_where);
  // When the linker will finish the reference it subtracts the place itself, so subtracting it
  // here too would count it twice.
  if (fix->fx_pcrel && fix->fx_addsy &&
      (S_GET_SEGMENT(fix->fx_addsy) != section || aarch64_force_relocation(fix)))
    base = 0;
  return base;
}

void cons_fix_new_aarch64(asm_frag* frag, int where, int size, asm_expression* expression) {
  olib_reloc_code code;
  switch (size) {
    case 1: code = OLIB_RELOC_8; break;
    case 2: code = OLIB_RELOC_16; break;
    case 4: code = OLIB_RELOC_32; break;
    case 8: code = OLIB_RELOC_64; break;
    default:
      // The fix-up is still created after the error, with a code that apply_fix_dispatch ignores.
      as_bad(_("cannot do %u-byte relocation"), (unsigned)size);
      code = OLIB_RELOC_UNUSED;
      break;
  }
  fix_new_exp(frag, (unsigned long)where, (unsigned long)size, expression, 0, code);
}

int md_estimate_size_before_relax(asm_frag* frag, olib_section*) {
  // Instructions have one fixed size, so the estimate does not depend on the frag.
  frag->var_size = 4;
  return 4;
}

// No frag of this target is meant to need conversion after relaxation, so arriving here is fatal.
void md_convert_frag(olib*, olib_section*, asm_frag*) { as_fatal("aarch64 convert_frag called\n"); }

// The size is returned unchanged, so no padding is added at the end of a section.
valueT md_section_align(olib_section*, valueT size) { return size; }

// Code alignment is padded with NOP instructions; a remainder of one to
// three bytes in front of them is zero.
void aarch64_handle_align(asm_frag* frag) {
  if (frag->kind != relax_state_align_code) return;
  // The padding is measured up to the next frag's address, so the last frag has nothing to measure
  // against. Addresses must already be assigned.
  if (!frag->next) return;
  offsetT padding = (offsetT)(frag->next->address - frag->address - (addressT)frag->fixed_size);
  if (padding <= 0) return;
  char* pattern = frag->bytes + frag->fixed_size;
  // Zeros come first so that the NOPs start on a word boundary. Padding of 10 gives 2 zero bytes,
  // added to the fixed part, and leaves 8 bytes for two NOPs.
  offsetT remainder = padding & 3;
  if (remainder) {
    // Sizing runs with the frag's section current.
    aarch64_mark_align_padding(now_seg, frag, remainder);
    memset(pattern, 0, (size_t)remainder);
    frag->fixed_size += remainder;
    pattern += remainder;
  }
  // Only one NOP is written, as the pattern that var_size describes. Together with the zeros this
  // can touch 7 bytes past the original fixed part, which the frag's buffer must have room for.
  put_insn(pattern, 0xd503201f);  // nop
  frag->var_size = 4;
}

void aarch64elf_frob_symbol(asm_symbol* symbol, int* punt) { elf_frob_symbol(symbol, punt); }


void s_aarch64_elf_cons(int size) {
  if (is_it_end_of_statement()) {
    demand_empty_rest_of_line();
    return;
  }
  data_follows();
  do {
    asm_expression e;
    expression(&e);
    // A relocation modifier after a symbol, written with or without '#', is refused in data. The
    // rest of the line is dropped, but values emitted earlier on it stay.
    if (e.op == op_symbol) {
      if (*input_line_pointer == '#') ++input_line_pointer;
      if (*input_line_pointer == ':') {
        if (aarch64_reloc_modifier_known(input_line_pointer + 1))
          as_bad(_("unimplemented relocation suffix"));
        else
          as_bad(_("unrecognized relocation suffix"));
        ignore_rest_of_line();
        return;
      }
    }
    emit_expr(&e, (unsigned)size);
  } while (*input_line_pointer++ == ',');
  // The loop condition has stepped past the character that ended the list; it is given back so
  // that the end-of-line check sees it.
  --input_line_pointer;
  demand_empty_rest_of_line();
}

bool aarch64_complete_address_offset(aarch64_inst* copy, int index, int64_t value, uint32_t* word,
                                     olib_section* section) {
  // The scaled form is tried first. An offset of -8, or one that is not a multiple of the access
  // size, does not fit it but can fit the signed 9-bit unscaled form. The copy is modified even
  // when both fail.
  copy->operands[index].addr.offset.imm = address_offset_value(value);
  return encode_copy(copy, word, section) ||
         (copy->opcode->iclass == AARCH64_ICLASS_LDST_UNSIGNED_OFFSET &&
          try_to_encode_as_unscaled_ldst(copy, word, section));
}

// MOV #imm: the wide forms first, then the bitmask form; the stack pointer
// takes only the bitmask form and the zero register never does.
bool aarch64_encode_mov_immediate(aarch64_inst* copy, int64_t value, uint32_t* word, olib_section* section) {
  copy->operands[1].skip = 0;
  copy->operands[1].imm.value = value;
  const aarch64_opnd_info& dest = copy->operands[0];
  // Register number 31 means either the stack pointer or the zero register, and only the operand
  // type tells which. Both flags are read before the loop below starts replacing the opcode.
  bool is_sp = dest.type == AARCH64_OPND_Rd_SP && dest.reg.regno == 31;
  bool is_zr = dest.type != AARCH64_OPND_Rd_SP && dest.reg.regno == 31;
  aarch64_op tries[3];
  int count = 0;
  if (is_sp) {
    tries[count++] = AARCH64_OP_MOV_IMM_LOG;
  } else {
    // For a 64-bit register, 0x10000 fits the first form, 0xffffffffffff0000 fits the inverted
    // second one, and 0x5555555555555555 needs the bitmask form.
    tries[count++] = AARCH64_OP_MOV_IMM_WIDE;
    tries[count++] = AARCH64_OP_MOV_IMM_WIDEN;
    if (!is_zr) tries[count++] = AARCH64_OP_MOV_IMM_LOG;
  }
  for (int i = 0; i < count; ++i) {
    const aarch64_opcode* opcode = aarch64_get_opcode(tries[i]);
    if (!opcode) continue;
    // Each attempt reuses the same copy, so the order of `tries` decides which encoding wins when
    // several fit, and after a failure the copy holds the last opcode tried.
    aarch64_replace_opcode(copy, opcode);
    if (encode_copy(copy, word, section)) return true;
  }
  return false;
}
