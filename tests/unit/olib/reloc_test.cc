// Relocation howtos: overflow checks in every mode, field access of every
// size in both byte orders, and the perform, install, final-link and clear
// routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "test_util.h"

namespace {

using olib_test::bare_handle;

// Builds a howto from a zeroed value, so fields it does not set, such as special_function, stay
// empty until a test fills them in. The size argument is a code and not a byte count: codes 0 to 5
// stand for 1, 2, 4, 0, 8 and 3 bytes, as the FieldAccess test checks.
constexpr olib_howto make_howto(unsigned size, unsigned bitsize, complain_overflow mode, uint64_t mask,
                                unsigned rightshift = 0, bool pcrel = false, bool partial = false) {
  olib_howto h{};
  h.type = 1;
  h.size = size;
  h.bitsize = bitsize;
  h.rightshift = rightshift;
  h.complain_on_overflow = mode;
  h.pc_relative = pcrel;
  h.partial_inplace = partial;
  // Follows pc_relative, so the field's own offset is subtracted along with the section address. A
  // field at offset 8 of a section at 0x1000 is then measured from 0x1008.
  h.pcrel_offset = pcrel;
  // Picks the bits of the old field that count as an addend. With a zero mask the previous
  // contents add nothing, so a test can patch the same place twice and get the same value.
  h.src_mask = partial ? mask : 0;
  h.dst_mask = mask;
  h.name = "TEST";
  return h;
}

// Sweeps values across both edges of an 8-bit field in three modes. The bitfield mode accepts a
// value whose bits above the field are uniformly zero or one: 255 is 0xff and -256 is ...ff00, but
// -257 is ...feff, with a clear bit among the ones, and overflows.
TEST(Overflow, EightBitFieldRanges) {
  const struct {
    complain_overflow mode;
    int64_t lowest_ok;
    int64_t highest_ok;
  } modes[] = {
      {complain_overflow_bitfield, -256, 255},
      {complain_overflow_signed, -128, 127},
      {complain_overflow_unsigned, 0, 255},
  };
  for (unsigned addrsize : {32u, 64u}) {
    for (const auto &m : modes) {
      for (int64_t v = -300; v <= 300; v++) {
        const bool ok = v >= m.lowest_ok && v <= m.highest_ok;
        // The cast turns a negative value into its 64-bit two's complement form, so with 32
        // address bits the check also has to cope with set bits above the address width.
        EXPECT_EQ(olib_check_overflow(m.mode, 8, 0, addrsize, static_cast<uint64_t>(v)),
                  ok ? olib_reloc_ok : olib_reloc_overflow)
            << "mode " << m.mode << " value " << v << " address bits " << addrsize;
      }
    }
  }
  // The value needs 33 bits and the field has 8, so a status of ok shows that this mode skips the
  // range check altogether.
  EXPECT_EQ(olib_check_overflow(complain_overflow_dont, 8, 0, 64, 0x123456789), olib_reloc_ok);
}

// The range applies after the right shift. For a signed 26-bit field shifted by 2, the lowest byte
// distance is -(1 << 27), which becomes -(1 << 25); the distance 1 << 27 becomes 1 << 25, one more
// than the field holds. Values are also cut to the address size first: at 32 bits 0xffff8000 means
// -32768 and fits 16 signed bits, while 0xffff7fff means -32769 and does not.
TEST(Overflow, ShiftedAndFullWidthFields) {
  const struct {
    const char *name;
    complain_overflow mode;
    unsigned bitsize, rightshift, addrsize;
    uint64_t value;
    olib_reloc_status expected;
  } rows[] = {
      {"26-bit branch in range", complain_overflow_signed, 26, 2, 64, uint64_t(-(int64_t(1) << 27)), olib_reloc_ok},
      {"26-bit branch too far back", complain_overflow_signed, 26, 2, 64, uint64_t(-(int64_t(1) << 27) - 4),
       olib_reloc_overflow},
      {"26-bit branch too far ahead", complain_overflow_signed, 26, 2, 64, uint64_t(1) << 27, olib_reloc_overflow},
      {"64-bit field takes anything", complain_overflow_signed, 64, 0, 64, ~uint64_t{0}, olib_reloc_ok},
      {"32-bit unsigned top", complain_overflow_unsigned, 32, 0, 64, 0xffffffff, olib_reloc_ok},
      {"32-bit unsigned past top", complain_overflow_unsigned, 32, 0, 64, 0x100000000, olib_reloc_overflow},
      {"32-bit bitfield wraps in a 32-bit space", complain_overflow_bitfield, 32, 0, 32, 0xffffffff80000000,
       olib_reloc_ok},
      {"16-bit signed at 32-bit addresses", complain_overflow_signed, 16, 0, 32, 0xffff8000, olib_reloc_ok},
      {"16-bit signed one below", complain_overflow_signed, 16, 0, 32, 0xffff7fff, olib_reloc_overflow},
  };
  for (const auto &row : rows)
    EXPECT_EQ(olib_check_overflow(row.mode, row.bitsize, row.rightshift, row.addrsize, row.value), row.expected)
        << row.name;
}

// Writes 0x1122334455667788 through each size code, so the bytes found in the buffer show both the
// width and the byte order. A 16-bit field keeps the low half-word 0x7788, stored as 88 77 in
// little-endian and 77 88 in big-endian order.
TEST(FieldAccess, EverySizeInBothByteOrders) {
  const struct {
    const char *name;
    const olib_target *target;
    unsigned size;
    uint64_t mask;
    std::vector<uint8_t> expected;
  } rows[] = {
      {"byte", &elf64_le_vec, 0, 0xff, {0x88, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}},
      {"16 LE", &elf64_le_vec, 1, 0xffff, {0x88, 0x77, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}},
      {"16 BE", &elf64_be_vec, 1, 0xffff, {0x77, 0x88, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}},
      {"24 LE", &elf64_le_vec, 5, 0xffffff, {0x88, 0x77, 0x66, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}},
      {"24 BE", &elf64_be_vec, 5, 0xffffff, {0x66, 0x77, 0x88, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}},
      {"32 LE", &elf64_le_vec, 2, 0xffffffff, {0x88, 0x77, 0x66, 0x55, 0xee, 0xee, 0xee, 0xee, 0xee}},
      {"32 BE", &elf64_be_vec, 2, 0xffffffff, {0x55, 0x66, 0x77, 0x88, 0xee, 0xee, 0xee, 0xee, 0xee}},
      {"64 LE", &elf64_le_vec, 4, ~uint64_t{0}, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xee}},
      {"64 BE", &elf64_be_vec, 4, ~uint64_t{0}, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xee}},
      {"no field", &elf64_le_vec, 3, ~uint64_t{0}, {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}},
  };
  for (const auto &row : rows) {
    bare_handle h(row.target, &olib_aarch64_arch);
    const olib_howto howto = make_howto(row.size, 64, complain_overflow_dont, row.mask);
    // Nine bytes leave at least one guard byte after the widest field, and 0xee is not a byte of
    // the written value, so a stray write shows.
    std::vector<uint8_t> buf(9, 0xee);
    // The destination bits are replaced; nothing outside the field changes.
    EXPECT_EQ(_olib_relocate_contents(&howto, h.obj, 0x1122334455667788, buf.data()), olib_reloc_ok) << row.name;
    EXPECT_EQ(buf, row.expected) << row.name;
    // The vector maps size code to byte count by position; code 3 is the howto without a field and
    // code 5 the 24-bit one.
    EXPECT_EQ(olib_get_reloc_size(&howto), std::vector<unsigned>({1, 2, 4, 0, 8, 3})[row.size]) << row.name;
  }
}

