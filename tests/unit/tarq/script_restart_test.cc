// A statement tree started again after a script was abandoned part way
// (a fatal message inside a group, output section or overlay, as the
// script fuzz target meets on every run) reads the next script afresh.
#include <gtest/gtest.h>

#include <functional>

#include "script_fixture.h"

namespace {

using RestartTest = ScriptTest;

void start_tree_again() {
  lang_finish_tree();
  tarqexp_finish();
  lang_init();
  tarqexp_init();
}

TEST_F(RestartTest, AbandonedStateIsForgotten) {
  struct Row {
    const char *name;
    std::function<void()> abandon;
    const char *script;
    const char *section;  // made by the script
  };
  const Row rows[] = {
      // More open lists than the save stack holds, none closed.
      {"open groups",
       [] {
         for (int i = 0; i < 12; i++) {
           start_tree_again();
           lang_enter_group();
         }
       },
       "SECTIONS { .a : { *(.a) } }", ".a"},
      {"open overlay",
       [] {
         lang_enter_overlay(nullptr, nullptr);
         lang_enter_overlay_section(".x");
       },
       "SECTIONS { OVERLAY : { .b { *(.b) } .c { *(.c) } } }", ".c"},
  };
  for (const Row &row : rows) {
    row.abandon();
    start_tree_again();
    parse_text(row.script);
    EXPECT_NE(lang_output_section_statement_lookup(row.section, 0, false), nullptr) << row.name;
  }
}

}  // namespace
