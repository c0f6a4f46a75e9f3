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

// ---------------------------------------------------------------------------
// Small images made by hand: a DOS header pointing at the PE signature, the
// file header without an optional header, the section headers, each
// section's data, relocations and line numbers, then the symbol table and
// the string table.

namespace {

struct hand_section {
  const char *name;  // up to 8 bytes
  uint32_t characteristics;
  std::vector<uint8_t> data;
  std::vector<uint8_t> relocs;  // raw 10-byte entries
  std::vector<uint8_t> lines;   // raw 6-byte entries
};

void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A symbol entry: an inline name (or "/N": string-table offset N).
std::vector<uint8_t> symbol_entry(const char *name, uint32_t value, int16_t scnum, uint16_t type, uint8_t sclass,
                                  uint8_t numaux) {
  std::vector<uint8_t> e(18, 0);
  if (name[0] == '/')
    put32(e, 4, static_cast<uint32_t>(std::strtoul(name + 1, nullptr, 10)));
  else
    std::memcpy(e.data(), name, std::min<size_t>(std::strlen(name), 8));
  put32(e, 8, value);
  put16(e, 12, static_cast<uint16_t>(scnum));
  put16(e, 14, type);
  e[16] = sclass;
  e[17] = numaux;
  return e;
}

std::vector<uint8_t> reloc_entry(uint32_t vaddr, int32_t symndx, uint16_t type) {
  std::vector<uint8_t> e(10, 0);
  put32(e, 0, vaddr);
  put32(e, 4, static_cast<uint32_t>(symndx));
  put16(e, 8, type);
  return e;
}

std::vector<uint8_t> line_entry(uint32_t addr_or_index, uint16_t line) {
  std::vector<uint8_t> e(6, 0);
  put32(e, 0, addr_or_index);
  put16(e, 4, line);
  return e;
}

std::vector<uint8_t> hand_image(uint16_t machine, const std::vector<hand_section> &secs,
                                const std::vector<std::vector<uint8_t>> &symbols, const std::string &strings) {
  const size_t h = 132;
  std::vector<uint8_t> b(h + 20 + 40 * secs.size(), 0);
  put16(b, 0, 0x5a4d);
  put32(b, 60, 128);
  std::memcpy(&b[128], "PE", 2);
  put16(b, h, machine);
  put16(b, h + 2, static_cast<uint16_t>(secs.size()));
  for (size_t i = 0; i < secs.size(); i++) {
    const hand_section &s = secs[i];
    const size_t at = h + 20 + 40 * i;
    std::memcpy(&b[at], s.name, std::min<size_t>(std::strlen(s.name), 8));
    put32(b, at + 36, s.characteristics);
    auto place = [&](const std::vector<uint8_t> &blob, size_t field) {
      if (blob.empty()) return;
      put32(b, at + field, static_cast<uint32_t>(b.size()));
      b.insert(b.end(), blob.begin(), blob.end());
    };
    put32(b, at + 16, static_cast<uint32_t>(s.data.size()));
    place(s.data, 20);
    place(s.relocs, 24);
    place(s.lines, 28);
    put16(b, at + 34, static_cast<uint16_t>(s.lines.size() / 6));
  }
  if (!symbols.empty()) {
    put32(b, h + 8, static_cast<uint32_t>(b.size()));
    put32(b, h + 12, static_cast<uint32_t>(symbols.size()));
    for (const auto &e : symbols) b.insert(b.end(), e.begin(), e.end());
    std::vector<uint8_t> len(4);
    put32(len, 0, static_cast<uint32_t>(strings.size() + 4));
    b.insert(b.end(), len.begin(), len.end());
    b.insert(b.end(), strings.begin(), strings.end());
  }
  return b;
}

// A handle over bytes, recognised (or not) by the named vector's object
// check, with the messages of opening and what follows collected.
struct held {
  std::vector<uint8_t> bytes;
  memory_file file{&bytes};
  olib *obj = nullptr;
  bool recognised = false;
  olib_error_handler_type old;
  held(std::vector<uint8_t> b, const char *target) : bytes(std::move(b)) {
    olib_init();
    messages.clear();
    old = olib_set_error_handler(collect);
    obj = olib_openr_iovec("t", target, mem_open, &file, mem_pread, mem_close, mem_stat);
    if (obj == nullptr) return;
    olib_set_error(olib_error_no_error);
    recognised = obj->target->check_format[olib_object](obj) != nullptr;
    if (recognised) obj->format = olib_object;
  }
  ~held() {
    if (obj != nullptr) olib_close(obj);
    olib_set_error_handler(old);
  }
  olib_section *section(const char *name) const { return olib_get_section_by_name(obj, name); }
  std::vector<olib_symbol *> symbols(int64_t *count) const {
    const int64_t bound = obj->target->get_symtab_upper_bound(obj);
    std::vector<olib_symbol *> syms(bound > 0 ? static_cast<size_t>(bound) / sizeof(olib_symbol *) : 1);
    *count = bound > 0 ? obj->target->canonicalize_symtab(obj, syms.data()) : -1;
    return syms;
  }
};

}  // namespace

