// The statement reader: reads each input file statement by statement and
// hands labels, assignments, directives and instructions to their handlers;
// owns the directive table, the character tables and the small routines
// with which directive handlers read their operands.
#pragma once

#include "kiv/as.h"
#include "support/obstack.h"

struct asm_expression;

struct asm_pseudo_op {
  const char* poc_name;
  void (*poc_handler)(int);
  int poc_val;
};

extern char* input_line_pointer;
extern char* buffer_limit;
extern char is_end_of_line[256];
extern char lex_type[256];
extern asm_symbol* line_label;
extern char original_case_string[128];
extern int mri_pending_align;
extern int input_from_string;
extern obstack notes;
extern obstack cond_obstack;
extern const char** include_dirs;
extern int include_dir_count;
extern int include_dir_maxlen;

enum : char { LEX_NAME = 1, LEX_BEGIN_NAME = 2, LEX_END_NAME = 4 };

inline bool is_name_beginner(int c) { return (lex_type[(unsigned char)c] & LEX_BEGIN_NAME) != 0; }
inline bool is_part_of_name(int c) { return (lex_type[(unsigned char)c] & LEX_NAME) != 0; }
inline bool is_name_ender(int c) { return (lex_type[(unsigned char)c] & LEX_END_NAME) != 0; }
inline bool is_end_of_stmt(int c) { return is_end_of_line[(unsigned char)c] != 0; }

inline void skip_whitespace(char*& p) {
  if (*p == ' ') ++p;
}
#define SKIP_WHITESPACE()                  \
  do {                                     \
    if (*input_line_pointer == ' ') ++input_line_pointer; \
  } while (0)
#define SKIP_ALL_WHITESPACE()              \
  do {                                     \
    while (*input_line_pointer == ' ') ++input_line_pointer; \
  } while (0)

// The pseudo-op table (read_begin builds it).
void read_begin_pseudo_ops();
void read_begin();
void pop_insert(const asm_pseudo_op* table);
void read_a_source_file(const char* name);
void read_print_statistics(FILE* file);
// The directive-table row of a name without its dot, or null.
const asm_pseudo_op* po_entry_find(const char* name);

void demand_empty_rest_of_line();
void ignore_rest_of_line();
void s_ignore(int argument);
int is_it_end_of_statement();
offsetT get_absolute_expression();
// An absolute subsection number plus `bias`; a value that does not fit is
// reported and the statement skipped (false).
bool get_subsection_number(int* subsection, offsetT bias);
char get_absolute_expression_and_terminator(long* value);
olib_section* get_known_segmented_expression(asm_expression* expression);
unsigned next_char_of_string();
char* demand_copy_string(int* length);
char* demand_copy_C_string(int* length);
char* read_symbol_name();
void temp_ilp(char* text);
void restore_ilp();
char* find_end_of_line(char* text, int mri_string);
// Cuts the statement at its end, storing the end character; returns where.
char* mri_comment_field(char* stop);
void mri_comment_end(char* end, int saved);
void add_include_dir(char* path);
void generate_lineno_debug();

// Directive handlers shared with other parts of the assembler.
void equals(char* name, int reassign);
void assign_symbol(char* name, int mode);
void pseudo_set(asm_symbol* symbol);
void s_set(int mode);
void s_lsym(int);
void s_globl(int);
void s_weakref(int);
asm_symbol* s_comm_internal(int argument,
                            asm_symbol* (*finish)(int argument, asm_symbol* symbol, addressT size));
void s_comm(int);
void s_lcomm(int needs_align);
void s_lcomm_bytes(int needs_align);
asm_symbol* s_lcomm_internal(int needs_align, asm_symbol* symbol, addressT size);
void bss_alloc(asm_symbol* symbol, addressT size, unsigned alignment);
offsetT parse_align(int in_bytes);
bool alignment_fits(uint64_t power);
void s_mri_common(int small);
void s_text(int);
void s_data(int);
void s_struct(int);
void s_mri_sect(char* type);
void s_org(int);
void do_org(olib_section* section, asm_expression* expression, int fill);
void s_align_ptwo(int);
void s_align_bytes(int);
void do_align(unsigned power, char* fill, unsigned fill_length, unsigned max);
void s_linkonce(int);
void s_mri(int);
void s_end(int);
void s_err(int);
void s_errwarn(int is_error);
void s_fail(int);
void s_print(int);
void s_abort(int);
void s_include(int);
void s_app_file(int is_appfile);
void s_app_file_string(char* name, int is_appfile);
void s_app_line(int is_appline);
void s_func(int is_end);
void s_bad_end(int is_repeat);
