// Decoder tests: the generated candidate tree against a plain scan of the
// table, decoding as the inverse of the encoder on random words of every
// row, the alias preference and the relations between rows.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "opcodes/aarch64-dis.h"
#include "opcodes/aarch64.h"

namespace {

int row_count() {
  int n = 0;
  while (aarch64_opcode_table[n].name != nullptr) ++n;
  return n;
}

const aarch64_opcode *row_named(const char *name, uint32_t word) {
  for (const aarch64_opcode *r = aarch64_opcode_table; r->name; ++r)
    if (std::strcmp(r->name, name) == 0 && (word & r->mask) == r->opcode) return r;
  return nullptr;
}

std::string row_label(const aarch64_opcode *row) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "row %d (%s %08x/%08x)", int(row - aarch64_opcode_table), row->name, row->opcode,
                row->mask);
  return buf;
}

// The rows a plain scan tries for a word: every row that is not an alias,
// in table order.  Bucketed by the top byte only to keep a million words
// quick; a row goes into every bucket its fixed bits allow.
class LinearScan {
 public:
  LinearScan() {
    for (const aarch64_opcode *r = aarch64_opcode_table; r->name; ++r) {
      if (alias_opcode_p(r)) continue;
      for (uint32_t top = 0; top < 256; ++top) {
        const uint32_t word = top << 24;
        if ((word & r->mask & 0xff000000u) == (r->opcode & 0xff000000u)) buckets_[top].push_back(r);
      }
    }
  }

  const aarch64_opcode *first_decoding_row(uint32_t word) const {
    for (const aarch64_opcode *r : buckets_[word >> 24]) {
      aarch64_inst inst;
      if (aarch64_opcode_decode(r, word, &inst, true, nullptr)) return r;
    }
    return nullptr;
  }

 private:
  std::vector<const aarch64_opcode *> buckets_[256];
};

const aarch64_opcode *tree_first_decoding_row(uint32_t word) {
  for (const aarch64_opcode *r = aarch64_opcode_lookup(word); r; r = aarch64_find_next_opcode(r)) {
    aarch64_inst inst;
    if (aarch64_opcode_decode(r, word, &inst, true, nullptr)) return r;
  }
  return nullptr;
}

TEST(DecodeTree, AgreesWithLinearScanOnRandomWords) {
  const LinearScan scan;
  std::mt19937 rng(20261212);
  int shown = 0;
  for (int i = 0; i < 1000000 && shown < 10; ++i) {
    const uint32_t word = rng();
    const aarch64_opcode *expected = scan.first_decoding_row(word);
    const aarch64_opcode *got = tree_first_decoding_row(word);
    if (expected != got) {
      ++shown;
      ADD_FAILURE() << std::hex << "word 0x" << word << ": tree "
                    << (got ? row_label(got) : std::string("none")) << ", scan "
                    << (expected ? row_label(expected) : std::string("none"));
    }
  }
}

TEST(DecodeTree, EveryRowMatchingAWordIsAmongItsCandidates) {
  // For each row, its own fixed bits must lead to a leaf whose candidate
  // chain contains it.
  for (const aarch64_opcode *r = aarch64_opcode_table; r->name; ++r) {
    if (alias_opcode_p(r)) continue;
    bool found = false;
    for (const aarch64_opcode *c = aarch64_opcode_lookup(r->opcode); c; c = aarch64_find_next_opcode(c))
      found |= c == r;
    EXPECT_TRUE(found) << row_label(r);
  }
}

TEST(DecodeTree, RelationsOfKnownRows) {
  const aarch64_opcode *adc = aarch64_opcode_lookup(0x1a000000);
  EXPECT_STREQ(adc->name, "adc");
  const aarch64_opcode *sbc = aarch64_opcode_lookup(0x5a000000);
  EXPECT_STREQ(sbc->name, "sbc");
  ASSERT_NE(aarch64_find_alias_opcode(sbc), nullptr);
  EXPECT_STREQ(aarch64_find_alias_opcode(sbc)->name, "ngc");
  EXPECT_EQ(aarch64_find_alias_opcode(adc), nullptr);
  EXPECT_EQ(aarch64_find_next_opcode(adc), nullptr);
  EXPECT_EQ(aarch64_find_next_opcode(nullptr), nullptr);

  // The add immediate form is tried before the tag form that shares its
  // space.
  const aarch64_opcode *add_imm = aarch64_get_opcode(AARCH64_OP_ADD_IMM);
  ASSERT_NE(aarch64_find_next_opcode(add_imm), nullptr);
  EXPECT_STREQ(aarch64_find_next_opcode(add_imm)->name, "addg");

  // NOP: the system rows that share the hint space come in table order, and
  // the hint row is the first that decodes the word.
  std::vector<std::string> chain;
  for (const aarch64_opcode *r = aarch64_opcode_lookup(0xd503201f); r; r = aarch64_find_next_opcode(r))
    chain.emplace_back(r->name);
  const std::vector<std::string> whole = {"xaflag", "axflag", "tcommit", "msr", "hint", "dgh", "clrex",
                                          "dsb",    "dmb",    "isb",     "sb",  "sys",  "cfinv", "msr"};
  EXPECT_EQ(chain, whole);
  EXPECT_STREQ(tree_first_decoding_row(0xd503201f)->name, "hint");
}

