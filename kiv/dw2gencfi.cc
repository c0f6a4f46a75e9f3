// Call-frame information: directives, frame descriptions, CIE sharing and
// the writer of ".eh_frame" and ".debug_frame".

#include "kiv/dw2gencfi.h"

#include "kiv/frags.h"
#include "kiv/read.h"
#include "kiv/symbols.h"
#include "kiv/write.h"
#include "kiv/expr.h"
#include "kiv/config/obj-elf.h"
#include "kiv/config/tc-aarch64.h"
#include "kiv/config/tc-aarch64-target.h"


namespace {

// DWARF call-frame opcodes and pointer encodings used here.
enum : int {
  // The three opcodes with a value of 0x40 and up carry an operand in their low six bits, so an
  // offset rule for register 29 is the single byte 0x80 + 29 = 0x9d. The others take operands in
  // the bytes that follow.
  DW_CFA_advance_loc = 0x40,
  DW_CFA_offset = 0x80,
  DW_CFA_restore = 0xc0,
  DW_CFA_nop = 0x00,
  DW_CFA_advance_loc1 = 0x02,
  DW_CFA_advance_loc2 = 0x03,
  DW_CFA_advance_loc4 = 0x04,
  DW_CFA_offset_extended = 0x05,
  DW_CFA_restore_extended = 0x06,
  DW_CFA_undefined = 0x07,
  DW_CFA_same_value = 0x08,
  DW_CFA_register = 0x09,
  DW_CFA_remember_state = 0x0a,
  DW_CFA_restore_state = 0x0b,
  DW_CFA_def_cfa = 0x0c,
  DW_CFA_def_cfa_register = 0x0d,
  DW_CFA_def_cfa_offset = 0x0e,
  DW_CFA_offset_extended_sf = 0x11,
  DW_CFA_def_cfa_sf = 0x12,
  DW_CFA_def_cfa_offset_sf = 0x13,
  DW_CFA_val_offset = 0x14,
  DW_CFA_val_offset_sf = 0x15,
  DW_CFA_val_expression = 0x16,
  // Two directives in the table below map to this opcode: .cfi_window_save and
  // .cfi_negate_ra_state, which is how AArch64 reads it.
  DW_CFA_GNU_window_save = 0x2d,
  // These two are expression opcodes, not frame opcodes; they appear inside the block that
  // output_cfi_insn writes for CFI_val_encoded_addr.
  DW_OP_addr = 0x03,
  DW_OP_GNU_encoded_addr = 0xf1,
};

// The low three bits of an encoding give the size and the bits in 0x70 give the base. The value
// 0xff stands for no value at all, so it has to be tested before the bits are taken apart.
enum : unsigned {
  DW_EH_PE_absptr = 0x00,
  DW_EH_PE_udata2 = 0x02,
  DW_EH_PE_udata4 = 0x03,
  DW_EH_PE_udata8 = 0x04,
  DW_EH_PE_pcrel = 0x10,
  DW_EH_PE_omit = 0xff,
};

// The labels that mark a frame's places (its start and end, each change of
// state, the fields of its description) are temporary labels: mini
// symbols, not full ones with a library symbol behind them, in sections
// where they cannot end up in the symbol table (see
// temp_label_needs_symbol).  A label whose place comes later starts out
// undefined, as full temporary symbols do.
asm_symbol* temp_label_here() { return symbol_temp_label(now_seg, frag_now_fix(), frag_now); }
// The caller must place the label later with symbol_set_value_now, as output_cie and output_fde do
// for both ends of their length.
asm_symbol* temp_label_to_come() {
  return temp_label_needs_symbol(now_seg) ? symbol_temp_make()
                                          : symbol_temp_label(undefined_section, 0, &zero_address_frag);
}

// Advances are stored divided by this, so 8 bytes of code become 2.
constexpr int code_alignment = 4;
// Save offsets are stored divided by this. Stack slots lie below the CFA, so the usual negative
// offset turns into a small positive number: -16 is stored as 2.
constexpr int data_alignment = -8;
// Register 30 is the AArch64 link register, which holds the return address.
constexpr unsigned default_return_column = 30;
// 0x1b is the pc-relative base 0x10 plus a signed four-byte value; encoding_size looks at the low
// three bits and gets 4.
constexpr unsigned fde_encoding = 0x1b;

// The rules of the frame open in one subsection.
struct cfa_save {
  // Links a stack: .cfi_remember_state pushes an entry and .cfi_restore_state pops it.
  cfa_save* next;
  offsetT cfa_offset;
};

// Hangs from frchain_now->cfi_data from cfi_new_fde to cfi_end_fde. A null pointer there means
// that no frame is open in this subsection.
struct frch_cfi_data {
  asm_fde* cur_fde_data;
  // Where the last recorded advance ended; the next advance is measured from here.
  asm_symbol* last_address;
  // The CFA offset as the directives so far have left it. The relative directives, .cfi_rel_offset
  // and .cfi_adjust_cfa_offset, are turned into absolute values with it.
  offsetT cur_cfa_offset;
  cfa_save* cfa_save_stack;
};

// A written CIE with the properties a frame must match to share it. Frames refer to it through
// start_address.
struct asm_cie {
  asm_cie* next;
  asm_symbol* start_address;
  unsigned return_column;
  unsigned signal_frame;
  unsigned char fde_encoding;
  unsigned char per_encoding;
  unsigned char lsda_encoding;
  asm_expression personality;
  int pauth_key;
  // The initial instructions run from first up to, but not including, last. They are borrowed from
  // the list of the frame the CIE was made for, so last is a later instruction of that frame or
  // null.
  asm_cfi_insn* first;
  asm_cfi_insn* last;
};

// Points at the link to fill next, so frames are appended and later written in the order they were
// opened.
asm_fde** last_fde_data = &all_fde_data;
// The CIEs written to the section in hand. cfi_finish empties the list before each section, since
// a frame must refer to a CIE in its own section.
asm_cie* cie_root;

// The result is null between frames, so code that dereferences it must run with a frame open.
frch_cfi_data* frame_state() { return static_cast<frch_cfi_data*>(frchain_now->cfi_data); }

bool output_is_64bit() { return cfi_dwarf2_addr_size() == 8; }

// Appends a zeroed instruction to the open frame. The tail pointer moves on to the new next field,
// which keeps the list in directive order without a walk.
asm_cfi_insn* alloc_cfi_insn() {
  asm_cfi_insn* insn = cfi_zalloc<asm_cfi_insn>();
  asm_fde* fde = frame_state()->cur_fde_data;
  *fde->last = insn;
  fde->last = &insn->next;
  return insn;
}

void cfi_add_CFA_insn(int code) { alloc_cfi_insn()->insn = code; }

void cfi_add_CFA_insn_reg(int code, unsigned regno) {
  asm_cfi_insn* insn = alloc_cfi_insn();
  insn->insn = code;
  insn->u.r = regno;
}

void cfi_add_CFA_insn_offset(int code, offsetT offset) {
  asm_cfi_insn* insn = alloc_cfi_insn();
  insn->insn = code;
  insn->u.i = offset;
}

void cfi_add_CFA_insn_reg_reg(int code, unsigned reg1, unsigned reg2) {
  asm_cfi_insn* insn = alloc_cfi_insn();
  insn->insn = code;
  insn->u.rr.reg1 = reg1;
  insn->u.rr.reg2 = reg2;
}

// Besides register save rules this serves DW_CFA_def_cfa, where the offset is that of the CFA from
// the register.
void cfi_add_CFA_insn_reg_offset(int code, unsigned regno, offsetT offset) {
  asm_cfi_insn* insn = alloc_cfi_insn();
  insn->insn = code;
  insn->u.ri.reg = regno;
  insn->u.ri.offset = offset;
}

// ---- Parsing ----

unsigned cfi_parse_reg() {
  // A register is tried as a name first, then as an expression. A word that is no register name
  // falls through to the expression, so a symbol equated to a number works too.
  SKIP_WHITESPACE();
  char* start = input_line_pointer;
  if (*input_line_pointer == '%') ++input_line_pointer;
  if (is_name_beginner(*input_line_pointer)) {
    char* name;
    char c = get_symbol_name(&name);
    int regno = tc_aarch64_regname_to_dw2regnum(name);
    restore_line_pointer(c);
    if (regno >= 0) return (unsigned)regno;
  }
  // Goes back over the word and a leading "%", so that the expression parser sees the operand
  // whole.
  input_line_pointer = start;
  asm_expression exp;
  expression_and_evaluate(&exp);
  // Stays -1 for an operand that is neither a register nor a constant, so one test below catches
  // that and negative numbers alike.
  offsetT regno = -1;
  if (exp.op == op_register || exp.op == op_constant) regno = exp.add_number;
  if (regno < 0) {
    as_bad(_("bad register expression"));
    // Register 0 stands in after the error, which lets the caller parse the rest of the statement.
    regno = 0;
  }
  return (unsigned)regno;
}

// A missing comma is reported but nothing is skipped, so parsing goes on with the next operand.
void cfi_parse_separator() {
  SKIP_WHITESPACE();
  if (*input_line_pointer == ',')
    ++input_line_pointer;
  else
    as_bad(_("missing separator"));
}

// Brings the open frame up to the current position.
void cfi_advance_here() {
  // Adds an advance when the position differs from the last label in frag or offset. Several
  // directives in a row at one place thus share a single advance. Two places in different frags
  // may still have the same address; that advance shrinks to nothing during relaxation.
  frch_cfi_data* state = frame_state();
  asm_symbol* last = state->last_address;
  if (symbol_get_frag(last) != frag_now || S_GET_VALUE(last) != frag_now_fix())
    cfi_add_advance_loc(temp_label_here());
}

// On failure the rest of the statement has been consumed, so a handler can simply return.
bool require_open_frame() {
  if (frchain_now->cfi_data) return true;
  as_bad(_("CFI instruction used without previous .cfi_startproc"));
  ignore_rest_of_line();
  return false;
}

// The stored form is a multiple of 8, so -16 passes and -12 is reported. This is a check only: the
// callers record the instruction either way.
void check_save_offset(offsetT offset) {
  if (offset % data_alignment != 0)
    as_bad(_("register save offset not a multiple of %u"), (unsigned)-data_alignment);
}

// Handles the directives whose operands are plain registers and offsets. The advance is recorded
// before the instruction, because a rule takes effect at the address reached by the advances
// before it.
void dot_cfi(int arg) {
  if (!require_open_frame()) return;
  cfi_advance_here();
  frch_cfi_data* state = frame_state();
  switch (arg) {
    case DW_CFA_offset: {
      unsigned reg = cfi_parse_reg();
      cfi_parse_separator();
      cfi_add_CFA_offset(reg, get_absolute_expression());
      break;
    }
    case DW_CFA_val_offset: {
      unsigned reg = cfi_parse_reg();
      cfi_parse_separator();
      cfi_add_CFA_val_offset(reg, get_absolute_expression());
      break;
    }
    case CFI_rel_offset: {
      unsigned reg = cfi_parse_reg();
      cfi_parse_separator();
      offsetT offset = get_absolute_expression();
      // The operand counts from the CFA register, while the stored offset counts from the CFA.
      // With a CFA offset of 32, a relative offset of 16 becomes 16 - 32 = -16.
      cfi_add_CFA_offset(reg, wrapping_add(offset, -(valueT)state->cur_cfa_offset));
      break;
    }
    case DW_CFA_def_cfa: {
      unsigned reg = cfi_parse_reg();
      cfi_parse_separator();
      cfi_add_CFA_def_cfa(reg, get_absolute_expression());
      break;
    }
    case DW_CFA_register: {
      unsigned reg1 = cfi_parse_reg();
      cfi_parse_separator();
      unsigned reg2 = cfi_parse_reg();
      cfi_add_CFA_register(reg1, reg2);
      break;
    }
    case DW_CFA_def_cfa_register:
      cfi_add_CFA_def_cfa_register(cfi_parse_reg());
      break;
    case DW_CFA_def_cfa_offset:
      cfi_add_CFA_def_cfa_offset(get_absolute_expression());
      break;
    case CFI_adjust_cfa_offset: {
      // The change is turned into an absolute offset: from 16, an adjustment of 32 records 48. No
      // relative form reaches the writer.
      offsetT delta = get_absolute_expression();
      cfi_add_CFA_def_cfa_offset(wrapping_add(state->cur_cfa_offset, (valueT)delta));
      break;
    }
    case DW_CFA_restore:
    case DW_CFA_undefined:
      // These two take a comma-separated list of registers and record one instruction for each.
      for (;;) {
        unsigned reg = cfi_parse_reg();
        if (arg == DW_CFA_restore)
          cfi_add_CFA_restore(reg);
        else
          cfi_add_CFA_undefined(reg);
        SKIP_WHITESPACE();
        if (*input_line_pointer != ',') break;
        ++input_line_pointer;
      }
      break;
    case DW_CFA_same_value:
      cfi_add_CFA_same_value(cfi_parse_reg());
      break;
    case DW_CFA_remember_state:
      cfi_add_CFA_remember_state();
      break;
    case DW_CFA_restore_state:
      cfi_add_CFA_restore_state();
      break;
    case DW_CFA_GNU_window_save:
      cfi_add_CFA_insn(DW_CFA_GNU_window_save);
      break;
    case CFI_return_column:
      cfi_set_return_column(cfi_parse_reg());
      break;
    case CFI_signal_frame:
      // Marks the frame as a whole and adds no instruction; select_cie_for_fde then pairs the
      // frame with a CIE that has the same mark.
      state->cur_fde_data->signal_frame = 1;
      break;
    default:
      as_internal_error();
  }
  demand_empty_rest_of_line();
}

void dot_cfi_escape(int) {
  if (!require_open_frame()) return;
  cfi_advance_here();
  // The expressions are kept in source order and evaluated into bytes when the frame is written,
  // one byte per expression.
  asm_cfi_escape* head = nullptr;
  asm_cfi_escape** tail = &head;
  do {
    asm_cfi_escape* e = cfi_zalloc<asm_cfi_escape>();
    expression_and_evaluate(&e->exp);
    *tail = e;
    tail = &e->next;
    SKIP_WHITESPACE();
  } while (*input_line_pointer++ == ',');
  // The loop test steps over the character it looks at even when that is no comma. Stepping back
  // lets the end-of-statement check see it.
  --input_line_pointer;
  asm_cfi_insn* insn = alloc_cfi_insn();
  insn->insn = CFI_escape;
  insn->u.esc = head;
  demand_empty_rest_of_line();
}

// Accepts encodings of absolute or pc-relative values of 2, 4 or 8 bytes (or
// of the address size), indirect or not, signed or not.
bool encoding_ok(offsetT encoding) {
  if ((encoding & ~(offsetT)0xff) != 0) return false;
  // The bit 0x80 (indirect) is left out of both masks, and so is 0x08 (signed). For example 0x9b
  // passes: its base bits are 0x10 and its size bits are 3.
  if ((encoding & 0x70) != DW_EH_PE_absptr && (encoding & 0x70) != DW_EH_PE_pcrel) return false;
  switch (encoding & 0x7) {
    case DW_EH_PE_absptr:
    case DW_EH_PE_udata2:
    case DW_EH_PE_udata4:
    case DW_EH_PE_udata8:
      return true;
    default:
      return false;
  }
}

// Reads ".cfi_personality" and ".cfi_lsda": encoding, symbol.
void dot_cfi_personality_or_lsda(bool personality) {
  // No advance is recorded here, since these properties belong to the whole frame and not to a
  // place in it.
  if (!require_open_frame()) return;
  asm_fde* fde = frame_state()->cur_fde_data;
  const char* name = personality ? ".cfi_personality" : ".cfi_lsda";
  // References let one body fill either pair of fields, so the two directives cannot drift apart.
  unsigned char& encoding_field = personality ? fde->per_encoding : fde->lsda_encoding;
  asm_expression& value = personality ? fde->personality : fde->lsda;
  offsetT encoding = get_absolute_expression();
  // The omit encoding stands alone, without a symbol, and cancels a value given earlier in the
  // frame.
  if (encoding == DW_EH_PE_omit) {
    demand_empty_rest_of_line();
    encoding_field = (unsigned char)encoding;
    return;
  }
  if (!encoding_ok(encoding)) {
    as_bad(_("invalid or unsupported encoding in %s"), name);
    ignore_rest_of_line();
    return;
  }
  SKIP_WHITESPACE();
  if (*input_line_pointer != ',') {
    as_bad(_("%s requires encoding and symbol arguments"), name);
    ignore_rest_of_line();
    return;
  }
  ++input_line_pointer;
  encoding_field = (unsigned char)encoding;
  expression_and_evaluate(&value);
  // A plain number cannot be pc-relative here, and anything but a number or a symbol is refused.
  // Setting the field back to omit both signals the error below and keeps the writer from using
  // the bad value.
  if (value.op == op_constant) {
    if ((encoding & 0x70) == DW_EH_PE_pcrel) encoding_field = DW_EH_PE_omit;
  } else if (value.op != op_symbol) {
    encoding_field = DW_EH_PE_omit;
  }
  if (encoding_field == DW_EH_PE_omit) {
    as_bad(_("wrong second argument to %s"), name);
    ignore_rest_of_line();
    return;
  }
  demand_empty_rest_of_line();
}

void dot_cfi_personality(int) { dot_cfi_personality_or_lsda(true); }
void dot_cfi_lsda(int) { dot_cfi_personality_or_lsda(false); }

void dot_cfi_val_encoded_addr(int) {
  if (!require_open_frame()) return;
  cfi_advance_here();
  // The instruction joins the list before its operands are parsed. A failed parse therefore has to
  // leave it with the omit encoding, for which output_cfi_insn writes nothing.
  asm_cfi_insn* insn = alloc_cfi_insn();
  insn->insn = CFI_val_encoded_addr;
  insn->u.ea.reg = cfi_parse_reg();
  cfi_parse_separator();
  offsetT encoding = get_absolute_expression();
  if (!encoding_ok(encoding)) {
    as_bad(_("invalid or unsupported encoding in %s"), ".cfi_val_encoded_addr");
    // Parsing goes on after a bad encoding; the omit value survives the switch below, so the
    // statement is also dropped there.
    encoding = DW_EH_PE_omit;
  }
  cfi_parse_separator();
  expression_and_evaluate(&insn->u.ea.exp);
  switch (insn->u.ea.exp.op) {
    case op_symbol:
      break;
    case op_constant:
      // A constant is accepted with an absolute encoding but not with a pc-relative one, which
      // takes the same path as an unsuitable expression.
      if ((encoding & 0x70) != DW_EH_PE_pcrel) break;
      [[fallthrough]];
    default:
      encoding = DW_EH_PE_omit;
      break;
  }
  insn->u.ea.encoding = (unsigned)encoding;
  if (encoding == DW_EH_PE_omit) {
    as_bad(_("wrong third argument to .cfi_val_encoded_addr"));
    ignore_rest_of_line();
    return;
  }
  demand_empty_rest_of_line();
}

void dot_cfi_label(int) {
  if (!require_open_frame()) return;
  // The name is read before the advance, so a statement without a usable name leaves the frame as
  // it was.
  char* name = read_symbol_name();
  if (!name) return;
  cfi_advance_here();
  cfi_add_label(name);
  // Freeing is possible because cfi_add_label has made its own copy.
  free(name);
  demand_empty_rest_of_line();
}

void dot_cfi_sections(int) {
  // An empty list leaves this at 0, which asks for no frame section.
  int sections = 0;
  SKIP_WHITESPACE();
  if (is_name_beginner(*input_line_pointer) || *input_line_pointer == '.') {
    for (;;) {
      char* saved = input_line_pointer;
      char* name;
      char c = get_symbol_name(&name);
      if (strcmp(name, ".eh_frame") == 0) {
        sections |= CFI_EMIT_eh_frame;
      } else if (strcmp(name, ".debug_frame") == 0) {
        sections |= CFI_EMIT_debug_frame;
      } else {
        restore_line_pointer(c);
        // An unknown word is left unread, so the end-of-statement check below meets it.
        input_line_pointer = saved;
        break;
      }
      restore_line_pointer(c);
      SKIP_WHITESPACE();
      if (*input_line_pointer != ',') break;
      ++input_line_pointer;
      SKIP_WHITESPACE();
    }
  }
  demand_empty_rest_of_line();
  // Once the choice is in use, a list that names .eh_frame is refused if the current set lacks it,
  // as when .debug_frame alone was chosen before.
  if (cfi_sections_set && (sections & CFI_EMIT_eh_frame) &&
      ((cfi_sections ^ sections) & CFI_EMIT_eh_frame))
    as_bad(_("inconsistent uses of .cfi_sections"));
  cfi_sections = sections;
}

void dot_cfi_startproc(int) {
  // The open frame is kept per subsection, so a second start is refused here while another
  // subsection may have a frame of its own.
  if (frchain_now->cfi_data) {
    as_bad(_("previous CFI entry not closed (missing .cfi_endproc)"));
    ignore_rest_of_line();
    return;
  }
  cfi_new_fde(temp_label_here());
  SKIP_WHITESPACE();
  bool simple = false;
  if (is_name_beginner(*input_line_pointer)) {
    char* name;
    char c = get_symbol_name(&name);
    if (strcmp(name, "simple") == 0) {
      simple = true;
      restore_line_pointer(c);
    } else {
      restore_line_pointer(c);
      // A word other than "simple" is put back for the end-of-statement check to find.
      input_line_pointer = name;
    }
  }
  demand_empty_rest_of_line();
  cfi_set_sections();
  // From here on .cfi_sections checks a new list against the current one.
  cfi_sections_set = 1;
  // This comes before the target's initial instructions, so that a CFA offset they define is not
  // lost.
  frame_state()->cur_cfa_offset = 0;
  // With "simple" the frame starts with no rules, and the source has to define the CFA itself.
  if (!simple) tc_aarch64_frame_initial_instructions();
}

void dot_cfi_endproc(int) {
  if (!frchain_now->cfi_data) {
    as_bad(_(".cfi_endproc without corresponding .cfi_startproc"));
    ignore_rest_of_line();
    return;
  }
  // The end label fixes the address range. The frame stays on the global list and is written by
  // cfi_finish.
  cfi_end_fde(temp_label_here());
  demand_empty_rest_of_line();
  cfi_sections_set = 1;
}

void dot_cfi_unsupported(int which) {
  static const char* const messages[] = {
      N_(".cfi_fde_data is not supported for this target"),
      N_(".cfi_personality_id is not supported for this target"),
      N_(".cfi_inline_lsda is not supported for this target"),
  };
  // The table passes 0, 1 or 2, which is the index of the message, so the order of both must
  // agree.
  as_bad("%s", _(messages[which]));
  ignore_rest_of_line();
}

// ---- Writing ----

void out_one(int byte) { frag_append_1_char(byte & 0xff); }

// Reserves the bytes and writes the value in the target's byte order.
void out_expr_constant(valueT value, unsigned size) {
  md_number_to_chars(frag_more(size), value, (int)size);
}

// end - start as a `size`-byte value.
void out_difference(asm_symbol* end, asm_symbol* start, unsigned size) {
  // Leaves the subtraction to cfi_out_expr, because one or both labels may not have an address
  // yet.
  asm_expression exp{};
  exp.op = op_subtract;
  exp.add_symbol = end;
  exp.op_symbol = start;
  cfi_out_expr(&exp, size);
}

unsigned encoding_size(unsigned encoding) {
  // The test comes first because the low bits of 0xff are 7, which the switch would treat as an
  // internal error.
  if (encoding == DW_EH_PE_omit) return 0;
  switch (encoding & 0x7) {
    case 0:
      return output_is_64bit() ? 8 : 4;
    case DW_EH_PE_udata2:
      return 2;
    case DW_EH_PE_udata4:
      return 4;
    case DW_EH_PE_udata8:
      return 8;
    default:
      as_internal_error();
  }
}

// The value in its encoding; pc-relative values are counted from where they
// are written.
void emit_expr_encoded(asm_expression* exp, unsigned encoding, bool emit_encoding) {
  if (encoding == DW_EH_PE_omit) return;
  // The size leaves out the encoding byte itself; callers that ask for that byte add one to their
  // length.
  unsigned size = encoding_size(encoding);
  if (emit_encoding) out_one((int)encoding);
  if ((encoding & 0x70) == DW_EH_PE_pcrel) {
    // A copy is changed here, so the stored expression stays as parsed and can be written again
    // for the other frame section.
    asm_expression tmp = *exp;
    // The label is taken after the encoding byte, since the value is relative to its own first
    // byte.
    asm_symbol* here = temp_label_here();
    // For a number the difference is built as minus the label plus the number, wrapped in an
    // expression symbol.
    if (tmp.op == op_constant) {
      tmp.op = op_uminus;
      tmp.add_symbol = here;
      tmp.add_number = exp->add_number;
      asm_expression value{};
      value.op = op_symbol;
      value.add_symbol = make_expr_symbol(&tmp);
      cfi_out_expr(&value, size);
      return;
    }
    // Turns "symbol + number" into "symbol + number - here"; the number comes along in the copy.
    tmp.op = op_subtract;
    tmp.op_symbol = here;
    cfi_out_expr(&tmp, size);
  } else {
    asm_expression tmp = *exp;
    cfi_out_expr(&tmp, size);
  }
}

void output_cfi_insn(asm_cfi_insn* insn) {
  switch (insn->insn) {
    case DW_CFA_advance_loc: {
      asm_symbol* from = insn->u.ll.lab1;
      asm_symbol* to = insn->u.ll.lab2;
      // Within one frag the distance is already known, so the shortest form is picked at once: 8
      // bytes scale to 2 and give the byte 0x42. A scaled distance of 0 writes nothing.
      if (symbol_get_frag(to) == symbol_get_frag(from)) {
        addressT delta = S_GET_VALUE(to) - S_GET_VALUE(from);
        addressT scaled = delta / code_alignment;
        if (scaled == 0) {
        } else if (scaled <= 0x3f) {
          out_one(DW_CFA_advance_loc + (int)scaled);
        } else if (scaled <= 0xff) {
          out_one(DW_CFA_advance_loc1);
          out_one((int)scaled);
        } else if (scaled <= 0xffff) {
          out_one(DW_CFA_advance_loc2);
          out_expr_constant(scaled, 2);
        } else {
          out_one(DW_CFA_advance_loc4);
          out_expr_constant(scaled, 4);
        }
      } else {
        asm_expression exp{};
        exp.op = op_subtract;
        exp.add_symbol = to;
        exp.op_symbol = from;
        // The opcode byte and the frag that may rewrite it stay together.
        frag_grow(5);
        out_one(DW_CFA_advance_loc4);
        // The opcode's place is noted before frag_var closes this frag and makes another one
        // current.
        offsetT opcode_offset = (offsetT)frag_now_fix() - 1;
        asm_frag* opcode_frag = frag_now;
        // The distance may change while code is relaxed, so the four operand bytes are variable.
        // The subtype holds the code alignment shifted left by three, here 32, which leaves the
        // low three bits for the chosen size. The opcode argument carries the frag pointer, which
        // eh_frame_convert_frag casts back.
        frag_var(relax_state_cfa, 4, 0, (uint32_t)code_alignment << 3, make_expr_symbol(&exp),
                 opcode_offset, reinterpret_cast<char*>(opcode_frag));
      }
      break;
    }
    case DW_CFA_def_cfa: {
      offsetT offset = insn->u.ri.offset;
      // The plain form takes an unsigned, unscaled offset, so a negative one needs the signed
      // form. That one is scaled: -16 is written as -16 / -8 = 2.
      if (offset < 0) {
        out_one(DW_CFA_def_cfa_sf);
        cfi_out_leb128(insn->u.ri.reg, 0);
        cfi_out_leb128((valueT)(offset / data_alignment), 1);
      } else {
        out_one(DW_CFA_def_cfa);
        cfi_out_leb128(insn->u.ri.reg, 0);
        cfi_out_leb128((valueT)offset, 0);
      }
      break;
    }
    case DW_CFA_def_cfa_register:
    case DW_CFA_undefined:
    case DW_CFA_same_value:
      out_one(insn->insn);
      cfi_out_leb128(insn->u.r, 0);
      break;
    case DW_CFA_def_cfa_offset: {
      offsetT offset = insn->u.i;
      if (offset < 0) {
        out_one(DW_CFA_def_cfa_offset_sf);
        cfi_out_leb128((valueT)(offset / data_alignment), 1);
      } else {
        out_one(DW_CFA_def_cfa_offset);
        cfi_out_leb128((valueT)offset, 0);
      }
      break;
    }
    case DW_CFA_restore:
      // Registers up to 63 fit into the opcode byte, so register 29 gives 0xc0 + 29 = 0xdd. Higher
      // ones need the extended form.
      if (insn->u.r <= 0x3f) {
        out_one(DW_CFA_restore + (int)insn->u.r);
      } else {
        out_one(DW_CFA_restore_extended);
        cfi_out_leb128(insn->u.r, 0);
      }
      break;
    case DW_CFA_offset: {
      // An offset of -16 for register 29 gives 2 and is written as 0x9d 0x02. An offset of +8
      // gives -1 and needs the signed form, which is tested first because it has no short version.
      offsetT factored = insn->u.ri.offset / data_alignment;
      if (factored < 0) {
        out_one(DW_CFA_offset_extended_sf);
        cfi_out_leb128(insn->u.ri.reg, 0);
        cfi_out_leb128((valueT)factored, 1);
      } else if (insn->u.ri.reg <= 0x3f) {
        out_one(DW_CFA_offset + (int)insn->u.ri.reg);
        cfi_out_leb128((valueT)factored, 0);
      } else {
        out_one(DW_CFA_offset_extended);
        cfi_out_leb128(insn->u.ri.reg, 0);
        cfi_out_leb128((valueT)factored, 0);
      }
      break;
    }
    case DW_CFA_val_offset: {
      // There is no short form for this rule, so the sign alone picks the opcode and the matching
      // LEB128 kind.
      offsetT factored = insn->u.ri.offset / data_alignment;
      out_one(factored < 0 ? DW_CFA_val_offset_sf : DW_CFA_val_offset);
      cfi_out_leb128(insn->u.ri.reg, 0);
      cfi_out_leb128((valueT)factored, factored < 0 ? 1 : 0);
      break;
    }
    case DW_CFA_register:
      out_one(DW_CFA_register);
      cfi_out_leb128(insn->u.rr.reg1, 0);
      cfi_out_leb128(insn->u.rr.reg2, 0);
      break;
    case DW_CFA_remember_state:
    case DW_CFA_restore_state:
    case DW_CFA_GNU_window_save:
      out_one(insn->insn);
      break;
    case CFI_escape:
      for (asm_cfi_escape* e = insn->u.esc; e; e = e->next) {
        asm_expression tmp = e->exp;
        cfi_out_expr(&tmp, 1);
      }
      break;
    case CFI_val_encoded_addr: {
      unsigned encoding = insn->u.ea.encoding;
      // The directive was refused when parsed, and its error is already reported.
      if (encoding == DW_EH_PE_omit) break;
      out_one(DW_CFA_val_expression);
      cfi_out_leb128(insn->u.ea.reg, 0);
      if (encoding == DW_EH_PE_absptr) {
        unsigned size = (unsigned)cfi_dwarf2_addr_size();
        // The block length counts the expression opcode and the address: 1 + 8 = 9 for eight-byte
        // addresses.
        cfi_out_leb128(1 + size, 0);
        out_one(DW_OP_addr);
        asm_expression tmp = insn->u.ea.exp;
        cfi_out_expr(&tmp, size);
      } else {
        unsigned size = encoding_size(encoding);
        // Here the block holds the opcode, the encoding byte and the value, so a four-byte
        // encoding gives 2 + 4 = 6.
        cfi_out_leb128(2 + size, 0);
        out_one(DW_OP_GNU_encoded_addr);
        emit_expr_encoded(&insn->u.ea.exp, encoding, true);
      }
      break;
    }
    case CFI_label:
      // The label is defined at the current place in the frame section, between the instructions
      // around it.
      colon(insn->u.sym_name);
      break;
    default:
      as_internal_error();
  }
}

// Tells where a frame's initial instructions end. What comes before the first boundary may move
// into a CIE; an advance ends that run because later rules depend on a code address.
bool is_boundary(const asm_cfi_insn* insn) {
  switch (insn->insn) {
    case DW_CFA_advance_loc:
    case DW_CFA_remember_state:
    case CFI_escape:
    case CFI_val_encoded_addr:
    case CFI_label:
      return true;
    default:
      return false;
  }
}

bool same_personality(const asm_expression& a, const asm_expression& b) {
  // Only called for a personality that is present. The directive accepts a constant or a symbol,
  // so another kind of expression here is an internal error.
  if (a.op != b.op || a.add_number != b.add_number) return false;
  if (a.op == op_constant) return a.is_unsigned == b.is_unsigned;
  if (a.op == op_symbol) return a.add_symbol == b.add_symbol;
  as_internal_error();
}

void output_cie(asm_cie* cie, bool eh_frame, int align) {
  asm_symbol* after_size = temp_label_to_come();
  asm_symbol* end = temp_label_to_come();
  // The label sits before the length field, because references to a CIE count from its first byte.
  cie->start_address = temp_label_here();
  // The length does not count its own four bytes, hence the second label right after them.
  out_difference(end, after_size, 4);
  symbol_set_value_now(after_size);
  // This field tells a CIE from a frame description: 0 in .eh_frame, all ones in .debug_frame.
  out_expr_constant(eh_frame ? 0 : 0xffffffffu, 4);
  out_one(flag_dwarf_cie_version);
  if (eh_frame) {
    // Each letter announces a piece of augmentation data, so the order here must match the order
    // of the data written further down.
    out_one('z');
    if (cie->per_encoding != DW_EH_PE_omit) out_one('P');
    if (cie->lsda_encoding != DW_EH_PE_omit) out_one('L');
    out_one('R');
    // Tells the unwinder that return addresses are signed with the B key.
    if (cie->pauth_key == 1) out_one('B');
  }
  if (cie->signal_frame) out_one('S');
  out_one(0);
  // Version 4 adds the address size and a segment selector size, which is 0.
  if (flag_dwarf_cie_version >= 4) {
    out_one(output_is_64bit() ? 8 : 4);
    out_one(0);
  }
  cfi_out_leb128(code_alignment, 0);
  // Written as a signed number, -8 is the single byte 0x78.
  cfi_out_leb128((valueT)(offsetT)data_alignment, 1);
  // Version 1 stores the return column in one byte, so larger numbers are an error; other versions
  // use LEB128.
  if (flag_dwarf_cie_version == 1) {
    if (cie->return_column > 255)
      as_bad(_("return column number %d overflows in CIE version 1"), (int)cie->return_column);
    out_one((int)cie->return_column);
  } else {
    cfi_out_leb128(cie->return_column, 0);
  }
  if (eh_frame) {
    // Starts at 1 for the frame encoding byte. With a four-byte personality and an LSDA encoding
    // the sum is 1 + 1 + (1 + 4) = 7, which must equal the bytes written just below.
    unsigned augmentation_size = 1;
    if (cie->lsda_encoding != DW_EH_PE_omit) ++augmentation_size;
    if (cie->per_encoding != DW_EH_PE_omit)
      augmentation_size += 1 + encoding_size(cie->per_encoding);
    cfi_out_leb128(augmentation_size, 0);
    emit_expr_encoded(&cie->personality, cie->per_encoding, true);
    if (cie->lsda_encoding != DW_EH_PE_omit) out_one(cie->lsda_encoding);
    out_one(cie->fde_encoding);
  }
  // Stops before last, which belongs to the frame and not to the shared part.
  for (asm_cfi_insn* insn = cie->first; insn != cie->last; insn = insn->next) output_cfi_insn(insn);
  // The padding is made of no-op instructions and lies before the end label, so the length covers
  // it. The alignment is a power of two: 3 means 8 bytes.
  frag_align(align, DW_CFA_nop, 0);
  symbol_set_value_now(end);
}

// Finds or writes a CIE for the frame and sets *pfirst to the first instruction the frame must
// still write itself, or null if the CIE covers them all.
asm_cie* select_cie_for_fde(asm_fde* fde, bool eh_frame, asm_cfi_insn** pfirst, int align) {
  for (asm_cie* cie = cie_root; cie; cie = cie->next) {
    if (cie->return_column != fde->return_column || cie->signal_frame != fde->signal_frame ||
        cie->per_encoding != fde->per_encoding || cie->lsda_encoding != fde->lsda_encoding ||
        cie->pauth_key != fde->pauth_key)
      continue;
    if (cie->per_encoding != DW_EH_PE_omit &&
        !same_personality(cie->personality, fde->personality))
      continue;
    asm_cfi_insn* i = fde->data;
    asm_cfi_insn* j = cie->first;
    bool mismatch = false;
    // Walks the frame and the CIE's initial instructions side by side until one runs out or a pair
    // differs.
    for (; i && j != cie->last; i = i->next, j = j->next) {
      if (i->insn != j->insn) {
        mismatch = true;
        break;
      }
      switch (i->insn) {
        case DW_CFA_offset:
        case DW_CFA_def_cfa:
          mismatch = i->u.ri.reg != j->u.ri.reg || i->u.ri.offset != j->u.ri.offset;
          break;
        case DW_CFA_register:
          mismatch = i->u.rr.reg1 != j->u.rr.reg1 || i->u.rr.reg2 != j->u.rr.reg2;
          break;
        case DW_CFA_def_cfa_register:
        case DW_CFA_restore:
        case DW_CFA_undefined:
        case DW_CFA_same_value:
          mismatch = i->u.r != j->u.r;
          break;
        case DW_CFA_def_cfa_offset:
          mismatch = i->u.i != j->u.i;
          break;
        // Kinds without a comparison above count as different, so a CIE that holds one of them,
        // such as DW_CFA_val_offset, is not shared.
        default:
          mismatch = true;
          break;
      }
      if (mismatch) break;
    }
    // The frame must contain the CIE's whole run; stopping early would give it rules it does not
    // have.
    if (mismatch || j != cie->last) continue;
    // The frame's own initial run must end here too, so a frame with additional initial rules gets
    // a CIE of its own.
    if (i && !is_boundary(i)) continue;
    *pfirst = i;
    return cie;
  }

  asm_cie* cie = cfi_zalloc<asm_cie>();
  cie->next = cie_root;
  cie_root = cie;
  cie->return_column = fde->return_column;
  cie->signal_frame = fde->signal_frame;
  cie->per_encoding = fde->per_encoding;
  cie->lsda_encoding = fde->lsda_encoding;
  cie->personality = fde->personality;
  cie->fde_encoding = fde_encoding;
  cie->pauth_key = fde->pauth_key;
  // Borrows the frame's list instead of copying it, so the instructions must outlive the CIE; they
  // come from the notes obstack.
  cie->first = fde->data;
  asm_cfi_insn* i = fde->data;
  while (i && !is_boundary(i)) i = i->next;
  // Last is the first boundary, or null when the whole frame is one run, in which case the frame
  // itself writes no instructions.
  cie->last = i;
  *pfirst = i;
  // The CIE is written at once and so comes before the frame that needs it.
  output_cie(cie, eh_frame, align);
  return cie;
}

void output_fde(asm_fde* fde, asm_cie* cie, bool eh_frame, asm_cfi_insn* first, int align) {
  asm_symbol* after_size = temp_label_to_come();
  asm_symbol* end = temp_label_to_come();
  // As in a CIE, the length counts from after its own field.
  out_difference(end, after_size, 4);
  symbol_set_value_now(after_size);
  if (eh_frame) {
    // In .eh_frame the reference is the distance back from this field to the CIE, not an offset in
    // the section.
    out_difference(after_size, cie->start_address, 4);
    asm_expression start{};
    start.op = op_symbol;
    start.add_symbol = fde->start_address;
    // The encoding byte is left out because the CIE already states it for its frames.
    emit_expr_encoded(&start, fde_encoding, false);
    out_difference(fde->end_address, fde->start_address, 4);
    // Without an LSDA the size is 0 and the call that follows writes nothing, so the two stay in
    // step.
    unsigned augmentation_size = encoding_size(fde->lsda_encoding);
    cfi_out_leb128(augmentation_size, 0);
    emit_expr_encoded(&fde->lsda, fde->lsda_encoding, false);
  } else {
    // In .debug_frame the CIE is named by a four-byte reference to its label, and addresses have
    // the full address size without an encoding.
    asm_expression exp{};
    exp.op = op_symbol;
    exp.add_symbol = cie->start_address;
    cfi_out_expr(&exp, 4);
    unsigned size = (unsigned)cfi_dwarf2_addr_size();
    exp.add_symbol = fde->start_address;
    cfi_out_expr(&exp, size);
    out_difference(fde->end_address, fde->start_address, size);
  }
  // Starts after the instructions the CIE already holds; repeating those would only waste space.
  for (asm_cfi_insn* insn = first; insn; insn = insn->next) output_cfi_insn(insn);
  frag_align(align, DW_CFA_nop, 0);
  symbol_set_value_now(end);
}

void check_open_at_end(asm_fde* fde) {
  if (fde->end_address) return;
  as_bad(_("open CFI at the end of file; missing .cfi_endproc directive"));
  // An empty range gives the writer an end label to work with after the error.
  fde->end_address = fde->start_address;
}

// Makes a frame section current with its flags and alignment.
void switch_to_frame_section(const char* name, bool allocated, int align) {
  // SHT_PROGBITS, and SHF_ALLOC for the section that is loaded.
  obj_elf_change_section(name, 1, allocated ? 2 : 0, 0, nullptr, 0, 0);
  record_alignment(now_seg, (unsigned)align);
}

}  // namespace

