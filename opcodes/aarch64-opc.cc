// Accessors over the AArch64 opcode, operand, qualifier and named tables,
// and qualifier matching: which of a row's qualifier sequences fits the
// operands of an instruction, and which operand decides the size:Q bits.
#include "opcodes/aarch64-opc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// Packs and unpacks instruction bit fields, looks up rows of the constant opcode, operand,
// qualifier and name tables, and picks the qualifier sequence that suits an instruction's
// operands. The lookups index tables directly by enum value, so an enum and its table must stay in
// the same order. Matching needs a record whose opcode is already set: the opcode gives the
// operand count, and the qualifiers noted so far are tested against the candidate sequences in
// turn. The verifiers at the end inspect a whole instruction word. A failed consistency check ends
// in this function, which reports to stderr and aborts, so nothing after it runs.
void opcodes_internal_error(const char *file, int line, const char *what) {
  std::fprintf(stderr, "%s:%d: internal error in the opcode library: %s\n", file, line, what);
  std::abort();
}

// ---------------------------------------------------------------------------
// Fields.
// ---------------------------------------------------------------------------
void insert_field_2(const aarch64_field *field, uint32_t *code, uint64_t value, uint32_t mask) {
  // Width 32 is refused because 1u << 32 in the next line would be undefined. The field must also
  // end inside the word: lsb 30 with width 2 passes, lsb 31 with width 2 does not.
  opcodes_assert(field->width >= 1 && field->width < 32 && field->lsb >= 0 && field->lsb + field->width <= 32);
  uint32_t v = uint32_t(value) & ((1u << field->width) - 1);
  v <<= field->lsb;
  // The value gives way to the opcode's fixed bits. Since the OR below can set bits but not clear
  // them, the field has to be zero in the word beforehand.
  v &= ~mask;
  *code |= v;
}

uint32_t extract_field_2(const aarch64_field *field, uint32_t code, uint32_t mask) {
  opcodes_assert(field->width >= 1 && field->width <= 32 && field->lsb >= 0 && field->lsb + field->width <= 32);
  code &= ~mask;
  // Working in 64 bits keeps the mask shift defined for a full 32-bit field. With lsb 5 and width
  // 5, code 0x3e0 gives 0x1f.
  uint64_t v = uint64_t(code) >> field->lsb;
  return uint32_t(v & ((uint64_t(1) << field->width) - 1));
}

// Joins up to five fields into one number, the first one listed being the most significant. n must
// equal the number of kinds passed, since va_arg cannot notice a missing one.
uint32_t extract_fields(uint32_t code, uint32_t mask, unsigned n, ...) {
  opcodes_assert(n <= 5);
  va_list ap;
  va_start(ap, n);
  uint32_t value = 0;
  for (unsigned i = 0; i < n; ++i) {
    auto kind = aarch64_field_kind(va_arg(ap, unsigned));
    const aarch64_field &f = fields[kind];
    // Shifting makes room for the next field: a 1-bit field holding 1, then a 2-bit field holding
    // 2, give (1 << 2) | 2 = 6.
    value = (value << f.width) | extract_field(kind, code, mask);
  }
  va_end(ap);
  return value;
}

// The first FLD_NIL ends the sum, so a row must list its fields without gaps.
int get_operand_fields_width(const aarch64_operand *operand) {
  int width = 0;
  for (aarch64_field_kind kind : operand->fields) {
    if (kind == FLD_NIL) break;
    width += fields[kind].width;
  }
  opcodes_assert(width > 0 && width < 32);
  return width;
}

int get_logsz(unsigned size) {
  switch (size) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
  }
  opcodes_internal_error(__FILE__, __LINE__, "element size without a base-2 logarithm");
}

// ---------------------------------------------------------------------------
// Opcode table accessors.
// ---------------------------------------------------------------------------
const aarch64_opcode *aarch64_get_opcode(aarch64_op op) {
  // op_enum_table turns the operation into a row index of the opcode table, so moving rows means
  // updating both tables.
  opcodes_assert(int(op) < AARCH64_OP_COUNT);
  return &aarch64_opcode_table[op_enum_table[op]];
}

// A row that uses all its slots has no NIL terminator, hence the bound check before the read.
int aarch64_num_of_operands(const aarch64_opcode *opcode) {
  int i = 0;
  while (i < AARCH64_MAX_OPND_NUM && opcode->operands[i] != AARCH64_OPND_NIL) ++i;
  return i;
}

