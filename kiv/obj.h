// What the assembler asks of the object-file library, gathered in one place:
// the output handle, its sections and symbols, and the output format's
// answers (local-label names, address width, applicable section flags).
#pragma once

#include "olib/olib.h"

// Opens the output object for writing; null on failure with the library
// error set (`invalid_target` tells the two failure messages apart).
olib* obj_open_output(const char* name, const char* format, bool* invalid_target);
// The same for a file the caller has created and opened (`descriptor`,
// taken over), under `name`: messages name that, and the file is never
// reopened by it.
olib* obj_open_output_file(int descriptor, const char* name, const char* format,
                           bool* invalid_target);
bool obj_close_output(olib* output);
void obj_abandon_output();
const char* obj_error_text();
// Finds the section of that name, or makes it (always makes one with
// force_new).
olib_section* obj_get_section(olib* output, const char* name, bool force_new);
olib_symbol* obj_make_empty_symbol(olib* owner);
bool obj_is_local_label_name(olib* output, const char* name);
uint32_t obj_applicable_section_flags(olib* output);
unsigned obj_bits_per_address(olib* output);
bool obj_set_section_flags(olib_section* section, uint32_t flags);
bool obj_has_section_owner(olib_section* section);
// Takes a section out of the output's section list.
void obj_remove_section(olib* output, olib_section* section);
// The library's standard sections.
olib_section* obj_absolute_section();
olib_section* obj_undefined_section();
olib_section* obj_common_section();
// Starts the library; returns the size of its section record.
size_t obj_init(const char* program_name);
