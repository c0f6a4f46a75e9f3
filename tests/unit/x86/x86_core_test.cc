// Core-file notes of x86 processes read through the x86 vectors: the
// process status and information of x32 and i386 Linux cores (the kernel's
// layouts, told apart by size), notes of any other size ignored, and the
// FreeBSD form of the i386 notes, whose register block size comes from the
// note and must lie inside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "olib/elf/elf_olib.h"
#include "olib/x86/elf_x86.h"
#include "tests/unit/elf/elf_test_support.h"

namespace {

void put(std::string &b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b[at + size_t(i)] = char(v >> (8 * i));
}

struct note {
  uint32_t type;
  std::string name;  // without the NUL
  std::string desc;
};

// An ELF32 little-endian core of machine MACHINE with one PT_NOTE segment
// holding NOTES.
std::string core32(unsigned machine, const std::vector<note> &notes) {
  std::string body;
  for (const note &n : notes) {
    std::string h(12, '\0');
    put(h, 0, n.name.size() + 1, 4);
    put(h, 4, n.desc.size(), 4);
    put(h, 8, n.type, 4);
    std::string name = n.name + '\0';
    name.resize((name.size() + 3) & ~size_t(3), '\0');
    std::string desc = n.desc;
    desc.resize((desc.size() + 3) & ~size_t(3), '\0');
    body += h + name + desc;
  }
  std::string b(0x54, '\0');
  b.replace(0, 7, "\x7f" "ELF\x01\x01\x01");
  put(b, 0x10, 4, 2);  // ET_CORE
  put(b, 0x12, machine, 2);
  put(b, 0x14, 1, 4);
  put(b, 0x1c, 0x34, 4);  // e_phoff
  put(b, 0x28, 0x34, 2);  // e_ehsize
  put(b, 0x2a, 32, 2);    // e_phentsize
  put(b, 0x2c, 1, 2);     // e_phnum
  put(b, 0x34, 4, 4);     // PT_NOTE
  put(b, 0x38, 0x54, 4);  // p_offset
  put(b, 0x44, body.size(), 4);
  return b + body;
}

std::string desc_of(size_t size) { return std::string(size, '\0'); }

struct open_core {
  std::string path;
  olib *obj = nullptr;
  open_core(const char *name, const std::string &image) : path(elf_test::temp_path(name)) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    obj = olib_openr(path.c_str(), nullptr);
    if (obj != nullptr && !olib_check_format(obj, olib_core)) {
      olib_close(obj);
      obj = nullptr;
    }
  }
  ~open_core() {
    if (obj != nullptr) olib_close(obj);
    std::remove(path.c_str());
  }
};

struct layout_row {
  const char *what;
  unsigned machine;
  const char *target;
  size_t prstatus_size, signal_at, lwpid_at, regs_at, regs_size;
  size_t psinfo_size, pid_at, program_at, command_at;
};

const layout_row layouts[] = {
    {"x32", 62, "elf32-x86-64", 296, 12, 24, 72, 216, 124, 12, 28, 44},
    {"i386", 3, "elf32-i386", 144, 12, 24, 72, 68, 124, 12, 28, 44},
};

TEST(X86Core, LinuxNotesByLayout) {
  olib_init();
  for (const layout_row &r : layouts) {
    std::string status = desc_of(r.prstatus_size);
    put(status, r.signal_at, 11, 2);
    put(status, r.lwpid_at, 4242, 4);
    std::string info = desc_of(r.psinfo_size);
    put(info, r.pid_at, 777, 4);
    std::memcpy(&info[r.program_at], "crash", 5);
    std::memcpy(&info[r.command_at], "./crash -x ", 11);
    open_core c("unit_x86_core", core32(r.machine, {{1, "CORE", status}, {3, "CORE", info}}));
    ASSERT_NE(c.obj, nullptr) << r.what;
    EXPECT_STREQ(c.obj->target->name, r.target) << r.what;
    EXPECT_EQ(olib_core_file_failing_signal(c.obj), 11) << r.what;
    EXPECT_EQ(olib_core_file_pid(c.obj), 777) << r.what;
    ASSERT_NE(olib_core_file_failing_command(c.obj), nullptr) << r.what;
    EXPECT_STREQ(olib_core_file_failing_command(c.obj), "./crash -x") << r.what;
    olib_section *reg = olib_get_section_by_name(c.obj, ".reg");
    olib_section *thread = olib_get_section_by_name(c.obj, ".reg/4242");
    ASSERT_NE(reg, nullptr) << r.what;
    ASSERT_NE(thread, nullptr) << r.what;
    EXPECT_EQ(reg->size, r.regs_size) << r.what;
    // The note's data follows the 12-byte header and the padded "CORE".
    EXPECT_EQ(uint64_t(reg->filepos), 0x54 + 12 + 8 + r.regs_at) << r.what;
  }
}