// Section flags from the characteristics: each row one section; a flag
// that cannot be handled is reported and refuses the file.
TEST(PeRead, SectionFlagsFromCharacteristics) {
  struct row {
    const char *what;
    uint32_t characteristics;
    bool recognised;
    uint32_t flags;       // of the section when recognised
    const char *message;  // part of what is reported, or ""
  };
  constexpr uint32_t noread = coff::SEC_COFF_NOREAD;
  const row rows[] = {
      {"none", 0, true, SEC_READONLY | noread | SEC_HAS_CONTENTS, ""},
      {"code, readable, executable", 0x60000020, true,
       SEC_CODE | SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_HAS_CONTENTS, ""},
      {"writable data", 0xc0000040, true, SEC_DATA | SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS, ""},
      {"shared, link remove", 0x50000800, true, SEC_READONLY | coff::SEC_COFF_SHARED | SEC_EXCLUDE | SEC_HAS_CONTENTS,
       ""},
      {"not paged", 0x48000040, true, SEC_DATA | SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_HAS_CONTENTS,
       "warning: ignoring section flag IMAGE_SCN_MEM_NOT_PAGED in section .sec"},
      {"STYP_DSECT", 0x40000001, false, 0, "(.sec): section flag STYP_DSECT (0x1) ignored"},
      {"IMAGE_SCN_LNK_OTHER", 0x40000100, false, 0, "(.sec): section flag IMAGE_SCN_LNK_OTHER (0x100) ignored"},
      {"IMAGE_SCN_MEM_NOT_CACHED", 0x44000000, false, 0,
       "(.sec): section flag IMAGE_SCN_MEM_NOT_CACHED (0x4000000) ignored"},
  };
  for (const row &r : rows) {
    held h(hand_image(0x8664, {{".sec", r.characteristics, {1, 2, 3, 4}, {}, {}}}, {}, ""), "pei-x86-64");
    EXPECT_EQ(h.recognised, r.recognised) << r.what << ": " << messages;
    if (h.recognised) {
      ASSERT_NE(h.section(".sec"), nullptr) << r.what;
      EXPECT_EQ(h.section(".sec")->flags, r.flags) << r.what;
    } else {
      EXPECT_EQ(olib_get_error(), olib_error_wrong_format) << r.what;
    }
    if (*r.message != '\0') {
      EXPECT_NE(messages.find(r.message), std::string::npos) << r.what << ": " << messages;
    }
  }
}

