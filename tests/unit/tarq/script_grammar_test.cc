// The script grammar and the statement builders: what each command leaves
// in the statement tree, memory regions, PHDRS, overlays, MRI files, and
// the syntax error message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "script_fixture.h"
#include "tarq/tarqgram.h"
#include "tarq/tarqmri.h"

namespace {

using GrammarTest = ScriptTest;

// Feeds short scripts to parse_text and then checks what the parser left behind: the statement
// tree, the region, PHDRS and input-file lists, and globals such as config and entry_symbol. Tests
// find an output section by name and filter its children down to the wild statements, so they can
// compare file patterns and section specs in script order. Parses in one test add to the same
// tree, so a test that needs an empty one calls SetUp() again between scripts. Non-fatal errors
// show up as captured stderr text and make_executable going to 0, while fatal ones are run under
// EXPECT_EXIT in a child process and leave the test's own state as it was.
lang_output_section_statement *section_named(const char *name) {
  // Constraint 0 also finds sections that carry ONLY_IF_RO or ONLY_IF_RW, but passes over those
  // whose constraint was set to -1. The final false asks for no creation, so an unknown name gives
  // null.
  return lang_output_section_statement_lookup(name, 0, false);
}

// The wild statements among a list's statements.
std::vector<lang_wild_statement *> wilds(const lang_statement_list &list) {
  // The pointers lead into the tree itself and are not copies, so they must not be used after
  // another SetUp(). Just the list's own statements are looked at; nothing nested deeper is
  // entered.
  std::vector<lang_wild_statement *> out;
  for (lang_statement_union *s : statements(list))
    if (s->header.type == lang_wild_statement_enum)
      out.push_back(&s->wild_statement);
  return out;
}

// Section names of one wild statement in list order. A spec without a name becomes "(null)", since
// a std::string must not be built from a null pointer.
std::vector<std::string> spec_names(const lang_wild_statement *w) {
  std::vector<std::string> out;
  for (lang_wildcard_list *l = w->section_list; l != nullptr; l = l->next)
    out.push_back(l->spec.name != nullptr ? l->spec.name : "(null)");
  return out;
}

// Two statements exist before a script is parsed: the marker input that first_file points to and
// the *ABS* output section. Other tests build on this count, such as EmptyOverlay, which expects
// exactly 2 statements after its parse.
TEST_F(GrammarTest, TreeAfterInit) {
  std::vector<lang_statement_union *> list = statements(statement_list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->header.type, lang_input_statement_enum);
  EXPECT_EQ(&list[0]->input_statement, first_file);
  EXPECT_EQ(list[1]->header.type, lang_output_section_statement_enum);
  EXPECT_STREQ(list[1]->output_section_statement.name, "*ABS*");
  EXPECT_EQ(abs_output_section->olib_section, olib_abs_section_ptr);
  // The same node hangs in two lists at once: the statement list, through its header, and the list
  // of output sections.
  EXPECT_EQ(lang_os_list.head, list[1]);
  EXPECT_EQ(abs_output_section->next, nullptr);
}

// One file pattern with its parenthesised names gives one wild statement, so this body yields
// three. KEEP adds no level to the tree; it just sets keep_sections on the statement it encloses.
TEST_F(GrammarTest, WildcardSpecsKeepScriptOrder) {
  // In a section description the comma is a name character: names are
  // separated by blanks.
  parse_text("SECTIONS { .text : { *(.text .text.*) foo.o(.a .b) KEEP(*(.init)) } }");
  lang_output_section_statement *os = section_named(".text");
  ASSERT_NE(os, nullptr);
  std::vector<lang_wild_statement *> w = wilds(os->children);
  ASSERT_EQ(w.size(), 3u);
  // A file pattern of plain * is stored as a null filename, meaning any file, and not as the
  // string "*".
  EXPECT_EQ(w[0]->filename, nullptr);
  EXPECT_EQ(spec_names(w[0]), (std::vector<std::string>{".text", ".text.*"}));
  EXPECT_FALSE(w[0]->keep_sections);
  EXPECT_STREQ(w[1]->filename, "foo.o");
  EXPECT_EQ(spec_names(w[1]), (std::vector<std::string>{".a", ".b"}));
  EXPECT_EQ(w[2]->filename, nullptr);
  EXPECT_EQ(spec_names(w[2]), (std::vector<std::string>{".init"}));
  EXPECT_TRUE(w[2]->keep_sections);
  // The plain name foo.o is what sets this flag. SetUp clears it after lang_init, so a true value
  // here must come from the parse.
  EXPECT_TRUE(lang_has_input_file);
}

// A file name with wildcard characters may match nothing, so unlike foo.o in the test above it
// does not show that the link has an input.
TEST_F(GrammarTest, WildcardFileNamesDoNotCountAsInputs) {
  parse_text("SECTIONS { .text : { *crt*.o(.text) } }");
  EXPECT_FALSE(lang_has_input_file);
}

// The spec text is placed between "*(" and ")", and kind is the sort expected on the first section
// spec.
struct SortRow {
  const char *spec;
  lang_sort_kind kind;
};

// For nested sorts the outer key comes first: name around alignment gives
// lang_sort_by_name_alignment, and the reverse nesting gives lang_sort_by_alignment_name. The same
// key given twice collapses to the single sort. SORT is another spelling of SORT_BY_NAME.
TEST_F(GrammarTest, SortKinds) {
  const SortRow rows[] = {
      {".data", lang_sort_unsorted},
      {"SORT(.ctors.*)", lang_sort_by_name},
      {"SORT_BY_NAME(.d)", lang_sort_by_name},
      {"SORT_BY_ALIGNMENT(.d)", lang_sort_by_alignment},
      {"SORT_NONE(.d)", lang_sort_by_none},
      {"SORT_BY_NAME(SORT_BY_ALIGNMENT(.d))", lang_sort_by_name_alignment},
      {"SORT_BY_NAME(SORT_BY_NAME(.d))", lang_sort_by_name},
      {"SORT_BY_ALIGNMENT(SORT_BY_NAME(.data*))", lang_sort_by_alignment_name},
      {"SORT_BY_ALIGNMENT(SORT_BY_ALIGNMENT(.d))", lang_sort_by_alignment},
      {"SORT_BY_INIT_PRIORITY(.init_array.*)", lang_sort_by_init_priority},
  };
  for (const SortRow &row : rows) {
    // Without a new tree each row would add its wild statement to the .o section of the rows
    // before it, and the size check would find 2 on the second row.
    SetUp();
    std::string script = std::string("SECTIONS { .o : { *(") + row.spec + ") } }";
    parse_text(script.c_str());
    std::vector<lang_wild_statement *> w = wilds(section_named(".o")->children);
    ASSERT_EQ(w.size(), 1u) << row.spec;
    EXPECT_EQ(w[0]->section_list->spec.sorted, row.kind) << row.spec;
  }
}

// A sort around the file pattern is kept on the wild statement, apart from the sort of its section
// specs. SORT_NONE is accepted around a file name but leaves filenames_sorted false.
TEST_F(GrammarTest, SortedFileNames) {
  parse_text("SECTIONS { .o : { SORT(*)(.a) SORT_NONE(x.o)(.b) } }");
  std::vector<lang_wild_statement *> w = wilds(section_named(".o")->children);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(w[0]->filenames_sorted);
  EXPECT_EQ(w[0]->filename, nullptr);
  EXPECT_FALSE(w[1]->filenames_sorted);
}

// The place of EXCLUDE_FILE decides where its list is stored. Ahead of the file pattern it belongs
// to the whole wild statement; inside the parentheses it belongs to the one section spec that
// follows it. In each case the other list must stay null.
TEST_F(GrammarTest, ExcludeFileForFileOrSection) {
  parse_text("SECTIONS { .ctors : { EXCLUDE_FILE(*crtend.o *other.o) *(.ctors) *(EXCLUDE_FILE(*crtend.o) .dtors) } }");
  std::vector<lang_wild_statement *> w = wilds(section_named(".ctors")->children);
  ASSERT_EQ(w.size(), 2u);
  ASSERT_NE(w[0]->exclude_name_list, nullptr);
  EXPECT_STREQ(w[0]->exclude_name_list->name, "*other.o");  // newest first
  EXPECT_STREQ(w[0]->exclude_name_list->next->name, "*crtend.o");
  EXPECT_EQ(w[0]->section_list->spec.exclude_name_list, nullptr);
  EXPECT_EQ(w[1]->exclude_name_list, nullptr);
  ASSERT_NE(w[1]->section_list->spec.exclude_name_list, nullptr);
  EXPECT_STREQ(w[1]->section_list->spec.exclude_name_list->name, "*crtend.o");
}

// The & separates the entries of the list and is not stored. The two flags are kept by name in
// script order, so this test involves no numeric flag values.
TEST_F(GrammarTest, InputSectionFlags) {
  parse_text("SECTIONS { .o : { INPUT_SECTION_FLAGS(SHF_ALLOC & !SHF_WRITE) *(.d) } }");
  std::vector<lang_wild_statement *> w = wilds(section_named(".o")->children);
  ASSERT_EQ(w.size(), 1u);
  olib_flag_info *flags = w[0]->section_flag_list;
  ASSERT_NE(flags, nullptr);
  ASSERT_EQ(flags->flag_list_count, 2u);
  EXPECT_STREQ(flags->flag_list[0].name, "SHF_ALLOC");
  // A plain flag is stored with 0 here and a flag written with ! with 1, so the field tells a
  // negated entry from a plain one.
  EXPECT_EQ(flags->flag_list[0].with, 0u);
  EXPECT_STREQ(flags->flag_list[1].name, "SHF_WRITE");
  EXPECT_EQ(flags->flag_list[1].with, 1u);
}

// Uses almost every optional part of an output section header and trailer at once. Giving both
// AT(0x8000) and AT>flash is reported as an error, but the parse goes on and stores both, which is
// why load_base and lma_region can each be checked below. The second region also covers the short
// forms o and l for ORIGIN and LENGTH.
TEST_F(GrammarTest, OutputSectionDescription) {
  testing::internal::CaptureStderr();
  parse_text(
      "MEMORY { rom : ORIGIN = 0, LENGTH = 1M flash : o = 0x100000, l = 1M }\n"
      "SECTIONS { .text 0x1000 (NOLOAD) : AT(0x8000) ALIGN(16) SUBALIGN(4) { *(.text) } >rom AT>flash :text =0x90 }");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("section has both a load address and a load region"), std::string::npos) << err;
  lang_output_section_statement *os = section_named(".text");
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(exp_get_vma(os->addr_tree, 0, nullptr), 0x1000u);
  EXPECT_EQ(os->sectype, noload_section);
  // NOLOAD is recorded twice, as the section type and as a section flag, and the two must agree.
  EXPECT_EQ(os->flags, static_cast<uint32_t>(SEC_NEVER_LOAD));
  EXPECT_EQ(exp_get_vma(os->load_base, 0, nullptr), 0x8000u);
  EXPECT_EQ(exp_get_vma(os->section_alignment, 0, nullptr), 16u);
  EXPECT_EQ(exp_get_vma(os->subsection_alignment, 0, nullptr), 4u);
  ASSERT_NE(os->region, nullptr);
  EXPECT_STREQ(os->region->name_list.name, "rom");
  ASSERT_NE(os->lma_region, nullptr);
  EXPECT_STREQ(os->lma_region->name_list.name, "flash");
  ASSERT_NE(os->phdrs, nullptr);
  EXPECT_STREQ(os->phdrs->name, "text");
  ASSERT_NE(os->fill, nullptr);
  // The fill width follows the hex digits as written: the two digits of 0x90 make one byte.
  // FILL(0x0102) in DataFillAndAttributes has four digits and makes two.
  EXPECT_EQ(os->fill->size, 1u);
  EXPECT_EQ(os->fill->data[0], 0x90);
  EXPECT_EQ(os->constraint, 0);
}