// The frames of the whole run, from whatever section they describe, linked in the order they were
// opened.
asm_fde* all_fde_data;
int cfi_sections = CFI_EMIT_eh_frame;
// The union of the sets in force whenever a frame was opened; cfi_finish uses it to decide which
// sections to write.
int all_cfi_sections;
// Nonzero once the choice of sections has been used, which makes .cfi_sections check later
// changes.
int cfi_sections_set;

// The third column is passed to the handler: for dot_cfi it selects the case, for
// dot_cfi_unsupported the message. An entry of nulls ends the table.
extern const asm_pseudo_op cfi_pseudo_table[] = {
    {"cfi_sections", dot_cfi_sections, 0},
    {"cfi_startproc", dot_cfi_startproc, 0},
    {"cfi_endproc", dot_cfi_endproc, 0},
    {"cfi_fde_data", dot_cfi_unsupported, 0},
    {"cfi_def_cfa", dot_cfi, DW_CFA_def_cfa},
    {"cfi_def_cfa_register", dot_cfi, DW_CFA_def_cfa_register},
    {"cfi_def_cfa_offset", dot_cfi, DW_CFA_def_cfa_offset},
    {"cfi_adjust_cfa_offset", dot_cfi, CFI_adjust_cfa_offset},
    {"cfi_offset", dot_cfi, DW_CFA_offset},
    {"cfi_rel_offset", dot_cfi, CFI_rel_offset},
    {"cfi_register", dot_cfi, DW_CFA_register},
    {"cfi_return_column", dot_cfi, CFI_return_column},
    {"cfi_restore", dot_cfi, DW_CFA_restore},
    {"cfi_undefined", dot_cfi, DW_CFA_undefined},
    {"cfi_same_value", dot_cfi, DW_CFA_same_value},
    {"cfi_remember_state", dot_cfi, DW_CFA_remember_state},
    {"cfi_restore_state", dot_cfi, DW_CFA_restore_state},
    {"cfi_window_save", dot_cfi, DW_CFA_GNU_window_save},
    {"cfi_negate_ra_state", dot_cfi, DW_CFA_GNU_window_save},
    {"cfi_escape", dot_cfi_escape, 0},
    {"cfi_signal_frame", dot_cfi, CFI_signal_frame},
    {"cfi_personality", dot_cfi_personality, 0},
    {"cfi_personality_id", dot_cfi_unsupported, 1},
    {"cfi_lsda", dot_cfi_lsda, 0},
    {"cfi_val_encoded_addr", dot_cfi_val_encoded_addr, 0},
    {"cfi_inline_lsda", dot_cfi_unsupported, 2},
    {"cfi_label", dot_cfi_label, 0},
    {"cfi_val_offset", dot_cfi, DW_CFA_val_offset},
    {nullptr, nullptr, 0},
};

