// The link call-backs: how undefined references, multiple definitions,
// commons and relocation overflows are reported, and the set tables.
// The linker names its internal-error macro FAIL, as gtest would.
#define GTEST_DONT_DEFINE_FAIL 1
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "tarq/tarqcallbacks.h"
#include "tests/unit/elf/link_test_support.h"
#include "ctf/ctf.h"
#include "olib/elf/elf_link.h"
#include "olib/elf/elf_strtab.h"
#include "tarq/tarqctor.h"
#include "tarq/tarqelf_alloc.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

namespace {

// Only one stderr capture can be active in gtest, so calls must not nest. The flush pushes text
// still held in stdio's buffer to the capture before it is read back.
std::string stderr_of(const std::function<void()> &run) {
  testing::internal::CaptureStderr();
  run();
  fflush(stderr);
  return testing::internal::GetCapturedStderr();
}

// The call-backs read and change process-wide state (config, link_info, overflow_cutoff_limit), so
// SetUp rebuilds it before each test. A test that replaces link_info with a session's copy has to
// put it back itself.
class Callbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    program_name = "tarq";
    demangling = 0;
    config = tarq_config{};
    // Starts at 1 so that an error shows as a drop to 0, while a mere warning leaves it alone.
    config.make_executable = 1;
    config.build_constructors = 1;
    link_info = olib_link_info{};
    link_info.callbacks = &link_callbacks;
    link_info.relaxation = -1;
    // reloc_overflow uses this counter up, so it has to be refilled for each test. Ten here means
    // ten full reports before the single line about omitted ones.
    overflow_cutoff_limit = 10;
    a = object("a.o");
    b = object("b.o");
  }

  static olib *object(const char *name) {
    olib *obj = _olib_new_olib();
    obj->filename = name;
    return obj;
  }

  // A section record of its own: the tests need names and owners, not a
  // format behind them.
  olib_section *section(olib *owner, const char *name) {
    // Each record is allocated separately, so growth of the vector moves only the owning pointers.
    // The raw pointer handed out stays valid until the fixture is destroyed.
    sections.push_back(std::make_unique<olib_section>());
    olib_section *sec = sections.back().get();
    sec->name = name;
    sec->owner = owner;
    return sec;
  }

  // Everything beyond name and type starts out zero. The caller fills the member of u that matches
  // the type before passing the entry on.
  olib_link_hash_entry entry(const char *name, olib_link_hash_type type) {
    olib_link_hash_entry h{};
    h.root.string = name;
    h.type = type;
    return h;
  }

  olib *a = nullptr;
  olib *b = nullptr;
  std::vector<std::unique_ptr<olib_section>> sections;
};

// Comparing addresses slot by slot catches two functions swapped in the table, which the compiler
// would accept where their signatures match.
TEST_F(Callbacks, TableHoldsTheSlotsInOrder) {
  EXPECT_EQ(link_callbacks.add_archive_element, add_archive_element);
  EXPECT_EQ(link_callbacks.multiple_definition, multiple_definition);
  EXPECT_EQ(link_callbacks.undefined_symbol, undefined_symbol);
  EXPECT_EQ(link_callbacks.notice, notice);
  EXPECT_EQ(link_callbacks.einfo, einfo);
  EXPECT_EQ(link_callbacks.minfo, minfo);
}

TEST_F(Callbacks, UndefinedReferencesInARowStopAfterFive) {
  std::string out = stderr_of([&] {
    // Calls 0 to 4 print the full line, call 5 prints the "more undefined references" line and
    // call 6 prints nothing. The call-back has to remember the previous name between calls, and no
    // other test in this file uses this one, so the row starts fresh.
    for (int i = 0; i < 7; ++i) undefined_symbol(&link_info, "missing_row", a, nullptr, 0, true);
  });
  std::string line = "tarq: a.o: undefined reference to `missing_row'\n";
  std::string want;
  for (int i = 0; i < 5; ++i) want += line;
  want += "tarq: a.o: more undefined references to `missing_row' follow\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(config.make_executable, 0) << "the seventh report still fails the link";
}

TEST_F(Callbacks, AlternatingUndefinedReferencesAreAllReported) {
  // Even i reports alt_two and odd i alt_one, so no two neighbouring calls name the same symbol.
  // The row is broken each time and never reaches the cut-off, which leaves seven full lines.
  std::string out = stderr_of([&] {
    for (int i = 0; i < 7; ++i)
      undefined_symbol(&link_info, (i & 1) != 0 ? "alt_one" : "alt_two", a, nullptr, 0, true);
  });
  size_t lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(lines, 7u) << out;
  EXPECT_EQ(out.find("more undefined"), std::string::npos) << out;
}

