// Thread-local storage relaxation of the AArch64 back end.  Compilers emit
// TLS accesses in the most general model (general dynamic, local dynamic,
// descriptors, initial exec); when the output is an executable, or when a
// symbol is also reached through an initial-exec GOT word, the linker
// rewrites those sequences into cheaper ones: to initial exec for global
// symbols and to local exec for local ones.  This file holds the decision
// (which relocation a code becomes) and the instruction rewrite; the
// relocation scan uses the decision to reserve only what the relaxed code
// needs, and the section relocation calls the rewrite before it computes
// the relaxed relocation's value.
//
// The immediates of the words written here are zero; the relaxed
// relocation that the caller applies afterwards fills them.  The rewrite
// edits the next one or two relocations of the section in place when a
// sequence spans several of them (their type or offset change, or they
// become R_AARCH64_NONE).  A sequence whose neighbours are not the ones
// the rewrite expects comes back olib_reloc_dangerous, with nothing
// written, for the caller to refuse.
#include "olib/aarch64/elf_aarch64.h"
#include "olib/aarch64/elf_aarch64_link.h"

namespace {

using code = olib_reloc_code;

// Instruction words of the relaxed sequences, and the relocation types the
// rewrite gives its neighbours: ILP32 code computes addresses in W
// registers (the same words with the size bit clear).
struct abi_words {
  bool ilp32;
  uint32_t movz_x0_lsl16;    // movz x0, #0, lsl #16          movz w0, #0, lsl #16
  uint32_t movz_x0_lsl32;    // movz x0, #0, lsl #32          (the same, size bit clear)
  uint32_t movk_x0;          // movk x0, #0                   movk w0, #0
  uint32_t movk_x0_lsl16;    // movk x0, #0, lsl #16          movk w0, #0, lsl #16
  uint32_t ldr_x0_literal;   // ldr x0, <literal>             ldr w0, <literal>
  uint32_t ldr_x0_x0;        // ldr x0, [x0]                  ldr w0, [x0]
  uint32_t add_x0_x1_x0;     // add x0, x1, x0                add w0, w1, w0
  uint32_t add_x0_x1_lsl12;  // add x0, x1, #0, lsl #12       add w0, w1, #0, lsl #12
  uint32_t add_x0_x0;        // add x0, x0, #0                add w0, w0, #0
  uint32_t ldr_keep_mask;    // an LDR without its Rt (ILP32: also without the size bit)
  unsigned tlsle_movw_tprel_g0_nc, tlsle_add_tprel_hi12, tlsle_add_tprel_lo12_nc, tlsdesc_adr_prel21,
      tlsdesc_call, call26, tlsgd_movw_g0_nc;
};

constexpr abi_words lp64_words = {
    .ilp32 = false, .movz_x0_lsl16 = 0xd2a00000, .movz_x0_lsl32 = 0xd2c00000, .movk_x0 = 0xf2800000,
    .movk_x0_lsl16 = 0xf2a00000, .ldr_x0_literal = 0x58000000, .ldr_x0_x0 = 0xf9400000,
    .add_x0_x1_x0 = 0x8b000020, .add_x0_x1_lsl12 = 0x91400020, .add_x0_x0 = 0x91000000,
    .ldr_keep_mask = 0xffffffe0, .tlsle_movw_tprel_g0_nc = 548,
    .tlsle_add_tprel_hi12 = 549, .tlsle_add_tprel_lo12_nc = 551, .tlsdesc_adr_prel21 = 561, .tlsdesc_call = 569,
    .call26 = 283, .tlsgd_movw_g0_nc = 516};
constexpr abi_words ilp32_words = {
    .ilp32 = true, .movz_x0_lsl16 = 0x52a00000, .movz_x0_lsl32 = 0x52c00000, .movk_x0 = 0x72800000,
    .movk_x0_lsl16 = 0x72a00000, .ldr_x0_literal = 0x18000000, .ldr_x0_x0 = 0xb9400000,
    .add_x0_x1_x0 = 0x0b000020, .add_x0_x1_lsl12 = 0x11400020, .add_x0_x0 = 0x11000000,
    .ldr_keep_mask = 0xbfffffe0, .tlsle_movw_tprel_g0_nc = 108,
    .tlsle_add_tprel_hi12 = 109, .tlsle_add_tprel_lo12_nc = 111, .tlsdesc_adr_prel21 = 123, .tlsdesc_call = 127,
    .call26 = 21, .tlsgd_movw_g0_nc = 0};  // no large model in ILP32

// LP64 only: the large-model general-dynamic rewrite (ILP32 has no such
// relocations).
constexpr uint32_t MOVZ_X0_4000_LSL16 = 0xd2a80000;    // movz x0, #0x4000, lsl #16
constexpr uint32_t LDR_X0_XN_X0 = 0xf8606800;          // ldr x0, [xN, x0]  (N in bits 5-9)

// Both ABIs.
constexpr uint32_t MRS_X0_TPIDR = 0xd53bd040;          // mrs x0, tpidr_el0
constexpr uint32_t MRS_X1_TPIDR = 0xd53bd041;          // mrs x1, tpidr_el0
constexpr uint32_t NOP = 0xd503201f;                   // nop

constexpr uint32_t RD_MASK = 0x1f;
constexpr uint32_t RN_SHIFT = 5;

// ADD (immediate): a 12-bit immediate at bit 10, shifted left by 12 when
// bit 22 is set.
constexpr uint32_t ADD_IMM_SHIFT = 10;
constexpr uint32_t ADD_IMM_LSL12 = uint32_t(1) << 22;
constexpr uint64_t ADD_IMM_MAX = 0xfff;

// The section being rewritten: every word written is checked against the
// contents' size, since offsets of the neighbouring words come from input.
struct sequence {
  olib *input;
  olib_section *section;
  uint8_t *contents;
  uint64_t size;
  bool fits(uint64_t offset, unsigned words) const {
    return offset <= size && (size - offset) / 4 >= words;
  }
  uint32_t get(uint64_t offset) const { return uint32_t(olib_getl32(contents + offset)); }
  void put(uint64_t offset, uint32_t word) const { olib_putl32(word, contents + offset); }
};

// The neighbour `n` places after `rel`, or null at the end of the list.
elf_internal_rela *neighbour(elf_internal_rela *rel, elf_internal_rela *relend, unsigned n) {
  return relend - rel > ptrdiff_t(n) ? rel + n : nullptr;
}

bool at_offset(const elf_internal_rela *r, uint64_t offset) { return r && r->r_offset == offset; }

}  // namespace

