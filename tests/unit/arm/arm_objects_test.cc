// The ARM back end's object side: relocation lookups, the architecture
// combination of attribute merging, the attribute hooks, attribute
// sections whose lengths run past their end, and the copy and link hooks
// no real input reaches.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "olib/arm/elf32_arm.h"
#include "olib/arm/elf32_arm_link.h"
#include "olib/elf/elf_link.h"
#include "olib/targets.h"
#include "tests/unit/elf/elf_test_support.h"

namespace {

using elf_test::messages;
using elf_test::quiet_errors;
using elf_test::temp_path;
using namespace elf32_arm;
using namespace elfc;

// Both lookup paths end in the same howto rows: one starts from the library's generic relocation
// codes, the other from the ELF type's name. A code or name the back end does not support must
// give a null pointer, which is how callers tell that it has no ARM relocation.
TEST(ArmHowto, LookupsByCodeAndName) {
  struct row {
    olib_reloc_code code;
    unsigned type;
  } rows[] = {
      {OLIB_RELOC_NONE, R_ARM_NONE},
      {OLIB_RELOC_32, R_ARM_ABS32},
      {OLIB_RELOC_32_PCREL, R_ARM_REL32},
      {OLIB_RELOC_ARM_PCREL_CALL, R_ARM_CALL},
      {OLIB_RELOC_ARM_PLT32, R_ARM_PLT32},
      {OLIB_RELOC_THUMB_PCREL_BRANCH7, R_ARM_THM_JUMP6},
      {OLIB_RELOC_THUMB_PCREL_BRANCH23, R_ARM_THM_CALL},
      {OLIB_RELOC_ARM_LDR_PC_G0, R_ARM_LDR_PC_G0},
      {OLIB_RELOC_ARM_LDC_SB_G2, R_ARM_LDC_SB_G2},
      {OLIB_RELOC_ARM_IRELATIVE, R_ARM_IRELATIVE},
      {OLIB_RELOC_ARM_THUMB_BF13, R_ARM_THM_BF12},
      {OLIB_RELOC_ARM_TLS_IE32_FDPIC, R_ARM_TLS_IE32_FDPIC},
  };
  for (const row &r : rows) {
    const olib_howto *h = elf32_arm_reloc_type_lookup(nullptr, r.code);
    // Has to be an ASSERT: the next line dereferences h, so a missing row must end the test here.
    ASSERT_NE(h, nullptr) << r.type;
    EXPECT_EQ(h->type, r.type);
  }
  // ARM ELF is a 32-bit format, so the 64-bit data code has no row to map to.
  EXPECT_EQ(elf32_arm_reloc_type_lookup(nullptr, OLIB_RELOC_64), nullptr);

  // The type is signed so that -1 can stand for no match, since 0 is itself a valid type
  // (R_ARM_NONE). The lower-case r_arm_abs32 row pins that names are compared without regard to
  // case.
  struct name_row {
    const char *name;
    int type;  // -1: no match
  } names[] = {{"r_arm_abs32", R_ARM_ABS32}, {"R_ARM_NONE", 0}, {"R_ARM_IRELATIVE", 160}, {"R_ARM_RBASE", 255},
               {"R_ARM_THM_JUMP6", 52},      {"R_ARM_BOGUS", -1}, {"", -1}};
  for (const name_row &n : names) {
    const olib_howto *h = elf32_arm_reloc_name_lookup(nullptr, n.name);
    if (n.type < 0)
      EXPECT_EQ(h, nullptr) << n.name;
    else
      ASSERT_TRUE(h && h->type == unsigned(n.type)) << n.name;
  }
}

TEST(ArmHowto, InfoToHowto) {
  quiet_errors quiet;
  // The rows sit at the edges of the supported type ranges: 138 is accepted and 139 refused, 159
  // refused and 160 accepted, 167 accepted and 168 refused, 251 refused and 252 accepted. Type 99
  // is accepted although its howto has no name, so code that prints a howto's name must allow for
  // null.
  struct row {
    unsigned type;
    bool ok;
    bool named;
  } rows[] = {{0, true, true},    {2, true, true},    {99, true, false}, {138, true, true},
              {139, false, false}, {140, false, false}, {159, false, false}, {160, true, true},
              {167, true, true},  {168, false, false}, {200, false, false}, {251, false, false},
              {252, true, true},  {255, true, true}};
  for (const row &r : rows) {
    olib_reloc reloc{};
    // ELF32 keeps the symbol index above the low eight bits of r_info and the type within them.
    // Type 2 with symbol 5 gives 0x502; the nonzero index shows that the hook masks it off before
    // looking up the type.
    elf_internal_rela rela{0, (5u << 8) | r.type, 0};
    // The message text is shared between rows, so a refusal left from an earlier row would satisfy
    // the search below.
    messages.clear();
    EXPECT_EQ(elf32_arm_info_to_howto(nullptr, &reloc, &rela), r.ok) << r.type;
    if (!r.ok) {
      EXPECT_EQ(reloc.howto, nullptr) << r.type;
      EXPECT_NE(messages.find("unsupported relocation type"), std::string::npos) << r.type;
      continue;
    }
    ASSERT_NE(reloc.howto, nullptr) << r.type;
    EXPECT_EQ(reloc.howto->type, r.type);
    EXPECT_EQ(reloc.howto->name != nullptr, r.named) << r.type;
  }
}

TEST(ArmHowto, FieldsOfRows) {
  // The size field is a code, not a byte count: 0 for ABS8, 1 for the 16-bit Thumb branches, 2 for
  // 32-bit fields and 3 for NONE. It cannot be derived from bitsize either, as LDR_PC_G0 pairs
  // code 0 with 32 bits. The masks mark scattered instruction bits: 0x2f8 is bit 9 and bits 3 to
  // 7, the six bits of JUMP6, and 0x7ff2fff has 11 bits in the upper halfword and 13 in the lower,
  // the 24 bits of THM_CALL.
  struct row {
    unsigned type;
    unsigned size, bitsize, rightshift, pc_relative;
    uint64_t mask;
  } rows[] = {
      {R_ARM_CALL, 2, 24, 2, 1, 0xffffff},       {R_ARM_THM_CALL, 2, 24, 1, 1, 0x7ff2fff},
      {R_ARM_THM_JUMP6, 1, 6, 1, 1, 0x2f8},       {R_ARM_THM_JUMP11, 1, 11, 1, 1, 0x7ff},
      {R_ARM_PREL31, 2, 31, 0, 1, 0x7fffffff},   {R_ARM_THM_MOVT_ABS, 2, 16, 0, 0, 0x40f70ff},
      {R_ARM_LDR_PC_G0, 0, 32, 0, 1, 0xffffffff}, {R_ARM_ABS8, 0, 8, 0, 0, 0xff},
      {R_ARM_NONE, 3, 0, 0, 0, 0},
  };
  for (const row &r : rows) {
    const olib_howto *h = elf32_arm_howto_from_type(r.type);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->size, r.size) << h->name;
    EXPECT_EQ(h->bitsize, r.bitsize) << h->name;
    EXPECT_EQ(h->rightshift, r.rightshift) << h->name;
    EXPECT_EQ(h->pc_relative, r.pc_relative) << h->name;
    EXPECT_EQ(h->dst_mask, r.mask) << h->name;
  }
  // JUMP6 belongs to the compare-and-branch instructions, which only reach forwards, so its offset
  // is checked as an unsigned value.
  EXPECT_EQ(elf32_arm_howto_from_type(R_ARM_THM_JUMP6)->complain_on_overflow, complain_overflow_unsigned);
}

