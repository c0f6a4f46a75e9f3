// Floating-point literals of the data directives for the AArch64 target:
// bfloat16 values ('b') are converted here; every other format letter goes
// to the IEEE converter, in the target's byte order.
#include "kiv/config/atof_ieee.h"
#include "kiv/config/tc-aarch64-target.h"
#include "kiv/config/tc-aarch64.h"
#include "kiv/read.h"

const char* md_atof(int type, char* out, int* size) {
  if (type != 'b') return ieee_md_atof(type, out, size, target_big_endian != 0);

  // bfloat16: one 16-bit word, eight exponent bits.
  LITTLENUM_TYPE words[MAX_LITTLENUMS];
  asm_flonum value;
  char* end = atof_ieee_detail(input_line_pointer, 1, 8, words, &value);
  if (!end) {
    *size = 0;
    return _("invalid floating point number");
  }
  input_line_pointer = end;
  LITTLENUM_TYPE word = words[0];
  // The packing's special values are replaced by the format's own.
  switch (value.sign) {
    case 'P':
      word = 0x7f80;
      break;
    case 'N':
      word = 0xff80;
      break;
    case 0:
      word = 0x7fff;
      break;
    default:
      break;
  }
  *size = 2;
  md_number_to_chars(out, word, 2);
  return nullptr;
}