asm_fde* cfi_new_fde(asm_symbol* label) {
  asm_fde* fde = cfi_zalloc<asm_fde>();
  fde->start_address = label;
  // The tail pointer starts at the frame's own data field, so the first instruction needs no
  // special case. It also means the record must not be moved.
  fde->last = &fde->data;
  fde->return_column = default_return_column;
  // Omit has to be set by hand, because the zero left by cfi_zalloc would mean an absolute value
  // is present.
  fde->per_encoding = DW_EH_PE_omit;
  fde->lsda_encoding = DW_EH_PE_omit;
  *last_fde_data = fde;
  last_fde_data = &fde->next;
  frch_cfi_data* state = cfi_zalloc<frch_cfi_data>();
  state->cur_fde_data = fde;
  state->last_address = label;
  // From here on the frame counts as open for this subsection.
  frchain_now->cfi_data = state;
  return fde;
}

void cfi_end_fde(asm_symbol* label) {
  frame_state()->cur_fde_data->end_address = label;
  // Drops the parsing state but not the frame, which stays reachable through all_fde_data.
  frchain_now->cfi_data = nullptr;
}

asm_fde* cfi_current_fde() {
  frch_cfi_data* state = frame_state();
  return state ? state->cur_fde_data : nullptr;
}

void cfi_set_return_column(unsigned regno) { frame_state()->cur_fde_data->return_column = regno; }

