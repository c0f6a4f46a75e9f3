// The STM32L4XX multiple-load erratum: on these cores a Thumb LDM or VLDM
// of more than eight words can be corrupted by an interrupt.  The linker
// moves each such load into a veneer that performs it in pieces of at most
// eight words and branches back.  A load inside an IT block can move only
// as the block's last instruction: a branch elsewhere in the block would
// end it early.
#include <bit>
#include <vector>

#include "olib/arm/elf32_arm_errata.h"

namespace {

constexpr uint32_t PC = 1u << 15, LR = 1u << 14, SP = 1u << 13;

bool is_ldm(uint32_t insn) {
  return (insn & 0xffd02000u) == 0xe8900000u || (insn & 0xffd02000u) == 0xe9100000u;
}

bool is_vldm(uint32_t insn) {
  if ((insn & 0xfe100e00u) != 0xec100a00u) return false;
  const uint32_t pudw = (insn >> 21) & 0xf;
  return (pudw & 0xc) == 4 || (pudw & 0xd) == 9;
}

// Lowest register of `list` other than `rn`, or -1.
int lowest_other(uint32_t list, unsigned rn) {
  list &= ~(1u << rn);
  return list ? std::countr_zero(list) : -1;
}

// Builds a veneer's code as halfwords.
struct veneer_builder {
  std::vector<uint16_t> code;
  uint64_t veneer;

  void t32(uint32_t insn) {
    code.push_back(uint16_t(insn >> 16));
    code.push_back(uint16_t(insn));
  }
  void ldmia(unsigned rn, bool wb, uint32_t list) { t32(0xe8900000u | uint32_t(wb) << 21 | rn << 16 | list); }
  void ldmdb(unsigned rn, bool wb, uint32_t list) { t32(0xe9100000u | uint32_t(wb) << 21 | rn << 16 | list); }
  void mov(unsigned rd, unsigned rm) { code.push_back(uint16_t(0x4600 | (rd & 8) << 4 | rm << 3 | (rd & 7))); }
  void sub(unsigned rd, unsigned rn, uint32_t value) {
    t32(0xf1a00000u | rn << 16 | rd << 8 | ((value >> 11) & 1) << 26 | ((value >> 8) & 7) << 12 | (value & 0xff));
  }
  void vldm(bool increment, bool dbl, unsigned rn, unsigned first, unsigned words) {
    uint32_t base = increment ? (dbl ? 0xec900b00u : 0xec900a00u) : (dbl ? 0xed300b00u : 0xed300a00u);
    t32(base | 1u << 21 | rn << 16 | (first >> 1) << 12 | (first & 1) << 22 | words);
  }
  // B.W to `target`.
  bool branch(uint64_t target) {
    const int64_t offset = int64_t(target - (veneer + 2 * code.size() + 4));
    if (offset < -(int64_t(1) << 24) || offset >= (int64_t(1) << 24)) return false;
    t32(thumb2_b_w(offset));
    return true;
  }
};

// The LDM split into a load of r0-r6 and one of the higher registers.
bool split_ldm(veneer_builder &b, uint32_t insn, uint64_t back) {
  const bool increment = (insn & 0xffd02000u) == 0xe8900000u;
  const unsigned rn = (insn >> 16) & 0xf;
  const bool wb = (insn >> 21) & 1;
  const uint32_t list = insn & 0xffff;
  const uint32_t nregs = unsigned(std::popcount(list));
  const bool loads_pc = list & PC;
  if (nregs <= 8) {
    b.t32(insn);
    return (loads_pc && increment) || b.branch(back);
  }
  // Lists an assembler does not produce (the ABI forbids them).
  if ((list & SP) || (list & (LR | PC)) == (LR | PC) || (wb && (list & (1u << rn)))) return false;
  const uint32_t low = list & 0x007f, high = list & 0xdf80;
  const bool loads_rn = list & (1u << rn);
  if (increment) {
    if (wb) {
      b.ldmia(rn, true, low);
      b.ldmia(rn, true, high);
    } else {
      int ri = int(rn);
      if (!(high & (1u << rn))) {
        ri = lowest_other(high & 0x1fff, rn);
        if (ri < 0) return false;
        b.mov(unsigned(ri), rn);
      }
      b.ldmia(unsigned(ri), true, low);
      b.ldmia(unsigned(ri), false, high);
    }
    return loads_pc || b.branch(back);
  }
  const uint32_t bytes = 4 * nregs;
  if (wb && loads_rn) return false;
  if (!loads_pc) {
    if (wb) {
      b.ldmdb(rn, true, high);
      b.ldmdb(rn, true, low);
    } else {
      int ri = int(rn);
      if (!loads_rn || !(low & (1u << rn))) {
        ri = lowest_other(low & 0x1fff, rn);
        if (ri < 0) return false;
        b.mov(unsigned(ri), rn);
      }
      b.ldmdb(unsigned(ri), true, high);
      b.ldmdb(unsigned(ri), false, low);
    }
    return b.branch(back);
  }
  // The pc is loaded: count down first, then load upwards, the pc last.
  int ri = int(rn);
  if (!loads_rn || !(high & (1u << rn))) {
    ri = lowest_other(high & 0x1fff, rn);
    if (ri < 0) return false;
  }
  if (wb) {
    b.sub(rn, rn, bytes);
    b.mov(unsigned(ri), rn);
  } else {
    b.sub(unsigned(ri), rn, bytes);
  }
  b.ldmia(unsigned(ri), true, low);
  b.ldmia(unsigned(ri), false, high);
  return true;
}

// The VLDM in chunks of eight words.
bool split_vldm(veneer_builder &b, uint32_t insn, uint64_t back) {
  const unsigned words = insn & 0xff;
  if (words <= 8) {
    b.t32(insn);
    return b.branch(back);
  }
  const uint32_t pudw = (insn >> 21) & 0xf;
  const bool ia = pudw == 4, ia_wb = pudw == 5, db_wb = pudw == 9;
  if (int(ia) + int(ia_wb) + int(db_wb) != 1) return false;
  const bool dbl = (insn & 0xf00) == 0xb00;
  const unsigned rn = (insn >> 16) & 0xf;
  const unsigned first = ((insn >> 12) & 0xf) << 1 | ((insn >> 22) & 1);
  // Decrementing loads fill the registers from the top: the highest chunk
  // comes first, or each chunk would take the words of another.
  const unsigned chunks = (words + 7) / 8;
  for (unsigned i = 0; i < chunks; i++) {
    const unsigned c = db_wb ? chunks - 1 - i : i;
    b.vldm(!db_wb, dbl, rn, first + 8 * c, words - 8 * c < 8 ? words - 8 * c : 8);
  }
  if (ia) b.sub(rn, rn, 4 * words);
  return b.branch(back);
}

struct stm32_scan_state {
  unsigned mode;
  // A load inside an IT block that cannot be moved to a veneer: the
  // erratum would stay in the image, so the link fails once every such
  // load has been reported.
  bool unfixable;
};

bool stm32l4xx_scan_span(olib_link_info *info, olib_section *sec, const uint8_t *contents, uint64_t start,
                         uint64_t end, int *, void *data) {
  const unsigned mode = static_cast<stm32_scan_state *>(data)->mode;
  olib *obj = sec->owner;
  unsigned it_left = 0;
  for (uint64_t i = start; i + 2 <= end;) {
    const uint32_t h = uint32_t(obj->target->get_16(contents + i));
    bool last_in_it = true;
    if (it_left != 0) last_in_it = --it_left == 0;
    if ((h & 0xe000) == 0xe000 && (h & 0x1800) != 0) {
      if (i + 4 > end) break;
      const uint32_t insn = h << 16 | uint32_t(obj->target->get_16(contents + i + 2));
      const bool ldm = is_ldm(insn), vldm = is_vldm(insn);
      const unsigned words = ldm ? unsigned(std::popcount(insn & 0xffff)) : insn & 0xff;
      if ((ldm || vldm) && (mode == stm32l4xx_fix_all || words > 8)) {
        if (!last_in_it) {
          _olib_error_handler(
              "%pB(%pA+%#x): error: multiple load detected in non-last IT block instruction: STM32L4XX veneer "
              "cannot be generated; use harl option -mrestrict-it to generate only one instruction per IT block",
              obj, sec, unsigned(i));
          static_cast<stm32_scan_state *>(data)->unfixable = true;
        } else if (!elf32_arm_record_stm32l4xx_veneer(info, sec, i, insn, ldm ? 16 : 24))
          return false;
      }
      i += 4;
    } else {
      if ((h & 0xff00) == 0xbf00 && (h & 0xf) != 0) it_left = 4 - unsigned(std::countr_zero(h & 0xf));
      i += 2;
    }
  }
  return true;
}

}  // namespace

