// Public interface of the AArch64 opcode library.
//
// Every instruction form the assembler knows is one constant row of
// aarch64_opcode_table: fixed bits, operand codes, the allowed qualifier
// sequences (register widths, arrangements, immediate ranges), required
// features and encoding flags.  An instruction travels between the parser,
// the operand checks, the encoder and the printer as an aarch64_inst record
// that its caller owns; the library writes only into caller-owned records
// and reports problems through aarch64_operand_error, never by printing.
//
// All tables are constant data indexed by the enumerations below, whose
// values are row indices.  The enumeration values are part of the contract
// with the generated opcode table and must not be reordered.
#ifndef OPCODES_AARCH64_H
#define OPCODES_AARCH64_H

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Feature sets: a 64-bit mask; a row or register is available when every bit
// of its requirement is set in the selected CPU's mask.
// ---------------------------------------------------------------------------
typedef uint64_t aarch64_feature_set;

// The bit numbers carry no order of age: V8_6 is bit 1 while V8_5 is bit 37. Test the sets with
// masks and never by comparing their numeric values. Bits 3, 12 to 16, 44, 50 and 51 have no name
// in this list.
inline constexpr aarch64_feature_set AARCH64_FEATURE_V8 = 1ull << 0;
inline constexpr aarch64_feature_set AARCH64_FEATURE_V8_6 = 1ull << 1;
inline constexpr aarch64_feature_set AARCH64_FEATURE_BFLOAT16 = 1ull << 2;
// A bit of its own, separate from AARCH64_FEATURE_SVE, so code that wants both generations must
// test both bits, as check_after_movprfx does with its combined mask.
inline constexpr aarch64_feature_set AARCH64_FEATURE_SVE2 = 1ull << 4;
inline constexpr aarch64_feature_set AARCH64_FEATURE_V8_2 = 1ull << 5;
inline constexpr aarch64_feature_set AARCH64_FEATURE_V8_3 = 1ull << 6;
inline constexpr aarch64_feature_set AARCH64_FEATURE_SVE2_AES = 1ull << 7;
inline constexpr aarch64_feature_set AARCH64_FEATURE_SVE2_BITPERM = 1ull << 8;
inline constexpr aarch64_feature_set AARCH64_FEATURE_SVE2_SM4 = 1ull << 9;
inline constexpr aarch64_feature_set AARCH64_FEATURE_SVE2_SHA3 = 1ull << 10;
inline constexpr aarch64_feature_set AARCH64_FEATURE_V8_4 = 1ull << 11;
inline constexpr aarch64_feature_set AARCH64_FEATURE_FP = 1ull << 17;
inline constexpr aarch64_feature_set AARCH64_FEATURE_SIMD = 1ull << 18;
inline constexpr aarch64_feature_set AARCH64_FEATURE_CRC = 1ull << 19;
inline constexpr aarch64_feature_set AARCH64_FEATURE_LSE = 1ull << 20;
inline constexpr aarch64_feature_set AARCH64_FEATURE_PAN = 1ull << 21;
inline constexpr aarch64_feature_set AARCH64_FEATURE_LOR = 1ull << 22;
inline constexpr aarch64_feature_set AARCH64_FEATURE_RDMA = 1ull << 23;
inline constexpr aarch64_feature_set AARCH64_FEATURE_V8_1 = 1ull << 24;
inline constexpr aarch64_feature_set AARCH64_FEATURE_F16 = 1ull << 25;
inline constexpr aarch64_feature_set AARCH64_FEATURE_RAS = 1ull << 26;
inline constexpr aarch64_feature_set AARCH64_FEATURE_PROFILE = 1ull << 27;
inline constexpr aarch64_feature_set AARCH64_FEATURE_SVE = 1ull << 28;
inline constexpr aarch64_feature_set AARCH64_FEATURE_RCPC = 1ull << 29;
inline constexpr aarch64_feature_set AARCH64_FEATURE_COMPNUM = 1ull << 30;
inline constexpr aarch64_feature_set AARCH64_FEATURE_DOTPROD = 1ull << 31;
// From here on the bits lie beyond 32, so a mask that passes through a 32-bit variable silently
// loses these features. The 1ull in the shift is needed for the same reason.
inline constexpr aarch64_feature_set AARCH64_FEATURE_SM4 = 1ull << 32;
inline constexpr aarch64_feature_set AARCH64_FEATURE_SHA2 = 1ull << 33;
inline constexpr aarch64_feature_set AARCH64_FEATURE_SHA3 = 1ull << 34;
inline constexpr aarch64_feature_set AARCH64_FEATURE_AES = 1ull << 35;
inline constexpr aarch64_feature_set AARCH64_FEATURE_F16_FML = 1ull << 36;
inline constexpr aarch64_feature_set AARCH64_FEATURE_V8_5 = 1ull << 37;
inline constexpr aarch64_feature_set AARCH64_FEATURE_FLAGMANIP = 1ull << 38;
inline constexpr aarch64_feature_set AARCH64_FEATURE_FRINTTS = 1ull << 39;
inline constexpr aarch64_feature_set AARCH64_FEATURE_SB = 1ull << 40;
inline constexpr aarch64_feature_set AARCH64_FEATURE_PREDRES = 1ull << 41;
inline constexpr aarch64_feature_set AARCH64_FEATURE_CVADP = 1ull << 42;
inline constexpr aarch64_feature_set AARCH64_FEATURE_RNG = 1ull << 43;
inline constexpr aarch64_feature_set AARCH64_FEATURE_SCXTNUM = 1ull << 45;
inline constexpr aarch64_feature_set AARCH64_FEATURE_ID_PFR2 = 1ull << 46;
inline constexpr aarch64_feature_set AARCH64_FEATURE_SSBS = 1ull << 47;
inline constexpr aarch64_feature_set AARCH64_FEATURE_MEMTAG = 1ull << 48;
inline constexpr aarch64_feature_set AARCH64_FEATURE_TME = 1ull << 49;
inline constexpr aarch64_feature_set AARCH64_FEATURE_I8MM = 1ull << 52;
inline constexpr aarch64_feature_set AARCH64_FEATURE_F32MM = 1ull << 53;
inline constexpr aarch64_feature_set AARCH64_FEATURE_F64MM = 1ull << 54;

// The shared feature sets that opcode rows point to.
extern const aarch64_feature_set aarch64_feature_v8;
// These are objects rather than constants in the header because a row's avariant field stores an
// address. Many rows can then share one set, and a change to a set reaches every row that points
// to it.
extern const aarch64_feature_set aarch64_feature_fp;
extern const aarch64_feature_set aarch64_feature_simd;
extern const aarch64_feature_set aarch64_feature_crc;
extern const aarch64_feature_set aarch64_feature_lse;
extern const aarch64_feature_set aarch64_feature_lor;
extern const aarch64_feature_set aarch64_feature_rdma;
extern const aarch64_feature_set aarch64_feature_v8_2;
extern const aarch64_feature_set aarch64_feature_fp_f16;
extern const aarch64_feature_set aarch64_feature_simd_f16;
extern const aarch64_feature_set aarch64_feature_sve;
extern const aarch64_feature_set aarch64_feature_v8_3;
extern const aarch64_feature_set aarch64_feature_fp_v8_3;
extern const aarch64_feature_set aarch64_feature_compnum;
extern const aarch64_feature_set aarch64_feature_rcpc;
extern const aarch64_feature_set aarch64_feature_dotprod;
extern const aarch64_feature_set aarch64_feature_sha2;
extern const aarch64_feature_set aarch64_feature_aes;
extern const aarch64_feature_set aarch64_feature_v8_4;
extern const aarch64_feature_set aarch64_feature_sm4;
extern const aarch64_feature_set aarch64_feature_sha3;
extern const aarch64_feature_set aarch64_feature_fp_16_v8_2;
extern const aarch64_feature_set aarch64_feature_flagmanip;
extern const aarch64_feature_set aarch64_feature_frintts;
extern const aarch64_feature_set aarch64_feature_sb;
extern const aarch64_feature_set aarch64_feature_predres;
extern const aarch64_feature_set aarch64_feature_memtag;
extern const aarch64_feature_set aarch64_feature_bfloat16;
extern const aarch64_feature_set aarch64_feature_bfloat16_sve;
extern const aarch64_feature_set aarch64_feature_tme;
extern const aarch64_feature_set aarch64_feature_sve2;
extern const aarch64_feature_set aarch64_feature_sve2aes;
extern const aarch64_feature_set aarch64_feature_sve2sha3;
extern const aarch64_feature_set aarch64_feature_sve2sm4;
extern const aarch64_feature_set aarch64_feature_sve2bitperm;
extern const aarch64_feature_set aarch64_feature_i8mm;
extern const aarch64_feature_set aarch64_feature_i8mm_sve;
extern const aarch64_feature_set aarch64_feature_f32mm_sve;
extern const aarch64_feature_set aarch64_feature_f64mm_sve;