void cfi_set_sections() {
  // The frame gets the union seen so far and not just the current set. If one frame was opened for
  // .eh_frame and the next after a switch to .debug_frame, the second goes into both.
  all_cfi_sections |= cfi_sections;
  frame_state()->cur_fde_data->sections = all_cfi_sections;
}

// The old last address becomes the start of the step and must be read before it is replaced.
// Consecutive advances therefore join without gaps.
void cfi_add_advance_loc(asm_symbol* label) {
  asm_cfi_insn* insn = alloc_cfi_insn();
  insn->insn = DW_CFA_advance_loc;
  insn->u.ll.lab1 = frame_state()->last_address;
  insn->u.ll.lab2 = label;
  frame_state()->last_address = label;
}

void cfi_add_label(const char* name) {
  asm_cfi_insn* insn = alloc_cfi_insn();
  insn->insn = CFI_label;
  // The copy lasts until the frame is written, whatever the caller does with its buffer.
  insn->u.sym_name =
      static_cast<const char*>(obstack_copy_object_zero(&notes, name, strlen(name)));
}

void cfi_add_CFA_offset(unsigned regno, offsetT offset) {
  check_save_offset(offset);
  cfi_add_CFA_insn_reg_offset(DW_CFA_offset, regno, offset);
}

void cfi_add_CFA_val_offset(unsigned regno, offsetT offset) {
  check_save_offset(offset);
  cfi_add_CFA_insn_reg_offset(DW_CFA_val_offset, regno, offset);
}