// Code 6 is past the last valid size code and ends the process with status 1. EXPECT_EXIT runs the
// statement in a child process, so the test program itself goes on, and matches the function name
// against the child's error output. For the relocation the name is read_reloc: it stops while
// reading the old field, before anything is written.
TEST(FieldAccess, InvalidSizeCodesStop) {
  bare_handle h(&elf64_le_vec);
  const olib_howto bad = make_howto(6, 8, complain_overflow_dont, 0xff);
  uint8_t buf[8] = {};
  EXPECT_EXIT(olib_get_reloc_size(&bad), ::testing::ExitedWithCode(1), "olib_get_reloc_size");
  EXPECT_EXIT(_olib_relocate_contents(&bad, h.obj, 0, buf), ::testing::ExitedWithCode(1), "read_reloc");
}

// With a partial-in-place howto the old byte is an addend, and the range check covers the sum. In
// signed mode 0xff counts as -1, so -1 + 127 = 126 (0x7e) fits, whereas 1 + 127 = 128 overflows.
// The truncated sum is stored even on overflow: unsigned 1 + 255 leaves 0x00.
TEST(RelocateContents, OverflowModesWithInPlaceAddends) {
  const struct {
    const char *name;
    complain_overflow mode;
    uint8_t existing;
    uint64_t value;
    olib_reloc_status expected;
    uint8_t result;
  } rows[] = {
      {"signed fits", complain_overflow_signed, 0x00, 127, olib_reloc_ok, 0x7f},
      {"signed overflows, field still written", complain_overflow_signed, 0x00, 128, olib_reloc_overflow, 0x80},
      {"signed sum with negative addend", complain_overflow_signed, 0xff, 127, olib_reloc_ok, 0x7e},
      {"signed sum past the top", complain_overflow_signed, 0x01, 127, olib_reloc_overflow, 0x80},
      {"bitfield accepts 255", complain_overflow_bitfield, 0x00, 255, olib_reloc_ok, 0xff},
      {"bitfield refuses 256", complain_overflow_bitfield, 0x00, 256, olib_reloc_overflow, 0x00},
      {"unsigned accepts 255", complain_overflow_unsigned, 0x00, 255, olib_reloc_ok, 0xff},
      {"unsigned sum past 255", complain_overflow_unsigned, 0x01, 255, olib_reloc_overflow, 0x00},
      {"dont wraps silently", complain_overflow_dont, 0x00, 0x1ff, olib_reloc_ok, 0xff},
  };
  bare_handle h(&elf64_le_vec, &olib_aarch64_arch);
  for (const auto &row : rows) {
    const olib_howto howto = make_howto(0, 8, row.mode, 0xff, 0, false, true);
    uint8_t buf[1] = {row.existing};
    EXPECT_EQ(_olib_relocate_contents(&howto, h.obj, row.value, buf), row.expected) << row.name;
    EXPECT_EQ(buf[0], row.result) << row.name;
  }
}

