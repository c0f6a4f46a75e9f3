// Data directives (see data.h).  Each handler parses its operands at
// `input_line_pointer`, appends bytes to the current frag and leaves a
// fix-up wherever a value is still open; values whose size depends on
// addresses (LEB128 of a label difference, .space of a later symbol) get a
// variable frag that relaxation sizes.
#include "kiv/data.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kiv/config/tc-aarch64-fix.h"
#include "kiv/config/tc-aarch64-target.h"
#include "kiv/config/tc-aarch64.h"
#include "kiv/depend.h"
#include "kiv/dw2gencfi.h"
#include "kiv/frags.h"
#include "kiv/input.h"
#include "kiv/listing.h"
#include "kiv/obj.h"
#include "kiv/read.h"
#include "kiv/symbols.h"
#include "kiv/write.h"
#include "support/char_class.h"
#include "support/xmalloc.h"

// Turns the operands of data directives into section bytes, fix-ups or frags sized later. Integer
// lists run from cons or s_rva through cons_worker to emit_expr_with_reloc, which picks between
// direct bytes, big-number digits and a fix-up; floats, strings and LEB128 numbers have their own
// writers. Big numbers travel in the shared generic_bignum array while the expression holds just
// the digit count, so one must be emitted before the next operand is parsed. Handlers call
// data_follows before their bytes go out, and treat the absolute section and sections without
// contents separately, since neither can hold non-zero data.
extern int target_big_endian;


