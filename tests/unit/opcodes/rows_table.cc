// The generated opcode table: well-formed rows, the operation index, the
// alias-to-real map, and a few whole encodings that go through rows chosen by
// identity.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "opcodes/aarch64.h"

namespace {

// Checks the generated opcode table in two ways: rules that must hold for each row, and
// hand-written expectations for chosen rows. Walks over the table run from its start to the row
// whose name is null, so that terminator bounds table_size, find_row and count_table alike.
// find_row picks a row by name and fixed bits, and index_of turns a row pointer back into a
// position for comparison. The tests share nothing but the table, which they only read, so they
// can run in any order. count_table gathers its totals in one pass and PublishedCounts compares
// them.
int table_size() {
  int n = 0;
  while (aarch64_opcode_table[n].name != nullptr) ++n;
  return n;
}

// Null gives -1, which no real position equals, so a comparison with a row number simply fails.
// Any other pointer must point into the table, since the subtraction is only defined inside one
// array.
int index_of(const aarch64_opcode *row) { return row == nullptr ? -1 : int(row - aarch64_opcode_table); }

// The first row named `name` whose fixed bits are `opcode`.
const aarch64_opcode *find_row(std::string_view name, uint32_t opcode) {
  // The name alone is not enough: "mov" heads rows with 0x11000000, 0x52800000, 0x320003e0 and
  // more. Without a match the result is null, which callers must check.
  for (const aarch64_opcode *r = aarch64_opcode_table; r->name; ++r)
    if (name == r->name && r->opcode == opcode) return r;
  return nullptr;
}

TEST(RowsTable, EveryRowIsWellFormed) {
  const int n = table_size();
  // Stops a nearly empty table from passing the loop below without testing anything.
  ASSERT_GT(n, 1000);
  for (int i = 0; i < n; ++i) {
    const aarch64_opcode &r = aarch64_opcode_table[i];
    SCOPED_TRACE(std::to_string(i) + " " + r.name);
    // A fixed bit outside the mask could never match: with mask 0xff000000 and opcode 0x11000001,
    // the masked word always has a zero where the opcode has a 1.
    EXPECT_EQ(r.opcode & ~r.mask, 0u);
    EXPECT_NE(r.avariant, nullptr);
    EXPECT_FALSE((r.flags & AARCH64_F_ALIAS) && (r.flags & AARCH64_F_HAS_ALIAS));
    // Operands are packed at the front of the list.
    int nops = aarch64_num_of_operands(&r);
    for (int k = nops; k < AARCH64_MAX_OPND_NUM; ++k) EXPECT_EQ(r.operands[k], AARCH64_OPND_NIL);
    // An optional operand lies inside the operand list.
    int opt = get_optional_operand_index(&r);
    // Indices count from 0, hence strictly less. A row without operands passes only with a
    // negative index.
    EXPECT_LT(opt, nops);
    // Qualifier sequences are packed too: after the first empty one, all are empty.
    bool ended = false;
    for (int s = 0; s < AARCH64_MAX_QLF_SEQ_NUM; ++s) {
      bool empty = true;
      for (int k = 0; k < AARCH64_MAX_OPND_NUM; ++k) {
        if (r.qualifiers_list[s][k] != AARCH64_OPND_QLF_NIL) empty = false;
        // A qualifier belongs to the operand in the same position, so slots past the operand count
        // must stay empty.
        if (k >= nops) { EXPECT_EQ(r.qualifiers_list[s][k], AARCH64_OPND_QLF_NIL); }
      }
      // Tested before the flag is set, so the sequence that ends the list is not held against
      // itself. An empty sequence 0 does not end it: with empty, X, empty, X, the third sets the
      // flag and the fourth fails.
      if (ended) { EXPECT_TRUE(empty) << "sequence " << s; }
      if (empty && s > 0) ended = true;
    }
    // Zero means no tie and is skipped. A row tied to operand 3 therefore needs at least four
    // operands.
    if (r.tied_operand) { EXPECT_LT(r.tied_operand, nops); }
  }
}

TEST(RowsTable, OperationsNameTheirRows) {
  struct Case {
    aarch64_op op;
    const char *name;
    uint32_t opcode;
  };
  // Three of these operations are spelled "mov", so the fixed bits are what tells their rows
  // apart.
  const Case cases[] = {
      {AARCH64_OP_STRB_UOFF, "strb", 0x39000000},  {AARCH64_OP_LDRSW_UOFF, "ldrsw", 0xb9800000},
      {AARCH64_OP_STRF_UOFF, "str", 0x3d000000},   {AARCH64_OP_PRFUM, "prfum", 0xf8800000},
      {AARCH64_OP_LDRF_LIT, "ldr", 0x1c000000},    {AARCH64_OP_ADD_IMM, "add", 0x11000000},
      {AARCH64_OP_B, "b", 0x14000000},             {AARCH64_OP_BL, "bl", 0x94000000},
      {AARCH64_OP_MOVZ, "movz", 0x52800000},       {AARCH64_OP_MOV_IMM_LOG, "mov", 0x320003e0},
      {AARCH64_OP_MOV_IMM_WIDEN, "mov", 0x12800000}, {AARCH64_OP_MOV_V, "mov", 0x0ea01c00},
      {AARCH64_OP_BIC_IMM, "bic", 0x12000000},     {AARCH64_OP_UBFX, "ubfx", 0x53000000},
      {AARCH64_OP_BFC, "bfc", 0x330003e0},         {AARCH64_OP_UXTW, "uxtw", 0x2a0003e0},
      {AARCH64_OP_CSETM, "csetm", 0x5a9f03e0},     {AARCH64_OP_FCVT, "fcvt", 0x1e224000},
      {AARCH64_OP_FCVTL2, "fcvtl2", 0x4e217800},   {AARCH64_OP_FCVTXN_S, "fcvtxn", 0x7e616800},
      {AARCH64_OP_ROR_IMM, "ror", 0x13800000},     {AARCH64_OP_UXTL2, "uxtl2", 0x6f00a400},
      {AARCH64_OP_FCMLA_ELEM, "fcmla", 0x2f001000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // op_enum_table holds positions in the opcode table, so a table that gains or loses rows needs
    // matching positions here.
    const aarch64_opcode *row = &aarch64_opcode_table[op_enum_table[c.op]];
    EXPECT_STREQ(row->name, c.name);
    EXPECT_EQ(row->opcode, c.opcode);
    EXPECT_EQ(row->op, c.op);
  }
  // Every operation that names a row names one carrying it.
  for (int op = 1; op < AARCH64_OP_COUNT; ++op) {
    // An entry that leads to a row without an operation is passed over; only a row carrying a
    // different operation is an error.
    const aarch64_opcode *row = &aarch64_opcode_table[op_enum_table[op]];
    if (row->op != AARCH64_OP_NIL) { EXPECT_EQ(int(row->op), op) << "operation " << op; }
  }
}

TEST(RowsTable, AliasesMapToTheirRealRows) {
  struct Case {
    const char *alias;
    uint32_t alias_opcode;
    const char *real;
    uint32_t real_opcode;
  };
  // Alias and real row may share their fixed bits, as "mov" and "add" do at 0x11000000, so both
  // name and bits are compared.
  const Case cases[] = {
      {"ngc", 0x5a0003e0, "sbc", 0x5a000000},      {"cmp", 0x7100001f, "subs", 0x71000000},
      {"cmp", 0x6b00001f, "subs", 0x6b000000},     {"negs", 0x6b0003e0, "subs", 0x6b000000},
      {"mov", 0x11000000, "add", 0x11000000},      {"lsl", 0x53000000, "ubfm", 0x53000000},
      {"bfc", 0x330003e0, "bfm", 0x33000000},      {"cset", 0x1a9f07e0, "csinc", 0x1a800400},
      {"mov", 0x320003e0, "orr", 0x32000000},      {"mov", 0x52800000, "movz", 0x52800000},
      {"nop", 0xd503201f, "hint", 0xd503201f},     {"autibsp", 0xd50323ff, "hint", 0xd503201f},
      {"ssbb", 0xd503309f, "dsb", 0xd503309f},     {"tlbi", 0xd5088000, "sys", 0xd5080000},
      {"staddl", 0xb860001f, "ldaddl", 0xb8600000}, {"mov", 0x0ea01c00, "orr", 0x0ea01c00},
      {"sxtl2", 0x4f00a400, "sshll2", 0x4f00a400}, {"mov", 0x5e000400, "dup", 0x5e000400},
      {"rev64", 0xdac00c00, "rev", 0xdac00c00},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.alias) + " -> " + c.real);
    const aarch64_opcode *alias = find_row(c.alias, c.alias_opcode);
    // Reports a missing alias row as such, before the lookup below turns null into another null.
    ASSERT_NE(alias, nullptr);
    const aarch64_opcode *real = aarch64_find_real_opcode(alias);
    ASSERT_NE(real, nullptr);
    EXPECT_STREQ(real->name, c.real);
    EXPECT_EQ(real->opcode, c.real_opcode);
  }
}