void cfi_add_CFA_def_cfa(unsigned regno, offsetT offset) {
  cfi_add_CFA_insn_reg_offset(DW_CFA_def_cfa, regno, offset);
  // Recorded so that later relative directives count from the new offset.
  frame_state()->cur_cfa_offset = offset;
}

void cfi_add_CFA_register(unsigned reg1, unsigned reg2) {
  cfi_add_CFA_insn_reg_reg(DW_CFA_register, reg1, reg2);
}

// The register changes and the offset stays, so cur_cfa_offset needs no update.
void cfi_add_CFA_def_cfa_register(unsigned regno) {
  cfi_add_CFA_insn_reg(DW_CFA_def_cfa_register, regno);
}

void cfi_add_CFA_def_cfa_offset(offsetT offset) {
  cfi_add_CFA_insn_offset(DW_CFA_def_cfa_offset, offset);
  frame_state()->cur_cfa_offset = offset;
}

void cfi_add_CFA_restore(unsigned regno) { cfi_add_CFA_insn_reg(DW_CFA_restore, regno); }
void cfi_add_CFA_undefined(unsigned regno) { cfi_add_CFA_insn_reg(DW_CFA_undefined, regno); }
void cfi_add_CFA_same_value(unsigned regno) { cfi_add_CFA_insn_reg(DW_CFA_same_value, regno); }