TEST(ArmAttributes, CpuArchCombine) {
  quiet_errors quiet;
  // Each side is an architecture number plus a secondary one, with -1 for no secondary; a result
  // of -1 means the two cannot be merged. The result may be neither input: 7 with 8 gives 10, the
  // first architecture that covers both. The pair 2 and 11 is accepted in either order and is
  // treated inside the merge as one further architecture, number 22, which is why that conflict
  // reads 22/15. A plain 22 as input is still unknown.
  struct row {
    const char *what;
    int old_arch, old_secondary, new_arch, new_secondary;
    int result, secondary;
    const char *message;
  } rows[] = {
      {"v6KZ with v6T2", 7, -1, 8, -1, 10, -1, ""},
      {"v6K with v6KZ", 9, -1, 7, -1, 7, -1, ""},
      {"v5TE with v4T", 4, -1, 2, -1, 4, -1, ""},
      {"v4T with v6-M", 2, -1, 11, -1, 9, -1, ""},
      {"v4T+v6-M with v4T+v6-M", 2, 11, 11, 2, 2, 11, ""},
      {"v6-M+v4T with v4T", 11, 2, 2, -1, 2, -1, ""},
      {"v4T+v6-M with v7", 2, 11, 10, -1, 10, -1, ""},
      {"v4T+v6-M with v6-M", 2, 11, 11, -1, 11, -1, ""},
      {"v4T+v6-M with v8-R", 2, 11, 15, -1, -1, -1, "conflicting CPU architectures 22/15"},
      {"v6-M with v4", 11, -1, 1, -1, -1, -1, "conflicting CPU architectures 11/1"},
      {"v8-M baseline with v7", 16, -1, 10, -1, -1, -1, "conflicting CPU architectures 16/10"},
      {"v8 with v8-R", 14, -1, 15, -1, 14, -1, ""},
      {"v8.1-M with v7E-M", 21, -1, 13, -1, 21, -1, ""},
      {"v8.1-M with v8-R", 21, -1, 15, -1, -1, -1, "conflicting"},
      {"unused value 19", 19, -1, 19, -1, -1, -1, "conflicting"},
      {"unknown 22", 22, -1, 10, -1, -1, -1, "unknown CPU architecture"},
      {"v7 with v7", 10, -1, 10, -1, 10, -1, ""},
  };
  for (const row &r : rows) {
    messages.clear();
    // The secondary architecture is passed by address, carrying the old value in and the merged
    // one out, so each row works on its own copy.
    int secondary = r.old_secondary;
    EXPECT_EQ(tag_cpu_arch_combine(nullptr, r.old_arch, &secondary, r.new_arch, r.new_secondary), r.result)
        << r.what;
    // After a conflict the secondary value has no meaning, so only successful merges check it.
    if (r.result != -1) {
      EXPECT_EQ(secondary, r.secondary) << r.what;
    }
    // Rows that name no message also require silence, so a merge that succeeds but warns fails
    // here.
    if (*r.message)
      EXPECT_NE(messages.find(r.message), std::string::npos) << r.what << ": " << messages;
    else
      EXPECT_EQ(messages, "") << r.what;
  }
}

