// The ELF reader on objects written by the library and then altered:
// recognition refusals, the corrupt string-table index, relocation counts
// that disagree with their section, out-of-range symbol indices, undefined
// and common symbols; and the note parser on hand-made note blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

#include "olib/elf/elf_olib.h"
#include "olib/hash.h"
#include "support/objalloc.h"
#include "tests/unit/elf/elf_test_support.h"

namespace {

using elf_test::collect;
using elf_test::messages;
using elf_test::quiet_errors;
using elf_test::temp_path;

// Closes OBJ, written to PATH, and gives back the file's bytes.
std::vector<char> closed_image(olib *obj, const std::string &path) {
  olib_close(obj);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return bytes;
}

// .text (8 bytes, 2 relocations against f and u), symbols f (global), u
// (undefined), w (weak undefined), c (common of size 24).
std::vector<char> written_object() {
  std::string path = temp_path("unit_elf_reader_src.o");
  olib_init();
  olib *obj = olib_openw(path.c_str(), "elf64-littleaarch64");
  olib_set_format(obj, olib_object);
  obj->target->set_arch_mach(obj, olib_arch_aarch64, 0);
  olib_section *text = olib_make_section_with_flags(
      obj, ".text", SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_READONLY | SEC_HAS_CONTENTS);
  olib_set_section_size(text, 8);
  auto sym = [&](const char *name, olib_section *sec, uint64_t value, uint32_t flags) {
    return elf_test::make_symbol(obj, name, sec, value, flags);
  };
  static olib_symbol *syms[5];
  syms[0] = sym("f", text, 0, SYM_GLOBAL | SYM_FUNCTION);
  syms[1] = sym("u", olib_und_section_ptr, 0, 0);
  syms[2] = sym("w", olib_und_section_ptr, 0, SYM_WEAK);
  syms[3] = sym("c", olib_com_section_ptr, 24, SYM_GLOBAL);
  syms[4] = nullptr;
  olib_set_symtab(obj, syms, 4);
  static olib_reloc r1{&syms[0], 0, 0, olib_reloc_type_lookup(obj, OLIB_RELOC_AARCH64_CALL26)};
  static olib_reloc r2{&syms[1], 4, 8, olib_reloc_type_lookup(obj, OLIB_RELOC_AARCH64_CALL26)};
  static olib_reloc *relocs[3] = {&r1, &r2, nullptr};
  obj->target->set_reloc(obj, text, relocs, 2);
  text->flags |= SEC_RELOC;
  obj->flags |= OLIB_HAS_RELOC;
  const uint8_t code[8] = {0, 0, 0, 0x94, 0, 0, 0, 0x94};
  olib_set_section_contents(obj, text, code, 0, 8);
  return closed_image(obj, path);
}

// Section header `index` of a 64-bit little-endian image.
char *shdr(std::vector<char> &img, unsigned index) {
  return img.data() + olib_getl64(img.data() + 40) + 64 * index;
}
unsigned find_section(std::vector<char> &img, uint32_t type) {
  unsigned n = unsigned(olib_getl16(img.data() + 60));
  for (unsigned i = 1; i < n; i++)
    if (olib_getl32(shdr(img, i) + 4) == type) return i;
  return 0;
}

struct opened {
  std::string path;
  olib *obj = nullptr;
  bool recognised = false;
  opened(const std::vector<char> &img, const char *name, const char *target = nullptr) : path(temp_path(name)) {
    std::ofstream(path, std::ios::binary).write(img.data(), std::streamsize(img.size()));
    obj = olib_openr(path.c_str(), target);
    recognised = obj && olib_check_format(obj, olib_object);
  }
  ~opened() {
    if (obj) olib_close(obj);
    std::remove(path.c_str());
  }
};

TEST(ElfReader, RecognitionRefusals) {
  quiet_errors q;
  std::vector<char> img = written_object();
  struct row {
    const char *what;
    std::function<void(std::vector<char> &)> change;
  } rows[] = {
      {"a 63-byte file", [](std::vector<char> &i) { i.resize(63); }},
      {"relocation info at the section count",
       [](std::vector<char> &i) { olib_putl32(olib_getl16(i.data() + 60), shdr(i, find_section(i, 4)) + 44); }},
      {"link-order marker in sh_link",
       [](std::vector<char> &i) { olib_putl32(0xff00, shdr(i, find_section(i, 1)) + 40); }},
      {"wrong section header size", [](std::vector<char> &i) { olib_putl16(40, i.data() + 58); }},
      {"relocatable without section headers", [](std::vector<char> &i) { olib_putl64(0, i.data() + 40); }},
  };
  for (const row &r : rows) {
    std::vector<char> copy = img;
    r.change(copy);
    opened o(copy, "unit_elf_reader_refused.o", "elf64-littleaarch64");
    ASSERT_NE(o.obj, nullptr) << r.what;
    olib_set_error(olib_error_no_error);
    EXPECT_EQ(olib_elf64_object_p(o.obj), nullptr) << r.what;
    EXPECT_EQ(olib_get_error(), olib_error_wrong_format) << r.what;
  }
  opened as32(img, "unit_elf_reader_32.o", "elf32-littleaarch64");
  olib_set_error(olib_error_no_error);
  EXPECT_EQ(olib_elf32_object_p(as32.obj), nullptr);
  EXPECT_EQ(olib_get_error(), olib_error_wrong_format) << "an ELF64 file is not ELF32";
}

TEST(ElfReader, CorruptStringTableIndexIsIgnored) {
  quiet_errors q;
  std::vector<char> img = written_object();
  olib_putl16(find_section(img, 1), img.data() + 62);
  opened o(img, "unit_elf_reader_shstrndx.o");
  ASSERT_TRUE(o.recognised);
  EXPECT_NE(messages.find("has a corrupt string table index - ignoring"), std::string::npos) << messages;
  EXPECT_EQ(o.obj->section_count, 0u);
}

TEST(ElfReader, SymbolsAndRelocations) {
  quiet_errors q;
  std::vector<char> img = written_object();
  opened o(img, "unit_elf_reader_ok.o");
  ASSERT_TRUE(o.recognised);
  std::vector<olib_symbol *> syms(size_t(o.obj->target->get_symtab_upper_bound(o.obj)) / 8 + 1);
  int64_t n = o.obj->target->canonicalize_symtab(o.obj, syms.data());
  ASSERT_GT(n, 0);
  auto find = [&](const char *name) -> olib_symbol * {
    for (int64_t i = 0; i < n; i++)
      if (std::strcmp(syms[size_t(i)]->name, name) == 0) return syms[size_t(i)];
    return nullptr;
  };
  ASSERT_TRUE(find("u") && find("w") && find("c") && find(".text"));
  EXPECT_EQ(find("u")->flags & (SYM_GLOBAL | SYM_LOCAL), 0u) << "undefined globals carry no binding flag";
  EXPECT_TRUE(find("w")->flags & SYM_WEAK);
  EXPECT_TRUE(olib_is_und_section(find("w")->section));
  EXPECT_TRUE(olib_is_com_section(find("c")->section));
  EXPECT_EQ(find("c")->value, 24u) << "a common symbol's value is its size";
  EXPECT_TRUE(find(".text")->flags & SYM_SECTION_SYM) << "an unnamed section symbol takes its section's name";
  olib_section *text = olib_get_section_by_name(o.obj, ".text");
  std::vector<olib_reloc *> rel(4);
  ASSERT_EQ(o.obj->target->canonicalize_reloc(o.obj, text, rel.data(), syms.data()), 2);
  EXPECT_STREQ((*rel[1]->sym_ptr_ptr)->name, "u");
  EXPECT_EQ(rel[1]->addend, 8);
  // A section read from the headers has no section symbol of its own (the
  // symbol table's names it); one made afterwards, as the linker makes its
  // own sections in an input, still gets one.
  EXPECT_EQ(text->symbol, nullptr);
  EXPECT_EQ(text->symbol_ptr_ptr(), &text->symbol);
  olib_section *made = olib_make_section_with_flags(o.obj, ".got", SEC_ALLOC | SEC_LINKER_CREATED);
  ASSERT_NE(made, nullptr);
  ASSERT_NE(made->symbol, nullptr);
  EXPECT_EQ(made->symbol->section, made);
  EXPECT_EQ(made->symbol->flags, SYM_SECTION_SYM);
}

TEST(ElfReader, BadRelocationCountsAndSymbolIndices) {
  quiet_errors q;
  std::vector<char> img = written_object();
  {
    opened o(img, "unit_elf_reader_count.o");
    ASSERT_TRUE(o.recognised);
    olib_section *text = olib_get_section_by_name(o.obj, ".text");
    ASSERT_EQ(text->reloc_count, 2u);
    text->reloc_count = 3;  // one more than the relocation section holds
    std::vector<olib_symbol *> syms(64);
    o.obj->target->canonicalize_symtab(o.obj, syms.data());
    std::vector<olib_reloc *> rel(5);
    EXPECT_EQ(o.obj->target->canonicalize_reloc(o.obj, text, rel.data(), syms.data()), -1);
  }
  // The second relocation's symbol index set to the number of canonical
  // symbols (the last one), then to one more (refused, the absolute symbol).
  uint64_t canonical = olib_getl64(shdr(img, find_section(img, 2)) + 32) / 24 - 1;
  for (uint64_t index : {canonical, canonical + 1}) {
    std::vector<char> copy = img;
    char *entry = copy.data() + olib_getl64(shdr(copy, find_section(copy, 4)) + 24) + 24;
    olib_putl64((index << 32) | (olib_getl64(entry + 8) & 0xffffffff), entry + 8);
    opened o(copy, "unit_elf_reader_index.o");
    ASSERT_TRUE(o.recognised);
    std::vector<olib_symbol *> syms(64);
    int64_t n = o.obj->target->canonicalize_symtab(o.obj, syms.data());
    ASSERT_EQ(uint64_t(n), canonical);
    std::vector<olib_reloc *> rel(4);
    olib_section *text = olib_get_section_by_name(o.obj, ".text");
    messages.clear();
    ASSERT_EQ(o.obj->target->canonicalize_reloc(o.obj, text, rel.data(), syms.data()), 2);
    if (index == canonical) {
      EXPECT_EQ(rel[1]->sym_ptr_ptr, &syms[size_t(n) - 1]);
    } else {
      EXPECT_EQ(*rel[1]->sym_ptr_ptr, olib_abs_section_ptr->symbol);
      EXPECT_NE(messages.find("relocation 1 has invalid symbol index"), std::string::npos) << messages;
    }
  }
}

// An object of COUNT code sections, every other one with a relocation
// section, and .data, .bss and .comment.
std::vector<char> many_sections_object(unsigned count) {
  std::string path = temp_path("unit_elf_reader_many.o");
  olib_init();
  olib *obj = olib_openw(path.c_str(), "elf64-littleaarch64");
  olib_set_format(obj, olib_object);
  obj->target->set_arch_mach(obj, olib_arch_aarch64, 0);
  static std::vector<std::string> names;
  names.clear();
  for (unsigned i = 0; i < count; i++) names.push_back(".text.f" + std::to_string(i));
  std::vector<olib_section *> texts;
  for (const std::string &name : names) {
    texts.push_back(olib_make_section_with_flags(obj, name.c_str(),
                                                 SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_READONLY | SEC_HAS_CONTENTS));
    olib_set_section_size(texts.back(), 4);
  }
  olib_section *data = olib_make_section_with_flags(obj, ".data", SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_HAS_CONTENTS);
  olib_set_section_size(data, 8);
  olib_set_section_size(olib_make_section_with_flags(obj, ".bss", SEC_ALLOC), 16);
  olib_section *comment = olib_make_section_with_flags(obj, ".comment", SEC_READONLY | SEC_HAS_CONTENTS);
  olib_set_section_size(comment, 4);
  static olib_symbol *syms[2];
  syms[0] = elf_test::make_symbol(obj, "g", olib_und_section_ptr, 0, 0);
  syms[1] = nullptr;
  olib_set_symtab(obj, syms, 1);
  static olib_reloc reloc{&syms[0], 0, 0, nullptr};
  reloc.howto = olib_reloc_type_lookup(obj, OLIB_RELOC_AARCH64_CALL26);
  static olib_reloc *relocs[2] = {&reloc, nullptr};
  const uint8_t bytes[8] = {0, 0, 0, 0x94};
  for (unsigned i = 0; i < count; i += 2) {
    obj->target->set_reloc(obj, texts[i], relocs, 1);
    texts[i]->flags |= SEC_RELOC;
  }
  obj->flags |= OLIB_HAS_RELOC;
  for (olib_section *text : texts) olib_set_section_contents(obj, text, bytes, 0, 4);
  olib_set_section_contents(obj, data, bytes, 0, 8);
  olib_set_section_contents(obj, comment, bytes, 0, 4);
  return closed_image(obj, path);
}

// The reader counts the sections an object's headers will make before it
// makes them (relocation, symbol and string tables make none), so the
// section table takes them all without growing or a pool chunk of its own
// beyond the room it set aside, and keeps no room it does not use. It gets
// about one bucket for every four sections, and finds every one by name.
TEST(ElfReader, SectionTableSizedFromTheHeaders) {
  quiet_errors q;
  for (unsigned count : {2u, 13u, 40u, 130u}) {
    std::vector<char> img = many_sections_object(count);
    // Named, the target reads the file once: sections of other targets'
    // tries would sit in the table's pool beside them.
    opened o(img, "unit_elf_reader_many_in.o", "elf64-littleaarch64");
    ASSERT_TRUE(o.recognised) << count;
    ASSERT_EQ(o.obj->section_count, count + 3) << count;
    unsigned with_relocs = 0;
    for (olib_section *s = o.obj->sections; s != nullptr; s = s->next) with_relocs += s->reloc_count;
    EXPECT_EQ(with_relocs, (count + 1) / 2) << count;
    const olib_hash_table &table = o.obj->section_table;
    size_t chunks = 0;
    for (void *c = table.memory->chunks; c != nullptr; c = *static_cast<void **>(c)) chunks++;
    EXPECT_LE(chunks, 2u) << count << ": the table's first chunk and the room set aside";
    EXPECT_LT(table.reserve_left, sizeof(section_hash_entry) + 64) << count;
    EXPECT_LE(o.obj->section_count, 8 * table.size) << count;
    if (o.obj->section_count > 4 * 13) {
      EXPECT_LT(table.size, o.obj->section_count) << count;
    }
    for (olib_section *s = o.obj->sections; s != nullptr; s = s->next) {
      olib_section *found = olib_get_section_by_name(o.obj, s->name);
      ASSERT_NE(found, nullptr) << count << ' ' << s->name;
      EXPECT_STREQ(found->name, s->name) << count;
    }
    // The sections' records and the headers kept apart fill the chunks of
    // the handle's own pool: past the first chunk, one of the usual size at
    // most and one made for the rest, with less than two records' room left.
    if (count < 40) continue;  // fewer fit a chunk of the usual size
    unsigned small_chunks = 0;
    for (void **c = static_cast<void **>(o.obj->pool->chunks); c != nullptr; c = static_cast<void **>(c[0]))
      small_chunks += c[1] == nullptr;  // a big block's chunk saves a pointer there
    EXPECT_LE(small_chunks, 3u) << count;
    EXPECT_LT(o.obj->pool->current_space, 512u) << count;
  }
}

// An object of TARGET with the given non-allocated sections (name, contents).
struct raw_section {
  const char *name;
  std::vector<uint8_t> bytes;
};
std::vector<char> object_with(const char *target, const std::vector<raw_section> &sections) {
  std::string path = temp_path("unit_elf_reader_raw.o");
  olib_init();
  olib *obj = olib_openw(path.c_str(), target);
  olib_set_format(obj, olib_object);
  std::vector<std::pair<olib_section *, const raw_section *>> made;
  for (const raw_section &r : sections) {
    olib_section *sec = olib_make_section_with_flags(obj, r.name, SEC_HAS_CONTENTS);
    olib_set_section_size(sec, r.bytes.size());
    made.emplace_back(sec, &r);
  }
  for (auto &[sec, r] : made) olib_set_section_contents(obj, sec, r->bytes.data(), 0, r->bytes.size());
  return closed_image(obj, path);
}

// The header of the section named NAME in a 64-bit little-endian image.
char *shdr_named(std::vector<char> &img, const char *name) {
  unsigned n = unsigned(olib_getl16(img.data() + 60));
  const char *names = img.data() + olib_getl64(shdr(img, olib_getl16(img.data() + 62)) + 24);
  for (unsigned i = 1; i < n; i++)
    if (std::strcmp(names + olib_getl32(shdr(img, i)), name) == 0) return shdr(img, i);
  return nullptr;
}

std::vector<uint8_t> debug_payload() {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i % 7);
  return data;
}
std::vector<uint8_t> deflated(const std::vector<uint8_t> &data) {
  uLongf n = compressBound(data.size());
  std::vector<uint8_t> z(n);
  EXPECT_EQ(compress(z.data(), &n, data.data(), data.size()), Z_OK);
  z.resize(n);
  return z;
}
// "ZLIB", the big-endian size, the stream.
std::vector<uint8_t> zlib_style(const std::vector<uint8_t> &data) {
  std::vector<uint8_t> out{'Z', 'L', 'I', 'B', 0, 0, 0, 0, 0, 0, 0, 0};
  olib_putb64(data.size(), out.data() + 4);
  auto z = deflated(data);
  out.insert(out.end(), z.begin(), z.end());
  return out;
}
// An ELF64 compression header (type 1, size, alignment 1), the stream; its
// section needs SHF_COMPRESSED.
std::vector<uint8_t> elf_style(const std::vector<uint8_t> &data) {
  std::vector<uint8_t> out(24);
  olib_putl32(1, out.data());
  olib_putl64(data.size(), out.data() + 8);
  olib_putl64(1, out.data() + 16);
  auto z = deflated(data);
  out.insert(out.end(), z.begin(), z.end());
  return out;
}

