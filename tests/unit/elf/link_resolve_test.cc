// Symbol resolution of the ELF linker as case tables: strong, weak and
// common symbols meeting each other; visibility merging; thread-local
// symbols against ordinary ones.  Inputs are assembled by clang and entered
// through the ELF linker's symbol input, in row order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "olib/aarch64/elf_aarch64.h"
#include "tests/unit/elf/link_test_support.h"

namespace {

using link_test::link_session;
using link_test::seen;

// Feeds small assembled objects to the linker's symbol input and then inspects the hash entry, the
// reports and the messages that result. The table test opens a fresh session for a row, enters the
// row's sources in order, matches the collected messages, and looks at the entry for "x" only when
// the row expects success. The order of sources matters, since many rows are mirror images of each
// other that differ only in which object comes first. The later tests look at single points the
// table cannot express: common alignment, the hash vector, versioned names, the AArch64 GOT hook
// and refused inputs.
struct resolve_row {
  const char *name;
  std::vector<const char *> sources;  // one object each, added in order
  bool ok;                            // every add succeeds
  olib_link_hash_type type;           // of "x" after the last add
  int defining_input;                 // input whose section defines x (-1: not defined)
  size_t multiple_defs;               // multiple-definition reports
  uint64_t size;                      // st_size (common size for commons)
  // The ELF st_other value: 0 default, 1 internal, 2 hidden, 3 protected. The rows expect the
  // lowest non-zero value seen to win whatever the order: protected (3) with hidden (2) gives 2,
  // and default (0) with internal (1) gives 1, while a protected definition with a default
  // reference stays 3.
  unsigned visibility;
  const char *message;  // substrings ("a|b") of the library's messages, or ""; {N} is input N
};

// How the alignments in the messages come about: a .data without .p2align has section alignment 1,
// so x counts as 1 even at offset 0, which is less than the 4 of ".comm x, 4, 4" and warns. With
// ".p2align 2" and x at offset 0 the section gives 4. With ".p2align 4" and two quads before it, x
// sits at offset 16 of a section aligned to 16, so a common of 16 brings no warning. Two strong
// definitions still count as a successful add; the clash shows only in multiple_defs.
const resolve_row resolve_rows[] = {
    {"strong then strong: first kept, one report",
     {".data\n.globl x\nx: .quad 1\n.size x, 8\n", ".data\n.globl x\nx: .quad 2\n.size x, 8\n"},
     true, olib_link_hash_defined, 0, 1, 8, 0, ""},
    {"weak then strong: strong wins silently",
     {".data\n.weak x\nx: .quad 1\n.size x, 8\n", ".data\n.globl x\nx: .quad 2\n.size x, 8\n"},
     true, olib_link_hash_defined, 1, 0, 8, 0, ""},
    {"strong then weak: strong stays",
     {".data\n.globl x\nx: .quad 1\n.size x, 8\n", ".data\n.weak x\nx: .quad 2\n.size x, 8\n"},
     true, olib_link_hash_defined, 0, 0, 8, 0, ""},
    {"weak then weak: first kept",
     {".data\n.weak x\nx: .quad 1\n.size x, 8\n", ".data\n.weak x\nx: .quad 2\n.size x, 8\n"},
     true, olib_link_hash_defweak, 0, 0, 8, 0, ""},
    {"reference then definition",
     {".text\nbl x\n", ".data\n.globl x\nx: .quad 2\n.size x, 8\n"},
     true, olib_link_hash_defined, 1, 0, 8, 0, ""},
    {"reference only", {".text\nbl x\n"}, true, olib_link_hash_undefined, -1, 0, 0, 0, ""},
    {"weak reference only", {".weak x\n.text\nbl x\n"}, true, olib_link_hash_undefweak, -1, 0, 0, 0, ""},
    {"common then larger common: larger size", {".comm x, 4, 4\n", ".comm x, 16, 8\n"},
     true, olib_link_hash_common, -1, 0, 16, 0, ""},
    {"common then definition: definition wins",
     {".comm x, 4, 4\n", ".data\n.globl x\nx: .quad 2\n.size x, 8\n"},
     true, olib_link_hash_defined, 1, 0, 8, 0, "warning: alignment 1 of symbol `x' in {1} is smaller than 4 in {0}"},
    {"definition then common: definition stays",
     {".data\n.globl x\nx: .quad 2\n.size x, 8\n", ".comm x, 4, 4\n"},
     true, olib_link_hash_defined, 0, 0, 8, 0, "warning: alignment 1 of symbol `x' in {0} is smaller than 4 in {1}"},
    // A definition beats a common in either order; the alignment warning
    // names the definition's alignment (the smaller of its section's and
    // its address's) and the common's, and comes only when the definition
    // is the less aligned. A weak definition loses to a common.
    {"common then less aligned definition: definition wins, warning",
     {".comm x, 16, 16\n", ".data\n.byte 0\n.globl x\nx: .quad 2\n.size x, 8\n"},
     true, olib_link_hash_defined, 1, 0, 8, 0, "warning: alignment 1 of symbol `x' in {1} is smaller than 16 in {0}"},
    {"less aligned definition then common: definition stays, warning",
     {".data\n.byte 0\n.globl x\nx: .quad 2\n.size x, 8\n", ".comm x, 16, 16\n"},
     true, olib_link_hash_defined, 0, 0, 8, 0, "warning: alignment 1 of symbol `x' in {0} is smaller than 16 in {1}"},
    {"definition in a less aligned section: warning with the section's alignment",
     {".comm x, 16, 16\n", ".data\n.p2align 2\n.globl x\nx: .quad 2\n.size x, 8\n"},
     true, olib_link_hash_defined, 1, 0, 8, 0, "warning: alignment 4 of symbol `x' in {1} is smaller than 16 in {0}"},
    {"common then aligned definition: no warning",
     {".comm x, 16, 16\n", ".data\n.p2align 4\n.quad 0, 0\n.globl x\nx: .quad 2\n.size x, 8\n"},
     true, olib_link_hash_defined, 1, 0, 8, 0, ""},
    {"aligned definition then common: no warning",
     {".data\n.p2align 4\n.globl x\nx: .quad 2\n.size x, 8\n", ".comm x, 16, 16\n"},
     true, olib_link_hash_defined, 0, 0, 8, 0, ""},
    {"common then weak definition: common stays",
     {".comm x, 16, 16\n", ".data\n.byte 0\n.weak x\nx: .quad 2\n.size x, 8\n"},
     true, olib_link_hash_common, -1, 0, 16, 0, ""},
    {"weak definition then common: common wins",
     {".data\n.byte 0\n.weak x\nx: .quad 2\n.size x, 8\n", ".comm x, 16, 16\n"},
     true, olib_link_hash_common, -1, 0, 16, 0, ""},
    {"hidden reference makes the definition hidden",
     {".hidden x\n.text\nbl x\n", ".data\n.globl x\nx: .quad 2\n.size x, 8\n"},
     true, olib_link_hash_defined, 1, 0, 8, 2, ""},
    {"protected then hidden stays hidden",
     {".protected x\n.text\nbl x\n", ".hidden x\n.text\nbl x\n", ".data\n.globl x\nx: .quad 2\n"},
     true, olib_link_hash_defined, 2, 0, 0, 2, ""},
    {"hidden then protected stays hidden",
     {".hidden x\n.text\nbl x\n", ".protected x\n.text\nbl x\n", ".data\n.globl x\nx: .quad 2\n"},
     true, olib_link_hash_defined, 2, 0, 0, 2, ""},
    {"default then internal becomes internal",
     {".data\n.globl x\nx: .quad 2\n", ".internal x\n.text\nbl x\n"},
     true, olib_link_hash_defined, 0, 0, 0, 1, ""},
    {"protected definition keeps protected",
     {".data\n.globl x\n.protected x\nx: .quad 2\n", ".text\nbl x\n"},
     true, olib_link_hash_defined, 0, 0, 0, 3, ""},
    {"TLS definition against data definition",
     {".section .tdata,\"awT\"\n.globl x\n.type x, %tls_object\nx: .quad 1\n",
      ".data\n.globl x\n.type x, %object\nx: .quad 2\n"},
     false, olib_link_hash_defined, 0, 0, 0, 0, "x: TLS definition in|mismatches non-TLS definition in"},
    {"data definition against TLS reference",
     {".data\n.globl x\n.type x, %object\nx: .quad 2\n",
      ".type x, %tls_object\n.text\nadd x0, x0, :tprel_lo12_nc:x\n"},
     false, olib_link_hash_defined, 0, 0, 0, 0, "x: TLS reference in|mismatches non-TLS definition in"},
    {"TLS definition against plain reference",
     {".section .tdata,\"awT\"\n.globl x\n.type x, %tls_object\nx: .quad 1\n",
      ".type x, %object\n.text\nadrp x0, x\n"},
     false, olib_link_hash_defined, 0, 0, 0, 0, "x: TLS definition in|mismatches non-TLS reference in"},
    {"TLS with TLS", {".section .tdata,\"awT\"\n.globl x\n.type x, %tls_object\nx: .quad 1\n.size x, 8\n",
                      ".type x, %tls_object\n.text\nadd x0, x0, :tprel_lo12_nc:x\n"},
     true, olib_link_hash_defined, 0, 0, 8, 0, ""},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// resolve_row. Without it a failing case would be printed as raw bytes instead of the row's name.
void PrintTo(const resolve_row &row, std::ostream *os) { *os << row.name; }

class resolve_table : public ::testing::TestWithParam<resolve_row> {};

// Messages are checked before the early return for failing rows, because for those rows the
// messages and the result of the adds are all there is to compare.
TEST_P(resolve_table, row) {
  const resolve_row &row = GetParam();
  elf_test::quiet_errors quiet;
  link_session link;
  std::vector<olib *> objs;
  bool ok = true;
  for (size_t i = 0; i < row.sources.size(); ++i) {
    std::string obj = link_test::assemble("resolve" + std::to_string(i), row.sources[i]);
    olib *in = link.open(obj);
    ASSERT_NE(in, nullptr);
    objs.push_back(in);
    // The call stands left of && so that later inputs are still entered after one has failed; the
    // other way round, the short circuit would skip them. One failure is enough to leave ok false.
    ok = olib_elf_link_add_symbols(in, &link.info) && ok;
  }
  EXPECT_EQ(ok, row.ok) << row.name << "\n" << elf_test::messages;
  std::string wanted = row.message;
  // The collected messages print an object as its address.
  for (size_t i = 0; i < objs.size(); ++i) {
    std::string mark = "{" + std::to_string(i) + "}";
    char printed[64];
    // To the standard snprintf this is %p followed by a plain letter B, so {1} turns into the
    // address of the second object with a B behind it. Using the same conversion as the messages
    // keeps both texts alike; a bare %p would lose the B.
    snprintf(printed, sizeof printed, "%pB", static_cast<void *>(objs[i]));
    // Ends because the printed address holds no brace and so cannot bring the mark back. The
    // closing brace in the mark also keeps {1} from matching inside {10}.
    for (size_t at; (at = wanted.find(mark)) != std::string::npos;) wanted.replace(at, mark.size(), printed);
  }
  // Cuts the wanted text at each bar and looks for the pieces separately, leaving what stands
  // between them in the message free. For "x: TLS definition in|mismatches non-TLS definition in"
  // the bar is at 20: the first piece is characters 0 to 19, the second starts at 21, finds no
  // further bar and ends the loop. The order of the pieces is not checked, and an empty text skips
  // the loop.
  for (size_t start = 0; !wanted.empty() && start != std::string::npos;) {
    size_t bar = wanted.find('|', start);
    std::string part = wanted.substr(start, bar == std::string::npos ? bar : bar - start);
    EXPECT_NE(elf_test::messages.find(part), std::string::npos) << row.name << ": " << part << "\n" << elf_test::messages;
    start = bar == std::string::npos ? bar : bar + 1;
  }
  // An empty wanted text checks nothing in the loop above, so rows that expect no alignment
  // warning need this test to notice an unexpected one.
  if (wanted.find("alignment") == std::string::npos) {
    EXPECT_EQ(elf_test::messages.find("alignment"), std::string::npos) << row.name << "\n" << elf_test::messages;
  }
  // For a row expected to fail, the type, defining input, size and visibility are therefore never
  // compared; changing them in such a row has no effect on the test.
  if (!row.ok) return;
  elf_link_hash_entry *h = link.lookup("x");
  ASSERT_NE(h, nullptr) << row.name;
  EXPECT_EQ(h->root.type, row.type) << row.name;
  EXPECT_EQ(seen.multiple_defs.size(), row.multiple_defs) << row.name;
  EXPECT_EQ(elf_st_visibility(h->other), row.visibility) << row.name;
  // A common symbol carries its size twice, in the common part of the entry and in the ELF size
  // field, and both must agree with the row.
  if (row.type == olib_link_hash_common) {
    EXPECT_EQ(h->root.u.c.size, row.size) << row.name;
  }
  // A size of 0 in a row means "not checked": it is used for plain references and for definitions
  // written without .size.
  if (row.size != 0) {
    EXPECT_EQ(h->size, row.size) << row.name;
  }
  // The section is read from u.def, which is meaningful only for a defined or weakly defined
  // entry, so the type is asserted first and a mismatch stops the test. Rows with -1, the
  // references and the commons, skip this.
  if (row.defining_input >= 0) {
    ASSERT_TRUE(h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) << row.name;
    EXPECT_EQ(h->root.u.def.section->owner, objs[size_t(row.defining_input)]) << row.name;
    EXPECT_TRUE(h->def_regular) << row.name;
  }
}

// Cases are numbered by position in the table, so a row inserted in the middle renumbers those
// after it; a filter that names a case by number then selects another row.
INSTANTIATE_TEST_SUITE_P(elf_link, resolve_table, ::testing::ValuesIn(resolve_rows));

// The two maxima come from different inputs: size 24 from the first object, alignment 32 from the
// second, stored as the power 5 since 2^5 is 32. Taking both values from whichever common is
// larger would give 16.
TEST(elf_link_input, common_alignment_is_the_largest_and_size_the_largest) {
  elf_test::quiet_errors quiet;
  link_session link;
  ASSERT_TRUE(link.add(link_test::assemble("comm_a", ".comm c, 24, 16\n")));
  ASSERT_TRUE(link.add(link_test::assemble("comm_b", ".comm c, 8, 32\n")));
  elf_link_hash_entry *h = link.lookup("c");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->root.type, olib_link_hash_common);
  EXPECT_EQ(h->root.u.c.size, 24u);
  EXPECT_EQ(h->root.u.c.p->alignment_power, 5u);
}

TEST(elf_link_input, symbol_hash_vector_follows_the_symbol_table) {
  elf_test::quiet_errors quiet;
  link_session link;
  olib *in = link.open(link_test::assemble("hashes", ".text\n.globl f\nf: bl g\nret\n"));
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(olib_elf_link_add_symbols(in, &link.info));
  elf_link_hash_entry **hashes = elf_tdata(in)->sym_hashes;
  ASSERT_NE(hashes, nullptr);
  elf_internal_shdr *hdr = &elf_tdata(in)->symtab_hdr;
  // An Elf64_Sym is 24 bytes, and sh_info is the index of the first non-local symbol, so the
  // difference is the number of globals. The vector leaves the locals out: hashes[i] belongs to
  // symbol sh_info + i. Here that makes two, f and g, and the assertion also keeps the loop below
  // within that count.
  uint64_t globals = hdr->sh_size / 24 - hdr->sh_info;
  ASSERT_EQ(globals, 2u);
  std::vector<std::string> names;
  for (uint64_t i = 0; i < globals; ++i) names.push_back(hashes[i]->root.root.string);
  EXPECT_EQ(names, (std::vector<std::string>{"f", "g"}));
  EXPECT_TRUE(link.lookup("f")->def_regular);
  EXPECT_TRUE(link.lookup("g")->ref_regular);
  EXPECT_TRUE(link.lookup("g")->ref_regular_nonweak);
}

TEST(elf_link_input, tls_common_goes_to_tcommon_in_a_final_link) {
  elf_test::quiet_errors quiet;
  link_session link;
  ASSERT_TRUE(link.add(link_test::assemble_kiv("tcomm", ".tls_common t, 8, 8\n")));
  elf_link_hash_entry *h = link.lookup("t");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->root.type, olib_link_hash_common);
  EXPECT_STREQ(h->root.u.c.p->section->name, ".tcommon");
}