// ---------------------------------------------------------------------------
// Operand codes: the row index into aarch64_operands.
// ---------------------------------------------------------------------------
enum aarch64_opnd : uint32_t {
  // Being zero, this code is what unfilled trailing entries of an operand array hold, and it ends
  // the list. The operand loop in check_after_movprfx stops at the first one, so a row must not
  // leave a gap between operands.
  AARCH64_OPND_NIL,
  AARCH64_OPND_Rd,
  AARCH64_OPND_Rn,
  AARCH64_OPND_Rm,
  AARCH64_OPND_Rt,
  AARCH64_OPND_Rt2,
  AARCH64_OPND_Rt_SP,
  AARCH64_OPND_Rs,
  AARCH64_OPND_Ra,
  AARCH64_OPND_Rt_SYS,
  AARCH64_OPND_Rd_SP,
  AARCH64_OPND_Rn_SP,
  AARCH64_OPND_Rm_SP,
  AARCH64_OPND_PAIRREG,
  AARCH64_OPND_Rm_EXT,
  AARCH64_OPND_Rm_SFT,
  AARCH64_OPND_Fd,
  AARCH64_OPND_Fn,
  AARCH64_OPND_Fm,
  AARCH64_OPND_Fa,
  AARCH64_OPND_Ft,
  AARCH64_OPND_Ft2,
  AARCH64_OPND_Sd,
  AARCH64_OPND_Sn,
  AARCH64_OPND_Sm,
  AARCH64_OPND_Va,
  AARCH64_OPND_Vd,
  AARCH64_OPND_Vn,
  AARCH64_OPND_Vm,
  AARCH64_OPND_VdD1,
  AARCH64_OPND_VnD1,
  AARCH64_OPND_Ed,
  AARCH64_OPND_En,
  AARCH64_OPND_Em,
  AARCH64_OPND_Em16,
  AARCH64_OPND_LVn,
  AARCH64_OPND_LVt,
  AARCH64_OPND_LVt_AL,
  AARCH64_OPND_LEt,
  AARCH64_OPND_CRn,
  AARCH64_OPND_CRm,
  AARCH64_OPND_IDX,
  AARCH64_OPND_MASK,
  AARCH64_OPND_IMM_VLSL,
  AARCH64_OPND_IMM_VLSR,
  AARCH64_OPND_SIMD_IMM,
  AARCH64_OPND_SIMD_IMM_SFT,
  AARCH64_OPND_SIMD_FPIMM,
  AARCH64_OPND_SHLL_IMM,
  AARCH64_OPND_IMM0,
  AARCH64_OPND_FPIMM0,
  AARCH64_OPND_FPIMM,
  AARCH64_OPND_IMMR,
  AARCH64_OPND_IMMS,
  AARCH64_OPND_WIDTH,
  AARCH64_OPND_IMM,
  AARCH64_OPND_IMM_2,
  AARCH64_OPND_UIMM3_OP1,
  AARCH64_OPND_UIMM3_OP2,
  AARCH64_OPND_UIMM4,
  AARCH64_OPND_UIMM4_ADDG,
  AARCH64_OPND_UIMM7,
  AARCH64_OPND_UIMM10,
  AARCH64_OPND_BIT_NUM,
  AARCH64_OPND_EXCEPTION,
  AARCH64_OPND_UNDEFINED,
  AARCH64_OPND_CCMP_IMM,
  AARCH64_OPND_SIMM5,
  AARCH64_OPND_NZCV,
  AARCH64_OPND_LIMM,
  AARCH64_OPND_AIMM,
  AARCH64_OPND_HALF,
  AARCH64_OPND_FBITS,
  AARCH64_OPND_IMM_MOV,
  AARCH64_OPND_IMM_ROT1,
  AARCH64_OPND_IMM_ROT2,
  AARCH64_OPND_IMM_ROT3,
  AARCH64_OPND_COND,
  AARCH64_OPND_COND1,
  AARCH64_OPND_ADDR_ADRP,
  AARCH64_OPND_ADDR_PCREL14,
  AARCH64_OPND_ADDR_PCREL19,
  AARCH64_OPND_ADDR_PCREL21,
  AARCH64_OPND_ADDR_PCREL26,
  AARCH64_OPND_ADDR_SIMPLE,
  AARCH64_OPND_ADDR_REGOFF,
  AARCH64_OPND_ADDR_SIMM7,
  AARCH64_OPND_ADDR_SIMM9,
  AARCH64_OPND_ADDR_SIMM9_2,
  AARCH64_OPND_ADDR_SIMM10,
  AARCH64_OPND_ADDR_SIMM11,
  AARCH64_OPND_ADDR_UIMM12,
  AARCH64_OPND_ADDR_SIMM13,
  AARCH64_OPND_SIMD_ADDR_SIMPLE,
  AARCH64_OPND_ADDR_OFFSET,
  AARCH64_OPND_SIMD_ADDR_POST,
  AARCH64_OPND_SYSREG,
  AARCH64_OPND_PSTATEFIELD,
  AARCH64_OPND_SYSREG_AT,
  AARCH64_OPND_SYSREG_DC,
  AARCH64_OPND_SYSREG_IC,
  AARCH64_OPND_SYSREG_TLBI,
  AARCH64_OPND_SYSREG_SR,
  AARCH64_OPND_BARRIER,
  AARCH64_OPND_BARRIER_ISB,
  AARCH64_OPND_PRFOP,
  AARCH64_OPND_BARRIER_PSB,
  AARCH64_OPND_BTI,
  AARCH64_OPND_SVE_ADDR_RI_S4x16,
  AARCH64_OPND_SVE_ADDR_RI_S4x32,
  AARCH64_OPND_SVE_ADDR_RI_S4xVL,
  AARCH64_OPND_SVE_ADDR_RI_S4x2xVL,
  AARCH64_OPND_SVE_ADDR_RI_S4x3xVL,
  AARCH64_OPND_SVE_ADDR_RI_S4x4xVL,
  AARCH64_OPND_SVE_ADDR_RI_S6xVL,
  AARCH64_OPND_SVE_ADDR_RI_S9xVL,
  AARCH64_OPND_SVE_ADDR_RI_U6,
  AARCH64_OPND_SVE_ADDR_RI_U6x2,
  AARCH64_OPND_SVE_ADDR_RI_U6x4,
  AARCH64_OPND_SVE_ADDR_RI_U6x8,
  AARCH64_OPND_SVE_ADDR_R,
  AARCH64_OPND_SVE_ADDR_RR,
  AARCH64_OPND_SVE_ADDR_RR_LSL1,
  AARCH64_OPND_SVE_ADDR_RR_LSL2,
  AARCH64_OPND_SVE_ADDR_RR_LSL3,
  AARCH64_OPND_SVE_ADDR_RX,
  AARCH64_OPND_SVE_ADDR_RX_LSL1,
  AARCH64_OPND_SVE_ADDR_RX_LSL2,
  AARCH64_OPND_SVE_ADDR_RX_LSL3,
  AARCH64_OPND_SVE_ADDR_ZX,
  AARCH64_OPND_SVE_ADDR_RZ,
  AARCH64_OPND_SVE_ADDR_RZ_LSL1,
  AARCH64_OPND_SVE_ADDR_RZ_LSL2,
  AARCH64_OPND_SVE_ADDR_RZ_LSL3,
  AARCH64_OPND_SVE_ADDR_RZ_XTW_14,
  AARCH64_OPND_SVE_ADDR_RZ_XTW_22,
  AARCH64_OPND_SVE_ADDR_RZ_XTW1_14,
  AARCH64_OPND_SVE_ADDR_RZ_XTW1_22,
  AARCH64_OPND_SVE_ADDR_RZ_XTW2_14,
  AARCH64_OPND_SVE_ADDR_RZ_XTW2_22,
  AARCH64_OPND_SVE_ADDR_RZ_XTW3_14,
  AARCH64_OPND_SVE_ADDR_RZ_XTW3_22,
  AARCH64_OPND_SVE_ADDR_ZI_U5,
  AARCH64_OPND_SVE_ADDR_ZI_U5x2,
  AARCH64_OPND_SVE_ADDR_ZI_U5x4,
  AARCH64_OPND_SVE_ADDR_ZI_U5x8,
  AARCH64_OPND_SVE_ADDR_ZZ_LSL,
  AARCH64_OPND_SVE_ADDR_ZZ_SXTW,
  AARCH64_OPND_SVE_ADDR_ZZ_UXTW,
  AARCH64_OPND_SVE_AIMM,
  AARCH64_OPND_SVE_ASIMM,
  AARCH64_OPND_SVE_FPIMM8,
  AARCH64_OPND_SVE_I1_HALF_ONE,
  AARCH64_OPND_SVE_I1_HALF_TWO,
  AARCH64_OPND_SVE_I1_ZERO_ONE,
  AARCH64_OPND_SVE_IMM_ROT1,
  AARCH64_OPND_SVE_IMM_ROT2,
  AARCH64_OPND_SVE_IMM_ROT3,
  AARCH64_OPND_SVE_INV_LIMM,
  AARCH64_OPND_SVE_LIMM,
  AARCH64_OPND_SVE_LIMM_MOV,
  AARCH64_OPND_SVE_PATTERN,
  AARCH64_OPND_SVE_PATTERN_SCALED,
  AARCH64_OPND_SVE_PRFOP,
  // The predicate codes from here to SVE_Pt are the ones predicate_operand_p accepts. A new
  // predicate code has to be added there as well, or a predicated follower would look unpredicated
  // to the MOVPRFX check.
  AARCH64_OPND_SVE_Pd,
  // As operand 1 of an opener, this code is what marks a MOVPRFX as predicated.
  // check_after_movprfx then demands the same register number and a merging qualifier from the
  // follower.
  AARCH64_OPND_SVE_Pg3,
  AARCH64_OPND_SVE_Pg4_5,
  AARCH64_OPND_SVE_Pg4_10,
  AARCH64_OPND_SVE_Pg4_16,
  AARCH64_OPND_SVE_Pm,
  AARCH64_OPND_SVE_Pn,
  AARCH64_OPND_SVE_Pt,
  AARCH64_OPND_SVE_Rm,
  AARCH64_OPND_SVE_Rn_SP,
  AARCH64_OPND_SVE_SHLIMM_PRED,
  AARCH64_OPND_SVE_SHLIMM_UNPRED,
  AARCH64_OPND_SVE_SHLIMM_UNPRED_22,
  AARCH64_OPND_SVE_SHRIMM_PRED,
  AARCH64_OPND_SVE_SHRIMM_UNPRED,
  AARCH64_OPND_SVE_SHRIMM_UNPRED_22,
  AARCH64_OPND_SVE_SIMM5,
  AARCH64_OPND_SVE_SIMM5B,
  AARCH64_OPND_SVE_SIMM6,
  AARCH64_OPND_SVE_SIMM8,
  AARCH64_OPND_SVE_UIMM3,
  AARCH64_OPND_SVE_UIMM7,
  AARCH64_OPND_SVE_UIMM8,
  AARCH64_OPND_SVE_UIMM8_53,
  AARCH64_OPND_SVE_VZn,
  AARCH64_OPND_SVE_Vd,
  AARCH64_OPND_SVE_Vm,
  AARCH64_OPND_SVE_Vn,
  AARCH64_OPND_SVE_Za_5,
  AARCH64_OPND_SVE_Za_16,
  // The opener of a MOVPRFX sequence must have this code as operand 0; check_after_movprfx asserts
  // it before taking the register number that the follower has to write.
  AARCH64_OPND_SVE_Zd,
  AARCH64_OPND_SVE_Zm_5,
  AARCH64_OPND_SVE_Zm_16,
  AARCH64_OPND_SVE_Zm3_INDEX,
  AARCH64_OPND_SVE_Zm3_22_INDEX,
  AARCH64_OPND_SVE_Zm3_11_INDEX,
  AARCH64_OPND_SVE_Zm4_11_INDEX,
  AARCH64_OPND_SVE_Zm4_INDEX,
  AARCH64_OPND_SVE_Zn,
  AARCH64_OPND_SVE_Zn_INDEX,
  AARCH64_OPND_SVE_ZnxN,
  AARCH64_OPND_SVE_Zt,
  AARCH64_OPND_SVE_ZtxN,
  AARCH64_OPND_TME_UIMM16,
  // Its value is 208, so the operand codes fill rows 0 to 208 of the table. The closing dummy row
  // at index 209 brings the total to the 210 of AARCH64_NUM_OPERAND_ROWS, which must grow with
  // each code added.
  AARCH64_OPND_SM3_IMM2,
};

