// Relocation of ARM input sections in the final link.  Addends live in the
// place (REL): each instruction form gives its own, and the computed value
// goes back into the same form.  Branches to code of the other instruction
// set become BLX where the instruction has an exchanging form, and go
// through interworking glue where it has not; branches to indirect
// functions go to their PLT entries.
#include <cstdio>
#include <cstring>
#include <string>

#include "olib/arm/elf32_arm_link.h"
#include "olib/elf/elf_eh_frame.h"
#include "olib/elf/elf_kept_relocs.h"

using namespace elfc;
using namespace elf32_arm;

namespace {

constexpr uint64_t NO_ENTRY = ~uint64_t(0);

int64_t sign_extend(uint64_t v, unsigned bits) {
  uint64_t m = uint64_t(1) << (bits - 1);
  v &= (m << 1) - 1;
  return int64_t((v ^ m) - m);
}

uint32_t get_thumb2(olib *obj, const uint8_t *p) {
  return uint32_t(obj->target->get_16(p) << 16) | uint32_t(obj->target->get_16(p + 2));
}

void put_thumb2(olib *obj, uint32_t insn, uint8_t *p) {
  obj->target->put_16(insn >> 16, p);
  obj->target->put_16(insn & 0xffff, p + 2);
}

// The rotated 8-bit immediate of an ARM data-processing instruction.
uint32_t arm_imm(uint32_t w) {
  uint32_t imm = w & 0xff, rot = ((w >> 8) & 0xf) * 2;
  return rot ? (imm >> rot) | (imm << (32 - rot)) : imm;
}

constexpr auto output_address = elf32_arm_output_address;

}  // namespace

uint32_t calculate_group_reloc_mask(uint32_t value, int n, uint32_t *residual) {
  if (n == -1) {
    *residual = value;
    return 0;
  }
  uint32_t encoded = 0;
  for (int k = 0; k <= n; k++) {
    uint32_t group = 0;
    encoded = 0;
    if (value != 0) {
      int p = 30;
      while (p > 0 && ((value >> p) & 3) == 0) p -= 2;
      int shift = p - 6 > 0 ? p - 6 : 0;
      group = value & (0xffu << shift);
      encoded = group >> shift;
      if (group > 0xff) encoded |= uint32_t((32 - shift) / 2) << 8;
    }
    value &= ~group;
  }
  *residual = value;
  return encoded;
}

