// The x86 relocation tables: every type of both psABIs maps to the record
// of its number and name through each lookup, the x32 form of R_X86_64_32
// is chosen by the object's class, and types in the holes of the numbering
// have no record.
#include <gtest/gtest.h>

#include <string>

#include "olib/x86/elf_x86.h"
#include "tests/unit/elf/elf_test_support.h"

namespace {

// An empty output object of a target, for the lookups that ask the class.
struct scratch_object {
  // Null when the open failed, so the tests assert on it before handing it to a lookup.
  olib *obj;
  // The target name goes into the file name, so the elf64-x86-64 and elf32-x86-64 objects that
  // live side by side in X32TakesItsOwnR_X86_64_32 ask for different paths.
  explicit scratch_object(const char *target) {
    std::string path = elf_test::temp_path(std::string("x86-relocs-") + target + ".o");
    obj = olib_openw(path.c_str(), target);
    if (obj) olib_set_format(obj, olib_object);
  }
  // A failed ASSERT returns from the test body, and the object is still closed here on the way
  // out.
  ~scratch_object() {
    if (obj) olib_close_all_done(obj);
  }
};

// Expected fields of one howto record. The type number is the key of the first lookup; name and
// code then have to lead back to the same record.
struct reloc_row {
  unsigned type;
  const char *name;
  olib_reloc_code code;  // OLIB_RELOC_UNUSED: no generic code
  unsigned bits;
  bool pcrel;
};

const reloc_row x86_64_rows[] = {
    {0, "R_X86_64_NONE", OLIB_RELOC_NONE, 0, false},
    {1, "R_X86_64_64", OLIB_RELOC_64, 64, false},
    {2, "R_X86_64_PC32", OLIB_RELOC_32_PCREL, 32, true},
    {4, "R_X86_64_PLT32", OLIB_RELOC_X86_64_PLT32, 32, true},
    {9, "R_X86_64_GOTPCREL", OLIB_RELOC_X86_64_GOTPCREL, 32, true},
    {10, "R_X86_64_32", OLIB_RELOC_32, 32, false},
    {11, "R_X86_64_32S", OLIB_RELOC_X86_64_32S, 32, false},
    {13, "R_X86_64_PC16", OLIB_RELOC_16_PCREL, 16, true},
    {15, "R_X86_64_PC8", OLIB_RELOC_8_PCREL, 8, true},
    {19, "R_X86_64_TLSGD", OLIB_RELOC_X86_64_TLSGD, 32, true},
    {23, "R_X86_64_TPOFF32", OLIB_RELOC_X86_64_TPOFF32, 32, false},
    {24, "R_X86_64_PC64", OLIB_RELOC_64_PCREL, 64, true},
    {33, "R_X86_64_SIZE64", OLIB_RELOC_SIZE64, 64, false},
    {35, "R_X86_64_TLSDESC_CALL", OLIB_RELOC_X86_64_TLSDESC_CALL, 0, false},
    {37, "R_X86_64_IRELATIVE", OLIB_RELOC_X86_64_IRELATIVE, 64, false},
    {38, "R_X86_64_RELATIVE64", OLIB_RELOC_UNUSED, 64, false},
    {41, "R_X86_64_GOTPCRELX", OLIB_RELOC_X86_64_GOTPCRELX, 32, true},
    {42, "R_X86_64_REX_GOTPCRELX", OLIB_RELOC_X86_64_REX_GOTPCRELX, 32, true},
    {250, "R_X86_64_GNU_VTINHERIT", OLIB_RELOC_VTABLE_INHERIT, 0, false},
    {251, "R_X86_64_GNU_VTENTRY", OLIB_RELOC_VTABLE_ENTRY, 0, false},
};

// Each row needs a generic code, because the i386 test looks it up without a check for
// OLIB_RELOC_UNUSED.
const reloc_row i386_rows[] = {
    {0, "R_386_NONE", OLIB_RELOC_NONE, 0, false},
    {1, "R_386_32", OLIB_RELOC_32, 32, false},
    {2, "R_386_PC32", OLIB_RELOC_32_PCREL, 32, true},
    {10, "R_386_GOTPC", OLIB_RELOC_386_GOTPC, 32, true},
    {14, "R_386_TLS_TPOFF", OLIB_RELOC_386_TLS_TPOFF, 32, false},
    {21, "R_386_PC16", OLIB_RELOC_16_PCREL, 16, true},
    {23, "R_386_PC8", OLIB_RELOC_8_PCREL, 8, true},
    {32, "R_386_TLS_LDO_32", OLIB_RELOC_386_TLS_LDO_32, 32, false},
    {40, "R_386_TLS_DESC_CALL", OLIB_RELOC_386_TLS_DESC_CALL, 0, false},
    {43, "R_386_GOT32X", OLIB_RELOC_386_GOT32X, 32, false},
    {250, "R_386_GNU_VTINHERIT", OLIB_RELOC_VTABLE_INHERIT, 0, false},
    {251, "R_386_GNU_VTENTRY", OLIB_RELOC_VTABLE_ENTRY, 0, false},
};

TEST(X86Relocs, X86_64TypesNamesAndCodes) {
  scratch_object out("elf64-x86-64");
  ASSERT_NE(out.obj, nullptr);
  for (const reloc_row &r : x86_64_rows) {
    // The object matters even though the number is given: type 10 has one record for 64-bit
    // objects and another for x32, and this elf64 object decides which one its row is compared
    // with.
    const olib_howto *h = elf_x86_64_rtype_to_howto(out.obj, r.type);
    ASSERT_NE(h, nullptr) << r.name;
    EXPECT_EQ(h->type, r.type) << r.name;
    EXPECT_STREQ(h->name, r.name);
    EXPECT_EQ(h->bitsize, r.bits) << r.name;
    EXPECT_EQ(bool(h->pc_relative), r.pcrel) << r.name;
    // x86-64 relocations keep their addend in the RELA entry, so a record must not claim that part
    // of it sits in the section contents.
    EXPECT_FALSE(h->partial_inplace) << r.name;
    // Comparing pointers instead of fields demands the very record found by number, not an equal
    // copy of it.
    EXPECT_EQ(elf_x86_64_reloc_name_lookup(out.obj, r.name), h) << r.name;
    // Type 38 has no generic code, so its row is checked by number and name alone.
    if (r.code != OLIB_RELOC_UNUSED) {
      EXPECT_EQ(elf_x86_64_reloc_type_lookup(out.obj, r.code), h) << r.name;
    }
  }
  // A code that belongs to i386 has to miss with null here instead of falling back to some x86-64
  // record.
  EXPECT_EQ(elf_x86_64_reloc_type_lookup(out.obj, OLIB_RELOC_386_GOT32X), nullptr);
}

// No scratch object is needed: the i386 number lookup takes none, and the name and code lookups
// are given null, so they must work without one.
TEST(X86Relocs, I386TypesNamesAndCodes) {
  for (const reloc_row &r : i386_rows) {
    const olib_howto *h = elf_i386_rtype_to_howto(r.type);
    ASSERT_NE(h, nullptr) << r.name;
    EXPECT_EQ(h->type, r.type) << r.name;
    EXPECT_STREQ(h->name, r.name);
    EXPECT_EQ(h->bitsize, r.bits) << r.name;
    EXPECT_EQ(bool(h->pc_relative), r.pcrel) << r.name;
    EXPECT_EQ(elf_i386_reloc_name_lookup(nullptr, r.name), h) << r.name;
    EXPECT_EQ(elf_i386_reloc_type_lookup(nullptr, r.code), h) << r.name;
  }
  // The generic constructor code is a 32-bit word.
  EXPECT_EQ(elf_i386_reloc_type_lookup(nullptr, OLIB_RELOC_CTOR), elf_i386_rtype_to_howto(1));
}

TEST(X86Relocs, HolesInTheNumberingHaveNoRecord) {
  scratch_object out("elf64-x86-64");
  ASSERT_NE(out.obj, nullptr);
  // Silences messages while bad x86-64 types are looked up. The loop uses EXPECT, which does not
  // return on failure, so the old handler is put back whatever the lookups give.
  olib_error_handler_type old = olib_set_error_handler([](const char *, va_list) {});
  // 43 follows the last low type in the table above, and 249 and 252 sit on either side of the
  // vtable pair 250 and 251. 0x10000 would pass for type 0 if the lookup cut the number to 16
  // bits.
  for (unsigned type : {43u, 100u, 249u, 252u, 255u, 0x10000u})
    EXPECT_EQ(elf_x86_64_rtype_to_howto(out.obj, type), nullptr) << type;
  olib_set_error_handler(old);
  // 11 to 13 fill the gap between rows 10 and 14, 24 and 31 are the ends of the gap between 23 and
  // 32, and 44 follows 43.
  for (unsigned type : {11u, 12u, 13u, 24u, 31u, 44u, 249u, 252u})
    EXPECT_EQ(elf_i386_rtype_to_howto(type), nullptr) << type;
}

TEST(X86Relocs, X32TakesItsOwnR_X86_64_32) {
  scratch_object x64("elf64-x86-64"), x32("elf32-x86-64");
  ASSERT_NE(x64.obj, nullptr);
  ASSERT_NE(x32.obj, nullptr);
  const olib_howto *h64 = elf_x86_64_rtype_to_howto(x64.obj, 10);
  const olib_howto *h32 = elf_x86_64_rtype_to_howto(x32.obj, 10);
  ASSERT_NE(h64, nullptr);
  ASSERT_NE(h32, nullptr);
  EXPECT_NE(h64, h32);
  // Both records carry number 10 but differ in the overflow rule, so using the record of the wrong
  // class would change which values are reported.
  EXPECT_EQ(h64->complain_on_overflow, complain_overflow_unsigned);
  EXPECT_EQ(h32->complain_on_overflow, complain_overflow_bitfield);
  EXPECT_EQ(elf_x86_64_reloc_type_lookup(x32.obj, OLIB_RELOC_32), h32);
  // The lower-case spelling shows that names match without regard to case, and that the class
  // still picks the record on this path.
  EXPECT_EQ(elf_x86_64_reloc_name_lookup(x32.obj, "r_x86_64_32"), h32);
  EXPECT_EQ(elf_x86_64_reloc_name_lookup(x64.obj, "r_x86_64_32"), h64);
}

}  // namespace
