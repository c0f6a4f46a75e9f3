// Messages of the AArch64 target for wrong instructions (the best-error
// choice among templates, "did you mean" lines), register aliases and
// unpredictable forms.
#include <gtest/gtest.h>

#include "kiv/config/tc-aarch64-target.h"
#include "tests/unit/kivtc/harness.h"

namespace {

struct diagnostic_case {
  const char* source;
  const char* messages;  // exact standard error, line numbers only
};

// The statement text in a message is the scrubbed one: blanks after commas
// and before '#' are gone.
const diagnostic_case wrong_instructions[] = {
    {"b.xx lbl", "1: Error: unknown mnemonic `b.xx' -- `b.xx lbl'\n"},
    {"foo x1", "1: Error: unknown mnemonic `foo' -- `foo x1'\n"},
    {"add, x0", "1: Error: unexpected comma after the mnemonic name `add' -- `add, x0'\n"},
    {"abcdefghijabcdefghijabcdefghijabcdefghij x0",
     "1: Error: unknown mnemonic `abcdefghijabcdefghijabcdefgh...' -- "
     "`abcdefghijabcdefghijabcdefghijabcdefghij x0'\n"},
    {"add x0, x1", "1: Error: comma expected between operands at operand 3 -- `add x0,x1'\n"},
    {"nop x0", "1: Error: unexpected characters following instruction -- `nop x0'\n"},
    {"tbz w0, #40, 8",
     "1: Error: immediate value out of range 0 to 31 at operand 2 -- `tbz w0,#40,8'\n"},
    {"isb ish",
     "1: Error: the specified option is not accepted in ISB at operand 1 -- `isb ish'\n"},
    {"sys #0, c0, c0, #0,",
     "1: Error: unexpected comma before the omitted optional operand at operand 5 -- "
     "`sys #0,c0,c0,#0,'\n"},
    {"mrs x0, s4_0_c15_c2_0",
     "1: Error: unknown or missing system register name at operand 2 -- "
     "`mrs x0,s4_0_c15_c2_0'\n"},
    {"movz w0, #:abs_g2:sym",
     "1: Error: the specified relocation type is not allowed for 32-bit register at operand 2 -- "
     "`movz w0,#:abs_g2:sym'\n"},
    {"movk x0, #:abs_g0_s:sym",
     "1: Error: the specified relocation type is not allowed for MOVK at operand 2 -- "
     "`movk x0,#:abs_g0_s:sym'\n"},
    {"movz x0, #:abs_g1:sym, lsl #16",
     "1: Error: can't mix relocation modifier with explicit shift at operand 2 -- "
     "`movz x0,#:abs_g1:sym,lsl#16'\n"},
    {"adr x0, =1", "1: Error: invalid use of \"=immediate\" at operand 2 -- `adr x0,=1'\n"},
    {"add x0, x1, #:foo:sym",
     "1: Error: unknown relocation modifier at operand 3 -- `add x0,x1,#:foo:sym'\n"},
    {"ldr x0, [x1, x2, ror #2]",
     "1: Error: invalid shift for the register offset addressing mode at operand 2 -- "
     "`ldr x0,[x1,x2,ror#2]'\n"},
    {"add v0.4s, v1.4s, v2.3s",
     "1: Error: bad size 3 in vector width specifier at operand 3 -- `add v0.4s,v1.4s,v2.3s'\n"},
    {"add v0.4s, v1.4s, v2.8s",
     "1: Error: invalid element size 8 and vector size combination s at operand 3 -- "
     "`add v0.4s,v1.4s,v2.8s'\n"},
    {"ld1 {v3.4s-v1.4s}, [x0]",
     "1: Error: invalid range in vector register list at operand 1 -- `ld1 {v3.4s-v1.4s},[x0]'\n"},
    {"ld1 {v0.4s, v1.4s, v2.4s, v3.4s, v4.4s}, [x0]",
     "1: Error: too many registers in vector register list at operand 1 -- "
     "`ld1 {v0.4s,v1.4s,v2.4s,v3.4s,v4.4s},[x0]'\n"},
    {"bti x", "1: Error: unknown option to BTI at operand 1 -- `bti x'\n"},
    {"psb c", "1: Error: the specified option is not accepted for PSB/TSB at operand 1 -- `psb c'\n"},
    {"psb foo", "1: Error: unknown or missing option to PSB/TSB at operand 1 -- `psb foo'\n"},
    {"add v0.4s, v1.4s, v2.2q",
     "1: Error: unexpected character `q' in element size at operand 3 -- `add v0.4s,v1.4s,v2.2q'\n"},
    {"sel z0.b, p0/, z1.b, z2.b",
     "1: Error: missing predication type at operand 2 -- `sel z0.b,p0/,z1.b,z2.b'\n"},
    {"mov z0.b, p0/x, z1.b",
     "1: Error: unexpected character `x' in predication type at operand 2 -- `mov z0.b,p0/x,z1.b'\n"},
    {"ld1 {v0.4s, v1.2d}, [x0]",
     "1: Error: type mismatch in vector register list at operand 1 -- `ld1 {v0.4s,v1.2d},[x0]'\n"},
    {"ld1 {v0.4s, x1}, [x0]",
     "1: Error: invalid vector register in list at operand 1 -- `ld1 {v0.4s,x1},[x0]'\n"},
    {"ld1 {v0, v1}, [x0]",
     "1: Error: invalid scalar register in list at operand 1 -- `ld1 {v0,v1},[x0]'\n"},
    {"ld1 {v0.4s, v1.4s, [x0]",
     "1: Error: end of vector register list not found at operand 1 -- `ld1 {v0.4s,v1.4s,[x0]'\n"},
    {"ld1 {v0.s, v1.s}, [x0]", "1: Error: expected index at operand 1 -- `ld1 {v0.s,v1.s},[x0]'\n"},
    {"ld1 {v31.2d, v1.2d}, [x0]",
     "1: Error: invalid register list at operand 1 -- `ld1 {v31.2d,v1.2d},[x0]'\n"},
    {"dup v0.4s, v1.s", "1: Error: indexed vector register expected at operand 2 -- `dup v0.4s,v1.s'\n"},
    {"ldr x0, [x1, x2]!",
     "1: Error: register offset not allowed in pre-indexed addressing mode at operand 2 -- "
     "`ldr x0,[x1,x2]!'\n"},
    {"ldr x0, [x1, w2]",
     "1: Error: invalid use of 32-bit register offset at operand 2 -- `ldr x0,[x1,w2]'\n"},
    {"ldr x0, [x1, x2, uxtw]",
     "1: Error: invalid use of 64-bit register offset at operand 2 -- `ldr x0,[x1,x2,uxtw]'\n"},
    {"add x0, x1, x2, lsl #64",
     "1: Error: shift amount out of range 0 to 63 at operand 3 -- `add x0,x1,x2,lsl#64'\n"},
    {"add x0, x1, #4097", "1: Error: immediate out of range\n"},
    {"add x0, x1, #1, lsl #12\nadd x0, x1, #4096, lsl #12",
     "2: Error: immediate out of range\n"},
    {"ldr x0, [x1, #8", "1: Error: ']' expected at operand 2 -- `ldr x0,[x1,#8'\n"},
    // A constant offset or ADD/SUB immediate is completed by its fix-up, as a
    // symbol's value is: the same message, and in line order with the
    // messages of other fix-ups.
    {"ldr x0, [x1, #0x10000]", "1: Error: immediate offset out of range\n"},
    {"ldr x0, [x1, #far_offset]\nadd x0, x1, #4097\nldrb w0, [x1, #4096]\nfar_offset = 0x10000",
     "1: Error: immediate offset out of range\n"
     "2: Error: immediate out of range\n"
     "3: Error: immediate offset out of range\n"},
    // The extended register is narrowed to W before the suggestions are
    // chosen, so the first two variants tie and the first one wins.
    {"add x0, w1, x2, uxtb",
     "1: Error: operand mismatch -- `add x0,w1,x2,uxtb'\n"
     "1: Info:    did you mean this?\n"
     "1: Info:    \tadd w0, w1, w2, uxtb\n"
     "1: Info:    other valid variant(s):\n"
     "1: Info:    \tadd x0, x1, w2, uxtb\n"
     "1: Info:    \tadd x0, x1, x2, uxtb\n"},
    {"add w0, w1, x2",
     "1: Error: operand mismatch -- `add w0,w1,x2'\n"
     "1: Info:    did you mean this?\n"
     "1: Info:    \tadd w0, w1, w2\n"
     "1: Info:    other valid variant(s):\n"
     "1: Info:    \tadd x0, x1, x2\n"},
    // Templates whose first operand is a register of another class fail
    // alike on every statement; the message stays that of the best record.
    {"adcs v1, x1, x8\nadcs v1, x1, x8\nadcs z1, x1, x9",
     "1: Error: operand 1 must be an integer register -- `adcs v1,x1,x8'\n"
     "2: Error: operand 1 must be an integer register -- `adcs v1,x1,x8'\n"
     "3: Error: operand 1 must be an integer register -- `adcs z1,x1,x9'\n"},
    {"add p0, w0, #1\nadd p0, w0, #1",
     "1: Error: SIMD scalar or floating-point register expected at operand 1 -- `add p0,w0,#1'\n"
     "2: Error: SIMD scalar or floating-point register expected at operand 1 -- `add p0,w0,#1'\n"},
    {"ldp x0, x0, [x1]",
     "1: Warning: unpredictable load of register pair -- `ldp x0,x0,[x1]'\n"},
    {"ldr x1, [x1], #8",
     "1: Warning: unpredictable transfer with writeback -- `ldr x1,[x1],#8'\n"},
    {"ldr x1, [sp, #8]!", ""},
    {"stxr w0, x0, [x1]",
     "1: Warning: unpredictable: identical transfer and status registers --`stxr w0,x0,[x1]'\n"},
    {"foo .req x1\nfoo .req x2",
     "2: Warning: ignoring redefinition of register alias 'foo'\n"},
    {"x0 .req x1", "1: Warning: ignoring attempt to redefine built-in register 'x0'\n"},
    {"fp .req x29", ""},
    {"bar .req nosuch", "1: Warning: unknown register 'nosuch' -- .req ignored\n"},
    {".unreq x0", "1: Warning: ignoring attempt to undefine built-in register 'x0'\n"},
    {".unreq nosuch", "1: Error: unknown register alias 'nosuch'\n"},
    {".req", "1: Error: invalid syntax for .req directive\n"},
};

TEST(Diagnostics, WrongInstructionsGiveTheirMessages) {
  for (const auto& row : wrong_instructions) {
    assembly_result got = kivtc_assemble(row.source);
    std::string messages = got.messages;
    EXPECT_EQ(messages, std::string(row.messages)) << row.source;
  }
}

TEST(Diagnostics, NonVerboseErrorsDropTheSuggestions) {
  verbose_error_p = 0;
  assembly_result got = kivtc_assemble("add w0, w1, x2");
  verbose_error_p = 1;
  EXPECT_EQ(got.messages, "1: Error: operand mismatch -- `add w0,w1,x2'\n");
}

// Each statement's alias definitions and removals, and the words of the
// instructions that use them.
struct alias_case {
  const char* source;
  std::vector<uint32_t> words;
};

TEST(Diagnostics, RegisterAliases) {
  const alias_case cases[] = {
      // Foo, FOO and foo all name x1.
      {"Foo .req x1\nadd x0, Foo, FOO\nadd x0, foo, x2", {0x8b010020, 0x8b020020}},
      // After .unreq every spelling is gone.
      {"Bar .req w3\n.unreq Bar\nadd w0, bar, w1", {}},
      {"vq .req v2\nadd v0.4s, vq.4s, vq.4s", {0x4ea28440}},
  };
  for (const auto& row : cases) {
    assembly_result got = kivtc_assemble(row.source);
    EXPECT_EQ(got.words, row.words) << row.source << "\n" << got.messages;
  }
}

TEST(Diagnostics, AliasOfAnotherRegisterStopsAtTheFirstClash) {
  kivtc_assemble("baz .req x0");
  assembly_result got = kivtc_assemble("Baz .req x1\nadd x0, Baz, Baz");
  // Baz is new; BAZ would clash with the alias of x0 made through "baz".
  EXPECT_EQ(got.messages, "1: Warning: ignoring redefinition of register alias 'BAZ'\n");
  ASSERT_EQ(got.words.size(), 1u);
  EXPECT_EQ(got.words[0], 0x8b010020u);
}

TEST(Diagnostics, UnsupportedInstructionIsNotEmitted) {
  aarch64_feature_set saved = cpu_variant;
  assembly_result got = kivtc_assemble(".cpu cortex-a53\nldadd w0, w1, [x2]\nadd x0, x1, x2");
  cpu_variant = saved;
  EXPECT_EQ(got.messages,
            "2: Error: selected processor does not support `ldadd w0,w1,[x2]'\n");
  EXPECT_EQ(got.words, std::vector<uint32_t>{0x8b020020});
}

}  // namespace
