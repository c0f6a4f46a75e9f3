// Instruction assembly of the AArch64 target: md_assemble finds the opcode
// templates of a mnemonic, tries them in order with the operand parser, the
// programmer-friendly adjustments and the opcode library's encoder, checks
// the processor features, and emits the 32-bit word with its fix-up request.
//
// When no template fits, every template has left one error record; the
// report picks the most severe kind, then the error furthest to the right,
// so the message names the operand that went wrong for the template that
// came closest.  An operand-variant mismatch adds "did you mean this?"
// lines built by re-encoding with the closest qualifier sequence.
#include <array>
#include <cctype>
#include <string>

#include "kiv/config/tc-aarch64-target.h"
#include "kiv/config/tc-aarch64.h"
#include "kiv/data.h"
#include "kiv/dwarf2dbg.h"
#include "kiv/frags.h"
#include "kiv/hash.h"
#include "kiv/read.h"
#include "kiv/symbols.h"
#include "kiv/write.h"
#include "support/xmalloc.h"

namespace {

struct operand_error_report {
  operand_error_record* head;
  operand_error_record* tail;
};

operand_error_report operand_error_report_list;
operand_error_record* free_opnd_error_record_nodes;

// The MOVPRFX sequence state handed to the encoder; one per section.
aarch64_instr_sequence* insn_sequence;

// The label defined on the current statement line; the instruction that
// follows moves it to its own address.
asm_symbol* last_label_seen;

}  // namespace

void init_operand_error_report() {
  if (operand_error_report_list.head) {
    operand_error_report_list.tail->next = free_opnd_error_record_nodes;
    free_opnd_error_record_nodes = operand_error_report_list.head;
    operand_error_report_list.head = operand_error_report_list.tail = nullptr;
  }
}

void add_operand_error_record(const operand_error_record* new_record) {
  const aarch64_opcode* opcode = new_record->opcode;
  operand_error_record* record = operand_error_report_list.head;
  if (!record || record->opcode != opcode) {
    if (free_opnd_error_record_nodes) {
      record = free_opnd_error_record_nodes;
      free_opnd_error_record_nodes = record->next;
    } else {
      record = static_cast<operand_error_record*>(xmalloc(sizeof(operand_error_record)));
    }
    record->opcode = opcode;
    record->detail = new_record->detail;
    record->next = operand_error_report_list.head;
    operand_error_report_list.head = record;
    if (!operand_error_report_list.tail) operand_error_report_list.tail = record;
    return;
  }
  // Same template: keep the leftmost error unless a later one is more severe.
  if (record->detail.kind != AARCH64_OPERR_NIL &&
      record->detail.index <= new_record->detail.index &&
      record->detail.kind > new_record->detail.kind)
    return;
  record->detail = new_record->detail;
}

void record_operand_error_info(const aarch64_opcode* opcode, aarch64_operand_error* detail) {
  operand_error_record record;
  record.opcode = opcode;
  record.detail = *detail;
  record.next = nullptr;
  add_operand_error_record(&record);
}

namespace {

void record_operand_error_with_data(const aarch64_opcode* opcode, int index,
                                    aarch64_operand_error_kind kind, const char* error,
                                    int data0, int data1, int data2) {
  aarch64_operand_error detail;
  detail.kind = kind;
  detail.index = index;
  detail.error = error;
  detail.data[0] = data0;
  detail.data[1] = data1;
  detail.data[2] = data2;
  detail.non_fatal = 0;
  record_operand_error_info(opcode, &detail);
}

}  // namespace

asm_fix* fix_new_aarch64(asm_frag* frag, int where, int size, asm_expression* exp, int pc_rel,
                         olib_reloc_code reloc) {
  switch (exp->op) {
    case op_constant:
    case op_symbol:
    case op_add:
    case op_subtract:
      return fix_new_exp(frag, (unsigned long)where, (unsigned long)size, exp, pc_rel, reloc);
    default:
      // Anything else is evaluated through a symbol of its own.
      return fix_new(frag, (unsigned long)where, (unsigned long)size, make_expr_symbol(exp), 0,
                     pc_rel, reloc);
  }
}

void output_info(const char* format, ...) {
  unsigned line;
  const char* file = as_where(&line);
  if (file) {
    if (line != 0)
      fprintf(stderr, "%s:%u: ", file, line);
    else
      fprintf(stderr, "%s: ", file);
  }
  fprintf(stderr, _("Info: "));
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
}

