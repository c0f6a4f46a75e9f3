// Writing PE objects and images: the ".lib" section (no address, its
// records counted in its load address), the header size of a relocatable
// output, section records made for a copy where a section has none, the
// plain 20-byte file header, the debug directory check of a copy, the
// CodeView record and the debug directory entry; the symbols, string table,
// line numbers and relocations of a written image and the overflow rules of
// their counts; the padded last section; the checksum sum; the writers of
// the back-end record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "olib/x86/coff_internal.h"
#include "tests/unit/coff/coff_test_support.h"

using namespace coff;
using namespace coff_test;

namespace {

olib *new_output(const std::string &name, const char *target) {
  olib *obj = olib_openw(elf_test::temp_path(name).c_str(), target);
  if (obj != nullptr && !olib_set_format(obj, olib_object)) {
    olib_close(obj);
    return nullptr;
  }
  return obj;
}

TEST(PeWrite, LibSectionCountsItsRecordsAndHasNoAddress) {
  olib *obj = new_output("lib_section.obj", "pei-x86-64");
  ASSERT_NE(obj, nullptr);
  olib_section *lib = olib_make_section_with_flags(obj, ".lib", SEC_HAS_CONTENTS);
  ASSERT_NE(lib, nullptr);
  // Records of 2 and 3 words, then a length of 0 that ends the count.
  const std::vector<uint8_t> data = {2, 0, 0, 0, 'a', 'b', 'c', 0, 3, 0, 0, 0, 'l', 'i', 'b', 'x', '.', 'd', 0, 0,
                                     0, 0, 0, 0, 9, 9, 9, 9};
  ASSERT_TRUE(olib_set_section_size(lib, data.size()));
  lib->vma = lib->lma = 0x5000;
  ASSERT_TRUE(olib_set_section_contents(obj, lib, data.data(), 0, data.size()));
  EXPECT_EQ(lib->vma, 0u);
  EXPECT_EQ(lib->lma, 0x5002u);
  ASSERT_TRUE(olib_close(obj));
  // Not executable: the section headers follow the image header.
  const std::vector<uint8_t> file = coff_test::read_bytes(elf_test::temp_path("lib_section.obj"));
  ASSERT_GE(file.size(), pe_header_size + scnhsz);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&file[pe_header_size])), ".lib");
  EXPECT_EQ(olib_getl32(&file[pe_header_size + 12]), 0u) << "section header address";
}

TEST(PeWrite, HeaderSizeOfARelocatableOutputHasNoOptionalHeader) {
  olib *obj = new_output("headers.exe", "pei-x86-64");
  ASSERT_NE(obj, nullptr);
  ASSERT_NE(olib_make_section_with_flags(obj, ".text", SEC_HAS_CONTENTS | SEC_CODE), nullptr);
  olib_link_info info{};
  info.output_type = type_relocatable;
  const int relocatable = obj->target->sizeof_headers(obj, &info);
  info.output_type = type_pde;
  const int executable = obj->target->sizeof_headers(obj, &info);
  EXPECT_EQ(relocatable, static_cast<int>(coff_backend(obj)->filhsz + scnhsz));
  EXPECT_EQ(executable - relocatable, static_cast<int>(pe32plus_opthdr_size));
  EXPECT_EQ(obj->target->sizeof_headers(obj, nullptr), executable);
  olib_close(obj);
}

TEST(PeWrite, CopiedSectionDataMakeTheMissingRecords) {
  olib *in = new_output("records_in.exe", "pei-x86-64");
  olib *out = new_output("records_out.exe", "pei-i386");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  olib_section *isec = olib_make_section_with_flags(in, ".data", SEC_HAS_CONTENTS);
  olib_section *osec = olib_make_section_with_flags(out, ".data", SEC_HAS_CONTENTS);
  ASSERT_NE(isec, nullptr);
  ASSERT_NE(osec, nullptr);
  section_data(isec)->pei.virt_size = 0x123;
  section_data(isec)->pei.pe_flags = 0xc0000040;
  osec->format_data = nullptr;
  ASSERT_TRUE(in->target->copy_private_section_data(in, isec, out, osec));
  ASSERT_NE(section_data(osec), nullptr);
  EXPECT_EQ(section_data(osec)->pei.virt_size, 0x123u);
  EXPECT_EQ(section_data(osec)->pei.pe_flags, 0xc0000040u);
  olib_close(in);
  olib_close(out);
}

TEST(PeWrite, PlainFileHeaderKeepsTheHostFields) {
  internal_filehdr fh{};
  fh.f_magic = 0x8664;
  fh.f_nscns = 3;
  fh.f_timdat = 0x11223344;
  fh.f_symptr = 0x1000;
  fh.f_nsyms = 7;
  fh.f_opthdr = 0xf0;
  fh.f_flags = 0x22;
  const uint8_t want[20] = {0x64, 0x86, 3, 0, 0x44, 0x33, 0x22, 0x11, 0, 0x10, 0, 0, 7, 0, 0, 0, 0xf0, 0, 0x22, 0};
  for (auto writer : {_olib_pe_only_swap_filehdr_out, _olib_pex64_only_swap_filehdr_out}) {
    uint8_t got[20] = {};
    EXPECT_EQ(writer(nullptr, &fh, got), 20u);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 20), std::vector<uint8_t>(want, want + 20));
  }
}

