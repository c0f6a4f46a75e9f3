// Placeholder vectors of the AArch64 ELF formats: they carry their names,
// byte orders and priorities in the target list and recognise nothing until
// the AArch64 back end provides the real vectors.
#include "olib/olib.h"

constinit const olib_target aarch64_elf64_le_vec =
    olib_filler_elf_target("elf64-littleaarch64", OLIB_ENDIAN_LITTLE, 1, &aarch64_elf64_be_vec);
constinit const olib_target aarch64_elf64_be_vec =
    olib_filler_elf_target("elf64-bigaarch64", OLIB_ENDIAN_BIG, 1, &aarch64_elf64_le_vec);
constinit const olib_target aarch64_elf32_le_vec =
    olib_filler_elf_target("elf32-littleaarch64", OLIB_ENDIAN_LITTLE, 1, &aarch64_elf32_be_vec);
constinit const olib_target aarch64_elf32_be_vec =
    olib_filler_elf_target("elf32-bigaarch64", OLIB_ENDIAN_BIG, 1, &aarch64_elf32_le_vec);
