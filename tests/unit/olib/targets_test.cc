// The target list, lookup by name, triplet and ORVYNTARGET, the generic
// relocation-code names and the library's initialisation check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "olib/olib.h"
#include "olib/aarch64/elf_aarch64.h"
#include "olib/elf/elf_olib.h"
#include "test_util.h"

namespace {

// Pins down the library's table of object-format targets and the ways to reach an entry: by
// position, by name or triplet, through the ORVYNTARGET variable and through the default. It also
// checks the names and numbers of relocation codes and the section record size that olib_init
// reports. The expected rows follow the order of _olib_target_vector, and several tests use
// indexes into both. The environment variable and olib_default_vector are process-wide, so the
// tests that change them put them back before they end.
struct target_row {
  const char *name;
  olib_flavour flavour;
  olib_endian order;
  unsigned priority;
  uint32_t object_flags;
  uint32_t section_flags;
  char pad;
  unsigned namelen;
  char leading;
};

constexpr olib_flavour elf = olib_target_elf_flavour;
constexpr olib_endian le = OLIB_ENDIAN_LITTLE, be = OLIB_ENDIAN_BIG, unk = OLIB_ENDIAN_UNKNOWN;

// Row i describes _olib_target_vector[i], so a target added or moved in the library needs the same
// change here. The first ten rows are little/big pairs, which the alternatives test relies on. The
// single order column is compared with both the data and the header byte order.
const target_row target_rows[] = {
    {"elf64-littleaarch64", elf, le, 1, 0xec1ff, 0x3c1a13f, '/', 15, 0},
    {"elf64-bigaarch64", elf, be, 1, 0xec1ff, 0x3c1a13f, '/', 15, 0},
    {"elf32-littleaarch64", elf, le, 1, 0xec1ff, 0x3c1a13f, '/', 15, 0},
    {"elf32-bigaarch64", elf, be, 1, 0xec1ff, 0x3c1a13f, '/', 15, 0},
    {"elf32-littlearm", elf, le, 1, 0xec1ff, 0x3c1a13f, '/', 15, 0},
    {"elf32-bigarm", elf, be, 1, 0xec1ff, 0x3c1a13f, '/', 15, 0},
    {"elf64-little", elf, le, 2, 0xec1ff, 0x3c1a13f, '/', 15, 0},
    {"elf64-big", elf, be, 2, 0xec1ff, 0x3c1a13f, '/', 15, 0},
    {"elf32-little", elf, le, 2, 0xec1ff, 0x3c1a13f, '/', 15, 0},
    {"elf32-big", elf, be, 2, 0xec1ff, 0x3c1a13f, '/', 15, 0},
    {"elf64-x86-64", elf, le, 1, 0xec1ff, 0x3c1a13f, '/', 15, 0},
    {"elf32-i386", elf, le, 1, 0xec1ff, 0x3c1a13f, '/', 15, 0},
    {"elf32-iamcu", elf, le, 1, 0xec1ff, 0x3c1a13f, '/', 15, 0},
    {"elf32-x86-64", elf, le, 1, 0xec1ff, 0x3c1a13f, '/', 15, 0},
    {"pei-i386", olib_target_coff_flavour, le, 0, 0xc1bf, 0xea13f, '/', 15, '_'},
    {"pei-x86-64", olib_target_coff_flavour, le, 0, 0xc1bf, 0xea13f, '/', 15, 0},
    {"elf64-l1om", elf, le, 1, 0xec1ff, 0x3c1a13f, '/', 15, 0},
    {"elf64-k1om", elf, le, 1, 0xec1ff, 0x3c1a13f, '/', 15, 0},
    {"srec", olib_target_srec_flavour, unk, 0, 0x1bf, 0x177, ' ', 16, 0},
    {"symbolsrec", olib_target_srec_flavour, unk, 0, 0x1bf, 0x177, ' ', 16, 0},
    {"verilog", olib_target_verilog_flavour, unk, 0, 0x1bf, 0x177, ' ', 16, 0},
    {"tekhex", olib_target_tekhex_flavour, unk, 0, 0x1bf, 0x177, ' ', 16, 0},
    {"binary", olib_target_unknown_flavour, unk, 255, 0x2, 0x17b, ' ', 16, 0},
    {"ihex", olib_target_ihex_flavour, unk, 0, 0x0, 0x103, ' ', 16, 0},
    {"plugin", olib_target_unknown_flavour, le, 255, 0x1ff, 0x177, '/', 15, 0},
};

TEST(TargetList, HeaderFieldsOfEveryVector) {
  // The entry count includes the closing null pointer: 25 targets plus the null at index 25 make
  // 26.
  ASSERT_EQ(_olib_target_vector_entries, 26u);
  for (size_t i = 0; i < std::size(target_rows); i++) {
    const target_row &row = target_rows[i];
    const olib_target *t = _olib_target_vector[i];
    // Stops the test on a null entry, because the checks below dereference t.
    ASSERT_NE(t, nullptr) << row.name;
    EXPECT_STREQ(t->name, row.name) << "row " << i;
    EXPECT_EQ(t->flavour, row.flavour) << row.name;
    EXPECT_EQ(t->byteorder, row.order) << row.name;
    EXPECT_EQ(t->header_byteorder, row.order) << row.name;
    EXPECT_EQ(t->match_priority, row.priority) << row.name;
    EXPECT_EQ(t->object_flags, row.object_flags) << row.name;
    EXPECT_EQ(t->section_flags, row.section_flags) << row.name;
    EXPECT_EQ(t->ar_pad_char, row.pad) << row.name;
    EXPECT_EQ(t->ar_max_namelen, row.namelen) << row.name;
    EXPECT_EQ(t->symbol_leading_char, row.leading) << row.name;
  }
  EXPECT_EQ(_olib_target_vector[25], nullptr);
}

TEST(TargetList, AlternativesPairTheByteOrders) {
  // Each step takes one pair, for example 0 and 1 for the 64-bit AArch64 targets, and checks that
  // the two entries point at each other.
  for (size_t i = 0; i < 10; i += 2) {
    EXPECT_EQ(_olib_target_vector[i]->alternative_target, _olib_target_vector[i + 1]) << target_rows[i].name;
    EXPECT_EQ(_olib_target_vector[i + 1]->alternative_target, _olib_target_vector[i]) << target_rows[i + 1].name;
  }
  // Targets from index 10 on have no partner of the other byte order, even the ELF ones such as
  // elf64-x86-64.
  for (size_t i = 10; i < 25; i++) EXPECT_EQ(_olib_target_vector[i]->alternative_target, nullptr) << target_rows[i].name;
}

TEST(TargetList, NamesListFromDefaultToPlugin) {
  // The result is a null-terminated array that the caller releases with free. Only the array is
  // freed here, not the strings in it.
  const char **names = olib_target_list();
  ASSERT_NE(names, nullptr);
  size_t n = 0;
  while (names[n] != nullptr) n++;
  EXPECT_EQ(n, 25u);
  EXPECT_STREQ(names[0], "elf64-littleaarch64");
  EXPECT_STREQ(names[n - 1], "plugin");
  std::free(names);
}

struct lookup_row {
  const char *name;
  const olib_target *expected;
};

TEST(FindTarget, ByNameAndTriplet) {
  // Exact target names and configuration triplets go through the same lookup. A triplet has to fit
  // a pattern in full: aarch64_be-linux-gnu fails, while the same triplet with a vendor field,
  // aarch64_be-unknown-linux-gnu, succeeds. A shortened target name such as elf64-littleaarch does
  // not match either.
  const lookup_row rows[] = {
      {"elf64-littleaarch64", &aarch64_elf64_le_vec},
      {"elf32-bigaarch64", &aarch64_elf32_be_vec},
      {"binary", &binary_vec},
      {"pei-i386", &i386_pei_vec},
      {"aarch64-unknown-linux-zent", &aarch64_elf64_le_vec},
      {"aarch64-none-elf", &aarch64_elf64_le_vec},  // a row without a vector takes the next one's
      {"aarch64_be-linux-gnu", nullptr},             // two dashes needed by the pattern
      {"aarch64_be-unknown-linux-gnu", &aarch64_elf64_be_vec},
      {"arm-none-eabi", &arm_elf32_le_vec},
      {"armeb-unknown-elf", &arm_elf32_be_vec},
      {"i686-pc-linux-gnu", &i386_elf32_vec},
      {"x86_64-pc-linux-gnu", &x86_64_elf64_vec},
      {"i586-pc-interix3", &i386_pei_vec},
      {"ia16-unknown-elf", &i386_elf32_vec},
      {"sparc-sun-solaris", nullptr},
      {"elf64-littleaarch", nullptr},
  };
  for (const lookup_row &row : rows) {
    // Cleared for each row, so that an invalid_target error left by an earlier row cannot satisfy
    // the check below.
    olib_set_error(olib_error_no_error);
    olib_test::bare_handle h(nullptr);
    // Set beforehand to show that an explicit name clears the flag, whether or not the lookup
    // succeeds.
    h.obj->target_defaulted = 1;
    const olib_target *found = olib_find_target(row.name, h.obj);
    EXPECT_EQ(found, row.expected) << row.name;
    EXPECT_EQ(h.obj->target_defaulted, 0u) << row.name;
    if (row.expected == nullptr) {
      EXPECT_EQ(olib_get_error(), olib_error_invalid_target) << row.name;
      // The handle was made without a target, and a failed lookup must leave it that way.
      EXPECT_EQ(h.obj->target, nullptr) << row.name;
    } else {
      EXPECT_EQ(h.obj->target, row.expected) << row.name;
    }
  }
}

TEST(FindTarget, DefaultAndEnvironment) {
  // A value inherited from the shell would take the place of the built-in default when the name is
  // null.
  unsetenv("ORVYNTARGET");
  // The cast gives both list elements the type const char *; a bare nullptr beside a string
  // literal would not let the compiler deduce the list's type.
  for (const char *name : {static_cast<const char *>(nullptr), "default"}) {
    olib_test::bare_handle h(nullptr);
    EXPECT_EQ(olib_find_target(name, h.obj), &aarch64_elf64_le_vec) << (name ? name : "(null)");
    EXPECT_EQ(h.obj->target_defaulted, 1u);
  }
  setenv("ORVYNTARGET", "elf32-bigarm", 1);
  {
    olib_test::bare_handle h(nullptr);
    EXPECT_EQ(olib_find_target(nullptr, h.obj), &arm_elf32_be_vec);
    // A target taken from the environment counts as chosen, not defaulted, unlike the null name
    // above with the variable unset.
    EXPECT_EQ(h.obj->target_defaulted, 0u);
    // An explicit name wins over the environment.
    EXPECT_EQ(olib_find_target("elf64-little", h.obj), &elf64_le_vec);
  }
  // The value "default" in the variable leads to the default vector, just as the name does. The
  // object argument may be null, in which case only the returned target matters.
  setenv("ORVYNTARGET", "default", 1);
  EXPECT_EQ(olib_find_target(nullptr, nullptr), &aarch64_elf64_le_vec);
  // Later tests in the same process must not see the variable.
  unsetenv("ORVYNTARGET");
}

TEST(FindTarget, SetDefaultTarget) {
  // A triplet is accepted here as well as a target name. This one resolves to the target that is
  // already the default; the big-endian call below is the one that changes it.
  EXPECT_TRUE(olib_set_default_target("aarch64-unknown-linux-zent"));
  EXPECT_EQ(olib_default_vector[0], &aarch64_elf64_le_vec);
  EXPECT_TRUE(olib_set_default_target("elf64-bigaarch64"));
  EXPECT_EQ(olib_find_target("default", nullptr), &aarch64_elf64_be_vec);
  // An unknown name is refused and the previous default stays in place.
  EXPECT_FALSE(olib_set_default_target("no-such-target"));
  EXPECT_EQ(olib_default_vector[0], &aarch64_elf64_be_vec);
  // Restores the default that DefaultAndEnvironment expects, whichever order the tests run in.
  EXPECT_TRUE(olib_set_default_target("elf64-littleaarch64"));
}

TEST(FindTarget, TargetInfo) {
  // The outputs start with values that differ from the first expected results where possible: big
  // must become false and arch must be replaced.
  bool big = true;
  int underscore = 0;
  const char *arch = "x";
  EXPECT_EQ(olib_get_target_info("elf64-x86-64", nullptr, &big, &underscore, &arch), &x86_64_elf64_vec);
  EXPECT_FALSE(big);
  EXPECT_EQ(underscore, 0);
  EXPECT_STREQ(arch, "i386:x86-64");
  EXPECT_EQ(olib_get_target_info("pei-i386", nullptr, &big, &underscore, &arch), &i386_pei_vec);
  // The underscore output carries the target's leading symbol character itself, so pei-i386 gives
  // '_' and a target without one gives 0.
  EXPECT_EQ(underscore, '_');
  EXPECT_STREQ(arch, "i386");
  EXPECT_EQ(olib_get_target_info("elf32-bigarm", nullptr, &big, &underscore, &arch), &arm_elf32_be_vec);
  EXPECT_TRUE(big);
  // Failure resets the outputs instead of leaving the bigarm results in them. The -1 keeps "no
  // such target" apart from 0, which means no leading character.
  EXPECT_EQ(olib_get_target_info("nonsense", nullptr, &big, &underscore, &arch), nullptr);
  EXPECT_FALSE(big);
  EXPECT_EQ(underscore, -1);
  EXPECT_EQ(arch, nullptr);
}

TEST(FindTarget, FlavourNamesAndIteration) {
  EXPECT_STREQ(olib_flavour_name(olib_target_elf_flavour), "ELF");
  EXPECT_STREQ(olib_flavour_name(olib_target_unknown_flavour), "unknown file format");
  EXPECT_STREQ(olib_flavour_name(olib_target_sym_flavour), "SYM");
  // An out-of-range flavour ends the process, so gtest runs this call in a child and matches its
  // exit code and its error output.
  EXPECT_EXIT(olib_flavour_name(static_cast<olib_flavour>(21)), ::testing::ExitedWithCode(1), "internal error");
  // Iteration ends at the first target for which the callback returns nonzero, and that target is
  // the result. The data pointer is handed through to the callback, which only reads the string,
  // so casting away const does no harm.
  const olib_target *found = olib_iterate_over_targets(
      [](const olib_target *t, void *data) { return std::strcmp(t->name, static_cast<const char *>(data)) == 0 ? 1 : 0; },
      const_cast<char *>("ihex"));
  EXPECT_EQ(found, &ihex_vec);
}

TEST(RelocCodes, NamesByCode) {
  // Samples from across the code range, including both ends: 0 and 2367 are markers whose names
  // start with "@@", and the codes between them are real relocations.
  const struct {
    unsigned code;
    const char *name;
  } rows[] = {
      {0, "@@uninitialized@@"},
      {1, "OLIB_RELOC_64"},
      {71, "OLIB_RELOC_NONE"},
      {586, "OLIB_RELOC_CTOR"},
      {902, "OLIB_ARELOC_BFIN_PUSH"},
      {921, "OLIB_ARELOC_BFIN_ADDR"},
      {1741, "OLIB_RELOC_RELC"},
      {1959, "OLIB_RELOC_AARCH64_RELOC_START"},
      {1993, "OLIB_RELOC_AARCH64_JUMP26"},
      {2074, "OLIB_RELOC_AARCH64_RELOC_END"},
      {2083, "OLIB_RELOC_AARCH64_TLSDESC_LD_LO12_NC"},
      {356, "OLIB_RELOC_386_GOT32"},
      {411, "OLIB_RELOC_X86_64_REX_GOTPCRELX"},
      {587, "OLIB_RELOC_ARM_PCREL_BRANCH"},
      {708, "OLIB_RELOC_ARM_THUMB_SHIFT"},
      {2366, "OLIB_RELOC_S12Z_OPR"},
      {2367, "@@overflow: OLIB_RELOC_UNUSED@@"},
  };
  for (const auto &row : rows)
    EXPECT_STREQ(olib_get_reloc_code_name(static_cast<olib_reloc_code>(row.code)), row.name) << row.code;
  // One past the last marker there is no name, and the lookup returns null instead of reading on.
  EXPECT_EQ(olib_get_reloc_code_name(static_cast<olib_reloc_code>(2368)), nullptr);
  // Ties the enumerators to their numbers, which the table above cannot do because it casts plain
  // integers.
  EXPECT_EQ(OLIB_RELOC_AARCH64_CALL26, 1994);
  EXPECT_EQ(OLIB_RELOC_UNUSED, 2367);
  // Every code has a distinct name with the library's prefix.
  for (unsigned code = 1; code < 2367; code++) {
    // Building a string from a null pointer is not allowed, so this line depends on each code from
    // 1 to 2366 having a name.
    const std::string name = olib_get_reloc_code_name(static_cast<olib_reloc_code>(code));
    // rfind with position 0 can match only at the start, which makes it a prefix test. The second
    // prefix covers codes such as 902 and 921.
    EXPECT_TRUE(name.rfind("OLIB_RELOC_", 0) == 0 || name.rfind("OLIB_ARELOC_BFIN_", 0) == 0) << code;
  }
}

// olib_init returns the size the library was built with; a mismatch would mean that this program
// and the library disagree on the layout of olib_section.
TEST(LibraryInit, SectionRecordSizeIsTheCompiledOne) { EXPECT_EQ(olib_init(), sizeof(olib_section)); }

}  // namespace

