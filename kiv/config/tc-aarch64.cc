// Minimal AArch64 target hooks for the assembler core: the target's option
// table, name canonicalisation and the per-statement hooks.  Options,
// registers, operands and instruction assembly live in tc-aarch64-*.cc.
#include "kiv/config/tc-aarch64.h"
#include "kiv/config/tc-aarch64-target.h"

#include "kiv/config/tc-aarch64-fix.h"
#include "kiv/data.h"
#include "kiv/expr.h"
#include "kiv/dw2gencfi.h"
#include "kiv/frags.h"
#include "kiv/obj.h"
#include "kiv/read.h"
#include "kiv/symbols.h"
#include "kiv/config/obj-elf.h"

const char* md_shortopts = "m:";
const support::long_option md_longopts[] = {
    {"EB", 0, nullptr, OPTION_EB},
    {"EL", 0, nullptr, OPTION_EL},
};
const size_t md_longopts_size = sizeof md_longopts;
const char aarch64_line_separator_chars[] = ";";

namespace {

void s_bss(int) {
  subseg_set(bss_section, 0);
  demand_empty_rest_of_line();
  mapping_state(mapping_data);
}

void s_even(int) {
  frag_align(1, 0, 0);
  record_alignment(now_seg, 1);
  demand_empty_rest_of_line();
}

// Raw instruction words: little-endian like every instruction, whatever
// the data byte order.
void s_aarch64_inst(int) {
  if (is_it_end_of_statement()) {
    demand_empty_rest_of_line();
    return;
  }
  if (subseg_text_p(now_seg) && seg_info(now_seg) &&
      seg_info(now_seg)->tc_segment_info_data.mapstate == mapping_data)
    frag_align_code(2, 0);
  mapping_state(mapping_insn);
  do {
    asm_expression exp;
    expression(&exp);
    if (exp.op != op_constant) {
      as_bad(_("constant expression required"));
      ignore_rest_of_line();
      return;
    }
    if (target_big_endian) {
      uint32_t word = uint32_t(exp.add_number);
      exp.add_number = offsetT(__builtin_bswap32(word));
    }
    emit_expr(&exp, 4);
  } while (*input_line_pointer++ == ',');
  --input_line_pointer;
  demand_empty_rest_of_line();
}

void s_aarch64_cfi_b_key_frame(int) {
  asm_fde* fde = cfi_current_fde();
  if (!fde) {
    as_bad(_("CFI instruction used without previous .cfi_startproc"));
    ignore_rest_of_line();
    return;
  }
  demand_empty_rest_of_line();
  fde->pauth_key = 1;
}

// A marker relocation on the next instruction: four bytes are made room
// for, not emitted, so the instruction that follows fills them.  The
// instruction's own alignment after data is done first, so that it cannot
// open a new frag behind the marker.
void tlsdesc_marker(olib_reloc_code code) {
  asm_expression exp;
  expression(&exp);
  align_code_after_data();
  frag_grow(4);
  fix_new_aarch64(frag_now, int(frag_now_fix()), 4, &exp, 0, code);
  demand_empty_rest_of_line();
}

void s_tlsdescadd(int) { tlsdesc_marker(OLIB_RELOC_AARCH64_TLSDESC_ADD); }
void s_tlsdesccall(int) { tlsdesc_marker(OLIB_RELOC_AARCH64_TLSDESC_CALL); }
void s_tlsdescldr(int) { tlsdesc_marker(OLIB_RELOC_AARCH64_TLSDESC_LDR); }

// Bit 7 of st_other marks a function that follows a variant procedure-call
// standard.
void s_variant_pcs(int) {
  char* name;
  char c = get_symbol_name(&name);
  if (!*name) {
    as_bad(_("Missing symbol name in directive"));
    restore_line_pointer(c);
    ignore_rest_of_line();
    return;
  }
  asm_symbol* symbol = symbol_find_or_make(name);
  restore_line_pointer(c);
  demand_empty_rest_of_line();
  elf_set_symbol_other(symbol, elf_symbol_other(symbol) | 0x80);
}

asm_symbol* GOT_symbol;

}  // namespace

const asm_pseudo_op md_pseudo_table[] = {
    {"req", s_req, 0},
    {"unreq", s_unreq, 0},
    {"bss", s_bss, 0},
    {"even", s_even, 0},
    {"ltorg", s_ltorg, 0},
    {"pool", s_ltorg, 0},
    {"cpu", s_aarch64_cpu, 0},
    {"arch", s_aarch64_arch, 0},
    {"arch_extension", s_aarch64_arch_extension, 0},
    {"inst", s_aarch64_inst, 0},
    {"cfi_b_key_frame", s_aarch64_cfi_b_key_frame, 0},
    {"tlsdescadd", s_tlsdescadd, 0},
    {"tlsdesccall", s_tlsdesccall, 0},
    {"tlsdescldr", s_tlsdescldr, 0},
    {"word", s_aarch64_elf_cons, 4},
    {"long", s_aarch64_elf_cons, 4},
    {"xword", s_aarch64_elf_cons, 8},
    {"dword", s_aarch64_elf_cons, 8},
    {"variant_pcs", s_variant_pcs, 0},
    {"float16", float_cons, 'h'},
    {"bfloat16", float_cons, 'b'},
    {nullptr, nullptr, 0},
};

asm_symbol* md_undefined_symbol(const char* name) {
  if (name[0] != '_' || name[1] != 'G') return nullptr;
  if (strcmp(name, "_GLOBAL_OFFSET_TABLE_") != 0) return nullptr;
  if (!GOT_symbol) {
    if (symbol_find(name)) as_bad(_("GOT already in the symbol table"));
    GOT_symbol = symbol_new(name, undefined_section, 0, &zero_address_frag);
  }
  return GOT_symbol;
}

// NAME/data: is a label named NAME (the suffix is cut when the name is
// saved).  The reader has cut the name at the '/'; put it back and end the
// name at the ':'.
int aarch64_data_in_code() {
  if (strncmp(input_line_pointer + 1, "data:", 5) != 0) return 0;
  *input_line_pointer = '/';
  input_line_pointer += 5;
  *input_line_pointer = 0;
  return 1;
}
void aarch64_copy_symbol_attributes(asm_symbol* dest, asm_symbol* src) {
  *symbol_get_tc(dest) = *symbol_get_tc(src);
}

void tc_aarch64_frame_initial_instructions() { cfi_add_CFA_def_cfa(31, 0); }

int aarch64_dwarf2_addr_size() {
  if (aarch64_abi == AARCH64_ABI_ILP32) return 4;
  return int(obj_bits_per_address(stdoutput) / 8);
}

size_t aarch64_canonical_name_length(const char* name) {
  size_t length = strlen(name);
  if (length > 5 && memcmp(name + length - 5, "/data", 5) == 0) length -= 5;
  return length;
}

void aarch64_canonicalize_symbol_name(char* name) { name[aarch64_canonical_name_length(name)] = 0; }

