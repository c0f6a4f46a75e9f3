// The encoder and its inserters: instructions built as the assembler builds
// them, encoded, and compared word for word with the reference assembler
// (one run for all of them).  Alias conversions, shared-field encodings and
// the field packing of every inserter family are covered; rows of our own
// stand in for the AdvSIMD and SVE forms.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_helpers.h"
#include "opcodes/aarch64.h"

namespace {

using engine_test::find_row;
using engine_test::make_inst;
using engine_test::reg;
using engine_test::imm;
using engine_test::shift;
using engine_test::addr;
using Q = aarch64_opnd_qualifier;

// A table row below reads as a list of operand shapes. SP is a qualifier apart from X: the
// destinations of "add sp, x1, w2" and "orr sp, xzr, ..." are register 31 with SP, while wsp in
// "add w0, wsp, w2" is register 31 with plain W.
constexpr Q W = AARCH64_OPND_QLF_W, X = AARCH64_OPND_QLF_X, NIL = AARCH64_OPND_QLF_NIL,
            S_B = AARCH64_OPND_QLF_S_B, S_H = AARCH64_OPND_QLF_S_H, S_S = AARCH64_OPND_QLF_S_S,
            S_D = AARCH64_OPND_QLF_S_D, V8B = AARCH64_OPND_QLF_V_8B, V16B = AARCH64_OPND_QLF_V_16B,
            V4H = AARCH64_OPND_QLF_V_4H, V8H = AARCH64_OPND_QLF_V_8H, V2S = AARCH64_OPND_QLF_V_2S,
            V4S = AARCH64_OPND_QLF_V_4S, V2D = AARCH64_OPND_QLF_V_2D, P_M = AARCH64_OPND_QLF_P_M,
            SP = AARCH64_OPND_QLF_SP;

// Builds a table row that is not in the opcode table. test_row takes the operands, qualifier
// sequences, class, flags and the SIMD feature; the remaining fields are filled in here. Each
// inner list of seqs is one permitted combination with an entry per operand, NIL where the operand
// carries no qualifier. The SVE rows replace the feature after the call.
aarch64_opcode local_row(const char *name, uint32_t opcode, uint32_t mask, aarch64_insn_class iclass,
                         std::initializer_list<aarch64_opnd> operands,
                         std::initializer_list<std::initializer_list<Q>> seqs, uint64_t flags = 0,
                         aarch64_op op = AARCH64_OP_NIL) {
  aarch64_opcode row = engine_test::test_row(operands, seqs, iclass, flags, &aarch64_feature_simd);
  // The pointer is stored, not the characters, so the name must outlive the row; string literals
  // do.
  row.name = name;
  row.opcode = opcode;
  row.mask = mask;
  row.op = op;
  return row;
}

// Fills a vector element operand. The qualifier gives the element size and so decides how the
// index is packed: in the dup cases v1.s[3] becomes the five bits 11100 (index 3, then the marker
// 100 for S), and v3.b[15] becomes 11111.
void lane(aarch64_inst &inst, int i, unsigned regno, int64_t index, Q q) {
  inst.operands[i].reglane.regno = regno;
  inst.operands[i].reglane.index = index;
  inst.operands[i].qualifier = q;
}
// Fills the register list, which is operand 0 in every load row here. The registers run upwards
// from first, so first 30 and num 2 mean v30 and v31. The lane fields are not touched; a case for
// a single lane sets has_index and index afterwards.
void list(aarch64_inst &inst, unsigned first, unsigned num, Q q) {
  inst.operands[0].reglist.first_regno = first;
  inst.operands[0].reglist.num_regs = num;
  inst.operands[0].qualifier = q;
}

// One comparison with the reference. The text and the setup must describe the same instruction, as
// nothing derives one from the other; the text also labels every failure message.
struct Case {
  const char *text;  // what the reference assembles
  // A function, not a pointer, so the lookup happens when the test runs and a row that cannot be
  // found is reported under the text of its case.
  std::function<const aarch64_opcode *()> row;
  // Called on a fresh instruction made from the row. It has to fill the row's operands by
  // position, counting from 0.
  std::function<void(aarch64_inst &)> setup;
};

const aarch64_opcode *by_op(aarch64_op op) { return aarch64_get_opcode(op); }
// Picks a row by its operation code. Asking for an alias such as AARCH64_OP_LSL_IMM hands the
// encoder the alias row itself, so the conversion to the real instruction is part of what is
// tested.
std::function<const aarch64_opcode *()> op_row(aarch64_op op) {
  return [op] { return by_op(op); };
}
// Finds the first table row with this name and exactly these operands, or null. Needed where one
// mnemonic has several rows, as add and ldr do.
std::function<const aarch64_opcode *()> named(const char *name, std::initializer_list<aarch64_opnd> ops) {
  // The returned function runs after this call has ended, when the array behind the initializer
  // list may be gone, so the operands are copied into a vector that the lambda owns.
  std::vector<aarch64_opnd> v(ops);
  return [name, v] {
    // The table ends with a row whose name is null.
    for (const aarch64_opcode *r = aarch64_opcode_table; r->name; ++r) {
      if (std::strcmp(r->name, name)) continue;
      size_t i = 0;
      while (i < v.size() && r->operands[i] == v[i]) ++i;
      // A full match needs the row to end where the list ends: with three operands asked for,
      // operands[3] must be NIL, so a longer row with the same first three is passed over. Testing
      // i == 6 first keeps a list of six from reading past the operand array.
      if (i == v.size() && (i == 6 || r->operands[i] == AARCH64_OPND_NIL)) return r;
    }
    // The cast gives both returns the same type; a bare nullptr would make the lambda's return
    // type deduction fail.
    return static_cast<const aarch64_opcode *>(nullptr);
  };
}
// Finds a row by name, class and first operand, for mnemonics such as ldp and stg whose addressing
// forms are told apart by class. The later operands are not compared, so the first match in table
// order wins.
std::function<const aarch64_opcode *()> in_class(const char *name, aarch64_insn_class iclass, aarch64_opnd first) {
  return [=] {
    for (const aarch64_opcode *r = aarch64_opcode_table; r->name; ++r)
      if (!std::strcmp(r->name, name) && r->iclass == iclass && r->operands[0] == first) return r;
    return static_cast<const aarch64_opcode *>(nullptr);
  };
}
// Wraps one of the rows below in the function type that Case expects. Just the address is kept,
// which holds because those rows live at namespace scope.
std::function<const aarch64_opcode *()> local(const aarch64_opcode *row) {
  return [row] { return row; };
}

// Local rows for forms whose table rows belong to other parts of the table.
const aarch64_opcode kDupElem = local_row("dup", 0x0e000400, 0xbfe0fc00, AARCH64_ICLASS_SIMD_COPY,
                                          {AARCH64_OPND_Vd, AARCH64_OPND_En},
                                          {{V8B, S_B}, {V16B, S_B}, {V4H, S_H}, {V8H, S_H}, {V2S, S_S}, {V4S, S_S},
                                           {V2D, S_D}},
                                          AARCH64_F_T);
// Both operands are elements of the same size, and the mask leaves two fields open for them: bits
// 20 to 16 for the destination and bits 14 to 11 for the source. For v0.s[1] and v1.s[3] these
// become 01100 and 1100.
const aarch64_opcode kInsElem = local_row("ins", 0x6e000400, 0xffe08400, AARCH64_ICLASS_SIMD_COPY,
                                          {AARCH64_OPND_Ed, AARCH64_OPND_En},
                                          {{S_B, S_B}, {S_H, S_H}, {S_S, S_S}, {S_D, S_D}});
// With H elements the index needs three bits, which lie apart at bits 11, 21 and 20, so the
// element register keeps just four bits, 19 to 16. Index 7 in the case sets all three.
const aarch64_opcode kFmlaH = local_row("fmla", 0x0f001000, 0xbfc0f400, AARCH64_ICLASS_SIMD_BY_ELEMENT,
                                        {AARCH64_OPND_Vd, AARCH64_OPND_Vn, AARCH64_OPND_Em16},
                                        {{V4H, V4H, S_H}, {V8H, V8H, S_H}}, AARCH64_F_SIZEQ);
// Wider elements need fewer index bits, and bit 20 goes back to the register number, which is why
// v31 is possible here. S uses bits 11 and 21, so s[3] sets both; D uses bit 11 alone, so d[1]
// sets that one.
const aarch64_opcode kFmlaSD = local_row("fmla", 0x0f801000, 0xbf80f400, AARCH64_ICLASS_SIMD_BY_ELEMENT,
                                         {AARCH64_OPND_Vd, AARCH64_OPND_Vn, AARCH64_OPND_Em},
                                         {{V2S, V2S, S_S}, {V4S, V4S, S_S}, {V2D, V2D, S_D}}, AARCH64_F_SIZEQ);
// The one local row that passes an operation code. The rotation goes into bits 14 and 13 in steps
// of 90 degrees, so #90 is stored as 1. Operand 3 has no qualifier, hence the NIL that ends each
// sequence.
const aarch64_opcode kFcmlaElem = local_row("fcmla", 0x2f001000, 0xbf009400, AARCH64_ICLASS_SIMD_BY_ELEMENT,
                                            {AARCH64_OPND_Vd, AARCH64_OPND_Vn, AARCH64_OPND_Em,
                                             AARCH64_OPND_IMM_ROT2},
                                            {{V4H, V4H, S_H, NIL}, {V8H, V8H, S_H, NIL}, {V4S, V4S, S_S, NIL}},
                                            AARCH64_F_SIZEQ, AARCH64_OP_FCMLA_ELEM);
// kLd4 and kLd1 have the same opcode and mask, and bits 15 to 12 are left open by the mask. What
// separates the two rows is the number in AARCH64_F_OD: four registers under ld4 give 0000 in
// those bits.
const aarch64_opcode kLd4 = local_row("ld4", 0x0c400000, 0xbfff0000, AARCH64_ICLASS_SIMD_LDST_MULTIPLE,
                                      {AARCH64_OPND_LVt, AARCH64_OPND_SIMD_ADDR_SIMPLE},
                                      {{V8B, NIL}, {V16B, NIL}, {V4S, NIL}, {V2D, NIL}},
                                      AARCH64_F_SIZEQ | AARCH64_F_OD(4));
// For ld1 bits 15 to 12 depend on the length of the list: three registers give 0110 and two give
// 1010. The cases use both lengths so that the choice is seen to follow num_regs.
const aarch64_opcode kLd1 = local_row("ld1", 0x0c400000, 0xbfff0000, AARCH64_ICLASS_SIMD_LDST_MULTIPLE,
                                      {AARCH64_OPND_LVt, AARCH64_OPND_SIMD_ADDR_SIMPLE},
                                      {{V8B, NIL}, {V16B, NIL}, {V4S, NIL}, {V2D, NIL}},
                                      AARCH64_F_SIZEQ | AARCH64_F_OD(1));
// The mask also opens bits 20 to 16, which hold the offset register. An immediate offset has no
// field of its own: it must equal the bytes transferred, 32 for two 16-byte registers, and is
// written as register number 31.
const aarch64_opcode kLd1Post = local_row("ld1", 0x0cc00000, 0xbfe00000, AARCH64_ICLASS_SIMD_LDST_MULTIPLE_POST,
                                          {AARCH64_OPND_LVt, AARCH64_OPND_SIMD_ADDR_POST},
                                          {{V8B, NIL}, {V16B, NIL}, {V4S, NIL}, {V2D, NIL}},
                                          AARCH64_F_SIZEQ | AARCH64_F_OD(1));
// The lane number is spread over bit 30, bit 12 and the size bits 11 and 10, with fewer of them
// used as the element grows. Bits 15 and 14 are open as well, because they depend on the element
// size.
const aarch64_opcode kLd1Lane = local_row("ld1", 0x0d400000, 0xbfff2000, AARCH64_ICLASS_SIMD_LDST_SINGLE,
                                          {AARCH64_OPND_LEt, AARCH64_OPND_SIMD_ADDR_SIMPLE},
                                          {{S_B, NIL}, {S_H, NIL}, {S_S, NIL}, {S_D, NIL}}, AARCH64_F_OD(1));
const aarch64_opcode kShl = local_row("shl", 0x0f005400, 0xbf80fc00, AARCH64_ICLASS_SIMD_SHIFT_IMMEDIATE,
                                      {AARCH64_OPND_Vd, AARCH64_OPND_Vn, AARCH64_OPND_IMM_VLSL},
                                      {{V8B, V8B, V8B}, {V4S, V4S, V4S}, {V2D, V2D, V2D}});
// Right shifts count down from twice the element size, so .2d with #1 stores 128 - 1 = 127. The
// smallest shift gives the largest field value, the reverse of shl.
const aarch64_opcode kSshr = local_row("sshr", 0x0f000400, 0xbf80fc00, AARCH64_ICLASS_SIMD_SHIFT_IMMEDIATE,
                                       {AARCH64_OPND_Vd, AARCH64_OPND_Vn, AARCH64_OPND_IMM_VLSR},
                                       {{V8B, V8B, V8B}, {V4S, V4S, V4S}, {V2D, V2D, V2D}});
// The operand is the full 64-bit value, in which each byte must be 0x00 or 0xff; one bit per byte
// is stored. 0xff00ff00ff00ff00 becomes 0xaa, split into 101 at bits 18 to 16 and 01010 at bits 9
// to 5.
const aarch64_opcode kMovi64 = local_row("movi", 0x6f00e400, 0xfff8fc00, AARCH64_ICLASS_SIMD_MODIFIED_IMMEDIATE,
                                         {AARCH64_OPND_Vd, AARCH64_OPND_SIMD_IMM}, {{V2D, NIL}});
// Bit 12 is open in the mask and selects the MSL amount: clear for 8, set for the 16 used in the
// case.
const aarch64_opcode kMoviMsl = local_row("movi", 0x0f00c400, 0xbff8ec00, AARCH64_ICLASS_SIMD_MODIFIED_IMMEDIATE,
                                          {AARCH64_OPND_Vd, AARCH64_OPND_SIMD_IMM_SFT},
                                          {{V2S, AARCH64_OPND_QLF_MSL}, {V4S, AARCH64_OPND_QLF_MSL}},
                                          AARCH64_F_SIZEQ);
// Here the open bit is 13, set for a left shift of 8 and clear for none. The byte 0xab in the case
// is split into 101 and 01011.
const aarch64_opcode kMoviLsl16 = local_row("movi", 0x0f008400, 0xbff8dc00, AARCH64_ICLASS_SIMD_MODIFIED_IMMEDIATE,
                                            {AARCH64_OPND_Vd, AARCH64_OPND_SIMD_IMM_SFT},
                                            {{V4H, AARCH64_OPND_QLF_LSL}, {V8H, AARCH64_OPND_QLF_LSL}},
                                            AARCH64_F_SIZEQ);
// Built by a lambda called on the spot, so that fields local_row does not take can be set while
// the row itself stays const. In the #256 case no shift is given, yet 256 does not fit the
// eight-bit field, so it has to come out as 1 with the shift-by-8 bit 13 set.
const aarch64_opcode kSveAddImm = [] {
  aarch64_opcode r = local_row("add", 0x2520c000, 0xff3fc000, AARCH64_ICLASS_SVE_SIZE_BHSD,
                               {AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_AIMM},
                               {{S_B, S_B, NIL}, {S_H, S_H, NIL}, {S_S, S_S, NIL}, {S_D, S_D, NIL}},
                               AARCH64_F_STRICT);
  r.avariant = &aarch64_feature_sve;
  // Operand 1 is the destination register written a second time. The word has one field for both,
  // so the two must name the same register, as they do in the cases.
  r.tied_operand = 1;
  return r;
}();
// The immediate can be 0.5 or 1.0 and takes one bit, bit 5. The operand value is the
// single-precision pattern, 0x3f000000 or 0x3f800000, even when the elements are .d.
const aarch64_opcode kSveFaddImm = [] {
  aarch64_opcode r = local_row("fadd", 0x65188000, 0xff3fe3c0, AARCH64_ICLASS_SVE_SIZE_HSD,
                               {AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Pg3, AARCH64_OPND_SVE_Zd,
                                AARCH64_OPND_SVE_I1_HALF_ONE},
                               {{S_H, P_M, S_H, NIL}, {S_S, P_M, S_S, NIL}, {S_D, P_M, S_D, NIL}}, AARCH64_F_STRICT);
  r.avariant = &aarch64_feature_sve;
  // The repeated destination comes after the predicate here, so the tied position is 2, not 1.
  r.tied_operand = 2;
  return r;
}();
// Size and shift share seven bits, split between bits 23 to 22 and bits 20 to 16. A right shift is
// stored as twice the element size minus the shift: .b with #8, the largest shift for a byte,
// gives 16 - 8 = 8, or 00 and 01000.
const aarch64_opcode kSveLsrImm = [] {
  aarch64_opcode r = local_row("lsr", 0x04209400, 0xff20fc00, AARCH64_ICLASS_SVE_SHIFT_UNPRED,
                               {AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Zn, AARCH64_OPND_SVE_SHRIMM_UNPRED},
                               {{S_B, S_B, NIL}, {S_H, S_H, NIL}, {S_S, S_S, NIL}, {S_D, S_D, NIL}},
                               AARCH64_F_STRICT);
  r.avariant = &aarch64_feature_sve;
  return r;
}();
// The left shift uses the same split field but stores element size plus shift: .d with #63 gives
// 64 + 63 = 127, all seven bits set.
const aarch64_opcode kSveLslImm = [] {
  aarch64_opcode r = local_row("lsl", 0x04209c00, 0xff20fc00, AARCH64_ICLASS_SVE_SHIFT_UNPRED,
                               {AARCH64_OPND_SVE_Zd, AARCH64_OPND_SVE_Zn, AARCH64_OPND_SVE_SHLIMM_UNPRED},
                               {{S_B, S_B, NIL}, {S_H, S_H, NIL}, {S_S, S_S, NIL}, {S_D, S_D, NIL}},
                               AARCH64_F_STRICT);
  r.avariant = &aarch64_feature_sve;
  return r;
}();

// Searches up to the entry with a null name and returns null if nothing matches. The callers read
// through the result at once, so the name must be one that the table has.
const aarch64_sys_reg *sysreg(const char *name) {
  for (const aarch64_sys_reg *sr = aarch64_sys_regs; sr->name; ++sr)
    if (!std::strcmp(sr->name, name)) return sr;
  return nullptr;
}

// The list of comparisons. The text may spell the underlying instruction while the row is an
// alias, since the words are what must agree: "movn w0, #0" goes through the MOV_IMM_WIDEN row
// with the value to be moved, -1, and "orr w0, wzr, #0xff" through MOV_IMM_LOG.
std::vector<Case> cases() {
  // Setups give operands as the alias sees them: cset gets the condition as written, though the
  // underlying instruction stores its inverse. A few values are table positions or encoded forms:
  // barrier 11 is ish, prefetch operation 19 is pstl2strm (10, 01 and 1 in binary), and fmov's
  // 0xf4 is the eight-bit form of -1.25, marked by is_fp.
  return {
      // Base forms and the alias conversions.
      {"add x0, x1, #1, lsl #12", op_row(AARCH64_OP_ADD_IMM),
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); imm(i, 2, 1); shift(i, 2, AARCH64_MOD_LSL, 12); }},
      {"add sp, x1, w2, uxtw #3", named("add", {AARCH64_OPND_Rd_SP, AARCH64_OPND_Rn_SP, AARCH64_OPND_Rm_EXT}),
       [](aarch64_inst &i) { reg(i, 0, 31, SP); reg(i, 1, 1, X); reg(i, 2, 2, W); shift(i, 2, AARCH64_MOD_UXTW, 3); }},
      {"add w0, wsp, w2, lsl #3", named("add", {AARCH64_OPND_Rd_SP, AARCH64_OPND_Rn_SP, AARCH64_OPND_Rm_EXT}),
       [](aarch64_inst &i) { reg(i, 0, 0, W); reg(i, 1, 31, W); reg(i, 2, 2, W); shift(i, 2, AARCH64_MOD_LSL, 3); }},
      {"and x3, x4, x5, ror #7", named("and", {AARCH64_OPND_Rd, AARCH64_OPND_Rn, AARCH64_OPND_Rm_SFT}),
       [](aarch64_inst &i) { reg(i, 0, 3, X); reg(i, 1, 4, X); reg(i, 2, 5, X); shift(i, 2, AARCH64_MOD_ROR, 7); }},
      {"and x0, x1, #0xff00ff00ff00ff00", named("and", {AARCH64_OPND_Rd_SP, AARCH64_OPND_Rn, AARCH64_OPND_LIMM}),
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); imm(i, 2, int64_t(0xff00ff00ff00ff00ull)); }},
      {"lsl x0, x1, #1", op_row(AARCH64_OP_LSL_IMM),
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); imm(i, 2, 1); }},
      {"lsl w0, w1, #3", op_row(AARCH64_OP_LSL_IMM),
       [](aarch64_inst &i) { reg(i, 0, 0, W); reg(i, 1, 1, W); imm(i, 2, 3); }},
      {"asr w2, w3, #31", op_row(AARCH64_OP_ASR_IMM),
       [](aarch64_inst &i) { reg(i, 0, 2, W); reg(i, 1, 3, W); imm(i, 2, 31); }},
      {"lsr x2, x3, #5", op_row(AARCH64_OP_LSR_IMM),
       [](aarch64_inst &i) { reg(i, 0, 2, X); reg(i, 1, 3, X); imm(i, 2, 5); }},
      {"ubfx w0, w1, #4, #8", op_row(AARCH64_OP_UBFX),
       [](aarch64_inst &i) { reg(i, 0, 0, W); reg(i, 1, 1, W); imm(i, 2, 4); imm(i, 3, 8); }},
      {"sbfiz x0, x1, #4, #8", op_row(AARCH64_OP_SBFIZ),
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); imm(i, 2, 4); imm(i, 3, 8); }},
      {"bfc w0, #8, #4", op_row(AARCH64_OP_BFC), [](aarch64_inst &i) { reg(i, 0, 0, W); imm(i, 1, 8); imm(i, 2, 4); }},
      {"bfi x5, x6, #0, #64", op_row(AARCH64_OP_BFI),
       [](aarch64_inst &i) { reg(i, 0, 5, X); reg(i, 1, 6, X); imm(i, 2, 0); imm(i, 3, 64); }},
      {"cset w0, eq", op_row(AARCH64_OP_CSET),
       [](aarch64_inst &i) { reg(i, 0, 0, W); i.operands[1].cond = get_cond_from_value(0); }},
      {"csetm x7, hi", op_row(AARCH64_OP_CSETM),
       [](aarch64_inst &i) { reg(i, 0, 7, X); i.operands[1].cond = get_cond_from_value(8); }},
      {"cinc w0, w1, eq", op_row(AARCH64_OP_CINC),
       [](aarch64_inst &i) { reg(i, 0, 0, W); reg(i, 1, 1, W); i.operands[2].cond = get_cond_from_value(0); }},
      {"cneg x0, x1, lt", op_row(AARCH64_OP_CNEG),
       [](aarch64_inst &i) { reg(i, 0, 0, X); reg(i, 1, 1, X); i.operands[2].cond = get_cond_from_value(11); }},
      {"movn w0, #0", op_row(AARCH64_OP_MOV_IMM_WIDEN), [](aarch64_inst &i) { reg(i, 0, 0, W); imm(i, 1, -1); }},
      {"movn x0, #0x1234, lsl #32", op_row(AARCH64_OP_MOV_IMM_WIDEN),
       [](aarch64_inst &i) { reg(i, 0, 0, X); imm(i, 1, int64_t(~(uint64_t(0x1234) << 32))); }},
      {"movz x0, #1, lsl #16", op_row(AARCH64_OP_MOV_IMM_WIDE),
       [](aarch64_inst &i) { reg(i, 0, 0, X); imm(i, 1, 0x10000); }},
      {"orr w0, wzr, #0xff", op_row(AARCH64_OP_MOV_IMM_LOG), [](aarch64_inst &i) { reg(i, 0, 0, W); imm(i, 1, 0xff); }},
      {"orr sp, xzr, #0x5555555555555555", op_row(AARCH64_OP_MOV_IMM_LOG),
       [](aarch64_inst &i) { reg(i, 0, 31, SP); imm(i, 1, 0x5555555555555555ll); }},
      {"ror w0, w1, #3", op_row(AARCH64_OP_ROR_IMM),
       [](aarch64_inst &i) { reg(i, 0, 0, W); reg(i, 1, 1, W); imm(i, 2, 3); }},
      {"movk x3, #0xbeef, lsl #48", op_row(AARCH64_OP_MOVK),
       [](aarch64_inst &i) { reg(i, 0, 3, X); imm(i, 1, 0xbeef); shift(i, 1, AARCH64_MOD_LSL, 48); }},
      {"cmp x1, #4", named("cmp", {AARCH64_OPND_Rn_SP, AARCH64_OPND_AIMM}),
       [](aarch64_inst &i) { reg(i, 0, 1, X); imm(i, 1, 4); shift(i, 1, AARCH64_MOD_LSL, 0, false); }},
      {"ret", named("ret", {AARCH64_OPND_Rn}), [](aarch64_inst &i) { reg(i, 0, 30, X); }},
      {"ret x1", named("ret", {AARCH64_OPND_Rn}), [](aarch64_inst &i) { reg(i, 0, 1, X); }},
      {"tbnz x3, #40, #-8", named("tbnz", {AARCH64_OPND_Rt, AARCH64_OPND_BIT_NUM, AARCH64_OPND_ADDR_PCREL14}),
       [](aarch64_inst &i) { reg(i, 0, 3, X); imm(i, 1, 40); imm(i, 2, -8); }},
      {"b #-4", op_row(AARCH64_OP_B), [](aarch64_inst &i) { imm(i, 0, -4); }},
      {"adr x2, #-3", named("adr", {AARCH64_OPND_Rd, AARCH64_OPND_ADDR_PCREL21}),
       [](aarch64_inst &i) { reg(i, 0, 2, X); imm(i, 1, -3); }},
      {"ldp x0, x1, [sp, #-16]!", in_class("ldp", AARCH64_ICLASS_LDST_PAIR_INDEXED, AARCH64_OPND_Rt),
       [](aarch64_inst &i) {
         // The pair true, true selects the pre-indexed form with write-back; post-indexed cases
         // pass true, false. The offset is given in bytes and stored in units of the register
         // size, so -16 becomes -2.
         reg(i, 0, 0, X); reg(i, 1, 1, X); addr(i, 2, 31, -16, true, true);
       }},
      {"ldr x2, [x3, #32760]", op_row(AARCH64_OP_LDR_UOFF),
       [](aarch64_inst &i) { reg(i, 0, 2, X); addr(i, 1, 3, 32760); }},
      {"ldrb w2, [x3, x4, lsl #0]", named("ldrb", {AARCH64_OPND_Rt, AARCH64_OPND_ADDR_REGOFF}),
       [](aarch64_inst &i) { reg(i, 0, 2, W); addr(i, 1, 3, 0); i.operands[1].addr.offset.is_reg = 1;
         // addr sets up the base with an immediate offset of 0; turning it into a register offset
         // is done by hand through is_reg and regno.
         i.operands[1].addr.offset.regno = 4; shift(i, 1, AARCH64_MOD_LSL, 0);
         // For a byte access "lsl #0" and no shift at all give the same address but different
         // words: bit 12 is set just when the amount was written. The amount 0 cannot show this,
         // so the flag must.
         i.operands[1].shifter.amount_present = 1; }},
      {"ldr w2, [x3, w4, sxtw #2]", named("ldr", {AARCH64_OPND_Rt, AARCH64_OPND_ADDR_REGOFF}),
       [](aarch64_inst &i) { reg(i, 0, 2, W); addr(i, 1, 3, 0); i.operands[1].addr.offset.is_reg = 1;
         // The amount also takes a single bit, meaning either no shift or the access size; 2 is
         // the one nonzero amount that fits a four-byte load.
         i.operands[1].addr.offset.regno = 4; shift(i, 1, AARCH64_MOD_SXTW, 2); }},
      {"ldrsw x1, [x2], #-256", in_class("ldrsw", AARCH64_ICLASS_LDST_IMM9_INDEXED, AARCH64_OPND_Rt),
       [](aarch64_inst &i) { reg(i, 0, 1, X); addr(i, 1, 2, -256, true, false); }},
      {"ldraa x0, [x1, #-4096]!", named("ldraa", {AARCH64_OPND_Rt, AARCH64_OPND_ADDR_SIMM10}),
       [](aarch64_inst &i) { reg(i, 0, 0, X); addr(i, 1, 1, -4096, true, true); }},
      {"stg x1, [x2, #-4096]", in_class("stg", AARCH64_ICLASS_LDST_UNSCALED, AARCH64_OPND_Rt_SP),
       [](aarch64_inst &i) { reg(i, 0, 1, X); addr(i, 1, 2, -4096); }},
      {"msr pan, #1", named("msr", {AARCH64_OPND_PSTATEFIELD, AARCH64_OPND_UIMM4}),
       [](aarch64_inst &i) { i.operands[0].pstatefield = 0x04; imm(i, 1, 1); }},
      {"mrs x5, tpidr_el0", named("mrs", {AARCH64_OPND_Rt, AARCH64_OPND_SYSREG}),
       [](aarch64_inst &i) { reg(i, 0, 5, X); i.operands[1].sysreg.value = sysreg("tpidr_el0")->value; }},
      {"dsb ish", named("dsb", {AARCH64_OPND_BARRIER}),
       [](aarch64_inst &i) { i.operands[0].barrier = &aarch64_barrier_options[11]; }},
      {"prfm pstl2strm, [x1]", op_row(AARCH64_OP_PRFM_UOFF),
       [](aarch64_inst &i) { i.operands[0].prfop = &aarch64_prfops[19]; addr(i, 1, 1, 0); }},
      {"bti jc", named("bti", {AARCH64_OPND_BTI}), [](aarch64_inst &i) { i.operands[0].hint_option = &aarch64_hint_options[4]; }},
      {"ccmp w1, #31, #15, ne", named("ccmp", {AARCH64_OPND_Rn, AARCH64_OPND_CCMP_IMM, AARCH64_OPND_NZCV, AARCH64_OPND_COND}),
       [](aarch64_inst &i) { reg(i, 0, 1, W); imm(i, 1, 31); imm(i, 2, 15); i.operands[3].cond = get_cond_from_value(1); }},
      {"casp x2, x3, x4, x5, [x6]",
       named("casp", {AARCH64_OPND_Rs, AARCH64_OPND_PAIRREG, AARCH64_OPND_Rt, AARCH64_OPND_PAIRREG, AARCH64_OPND_ADDR_SIMPLE}),
       [](aarch64_inst &i) { reg(i, 0, 2, X); reg(i, 1, 3, X); reg(i, 2, 4, X); reg(i, 3, 5, X); addr(i, 4, 6, 0); }},
      {"fcvt h0, s1", op_row(AARCH64_OP_FCVT), [](aarch64_inst &i) { reg(i, 0, 0, S_H); reg(i, 1, 1, S_S); }},
      {"fcvt d3, h4", op_row(AARCH64_OP_FCVT), [](aarch64_inst &i) { reg(i, 0, 3, S_D); reg(i, 1, 4, S_H); }},
      {"scvtf d0, w1, #32", named("scvtf", {AARCH64_OPND_Fd, AARCH64_OPND_Rn, AARCH64_OPND_FBITS}),
       [](aarch64_inst &i) { reg(i, 0, 0, S_D); reg(i, 1, 1, W); imm(i, 2, 32); }},
      {"fmov d1, #-1.25", named("fmov", {AARCH64_OPND_Fd, AARCH64_OPND_FPIMM}),
       [](aarch64_inst &i) { reg(i, 0, 1, S_D); imm(i, 1, 0xf4); i.operands[1].imm.is_fp = 1; }},
      // AdvSIMD and SVE forms on rows of our own.
      {"dup v0.4s, v1.s[3]", local(&kDupElem), [](aarch64_inst &i) { reg(i, 0, 0, V4S); lane(i, 1, 1, 3, S_S); }},
      {"dup v2.16b, v3.b[15]", local(&kDupElem), [](aarch64_inst &i) { reg(i, 0, 2, V16B); lane(i, 1, 3, 15, S_B); }},
      {"mov v0.s[1], v1.s[3]", local(&kInsElem), [](aarch64_inst &i) { lane(i, 0, 0, 1, S_S); lane(i, 1, 1, 3, S_S); }},
      {"fmla v0.8h, v1.8h, v2.h[7]", local(&kFmlaH),
       [](aarch64_inst &i) { reg(i, 0, 0, V8H); reg(i, 1, 1, V8H); lane(i, 2, 2, 7, S_H); }},
      {"fmla v0.2d, v1.2d, v31.d[1]", local(&kFmlaSD),
       [](aarch64_inst &i) { reg(i, 0, 0, V2D); reg(i, 1, 1, V2D); lane(i, 2, 31, 1, S_D); }},
      {"fmla v0.2s, v1.2s, v2.s[3]", local(&kFmlaSD),
       [](aarch64_inst &i) { reg(i, 0, 0, V2S); reg(i, 1, 1, V2S); lane(i, 2, 2, 3, S_S); }},
      {"fcmla v0.4s, v1.4s, v2.s[1], #90", local(&kFcmlaElem),
       [](aarch64_inst &i) { reg(i, 0, 0, V4S); reg(i, 1, 1, V4S); lane(i, 2, 2, 1, S_S); imm(i, 3, 90); }},
      {"ld4 {v0.16b, v1.16b, v2.16b, v3.16b}, [x0]", local(&kLd4), [](aarch64_inst &i) { list(i, 0, 4, V16B); addr(i, 1, 0, 0); }},
      {"ld1 {v0.16b, v1.16b, v2.16b}, [x0]", local(&kLd1), [](aarch64_inst &i) { list(i, 0, 3, V16B); addr(i, 1, 0, 0); }},
      {"ld1 {v30.2d, v31.2d}, [sp]", local(&kLd1), [](aarch64_inst &i) { list(i, 30, 2, V2D); addr(i, 1, 31, 0); }},
      {"ld1 {v0.4s}, [x1], x2", local(&kLd1Post),
       [](aarch64_inst &i) { list(i, 0, 1, V4S); addr(i, 1, 1, 0, true, false); i.operands[1].addr.offset.is_reg = 1;
         // Register 2 goes into the same field that holds 31 in the immediate form of the next
         // case.
         i.operands[1].addr.offset.regno = 2; }},
      {"ld1 {v0.4s, v1.4s}, [x1], #32", local(&kLd1Post),
       [](aarch64_inst &i) { list(i, 0, 2, V4S); addr(i, 1, 1, 32, true, false); }},
      {"ld1 {v0.d}[1], [x0]", local(&kLd1Lane),
       [](aarch64_inst &i) { list(i, 0, 1, S_D); i.operands[0].reglist.has_index = 1; i.operands[0].reglist.index = 1;
         // The list still has one register; has_index is what turns it into a lane access. A D
         // lane has two possible numbers, so index 1 comes down to bit 30.
         addr(i, 1, 0, 0); }},
      {"ld1 {v5.h}[7], [x0]", local(&kLd1Lane),
       [](aarch64_inst &i) { list(i, 5, 1, S_H); i.operands[0].reglist.has_index = 1; i.operands[0].reglist.index = 7;
         // An H lane needs three index bits, and 7 sets each of them: bit 30, bit 12 and bit 11.
         addr(i, 1, 0, 0); }},
      {"shl v0.4s, v1.4s, #3", local(&kShl), [](aarch64_inst &i) { reg(i, 0, 0, V4S); reg(i, 1, 1, V4S); imm(i, 2, 3, V4S); }},
      {"shl v0.8b, v1.8b, #7", local(&kShl), [](aarch64_inst &i) { reg(i, 0, 0, V8B); reg(i, 1, 1, V8B); imm(i, 2, 7, V8B); }},
      {"sshr v0.2d, v1.2d, #1", local(&kSshr), [](aarch64_inst &i) { reg(i, 0, 0, V2D); reg(i, 1, 1, V2D); imm(i, 2, 1, V2D); }},
      {"movi v0.2d, #0xff00ff00ff00ff00", local(&kMovi64),
       [](aarch64_inst &i) { reg(i, 0, 0, V2D); imm(i, 1, int64_t(0xff00ff00ff00ff00ull)); }},
      {"movi v0.4s, #1, msl #16", local(&kMoviMsl),
       [](aarch64_inst &i) { reg(i, 0, 0, V4S); imm(i, 1, 1); shift(i, 1, AARCH64_MOD_MSL, 16); }},
      {"movi v3.4h, #0xab, lsl #8", local(&kMoviLsl16),
       [](aarch64_inst &i) { reg(i, 0, 3, V4H); imm(i, 1, 0xab); shift(i, 1, AARCH64_MOD_LSL, 8); }},
      {"add z0.h, z0.h, #256", local(&kSveAddImm),
       [](aarch64_inst &i) { reg(i, 0, 0, S_H); reg(i, 1, 0, S_H); imm(i, 2, 256); shift(i, 2, AARCH64_MOD_LSL, 0, false); }},
      {"add z1.s, z1.s, #3, lsl #8", local(&kSveAddImm),
       [](aarch64_inst &i) { reg(i, 0, 1, S_S); reg(i, 1, 1, S_S); imm(i, 2, 3); shift(i, 2, AARCH64_MOD_LSL, 8); }},
      {"fadd z0.s, p0/m, z0.s, #0.5", local(&kSveFaddImm),
       [](aarch64_inst &i) { reg(i, 0, 0, S_S); reg(i, 1, 0, P_M); reg(i, 2, 0, S_S); imm(i, 3, 0x3f000000); }},
      {"fadd z2.d, p7/m, z2.d, #1.0", local(&kSveFaddImm),
       [](aarch64_inst &i) { reg(i, 0, 2, S_D); reg(i, 1, 7, P_M); reg(i, 2, 2, S_D); imm(i, 3, 0x3f800000); }},
      {"lsr z0.b, z1.b, #8", local(&kSveLsrImm), [](aarch64_inst &i) { reg(i, 0, 0, S_B); reg(i, 1, 1, S_B); imm(i, 2, 8); }},
      {"lsl z0.d, z1.d, #63", local(&kSveLslImm), [](aarch64_inst &i) { reg(i, 0, 0, S_D); reg(i, 1, 1, S_D); imm(i, 2, 63); }},
  };
}

