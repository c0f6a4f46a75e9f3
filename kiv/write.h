// Fix-ups, relaxation and object writing: the records with which the
// assembler remembers bytes whose value is not yet known, the explicit
// relocation requests of `.reloc`, and the last phase of a run that sizes
// every section, resolves what it can and hands contents, symbols and
// relocations to the object library.
#pragma once

#include <cstddef>
#include <cstdio>

#include "kiv/as.h"
#include "olib/olib.h"

struct asm_expression;
struct aarch64_inst;

// Debug-heavy input makes a fix-up for nearly every datum, so the record
// is packed: the 8-byte fields first, then the small ones sharing words
// (the relocation code is stored narrow; its enum is checked to fit).  The
// records come from a pool aligned to 8, so 8-byte steps of the size count.
struct asm_fix {
  asm_fix* fx_next;
  asm_frag* fx_frag;
  uint64_t fx_where;
  asm_symbol* fx_addsy;
  asm_symbol* fx_subsy;
  offsetT fx_offset;
  valueT fx_addnumber;
  const char* fx_file;
  // Target part: an instruction whose operand is completed when the value
  // is known, and the code of that operand.  Aligned to 4 so that the
  // fields after it fill what would be its tail padding; it lies at an
  // offset that is a multiple of 8, so the pointer stays aligned.
  struct __attribute__((packed, aligned(4))) {
    aarch64_inst* inst;
    int opnd;
  } tc_fix_data;
  unsigned fx_line;
  unsigned fx_pcrel : 1;
  unsigned fx_done : 1;
  unsigned fx_no_overflow : 1;
  unsigned fx_signed : 1;
  unsigned fx_tcbit : 1;
  unsigned fx_tcbit2 : 1;
  unsigned fx_pcrel_adjust : 8;
  unsigned fx_size : 8;
  olib_reloc_code fx_r_type : 16;
};
static_assert(olib_reloc_code_count <= 1u << 16, "fx_r_type is too narrow for the reloc codes");
static_assert(offsetof(asm_fix, tc_fix_data) % alignof(void*) == 0);
static_assert(sizeof(asm_fix) == 88);

// Where the location counter stood when a fix-up with a subtracted symbol
// was made: the writer needs it to turn such a difference into a
// pc-relative value.  Only these fix-ups have it, right behind the record
// (fx_subsy is set only when a fix-up is made), so the others, nearly all
// of them, are 16 bytes smaller.
struct asm_fix_dot {
  valueT value;
  asm_frag* frag;
};
inline asm_fix_dot* fix_dot(asm_fix* fix) { return reinterpret_cast<asm_fix_dot*>(fix + 1); }

// An explicit relocation: as `.reloc` records it, then resolved.
struct asm_reloc_request {
  asm_reloc_request* next;
  union {
    struct {
      asm_symbol* offset_sym;
      const olib_howto* howto;
      asm_symbol* sym;
      offsetT addend;
    } a;
    struct {
      olib_section* sec;
      olib_symbol* s;
      olib_reloc r;
    } b;
  } u;
  const char* file;
  unsigned line;
};

extern asm_reloc_request* reloc_list;
extern int frags_chained;
extern int n_fixups;

asm_fix* fix_new(asm_frag* frag, unsigned long where, unsigned long size, asm_symbol* add_symbol,
                 offsetT offset, int pcrel, olib_reloc_code code);
asm_fix* fix_at_start(asm_frag* frag, unsigned long size, asm_symbol* add_symbol, offsetT offset,
                      int pcrel, olib_reloc_code code);
asm_fix* fix_new_exp(asm_frag* frag, unsigned long where, unsigned long size,
                     asm_expression* expression, int pcrel, olib_reloc_code code);
// A pc-relative instruction at WHERE in FRAG (the current frag) whose
// local LABEL the target found defined before it in that frag, and which
// it completes now: records it so that a fix-up is made after all if LABEL
// becomes a full symbol.  False when the instruction must keep its fix-up.
bool fix_complete_branch_at_once(asm_frag* frag, unsigned long where, asm_symbol* label,
                                 olib_reloc_code code);
void early_branches_begin();
int generic_force_reloc(asm_fix* fix);
void print_fixup(asm_fix* fix);

void number_to_chars_bigendian(char* buffer, valueT value, int n);
void number_to_chars_littleendian(char* buffer, valueT value, int n);
addressT relax_align(addressT address, int power);
bool relax_segment(asm_frag* first, olib_section* section, int pass);
void size_seg(olib_section* section);
void subsegs_finish_section(olib_section* section);

void write_object_file();
void write_print_statistics(FILE* file);

// Hooks of the target and of the ELF layer that the object writer calls.
void md_apply_fix(asm_fix* fix, offsetT* value, olib_section* section);
olib_reloc* tc_gen_reloc(olib_section* section, asm_fix* fix);
int aarch64_force_relocation(asm_fix* fix);
// The bits of an instruction that a pc-relative code of the target (a
// branch, ADR or a literal load) completes; 0 for other codes.
uint32_t aarch64_pcrel_field_mask(olib_reloc_code code);
// Completes *WORD for such a code with VALUE, the distance from the
// instruction, as its fix-up would; false, leaving *WORD, for another code
// or a value the fix-up would report as misaligned or out of range.
bool aarch64_complete_pcrel_insn(olib_reloc_code code, offsetT value, uint32_t* word);
offsetT md_pcrel_from_section(asm_fix* fix, olib_section* section);
void cons_fix_new_aarch64(asm_frag* frag, int where, int size, asm_expression* expression);
int md_estimate_size_before_relax(asm_frag* frag, olib_section* section);
valueT md_section_align(olib_section* section, valueT size);
void md_convert_frag(olib* output, olib_section* section, asm_frag* frag);
void aarch64_handle_align(asm_frag* frag);
void aarch64_frob_section(olib_section* section);
void aarch64_adjust_symtab();
void aarch64elf_frob_symbol(asm_symbol* symbol, int* punt);
void elf_frob_symbol(asm_symbol* symbol, int* punt);
void elf_frob_file_before_adjust();
void elf_frob_file();
void elf_frob_file_after_relocs();
