// The plug-in object target: recognition goes to the linker's registered
// recogniser when there is one, the input-file record of an archive member
// names the outer archive with the member's place in it (checked against
// the bytes llvm-ar stored there), and reported symbols land in the
// sections their kinds call for. Without a recogniser the library loads the
// tests' C plug-in itself, named by path or found in the plug-in directory
// of the installation a program name points into.
#include "olib/plugin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "olib/targets.h"
#include "test_util.h"

namespace {

// Shared by both recognisers below and reset before each row, so it counts the calls made for one
// opened object.
int g_calls;
// A non-null cleanup is what tells the library that the object was claimed; the no-op cleanup
// serves because this recogniser allocates nothing.
olib_cleanup claim_all(olib *) {
  g_calls++;
  return _olib_void_olib;
}
// Returning null declines the object. The call is still counted, which tells a recogniser that was
// asked and refused from one that was never asked.
olib_cleanup claim_none(olib *) {
  g_calls++;
  return nullptr;
}

// Each row opens the same file afresh and asks twice, through olib_check_format and then
// olib_link_plugin_object_p. Both answers must agree with the registered recogniser; with none
// registered, nothing claims the file.
TEST(PluginTarget, RecognitionIsTheRegisteredRecognisers) {
  const std::string path = olib_test::write_file("plugin_input.bc", {'B', 'C', 0xc0, 0xde, 1, 2, 3, 4});
  struct row {
    const char *name;
    olib_cleanup (*recogniser)(olib *);
    bool recognised;
    // Total over both queries in the loop body: a registered recogniser is expected to run twice
    // per object, whether it claims or declines.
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
  // The registration outlives the test, and a recogniser left in place would answer for the
  // library's own plug-in loading in later tests.
  register_tarq_plugin_object_p(nullptr);
  EXPECT_TRUE(olib_plugin_target_p(&plugin_vec));
  EXPECT_FALSE(olib_plugin_target_p(&binary_vec));
}

// The second member is the one examined, because its data lies behind another member. A wrong
// base, such as the member header or the start of the archive, would show up as different bytes.
TEST(PluginTarget, InputRecordOfAMemberNamesTheOuterArchive) {
  // Different sizes and patterns keep the members apart. The odd 37 also brings in the archive's
  // padding byte: with short names kept in the headers, the second member's data starts at 8 + 60
  // + 37 + 1 + 60 = 166.
  const std::vector<uint8_t> first = olib_test::pattern(37, 1), second = olib_test::pattern(64, 9);
  const std::string a = olib_test::write_file("pl_first.bc", first);
  const std::string b = olib_test::write_file("pl_second.bc", second);
  const std::string lib = olib_test::scratch_path("libpl.a");
  // The r operation updates an existing archive, so members left by an earlier run could otherwise
  // remain and change which one comes second.
  std::remove(lib.c_str());
  ASSERT_EQ(std::system(("llvm-ar rcS " + lib + " " + a + " " + b).c_str()), 0) << "llvm-ar is needed";
  const std::vector<uint8_t> archive_bytes = olib_test::read_file(lib);

  olib *arch = olib_openr(lib.c_str(), "plugin");
  ASSERT_NE(arch, nullptr);
  ASSERT_TRUE(olib_check_format(arch, olib_archive));
  // A null previous member asks for the first one; passing that back yields the second.
  olib *member = olib_openr_next_archived_file(arch, nullptr);
  member = olib_openr_next_archived_file(arch, member);
  ASSERT_NE(member, nullptr);
  plugin_input_file_record rec{};
  ASSERT_TRUE(olib_plugin_open_input(member, &rec));
  EXPECT_STREQ(rec.name, lib.c_str());
  // The name is the archive's, but the handle stays the member's, so the record still identifies
  // which member is meant.
  EXPECT_EQ(rec.handle, member);
  ASSERT_EQ(rec.filesize, static_cast<int64_t>(second.size()));
  // Checked with ASSERT because the next statement builds iterators from these numbers, and a
  // range past the end of the vector would be undefined behaviour.
  ASSERT_LE(static_cast<uint64_t>(rec.offset + rec.filesize), archive_bytes.size());
  EXPECT_EQ(std::vector<uint8_t>(archive_bytes.begin() + rec.offset, archive_bytes.begin() + rec.offset + rec.filesize),
            second);
  std::vector<uint8_t> through_fd(second.size());
  // pread takes an absolute position, so this shows that the descriptor is open on the archive
  // itself and that rec.offset counts from the archive's start, wherever the file position happens
  // to be.
  EXPECT_EQ(pread(rec.fd, through_fd.data(), through_fd.size(), rec.offset), static_cast<ssize_t>(second.size()));
  EXPECT_EQ(through_fd, second);
  // The descriptor handed back in the record is closed by the caller, separately from the library
  // handle.
  close(rec.fd);
  olib_close(arch);

  // A file outside any archive is its own container: offset 0 and the full 37 bytes. The record is
  // reused, so these checks also need the call to overwrite the member's values.
  olib *whole = olib_openr(a.c_str(), "plugin");
  ASSERT_NE(whole, nullptr);
  ASSERT_TRUE(olib_plugin_open_input(whole, &rec));
  EXPECT_EQ(rec.offset, 0);
  EXPECT_EQ(rec.filesize, static_cast<int64_t>(first.size()));
  close(rec.fd);
  olib_close(whole);
}

// Feeds one hand-made symbol per row straight to the target's symbol functions, with no plug-in
// involved. The def value settles weak, undefined and common; type and kind refine only a
// definition, and only when the table says it carries types. Thus type 2 with kind 1 expects flags
// 0x1 when typed, but 0x113, as for a plain definition, when not.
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
    // The table and its record live on the stack and the handle merely points at them, so they
    // must stay in scope until the symbols have been checked.
    plugin_object_symbols table{1, &ps, r.typed};
    h.obj->private_data = &table;
    // Room for the one symbol plus one extra slot, hence two pointers.
    ASSERT_EQ(plugin_vec.get_symtab_upper_bound(h.obj), 2 * static_cast<int64_t>(sizeof(olib_symbol *))) << r.name;
    olib_symbol *syms[2] = {};
    ASSERT_EQ(plugin_vec.canonicalize_symtab(h.obj, syms), 1) << r.name;
    EXPECT_STREQ(syms[0]->name, "sym") << r.name;
    EXPECT_EQ(syms[0]->value, 0u) << r.name;
    EXPECT_STREQ(syms[0]->section->name, r.section) << r.name;
    EXPECT_EQ(syms[0]->section->flags, r.section_flags) << r.name;
    EXPECT_EQ(syms[0]->flags, r.sym_flags) << r.name;
    // The table is destroyed before h, which was declared earlier; clearing the pointer keeps the
    // handle's destructor from seeing a dead object.
    h.obj->private_data = nullptr;
  }
}

