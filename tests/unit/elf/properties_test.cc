// Property notes copied between ELF classes: the note of a 64-bit input
// rewritten for a 32-bit output (the stack size shrinks to a word, every
// property is padded to 4 bytes instead of 8), through the library's
// section-conversion entry points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "olib/elf/elf_properties.h"
#include "tests/unit/elf/link_test_support.h"

namespace {

constexpr const char *kNote =
    ".section .note.gnu.property,\"a\",@note\n.p2align 3\n"
    ".word 4\n.word 40\n.word 5\n.asciz \"GNU\"\n"
    ".word 1\n.word 8\n.quad 0x12345\n"   // stack size
    ".word 2\n.word 0\n"                  // no copy on protected
    ".word 0xc0000000\n.word 4\n.word 3\n.word 0\n";  // AArch64 BTI | PAC

std::vector<uint32_t> words(const uint8_t *p, uint64_t size) {
  std::vector<uint32_t> w(size / 4);
  std::memcpy(w.data(), p, w.size() * 4);
  return w;
}

TEST(elf_properties, note_converted_for_a_32_bit_output) {
  elf_test::quiet_errors quiet;
  const std::string path = link_test::assemble("prop64", kNote);
  olib *in = olib_openr(path.c_str(), nullptr);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(olib_check_format(in, olib_object));
  olib_section *isec = olib_get_section_by_name(in, ".note.gnu.property");
  ASSERT_NE(isec, nullptr);
  ASSERT_EQ(isec->size, 56u);

  olib *same = olib_openw(elf_test::temp_path("prop64_out.o").c_str(), "elf64-littleaarch64");
  olib *out = olib_openw(elf_test::temp_path("prop32_out.o").c_str(), "elf32-littleaarch64");
  ASSERT_TRUE(same != nullptr && out != nullptr);
  ASSERT_TRUE(olib_set_format(same, olib_object) && olib_set_format(out, olib_object));
  EXPECT_EQ(olib_convert_section_size(in, isec, same, isec->size), 56u) << "same class: unchanged";

  // 16 of header, then 8 + 4, 8 + 0 and 8 + 4 bytes.
  const uint64_t size = olib_convert_section_size(in, isec, out, isec->size);
  ASSERT_EQ(size, 48u);
  olib_section *osec = olib_make_section_with_flags(out, ".note.gnu.property", SEC_ALLOC | SEC_HAS_CONTENTS);
  ASSERT_NE(osec, nullptr);
  osec->size = size;
  isec->output_section = osec;

  uint8_t *contents = nullptr;
  ASSERT_TRUE(olib_malloc_and_get_section(in, isec, &contents));
  uint64_t new_size = 0;
  ASSERT_TRUE(olib_convert_section_contents(in, isec, out, &contents, &new_size));
  EXPECT_EQ(new_size, 48u);
  EXPECT_EQ(osec->alignment_power, 2u);
  const std::vector<uint32_t> want = {4, 32, 5, 0x00554e47, 1, 4, 0x12345, 2, 0, 0xc0000000, 4, 3};
  EXPECT_EQ(words(contents, new_size), want);

  // An output section too small for the note is refused, not overrun.
  osec->size = 40;
  EXPECT_FALSE(olib_convert_section_contents(in, isec, out, &contents, &new_size));
  std::free(contents);
  olib_close(same);
  olib_close(out);
  olib_close(in);
}

}  // namespace
