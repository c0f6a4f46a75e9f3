// Source-position lookups over hand-made DWARF: a small executable whose
// debug sections are built here byte by byte (DWARF 5 with string, address
// and range-list index forms, a line table naming file entry 0), then the
// same object with one length, offset or index turned hostile per row.
// Every row must end in an answer or a clean refusal, never in a read
// outside a section (the suite runs under AddressSanitizer), and where the
// data still says something the answer is checked.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "olib/elf/elf_olib.h"
#include "olib/olib_link.h"
#include "test_util.h"

namespace {

std::string messages;

void collect(const char *format, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, format, ap);
  messages += buf;
  messages += '\n';
}

struct bytes {
  std::vector<uint8_t> v;
  bytes &u8(uint64_t x) { v.push_back(uint8_t(x)); return *this; }
  bytes &u16(uint64_t x) { return u8(x).u8(x >> 8); }
  bytes &u32(uint64_t x) { return u16(x).u16(x >> 16); }
  bytes &u64(uint64_t x) { return u32(x).u32(x >> 32); }
  bytes &uleb(uint64_t x) {
    do {
      uint8_t b = x & 0x7f;
      x >>= 7;
      u8(x != 0 ? b | 0x80 : b);
    } while (x != 0);
    return *this;
  }
  bytes &sleb(int64_t x) {
    for (;;) {
      uint8_t b = x & 0x7f;
      x >>= 7;
      bool done = (x == 0 && !(b & 0x40)) || (x == -1 && (b & 0x40));
      u8(done ? b : b | 0x80);
      if (done) return *this;
    }
  }
  bytes &str(const char *s) {
    v.insert(v.end(), s, s + std::strlen(s) + 1);
    return *this;
  }
  bytes &raw(const std::vector<uint8_t> &b) {
    v.insert(v.end(), b.begin(), b.end());
    return *this;
  }
  void patch32(size_t at, uint64_t x) {
    for (int i = 0; i < 4; i++) v[at + i] = uint8_t(x >> (8 * i));
  }
};

// The knobs of the debug data; the defaults describe a sound object.
struct dwarf_config {
  uint64_t info_length = 0;  // 0: the real length
  bool info_length64 = false;
  uint64_t abbrev_offset = 0;
  unsigned name_strx = 0;            // index of "prog.c"
  uint64_t str_offsets_base = 8;
  unsigned low_pc_index = 0;         // index of 0x1000 in .debug_addr
  uint64_t addr_base = 8;
  uint64_t stmt_list = 0;
  unsigned name_form = 0x25;         // DW_FORM_strx1
  bool decl_cycle = false;           // f's DIE names itself as its declaration
  bool ranges_index_bad = false;     // g's DW_AT_ranges index past the table
  bool var_spec_bad = false;         // DW_AT_specification of a variable that points at no DIE
  uint64_t line_length = 0;
  unsigned first_file = 0;           // file of the first rows (entry 0 = a.c)
  unsigned second_file = 2;          // entry 2 = b.h
  unsigned file_dir = 0;
  uint64_t file_count = 3;
  unsigned max_ops = 1;
  int cut_info = -1, cut_line = -1;  // keep only that many bytes
};

struct debug_sections {
  std::vector<uint8_t> info, abbrev, line, str, str_offsets, addr, rnglists;
};