TEST(ArmAttributes, Hooks) {
  quiet_errors quiet;
  // The argument type tells the attribute parser what follows a tag: an integer, a string, or for
  // Tag_compatibility both, one after the other. A wrong answer would put the parser out of step
  // for the rest of the section.
  EXPECT_EQ(elf32_arm_obj_attrs_arg_type(Tag_compatibility), ATTR_TYPE_FLAG_INT_VAL | ATTR_TYPE_FLAG_STR_VAL);
  EXPECT_EQ(elf32_arm_obj_attrs_arg_type(Tag_nodefaults), ATTR_TYPE_FLAG_INT_VAL | ATTR_TYPE_FLAG_NO_DEFAULT);
  EXPECT_EQ(elf32_arm_obj_attrs_arg_type(Tag_CPU_name), ATTR_TYPE_FLAG_STR_VAL);
  EXPECT_EQ(elf32_arm_obj_attrs_arg_type(Tag_CPU_arch), ATTR_TYPE_FLAG_INT_VAL);
  EXPECT_EQ(elf32_arm_obj_attrs_arg_type(Tag_also_compatible_with), ATTR_TYPE_FLAG_STR_VAL);
  EXPECT_EQ(elf32_arm_obj_attrs_arg_type(Tag_DIV_use), ATTR_TYPE_FLAG_INT_VAL);
  // The order hook maps an output position to the tag written there. Tag 67 comes first and 64
  // second, so the tags from 2 to 63 move up by two places (index 4 gives 2, index 65 gives 63).
  // Past the gap left by 64 the shift is one (66 gives 65, 67 gives 66), and from 68 on the
  // position equals the tag.
  struct order_row {
    int index, tag;
  } order[] = {{2, 67}, {3, 64}, {4, 2}, {65, 63}, {66, 65}, {67, 66}, {68, 68}, {70, 70}};
  for (const order_row &o : order) EXPECT_EQ(elf32_arm_obj_attrs_order(o.index), o.tag) << o.index;
  // Whether an unknown tag may be ignored depends on the tag modulo 128: below 64 it is mandatory
  // and fails, otherwise it only draws a warning. So 198 counts as 70 and passes, 40 fails, 127
  // passes, and 128 counts as 0 and fails.
  EXPECT_TRUE(elf32_arm_obj_attrs_handle_unknown(nullptr, 198));
  EXPECT_NE(messages.find("warning: "), std::string::npos);
  messages.clear();
  EXPECT_FALSE(elf32_arm_obj_attrs_handle_unknown(nullptr, 40));
  EXPECT_NE(messages.find("unknown mandatory EABI object attribute 40"), std::string::npos);
  EXPECT_TRUE(elf32_arm_obj_attrs_handle_unknown(nullptr, 127));
  EXPECT_FALSE(elf32_arm_obj_attrs_handle_unknown(nullptr, 128));
}