// Encodes every case first and then runs the reference once over all the texts. lines and words
// grow together, so position i in both, and in the reference's answer, is the same case.
TEST(EngineEncode, WordsMatchTheReference) {
  const std::vector<Case> all = cases();
  std::vector<std::string> lines;
  std::vector<uint32_t> words;
  for (const Case &c : all) {
    const aarch64_opcode *row = c.row();
    ASSERT_NE(row, nullptr) << c.text << ": no such row";
    // A new instruction for each case, so that no operand value set by one setup can reach the
    // next.
    aarch64_inst inst = make_inst(row);
    c.setup(inst);
    aarch64_operand_error err{};
    aarch64_instr_sequence seq{};
    // A nonzero start value shows whether the encoder replaces the whole word: bits left over from
    // it would differ from the reference. A case for ldpsw would need more care, since its check
    // reads the incoming word.
    uint32_t word = 0xdeadbeef;
    ASSERT_TRUE(aarch64_opcode_encode(row, &inst, &word, nullptr, &err, &seq))
        << c.text << ": " << (err.error ? err.error : "(no message)") << " kind " << err.kind << " at " << err.index;
    lines.push_back(c.text);
    words.push_back(word);
  }
  // The attributes apply to all lines of the run. A case that needs a further extension must have
  // it added here, or the reference refuses its line.
  const auto ref = engine_test::llvm_mc_words(lines, std::string(engine_test::kBaseAttrs) + ",+v8.5a");
  // A missing or extra answer would shift every later comparison, so the test stops before pairing
  // them.
  ASSERT_EQ(ref.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // A refused text counts as a failure, not as a case to skip, and the check must come before
    // the value is read.
    ASSERT_TRUE(ref[i].has_value()) << lines[i] << ": refused by the reference";
    // Expected rather than asserted, so one run lists every word that differs.
    EXPECT_EQ(words[i], *ref[i]) << lines[i] << std::hex << ": ours 0x" << words[i] << ", reference 0x" << *ref[i];
  }
}

