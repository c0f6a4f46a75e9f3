// The x86-64 relocation table (shared by x86-64, x32, L1OM and K1OM) and its
// lookups.  Types 0-42 index the table, the two vtable types follow, and the
// last row is x32's R_X86_64_32, whose bitfield check lets both sign- and
// zero-extended 32-bit values through.
#include <cstring>
#include <iterator>
#include <strings.h>

#include "olib/elf/elf_olib.h"
#include "olib/x86/elf_x86.h"
#include "olib/x86/elf_x86_howto.h"

namespace {
constexpr auto G = olib_elf_generic_reloc;
constexpr auto none = complain_overflow_dont, bitfield = complain_overflow_bitfield,
               sign = complain_overflow_signed, unsig = complain_overflow_unsigned;

// Fills in the flag and the handler that the ordinary rows share. The two vtable rows call
// x86_howto directly because their handlers differ: none for 250, the vtable function for 251.
constexpr olib_howto row(uint32_t type, unsigned bytes, unsigned bits, bool pcrel, complain_overflow ovf,
                         const char *name) {
  return x86_howto(type, bytes, bits, pcrel, ovf, false, G, name);
}
}  // namespace

// Position matters: rows 0-42 sit at their own type number, 250 and 251 at 43 and 44, and the
// second row of type 10 at 45. Inserting a row means changing the bound of 43 and the bias of 207
// in elf_x86_64_rtype_to_howto, and X32_R_X86_64_32, along with it.
const olib_howto x86_64_elf_howto_table[46] = {
    row(0, 0, 0, false, none, "R_X86_64_NONE"),
    row(1, 8, 64, false, bitfield, "R_X86_64_64"),
    row(2, 4, 32, true, sign, "R_X86_64_PC32"),
    row(3, 4, 32, false, sign, "R_X86_64_GOT32"),
    row(4, 4, 32, true, sign, "R_X86_64_PLT32"),
    row(5, 4, 32, false, bitfield, "R_X86_64_COPY"),
    row(6, 8, 64, false, bitfield, "R_X86_64_GLOB_DAT"),
    row(7, 8, 64, false, bitfield, "R_X86_64_JUMP_SLOT"),
    row(8, 8, 64, false, bitfield, "R_X86_64_RELATIVE"),
    row(9, 4, 32, true, sign, "R_X86_64_GOTPCREL"),
    row(10, 4, 32, false, unsig, "R_X86_64_32"),
    row(11, 4, 32, false, sign, "R_X86_64_32S"),
    row(12, 2, 16, false, bitfield, "R_X86_64_16"),
    row(13, 2, 16, true, bitfield, "R_X86_64_PC16"),
    row(14, 1, 8, false, bitfield, "R_X86_64_8"),
    row(15, 1, 8, true, sign, "R_X86_64_PC8"),
    row(16, 8, 64, false, bitfield, "R_X86_64_DTPMOD64"),
    row(17, 8, 64, false, bitfield, "R_X86_64_DTPOFF64"),
    row(18, 8, 64, false, bitfield, "R_X86_64_TPOFF64"),
    row(19, 4, 32, true, sign, "R_X86_64_TLSGD"),
    row(20, 4, 32, true, sign, "R_X86_64_TLSLD"),
    row(21, 4, 32, false, sign, "R_X86_64_DTPOFF32"),
    row(22, 4, 32, true, sign, "R_X86_64_GOTTPOFF"),
    row(23, 4, 32, false, sign, "R_X86_64_TPOFF32"),
    row(24, 8, 64, true, bitfield, "R_X86_64_PC64"),
    row(25, 8, 64, false, bitfield, "R_X86_64_GOTOFF64"),
    row(26, 4, 32, true, sign, "R_X86_64_GOTPC32"),
    row(27, 8, 64, false, sign, "R_X86_64_GOT64"),
    row(28, 8, 64, true, sign, "R_X86_64_GOTPCREL64"),
    row(29, 8, 64, true, sign, "R_X86_64_GOTPC64"),
    row(30, 8, 64, false, sign, "R_X86_64_GOTPLT64"),
    row(31, 8, 64, false, sign, "R_X86_64_PLTOFF64"),
    row(32, 4, 32, false, unsig, "R_X86_64_SIZE32"),
    row(33, 8, 64, false, unsig, "R_X86_64_SIZE64"),
    row(34, 4, 32, true, bitfield, "R_X86_64_GOTPC32_TLSDESC"),
    row(35, 1, 0, false, none, "R_X86_64_TLSDESC_CALL"),
    row(36, 8, 64, false, bitfield, "R_X86_64_TLSDESC"),
    row(37, 8, 64, false, bitfield, "R_X86_64_IRELATIVE"),
    row(38, 8, 64, false, bitfield, "R_X86_64_RELATIVE64"),
    row(39, 4, 32, true, sign, "R_X86_64_PC32_BND"),
    row(40, 4, 32, true, sign, "R_X86_64_PLT32_BND"),
    row(41, 4, 32, true, sign, "R_X86_64_GOTPCRELX"),
    row(42, 4, 32, true, sign, "R_X86_64_REX_GOTPCRELX"),
    x86_howto(250, 8, 0, false, none, false, nullptr, "R_X86_64_GNU_VTINHERIT"),
    x86_howto(251, 8, 0, false, none, false, _olib_elf_rel_vtable_reloc_fn, "R_X86_64_GNU_VTENTRY"),
    row(10, 4, 32, false, bitfield, "R_X86_64_32"),
};