TEST(elf_link_input, plugin_object_common_goes_to_its_own_common_section) {
  // The commons of a plug-in object are placeholders: they sit in that
  // object's "COMMON" section, which the output leaves out.
  elf_test::quiet_errors quiet;
  link_session link;
  olib *in = link.open(link_test::assemble("pcomm", ".comm c, 8, 8\n.comm d, 4, 4\n"));
  ASSERT_NE(in, nullptr);
  // Set after opening and before the symbols are entered, so an ordinary assembled object is
  // treated as a plug-in's.
  in->flags |= OLIB_PLUGIN;
  ASSERT_TRUE(olib_elf_link_add_symbols(in, &link.info));
  for (const char *name : {"c", "d"}) {
    elf_link_hash_entry *h = link.lookup(name);
    ASSERT_NE(h, nullptr) << name;
    ASSERT_EQ(h->root.type, olib_link_hash_common) << name;
    olib_section *sec = h->root.u.c.p->section;
    EXPECT_STREQ(sec->name, "COMMON") << name;
    EXPECT_EQ(sec->owner, in) << name;
    // Compared for equality, so an extra flag fails as well as a missing one; SEC_EXCLUDE is the
    // one that keeps the section out of the output.
    EXPECT_EQ(sec->flags, SEC_ALLOC | SEC_IS_COMMON | SEC_KEEP | SEC_EXCLUDE) << name;
  }
  EXPECT_EQ(link.lookup("c")->root.u.c.p->section, link.lookup("d")->root.u.c.p->section);
}