const char* get_mnemonic_name(const char* str) {
  static char mnemonic[32];
  size_t length = 0;
  while (str[length] && is_part_of_name(str[length]) && length < sizeof mnemonic - 1) {
    mnemonic[length] = str[length];
    ++length;
  }
  mnemonic[length] = 0;
  if (length >= 31 || (str[length] && is_part_of_name(str[length]))) {
    memcpy(mnemonic + 28, "...", 4);
  }
  return mnemonic;
}

namespace {

void reset_aarch64_instruction(aarch64_instruction* instruction) {
  memset(instruction, 0, sizeof *instruction);
  instruction->reloc.type = OLIB_RELOC_UNUSED;
}

// Prints the operands of an instruction as the disassembler would.
void print_operands(char* buffer, size_t size, const aarch64_opcode* opcode,
                    const aarch64_opnd_info* operands) {
  size_t used = strlen(buffer);
  for (int i = 0; i < AARCH64_MAX_OPND_NUM && opcode->operands[i] != AARCH64_OPND_NIL; ++i) {
    char text[128];
    text[0] = 0;
    aarch64_print_operand(text, sizeof text, 0, opcode, operands, i, nullptr, nullptr, nullptr);
    if (!text[0]) continue;
    snprintf(buffer + used, size - used, "%s%s", i == 0 ? " " : ", ", text);
    used = strlen(buffer);
  }
}

bool programmer_friendly_fixup(aarch64_instruction* instruction);

void print_operand_variant_suggestions(const operand_error_record* record, const char* str) {
  const aarch64_opcode* opcode = record->opcode;
  // Parse again for this opcode alone to learn each operand's qualifier.
  aarch64_instruction saved_inst = inst;
  operand_error_report saved_report = operand_error_report_list;
  operand_error_report_list.head = operand_error_report_list.tail = nullptr;
  reset_aarch64_instruction(&inst);
  inst.cond = saved_inst.cond;
  inst.base.opcode = opcode;
  if (saved_inst.base.cond) inst.base.cond = saved_inst.base.cond;
  const char* operands_text = str + strlen(get_mnemonic_name(str));
  // The statement's own attempt went through the programmer-friendly
  // fix-up before encoding, so the qualifiers compared below must too.
  bool parsed = parse_operands(const_cast<char*>(operands_text), opcode) &&
                programmer_friendly_fixup(&inst);
  init_operand_error_report();
  operand_error_report_list = saved_report;
  if (!parsed) {
    inst = saved_inst;
    return;
  }
  aarch64_operand_error detail;
  memset(&detail, 0, sizeof detail);
  uint32_t word;
  aarch64_opcode_encode(opcode, &inst.base, &word, nullptr, &detail, insn_sequence);

  int num_operands = aarch64_num_of_operands(opcode);
  const aarch64_opnd_qualifier_seq_t* sequences = opcode->qualifiers_list;
  int count = 0;
  while (count < AARCH64_MAX_QLF_SEQ_NUM) {
    bool empty = true;
    for (int j = 0; j < AARCH64_MAX_OPND_NUM; ++j)
      if (sequences[count][j] != AARCH64_OPND_QLF_NIL) empty = false;
    if (empty) break;
    ++count;
  }
  int best = 0, best_matches = -1;
  for (int k = 0; k < count; ++k) {
    int matches = 0;
    for (int j = 0; j < num_operands; ++j)
      if (sequences[k][j] == inst.base.operands[j].qualifier) ++matches;
    if (matches > best_matches) {
      best_matches = matches;
      best = k;
    }
  }
  auto print_sequence = [&](int k) {
    aarch64_opnd_info operands[AARCH64_MAX_OPND_NUM];
    memcpy(operands, inst.base.operands, sizeof operands);
    for (int j = 0; j < num_operands; ++j) operands[j].qualifier = sequences[k][j];
    char line[256];
    snprintf(line, sizeof line, "\t%s", get_mnemonic_name(str));
    print_operands(line, sizeof line, opcode, operands);
    output_info("   %s", line);
  };
  output_info(_("   did you mean this?"));
  print_sequence(best);
  if (best != 0 || count > 1) {
    output_info(_("   other valid variant(s):"));
    for (int k = 0; k < count; ++k)
      if (k != best) print_sequence(k);
  }
  inst = saved_inst;
}

void output_operand_error_record(const operand_error_record* record, const char* str) {
  const aarch64_operand_error* detail = &record->detail;
  // Messages are recorded untranslated (most records are never printed)
  // and translated here.
  const char* error = detail->error ? _(detail->error) : nullptr;
  int index = detail->index;
  const aarch64_opcode* opcode = record->opcode;
  aarch64_opnd operand = index >= 0 ? opcode->operands[index] : AARCH64_OPND_NIL;
  void (*report)(const char*, ...) = detail->non_fatal ? as_warn : as_bad;

  switch (detail->kind) {
    case AARCH64_OPERR_NIL:
      as_internal_error();
    case AARCH64_OPERR_RECOVERABLE:
    case AARCH64_OPERR_SYNTAX:
    case AARCH64_OPERR_FATAL_SYNTAX:
    case AARCH64_OPERR_OTHER:
      if (error) {
        if (index < 0)
          report(_("%s -- `%s'"), error, str);
        else
          report(_("%s at operand %d -- `%s'"), error, index + 1, str);
      } else {
        report(_("operand %d must be %s -- `%s'"), index + 1, aarch64_get_operand_desc(operand),
               str);
      }
      break;
    case AARCH64_OPERR_INVALID_VARIANT:
      report(_("operand mismatch -- `%s'"), str);
      if (verbose_error_p) print_operand_variant_suggestions(record, str);
      break;
    case AARCH64_OPERR_UNTIED_OPERAND:
      report(_("operand %d must be the same register as operand 1 -- `%s'"), index + 1, str);
      break;
    case AARCH64_OPERR_OUT_OF_RANGE: {
      const char* what = error ? error : _("immediate value");
      if (detail->data[0] != detail->data[1])
        report(_("%s out of range %d to %d at operand %d -- `%s'"), what, detail->data[0],
               detail->data[1], index + 1, str);
      else
        report(_("%s must be %d at operand %d -- `%s'"), what, detail->data[0], index + 1, str);
      break;
    }
    case AARCH64_OPERR_UNALIGNED:
      report(_("immediate value must be a multiple of %d at operand %d -- `%s'"), detail->data[0],
             index + 1, str);
      break;
    case AARCH64_OPERR_REG_LIST:
      if (detail->data[0] == 1)
        report(_("invalid number of registers in the list; only 1 register is expected at "
                 "operand %d -- `%s'"),
               index + 1, str);
      else
        report(_("invalid number of registers in the list; %d registers are expected at operand "
                 "%d -- `%s'"),
               detail->data[0], index + 1, str);
      break;
    default:
      as_internal_error();
  }
}

}  // namespace