int64_t elf32_arm_read_addend(unsigned r_type, olib *obj, const uint8_t *p) {
  const olib_howto *howto = elf32_arm_howto_from_type(r_type);
  switch (r_type) {
    case R_ARM_PC24: case R_ARM_CALL: case R_ARM_JUMP24: case R_ARM_PLT32:
      return sign_extend(obj->target->get_32(p) & 0xffffff, 24) << 2;
    case R_ARM_XPC25: {
      uint32_t w = uint32_t(obj->target->get_32(p));
      return (sign_extend(w & 0xffffff, 24) << 2) | ((w >> 23) & 2);
    }
    case R_ARM_THM_CALL: case R_ARM_THM_JUMP24: case R_ARM_THM_XPC22: {
      uint32_t h1 = uint32_t(obj->target->get_16(p)), h2 = uint32_t(obj->target->get_16(p + 2));
      uint32_t s = (h1 >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
      uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
      uint32_t v = (s << 24) | (i1 << 23) | (i2 << 22) | ((h1 & 0x3ff) << 12) | ((h2 & 0x7ff) << 1);
      return sign_extend(v, 25);
    }
    case R_ARM_THM_JUMP19: {
      uint32_t h1 = uint32_t(obj->target->get_16(p)), h2 = uint32_t(obj->target->get_16(p + 2));
      uint32_t v = (((h1 >> 10) & 1) << 20) | (((h2 >> 11) & 1) << 19) | (((h2 >> 13) & 1) << 18) |
                   ((h1 & 0x3f) << 12) | ((h2 & 0x7ff) << 1);
      return sign_extend(v, 21);
    }
    case R_ARM_THM_JUMP6: {
      uint32_t h = uint32_t(obj->target->get_16(p));
      return int64_t((((h >> 9) & 1) << 6) | (((h >> 3) & 0x1f) << 1));
    }
    case R_ARM_THM_JUMP11: return sign_extend(obj->target->get_16(p) & 0x7ff, 11) << 1;
    case R_ARM_THM_JUMP8: return sign_extend(obj->target->get_16(p) & 0xff, 8) << 1;
    case R_ARM_MOVW_ABS_NC: case R_ARM_MOVT_ABS: case R_ARM_MOVW_PREL_NC: case R_ARM_MOVT_PREL:
    case R_ARM_MOVW_BREL_NC: case R_ARM_MOVT_BREL: case R_ARM_MOVW_BREL: {
      uint32_t w = uint32_t(obj->target->get_32(p));
      return sign_extend(((w >> 4) & 0xf000) | (w & 0xfff), 16);
    }
    case R_ARM_THM_MOVW_ABS_NC: case R_ARM_THM_MOVT_ABS: case R_ARM_THM_MOVW_PREL_NC: case R_ARM_THM_MOVT_PREL:
    case R_ARM_THM_MOVW_BREL_NC: case R_ARM_THM_MOVT_BREL: case R_ARM_THM_MOVW_BREL: {
      uint32_t insn = get_thumb2(obj, p);
      uint32_t v = ((insn >> 4) & 0xf000) | ((insn >> 15) & 0x800) | ((insn >> 4) & 0x700) | (insn & 0xff);
      return sign_extend(v, 16);
    }
    case R_ARM_ABS16: return sign_extend(obj->target->get_16(p), 16);
    case R_ARM_ABS8: return sign_extend(*p, 8);
    case R_ARM_ABS12: return int64_t(obj->target->get_32(p) & 0xfff);
    case R_ARM_THM_ABS5: return int64_t((obj->target->get_16(p) & 0x7e0) >> 6);
    case R_ARM_THM_PC8: return int64_t((((obj->target->get_16(p) & 0xff) << 2) + 4) & 0x3ff) - 4;
    case R_ARM_THM_ALU_PREL_11_0: {
      uint32_t insn = get_thumb2(obj, p);
      int64_t imm = ((insn >> 15) & 0x800) | ((insn >> 4) & 0x700) | (insn & 0xff);
      return (insn & 0x00f00000) ? -imm : imm;
    }
    case R_ARM_THM_PC12: {
      uint32_t insn = get_thumb2(obj, p);
      int64_t imm = insn & 0xfff;
      return (insn & 0x00800000) ? imm : -imm;
    }
    case R_ARM_THM_ALU_ABS_G0_NC: case R_ARM_THM_ALU_ABS_G1_NC: case R_ARM_THM_ALU_ABS_G2_NC:
    case R_ARM_THM_ALU_ABS_G3_NC:
      return obj->target->get_16(p) & 0xff;
    case R_ARM_THM_BF16: case R_ARM_THM_BF12: case R_ARM_THM_BF18: {
      // Branch-future offsets are immA:immB:immC:0 with immA 5, 1 or 7
      // bits wide; bit 0 stands for the Thumb state of the target.
      uint32_t h1 = uint32_t(obj->target->get_16(p)), h2 = uint32_t(obj->target->get_16(p + 2));
      unsigned bits = elf32_arm_bf_imma_bits(r_type);
      uint32_t v = ((h1 & ((1u << bits) - 1)) << 12) | (((h2 >> 1) & 0x3ff) << 2) | (((h2 >> 11) & 1) << 1) | 1;
      return sign_extend(v, 12 + bits);
    }
    case R_ARM_ALU_PCREL_7_0: case R_ARM_ALU_PCREL_15_8: case R_ARM_ALU_PCREL_23_15:
    case R_ARM_ALU_PC_G0_NC: case R_ARM_ALU_PC_G0: case R_ARM_ALU_PC_G1_NC: case R_ARM_ALU_PC_G1:
    case R_ARM_ALU_PC_G2: case R_ARM_ALU_SB_G0_NC: case R_ARM_ALU_SB_G0: case R_ARM_ALU_SB_G1_NC:
    case R_ARM_ALU_SB_G1: case R_ARM_ALU_SB_G2: {
      uint32_t w = uint32_t(obj->target->get_32(p));
      int64_t imm = arm_imm(w);
      return (w & 0x01e00000) == 0x00400000 ? -imm : imm;
    }
    case R_ARM_LDR_PC_G0: case R_ARM_LDR_PC_G1: case R_ARM_LDR_PC_G2: case R_ARM_LDR_SB_G0:
    case R_ARM_LDR_SB_G1: case R_ARM_LDR_SB_G2: {
      uint32_t w = uint32_t(obj->target->get_32(p));
      return (w & 0x00800000) ? int64_t(w & 0xfff) : -int64_t(w & 0xfff);
    }
    case R_ARM_LDRS_PC_G0: case R_ARM_LDRS_PC_G1: case R_ARM_LDRS_PC_G2: case R_ARM_LDRS_SB_G0:
    case R_ARM_LDRS_SB_G1: case R_ARM_LDRS_SB_G2: {
      uint32_t w = uint32_t(obj->target->get_32(p));
      int64_t imm = ((w >> 4) & 0xf0) | (w & 0xf);
      return (w & 0x00800000) ? imm : -imm;
    }
    case R_ARM_LDC_PC_G0: case R_ARM_LDC_PC_G1: case R_ARM_LDC_PC_G2: case R_ARM_LDC_SB_G0:
    case R_ARM_LDC_SB_G1: case R_ARM_LDC_SB_G2: {
      uint32_t w = uint32_t(obj->target->get_32(p));
      int64_t imm = int64_t(w & 0xff) * 4;
      return (w & 0x00800000) ? imm : -imm;
    }
    case R_ARM_V4BX: case R_ARM_NONE: return 0;
    default:
      if (!howto || howto->src_mask == 0) return 0;
      {
        unsigned size = elf32_arm_field_size(r_type);
        uint64_t w = size == 1 ? *p : size == 2 ? obj->target->get_16(p) : obj->target->get_32(p);
        uint64_t mask = howto->src_mask;
        unsigned top = 63 - unsigned(__builtin_clzll(mask));
        return sign_extend(w & mask, top + 1);
      }
  }
}

unsigned elf32_arm_bf_imma_bits(unsigned r_type) {
  return r_type == R_ARM_THM_BF12 ? 1 : r_type == R_ARM_THM_BF18 ? 7 : 5;
}

namespace {

// Which group an ALU relocation encodes (G0, G1, G2) and whether it checks
// that nothing is left over.
struct group_form {
  int index;
  bool checked;
};

group_form alu_group(unsigned r_type) {
  switch (r_type) {
    case R_ARM_ALU_PC_G0_NC: case R_ARM_ALU_SB_G0_NC: return {0, false};
    case R_ARM_ALU_PC_G0: case R_ARM_ALU_SB_G0: return {0, true};
    case R_ARM_ALU_PC_G1_NC: case R_ARM_ALU_SB_G1_NC: return {1, false};
    case R_ARM_ALU_PC_G1: case R_ARM_ALU_SB_G1: return {1, true};
    default: return {2, true};
  }
}

int load_group(unsigned r_type) {
  switch (r_type) {
    case R_ARM_LDR_PC_G0: case R_ARM_LDR_SB_G0: case R_ARM_LDRS_PC_G0: case R_ARM_LDRS_SB_G0:
    case R_ARM_LDC_PC_G0: case R_ARM_LDC_SB_G0: return -1;
    case R_ARM_LDR_PC_G1: case R_ARM_LDR_SB_G1: case R_ARM_LDRS_PC_G1: case R_ARM_LDRS_SB_G1:
    case R_ARM_LDC_PC_G1: case R_ARM_LDC_SB_G1: return 0;
    default: return 1;
  }
}

}  // namespace

unsigned elf32_arm_field_size(unsigned r_type) {
  switch (r_type) {
    case R_ARM_NONE: case R_ARM_GNU_VTENTRY: case R_ARM_GNU_VTINHERIT: return 0;
    case R_ARM_ABS8: return 1;
    case R_ARM_ABS16: case R_ARM_THM_ABS5: case R_ARM_THM_PC8: case R_ARM_THM_JUMP6: case R_ARM_THM_JUMP11:
    case R_ARM_THM_JUMP8: case R_ARM_THM_ALU_ABS_G0_NC: case R_ARM_THM_ALU_ABS_G1_NC: case R_ARM_THM_ALU_ABS_G2_NC:
    case R_ARM_THM_ALU_ABS_G3_NC: case R_ARM_THM_TLS_DESCSEQ:
      return 2;
    default: return 4;
  }
}

olib_reloc_status elf32_arm_put_field(unsigned r_type, olib *obj, uint8_t *p, int64_t value, bool thumb_target) {
  const olib_target *t = obj->target;
  const uint32_t w = elf32_arm_field_size(r_type) == 4 ? uint32_t(t->get_32(p)) : 0;
  switch (r_type) {
    case R_ARM_ABS32: case R_ARM_REL32: case R_ARM_ABS32_NOI: case R_ARM_REL32_NOI: case R_ARM_GOT32:
    case R_ARM_GOT_PREL: case R_ARM_GOTOFF32: case R_ARM_GOTPC: case R_ARM_TLS_GD32: case R_ARM_TLS_IE32:
    case R_ARM_TLS_LDM32: case R_ARM_TLS_LDO32: case R_ARM_TLS_LE32: case R_ARM_SBREL32:
      t->put_32(uint64_t(value), p);
      return olib_reloc_ok;
    case R_ARM_PREL31: {
      t->put_32((w & 0x80000000u) | (uint32_t(value) & 0x7fffffffu), p);
      return ((value >> 30) & 1) != ((value >> 31) & 1) ? olib_reloc_overflow : olib_reloc_ok;
    }
    case R_ARM_PC24: case R_ARM_CALL: case R_ARM_JUMP24: case R_ARM_PLT32: case R_ARM_XPC25: {
      int64_t off = value >> 2;
      t->put_32((w & 0xff000000u) | (uint32_t(off) & 0xffffff), p);
      return off < -0x800000 || off > 0x7fffff ? olib_reloc_overflow : olib_reloc_ok;
    }
    case R_ARM_ABS16:
      t->put_16(uint64_t(value) & 0xffff, p);
      return value < -32768 || value > 65535 ? olib_reloc_overflow : olib_reloc_ok;
    case R_ARM_ABS8:
      *p = uint8_t(value);
      return value < -128 || value > 255 ? olib_reloc_overflow : olib_reloc_ok;
    case R_ARM_ABS12:
      if (uint64_t(value) >= 0x1000) return olib_reloc_overflow;
      t->put_32((w & 0xfffff000u) | uint32_t(value), p);
      return olib_reloc_ok;
    case R_ARM_THM_ABS5: {
      uint32_t h = uint32_t(t->get_16(p));
      if (value < -16 || value > 31) return olib_reloc_overflow;
      t->put_16((h & ~0x7c0u) | ((uint32_t(value) & 0x1f) << 6), p);
      return olib_reloc_ok;
    }
    case R_ARM_THM_PC8: {
      uint32_t h = uint32_t(t->get_16(p));
      t->put_16((h & 0xff00) | ((uint32_t(value) >> 2) & 0xff), p);
      return olib_reloc_ok;
    }
    case R_ARM_THM_JUMP6: {
      // CBZ and CBNZ branch forward only, 0 to 126 bytes: i:imm5 holds
      // the halfword count.
      uint32_t h = uint32_t(t->get_16(p));
      int64_t v = value >> 1;
      t->put_16((h & ~0x2f8u) | ((uint32_t(v) & 0x20) << 4) | ((uint32_t(v) & 0x1f) << 3), p);
      return v < 0 || v > 63 ? olib_reloc_overflow : olib_reloc_ok;
    }
    case R_ARM_THM_JUMP11: {
      uint32_t h = uint32_t(t->get_16(p));
      int64_t v = value >> 1;
      t->put_16((h & ~0x7ffu) | (uint32_t(v) & 0x7ff), p);
      return v < -1024 || v > 1023 ? olib_reloc_overflow : olib_reloc_ok;
    }
    case R_ARM_THM_JUMP8: {
      uint32_t h = uint32_t(t->get_16(p));
      int64_t v = value >> 1;
      t->put_16((h & ~0xffu) | (uint32_t(v) & 0xff), p);
      return v < -128 || v > 127 ? olib_reloc_overflow : olib_reloc_ok;
    }
    case R_ARM_THM_JUMP19: {
      uint32_t h1 = uint32_t(t->get_16(p)), h2 = uint32_t(t->get_16(p + 2));
      uint32_t v = uint32_t(value);
      h1 = (h1 & 0xfbc0) | (((v >> 20) & 1) << 10) | ((v >> 12) & 0x3f);
      h2 = (h2 & 0xd000) | (((v >> 18) & 1) << 13) | (((v >> 19) & 1) << 11) | ((v >> 1) & 0x7ff);
      t->put_16(h1, p);
      t->put_16(h2, p + 2);
      return value < -0x100000 || value > 0xffffe ? olib_reloc_overflow : olib_reloc_ok;
    }
    case R_ARM_MOVW_ABS_NC: case R_ARM_MOVT_ABS: case R_ARM_MOVW_PREL_NC: case R_ARM_MOVT_PREL:
    case R_ARM_MOVW_BREL_NC: case R_ARM_MOVT_BREL: case R_ARM_MOVW_BREL: {
      uint32_t v = uint32_t(value);
      if (r_type == R_ARM_MOVT_ABS || r_type == R_ARM_MOVT_PREL || r_type == R_ARM_MOVT_BREL) v >>= 16;
      t->put_32((w & 0xfff0f000u) | ((v & 0xf000) << 4) | (v & 0xfff), p);
      return r_type == R_ARM_MOVW_BREL && uint64_t(value) > 0xffff ? olib_reloc_overflow : olib_reloc_ok;
    }
    case R_ARM_THM_MOVW_ABS_NC: case R_ARM_THM_MOVT_ABS: case R_ARM_THM_MOVW_PREL_NC: case R_ARM_THM_MOVT_PREL:
    case R_ARM_THM_MOVW_BREL_NC: case R_ARM_THM_MOVT_BREL: case R_ARM_THM_MOVW_BREL: {
      uint32_t v = uint32_t(value);
      if (r_type == R_ARM_THM_MOVT_ABS || r_type == R_ARM_THM_MOVT_PREL || r_type == R_ARM_THM_MOVT_BREL) v >>= 16;
      uint32_t insn = get_thumb2(obj, p);
      insn = (insn & 0xfbf08f00u) | ((v & 0xf000) << 4) | ((v & 0x800) << 15) | ((v & 0x700) << 4) | (v & 0xff);
      put_thumb2(obj, insn, p);
      return r_type == R_ARM_THM_MOVW_BREL && uint64_t(value) > 0xffff ? olib_reloc_overflow : olib_reloc_ok;
    }
    case R_ARM_THM_ALU_PREL_11_0: {
      uint32_t insn = get_thumb2(obj, p);
      uint32_t imm = uint32_t(value < 0 ? -value : value);
      if (imm >= 0x1000) return olib_reloc_overflow;
      insn = (insn & 0xfb0f8f00u) | (value < 0 ? 0xa00000u : 0) | ((imm & 0x800) << 15) | ((imm & 0x700) << 4) |
             (imm & 0xff);
      put_thumb2(obj, insn, p);
      return olib_reloc_ok;
    }
    case R_ARM_THM_PC12: {
      uint32_t insn = get_thumb2(obj, p);
      uint32_t imm = uint32_t(value < 0 ? -value : value);
      if (imm >= 0x1000) return olib_reloc_overflow;
      insn = (insn & 0xff7ff000u) | (value < 0 ? 0 : 0x800000u) | imm;
      put_thumb2(obj, insn, p);
      return olib_reloc_ok;
    }
    case R_ARM_THM_ALU_ABS_G0_NC: case R_ARM_THM_ALU_ABS_G1_NC: case R_ARM_THM_ALU_ABS_G2_NC:
    case R_ARM_THM_ALU_ABS_G3_NC: {
      unsigned shift = (r_type - R_ARM_THM_ALU_ABS_G0_NC) * 8;
      uint32_t h = uint32_t(t->get_16(p));
      t->put_16((h & 0xff00) | ((uint32_t(value) >> shift) & 0xff), p);
      return olib_reloc_ok;
    }
    case R_ARM_THM_BF16: case R_ARM_THM_BF12: case R_ARM_THM_BF18: {
      // Bit 0 of the offset is implied by the encoding; the field takes
      // the value as it is, without a range check.
      uint32_t h1 = uint32_t(t->get_16(p)), h2 = uint32_t(t->get_16(p + 2));
      uint32_t v = uint32_t(value);
      uint32_t amask = (1u << elf32_arm_bf_imma_bits(r_type)) - 1;
      h1 = (h1 & ~amask) | ((v >> 12) & amask);
      h2 = (h2 & 0xf001) | (((v >> 1) & 1) << 11) | (((v >> 2) & 0x3ff) << 1);
      t->put_16(h1, p);
      t->put_16(h2, p + 2);
      return olib_reloc_ok;
    }
    case R_ARM_ALU_PCREL_7_0: case R_ARM_ALU_PCREL_15_8: case R_ARM_ALU_PCREL_23_15: {
      // One byte of the PC-relative value goes into the rotated immediate
      // of the ADD or SUB; the rest of the instruction stays.
      unsigned shift = r_type == R_ARM_ALU_PCREL_7_0 ? 0 : r_type == R_ARM_ALU_PCREL_15_8 ? 8 : 16;
      uint32_t mag = uint32_t(value < 0 ? -value : value);
      uint32_t byte = (mag >> shift) & 0xff;
      uint32_t rot = shift ? (32 - shift) / 2 : 0;
      t->put_32((w & 0xfe1ff000u) | (value < 0 ? 0x00400000u : 0x00800000u) | (rot << 8) | byte, p);
      return olib_reloc_ok;
    }
    case R_ARM_ALU_PC_G0_NC: case R_ARM_ALU_PC_G0: case R_ARM_ALU_PC_G1_NC: case R_ARM_ALU_PC_G1:
    case R_ARM_ALU_PC_G2: case R_ARM_ALU_SB_G0_NC: case R_ARM_ALU_SB_G0: case R_ARM_ALU_SB_G1_NC:
    case R_ARM_ALU_SB_G1: case R_ARM_ALU_SB_G2: {
      uint32_t opcode = w & 0x01e00000;
      if (opcode != 0x00800000 && opcode != 0x00400000) return olib_reloc_notsupported;
      if (thumb_target) value |= 1;
      uint32_t residual;
      group_form g = alu_group(r_type);
      uint32_t enc = calculate_group_reloc_mask(uint32_t(value < 0 ? -value : value), g.index, &residual);
      t->put_32((w & 0xff1ff000u) | enc | (value < 0 ? 0x00400000u : 0x00800000u), p);
      return g.checked && residual != 0 ? olib_reloc_overflow : olib_reloc_ok;
    }
    case R_ARM_LDR_PC_G0: case R_ARM_LDR_PC_G1: case R_ARM_LDR_PC_G2: case R_ARM_LDR_SB_G0:
    case R_ARM_LDR_SB_G1: case R_ARM_LDR_SB_G2: case R_ARM_LDRS_PC_G0: case R_ARM_LDRS_PC_G1:
    case R_ARM_LDRS_PC_G2: case R_ARM_LDRS_SB_G0: case R_ARM_LDRS_SB_G1: case R_ARM_LDRS_SB_G2:
    case R_ARM_LDC_PC_G0: case R_ARM_LDC_PC_G1: case R_ARM_LDC_PC_G2: case R_ARM_LDC_SB_G0:
    case R_ARM_LDC_SB_G1: case R_ARM_LDC_SB_G2: {
      uint32_t res;
      calculate_group_reloc_mask(uint32_t(value < 0 ? -value : value), load_group(r_type), &res);
      uint32_t u = value < 0 ? 0 : 0x00800000u;
      bool ldr = r_type == R_ARM_LDR_PC_G0 || r_type == R_ARM_LDR_PC_G1 || r_type == R_ARM_LDR_PC_G2 ||
                 r_type == R_ARM_LDR_SB_G0 || r_type == R_ARM_LDR_SB_G1 || r_type == R_ARM_LDR_SB_G2;
      bool ldrs = r_type >= R_ARM_LDRS_PC_G0 && r_type <= R_ARM_LDRS_PC_G2;
      ldrs = ldrs || (r_type >= R_ARM_LDRS_SB_G0 && r_type <= R_ARM_LDRS_SB_G2);
      if (ldr) {
        if (res >= 0x1000) return olib_reloc_overflow;
        t->put_32((w & 0xff7ff000u) | u | res, p);
      } else if (ldrs) {
        if (res >= 0x100) return olib_reloc_overflow;
        t->put_32((w & 0xff7ff0f0u) | u | ((res & 0xf0) << 4) | (res & 0xf), p);
      } else {
        if ((res & 3) != 0 || res >= 0x400) return olib_reloc_overflow;
        t->put_32((w & 0xff7fff00u) | u | (res >> 2), p);
      }
      return olib_reloc_ok;
    }
    default: return olib_reloc_notsupported;
  }
}

// ---------------------------------------------------------------------------

namespace {

struct reloc_context {
  olib *output;
  olib_link_info *info;
  elf32_arm_link_hash_table *g;
  olib *input;
  olib_section *section;
  uint8_t *contents;
  // The text a dangerous result is reported with.
  std::string error_message = {};
};

void put_code_word(reloc_context &c, uint32_t word, uint8_t *where) {
  elf32_arm_put_code_word(c.g, c.output, word, where);
}

// The text of a branch whose glue does not exist: glue is recorded before
// allocation, for global functions only.
void missing_glue(reloc_context &c, const char *set, const std::string &glue, const char *name) {
  c.error_message = std::string("unable to find ") + set + " glue '" + glue + "' for '" + name + "'";
}

// The address of the ARM-to-Thumb glue `glue_name`, written on first use:
// bit 0 of the glue symbol's value marks a piece not yet written.  The
// glue of function `name` in `target_section` warns, when first written,
// if the callee's object was not built for interworking.
bool glue_address(reloc_context &c, const char *glue_name, uint64_t target, uint64_t *addr,
                  olib_section *target_section = nullptr, const char *name = nullptr) {
  elf_link_hash_entry *gh = elf_link_hash_lookup(&c.g->root, glue_name, false, false, false);
  if (!gh || gh->root.type != olib_link_hash_defined) {
    missing_glue(c, "ARM", glue_name, name ? name : "");
    return false;
  }
  olib_section *s = gh->root.u.def.section;
  if (!s->contents || !s->output_section) return false;
  uint64_t off = gh->root.u.def.value;
  if (off & 1) {
    off -= 1;
    gh->root.u.def.value = off;
    uint64_t base = output_address(s) + off;
    uint8_t *p = s->contents + off;
    if (c.input) elf32_arm_warn_no_interworking(c.input, target_section, name, "ARM", "Thumb");
    if (olib_link_pic(c.info) || c.g->pic_veneers) {
      if (off + 16 > s->size) return false;
      put_code_word(c, 0xe59fc004, p);  // ldr ip, [pc, #4]
      put_code_word(c, 0xe08cc00f, p + 4);  // add ip, ip, pc
      put_code_word(c, 0xe12fff1c, p + 8);  // bx ip
      c.output->target->put_32(((target | 1) - (base + 12)) | 1, p + 12);
    } else if (c.g->use_blx) {
      if (off + 8 > s->size) return false;
      put_code_word(c, 0xe51ff004, p);  // ldr pc, [pc, #-4]
      c.output->target->put_32(target | 1, p + 4);
    } else {
      if (off + 12 > s->size) return false;
      put_code_word(c, 0xe59fc000, p);  // ldr ip, [pc, #0]
      put_code_word(c, 0xe12fff1c, p + 4);  // bx ip
      c.output->target->put_32(target | 1, p + 8);
    }
  }
  *addr = output_address(s) + off;
  return true;
}

uint64_t tls_base(olib_link_info *info) {
  olib_section *tls = elf_hash_table(info)->tls_sec;
  return tls ? tls->vma : 0;
}

// The thread pointer points 8 bytes (rounded up to the TLS alignment)
// below the TLS block.
uint64_t tp_offset(olib_link_info *info, uint64_t s) {
  olib_section *tls = elf_hash_table(info)->tls_sec;
  uint64_t align = tls ? uint64_t(1) << tls->alignment_power : 1;
  uint64_t tcb = (8 + align - 1) & ~(align - 1);
  return s - tls_base(info) + tcb;
}

bool is_tls_type(unsigned r_type) {
  return (r_type >= 17 && r_type <= 19) || (r_type >= 90 && r_type <= 93) || (r_type >= 104 && r_type <= 108) ||
         r_type == 129 || (r_type >= 165 && r_type <= 167);
}

uint64_t got_origin(elf32_arm_link_hash_table *g) {
  elf_link_hash_entry *h = g->root.hgot;
  if (h && h->root.type == olib_link_hash_defined && h->root.u.def.section->output_section)
    return h->root.u.def.value + output_address(h->root.u.def.section);
  return g->root.sgot ? output_address(g->root.sgot) : 0;
}

// The GOT entry of a symbol, written on first use (bit 0 of its offset
// marks it written) together with the dynamic relocations that complete
// it: GLOB_DAT or RELATIVE for an address, DTPMOD32/DTPOFF32 for a
// general-dynamic pair, TPOFF32 for an initial-exec slot.  `addr` is the
// address of the slot the relocation type reads.
bool got_slot(reloc_context &c, elf_link_hash_entry *h, const elf_internal_sym *sym, uint64_t *local_offsets,
              uint64_t r_symndx, unsigned r_type, uint64_t s, uint64_t *addr, bool *unresolved) {
  elf_link_hash_table *e = &c.g->root;
  olib_link_info *info = c.info;
  if (!e->sgot || !e->sgot->contents) return false;
  uint64_t *off = h ? &h->got.offset : local_offsets ? &local_offsets[r_symndx] : nullptr;
  if (!off || *off == NO_ENTRY) return false;
  unsigned kind = h ? elf32_arm_entry(h)->tls_type
                    : static_cast<elf32_arm_obj_tdata *>(c.input->private_data)->local_got_tls_type[r_symndx];
  const bool tls = r_type != R_ARM_GOT32 && r_type != R_ARM_GOT_PREL;
  if (!tls) kind = GOT_NORMAL;
  const uint64_t base = *off & ~uint64_t(1);
  const uint64_t need = !tls ? 4 : ((kind & GOT_TLS_GD) ? 8 : 0) + ((kind & GOT_TLS_IE) ? 4 : 0);
  if (base > e->sgot->size || need > e->sgot->size - base) return false;
  uint8_t *slot = e->sgot->contents + base;
  const uint64_t slot_address = output_address(e->sgot) + base;
  const olib_target *t = c.output->target;
  const bool dyn = e->dynamic_sections_created;
  const bool pic = olib_link_pic(info);

  if (!tls) {
    // A local absolute symbol's value, like a global one's, stays wherever
    // the output is loaded.
    unsigned dyn_type = h                                 ? elf32_arm_got_reloc_type(info, h)
                        : pic && !elf32_arm_local_absolute(sym) ? R_ARM_RELATIVE
                                                          : R_ARM_NONE;
    if (dyn_type == R_ARM_GLOB_DAT) *unresolved = false;
    if (!(*off & 1)) {
      elf_internal_rela rel{slot_address, dyn_type, 0};
      if (dyn_type == R_ARM_GLOB_DAT) rel.r_info = uint64_t(h->dynindx) << 8 | R_ARM_GLOB_DAT;
      if (dyn_type != R_ARM_NONE) elf32_arm_add_dynreloc(c.output, info, e->srelgot, &rel);
      t->put_32(dyn_type == R_ARM_GLOB_DAT ? 0 : s, slot);
      *off |= 1;
    }
    *addr = slot_address;
    return true;
  }

  // A dynamic symbol index is used for a symbol the dynamic linker binds.
  int64_t indx = 0;
  if (h && dyn && h->dynindx != -1 && (!pic || !_olib_elf_symbol_refs_local_p(h, info, false))) {
    indx = h->dynindx;
    *unresolved = false;
  }
  const bool undefweak = h && h->root.type == olib_link_hash_undefweak;
  const bool relocs = elf32_arm_tls_got_needs_relocs(info, indx, undefweak && elf_st_visibility(h->other) != 0);
  const uint64_t dtp = s - tls_base(info);
  if (!(*off & 1)) {
    uint64_t at = 0;
    if (kind & GOT_TLS_GD) {
      if (relocs) {
        elf_internal_rela rel{slot_address, uint64_t(indx) << 8 | R_ARM_TLS_DTPMOD32, 0};
        elf32_arm_add_dynreloc(c.output, info, e->srelgot, &rel);
        t->put_32(0, slot);
        if (indx == 0) {
          t->put_32(dtp, slot + 4);
        } else {
          rel = {slot_address + 4, uint64_t(indx) << 8 | R_ARM_TLS_DTPOFF32, 0};
          elf32_arm_add_dynreloc(c.output, info, e->srelgot, &rel);
          t->put_32(0, slot + 4);
        }
      } else {
        // An undefined weak symbol lies at the thread pointer itself: the
        // offset in the block that reaches it is minus the control block.
        t->put_32(1, slot);
        t->put_32(undefweak ? dtp - tp_offset(info, s) : dtp, slot + 4);
      }
      at += 8;
    }
    if (kind & GOT_TLS_IE) {
      if (relocs) {
        elf_internal_rela rel{slot_address + at, uint64_t(indx) << 8 | R_ARM_TLS_TPOFF32, 0};
        elf32_arm_add_dynreloc(c.output, info, e->srelgot, &rel);
        t->put_32(indx == 0 ? dtp : 0, slot + at);
      } else {
        // An undefined weak symbol lies at the thread pointer itself.
        t->put_32(undefweak ? 0 : tp_offset(info, s), slot + at);
      }
    }
    *off |= 1;
  }
  uint64_t at = (r_type == R_ARM_TLS_IE32 && (kind & GOT_TLS_GD)) ? 8 : 0;
  *addr = slot_address + at;
  return true;
}

// The TLS descriptor of a symbol in .got.plt (after the jump slots),
// written on first use with its R_ARM_TLS_DESC relocation at the next
// descriptor index of .rel.plt.
bool tls_descriptor(reloc_context &c, elf_link_hash_entry *h, uint64_t r_symndx, uint64_t s, uint64_t *addr,
                    bool *unresolved) {
  elf32_arm_link_hash_table *g = c.g;
  elf_link_hash_table *e = &g->root;
  olib_link_info *info = c.info;
  uint64_t *desc = nullptr;
  if (h) {
    desc = &elf32_arm_entry(h)->tlsdesc_got;
  } else {
    auto *tdata = static_cast<elf32_arm_obj_tdata *>(c.input->private_data);
    if (tdata->local_tlsdesc_gotent) desc = &tdata->local_tlsdesc_gotent[r_symndx];
  }
  if (!desc || *desc == NO_ENTRY || !e->sgotplt || !e->sgotplt->contents || !e->srelplt) return false;
  const uint64_t off = g->got_plt_jump_slots_size + (*desc & ~uint64_t(1));
  if (off > e->sgotplt->size || e->sgotplt->size - off < 8) return false;
  int64_t indx = 0;
  if (h && e->dynamic_sections_created && h->dynindx != -1 && !_olib_elf_symbol_refs_local_p(h, info, false)) {
    indx = h->dynindx;
    *unresolved = false;
  }
  *addr = output_address(e->sgotplt) + off;
  if (!(*desc & 1)) {
    uint8_t *p = e->sgotplt->contents + off;
    const olib_target *t = c.output->target;
    uint64_t first = indx == 0 ? s - tls_base(info)
                     : (info->dt_flags & elf_dt::DF_BIND_NOW) ? 0
                                                             : 0x80000000u | uint64_t(indx);
    t->put_32(first, p);
    t->put_32(0, p + 4);
    elf_internal_rela rel{*addr, uint64_t(indx) << 8 | R_ARM_TLS_DESC, 0};
    if ((g->next_tls_desc_index + 1) * 8 > e->srelplt->size || !e->srelplt->contents) return false;
    get_elf_backend_data(c.output)->s->swap_reloc_out(c.output, &rel,
                                                      e->srelplt->contents + g->next_tls_desc_index * 8);
    g->next_tls_desc_index++;
    *desc |= 1;
  }
  return true;
}

// The scan sizes a symbol's descriptor for every relocation of a kept
// descriptor sequence, the call and the marks of its instructions as well
// as the word that addresses it: the first of them writes it, or a
// sequence without its word would leave the room empty.  Where nothing
// was sized there is nothing to write; the word, when there is one, says
// what is wrong.
void write_sized_tls_descriptor(reloc_context &c, elf_link_hash_entry *h, uint64_t r_symndx, uint64_t s) {
  uint64_t addr = 0;
  bool unresolved = false;
  tls_descriptor(c, h, r_symndx, s, &addr, &unresolved);
}

// The address of the stub a far branch goes through, when it needs one;
// the same decision the stub sizing took.  `stub_branch` becomes the state
// the stub is entered in.
// What a branch reaches before any stub: a global or local symbol (its
// section keys a local one's stub), or a PLT entry.
struct branch_target {
  elf_link_hash_entry *h;
  olib_section *sec;
  uint64_t r_symndx;
  uint64_t s;
  unsigned branch;
  bool valid;
};

bool stub_address(reloc_context &c, olib_section *input_section, unsigned r_type, uint64_t r_offset,
                  const branch_target &bt_in, int64_t addend, unsigned *stub_branch, uint64_t *addr) {
  if (!bt_in.valid) return false;
  bool thumb_reloc = r_type == R_ARM_THM_CALL || r_type == R_ARM_THM_JUMP24 || r_type == R_ARM_THM_JUMP19 ||
                     r_type == R_ARM_THM_TLS_CALL;
  uint64_t dest = bt_in.s + uint64_t(addend) + (thumb_reloc ? 4 : 8);
  unsigned bt = bt_in.branch;
  elf32_arm_stub_type type = arm_type_of_stub(c.info, input_section, r_type, r_offset, &bt, dest, bt_in.sec);
  if (type == arm_stub_none) return false;
  elf32_arm_stub_hash_entry *e = elf32_arm_get_stub_entry(input_section, bt_in.sec,
                                                          bt_in.h ? elf32_arm_entry(bt_in.h) : nullptr,
                                                          bt_in.r_symndx, addend, c.g, type);
  if (!e || !e->stub_section->output_section || e->stub_offset == uint64_t(-1)) return false;
  *addr = output_address(e->stub_section) + e->stub_offset;
  // A stub is entered in the state of its first instruction: the v4T
  // Thumb-to-Thumb stubs begin with a Thumb "bx pc" like the Thumb stubs.
  const bool thumb_entry = e->stub_template && e->stub_template_size > 0 && e->stub_template[0].kind != insn_arm;
  *stub_branch = thumb_entry ? branch_to_thumb : branch_to_arm;
  return true;
}

// A label without function type (a section symbol included) says nothing
// of the state its code runs in.
bool untyped_branch(unsigned branch) { return branch == branch_unknown || branch == branch_long; }

bool thumb2_available(olib *output) {
  unsigned arch = olib_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, Tag_CPU_arch);
  unsigned isa = olib_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, Tag_THUMB_ISA_use);
  return isa == 2 || isa == 3 || arch == 8 || arch >= 10;
}

