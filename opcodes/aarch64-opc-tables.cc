// Constant tables of the AArch64 opcode library: feature sets, instruction
// fields, operand descriptions, operand qualifiers and the small named-value
// tables (conditions, shift/extend operators, barriers, prefetch and hint
// options, SVE patterns, PSTATE fields).
//
// Every table is indexed by an enumeration of opcodes/aarch64.h, so row order
// is the enumeration order and must not change.
#include "opcodes/aarch64-opc.h"

// ---------------------------------------------------------------------------
// Shared feature sets.
// ---------------------------------------------------------------------------
const aarch64_feature_set aarch64_feature_v8 = AARCH64_FEATURE_V8;
// Each of these sets is a bit mask, so a set with several requirements is built by joining feature
// macros with |. In C++ a const object at namespace scope has internal linkage unless an extern
// declaration is already visible, so a set that other source files use needs an extern declaration
// in the included header as well as its definition here. Without that declaration the name stays
// local to this file and the other files fail to link.
const aarch64_feature_set aarch64_feature_fp = AARCH64_FEATURE_FP;
// The initializer names SIMD alone. Sets that depend on FP as well, such as the sm4 and sha3 ones
// below, spell out both macros, because | adds just the bits it is given. Keep that habit when
// composing a new set.
const aarch64_feature_set aarch64_feature_simd = AARCH64_FEATURE_SIMD;
// No architecture level is named here, in contrast to the sha2 and aes sets further down, which
// put V8 next to their own bit.
const aarch64_feature_set aarch64_feature_crc = AARCH64_FEATURE_CRC;
// This set and the lor and rdma sets after it name one extension macro each and no architecture
// level. Nothing in these initializers derives an extension from a level, so whoever builds the
// mask of a CPU has to put the extension bits into it.
const aarch64_feature_set aarch64_feature_lse = AARCH64_FEATURE_LSE;
const aarch64_feature_set aarch64_feature_lor = AARCH64_FEATURE_LOR;
const aarch64_feature_set aarch64_feature_rdma = AARCH64_FEATURE_RDMA;
// This level returns as one term of the dotprod, sm4, sha3, fp_16_v8_2, i8mm, i8mm_sve, f32mm_sve
// and f64mm_sve sets, and the uao row of the PSTATE table uses the same macro directly. A change
// to the macro therefore reaches all of those, not just this constant.
const aarch64_feature_set aarch64_feature_v8_2 = AARCH64_FEATURE_V8_2;
// Two requirements in one mask. With made-up masks FP = 0x1 and F16 = 0x4 the set is 0x5. A test
// that wants both has to compare (cpu & set) with set itself: for a CPU with FP only, cpu & set is
// 0x1, which is nonzero but not equal to 0x5.
const aarch64_feature_set aarch64_feature_fp_f16 = AARCH64_FEATURE_FP | AARCH64_FEATURE_F16;
// Half precision on the vector side. The F16 macro is the same one as in the scalar set above, so
// the two sets differ only in pairing it with SIMD instead of FP; there is no separate
// half-precision bit for vectors.
const aarch64_feature_set aarch64_feature_simd_f16 = AARCH64_FEATURE_SIMD | AARCH64_FEATURE_F16;
// The bare SVE requirement. The sets below whose names end in _sve add this same macro to the bit
// of another extension, while the sve2 family names SVE2 and leaves this macro out.
const aarch64_feature_set aarch64_feature_sve = AARCH64_FEATURE_SVE;
// The level on its own, for users that have no floating-point requirement; the next set is the
// same level with FP added.
const aarch64_feature_set aarch64_feature_v8_3 = AARCH64_FEATURE_V8_3;
// The order of the two macros has no effect, because | is commutative. What matters is that FP is
// present: with V8_3 alone this would just duplicate the set above it.
const aarch64_feature_set aarch64_feature_fp_v8_3 = AARCH64_FEATURE_V8_3 | AARCH64_FEATURE_FP;
// Complex-number support has a macro of its own and the V8_3 level is not named with it, so this
// set and the v8_3 set are independent requirements. The IMM_ROT1 to IMM_ROT3 and SVE_IMM_ROT1 to
// SVE_IMM_ROT3 operand rows describe the rotation specifiers for complex arithmetic.
const aarch64_feature_set aarch64_feature_compnum = AARCH64_FEATURE_COMPNUM;
const aarch64_feature_set aarch64_feature_rcpc = AARCH64_FEATURE_RCPC;
// Both the V8_2 level and the extension are named, so a CPU mask that holds just the DOTPROD bit
// does not cover the whole set. Code that turns the extension on has to supply the level too if
// the full set is to match.
const aarch64_feature_set aarch64_feature_dotprod = AARCH64_FEATURE_V8_2 | AARCH64_FEATURE_DOTPROD;
// Names the base level V8 beside the extension. The SHA2 macro is also one of the terms of the
// sha3 set below, so a mask that covers the sha3 set already holds the SHA2 bit.
const aarch64_feature_set aarch64_feature_sha2 = AARCH64_FEATURE_V8 | AARCH64_FEATURE_SHA2;
// Same shape as the sha2 set: base level plus one extension. The AES macro here is distinct from
// SVE2_AES, which appears in the sve2aes set, so covering one of these sets does not by itself
// cover the other.
const aarch64_feature_set aarch64_feature_aes = AARCH64_FEATURE_V8 | AARCH64_FEATURE_AES;
// The dit row of the PSTATE table names this same level macro as its requirement. There is no
// separate bit for that field, so anything that enables the level also satisfies that row.
const aarch64_feature_set aarch64_feature_v8_4 = AARCH64_FEATURE_V8_4;
// Four terms, with FP and SIMD both written out next to the V8_2 level. Dropping one of them would
// make the set weaker without any compile error, since a mask with fewer bits is still a valid
// initializer.
const aarch64_feature_set aarch64_feature_sm4 =
    AARCH64_FEATURE_V8_2 | AARCH64_FEATURE_FP | AARCH64_FEATURE_SIMD | AARCH64_FEATURE_SM4;
// Shares V8_2, FP and SIMD with the sm4 set and then asks for SHA2 as well as SHA3. The SHA2 term
// is a real extra requirement: a mask with V8_2, FP, SIMD and SHA3 but no SHA2 leaves one bit of
// this set uncovered.
const aarch64_feature_set aarch64_feature_sha3 =
    AARCH64_FEATURE_V8_2 | AARCH64_FEATURE_FP | AARCH64_FEATURE_SIMD | AARCH64_FEATURE_SHA2 | AARCH64_FEATURE_SHA3;
// A superset of the fp_f16 set: FP and F16 come from there, while V8_2 and F16_FML are added. A
// CPU mask that covers this set therefore covers fp_f16 too, but the reverse does not hold,
// because fp_f16 names neither the level nor F16_FML.
const aarch64_feature_set aarch64_feature_fp_16_v8_2 =
    AARCH64_FEATURE_V8_2 | AARCH64_FEATURE_FP | AARCH64_FEATURE_F16 | AARCH64_FEATURE_F16_FML;
