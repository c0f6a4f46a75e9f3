// Operand parsing of the AArch64 target: reads the operand text of one
// instruction statement for one candidate opcode template into the
// instruction record `inst` (registers, qualifiers, immediates, addresses,
// shifts, system registers) with at most one relocation request.
//
// The parser decides only what the syntax decides; ranges and qualifier
// sequences are the encoder's business.  Each failure is recorded with a
// kind (recoverable < syntax < fatal syntax) so that the statement's report
// can pick the template whose error describes the mismatch best.
#include <cctype>
#include <cinttypes>
#include <cstring>

#include "kiv/config/atof_ieee.h"
#include "kiv/config/tc-aarch64-target.h"
#include "kiv/config/tc-aarch64.h"
#include "kiv/hash.h"
#include "kiv/read.h"
#include "kiv/symbols.h"

// Matches the operand text of one statement against one opcode template, from left to right.
// parse_operands picks a reader by operand kind; the readers take the text cursor by address, fill
// the operand's entry in `inst`, and put a value that is not yet known into inst.reloc for a
// fix-up. Errors collect in inst.parsing_error, and a failed operand may still be replaced by its
// default when it is optional and was left out. parse_operands clears only that error, so the rest
// of `inst` must arrive reset for each template, or flags such as addr.preind from an earlier try
// would decide the parse.
aarch64_instruction inst;

namespace {
// Set while the target reads an operand expression, so that md_operand
// turns what the core cannot read into an illegal expression.
bool in_my_get_expression_p;
}  // namespace

// ---- Error recording ----

void set_error(aarch64_operand_error_kind kind, const char* error) {
  // Replaces whatever was recorded before, kind included. The text is kept as a pointer, so it
  // must outlive the statement; the callers here pass literals or a static buffer.
  inst.parsing_error.kind = kind;
  inst.parsing_error.error = error;
}
void set_syntax_error(const char* error) { set_error(AARCH64_OPERR_SYNTAX, error); }
void set_fatal_syntax_error(const char* error) { set_error(AARCH64_OPERR_FATAL_SYNTAX, error); }
void set_recoverable_error(const char* error) { set_error(AARCH64_OPERR_RECOVERABLE, error); }
// Marks a failure that has no text of its own. error_p looks at the kind and not at the message,
// so this still counts as an error.
void set_default_error() { set_syntax_error(nullptr); }
void clear_error() { set_error(AARCH64_OPERR_NIL, nullptr); }
bool error_p() { return inst.parsing_error.kind != AARCH64_OPERR_NIL; }

// Keeps an error that is already recorded, since the first one was found nearest to the cause.
void first_error(const char* error) {
  if (!error_p()) set_syntax_error(error);
}

void first_error_fmt(const char* format, ...) {
  // The message must outlive this call: the report prints it later.
  static char buffer[100];
  // Tested before formatting, so a recorded message that lives in this same buffer is not
  // overwritten.
  if (error_p()) return;
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  set_syntax_error(buffer);
}

// ---- Expressions ----

bool my_get_expression(asm_expression* exp, char** text, int prefix_mode, int reject_absent) {
  // Reads one expression at *text through the core's expression reader. With prefix_mode a leading
  // '#' is skipped and remembered: after it only an immediate can follow, so a bad expression
  // becomes a fatal error. An absent expression counts as success unless reject_absent is set, and
  // the caller must then test for op_absent. After a failure *text may have moved past the '#',
  // but no further.
  bool prefix_present = false;
  if (prefix_mode && **text == '#') {
    prefix_present = true;
    ++*text;
  }
  memset(exp, 0, sizeof *exp);
  // The reader works on input_line_pointer, so the operand text is put there for the duration of
  // the call. Both exits put the statement's own position back.
  char* saved = input_line_pointer;
  input_line_pointer = *text;
  // Raised around this one call, so that md_operand can tell an expression of this parser from one
  // read for a directive.
  in_my_get_expression_p = true;
  expression(exp);
  in_my_get_expression_p = false;
  if (exp->op == op_illegal || (reject_absent && exp->op == op_absent)) {
    if (!error_p()) {
      if (prefix_present)
        set_fatal_syntax_error(N_("bad expression"));
      else
        set_syntax_error(N_("bad expression"));
    }
    input_line_pointer = saved;
    return false;
  }
  *text = input_line_pointer;
  input_line_pointer = saved;
  return true;
}

// A hook for text the core cannot read as an operand. During my_get_expression it marks the
// expression illegal, which is then reported as a bad expression; at other times it leaves the
// expression alone.
void md_operand(asm_expression* exp) {
  if (in_my_get_expression_p) exp->op = op_illegal;
}