// Number of rows of aarch64_operands (the last is a closing dummy row).
inline constexpr int AARCH64_NUM_OPERAND_ROWS = 210;

// Groups operand codes by broad nature, so that many codes share one class. A test that depends on
// the exact operand, such as register_operand_p, has to use the operand code instead.
enum aarch64_operand_class : uint32_t {
  AARCH64_OPND_CLASS_NIL = 0,
  AARCH64_OPND_CLASS_INT_REG = 1,
  AARCH64_OPND_CLASS_MODIFIED_REG = 2,
  AARCH64_OPND_CLASS_FP_REG = 3,
  AARCH64_OPND_CLASS_SIMD_REG = 4,
  AARCH64_OPND_CLASS_SIMD_ELEMENT = 5,
  AARCH64_OPND_CLASS_SISD_REG = 6,
  AARCH64_OPND_CLASS_SIMD_REGLIST = 7,
  AARCH64_OPND_CLASS_SVE_REG = 8,
  AARCH64_OPND_CLASS_PRED_REG = 9,
  AARCH64_OPND_CLASS_ADDRESS = 10,
  AARCH64_OPND_CLASS_IMMEDIATE = 11,
  AARCH64_OPND_CLASS_SYSTEM = 12,
  AARCH64_OPND_CLASS_COND = 13,
};

// Operand-table flags.
inline constexpr uint32_t AARCH64_OPD_F_HAS_INSERTER = 1u << 0;
inline constexpr uint32_t AARCH64_OPD_F_HAS_EXTRACTOR = 1u << 1;
inline constexpr uint32_t AARCH64_OPD_F_SEXT = 1u << 2;
inline constexpr uint32_t AARCH64_OPD_F_SHIFT_BY_2 = 1u << 3;
// Register number 31 means either the stack pointer or the zero register, depending on the
// instruction. The number alone cannot settle it, so the operand's row has to say so.
inline constexpr uint32_t AARCH64_OPD_F_MAYBE_SP = 1u << 4;
// A three-bit number stored among single-bit flags, in bits 5 to 7. A value of 3 is kept as 3 << 5
// = 0x60 and is read back by masking and then shifting right by AARCH64_OPD_F_OD_LSB. The next
// flag therefore starts at bit 8.
inline constexpr uint32_t AARCH64_OPD_F_OD_MASK = 7u << 5;
inline constexpr int AARCH64_OPD_F_OD_LSB = 5;
inline constexpr uint32_t AARCH64_OPD_F_NO_ZR = 1u << 8;
inline constexpr uint32_t AARCH64_OPD_F_SHIFT_BY_4 = 1u << 9;

// ---------------------------------------------------------------------------
// Instruction fields.
// ---------------------------------------------------------------------------
enum aarch64_field_kind : uint32_t {
  // Value 0, so entries left out of a row's fields array become FLD_NIL by zero initialisation.
  FLD_NIL,
  FLD_cond_b,
  FLD_nzcv,
  FLD_defgh,
  FLD_abc,
  FLD_imm19,
  FLD_immhi,
  FLD_immlo,
  FLD_size,
  FLD_vldst_size,
  FLD_op,
  FLD_Q,
  FLD_Rt,
  FLD_Rd,
  FLD_Rn,
  FLD_Rt2,
  FLD_Ra,
  FLD_op2,
  FLD_CRm,
  FLD_CRn,
  FLD_op1,
  FLD_op0,
  FLD_imm3,
  FLD_cond,
  FLD_opcode,
  FLD_cmode,
  FLD_ldst_single_opcode,
  FLD_len,
  FLD_Rm,
  FLD_Rs,
  FLD_option,
  FLD_S,
  FLD_hw,
  FLD_opc,
  FLD_opc1,
  FLD_shift,
  FLD_type,
  FLD_ldst_size,
  FLD_imm6,
  FLD_imm6_2,
  FLD_imm4,
  FLD_imm4_2,
  FLD_imm4_3,
  FLD_imm5,
  FLD_imm7,
  FLD_imm8,
  FLD_imm9,
  FLD_imm12,
  FLD_imm14,
  FLD_imm16,
  FLD_imm16_2,
  FLD_imm26,
  FLD_imms,
  FLD_immr,
  FLD_immb,
  FLD_immh,
  FLD_S_imm10,
  FLD_N,
  FLD_index,
  FLD_index2,
  FLD_sf,
  FLD_lse_sz,
  FLD_H,
  FLD_L,
  FLD_M,
  FLD_b5,
  FLD_b40,
  FLD_scale,
  FLD_SVE_M_4,
  FLD_SVE_M_14,
  FLD_SVE_M_16,
  FLD_SVE_N,
  FLD_SVE_Pd,
  FLD_SVE_Pg3,
  FLD_SVE_Pg4_5,
  FLD_SVE_Pg4_10,
  FLD_SVE_Pg4_16,
  FLD_SVE_Pm,
  FLD_SVE_Pn,
  FLD_SVE_Pt,
  FLD_SVE_Rm,
  FLD_SVE_Rn,
  FLD_SVE_Vd,
  FLD_SVE_Vm,
  FLD_SVE_Vn,
  FLD_SVE_Za_5,
  FLD_SVE_Za_16,
  FLD_SVE_Zd,
  FLD_SVE_Zm_5,
  FLD_SVE_Zm_16,
  FLD_SVE_Zn,
  FLD_SVE_Zt,
  FLD_SVE_i1,
  FLD_SVE_i_22,
  FLD_SVE_i_11,
  FLD_SVE_i_19,
  FLD_SVE_i_20,
  FLD_SVE_imm3,
  FLD_SVE_imm4,
  FLD_SVE_imm5,
  FLD_SVE_imm5b,
  FLD_SVE_imm6,
  FLD_SVE_imm7,
  FLD_SVE_imm8,
  FLD_SVE_imm9,
  FLD_SVE_immr,
  FLD_SVE_imms,
  FLD_SVE_msz,
  FLD_SVE_pattern,
  FLD_SVE_prfop,
  FLD_SVE_rot1,
  FLD_SVE_rot2,
  FLD_SVE_rot3,
  FLD_SVE_sz,
  FLD_SVE_size,
  FLD_SVE_sz2,
  FLD_SVE_tsz,
  FLD_SVE_tszh,
  FLD_SVE_tszl_8,
  FLD_SVE_tszl_19,
  FLD_SVE_xs_14,
  FLD_SVE_xs_22,
  FLD_rotate1,
  FLD_rotate2,
  FLD_rotate3,
  FLD_SM3_imm2,
  // Its value is 126, so fields[] needs 127 rows, counting the one for FLD_NIL. The enumerators
  // have no explicit values, and inserting one in the middle shifts the index of those after it.
  FLD_sz,
};