// A missing type and empty parentheses both mean a normal section. DSECT, COPY, INFO and OVERLAY
// all end up as the one type noalloc_section, so the tree no longer tells them apart.
TEST_F(GrammarTest, SectionTypes) {
  const std::pair<const char *, lang_section_type> rows[] = {
      {"", normal_section},          {"()", normal_section},      {"(NOLOAD)", noload_section},
      {"(DSECT)", noalloc_section},  {"(COPY)", noalloc_section}, {"(INFO)", noalloc_section},
      {"(OVERLAY)", noalloc_section},
  };
  for (const auto &[type, expected] : rows) {
    SetUp();
    std::string script = std::string("SECTIONS { .s ") + type + " : { } }";
    parse_text(script.c_str());
    EXPECT_EQ(section_named(".s")->sectype, expected) << type;
  }
}

// With AT>flash but no >region, the load region serves as the run region too, so both pointers
// name the same object. This is no error, hence make_executable stays 1.
TEST_F(GrammarTest, LoadRegionAloneIsAlsoTheRunRegion) {
  testing::internal::CaptureStderr();
  parse_text("MEMORY { flash : ORIGIN = 0, LENGTH = 1K } SECTIONS { .d : { } AT>flash }");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(section_named(".d")->region, section_named(".d")->lma_region);
  EXPECT_EQ(config.make_executable, 1);
}

