// Format recognition over the target list with real ELF objects compiled by
// the reference compiler at test time: priorities decide between the
// machine-specific and the generic vectors. Skipped when the compiler or the
// ELF readers are not available.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "olib/olib.h"
#include "test_util.h"

namespace {

bool elf_readers_linked() { return elf64_le_vec.check_format[olib_object] != _olib_dummy_target; }

// Compiles a one-function C file for the triple; empty when that fails.
std::string compile_for(const std::string &triple) {
  const std::string src = olib_test::write_file("f.c", {});
  FILE *f = std::fopen(src.c_str(), "w");
  std::fputs("int f(void) { return 1; }\n", f);
  std::fclose(f);
  const std::string obj = olib_test::scratch_path("f-" + triple + ".o");
  const std::string cmd = "clang --target=" + triple + " -c -o " + obj + " " + src + " 2>/dev/null";
  return std::system(cmd.c_str()) == 0 ? obj : std::string();
}

TEST(Recognition, PrioritiesOverTheTargetList) {
  if (!elf_readers_linked()) FAIL() << "prerequisite missing: the ELF readers are not linked in";
  const struct {
    const char *triple;
    const char *explicit_target;  // null: the default target
    const olib_target *expected;
  } rows[] = {
      {"aarch64-linux-gnu", nullptr, &aarch64_elf64_le_vec},
      {"aarch64_be-linux-gnu", nullptr, &aarch64_elf64_be_vec},
      {"riscv64-linux-gnu", nullptr, &elf64_le_vec},   // no machine-specific vector
      {"x86_64-linux-gnu", nullptr, &x86_64_elf64_vec},
      {"i386-linux-gnu", nullptr, &i386_elf32_vec},
      {"aarch64-linux-gnu", "elf64-little", &elf64_le_vec},  // an explicit target is asked first
  };
  for (const auto &row : rows) {
    const std::string path = compile_for(row.triple);
    if (path.empty()) {
      ADD_FAILURE() << "prerequisite missing: clang cannot compile for " << row.triple;
      continue;
    }
    olib *obj = olib_openr(path.c_str(), row.explicit_target);
    ASSERT_NE(obj, nullptr) << row.triple;
    char **matching = nullptr;
    EXPECT_TRUE(olib_check_format_matches(obj, olib_object, &matching)) << row.triple << ": "
                                                                          << olib_errmsg(olib_get_error());
    EXPECT_EQ(matching, nullptr) << row.triple;
    EXPECT_EQ(obj->target, row.expected) << row.triple << " gave " << obj->target->name;
    EXPECT_EQ(obj->format, olib_object) << row.triple;
    EXPECT_NE(olib_get_section_by_name(obj, ".text"), nullptr) << row.triple;
    EXPECT_TRUE(olib_close(obj)) << row.triple;
  }
}

TEST(Recognition, AnObjectIsNoArchive) {
  if (!elf_readers_linked()) FAIL() << "prerequisite missing: the ELF readers are not linked in";
  const std::string path = compile_for("aarch64-linux-gnu");
  if (path.empty()) FAIL() << "prerequisite missing: clang cannot compile for aarch64";
  olib *obj = olib_openr(path.c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  const unsigned ids = _olib_section_id;
  EXPECT_FALSE(olib_check_format(obj, olib_archive));
  EXPECT_EQ(olib_get_error(), olib_error_file_not_recognized);
  EXPECT_EQ(obj->sections, nullptr);
  EXPECT_EQ(_olib_section_id, ids);
  EXPECT_EQ(obj->target, &aarch64_elf64_le_vec);
  EXPECT_TRUE(olib_check_format(obj, olib_object));
  EXPECT_TRUE(olib_close(obj));
}

}  // namespace
