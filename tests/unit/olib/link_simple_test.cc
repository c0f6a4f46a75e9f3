// Relocating one section of a relocatable ELF object outside a link, and
// the generic final link into a raw binary: objects assembled by llvm-mc,
// read by the library's ELF reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "test_util.h"

namespace {

// Assembles AArch64 source with llvm-mc into a scratch object; empty on
// failure (the caller fails the test with the tool's complaint).
std::string assemble(const std::string &name, const std::string &source) {
  const std::string src = olib_test::scratch_path(name + ".s");
  const std::string obj = olib_test::scratch_path(name + ".o");
  olib_test::write_file(name + ".s", std::vector<uint8_t>(source.begin(), source.end()));
  const std::string cmd = "llvm-mc -triple=aarch64-linux-gnu -filetype=obj -o " + obj + " " + src;
  if (std::system(cmd.c_str()) != 0) return "";
  return obj;
}

struct opened {
  olib *obj = nullptr;
  explicit opened(const std::string &path) {
    obj = olib_openr(path.c_str(), nullptr);
    if (obj != nullptr && !olib_check_format(obj, olib_object)) {
      olib_close(obj);
      obj = nullptr;
    }
  }
  ~opened() {
    if (obj != nullptr) olib_close(obj);
  }
};

uint32_t word_at(const uint8_t *p) { return static_cast<uint32_t>(olib_getl32(p)); }

const char kDebugSource[] = R"(
        .text
        .word 0x11223344
        .section .debug_abbrev,"",@progbits
        .byte 0
abbrev2:
        .byte 1
        .section .debug_info,"",@progbits
        .word abbrev2
        .word 7
        .xword undefined_elsewhere
)";

TEST(SimpleRelocation, DebugSectionsAreRelocatedAgainstTheObjectsOwnSections) {
  const std::string path = assemble("simple_debug", kDebugSource);
  ASSERT_FALSE(path.empty()) << "llvm-mc is needed to assemble the test object";
  opened in(path);
  ASSERT_NE(in.obj, nullptr);
  olib_section *info = olib_get_section_by_name(in.obj, ".debug_info");
  olib_section *abbrev = olib_get_section_by_name(in.obj, ".debug_abbrev");
  olib_section *text = olib_get_section_by_name(in.obj, ".text");
  ASSERT_NE(info, nullptr);
  ASSERT_NE(abbrev, nullptr);
  ASSERT_NE(text, nullptr);
  ASSERT_NE(info->flags & SEC_RELOC, 0u);

  // As if the object were being linked: its sections already placed.
  abbrev->output_section = text;
  abbrev->output_offset = 0x40;
  uint8_t *contents = olib_simple_get_relocated_section_contents(in.obj, info, nullptr, nullptr);
  ASSERT_NE(contents, nullptr);
  EXPECT_EQ(word_at(contents), 1u);      // offset of abbrev2 in .debug_abbrev itself
  EXPECT_EQ(word_at(contents + 4), 7u);  // untouched
  EXPECT_EQ(olib_getl64(contents + 8), 0u);  // an undefined symbol reads as 0
  std::free(contents);
  EXPECT_EQ(abbrev->output_section, text);
  EXPECT_EQ(abbrev->output_offset, 0x40u);
  EXPECT_EQ(in.obj->link_hash, nullptr);
  EXPECT_FALSE(in.obj->is_linker_output);

  // Into the caller's buffer, with the caller's symbols.
  std::vector<uint8_t> buf(info->size, 0xee);
  contents = olib_simple_get_relocated_section_contents(in.obj, info, buf.data(), in.obj->symbols);
  EXPECT_EQ(contents, buf.data());
  EXPECT_EQ(word_at(buf.data()), 1u);

  // A section without relocations comes back as read.
  contents = olib_simple_get_relocated_section_contents(in.obj, text, nullptr, nullptr);
  ASSERT_NE(contents, nullptr);
  EXPECT_EQ(word_at(contents), 0x11223344u);
  std::free(contents);

  // An executable's sections are not relocated (the addend stays in the
  // relocation record, so the field reads 0).
  in.obj->flags |= OLIB_EXECUTABLE;
  contents = olib_simple_get_relocated_section_contents(in.obj, info, nullptr, nullptr);
  ASSERT_NE(contents, nullptr);
  EXPECT_EQ(word_at(contents), 0u);
  std::free(contents);
  in.obj->flags &= ~OLIB_EXECUTABLE;
}

}  // namespace