TEST(X86Core, NotesOfOtherSizesAreNotTheseNotes) {
  olib_init();
  for (const layout_row &r : layouts) {
    std::string status = desc_of(r.prstatus_size + 4);
    put(status, r.signal_at, 11, 2);
    open_core c("unit_x86_core_sizes", core32(r.machine, {{1, "CORE", status}}));
    ASSERT_NE(c.obj, nullptr) << r.what;
    EXPECT_EQ(olib_get_section_by_name(c.obj, ".reg"), nullptr) << r.what;
    EXPECT_EQ(olib_core_file_failing_signal(c.obj), 0) << r.what;
  }
}

// The FreeBSD forms, given to the i386 readers directly: the library's
// dispatch hands notes of that owner to its FreeBSD reader.
TEST(X86Core, FreeBsdFormsOfTheI386Notes) {
  olib_init();
  open_core c("unit_x86_core_freebsd", core32(3, {}));
  ASSERT_NE(c.obj, nullptr);
  char name[8] = {'F', 'r', 'e', 'e', 'B', 'S', 'D', '\0'};
  std::string status = desc_of(28 + 64);
  put(status, 0, 1, 4);    // version
  put(status, 8, 64, 4);   // register block size
  put(status, 20, 6, 4);   // signal
  put(status, 24, 99, 4);  // thread
  elf_internal_note n{8, status.size(), 1, name, status.data(), 0x1000};
  EXPECT_TRUE(elf_i386_grok_prstatus(c.obj, &n));
  EXPECT_EQ(olib_core_file_failing_signal(c.obj), 6);
  olib_section *reg = olib_get_section_by_name(c.obj, ".reg");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->size, 64u);
  EXPECT_EQ(uint64_t(reg->filepos), 0x1000u + 28);

  // A register block that would pass the note's end, and another version.
  std::string lying = status;
  put(lying, 8, 65, 4);
  elf_internal_note bad{8, lying.size(), 1, name, lying.data(), 0x2000};
  EXPECT_FALSE(elf_i386_grok_prstatus(c.obj, &bad));
  std::string v2 = status;
  put(v2, 0, 2, 4);
  elf_internal_note other{8, v2.size(), 1, name, v2.data(), 0x3000};
  EXPECT_FALSE(elf_i386_grok_prstatus(c.obj, &other));

  std::string info = desc_of(25 + 81);
  put(info, 0, 1, 4);
  std::memcpy(&info[8], "daemon", 6);
  std::memcpy(&info[25], "daemon -f ", 10);
  elf_internal_note ps{8, info.size(), 3, name, info.data(), 0x4000};
  EXPECT_TRUE(elf_i386_grok_psinfo(c.obj, &ps));
  ASSERT_NE(olib_core_file_failing_command(c.obj), nullptr);
  EXPECT_STREQ(olib_core_file_failing_command(c.obj), "daemon -f");
  elf_internal_note short_ps{8, info.size() - 1, 3, name, info.data(), 0x4000};
  EXPECT_FALSE(elf_i386_grok_psinfo(c.obj, &short_ps));

  // Another version of the sizes of the Linux layouts is not read as one.
  open_core fresh("unit_x86_core_freebsd_v2", core32(3, {}));
  ASSERT_NE(fresh.obj, nullptr);
  std::string linux_sized = desc_of(144);
  put(linux_sized, 0, 2, 4);
  put(linux_sized, 12, 11, 4);
  elf_internal_note v2_status{8, linux_sized.size(), 1, name, linux_sized.data(), 0x5000};
  EXPECT_FALSE(elf_i386_grok_prstatus(fresh.obj, &v2_status));
  EXPECT_EQ(olib_get_section_by_name(fresh.obj, ".reg"), nullptr);
  EXPECT_EQ(olib_core_file_failing_signal(fresh.obj), 0);
  std::string linux_info = desc_of(124);
  put(linux_info, 0, 2, 4);
  std::memcpy(&linux_info[44], "not this", 8);
  elf_internal_note v2_info{8, linux_info.size(), 3, name, linux_info.data(), 0x6000};
  EXPECT_FALSE(elf_i386_grok_psinfo(fresh.obj, &v2_info));
  EXPECT_EQ(olib_core_file_failing_command(fresh.obj), nullptr);
}

}  // namespace