void report_status(reloc_context &c, olib_reloc_status status, elf_link_hash_entry *h, const char *name,
                   const olib_howto *howto, const elf_internal_rela *rel) {
  olib_link_info *info = c.info;
  const char *text = "unknown error";
  switch (status) {
    case olib_reloc_ok: return;
    case olib_reloc_overflow:
      // An undefined global was reported already.
      if (!(h && h->root.type == olib_link_hash_undefined))
        info->callbacks->reloc_overflow(info, h ? &h->root : nullptr, name, howto->name, 0, c.input, c.section,
                                        rel->r_offset);
      return;
    case olib_reloc_undefined:
      info->callbacks->undefined_symbol(info, name, c.input, c.section, rel->r_offset, true);
      return;
    case olib_reloc_outofrange: text = "out of range"; break;
    case olib_reloc_notsupported: text = "unsupported relocation"; break;
    case olib_reloc_dangerous:
      if (!c.error_message.empty()) text = c.error_message.c_str();
      break;
    default: break;
  }
  info->callbacks->reloc_dangerous(info, text, c.input, c.section, rel->r_offset);
  c.error_message.clear();
}

bool is_movw_movt(unsigned r_type) {
  return (r_type >= R_ARM_MOVW_ABS_NC && r_type <= R_ARM_THM_MOVT_PREL) ||
         (r_type >= R_ARM_MOVW_BREL_NC && r_type <= R_ARM_THM_MOVW_BREL);
}

