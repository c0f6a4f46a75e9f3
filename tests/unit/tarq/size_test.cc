// Sizing passes over a mapped link: the padding statements the first pass
// inserts (after an assignment that moves dot, before an input section that
// needs alignment) are resized by later passes, never added again.
#define GTEST_DONT_DEFINE_FAIL 1
#include <gtest/gtest.h>

#include <string>

#include "tarq/tarqlang_process.h"
#include "tests/unit/tarq/map_test_support.h"

namespace {

void list_pads(const lang_statement_list &list, std::string &out, lang_statement_union **first_pad) {
  for (lang_statement_union *s = list.head; s != nullptr; s = s->header.next) {
    if (s->header.type == lang_padding_statement_enum) {
      if (*first_pad == nullptr) *first_pad = s;
      out += " pad@" + std::to_string(s->padding_statement.output_offset) + "+" +
             std::to_string(s->padding_statement.size);
    } else if (s->header.type == lang_wild_statement_enum) {
      list_pads(s->wild_statement.children, out, first_pad);
    }
  }
}

// Three sizing passes; per pass the pads of .text and whether the first
// one is the statement the first pass made.
std::string three_passes(void) {
  lang_output_section_statement *text = lang_output_section_statement_lookup(".text", 0, 0);
  if (text == nullptr) return "no .text";
  std::string out;
  lang_statement_union *made = nullptr;
  for (int pass = 0; pass < 3; ++pass) {
    lang_reset_memory_regions();
    lang_size_sections(nullptr, true);
    lang_statement_union *first = nullptr;
    list_pads(text->children, out, &first);
    if (made == nullptr) made = first;
    out += first == made ? " same\n" : " new\n";
  }
  return out;
}

TEST(SizeSections, PaddingIsMadeOnceAndResized) {
  std::string obj = link_test::assemble("size_pads",
                                        ".text\n.globl _start\n_start: nop\nnop\nnop\n"
                                        ".section .text.b,\"ax\"\n.balign 8\n.quad 1\n");
  // .text ends at 12; dot moves by 2 (a pad after the assignment), then
  // .text.b needs 8-byte alignment (a pad of 2 before it).
  std::string script =
      map_test::write_script("size_pads.ld", "SECTIONS { .text 0x1000 : { *(.text) . += 2; *(.text.b) } }");
  map_test::run_result r = map_test::map_link({"-T", script, obj}, three_passes);
  ASSERT_EQ(r.status, 0) << r.errors;
  const std::string pass = " pad@12+2 pad@14+2 same\n";
  EXPECT_EQ(r.dump, pass + pass + pass);
}

}  // namespace