// The image vectors' header writers reached through their back-end
// records: the DOS header and stub of a fresh handle, the file header with
// the PE data's flags and time stamp, and the optional header made
// image-relative with the directories of the sections and of the link.
TEST(PeWrite, ImageHeaderWritersOfTheBackEnd) {
  for (const char *target : {"pei-i386", "pei-x86-64"}) {
    SCOPED_TRACE(target);
    olib *obj = new_output(std::string("hdr-") + target, target);
    ASSERT_NE(obj, nullptr);
    const olib_coff_backend_data *bd = coff_backend(obj);
    ASSERT_NE(bd->swap_filehdr_out, nullptr);
    ASSERT_NE(bd->swap_aouthdr_out, nullptr);
    const bool plus = bd->pe32plus;
    pe_tdata *pe = pe_data(obj);
    internal_filehdr fh{};
    fh.f_magic = bd->machine;
    fh.f_nscns = 2;
    fh.f_opthdr = static_cast<uint16_t>(bd->aoutsz);
    fh.f_flags = 0x0107;
    uint8_t head[pe_header_size];
    EXPECT_EQ(bd->swap_filehdr_out(obj, &fh, head), 20u);
    const uint16_t dos[] = {0x5a4d, 0x90, 3, 0, 4, 0, 0xffff, 0, 0xb8, 0, 0, 0, 0x40, 0};
    for (unsigned i = 0; i < 14; i++) EXPECT_EQ(olib_getl16(head + 2 * i), dos[i]) << "DOS word " << i;
    EXPECT_EQ(olib_getl32(head + 60), 0x80u);
    EXPECT_EQ(olib_getl32(head + 64), 0x0eba1f0eu);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(head + 64 + 14), 39),
              "This program cannot be run in DOS mode.");
    EXPECT_EQ(olib_getl32(head + 128), 0x4550u);
    EXPECT_EQ(olib_getl16(head + 132), bd->machine);
    EXPECT_EQ(olib_getl32(head + 136), 0u) << "time stamp of a fresh handle";
    EXPECT_EQ(olib_getl16(head + 150), 0x0107u);
    // A relocation section clears "relocations stripped"; a DLL sets 0x2000.
    pe->has_reloc_section = true;
    pe->dll = true;
    pe->timestamp = 0x1234;
    bd->swap_filehdr_out(obj, &fh, head);
    EXPECT_EQ(olib_getl16(head + 150), 0x2106u);
    EXPECT_EQ(olib_getl32(head + 136), 0x1234u);

    // The optional header: the .rsrc directory from its section, the
    // import, address-table and TLS entries as the link left them.
    internal_extra_pe_aouthdr &e = pe->pe_opthdr;
    e.ImageBase = 0x400000;
    e.SectionAlignment = 0x1000;
    e.FileAlignment = 0x200;
    e.DataDirectory[1] = {0x3000, 0x28};
    e.DataDirectory[12] = {0x3100, 0x10};
    e.DataDirectory[9] = {0x2200, plus ? 0x28u : 0x18u};
    olib_section *text = olib_make_section_with_flags(obj, ".text", SEC_HAS_CONTENTS | SEC_CODE | SEC_ALLOC);
    olib_section *rsrc = olib_make_section_with_flags(obj, ".rsrc", SEC_HAS_CONTENTS | SEC_ALLOC);
    ASSERT_NE(text, nullptr);
    ASSERT_NE(rsrc, nullptr);
    text->vma = 0x401000;
    text->size = 0x200;
    text->filepos = 0x400;
    section_data(text)->pei.virt_size = 0x123;
    rsrc->vma = 0x404000;
    rsrc->size = 0x400;
    rsrc->filepos = 0x600;
    section_data(rsrc)->pei.virt_size = 0x301;
    internal_aouthdr a{};
    a.magic = plus ? 0x20b : 0x10b;
    a.tsize = 0x200;
    a.text_start = 0x401000;
    a.dsize = 0x200;
    a.data_start = 0x402000;
    a.bsize = 0x10;
    a.entry = 0x401010;
    uint8_t opt[pe32plus_opthdr_size];
    EXPECT_EQ(bd->swap_aouthdr_out(obj, &a, opt), plus ? 240u : 224u);
    EXPECT_EQ(olib_getl16(opt), plus ? 0x20bu : 0x10bu);
    EXPECT_EQ(olib_getl16(opt + 2), 0x2302u) << "version stamp";
    EXPECT_EQ(olib_getl32(opt + 4), 0x200u) << "code size";
    EXPECT_EQ(olib_getl32(opt + 8), 0x400u) << "data size: the directory's section counts as data";
    EXPECT_EQ(olib_getl32(opt + 12), 0x200u) << "bss size rounded to the file alignment";
    EXPECT_EQ(olib_getl32(opt + 16), 0x1010u) << "entry";
    EXPECT_EQ(olib_getl32(opt + 20), 0x1000u) << "code start";
    if (!plus) {
      EXPECT_EQ(olib_getl32(opt + 24), 0x2000u) << "data start";
    }
    EXPECT_EQ(olib_getl32(opt + 56), 0x5000u) << "SizeOfImage";
    EXPECT_EQ(olib_getl32(opt + 60), 0x400u) << "SizeOfHeaders";
    const unsigned dirs = plus ? 112 : 96;
    EXPECT_EQ(olib_getl32(opt + dirs - 4), 16u) << "NumberOfRvaAndSizes";
    auto dir = [&](unsigned i) { return std::make_pair(olib_getl32(opt + dirs + 8 * i), olib_getl32(opt + dirs + 8 * i + 4)); };
    EXPECT_EQ(dir(2), std::make_pair(uint64_t{0x4000}, uint64_t{0x301}));
    EXPECT_EQ(dir(1), std::make_pair(uint64_t{0x3000}, uint64_t{0x28}));
    EXPECT_EQ(dir(12), std::make_pair(uint64_t{0x3100}, uint64_t{0x10}));
    EXPECT_EQ(dir(9), std::make_pair(uint64_t{0x2200}, uint64_t{plus ? 0x28u : 0x18u}));
    EXPECT_EQ(dir(5), std::make_pair(uint64_t{0}, uint64_t{0})) << "no .reloc section";
    olib_close(obj);
  }
}