// The message does not stop the parser: parse_text still requires yyparse to return 0. The failure
// is carried by make_executable alone, which drops from the 1 set in SetUp to 0.
TEST_F(GrammarTest, LoadAddressAndLoadRegionTogetherFailTheLink) {
  testing::internal::CaptureStderr();
  parse_text("MEMORY { flash : ORIGIN = 0, LENGTH = 1K } SECTIONS { .d : AT(0x100) { } AT>flash }");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("section has both a load address and a load region"), std::string::npos) << err;
  EXPECT_EQ(config.make_executable, 0);
}

// A repeated name without a constraint reopens the existing statement. Its contents are appended,
// giving two wild statements, while the address 0x200 of the second description is ignored in
// favour of 0x100. The last check shows that no second .data statement was made.
TEST_F(GrammarTest, SecondDescriptionKeepsTheFirstAddress) {
  parse_text("SECTIONS { .data 0x100 : { *(.a) } .data 0x200 : { *(.b) } }");
  lang_output_section_statement *os = section_named(".data");
  EXPECT_EQ(exp_get_vma(os->addr_tree, 0, nullptr), 0x100u);
  EXPECT_EQ(wilds(os->children).size(), 2u);
  EXPECT_EQ(next_matching_output_section_statement(os, 0), nullptr);
}

// Differing constraints keep sections of the same name apart, so .data exists twice here. Lookup
// with a given constraint finds its own statement, and lookup with 0 takes the first one still in
// use.
TEST_F(GrammarTest, ConstraintsAndSpecialStatements) {
  parse_text("SECTIONS { .data : ONLY_IF_RO { } .data : ONLY_IF_RW { } }");
  lang_output_section_statement *ro = lang_output_section_statement_lookup(".data", ONLY_IF_RO, false);
  lang_output_section_statement *rw = lang_output_section_statement_lookup(".data", ONLY_IF_RW, false);
  ASSERT_NE(ro, nullptr);
  ASSERT_NE(rw, nullptr);
  EXPECT_NE(ro, rw);
  EXPECT_EQ(section_named(".data"), ro);
  // A constraint of -1 marks a section as dropped. Lookup then passes over the first .data and
  // finds the second, without either being unlinked.
  ro->constraint = -1;
  EXPECT_EQ(section_named(".data"), rw);

  lang_output_section_statement *normal = lang_output_section_statement_lookup(".text", 0, true);
  // SPECIAL with creation makes a new statement on each call, even when one of that name and
  // constraint is already there.
  lang_output_section_statement *special1 = lang_output_section_statement_lookup(".text", SPECIAL, true);
  lang_output_section_statement *special2 = lang_output_section_statement_lookup(".text", SPECIAL, true);
  EXPECT_NE(special1, special2);
  // This compares pointers, not text: sections of one name share a single name string.
  EXPECT_EQ(special1->name, normal->name);
  // Two orders are at work here. The chain of equal names runs normal, special2, special1, as a
  // new entry goes in right behind the first one. The prev links checked below follow creation
  // instead: normal, special1, special2.
  EXPECT_EQ(next_matching_output_section_statement(normal, SPECIAL), special2);
  EXPECT_EQ(next_matching_output_section_statement(special2, SPECIAL), special1);
  EXPECT_EQ(next_matching_output_section_statement(special1, SPECIAL), nullptr);
  EXPECT_EQ(special1->prev, normal);
  EXPECT_EQ(special2->prev, special1);
}

// The constraint is set by hand after parsing. The walk still hands the dropped section itself to
// the callback but does not descend into it, so the assignment x = 1 is not counted.
TEST_F(GrammarTest, WalkSkipsDroppedSections) {
  parse_text("SECTIONS { .a : ONLY_IF_RO { x = 1; } }");
  section_named(".a")->constraint = -1;
  // Static counters can be used by a lambda that captures nothing. They outlive the test body, so
  // they are set to 0 before each walk.
  static int assignments;
  static int sections;
  assignments = 0;
  sections = 0;
  lang_for_each_statement([](lang_statement_union *s) {
    if (s->header.type == lang_assignment_statement_enum)
      assignments++;
    if (s->header.type == lang_output_section_statement_enum)
      sections++;
  });
  EXPECT_EQ(assignments, 0);
  EXPECT_EQ(sections, 2);  // *ABS* and .a
}

