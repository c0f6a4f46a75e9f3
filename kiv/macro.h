// The text-level macro processor: macro definitions and their expansion,
// repeat blocks (.rept, .irp, .irpc), block reading with nesting, and the
// hook through which the statement reader offers a statement to the macro
// table.  Every expansion is plain text pushed onto the input stack.
#pragma once

#include <cstddef>

#include "kiv/as.h"
#include "kiv/sb.h"

struct asm_hash_table;

// One macro parameter; also used for LOCAL names and the repeat variable.
struct asm_formal {
  asm_formal* next;
  sb name;
  sb default_value;
  sb actual;
  int index;  // 0-based position; -1 qualifier, -2 NARG, -3 LOCAL name
  int kind;   // one of asm_formal_kind
};

enum asm_formal_kind { FORMAL_OPTIONAL = 0, FORMAL_REQUIRED = 1, FORMAL_VARARG = 2 };

struct asm_macro {
  sb body;
  int formal_count;
  asm_formal* formals;
  asm_hash_table* formal_hash;
  const char* name;
  const char* file;
  unsigned line;
};

// Reads one statement into the buffer; returns the character that ended it,
// or 0 at the end of all input.
using macro_line_reader = size_t (*)(sb* line);
// Parses one absolute expression from `in` at `index`; stores the value and
// returns the index after it, reporting `message` for a non-constant.
using macro_expr_reader = size_t (*)(const char* message, size_t index, sb* in, offsetT* value);

extern asm_hash_table* macro_hash;
extern int macro_defined;
extern int macro_alternate;
extern int macro_mri;
extern macro_expr_reader macro_expr_fn;
extern int macro_number;
extern int loccnt;

void macro_init(int alternate, int mri, int strip_at, macro_expr_reader expr);
void macro_set_alternate(int on);
void macro_mri_mode(int on);
int buffer_and_nest(const char* from, const char* to, sb* buffer, macro_line_reader get_line);
const char* define_macro(size_t index, sb* line, sb* label, macro_line_reader get_line,
                         const char* file, unsigned lineno, const char** name);
int check_macro(const char* line, sb* expansion, const char** error, asm_macro** macro);
void delete_macro(const char* name);
const char* expand_irp(int irpc, size_t index, sb* line, sb* expansion,
                       macro_line_reader get_line);

// The expression call-back the driver hands to macro_init.
size_t macro_expr(const char* message, size_t index, sb* in, offsetT* value);

// Statement-reader side.
int try_macro(char terminator, const char* line);
size_t get_line_sb(sb* line, int in_macro);
size_t get_non_macro_line_sb(sb* line);
size_t get_macro_line_sb(sb* line);
void s_macro(int);
void s_mexit(int);
void s_purgem(int);
void s_irp(int irpc);
void s_rept(int);
void do_repeat(size_t count, const char* start, const char* end);
void s_altmacro(int on);
