// Disassembler output tests: instruction text with aliases, conditions,
// notes and undefined words; data units chosen by mapping symbols; options
// and the help text.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "olib/elf/elf_olib.h"
#include "olib/olib.h"
#include "olib/targets.h"
#include "opcodes/aarch64-dis.h"

namespace {

// Printf-style sink for the disassembler: each call appends its text to the string behind the
// stream pointer, so the pieces of one instruction join up in call order.
int emit(void *stream, const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  static_cast<std::string *>(stream)->append(buf);
  return n;
}

// A little section image with its symbols, as a disassembling program would
// hand them over.
struct Image {
  olib_target target{};
  olib object{};
  olib_section section{};
  olib_section other_section{};
  std::vector<uint8_t> bytes;
  std::vector<elf_symbol_type> symbols;
  // Points into the elements of symbols, and the context points into this table in turn;
  // add_symbol renews both links after each insertion.
  std::vector<olib_symbol *> table;
  std::string out;
  std::vector<uint64_t> read_errors;
  // Must stay a direct member of Image, because the callbacks find their image from its address.
  disasm_context context{};

  // The object, the context and the symbols hold pointers to members of this same image, so an
  // Image has to be used where it was built and not copied or moved.
  explicit Image(uint32_t section_flags, std::vector<uint8_t> contents) : bytes(std::move(contents)) {
    target.flavour = olib_target_elf_flavour;
    object.target = &target;
    section.flags = section_flags;
    section.vma = 0x1000;
    other_section.flags = SEC_CODE;
    // Same address as the main section, so a symbol placed here differs from one in the main
    // section by its section pointer alone, not by its address.
    other_section.vma = 0x1000;
    symbols.reserve(16);
    context.emit_text = emit;
    context.emit_stream = &out;
    // 1 means little-endian and 0 big-endian.
    context.data_byte_order = 1;
    context.current_section = &section;
    context.read_bytes = read;
    context.report_read_error = read_error;
    context.print_target_address = print_target;
    // One past the last byte of the contents.
    context.region_end = 0x1000 + bytes.size();
  }

  // The offset counts from the start of the section. Symbols have to be added in ascending address
  // order, since print_at takes the last entry that qualifies. With no section given, the symbol
  // belongs to the main one.
  void add_symbol(const char *name, uint64_t offset, uint8_t elf_type = elfc::STT_NOTYPE, uint32_t flags = 0,
                  olib_section *in = nullptr) {
    elf_symbol_type s{};
    s.symbol.owner = &object;
    s.symbol.name = name;
    s.symbol.value = offset;
    s.symbol.flags = flags;
    s.symbol.section = in ? in : &section;
    // The symbol type is the low four bits of st_info, so storing it alone leaves the binding at
    // zero, which is local.
    s.internal_elf_sym.st_info = elf_type;
    symbols.push_back(s);
    // Rebuilt from the start because push_back may move the symbols, which would leave the earlier
    // pointers dangling.
    table.clear();
    for (elf_symbol_type &e : symbols) table.push_back(&e.symbol);
    context.symbol_table = table.data();
    context.symbol_total = int32_t(table.size());
  }

  // Prints the unit at section offset, with symbol_index the last symbol at
  // or before it, as a listing would.
  std::string print_at(uint64_t offset, int *size = nullptr) {
    // Each call returns its own text alone, not what earlier calls printed.
    out.clear();
    int index = -1;
    for (size_t i = 0; i < table.size(); ++i)
      if (table[i] && table[i]->value + table[i]->section->vma <= 0x1000 + offset) index = int(i);
    // When no symbol lies at or before the address, entry 0 is passed, so the disassembler may be
    // handed a symbol that starts later, or an empty table.
    context.symbol_index = index < 0 ? 0 : index;
    // The return value is the number of bytes the unit took, or -1 when they could not be read.
    const int n = print_insn_aarch64(0x1000 + offset, &context);
    if (size) *size = n;
    return out;
  }

  // The callbacks receive nothing but the context, so the enclosing Image is found by stepping
  // back over the member's offset. This holds just for a context that lives inside an Image.
  static Image *of(disasm_context *c) { return reinterpret_cast<Image *>(reinterpret_cast<char *>(c) - offsetof(Image, context)); }