// An address on GROUP turns into an assignment to dot in front of its sections. GROUP without one
// must add no assignment at all, so exactly one is found. The sections inside are created in both
// cases.
TEST_F(GrammarTest, GroupInSectionsWithoutAddressLeavesDotAlone) {
  parse_text("SECTIONS { GROUP : { .a : { } } GROUP 0x100 : { .b : { } } }");
  std::vector<std::string> assigned;
  for (lang_statement_union *s : statements(statement_list))
    if (s->header.type == lang_assignment_statement_enum)
      assigned.push_back(printed(s->assignment_statement.exp));
  EXPECT_EQ(assigned, (std::vector<std::string>{". = 0x100"}));
  EXPECT_NE(section_named(".a"), nullptr);
  EXPECT_NE(section_named(".b"), nullptr);
}

// The nine statements follow script order, so the list index identifies the command. The lone
// semicolon adds no statement, and ASSERT is stored as an assignment statement whose expression is
// an assert node.
TEST_F(GrammarTest, DataFillAndAttributes) {
  parse_text(
      "SECTIONS { .d : { BYTE(1) SHORT(2) LONG(3) QUAD(4) SQUAD(5) FILL(0x0102) CONSTRUCTORS "
      "CREATE_OBJECT_SYMBOLS ; ASSERT(1, \"m\"); } }");
  std::vector<lang_statement_union *> list = statements(section_named(".d")->children);
  ASSERT_EQ(list.size(), 9u);
  // The order must match the script, because the loop also expects the value i + 1 from each
  // command: BYTE holds 1 and SQUAD holds 5.
  const int kinds[] = {BYTE, SHORT, LONG, QUAD, SQUAD};
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(list[i]->header.type, lang_data_statement_enum);
    EXPECT_EQ(list[i]->data_statement.type, static_cast<uint32_t>(kinds[i]));
    EXPECT_EQ(exp_get_vma(list[i]->data_statement.exp, 0, nullptr), static_cast<uint64_t>(i + 1));
  }
  ASSERT_EQ(list[5]->header.type, lang_fill_statement_enum);
  // Leading zeros count: 0x0102 has four hex digits and gives two bytes, though its value would be
  // the same when written as 0x102.
  EXPECT_EQ(list[5]->fill_statement.fill->size, 2u);
  EXPECT_EQ(list[6]->header.type, lang_constructors_statement_enum);
  EXPECT_EQ(list[7]->header.type, lang_object_symbols_statement_enum);
  EXPECT_EQ(list[8]->header.type, lang_assignment_statement_enum);
  EXPECT_EQ(list[8]->assignment_statement.exp->type.node_class, etree_assert);
  EXPECT_FALSE(constructors_sorted);
  // Clears constructors_sorted and the old .d section, so the flag found true below can only come
  // from SORT(CONSTRUCTORS).
  SetUp();
  parse_text("SECTIONS { .d : { SORT(CONSTRUCTORS) } }");
  EXPECT_TRUE(constructors_sorted);
}

TEST_F(GrammarTest, TopLevelCommands) {
  parse_text(
      "ENTRY(main) OUTPUT_FORMAT(elf64-littleaarch64) TARGET(binary) INPUT(a.o -lm AS_NEEDED(b.so)) "
      "GROUP(-lc c.o) INSERT AFTER .text NOCROSSREFS(.a .b) EXTERN(u1 u2) FORCE_COMMON_ALLOCATION");
  EXPECT_STREQ(entry_symbol.name, "main");
  EXPECT_STREQ(output_target, "elf64-littleaarch64");
  EXPECT_EQ(command_line.force_common_definition, 1);
  std::vector<std::string> inputs;
  std::vector<int> needed;
  // The chain also holds the marker input made by lang_init. It is not a real file until STARTUP
  // names one, so the real flag filters it out.
  for (lang_statement_union *f = input_file_chain.head; f != nullptr; f = f->input_statement.next_real_file)
    if (f->input_statement.flags.real) {
      inputs.push_back(f->input_statement.local_sym_name);
      needed.push_back(f->input_statement.flags.add_DT_NEEDED_for_regular);
    }
  EXPECT_EQ(inputs, (std::vector<std::string>{"a.o", "-lm", "b.so", "-lc", "c.o"}));
  // Parallel to the list of names: AS_NEEDED marks b.so alone. The setting must end with its
  // closing parenthesis, so the -lc and c.o that follow are back at 0, as is the global
  // input_flags checked next.
  EXPECT_EQ(needed, (std::vector<int>{0, 0, 1, 0, 0}));
  EXPECT_EQ(input_flags.add_DT_NEEDED_for_regular, 0u);
  ASSERT_NE(nocrossref_list, nullptr);
  EXPECT_STREQ(nocrossref_list->list->name, ".a");
  EXPECT_STREQ(nocrossref_list->list->next->name, ".b");
  EXPECT_TRUE(link_info.notice_all);
  ASSERT_NE(entry_symbol.next, nullptr);
  // EXTERN names are put at the front of the chain that starts behind entry_symbol, so u2 comes
  // before u1. The entry symbol itself stays at the head.
  EXPECT_STREQ(entry_symbol.next->name, "u2");
  EXPECT_STREQ(entry_symbol.next->next->name, "u1");
  bool saw_group = false;
  bool saw_insert = false;
  for (lang_statement_union *s : statements(statement_list)) {
    saw_group |= s->header.type == lang_group_statement_enum;
    if (s->header.type == lang_insert_statement_enum) {
      saw_insert = true;
      EXPECT_STREQ(s->insert_statement.where, ".text");
      EXPECT_FALSE(s->insert_statement.is_before);
    }
  }
  EXPECT_TRUE(saw_group);
  EXPECT_TRUE(saw_insert);
}