// The COMDAT analysis: the selection of the section's symbol sets the
// duplicates policy, the symbol after it (or, for a name with "$", the
// first later one of the wanted name) names the COMDAT; a first symbol
// whose name cannot be read refuses the file.
TEST(PeRead, ComdatSections) {
  auto section_aux = [](uint8_t selection) {
    std::vector<uint8_t> a(18, 0);
    a[14] = selection;
    return a;
  };
  struct row {
    const char *what;
    const char *section;
    std::vector<std::vector<uint8_t>> symbols;
    bool recognised;
    uint32_t duplicates;   // SEC_LINK_ONCE and the policy
    const char *comdat;    // the COMDAT name, or null
    long comdat_symbol;
    const char *message;
  };
  constexpr uint32_t chars = 0x60001020;
  const std::string strings = std::string("foo\0", 4);
  const row rows[] = {
      {"any", ".text",
       {symbol_entry(".text", 0, 1, 0, 3, 1), section_aux(2), symbol_entry("f", 0, 1, 0x20, 2, 0)},
       true, SEC_LINK_ONCE | SEC_LINK_DUPLICATES_DISCARD, "f", 2, ""},
      {"same size", ".text",
       {symbol_entry(".text", 0, 1, 0, 3, 1), section_aux(3), symbol_entry("f", 0, 1, 0x20, 2, 0)},
       true, SEC_LINK_ONCE | SEC_LINK_DUPLICATES_SAME_SIZE, "f", 2, ""},
      {"associative", ".text",
       {symbol_entry(".text", 0, 1, 0, 3, 1), section_aux(5), symbol_entry("f", 0, 1, 0x20, 2, 0)},
       true, 0, "f", 2, ""},
      {"wanted name after $", ".text$g",
       {symbol_entry(".text$g", 0, 1, 0, 3, 1), section_aux(2), symbol_entry("f", 0, 1, 0x20, 2, 0),
        symbol_entry("g", 0, 1, 0x20, 2, 0)},
       true, SEC_LINK_ONCE | SEC_LINK_DUPLICATES_DISCARD, "g", 3, ""},
      {"first symbol named outside the string table", ".text",
       {symbol_entry("/40", 0, 1, 0, 3, 1), section_aux(2), symbol_entry("f", 0, 1, 0x20, 2, 0)},
       false, 0, nullptr, 0, "unable to load COMDAT section name"},
      {"first symbol with a value", ".text",
       {symbol_entry(".text", 4, 1, 0, 3, 1), section_aux(2), symbol_entry("f", 0, 1, 0x20, 2, 0)},
       true, SEC_LINK_ONCE, nullptr, 0, "error: unexpected symbol '.text' in COMDAT section"},
  };
  for (const row &r : rows) {
    held h(hand_image(0x8664, {{r.section, chars, {0xc3}, {}, {}}}, r.symbols, strings), "pei-x86-64");
    EXPECT_EQ(h.recognised, r.recognised) << r.what << ": " << messages;
    if (*r.message != '\0') {
      EXPECT_NE(messages.find(r.message), std::string::npos) << r.what << ": " << messages;
    }
    if (!h.recognised) continue;
    const olib_section *sec = h.obj->sections;
    ASSERT_NE(sec, nullptr) << r.what;
    EXPECT_EQ(sec->flags & (SEC_LINK_ONCE | SEC_LINK_DUPLICATES), r.duplicates) << r.what;
    const coff::section_record *rec = coff::section_data(sec);
    if (r.comdat == nullptr) {
      EXPECT_EQ(rec->coff.comdat_name, nullptr) << r.what;
    } else {
      ASSERT_NE(rec->coff.comdat_name, nullptr) << r.what;
      EXPECT_STREQ(rec->coff.comdat_name, r.comdat) << r.what;
      EXPECT_EQ(rec->coff.comdat_symbol, r.comdat_symbol) << r.what;
    }
  }
}

// Canonical symbols by storage class: a zeroed class-0 entry is read
// silently, any other class-0 entry is reported like an unknown class and
// fails the table.
TEST(PeRead, NullStorageClass) {
  struct row {
    const char *what;
    std::vector<uint8_t> entry;
    bool ok;
    const char *message;
  };
  const row rows[] = {
      {"zeroed", symbol_entry("", 0, 0, 0, 0, 0), true, ""},
      {"with a value", symbol_entry("n", 8, 1, 0, 0, 0), false, "unrecognized storage class 0 for .text symbol `n'"},
      {"class 14", symbol_entry("u", 8, 1, 0, 14, 0), false, "unrecognized storage class 14 for .text symbol `u'"},
  };
  for (const row &r : rows) {
    held h(hand_image(0x8664, {{".text", 0x60000020, {0xc3}, {}, {}}}, {r.entry}, ""), "pei-x86-64");
    ASSERT_TRUE(h.recognised) << r.what << ": " << messages;
    int64_t count;
    h.symbols(&count);
    EXPECT_EQ(count >= 0, r.ok) << r.what << ": " << messages;
    if (*r.message == '\0') {
      EXPECT_EQ(messages, "") << r.what;
    } else {
      EXPECT_NE(messages.find(r.message), std::string::npos) << r.what << ": " << messages;
    }
  }
}