// Places a bit field within the 32-bit instruction word. With lsb 5 and width 5 it covers bits 5
// to 9, and its value is (code >> 5) & 31.
struct aarch64_field {
  int lsb;
  int width;
};

// Indexed by aarch64_field_kind, so the row order must match that enumeration exactly. A swapped
// pair of rows would still compile but put operand bits in the wrong place.
extern const aarch64_field fields[];

// Describes one operand code for the whole library: its class, its flags and the instruction
// fields that hold its value. Because the table is shared by the opcode rows, a change to one row
// affects the instructions that use that code.
struct aarch64_operand {
  aarch64_operand_class op_class;
  const char *name;
  uint32_t flags;
  // A value may be split over several fields, and by the rule of extract_fields the first one
  // gives the top bits. The bit number of a test branch, for instance, is one bit b5 above five
  // bits b40: 1 and 00011 give 35.
  aarch64_field_kind fields[5];
  const char *desc;
};

// Indexed directly by aarch64_opnd without a lookup, so an operand code must stay below
// AARCH64_NUM_OPERAND_ROWS. The declaration has no bound, and the compiler cannot catch an index
// past the end.
extern const aarch64_operand aarch64_operands[];

// ---------------------------------------------------------------------------
// Operand qualifiers.
// ---------------------------------------------------------------------------
enum aarch64_opnd_qualifier : uint8_t {
  // Stands for no qualifier, and is what a zeroed record or an unfilled sequence entry holds. The
  // MOVPRFX size comparison is skipped when either destination has it.
  AARCH64_OPND_QLF_NIL = 0,
  AARCH64_OPND_QLF_W = 1,
  AARCH64_OPND_QLF_X = 2,
  // WSP and SP have the same widths as W and X but are kept apart, because register number 31
  // names the stack pointer in the one case and the zero register in the other.
  AARCH64_OPND_QLF_WSP = 3,
  AARCH64_OPND_QLF_SP = 4,
  // The S_ qualifiers describe a single element, named by its size, and carry no count of lanes as
  // the V_ ones do.
  AARCH64_OPND_QLF_S_B = 5,
  AARCH64_OPND_QLF_S_H = 6,
  AARCH64_OPND_QLF_S_S = 7,
  AARCH64_OPND_QLF_S_D = 8,
  AARCH64_OPND_QLF_S_Q = 9,
  AARCH64_OPND_QLF_S_4B = 10,
  AARCH64_OPND_QLF_S_2H = 11,
  AARCH64_OPND_QLF_V_4B = 12,
  AARCH64_OPND_QLF_V_8B = 13,
  AARCH64_OPND_QLF_V_16B = 14,
  AARCH64_OPND_QLF_V_2H = 15,
  AARCH64_OPND_QLF_V_4H = 16,
  // The name gives the lane count and then the lane size: eight halfwords of 2 bytes fill 8 * 2 =
  // 16 bytes, a full vector register. V_4H has the same element size but fills half of it, so a
  // comparison of element sizes alone cannot tell them apart.
  AARCH64_OPND_QLF_V_8H = 17,
  AARCH64_OPND_QLF_V_2S = 18,
  AARCH64_OPND_QLF_V_4S = 19,
  AARCH64_OPND_QLF_V_1D = 20,
  AARCH64_OPND_QLF_V_2D = 21,
  AARCH64_OPND_QLF_V_1Q = 22,
  // Zeroing predication clears the inactive elements of the destination. After a predicated
  // MOVPRFX this form is refused, since the follower has to merge.
  AARCH64_OPND_QLF_P_Z = 23,
  // Merging predication leaves inactive elements as they were, which is what lets the value placed
  // by a predicated MOVPRFX survive in them. check_after_movprfx accepts no other predicate
  // qualifier in that case.
  AARCH64_OPND_QLF_P_M = 24,
  AARCH64_OPND_QLF_imm_tag = 25,
  AARCH64_OPND_QLF_CR = 26,
  // The imm_ qualifiers from here to imm_1_64 limit a number instead of naming a register size.
  // Choosing a qualifier sequence thus also chooses the legal range, as when a 32-bit shift allows
  // 0 to 31 and a 64-bit one 0 to 63.
  AARCH64_OPND_QLF_imm_0_7 = 27,
  AARCH64_OPND_QLF_imm_0_15 = 28,
  AARCH64_OPND_QLF_imm_0_31 = 29,
  AARCH64_OPND_QLF_imm_0_63 = 30,
  // These two ranges start at 1 because a right shift by an immediate can go up to the full
  // element width, while a shift by zero has no encoding.
  AARCH64_OPND_QLF_imm_1_32 = 31,
  AARCH64_OPND_QLF_imm_1_64 = 32,
  // Used where the kind of shift itself separates the variants. LSL fills the vacated bits with
  // zeros and MSL fills them with ones, so the same immediate gives different values.
  AARCH64_OPND_QLF_LSL = 33,
  AARCH64_OPND_QLF_MSL = 34,
  AARCH64_OPND_QLF_ERR = 35,
};

// Says how the three numbers of an aarch64_qualifier_data row are to be read.
// qualifier_esize_or_zero tests it before it asks for an element size.
enum aarch64_qualifier_kind : uint32_t {
  AARCH64_QLF_KIND_NIL = 0,
  AARCH64_QLF_KIND_OPND_VARIANT = 1,
  AARCH64_QLF_KIND_VALUE_IN_RANGE = 2,
};

// For an operand variant: element size in bytes, element count and the
// standard encoding value; for a value-in-range qualifier: the bounds.
struct aarch64_qualifier_data {
  int data0;
  int data1;
  int data2;
  const char *desc;
  // Check this before using data0 to data2. The same integer can be an element size in one row and
  // a bound in another, and a range row read as a size would yield a plausible but wrong number.
  aarch64_qualifier_kind kind;
};

// Indexed by aarch64_opnd_qualifier, so the values of that enumeration and the order of these rows
// have to change together.
extern const aarch64_qualifier_data aarch64_opnd_qualifiers[];

// Sizes the operand arrays of rows and records and the length of a qualifier sequence. The
// optional-operand flag field stores a position plus one in three bits, so it has room for
// positions 0 to 6 and the limit could not go past seven operands without widening it.
inline constexpr int AARCH64_MAX_OPND_NUM = 6;
inline constexpr int AARCH64_MAX_QLF_SEQ_NUM = 10;

// One qualifier per operand position, each a single byte. A pointer to this type steps over a
// whole sequence of six, so qualifiers_list[2] is the third alternative and not the third operand.
typedef aarch64_opnd_qualifier aarch64_opnd_qualifier_seq_t[AARCH64_MAX_OPND_NUM];

