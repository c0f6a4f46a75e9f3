// Architecture records: lookup, name scanning, compatibility, fills,
// special symbol names and the ARM machine merge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "test_util.h"

namespace {

using olib_test::bare_handle;

TEST(Architectures, LookupByArchitectureAndMachine) {
  // Machine 0 asks for the default record of an architecture. The Intel-syntax records sit one
  // above the plain ones: 17 beside 16 for x32, 65 beside 64 for k1om.
  const struct {
    olib_architecture arch;
    uint64_t mach;
    const char *printable;
  } rows[] = {
      {olib_arch_aarch64, 0, "aarch64"},   {olib_arch_aarch64, 32, "aarch64:ilp32"},
      {olib_arch_arm, 0, "arm"},           {olib_arch_arm, 9, "armv5te"},
      {olib_arch_arm, 27, "armv8.1-m.main"}, {olib_arch_i386, 0, "i386"},
      {olib_arch_i386, 8, "i386:x86-64"},  {olib_arch_i386, 17, "i386:x64-32:intel"},
      {olib_arch_iamcu, 0, "iamcu"},       {olib_arch_k1om, 65, "k1om:intel"},
  };
  for (const auto &row : rows) {
    const olib_arch_info *info = olib_lookup_arch(row.arch, row.mach);
    // ASSERT rather than EXPECT, since the next line reads through the pointer.
    ASSERT_NE(info, nullptr) << row.printable;
    EXPECT_STREQ(info->printable_name, row.printable);
  }
  // An unknown machine gives null from the lookup but a printable placeholder from the name
  // function, so callers of the latter can print its result directly.
  EXPECT_EQ(olib_lookup_arch(olib_arch_aarch64, 5), nullptr);
  EXPECT_STREQ(olib_printable_arch_mach(olib_arch_aarch64, 5), "UNKNOWN!");
  EXPECT_EQ(olib_lookup_arch(olib_arch_k1om, 64)->max_reloc_offset_into_insn, 9);
}

TEST(Architectures, ScanUserNames) {
  // Letter case does not matter, and the colon after i386 may be left out. Processor names lead to
  // the record of their architecture, as cortex-m4 does to armv7e-m. A known prefix is not enough:
  // i386:68000 finds nothing.
  const struct {
    const char *text;
    const char *printable;  // null: no record
  } rows[] = {
      {"aarch64", "aarch64"},
      {"AArch64:ILP32", "aarch64:ilp32"},
      {"cortex-a77", "aarch64"},
      {"cortex-m4", "armv7e-m"},
      {"ep9312", "ep9312"},
      {"arm", "arm"},
      {"armv5te", "armv5te"},
      {"i386:x86-64", "i386:x86-64"},
      {"i386x86-64", "i386:x86-64"},
      {"I386", "i386"},
      {"i386:intel", "i386:intel"},
      {"k1om", "k1om"},
      {"l1om:intel", "l1om:intel"},
      {"i386:68000", nullptr},
      {"sparc", nullptr},
  };
  for (const auto &row : rows) {
    const olib_arch_info *info = olib_scan_arch(row.text);
    if (row.printable == nullptr) {
      EXPECT_EQ(info, nullptr) << row.text;
    } else {
      ASSERT_NE(info, nullptr) << row.text;
      EXPECT_STREQ(info->printable_name, row.printable) << row.text;
    }
  }
}

TEST(Architectures, Compatibility) {
  // Within one family the more capable record is the answer: armv5te (9) with armv7 (19) gives
  // armv7. A different address size rules a pair out, as with lp64 and ilp32 or x32 and x86-64,
  // even though the architecture is the same.
  const struct {
    const char *name;
    const olib_arch_info *a;
    const olib_arch_info *b;
    const char *expected;
  } rows[] = {
      {"lp64 with ilp32", olib_lookup_arch(olib_arch_aarch64, 0), olib_lookup_arch(olib_arch_aarch64, 32), nullptr},
      {"ilp32 twice", olib_lookup_arch(olib_arch_aarch64, 32), olib_lookup_arch(olib_arch_aarch64, 32),
       "aarch64:ilp32"},
      {"armv5te with armv7", olib_lookup_arch(olib_arch_arm, 9), olib_lookup_arch(olib_arch_arm, 19), "armv7"},
      {"arm with armv4t", olib_lookup_arch(olib_arch_arm, 0), olib_lookup_arch(olib_arch_arm, 6), "armv4t"},
      {"arm with aarch64", olib_lookup_arch(olib_arch_arm, 0), olib_lookup_arch(olib_arch_aarch64, 0), nullptr},
      {"i386 with x86-64", olib_lookup_arch(olib_arch_i386, 4), olib_lookup_arch(olib_arch_i386, 8), nullptr},
      {"x32 with x86-64", olib_lookup_arch(olib_arch_i386, 16), olib_lookup_arch(olib_arch_i386, 8), nullptr},
      {"x86-64 with its intel syntax", olib_lookup_arch(olib_arch_i386, 8), olib_lookup_arch(olib_arch_i386, 9),
       "i386:x86-64:intel"},
  };
  for (const auto &row : rows) {
    // Both handles use the same ELF target, even for the ARM and i386 rows, so only the
    // architecture records can make the outcome differ.
    bare_handle a(&elf64_le_vec, row.a);
    bare_handle b(&elf64_le_vec, row.b);
    const olib_arch_info *got = olib_arch_get_compatible(a.obj, b.obj, false);
    if (row.expected == nullptr) {
      EXPECT_EQ(got, nullptr) << row.name;
    } else {
      ASSERT_NE(got, nullptr) << row.name;
      EXPECT_STREQ(got->printable_name, row.expected) << row.name;
    }
  }
}

TEST(Architectures, UnknownArchitectureInputs) {
  bare_handle known(&elf64_le_vec, &olib_aarch64_arch);
  bare_handle unknown(&elf64_le_vec);
  // The last argument decides whether an unknown architecture is tolerated: false gives null, true
  // gives the record of the known side.
  EXPECT_EQ(olib_arch_get_compatible(known.obj, unknown.obj, false), nullptr);
  EXPECT_EQ(olib_arch_get_compatible(known.obj, unknown.obj, true), &olib_aarch64_arch);
  // A raw binary handle takes the other side's architecture even when unknowns are not accepted.
  bare_handle raw(&binary_vec);
  EXPECT_EQ(olib_arch_get_compatible(raw.obj, known.obj, false), &olib_aarch64_arch);
  // Marking the handle as a plugin object lifts the refusal seen above with the same false
  // argument, so this must come after those two checks.
  unknown.obj->plugin_format = olib_plugin_yes;
  EXPECT_EQ(olib_arch_get_compatible(unknown.obj, known.obj, false), &olib_aarch64_arch);
}

TEST(Architectures, SetArchMachAndOctets) {
  bare_handle h(&elf64_le_vec);
  EXPECT_TRUE(olib_default_set_arch_mach(h.obj, olib_arch_aarch64, 32));
  EXPECT_STREQ(olib_printable_name(h.obj), "aarch64:ilp32");
  EXPECT_EQ(olib_arch_bits_per_address(h.obj), 32u);
  // A refused machine does not leave the old setting in place: the handle falls from aarch64:ilp32
  // back to the default record, and the error is bad_value.
  EXPECT_FALSE(olib_default_set_arch_mach(h.obj, olib_arch_aarch64, 7));
  EXPECT_EQ(olib_get_error(), olib_error_bad_value);
  EXPECT_EQ(h.obj->arch_info, &olib_default_arch_struct);
  EXPECT_EQ(olib_octets_per_byte(h.obj, nullptr), 1u);
  // The caller owns the returned array, which ends with a null pointer. Only the array is freed;
  // the names in it are not freed one by one.
  const char **names = olib_arch_list();
  ASSERT_NE(names, nullptr);
  std::vector<std::string> list;
  for (const char **p = names; *p != nullptr; p++) list.emplace_back(*p);
  std::free(names);
  // The sum is 44, one term for each run of records in list order. The first run has two entries,
  // which is why arm is expected at index 2. A new record changes this count and may shift that
  // index. ASSERT also guards the indexing below.
  ASSERT_EQ(list.size(), 2u + 29u + 7u + 2u + 2u + 2u);
  EXPECT_EQ(list.front(), "aarch64");
  EXPECT_EQ(list[2], "arm");
  EXPECT_EQ(list.back(), "k1om:intel");
}

TEST(Architectures, Fills) {
  // Only the last flag varies: it tells code from data, and data is filled with zeros. Code is
  // filled with the longest nops first: 23 bytes are 10 + 10 + 3, and the short variant makes 5
  // bytes from 2 + 2 + 1. The default fill is zeros even for code.
  const struct {
    const char *name;
    void *(*fill)(uint64_t, bool, bool);
    uint64_t count;
    bool code;
    std::vector<uint8_t> expected;
  } rows[] = {
      {"default", olib_arch_default_fill, 3, true, {0, 0, 0}},
      {"short nops", olib_arch_i386_short_nop_fill, 5, true, {0x66, 0x90, 0x66, 0x90, 0x90}},
      {"short data", olib_arch_i386_short_nop_fill, 3, false, {0, 0, 0}},
      {"long nops 23",
       olib_arch_i386_long_nop_fill,
       23,
       true,
       {0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0, 0x0f, 0x1f, 0x00}},
      {"long nop 9", olib_arch_i386_long_nop_fill, 9, true, {0x66, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0}},
      {"long nop 1", olib_arch_i386_long_nop_fill, 1, true, {0x90}},
  };
  for (const auto &row : rows) {
    auto *fill = static_cast<uint8_t *>(row.fill(row.count, false, row.code));
    ASSERT_NE(fill, nullptr) << row.name;
    // The fill function returns no length, so exactly count bytes are compared. The buffer belongs
    // to the caller and goes back through free.
    EXPECT_EQ(std::vector<uint8_t>(fill, fill + row.count), row.expected) << row.name;
    std::free(fill);
  }
}

TEST(Architectures, SpecialSymbolNames) {
  // The kinds value filters the answer: $m is accepted as a tag but not as a mapping symbol. After
  // the letter the name must end or go on with a dot, so $x.foo passes and $xy fails. Most
  // refusals use the ALL mask, which shows that no kind accepts the name.
  const struct {
    const char *name;
    int kinds;
    bool aarch64;
    bool arm;
  } rows[] = {
      {"$x", OLIB_SPECIAL_SYM_TYPE_MAP, true, false},
      {"$x.foo", OLIB_SPECIAL_SYM_TYPE_MAP, true, false},
      {"$d", OLIB_SPECIAL_SYM_TYPE_MAP, true, true},
      {"$a", OLIB_SPECIAL_SYM_TYPE_MAP, false, true},
      {"$t.1", OLIB_SPECIAL_SYM_TYPE_MAP, false, true},
      {"$m", OLIB_SPECIAL_SYM_TYPE_TAG, true, true},
      {"$m", OLIB_SPECIAL_SYM_TYPE_MAP, false, false},
      {"$xy", OLIB_SPECIAL_SYM_TYPE_ALL, false, false},
      {"$b", OLIB_SPECIAL_SYM_TYPE_OTHER, false, true},
      {"$b", OLIB_SPECIAL_SYM_TYPE_MAP, false, false},
      {"$B", OLIB_SPECIAL_SYM_TYPE_ALL, false, false},
      {"x", OLIB_SPECIAL_SYM_TYPE_ALL, false, false},
      {"$", OLIB_SPECIAL_SYM_TYPE_ALL, false, false},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(olib_is_aarch64_special_symbol_name(row.name, row.kinds), row.aarch64) << row.name << " " << row.kinds;
    EXPECT_EQ(olib_is_arm_special_symbol_name(row.name, row.kinds), row.arm) << row.name << " " << row.kinds;
  }
}

TEST(Architectures, ArmMachineMerge) {
  // The result column is the output's machine after the call. The higher machine wins: 5 into 9
  // stays 9, while 19 into 9 becomes 19. An unknown output takes the input's machine, and an
  // unknown input makes the output unknown. A refused merge leaves the output as it was.
  const struct {
    const char *name;
    uint64_t in, out;
    bool ok;
    uint64_t result;
  } rows[] = {
      {"armv4 into armv5te", 5, 9, true, 9},
      {"armv7 into armv5te", 19, 9, true, 19},
      {"anything into unknown", 6, 0, true, 6},
      {"unknown input", 0, 9, true, 0},
      {"ep9312 into xscale", 11, 10, false, 10},
      {"iwmmxt into ep9312", 12, 11, false, 11},
  };
  for (const auto &row : rows) {
    bare_handle in(&arm_elf32_le_vec, olib_lookup_arch(olib_arch_arm, row.in));
    bare_handle out(&arm_elf32_le_vec, olib_lookup_arch(olib_arch_arm, row.out));
    olib_set_filename(in.obj, "in.o");
    olib_set_filename(out.obj, "out");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(olib_arm_merge_machines(in.obj, out.obj), row.ok) << row.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(olib_get_mach(out.obj), row.result) << row.name;
    if (!row.ok) {
      // EP9312 is the input in one failing row and the output in the other; the message must begin
      // with it both times.
      EXPECT_NE(err.find("is compiled for the EP9312, whereas"), std::string::npos) << row.name;
      EXPECT_EQ(olib_get_error(), olib_error_wrong_format) << row.name;
    }
  }
}

}  // namespace

