// Program headers of an executable copied section by section: when the
// sections moved or changed, the segment map is rebuilt from the input's
// headers (sections per segment, physical addresses, segments split where
// their sections part) and the input's segment alignment becomes the
// output's page size.  The input is linked by ld.lld from a clang object.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "olib/elf/elf_olib.h"
#include "olib/elf/elf_segments.h"
#include "tests/unit/elf/elf_test_support.h"
#include "tests/unit/elf/link_test_support.h"

namespace {

using namespace elfc;

// .text and .rodata in a first PT_LOAD holding the headers, .data and .bss
// in a second; PT_PHDR first.  Three headers at 0x400040, .text right after
// them at 0x4000e8, .rodata at 0x4000ec (8 bytes), .data at 0x401000, .bss
// at 0x401008.
std::string executable() {
  static std::string exe;
  if (!exe.empty()) return exe;
  std::string obj = link_test::assemble("copyseg", ".text\n.globl _start\n_start: ret\n"
                                                   ".section .rodata,\"a\"\n.quad 1\n"
                                                   ".data\n.quad 2\n.bss\n.zero 16\n");
  std::string script = elf_test::temp_path("copyseg.ld");
  if (FILE *f = std::fopen(script.c_str(), "w")) {
    std::fputs("PHDRS { headers PT_PHDR PHDRS; text PT_LOAD FILEHDR PHDRS; data PT_LOAD; }\n"
               "SECTIONS {\n  . = 0x400000 + SIZEOF_HEADERS;\n"
               "  .text : { *(.text) } :text\n  .rodata : { *(.rodata) } :text\n"
               "  . = ALIGN(0x1000);\n  .data : { *(.data) } :data\n  .bss : { *(.bss) } :data\n}\n",
               f);
    std::fclose(f);
  }
  exe = elf_test::temp_path("copyseg.exe");
  std::string cmd = "ld.lld -z max-page-size=0x1000 -T " + script + " -o " + exe + " " + obj + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "ld.lld (package lld) could not link " << exe;
  return exe;
}

// The executable opened, and an output with a section for each of its
// sections, at the same addresses and sizes.
struct copy {
  olib *in = nullptr;
  olib *out = nullptr;
  std::string path = elf_test::temp_path("copyseg.out");
  copy() {
    olib_init();
    in = olib_openr(executable().c_str(), nullptr);
    EXPECT_TRUE(in && olib_check_format(in, olib_object));
    out = olib_openw(path.c_str(), "elf64-littleaarch64");
    olib_set_format(out, olib_object);
    out->target->set_arch_mach(out, olib_arch_aarch64, 0);
    for (olib_section *s = in->sections; s != nullptr; s = s->next) {
      olib_section *o = olib_make_section_anyway_with_flags(out, s->name, s->flags);
      o->size = s->size;
      o->rawsize = s->rawsize;
      o->vma = s->vma;
      o->lma = s->lma;
      o->alignment_power = s->alignment_power;
      s->output_section = o;
      EXPECT_TRUE(out->target->copy_private_section_data(in, s, out, o));
    }
  }
  ~copy() {
    // The output's sections take their names from the input's: the output
    // is written and closed first.
    olib_close(out);
    olib_close(in);
    std::remove(path.c_str());
    olib_emul_set_maxpagesize("elf64-littleaarch64", 0);
  }
  olib_section *output_of(const char *name) { return olib_get_section_by_name(in, name)->output_section; }
  void move(const char *name, uint64_t to) {
    output_of(name)->vma = to;
    output_of(name)->lma = to;
  }
};

struct segment {
  uint64_t type;
  std::vector<std::string> sections;
  uint64_t paddr;
  bool filehdr, phdrs;
};

std::vector<segment> segments_of(olib *out) {
  std::vector<segment> list;
  for (const elf_segment_map *m = elf_seg_map(out); m != nullptr; m = m->next) {
    segment s{m->p_type, {}, m->p_paddr, m->includes_filehdr != 0, m->includes_phdrs != 0};
    for (unsigned i = 0; i < m->count; ++i) s.sections.push_back(m->sections[i]->name);
    list.push_back(s);
  }
  return list;
}

std::string show(const std::vector<segment> &list) {
  std::string text;
  char buf[64];
  for (const segment &s : list) {
    std::snprintf(buf, sizeof buf, "%#llx %#llx%s%s:", (unsigned long long)s.type, (unsigned long long)s.paddr,
                  s.filehdr ? " F" : "", s.phdrs ? " P" : "");
    text += buf;
    for (const std::string &n : s.sections) text += " " + n;
    text += "\n";
  }
  return text;
}

TEST(copy_segments, rebuilt_when_sections_change) {
  struct row {
    const char *what;
    std::function<void(copy &)> change;
    const char *segments;
    const char *messages;
  };
  const row rows[] = {
      {"a section that shrank keeps its segment",
       [](copy &c) { c.output_of(".rodata")->size = 4; },
       "0x6 0x400040 P:\n0x1 0x400000 F P: .text .rodata\n0x1 0x401000: .data .bss\n", ""},
      {"a section moved away gets a segment of its own, the headers move down for the extra one",
       [](copy &c) { c.move(".rodata", 0x402000); },
       "0x6 0x400008 P:\n0x1 0x3fffc8 F P: .text\n0x1 0x402000: .rodata\n0x1 0x401000: .data .bss\n", ""},
      {"a segment whose sections all moved starts at the first of them",
       [](copy &c) {
         c.move(".data", 0x501000);
         c.move(".bss", 0x501008);
       },
       "0x6 0x400040 P:\n0x1 0x400000 F P: .text .rodata\n0x1 0x501000: .data .bss\n", ""},
      {"a loadable segment inside an earlier one is merged into it and its sections are left out",
       [](copy &c) {
         c.output_of(".rodata")->size = 4;
         elf_tdata(c.in)->phdr[2].p_vaddr = elf_tdata(c.in)->phdr[2].p_paddr = 0x400080;
       },
       "0x6 0x400040 P:\n0x1 0x400000 F P: .text .rodata\n", ""},
      {"a relro segment is dropped",
       [](copy &c) {
         c.output_of(".rodata")->size = 4;
         elf_tdata(c.in)->phdr[0].p_type = PT_GNU_RELRO;
       },
       "0x1 0x400000 F P: .text .rodata\n0x1 0x401000: .data .bss\n", ""},
      {"a loadable segment left without sections",
       [](copy &c) {
         c.output_of(".rodata")->size = 4;
         elf_tdata(c.in)->phdr[2].p_vaddr = elf_tdata(c.in)->phdr[2].p_paddr = 0x500000;
       },
       "0x6 0x400040 P:\n0x1 0x400000 F P: .text .rodata\n0x1 0x500000:\n",
       "copyseg.exe: warning: empty loadable segment detected at vaddr=0x500000, is this intentional?\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    elf_test::quiet_errors quiet;
    copy c;
    ASSERT_TRUE(c.in && c.out);
    ASSERT_EQ(elf_elfheader(c.in)->e_phnum, 3u);
    r.change(c);
    ASSERT_TRUE(c.out->target->copy_private_header_data(c.in, c.out));
    EXPECT_EQ(show(segments_of(c.out)), r.segments);
    // The collector prints the object's place-holder, not its name.
    std::string got = elf_test::messages;
    if (size_t at = got.find("B: warning"); at != std::string::npos) got = "copyseg.exe" + got.substr(at + 1);
    EXPECT_EQ(got, r.messages);
    EXPECT_EQ(olib_emul_get_maxpagesize("elf64-littleaarch64"), 0x1000u) << "the input's segment alignment";
  }
}

TEST(copy_segments, too_large_alignment_is_not_taken) {
  elf_test::quiet_errors quiet;
  copy c;
  ASSERT_TRUE(c.in && c.out);
  c.output_of(".rodata")->size = 4;
  elf_tdata(c.in)->phdr[1].p_align = uint64_t(1) << 63;
  ASSERT_TRUE(c.out->target->copy_private_header_data(c.in, c.out));
  EXPECT_NE(elf_test::messages.find("B: warning: segment alignment of 0x8000000000000000 is too large"),
            std::string::npos)
      << elf_test::messages;
  EXPECT_EQ(olib_emul_get_maxpagesize("elf64-littleaarch64"), 0x10000u) << "the back end's page size stays";
  EXPECT_EQ(show(segments_of(c.out)),
            "0x6 0x400040 P:\n0x1 0x400000 F P: .text .rodata\n0x1 0x401000: .data .bss\n");
}

}  // namespace