// Checks two words against fixed values, with no reference run, and looks at what the encoder
// hands back besides the word.
TEST(EngineEncode, WorkedExamplesAndFieldDetails) {
  const aarch64_opcode *add = aarch64_get_opcode(AARCH64_OP_ADD_IMM);
  aarch64_inst inst = make_inst(add);
  reg(inst, 0, 0, X);
  reg(inst, 1, 1, X);
  imm(inst, 2, 1);
  shift(inst, 2, AARCH64_MOD_LSL, 12);
  uint32_t word = 0;
  aarch64_instr_sequence seq{};
  ASSERT_TRUE(aarch64_opcode_encode(add, &inst, &word, nullptr, nullptr, &seq));
  // 0x91000000 is the 64-bit add; the shift by 12 adds 0x400000, the immediate 1 adds 0x400 and
  // source register 1 adds 0x20.
  EXPECT_EQ(word, 0x91400420u);

  const aarch64_opcode *lsl = aarch64_get_opcode(AARCH64_OP_LSL_IMM);
  inst = make_inst(lsl);
  reg(inst, 0, 0, X);
  reg(inst, 1, 1, X);
  imm(inst, 2, 1);
  // One slot for each of the six operand positions an instruction can have.
  aarch64_opnd_qualifier quals[6];
  ASSERT_TRUE(aarch64_opcode_encode(lsl, &inst, &word, quals, nullptr, &seq));
  // The left shift by 1 is encoded as UBFM with a rotation of 64 - 1 = 63 and a top bit of 63 - 1
  // = 62, which fill bits 21 to 16 and 15 to 10.
  EXPECT_EQ(word, 0xd37ff820u);
  // The qualifier output holds the alias's own operands.
  EXPECT_EQ(quals[0], X);
  // The range 0 to 63 goes with the X registers and is that of the alias's shift amount.
  EXPECT_EQ(quals[2], AARCH64_OPND_QLF_imm_0_63);
  // The caller's record is left as it was.
  EXPECT_EQ(inst.opcode, lsl);
  // UBFM has 63 in this position, so finding 1 shows that the conversion did not write to the
  // caller's instruction.
  EXPECT_EQ(inst.operands[2].imm.value, 1);
  // UBFM has a fourth operand that lsl lacks; it must not appear here either.
  EXPECT_EQ(inst.operands[3].type, AARCH64_OPND_NIL);
}