// An ARM object holding one attribute section with the given bytes, opened
// again; an attribute section that cannot be trusted makes the ARM vector
// refuse the object.
struct attribute_object {
  std::string path = temp_path("unit_arm_attrs.o");
  olib *obj = nullptr;
  bool recognised = false;
  explicit attribute_object(const std::string &bytes, const char *target = "elf32-littlearm") {
    olib_init();
    olib *out = olib_openw(path.c_str(), target);
    olib_set_format(out, olib_object);
    out->target->set_arch_mach(out, olib_arch_arm, 0);
    olib_section *sec = olib_make_section_with_flags(out, ".ARM.attributes", SEC_READONLY | SEC_HAS_CONTENTS);
    // The type is put straight into the section header because the bytes go in as plain contents,
    // which lets a test store malformed attributes that an attribute writer would not produce.
    elf_section_data_of(sec)->this_hdr.sh_type = SHT_ARM_ATTRIBUTES;
    olib_set_section_size(sec, bytes.size());
    olib_set_section_contents(out, sec, bytes.data(), 0, bytes.size());
    // Closing completes the file, so it has to come before the same path is opened for reading.
    olib_close(out);
    obj = olib_openr(path.c_str(), target);
    // The ARM vector refuses the object; the generic ELF vector may still
    // read it, without ARM meaning.
    recognised = obj && olib_check_format(obj, olib_object) && obj->target == &arm_elf32_le_vec;
  }
  ~attribute_object() {
    // The open may have failed and left a null handle. The handle is closed before its file is
    // removed.
    if (obj) olib_close(obj);
    std::remove(path.c_str());
  }
};

// The braces select the initializer-list constructor, so zero bytes stay in the string: le32(9) is
// the four bytes 09 00 00 00. Each char conversion keeps only the low byte of the shifted value.
std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

TEST(ArmAttributes, LengthsWithinTheSection) {
  // Tag_CPU_arch 10 (v7), Tag_CPU_arch_profile 'A' in a file sub-subsection.
  const std::string body = std::string("aeabi\0", 6) + "\x01" + le32(9) + "\x06\x0a\x07\x41";
  // Lengths count their own bytes. The sub-subsection's 9 is one tag byte, four length bytes and
  // four attribute bytes; with the six-byte vendor name the body is 15 bytes, so the vendor length
  // is 4 + 15 = 19. The format byte 'A' lies outside that length, making 20 bytes in all.
  const std::string good = "A" + le32(4 + uint32_t(body.size())) + body;
  // Not every odd section is refused. An unknown format byte stops the reader before it uses the
  // huge length behind it, and a zero vendor length ends the walk at once. Both leave the object
  // recognised with no attributes, so the architecture reads as 0.
  struct row {
    const char *what;
    std::string bytes;
    bool recognised;
    unsigned arch;
  } rows[] = {
      {"well formed", good, true, 10},
      {"vendor length one past the end", "A" + le32(5 + uint32_t(body.size())) + body, false, 0},
      {"vendor length far past the end", "A" + le32(0x7fffffff) + body, false, 0},
      {"sub-subsection past its vendor", "A" + le32(4 + uint32_t(body.size())) + std::string("aeabi\0", 6) + "\x01" +
                                             le32(10) + "\x06\x0a\x07\x41",
       false, 0},
      {"sub-subsection header cut", "A" + le32(4 + 6 + 3) + std::string("aeabi\0", 6) + "\x01\x09\x00", false, 0},
      {"not the known format", "B" + le32(0x7fffffff), true, 0},
      {"zero vendor length ends the walk", "A" + le32(0) + body, true, 0},
  };
  for (const row &r : rows) {
    quiet_errors quiet;
    attribute_object in(r.bytes);
    EXPECT_EQ(in.recognised, r.recognised) << r.what << ": " << messages;
    if (!r.recognised) {
      EXPECT_NE(messages.find("runs past its end"), std::string::npos) << r.what << ": " << messages;
      // A refused object may have no handle, or one that another vector reads, so its ARM
      // attributes must not be queried.
      continue;
    }
    EXPECT_EQ(olib_elf_get_obj_attr_int(in.obj, OBJ_ATTR_PROC, Tag_CPU_arch), r.arch) << r.what;
    // The object was written with machine number 0, so the machine seen here comes from the
    // attributes: architecture 10 selects v7, and a section that yields no architecture falls back
    // to 3M.
    EXPECT_EQ(in.obj->arch_info->mach, r.arch == 10 ? olib_mach_arm_7 : olib_mach_arm_3M) << r.what;
  }
}