// Line numbers: entries after a function entry whose symbol index is bad
// belong to no function and are dropped (the bad entry stays, as -1).
TEST(PeRead, LinesAfterABadFunctionEntryAreDropped) {
  std::vector<uint8_t> lines;
  for (const auto &e : {line_entry(0, 0), line_entry(2, 3), line_entry(1000, 0), line_entry(6, 7)})
    lines.insert(lines.end(), e.begin(), e.end());
  held h(hand_image(0x8664, {{".text", 0x60000020, std::vector<uint8_t>(16, 0xc3), {}, lines}},
                    {symbol_entry("a", 0, 1, 0x20, 2, 0)}, ""),
         "pei-x86-64");
  ASSERT_TRUE(h.recognised) << messages;
  int64_t count;
  h.symbols(&count);
  EXPECT_EQ(count, -1) << "a bad line-number entry fails the symbol table";
  EXPECT_NE(messages.find("illegal symbol index 0x3e8 in line number entry 2"), std::string::npos) << messages;
  const olib_lineno *l = olib_rare(h.section(".text")).lineno;
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l[0].line_number, 0u);
  EXPECT_EQ(l[1].line_number, 3u);
  EXPECT_EQ(l[2].line_number, static_cast<unsigned>(-1));
  EXPECT_EQ(l[3].line_number, 0u) << "line 7 after the bad entry was kept";
}

// Relocations of an image section that overflows the 16-bit count: the
// first entry holds the count. A symbol index beyond the table gives the
// absolute symbol after a warning; a symbol of this handle with a section
// number no section has (the undefined section) gets minus its value.
TEST(PeRead, RelocationsOfAnOverflowingSection) {
  std::vector<uint8_t> relocs;
  for (const auto &e : {reloc_entry(3, 0, 0), reloc_entry(0, 1000, 1), reloc_entry(8, 0, 1)})
    relocs.insert(relocs.end(), e.begin(), e.end());
  held h(hand_image(0x8664, {{".data", 0xc1000040, std::vector<uint8_t>(16, 0), relocs, {}}},
                    {symbol_entry("x", 0x10, 7, 0, 2, 0)}, ""),
         "pei-x86-64");
  ASSERT_TRUE(h.recognised) << messages;
  olib_section *sec = h.section(".data");
  ASSERT_NE(sec, nullptr);
  EXPECT_EQ(sec->reloc_count, 2u);
  int64_t count;
  std::vector<olib_symbol *> syms = h.symbols(&count);
  ASSERT_EQ(count, 1) << messages;
  std::vector<olib_reloc *> rel(static_cast<size_t>(h.obj->target->get_reloc_upper_bound(h.obj, sec)) /
                                sizeof(olib_reloc *));
  ASSERT_EQ(h.obj->target->canonicalize_reloc(h.obj, sec, rel.data(), syms.data()), 2);
  EXPECT_NE(messages.find("warning: illegal symbol index 1000 in relocs"), std::string::npos) << messages;
  EXPECT_EQ(*rel[0]->sym_ptr_ptr, olib_abs_section_ptr->symbol);
  EXPECT_EQ(rel[0]->address, 0u);
  EXPECT_EQ(*rel[1]->sym_ptr_ptr, syms[0]);
  EXPECT_EQ(rel[1]->address, 8u);
  EXPECT_EQ(rel[1]->addend, -0x10);
}