// A 16-byte .text at 0x1000 and a symbol 0x10 into a .data at 0x2000, which gives the symbol the
// address 0x2010 used in the expected values below. The handle is declared first because the
// constructor body makes the sections in it.
struct reloc_fixture {
  bare_handle h{&elf64_le_vec, &olib_aarch64_arch};
  olib_section *text;
  olib_section *data;
  olib_symbol sym{};
  // Relocation records refer to a symbol through a pointer to its pointer. This one points into
  // the fixture itself, so records from reloc() are valid while the fixture lives, and a copied
  // fixture would still refer to the original's symbol.
  olib_symbol *symp = &sym;
  uint8_t contents[16] = {};
  reloc_fixture() {
    h.obj->direction = read_direction;
    text = olib_make_section_with_flags(h.obj, ".text", SEC_CODE | SEC_HAS_CONTENTS);
    data = olib_make_section_with_flags(h.obj, ".data", SEC_DATA | SEC_HAS_CONTENTS);
    text->size = 16;
    // Each section is its own output section at offset zero, so its vma already is the final
    // address and no link step has to run first.
    text->output_section = text;
    text->vma = 0x1000;
    data->output_section = data;
    data->vma = 0x2000;
    sym.name = "target";
    sym.section = data;
    sym.value = 0x10;
    sym.flags = SYM_GLOBAL;
  }
  olib_reloc reloc(const olib_howto *howto, uint64_t address, int64_t addend) {
    return olib_reloc{&symp, address, addend, howto};
  }
};

// Without an output handle the final value is computed and stored. The absolute field gets 0x2000
// + 0x10 + 3 = 0x2013; the PC-relative one at offset 8 gets 0x2010 - (0x1000 + 8) = 0x1008.
TEST(PerformRelocation, AbsoluteAndPcRelativeFields) {
  reloc_fixture f;
  const olib_howto abs32 = make_howto(2, 32, complain_overflow_bitfield, 0xffffffff);
  olib_reloc r = f.reloc(&abs32, 4, 3);
  const char *err = nullptr;
  EXPECT_EQ(olib_perform_relocation(f.h.obj, &r, f.contents, f.text, nullptr, &err), olib_reloc_ok);
  EXPECT_EQ(olib_getl32(f.contents + 4), 0x2013u);
  const olib_howto pc32 = make_howto(2, 32, complain_overflow_signed, 0xffffffff, 0, true);
  r = f.reloc(&pc32, 8, 0);
  EXPECT_EQ(olib_perform_relocation(f.h.obj, &r, f.contents, f.text, nullptr, &err), olib_reloc_ok);
  EXPECT_EQ(olib_getl32(f.contents + 8), 0x2010u - 0x1008u);
}

