// DWARF line information: rows recorded from `.file`/`.loc` or from the
// assembler's own source positions, written at the end of the run as the
// line-number program, and — when the source brought no debugging
// information of its own — a minimal compilation unit describing the code.
#pragma once

#include "kiv/as.h"

// The state of one line-table row.
struct asm_line_loc {
  uint32_t filenum;
  uint32_t line;
  uint32_t column;
  uint32_t isa;
  uint32_t flags;
  uint32_t discriminator;
  asm_symbol* view;
};

enum : uint32_t {
  DWARF2_FLAG_IS_STMT = 1,
  DWARF2_FLAG_BASIC_BLOCK = 2,
  DWARF2_FLAG_PROLOGUE_END = 4,
  DWARF2_FLAG_EPILOGUE_BEGIN = 8,
};

// Debug types as the driver records them.
enum : int {
  DEBUG_UNSPECIFIED = 0,
  DEBUG_NONE = 1,
  DEBUG_DWARF2 = 5,
};

extern int dwarf2_loc_directive_seen;
extern bool dwarf2_any_loc_directive_seen;
extern int dwarf2_loc_mark_labels;

void dwarf2_init();
void dwarf2_directive_file(int);
char* dwarf2_directive_filename();
void dwarf2_directive_loc(int);
void dwarf2_directive_loc_mark_labels(int);
void dwarf2_emit_insn(int size);
void dwarf2_emit_label(asm_symbol* label);
void dwarf2_where(asm_line_loc* loc);
void dwarf2_gen_line_info(addressT offset, asm_line_loc* loc);
int dwarf2dbg_estimate_size_before_relax(asm_frag* frag);
int dwarf2dbg_relax_frag(asm_frag* frag);
void dwarf2dbg_convert_frag(asm_frag* frag);
void dwarf2dbg_final_check();
void dwarf2_finish();

void add_debug_prefix_map(const char* argument);
char* remap_debug_filename(const char* name);

// Encodes a row advance of `line_delta` lines and `address_delta` bytes into
// `buffer` (which may be null to only count); returns the byte count.  A
// line delta of INT32_MAX ends the sequence.
int dwarf2_line_advance(int line_delta, addressT address_delta, char* buffer);