TEST(DecodeTree, AliasChainsInOrderOfPreference) {
  struct Case {
    const char *real;
    uint32_t word;
    std::vector<std::string> chain;
  } cases[] = {
      {"sbc", 0x5a000000, {"ngc", "sbc"}},
      {"subs", 0x6b000000, {"negs", "cmp", "subs"}},
      {"ubfm", 0x53000000, {"uxth", "uxtb", "lsr", "lsl", "ubfx", "ubfiz", "ubfm"}},
      {"sbfm", 0x13000000, {"sxtw", "sxth", "sxtb", "asr", "sbfx", "sbfiz", "sbfm"}},
  };
  for (const Case &c : cases) {
    const aarch64_opcode *real = row_named(c.real, c.word);
    ASSERT_NE(real, nullptr) << c.real;
    std::vector<std::string> chain;
    for (const aarch64_opcode *a = aarch64_find_alias_opcode(real); a; a = aarch64_find_next_alias_opcode(a)) {
      chain.emplace_back(a->name);
      if (chain.size() > 64) break;
    }
    EXPECT_EQ(chain, c.chain) << c.real;
  }
}

TEST(DecodeTree, AliasRowsAreReachedOnlyThroughTheirRealRow) {
  for (const aarch64_opcode *r = aarch64_opcode_table; r->name; ++r) {
    if (!opcode_has_alias(r)) {
      EXPECT_EQ(aarch64_find_alias_opcode(r), nullptr) << row_label(r);
      continue;
    }
    int steps = 0;
    for (const aarch64_opcode *a = aarch64_find_alias_opcode(r); a; a = aarch64_find_next_alias_opcode(a)) {
      EXPECT_TRUE(alias_opcode_p(a) || a == r) << row_label(r) << " reaches " << row_label(a);
      ASSERT_LT(++steps, 64) << row_label(r) << ": alias chain does not end";
    }
  }
}

// ---------------------------------------------------------------------------
// Decoding is the inverse of encoding.
// ---------------------------------------------------------------------------
std::string decoded_name(uint32_t word, bool noaliases) {
  aarch64_inst inst;
  if (aarch64_decode_insn(word, &inst, noaliases, nullptr) != AARCH64_ERR_OK) return "<undefined>";
  return inst.opcode->name;
}

TEST(Decode, KnownWords) {
  struct Case {
    uint32_t word;
    const char *with_aliases;
    const char *without_aliases;
  } cases[] = {
      {0x1a000000, "adc", "adc"},
      {0xda1f03e0, "ngc", "sbc"},
      {0xd503201f, "nop", "hint"},
      {0x53017c20, "lsr", "ubfm"},
      {0x32003fe0, "orr", "orr"},       // 0xffff is a MOVZ constant
      {0x3200f3e0, "mov", "orr"},       // 0x55555555 is not
      {0x4c402000, "ld1", "ld1"},
      {0xffffffff, "<undefined>", "<undefined>"},
      {0x00200000, "<undefined>", "<undefined>"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(decoded_name(c.word, false), c.with_aliases) << std::hex << c.word;
    EXPECT_EQ(decoded_name(c.word, true), c.without_aliases) << std::hex << c.word;
  }
}

TEST(Decode, OperandsOfKnownWords) {
  aarch64_inst inst;
  ASSERT_EQ(aarch64_decode_insn(0x1a000000, &inst, false, nullptr), AARCH64_ERR_OK);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inst.operands[i].qualifier, AARCH64_OPND_QLF_W) << i;

  ASSERT_EQ(aarch64_decode_insn(0x53017c20, &inst, false, nullptr), AARCH64_ERR_OK);
  EXPECT_EQ(inst.operands[2].imm.value, 1);
  EXPECT_EQ(inst.operands[3].type, AARCH64_OPND_NIL);

  // LD1 with opcode field 2: four registers of 16B.
  ASSERT_EQ(aarch64_decode_insn(0x4c402000, &inst, false, nullptr), AARCH64_ERR_OK);
  EXPECT_EQ(inst.operands[0].reglist.num_regs, 4u);
  EXPECT_EQ(inst.operands[0].qualifier, AARCH64_OPND_QLF_V_16B);
}