TEST(PeWrite, DebugDirectoryLargerThanItsSectionFailsTheCopy) {
  olib *in = new_output("debug_in.exe", "pei-x86-64");
  olib *out = new_output("debug_out.exe", "pei-x86-64");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  pe_data(in)->pe_opthdr.ImageBase = 0x140000000;
  pe_data(in)->pe_opthdr.DataDirectory[6] = {0x2100, 0x200};
  olib_section *rdata = olib_make_section_with_flags(out, ".rdata", SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD);
  ASSERT_NE(rdata, nullptr);
  ASSERT_TRUE(olib_set_section_size(rdata, 0x200));
  rdata->vma = rdata->lma = 0x140002000;
  elf_test::quiet_errors quiet;
  EXPECT_FALSE(in->target->copy_private_olib_data(in, out));
  EXPECT_NE(elf_test::messages.find("Data Directory size (200) exceeds space left in section (100)"),
            std::string::npos)
      << elf_test::messages;
  olib_close(in);
  olib_close(out);
}

// A CodeView record written and read back: 25 bytes of RSDS with the GUID's
// first three fields in little-endian order in the file and big-endian in
// the host record, the age, and an empty file name.
TEST(PeWrite, CodeViewRecordRoundTrip) {
  olib_init();
  const std::string path = elf_test::temp_path("codeview.bin");
  // An object with nothing in it: its headers end well before the record.
  olib *out = new_output("codeview.bin", "pei-x86-64");
  ASSERT_NE(out, nullptr);
  cv_info cv{};
  const uint8_t guid[16] = {0xa8, 0xb2, 0xcc, 0x84, 0x73, 0x2c, 0x62, 0xe9,
                            0x4c, 0x4c, 0x44, 0x20, 0x50, 0x44, 0x42, 0x2e};
  std::memcpy(cv.Signature, guid, sizeof guid);
  cv.SignatureLength = 16;
  cv.Age = 7;
  EXPECT_EQ(_olib_pei_write_codeview_record(out, 0x1000, &cv), 25u);
  olib_close(out);
  std::vector<uint8_t> bytes = read_bytes(path);
  std::remove(path.c_str());
  ASSERT_EQ(bytes.size(), 0x1000u + 25);
  const uint8_t want[25] = {'R',  'S',  'D',  'S',  0x84, 0xcc, 0xb2, 0xa8, 0x2c, 0x73, 0xe9, 0x62, 0x4c,
                            0x4c, 0x44, 0x20, 0x50, 0x44, 0x42, 0x2e, 7,    0,    0,    0,    0};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 0x1000, bytes.end()), std::vector<uint8_t>(want, want + 25));

  // Read back through the reader's own routine, and its refusals.
  memory_file file{&bytes};
  olib *in = olib_openr_iovec("cv", "pei-x86-64", mem_open, &file, mem_pread, mem_close, mem_stat);
  ASSERT_NE(in, nullptr);
  cv_info back{};
  ASSERT_NE(_olib_pei_slurp_codeview_record(in, 0x1000, 25, &back), nullptr);
  EXPECT_EQ(back.CVSignature, uint32_t(CVINFO_PDB70_CVSIGNATURE));
  EXPECT_EQ(back.SignatureLength, 16u);
  EXPECT_EQ(back.Age, 7u);
  EXPECT_EQ(std::memcmp(back.Signature, guid, 16), 0);
  EXPECT_EQ(_olib_pei_slurp_codeview_record(in, 0x1000, 16, &back), nullptr);  // too short for any record
  EXPECT_EQ(_olib_pei_slurp_codeview_record(in, 0x1000, 24, &back), nullptr);  // too short for RSDS
  EXPECT_EQ(_olib_pei_slurp_codeview_record(in, 0x1001, 24, &back), nullptr);  // another signature
  olib_close(in);
}

}  // namespace

