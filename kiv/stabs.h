// Stabs debugging information: the stab directives, which append 12-byte
// entries to a stab section and their strings to its string section, and the
// stabs the assembler makes itself with --gstabs for source files, lines and
// .func/.endfunc functions.
#pragma once

// Directive handlers; the argument is the kind letter 's', 'n' or 'd'.
void s_stab(int what);
void s_xstab(int what);

// Appends a string to the named string section and returns its offset (0
// for the empty string).  With release_name the caller's copy of the name is
// freed unless the section keeps it.
unsigned get_stab_string_offset(const char* string, const char* string_section_name,
                                bool release_name);

void stabs_generate_asm_file();
void stabs_generate_asm_lineno();
void stabs_generate_asm_func(const char* name, const char* label);
void stabs_generate_asm_endfunc(const char* name, const char* label);
