// The small-data size and gp value live in an ELF object's private data;
// other objects have neither. olib_alt_mach_code stores the back end's
// machine code, and an alternative only when the back end has one.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "olib/elf/elf_olib.h"
#include "olib/olib.h"
#include "tests/unit/elf/elf_test_support.h"

namespace {

struct written {
  std::string path;
  olib *obj;
  written(const char *target, const char *name) : path(elf_test::temp_path(name)) {
    olib_init();
    obj = olib_openw(path.c_str(), target);
    EXPECT_TRUE(obj != nullptr && olib_set_format(obj, olib_object));
  }
  ~written() {
    olib_close(obj);
    std::remove(path.c_str());
  }
};

TEST(SmallData, GpSizeAndValueOfElfObjects) {
  written elf("elf64-littleaarch64", "gp_elf.o");
  EXPECT_EQ(olib_get_gp_size(elf.obj), 0u);
  olib_set_gp_size(elf.obj, 8);
  EXPECT_EQ(olib_get_gp_size(elf.obj), 8u);
  _olib_set_gp_value(elf.obj, 0x12345678);
  EXPECT_EQ(_olib_get_gp_value(elf.obj), 0x12345678u);

  written raw("binary", "gp_raw.bin");
  olib_set_gp_size(raw.obj, 8);
  EXPECT_EQ(olib_get_gp_size(raw.obj), 0u);
  _olib_set_gp_value(raw.obj, 4);
  EXPECT_EQ(_olib_get_gp_value(raw.obj), 0u);
  EXPECT_EQ(_olib_get_gp_value(nullptr), 0u);
}

TEST(SmallData, AlternativeMachineCodes) {
  written elf("elf64-littleaarch64", "alt_mach.o");
  elf_elfheader(elf.obj)->e_machine = 0;
  EXPECT_TRUE(olib_alt_mach_code(elf.obj, 0));
  EXPECT_EQ(elf_elfheader(elf.obj)->e_machine, 183);  // EM_AARCH64
  // The AArch64 back end has no alternative codes: nothing is stored.
  EXPECT_FALSE(olib_alt_mach_code(elf.obj, 1));
  EXPECT_FALSE(olib_alt_mach_code(elf.obj, 2));
  EXPECT_EQ(elf_elfheader(elf.obj)->e_machine, 183);
  written raw("binary", "alt_mach.bin");
  EXPECT_FALSE(olib_alt_mach_code(raw.obj, 0));
}

}  // namespace