namespace {

// The file header of a written image (after the DOS header and the
// signature) and the first section header.
struct written_image {
  std::vector<uint8_t> bytes;
  uint64_t symptr() const { return olib_getl32(&bytes[136 + 4]); }
  uint64_t nsyms() const { return olib_getl32(&bytes[136 + 8]); }
  unsigned flags() const { return static_cast<unsigned>(olib_getl16(&bytes[150])); }
  unsigned nscns() const { return static_cast<unsigned>(olib_getl16(&bytes[134])); }
  const uint8_t *section(unsigned i) const {
    return &bytes[pe_header_size + olib_getl16(&bytes[148]) + uint64_t{i} * scnhsz];
  }
  // The name of symbol-table entry i, inline or from the string table.
  std::string symbol_name(unsigned i) const {
    const uint8_t *e = &bytes[symptr() + uint64_t{i} * symesz];
    if (olib_getl32(e) != 0) return std::string(reinterpret_cast<const char *>(e), strnlen(reinterpret_cast<const char *>(e), 8));
    const uint64_t at = symptr() + nsyms() * symesz + olib_getl32(e + 4);
    if (at >= bytes.size()) return "";
    const char *name = reinterpret_cast<const char *>(&bytes[at]);
    return std::string(name, strnlen(name, bytes.size() - at));
  }
};

written_image read_image(const std::string &name) {
  return written_image{read_bytes(elf_test::temp_path(name))};
}

olib_section *add_section(olib *obj, const char *name, uint32_t flags, uint64_t size, uint64_t vma) {
  olib_section *sec = olib_make_section_with_flags(obj, name, flags);
  if (sec == nullptr || !olib_set_section_size(sec, size)) return nullptr;
  sec->vma = sec->lma = vma;
  return sec;
}

}  // namespace

// A long section name with long names switched on for the vector: "/4" in
// the header, and, without any symbol, a string table of its own that
// f_symptr points at, with no symbol entries and the symbols-stripped flag.
// The switch holds for every later handle of the vector.
TEST(PeWrite, LongSectionNameWithoutSymbolsGetsAStringTable) {
  // The switch is the vector's: put back for the other tests.
  struct restore {
    ~restore() { olib_coff_pei_swap_table.long_section_names = false; }
  } restore;
  olib *first = new_output("long_switch.obj", "pei-x86-64");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(coff_backend(first)->set_long_section_names(first, 1));
  olib_close(first);
  olib *obj = new_output("long_names.obj", "pei-x86-64");
  ASSERT_NE(obj, nullptr);
  ASSERT_NE(add_section(obj, ".text", SEC_HAS_CONTENTS | SEC_CODE | SEC_ALLOC | SEC_LOAD, 4, 0), nullptr);
  olib_section *longer = add_section(obj, ".abcdefgh", SEC_HAS_CONTENTS, 4, 0);
  ASSERT_NE(longer, nullptr);
  EXPECT_TRUE(olib_close(obj));
  const written_image image = read_image("long_names.obj");
  ASSERT_GT(image.bytes.size(), pe_header_size + 2 * scnhsz);
  std::vector<std::string> names;
  for (unsigned i = 0; i < image.nscns(); i++)
    names.emplace_back(reinterpret_cast<const char *>(image.section(i)), strnlen(reinterpret_cast<const char *>(image.section(i)), 8));
  EXPECT_EQ(names, (std::vector<std::string>{".text", "/4"}));
  EXPECT_EQ(image.nsyms(), 0u);
  EXPECT_NE(image.flags() & F_LSYMS, 0u);
  ASSERT_NE(image.symptr(), 0u);
  ASSERT_LE(image.symptr() + 14, image.bytes.size());
  EXPECT_EQ(olib_getl32(&image.bytes[image.symptr()]), 14u) << "string table length";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&image.bytes[image.symptr() + 4])), ".abcdefgh");
}

// The symbols of an executable image: an 8-character name inline, a
// 9-character one in the string table, an absolute value beyond 32 bits
// made relative to the section that holds it; f_symptr and f_nsyms name
// them and the symbols-stripped flag is clear.
TEST(PeWrite, ImageSymbolsAreWritten) {
  olib *obj = new_output("image_syms.exe", "pei-x86-64");
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(obj->target->set_arch_mach(obj, olib_arch_i386, 0));
  pe_data(obj)->pe_opthdr.ImageBase = 0x140000000;
  pe_data(obj)->pe_opthdr.FileAlignment = 0x200;
  pe_data(obj)->pe_opthdr.SectionAlignment = 0x1000;
  olib_section *text = add_section(obj, ".text", SEC_HAS_CONTENTS | SEC_CODE | SEC_ALLOC | SEC_LOAD, 0x10, 0x140001000);
  ASSERT_NE(text, nullptr);
  // An empty section gets no header; its symbols name section 1.
  olib_section *empty = add_section(obj, ".empty", SEC_HAS_CONTENTS | SEC_DATA | SEC_ALLOC | SEC_LOAD, 0, 0x140002000);
  ASSERT_NE(empty, nullptr);
  ASSERT_TRUE(olib_set_start_address(obj, 0x140001000));
  struct {
    const char *name;
    olib_section *section;
    uint64_t value;
  } const rows[] = {{"abcdefgh", text, 0},
                    {"abcdefghi", text, 4},
                    {"absval", olib_abs_section_ptr, 0x140001008},
                    {"inempty", empty, 0}};
  std::vector<olib_symbol *> syms;
  for (const auto &row : rows) {
    olib_symbol *sym = obj->target->make_empty_symbol(obj);
    ASSERT_NE(sym, nullptr);
    sym->name = row.name;
    sym->section = row.section;
    sym->value = row.value;
    sym->flags = SYM_GLOBAL;
    syms.push_back(sym);
  }
  syms.push_back(nullptr);
  ASSERT_TRUE(olib_set_symtab(obj, syms.data(), 4));
  const uint8_t code[0x10] = {0xc3};
  ASSERT_TRUE(olib_set_section_contents(obj, text, code, 0, sizeof code));
  ASSERT_TRUE(olib_close(obj));
  const written_image image = read_image("image_syms.exe");
  ASSERT_GT(image.bytes.size(), 0x400u);
  ASSERT_EQ(image.nsyms(), 4u);
  EXPECT_EQ(image.nscns(), 1u) << "no header for the empty section";
  EXPECT_EQ(image.flags() & F_LSYMS, 0u);
  EXPECT_NE(image.flags() & F_EXEC, 0u);
  ASSERT_LE(image.symptr() + 4 * symesz + 4, image.bytes.size());
  const uint8_t *e = &image.bytes[image.symptr()];
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(e), 8), "abcdefgh") << "stored inline";
  EXPECT_EQ(olib_getl32(e + symesz), 0u) << "a 9-character name goes to the string table";
  for (unsigned i = 0; i < 4; i++) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(image.symbol_name(i), rows[i].name);
    EXPECT_EQ(olib_getl32(e + i * symesz + 8), i == 2 ? 8u : rows[i].value) << "value";
    EXPECT_EQ(olib_getl16(e + i * symesz + 12), 1u) << "section number";
    EXPECT_EQ(e[i * symesz + 16], C_EXT);
  }
  EXPECT_EQ(olib_getl32(&image.bytes[image.symptr() + 4 * symesz]), 4u + 10) << "string table length";
}