// The true argument marks the entry as given on the command line, and a later ENTRY in a script
// cannot replace it. Among script commands alone, the last ENTRY wins. SetUp() between the two
// cases clears entry_from_cmdline, without which "start" would stay.
TEST_F(GrammarTest, CommandLineEntryWins) {
  lang_add_entry("start", true);
  parse_text("ENTRY(main)");
  EXPECT_STREQ(entry_symbol.name, "start");
  SetUp();
  parse_text("ENTRY(a) ENTRY(b)");
  EXPECT_STREQ(entry_symbol.name, "b");
}

// With three names the endianness chooses among default, big and little, in that order. The
// fixture does not assign command_line.endian, so the test puts it back to ENDIAN_UNSET by hand.
TEST_F(GrammarTest, OutputFormatByEndianness) {
  command_line.endian = ENDIAN_LITTLE;
  parse_text("OUTPUT_FORMAT(\"def\", \"big\", \"little\")");
  EXPECT_STREQ(output_target, "little");
  command_line.endian = ENDIAN_UNSET;
}

// A colon in front of a library name means that the rest is the exact file name, so no lib prefix
// or suffix is added. A lone colon has no rest and is taken as an ordinary library name.
TEST_F(GrammarTest, LibraryInputs) {
  lang_input_statement *full = lang_add_input_file(":libfoo.a", lang_input_file_is_l_enum, nullptr);
  EXPECT_STREQ(full->filename, "libfoo.a");
  EXPECT_STREQ(full->local_sym_name, "-l:libfoo.a");
  EXPECT_TRUE(full->flags.full_name_provided);
  EXPECT_TRUE(full->flags.maybe_archive);
  lang_input_statement *colon = lang_add_input_file(":", lang_input_file_is_l_enum, nullptr);
  EXPECT_STREQ(colon->filename, ":");
  EXPECT_FALSE(colon->flags.full_name_provided);
}

TEST_F(GrammarTest, SysrootedInputs) {
  // Root and name are joined by one separator, whichever side has it.
  const struct {
    const char *root, *script, *first, *second;
  } rows[] = {
      {"/sr", "INPUT(=/lib/crt1.o $SYSROOT/lib/crti.o)", "/sr/lib/crt1.o", "/sr/lib/crti.o"},
      {"/sr", "INPUT(=lib/crt1.o $SYSROOTlib/crti.o)", "/sr/lib/crt1.o", "/sr/lib/crti.o"},
      {"/sr/", "INPUT(=/lib/crt1.o =lib/crti.o)", "/sr/lib/crt1.o", "/sr/lib/crti.o"},
      {"", "INPUT(=lib/crt1.o =/lib/crti.o)", "lib/crt1.o", "/lib/crti.o"},
  };
  const char *saved = tarq_sysroot;
  // Stays set while the scripts are parsed, as if they came from inside the sysroot. Even so, a
  // file whose name was already joined with the root must not carry the flag itself, or the root
  // could be added twice.
  input_flags.sysrooted = 1;
  // No SetUp() between the rows on purpose: each script adds two files to the same chain. Row i
  // therefore owns entries 2 * i and 2 * i + 1, so row 2 is checked at 4 and 5.
  for (const auto &row : rows) {
    tarq_sysroot = row.root;
    parse_text(row.script);
  }
  input_flags.sysrooted = 0;
  tarq_sysroot = saved;
  // By now tarq_sysroot has its old value again, so the names checked below must have been joined
  // during the parse.
  std::vector<lang_input_statement *> found;
  for (lang_statement_union *f = input_file_chain.head; f != nullptr; f = f->input_statement.next_real_file)
    if (f->input_statement.flags.real)
      found.push_back(&f->input_statement);
  ASSERT_EQ(found.size(), 2 * std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(std::string("root \"") + rows[i].root + "\" " + rows[i].script);
    EXPECT_STREQ(found[2 * i]->filename, rows[i].first);
    EXPECT_FALSE(found[2 * i]->flags.sysrooted);
    EXPECT_STREQ(found[2 * i + 1]->filename, rows[i].second);
  }
}

// While current_input_file is set, a relative name gets that file's directory as an extra place to
// search. A path without a slash gives ".", and an absolute name needs no search, so its path
// stays null.
TEST_F(GrammarTest, RelativeInputsOfAnInputScriptSearchItsDirectory) {
  current_input_file = "dir/sub/libx.so";
  lang_input_statement *p = lang_add_input_file("y.so", lang_input_file_is_search_file_enum, nullptr);
  EXPECT_STREQ(p->extra_search_path, "dir/sub");
  current_input_file = "libx.so";
  p = lang_add_input_file("y.so", lang_input_file_is_search_file_enum, nullptr);
  EXPECT_STREQ(p->extra_search_path, ".");
  p = lang_add_input_file("/abs/y.so", lang_input_file_is_search_file_enum, nullptr);
  EXPECT_EQ(p->extra_search_path, nullptr);
  // The fixture does not assign this pointer, so it is cleared here to keep the directory from
  // reaching inputs added by later tests.
  current_input_file = nullptr;
}

// Commas and colons both separate names. Each name is put at the front of the list, so it reads
// backwards. The list is cleared before and after because the fixture leaves it alone.
TEST_F(GrammarTest, ExcludedLibs) {
  excluded_libs = nullptr;
  add_excluded_libs("a.a,b.a:c.a");
  std::vector<std::string> names;
  for (excluded_lib *e = excluded_libs; e != nullptr; e = e->next)
    names.push_back(e->name);
  EXPECT_EQ(names, (std::vector<std::string>{"c.a", "b.a", "a.a"}));
  excluded_libs = nullptr;
}

