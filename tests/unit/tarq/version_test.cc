// Version scripts and dynamic lists: pattern kinds, matching by language
// (C++ patterns against demangled names), version registration checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script_fixture.h"

namespace {

using VersionTest = ScriptTest;

// The pattern matching a name in a head, or "" when none does.
std::string match(olib_elf_version_expr_head *head, const char *name) {
  olib_elf_version_expr *e = lang_vers_match(head, nullptr, name);
  // Only the pattern text comes back, so two entries with the same text but different language
  // masks look alike here. Tests that care about the language call lang_vers_match themselves and
  // check the mask.
  return e != nullptr ? e->pattern : "";
}

// With the last argument false the text itself decides the kind. An unescaped *, ? or [ makes a
// glob, and the text is kept as written. A backslash before such a character is dropped and the
// pattern stays literal, so foo\* becomes the literal foo*. A backslash at the very end has
// nothing to escape and is kept.
TEST_F(VersionTest, LiteralAndGlobPatterns) {
  const struct {
    const char *text;
    const char *pattern;
    bool literal;
  } rows[] = {
      {"foo", "foo", true},
      {"foo\\*", "foo*", true},
      {"a\\[b", "a[b", true},
      {"foo*", "foo*", false},
      {"f?o", "f?o", false},
      {"[ab]x", "[ab]x", false},
      {"x\\", "x\\", true},
  };
  for (const auto &row : rows) {
    olib_elf_version_expr *e = lang_new_vers_pattern(nullptr, row.text, nullptr, false);
    EXPECT_STREQ(e->pattern, row.pattern) << row.text;
    EXPECT_EQ(static_cast<bool>(e->literal), row.literal) << row.text;
    EXPECT_EQ(e->mask, 1u) << row.text;
  }
  // A true last argument overrides the text: a* is literal despite its star. The language picks
  // one mask bit regardless of case: 1 for none, 2 for C++, 4 for Java.
  EXPECT_TRUE(lang_new_vers_pattern(nullptr, "a*", nullptr, true)->literal);
  EXPECT_EQ(lang_new_vers_pattern(nullptr, "f", "c++", false)->mask, 2u);
  EXPECT_EQ(lang_new_vers_pattern(nullptr, "f", "JAVA", false)->mask, 4u);
  // An unknown language is reported, yet a usable pattern still comes back, with the mask of a
  // pattern that names no language.
  testing::internal::CaptureStderr();
  EXPECT_EQ(lang_new_vers_pattern(nullptr, "f", "Cobol", false)->mask, 1u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unknown language `Cobol' in version information"), std::string::npos) << err;
  EXPECT_EQ(config.make_executable, 0);
}

TEST_F(VersionTest, VersionScriptNodes) {
  parse_text(
      "VERS_1 { global: foo; bar*; \"quoted*\"; local: *; };\n"
      "VERS_2 { global: extern \"C++\" { ns::f*; \"ns::g()\"; }; baz; } VERS_1;\n",
      input_version_script);
  olib_elf_version_tree *v1 = link_info.version_info;
  ASSERT_NE(v1, nullptr);
  EXPECT_STREQ(v1->name, "VERS_1");
  EXPECT_EQ(v1->vernum, 1u);
  olib_elf_version_tree *v2 = v1->next;
  ASSERT_NE(v2, nullptr);
  EXPECT_STREQ(v2->name, "VERS_2");
  EXPECT_EQ(v2->vernum, 2u);
  ASSERT_NE(v2->deps, nullptr);
  // The dependency is held as a pointer to the earlier node, not as a name.
  EXPECT_EQ(v2->deps->version_needed, v1);

  EXPECT_EQ(match(&v1->globals, "foo"), "foo");
  EXPECT_EQ(match(&v1->globals, "bar_x"), "bar*");
  // Quotes make the star an ordinary character, so quotedX finds nothing among the globals. The
  // local * would take it, but match searches only the head it is given.
  EXPECT_EQ(match(&v1->globals, "quoted*"), "quoted*");
  EXPECT_EQ(match(&v1->globals, "quotedX"), "");
  EXPECT_EQ(match(&v1->locals, "anything"), "*");
  EXPECT_EQ(match(&v2->globals, "baz"), "baz");
  // C++ patterns see the demangled name; the C pattern does not.
  EXPECT_EQ(match(&v2->globals, "_ZN2ns1fEi"), "ns::f*");
  // This name demangles to ns::g(), which the quoted pattern must equal in full, while ns::f*
  // above also covers the argument list of ns::f(int).
  EXPECT_EQ(match(&v2->globals, "_ZN2ns1gEv"), "ns::g()");
  EXPECT_EQ(match(&v2->globals, "_ZN2ns1hEv"), "");
}

TEST_F(VersionTest, CxxLiteralMatchesOnlyTheDemangledForm) {
  olib_elf_version_expr *list = lang_new_vers_pattern(nullptr, "ns::f()", "C++", true);
  list = lang_new_vers_pattern(list, "ns::f()", "C", true);
  olib_elf_version_tree *node = lang_new_vers_node(list, nullptr);
  // This node is built by hand rather than parsed, so the test finalizes its head itself before
  // matching against it.
  lang_finalize_version_expr_head(&node->globals);
  olib_elf_version_expr *e = lang_vers_match(&node->globals, nullptr, "_ZN2ns1fEv");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mask, 2u);
  // The C pattern of the same text matches the name written that way.
  e = lang_vers_match(&node->globals, nullptr, "ns::f()");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mask, 1u);
}

// Finalizing regroups the list without otherwise changing its order, and drops an entry only when
// both text and mask repeat.
TEST_F(VersionTest, FinalizeOrdersLiteralsThenGlobsAndDropsDuplicates) {
  // Lists are built newest first: the last pattern named comes first.
  olib_elf_version_expr *list = nullptr;
  const struct {
    const char *text;
    const char *lang;
  } patterns[] = {{"g*", nullptr}, {"a", nullptr}, {"b", nullptr}, {"a", "C++"}, {"a", nullptr}, {"h?", nullptr}};
  for (const auto &p : patterns)
    list = lang_new_vers_pattern(list, p.text, p.lang, false);
  olib_elf_version_tree *node = lang_new_vers_node(list, nullptr);
  lang_finalize_version_expr_head(&node->globals);
  std::vector<std::string> order;
  for (olib_elf_version_expr *e = node->globals.list; e != nullptr; e = e->next)
    order.push_back(std::string(e->pattern) + "/" + std::to_string(e->mask));
  // The list goes in as h?, a/1, a/2, b/1, a/1, g*. The later a/1 is dropped, a/2 stays because
  // its mask differs, and the globs move behind the literals.
  EXPECT_EQ(order, (std::vector<std::string>{"a/1", "a/2", "b/1", "h?/1", "g*/1"}));
  // The remaining pointer marks the first glob, where the literals end.
  ASSERT_NE(node->globals.remaining, nullptr);
  EXPECT_STREQ(node->globals.remaining->pattern, "h?");
  // The head's mask joins those of its entries: 1 | 2 = 3.
  EXPECT_EQ(node->globals.mask, 3u);
}

TEST_F(VersionTest, StarMatchesWhatNoLiteralTakes) {
  parse_text("V { global: keep; local: *; };", input_version_script);
  olib_elf_version_tree *v = link_info.version_info;
  EXPECT_EQ(match(&v->globals, "keep"), "keep");
  // The locals head knows nothing of the globals, so it still answers * for keep. Any preference
  // for the literal has to come from the order in which the heads are asked.
  EXPECT_EQ(match(&v->locals, "keep"), "*");
  EXPECT_EQ(match(&v->locals, "other"), "*");
}

TEST_F(VersionTest, RegistrationErrors) {
  testing::internal::CaptureStderr();
  parse_text("V1 { foo; }; V1 { bar; }; V1 { baz; };", input_version_script);
  std::string err = testing::internal::GetCapturedStderr();
  // Three nodes give exactly three messages, which fits comparing each new tag with all earlier
  // ones: one for the second V1, two for the third.
  size_t first = err.find("duplicate version tag `V1'");
  ASSERT_NE(first, std::string::npos) << err;
  size_t second = err.find("duplicate version tag `V1'", first + 1);
  ASSERT_NE(second, std::string::npos) << err;
  size_t third = err.find("duplicate version tag `V1'", second + 1);
  ASSERT_NE(third, std::string::npos) << err;
  EXPECT_EQ(err.find("duplicate version tag `V1'", third + 1), std::string::npos) << err;

  // The fixture is set up again by hand because gtest does so only once per test, and each script
  // here must start without the nodes of the one before.
  SetUp();
  testing::internal::CaptureStderr();
  parse_text("V1 { foo; }; { bar; };", input_version_script);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("anonymous version tag cannot be combined with other version tags"), std::string::npos) << err;
  // The refused anonymous node is not linked in after V1.
  EXPECT_EQ(link_info.version_info->next, nullptr);

  SetUp();
  testing::internal::CaptureStderr();
  // A dependency must name a node that comes earlier; V2 being defined right afterwards does not
  // help.
  parse_text("V1 { foo; } V2; V2 { bar; };", input_version_script);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unable to find version dependency `V2'"), std::string::npos) << err;
  EXPECT_EQ(config.make_executable, 0);

  SetUp();
  testing::internal::CaptureStderr();
  // Duplicates are looked for across nodes and between global and local, for literals and globs
  // alike. The pattern h* appears once and must not be reported.
  parse_text("V1 { global: foo; g*; }; V2 { local: foo; g*; h*; };", input_version_script);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("duplicate expression `foo' in version information"), std::string::npos) << err;
  EXPECT_NE(err.find("duplicate expression `g*' in version information"), std::string::npos) << err;
  EXPECT_EQ(err.find("`h*'"), std::string::npos) << err;
}

// An anonymous node has an empty name, not a null one, and number 0, while named nodes count from
// 1.
TEST_F(VersionTest, AnonymousVersion) {
  parse_text("{ global: a; local: *; };", input_version_script);
  ASSERT_NE(link_info.version_info, nullptr);
  EXPECT_STREQ(link_info.version_info->name, "");
  EXPECT_EQ(link_info.version_info->vernum, 0u);
}

TEST_F(VersionTest, VersionCommandInALinkerScript) {
  parse_text("VERSION { V3 { global: x; }; } SECTIONS { }");
  ASSERT_NE(link_info.version_info, nullptr);
  EXPECT_STREQ(link_info.version_info->name, "V3");
}

// Without a colon, local does not switch to the local patterns, so it and the extern after it stay
// among the globals as plain names.
TEST_F(VersionTest, WordsOfTheNodeSyntaxAsNames) {
  parse_text("V { global: global; local; extern; };", input_version_script);
  olib_elf_version_tree *v = link_info.version_info;
  EXPECT_EQ(match(&v->globals, "global"), "global");
  EXPECT_EQ(match(&v->globals, "local"), "local");
  EXPECT_EQ(match(&v->globals, "extern"), "extern");
}

TEST_F(VersionTest, DynamicLists) {
  // Both brace blocks add to the same list, so one head answers for the C and the C++ patterns.
  parse_text("{ foo; bar*; };\n{ extern \"C++\" { \"ns::v\"; }; };", input_dynamic_list);
  olib_elf_dynamic_list *list = link_info.dynamic_list;
  ASSERT_NE(list, nullptr);
  lang_finalize_version_expr_head(&list->head);
  EXPECT_EQ(match(&list->head, "foo"), "foo");
  EXPECT_EQ(match(&list->head, "bar2"), "bar*");
  EXPECT_EQ(match(&list->head, "_ZN2ns1vE"), "ns::v");
  EXPECT_EQ(match(&list->head, "baz"), "");
}

// The two calls extend one list. Its patterns are tested against demangled text: _ZTI3Foo reads as
// typeinfo for Foo, and _Znwm as operator new with its argument list.
TEST_F(VersionTest, CxxDynamicListPatterns) {
  lang_append_dynamic_list_cpp_typeinfo();
  lang_append_dynamic_list_cpp_new();
  olib_elf_dynamic_list *list = link_info.dynamic_list;
  ASSERT_NE(list, nullptr);
  lang_finalize_version_expr_head(&list->head);
  EXPECT_EQ(match(&list->head, "_ZTI3Foo"), "typeinfo for*");
  EXPECT_EQ(match(&list->head, "_ZTS3Foo"), "typeinfo name for*");
  EXPECT_EQ(match(&list->head, "_Znwm"), "operator new*");
  EXPECT_EQ(match(&list->head, "_ZdlPv"), "operator delete*");
  EXPECT_EQ(match(&list->head, "_Z3foov"), "");
}

}  // namespace