// ---------------------------------------------------------------------------
// Instruction classes and operations.
// ---------------------------------------------------------------------------
enum aarch64_insn_class : uint32_t {
  AARCH64_ICLASS_MISC = 0,
  AARCH64_ICLASS_ADDSUB_CARRY = 1,
  AARCH64_ICLASS_ADDSUB_EXTENDED = 2,
  AARCH64_ICLASS_ADDSUB_IMMEDIATE = 3,
  AARCH64_ICLASS_ADDSUB_SHIFTED = 4,
  AARCH64_ICLASS_SIMD_ACROSS_LANES = 5,
  AARCH64_ICLASS_SIMD_THREE_DIFFERENT = 6,
  AARCH64_ICLASS_SIMD_BY_ELEMENT = 7,
  AARCH64_ICLASS_SIMD_EXTRACT = 8,
  AARCH64_ICLASS_SIMD_MODIFIED_IMMEDIATE = 9,
  AARCH64_ICLASS_SIMD_COPY = 10,
  AARCH64_ICLASS_SIMD_TWO_REG_MISC = 11,
  AARCH64_ICLASS_SIMD_PERMUTE = 12,
  AARCH64_ICLASS_SIMD_THREE_SAME = 13,
  AARCH64_ICLASS_SIMD_SHIFT_IMMEDIATE = 14,
  AARCH64_ICLASS_SIMD_TABLE = 15,
  AARCH64_ICLASS_SCALAR_THREE_DIFFERENT = 16,
  AARCH64_ICLASS_SCALAR_BY_ELEMENT = 17,
  AARCH64_ICLASS_SIMD_LDST_MULTIPLE = 18,
  AARCH64_ICLASS_SIMD_LDST_MULTIPLE_POST = 19,
  AARCH64_ICLASS_SIMD_LDST_SINGLE = 20,
  AARCH64_ICLASS_SIMD_LDST_SINGLE_POST = 21,
  AARCH64_ICLASS_SCALAR_TWO_REG_MISC = 22,
  AARCH64_ICLASS_SCALAR_COPY = 23,
  AARCH64_ICLASS_SCALAR_PAIRWISE = 24,
  AARCH64_ICLASS_SCALAR_THREE_SAME = 25,
  AARCH64_ICLASS_SCALAR_SHIFT_IMMEDIATE = 26,
  AARCH64_ICLASS_BITFIELD = 27,
  AARCH64_ICLASS_BRANCH_IMMEDIATE = 28,
  AARCH64_ICLASS_BRANCH_REGISTER = 29,
  AARCH64_ICLASS_COMPARE_BRANCH = 30,
  AARCH64_ICLASS_CONDITIONAL_BRANCH = 31,
  AARCH64_ICLASS_COND_COMPARE_IMMEDIATE = 32,
  AARCH64_ICLASS_COND_COMPARE_REGISTER = 33,
  AARCH64_ICLASS_COND_SELECT = 34,
  AARCH64_ICLASS_CRYPTO_AES = 35,
  AARCH64_ICLASS_CRYPTO_SHA_TWO_REG = 36,
  AARCH64_ICLASS_CRYPTO_SHA_THREE_REG = 37,
  AARCH64_ICLASS_DATA_ONE_SOURCE = 38,
  AARCH64_ICLASS_DATA_TWO_SOURCE = 39,
  AARCH64_ICLASS_DATA_THREE_SOURCE = 40,
  AARCH64_ICLASS_EXCEPTION = 41,
  AARCH64_ICLASS_EXTRACT = 42,
  AARCH64_ICLASS_FLOAT_FIXED_CONVERT = 43,
  AARCH64_ICLASS_FLOAT_INT_CONVERT = 44,
  AARCH64_ICLASS_FLOAT_COND_COMPARE = 45,
  AARCH64_ICLASS_FLOAT_COMPARE = 46,
  AARCH64_ICLASS_FLOAT_ONE_SOURCE = 47,
  AARCH64_ICLASS_FLOAT_TWO_SOURCE = 48,
  AARCH64_ICLASS_FLOAT_THREE_SOURCE = 49,
  AARCH64_ICLASS_FLOAT_IMMEDIATE = 50,
  AARCH64_ICLASS_FLOAT_SELECT = 51,
  // Values 52 and 53 are not assigned. The highest value is 94, so an array indexed by class needs
  // 95 entries although there are 93 classes.
  AARCH64_ICLASS_LDST_IMM9_INDEXED = 54,
  AARCH64_ICLASS_LDST_IMM10 = 55,
  AARCH64_ICLASS_LDST_UNSIGNED_OFFSET = 56,
  AARCH64_ICLASS_LDST_REGISTER_OFFSET = 57,
  AARCH64_ICLASS_LDST_UNPRIVILEGED = 58,
  AARCH64_ICLASS_LDST_UNSCALED = 59,
  AARCH64_ICLASS_LDST_EXCLUSIVE = 60,
  AARCH64_ICLASS_LDST_NONTEMPORAL_PAIR = 61,
  AARCH64_ICLASS_LDST_PAIR_OFFSET = 62,
  AARCH64_ICLASS_LDST_PAIR_INDEXED = 63,
  AARCH64_ICLASS_LOAD_LITERAL = 64,
  AARCH64_ICLASS_LOGICAL_IMMEDIATE = 65,
  AARCH64_ICLASS_LOGICAL_SHIFTED = 66,
  AARCH64_ICLASS_LSE_ATOMIC = 67,
  AARCH64_ICLASS_MOVE_WIDE = 68,
  AARCH64_ICLASS_PC_RELATIVE_ADDRESS = 69,
  AARCH64_ICLASS_SYSTEM = 70,
  AARCH64_ICLASS_SVE_CPY = 71,
  AARCH64_ICLASS_SVE_INDEX = 72,
  AARCH64_ICLASS_SVE_LOGICAL_IMMEDIATE = 73,
  AARCH64_ICLASS_SVE_MISC = 74,
  // verify_constraints does not look at this class. What makes a row open a sequence is
  // AARCH64_F_SCAN, and what triggers the follower check is AARCH64_C_SCAN_MOVPRFX, so a new
  // prefix row needs both marks.
  AARCH64_ICLASS_SVE_MOVPRFX = 75,
  AARCH64_ICLASS_SVE_PRED_ZM = 76,
  AARCH64_ICLASS_SVE_SHIFT_PRED = 77,
  AARCH64_ICLASS_SVE_SHIFT_UNPRED = 78,
  AARCH64_ICLASS_SVE_SIZE_BHS = 79,
  AARCH64_ICLASS_SVE_SIZE_BHSD = 80,
  AARCH64_ICLASS_SVE_SIZE_HSD = 81,
  AARCH64_ICLASS_SVE_SIZE_HSD2 = 82,
  AARCH64_ICLASS_SVE_SIZE_SD = 83,
  AARCH64_ICLASS_SVE_SIZE_BH = 84,
  AARCH64_ICLASS_SVE_SIZE_SD2 = 85,
  AARCH64_ICLASS_SVE_SIZE_13 = 86,
  AARCH64_ICLASS_SVE_SHIFT_TSZ_HSD = 87,
  AARCH64_ICLASS_SVE_SHIFT_TSZ_BHSD = 88,
  AARCH64_ICLASS_SVE_SIZE_TSZ_BHS = 89,
  AARCH64_ICLASS_TEST_BRANCH = 90,
  AARCH64_ICLASS_CRYPTO_SM3 = 91,
  AARCH64_ICLASS_CRYPTO_SM4 = 92,
  AARCH64_ICLASS_DOT_PRODUCT = 93,
  AARCH64_ICLASS_BFLOAT16 = 94,
};

enum aarch64_op : uint32_t {
  // Value 0, so a row that leaves op out gets it. It identifies no particular operation and cannot
  // be used to find one row.
  AARCH64_OP_NIL = 0,
  AARCH64_OP_STRB_UOFF = 1,
  AARCH64_OP_LDRB_UOFF = 2,
  AARCH64_OP_LDRSB_UOFF = 3,
  AARCH64_OP_STRH_UOFF = 4,
  AARCH64_OP_LDRH_UOFF = 5,
  AARCH64_OP_LDRSH_UOFF = 6,
  AARCH64_OP_STR_UOFF = 7,
  AARCH64_OP_LDR_UOFF = 8,
  AARCH64_OP_STRF_UOFF = 9,
  AARCH64_OP_LDRF_UOFF = 10,
  AARCH64_OP_LDRSW_UOFF = 11,
  AARCH64_OP_PRFM_UOFF = 12,
  // The twelve codes from here to PRFUM mirror the unsigned-offset codes in the same order, at a
  // distance of 12: STRB_UOFF is 1 and STURB is 13, PRFM_UOFF is 12 and PRFUM is 24. Keep both
  // runs aligned when editing them.
  AARCH64_OP_STURB = 13,
  AARCH64_OP_LDURB = 14,
  AARCH64_OP_LDURSB = 15,
  AARCH64_OP_STURH = 16,
  AARCH64_OP_LDURH = 17,
  AARCH64_OP_LDURSH = 18,
  AARCH64_OP_STUR = 19,
  AARCH64_OP_LDUR = 20,
  AARCH64_OP_STURF = 21,
  AARCH64_OP_LDURF = 22,
  AARCH64_OP_LDURSW = 23,
  AARCH64_OP_PRFUM = 24,
  AARCH64_OP_LDR_LIT = 25,
  AARCH64_OP_LDRF_LIT = 26,
  AARCH64_OP_LDRSW_LIT = 27,
  AARCH64_OP_PRFM_LIT = 28,
  AARCH64_OP_ADD_IMM = 29,
  AARCH64_OP_B = 30,
  AARCH64_OP_BL = 31,
  // MOVZ clears the rest of the register, MOVN writes the inverted value and MOVK keeps the other
  // bits. A constant built in several steps therefore starts with one of the first two and
  // continues with MOVK.
  AARCH64_OP_MOVN = 32,
  AARCH64_OP_MOVZ = 33,
  AARCH64_OP_MOVK = 34,
  AARCH64_OP_MOV_IMM_LOG = 35,
  AARCH64_OP_MOV_IMM_WIDE = 36,
  AARCH64_OP_MOV_IMM_WIDEN = 37,
  AARCH64_OP_MOV_V = 38,
  AARCH64_OP_ASR_IMM = 39,
  AARCH64_OP_LSR_IMM = 40,
  AARCH64_OP_LSL_IMM = 41,
  AARCH64_OP_BIC_IMM = 42,
  AARCH64_OP_UBFX = 43,
  AARCH64_OP_BFXIL = 44,
  AARCH64_OP_SBFX = 45,
  AARCH64_OP_SBFIZ = 46,
  AARCH64_OP_BFI = 47,
  AARCH64_OP_BFC = 48,
  AARCH64_OP_UBFIZ = 49,
  AARCH64_OP_UXTB = 50,
  AARCH64_OP_UXTH = 51,
  AARCH64_OP_UXTW = 52,
  AARCH64_OP_CINC = 53,
  AARCH64_OP_CINV = 54,
  AARCH64_OP_CNEG = 55,
  AARCH64_OP_CSET = 56,
  AARCH64_OP_CSETM = 57,
  AARCH64_OP_FCVT = 58,
  AARCH64_OP_FCVTN = 59,
  AARCH64_OP_FCVTN2 = 60,
  AARCH64_OP_FCVTL = 61,
  AARCH64_OP_FCVTL2 = 62,
  AARCH64_OP_FCVTXN_S = 63,
  AARCH64_OP_ROR_IMM = 64,
  AARCH64_OP_SXTL = 65,
  AARCH64_OP_SXTL2 = 66,
  AARCH64_OP_UXTL = 67,
  AARCH64_OP_UXTL2 = 68,
  AARCH64_OP_MOV_P_P = 69,
  AARCH64_OP_MOV_Z_P_Z = 70,
  AARCH64_OP_MOV_Z_V = 71,
  AARCH64_OP_MOV_Z_Z = 72,
  AARCH64_OP_MOV_Z_ZI = 73,
  AARCH64_OP_MOV_P_P_P_MERGE = 74,
  AARCH64_OP_MOVS_P_P = 75,
  AARCH64_OP_MOVS_P_P_P = 76,
  AARCH64_OP_MOV_P_P_P_ZERO = 77,
  AARCH64_OP_NOTS_P_P_P = 78,
  AARCH64_OP_NOT_P_P_P = 79,
  AARCH64_OP_FCMLA_ELEM = 80,
};