namespace {

// Element size of a qualifier, 0 for none or for a kind without one (the
// operand may not have been read as a register at all).
int qualifier_esize(aarch64_opnd_qualifier qualifier) {
  if (qualifier == AARCH64_OPND_QLF_NIL ||
      aarch64_opnd_qualifiers[qualifier].kind != AARCH64_QLF_KIND_OPND_VARIANT)
    return 0;
  return aarch64_get_qualifier_esize(qualifier);
}

bool skip_past_char(char** text, char c) {
  if (**text != c) return false;
  ++*text;
  return true;
}

bool skip_past_comma(char** text) { return skip_past_char(text, ','); }

bool end_of_text(const char* p) { return *p == 0 || is_end_of_stmt(*p); }


bool parse_immediate_expression(char** text, asm_expression* exp, int reg_type) {
  // A register where an immediate was wanted is recoverable, because another template of the same
  // mnemonic may well take a register there.
  if (reg_name_p(*text, reg_type)) {
    set_recoverable_error(N_("immediate operand required"));
    return false;
  }
  // The result is not tested: a bad expression has recorded its error and left op_illegal behind.
  // This function then still returns true; parse_constant_immediate fails because the value is not
  // constant, and for the other callers the error_p test at the end of the operand in
  // parse_operands stops the match.
  my_get_expression(exp, text, 1, 0);
  if (exp->op == op_absent) {
    set_fatal_syntax_error(N_("missing immediate expression"));
    return false;
  }
  return true;
}

bool parse_constant_immediate(char** text, int64_t* value, int reg_type) {
  asm_expression exp;
  if (!parse_immediate_expression(text, &exp, reg_type)) return false;
  if (exp.op == op_constant) {
    *value = exp.add_number;
    return true;
  }
  // An illegal expression already has its own error, which this more general one must not replace.
  if (!error_p()) set_syntax_error(N_("constant expression required"));
  return false;
}

// A constant immediate within [low, high]; a value outside is a fatal
// syntax error, since no other template could take it.
bool parse_ranged_immediate(char** text, int64_t* value, int64_t low, int64_t high,
                            int reg_type) {
  if (!parse_constant_immediate(text, value, reg_type)) return false;
  if (*value < low || *value > high) {
    first_error_fmt(_("immediate value out of range %d to %d"), int(low), int(high));
    // first_error_fmt records a plain syntax error, so the kind is raised afterwards. With the
    // limits 0 and 63, the value 64 gives "immediate value out of range 0 to 63" as a fatal error.
    inst.parsing_error.kind = AARCH64_OPERR_FATAL_SYNTAX;
    return false;
  }
  return true;
}

// ---- Shifts ----

enum parse_shift_mode {
  // For parse_address_main this means that no shift may follow an immediate offset. It must not
  // reach parse_shift, whose switch treats it as an internal error.
  SHIFTED_NONE,
  SHIFTED_ARITH_IMM,
  SHIFTED_LOGIC_IMM,
  SHIFTED_LSL,
  SHIFTED_MUL,
  SHIFTED_LSL_MSL,
  SHIFTED_MUL_VL,
  SHIFTED_REG_OFFSET
};

// Reads an operator and its amount, such as "lsl #3" or "sxtw", at *text. The mode names the place
// where the shift stands and so which operators it may have. The cursor and operand->shifter
// change only on success; callers use operator_present afterwards to tell whether a shift was
// written, and must fill in a default when it was not.
bool parse_shift(char** text, aarch64_opnd_info* operand, parse_shift_mode mode) {
  char* p = *text;
  char* start = p;
  while (isalpha((unsigned char)*p)) ++p;
  if (p == start) {
    set_syntax_error(N_("shift expression expected"));
    return false;
  }
  auto* row = static_cast<const aarch64_name_value_pair*>(
      hash_find_n(aarch64_shift_hsh, start, size_t(p - start)));
  if (!row) {
    set_syntax_error(N_("shift operator expected"));
    return false;
  }
  aarch64_modifier_kind kind = aarch64_get_operand_modifier(row);
  // MSL and MUL belong to few places, so they are refused ahead of the switch with a message that
  // names them. The cases below therefore need not mention them again.
  if (kind == AARCH64_MOD_MSL && mode != SHIFTED_LSL_MSL) {
    set_syntax_error(N_("invalid use of 'MSL'"));
    return false;
  }
  if (kind == AARCH64_MOD_MUL && mode != SHIFTED_MUL && mode != SHIFTED_MUL_VL) {
    set_syntax_error(N_("invalid use of 'MUL'"));
    return false;
  }
  switch (mode) {
    // Extending operators pass in this mode because an extended register (Rm_EXT) uses it too. An
    // arithmetic immediate is narrowed further by parse_shifter_operand, which asks for
    // SHIFTED_LSL instead.
    case SHIFTED_ARITH_IMM:
      if (kind == AARCH64_MOD_ROR) {
        set_syntax_error(N_("'ROR' shift is not permitted"));
        return false;
      }
      break;
    case SHIFTED_LOGIC_IMM:
      if (aarch64_extend_operator_p(kind)) {
        set_syntax_error(N_("extending shift is not permitted"));
        return false;
      }
      break;
    case SHIFTED_LSL:
      if (kind != AARCH64_MOD_LSL) {
        set_syntax_error(N_("only 'LSL' shift is permitted"));
        return false;
      }
      break;
    case SHIFTED_MUL:
      if (kind != AARCH64_MOD_MUL) {
        set_syntax_error(N_("only 'MUL' is permitted"));
        return false;
      }
      break;
    case SHIFTED_MUL_VL:
      // "mul" must be followed by "vl"; checked below.
      if (kind != AARCH64_MOD_MUL) {
        set_syntax_error(N_("only 'MUL VL' is permitted"));
        return false;
      }
      break;
    case SHIFTED_REG_OFFSET:
      if (kind != AARCH64_MOD_UXTW && kind != AARCH64_MOD_LSL && kind != AARCH64_MOD_SXTW &&
          kind != AARCH64_MOD_SXTX) {
        set_fatal_syntax_error(N_("invalid shift for the register offset addressing mode"));
        return false;
      }
      break;
    case SHIFTED_LSL_MSL:
      if (kind != AARCH64_MOD_LSL && kind != AARCH64_MOD_MSL) {
        set_syntax_error(N_("invalid shift operator"));
        return false;
      }
      break;
    default:
      as_internal_error();
  }

  skip_whitespace(p);
  asm_expression exp;
  memset(&exp, 0, sizeof exp);
  if (mode == SHIFTED_MUL_VL) {
    // Both letters of "vl" must follow, in either case, and no further letter may: "mul vl" passes
    // and "mul vlx" does not. The amount is stored as 1 with amount_present clear, since no number
    // was written.
    char* q = p;
    if (*q == ' ') ++q;
    if (tolower((unsigned char)q[0]) == 'v' && tolower((unsigned char)q[1]) == 'l' &&
        !isalpha((unsigned char)q[2])) {
      operand->shifter.kind = AARCH64_MOD_MUL_VL;
      operand->shifter.operator_present = 1;
      operand->shifter.amount = 1;
      operand->shifter.amount_present = 0;
      *text = q + 2;
      return true;
    }
    set_syntax_error(N_("only 'MUL VL' is permitted"));
    return false;
  }
  // In "[x1, w2, sxtw]" the bracket directly follows the operator. The amount is then recorded as
  // absent without calling the expression reader on the bracket.
  if (mode == SHIFTED_REG_OFFSET && *p == ']') {
    exp.op = op_absent;
  } else {
    // The '#' is skipped by hand so that it can be remembered. "sxtw" without an amount is
    // complete, but "sxtw #" promises a number and is an error, as is "lsl" alone.
    bool hash = *p == '#';
    if (hash) ++p;
    my_get_expression(&exp, &p, 0, 0);
    if (exp.op == op_illegal) return false;
    if (exp.op == op_absent) {
      if (!aarch64_extend_operator_p(kind) || hash) {
        set_syntax_error(N_("missing shift amount"));
        return false;
      }
    }
  }
  if (exp.op == op_absent) {
    operand->shifter.amount = 0;
    operand->shifter.amount_present = 0;
  } else if (exp.op != op_constant) {
    set_syntax_error(N_("constant shift amount required"));
    return false;
  } else {
    // The cast to unsigned lets one comparison refuse negative amounts as well: -1 becomes a huge
    // number. MUL is a factor and not a bit count, so it is exempt from this limit.
    if (kind != AARCH64_MOD_MUL && (uint64_t)exp.add_number > 63) {
      set_fatal_syntax_error(N_("shift amount out of range 0 to 63"));
      return false;
    }
    operand->shifter.amount = exp.add_number;
    operand->shifter.amount_present = 1;
  }
  operand->shifter.operator_present = 1;
  operand->shifter.kind = kind;
  *text = p;
  return true;
}

// Reads either a register with an optional shift, which goes into the operand, or an immediate
// with an optional shift, whose value goes into inst.reloc.exp. The cursor moves only on success.
bool parse_shifter_operand(char** text, aarch64_opnd_info* operand, parse_shift_mode mode,
                           int reg_type) {
  char* p = *text;
  aarch64_opnd_qualifier qualifier;
  const register_entry* reg = aarch64_addr_reg_parse(&p, REG_TYPE_NONE, &qualifier);
  if (reg) {
    // The reader accepts any register, so an operand kind that holds an immediate must refuse one
    // here. Otherwise the register would be stored in an operand encoded as a number.
    if (aarch64_get_operand_class(operand->type) == AARCH64_OPND_CLASS_IMMEDIATE) {
      set_syntax_error(N_("unexpected register in the immediate operand"));
      return false;
    }
    if (!(reg_type_masks[REG_TYPE_INT_ZR] & (1u << reg->type))) {
      set_syntax_error(N_(get_reg_expected_msg(REG_TYPE_INT_ZR)));
      return false;
    }
    operand->reg.regno = reg->number;
    operand->qualifier = qualifier;
    if (!skip_past_comma(&p)) {
      *text = p;
      return true;
    }
    if (!parse_shift(&p, operand, mode)) return false;
    *text = p;
    return true;
  }
  // These two kinds have no immediate form. Without this test "add x0, x1, sym" could be read as
  // an immediate in a template that takes only registers.
  if (operand->type == AARCH64_OPND_Rm_EXT || operand->type == AARCH64_OPND_Rm_SFT) {
    set_syntax_error(N_("integer register expected in the extended/shifted operand register"));
    return false;
  }
  if (!parse_immediate_expression(&p, &inst.reloc.exp, reg_type)) return false;
  if (!skip_past_comma(&p)) {
    *text = p;
    return true;
  }
  // The mode also admits extends for the sake of registers. An immediate can be followed by LSL
  // alone, so the narrower mode is passed on.
  if (mode == SHIFTED_ARITH_IMM) {
    if (!parse_shift(&p, operand, SHIFTED_LSL)) return false;
  } else {
    // A shift that parses is refused in a logical immediate.
    if (parse_shift(&p, operand, mode)) {
      // Both outcomes fail, but a shift that parsed has left operator_present set. The
      // bitmask-immediate case of parse_operands looks at that flag and replaces this message with
      // its own.
      set_syntax_error(N_("unexpected shift operator"));
      return false;
    }
    return false;
  }
  *text = p;
  return true;
}

// ---- Relocation modifiers ----

struct reloc_table_entry {
  // The name as written between the two colons; case is ignored when it is looked up.
  const char* name;
  int pc_rel;
  // One column for each kind of instruction field that can carry a modifier. The code in the
  // column is the relocation for that field, and zero says that the modifier cannot be used there.
  // "lo12", for example, is possible in an ADD and in a load or store, but not in a MOVZ.
  olib_reloc_code adr_type;
  olib_reloc_code adrp_type;
  olib_reloc_code movw_type;
  olib_reloc_code add_type;
  olib_reloc_code ldst_type;
  olib_reloc_code ld_literal_type;
};

#define R(x) OLIB_RELOC_AARCH64_##x
// The empty column value. It has to be zero because find_reloc_modifier tests a column by its
// truth value.
constexpr olib_reloc_code N0 = olib_reloc_code(0);
const reloc_table_entry reloc_table[] = {
    {"lo12", 0, N0, N0, N0, R(ADD_LO12), R(LDST_LO12), N0},
    {"pg_hi21", 1, N0, R(ADR_HI21_PCREL), N0, N0, N0, N0},
    {"pg_hi21_nc", 1, N0, R(ADR_HI21_NC_PCREL), N0, N0, N0, N0},
    {"abs_g0", 0, N0, N0, R(MOVW_G0), N0, N0, N0},
    {"abs_g0_s", 0, N0, N0, R(MOVW_G0_S), N0, N0, N0},
    {"abs_g0_nc", 0, N0, N0, R(MOVW_G0_NC), N0, N0, N0},
    {"abs_g1", 0, N0, N0, R(MOVW_G1), N0, N0, N0},
    {"abs_g1_s", 0, N0, N0, R(MOVW_G1_S), N0, N0, N0},
    {"abs_g1_nc", 0, N0, N0, R(MOVW_G1_NC), N0, N0, N0},
    {"abs_g2", 0, N0, N0, R(MOVW_G2), N0, N0, N0},
    {"abs_g2_s", 0, N0, N0, R(MOVW_G2_S), N0, N0, N0},
    {"abs_g2_nc", 0, N0, N0, R(MOVW_G2_NC), N0, N0, N0},
    {"abs_g3", 0, N0, N0, R(MOVW_G3), N0, N0, N0},
    {"prel_g0", 1, N0, N0, R(MOVW_PREL_G0), N0, N0, N0},
    {"prel_g0_nc", 1, N0, N0, R(MOVW_PREL_G0_NC), N0, N0, N0},
    {"prel_g1", 1, N0, N0, R(MOVW_PREL_G1), N0, N0, N0},
    {"prel_g1_nc", 1, N0, N0, R(MOVW_PREL_G1_NC), N0, N0, N0},
    {"prel_g2", 1, N0, N0, R(MOVW_PREL_G2), N0, N0, N0},
    {"prel_g2_nc", 1, N0, N0, R(MOVW_PREL_G2_NC), N0, N0, N0},
    {"prel_g3", 1, N0, N0, R(MOVW_PREL_G3), N0, N0, N0},
    {"got", 1, N0, R(ADR_GOT_PAGE), N0, N0, N0, R(GOT_LD_PREL19)},
    {"got_lo12", 0, N0, N0, N0, N0, R(LD_GOT_LO12_NC), N0},
    {"gotoff_g0_nc", 0, N0, N0, R(MOVW_GOTOFF_G0_NC), N0, N0, N0},
    {"gotoff_g1", 0, N0, N0, R(MOVW_GOTOFF_G1), N0, N0, N0},
    {"gotoff_lo15", 0, N0, N0, N0, N0, R(LD64_GOTOFF_LO15), N0},
    {"gottprel_g0_nc", 0, N0, N0, R(TLSIE_MOVW_GOTTPREL_G0_NC), N0, N0, N0},
    {"gottprel_g1", 0, N0, N0, R(TLSIE_MOVW_GOTTPREL_G1), N0, N0, N0},
    {"tlsgd", 0, R(TLSGD_ADR_PREL21), R(TLSGD_ADR_PAGE21), N0, N0, N0, N0},
    {"tlsgd_lo12", 0, N0, N0, N0, R(TLSGD_ADD_LO12_NC), N0, N0},
    {"tlsgd_g0_nc", 0, N0, N0, R(TLSGD_MOVW_G0_NC), N0, N0, N0},
    {"tlsgd_g1", 0, N0, N0, R(TLSGD_MOVW_G1), N0, N0, N0},
    {"tlsdesc", 0, R(TLSDESC_ADR_PREL21), R(TLSDESC_ADR_PAGE21), N0, N0, N0,
     R(TLSDESC_LD_PREL19)},
    {"tlsdesc_lo12", 0, N0, N0, N0, R(TLSDESC_ADD_LO12), R(TLSDESC_LD_LO12_NC), N0},
    {"tlsldm", 0, R(TLSLD_ADR_PREL21), R(TLSLD_ADR_PAGE21), N0, N0, N0, N0},
    {"tlsldm_lo12_nc", 0, N0, N0, N0, R(TLSLD_ADD_LO12_NC), N0, N0},
    {"dtprel_lo12", 0, N0, N0, N0, R(TLSLD_ADD_DTPREL_LO12), R(TLSLD_LDST_DTPREL_LO12), N0},
    {"dtprel_lo12_nc", 0, N0, N0, N0, R(TLSLD_ADD_DTPREL_LO12_NC), R(TLSLD_LDST_DTPREL_LO12_NC),
     N0},
    {"dtprel_hi12", 0, N0, N0, N0, R(TLSLD_ADD_DTPREL_HI12), N0, N0},
    {"dtprel_g0", 0, N0, N0, R(TLSLD_MOVW_DTPREL_G0), N0, N0, N0},
    {"dtprel_g0_nc", 0, N0, N0, R(TLSLD_MOVW_DTPREL_G0_NC), N0, N0, N0},
    {"dtprel_g1", 0, N0, N0, R(TLSLD_MOVW_DTPREL_G1), N0, N0, N0},
    {"dtprel_g1_nc", 0, N0, N0, R(TLSLD_MOVW_DTPREL_G1_NC), N0, N0, N0},
    {"dtprel_g2", 0, N0, N0, R(TLSLD_MOVW_DTPREL_G2), N0, N0, N0},
    {"tlsdesc_off_g0_nc", 0, N0, N0, R(TLSDESC_OFF_G0_NC), N0, N0, N0},
    {"tlsdesc_off_g1", 0, N0, N0, R(TLSDESC_OFF_G1), N0, N0, N0},
    {"gottprel", 0, N0, R(TLSIE_ADR_GOTTPREL_PAGE21), N0, N0, N0, R(TLSIE_LD_GOTTPREL_PREL19)},
    {"gottprel_lo12", 0, N0, N0, N0, N0, R(TLSIE_LD_GOTTPREL_LO12_NC), N0},
    {"tprel", 0, N0, N0, N0, R(TLSLE_ADD_TPREL_LO12), N0, N0},
    {"tprel_lo12", 0, N0, N0, N0, R(TLSLE_ADD_TPREL_LO12), R(TLSLE_LDST_TPREL_LO12), N0},
    {"tprel_hi12", 0, N0, N0, N0, R(TLSLE_ADD_TPREL_HI12), N0, N0},
    {"tprel_lo12_nc", 0, N0, N0, N0, R(TLSLE_ADD_TPREL_LO12_NC), R(TLSLE_LDST_TPREL_LO12_NC), N0},
    {"tprel_g2", 0, N0, N0, R(TLSLE_MOVW_TPREL_G2), N0, N0, N0},
    {"tprel_g1", 0, N0, N0, R(TLSLE_MOVW_TPREL_G1), N0, N0, N0},
    {"tprel_g1_nc", 0, N0, N0, R(TLSLE_MOVW_TPREL_G1_NC), N0, N0, N0},
    {"tprel_g0", 0, N0, N0, R(TLSLE_MOVW_TPREL_G0), N0, N0, N0},
    {"tprel_g0_nc", 0, N0, N0, R(TLSLE_MOVW_TPREL_G0_NC), N0, N0, N0},
    {"gotpage_lo15", 0, N0, N0, N0, N0, R(LD64_GOTPAGE_LO15), N0},
    {"gotpage_lo14", 0, N0, N0, N0, N0, R(LD32_GOTPAGE_LO14), N0},
};

const reloc_table_entry* find_reloc_table_entry(char** text) {
  for (const auto& row : reloc_table) {
    size_t length = strlen(row.name);
    // The colon must follow the name directly, which makes the order of the rows irrelevant: for
    // "got_lo12:" the row "got" matches three letters but then meets '_' and fails. On a match the
    // cursor moves past the colon to the start of the expression.
    if (strncasecmp(row.name, *text, length) == 0 && (*text)[length] == ':') {
      *text += length + 1;
      return &row;
    }
  }
  return nullptr;
}

// The table row of a modifier ":name:" at *TEXT (past its first colon)
// whose relocation for this kind of field, FIELD, exists; null with the
// syntax error when the name is unknown or the field has none.
const reloc_table_entry* find_reloc_modifier(char** text, olib_reloc_code reloc_table_entry::*field) {
  const reloc_table_entry* entry = find_reloc_table_entry(text);
  if (!entry) {
    set_syntax_error(N_("unknown relocation modifier"));
    return nullptr;
  }
  // The field is a pointer to member, so one routine serves the columns of the different
  // instruction kinds.
  if (!(entry->*field)) {
    set_syntax_error(N_("this relocation modifier is not allowed on this instruction"));
    return nullptr;
  }
  return entry;
}

// Low-12 load/store modifiers name the access size only through the
// instruction: pick the code for the size of the transfer.
olib_reloc_code ldst_lo12_determine_real_reloc_type() {
  // Rows stand for the modifier families in the order of the switch below, columns for transfers
  // of 1, 2, 4, 8 and 16 bytes. The thread-local rows have no 16-byte code; OLIB_RELOC_UNUSED in
  // that column makes the caller report that the modifier is not allowed.
  static const olib_reloc_code table[5][5] = {
      {R(LDST8_LO12), R(LDST16_LO12), R(LDST32_LO12), R(LDST64_LO12), R(LDST128_LO12)},
      {R(TLSLD_LDST8_DTPREL_LO12), R(TLSLD_LDST16_DTPREL_LO12), R(TLSLD_LDST32_DTPREL_LO12),
       R(TLSLD_LDST64_DTPREL_LO12), OLIB_RELOC_UNUSED},
      {R(TLSLD_LDST8_DTPREL_LO12_NC), R(TLSLD_LDST16_DTPREL_LO12_NC),
       R(TLSLD_LDST32_DTPREL_LO12_NC), R(TLSLD_LDST64_DTPREL_LO12_NC), OLIB_RELOC_UNUSED},
      {R(TLSLE_LDST8_TPREL_LO12), R(TLSLE_LDST16_TPREL_LO12), R(TLSLE_LDST32_TPREL_LO12),
       R(TLSLE_LDST64_TPREL_LO12), OLIB_RELOC_UNUSED},
      {R(TLSLE_LDST8_TPREL_LO12_NC), R(TLSLE_LDST16_TPREL_LO12_NC),
       R(TLSLE_LDST32_TPREL_LO12_NC), R(TLSLE_LDST64_TPREL_LO12_NC), OLIB_RELOC_UNUSED},
  };
  int row;
  switch (inst.reloc.type) {
    case R(LDST_LO12):
      row = 0;
      break;
    case R(TLSLD_LDST_DTPREL_LO12):
      row = 1;
      break;
    case R(TLSLD_LDST_DTPREL_LO12_NC):
      row = 2;
      break;
    case R(TLSLE_LDST_TPREL_LO12):
      row = 3;
      break;
    case R(TLSLE_LDST_TPREL_LO12_NC):
      row = 4;
      break;
    default:
      // Codes outside the five families, such as the one of got_lo12, already name a single
      // relocation and are returned unchanged.
      return inst.reloc.type;
  }
  const aarch64_opcode* opcode = inst.base.opcode;
  int index = aarch64_operand_index(opcode->operands, AARCH64_OPND_ADDR_UIMM12);
  if (index < 0) return OLIB_RELOC_UNUSED;
  aarch64_opnd_qualifier qualifier = inst.base.operands[index].qualifier;
  // The address often has no size of its own. The first operand then narrows the template's
  // qualifier sequences, and the entry for the address gives the transfer size; this works because
  // operands are parsed from left to right, so operand 0 is already filled in. A size of 4 selects
  // column 2, which turns the general lo12 code into the LDST32 one.
  if (qualifier == AARCH64_OPND_QLF_NIL) {
    aarch64_opnd_qualifier known = inst.base.operands[0].qualifier;
    if (known == AARCH64_OPND_QLF_NIL) return OLIB_RELOC_UNUSED;
    qualifier = aarch64_get_expected_qualifier(opcode->qualifiers_list, index, known, 0);
  }
  int size = qualifier_esize(qualifier);
  int column;
  switch (size) {
    case 1: column = 0; break;
    case 2: column = 1; break;
    case 4: column = 2; break;
    case 8: column = 3; break;
    case 16: column = 4; break;
    default: return OLIB_RELOC_UNUSED;
  }
  return table[row][column];
}

// Gives the bit position of the 16-bit group that a relocation names: 0 for G0, 16 for G1, 32 for
// G2 and 48 for G3. For any other code it returns false and leaves *shift as it was, so the caller
// must have set it before.
bool movw_shift_for_reloc(olib_reloc_code code, int* shift) {
  switch (code) {
    case R(MOVW_G0): case R(MOVW_G0_NC): case R(MOVW_G0_S): case R(MOVW_PREL_G0):
    case R(MOVW_PREL_G0_NC): case R(MOVW_GOTOFF_G0_NC): case R(TLSGD_MOVW_G0_NC):
    case R(TLSIE_MOVW_GOTTPREL_G0_NC): case R(TLSLD_MOVW_DTPREL_G0):
    case R(TLSLD_MOVW_DTPREL_G0_NC): case R(TLSLE_MOVW_TPREL_G0):
    case R(TLSLE_MOVW_TPREL_G0_NC): case R(TLSDESC_OFF_G0_NC):
      *shift = 0;
      return true;
    case R(MOVW_G1): case R(MOVW_G1_NC): case R(MOVW_G1_S): case R(MOVW_PREL_G1):
    case R(MOVW_PREL_G1_NC): case R(MOVW_GOTOFF_G1): case R(TLSGD_MOVW_G1):
    case R(TLSIE_MOVW_GOTTPREL_G1): case R(TLSLD_MOVW_DTPREL_G1):
    case R(TLSLD_MOVW_DTPREL_G1_NC): case R(TLSLE_MOVW_TPREL_G1):
    case R(TLSLE_MOVW_TPREL_G1_NC): case R(TLSDESC_OFF_G1):
      *shift = 16;
      return true;
    case R(MOVW_G2): case R(MOVW_G2_NC): case R(MOVW_G2_S): case R(MOVW_PREL_G2):
    case R(MOVW_PREL_G2_NC): case R(TLSLD_MOVW_DTPREL_G2): case R(TLSLE_MOVW_TPREL_G2):
      *shift = 32;
      return true;
    case R(MOVW_G3): case R(MOVW_PREL_G3):
      *shift = 48;
      return true;
    default:
      return false;
  }
}

// Lists the codes that MOVK cannot carry. In the AArch64 ELF ABI these are groups where the sign
// of the value chooses between MOVZ and MOVN, while MOVK replaces 16 bits and keeps the rest, so
// it has no inverted form. ":abs_g1_s:" is refused on MOVK, while ":abs_g1_nc:" passes.
bool movk_refuses(olib_reloc_code code) {
  switch (code) {
    case R(MOVW_G0_S): case R(MOVW_G1_S): case R(MOVW_G2_S): case R(MOVW_PREL_G0):
    case R(MOVW_PREL_G1): case R(MOVW_PREL_G2): case R(MOVW_PREL_G3): case R(TLSGD_MOVW_G1):
    case R(TLSLE_MOVW_TPREL_G0): case R(TLSLE_MOVW_TPREL_G1): case R(TLSLE_MOVW_TPREL_G2):
      return true;
    default:
      return false;
  }
}

// MOVZ/MOVN/MOVK immediate with an optional relocation modifier.
bool parse_half(char** text, aarch64_opnd_info* operand, int reg_type) {
  char* p = *text;
  // The '#' before a modifier is optional, so "#:abs_g0:sym" and ":abs_g0:sym" are the same.
  skip_past_char(&p, '#');
  if (*p == ':') {
    ++p;
    const reloc_table_entry* entry = find_reloc_modifier(&p, &reloc_table_entry::movw_type);
    if (!entry) return false;
    inst.reloc.type = entry->movw_type;
    inst.reloc.pc_rel = entry->pc_rel;
    if (!my_get_expression(&inst.reloc.exp, &p, 0, 1)) return false;
    // The modifier itself fixes the shift, for example 16 for abs_g1, and a written one could
    // contradict it.
    if (skip_past_comma(&p)) {
      set_fatal_syntax_error(N_("can't mix relocation modifier with explicit shift"));
      return false;
    }
    int shift = 0;
    movw_shift_for_reloc(inst.reloc.type, &shift);
    // A 32-bit register has only the groups at 0 and 16, so abs_g2 and abs_g3 are refused for a W
    // destination. The test reads operand 0, which has been parsed by now.
    if (shift >= 32 && inst.base.operands[0].qualifier == AARCH64_OPND_QLF_W) {
      set_fatal_syntax_error(N_("the specified relocation type is not allowed for 32-bit register"));
      return false;
    }
    if (inst.base.opcode->op == AARCH64_OP_MOVK && movk_refuses(inst.reloc.type)) {
      set_fatal_syntax_error(N_("the specified relocation type is not allowed for MOVK"));
      return false;
    }
    operand->shifter.kind = AARCH64_MOD_LSL;
    operand->shifter.amount = shift;
    *text = p;
    return true;
  }
  // Starts again from the beginning of the operand, so that the expression reader sees the '#'
  // itself and can treat a bad expression after it as fatal.
  p = *text;
  if (!parse_immediate_expression(&p, &inst.reloc.exp, reg_type)) return false;
  operand->shifter.kind = AARCH64_MOD_LSL;
  operand->shifter.amount = 0;
  if (skip_past_comma(&p) && !parse_shift(&p, operand, SHIFTED_LSL)) return false;
  // A constant goes straight into the operand. Anything else becomes an internal fix-up, which
  // carries the operand kind so that the value can be placed in the right field once it is known.
  if (inst.reloc.exp.op == op_constant) {
    operand->imm.value = inst.reloc.exp.add_number;
  } else {
    inst.reloc.type = OLIB_RELOC_AARCH64_KIV_INTERNAL_FIXUP;
    inst.reloc.opnd = operand->type;
    inst.reloc.pc_rel = 0;
  }
  *text = p;
  return true;
}

// ADD/SUB immediate: ":lo12:sym", "#imm", "#imm, lsl #12".
bool parse_aimm(char** text, aarch64_opnd_info* operand, int reg_type) {
  char* p = *text;
  skip_past_char(&p, '#');
  // An ADD or SUB immediate is given LSL #0 from the start. operator_present stays clear, so a
  // shift that was really written can still be told apart further down.
  operand->shifter.kind = AARCH64_MOD_LSL;
  operand->shifter.amount = 0;
  if (*p == ':') {
    ++p;
    const reloc_table_entry* entry = find_reloc_modifier(&p, &reloc_table_entry::add_type);
    if (!entry) return false;
    inst.reloc.type = entry->add_type;
    inst.reloc.pc_rel = entry->pc_rel;
    if (!my_get_expression(&inst.reloc.exp, &p, 0, 1)) {
      set_syntax_error(N_("invalid relocation expression"));
      return false;
    }
    if (skip_past_comma(&p) && !parse_shift(&p, operand, SHIFTED_LSL)) return false;
    // The high-12 TLS offsets are the upper half of a 24-bit value: the ADD
    // must shift them, or the address comes out 4096 times too small.
    if (inst.reloc.type == R(TLSLE_ADD_TPREL_HI12) ||
        inst.reloc.type == R(TLSLD_ADD_DTPREL_HI12)) {
      operand->shifter.kind = AARCH64_MOD_LSL;
      operand->shifter.amount = 12;
    }
    *text = p;
    return true;
  }
  p = *text;
  if (!parse_shifter_operand(&p, operand, SHIFTED_ARITH_IMM, reg_type)) return false;
  // The value, constant or not, is completed by the fix-up on the encoded
  // word with a zero field: a negative value turns ADD into SUB and a
  // multiple of 4096 beyond 12 bits takes LSL #12.
  inst.reloc.type = OLIB_RELOC_AARCH64_KIV_INTERNAL_FIXUP;
  inst.reloc.opnd = operand->type;
  inst.reloc.pc_rel = 0;
  // "#1, lsl #12" sets this flag and "#4096" does not. The fix-up can thereby tell a shift fixed
  // by the source from one it is free to choose.
  if (operand->shifter.operator_present) inst.reloc.flags |= FIXUP_F_HAS_EXPLICIT_SHIFT;
  operand->imm.value = 0;
  *text = p;
  return true;
}

// ---- Addresses ----

bool parse_address_main(char** text, aarch64_opnd_info* operand, aarch64_opnd_qualifier* base_q,
                        aarch64_opnd_qualifier* offset_q, int base_type, int offset_type,
                        parse_shift_mode imm_shift_mode) {
  // Reads one address and records its form in preind, postind, writeback and pcrel: a bare
  // expression is pc-relative, "[x0, #8]" sets preind, "[x0, #8]!" adds writeback, and "[x0], #8"
  // sets postind with writeback. Immediate offsets stay in inst.reloc.exp. The callers decide
  // which of these forms their operand kind permits, so a form accepted here may still be refused
  // there.
  char* p = *text;
  asm_expression* exp = &inst.reloc.exp;
  *base_q = AARCH64_OPND_QLF_NIL;
  *offset_q = AARCH64_OPND_QLF_NIL;

  if (!skip_past_char(&p, '[')) {
    // A pc-relative literal address.
    operand->addr.pcrel = 1;
    operand->addr.preind = 1;
    skip_past_char(&p, '#');
    if (*p == ':') {
      ++p;
      // ADR and the literal loads use different relocations for the same modifier name, so the
      // column is chosen by operand kind. For "tlsdesc" these are TLSDESC_ADR_PREL21 and
      // TLSDESC_LD_PREL19.
      olib_reloc_code reloc_table_entry::*field = operand->type == AARCH64_OPND_ADDR_PCREL21
                                                      ? &reloc_table_entry::adr_type
                                                      : &reloc_table_entry::ld_literal_type;
      const reloc_table_entry* entry = find_reloc_modifier(&p, field);
      if (!entry) return false;
      inst.reloc.type = entry->*field;
      if (!my_get_expression(exp, &p, 0, 1)) {
        set_syntax_error(N_("invalid relocation expression"));
        return false;
      }
      inst.reloc.pc_rel = entry->pc_rel;
    } else {
      // "=value" asks for the value to be loaded from a literal pool. It is accepted for any
      // pc-relative operand here; parse_operands afterwards refuses it outside literal loads.
      if (skip_past_char(&p, '=')) inst.gen_lit_pool = 1;
      if (!my_get_expression(exp, &p, 0, 1)) {
        set_syntax_error(N_("invalid address"));
        return false;
      }
    }
    *text = p;
    return true;
  }

  skip_whitespace(p);
  const register_entry* reg = aarch64_addr_reg_parse(&p, base_type, base_q);
  if (!reg || !(reg_type_masks[base_type] & (1u << reg->type))) {
    set_syntax_error(get_reg_expected_msg(base_type));
    return false;
  }
  operand->addr.base_regno = reg->number;

  if (skip_past_comma(&p)) {
    skip_whitespace(p);
    operand->addr.preind = 1;
    // A register is tried before an expression, since its name could also be read as a symbol.
    reg = aarch64_addr_reg_parse(&p, offset_type, offset_q);
    if (reg) {
      if (!(reg_type_masks[offset_type] & (1u << reg->type))) {
        set_syntax_error(get_reg_expected_msg(offset_type));
        return false;
      }
      operand->addr.offset.regno = reg->number;
      operand->addr.offset.is_reg = 1;
      if (skip_past_comma(&p)) {
        skip_whitespace(p);
        if (!parse_shift(&p, operand, SHIFTED_REG_OFFSET)) return false;
      }
      aarch64_modifier_kind kind = operand->shifter.kind;
      // The operator decides the width of the offset register. None, LSL and SXTX take a 64-bit
      // one, UXTW and SXTW a 32-bit one: "[x0, w1]" and "[x0, x1, sxtw]" are errors, while "[x0,
      // w1, sxtw #2]" is accepted. The test relies on the shifter being cleared beforehand, so
      // that a missing operator reads as AARCH64_MOD_NONE.
      if (kind == AARCH64_MOD_NONE || kind == AARCH64_MOD_LSL || kind == AARCH64_MOD_SXTX) {
        if (*offset_q == AARCH64_OPND_QLF_W) {
          set_syntax_error(N_("invalid use of 32-bit register offset"));
          return false;
        }
        // Base and offset must have the same element size. The one exception is a vector base of
        // 32-bit elements with a 64-bit scalar offset, as in "[z0.s, x1]".
        if (qualifier_esize(*base_q) != qualifier_esize(*offset_q) &&
            !(operand->type == AARCH64_OPND_SVE_ADDR_ZX && *base_q == AARCH64_OPND_QLF_S_S &&
              *offset_q == AARCH64_OPND_QLF_X)) {
          set_syntax_error(N_("offset has different size from base"));
          return false;
        }
      } else if (*offset_q == AARCH64_OPND_QLF_X) {
        set_syntax_error(N_("invalid use of 64-bit register offset"));
        return false;
      }
    } else {
      skip_past_char(&p, '#');
      if (*p == ':') {
        ++p;
        const reloc_table_entry* entry = find_reloc_modifier(&p, &reloc_table_entry::ldst_type);
        if (!entry) return false;
        inst.reloc.type = entry->ldst_type;
        inst.reloc.pc_rel = entry->pc_rel;
        if (!my_get_expression(exp, &p, 0, 1)) {
          set_syntax_error(N_("invalid relocation expression"));
          return false;
        }
      } else {
        if (!my_get_expression(exp, &p, 0, 1)) {
          set_syntax_error(N_("invalid expression in the address"));
          return false;
        }
        // Only SVE addresses pass a mode here, for "[x0, #1, mul vl]". For the others the comma is
        // left unread and the test for the closing bracket reports it.
        if (imm_shift_mode != SHIFTED_NONE && skip_past_comma(&p)) {
          skip_whitespace(p);
          if (!parse_shift(&p, operand, imm_shift_mode)) return false;
        }
      }
    }
  }

  skip_whitespace(p);
  if (!skip_past_char(&p, ']')) {
    set_syntax_error(N_("']' expected"));
    return false;
  }

  // Writeback with an offset register is refused in the pre-indexed form. "[x0]!" gets through
  // here with preind still clear and is settled near the end of the function.
  if (skip_past_char(&p, '!')) {
    if (operand->addr.preind && operand->addr.offset.is_reg) {
      set_syntax_error(N_("register offset not allowed in pre-indexed addressing mode"));
      return false;
    }
    operand->addr.writeback = 1;
  } else if (skip_past_comma(&p)) {
    skip_whitespace(p);
    operand->addr.postind = 1;
    operand->addr.writeback = 1;
    // preind is set when a comma follows the base inside the brackets, so "[x0, #8], #8" ends
    // here, whereas "[x0], #8" goes on.
    if (operand->addr.preind) {
      set_syntax_error(N_("cannot combine pre- and post-indexing"));
      return false;
    }
    reg = aarch64_addr_reg_parse(&p, REG_TYPE_NONE, offset_q);
    if (reg) {
      if (reg->type != REG_TYPE_X) {
        set_syntax_error(N_("integer 64-bit register expected"));
        return false;
      }
      operand->addr.offset.regno = reg->number;
      operand->addr.offset.is_reg = 1;
    } else if (!my_get_expression(exp, &p, 1, 1)) {
      set_syntax_error(N_("invalid expression in the address"));
      return false;
    }
  }

  // Only the base was given. "[x0]" is turned into a pre-indexed address with offset 0, so callers
  // need not treat it separately; for a vector base with a scalar offset the missing offset
  // becomes register 31, the zero register. "[x0]!" is accepted as offset 0 for the SIMM10 kind
  // alone, because elsewhere writeback needs a written offset.
  if (!operand->addr.preind && !operand->addr.postind) {
    if (operand->addr.writeback) {
      if (operand->type == AARCH64_OPND_ADDR_SIMM10) {
        operand->addr.preind = 1;
        exp->op = op_constant;
        exp->add_number = 0;
      } else {
        set_syntax_error(N_("missing offset in the pre-indexed address"));
        return false;
      }
    } else {
      operand->addr.preind = 1;
      if (operand->type == AARCH64_OPND_SVE_ADDR_ZX) {
        operand->addr.offset.regno = 31;
        operand->addr.offset.is_reg = 1;
        *offset_q = AARCH64_OPND_QLF_X;
      } else {
        exp->op = op_constant;
        exp->add_number = 0;
      }
    }
  }
  *text = p;
  return true;
}

// The qualifiers are dropped because parse_address_main has already compared the widths of base
// and offset. SVE operands need them afterwards, hence the separate function below.
bool parse_address(char** text, aarch64_opnd_info* operand) {
  aarch64_opnd_qualifier base_q, offset_q;
  return parse_address_main(text, operand, &base_q, &offset_q, REG_TYPE_X_SP, REG_TYPE_INT_ZR,
                            SHIFTED_NONE);
}

bool parse_sve_address(char** text, aarch64_opnd_info* operand, aarch64_opnd_qualifier* base_q,
                       aarch64_opnd_qualifier* offset_q) {
  return parse_address_main(text, operand, base_q, offset_q, REG_TYPE_SVE_ADDR_BASE,
                            REG_TYPE_SVE_ADDR_OFFSET, SHIFTED_MUL_VL);
}

// Immediate offset of an address: constant now, or an internal fix-up.
// The operand is still encoded (offset 0), so the word carries the base
// register until the fix-up re-encodes it with the value.
bool address_offset_from_exp(aarch64_opnd_info* operand, bool needs_copy) {
  // Operand kinds that come through here have no relocation for a modifier, so "[x0, :lo12:sym]"
  // is refused. Modifiers on loads and stores are handled by the UIMM12 kind.
  if (inst.reloc.type != OLIB_RELOC_UNUSED) {
    set_syntax_error(N_("relocation not allowed"));
    return false;
  }
  if (inst.reloc.exp.op == op_constant) {
    operand->addr.offset.imm = address_offset_value(inst.reloc.exp.add_number);
  } else {
    inst.reloc.type = OLIB_RELOC_AARCH64_KIV_INTERNAL_FIXUP;
    inst.reloc.opnd = operand->type;
    inst.reloc.pc_rel = 0;
    inst.reloc.needs_inst_copy = needs_copy;
  }
  return true;
}

// ---- System registers ----

int parse_sys_reg(char** text, asm_hash_table* table, bool imple_defined_p, bool pstatefield_p,
                  uint32_t* flags) {
  // Returns the encoding of the named register, or -1 without recording an error, in which case
  // the caller supplies the message. The name is folded to lower case before the lookup, and one
  // of more than 31 characters is refused and not cut short, since a shortened name could match
  // another register.
  char* p = *text;
  char buf[32];
  size_t length = 0;
  bool too_long = false;
  while (isalnum((unsigned char)*p) || *p == '_') {
    if (length < sizeof buf - 1)
      buf[length++] = (char)tolower((unsigned char)*p);
    else
      too_long = true;
    ++p;
  }
  buf[length] = 0;
  if (length == 0 || too_long) return -1;
  auto* row = static_cast<const aarch64_sys_reg*>(hash_find(table, buf));
  int value;
  if (!row) {
    // Registers without a name can be written by their fields. "s3_0_c1_c0_0" gives 3 << 14 plus 1
    // << 7, which is 0xc080. PSTATE fields have no such spelling.
    if (!imple_defined_p) return -1;
    unsigned op0, op1, cn, cm, op2;
    char tail;
    // The final %c catches trailing text: a complete name converts exactly five items, and one
    // more character would make it six.
    if (sscanf(buf, "s%u_%u_c%u_c%u_%u%c", &op0, &op1, &cn, &cm, &op2, &tail) != 5) return -1;
    if (op0 > 3 || op1 > 7 || cn > 15 || cm > 15 || op2 > 7) return -1;
    // Digits only: refuse spellings like "s3_+0_..." that sscanf would accept.
    for (const char* c = buf + 1; *c; ++c)
      if (!isdigit((unsigned char)*c) && *c != '_' && *c != 'c') return -1;
    value = int((op0 << 14) | (op1 << 11) | (cn << 7) | (cm << 3) | op2);
    if (flags) *flags = 0;
  } else {
    // An unsupported name is reported at once and its value is still returned. The statement then
    // goes on parsing and does not collect a second, misleading syntax error.
    if (pstatefield_p && !aarch64_pstatefield_supported_p(cpu_variant, row))
      as_bad(_("selected processor does not support PSTATE field name '%s'"), buf);
    if (!pstatefield_p && !aarch64_sys_reg_supported_p(cpu_variant, row))
      as_bad(_("selected processor does not support system register name '%s'"), buf);
    if (aarch64_sys_reg_deprecated_p(row))
      as_warn(_("system register name '%s' is deprecated and may be removed in a future release"),
              buf);
    value = int(row->value);
    if (flags) *flags = row->flags;
  }
  *text = p;
  return value;
}

// Looks up the operation name of a cache, address-translation or TLB instruction. Null means that
// no such name was found and that the cursor has not moved; the caller then records the error.
const aarch64_sys_ins_reg* parse_sys_ins_reg(char** text, asm_hash_table* table) {
  char* p = *text;
  char buf[32];
  size_t length = 0;
  while (isalnum((unsigned char)*p) || *p == '_') {
    if (length >= sizeof buf - 1) return nullptr;
    buf[length++] = (char)tolower((unsigned char)*p);
    ++p;
  }
  buf[length] = 0;
  if (length == 0) return nullptr;
  auto* row = static_cast<const aarch64_sys_ins_reg*>(hash_find(table, buf));
  if (!row) return nullptr;
  if (!aarch64_sys_ins_reg_supported_p(cpu_variant, row))
    as_bad(_("selected processor does not support system register name '%s'"), buf);
  *text = p;
  return row;
}

// ---- Named operands ----

bool parse_enum_string(char** text, int64_t* value, const char* const* names, size_t count,
                       int reg_type) {
  char* p = *text;
  char* q = p;
  while (isalnum((unsigned char)*q) || *q == '_') ++q;
  size_t length = size_t(q - p);
  // The whole word must match, ignoring case, and unnamed encodings are null entries that are
  // passed over. What is not a name is read as a number, whose range is not checked here.
  for (size_t i = 0; i < count; ++i)
    if (names[i] && strlen(names[i]) == length && strncasecmp(names[i], p, length) == 0) {
      *value = int64_t(i);
      *text = q;
      return true;
    }
  if (!parse_constant_immediate(&p, value, reg_type)) return false;
  *text = p;
  return true;
}

bool parse_cond(char** text, aarch64_opnd_info* operand) {
  char* p = *text;
  char* q = p;
  while (isalpha((unsigned char)*q)) ++q;
  auto* cond =
      static_cast<const aarch64_cond*>(hash_find_n(aarch64_cond_hsh, p, size_t(q - p)));
  if (!cond) {
    set_syntax_error(N_("invalid condition"));
    return false;
  }
  operand->cond = cond;
  *text = q;
  return true;
}

// ---- Floating-point immediates ----

bool aarch64_imm_float_p(uint32_t bits) {
  // Tests whether a single-precision pattern fits the 8-bit floating-point immediate: the low 19
  // fraction bits must be zero, and bits 25 to 29 must all be the opposite of bit 30. 1.0
  // (0x3f800000) has bit 30 clear and 0x1f above bit 25, so it fits; 2.0 (0x40000000) has the bits
  // the other way round and fits too. 0.0 does not, because its five bits are clear.
  uint32_t pattern = (bits >> 25) & 0x1f;
  uint32_t expected = ((bits >> 30) & 1) ? 0 : 0x1f;
  return (bits & 0x7ffff) == 0 && pattern == expected;
}

bool can_convert_double_to_float(uint64_t bits, uint32_t* out) {
  // Exact narrowing only: zero low mantissa bits and an exponent that fits.
  uint64_t mantissa_low = bits & ((1ull << 29) - 1);
  if (mantissa_low) return false;
  uint32_t sign = uint32_t(bits >> 63);
  int exponent = int((bits >> 52) & 0x7ff);
  uint32_t mantissa = uint32_t((bits >> 29) & 0x7fffff);
  if (exponent == 0 && mantissa == 0) {
    *out = sign << 31;
    return true;
  }
  // Changes the exponent bias from 1023 to 127. For the double 1.0 the field 1023 becomes 127 and
  // the result is 0x3f800000. The limits leave out results that would be subnormal, infinite or
  // not a number; zero has been handled above.
  int e = exponent - 1023 + 127;
  if (e <= 0 || e >= 255) return false;
  *out = (sign << 31) | (uint32_t(e) << 23) | mantissa;
  return true;
}

bool parse_aarch64_imm_float(char** text, int* immed, bool dp_p, int reg_type) {
  char* p = *text;
  skip_past_char(&p, '#');
  uint32_t bits;
  // A hexadecimal number is the bit pattern itself and not a value to convert. With dp_p it is a
  // double's pattern and must narrow to a single without loss, because the rest of the code works
  // on single-precision bits.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    asm_expression exp;
    if (!my_get_expression(&exp, &p, 0, 1) || exp.op != op_constant) {
      set_fatal_syntax_error(N_("invalid floating-point constant"));
      return false;
    }
    uint64_t value = (uint64_t)exp.add_number;
    if (dp_p) {
      if (!can_convert_double_to_float(value, &bits)) {
        set_fatal_syntax_error(N_("invalid floating-point constant"));
        return false;
      }
    } else {
      bits = uint32_t(value);
    }
  } else {
    if (reg_name_p(p, reg_type)) {
      set_recoverable_error(N_("immediate operand required"));
      return false;
    }
    LITTLENUM_TYPE words[MAX_LITTLENUMS];
    // Decimal text is converted to single precision even for a double operand: the 8-bit
    // immediates that follow are exactly representable in it. The more significant word comes
    // first, so 1.0 arrives as 0x3f80 and 0.
    char* end = atof_ieee(p, 's', words);
    if (!end) {
      set_fatal_syntax_error(N_("invalid floating-point constant"));
      return false;
    }
    bits = (uint32_t(words[0]) << 16) | words[1];
    p = end;
  }
  *immed = int(bits);
  *text = p;
  return true;
}

