// Separate debug files against the reference tools: programs linked by
// ld.lld with each kind of build id, debug files split off by
// llvm-objcopy --only-keep-debug, links added by llvm-objcopy
// --add-gnu-debuglink (whose stored CRC is the reference for ours), and
// crafted link sections for the names that must not be followed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "olib/debuglink.h"
#include "olib/olib.h"
#include "test_util.h"

namespace {

using olib_test::run;

std::string output_of(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

void mkdirs(const std::string &path) { ASSERT_TRUE(run("mkdir -p " + path)) << path; }

// A linked program with debugging information; build_id is ld.lld's
// --build-id value, or empty for none.
std::string program(const std::string &name, const std::string &build_id) {
  const std::string obj = olib_test::assemble(
      name, ".text\n.globl _start\n_start:\n ret\n.section .debug_info,\"\",@progbits\n.word 1,2,3\n");
  const std::string elf = olib_test::scratch_path(name + ".elf");
  if (obj.empty()) return "";
  if (!run("ld.lld " + (build_id.empty() ? "" : "--build-id=" + build_id) + " " + obj + " -o " + elf)) return "";
  return elf;
}

struct handle {
  olib *obj;
  explicit handle(const std::string &path) : obj(olib_openr(path.c_str(), nullptr)) {
    if (obj != nullptr && !olib_check_format(obj, olib_object)) {
      olib_close(obj);
      obj = nullptr;
    }
  }
  ~handle() {
    if (obj != nullptr) olib_close(obj);
  }
};

std::string take(char *path) {
  std::string s = path != nullptr ? path : "(none)";
  std::free(path);
  return s;
}

TEST(DebugLink, NameAndCrcEqualWhatLlvmObjcopyStored) {
  const std::string elf = program("dl_crc", "sha1");
  ASSERT_FALSE(elf.empty()) << "llvm-mc and ld.lld are needed";
  const std::string debug = olib_test::scratch_path("dl_crc.debug");
  const std::string linked = olib_test::scratch_path("dl_crc_linked.elf");
  ASSERT_TRUE(run("llvm-objcopy --only-keep-debug " + elf + " " + debug)) << "llvm-objcopy is needed";
  ASSERT_TRUE(run("llvm-objcopy --add-gnu-debuglink=" + debug + " " + elf + " " + linked));

  handle h(linked);
  ASSERT_NE(h.obj, nullptr);
  uint32_t crc = 0;
  char *name = olib_get_debug_link_info(h.obj, &crc);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "dl_crc.debug");
  std::free(name);
  const std::vector<uint8_t> bytes = olib_test::read_file(debug);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(olib_calc_gnu_debuglink_crc32(0, bytes.data(), bytes.size()), crc);
  // The CRC continues across blocks.
  const size_t half = bytes.size() / 2;
  EXPECT_EQ(olib_calc_gnu_debuglink_crc32(olib_calc_gnu_debuglink_crc32(0, bytes.data(), half), bytes.data() + half,
                                          bytes.size() - half),
            crc);
}

// Where the debug file is found: next to the object, in its .debug
// directory, then under the debug directory by the object's real directory.
TEST(DebugLink, SearchOrder) {
  const std::string elf = program("dl_order", "");
  ASSERT_FALSE(elf.empty()) << "llvm-mc and ld.lld are needed";
  const std::string root = olib_test::scratch_path("order");
  const std::string bin = root + "/bin";
  const std::string dbg = root + "/dbg";
  const std::string good = olib_test::scratch_path("x.debug");
  ASSERT_TRUE(run("llvm-objcopy --only-keep-debug " + elf + " " + good)) << "llvm-objcopy is needed";
  const std::string bad = olib_test::scratch_path("x.bad");
  olib_test::write_file("x.bad", {1, 2, 3});
  struct row {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files;  // path below root, source file
    std::string expect;                                      // path below root
  } rows[] = {
      {"beside", {{"bin/x.debug", good}, {"bin/.debug/x.debug", good}}, "bin/x.debug"},
      {"dot-debug", {{"bin/.debug/x.debug", good}}, "bin/.debug/x.debug"},
      {"crc mismatch skipped", {{"bin/x.debug", bad}, {"bin/.debug/x.debug", good}}, "bin/.debug/x.debug"},
      {"debug directory", {{"dbg" + root + "/bin/x.debug", good}}, "dbg" + root + "/bin/x.debug"},
      {"nowhere", {}, ""},
  };
  for (const row &r : rows) {
    ASSERT_TRUE(run("rm -rf " + root));
    mkdirs(bin);
    const std::string obj = bin + "/prog";
    ASSERT_TRUE(run("llvm-objcopy --add-gnu-debuglink=" + good + " " + elf + " " + obj));
    for (const auto &[path, source] : r.files) {
      const std::string full = root + "/" + path;
      mkdirs(full.substr(0, full.rfind('/')));
      ASSERT_TRUE(run("cp " + source + " " + full));
    }
    handle h(obj);
    ASSERT_NE(h.obj, nullptr) << r.name;
    EXPECT_EQ(take(olib_follow_gnu_debuglink(h.obj, dbg.c_str())), r.expect.empty() ? "(none)" : root + "/" + r.expect)
        << r.name;
  }
}

// A .gnu_debuglink section with the given name and the CRC of crc_of.
std::string with_link_section(const std::string &elf, const std::string &section, const std::string &contents,
                              const std::string &out) {
  const std::string data = olib_test::scratch_path("section.bin");
  FILE *f = std::fopen(data.c_str(), "wb");
  std::fwrite(contents.data(), 1, contents.size(), f);
  std::fclose(f);
  if (!run("llvm-objcopy --add-section=" + section + "=" + data + " " + elf + " " + out)) return "";
  return out;
}

std::string debuglink_contents(const std::string &name, uint32_t crc) {
  std::string s = name;
  s.push_back('\0');
  while (s.size() % 4 != 0) s.push_back('\0');
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(crc >> (8 * i)));
  return s;
}