debug_sections make_debug(const dwarf_config &c) {
  debug_sections d;
  bytes abbrev;
  abbrev.uleb(1).uleb(0x11).u8(1);  // compile unit with children
  abbrev.uleb(0x03).uleb(c.name_form).uleb(0x72).uleb(0x17).uleb(0x10).uleb(0x17).uleb(0x1b).uleb(0x08);
  abbrev.uleb(0x11).uleb(0x1b).uleb(0x12).uleb(0x06).uleb(0x73).uleb(0x17).uleb(0x74).uleb(0x17);
  abbrev.uleb(0x13).uleb(0x0b).uleb(0).uleb(0);
  abbrev.uleb(2).uleb(0x2e).u8(0);  // subprogram
  abbrev.uleb(0x03).uleb(0x25).uleb(0x11).uleb(0x29).uleb(0x12).uleb(0x06).uleb(0x3a).uleb(0x0b);
  abbrev.uleb(0x3b).uleb(0x0b);
  if (c.decl_cycle) abbrev.uleb(0x47).uleb(0x13);
  abbrev.uleb(0).uleb(0);
  abbrev.uleb(3).uleb(0x2e).u8(0);  // subprogram with ranges
  abbrev.uleb(0x03).uleb(0x25).uleb(0x55).uleb(0x23).uleb(0).uleb(0);
  abbrev.uleb(4).uleb(0x34).u8(0);  // variable with DW_AT_specification
  abbrev.uleb(0x47).uleb(0x13).uleb(0).uleb(0);
  abbrev.uleb(0);
  d.abbrev = abbrev.v;

  bytes str;
  str.str("").str("prog.c").str("f").str("g");
  d.str = str.v;
  bytes so;
  so.u32(16).u16(5).u16(0).u32(1).u32(8).u32(10);
  d.str_offsets = so.v;
  bytes addr;
  addr.u32(20).u16(5).u8(8).u8(0).u64(0x1000).u64(0x1010);
  d.addr = addr.v;
  // One list of g: DW_RLE_startx_length (index 1, length 0x10), end.
  bytes rl;
  rl.u32(0).u16(5).u8(8).u8(0).u32(1).u32(4);
  rl.u8(3).uleb(1).uleb(0x10).u8(0);
  rl.patch32(0, rl.v.size() - 4);
  d.rnglists = rl.v;

  bytes info;
  if (c.info_length64) info.u32(0xffffffff).u64(c.info_length);
  else info.u32(c.info_length);
  size_t start = info.v.size();
  info.u16(5).u8(1).u8(8);
  if (c.info_length64) info.u64(c.abbrev_offset);
  else info.u32(c.abbrev_offset);
  size_t f_offset;
  info.uleb(1);
  if (c.name_form == 0x25) info.u8(c.name_strx);
  else info.u8(0xee);
  auto off = [&](uint64_t x) { c.info_length64 ? info.u64(x) : info.u32(x); };
  off(c.str_offsets_base);
  off(c.stmt_list);
  info.str("/src").uleb(c.low_pc_index).u32(0x20);
  off(c.addr_base);
  off(12);   // rnglists base: just past the header
  info.u8(0x1d);  // DW_LANG_C11
  f_offset = info.v.size() - start + (c.info_length64 ? 12 : 4);
  info.uleb(2).u8(1).u8(0).u32(0x10).u8(1).u8(3);
  if (c.decl_cycle) info.u32(f_offset);
  info.uleb(3).u8(2).uleb(c.ranges_index_bad ? 77 : 0);
  if (c.var_spec_bad) info.uleb(4).u32(0x5e);
  info.uleb(0);
  if (c.info_length == 0 && !c.info_length64) info.patch32(0, info.v.size() - 4);
  if (c.cut_info >= 0 && size_t(c.cut_info) < info.v.size()) {
    // The unit's length follows the cut, so the unit's own end bounds the
    // DIEs that were cut.
    if (c.cut_info >= 4 && c.info_length == 0 && !c.info_length64) info.patch32(0, uint64_t(c.cut_info) - 4);
    info.v.resize(size_t(c.cut_info));
  }
  d.info = info.v;

  bytes line;
  line.u32(0).u16(5).u8(8).u8(0);
  size_t header_length_at = line.v.size();
  line.u32(0);
  size_t header_start = line.v.size();
  line.u8(4).u8(c.max_ops).u8(1).u8(uint8_t(-5)).u8(14).u8(13);
  for (int n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) line.u8(n);
  line.u8(1).uleb(1).uleb(0x08).uleb(1).str("/src");
  line.u8(2).uleb(1).uleb(0x08).uleb(2).uleb(0x0b).uleb(c.file_count);
  line.str("a.c").u8(c.file_dir).str("a.c").u8(c.file_dir).str("b.h").u8(c.file_dir);
  line.patch32(header_length_at, line.v.size() - header_start);
  line.u8(0).uleb(9).u8(2).u64(0x1000);
  line.u8(4).uleb(c.first_file).u8(3).sleb(9).u8(1);    // 0x1000: line 10
  line.u8(2).uleb(2).u8(4).uleb(c.second_file).u8(3).sleb(10).u8(1);  // 0x1008: line 20
  line.u8(2).uleb(6).u8(0).uleb(1).u8(1);              // end at 0x1020
  line.patch32(0, c.line_length != 0 ? c.line_length : line.v.size() - 4);
  d.line = line.v;
  if (c.cut_line >= 0) d.line.resize(size_t(c.cut_line));
  return d;
}

