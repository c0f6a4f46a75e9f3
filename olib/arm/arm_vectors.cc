// The 32-bit ARM ELF vectors of the target list. The ARM back end is not
// built: these vectors keep their names, byte orders and priorities in the
// list and recognise nothing.
#include "olib/olib.h"

constinit const olib_target arm_elf32_le_vec =
    olib_filler_elf_target("elf32-littlearm", OLIB_ENDIAN_LITTLE, 1, &arm_elf32_be_vec);
constinit const olib_target arm_elf32_be_vec =
    olib_filler_elf_target("elf32-bigarm", OLIB_ENDIAN_BIG, 1, &arm_elf32_le_vec);