// A section with 70000 relocations: 0xffff in the header with the overflow
// flag, and a first entry that holds the count plus one.
TEST(PeWrite, RelocationCountOverflow) {
  olib *obj = new_output("many_relocs.obj", "pei-i386");
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(obj->target->set_arch_mach(obj, olib_arch_i386, 0));
  olib_section *data = add_section(obj, ".data", SEC_HAS_CONTENTS | SEC_DATA | SEC_ALLOC | SEC_LOAD | SEC_RELOC, 8, 0);
  ASSERT_NE(data, nullptr);
  olib_symbol *sym = obj->target->make_empty_symbol(obj);
  ASSERT_NE(sym, nullptr);
  sym->name = "target";
  sym->section = data;
  sym->flags = SYM_GLOBAL;
  olib_symbol *syms[] = {sym, nullptr};
  ASSERT_TRUE(olib_set_symtab(obj, syms, 1));
  constexpr unsigned count = 70000;
  std::vector<olib_reloc> relocs(count);
  std::vector<olib_reloc *> pointers;
  const olib_howto *dir32 = obj->target->reloc_type_lookup(obj, OLIB_RELOC_32);
  ASSERT_NE(dir32, nullptr);
  for (auto &r : relocs) {
    r.sym_ptr_ptr = &syms[0];
    r.address = 4;
    r.howto = dir32;
    pointers.push_back(&r);
  }
  obj->target->set_reloc(obj, data, pointers.data(), count);
  const uint8_t bytes[8] = {};
  ASSERT_TRUE(olib_set_section_contents(obj, data, bytes, 0, sizeof bytes));
  ASSERT_TRUE(olib_close(obj));
  const written_image image = read_image("many_relocs.obj");
  ASSERT_GT(image.bytes.size(), pe_header_size + scnhsz);
  const uint8_t *h = image.section(0);
  EXPECT_EQ(olib_getl16(h + 32), 0xffffu);
  EXPECT_NE(olib_getl32(h + 36) & 0x01000000u, 0u) << "relocation overflow flag";
  EXPECT_EQ(image.flags() & F_RELFLG, 0u);
  const uint64_t relptr = olib_getl32(h + 24);
  ASSERT_LE(relptr + (count + 1) * relsz, image.bytes.size());
  EXPECT_EQ(olib_getl32(&image.bytes[relptr]), count + 1) << "the count entry";
  EXPECT_EQ(olib_getl32(&image.bytes[relptr + relsz]), 4u) << "first relocation's address";
  EXPECT_EQ(olib_getl32(&image.bytes[relptr + relsz + 4]), 0u) << "its symbol index";
  EXPECT_EQ(olib_getl16(&image.bytes[relptr + relsz + 8]), dir32->type);
  EXPECT_EQ(image.symbol_name(0), "target");
}

// A 300-byte section with file alignment 512 takes 512 bytes of the file,
// all of them written though only 300 were given; its raw size stays 300.
TEST(PeWrite, PaddedLastSectionReachesItsEnd) {
  olib *obj = new_output("padded.obj", "pei-x86-64");
  ASSERT_NE(obj, nullptr);
  pe_data(obj)->pe_opthdr.FileAlignment = 512;
  olib_section *sec = add_section(obj, ".rdata", SEC_HAS_CONTENTS | SEC_DATA | SEC_ALLOC | SEC_LOAD, 300, 0);
  ASSERT_NE(sec, nullptr);
  sec->alignment_power = 2;
  std::vector<uint8_t> contents(300, 0x5a);
  ASSERT_TRUE(olib_set_section_contents(obj, sec, contents.data(), 0, contents.size()));
  EXPECT_EQ(sec->rawsize, 300u);
  EXPECT_EQ(sec->size, 512u);
  const uint64_t filepos = static_cast<uint64_t>(sec->filepos);
  ASSERT_TRUE(olib_close(obj));
  const written_image image = read_image("padded.obj");
  EXPECT_GE(image.bytes.size(), filepos + 512);
  EXPECT_EQ(olib_getl32(image.section(0) + 16), 512u) << "raw data size";
}