// ---- Vector shapes ----

aarch64_opnd_qualifier vectype_to_qualifier(const register_shape* shape) {
  // Predicate suffixes are handled first because they have neither width nor element size.
  if (shape->type == NT_zero) return AARCH64_OPND_QLF_P_Z;
  if (shape->type == NT_merge) return AARCH64_OPND_QLF_P_M;
  if (shape->type < NT_b || shape->type > NT_q || shape->defined == 0) goto bad;
  // With an index, or without a lane count, the shape stands for one element. "4b" and "2h" are
  // the exceptions: there the index selects a group of four bytes or two halfwords. The last line
  // needs the qualifiers S_B onward to stand in the same order as the NT_ types.
  if (shape->defined & (NTA_HASINDEX | NTA_HASVARWIDTH)) {
    if (shape->type == NT_b && shape->width == 4) return AARCH64_OPND_QLF_S_4B;
    if (shape->type == NT_h && shape->width == 2) return AARCH64_OPND_QLF_S_2H;
    return aarch64_opnd_qualifier(AARCH64_OPND_QLF_S_B + shape->type);
  }
  {
    // The block keeps `total` out of the scope in which the label lies, since C++ does not allow a
    // goto to jump past an initialized variable into its scope. The product is the size of the
    // arrangement in bytes: 8b gives 8 and 4s gives 16, while 3s gives 12 and is refused.
    static const int esize[] = {1, 2, 4, 8, 16};
    int total = shape->width * esize[shape->type];
    if (total != 4 && total != 8 && total != 16) goto bad;
    switch (shape->type) {
      case NT_b:
        return shape->width == 4 ? AARCH64_OPND_QLF_V_4B
               : shape->width == 8 ? AARCH64_OPND_QLF_V_8B
                                   : AARCH64_OPND_QLF_V_16B;
      case NT_h:
        return shape->width == 2 ? AARCH64_OPND_QLF_V_2H
               : shape->width == 4 ? AARCH64_OPND_QLF_V_4H
                                   : AARCH64_OPND_QLF_V_8H;
      case NT_s:
        // One 4-byte lane passes the size test above, so "1s" has to be refused separately.
        if (shape->width == 1) goto bad;
        return shape->width == 2 ? AARCH64_OPND_QLF_V_2S : AARCH64_OPND_QLF_V_4S;
      case NT_d:
        return shape->width == 1 ? AARCH64_OPND_QLF_V_1D : AARCH64_OPND_QLF_V_2D;
      case NT_q:
        return AARCH64_OPND_QLF_V_1Q;
      default:
        break;
    }
  }
bad:
  first_error(N_("bad vector arrangement type"));
  return AARCH64_OPND_QLF_NIL;
}

