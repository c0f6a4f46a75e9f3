// The ELF layer of the assembler as the core sees it: the ELF part of every
// symbol, the ELF directive table and the hooks the core calls.  This is the
// minimal layer the core needs; the full ELF directives replace it.
#pragma once

#include "kiv/as.h"

struct asm_expression;
struct asm_pseudo_op;

struct elf_obj_sy {
  unsigned local : 1;
  unsigned rename : 1;
  unsigned bad_version_symbol : 1;
  asm_expression* size;
  char* versioned_name;
};

extern const asm_pseudo_op elf_pseudo_table[];
void elf_pop_insert();
void elf_obj_read_begin_hook();
void elf_obj_symbol_new_hook(asm_symbol* symbol);
void elf_begin();
void obj_elf_section_change_hook();
void elf_file_symbol(const char* name, int appfile);
void aarch64_elf_copy_symbol_attributes(asm_symbol* dest, asm_symbol* src);