namespace {

// Index of the table's last row, not a relocation type: the row's own type field is 10, like that
// of the ordinary R_X86_64_32 row.
constexpr unsigned X32_R_X86_64_32 = 45;

// Links generic relocation codes to type numbers, not to table rows, so that
// elf_x86_64_rtype_to_howto still chooses the row and can give x32 its own. An unsigned char is
// wide enough for the largest type, 251.
constexpr struct {
  olib_reloc_code code;
  unsigned char type;
} x86_64_reloc_map[] = {
    {OLIB_RELOC_NONE, 0}, {OLIB_RELOC_64, 1}, {OLIB_RELOC_32_PCREL, 2}, {OLIB_RELOC_X86_64_GOT32, 3},
    {OLIB_RELOC_X86_64_PLT32, 4}, {OLIB_RELOC_X86_64_COPY, 5}, {OLIB_RELOC_X86_64_GLOB_DAT, 6},
    {OLIB_RELOC_X86_64_JUMP_SLOT, 7}, {OLIB_RELOC_X86_64_RELATIVE, 8}, {OLIB_RELOC_X86_64_GOTPCREL, 9},
    {OLIB_RELOC_32, 10}, {OLIB_RELOC_X86_64_32S, 11}, {OLIB_RELOC_16, 12}, {OLIB_RELOC_16_PCREL, 13},
    {OLIB_RELOC_8, 14}, {OLIB_RELOC_8_PCREL, 15}, {OLIB_RELOC_X86_64_DTPMOD64, 16},
    {OLIB_RELOC_X86_64_DTPOFF64, 17}, {OLIB_RELOC_X86_64_TPOFF64, 18}, {OLIB_RELOC_X86_64_TLSGD, 19},
    {OLIB_RELOC_X86_64_TLSLD, 20}, {OLIB_RELOC_X86_64_DTPOFF32, 21}, {OLIB_RELOC_X86_64_GOTTPOFF, 22},
    {OLIB_RELOC_X86_64_TPOFF32, 23}, {OLIB_RELOC_64_PCREL, 24}, {OLIB_RELOC_X86_64_GOTOFF64, 25},
    {OLIB_RELOC_X86_64_GOTPC32, 26}, {OLIB_RELOC_X86_64_GOT64, 27}, {OLIB_RELOC_X86_64_GOTPCREL64, 28},
    {OLIB_RELOC_X86_64_GOTPC64, 29}, {OLIB_RELOC_X86_64_GOTPLT64, 30}, {OLIB_RELOC_X86_64_PLTOFF64, 31},
    {OLIB_RELOC_SIZE32, 32}, {OLIB_RELOC_SIZE64, 33}, {OLIB_RELOC_X86_64_GOTPC32_TLSDESC, 34},
    {OLIB_RELOC_X86_64_TLSDESC_CALL, 35}, {OLIB_RELOC_X86_64_TLSDESC, 36}, {OLIB_RELOC_X86_64_IRELATIVE, 37},
    {OLIB_RELOC_X86_64_PC32_BND, 39}, {OLIB_RELOC_X86_64_PLT32_BND, 40}, {OLIB_RELOC_X86_64_GOTPCRELX, 41},
    {OLIB_RELOC_X86_64_REX_GOTPCRELX, 42}, {OLIB_RELOC_VTABLE_INHERIT, 250}, {OLIB_RELOC_VTABLE_ENTRY, 251},
};
// 42 of the types 0-42 plus the two vtable types. Type 38 has no generic code here, so it is found
// by number or by name only.
static_assert(std::size(x86_64_reloc_map) == 44);

// A 32-bit-class object of the x86-64 family is an x32 one.
bool is_x32(const olib *obj) {
  // A null object counts as not x32. The flavour is tested first because the backend data is only
  // meaningful for an ELF target.
  return obj && obj->target->flavour == olib_target_elf_flavour && get_elf_backend_data(obj)->s->arch_size == 32;
}

}  // namespace

