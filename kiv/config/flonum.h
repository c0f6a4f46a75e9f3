// Multi-word binary floating-point numbers ("flonums"): the record, the
// tables of powers of ten, multiplication and copying, and the parser that
// turns decimal text into a flonum of a chosen number of littlenums.
//
// A flonum is a run of 16-bit digits (littlenums), least significant first,
// times 65536 to a signed exponent.  The packing into IEEE words is in
// atof_ieee.h.
//
// The assembler core provides the symbols declared at the end of this
// header; the converters read their text and report their problems only
// through them.
#ifndef KIV_CONFIG_FLONUM_H
#define KIV_CONFIG_FLONUM_H

#include <cstdint>

using LITTLENUM_TYPE = std::uint16_t;
constexpr int LITTLENUM_NUMBER_OF_BITS = 16;
constexpr unsigned LITTLENUM_MASK = 0xffff;

// A floating-point value: the integer formed by low..leader (least
// significant first) times 65536 to the power exponent.  leader below low
// means the value 0.  sign is '+' or '-' for numbers, 0 for not-a-number,
// 'P' for plus infinity and 'N' for minus infinity.
struct asm_flonum {
  LITTLENUM_TYPE* low;     // least significant littlenum of the storage
  LITTLENUM_TYPE* high;    // last littlenum of the storage
  LITTLENUM_TYPE* leader;  // most significant non-zero littlenum
  long exponent;           // in littlenums
  char sign;
};

// Powers of ten: entry 0 is 1, entry n (1..13) is 10 to the power 2^(n-1)
// (respectively its reciprocal), so decimal exponents up to 8191 in
// magnitude can be formed.
extern const asm_flonum flonum_positive_powers_of_ten[];
extern const asm_flonum flonum_negative_powers_of_ten[];
extern const int table_size_of_flonum_powers_of_ten;

// product = a * b, truncated to the product's storage (low..high).
void flonum_multip(const asm_flonum* a, const asm_flonum* b, asm_flonum* product);

// Copies in into out's storage, keeping the most significant littlenums when
// out is shorter.
void flonum_copy(const asm_flonum* in, asm_flonum* out);

// Parses the decimal number at *text into flonum, whose low and high the
// caller has set; *text moves past what was read.  marks must be "."; any
// character of exponent_marks starts a decimal exponent.  Returns 0, or 2
// when the decimal exponent is too large for the tables of powers of ten.
int atof_generic(char** text, const char* marks, const char* exponent_marks, asm_flonum* flonum);

// Provided by the assembler core (declared the same way in its headers).
extern asm_flonum generic_floating_point_number;
extern char* input_line_pointer;
void md_number_to_chars(char* buf, std::uint64_t value, int n);
void as_bad(const char* format, ...);
[[noreturn]] void as_fatal(const char* format, ...);
[[noreturn]] void as_abort(const char* file, int line, const char* function);

#endif