// The section's converted contents, inflated: "ZLIB" or ELF style as asked.
std::vector<uint8_t> inflated(const olib_section *sec, bool elf) {
  const size_t header = elf ? 24 : 12;
  if (sec->contents == nullptr || sec->size < header) return {};
  if (elf ? olib_getl32(sec->contents) != 1 : std::memcmp(sec->contents, "ZLIB", 4) != 0) return {};
  std::vector<uint8_t> out(elf ? olib_getl64(sec->contents + 8) : olib_getb64(sec->contents + 4));
  uLongf n = out.size();
  if (uncompress(out.data(), &n, sec->contents + header, sec->size - header) != Z_OK || n != out.size()) return {};
  return out;
}

TEST(ElfReader, DebugSectionsConvertedToTheCompressionStyleAsked) {
  const auto data = debug_payload();
  std::vector<char> img = object_with("elf64-littleaarch64", {{".debug_info", zlib_style(data)},
                                                             {".debug_line", elf_style(data)},
                                                             {".zdebug_str", zlib_style(data)},
                                                             {".zdebug_abbrev", data},
                                                             {".debug_ranges", data}});
  char *line = shdr_named(img, ".debug_line");
  ASSERT_NE(line, nullptr);
  olib_putl64(olib_getl64(line + 8) | elfc::SHF_COMPRESSED, line + 8);
  struct want {
    const char *name;  // after reading
    bool converted;
  };
  struct asked {
    bool elf_style;
    std::vector<want> sections;
  };
  // A section already in the style asked is left alone; one in the other
  // style or plain is converted. A linker input's .zdebug_ name loses its z
  // only for the ELF style.
  const asked cases[] = {
      {true, {{".debug_info", true}, {".debug_line", false}, {".debug_str", true}, {".debug_abbrev", true},
              {".debug_ranges", true}}},
      {false, {{".debug_info", false}, {".debug_line", true}, {".zdebug_str", false}, {".zdebug_abbrev", true},
               {".debug_ranges", true}}},
  };
  for (const asked &c : cases) {
    std::string path = temp_path("unit_elf_reader_compress.o");
    std::ofstream(path, std::ios::binary).write(img.data(), std::streamsize(img.size()));
    olib *obj = olib_openr(path.c_str(), nullptr);
    ASSERT_NE(obj, nullptr);
    obj->flags |= c.elf_style ? OLIB_COMPRESS | OLIB_COMPRESS_GABI : OLIB_COMPRESS;
    obj->is_linker_input = 1;
    ASSERT_TRUE(olib_check_format(obj, olib_object)) << c.elf_style;
    for (const want &w : c.sections) {
      olib_section *sec = olib_get_section_by_name(obj, w.name);
      ASSERT_NE(sec, nullptr) << w.name << " elf style " << c.elf_style;
      EXPECT_EQ(sec->compress_status, w.converted ? COMPRESS_SECTION_DONE : COMPRESS_SECTION_NONE)
          << w.name << " elf style " << c.elf_style;
      if (w.converted) {
        EXPECT_EQ(inflated(sec, c.elf_style), data) << w.name << " elf style " << c.elf_style;
      }
    }
    olib_close(obj);
    std::remove(path.c_str());
  }
}

