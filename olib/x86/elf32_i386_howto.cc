// The i386 relocation table (i386 and IAMCU) and its lookups.  REL format:
// every record but the two vtable types and the descriptor call keeps its
// addend in the field.  The numbering has holes, so a type maps to a row by
// the range it falls in.
#include <iterator>
#include <strings.h>

#include "olib/elf/elf_olib.h"
#include "olib/x86/elf_x86.h"
#include "olib/x86/elf_x86_howto.h"

namespace {
// Holds the constant table that describes how each i386 relocation type is applied, and finds a
// row from a type number, a generic relocation code or a name. Searches by number and by code both
// end in elf_i386_rtype_to_howto, the one place that knows how types map to rows, while the name
// search walks the table itself. Results point into the constant table, so callers share the rows
// and must not free them. Rows, ranges and the code map have to be changed together.
constexpr auto G = olib_elf_generic_reloc;
constexpr auto none = complain_overflow_dont, bitfield = complain_overflow_bitfield,
               sign = complain_overflow_signed, unsig = complain_overflow_unsigned;

// Builds the common kind of row. The three rows whose addend is not in the field call x86_howto
// directly, because the true passed here is fixed.
constexpr olib_howto row(uint32_t type, unsigned bytes, unsigned bits, bool pcrel, complain_overflow ovf,
                         const char *name) {
  return x86_howto(type, bytes, bits, pcrel, ovf, true, G, name);
}
}  // namespace

// Rows must stay in ascending type order without gaps inside a range, since the lookup computes
// the index by subtraction.
const olib_howto elf_i386_howto_table[35] = {
    row(0, 0, 0, false, none, "R_386_NONE"),
    row(1, 4, 32, false, bitfield, "R_386_32"),
    row(2, 4, 32, true, bitfield, "R_386_PC32"),
    row(3, 4, 32, false, bitfield, "R_386_GOT32"),
    row(4, 4, 32, true, bitfield, "R_386_PLT32"),
    row(5, 4, 32, false, bitfield, "R_386_COPY"),
    row(6, 4, 32, false, bitfield, "R_386_GLOB_DAT"),
    row(7, 4, 32, false, bitfield, "R_386_JUMP_SLOT"),
    row(8, 4, 32, false, bitfield, "R_386_RELATIVE"),
    row(9, 4, 32, false, bitfield, "R_386_GOTOFF"),
    row(10, 4, 32, true, bitfield, "R_386_GOTPC"),
    row(14, 4, 32, false, bitfield, "R_386_TLS_TPOFF"),
    row(15, 4, 32, false, bitfield, "R_386_TLS_IE"),
    row(16, 4, 32, false, bitfield, "R_386_TLS_GOTIE"),
    row(17, 4, 32, false, bitfield, "R_386_TLS_LE"),
    row(18, 4, 32, false, bitfield, "R_386_TLS_GD"),
    row(19, 4, 32, false, bitfield, "R_386_TLS_LDM"),
    row(20, 2, 16, false, bitfield, "R_386_16"),
    row(21, 2, 16, true, bitfield, "R_386_PC16"),
    row(22, 1, 8, false, bitfield, "R_386_8"),
    row(23, 1, 8, true, sign, "R_386_PC8"),
    row(32, 4, 32, false, bitfield, "R_386_TLS_LDO_32"),
    row(33, 4, 32, false, bitfield, "R_386_TLS_IE_32"),
    row(34, 4, 32, false, bitfield, "R_386_TLS_LE_32"),
    row(35, 4, 32, false, bitfield, "R_386_TLS_DTPMOD32"),
    row(36, 4, 32, false, bitfield, "R_386_TLS_DTPOFF32"),
    row(37, 4, 32, false, bitfield, "R_386_TLS_TPOFF32"),
    row(38, 4, 32, false, unsig, "R_386_SIZE32"),
    row(39, 4, 32, false, bitfield, "R_386_TLS_GOTDESC"),
    x86_howto(40, 1, 0, false, none, false, G, "R_386_TLS_DESC_CALL"),
    row(41, 4, 32, false, bitfield, "R_386_TLS_DESC"),
    row(42, 4, 32, false, bitfield, "R_386_IRELATIVE"),
    row(43, 4, 32, false, bitfield, "R_386_GOT32X"),
    x86_howto(250, 4, 0, false, none, false, nullptr, "R_386_GNU_VTINHERIT"),
    x86_howto(251, 4, 0, false, none, false, _olib_elf_rel_vtable_reloc_fn, "R_386_GNU_VTENTRY"),
};