TEST_F(Callbacks, UndefinedWarningsAndIgnoredNames) {
  // The last argument chooses between error and warning: with false the text gains "warning:" and
  // make_executable stays at 1.
  std::string out = stderr_of([&] { undefined_symbol(&link_info, "weakish", a, nullptr, 0, false); });
  EXPECT_EQ(out, "tarq: a.o: warning: undefined reference to `weakish'\n");
  EXPECT_EQ(config.make_executable, 1);

  // An ignored name is dropped entirely: although the call asks for an error, there is neither
  // text nor a change to make_executable.
  add_ignoresym(&link_info, "ignored_name");
  out = stderr_of([&] { undefined_symbol(&link_info, "ignored_name", a, nullptr, 0, true); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(config.make_executable, 1);

  // With warn_once the repeat is suppressed by symbol name, not by object: the second reference
  // comes from b.o and still prints nothing.
  config.warn_once = 1;
  out = stderr_of([&] {
    undefined_symbol(&link_info, "once_name", a, nullptr, 0, true);
    undefined_symbol(&link_info, "once_name", b, nullptr, 0, true);
  });
  EXPECT_EQ(out, "tarq: a.o: undefined reference to `once_name'\n");
}

// Definitions met while the ELF linker adds real objects' symbols.
TEST_F(Callbacks, MultipleDefinitionsFromObjects) {
  // Both objects give `same` the absolute value 5, whereas `dup` is a label in each object's own
  // .text. The nop in the second object also moves its `dup` off offset zero.
  std::string one = link_test::assemble("tarq_cb_one", ".text\n.globl dup\ndup: ret\n.globl same\nsame = 5\n");
  std::string two = link_test::assemble("tarq_cb_two", ".text\nnop\n.globl dup\ndup: ret\n.globl same\nsame = 5\n");
  link_test::link_session session;
  // The session links with its own info, so the table that SetUp put in link_info does not reach
  // it. It must be installed before the objects are added.
  session.info.callbacks = &link_callbacks;
  ASSERT_TRUE(session.add(one));
  // The clash is found during this second add, which still returns true. The failure shows only in
  // the message and in make_executable.
  std::string out = stderr_of([&] { EXPECT_TRUE(session.add(two)); });
  // Equal absolute values are one definition; the code label clashes.
  EXPECT_EQ(out.find("`same'"), std::string::npos) << out;
  EXPECT_NE(out.find("multiple definition of `dup'; "), std::string::npos) << out;
  EXPECT_NE(out.find("tarq_cb_two.o"), std::string::npos) << out;
  EXPECT_NE(out.find(": first defined here\n"), std::string::npos) << out;
  EXPECT_EQ(config.make_executable, 0);
}

TEST_F(Callbacks, MultipleDefinitionRules) {
  std::string one = link_test::assemble("tarq_cb_rules", ".text\n.globl x\nx: ret\n");
  link_test::link_session session;
  session.info.callbacks = &link_callbacks;
  olib *obj = session.open(one);
  ASSERT_NE(obj, nullptr);
  olib_section *text = olib_get_section_by_name(obj, ".text");
  ASSERT_NE(text, nullptr);
  olib_link_hash_entry h = entry("x", olib_link_hash_defined);
  // The entry's own value stays zero. In the rows below a new_value of 0 therefore equals the
  // first definition, and 4 differs from it.
  h.u.def.section = text;
  link_info = session.info;

  struct row {
    const char *name;
    bool allow, prohibit_abs, discarded, absolute;
    uint64_t new_value;
    bool reported;
  };
  const row rows[] = {
      {"plain clash", false, false, false, false, 4, true},
      {"--allow-multiple-definition", true, false, false, false, 4, false},
      {"first definition discarded", false, false, true, false, 4, false},
      {"discarded under --disable-multiple-abs-defs", false, true, true, false, 4, true},
      {"equal absolute values", false, false, false, true, 0, false},
      {"different absolute values", false, false, false, true, 4, true},
  };
  for (const row &r : rows) {
    // A row that reports clears this flag, so it is set again or every later row would look like a
    // failure.
    config.make_executable = 1;
    link_info.allow_multiple_definition = r.allow;
    link_info.prohibit_multiple_absolute = r.prohibit_abs;
    // A section whose output section is the absolute section counts as discarded. A clash with it
    // goes unreported unless prohibit_multiple_absolute is set, as the third and fourth rows show.
    text->output_section = r.discarded ? olib_abs_section_ptr : nullptr;
    // The absolute rows put both the old and the new definition in the absolute section, so only
    // their values decide: 0 against 0 is accepted, 0 against 4 is reported. The other rows use
    // .text for both.
    olib_section *where = r.absolute ? olib_abs_section_ptr : text;
    h.u.def.section = where;
    std::string out = stderr_of([&] { multiple_definition(&link_info, &h, obj, where, r.new_value); });
    EXPECT_EQ(out.find("multiple definition of `x'") != std::string::npos, r.reported) << r.name << ": " << out;
    EXPECT_EQ(config.make_executable, r.reported ? 0 : 1) << r.name;
  }
  text->output_section = nullptr;
  // The last row left the entry in the absolute section, so it goes back to .text to make a plain
  // clash again.
  h.u.def.section = text;
  link_info.allow_multiple_definition = 0;
  link_info.prohibit_multiple_absolute = 0;
  // From 0, a reported clash has to print the relaxation message and move the setting to 2.
  link_info.relaxation = 0;
  std::string out = stderr_of([&] { multiple_definition(&link_info, &h, obj, text, 4); });
  EXPECT_NE(out.find("tarq: disabling relaxation; it will not work with multiple definitions\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(link_info.relaxation, 2);
  // link_info holds pointers taken from the session, such as its hash table, and outlives it, so
  // it is cleared before the test ends.
  link_info = olib_link_info{};
}

TEST_F(Callbacks, CommonWarnings) {
  // The owner of this section is what lets the messages name a.o as the source of the old common.
  olib_section *com_a = section(a, "COMMON");
  olib_link_hash_common_entry common{3, com_a};
  olib_link_hash_entry h = entry("shared", olib_link_hash_common);
  h.u.c.p = &common;
  // The old size of 8 is the pivot for the rows: a new common of 4 is smaller, 16 is larger and 8
  // is equal, and each case has its own wording.
  h.u.c.size = 8;
  struct row {
    const char *name;
    olib_link_hash_type new_type;
    uint64_t new_size;
    const char *want;
  };
  const row rows[] = {
      {"definition over common", olib_link_hash_defined, 0,
       "tarq: b.o: warning: definition of `shared' overriding common from a.o\n"},
      {"larger old common", olib_link_hash_common, 4,
       "tarq: b.o: warning: common of `shared' overridden by larger common from a.o\n"},
      {"smaller old common", olib_link_hash_common, 16,
       "tarq: b.o: warning: common of `shared' overriding smaller common from a.o\n"},
      {"same size", olib_link_hash_common, 8, "tarq: b.o and a.o: warning: multiple common of `shared'\n"},
  };
  EXPECT_EQ(stderr_of([&] { multiple_common(&link_info, &h, b, olib_link_hash_defined, 0); }), "")
      << "silent without --warn-common";
  config.warn_common = 1;
  for (const row &r : rows)
    EXPECT_EQ(stderr_of([&] { multiple_common(&link_info, &h, b, r.new_type, r.new_size); }), r.want) << r.name;
}

TEST_F(Callbacks, RelocationOverflowsStopAfterTheLimit) {
  std::string one = link_test::assemble("tarq_cb_over", ".text\nret\n");
  link_test::link_session session;
  // This hides the fixture's a, which is a bare record with no sections. Here the overflow is
  // reported against a real .text.
  olib *a = session.open(one);
  ASSERT_NE(a, nullptr);
  olib_section *sec = olib_get_section_by_name(a, ".text");
  ASSERT_NE(sec, nullptr);
  std::string out = stderr_of([&] {
    // Of the twelve calls, ten print in full, the next prints the line about omitted overflows and
    // leaves the limit at -1, and the last prints nothing.
    for (int i = 0; i < 12; ++i) reloc_overflow(&link_info, nullptr, "far", "R_X", 0, a, sec, 0);
  });
  size_t full = 0, pos = 0;
  while ((pos = out.find("relocation truncated to fit: R_X against `far'", pos)) != std::string::npos) {
    ++full;
    // Stepping one past the start of the match is what ends the loop; without it find would return
    // the same position forever.
    ++pos;
  }
  EXPECT_EQ(full, 10u) << out;
  size_t omitted = 0;
  pos = 0;
  while ((pos = out.find("additional relocation overflows omitted", pos)) != std::string::npos) {
    ++omitted;
    ++pos;
  }
  EXPECT_EQ(omitted, 1u) << out;
  EXPECT_EQ(overflow_cutoff_limit, -1);

  // Unlike -1, which means the limit has been used up, -2 turns the limit off, so twelve reports
  // bring no line about omissions.
  overflow_cutoff_limit = -2;
  out = stderr_of([&] {
    for (int i = 0; i < 12; ++i) reloc_overflow(&link_info, nullptr, "far", "R_X", 0, a, sec, 0);
  });
  EXPECT_EQ(out.find("omitted"), std::string::npos) << "no limit under --verbose";
}

TEST_F(Callbacks, SetEntries) {
  lang_init();
  std::string one = link_test::assemble("tarq_cb_set", ".data\n.quad 0\n");
  link_test::link_session session;
  olib *obj = session.open(one);
  ASSERT_NE(obj, nullptr);
  olib_section *sec = olib_get_section_by_name(obj, ".data");
  ASSERT_NE(sec, nullptr);
  olib_link_hash_entry h = entry("__set", olib_link_hash_undefined);
  // The list is global. Starting from null makes the first add create the table, so the counts
  // below are exact.
  sets = nullptr;
  tarqctor_add_set_entry(&h, OLIB_RELOC_CTOR, "one", sec, 0);
  // The same hash entry selects the same table, and the new element goes at the end, so elements
  // stay in the order they were added.
  tarqctor_add_set_entry(&h, OLIB_RELOC_CTOR, "two", sec, 8);
  ASSERT_NE(sets, nullptr);
  EXPECT_EQ(sets->count, 2u);
  EXPECT_STREQ(sets->elements->name, "one");
  EXPECT_STREQ(sets->elements->next->name, "two");
  // A table holds one kind of relocation. The mismatched entry is refused with an error, so the
  // count stays at 2 and the link is marked as failed.
  std::string out = stderr_of([&] { tarqctor_add_set_entry(&h, OLIB_RELOC_32, "three", sec, 16); });
  EXPECT_EQ(out, "tarq: different relocs used in set __set\n");
  EXPECT_EQ(sets->count, 2u);
  EXPECT_EQ(config.make_executable, 0);
  sets = nullptr;
  lang_finish_tree();
  // Freeing with null releases everything on the obstack and leaves it unusable until it is
  // initialised again, so this comes last.
  _obstack_free(&stat_obstack, nullptr);
}

// The walks over the output's strings and symbols that the CTF link asks
// for: one item per call, in order, null at the end, and a new walk from
// the start after that.
TEST(CtfWalks, StringsAndSymbolsOfTheOutput) {
  elf_strtab *strtab = _olib_elf_strtab_init();
  ASSERT_NE(strtab, nullptr);
  // The add returns an index, not a byte offset. Offsets are settled by the finalize call, after
  // which the walks can turn the index in st_name into a string.
  const size_t alpha = _olib_elf_strtab_add(strtab, "alpha", false);
  const size_t beta = _olib_elf_strtab_add(strtab, "beta", false);
  _olib_elf_strtab_finalize(strtab);
  elf_sym_strtab symbols[2]{};
  symbols[0].sym.st_name = unsigned(alpha);
  symbols[0].sym.st_shndx = 1;
  symbols[0].sym.st_info = 0x12;  // global function
  symbols[0].sym.st_value = 0x1234567890;
  symbols[0].dest_index = 0;
  symbols[1].sym.st_name = unsigned(beta);
  symbols[1].sym.st_shndx = 0xfff1;
  symbols[1].sym.st_info = 0x01;  // local object
  symbols[1].sym.st_value = 8;
  symbols[1].dest_index = 1;
  // The call-backs keep their place in this argument. Both cursors start at zero and must be left
  // alone while a walk is under way.
  tarqelf_ctf_strsym_iter_arg arg{symbols, 2, strtab, 0, 0};

  // The second round reuses the same argument untouched: the call that returns null has already
  // put both cursors back to zero.
  for (int walk = 0; walk < 2; ++walk) {
    ctf_link_sym sym{};
    ASSERT_EQ(tarqelf_ctf_symbols_iter_cb(&sym, &arg), &sym) << walk;
    EXPECT_STREQ(sym.st_name, "alpha");
    EXPECT_EQ(sym.st_shndx, 1u);
    // The type is the low four bits of st_info: 0x12 gives 2 and 0x01 gives 1.
    EXPECT_EQ(sym.st_type, 2);
    EXPECT_EQ(sym.st_value, 0x34567890u) << "a 32-bit field";
    ASSERT_EQ(tarqelf_ctf_symbols_iter_cb(&sym, &arg), &sym) << walk;
    EXPECT_STREQ(sym.st_name, "beta");
    EXPECT_EQ(sym.st_shndx, 0xfff1u);
    EXPECT_EQ(sym.st_type, 1);
    EXPECT_EQ(sym.st_value, 8u);
    EXPECT_EQ(tarqelf_ctf_symbols_iter_cb(&sym, &arg), nullptr) << walk;
    EXPECT_EQ(arg.next_i, 0u);
    EXPECT_EQ(arg.next_idx, 0u);
  }

  std::vector<std::string> strings;
  uint32_t offset = 0;
  while (const char *str = tarqelf_ctf_strtab_iter_cb(&offset, &arg)) {
    uint64_t expected = 0;
    // Index 0 is the table's empty string, which the walk skips. The first string returned is
    // therefore index 1, and size() + 1 is the index of the current one.
    _olib_elf_strtab_str(strtab, strings.size() + 1, &expected);
    EXPECT_EQ(offset, expected) << str;
    strings.push_back(str);
  }
  EXPECT_EQ(strings, (std::vector<std::string>{"alpha", "beta"}));
  _olib_elf_strtab_free(strtab);
}

}  // namespace