bool is_call_type(unsigned r_type) {
  switch (r_type) {
    case R_ARM_PC24: case R_ARM_CALL: case R_ARM_JUMP24: case R_ARM_PLT32: case R_ARM_XPC25: case R_ARM_PREL31:
    case R_ARM_THM_CALL: case R_ARM_THM_JUMP24: case R_ARM_THM_JUMP19:
      return true;
    default: return false;
  }
}

bool is_tls_descriptor(unsigned r_type) {
  return r_type == R_ARM_TLS_GOTDESC || r_type == R_ARM_TLS_CALL || r_type == R_ARM_THM_TLS_CALL ||
         r_type == R_ARM_TLS_DESCSEQ || r_type == R_ARM_THM_TLS_DESCSEQ;
}

// Where an input offset lands in the output: moved by edited sections
// (.eh_frame dropped or moved records: all ones when the bytes are gone,
// -2 when the linker already wrote a PC-relative form there), mirrored in
// a section copied in reverse order (.ctors into .init_array).
uint64_t section_offset(reloc_context &c, uint64_t offset) {
  return _olib_elf_section_offset(c.output, c.info, c.section, offset);
}

// A position-dependent executable's pointer that the loader writes: a
// word of writable data against a symbol the executable keeps no copy of
// (the sizing reserved its record).  A field the loader cannot write
// without a text relocation, or not a whole word, is not.
bool pde_dynamic_pointer(reloc_context &c, elf_link_hash_entry *h, unsigned r_type) {
  const olib_section *out = c.section->output_section;
  return (r_type == R_ARM_ABS32 || r_type == R_ARM_ABS32_NOI) && h && out && !(out->flags & SEC_READONLY) &&
         elf32_arm_pde_pointer_is_dynamic(c.info, h);
}

// A data word that the dynamic linker fills: in position-independent
// output against the symbol when it may be preempted or lives in a shared
// object, else relative to the load address; in a position-dependent
// executable a pointer to a symbol it does not copy.  Returns true when
// the relocation is done (`status` says how).
bool dynamic_data_reloc(reloc_context &c, const elf_internal_rela *rel, elf_link_hash_entry *h,
                        const elf_internal_sym *sym, unsigned r_type, uint64_t dynamic_value, int64_t addend,
                        bool undef_weak, bool *unresolved, olib_reloc_status *status) {
  olib_link_info *info = c.info;
  const bool rel32 = r_type == R_ARM_REL32 || r_type == R_ARM_REL32_NOI;
  if (!(c.section->flags & SEC_ALLOC)) return false;
  if (!olib_link_pic(info) && !pde_dynamic_pointer(c, h, r_type)) return false;
  if (r_type != R_ARM_ABS32 && r_type != R_ARM_ABS32_NOI && !rel32) return false;
  if (rel32 && (!h || _olib_elf_symbol_refs_local_p(h, info, true))) return false;
  if (c.g->stub_object && c.section->owner == c.g->stub_object && std::strstr(c.section->name, ".__stub")) return false;
  if (h && undef_weak && (elf_st_visibility(h->other) != 0 || info->dynamic_undefined_weak == 0)) return false;
  if (rel32 && !h->def_regular) {
    _olib_error_handler("%pB: relocation %s against external or undefined symbol `%s' can not be used when making "
                        "a %s; recompile with -fPIC",
                        c.input, elf32_arm_howto_from_type(r_type)->name, h->root.root.string,
                        olib_link_executable(info) ? "PIE executable" : "shared object");
    *status = olib_reloc_notsupported;
    return true;
  }
  *unresolved = false;
  const uint64_t value = r_type == R_ARM_ABS32_NOI ? (dynamic_value & ~uint64_t(1)) : dynamic_value;
  uint64_t off = section_offset(c, rel->r_offset);
  bool skip = off >= uint64_t(-2), relocate = off != NO_ENTRY;
  if (h ? olib_elf_abs_symbol_p(h) && _olib_elf_symbol_refs_local_p(h, info, false) : elf32_arm_local_absolute(sym)) {
    // An absolute symbol bound here, global or local, has its value
    // wherever the output is loaded: the word is final and no record was
    // reserved for it.
    *status = olib_reloc_ok;
    if (!skip) c.input->target->put_32(value + uint64_t(addend), c.contents + rel->r_offset);
    return true;
  }
  olib_section *sreloc = _olib_elf_get_dynamic_reloc_section(c.input, c.section, false);
  if (!sreloc) {
    *status = olib_reloc_notsupported;
    return true;
  }
  elf_internal_rela out{off + output_address(c.section), 0, 0};
  if (skip) {
    // A field the .eh_frame edit removed (all ones) or made pc-relative
    // (-2): its slot was given back when the section was edited.
    *status = olib_reloc_ok;
    if (relocate) c.input->target->put_32(value + uint64_t(addend), c.contents + rel->r_offset);
    return true;
  }
  if (h && h->dynindx != -1 && !(h->def_regular && (olib_link_pie(info) || olib_elf_symbolic_bind(info, h)))) {
    out.r_info = uint64_t(h->dynindx) << 8 | r_type;
    // The addend stays in the word; the dynamic linker adds the symbol.
    relocate = false;
  } else {
    if (rel32) {
      *status = olib_reloc_notsupported;
      return true;
    }
    out.r_info = R_ARM_RELATIVE;
  }
  elf32_arm_add_dynreloc(c.output, info, sreloc, &out);
  *status = olib_reloc_ok;
  if (relocate) c.input->target->put_32(value + uint64_t(addend), c.contents + rel->r_offset);
  return true;
}

