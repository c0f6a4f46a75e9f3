// Placeholder vectors of the generic ELF formats: they carry their names,
// byte orders and priorities in the target list and recognise nothing until
// the ELF format provides the real vectors.
#include "olib/olib.h"

constinit const olib_target elf64_le_vec =
    olib_filler_elf_target("elf64-little", OLIB_ENDIAN_LITTLE, 2, &elf64_be_vec);
constinit const olib_target elf64_be_vec = olib_filler_elf_target("elf64-big", OLIB_ENDIAN_BIG, 2, &elf64_le_vec);
constinit const olib_target elf32_le_vec =
    olib_filler_elf_target("elf32-little", OLIB_ENDIAN_LITTLE, 2, &elf32_be_vec);
constinit const olib_target elf32_be_vec = olib_filler_elf_target("elf32-big", OLIB_ENDIAN_BIG, 2, &elf32_le_vec);