// The section-header writer: a line-number count above 0xffff is
// reported and fails the header, except in ".text" of a program, where
// its high half takes the relocation-count field.
TEST(PeWrite, SectionHeaderLineNumberOverflow) {
  olib *obj = new_output("lines_hdr.obj", "pei-x86-64");
  ASSERT_NE(obj, nullptr);
  const olib_coff_backend_data *bd = coff_backend(obj);
  internal_scnhdr h{};
  std::memcpy(h.s_name, ".text", 5);
  h.s_nlnno = 0x12345;
  uint8_t raw[scnhsz];
  {
    elf_test::quiet_errors quiet;
    EXPECT_EQ(bd->swap_scnhdr_out(obj, &h, raw), 0u);
    EXPECT_NE(elf_test::messages.find("line number overflow: 0x12345 > 0xffff"), std::string::npos) << elf_test::messages;
    EXPECT_EQ(olib_get_error(), olib_error_file_truncated);
  }
  EXPECT_EQ(olib_getl16(raw + 34), 0xffffu);
  olib_link_info info{};
  info.output_type = type_pde;
  coff_data(obj)->link_info = &info;
  EXPECT_EQ(bd->swap_scnhdr_out(obj, &h, raw), scnhsz);
  EXPECT_EQ(olib_getl16(raw + 34), 0x2345u);
  EXPECT_EQ(olib_getl16(raw + 32), 0x1u);
  coff_data(obj)->link_info = nullptr;
  olib_close(obj);
}

namespace {

void put_le(std::vector<uint8_t> &b, size_t at, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A PE32+ file of one ".text" section (16 bytes of code, no address) with
// the line numbers given, and the symbol entries given (no string table).
std::vector<uint8_t> image_with_lines(const std::vector<std::pair<uint32_t, uint16_t>> &lines,
                                      const std::vector<std::vector<uint8_t>> &symbols) {
  const size_t text = pe_header_size + scnhsz;
  const size_t line_pos = text + 16;
  const size_t sym_pos = line_pos + lines.size() * linesz;
  std::vector<uint8_t> b(sym_pos + symbols.size() * symesz + 4, 0);
  put_le(b, 0, 0x5a4d, 2);
  put_le(b, 60, 128, 4);
  put_le(b, 128, 0x4550, 4);
  put_le(b, 132, amd64_magic, 2);
  put_le(b, 134, 1, 2);
  put_le(b, 140, sym_pos, 4);
  put_le(b, 144, symbols.size(), 4);
  std::memcpy(&b[pe_header_size], ".text", 5);
  put_le(b, pe_header_size + 16, 16, 4);  // raw size
  put_le(b, pe_header_size + 20, text, 4);
  put_le(b, pe_header_size + 28, line_pos, 4);
  put_le(b, pe_header_size + 34, lines.size(), 2);
  put_le(b, pe_header_size + 36, 0x60500020, 4);
  for (size_t i = 0; i < 16; i++) b[text + i] = 0xc3;
  for (size_t i = 0; i < lines.size(); i++) {
    put_le(b, line_pos + i * linesz, lines[i].first, 4);
    put_le(b, line_pos + i * linesz + 4, lines[i].second, 2);
  }
  for (size_t i = 0; i < symbols.size(); i++)
    for (size_t k = 0; k < symesz && k < symbols[i].size(); k++) b[sym_pos + i * symesz + k] = symbols[i][k];
  put_le(b, b.size() - 4, 4, 4);  // an empty string table
  return b;
}

std::vector<uint8_t> symbol_record(const char *name, int16_t scnum, uint16_t type, uint8_t sclass, uint8_t numaux) {
  std::vector<uint8_t> e(symesz, 0);
  std::memcpy(e.data(), name, std::strlen(name));
  put_le(e, 12, static_cast<uint16_t>(scnum), 2);
  put_le(e, 14, type, 2);
  e[16] = sclass;
  e[17] = numaux;
  return e;
}

}  // namespace

// Line numbers read with a function are written again: counted into the
// output section's header, a block at the header's position with the
// function entry naming the function's new index and the line at its
// address, the function's aux entry pointing at the block; read back, the
// function has the same lines.
TEST(PeWrite, LineNumbersOfACopiedFunction) {
  olib_init();
  std::vector<uint8_t> fn_aux(symesz, 0);
  put_le(fn_aux, 4, 16, 4);  // function size
  std::vector<uint8_t> bytes = image_with_lines(
      {{2, 0}, {4, 7}, {9, 8}}, {symbol_record(".text", 1, 0, C_STAT, 1), std::vector<uint8_t>(symesz, 0),
                                 symbol_record("f", 1, 0x20, C_EXT, 1), fn_aux});
  memory_file file{&bytes};
  olib *in = olib_openr_iovec("lines", "pei-x86-64", mem_open, &file, mem_pread, mem_close, mem_stat);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(olib_check_format(in, olib_object));
  olib *out = new_output("lines_copy.obj", "pei-x86-64");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(out->target->set_arch_mach(out, olib_arch_i386, 0));
  olib_section *itext = olib_get_section_by_name(in, ".text");
  ASSERT_NE(itext, nullptr);
  olib_section *otext = olib_make_section_with_flags(out, ".text", itext->flags);
  ASSERT_NE(otext, nullptr);
  ASSERT_TRUE(olib_set_section_size(otext, itext->size));
  itext->output_section = otext;
  std::vector<olib_symbol *> syms(static_cast<size_t>(in->target->get_symtab_upper_bound(in)) / sizeof(olib_symbol *));
  const int64_t count = in->target->canonicalize_symtab(in, syms.data());
  ASSERT_EQ(count, 2);
  ASSERT_TRUE(olib_set_symtab(out, syms.data(), static_cast<unsigned>(count)));
  std::vector<uint8_t> code(16);
  ASSERT_TRUE(olib_get_section_contents(in, itext, code.data(), 0, code.size()));
  ASSERT_TRUE(olib_set_section_contents(out, otext, code.data(), 0, code.size()));
  ASSERT_TRUE(olib_close(out));

  const written_image image = read_image("lines_copy.obj");
  ASSERT_GT(image.bytes.size(), pe_header_size + scnhsz);
  EXPECT_EQ(image.flags() & F_LNNO, 0u) << "line numbers kept";
  const uint8_t *h = image.section(0);
  ASSERT_EQ(olib_getl16(h + 34), 3u) << "line-number count";
  const uint64_t lnnoptr = olib_getl32(h + 28);
  ASSERT_LE(lnnoptr + 3 * linesz, image.bytes.size());
  ASSERT_EQ(image.nsyms(), 4u);
  unsigned f_index = 0;
  for (unsigned i = 0; i < 4; i += 2)  // every symbol has one aux entry
    if (image.symbol_name(i) == "f") f_index = i;
  ASSERT_NE(f_index, 0u);
  const uint8_t *lines = &image.bytes[lnnoptr];
  EXPECT_EQ(olib_getl32(lines), f_index) << "function entry";
  EXPECT_EQ(olib_getl16(lines + 4), 0u);
  EXPECT_EQ(olib_getl32(lines + 6), 4u);
  EXPECT_EQ(olib_getl16(lines + 10), 7u);
  EXPECT_EQ(olib_getl32(lines + 12), 9u);
  EXPECT_EQ(olib_getl16(lines + 16), 8u);
  EXPECT_EQ(olib_getl32(&image.bytes[image.symptr() + (f_index + 1) * symesz + 8]), lnnoptr)
      << "the function's aux entry points at its lines";

  std::vector<uint8_t> copy = image.bytes;
  memory_file copied{&copy};
  olib *back = olib_openr_iovec("copy", "pei-x86-64", mem_open, &copied, mem_pread, mem_close, mem_stat);
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(olib_check_format(back, olib_object));
  std::vector<olib_symbol *> back_syms(static_cast<size_t>(back->target->get_symtab_upper_bound(back)) /
                                       sizeof(olib_symbol *));
  ASSERT_EQ(back->target->canonicalize_symtab(back, back_syms.data()), 2);
  olib_symbol *f = std::strcmp(back_syms[0]->name, "f") == 0 ? back_syms[0] : back_syms[1];
  const olib_lineno *l = back->target->get_lineno(back, f);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l[1].line_number, 7u);
  EXPECT_EQ(l[1].u.offset, 4u);
  EXPECT_EQ(l[2].line_number, 8u);
  EXPECT_EQ(l[3].line_number, 0u);
  olib_close(back);
  olib_close(in);
}

