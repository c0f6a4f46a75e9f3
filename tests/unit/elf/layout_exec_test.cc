// Layout of ELF executables: the segment map built from the sections, the
// program headers with their offsets congruent to addresses, PT_TLS,
// PT_NOTE and PT_GNU_STACK, a bss-only segment that takes no file space, the
// zero fill inside a user-given segment, and the refusal of a map with more
// segments than reserved header slots.  One executable is also run under
// qemu-aarch64: its three instructions exit with status 42 only when the
// loader maps .text where its address says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "olib/elf/elf_segments.h"
#include "olib/olib_link.h"
#include "olib/targets.h"
#include "olib/archures.h"
#include "tests/unit/elf/elf_test_support.h"

namespace {

using namespace elfc;

struct section_spec {
  const char *name;
  uint32_t flags;
  uint64_t vma, size;
  unsigned align_power;
};

constexpr uint32_t TEXT = SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_READONLY | SEC_HAS_CONTENTS;
constexpr uint32_t DATA = SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_HAS_CONTENTS;
constexpr uint32_t BSS = SEC_ALLOC;
constexpr uint32_t NOTE = SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_HAS_CONTENTS;

// mov x0, #42; mov x8, #93 (exit); svc #0
const uint32_t exit42[] = {0xd2800540, 0xd2800ba8, 0xd4000001};

struct exec_writer {
  std::string path;
  olib *obj = nullptr;
  std::vector<olib_section *> secs;