// The printed forms of a symbol: its native entry, aux entries and line
// numbers, addresses at the width of the architecture; and a section's own
// symbol carries a static entry of no type for writing.
TEST(PeRead, PrintedSymbols) {
  std::vector<uint8_t> lines;
  for (const auto &e : {line_entry(2, 0), line_entry(4, 2)}) lines.insert(lines.end(), e.begin(), e.end());
  std::vector<uint8_t> fn_aux(18, 0);
  put32(fn_aux, 4, 16);  // function size
  put32(fn_aux, 12, 3);  // next
  std::vector<uint8_t> scn_aux(18, 0);
  put32(scn_aux, 0, 16);
  const std::vector<std::vector<uint8_t>> syms = {symbol_entry(".text", 0, 1, 0, 3, 1), scn_aux,
                                                  symbol_entry("f", 0, 1, 0x20, 2, 1), fn_aux};
  struct row {
    uint16_t machine;
    const char *target;
    const char *all_f;
    const char *all_text;
  };
  // Values print at the width of the image's machine.
  const row rows[] = {
      {0x14c, "pei-i386",
       "[  2](sec  1)(fl 0x00)(ty  20)(scl   2) (nx 1) 0x00000000 f\n"
       "AUX tagndx 0 ttlsiz 0x10 lnnos 0 next 3\n"
       "f :\n   2 : 00000004",
       "[  0](sec  1)(fl 0x00)(ty   0)(scl   3) (nx 1) 0x00000000 .text\nAUX scnlen 0x10 nreloc 0 nlnno 0"},
      {0x8664, "pei-x86-64",
       "[  2](sec  1)(fl 0x00)(ty  20)(scl   2) (nx 1) 0x0000000000000000 f\n"
       "AUX tagndx 0 ttlsiz 0x10 lnnos 0 next 3\n"
       "f :\n   2 : 0000000000000004",
       "[  0](sec  1)(fl 0x00)(ty   0)(scl   3) (nx 1) 0x0000000000000000 .text\nAUX scnlen 0x10 nreloc 0 nlnno 0"},
  };
  for (const row &r : rows) {
    held h(hand_image(r.machine, {{".text", 0x60000020, std::vector<uint8_t>(16, 0xc3), {}, lines}}, syms, ""),
           r.target);
    ASSERT_TRUE(h.recognised) << messages;
    int64_t count;
    std::vector<olib_symbol *> s = h.symbols(&count);
    ASSERT_EQ(count, 2) << messages;
    auto printed = [&](olib_symbol *sym, int how) {
      char *buf = nullptr;
      size_t len = 0;
      FILE *out = open_memstream(&buf, &len);
      h.obj->target->print_symbol(h.obj, out, sym, how);
      std::fclose(out);
      std::string text(buf, len);
      std::free(buf);
      return text;
    };
    EXPECT_EQ(printed(s[1], olib_print_symbol_all), r.all_f) << r.target;
    EXPECT_EQ(printed(s[0], olib_print_symbol_all), r.all_text) << r.target;
    EXPECT_EQ(printed(s[1], olib_print_symbol_more), "coff n l") << r.target;
    EXPECT_EQ(printed(s[0], olib_print_symbol_name), ".text") << r.target;
    const auto *section_sym = reinterpret_cast<coff::coff_symbol_type *>(h.section(".text")->symbol);
    ASSERT_NE(section_sym->native, nullptr) << r.target;
    EXPECT_TRUE(section_sym->native->is_sym);
    EXPECT_EQ(section_sym->native->u.syment.n_sclass, coff::C_STAT);
    EXPECT_EQ(section_sym->native->u.syment.n_type, 0);
  }
  // A symbol of no COFF handle has no line numbers.
  olib_symbol plain{};
  EXPECT_EQ(x86_64_pei_vec.get_lineno(nullptr, &plain), nullptr);
}

// The generic COFF check: a file header at offset 0 followed by the PE32
// optional header it claims; the section addresses and the entry point
// count from that header's image base. A file too short for the optional
// header is refused.
TEST(PeRead, GenericCheckReadsTheOptionalHeader) {
  std::vector<uint8_t> b(20 + 224 + 40 + 4, 0);
  put16(b, 0, 0x14c);
  put16(b, 2, 1);
  put16(b, 16, 224);
  put16(b, 20, 0x10b);
  put32(b, 20 + 4, 4);         // code size
  put32(b, 20 + 16, 0x1000);   // entry
  put32(b, 20 + 28, 0x400000);  // image base
  put32(b, 20 + 92, 16);
  const size_t sh = 20 + 224;
  std::memcpy(&b[sh], ".text", 5);
  put32(b, sh + 12, 0x1000);
  put32(b, sh + 16, 4);
  put32(b, sh + 20, static_cast<uint32_t>(sh + 40));
  put32(b, sh + 36, 0x60000020);
  {
    held h(b, "pei-i386");
    ASSERT_NE(h.obj, nullptr);
    ASSERT_NE(coff_object_p(h.obj), nullptr) << messages;
    EXPECT_EQ(h.obj->start_address, 0x401000u);
    ASSERT_NE(h.section(".text"), nullptr);
    EXPECT_EQ(h.section(".text")->vma, 0x401000u);
  }
  b.resize(100);
  held h(b, "pei-i386");
  ASSERT_NE(h.obj, nullptr);
  EXPECT_EQ(coff_object_p(h.obj), nullptr);
  EXPECT_EQ(olib_get_error(), olib_error_wrong_format);
}