// Names taken from an input are looked up only as plain names: one that
// would reach another directory is not followed even where the file exists.
TEST(DebugLink, NamesThatLeaveTheDirectoryAreNotFollowed) {
  const std::string elf = program("dl_names", "");
  ASSERT_FALSE(elf.empty()) << "llvm-mc and ld.lld are needed";
  const std::string root = olib_test::scratch_path("names");
  ASSERT_TRUE(run("rm -rf " + root));
  mkdirs(root + "/bin/sub");
  mkdirs(root + "/up");
  const std::string debug = root + "/bin/sub/y.debug";
  ASSERT_TRUE(run("llvm-objcopy --only-keep-debug " + elf + " " + debug)) << "llvm-objcopy is needed";
  ASSERT_TRUE(run("cp " + debug + " " + root + "/up/y.debug"));
  ASSERT_TRUE(run("cp " + debug + " " + root + "/bin/y.debug"));
  const std::vector<uint8_t> bytes = olib_test::read_file(debug);
  const uint32_t crc = olib_calc_gnu_debuglink_crc32(0, bytes.data(), bytes.size());
  struct row {
    const char *name;
    std::string link;
    std::string expect;
  } rows[] = {
      {"plain name", "y.debug", root + "/bin/y.debug"},
      {"subdirectory", "sub/y.debug", "(none)"},
      {"parent", "../up/y.debug", "(none)"},
      {"absolute", root + "/up/y.debug", "(none)"},
      {"dot-dot", "..", "(none)"},
  };
  for (const row &r : rows) {
    const std::string obj = with_link_section(elf, ".gnu_debuglink", debuglink_contents(r.link, crc), root + "/bin/p");
    ASSERT_FALSE(obj.empty()) << r.name;
    handle h(obj);
    ASSERT_NE(h.obj, nullptr) << r.name;
    EXPECT_EQ(take(olib_follow_gnu_debuglink(h.obj, (root + "/dbg").c_str())), r.expect) << r.name;
  }
}

