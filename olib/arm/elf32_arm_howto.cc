// The ARM relocation vocabulary: one howto per ELF type in three tables
// (types 0-138, 160-167 and 252-255), the map from generic codes to ARM
// types, and the lookups of the target vector.  The generic machinery uses
// these rows for relocatable output and overflow messages; the linker's own
// field insertion (elf32_arm_relocate.cc) reads the instruction forms itself.
#include <cstring>
#include <utility>
#include <strings.h>

#include "olib/arm/elf32_arm.h"
#include "olib/elf/elf_link.h"

using namespace elf32_arm;

namespace {

// This is the default handler of a row. A row that needs another handler, or none, has to pass it
// as the last argument, as GNU_VTENTRY and the TLS_GOT rows do.
constexpr olib_howto_special_function GENERIC = olib_elf_generic_reloc;

// Size codes of a field: 3 none, 0 one byte, 1 two bytes, 2 four, 4 eight.
constexpr unsigned size_code(unsigned bytes) {
  // The last arm takes whatever is not 0, 1, 2 or 4, so a width of 3 would also come out as code
  // 4. The tables below pass just 0, 1, 2 and 4.
  return bytes == 0 ? 3 : bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : 4;
}

// Arguments are positional and mostly plain integers, so two swapped ones still compile; check a
// new row against this order. `bits` counts the bits of the value while `src` and `dst` mark where
// they sit in the field, and the two need not look alike when an instruction scatters its
// immediate.
constexpr olib_howto row(uint32_t type, const char *name, unsigned bytes, unsigned bits, unsigned shift,
                         unsigned pos, complain_overflow ovf, unsigned pcrel, unsigned inplace, unsigned pcrel_off,
                         uint64_t src, uint64_t dst, olib_howto_special_function fn = GENERIC) {
  // Value initialization zeroes the fields that are not assigned below, so a field added to
  // olib_howto starts at zero in each row.
  olib_howto h{};
  h.type = type;
  h.size = size_code(bytes);
  h.bitsize = bits;
  h.rightshift = shift;
  h.bitpos = pos;
  h.complain_on_overflow = ovf;
  h.pc_relative = pcrel;
  h.partial_inplace = inplace;
  h.pcrel_offset = pcrel_off;
  h.src_mask = src;
  h.dst_mask = dst;
  h.special_function = fn;
  h.name = name;
  return h;
}

// A type without a relocation: the number alone.
constexpr olib_howto empty(uint32_t type) {
  // The name and the handler stay null. The row still has an address, so
  // elf32_arm_howto_from_type(112) returns a non-null pointer; the null name is what tells such a
  // row from a real one, and the name lookup depends on it.
  olib_howto h{};
  h.type = type;
  return h;
}

constexpr complain_overflow DONT = complain_overflow_dont, BITF = complain_overflow_bitfield,
                            SIGNED = complain_overflow_signed, UNSIGNED = complain_overflow_unsigned;
// Masks are 64 bits wide, and this one sets the low 32 only; writing ~0 of the wider type instead
// would claim bits beyond a four-byte field.
constexpr uint64_t ALL = 0xffffffff;

// One spelling yields two arguments of row: R(CALL) becomes R_ARM_CALL, "R_ARM_CALL". Number and
// name therefore cannot drift apart. The comma inside works because row is a function and not a
// macro.
#define R(n) R_ARM_##n, "R_ARM_" #n
// The displacement is stored in units of four bytes: a distance of 0x1000 goes into the field as
// 0x400, and 24 bits shifted by 2 reach about 32 MB either way. PLT32 has the same shape but
// another overflow rule, so its row is written out.
#define BRANCH24(n) row(R(n), 4, 24, 2, 0, SIGNED, 1, 0, 1, 0xffffff, 0xffffff)
// A whole word without an overflow check; it differs from DYNAMIC in that rule and in
// partial_inplace, so the two are not interchangeable.
#define WORD_DONT(n) row(R(n), 4, 32, 0, 0, DONT, 0, 0, 0, ALL, ALL)
// The name is narrower than the use: GOTOFF32, GOT32, TLS_LDM32 and TLS_LDO32 take this shape too.
#define DYNAMIC(n) row(R(n), 4, 32, 0, 0, BITF, 0, 1, 0, ALL, ALL)
// The macro shares its name with a relocation. ABS12(ABS12) still works, since a function-like
// macro is not expanded where no parenthesis follows it.
#define ABS12(n) row(R(n), 4, 12, 0, 0, BITF, 0, 0, 0, 0xfff, 0xfff)
// The masks span the whole instruction word and do not show which bits hold the immediate, so they
// cannot be used to find it.
#define GROUP(n) row(R(n), 4, 32, 0, 0, DONT, 1, 0, 1, ALL, ALL)
// Same as DYNAMIC but for the null handler: code that calls special_function has to test it first
// for these rows.
#define TLS_GOT(n) row(R(n), 4, 32, 0, 0, BITF, 0, 1, 0, ALL, ALL, nullptr)
// The source mask is empty and the destination mask full, so the old contents of the field add
// nothing while all 32 bits are replaced.
#define FDPIC(n) row(R(n), 4, 32, 0, 0, BITF, 0, 0, 0, 0, ALL)
// Zero width and empty masks: unlike a row from empty(), such a type has a name and can be found
// by it, but it describes no bits to change.
#define OLD(n) row(R(n), 1, 0, 0, 0, DONT, 0, 0, 0, 0, 0)

}  // namespace