struct RegionFlagsRow {
  const char *attributes;
  uint32_t flags;
  uint32_t not_flags;
};

// An exclamation mark sends the letters after it to not_flags: (rw!x) requires read-only and data
// and rejects code. Letters work in either case, and l and i together add just SEC_LOAD.
TEST_F(GrammarTest, MemoryAttributes) {
  const RegionFlagsRow rows[] = {
      {"(rx)", SEC_READONLY | SEC_CODE, 0},
      {"(!w)", 0, SEC_DATA},
      {"(rw!x)", SEC_READONLY | SEC_DATA, SEC_CODE},
      {"(ali)", SEC_ALLOC | SEC_LOAD, 0},
      {"(AWX)", SEC_ALLOC | SEC_DATA | SEC_CODE, 0},
  };
  for (const RegionFlagsRow &row : rows) {
    SetUp();
    std::string script = std::string("MEMORY { rom ") + row.attributes + " : ORIGIN = 0x10, LENGTH = 4K }";
    parse_text(script.c_str());
    // SetUp() emptied the region list, so its head is the region of this row.
    lang_memory_region *r = lang_memory_region_list;
    ASSERT_NE(r, nullptr) << row.attributes;
    EXPECT_EQ(r->flags, row.flags) << row.attributes;
    EXPECT_EQ(r->not_flags, row.not_flags) << row.attributes;
    EXPECT_EQ(exp_get_vma(r->origin_exp, 0, nullptr), 0x10u);
    EXPECT_EQ(exp_get_vma(r->length_exp, 0, nullptr), 4096u);
  }
  SetUp();
  // The message shows the character and its code; 113 is the ASCII value of q.
  EXPECT_EXIT(parse_text("MEMORY { rom (q) : ORIGIN = 0, LENGTH = 1 }"), ::testing::ExitedWithCode(1),
              "invalid character q \\(113\\) in flags");
}

// An alias is a further name for the same region object, not a copy. The exit checks run in child
// processes, so each starts with rom and text_region defined as the first parse left them. An
// alias may not reuse another alias or a region's own name, and its target must exist and not be
// the default region.
TEST_F(GrammarTest, RegionAliases) {
  parse_text("MEMORY { rom : ORIGIN = 0, LENGTH = 1K } REGION_ALIAS(\"text_region\", rom)");
  EXPECT_EQ(lang_memory_region_lookup("text_region", false), lang_memory_region_list);
  EXPECT_EXIT(parse_text("REGION_ALIAS(\"text_region\", rom)"), ::testing::ExitedWithCode(1),
              "redefinition of memory region alias `text_region'");
  EXPECT_EXIT(parse_text("REGION_ALIAS(\"rom\", rom)"), ::testing::ExitedWithCode(1),
              "redefinition of memory region alias `rom'");
  EXPECT_EXIT(parse_text("REGION_ALIAS(\"x\", nowhere)"), ::testing::ExitedWithCode(1),
              "memory region `nowhere' for alias `x' does not exist");
  EXPECT_EXIT(parse_text("REGION_ALIAS(\"x\", \"*default*\")"), ::testing::ExitedWithCode(1),
              "alias for default memory region");
}

// Lookup never returns null here: an unknown region is reported and then created with origin 0 and
// the largest possible length. The second call passes true, as a declaration does, and so warns
// that the name is already there.
TEST_F(GrammarTest, UndeclaredRegionWarnsAndIsCreated) {
  testing::internal::CaptureStderr();
  lang_memory_region *r = lang_memory_region_lookup("ram", false);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("warning: memory region `ram' not declared"), std::string::npos) << err;
  EXPECT_EQ(r->origin, 0u);
  EXPECT_EQ(r->length, UINT64_MAX);
  testing::internal::CaptureStderr();
  lang_memory_region_lookup("ram", true);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("warning: redeclaration of memory region `ram'"), std::string::npos) << err;
}

TEST_F(GrammarTest, Phdrs) {
  testing::internal::CaptureStderr();
  parse_text("PHDRS { text PT_LOAD FILEHDR PHDRS FLAGS(5) AT(0x10) AT(0x20); data 0x6474e551; bad PT_FOO; }");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(lang_phdr_list, nullptr);
  lang_phdr *text = lang_phdr_list;
  EXPECT_STREQ(text->name, "text");
  // PT_LOAD is 1 in the ELF format. The type can also be given as an integer, which is stored
  // unchanged, as the data segment shows.
  EXPECT_EQ(text->type, 1u);
  EXPECT_TRUE(text->filehdr);
  EXPECT_TRUE(text->phdrs);
  EXPECT_EQ(exp_get_vma(text->flags, 0, nullptr), 5u);
  EXPECT_EQ(exp_get_vma(text->at, 0, nullptr), 0x10u);  // the first AT written wins
  EXPECT_EQ(text->next->type, 0x6474e551u);
  // An unknown type name is reported and stored as 0. The header still joins the list, and the
  // link is failed through make_executable.
  EXPECT_EQ(text->next->next->type, 0u);
  EXPECT_NE(err.find("test.t:1: unknown phdr type `PT_FOO' (try integer literal)"), std::string::npos) << err;
  EXPECT_EQ(config.make_executable, 0);
}

// FILEHDR takes no value and FLAGS needs one. Both mistakes must be reported by one parse, so the
// first must not end the reading of the PHDRS block.
TEST_F(GrammarTest, PhdrsSyntaxErrors) {
  testing::internal::CaptureStderr();
  parse_text("PHDRS { a PT_LOAD FILEHDR(1) ; b PT_LOAD FLAGS; }");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PHDRS syntax error at `FILEHDR'"), std::string::npos) << err;
  EXPECT_NE(err.find("PHDRS syntax error at `FLAGS'"), std::string::npos) << err;
}