// A debug directory entry in its 28-byte file form: every field at its
// offset, and back.
TEST(PeWrite, DebugDirectoryEntrySwaps) {
  const internal_debug_directory entry{0x11111111, 0x22222222, 0x3333, 0x4444, 2, 0x55555555, 0x66666666, 0x77777777};
  const uint8_t want[28] = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 2,    0,
                            0,    0,    0x55, 0x55, 0x55, 0x55, 0x66, 0x66, 0x66, 0x66, 0x77, 0x77, 0x77, 0x77};
  using swap_out = unsigned (*)(olib *, const void *, void *);
  using swap_in = void (*)(olib *, const void *, void *);
  for (auto [out, in] : {std::pair<swap_out, swap_in>{_olib_pei_swap_debugdir_out, _olib_pei_swap_debugdir_in},
                         std::pair<swap_out, swap_in>{_olib_pex64i_swap_debugdir_out, _olib_pex64i_swap_debugdir_in}}) {
    uint8_t raw[28] = {};
    EXPECT_EQ(out(nullptr, &entry, raw), 28u);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 28), std::vector<uint8_t>(want, want + 28));
    internal_debug_directory back{};
    in(nullptr, raw, &back);
    EXPECT_EQ(std::memcmp(&back, &entry, sizeof entry), 0);
  }
}

