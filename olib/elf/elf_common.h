// Numbers of the ELF file format as every ELF file carries them: file types,
// section types and flags, symbol bindings and types, reserved section
// indices, note and group words.  Host-form section indices (the reserved
// range widened to 32 bits) are defined here too, since every ELF file of the
// library uses them.
#pragma once
#include <cstdint>

namespace elfc {

// e_ident
inline constexpr int EI_CLASS = 4, EI_DATA = 5, EI_VERSION = 6, EI_OSABI = 7, EI_ABIVERSION = 8, EI_NIDENT = 16;
inline constexpr uint8_t ELFCLASS32 = 1, ELFCLASS64 = 2;
inline constexpr uint8_t ELFDATA2LSB = 1, ELFDATA2MSB = 2;
inline constexpr uint8_t ELFOSABI_NONE = 0, ELFOSABI_GNU = 3, ELFOSABI_FREEBSD = 9;

// e_type
inline constexpr uint16_t ET_NONE = 0, ET_REL = 1, ET_EXEC = 2, ET_DYN = 3, ET_CORE = 4;

inline constexpr uint16_t EM_NONE = 0, EM_AARCH64 = 183;
inline constexpr uint32_t PN_XNUM = 0xffff;

// sh_type
inline constexpr uint32_t SHT_NULL = 0, SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_RELA = 4,
                          SHT_HASH = 5, SHT_DYNAMIC = 6, SHT_NOTE = 7, SHT_NOBITS = 8, SHT_REL = 9,
                          SHT_SHLIB = 10, SHT_DYNSYM = 11, SHT_INIT_ARRAY = 14, SHT_FINI_ARRAY = 15,
                          SHT_PREINIT_ARRAY = 16, SHT_GROUP = 17, SHT_SYMTAB_SHNDX = 18;
inline constexpr uint32_t SHT_LOOS = 0x60000000, SHT_SECONDARY_RELOC = 0x60000004,
                          SHT_GNU_ATTRIBUTES = 0x6ffffff5, SHT_GNU_HASH = 0x6ffffff6,
                          SHT_GNU_LIBLIST = 0x6ffffff7, SHT_GNU_verdef = 0x6ffffffd,
                          SHT_GNU_verneed = 0x6ffffffe, SHT_GNU_versym = 0x6fffffff, SHT_HIOS = 0x6fffffff,
                          SHT_LOPROC = 0x70000000, SHT_HIPROC = 0x7fffffff, SHT_LOUSER = 0x80000000;
inline constexpr uint32_t SHT_AARCH64_ATTRIBUTES = 0x70000003;

// sh_flags
inline constexpr uint64_t SHF_WRITE = 0x1, SHF_ALLOC = 0x2, SHF_EXECINSTR = 0x4, SHF_MERGE = 0x10,
                          SHF_STRINGS = 0x20, SHF_INFO_LINK = 0x40, SHF_LINK_ORDER = 0x80,
                          SHF_OS_NONCONFORMING = 0x100, SHF_GROUP = 0x200, SHF_TLS = 0x400,
                          SHF_COMPRESSED = 0x800, SHF_GNU_MBIND = 0x01000000, SHF_EXCLUDE = 0x80000000;

inline constexpr uint32_t GRP_COMDAT = 1;

// Section indices in host form: the file's reserved 16-bit range
// 0xff00..0xffff is held as 0xffffff00..0xffffffff.
inline constexpr uint32_t SHN_UNDEF = 0, SHN_LORESERVE = 0xffffff00, SHN_LOPROC = 0xffffff00,
                          SHN_HIOS = 0xffffff3f, SHN_ABS = 0xfffffff1, SHN_COMMON = 0xfffffff2,
                          SHN_XINDEX = 0xffffffff, SHN_BAD = 0xfffffeff;
// Markers of copied symbols that lie in sections olib does not represent.
inline constexpr uint32_t SHN_IN_SYMTAB = 0xffffff40, SHN_IN_DYNSYM = 0xffffff41, SHN_IN_STRTAB = 0xffffff42,
                          SHN_IN_SHSTRTAB = 0xffffff43, SHN_IN_SYMTAB_SHNDX = 0xffffff44;
// The same values as the file's 16-bit words.
inline constexpr uint32_t FILE_SHN_LORESERVE = 0xff00, FILE_SHN_XINDEX = 0xffff;

// st_info
inline constexpr uint8_t STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2, STB_GNU_UNIQUE = 10;
inline constexpr uint8_t STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3, STT_FILE = 4,
                         STT_COMMON = 5, STT_TLS = 6, STT_RELC = 8, STT_SRELC = 9, STT_GNU_IFUNC = 10;
constexpr uint8_t st_bind(uint8_t info) { return info >> 4; }
constexpr uint8_t st_type(uint8_t info) { return info & 0xf; }
constexpr uint8_t st_info(uint8_t bind, uint8_t type) { return uint8_t((bind << 4) + (type & 0xf)); }

// p_type
inline constexpr uint32_t PT_NULL = 0, PT_LOAD = 1, PT_DYNAMIC = 2, PT_NOTE = 4, PT_TLS = 7;

// notes
inline constexpr uint32_t NT_GNU_BUILD_ID = 3, NT_GNU_PROPERTY_TYPE_0 = 5, NT_STAPSDT = 3;

}  // namespace elfc