// The doubled @ marks the default version. Two entries result: "f@@V1" holds the definition, and
// plain "f" is an indirect entry whose link must be that very entry, so references without a
// version reach the same definition.
TEST(elf_link_input, default_version_makes_bare_name_indirect) {
  elf_test::quiet_errors quiet;
  link_session link;
  ASSERT_TRUE(link.add(link_test::assemble(
      "symver", ".text\n.globl f_impl\n.type f_impl, %function\nf_impl: ret\n.symver f_impl, f@@V1\n")))
      << elf_test::messages;
  elf_link_hash_entry *full = link.lookup("f@@V1");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->root.type, olib_link_hash_defined);
  elf_link_hash_entry *bare = link.lookup("f");
  ASSERT_NE(bare, nullptr);
  ASSERT_EQ(bare->root.type, olib_link_hash_indirect);
  EXPECT_EQ(bare->root.u.i.link, &full->root);
}

// A symbol made indirect hands its AArch64 GOT entry kinds on to the one it
// stands for, unless that one counts GOT references of its own; a weak
// alias (not indirect) hands nothing on.
TEST(elf_link_input, indirect_symbol_hands_its_got_kinds_on) {
  link_session link;
  auto copy = elf_hook_as<elf_copy_indirect_symbol_fn>(
      get_elf_backend_data(link.output)->elf_backend_copy_indirect_symbol);
  ASSERT_NE(copy, nullptr);
  // The first two rows show that a count of -1 and a count of 0 both let the kind move, leaving
  // GOT_UNKNOWN behind; with a count of 2 both sides keep what they had. The weak alias row
  // repeats the -1 of the first row, so the type of the entry alone makes the difference.
  struct row {
    const char *name;
    olib_link_hash_type ind_type;
    int64_t dir_refcount;
    unsigned dir_after, ind_after;
  } rows[] = {
      {"indirect, target without GOT references", olib_link_hash_indirect, -1, GOT_TLS_IE, GOT_UNKNOWN},
      {"indirect, target with none counted yet", olib_link_hash_indirect, 0, GOT_TLS_IE, GOT_UNKNOWN},
      {"indirect, target with GOT references", olib_link_hash_indirect, 2, GOT_NORMAL, GOT_TLS_IE},
      {"weak alias", olib_link_hash_defweak, -1, GOT_NORMAL, GOT_TLS_IE},
  };
  int n = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The number gives each row a new pair of names, dir0 and ind0, then dir1 and ind1, so no row
    // starts from entries that an earlier one has changed. The increment belongs to the second
    // name; moved to the first, the pair would no longer share a number.
    const std::string dir_name = "dir" + std::to_string(n), ind_name = "ind" + std::to_string(n++);
    elf_link_hash_entry *dir =
        elf_link_hash_lookup(elf_hash_table(&link.info), dir_name.c_str(), true, true, false);
    elf_link_hash_entry *ind =
        elf_link_hash_lookup(elf_hash_table(&link.info), ind_name.c_str(), true, true, false);
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(ind, nullptr);
    dir->got_type = GOT_NORMAL;
    dir->got.refcount = r.dir_refcount;
    ind->got_type = GOT_TLS_IE;
    ind->root.type = r.ind_type;
    if (r.ind_type == olib_link_hash_indirect) ind->root.u.i.link = &dir->root;
    copy(&link.info, dir, ind);
    EXPECT_EQ(dir->got_type, r.dir_after);
    EXPECT_EQ(ind->got_type, r.ind_after);
  }
}