struct section_spec {
  const char *name;
  uint32_t type;
  uint64_t flags, addr;
  std::vector<uint8_t> data;
};

// An AArch64 ELF64 executable without program headers: only the sections.
std::vector<uint8_t> make_elf(const std::vector<section_spec> &secs) {
  bytes shstr;
  shstr.u8(0);
  std::vector<uint32_t> names;
  for (const auto &s : secs) {
    names.push_back(uint32_t(shstr.v.size()));
    shstr.str(s.name);
  }
  uint32_t shstr_name = uint32_t(shstr.v.size());
  shstr.str(".shstrtab");
  bytes out;
  out.raw({0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  out.u16(2).u16(183).u32(1).u64(0x1000).u64(0);
  size_t shoff_at = out.v.size();
  out.u64(0).u32(0).u16(64).u16(56).u16(0).u16(64).u16(secs.size() + 2).u16(secs.size() + 1);
  std::vector<uint64_t> offsets;
  for (const auto &s : secs) {
    while (out.v.size() % 8) out.u8(0);
    offsets.push_back(out.v.size());
    out.raw(s.data);
  }
  uint64_t shstr_off = out.v.size();
  out.raw(shstr.v);
  while (out.v.size() % 8) out.u8(0);
  uint64_t shoff = out.v.size();
  for (int i = 0; i < 8; i++) out.v[shoff_at + i] = uint8_t(shoff >> (8 * i));
  for (int i = 0; i < 64; i++) out.u8(0);
  for (size_t i = 0; i < secs.size(); i++) {
    const auto &s = secs[i];
    out.u32(names[i]).u32(s.type).u64(s.flags).u64(s.addr).u64(offsets[i]).u64(s.data.size()).u32(0).u32(0);
    out.u64(s.type == 1 && s.flags != 0 ? 4 : 1).u64(0);
  }
  out.u32(shstr_name).u32(3).u64(0).u64(0).u64(shstr_off).u64(shstr.v.size()).u32(0).u32(0).u64(1).u64(0);
  return out.v;
}

std::vector<uint8_t> make_object(const dwarf_config &c) {
  debug_sections d = make_debug(c);
  return make_elf({{".text", 1, 6, 0x1000, std::vector<uint8_t>(0x40, 0)},
                   {".debug_info", 1, 0, 0, d.info},
                   {".debug_abbrev", 1, 0, 0, d.abbrev},
                   {".debug_line", 1, 0, 0, d.line},
                   {".debug_str", 1, 0x30, 0, d.str},
                   {".debug_str_offsets", 1, 0, 0, d.str_offsets},
                   {".debug_addr", 1, 0, 0, d.addr},
                   {".debug_rnglists", 1, 0, 0, d.rnglists}});
}

struct position {
  bool found = false;
  std::string file, function;
  unsigned line = 0;
};

// Opens the bytes as an object and looks the addresses up in .text.
std::vector<position> lookup(const std::vector<uint8_t> &image, const std::vector<uint64_t> &addrs,
                             const std::string &name = "dwarf.o") {
  std::vector<position> out;
  std::string path = olib_test::write_file(name, image);
  olib *obj = olib_openr(path.c_str(), nullptr);
  if (obj == nullptr) return out;
  if (!olib_check_format(obj, olib_object)) {
    olib_close(obj);
    return out;
  }
  olib_section *text = olib_get_section_by_name(obj, ".text");
  for (uint64_t a : addrs) {
    position p;
    const char *file = nullptr, *func = nullptr;
    if (text != nullptr)
      p.found = obj->target->find_nearest_line(obj, nullptr, text, a - 0x1000, &file, &func, &p.line, nullptr);
    p.file = file != nullptr ? file : "";
    p.function = func != nullptr ? func : "";
    out.push_back(p);
  }
  olib_close(obj);
  return out;
}

struct quiet {
  olib_error_handler_type old = olib_set_error_handler(collect);
  quiet() { messages.clear(); }
  ~quiet() { olib_set_error_handler(old); }
};

TEST(DwarfLookup, SoundObjectNamesFileZeroIndexFormsAndRangeLists) {
  olib_init();
  quiet q;
  auto r = lookup(make_object({}), {0x1000, 0x1004, 0x100c, 0x1014, 0x101c, 0x1020});
  ASSERT_EQ(r.size(), 6u);
  struct row {
    const char *what;
    position want;
  } rows[] = {
      {"0x1000: file entry 0 of a DWARF 5 table", {true, "/src/a.c", "f", 10}},
      {"0x1004", {true, "/src/a.c", "f", 10}},
      {"0x100c: file entry 2", {true, "/src/b.h", "f", 20}},
      {"0x1014: g by its DW_RLE_startx_length range", {true, "/src/b.h", "g", 20}},
      {"0x101c", {true, "/src/b.h", "g", 20}},
      {"0x1020: the end of the sequence", {false, "", "", 0}},
  };
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(r[i].found, rows[i].want.found) << rows[i].what;
    if (!r[i].found) continue;  // the outputs of a failed lookup mean nothing
    EXPECT_EQ(r[i].file, rows[i].want.file) << rows[i].what;
    EXPECT_EQ(r[i].function, rows[i].want.function) << rows[i].what;
    EXPECT_EQ(r[i].line, rows[i].want.line) << rows[i].what;
  }
  EXPECT_EQ(messages, "");
}

TEST(DwarfLookup, VariableSpecificationThatIsNoDieIsReportedAndSkipped) {
  olib_init();
  quiet q;
  dwarf_config c;
  c.var_spec_bad = true;
  auto r = lookup(make_object(c), {0x1000});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].found);
  EXPECT_EQ(r[0].function, "f");
  EXPECT_EQ(messages, "DWARF error: could not find variable specification at offset 5e\n");
}