// Rewrites a TLS descriptor sequence of an executable, where the
// descriptor's answer is known: local exec for a local symbol, a load of
// the initial-exec GOT slot for a global one.  Returns true when the
// relocation goes on under its relaxed type (R_ARM_TLS_GOTDESC).
int relax_tls_descriptor(reloc_context &c, unsigned r_type, bool to_local_exec, uint64_t offset, uint8_t *hit) {
  const olib_target *t = c.input->target;
  auto unexpected = [&](const char *set, unsigned long insn) {
    _olib_error_handler("%pB(%pA+%#lx): unexpected %s instruction '%#lx' in TLS trampoline", c.input, c.section,
                        (unsigned long)offset, set, insn);
    return -1;
  };
  auto put_half = [&](uint32_t half, uint8_t *p) { t->put_16(half, p); };
  switch (r_type) {
    case R_ARM_TLS_GOTDESC: {
      uint32_t w = uint32_t(t->get_32(hit));
      t->put_32(to_local_exec ? 0 : (w & 1) ? w - 5 : w - 8, hit);
      return 1;
    }
    case R_ARM_TLS_DESCSEQ: {
      uint32_t w = uint32_t(t->get_32(hit));
      if ((w & 0xffff0ff0u) == 0xe08f0000u) {  // add rx, pc, ry
        if (to_local_exec) t->put_32(0xe1a00000u | (w & 0xffff), hit);
      } else if ((w & 0xfff00fffu) == 0xe5900004u) {  // ldr rx, [ry, #4]
        t->put_32(to_local_exec ? 0xe1a00000u : w & 0xfffff000u, hit);
      } else if ((w & 0xfffffff0u) == 0xe12fff30u) {  // blx rx
        t->put_32(to_local_exec ? 0xe1a00000u : 0xe1a00000u | (w & 0xf), hit);
      } else {
        return unexpected("ARM", w);
      }
      return 0;
    }
    case R_ARM_THM_TLS_DESCSEQ: {
      uint32_t h = uint32_t(t->get_16(hit));
      if ((h & 0xff78) == 0x4478) {  // add rx, pc
        if (to_local_exec) put_half(0x46c0, hit);
      } else if ((h & 0xffc0) == 0x6840) {  // ldr rx, [ry, #4]
        put_half(to_local_exec ? 0x46c0 : h & 0xf83f, hit);
      } else if ((h & 0xff87) == 0x4780) {  // blx rx
        put_half(to_local_exec ? 0x46c0 : 0x4600 | (h & 0x78), hit);
      } else {
        if ((h & 0xe000) == 0xe000 && (h & 0x1800) != 0 && c.section->size >= offset + 4)
          return unexpected("Thumb", (h << 16) | uint32_t(t->get_16(hit + 2)));
        return unexpected("Thumb", h);
      }
      return 0;
    }
    case R_ARM_TLS_CALL:
      t->put_32(to_local_exec ? 0xe1a00000u : 0xe79f0000u, hit);  // nop, or ldr r0, [pc, r0]
      return 0;
    case R_ARM_THM_TLS_CALL:
      if (to_local_exec) {
        bool t2 = thumb2_available(c.output);
        put_half(t2 ? 0xf3af : 0xbf00, hit);
        put_half(t2 ? 0x8000 : 0xbf00, hit + 2);
      } else {
        put_half(0x4478, hit);      // add r0, pc
        put_half(0x6800, hit + 2);  // ldr r0, [r0]
      }
      return 0;
    default: return 1;
  }
}

// No dynamic relocation can follow a symbol that binds elsewhere into an
// instruction that forms a PC-relative address (a MOVW/MOVT pair, ADR, a
// literal load, the group forms): in a position-independent output such a
// reference is refused rather than bound to the definition at hand.
// Returns true when it is refused (the message is out).
bool pc_relative_binds_elsewhere(reloc_context &c, elf_link_hash_entry *h, bool undef_weak, const char *reloc_name,
                                 const char *name) {
  olib_link_info *info = c.info;
  if (!olib_link_pic(info) || !(c.section->flags & SEC_ALLOC) || !h || _olib_elf_symbol_refs_local_p(h, info, true))
    return false;
  if (undef_weak && (elf_st_visibility(h->other) != 0 || info->dynamic_undefined_weak == 0)) return false;
  _olib_error_handler("%pB: relocation %s against symbol `%s' which may bind externally can not be used when making "
                      "a %s; recompile with -fPIC",
                      c.input, reloc_name, name, olib_link_executable(info) ? "PIE executable" : "shared object");
  return true;
}

}  // namespace

bool elf32_arm_write_export_glue(olib *output, olib_link_info *info, elf_link_hash_entry *h) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  elf_link_hash_entry *real = elf32_arm_entry(h)->export_glue;
  if (!g || !real || real->root.type != olib_link_hash_defined || !real->root.u.def.section->output_section)
    return false;
  reloc_context c{output, info, g, nullptr, nullptr, nullptr};
  std::string glue = std::string("__") + h->root.root.string + "_from_arm";
  uint64_t addr;
  return glue_address(c, glue.c_str(), real->root.u.def.value + output_address(real->root.u.def.section), &addr);
}

// The export glue goes into its section before the output's layout is
// written, once every address is known; with BLX there is none.
bool elf32_arm_begin_write_processing(olib *output, olib_link_info *info) {
  elf32_arm_link_hash_table *g = info ? elf32_arm_hash_table(info) : nullptr;
  if (!g || g->use_blx) return true;
  struct walk {
    olib *output;
    olib_link_info *info;
    bool ok;
  } w{output, info, true};
  olib_link_hash_traverse(&g->root.root, [](olib_link_hash_entry *bh, void *arg) {
    auto *w = static_cast<walk *>(arg);
    auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
    if (bh->type != olib_link_hash_indirect && elf32_arm_entry(h)->export_glue &&
        !elf32_arm_write_export_glue(w->output, w->info, h))
      w->ok = false;
    return w->ok;
  }, &w);
  return w.ok;
}

namespace {

// Moves the in-place addend of a REL relocation by INCREMENT: the field
// holds the addend in the instruction's own form.
void add_to_rel(olib *input, uint8_t *where, const olib_howto *howto, int64_t increment) {
  const olib_target *t = input->target;
  if (howto->type == R_ARM_THM_CALL || howto->type == R_ARM_THM_JUMP24) {
    // S:I1:I2:imm10:imm11:0, with J1 and J2 standing for I1 and I2.
    const uint64_t offset = uint64_t(elf32_arm_read_addend(howto->type, input, where) + increment);
    const uint32_t s = (offset >> 24) & 1, j1 = ((~offset >> 23) & 1) ^ s, j2 = ((~offset >> 22) & 1) ^ s;
    const uint32_t upper = uint32_t(t->get_16(where)), lower = uint32_t(t->get_16(where + 2));
    t->put_16((upper & 0xf800u) | (s << 10) | ((offset >> 12) & 0x3ff), where);
    t->put_16((lower & 0xd000u) | (j1 << 13) | (j2 << 11) | ((offset >> 1) & 0x7ff), where + 2);
    return;
  }
  if (is_movw_movt(howto->type)) {
    // The 16-bit addend is split over the instruction's immediate fields;
    // a MOVT's field holds the addend too, not its upper half, so both are
    // written the way a MOVW's is.
    const bool thumb = howto->type >= R_ARM_THM_MOVW_ABS_NC && howto->type != R_ARM_MOVW_BREL_NC &&
                       howto->type != R_ARM_MOVT_BREL && howto->type != R_ARM_MOVW_BREL;
    const int64_t addend = elf32_arm_read_addend(howto->type, input, where) + increment;
    elf32_arm_put_field(thumb ? R_ARM_THM_MOVW_ABS_NC : R_ARM_MOVW_ABS_NC, input, where, addend, false);
    return;
  }
  switch (howto->type) {
    case R_ARM_THM_JUMP19: case R_ARM_THM_JUMP11: case R_ARM_THM_JUMP8: case R_ARM_THM_JUMP6:
    case R_ARM_THM_PC8: case R_ARM_THM_PC12: case R_ARM_THM_ALU_PREL_11_0: case R_ARM_ABS16: case R_ARM_ABS8:
      // Fields of their own shape, some of them only a halfword or a byte
      // wide.
      elf32_arm_put_field(howto->type, input, where, elf32_arm_read_addend(howto->type, input, where) + increment,
                          false);
      return;
    default:
      break;
  }
  const uint32_t word = uint32_t(t->get_32(where));
  int64_t addend = int64_t(word & howto->src_mask);
  // The field is signed: its top bit extends.
  if ((uint64_t(addend) & ((howto->src_mask + 1) >> 1)) != 0) addend |= ~int64_t(howto->src_mask);
  const bool branch = howto->type == R_ARM_PC24 || howto->type == R_ARM_PLT32 || howto->type == R_ARM_CALL ||
                      howto->type == R_ARM_JUMP24;
  if (branch) addend = int64_t(uint64_t(addend) << howto->size);
  addend += increment;
  if (branch) addend >>= howto->rightshift;
  t->put_32((word & ~uint32_t(howto->dst_mask)) | (uint32_t(addend) & uint32_t(howto->dst_mask)), where);
}

// A relocatable link keeps the relocations as they are, but for those
// against the discarded (cleared, or dropped from debugging data) and those
// against a local section symbol, which now stands for the output section's:
// their addends move by where the input section landed.
int relocate_for_relocatable_output(olib_link_info *info, olib *input, olib_section *input_section,
                                    uint8_t *contents, elf_internal_rela *relocs, elf_internal_sym *local_syms,
                                    olib_section **local_sections) {
  const unsigned nlocals = elf_tdata(input)->symtab_hdr.sh_info;
  elf_link_hash_entry **sym_hashes = elf_sym_hashes(input);
  elf_internal_rela *relend = relocs + input_section->reloc_count;
  const uint64_t size = input_section->rawsize ? input_section->rawsize : input_section->size;
  elf_internal_shdr *rel_hdr = elf_rel(input_section).hdr;
  for (elf_internal_rela *rel = relocs; rel < relend; rel++) {
    const unsigned r_type = unsigned(rel->r_info & 0xff);
    const uint64_t r_symndx = rel->r_info >> 8;
    const olib_howto *howto = elf32_arm_howto_from_type(r_type);
    if (!howto) {
      _olib_unrecognized_reloc(input, input_section, r_type);
      return 0;
    }
    elf_internal_sym *sym = nullptr;
    olib_section *sec = nullptr;
    if (r_symndx < nlocals) {
      sym = &local_syms[r_symndx];
      sec = local_sections[r_symndx];
    } else {
      if (!sym_hashes || !sym_hashes[r_symndx - nlocals]) return 0;
      elf_link_hash_entry *h = elf_follow_link(sym_hashes[r_symndx - nlocals]);
      if (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak)
        sec = h->root.u.def.section;
    }
    const unsigned field = elf32_arm_field_size(r_type);
    if (r_type != R_ARM_NONE && (rel->r_offset > size || size - rel->r_offset < field)) {
      _olib_error_handler("%pB(%pA+%#lx): relocation %s lies outside its section", input, input_section,
                          (unsigned long)rel->r_offset, howto->name);
      olib_set_error(olib_error_bad_value);
      return 0;
    }
    if (_olib_elf_discarded_reloc(info, howto, input, input_section, contents, sec, &rel, &relend)) continue;
    if (sym == nullptr || st_type(sym->st_info) != STT_SECTION || sec == nullptr || sec->output_offset == 0 ||
        r_type == R_ARM_NONE)
      continue;
    const uint64_t rel_entries = rel_hdr != nullptr && rel_hdr->sh_entsize != 0 ? rel_hdr->sh_size / rel_hdr->sh_entsize : 0;
    if (uint64_t(rel - relocs) < rel_entries)
      add_to_rel(input, contents + rel->r_offset, howto, int64_t(sec->output_offset));
    else
      rel->r_addend += int64_t(sec->output_offset);
  }
  return 1;
}

}  // namespace