// Default value of an omitted optional operand.
void process_omitted_operand(aarch64_opnd type, const aarch64_opcode* opcode, int idx,
                             aarch64_opnd_info* operand) {
  // One number from the opcode describes the default, and the operand kind decides what it means:
  // a register number, an immediate, or an index into the barrier, hint or prefetch tables. Plain
  // `ret`, for instance, returns through register 30. Kinds not listed are left unchanged.
  int value = get_optional_operand_default_value(opcode);
  (void)idx;
  switch (type) {
    case AARCH64_OPND_Rd: case AARCH64_OPND_Rn: case AARCH64_OPND_Rm: case AARCH64_OPND_Rt:
    case AARCH64_OPND_Rt2: case AARCH64_OPND_Rt_SP: case AARCH64_OPND_Rs: case AARCH64_OPND_Ra:
    case AARCH64_OPND_Rt_SYS: case AARCH64_OPND_Rd_SP: case AARCH64_OPND_Rn_SP:
    case AARCH64_OPND_Rm_SP: case AARCH64_OPND_Fd: case AARCH64_OPND_Fn: case AARCH64_OPND_Fm:
    case AARCH64_OPND_Fa: case AARCH64_OPND_Ft: case AARCH64_OPND_Ft2: case AARCH64_OPND_Sd:
    case AARCH64_OPND_Sn: case AARCH64_OPND_Sm: case AARCH64_OPND_Va: case AARCH64_OPND_Vd:
    case AARCH64_OPND_Vn: case AARCH64_OPND_Vm: case AARCH64_OPND_VdD1: case AARCH64_OPND_VnD1:
      operand->reg.regno = unsigned(value);
      break;
    case AARCH64_OPND_Ed: case AARCH64_OPND_En: case AARCH64_OPND_Em: case AARCH64_OPND_Em16:
    case AARCH64_OPND_SM3_IMM2:
      operand->reglane.regno = unsigned(value);
      break;
    case AARCH64_OPND_IDX: case AARCH64_OPND_BIT_NUM: case AARCH64_OPND_IMMR:
    case AARCH64_OPND_IMMS: case AARCH64_OPND_SHLL_IMM: case AARCH64_OPND_IMM_VLSL:
    case AARCH64_OPND_IMM_VLSR: case AARCH64_OPND_CCMP_IMM: case AARCH64_OPND_FBITS:
    case AARCH64_OPND_UIMM4: case AARCH64_OPND_UIMM3_OP1: case AARCH64_OPND_UIMM3_OP2:
    case AARCH64_OPND_IMM: case AARCH64_OPND_IMM_2: case AARCH64_OPND_WIDTH:
    case AARCH64_OPND_UIMM7: case AARCH64_OPND_NZCV: case AARCH64_OPND_SVE_PATTERN:
    case AARCH64_OPND_SVE_PRFOP: case AARCH64_OPND_EXCEPTION: case AARCH64_OPND_UNDEFINED:
    case AARCH64_OPND_TME_UIMM16:
      operand->imm.value = value;
      break;
    case AARCH64_OPND_SVE_PATTERN_SCALED:
      operand->imm.value = value;
      // The same factor of 1 that parse_operands records when the pattern is written without
      // "mul", so both ways encode alike.
      operand->shifter.kind = AARCH64_MOD_MUL;
      operand->shifter.amount = 1;
      break;
    case AARCH64_OPND_BARRIER_ISB:
      operand->barrier = aarch64_barrier_options + value;
      break;
    case AARCH64_OPND_BTI:
      operand->hint_option = aarch64_hint_options + value;
      break;
    case AARCH64_OPND_PRFOP:
      operand->prfop = aarch64_prfops + value;
      break;
    case AARCH64_OPND_COND:
    case AARCH64_OPND_COND1:
      operand->cond = get_cond_from_value(uint32_t(value));
      break;
    default:
      break;
  }
}