  static int read(uint64_t address, uint8_t *buffer, unsigned length, disasm_context *c) {
    Image *self = of(c);
    // A read that is even partly outside the contents is refused as a whole: with two bytes at
    // 0x1000, a four-byte read would end at 0x1004, past 0x1002. The nonzero result signals the
    // failure.
    if (address < 0x1000 || address + length > 0x1000 + self->bytes.size()) return 5;
    std::memcpy(buffer, self->bytes.data() + (address - 0x1000), length);
    return 0;
  }
  static void read_error(int, uint64_t address, disasm_context *c) { of(c)->read_errors.push_back(address); }
  // The angle brackets show in the expected strings which addresses came through this callback
  // rather than as printed operands. Writing straight to out keeps them in order with the text
  // from emit.
  static void print_target(uint64_t address, disasm_context *c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "<0x%llx>", static_cast<unsigned long long>(address));
    of(c)->out += buf;
  }
};

// Lowest byte first, as AArch64 instructions are stored: 0xd503201f becomes 1f 20 03 d5.
std::vector<uint8_t> le_words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
  return out;
}

// Prints one word at address 4 of a code section with the given options.
std::string print_word(uint32_t word, const char *options = "aliases,no-notes") {
  // The zero word in front puts the tested word at 0x1004, so a branch back by one instruction
  // still has a target inside the image, 0x1000.
  Image image(SEC_CODE, le_words({0, word}));
  // Options outlive the image they were given to, so a test that changes them has to put the
  // defaults back before it ends.
  image.context.option_text = options;
  return image.print_at(4);
}

TEST(DisassemblerText, Instructions) {
  struct Case {
    // Branch targets count from 0x1004: 0x54000042 holds an offset of two words, which gives
    // 0x1004 + 8 = 0x100c.
    uint32_t word;
    // The row with no-aliasesX shows that extra characters after a known option name do not stop
    // it from taking effect: the row before it had aliases on, yet the word prints as hint.
    const char *options;
    const char *text;
  } cases[] = {
      {0x1a000000, "aliases", "adc\tw0, w0, w0"},
      {0xda1f03e0, "aliases", "ngc\tx0, xzr"},
      {0xda1f03e0, "no-aliases", "sbc\tx0, xzr, xzr"},
      {0xd503201f, "aliases", "nop"},
      {0xd503201f, "no-aliasesX", "hint\t#0x0"},
      {0x53017c20, "aliases", "lsr\tw0, w1, #1"},
      {0x32003fe0, "aliases", "orr\tw0, wzr, #0xffff"},
      {0x00200000, "aliases", ".inst\t0x00200000 ; NYI"},
      {0xffffffff, "aliases", ".inst\t0xffffffff ; undefined"},
      {0x36280000, "aliases", "tbz\tw0, #5, <0x1004>"},
      {0x54000001, "aliases", "b.ne\t<0x1004>  // b.any"},
      {0x54000042, "aliases", "b.cs\t<0x100c>  // b.hs, b.nlast"},
      {0x54ffffe0, "aliases", "b.eq\t<0x1000>  // b.none"},
  };
  for (const Case &c : cases) EXPECT_EQ(print_word(c.word, c.options), c.text) << std::hex << c.word;
  // Leave the process-wide settings as the other tests expect them.
  print_word(0, "aliases,no-notes");
}

// TBZ on a bit above 31 tests an X register; the row's qualifier sequences
// must let the decoder see that.
TEST(DisassemblerText, TestBitAbove31) {
  // The bit number is split: the top bit of the word supplies 32 and the five-bit field holds 8,
  // which makes 40.
  EXPECT_EQ(print_word(0xb6400000), "tbz\tx0, #40, <0x1004>");
}

TEST(DisassemblerText, UndefinedWordClearsResultKind) {
  Image image(SEC_CODE, le_words({0xffffffff}));
  // A stale value, as if left by an earlier instruction, which the undefined word must reset to
  // zero.
  image.context.result_kind = 7;
  EXPECT_EQ(image.print_at(0), ".inst\t0xffffffff ; undefined");
  EXPECT_EQ(image.context.result_kind, 0u);
  EXPECT_EQ(image.context.result_valid, 1);
  EXPECT_EQ(image.context.chunk_size, 4);
}

TEST(DisassemblerText, RelocatedWordShowsTargetsFromZero) {
  Image image(SEC_CODE, le_words({0, 0x94000002}));
  // With this flag the word's own address is left out of the target: an offset of two words gives
  // 8, where it would otherwise be 0x1004 + 8 = 0x100c.
  image.context.request_flags = DISASM_RELOC_WORD;
  EXPECT_EQ(image.print_at(4), "bl\t<0x8>");
  EXPECT_EQ(image.context.target_address, 8u);
}

