// Conversion of decimal floating-point text into IEEE binary formats: the
// text becomes a flonum with two guard littlenums beyond the format's
// precision (flonum.h), which is then packed into the format's 16-bit words
// with round-to-nearest on the first dropped bit.  Values out of the
// format's range, unknown formats and exponents beyond the tables of powers
// of ten are reported as "cannot create floating-point number" and yield the
// invalid pattern (0x7fff followed by 0xffff words).
#ifndef KIV_CONFIG_ATOF_IEEE_H
#define KIV_CONFIG_ATOF_IEEE_H

#include "kiv/config/flonum.h"

// Room every caller of the packing step provides, in littlenums, whatever
// the format: the invalid pattern always fills six words and the packing of
// a very small subnormal may write one word past the format's precision.
constexpr int MAX_LITTLENUMS = 6;

// Converts the text for a format letter (h half, f/s single, d/r double,
// x/e extended) into words, most significant word first; words must have
// room for MAX_LITTLENUMS.  Returns the position after the number, or null
// after reporting "cannot create floating-point number" (the words then hold
// the invalid pattern).
char* atof_ieee(char* str, int what_kind, LITTLENUM_TYPE* words);

// The same for an explicit format of precision 16-bit words and
// exponent_bits exponent bits; when flonum_out is not null it receives the
// parsed value before packing (its storage lives until the next conversion).
char* atof_ieee_detail(char* str, int precision, int exponent_bits, LITTLENUM_TYPE* words,
                       asm_flonum* flonum_out);

// Packs generic_floating_point_number into words.  Returns 0, or non-zero
// after reporting an error (the words then hold the invalid pattern).
int gen_to_words(LITTLENUM_TYPE* words, int precision, int exponent_bits);

// The IEEE implementation of the target's float hook: converts the number at
// input_line_pointer for the letter and stores its bytes at output, most
// significant word first when big_wordian.  Returns null, or a message (with
// *size_p 0) for a letter it does not support.
const char* ieee_md_atof(int type, char* output, int* size_p, bool big_wordian);

#endif