TEST(ElfNotes, ParsedBlocks) {
  olib_init();
  std::string path = temp_path("unit_elf_notes.o");
  olib *obj = olib_openw(path.c_str(), "elf64-littleaarch64");
  ASSERT_TRUE(obj && olib_set_format(obj, olib_object));
  auto note = [](const char *name, uint32_t namesz, uint32_t type, uint32_t descsz, size_t align) {
    std::vector<char> b(12);
    olib_putl32(namesz, b.data());
    olib_putl32(descsz, b.data() + 4);
    olib_putl32(type, b.data() + 8);
    b.insert(b.end(), name, name + namesz);
    while (b.size() % align) b.push_back(0);
    for (uint32_t i = 0; i < descsz; i++) b.push_back(char(i + 1));
    while (b.size() % align) b.push_back(0);
    return b;
  };
  std::vector<char> id = note("GNU", 4, 3, 20, 4);
  EXPECT_TRUE(elf_parse_notes(obj, id.data(), id.size(), 0, 4));
  ASSERT_NE(obj->build_id, nullptr);
  EXPECT_EQ(obj->build_id->size, 20u);
  EXPECT_EQ(obj->build_id->data[19], 20);
  std::vector<char> empty_id = note("GNU", 4, 3, 0, 4);
  EXPECT_FALSE(elf_parse_notes(obj, empty_id.data(), empty_id.size(), 0, 4)) << "an empty build id";
  EXPECT_FALSE(elf_parse_notes(obj, id.data(), id.size(), 0, 16)) << "alignment 16";
  std::vector<char> odd = note("GNU\0", 5, 3, 0, 4);
  EXPECT_TRUE(elf_parse_notes(obj, odd.data(), odd.size(), 0, 4)) << "a GNU note of name size 5 is ignored";
  std::vector<char> trailing = note("", 0, 1, 0, 4);
  trailing.resize(14);
  EXPECT_FALSE(elf_parse_notes(obj, trailing.data(), trailing.size(), 0, 4)) << "2 bytes after a note";
  std::vector<char> probes = note("stapsdt", 8, 3, 4, 4);
  std::vector<char> second = note("stapsdt", 8, 3, 8, 4);
  probes.insert(probes.end(), second.begin(), second.end());
  EXPECT_TRUE(elf_parse_notes(obj, probes.data(), probes.size(), 0, 4));
  struct probe {
    probe *next;
    uint64_t size;
  };
  auto *head = static_cast<probe *>(elf_tdata(obj)->sdt_note_head);
  ASSERT_TRUE(head && head->next);
  EXPECT_EQ(head->size, 8u) << "the newest probe note first";
  EXPECT_EQ(head->next->size, 4u);
  std::vector<char> prop = note("GNU", 4, 5, 16, 8);
  EXPECT_EQ(prop.size(), 16u + 16u) << "an 8-aligned descriptor starts 16 bytes in";
  EXPECT_TRUE(elf_parse_notes(obj, prop.data(), prop.size(), 0, 8));
  olib_close(obj);
  std::remove(path.c_str());
}

