// The AArch64 relocation tables and field patching: every howto round-trips
// by generic code, name and ELF type in both ABIs, the lookups' edge cases,
// and the field insertion rules that the linker-table test cannot reach.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "olib/aarch64/elf_aarch64.h"
#include "tests/unit/elf/elf_test_support.h"

namespace {

using elf_test::collect;
using elf_test::messages;

// Binds one ABI's howto table to the lookups that search it, so the round-trip and agreement tests
// run a single body over LP64 and ILP32. class64 decides how symbol and type are packed into
// r_info, and its inverse is the ilp32 flag of the linker's lookups.
struct abi {
  const char *name;
  const olib_howto *table;
  const olib_howto *(*from_code)(olib_reloc_code);
  const olib_howto *(*by_name)(olib *, const char *);
  olib_reloc_code (*from_type)(olib *, unsigned);
  olib_reloc_code (*from_howto)(const olib_howto *);
  bool (*info_to_howto)(olib *, olib_reloc *, elf_internal_rela *);
  bool class64;
};

const abi abis[] = {
    {"LP64", elf64_aarch64_howto_table, elf64_aarch64_howto_from_olib_reloc, elf64_aarch64_reloc_name_lookup,
     elf64_aarch64_olib_reloc_from_type, elf64_aarch64_olib_reloc_from_howto, elf64_aarch64_info_to_howto, true},
    {"ILP32", elf32_aarch64_howto_table, elf32_aarch64_howto_from_olib_reloc, elf32_aarch64_reloc_name_lookup,
     elf32_aarch64_olib_reloc_from_type, elf32_aarch64_olib_reloc_from_howto, elf32_aarch64_info_to_howto, false},
};

// A writable object of the given vector, for routines that need one.
struct scratch_object {
  olib *obj = nullptr;
  std::string path;
  explicit scratch_object(const char *target) {
    path = elf_test::temp_path(std::string("unit_elf_") + target + ".o");
    olib_init();
    obj = olib_openw(path.c_str(), target);
    // A failed open leaves obj null, hence the null checks here and in the destructor.
    if (obj) olib_set_format(obj, olib_object);
  }
  ~scratch_object() {
    if (obj) olib_close(obj);
    std::remove(path.c_str());
  }
};

TEST(AArch64Relocs, EveryHowtoRoundTripsByCodeNameAndType) {
  scratch_object o("elf64-littleaarch64");
  for (const abi &a : abis) {
    // A row's index is its code's distance from OLIB_RELOC_AARCH64_RELOC_START, so moving a row or
    // an enumerator breaks the pairing that this loop checks.
    for (int r = 1; r <= 114; r++) {
      const olib_howto *h = &a.table[r];
      // Rows without a name are gaps in the table and have nothing to look up.
      if (h->name == nullptr) continue;
      auto code = olib_reloc_code(OLIB_RELOC_AARCH64_RELOC_START + r);
      std::string row = std::string(a.name) + " row " + std::to_string(r) + " " + h->name;
      if (h->type == 0) {  // NONE: the lookups answer with the separate record
        EXPECT_EQ(a.from_code(code)->type, 0u) << row;
        continue;
      }
      EXPECT_EQ(a.from_code(code), h) << row;
      EXPECT_EQ(a.by_name(o.obj, h->name), h) << row;
      EXPECT_EQ(a.from_howto(h), code) << row;
      // Type 256 is left out of the lookup by type because it reads as a second NONE:
      // info_to_howto below must answer with the shared none record instead of this row.
      if (h->type != 256) {
        EXPECT_EQ(a.from_type(o.obj, h->type), code) << row;
      }
      // Symbol 1 shares the info word with the type, so a conversion that split the word for the
      // wrong class would not find this row.
      elf_internal_rela rela{0, a.class64 ? elf64_r_info(1, h->type) : elf32_r_info(1, h->type), 0};
      olib_reloc reloc{};
      EXPECT_TRUE(a.info_to_howto(o.obj, &reloc, &rela)) << row;
      EXPECT_EQ(reloc.howto, h->type == 256 ? &elf64_aarch64_howto_none : h) << row;
      EXPECT_EQ(h->special_function, olib_elf_generic_reloc) << row;
    }
  }
}

// The linker's lookups, which tell LP64 types and codes inline, answer as
// the ABI's own lookups do for every type up to past the largest and every
// code of the back end.
TEST(AArch64Relocs, LinkerLookupsAgreeWithTheTables) {
  scratch_object o("elf64-littleaarch64");
  ASSERT_NE(o.obj, nullptr);
  auto old = olib_set_error_handler(collect);
  for (const abi &a : abis) {
    const bool ilp32 = !a.class64;
    // The range runs past the largest LP64 type for both ABIs, so that types without a row are
    // compared too; the collecting handler takes any errors they report.
    for (unsigned type = 0; type <= elf64_aarch64_max_type + 8; type++)
      EXPECT_EQ(elf_aarch64_reloc_from_type(ilp32, o.obj, type), a.from_type(o.obj, type))
          << a.name << " type " << type;
    for (int code = OLIB_RELOC_AARCH64_RELOC_START - 1; code <= OLIB_RELOC_AARCH64_RELOC_END + 1; code++)
      EXPECT_EQ(elf_aarch64_howto(ilp32, olib_reloc_code(code)), a.from_code(olib_reloc_code(code)))
          << a.name << " code " << code;
  }
  messages.clear();
  olib_set_error_handler(old);
}

TEST(AArch64Relocs, LookupEdges) {
  scratch_object o("elf64-littleaarch64");
  ASSERT_NE(o.obj, nullptr);
  auto old = olib_set_error_handler(collect);
  messages.clear();
  // The got members are computed while the array is initialised, so the object and the error
  // handler must be in place before this point.
  struct row {
    const char *what;
    const olib_howto *got, *want;
  } rows[] = {
      {"NULL by name", elf64_aarch64_reloc_name_lookup(o.obj, "R_AARCH64_NULL"), &elf64_aarch64_howto_table[1]},
      {"lower-case name", elf64_aarch64_reloc_name_lookup(o.obj, "r_aarch64_abs64"), &elf64_aarch64_howto_table[3]},
      {"NULL has no ILP32 row", elf32_aarch64_reloc_name_lookup(o.obj, "R_AARCH64_NULL"), nullptr},
      {"generic 64", elf64_aarch64_reloc_type_lookup(o.obj, OLIB_RELOC_64), &elf64_aarch64_howto_table[3]},
      {"constructor", elf64_aarch64_reloc_type_lookup(o.obj, OLIB_RELOC_CTOR), &elf64_aarch64_howto_table[3]},
      {"LP64 has no LD32_GOT_LO12_NC",
       elf64_aarch64_reloc_type_lookup(o.obj, OLIB_RELOC_AARCH64_LD32_GOT_LO12_NC), nullptr},
      {"ILP32 has LD32_GOTPAGE_LO14", elf32_aarch64_reloc_type_lookup(o.obj, OLIB_RELOC_AARCH64_LD32_GOTPAGE_LO14),
       &elf32_aarch64_howto_table[47]},
      {"NONE", elf64_aarch64_reloc_type_lookup(o.obj, OLIB_RELOC_NONE), &elf64_aarch64_howto_none},
  };
  for (const row &r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  EXPECT_EQ(elf32_aarch64_howto_table[47].dst_mask, 0x5ffcu);

  olib_reloc reloc{};
  elf_internal_rela rela{0, elf64_r_info(1, 256), 0};
  EXPECT_TRUE(elf64_aarch64_info_to_howto(o.obj, &reloc, &rela));
  EXPECT_EQ(reloc.howto, &elf64_aarch64_howto_none) << "type 256 reads as NONE";
  messages.clear();
  // Unsupported types are handled in two ways. Type 1033, printed as 0x409, is reported but still
  // converts to the NONE howto and returns true; type 281, printed as 0x119, is reported and
  // returns false. A true result therefore does not mean that no error was reported.
  rela.r_info = elf64_r_info(1, 1033);
  EXPECT_TRUE(elf64_aarch64_info_to_howto(o.obj, &reloc, &rela));
  EXPECT_EQ(reloc.howto, &elf64_aarch64_howto_none);
  EXPECT_NE(messages.find("unsupported relocation type 0x409"), std::string::npos) << messages;
  messages.clear();
  rela.r_info = elf64_r_info(1, 281);
  EXPECT_FALSE(elf64_aarch64_info_to_howto(o.obj, &reloc, &rela));
  EXPECT_NE(messages.find("unsupported relocation type 0x119"), std::string::npos) << messages;
  olib_set_error_handler(old);
}

TEST(AArch64Patch, FieldRules) {
  scratch_object le("elf64-littleaarch64");
  scratch_object be("elf64-bigaarch64");
  ASSERT_NE(le.obj, nullptr);
  ASSERT_NE(be.obj, nullptr);
  auto h = [](olib_reloc_code c) { return elf64_aarch64_howto_from_olib_reloc(c); };
  // A CALL26 value out of range is still stored, 0x8000000 >> 2 = 0x2000000 giving 0x96000000,
  // while a misaligned LDST64 value leaves the word alone. The signed MOVW rows pick the
  // instruction by sign: -1 is stored inverted as 0 in 0x92800000, and 5 becomes 5 << 5 = 0xa0 in
  // 0xd28000a0.
  struct row {
    const char *what;
    olib *obj;
    olib_reloc_code code;
    uint32_t before;
    int64_t value;
    olib_reloc_status status;
    uint32_t after;  // as stored bytes read little-endian
  } rows[] = {
      {"CALL26 limit", le.obj, OLIB_RELOC_AARCH64_CALL26, 0x94000000, 0x7fffffc, olib_reloc_ok, 0x95ffffff},
      {"CALL26 overflow still patched", le.obj, OLIB_RELOC_AARCH64_CALL26, 0x94000000, 0x8000000,
       olib_reloc_overflow, 0x96000000},
      {"LDST64 misaligned leaves the word", le.obj, OLIB_RELOC_AARCH64_LDST64_LO12, 0xf9400000, 0x004,
       olib_reloc_overflow, 0xf9400000},
      {"LDST64 aligned", le.obj, OLIB_RELOC_AARCH64_LDST64_LO12, 0xf9400000, 0x008, olib_reloc_ok, 0xf9400400},
      {"MOVW_G0_S negative makes MOVN", le.obj, OLIB_RELOC_AARCH64_MOVW_G0_S, 0xd2800000, -1, olib_reloc_ok,
       0x92800000},
      {"MOVW_G0_S positive makes MOVZ", le.obj, OLIB_RELOC_AARCH64_MOVW_G0_S, 0x92800000, 5, olib_reloc_ok,
       0xd28000a0},
      {"ABS32 big-endian data", be.obj, OLIB_RELOC_AARCH64_32, 0, 0x11223344, olib_reloc_ok, 0x44332211},
      {"ADD_LO12 big-endian instruction", be.obj, OLIB_RELOC_AARCH64_ADD_LO12, 0x91000000, 0x123, olib_reloc_ok,
       0x91048c00},
      {"TLSDESC_CALL unchanged", le.obj, OLIB_RELOC_AARCH64_TLSDESC_CALL, 0xd63f0020, 0x1234, olib_reloc_ok,
       0xd63f0020},
  };
  for (const row &r : rows) {
    uint8_t buf[4];
    // Written and read little-endian for the big-endian object too, so its 32-bit data appears
    // reversed, 0x11223344 as 0x44332211. Its instruction word does not, because AArch64
    // instructions are little-endian in both.
    olib_putl32(r.before, buf);
    EXPECT_EQ(_olib_aarch64_elf_put_addend(r.obj, buf, r.code, h(r.code), r.value), r.status) << r.what;
    EXPECT_EQ(olib_getl32(buf), r.after) << r.what;
  }
  // The immediate is split: its low two bits sit at bit 29 and the rest from bit 5, so 3 and 1
  // combine to 1 * 4 + 3 = 7. The next check reverses this and keeps register 3 in the low bits.
  EXPECT_EQ(_olib_aarch64_decode_adrp_imm(0x90000000 | (3u << 29) | (1u << 5)), 7u);
  EXPECT_EQ(_olib_aarch64_reencode_adr_imm(0x90000003, 7), 0x90000003u | (3u << 29) | (1u << 5));
  // The second argument is the field width, so 21 makes bit 20 the sign: 0x100000 is extended with
  // ones and 0x0fffff stays.
  EXPECT_EQ(_olib_aarch64_sign_extend(0x100000, 21), 0xfffffffffff00000ull);
  EXPECT_EQ(_olib_aarch64_sign_extend(0x0fffff, 21), 0x0fffffull);
}

TEST(AArch64Patch, ResolvedValues) {
  // The page row works on 4 KiB pages: 0x23456 + 8 lies in page 0x23000 and the place 0x10ffc in
  // page 0x10000, a difference of 0x13000. With weak set the target page counts as the place's
  // own, giving 0, and BRANCH19 yields just its addend 12.
  struct row {
    const char *what;
    olib_reloc_code code;
    uint64_t place, value;
    // Its role depends on the code: the GOT-relative row subtracts its page, 0x5010 - 0x4000 =
    // 0x1010, while the 64-bit absolute row leaves it out of the result.
    int64_t addend;
    bool weak;
    uint64_t want;
  } rows[] = {
      {"page difference", OLIB_RELOC_AARCH64_ADR_HI21_PCREL, 0x10ffc, 0x23456, 8, false, 0x13000},
      {"weak page is the place's", OLIB_RELOC_AARCH64_ADR_HI21_PCREL, 0x10ffc, 0x23456, 8, true, 0},
      {"weak pc-relative is the addend", OLIB_RELOC_AARCH64_BRANCH19, 0x1000, 0x9000, 12, true, 12},
      {"CALL26 has no weak rule", OLIB_RELOC_AARCH64_CALL26, 0x1000, 0x9000, 0, true, 0x8000},
      {"low 12 bits", OLIB_RELOC_AARCH64_LDST32_LO12, 0, 0x12345678, 4, false, 0x67c},
      {"GOT-relative", OLIB_RELOC_AARCH64_LD64_GOTPAGE_LO15, 0, 0x5010, 0x4123, false, 0x1010},
      {"ABS64 keeps S", OLIB_RELOC_AARCH64_64, 0, 0x1000, 8, false, 0x1000},
      {"TPREL G2 high bits", OLIB_RELOC_AARCH64_TLSLE_MOVW_TPREL_G2, 0, 0x123456789, 0, false, 0x100000000},
  };
  for (const row &r : rows)
    EXPECT_EQ(_olib_aarch64_elf_resolve_relocation(nullptr, r.code, r.place, r.value, r.addend, r.weak), r.want)
        << r.what;
}

}  // namespace