void cfi_add_CFA_remember_state() {
  cfi_add_CFA_insn(DW_CFA_remember_state);
  frch_cfi_data* state = frame_state();
  cfa_save* save = cfi_zalloc<cfa_save>();
  // The unwinder restores the CFA along with the registers, so the assembler must do the same for
  // its own offset. With 16 remembered and 48 set afterwards, a restore brings back 16.
  save->cfa_offset = state->cur_cfa_offset;
  save->next = state->cfa_save_stack;
  state->cfa_save_stack = save;
}

void cfi_add_CFA_restore_state() {
  cfi_add_CFA_insn(DW_CFA_restore_state);
  frch_cfi_data* state = frame_state();
  cfa_save* save = state->cfa_save_stack;
  // Without a saved state the error is reported and the current offset stays as it is.
  if (save) {
    state->cur_cfa_offset = save->cfa_offset;
    state->cfa_save_stack = save->next;
  } else {
    as_bad(_("CFI state restore without previous remember"));
  }
}

// Runs after the input has been read and writes each wanted section from the same list of frames.
void cfi_finish() {
  if (!all_fde_data) return;
  cfi_sections_set = 1;
  if (all_cfi_sections & CFI_EMIT_eh_frame) {
    int saved_traditional = flag_traditional_format;
    // While this flag is set, check_eh_frame returns at once, so data written here is not taken
    // for hand-written frames. The old value is put back after the section.
    flag_traditional_format = 1;
    // Entries are aligned to 4 bytes, and the last one to the address size, so that the section
    // ends on such a boundary.
    int last_align = output_is_64bit() ? 3 : 2;
    switch_to_frame_section(".eh_frame", true, last_align);
    cie_root = nullptr;
    for (asm_fde* fde = all_fde_data; fde; fde = fde->next) {
      if (!(fde->sections & CFI_EMIT_eh_frame)) continue;
      check_open_at_end(fde);
      asm_cfi_insn* first;
      asm_cie* cie = select_cie_for_fde(fde, true, &first, 2);
      // The label is taken after the CIE has been chosen, as that step may write a new CIE at this
      // very place.
      fde->eh_loc = temp_label_here();
      output_fde(fde, cie, true, first, fde->next == nullptr ? last_align : 2);
    }
    flag_traditional_format = saved_traditional;
  }
  if (all_cfi_sections & CFI_EMIT_debug_frame) {
    int align = cfi_dwarf2_addr_size() == 8 ? 3 : 2;
    switch_to_frame_section(".debug_frame", false, align);
    // The CIEs of .eh_frame have their labels in that section and another layout, so the search
    // starts afresh.
    cie_root = nullptr;
    for (asm_fde* fde = all_fde_data; fde; fde = fde->next) {
      if (!(fde->sections & CFI_EMIT_debug_frame)) continue;
      check_open_at_end(fde);
      // This section has no place for personality or LSDA. Clearing them also lets frames that
      // differ only there share a CIE. It overwrites the frame's fields, so .eh_frame has to be
      // written first.
      fde->per_encoding = DW_EH_PE_omit;
      fde->lsda_encoding = DW_EH_PE_omit;
      asm_cfi_insn* first;
      asm_cie* cie = select_cie_for_fde(fde, false, &first, align);
      output_fde(fde, cie, false, first, align);
    }
  }
}