// The entries of a copied function, debugging ones (".ef") included, take
// the number their section has in the copy, where a section put in front
// of it moved it from 1 to 2.
TEST(PeWrite, DebuggingSymbolsTakeTheirSectionsNewNumber) {
  olib_init();
  std::vector<uint8_t> fn_aux(symesz, 0);
  put_le(fn_aux, 4, 16, 4);
  std::vector<uint8_t> ef = symbol_record(".ef", 1, 0, C_FCN, 0);
  put_le(ef, 8, 15, 4);
  std::vector<uint8_t> bytes = image_with_lines({}, {symbol_record("f", 1, 0x20, C_EXT, 1), fn_aux, ef});
  memory_file file{&bytes};
  olib *in = olib_openr_iovec("renumbered", "pei-x86-64", mem_open, &file, mem_pread, mem_close, mem_stat);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(olib_check_format(in, olib_object));
  olib *out = new_output("renumbered.obj", "pei-x86-64");
  ASSERT_NE(out, nullptr);
  olib_section *itext = olib_get_section_by_name(in, ".text");
  ASSERT_NE(itext, nullptr);
  olib_section *front = add_section(out, ".rdata", SEC_HAS_CONTENTS | SEC_DATA, 4, 0);
  olib_section *otext = add_section(out, ".text", itext->flags, itext->size, 0x1000);
  ASSERT_NE(front, nullptr);
  ASSERT_NE(otext, nullptr);
  itext->output_section = otext;
  std::vector<olib_symbol *> syms(static_cast<size_t>(in->target->get_symtab_upper_bound(in)) / sizeof(olib_symbol *));
  const int64_t count = in->target->canonicalize_symtab(in, syms.data());
  ASSERT_EQ(count, 2);
  ASSERT_TRUE(olib_set_symtab(out, syms.data(), static_cast<unsigned>(count)));
  const uint8_t data[16] = {};
  ASSERT_TRUE(olib_set_section_contents(out, front, data, 0, 4));
  ASSERT_TRUE(olib_set_section_contents(out, otext, data, 0, 16));
  ASSERT_TRUE(olib_close(out));
  olib_close(in);
  const written_image image = read_image("renumbered.obj");
  ASSERT_EQ(image.nsyms(), 3u);
  for (unsigned i : {0u, 2u}) {
    SCOPED_TRACE(image.symbol_name(i));
    EXPECT_EQ(olib_getl16(&image.bytes[image.symptr() + i * symesz + 12]), 2u) << "section number";
  }
  EXPECT_EQ(image.symbol_name(2), ".ef");
  EXPECT_EQ(olib_getl32(&image.bytes[image.symptr() + 2 * symesz + 8]), 15u) << "a debugging value stays";
}

// The checksum sum: 16-bit little-endian words, an odd last byte alone,
// plus the length: 01 02 03 gives 0x0201 + 0x0003 + 3.
TEST(PeWrite, ChecksumOfThreeBytes) {
  olib *obj = new_output("three.bin", "pei-x86-64");
  ASSERT_NE(obj, nullptr);
  const uint8_t bytes[3] = {1, 2, 3};
  ASSERT_EQ(olib_seek(obj, 0, SEEK_SET), 0);
  ASSERT_EQ(olib_bwrite(bytes, 3, obj), 3);
  EXPECT_EQ(pe_compute_checksum(obj), 0x0207u);
  olib_close(obj);
}

// The writers of the back-end record: each swap-out returns its record's
// size; a symbol's absolute value beyond 32 bits is written relative to the
// section at that address; the hooks these vectors do not use answer no.
TEST(PeWrite, BackEndRecordWriters) {
  for (const char *target : {"pei-i386", "pei-x86-64"}) {
    SCOPED_TRACE(target);
    olib *obj = new_output(std::string("record-") + target, target);
    ASSERT_NE(obj, nullptr);
    const olib_coff_backend_data *bd = coff_backend(obj);
    olib_section *text = add_section(obj, ".text", SEC_HAS_CONTENTS | SEC_CODE, 0x10, 0x140001000);
    ASSERT_NE(text, nullptr);
    text->target_index = 1;
    internal_syment sym{};
    std::memcpy(sym.n.n_name, "abs", 3);
    sym.n_value = 0x140001000;
    sym.n_scnum = N_ABS;
    sym.n_sclass = C_EXT;
    uint8_t raw[symesz];
    ASSERT_NE(bd->swap_sym_out, nullptr);
    EXPECT_EQ(bd->swap_sym_out(obj, &sym, raw), symesz);
    EXPECT_EQ(olib_getl32(raw + 8), 0u) << "value";
    EXPECT_EQ(olib_getl16(raw + 12), 1u) << "section";
    sym.n_value = 0x1000;  // fits: stays absolute
    bd->swap_sym_out(obj, &sym, raw);
    EXPECT_EQ(olib_getl16(raw + 12), 0xffffu);
    internal_auxent aux{};
    aux.x_scn.x_scnlen = 0x10;
    aux.x_scn.x_comdat = 2;
    EXPECT_EQ(bd->swap_aux_out(obj, &aux, 0, C_STAT, 0, 1, raw), auxesz);
    EXPECT_EQ(olib_getl32(raw), 0x10u);
    EXPECT_EQ(raw[14], 2u);
    olib_lineno line{};
    line.u.offset = 0x1234;
    line.line_number = 9;
    EXPECT_EQ(bd->swap_lineno_out(obj, &line, raw), linesz);
    EXPECT_EQ(olib_getl32(raw), 0x1234u);
    EXPECT_EQ(olib_getl16(raw + 4), 9u);
    internal_reloc rel{0x20, -1, 6};
    EXPECT_EQ(bd->swap_reloc_out(obj, &rel, raw), relsz);
    EXPECT_EQ(olib_getl32(raw + 4), 0xffffffffu);
    EXPECT_EQ(olib_getl16(raw + 8), 6u);
    EXPECT_FALSE(bd->symname_in_debug(obj, &sym));
    combined_entry_type entries[2] = {};
    entries[0].is_sym = true;
    EXPECT_FALSE(bd->print_aux(obj, stdout, entries, &entries[0], &entries[1], 0));
    EXPECT_FALSE(bd->link_output_has_begun(obj, nullptr));
    EXPECT_TRUE(bd->compute_section_file_positions(obj));
    EXPECT_TRUE(bd->link_output_has_begun(obj, nullptr));
    EXPECT_EQ(bd->link_add_one_symbol, &_olib_generic_link_add_one_symbol);
    olib_close(obj);
  }
}