TEST(DebugLink, MalformedLinkSectionsGiveNoName) {
  const std::string elf = program("dl_bad", "");
  ASSERT_FALSE(elf.empty()) << "llvm-mc and ld.lld are needed";
  struct row {
    const char *name;
    std::string contents;
  } rows[] = {
      {"seven bytes", std::string("abcdef\0", 7)},
      {"no room for the crc", std::string("abcdefg\0\1\2\3", 11)},
      {"no terminator", std::string(12, 'a')},
  };
  for (const row &r : rows) {
    const std::string obj = with_link_section(elf, ".gnu_debuglink", r.contents, olib_test::scratch_path("dl_bad_p"));
    ASSERT_FALSE(obj.empty()) << r.name;
    handle h(obj);
    ASSERT_NE(h.obj, nullptr) << r.name;
    uint32_t crc = 0;
    EXPECT_EQ(olib_get_debug_link_info(h.obj, &crc), nullptr) << r.name;
  }
}

TEST(DebugLink, AltLinkNameBuildIdAndOnlyRegularFiles) {
  const std::string elf = program("dl_alt", "");
  ASSERT_FALSE(elf.empty()) << "llvm-mc and ld.lld are needed";
  const std::string root = olib_test::scratch_path("alt");
  ASSERT_TRUE(run("rm -rf " + root));
  mkdirs(root + "/bin/.debug");
  const std::string contents = std::string("shared.debug\0\x12\x34\xab", 16);
  const std::string obj = with_link_section(elf, ".gnu_debugaltlink", contents, root + "/bin/p");
  ASSERT_FALSE(obj.empty()) << "llvm-objcopy is needed";
  handle h(obj);
  ASSERT_NE(h.obj, nullptr);
  size_t id_len = 0;
  uint8_t *id = nullptr;
  char *name = olib_get_alt_debug_link_info(h.obj, &id_len, &id);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "shared.debug");
  EXPECT_EQ(std::vector<uint8_t>(id, id + id_len), (std::vector<uint8_t>{0x12, 0x34, 0xab}));
  std::free(name);
  std::free(id);
  // A directory of that name beside the object is passed over for the file
  // in .debug.
  mkdirs(root + "/bin/shared.debug");
  olib_test::write_file("alt/bin/.debug/shared.debug", {0});
  EXPECT_EQ(take(olib_follow_gnu_debugaltlink(h.obj, nullptr)), root + "/bin/.debug/shared.debug");
}

// Every kind of build id ld.lld writes finds the debug file split off the
// program under .build-id/xx/rest.debug, the path spelt from llvm-readelf's
// view of the id (a 5-byte id included).
TEST(DebugLink, BuildIdLookupForEveryIdKind) {
  for (const std::string kind : {"sha1", "md5", "uuid", "0x0123456789"}) {
    const std::string elf = program("dl_bid", kind);
    ASSERT_FALSE(elf.empty()) << "llvm-mc and ld.lld are needed";
    // llvm-readelf cannot show a note whose id is not a multiple of 4 bytes
    // long; a given id is its own spelling.
    std::string hex = kind.substr(2);
    if (kind[0] != '0') {
      const std::string notes = output_of("llvm-readelf -n " + elf);
      const size_t at = notes.find("Build ID: ");
      ASSERT_NE(at, std::string::npos) << kind << ": llvm-readelf is needed";
      hex = notes.substr(at + 10, notes.find('\n', at) - at - 10);
    }
    ASSERT_GE(hex.size(), 4u) << kind;
    const std::string dir = olib_test::scratch_path("bid_" + kind.substr(0, 4));
    const std::string path = dir + "/.build-id/" + hex.substr(0, 2) + "/" + hex.substr(2) + ".debug";
    ASSERT_TRUE(run("rm -rf " + dir));
    mkdirs(path.substr(0, path.rfind('/')));
    ASSERT_TRUE(run("llvm-objcopy --only-keep-debug " + elf + " " + path)) << "llvm-objcopy is needed";
    handle h(elf);
    ASSERT_NE(h.obj, nullptr) << kind;
    EXPECT_EQ(take(olib_follow_build_id_debuglink(h.obj, dir.c_str())), path) << kind;

    // A file at that path from another build does not match.
    const std::string other = program("dl_bid_other", "0xfeed");
    ASSERT_TRUE(run("llvm-objcopy --only-keep-debug " + other + " " + path));
    handle h2(elf);
    EXPECT_EQ(take(olib_follow_build_id_debuglink(h2.obj, dir.c_str())), "(none)") << kind;
  }
}

