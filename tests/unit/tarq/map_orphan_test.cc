// Orphan placement and INSERT: where sections that no description placed
// go, what --orphan-handling and --unique do with them, and how INSERT
// moves a script's output sections into the built-in script.
#define GTEST_DONT_DEFINE_FAIL 1
#include "tests/unit/tarq/map_test_support.h"

namespace {

using map_test::line_of;
using map_test::map_link;
using map_test::write_script;

// The output section that follows `name` in the dump's section list ("" at
// the end or when missing).
std::string section_after(const std::string &dump, const std::string &name) {
  // The added space gives the last name a space behind it as well, so a search for " name "
  // matches whole names only: .data is not found inside .rodata. For "sections: .text .data " and
  // .text, at is 9, start is 16 and end is 21, which yields ".data". For the last name there is no
  // further space, and the result is "".
  std::string list = line_of(dump, "sections") + " ";
  size_t at = list.find(" " + name + " ");
  if (at == std::string::npos) return "";
  size_t start = at + name.size() + 2;
  size_t end = list.find(' ', start);
  return end == std::string::npos ? "" : list.substr(start, end - start);
}

// The dump line of the output section statement that follows the first
// one named `name`.
std::string line_after(const std::string &dump, const std::string &name) {
  std::string key = "\n" + name + ":";
  // The newline put in front lets the first line match too. It also shifts positions by one, so
  // `at` is the newline before the name in the padded string but the first character of the name
  // in dump itself. The next search therefore finds the end of the named line.
  size_t at = ("\n" + dump).find(key);
  if (at == std::string::npos) return "";
  size_t next = dump.find('\n', at);
  if (next == std::string::npos) return "";
  // If the following line has no newline, the length wraps to a huge number and substr cuts it at
  // the end of the dump.
  return dump.substr(next + 1, dump.find('\n', next + 1) - next - 1);
}

// The name of that statement.
std::string statement_after(const std::string &dump, const std::string &name) {
  std::string line = line_after(dump, name);
  // A line without a colon is returned whole, and an empty line gives "".
  return line.substr(0, line.find(':'));
}

TEST(MapOrphans, ClassesFollowTheirKind) {
  std::string obj = link_test::assemble(
      "map_orphans",
      ".globl _start\n.text\n_start: ret\n"
      ".section .rodata,\"a\"\n.byte 1\n"
      ".section .tdata,\"awT\"\n.byte 1\n"
      ".section .tbss,\"awT\",@nobits\n.zero 4\n"
      ".data\n.byte 1\n.bss\n.zero 4\n"
      ".section .comment,\"MS\",@progbits,1\n.string \"x\"\n"
      ".section .mytext,\"ax\"\nret\n"
      ".section .myro,\"a\"\n.byte 1\n"
      ".section .mydata,\"aw\"\n.byte 1\n"
      ".section .mybss,\"aw\",@nobits\n.zero 4\n"
      ".section .mytdata,\"awT\"\n.byte 1\n"
      ".section .mytbss,\"awT\",@nobits\n.zero 4\n"
      ".section .note.mine,\"a\",@note\n.p2align 2\n.word 0,0,0\n"
      ".section .mynotes,\"\"\n.byte 1\n");
  // No -T is given, so the built-in script places the standard sections and only the .my* sections
  // and .note.mine are left as orphans.
  map_test::run_result got = map_link({"-static", obj});
  ASSERT_EQ(got.status, 0) << got.errors;
  struct row {
    const char *orphan;
    const char *follows;  // the output section statement it is placed after
  };
  // The two thread-local orphans form a chain: .mytdata goes behind .tdata, and .mytbss then
  // follows .mytdata, not .tbss.
  const row rows[] = {
      {".mytext", ".text"},     {".myro", ".rodata"}, {".mytdata", ".tdata"},     {".mytbss", ".mytdata"},
      {".mydata", ".data"},     {".mybss", ".bss"},   {".mynotes", ".comment"},
  };
  for (const row &r : rows) {
    EXPECT_EQ(line_of(got.dump, r.orphan), std::string(r.orphan) + ": map_orphans.o(" + r.orphan + ")")
        << r.orphan << "\n" << got.dump;
    // Statement order and output section order are separate lists in the dump, and an orphan has
    // to be put in the right place in both.
    EXPECT_EQ(statement_after(got.dump, r.follows), r.orphan) << r.orphan << "\n" << got.dump;
    EXPECT_EQ(section_after(got.dump, r.follows), r.orphan) << r.orphan << "\n" << got.dump;
  }
  // Loaded notes go to the front, where .interp would be.
  EXPECT_EQ(line_of(got.dump, "sections").rfind("sections: .note.mine ", 0), 0u) << got.dump;
}

TEST(MapOrphans, PlacementByScript) {
  std::string a = link_test::assemble("map_orph_a",
                                      ".globl _start\n.text\n_start: ret\n"
                                      ".data\n.byte 0\n.section .rodata,\"a\"\n.byte 0\n.bss\n.zero 1\n"
                                      ".section .foo,\"a\"\n.byte 1\n"
                                      ".section .mix,\"a\"\n.byte 1\n"
                                      ".section .note.a,\"a\",@note\n.p2align 2\n.word 0,0,0\n");
  // The unique,3 suffix lets one object hold two sections named .foo, one allocated and one not.
  // The .mix here is writable while the one in map_orph_a is read-only.
  std::string b = link_test::assemble("map_orph_b",
                                      ".section .foo,\"a\"\n.byte 2\n"
                                      ".section .foo,\"\",@progbits,unique,3\n.byte 3\n"
                                      ".section .mix,\"aw\"\n.byte 2\n");
  struct row {
    const char *name;
    const char *script;
    std::vector<std::string> options;
    // (output section, its line) or ("line after X", the line of the
    // statement that follows X)
    std::vector<std::pair<std::string, std::string>> want;
  };
  // In the second row *(.nothing) matches no input, so the .foo statement is empty until the
  // orphans arrive. That script does not mention .bss either; it is an orphan placed after .data,
  // which is why .foo is looked for behind .bss.
  const row rows[] = {
      {"same name and kind share; another kind gets a section of its own",
       "SECTIONS { .text : { *(.text) } .rodata : { *(.rodata) } .data : { *(.data) } }",
       {},
       {{".foo", ".foo: map_orph_a.o(.foo) map_orph_b.o(.foo)"}}},
      {"a declared empty statement takes the orphan",
       "SECTIONS { .text : { *(.text) } .data : { *(.data) } .foo : { *(.nothing) } }",
       {},
       {{".foo", ".foo: map_orph_a.o(.foo) map_orph_b.o(.foo)"}, {"line after .bss", ".foo: map_orph_a.o(.foo) map_orph_b.o(.foo)"}}},
      {"a later writable piece makes the orphan data",
       "SECTIONS { .text : { *(.text) } .rodata : { *(.rodata) } .data : { *(.data) } .bss : { *(.bss) } }",
       {},
       {{"line after .data", ".mix: map_orph_a.o(.mix) map_orph_b.o(.mix)"}}},
      {"--unique gives every orphan its own section",
       "SECTIONS { .text : { *(.text) } }",
       {"--unique"},
       {{".foo", ".foo: map_orph_a.o(.foo)"}}},
  };
  for (const row &r : rows) {
    std::string script = write_script("map_orph.t", std::string(r.script) + "\n");
    std::vector<std::string> args = r.options;
    // The objects go last, a before b, and the pieces within an output section appear in that
    // order in the expected lines.
    for (const std::string &x : {std::string("-T"), script, a, b}) args.push_back(x);
    map_test::run_result got = map_link(args);
    EXPECT_EQ(got.status, 0) << r.name << "\n" << got.errors;
    for (const auto &[key, want] : r.want) {
      // The prefix "line after " is 11 characters long, so substr(11) leaves the section name.
      if (key.rfind("line after ", 0) == 0)
        EXPECT_EQ(line_after(got.dump, key.substr(11)), want) << r.name << "\n" << got.dump;
      else
        EXPECT_EQ(line_of(got.dump, key), want) << r.name << "\n" << got.dump;
    }
  }

  // The non-allocated .foo of map_orph_b.o has its own statement.
  std::string script = write_script("map_orph.t", "SECTIONS { .text : { *(.text) } }\n");
  map_test::run_result got = map_link({"-T", script, a, b});
  // The newlines at both ends make each search match a whole line, so the statement holding only
  // the piece from map_orph_b.o cannot be mistaken for the end of the shared one.
  size_t first = got.dump.find("\n.foo: map_orph_a.o(.foo) map_orph_b.o(.foo)\n");
  size_t second = got.dump.find("\n.foo: map_orph_b.o(.foo)\n");
  EXPECT_NE(first, std::string::npos) << got.dump;
  EXPECT_NE(second, std::string::npos) << got.dump;

  // --unique: three statements named .foo.
  got = map_link({"--unique", "-T", script, a, b});
  size_t count = 0;
  for (size_t at = got.dump.find("\n.foo:"); at != std::string::npos; at = got.dump.find("\n.foo:", at + 1)) ++count;
  EXPECT_EQ(count, 3u) << got.dump;
}

TEST(MapOrphans, Handling) {
  std::string a = link_test::assemble("map_handle", ".globl _start\n.text\n_start: ret\n"
                                                    ".section .extra,\"a\"\n.byte 1\n");
  std::string script = write_script("map_handle.t", "SECTIONS { .text : { *(.text) } }\n");
  struct row {
    const char *mode;
    int status;
    const char *message;     // expected on standard error, "" for none
    const char *extra_line;  // the line of .extra, "" when it has none
  };
  // In error mode the link fails with status 1, yet the orphan is still placed and appears in the
  // dump. Only discard leaves .extra without a line. The messages stop at the opening quote
  // because the object's path follows.
  const row rows[] = {
      {"place", 0, "", ".extra: map_handle.o(.extra)"},
      {"warn", 0, "warning: orphan section `.extra' from `", ".extra: map_handle.o(.extra)"},
      {"error", 1, "error: unplaced orphan section `.extra' from `", ".extra: map_handle.o(.extra)"},
      {"discard", 0, "", ""},
  };
  for (const row &r : rows) {
    map_test::run_result got = map_link({std::string("--orphan-handling=") + r.mode, "-T", script, a});
    EXPECT_EQ(got.status, r.status) << r.mode << "\n" << got.errors;
    // A row without a message requires that the word "orphan" does not appear in the errors at
    // all.
    if (*r.message != '\0')
      EXPECT_NE(got.errors.find(r.message), std::string::npos) << r.mode << "\n" << got.errors;
    else
      EXPECT_EQ(got.errors.find("orphan"), std::string::npos) << r.mode << "\n" << got.errors;
    EXPECT_EQ(line_of(got.dump, ".extra"), r.extra_line) << r.mode << "\n" << got.dump;
  }
  // A discarded orphan does not vanish from the dump: it is listed on the "discarded" line.
  map_test::run_result got = map_link({"--orphan-handling=discard", "-T", script, a});
  EXPECT_NE(line_of(got.dump, "discarded").find("map_handle.o(.extra)"), std::string::npos) << got.dump;
  got = map_link({"--orphan-handling=warn", "-T", script, a});
  EXPECT_NE(got.errors.find("being placed in section `.extra'"), std::string::npos) << got.errors;
}

TEST(MapInsert, MovesScriptSectionsIntoTheBuiltInScript) {
  // Left as orphans, .one would follow the code and .two the writable data, as executable and
  // writable orphans do. Finding them side by side shows that INSERT placed them.
  std::string a = link_test::assemble("map_ins", ".globl _start\n.text\n_start: ret\n"
                                                 ".section .one,\"ax\"\nret\n"
                                                 ".section .two,\"aw\"\n.byte 1\n");
  struct row {
    const char *name;
    const char *script;
    const char *anchor;  // the output section the first inserted one follows
  };
  // The BEFORE row has no anchor because what precedes .one depends on the built-in script. It is
  // checked from the other end: .data must follow .two.
  const row rows[] = {
      {"after .text", "SECTIONS { .one : { *(.one) } .two : { *(.two) } } INSERT AFTER .text;", ".text"},
      {"before .data", "SECTIONS { .one : { *(.one) } .two : { *(.two) } } INSERT BEFORE .data;", nullptr},
  };
  for (const row &r : rows) {
    std::string script = write_script("map_ins.t", std::string(r.script) + "\n");
    map_test::run_result got = map_link({"-T", script, a});
    ASSERT_EQ(got.status, 0) << r.name << "\n" << got.errors;
    EXPECT_EQ(line_of(got.dump, ".one"), ".one: map_ins.o(.one)") << r.name;
    // In both rows the inserted statements stay together and keep the order they have in the
    // script.
    EXPECT_EQ(statement_after(got.dump, ".one"), ".two") << r.name << "\n" << got.dump;
    EXPECT_EQ(section_after(got.dump, ".one"), ".two") << r.name << "\n" << got.dump;
    if (r.anchor != nullptr) {
      EXPECT_EQ(statement_after(got.dump, r.anchor), ".one") << r.name << "\n" << got.dump;
      EXPECT_EQ(section_after(got.dump, r.anchor), ".one") << r.name << "\n" << got.dump;
    } else {
      EXPECT_EQ(statement_after(got.dump, ".two"), ".data") << r.name << "\n" << got.dump;
    }
    // The built-in script still places the rest.
    EXPECT_NE(line_of(got.dump, ".text").find("map_ins.o(.text)"), std::string::npos) << r.name << "\n" << got.dump;
  }
}

}  // namespace