TEST(DwarfLookup, HostileLengthsOffsetsAndIndices) {
  olib_init();
  struct row {
    const char *what;
    std::function<void(dwarf_config &)> change;
    bool line_found;        // whether 0x1000 still has a line
    const char *file;       // its file when found
    const char *function;   // the function named at 0x1000 ("" none)
    const char *message;    // a message expected among the reports ("" none needed)
  } rows[] = {
      {"unit length past the section", [](dwarf_config &c) { c.info_length = 0xfffffff0; }, false, "", "", ""},
      {"64-bit unit length past the section",
       [](dwarf_config &c) {
         c.info_length64 = true;
         c.info_length = 0x7ffffffffff0;
       },
       false, "", "", ""},
      {"abbreviation offset past the section", [](dwarf_config &c) { c.abbrev_offset = 0x10000; }, false, "", "",
       "greater than or equal to .debug_abbrev size"},
      {"string index past the offsets table", [](dwarf_config &c) { c.name_strx = 200; }, true, "/src/a.c", "f", ""},
      {"string offsets base past the section", [](dwarf_config &c) { c.str_offsets_base = 0x10000; }, true,
       "/src/a.c", "", ""},
      // Without its low address the unit covers [0, 0x20) and is not asked.
      {"address index past the table", [](dwarf_config &c) { c.low_pc_index = 100; }, false, "", "", ""},
      {"address base past the section", [](dwarf_config &c) { c.addr_base = 0xffffffff; }, false, "", "", ""},
      {"line offset past the section", [](dwarf_config &c) { c.stmt_list = 0x10000; }, false, "", "",
       "greater than or equal to .debug_line size"},
      {"line program length past the section", [](dwarf_config &c) { c.line_length = 0xfffff; }, false, "", "",
       "line info data is bigger"},
      {"file index past the table", [](dwarf_config &c) { c.first_file = 9; }, true, "<unknown>", "f",
       "bad file number"},
      {"directory index past the table", [](dwarf_config &c) { c.file_dir = 7; }, true, "/src/a.c", "f", ""},
      {"file count larger than the data", [](dwarf_config &c) { c.file_count = 0x7fff; }, false, "", "",
       "larger than buffer size"},
      {"zero maximum operations per instruction", [](dwarf_config &c) { c.max_ops = 0; }, false, "", "",
       "invalid maximum operations per instruction"},
      {"unhandled form of the unit's name", [](dwarf_config &c) { c.name_form = 0x7f; }, false, "", "",
       "invalid or unhandled FORM value: 0x7f"},
      {"a declaration reference that names its own DIE", [](dwarf_config &c) { c.decl_cycle = true; }, false, "", "",
       "abstract instance recursion detected"},
      {"range-list index past the offsets", [](dwarf_config &c) { c.ranges_index_bad = true; }, false, "", "", ""},
      {"unit ending inside the attributes of a subprogram", [](dwarf_config &c) { c.cut_info = 48; }, false, "", "",
       "info pointer extends beyond end of attributes"},
  };
  for (const row &r : rows) {
    quiet q;
    dwarf_config c;
    r.change(c);
    auto got = lookup(make_object(c), {0x1000, 0x1014});
    ASSERT_EQ(got.size(), 2u) << r.what;
    EXPECT_EQ(got[0].line != 0, r.line_found) << r.what;
    if (r.line_found) {
      EXPECT_EQ(got[0].file, r.file) << r.what;
    }
    EXPECT_EQ(got[0].found ? got[0].function : "", r.function) << r.what;
    EXPECT_NE(messages.find(r.message), std::string::npos) << r.what << ": " << messages;
  }
}