// This set and the three that follow, frintts, sb and predres, each consist of one extension macro
// with no level beside it. They can thus be required independently of each other and of the v8_4
// set above.
const aarch64_feature_set aarch64_feature_flagmanip = AARCH64_FEATURE_FLAGMANIP;
const aarch64_feature_set aarch64_feature_frintts = AARCH64_FEATURE_FRINTTS;
const aarch64_feature_set aarch64_feature_sb = AARCH64_FEATURE_SB;
// Stands for its own extension bit only. The SYSREG_SR operand row describes the option name RCTX,
// but that row carries no feature mask, as operand rows have no column for one; feature
// requirements live in sets like this and in the PSTATE rows.
const aarch64_feature_set aarch64_feature_predres = AARCH64_FEATURE_PREDRES;
// Combines the V8_5 level with the extension. The tco row of the PSTATE table names the MEMTAG
// macro alone, so the two requirements are not identical: a mask with MEMTAG but without V8_5
// covers that row and does not cover this set.
const aarch64_feature_set aarch64_feature_memtag = AARCH64_FEATURE_V8_5 | AARCH64_FEATURE_MEMTAG;
// The extension without a vector-length-agnostic part; it names neither FP nor SIMD. The following
// set adds SVE to the same bit.
const aarch64_feature_set aarch64_feature_bfloat16 = AARCH64_FEATURE_BFLOAT16;
// A strict extension of the set above: the BFLOAT16 macro is the same and SVE is added. A CPU with
// BFLOAT16 but no SVE covers the plain set and misses one bit of this one.
const aarch64_feature_set aarch64_feature_bfloat16_sve = AARCH64_FEATURE_BFLOAT16 | AARCH64_FEATURE_SVE;
// A single extension bit with no level. The operand table has one row for this extension by name,
// TME_UIMM16, which takes its 16 bits from FLD_imm16, the same field as the EXCEPTION and HALF
// rows.
const aarch64_feature_set aarch64_feature_tme = AARCH64_FEATURE_TME;
// SVE is not named here or in the four sets derived from SVE2 below. If SVE2 is to bring SVE with
// it, that has to happen where the CPU mask is built, because this initializer adds no SVE term.
const aarch64_feature_set aarch64_feature_sve2 = AARCH64_FEATURE_SVE2;
// The base SVE2 bit is repeated in this set and in the three after it. Each optional part has its
// own macro, so a CPU may cover sve2 and none of the four, or any mix of them.
const aarch64_feature_set aarch64_feature_sve2aes = AARCH64_FEATURE_SVE2 | AARCH64_FEATURE_SVE2_AES;
// Built from SVE2_SHA3, not from the SHA3 macro in the sha3 set. The two name different
// requirements, and mixing them up compiles without complaint, since both are plain masks.
const aarch64_feature_set aarch64_feature_sve2sha3 = AARCH64_FEATURE_SVE2 | AARCH64_FEATURE_SVE2_SHA3;
// As with the SHA3 pair, SVE2_SM4 is a different macro from the SM4 of the sm4 set. This set also
// leaves out the V8_2, FP and SIMD terms that the sm4 set spells out.
const aarch64_feature_set aarch64_feature_sve2sm4 = AARCH64_FEATURE_SVE2 | AARCH64_FEATURE_SVE2_SM4;
// Unlike the aes, sha3 and sm4 parts, this one has no counterpart among the non-SVE sets of this
// file, so SVE2_BITPERM is used here and nowhere else in the tables.
const aarch64_feature_set aarch64_feature_sve2bitperm = AARCH64_FEATURE_SVE2 | AARCH64_FEATURE_SVE2_BITPERM;
// The matrix-multiply set without SVE. The level is named along with the extension, in the same
// way as for dotprod.
const aarch64_feature_set aarch64_feature_i8mm = AARCH64_FEATURE_V8_2 | AARCH64_FEATURE_I8MM;
// Adds SVE to the i8mm set, so every mask that covers this one covers that one as well. The I8MM
// bit is shared by both sets; the SVE term is what separates them.
const aarch64_feature_set aarch64_feature_i8mm_sve = AARCH64_FEATURE_V8_2 | AARCH64_FEATURE_SVE | AARCH64_FEATURE_I8MM;
// There is no plain f32mm set beside this one, unlike the i8mm pair: F32MM appears only together
// with SVE and V8_2. A requirement without SVE would need a new constant.
const aarch64_feature_set aarch64_feature_f32mm_sve = AARCH64_FEATURE_V8_2 | AARCH64_FEATURE_SVE | AARCH64_FEATURE_F32MM;
// Differs from the f32mm set in the last macro alone. The two bits are independent, so a CPU mask
// may cover one set, both or neither.
const aarch64_feature_set aarch64_feature_f64mm_sve = AARCH64_FEATURE_V8_2 | AARCH64_FEATURE_SVE | AARCH64_FEATURE_F64MM;

