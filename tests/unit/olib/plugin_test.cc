// The plug-in object target: recognition goes to the linker's registered
// recogniser and to nothing else, the input-file record of an archive member
// names the outer archive with the member's place in it (checked against
// the bytes llvm-ar stored there), and reported symbols land in the
// sections their kinds call for.
#include "olib/plugin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "olib/targets.h"
#include "test_util.h"

namespace {

int g_calls;
olib_cleanup claim_all(olib *) {
  g_calls++;
  return _olib_void_olib;
}
olib_cleanup claim_none(olib *) {
  g_calls++;
  return nullptr;
}

TEST(PluginTarget, RecognitionIsTheRegisteredRecognisers) {
  const std::string path = olib_test::write_file("plugin_input.bc", {'B', 'C', 0xc0, 0xde, 1, 2, 3, 4});
  struct row {
    const char *name;
    olib_cleanup (*recogniser)(olib *);
    bool recognised;
    int calls;
  } rows[] = {
      {"none registered", nullptr, false, 0},
      {"claims", claim_all, true, 2},
      {"declines", claim_none, false, 2},
  };
  for (const row &r : rows) {
    register_tarq_plugin_object_p(r.recogniser);
    g_calls = 0;
    olib *obj = olib_openr(path.c_str(), "plugin");
    ASSERT_NE(obj, nullptr) << r.name;
    EXPECT_EQ(olib_check_format(obj, olib_object), r.recognised) << r.name;
    EXPECT_EQ(olib_link_plugin_object_p(obj), r.recognised) << r.name;
    EXPECT_EQ(g_calls, r.calls) << r.name;
    olib_close(obj);
  }
  register_tarq_plugin_object_p(nullptr);
  EXPECT_TRUE(olib_plugin_target_p(&plugin_vec));
  EXPECT_FALSE(olib_plugin_target_p(&binary_vec));
}

TEST(PluginTarget, InputRecordOfAMemberNamesTheOuterArchive) {
  const std::vector<uint8_t> first = olib_test::pattern(37, 1), second = olib_test::pattern(64, 9);
  const std::string a = olib_test::write_file("pl_first.bc", first);
  const std::string b = olib_test::write_file("pl_second.bc", second);
  const std::string lib = olib_test::scratch_path("libpl.a");
  std::remove(lib.c_str());
  ASSERT_EQ(std::system(("llvm-ar rcS " + lib + " " + a + " " + b).c_str()), 0) << "llvm-ar is needed";
  const std::vector<uint8_t> archive_bytes = olib_test::read_file(lib);

  olib *arch = olib_openr(lib.c_str(), "plugin");
  ASSERT_NE(arch, nullptr);
  ASSERT_TRUE(olib_check_format(arch, olib_archive));
  olib *member = olib_openr_next_archived_file(arch, nullptr);
  member = olib_openr_next_archived_file(arch, member);
  ASSERT_NE(member, nullptr);
  plugin_input_file_record rec{};
  ASSERT_TRUE(olib_plugin_open_input(member, &rec));
  EXPECT_STREQ(rec.name, lib.c_str());
  EXPECT_EQ(rec.handle, member);
  ASSERT_EQ(rec.filesize, static_cast<int64_t>(second.size()));
  ASSERT_LE(static_cast<uint64_t>(rec.offset + rec.filesize), archive_bytes.size());
  EXPECT_EQ(std::vector<uint8_t>(archive_bytes.begin() + rec.offset, archive_bytes.begin() + rec.offset + rec.filesize),
            second);
  std::vector<uint8_t> through_fd(second.size());
  EXPECT_EQ(pread(rec.fd, through_fd.data(), through_fd.size(), rec.offset), static_cast<ssize_t>(second.size()));
  EXPECT_EQ(through_fd, second);
  close(rec.fd);
  olib_close(arch);

  olib *whole = olib_openr(a.c_str(), "plugin");
  ASSERT_NE(whole, nullptr);
  ASSERT_TRUE(olib_plugin_open_input(whole, &rec));
  EXPECT_EQ(rec.offset, 0);
  EXPECT_EQ(rec.filesize, static_cast<int64_t>(first.size()));
  close(rec.fd);
  olib_close(whole);
}

TEST(PluginTarget, ReportedSymbolsByKind) {
  struct row {
    const char *name;
    uint8_t def, type, kind;
    bool typed;
    const char *section;  // "plug" sections told apart by flags below
    uint32_t section_flags;
    uint32_t sym_flags;
  } rows[] = {
      {"definition", 0, 0, 0, false, "plug", 0x113, SYM_GLOBAL},
      {"weak definition", 1, 0, 0, false, "plug", 0x113, SYM_GLOBAL | SYM_WEAK},
      {"undefined", 2, 0, 0, false, "*UND*", 0, SYM_GLOBAL},
      {"weak undefined", 3, 0, 0, false, "*UND*", 0, SYM_GLOBAL | SYM_WEAK},
      {"common", 4, 0, 0, false, "plug", 0x1000, SYM_GLOBAL},
      {"function", 0, 1, 0, true, "plug", 0x113, SYM_GLOBAL},
      {"variable", 0, 2, 0, true, "plug", 0x123, SYM_GLOBAL},
      {"bss variable", 0, 2, 1, true, "plug", 0x1, SYM_GLOBAL},
      {"variable without types", 0, 2, 1, false, "plug", 0x113, SYM_GLOBAL},
  };
  for (const row &r : rows) {
    olib_test::bare_handle h(&plugin_vec);
    plugin_symbol_record ps{};
    ps.name = const_cast<char *>("sym");
    ps.def = r.def;
    ps.symbol_type = r.type;
    ps.section_kind = r.kind;
    plugin_object_symbols table{1, &ps, r.typed};
    h.obj->private_data = &table;
    ASSERT_EQ(plugin_vec.get_symtab_upper_bound(h.obj), 2 * static_cast<int64_t>(sizeof(olib_symbol *))) << r.name;
    olib_symbol *syms[2] = {};
    ASSERT_EQ(plugin_vec.canonicalize_symtab(h.obj, syms), 1) << r.name;
    EXPECT_STREQ(syms[0]->name, "sym") << r.name;
    EXPECT_EQ(syms[0]->value, 0u) << r.name;
    EXPECT_STREQ(syms[0]->section->name, r.section) << r.name;
    EXPECT_EQ(syms[0]->section->flags, r.section_flags) << r.name;
    EXPECT_EQ(syms[0]->flags, r.sym_flags) << r.name;
    h.obj->private_data = nullptr;
  }
}

}  // namespace
