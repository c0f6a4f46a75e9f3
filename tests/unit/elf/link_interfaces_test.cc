// Interface routines of the ELF linker that back ends call when they need
// them: the stack size from its legacy symbol, GOT offsets from reference
// counts left by collection, and the removal of dynamic sections that
// stayed empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "olib/elf/elf_segments.h"
#include "olib/elf/elflink_gc.h"
#include "tests/unit/elf/link_test_support.h"

namespace {

using link_test::link_session;
using namespace elfc;
using namespace elf_dt;

// The size passed as fallback; rows where nothing was asked for and no absolute symbol exists must
// end with it.
constexpr uint64_t default_stack = 0x10000;

// In `asked` and `want`, 0 means that no size was given and -1 that a size of zero was requested,
// so the two must not be merged.
struct stack_row {
  const char *name;
  const char *source;     // defines or refers to __stack_size
  int64_t asked;          // the link's stack size before the call
  int64_t want;           // after it
  const char *message;    // expected in the library's messages ("" none)
  bool defined_absolute;  // __stack_size ends as an absolute definition of the size
};

// Each row links one small object, presets the stack size, calls olib_elf_stack_segment_size and
// then checks three results: the size in the link info, the messages, and the state of
// __stack_size in the hash table.
TEST(elf_link_interfaces, stack_segment_size_from_the_legacy_symbol) {
  const stack_row rows[] = {
      {"absolute definition", ".globl __stack_size\n.set __stack_size, 0x5000\n", 0, 0x5000, "", true},
      {"size also asked for", ".globl __stack_size\n.set __stack_size, 0x5000\n", 0x3000, 0x3000,
       "stack size specified and __stack_size set", true},
      {"definition in a section", ".data\n.globl __stack_size\n__stack_size: .quad 0\n", 0, int64_t(default_stack),
       "__stack_size not absolute", false},
      {"only referenced", ".data\n.quad __stack_size\n", 0, int64_t(default_stack), "", true},
      {"only referenced, stack-size=0", ".data\n.quad __stack_size\n", -1, -1, "", true},
      {"not named at all", ".data\n.quad 0\n", 0, int64_t(default_stack), "", false},
  };
  for (const stack_row &row : rows) {
    elf_test::quiet_errors quiet;
    link_session link;
    ASSERT_TRUE(link.add(link_test::assemble("stack", row.source))) << row.name;
    link.info.stack_size = row.asked;
    // The row's name steers the test: this one gets a null symbol name, and the symbol checks are
    // skipped for it. Renaming the row here or in the table alone would change what is tested.
    const bool named = std::strcmp(row.name, "not named at all") != 0;
    ASSERT_TRUE(olib_elf_stack_segment_size(link.output, &link.info, named ? "__stack_size" : nullptr, default_stack))
        << row.name;
    EXPECT_EQ(link.info.stack_size, row.want) << row.name;
    // An empty expected message is a check too: the library must then have reported nothing at
    // all.
    if (*row.message != '\0')
      EXPECT_NE(elf_test::messages.find(row.message), std::string::npos) << row.name << ": " << elf_test::messages;
    else
      EXPECT_EQ(elf_test::messages, "") << row.name;
    elf_link_hash_entry *h = link.lookup("__stack_size");
    if (!named) continue;
    ASSERT_NE(h, nullptr) << row.name;
    // Holds for every row that passes the symbol name, including the one where the definition lies
    // in .data and is rejected as a size.
    EXPECT_EQ(h->type, STT_OBJECT) << row.name;
    if (row.defined_absolute) {
      ASSERT_EQ(h->root.type, olib_link_hash_defined) << row.name;
      EXPECT_EQ(h->root.u.def.section, olib_abs_section_ptr) << row.name;
      EXPECT_TRUE(h->def_regular) << row.name;
      // The program's own value stays; a made definition holds the size
      // (0 for a size asked to be zero).
      const bool made = std::strncmp(row.name, "only referenced", 15) == 0;
      // The 15 characters cover "only referenced", so both such rows count as made. Their values
      // are 0x10000 for the default and 0 for the -1 row. The other rows keep 0x5000, even where
      // 0x3000 was asked for and the link's size stays 0x3000.
      EXPECT_EQ(h->root.u.def.value, made ? uint64_t(row.want < 0 ? 0 : row.want) : 0x5000u) << row.name;
    }
  }
}

// Presets reference counts by hand in place of the collection pass, then checks that only entries
// with a count above zero get a GOT slot.
TEST(elf_link_interfaces, gc_common_got_offsets_follow_the_counts_left) {
  link_session link;
  olib *in = link.open(link_test::assemble("got_counts", ".text\nlocal_a: ret\nlocal_b: ret\n.globl g1, g2, g3\n"
                                                       "g1: ret\ng2: ret\ng3: ret\n"));
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(olib_elf_link_add_symbols(in, &link.info));
  // In an ELF symbol table sh_info is the index of the first non-local symbol, so it equals the
  // number of locals, the null symbol included. At least 3 are needed to keep indices 1 and locals
  // - 1 distinct.
  const uint64_t locals = elf_tdata(in)->symtab_hdr.sh_info;
  ASSERT_GE(locals, 3u);
  std::vector<gotplt_union> counts(locals);
  // The count and the offset are members of one union: the call below overwrites counts with
  // offsets, so `refcount` must not be read afterwards.
  for (gotplt_union &c : counts) c.refcount = 0;
  counts[1].refcount = 2;
  counts[locals - 1].refcount = 1;
  // The object only borrows the vector's storage, so the vector must not be resized while this
  // pointer is set.
  elf_tdata(in)->local_got = counts.data();
  elf_link_hash_entry *g1 = link.lookup("g1"), *g2 = link.lookup("g2"), *g3 = link.lookup("g3");
  ASSERT_TRUE(g1 && g2 && g3);
  g1->got.refcount = 1;
  g2->got.refcount = 0;
  g3->got.refcount = 3;
  ASSERT_TRUE(olib_elf_gc_common_finalize_got_offsets(link.output, &link.info));
  // AArch64 keeps its GOT header in .got.plt: the entries start at 0, one
  // pointer each, locals first.
  EXPECT_EQ(counts[0].offset, ~uint64_t(0));
  // A count of 2 still takes a single 8-byte slot, so the next local in use lands at 8, and the
  // globals continue at 16 and 24. Unused entries get the all-ones offset.
  EXPECT_EQ(counts[1].offset, 0u);
  EXPECT_EQ(counts[locals - 1].offset, 8u);
  for (uint64_t i = 2; i + 1 < locals; ++i) EXPECT_EQ(counts[i].offset, ~uint64_t(0)) << i;
  EXPECT_EQ(g2->got.offset, ~uint64_t(0));
  // Sorted because the test does not fix which of g1 and g3 comes first; it only requires that
  // they share the two slots after the locals.
  std::vector<uint64_t> globals{g1->got.offset, g3->got.offset};
  std::sort(globals.begin(), globals.end());
  EXPECT_EQ(globals, (std::vector<uint64_t>{16, 24}));
  // The vector is destroyed before the link session, which was declared earlier, so the borrowed
  // pointer has to be taken back.
  elf_tdata(in)->local_got = nullptr;

  // Without an ELF link hash table neither step runs.
  const olib_link_hash_table_type elf_type = link.info.hash->type;
  // Only the type tag is changed, to show that both functions check it and return false. It is
  // restored so that the session is torn down with the table's real type.
  link.info.hash->type = olib_link_generic_hash_table;
  EXPECT_FALSE(olib_elf_gc_common_finalize_got_offsets(link.output, &link.info));
  EXPECT_FALSE(olib_elf_gc_common_final_link(link.output, &link.info));
  link.info.hash->type = elf_type;
}

// Builds a PIE link by hand, with linker-created sections in dynobj mapped to output sections,
// leaves the relocation and PLT sections empty, and checks what stripping does to the section
// list, the flags and the dynamic entries.
TEST(elf_link_interfaces, empty_dynamic_sections_are_stripped_with_the_plt_entries) {
  link_session link;
  link.info.output_type = type_pie;
  elf_link_hash_table *htab = elf_hash_table(&link.info);
  olib *dynobj = link.open(link_test::assemble("dynobj", ".text\nret\n"));
  ASSERT_NE(dynobj, nullptr);
  htab->dynobj = dynobj;
  const uint32_t made = SEC_HAS_CONTENTS | SEC_IN_MEMORY | SEC_LINKER_CREATED | SEC_ALLOC | SEC_LOAD;
  olib_section *dynamic = olib_make_section_anyway_with_flags(dynobj, ".dynamic", made);
  olib_section *plt = olib_make_section_anyway_with_flags(dynobj, ".plt", made | SEC_CODE);
  olib_section *relplt = olib_make_section_anyway_with_flags(dynobj, ".rela.plt", made | SEC_READONLY);
  ASSERT_TRUE(dynamic && plt && relplt);
  // The hash table must point at these sections, since the dynamic entries that go away depend on
  // the PLT sections being stripped.
  htab->splt = plt;
  htab->srelplt = relplt;
  const uint32_t out_flags = SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD;
  olib_section *text = olib_make_section_with_flags(link.output, ".text", out_flags | SEC_CODE);
  olib_section *reladyn = olib_make_section_with_flags(link.output, ".rela.dyn", out_flags);
  olib_section *out_plt = olib_make_section_with_flags(link.output, ".plt", out_flags | SEC_CODE);
  olib_section *out_relplt = olib_make_section_with_flags(link.output, ".rela.plt", out_flags);
  olib_section *out_dynamic = olib_make_section_with_flags(link.output, ".dynamic", out_flags);
  ASSERT_TRUE(text && reladyn && out_plt && out_relplt && out_dynamic);
  // Only .text and .dynamic get a size. The output .rela.dyn, .plt and .rela.plt stay at 0 and are
  // the three sections that must disappear.
  text->size = 4;
  out_dynamic->size = 7 * 16;
  plt->output_section = out_plt;
  relplt->output_section = out_relplt;
  dynamic->output_section = out_dynamic;
  const uint64_t tags[] = {DT_NEEDED, DT_PLTGOT, DT_PLTRELSZ, DT_PLTREL, DT_JMPREL, DT_DEBUG, DT_NULL};
  // Each value is its tag plus 100, so after entries have moved the test can still tell whether
  // tag and value stayed together.
  for (uint64_t tag : tags) ASSERT_TRUE(_olib_elf_add_dynamic_entry(&link.info, tag, tag + 100));
  ASSERT_EQ(dynamic->size, 7 * 16u);
  const unsigned sections_before = link.output->section_count;

  ASSERT_TRUE(_olib_elf_strip_zero_sized_dynamic_sections(&link.info));
  std::vector<std::string> left;
  for (olib_section *s = link.output->sections; s != nullptr; s = s->next) left.push_back(s->name);
  EXPECT_EQ(left, (std::vector<std::string>{".text", ".dynamic"}));
  // Five output sections become two. The count and the last-section pointer are kept apart from
  // the linked list, so removal has to update all of them.
  EXPECT_EQ(link.output->section_count, sections_before - 3);
  EXPECT_EQ(link.output->section_last, out_dynamic);
  // Mixes levels on purpose: reladyn is an output section, while plt and relplt are the ones in
  // dynobj. All three must be excluded and sent to the absolute section.
  for (olib_section *s : {reladyn, plt, relplt}) {
    EXPECT_NE(s->flags & SEC_EXCLUDE, 0u) << s->name;
    EXPECT_EQ(s->output_section, olib_abs_section_ptr) << s->name;
  }
  std::vector<uint64_t> got_tags;
  const elf_backend_data *bed = get_elf_backend_data(dynobj);
  // The section keeps its size of 7 * 16 = 112 bytes, so seven entries are read back, including
  // those after the first DT_NULL.
  for (uint64_t off = 0; off < dynamic->size; off += 16) {
    elf_internal_dyn dyn;
    bed->s->swap_dyn_in(dynobj, dynamic->contents + off, &dyn);
    got_tags.push_back(dyn.d_tag);
    EXPECT_EQ(dyn.d_un, dyn.d_tag + 100) << "tag " << dyn.d_tag;
  }
  // The three entries about PLT relocations are gone and the rest moved up in order; the freed
  // places at the end read as DT_NULL, again with value 100. DT_PLTGOT stays although .plt was
  // stripped.
  EXPECT_EQ(got_tags, (std::vector<uint64_t>{DT_NEEDED, DT_PLTGOT, DT_DEBUG, DT_NULL, DT_NULL, DT_NULL, DT_NULL}));
  EXPECT_NE(elf_seg_map(link.output), nullptr) << "the segments are mapped again";

  // A second call finds nothing more to strip; a relocatable link and a
  // link without dynamic sections are left alone.
  ASSERT_TRUE(_olib_elf_strip_zero_sized_dynamic_sections(&link.info));
  EXPECT_EQ(link.output->section_count, sections_before - 3);
  link.info.output_type = type_relocatable;
  text->size = 0;
  EXPECT_TRUE(_olib_elf_strip_zero_sized_dynamic_sections(&link.info));
  link.info.output_type = type_pie;
  htab->dynobj = nullptr;
  // An empty relocation section like the .rela.dyn stripped before, so its clear SEC_EXCLUDE flag
  // shows that the call returns early when there is no dynobj.
  olib_section *empty = olib_make_section_with_flags(link.output, ".rel.dyn", out_flags);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(_olib_elf_strip_zero_sized_dynamic_sections(&link.info));
  EXPECT_EQ(empty->flags & SEC_EXCLUDE, 0u);
}

}  // namespace