namespace {


// Old-style DWARF (version 1) data carries source positions the listing can
// show: in ".line" a 4-byte line number followed by a 2-byte 0xffff, and in
// ".debug" the byte pattern 0x11, 0x12, any word, 0x38 just before a
// string that names the source file.
long old_debug_line = -1;
// How much of the ".debug" pattern has been matched: 1 after 0x11, 2 after 0x12, 3 after the
// 4-byte word. A value that does not fit the current step, or one emitted in another section, puts
// it back to 0.
int old_debug_file_step;
// Set when the pattern is complete; the next quoted string that stringer reads consumes it,
// whatever section that string is in.
bool dwarf_file_string;

bool is_constant_value(const asm_expression* e, offsetT value) {
  return e->op == op_constant && e->add_number == value;
}

// Runs two small state machines over the values as they are emitted, one for ".line" and one for
// ".debug". Both depend on seeing each value in order and with its size, and both reset as soon as
// a value goes to a different section.
void note_old_debug_data(const asm_expression* e, unsigned size) {
  const char* name = now_seg && now_seg->name ? now_seg->name : "";
  if (strcmp(name, ".line") != 0) {
    old_debug_line = -1;
  } else if (old_debug_line >= 0 && size == 2 &&
             (is_constant_value(e, -1) || is_constant_value(e, 0xffff))) {
    listing_source_line((unsigned)old_debug_line);
  } else if (size == 4 && e->op == op_constant && e->add_number >= 0) {
    // A 4-byte constant replaces a remembered line that was not yet confirmed by the marker.
    old_debug_line = (long)e->add_number;
  } else {
    old_debug_line = -1;
  }

  if (strcmp(name, ".debug") != 0) {
    old_debug_file_step = 0;
  } else if (old_debug_file_step == 0 && size == 2 && is_constant_value(e, 0x11)) {
    old_debug_file_step = 1;
  } else if (old_debug_file_step == 1 && size == 2 && is_constant_value(e, 0x12)) {
    old_debug_file_step = 2;
  } else if (old_debug_file_step == 2 && size == 4) {
    old_debug_file_step = 3;
  } else if (old_debug_file_step == 3 && size == 2 && is_constant_value(e, 0x38)) {
    old_debug_file_step = 0;
    dwarf_file_string = true;
  } else {
    old_debug_file_step = 0;
  }
}

// Rounds the address width up to a data size of 1, 2, 4 or 8 bytes: 32 bits fail the tests for 1
// and 2 and give 4, and anything above 32 bits gives 8.
unsigned address_size() {
  unsigned bits = obj_bits_per_address(stdoutput);
  for (unsigned size : {1u, 2u, 4u})
    if (bits <= size * 8) return size;
  return 8;
}

// Turns a constant into big-number digits, extended with its sign (or
// with zeros when the expression is unsigned).
void constant_to_bignum(asm_expression* e, unsigned digits) {
  valueT value = (valueT)e->add_number;
  LITTLENUM_TYPE extension = (e->add_number < 0 && !e->is_unsigned) ? 0xffff : 0;
  // The digits go into the fixed-size generic_bignum array, so the count is capped at its
  // capacity.
  if (digits > SIZE_OF_LARGE_NUMBER) digits = SIZE_OF_LARGE_NUMBER;
  for (unsigned i = 0; i < digits; ++i) {
    // A 64-bit value has four 16-bit digits; beyond them the extension is stored, because shifting
    // by 64 or more is undefined. The value -2 gives 0xfffe, 0xffff, 0xffff, 0xffff, and then
    // 0xffff for each further digit.
    generic_bignum[i] = i < 4 ? (LITTLENUM_TYPE)(value >> (16 * i)) : extension;
  }
  e->op = op_big;
  // For op_big, add_number no longer holds a value but the number of digits in generic_bignum.
  e->add_number = digits;
}

// Reduces operands that cannot be emitted as they stand to constants, after a diagnostic, so that
// the writers still produce a field of the right size and later addresses do not shift.
void normalise(asm_expression* e) {
  if (e->op == op_absent || e->op == op_illegal) {
    as_warn(_("zero assumed for missing expression"));
    e->op = op_constant;
    // An op_big expression with a positive add_number is an integer with that many digits; zero or
    // less marks a floating-point number, which has no integer digits to emit.
    e->add_number = 0;
  } else if (e->op == op_big && e->add_number <= 0) {
    as_bad(_("floating point number invalid"));
    e->op = op_constant;
    e->add_number = 0;
  } else if (e->op == op_register) {
    as_warn(_("register value used as expression"));
    // Only the operator changes: add_number stays as the register expression had it and is emitted
    // as the constant.
    e->op = op_constant;
  }
}

bool is_zero_constant(const asm_expression* e) {
  return e->op == op_constant && e->add_number == 0;
}

// A pointer at the statement end character cut off in MRI mode, restored
// when the directive is done.
struct mri_statement {
  char* end = nullptr;
  char saved = 0;
  // Outside MRI mode end stays null, and callers use that to choose how to close the statement:
  // finish() when a comment field was cut off, demand_empty_rest_of_line() otherwise.
  mri_statement() {
    if (flag_mri) end = mri_comment_field(&saved);
  }
  void finish() {
    if (end) mri_comment_end(end, saved);
    // Clearing the pointer makes a second call harmless, so an early exit and the common tail can
    // both call finish().
    end = nullptr;
  }
};

// Bit i of a two's-complement number held in 16-bit digits, extended.
int digit_bit(const LITTLENUM_TYPE* digits, unsigned count, unsigned i, int extension) {
  if (i >= 16 * count) return extension;
  // Bit 20, for example, is bit 4 of digit 1, as the least significant digit comes first.
  return (digits[i / 16] >> (i % 16)) & 1;
}

// Whether the COUNT bytes at BYTES are all zero: only zeros may go into a
// section without contents.
bool all_zero(const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

}  // namespace

bool section_has_no_contents(olib_section* section) {
  // Matches sections that take up address space but have nothing to load or store, as .bss does.
  // Handlers still reserve room there but report non-zero values.
  return (section->flags & SEC_ALLOC) && !(section->flags & (SEC_LOAD | SEC_HAS_CONTENTS));
}

// The value 1 is mapping_data. The call belongs before the bytes are appended, so that the change
// from instructions to data is recorded at their start and not behind them.
void data_follows() { mapping_state(aarch64_mapping_state(1)); }

// ---- Integer data ----

void do_parse_cons_expression(asm_expression* e, int) { expression(e); }

void emit_expr_fix(asm_expression* e, unsigned size, asm_frag* frag, char* where,
                   olib_reloc_code) {
  // The field is cleared first, so its bytes have a defined value until the fix-up is resolved.
  memset(where, 0, size);
  cons_fix_new_aarch64(frag, (int)(where - frag->bytes), (int)size, e);
}

void emit_expr(asm_expression* e, unsigned size) { emit_expr_with_reloc(e, size, OLIB_RELOC_NONE); }

// Writes one value of size bytes at the current position. The steps depend on each other: room is
// made, dot is fixed, call-frame handling gets its chance, big-number negation is folded, and only
// then is the operand normalised and written. The expression is modified on the way, so a caller
// that needs it again must pass a copy.
void emit_expr_with_reloc(asm_expression* e, unsigned size, olib_reloc_code code) {
  if (size == 0) return;
  // Growing may start a new frag, so it has to come before dot is recorded; otherwise dot could
  // name the end of the old frag while the value lands in the new one.
  if (now_seg != absolute_section && frchain_now) frag_grow(size);
  dot_value = frag_now_fix();
  dot_frag = frag_now;
  note_old_debug_data(e, size);
  // Call-frame data may be rewritten into shorter forms as it is emitted.
  if (check_eh_frame(e, &size)) return;

  // Fills the digits above the ones generic_bignum holds when the field is wider than the number:
  // zeros by default, ones for a negative value.
  LITTLENUM_TYPE extension = 0;
  // A negated big number: negate its digits and extend with ones.
  if (e->op == op_uminus && e->add_symbol) {
    asm_expression* inner = symbol_get_value_expression(e->add_symbol);
    // Only a plain negation is folded here; one with a further addend stays an expression and goes
    // on to the fix-up path.
    if (inner->op == op_big && inner->add_number > 0 && e->add_number == 0) {
      unsigned count = (unsigned)inner->add_number;
      // Two's complement is the inverted digits plus one, with the one carried upwards. For
      // 0x10000, held as digits 0x0000 and 0x0001, the first becomes 0xffff + 1 = 0 with carry 1,
      // and the second 0xfffe + 1 = 0xffff, which together is 0xffff0000.
      unsigned carry = 1;
      for (unsigned i = 0; i < count; ++i) {
        unsigned digit = (unsigned)(LITTLENUM_TYPE)~generic_bignum[i] + carry;
        generic_bignum[i] = (LITTLENUM_TYPE)digit;
        carry = digit >> 16;
      }
      e->op = op_big;
      e->add_number = count;
      e->add_symbol = nullptr;
      extension = 0xffff;
    }
  }
  // Has to follow the negation step, which still needs the original operator, and precede the
  // section checks, which test for a constant zero.
  normalise(e);

  if (now_seg == absolute_section) {
    if (!is_zero_constant(e)) as_bad(_("attempt to store value in absolute section"));
    // The absolute section has no frags, so just its offset advances, also after the error, which
    // keeps the labels that follow where they were expected.
    abs_section_offset += size;
    return;
  }
  if (section_has_no_contents(now_seg) && !is_zero_constant(e))
    as_bad(_("attempt to store non-zero value in section `%s'"), now_seg->name);

  char* where = frag_more(size);
  // A caller that names a relocation gets a fix-up even for a constant.
  if (code != OLIB_RELOC_NONE) {
    emit_expr_fix(e, size, frag_now, where, code);
    return;
  }
  if (e->op == op_constant && size > 8) {
    // Fields wider than eight bytes go through the digit writer. For a 16-byte field holding -1,
    // four digits come from the constant and the other four from this extension, so all sixteen
    // bytes are 0xff.
    extension = (e->add_number < 0 && !e->is_unsigned) ? 0xffff : 0;
    constant_to_bignum(e, 4);
  }
  if (e->op == op_constant) {
    valueT value = (valueT)e->add_number;
    if (size < 8) {
      valueT mask = ~(valueT)0 << (8 * size);
      valueT top = (valueT)1 << (8 * size - 1);
      // A value fits if the bits above the field are all zero, or all one with the field's top bit
      // set as well. One byte thus takes -128 to 255 without a warning: 0x1ff has only some high
      // bits set and is reported, and so is -200, whose low byte 0x38 has a clear top bit.
      if ((value & mask) != 0 && ((value & mask) != mask || !(value & top)))
        as_warn(_("value 0x%lx truncated to 0x%lx"), (unsigned long)value,
                (unsigned long)(value & ~mask));
    }
    md_number_to_chars(where, value, (int)size);
    return;
  }
  if (e->op == op_big) {
    unsigned count = (unsigned)e->add_number;
    if (count > SIZE_OF_LARGE_NUMBER) count = SIZE_OF_LARGE_NUMBER;
    if (size == 1) {
      // A digit is two bytes wide, so a one-byte field takes half of digit 0. The other half and
      // all further digits must repeat the sign of the byte kept, or the warning is given.
      LITTLENUM_TYPE first = generic_bignum[0];
      unsigned sign = (first & 0x80) ? 0xff : 0;
      bool kept = ((first >> 8) & 0xff) == sign;
      for (unsigned i = 1; i < count && kept; ++i)
        kept = generic_bignum[i] == (sign ? 0xffff : 0);
      if (!kept) as_warn(ngettext("bignum truncated to %d byte", "bignum truncated to %d bytes", 1), 1);
      *where = (char)(first & 0xff);
      return;
    }
    unsigned room = size / 2;
    if (count > room) {
      // Digits that are cut off lose nothing if they merely repeat the sign of the highest digit
      // kept. With size 4, room is 2, so digits 2 and up must all be 0 or all be 0xffff, matching
      // bit 15 of digit 1.
      LITTLENUM_TYPE sign = (generic_bignum[room - 1] & 0x8000) ? 0xffff : 0;
      bool kept = true;
      for (unsigned i = room; i < count && kept; ++i) kept = generic_bignum[i] == sign;
      if (!kept)
        as_warn(ngettext("bignum truncated to %d byte", "bignum truncated to %d bytes", size),
                (int)size);
      count = room;
    }
    for (unsigned i = 0; i < room; ++i) {
      LITTLENUM_TYPE digit = i < count ? generic_bignum[i] : extension;
      // Digits are stored least significant first, so big-endian output places them from the end
      // of the field: with size 8, digit 0 goes to offset 6 and digit 3 to offset 0.
      // md_number_to_chars then writes the two bytes within each digit.
      char* place = target_big_endian ? where + size - 2 * (i + 1) : where + 2 * i;
      md_number_to_chars(place, digit, 2);
    }
    return;
  }
  emit_expr_fix(e, size, frag_now, where, code);
}

// Common loop of the integer directives. A size of 0 stands for the address size of the output,
// and rva turns each operand into a symbol's relative address, which requires a plain symbol
// expression.
void cons_worker(int size, int rva) {
  mri_statement mri;
  if (is_it_end_of_statement()) {
    mri.finish();
    if (!flag_mri) demand_empty_rest_of_line();
    return;
  }
  if (size == 0) size = (int)address_size();
  data_follows();
  int count = 0;
  do {
    asm_expression e;
    do_parse_cons_expression(&e, size);
    if (rva) {
      if (e.op != op_symbol) as_fatal(_("rva without symbol"));
      e.op = op_symbol_rva;
    }
    emit_expr_with_reloc(&e, (unsigned)size, OLIB_RELOC_NONE);
    ++count;
  } while (*input_line_pointer++ == ',');
  // The loop condition steps past the character it tests, so the one that ended the list is given
  // back before the end-of-statement check. The other list loops do the same.
  --input_line_pointer;
  // In MRI mode an odd number of single bytes leaves the position odd, which is noted for a later
  // alignment.
  if (flag_mri && size == 1 && (count & 1)) mri_pending_align = 1;
  if (mri.end)
    mri.finish();
  else
    demand_empty_rest_of_line();
}

void cons(int size) { cons_worker(size, 0); }
void s_rva(int size) { cons_worker(size, 1); }

// ---- Floating point ----

int hex_float(int type, char* bytes) {
  int length;
  switch (type) {
    case 'f': case 'F': case 's': case 'S':
      length = 4;
      break;
    case 'd': case 'D': case 'r': case 'R':
      length = 8;
      break;
    case 'x': case 'X': case 'p': case 'P':
      length = 12;
      break;
    default:
      as_bad(_("unknown floating type type '%c'"), type);
      return -1;
  }
  int i = 0;
  while (support::is_xdigit(*input_line_pointer) || *input_line_pointer == '_') {
    if (*input_line_pointer == '_') {
      ++input_line_pointer;
      continue;
    }
    if (i >= length) {
      as_warn(_("floating point constant too large"));
      return -1;
    }
    // The first digit is the high half of the byte; if no second digit follows, the low half stays
    // zero.
    unsigned byte = hex_value(*input_line_pointer++) << 4;
    while (*input_line_pointer == '_') ++input_line_pointer;
    if (support::is_xdigit(*input_line_pointer)) byte += hex_value(*input_line_pointer++);
    if (target_big_endian)
      bytes[i] = (char)byte;
    else
      bytes[length - i - 1] = (char)byte;
    ++i;
  }
  // Missing digits count as zeros at the least significant end. For a 4-byte type, 3f8 in
  // little-endian order puts 0x3f in bytes[3] and 0x80 in bytes[2], and the clearing covers
  // bytes[0] and bytes[1], giving 0x3f800000.
  if (i < length) {
    if (target_big_endian)
      memset(bytes + i, 0, (size_t)(length - i));
    else
      memset(bytes, 0, (size_t)(length - i));
  }
  return length;
}

// Reads one floating-point operand into bytes; false after an error (the
// statement is then skipped).
static bool read_float_operand(int type, char* bytes, int* length) {
  SKIP_WHITESPACE();
  // Skips a type prefix such as the "0f" in "0f1.5"; a digit or a point after the zero leaves the
  // number untouched.
  if (input_line_pointer[0] == '0' && support::is_alpha(input_line_pointer[1])) input_line_pointer += 2;
  if (*input_line_pointer == ':') {
    ++input_line_pointer;
    *length = hex_float(type, bytes);
    if (*length < 0) {
      ignore_rest_of_line();
      return false;
    }
    return true;
  }
  const char* error = md_atof(type, bytes, length);
  if (error) {
    as_bad(_("bad floating literal: %s"), error);
    ignore_rest_of_line();
    return false;
  }
  return true;
}

void float_cons(int type) {
  if (is_it_end_of_statement()) {
    demand_empty_rest_of_line();
    return;
  }
  if (now_seg == absolute_section) {
    as_bad(_("attempt to store float in absolute section"));
    ignore_rest_of_line();
    return;
  }
  if (section_has_no_contents(now_seg)) {
    as_bad(_("attempt to store float in section `%s'"), now_seg->name);
    ignore_rest_of_line();
    return;
  }
  data_follows();
  do {
    char bytes[32];
    int length = 0;
    // The helper has already reported the error and skipped the statement; operands written before
    // the bad one stay in the section.
    if (!read_float_operand(type, bytes, &length)) return;
    memcpy(frag_more((size_t)length), bytes, (size_t)length);
    SKIP_WHITESPACE();
  } while (*input_line_pointer++ == ',');
  --input_line_pointer;
  demand_empty_rest_of_line();
}

void s_float_space(int type) {
  data_follows();
  mri_statement mri;
  offsetT count = get_absolute_expression();
  SKIP_WHITESPACE();
  if (*input_line_pointer != ',') {
    as_bad(_("missing value"));
    mri.finish();
    if (!flag_mri) ignore_rest_of_line();
    return;
  }
  ++input_line_pointer;
  char bytes[32];
  int length = 0;
  if (!read_float_operand(type, bytes, &length)) return;
  // Dividing the limit rather than multiplying the count avoids overflow in the comparison, and a
  // length of 0 is replaced by 1 to keep the division valid.
  if (count > max_fill_bytes / (length ? length : 1)) {
    as_bad(_("size value for space directive too large: %lx"), (unsigned long)count);
    count = 0;
  }
  if (count > 0 && section_has_no_contents(now_seg) && !all_zero(bytes, (size_t)length))
    as_bad(_("attempt to store float in section `%s'"), now_seg->name);
  // One copy as data (which refuses the absolute section), the others as
  // the repeated pattern of a fill frag: a count of millions costs neither
  // memory nor time until the object is written.
  if (count > 0) memcpy(frag_more((size_t)length), bytes, (size_t)length);
  // With a count of 5, one copy is already in place and the fill frag stands for the remaining 4.
  if (count > 1 && length > 0) {
    char* pattern = frag_var(relax_state_fill, (size_t)length, (size_t)length, 0, nullptr, count - 1,
                             nullptr);
    memcpy(pattern, bytes, (size_t)length);
  }
  if (mri.end)
    mri.finish();
  else
    demand_empty_rest_of_line();
}

// ---- Strings ----

void stringer_append_char(int character, int bits) {
  // Zero characters are accepted in a section without contents, so a terminator or a string of
  // zeros raises no error there.
  if (character != 0 && section_has_no_contents(now_seg))
    as_bad(_("attempt to store non-empty string in section `%s'"), now_seg->name);
  int width = bits / 8;
  if (bits != 8 && bits != 16 && bits != 32 && bits != 64) as_internal_error();
  // The character itself is one byte and the rest of the unit is zero padding, placed after it in
  // little-endian order and before it in big-endian order. With 32 bits, 'A' becomes 41 00 00 00
  // or 00 00 00 41.
  if (!target_big_endian) frag_append_1_char(character);
  for (int i = 1; i < width; ++i) frag_append_1_char(0);
  if (target_big_endian) frag_append_1_char(character);
}

void stringer(int bits_and_nul) {
  // The argument packs two things: bit 0 asks for a terminating zero, and the remaining bits are
  // the character width. So 9 means 8-bit characters with a terminator and 16 means 16-bit
  // characters without one.
  int bits = bits_and_nul & ~1;
  bool append_zero = bits_and_nul & 1;
  data_follows();
  if (now_seg == absolute_section) {
    as_bad(_("strings must be placed into a section"));
    ignore_rest_of_line();
    return;
  }
  if (is_it_end_of_statement()) {
    demand_empty_rest_of_line();
    return;
  }
  // Starting with a comma only gets the loop going. Since a quote or '<' also continues it,
  // adjacent strings need no comma between them.
  int c = ',';
  while (c == ',' || c == '<' || c == '"') {
    SKIP_WHITESPACE();
    switch (*input_line_pointer) {
      case '"': {
        ++input_line_pointer;
        unsigned character;
        // Only the string the old-style debug pattern announced is kept.
        const bool file_string = dwarf_file_string && strcmp(now_seg->name, ".debug") == 0;
        dwarf_file_string = false;
        std::string text;
        // Values of 256 and above are not characters but the end of the string, so the loop stops
        // there without appending them.
        while ((character = next_char_of_string()) < 256) {
          stringer_append_char((int)character, bits);
          if (file_string) text.push_back((char)character);
        }
        // The terminator has the same width as the characters and follows each quoted string, not
        // just the last; a <nn> item gets none.
        if (append_zero) stringer_append_char(0, bits);
        if (file_string) listing_source_file(text.c_str());
        break;
      }
      case '<':
        ++input_line_pointer;
        stringer_append_char((int)get_single_number(), bits);
        if (*input_line_pointer != '>') {
          as_bad(_("expected <nn>"));
          ignore_rest_of_line();
          return;
        }
        ++input_line_pointer;
        break;
      case ',':
        ++input_line_pointer;
        break;
      default:
        break;
    }
    SKIP_WHITESPACE();
    c = *input_line_pointer;
  }
  demand_empty_rest_of_line();
}

// ---- LEB128 ----

unsigned output_big_leb128(char* bytes, const LITTLENUM_TYPE* digits, unsigned count, int sign) {
  // For the signed form the top bit of the last digit is the sign and repeats upwards without end;
  // the unsigned form extends with zeros.
  int extension = sign && count ? (digits[count - 1] >> 15) & 1 : 0;
  unsigned total_bits = 16 * count;
  unsigned length = 0;
  for (unsigned start = 0;; start += 7) {
    unsigned byte = 0;
    for (unsigned b = 0; b < 7; ++b)
      byte |= (unsigned)digit_bit(digits, count, start + b, extension) << b;
    // The encoding ends once every bit above this group is the extension
    // and, for the signed form, the group's top bit agrees with it.
    bool rest_is_extension = true;
    for (unsigned b = start + 7; b < total_bits && rest_is_extension; ++b)
      rest_is_extension = digit_bit(digits, count, b, extension) == extension;
    bool last = rest_is_extension && (!sign || (int)((byte >> 6) & 1) == extension);
    if (!last) byte |= 0x80;
    if (bytes) bytes[length] = (char)byte;
    ++length;
    if (last) break;
  }
  return length;
}

static void value_digits(valueT value, LITTLENUM_TYPE digits[4]) {
  for (int i = 0; i < 4; ++i) digits[i] = (LITTLENUM_TYPE)(value >> (16 * i));
}

// The 64-bit form is asked for on every relaxation pass of every LEB128
// frag, so it takes the direct route rather than the bit-by-bit one.
unsigned output_leb128(char* bytes, valueT value, int sign) {
  unsigned length = 0;
  for (;;) {
    unsigned byte = (unsigned)(value & 0x7f);
    // The sign has to be read before the shift, because shifting an unsigned value brings in
    // zeros; the next statements put ones back into the top seven bits of a negative number.
    bool negative = sign && (value >> 63) != 0;
    value >>= 7;
    if (negative) value |= ~(~(valueT)0 >> 7);
    // In the signed form bit 6 of the last byte is the sign the reader extends. So 64 needs 0xc0
    // 0x00, as 0x40 alone would read as -64, while -2 ends after the single byte 0x7e.
    bool last = sign ? (value == 0 && !(byte & 0x40)) || (value == ~(valueT)0 && (byte & 0x40))
                     : value == 0;
    if (!last) byte |= 0x80;
    if (bytes) bytes[length] = (char)byte;
    ++length;
    if (last) return length;
  }
}

unsigned sizeof_leb128(valueT value, int sign) { return output_leb128(nullptr, value, sign); }

// Chooses between four forms: a 64-bit constant, a big number, a label difference that can already
// be computed, and a variable frag for the rest. The first three are measured, given exactly that
// much room and then written, and a result longer than measured is an internal error.
void emit_leb128_expr(asm_expression* e, int sign) {
  normalise(e);
  if (e->op == op_constant && sign && ((e->add_number < 0) != (e->extrabit != 0))) {
    // The value needs the bit above 64 to keep its sign.
    LITTLENUM_TYPE digits[4];
    // For example, a positive 0x8000000000000000 has a negative add_number and a clear extrabit.
    // The digits 0, 0, 0, 0x8000 would read as negative, and the fifth digit 0 keeps the number
    // positive.
    value_digits((valueT)e->add_number, digits);
    for (int i = 0; i < 4; ++i) generic_bignum[i] = digits[i];
    generic_bignum[4] = e->extrabit ? 0xffff : 0;
    e->op = op_big;
    e->add_number = 5;
  }
  if (now_seg == absolute_section) {
    if (!is_zero_constant(e)) as_bad(_("attempt to store value in absolute section"));
    // Only zero is valid here, and its LEB128 form is one byte long.
    abs_section_offset += 1;
    return;
  }
  if (section_has_no_contents(now_seg) && !is_zero_constant(e))
    as_bad(_("attempt to store non-zero value in section `%s'"), now_seg->name);
  // An all-ones size tells check_eh_frame that the value is a LEB128 number and not a field of
  // fixed size. It is not expected to take over such a value, hence the internal error.
  unsigned leb128_marker = (unsigned)-1;
  if (check_eh_frame(e, &leb128_marker)) as_internal_error();
  data_follows();
  if (e->op == op_constant) {
    unsigned size = sizeof_leb128((valueT)e->add_number, sign);
    char* where = frag_more(size);
    if (output_leb128(where, (valueT)e->add_number, sign) > size) as_internal_error();
  } else if (e->op == op_big) {
    unsigned count = (unsigned)e->add_number;
    if (count > SIZE_OF_LARGE_NUMBER) count = SIZE_OF_LARGE_NUMBER;
    if (!sign && generic_bignum[count - 1] == 0xffff && count < SIZE_OF_LARGE_NUMBER - 1)
      generic_bignum[count++] = 0;
    unsigned size = output_big_leb128(nullptr, generic_bignum, count, sign);
    char* where = frag_more(size);
    if (output_big_leb128(where, generic_bignum, count, sign) > size) as_internal_error();
  } else if (valueT value; !listing && local_label_difference_now(e, &value)) {
    // The bytes relaxation would give a variable frag for the difference,
    // written now: debug information has hundreds of thousands of these,
    // offsets from a function's start that span the alignments of the
    // functions before it.
    unsigned size = sizeof_leb128(value, sign);
    char* where = frag_more(size);
    if (output_leb128(where, value, sign) > size) as_internal_error();
  } else {
    // Ten bytes are the most a 64-bit value can need, since nine groups of seven bits cover only
    // 63. The signedness goes along as the frag's subtype, so that relaxation measures the value
    // by the same rule.
    frag_var(relax_state_leb128, 10, 0, (uint32_t)sign, make_expr_symbol(e), 0, nullptr);
  }
}

void s_leb128(int sign) {
  do {
    asm_expression e;
    expression(&e);
    emit_leb128_expr(&e, sign);
  } while (*input_line_pointer++ == ',');
  --input_line_pointer;
  demand_empty_rest_of_line();
}

// ---- File contents ----

void s_incbin(int) {
  data_follows();
  int length;
  SKIP_WHITESPACE();
  char* name = demand_copy_string(&length);
  if (!name) return;
  offsetT skip = 0;
  // A count of zero, given or left out, means everything from skip to the end of the file.
  offsetT count = 0;
  bool have_count = false;
  SKIP_WHITESPACE();
  if (*input_line_pointer == ',') {
    ++input_line_pointer;
    skip = get_absolute_expression();
    SKIP_WHITESPACE();
    if (*input_line_pointer == ',') {
      ++input_line_pointer;
      count = get_absolute_expression();
      if (count == 0)
        as_warn(_(".incbin count zero, ignoring `%s'"), name);
      else
        have_count = true;
    }
  }
  demand_empty_rest_of_line();

  std::string path = name;
  // The name is tried as written first and then under each include directory in order; the first
  // file that opens is used, and path keeps its full name for the messages and the dependency
  // list.
  FILE* file = fopen(path.c_str(), "rb");
  for (int i = 0; !file && i < include_dir_count; ++i) {
    path = std::string(include_dirs[i]) + "/" + name;
    file = fopen(path.c_str(), "rb");
  }
  if (!file) {
    as_bad(_("file not found: %s"), name);
    return;
  }
  check_read_not_side_file(fileno(file), path.c_str());
  register_dependency(path.c_str());
  // A directory opens and seeks, and reports a meaningless size.
  struct stat info;
  if (fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
    as_bad(_("can't read from %s: %s"), path.c_str(), strerror(EISDIR));
    fclose(file);
    return;
  }
  if (fseek(file, 0, SEEK_END) != 0) {
    as_bad(_("seek to end of .incbin file failed `%s'"), path.c_str());
    fclose(file);
    return;
  }
  long size = ftell(file);
  if (!have_count && skip >= 0 && size >= 0) count = size - skip;
  // Comparing count with size - skip avoids a sum that could overflow. For a file of 100 bytes and
  // a skip of 10, a missing count becomes 90, while an explicit 95 is refused.
  if (skip < 0 || count < 0 || size < 0 || skip > size || count > size - skip) {
    as_bad(_("skip (%ld) or count (%ld) invalid for file size (%ld)"), (long)skip, (long)count,
           size);
    fclose(file);
    return;
  }
  if (fseek(file, (long)skip, SEEK_SET) != 0) {
    as_bad(_("could not skip to %ld in file `%s'"), (long)skip, path.c_str());
    fclose(file);
    return;
  }
  char* where = frag_more((size_t)count);
  size_t got = fread(where, 1, (size_t)count, file);
  if ((offsetT)got != count) {
    // The room was taken before reading, so after a short read the rest is cleared; the section
    // keeps the announced size and holds no undefined bytes.
    memset(where + got, 0, (size_t)count - got);
    as_warn(_("truncated file `%s', %ld of %ld bytes read"), path.c_str(), (long)got, (long)count);
  }
  fclose(file);
  if (section_has_no_contents(now_seg) && !all_zero(where, (size_t)count))
    as_bad(_("attempt to store non-zero value in section `%s'"), now_seg->name);
}

// ---- Fills and space ----

void s_fill(int) {
  data_follows();
  asm_expression repeat;
  expression(&repeat);
  offsetT size = 1;
  offsetT value = 0;
  if (*input_line_pointer == ',') {
    ++input_line_pointer;
    size = get_absolute_expression();
    if (*input_line_pointer == ',') {
      ++input_line_pointer;
      value = get_absolute_expression();
    }
  }
  if (size > 8) {
    as_warn(_(".fill size clamped to %d"), 8);
    size = 8;
  }
  if (size < 0) {
    as_warn(_("size negative; .fill ignored"));
    size = 0;
  } else if (repeat.op == op_constant && repeat.add_number <= 0) {
    if (repeat.add_number < 0) as_warn(_("repeat < 0; .fill ignored"));
    // A repeat count of zero is silently accepted; only a negative one is warned about.
    size = 0;
  } else if (repeat.op == op_constant && size > 0 && repeat.add_number > max_fill_bytes / size) {
    as_bad(_("size value for space directive too large: %lx"),
           (unsigned long)repeat.add_number);
    size = 0;
  } else if (now_seg == absolute_section) {
    if (repeat.op != op_constant)
      as_bad(_("non-constant fill count for absolute section"));
    else if (value != 0 && repeat.add_number != 0)
      as_bad(_("attempt to fill absolute section with non-zero value"));
    else
      abs_section_offset += (addressT)(repeat.add_number * size);
  } else if (value != 0 && !is_zero_constant(&repeat) && section_has_no_contents(now_seg)) {
    as_bad(_("attempt to fill section `%s' with non-zero value"), now_seg->name);
  }
  if (size > 0 && now_seg != absolute_section) {
    char* pattern;
    if (repeat.op == op_constant) {
      pattern = frag_var(relax_state_fill, (size_t)size, (size_t)size, 0, nullptr,
                         repeat.add_number, nullptr);
    } else {
      // The count of copies, multiplied when the frag is sized: a product
      // taken here would wrap unseen.
      pattern = frag_var(relax_state_space, (size_t)size, (size_t)size, 0, make_expr_symbol(&repeat), 0,
                         nullptr);
    }
    memset(pattern, 0, (size_t)size);
    // The value fills at most the first four bytes of the pattern and the rest stay zero, even for
    // a size of 8; this is why the whole pattern is cleared first.
    md_number_to_chars(pattern, (valueT)value, size > 4 ? 4 : (int)size);
  }
  demand_empty_rest_of_line();
}

// Reserves count units of space, each of unit bytes, with 0 standing for single bytes. A fill that
// one repeated byte can express becomes a compact fill frag; any other fill value is written out
// unit by unit, which needs a known and moderate count.
void s_space(int unit) {
  data_follows();
  mri_statement mri;
  asm_expression count;
  expression(&count);
  asm_expression value{};
  SKIP_WHITESPACE();
  if (*input_line_pointer == ',') {
    ++input_line_pointer;
    expression(&value);
  } else {
    value.op = op_constant;
    value.add_number = 0;
  }
  offsetT bytes = 0;
  // One repeated byte covers values from -0x80 to 0xff in byte units, and zero in any unit.
  // Sections that cannot store the value anyway stay on the other path, where it is ignored with a
  // warning.
  if ((value.op != op_constant || value.add_number < -0x80 || value.add_number > 0xff ||
       (unit > 1 && value.add_number != 0)) &&
      now_seg != absolute_section && !section_has_no_contents(now_seg)) {
    resolve_expression(&count);
    if (count.op != op_constant) {
      as_bad(_("unsupported variable size or fill value"));
    } else if (count.add_number < 0 || count.add_number > 1024) {
      as_bad(_("size value for space directive too large: %lx"), (unsigned long)count.add_number);
    } else {
      unsigned datum = unit ? (unsigned)unit : 1u;
      for (offsetT i = 0; i < count.add_number; ++i) {
        // emit_expr rewrites the expression it is given, so each unit starts from a fresh copy.
        asm_expression copy = value;
        emit_expr(&copy, datum);
      }
      bytes = count.add_number * datum;
    }
  } else {
    // These two cases add the size to a running number and need it at once; in other sections the
    // count may stay symbolic until relaxation.
    if (now_seg == absolute_section || mri_common_symbol) resolve_expression(&count);
    char* fill = nullptr;
    if (count.op == op_constant) {
      offsetT multiple = unit ? unit : 1;
      bytes = count.add_number;
      if (bytes > max_fill_bytes / multiple) {
        as_bad(_("size value for space directive too large: %lx"), (unsigned long)bytes);
        bytes = 0;
      } else {
        // A negative count is only warned about; bound it so that its size
        // in bytes stays representable.
        if (bytes < -(max_fill_bytes / multiple)) bytes = -(max_fill_bytes / multiple);
        // Both bounds were applied in units, so this product stays within max_fill_bytes in either
        // direction.
        bytes *= multiple;
        if (bytes <= 0) {
          if (!flag_mri)
            as_warn(_(".space repeat count is zero, ignored"));
          else if (bytes < 0)
            as_warn(_(".space repeat count is negative, ignored"));
        } else if (now_seg == absolute_section) {
          if (!is_zero_constant(&value)) as_warn(_("ignoring fill value in absolute section"));
          abs_section_offset += (addressT)bytes;
        } else if (mri_common_symbol) {
          // Inside an MRI common block no bytes are laid out; the space just enlarges the symbol's
          // value.
          S_SET_VALUE(mri_common_symbol, S_GET_VALUE(mri_common_symbol) + (valueT)bytes);
        } else {
          fill = frag_var(relax_state_fill, 1, 1, 0, nullptr, bytes, nullptr);
        }
      }
    } else {
      if (now_seg == absolute_section) {
        as_bad(_("space allocation too complex in absolute section"));
        // Leaves the absolute section after the error, so that the frag made below belongs to a
        // real section.
        subseg_set(text_section, 0);
      }
      if (mri_common_symbol) {
        as_bad(_("space allocation too complex in common section"));
        mri_common_symbol = nullptr;
      }
      // The count is of units, as a constant one is: a unit of zeros (a
      // non-zero value of a wider unit took the path above).
      size_t multiple = unit ? (size_t)unit : 1;
      fill = frag_var(relax_state_space, multiple, multiple, 0, make_expr_symbol(&count), 0, nullptr);
      memset(fill, 0, multiple);
    }
    // Stays null where no frag was made: a count of zero or less, a refused size, the absolute
    // section or a common block.
    if (fill) {
      if (!is_zero_constant(&value) && section_has_no_contents(now_seg))
        as_warn(_("ignoring fill value in section `%s'"), now_seg->name);
      else
        *fill = (char)value.add_number;
    }
  }
  // A symbolic count leaves bytes at 0, so it never requests this alignment.
  if (flag_mri && (bytes & 1)) mri_pending_align = 1;
  if (mri.end)
    mri.finish();
  else
    demand_empty_rest_of_line();
}

// Reserves a stretch of no-op instructions whose length may depend on addresses. The size is kept
// as a symbol even when constant, and the optional control value is stored in the frag's single
// variable byte.
void s_nops(int) {
  data_follows();
  SKIP_WHITESPACE();
  asm_expression size;
  expression(&size);
  offsetT control = 0;
  if (*input_line_pointer == ',') {
    ++input_line_pointer;
    asm_expression e;
    expression(&e);
    resolve_expression(&e);
    if (e.op != op_constant) {
      as_bad(_("unsupported variable nop control in .nops directive"));
    } else if (e.add_number < 0) {
      as_warn(_("negative nop control byte, ignored"));
    } else {
      control = e.add_number;
    }
  }
  demand_empty_rest_of_line();
  // No-op instructions are data, which the absolute section has no room for.
  if (now_seg == absolute_section) {
    as_bad(_("attempt to allocate data in absolute section"));
    return;
  }
  // No-op instructions are non-zero contents, which a section without
  // contents cannot hold; the space is reserved all the same.
  if (section_has_no_contents(now_seg) && !is_zero_constant(&size))
    as_bad(_("attempt to store non-zero value in section `%s'"), now_seg->name);
  char* p = frag_var(relax_state_space_nop, 1, 1, 0, make_expr_symbol(&size), 0, nullptr);
  *p = (char)control;
}

void s_nop(int) {
  data_follows();
  SKIP_WHITESPACE();
  demand_empty_rest_of_line();
  char* saved = input_line_pointer;
  // md_assemble takes a writable string, which a literal is not, so it gets its own copy.
  char* text = strdup("nop");
  if (!text) as_fatal("%s", strerror(errno));
  md_assemble(text);
  free(text);
  // The reader's position is put back after assembling, so that reading goes on behind this
  // directive wherever the operand parser left the pointer.
  input_line_pointer = saved;
}

// ---- Explicit relocations ----

void s_reloc(int) {
  auto* request = static_cast<asm_reloc_request*>(obstack_allocate(&notes, sizeof(asm_reloc_request)));
  // Clearing the record supplies the defaults: without a third operand the symbol stays null and
  // the addend 0.
  memset(request, 0, sizeof *request);
  mri_statement mri;
  auto fail = [&] { ignore_rest_of_line(); };
  asm_expression e;
  expression(&e);
  switch (e.op) {
    case op_illegal: case op_absent: case op_big: case op_register:
      as_bad(_("missing or bad offset expression"));
      return fail();
    case op_constant:
      // A bare number is an offset from the start of the current section, so it becomes section
      // symbol plus number. Offset 0 can use the symbol directly; offset 8 falls through and gets
      // an expression symbol.
      e.add_symbol = section_symbol(now_seg);
      symbol_mark_used_in_reloc(e.add_symbol);
      e.op = op_symbol;
      [[fallthrough]];
    case op_symbol:
      if (e.add_number == 0) {
        request->u.a.offset_sym = e.add_symbol;
        break;
      }
      [[fallthrough]];
    default:
      request->u.a.offset_sym = make_expr_symbol(&e);
      break;
  }
  SKIP_WHITESPACE();
  if (*input_line_pointer != ',') {
    as_bad(_("missing reloc type"));
    return fail();
  }
  ++input_line_pointer;
  SKIP_WHITESPACE();
  char* name;
  char terminator = get_symbol_name(&name);
  static const struct {
    const char* name;
    olib_reloc_code code;
  } generic_codes[] = {
      {"NONE", OLIB_RELOC_NONE}, {"8", OLIB_RELOC_8},   {"16", OLIB_RELOC_16},
      {"32", OLIB_RELOC_32},     {"64", OLIB_RELOC_64},
  };
  const olib_howto* howto = nullptr;
  if (strncasecmp(name, "OLIB_RELOC_", 11) == 0) {
    for (const auto& row : generic_codes)
      if (strcasecmp(name + 11, row.name) == 0) howto = olib_reloc_type_lookup(stdoutput, row.code);
  } else {
    howto = olib_reloc_name_lookup(stdoutput, name);
  }
  // The name is cut off in place in the input line, so the character behind it is restored only
  // after the lookups have used the name.
  restore_line_pointer(terminator);
  if (!howto) {
    as_bad(_("unrecognized reloc type"));
    return fail();
  }
  request->u.a.howto = howto;
  SKIP_WHITESPACE();
  if (*input_line_pointer == ',') {
    ++input_line_pointer;
    expression(&e);
    switch (e.op) {
      case op_illegal: case op_big: case op_register:
        as_bad(_("bad reloc expression"));
        return fail();
      case op_absent:
        break;
      case op_constant:
        request->u.a.addend = e.add_number;
        break;
      case op_symbol:
        request->u.a.sym = e.add_symbol;
        request->u.a.addend = e.add_number;
        break;
      default:
        request->u.a.sym = make_expr_symbol(&e);
        break;
    }
  }
  request->file = as_where(&request->line);
  // The record joins the list only once it is fully parsed, so a failed directive adds no request.
  // New ones go in front, which leaves the list in reverse source order.
  request->next = reloc_list;
  reloc_list = request;
  if (mri.end)
    mri.finish();
  else
    demand_empty_rest_of_line();
}
