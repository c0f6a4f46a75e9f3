// Instruction words of the AArch64 target against the reference assembler:
// every example of the opcode rows (reviewed exceptions left out) and a
// table of compiler-typical code and operand forms.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <set>

#include "tests/unit/kivtc/harness.h"

namespace {

std::vector<std::string> row_examples() {
  std::string dir = std::string(TEST_SOURCE_DIR) + "/opcodes/rows";
  std::set<std::string> exceptions;
  {
    std::ifstream file(dir + "/EXCEPTIONS");
    for (std::string line; std::getline(file, line);) {
      if (line.empty() || line[0] == '#') continue;
      size_t bar = line.find(" | ");
      if (bar != std::string::npos) exceptions.insert(line.substr(0, bar));
    }
  }
  std::vector<std::string> examples;
  DIR* folder = opendir(dir.c_str());
  if (!folder) return examples;
  std::vector<std::string> files;
  while (dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (name.size() > 5 && name.substr(name.size() - 5) == ".rows") files.push_back(name);
  }
  closedir(folder);
  std::sort(files.begin(), files.end());
  for (const auto& name : files) {
    std::ifstream file(dir + "/" + name);
    for (std::string line; std::getline(file, line);) {
      if (line.empty() || line[0] == '#' || line[0] == '@') continue;
      size_t bar = line.find(" | ");
      while (bar != std::string::npos) {
        size_t next = line.find(" | ", bar + 3);
        std::string example = line.substr(bar + 3, next == std::string::npos ? std::string::npos
                                                                              : next - bar - 3);
        while (!example.empty() && (example.back() == ' ' || example.back() == '|'))
          example.pop_back();
        if (!example.empty() && !exceptions.count(example)) examples.push_back(example);
        bar = next;
      }
    }
  }
  return examples;
}

// Hand-written forms ("ours => reference spelling" where the reference
// spells the same instruction differently): every operand class the parser has, in the spellings
// compilers and people use.
const char* const handwritten[] = {
    "add x0, x1, x2",
    "add x0, x1, x2, lsl #3",
    "add w0, w1, w2, asr #31",
    "add x0, x1, w2, uxtw #2",
    // An X register under a 32-bit extend stands for its W half.
    "add x0, x1, x2, uxtb => add x0, x1, w2, uxtb",
    "add sp, sp, #16",
    "add x0, sp, #4095",
    "add x0, x1, #1, lsl #12",
    "sub sp, sp, #0x40",
    // ADD/SUB immediates are completed like fix-ups: sign and LSL #12.
    "add x0, x1, #-1 => sub x0, x1, #1",
    "sub w0, w1, #-4096 => add w0, w1, #1, lsl #12",
    "cmp x0, #-3 => cmn x0, #3",
    "add x0, x1, #4096 => add x0, x1, #1, lsl #12",
    "sub sp, sp, #0xfff000 => sub sp, sp, #0xfff, lsl #12",
    "add x0, x0, #:tprel_hi12:sym => add x0, x0, #0, lsl #12",
    "add x0, x0, #:dtprel_hi12:sym => add x0, x0, #0, lsl #12",
    "subs xzr, x1, #3",
    "cmp w0, #0",
    "cmn x1, x2",
    "mov x29, sp",
    "mov w0, wzr",
    "mov x0, #0x10000",
    "mov w1, #-1",
    "mov x2, #0xffff0000ffff0000",
    "movz x0, #0x1234, lsl #16",
    "movk x0, #0xbeef, lsl #48",
    "movn w0, #0",
    "and x0, x1, #0xff",
    "orr w3, w4, #0x80000000",
    "eor x0, x1, x2, ror #7",
    "tst w0, #1",
    "lsl x0, x1, #3",
    "lsr w0, w1, #31",
    "asr x0, x1, x2",
    "ubfx x0, x1, #4, #8",
    "sbfiz w0, w1, #2, #5",
    "bfi x0, x1, #8, #16",
    "uxtb w0, w1",
    "sxth x0, w1",
    "sxtw x0, w1",
    "madd x0, x1, x2, x3",
    "mul w0, w1, w2",
    "udiv x0, x1, x2",
    "csel x0, x1, x2, ne",
    "csinc w0, w1, w2, lt",
    "cset w0, eq",
    "cinc x0, x1, hi",
    "ccmp x0, #3, #4, ne",
    "ccmn w1, w2, #0, ge",
    "ldr x0, [x1]",
    "ldr x0, [x1, #8]",
    "ldr w0, [sp, #4092]",
    "ldr x0, [x1, #8]!",
    "ldr x0, [x1], #-16",
    "ldr x0, [x1, x2]",
    "ldr x0, [x1, x2, lsl #3]",
    "ldr w0, [x1, w2, sxtw #2]",
    "ldr x0, [x1, w2, uxtw]",
    "ldrb w0, [x1, #4095]",
    "ldur x0, [x1, #-8]",
    "ldrsw x0, [x2, #12]",
    // Offsets the scaled field cannot hold take the unscaled form.
    "ldr x0, [x29, #-8] => ldur x0, [x29, #-8]",
    "ldrsh x0, [x1, #-2] => ldursh x0, [x1, #-2]",
    "str w1, [sp, #3] => stur w1, [sp, #3]",
    "ldr q0, [x0, #-16] => ldur q0, [x0, #-16]",
    "prfm pldl1keep, [x0, #-8] => prfum pldl1keep, [x0, #-8]",
    "str q0, [sp, #32]",
    "str d1, [x0, #8]",
    "ldr s2, [x3, x4, lsl #2]",
    "stp x29, x30, [sp, #-16]!",
    "ldp x29, x30, [sp], #16",
    "stp w0, w1, [x2, #8]",
    "ldp q0, q1, [x0, #32]",
    "ldpsw x0, x1, [x2]",
    "ldxr x0, [x1]",
    "stxr w2, x0, [x1]",
    "ldaxr w0, [x1]",
    "stlr x0, [x1]",
    "casal x0, x1, [x2]",
    "ldadd w0, w1, [x2]",
    "swpal x0, x1, [sp]",
    "prfm pldl1keep, [x0, #64]",
    "prfm #5, [x0]",
    "b.eq 8",
    "b.ne -4",
    "b 0x100",
    "bl -0x100",
    "cbz x0, 16",
    "cbnz w1, -16",
    "tbz w0, #3, 8",
    "tbnz x0, #63, -8",
    "br x16",
    "blr x1",
    "ret",
    "ret x3",
    "nop",
    "yield",
    "dmb ish",
    "dsb sy",
    "dsb #5",
    "isb",
    "isb sy",
    "hint #34",
    "bti c",
    "bti jc",
    "BTI J",
    "psb csync",
    "tsb csync",
    "mrs x0, tpidr_el0",
    "msr tpidr_el0, x1",
    "mrs x0, s3_0_c15_c2_0",
    "msr daifset, #2",
    "dc civac, x0",
    "ic ivau, x1",
    "tlbi vmalle1",
    "at s1e1r, x2",
    "svc #0",
    "brk #0x3e8",
    "fmov d0, #1.0",
    "fmov s1, #-0.5",
    "fmov d2, x3",
    "fmov v0.4s, #2.0",
    "fadd d0, d1, d2",
    "fmul s0, s1, s2",
    "fcmp d0, #0.0",
    "fcmp s1, s2",
    "fcvtzs w0, d1",
    "scvtf d0, x1",
    "fcvt s0, d1",
    "fcsel d0, d1, d2, gt",
    "fmadd d0, d1, d2, d3",
    "add v0.4s, v1.4s, v2.4s",
    "add d0, d1, d2",
    "addv s0, v1.4s",
    "dup v0.4s, w1",
    "dup v0.2d, v1.d[1]",
    "mov v0.16b, v1.16b",
    "mov v0.s[1], w1",
    "umov w0, v1.h[3]",
    "mov x0, v1.d[1]",
    "ins v0.d[1], x1",
    "movi v0.2d, #0",
    "movi v0.4s, #0xff, lsl #8",
    "movi v0.4s, #0xff, msl #16",
    "movi d0, #0xff00ff00ff00ff00",
    "fmla v0.4s, v1.4s, v2.s[3]",
    "mul v0.8h, v1.8h, v2.h[7]",
    "ext v0.16b, v1.16b, v2.16b, #8",
    "shl v0.2d, v1.2d, #3",
    "ushr v0.4s, v1.4s, #32",
    "sshll v0.8h, v1.8b, #0",
    "xtn v0.8b, v1.8h",
    "tbl v0.16b, {v1.16b, v2.16b}, v3.16b",
    "ld1 {v0.4s}, [x0]",
    "ld1 {v0.4s-v3.4s}, [x0], #64",
    "ld1 {v0.16b, v1.16b}, [x1], x2",
    "st1 {v31.2d, v0.2d}, [sp]",
    "ld1 {v0.s}[1], [x0]",
    "ld1r {v0.4s}, [x0]",
    "st4 {v0.8b, v1.8b, v2.8b, v3.8b}, [x0]",
    "cnt v0.8b, v0.8b",
    "uaddlv h0, v0.8b",
    "crc32cx w0, w1, x2",
    "aese v0.16b, v1.16b",
    "sha256h q0, q1, v2.4s",
    "sdot v0.4s, v1.16b, v2.4b[3]",
    "neg x0, x1",
    "negs w0, w1, lsl #3",
    "mvn x0, x1, ror #4",
    "cneg w0, w1, mi",
    "csetm x0, vs",
    "smull x0, w1, w2",
    "umulh x0, x1, x2",
    "msub w0, w1, w2, w3",
    "extr x0, x1, x2, #17",
    "ror w0, w1, #3",
    "bfxil x0, x1, #3, #9",
    "cmp x0, x1, lsl #2",
    "cmn w0, #4095",
    "tst x0, x1",
    "mov x0, #-0x10001",
    "mov w0, #0x7fffffff",
    "mov x0, #0x5555555555555555",
    "movk w0, #1, lsl #16",
    "adds x0, sp, #8",
    "sub x0, sp, x1, uxtx #2",
    "rbit x0, x1",
    "rev16 w0, w1",
    "clz x0, x1",
    "ldaddal x0, x1, [x2]",
    "ldr x0, [x1, #-256]!",
    "ldrb w0, [x1], #255",
    "ldnp q0, q1, [x0, #-1024]",
    "stp d0, d1, [sp, #504]",
    "ldtr x0, [x1, #-8]",
    "fmov h0, #1.5",
    "fmov v0.2d, #-1.25",
    "fcvtzu x0, d0, #3",
    "scvtf s0, w1, #32",
    "frintx d0, d1",
    "fmaxnmv s0, v1.4s",
    "fabd v0.4h, v1.4h, v2.4h",
    "fcmla v0.4s, v1.4s, v2.4s, #90",
    "fcadd v0.2d, v1.2d, v2.2d, #270",
    "sqrdmlah v0.4s, v1.4s, v2.s[1]",
    "usdot v0.4s, v1.16b, v2.4b[0]",
    "bfdot v0.4s, v1.8h, v2.2h[3]",
    "zip1 v0.16b, v1.16b, v2.16b",
    "uzp2 v0.4s, v1.4s, v2.4s",
    "rev64 v0.4s, v1.4s",
    "sli d0, d1, #63",
    "ushll2 v0.2d, v1.4s, #7",
    "sqxtun2 v0.16b, v1.8h",
    "ld3 {v0.s, v1.s, v2.s}[3], [x0], x2",
    "st2 {v0.4h, v1.4h}, [x0], #16",
    "ld4r {v0.2d, v1.2d, v2.2d, v3.2d}, [sp], #32",
    "tbx v0.8b, {v1.16b, v2.16b, v3.16b, v4.16b}, v5.8b",
    "mrs x3, nzcv",
    "msr spsel, #1",
    "msr pan, #1",
    "dc zva, x0",
    "tlbi vae1is, x0",
    "irg x0, sp",
    "stg x0, [x1, #16]!",
    "tstart x0",
    "pmull v0.1q, v1.1d, v2.1d",
    "fmlal v0.2s, v1.2h, v2.h[0]",
    "sdot v0.2s, v1.8b, v2.4b[1]",
    "mov z0.s, p1/M, z2.s => mov z0.s, p1/m, z2.s",
    "ld1w {z0.s}, p1/Z, [x0] => ld1w {z0.s}, p1/z, [x0]",
    "ld1d {z0.d}, p0/z, [x0, x1, lsl #3]",
    "st1w {z0.s}, p1, [x0, #2, mul vl]",
    "ld1w {z0.s}, p0/z, [x0, z1.s, sxtw #2]",
    "ld1d {z0.d}, p0/z, [z1.d, #8]",
    "ld1b z5.b, p2/z, [x3]",
    "ptrue p0.s, vl8",
    "ptrue p1.b",
    "whilelo p0.d, x0, x1",
    "cntd x0, all, mul #4",
    "incw x0",
    "add z0.d, z0.d, #1, lsl #8",
    "fmla z0.s, p0/m, z1.s, z2.s",
    "prfb pldl1keep, p0, [x0, x1]",
    "dup z0.s, z1.s[2]",
    "mov z0.s, #1",
    "fdup z0.d, #0.5",
    "sel z0.b, p0, z1.b, z2.b",
    "ldr z0, [sp, #3, mul vl]",
    // Operands completed by a relocation or a later fix-up: the rest of the
    // word is final, the deferred field zero.
    "ldr x0, [x1, #:lo12:sym] => ldr x0, [x1]",
    "str q0, [x3, #:lo12:sym] => str q0, [x3]",
    "add x0, x1, #:lo12:sym => add x0, x1, #0",
    "movz x0, #:abs_g1:sym => movz x0, #0, lsl #16",
    "movk x0, #:abs_g2_nc:sym => movk x0, #0, lsl #32",
    "movk x0, #sym, lsl #48 => movk x0, #0, lsl #48",
    "ldr x0, [x1, #sym] => ldr x0, [x1]",
    "ldp x0, x1, [x2, #sym]! => ldp x0, x1, [x2, #0]!",
    "adrp x0, sym => adrp x0, #0",
    "b sym => b #0",
    "bl sym => bl #0",
    "cbnz w3, sym => cbnz w3, #0",
    "tbz x5, #40, sym => tbz x5, #40, #0",
    "ldr q1, sym => ldr q1, #0",
    "ADD X0, X1, X2",
    "Add x0, x1, x2",
    "paciasp",
    "autiasp",
};

TEST(Encode, OpcodeRowExamplesMatchReference) {
  std::vector<std::string> lines = row_examples();
  ASSERT_FALSE(lines.empty());
  std::vector<int64_t> expected = reference_words(lines);
  ASSERT_FALSE(expected.empty()) << "reference assembler missing: llvm-mc";
  size_t compared = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // ADRP's page offset is always left to a fix-up.
    if (expected[i] < 0 || lines[i].rfind("adrp", 0) == 0) continue;
    ++compared;
    assembly_result got = kivtc_assemble(lines[i]);
    EXPECT_EQ(got.words.size(), 1u) << lines[i] << "\n" << got.messages;
    if (got.words.size() != 1) continue;
    EXPECT_EQ(got.words[0], uint32_t(expected[i])) << std::hex << lines[i];
  }
  // Most examples have a word the reference fixes completely; a comparison
  // that compared (almost) nothing means the reference run went wrong.
  EXPECT_GT(compared, lines.size() / 2) << "compared " << compared << " of " << lines.size();
}