TEST(RowsTable, AliasFamiliesAreConsistent) {
  const int n = table_size();
  for (int i = 0; i < n; ++i) {
    const aarch64_opcode &r = aarch64_opcode_table[i];
    SCOPED_TRACE(std::to_string(i) + " " + r.name);
    const aarch64_opcode *real = aarch64_find_real_opcode(&r);
    if (r.flags & AARCH64_F_HAS_ALIAS) {
      // A row that has aliases is the head of its family and must map to itself.
      EXPECT_EQ(index_of(real), i);
    } else if (!(r.flags & AARCH64_F_ALIAS)) {
      EXPECT_EQ(real, nullptr);
    } else if (real != nullptr) {
      EXPECT_TRUE(real->flags & AARCH64_F_HAS_ALIAS);
      // Each word of the alias must also be a word of the real row. For "cmp" 0x7100001f and
      // "subs" 0x71000000, the extra 0x1f has to lie outside the mask of "subs". An alias without
      // a real row is accepted and not checked here.
      EXPECT_EQ(r.opcode & real->mask, real->opcode);
    }
    if (r.flags & AARCH64_F_CONV) { EXPECT_NE(real, nullptr); }
  }
  EXPECT_EQ(aarch64_find_real_opcode(nullptr), nullptr);
  // Position n is the terminator row, which must not be taken for a member of a family.
  EXPECT_EQ(aarch64_find_real_opcode(&aarch64_opcode_table[n]), nullptr);
  // The conditional-branch spellings belong to no family: "b.c" has none.
  const aarch64_opcode *beq = find_row("beq", 0x54000000);
  ASSERT_NE(beq, nullptr);
  EXPECT_EQ(aarch64_find_real_opcode(beq), nullptr);
  // No family row lies beyond the one the alias switch covers.
  for (int i = 2049; i < n; ++i) EXPECT_EQ(aarch64_find_real_opcode(&aarch64_opcode_table[i]), nullptr) << i;
}