// The nearest line from the COFF line numbers: the file is the C_FILE entry
// whose first symbol in the section lies closest below the address, the
// line counts from the line base of the function's ".bf" aux entry, and an
// address more than 0x100 past the last function of the section has no
// function or line. Queries run in order on one handle, so that later ones
// start from what the earlier ones left in the section's cache: the
// answers must not depend on that.
TEST(PeRead, NearestLineFromLineNumbers) {
  auto aux_with = [](const char *file, uint16_t lnno) {
    std::vector<uint8_t> a(18, 0);
    if (file != nullptr) std::memcpy(a.data(), file, std::strlen(file));
    put16(a, 4, lnno);
    return a;
  };
  // a.c: f at 0x10 (lines from 20); b.c: g at 0x40 (lines from 40).
  const std::vector<std::vector<uint8_t>> syms = {
      symbol_entry(".file", 5, -2, 0, 103, 1), aux_with("a.c", 0),
      symbol_entry("f", 0x10, 1, 0x20, 2, 0),
      symbol_entry(".bf", 0x10, 1, 0, 101, 1), aux_with(nullptr, 20),
      symbol_entry(".file", 0, -2, 0, 103, 1), aux_with("b.c", 0),
      symbol_entry("g", 0x40, 1, 0x20, 2, 0),
      symbol_entry(".bf", 0x40, 1, 0, 101, 1), aux_with(nullptr, 40),
  };
  std::vector<uint8_t> lines;
  for (const auto &e : {line_entry(2, 0), line_entry(0x14, 2), line_entry(0x18, 3), line_entry(7, 0),
                        line_entry(0x44, 2)})
    lines.insert(lines.end(), e.begin(), e.end());
  held h(hand_image(0x8664, {{".text", 0x60000020, std::vector<uint8_t>(0x400, 0xc3), {}, lines}}, syms, ""),
         "pei-x86-64");
  ASSERT_TRUE(h.recognised) << messages;
  int64_t count;
  std::vector<olib_symbol *> s = h.symbols(&count);
  ASSERT_GT(count, 0) << messages;
  struct row {
    uint64_t offset;
    const char *file, *function;
    unsigned line;
  };
  const row rows[] = {
      {0x10, "a.c", "f", 20},  {0x15, "a.c", "f", 21},   {0x30, "a.c", "f", 22},   {0x44, "b.c", "g", 41},
      {0x140, "b.c", "g", 41}, {0x141, "b.c", nullptr, 0}, {0x240, "b.c", nullptr, 0}, {0x20, "a.c", "f", 22},
      {0x240, "b.c", nullptr, 0},
  };
  for (const row &r : rows) {
    const char *file = nullptr, *function = nullptr;
    unsigned line = 99, discriminator = 99;
    ASSERT_TRUE(h.obj->target->find_nearest_line(h.obj, s.data(), h.section(".text"), r.offset, &file, &function,
                                                 &line, &discriminator))
        << std::hex << r.offset;
    EXPECT_STREQ(file, r.file) << std::hex << r.offset;
    EXPECT_STREQ(function, r.function) << std::hex << r.offset;
    EXPECT_EQ(line, r.line) << std::hex << r.offset;
    EXPECT_EQ(discriminator, 0u);
  }
  EXPECT_EQ(messages, "");
}