// One more than the last value, FCMLA_ELEM at 80, because the codes run from 0 without gaps. It
// has to be raised by hand when a code is added.
inline constexpr int AARCH64_OP_COUNT = 81;

// ---------------------------------------------------------------------------
// Opcode flags.
// ---------------------------------------------------------------------------
inline constexpr uint64_t AARCH64_F_ALIAS = 1ull << 0;
// The counterpart of AARCH64_F_ALIAS: that flag sits on the alias row, this one on the row that
// has aliases. Keeping them as two bits lets a row be asked either question without searching the
// table.
inline constexpr uint64_t AARCH64_F_HAS_ALIAS = 1ull << 1;
// Two bits wide, at bits 2 and 3, so priorities run from 0 to 3. The builder masks its argument,
// and a priority of 4 would silently become 0.
inline constexpr int AARCH64_F_PRIORITY_LSB = 2;      // 2 bits
inline constexpr uint64_t AARCH64_F_COND = 1ull << 4;
inline constexpr uint64_t AARCH64_F_SF = 1ull << 5;
inline constexpr uint64_t AARCH64_F_SIZEQ = 1ull << 6;
inline constexpr uint64_t AARCH64_F_FPTYPE = 1ull << 7;
inline constexpr uint64_t AARCH64_F_SSIZE = 1ull << 8;
inline constexpr uint64_t AARCH64_F_T = 1ull << 9;
inline constexpr uint64_t AARCH64_F_GPRSIZE_IN_Q = 1ull << 10;
inline constexpr uint64_t AARCH64_F_LDS_SIZE = 1ull << 11;
// Holds the position plus one, so a zero field means that no operand is optional. Position 0 is
// stored as 1 << 12, and without the offset it could not be told from an unset field.
inline constexpr int AARCH64_F_OPT_OPERAND_LSB = 12;  // 3 bits
// Bits 15 to 19, wide enough for a register number. RET without an operand uses x30, a default
// that would be stored as 30 << 15.
inline constexpr int AARCH64_F_DEFAULT_LSB = 15;      // 5 bits
inline constexpr uint64_t AARCH64_F_CONV = 1ull << 20;
inline constexpr uint64_t AARCH64_F_PSEUDO = 1ull << 21;
inline constexpr uint64_t AARCH64_F_MISC = 1ull << 22;
inline constexpr uint64_t AARCH64_F_N = 1ull << 23;
// Bits 24 to 26, directly between the single flags at 23 and 27, so the field cannot be widened in
// place.
inline constexpr int AARCH64_F_OD_LSB = 24;           // 3 bits
inline constexpr uint64_t AARCH64_F_LSE_SZ = 1ull << 27;
inline constexpr uint64_t AARCH64_F_STRICT = 1ull << 28;
inline constexpr uint64_t AARCH64_F_SYS_READ = 1ull << 29;
inline constexpr uint64_t AARCH64_F_SYS_WRITE = 1ull << 30;
// Makes verify_constraints store the instruction as an opener. That test comes before the follower
// check, so an instruction with this flag is never itself checked as a follower.
inline constexpr uint64_t AARCH64_F_SCAN = 1ull << 31;

// Builders for the multi-bit flag fields.
constexpr uint64_t AARCH64_F_PRIORITY(unsigned v) { return uint64_t(v & 3) << AARCH64_F_PRIORITY_LSB; }
// Operand at position idx (0-5) may be omitted.
constexpr uint64_t AARCH64_F_OPT_OPERAND(unsigned idx) { return uint64_t((idx + 1) & 7) << AARCH64_F_OPT_OPERAND_LSB; }
// Keeps five bits, so the largest default is 31 and 32 would wrap to 0. The mask protects the
// neighbouring flags but does not report the loss.
constexpr uint64_t AARCH64_F_DEFAULT(unsigned v) { return uint64_t(v & 31) << AARCH64_F_DEFAULT_LSB; }
// Keeps three bits, and get_opcode_dependent_value undoes the shift: a 5 goes in as 5 << 24 and
// comes back as 5. An 8 would come back as 0.
constexpr uint64_t AARCH64_F_OD(unsigned v) { return uint64_t(v & 7) << AARCH64_F_OD_LSB; }

// Opcode constraints.
inline constexpr uint32_t AARCH64_C_SCAN_MOVPRFX = 1u << 0;
// Changes which element size the MOVPRFX check uses: the widest among the register operands
// instead of that of the destination. It suits forms whose operands differ in width.
inline constexpr uint32_t AARCH64_C_MAX_ELEM = 1u << 1;

// ---------------------------------------------------------------------------
// Named operand tables.
// ---------------------------------------------------------------------------
struct aarch64_name_value_pair {
  const char *name;
  uint32_t value;
};

// One encoding can have several spellings, such as cs and hs for condition 2, so the names share a
// row. Comparing row pointers or values then treats the spellings as the same condition.
struct aarch64_cond {
  const char *names[4];
  uint32_t value;
};

struct aarch64_sys_reg {
  const char *name;
  uint32_t value;
  uint32_t flags;
  // A mask rather than a pointer, unlike avariant in an opcode row. An empty mask asks for nothing
  // and would pass a subset test against every CPU.
  aarch64_feature_set features;
};

// Has no feature mask, unlike aarch64_sys_reg, so the record by itself does not show which CPU an
// operation needs.
struct aarch64_sys_ins_reg {
  const char *name;
  uint32_t value;
  uint32_t flags;
};

inline constexpr uint32_t AARCH64_SYSREG_F_DEPRECATED = 1u << 0;
inline constexpr uint32_t AARCH64_SYSREG_F_ARCHEXT = 1u << 1;
// Separates operations that take an address or value register from those that do not. "dc cvac,
// x0" needs the register, while "tlbi vmalle1" is written without one.
inline constexpr uint32_t AARCH64_SYSREG_F_HASXT = 1u << 2;
inline constexpr uint32_t AARCH64_SYSREG_F_REG_READ = 1u << 3;
inline constexpr uint32_t AARCH64_SYSREG_F_REG_WRITE = 1u << 4;

// The order follows the instruction encodings. Extends rise from UXTB, so option 2 is 6 + 2 = 8,
// UXTW. The shifts fall from LSL, so shift type 2 is 5 - 2 = 3, ASR. Reordering would break
// arithmetic of this kind.
enum aarch64_modifier_kind : uint32_t {
  AARCH64_MOD_NONE = 0,
  AARCH64_MOD_MSL = 1,
  AARCH64_MOD_ROR = 2,
  AARCH64_MOD_ASR = 3,
  AARCH64_MOD_LSR = 4,
  AARCH64_MOD_LSL = 5,
  AARCH64_MOD_UXTB = 6,
  AARCH64_MOD_UXTH = 7,
  AARCH64_MOD_UXTW = 8,
  AARCH64_MOD_UXTX = 9,
  AARCH64_MOD_SXTB = 10,
  AARCH64_MOD_SXTH = 11,
  AARCH64_MOD_SXTW = 12,
  AARCH64_MOD_SXTX = 13,
  // Multipliers used with SVE operands. MUL scales by a written number, while MUL_VL scales an
  // address offset by the vector length, which is not known until the program runs.
  AARCH64_MOD_MUL = 14,
  AARCH64_MOD_MUL_VL = 15,
};

