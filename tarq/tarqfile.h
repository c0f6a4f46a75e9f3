// Finding and opening the linker's inputs: object files, archives and shared
// libraries named on the command line or in scripts, "-l" libraries searched
// in the library directories, and script files ("-T", version scripts,
// dynamic lists, MRI scripts, the emulations' default script files). Also
// keeps the "-A" architecture names and the output architecture.
#pragma once

#include <cstdint>

#include "olib/olib.h"

struct lang_input_statement;

// One library search directory.
struct search_dirs_type {
  search_dirs_type *next;
  const char *name;
  int cmdline;  // named with "-L" or "-Y"
};

extern search_dirs_type *search_head;
// Where the next search directory is linked in.
extern search_dirs_type **search_tail_ptr;
// Set while an input that is not an object is read as a script.
extern bool tarqfile_assumed_script;
extern const char *tarqfile_output_machine_name;
extern olib_architecture tarqfile_output_architecture;
extern uint64_t tarqfile_output_machine;

// Appends a search directory; a leading '=' or "$SYSROOT" stands for the
// system root. Script directories are ignored under "-nostdlib".
void tarqfile_add_library_path(const char *name, int from_cmdline);
// Opens an input statement's file, searching when it asks for it; a file
// not found is reported and the statement marked missing.
void tarqfile_open_file(lang_input_statement *entry);
bool tarqfile_try_open_olib(const char *attempt, lang_input_statement *entry);
bool tarqfile_open_file_search(const char *arch, lang_input_statement *entry, const char *lib,
                               const char *suffix);
// Script files; each becomes the lexer's input. Fatal when not found.
void tarqfile_open_command_file(const char *name);
void tarqfile_open_script_file(const char *name);
void tarqfile_open_default_command_file(const char *name);
// Forgets the scripts opened so far and the script directory found, for
// a parser that reads many texts in one process (the script fuzz target,
// which frees what each parse allocated).
void tarqfile_forget_scripts(void);
void tarqfile_add_arch(const char *name);
void tarqfile_set_output_arch(const char *name, olib_architecture default_arch);