// The position is the relocation type, so order matters and gaps need their empty() rows. Without
// empty(99), type 100 would fetch the GNU_VTINHERIT row instead of GNU_VTENTRY. The bound rejects
// a surplus row, but a missing one just leaves a zeroed row at the end. Masks can be scattered:
// 0x40f70ff of the Thumb MOVW and MOVT rows has 1 + 4 + 3 + 8 bits, which makes the 16 of the bit
// size.
const olib_howto elf32_arm_howto_table_1[139] = {
    row(R(NONE), 0, 0, 0, 0, DONT, 0, 0, 0, 0, 0),
    BRANCH24(PC24),
    row(R(ABS32), 4, 32, 0, 0, BITF, 0, 0, 0, ALL, ALL),
    row(R(REL32), 4, 32, 0, 0, BITF, 1, 0, 1, ALL, ALL),
    row(R(LDR_PC_G0), 1, 32, 0, 0, DONT, 1, 0, 1, ALL, ALL),
    row(R(ABS16), 2, 16, 0, 0, BITF, 0, 0, 0, 0xffff, 0xffff),
    ABS12(ABS12),
    row(R(THM_ABS5), 2, 5, 6, 0, BITF, 0, 0, 0, 0x7e0, 0x7e0),
    row(R(ABS8), 1, 8, 0, 0, BITF, 0, 0, 0, 0xff, 0xff),
    WORD_DONT(SBREL32),
    row(R(THM_CALL), 4, 24, 1, 0, SIGNED, 1, 0, 1, 0x7ff2fff, 0x7ff2fff),
    row(R(THM_PC8), 2, 8, 1, 0, SIGNED, 1, 0, 1, 0xff, 0xff),
    row(R(BREL_ADJ), 2, 32, 1, 0, SIGNED, 0, 0, 0, ALL, ALL),
    row(R(TLS_DESC), 4, 32, 0, 0, BITF, 0, 0, 0, ALL, ALL),
    row(R(SWI8), 1, 0, 0, 0, SIGNED, 0, 0, 0, 0, 0),
    BRANCH24(XPC25),
    row(R(THM_XPC22), 4, 24, 2, 0, SIGNED, 1, 0, 1, 0x7ff2fff, 0x7ff2fff),
    DYNAMIC(TLS_DTPMOD32),
    DYNAMIC(TLS_DTPOFF32),
    DYNAMIC(TLS_TPOFF32),
    DYNAMIC(COPY),
    DYNAMIC(GLOB_DAT),
    DYNAMIC(JUMP_SLOT),
    DYNAMIC(RELATIVE),
    DYNAMIC(GOTOFF32),
    row(R(GOTPC), 4, 32, 0, 0, BITF, 1, 1, 1, ALL, ALL),
    DYNAMIC(GOT32),
    row(R(PLT32), 4, 24, 2, 0, BITF, 1, 0, 1, 0xffffff, 0xffffff),
    BRANCH24(CALL),
    BRANCH24(JUMP24),
    row(R(THM_JUMP24), 4, 24, 1, 0, SIGNED, 1, 0, 1, 0x7ff2fff, 0x7ff2fff),
    WORD_DONT(BASE_ABS),
    row(R(ALU_PCREL_7_0), 4, 12, 0, 0, DONT, 1, 0, 1, 0xfff, 0xfff),
    row(R(ALU_PCREL_15_8), 4, 12, 0, 8, DONT, 1, 0, 1, 0xfff, 0xfff),
    row(R(ALU_PCREL_23_15), 4, 12, 0, 16, DONT, 1, 0, 1, 0xfff, 0xfff),
    row(R(LDR_SBREL_11_0), 4, 12, 0, 0, DONT, 0, 0, 0, 0xfff, 0xfff),
    row(R(ALU_SBREL_19_12), 4, 8, 0, 12, DONT, 0, 0, 0, 0xff000, 0xff000),
    row(R(ALU_SBREL_27_20), 4, 8, 0, 20, DONT, 0, 0, 0, 0xff00000, 0xff00000),
    WORD_DONT(TARGET1),
    WORD_DONT(ROSEGREL32),
    WORD_DONT(V4BX),
    row(R(TARGET2), 4, 32, 0, 0, SIGNED, 0, 0, 1, ALL, ALL),
    row(R(PREL31), 4, 31, 0, 0, SIGNED, 1, 0, 1, 0x7fffffff, 0x7fffffff),
    row(R(MOVW_ABS_NC), 4, 16, 0, 0, DONT, 0, 0, 0, 0xf0fff, 0xf0fff),
    row(R(MOVT_ABS), 4, 16, 0, 0, BITF, 0, 0, 0, 0xf0fff, 0xf0fff),
    row(R(MOVW_PREL_NC), 4, 16, 0, 0, DONT, 1, 0, 1, 0xf0fff, 0xf0fff),
    row(R(MOVT_PREL), 4, 16, 0, 0, BITF, 1, 0, 1, 0xf0fff, 0xf0fff),
    row(R(THM_MOVW_ABS_NC), 4, 16, 0, 0, DONT, 0, 0, 0, 0x40f70ff, 0x40f70ff),
    row(R(THM_MOVT_ABS), 4, 16, 0, 0, BITF, 0, 0, 0, 0x40f70ff, 0x40f70ff),
    row(R(THM_MOVW_PREL_NC), 4, 16, 0, 0, DONT, 1, 0, 1, 0x40f70ff, 0x40f70ff),
    row(R(THM_MOVT_PREL), 4, 16, 0, 0, BITF, 1, 0, 1, 0x40f70ff, 0x40f70ff),
    row(R(THM_JUMP19), 4, 19, 1, 0, SIGNED, 1, 0, 1, 0x43f2fff, 0x43f2fff),
    row(R(THM_JUMP6), 2, 6, 1, 0, UNSIGNED, 1, 0, 1, 0x2f8, 0x2f8),
    row(R(THM_ALU_PREL_11_0), 4, 13, 0, 0, DONT, 1, 0, 1, ALL, ALL),
    row(R(THM_PC12), 4, 13, 0, 0, DONT, 1, 0, 1, ALL, ALL),
    WORD_DONT(ABS32_NOI),
    row(R(REL32_NOI), 4, 32, 0, 0, DONT, 1, 0, 0, ALL, ALL),
    GROUP(ALU_PC_G0_NC), GROUP(ALU_PC_G0), GROUP(ALU_PC_G1_NC), GROUP(ALU_PC_G1), GROUP(ALU_PC_G2),
    GROUP(LDR_PC_G1), GROUP(LDR_PC_G2), GROUP(LDRS_PC_G0), GROUP(LDRS_PC_G1), GROUP(LDRS_PC_G2),
    GROUP(LDC_PC_G0), GROUP(LDC_PC_G1), GROUP(LDC_PC_G2), GROUP(ALU_SB_G0_NC), GROUP(ALU_SB_G0),
    GROUP(ALU_SB_G1_NC), GROUP(ALU_SB_G1), GROUP(ALU_SB_G2), GROUP(LDR_SB_G0), GROUP(LDR_SB_G1),
    GROUP(LDR_SB_G2), GROUP(LDRS_SB_G0), GROUP(LDRS_SB_G1), GROUP(LDRS_SB_G2), GROUP(LDC_SB_G0),
    GROUP(LDC_SB_G1), GROUP(LDC_SB_G2),
    row(R(MOVW_BREL_NC), 4, 16, 0, 0, DONT, 0, 0, 0, 0xffff, 0xffff),
    row(R(MOVT_BREL), 4, 16, 0, 0, BITF, 0, 0, 0, 0xffff, 0xffff),
    row(R(MOVW_BREL), 4, 16, 0, 0, DONT, 0, 0, 0, 0xffff, 0xffff),
    row(R(THM_MOVW_BREL_NC), 4, 16, 0, 0, DONT, 0, 0, 0, 0x40f70ff, 0x40f70ff),
    row(R(THM_MOVT_BREL), 4, 16, 0, 0, BITF, 0, 0, 0, 0x40f70ff, 0x40f70ff),
    row(R(THM_MOVW_BREL), 4, 16, 0, 0, DONT, 0, 0, 0, 0x40f70ff, 0x40f70ff),
    TLS_GOT(TLS_GOTDESC),
    row(R(TLS_CALL), 4, 24, 0, 0, DONT, 0, 0, 0, 0xffffff, 0xffffff),
    row(R(TLS_DESCSEQ), 4, 0, 0, 0, BITF, 0, 0, 0, 0, 0),
    row(R(THM_TLS_CALL), 4, 24, 0, 0, DONT, 0, 0, 0, 0x7ff07ff, 0x7ff07ff),
    WORD_DONT(PLT32_ABS),
    WORD_DONT(GOT_ABS),
    GROUP(GOT_PREL),
    ABS12(GOT_BREL12),
    ABS12(GOTOFF12),
    empty(99),
    row(R(GNU_VTENTRY), 4, 0, 0, 0, DONT, 0, 0, 0, 0, 0, _olib_elf_rel_vtable_reloc_fn),
    row(R(GNU_VTINHERIT), 4, 0, 0, 0, DONT, 0, 0, 0, 0, 0, nullptr),
    row(R(THM_JUMP11), 2, 11, 1, 0, SIGNED, 1, 0, 1, 0x7ff, 0x7ff),
    row(R(THM_JUMP8), 2, 8, 1, 0, SIGNED, 1, 0, 1, 0xff, 0xff),
    TLS_GOT(TLS_GD32),
    DYNAMIC(TLS_LDM32),
    DYNAMIC(TLS_LDO32),
    TLS_GOT(TLS_IE32),
    TLS_GOT(TLS_LE32),
    ABS12(TLS_LDO12),
    ABS12(TLS_LE12),
    ABS12(TLS_IE12GP),
    empty(112), empty(113), empty(114), empty(115), empty(116), empty(117), empty(118), empty(119),
    empty(120), empty(121), empty(122), empty(123), empty(124), empty(125), empty(126), empty(127),
    empty(128),
    row(R(THM_TLS_DESCSEQ), 2, 0, 0, 0, BITF, 0, 0, 0, 0, 0),
    empty(130), empty(131),
    row(R(THM_ALU_ABS_G0_NC), 2, 16, 0, 0, BITF, 0, 0, 0, 0, 0),
    row(R(THM_ALU_ABS_G1_NC), 2, 16, 0, 0, BITF, 0, 0, 0, 0, 0),
    row(R(THM_ALU_ABS_G2_NC), 2, 16, 0, 0, BITF, 0, 0, 0, 0, 0),
    row(R(THM_ALU_ABS_G3_NC), 2, 16, 0, 0, BITF, 0, 0, 0, 0, 0),
    row(R(THM_BF16), 2, 16, 0, 0, DONT, 1, 0, 1, 0x1f0ffe, 0x1f0ffe),
    row(R(THM_BF12), 2, 12, 0, 0, DONT, 1, 0, 1, 0x10ffe, 0x10ffe),
    row(R(THM_BF18), 2, 18, 0, 0, DONT, 1, 0, 1, 0x7f0ffe, 0x7f0ffe),
};

