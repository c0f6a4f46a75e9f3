// Object attributes: the section the tables are written to (sizes, order,
// defaults, both byte orders), and the parser that reads such a section of
// an input back, on written sections and on malformed ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "olib/elf/elf_olib.h"
#include "olib/olib_link.h"
#include "tests/unit/elf/elf_test_support.h"

namespace {

using elf_test::collect;
using elf_test::messages;
using elf_test::quiet_errors;
using elf_test::temp_path;

// An output whose attribute tables the tests fill directly. Objects alive at the same time need
// different names, because the name decides the file.
struct output {
  std::string path;
  olib *obj;
  explicit output(const char *target = "elf64-littleaarch64", const char *name = "unit_elf_attrs_out.o")
      : path(temp_path(name)) {
    olib_init();
    obj = olib_openw(path.c_str(), target);
    olib_set_format(obj, olib_object);
    obj->target->set_arch_mach(obj, olib_arch_aarch64, 0);
  }
  ~output() {
    // The pointer is null when the owner has already closed the object, as read_back does.
    if (obj) olib_close(obj);
    std::remove(path.c_str());
  }
  // Asks for the size first and lets the writer fill a buffer of exactly that length. A size of 0
  // means there is no section, so the writer is not called and the result is empty.
  std::string contents() {
    std::string bytes(size_t(olib_elf_obj_attr_size(obj)), '\0');
    if (!bytes.empty()) olib_elf_set_obj_attr_contents(obj, reinterpret_cast<unsigned char *>(bytes.data()), bytes.size());
    return bytes;
  }
};

// The length 15 counts itself (4), the vendor name with NUL (4), the file tag (1), the inner size
// (4) and the tag with its value (2). The inner 7 likewise counts its own tag and size. The
// explicit length 16 keeps the embedded NULs in the string.
const std::string gnu_tag4 = std::string("A\x0f\0\0\0gnu\0\x01\x07\0\0\0\x04\x01", 16);

TEST(ObjAttrs, WrittenSection) {
  {
    output out;
    EXPECT_EQ(olib_elf_obj_attr_size(out.obj), 0u) << "no attributes, no section";
    olib_elf_add_obj_attr_int(out.obj, OBJ_ATTR_GNU, 4, 1);
    EXPECT_EQ(out.contents(), gnu_tag4);
    olib_elf_add_obj_attr_string(out.obj, OBJ_ATTR_GNU, 5, "x");
    EXPECT_EQ(olib_elf_obj_attr_size(out.obj), 19u) << "tag, \"x\" and NUL";
    olib_elf_add_obj_attr_int_string(out.obj, OBJ_ATTR_GNU, 32, 1, "gnu");
    // Offset 16 is where the first attribute ended, so this sees only what was added after it: 3
    // bytes for tag 5, then tag 32 with its integer and its string, 6 bytes.
    EXPECT_EQ(out.contents().substr(16), std::string("\x05x\0\x20\x01gnu\0", 9));
  }
  {
    output out;
    // The tags are added out of order on purpose, so ascending output shows that the list is kept
    // sorted.
    for (unsigned tag : {100u, 80u, 90u}) olib_elf_add_obj_attr_int(out.obj, OBJ_ATTR_GNU, tag, tag + 1);
    olib_elf_add_obj_attr_int(out.obj, OBJ_ATTR_GNU, 200, 300);
    // The first 14 bytes are the format byte, both lengths, the vendor name and the file tag. In
    // ULEB128, 200 is 0x48 + 1 * 128 and gives c8 01, and 300 is 0x2c + 2 * 128 and gives ac 02.
    EXPECT_EQ(out.contents().substr(14), std::string("\x50\x51\x5a\x5b\x64\x65\xc8\x01\xac\x02", 10))
        << "listed tags in ascending order, tags and values in ULEB128";
    EXPECT_EQ(olib_elf_get_obj_attr_int(out.obj, OBJ_ATTR_GNU, 90), 91u);
    // Tag 95 falls between listed tags, so the lookup has to report a missing tag as 0 and not
    // return a neighbour.
    EXPECT_EQ(olib_elf_get_obj_attr_int(out.obj, OBJ_ATTR_GNU, 95), 0u);
    EXPECT_EQ(olib_elf_get_obj_attr_int(out.obj, OBJ_ATTR_GNU, 200), 300u);
  }
  {
    output out;
    olib_elf_add_obj_attr_int(out.obj, OBJ_ATTR_GNU, 4, 0);
    olib_elf_add_obj_attr_string(out.obj, OBJ_ATTR_GNU, 7, "");
    EXPECT_EQ(olib_elf_obj_attr_size(out.obj), 0u) << "zero and empty values are defaults";
    // The entry is changed in place because the add functions take no flags. The rows exist by
    // now, since the calls above made them.
    elf_obj_attribute &six = elf_tdata(out.obj)->known_obj_attributes[OBJ_ATTR_GNU][6];
    six.type = ATTR_TYPE_FLAG_INT_VAL | ATTR_TYPE_FLAG_NO_DEFAULT;
    EXPECT_EQ(out.contents().substr(14), std::string("\x06\x00", 2)) << "no-default is written even when 0";
    six.type |= ATTR_TYPE_FLAG_ERROR;
    // A value other than 0 rules out the default as the reason for the empty size, leaving only
    // the error flag.
    six.i = 5;
    EXPECT_EQ(olib_elf_obj_attr_size(out.obj), 0u) << "an error attribute is never written";
  }
  {
    output out("elf64-bigaarch64", "unit_elf_attrs_be.o");
    olib_elf_add_obj_attr_int(out.obj, OBJ_ATTR_GNU, 4, 1);
    // Only the two length fields differ from the little-endian bytes in gnu_tag4.
    EXPECT_EQ(out.contents(), std::string("A\0\0\0\x0fgnu\0\x01\0\0\0\x07\x04\x01", 16)) << "lengths big-endian";
  }
}

TEST(ObjAttrs, ValueKinds) {
  output out;
  // The result is a set of bits, 1 for an integer and 2 for a string, so tag 32 with both gives 3.
  // In the other GNU rows an odd tag takes a string and an even one an integer.
  EXPECT_EQ(_olib_elf_obj_attrs_arg_type(out.obj, OBJ_ATTR_GNU, 32), 3);
  EXPECT_EQ(_olib_elf_obj_attrs_arg_type(out.obj, OBJ_ATTR_GNU, 5), 2);
  EXPECT_EQ(_olib_elf_obj_attrs_arg_type(out.obj, OBJ_ATTR_GNU, 4), 1);
  EXPECT_EQ(_olib_elf_obj_attrs_arg_type(out.obj, OBJ_ATTR_GNU, 101), 2);
  EXPECT_EQ(_olib_elf_obj_attrs_arg_type(out.obj, OBJ_ATTR_PROC, 4), 0) << "this back end has no processor tags";
}

// Writes an object holding one attribute section with the given bytes and
// reads it back; the parse happens while the object is recognised.
struct read_back {
  std::string path = temp_path("unit_elf_attrs_in.o");
  olib *obj = nullptr;
  // The bytes are stored as plain section contents, without the attribute writer, so malformed
  // input reaches the parser unchanged.
  explicit read_back(const std::string &bytes, uint32_t type = elfc::SHT_GNU_ATTRIBUTES) {
    {
      output out("elf64-littleaarch64", "unit_elf_attrs_in.o");
      olib_section *sec = olib_make_section_with_flags(out.obj, ".gnu.attributes", SEC_READONLY | SEC_HAS_CONTENTS);
      elf_section_data_of(sec)->this_hdr.sh_type = type;
      olib_set_section_size(sec, bytes.size());
      olib_set_section_contents(out.obj, sec, bytes.data(), 0, bytes.size());
      // The file has to be complete before it is opened for reading. Clearing the pointer prevents
      // a second close, and clearing the path keeps the destructor of out from deleting the file
      // that is read next.
      olib_close(out.obj);
      out.obj = nullptr;
      out.path.clear();
    }
    obj = olib_openr(path.c_str(), nullptr);
    EXPECT_TRUE(obj && olib_check_format(obj, olib_object));
  }
  ~read_back() {
    if (obj) olib_close(obj);
    std::remove(path.c_str());
  }
  // Reads the row directly, so it may be called only once the object has attributes; until then
  // the table pointer is null.
  std::string string_of(unsigned tag) {
    const char *s = elf_tdata(obj)->known_obj_attributes[OBJ_ATTR_GNU][tag].s;
    return s ? s : "<none>";
  }
};

TEST(ObjAttrs, ParsedAndCopied) {
  quiet_errors quiet;
  std::string written;
  {
    output out;
    olib_elf_add_obj_attr_int(out.obj, OBJ_ATTR_GNU, 4, 1);
    olib_elf_add_obj_attr_string(out.obj, OBJ_ATTR_GNU, 5, "five");
    olib_elf_add_obj_attr_int_string(out.obj, OBJ_ATTR_GNU, 32, 2, "gnu");
    // Tag 1000 is kept in the list and not in the table of known tags, so the round trip covers
    // both kinds of storage.
    olib_elf_add_obj_attr_int(out.obj, OBJ_ATTR_GNU, 1000, 77);
    written = out.contents();
  }
  read_back in(written);
  ASSERT_TRUE(in.obj);
  EXPECT_EQ(olib_elf_get_obj_attr_int(in.obj, OBJ_ATTR_GNU, 4), 1u);
  EXPECT_EQ(in.string_of(5), "five");
  EXPECT_EQ(olib_elf_get_obj_attr_int(in.obj, OBJ_ATTR_GNU, 32), 2u);
  EXPECT_EQ(in.string_of(32), "gnu");
  EXPECT_EQ(olib_elf_get_obj_attr_int(in.obj, OBJ_ATTR_GNU, 1000), 77u);

  output copy("elf64-littleaarch64", "unit_elf_attrs_copy.o");
  ASSERT_TRUE(copy.obj->target->copy_private_olib_data(in.obj, copy.obj));
  // Comparing the bytes checks values, kinds and order at once, for the parser and the copy
  // together.
  EXPECT_EQ(copy.contents(), written) << "the copy writes the same section";
  EXPECT_EQ(messages, "");
}

// The rows of listed attributes are made only for objects that have or set
// attributes: asking an object without any makes none, and copying such an
// object's attributes zeroes those of the output.
TEST(ObjAttrs, RowsMadeOnlyWhenNeeded) {
  quiet_errors quiet;
  output plain("elf64-littleaarch64", "unit_elf_attrs_plain.o");
  // Both queries run before the pointer is checked, since the point is that neither of them makes
  // the rows.
  EXPECT_EQ(olib_elf_get_obj_attr_int(plain.obj, OBJ_ATTR_GNU, 4), 0u);
  EXPECT_EQ(olib_elf_obj_attr_size(plain.obj), 0u);
  EXPECT_EQ(elf_tdata(plain.obj)->known_obj_attributes, nullptr);
  output copy("elf64-littleaarch64", "unit_elf_attrs_zeroed.o");
  // The output starts with 3, so reading 0 after the copy shows that the value was overwritten and
  // not merely absent.
  olib_elf_add_obj_attr_int(copy.obj, OBJ_ATTR_GNU, 4, 3);
  ASSERT_NE(elf_tdata(copy.obj)->known_obj_attributes, nullptr);
  ASSERT_TRUE(copy.obj->target->copy_private_olib_data(plain.obj, copy.obj));
  EXPECT_EQ(olib_elf_get_obj_attr_int(copy.obj, OBJ_ATTR_GNU, 4), 0u);
  EXPECT_EQ(elf_tdata(plain.obj)->known_obj_attributes, nullptr);
}

TEST(ObjAttrs, MalformedSections) {
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // The body is 11 bytes: 4 for the vendor name, 1 for the file tag, 4 for the inner size and 2
  // for the attribute. With its own 4-byte length in front, a correct subsection is 15 long.
  const std::string gnu_body = std::string("gnu\0\x01", 5) + le32(7) + "\x04\x01";
  // Each row damages one part of that layout, and tag 4 shows how far the parser got. Oversized
  // lengths are cut to the space available, so the value 1 is still found. An 0x81 at the end
  // announces another byte that is not there, and its low seven bits give 1. In the last row 22 is
  // 4 + 4 + 7 + 7, and only the second block of 7 is a file block.
  struct row {
    const char *what;
    std::string bytes;
    uint32_t tag4;        // value of gnu tag 4 afterwards
    const char *message;  // expected in the messages, or "" for none
  } rows[] = {
      {"well formed", gnu_tag4, 1, ""},
      {"not format A", "B" + gnu_tag4.substr(1), 0, ""},
      {"subsection length 3", "A" + le32(3) + gnu_body, 0, "attribute section length too small: 3"},
      {"length beyond the section is cut", "A" + le32(1000) + gnu_body, 1, ""},
      {"unknown vendor skipped", "A" + le32(15) + std::string("xyz\0\x01", 5) + le32(7) + "\x04\x05" + le32(15) +
                                     gnu_body, 1, ""},
      {"vendor name without NUL", "A" + le32(9) + "gnugn", 0, ""},
      {"sub-subsection size beyond the subsection", "A" + le32(15) + std::string("gnu\0\x01", 5) + le32(99) + "\x04\x01",
       1, ""},
      {"sub-subsection size smaller than its header", "A" + le32(15) + std::string("gnu\0\x01", 5) + le32(2) + "\x04\x01",
       0, ""},
      {"zero sub-subsection size", "A" + le32(15) + std::string("gnu\0\x01", 5) + le32(0) + "\x04\x01", 0, ""},
      {"ULEB128 running off the end", "A" + le32(15) + std::string("gnu\0\x01", 5) + le32(7) + "\x04\x81", 0x1, ""},
      {"string without NUL", "A" + le32(17) + std::string("gnu\0\x01", 5) + le32(9) + "\x05xyz", 0, ""},
      {"section of 3 bytes", "A\x01\x02", 0, ""},
      {"non-file tag skipped", "A" + le32(22) + std::string("gnu\0\x02", 5) + le32(7) + "\x04\x09" + "\x01" + le32(7) +
                                   "\x04\x01", 1, ""},
  };
  for (const row &r : rows) {
    // The collector is made anew for each row, so a message from one row does not reach the next
    // row's check for silence.
    quiet_errors quiet;
    read_back in(r.bytes);
    // Malformed attributes must not stop the object from being recognised.
    ASSERT_TRUE(in.obj) << r.what;
    EXPECT_EQ(olib_elf_get_obj_attr_int(in.obj, OBJ_ATTR_GNU, 4), r.tag4) << r.what;
    if (*r.message)
      EXPECT_NE(messages.find(r.message), std::string::npos) << r.what << ": " << messages;
    else
      EXPECT_EQ(messages, "") << r.what;
  }
  quiet_errors quiet;
  read_back last("A" + le32(17) + std::string("gnu\0\x01", 5) + le32(9) + "\x05xyz");
  EXPECT_EQ(last.string_of(5), "xyz") << "a string ending with the section";
  // The inner size 8 is 1 + 4 for the header plus 3, which covers the tag, x and y. The z is still
  // in the section but must not be read.
  read_back cut("A" + le32(17) + std::string("gnu\0\x01", 5) + le32(8) + "\x05xyz");
  EXPECT_EQ(cut.string_of(5), "xy") << "a string cut at the end of its sub-subsection";
}

// An object as the messages of these tests name it.
std::string named(const olib *obj) {
  char text[40];
  // Standard printf knows only %p here and prints the B as a plain letter after the address, which
  // is the form the collected messages have too.
  std::snprintf(text, sizeof text, "%pB", static_cast<const void *>(obj));
  return text;
}

// Merging an input's compatibility tags with the output's: rows of (input
// tag, output tag) with the verdict and the message.
TEST(ObjAttrs, MergedCompatibility) {
  struct compat {
    unsigned i;
    const char *s;  // null: no string
  };
  struct row {
    const char *what;
    compat in, out;
    bool ok;
    const char *message;
  } rows[] = {
      {"neither has one", {0, nullptr}, {0, nullptr}, true, ""},
      {"both gnu", {1, "gnu"}, {1, "gnu"}, true, ""},
      {"input gnu, output none", {1, "gnu"}, {0, nullptr}, false,
       "object tag '1, gnu' is incompatible with tag '0, '"},
      {"other integers", {2, "gnu"}, {1, "gnu"}, false, "object tag '2, gnu' is incompatible with tag '1, gnu'"},
      {"another toolchain", {1, "acme"}, {1, "acme"}, false,
       "object has vendor-specific contents that must be processed by the 'acme' toolchain"},
      {"a value without toolchain", {1, nullptr}, {0, nullptr}, false,
       "object has vendor-specific contents that must be processed by the '' toolchain"},
  };
  for (const row &r : rows) {
    quiet_errors quiet;
    output in("elf64-littleaarch64", "unit_elf_attrs_in_merge.o");
    output out("elf64-littleaarch64", "unit_elf_attrs_out_merge.o");
    for (auto [obj, c] : {std::pair{in.obj, r.in}, std::pair{out.obj, r.out}}) {
      // A side without a tag is left untouched, so merging also meets an object for which no
      // attributes were ever set.
      if (c.i == 0 && c.s == nullptr) continue;
      // This accessor is used on a fresh object, whose table pointer in elf_tdata is still null;
      // indexing that pointer directly would fail.
      elf_obj_attribute &a = _olib_elf_known_obj_attributes(obj, OBJ_ATTR_GNU)[Tag_compatibility];
      a.type = ATTR_TYPE_FLAG_INT_VAL | ATTR_TYPE_FLAG_STR_VAL;
      a.i = c.i;
      a.s = c.s != nullptr ? _olib_elf_attr_strdup(obj, c.s) : nullptr;
    }
    olib_link_info info{};
    info.output = out.obj;
    // The toolchain name is judged before the two sides are compared: acme on both sides is equal
    // and still refused. With gnu on the input, integer and name must match the output's, and a
    // missing output tag counts as 0 with no name.
    EXPECT_EQ(_olib_elf_merge_object_attributes(in.obj, &info), r.ok) << r.what;
    // The handler of these tests prints an object as its address.
    if (*r.message)
      EXPECT_NE(messages.find("error: " + named(in.obj) + ": " + r.message), std::string::npos)
          << r.what << ": " << messages;
    else
      EXPECT_EQ(messages, "") << r.what;
  }
}

// Processor attributes the back end has no rule for go to its handler (the
// 32-bit ARM one: tags whose low seven bits are below 64 are mandatory and
// refused, others warned about), and a differing value leaves the output.
TEST(ObjAttrs, MergedUnknownProcessorTags) {
  // A 32-bit ARM output, needed because the handler for unknown processor tags belongs to that
  // back end.
  struct arm_object {
    std::string path;
    olib *obj;
    explicit arm_object(const char *name) : path(temp_path(name)) {
      olib_init();
      obj = olib_openw(path.c_str(), "elf32-littlearm");
      olib_set_format(obj, olib_object);
    }
    ~arm_object() {
      olib_close(obj);
      std::remove(path.c_str());
    }
    // Returns a reference into the table, so the tests can set a value on either side and read the
    // merged one from the output.
    elf_obj_attribute &low(int tag) { return _olib_elf_known_obj_attributes(obj, OBJ_ATTR_PROC)[tag]; }
  };
  {
    quiet_errors quiet;
    arm_object in("unit_attrs_arm_in.o"), out("unit_attrs_arm_out.o");
    // Only the input has a value, so its handler is the one asked and the message names the input.
    in.low(70).i = 3;
    EXPECT_TRUE(_olib_elf_merge_unknown_attribute_low(in.obj, out.obj, 70)) << "optional tag";
    EXPECT_NE(messages.find("warning: " + named(in.obj) + ": unknown EABI object attribute 70"), std::string::npos)
        << messages;
    // Tag 50 is below 64 and therefore mandatory. The values differ on purpose, so that one call
    // shows both the refusal and the dropped value.
    out.low(50).i = 1;
    in.low(50).i = 2;
    EXPECT_FALSE(_olib_elf_merge_unknown_attribute_low(in.obj, out.obj, 50)) << "mandatory tag";
    EXPECT_NE(messages.find(named(out.obj) + ": unknown mandatory EABI object attribute 50"), std::string::npos)
        << "the output's handler is asked first: " << messages;
    EXPECT_EQ(out.low(50).i, 0u) << "differing values are dropped";
    out.low(66).i = 4;
    in.low(66).i = 4;
    EXPECT_TRUE(_olib_elf_merge_unknown_attribute_low(in.obj, out.obj, 66));
    EXPECT_EQ(out.low(66).i, 4u) << "equal values stay";
    EXPECT_TRUE(_olib_elf_merge_unknown_attribute_low(in.obj, out.obj, 68)) << "unset on both sides";
  }
  {
    quiet_errors quiet;
    arm_object in("unit_attrs_arm_in.o"), out("unit_attrs_arm_out.o");
    // The values equal the tags, so tag 90 agrees on both sides. Tags 80 and 100 are only in the
    // output and 95 only in the input.
    for (unsigned tag : {80u, 90u, 100u}) olib_elf_add_obj_attr_int(out.obj, OBJ_ATTR_PROC, tag, tag);
    for (unsigned tag : {90u, 95u}) olib_elf_add_obj_attr_int(in.obj, OBJ_ATTR_PROC, tag, tag);
    EXPECT_TRUE(_olib_elf_merge_unknown_attribute_list(in.obj, out.obj)) << messages;
    std::vector<uint32_t> left;
    for (auto *n = elf_tdata(out.obj)->other_obj_attributes[OBJ_ATTR_PROC]; n != nullptr; n = n->next)
      left.push_back(n->tag);
    EXPECT_EQ(left, std::vector<uint32_t>{90}) << "only the tag both have with one value stays";
    // A warning is expected for each tag met, including 90, which stays in the output.
    for (unsigned tag : {80u, 90u, 95u, 100u})
      EXPECT_NE(messages.find("unknown EABI object attribute " + std::to_string(tag)), std::string::npos) << tag;

    // Reduced to the low seven bits, 130 is 2 and 300 is 44, so both are mandatory. A missing
    // message for 300 therefore means that the walk stopped at 130.
    olib_elf_add_obj_attr_int(in.obj, OBJ_ATTR_PROC, 130, 1);
    olib_elf_add_obj_attr_int(in.obj, OBJ_ATTR_PROC, 300, 1);
    // Clearing limits the next check to the messages of the second merge.
    messages.clear();
    EXPECT_FALSE(_olib_elf_merge_unknown_attribute_list(in.obj, out.obj)) << "tag 130 is mandatory";
    EXPECT_EQ(messages.find("attribute 300"), std::string::npos) << "no handler after a refusal: " << messages;
  }
}

}  // namespace