// ELF symbols keep no line numbers: asking for them ends the process with
// the internal-error report.
TEST(ElfSlots, LineNumbersOfSymbolsAreAnInternalError) {
  olib_init();
  std::string path = temp_path("unit_elf_lineno.o");
  olib *obj = olib_openw(path.c_str(), "elf64-littleaarch64");
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(olib_set_format(obj, olib_object));
  EXPECT_EXIT(obj->target->get_lineno(obj, nullptr), ::testing::ExitedWithCode(1),
              "internal error, aborting at .* in _olib_elf_get_lineno");
  olib_close(obj);
  std::remove(path.c_str());
}

// An object opened for compression in the zlib-gnu style whose debug
// section is compressed in the gABI style gets it recompressed: its
// contents then start with the zlib-gnu header.
TEST(ElfSections, DebugSectionCompressedInTheOtherStyleIsRecompressed) {
  olib_init();
  const std::string src = temp_path("unit_elf_recompress.c"), obj_path = temp_path("unit_elf_recompress.o");
  {
    // Enough debugging information that compressing it pays.
    std::ofstream out(src);
    for (int i = 0; i < 64; i++) out << "int recompressed_value_" << i << " = " << i << ";\n";
  }
  const std::string cmd = "clang --target=aarch64-linux-gnu -g -c " + src + " -o " + obj_path +
                          " && llvm-objcopy --compress-debug-sections=zlib " + obj_path;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "clang and llvm-objcopy (packages clang, llvm) are needed: " << cmd;
  for (bool gabi : {false, true}) {
    olib *obj = olib_openr(obj_path.c_str(), nullptr);
    ASSERT_NE(obj, nullptr);
    obj->flags |= OLIB_COMPRESS;
    if (gabi) obj->flags |= OLIB_COMPRESS_GABI;
    ASSERT_TRUE(olib_check_format(obj, olib_object));
    olib_section *info = olib_get_section_by_name(obj, ".debug_info");
    ASSERT_NE(info, nullptr);
    // The compressed contents are held in memory for the writer.
    const bool zlib_gnu = info->compress_status == COMPRESS_SECTION_DONE && info->contents != nullptr &&
                          info->size > 12 && std::memcmp(info->contents, "ZLIB", 4) == 0;
    EXPECT_EQ(zlib_gnu, !gabi) << (gabi ? "gABI asked: the section stays as it is" : "zlib-gnu asked");
    olib_close(obj);
  }
  std::remove(src.c_str());
  std::remove(obj_path.c_str());
}

}  // namespace