// The CloudABI vectors: the AArch64 ones but for the OS ABI and a match
// priority of 0, paired by byte order, and in no target list.
TEST(TargetList, CloudabiVectorsOutsideTheList) {
  // vec is the target under test, plain the listed AArch64 target it is compared with, and
  // alternative the CloudABI target of the opposite byte order.
  struct row {
    const olib_target *vec, *plain, *alternative;
    const char *name;
  };
  const row rows[] = {
      {&aarch64_elf64_le_cloudabi_vec, &aarch64_elf64_le_vec, &aarch64_elf64_be_cloudabi_vec,
       "elf64-littleaarch64-cloudabi"},
      {&aarch64_elf64_be_cloudabi_vec, &aarch64_elf64_be_vec, &aarch64_elf64_le_cloudabi_vec,
       "elf64-bigaarch64-cloudabi"},
      {&aarch64_elf32_le_cloudabi_vec, &aarch64_elf32_le_vec, &aarch64_elf32_be_cloudabi_vec,
       "elf32-littleaarch64-cloudabi"},
      {&aarch64_elf32_be_cloudabi_vec, &aarch64_elf32_be_vec, &aarch64_elf32_le_cloudabi_vec,
       "elf32-bigaarch64-cloudabi"},
  };
  for (const row &r : rows) {
    EXPECT_STREQ(r.vec->name, r.name);
    EXPECT_EQ(r.vec->match_priority, 0) << r.name;
    EXPECT_EQ(r.vec->alternative_target, r.alternative) << r.name;
    EXPECT_EQ(r.vec->byteorder, r.plain->byteorder) << r.name;
    EXPECT_EQ(r.vec->object_flags, r.plain->object_flags) << r.name;
    EXPECT_EQ(r.vec->section_flags, r.plain->section_flags) << r.name;
    EXPECT_EQ(r.vec->reloc_type_lookup, r.plain->reloc_type_lookup) << r.name;
    // backend_data is untyped in the target; the cast is valid because these are all ELF targets,
    // whose backend data is an elf_backend_data.
    const auto *bed = static_cast<const elf_backend_data *>(r.vec->backend_data);
    const auto *plain_bed = static_cast<const elf_backend_data *>(r.plain->backend_data);
    EXPECT_EQ(bed->elf_osabi, 17) << r.name;
    EXPECT_EQ(plain_bed->elf_osabi, 0) << r.name;
    EXPECT_EQ(bed->elf_machine_code, plain_bed->elf_machine_code) << r.name;
    EXPECT_EQ(bed->flags, plain_bed->flags) << r.name;
    // Comparing the function pointers shows that both targets share one relocation routine, not
    // merely equal settings.
    EXPECT_EQ(bed->elf_backend_relocate_section, plain_bed->elf_backend_relocate_section) << r.name;
    // Name lookup cannot reach these targets, so code that wants one has to refer to its vector
    // directly.
    EXPECT_EQ(olib_find_target(r.name, nullptr), nullptr) << r.name;
    // The bound includes the closing null entry, which harmlessly differs from r.vec.
    for (size_t i = 0; i < _olib_target_vector_entries; i++) EXPECT_NE(_olib_target_vector[i], r.vec) << r.name;
  }
}