// An ARM object opened for writing, removed again.
struct arm_output {
  std::string path;
  olib *obj;
  explicit arm_output(const char *name) : path(temp_path(name)) {
    olib_init();
    obj = olib_openw(path.c_str(), "elf32-littlearm");
    olib_set_format(obj, olib_object);
  }
  ~arm_output() {
    // Closing an output handle still writes to its path, so the file can only be removed
    // afterwards.
    olib_close(obj);
    std::remove(path.c_str());
  }
};

TEST(ArmObjects, CopyPrivateData) {
  // The compatibility checks apply only when the output already has flags and is not an EABI
  // object. A difference in APCS-26 or float passing refuses the copy, while interworking and PIC
  // are dropped from the result when the two sides differ: 0x220 copied to a plain output leaves
  // 0x200. Only losing interworking that the output had draws the warning. In the first row
  // out_flags is never applied.
  struct row {
    const char *what;
    bool out_set;
    unsigned out_flags, in_flags;
    bool ok;
    unsigned result;
    bool warned;
  } rows[] = {
      {"output flags not set", false, 0x4, 0x05000400, true, 0x05000400, false},
      {"EABI output takes anything", true, 0x05000000, 0x4, true, 0x4, false},
      {"interworking output, plain input", true, 0x4, 0x0, true, 0x0, true},
      {"plain output, interworking input", true, 0x0, 0x4, true, 0x0, false},
      {"PIC difference cleared silently", true, 0x0, 0x20 | 0x200, true, 0x200, false},
      {"APCS-26 differs", true, 0x0, 0x8, false, 0, false},
      {"floats in registers differ", true, 0x10, 0x0, false, 0, false},
  };
  for (const row &r : rows) {
    quiet_errors quiet;
    arm_output in("unit_arm_copy_in.o"), out("unit_arm_copy_out.o");
    elf_elfheader(in.obj)->e_flags = r.in_flags;
    // Going through the hook, rather than storing e_flags directly, also marks the output's flags
    // as set, which is what turns the checks on.
    if (r.out_set) out.obj->target->set_private_flags(out.obj, r.out_flags);
    EXPECT_EQ(out.obj->target->copy_private_olib_data(in.obj, out.obj), r.ok) << r.what;
    if (r.ok) {
      EXPECT_EQ(elf_elfheader(out.obj)->e_flags, r.result) << r.what;
      // Holds for the first row too, so a successful copy itself marks the flags as set.
      EXPECT_TRUE(elf_tdata(out.obj)->o->flags_init) << r.what;
    }
    EXPECT_EQ(messages.find("warning: clearing the interworking flag of") != std::string::npos, r.warned)
        << r.what << ": " << messages;
  }
}