// An import member's symbols in their 18-byte file form as well, made with
// the object (the member holds none): each names its string-table entry,
// its section and its class as the host records do.
TEST(PeRead, ImportMemberFileFormSymbols) {
  const std::vector<uint8_t> bytes = ilf(0x8664, 12, 0x4, std::string("foo\0bar.dll\0", 12));
  olib_init();
  memory_file file{&bytes};
  olib *obj = olib_openr_iovec("t", "pei-x86-64", mem_open, &file, mem_pread, mem_close, mem_stat);
  ASSERT_NE(obj, nullptr);
  ASSERT_NE(obj->target->check_format[olib_object](obj), nullptr);
  const coff::coff_tdata *cd = coff::coff_data(obj);
  ASSERT_TRUE(_olib_coff_get_external_symbols(obj));
  ASSERT_NE(cd->external_syms, nullptr);
  ASSERT_EQ(cd->raw_syment_count, 7u);
  std::vector<std::string> names;
  for (uint64_t i = 0; i < cd->raw_syment_count; i++) {
    const uint8_t *raw = cd->external_syms + i * coff::symesz;
    const coff::internal_syment &host = cd->raw_syments[i].u.syment;
    EXPECT_EQ(olib_getl32(raw), 0u) << i;
    const uint64_t offset = olib_getl32(raw + 4);
    ASSERT_LT(offset, cd->strings_len) << i;
    names.emplace_back(cd->strings + offset);
    EXPECT_STREQ(cd->strings + offset, host.n_strptr) << i;
    EXPECT_EQ(static_cast<int16_t>(olib_getl16(raw + 12)), host.n_scnum) << i;
    EXPECT_EQ(raw[16], host.n_sclass) << i;
  }
  EXPECT_EQ(names, (std::vector<std::string>{".idata$4", ".idata$5", ".idata$6", "__imp_foo", ".text", "foo",
                                             "__IMPORT_DESCRIPTOR_bar"}));
  // The handle has let go of the member and reads that file form, then the
  // string table, from memory.
  EXPECT_NE(obj->flags & OLIB_IN_MEMORY, 0u);
  const size_t syms_size = cd->raw_syment_count * coff::symesz;
  std::vector<uint8_t> read(syms_size + cd->strings_len);
  ASSERT_EQ(olib_seek(obj, 0, SEEK_SET), 0);
  ASSERT_EQ(olib_bread(read.data(), static_cast<int64_t>(read.size()), obj), static_cast<int64_t>(read.size()));
  EXPECT_EQ(std::memcmp(read.data(), cd->external_syms, syms_size), 0);
  EXPECT_EQ(std::memcmp(read.data() + syms_size, cd->strings, cd->strings_len), 0);
  EXPECT_EQ(olib_get_file_size(obj), read.size());
  olib_close(obj);
}

// The same member in an archive, after another member: it reads its
// symbols from memory, not from the archive's file, and the walk of the
// archive goes on past it.
TEST(PeRead, ImportMemberOfAnArchiveReadsFromMemory) {
  const std::vector<uint8_t> member = ilf(0x8664, 12, 0x4, std::string("foo\0bar.dll\0", 12));
  std::vector<uint8_t> bytes;
  auto add = [&](const char *name, const std::vector<uint8_t> &data) {
    char header[61];
    std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name, "0", "0", "0", "644", data.size());
    bytes.insert(bytes.end(), header, header + 60);
    bytes.insert(bytes.end(), data.begin(), data.end());
    if (bytes.size() % 2 != 0) bytes.push_back('\n');
  };
  const char *magic = "!<arch>\n";
  bytes.assign(magic, magic + 8);
  add("first.o/", std::vector<uint8_t>(7, 0xee));
  add("foo.o/", member);
  add("last.o/", std::vector<uint8_t>(5, 0xdd));
  olib_init();
  memory_file file{&bytes};
  olib *ar = olib_openr_iovec("lib", "pei-x86-64", mem_open, &file, mem_pread, mem_close, mem_stat);
  ASSERT_NE(ar, nullptr);
  ASSERT_TRUE(olib_check_format(ar, olib_archive));
  olib *first = olib_openr_next_archived_file(ar, nullptr);
  ASSERT_NE(first, nullptr);
  olib *ilf_member = olib_openr_next_archived_file(ar, first);
  ASSERT_NE(ilf_member, nullptr);
  ASSERT_TRUE(olib_check_format(ilf_member, olib_object));
  const coff::coff_tdata *cd = coff::coff_data(ilf_member);
  ASSERT_NE(cd->external_syms, nullptr);
  const size_t syms_size = cd->raw_syment_count * coff::symesz;
  std::vector<uint8_t> read(syms_size + cd->strings_len);
  ASSERT_EQ(olib_seek(ilf_member, 0, SEEK_SET), 0);
  ASSERT_EQ(olib_bread(read.data(), static_cast<int64_t>(read.size()), ilf_member),
            static_cast<int64_t>(read.size()));
  EXPECT_EQ(std::memcmp(read.data(), cd->external_syms, syms_size), 0);
  EXPECT_EQ(std::memcmp(read.data() + syms_size, cd->strings, cd->strings_len), 0);
  olib *last = olib_openr_next_archived_file(ar, ilf_member);
  ASSERT_NE(last, nullptr);
  uint8_t tail[5] = {};
  ASSERT_EQ(olib_seek(last, 0, SEEK_SET), 0);
  ASSERT_EQ(olib_bread(tail, 5, last), 5);
  EXPECT_EQ(tail[0], 0xdd);
  EXPECT_EQ(tail[4], 0xdd);
  olib_close(ar);
}

