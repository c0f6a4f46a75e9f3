// Compression headers of ELF sections: writing, checking and sizing them.
// These need the ELF format; without it linked in they are skipped.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "olib/olib.h"
#include "test_util.h"

namespace {

// The ELF section flag saying that the contents begin with a compression header.
constexpr uint64_t SHF_COMPRESSED = 0x800;

// An output object with one debug section. Each early return in the constructor leaves sec null,
// which NEED_ELF looks for.
struct elf_output {
  olib *obj = nullptr;
  olib_section *sec = nullptr;
  explicit elf_output(const char *target) {
    // These hooks are function pointers that stay null without the ELF format, so they are tested
    // before anything is opened.
    if (_olib_elf_class_size == nullptr || _olib_elf_section_header_flags == nullptr) return;
    obj = olib_openw(olib_test::scratch_path("chdr.o").c_str(), target);
    if (obj == nullptr || !olib_set_format(obj, olib_object)) return;
    sec = olib_make_section_with_flags(obj, ".debug_info", SEC_HAS_CONTENTS | SEC_DEBUGGING);
  }
  ~elf_output() {
    if (obj != nullptr) olib_close_all_done(obj);
  }
  // Gives a pointer so that tests can change the flags as well as read them. It calls the hook
  // unchecked, so sec must be known to be set first.
  uint64_t *shdr_flags() { return _olib_elf_section_header_flags(sec); }
};

// FAIL returns from the enclosing test, so this has to be used directly in the test body. The
// order matters: sec is checked before shdr_flags calls through the hook.
#define NEED_ELF(out)                                                                  \
  if ((out).sec == nullptr || (out).shdr_flags() == nullptr) FAIL() << "prerequisite missing: no ELF format linked in"

TEST(CompressionHeader, Elf64GenericAbiHeader) {
  elf_output out("elf64-littleaarch64");
  NEED_ELF(out);
  out.obj->flags |= OLIB_COMPRESS | OLIB_COMPRESS_GABI;
  out.sec->size = 1000;
  out.sec->alignment_power = 3;
  EXPECT_EQ(olib_get_compression_header_size(out.obj, nullptr), 24);
  EXPECT_EQ(olib_get_compression_header_size(out.obj, out.sec), 0);  // no SHF_COMPRESSED yet
  uint8_t header[24];
  olib_update_compression_header(out.obj, header, out.sec);
  // Little-endian fields: type 1 in four bytes, four reserved bytes, the size 1000 as e8 03, and
  // the alignment 2^3 = 8.
  const uint8_t expected[24] = {1, 0, 0, 0, 0, 0, 0, 0, 0xe8, 3, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(header, expected, 24), 0);
  EXPECT_EQ(out.sec->alignment_power, 3u);
  EXPECT_NE(*out.shdr_flags() & SHF_COMPRESSED, 0u);
  EXPECT_EQ(olib_get_compression_header_size(out.obj, out.sec), 24);
  uint64_t size = 0;
  unsigned power = 99;
  EXPECT_TRUE(olib_check_compression_header(out.obj, header, out.sec, &size, &power));
  EXPECT_EQ(size, 1000u);
  EXPECT_EQ(power, 3u);
  // The alignment must be 0 or a power of two; the type must be zlib.
  olib_putl64(12, header + 16);
  EXPECT_FALSE(olib_check_compression_header(out.obj, header, out.sec, &size, &power));
  olib_putl64(0, header + 16);
  EXPECT_TRUE(olib_check_compression_header(out.obj, header, out.sec, &size, &power));
  EXPECT_EQ(power, 0u);
  olib_putl32(2, header);
  EXPECT_FALSE(olib_check_compression_header(out.obj, header, out.sec, &size, &power));
}

TEST(CompressionHeader, ZlibHeaderWithoutTheGenericAbiFlag) {
  elf_output out("elf64-littleaarch64");
  NEED_ELF(out);
  out.obj->flags |= OLIB_COMPRESS;
  *out.shdr_flags() |= SHF_COMPRESSED;
  out.sec->size = 1000;
  out.sec->alignment_power = 3;
  uint8_t header[12];
  olib_update_compression_header(out.obj, header, out.sec);
  EXPECT_EQ(std::memcmp(header, "ZLIB\0\0\0\0\0\0\x03\xe8", 12), 0);
  EXPECT_EQ(out.sec->alignment_power, 0u);
  // The flag was set by hand beforehand, so this shows that the "ZLIB" form clears it.
  EXPECT_EQ(*out.shdr_flags() & SHF_COMPRESSED, 0u);
  EXPECT_EQ(olib_get_compression_header_size(out.obj, nullptr), 0);
}

TEST(CompressionHeader, Elf32BigEndianHeader) {
  elf_output out("elf32-bigaarch64");
  NEED_ELF(out);
  out.obj->flags |= OLIB_COMPRESS | OLIB_COMPRESS_GABI;
  out.sec->size = 0x10203;
  out.sec->alignment_power = 2;
  uint8_t header[12];
  olib_update_compression_header(out.obj, header, out.sec);
  // Three big-endian words without the reserved one of the 64-bit form, hence 12 bytes: type 1,
  // size 0x10203, alignment 2^2 = 4.
  const uint8_t expected[12] = {0, 0, 0, 1, 0, 1, 2, 3, 0, 0, 0, 4};
  EXPECT_EQ(std::memcmp(header, expected, 12), 0);
  EXPECT_EQ(out.sec->alignment_power, 2u);
  EXPECT_EQ(olib_get_compression_header_size(out.obj, out.sec), 12);
}

TEST(CompressionHeader, WritingNeedsTheCompressFlag) {
  elf_output out("elf64-littleaarch64");
  NEED_ELF(out);
  uint8_t header[24];
  // The call ends the process, so it runs in a child, which must exit with code 1 and name the
  // function on stderr.
  EXPECT_EXIT(olib_update_compression_header(out.obj, header, out.sec), ::testing::ExitedWithCode(1),
              "olib_update_compression_header");
}

}  // namespace