TEST(ArmObjects, CopySpecialSectionFields) {
  arm_output in("unit_arm_special_in.o"), out("unit_arm_special_out.o");
  auto copy = get_elf_backend_data(out.obj)->elf_backend_copy_special_section_fields;
  // Output headers: null, data, code (in a group), code, unwind index.
  elf_internal_shdr h[5] = {};
  elf_internal_shdr *table[5] = {&h[0], &h[1], &h[2], &h[3], &h[4]};
  h[1].sh_type = SHT_PROGBITS;
  h[1].sh_flags = SHF_ALLOC | SHF_WRITE;
  h[2].sh_type = h[3].sh_type = SHT_PROGBITS;
  h[2].sh_flags = SHF_ALLOC | SHF_EXECINSTR;
  h[3].sh_flags = SHF_ALLOC | SHF_EXECINSTR | SHF_GROUP;
  h[4].sh_type = SHT_ARM_EXIDX;
  h[4].sh_flags = SHF_WRITE;
  // The link information and the write flag are stale values planted to show that the hook
  // replaces them rather than adding to them.
  h[4].sh_info = 7;
  // The handle only borrows this array from the stack; it is detached again at the end of the
  // test, before the handle is closed.
  elf_tdata(out.obj)->elf_sect_ptr = table;
  elf_tdata(out.obj)->num_elf_sections = 5;
  // No linked input section: the nearest code section before it, with its group.
  EXPECT_TRUE(copy(in.obj, out.obj, nullptr, &h[4]));
  // The search runs backwards from the index section at 4 and stops at h[3], the closer of the two
  // code sections. The group flag expected next is taken from that header.
  EXPECT_EQ(h[4].sh_link, 3u);
  EXPECT_EQ(h[4].sh_flags, SHF_ALLOC | SHF_LINK_ORDER | SHF_GROUP);
  EXPECT_EQ(h[4].sh_info, 0u);
  // Only a data section before it: left to the generic copy.
  h[3] = h[4];
  // The copied header still holds the link found above, so it is cleared before the next call.
  h[3].sh_link = 0;
  elf_tdata(out.obj)->num_elf_sections = 4;
  // Without the execute flag h[2] no longer counts as code, which leaves nothing for the search to
  // find.
  h[2].sh_flags = SHF_ALLOC;
  EXPECT_FALSE(copy(in.obj, out.obj, nullptr, &h[3]));
  // A false return does not mean the header is untouched: the flags are already rewritten, and the
  // group flag that came with the copied header is gone because no code section supplied it.
  EXPECT_EQ(h[3].sh_flags, SHF_ALLOC | SHF_LINK_ORDER);
  // A pre-emption map gets its flags forced to SHF_ALLOC, yet the hook still returns false so that
  // the generic copy handles the remaining fields.
  h[1].sh_type = SHT_ARM_PREEMPTMAP;
  h[1].sh_flags = SHF_WRITE;
  EXPECT_FALSE(copy(in.obj, out.obj, nullptr, &h[1]));
  EXPECT_EQ(h[1].sh_flags, SHF_ALLOC);
  // An ordinary section passes through with its flags unchanged.
  h[2].sh_type = SHT_PROGBITS;
  EXPECT_FALSE(copy(in.obj, out.obj, nullptr, &h[2]));
  EXPECT_EQ(h[2].sh_flags, SHF_ALLOC);
  // The headers live in this function's frame, so the handle must drop them before its destructor
  // closes it.
  elf_tdata(out.obj)->elf_sect_ptr = nullptr;
  elf_tdata(out.obj)->num_elf_sections = 0;
}