// ---------------------------------------------------------------------------
// Instruction fields: {lowest bit, width}, indexed by aarch64_field_kind.
// ---------------------------------------------------------------------------
const aarch64_field fields[] = {
  {0, 0},     // FLD_NIL
  {0, 4},     // FLD_cond_b
  {0, 4},     // FLD_nzcv
  {5, 5},     // FLD_defgh
  {16, 3},    // FLD_abc
  {5, 19},    // FLD_imm19
  {5, 19},    // FLD_immhi
  {29, 2},    // FLD_immlo
  {22, 2},    // FLD_size
  {10, 2},    // FLD_vldst_size
  {29, 1},    // FLD_op
  {30, 1},    // FLD_Q
  {0, 5},     // FLD_Rt
  {0, 5},     // FLD_Rd
  {5, 5},     // FLD_Rn
  {10, 5},    // FLD_Rt2
  {10, 5},    // FLD_Ra
  {5, 3},     // FLD_op2
  {8, 4},     // FLD_CRm
  {12, 4},    // FLD_CRn
  {16, 3},    // FLD_op1
  {19, 2},    // FLD_op0
  {10, 3},    // FLD_imm3
  {12, 4},    // FLD_cond
  {12, 4},    // FLD_opcode
  {12, 4},    // FLD_cmode
  {13, 3},    // FLD_ldst_single_opcode
  {13, 2},    // FLD_len
  {16, 5},    // FLD_Rm
  {16, 5},    // FLD_Rs
  {13, 3},    // FLD_option
  {12, 1},    // FLD_S
  {21, 2},    // FLD_hw
  {22, 2},    // FLD_opc
  {23, 1},    // FLD_opc1
  {22, 2},    // FLD_shift
  {22, 2},    // FLD_type
  {30, 2},    // FLD_ldst_size
  {10, 6},    // FLD_imm6
  {15, 6},    // FLD_imm6_2
  {11, 4},    // FLD_imm4
  {0, 4},     // FLD_imm4_2
  {10, 4},    // FLD_imm4_3
  {16, 5},    // FLD_imm5
  {15, 7},    // FLD_imm7
  {13, 8},    // FLD_imm8
  {12, 9},    // FLD_imm9
  {10, 12},   // FLD_imm12
  {5, 14},    // FLD_imm14
  {5, 16},    // FLD_imm16
  {0, 16},    // FLD_imm16_2
  {0, 26},    // FLD_imm26
  {10, 6},    // FLD_imms
  {16, 6},    // FLD_immr
  {16, 3},    // FLD_immb
  {19, 4},    // FLD_immh
  {22, 1},    // FLD_S_imm10
  {22, 1},    // FLD_N
  {11, 1},    // FLD_index
  {24, 1},    // FLD_index2
  {31, 1},    // FLD_sf
  {30, 1},    // FLD_lse_sz
  {11, 1},    // FLD_H
  {21, 1},    // FLD_L
  {20, 1},    // FLD_M
  {31, 1},    // FLD_b5
  {19, 5},    // FLD_b40
  {10, 6},    // FLD_scale
  {4, 1},     // FLD_SVE_M_4
  {14, 1},    // FLD_SVE_M_14
  {16, 1},    // FLD_SVE_M_16
  {17, 1},    // FLD_SVE_N
  {0, 4},     // FLD_SVE_Pd
  {10, 3},    // FLD_SVE_Pg3
  {5, 4},     // FLD_SVE_Pg4_5
  {10, 4},    // FLD_SVE_Pg4_10
  {16, 4},    // FLD_SVE_Pg4_16
  {16, 4},    // FLD_SVE_Pm
  {5, 4},     // FLD_SVE_Pn
  {0, 4},     // FLD_SVE_Pt
  {5, 5},     // FLD_SVE_Rm
  {16, 5},    // FLD_SVE_Rn
  {0, 5},     // FLD_SVE_Vd
  {5, 5},     // FLD_SVE_Vm
  {5, 5},     // FLD_SVE_Vn
  {5, 5},     // FLD_SVE_Za_5
  {16, 5},    // FLD_SVE_Za_16
  {0, 5},     // FLD_SVE_Zd
  {5, 5},     // FLD_SVE_Zm_5
  {16, 5},    // FLD_SVE_Zm_16
  {5, 5},     // FLD_SVE_Zn
  {0, 5},     // FLD_SVE_Zt
  {5, 1},     // FLD_SVE_i1
  {22, 1},    // FLD_SVE_i_22
  {11, 1},    // FLD_SVE_i_11
  {19, 2},    // FLD_SVE_i_19
  {20, 1},    // FLD_SVE_i_20
  {16, 3},    // FLD_SVE_imm3
  {16, 4},    // FLD_SVE_imm4
  {5, 5},     // FLD_SVE_imm5
  {16, 5},    // FLD_SVE_imm5b
  {16, 6},    // FLD_SVE_imm6
  {14, 7},    // FLD_SVE_imm7
  {5, 8},     // FLD_SVE_imm8
  {5, 9},     // FLD_SVE_imm9
  {11, 6},    // FLD_SVE_immr
  {5, 6},     // FLD_SVE_imms
  {10, 2},    // FLD_SVE_msz
  {5, 5},     // FLD_SVE_pattern
  {0, 4},     // FLD_SVE_prfop
  {16, 1},    // FLD_SVE_rot1
  {10, 2},    // FLD_SVE_rot2
  {10, 1},    // FLD_SVE_rot3
  {22, 1},    // FLD_SVE_sz
  {17, 2},    // FLD_SVE_size
  {30, 1},    // FLD_SVE_sz2
  {16, 4},    // FLD_SVE_tsz
  {22, 2},    // FLD_SVE_tszh
  {8, 2},     // FLD_SVE_tszl_8
  {19, 2},    // FLD_SVE_tszl_19
  {14, 1},    // FLD_SVE_xs_14
  {22, 1},    // FLD_SVE_xs_22
  {11, 2},    // FLD_rotate1
  {13, 2},    // FLD_rotate2
  {12, 1},    // FLD_rotate3
  {12, 2},    // FLD_SM3_imm2
  {22, 1},    // FLD_sz
};

// ---------------------------------------------------------------------------
// Operand descriptions, indexed by aarch64_opnd.  The last row closes the
// table.
// ---------------------------------------------------------------------------
namespace {
// These short aliases keep the operand rows readable. They sit in an unnamed namespace, so they
// are local to this file, and they take their values from the header, so a renumbered flag there
// needs no edit here. Rows without this flag are of two sorts: PAIRREG, SHLL_IMM and ADDR_ADRP
// have an extractor only, while rows such as IMM0 and IMM_MOV have flag word 0. ADDR_ADRP lacks
// the flag although it lists fields, so a field list does not imply an inserter.
constexpr uint32_t OPD_F_HAS_INSERTER = AARCH64_OPD_F_HAS_INSERTER;
// Every row with an inserter also carries this flag, but not the other way round. Rows with
// neither flag have an empty field list too: the nil row, IMM0, FPIMM0, IMM_MOV and the closing
// row. For IMM0 and FPIMM0 the description is the constant itself, "0" and "0.0". Give a new
// operand both flags unless its value cannot be written into or read from the instruction word by
// a routine of its own.
constexpr uint32_t OPD_F_HAS_EXTRACTOR = AARCH64_OPD_F_HAS_EXTRACTOR;
// Marks a value whose top encoded bit is a sign. In the five bits of SIMM5, 11111 means -1 rather
// than 31 and the range is -16 to 15; CCMP_IMM uses the same field FLD_imm5 without the flag and
// runs from 0 to 31. The flag is not set on each signed operand: address rows such as ADDR_SIMM7
// and ADDR_SIMM9, and the SVE_ASIMM row, are described as signed but do not carry it.
constexpr uint32_t OPD_F_SEXT = AARCH64_OPD_F_SEXT;
// Used by ADDR_PCREL14, ADDR_PCREL19 and ADDR_PCREL26, whose fields count 4-byte units. A byte
// offset of 12 is thus stored as 3, and the signed 14-bit field reaches from -32768 to 32764
// bytes. An offset that is not a multiple of 4 has no encoding in these forms. ADDR_PCREL21 and
// ADDR_ADRP leave the flag out, because the first counts single bytes and the second counts 4KB
// pages.
constexpr uint32_t OPD_F_SHIFT_BY_2 = AARCH64_OPD_F_SHIFT_BY_2;
// Used by one row, UIMM10. Its field FLD_immr is only 6 bits wide, and the other 4 bits of the
// 10-bit value are always zero: 160 is stored as 10, and the largest value is 63 * 16 = 1008. A
// value such as 168 is not a multiple of 16 and cannot be represented.
constexpr uint32_t OPD_F_SHIFT_BY_4 = AARCH64_OPD_F_SHIFT_BY_4;
// Register number 31 means either the zero register or the stack pointer, depending on the
// operand, and the bits in the word are the same for both. Rd and Rd_SP both use FLD_Rd, so this
// flag is what tells the rows apart apart from their texts. Leaving it off an _SP row would make
// 31 look like the zero register. It is set on Rt_SP, Rd_SP, Rn_SP, Rm_SP and SVE_Rn_SP.
constexpr uint32_t OPD_F_MAYBE_SP = AARCH64_OPD_F_MAYBE_SP;
// Set on the SVE_ADDR_RX rows, which otherwise repeat the class, fields, shift and description of
// the matching SVE_ADDR_RR rows. It marks forms whose offset register may not be the zero
// register, that is, number 31 in FLD_Rm. Since the description is the same in both families, the
// flag is the part that must not get lost when a row is copied.
constexpr uint32_t OPD_F_NO_ZR = AARCH64_OPD_F_NO_ZR;
// Packs a small operand-specific number into the flag word. The mask keeps three bits, so 5 stays
// 5 but 8 silently becomes 0, and nothing spills into higher bits. The meaning depends on the row:
// SVE_ADDR_RI_U6x8 stores the shift 3 for a factor of 8, whereas SVE_ADDR_RI_S4x3xVL stores 2, the
// factor minus one. Rows without it hold 0, which fits a factor of 1 in both readings. Use it once
// per row, because two values would be merged by |.
constexpr uint32_t OPD_F_OD(unsigned v) { return (v & 7u) << AARCH64_OPD_F_OD_LSB; }
}  // namespace