// Notes assembled as plain data, so that only the build-id reader sees them:
// ids of every length the linker can write are found, a descriptor that
// runs past the section is refused.
TEST(DebugLink, BuildIdNotesReadFromTheSection) {
  auto note = [](int descsz, int present) {
    std::string n = ".section .note.gnu.build-id,\"a\",@progbits\n.word 4, " + std::to_string(descsz) +
                    ", 3\n.asciz \"GNU\"\n";
    for (int i = 0; i < present; i++) n += ".byte " + std::to_string(0xa0 + i) + "\n";
    return n;
  };
  struct row {
    const char *name;
    std::string note;
    std::string path;  // below the debug directory; empty: refused
  } rows[] = {
      {"16-byte id", note(16, 16), ".build-id/a0/a1a2a3a4a5a6a7a8a9aaabacadaeaf.debug"},
      {"1-byte id", note(1, 1), ".build-id/a0/.debug"},
      {"descriptor past the section", note(20, 8), ""},
  };
  for (const row &r : rows) {
    const std::string dir = olib_test::scratch_path("note_dir");
    ASSERT_TRUE(run("rm -rf " + dir));
    const std::string obj = olib_test::assemble("dl_note", r.note);
    ASSERT_FALSE(obj.empty()) << "llvm-mc is needed";
    if (!r.path.empty()) {
      const std::string full = dir + "/" + r.path;
      mkdirs(full.substr(0, full.rfind('/')));
      ASSERT_TRUE(run("cp " + obj + " " + full));
    }
    handle h(obj);
    ASSERT_NE(h.obj, nullptr) << r.name;
    olib_set_error(olib_error_no_error);
    const std::string found = take(olib_follow_build_id_debuglink(h.obj, dir.c_str()));
    if (r.path.empty()) {
      EXPECT_EQ(found, "(none)") << r.name;
      EXPECT_EQ(olib_get_error(), olib_error_invalid_operation) << r.name;
    } else {
      EXPECT_EQ(found, dir + "/" + r.path) << r.name;
    }
  }
}

// The section we build for an output holds the same bytes llvm-objcopy
// --add-gnu-debuglink puts there.
TEST(DebugLink, WrittenSectionEqualsLlvmObjcopys) {
  const std::string elf = program("dl_write", "");
  ASSERT_FALSE(elf.empty()) << "llvm-mc and ld.lld are needed";
  const std::string debug = olib_test::scratch_path("dl_write_file.debug");
  ASSERT_TRUE(run("llvm-objcopy --only-keep-debug " + elf + " " + debug)) << "llvm-objcopy is needed";
  const std::string ref = olib_test::scratch_path("dl_write_ref.elf");
  const std::string ref_section = olib_test::scratch_path("dl_write_ref.bin");
  ASSERT_TRUE(run("llvm-objcopy --add-gnu-debuglink=" + debug + " " + elf + " " + ref));
  ASSERT_TRUE(run("llvm-objcopy --dump-section=.gnu_debuglink=" + ref_section + " " + ref));

  const std::string out_path = olib_test::scratch_path("dl_write_out.o");
  olib *out = olib_openw(out_path.c_str(), "elf64-littleaarch64");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(olib_set_format(out, olib_object));
  olib_section *sec = olib_create_gnu_debuglink_section(out, debug.c_str());
  ASSERT_NE(sec, nullptr);
  EXPECT_EQ(olib_create_gnu_debuglink_section(out, debug.c_str()), nullptr);
  EXPECT_EQ(olib_get_error(), olib_error_invalid_operation);
  EXPECT_TRUE(olib_fill_in_gnu_debuglink_section(out, sec, debug.c_str()));
  EXPECT_TRUE(olib_close(out));
  const std::string our_section = olib_test::scratch_path("dl_write_out.bin");
  ASSERT_TRUE(run("llvm-objcopy --dump-section=.gnu_debuglink=" + our_section + " " + out_path));
  const std::vector<uint8_t> expected = olib_test::read_file(ref_section);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(olib_test::read_file(our_section), expected);
}

}  // namespace
