// Shared set-up of the script tests: a fresh statement tree and expression
// state for every test, and helpers that parse a text in one of the five
// languages or scan it token by token in one lexer state.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarq/tarqemul.h"
#include "tarq/tarqexp.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqlex.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmri.h"

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool first = true;
    program_name = "tarq";
    tarqlex_reset();
    if (!first) {
      lang_finish_tree();
      tarqexp_finish();
    }
    first = false;
    lang_memory_region_list = nullptr;
    lang_memory_region_list_tail = &lang_memory_region_list;
    lang_phdr_list = nullptr;
    entry_symbol.name = nullptr;
    entry_symbol.next = nullptr;
    entry_from_cmdline = false;
    current_section = nullptr;
    nocrossref_list = nullptr;
    output_target = nullptr;
    constructors_sorted = false;
    link_info.version_info = nullptr;
    link_info.dynamic_list = nullptr;
    link_info.notice_all = false;
    version_index = 0;
    config.make_executable = 1;
    config.sane_expr = 0;
    std::memset(&expld, 0, sizeof expld);
    mri_reset();
    lang_init();
    tarqexp_init();
    lang_has_input_file = false;  // the marker input of lang_init sets it
    tarqemul_choose_mode("aarch64linux");
  }
};

// Parses a text as a file of the given language named "test.t".
inline void parse_text(const char *text, input_type kind = input_script) {
  parser_input = kind;
  lex_redirect(text, "test.t", 1);
  ASSERT_EQ(yyparse(), 0) << text;
}

// The statements of a list, in order.
inline std::vector<lang_statement_union *> statements(const lang_statement_list &list) {
  std::vector<lang_statement_union *> out;
  for (lang_statement_union *s = list.head; s != nullptr; s = s->header.next)
    out.push_back(s);
  return out;
}

// The map-file form of an expression tree.
inline std::string printed(exp_tree *tree) {
  char *buffer = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&buffer, &size);
  FILE *saved = config.map_file;
  config.map_file = stream;
  exp_print_tree(tree);
  std::fclose(stream);
  config.map_file = saved;
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}