// A general register operand, with or without the stack pointer.
bool parse_int_reg(char** text, aarch64_opnd_info* operand, bool sp_allowed) {
  aarch64_opnd_qualifier qualifier;
  char* p = *text;
  // Reads any register and lets the class mask decide. What separates the two forms is whether the
  // stack pointer or the zero register is accepted. A mismatch records an error without text.
  const register_entry* reg = aarch64_addr_reg_parse(&p, REG_TYPE_NONE, &qualifier);
  int want = sp_allowed ? REG_TYPE_INT_SP : REG_TYPE_INT_ZR;
  if (!reg || !(reg_type_masks[want] & (1u << reg->type))) {
    set_default_error();
    return false;
  }
  operand->reg.regno = reg->number;
  operand->qualifier = qualifier;
  *text = p;
  return true;
}

}  // namespace

// The plain register operands, by the class of register they read.
#define INT_ZR_REGISTER_KINDS \
  case AARCH64_OPND_Rd: \
  case AARCH64_OPND_Rn: \
  case AARCH64_OPND_Rm: \
  case AARCH64_OPND_Rt: \
  case AARCH64_OPND_Rt2: \
  case AARCH64_OPND_Rs: \
  case AARCH64_OPND_Ra: \
  case AARCH64_OPND_Rt_SYS: \
  case AARCH64_OPND_PAIRREG: \
  case AARCH64_OPND_SVE_Rm
// These lists end without a colon, which the place of use supplies. parse_operands and
// operand_refuses_register share them; a kind added to a list is thereby known to both, and the
// quick test cannot drift away from the real parse.
#define INT_SP_REGISTER_KINDS \
  case AARCH64_OPND_Rd_SP: \
  case AARCH64_OPND_Rn_SP: \
  case AARCH64_OPND_Rt_SP: \
  case AARCH64_OPND_Rm_SP: \
  case AARCH64_OPND_SVE_Rn_SP
#define FP_SCALAR_REGISTER_KINDS \
  case AARCH64_OPND_Fd: \
  case AARCH64_OPND_Fn: \
  case AARCH64_OPND_Fm: \
  case AARCH64_OPND_Fa: \
  case AARCH64_OPND_Ft: \
  case AARCH64_OPND_Ft2: \
  case AARCH64_OPND_Sd: \
  case AARCH64_OPND_Sn: \
  case AARCH64_OPND_Sm: \
  case AARCH64_OPND_SVE_VZn: \
  case AARCH64_OPND_SVE_Vd: \
  case AARCH64_OPND_SVE_Vm: \
  case AARCH64_OPND_SVE_Vn
#define VECTOR_REGISTER_KINDS \
  case AARCH64_OPND_Va: \
  case AARCH64_OPND_Vd: \
  case AARCH64_OPND_Vn: \
  case AARCH64_OPND_Vm
#define SVE_PREDICATE_REGISTER_KINDS \
  case AARCH64_OPND_SVE_Pd: \
  case AARCH64_OPND_SVE_Pg3: \
  case AARCH64_OPND_SVE_Pg4_5: \
  case AARCH64_OPND_SVE_Pg4_10: \
  case AARCH64_OPND_SVE_Pg4_16: \
  case AARCH64_OPND_SVE_Pm: \
  case AARCH64_OPND_SVE_Pn: \
  case AARCH64_OPND_SVE_Pt
#define SVE_VECTOR_REGISTER_KINDS \
  case AARCH64_OPND_SVE_Za_5: \
  case AARCH64_OPND_SVE_Za_16: \
  case AARCH64_OPND_SVE_Zd: \
  case AARCH64_OPND_SVE_Zm_5: \
  case AARCH64_OPND_SVE_Zm_16: \
  case AARCH64_OPND_SVE_Zn: \
  case AARCH64_OPND_SVE_Zt