// Columns are class, name, flags, fields and description. Where several fields form one number,
// the most significant comes first: BIT_NUM lists FLD_b5 before FLD_b40, so bit 35 is b5 = 1 and
// b40 = 3, and UIMM7 puts FLD_CRm above the 3 bits of FLD_op2. Swapping such fields still compiles
// but changes the encoding. Slots left out of a list are zero, which is FLD_NIL with width 0. An
// empty list means the table alone does not say where the operand is encoded, as with LVt or COND.
const aarch64_operand aarch64_operands[] = {
  {AARCH64_OPND_CLASS_NIL, "", 0, {}, "<none>"},
  {AARCH64_OPND_CLASS_INT_REG, "Rd", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rd}, "an integer register"},
  {AARCH64_OPND_CLASS_INT_REG, "Rn", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn}, "an integer register"},
  {AARCH64_OPND_CLASS_INT_REG, "Rm", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rm}, "an integer register"},
  {AARCH64_OPND_CLASS_INT_REG, "Rt", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rt}, "an integer register"},
  {AARCH64_OPND_CLASS_INT_REG, "Rt2", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rt2}, "an integer register"},
  {AARCH64_OPND_CLASS_INT_REG, "Rt_SP", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_MAYBE_SP, {FLD_Rt}, "an integer or stack pointer register"},
  {AARCH64_OPND_CLASS_INT_REG, "Rs", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rs}, "an integer register"},
  {AARCH64_OPND_CLASS_INT_REG, "Ra", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Ra}, "an integer register"},
  {AARCH64_OPND_CLASS_INT_REG, "Rt_SYS", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rt}, "an integer register"},
  {AARCH64_OPND_CLASS_INT_REG, "Rd_SP", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_MAYBE_SP, {FLD_Rd}, "an integer or stack pointer register"},
  {AARCH64_OPND_CLASS_INT_REG, "Rn_SP", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_MAYBE_SP, {FLD_Rn}, "an integer or stack pointer register"},
  {AARCH64_OPND_CLASS_INT_REG, "Rm_SP", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_MAYBE_SP, {FLD_Rm}, "an integer or stack pointer register"},
  {AARCH64_OPND_CLASS_INT_REG, "PAIRREG", OPD_F_HAS_EXTRACTOR, {}, "the second reg of a pair"},
  {AARCH64_OPND_CLASS_MODIFIED_REG, "Rm_EXT", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "an integer register with optional extension"},
  {AARCH64_OPND_CLASS_MODIFIED_REG, "Rm_SFT", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "an integer register with optional shift"},
  {AARCH64_OPND_CLASS_FP_REG, "Fd", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rd}, "a floating-point register"},
  {AARCH64_OPND_CLASS_FP_REG, "Fn", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn}, "a floating-point register"},
  {AARCH64_OPND_CLASS_FP_REG, "Fm", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rm}, "a floating-point register"},
  {AARCH64_OPND_CLASS_FP_REG, "Fa", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Ra}, "a floating-point register"},
  {AARCH64_OPND_CLASS_FP_REG, "Ft", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rt}, "a floating-point register"},
  {AARCH64_OPND_CLASS_FP_REG, "Ft2", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rt2}, "a floating-point register"},
  {AARCH64_OPND_CLASS_SISD_REG, "Sd", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rd}, "a SIMD scalar register"},
  {AARCH64_OPND_CLASS_SISD_REG, "Sn", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn}, "a SIMD scalar register"},
  {AARCH64_OPND_CLASS_SISD_REG, "Sm", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rm}, "a SIMD scalar register"},
  {AARCH64_OPND_CLASS_SIMD_REG, "Va", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Ra}, "a SIMD vector register"},
  {AARCH64_OPND_CLASS_SIMD_REG, "Vd", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rd}, "a SIMD vector register"},
  {AARCH64_OPND_CLASS_SIMD_REG, "Vn", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn}, "a SIMD vector register"},
  {AARCH64_OPND_CLASS_SIMD_REG, "Vm", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rm}, "a SIMD vector register"},
  {AARCH64_OPND_CLASS_FP_REG, "VdD1", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rd}, "the top half of a 128-bit FP/SIMD register"},
  {AARCH64_OPND_CLASS_FP_REG, "VnD1", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn}, "the top half of a 128-bit FP/SIMD register"},
  {AARCH64_OPND_CLASS_SIMD_ELEMENT, "Ed", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rd}, "a SIMD vector element"},
  {AARCH64_OPND_CLASS_SIMD_ELEMENT, "En", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn}, "a SIMD vector element"},
  {AARCH64_OPND_CLASS_SIMD_ELEMENT, "Em", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rm}, "a SIMD vector element"},
  {AARCH64_OPND_CLASS_SIMD_ELEMENT, "Em16", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rm}, "a SIMD vector element limited to V0-V15"},
  {AARCH64_OPND_CLASS_SIMD_REGLIST, "LVn", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn}, "a SIMD vector register list"},
  {AARCH64_OPND_CLASS_SIMD_REGLIST, "LVt", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "a SIMD vector register list"},
  {AARCH64_OPND_CLASS_SIMD_REGLIST, "LVt_AL", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "a SIMD vector register list"},
  {AARCH64_OPND_CLASS_SIMD_REGLIST, "LEt", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "a SIMD vector element list"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "CRn", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_CRn}, "a 4-bit opcode field named for historical reasons C0 - C15"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "CRm", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_CRm}, "a 4-bit opcode field named for historical reasons C0 - C15"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "IDX", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm4}, "an immediate as the index of the least significant byte"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "MASK", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm4_2}, "an immediate as the index of the least significant byte"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "IMM_VLSL", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "a left shift amount for an AdvSIMD register"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "IMM_VLSR", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "a right shift amount for an AdvSIMD register"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SIMD_IMM", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "an immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SIMD_IMM_SFT", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "an 8-bit unsigned immediate with optional shift"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SIMD_FPIMM", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "an 8-bit floating-point constant"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SHLL_IMM", OPD_F_HAS_EXTRACTOR, {}, "an immediate shift amount of 8, 16 or 32"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "IMM0", 0, {}, "0"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "FPIMM0", 0, {}, "0.0"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "FPIMM", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm8}, "an 8-bit floating-point constant"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "IMMR", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_immr}, "the right rotate amount"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "IMMS", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm6}, "the leftmost bit number to be moved from the source"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "WIDTH", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm6}, "the width of the bit-field"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "IMM", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm6}, "an immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "IMM_2", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm6_2}, "an immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "UIMM3_OP1", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_op1}, "a 3-bit unsigned immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "UIMM3_OP2", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_op2}, "a 3-bit unsigned immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "UIMM4", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_CRm}, "a 4-bit unsigned immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "UIMM4_ADDG", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm4_3}, "a 4-bit unsigned Logical Address Tag modifier"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "UIMM7", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_CRm, FLD_op2}, "a 7-bit unsigned immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "UIMM10", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_SHIFT_BY_4, {FLD_immr}, "a 10-bit unsigned multiple of 16"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "BIT_NUM", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_b5, FLD_b40}, "the bit number to be tested"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "EXCEPTION", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm16}, "a 16-bit unsigned immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "UNDEFINED", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm16_2}, "a 16-bit unsigned immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "CCMP_IMM", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm5}, "a 5-bit unsigned immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SIMM5", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_SEXT, {FLD_imm5}, "a 5-bit signed immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "NZCV", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_nzcv}, "a flag bit specifier giving an alternative value for each flag"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "LIMM", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_N, FLD_immr, FLD_imms}, "Logical immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "AIMM", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_shift, FLD_imm12}, "a 12-bit unsigned immediate with optional left shift of 12 bits"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "HALF", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm16}, "a 16-bit immediate with optional left shift"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "FBITS", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_scale}, "the number of bits after the binary point in the fixed-point value"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "IMM_MOV", 0, {}, "an immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "IMM_ROT1", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_rotate1}, "a 2-bit rotation specifier for complex arithmetic operations"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "IMM_ROT2", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_rotate2}, "a 2-bit rotation specifier for complex arithmetic operations"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "IMM_ROT3", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_rotate3}, "a 1-bit rotation specifier for complex arithmetic operations"},
  {AARCH64_OPND_CLASS_COND, "COND", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "a condition"},
  {AARCH64_OPND_CLASS_COND, "COND1", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "one of the standard conditions, excluding AL and NV."},
  {AARCH64_OPND_CLASS_ADDRESS, "ADDR_ADRP", OPD_F_HAS_EXTRACTOR | OPD_F_SEXT, {FLD_immhi, FLD_immlo}, "21-bit PC-relative address of a 4KB page"},
  {AARCH64_OPND_CLASS_ADDRESS, "ADDR_PCREL14", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_SEXT | OPD_F_SHIFT_BY_2, {FLD_imm14}, "14-bit PC-relative address"},
  {AARCH64_OPND_CLASS_ADDRESS, "ADDR_PCREL19", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_SEXT | OPD_F_SHIFT_BY_2, {FLD_imm19}, "19-bit PC-relative address"},
  {AARCH64_OPND_CLASS_ADDRESS, "ADDR_PCREL21", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_SEXT, {FLD_immhi, FLD_immlo}, "21-bit PC-relative address"},
  {AARCH64_OPND_CLASS_ADDRESS, "ADDR_PCREL26", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_SEXT | OPD_F_SHIFT_BY_2, {FLD_imm26}, "26-bit PC-relative address"},
  {AARCH64_OPND_CLASS_ADDRESS, "ADDR_SIMPLE", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "an address with base register (no offset)"},
  {AARCH64_OPND_CLASS_ADDRESS, "ADDR_REGOFF", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "an address with register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "ADDR_SIMM7", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm7, FLD_index2}, "an address with 7-bit signed immediate offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "ADDR_SIMM9", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm9, FLD_index}, "an address with 9-bit signed immediate offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "ADDR_SIMM9_2", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm9, FLD_index}, "an address with 9-bit negative or unaligned immediate offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "ADDR_SIMM10", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn, FLD_S_imm10, FLD_imm9, FLD_index}, "an address with an optional 10-bit scaled, signed immediate offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "ADDR_SIMM11", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm7, FLD_index2}, "an address with 11-bit signed immediate (multiple of 16) offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "ADDR_UIMM12", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn, FLD_imm12}, "an address with scaled, unsigned immediate offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "ADDR_SIMM13", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm9, FLD_index}, "an address with 13-bit signed immediate (multiple of 16) offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SIMD_ADDR_SIMPLE", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "an address with base register (no offset)"},
  {AARCH64_OPND_CLASS_ADDRESS, "ADDR_OFFSET", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn, FLD_imm9, FLD_index}, "an address with an optional 8-bit signed immediate offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SIMD_ADDR_POST", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "a post-indexed address with immediate or register increment"},
  {AARCH64_OPND_CLASS_SYSTEM, "SYSREG", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "a system register"},
  {AARCH64_OPND_CLASS_SYSTEM, "PSTATEFIELD", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "a PSTATE field name"},
  {AARCH64_OPND_CLASS_SYSTEM, "SYSREG_AT", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "an address translation operation specifier"},
  {AARCH64_OPND_CLASS_SYSTEM, "SYSREG_DC", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "a data cache maintenance operation specifier"},
  {AARCH64_OPND_CLASS_SYSTEM, "SYSREG_IC", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "an instruction cache maintenance operation specifier"},
  {AARCH64_OPND_CLASS_SYSTEM, "SYSREG_TLBI", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "a TBL invalidation operation specifier"},
  {AARCH64_OPND_CLASS_SYSTEM, "SYSREG_SR", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "a Speculation Restriction option name (RCTX)"},
  {AARCH64_OPND_CLASS_SYSTEM, "BARRIER", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "a barrier option name"},
  {AARCH64_OPND_CLASS_SYSTEM, "BARRIER_ISB", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "the ISB option name SY or an optional 4-bit unsigned immediate"},
  {AARCH64_OPND_CLASS_SYSTEM, "PRFOP", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "a prefetch operation specifier"},
  {AARCH64_OPND_CLASS_SYSTEM, "BARRIER_PSB", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "the PSB/TSB option name CSYNC"},
  {AARCH64_OPND_CLASS_SYSTEM, "BTI", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {}, "BTI targets j/c/jc"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RI_S4x16", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(4), {FLD_Rn}, "an address with a 4-bit signed offset, multiplied by 16"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RI_S4x32", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(5), {FLD_Rn}, "an address with a 4-bit signed offset, multiplied by 32"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RI_S4xVL", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn}, "an address with a 4-bit signed offset, multiplied by VL"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RI_S4x2xVL", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(1), {FLD_Rn}, "an address with a 4-bit signed offset, multiplied by 2*VL"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RI_S4x3xVL", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(2), {FLD_Rn}, "an address with a 4-bit signed offset, multiplied by 3*VL"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RI_S4x4xVL", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(3), {FLD_Rn}, "an address with a 4-bit signed offset, multiplied by 4*VL"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RI_S6xVL", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn}, "an address with a 6-bit signed offset, multiplied by VL"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RI_S9xVL", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn}, "an address with a 9-bit signed offset, multiplied by VL"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RI_U6", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn}, "an address with a 6-bit unsigned offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RI_U6x2", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(1), {FLD_Rn}, "an address with a 6-bit unsigned offset, multiplied by 2"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RI_U6x4", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(2), {FLD_Rn}, "an address with a 6-bit unsigned offset, multiplied by 4"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RI_U6x8", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(3), {FLD_Rn}, "an address with a 6-bit unsigned offset, multiplied by 8"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_R", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn, FLD_Rm}, "an address with an optional scalar register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RR", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn, FLD_Rm}, "an address with a scalar register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RR_LSL1", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(1), {FLD_Rn, FLD_Rm}, "an address with a scalar register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RR_LSL2", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(2), {FLD_Rn, FLD_Rm}, "an address with a scalar register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RR_LSL3", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(3), {FLD_Rn, FLD_Rm}, "an address with a scalar register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RX", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_NO_ZR, {FLD_Rn, FLD_Rm}, "an address with a scalar register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RX_LSL1", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(1) | OPD_F_NO_ZR, {FLD_Rn, FLD_Rm}, "an address with a scalar register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RX_LSL2", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(2) | OPD_F_NO_ZR, {FLD_Rn, FLD_Rm}, "an address with a scalar register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RX_LSL3", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(3) | OPD_F_NO_ZR, {FLD_Rn, FLD_Rm}, "an address with a scalar register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_ZX", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Zn, FLD_Rm}, "vector of address with a scalar register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RZ", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn, FLD_SVE_Zm_16}, "an address with a vector register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RZ_LSL1", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(1), {FLD_Rn, FLD_SVE_Zm_16}, "an address with a vector register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RZ_LSL2", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(2), {FLD_Rn, FLD_SVE_Zm_16}, "an address with a vector register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RZ_LSL3", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(3), {FLD_Rn, FLD_SVE_Zm_16}, "an address with a vector register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RZ_XTW_14", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn, FLD_SVE_Zm_16, FLD_SVE_xs_14}, "an address with a vector register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RZ_XTW_22", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_Rn, FLD_SVE_Zm_16, FLD_SVE_xs_22}, "an address with a vector register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RZ_XTW1_14", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(1), {FLD_Rn, FLD_SVE_Zm_16, FLD_SVE_xs_14}, "an address with a vector register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RZ_XTW1_22", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(1), {FLD_Rn, FLD_SVE_Zm_16, FLD_SVE_xs_22}, "an address with a vector register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RZ_XTW2_14", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(2), {FLD_Rn, FLD_SVE_Zm_16, FLD_SVE_xs_14}, "an address with a vector register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RZ_XTW2_22", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(2), {FLD_Rn, FLD_SVE_Zm_16, FLD_SVE_xs_22}, "an address with a vector register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RZ_XTW3_14", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(3), {FLD_Rn, FLD_SVE_Zm_16, FLD_SVE_xs_14}, "an address with a vector register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_RZ_XTW3_22", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(3), {FLD_Rn, FLD_SVE_Zm_16, FLD_SVE_xs_22}, "an address with a vector register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_ZI_U5", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Zn}, "an address with a 5-bit unsigned offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_ZI_U5x2", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(1), {FLD_SVE_Zn}, "an address with a 5-bit unsigned offset, multiplied by 2"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_ZI_U5x4", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(2), {FLD_SVE_Zn}, "an address with a 5-bit unsigned offset, multiplied by 4"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_ZI_U5x8", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(3), {FLD_SVE_Zn}, "an address with a 5-bit unsigned offset, multiplied by 8"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_ZZ_LSL", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Zn, FLD_SVE_Zm_16}, "an address with a vector register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_ZZ_SXTW", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Zn, FLD_SVE_Zm_16}, "an address with a vector register offset"},
  {AARCH64_OPND_CLASS_ADDRESS, "SVE_ADDR_ZZ_UXTW", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Zn, FLD_SVE_Zm_16}, "an address with a vector register offset"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_AIMM", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_imm9}, "a 9-bit unsigned arithmetic operand"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_ASIMM", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_imm9}, "a 9-bit signed arithmetic operand"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_FPIMM8", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_imm8}, "an 8-bit floating-point immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_I1_HALF_ONE", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_i1}, "either 0.5 or 1.0"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_I1_HALF_TWO", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_i1}, "either 0.5 or 2.0"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_I1_ZERO_ONE", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_i1}, "either 0.0 or 1.0"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_IMM_ROT1", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_rot1}, "a 1-bit rotation specifier for complex arithmetic operations"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_IMM_ROT2", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_rot2}, "a 2-bit rotation specifier for complex arithmetic operations"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_IMM_ROT3", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_rot3}, "a 1-bit rotation specifier for complex arithmetic operations"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_INV_LIMM", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_N, FLD_SVE_immr, FLD_SVE_imms}, "an inverted 13-bit logical immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_LIMM", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_N, FLD_SVE_immr, FLD_SVE_imms}, "a 13-bit logical immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_LIMM_MOV", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_N, FLD_SVE_immr, FLD_SVE_imms}, "a 13-bit logical move immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_PATTERN", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_pattern}, "an enumeration value such as POW2"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_PATTERN_SCALED", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_pattern}, "an enumeration value such as POW2"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_PRFOP", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_prfop}, "an enumeration value such as PLDL1KEEP"},
  {AARCH64_OPND_CLASS_PRED_REG, "SVE_Pd", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Pd}, "an SVE predicate register"},
  {AARCH64_OPND_CLASS_PRED_REG, "SVE_Pg3", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Pg3}, "an SVE predicate register"},
  {AARCH64_OPND_CLASS_PRED_REG, "SVE_Pg4_5", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Pg4_5}, "an SVE predicate register"},
  {AARCH64_OPND_CLASS_PRED_REG, "SVE_Pg4_10", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Pg4_10}, "an SVE predicate register"},
  {AARCH64_OPND_CLASS_PRED_REG, "SVE_Pg4_16", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Pg4_16}, "an SVE predicate register"},
  {AARCH64_OPND_CLASS_PRED_REG, "SVE_Pm", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Pm}, "an SVE predicate register"},
  {AARCH64_OPND_CLASS_PRED_REG, "SVE_Pn", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Pn}, "an SVE predicate register"},
  {AARCH64_OPND_CLASS_PRED_REG, "SVE_Pt", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Pt}, "an SVE predicate register"},
  {AARCH64_OPND_CLASS_INT_REG, "SVE_Rm", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Rm}, "an integer register or zero"},
  {AARCH64_OPND_CLASS_INT_REG, "SVE_Rn_SP", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_MAYBE_SP, {FLD_SVE_Rn}, "an integer register or SP"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_SHLIMM_PRED", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_tszh, FLD_SVE_imm5}, "a shift-left immediate operand"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_SHLIMM_UNPRED", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_tszh, FLD_imm5}, "a shift-left immediate operand"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_SHLIMM_UNPRED_22", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_sz, FLD_SVE_tszl_19, FLD_SVE_imm3}, "a shift-left immediate operand"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_SHRIMM_PRED", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(1), {FLD_SVE_tszh, FLD_SVE_imm5}, "a shift-right immediate operand"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_SHRIMM_UNPRED", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(1), {FLD_SVE_tszh, FLD_imm5}, "a shift-right immediate operand"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_SHRIMM_UNPRED_22", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(2), {FLD_SVE_sz, FLD_SVE_tszl_19, FLD_SVE_imm3}, "a shift-right immediate operand"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_SIMM5", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_SEXT, {FLD_SVE_imm5}, "a 5-bit signed immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_SIMM5B", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_SEXT, {FLD_SVE_imm5b}, "a 5-bit signed immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_SIMM6", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_SEXT, {FLD_SVE_imms}, "a 6-bit signed immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_SIMM8", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_SEXT, {FLD_SVE_imm8}, "an 8-bit signed immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_UIMM3", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_imm3}, "a 3-bit unsigned immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_UIMM7", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_imm7}, "a 7-bit unsigned immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_UIMM8", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_imm8}, "an 8-bit unsigned immediate"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "SVE_UIMM8_53", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm5, FLD_imm3}, "an 8-bit unsigned immediate"},
  {AARCH64_OPND_CLASS_SIMD_REG, "SVE_VZn", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Zn}, "a SIMD register"},
  {AARCH64_OPND_CLASS_SIMD_REG, "SVE_Vd", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Vd}, "a SIMD register"},
  {AARCH64_OPND_CLASS_SIMD_REG, "SVE_Vm", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Vm}, "a SIMD register"},
  {AARCH64_OPND_CLASS_SIMD_REG, "SVE_Vn", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Vn}, "a SIMD register"},
  {AARCH64_OPND_CLASS_SVE_REG, "SVE_Za_5", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Za_5}, "an SVE vector register"},
  {AARCH64_OPND_CLASS_SVE_REG, "SVE_Za_16", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Za_16}, "an SVE vector register"},
  {AARCH64_OPND_CLASS_SVE_REG, "SVE_Zd", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Zd}, "an SVE vector register"},
  {AARCH64_OPND_CLASS_SVE_REG, "SVE_Zm_5", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Zm_5}, "an SVE vector register"},
  {AARCH64_OPND_CLASS_SVE_REG, "SVE_Zm_16", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Zm_16}, "an SVE vector register"},
  {AARCH64_OPND_CLASS_SVE_REG, "SVE_Zm3_INDEX", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(3), {FLD_SVE_Zm_16}, "an indexed SVE vector register"},
  {AARCH64_OPND_CLASS_SVE_REG, "SVE_Zm3_22_INDEX", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(3), {FLD_SVE_i_22, FLD_SVE_Zm_16}, "an indexed SVE vector register"},
  {AARCH64_OPND_CLASS_SVE_REG, "SVE_Zm3_11_INDEX", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(3), {FLD_SVE_i_19, FLD_SVE_i_11, FLD_SVE_imm3}, "an indexed SVE vector register"},
  {AARCH64_OPND_CLASS_SVE_REG, "SVE_Zm4_11_INDEX", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(4), {FLD_SVE_i_20, FLD_SVE_i_11, FLD_SVE_imm4}, "an indexed SVE vector register"},
  {AARCH64_OPND_CLASS_SVE_REG, "SVE_Zm4_INDEX", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR | OPD_F_OD(4), {FLD_SVE_Zm_16}, "an indexed SVE vector register"},
  {AARCH64_OPND_CLASS_SVE_REG, "SVE_Zn", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Zn}, "an SVE vector register"},
  {AARCH64_OPND_CLASS_SVE_REG, "SVE_Zn_INDEX", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Zn}, "an indexed SVE vector register"},
  {AARCH64_OPND_CLASS_SVE_REG, "SVE_ZnxN", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Zn}, "a list of SVE vector registers"},
  {AARCH64_OPND_CLASS_SVE_REG, "SVE_Zt", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Zt}, "an SVE vector register"},
  {AARCH64_OPND_CLASS_SVE_REG, "SVE_ZtxN", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SVE_Zt}, "a list of SVE vector registers"},
  {AARCH64_OPND_CLASS_IMMEDIATE, "TME_UIMM16", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_imm16}, "a 16-bit unsigned immediate for TME tcancel"},
  {AARCH64_OPND_CLASS_SIMD_ELEMENT, "SM3_IMM2", OPD_F_HAS_INSERTER | OPD_F_HAS_EXTRACTOR, {FLD_SM3_imm2}, "an indexed SM3 vector immediate"},
  {AARCH64_OPND_CLASS_NIL, "", 0, {}, "DUMMY"},
};