TEST(Encode, HandwrittenFormsMatchReference) {
  std::vector<std::string> lines, reference;
  for (std::string line : handwritten) {
    size_t arrow = line.find(" => ");
    lines.push_back(line.substr(0, arrow));
    reference.push_back(arrow == std::string::npos ? line : line.substr(arrow + 4));
  }
  std::vector<int64_t> expected = reference_words(reference);
  ASSERT_FALSE(expected.empty()) << "reference assembler missing: llvm-mc";
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_GE(expected[i], 0) << "reference refuses " << lines[i];
    assembly_result got = kivtc_assemble(lines[i]);
    EXPECT_EQ(got.words.size(), 1u) << lines[i] << "\n" << got.messages;
    if (got.words.size() != 1) continue;
    EXPECT_EQ(got.words[0], uint32_t(expected[i])) << std::hex << lines[i];
  }
}

// Hostile operand text: every prefix of every tenth example and the
// examples with characters replaced give a word or a message, never a crash
// (the test runs under the address and undefined-behaviour checkers).
TEST(Encode, TruncatedAndGarbledOperandsAreReported) {
  std::vector<std::string> examples = row_examples();
  std::string text;
  size_t lines = 0;
  const char garble[] = "#[]{},.!-+xwvzp09 ";
  for (size_t i = 0; i < examples.size(); i += 10) {
    const std::string& example = examples[i];
    if (example.find(' ') == std::string::npos) continue;
    for (size_t k = example.find(' ') + 1; k < example.size(); ++k, ++lines)
      text += example.substr(0, k) + "\n";
    std::string garbled = example;
    for (size_t k = example.find(' ') + 1; k < garbled.size(); k += 3)
      garbled[k] = garble[(i + k) % (sizeof garble - 1)];
    text += garbled + "\n";
    ++lines;
  }
  assembly_result got = kivtc_assemble(text);
  // Lines with an error ("<line>: Error: ..."), each counted once.
  std::set<std::string> reported;
  std::istringstream messages(got.messages);
  for (std::string line; std::getline(messages, line);) {
    size_t at = line.find(": Error: ");
    if (at != std::string::npos) reported.insert(line.substr(0, at));
  }
  // No line is dropped silently.  A line may give a word and an error (the
  // expression reader reports some problems itself and goes on).
  EXPECT_GE(got.words.size() + reported.size(), lines);
  EXPECT_LE(got.words.size(), lines);
}

}  // namespace