// ---- Relaxable advances ----

int eh_frame_estimate_size_before_relax(asm_frag* frag) {
  // The code alignment was packed above the low three bits when the frag was made.
  offsetT ca = frag->subtype >> 3;
  if (ca <= 0) as_internal_error();
  // Unsigned, as eh_frame_convert_frag reads it: an advance past padding
  // that wrapped the address space must get the size the conversion needs,
  // not the smallest.
  valueT delta = resolve_symbol_value(frag->tail_symbol) / (valueT)ca;
  // Counts the operand bytes after the opcode. An advance of 256 bytes scales to 64, which no
  // longer fits the opcode and takes one byte. For no distance at all the size is -1, since the
  // opcode goes too.
  int size;
  if (delta == 0)
    size = -1;
  else if (delta < 0x40)
    size = 0;
  else if (delta < 0x100)
    size = 1;
  else if (delta < 0x10000)
    size = 2;
  else
    size = 4;
  // The choice is kept in three bits for eh_frame_convert_frag, where -1 reads back as 7.
  frag->subtype = (frag->subtype & ~7u) | ((unsigned)size & 7u);
  return size;
}

int eh_frame_relax_frag(asm_frag* frag) {
  int old_size = (int)(frag->subtype & 7);
  // Undoes the three-bit form of -1 so that the difference below is right: going from nothing to
  // one operand byte is a growth of 2.
  if (old_size == 7) old_size = -1;
  int new_size = eh_frame_estimate_size_before_relax(frag);
  return new_size - old_size;
}

void eh_frame_convert_frag(asm_frag* frag) {
  offsetT ca = frag->subtype >> 3;
  if (ca <= 0) as_internal_error();
  // The opcode field holds a frag pointer and tail_offset the opcode's place in that frag, as
  // passed to frag_var.
  auto* opcode_frag = reinterpret_cast<asm_frag*>(frag->opcode);
  char* opcode = opcode_frag->bytes + frag->tail_offset;
  valueT delta = resolve_symbol_value(frag->tail_symbol) / (valueT)ca;
  // The variable part begins right after the fixed bytes, and the operand goes there.
  char* tail = frag->bytes + frag->fixed_size;
  int size = (int)(frag->subtype & 7);
  switch (size) {
    case 0:
      // The distance must still fit the size chosen by the last relaxation pass, or the addresses
      // assigned since would be wrong.
      if (delta >= 0x40) as_internal_error();
      *opcode = (char)(DW_CFA_advance_loc | delta);
      break;
    case 1:
      if (delta >= 0x100) as_internal_error();
      *opcode = DW_CFA_advance_loc1;
      *tail = (char)delta;
      break;
    case 2:
      if (delta >= 0x10000) as_internal_error();
      *opcode = DW_CFA_advance_loc2;
      md_number_to_chars(tail, delta, 2);
      break;
    case 7:
      if (delta != 0) as_internal_error();
      // The opcode is the last fixed byte, so shortening the fixed part by one removes it.
      frag->fixed_size -= 1;
      size = 0;
      break;
    default:
      md_number_to_chars(tail, delta, 4);
      break;
  }
  // The operand joins the fixed part, and the frag becomes an ordinary one with nothing left to
  // relax.
  frag->fixed_size += size;
  frag->kind = relax_state_fill;
  frag->var_size = 0;
  frag->tail_offset = 0;
  frag->tail_symbol = nullptr;
}

// ---- Emitters ----

unsigned cfi_encode_leb128(char* out, valueT value, int sign) {
  // With a null buffer the bytes are only counted, so size and contents come from the same loop.
  // Unsigned 300 gives 0xac 0x02.
  unsigned size = 0;
  for (;;) {
    int byte = (int)(value & 0x7f);
    bool done;
    if (sign) {
      auto v = (offsetT)value >> 7;
      value = (valueT)v;
      // A signed number may end only when the rest is pure sign and bit 6 of the last byte agrees
      // with it. So 64 takes two bytes, 0xc0 0x00, while unsigned it takes one, 0x40.
      done = (v == 0 && !(byte & 0x40)) || (v == -1 && (byte & 0x40));
    } else {
      value >>= 7;
      done = value == 0;
    }
    // The high bit tells the reader that more bytes follow.
    if (out) out[size] = (char)(done ? byte : byte | 0x80);
    ++size;
    if (done) return size;
  }
}

unsigned cfi_sizeof_leb128(valueT value, int sign) { return cfi_encode_leb128(nullptr, value, sign); }

void cfi_out_leb128(valueT value, int sign) {
  // A 64-bit value needs at most ten bytes, seven bits in each.
  char bytes[16];
  unsigned size = cfi_encode_leb128(bytes, value, sign);
  memcpy(frag_more(size), bytes, size);
}

void cfi_out_bytes(valueT value, unsigned size) { out_expr_constant(value, size); }

int cfi_dwarf2_addr_size() { return aarch64_dwarf2_addr_size(); }

// The memory belongs to the notes obstack and is not freed piece by piece. Callers rely on the
// zeros for null links and cleared flags.
void* cfi_zalloc(size_t size) {
  void* memory = obstack_allocate(&notes, size);
  memset(memory, 0, size);
  return memory;
}

void cfi_out_expr(asm_expression* expression, unsigned size) {
  // A constant is written at once; other expressions get a fix-up that fills the place later.
  if (expression->op == op_constant) {
    out_expr_constant((valueT)expression->add_number, size);
    return;
  }
  // A difference against a label here is completed relative to this place.
  dot_value = frag_now_fix();
  dot_frag = frag_now;
  char* p = frag_more(size);
  // The bytes are cleared so that the place holds zeros until the fix-up is applied.
  memset(p, 0, size);
  cons_fix_new_aarch64(frag_now, (int)(p - frag_now->bytes), (int)size, expression);
}

// ---- Hand-written frame data ----

namespace {

// Tracks which field of a hand-written entry comes next, with one step for each value emitted. The
// aim is to find DW_CFA_advance_loc4 among the instructions and shorten it.
enum class eh_state {
  idle,
  saw_size,
  saw_cie_offset,
  saw_pc_begin,
  seeing_aug_size,
  skipping_aug,
  wait_loc4,
  saw_loc4,
  error,
};

struct cie_info {
  // Zero when the alignment is not a one-byte number, which keeps symbolic advances from being
  // shortened.
  offsetT code_alignment;
  bool z_augmentation;
};

struct frame_data {
  eh_state state;
  bool cie_info_ok;
  cie_info info;
  // The label that ends the entry; once it is defined the next value starts a new entry.
  asm_symbol* size_end_sym;
  // Together with loc4_fix this locates the opcode byte, which is rewritten when its operand
  // arrives.
  asm_frag* loc4_frag;
  offsetT loc4_fix;
  offsetT aug_size;
  unsigned aug_shift;
};

// One state for each kind of section, so that switching between them in mid-entry does not mix the
// two.
frame_data eh_frame_data;
frame_data debug_frame_data;

// Byte `offset` of the current section's first frag chain, or -1 beyond its
// fixed parts.
int frame_byte(asm_frag* first, offsetT offset) {
  for (asm_frag* f = first; f; f = f->next) {
    // The current frag is still growing, so its size comes from frag_now_fix and the walk ends
    // there.
    if (f == frag_now) {
      offsetT size = (offsetT)frag_now_fix();
      return offset < size ? (unsigned char)f->bytes[offset] : -1;
    }
    if (offset < f->fixed_size) return (unsigned char)f->bytes[offset];
    offset -= f->fixed_size;
  }
  return -1;
}

// The size of a fix-up at `offset` of the chain, 0 without one.
unsigned fix_size_at(asm_frag* first, offsetT offset) {
  for (asm_frag* f = first; f; f = f->next) {
    offsetT size = f == frag_now ? (offsetT)frag_now_fix() : f->fixed_size;
    if (offset < size) {
      // The fix-ups are searched in full for the one at this exact place, which is acceptable
      // because the lookup serves a rare augmentation.
      for (asm_fix* fix = frchain_now->fix_head; fix; fix = fix->fx_next)
        if (fix->fx_frag == f && (offsetT)fix->fx_where == offset) return (unsigned)fix->fx_size;
      return 0;
    }
    offset -= size;
  }
  return 0;
}

bool get_cie_info(cie_info* info, bool debug_frame) {
  // Reads the bytes already emitted, taking the section to begin with a CIE that speaks for the
  // entries after it.
  asm_frag* first = frchain_now->root;
  int id_byte = debug_frame ? 0xff : 0;
  for (offsetT i = 4; i < 8; ++i)
    if (frame_byte(first, i) != id_byte) return false;
  // Only a version 1 header is understood; another version puts the caller in its error state.
  if (frame_byte(first, 8) != 1) return false;
  char augmentation[10];
  unsigned length = 0;
  offsetT offset = 9;
  for (;;) {
    int c = frame_byte(first, offset++);
    if (c < 0) return false;
    if (c == 0) break;
    // Long strings are cut to nine characters but still read to their end, so that the offset
    // after them is right.
    if (length < sizeof augmentation - 1) augmentation[length++] = (char)c;
  }
  augmentation[length] = 0;
  // The old "eh" augmentation is followed by a field of address size. Its width is taken from the
  // fix-up there, or 4 without one.
  if (strcmp(augmentation, "eh") == 0) {
    unsigned size = fix_size_at(first, offset);
    offset += size ? size : 4;
  } else if (augmentation[0] != 0 && augmentation[0] != 'z') {
    return false;
  }
  int c = frame_byte(first, offset);
  // A set high bit means the number continues in another byte, so it is not used.
  info->code_alignment = c >= 0 && !(c & 0x80) ? c : 0;
  info->z_augmentation = augmentation[0] == 'z';
  return true;
}

}  // namespace