// The generic copy of an object's private data sets the link fields of an
// output unwind-index header through the ARM hook: the link names the
// output section of the code the input's index section described (not the
// code section just before the index), and sh_info is cleared.  An index
// section no input was copied into links to the code just before it.
TEST(ArmObjects, PrivateCopySetsUnwindIndexLinks) {
  quiet_errors quiet;
  const std::string in_path = temp_path("unit_arm_copy_exidx_in.o");
  const uint8_t code[8] = {0x1e, 0xff, 0x2f, 0xe1, 0x1e, 0xff, 0x2f, 0xe1};  // bx lr; bx lr
  const uint8_t index[8] = {0, 0, 0, 0, 1, 0, 0, 0};                        // cannot unwind
  {
    olib_init();
    olib *w = olib_openw(in_path.c_str(), "elf32-littlearm");
    ASSERT_TRUE(w && olib_set_format(w, olib_object));
    w->target->set_arch_mach(w, olib_arch_arm, 0);
    const uint32_t flags = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_READONLY;
    olib_section *text = olib_make_section_with_flags(w, ".text", flags | SEC_CODE);
    olib_section *exidx = olib_make_section_with_flags(w, ".ARM.exidx", flags);
    // Records which code the index describes, so that the written file has a section link for the
    // copy to translate later.
    elf_links_make(exidx)->linked_to = text;
    ASSERT_TRUE(olib_set_section_size(text, sizeof code) && olib_set_section_size(exidx, sizeof index));
    ASSERT_TRUE(olib_set_section_contents(w, text, code, 0, sizeof code));
    ASSERT_TRUE(olib_set_section_contents(w, exidx, index, 0, sizeof index));
    ASSERT_TRUE(olib_close(w));
  }
  olib *in = olib_openr(in_path.c_str(), "elf32-littlearm");
  ASSERT_TRUE(in && olib_check_format(in, olib_object));
  olib_section *in_text = olib_get_section_by_name(in, ".text");
  olib_section *in_exidx = olib_get_section_by_name(in, ".ARM.exidx");
  ASSERT_TRUE(in_text && in_exidx);
  // Nothing above set this type; it comes from the back end, and the ARM hook depends on it.
  ASSERT_EQ(elf_section_data_of(in_exidx)->this_hdr.sh_type, SHT_ARM_EXIDX);

  arm_output out("unit_arm_copy_exidx_out.o");
  const uint32_t flags = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_READONLY | SEC_CODE;
  olib_section *out_text = olib_make_section_with_flags(out.obj, ".text", flags);
  // This second code section lies between .text and the index, so the code described by the input
  // and the code nearest the index are different sections. Without it both rules would give the
  // same link.
  olib_section *out_more = olib_make_section_with_flags(out.obj, ".text.more", flags);
  olib_section *out_exidx = olib_make_section_with_flags(out.obj, ".ARM.exidx", flags & ~uint32_t(SEC_CODE));
  for (olib_section *s : {out_text, out_more}) ASSERT_TRUE(olib_set_section_size(s, sizeof code));
  ASSERT_TRUE(olib_set_section_size(out_exidx, sizeof index));
  // These pointers are the only tie between input and output sections, and the copy follows them
  // to turn the input's link into an output section number.
  in_text->output_section = out_text;
  in_exidx->output_section = out_exidx;
  // Numbering the output's sections makes its headers; nothing has told
  // the writer what the index section describes.
  ASSERT_TRUE(olib_set_section_contents(out.obj, out_text, code, 0, sizeof code));
  EXPECT_NE(messages.find("warning: sh_link not set for section"), std::string::npos) << messages;
  messages.clear();
  elf_internal_shdr &hdr = elf_section_data_of(out_exidx)->this_hdr;
  ASSERT_EQ(hdr.sh_link, 0u);
  // A nonzero value, so that the check for 0 after the copy proves the hook cleared it.
  hdr.sh_info = 9;
  ASSERT_TRUE(out.obj->target->copy_private_olib_data(in, out.obj));
  EXPECT_EQ(hdr.sh_link, unsigned(elf_section_index(out_text)));
  EXPECT_EQ(hdr.sh_info, 0u);
  EXPECT_EQ(hdr.sh_flags, SHF_ALLOC | SHF_LINK_ORDER);
  EXPECT_EQ(messages, "");
  // With the input's index section elsewhere, the nearest code section
  // before the index.
  in_exidx->output_section = nullptr;
  // Reset so that the second result owes nothing to the link set by the first copy.
  hdr.sh_link = 0;
  ASSERT_TRUE(out.obj->target->copy_private_olib_data(in, out.obj));
  EXPECT_EQ(hdr.sh_link, unsigned(elf_section_index(out_more)));
  olib_close(in);
  std::remove(in_path.c_str());
}