unsigned aarch64_reloc_got_type(olib_reloc_code c) {
  switch (c) {
    case OLIB_RELOC_AARCH64_GOT_LD_PREL19:
    case OLIB_RELOC_AARCH64_ADR_GOT_PAGE:
    case OLIB_RELOC_AARCH64_LD64_GOT_LO12_NC:
    case OLIB_RELOC_AARCH64_LD32_GOT_LO12_NC:
    case OLIB_RELOC_AARCH64_MOVW_GOTOFF_G0_NC:
    case OLIB_RELOC_AARCH64_MOVW_GOTOFF_G1:
    case OLIB_RELOC_AARCH64_LD64_GOTOFF_LO15:
    case OLIB_RELOC_AARCH64_LD32_GOTPAGE_LO14:
    case OLIB_RELOC_AARCH64_LD64_GOTPAGE_LO15: return GOT_NORMAL;
    case OLIB_RELOC_AARCH64_TLSGD_ADR_PAGE21:
    case OLIB_RELOC_AARCH64_TLSGD_ADR_PREL21:
    case OLIB_RELOC_AARCH64_TLSGD_ADD_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSGD_MOVW_G0_NC:
    case OLIB_RELOC_AARCH64_TLSGD_MOVW_G1:
    case OLIB_RELOC_AARCH64_TLSLD_ADD_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLD_ADR_PAGE21:
    case OLIB_RELOC_AARCH64_TLSLD_ADR_PREL21: return GOT_TLS_GD;
    case OLIB_RELOC_AARCH64_TLSIE_ADR_GOTTPREL_PAGE21:
    case OLIB_RELOC_AARCH64_TLSIE_LD64_GOTTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSIE_LD32_GOTTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSIE_LD_GOTTPREL_PREL19:
    case OLIB_RELOC_AARCH64_TLSIE_MOVW_GOTTPREL_G0_NC:
    case OLIB_RELOC_AARCH64_TLSIE_MOVW_GOTTPREL_G1: return GOT_TLS_IE;
    case OLIB_RELOC_AARCH64_TLSDESC_LD_PREL19:
    case OLIB_RELOC_AARCH64_TLSDESC_ADR_PREL21:
    case OLIB_RELOC_AARCH64_TLSDESC_ADR_PAGE21:
    case OLIB_RELOC_AARCH64_TLSDESC_LD64_LO12:
    case OLIB_RELOC_AARCH64_TLSDESC_LD32_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSDESC_ADD_LO12:
    case OLIB_RELOC_AARCH64_TLSDESC_OFF_G1:
    case OLIB_RELOC_AARCH64_TLSDESC_OFF_G0_NC:
    case OLIB_RELOC_AARCH64_TLSDESC_LDR:
    case OLIB_RELOC_AARCH64_TLSDESC_ADD:
    case OLIB_RELOC_AARCH64_TLSDESC_CALL: return GOT_TLSDESC_GD;
    default: return GOT_UNKNOWN;
  }
}