int elf32_arm_relocate_section(olib *output, olib_link_info *info, olib *input, olib_section *input_section,
                               uint8_t *contents, elf_internal_rela *relocs, elf_internal_sym *local_syms,
                               olib_section **local_sections) {
  if (_olib_elf_link_relocs_unscanned(input, input_section, info)) return 0;
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (!g) return 0;
  if (olib_link_relocatable(info))
    return relocate_for_relocatable_output(info, input, input_section, contents, relocs, local_syms,
                                           local_sections);
  reloc_context c{output, info, g, input, input_section, contents};
  elf_internal_shdr *symtab_hdr = &elf_tdata(input)->symtab_hdr;
  const unsigned nlocals = symtab_hdr->sh_info;
  elf_link_hash_entry **sym_hashes = elf_sym_hashes(input);
  elf_internal_rela *relend = relocs + input_section->reloc_count;
  const uint64_t size = input_section->rawsize ? input_section->rawsize : input_section->size;
  uint64_t *local_offsets = reinterpret_cast<uint64_t *>(elf_tdata(input)->local_got);

  for (elf_internal_rela *rel = relocs; rel < relend; rel++) {
    unsigned r_type = unsigned(rel->r_info & 0xff);
    uint64_t r_symndx = rel->r_info >> 8;
    if (r_type == R_ARM_GNU_VTENTRY || r_type == R_ARM_GNU_VTINHERIT) continue;
    if (r_type == R_ARM_TARGET1) r_type = g->target1_relative ? R_ARM_REL32 : R_ARM_ABS32;
    if (r_type == R_ARM_TARGET2) r_type = unsigned(g->target2_reloc);
    const olib_howto *howto = elf32_arm_howto_from_type(r_type);
    if (!howto) {
      _olib_unrecognized_reloc(input, input_section, r_type);
      return 0;
    }
    elf_link_hash_entry *h = nullptr;
    elf_internal_sym *sym = nullptr;
    olib_section *sec = nullptr;
    uint64_t s = 0;
    unsigned branch = branch_unknown;
    bool undef_weak = false;
    bool defined = true;
    bool unresolved = false;

    if (r_symndx < nlocals) {
      sym = &local_syms[r_symndx];
      sec = local_sections[r_symndx];
      branch = sym->st_target_internal;
      if (r_type != R_ARM_V4BX && r_type != R_ARM_NONE && r_symndx != 0 && sec && olib_is_und_section(sec) &&
          (sym->st_info >> 4) != STB_WEAK)
        info->callbacks->undefined_symbol(info, olib_elf_sym_name(input, symtab_hdr, sym, nullptr), input,
                                          input_section, rel->r_offset, true);
      if (sec && olib_is_und_section(sec)) undef_weak = true;
    } else {
      if (!sym_hashes || !sym_hashes[r_symndx - nlocals]) return 0;
      h = sym_hashes[r_symndx - nlocals];
      // Debugging data describes the wrapped function itself, not its
      // wrapper.
      if (info->wrap_hash && (input_section->flags & SEC_DEBUGGING))
        if (olib_link_hash_entry *real = unwrap_hash_lookup(info, input, &h->root))
          h = reinterpret_cast<elf_link_hash_entry *>(real);
      h = elf_follow_link(h);
      branch = h->target_internal;
      if (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) {
        sec = h->root.u.def.section;
        if (sec && sec->output_section) s = h->root.u.def.value + output_address(sec);
        // Defined only in a shared object: the relocation must leave the
        // value to the dynamic linker (PLT, GOT, dynamic relocation).
        unresolved = olib_elf_value_from_shared_p(h);
        // A Thumb function published at ARM glue for callers outside the
        // output is still entered directly from Thumb code.
        elf_link_hash_entry *real = elf32_arm_entry(h)->export_glue;
        const bool thumb_branch = r_type == R_ARM_THM_CALL || r_type == R_ARM_THM_JUMP24 || r_type == R_ARM_THM_JUMP19;
        if (real && thumb_branch && real->root.type == olib_link_hash_defined &&
            real->root.u.def.section->output_section) {
          sec = real->root.u.def.section;
          s = real->root.u.def.value + output_address(sec);
          branch = branch_to_thumb;
        }
      } else if (h->root.type == olib_link_hash_undefweak) {
        undef_weak = true;
      } else {
        defined = false;
        bool ignore = info->unresolved_in_objects == RM_IGNORE && elf_st_visibility(h->other) == 0;
        if (!ignore)
          info->callbacks->undefined_symbol(
              info, h->root.root.string, input, input_section, rel->r_offset,
              (info->unresolved_in_objects == RM_DIAGNOSE && !info->warn_unresolved) ||
                  elf_st_visibility(h->other) != 0);
      }
    }

    if (sec && !olib_is_abs_section(sec) && sec->output_section && olib_is_abs_section(sec->output_section) &&
        discarded_section(sec)) {
      _olib_clear_contents(howto, input, input_section, contents, rel->r_offset);
      rel->r_info = 0;
      rel->r_addend = 0;
      continue;
    }
    if (r_type == R_ARM_NONE) continue;

    unsigned field = elf32_arm_field_size(r_type);
    if (rel->r_offset > size || size - rel->r_offset < field) {
      _olib_error_handler("%pB(%pA+%#lx): relocation %s lies outside its section", input, input_section,
                          (unsigned long)rel->r_offset, howto->name);
      olib_set_error(olib_error_bad_value);
      return 0;
    }
    uint8_t *hit = contents + rel->r_offset;
    const char *name = _olib_elf_reloc_symbol_label(input, h, sym);
    // A TLS relocation against an ordinary symbol, or the reverse, is
    // named before any relaxation rewrites the sequence.  An undefined
    // symbol, weak or not, is checked one way only: a TLS access needs a
    // symbol its object marks as TLS, while a word naming an undefined
    // weak TLS variable takes 0 as on the other targets.
    if (h == nullptr || (defined && !undef_weak) || (is_tls_type(r_type) && h->type != STT_TLS)) {
      bool sym_tls = h ? h->type == STT_TLS : _olib_elf_tls_symbol_p(sym->st_info & 0xf, sec, is_tls_type(r_type));
      // A symbol defined outside the TLS sections has no place in a
      // thread's block: no module or offset to give a TLS access.
      const bool outside_tls = is_tls_type(r_type) && _olib_elf_tls_outside_tls_sections(sec);
      const bool mismatch = is_tls_type(r_type) != sym_tls;
      if (mismatch)
        _olib_error_handler(sym_tls ? "%pB(%pA+%#lx): %s used with TLS symbol %s"
                                    : "%pB(%pA+%#lx): %s used with non-TLS symbol %s",
                            input, input_section, (unsigned long)rel->r_offset, howto->name, name);
      else if (outside_tls)
        _olib_error_handler("%pB(%pA+%#lx): %s against TLS symbol `%s' defined outside any TLS section (in %pA)",
                            input, input_section, (unsigned long)rel->r_offset, howto->name, name, sec);
      if (mismatch || outside_tls) {
        // As on AArch64: the symbol's value is not what the relocation
        // wants (nor has the scan made the GOT entry it would load), so
        // nothing is stored, relocating goes on to report more, and the
        // link fails.
        info->callbacks->einfo("%X");
        continue;
      }
    }

    {
      unsigned relaxed = elf32_arm_tls_transition(info, r_type, h);
      unsigned symbol_kind = h ? elf32_arm_entry(h)->tls_type
                               : (local_offsets ? static_cast<elf32_arm_obj_tdata *>(input->private_data)
                                                      ->local_got_tls_type[r_symndx]
                                                : 0);
      if (relaxed != r_type || (is_tls_descriptor(r_type) && !(symbol_kind & GOT_TLS_GDESC))) {
        // Without a descriptor of its own (an initial-exec slot serves the
        // symbol) a sequence loads that slot; only an executable may
        // compute a local symbol's offset itself.
        const bool to_local_exec = relaxed == R_ARM_TLS_LE32;
        unresolved = false;
        int relaxed_on = relax_tls_descriptor(c, r_type, to_local_exec, rel->r_offset, hit);
        if (relaxed_on <= 0) {
          if (relaxed_on < 0) report_status(c, olib_reloc_notsupported, h, name, howto, rel);
          continue;
        }
        r_type = to_local_exec ? R_ARM_TLS_LE32 : R_ARM_TLS_IE32;
        howto = elf32_arm_howto_from_type(r_type);
      }
    }
    int64_t a = elf32_arm_read_addend(r_type, input, hit);
    if (sym && sec && (sec->flags & SEC_MERGE) && (sym->st_info & 0xf) == STT_SECTION && !is_movw_movt(r_type)) {
      // A merged position is found from the addend in the field; a scaled
      // or split field cannot carry the re-based addend back.
      uint64_t mask = howto->src_mask;
      if (howto->rightshift != 0 || (mask & (mask + 1)) != 0) {
        _olib_error_handler("%pB(%pA+%#lx): %s relocation against SEC_MERGE section", input, input_section,
                            (unsigned long)rel->r_offset, howto->name);
        return 0;
      }
    }
    if (sym && sec && sec->output_section) {
      // The addend sits in the field: symbol value + addend names a place
      // that may have moved to the merged copy of a string section.
      olib_section *msec = sec;
      const uint64_t merged = _olib_elf_rel_local_sym(output, sym, &msec, uint64_t(a));
      s = sec->output_section->vma + sec->output_offset + sym->st_value;
      if (msec != sec && (sec->flags & SEC_EXCLUDE) != 0) olib_rare_set(sec, &olib_section_rare::kept_section, msec);
      a = int64_t(merged + msec->output_section->vma + msec->output_offset - s);
      sec = msec;
    }

    const uint64_t place = output_address(input_section) + rel->r_offset;
    // A processor with Thumb state only runs everything as Thumb: a call
    // to code marked ARM stays a Thumb call, with no BLX to switch.
    if ((r_type == R_ARM_THM_CALL || r_type == R_ARM_THM_JUMP24) && branch == branch_to_arm &&
        elf32_arm_using_thumb_only(g))
      branch = branch_to_thumb;
    bool thumb = branch == branch_to_thumb;
    // Indirect functions are reached through their .iplt entry (ARM code),
    // and their address is that entry's.  A local one has an entry of its
    // own, written on first use with the resolver's address in its slot.
    elf32_arm_local_iplt_info *local_iplt =
        !h && sym && (sym->st_info & 0xf) == STT_GNU_IFUNC ? elf32_arm_local_iplt(input, r_symndx) : nullptr;
    if (local_iplt && (local_iplt->root.offset == NO_ENTRY || !g->root.iplt)) local_iplt = nullptr;
    if (local_iplt && !elf32_arm_write_local_iplt_entry(output, info, local_iplt, s | (thumb ? 1 : 0))) {
      report_status(c, olib_reloc_notsupported, h, name, howto, rel);
      continue;
    }
    // Calls to a function with a PLT entry go to the entry, or to its
    // Thumb prologue from Thumb code that cannot switch with BLX.
    olib_section *plt_sec = nullptr;
    uint64_t plt_entry = NO_ENTRY;
    if (h && elf32_arm_entry(h)->is_iplt && h->plt.offset != NO_ENTRY && g->root.iplt) {
      plt_sec = g->root.iplt;
      plt_entry = output_address(plt_sec) + h->plt.offset;
    } else if (local_iplt) {
      plt_sec = g->root.iplt;
      plt_entry = output_address(plt_sec) + local_iplt->root.offset;
    } else if (h && !elf32_arm_entry(h)->is_iplt && h->plt.offset != NO_ENTRY && g->root.splt &&
               g->root.splt->output_section) {
      plt_sec = g->root.splt;
      plt_entry = output_address(plt_sec) + h->plt.offset;
    }
    // The address of an indirect function is its PLT entry's, also that
    // of a global one's .plt entry (which the loader binds); the resolver's
    // address never stands for the function.
    if (plt_sec && (plt_sec == g->root.iplt || h->type == STT_GNU_IFUNC)) {
      s = plt_entry;
      thumb = false;
      branch = branch_to_arm;
    }
    const bool thumb_only = elf32_arm_using_thumb_only(g);
    // A stub, when the branch needs one, is chosen for the entry itself.
    branch_target far{h, sec, r_symndx, s, branch,
                      h ? ((h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) &&
                           (elf32_arm_entry(h)->is_iplt || h->type != STT_GNU_IFUNC))
                        : sec != nullptr && sec->output_section != nullptr && !olib_is_und_section(sec)};
    if (plt_entry != NO_ENTRY && is_call_type(r_type)) {
      unresolved = false;
      undef_weak = false;
      s = plt_entry;
      thumb = thumb_only;
      branch = thumb_only ? branch_to_thumb : branch_to_arm;
      far = {h, plt_sec, r_symndx, s, branch, true};
      bool thumb_branch = r_type == R_ARM_THM_CALL || r_type == R_ARM_THM_JUMP24 || r_type == R_ARM_THM_JUMP19;
      if (thumb_branch && !thumb_only && !(r_type == R_ARM_THM_CALL && g->use_blx)) {
        s = plt_entry - 4;
        thumb = true;
        branch = branch_to_thumb;
      }
    } else if (local_iplt) {
      far.sec = plt_sec;
    }
    const uint64_t tbit = thumb ? 1 : 0;
    // A branch to an undefined weak function with no PLT entry goes
    // nowhere: it becomes a no-op, so the code goes on with the next
    // instruction whether or not the branch would have been taken.
    const bool branch_to_nothing = undef_weak && !(h && elf32_arm_entry(h)->is_iplt);
    olib_reloc_status status = olib_reloc_ok;
    const olib_target *t = input->target;
    if (dynamic_data_reloc(c, rel, h, sym, r_type, s | tbit, a, undef_weak, &unresolved, &status)) {
      report_status(c, status, h, name, howto, rel);
      continue;
    }

    switch (r_type) {
      case R_ARM_ABS32:
        status = elf32_arm_put_field(r_type, input, hit, int64_t((s + a) | tbit), thumb);
        break;
      case R_ARM_ABS32_NOI:
        status = elf32_arm_put_field(r_type, input, hit, int64_t(s + a), thumb);
        break;
      case R_ARM_REL32:
        status = elf32_arm_put_field(r_type, input, hit, int64_t(((s + a) | tbit) - place), thumb);
        break;
      case R_ARM_REL32_NOI:
        status = elf32_arm_put_field(r_type, input, hit, int64_t(s + a - place), thumb);
        break;
      case R_ARM_PREL31: {
        int64_t v = int64_t(s - place + a) | int64_t(tbit);
        status = elf32_arm_put_field(r_type, input, hit, v, thumb);
        if (undef_weak) status = olib_reloc_ok;
        break;
      }
      case R_ARM_SBREL32:
        status = elf32_arm_put_field(r_type, input, hit, int64_t(s + a - (sec && sec->output_section
                                                                             ? sec->output_section->vma
                                                                             : 0)),
                                     thumb);
        break;
      case R_ARM_PC24: case R_ARM_CALL: case R_ARM_JUMP24: case R_ARM_PLT32: case R_ARM_XPC25: {
        uint32_t w = uint32_t(t->get_32(hit));
        if (branch_to_nothing) {
          unsigned arch = olib_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, Tag_CPU_arch);
          bool hint = arch == 8 || arch == 9 || arch == 10 || arch == 14 || arch == 15;
          // The no-op keeps the branch's condition, but BLX (immediate) has
          // none: its 0b1111 field would make an undefined instruction, so it
          // becomes an unconditional no-op.
          uint32_t cond = (w & 0xf0000000u) == 0xf0000000u ? 0xe0000000u : w & 0xf0000000u;
          t->put_32(cond | (hint ? 0x0320f000u : 0x01a00000u), hit);
          break;
        }
        uint64_t target = s;
        if (unsigned stub_branch = branch; stub_address(c, input_section, r_type, rel->r_offset, far, a, &stub_branch, &target)) {
          a = -8;
          // The stub is entered in ARM state: a plain branch or BL.
          if (r_type == R_ARM_CALL) t->put_32((w & 0x00ffffffu) | 0xeb000000u, hit);
          status = elf32_arm_put_field(r_type, input, hit, int64_t(target + a - place), false);
          break;
        }
        if (r_type == R_ARM_XPC25) {
          if (!thumb)
            _olib_error_handler("%pB: warning: %s BLX instruction targets %s function '%s'", input, "ARM", "ARM",
                                h ? name : "(local)");
        } else if (thumb && !(r_type == R_ARM_CALL && g->use_blx)) {
          // R_ARM_PC24 goes through the ARM-to-Thumb glue of a global
          // function; the other branches got a stub when sized.
          std::string glue = std::string("__") + name + "_from_arm";
          if (!h) {
            missing_glue(c, "ARM", glue, name);
            status = olib_reloc_dangerous;
            break;
          }
          if (!glue_address(c, glue.c_str(), s, &target, sec, name)) {
            status = olib_reloc_dangerous;
            break;
          }
          thumb = false;
        }
        int64_t v = int64_t(target + a - place);
        if (r_type == R_ARM_CALL) {
          // BL and BLX are chosen by the target's state only when the
          // symbol says which it is; a label of no known type keeps the
          // instruction written for it.
          const bool blx = thumb || (untyped_branch(branch) && (w & 0xfe000000u) == 0xfa000000u);
          if (blx)
            w = (w & 0x00ffffffu) | 0xfa000000u | (uint32_t(v >> 1) & 1) << 24;
          else if ((w & 0xfe000000u) == 0xfa000000u)
            w = (w & 0x00ffffffu) | 0xeb000000u;
          t->put_32(w, hit);
        }
        status = elf32_arm_put_field(r_type, input, hit, v, thumb);
        break;
      }
      case R_ARM_THM_CALL: case R_ARM_THM_JUMP24: case R_ARM_THM_XPC22: {
        uint32_t h1 = uint32_t(t->get_16(hit)), h2 = uint32_t(t->get_16(hit + 2));
        bool t2 = thumb2_available(output);
        if (branch_to_nothing) {
          t->put_16(t2 ? 0xf3af : 0xe000, hit);
          t->put_16(t2 ? 0x8000 : 0xbf00, hit + 2);
          break;
        }
        uint64_t target = s | tbit;
        bool blx = false;
        uint64_t stub = 0;
        unsigned stub_branch = branch;
        if (r_type != R_ARM_THM_XPC22 &&
            stub_address(c, input_section, r_type, rel->r_offset, far, a, &stub_branch, &stub)) {
          // A Thumb stub is reached with BL or B.W, an ARM one with BLX
          // (only BL can switch state).
          target = stub;
          thumb = stub_branch == branch_to_thumb;
          blx = !thumb;
          a = -4;
          if (blx && r_type != R_ARM_THM_CALL) {
            status = olib_reloc_dangerous;
            break;
          }
        } else if (r_type == R_ARM_THM_XPC22) {
          if (thumb)
            _olib_error_handler("%pB: warning: %s BLX instruction targets %s function '%s'", input, "Thumb",
                                "Thumb", h ? name : "(local)");
          blx = true;
        } else if (untyped_branch(branch)) {
          // A label of no known type: the instruction stays as written.
          blx = r_type == R_ARM_THM_CALL && (h2 & 0x1000u) == 0;
        } else if (!thumb) {
          if (r_type == R_ARM_THM_CALL && g->use_blx) {
            blx = true;
          } else {
            // Thumb code reaches ARM code it cannot switch to with BLX
            // only through a stub.
            missing_glue(c, "Thumb", std::string("__") + name + "_from_thumb", name);
            status = olib_reloc_dangerous;
            break;
          }
        }
        if (r_type == R_ARM_THM_CALL) h2 = blx ? (h2 & ~0x1000u) | 0x0800u : h2 | 0x1800u;
        int64_t off = int64_t((target & ~uint64_t(1)) + a - place);
        if (blx) off = (off + 2) & ~int64_t(3);
        bool long_range = t2;
        int64_t lim = long_range ? (int64_t(1) << 24) : (int64_t(1) << 22);
        uint32_t sgn = off < 0 ? 1 : 0;
        uint32_t j1 = (((uint64_t(off) >> 23) & 1) ^ 1) ^ sgn, j2 = (((uint64_t(off) >> 22) & 1) ^ 1) ^ sgn;
        h1 = (h1 & 0xf800) | (sgn << 10) | ((uint32_t(off) >> 12) & 0x3ff);
        h2 = (h2 & 0xd000) | (j1 << 13) | (j2 << 11) | ((uint32_t(off) >> 1) & 0x7ff);
        t->put_16(h1, hit);
        t->put_16(h2, hit + 2);
        if (off < -lim || off >= lim) status = olib_reloc_overflow;
        break;
      }
      case R_ARM_THM_JUMP19: {
        // Taken, B<c>.W to nothing would jump to address 0 (or to the
        // load address): nop.w, which every processor with B<c>.W has.
        if (branch_to_nothing) {
          t->put_16(0xf3af, hit);
          t->put_16(0x8000, hit + 2);
          break;
        }
        // B<c>.W cannot switch state: a stub takes the branch on when the
        // target is out of reach or ARM code.
        uint64_t target = s;
        uint64_t stub = 0;
        if (unsigned stub_branch = branch;
            stub_address(c, input_section, r_type, rel->r_offset, far, a, &stub_branch, &stub)) {
          if (stub_branch != branch_to_thumb) {
            status = olib_reloc_dangerous;
            break;
          }
          target = stub;
          thumb = true;
          a = -4;
        } else if (branch == branch_to_arm) {
          missing_glue(c, "Thumb", std::string("__") + name + "_from_thumb", name);
          status = olib_reloc_dangerous;
          break;
        }
        status = elf32_arm_put_field(r_type, input, hit, int64_t(target + a - place), thumb);
        break;
      }
      case R_ARM_THM_JUMP6: case R_ARM_THM_JUMP11: case R_ARM_THM_JUMP8:
        status = elf32_arm_put_field(r_type, input, hit, int64_t(s + a - place), thumb);
        break;
      case R_ARM_THM_PC8: case R_ARM_THM_ALU_PREL_11_0: case R_ARM_THM_PC12: {
        if (pc_relative_binds_elsewhere(c, h, undef_weak, howto->name, name)) {
          status = olib_reloc_notsupported;
          break;
        }
        int64_t v = int64_t(s + a - (place & ~uint64_t(3)));
        if (r_type == R_ARM_THM_ALU_PREL_11_0) v |= int64_t(tbit);
        // A literal load reaches forward only: its offset, taken unsigned,
        // must fit the 12 bits (the U bit is always set).
        if (r_type == R_ARM_THM_PC12 && uint64_t(v) >= 0x1000) {
          status = olib_reloc_overflow;
          break;
        }
        status = elf32_arm_put_field(r_type, input, hit, v, thumb);
        break;
      }
      case R_ARM_ABS16: case R_ARM_ABS8: case R_ARM_ABS12: case R_ARM_THM_ABS5:
        status = elf32_arm_put_field(r_type, input, hit, int64_t(s + a), thumb);
        break;
      case R_ARM_MOVW_ABS_NC: case R_ARM_MOVT_ABS: case R_ARM_THM_MOVW_ABS_NC: case R_ARM_THM_MOVT_ABS:
        status = elf32_arm_put_field(r_type, input, hit, int64_t((s + a) | tbit), thumb);
        break;
      case R_ARM_MOVW_PREL_NC: case R_ARM_MOVT_PREL: case R_ARM_THM_MOVW_PREL_NC: case R_ARM_THM_MOVT_PREL:
        if (pc_relative_binds_elsewhere(c, h, undef_weak, howto->name, name)) {
          status = olib_reloc_notsupported;
          break;
        }
        status = elf32_arm_put_field(r_type, input, hit, int64_t(((s + a) | tbit) - place), thumb);
        break;
      case R_ARM_MOVW_BREL_NC: case R_ARM_MOVT_BREL: case R_ARM_MOVW_BREL: case R_ARM_THM_MOVW_BREL_NC:
      case R_ARM_THM_MOVT_BREL: case R_ARM_THM_MOVW_BREL:
        status = elf32_arm_put_field(r_type, input, hit, int64_t((s + a) | tbit), thumb);
        break;
      case R_ARM_THM_ALU_ABS_G0_NC: case R_ARM_THM_ALU_ABS_G1_NC: case R_ARM_THM_ALU_ABS_G2_NC:
      case R_ARM_THM_ALU_ABS_G3_NC:
        unresolved = false;
        status = elf32_arm_put_field(r_type, input, hit, int64_t((s + a) | tbit), thumb);
        break;
      case R_ARM_THM_BF16: case R_ARM_THM_BF12: case R_ARM_THM_BF18:
        status = elf32_arm_put_field(r_type, input, hit, int64_t(s + a - place), thumb);
        break;
      case R_ARM_ALU_PCREL_7_0: case R_ARM_ALU_PCREL_15_8: case R_ARM_ALU_PCREL_23_15:
        if (pc_relative_binds_elsewhere(c, h, undef_weak, howto->name, name)) {
          status = olib_reloc_notsupported;
          break;
        }
        status = elf32_arm_put_field(r_type, input, hit, int64_t(s + a - place), thumb);
        break;
      case R_ARM_ALU_PC_G0_NC: case R_ARM_ALU_PC_G0: case R_ARM_ALU_PC_G1_NC: case R_ARM_ALU_PC_G1:
      case R_ARM_ALU_PC_G2: case R_ARM_LDR_PC_G0: case R_ARM_LDR_PC_G1: case R_ARM_LDR_PC_G2:
      case R_ARM_LDRS_PC_G0: case R_ARM_LDRS_PC_G1: case R_ARM_LDRS_PC_G2: case R_ARM_LDC_PC_G0:
      case R_ARM_LDC_PC_G1: case R_ARM_LDC_PC_G2:
      case R_ARM_ALU_SB_G0_NC: case R_ARM_ALU_SB_G0: case R_ARM_ALU_SB_G1_NC: case R_ARM_ALU_SB_G1:
      case R_ARM_ALU_SB_G2: case R_ARM_LDR_SB_G0: case R_ARM_LDR_SB_G1: case R_ARM_LDR_SB_G2:
      case R_ARM_LDRS_SB_G0: case R_ARM_LDRS_SB_G1: case R_ARM_LDRS_SB_G2: case R_ARM_LDC_SB_G0:
      case R_ARM_LDC_SB_G1: case R_ARM_LDC_SB_G2: {
        bool pc = (r_type >= R_ARM_ALU_PC_G0_NC && r_type <= R_ARM_LDC_PC_G2) || r_type == R_ARM_LDR_PC_G0;
        if (pc && pc_relative_binds_elsewhere(c, h, undef_weak, howto->name, name)) {
          status = olib_reloc_notsupported;
          break;
        }
        uint64_t base = pc ? place : (sec && sec->output_section ? sec->output_section->vma : 0);
        int64_t v = int64_t(s + a - base);
        status = elf32_arm_put_field(r_type, input, hit, v, thumb);
        if (status == olib_reloc_notsupported) {
          _olib_error_handler("%pB(%pA+%#lx): only ADD or SUB instructions are allowed for ALU group relocations",
                              input, input_section, (unsigned long)rel->r_offset);
          status = olib_reloc_overflow;
        } else if (status == olib_reloc_overflow) {
          _olib_error_handler("%pB(%pA+%#lx): overflow whilst splitting %#lx for group relocation %s", input,
                              input_section, (unsigned long)rel->r_offset, (unsigned long)(v < 0 ? -v : v),
                              howto->name);
        }
        break;
      }
      case R_ARM_GOTOFF32:
        if (!g->root.sgot) {
          status = olib_reloc_notsupported;
          break;
        }
        status = elf32_arm_put_field(r_type, input, hit, int64_t(((s + a) | tbit) - got_origin(g)), thumb);
        break;
      case R_ARM_GOTPC:
        if (!g->root.sgot) {
          status = olib_reloc_notsupported;
          break;
        }
        status = elf32_arm_put_field(r_type, input, hit, int64_t(got_origin(g) + a - place), thumb);
        break;
      case R_ARM_GOT32: case R_ARM_GOT_PREL: case R_ARM_TLS_GD32: case R_ARM_TLS_IE32: {
        uint64_t slot = 0;
        // An indirect function with an .iplt entry and no GOT word of its
        // own (the sizing gives one only to a function whose address is
        // taken otherwise) reads the entry's .igot.plt slot, local or not.
        const bool local_got = !h && local_iplt && local_offsets && local_offsets[r_symndx] != NO_ENTRY;
        if (h && elf32_arm_entry(h)->is_iplt && h->got.offset == NO_ENTRY && g->root.igotplt) {
          slot = output_address(g->root.igotplt) + (uint64_t(elf32_arm_entry(h)->plt_got_offset) & ~uint64_t(1));
        } else if (!h && local_iplt && !local_got && g->root.igotplt && local_iplt->plt_got_offset >= 0) {
          slot = output_address(g->root.igotplt) + (uint64_t(local_iplt->plt_got_offset) & ~uint64_t(1));
        } else if (!got_slot(c, h, sym, local_offsets, r_symndx, r_type, s | tbit, &slot, &unresolved)) {
          status = olib_reloc_notsupported;
          break;
        }
        int64_t v = r_type == R_ARM_GOT32 ? int64_t(slot + a - got_origin(g)) : int64_t(slot + a - place);
        status = elf32_arm_put_field(r_type, input, hit, v, thumb);
        break;
      }
      case R_ARM_TLS_LDM32: {
        if (!g->root.sgot || g->tls_module_got < 0 || uint64_t(g->tls_module_got) + 8 > g->root.sgot->size) {
          status = olib_reloc_notsupported;
          break;
        }
        uint8_t *pair = g->root.sgot->contents + (g->tls_module_got & ~int64_t(1));
        uint64_t addr = output_address(g->root.sgot) + uint64_t(g->tls_module_got & ~int64_t(1));
        if (!(g->tls_module_got & 1)) {
          // A shared object learns its module number at load time; an
          // executable is module 1.
          if (olib_link_dll(info)) {
            elf_internal_rela out{addr, R_ARM_TLS_DTPMOD32, 0};
            elf32_arm_add_dynreloc(output, info, g->root.srelgot, &out);
          }
          output->target->put_32(olib_link_dll(info) ? 0 : 1, pair);
          output->target->put_32(0, pair + 4);
          g->tls_module_got |= 1;
        }
        status = elf32_arm_put_field(r_type, input, hit, int64_t(addr + a - place), thumb);
        break;
      }
      case R_ARM_TLS_LDO32:
        // An undefined weak symbol has no place in the block: its offset is
        // the addend alone, as on x86, never one that moves with the
        // address of the TLS section.
        status = elf32_arm_put_field(r_type, input, hit, undef_weak ? a : int64_t(s + a - tls_base(info)), thumb);
        break;
      case R_ARM_TLS_LE32:
        if (olib_link_dll(info)) {
          _olib_error_handler("%pB(%pA+%#lx): %s relocation not permitted in shared object", input, input_section,
                              (unsigned long)rel->r_offset, howto->name);
          status = olib_reloc_notsupported;
          break;
        }
        status = elf32_arm_put_field(r_type, input, hit, undef_weak ? a : int64_t(tp_offset(info, s + a)), thumb);
        break;
      case R_ARM_TLS_GOTDESC: {
        uint64_t desc = 0;
        unresolved = false;
        if (!tls_descriptor(c, h, r_symndx, s, &desc, &unresolved)) {
          status = olib_reloc_notsupported;
          break;
        }
        // The word holds the distance back to the instruction that adds
        // it to the PC (or passes it to the call trampoline).
        uint32_t d = uint32_t(t->get_32(hit));
        uint64_t back = d & ~uint32_t(1);
        int64_t adjust = 0;
        if (back > rel->r_offset || rel->r_offset - back + 4 > size) {
          status = olib_reloc_notsupported;
          break;
        }
        const uint8_t *insn_at = contents + (rel->r_offset - back);
        if (!(d & 1)) {
          uint32_t insn = uint32_t(t->get_32(insn_at));
          unsigned top = insn >> 24;
          if (top == 0xeb || top == 0xfa) adjust = -4;
          else if (top == 0xe0) adjust = -8;
          else {
            _olib_error_handler("%pB(%pA+%#lx): unexpected %s instruction '%#lx' referenced by TLS_GOTDESC", input,
                                input_section, (unsigned long)rel->r_offset, "ARM", (unsigned long)insn);
            status = olib_reloc_notsupported;
            break;
          }
        } else {
          uint32_t insn = get_thumb2(input, insn_at);
          if ((insn & 0xf800c000u) == 0xf000c000u) adjust = -6;
          else if (((insn >> 16) & 0xff00) == 0x4400) adjust = -5;
          else {
            _olib_error_handler("%pB(%pA+%#lx): unexpected %s instruction '%#lx' referenced by TLS_GOTDESC", input,
                                input_section, (unsigned long)rel->r_offset, "Thumb", (unsigned long)insn);
            status = olib_reloc_notsupported;
            break;
          }
        }
        t->put_32(uint32_t(desc - place + uint64_t(adjust) + d), hit);
        break;
      }
      case R_ARM_TLS_CALL: case R_ARM_THM_TLS_CALL: {
        unresolved = false;
        write_sized_tls_descriptor(c, h, r_symndx, s);
        if (g->tls_trampoline == 0 || !g->root.splt || !g->root.splt->output_section) {
          status = olib_reloc_notsupported;
          break;
        }
        uint64_t target = output_address(g->root.splt) + g->tls_trampoline;
        // Beyond the branch's reach (or from Thumb code without BLX) the
        // call goes through a stub; the stub sizing keyed it by the .plt
        // and the branch's own addend.
        const bool thumb_caller = r_type == R_ARM_THM_TLS_CALL;
        unsigned stub_branch = branch_to_arm;
        uint64_t stub = 0;
        bool thumb_stub = false;
        const branch_target trampoline{nullptr, g->root.splt, 0, target, branch_to_arm, true};
        if (stub_address(c, input_section, r_type, rel->r_offset, trampoline, thumb_caller ? -4 : -8, &stub_branch,
                         &stub)) {
          target = stub;
          thumb_stub = stub_branch == branch_to_thumb;
        }
        if (!thumb_caller) {
          // The trampoline and the ARM stubs are ARM code: an ARM caller
          // reaches them with BL.
          int64_t v = int64_t(target - place - 8);
          t->put_32(0xeb000000u | (uint32_t(v >> 2) & 0xffffff), hit);
          if (v < -0x2000000 || v >= 0x2000000) status = olib_reloc_overflow;
        } else {
          // A Thumb caller switches to ARM with BLX, or enters a Thumb
          // stub with BL.
          int64_t off =
              thumb_stub ? int64_t(target - place - 4) : int64_t(target) - int64_t((place + 4) & ~uint64_t(3));
          uint32_t sgn = off < 0 ? 1 : 0;
          uint32_t j1 = (((uint64_t(off) >> 23) & 1) ^ 1) ^ sgn, j2 = (((uint64_t(off) >> 22) & 1) ^ 1) ^ sgn;
          t->put_16(0xf000 | (sgn << 10) | ((uint32_t(off) >> 12) & 0x3ff), hit);
          t->put_16((thumb_stub ? 0xd000 : 0xc000) | (j1 << 13) | (j2 << 11) |
                        ((uint32_t(off) >> 1) & (thumb_stub ? 0x7ff : 0x7fe)),
                    hit + 2);
          if (off < -(int64_t(1) << 24) || off >= (int64_t(1) << 24)) status = olib_reloc_overflow;
        }
        break;
      }
      case R_ARM_TLS_DESCSEQ: case R_ARM_THM_TLS_DESCSEQ: {
        // Marks the instructions of a descriptor sequence for relaxation;
        // a shared object keeps them as they are.
        unresolved = false;
        write_sized_tls_descriptor(c, h, r_symndx, s);
        break;
      }
      case R_ARM_V4BX: {
        if (!g->v4bx_mode) break;
        uint32_t w = uint32_t(t->get_32(hit));
        OLIB_ASSERT((w & 0x0ffffff0u) == 0x012fff10u);
        unsigned reg = w & 0xf;
        if (g->v4bx_mode == 2 && reg != 15) {
          olib_section *vs = olib_get_section_by_name(g->glue_owner, ".v4_bx");
          uint64_t entry = g->v4bx_veneer_offsets[reg];
          if (!vs || !vs->contents || !(entry & 2) || (entry & ~uint64_t(3)) + 12 > vs->size) {
            OLIB_ASSERT(false);
            status = olib_reloc_notsupported;
            break;
          }
          uint64_t off = entry & ~uint64_t(3);
          if (!(entry & 1)) {
            put_code_word(c, 0xe3100001u | (reg << 16), vs->contents + off);
            put_code_word(c, 0x01a0f000u | reg, vs->contents + off + 4);
            put_code_word(c, 0xe12fff10u | reg, vs->contents + off + 8);
            g->v4bx_veneer_offsets[reg] |= 1;
          }
          uint64_t veneer = output_address(vs) + off;
          t->put_32((w & 0xf0000000u) | 0x0a000000u | (uint32_t((veneer - place - 8) >> 2) & 0xffffff), hit);
        } else {
          t->put_32((w & 0xf000000fu) | 0x01a0f000u, hit);
        }
        break;
      }
      default:
        status = olib_reloc_notsupported;
        break;
    }

    if (unresolved && !((input_section->flags & SEC_DEBUGGING) && h && h->def_dynamic) &&
        section_offset(c, rel->r_offset) != NO_ENTRY) {
      _olib_error_handler("%pB(%pA+%#lx): unresolvable %s relocation against symbol `%s'", input, input_section,
                          (unsigned long)rel->r_offset, howto->name, name);
      return 0;
    }
    report_status(c, status, h, name, howto, rel);
  }
  return 1;
}