  exec_writer(const std::string &name, const std::vector<section_spec> &specs) {
    olib_init();
    path = elf_test::temp_path(name);
    obj = olib_openw(path.c_str(), "elf64-littleaarch64");
    EXPECT_TRUE(obj);
    olib_set_format(obj, olib_object);
    obj->target->set_arch_mach(obj, olib_arch_aarch64, 0);
    EXPECT_TRUE(olib_set_file_flags(obj, OLIB_EXECUTABLE | OLIB_DEMAND_PAGED));
    for (const auto &s : specs) {
      olib_section *sec = olib_make_section_with_flags(obj, s.name, s.flags);
      sec->vma = sec->lma = s.vma;
      sec->alignment_power = s.align_power;
      olib_set_section_size(sec, s.size);
      if (std::string(s.name).rfind(".note", 0) == 0) elf_section_data_of(sec)->this_hdr.sh_type = SHT_NOTE;
      secs.push_back(sec);
    }
  }
  // Writes the contents (instructions into .text, a pattern elsewhere) and
  // closes; false when the layout failed.
  bool finish() {
    bool ok = true;
    for (olib_section *s : secs) {
      if ((s->flags & SEC_HAS_CONTENTS) == 0) continue;
      std::vector<uint8_t> bytes(s->size, 0x5a);
      if (std::string(s->name) == ".text")
        for (size_t i = 0; i < 3 && 4 * i + 4 <= bytes.size(); i++) olib_putl32(exit42[i], bytes.data() + 4 * i);
      ok = ok && olib_set_section_contents(obj, s, bytes.data(), 0, s->size);
    }
    if (!ok) {
      olib_close(obj);
      return false;
    }
    return olib_close(obj);
  }
  std::vector<elf_internal_phdr> phdrs() const {
    olib *in = olib_openr(path.c_str(), nullptr);
    EXPECT_TRUE(in && olib_check_format(in, olib_object));
    std::vector<elf_internal_phdr> out(size_t(olib_get_elf_phdr_upper_bound(in)) / sizeof(elf_internal_phdr));
    olib_get_elf_phdrs(in, out.data());
    olib_close(in);
    return out;
  }
};

const elf_internal_phdr *find(const std::vector<elf_internal_phdr> &ph, uint64_t type, int nth = 0) {
  for (const auto &p : ph)
    if (p.p_type == type && nth-- == 0) return &p;
  return nullptr;
}

TEST(LayoutExec, TextDataBssTlsNoteStack) {
  exec_writer w("layout_full.exe", {
                                       {".note.abi", NOTE, 0x400200, 0x20, 2},
                                       {".text", TEXT, 0x401000, 0x30, 4},
                                       {".tdata", DATA | SEC_THREAD_LOCAL, 0x410f00, 0x10, 3},
                                       {".tbss", BSS | SEC_THREAD_LOCAL, 0x410f10, 0x20, 4},
                                       {".data", DATA, 0x410f10, 0x40, 4},
                                       {".bss", BSS, 0x410f50, 0x1000, 4},
                                   });
  elf_tdata(w.obj)->o->stack_flags = PF_R | PF_W;
  olib_set_start_address(w.obj, 0x401000);
  ASSERT_TRUE(w.finish());
  auto ph = w.phdrs();
  // PT_LOAD x2, PT_NOTE, PT_TLS, PT_GNU_STACK in the map's order.
  ASSERT_EQ(ph.size(), 5u);
  const elf_internal_phdr *text = find(ph, PT_LOAD, 0), *data = find(ph, PT_LOAD, 1);
  ASSERT_TRUE(text && data);
  EXPECT_EQ(text->p_vaddr, 0x400000u);
  EXPECT_EQ(text->p_offset, 0u);
  EXPECT_EQ(text->p_vaddr + text->p_memsz, 0x401030u);
  EXPECT_EQ(text->p_flags, PF_R | PF_X);
  EXPECT_EQ(text->p_align, 0x10000u);
  EXPECT_EQ(data->p_vaddr, 0x410f00u);
  EXPECT_EQ(data->p_offset % 0x10000, 0xf00u) << "offset congruent to the address";
  EXPECT_EQ(data->p_filesz, 0x50u) << ".tdata and .data, no .bss";
  EXPECT_EQ(data->p_memsz, 0x50u + 0x1000);
  EXPECT_EQ(data->p_flags, PF_R | PF_W);
  const elf_internal_phdr *tls = find(ph, PT_TLS);
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->p_vaddr, 0x410f00u);
  EXPECT_EQ(tls->p_offset, data->p_offset);
  EXPECT_EQ(tls->p_filesz, 0x10u);
  EXPECT_EQ(tls->p_memsz, 0x30u);
  EXPECT_EQ(tls->p_align, 0x10u);
  const elf_internal_phdr *note = find(ph, PT_NOTE);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->p_vaddr, 0x400200u);
  EXPECT_EQ(note->p_offset, 0x200u);
  EXPECT_EQ(note->p_filesz, 0x20u);
  const elf_internal_phdr *stack = find(ph, PT_GNU_STACK);
  ASSERT_TRUE(stack);
  EXPECT_EQ(stack->p_flags, PF_R | PF_W);
  EXPECT_EQ(stack->p_align, 16u);
}

TEST(LayoutExec, RunsUnderQemu) {
  exec_writer w("layout_run.exe", {{".text", TEXT, 0x401000, 0x10, 4}, {".data", DATA, 0x411000, 0x8, 3}});
  olib_set_start_address(w.obj, 0x401000);
  ASSERT_TRUE(w.finish());
  std::string cmd = "chmod +x " + w.path + " && qemu-aarch64 " + w.path;
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << "qemu-aarch64 must be installed to run " << w.path;
  EXPECT_EQ(WEXITSTATUS(status), 42) << "127 means qemu-aarch64 is missing";
}

TEST(LayoutExec, BssOnlySegmentTakesNoFileSpace) {
  exec_writer w("layout_bss.exe", {{".text", TEXT, 0x401000, 0x10, 4}, {".bss", BSS, 0x420000, 0x100, 4}});
  ASSERT_TRUE(w.finish());
  auto ph = w.phdrs();
  const elf_internal_phdr *bss = find(ph, PT_LOAD, 1);
  ASSERT_TRUE(bss);
  EXPECT_EQ(bss->p_filesz, 0u);
  EXPECT_EQ(bss->p_memsz, 0x100u);
  EXPECT_LT(bss->p_offset, 0x10000u) << "points into the first page, not past the file";
  std::ifstream f(w.path, std::ios::binary | std::ios::ate);
  EXPECT_LT(uint64_t(f.tellg()), 0x2000u);
}