// The whole field has to lie inside the section: four bytes at offset 12 end exactly at 16 and
// pass. Once rawsize is 8, the same four bytes at offset 8 are refused although size is still 16.
TEST(PerformRelocation, RangeAndUndefinedSymbols) {
  reloc_fixture f;
  const olib_howto abs32 = make_howto(2, 32, complain_overflow_dont, 0xffffffff);
  const char *err = nullptr;
  olib_reloc r = f.reloc(&abs32, 13, 0);  // field would end one byte past the end
  EXPECT_EQ(olib_perform_relocation(f.h.obj, &r, f.contents, f.text, nullptr, &err), olib_reloc_outofrange);
  r = f.reloc(&abs32, 12, 0);
  EXPECT_EQ(olib_perform_relocation(f.h.obj, &r, f.contents, f.text, nullptr, &err), olib_reloc_ok);
  f.text->rawsize = 8;  // the size before relaxation bounds an input
  r = f.reloc(&abs32, 8, 0);
  EXPECT_EQ(olib_perform_relocation(f.h.obj, &r, f.contents, f.text, nullptr, &err), olib_reloc_outofrange);
  f.text->rawsize = 0;

  f.sym.section = olib_und_section_ptr;
  // A zero value leaves the addend 0x44 as the whole result, which makes the patched field easy to
  // recognise.
  f.sym.value = 0;
  r = f.reloc(&abs32, 0, 0x44);
  EXPECT_EQ(olib_perform_relocation(f.h.obj, &r, f.contents, f.text, nullptr, &err), olib_reloc_undefined);
  EXPECT_EQ(olib_getl32(f.contents), 0x44u);  // patched all the same
  // This replaces SYM_GLOBAL instead of adding to it. An undefined weak symbol is legitimate and
  // counts as zero, so the same record now succeeds.
  f.sym.flags = SYM_WEAK;
  EXPECT_EQ(olib_perform_relocation(f.h.obj, &r, f.contents, f.text, nullptr, &err), olib_reloc_ok);
  // A record without a howto is reported as undefined even though the weak symbol alone was just
  // accepted.
  r.howto = nullptr;
  EXPECT_EQ(olib_perform_relocation(f.h.obj, &r, f.contents, f.text, nullptr, &err), olib_reloc_undefined);
}

// Passing an output handle asks for relocatable output, where the record is carried over instead
// of being resolved. Its address moves by the section's output offset, 4 + 0x20 = 0x24, and the
// addend becomes 0x10 + 5 = 0x15. The contents have to stay zero, or the addend would be counted
// twice later.
TEST(PerformRelocation, RelocatableOutputKeepsTheAddendInTheRecord) {
  reloc_fixture f;
  bare_handle out(&elf64_le_vec);
  f.text->output_offset = 0x20;
  const olib_howto rela = make_howto(2, 32, complain_overflow_dont, 0xffffffff);
  olib_reloc r = f.reloc(&rela, 4, 5);
  const char *err = nullptr;
  EXPECT_EQ(olib_perform_relocation(f.h.obj, &r, f.contents, f.text, out.obj, &err), olib_reloc_ok);
  EXPECT_EQ(r.addend, 0x15);  // symbol value + addend, no output address
  EXPECT_EQ(r.address, 0x24u);
  for (uint8_t b : f.contents) EXPECT_EQ(b, 0);
  // A partial-in-place howto writes the value into the contents instead.
  const olib_howto rel = make_howto(2, 32, complain_overflow_dont, 0xffffffff, 0, false, true);
  // The record is built anew before each call because the previous one changed its address and
  // addend. Here the addend includes the section address: 0x2000 + 0x10 + 5 = 0x2015.
  r = f.reloc(&rel, 0, 5);
  EXPECT_EQ(olib_perform_relocation(f.h.obj, &r, f.contents, f.text, out.obj, &err), olib_reloc_ok);
  EXPECT_EQ(r.addend, 0x2015);
  EXPECT_EQ(olib_getl32(f.contents), 0x2015u);
  // Against the absolute section only the address moves.
  f.sym.section = olib_abs_section_ptr;
  r = f.reloc(&rela, 4, 5);
  EXPECT_EQ(olib_perform_relocation(f.h.obj, &r, f.contents, f.text, out.obj, &err), olib_reloc_ok);
  EXPECT_EQ(r.address, 0x24u);
  EXPECT_EQ(r.addend, 5);
}

// The hook's status comes back unchanged and its message reaches the caller through the error
// pointer. The lambda captures nothing, which lets it convert to the plain function pointer the
// howto holds.
TEST(PerformRelocation, SpecialFunctionsDecideFirst) {
  reloc_fixture f;
  olib_howto howto = make_howto(2, 32, complain_overflow_dont, 0xffffffff);
  howto.special_function = [](olib *, olib_reloc *, olib_symbol *, void *, olib_section *, olib *,
                              const char **msg) {
    *msg = "no";
    return olib_reloc_dangerous;
  };
  olib_reloc r = f.reloc(&howto, 0, 0);
  const char *err = nullptr;
  EXPECT_EQ(olib_perform_relocation(f.h.obj, &r, f.contents, f.text, nullptr, &err), olib_reloc_dangerous);
  EXPECT_STREQ(err, "no");
}