void output_operand_error_report(const char* str, bool non_fatal_only) {
  const operand_error_record* head = operand_error_report_list.head;
  if (!head) return;
  if (!head->next) {
    if (!non_fatal_only || head->detail.non_fatal) output_operand_error_record(head, str);
    return;
  }
  aarch64_operand_error_kind kind = AARCH64_OPERR_NIL;
  for (const auto* record = head; record; record = record->next) {
    if (record->detail.kind == AARCH64_OPERR_NIL) as_internal_error();
    if (non_fatal_only && !record->detail.non_fatal) continue;
    if (record->detail.kind > kind) kind = record->detail.kind;
  }
  const operand_error_record* chosen = nullptr;
  int largest = -2;
  for (const auto* record = head; record; record = record->next) {
    if (record->detail.kind != kind) continue;
    if (non_fatal_only && !record->detail.non_fatal) continue;
    if (record->detail.index > largest) {
      largest = record->detail.index;
      chosen = record;
    } else if (record->detail.index == largest && chosen && !chosen->detail.error &&
               record->detail.error) {
      chosen = record;
    }
  }
  if (!chosen) return;
  output_operand_error_record(chosen, str);
}

namespace {

// Adjustments that let the programmer write what is meant rather than what
// the encoding demands.
bool programmer_friendly_fixup(aarch64_instruction* instruction) {
  aarch64_inst* base = &instruction->base;
  const aarch64_opcode* opcode = base->opcode;
  aarch64_opnd_info* operands = base->operands;
  switch (opcode->iclass) {
    case AARCH64_ICLASS_TEST_BRANCH:
      if (operands[0].qualifier == AARCH64_OPND_QLF_W) {
        if (operands[1].imm.value > 31) {
          record_operand_error_with_data(opcode, 1, AARCH64_OPERR_OUT_OF_RANGE,
                                         N_("immediate value"), 0, 31, 0);
          return false;
        }
        operands[0].qualifier = AARCH64_OPND_QLF_X;
      }
      break;
    case AARCH64_ICLASS_LOAD_LITERAL:
      if (instruction->gen_lit_pool &&
          (opcode->op == AARCH64_OP_LDR_LIT || opcode->op == AARCH64_OP_LDRF_LIT ||
           opcode->op == AARCH64_OP_LDRSW_LIT)) {
        const asm_expression& exp = instruction->reloc.exp;
        if (exp.op != op_constant && exp.op != op_big && exp.op != op_symbol) {
          record_operand_error_with_data(opcode, 1, AARCH64_OPERR_FATAL_SYNTAX,
                                         N_("constant expression expected"), 0, 0, 0);
          return false;
        }
        unsigned size = opcode->op == AARCH64_OP_LDRSW_LIT
                            ? 4
                            : aarch64_get_qualifier_esize(operands[0].qualifier);
        if (!insert_pool_literal(&instruction->reloc.exp, size)) {
          record_operand_error_with_data(opcode, 1, AARCH64_OPERR_OTHER,
                                         N_("literal pool insertion failed"), 0, 0, 0);
          return false;
        }
      }
      break;
    case AARCH64_ICLASS_BITFIELD:
      if (opcode->op == AARCH64_OP_UXTB || opcode->op == AARCH64_OP_UXTH) {
        if (operands[0].qualifier == AARCH64_OPND_QLF_X &&
            operands[1].qualifier == AARCH64_OPND_QLF_W)
          operands[0].qualifier = AARCH64_OPND_QLF_W;
      }
      break;
    case AARCH64_ICLASS_ADDSUB_EXTENDED: {
      int index = aarch64_operand_index(opcode->operands, AARCH64_OPND_Rm_EXT);
      if (index != 1 && index != 2) as_internal_error();
      if (operands[0].qualifier == AARCH64_OPND_QLF_X &&
          operands[index].qualifier == AARCH64_OPND_QLF_X &&
          operands[index].shifter.kind != AARCH64_MOD_LSL &&
          operands[index].shifter.kind != AARCH64_MOD_UXTX &&
          operands[index].shifter.kind != AARCH64_MOD_SXTX)
        operands[index].qualifier = AARCH64_OPND_QLF_W;
      break;
    }
    default:
      break;
  }
  if (opcode->op == AARCH64_OP_UXTW && operands[0].qualifier == AARCH64_OPND_QLF_X &&
      operands[1].qualifier == AARCH64_OPND_QLF_W)
    operands[0].qualifier = AARCH64_OPND_QLF_W;
  return true;
}

// A constant that its fix-up would complete without complaint is completed
// now, with the same routine, so that no fix-up (and no instruction copy)
// is kept for it.  A constant that does not fit keeps its fix-up: the
// message then comes where a symbol's value would give it, in line order
// with the messages of the other fix-ups.
void complete_constant_operand() {
  int64_t value = inst.reloc.exp.add_number;
  uint32_t word = inst.base.value;
  if (inst.reloc.opnd == AARCH64_OPND_AIMM) {
    if (!aarch64_apply_aimm(&word, value, (inst.reloc.flags & FIXUP_F_HAS_EXPLICIT_SHIFT) != 0))
      return;
  } else if (inst.reloc.opnd == AARCH64_OPND_ADDR_UIMM12) {
    aarch64_inst copy = inst.base;
    int index = aarch64_operand_index(copy.opcode->operands, AARCH64_OPND_ADDR_UIMM12);
    if (index < 0) return;
    copy.operands[index].skip = 0;
    if (!aarch64_complete_address_offset(&copy, index, value, &word, nullptr)) return;
  } else if (inst.reloc.opnd == AARCH64_OPND_IMM_MOV) {
    // Every section's instruction sequence is closed before fix-ups are
    // applied, so encoding outside one here chooses the same alias.
    aarch64_inst copy = inst.base;
    if (!aarch64_encode_mov_immediate(&copy, value, &word, nullptr)) return;
  } else {
    return;
  }
  inst.base.value = word;
  inst.reloc.type = OLIB_RELOC_UNUSED;
}

bool is_gpr_operand(const aarch64_opnd_info* operand) {
  return aarch64_get_operand_class(operand->type) == AARCH64_OPND_CLASS_INT_REG;
}

void warn_unpredictable_ldst(const aarch64_inst* instr, const char* str) {
  const aarch64_opnd_info* operands = instr->operands;
  const aarch64_opcode* opcode = instr->opcode;
  switch (opcode->iclass) {
    case AARCH64_ICLASS_LDST_IMM9_INDEXED:
    case AARCH64_ICLASS_LDST_IMM10:
    case AARCH64_ICLASS_LDST_UNSCALED:
    case AARCH64_ICLASS_LDST_UNPRIVILEGED:
      if (is_gpr_operand(&operands[0]) &&
          operands[0].reg.regno == operands[1].addr.base_regno &&
          operands[1].addr.base_regno != 31 && operands[1].type != AARCH64_OPND_ADDR_SIMM13 &&
          operands[1].addr.writeback)
        as_warn(_("unpredictable transfer with writeback -- `%s'"), str);
      break;
    case AARCH64_ICLASS_LDST_PAIR_OFFSET:
    case AARCH64_ICLASS_LDST_NONTEMPORAL_PAIR:
    case AARCH64_ICLASS_LDST_PAIR_INDEXED:
      if (is_gpr_operand(&operands[0]) &&
          (operands[0].reg.regno == operands[2].addr.base_regno ||
           operands[1].reg.regno == operands[2].addr.base_regno) &&
          operands[2].addr.base_regno != 31 && operands[2].type != AARCH64_OPND_ADDR_SIMM11 &&
          operands[2].addr.writeback)
        as_warn(_("unpredictable transfer with writeback -- `%s'"), str);
      if ((opcode->opcode & (1u << 22)) && operands[0].reg.regno == operands[1].reg.regno)
        as_warn(_("unpredictable load of register pair -- `%s'"), str);
      break;
    case AARCH64_ICLASS_LDST_EXCLUSIVE:
      if (is_gpr_operand(&operands[0]) && is_gpr_operand(&operands[1]) &&
          (operands[0].reg.regno == operands[1].reg.regno ||
           (aarch64_get_operand_class(operands[2].type) == AARCH64_OPND_CLASS_INT_REG &&
            operands[0].reg.regno == operands[2].reg.regno) ||
           (aarch64_get_operand_class(operands[2].type) == AARCH64_OPND_CLASS_ADDRESS &&
            operands[0].reg.regno == operands[2].addr.base_regno)))
        as_warn(_("unpredictable: identical transfer and status registers --`%s'"), str);
      break;
    default:
      break;
  }
}

// A pc-relative instruction whose local label stands before it in the
// current frag is completed now, without a fix-up (see
// fix_complete_branch_at_once), when its fix-up would complete it without
// a message: the distance is the same at the end of assembly.
bool complete_local_branch(aarch64_inst* copy, char* where, uint32_t word) {
  valueT label_offset;
  if (copy || listing || !inst.reloc.pc_rel || inst.reloc.exp.op != op_symbol ||
      inst.reloc.exp.add_number != 0 || aarch64_pcrel_field_mask(inst.reloc.type) == 0 ||
      (now_seg->flags & (SEC_MERGE | SEC_THREAD_LOCAL)) ||
      !local_label_in_frag(inst.reloc.exp.add_symbol, frag_now, &label_offset))
    return false;
  const offsetT value = offsetT(label_offset) - offsetT(where - frag_now->bytes);
  if (!aarch64_complete_pcrel_insn(inst.reloc.type, value, &word) ||
      !fix_complete_branch_at_once(frag_now, (unsigned long)(where - frag_now->bytes),
                                   inst.reloc.exp.add_symbol, inst.reloc.type))
    return false;
  for (int i = 0; i < 4; ++i) where[i] = char((word >> (8 * i)) & 0xff);
  return true;
}

void output_inst(aarch64_inst* copy) {
  char* where = frag_more(4);
  frag_now->tc_frag_data.recorded = 1;
  uint32_t word = inst.base.value;
  // Instructions are little-endian whatever the data byte order.
  for (int i = 0; i < 4; ++i) where[i] = char((word >> (8 * i)) & 0xff);
  if (inst.reloc.type != OLIB_RELOC_UNUSED && complete_local_branch(copy, where, word)) {
    dwarf2_emit_insn(4);
    return;
  }
  if (inst.reloc.type != OLIB_RELOC_UNUSED) {
    asm_fix* fix = fix_new_aarch64(frag_now, int(where - frag_now->bytes), 4, &inst.reloc.exp,
                                   inst.reloc.pc_rel, inst.reloc.type);
    // The target checks instruction ranges itself when it applies the fix-up.
    fix->fx_no_overflow = 1;
    fix->tc_fix_data.inst = copy;
    if (inst.reloc.type == OLIB_RELOC_AARCH64_KIV_INTERNAL_FIXUP) {
      if (inst.reloc.opnd == AARCH64_OPND_NIL) as_internal_error();
      fix->tc_fix_data.opnd = inst.reloc.opnd;
      fix->fx_addnumber = inst.reloc.flags;
    }
  }
  dwarf2_emit_insn(4);
}

}  // namespace