// Turns a type number into a row of the static table, which the caller must not free. An unknown
// type is reported, sets olib_error_bad_value and gives null, so callers need not print a message
// of their own.
const olib_howto *elf_x86_64_rtype_to_howto(olib *obj, unsigned r_type) {
  unsigned i;
  // This must come before the range tests: type 10 is a valid index too and would pick the
  // unsigned row, which refuses a sign-extended value such as 0xffffffff80000000.
  if (r_type == x86_rtype::R_X86_64_32 && is_x32(obj)) {
    i = X32_R_X86_64_32;
  } else if (r_type < x86_rtype::R_X86_64_GNU_VTINHERIT) {
    // Types 43 to 249 have no row. Used as an index, 43 would wrongly land on the vtable row of
    // type 250.
    if (r_type >= 43) {
      _olib_error_handler("%pB: unsupported relocation type %#x", obj, r_type);
      olib_set_error(olib_error_bad_value);
      return nullptr;
    }
    i = r_type;
  } else if (r_type <= x86_rtype::R_X86_64_GNU_VTENTRY) {
    // Closes the gap in the numbering: 250 - 207 = 43 and 251 - 207 = 44.
    i = r_type - 207;
  } else {
    _olib_error_handler("%pB: unsupported relocation type %#x", obj, r_type);
    olib_set_error(olib_error_bad_value);
    return nullptr;
  }
  // Catches a row that is out of place. The x32 row passes as well, since its type is 10.
  OLIB_ASSERT(x86_64_elf_howto_table[i].type == r_type);
  return &x86_64_elf_howto_table[i];
}

// Fills in the howto of a relocation read from an object. When the type is unknown the function
// returns false and leaves cache->howto null; the error has already been reported by the lookup.
bool elf_x86_64_info_to_howto(olib *obj, olib_reloc *cache, elf_internal_rela *rela) {
  // x32 objects are of the 32-bit class, so the type has to be taken from r_info by that class's
  // layout.
  unsigned r_type = elf_x86_r_type(rela->r_info, !is_x32(obj));
  cache->howto = elf_x86_64_rtype_to_howto(obj, r_type);
  if (!cache->howto) return false;
  OLIB_ASSERT(r_type == cache->howto->type || cache->howto->type == x86_rtype::R_X86_64_NONE);
  return true;
}

// A linear search of the map, then the lookup by number, so OLIB_RELOC_32 yields row 10 for a
// 64-bit object and row 45 for an x32 one.
const olib_howto *elf_x86_64_reloc_type_lookup(olib *obj, olib_reloc_code code) {
  for (const auto &m : x86_64_reloc_map)
    if (m.code == code) return elf_x86_64_rtype_to_howto(obj, m.type);
  // A code without an entry gives null quietly: unlike an unknown type number, it prints no
  // message and sets no error.
  return nullptr;
}

// Compares names without regard to case, so "r_x86_64_pc32" finds row 2. The name must not be
// null, as it goes straight to strcasecmp.
const olib_howto *elf_x86_64_reloc_name_lookup(olib *obj, const char *name) {
  // Two rows bear this name and the loop below stops at the first, row 10, so x32 has to be served
  // beforehand.
  if (is_x32(obj) && strcasecmp(name, "R_X86_64_32") == 0) return &x86_64_elf_howto_table[X32_R_X86_64_32];
  for (const olib_howto &h : x86_64_elf_howto_table)
    if (h.name && strcasecmp(h.name, name) == 0) return &h;
  return nullptr;
}