// Slot i holds type 160 + i, so FUNCDESC_VALUE in slot 4 is type 164. A new row at the end needs
// the bound here, the range in elf32_arm_howto_from_type and the length in the name lookup changed
// together.
const olib_howto elf32_arm_howto_table_2[8] = {
    DYNAMIC(IRELATIVE),
    FDPIC(GOTFUNCDESC),
    FDPIC(GOTOFFFUNCDESC),
    FDPIC(FUNCDESC),
    row(R(FUNCDESC_VALUE), 4, 64, 0, 0, BITF, 0, 0, 0, 0, ALL),
    FDPIC(TLS_GD32_FDPIC),
    FDPIC(TLS_LDM32_FDPIC),
    FDPIC(TLS_IE32_FDPIC),
};

// Slot i holds type 252 + i, which ends at 255, the largest type that fits the eight bits r_info
// has for it.
const olib_howto elf32_arm_howto_table_3[4] = {OLD(RREL32), OLD(RABS32), OLD(RPC24), OLD(RBASE)};

namespace {



// Holds a type number rather than a row pointer, so the map does not depend on how the tables are
// split.
struct reloc_map_row {
  olib_reloc_code code;
  uint32_t type;
};

// Pasting lets a code begin with a digit: M(32, ABS32) gives OLIB_RELOC_32 and R_ARM_ABS32.
#define M(c, t) {OLIB_RELOC_##c, R_ARM_##t}
// The two names of a pair often differ, so a type cannot be derived from its code:
// THUMB_PCREL_BRANCH23 is THM_CALL, and THUMB_BF17 is THM_BF16. The search takes the first match;
// ARM_PLT32 stands here twice with the same type, so either row gives the same answer.
constexpr reloc_map_row elf32_arm_reloc_map[] = {
    M(NONE, NONE), M(ARM_PCREL_BRANCH, PC24), M(ARM_PCREL_CALL, CALL), M(ARM_PCREL_JUMP, JUMP24),
    M(ARM_PCREL_BLX, XPC25), M(THUMB_PCREL_BLX, THM_XPC22), M(32, ABS32), M(32_PCREL, REL32), M(8, ABS8),
    M(16, ABS16), M(ARM_OFFSET_IMM, ABS12), M(ARM_THUMB_OFFSET, THM_ABS5), M(THUMB_PCREL_BRANCH25, THM_JUMP24),
    M(THUMB_PCREL_BRANCH23, THM_CALL), M(THUMB_PCREL_BRANCH12, THM_JUMP11), M(THUMB_PCREL_BRANCH20, THM_JUMP19),
    M(THUMB_PCREL_BRANCH9, THM_JUMP8), M(THUMB_PCREL_BRANCH7, THM_JUMP6), M(ARM_GLOB_DAT, GLOB_DAT),
    M(ARM_JUMP_SLOT, JUMP_SLOT), M(ARM_RELATIVE, RELATIVE), M(ARM_GOTOFF, GOTOFF32), M(ARM_GOTPC, GOTPC),
    M(ARM_GOT_PREL, GOT_PREL), M(ARM_GOT32, GOT32), M(ARM_PLT32, PLT32), M(ARM_TARGET1, TARGET1),
    M(ARM_ROSEGREL32, ROSEGREL32), M(ARM_SBREL32, SBREL32), M(ARM_PREL31, PREL31), M(ARM_TARGET2, TARGET2),
    M(ARM_PLT32, PLT32), M(ARM_TLS_GOTDESC, TLS_GOTDESC), M(ARM_TLS_CALL, TLS_CALL),
    M(ARM_THM_TLS_CALL, THM_TLS_CALL), M(ARM_TLS_DESCSEQ, TLS_DESCSEQ), M(ARM_THM_TLS_DESCSEQ, THM_TLS_DESCSEQ),
    M(ARM_TLS_DESC, TLS_DESC), M(ARM_TLS_GD32, TLS_GD32), M(ARM_TLS_LDO32, TLS_LDO32),
    M(ARM_TLS_LDM32, TLS_LDM32), M(ARM_TLS_DTPMOD32, TLS_DTPMOD32), M(ARM_TLS_DTPOFF32, TLS_DTPOFF32),
    M(ARM_TLS_TPOFF32, TLS_TPOFF32), M(ARM_TLS_IE32, TLS_IE32), M(ARM_TLS_LE32, TLS_LE32),
    M(ARM_IRELATIVE, IRELATIVE), M(ARM_GOTFUNCDESC, GOTFUNCDESC), M(ARM_GOTOFFFUNCDESC, GOTOFFFUNCDESC),
    M(ARM_FUNCDESC, FUNCDESC), M(ARM_FUNCDESC_VALUE, FUNCDESC_VALUE), M(ARM_TLS_GD32_FDPIC, TLS_GD32_FDPIC),
    M(ARM_TLS_LDM32_FDPIC, TLS_LDM32_FDPIC), M(ARM_TLS_IE32_FDPIC, TLS_IE32_FDPIC),
    M(VTABLE_INHERIT, GNU_VTINHERIT), M(VTABLE_ENTRY, GNU_VTENTRY), M(ARM_MOVW, MOVW_ABS_NC),
    M(ARM_MOVT, MOVT_ABS), M(ARM_MOVW_PCREL, MOVW_PREL_NC), M(ARM_MOVT_PCREL, MOVT_PREL),
    M(ARM_THUMB_MOVW, THM_MOVW_ABS_NC), M(ARM_THUMB_MOVT, THM_MOVT_ABS),
    M(ARM_THUMB_MOVW_PCREL, THM_MOVW_PREL_NC), M(ARM_THUMB_MOVT_PCREL, THM_MOVT_PREL),
    M(ARM_ALU_PC_G0_NC, ALU_PC_G0_NC), M(ARM_ALU_PC_G0, ALU_PC_G0), M(ARM_ALU_PC_G1_NC, ALU_PC_G1_NC),
    M(ARM_ALU_PC_G1, ALU_PC_G1), M(ARM_ALU_PC_G2, ALU_PC_G2), M(ARM_LDR_PC_G0, LDR_PC_G0),
    M(ARM_LDR_PC_G1, LDR_PC_G1), M(ARM_LDR_PC_G2, LDR_PC_G2), M(ARM_LDRS_PC_G0, LDRS_PC_G0),
    M(ARM_LDRS_PC_G1, LDRS_PC_G1), M(ARM_LDRS_PC_G2, LDRS_PC_G2), M(ARM_LDC_PC_G0, LDC_PC_G0),
    M(ARM_LDC_PC_G1, LDC_PC_G1), M(ARM_LDC_PC_G2, LDC_PC_G2), M(ARM_ALU_SB_G0_NC, ALU_SB_G0_NC),
    M(ARM_ALU_SB_G0, ALU_SB_G0), M(ARM_ALU_SB_G1_NC, ALU_SB_G1_NC), M(ARM_ALU_SB_G1, ALU_SB_G1),
    M(ARM_ALU_SB_G2, ALU_SB_G2), M(ARM_LDR_SB_G0, LDR_SB_G0), M(ARM_LDR_SB_G1, LDR_SB_G1),
    M(ARM_LDR_SB_G2, LDR_SB_G2), M(ARM_LDRS_SB_G0, LDRS_SB_G0), M(ARM_LDRS_SB_G1, LDRS_SB_G1),
    M(ARM_LDRS_SB_G2, LDRS_SB_G2), M(ARM_LDC_SB_G0, LDC_SB_G0), M(ARM_LDC_SB_G1, LDC_SB_G1),
    M(ARM_LDC_SB_G2, LDC_SB_G2), M(ARM_V4BX, V4BX), M(ARM_THUMB_ALU_ABS_G3_NC, THM_ALU_ABS_G3_NC),
    M(ARM_THUMB_ALU_ABS_G2_NC, THM_ALU_ABS_G2_NC), M(ARM_THUMB_ALU_ABS_G1_NC, THM_ALU_ABS_G1_NC),
    M(ARM_THUMB_ALU_ABS_G0_NC, THM_ALU_ABS_G0_NC), M(ARM_THUMB_BF17, THM_BF16), M(ARM_THUMB_BF13, THM_BF12),
    M(ARM_THUMB_BF19, THM_BF18),
};
#undef M
// Catches a row lost or added by accident, but not a wrong pair. Raise the number along with each
// new mapping.
static_assert(sizeof elf32_arm_reloc_map / sizeof elf32_arm_reloc_map[0] == 100);

}  // namespace