// Returns true when the whole text fits the template, with the operands and any relocation request
// left in `inst`. Otherwise it files one error record, carrying the position of the operand at
// fault, and returns false so that another template can be tried.
bool parse_operands(char* str, const aarch64_opcode* opcode) {
  char* p = str;
  // The start of the latest optional operand, null when there is none or when its omission has
  // already been dealt with. It is taken before the comma, so that the comma can be examined along
  // with the operand.
  char* backtrack_pos = nullptr;
  const aarch64_opnd* operands = opcode->operands;
  // What marks a register rather than an immediate: any register for an
  // SVE-only instruction, the general and FP/SIMD registers otherwise.
  const int imm_reg_type = (*opcode->avariant & ~AARCH64_FEATURE_SVE) == 0 ? REG_TYPE_ANY
                                                                           : REG_TYPE_INT_ZR_FP_V;

  clear_error();
  skip_whitespace(p);

  int i;
  for (i = 0; operands[i] != AARCH64_OPND_NIL; ++i) {
    aarch64_opnd type = operands[i];
    aarch64_opnd_info* info = &inst.base.operands[i];
    info->type = type;
    if (optional_operand_p(opcode, i)) backtrack_pos = p;

    if (i > 0 && !skip_past_char(&p, ',')) {
      set_syntax_error(N_("comma expected between operands"));
      goto failure;
    }
    if (i > 0) skip_whitespace(p);

    {
      bool ok = true;
      int64_t value = 0;
      register_shape shape;
      int found_type;
      int number;
      // An immediate in [low, high] that becomes the operand's value.
      auto ranged_imm_operand = [&](int64_t low, int64_t high) {
        if (!parse_ranged_immediate(&p, &value, low, high, imm_reg_type)) return false;
        info->imm.value = value;
        return true;
      };
      // A register of REG_TYPE without an element index: its number, or -1
      // (with the expected-register message when there was no register).
      auto parse_unindexed_reg = [&](int reg_type) {
        const int found = parse_typed_reg(&p, reg_type, nullptr, &shape, false);
        if (found == -1) {
          first_error(get_reg_expected_msg(reg_type));
          return -1;
        }
        // An indexed register returns -1 without a message; the failure code below then records
        // the default error.
        return (shape.defined & NTA_HASINDEX) ? -1 : found;
      };
      switch (type) {
        INT_ZR_REGISTER_KINDS:
          ok = parse_int_reg(&p, info, false);
          break;
        INT_SP_REGISTER_KINDS:
          ok = parse_int_reg(&p, info, true);
          break;

        case AARCH64_OPND_Rm_EXT:
        case AARCH64_OPND_Rm_SFT:
          ok = parse_shifter_operand(
              &p, info, type == AARCH64_OPND_Rm_EXT ? SHIFTED_ARITH_IMM : SHIFTED_LOGIC_IMM,
              imm_reg_type);
          // Without a written shift the operand gets LSL #0, so the kind is defined in either
          // case. operator_present remains clear.
          if (ok && !info->shifter.operator_present) {
            info->shifter.kind = AARCH64_MOD_LSL;
            info->shifter.amount = 0;
          }
          break;

        FP_SCALAR_REGISTER_KINDS:
          number = parse_typed_reg(&p, REG_TYPE_FP_SCALAR, &found_type, nullptr, false);
          if (number == -1) {
            set_syntax_error(N_("SIMD scalar or floating-point register expected"));
            ok = false;
            break;
          }
          info->reg.regno = unsigned(number);
          // Relies on the scalar register types and the scalar qualifiers standing in the same
          // order, starting with B: the distance from REG_TYPE_B is added to the first qualifier.
          info->qualifier = aarch64_opnd_qualifier(AARCH64_OPND_QLF_S_B + (found_type - REG_TYPE_B));
          break;

        VECTOR_REGISTER_KINDS:
          number = parse_unindexed_reg(REG_TYPE_V);
          if (number == -1) {
            ok = false;
            break;
          }
          info->reg.regno = unsigned(number);
          info->qualifier = vectype_to_qualifier(&shape);
          if (info->qualifier == AARCH64_OPND_QLF_NIL) ok = false;
          break;

        case AARCH64_OPND_VdD1:
        case AARCH64_OPND_VnD1:
          number = parse_typed_reg(&p, REG_TYPE_V, nullptr, &shape, false);
          // Only the form "v3.d[1]" passes: element type d, index 1 and no lane count. "v3.2d[1]"
          // fails on its width and "v3.d[0]" on its index.
          if (number == -1 || shape.type != NT_d || shape.index != 1 ||
              !(shape.defined & NTA_HASINDEX) || shape.width != 0) {
            set_fatal_syntax_error(N_("the top half of a 128-bit FP/SIMD register is expected"));
            ok = false;
            break;
          }
          info->reg.regno = unsigned(number);
          info->qualifier = AARCH64_OPND_QLF_S_D;
          break;

        case AARCH64_OPND_Ed: case AARCH64_OPND_En: case AARCH64_OPND_Em:
        case AARCH64_OPND_Em16: case AARCH64_OPND_SM3_IMM2:
        case AARCH64_OPND_SVE_Zm3_INDEX: case AARCH64_OPND_SVE_Zm3_22_INDEX:
        case AARCH64_OPND_SVE_Zm3_11_INDEX: case AARCH64_OPND_SVE_Zm4_11_INDEX:
        case AARCH64_OPND_SVE_Zm4_INDEX: case AARCH64_OPND_SVE_Zn_INDEX: {
          // The test needs the SVE element kinds to be contiguous in the operand enumeration, from
          // SVE_Zm3_INDEX to SVE_Zn_INDEX.
          bool sve = type >= AARCH64_OPND_SVE_Zm3_INDEX && type <= AARCH64_OPND_SVE_Zn_INDEX;
          int want = sve ? REG_TYPE_Z : REG_TYPE_V;
          number = parse_typed_reg(&p, want, nullptr, &shape, false);
          if (number == -1) {
            first_error(get_reg_expected_msg(want));
            ok = false;
            break;
          }
          if (!(shape.defined & NTA_HASINDEX)) {
            first_error(N_("indexed vector register expected"));
            ok = false;
            break;
          }
          info->reglane.regno = unsigned(number);
          info->reglane.index = shape.index;
          info->qualifier = vectype_to_qualifier(&shape);
          if (info->qualifier == AARCH64_OPND_QLF_NIL) ok = false;
          break;
        }

        case AARCH64_OPND_SVE_ZnxN:
        case AARCH64_OPND_SVE_ZtxN:
        case AARCH64_OPND_LVn: case AARCH64_OPND_LVt: case AARCH64_OPND_LVt_AL:
        case AARCH64_OPND_LEt: {
          bool sve = type == AARCH64_OPND_SVE_ZnxN || type == AARCH64_OPND_SVE_ZtxN;
          // A register list in one integer: the count less one in bits 0 and 1, then five bits for
          // each register. Registers 31 and 0 pack to 1 + (31 << 2) = 125.
          int packed;
          if (sve && *p != '{') {
            // One bare Z register where the opcode allows a single register.
            number = parse_typed_reg(&p, REG_TYPE_Z, nullptr, &shape, false);
            if (number == -1) {
              first_error(get_reg_expected_msg(REG_TYPE_Z));
              ok = false;
              break;
            }
            packed = number << 2;
          } else {
            packed = parse_vector_reg_list(&p, sve ? REG_TYPE_Z : REG_TYPE_V, &shape);
            if (packed == -1) {
              ok = false;
              break;
            }
          }
          info->reglist.first_regno = unsigned(packed >> 2) & 0x1f;
          info->reglist.num_regs = unsigned((packed & 3) + 1);
          // Registers must be consecutive, modulo 32.
          for (unsigned k = 1; k < info->reglist.num_regs; ++k) {
            unsigned reg = unsigned(packed >> (2 + 5 * k)) & 0x1f;
            unsigned prev = unsigned(packed >> (2 + 5 * (k - 1))) & 0x1f;
            // The mask makes register 0 the successor of 31. For the list 31, 0 the expected
            // number is (31 + 1) & 0x1f = 0, which matches.
            if (reg != ((prev + 1) & 0x1f)) {
              set_fatal_syntax_error(N_("invalid register list"));
              ok = false;
              break;
            }
          }
          if (!ok) break;
          if (sve) {
            if (shape.type == NT_invtype) {
              set_fatal_syntax_error(N_("missing type suffix"));
              ok = false;
              break;
            }
            info->qualifier = vectype_to_qualifier(&shape);
            if (info->qualifier == AARCH64_OPND_QLF_NIL) ok = false;
            break;
          }
          if (type == AARCH64_OPND_LEt) {
            if (!(shape.defined & NTA_HASINDEX) || shape.width != 0) {
              // The message appears only when more text follows that is not a comma. In the other
              // cases the default error is recorded, and the message of another template can win.
              if (*p != ',' && !end_of_text(p))
                set_fatal_syntax_error(N_("expected element type rather than vector type"));
              ok = false;
              break;
            }
            info->reglist.has_index = 1;
            info->reglist.index = shape.index;
          } else if (shape.defined & NTA_HASINDEX) {
            ok = false;
            break;
          }
          info->qualifier = vectype_to_qualifier(&shape);
          if (info->qualifier == AARCH64_OPND_QLF_NIL) ok = false;
          break;
        }

        SVE_PREDICATE_REGISTER_KINDS:
          number = parse_unindexed_reg(REG_TYPE_P);
          if (number == -1) {
            ok = false;
            break;
          }
          info->reg.regno = unsigned(number);
          // A predicate may stand without a suffix and then has no qualifier. A bad suffix also
          // gives the nil qualifier, but vectype_to_qualifier has recorded an error in that case,
          // and the error_p test at the end of the operand sees it.
          info->qualifier = shape.type == NT_invtype ? AARCH64_OPND_QLF_NIL
                                                     : vectype_to_qualifier(&shape);
          break;

        SVE_VECTOR_REGISTER_KINDS:
          number = parse_unindexed_reg(REG_TYPE_Z);
          if (number == -1) {
            ok = false;
            break;
          }
          info->reg.regno = unsigned(number);
          // A bare Z register (ldr z0, movprfx z0, z1) has no qualifier.
          if (shape.type == NT_invtype) break;
          info->qualifier = vectype_to_qualifier(&shape);
          if (info->qualifier == AARCH64_OPND_QLF_NIL) ok = false;
          break;

        case AARCH64_OPND_CRn:
        case AARCH64_OPND_CRm: {
          char c = *p;
          if (c != 'C' && c != 'c') {
            set_syntax_error(N_("C0 - C15 expected"));
            ok = false;
            break;
          }
          char* q = p + 1;
          asm_expression exp;
          // The number after the letter is read as an expression, so it may be any constant from 0
          // to 15. The unsigned cast refuses negative values along with large ones.
          if (!my_get_expression(&exp, &q, 0, 1) || exp.op != op_constant ||
              (uint64_t)exp.add_number > 15) {
            set_syntax_error(N_("C0 - C15 expected"));
            ok = false;
            break;
          }
          p = q;
          info->imm.value = exp.add_number;
          info->qualifier = AARCH64_OPND_QLF_CR;
          break;
        }

        case AARCH64_OPND_IDX: case AARCH64_OPND_MASK: case AARCH64_OPND_IMMR:
        case AARCH64_OPND_IMMS: case AARCH64_OPND_BIT_NUM:
          ok = ranged_imm_operand(0, 63);
          break;

        case AARCH64_OPND_IMM_VLSR:
        case AARCH64_OPND_SHLL_IMM:
          ok = ranged_imm_operand(1, 64);
          break;

        case AARCH64_OPND_UIMM7:
          ok = ranged_imm_operand(0, 127);
          break;

        case AARCH64_OPND_NZCV: {
          char* q = p;
          while (isalpha((unsigned char)*q)) ++q;
          // Flag names have exactly four letters, so other lengths skip the lookup. Text that is
          // not such a name is read as a number from 0 to 15.
          auto* row = static_cast<const aarch64_name_value_pair*>(
              q - p == 4 ? hash_find_n(aarch64_nzcv_hsh, p, 4) : nullptr);
          if (row) {
            info->imm.value = row->value;
            p = q;
            break;
          }
          ok = ranged_imm_operand(0, 15);
          break;
        }

        case AARCH64_OPND_COND:
        case AARCH64_OPND_COND1:
          if (!parse_cond(&p, info)) {
            ok = false;
            break;
          }
          // The values 14 and 15 are the two "always" conditions. Kinds that use COND1 cannot take
          // them; the mask 0xe catches both in one test.
          if (type == AARCH64_OPND_COND1 && (info->cond->value & 0xe) == 0xe) {
            set_syntax_error(N_("invalid condition"));
            ok = false;
          }
          break;

        case AARCH64_OPND_BARRIER:
        case AARCH64_OPND_BARRIER_ISB: {
          char* q = p;
          while (isalpha((unsigned char)*q)) ++q;
          auto* row = static_cast<const aarch64_name_value_pair*>(
              q > p ? hash_find_n(aarch64_barrier_opt_hsh, p, size_t(q - p)) : nullptr);
          if (row) {
            // By name ISB takes only the option whose value is 15. A number is accepted over the
            // full range from 0 to 15.
            if (type == AARCH64_OPND_BARRIER_ISB && row->value != 0xf) {
              set_syntax_error(N_("the specified option is not accepted in ISB"));
              ok = false;
              break;
            }
            info->barrier = row;
            p = q;
            break;
          }
          if (!parse_ranged_immediate(&p, &value, 0, 15, imm_reg_type)) {
            ok = false;
            break;
          }
          info->barrier = aarch64_barrier_options + value;
          break;
        }

        case AARCH64_OPND_BARRIER_PSB:
        case AARCH64_OPND_BTI: {
          char* q = p;
          while (isalpha((unsigned char)*q)) ++q;
          // One table holds the options of several hint instructions, so a name that is found must
          // still be checked against the instruction: "bti csync" finds a row and is refused all
          // the same.
          auto* row = static_cast<const aarch64_name_value_pair*>(
              q > p ? hash_find_n(aarch64_hint_opt_hsh, p, size_t(q - p)) : nullptr);
          if (type == AARCH64_OPND_BARRIER_PSB) {
            if (!row) {
              set_fatal_syntax_error(N_("unknown or missing option to PSB/TSB"));
              ok = false;
              break;
            }
            if (strcmp(row->name, "csync") != 0) {
              set_syntax_error(N_("the specified option is not accepted for PSB/TSB"));
              ok = false;
              break;
            }
          } else {
            if (!row || (strcmp(row->name, "c") != 0 && strcmp(row->name, "j") != 0 &&
                         strcmp(row->name, "jc") != 0)) {
              set_fatal_syntax_error(N_("unknown option to BTI"));
              ok = false;
              break;
            }
          }
          info->hint_option = row;
          p = q;
          break;
        }

        case AARCH64_OPND_PRFOP: {
          char* q = p;
          while (isalnum((unsigned char)*q)) ++q;
          auto* row = static_cast<const aarch64_name_value_pair*>(
              q > p ? hash_find_n(aarch64_pldop_hsh, p, size_t(q - p)) : nullptr);
          if (row) {
            info->prfop = row;
            p = q;
            break;
          }
          if (!parse_ranged_immediate(&p, &value, 0, 31, imm_reg_type)) {
            ok = false;
            break;
          }
          // A number selects the row with that index, including rows without a name, so names and
          // numbers yield the same kind of pointer.
          info->prfop = aarch64_prfops + value;
          break;
        }

        case AARCH64_OPND_SVE_PATTERN:
        case AARCH64_OPND_SVE_PATTERN_SCALED:
          if (!parse_enum_string(&p, &value, aarch64_sve_pattern_array, 32, imm_reg_type)) {
            ok = false;
            break;
          }
          info->imm.value = value;
          if (type == AARCH64_OPND_SVE_PATTERN_SCALED) {
            if (skip_past_comma(&p)) {
              if (!parse_shift(&p, info, SHIFTED_MUL)) {
                ok = false;
                break;
              }
            } else {
              // "mul #1" is implied when no factor is written, and operator_present stays clear to
              // show this.
              info->shifter.kind = AARCH64_MOD_MUL;
              info->shifter.amount = 1;
            }
          }
          break;

        case AARCH64_OPND_SVE_PRFOP:
          if (!parse_enum_string(&p, &value, aarch64_sve_prfop_array, 16, imm_reg_type)) {
            ok = false;
            break;
          }
          info->imm.value = value;
          break;

        case AARCH64_OPND_SYSREG: {
          uint32_t flags = 0;
          // The first flag admits the generic spelling by fields, which the PSTATE lookup below
          // does not.
          int sysreg = parse_sys_reg(&p, aarch64_sys_regs_hsh, true, false, &flags);
          if (sysreg == -1) {
            set_fatal_syntax_error(N_("unknown or missing system register name"));
            ok = false;
            break;
          }
          info->sysreg.value = uint32_t(sysreg);
          info->sysreg.flags = flags;
          break;
        }

        case AARCH64_OPND_PSTATEFIELD: {
          int field = parse_sys_reg(&p, aarch64_pstatefield_hsh, false, true, nullptr);
          if (field == -1) {
            set_fatal_syntax_error(N_("unknown or missing PSTATE field name"));
            ok = false;
            break;
          }
          info->pstatefield = uint32_t(field);
          break;
        }

        case AARCH64_OPND_SYSREG_IC: case AARCH64_OPND_SYSREG_DC: case AARCH64_OPND_SYSREG_AT:
        case AARCH64_OPND_SYSREG_TLBI: case AARCH64_OPND_SYSREG_SR: {
          asm_hash_table* table = type == AARCH64_OPND_SYSREG_IC   ? aarch64_sys_regs_ic_hsh
                                  : type == AARCH64_OPND_SYSREG_DC ? aarch64_sys_regs_dc_hsh
                                  : type == AARCH64_OPND_SYSREG_AT ? aarch64_sys_regs_at_hsh
                                  : type == AARCH64_OPND_SYSREG_TLBI
                                      ? aarch64_sys_regs_tlbi_hsh
                                      : aarch64_sys_regs_sr_hsh;
          info->sysins_op = parse_sys_ins_reg(&p, table);
          if (!info->sysins_op) {
            set_fatal_syntax_error(N_("unknown or missing operation name"));
            ok = false;
          }
          break;
        }

        case AARCH64_OPND_EXCEPTION:
        case AARCH64_OPND_UNDEFINED:
          if (!parse_immediate_expression(&p, &inst.reloc.exp, imm_reg_type)) {
            ok = false;
            break;
          }
          // A constant is stored now. For a symbol the value is still missing, so a fix-up is
          // requested and `skip` keeps the template check from testing the empty operand.
          if (inst.reloc.exp.op == op_constant) {
            info->imm.value = inst.reloc.exp.add_number;
          } else {
            inst.reloc.type = OLIB_RELOC_AARCH64_KIV_INTERNAL_FIXUP;
            inst.reloc.opnd = type;
            inst.reloc.pc_rel = 0;
            info->skip = 1;
          }
          break;

        case AARCH64_OPND_IMM0:
          if (!parse_constant_immediate(&p, &value, imm_reg_type)) {
            ok = false;
            break;
          }
          if (value != 0) {
            set_fatal_syntax_error(N_("immediate zero expected"));
            ok = false;
            break;
          }
          info->imm.value = 0;
          break;

        case AARCH64_OPND_FPIMM0: {
          char* q = p;
          skip_past_char(&q, '#');
          int bits;
          // The plain spellings of zero are recognized directly. The character after them must not
          // continue the number, so "0x0" and "0.00" go to the floating-point reader, which must
          // return a zero pattern. The empty branch below is the success of that reader, which has
          // moved the cursor itself.
          if (strncmp(q, "0.0", 3) == 0 && !isalnum((unsigned char)q[3]) && q[3] != '.') {
            p = q + 3;
          } else if (q[0] == '0' && !isalnum((unsigned char)q[1]) && q[1] != '.') {
            p = q + 1;
          } else if (parse_aarch64_imm_float(&p, &bits, false, imm_reg_type) && bits == 0) {
          } else {
            // A register in this position has left a recoverable error. It is kept, because a
            // template that compares two registers may fit.
            if (!error_p() || inst.parsing_error.kind != AARCH64_OPERR_RECOVERABLE)
              set_syntax_error(N_("immediate zero expected"));
            ok = false;
            break;
          }
          info->imm.value = 0;
          info->imm.is_fp = 1;
          break;
        }

        case AARCH64_OPND_FPIMM: case AARCH64_OPND_SIMD_FPIMM: case AARCH64_OPND_SVE_FPIMM8: {
          int bits;
          // The size of the first operand tells whether a hexadecimal pattern is meant as a
          // double, so that operand has to be parsed before this one.
          bool dp = qualifier_esize(inst.base.operands[0].qualifier) == 8;
          if (!parse_aarch64_imm_float(&p, &bits, dp, imm_reg_type)) {
            ok = false;
            break;
          }
          if (!aarch64_imm_float_p(uint32_t(bits))) {
            set_fatal_syntax_error(N_("invalid floating-point constant"));
            ok = false;
            break;
          }
          // Packs the single into its 8-bit form: the sign goes to bit 7 and bits 19 to 25 become
          // the low seven. 1.0 (0x3f800000) gives 0x70 and -2.0 (0xc0000000) gives 0x80. The test
          // above guarantees that no set bit is lost.
          uint32_t b = uint32_t(bits);
          info->imm.value = int64_t(((b >> 31) << 7) | ((b >> 19) & 0x7f));
          info->imm.is_fp = 1;
          break;
        }

        case AARCH64_OPND_SVE_I1_HALF_ONE: case AARCH64_OPND_SVE_I1_HALF_TWO:
        case AARCH64_OPND_SVE_I1_ZERO_ONE: {
          int bits;
          if (!parse_aarch64_imm_float(&p, &bits, false, imm_reg_type)) {
            ok = false;
            break;
          }
          // Keeps the complete single-precision pattern; which of the two permitted constants it
          // is has not been tested here.
          info->imm.value = uint32_t(bits);
          info->imm.is_fp = 1;
          break;
        }

        case AARCH64_OPND_SIMD_IMM:
        case AARCH64_OPND_SIMD_IMM_SFT:
          if (!parse_immediate_expression(&p, &inst.reloc.exp, REG_TYPE_INT_ZR_FP_V)) {
            ok = false;
            break;
          }
          if (type == AARCH64_OPND_SIMD_IMM_SFT) {
            if (skip_past_comma(&p)) {
              if (!parse_shift(&p, info, SHIFTED_LSL_MSL)) {
                ok = false;
                break;
              }
            } else {
              // A missing shift is recorded as LSL #0.
              info->shifter.kind = AARCH64_MOD_LSL;
              info->shifter.amount = 0;
            }
          }
          if (inst.reloc.exp.op == op_constant) {
            info->imm.value = inst.reloc.exp.add_number;
          } else {
            inst.reloc.type = OLIB_RELOC_AARCH64_KIV_INTERNAL_FIXUP;
            inst.reloc.opnd = type;
            inst.reloc.pc_rel = 0;
            inst.reloc.needs_inst_copy = 1;
            info->skip = 1;
          }
          break;

        case AARCH64_OPND_AIMM:
          ok = parse_aimm(&p, info, imm_reg_type);
          break;

        case AARCH64_OPND_LIMM:
        case AARCH64_OPND_SVE_LIMM: case AARCH64_OPND_SVE_LIMM_MOV:
        case AARCH64_OPND_SVE_INV_LIMM: {
          char* q = p;
          if (!parse_shifter_operand(&q, info, SHIFTED_LOGIC_IMM, imm_reg_type)) {
            // When the shift itself was readable, the message says that bitmask immediates take
            // none. In other cases the error of the failed reader stands.
            if (info->shifter.operator_present)
              set_fatal_syntax_error(N_("shift not allowed for bitmask immediate"));
            ok = false;
            break;
          }
          p = q;
          if (inst.reloc.exp.op == op_constant) {
            info->imm.value = inst.reloc.exp.add_number;
          } else if (type == AARCH64_OPND_LIMM) {
            inst.reloc.type = OLIB_RELOC_AARCH64_KIV_INTERNAL_FIXUP;
            inst.reloc.opnd = type;
            inst.reloc.pc_rel = 0;
            inst.reloc.needs_inst_copy = 1;
            info->skip = 1;
          } else {
            set_syntax_error(N_("constant expression required"));
            ok = false;
          }
          break;
        }

        case AARCH64_OPND_HALF:
          ok = parse_half(&p, info, imm_reg_type);
          break;

        case AARCH64_OPND_IMM_MOV: {
          // "mov x0, x1" belongs to a register template, so a register name fails here without a
          // text that could displace a better message.
          if (reg_name_p(p, REG_TYPE_INT_ZR_SP) || reg_name_p(p, REG_TYPE_V)) {
            set_default_error();
            ok = false;
            break;
          }
          asm_expression* exp = &inst.reloc.exp;
          if (!my_get_expression(exp, &p, 1, 1)) {
            ok = false;
            break;
          }
          inst.reloc.type = OLIB_RELOC_AARCH64_KIV_INTERNAL_FIXUP;
          inst.reloc.opnd = type;
          inst.reloc.pc_rel = 0;
          inst.reloc.needs_inst_copy = 1;
          // The alias is picked by the fix-up (or, for a constant, by the
          // same routine right after matching), so a value no single
          // instruction holds gets the same message whatever its form; the
          // template check must not test the value.
          info->skip = 1;
          break;
        }

        case AARCH64_OPND_ADDR_ADRP: {
          char* q = p;
          if (*q == ':') {
            ++q;
            const reloc_table_entry* entry = find_reloc_modifier(&q, &reloc_table_entry::adrp_type);
            if (!entry) {
              ok = false;
              break;
            }
            inst.reloc.type = entry->adrp_type;
          } else {
            // A symbol without a modifier is the usual page address.
            inst.reloc.type = OLIB_RELOC_AARCH64_ADR_HI21_PCREL;
          }
          if (!my_get_expression(&inst.reloc.exp, &q, 0, 1)) {
            ok = false;
            break;
          }
          p = q;
          // Set here regardless of the table: rows such as "gottprel" carry 0 in their pc_rel
          // column, yet an ADRP field is always relative to the instruction's page.
          inst.reloc.pc_rel = 1;
          info->imm.value = 0;
          info->skip = 1;
          break;
        }

        case AARCH64_OPND_ADDR_PCREL14: case AARCH64_OPND_ADDR_PCREL19:
        case AARCH64_OPND_ADDR_PCREL21: case AARCH64_OPND_ADDR_PCREL26: {
          if (!parse_address(&p, info)) {
            ok = false;
            break;
          }
          if (!info->addr.pcrel) {
            set_syntax_error(N_("invalid pc-relative address"));
            ok = false;
            break;
          }
          if (inst.gen_lit_pool &&
              (opcode->iclass != AARCH64_ICLASS_LOAD_LITERAL || opcode->op == AARCH64_OP_PRFM_LIT)) {
            set_syntax_error(N_("invalid use of \"=immediate\""));
            ok = false;
            break;
          }
          // A colon left over after a symbol suggests a misplaced modifier, and gets a message of
          // its own instead of the general one about trailing characters.
          if (*p == ':' && inst.reloc.exp.op == op_symbol) {
            set_syntax_error(N_("unrecognized relocation suffix"));
            ok = false;
            break;
          }
          // In "b #8" the number is itself the offset, so it is stored and no relocation is
          // requested. A literal-pool request or a modifier still needs the relocation below, even
          // with a constant.
          if (inst.reloc.exp.op == op_constant && !inst.gen_lit_pool &&
              inst.reloc.type == OLIB_RELOC_UNUSED) {
            info->imm.value = inst.reloc.exp.add_number;
            break;
          }
          // Without a modifier the instruction class determines the relocation, and among the
          // immediate branches BL differs from B. A class missing from this switch is an internal
          // error, so a new pc-relative class must be added here.
          if (inst.reloc.type == OLIB_RELOC_UNUSED) {
            switch (opcode->iclass) {
              case AARCH64_ICLASS_COMPARE_BRANCH:
              case AARCH64_ICLASS_CONDITIONAL_BRANCH:
                inst.reloc.type = OLIB_RELOC_AARCH64_BRANCH19;
                break;
              case AARCH64_ICLASS_TEST_BRANCH:
                inst.reloc.type = OLIB_RELOC_AARCH64_TSTBR14;
                break;
              case AARCH64_ICLASS_BRANCH_IMMEDIATE:
                inst.reloc.type = opcode->op == AARCH64_OP_BL ? OLIB_RELOC_AARCH64_CALL26
                                                              : OLIB_RELOC_AARCH64_JUMP26;
                break;
              case AARCH64_ICLASS_LOAD_LITERAL:
                inst.reloc.type = OLIB_RELOC_AARCH64_LD_LO19_PCREL;
                break;
              case AARCH64_ICLASS_PC_RELATIVE_ADDRESS:
                inst.reloc.type = OLIB_RELOC_AARCH64_ADR_LO21_PCREL;
                break;
              default:
                as_internal_error();
            }
          }
          // Overrides the value from the modifier table, where some rows used with these fields
          // have 0.
          inst.reloc.pc_rel = 1;
          info->skip = 1;
          break;
        }

        case AARCH64_OPND_ADDR_SIMPLE:
        case AARCH64_OPND_SIMD_ADDR_SIMPLE: {
          char* q = p;
          if (!skip_past_char(&q, '[')) {
            set_syntax_error(N_("invalid addressing mode"));
            ok = false;
            break;
          }
          skip_whitespace(q);
          aarch64_opnd_qualifier qualifier;
          const register_entry* reg = aarch64_addr_reg_parse(&q, REG_TYPE_NONE, &qualifier);
          if (!reg || !(reg_type_masks[REG_TYPE_X_SP] & (1u << reg->type))) {
            set_syntax_error(get_reg_expected_msg(REG_TYPE_X_SP));
            ok = false;
            break;
          }
          info->addr.base_regno = reg->number;
          skip_whitespace(q);
          // "[x0, #0]" is accepted as a synonym of "[x0]", but only for the general kind; the SIMD
          // kind goes straight to the closing bracket.
          if (type == AARCH64_OPND_ADDR_SIMPLE && skip_past_comma(&q)) {
            skip_whitespace(q);
            asm_expression exp;
            if (!my_get_expression(&exp, &q, 1, 1) || exp.op != op_constant ||
                exp.add_number != 0) {
              set_syntax_error(N_("the optional immediate offset can only be 0"));
              ok = false;
              break;
            }
            skip_whitespace(q);
          }
          if (!skip_past_char(&q, ']')) {
            set_syntax_error(N_("']' expected"));
            ok = false;
            break;
          }
          p = q;
          break;
        }

        case AARCH64_OPND_ADDR_REGOFF:
          if (!parse_address(&p, info)) {
            ok = false;
            break;
          }
          // parse_address accepts many forms, and this leaves just "[base, register]" with an
          // optional shift.
          if (info->addr.pcrel || !info->addr.offset.is_reg || !info->addr.preind ||
              info->addr.postind || info->addr.writeback) {
            set_syntax_error(N_("invalid addressing mode"));
            ok = false;
            break;
          }
          if (!info->shifter.operator_present) {
            info->shifter.kind = AARCH64_MOD_LSL;
            info->shifter.amount = 0;
          }
          break;

        case AARCH64_OPND_ADDR_SIMM7: case AARCH64_OPND_ADDR_SIMM9:
        case AARCH64_OPND_ADDR_SIMM9_2: case AARCH64_OPND_ADDR_SIMM10:
        case AARCH64_OPND_ADDR_SIMM11: case AARCH64_OPND_ADDR_SIMM13:
        case AARCH64_OPND_ADDR_OFFSET: {
          if (!parse_address(&p, info)) {
            ok = false;
            break;
          }
          // Immediate offsets may be pre- or post-indexed here, with or without writeback. The
          // SIMM9_2 kind has no writeback form.
          if (info->addr.pcrel || info->addr.offset.is_reg ||
              (!info->addr.preind && !info->addr.postind) ||
              (type == AARCH64_OPND_ADDR_SIMM9_2 && info->addr.writeback)) {
            set_syntax_error(N_("invalid addressing mode"));
            ok = false;
            break;
          }
          ok = address_offset_from_exp(info, true);
          break;
        }

        case AARCH64_OPND_ADDR_UIMM12:
          if (!parse_address(&p, info)) {
            ok = false;
            break;
          }
          // Post-indexing needs no test of its own, because it sets writeback and leaves preind
          // clear.
          if (info->addr.pcrel || info->addr.offset.is_reg || !info->addr.preind ||
              info->addr.writeback) {
            set_syntax_error(N_("invalid addressing mode"));
            ok = false;
            break;
          }
          if (inst.reloc.type == OLIB_RELOC_UNUSED) {
            // Even a constant offset is completed by the fix-up, which alone
            // knows when it becomes the unscaled form (ldr x0, [x1, #-8] is
            // ldur) and reports a misfit as a symbol's value would be.
            inst.reloc.type = OLIB_RELOC_AARCH64_KIV_INTERNAL_FIXUP;
            inst.reloc.opnd = type;
            inst.reloc.pc_rel = 0;
            inst.reloc.needs_inst_copy = 1;
          } else {
            // The modifier table gives a code without an access size. The size is filled in now,
            // when the operands before the address are known.
            inst.reloc.type = ldst_lo12_determine_real_reloc_type();
            if (inst.reloc.type == OLIB_RELOC_UNUSED) {
              // A low-12 TLS modifier has no code for a 16-byte access.
              set_fatal_syntax_error(
                  _("this relocation modifier is not allowed on this instruction"));
              ok = false;
              break;
            }
          }
          break;

        case AARCH64_OPND_SIMD_ADDR_POST:
          if (!parse_address(&p, info)) {
            ok = false;
            break;
          }
          if (!info->addr.postind || !info->addr.writeback) {
            set_syntax_error(N_("invalid addressing mode"));
            ok = false;
            break;
          }
          // A register increment is complete as it stands. An immediate one must be constant now,
          // since no fix-up is requested for it.
          if (!info->addr.offset.is_reg) {
            if (inst.reloc.exp.op == op_constant) {
              info->addr.offset.imm = address_offset_value(inst.reloc.exp.add_number);
            } else {
              set_fatal_syntax_error(N_("writeback value must be an immediate constant"));
              ok = false;
            }
          }
          break;

        default:
          // The SVE address kinds are told apart by their position in the enumeration: the <=
          // tests below cut this range into groups from front to back. A new kind must therefore
          // be inserted into the right group, and the order of the branches must be kept.
          if (type >= AARCH64_OPND_SVE_ADDR_RI_S4x16 && type <= AARCH64_OPND_SVE_ADDR_ZZ_UXTW) {
            aarch64_opnd_qualifier base_q, offset_q;
            if (!parse_sve_address(&p, info, &base_q, &offset_q)) {
              ok = false;
              break;
            }
            bool base_is_z = base_q == AARCH64_OPND_QLF_S_S || base_q == AARCH64_OPND_QLF_S_D;
            bool offset_is_z =
                offset_q == AARCH64_OPND_QLF_S_S || offset_q == AARCH64_OPND_QLF_S_D;
            bool bad = info->addr.pcrel || info->addr.writeback || info->addr.postind;
            // A register offset written without an operator is shifted by LSL #0.
            if (info->addr.offset.is_reg && !info->shifter.operator_present) {
              info->shifter.kind = AARCH64_MOD_LSL;
              info->shifter.amount = 0;
            }
            // Scalar base with an immediate offset. For the VL kinds in the middle of the group an
            // offset must carry "mul vl" unless it is zero: "[x0, #1, mul vl]" and "[x0]" pass,
            // "[x0, #1]" does not. The other kinds take no operator.
            if (type <= AARCH64_OPND_SVE_ADDR_RI_U6x8) {
              bool vl = type >= AARCH64_OPND_SVE_ADDR_RI_S4xVL &&
                        type <= AARCH64_OPND_SVE_ADDR_RI_S9xVL;
              bad = bad || base_is_z || info->addr.offset.is_reg ||
                    inst.reloc.exp.op != op_constant;
              if (!bad && vl) {
                bad = !(info->shifter.kind == AARCH64_MOD_MUL_VL ||
                        (!info->shifter.operator_present && inst.reloc.exp.add_number == 0));
              } else if (!bad) {
                bad = info->shifter.operator_present;
              }
              if (!bad) info->addr.offset.imm = address_offset_value(inst.reloc.exp.add_number);
            } else if (type <= AARCH64_OPND_SVE_ADDR_RX_LSL3) {
              bad = bad || base_is_z ||
                    (type != AARCH64_OPND_SVE_ADDR_R && !info->addr.offset.is_reg) ||
                    offset_is_z;
              // [Xn] alone stands for [Xn, xzr].
              if (type == AARCH64_OPND_SVE_ADDR_R && !bad && !info->addr.offset.is_reg) {
                // An explicit "[x0, #0]" comes out like "[x0]"; any other immediate is refused.
                // Register 31 then stands for the zero register.
                bad = inst.reloc.exp.op != op_constant || inst.reloc.exp.add_number != 0 ||
                      info->shifter.operator_present;
                info->addr.offset.regno = 31;
                info->addr.offset.is_reg = 1;
                info->shifter.kind = AARCH64_MOD_LSL;
                info->shifter.amount = 0;
              }
            } else if (type == AARCH64_OPND_SVE_ADDR_ZX) {
              // Vector base with a scalar offset. The qualifier comes from the vector, since its
              // element size is the one the instruction works on.
              bad = bad || !base_is_z || !info->addr.offset.is_reg || offset_is_z;
              info->qualifier = base_q;
            } else if (type <= AARCH64_OPND_SVE_ADDR_RZ_XTW3_22) {
              // Scalar base with a vector of offsets, so here the offset supplies the qualifier.
              bad = bad || base_is_z || !offset_is_z;
              info->qualifier = offset_q;
            } else if (type <= AARCH64_OPND_SVE_ADDR_ZI_U5x8) {
              // Vector base with a constant offset, which takes no shift operator.
              bad = bad || !base_is_z || info->addr.offset.is_reg ||
                    inst.reloc.exp.op != op_constant || info->shifter.operator_present;
              if (!bad) info->addr.offset.imm = address_offset_value(inst.reloc.exp.add_number);
              info->qualifier = base_q;
            } else {
              // What remains of the range has vectors on both sides.
              bad = bad || !base_is_z || !offset_is_z;
              info->qualifier = base_q;
            }
            if (bad) {
              set_syntax_error(N_("invalid addressing mode"));
              ok = false;
              break;
            }
            break;
          }
          if (aarch64_get_operand_class(type) == AARCH64_OPND_CLASS_IMMEDIATE) {
            // Plain constant immediates of every other kind.
            if (!parse_constant_immediate(&p, &value, imm_reg_type)) {
              ok = false;
              break;
            }
            info->imm.value = value;
            // These two kinds allow an optional LSL after the number; for the rest a following
            // comma ends the operand.
            if (type == AARCH64_OPND_SVE_AIMM || type == AARCH64_OPND_SVE_ASIMM) {
              if (skip_past_comma(&p) && !parse_shift(&p, info, SHIFTED_LSL)) {
                ok = false;
                break;
              }
            }
            break;
          }
          // A kind that no branch handles is a gap between the opcode table and this parser, and
          // not a mistake in the source being assembled, so the run stops.
          as_fatal(_("unhandled operand code %d"), int(type));
      }

      // Both tests are needed: some readers return success although they have recorded an error,
      // as parse_immediate_expression does for a bad expression.
      if (ok && !error_p()) {
        info->present = 1;
        continue;
      }
    }

  failure:
    if (!error_p()) set_default_error();
    if (!backtrack_pos) break;
    {
      // The operand may simply have been left out. This looks again at the place where the latest
      // optional operand should start: after an optional comma there must be the end of the text
      // for a last operand, or a comma for an earlier one. Plain `ret` reaches the end at once and
      // takes its default. If something was written there, the error stands.
      char end_char = operands[i + 1] == AARCH64_OPND_NIL ? 0 : ',';
      char* q = backtrack_pos;
      bool comma_skipped = skip_past_char(&q, ',');
      if (comma_skipped) skip_whitespace(q);
      char next = *q;
      if (end_char == 0 ? !end_of_text(q) : next != end_char) break;
      // A trailing comma announces an operand that does not come, so the default is not used and
      // the error is fatal.
      if (comma_skipped && i > 0 && operands[i + 1] == AARCH64_OPND_NIL) {
        set_fatal_syntax_error(N_("unexpected comma before the omitted optional operand"));
        break;
      }
      info->present = 0;
      process_omitted_operand(type, opcode, i, info);
      // Parsing goes on from before the comma, because the next operand expects to skip a comma
      // itself. Clearing the saved position prevents the same omission from being tried again for
      // a later failure.
      p = backtrack_pos;
      backtrack_pos = nullptr;
      clear_error();
    }
  }

  if (!error_p() && operands[i] == AARCH64_OPND_NIL) {
    skip_whitespace(p);
    if (!end_of_text(p)) {
      set_fatal_syntax_error(N_("unexpected characters following instruction"));
      // The surplus text is charged to the last operand that was really written. Omitted ones are
      // stepped over, since the source shows nothing for them.
      int last = i - 1;
      while (last > 0 && !inst.base.operands[last].present) --last;
      i = last;
    }
  }

  // The loop leaves `i` at the operand that failed, or the block above has set it, so the record
  // can name the position. The error is filed and not printed, as another template may still
  // match.
  if (error_p()) {
    operand_error_record record;
    record.opcode = opcode;
    record.detail.kind = inst.parsing_error.kind;
    record.detail.index = i;
    record.detail.error = inst.parsing_error.error;
    record.detail.data[0] = record.detail.data[1] = record.detail.data[2] = 0;
    record.detail.non_fatal = 0;
    record.next = nullptr;
    add_operand_error_record(&record);
    return false;
  }
  return true;
}
#undef R