void aarch64_start_line_hook() { last_label_seen = nullptr; }

void aarch64_frob_label(asm_symbol* symbol) {
  last_label_seen = symbol;
  dwarf2_emit_label(symbol);
}

bool aarch64_apply_aimm(uint32_t* word, int64_t value, bool explicit_shift) {
  uint64_t magnitude = uint64_t(value);
  if (value < 0) {
    magnitude = 0 - magnitude;
    *word ^= 1u << 30;  // ADD <-> SUB
  }
  bool ok = true;
  if (!explicit_shift && magnitude >= 0x1000 && magnitude <= 0xffffff) {
    if (magnitude & 0xfff) {
      ok = false;
    } else {
      magnitude >>= 12;
      *word |= 1u << 22;  // LSL #12
    }
  } else if (magnitude > 0xfff) {
    ok = false;
  }
  *word |= uint32_t(magnitude & 0xfff) << 10;
  return ok;
}

namespace {

// The record of each plain register operand kind failing on a register of
// another class, learnt from its first such failure.
struct refusal_record {
  bool known;
  aarch64_operand_error detail;
};
std::array<refusal_record, size_t(AARCH64_OPND_SM3_IMM2) + 1> refusal_records;

}  // namespace

void md_assemble(char* str) {
  const char* p = str;
  // A label on this line belongs to the instruction, wherever it lands.
  if (last_label_seen) {
    symbol_set_frag(last_label_seen, frag_now);
    S_SET_VALUE(last_label_seen, frag_now_fix());
    S_SET_SEGMENT(last_label_seen, now_seg);
  }
  insn_sequence = nullptr;
  if (now_seg && olib_rare(now_seg).user_data) {
    auto* info = seg_info(now_seg);
    if (!info->tc_segment_info_data.insn_sequence)
      info->tc_segment_info_data.insn_sequence = xcalloc(1, sizeof(aarch64_instr_sequence));
    insn_sequence = static_cast<aarch64_instr_sequence*>(info->tc_segment_info_data.insn_sequence);
  }
  inst.reloc.type = OLIB_RELOC_UNUSED;

  // Mnemonic lookup: "b.eq" finds the templates of "b.c" with condition eq.
  const char* end = p;
  while (*end && is_part_of_name(*end) && *end != '.') ++end;
  const char* dot = *end == '.' ? end : nullptr;
  const char* word_end = end;
  while (*word_end && is_part_of_name(*word_end)) ++word_end;
  templates* list = nullptr;
  int cond = 16;
  if (end > p && is_name_beginner(*p) && *p != '.') {
    if (dot) {
      auto* c = static_cast<const aarch64_cond*>(
          hash_find_n(aarch64_cond_hsh, dot + 1, size_t(word_end - dot - 1)));
      if (c && size_t(dot - p) <= 13) {
        cond = int(c->value);
        std::string key(p, size_t(dot - p));
        key += ".c";
        list = static_cast<templates*>(hash_find(aarch64_ops_hsh, key.c_str()));
      }
    } else {
      list = static_cast<templates*>(hash_find_n(aarch64_ops_hsh, p, size_t(word_end - p)));
    }
  }
  if (!list) {
    if (!create_register_alias(str, const_cast<char*>(word_end)))
      as_bad(_("unknown mnemonic `%s' -- `%s'"), get_mnemonic_name(str), str);
    return;
  }

  char* operands_text = const_cast<char*>(word_end);
  skip_whitespace(operands_text);
  if (*operands_text == ',') {
    as_bad(_("unexpected comma after the mnemonic name `%s' -- `%s'"), get_mnemonic_name(str),
           str);
    return;
  }

  init_operand_error_report();
  align_code_after_data();
  mapping_state(mapping_insn);

  // Most mnemonics have templates for several register classes (general,
  // FP/SIMD, SVE vector and predicate).  A template whose first operand is
  // a plain register of another class than the one the operands begin with
  // fails at once, always with the same record for its operand kind; once
  // that record is known, such templates are not tried again, only their
  // record is added.
  char* first_operand = operands_text;
  const register_entry* first_register = parse_reg(&first_operand);

  // A template that does not fit leaves nothing behind: an operand it read
  // as an expression (a register of another form, say) names no symbol.
  // Every pass through the loop follows a template that did not fit.
  asm_symbol* const symbols_before = symbol_lastP;
  for (templates* node = list; node; node = node->next) {
    symbol_forget_since(symbols_before);
    const aarch64_opcode* opcode = node->opcode;
    const aarch64_opnd first_kind = opcode->operands[0];
    const bool refused = first_register && size_t(first_kind) < refusal_records.size() &&
                         !optional_operand_p(opcode, 0) &&
                         operand_refuses_register(first_kind, first_register->type);
    if (refused && refusal_records[first_kind].known) {
      operand_error_record record;
      record.opcode = opcode;
      record.detail = refusal_records[first_kind].detail;
      record.next = nullptr;
      add_operand_error_record(&record);
      continue;
    }
    reset_aarch64_instruction(&inst);
    inst.cond = cond;
    inst.base.opcode = opcode;
    if (opcode->flags & AARCH64_F_COND) {
      if (cond == 16) as_internal_error();
      inst.base.cond = get_cond_from_value(uint32_t(cond));
    } else if (cond != 16) {
      as_internal_error();
    }

    if (!parse_operands(operands_text, opcode)) {
      const operand_error_record* head = operand_error_report_list.head;
      if (refused && head && head->opcode == opcode && head->detail.index == 0)
        refusal_records[first_kind] = {true, head->detail};
      continue;
    }
    if (!programmer_friendly_fixup(&inst)) continue;

    aarch64_operand_error detail;
    memset(&detail, 0, sizeof detail);
    uint32_t word = 0;
    bool encoded =
        aarch64_opcode_encode(opcode, &inst.base, &word, nullptr, &detail, insn_sequence);
    const bool recorded = !encoded || detail.kind != AARCH64_OPERR_NIL;
    if (recorded) {
      if (detail.kind == AARCH64_OPERR_NIL) as_internal_error();
      record_operand_error_info(opcode, &detail);
      if (!detail.non_fatal) continue;
    }
    inst.base.value = word;
    if (inst.reloc.type == OLIB_RELOC_AARCH64_KIV_INTERNAL_FIXUP &&
        inst.reloc.exp.op == op_constant)
      complete_constant_operand();

    if ((*opcode->avariant & ~cpu_variant) != 0) {
      as_bad(_("selected processor does not support `%s'"), str);
      return;
    }

    warn_unpredictable_ldst(&inst.base, str);
    // A section without contents keeps no instruction words; the room is
    // still taken so that later addresses stay as written.
    if (now_seg && section_has_no_contents(now_seg))
      as_bad(_("attempt to store non-zero value in section `%s'"), now_seg->name);

    aarch64_inst* copy = nullptr;
    if (inst.reloc.type != OLIB_RELOC_UNUSED && inst.reloc.needs_inst_copy) {
      copy = static_cast<aarch64_inst*>(xmalloc(sizeof(aarch64_inst)));
      *copy = inst.base;
    }
    output_inst(copy);
    // The other templates recorded only fatal errors: a warning can come
    // only from encoding this one.
    if (recorded) output_operand_error_report(str, true);
    return;
  }

  symbol_forget_since(symbols_before);
  output_operand_error_report(str, false);
  symbol_forget_since(symbols_before);
}
