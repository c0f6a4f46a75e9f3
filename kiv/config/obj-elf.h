// The ELF layer of the assembler: the ELF part of every symbol, the ELF
// directive table (sections, groups, symbol types, sizes, versions,
// visibility, common symbols, notes), and the hooks through which the object
// writer lets this layer finish the ELF-specific parts of the object.
#pragma once

#include <cstdint>

#include "kiv/as.h"

struct asm_expression;
struct asm_pseudo_op;

// One name given to a symbol by `.symver`; the list runs newest first.
struct asm_versioned_name {
  char* name;
  asm_versioned_name* next;
};

// What `.symver` asked for the symbol itself besides its versioned names.
enum : unsigned {
  elf_symver_visibility_unchanged = 0,
  elf_symver_visibility_local = 1,
  elf_symver_visibility_hidden = 2,
  elf_symver_visibility_remove = 3,
};

struct elf_obj_sy {
  unsigned local : 1;
  unsigned rename : 1;
  unsigned bad_version_symbol : 1;
  unsigned visibility : 2;
  asm_expression* size;
  asm_versioned_name* versioned_name;
};

// The identity of a section beyond its name; a zeroed record means no
// group, no link-order symbol and no id.
struct asm_section_match {
  const char* group_name;
  const char* linked_to_symbol_name;
  uint32_t info;
  uint32_t section_id;
  uint32_t flags;
};

// Marks, in asm_section_match::flags, that a section id was given.
inline constexpr uint32_t section_match_id_given = 0x100000;

extern const asm_pseudo_op elf_pseudo_table[];
extern olib_section* elf_com_section_ptr;

// Start-up and per-statement hooks.
void elf_pop_insert();
void elf_obj_read_begin_hook();
void elf_obj_symbol_new_hook(asm_symbol* symbol);
// A clone made by copying SYMBOL's record gets its own copy of what the
// record owns, so that neither frees what the other still uses.
void elf_obj_symbol_clone_hook(asm_symbol* clone, const asm_symbol* symbol);
void elf_begin();
void obj_elf_section_change_hook();
void elf_file_symbol(const char* name, int appfile);
void aarch64_elf_copy_symbol_attributes(asm_symbol* dest, asm_symbol* src);

// Section directives and the section switch other parts of the assembler use.
void obj_elf_section(int push);
void obj_elf_previous(int);
void obj_elf_popsection(int);
void obj_elf_subsection(int);
void obj_elf_text(int);
void obj_elf_data(int);
void obj_elf_struct(int);
void obj_elf_ident(int);
void obj_elf_version(int);
void obj_elf_change_section(const char* name, unsigned type, uint64_t attr, int entsize,
                            asm_section_match* match, int linkonce, int push);
const char* obj_elf_section_name();
int obj_elf_section_type(const char* text, size_t length, bool warn);
void obj_elf_init_stab_section(olib_section* section);

// Symbol directives.
void obj_elf_type(int);
void obj_elf_size(int);
void obj_elf_symver(int);
void obj_elf_weak(int);
void obj_elf_local(int);
void obj_elf_visibility(int visibility);
void obj_elf_common(int is_common);
void obj_elf_lcomm(int);
void obj_elf_tls_common(int);
void obj_elf_line(int);
void obj_elf_vtable_inherit(int);
void obj_elf_vtable_entry(int);
void obj_elf_gnu_attribute(int);
asm_symbol* elf_common_parse(int ignored, asm_symbol* symbol, addressT size);
int obj_elf_vendor_attribute(int vendor);
bool obj_elf_seen_attribute(int vendor, unsigned tag);
asm_symbol* get_sym_from_input_line_and_check();

// Object-writer hooks, in the order the writer calls them.
void elf_frob_file_before_adjust();
void elf_adjust_symtab();
void elf_frob_symbol(asm_symbol* symbol, int* punt);
void elf_frob_file();
void elf_frob_file_after_relocs();

// The ELF data of a symbol's library symbol: size, st_other (visibility in
// the low two bits) and, for a common symbol, the alignment.
uint64_t elf_symbol_size(asm_symbol* symbol);
void elf_set_symbol_size(asm_symbol* symbol, uint64_t size);
unsigned elf_symbol_other(asm_symbol* symbol);
void elf_set_symbol_other(asm_symbol* symbol, unsigned other);
void elf_set_symbol_align(asm_symbol* symbol, uint64_t align);