// Positions after a row's last operand may still hold the types of a row
// tried before; only the row's own positions count.
TEST(EngineEncode, StaleTypesAfterTheLastOperandAreIgnored) {
  const aarch64_opcode *ubfm = find_row("ubfm", {AARCH64_OPND_Rd, AARCH64_OPND_Rn, AARCH64_OPND_IMMR, AARCH64_OPND_IMMS});
  const aarch64_opcode *movz = aarch64_get_opcode(AARCH64_OP_MOVZ);
  ASSERT_TRUE(ubfm && movz);
  aarch64_inst inst = make_inst(ubfm);
  aarch64_replace_opcode(&inst, movz);
  // Confirms the starting point: movz has two operands, and replacing the row left the fourth type
  // from ubfm in place. If it were cleared, the rest of the test would pass without showing
  // anything.
  ASSERT_EQ(inst.operands[3].type, AARCH64_OPND_IMMS);
  reg(inst, 0, 1, X);
  imm(inst, 1, 0x1234);
  shift(inst, 1, AARCH64_MOD_LSL, 16);
  uint32_t word = 0;
  aarch64_instr_sequence seq{};
  ASSERT_TRUE(aarch64_opcode_encode(movz, &inst, &word, nullptr, nullptr, &seq));
  // 0xd2800000 plus 0x200000 for the shift by 16, 0x1234 moved up five bits (0x24680) and register
  // 1.
  EXPECT_EQ(word, 0xd2a24681u);  // movz x1, #0x1234, lsl #16
}

