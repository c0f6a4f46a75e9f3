// The AArch64 relocation table, described once per relocation.  The table
// is where three numberings meet: the ELF type stored in a RELA entry, the
// library's generic relocation code (the AArch64 codes are numbered in the
// order of the rows, so code to row is a subtraction) and the relocation
// name.  The ILP32 table has the same rows with the ILP32 ABI's numbers and
// names; rows of one ABI only are empty in the other.
#include <cstring>
#include <strings.h>

#include "olib/aarch64/elf_aarch64.h"

namespace {

constexpr uint64_t ALL_ONES = ~uint64_t(0);
constexpr olib_howto_special_function SPECIAL = olib_elf_generic_reloc;

constexpr olib_howto make_howto(uint32_t type, unsigned size, unsigned bits, unsigned shift, unsigned pos,
                                complain_overflow ovf, unsigned pcrel, unsigned inplace, unsigned pcrel_off,
                                uint64_t src, uint64_t dst, const char *name) {
  olib_howto h{};
  h.type = type;
  h.size = size;
  h.bitsize = bits;
  h.rightshift = shift;
  h.bitpos = pos;
  h.complain_on_overflow = ovf;
  h.negate = 0;
  h.pc_relative = pcrel;
  h.partial_inplace = inplace;
  h.pcrel_offset = pcrel_off;
  h.src_mask = src;
  h.dst_mask = dst;
  h.special_function = SPECIAL;
  h.name = name;
  return h;
}

// Size codes: 3 no field, 1 two bytes, 2 four bytes, 4 eight bytes.
#define ROW(type, code, name, size, bits, shift, pos, ovf, pcrel, inplace, pcrel_off, src, dst) \
  make_howto(type, size, bits, shift, pos, complain_overflow_##ovf, pcrel, inplace, pcrel_off, src, dst, name)
#define EMPTY(code) olib_howto{}

}  // namespace

// LP64: type, generic code, name, size, bits, shift, pos, overflow, pc-relative,
// partial-in-place, pcrel-offset, source mask, destination mask.
constexpr olib_howto elf64_aarch64_howto_table[116] = {
#include "olib/aarch64/aarch64_relocs.def"
};

namespace {

#undef ROW
#undef EMPTY
#define ROW(type, code, ...) OLIB_RELOC_AARCH64_##code
#define EMPTY(code) OLIB_RELOC_AARCH64_##code

// The generic code of every row, checked against the generated numbering.
constexpr olib_reloc_code lp64_codes[116] = {
#include "olib/aarch64/aarch64_relocs.def"
};

constexpr bool codes_in_row_order() {
  for (int r = 0; r < 116; r++)
    if (lp64_codes[r] != olib_reloc_code(OLIB_RELOC_AARCH64_RELOC_START + r)) return false;
  return true;
}
static_assert(codes_in_row_order(), "AArch64 generic codes must follow the table rows");

// Each LP64 type's row (0 for a type without one), as the table says.
constexpr elf_aarch64_rows_by_type make_lp64_rows_by_type() {
  elf_aarch64_rows_by_type t{};
  for (int r = 1; r <= 114; r++)
    if (elf64_aarch64_howto_table[r].type != 0 && elf64_aarch64_howto_table[r].type <= elf64_aarch64_max_type)
      t.row[elf64_aarch64_howto_table[r].type] = uint8_t(r);
  return t;
}

#undef ROW
#undef EMPTY

// ILP32 numbers and names by row; rows not listed are empty.  The four rows
// that only ILP32 has carry their own fields.
struct ilp32_row {
  int row;
  uint32_t type;
  const char *name;
};
constexpr ilp32_row ilp32_rows[] = {
    {2, 0, "R_AARCH64_NONE"},
    {4, 1, "R_AARCH64_P32_ABS32"},
    {5, 2, "R_AARCH64_P32_ABS16"},
    {7, 3, "R_AARCH64_P32_PREL32"},
    {8, 4, "R_AARCH64_P32_PREL16"},
    {9, 5, "R_AARCH64_P32_MOVW_UABS_G0"},
    {10, 6, "R_AARCH64_P32_MOVW_UABS_G0_NC"},
    {11, 7, "R_AARCH64_P32_MOVW_UABS_G1"},
    {16, 8, "R_AARCH64_P32_MOVW_SABS_G0"},
    {26, 9, "R_AARCH64_P32_LD_PREL_LO19"},
    {27, 10, "R_AARCH64_P32_ADR_PREL_LO21"},
    {28, 11, "R_AARCH64_P32_ADR_PREL_PG_HI21"},
    {30, 12, "R_AARCH64_P32_ADD_ABS_LO12_NC"},
    {31, 13, "R_AARCH64_P32_LDST8_ABS_LO12_NC"},
    {36, 14, "R_AARCH64_P32_LDST16_ABS_LO12_NC"},
    {37, 15, "R_AARCH64_P32_LDST32_ABS_LO12_NC"},
    {38, 16, "R_AARCH64_P32_LDST64_ABS_LO12_NC"},
    {39, 17, "R_AARCH64_P32_LDST128_ABS_LO12_NC"},
    {32, 18, "R_AARCH64_P32_TSTBR14"},
    {33, 19, "R_AARCH64_P32_CONDBR19"},
    {34, 20, "R_AARCH64_P32_JUMP26"},
    {35, 21, "R_AARCH64_P32_CALL26"},
    {19, 22, "R_AARCH64_P32_MOVW_PREL_G0"},
    {20, 23, "R_AARCH64_P32_MOVW_PREL_G0_NC"},
    {21, 24, "R_AARCH64_P32_MOVW_PREL_G1"},
    {40, 25, "R_AARCH64_P32_GOT_LD_PREL19"},
    {41, 26, "R_AARCH64_P32_ADR_GOT_PAGE"},
    {43, 27, "R_AARCH64_P32_LD32_GOT_LO12_NC"},
    {47, 28, "R_AARCH64_P32_LD32_GOTPAGE_LO14"},
    {50, 80, "R_AARCH64_P32_TLSGD_ADR_PREL21"},
    {49, 81, "R_AARCH64_P32_TLSGD_ADR_PAGE21"},
    {51, 82, "R_AARCH64_P32_TLSGD_ADD_LO12_NC"},
    {65, 83, "R_AARCH64_P32_TLSLD_ADR_PREL21"},
    {64, 84, "R_AARCH64_P32_TLSLD_ADR_PAGE21"},
    {63, 85, "R_AARCH64_P32_TLSLD_ADD_LO12_NC"},
    {76, 87, "R_AARCH64_P32_TLSLD_MOVW_DTPREL_G1"},
    {74, 88, "R_AARCH64_P32_TLSLD_MOVW_DTPREL_G0"},
    {75, 89, "R_AARCH64_P32_TLSLD_MOVW_DTPREL_G0_NC"},
    {60, 90, "R_AARCH64_P32_TLSLD_ADD_DTPREL_HI12"},
    {61, 91, "R_AARCH64_P32_TLSLD_ADD_DTPREL_LO12"},
    {62, 92, "R_AARCH64_P32_TLSLD_ADD_DTPREL_LO12_NC"},
    {54, 103, "R_AARCH64_P32_TLSIE_ADR_GOTTPREL_PAGE21"},
    {56, 104, "R_AARCH64_P32_TLSIE_LD32_GOTTPREL_LO12_NC"},
    {57, 105, "R_AARCH64_P32_TLSIE_LD_GOTTPREL_PREL19"},
    {80, 106, "R_AARCH64_P32_TLSLE_MOVW_TPREL_G1"},
    {82, 107, "R_AARCH64_P32_TLSLE_MOVW_TPREL_G0"},
    {83, 108, "R_AARCH64_P32_TLSLE_MOVW_TPREL_G0_NC"},
    {84, 109, "R_AARCH64_P32_TLSLE_ADD_TPREL_HI12"},
    {85, 110, "R_AARCH64_P32_TLSLE_ADD_TPREL_LO12"},
    {86, 111, "R_AARCH64_P32_TLSLE_ADD_TPREL_LO12_NC"},
    {93, 112, "R_AARCH64_P32_TLSLE_LDST8_TPREL_LO12"},
    {94, 113, "R_AARCH64_P32_TLSLE_LDST8_TPREL_LO12_NC"},
    {87, 114, "R_AARCH64_P32_TLSLE_LDST16_TPREL_LO12"},
    {88, 115, "R_AARCH64_P32_TLSLE_LDST16_TPREL_LO12_NC"},
    {89, 116, "R_AARCH64_P32_TLSLE_LDST32_TPREL_LO12"},
    {90, 117, "R_AARCH64_P32_TLSLE_LDST32_TPREL_LO12_NC"},
    {91, 118, "R_AARCH64_P32_TLSLE_LDST64_TPREL_LO12"},
    {92, 119, "R_AARCH64_P32_TLSLE_LDST64_TPREL_LO12_NC"},
    {95, 122, "R_AARCH64_P32_TLSDESC_LD_PREL19"},
    {96, 123, "R_AARCH64_P32_TLSDESC_ADR_PREL21"},
    {97, 124, "R_AARCH64_P32_TLSDESC_ADR_PAGE21"},
    {99, 125, "R_AARCH64_P32_TLSDESC_LD32_LO12_NC"},
    {100, 126, "R_AARCH64_P32_TLSDESC_ADD_LO12"},
    {105, 127, "R_AARCH64_P32_TLSDESC_CALL"},
    {106, 180, "R_AARCH64_P32_COPY"},
    {107, 181, "R_AARCH64_P32_GLOB_DAT"},
    {108, 182, "R_AARCH64_P32_JUMP_SLOT"},
    {109, 183, "R_AARCH64_P32_RELATIVE"},
    {110, 184, "R_AARCH64_P32_TLS_DTPMOD"},
    {111, 185, "R_AARCH64_P32_TLS_DTPREL"},
    {112, 186, "R_AARCH64_P32_TLS_TPREL"},
    {113, 187, "R_AARCH64_P32_TLSDESC"},
    {114, 188, "R_AARCH64_P32_IRELATIVE"},
};

struct ilp32_table {
  olib_howto rows[116];
};

constexpr ilp32_table make_ilp32_table() {
  ilp32_table t{};
  for (const ilp32_row &r : ilp32_rows) {
    olib_howto h;
    switch (r.row) {
      case 43: h = make_howto(0, 2, 12, 2, 0, complain_overflow_dont, 0, 0, 0, 0xffc, 0xffc, nullptr); break;
      case 47: h = make_howto(0, 2, 12, 2, 0, complain_overflow_unsigned, 0, 0, 0, 0x5ffc, 0x5ffc, nullptr); break;
      case 56: h = make_howto(0, 2, 12, 2, 0, complain_overflow_dont, 0, 0, 0, 0xffc, 0xffc, nullptr); break;
      case 99: h = make_howto(0, 2, 12, 2, 0, complain_overflow_dont, 0, 0, 0, 0xffc, 0xffc, nullptr); break;
      default: h = elf64_aarch64_howto_table[r.row]; break;
    }
    h.type = r.type;
    h.name = r.name;
    t.rows[r.row] = h;
  }
  return t;
}

constexpr ilp32_table ilp32 = make_ilp32_table();

}  // namespace

// The ILP32 rows, copied one by one out of the table built above.
constexpr olib_howto elf32_aarch64_howto_table[116] = {
#define R(i) ilp32.rows[i]
    R(0),   R(1),   R(2),   R(3),   R(4),   R(5),   R(6),   R(7),   R(8),   R(9),   R(10),  R(11),
    R(12),  R(13),  R(14),  R(15),  R(16),  R(17),  R(18),  R(19),  R(20),  R(21),  R(22),  R(23),
    R(24),  R(25),  R(26),  R(27),  R(28),  R(29),  R(30),  R(31),  R(32),  R(33),  R(34),  R(35),
    R(36),  R(37),  R(38),  R(39),  R(40),  R(41),  R(42),  R(43),  R(44),  R(45),  R(46),  R(47),
    R(48),  R(49),  R(50),  R(51),  R(52),  R(53),  R(54),  R(55),  R(56),  R(57),  R(58),  R(59),
    R(60),  R(61),  R(62),  R(63),  R(64),  R(65),  R(66),  R(67),  R(68),  R(69),  R(70),  R(71),
    R(72),  R(73),  R(74),  R(75),  R(76),  R(77),  R(78),  R(79),  R(80),  R(81),  R(82),  R(83),
    R(84),  R(85),  R(86),  R(87),  R(88),  R(89),  R(90),  R(91),  R(92),  R(93),  R(94),  R(95),
    R(96),  R(97),  R(98),  R(99),  R(100), R(101), R(102), R(103), R(104), R(105), R(106), R(107),
    R(108), R(109), R(110), R(111), R(112), R(113), R(114), R(115),
#undef R
};


constexpr olib_howto elf64_aarch64_howto_none =
    make_howto(0, 3, 0, 0, 0, complain_overflow_dont, 0, 0, 0, 0, 0, "R_AARCH64_NONE");
constexpr olib_howto elf32_aarch64_howto_none =
    make_howto(0, 3, 0, 0, 0, complain_overflow_dont, 0, 0, 0, 0, 0, "R_AARCH64_NONE");
constexpr elf_aarch64_rows_by_type elf64_aarch64_rows_by_type = make_lp64_rows_by_type();