// Types 139 to 159, 168 to 251 and those above 255 give null. Other results point into the
// constant tables, so callers neither free nor change them.
const olib_howto *elf32_arm_howto_from_type(unsigned r_type) {
  if (r_type < 139) return &elf32_arm_howto_table_1[r_type];
  // The base is taken off to get the slot: type 163 reads slot 3, FUNCDESC.
  if (r_type >= 160 && r_type < 168) return &elf32_arm_howto_table_2[r_type - 160];
  if (r_type >= 252 && r_type <= 255) return &elf32_arm_howto_table_3[r_type - 252];
  return nullptr;
}

// A linear search over the map, then the same route as for a type read from an object. An unmapped
// code gives null without a message or an error code, so reporting is left to the caller.
const olib_howto *elf32_arm_reloc_type_lookup(olib *, olib_reloc_code code) {
  for (const reloc_map_row &m : elf32_arm_reloc_map)
    if (m.code == code) return elf32_arm_howto_from_type(m.type);
  return nullptr;
}

// Case is ignored but the whole name has to match: "r_arm_call" finds type 28, plain "call" finds
// nothing. The null test must come before strcasecmp, because the rows from empty() have no name.
const olib_howto *elf32_arm_reloc_name_lookup(olib *, const char *name) {
  // Each array decays to a pointer when the pair is deduced. That gives the three pairs one common
  // type, as the braced list requires, but loses the bounds, hence the explicit lengths.
  for (auto [table, n] : {std::pair{elf32_arm_howto_table_1, 139u}, std::pair{elf32_arm_howto_table_2, 8u},
                          std::pair{elf32_arm_howto_table_3, 4u}})
    for (unsigned i = 0; i < n; i++)
      if (table[i].name && strcasecmp(table[i].name, name) == 0) return &table[i];
  return nullptr;
}