bool aarch64_tls_got_names_symbol(const olib_link_info *info, const elf_link_hash_entry *h) {
  return h->dynindx != -1 && !(olib_link_executable(info) && h->def_regular);
}

bool aarch64_tls_can_relax_got_type(olib_reloc_code c, unsigned symbol_got_type, bool executable,
                                    bool undefweak_global) {
  if (!aarch64_tls_relaxable_p(c)) return false;
  // A symbol that also has an initial-exec GOT word gets no GD pair nor
  // descriptor: its other accesses go through that word, in any output.
  if (symbol_got_type == GOT_TLS_IE && (aarch64_reloc_got_type(c) & (GOT_TLS_GD | GOT_TLSDESC_GD)) != 0)
    return true;
  if (!executable) return false;
  return !undefweak_global;
}

olib_reloc_code aarch64_tls_transition_without_check(olib_reloc_code c, elf_link_hash_entry *h) {
  return aarch64_tls_transition_to(c, h == nullptr);
}

// Local exec addresses the thread pointer of the executable's own TLS
// block: a shared object never has one it can address that way, so its
// accesses to a local symbol relax at most to initial exec.
olib_reloc_code aarch64_tls_transition(const olib_link_info *info, olib_reloc_code c, elf_link_hash_entry *h) {
  return aarch64_tls_transition_to(c, h == nullptr && olib_link_executable(info));
}

olib_reloc_code aarch64_tls_code_for_abi(bool ilp32, olib_reloc_code c) {
  // ILP32 GOT words are loaded with 32-bit loads.
  return ilp32 && c == OLIB_RELOC_AARCH64_TLSIE_LD64_GOTTPREL_LO12_NC
             ? OLIB_RELOC_AARCH64_TLSIE_LD32_GOTTPREL_LO12_NC
             : c;
}