TEST(LayoutExec, UserSegmentFillsGapWithZeros) {
  // One user-given PT_LOAD holding .text, a .bss and a .data after it: the
  // .bss range becomes zero bytes in the file.
  exec_writer w("layout_fill.exe", {{".text", TEXT, 0x401000, 0x10, 4},
                                    {".bss", BSS, 0x401010, 0x30000, 4},
                                    {".data", DATA, 0x431010, 0x10, 4}});
  ASSERT_TRUE(olib_record_phdr(w.obj, PT_LOAD, false, 0, false, 0, false, false, 3, w.secs.data()));
  ASSERT_TRUE(w.finish());
  auto ph = w.phdrs();
  ASSERT_EQ(ph.size(), 1u);
  EXPECT_EQ(ph[0].p_filesz, 0x30020u);
  EXPECT_EQ(ph[0].p_memsz, 0x30020u);
  std::ifstream f(w.path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GE(file.size(), ph[0].p_offset + 0x30020);
  size_t nonzero = 0;
  for (size_t i = 0x10; i < 0x30010; i++) nonzero += file[ph[0].p_offset + i] != 0;
  EXPECT_EQ(nonzero, 0u);
  EXPECT_EQ(file[ph[0].p_offset + 0x30010], 0x5a) << ".data after the gap";
}

TEST(LayoutExec, MoreSegmentsThanReservedSlotsIsRefused) {
  elf_test::quiet_errors quiet;
  exec_writer w("layout_slots.exe", {{".text", TEXT, 0x401000, 0x10, 4}, {".data", DATA, 0x411000, 0x8, 3}});
  olib_link_info info{};
  info.output_type = type_pde;
  ASSERT_TRUE(_olib_elf_map_sections_to_segments(w.obj, &info));
  // Room was reserved in front of the first section for one header only.
  elf_tdata(w.obj)->o->program_header_size = get_elf_backend_data(w.obj)->s->phdr_size;
  EXPECT_FALSE(_olib_elf_compute_section_file_positions(w.obj, &info));
  EXPECT_NE(elf_test::messages.find("2 program headers do not fit in the 1 reserved for them"), std::string::npos)
      << elf_test::messages;
  olib_close(w.obj);
}

TEST(LayoutExec, SegmentMapRules) {
  // Read-only data on the page where code ends joins its segment; a
  // writable section on a later page starts one, bss on its page joins it,
  // and a section past a whole skipped page starts another.
  exec_writer w("layout_map.exe", {{".text", TEXT, 0x401000, 0x10, 4},
                                   {".rodata", NOTE & ~SEC_CODE, 0x401010, 0x10, 4},
                                   {".data", DATA, 0x411000, 0x10, 4},
                                   {".bss", BSS, 0x411010, 0x10, 4},
                                   {".late", DATA, 0x440000, 0x10, 4}});
  ASSERT_TRUE(w.finish());
  auto ph = w.phdrs();
  std::vector<const elf_internal_phdr *> loads;
  for (const auto &p : ph)
    if (p.p_type == PT_LOAD) loads.push_back(&p);
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_EQ(loads[0]->p_vaddr + loads[0]->p_memsz, 0x401020u) << "text and rodata";
  EXPECT_EQ(loads[1]->p_vaddr, 0x411000u) << "data and bss";
  EXPECT_EQ(loads[1]->p_memsz, 0x20u);
  EXPECT_EQ(loads[2]->p_vaddr, 0x440000u);
  EXPECT_STREQ(get_segment_type(PT_GNU_RELRO), "RELRO");
  EXPECT_EQ(get_segment_type(PT_GNU_PROPERTY), nullptr);
}

}  // namespace
