// Call-frame information: the `.cfi_*` directives collect, per function, the
// rules that find the caller's frame; at the end of the run they are written
// as DWARF frame descriptions into ".eh_frame" and/or ".debug_frame", with
// common initial rules shared through common information entries.  Location
// advances whose size depends on relaxation live in `relax_state_cfa` frags,
// which also shrink the advances of hand-written frame data.
#pragma once

#include "kiv/as.h"
#include "kiv/expr.h"

struct asm_pseudo_op;

// Instruction codes of our own, next to the DWARF call-frame opcodes.
enum : int {
  CFI_adjust_cfa_offset = 0x100,
  CFI_return_column = 0x101,
  CFI_rel_offset = 0x102,
  CFI_escape = 0x103,
  CFI_signal_frame = 0x104,
  CFI_val_encoded_addr = 0x105,
  CFI_label = 0x106,
};

// Bits of a frame's section mask.
enum : int {
  CFI_EMIT_eh_frame = 1,
  CFI_EMIT_debug_frame = 2,
  CFI_EMIT_eh_frame_compact = 8,
};

struct asm_cfi_escape {
  asm_cfi_escape* next;
  asm_expression exp;
};

struct asm_cfi_insn {
  asm_cfi_insn* next;
  int32_t insn;
  union {
    unsigned r;
    struct {
      unsigned reg;
      offsetT offset;
    } ri;
    struct {
      unsigned reg1;
      unsigned reg2;
    } rr;
    offsetT i;
    struct {
      asm_symbol* lab1;
      asm_symbol* lab2;
    } ll;
    asm_cfi_escape* esc;
    struct {
      unsigned reg;
      unsigned encoding;
      asm_expression exp;
    } ea;
    const char* sym_name;
  } u;
};

struct asm_fde {
  asm_fde* next;
  asm_symbol* start_address;
  asm_symbol* end_address;
  asm_cfi_insn* data;
  asm_cfi_insn** last;
  unsigned char per_encoding;
  unsigned char lsda_encoding;
  asm_expression personality;
  asm_expression lsda;
  unsigned return_column;
  unsigned signal_frame;
  int sections;
  asm_symbol* eh_loc;
  int pauth_key;
};

extern const asm_pseudo_op cfi_pseudo_table[];
extern asm_fde* all_fde_data;
extern int cfi_sections;
extern int all_cfi_sections;
extern int cfi_sections_set;

asm_fde* cfi_new_fde(asm_symbol* label);
void cfi_end_fde(asm_symbol* label);
// The open frame of the current subsection, or null.
asm_fde* cfi_current_fde();
void cfi_set_return_column(unsigned regno);
void cfi_set_sections();
void cfi_add_advance_loc(asm_symbol* label);
void cfi_add_label(const char* name);
void cfi_add_CFA_offset(unsigned regno, offsetT offset);
void cfi_add_CFA_val_offset(unsigned regno, offsetT offset);
void cfi_add_CFA_def_cfa(unsigned regno, offsetT offset);
void cfi_add_CFA_register(unsigned reg1, unsigned reg2);
void cfi_add_CFA_def_cfa_register(unsigned regno);
void cfi_add_CFA_def_cfa_offset(offsetT offset);
void cfi_add_CFA_restore(unsigned regno);
void cfi_add_CFA_undefined(unsigned regno);
void cfi_add_CFA_same_value(unsigned regno);
void cfi_add_CFA_remember_state();
void cfi_add_CFA_restore_state();

void cfi_finish();
// Called for each value a data directive emits; true when the value was
// taken over (the caller then emits nothing).
bool check_eh_frame(asm_expression* expression, unsigned* byte_count);

// Size rules of `relax_state_cfa` frags.
int eh_frame_estimate_size_before_relax(asm_frag* frag);
int eh_frame_relax_frag(asm_frag* frag);
void eh_frame_convert_frag(asm_frag* frag);

// Small helpers shared with the line-table writer: the address size of
// DWARF data, zero-filled records from the notes pool, LEB128 numbers, and
// values emitted as bytes or as fix-ups.
int cfi_dwarf2_addr_size();
void* cfi_zalloc(size_t size);
template <typename T>
T* cfi_zalloc() {
  return static_cast<T*>(cfi_zalloc(sizeof(T)));
}
unsigned cfi_encode_leb128(char* out, valueT value, int sign);
unsigned cfi_sizeof_leb128(valueT value, int sign);
void cfi_out_leb128(valueT value, int sign);
void cfi_out_bytes(valueT value, unsigned size);
void cfi_out_expr(asm_expression* expression, unsigned size);