// The array has no written bound, so its length follows the rows, and this check stops the build
// when an operand is added to the enumeration or to the table but not to both. The closing DUMMY
// row is part of the count. Only the number is checked: two swapped rows still pass and would give
// both operands the wrong class, flags and fields, so compare the order by hand after an edit.
static_assert(sizeof(aarch64_operands) / sizeof(aarch64_operands[0]) == AARCH64_NUM_OPERAND_ROWS);
// Ties the field table to FLD_sz as the last kind, so a kind appended after it needs this line
// changed too. Row {5, 19} is read as (word >> 5) & 0x7ffff, and bit plus width must not exceed
// 32. Several kinds deliberately name the same bits, such as FLD_imm6, FLD_imms and FLD_scale at
// {10, 6}; merging them would shift every later index. The check sees the row count only, so a
// wrong bit number or a swapped pair goes unnoticed.
static_assert(sizeof(fields) / sizeof(fields[0]) == FLD_sz + 1);

// ---------------------------------------------------------------------------
// Operand qualifiers, indexed by aarch64_opnd_qualifier.
// ---------------------------------------------------------------------------
const aarch64_qualifier_data aarch64_opnd_qualifiers[] = {
  {0, 0, 0, "NIL", AARCH64_QLF_KIND_NIL},                       // NIL
  {4, 1, 0, "w", AARCH64_QLF_KIND_OPND_VARIANT},                // W
  {8, 1, 1, "x", AARCH64_QLF_KIND_OPND_VARIANT},                // X
  {4, 1, 0, "wsp", AARCH64_QLF_KIND_OPND_VARIANT},              // WSP
  {8, 1, 1, "sp", AARCH64_QLF_KIND_OPND_VARIANT},               // SP
  {1, 1, 0, "b", AARCH64_QLF_KIND_OPND_VARIANT},                // S_B
  {2, 1, 1, "h", AARCH64_QLF_KIND_OPND_VARIANT},                // S_H
  {4, 1, 2, "s", AARCH64_QLF_KIND_OPND_VARIANT},                // S_S
  {8, 1, 3, "d", AARCH64_QLF_KIND_OPND_VARIANT},                // S_D
  {16, 1, 4, "q", AARCH64_QLF_KIND_OPND_VARIANT},               // S_Q
  {4, 1, 0, "4b", AARCH64_QLF_KIND_OPND_VARIANT},               // S_4B
  {4, 1, 0, "2h", AARCH64_QLF_KIND_OPND_VARIANT},               // S_2H
  {1, 4, 0, "4b", AARCH64_QLF_KIND_OPND_VARIANT},               // V_4B
  {1, 8, 0, "8b", AARCH64_QLF_KIND_OPND_VARIANT},               // V_8B
  {1, 16, 1, "16b", AARCH64_QLF_KIND_OPND_VARIANT},             // V_16B
  {2, 2, 0, "2h", AARCH64_QLF_KIND_OPND_VARIANT},               // V_2H
  {2, 4, 2, "4h", AARCH64_QLF_KIND_OPND_VARIANT},               // V_4H
  {2, 8, 3, "8h", AARCH64_QLF_KIND_OPND_VARIANT},               // V_8H
  {4, 2, 4, "2s", AARCH64_QLF_KIND_OPND_VARIANT},               // V_2S
  {4, 4, 5, "4s", AARCH64_QLF_KIND_OPND_VARIANT},               // V_4S
  {8, 1, 6, "1d", AARCH64_QLF_KIND_OPND_VARIANT},               // V_1D
  {8, 2, 7, "2d", AARCH64_QLF_KIND_OPND_VARIANT},               // V_2D
  {16, 1, 8, "1q", AARCH64_QLF_KIND_OPND_VARIANT},              // V_1Q
  {0, 0, 0, "z", AARCH64_QLF_KIND_OPND_VARIANT},                // P_Z
  {0, 0, 0, "m", AARCH64_QLF_KIND_OPND_VARIANT},                // P_M
  {16, 0, 0, "tag", AARCH64_QLF_KIND_OPND_VARIANT},             // imm_tag
  {0, 15, 0, "CR", AARCH64_QLF_KIND_VALUE_IN_RANGE},            // CR
  {0, 7, 0, "imm_0_7", AARCH64_QLF_KIND_VALUE_IN_RANGE},        // imm_0_7
  {0, 15, 0, "imm_0_15", AARCH64_QLF_KIND_VALUE_IN_RANGE},      // imm_0_15
  {0, 31, 0, "imm_0_31", AARCH64_QLF_KIND_VALUE_IN_RANGE},      // imm_0_31
  {0, 63, 0, "imm_0_63", AARCH64_QLF_KIND_VALUE_IN_RANGE},      // imm_0_63
  {1, 32, 0, "imm_1_32", AARCH64_QLF_KIND_VALUE_IN_RANGE},      // imm_1_32
  {1, 64, 0, "imm_1_64", AARCH64_QLF_KIND_VALUE_IN_RANGE},      // imm_1_64
  {0, 0, 0, "lsl", AARCH64_QLF_KIND_NIL},                       // LSL
  {0, 0, 0, "msl", AARCH64_QLF_KIND_NIL},                       // MSL
  {0, 0, 0, "retrieving", AARCH64_QLF_KIND_NIL},                // ERR
};