// Same-mnemonic rows are tried as "the first, then the others from the last":
// the generic forms that must be tried first head their mnemonic.
TEST(RowsTable, FirstRowOfAMnemonic) {
  struct Case {
    const char *name;
    uint32_t opcode;
  };
  const Case cases[] = {
      {"add", 0x0b200000},   // extended register: takes "add x0, sp, x1"
      {"mov", 0x11000000},   // to and from SP: only matches a stack pointer operand
      {"msr", 0xd500401f},   // PSTATE field before the register form
      {"movi", 0x0f000400},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const aarch64_opcode *first = nullptr;
    // The walk ends at the first match because the position within the mnemonic is what is being
    // tested.
    for (const aarch64_opcode *r = aarch64_opcode_table; r->name && !first; ++r)
      if (std::strcmp(r->name, c.name) == 0) first = r;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->opcode, c.opcode);
  }
}

// The table's published shape: how many rows of each kind it holds.
struct TableCounts {
  int rows = 0, mnemonics = 0, aliases = 0, with_aliases = 0, strict = 0;
  int movprfx_only = 0, max_elem = 0, tied1 = 0, tied2 = 0, tied3 = 0;
  int ldpsw_verifier = 0, elem_sd_verifier = 0, in_families = 0;
};

TableCounts count_table() {
  TableCounts c;
  // The views compare by content, so the many "mov" rows count as one mnemonic. They point at the
  // table's own names, which outlive the set.
  std::set<std::string_view> names;
  for (const aarch64_opcode *r = aarch64_opcode_table; r->name; ++r) {
    ++c.rows;
    names.insert(r->name);
    if (r->flags & AARCH64_F_ALIAS) ++c.aliases;
    if (r->flags & AARCH64_F_HAS_ALIAS) ++c.with_aliases;
    if (r->flags & AARCH64_F_STRICT) ++c.strict;
    // Equality, not a bit test: a row that also has AARCH64_C_MAX_ELEM falls under max_elem below,
    // and no row is counted in both.
    if (r->constraints == AARCH64_C_SCAN_MOVPRFX) ++c.movprfx_only;
    if (r->constraints == (AARCH64_C_SCAN_MOVPRFX | AARCH64_C_MAX_ELEM)) ++c.max_elem;
    if (r->tied_operand == 1) ++c.tied1;
    if (r->tied_operand == 2) ++c.tied2;
    if (r->tied_operand == 3) ++c.tied3;
    if (r->verifier == verify_ldpsw) ++c.ldpsw_verifier;
    if (r->verifier == verify_elem_sd) ++c.elem_sd_verifier;
    // Counts family heads as well as aliases. With 127 heads mapping to themselves, the 303
    // expected leaves 176 aliases with a real row, so 16 of the 192 alias rows have none.
    if (aarch64_find_real_opcode(r) != nullptr) ++c.in_families;
  }
  c.mnemonics = int(names.size());
  return c;
}

TEST(RowsTable, PublishedCounts) {
  const TableCounts c = count_table();
  struct Case {
    const char *what;
    int got, want;
  };
  // These totals must be changed together with the table; a row added or dropped shows up in
  // "rows" and usually in a more specific line too.
  const Case cases[] = {
      {"distinct mnemonics", c.mnemonics, 1154},
      {"alias rows", c.aliases, 192},
      {"rows tied to operand 1", c.tied1, 42},
      {"rows tied to operand 2", c.tied2, 110},
      {"rows tied to operand 3", c.tied3, 2},
      {"rows checked by verify_ldpsw", c.ldpsw_verifier, 2},
      {"rows checked by verify_elem_sd", c.elem_sd_verifier, 8},
      {"strict rows", c.strict, 1092},
      {"rows with aliases", c.with_aliases, 127},
      {"rows that may follow a MOVPRFX, element size from the destination", c.movprfx_only, 329},
      {"rows that may follow a MOVPRFX, element size from the widest operand", c.max_elem, 36},
      {"rows", c.rows, 2440},
      {"rows in alias families", c.in_families, 303},
  };
  for (const Case &k : cases) EXPECT_EQ(k.got, k.want) << k.what;
}

}  // namespace
