// Small phases of the link process: symbols made undefined with -u, and
// when the library must start a new segment.
#define GTEST_DONT_DEFINE_FAIL 1
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "olib/targets.h"
#include "support/obstack.h"
#include "tarq/tarqcallbacks.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqlang_process.h"
#include "tarq/tarqmain.h"
#include "tests/unit/elf/link_test_support.h"

namespace {

TEST(LinkProcess, InsertUndefinedAppendsNewNamesOnly) {
  link_test::link_session session;
  link_info = session.info;
  std::string obj = link_test::assemble("tarq_lp_defined", ".text\n.globl here\nhere: ret\n");
  ASSERT_TRUE(session.add(obj));
  // link_info is a copy, so whatever the add changed in session.info is missing from the earlier
  // one. It is taken again before insert_undefined uses it.
  link_info = session.info;
  olib_link_hash_table *table = link_info.hash;
  // New undefined names are appended to this list, so an unchanged tail shows that nothing was
  // added.
  olib_link_hash_entry *tail_before = table->undefs_tail;

  insert_undefined("here");
  olib_link_hash_entry *here = olib_link_hash_lookup(table, "here", false, false, true);
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(here->type, olib_link_hash_defined) << "a defined name is left alone";
  EXPECT_EQ(table->undefs_tail, tail_before);

  insert_undefined("wanted");
  olib_link_hash_entry *wanted = olib_link_hash_lookup(table, "wanted", false, false, true);
  ASSERT_NE(wanted, nullptr);
  EXPECT_EQ(wanted->type, olib_link_hash_undefined);
  // The request comes from the command line rather than from an input file, so no object is
  // recorded as the one that refers to the name.
  EXPECT_EQ(wanted->u.undef.obj, nullptr);
  EXPECT_TRUE(wanted->non_ir_ref_regular);
  EXPECT_EQ(table->undefs_tail, wanted);

  insert_undefined("wanted");
  EXPECT_EQ(table->undefs_tail, wanted) << "a name already undefined is not listed twice";
  link_info = olib_link_info{};
}

TEST(LinkProcess, NewSegmentWhenRegionsOrCodeDiffer) {
  lang_init();
  config = tarq_config{};
  lang_memory_region *rom = lang_memory_region_lookup("rom", true);
  lang_memory_region *ram = lang_memory_region_lookup("ram", true);
  lang_output_section_statement *text = lang_output_section_statement_lookup(".text", 0, 1);
  lang_output_section_statement *rodata = lang_output_section_statement_lookup(".rodata", 0, 1);
  lang_output_section_statement *data = lang_output_section_statement_lookup(".data", 0, 1);
  // The regions decide most rows: .text and .rodata share rom, while .data lives in ram.
  text->region = rom;
  rodata->region = rom;
  data->region = ram;
  olib_section sec_text{}, sec_rodata{}, sec_data{}, sec_orphan{};
  sec_text.name = ".text";
  // Only .text is marked as code. That difference is what separate_code acts on when .rodata
  // follows .text in the same region.
  sec_text.flags = SEC_CODE;
  sec_rodata.name = ".rodata";
  sec_data.name = ".data";
  // No output section statement has this name. The records carry no other link to the statements,
  // so the region of this section cannot be found and no new segment is asked for.
  sec_orphan.name = ".unlisted";

  struct row {
    const char *name;
    olib_section *current, *previous;
    bool new_segment, separate_code;
    bool want;
  };
  // The second and fourth rows use the same pair of sections and differ only in separate_code,
  // which turns the answer from false to true.
  const row rows[] = {
      {"the library already wants one", &sec_rodata, &sec_text, true, false, true},
      {"same region", &sec_rodata, &sec_text, false, false, false},
      {"other region", &sec_data, &sec_rodata, false, false, true},
      {"code next to data under separate-code", &sec_rodata, &sec_text, false, true, true},
      {"no previous section", &sec_rodata, nullptr, false, false, false},
      {"section without a statement", &sec_orphan, &sec_data, false, false, false},
  };
  for (const row &r : rows) {
    config.separate_code = r.separate_code;
    EXPECT_EQ(tarqlang_override_segment_assignment(&link_info, nullptr, r.current, r.previous, r.new_segment),
              r.want)
        << r.name;
  }
  config = tarq_config{};
  lang_finish_tree();
  _obstack_free(&stat_obstack, nullptr);
}

// The similarity of two target names sets the byte-order words aside:
// the same name in the other order scores ten times its length.
TEST(OutputTarget, NameCompare) {
  // Without the order word, "elf64-littleaarch64" and "elf64-bigaarch64" both become
  // "elf64-aarch64", 13 characters, hence 130. If the rest differs, the score is the length of the
  // common start: "elf64-aarch64" and "elf32-aarch64" share "elf", hence 3. Case is ignored, so
  // "ELF64-Big" matches "elf64-little" on the six characters of "elf64-".
  const struct {
    const char *a, *b;
    int score;
  } rows[] = {
      {"elf64-littleaarch64", "elf64-bigaarch64", 10 * 13},
      {"elf32-bigarm", "elf32-littlearm", 10 * 9},
      {"elf64-littleaarch64", "elf32-bigaarch64", 3},
      {"ELF64-Big", "elf64-little", 10 * 6},
      {"srec", "tekhex", 0},
  };
  for (const auto &row : rows) EXPECT_EQ(name_compare(row.a, row.b), row.score) << row.a << " " << row.b;
}

// The closest target of the requested order and flavour, never a generic
// vector: -EB with the little-endian AArch64 ILP32 name finds its twin.
TEST(OutputTarget, ClosestTargetMatch) {
  olib_init();
  const int saved = command_line.endian;
  command_line.endian = ENDIAN_BIG;
  // The best match so far is kept in this global across the calls of the iteration, so one left
  // from an earlier search would compete with the new candidates.
  winner = nullptr;
  const olib_target *little = olib_find_target("elf32-littleaarch64", nullptr);
  ASSERT_NE(little, nullptr);
  // The iteration hands the same untyped pointer to each call, which is why const is cast away
  // here.
  olib_iterate_over_targets(closest_target_match, const_cast<olib_target *>(little));
  ASSERT_NE(winner, nullptr);
  EXPECT_STREQ(winner->name, "elf32-bigaarch64");
  command_line.endian = saved;
}

}  // namespace