// The plain register operands read the register first and fail at once on
// a register of another class, before anything else is read or changed.
bool operand_refuses_register(aarch64_opnd kind, int reg_type) {
  // Lets a caller discard a template by its register class without running parse_operands. False
  // means only that this test cannot rule the template out: kinds outside the six lists always
  // give false.
  int wanted;
  switch (kind) {
    INT_ZR_REGISTER_KINDS:
      wanted = REG_TYPE_INT_ZR;
      break;
    INT_SP_REGISTER_KINDS:
      wanted = REG_TYPE_INT_SP;
      break;
    FP_SCALAR_REGISTER_KINDS:
      wanted = REG_TYPE_FP_SCALAR;
      break;
    VECTOR_REGISTER_KINDS:
      wanted = REG_TYPE_V;
      break;
    SVE_PREDICATE_REGISTER_KINDS:
      wanted = REG_TYPE_P;
      break;
    SVE_VECTOR_REGISTER_KINDS:
      wanted = REG_TYPE_Z;
      break;
    default:
      return false;
  }
  return !(reg_type_masks[wanted] & (1u << reg_type));
}

// Whether the text (after a ':') starts with a relocation modifier this
// target knows, such as "lo12:".  Data directives use it for their messages.
bool aarch64_reloc_modifier_known(const char* text) {
  // The cast is harmless because the lookup advances the local pointer and reads the text without
  // writing to it.
  char* p = const_cast<char*>(text);
  return find_reloc_table_entry(&p) != nullptr;
}