// Relies on ERR being the last enumerator. The kind decides how a row's numbers are read: for a
// value range they are lower and upper bound, so imm_1_32 holds 1 and 32; for a variant they are
// element size in bytes, element count and an encoding value, so V_4S is 4 * 4 = 16 bytes. From
// V_8B to V_2D that value is twice the log2 of the element size, plus 1 for 16-byte vectors: 2 * 2
// + 1 = 5 for V_4S. Names are not unique, as "4b" and "2h" each appear twice.
static_assert(sizeof(aarch64_opnd_qualifiers) / sizeof(aarch64_opnd_qualifiers[0]) == AARCH64_OPND_QLF_ERR + 1);

// ---------------------------------------------------------------------------
// Conditions, indexed by the 4-bit condition value.  The first name is the
// one printed; the others (among them the SVE names) are accepted on input.
// ---------------------------------------------------------------------------
const aarch64_cond aarch64_conds[16] = {
  {{"eq", "none"}, 0x0},
  {{"ne", "any"}, 0x1},
  {{"cs", "hs", "nlast"}, 0x2},
  {{"cc", "lo", "ul", "last"}, 0x3},
  {{"mi", "first"}, 0x4},
  {{"pl", "nfrst"}, 0x5},
  {{"vs"}, 0x6},
  {{"vc"}, 0x7},
  {{"hi", "pmore"}, 0x8},
  {{"ls", "plast"}, 0x9},
  {{"ge", "tcont"}, 0xa},
  {{"lt", "tstop"}, 0xb},
  {{"gt"}, 0xc},
  {{"le"}, 0xd},
  {{"al"}, 0xe},
  {{"nv"}, 0xf},
};

