// The four generic ELF vectors: any ELF object of a class and byte order,
// for a machine that has no back end of its own.  Their relocations are read
// with a howto that knows only that it is unknown.
#include "olib/elf/elf_target.h"

static constexpr elf_backend_data elf64_bed = elf_generic_backend_data(true);
static constexpr elf_backend_data elf32_bed = elf_generic_backend_data(false);

constinit const olib_target elf64_le_vec =
    elf_target_vector("elf64-little", OLIB_ENDIAN_LITTLE, 2, &elf64_be_vec, &elf64_bed, true);
constinit const olib_target elf64_be_vec =
    elf_target_vector("elf64-big", OLIB_ENDIAN_BIG, 2, &elf64_le_vec, &elf64_bed, true);
constinit const olib_target elf32_le_vec =
    elf_target_vector("elf32-little", OLIB_ENDIAN_LITTLE, 2, &elf32_be_vec, &elf32_bed, false);
constinit const olib_target elf32_be_vec =
    elf_target_vector("elf32-big", OLIB_ENDIAN_BIG, 2, &elf32_le_vec, &elf32_bed, false);
