// Section mapping: which input sections each input section description
// selects, in which order they are placed, and the statements that drop
// sections or output sections.
#define GTEST_DONT_DEFINE_FAIL 1
#include "tests/unit/tarq/map_test_support.h"

namespace {

using map_test::line_of;
using map_test::map_link;
using map_test::write_script;

// map_b.o goes first on the command line, so that file order and name
// order differ.
struct inputs {
  // Paths of the assembled objects. They serve as command line arguments, and one row also writes
  // the path of a into its script as a plain file name.
  std::string a, b;
};
const inputs &objects() {
  static const inputs objs = {
      link_test::assemble("map_a",
                          ".globl _start\n"
                          ".section .text.b,\"ax\"\n.p2align 2\n_start: ret\n"
                          ".section .text.a,\"ax\"\n.p2align 3\nret\n"
                          ".section .text.c,\"ax\"\n.p2align 4\nret\n"
                          ".section .init_array.00100,\"aw\"\n.quad 0\n"
                          ".section .init_array.5,\"aw\"\n.quad 0\n"
                          ".section .ctors.00100,\"aw\"\n.quad 0\n"
                          ".section .rodata.x,\"a\"\n.byte 1\n"
                          ".section .data.w,\"aw\"\n.byte 1\n"),
      link_test::assemble("map_b",
                          ".section .text.a,\"ax\"\n.p2align 2\nret\n"
                          ".section .text.d,\"ax\"\n.p2align 5\nret\n"
                          ".section .text.z,\"ax\",@progbits,unique,1\n.p2align 2\nret\n"
                          ".section .text.z,\"ax\",@progbits,unique,2\n.p2align 2\nret\n"
                          ".section .init_array.65000,\"aw\"\n.quad 0\n"
                          ".section .rodata.y,\"a\"\n.byte 1\n"),
  };
  return objs;
}

// Each body becomes the content of a single output section .out, and the whole line of .out is
// compared, so a missing, extra or misplaced section fails the row. Unsorted specs in one
// description are served in a single walk over the files: "*(.text.a .text.b)" yields map_a.o's
// .text.b before its .text.a, because that is their order in the object.
TEST(MapSections, DescriptionsSelectAndSort) {
  const inputs &in = objects();
  struct row {
    const char *name;
    std::string body;        // the input section descriptions of .out
    // Extra command line options, put ahead of -T and the input files.
    std::vector<std::string> options;
    const char *want;        // the line of .out
  };
  // The alignments behind the expected orders are 32 for .text.d, 16 for .text.c, 8 for map_a.o's
  // .text.a and 4 for the rest. With SORT_BY_ALIGNMENT alone, the ties at 4 keep file order, so
  // map_a.o's .text.b comes last; with name as second key it moves ahead of the two .text.z. In
  // the long tail row, ".text.*text.a" needs at least 12 characters, so the 7 characters of
  // .text.a must not match by letting the literal and the tail overlap.
  const row rows[] = {
      {"plain names keep file order", "*(.text.a .text.b)", {},
       ".out: map_b.o(.text.a) map_a.o(.text.b) map_a.o(.text.a)"},
      {"simple wildcard", "*(.text.*)", {},
       ".out: map_b.o(.text.a) map_b.o(.text.d) map_b.o(.text.z) map_b.o(.text.z) map_a.o(.text.b) "
       "map_a.o(.text.a) map_a.o(.text.c)"},
      {"a plain tail after the star", "*(.text.*d .init_array.*5)", {},
       ".out: map_b.o(.text.d) map_a.o(.init_array.5)"},
      {"a tail longer than what follows the literal", "*(.text.*z .text.*text.a)", {},
       ".out: map_b.o(.text.z) map_b.o(.text.z)"},
      {"a repeated plain name is still found", "*(.text.z)", {}, ".out: map_b.o(.text.z) map_b.o(.text.z)"},
      {"a repeated plain name falls back to the file order", "*(.text.z .text.a*)", {},
       ".out: map_b.o(.text.a) map_b.o(.text.z) map_b.o(.text.z) map_a.o(.text.a)"},
      {"by name", "*(SORT(.text.*))", {},
       ".out: map_b.o(.text.a) map_a.o(.text.a) map_a.o(.text.b) map_a.o(.text.c) map_b.o(.text.d) "
       "map_b.o(.text.z) map_b.o(.text.z)"},
      {"by alignment, larger first", "*(SORT_BY_ALIGNMENT(.text.*))", {},
       ".out: map_b.o(.text.d) map_a.o(.text.c) map_a.o(.text.a) map_b.o(.text.a) map_b.o(.text.z) "
       "map_b.o(.text.z) map_a.o(.text.b)"},
      {"by name, then alignment", "*(SORT_BY_NAME(SORT_BY_ALIGNMENT(.text.*)))", {},
       ".out: map_a.o(.text.a) map_b.o(.text.a) map_a.o(.text.b) map_a.o(.text.c) map_b.o(.text.d) "
       "map_b.o(.text.z) map_b.o(.text.z)"},
      {"by alignment, then name", "*(SORT_BY_ALIGNMENT(SORT_BY_NAME(.text.*)))", {},
       ".out: map_b.o(.text.d) map_a.o(.text.c) map_a.o(.text.a) map_b.o(.text.a) map_a.o(.text.b) "
       "map_b.o(.text.z) map_b.o(.text.z)"},
      {"--sort-section=name sorts a plain description", "*(.text.*)", {"--sort-section=name"},
       ".out: map_b.o(.text.a) map_a.o(.text.a) map_a.o(.text.b) map_a.o(.text.c) map_b.o(.text.d) "
       "map_b.o(.text.z) map_b.o(.text.z)"},
      {"--sort-section=alignment adds alignment to a name sort", "*(SORT(.text.*))", {"--sort-section=alignment"},
       ".out: map_a.o(.text.a) map_b.o(.text.a) map_a.o(.text.b) map_a.o(.text.c) map_b.o(.text.d) "
       "map_b.o(.text.z) map_b.o(.text.z)"},
      {"SORT_NONE stays in file order", "*(SORT_NONE(.text.a))", {"--sort-section=name"},
       ".out: map_b.o(.text.a) map_a.o(.text.a)"},
      {"by init priority", "*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*))", {},
       ".out: map_a.o(.init_array.5) map_a.o(.init_array.00100) map_b.o(.init_array.65000) "
       "map_a.o(.ctors.00100)"},
      {"file names sorted", "SORT(*)(.text.a)", {}, ".out: map_a.o(.text.a) map_b.o(.text.a)"},
      {"file names sorted before section names", "SORT(*)(SORT(.text.[abd]))", {},
       ".out: map_a.o(.text.a) map_a.o(.text.b) map_b.o(.text.a) map_b.o(.text.d)"},
      {"file pattern", "*map_a.o(.text.a)", {}, ".out: map_a.o(.text.a)"},
      {"plain file name", in.a + "(.text.a)", {}, ".out: map_a.o(.text.a)"},
      {"EXCLUDE_FILE of a spec leaves the other specs", "*(.text.z EXCLUDE_FILE(*map_b.o) .text.a)", {},
       ".out: map_b.o(.text.z) map_b.o(.text.z) map_a.o(.text.a)"},
      {"EXCLUDE_FILE of a description", "EXCLUDE_FILE(*map_a.o) *(.text.a)", {}, ".out: map_b.o(.text.a)"},
      {"first description wins", "*(.text.a) *(SORT(.text.*))", {},
       ".out: map_b.o(.text.a) map_a.o(.text.a) map_a.o(.text.b) map_a.o(.text.c) map_b.o(.text.d) "
       "map_b.o(.text.z) map_b.o(.text.z)"},
      {"--unique sections are left to orphan placement", "*(.text.*)", {"--unique=.text.[abc]"},
       ".out: map_b.o(.text.d) map_b.o(.text.z) map_b.o(.text.z)"},
  };
  for (const row &r : rows) {
    // Every row rewrites the same script file. That works because map_link waits for its child to
    // end before it returns, so no earlier link can still be reading it.
    std::string script = write_script("map_sort.t", "SECTIONS { .out : { " + r.body + " } }\n");
    std::vector<std::string> args = r.options;
    // map_b.o before map_a.o is the file order that the expected lines rely on. The explicit
    // std::string around "-T" gives the braced list one element type, without which the loop would
    // not compile.
    for (const std::string &a : {std::string("-T"), script, in.b, in.a}) args.push_back(a);
    map_test::run_result got = map_link(args);
    // EXPECT rather than ASSERT, so that one failing row does not hide the results of the rows
    // after it.
    EXPECT_EQ(got.status, 0) << r.name << "\n" << got.errors;
    EXPECT_EQ(line_of(got.dump, ".out"), r.want) << r.name << "\n" << got.dump;
  }
}

// Names alike in their first sixteen bytes, which the section index sorts
// by the rest of the name: the second file's "_x" lies between the two
// "_y" in file order, and each description finds every section it names.
TEST(MapSections, NamesAlikeInTheirFirstSixteenBytes) {
  // The shared head is ".text.long_secti"; the names go on to 24 or 25 characters. This object
  // goes first on the command line although its file name sorts second.
  const std::string first = link_test::assemble("map_long_b", ".section .text.long_section_name_y,\"ax\"\nret\n");
  const std::string second = link_test::assemble("map_long_a",
                                                 ".globl _start\n"
                                                 ".section .text.long_section_name_x,\"ax\"\n_start: ret\n"
                                                 ".section .text.long_section_name_y,\"ax\"\nret\n"
                                                 ".section .text.long_section_name_,\"ax\"\nret\n");
  struct row {
    const char *body;
    const char *want;
  };
  // The third name is a proper prefix of the other two and must select only itself. The last row
  // asks for the same sections as the first through a wildcard, so the plain and the wildcard
  // lookup have to agree in content and order.
  const row rows[] = {
      {"*(.text.long_section_name_y)", ".out: map_long_b.o(.text.long_section_name_y) map_long_a.o(.text.long_section_name_y)"},
      {"*(.text.long_section_name_x)", ".out: map_long_a.o(.text.long_section_name_x)"},
      {"*(.text.long_section_name_)", ".out: map_long_a.o(.text.long_section_name_)"},
      {"*(.text.long_section_name_y*)",
       ".out: map_long_b.o(.text.long_section_name_y) map_long_a.o(.text.long_section_name_y)"},
  };
  for (const row &r : rows) {
    std::string script = write_script("map_long.t", std::string("SECTIONS { .out : { ") + r.body + " } }\n");
    map_test::run_result got = map_link({"-T", script, first, second});
    EXPECT_EQ(got.status, 0) << r.body << "\n" << got.errors;
    EXPECT_EQ(line_of(got.dump, ".out"), r.want) << r.body << "\n" << got.dump;
  }
}

// Pairs of names that differ in one byte of their first sixteen, and there
// in its lowest bit only, the later name in the first file: the index sorts
// by every bit of a name's head, so each description still finds the one
// section it names.
TEST(MapSections, NamesThatDifferInOneBitOfTheirHead) {
  std::vector<std::string> later, earlier;
  // Bytes 0 and 1 are the same in all names, which leaves positions 2 to 15 and thus 14 pairs. 'c'
  // is 0x63 and 'b' is 0x62, hence the single differing bit. For position 2 the pair is ".sc" and
  // ".sb", each followed by thirteen 'x'.
  for (size_t at = 2; at < 16; ++at) {
    std::string name(16, 'x');
    name[0] = '.';
    name[1] = 's';
    name[at] = 'c';
    later.push_back(name);
    name[at] = 'b';
    earlier.push_back(name);
  }
  // Only the second object defines _start; the first holds nothing but the one-byte data sections
  // added below.
  std::string first_source, second_source = ".globl _start\n.text\n_start: ret\n";
  for (const std::string &name : later) first_source += ".section " + name + ",\"a\"\n.byte 1\n";
  for (const std::string &name : earlier) second_source += ".section " + name + ",\"a\"\n.byte 2\n";
  const std::string first = link_test::assemble("map_bit_b", first_source);
  const std::string second = link_test::assemble("map_bit_a", second_source);
  std::string body;
  // Each section gets an output section of its own, .lN for the 'c' name and .eN for the 'b' name
  // of pair N, so a description that finds nothing or the wrong twin shows up in its own line of
  // the dump.
  for (size_t i = 0; i < later.size(); ++i)
    body += "  .l" + std::to_string(i) + " : { *(" + later[i] + ") }\n  .e" + std::to_string(i) + " : { *(" +
            earlier[i] + ") }\n";
  std::string script = write_script("map_bit.t", "SECTIONS {\n" + body + "}\n");
  map_test::run_result got = map_link({"-T", script, first, second});
  // One link serves all the checks below, so a failed link ends the test here instead of reporting
  // every pair as missing.
  ASSERT_EQ(got.status, 0) << got.errors;
  for (size_t i = 0; i < later.size(); ++i) {
    const std::string l = ".l" + std::to_string(i), e = ".e" + std::to_string(i);
    // The key that line_of searches for includes the colon, so ".l1" does not pick up the line of
    // ".l10".
    EXPECT_EQ(line_of(got.dump, l), l + ": map_bit_b.o(" + later[i] + ")") << later[i] << "\n" << got.dump;
    EXPECT_EQ(line_of(got.dump, e), e + ": map_bit_a.o(" + earlier[i] + ")") << earlier[i] << "\n" << got.dump;
  }
}

// Calls get_init_priority directly in the test process; no link is run.
TEST(MapSections, InitPriority) {
  struct row {
    const char *name;
    int want;
  };
  // A .ctors or .dtors number counts backwards from 65535, so .ctors.00100 gives 65535 - 100 =
  // 65435 and .dtors.65535 gives 0, while 65536 is out of range and gives -1. Other names yield
  // the number itself up to INT_MAX; one more gives -1 instead of wrapping. A missing number or
  // trailing letters also give -1. In .text.ctors.5 the name does not begin with .ctors, so the 5
  // is not reversed.
  const row rows[] = {
      {".init_array.00100", 100}, {".ctors.00100", 65435}, {".dtors.65535", 0},   {".ctors", -1},
      {".init_array", -1},        {".init_array.12a", -1}, {".ctors.65536", -1}, {".fini_array.2147483647", INT_MAX},
      {".fini_array.2147483648", -1}, {".text.ctors.5", 5},
  };
  for (const row &r : rows) EXPECT_EQ(get_init_priority(r.name), r.want) << r.name;
}

TEST(MapSections, ArchiveMembers) {
  std::string m1 = link_test::assemble("map_m1", ".globl sym1\n.section .text.m1,\"ax\"\nsym1: ret\n");
  std::string m2 = link_test::assemble("map_m2", ".globl sym2\n.section .text.m2,\"ax\"\nsym2: ret\n");
  std::string m3 = link_test::assemble("map_m3", ".globl sym3\n.section .text.m3,\"ax\"\nsym3: ret\n");
  std::string c = link_test::assemble("map_c", ".globl _start\n.section .text.c1,\"ax\"\n_start: ret\n");
  std::string lib = elf_test::temp_path("libmap.a");
  // "ar r" adds to an archive that already exists, so members left by an earlier run would
  // otherwise stay in it.
  std::remove(lib.c_str());
  std::string cmd = "llvm-ar rc " + lib + " " + m1 + " " + m2 + " " + m3;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "llvm-ar (package llvm) could not make " << lib;

  struct row {
    const char *name;
    std::string body;
    const char *want;
  };
  // A colon in a file pattern separates archive from member: nothing after it means every member,
  // nothing before it means files outside archives. A pattern without a colon can match the
  // archive itself, as the last two rows do. Members appear in archive order, m1 before m2,
  // although the options below ask for sym2 first.
  const row rows[] = {
      {"one member", "*libmap.a:map_m2.o(.text.*)", ".out: libmap.a(map_m2.o)(.text.m2)"},
      {"every loaded member", "*libmap.a:(.text.*)", ".out: libmap.a(map_m1.o)(.text.m1) libmap.a(map_m2.o)(.text.m2)"},
      {"files outside archives", ":*(.text.*)", ".out: map_c.o(.text.c1)"},
      {"a member of any archive", "*:map_m1.o(.text.*)", ".out: libmap.a(map_m1.o)(.text.m1)"},
      {"EXCLUDE_FILE of one member", "EXCLUDE_FILE(*libmap.a:map_m1.o) *(.text.*)",
       ".out: map_c.o(.text.c1) libmap.a(map_m2.o)(.text.m2)"},
      {"EXCLUDE_FILE of an archive", "*(EXCLUDE_FILE(*libmap.a) .text.*)", ".out: map_c.o(.text.c1)"},
      {"the archive's own name", lib + "(.text.*)",
       ".out: libmap.a(map_m1.o)(.text.m1) libmap.a(map_m2.o)(.text.m2)"},
  };
  for (const row &r : rows) {
    std::string script = write_script("map_ar.t", "SECTIONS { .out : { " + r.body + " } }\n");
    // map_c.o refers to none of the members, so the -u options are what load map_m1.o and
    // map_m2.o. Nothing asks for sym3, and map_m3.o therefore must not appear even under
    // "*libmap.a:".
    map_test::run_result got = map_link({"-T", script, "-u", "sym2", "-u", "sym1", c, lib});
    EXPECT_EQ(got.status, 0) << r.name << "\n" << got.errors;
    EXPECT_EQ(line_of(got.dump, ".out"), r.want) << r.name << "\n" << got.dump;
  }
}

TEST(MapSections, DiscardKeepAndConstraints) {
  const inputs &in = objects();
  struct row {
    const char *name;
    const char *script;
    std::vector<std::string> options;
    std::vector<std::string> want_lines;  // lines of the dump that must be present
    std::vector<std::string> absent;      // output sections that must be missing
  };
  // In the first row /DISCARD/ comes first and claims .text.d, so .out no longer gets it. In the
  // second, .data.w is writable, so .ro fails its constraint and both sections fall through to
  // .rw; .rodata.y alone is read-only, so .ro2 takes it and .rw2 is dropped. The discarded and
  // kept lines follow the input files, not the script: map_b.o's .rodata.y precedes map_a.o's
  // .rodata.x even though .keep sorts by name.
  const row rows[] = {
      {"/DISCARD/ drops what it matches",
       "SECTIONS { /DISCARD/ : { *(.text.d .rodata.*) } .out : { *(.text.d .text.a) } }",
       {},
       {".out: map_b.o(.text.a) map_a.o(.text.a)",
        "discarded: map_b.o(.text.d) map_b.o(.rodata.y) map_a.o(.rodata.x)"},
       {}},
      {"ONLY_IF_RO and ONLY_IF_RW choose by the inputs' flags",
       "SECTIONS { .ro : ONLY_IF_RO { *(.rodata.x .data.w) } .rw : ONLY_IF_RW { *(.rodata.x .data.w) }"
       " .ro2 : ONLY_IF_RO { *(.rodata.y) } .rw2 : ONLY_IF_RW { *(.rodata.y) } }",
       {},
       {".rw: map_a.o(.rodata.x) map_a.o(.data.w)", ".ro2: map_b.o(.rodata.y)"},
       {".ro", ".rw2"}},
      {"KEEP marks what it matches",
       "SECTIONS { .out : { KEEP(*(.text.d)) *(.text.b .text.c) } .keep : { KEEP(*(SORT(.rodata.*))) } }",
       {},
       {".out: map_b.o(.text.d) map_a.o(.text.b) map_a.o(.text.c)",
        "kept: map_b.o(.text.d) map_b.o(.rodata.y) map_a.o(.rodata.x)"},
       {}},
  };
  for (const row &r : rows) {
    std::string script = write_script("map_discard.t", std::string(r.script) + "\n");
    std::vector<std::string> args = r.options;
    for (const std::string &a : {std::string("-T"), script, in.b, in.a}) args.push_back(a);
    map_test::run_result got = map_link(args);
    EXPECT_EQ(got.status, 0) << r.name << "\n" << got.errors;
    for (const std::string &line : r.want_lines) {
      // The text before the first colon is the output section name, or the word "discarded" or
      // "kept", and line_of adds the colon again. Each wanted line thus carries its own lookup
      // key.
      std::string key = line.substr(0, line.find(':'));
      EXPECT_EQ(line_of(got.dump, key), line) << r.name << "\n" << got.dump;
    }
    // An output section whose constraint failed has no line in the dump, and line_of reports that
    // as an empty string.
    for (const std::string &name : r.absent) EXPECT_EQ(line_of(got.dump, name), "") << r.name << "\n" << got.dump;
  }
}

// INPUT_SECTION_FLAGS against the ELF section flags, also on the sorted
// path (which once placed sections without testing them).
TEST(MapSections, InputSectionFlags) {
  const inputs &in = objects();
  struct row {
    const char *name;
    const char *body;
    const char *want;     // the line of .out, "" when it gets nothing
    const char *message;  // expected on standard error, or ""
  };
  // .rodata.x and .rodata.y are allocated and read-only, .data.w is allocated and writable.
  // "!SHF_WRITE & SHF_ALLOC" therefore keeps the two .rodata sections and rejects .data.w, though
  // the description names both patterns. An unknown flag is reported but does not fail the link,
  // so that row still expects status 0.
  const row rows[] = {
      {"sorted, nothing writable", "INPUT_SECTION_FLAGS(SHF_WRITE) *(SORT(.rodata.*))", "", ""},
      {"sorted, writable", "INPUT_SECTION_FLAGS(SHF_WRITE) *(SORT(.data.*))", ".out: map_a.o(.data.w)", ""},
      {"a flag that must be clear", "INPUT_SECTION_FLAGS(!SHF_WRITE & SHF_ALLOC) *(.rodata.* .data.*)",
       ".out: map_b.o(.rodata.y) map_a.o(.rodata.x)", ""},
      {"code only", "INPUT_SECTION_FLAGS(SHF_EXECINSTR) *(.text.a .data.w)", ".out: map_b.o(.text.a) map_a.o(.text.a)",
       ""},
      {"an unknown flag takes nothing", "INPUT_SECTION_FLAGS(SHF_BOGUS) *(.text.a)", "",
       "unrecognized INPUT_SECTION_FLAG SHF_BOGUS"},
  };
  for (const row &r : rows) {
    std::string script = write_script("map_flags.t", std::string("SECTIONS { .out : { ") + r.body + " } }\n");
    map_test::run_result got = map_link({"-T", script, in.b, in.a});
    EXPECT_EQ(got.status, 0) << r.name << "\n" << got.errors;
    EXPECT_EQ(line_of(got.dump, ".out"), r.want) << r.name << "\n" << got.dump;
    // Searching for an empty message finds it at position 0, so rows without a message pass here
    // whatever was printed.
    EXPECT_NE(got.errors.find(r.message), std::string::npos) << r.name << "\n" << got.errors;
  }
}

TEST(MapSections, FatalUsesStopCleanly) {
  const inputs &in = objects();
  struct row {
    const char *name;
    const char *script;
    const char *message;
  };
  const row rows[] = {
      {"data in /DISCARD/", "SECTIONS { /DISCARD/ : { LONG(0) } }", "illegal use of `/DISCARD/' section"},
      {"assignment in /DISCARD/", "SECTIONS { /DISCARD/ : { x = 1; } }", "illegal use of `/DISCARD/' section"},
      {"/DISCARD/ in an expression", "SECTIONS { /DISCARD/ : { *(.rodata.*) } .out : { *(.text.*) } } x = SIZEOF(/DISCARD/);",
       "illegal use of `/DISCARD/' section"},
      {"INSERT after a missing section", "SECTIONS { .out : { *(.text.*) } } INSERT AFTER .nosuch;",
       ".nosuch not found for insert"},
  };
  for (const row &r : rows) {
    std::string script = write_script("map_fatal.t", std::string(r.script) + "\n");
    map_test::run_result got = map_link({"-T", script, in.b, in.a});
    // A crash would not pass as a clean stop: map_link reports a child killed by a signal as 128
    // plus the signal number, never as 1.
    EXPECT_EQ(got.status, 1) << r.name << "\n" << got.errors;
    EXPECT_NE(got.errors.find(r.message), std::string::npos) << r.name << "\n" << got.errors;
    // The child writes its dump only after mapping has returned, so an empty dump shows that the
    // link stopped before that point. Status 1 alone would not, since a link that runs through
    // with config.make_executable cleared also exits with 1.
    EXPECT_EQ(got.dump, "") << r.name;
  }
}

}  // namespace