// Shift and extend operators, indexed by aarch64_modifier_kind; the value is
// what goes into the shift-type or extend-option field.
const aarch64_name_value_pair aarch64_operand_modifiers[] = {
  {"none", 0x0},
  {"msl", 0x0},
  {"ror", 0x3},
  {"asr", 0x2},
  {"lsr", 0x1},
  {"lsl", 0x0},
  {"uxtb", 0x0},
  {"uxth", 0x1},
  {"uxtw", 0x2},
  {"uxtx", 0x3},
  {"sxtb", 0x4},
  {"sxth", 0x5},
  {"sxtw", 0x6},
  {"sxtx", 0x7},
  {"mul", 0x0},
  {"mul vl", 0x0},
  {nullptr, 0},
};

// Barrier options, indexed by CRm; unnamed values print as numbers.
const aarch64_name_value_pair aarch64_barrier_options[16] = {
  {"#0x00", 0x0}, {"oshld", 0x1}, {"oshst", 0x2}, {"osh", 0x3},
  {"#0x04", 0x4}, {"nshld", 0x5}, {"nshst", 0x6}, {"nsh", 0x7},
  {"#0x08", 0x8}, {"ishld", 0x9}, {"ishst", 0xa}, {"ish", 0xb},
  {"#0x0c", 0xc}, {"ld", 0xd},    {"st", 0xe},    {"sy", 0xf},
};

