// Relocation types of the two PE vectors: one howto per COFF type (the
// table index is the type), the generic-code lookups and the name lookups.
// All fields are partial in place: the addend sits in the section contents.
#include <strings.h>

#include "olib/x86/coff_internal.h"

namespace {

// Size codes: 0 one byte, 1 two, 2 four, 4 eight bytes.
constexpr olib_howto row(uint32_t type, unsigned size, bool pcrel, complain_overflow ovf, bool pcrel_offset,
                         const char *name) {
  olib_howto h{};
  const unsigned bytes = size == 4 ? 8 : 1u << size;
  h.type = type;
  h.size = size;
  h.bitsize = bytes * 8;
  h.complain_on_overflow = ovf;
  h.pc_relative = pcrel;
  h.partial_inplace = 1;
  h.pcrel_offset = pcrel_offset;
  h.src_mask = h.dst_mask = bytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (bytes * 8)) - 1;
  h.name = name;
  return h;
}

// An unused type: no name, one byte, no field.
constexpr olib_howto empty(uint32_t type) {
  olib_howto h{};
  h.type = type;
  h.size = 0;
  return h;
}

constexpr auto bf = complain_overflow_bitfield;
constexpr auto sg = complain_overflow_signed;

const olib_howto *find(const olib_howto *table, const char *name) {
  if (name == nullptr) return nullptr;
  for (unsigned i = 0; i < 21; i++)
    if (table[i].name != nullptr && strcasecmp(table[i].name, name) == 0) return &table[i];
  return nullptr;
}

}  // namespace

constinit const olib_howto coff_i386_howto_table[21] = {
    empty(0),  empty(1),  empty(2),  empty(3),  empty(4),  empty(5),
    row(6, 2, false, bf, true, "dir32"),            // R_DIR32
    row(7, 2, false, bf, false, "rva32"),           // R_IMAGEBASE
    empty(8),  empty(9),  empty(10),
    row(11, 2, false, bf, true, "secrel32"),        // R_SECREL32
    empty(12), empty(13), empty(14),
    row(15, 0, false, bf, true, "8"),               // R_RELBYTE
    row(16, 1, false, bf, true, "16"),              // R_RELWORD
    row(17, 2, false, bf, true, "32"),              // R_RELLONG
    row(18, 0, true, sg, true, "DISP8"),            // R_PCRBYTE
    row(19, 1, true, sg, true, "DISP16"),           // R_PCRWORD
    row(20, 2, true, sg, true, "DISP32"),           // R_PCRLONG
};

constinit const olib_howto coff_amd64_howto_table[21] = {
    empty(0),
    row(1, 4, false, bf, true, "R_X86_64_64"),      // R_AMD64_DIR64
    row(2, 2, false, bf, true, "R_X86_64_32"),      // R_AMD64_DIR32
    row(3, 2, false, bf, false, "rva32"),           // R_AMD64_IMAGEBASE
    row(4, 2, true, sg, true, "R_X86_64_PC32"),     // R_AMD64_PCRLONG
    row(5, 2, true, sg, true, "DISP32+1"),          // R_AMD64_PCRLONG_1
    row(6, 2, true, sg, true, "DISP32+2"),
    row(7, 2, true, sg, true, "DISP32+3"),
    row(8, 2, true, sg, true, "DISP32+4"),
    row(9, 2, true, sg, true, "DISP32+5"),
    empty(10),
    row(11, 2, false, bf, true, "secrel32"),        // R_AMD64_SECREL
    empty(12), empty(13),
    row(14, 4, true, sg, true, "R_X86_64_PC64"),    // R_AMD64_PCRQUAD
    row(15, 0, false, bf, true, "R_X86_64_8"),      // R_RELBYTE
    row(16, 1, false, bf, true, "R_X86_64_16"),     // R_RELWORD
    row(17, 2, false, bf, true, "R_X86_64_32S"),    // R_RELLONG
    row(18, 0, true, sg, true, "R_X86_64_PC8"),     // R_PCRBYTE
    row(19, 1, true, sg, true, "R_X86_64_PC16"),    // R_PCRWORD
    row(20, 2, true, sg, true, "R_X86_64_PC32"),    // R_PCRLONG
};

const olib_howto *coff_i386_reloc_type_lookup(olib *, olib_reloc_code code) {
  const olib_howto *t = coff_i386_howto_table;
  switch (code) {
    case OLIB_RELOC_RVA: return &t[7];
    case OLIB_RELOC_32: return &t[6];
    case OLIB_RELOC_32_PCREL: return &t[20];
    case OLIB_RELOC_16: return &t[16];
    case OLIB_RELOC_16_PCREL: return &t[19];
    case OLIB_RELOC_8: return &t[15];
    case OLIB_RELOC_8_PCREL: return &t[18];
    case OLIB_RELOC_32_SECREL: return &t[11];
    default: OLIB_ASSERT(false); return nullptr;
  }
}

const olib_howto *coff_amd64_reloc_type_lookup(olib *, olib_reloc_code code) {
  const olib_howto *t = coff_amd64_howto_table;
  switch (code) {
    case OLIB_RELOC_RVA: return &t[3];
    case OLIB_RELOC_32: return &t[2];
    case OLIB_RELOC_64: return &t[1];
    case OLIB_RELOC_64_PCREL: return &t[14];
    case OLIB_RELOC_32_PCREL: return &t[4];
    case OLIB_RELOC_X86_64_32S: return &t[17];
    case OLIB_RELOC_16: return &t[16];
    case OLIB_RELOC_16_PCREL: return &t[19];
    case OLIB_RELOC_8: return &t[15];
    case OLIB_RELOC_8_PCREL: return &t[18];
    case OLIB_RELOC_32_SECREL: return &t[11];
    default: OLIB_ASSERT(false); return nullptr;
  }
}

const olib_howto *coff_i386_reloc_name_lookup(olib *, const char *name) { return find(coff_i386_howto_table, name); }
const olib_howto *coff_amd64_reloc_name_lookup(olib *, const char *name) { return find(coff_amd64_howto_table, name); }