// Covers two ways to fail, an operand check and the pair verifier, and requires in both that the
// output word keeps the value it had before the call.
TEST(EngineEncode, FailuresLeaveTheWordAlone) {
  aarch64_instr_sequence seq{};
  // A failing check.
  const aarch64_opcode *movz = aarch64_get_opcode(AARCH64_OP_MOVZ);
  aarch64_inst inst = make_inst(movz);
  reg(inst, 0, 0, W);
  imm(inst, 1, 1);
  // A W register has two 16-bit halves, so the shift can be 0 or 16; 32 is valid just for X.
  shift(inst, 1, AARCH64_MOD_LSL, 32);
  uint32_t word = 0x12345678;
  aarch64_operand_error err{};
  EXPECT_FALSE(aarch64_opcode_encode(movz, &inst, &word, nullptr, &err, &seq));
  EXPECT_EQ(word, 0x12345678u);
  EXPECT_EQ(err.kind, AARCH64_OPERR_OUT_OF_RANGE);

  // The pair verifier judges the output word as the caller hands it over:
  // over a cleared word LDPSW x3, x3 encodes (the assembler warns about it
  // itself); over a word that is an undefined LDPSW the encoding fails and
  // the word stays.
  const aarch64_opcode *ldpsw =
      find_row("ldpsw", {AARCH64_OPND_Rt, AARCH64_OPND_Rt2, AARCH64_OPND_ADDR_SIMM7});
  ASSERT_TRUE(ldpsw);
  inst = make_inst(ldpsw);
  reg(inst, 0, 3, X);
  reg(inst, 1, 3, X);
  // The offset is stored in units of four bytes, so 8 becomes 2 at bit 15, the 0x10000 in the word
  // expected below.
  addr(inst, 2, 1, 8);
  // Clearing is required: the word still holds the pattern from the first half, and the verifier
  // reads it.
  word = 0;
  ASSERT_TRUE(aarch64_opcode_encode(ldpsw, &inst, &word, nullptr, nullptr, &seq));
  EXPECT_EQ(word, 0x69410c23u);
  // The instruction is the same one that has just been encoded; the start value alone makes this
  // call fail. In it the base register is also one of the two loaded registers.
  word = 0x69400c63;  // ldpsw x3, x3, [x3]
  EXPECT_FALSE(aarch64_opcode_encode(ldpsw, &inst, &word, nullptr, nullptr, &seq));
  EXPECT_EQ(word, 0x69400c63u);
}