const std::string test_plugin = std::string(TEST_BUILD_DIR) + "/tests/tarq_test_plugin.so";

std::string g_errors;
// Messages are appended, so a caller clears g_errors first; each one is cut to 511 characters by
// the buffer.
void collect_error(const char *format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  g_errors += text;
}

// Recognition through the library's own plug-in loading: whether the
// object was claimed and what the plug-in's message service printed.
bool recognised_by_plugin(const std::string &path, std::string *out) {
  olib *obj = olib_openr(path.c_str(), "plugin");
  // On a failed open, out is left as it was, so it may still hold the text of an earlier call.
  if (obj == nullptr) return false;
  // googletest allows one stdout capture at a time, so callers must not have one running. Only the
  // recognition is captured, not the opening or closing.
  testing::internal::CaptureStdout();
  const bool claimed = olib_check_format(obj, olib_object);
  *out = testing::internal::GetCapturedStdout();
  olib_close(obj);
  return claimed;
}

std::string write_text(const std::string &name, const std::string &text) {
  return olib_test::write_file(name, std::vector<uint8_t>(text.begin(), text.end()));
}

// The plug-ins found are listed once per process, ahead of any named one:
// this test runs first.
TEST(PluginLoading, TheInstallationsPluginDirectoryIsSearchedOnce) {
  ASSERT_EQ(access(test_plugin.c_str(), R_OK), 0) << "the test plug-in is missing: " << test_plugin;
  register_tarq_plugin_object_p(nullptr);
  const std::string root = olib_test::scratch_path("inst");
  // Built from scratch so that leftovers cannot add plug-ins. The subdirectory and the text file
  // are entries that must be passed over without disturbing the search; bin/prog only has to exist
  // as the point from which ../lib/olib-plugins is reached.
  ASSERT_TRUE(olib_test::run("rm -rf " + root + " && mkdir -p " + root + "/bin " + root +
                             "/lib/olib-plugins/subdir && cp " + test_plugin + " " + root +
                             "/lib/olib-plugins/ && echo text > " + root + "/lib/olib-plugins/README && touch " +
                             root + "/bin/prog"));
  const std::string ir = write_text("dir_ir.txt", "IRTEXT\ndef fn\n");
  const std::string other = write_text("dir_other.txt", "plain\n");
  olib_plugin_set_program_name((root + "/bin/prog").c_str());
  std::string out;
  EXPECT_TRUE(recognised_by_plugin(ir, &out));
  EXPECT_EQ(out, "olib plugin: offered dir_ir.txt\nolib plugin: claimed dir_ir.txt at offset 0 with 1 symbols\n");
  EXPECT_TRUE(olib_plugin_specified_p());
  // Both plug-in directories resolve to the same one: its plug-in is
  // listed once and offered an unclaimed object once.
  EXPECT_FALSE(recognised_by_plugin(other, &out));
  EXPECT_EQ(out, "olib plugin: offered dir_other.txt\n");
  // Clears the program name for the tests that follow; the last check of the next test counts on
  // there being none.
  olib_plugin_set_program_name(nullptr);
}