olib_reloc_code aarch64_tls_transition_to(olib_reloc_code c, bool local) {
  switch (c) {
    case OLIB_RELOC_AARCH64_TLSGD_ADR_PAGE21:
    case OLIB_RELOC_AARCH64_TLSDESC_ADR_PAGE21:
      return local ? OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G1 : OLIB_RELOC_AARCH64_TLSIE_ADR_GOTTPREL_PAGE21;
    case OLIB_RELOC_AARCH64_TLSGD_ADR_PREL21:
      return local ? OLIB_RELOC_AARCH64_TLSLE_ADD_TPREL_HI12 : OLIB_RELOC_AARCH64_TLSIE_LD_GOTTPREL_PREL19;
    case OLIB_RELOC_AARCH64_TLSGD_ADD_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSDESC_LD64_LO12:
      return local ? OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G0_NC : OLIB_RELOC_AARCH64_TLSIE_LD64_GOTTPREL_LO12_NC;
    case OLIB_RELOC_AARCH64_TLSDESC_LD32_LO12_NC:
      return local ? OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G0_NC : OLIB_RELOC_AARCH64_TLSIE_LD32_GOTTPREL_LO12_NC;
    case OLIB_RELOC_AARCH64_TLSGD_MOVW_G0_NC:
    case OLIB_RELOC_AARCH64_TLSDESC_OFF_G0_NC:
      return local ? OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G1_NC : OLIB_RELOC_AARCH64_TLSIE_MOVW_GOTTPREL_G0_NC;
    case OLIB_RELOC_AARCH64_TLSGD_MOVW_G1:
    case OLIB_RELOC_AARCH64_TLSDESC_OFF_G1:
      return local ? OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G2 : OLIB_RELOC_AARCH64_TLSIE_MOVW_GOTTPREL_G1;
    case OLIB_RELOC_AARCH64_TLSIE_ADR_GOTTPREL_PAGE21:
      return local ? OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G1 : c;
    case OLIB_RELOC_AARCH64_TLSIE_LD64_GOTTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSIE_LD32_GOTTPREL_LO12_NC:
      return local ? OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G0_NC : c;
    case OLIB_RELOC_AARCH64_TLSLD_ADD_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLD_ADR_PAGE21:
    case OLIB_RELOC_AARCH64_TLSLD_ADR_PREL21:
      return local ? OLIB_RELOC_AARCH64_NONE : c;
    case OLIB_RELOC_AARCH64_TLSDESC_LD_PREL19:
      return local ? OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G1 : OLIB_RELOC_AARCH64_TLSIE_LD_GOTTPREL_PREL19;
    case OLIB_RELOC_AARCH64_TLSDESC_ADR_PREL21:
      return local ? OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G0_NC : c;
    case OLIB_RELOC_AARCH64_TLSDESC_ADD_LO12:
    case OLIB_RELOC_AARCH64_TLSDESC_ADD:
    case OLIB_RELOC_AARCH64_TLSDESC_CALL:
      return OLIB_RELOC_AARCH64_NONE;
    case OLIB_RELOC_AARCH64_TLSDESC_LDR:
      return local ? OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G0_NC : OLIB_RELOC_AARCH64_NONE;
    default: return c;
  }
}