// The low eight bits of r_info are the type and the rest is the symbol index: 0x51c is type 28,
// CALL, against symbol 5. On failure reloc->howto has already been set to null. A number with an
// empty() row, such as 112, is accepted, as its row pointer is not null.
bool elf32_arm_info_to_howto(olib *obj, olib_reloc *reloc, elf_internal_rela *rela) {
  unsigned r_type = unsigned(rela->r_info & 0xff);
  reloc->howto = elf32_arm_howto_from_type(r_type);
  if (!reloc->howto) {
    _olib_error_handler("%pB: unsupported relocation type %#x", obj, r_type);
    olib_set_error(olib_error_bad_value);
    return false;
  }
  return true;
}

// IRELATIVE is kept apart from RELATIVE because its value comes from calling a resolver at load
// time, not just from adding the load address. Types without a case, GLOB_DAT among them, count as
// normal.
unsigned elf32_arm_reloc_type_class(const olib_link_info *, const olib_section *, const elf_internal_rela *rela) {
  switch (rela->r_info & 0xff) {
    case R_ARM_RELATIVE: return reloc_class_relative;
    case R_ARM_COPY: return reloc_class_copy;
    case R_ARM_IRELATIVE: return reloc_class_ifunc;
    case R_ARM_JUMP_SLOT: return reloc_class_plt;
    default: return reloc_class_normal;
  }
}
