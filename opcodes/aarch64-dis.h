// Interface of the AArch64 decoder and disassembler.
//
// The decoder turns a 32-bit instruction word back into an aarch64_inst
// record: the generated decision tree names the first candidate row, each
// candidate is tried in turn, and the first row whose fixed bits, operand
// extractors, verifier and operand constraints all accept the word wins.
// Unless the caller asks for the plain form, the record is then switched to
// the preferred alias of the real instruction.
//
// The disassembler prints one unit (an instruction word or a data unit) at a
// time through the caller's disasm_context, telling code from data by the
// mapping symbols of the caller's symbol table.  Its options, mapping-symbol
// cache and MOVPRFX sequence state live for the whole process.
#ifndef OPCODES_AARCH64_DIS_H
#define OPCODES_AARCH64_DIS_H

#include <cstdint>
#include <cstdio>

#include "opcodes/aarch64.h"

struct olib_section;
struct olib_symbol;

// ---------------------------------------------------------------------------
// Generated from the opcode rows together with the opcode table.
// ---------------------------------------------------------------------------
// First candidate row for a word; whether it really matches is for the
// decoder to find out.
const aarch64_opcode *aarch64_opcode_lookup(uint32_t word);
// The row to try when opcode fails to decode the same word, or null.
const aarch64_opcode *aarch64_find_next_opcode(const aarch64_opcode *opcode);
// First row of the alias chain of a row with aliases, or null.
const aarch64_opcode *aarch64_find_alias_opcode(const aarch64_opcode *opcode);
// Next row of an alias chain, or null at its end.
const aarch64_opcode *aarch64_find_next_alias_opcode(const aarch64_opcode *opcode);

// Calls the extractor of operand row self; false when the word is not a
// valid encoding of the operand in this row.
bool aarch64_extract_operand(const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code,
                             const aarch64_inst *inst, aarch64_operand_error *errors);

// ---------------------------------------------------------------------------
// Decoder.
// ---------------------------------------------------------------------------
aarch64_err_type aarch64_decode_insn(uint32_t insn, aarch64_inst *inst, bool noaliases_p,
                                     aarch64_operand_error *errors);
bool aarch64_opcode_decode(const aarch64_opcode *opcode, uint32_t code, aarch64_inst *inst, bool noaliases_p,
                           aarch64_operand_error *errors);
void determine_disassembling_preference(aarch64_inst *inst, aarch64_operand_error *errors);
// Inverse of the logical-immediate encoding: value is N:immr:imms.
bool decode_limm(uint32_t esize, uint32_t value, int64_t *result);

// ---------------------------------------------------------------------------
// Disassembler.
// ---------------------------------------------------------------------------
enum aarch64_map_type : int { MAP_INSN = 0, MAP_DATA = 1 };

// Request flags of disasm_context.
inline constexpr uint32_t DISASM_RELOC_WORD = 0x80000000u;  // the word carries a relocation
inline constexpr uint32_t DISASM_FORCE_CODE = 0x40000000u;  // print data regions as instructions

struct disasm_context;

typedef int (*disasm_emit_fn)(void *stream, const char *format, ...);
typedef int (*disasm_read_fn)(uint64_t address, uint8_t *buffer, unsigned length, disasm_context *context);
typedef void (*disasm_read_error_fn)(int status, uint64_t address, disasm_context *context);
typedef void (*disasm_address_fn)(uint64_t address, disasm_context *context);

// What a disassembling program hands to print_insn_aarch64.  Byte orders:
// 0 big, 1 little.
struct disasm_context {
  disasm_emit_fn emit_text;
  void *emit_stream;
  int data_byte_order;
  int code_byte_order;                 // out
  olib_section *current_section;
  olib_symbol **symbol_table;          // sorted by address
  int32_t symbol_index;
  int32_t symbol_total;
  uint32_t request_flags;
  disasm_read_fn read_bytes;
  disasm_read_error_fn report_read_error;
  disasm_address_fn print_target_address;
  int32_t chunk_size;                  // out
  int chunk_byte_order;                // out
  uint8_t result_valid;                // out
  uint8_t delay_slots;                 // out
  uint8_t access_size;                 // out
  uint32_t result_kind;                // out
  uint64_t target_address;             // out
  uint64_t second_target;              // out
  const char *option_text;             // read once, then cleared
  uint64_t region_end;
};

int print_insn_aarch64(uint64_t address, disasm_context *context);
void print_insn_aarch64_word(uint64_t address, uint32_t word, disasm_context *context,
                             aarch64_operand_error *errors);
void print_insn_data(uint64_t address, uint32_t word, disasm_context *context, aarch64_operand_error *errors);
bool get_sym_code_type(disasm_context *context, int index, aarch64_map_type *type);
void remove_dot_suffix(char *name, const aarch64_inst *inst);
bool aarch64_symbol_is_valid(olib_symbol *symbol, disasm_context *context);
void print_aarch64_disassembler_options(FILE *stream);

#endif  // OPCODES_AARCH64_DIS_H
