// The generic final link end to end: two objects assembled by llvm-mc,
// resolved in the generic hash table and written as a raw binary through
// link orders; the bytes must equal those of an ld.lld link of the same
// objects at the same address, turned into a raw binary by llvm-objcopy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "test_util.h"

namespace {

// The call-backs append here instead of failing the test themselves; an empty string after the
// link means that none of them was called.
std::string g_errors;
void cb_undefined(olib_link_info *, const char *name, olib *, olib_section *, uint64_t, bool) {
  g_errors += std::string("undefined:") + name + " ";
}
void cb_einfo(const char *fmt, ...) { g_errors += std::string("einfo:") + fmt + " "; }
void cb_overflow(olib_link_info *, olib_link_hash_entry *, const char *name, const char *, int64_t, olib *,
                 olib_section *, uint64_t) {
  g_errors += std::string("overflow:") + name + " ";
}
// This call-back is given no name argument, so the name is taken from the hash entry.
void cb_mdef(olib_link_info *, olib_link_hash_entry *h, olib *, olib_section *, uint64_t) {
  g_errors += std::string("mdef:") + h->root.string + " ";
}

using olib_test::run;
const auto object = olib_test::assemble;

TEST(GenericFinalLink, TwoObjectsIntoARawBinaryMatchTheReferenceLinker) {
  const std::string a = object("final_a", ".text\n.globl _start\n_start:\n bl foo\n b _start\n .word 0\n");
  // The first object is 12 bytes long, so foo lands at 0x100c. The .xword must then read 0x1000,
  // the address of _start, and the last word -16, the distance back to foo, wherever the section
  // is placed.
  const std::string b = object("final_b", ".text\n.globl foo\nfoo:\n bl _start\n ret\n .xword _start\n .word foo - .\n");
  ASSERT_FALSE(a.empty() || b.empty()) << "llvm-mc is needed to assemble the test objects";
  const std::string ref_elf = olib_test::scratch_path("final_ref.elf");
  const std::string ref_bin = olib_test::scratch_path("final_ref.bin");
  ASSERT_TRUE(run("ld.lld -Ttext=0x1000 " + a + " " + b + " -o " + ref_elf)) << "ld.lld is needed for the reference";
  ASSERT_TRUE(run("llvm-objcopy -O binary " + ref_elf + " " + ref_bin)) << "llvm-objcopy is needed";
  const std::vector<uint8_t> expected = olib_test::read_file(ref_bin);
  ASSERT_FALSE(expected.empty());

  const std::string out_path = olib_test::scratch_path("final_out.bin");
  olib *out = olib_openw(out_path.c_str(), "binary");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(olib_set_format(out, olib_object));
  olib *inputs[2] = {olib_openr(a.c_str(), nullptr), olib_openr(b.c_str(), nullptr)};
  for (olib *in : inputs) {
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(olib_check_format(in, olib_object));
  }

  olib_link_callbacks callbacks{};
  callbacks.undefined_symbol = cb_undefined;
  callbacks.einfo = cb_einfo;
  callbacks.reloc_overflow = cb_overflow;
  callbacks.multiple_definition = cb_mdef;
  olib_link_info info{};
  info.callbacks = &callbacks;
  info.output = out;
  info.inputs = inputs[0];
  // The list is chained by hand, and the tail must point at the last input's link field, where a
  // further input would be appended.
  inputs[0]->link_next = inputs[1];
  info.inputs_tail = &inputs[1]->link_next;
  info.strip = strip_all;
  info.hash = out->target->link_hash_table_create(out);
  ASSERT_NE(info.hash, nullptr);
  g_errors.clear();
  // The two objects refer to each other, so the symbols of both must be in the table before the
  // final link can resolve either.
  for (olib *in : inputs) ASSERT_TRUE(out->target->link_add_symbols(in, &info));

  // Lay .text out as the reference does: each input aligned to 4.
  olib_section *text = olib_make_section_with_flags(out, ".text", SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_CODE);
  ASSERT_NE(text, nullptr);
  text->vma = text->lma = 0x1000;
  uint64_t offset = 0;
  for (olib *in : inputs) {
    olib_section *isec = olib_get_section_by_name(in, ".text");
    ASSERT_NE(isec, nullptr);
    // The first input's 12 bytes are already a multiple of 4, so the second starts at offset 12
    // with no padding.
    offset = (offset + 3) & ~uint64_t{3};
    isec->output_section = text;
    isec->output_offset = offset;
    olib_link_order *order = olib_new_link_order(out, text);
    ASSERT_NE(order, nullptr);
    // An indirect order stands for the contents of an input section, here placed at the given
    // offset of the output's .text.
    order->type = olib_indirect_link_order;
    order->offset = offset;
    order->size = isec->size;
    order->u.indirect.section = isec;
    offset += isec->size;
  }
  text->size = offset;

  // A failure here does not end the test, so the handles and the table below are still released.
  EXPECT_TRUE(out->target->final_link(out, &info));
  EXPECT_EQ(g_errors, "");
  out->link_hash->hash_table_free(out);
  // The output must be closed before its file is read back for the comparison.
  EXPECT_TRUE(olib_close(out));
  // Unchains the inputs first, so that neither handle points at the other when it is closed.
  inputs[0]->link_next = nullptr;
  for (olib *in : inputs) olib_close(in);

  EXPECT_EQ(olib_test::read_file(out_path), expected);
}

}  // namespace