TEST(DisassemblerText, OperandNotesFollowTheOption) {
  EXPECT_EQ(print_word(0xd5180000, "notes"), "msr\tmidr_el1, x0  // note: writing to a read-only register");
  EXPECT_EQ(print_word(0xd5180000, "no-notes"), "msr\tmidr_el1, x0");
  // Options are applied from left to right, so the last one wins.
  EXPECT_EQ(print_word(0xd5180000, "notes,no-notes"), "msr\tmidr_el1, x0");
  print_word(0, "aliases,no-notes");
}

// MOVPRFX z0, z1 followed by an ADD whose destination is another register:
// the pair is flagged, but only when notes are on.  Disabled while the
// MOVPRFX rows do not carry the constraint that opens a sequence.
TEST(DisassemblerText, MovprfxNotesFollowTheOption) {
  // NOP, then the MOVPRFX to z0, then an ADD whose destination is z2.
  const auto bytes = le_words({0xd503201f, 0x0420bc20, 0x04000442});
  for (bool notes : {true, false}) {
    Image image(SEC_CODE, bytes);
    image.context.option_text = notes ? "notes" : "no-notes";
    image.print_at(0);
    EXPECT_EQ(image.print_at(4), "movprfx\tz0, z1");
    const std::string add = image.print_at(8);
    // Compares the presence of a note with the option and leaves its wording open; the marker is
    // the same one that the operand notes use.
    EXPECT_EQ(add.find("  // note: ") != std::string::npos, notes) << add;
  }
  print_word(0, "aliases,no-notes");
}

TEST(DisassemblerText, ReadErrorsAreReported) {
  // Half an instruction: the four-byte fetch is refused, and the test expects no text, a size of
  // -1 and one report carrying the address of the unit.
  Image image(SEC_CODE, {0x1f, 0x20});
  int size = 0;
  EXPECT_EQ(image.print_at(0, &size), "");
  EXPECT_EQ(size, -1);
  ASSERT_EQ(image.read_errors.size(), 1u);
  EXPECT_EQ(image.read_errors[0], 0x1000u);
}