// Prefetch operations, indexed by the 5-bit operation; holes have no name.
const aarch64_name_value_pair aarch64_prfops[32] = {
  {"pldl1keep", 0x00}, {"pldl1strm", 0x01}, {"pldl2keep", 0x02}, {"pldl2strm", 0x03},
  {"pldl3keep", 0x04}, {"pldl3strm", 0x05}, {nullptr, 0x06},     {nullptr, 0x07},
  {"plil1keep", 0x08}, {"plil1strm", 0x09}, {"plil2keep", 0x0a}, {"plil2strm", 0x0b},
  {"plil3keep", 0x0c}, {"plil3strm", 0x0d}, {nullptr, 0x0e},     {nullptr, 0x0f},
  {"pstl1keep", 0x10}, {"pstl1strm", 0x11}, {"pstl2keep", 0x12}, {"pstl2strm", 0x13},
  {"pstl3keep", 0x14}, {"pstl3strm", 0x15}, {nullptr, 0x16},     {nullptr, 0x17},
  {nullptr, 0x18},     {nullptr, 0x19},     {nullptr, 0x1a},     {nullptr, 0x1b},
  {nullptr, 0x1c},     {nullptr, 0x1d},     {nullptr, 0x1e},     {nullptr, 0x1f},
};

// Hint operands: the low 7 bits are CRm:op2 of the HINT word.  The blank
// entry is the default of an omitted BTI operand and is never printed.
const aarch64_name_value_pair aarch64_hint_options[] = {
  {" ", HINT_OPD_NOPRINT | 0x20},
  {"csync", 0x11},
  {"c", 0x22},
  {"j", 0x24},
  {"jc", 0x26},
  {nullptr, 0},
};

// SVE predicate-constraint patterns, indexed by the 5-bit pattern.
const char *const aarch64_sve_pattern_array[32] = {
  "pow2", "vl1", "vl2", "vl3", "vl4", "vl5", "vl6", "vl7",
  "vl8", "vl16", "vl32", "vl64", "vl128", "vl256", nullptr, nullptr,
  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  nullptr, nullptr, nullptr, nullptr, nullptr, "mul4", "mul3", "all",
};

// SVE prefetch operations, indexed by the 4-bit operation.
const char *const aarch64_sve_prfop_array[16] = {
  "pldl1keep", "pldl1strm", "pldl2keep", "pldl2strm",
  "pldl3keep", "pldl3strm", nullptr,     nullptr,
  "pstl1keep", "pstl1strm", "pstl2keep", "pstl2strm",
  "pstl3keep", "pstl3strm", nullptr,     nullptr,
};

// PSTATE fields of MSR (immediate): value = op1:op2.
const aarch64_sys_reg aarch64_pstatefields[] = {
  {"spsel", 0x05, 0, 0},
  {"daifset", 0x1e, 0, 0},
  {"daifclr", 0x1f, 0, 0},
  {"pan", 0x04, AARCH64_SYSREG_F_ARCHEXT, AARCH64_FEATURE_PAN},
  {"uao", 0x03, AARCH64_SYSREG_F_ARCHEXT, AARCH64_FEATURE_V8_2},
  {"ssbs", 0x19, AARCH64_SYSREG_F_ARCHEXT, AARCH64_FEATURE_SSBS},
  {"dit", 0x1a, AARCH64_SYSREG_F_ARCHEXT, AARCH64_FEATURE_V8_4},
  {"tco", 0x1c, AARCH64_SYSREG_F_ARCHEXT, AARCH64_FEATURE_MEMTAG},
  {nullptr, 0, 0, 0},
};
