// The relocation an instruction requests: relocation modifiers, the code
// chosen by instruction class, access sizes of low-12 loads and stores, and
// the internal fix-up of immediates not known yet.
#include <gtest/gtest.h>

#include "kiv/config/tc-aarch64-target.h"
#include "tests/unit/kivtc/harness.h"

namespace {

#define R(x) OLIB_RELOC_AARCH64_##x

struct reloc_case {
  const char* source;
  olib_reloc_code type;
  int pc_rel;
};

// Literal addresses are pc-relative whatever the modifier row says.
const reloc_case requests[] = {
    {"add x0, x1, #:lo12:sym", R(ADD_LO12), 0},
    {"ldr x0, [x1, #:lo12:sym]", R(LDST64_LO12), 0},
    {"ldrb w0, [x1, #:lo12:sym]", R(LDST8_LO12), 0},
    {"ldrh w0, [x1, :lo12:sym]", R(LDST16_LO12), 0},
    {"ldr s0, [x1, #:lo12:sym]", R(LDST32_LO12), 0},
    {"str q0, [x1, #:lo12:sym]", R(LDST128_LO12), 0},
    {"ldr x0, [x1, #:dtprel_lo12:sym]", R(TLSLD_LDST64_DTPREL_LO12), 0},
    {"ldrh w0, [x1, #:tprel_lo12_nc:sym]", R(TLSLE_LDST16_TPREL_LO12_NC), 0},
    {"ldr x0, [x1, #:got_lo12:sym]", R(LD_GOT_LO12_NC), 0},
    {"ldr x0, [x1, #:tlsdesc_lo12:sym]", R(TLSDESC_LD_LO12_NC), 0},
    {"add x0, x1, #:tlsdesc_lo12:sym", R(TLSDESC_ADD_LO12), 0},
    {"movz x0, #:abs_g1:sym", R(MOVW_G1), 0},
    {"movk x0, #:abs_g0_nc:sym", R(MOVW_G0_NC), 0},
    {"movz x0, #:prel_g3:sym", R(MOVW_PREL_G3), 1},
    {"movn x0, #:tprel_g2:sym", R(TLSLE_MOVW_TPREL_G2), 0},
    {"b sym", R(JUMP26), 1},
    {"bl sym", R(CALL26), 1},
    {"b.eq sym", R(BRANCH19), 1},
    {"cbz x0, sym", R(BRANCH19), 1},
    {"tbz x0, #1, sym", R(TSTBR14), 1},
    {"adr x0, sym", R(ADR_LO21_PCREL), 1},
    {"adr x0, :tlsgd:sym", R(TLSGD_ADR_PREL21), 1},
    {"adrp x0, sym", R(ADR_HI21_PCREL), 1},
    {"adrp x0, :got:sym", R(ADR_GOT_PAGE), 1},
    {"adrp x0, :tlsdesc:sym", R(TLSDESC_ADR_PAGE21), 1},
    {"ldr x0, sym", R(LD_LO19_PCREL), 1},
    {"ldr x0, :got:sym", R(GOT_LD_PREL19), 1},
    {"ldr w0, :gottprel:sym", R(TLSIE_LD_GOTTPREL_PREL19), 1},
    {"add x0, x1, #sym", R(KIV_INTERNAL_FIXUP), 0},
    {"ldr x0, [x1, #sym]", R(KIV_INTERNAL_FIXUP), 0},
    {"ldp x0, x1, [x2, #sym]", R(KIV_INTERNAL_FIXUP), 0},
    {"and x0, x1, #sym", R(KIV_INTERNAL_FIXUP), 0},
    {"svc #sym", R(KIV_INTERNAL_FIXUP), 0},
    // A constant ADD/SUB immediate or unsigned offset that fits is completed
    // at once (its unscaled twin included); one that does not keeps its
    // fix-up, whose message then comes in line order.
    {"add x0, x1, #1", OLIB_RELOC_UNUSED, 0},
    {"sub x0, x1, #0x3000", OLIB_RELOC_UNUSED, 0},
    {"add x0, x1, #4097", R(KIV_INTERNAL_FIXUP), 0},
    {"ldr x0, [x1, #8]", OLIB_RELOC_UNUSED, 0},
    {"ldr x0, [x1, #-8]", OLIB_RELOC_UNUSED, 0},
    {"ldr x0, [x1, #0x10000]", R(KIV_INTERNAL_FIXUP), 0},
    {"ldp x0, x1, [x2, #16]", OLIB_RELOC_UNUSED, 0},
    {"svc #1", OLIB_RELOC_UNUSED, 0},
};

TEST(Relocations, RequestedCodes) {
  for (const auto& row : requests) {
    assembly_result got = kivtc_assemble(row.source);
    ASSERT_EQ(got.words.size(), 1u) << row.source << "\n" << got.messages;
    EXPECT_EQ(inst.reloc.type, row.type) << row.source;
    EXPECT_EQ(inst.reloc.pc_rel, row.pc_rel) << row.source;
  }
}

TEST(Relocations, ModifierDetails) {
  kivtc_assemble("movz x0, #:abs_g1:sym");
  EXPECT_EQ(inst.base.operands[1].shifter.amount, 16);
  kivtc_assemble("add x0, x0, #:tprel_hi12:sym");
  EXPECT_EQ(inst.base.operands[2].shifter.amount, 12);
  kivtc_assemble("add x0, x1, #sym, lsl #12");
  EXPECT_EQ(inst.reloc.opnd, AARCH64_OPND_AIMM);
  EXPECT_EQ(inst.reloc.flags & FIXUP_F_HAS_EXPLICIT_SHIFT, FIXUP_F_HAS_EXPLICIT_SHIFT);
  kivtc_assemble("ldr x0, [x1, #sym]");
  EXPECT_EQ(inst.reloc.opnd, AARCH64_OPND_ADDR_UIMM12);
  EXPECT_TRUE(inst.reloc.needs_inst_copy);
  // A 16-byte access has no TLS low-12 code.
  assembly_result got = kivtc_assemble("ldr q0, [x1, #:dtprel_lo12:sym]");
  EXPECT_TRUE(got.words.empty());
  EXPECT_NE(got.messages.find("this relocation modifier is not allowed on this instruction"),
            std::string::npos)
      << got.messages;
}

// Each kind of field takes only the modifiers that have a relocation for it.
TEST(Relocations, ModifierWithoutCodeForTheField) {
  const char* const sources[] = {
      "movz x0, #:lo12:sym",            // MOVZ/MOVK immediate
      "add x0, x1, #:pg_hi21:sym",      // ADD immediate
      "ldr x0, :lo12:sym",              // load literal
      "adr x0, :lo12:sym",              // ADR
      "ldr x0, [x1, #:pg_hi21:sym]",    // load/store offset
      "adrp x0, :lo12:sym",             // ADRP
  };
  for (const char* source : sources) {
    assembly_result got = kivtc_assemble(source);
    EXPECT_TRUE(got.words.empty()) << source;
    EXPECT_NE(got.messages.find("this relocation modifier is not allowed on this instruction"), std::string::npos)
        << source << ": " << got.messages;
  }
}

#undef R

}  // namespace