// Two plain PT_LOAD headers come before the one with FILEHDR, so a report per earlier header would
// print the message twice. The second search starts one character after the first hit to catch
// that.
TEST_F(GrammarTest, FileHeaderAfterPlainLoadSegmentsIsReportedOnce) {
  testing::internal::CaptureStderr();
  parse_text("PHDRS { a PT_LOAD; b PT_LOAD; text PT_LOAD FILEHDR; }");
  std::string err = testing::internal::GetCapturedStderr();
  const std::string message = "PHDRS and FILEHDR are not supported when prior PT_LOAD headers lack them";
  size_t first = err.find(message);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(message, first + 1), std::string::npos) << err;
  EXPECT_EQ(config.make_executable, 0);
}

// The first member carries the overlay's address and load address. Later members refer back to it,
// and each member gets a pair of PROVIDE symbols around its load image. The NOCROSSREFS list holds
// the members in script order.
TEST_F(GrammarTest, Overlay) {
  parse_text("SECTIONS { OVERLAY 0x1000 : NOCROSSREFS AT(0x4000) { .ov1 { *(.a) } .ov-2 { *(.b) } } >rom }");
  lang_output_section_statement *ov1 = section_named(".ov1");
  lang_output_section_statement *ov2 = section_named(".ov-2");
  ASSERT_NE(ov1, nullptr);
  ASSERT_NE(ov2, nullptr);
  EXPECT_EQ(ov1->sectype, first_overlay_section);
  EXPECT_EQ(ov2->sectype, overlay_section);
  EXPECT_EQ(exp_get_vma(ov1->load_base, 0, nullptr), 0x4000u);
  EXPECT_EQ(ov2->load_base, nullptr);
  EXPECT_EQ(printed(ov2->addr_tree), "ADDR (.ov1)");
  EXPECT_TRUE(ov2->update_dot);
  // After the overlay, dot must lie beyond its longest member, since all members start at the same
  // address. With sizes 0x10 and 0x30 it would move to ADDR (.ov1) + 0x30.
  EXPECT_EQ(printed(ov2->update_dot_tree), ". = (ADDR (.ov1) + MAX (SIZEOF (.ov1), SIZEOF (.ov-2)))");
  EXPECT_STREQ(ov1->region->name_list.name, "rom");
  std::vector<std::string> provided;
  for (lang_statement_union *s : statements(statement_list))
    if (s->header.type == lang_assignment_statement_enum)
      provided.push_back(printed(s->assignment_statement.exp));
  // Symbol names drop the characters that a C identifier cannot hold, so .ov-2 becomes ov2. The
  // section names inside the expressions stay as written.
  EXPECT_EQ(provided, (std::vector<std::string>{
                          "PROVIDE (__load_start_ov1 = LOADADDR (.ov1))",
                          "PROVIDE (__load_stop_ov1 = (LOADADDR (.ov1) + SIZEOF (.ov1)))",
                          "PROVIDE (__load_start_ov2 = LOADADDR (.ov-2))",
                          "PROVIDE (__load_stop_ov2 = (LOADADDR (.ov-2) + SIZEOF (.ov-2)))",
                      }));
  ASSERT_NE(nocrossref_list, nullptr);
  EXPECT_STREQ(nocrossref_list->list->name, ".ov1");
  EXPECT_STREQ(nocrossref_list->list->next->name, ".ov-2");
}

// No members means no sections, symbols or move of dot: the count is the same 2 as after
// lang_init.
TEST_F(GrammarTest, EmptyOverlay) {
  parse_text("SECTIONS { OVERLAY : { } }");
  EXPECT_EQ(statements(statement_list).size(), 2u);
}

