// The raw binary format read and written, format recognition around it,
// compressed section contents, and hostile (truncated or corrupted) inputs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "test_util.h"

namespace {

using olib_test::pattern;
using olib_test::read_file;
using olib_test::scratch_path;
using olib_test::write_file;

// The symbol prefix the format derives from a file name, built here
// independently: every byte that is not an ASCII letter or digit becomes '_'.
std::string mangled(const std::string &path, const char *suffix) {
  // The whole path goes into the name, directories included, so a file opened as a/my-data.bin
  // gives _binary_a_my_data_bin_end for the suffix "end". The loop also passes over the fixed
  // "_binary_" part, where an underscore only maps to itself.
  std::string name = "_binary_" + path + "_" + suffix;
  for (char &c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  }
  return name;
}

// Owns the handle for the length of a test. The destructor closes it even when a failed ASSERT
// leaves the test early, and skips the close when the open gave null. A copy would close the same
// handle twice, so pass it by reference. A null target leaves the choice of format to the library,
// while the default forces the raw one.
struct reader {
  olib *obj;
  explicit reader(const std::string &path, const char *target = "binary") : obj(olib_openr(path.c_str(), target)) {}
  ~reader() {
    if (obj != nullptr) olib_close(obj);
  }
};

TEST(BinaryRead, WholeFileIsDataWithThreeSymbols) {
  const std::vector<uint8_t> bytes = pattern(300, 4);
  const std::string path = write_file("my-data.bin", bytes);
  reader r(path);
  ASSERT_NE(r.obj, nullptr);
  ASSERT_TRUE(olib_check_format(r.obj, olib_object));
  EXPECT_EQ(r.obj->target, &binary_vec);
  olib_section *data = olib_get_section_by_name(r.obj, ".data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(r.obj->section_count, 1u);
  EXPECT_EQ(data->flags, SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_HAS_CONTENTS);
  EXPECT_EQ(data->size, 300u);
  EXPECT_EQ(data->vma, 0u);
  std::vector<uint8_t> back(300);
  ASSERT_TRUE(olib_get_section_contents(r.obj, data, back.data(), 0, 300));
  EXPECT_EQ(back, bytes);

  const int64_t storage = r.obj->target->get_symtab_upper_bound(r.obj);
  // The bound is in bytes and counts the closing null pointer: three symbols need four slots. The
  // vector below is sized to match, and canonicalize_symtab then returns 3, leaving the null out
  // of its count.
  ASSERT_EQ(storage, 4 * static_cast<int64_t>(sizeof(olib_symbol *)));
  std::vector<olib_symbol *> syms(4);
  ASSERT_EQ(r.obj->target->canonicalize_symtab(r.obj, syms.data()), 3);
  EXPECT_EQ(syms[3], nullptr);
  // Start and end are offsets within .data, so they belong to that section and show as 'D'. The
  // size is a plain number, not a place in the file, so it sits in the absolute section and shows
  // as 'A', although its value equals that of the end symbol.
  const struct {
    const char *suffix;
    uint64_t value;
    olib_section *section;
    char symclass;
  } rows[] = {{"start", 0, data, 'D'}, {"end", 300, data, 'D'}, {"size", 300, olib_abs_section_ptr, 'A'}};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(syms[i]->name, mangled(path, rows[i].suffix)) << rows[i].suffix;
    EXPECT_EQ(syms[i]->value, rows[i].value) << rows[i].suffix;
    EXPECT_EQ(syms[i]->section, rows[i].section) << rows[i].suffix;
    EXPECT_EQ(syms[i]->flags, SYM_GLOBAL) << rows[i].suffix;
    olib_symbol_info_record info;
    r.obj->target->get_symbol_info(r.obj, syms[i], &info);
    EXPECT_EQ(info.type, rows[i].symclass) << rows[i].suffix;
  }
}

TEST(BinaryRead, Minisymbols) {
  const std::string path = write_file("mini.bin", pattern(10, 1));
  reader r(path);
  ASSERT_TRUE(olib_check_format(r.obj, olib_object));
  void *minisyms = nullptr;
  unsigned size = 0;
  ASSERT_EQ(_olib_generic_read_minisymbols(r.obj, false, &minisyms, &size), 3);
  EXPECT_EQ(size, sizeof(olib_symbol *));
  // The reading call reports the width of one element, so adding that many bytes to the untyped
  // array reaches the second entry. That is the end symbol, whose value is the file length of 10.
  olib_symbol *end = _olib_generic_minisymbol_to_symbol(r.obj, false, static_cast<char *>(minisyms) + size, nullptr);
  EXPECT_EQ(end->value, 10u);
  // The array was allocated by the reading call and belongs to the caller.
  std::free(minisyms);
  // Without dynamic symbols the reading fails with "no symbols".
  EXPECT_EQ(_olib_generic_read_minisymbols(r.obj, true, &minisyms, &size), -1);
  EXPECT_EQ(olib_get_error(), olib_error_no_symbols);
}

TEST(BinaryRead, EmptyFile) {
  const std::string path = write_file("empty.bin", {});
  reader r(path);
  ASSERT_TRUE(olib_check_format(r.obj, olib_object));
  olib_section *data = olib_get_section_by_name(r.obj, ".data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->size, 0u);
  // Room for the three symbols and the null pointer behind them. An empty file still yields all
  // three, with end and size both 0.
  olib_symbol *syms[4];
  ASSERT_EQ(r.obj->target->canonicalize_symtab(r.obj, syms), 3);
  EXPECT_EQ(syms[1]->value, 0u);
  EXPECT_EQ(syms[2]->value, 0u);
  // Starting from a junk non-null value shows that the call itself stores null for a section of
  // size zero. It must not take the value 1 for a caller's buffer and write there.
  uint8_t *all = reinterpret_cast<uint8_t *>(1);
  EXPECT_TRUE(olib_get_full_section_contents(r.obj, data, &all));
  EXPECT_EQ(all, nullptr);
}

TEST(Recognition, DefaultTargetNeverChoosesTheRawFormat) {
  const std::string path = write_file("unknown.bin", pattern(64, 9));
  reader r(path, nullptr);
  ASSERT_NE(r.obj, nullptr);
  // Trying a format may create sections and use up ids. Taking the counter before the attempt lets
  // the test see that a failed recognition puts it back.
  const unsigned ids = _olib_section_id;
  // Junk again, so that a null afterwards proves the list was cleared on failure rather than left
  // untouched.
  char **matching = reinterpret_cast<char **>(1);
  EXPECT_FALSE(olib_check_format_matches(r.obj, olib_object, &matching));
  EXPECT_EQ(matching, nullptr);
  EXPECT_EQ(olib_get_error(), olib_error_file_not_recognized);
  EXPECT_EQ(r.obj->format, olib_unknown);
  // With no target named, the handle carries a default one. After the failure it must hold that
  // default again, not the last candidate tried.
  EXPECT_EQ(r.obj->target, &aarch64_elf64_le_vec);
  EXPECT_EQ(r.obj->sections, nullptr);
  EXPECT_EQ(_olib_section_id, ids);
  // A second try starts from the same clean state.
  EXPECT_FALSE(olib_check_format(r.obj, olib_archive));
  EXPECT_EQ(olib_get_error(), olib_error_file_not_recognized);
  EXPECT_EQ(r.obj->section_count, 0u);
}

TEST(Recognition, ExplicitRawFormatAskedForAnArchive) {
  const std::string path = write_file("notar.bin", pattern(64, 1));
  reader r(path);
  // The refusal leaves target and format as they were before the call, which is what lets the
  // object check further down succeed on the same handle.
  EXPECT_FALSE(olib_check_format(r.obj, olib_archive));
  EXPECT_EQ(olib_get_error(), olib_error_file_not_recognized);
  EXPECT_EQ(r.obj->target, &binary_vec);
  EXPECT_EQ(r.obj->format, olib_unknown);
  // Asked for an object afterwards it is accepted.
  EXPECT_TRUE(olib_check_format(r.obj, olib_object));
  // Once the format is settled, asking for the same one again succeeds and asking for another
  // fails.
  EXPECT_TRUE(olib_check_format(r.obj, olib_object));
  EXPECT_FALSE(olib_check_format(r.obj, olib_archive));
}

TEST(Recognition, StateRules) {
  const std::string path = write_file("both.bin", pattern(16, 1));
  // Opened for update, the handle can be both read and written. Recognising its contents marks the
  // output as begun, which the check on output_has_begun looks at.
  olib *obj = olib_fopen(path.c_str(), "binary", "r+", -1);
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(olib_check_format(obj, olib_object));
  EXPECT_EQ(obj->output_has_begun, 1u);
  EXPECT_TRUE(olib_close_all_done(obj));
  olib *out = olib_openw(scratch_path("w.bin").c_str(), "binary");
  // A handle opened only for writing has nothing to recognise, so its format is set with
  // olib_set_format instead. Setting the same format twice is accepted, but changing it is not.
  EXPECT_FALSE(olib_check_format(out, olib_object));
  EXPECT_EQ(olib_get_error(), olib_error_invalid_operation);
  EXPECT_TRUE(olib_set_format(out, olib_object));
  EXPECT_TRUE(olib_set_format(out, olib_object));
  EXPECT_FALSE(olib_set_format(out, olib_archive));
  EXPECT_TRUE(olib_close(out));
  EXPECT_STREQ(olib_format_string(olib_core), "core");
  // The value 7 lies outside the named formats and must still give a printable string.
  EXPECT_STREQ(olib_format_string(static_cast<olib_format>(7)), "invalid");
}

// The image a raw dump of a layout gives, built independently of the
// library: the lowest load address of the loaded sections lands at offset 0,
// every loaded section at its distance from it, gaps read back as zeros.
struct placed {
  const char *name;
  uint64_t lma;
  // Decides whether the section reaches the image at all: expected_image skips it unless the load,
  // alloc and contents flags are all set.
  uint32_t flags;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> expected_image(const std::vector<placed> &layout) {
  // The extreme start values make the first loaded section set both ends. The layout must hold at
  // least one such section, or the subtraction that sizes the image has no meaning.
  uint64_t low = ~uint64_t{0}, high = 0;
  for (const placed &p : layout) {
    // Comparing against the full mask demands all three flags. A plain non-zero test would let in
    // .comment, which has contents but is not loaded, and its address 0 would pull the base down
    // from 0x1000.
    if ((p.flags & (SEC_LOAD | SEC_ALLOC | SEC_HAS_CONTENTS)) != (SEC_LOAD | SEC_ALLOC | SEC_HAS_CONTENTS)) continue;
    low = std::min(low, p.lma);
    high = std::max(high, p.lma + p.bytes.size());
  }
  // For the second layout low is 0x1000 and high is 0x3000 + 40 = 0x3028, so the image has 0x2028
  // bytes.
  std::vector<uint8_t> image(high - low, 0);
  for (const placed &p : layout) {
    if ((p.flags & (SEC_LOAD | SEC_ALLOC | SEC_HAS_CONTENTS)) != (SEC_LOAD | SEC_ALLOC | SEC_HAS_CONTENTS)) continue;
    // With a base of 0x1000, .rodata at 0x1020 lands at offset 0x20. The 24 bytes of .text end at
    // 0x18, so the eight bytes between them stay zero.
    std::copy(p.bytes.begin(), p.bytes.end(), image.begin() + (p.lma - low));
  }
  return image;
}

TEST(BinaryWrite, SectionsAtTheirLoadAddresses) {
  const uint32_t loaded = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS;
  // The first layout is in address order. The second puts the highest section first and adds an
  // unloaded one at address 0, so neither the order of creation nor an unloaded address may decide
  // where the image starts.
  const std::vector<std::vector<placed>> layouts = {
      {{".text", 0x1000, loaded | SEC_CODE, pattern(16, 1)}, {".data", 0x3000, loaded | SEC_DATA, pattern(16, 2)}},
      {{".data", 0x3000, loaded | SEC_DATA, pattern(40, 3)},
       {".text", 0x1000, loaded | SEC_CODE, pattern(24, 4)},
       {".comment", 0x0, SEC_HAS_CONTENTS, pattern(8, 5)},
       {".rodata", 0x1020, loaded | SEC_READONLY, pattern(3, 6)}},
  };
  int n = 0;
  for (const auto &layout : layouts) {
    // The counter moves on while the file is named, so the message for image0.bin says "layout 1".
    const std::string path = scratch_path("image" + std::to_string(n++) + ".bin");
    olib *out = olib_openw(path.c_str(), "binary");
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(olib_set_format(out, olib_object));
    std::vector<olib_section *> secs;
    for (const placed &p : layout) {
      olib_section *sec = olib_make_section_with_flags(out, p.name, p.flags);
      ASSERT_NE(sec, nullptr);
      sec->vma = sec->lma = p.lma;
      // Every section gets its address and size before any contents are written, because the first
      // write already looks at the layout as a whole. NegativeOffsetsAreReported shows this:
      // writing .text brings up the warning about .low.
      ASSERT_TRUE(olib_set_section_size(sec, p.bytes.size()));
      secs.push_back(sec);
    }
    // Contents handed over in reverse order, in two pieces each.
    for (size_t i = layout.size(); i-- > 0;) {
      const auto &bytes = layout[i].bytes;
      // Odd sizes split unevenly: the 3 bytes of .rodata become a first piece of 1 and a second of
      // 2. The second piece is written first, so writes must go to their own offsets rather than
      // follow one another.
      const size_t half = bytes.size() / 2;
      ASSERT_TRUE(olib_set_section_contents(out, secs[i], bytes.data() + half, half, bytes.size() - half));
      ASSERT_TRUE(olib_set_section_contents(out, secs[i], bytes.data(), 0, half));
    }
    ASSERT_TRUE(olib_close(out));
    EXPECT_EQ(read_file(path), expected_image(layout)) << "layout " << n;
  }
}

TEST(BinaryWrite, NegativeOffsetsAreReported) {
  const std::string path = scratch_path("negative.bin");
  olib *out = olib_openw(path.c_str(), "binary");
  olib_set_format(out, olib_object);
  olib_section *text = olib_make_section_with_flags(out, ".text", SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS);
  // Without the load flag this section does not help choose the base, so the base is the 0x1000 of
  // .text. Its own place would then be 0x800 - 0x1000, which is negative and looks huge as an
  // unsigned offset.
  olib_section *low = olib_make_section_with_flags(out, ".low", SEC_ALLOC | SEC_HAS_CONTENTS);
  text->lma = 0x1000;
  low->lma = 0x800;
  olib_set_section_size(text, 4);
  olib_set_section_size(low, 4);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  ::testing::internal::CaptureStderr();
  // The warning about .low is expected during this write to .text, which itself must succeed.
  EXPECT_TRUE(olib_set_section_contents(out, text, bytes, 0, 4));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("warning: writing section `.low' at huge (ie negative) file offset"), std::string::npos) << err;
  // The allocated section below the base has nowhere to go: its write fails
  // cleanly and the image keeps only the loaded section.
  EXPECT_FALSE(olib_set_section_contents(out, low, bytes, 0, 4));
  EXPECT_TRUE(olib_close(out));
  EXPECT_EQ(read_file(path), std::vector<uint8_t>(bytes, bytes + 4));
}

// ---------------------------------------------------------------------------
// Compressed contents.

std::vector<uint8_t> deflate_bytes(const std::vector<uint8_t> &data) {
  // compressBound gives the largest result zlib can produce for this length, so the buffer cannot
  // run out. compress then overwrites size with the length really used, and the resize drops the
  // rest.
  uLongf size = compressBound(data.size());
  std::vector<uint8_t> out(size);
  compress(out.data(), &size, data.data(), data.size());
  out.resize(size);
  return out;
}

// Builds a 12-byte header, "ZLIB" and an 8-byte big-endian uncompressed size, followed by one
// complete zlib stream per piece. The size is passed apart from the pieces so that tests can claim
// a wrong one.
std::vector<uint8_t> zdebug_file(const std::vector<std::vector<uint8_t>> &pieces, uint64_t claimed_size) {
  std::vector<uint8_t> file = {'Z', 'L', 'I', 'B', 0, 0, 0, 0, 0, 0, 0, 0};
  // The size fills bytes 4 to 11, high byte first: a claim of 1000, which is 0x3e8, puts 0x03 in
  // byte 10 and 0xe8 in byte 11.
  olib_putb64(claimed_size, file.data() + 4);
  for (const auto &piece : pieces) {
    const std::vector<uint8_t> z = deflate_bytes(piece);
    file.insert(file.end(), z.begin(), z.end());
  }
  return file;
}

// Opens a file as raw data and prepares its one section for decompression.
struct compressed_reader : reader {
  // Stays null when the file cannot be opened or recognised, so tests check it or prepared before
  // using it.
  olib_section *sec = nullptr;
  // Keeps the result of the preparation instead of asserting it, since several tests expect a
  // refusal here.
  bool prepared = false;
  explicit compressed_reader(const std::string &path) : reader(path) {
    // The base class has already opened the file with the raw target, so the whole file, header
    // included, becomes the .data section.
    if (obj != nullptr && olib_check_format(obj, olib_object)) {
      sec = olib_get_section_by_name(obj, ".data");
      prepared = olib_init_section_decompress_status(obj, sec);
    }
  }
};

TEST(Compression, ConcatenatedStreamsDecompressToTheirConcatenation) {
  const std::vector<uint8_t> a = pattern(5000, 1), b = pattern(3000, 2);
  std::vector<uint8_t> whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  const std::string path = write_file("two-streams.zdebug", zdebug_file({a, b}, whole.size()));
  compressed_reader r(path);
  ASSERT_TRUE(r.prepared);
  // After preparation the section reports the 8000 bytes it will expand to, not its length in the
  // file. Nothing has been inflated yet, which is why the status is only "sized" and the section
  // still counts as compressed.
  EXPECT_EQ(r.sec->size, whole.size());
  EXPECT_EQ(r.sec->compress_status, static_cast<unsigned>(DECOMPRESS_SECTION_SIZED));
  EXPECT_TRUE(olib_is_section_compressed(r.obj, r.sec));
  // A null pointer asks the call to allocate the buffer, which the caller then frees.
  uint8_t *contents = nullptr;
  ASSERT_TRUE(olib_get_full_section_contents(r.obj, r.sec, &contents));
  EXPECT_EQ(std::vector<uint8_t>(contents, contents + whole.size()), whole);
  std::free(contents);
  // Into a caller's buffer as well.
  std::vector<uint8_t> mine(whole.size());
  // A non-null pointer is taken as the caller's own buffer, so it must have room for the
  // uncompressed size.
  uint8_t *p = mine.data();
  ASSERT_TRUE(olib_get_full_section_contents(r.obj, r.sec, &p));
  EXPECT_EQ(mine, whole);
}

// zlib counts bytes in 32 bits; sizes beyond that are fed to it in steps.
// Small steps here stand for the 4 GiB ones of a huge section: every step
// size must give the same bytes as one call.
TEST(Compression, InflatingInStepsGivesTheWholeContents) {
  // The first piece is longer than 65536, so even the largest non-zero step has to split its
  // output. The second is one repeated letter, where a few input bytes expand into a great many.
  const std::vector<uint8_t> a = pattern(70000, 1), b(50000, 'q');
  std::vector<uint8_t> whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  std::vector<uint8_t> in = deflate_bytes(a);
  const std::vector<uint8_t> zb = deflate_bytes(b);
  in.insert(in.end(), zb.begin(), zb.end());
  for (uint64_t step : {uint64_t{1}, uint64_t{7}, uint64_t{4096}, uint64_t{65536}, uint64_t{0}}) {
    // If the output stopped early, the tail would still hold 0xee where the second piece has 'q'.
    std::vector<uint8_t> out(whole.size(), 0xee);
    EXPECT_TRUE(_olib_inflate_contents(in.data(), in.size(), out.data(), out.size(), step)) << step;
    EXPECT_EQ(out, whole) << step;
    // One byte more or less than the streams hold is an error, not a cut.
    std::vector<uint8_t> longer(whole.size() + 1);
    EXPECT_FALSE(_olib_inflate_contents(in.data(), in.size(), longer.data(), longer.size(), step)) << step;
    std::vector<uint8_t> shorter(whole.size() - 1);
    EXPECT_FALSE(_olib_inflate_contents(in.data(), in.size(), shorter.data(), shorter.size(), step)) << step;
    // Room for the first stream alone leaves the second one unread.
    std::vector<uint8_t> first(a.size());
    EXPECT_FALSE(_olib_inflate_contents(in.data(), in.size(), first.data(), first.size(), step)) << step;
    // An empty stream behind the others puts out nothing more.
    std::vector<uint8_t> padded = in;
    const std::vector<uint8_t> empty = deflate_bytes({});
    padded.insert(padded.end(), empty.begin(), empty.end());
    // The output buffer is already full when the empty stream begins, so the stream must be read
    // to its end with no room left for output.
    EXPECT_TRUE(_olib_inflate_contents(padded.data(), padded.size(), out.data(), out.size(), step)) << step;
  }
}

TEST(Compression, DebugStrThatMerelyStartsWithZlib) {
  // Fourteen bytes are enough for a whole 12-byte header. Read as a size, the text behind "ZLIB"
  // starts with 'x', 0x78, which would mean more than 2^62 bytes.
  std::vector<uint8_t> text = {'Z', 'L', 'I', 'B', 'x', 'y', 'z', 0, 0, 0, 0, 0, 0, 0};
  const std::string path = write_file("str.bin", text);
  reader r(path);
  ASSERT_TRUE(olib_check_format(r.obj, olib_object));
  olib_section *sec = olib_get_section_by_name(r.obj, ".data");
  EXPECT_TRUE(olib_is_section_compressed(r.obj, sec));
  // Only the name changes, not a byte of the contents. A string table may well begin with the word
  // ZLIB, so for .debug_str the magic alone does not count as proof.
  olib_rename_section(sec, ".debug_str");
  EXPECT_FALSE(olib_is_section_compressed(r.obj, sec));
}

TEST(Compression, CompressingOutputSections) {
  const std::string path = scratch_path("compress-out.bin");
  olib *out = olib_openw(path.c_str(), "binary");
  olib_set_format(out, olib_object);
  out->flags |= OLIB_COMPRESS;
  // The raw format has no compression header of its own to report, even with the compress flag
  // set. The "ZLIB" header checked further down is not counted here.
  EXPECT_EQ(olib_get_compression_header_size(out, nullptr), 0);
  olib_section *zeros = olib_make_section_with_flags(out, ".debug_info", SEC_HAS_CONTENTS | SEC_DEBUGGING);
  olib_section *noise = olib_make_section_with_flags(out, ".debug_line", SEC_HAS_CONTENTS | SEC_DEBUGGING);
  zeros->alignment_power = 3;
  olib_set_section_size(zeros, 1000);
  olib_set_section_size(noise, 100);
  auto *zero_data = static_cast<uint8_t *>(calloc(1000, 1));
  ASSERT_TRUE(olib_compress_section(out, zeros, zero_data));
  EXPECT_EQ(zeros->compress_status, static_cast<unsigned>(COMPRESS_SECTION_DONE));
  // The alignment of 2^3 described the plain contents, and the compressed bytes need none.
  EXPECT_EQ(zeros->alignment_power, 0u);
  // Must hold before the section is unpacked below, since size - 12 would wrap around for anything
  // shorter than the header.
  ASSERT_GT(zeros->size, 12u);
  EXPECT_LT(zeros->size, 1000u);
  EXPECT_EQ(std::memcmp(zeros->contents, "ZLIB\0\0\0\0\0\0\x03\xe8", 12), 0);
  // Filled with 0xff, so the zeros compared afterwards can only come from the decompression.
  std::vector<uint8_t> inflated(1000, 0xff);
  uLongf inflated_size = 1000;
  ASSERT_EQ(uncompress(inflated.data(), &inflated_size, zeros->contents + 12, zeros->size - 12), Z_OK);
  EXPECT_EQ(inflated, std::vector<uint8_t>(1000, 0));
  // Random bytes do not shrink: the section stays as it is.
  srand(7);
  auto *noise_data = static_cast<uint8_t *>(malloc(100));
  for (int i = 0; i < 100; i++) noise_data[i] = static_cast<uint8_t>(rand());
  // The same pointer in the section would not show whether its bytes were changed, so a copy is
  // kept to compare with.
  std::vector<uint8_t> noise_copy(noise_data, noise_data + 100);
  ASSERT_TRUE(olib_compress_section(out, noise, noise_data));
  EXPECT_EQ(noise->compress_status, static_cast<unsigned>(COMPRESS_SECTION_NONE));
  EXPECT_EQ(noise->contents, noise_data);
  EXPECT_EQ(noise->size, 100u);
  EXPECT_EQ(std::vector<uint8_t>(noise->contents, noise->contents + 100), noise_copy);
  // A section is compressed only once.
  EXPECT_FALSE(olib_compress_section(out, zeros, zero_data));
  EXPECT_EQ(olib_get_error(), olib_error_invalid_operation);
  // The section that did not shrink still points at the test's own buffer. It is detached before
  // the free so that closing the output does not meet a dangling pointer.
  noise->contents = nullptr;
  std::free(noise_data);
  EXPECT_TRUE(olib_close(out));
}

TEST(Compression, CompressingAnInputSection) {
  const std::string path = write_file("input-plain.bin", std::vector<uint8_t>(4096, 'a'));
  reader r(path);
  ASSERT_TRUE(olib_check_format(r.obj, olib_object));
  r.obj->flags |= OLIB_COMPRESS;
  olib_section *sec = olib_get_section_by_name(r.obj, ".data");
  // Unlike the output case, no buffer is passed in: the call fetches the 4096 bytes from the file
  // itself. They are all the same letter, so the result is sure to be smaller.
  ASSERT_TRUE(olib_init_section_compress_status(r.obj, sec));
  EXPECT_EQ(sec->compress_status, static_cast<unsigned>(COMPRESS_SECTION_DONE));
  EXPECT_LT(sec->size, 4096u);
  EXPECT_EQ(std::memcmp(sec->contents, "ZLIB", 4), 0);
  EXPECT_EQ(olib_getb64(sec->contents + 4), 4096u);
  // The section is already marked as done, so a second request is refused.
  EXPECT_FALSE(olib_init_section_compress_status(r.obj, sec));
}

// ---------------------------------------------------------------------------
// Hostile inputs: every failure is an error code, never a crash.

TEST(HostileInput, EveryPrefixOfACompressedSection) {
  const std::vector<uint8_t> data = pattern(2000, 3);
  const std::vector<uint8_t> file = zdebug_file({data}, data.size());
  // Stops one byte short of the whole file, which would decompress correctly.
  for (size_t len = 0; len < file.size(); len++) {
    const std::string path =
        write_file("prefix.zdebug", std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(len)));
    // Each round rewrites the same path. The reader of the round before is closed by then, as it
    // lives inside the loop body.
    compressed_reader r(path);
    ASSERT_NE(r.sec, nullptr) << len;
    // Fewer than 12 bytes cannot hold the header, so preparation refuses. From 12 on it passes,
    // even with no stream behind the header, and the cut only shows when the contents are asked
    // for.
    if (len < 12) {
      EXPECT_FALSE(r.prepared) << len;
      continue;
    }
    ASSERT_TRUE(r.prepared) << len;
    uint8_t *contents = nullptr;
    // Cleared so that an error left over from an earlier call cannot satisfy the check below.
    olib_set_error(olib_error_no_error);
    EXPECT_FALSE(olib_get_full_section_contents(r.obj, r.sec, &contents)) << len;
    EXPECT_EQ(olib_get_error(), olib_error_bad_value) << len;
    // No partly filled buffer may come back from a failed call, so there is nothing to free here.
    EXPECT_EQ(contents, nullptr) << len;
  }
}

TEST(HostileInput, LyingSizesAndCorruptStreams) {
  const std::vector<uint8_t> data = pattern(2000, 5);
  std::vector<uint8_t> corrupt = zdebug_file({data}, data.size());
  // Byte 20 lies 8 bytes into the zlib stream, behind the 12-byte header. The magic and the
  // claimed size stay intact, so the damage can only be found by inflating.
  corrupt[20] ^= 0x55;
  corrupt[21] ^= 0xaa;
  // A size the compressed bytes cannot expand to is refused when the
  // section is prepared, before any reader allocates it.
  const struct {
    const char *name;
    std::vector<uint8_t> file;
    // Tells which of the two stages has to refuse the file: the preparation or the reading of the
    // contents.
    bool refused_when_prepared;
  } rows[] = {
      {"size too small", zdebug_file({data}, 1000), false},
      {"size too large", zdebug_file({data}, 3000), false},
      {"size of 2^62", zdebug_file({data}, uint64_t{1} << 62), true},
      {"size of all ones", zdebug_file({data}, ~uint64_t{0}), true},
      {"corrupt stream", corrupt, false},
      {"garbage after a header", [] {
         // The header claims 256 bytes, a believable size, so preparation accepts it. The filler
         // is no zlib stream: the low four bits of 0x5a are 10, where zlib's deflate method is 8.
         std::vector<uint8_t> f = {'Z', 'L', 'I', 'B', 0, 0, 0, 0, 0, 0, 1, 0};
         f.insert(f.end(), 64, 0x5a);
         return f;
       }(), false},
  };
  for (const auto &row : rows) {
    const std::string path = write_file("hostile.zdebug", row.file);
    olib_set_error(olib_error_no_error);
    compressed_reader r(path);
    if (row.refused_when_prepared) {
      EXPECT_FALSE(r.prepared) << row.name;
      EXPECT_EQ(olib_get_error(), olib_error_bad_value) << row.name;
      continue;
    }
    // Small lies pass this stage. Whether 2000 real bytes fit a claim of 1000 or 3000 is known
    // only once the stream is inflated.
    ASSERT_TRUE(r.prepared) << row.name;
    uint8_t *contents = nullptr;
    olib_set_error(olib_error_no_error);
    EXPECT_FALSE(olib_get_full_section_contents(r.obj, r.sec, &contents)) << row.name;
    EXPECT_EQ(olib_get_error(), olib_error_bad_value) << row.name;
  }
  // Not compressed at all: preparing refuses with "wrong format".
  compressed_reader plain(write_file("plain.bin", pattern(40, 1)));
  EXPECT_FALSE(plain.prepared);
  EXPECT_EQ(olib_get_error(), olib_error_wrong_format);
}

TEST(HostileInput, SectionSizesBeyondTheFile) {
  const std::vector<uint8_t> data = pattern(2000, 5);
  const std::string path = write_file("claims.zdebug", zdebug_file({data}, data.size()));
  // Covers both sizes that can decide how much is read from the file. A fresh reader is made each
  // time because the test overwrites the section's fields.
  for (bool compressed : {false, true}) {
    compressed_reader r(path);
    ASSERT_TRUE(r.prepared);
    if (compressed) {
      // The length in the file is kept apart from the section's size, which holds the uncompressed
      // length after preparation.
      olib_section_rare_make(r.sec)->compressed_size = uint64_t{1} << 50;
    } else {
      // Dropping the status makes the section read as plain data, so its size field is the one
      // measured against the file.
      r.sec->compress_status = COMPRESS_SECTION_NONE;
      r.sec->size = uint64_t{1} << 50;
    }
    uint8_t *contents = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(olib_get_full_section_contents(r.obj, r.sec, &contents)) << compressed;
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The figure in the message is 2^50 in hexadecimal: a 4 followed by twelve zeros.
    EXPECT_NE(err.find("(.data) section size (0x4000000000000 bytes) is larger than file size"), std::string::npos)
        << err;
    EXPECT_EQ(olib_get_error(), olib_error_no_memory) << compressed;
    EXPECT_EQ(contents, nullptr) << compressed;
  }
}

TEST(HostileInput, TruncatedAndCorruptedFilesAreNotRecognised) {
  // The magic is followed by class 2 for 64-bit, data encoding 1 for little-endian and version 1.
  std::vector<uint8_t> elf_like = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
  elf_like.resize(64, 0);
  elf_like[16] = 1;     // relocatable
  elf_like[18] = 183;   // AArch64
  elf_like[0x34] = 64;  // header size
  // Steps through the lengths 0, 7, 14 and so on up to 63, so every prefix falls short of the full
  // 64-byte header.
  for (size_t len = 0; len <= elf_like.size(); len += 7) {
    std::vector<uint8_t> prefix(elf_like.begin(), elf_like.begin() + static_cast<long>(len));
    const std::string path = write_file("trunc.o", prefix);
    reader r(path, nullptr);
    ASSERT_NE(r.obj, nullptr) << len;
    // Only a refusal is examined: its error must be one of the recognition errors, not for example
    // one about memory.
    if (!olib_check_format(r.obj, olib_object)) {
      const olib_error_type e = olib_get_error();
      EXPECT_TRUE(e == olib_error_file_not_recognized || e == olib_error_file_truncated ||
                  e == olib_error_wrong_format || e == olib_error_file_ambiguously_recognized)
          << len << ": " << olib_errmsg(e);
    }
  }
}

}  // namespace
