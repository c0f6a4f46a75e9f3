// Recognition of PE images and import members from edited copies of a
// small lld-link DLL (tests/fixtures/pe_fuzz/x86-dll) and hand-made import
// members: each row changes one field and names the outcome.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "olib/x86/coff_internal.h"
#include "tests/unit/coff/coff_test_support.h"

using namespace coff_test;

namespace {

std::vector<uint8_t> fixture(const char *name) {
  return read_bytes(std::string(TEST_SOURCE_DIR) + "/tests/fixtures/pe_fuzz/" + name);
}

struct opened {
  bool recognised;
  olib_error_type error;
  std::string printed;
};

// Offers bytes to the named vector's object check alone (the library's
// format search would try the other vectors too and replace the error);
// the private-data printer runs on a recognised one.
opened open_as(const std::vector<uint8_t> &bytes, const char *target) {
  olib_init();
  messages.clear();
  auto old = olib_set_error_handler(collect);
  memory_file file{&bytes};
  olib *obj = olib_openr_iovec("t", target, mem_open, &file, mem_pread, mem_close, mem_stat);
  opened r{false, olib_error_no_error, ""};
  if (obj != nullptr) {
    olib_set_error(olib_error_no_error);
    r.recognised = obj->target->check_format[olib_object](obj) != nullptr;
    r.error = olib_get_error();
    if (r.recognised) {
      obj->format = olib_object;
      char *buf = nullptr;
      size_t len = 0;
      FILE *out = open_memstream(&buf, &len);
      obj->target->print_private_olib_data(obj, out);
      std::fclose(out);
      r.printed.assign(buf, len);
      std::free(buf);
    }
    olib_close(obj);
  }
  olib_set_error_handler(old);
  return r;
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const std::vector<uint8_t> &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(PeRead, HeaderEdits) {
  const std::vector<uint8_t> dll = fixture("x86-dll");
  ASSERT_FALSE(dll.empty()) << "fixture tests/fixtures/pe_fuzz/x86-dll missing";
  const uint32_t lfanew = get32(dll, 60);
  const size_t opt = lfanew + 24;
  struct row {
    const char *what;
    void (*edit)(std::vector<uint8_t> &, size_t lfanew, size_t opt);
    const char *target;
    bool recognised;
    const char *message;  // part of what is reported, or ""
  };
  const row rows[] = {
      {"intact", [](std::vector<uint8_t> &, size_t, size_t) {}, "pei-i386", true, ""},
      {"other vector's machine", [](std::vector<uint8_t> &, size_t, size_t) {}, "pei-x86-64", false, ""},
      {"e_lfanew past the end", [](std::vector<uint8_t> &b, size_t, size_t) { put32(b, 60, 0x7fffff00); },
       "pei-i386", false, ""},
      {"no PE signature", [](std::vector<uint8_t> &b, size_t l, size_t) { b[l] = 'X'; }, "pei-i386", false, ""},
      {"17 data directories", [](std::vector<uint8_t> &b, size_t, size_t o) { put32(b, o + 92, 17); }, "pei-i386",
       false, "invalid number of data-directory entries: 17"},
      {"optional header larger than PE32's",
       [](std::vector<uint8_t> &b, size_t l, size_t) { b[l + 4 + 16] = 0xe2; }, "pei-i386", false, ""},
      {"section count beyond the file",
       [](std::vector<uint8_t> &b, size_t l, size_t) { b[l + 6] = 0xff; b[l + 7] = 0x7f; }, "pei-i386", false, ""},
  };
  for (const row &r : rows) {
    std::vector<uint8_t> b = dll;
    r.edit(b, lfanew, opt);
    const opened o = open_as(b, r.target);
    EXPECT_EQ(o.recognised, r.recognised) << r.what << ": " << messages;
    if (*r.message != '\0') {
      EXPECT_NE(messages.find(r.message), std::string::npos) << r.what << ": " << messages;
    }
  }
}

TEST(PeRead, DirectoriesPointingOutsideTheImage) {
  const std::vector<uint8_t> dll = fixture("x86-dll");
  ASSERT_FALSE(dll.empty());
  const size_t dirs = get32(dll, 60) + 24 + 96;
  struct row {
    const char *what;
    unsigned index;
    uint32_t rva, size;
    const char *printed;
  };
  const row rows[] = {
      {"import table nowhere", 1, 0x7ffff000, 0x28, "section containing it could not be found"},
      {"export table nowhere", 0, 0x7ffff000, 0x40, "section containing it could not be found"},
      {"debug directory nowhere", 6, 0x7ffff000, 0x1c, "debug directory, but the section"},
  };
  for (const row &r : rows) {
    std::vector<uint8_t> b = dll;
    put32(b, dirs + 8 * r.index, r.rva);
    put32(b, dirs + 8 * r.index + 4, r.size);
    const opened o = open_as(b, "pei-i386");
    EXPECT_TRUE(o.recognised) << r.what;
    EXPECT_NE(o.printed.find(r.printed), std::string::npos) << r.what << "\n" << o.printed;
  }
}

TEST(PeRead, BaseRelocationBlockShorterThanItsHeaderEndsTheTable) {
  std::vector<uint8_t> dll = fixture("x86-dll");
  ASSERT_FALSE(dll.empty());
  // Find ".reloc" and give its first block size 0.
  const size_t lfanew = get32(dll, 60);
  const size_t nsec = dll[lfanew + 6] | dll[lfanew + 7] << 8;
  const size_t shdr = lfanew + 24 + (dll[lfanew + 20] | dll[lfanew + 21] << 8);
  size_t raw = 0;
  for (size_t i = 0; i < nsec; i++)
    if (std::memcmp(&dll[shdr + 40 * i], ".reloc", 6) == 0) raw = get32(dll, shdr + 40 * i + 20);
  ASSERT_NE(raw, 0u) << "no .reloc in the fixture";
  put32(dll, raw + 4, 0);
  const opened o = open_as(dll, "pei-i386");
  ASSERT_TRUE(o.recognised);
  EXPECT_NE(o.printed.find("Corrupt block size 0x0"), std::string::npos) << o.printed;
}

std::vector<uint8_t> ilf(uint16_t machine, uint32_t size, uint16_t types, const std::string &names) {
  std::vector<uint8_t> b;
  b.reserve(20 + names.size());
  b.assign(20, 0);
  b[2] = b[3] = 0xff;
  b[6] = static_cast<uint8_t>(machine);
  b[7] = static_cast<uint8_t>(machine >> 8);
  put32(b, 12, size);
  b[18] = static_cast<uint8_t>(types);
  for (char c : names) b.push_back(static_cast<uint8_t>(c));
  return b;
}

TEST(PeRead, ImportMembers) {
  const std::string names("foo\0bar.dll\0", 12);
  struct row {
    const char *what;
    std::vector<uint8_t> bytes;
    const char *target;
    bool recognised;
    olib_error_type error;
    const char *message;
  };
  const row rows[] = {
      {"code by name", ilf(0x8664, 12, 0x4, names), "pei-x86-64", true, olib_error_no_error, ""},
      {"zero size", ilf(0x8664, 0, 0x4, names), "pei-x86-64", false, olib_error_malformed_archive,
       "size field is zero"},
      {"size beyond the member", ilf(0x8664, 40, 0x4, names), "pei-x86-64", false, olib_error_file_truncated, ""},
      {"names not terminated", ilf(0x8664, 11, 0x4, names), "pei-x86-64", false, olib_error_malformed_archive,
       "string not null terminated"},
      {"no DLL name", ilf(0x8664, 4, 0x4, std::string("foo\0", 4)), "pei-x86-64", false,
       olib_error_malformed_archive, "string not null terminated"},
      {"the other vector's machine", ilf(0x14c, 12, 0x4, names), "pei-x86-64", false, olib_error_wrong_format,
       "recognised but unhandled machine type (0x14c)"},
      {"unknown machine", ilf(0x1234, 12, 0x4, names), "pei-x86-64", false, olib_error_malformed_archive,
       "unrecognised machine type (0x1234)"},
      {"constant import", ilf(0x8664, 12, 0x6, names), "pei-x86-64", false, olib_error_no_error,
       "unhandled import type; 2"},
      {"name type 4", ilf(0x8664, 12, 0x10, names), "pei-x86-64", false, olib_error_no_error,
       "unrecognized import name type; 4"},
      {"ordinal 0", ilf(0x14c, 12, 0x0, names), "pei-i386", false, olib_error_no_error, ""},
  };
  for (const row &r : rows) {
    const opened o = open_as(r.bytes, r.target);
    EXPECT_EQ(o.recognised, r.recognised) << r.what << ": " << messages;
    if (r.error != olib_error_no_error) {
      EXPECT_EQ(o.error, r.error) << r.what;
    }
    if (*r.message != '\0') {
      EXPECT_NE(messages.find(r.message), std::string::npos) << r.what << ": " << messages;
    }
  }
}

}  // namespace

// An object whose line numbers list function b (value 8) before function a
// (value 0): the reader hands them out in address order, each function's
// entry leading its own lines.
TEST(PeRead, LineNumberBlocksFollowFunctionAddresses) {
  // A DOS header pointing at the PE signature, the file header (no
  // optional header), one section header, 16 bytes of code, 4 line-number
  // entries, 2 symbols and an empty string table.
  constexpr size_t h = 132;  // the file header
  std::vector<uint8_t> b(h + 140, 0);
  auto put16 = [&](size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); };
  put16(0, 0x5a4d);
  put32(b, 60, 128);
  std::memcpy(&b[128], "PE", 2);
  put16(h, 0x8664);       // machine
  put16(h + 2, 1);        // one section
  put32(b, h + 8, h + 100);  // symbol table
  put32(b, h + 12, 2);
  std::memcpy(&b[h + 20], ".text", 5);
  put32(b, h + 20 + 16, 16);      // size
  put32(b, h + 20 + 20, h + 60);  // data
  put32(b, h + 20 + 28, h + 76);  // line numbers
  put16(h + 20 + 34, 4);
  put32(b, h + 20 + 36, 0x60000020);
  const uint32_t lines[4][2] = {{1, 0}, {10, 5}, {0, 0}, {2, 3}};  // b: line 5; a: line 3
  for (int i = 0; i < 4; i++)
    put32(b, h + 76 + 6 * i, lines[i][0]), put16(h + 76 + 6 * i + 4, uint16_t(lines[i][1]));
  const char *names[2] = {"a", "b"};
  for (int i = 0; i < 2; i++) {
    const size_t at = h + 100 + 18 * i;
    std::memcpy(&b[at], names[i], 1);
    put32(b, at + 8, 8 * i);
    put16(at + 12, 1);
    put16(at + 14, 0x20);
    b[at + 16] = 2;  // external
  }
  put32(b, h + 136, 4);
  olib_init();
  messages.clear();
  auto old = olib_set_error_handler(collect);
  memory_file file{&b};
  olib *obj = olib_openr_iovec("t", "pei-x86-64", mem_open, &file, mem_pread, mem_close, mem_stat);
  ASSERT_NE(obj, nullptr);
  ASSERT_NE(obj->target->check_format[olib_object](obj), nullptr);
  obj->format = olib_object;
  const auto bound = static_cast<size_t>(obj->target->get_symtab_upper_bound(obj));
  std::vector<olib_symbol *> syms(bound / sizeof(olib_symbol *));
  ASSERT_EQ(obj->target->canonicalize_symtab(obj, syms.data()), 2);
  olib_section *text = obj->sections;
  ASSERT_NE(text, nullptr);
  const olib_lineno *all = olib_rare(text).lineno;
  ASSERT_NE(all, nullptr);
  // a (line 3 at 2), then b (line 5 at 10), then the end.
  EXPECT_EQ(all[0].line_number, 0u);
  EXPECT_STREQ(all[0].u.sym->name, "a");
  EXPECT_EQ(all[1].line_number, 3u);
  EXPECT_EQ(all[1].u.offset, 2u);
  EXPECT_EQ(all[2].line_number, 0u);
  EXPECT_STREQ(all[2].u.sym->name, "b");
  EXPECT_EQ(all[3].line_number, 5u);
  EXPECT_EQ(all[3].u.offset, 10u);
  EXPECT_EQ(all[4].line_number, 0u);
  for (olib_symbol *s : {syms[0], syms[1]}) {
    const olib_lineno *l = obj->target->get_lineno(obj, s);
    ASSERT_NE(l, nullptr) << s->name;
    EXPECT_EQ(l->u.sym, s) << s->name;
    EXPECT_EQ(l[1].line_number, std::strcmp(s->name, "a") == 0 ? 3u : 5u);
  }
  olib_close(obj);
  olib_set_error_handler(old);
  EXPECT_EQ(messages, "");
}