TEST(ArmObjects, AddSymbolHookWantsAnArmLink) {
  arm_output out("unit_arm_addsym.o");
  auto hook = elf_hook_as<elf_add_symbol_hook_fn>(get_elf_backend_data(out.obj)->elf_add_symbol_hook);
  ASSERT_NE(hook, nullptr);
  elf_internal_sym sym = {};
  const char *name = "f";
  uint32_t flags = 0;
  olib_section *sec = nullptr;
  uint64_t value = 0;
  olib_link_info info = {};
  // A generic table stands for a link whose output is not ARM ELF. The hook must notice this and
  // return false before it treats the table as its own type.
  info.hash = _olib_generic_link_hash_table_create(out.obj);
  ASSERT_NE(info.hash, nullptr);
  EXPECT_FALSE(hook(out.obj, &info, &sym, &name, &flags, &sec, &value));
  // The first table is released before the pointer is overwritten, as nothing else here would free
  // it.
  info.hash->hash_table_free(out.obj);
  info.hash = out.obj->target->link_hash_table_create(out.obj);
  ASSERT_NE(info.hash, nullptr);
  EXPECT_TRUE(hook(out.obj, &info, &sym, &name, &flags, &sec, &value));
  info.hash->hash_table_free(out.obj);
}

// A symbol that becomes an indirection hands its ARM PLT counts, and its
// TLS kind when the real symbol has no GOT references, to the real one.
TEST(ArmObjects, CopyIndirectSymbolMovesArmCounts) {
  arm_output out("unit_arm_indirect.o");
  auto copy = elf_hook_as<elf_copy_indirect_symbol_fn>(get_elf_backend_data(out.obj)->elf_backend_copy_indirect_symbol);
  ASSERT_NE(copy, nullptr);
  for (bool dir_has_got : {false, true}) {
    olib_link_info info = {};
    info.hash = out.obj->target->link_hash_table_create(out.obj);
    ASSERT_NE(info.hash, nullptr);
    auto *table = reinterpret_cast<elf_link_hash_table *>(info.hash);
    elf_link_hash_entry *dir = elf_link_hash_lookup(table, "f@@V1", true, false, false);
    elf_link_hash_entry *ind = elf_link_hash_lookup(table, "f", true, false, false);
    ASSERT_TRUE(dir && ind);
    elf32_arm_link_hash_entry *edir = elf32_arm_entry(dir), *eind = elf32_arm_entry(ind);
    // The three counts differ so that a mix-up between fields would show. Added to the real
    // symbol's 1, 0 and 0 they give 3, 3 and 4.
    eind->plt_thumb_refcount = 2;
    eind->plt_maybe_thumb_refcount = 3;
    eind->plt_noncall_refcount = 4;
    eind->tls_type = GOT_TLS_IE;
    // The indirect symbol has a GOT reference in both rounds. Were it added to the real symbol's
    // count before the hook looked at that count, the real symbol would wrongly seem to have
    // references of its own.
    ind->got.refcount = 1;
    edir->plt_thumb_refcount = 1;
    edir->tls_type = dir_has_got ? GOT_NORMAL : GOT_UNKNOWN;
    dir->got.refcount = dir_has_got ? 1 : 0;
    ind->root.type = olib_link_hash_indirect;
    ind->root.u.i.link = &dir->root;
    copy(&info, dir, ind);
    SCOPED_TRACE(dir_has_got ? "real symbol with GOT references" : "real symbol without");
    EXPECT_EQ(edir->plt_thumb_refcount, 3);
    EXPECT_EQ(edir->plt_maybe_thumb_refcount, 3);
    EXPECT_EQ(edir->plt_noncall_refcount, 4u);
    // The counts are moved, not copied: left in place, the same PLT references would be counted
    // for both symbols.
    EXPECT_EQ(eind->plt_thumb_refcount + eind->plt_maybe_thumb_refcount, 0);
    EXPECT_EQ(eind->plt_noncall_refcount, 0u);
    // With GOT references of its own the real symbol keeps its kind and the indirect one keeps
    // GOT_TLS_IE. Without them the kind moves across and the indirect symbol falls back to
    // GOT_UNKNOWN.
    EXPECT_EQ(edir->tls_type, dir_has_got ? GOT_NORMAL : GOT_TLS_IE);
    EXPECT_EQ(eind->tls_type, dir_has_got ? GOT_TLS_IE : GOT_UNKNOWN);
    info.hash->hash_table_free(out.obj);
  }
}

}  // namespace