// Section names: "/4" names the string at offset 4 of the string table and
// switches long section names on for the vector, so that its later outputs
// write them too; "/4x" is a literal name.
TEST(PeRead, LongSectionNames) {
  const std::string strings = std::string(".debug_info\0", 12);
  coff::olib_coff_backend_data &bd = olib_coff_pei_swap_table;
  ASSERT_EQ(x86_64_pei_vec.backend_data, &bd);
  struct row {
    const char *header_name;
    const char *name;
    bool switched;
  };
  const row rows[] = {{"/4", ".debug_info", true}, {"/4x", "/4x", true}, {".text", ".text", false}};
  for (const row &r : rows) {
    bd.long_section_names = false;
    held h(hand_image(0x8664, {{r.header_name, 0x42000040, {1}, {}, {}}}, {symbol_entry("s", 0, 1, 0, 3, 0)}, strings),
           "pei-x86-64");
    ASSERT_TRUE(h.recognised) << r.header_name << ": " << messages;
    ASSERT_NE(h.obj->sections, nullptr) << r.header_name;
    EXPECT_STREQ(h.obj->sections->name, r.name) << r.header_name;
    EXPECT_EQ(bd.long_section_names, r.switched) << r.header_name;
  }
  bd.long_section_names = false;
}

// The resource printer on a one-resource tree followed by trailing bytes:
// four bytes after the tree are left by some writers and ignored, zeros are
// padding, anything else is reported as data Windows ignores.
TEST(PeRead, ResourceTreeTrailingBytes) {
  std::vector<uint8_t> tree(0x5c, 0);
  for (size_t table : {0x00, 0x18, 0x30}) tree[table + 14] = 1;  // one ID entry each
  put32(tree, 0x10, 1);
  put32(tree, 0x14, 0x80000018);
  put32(tree, 0x28, 1);
  put32(tree, 0x2c, 0x80000030);
  put32(tree, 0x40, 0x409);
  put32(tree, 0x44, 0x48);
  put32(tree, 0x48, 0x58);  // data address (the section's address is 0)
  put32(tree, 0x4c, 4);
  std::memcpy(&tree[0x58], "abcd", 4);
  struct row {
    const char *what;
    std::vector<uint8_t> trailing;
    bool warned;
  };
  const row rows[] = {
      {"four bytes", {0xff, 0xff, 0xff, 0xff}, false},
      {"zeros", std::vector<uint8_t>(12, 0), false},
      {"three bytes", {1, 2, 3}, true},
      {"eight bytes", {0, 0, 0, 0, 0, 0, 0, 9}, true},
  };
  for (const row &r : rows) {
    std::vector<uint8_t> data = tree;
    data.insert(data.end(), r.trailing.begin(), r.trailing.end());
    held h(hand_image(0x8664, {{".rsrc", 0x40300040, data, {}, {}}}, {}, ""), "pei-x86-64");
    ASSERT_TRUE(h.recognised) << r.what << ": " << messages;
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    h.obj->target->print_private_olib_data(h.obj, out);
    std::fclose(out);
    const std::string printed(buf, len);
    std::free(buf);
    EXPECT_NE(printed.find("\n000  Type Table: Char: 0, Time: 00000000, Ver: 0/0, Num Names: 0, IDs: 1\n"
                           "010   Entry: ID: 0x000001, Value: 0x80000018\n"
                           "018    Name Table"),
              std::string::npos)
        << r.what << ": " << printed;
    EXPECT_NE(printed.find("\n048        Leaf: Addr: 0x000058, Size: 0x000004, Codepage: 0\n"), std::string::npos)
        << r.what << ": " << printed;
    EXPECT_EQ(printed.find("WARNING: Extra data in .rsrc section") != std::string::npos, r.warned)
        << r.what << ": " << printed;
  }
}