// Every prefix of the info and line sections: an answer or a refusal, never
// a read past the data.
TEST(DwarfLookup, TruncatedSections) {
  olib_init();
  quiet q;
  debug_sections d = make_debug({});
  for (size_t n = 0; n <= d.info.size(); n++) {
    dwarf_config c;
    c.cut_info = int(n);
    auto got = lookup(make_object(c), {0x1000, 0x1014});
    ASSERT_EQ(got.size(), 2u) << "info cut to " << n;
    if (n == d.info.size()) {
      EXPECT_EQ(got[0].line, 10u);
    }
  }
  for (size_t n = 0; n <= d.line.size(); n++) {
    dwarf_config c;
    c.cut_line = int(n);
    auto got = lookup(make_object(c), {0x1000});
    ASSERT_EQ(got.size(), 1u) << "line cut to " << n;
    // Short programs have no end of sequence and so no lines; the whole one
    // answers.
    if (n == d.line.size()) {
      EXPECT_EQ(got[0].line, 10u);
    }
  }
}

// A DWARF 1 unit whose sibling points back at itself ends the walk (and
// the units read so far still answer).
TEST(DwarfLookup, Dwarf1BackwardSiblingEndsTheWalk) {
  olib_init();
  quiet q;
  bytes debug;
  debug.u32(4);  // a padding DIE
  size_t unit = debug.v.size();
  debug.u32(0).u16(0x11).u16(0x12).u32(unit).u16(0x38).str("one.c").u16(0x111).u32(0x1000).u16(0x121).u32(0x1010);
  debug.u16(0x106).u32(0);
  debug.patch32(unit, debug.v.size() - unit);
  bytes line;
  line.u32(28).u32(0x1000).u32(7).u16(0).u32(0).u32(9).u16(0).u32(8);
  auto image = make_elf({{".text", 1, 6, 0x1000, std::vector<uint8_t>(0x40, 0)},
                         {".debug", 1, 0, 0, debug.v},
                         {".line", 1, 0, 0, line.v}});
  auto got = lookup(image, {0x1030, 0x1004});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].found);
  EXPECT_TRUE(got[1].found);
  EXPECT_EQ(got[1].file, "one.c");
  EXPECT_EQ(got[1].line, 7u);
}

}  // namespace
