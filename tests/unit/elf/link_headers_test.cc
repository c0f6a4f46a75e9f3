// Section headers of a linked output: an empty-looking .tbss takes its size
// from its last link order, a SHF_LINK_ORDER section whose linked-to section
// was dropped as a duplicate links to the kept copy, and a link that
// resolves section groups does not number group sections first.
#include <gtest/gtest.h>

#include <string>

#include "olib/elf/elf_olib.h"
#include "tests/unit/elf/link_test_support.h"

namespace {

using link_test::link_session;
using namespace elfc;

constexpr uint32_t alloc_code = SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_READONLY | SEC_HAS_CONTENTS;

// An input with two 4-byte code sections; the first is dropped as a
// duplicate of the second when KEEP_COPY, else simply discarded.
struct dropped_text {
  // Both pointers stay null when the input cannot be opened. A constructor cannot use ASSERT
  // macros, so the tests check `dropped` right after building this.
  olib_section *dropped = nullptr, *kept = nullptr;
  dropped_text(link_session &link, olib_section *out_text, bool keep_copy) {
    olib *in = link.open(link_test::assemble("dup", ".section .text.a,\"ax\"\nret\n.section .text.b,\"ax\"\nret\n"));
    if (in == nullptr) return;
    dropped = olib_get_section_by_name(in, ".text.a");
    kept = olib_get_section_by_name(in, ".text.b");
    if (dropped == nullptr || kept == nullptr) return;
    // The absolute section as output section marks the input section as discarded, the same mark
    // that duplicate removal leaves. The other section goes to the output .text, which is where a
    // redirected link has to end up.
    dropped->output_section = olib_abs_section_ptr;
    kept->output_section = out_text;
    // This record is the sole difference between the two tests that use the helper: with it the
    // link can be redirected, without it the layout must fail.
    if (keep_copy) olib_section_rare_make(dropped)->kept_section = kept;
  }
};

// Covers two independent header rules in one layout run. The .tbss section never gets a size of
// its own, and .meta links to an input section that was dropped in favour of a copy placed in
// .text.
TEST(elf_link_headers, tbss_size_from_its_last_link_order_and_link_order_to_the_kept_copy) {
  elf_test::quiet_errors quiet;
  link_session link;
  olib_section *text = olib_make_section_with_flags(link.output, ".text", alloc_code);
  olib_section *tbss = olib_make_section_with_flags(link.output, ".tbss", SEC_ALLOC | SEC_THREAD_LOCAL);
  olib_section *meta = olib_make_section_with_flags(link.output, ".meta", SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS);
  ASSERT_TRUE(text && tbss && meta);
  olib_set_section_size(text, 8);
  olib_set_section_size(meta, 8);
  // Zeroed memory taken from the output object, so the fields not set below are 0 and the test
  // does not free it itself.
  auto *order = static_cast<olib_link_order *>(olib_zalloc(link.output, sizeof(olib_link_order)));
  ASSERT_NE(order, nullptr);
  order->type = olib_indirect_link_order;
  order->offset = 8;
  order->size = 16;
  // Head and tail name the same order, which makes it a list of one; the size is read from the
  // last order, so the tail must be set as well.
  tbss->map_head.link_order = tbss->map_tail.link_order = order;
  dropped_text input(link, text, true);
  ASSERT_NE(input.dropped, nullptr);
  // The flag and the linked-to section belong together: the flag asks for sh_link to be filled in,
  // and linked_to says from which section. It is an input section here, so its output section
  // supplies the index.
  elf_section_data_of(meta)->this_hdr.sh_flags |= SHF_LINK_ORDER;
  ASSERT_TRUE(elf_links_set(meta, &elf_section_links::linked_to, input.dropped));

  ASSERT_TRUE(_olib_elf_compute_section_file_positions(link.output, &link.info)) << elf_test::messages;
  const elf_internal_shdr &tbss_hdr = elf_section_data_of(tbss)->this_hdr;
  // The end of the last link order: offset 8 plus size 16 gives 24. The type is still SHT_NOBITS,
  // so this size takes no file space.
  EXPECT_EQ(tbss_hdr.sh_size, 24u);
  EXPECT_EQ(tbss_hdr.sh_type, SHT_NOBITS);
  // The dropped section has no usable output index, so the number comes from the kept copy, whose
  // output section is .text.
  EXPECT_EQ(elf_section_data_of(meta)->this_hdr.sh_link, unsigned(elf_section_data_of(text)->this_idx));
  // The message is issued even though the layout succeeds, so its presence alone does not mean
  // failure.
  EXPECT_NE(elf_test::messages.find("sh_link of section `"), std::string::npos) << elf_test::messages;
  EXPECT_NE(elf_test::messages.find("' points to discarded section `"), std::string::npos) << elf_test::messages;
}

// Same link as above but with no kept copy to fall back on, so no section index can be chosen for
// sh_link and the whole layout is refused.
TEST(elf_link_headers, link_order_to_a_dropped_section_without_a_kept_copy_fails) {
  elf_test::quiet_errors quiet;
  link_session link;
  olib_section *text = olib_make_section_with_flags(link.output, ".text", alloc_code);
  olib_section *meta = olib_make_section_with_flags(link.output, ".meta", SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS);
  ASSERT_TRUE(text && meta);
  dropped_text input(link, text, false);
  ASSERT_NE(input.dropped, nullptr);
  elf_section_data_of(meta)->this_hdr.sh_flags |= SHF_LINK_ORDER;
  ASSERT_TRUE(elf_links_set(meta, &elf_section_links::linked_to, input.dropped));
  // Cleared first, so that the bad-value error checked below must have been set by the layout call
  // and not by an earlier step.
  olib_set_error(olib_error_no_error);
  EXPECT_FALSE(_olib_elf_compute_section_file_positions(link.output, &link.info));
  EXPECT_EQ(olib_get_error(), olib_error_bad_value);
  EXPECT_NE(elf_test::messages.find("points to discarded section"), std::string::npos) << elf_test::messages;
}

// Lays out the same two sections twice, in a relocatable link, changing only whether the link
// resolves section groups.
TEST(elf_link_headers, groups_come_first_unless_the_link_resolves_them) {
  for (bool resolve : {false, true}) {
    link_session link;
    link.info.output_type = type_relocatable;
    link.info.resolve_section_groups = resolve;
    // Creating .text before .group is essential: plain creation order gives .text 1 and .group 2,
    // so the group can have index 1 only if groups were numbered in a pass of their own.
    olib_section *text = olib_make_section_with_flags(link.output, ".text", alloc_code);
    olib_section *group = olib_make_section_with_flags(link.output, ".group", SEC_GROUP | SEC_HAS_CONTENTS);
    ASSERT_TRUE(text && group);
    olib_set_section_size(text, 4);
    olib_set_section_size(group, 8);
    // Set although neither section has relocations, so that the test can see whether the layout
    // clears it.
    link.output->flags |= OLIB_HAS_RELOC;
    ASSERT_TRUE(_olib_elf_compute_section_file_positions(link.output, &link.info)) << resolve;
    // Unresolved groups give .group 1 and .text 2; resolved ones keep creation order, .text 1 and
    // .group 2.
    EXPECT_EQ(elf_section_data_of(group)->this_idx, resolve ? 2 : 1) << resolve;
    EXPECT_EQ(elf_section_data_of(text)->this_idx, resolve ? 1 : 2) << resolve;
    // Only the walk over the groups finds that no section has relocations.
    EXPECT_EQ((link.output->flags & OLIB_HAS_RELOC) != 0, resolve) << resolve;
  }
}

}  // namespace