bool stm32l4xx_veneer_code(uint32_t insn, uint64_t veneer, uint64_t back, uint16_t *out, unsigned size) {
  veneer_builder b{{}, veneer};
  if (!(is_ldm(insn) ? split_ldm(b, insn, back) : is_vldm(insn) && split_vldm(b, insn, back))) return false;
  if (2 * b.code.size() > size) return false;
  // Fill: a 16-bit UDF to reach a word boundary, then 32-bit UDFs.
  if (b.code.size() % 2) b.code.push_back(0xde00);
  while (2 * b.code.size() < size) b.t32(0xf7f0a000u);
  std::copy(b.code.begin(), b.code.end(), out);
  return true;
}

bool olib_elf32_arm_stm32l4xx_erratum_scan(olib *obj, olib_link_info *info) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (olib_link_relocatable(info) || !g || !is_arm_elf(obj) || g->stm32l4xx_mode == stm32l4xx_fix_none ||
      (obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)))
    return true;
  if (!g->glue_owner || !olib_get_section_by_name(g->glue_owner, ".text.stm32l4xx_veneer")) {
    OLIB_ASSERT(false);
    return true;
  }
  stm32_scan_state state{g->stm32l4xx_mode, false};
  return elf32_arm_erratum_scan_sections(obj, info, ".text.stm32l4xx_veneer", 't', stm32l4xx_scan_span, &state) &&
         !state.unfixable;
}