// Sixteen rows, one for each value of the four-bit condition field.
extern const aarch64_cond aarch64_conds[16];
extern const aarch64_name_value_pair aarch64_operand_modifiers[];
extern const aarch64_name_value_pair aarch64_barrier_options[16];
// Thirty-two rows cover a five-bit field in full, so an operation without a name still has a row.
// The sixteen-row SVE table belongs to a four-bit field, and an index from one must not be used in
// the other.
extern const aarch64_name_value_pair aarch64_prfops[32];
extern const aarch64_name_value_pair aarch64_hint_options[];
extern const char *const aarch64_sve_pattern_array[32];
extern const char *const aarch64_sve_prfop_array[16];
// This table and those below it are declared without a length, so sizeof cannot give their row
// count here. Code that walks them needs another way to find the end.
extern const aarch64_sys_reg aarch64_pstatefields[];
extern const aarch64_sys_reg aarch64_sys_regs[];
extern const aarch64_sys_ins_reg aarch64_sys_regs_ic[];
extern const aarch64_sys_ins_reg aarch64_sys_regs_dc[];
extern const aarch64_sys_ins_reg aarch64_sys_regs_at[];
extern const aarch64_sys_ins_reg aarch64_sys_regs_tlbi[];
extern const aarch64_sys_ins_reg aarch64_sys_regs_sr[];

// Hint option values: bit 8 marks an option that is never printed.
inline constexpr uint32_t HINT_OPD_NOPRINT = 0x100;

// ---------------------------------------------------------------------------
// Instruction and operand records.
// ---------------------------------------------------------------------------
struct aarch64_opcode;
struct aarch64_inst;
struct aarch64_operand_error;
struct aarch64_instr_sequence;

// Holds one operand as parsed or decoded. The type selects which union member is meaningful, and
// the shifter lies outside the union because it can accompany a register or an address.
struct aarch64_opnd_info {
  aarch64_opnd type;
  aarch64_opnd_qualifier qualifier;
  int idx;

  // Only one member holds a value at a time, and nothing in the union records which. Test type
  // first, as check_after_movprfx does before reading reg.regno.
  union {
    struct {
      unsigned regno;
    } reg;
    struct {
      unsigned regno;
      int64_t index;
    } reglane;
    struct {
      // Five bits hold the register numbers 0 to 31. A list may wrap round, so v31 can be followed
      // by v0, and the later numbers have to be computed modulo 32.
      unsigned first_regno : 5;
      // Three bits, enough for the lists of up to four registers. A count of 8 stored here would
      // be read back as 0.
      unsigned num_regs : 3;
      // Needed because index 0 is a valid lane; a zero index could not otherwise be told from a
      // list without one.
      unsigned has_index : 1;
      int64_t index;
    } reglist;
    struct {
      int64_t value;
      // Tells whether value stands for a floating-point constant or a plain integer. The bits in
      // value look the same in both cases, so a reader that ignores this flag can misprint the
      // number.
      unsigned is_fp : 1;
    } imm;
    struct {
      unsigned base_regno;
      struct {
        union {
          int imm;
          unsigned regno;
        };
        // Selects between the two members of the offset union above it. An offset of 3 and the
        // register x3 store the same bits, so this must be set together with the offset.
        unsigned is_reg;
      } offset;
      unsigned pcrel : 1;
      // Both "[x0, #16]!" and "[x0], #16" update the base register, so this bit alone cannot tell
      // them apart. preind and postind say whether the offset is applied before or after the
      // access.
      unsigned writeback : 1;
      unsigned preind : 1;
      unsigned postind : 1;
    } addr;
    struct {
      uint32_t value;
      uint32_t flags;
    } sysreg;
    // The pointer members from here on refer to rows of the constant tables and own nothing. That
    // is why a plain copy of an instruction, as init_insn_sequence makes, remains valid after the
    // original is gone.
    const aarch64_cond *cond;
    uint32_t pstatefield;
    const aarch64_sys_ins_reg *sysins_op;
    const aarch64_name_value_pair *barrier;
    const aarch64_name_value_pair *hint_option;
    const aarch64_name_value_pair *prfop;
  };

  // Describes a shift or extend attached to the operand. For "x1, lsl #3" the register goes in reg
  // while kind is AARCH64_MOD_LSL and amount is 3.
  struct {
    aarch64_modifier_kind kind;
    unsigned operator_present : 1;
    // Keeps an omitted amount apart from a written zero: amount can be 0 in both cases, but "sxtw"
    // and "sxtw #0" are different source texts.
    unsigned amount_present : 1;
    int64_t amount;
  } shifter;

  unsigned skip : 1;
  unsigned present : 1;
};

// Plain data with pointers it does not own, which permits both the copy by assignment and the
// clearing by memset in init_insn_sequence. Adding a member with its own constructor or storage
// would break the memset.
struct aarch64_inst {
  uint32_t value;
  const aarch64_opcode *opcode;
  // The condition of the instruction as a whole, as in "b.eq", where it is part of the mnemonic. A
  // condition written as an operand goes into the cond member of that operand instead.
  const aarch64_cond *cond;
  // Runs parallel to the operands array of the opcode row: entry i here belongs to code i there.
  // Entries past the closing AARCH64_OPND_NIL are not examined by the MOVPRFX check.
  aarch64_opnd_info operands[AARCH64_MAX_OPND_NUM];
};

// The kind alone does not decide whether assembly fails. The sequence warnings use
// AARCH64_OPERR_SYNTAX with non_fatal set, so both fields have to be read.
enum aarch64_operand_error_kind : uint32_t {
  AARCH64_OPERR_NIL = 0,
  AARCH64_OPERR_RECOVERABLE = 1,
  AARCH64_OPERR_SYNTAX = 2,
  AARCH64_OPERR_FATAL_SYNTAX = 3,
  AARCH64_OPERR_INVALID_VARIANT = 4,
  AARCH64_OPERR_UNTIED_OPERAND = 5,
  AARCH64_OPERR_OUT_OF_RANGE = 6,
  AARCH64_OPERR_UNALIGNED = 7,
  AARCH64_OPERR_REG_LIST = 8,
  AARCH64_OPERR_OTHER = 9,
};

struct aarch64_operand_error {
  aarch64_operand_error_kind kind;
  // Counts operands from 0. The sequence checks use -1 when the complaint is about the instruction
  // as a whole, so test for a negative value before using it as an array index.
  int index;
  // A borrowed string that must outlive the record and is not to be freed through it. The sequence
  // checks pass message text without copying it.
  const char *error;
  int data[3];
  uint32_t non_fatal;
};

// Success is 0, so a result can be tested for non-zero. verify_constraints returns AARCH64_ERR_VFI
// for violations that are only warnings, so a caller has to look at non_fatal before rejecting the
// instruction.
enum aarch64_err_type : uint32_t {
  AARCH64_ERR_OK = 0,
  AARCH64_ERR_UND = 1,
  AARCH64_ERR_UNP = 2,
  AARCH64_ERR_NYI = 3,
  AARCH64_ERR_VFI = 4,
};

// MOVPRFX sequence state, one per output section.
struct aarch64_instr_sequence {
  // An owned copy of the opener; non-null means that a sequence is open. It must be null before
  // the first init_insn_sequence call, which deletes it, and copying the whole state would leave
  // two owners of one allocation.
  aarch64_inst *instr;
  int num_insns;
  // Owned as well, and allocated only for an opener with AARCH64_C_SCAN_MOVPRFX. Reopening reuses
  // and clears the buffer, while resetting with a null instruction frees it.
  aarch64_inst *current_insns;
  int next_insn;
};

// verify_constraints has this signature too, so it can be called through the same pointer type as
// the verifiers named by rows.
typedef aarch64_err_type (*aarch64_verifier_fn)(const aarch64_inst *inst, uint32_t insn, uint64_t pc,
                                                bool encoding, aarch64_operand_error *mismatch_detail,
                                                aarch64_instr_sequence *insn_sequence);

// One row of the opcode table.
struct aarch64_opcode {
  // Not unique: one mnemonic can have several rows that differ in operands, so finding a name is
  // only the start of choosing a row.
  const char *name;
  uint32_t opcode;
  // Marks the fixed bits, leaving the others to operands. With opcode 0xd65f0000 and mask
  // 0xfffffc1f, the word 0xd65f03c0 (ret x30) matches, because masking removes bits 5 to 9 and
  // leaves the opcode value.
  uint32_t mask;
  aarch64_insn_class iclass;
  aarch64_op op;
  // Points to a shared set and is tested for null by check_after_movprfx, which treats a null as
  // not being an SVE instruction.
  const aarch64_feature_set *avariant;
  aarch64_opnd operands[AARCH64_MAX_OPND_NUM];
  // The alternatives for operand widths and ranges, of which an instruction must fit one as a
  // whole. Matching operands one by one could mix two alternatives, for example a W destination
  // with an X source.
  aarch64_opnd_qualifier_seq_t qualifiers_list[AARCH64_MAX_QLF_SEQ_NUM];
  uint64_t flags;
  // Kept apart from flags because verify_constraints uses a zero here as its quick exit: with no
  // sequence open, an instruction without constraints is accepted at once.
  uint32_t constraints;
  int8_t tied_operand;
  aarch64_verifier_fn verifier;
};