TEST(Decode, RefusedEncodings) {
  const aarch64_opcode *fmla = nullptr;
  for (const aarch64_opcode *r = aarch64_opcode_table; r->name; ++r)
    if (std::strcmp(r->name, "fmla") == 0 && r->operands[2] == AARCH64_OPND_Em && r->verifier) {
      fmla = r;
      break;
    }
  ASSERT_NE(fmla, nullptr);
  aarch64_inst inst;
  // FMLA (by element, vector) with sz = 1 and L = 1 is reserved.
  EXPECT_TRUE(aarch64_opcode_decode(fmla, 0x4fc01000, &inst, true, nullptr));
  EXPECT_FALSE(aarch64_opcode_decode(fmla, 0x4fe01000, &inst, true, nullptr));

  // DUP (element) with imm5<3:0> zero names no element size.
  const aarch64_opcode *dup = row_named("dup", 0x4e010400);
  ASSERT_NE(dup, nullptr);
  EXPECT_TRUE(aarch64_opcode_decode(dup, 0x4e010400, &inst, true, nullptr));
  EXPECT_FALSE(aarch64_opcode_decode(dup, 0x4e000400, &inst, true, nullptr));
}

TEST(Decode, LogicalImmediates) {
  struct Case {
    uint32_t esize, value;
    bool ok;
    int64_t result;
  } cases[] = {
      {4, 0x000, true, 0x1},                         // one bit of 32
      {4, 0x01e, true, 0x7fffffff},                  // 31 bits of 32
      {4, 0x01f, false, 0},                          // all ones is no pattern
      {8, 0x1000, true, 0x1},                        // N = 1: a 64-bit element
      {4, 0x1000, false, 0},                         // ... which a 32-bit operand cannot hold
      {4, 0x03c, true, 0x55555555},                  // 2-bit elements
      {8, 0x0f3, true, int64_t(0xe1e1e1e1e1e1e1e1)},  // 8-bit 0x0f rotated right by 3
      {4, 0x0c7, true, 0xe000001f},                  // 32-bit 0xff rotated right by 3
      {8, 0x07e, false, 0},                          // imms 11111x is reserved
  };
  for (const Case &c : cases) {
    int64_t result = 0;
    EXPECT_EQ(decode_limm(c.esize, c.value, &result), c.ok) << std::hex << c.value;
    if (c.ok) {
      EXPECT_EQ(result, c.result) << std::hex << c.value;
    }
  }
}

// The instruction as text: mnemonic and operands, at address 0.
std::string render(const aarch64_inst &inst) {
  std::string text = inst.opcode->name;
  if (inst.cond) text += std::string(".") + inst.cond->names[0];
  for (int i = 0; i < AARCH64_MAX_OPND_NUM && inst.operands[i].type != AARCH64_OPND_NIL; ++i) {
    char buf[128] = "";
    int pcrel = 0;
    uint64_t address = 0;
    const char *note = nullptr;
    aarch64_print_operand(buf, sizeof buf, 0, inst.opcode, inst.operands, i, &pcrel, &address, &note);
    text += i ? ", " : " ";
    text += pcrel ? std::to_string(int64_t(address)) : std::string(buf);
  }
  return text;
}

std::string text_of(uint32_t word, bool noaliases) {
  aarch64_inst inst;
  if (aarch64_decode_insn(word, &inst, noaliases, nullptr) != AARCH64_ERR_OK) return "<undefined>";
  return render(inst);
}

// Random words in each row's encoding space: whatever decodes must encode
// back to the word, or, where the architecture ignores some bits of the
// word (the index bits above the element size of DUP, the register field of
// a compare with zero, ...), to a word that reads as the same instruction.
TEST(Decode, EncodeOfDecodeGivesTheWordBack) {
  std::mt19937 rng(7);
  const int n = row_count();
  int failures = 0;
  for (int i = 0; i < n && failures < 40; ++i) {
    const aarch64_opcode *row = &aarch64_opcode_table[i];
    // The page of ADRP is filled by the assembler's fix-up, not the encoder.
    if (alias_opcode_p(row) || aarch64_operand_index(row->operands, AARCH64_OPND_ADDR_ADRP) >= 0) continue;
    for (int k = 0; k < 64; ++k) {
      const uint32_t word = (uint32_t(rng()) & ~row->mask) | row->opcode;
      for (bool noaliases : {true, false}) {
        aarch64_inst inst;
        if (aarch64_decode_insn(word, &inst, noaliases, nullptr) != AARCH64_ERR_OK) continue;
        uint32_t code = 0;
        aarch64_operand_error err{};
        aarch64_inst copy = inst;
        aarch64_instr_sequence sequence{};
        const bool ok = aarch64_opcode_encode(inst.opcode, &copy, &code, nullptr, &err, &sequence);
        init_insn_sequence(nullptr, &sequence);
        if (!ok || (code != word && text_of(code, noaliases) != render(inst))) {
          ++failures;
          ADD_FAILURE() << std::hex << "word 0x" << word << " decoded as " << inst.opcode->name
                        << (noaliases ? " (no aliases)" : "") << " encodes "
                        << (ok ? "as 0x" : "not at all: ") << (ok ? code : 0) << " " << (err.error ? err.error : "")
                        << ": " << render(inst) << " / " << (ok ? text_of(code, noaliases) : "");
        }
      }
    }
  }
}

}  // namespace
