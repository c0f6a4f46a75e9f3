// The target hooks the assembler core calls.  This is the minimal AArch64
// target the core needs to run: option hooks, the directive table, name
// canonicalisation and per-statement hooks.  Instruction assembly arrives
// with the full target.
#pragma once

#include "kiv/as.h"
#include "support/getopt.h"

struct asm_expression;
struct asm_pseudo_op;

extern const char* md_shortopts;
extern const support::long_option md_longopts[];
extern const size_t md_longopts_size;
extern const asm_pseudo_op md_pseudo_table[];
extern const char aarch64_line_separator_chars[];

int md_parse_option(int c, const char* arg);
void md_show_usage(FILE* stream);
void aarch64_after_parse_args();
const char* elf64_aarch64_target_format();
// The opcode, register and operand-name tables (md_begin builds them).
void aarch64_create_tables();
void md_begin();
void md_assemble(char* statement);
asm_symbol* md_undefined_symbol(const char* name);
void md_operand(asm_expression* expression);
void md_number_to_chars(char* buffer, valueT value, int size);
const char* md_atof(int type, char* out, int* size);
void aarch64_start_line_hook();
int aarch64_data_in_code();
void aarch64_cleanup();
void aarch64_frob_label(asm_symbol* symbol);
void aarch64_init_frag(asm_frag* frag, int max_chars);
void aarch64_copy_symbol_attributes(asm_symbol* dest, asm_symbol* src);
void tc_aarch64_frame_initial_instructions();
int aarch64_dwarf2_addr_size();
// Canonical form of a symbol name: a name longer than five characters that
// ends in "/data" loses that suffix.
void aarch64_canonicalize_symbol_name(char* name);
size_t aarch64_canonical_name_length(const char* name);