namespace {

olib_reloc_status tls_relax(const abi_words &abi, olib *input, olib_section *input_section, uint8_t *contents,
                            uint64_t contents_size, elf_internal_rela *rel, elf_internal_rela *relend,
                            olib_reloc_code c, bool is_local, uint64_t tls_offset) {
  const sequence seq{input, input_section, contents, contents_size};
  const uint64_t p = rel->r_offset;
  auto rela_type = [&](const elf_internal_rela &r) { return elf_aarch64_r_type(abi.ilp32, r.r_info); };
  auto rela_info = [&](uint64_t s, unsigned type) { return elf_aarch64_r_info(abi.ilp32, s, type); };
  auto has_type = [&](const elf_internal_rela *r, unsigned type) { return r && rela_type(*r) == type; };
  const uint64_t sym = elf_aarch64_r_sym(abi.ilp32, rel->r_info);
  elf_internal_rela *rel1 = neighbour(rel, relend, 1);
  elf_internal_rela *rel2 = neighbour(rel, relend, 2);

  // Every case below writes at most five words from P (the global case of
  // the tiny general-dynamic and the descriptor sequences reach further only
  // through a relocation of their own, checked where it is used).
  auto need = [&](uint64_t offset, unsigned words) {
    if (seq.fits(offset, words)) return true;
    _olib_error_handler("%pB(%pA+%#lx): TLS sequence runs past the end of the section", input, input_section,
                        (unsigned long)offset);
    olib_set_error(olib_error_bad_value);
    return false;
  };
  // add x0, x0, #TLS_OFFSET: the local-dynamic module base, which in an
  // executable lies that far above the thread pointer.
  auto add_tls_offset = [&](uint64_t offset, uint32_t *word) {
    if (tls_offset <= ADD_IMM_MAX) {
      *word = abi.add_x0_x0 | uint32_t(tls_offset) << ADD_IMM_SHIFT;
    } else if ((tls_offset & ADD_IMM_MAX) == 0 && tls_offset >> 12 <= ADD_IMM_MAX) {
      *word = abi.add_x0_x0 | ADD_IMM_LSL12 | uint32_t(tls_offset >> 12) << ADD_IMM_SHIFT;
    } else {
      _olib_error_handler("%pB(%pA+%#lx): TLS block offset %#lx does not fit the relaxed sequence", input,
                          input_section, (unsigned long)offset, (unsigned long)tls_offset);
      olib_set_error(olib_error_bad_value);
      return false;
    }
    return true;
  };
  auto set_none = [&](elf_internal_rela *r) {
    if (r) r->r_info = rela_info(0, R_AARCH64_NONE);
  };

  switch (c) {
    case OLIB_RELOC_AARCH64_TLSGD_ADR_PAGE21:
    case OLIB_RELOC_AARCH64_TLSDESC_ADR_PAGE21:
      // adrp x0, :tlsgd:v / :tlsdesc:v; a global keeps its ADRP, now to the
      // initial-exec GOT word.
      if (is_local) {
        if (!need(p, 1)) return olib_reloc_outofrange;
        seq.put(p, abi.movz_x0_lsl16);
      }
      return olib_reloc_continue;

    case OLIB_RELOC_AARCH64_TLSIE_ADR_GOTTPREL_PAGE21:
      if (!need(p, 1)) return olib_reloc_outofrange;
      seq.put(p, abi.movz_x0_lsl16 | (seq.get(p) & RD_MASK));
      return olib_reloc_continue;

    case OLIB_RELOC_AARCH64_TLSIE_LD64_GOTTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSIE_LD32_GOTTPREL_LO12_NC:
      if (!need(p, 1)) return olib_reloc_outofrange;
      seq.put(p, abi.movk_x0 | (seq.get(p) & RD_MASK));
      return olib_reloc_continue;

    case OLIB_RELOC_AARCH64_TLSDESC_LD_PREL19:
      // Tiny descriptor sequence: ldr x1, :tlsdesc:v / adr x0, :tlsdesc:v /
      // blr x1.
      if (!has_type(rel1, abi.tlsdesc_adr_prel21)) return olib_reloc_dangerous;
      if (!has_type(rel2, abi.tlsdesc_call)) return olib_reloc_dangerous;
      if (!need(p, 3)) return olib_reloc_outofrange;
      if (is_local) {
        if (rel1) rel1->r_info = rela_info(sym, abi.tlsle_movw_tprel_g0_nc);
        set_none(rel2);
        seq.put(p, abi.movz_x0_lsl16);
        seq.put(p + 4, abi.movk_x0);
        seq.put(p + 8, NOP);
      } else {
        set_none(rel1);
        set_none(rel2);
        seq.put(p, abi.ldr_x0_literal);
        seq.put(p + 4, NOP);
        seq.put(p + 8, NOP);
      }
      return olib_reloc_continue;

    case OLIB_RELOC_AARCH64_TLSDESC_ADR_PREL21:
      // Only reached when no TLSDESC_LD_PREL19 came before it.
      return olib_reloc_dangerous;

    case OLIB_RELOC_AARCH64_TLSGD_ADR_PREL21:
      // Tiny general dynamic: adr x0, :tlsgd:v / bl __tls_get_addr / nop.
      if (!at_offset(rel1, p + 4)) return olib_reloc_dangerous;
      if (!need(p, 3)) return olib_reloc_outofrange;
      if (is_local) {
        seq.put(p, MRS_X1_TPIDR);
        seq.put(p + 4, abi.add_x0_x1_lsl12);
        seq.put(p + 8, abi.add_x0_x0);
        if (rel1) {
          rel1->r_offset = p + 8;
          rel1->r_info = rela_info(sym, abi.tlsle_add_tprel_lo12_nc);
        }
        // The relaxed high part goes into the add at P+4.
        rel->r_offset = p + 4;
        rel->r_info = rela_info(sym, abi.tlsle_add_tprel_hi12);
      } else {
        set_none(rel1);
        seq.put(p, abi.ldr_x0_literal);
        seq.put(p + 4, MRS_X1_TPIDR);
        seq.put(p + 8, abi.add_x0_x1_x0);
      }
      return olib_reloc_continue;

    case OLIB_RELOC_AARCH64_TLSGD_MOVW_G1:
      // Large general dynamic: movz x0, :tlsgd_g1:v / movk x0, :tlsgd_g0_nc:v
      // / add x0, xGOT, x0 / bl __tls_get_addr / nop.
      if (!has_type(rel1, abi.tlsgd_movw_g0_nc)) return olib_reloc_dangerous;
      if (!(at_offset(rel2, p + 12) && has_type(rel2, abi.call26))) return olib_reloc_dangerous;
      if (!need(p, 5)) return olib_reloc_outofrange;
      if (is_local) {
        if (rel2) {
          rel2->r_offset = p + 8;
          rel2->r_info = rela_info(sym, abi.tlsle_movw_tprel_g0_nc);
        }
        seq.put(p, abi.movz_x0_lsl32);
        seq.put(p + 4, abi.movk_x0_lsl16);
        seq.put(p + 8, abi.movk_x0);
        seq.put(p + 12, MRS_X1_TPIDR);
        seq.put(p + 16, abi.add_x0_x1_x0);
      } else {
        set_none(rel2);
        seq.put(p, MOVZ_X0_4000_LSL16);
        // x0 now holds the offset of the initial-exec GOT word from the GOT
        // base, which the add at P+8 kept in its first source register: load
        // the word through both.
        uint32_t got_base = (seq.get(p + 8) >> RN_SHIFT) & RD_MASK;
        seq.put(p + 8, LDR_X0_XN_X0 | (got_base << RN_SHIFT));
        seq.put(p + 12, MRS_X1_TPIDR);
        seq.put(p + 16, abi.add_x0_x1_x0);
      }
      return olib_reloc_continue;

    case OLIB_RELOC_AARCH64_TLSGD_ADD_LO12_NC:
      // Small general dynamic: adrp x0, :tlsgd:v / add x0, x0, :tlsgd_lo12:v /
      // bl __tls_get_addr / nop.
      if (is_local) {
        if (!at_offset(rel1, p + 4)) return olib_reloc_dangerous;
        if (!need(p, 3)) return olib_reloc_outofrange;
        set_none(rel1);
        seq.put(p, abi.movk_x0);
        seq.put(p + 4, MRS_X1_TPIDR);
        seq.put(p + 8, abi.add_x0_x1_x0);
      } else {
        if (!has_type(rel1, abi.call26)) return olib_reloc_dangerous;
        if (!need(p, 1)) return olib_reloc_outofrange;
        seq.put(p, abi.ldr_x0_x0);
        if (rel1) {
          // The call may stand apart from the add.
          uint64_t call = rel1->r_offset;
          set_none(rel1);
          if (!need(call, 2)) return olib_reloc_outofrange;
          seq.put(call, MRS_X1_TPIDR);
          seq.put(call + 4, abi.add_x0_x1_x0);
        }
      }
      return olib_reloc_continue;

    case OLIB_RELOC_AARCH64_TLSDESC_LD64_LO12:
    case OLIB_RELOC_AARCH64_TLSDESC_LD32_LO12_NC:
      if (!need(p, 1)) return olib_reloc_outofrange;
      seq.put(p, is_local ? abi.movk_x0 : seq.get(p) & abi.ldr_keep_mask);
      return olib_reloc_continue;

    case OLIB_RELOC_AARCH64_TLSDESC_ADD_LO12:
    case OLIB_RELOC_AARCH64_TLSDESC_ADD:
    case OLIB_RELOC_AARCH64_TLSDESC_CALL:
      if (!need(p, 1)) return olib_reloc_outofrange;
      seq.put(p, NOP);
      return olib_reloc_ok;

    case OLIB_RELOC_AARCH64_TLSDESC_LDR:
      if (!need(p, 1)) return olib_reloc_outofrange;
      if (is_local) {
        seq.put(p, abi.movk_x0);
        return olib_reloc_continue;
      }
      seq.put(p, seq.get(p) & abi.ldr_keep_mask);
      return olib_reloc_ok;

    case OLIB_RELOC_AARCH64_TLSDESC_OFF_G0_NC:
      if (is_local) {
        if (!need(p, 1)) return olib_reloc_outofrange;
        seq.put(p, abi.movk_x0_lsl16);
      }
      return olib_reloc_continue;

    case OLIB_RELOC_AARCH64_TLSDESC_OFF_G1:
      if (!need(p, 1)) return olib_reloc_outofrange;
      seq.put(p, is_local ? abi.movz_x0_lsl32 : abi.movz_x0_lsl16 | (seq.get(p) & RD_MASK));
      return olib_reloc_continue;

    case OLIB_RELOC_AARCH64_TLSLD_ADR_PREL21:
      // Tiny local dynamic: adr x0, :tlsldm:v / bl __tls_get_addr.
      if (!(at_offset(rel1, p + 4) && has_type(rel1, abi.call26))) return olib_reloc_dangerous;
      if (!need(p, 2)) return olib_reloc_outofrange;
      if (uint32_t add; add_tls_offset(p + 4, &add)) {
        set_none(rel1);
        seq.put(p, MRS_X0_TPIDR);
        seq.put(p + 4, add);
        return olib_reloc_ok;
      }
      return olib_reloc_outofrange;

    case OLIB_RELOC_AARCH64_TLSLD_ADR_PAGE21:
      if (!need(p, 1)) return olib_reloc_outofrange;
      seq.put(p, MRS_X0_TPIDR);
      return olib_reloc_ok;

    case OLIB_RELOC_AARCH64_TLSLD_ADD_LO12_NC:
      // add x0, x0, :tlsldm_lo12_nc:v / bl __tls_get_addr.
      if (!(at_offset(rel1, p + 4) && has_type(rel1, abi.call26))) return olib_reloc_dangerous;
      if (!need(p, 2)) return olib_reloc_outofrange;
      if (uint32_t add; add_tls_offset(p, &add)) {
        set_none(rel1);
        seq.put(p, add);
        seq.put(p + 4, NOP);
        return olib_reloc_ok;
      }
      return olib_reloc_outofrange;

    default: return olib_reloc_continue;
  }
}

}  // namespace

olib_reloc_status elf64_aarch64_tls_relax(olib *input, olib_section *input_section, uint8_t *contents,
                                          uint64_t contents_size, elf_internal_rela *rel,
                                          elf_internal_rela *relend, olib_reloc_code c, bool is_local,
                                          uint64_t tls_offset) {
  return tls_relax(lp64_words, input, input_section, contents, contents_size, rel, relend, c, is_local, tls_offset);
}

olib_reloc_status elf32_aarch64_tls_relax(olib *input, olib_section *input_section, uint8_t *contents,
                                          uint64_t contents_size, elf_internal_rela *rel,
                                          elf_internal_rela *relend, olib_reloc_code c, bool is_local,
                                          uint64_t tls_offset) {
  return tls_relax(ilp32_words, input, input_section, contents, contents_size, rel, relend, c, is_local, tls_offset);
}