// Returns null for a type in a hole. The relocation pass clears the scan's 0x80 mark before
// calling: 3 with the mark is 131, which has no row.
const olib_howto *elf_i386_rtype_to_howto(unsigned r_type) {
  unsigned i;
  // Each subtraction removes the holes passed so far: 14 gives row 11, 32 gives row 21, and 251
  // gives row 34, the last of 35.
  if (r_type <= 10) i = r_type;
  else if (r_type >= 14 && r_type <= 23) i = r_type - 3;
  else if (r_type >= 32 && r_type <= 43) i = r_type - 11;
  else if (r_type >= 250 && r_type <= 251) i = r_type - 217;
  else return nullptr;
  // Catches a table edited without its ranges: a shifted row yields null instead of another type's
  // description.
  if (elf_i386_howto_table[i].type != r_type) return nullptr;
  return &elf_i386_howto_table[i];
}

// On an unknown type the cache entry is left with a null howto, the error is set and false is
// returned.
bool elf_i386_info_to_howto_rel(olib *obj, olib_reloc *cache, elf_internal_rela *rel) {
  // A 32-bit ELF r_info keeps the type in its low 8 bits and the symbol index above them.
  unsigned r_type = unsigned(rel->r_info & 0xff);
  cache->howto = elf_i386_rtype_to_howto(r_type);
  if (!cache->howto) {
    _olib_error_handler("%pB: unsupported relocation type %#x", obj, r_type);
    olib_set_error(olib_error_bad_value);
    return false;
  }
  return true;
}

// Two codes may share a type, as OLIB_RELOC_32 and OLIB_RELOC_CTOR do with type 1.
const olib_howto *elf_i386_reloc_type_lookup(olib *obj, olib_reloc_code code) {
  static constexpr struct {
    olib_reloc_code code;
    unsigned char type;
  } map[] = {
      {OLIB_RELOC_NONE, 0}, {OLIB_RELOC_32, 1}, {OLIB_RELOC_CTOR, 1}, {OLIB_RELOC_32_PCREL, 2},
      {OLIB_RELOC_386_GOT32, 3}, {OLIB_RELOC_386_PLT32, 4}, {OLIB_RELOC_386_COPY, 5},
      {OLIB_RELOC_386_GLOB_DAT, 6}, {OLIB_RELOC_386_JUMP_SLOT, 7}, {OLIB_RELOC_386_RELATIVE, 8},
      {OLIB_RELOC_386_GOTOFF, 9}, {OLIB_RELOC_386_GOTPC, 10}, {OLIB_RELOC_386_TLS_TPOFF, 14},
      {OLIB_RELOC_386_TLS_IE, 15}, {OLIB_RELOC_386_TLS_GOTIE, 16}, {OLIB_RELOC_386_TLS_LE, 17},
      {OLIB_RELOC_386_TLS_GD, 18}, {OLIB_RELOC_386_TLS_LDM, 19}, {OLIB_RELOC_16, 20},
      {OLIB_RELOC_16_PCREL, 21}, {OLIB_RELOC_8, 22}, {OLIB_RELOC_8_PCREL, 23},
      {OLIB_RELOC_386_TLS_LDO_32, 32}, {OLIB_RELOC_386_TLS_IE_32, 33}, {OLIB_RELOC_386_TLS_LE_32, 34},
      {OLIB_RELOC_386_TLS_DTPMOD32, 35}, {OLIB_RELOC_386_TLS_DTPOFF32, 36},
      {OLIB_RELOC_386_TLS_TPOFF32, 37}, {OLIB_RELOC_SIZE32, 38}, {OLIB_RELOC_386_TLS_GOTDESC, 39},
      {OLIB_RELOC_386_TLS_DESC_CALL, 40}, {OLIB_RELOC_386_TLS_DESC, 41}, {OLIB_RELOC_386_IRELATIVE, 42},
      {OLIB_RELOC_386_GOT32X, 43}, {OLIB_RELOC_VTABLE_INHERIT, 250}, {OLIB_RELOC_VTABLE_ENTRY, 251},
  };
  // The map stores type numbers, not row indexes, so a match still goes through the range lookup:
  // OLIB_RELOC_SIZE32 gives type 38, then row 27.
  for (const auto &m : map)
    if (m.code == code) return elf_i386_rtype_to_howto(m.type);
  _olib_error_handler("%pB: unsupported relocation type: %#x", obj, unsigned(code));
  olib_set_error(olib_error_bad_value);
  return nullptr;
}

// Ignores case, and a miss returns null without reporting or setting an error, unlike the lookup
// by code.
const olib_howto *elf_i386_reloc_name_lookup(olib *, const char *name) {
  for (const olib_howto &h : elf_i386_howto_table)
    if (h.name && strcasecmp(h.name, name) == 0) return &h;
  return nullptr;
}