// ---------------------------------------------------------------------------
// Generated tables (produced from the row source by the table generator).
// ---------------------------------------------------------------------------
extern const aarch64_opcode aarch64_opcode_table[];
extern const int op_enum_table[];
const aarch64_opcode *aarch64_find_real_opcode(const aarch64_opcode *opcode);

// Verifiers named by rows.
aarch64_err_type verify_ldpsw(const aarch64_inst *inst, uint32_t insn, uint64_t pc, bool encoding,
                              aarch64_operand_error *mismatch_detail, aarch64_instr_sequence *insn_sequence);
aarch64_err_type verify_elem_sd(const aarch64_inst *inst, uint32_t insn, uint64_t pc, bool encoding,
                                aarch64_operand_error *mismatch_detail, aarch64_instr_sequence *insn_sequence);

// ---------------------------------------------------------------------------
// Accessors over the opcode table.
// ---------------------------------------------------------------------------
const aarch64_opcode *aarch64_get_opcode(aarch64_op op);
int aarch64_num_of_operands(const aarch64_opcode *opcode);
const aarch64_opcode *aarch64_replace_opcode(aarch64_inst *inst, const aarch64_opcode *opcode);
int aarch64_operand_index(const aarch64_opnd *operands, aarch64_opnd operand);
// Decides how often the prefixed register may appear in the follower of a MOVPRFX: twice when this
// is true, once when it is false.
bool aarch64_is_destructive_by_operands(const aarch64_opcode *opcode);

// Opcode flag queries.
inline bool alias_opcode_p(const aarch64_opcode *opcode) { return (opcode->flags & AARCH64_F_ALIAS) != 0; }
inline bool opcode_has_alias(const aarch64_opcode *opcode) { return (opcode->flags & AARCH64_F_HAS_ALIAS) != 0; }
inline bool pseudo_opcode_p(const aarch64_opcode *opcode) { return (opcode->flags & AARCH64_F_PSEUDO) != 0; }
// Returns -1 when the field is zero, meaning that no operand may be omitted. For position 1 the
// field holds 2, and 2 - 1 gives the 1 back.
inline int get_optional_operand_index(const aarch64_opcode *opcode) {
  return int((opcode->flags >> AARCH64_F_OPT_OPERAND_LSB) & 7) - 1;
}
// Pass a real position of 0 or more. With -1 the comparison would succeed for an opcode that has
// no optional operand.
inline bool optional_operand_p(const aarch64_opcode *opcode, int idx) {
  return get_optional_operand_index(opcode) == idx;
}
// An unset default also reads as 0, so the result means something only together with
// optional_operand_p for the same opcode.
inline int get_optional_operand_default_value(const aarch64_opcode *opcode) {
  return int((opcode->flags >> AARCH64_F_DEFAULT_LSB) & 31);
}
inline int get_opcode_dependent_value(const aarch64_opcode *opcode) {
  return int((opcode->flags >> AARCH64_F_OD_LSB) & 7);
}

// ---------------------------------------------------------------------------
// Operand, qualifier and field accessors.
// ---------------------------------------------------------------------------
aarch64_operand_class aarch64_get_operand_class(aarch64_opnd type);
const char *aarch64_get_operand_name(aarch64_opnd type);
const char *aarch64_get_operand_desc(aarch64_opnd type);
const char *aarch64_get_qualifier_name(aarch64_opnd_qualifier qualifier);
// Meant for operand-variant qualifiers, where the size is in bytes. Code that may hold another
// kind can follow qualifier_esize_or_zero, which tests the kind first.
unsigned char aarch64_get_qualifier_esize(aarch64_opnd_qualifier qualifier);
unsigned char aarch64_get_qualifier_nelem(aarch64_opnd_qualifier qualifier);
int aarch64_get_qualifier_standard_value(aarch64_opnd_qualifier qualifier);
bool aarch64_stack_pointer_p(const aarch64_opnd_info *operand);
// Shares register number 31 with the stack pointer test above it, which is why both take the whole
// operand record and not just a number.
bool aarch64_zero_register_p(const aarch64_opnd_info *operand);
// Value of a word's fields, the first field giving the most significant
// bits; bits set in mask are cleared from the word first.
uint32_t extract_fields(uint32_t code, uint32_t mask, unsigned n, ...);

// ---------------------------------------------------------------------------
// Named-table lookups.
// ---------------------------------------------------------------------------
const aarch64_cond *get_cond_from_value(uint32_t value);
// In the encoding, a condition and its inverse differ in the lowest bit, so eq (0) pairs with ne
// (1). Aliases such as cset need this: "cset w0, eq" is a csinc that carries ne.
const aarch64_cond *get_inverted_cond(const aarch64_cond *cond);
aarch64_modifier_kind aarch64_get_operand_modifier(const aarch64_name_value_pair *desc);
uint32_t aarch64_get_operand_modifier_value(aarch64_modifier_kind kind);
// The flag is needed because shifts and extends reuse the same small numbers: 2 means ASR as a
// shift type but UXTW as an extend option.
aarch64_modifier_kind aarch64_get_operand_modifier_from_value(uint32_t value, bool extend_p);
bool aarch64_extend_operator_p(aarch64_modifier_kind kind);
bool aarch64_shift_operator_p(aarch64_modifier_kind kind);
bool aarch64_sys_reg_deprecated_p(const aarch64_sys_reg *reg);
bool aarch64_sys_reg_supported_p(aarch64_feature_set features, const aarch64_sys_reg *reg);
bool aarch64_pstatefield_supported_p(aarch64_feature_set features, const aarch64_sys_reg *reg);
bool aarch64_sys_ins_reg_has_xt(const aarch64_sys_ins_reg *reg);
bool aarch64_sys_ins_reg_supported_p(aarch64_feature_set features, const aarch64_sys_ins_reg *reg);

// ---------------------------------------------------------------------------
// Qualifier matching and operand checks.
// ---------------------------------------------------------------------------
int aarch64_find_best_match(const aarch64_inst *inst, const aarch64_opnd_qualifier_seq_t *qualifiers_list,
                            int stop_at, aarch64_opnd_qualifier *ret);
aarch64_opnd_qualifier aarch64_get_expected_qualifier(const aarch64_opnd_qualifier_seq_t *qseq_list, int idx,
                                                      aarch64_opnd_qualifier known_qlf, int known_idx);
int aarch64_select_operand_for_sizeq_field_coding(const aarch64_opcode *opcode);
int aarch64_match_operands_constraint(aarch64_inst *inst, aarch64_operand_error *mismatch_detail);

// ---------------------------------------------------------------------------
// Immediate encodings.
// ---------------------------------------------------------------------------
bool aarch64_logical_immediate_p(uint64_t value, int esize, uint32_t *encoding);
// Wide moves place one 16-bit piece at a multiple of 16. The value 0x12340000 is the piece 0x1234
// shifted by 16, while 0x12345 spans two pieces and does not fit one move. For 32-bit registers
// only shifts of 0 and 16 exist.
bool aarch64_wide_constant_p(uint64_t value, bool is32, unsigned *shift_amount);
// In the expanded form, a byte is either 0x00 or 0xff and stands for one bit of the immediate.
// 0xff000000000000ff therefore corresponds to 0x81.
int aarch64_shrink_expanded_imm8(uint64_t imm);
// The eight bits hold a sign, a short exponent and four fraction bits. For single precision 0x70
// expands to 0x3f800000, which is 1.0; zero cannot be expressed in this format.
uint64_t expand_fp_imm(int size, uint32_t imm8);
bool aarch64_sve_dupm_mov_immediate_p(uint64_t uvalue, int esize);

// ---------------------------------------------------------------------------
// Instruction sequences (MOVPRFX).
// ---------------------------------------------------------------------------
void init_insn_sequence(const aarch64_inst *inst, aarch64_instr_sequence *insn_sequence);
aarch64_err_type verify_constraints(const aarch64_inst *inst, uint32_t insn, uint64_t pc, bool encoding,
                                    aarch64_operand_error *mismatch_detail, aarch64_instr_sequence *insn_sequence);

// ---------------------------------------------------------------------------
// Encoder.
// ---------------------------------------------------------------------------
bool aarch64_opcode_encode(const aarch64_opcode *opcode, const aarch64_inst *inst, uint32_t *code,
                           aarch64_opnd_qualifier *qlf_seq, aarch64_operand_error *mismatch_detail,
                           aarch64_instr_sequence *insn_sequence);
int aarch64_get_variant(const aarch64_inst *inst);
bool aarch64_insert_operand(const aarch64_operand *self, const aarch64_opnd_info *info, uint32_t *code,
                            const aarch64_inst *inst, aarch64_operand_error *errors);

// ---------------------------------------------------------------------------
// Operand printing.
// ---------------------------------------------------------------------------
void aarch64_print_operand(char *buf, size_t size, uint64_t pc, const aarch64_opcode *opcode,
                           const aarch64_opnd_info *opnds, int idx, int *pcrel_p, uint64_t *address,
                           const char **notes);

#endif  // OPCODES_AARCH64_H
