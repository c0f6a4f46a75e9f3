// The VFP11 erratum decoder: which pipeline an instruction uses, which
// registers it writes and which it reads (words from llvm-mc), and the
// antidependency test over a write mask.  The STM32L4XX veneer code for a
// load that cannot be split safely.
#include <gtest/gtest.h>

#include <vector>

#include "olib/arm/elf32_arm_errata.h"

namespace {

TEST(ArmVfp11, Decode) {
  struct row {
    const char *text;
    uint32_t insn;
    elf32_arm_vfp11_pipe pipe;
    // One bit per single register, s0 in bit 0. A double dN covers bits 2N and 2N+1, so d1 is 0xc
    // and d15 is 0xc0000000. d16 and up have no single halves and give no bits.
    uint32_t writes;
    // Singles are 0 to 31 and doubles 32 plus their number, so d2 is 34. The accumulating forms
    // list the destination first, because they read it too.
    std::vector<int> reads;
  } rows[] = {
      {"vmla.f32 s0, s1, s2", 0xee000a81, vfp11_fmac, 0x1, {0, 1, 2}},
      {"vnmls.f32 s3, s4, s5", 0xee521a22, vfp11_fmac, 0x8, {3, 4, 5}},
      {"vmul.f32 s6, s7, s8", 0xee233a84, vfp11_fmac, 0x40, {7, 8}},
      {"vsub.f64 d1, d2, d3", 0xee321b43, vfp11_fmac, 0xc, {34, 35}},
      {"vdiv.f32 s9, s10, s11", 0xeec54a25, vfp11_ds, 0x200, {10, 11}},
      {"vdiv.f64 d15, d14, d13", 0xee8efb0d, vfp11_ds, 0xc0000000, {46, 45}},
      {"vsqrt.f32 s1, s2", 0xeef10ac1, vfp11_ds, 0x2, {}},
      {"vabs.f32 s1, s2", 0xeef00ac1, vfp11_fmac, 0, {}},
      {"vcmp.f32 s1, s2", 0xeef40a41, vfp11_fmac, 0, {}},
      {"vcvt.s32.f32 s0, s1", 0xeebd0ae0, vfp11_fmac, 0, {}},
      {"vcvt.f64.f32 d2, s3", 0xeeb72ae1, vfp11_fmac, 0x10, {}},
      {"vcvt.f32.f64 s3, d2", 0xeef71bc2, vfp11_fmac, 0, {34}},
      {"vmla.f64 d16, d17, d18", 0xee410ba2, vfp11_fmac, 0, {48, 49, 50}},
      {"vmov.f32 s0, #1.0", 0xeeb70a00, vfp11_bad, 0, {}},
      {"vmov s2, r0", 0xee010a10, vfp11_ls, 0x4, {}},
      {"vmov r0, s2", 0xee110a10, vfp11_bad, 0, {}},
      {"vmov s4, s5, r0, r1", 0xec410a12, vfp11_ls, 0x30, {}},
      {"vmov d5, r0, r1", 0xec410b15, vfp11_ls, 0xc00, {}},
      {"vmov r0, r1, d5", 0xec510b15, vfp11_ls, 0, {}},
      {"vldr s7, [r0]", 0xedd03a00, vfp11_ls, 0x80, {}},
      {"vldr d6, [r0]", 0xed906b00, vfp11_ls, 0x3000, {}},
      {"vldmia r0, {s2-s5}", 0xec901a04, vfp11_ls, 0x3c, {}},
      {"vldmia r0!, {d1-d3}", 0xecb01b06, vfp11_ls, 0xfc, {}},
      {"vldmdb r0!, {s8-s9}", 0xed304a02, vfp11_ls, 0x300, {}},
      {"vstr s1, [r0]", 0xedc00a00, vfp11_bad, 0, {}},
      {"vmsr fpscr, r0", 0xeee10a10, vfp11_ls, 0, {}},
      {"vmrs r0, fpscr", 0xeef10a10, vfp11_bad, 0, {}},
      {"add r0, r0, r1", 0xe0800001, vfp11_bad, 0, {}},
  };
  for (const row &r : rows) {
    uint32_t mask = 0;
    // Three slots suffice for the longest list, that of vmla. The count starts at -1 to mark it as
    // not yet set.
    int regs[3] = {-1, -1, -1}, count = -1;
    elf32_arm_vfp11_pipe pipe = olib_arm_vfp11_insn_decode(r.insn, &mask, regs, &count);
    EXPECT_EQ(pipe, r.pipe) << r.text;
    EXPECT_EQ(mask, r.writes) << r.text;
    // A count still negative is taken as an empty list, since regs + count would otherwise end
    // before it begins.
    EXPECT_EQ(std::vector<int>(regs, regs + (count < 0 ? 0 : count)), r.reads) << r.text;
  }
}

// Feeds the test masks and register numbers in the form the decoder gives them. A double that is
// read clashes with either half: d0 (32) is hit by a write to s0 or to s1. d16 (48) lies outside
// the mask, so even a full mask is no hazard.
TEST(ArmVfp11, Antidependency) {
  struct row {
    const char *name;
    uint32_t mask;
    std::vector<int> regs;
    bool hazard;
  } rows[] = {
      {"s1 written, s1 read", 0x2, {0, 1, 2}, true},
      {"s3 written, s0-s2 read", 0x8, {0, 1, 2}, false},
      {"d1 written, d1 read", 0xc, {33}, true},
      {"d1 written, s2 read", 0xc, {2}, true},
      {"d1 written, s3 read", 0xc, {3}, true},
      {"d1 written, d2 read", 0xc, {34}, false},
      {"s0 written, d0 read", 0x1, {32}, true},
      {"s1 written, d0 read", 0x2, {32}, true},
      {"s31 written, d15 read", 0x80000000, {47}, true},
      {"everything written, d16 read", 0xffffffff, {48}, false},
      {"nothing read", 0xffffffff, {}, false},
  };
  // The data pointer of an empty vector may be null, so a count of 0 has to be enough to answer
  // false.
  for (const row &r : rows)
    EXPECT_EQ(olib_arm_vfp11_antidependency(r.mask, r.regs.data(), int(r.regs.size())), r.hazard) << r.name;
}

// Loads an assembler never produces have no safe split: no veneer code.
TEST(ArmStm32l4xx, UnsplittableLoads) {
  struct row {
    const char *text;
    uint32_t insn;
    // The expected return value, true when veneer code was produced. The low halfword of an ldm is
    // its register list: 0x03fe is r1 to r9, and 0x21fe swaps r9 for sp (bit 13). The low byte of
    // a vldmia counts words: 0x20 is 32, and 0x28 is 40, more than the 32 single registers.
    bool splits;
  } rows[] = {
      {"ldm.w r0, {r1-r9}", 0xe89003fe, true},
      {"ldm.w r0, {r1-r8, sp}", 0xe89021fe, false},
      {"ldm.w r0, {r1-r7, lr, pc}", 0xe890c0fe, false},
      {"ldmia.w r0!, {r0-r8}", 0xe8b001ff, false},
      {"ldmdb r0!, {r0-r8}", 0xe93001ff, false},
      {"vldmia r0, {s0-s31} ", 0xec900a20, true},
      {"vldmia r0, {s0-s31, ...} 40 words", 0xec900a28, false},
      {"not a load", 0xf1a00724, false},
  };
  for (const row &r : rows) {
    // Twelve halfwords are 24 bytes, the larger of the two sizes passed below.
    uint16_t code[12];
    // Top byte 0xec picks out the vldmia rows, which get 24 bytes of room; the others get 16. The
    // code itself is not compared, only whether there is any.
    EXPECT_EQ(stm32l4xx_veneer_code(r.insn, 0x20000, 0x10004, code, (r.insn >> 24) == 0xec ? 24 : 16), r.splits)
        << r.text;
  }
}

}  // namespace