// Sees each value before it is emitted. True means the value has been dealt with and must not be
// written; otherwise the caller writes it, with the byte count possibly made smaller.
bool check_eh_frame(asm_expression* exp, unsigned* byte_count) {
  if (flag_traditional_format) return false;
  const char* name = now_seg->name;
  frame_data* d;
  bool debug_frame = false;
  // The second character tells most sections apart without comparing more.
  if (name[0] != '.' || (name[1] != 'e' && name[1] != 'd')) return false;
  // Names such as .eh_frame_hdr hold something else and are left alone.
  if (strncmp(name, ".eh_frame", 9) == 0 && !(name[9] == '_' && name[10] != 0)) {
    d = &eh_frame_data;
  } else if (strncmp(name, ".debug_frame", 12) == 0) {
    d = &debug_frame_data;
    debug_frame = true;
  } else {
    return false;
  }
  // The entry has ended once its end label is defined. This is also the way out of the error
  // state.
  if (d->state != eh_state::idle && d->size_end_sym && S_IS_DEFINED(d->size_end_sym))
    d->state = eh_state::idle;

  // A byte count of -1 marks a LEB128 value, whose length is not known here.
  bool is_leb = *byte_count == (unsigned)-1;
  switch (d->state) {
    case eh_state::idle:
      // An entry is recognised by a four-byte length that refers to a label still to come; a
      // length given as a number is not followed.
      if (*byte_count == 4 && (exp->op == op_symbol || exp->op == op_subtract) &&
          !S_IS_DEFINED(exp->add_symbol)) {
        d->state = eh_state::saw_size;
        d->size_end_sym = exp->add_symbol;
      }
      break;
    case eh_state::saw_size:
      // The state names what was seen before, so the value at hand here is the CIE offset, and in
      // the next case the start address.
      d->state = eh_state::saw_cie_offset;
      break;
    case eh_state::saw_cie_offset:
      d->state = eh_state::saw_pc_begin;
      break;
    case eh_state::saw_pc_begin:
      // At this point the value is the address range. The CIE is read once and the result kept for
      // later entries of the section.
      if (!d->cie_info_ok && !(d->cie_info_ok = get_cie_info(&d->info, debug_frame))) {
        d->state = eh_state::error;
      } else if (d->info.z_augmentation) {
        d->state = eh_state::seeing_aug_size;
        d->aug_size = 0;
        d->aug_shift = 0;
      } else {
        d->state = eh_state::wait_loc4;
      }
      break;
    case eh_state::seeing_aug_size:
      if (is_leb && exp->op == op_constant) {
        d->aug_size = exp->add_number;
        d->state = eh_state::skipping_aug;
      } else if (*byte_count == 1 && exp->op == op_constant && d->aug_shift < 63) {
        auto byte = (unsigned)(exp->add_number & 0xff);
        d->aug_size |= (offsetT)(byte & 0x7f) << d->aug_shift;
        d->aug_shift += 7;
        if (!(byte & 0x80)) d->state = eh_state::skipping_aug;
      } else {
        d->state = eh_state::error;
      }
      // With no augmentation data there is nothing to skip, and the instructions follow directly.
      if (d->state == eh_state::skipping_aug && d->aug_size == 0)
        d->state = eh_state::wait_loc4;
      break;
    case eh_state::skipping_aug:
      if (is_leb) {
        d->state = eh_state::error;
      } else {
        // The values must add up to the announced size exactly; overshooting means the layout was
        // misread.
        d->aug_size -= *byte_count;
        if (d->aug_size == 0)
          d->state = eh_state::wait_loc4;
        else if (d->aug_size < 0)
          d->state = eh_state::error;
      }
      break;
    case eh_state::wait_loc4:
      // Other instructions pass through unchanged while this waits for a plain byte with the long
      // advance opcode.
      if (*byte_count == 1 && exp->op == op_constant && exp->add_number == DW_CFA_advance_loc4) {
        // Keeps the opcode and its operand in one frag, so that the place noted here still applies
        // when the operand comes.
        frag_grow(1 + 4);
        d->state = eh_state::saw_loc4;
        d->loc4_frag = frag_now;
        d->loc4_fix = (offsetT)frag_now_fix();
      }
      break;
    case eh_state::saw_loc4: {
      // Whatever happens to the operand, the next value is looked at as a possible opcode again.
      d->state = eh_state::wait_loc4;
      if (*byte_count != 4) break;
      char* opcode = d->loc4_frag->bytes + d->loc4_fix;
      if (exp->op == op_constant) {
        offsetT value = exp->add_number;
        // The operand moves into the opcode already written: 5 turns it into 0x45, and the caller
        // writes nothing more.
        if (value >= 0 && value < 0x40) {
          *opcode = (char)(DW_CFA_advance_loc | value);
          return true;
        }
        // A larger constant changes the opcode and the byte count, and the caller then writes the
        // shorter operand. From 0x10000 on the long form stays.
        if (value >= 0 && value < 0x100) {
          *opcode = DW_CFA_advance_loc1;
          *byte_count = 1;
        } else if (value >= 0 && value < 0x10000) {
          *opcode = DW_CFA_advance_loc2;
          *byte_count = 2;
        }
        break;
      }
      asm_symbol* difference = nullptr;
      offsetT ca = d->info.code_alignment;
      // A distance not yet known can be relaxed if it is a label difference scaled by exactly the
      // CIE's code alignment. Without scaling the alignment has to be 1.
      if (exp->op == op_subtract && ca == 1) {
        difference = make_expr_symbol(exp);
      } else if ((exp->op == op_divide || exp->op == op_rshift) && ca > 1 &&
                 symbol_constant_p(exp->op_symbol) &&
                 S_GET_SEGMENT(exp->op_symbol) == absolute_section) {
        offsetT operand = *symbol_X_add_number(exp->op_symbol);
        // A shift counts as its power of two, so a shift by 2 matches an alignment of 4. A shift
        // out of range gives 0, which matches nothing.
        offsetT divisor =
            exp->op == op_divide ? operand : (operand >= 0 && operand < 63 ? (offsetT)1 << operand : 0);
        asm_expression* dividend = symbol_get_value_expression(exp->add_symbol);
        // The undivided difference is kept, because the relaxation code does the division itself.
        if (divisor == ca && dividend->op == op_subtract) difference = exp->add_symbol;
      }
      // Other expressions are written as they are, with four bytes.
      if (!difference) break;
      // Makes the same kind of frag as output_cfi_insn, so both go through the relaxation
      // functions above. It replaces the operand the caller would have written.
      frag_var(relax_state_cfa, 4, 0, (uint32_t)ca << 3, difference, d->loc4_fix,
               reinterpret_cast<char*>(d->loc4_frag));
      return true;
    }
    case eh_state::error:
      break;
  }
  return false;
}
