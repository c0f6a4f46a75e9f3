// Objects rebuilt from another process's memory: a small AArch64 program
// image "mapped" at an address far from its link address is read back
// through the call-back and recognised; hostile headers and failing reads
// give the library's error instead of an object.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "olib/elf/elf_olib.h"
#include "tests/unit/elf/elf_test_support.h"

namespace {

// Builds a minimal 64-bit little-endian executable image and uses it in two roles. Written to a
// file, it becomes the template object that the library opens; held in memory_image, it plays the
// other process's memory, which read_memory serves from memory_base upwards. Each test therefore
// sets both globals before it asks for an object. One test compares the rebuilt object with the
// image byte for byte, the other spoils one byte or the address per row and checks the error.
constexpr uint64_t kLinkAddress = 0x400000;
constexpr uint64_t kMapAddress = 0x7f0000400000;
constexpr size_t kImageSize = 0x100;

std::vector<uint8_t> memory_image;
uint64_t memory_base;
int reads;

int read_memory(uint64_t vma, uint8_t *buf, uint64_t len) {
  ++reads;
  // The order keeps the unsigned arithmetic from wrapping: the offset is computed once vma is
  // known not to lie below the base, and len is compared with the bytes left, not added to vma. A
  // read that ends exactly at the end of the image passes.
  if (vma < memory_base || vma - memory_base > memory_image.size() || len > memory_image.size() - (vma - memory_base))
    return EFAULT;
  std::memcpy(buf, memory_image.data() + (vma - memory_base), len);
  return 0;
}

// Writes the low width bytes, least significant first, whatever the host's byte order: 183 in two
// bytes becomes b7 00. The vector must already reach at + width.
void put(std::vector<uint8_t> &v, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) v[at + i] = uint8_t(value >> (8 * i));
}

// An executable whose one PT_LOAD holds the headers and 0x100 bytes in all.
std::vector<uint8_t> program_image() {
  std::vector<uint8_t> v(kImageSize);
  // The headers end at 64 + 56 = 120, below 0x80, so this pattern never overlaps them; its varying
  // bytes expose a shifted or partial copy.
  for (size_t i = 0x80; i < v.size(); ++i) v[i] = uint8_t(i * 7);
  std::memcpy(v.data(), "\177ELF", 4);
  v[4] = 2;  // 64-bit
  v[5] = 1;  // little-endian
  v[6] = 1;
  put(v, 16, 2, 2);    // ET_EXEC
  put(v, 18, 183, 2);  // AArch64
  put(v, 20, 1, 4);
  put(v, 24, kLinkAddress + 0x80, 8);
  put(v, 32, 64, 8);  // e_phoff
  put(v, 52, 64, 2);  // e_ehsize
  put(v, 54, 56, 2);  // e_phentsize
  put(v, 56, 1, 2);   // e_phnum
  size_t p = 64;
  put(v, p + 0, 1, 4);  // PT_LOAD
  put(v, p + 4, 5, 4);
  // File offset 0 makes the segment cover the headers as well, so they can be read at the mapped
  // address.
  put(v, p + 8, 0, 8);
  put(v, p + 16, kLinkAddress, 8);
  put(v, p + 24, kLinkAddress, 8);
  put(v, p + 32, kImageSize, 8);
  put(v, p + 40, kImageSize, 8);
  put(v, p + 48, 0x10000, 8);
  return v;
}

class RemoteMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> image = program_image();
    std::string path = elf_test::temp_path("remote_memory_template");
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    templ = olib_openr(path.c_str(), nullptr);
    ASSERT_TRUE(templ != nullptr && olib_check_format(templ, olib_object));
  }
  void TearDown() override {
    // TearDown runs even when an assertion in SetUp failed before the template was opened.
    if (templ != nullptr) olib_close(templ);
  }
  olib *templ = nullptr;
};

TEST_F(RemoteMemory, ProgramImageIsReadBack) {
  memory_image = program_image();
  memory_base = kMapAddress;
  uint64_t loadbase = 0;
  olib *obj = olib_elf_olib_from_remote_memory(templ, kMapAddress, 0, &loadbase, read_memory);
  ASSERT_NE(obj, nullptr) << olib_errmsg(olib_get_error());
  // The load base is the shift from link to map address: 0x7f0000400000 - 0x400000 =
  // 0x7f0000000000.
  EXPECT_EQ(loadbase, kMapAddress - kLinkAddress);
  EXPECT_STREQ(obj->filename, "<in-memory>");
  EXPECT_NE(obj->flags & OLIB_IN_MEMORY, 0u);
  ASSERT_TRUE(olib_check_format(obj, olib_object));
  EXPECT_EQ(olib_get_arch(obj), olib_get_arch(templ));
  auto *mem = static_cast<olib_in_memory *>(obj->stream);
  ASSERT_EQ(mem->size, kImageSize);
  EXPECT_EQ(std::vector<uint8_t>(mem->buffer, mem->buffer + mem->size), memory_image);
  olib_close(obj);
}

TEST_F(RemoteMemory, HostileImagesAreRefused) {
  struct Row {
    const char *name;
    size_t offset;  // byte changed in the image, or SIZE_MAX for none
    uint8_t value;
    uint64_t map_address;  // where the reader looks
    olib_error_type error;
  };
  // Setting e_phoff to 0xf0 puts the 56-byte program header at 0xf0 to 0x128, past the 0x100 bytes
  // held, so the read fails and the error is a system call's, not a wrong format. Offset 64 is the
  // low byte of the segment type, where 4 replaces PT_LOAD.
  const Row rows[] = {
      {"bad magic", 1, 'X', kMapAddress, olib_error_wrong_format},
      {"wrong class", 4, 1, kMapAddress, olib_error_wrong_format},
      {"other byte order", 5, 2, kMapAddress, olib_error_wrong_format},
      {"bad version", 6, 0, kMapAddress, olib_error_wrong_format},
      {"program header size", 54, 32, kMapAddress, olib_error_wrong_format},
      {"no program headers", 56, 0, kMapAddress, olib_error_wrong_format},
      {"no loadable segment", 64, 4, kMapAddress, olib_error_wrong_format},
      {"headers beyond memory", 32, 0xf0, kMapAddress, olib_error_system_call},
      {"unreadable header", SIZE_MAX, 0, kMapAddress + 0x1000, olib_error_system_call},
  };
  for (const Row &row : rows) {
    memory_image = program_image();
    if (row.offset != SIZE_MAX) memory_image[row.offset] = row.value;
    memory_base = kMapAddress;
    // Both error states are cleared so that a value left by the previous row cannot satisfy this
    // one.
    errno = 0;
    olib_set_error(olib_error_no_error);
    olib *obj = olib_elf_olib_from_remote_memory(templ, row.map_address, 0, nullptr, read_memory);
    EXPECT_EQ(obj, nullptr) << row.name;
    if (obj != nullptr) olib_close(obj);
    EXPECT_EQ(olib_get_error(), row.error) << row.name;
    if (row.error == olib_error_system_call) {
      EXPECT_EQ(errno, EFAULT) << row.name;
    }
  }
}

}  // namespace
