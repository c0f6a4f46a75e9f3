// The script lexer's interface: one scanner for linker scripts, INPUT
// lists, expressions, MRI scripts, version scripts, dynamic lists and
// "--defsym" strings, with the lexical states the grammar switches between,
// the stack of nested input sources (INCLUDE files, redirected strings) and
// the position every script diagnostic prints.
//
// A parse is started by setting `parser_input`, pushing a source
// (`lex_push_file` or `lex_redirect`) and calling `yyparse`.
#pragma once

#include <cstdio>

enum input_type : int {
  input_selected = 0,  // nothing pending: the entry token was consumed
  input_script = 1,
  input_mri_script = 2,
  input_version_script = 3,
  input_dynamic_list = 4,
  input_defsym = 5,
};

extern input_type parser_input;
extern unsigned int lineno;

int yylex(void);
int yyparse(void);
void yyerror(const char *message);

void tarqlex_script(void);
void tarqlex_inputlist(void);
void tarqlex_expression(void);
void tarqlex_both(void);
void tarqlex_defsym(void);
void tarqlex_mri_script(void);
void tarqlex_version_script(void);
void tarqlex_version_file(void);
void tarqlex_popstate(void);

void lex_push_file(FILE *file, const char *name, unsigned int sysrooted);
void lex_redirect(const char *string, const char *fake_filename, unsigned int count);
const char *tarqlex_filename(void);

// Releases the scanner's buffers (end of a run, tests).
void tarqlex_reset(void);
// Frees the texts of every token read so far (names, strings): only for a
// caller that drops everything the parses built, as the script fuzz target
// does between inputs.
void tarqlex_free_texts(void);
