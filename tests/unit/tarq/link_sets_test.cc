// Set tables: entries sorted by the priority their names carry, and the
// statements a table becomes (aligned count word, one word per entry, zero).
#define GTEST_DONT_DEFINE_FAIL 1
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "support/obstack.h"
#include "tarq/tarqctor.h"
#include "tarq/tarqgram.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqmain.h"
#include "tests/unit/elf/link_test_support.h"

namespace {

TEST(SetTables, SortedEntriesAndTheirWords) {
  lang_init();
  config = tarq_config{};
  config.make_executable = 1;
  link_test::link_session session;
  link_info = session.info;
  std::string path = link_test::assemble("tarq_sets", ".data\n.quad 0, 0, 0, 0\n");
  olib *obj = session.open(path);
  ASSERT_NE(obj, nullptr);
  olib_section *data = olib_get_section_by_name(obj, ".data");
  ASSERT_NE(data, nullptr);

  olib_link_hash_entry h{};
  h.root.string = "__my_set";
  h.type = olib_link_hash_undefined;
  sets = nullptr;
  // Names without a priority come last; equal priorities keep their order.
  const char *names[] = {"plain", "_GLOBAL_.I.00101", "__GLOBAL_$I$65535", "_GLOBAL_.I.00101b", nullptr};
  for (int i = 0; i < 5; ++i) tarqctor_add_set_entry(&h, OLIB_RELOC_64, names[i], data, uint64_t(8 * i));
  // Sorting happens inside tarqctor_build_sets, so the flag must be set before that call. It is
  // global and is put back right after.
  constructors_sorted = true;
  tarqctor_build_sets();
  constructors_sorted = false;

  std::vector<std::string> order;
  // The fifth entry has no name, and a std::string cannot be built from null, so it is recorded as
  // "".
  for (set_element *e = sets->elements; e != nullptr; e = e->next) order.push_back(e->name ? e->name : "");
  EXPECT_EQ(order, (std::vector<std::string>{"__GLOBAL_$I$65535", "_GLOBAL_.I.00101", "_GLOBAL_.I.00101b",
                                              "plain", ""}));

  int assignments = 0;
  std::vector<lang_data_statement *> words;
  // Building the sets appends its statements to constructor_list. The header is common to all
  // kinds of statement, so its type has to be checked before data_statement is read.
  for (lang_statement_union *s = constructor_list.head; s != nullptr; s = s->header.next) {
    if (s->header.type == lang_assignment_statement_enum) ++assignments;
    if (s->header.type == lang_data_statement_enum) words.push_back(&s->data_statement);
  }
  EXPECT_EQ(assignments, 2) << "alignment of dot and the set symbol";
  ASSERT_EQ(words.size(), 7u) << "count, five entries, zero";
  // The entries were added with a 64-bit relocation, so the count and the closing zero are 64-bit
  // words too.
  for (lang_data_statement *w : words) EXPECT_EQ(w->type, uint32_t(QUAD));
  EXPECT_EQ(words.front()->exp->value.value, 5u);
  EXPECT_EQ(words.back()->exp->value.value, 0u);
  EXPECT_NE(data->flags & SEC_KEEP, 0u) << "entries' sections are kept from garbage collection";
  EXPECT_EQ(config.make_executable, 1);

  sets = nullptr;
  link_info = olib_link_info{};
  lang_finish_tree();
  _obstack_free(&stat_obstack, nullptr);
}

}  // namespace
