// Core-file notes: every writer gives a note of its owner and type with the
// data padded to 4 bytes, the register-note writer picks the same note by
// section name, process information goes through the back end's hook (and
// fails without one), the Linux process-information layouts, and the rule
// that the generic vectors take a core file only for a machine that no
// other vector of the class has a back end for.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "olib/elf/elf_core.h"
#include "olib/elf/elf_olib.h"
#include "tests/unit/elf/elf_test_support.h"

namespace {

using elf_test::temp_path;

struct output {
  // An ELF object being written to a temporary path, used here only as the object handed to the
  // note writers. No architecture is set, so the target name alone decides which back end answers.
  std::string path;
  olib *obj;
  explicit output(const char *target, const char *name) : path(temp_path(name)) {
    olib_init();
    obj = olib_openw(path.c_str(), target);
    EXPECT_TRUE(obj != nullptr && olib_set_format(obj, olib_object));
  }
  ~output() {
    // The close comes before the removal because closing an output still writes its file. In the
    // other order the file would be left behind.
    olib_close(obj);
    std::remove(path.c_str());
  }
};

uint32_t le32(const char *p) {
  // Copying through memcpy reads at any offset without an aligned pointer. The bytes are taken in
  // the host's order, which matches these notes on a little-endian host.
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

using register_writer = char *(*)(olib *, char *, int *, const void *, int);

// Each row is written twice, once by its own writer and once through the section name, and both
// results must pass the same checks. A new register note needs its writer and its section name in
// one row.
TEST(CoreNotes, RegisterWritersAndTheirSectionNames) {
  output out("elf64-littleaarch64", "unit_core_notes.o");
  struct row {
    register_writer fn;
    const char *section;
    const char *owner;
    uint32_t type;
  } rows[] = {
      {elfcore_write_prfpreg, ".reg2", "CORE", 2},
      {elfcore_write_prxfpreg, ".reg-xfp", "LINUX", 0x46e62b7f},
      {elfcore_write_xstatereg, ".reg-xstate", "LINUX", 0x202},
      {elfcore_write_ppc_vmx, ".reg-ppc-vmx", "LINUX", 0x100},
      {elfcore_write_ppc_vsx, ".reg-ppc-vsx", "LINUX", 0x102},
      {elfcore_write_ppc_tar, ".reg-ppc-tar", "LINUX", 0x103},
      {elfcore_write_ppc_ppr, ".reg-ppc-ppr", "LINUX", 0x104},
      {elfcore_write_ppc_dscr, ".reg-ppc-dscr", "LINUX", 0x105},
      {elfcore_write_ppc_ebb, ".reg-ppc-ebb", "LINUX", 0x106},
      {elfcore_write_ppc_pmu, ".reg-ppc-pmu", "LINUX", 0x107},
      {elfcore_write_ppc_tm_cgpr, ".reg-ppc-tm-cgpr", "LINUX", 0x108},
      {elfcore_write_ppc_tm_cfpr, ".reg-ppc-tm-cfpr", "LINUX", 0x109},
      {elfcore_write_ppc_tm_cvmx, ".reg-ppc-tm-cvmx", "LINUX", 0x10a},
      {elfcore_write_ppc_tm_cvsx, ".reg-ppc-tm-cvsx", "LINUX", 0x10b},
      {elfcore_write_ppc_tm_spr, ".reg-ppc-tm-spr", "LINUX", 0x10c},
      {elfcore_write_ppc_tm_ctar, ".reg-ppc-tm-ctar", "LINUX", 0x10d},
      {elfcore_write_ppc_tm_cppr, ".reg-ppc-tm-cppr", "LINUX", 0x10e},
      {elfcore_write_ppc_tm_cdscr, ".reg-ppc-tm-cdscr", "LINUX", 0x10f},
      {elfcore_write_s390_high_gprs, ".reg-s390-high-gprs", "LINUX", 0x300},
      {elfcore_write_s390_timer, ".reg-s390-timer", "LINUX", 0x301},
      {elfcore_write_s390_todcmp, ".reg-s390-todcmp", "LINUX", 0x302},
      {elfcore_write_s390_todpreg, ".reg-s390-todpreg", "LINUX", 0x303},
      {elfcore_write_s390_ctrs, ".reg-s390-ctrs", "LINUX", 0x304},
      {elfcore_write_s390_prefix, ".reg-s390-prefix", "LINUX", 0x305},
      {elfcore_write_s390_last_break, ".reg-s390-last-break", "LINUX", 0x306},
      {elfcore_write_s390_system_call, ".reg-s390-system-call", "LINUX", 0x307},
      {elfcore_write_s390_tdb, ".reg-s390-tdb", "LINUX", 0x308},
      {elfcore_write_s390_vxrs_low, ".reg-s390-vxrs-low", "LINUX", 0x309},
      {elfcore_write_s390_vxrs_high, ".reg-s390-vxrs-high", "LINUX", 0x30a},
      {elfcore_write_s390_gs_cb, ".reg-s390-gs-cb", "LINUX", 0x30b},
      {elfcore_write_s390_gs_bc, ".reg-s390-gs-bc", "LINUX", 0x30c},
      {elfcore_write_arm_vfp, ".reg-arm-vfp", "LINUX", 0x400},
      {elfcore_write_aarch_tls, ".reg-aarch-tls", "LINUX", 0x401},
      {elfcore_write_aarch_hw_break, ".reg-aarch-hw-break", "LINUX", 0x402},
      {elfcore_write_aarch_hw_watch, ".reg-aarch-hw-watch", "LINUX", 0x403},
      {elfcore_write_aarch_sve, ".reg-aarch-sve", "LINUX", 0x405},
      {elfcore_write_aarch_pauth, ".reg-aarch-pauth", "LINUX", 0x406},
      {elfcore_write_arc_v2, ".reg-arc-v2", "LINUX", 0x600},
  };
  // Five bytes are used because they are not a multiple of 4, so the padding to 8 shows in the
  // total size.
  const char data[5] = {1, 2, 3, 4, 5};
  for (const row &r : rows) {
    for (bool by_name : {false, true}) {
      // A null buffer and a size of 0 start a new run of notes. The writer returns the buffer and
      // stores the total length in size.
      int size = 0;
      char *buf = by_name ? elfcore_write_register_note(out.obj, nullptr, &size, r.section, data, 5)
                          : r.fn(out.obj, nullptr, &size, data, 5);
      ASSERT_NE(buf, nullptr) << r.section;
      const size_t namesz = std::strlen(r.owner) + 1;
      // The total is a 12-byte header, the owner with its NUL rounded up to 4, and the data
      // rounded up to 8. For "CORE" that is 12 + 8 + 8 = 28, and "LINUX" also gives 28, since 5
      // and 6 both round up to 8.
      EXPECT_EQ(size_t(size), 12 + ((namesz + 3) & ~size_t(3)) + 8) << r.section;
      EXPECT_EQ(le32(buf), namesz) << r.section;
      // The header keeps the unpadded data length, 5, although 8 bytes are stored. A reader has to
      // do the rounding itself to find the next note.
      EXPECT_EQ(le32(buf + 4), 5u) << r.section;
      EXPECT_EQ(le32(buf + 8), r.type) << r.section;
      EXPECT_STREQ(buf + 12, r.owner) << r.section;
      std::free(buf);
    }
  }
  int size = 0;
  EXPECT_EQ(elfcore_write_register_note(out.obj, nullptr, &size, ".reg-unknown", data, 5), nullptr);
}

TEST(CoreNotes, ProcessNotesGoThroughTheBackEndHook) {
  output out("elf64-littleaarch64", "unit_core_prpsinfo.o");
  int size = 0;
  char *buf = elfcore_write_prpsinfo(out.obj, nullptr, &size, "prog", "prog -x");
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(le32(buf + 8), 3u) << "NT_PRPSINFO";
  EXPECT_STREQ(buf + 12, "CORE");
  // The size is read now because the buffer is handed to the next writer, which may move it. After
  // that call only the returned pointer is used.
  const uint32_t psinfo_size = le32(buf + 4);
  // The register block is 34 zeroed values of 8 bytes, 272 in all. The temporary vector lives
  // until the end of the full statement, so its data stays valid during the call.
  buf = elfcore_write_prstatus(out.obj, buf, &size, 42, 11, std::vector<char>(34 * 8).data());
  ASSERT_NE(buf, nullptr);
  // The second note starts after the first one's 12-byte header, 8 bytes of padded owner and its
  // data, and its type is 8 bytes further on. The data size is added without rounding, which is
  // right only while it is a multiple of 4.
  EXPECT_EQ(le32(buf + 20 + psinfo_size + 8), 1u) << "NT_PRSTATUS follows";
  std::free(buf);

  output generic("elf64-little", "unit_core_generic.o");
  size = 0;
  // A real buffer is passed in, so a null result cannot be mistaken for the unchanged input coming
  // back.
  char *start = static_cast<char *>(std::malloc(4));
  EXPECT_EQ(elfcore_write_prpsinfo(generic.obj, start, &size, "prog", ""), nullptr) << "no hook";
}

TEST(CoreNotes, LinuxProcessInformationLayouts) {
  output out("elf64-littleaarch64", "unit_core_linux.o");
  // Value initialisation zeroes the fields not set below, and the rest of both character arrays.
  elf_internal_linux_prpsinfo p{};
  p.pr_state = 1;
  p.pr_sname = 'R';
  p.pr_nice = 5;
  // The two halves differ, so the check for 0x55667788 tells the low half from the high one. The
  // 32-bit layout has room only for the low half, and the 64-bit layout stores it first.
  p.pr_flag = 0x1122334455667788ull;
  p.pr_uid = 1000;
  p.pr_gid = 100;
  p.pr_pid = 4242;
  p.pr_ppid = 1;
  p.pr_pgrp = 4242;
  p.pr_sid = 7;
  std::strcpy(p.pr_fname, "prog");
  std::strcpy(p.pr_psargs, "prog --flag");
  // The offsets follow from the field widths. With 64-bit flags at 8, the user id is at 16, the
  // process id at 24 and, after four 4-byte ids, the name at 40. With 32-bit flags at 4 these
  // become 8, 16 and 32.
  struct row {
    bool class64;
    uint32_t size, flag_at, uid_at, pid_at, name_at;
  } rows[] = {{false, 128, 4, 8, 16, 32}, {true, 136, 8, 16, 24, 40}};
  for (const row &r : rows) {
    int size = 0;
    char *buf = r.class64 ? elfcore_write_linux_prpsinfo64(out.obj, nullptr, &size, &p)
                          : elfcore_write_linux_prpsinfo32(out.obj, nullptr, &size, &p);
    ASSERT_NE(buf, nullptr);
    // The data follows the 12-byte header and "CORE" with its NUL, padded to 8 bytes.
    const char *d = buf + 20;
    EXPECT_STREQ(buf + 12, "CORE");
    EXPECT_EQ(le32(buf + 8), 3u);
    EXPECT_EQ(le32(buf + 4), r.size) << r.class64;
    // The single-byte fields come before the flags, so their offsets are the same in both layouts.
    EXPECT_EQ(d[1], 'R');
    EXPECT_EQ(d[3], 5);
    EXPECT_EQ(le32(d + r.flag_at), 0x55667788u) << r.class64;
    EXPECT_EQ(le32(d + r.uid_at), 1000u) << r.class64;
    EXPECT_EQ(le32(d + r.uid_at + 4), 100u) << r.class64;
    EXPECT_EQ(le32(d + r.pid_at), 4242u) << r.class64;
    // The session id is the last of four consecutive 4-byte ids, hence 12 bytes past the process
    // id.
    EXPECT_EQ(le32(d + r.pid_at + 12), 7u) << r.class64;
    EXPECT_STREQ(d + r.name_at, "prog") << r.class64;
    EXPECT_STREQ(d + r.name_at + 16, "prog --flag") << r.class64;
    std::free(buf);
  }
}

// A little-endian ELF64 core file of the machine with one empty PT_NOTE.
std::string core_file(uint16_t machine, const char *name) {
  // The file is a 64-byte ELF header followed by one 56-byte program header, 120 bytes in all.
  // Whatever is not stored below stays zero.
  std::vector<char> f(64 + 56, 0);
  const char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(f.data(), ident, sizeof ident);
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(f.data() + at, &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(f.data() + at, &v, 4); };
  auto put64 = [&](size_t at, uint64_t v) { std::memcpy(f.data() + at, &v, 8); };
  put16(16, 4);  // ET_CORE
  put16(18, machine);
  put32(20, 1);
  put64(32, 64);  // e_phoff
  put16(52, 64);
  put16(54, 56);
  put16(56, 1);
  put32(64, 4);  // PT_NOTE
  // The note segment's offset is the end of the file and its size stays 0, so there are no notes
  // to read and the machine number alone separates the rows.
  put64(64 + 8, 120);
  std::string path = temp_path(name);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the caller opens it.
  std::ofstream(path, std::ios::binary).write(f.data(), std::streamsize(f.size()));
  return path;
}

TEST(CoreNotes, GenericVectorsTakeOnlyMachinesWithoutABackEnd) {
  olib_init();
  struct row {
    uint16_t machine;
    bool taken;
  } rows[] = {{183, false}, {62, false}, {243, true}};
  for (const row &r : rows) {
    std::string path = core_file(r.machine, "unit_core_machine.core");
    olib *obj = olib_openr(path.c_str(), "elf64-little");
    ASSERT_NE(obj, nullptr);
    // The vector's own recogniser: format recognition would go on to the
    // vector of the machine.
    EXPECT_EQ(obj->target->check_format[olib_core](obj) != nullptr, r.taken) << "e_machine " << r.machine;
    // The error is read before the close, so that nothing done while closing can replace it.
    if (!r.taken) EXPECT_EQ(olib_get_error(), olib_error_wrong_format) << "e_machine " << r.machine;
    olib_close(obj);
    std::remove(path.c_str());
  }
}

}  // namespace
