// TLS relaxation of the AArch64 back end: the transition table (which code a
// relaxable relocation becomes for a local and a global symbol), the
// decision when to relax, and the instruction rewrites of each sequence with
// the edits they make to the neighbouring relocations.  The instruction
// words of the expectations were checked with llvm-mc.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "olib/aarch64/elf_aarch64.h"
#include "olib/aarch64/elf_aarch64_link.h"
#include "tests/unit/elf/elf_test_support.h"

namespace {

// The argument is pasted as written, so C(NONE) is OLIB_RELOC_AARCH64_NONE, not the generic
// OLIB_RELOC_NONE.
#define C(x) OLIB_RELOC_AARCH64_##x

// Any non-null entry stands for a global symbol: only nullness is read.
elf_link_hash_entry *const GLOBAL = reinterpret_cast<elf_link_hash_entry *>(16);

// Rows are filled by position and all three members share one type, so swapped global and local
// columns still compile and show up only as test failures.
struct transition_row {
  olib_reloc_code from, global, local;
};

// The relaxed code depends on the symbol: TLSGD_ADR_PAGE21 becomes TLSIE_ADR_GOTTPREL_PAGE21 for a
// global one and TLSLE_MOVW_TPREL_G1 for a local one. NONE marks a step after which no relocation
// remains to be applied, as for TLSDESC_CALL in both columns. The last two rows map to themselves
// and check that codes with nothing to relax pass through.
const transition_row transitions[] = {
    {C(TLSGD_ADR_PAGE21), C(TLSIE_ADR_GOTTPREL_PAGE21), C(TLSLE_MOVW_TPREL_G1)},
    {C(TLSGD_ADR_PREL21), C(TLSIE_LD_GOTTPREL_PREL19), C(TLSLE_ADD_TPREL_HI12)},
    {C(TLSGD_ADD_LO12_NC), C(TLSIE_LD64_GOTTPREL_LO12_NC), C(TLSLE_MOVW_TPREL_G0_NC)},
    {C(TLSGD_MOVW_G0_NC), C(TLSIE_MOVW_GOTTPREL_G0_NC), C(TLSLE_MOVW_TPREL_G1_NC)},
    {C(TLSGD_MOVW_G1), C(TLSIE_MOVW_GOTTPREL_G1), C(TLSLE_MOVW_TPREL_G2)},
    {C(TLSIE_ADR_GOTTPREL_PAGE21), C(TLSIE_ADR_GOTTPREL_PAGE21), C(TLSLE_MOVW_TPREL_G1)},
    {C(TLSIE_LD64_GOTTPREL_LO12_NC), C(TLSIE_LD64_GOTTPREL_LO12_NC), C(TLSLE_MOVW_TPREL_G0_NC)},
    {C(TLSLD_ADD_LO12_NC), C(TLSLD_ADD_LO12_NC), C(NONE)},
    {C(TLSLD_ADR_PAGE21), C(TLSLD_ADR_PAGE21), C(NONE)},
    {C(TLSLD_ADR_PREL21), C(TLSLD_ADR_PREL21), C(NONE)},
    {C(TLSDESC_LD_PREL19), C(TLSIE_LD_GOTTPREL_PREL19), C(TLSLE_MOVW_TPREL_G1)},
    {C(TLSDESC_ADR_PREL21), C(TLSDESC_ADR_PREL21), C(TLSLE_MOVW_TPREL_G0_NC)},
    {C(TLSDESC_ADR_PAGE21), C(TLSIE_ADR_GOTTPREL_PAGE21), C(TLSLE_MOVW_TPREL_G1)},
    {C(TLSDESC_LD64_LO12), C(TLSIE_LD64_GOTTPREL_LO12_NC), C(TLSLE_MOVW_TPREL_G0_NC)},
    {C(TLSDESC_ADD_LO12), C(NONE), C(NONE)},
    {C(TLSDESC_ADD), C(NONE), C(NONE)},
    {C(TLSDESC_CALL), C(NONE), C(NONE)},
    {C(TLSDESC_OFF_G1), C(TLSIE_MOVW_GOTTPREL_G1), C(TLSLE_MOVW_TPREL_G2)},
    {C(TLSDESC_OFF_G0_NC), C(TLSIE_MOVW_GOTTPREL_G0_NC), C(TLSLE_MOVW_TPREL_G1_NC)},
    {C(TLSDESC_LDR), C(NONE), C(TLSLE_MOVW_TPREL_G0_NC)},
    // The 32-bit GOT loads occur only in ILP32 inputs, where they relax like
    // their 64-bit twins.
    {C(TLSIE_LD32_GOTTPREL_LO12_NC), C(TLSIE_LD32_GOTTPREL_LO12_NC), C(TLSLE_MOVW_TPREL_G0_NC)},
    {C(TLSDESC_LD32_LO12_NC), C(TLSIE_LD32_GOTTPREL_LO12_NC), C(TLSLE_MOVW_TPREL_G0_NC)},
    {C(TLSLE_MOVW_TPREL_G0), C(TLSLE_MOVW_TPREL_G0), C(TLSLE_MOVW_TPREL_G0)},
    {C(CALL26), C(CALL26), C(CALL26)},
};

// A code's name for messages (the LP64 table has no row for ILP32-only codes).
std::string name_of(olib_reloc_code c) {
  const olib_howto *h = elf64_aarch64_howto_from_olib_reloc(c);
  // The fallback prints the enumerator's number, so a failing row with an ILP32-only code still
  // gives a message instead of dereferencing a null howto.
  return h ? h->name : "code " + std::to_string(int(c));
}

TEST(Aarch64TlsTransition, TableRows) {
  for (const auto &row : transitions) {
    std::string name = name_of(row.from);
    EXPECT_EQ(aarch64_tls_transition_without_check(row.from, GLOBAL), row.global) << name << " global";
    EXPECT_EQ(aarch64_tls_transition_without_check(row.from, nullptr), row.local) << name << " local";
  }
}

TEST(Aarch64TlsTransition, RelaxableCodes) {
  // The codes left alone although they are TLS codes.
  const olib_reloc_code fixed[] = {C(TLSIE_MOVW_GOTTPREL_G0_NC), C(TLSIE_MOVW_GOTTPREL_G1),
                                   C(TLSLD_ADD_DTPREL_LO12), C(TLSLE_ADD_TPREL_HI12)};
  for (auto c : fixed) {
    EXPECT_FALSE(aarch64_tls_relaxable_p(c)) << name_of(c);
  }
  for (const auto &row : transitions) {
    // One changed column is enough: TLSIE_ADR_GOTTPREL_PAGE21 stays for a global symbol but
    // changes for a local one, so it must count as relaxable. Rows equal in both columns, such as
    // CALL26, are skipped and nothing is asserted about them.
    if (row.from != row.local || row.from != row.global) {
      EXPECT_TRUE(aarch64_tls_relaxable_p(row.from)) << name_of(row.from);
    }
  }
}

struct decision_row {
  const char *name;
  olib_reloc_code code;
  // A mask of GOT_ bits rather than a single kind; the last row combines two of them.
  unsigned symbol_got_type;
  bool executable, undefweak, relax;
};

// In an executable the GD row relaxes by itself, while in a shared object it does so only when the
// symbol's recorded type is IE. An undefined weak symbol blocks relaxation even in an executable,
// and TLSIE_MOVW_GOTTPREL_G1 is refused there because the code itself is not relaxable.
const decision_row decisions[] = {
    {"GD in an executable", C(TLSGD_ADR_PAGE21), GOT_TLS_GD, true, false, true},
    {"GD in a shared object", C(TLSGD_ADR_PAGE21), GOT_TLS_GD, false, false, false},
    {"GD in a shared object, symbol also IE", C(TLSGD_ADR_PAGE21), GOT_TLS_IE, false, false, true},
    {"descriptor in a shared object, symbol also IE", C(TLSDESC_ADD_LO12), GOT_TLS_IE, false, false, true},
    {"IE in a shared object", C(TLSIE_ADR_GOTTPREL_PAGE21), GOT_TLS_IE, false, false, false},
    {"descriptor against undefined weak", C(TLSDESC_ADR_PAGE21), GOT_TLSDESC_GD, true, true, false},
    {"not relaxable", C(TLSIE_MOVW_GOTTPREL_G1), GOT_TLS_IE, true, false, false},
    {"GD and descriptor bits", C(TLSGD_ADR_PAGE21), GOT_TLS_GD | GOT_TLSDESC_GD, false, false, false},
};

TEST(Aarch64TlsTransition, Decision) {
  for (const auto &row : decisions) {
    EXPECT_EQ(aarch64_tls_can_relax_got_type(row.code, row.symbol_got_type, row.executable, row.undefweak),
              row.relax)
        << row.name;
  }
}

// A local symbol's relaxed access: local exec in an executable, initial
// exec in a shared object (which has no TP offset of its own to use).
TEST(Aarch64TlsTransition, LocalSymbolByOutput) {
  struct row {
    const char *name;
    olib_link_output_type output;
    olib_reloc_code from, to;
  };
  // In a shared object a local symbol ends with the code that the transition table gives a global
  // one: TLSGD_ADD_LO12_NC yields TLSIE_LD64_GOTTPREL_LO12_NC, and TLSDESC_LDR yields NONE. The
  // PIE and PDE rows take the local column.
  const row rows[] = {
      {"GD in a PIE", type_pie, C(TLSGD_ADR_PAGE21), C(TLSLE_MOVW_TPREL_G1)},
      {"GD in a shared object", type_dll, C(TLSGD_ADR_PAGE21), C(TLSIE_ADR_GOTTPREL_PAGE21)},
      {"GD low bits in a shared object", type_dll, C(TLSGD_ADD_LO12_NC), C(TLSIE_LD64_GOTTPREL_LO12_NC)},
      {"descriptor in a shared object", type_dll, C(TLSDESC_LD64_LO12), C(TLSIE_LD64_GOTTPREL_LO12_NC)},
      {"descriptor LDR in a shared object", type_dll, C(TLSDESC_LDR), C(NONE)},
      {"descriptor in a PDE", type_pde, C(TLSDESC_LD64_LO12), C(TLSLE_MOVW_TPREL_G0_NC)},
      {"IE in a shared object", type_dll, C(TLSIE_ADR_GOTTPREL_PAGE21), C(TLSIE_ADR_GOTTPREL_PAGE21)},
  };
  for (const auto &r : rows) {
    olib_link_info info{};
    info.output_type = r.output;
    EXPECT_EQ(aarch64_tls_transition(&info, r.from, nullptr), r.to) << r.name;
    // The same code is asked again for a global symbol, whose answer must not vary with the output
    // type in these rows.
    EXPECT_EQ(aarch64_tls_transition(&info, r.from, GLOBAL), aarch64_tls_transition_to(r.from, false)) << r.name;
  }
}

// Local dynamic shares GOT_TLS_GD with general dynamic. GOT_UNKNOWN is the ordinary answer for
// codes that need no GOT entry, such as the DTPREL add, and not a sign of failure.
TEST(Aarch64TlsTransition, GotTypes) {
  EXPECT_EQ(aarch64_reloc_got_type(C(LD64_GOTPAGE_LO15)), GOT_NORMAL);
  EXPECT_EQ(aarch64_reloc_got_type(C(TLSLD_ADR_PREL21)), GOT_TLS_GD);
  EXPECT_EQ(aarch64_reloc_got_type(C(TLSIE_MOVW_GOTTPREL_G1)), GOT_TLS_IE);
  EXPECT_EQ(aarch64_reloc_got_type(C(TLSDESC_CALL)), GOT_TLSDESC_GD);
  EXPECT_EQ(aarch64_reloc_got_type(C(TLSLD_ADD_DTPREL_LO12)), GOT_UNKNOWN);
  EXPECT_EQ(aarch64_reloc_got_type(C(ADR_HI21_PCREL)), GOT_UNKNOWN);
}

// One rewrite: the words of the sequence (starting at offset 0x10 of the
// contents), its relocations (the first is the one relaxed), and what the
// rewrite must leave.
struct reloc_in {
  uint64_t offset;
  // The raw ELF type number, which differs by ABI: the call relocation is 283 in the LP64 rows and
  // 21 in the ILP32 rows. In relocs_after a 0 demands that the whole info word is zero, symbol
  // included.
  unsigned type;
};

// The expected status follows the transition: olib_reloc_continue where a relaxed relocation is
// still to be applied, olib_reloc_ok where the transition is NONE and the rewritten words are
// final. Hence the global TLSDESC_LDR row is ok while its local twin continues.
struct rewrite_row {
  const char *name;
  olib_reloc_code code;
  bool local;
  // The length of before fixes the buffer size and the guarded range, so it has to include each
  // word the rewrite may touch, such as the one after the call.
  std::vector<uint32_t> before, after;
  // Compared index by index, so an entry keeps its place in the array even when its offset moves:
  // in the tiny local GD rows the first relocation goes from P to P + 4 and the second from P + 4
  // to P + 8.
  std::vector<reloc_in> relocs, relocs_after;
  olib_reloc_status status;
};

// Non-zero so that there are bytes in front of the sequence to guard.
constexpr uint64_t P = 0x10;
// Non-zero so that a relocation that keeps its symbol can be told from one whose info word was
// cleared.
constexpr uint64_t SYM = 7;

// In the global row with the call apart, the second relocation places the call at P + 8, so words
// 2 and 3 change and word 1 stays; the local form rewrites the words directly after the add. In
// the rows that keep the register the low five bits survive, 0x90000003 becoming 0xd2a00003,
// whereas the local descriptor load goes from register 1 in 0xf9400001 to register 0 in
// 0xf2800000.
const rewrite_row rewrites[] = {
    {"small GD local", C(TLSGD_ADD_LO12_NC), true,
     {0x91000000, 0x94000000, 0xd503201f}, {0xf2800000, 0xd53bd041, 0x8b000020},
     {{P, 514}, {P + 4, 283}}, {{P, 514}, {P + 4, 0}}, olib_reloc_continue},
    {"small GD global, call apart", C(TLSGD_ADD_LO12_NC), false,
     {0x91000000, 0xd503201f, 0x94000000, 0xd503201f}, {0xf9400000, 0xd503201f, 0xd53bd041, 0x8b000020},
     {{P, 514}, {P + 8, 283}}, {{P, 514}, {P + 8, 0}}, olib_reloc_continue},
    {"small GD page local", C(TLSGD_ADR_PAGE21), true, {0x90000000}, {0xd2a00000}, {{P, 513}}, {{P, 513}},
     olib_reloc_continue},
    {"small GD page global", C(TLSGD_ADR_PAGE21), false, {0x90000000}, {0x90000000}, {{P, 513}}, {{P, 513}},
     olib_reloc_continue},
    {"tiny GD local", C(TLSGD_ADR_PREL21), true,
     {0x10000000, 0x94000000, 0xd503201f}, {0xd53bd041, 0x91400020, 0x91000000},
     {{P, 512}, {P + 4, 283}}, {{P + 4, 549}, {P + 8, 551}}, olib_reloc_continue},
    {"tiny GD global", C(TLSGD_ADR_PREL21), false,
     {0x10000000, 0x94000000, 0xd503201f}, {0x58000000, 0xd53bd041, 0x8b000020},
     {{P, 512}, {P + 4, 283}}, {{P, 512}, {P + 4, 0}}, olib_reloc_continue},
    {"large GD local", C(TLSGD_MOVW_G1), true,
     {0xd2a00000, 0xf2800000, 0x8b0000a0, 0x94000000, 0xd503201f},
     {0xd2c00000, 0xf2a00000, 0xf2800000, 0xd53bd041, 0x8b000020},
     {{P, 515}, {P + 4, 516}, {P + 12, 283}}, {{P, 515}, {P + 4, 516}, {P + 8, 548}}, olib_reloc_continue},
    {"large GD global", C(TLSGD_MOVW_G1), false,
     {0xd2a00000, 0xf2800000, 0x8b0000a0, 0x94000000, 0xd503201f},
     {0xd2a80000, 0xf2800000, 0xf86068a0, 0xd53bd041, 0x8b000020},
     {{P, 515}, {P + 4, 516}, {P + 12, 283}}, {{P, 515}, {P + 4, 516}, {P + 12, 0}}, olib_reloc_continue},
    {"IE page local keeps register", C(TLSIE_ADR_GOTTPREL_PAGE21), true, {0x90000003}, {0xd2a00003},
     {{P, 541}}, {{P, 541}}, olib_reloc_continue},
    {"IE load local keeps register", C(TLSIE_LD64_GOTTPREL_LO12_NC), true, {0xf9400063}, {0xf2800003},
     {{P, 542}}, {{P, 542}}, olib_reloc_continue},
    {"tiny descriptor local", C(TLSDESC_LD_PREL19), true,
     {0x58000001, 0x10000000, 0xd63f0020}, {0xd2a00000, 0xf2800000, 0xd503201f},
     {{P, 560}, {P + 4, 561}, {P + 8, 569}}, {{P, 560}, {P + 4, 548}, {P + 8, 0}}, olib_reloc_continue},
    {"tiny descriptor global", C(TLSDESC_LD_PREL19), false,
     {0x58000001, 0x10000000, 0xd63f0020}, {0x58000000, 0xd503201f, 0xd503201f},
     {{P, 560}, {P + 4, 561}, {P + 8, 569}}, {{P, 560}, {P + 4, 0}, {P + 8, 0}}, olib_reloc_continue},
    {"descriptor page local", C(TLSDESC_ADR_PAGE21), true, {0x90000000}, {0xd2a00000}, {{P, 562}}, {{P, 562}},
     olib_reloc_continue},
    {"descriptor load local", C(TLSDESC_LD64_LO12), true, {0xf9400001}, {0xf2800000}, {{P, 563}}, {{P, 563}},
     olib_reloc_continue},
    {"descriptor load global to x0", C(TLSDESC_LD64_LO12), false, {0xf9400001}, {0xf9400000}, {{P, 563}},
     {{P, 563}}, olib_reloc_continue},
    {"descriptor add", C(TLSDESC_ADD_LO12), false, {0x91000000}, {0xd503201f}, {{P, 564}}, {{P, 564}},
     olib_reloc_ok},
    {"descriptor call", C(TLSDESC_CALL), true, {0xd63f0020}, {0xd503201f}, {{P, 569}}, {{P, 569}}, olib_reloc_ok},
    {"descriptor ldr local", C(TLSDESC_LDR), true, {0xf9400001}, {0xf2800000}, {{P, 567}}, {{P, 567}},
     olib_reloc_continue},
    {"descriptor ldr global", C(TLSDESC_LDR), false, {0xf9400001}, {0xf9400000}, {{P, 567}}, {{P, 567}},
     olib_reloc_ok},
    {"descriptor off g1 local", C(TLSDESC_OFF_G1), true, {0xd2a00001}, {0xd2c00000}, {{P, 565}}, {{P, 565}},
     olib_reloc_continue},
    {"descriptor off g1 global keeps register", C(TLSDESC_OFF_G1), false, {0x92a00001}, {0xd2a00001},
     {{P, 565}}, {{P, 565}}, olib_reloc_continue},
    {"descriptor off g0 local", C(TLSDESC_OFF_G0_NC), true, {0xf2800001}, {0xf2a00000}, {{P, 566}}, {{P, 566}},
     olib_reloc_continue},
    {"tiny LD", C(TLSLD_ADR_PREL21), true, {0x10000000, 0x94000000}, {0xd53bd040, 0x91004000},
     {{P, 517}, {P + 4, 283}}, {{P, 517}, {P + 4, 0}}, olib_reloc_ok},
    {"small LD page", C(TLSLD_ADR_PAGE21), true, {0x90000000}, {0xd53bd040}, {{P, 518}}, {{P, 518}},
     olib_reloc_ok},
    {"small LD add", C(TLSLD_ADD_LO12_NC), true, {0x91000000, 0x94000000}, {0x91004000, 0xd503201f},
     {{P, 519}, {P + 4, 283}}, {{P, 519}, {P + 4, 0}}, olib_reloc_ok},
};

// ILP32 sequences: W-register words, 32-bit GOT loads, an 8-byte thread
// control block, and the ILP32 relocation numbers in an info word whose type
// is its low 8 bits.
const rewrite_row ilp32_rewrites[] = {
    {"small GD local", C(TLSGD_ADD_LO12_NC), true,
     {0x11000000, 0x94000000, 0xd503201f}, {0x72800000, 0xd53bd041, 0x0b000020},
     {{P, 82}, {P + 4, 21}}, {{P, 82}, {P + 4, 0}}, olib_reloc_continue},
    {"small GD global, call apart", C(TLSGD_ADD_LO12_NC), false,
     {0x11000000, 0xd503201f, 0x94000000, 0xd503201f}, {0xb9400000, 0xd503201f, 0xd53bd041, 0x0b000020},
     {{P, 82}, {P + 8, 21}}, {{P, 82}, {P + 8, 0}}, olib_reloc_continue},
    {"tiny GD local", C(TLSGD_ADR_PREL21), true,
     {0x10000000, 0x94000000, 0xd503201f}, {0xd53bd041, 0x11400020, 0x11000000},
     {{P, 80}, {P + 4, 21}}, {{P + 4, 109}, {P + 8, 111}}, olib_reloc_continue},
    {"tiny GD global", C(TLSGD_ADR_PREL21), false,
     {0x10000000, 0x94000000, 0xd503201f}, {0x18000000, 0xd53bd041, 0x0b000020},
     {{P, 80}, {P + 4, 21}}, {{P, 80}, {P + 4, 0}}, olib_reloc_continue},
    {"IE page local keeps register", C(TLSIE_ADR_GOTTPREL_PAGE21), true, {0x90000003}, {0x52a00003},
     {{P, 103}}, {{P, 103}}, olib_reloc_continue},
    {"IE load local keeps register", C(TLSIE_LD32_GOTTPREL_LO12_NC), true, {0xb9400063}, {0x72800003},
     {{P, 104}}, {{P, 104}}, olib_reloc_continue},
    {"tiny descriptor local", C(TLSDESC_LD_PREL19), true,
     {0x18000001, 0x10000000, 0xd63f0020}, {0x52a00000, 0x72800000, 0xd503201f},
     {{P, 122}, {P + 4, 123}, {P + 8, 127}}, {{P, 122}, {P + 4, 108}, {P + 8, 0}}, olib_reloc_continue},
    {"descriptor load local", C(TLSDESC_LD32_LO12_NC), true, {0xb9400001}, {0x72800000}, {{P, 125}},
     {{P, 125}}, olib_reloc_continue},
    {"descriptor load global to w0", C(TLSDESC_LD32_LO12_NC), false, {0xb9400001}, {0xb9400000}, {{P, 125}},
     {{P, 125}}, olib_reloc_continue},
    {"tiny LD", C(TLSLD_ADR_PREL21), true, {0x10000000, 0x94000000}, {0xd53bd040, 0x11002000},
     {{P, 83}, {P + 4, 21}}, {{P, 83}, {P + 4, 0}}, olib_reloc_ok},
    {"small LD add", C(TLSLD_ADD_LO12_NC), true, {0x11000000, 0x94000000}, {0x11002000, 0xd503201f},
     {{P, 85}, {P + 4, 21}}, {{P, 85}, {P + 4, 0}}, olib_reloc_ok},
};

using relax_fn = olib_reloc_status (*)(olib *, olib_section *, uint8_t *, uint64_t, elf_internal_rela *,
                                       elf_internal_rela *, olib_reloc_code, bool, uint64_t);

// Runs the rows through RELAX, whose info words keep the symbol above bit
// SYM_SHIFT, with the TLS block TLS_OFFSET above the thread pointer.
void check_rewrites(const char *abi, const rewrite_row *rows, size_t count, relax_fn relax, unsigned sym_shift,
                    uint64_t tls_offset) {
  for (size_t n = 0; n < count; n++) {
    const rewrite_row &row = rows[n];
    // Filler surrounds the sequence, 16 bytes in front and 8 behind, so a one-word row gets 28
    // bytes. The rewrite receives the full size as its limit, so a write just past the sequence is
    // not refused for length and shows up as damaged filler instead.
    std::vector<uint8_t> contents(P + 4 * row.before.size() + 8, 0xee);
    for (size_t i = 0; i < row.before.size(); i++) olib_putl32(row.before[i], contents.data() + P + 4 * i);
    std::vector<elf_internal_rela> relocs;
    // The shift binds tighter than the or: with a shift of 8 and type 82 the info word is 7 * 256
    // + 82 = 0x752.
    for (const auto &r : row.relocs) relocs.push_back({r.offset, SYM << sym_shift | r.type, 0});
    // Object and section are null, so these rows can only cover paths that get by without either.
    olib_reloc_status st = relax(nullptr, nullptr, contents.data(), contents.size(), relocs.data(),
                                 relocs.data() + relocs.size(), row.code, row.local, tls_offset);
    EXPECT_EQ(st, row.status) << abi << row.name;
    for (size_t i = 0; i < row.after.size(); i++)
      EXPECT_EQ(olib_getl32(contents.data() + P + 4 * i), row.after[i]) << abi << row.name << " word " << i;
    for (size_t i = 0; i < row.relocs_after.size(); i++) {
      unsigned type = row.relocs_after[i].type;
      EXPECT_EQ(relocs[i].r_offset, row.relocs_after[i].offset) << abi << row.name << " reloc " << i;
      // A cleared relocation must lose its symbol too. Otherwise the symbol stays and only the
      // type may change, as when the call of the large local GD sequence turns from 283 into 548.
      EXPECT_EQ(relocs[i].r_info, (type == 0 ? 0 : SYM << sym_shift) | type) << abi << row.name << " reloc " << i;
    }
    // Nothing outside the sequence changes.
    EXPECT_EQ(contents[P - 1], 0xee) << abi << row.name;
    // A rewrite reaching one word further than the row lists overwrites this first filler byte.
    EXPECT_EQ(contents[P + 4 * row.before.size()], 0xee) << abi << row.name;
  }
}

TEST(Aarch64TlsRewrite, Sequences) {
  // The block offset of 16 reappears in the local dynamic rows as the immediate of the add: 16 <<
  // 10 = 0x4000 in 0x91004000. The ILP32 run passes 8, which gives 0x2000 in 0x11002000.
  check_rewrites("LP64 ", rewrites, std::size(rewrites), elf64_aarch64_tls_relax, 32, 16);
}

TEST(Aarch64TlsRewrite, Ilp32Sequences) {
  check_rewrites("ILP32 ", ilp32_rewrites, std::size(ilp32_rewrites), elf32_aarch64_tls_relax, 8, 8);
}

TEST(Aarch64TlsRewrite, LocalDynamicAddsTheTlsBlockOffset) {
  elf_test::quiet_errors quiet;
  olib_init();
  olib_section sec{};
  sec.name = ".text";
  // (offset, the add written: add x0, x0, #offset; 0 when it cannot be)
  const std::pair<uint64_t, uint32_t> rows[] = {
      {64, 0x91010000}, {0xfff, 0x913ffc00}, {0x1000, 0x91400400}, {0x800000, 0x91600000}, {0x1000000, 0}};
  // Offsets below 0x1000 go in at bit 10: 0xfff << 10 = 0x3ffc00 gives 0x913ffc00. Larger ones use
  // the form shifted by 12, marked by bit 22: 0x1000 becomes immediate 1, hence 0x400000 + 0x400
  // in 0x91400400. 0x1000000 would need the immediate 0x1000, one more than 12 bits hold.
  for (auto [offset, add] : rows) {
    // The buffer starts as zeros, so the 0 expected for the refused offset also proves that the
    // word was not written.
    std::vector<uint8_t> contents(8, 0);
    std::vector<elf_internal_rela> relocs = {{0, SYM << 32 | 519, 0}, {4, SYM << 32 | 283, 0}};
    olib_reloc_status st = elf64_aarch64_tls_relax(nullptr, &sec, contents.data(), contents.size(), relocs.data(),
                                                   relocs.data() + 2, C(TLSLD_ADD_LO12_NC), true, offset);
    EXPECT_EQ(st, add ? olib_reloc_ok : olib_reloc_outofrange) << offset;
    EXPECT_EQ(olib_getl32(contents.data()), add) << offset;
  }
  EXPECT_NE(elf_test::messages.find("TLS block offset 0x1000000 does not fit the relaxed sequence"), std::string::npos);
}

// The transition table names the 64-bit GOT load for the GD codes; this step swaps in the 32-bit
// load for ILP32. The page address has no access width and passes through.
TEST(Aarch64TlsTransition, Ilp32LoadsGotWordsWith32BitLoads) {
  EXPECT_EQ(aarch64_tls_code_for_abi(true, C(TLSIE_LD64_GOTTPREL_LO12_NC)), C(TLSIE_LD32_GOTTPREL_LO12_NC));
  EXPECT_EQ(aarch64_tls_code_for_abi(false, C(TLSIE_LD64_GOTTPREL_LO12_NC)), C(TLSIE_LD64_GOTTPREL_LO12_NC));
  EXPECT_EQ(aarch64_tls_code_for_abi(true, C(TLSIE_ADR_GOTTPREL_PAGE21)), C(TLSIE_ADR_GOTTPREL_PAGE21));
}

TEST(Aarch64TlsRewrite, SequencePastTheEndIsRefused) {
  elf_test::quiet_errors quiet;
  olib_init();
  olib_section sec{};
  sec.name = ".text";
  // The add of a small local GD sequence is the last word: the two words
  // after it would lie outside the section.
  std::vector<uint8_t> contents(8, 0);
  // The add sits at offset 4 of 8 bytes, so the rewrite would need the words at 8 and 12. The
  // call's relocation is present, which leaves the length as the reason for the refusal.
  std::vector<elf_internal_rela> relocs = {{4, SYM << 32 | 514, 0}, {8, SYM << 32 | 283, 0}};
  EXPECT_EQ(elf64_aarch64_tls_relax(nullptr, &sec, contents.data(), contents.size(), relocs.data(),
                                    relocs.data() + 2, C(TLSGD_ADD_LO12_NC), true, 16),
            olib_reloc_outofrange);
  EXPECT_NE(elf_test::messages.find("TLS sequence runs past the end of the section"), std::string::npos);
  // The global form writes at the call's offset, which comes from input.
  std::vector<elf_internal_rela> far = {{0, SYM << 32 | 514, 0}, {0x1000, SYM << 32 | 283, 0}};
  // The add at offset 0 is inside the section but the call at 0x1000 is not, so a bounds check on
  // the first relocation alone would not be enough.
  EXPECT_EQ(elf64_aarch64_tls_relax(nullptr, &sec, contents.data(), contents.size(), far.data(), far.data() + 2,
                                    C(TLSGD_ADD_LO12_NC), false, 16),
            olib_reloc_outofrange);
}

TEST(Aarch64TlsRewrite, MissingNeighbourIsRefused) {
  elf_test::quiet_errors quiet;
  // The handler only appends text, so a failed assertion becomes something the test can search
  // for. The setting outlives the test unless old is put back at the end; the EXPECT macros in
  // between do not return early, so that line is reached.
  olib_assert_handler_type old = olib_set_assert_handler([](const char *, const char *, const char *, int) {
    elf_test::messages += "assert\n";
  });
  // The tiny descriptor sequence as the last relocation of the section, and
  // a lone ADR of it: nothing is written, and no assertion is reported.
  std::vector<uint8_t> contents(12, 0);
  // Type 560 is the load that opens the tiny descriptor sequence and 561 its ADR. Twelve bytes
  // hold all three words, so the refusal must come from the absent neighbours and not from the
  // length.
  for (unsigned type : {560u, 561u}) {
    std::vector<elf_internal_rela> relocs = {{0, SYM << 32 | type, 0}};
    // The end pointer is one past the single entry; a search for the next relocation that ignored
    // it would read beyond the vector.
    EXPECT_EQ(elf64_aarch64_tls_relax(nullptr, nullptr, contents.data(), contents.size(), relocs.data(),
                                      relocs.data() + 1, elf_aarch64_reloc_from_type(false, nullptr, type), true, 16),
              olib_reloc_dangerous);
    EXPECT_EQ(contents, std::vector<uint8_t>(12, 0));
  }
  EXPECT_EQ(elf_test::messages.find("assert"), std::string::npos);
  olib_set_assert_handler(old);
}

}  // namespace