// Returns the old row so that a caller can switch back. Types are rewritten up to and including
// the first NIL; later slots keep their old type, and register numbers, values and qualifiers are
// not touched.
const aarch64_opcode *aarch64_replace_opcode(aarch64_inst *inst, const aarch64_opcode *opcode) {
  const aarch64_opcode *old = inst->opcode;
  inst->opcode = opcode;
  for (int i = 0; i < AARCH64_MAX_OPND_NUM; ++i) {
    inst->operands[i].type = opcode->operands[i];
    if (opcode->operands[i] == AARCH64_OPND_NIL) break;
  }
  return old;
}

// NIL ends the search before the comparison, so asking for AARCH64_OPND_NIL gives -1, like an
// operand that is not in the list.
int aarch64_operand_index(const aarch64_opnd *operands, aarch64_opnd operand) {
  for (int i = 0; i < AARCH64_MAX_OPND_NUM; ++i) {
    if (operands[i] == AARCH64_OPND_NIL) break;
    if (operands[i] == operand) return i;
  }
  return -1;
}

// Judges by operand types alone: the row is destructive when the type of operand 0 turns up again
// among the later ones. The register numbers of an actual instruction play no part.
bool aarch64_is_destructive_by_operands(const aarch64_opcode *opcode) {
  aarch64_opnd first = opcode->operands[0];
  if (first == AARCH64_OPND_NIL) return false;
  for (int i = 1; i < AARCH64_MAX_OPND_NUM && opcode->operands[i] != AARCH64_OPND_NIL; ++i)
    if (opcode->operands[i] == first) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Operand and qualifier accessors.
// ---------------------------------------------------------------------------
aarch64_operand_class aarch64_get_operand_class(aarch64_opnd type) {
  return get_operand_from_code(type)->op_class;
}

const char *aarch64_get_operand_name(aarch64_opnd type) { return get_operand_from_code(type)->name; }

const char *aarch64_get_operand_desc(aarch64_opnd type) { return get_operand_from_code(type)->desc; }

const char *aarch64_get_qualifier_name(aarch64_opnd_qualifier qualifier) { return qualifier_data(qualifier).desc; }

unsigned char aarch64_get_qualifier_esize(aarch64_opnd_qualifier qualifier) {
  // For value-range qualifiers data0 is a lower bound instead, so this check keeps a bound from
  // being taken for an element size.
  opcodes_assert(qualifier_data(qualifier).kind == AARCH64_QLF_KIND_OPND_VARIANT);
  return static_cast<unsigned char>(qualifier_data(qualifier).data0 & 0xff);
}

unsigned char aarch64_get_qualifier_nelem(aarch64_opnd_qualifier qualifier) {
  opcodes_assert(qualifier_data(qualifier).kind == AARCH64_QLF_KIND_OPND_VARIANT);
  return static_cast<unsigned char>(qualifier_data(qualifier).data1 & 0xff);
}

int aarch64_get_qualifier_standard_value(aarch64_opnd_qualifier qualifier) {
  opcodes_assert(qualifier_data(qualifier).kind == AARCH64_QLF_KIND_OPND_VARIANT);
  return qualifier_data(qualifier).data2;
}

// Number 31 can mean SP or ZR, so the row has to be asked as well. This test and
// aarch64_zero_register_p differ just in the maybe-SP flag and cannot both hold.
bool aarch64_stack_pointer_p(const aarch64_opnd_info *operand) {
  const aarch64_operand *row = get_operand_from_code(operand->type);
  return row->op_class == AARCH64_OPND_CLASS_INT_REG && operand_maybe_stack_pointer(row) &&
         operand->reg.regno == 31;
}

bool aarch64_zero_register_p(const aarch64_opnd_info *operand) {
  const aarch64_operand *row = get_operand_from_code(operand->type);
  return row->op_class == AARCH64_OPND_CLASS_INT_REG && !operand_maybe_stack_pointer(row) &&
         operand->reg.regno == 31;
}

// ---------------------------------------------------------------------------
// Named tables.
// ---------------------------------------------------------------------------
const aarch64_cond *get_cond_from_value(uint32_t value) {
  opcodes_assert(value < 16);
  return &aarch64_conds[value];
}

// Conditions that differ in bit 0 are opposites, so 0 (eq) gives 1 (ne). Values 14 and 15 swap
// with each other, though both mean always.
const aarch64_cond *get_inverted_cond(const aarch64_cond *cond) { return &aarch64_conds[cond->value ^ 0x1]; }

// The kind is the row's distance from the table start, so desc must point into
// aarch64_operand_modifiers itself, not at a copy.
aarch64_modifier_kind aarch64_get_operand_modifier(const aarch64_name_value_pair *desc) {
  return aarch64_modifier_kind(desc - aarch64_operand_modifiers);
}

uint32_t aarch64_get_operand_modifier_value(aarch64_modifier_kind kind) {
  return aarch64_operand_modifiers[kind].value;
}

// Extends count up from UXTB and shifts count down from LSL, so this relies on the enum order. For
// a shift, value 0 gives LSL and 1 the kind just before it.
aarch64_modifier_kind aarch64_get_operand_modifier_from_value(uint32_t value, bool extend_p) {
  if (extend_p) return aarch64_modifier_kind(AARCH64_MOD_UXTB + value);
  return aarch64_modifier_kind(AARCH64_MOD_LSL - value);
}

bool aarch64_extend_operator_p(aarch64_modifier_kind kind) {
  return kind >= AARCH64_MOD_UXTB && kind <= AARCH64_MOD_SXTX;
}

bool aarch64_shift_operator_p(aarch64_modifier_kind kind) {
  return kind >= AARCH64_MOD_ROR && kind <= AARCH64_MOD_LSL;
}

bool aarch64_sys_reg_deprecated_p(const aarch64_sys_reg *reg) {
  return (reg->flags & AARCH64_SYSREG_F_DEPRECATED) != 0;
}

// A register flagged ARCHEXT needs each bit of its feature set present; one missing bit makes the
// comparison fail.
bool aarch64_sys_reg_supported_p(aarch64_feature_set features, const aarch64_sys_reg *reg) {
  if (!(reg->flags & AARCH64_SYSREG_F_ARCHEXT)) return true;
  return (features & reg->features) == reg->features;
}

bool aarch64_pstatefield_supported_p(aarch64_feature_set features, const aarch64_sys_reg *reg) {
  return aarch64_sys_reg_supported_p(features, reg);
}

bool aarch64_sys_ins_reg_has_xt(const aarch64_sys_ins_reg *reg) {
  return (reg->flags & AARCH64_SYSREG_F_HASXT) != 0;
}

namespace {
// Builds the encoding with op0 fixed at 1 in bit 14. The arguments 3, 7, 12, 1 give 0x4000 +
// 0x1800 + 0x380 + 0x60 + 1 = 0x5be1.
constexpr uint32_t sys_ins_value(unsigned op1, unsigned crn, unsigned crm, unsigned op2) {
  return (1u << 14) | (op1 << 11) | (crn << 7) | (crm << 3) | op2;
}
}  // namespace

// The feature is worked out from the encoding, not read from the row, so a newly flagged operation
// outside the groups below needs its own case to be tied to a feature.
bool aarch64_sys_ins_reg_supported_p(aarch64_feature_set features, const aarch64_sys_ins_reg *reg) {
  if (!(reg->flags & AARCH64_SYSREG_F_ARCHEXT)) return true;
  auto has = [features](aarch64_feature_set need) { return (features & need) == need; };
  const uint32_t v = reg->value;
  // DC CVAP and DC CVADP.
  if (v == sys_ins_value(3, 7, 12, 1)) return has(AARCH64_FEATURE_V8_2);
  if (v == sys_ins_value(3, 7, 13, 1)) return has(AARCH64_FEATURE_CVADP);
  // The memory-tagging DC operations.
  switch (v) {
    case sys_ins_value(3, 7, 4, 3):   // gva
    case sys_ins_value(3, 7, 4, 4):   // gzva
    case sys_ins_value(0, 7, 6, 3):   // igvac
    case sys_ins_value(0, 7, 6, 4):   // igsw
    case sys_ins_value(0, 7, 6, 5):   // igdvac
    case sys_ins_value(0, 7, 6, 6):   // igdsw
    case sys_ins_value(3, 7, 10, 3):  // cgvac
    case sys_ins_value(3, 7, 10, 5):  // cgdvac
    case sys_ins_value(0, 7, 10, 4):  // cgsw
    case sys_ins_value(0, 7, 10, 6):  // cgdsw
    case sys_ins_value(3, 7, 12, 3):  // cgvap
    case sys_ins_value(3, 7, 12, 5):  // cgdvap
    case sys_ins_value(3, 7, 13, 3):  // cgvadp
    case sys_ins_value(3, 7, 13, 5):  // cgdvadp
    case sys_ins_value(3, 7, 14, 3):  // cigvac
    case sys_ins_value(3, 7, 14, 5):  // cigdvac
    case sys_ins_value(0, 7, 14, 4):  // cigsw
    case sys_ins_value(0, 7, 14, 6):  // cigdsw
      return has(AARCH64_FEATURE_MEMTAG);
    // AT S1E1RP and S1E1WP.
    case sys_ins_value(0, 7, 9, 0):
    case sys_ins_value(0, 7, 9, 1):
      return has(AARCH64_FEATURE_V8_2);
    // The prediction-restriction operation RCTX.
    case sys_ins_value(3, 7, 3, 0):
      return has(AARCH64_FEATURE_PREDRES);
    default:
      break;
  }
  // Every TLBI operation that needs an extension is an ARMv8.4 one.
  if (((v >> 7) & 0xf) == 8) return has(AARCH64_FEATURE_V8_4);
  return true;
}

// ---------------------------------------------------------------------------
// Qualifier matching.
// ---------------------------------------------------------------------------
namespace {
bool empty_qualifier_sequence_p(const aarch64_opnd_qualifier *seq) {
  for (int i = 0; i < AARCH64_MAX_OPND_NUM; ++i)
    if (seq[i] != AARCH64_OPND_QLF_NIL) return false;
  return true;
}

// Does the operand's qualifier fit the sequence's?  A register written as
// SP on an SP-capable operand may be noted with the general width.
bool operand_qualifier_fits(const aarch64_opnd_info *opnd, aarch64_opnd_qualifier want) {
  aarch64_opnd_qualifier have = opnd->qualifier;
  // NIL means nothing has been noted yet for the operand, so it fits whatever the sequence asks.
  if (have == AARCH64_OPND_QLF_NIL || have == want) return true;
  if ((have == AARCH64_OPND_QLF_W && want == AARCH64_OPND_QLF_WSP) ||
      (have == AARCH64_OPND_QLF_X && want == AARCH64_OPND_QLF_SP))
    return aarch64_stack_pointer_p(opnd);
  // This direction is looser: a noted WSP or SP fits W or X on an SP-capable operand whatever the
  // register number.
  if ((have == AARCH64_OPND_QLF_WSP && want == AARCH64_OPND_QLF_W) ||
      (have == AARCH64_OPND_QLF_SP && want == AARCH64_OPND_QLF_X))
    return operand_maybe_stack_pointer(get_operand_from_code(opnd->type));
  return false;
}
}  // namespace

// Sequences are tried in table order and the first fit wins, so their order within a row matters.
// The record itself is not changed; the caller gets the chosen qualifiers through ret.
int aarch64_find_best_match(const aarch64_inst *inst, const aarch64_opnd_qualifier_seq_t *qualifiers_list,
                            int stop_at, aarch64_opnd_qualifier *ret) {
  const int num_opnds = aarch64_num_of_operands(inst->opcode);
  // Without operands the call succeeds and leaves ret unwritten.
  if (num_opnds == 0) return 1;
  // A negative or too large stop_at means all operands: with three of them, -1 becomes 2.
  if (stop_at < 0 || stop_at >= num_opnds) stop_at = num_opnds - 1;

  for (int i = 0; i < AARCH64_MAX_QLF_SEQ_NUM; ++i) {
    const aarch64_opnd_qualifier *seq = qualifiers_list[i];
    if (empty_qualifier_sequence_p(seq)) {
      // An all-NIL sequence in first place means the opcode takes no qualifiers, which is a match.
      // Further on it marks the end of the list, so nothing has fitted.
      if (i != 0) return 0;
      for (int j = 0; j < AARCH64_MAX_OPND_NUM; ++j) ret[j] = AARCH64_OPND_QLF_NIL;
      return 1;
    }
    bool fits = true;
    for (int j = 0; j <= stop_at && j < num_opnds; ++j) {
      if (!operand_qualifier_fits(&inst->operands[j], seq[j])) {
        fits = false;
        break;
      }
    }
    if (fits) {
      for (int j = 0; j < AARCH64_MAX_OPND_NUM; ++j) ret[j] = j <= stop_at ? seq[j] : AARCH64_OPND_QLF_NIL;
      return 1;
    }
  }
  return 0;
}

// Gives the qualifier of operand idx once that of operand known_idx is known. If no sequence or
// more than one holds known_qlf there, the answer is NIL.
aarch64_opnd_qualifier aarch64_get_expected_qualifier(const aarch64_opnd_qualifier_seq_t *qseq_list, int idx,
                                                      aarch64_opnd_qualifier known_qlf, int known_idx) {
  if (known_qlf == AARCH64_OPND_QLF_NIL) {
    opcodes_assert(qseq_list[0][known_idx] == AARCH64_OPND_QLF_NIL);
    return qseq_list[0][idx];
  }
  int saw = -1;
  for (int i = 0; i < AARCH64_MAX_QLF_SEQ_NUM; ++i) {
    if (qseq_list[i][known_idx] == known_qlf) {
      if (saw != -1) return AARCH64_OPND_QLF_NIL;
      saw = i;
    }
  }
  return saw == -1 ? AARCH64_OPND_QLF_NIL : qseq_list[saw][idx];
}

// Reads the row's shape from its first sequence alone, so the other sequences must share that
// shape. The first test that holds decides.
int aarch64_select_operand_for_sizeq_field_coding(const aarch64_opcode *opcode) {
  const aarch64_opnd_qualifier *q = opcode->qualifiers_list[0];
  auto esize = [](aarch64_opnd_qualifier ql) { return unsigned(aarch64_get_qualifier_esize(ql)); };
  if (vector_qualifier_p(q[0]) && q[0] == q[1] && vector_qualifier_p(q[2]) && esize(q[2]) == esize(q[0]))
    return 0;
  // The result elements are twice as wide as the source's, as in 8h from 8b, so the narrow operand
  // 1 is chosen.
  if (vector_qualifier_p(q[0]) && vector_qualifier_p(q[1]) && esize(q[0]) != 0 && esize(q[0]) == 2 * esize(q[1]))
    return 1;
  // Here the first source is wide too, as in 8h, 8h, 8b, which leaves operand 2 as the narrow one.
  if (vector_qualifier_p(q[0]) && q[0] == q[1] && vector_qualifier_p(q[2]) && esize(q[0]) != 0 &&
      esize(q[0]) == 2 * esize(q[2]))
    return 2;
  // A scalar result made from a whole vector does not show the arrangement, so the source has to.
  if (fp_qualifier_p(q[0]) && vector_qualifier_p(q[1]) && q[2] == AARCH64_OPND_QLF_NIL) return 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Verifiers named by opcode rows.
// ---------------------------------------------------------------------------
aarch64_err_type verify_ldpsw(const aarch64_inst *, uint32_t insn, uint64_t, bool, aarch64_operand_error *,
                              aarch64_instr_sequence *) {
  const uint32_t t = insn & 0x1f;
  const uint32_t n = (insn >> 5) & 0x1f;
  const uint32_t t2 = (insn >> 10) & 0x1f;
  const bool writeback = (insn >> 23) & 1;
  const bool load = (insn >> 22) & 1;
  // An updated base that is also a transfer register would receive two values. Number 31 is exempt
  // because it is SP as a base but ZR as a transfer register.
  if (writeback && (n == t || n == t2) && n != 31) return AARCH64_ERR_UND;
  // Loading two values into one register is refused, while storing one register twice is fine.
  if (load && t == t2) return AARCH64_ERR_UND;
  return AARCH64_ERR_OK;
}

aarch64_err_type verify_elem_sd(const aarch64_inst *inst, uint32_t insn, uint64_t, bool encoding,
                                aarch64_operand_error *, aarch64_instr_sequence *) {
  opcodes_assert(inst->opcode->operands[2] == AARCH64_OPND_Em);
  const uint32_t word = encoding ? inst->value : insn;
  opcodes_assert(word != 0);
  const uint32_t sz = extract_field(FLD_sz, word, 0);
  const uint32_t l = extract_field(FLD_L, word, 0);
  // With sz set the elements are 64 bits wide and a vector holds two, so one index bit is enough
  // and L must be clear.
  return sz && l ? AARCH64_ERR_UND : AARCH64_ERR_OK;
}
