// The AArch64 disassembler entry: prints one unit at an address through the
// caller's disasm_context.
//
// Code and data are told apart by the mapping symbols of the caller's symbol
// table ("$x" starts instructions, "$d" data, a function symbol also starts
// instructions); without them the section's code flag decides.  Data is
// printed in units of up to four bytes that never cross a symbol, so that a
// listing stays aligned with the labels.  Instruction words are always
// little-endian.
//
// The options, the mapping-symbol cache and the MOVPRFX sequence carried
// from one printed instruction to the next are process-wide: a caller
// disassembles from one thread at a time.
#include <cstring>
#include <string_view>

#include "olib/elf/elf_olib.h"
#include "olib/olib.h"
#include "olib/targets.h"
#include "opcodes/aarch64-dis.h"
#include "opcodes/aarch64-opc.h"

namespace {

// Both flags outlive a call: the parser sets them, and they hold until a later option string
// changes them.
int no_aliases = 0;
// Notes start switched off, so they appear only after a "notes" option.
int no_notes = 1;
aarch64_map_type last_type = MAP_INSN;
// Index into the caller's symbol table of the symbol that decided the last lookup, or -1 for none.
// It is reused only while region_end still equals last_stop_offset.
int last_mapping_sym = -1;
uint64_t last_stop_offset = 0;
aarch64_instr_sequence insn_sequence;

// Walks the comma-separated list from left to right, so the later of two opposing options wins.
// Options match by prefix and empty entries are skipped. An unknown option is reported, and
// parsing goes on.
void parse_aarch64_dis_options(const char *options) {
  std::string_view rest(options);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view option = rest.substr(0, comma);
    if (!option.empty()) {
      if (option.starts_with("no-aliases"))
        no_aliases = 1;
      else if (option.starts_with("aliases"))
        no_aliases = 0;
      else if (option.starts_with("no-notes"))
        no_notes = 1;
      else if (option.starts_with("notes"))
        no_notes = 0;
      else
        _olib_error_handler(_("unrecognised disassembler option: %s"), rest.data());
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// Symbol values are relative to their section, so the section's vma is added; a symbol without a
// section keeps its bare value.
uint64_t symbol_address(const olib_symbol *sym) { return sym->value + (sym->section ? sym->section->vma : 0); }

bool elf_symbol_p(const olib_symbol *sym) {
  return sym->owner != nullptr && sym->owner->target != nullptr &&
         sym->owner->target->flavour == olib_target_elf_flavour;
}

// "$x" or "$d", alone or followed by ".".
bool mapping_symbol_name(const char *name, char *kind) {
  // The tests run in order, so a name as short as "$" is rejected before name[2] would be read
  // past its terminator.
  if (name == nullptr || name[0] != '$' || (name[1] != 'x' && name[1] != 'd')) return false;
  if (name[2] != '\0' && name[2] != '.') return false;
  *kind = name[1];
  return true;
}

}  // namespace

// Returns true and sets *type only if the symbol says whether code or data follows. On false *type
// is untouched, so callers can keep scanning without losing an earlier answer.
bool get_sym_code_type(disasm_context *context, int index, aarch64_map_type *type) {
  if (index < 0 || index >= context->symbol_total) return false;
  const olib_symbol *sym = context->symbol_table[index];
  if (sym == nullptr) return false;
  // A symbol of another section says nothing about this one, even when its address fits.
  if (context->current_section != nullptr && sym->section != context->current_section) return false;
  if (elf_symbol_p(sym)) {
    // The cast needs the ELF check above, as only ELF symbols carry st_info. Its low four bits
    // hold the symbol type.
    const auto *es = reinterpret_cast<const elf_symbol_type *>(sym);
    if ((es->internal_elf_sym.st_info & 0xf) == elfc::STT_FUNC) {
      *type = MAP_INSN;
      return true;
    }
  }
  char kind = 0;
  if (mapping_symbol_name(sym->name, &kind)) {
    *type = kind == 'x' ? MAP_INSN : MAP_DATA;
    return true;
  }
  return false;
}

// Rejects unnamed symbols and mapping symbols: "$d.1" gives false, "main" gives true.
bool aarch64_symbol_is_valid(olib_symbol *symbol, disasm_context *) {
  if (symbol == nullptr || symbol->name == nullptr) return false;
  char kind = 0;
  return !mapping_symbol_name(symbol->name, &kind);
}

// Copies the part of the opcode name before the first dot, so "b.x" would yield "b". The caller's
// buffer must hold 8 bytes: up to seven characters and the terminator.
void remove_dot_suffix(char *name, const aarch64_inst *inst) {
  opcodes_assert(inst->cond != nullptr);
  const char *full = inst->opcode->name;
  const char *dot = std::strchr(full, '.');
  opcodes_assert(dot != nullptr);
  const size_t len = size_t(dot - full);
  opcodes_assert(len < 8);
  std::memcpy(name, full, len);
  name[len] = '\0';
}

// Takes its width from chunk_size, which must be 4, 2 or 1; print_insn_aarch64 splits a three-byte
// remainder before it gets here. The unused parameters keep the signature equal to that of the
// instruction printer.
void print_insn_data(uint64_t, uint32_t word, disasm_context *context, aarch64_operand_error *) {
  switch (context->chunk_size) {
    case 4: context->emit_text(context->emit_stream, ".word\t0x%08x", word); break;
    case 2: context->emit_text(context->emit_stream, ".short\t0x%04x", word); break;
    case 1: context->emit_text(context->emit_stream, ".byte\t0x%02x", word); break;
    default: opcodes_internal_error(__FILE__, __LINE__, "data unit of an unexpected size");
  }
}

void print_insn_aarch64_word(uint64_t address, uint32_t word, disasm_context *context,
                             aarch64_operand_error *errors) {
  aarch64_operand_error local_errors{};
  if (errors == nullptr) errors = &local_errors;
  // The result fields are reset before decoding, so that nothing from the previous instruction
  // survives when this word turns out to be undefined.
  context->result_valid = 1;
  context->delay_slots = 0;
  context->access_size = 0;
  context->target_address = 0;
  context->second_target = 0;

  // A relocated word holds an addend in its field: show PC-relative targets
  // relative to 0.
  const uint64_t pc = (context->request_flags & DISASM_RELOC_WORD) ? 0 : address;

  aarch64_inst inst;
  if (aarch64_decode_insn(word, &inst, no_aliases != 0, errors) != AARCH64_ERR_OK) {
    context->result_kind = 0;
    // Bits 21 to 30 holding exactly 1 select the "NYI" text: 0x00200000 gets it, while a failing
    // 0x00000000 is "undefined".
    const bool nyi = ((word >> 21) & 0x3ff) == 1;
    context->emit_text(context->emit_stream, ".inst\t0x%08x ; %s", word, nyi ? _("NYI") : _("undefined"));
    return;
  }
  opcodes_assert(((word >> 21) & 0x3ff) != 1);

  const aarch64_opcode *opcode = inst.opcode;
  // A tested bit below 32 lies in the lower half of the register, so the W name is shown: bit 31
  // prints a W register, bit 32 keeps the decoded qualifier.
  if (opcode->iclass == AARCH64_ICLASS_TEST_BRANCH && inst.operands[1].imm.value < 32)
    inst.operands[0].qualifier = AARCH64_OPND_QLF_W;

  // Filled only for conditional opcodes, and used again below for the alternative condition names.
  char stem[8] = "";
  if (opcode->flags & AARCH64_F_COND) {
    remove_dot_suffix(stem, &inst);
    context->emit_text(context->emit_stream, "%s.%s", stem, inst.cond->names[0]);
  } else {
    context->emit_text(context->emit_stream, "%s", opcode->name);
  }

  const char *note = nullptr;
  // Cleared only once an operand has produced text, so an empty leading operand does not make the
  // next one start with a comma instead of the tab.
  bool first = true;
  for (int i = 0; i < AARCH64_MAX_OPND_NUM; ++i) {
    if (opcode->operands[i] == AARCH64_OPND_NIL || inst.operands[i].type == AARCH64_OPND_NIL) break;
    char buf[128];
    buf[0] = '\0';
    int pcrel = 0;
    const char *operand_note = nullptr;
    aarch64_print_operand(buf, sizeof buf, pc, opcode, inst.operands, i, &pcrel, &context->target_address,
                          &operand_note);
    // If several operands supply a note, the last one is kept.
    if (operand_note) note = operand_note;
    if (buf[0] != '\0') {
      context->emit_text(context->emit_stream, "%s", first ? "\t" : ", ");
      first = false;
    }
    // A PC-relative operand goes through the caller's callback, which receives the address itself,
    // instead of the text in buf.
    if (pcrel)
      context->print_target_address(context->target_address, context);
    else
      context->emit_text(context->emit_stream, "%s", buf);
  }

  bool noted = false;
  if (note != nullptr && !no_notes) {
    context->emit_text(context->emit_stream, "  // note: %s", note);
    noted = true;
  }

  if (opcode->flags & AARCH64_F_COND) {
    // Lists up to three synonyms of the condition as a trailing comment: with names "cs" and "hs"
    // and stem "b", the line reads b.cs and ends in "// b.hs".
    for (int n = 1; n < 4 && inst.cond->names[n] != nullptr; ++n)
      context->emit_text(context->emit_stream, "%s %s.%s", n == 1 ? "  //" : ",", stem, inst.cond->names[n]);
  }

  // A line carries at most one note, so the sequence check is left out after an operand note was
  // printed. With notes off it still runs, and just its text is dropped.
  if (!noted) {
    const aarch64_err_type result = verify_constraints(&inst, word, pc, false, errors, &insn_sequence);
    switch (result) {
      case AARCH64_ERR_OK:
        break;
      case AARCH64_ERR_VFI:
        opcodes_assert(errors->non_fatal && errors->error != nullptr);
        if (!no_notes) {
          context->emit_text(context->emit_stream, "  // note: %s", errors->error);
          // The index counts from zero and the text from one, so index 0 prints "at operand 1". A
          // negative index names no operand.
          if (errors->index >= 0) context->emit_text(context->emit_stream, " at operand %d", errors->index + 1);
        }
        break;
      default:
        opcodes_internal_error(__FILE__, __LINE__, "unexpected sequence check result");
    }
  }
}

// Returns the number of bytes consumed, by which the caller can advance, or -1 if the read failed.
int print_insn_aarch64(uint64_t address, disasm_context *context) {
  if (context->option_text != nullptr) {
    parse_aarch64_dis_options(context->option_text);
    // Clearing the pointer makes each option string be parsed once; its effect stays in the
    // process-wide flags.
    context->option_text = nullptr;
  }
  context->code_byte_order = OLIB_ENDIAN_LITTLE;

  const olib_section *section = context->current_section;
  const aarch64_map_type default_type =
      section == nullptr || (section->flags & SEC_CODE) ? MAP_INSN : MAP_DATA;
  int size = 4;

  const int total = context->symbol_total;
  olib_symbol **symbols = context->symbol_table;
  // The first symbol stands for the whole table: if it is synthetic or not ELF, the section's code
  // flag decides alone.
  const bool consult = total > 0 && symbols != nullptr && symbols[0] != nullptr &&
                       !(symbols[0]->flags & SYM_SYNTHETIC) && elf_symbol_p(symbols[0]);
  if (!consult) {
    last_type = default_type;
  } else {
    if (address == 0) last_mapping_sym = -1;
    // A changed region_end means another range is being listed, for which the remembered index may
    // not hold.
    const bool cache_usable = last_mapping_sym >= 0 && context->region_end == last_stop_offset;
    // symbol_index comes from the caller; keep every scan inside the table.
    int start_index = context->symbol_index;
    if (start_index >= total) start_index = total - 1;
    int found = -1;
    aarch64_map_type type = default_type;

    // Forward scan: starts at the cached symbol or just past symbol_index, whichever is lower, and
    // keeps the last match at or before the address. Stopping at the first higher address relies
    // on a table sorted by address.
    int n = start_index + 1;
    if (cache_usable && last_mapping_sym < n) n = last_mapping_sym;
    if (n < 0) n = 0;
    for (; n < total; ++n) {
      if (symbols[n] == nullptr || symbol_address(symbols[n]) > address) break;
      aarch64_map_type t;
      if (get_sym_code_type(context, n, &t)) {
        found = n;
        type = t;
      }
    }
    // Nothing matched going forward, so search backwards for the nearest deciding symbol, stopping
    // at symbols below the section start. If this fails too, the default type stands.
    if (found == -1) {
      n = start_index;
      if (cache_usable && last_mapping_sym <= start_index) n = last_mapping_sym;
      const uint64_t floor = section ? section->vma : 0;
      for (; n >= 0; --n) {
        if (symbols[n] == nullptr) continue;
        if (symbol_address(symbols[n]) < floor) break;
        aarch64_map_type t;
        if (get_sym_code_type(context, n, &t)) {
          found = n;
          type = t;
          break;
        }
      }
    }
    // Storing -1 when nothing was found also disables the cache for the next call.
    last_mapping_sym = found;
    last_type = type;
    last_stop_offset = context->region_end;

    if (last_type == MAP_DATA) {
      // Reach at most the next four-byte boundary: 0x1000 allows 4 bytes, 0x1001 allows 3, 0x1002
      // allows 2.
      size = 4 - int(address & 3);
      // Any later symbol limits the unit, ordinary labels included, not just mapping symbols.
      for (n = found + 1; n < total; ++n) {
        if (symbols[n] == nullptr) continue;
        const uint64_t a = symbol_address(symbols[n]);
        if (a > address) {
          if (a - address < uint64_t(size)) size = int(a - address);
          break;
        }
      }
      // No directive prints three bytes. With a symbol at 0x1003, address 0x1000 gives a .short
      // and 0x1002 then a .byte; an odd address starts with a .byte, so the next unit is aligned.
      if (size == 3) size = (address & 1) ? 1 : 2;
    }
  }

  void (*printer)(uint64_t, uint32_t, disasm_context *, aarch64_operand_error *);
  // DISASM_FORCE_CODE decodes data as instructions, which also discards the shortened size.
  if (last_type == MAP_DATA && !(context->request_flags & DISASM_FORCE_CODE)) {
    context->chunk_size = size;
    context->chunk_byte_order = context->data_byte_order;
    printer = print_insn_data;
  } else {
    size = 4;
    context->chunk_size = 4;
    context->chunk_byte_order = context->code_byte_order;
    printer = print_insn_aarch64_word;
  }

  uint8_t buffer[4] = {0, 0, 0, 0};
  const int status = context->read_bytes(address, buffer, unsigned(size), context);
  if (status != 0) {
    context->report_read_error(status, address, context);
    return -1;
  }
  // Data follows the caller's data byte order while code stays little-endian: bytes 12 34 read as
  // a little-endian unit give 0x3412.
  const uint32_t value = uint32_t(olib_get_bits(buffer, 8 * size, context->chunk_byte_order == OLIB_ENDIAN_BIG));
  aarch64_operand_error errors{};
  printer(address, value, context, &errors);
  return size;
}

// The names listed here must be kept in step with those parse_aarch64_dis_options accepts.
void print_aarch64_disassembler_options(FILE *stream) {
  std::fprintf(stream, _("\nThe following AARCH64 specific disassembler options are supported for use\n"
                         "with the -M switch (multiple options should be separated by commas):\n"));
  std::fprintf(stream, _("\n  no-aliases         Don't print instruction aliases.\n"));
  std::fprintf(stream, _("\n  aliases            Do print instruction aliases.\n"));
  std::fprintf(stream, _("\n  no-notes         Don't print instruction notes.\n"));
  std::fprintf(stream, _("\n  notes            Do print instruction notes.\n"));
  std::fprintf(stream, _("\n"));
}