namespace {

// An ARM architecture note: name size 8, description size, type, "arch: "
// padded to 8 bytes, then the description; words in the byte order of the
// raw format the test writes through.
std::vector<uint8_t> arm_note(uint32_t namesz, const std::string &description, size_t descsz) {
  // Twelve bytes of header, eight of name, then the description. The zero fill supplies the
  // padding after "arch: " and after a short description.
  std::vector<uint8_t> note(12 + 8 + descsz, 0);
  // The size goes into the header only; the name still takes 8 bytes. Passing 4 therefore makes a
  // note whose header disagrees with its layout.
  binary_vec.put_32(namesz, note.data());
  binary_vec.put_32(static_cast<uint32_t>(descsz), note.data() + 4);
  binary_vec.put_32(1, note.data() + 8);
  std::memcpy(note.data() + 12, "arch: ", 6);
  // At most descsz bytes are copied, so a description that fills its field has no terminating
  // zero.
  std::memcpy(note.data() + 20, description.data(), std::min(description.size(), descsz));
  return note;
}

TEST(Architectures, ArmNotes) {
  // A note that is too short to hold the new name is left alone, yet the update succeeds: armv5te
  // needs more than the 6 bytes given. A malformed note makes the update fail and reads as machine
  // 0.
  const struct {
    const char *name;
    std::vector<uint8_t> note;
    uint64_t object_mach;
    bool update_ok;
    unsigned mach_before;
    unsigned mach_after;
  } rows[] = {
      {"older name rewritten", arm_note(8, "armv4t", 8), olib_mach_arm_5TE, true, 6, 9},
      {"same name kept", arm_note(8, "XScale", 8), olib_mach_arm_XScale, true, 10, 10},
      {"too short to rewrite", arm_note(8, "armv2", 6), olib_mach_arm_5TE, true, 1, 1},
      {"unknown machine", arm_note(8, "armv4", 8), olib_mach_arm_7, true, 5, 0},
      {"bad name size", arm_note(4, "armv4", 8), olib_mach_arm_5TE, false, 0, 0},
      {"sizes past the end", [] {
         std::vector<uint8_t> n = arm_note(8, "armv4", 8);
         // Overwrites the description size at offset 4 with 100, although the whole note is only
         // 28 bytes long.
         binary_vec.put_32(100, n.data() + 4);
         return n;
       }(),
       olib_mach_arm_5TE, false, 0, 0},
  };
  int n = 0;
  for (const auto &row : rows) {
    olib *out = olib_openw(olib_test::scratch_path("arm-note" + std::to_string(n++)).c_str(), "binary");
    ASSERT_NE(out, nullptr);
    olib_set_format(out, olib_object);
    out->arch_info = olib_lookup_arch(olib_arch_arm, row.object_mach);
    // A copy, because the update rewrites the bytes in place and the row is const. It must live as
    // long as the section points to it.
    std::vector<uint8_t> contents = row.note;
    olib_section *sec = olib_make_section_with_flags(out, ".note.arch", SEC_HAS_CONTENTS | SEC_IN_MEMORY);
    sec->contents = contents.data();
    sec->size = contents.size();
    // The order matters: the first reading shows what the note said, the second what the update
    // left in it. For the rewritten row that is 6, then 9.
    EXPECT_EQ(olib_arm_get_mach_from_notes(out, ".note.arch"), row.mach_before) << row.name;
    EXPECT_EQ(olib_arm_update_notes(out, ".note.arch"), row.update_ok) << row.name;
    EXPECT_EQ(olib_arm_get_mach_from_notes(out, ".note.arch"), row.mach_after) << row.name;
    // The vector owns the bytes, so the section gives up its pointer before the handle is closed.
    sec->contents = nullptr;
    EXPECT_TRUE(olib_close(out)) << row.name;
  }
  // An object without the note section is no error: the update succeeds with nothing to do, and
  // the machine reads as 0.
  olib *out = olib_openw(olib_test::scratch_path("arm-none").c_str(), "binary");
  olib_set_format(out, olib_object);
  EXPECT_TRUE(olib_arm_update_notes(out, ".note.arch"));
  EXPECT_EQ(olib_arm_get_mach_from_notes(out, ".note.arch"), 0u);
  olib_close(out);
}

}  // namespace
