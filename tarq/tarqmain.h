// The linker's three setting records and the driver's globals.
//
// `config` holds what options and scripts both may set, `command_line` what
// only options set, and `link_info` (the library's link record, shared with
// the object-file library and the emulations) the link's own options and
// state. The option parser and the script parser write them; the link
// process, the library and the emulations read them. Nothing resets them: one
// link per process.
#pragma once

#include <cstdint>
#include <cstdio>

#include "olib/olib.h"
#include "olib/olib_link.h"

// Settings from options and scripts.
struct tarq_config {
  int magic_demand_paged;      // demand-paged output ("-n", "-N", "-r" clear)
  int make_executable;         // keep the output; cleared by "%X" messages
  int has_shared;              // the emulation supports shared objects
  int build_constructors;      // constructor/destructor tables ("-Ur" sets, "-r" clears)
  int warn_constructors;
  int warn_common;
  int warn_once;
  int orphan_handling;         // 0 place, 1 discard, 2 warn, 3 error
  int warn_multiple_gp;
  int warn_section_align;
  int fatal_warnings;
  int sort_common;             // 0 none, 1 ascending, 2 descending
  int text_read_only;
  int stats;
  int unique_orphan_sections;
  int only_cmd_line_lib_dirs;  // "-nostdlib": script SEARCH_DIRs ignored
  int sane_expr;
  int separate_code;
  char rpath_separator;
  char *map_filename;          // "-" for standard output
  FILE *map_file;
  char *dependency_file;
  uint32_t split_by_reloc;
  uint64_t split_by_file;
  uint64_t hash_table_size;
  uint64_t maxpagesize;
  uint64_t commonpagesize;
  int print_map_discarded;
};

// Settings only options give.
struct tarq_command_line {
  int force_common_definition;
  int embedded_relocs;
  int force_exe_suffix;
  int cref;
  int warn_mismatch;
  int warn_search_mismatch;
  int8_t check_section_addresses;  // -1 unset, 0 off, 1 on
  int accept_unknown_input_arch;
  char *out_implib_filename;
  int print_output_format;
  int print_memory_usage;
  int force_group_allocation;
  int endian;                      // 0 unset, 1 big ("-EB"), 2 little ("-EL")
  char *interpreter;
  char *soname;
  char *rpath;
  char *rpath_link;
  char *filter_shlib;
  char **auxiliary_filters;        // null-terminated
  char *version_exports_section;
  char *default_script;
};

// Values of tarq_command_line::endian.
enum : int { ENDIAN_UNSET = 0, ENDIAN_BIG = 1, ENDIAN_LITTLE = 2 };

extern tarq_config config;
extern tarq_command_line command_line;
extern olib_link_info link_info;

// One name of the dependency file's list, in order of recording.
struct dependency_file {
  dependency_file *next;
  char *name;
};

extern const char *program_name;
extern const char *tarq_sysroot;
extern char *tarq_canon_sysroot;
extern int tarq_canon_sysroot_len;
extern const char *output_filename;
extern int demangling;
extern int version_printed;
extern int verbose;
extern int trace_files;
extern int force_make_executable;
extern char *default_target;
extern FILE *saved_script_handle;
extern FILE *previous_script_handle;
extern dependency_file *dependency_files;
extern dependency_file **dependency_files_tail;
extern olib_error_handler_type default_olib_error_handler;
extern olib_assert_handler_type default_olib_assert_handler;
extern int overflow_cutoff_limit;
extern int g_switch_value;
extern int report_plugin_symbols;

// Prints the version line; mode bit 2 adds the copyright notice, bit 1 the
// list of emulations.
void tarqversion(int mode);
// Exit handler: closes cached files, runs plug-in clean-up, deletes a partly
// written output.
void tarq_cleanup(void);

// The library's handlers as the linker wraps them.
void tarq_olib_error_handler(const char *format, va_list args);
void tarq_olib_assert_handler(const char *format, const char *version, const char *file, int line);

// Symbol-name lists filled from options.
void add_ysym(const char *name);
void add_wrap(const char *name);
void add_ignoresym(olib_link_info *info, const char *name);
void add_keepsyms_file(const char *filename);
// Records a file for "--dependency-file".
void track_dependency_files(const char *filename);
// Writes the dependency file named by "--dependency-file": the output as the
// target, every recorded file as a prerequisite and as a phony target, with
// make's quoting. Fatal when the file cannot be written.
void write_dependency_file(void);
// Closes a map or dependency file; a write that failed is fatal (MESSAGE,
// with %s for NAME).
void close_written_file(FILE *stream, const char *name, const char *message);
// Ends a run that succeeded: whatever it wrote to standard output (a map,
// help text) must have got there whole, or the run fails.
[[noreturn]] void exit_success(void);

// The driver; exits through xexit.
int tarq_main(int argc, char **argv);
// The driver's start: the process, the setting records, the emulation and
// the command line (argv after response-file expansion).
void tarq_setup(int argc, char **argv);

// tarq's own messages after which the link goes on, named note_NAME; their
// formats live with the library's in one table that the tools judging
// tarq's output read too.
#define TARQ_LIBRARY_NOTE(format)
#define TARQ_LINKER_NOTE(name, format) inline constexpr char note_##name[] = format;
#include "tarq/tarq_notes.def"
#undef TARQ_LIBRARY_NOTE
#undef TARQ_LINKER_NOTE