// Blanks and commas around a feature name are skipped, also at both ends of the string. An unknown
// name fails the link but does not stop the parse.
TEST_F(GrammarTest, Features) {
  parse_text("TARQ_FEATURE(\" ,sane_expr ,\")");
  EXPECT_EQ(config.sane_expr, 1);
  testing::internal::CaptureStderr();
  parse_text("TARQ_FEATURE(FOO)");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unknown feature `FOO'"), std::string::npos) << err;
  EXPECT_EQ(config.make_executable, 0);
}

// STARTUP fills in the marker input at the head of the list instead of adding a file, which keeps
// it first in link order. A second one has no place to go and is fatal.
TEST_F(GrammarTest, MultipleStartupFiles) {
  parse_text("STARTUP(crt0.o)");
  EXPECT_STREQ(first_file->filename, "crt0.o");
  EXPECT_TRUE(first_file->flags.real);
  EXPECT_EXIT(parse_text("STARTUP(other.o)"), ::testing::ExitedWithCode(1), "multiple STARTUP files");
}

// The failing parse runs in a child process, so .d does not exist yet when the second script
// describes it.
TEST_F(GrammarTest, AlignWithInputAndExplicitAlign) {
  EXPECT_EXIT(parse_text("SECTIONS { .d : ALIGN(8) ALIGN_WITH_INPUT { } }"), ::testing::ExitedWithCode(1),
              "align with input and explicit align specified");
  parse_text("SECTIONS { .d : ALIGN_WITH_INPUT { } }");
  EXPECT_TRUE(section_named(".d")->align_lma_with_input);
}

// A defsym text is one assignment without a semicolon. It is appended to the tree, so it is the
// last statement.
TEST_F(GrammarTest, DefsymExpression) {
  parse_text("sym=0x10+base", input_defsym);
  lang_statement_union *last = statements(statement_list).back();
  ASSERT_EQ(last->header.type, lang_assignment_statement_enum);
  EXPECT_EQ(printed(last->assignment_statement.exp), "sym = (0x10 + base)");
}

// The surplus brace stands on the third line, which the message must name. The rest of the message
// depends on the input language. These expected texts are regular expressions, so the dot in
// test.t matches any character.
TEST_F(GrammarTest, SyntaxErrorNamesFileAndLine) {
  EXPECT_EXIT(parse_text("SECTIONS {\n  .text : {\n  } }}\n"), ::testing::ExitedWithCode(1),
              "tarq:test.t:3: syntax error\n");
  EXPECT_EXIT(parse_text("V1 { global: foo }", input_version_script), ::testing::ExitedWithCode(1),
              "tarq:test.t:1: syntax error in VERSION script\n");
  EXPECT_EXIT(parse_text("{ foo }", input_dynamic_list), ::testing::ExitedWithCode(1),
              "syntax error in dynamic list");
  EXPECT_EXIT(parse_text("ORDER (\n", input_mri_script), ::testing::ExitedWithCode(1),
              "syntax error in MRI style script");
}

TEST_F(GrammarTest, IncludeNestsAFileAndReturns) {
  // Must be a writable array, because mkdtemp replaces the six X characters in place.
  char dir[] = "/tmp/tarqscriptXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string inner = std::string(dir) + "/inner.t";
  FILE *f = std::fopen(inner.c_str(), "w");
  std::fputs("inner_sym = 2;\n", f);
  std::fclose(f);
  std::string script = "a = 1;\nINCLUDE " + inner + "\nb = 3;\n";
  parse_text(script.c_str());
  std::vector<std::string> assigned;
  for (lang_statement_union *s : statements(statement_list))
    if (s->header.type == lang_assignment_statement_enum)
      assigned.push_back(printed(s->assignment_statement.exp) + "@" +
                         std::to_string(s->assignment_statement.exp->type.lineno));
  EXPECT_EQ(assigned, (std::vector<std::string>{"a = 0x1@1", "inner_sym = 0x2@1", "b = 0x3@3"}));
  std::remove(inner.c_str());
  // rmdir needs an empty directory, so the file is removed first.
  rmdir(dir);
}

// MRI command files.

TEST_F(GrammarTest, MriLastAddressWins) {
  // Unlike SECTIONS, where the first address is kept, a later SECT replaces the earlier one. The
  // section is still built once, so .data follows it directly. The equals sign before the address
  // is optional.
  parse_text("SECT .text 0x1000\nSECT .text 0x2000\nSECT .data = 0x3000\n", input_mri_script);
  lang_output_section_statement *text = section_named(".text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(exp_get_vma(text->addr_tree, 0, nullptr), 0x2000u);
  EXPECT_EQ(text->next, section_named(".data"));
  EXPECT_EQ(text->sectype, normal_section);
}

TEST_F(GrammarTest, MriLoadSetAndAliases) {
  // ABSOLUTE limits loading to the sections it names, so .data, which is ordered but not named,
  // becomes noload. ALIAS adds .const as a second input pattern of .rdata. An alias for an unknown
  // section creates nothing.
  parse_text("ORDER .text, .data .rdata\nABSOLUTE .text\nALIAS .rdata, .const\nALIAS .nowhere, .x\n",
             input_mri_script);
  EXPECT_EQ(section_named(".text")->sectype, normal_section);
  EXPECT_EQ(section_named(".data")->sectype, noload_section);
  std::vector<lang_wild_statement *> w = wilds(section_named(".rdata")->children);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_STREQ(w[0]->section_list->spec.name, ".rdata");
  EXPECT_STREQ(w[1]->section_list->spec.name, ".const");
  EXPECT_EQ(section_named(".nowhere"), nullptr);
}

TEST_F(GrammarTest, MriCommands) {
  // Command words are accepted in lower case as well. ALIGN sets the alignment of the output
  // section and ALIGNMOD that of the input sections in it, so the two values 8 and 4 must not be
  // mixed up.
  parse_text(
      "chip 68000\nname out.s\npublic sym = 0x40\nload a.o, b.o\nbase 0x100\nsect .s 0x500\nalign .s = 8\n"
      "alignmod .s, 4\nstart main\nformat S\nextern u1, u2 u3\ncase a\nend\n",
      input_mri_script);
  EXPECT_STREQ(output_filename, "out.s");
  EXPECT_STREQ(output_target, "srec");
  EXPECT_STREQ(entry_symbol.name, "main");
  lang_output_section_statement *s = section_named(".s");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(exp_get_vma(s->section_alignment, 0, nullptr), 8u);
  EXPECT_EQ(exp_get_vma(s->subsection_alignment, 0, nullptr), 4u);
  // LOAD clears the base, BASE after it applies to the first section built.
  EXPECT_EQ(exp_get_vma(s->addr_tree, 0, nullptr), 0x100u);
  // EXTERN names end at the end of their line.
  std::vector<std::string> undefs;
  for (olib_sym_chain *u = entry_symbol.next; u != nullptr; u = u->next)
    undefs.push_back(u->name);
  // Newest first, as with EXTERN in linker scripts. The list must not take in words of the
  // following CASE line.
  EXPECT_EQ(undefs, (std::vector<std::string>{"u3", "u2", "u1"}));
}

// Unknown words are fatal in MRI files, both as a command and as the argument of FORMAT.
TEST_F(GrammarTest, MriUnknownWords) {
  EXPECT_EXIT(parse_text("foo\n", input_mri_script), ::testing::ExitedWithCode(1),
              "unrecognised keyword in MRI style script 'foo'");
  EXPECT_EXIT(parse_text("format X\n", input_mri_script), ::testing::ExitedWithCode(1), "unknown format type X");
}

TEST_F(GrammarTest, MriListSendsTheMapToStandardOutput) {
  // The fixture does not assign this field, so it is cleared here to prove that LIST sets it, and
  // again at the end so that later tests see no map file. The word after LIST is ignored.
  config.map_filename = nullptr;
  parse_text("LIST whatever\n", input_mri_script);
  ASSERT_NE(config.map_filename, nullptr);
  EXPECT_STREQ(config.map_filename, "-");
  config.map_filename = nullptr;
}

}  // namespace