// Accessing a system register in a direction it does not permit is a note, not an error: the call
// succeeds and the word is written, while the error record carries a message marked non-fatal.
// Callers therefore cannot judge by the return value alone.
TEST(EngineEncode, SystemRegisterAccessNotes) {
  aarch64_instr_sequence seq{};
  struct Case {
    const char *what;
    const char *mnemonic;
    const char *reg;
    // Null means that no note is expected.
    const char *note;
  };
  const Case cases[] = {
      {"msr to a read-only register", "msr", "midr_el1", "specified register cannot be written to"},
      {"mrs from a write-only register", "mrs", "oslar_el1", "specified register cannot be read from"},
      {"mrs from a read-only register", "mrs", "midr_el1", nullptr},
      {"msr to a plain register", "msr", "tpidr_el0", nullptr},
  };
  for (const Case &c : cases) {
    const bool write = !std::strcmp(c.mnemonic, "msr");
    const aarch64_opcode *row = write ? find_row("msr", {AARCH64_OPND_SYSREG, AARCH64_OPND_Rt})
                                      : find_row("mrs", {AARCH64_OPND_Rt, AARCH64_OPND_SYSREG});
    ASSERT_TRUE(row);
    aarch64_inst inst = make_inst(row);
    // Position of the system register: first for msr, second for mrs. The note must name the same
    // position.
    const int r = write ? 0 : 1;
    inst.operands[r].sysreg.value = sysreg(c.reg)->value;
    // The flags are copied along with the value, unlike in the tpidr_el0 case of cases(), because
    // the notes are about which accesses a register permits.
    inst.operands[r].sysreg.flags = sysreg(c.reg)->flags;
    // Declared inside the loop so that a note from one case cannot be mistaken for one in the
    // next.
    aarch64_operand_error err{};
    uint32_t word = 0;
    ASSERT_TRUE(aarch64_opcode_encode(row, &inst, &word, nullptr, &err, &seq)) << c.what;
    // The general register is not set by this test, so no exact word is expected, just proof that
    // one was written over the initial 0.
    EXPECT_NE(word, 0u) << c.what;
    if (!c.note) {
      EXPECT_EQ(err.kind, AARCH64_OPERR_NIL) << c.what;
      continue;
    }
    EXPECT_EQ(err.kind, AARCH64_OPERR_SYNTAX) << c.what;
    EXPECT_EQ(err.index, r) << c.what;
    EXPECT_TRUE(err.non_fatal) << c.what;
    EXPECT_STREQ(err.error, c.note) << c.what;
  }
}

}  // namespace