TEST(PluginLoading, ANamedPluginClaimsAndReportsSymbols) {
  ASSERT_EQ(access(test_plugin.c_str(), R_OK), 0) << "the test plug-in is missing: " << test_plugin;
  register_tarq_plugin_object_p(nullptr);
  olib_plugin_set_plugin(test_plugin.c_str());
  const std::string ir = write_text("lib_ir.txt", "IRTEXT\ndef fn\nweakdef wf\nundef ud\ncommon cm 8\nvar dv\nbss bv\n");
  const std::string other = write_text("lib_other.txt", "not intermediate code\n");

  std::string out;
  EXPECT_FALSE(recognised_by_plugin(other, &out));
  EXPECT_EQ(out, "olib plugin: offered lib_other.txt\n");

  // The plug-in is unloaded before its symbols are read: they must be the
  // object's own copies.
  olib *obj = olib_openr(ir.c_str(), "plugin");
  ASSERT_NE(obj, nullptr);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(olib_check_format(obj, olib_object));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "olib plugin: offered lib_ir.txt\nolib plugin: claimed lib_ir.txt at offset 0 with 6 symbols\n");
  EXPECT_TRUE(obj->flags & OLIB_HAS_SYMS);
  // Six symbols, one for each line after the IRTEXT heading, plus one extra slot.
  ASSERT_EQ(obj->target->get_symtab_upper_bound(obj), 7 * static_cast<int64_t>(sizeof(olib_symbol *)));
  std::vector<olib_symbol *> syms(7);
  ASSERT_EQ(obj->target->canonicalize_symtab(obj, syms.data()), 6);
  struct expected {
    const char *name;
    const char *section;
    uint32_t section_flags, flags;
  } rows[] = {
      {"fn", "plug", 0x113, SYM_GLOBAL},   {"wf", "plug", 0x113, SYM_GLOBAL | SYM_WEAK},
      {"ud", "*UND*", 0, SYM_GLOBAL},      {"cm", "plug", 0x1000, SYM_GLOBAL},
      {"dv", "plug", 0x123, SYM_GLOBAL},   {"bv", "plug", 0x1, SYM_GLOBAL},
  };
  // Symbols are compared by index, so rows must follow the order of the lines in lib_ir.txt.
  for (size_t i = 0; i < std::size(rows); i++) {
    EXPECT_STREQ(syms[i]->name, rows[i].name) << i;
    EXPECT_STREQ(syms[i]->section->name, rows[i].section) << rows[i].name;
    EXPECT_EQ(syms[i]->section->flags, rows[i].section_flags) << rows[i].name;
    EXPECT_EQ(syms[i]->flags, rows[i].flags) << rows[i].name;
  }
  olib_close(obj);

  // A member of an archive is offered as the outer archive with its offset.
  const std::string lib = olib_test::scratch_path("lib_ir.a");
  std::remove(lib.c_str());
  ASSERT_TRUE(olib_test::run("llvm-ar rcS " + lib + " " + other + " " + ir)) << "llvm-ar is needed";
  olib *arch = olib_openr(lib.c_str(), "plugin");
  ASSERT_NE(arch, nullptr);
  ASSERT_TRUE(olib_check_format(arch, olib_archive));
  // The inner call returns the first member, lib_other.txt, and the outer one steps on to
  // lib_ir.txt.
  olib *member = olib_openr_next_archived_file(arch, olib_openr_next_archived_file(arch, nullptr));
  ASSERT_NE(member, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(olib_check_format(member, olib_object));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "olib plugin: offered lib_ir.a\nolib plugin: claimed lib_ir.a at offset " +
                std::to_string(member->origin) + " with 6 symbols\n");
  olib_close(arch);

  // A bare name is a file of the current directory, found there and only
  // there.
  char cwd[4096];
  // Saved because the working directory belongs to the whole process and has to be restored for
  // later tests.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir((std::string(TEST_BUILD_DIR) + "/tests").c_str()), 0);
  olib_plugin_set_plugin("tarq_test_plugin.so");
  // The result is kept and checked only after the directory is restored. The path in ir is opened
  // from the changed directory, so it must be valid there too.
  const bool bare = recognised_by_plugin(ir, &out);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(bare) << out;

  g_errors.clear();
  olib_error_handler_type previous = olib_set_error_handler(collect_error);
  olib_plugin_set_plugin("/nonexistent/plugin.so");
  EXPECT_FALSE(recognised_by_plugin(ir, &out));
  olib_set_error_handler(previous);
  // rfind with position 0 is a prefix test; the reason that follows comes from the system's loader
  // and its wording varies.
  EXPECT_EQ(g_errors.rfind("Failed to load plugin '/nonexistent/plugin.so', reason: ", 0), 0u) << g_errors;
  olib_plugin_set_plugin(nullptr);
  EXPECT_FALSE(recognised_by_plugin(ir, &out)) << "no plug-in named and no program name";
}

}  // namespace
