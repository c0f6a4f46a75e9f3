// Minimal ELF layer of the assembler: the directive rows the core needs
// from it and the hooks it calls.  The full ELF directives replace this.
#include "kiv/config/obj-elf.h"

#include "kiv/read.h"
#include "kiv/symbols.h"

const asm_pseudo_op elf_pseudo_table[] = {
    {"comm", s_comm, 0},
    {"text", s_text, 0},
    {"data", s_data, 0},
    {"offset", s_struct, 0},
    {"struct", s_struct, 0},
    {nullptr, nullptr, 0},
};

void elf_pop_insert() { pop_insert(elf_pseudo_table); }
void elf_obj_read_begin_hook() {}
void elf_obj_symbol_new_hook(asm_symbol* symbol) {
  symbol->obj.size = nullptr;
  symbol->obj.versioned_name = nullptr;
}
void elf_begin() {}
void obj_elf_section_change_hook() {}
void elf_file_symbol(const char*, int) {}
void aarch64_elf_copy_symbol_attributes(asm_symbol*, asm_symbol*) {}