// ---------------------------------------------------------------------------
// Code and data.
// ---------------------------------------------------------------------------
TEST(DisassemblerData, DataSectionWithoutSymbolsPrintsWords) {
  Image image(SEC_DATA, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  int size = 0;
  EXPECT_EQ(image.print_at(0, &size), ".word\t0x04030201");
  EXPECT_EQ(size, 4);
  // Without symbols a data unit is four bytes even at an odd address, here the bytes 02 to 05.
  EXPECT_EQ(image.print_at(1, &size), ".word\t0x05040302");
  EXPECT_EQ(size, 4);
  image.context.data_byte_order = 0;
  EXPECT_EQ(image.print_at(0), ".word\t0x01020304");
  EXPECT_EQ(image.context.chunk_byte_order, 0);
  // Overrides the section's kind. The bytes are then read as the little-endian instruction
  // 0x04030201, although data is still set to big-endian.
  image.context.request_flags = DISASM_FORCE_CODE;
  EXPECT_EQ(image.print_at(0), "subr\tz1.b, p0/m, z1.b, z16.b");
  EXPECT_EQ(image.context.code_byte_order, 1);
}

TEST(DisassemblerData, MappingSymbolsChooseUnits) {
  // Under $d a unit stops at the next symbol or the next four-byte boundary, whichever is nearer.
  // At 4 the label at 6 leaves two bytes; at 6 the boundary at 8 does, although the next symbol is
  // at 12. Three bytes fit no directive, so 9 prints a single byte.
  struct Case {
    uint64_t offset;
    const char *text;
    int size;
  } cases[] = {
      {0, "nop", 4},               // $x
      {4, ".short\t0x0201", 2},    // $d, next symbol two bytes on
      {6, ".short\t0x0403", 2},
      {9, ".byte\t0x06", 1},       // odd address: a 3-byte rest is cut to 1
      {10, ".short\t0x0807", 2},   // even address: cut to 2
      {11, ".byte\t0x08", 1},
      {12, "nop", 4},              // $x.1
  };
  Image image(SEC_CODE, {0x1f, 0x20, 0x03, 0xd5, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                         0x1f, 0x20, 0x03, 0xd5});
  image.add_symbol("$x", 0);
  image.add_symbol("$d", 4);
  // Not a mapping symbol: it cuts the unit before it short, but the bytes after it are still data.
  image.add_symbol("label", 6);
  image.add_symbol("$x.1", 12);
  for (const Case &c : cases) {
    int size = 0;
    EXPECT_EQ(image.print_at(c.offset, &size), c.text) << c.offset;
    EXPECT_EQ(size, c.size) << c.offset;
  }
}

TEST(DisassemblerData, WhichSymbolsDecide) {
  // The word is a NOP, so the text tells at once whether it was taken as code or as data. Names
  // such as $dx and $t are no mapping symbols and leave the choice to the section, while a
  // function symbol makes code of a data section.
  struct Case {
    const char *name;
    uint8_t elf_type;
    uint32_t section_flags;
    bool other_section;
    const char *text;
  } cases[] = {
      {"$d.foo", elfc::STT_NOTYPE, SEC_CODE, false, ".word\t0xd503201f"},
      {"$dx", elfc::STT_NOTYPE, SEC_CODE, false, "nop"},
      {"$t", elfc::STT_NOTYPE, SEC_CODE, false, "nop"},
      {"$x", elfc::STT_NOTYPE, SEC_DATA, true, ".word\t0xd503201f"},  // another section's
      {"$x", elfc::STT_NOTYPE, SEC_DATA, false, "nop"},
      {"func", elfc::STT_FUNC, SEC_DATA, false, "nop"},
      {"object", elfc::STT_OBJECT, SEC_DATA, false, ".word\t0xd503201f"},
  };
  for (const Case &c : cases) {
    Image image(c.section_flags, le_words({0xd503201f}));
    image.add_symbol(c.name, 0, c.elf_type, 0, c.other_section ? &image.other_section : nullptr);
    EXPECT_EQ(image.print_at(0), c.text) << c.name;
  }
}

TEST(DisassemblerData, SyntheticFirstSymbolLeavesItToTheSection) {
  Image image(SEC_DATA, le_words({0xd503201f}));
  // The same symbol without this flag turns the data section into code, as the table in the
  // previous test shows.
  image.add_symbol("$x", 0, elfc::STT_NOTYPE, SYM_SYNTHETIC);
  EXPECT_EQ(image.print_at(0), ".word\t0xd503201f");
}

TEST(DisassemblerData, NonElfSymbolsAreNotConsulted) {
  Image image(SEC_DATA, le_words({0xd503201f}));
  // Takes effect for symbols added later too, because they reach the flavour through their owner,
  // which points at this target.
  image.target.flavour = olib_target_coff_flavour;
  image.add_symbol("func", 0, elfc::STT_FUNC);
  EXPECT_EQ(image.print_at(0), ".word\t0xd503201f");
}

TEST(DisassemblerData, SymbolIndexOutOfRangeStaysInTheTable) {
  Image image(SEC_CODE, {0x01, 0x02, 0x03, 0x04});
  image.add_symbol("$d", 0);
  // Set by hand and followed by a direct call, because print_at would replace the index with a
  // valid one. The .word output in a code section proves that $d was still found.
  image.context.symbol_index = 1000;
  EXPECT_EQ(print_insn_aarch64(0x1000, &image.context), 4);
  EXPECT_EQ(image.out, ".word\t0x04030201");
  // The direct calls bypass print_at, which would otherwise clear the text.
  image.out.clear();
  image.context.symbol_index = -5;
  EXPECT_EQ(print_insn_aarch64(0x1000, &image.context), 4);
  EXPECT_EQ(image.out, ".word\t0x04030201");
}

TEST(DisassemblerData, CacheFollowsTheRegion) {
  // Walking a region in order reuses the last mapping symbol; a new region
  // or address 0 starts the search afresh, and the answers stay the same.
  Image image(SEC_CODE, {0x1f, 0x20, 0x03, 0xd5, 0x01, 0x02, 0x03, 0x04, 0x1f, 0x20, 0x03, 0xd5});
  image.add_symbol("$x", 0);
  image.add_symbol("$d", 4);
  image.add_symbol("$x", 8);
  for (int pass = 0; pass < 2; ++pass) {
    // The end differs between the passes, 0x2000 and then 0x2001, so the second pass counts as a
    // new region.
    image.context.region_end = 0x2000 + uint64_t(pass);
    EXPECT_EQ(image.print_at(0), "nop") << pass;
    EXPECT_EQ(image.print_at(4), ".word\t0x04030201") << pass;
    EXPECT_EQ(image.print_at(8), "nop") << pass;
    // Going back from 8 to 4 must not reuse the $x found at 8.
    EXPECT_EQ(image.print_at(4), ".word\t0x04030201") << pass;
  }
}

TEST(DisassemblerData, MissingSymbolEntriesAreSkipped) {
  Image image(SEC_CODE, {0x01, 0x02, 0x03, 0x04});
  image.add_symbol("$d", 0);
  image.add_symbol("late", 2);
  // Added to the table directly, as add_symbol would drop it when rebuilding. The context has to
  // be pointed at the table again, since push_back may have moved it and the total has grown.
  image.table.push_back(nullptr);
  image.context.symbol_table = image.table.data();
  image.context.symbol_total = int32_t(image.table.size());
  EXPECT_EQ(image.print_at(0), ".short\t0x0201");
  EXPECT_EQ(image.print_at(2), ".short\t0x0403");
}

// ---------------------------------------------------------------------------
// Options, symbol validity and help.
// ---------------------------------------------------------------------------
std::string last_error;
// The handler is given no user pointer, so the formatted message goes into a global for the test
// to read.
void capture_error(const char *format, va_list args) {
  char buf[256];
  std::vsnprintf(buf, sizeof buf, format, args);
  last_error = buf;
}

TEST(DisassemblerOptions, UnknownOptionIsReportedAndTheRestRead) {
  // The handler is process-wide, so the old one is put back below. The checks in between are
  // EXPECTs, which do not leave the test early and skip that.
  const olib_error_handler_type old = olib_set_error_handler(capture_error);
  last_error.clear();
  Image image(SEC_CODE, le_words({0xda1f03e0}));
  // Turns aliases off first, so that ngc afterwards proves that the option behind the unknown one
  // was read.
  image.context.option_text = "no-aliases";
  image.print_at(0);
  image.context.option_text = "foo,aliases";
  EXPECT_EQ(image.print_at(0), "ngc\tx0, xzr");
  // The text is consumed once parsed, so the next call finds nothing to read and keeps the
  // settings in force.
  EXPECT_EQ(image.context.option_text, nullptr);
  // The message quotes the rest of the list from the unknown option on, not just foo.
  EXPECT_NE(last_error.find("unrecognised disassembler option: foo,aliases"), std::string::npos) << last_error;
  olib_set_error_handler(old);
  // Options stay in force until changed.
  EXPECT_EQ(image.print_at(0), "ngc\tx0, xzr");
  print_word(0, "aliases,no-notes");
}

// Mapping symbols, bare or with a dot and suffix, are markers rather than names to show. A
// different letter, or more characters without a dot, makes an ordinary name.
TEST(DisassemblerOptions, SymbolValidity) {
  struct Case {
    const char *name;
    bool valid;
  } cases[] = {{"$x", false}, {"$d", false}, {"$x.1", false}, {"$a", true}, {"$xy", true}, {"main", true}};
  for (const Case &c : cases) {
    olib_symbol sym{};
    sym.name = c.name;
    EXPECT_EQ(aarch64_symbol_is_valid(&sym, nullptr), c.valid) << c.name;
  }
  EXPECT_FALSE(aarch64_symbol_is_valid(nullptr, nullptr));
  // Its name stays null, which is refused just like a null symbol.
  olib_symbol unnamed{};
  EXPECT_FALSE(aarch64_symbol_is_valid(&unnamed, nullptr));
}

TEST(DisassemblerOptions, HelpText) {
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  ASSERT_NE(stream, nullptr);
  print_aarch64_disassembler_options(stream);
  // The buffer and its size are settled by a flush or close, so this has to come before the
  // comparison.
  std::fclose(stream);
  EXPECT_EQ(std::string(text, size),
            "\nThe following AARCH64 specific disassembler options are supported for use\n"
            "with the -M switch (multiple options should be separated by commas):\n"
            "\n  no-aliases         Don't print instruction aliases.\n"
            "\n  aliases            Do print instruction aliases.\n"
            "\n  no-notes         Don't print instruction notes.\n"
            "\n  notes            Do print instruction notes.\n"
            "\n");
  // The stream's buffer is allocated by open_memstream but belongs to the caller, even after the
  // stream is closed.
  std::free(text);
}

}  // namespace