TEST(InstallRelocation, WritesAtTheBufferOffset) {
  reloc_fixture f;
  f.h.obj->direction = write_direction;
  const olib_howto rel = make_howto(2, 32, complain_overflow_bitfield, 0xffffffff, 0, false, true);
  olib_reloc r = f.reloc(&rel, 8, 4);
  // Covers section offsets 4 to 11, so the record's address 8 lands at window + 4. Without taking
  // off the start offset the write would begin just past this buffer.
  uint8_t window[8] = {};
  const char *err = nullptr;
  // The buffer holds the section from offset 4 on.
  EXPECT_EQ(olib_install_relocation(f.h.obj, &r, window, 4, f.text, &err), olib_reloc_ok);
  EXPECT_EQ(olib_getl32(window + 4), 0x2014u);
  EXPECT_EQ(r.addend, 0x2014);
}

// The distance is 0x1104 - 0x1004 = 0x100 bytes, or 0x40 words after the shift by 2. The
// destination mask covers the low 26 bits, so the opcode bits in 0x14000000 survive. A distance of
// 1 << 27 is one word too far, and a field at offset 14 would end at 18 in a 16-byte section.
TEST(FinalLinkRelocate, PcRelativeBranch) {
  reloc_fixture f;
  // A 26-bit word-scaled branch field in the low bits of an instruction.
  olib_howto branch = make_howto(2, 26, complain_overflow_signed, 0x3ffffff, 2, true);
  olib_putl32(0x14000000, f.contents + 4);
  EXPECT_EQ(_olib_final_link_relocate(&branch, f.h.obj, f.text, f.contents, 4, 0x1000 + 4 + 0x100, 0),
            olib_reloc_ok);
  EXPECT_EQ(olib_getl32(f.contents + 4), 0x14000040u);
  EXPECT_EQ(_olib_final_link_relocate(&branch, f.h.obj, f.text, f.contents, 4, 0x1000 + 4 + (uint64_t{1} << 27), 0),
            olib_reloc_overflow);
  EXPECT_EQ(_olib_final_link_relocate(&branch, f.h.obj, f.text, f.contents, 14, 0, 0), olib_reloc_outofrange);
}

TEST(ClearContents, DebugRangesKeepAnOddValue) {
  reloc_fixture f;
  const olib_howto abs64 = make_howto(4, 64, complain_overflow_dont, ~uint64_t{0});
  std::memset(f.contents, 0xab, 16);
  EXPECT_EQ(_olib_clear_contents(&abs64, f.h.obj, f.text, f.contents, 0), olib_reloc_ok);
  EXPECT_EQ(olib_getl64(f.contents), 0u);
  // The howto and the section stay the same; the name alone changes what clearing writes. In a
  // DWARF range list a pair of zeros ends the list, so a cleared entry is set to 1 to keep later
  // entries reachable.
  olib_rename_section(f.text, ".debug_ranges");
  EXPECT_EQ(_olib_clear_contents(&abs64, f.h.obj, f.text, f.contents, 8), olib_reloc_ok);
  EXPECT_EQ(olib_getl64(f.contents + 8), 1u);
  // Eight bytes at offset 9 would end at 17, one past the section.
  EXPECT_EQ(_olib_clear_contents(&abs64, f.h.obj, f.text, f.contents, 9), olib_reloc_outofrange);
}

// The default lookup answers for the constructor code by the address width: a 32-bit handle gets a
// four-byte howto, the 64-bit aarch64 handle gets null. Other codes give null even on the 32-bit
// handle.
TEST(RelocLookup, DefaultConstructorHowto) {
  bare_handle narrow(&elf32_le_vec);
  bare_handle wide(&elf64_le_vec, &olib_aarch64_arch);
  const olib_howto *h = olib_default_reloc_type_lookup(narrow.obj, OLIB_RELOC_CTOR);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->name, "VRT32");
  EXPECT_EQ(h->size, 2u);
  EXPECT_EQ(h->bitsize, 32u);
  EXPECT_EQ(olib_default_reloc_type_lookup(wide.obj, OLIB_RELOC_CTOR), nullptr);
  EXPECT_EQ(olib_default_reloc_type_lookup(narrow.obj, OLIB_RELOC_32), nullptr);
  // Vectors without relocations refuse lookups.
  EXPECT_EQ(olib_reloc_type_lookup(narrow.obj, OLIB_RELOC_32), nullptr);
  EXPECT_EQ(olib_get_error(), olib_error_invalid_operation);
}

}  // namespace
