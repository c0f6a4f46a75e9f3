// The ARM relocation fields: how a computed value goes into each
// instruction form, the range each accepts, and the group splitting of the
// ALU, LDR, LDRS and LDC group relocations.
#include <gtest/gtest.h>

#include <cstring>

#include "olib/arm/elf32_arm_link.h"
#include "olib/targets.h"
#include "tests/unit/elf/elf_test_support.h"

namespace {

using namespace elf32_arm;

// A little-endian ARM object handle used only for its byte order.
struct le_object {
  // Value-initialised, so no field of the handle is left indeterminate when a field routine looks
  // at it.
  olib obj{};
  le_object() { obj.target = &arm_elf32_le_vec; }
};

// Peels a value from the top: each group is an 8-bit chunk at an even bit position, returned as an
// ARM immediate (a 4-bit rotation above 8 bits). For 0x12345678, group 0 is 0x48 rotated right by
// 2 * 5, that is 0x12000000, which leaves 0x345678; group 1 is 0xd1 << 14 = 0x344000, which leaves
// 0x1678.
TEST(ArmRelocs, GroupMask) {
  struct row {
    uint32_t value;
    // Index of the last group taken out. With -1 none is, so the encoding is 0 and the residual is
    // the whole value.
    int n;
    // The encoding is that of group n alone, while the residual is what remains after groups 0 to
    // n.
    uint32_t encoded, residual;
  } rows[] = {
      {0x12345678, -1, 0, 0x12345678}, {0x12345678, 0, 0x548, 0x00345678}, {0x12345678, 1, 0x9d1, 0x00001678},
      {0x12345678, 2, 0xd59, 0x00000038}, {0xff, 0, 0xff, 0},             {0x100, 0, 0xf40, 0},
      {0x3fc, 0, 0xfff, 0},               {0, 1, 0, 0},
  };
  for (const row &r : rows) {
    // No row expects 0xdead, so a call that stores no residual fails the comparison.
    uint32_t residual = 0xdead;
    EXPECT_EQ(calculate_group_reloc_mask(r.value, r.n, &residual), r.encoded) << std::hex << r.value << " " << r.n;
    EXPECT_EQ(residual, r.residual) << std::hex << r.value << " " << r.n;
  }
}

TEST(ArmRelocs, Fields) {
  le_object o;
  struct row {
    const char *what;
    unsigned type;
    // Some rows start with a stale immediate, which must be replaced and not added to: CALL turns
    // 0xfffffe into 0x100 >> 2 = 0x40.
    uint32_t before;
    // Signed byte offset or address. For the ALU and load groups the sign goes into the opcode
    // (ADD or SUB, the U bit) and the magnitude into the immediate, so -8 turns 0xe28f0000 into
    // 0xe24f0008.
    int64_t value;
    // Expected on failure as well. An overflowing JUMP24, PREL31 or ALU_PC_G0 still stores the
    // truncated field, while an overflowing LDR or LDC and an unsupported instruction leave the
    // word as it was.
    uint32_t after;
    // JUMP24 holds a signed 24-bit word count: 0x2000000 >> 2 = 0x800000 would set its sign bit,
    // hence the overflow.
    olib_reloc_status status;
  } rows[] = {
      // ADD/SUB with a PC-relative byte: only the immediate (and the
      // ADD/SUB choice) changes, the registers and condition stay.
      {"ALU_PCREL_7_0 add", R_ARM_ALU_PCREL_7_0, 0xe28f1000, 0x1234, 0xe28f1034, olib_reloc_ok},
      {"ALU_PCREL_15_8 add", R_ARM_ALU_PCREL_15_8, 0xe2811000, 0x1234, 0xe2811c12, olib_reloc_ok},
      {"ALU_PCREL_23_15 add", R_ARM_ALU_PCREL_23_15, 0xe2811000, 0x563412, 0xe2811856, olib_reloc_ok},
      {"ALU_PCREL_7_0 negative", R_ARM_ALU_PCREL_7_0, 0x028f3000, -0x10, 0x024f3010, olib_reloc_ok},
      {"ALU_PC_G0 one group", R_ARM_ALU_PC_G0, 0xe28f0000, 0x3fc, 0xe28f0fff, olib_reloc_ok},
      {"ALU_PC_G0 does not fit", R_ARM_ALU_PC_G0, 0xe28f0000, 0x12345678, 0xe28f0548, olib_reloc_overflow},
      {"ALU_PC_G0_NC keeps the first group", R_ARM_ALU_PC_G0_NC, 0xe28f0000, 0x12345678, 0xe28f0548, olib_reloc_ok},
      {"ALU_PC_G0 negative becomes SUB", R_ARM_ALU_PC_G0, 0xe28f0000, -8, 0xe24f0008, olib_reloc_ok},
      {"ALU_PC_G0 on a MOV", R_ARM_ALU_PC_G0, 0xe3a00000, 8, 0xe3a00000, olib_reloc_notsupported},
      {"LDR_PC_G0 positive", R_ARM_LDR_PC_G0, 0xe51f0000, 0x10, 0xe59f0010, olib_reloc_ok},
      {"LDR_PC_G0 negative clears U", R_ARM_LDR_PC_G0, 0xe59f0000, -0x10, 0xe51f0010, olib_reloc_ok},
      {"LDR_PC_G0 too far", R_ARM_LDR_PC_G0, 0xe59f0000, 0x1000, 0xe59f0000, olib_reloc_overflow},
      {"LDRS_PC_G0 split offset", R_ARM_LDRS_PC_G0, 0xe1df00d0, 0x5a, 0xe1df05da, olib_reloc_ok},
      {"LDC_PC_G0 word offset", R_ARM_LDC_PC_G0, 0xed9f0b00, 0x20, 0xed9f0b08, olib_reloc_ok},
      {"LDC_PC_G0 unaligned", R_ARM_LDC_PC_G0, 0xed9f0b00, 0x22, 0xed9f0b00, olib_reloc_overflow},
      {"CALL", R_ARM_CALL, 0xebfffffe, 0x100, 0xeb000040, olib_reloc_ok},
      {"JUMP24 backwards", R_ARM_JUMP24, 0xeafffffe, -8, 0xeafffffe, olib_reloc_ok},
      {"JUMP24 beyond 32 MiB", R_ARM_JUMP24, 0xea000000, 0x2000000, 0xea800000, olib_reloc_overflow},
      {"MOVW", R_ARM_MOVW_ABS_NC, 0xe3000000, 0x12345678, 0xe3050678, olib_reloc_ok},
      {"MOVT", R_ARM_MOVT_ABS, 0xe3400000, 0x12345678, 0xe3410234, olib_reloc_ok},
      {"PREL31 keeps bit 31", R_ARM_PREL31, 0x80000000, 0x100, 0x80000100, olib_reloc_ok},
      {"PREL31 out of range", R_ARM_PREL31, 0, 0x40000000, 0x40000000, olib_reloc_overflow},
  };
  for (const row &r : rows) {
    uint8_t buf[4];
    // Stored low byte first to agree with the target vector in the handle; the result is read back
    // the same way.
    olib_putl32(r.before, buf);
    EXPECT_EQ(elf32_arm_put_field(r.type, &o.obj, buf, r.value, false), r.status) << r.what;
    EXPECT_EQ(uint32_t(olib_getl32(buf)), r.after) << r.what << std::hex << " got " << olib_getl32(buf);
  }
}

TEST(ArmRelocs, ThumbFields) {
  le_object o;
  struct row {
    const char *what;
    unsigned type;
    // In memory order: h1 is the halfword at the lower address. The 16-bit instructions use h1
    // only and leave h2 at 0.
    uint16_t h1, h2;
    // Byte offset for the branches, which drop bit 0. JUMP6 of 62 is 31 halfwords and fills imm5
    // (0xf8), and 64 is 32 halfwords, which moves into the i bit (0x200).
    int64_t value;
    uint16_t a1, a2;
    // JUMP11 shows why the status matters: -2048 and 2048 both leave 0x400 in the 11-bit field,
    // and only the status tells the valid offset from the overflow.
    olib_reloc_status status;
  } rows[] = {
      // CBZ reaches 0 to 126 bytes forward: i:imm5 counts halfwords.
      {"JUMP6 0", R_ARM_THM_JUMP6, 0xb100, 0, 0, 0xb100, 0, olib_reloc_ok},
      {"JUMP6 62", R_ARM_THM_JUMP6, 0xb100, 0, 62, 0xb1f8, 0, olib_reloc_ok},
      {"JUMP6 64 sets i", R_ARM_THM_JUMP6, 0xb100, 0, 64, 0xb300, 0, olib_reloc_ok},
      {"JUMP6 126", R_ARM_THM_JUMP6, 0xb900, 0, 126, 0xbbf8, 0, olib_reloc_ok},
      {"JUMP6 128", R_ARM_THM_JUMP6, 0xb100, 0, 128, 0xb100, 0, olib_reloc_overflow},
      {"JUMP6 backwards", R_ARM_THM_JUMP6, 0xb100, 0, -2, 0xb3f8, 0, olib_reloc_overflow},
      {"JUMP11 -2048", R_ARM_THM_JUMP11, 0xe000, 0, -2048, 0xe400, 0, olib_reloc_ok},
      {"JUMP11 2048", R_ARM_THM_JUMP11, 0xe000, 0, 2048, 0xe400, 0, olib_reloc_overflow},
      {"JUMP8 254", R_ARM_THM_JUMP8, 0xd000, 0, 254, 0xd07f, 0, olib_reloc_ok},
      {"JUMP8 256", R_ARM_THM_JUMP8, 0xd000, 0, 256, 0xd080, 0, olib_reloc_overflow},
      {"JUMP19", R_ARM_THM_JUMP19, 0xf000, 0x8000, 0x1000, 0xf001, 0x8000, olib_reloc_ok},
      {"JUMP19 negative", R_ARM_THM_JUMP19, 0xf000, 0x8000, -4, 0xf43f, 0xaffe, olib_reloc_ok},
      {"JUMP19 1 MiB", R_ARM_THM_JUMP19, 0xf000, 0x8000, 0x100000, 0xf400, 0x8000, olib_reloc_overflow},
      {"MOVW", R_ARM_THM_MOVW_ABS_NC, 0xf240, 0x0000, 0x12345678, 0xf245, 0x6078, olib_reloc_ok},
      {"MOVT", R_ARM_THM_MOVT_ABS, 0xf2c0, 0x0000, 0x12345678, 0xf2c1, 0x2034, olib_reloc_ok},
      // Branch future: immA (5, 1 or 7 bits of the first halfword) takes
      // bits 12 and up, immB bits 2-11, immC bit 1; bit 0 of the second
      // halfword is part of the opcode.
      {"BF16 -4", R_ARM_THM_BF16, 0xf0c0, 0xe001, -4, 0xf0df, 0xe7ff, olib_reloc_ok},
      {"BF16 0x1000", R_ARM_THM_BF16, 0xf0df, 0xe7ff, 0x1000, 0xf0c1, 0xe001, olib_reloc_ok},
      {"BF16 0xfffe", R_ARM_THM_BF16, 0xf0c0, 0xe001, 0xfffe, 0xf0cf, 0xefff, olib_reloc_ok},
      {"BF12 6", R_ARM_THM_BF12, 0xf081, 0xe7ff, 6, 0xf080, 0xe803, olib_reloc_ok},
      {"BF12 -0x1000", R_ARM_THM_BF12, 0xf080, 0xe001, -0x1000, 0xf081, 0xe001, olib_reloc_ok},
      {"BF18 0x3f000", R_ARM_THM_BF18, 0xf0ff, 0xc7ff, 0x3f000, 0xf0bf, 0xc001, olib_reloc_ok},
      {"BF18 -0x40000", R_ARM_THM_BF18, 0xf080, 0xc001, -0x40000, 0xf0c0, 0xc001, olib_reloc_ok},
  };
  for (const row &r : rows) {
    uint8_t buf[4];
    olib_putl16(r.h1, buf);
    // Written for the 16-bit forms too, so the whole buffer is initialised.
    olib_putl16(r.h2, buf + 2);
    EXPECT_EQ(elf32_arm_put_field(r.type, &o.obj, buf, r.value, false), r.status) << r.what;
    EXPECT_EQ(olib_getl16(buf), r.a1) << r.what << std::hex << " got " << olib_getl16(buf);
    // A two-byte field has no second halfword to check.
    if (elf32_arm_field_size(r.type) == 4) {
      EXPECT_EQ(olib_getl16(buf + 2), r.a2) << r.what << std::hex << " got " << olib_getl16(buf + 2);
    }
  }
}

// The opposite direction to the two tests above: the addend is recovered from the bits of an
// instruction. Branch fields are sign-extended and scaled, so the 0xfffffe of BL is -2 words, or
// -8 bytes.
TEST(ArmRelocs, Addends) {
  le_object o;
  struct row {
    const char *what;
    unsigned type;
    uint32_t word;  // ARM word, or Thumb halfwords high first
    // MOVW sign-extends its 16 bits, so 0xffff reads as -1. MOVT gives its 16 bits unshifted,
    // 0x1234 and not 0x12340000. PREL31 takes bit 30 as the sign, which makes 0x7ffffffc -4.
    int64_t addend;
  } rows[] = {
      {"BL -8", R_ARM_CALL, 0xebfffffe, -8},
      {"B +4", R_ARM_JUMP24, 0xea000001, 4},
      {"Thumb BL -4", R_ARM_THM_CALL, 0xf7fffffe, -4},
      {"Thumb B.W -4", R_ARM_THM_JUMP24, 0xf7ffbffe, -4},
      {"Thumb B<c>.W -4", R_ARM_THM_JUMP19, 0xf43faffe, -4},
      {"MOVW -1", R_ARM_MOVW_ABS_NC, 0xe30f0fff, -1},
      {"MOVT 0x1234", R_ARM_MOVT_ABS, 0xe3410234, 0x1234},
      {"Thumb MOVW 0x5678", R_ARM_THM_MOVW_ABS_NC, 0xf2456078, 0x5678},
      {"ADD pc, #8", R_ARM_ALU_PC_G0, 0xe28f0008, 8},
      {"SUB pc, #8", R_ARM_ALU_PC_G0, 0xe24f0008, -8},
      {"LDR [pc, #-4]", R_ARM_LDR_PC_G0, 0xe51f0004, -4},
      {"ABS32", R_ARM_ABS32, 0x12345678, 0x12345678},
      {"PREL31 sign", R_ARM_PREL31, 0x7ffffffc, -4},
      // The assembler's "bf label, ext" (llvm-mc): offset -4, bit 0 set
      // for the Thumb state.
      {"BF16 -4", R_ARM_THM_BF16, 0xf0dfe7ff, -3},
      {"BFCSEL (BF12) -4", R_ARM_THM_BF12, 0xf081e7ff, -3},
      {"BFL (BF18) -4", R_ARM_THM_BF18, 0xf0ffc7ff, -3},
      {"BF16 +0x1002", R_ARM_THM_BF16, 0xf0c1e801, 0x1003},
  };
  for (const row &r : rows) {
    uint8_t buf[4];
    // Must name each 32-bit Thumb type used in the rows. One left out would be stored as a single
    // little-endian word, with its halfwords swapped.
    bool thumb2 = r.type == R_ARM_THM_CALL || r.type == R_ARM_THM_JUMP24 || r.type == R_ARM_THM_JUMP19 ||
                  r.type == R_ARM_THM_MOVW_ABS_NC || r.type == R_ARM_THM_BF16 || r.type == R_ARM_THM_BF12 ||
                  r.type == R_ARM_THM_BF18;
    if (thumb2) {
      // The leading halfword goes first, each in little-endian order: 0xf0dfe7ff becomes the bytes
      // df f0 ff e7.
      olib_putl16(r.word >> 16, buf);
      olib_putl16(r.word & 0xffff, buf + 2);
    } else {
      olib_putl32(r.word, buf);
    }
    EXPECT_EQ(elf32_arm_read_addend(r.type, &o.obj, buf), r.addend) << r.what;
  }
}

}  // namespace