TEST(elf_link_input, hostile_symbol_table_info_is_refused) {
  elf_test::quiet_errors quiet;
  link_session link;
  olib *in = link.open(link_test::assemble("badinfo", ".text\n.globl f\nf: ret\n"));
  ASSERT_NE(in, nullptr);
  // Claims 1000 local symbols in a table that holds only a handful, so the number of globals,
  // table size over 24 minus sh_info, would fall below zero. The header is changed in memory after
  // the open, which leaves the check to the symbol input.
  elf_tdata(in)->symtab_hdr.sh_info = 1000;
  EXPECT_FALSE(olib_elf_link_add_symbols(in, &link.info));
}

}  // namespace

namespace {

// A shared object made with the reference linker.
std::string shared_object(const std::string &name) {
  std::string obj = link_test::assemble(name, ".text\n.globl sf\n.type sf, %function\nsf: ret\n");
  std::string so = elf_test::temp_path(name + ".so");
  std::string cmd = "ld.lld -shared -o " + so + " " + obj + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "ld.lld (package lld) could not link " << so;
  return so;
}

// The linker never hands over a shared object marked for its symbol values
// alone: such a call ends the process with the internal-error report.
TEST(elf_link_input, shared_object_as_just_symbols_input_is_an_internal_error) {
  link_session link;
  olib *so = link.open(shared_object("justsyms"));
  ASSERT_NE(so, nullptr);
  ASSERT_NE(so->sections, nullptr);
  so->sections->info_type = SEC_INFO_TYPE_JUST_SYMS;
  // The call runs in a child process, so its exit with status 1 does not end the test program. The
  // pattern is matched against what the child wrote to stderr.
  EXPECT_EXIT(olib_elf_link_add_symbols(so, &link.info), ::testing::ExitedWithCode(1),
              "internal error, aborting at .* in elf_link_add_object_symbols");
}

TEST(elf_link_input, shared_object_in_a_relocatable_link_is_refused) {
  elf_test::quiet_errors quiet;
  link_session link;
  // Has to be set before the symbols are entered, as the refusal depends on the kind of output.
  // The error code is checked too, so that a failure for some other reason does not pass as this
  // refusal.
  link.info.output_type = type_relocatable;
  olib *so = link.open(shared_object("reloc_so"));
  ASSERT_NE(so, nullptr);
  EXPECT_FALSE(olib_elf_link_add_symbols(so, &link.info));
  EXPECT_EQ(olib_get_error(), olib_error_invalid_operation);
}

}  // namespace
