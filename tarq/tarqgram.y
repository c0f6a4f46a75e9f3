/* The linker's script grammar: one LALR(1) grammar for linker scripts, MRI
   command files, version scripts, dynamic lists and "--defsym" expressions.

   The language is chosen by the first token, which the lexer produces from
   `parser_input` without reading input.  The actions build statements
   (tarqlang), expression trees (tarqexp), MRI requests (tarqmri) and version
   nodes, and switch the lexer's state around every construct whose tokens
   are lexed differently.  Those switches sit in mid-rule actions that the
   parser reduces without needing a lookahead token, so each takes effect
   before the next token is scanned.  */

%code requires {
#include <cstdint>

union exp_tree;
struct fill_type;
struct name_list;
struct olib_flag_info;
struct lang_wildcard_list;
struct lang_nocrossref;
struct lang_output_section_phdr_list;
struct olib_elf_version_deps;
struct olib_elf_version_expr;
struct olib_elf_version_tree;

/* A file or section pattern while it is parsed (a lang_wildcard_spec).  */
struct tarqgram_wildcard {
  const char *name;
  name_list *exclude_name_list;
  int sorted;
  olib_flag_info *section_flag_list;
};

/* Qualifiers of one PHDRS entry.  */
struct tarqgram_phdr_info {
  bool filehdr;
  bool phdrs;
  exp_tree *at;
  exp_tree *flags;
};

struct tarqgram_big_int {
  uint64_t integer;
  char *str;
};
}

%{
#include <cstdlib>
#include <cstring>

#include "support/xmalloc.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqlex.h"
#include "tarq/tarqmri.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqfile.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

/* The parser's stack starts with room for 200 entries and grows up to
   10000; beyond that the parse stops with "memory exhausted".  */
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

bool tarqgram_had_keep = false;
const char *tarqgram_vers_current_lang = nullptr;
/* Dynamic-list patterns go to the link's dynamic list unless redirected.  */
olib_elf_dynamic_list **current_dynamic_list_p = &link_info.dynamic_list;

/* The memory region being declared and the type of the output section
   being described.  */
static lang_memory_region *region;
static lang_section_type sectype;

/* Names of the enclosing languages, for syntax error messages.  */
enum { ERROR_NAME_MAX = 20 };
static const char *error_names[ERROR_NAME_MAX];
static int error_index;

static void push_error_name(const char *name) {
  if (error_index < ERROR_NAME_MAX)
    error_names[error_index] = name;
  error_index++;
}

static void pop_error_name(void) { error_index--; }

static tarqgram_wildcard plain_spec(const char *name) {
  tarqgram_wildcard spec;
  spec.name = name;
  spec.exclude_name_list = nullptr;
  spec.sorted = lang_sort_unsorted;
  spec.section_flag_list = nullptr;
  return spec;
}

static lang_wildcard_spec to_spec(const tarqgram_wildcard &parsed) {
  lang_wildcard_spec spec;
  spec.name = parsed.name;
  spec.exclude_name_list = parsed.exclude_name_list;
  spec.sorted = static_cast<lang_sort_kind>(parsed.sorted);
  spec.section_flag_list = parsed.section_flag_list;
  return spec;
}

static flag_info *add_section_flag(flag_info *list, const char *name) {
  if (list == nullptr) {
    list = static_cast<flag_info *>(xmalloc(sizeof *list));
    list->only_with_flags = 0;
    list->not_with_flags = 0;
    list->flag_list = nullptr;
    list->flag_list_count = 0;
    list->flags_initialized = false;
  }
  list->flag_list = static_cast<olib_flag_info_list *>(
      xrealloc(list->flag_list, (list->flag_list_count + 1) * sizeof *list->flag_list));
  olib_flag_info_list *entry = &list->flag_list[list->flag_list_count++];
  entry->with = name[0] == '!' ? 1 : 0;
  entry->name = name[0] == '!' ? name + 1 : name;
  entry->compare = 0;
  entry->valid = false;
  return list;
}

static lang_wildcard_list *new_section_spec(lang_wildcard_list *previous, const tarqgram_wildcard &spec) {
  lang_wildcard_list *entry = static_cast<lang_wildcard_list *>(xmalloc(sizeof *entry));
  entry->next = previous;
  entry->spec = to_spec(spec);
  return entry;
}

static name_list *new_name(const char *name, name_list *next) {
  name_list *entry = static_cast<name_list *>(xmalloc(sizeof *entry));
  entry->name = name;
  entry->next = next;
  return entry;
}

/* A PHDRS type written as a name must be one of the known segment types.  */
static exp_tree *phdr_type_value(exp_tree *type) {
  struct phdr_type_name {
    const char *name;
    uint64_t value;
  };
  static const phdr_type_name phdr_types[] = {
    {"PT_NULL", 0},           {"PT_LOAD", 1},           {"PT_DYNAMIC", 2},
    {"PT_INTERP", 3},         {"PT_NOTE", 4},           {"PT_SHLIB", 5},
    {"PT_PHDR", 6},           {"PT_TLS", 7},            {"PT_GNU_EH_FRAME", 0x6474e550},
    {"PT_GNU_STACK", 0x6474e551},
  };
  if (type->type.node_class != etree_name || type->type.code != NAME)
    return type;
  for (const phdr_type_name &entry : phdr_types)
    if (strcmp(type->name.name, entry.name) == 0)
      return exp_intop(entry.value);
  einfo("%X%P:%pS: unknown phdr type `%s' (try integer literal)\n", nullptr, type->name.name);
  return exp_intop(0);
}
%}

%define api.header.include {"tarq/tarqgram.h"}
/* A token that cannot follow is reported before the rules it would end are
   reduced, so a file-level language is still named in the message. */
%define parse.lac full

%union {
  tarqgram_big_int bigint;
  fill_type *fill;
  char *name;
  const char *cname;
  tarqgram_wildcard wildcard;
  lang_wildcard_list *wildcard_list;
  name_list *exclude_list;
  olib_flag_info *section_flags;
  int token;
  exp_tree *etree;
  tarqgram_phdr_info phdr;
  lang_nocrossref *nocrossref;
  lang_output_section_phdr_list *section_phdr;
  olib_elf_version_deps *deflist;
  olib_elf_version_expr *versyms;
  olib_elf_version_tree *versnode;
}

/* Token codes are fixed: they are also the operator codes of expression
   nodes, the kinds of data statements and the constraint values.  */
%token <bigint> INT 258
%token <name> NAME 259 LNAME 260
%token <token> PLUSEQ 261 MINUSEQ 262 MULTEQ 263 DIVEQ 264 LSHIFTEQ 265 RSHIFTEQ 266
%token <token> ANDEQ 267 OREQ 268 OROR 269 ANDAND 270 EQ 271 NE 272 LE 273 GE 274
%token <token> LSHIFT 275 RSHIFT 276 UNARY 277 END 278 ALIGN_K 279 BLOCK 280 BIND 281
%token <token> QUAD 282 SQUAD 283 LONG 284 SHORT 285 BYTE 286 SECTIONS 287 PHDRS 288
%token <token> INSERT_K 289 AFTER 290 BEFORE 291 DATA_SEGMENT_ALIGN 292
%token <token> DATA_SEGMENT_RELRO_END 293 DATA_SEGMENT_END 294 SORT_BY_NAME 295
%token <token> SORT_BY_ALIGNMENT 296 SORT_NONE 297 SORT_BY_INIT_PRIORITY 298
%token <token> SIZEOF_HEADERS 299 OUTPUT_FORMAT 300 FORCE_COMMON_ALLOCATION 301
%token <token> OUTPUT_ARCH 302 INHIBIT_COMMON_ALLOCATION 303 FORCE_GROUP_ALLOCATION 304
%token <token> SEGMENT_START 305 INCLUDE 306 MEMORY 307 REGION_ALIAS 308 TARQ_FEATURE 309
%token <token> NOLOAD 310 DSECT 311 COPY 312 INFO 313 OVERLAY 314 DEFINED 315
%token <token> TARGET_K 316 SEARCH_DIR 317 MAP 318 ENTRY 319 NEXT 320 SIZEOF 321
%token <token> ALIGNOF 322 ADDR 323 LOADADDR 324 MAX_K 325 MIN_K 326 STARTUP 327 HLL 328
%token <token> SYSLIB 329 FLOAT 330 NOFLOAT 331 NOCROSSREFS 332 NOCROSSREFS_TO 333
%token <token> ORIGIN 334 FILL 335 LENGTH 336 CREATE_OBJECT_SYMBOLS 337 INPUT 338
%token <token> GROUP 339 OUTPUT 340 CONSTRUCTORS 341 ALIGNMOD 342 AT 343 SUBALIGN 344
%token <token> HIDDEN 345 PROVIDE 346 PROVIDE_HIDDEN 347 AS_NEEDED 348 CHIP 349 LIST 350
%token <token> SECT 351 ABSOLUTE 352 LOAD 353 NEWLINE 354 ENDWORD 355 ORDER 356
%token <token> NAMEWORD 357 ASSERT_K 358 LOG2CEIL 359 FORMAT 360 PUBLIC 361
%token <token> DEFSYMEND 362 BASE 363 ALIAS 364 TRUNCATE 365 REL 366 INPUT_SCRIPT 367
%token <token> INPUT_MRI_SCRIPT 368 INPUT_DEFSYM 369 CASE 370 EXTERN 371 START 372
%token <name> VERS_TAG 373 VERS_IDENTIFIER 374
%token <token> GLOBAL 375 LOCAL 376 VERSIONK 377 INPUT_VERSION_SCRIPT 378 KEEP 379
%token <token> ONLY_IF_RO 380 ONLY_IF_RW 381 SPECIAL 382 INPUT_SECTION_FLAGS 383
%token <token> ALIGN_WITH_INPUT 384 EXCLUDE_FILE 385 CONSTANT 386 INPUT_DYNAMIC_LIST 387

%right '?' ':'
%left OROR
%left ANDAND
%left '|'
%left '^'
%left '&'
%left EQ NE
%left '<' '>' LE GE
%left LSHIFT RSHIFT
%left '+' '-'
%left '*' '/' '%'
%precedence UNARY

%type <etree> exp opt_exp_with_type mustbe_exp opt_at phdr_type phdr_val
%type <etree> opt_exp_without_type opt_subalign opt_align
%type <fill> fill_opt fill_exp
%type <exclude_list> exclude_name_list
%type <wildcard_list> section_name_list
%type <section_flags> sect_flag_list sect_flags
%type <name> memspec_opt memspec_at_opt filename
%type <cname> wildcard_name
%type <wildcard> section_name_spec filename_spec wildcard_maybe_exclude
%type <token> length assign_op sect_constraint opt_align_with_input opt_nocrossrefs
%type <phdr> phdr_qualifiers
%type <nocrossref> nocrossref_list
%type <section_phdr> phdr_opt
%type <versyms> vers_defns
%type <versnode> vers_tag
%type <deflist> verdep

%%

file:
    INPUT_SCRIPT script_file
  | INPUT_MRI_SCRIPT mri_script_file
  | INPUT_VERSION_SCRIPT version_script_file
  | INPUT_DYNAMIC_LIST dynamic_list_file
  | INPUT_DEFSYM defsym_expr
  ;

filename:
    NAME
  ;

defsym_expr:
    { tarqlex_defsym(); }
    NAME '=' exp
    {
      tarqlex_popstate();
      lang_add_assignment(exp_defsym($2, $4));
    }
  ;

/* MRI command files.  */

mri_script_file:
    {
      tarqlex_mri_script();
      push_error_name("MRI style script");
    }
    mri_script_lines
    {
      tarqlex_popstate();
      mri_draw_tree();
      pop_error_name();
    }
  ;

mri_script_lines:
    mri_script_lines mri_script_command NEWLINE
  | %empty
  ;

mri_script_command:
    CHIP exp
  | CHIP exp ',' exp
  | NAME { einfo("%F%P: unrecognised keyword in MRI style script '%s'\n", $1); }
  | LIST { config.map_filename = xstrdup("-"); }
  | ORDER ordernamelist
  | ENDWORD
  | PUBLIC NAME '=' exp { mri_public($2, $4); }
  | PUBLIC NAME ',' exp { mri_public($2, $4); }
  | PUBLIC NAME exp { mri_public($2, $3); }
  | FORMAT NAME { mri_format($2); }
  | SECT NAME ',' exp { mri_output_section($2, $4); }
  | SECT NAME exp { mri_output_section($2, $3); }
  | SECT NAME '=' exp { mri_output_section($2, $4); }
  | ALIGN_K NAME '=' exp { mri_align($2, $4); }
  | ALIGN_K NAME ',' exp { mri_align($2, $4); }
  | ALIGNMOD NAME '=' exp { mri_alignmod($2, $4); }
  | ALIGNMOD NAME ',' exp { mri_alignmod($2, $4); }
  | ABSOLUTE mri_abs_name_list
  | LOAD mri_load_name_list
  | NAMEWORD NAME { mri_name($2); }
  | ALIAS NAME ',' NAME { mri_alias($2, $4, 0); }
  | ALIAS NAME ',' INT { mri_alias($2, nullptr, static_cast<int>($4.integer)); }
  | BASE exp { mri_base($2); }
  | TRUNCATE INT { mri_truncate(static_cast<unsigned int>($2.integer)); }
  | CASE casesymlist
  | EXTERN mri_extern_name_list
  | INCLUDE filename
    {
      tarqlex_script();
      tarqfile_open_command_file($2);
    }
    mri_script_lines END
    { tarqlex_popstate(); }
  | START NAME { lang_add_entry($2, false); }
  | %empty
  ;

ordernamelist:
    ordernamelist ',' NAME { mri_order($3); }
  | ordernamelist NAME { mri_order($2); }
  | %empty
  ;

mri_load_name_list:
    NAME { mri_load($1); }
  | mri_load_name_list ',' NAME { mri_load($3); }
  ;

mri_abs_name_list:
    NAME { mri_only_load($1); }
  | mri_abs_name_list ',' NAME { mri_only_load($3); }
  ;

casesymlist:
    %empty
  | NAME
  | casesymlist ',' NAME
  ;

/* Names of an MRI EXTERN stay in the MRI state, so that the NEWLINE that
   ends the command is still seen.  */
mri_extern_name_list:
    NAME { tarqlang_add_undef($1, false); }
  | mri_extern_name_list NAME { tarqlang_add_undef($2, false); }
  | mri_extern_name_list ',' NAME { tarqlang_add_undef($3, false); }
  ;

/* Names of EXTERN, read as expression names.  */
extern_name_list:
    { tarqlex_expression(); }
    extern_name_list_body
    { tarqlex_popstate(); }
  ;

extern_name_list_body:
    NAME { tarqlang_add_undef($1, false); }
  | extern_name_list_body NAME { tarqlang_add_undef($2, false); }
  | extern_name_list_body ',' NAME { tarqlang_add_undef($3, false); }
  ;

/* Linker scripts.  */

script_file:
    { tarqlex_both(); }
    ifile_list
    { tarqlex_popstate(); }
  ;

ifile_list:
    ifile_list ifile_p1
  | %empty
  ;

ifile_p1:
    memory
  | sections
  | phdrs
  | startup
  | high_level_library
  | low_level_library
  | floating_point_support
  | statement_anywhere
  | version
  | ';'
  | TARGET_K '(' NAME ')' { lang_add_target($3); }
  | SEARCH_DIR '(' filename ')' { tarqfile_add_library_path($3, false); }
  | OUTPUT '(' filename ')' { lang_add_output($3, 1); }
  | OUTPUT_FORMAT '(' NAME ')' { lang_add_output_format($3, nullptr, nullptr, 1); }
  | OUTPUT_FORMAT '(' NAME ',' NAME ',' NAME ')' { lang_add_output_format($3, $5, $7, 1); }
  | OUTPUT_ARCH '(' NAME ')' { tarqfile_set_output_arch($3, olib_arch_unknown); }
  | FORCE_COMMON_ALLOCATION { command_line.force_common_definition = true; }
  | FORCE_GROUP_ALLOCATION { command_line.force_group_allocation = true; }
  | INHIBIT_COMMON_ALLOCATION { link_info.inhibit_common_definition = true; }
  | INPUT '(' input_list ')'
  | GROUP { lang_enter_group(); } '(' input_list ')' { lang_leave_group(); }
  | MAP '(' filename ')' { lang_add_map($3); }
  | INCLUDE filename
    {
      tarqlex_script();
      tarqfile_open_command_file($2);
    }
    ifile_list END
    { tarqlex_popstate(); }
  | NOCROSSREFS '(' nocrossref_list ')' { lang_add_nocrossref($3); }
  | NOCROSSREFS_TO '(' nocrossref_list ')' { lang_add_nocrossref_to($3); }
  | EXTERN '(' extern_name_list ')'
  | INSERT_K AFTER NAME { lang_add_insert($3, 0); }
  | INSERT_K BEFORE NAME { lang_add_insert($3, 1); }
  | REGION_ALIAS '(' NAME ',' NAME ')' { lang_memory_region_alias($3, $5); }
  | TARQ_FEATURE '(' NAME ')' { lang_tarq_feature($3); }
  ;

input_list:
    { tarqlex_inputlist(); }
    input_list1
    { tarqlex_popstate(); }
  ;

input_list1:
    NAME { lang_add_input_file($1, lang_input_file_is_search_file_enum, nullptr); }
  | input_list1 ',' NAME { lang_add_input_file($3, lang_input_file_is_search_file_enum, nullptr); }
  | input_list1 NAME { lang_add_input_file($2, lang_input_file_is_search_file_enum, nullptr); }
  | LNAME { lang_add_input_file($1, lang_input_file_is_l_enum, nullptr); }
  | input_list1 ',' LNAME { lang_add_input_file($3, lang_input_file_is_l_enum, nullptr); }
  | input_list1 LNAME { lang_add_input_file($2, lang_input_file_is_l_enum, nullptr); }
  | AS_NEEDED '('
    {
      $<token>$ = input_flags.add_DT_NEEDED_for_regular;
      input_flags.add_DT_NEEDED_for_regular = true;
    }
    input_list1 ')'
    { input_flags.add_DT_NEEDED_for_regular = $<token>3; }
  | input_list1 ',' AS_NEEDED '('
    {
      $<token>$ = input_flags.add_DT_NEEDED_for_regular;
      input_flags.add_DT_NEEDED_for_regular = true;
    }
    input_list1 ')'
    { input_flags.add_DT_NEEDED_for_regular = $<token>5; }
  | input_list1 AS_NEEDED '('
    {
      $<token>$ = input_flags.add_DT_NEEDED_for_regular;
      input_flags.add_DT_NEEDED_for_regular = true;
    }
    input_list1 ')'
    { input_flags.add_DT_NEEDED_for_regular = $<token>4; }
  ;

sections:
    SECTIONS '{' sec_or_group_p1 '}'
  ;

sec_or_group_p1:
    sec_or_group_p1 section
  | sec_or_group_p1 statement_anywhere
  | %empty
  ;

statement_anywhere:
    ENTRY '(' NAME ')' { lang_add_entry($3, false); }
  | assignment separator
  | ASSERT_K { tarqlex_expression(); } '(' exp ',' NAME ')'
    {
      tarqlex_popstate();
      lang_add_assignment(exp_assert($4, $6));
    }
  ;

wildcard_name:
    NAME { $$ = $1; }
  | '*' { $$ = "*"; }
  | '?' { $$ = "?"; }
  ;

wildcard_maybe_exclude:
    wildcard_name { $$ = plain_spec($1); }
  | EXCLUDE_FILE '(' exclude_name_list ')' wildcard_name
    {
      $$ = plain_spec($5);
      $$.exclude_name_list = $3;
    }
  ;

filename_spec:
    wildcard_maybe_exclude
  | SORT_BY_NAME '(' wildcard_maybe_exclude ')'
    {
      $$ = $3;
      $$.sorted = lang_sort_by_name;
    }
  | SORT_NONE '(' wildcard_maybe_exclude ')'
    {
      $$ = $3;
      $$.sorted = lang_sort_by_none;
    }
  ;

section_name_spec:
    wildcard_maybe_exclude
  | SORT_BY_NAME '(' wildcard_maybe_exclude ')'
    {
      $$ = $3;
      $$.sorted = lang_sort_by_name;
    }
  | SORT_BY_ALIGNMENT '(' wildcard_maybe_exclude ')'
    {
      $$ = $3;
      $$.sorted = lang_sort_by_alignment;
    }
  | SORT_NONE '(' wildcard_maybe_exclude ')'
    {
      $$ = $3;
      $$.sorted = lang_sort_by_none;
    }
  | SORT_BY_NAME '(' SORT_BY_ALIGNMENT '(' wildcard_maybe_exclude ')' ')'
    {
      $$ = $5;
      $$.sorted = lang_sort_by_name_alignment;
    }
  | SORT_BY_NAME '(' SORT_BY_NAME '(' wildcard_maybe_exclude ')' ')'
    {
      $$ = $5;
      $$.sorted = lang_sort_by_name;
    }
  | SORT_BY_ALIGNMENT '(' SORT_BY_NAME '(' wildcard_maybe_exclude ')' ')'
    {
      $$ = $5;
      $$.sorted = lang_sort_by_alignment_name;
    }
  | SORT_BY_ALIGNMENT '(' SORT_BY_ALIGNMENT '(' wildcard_maybe_exclude ')' ')'
    {
      $$ = $5;
      $$.sorted = lang_sort_by_alignment;
    }
  | SORT_BY_INIT_PRIORITY '(' wildcard_maybe_exclude ')'
    {
      $$ = $3;
      $$.sorted = lang_sort_by_init_priority;
    }
  ;

sect_flag_list:
    NAME { $$ = add_section_flag(nullptr, $1); }
  | sect_flag_list '&' NAME { $$ = add_section_flag($1, $3); }
  ;

sect_flags:
    INPUT_SECTION_FLAGS '(' sect_flag_list ')' { $$ = $3; }
  ;

exclude_name_list:
    exclude_name_list wildcard_name { $$ = new_name($2, $1); }
  | wildcard_name { $$ = new_name($1, nullptr); }
  ;

section_name_list:
    section_name_list opt_comma section_name_spec { $$ = new_section_spec($1, $3); }
  | section_name_spec { $$ = new_section_spec(nullptr, $1); }
  ;

input_section_spec_no_keep:
    NAME
    {
      lang_wildcard_spec spec = to_spec(plain_spec($1));
      lang_add_wild(&spec, nullptr, tarqgram_had_keep);
    }
  | sect_flags NAME
    {
      lang_wildcard_spec spec = to_spec(plain_spec($2));
      spec.section_flag_list = $1;
      lang_add_wild(&spec, nullptr, tarqgram_had_keep);
    }
  | '[' section_name_list ']'
    { lang_add_wild(nullptr, $2, tarqgram_had_keep); }
  | sect_flags '[' section_name_list ']'
    {
      lang_wildcard_spec spec = to_spec(plain_spec(nullptr));
      spec.section_flag_list = $1;
      lang_add_wild(&spec, $3, tarqgram_had_keep);
    }
  | filename_spec '(' section_name_list ')'
    {
      lang_wildcard_spec spec = to_spec($1);
      lang_add_wild(&spec, $3, tarqgram_had_keep);
    }
  | sect_flags filename_spec '(' section_name_list ')'
    {
      lang_wildcard_spec spec = to_spec($2);
      spec.section_flag_list = $1;
      lang_add_wild(&spec, $4, tarqgram_had_keep);
    }
  ;

input_section_spec:
    input_section_spec_no_keep
  | KEEP '(' { tarqgram_had_keep = true; } input_section_spec_no_keep ')'
    { tarqgram_had_keep = false; }
  ;

statement:
    assignment separator
  | CREATE_OBJECT_SYMBOLS { lang_add_attribute(lang_object_symbols_statement_enum); }
  | ';'
  | CONSTRUCTORS { lang_add_attribute(lang_constructors_statement_enum); }
  | SORT_BY_NAME '(' CONSTRUCTORS ')'
    {
      constructors_sorted = true;
      lang_add_attribute(lang_constructors_statement_enum);
    }
  | input_section_spec
  | length '(' mustbe_exp ')' { lang_add_data($1, $3); }
  | FILL '(' fill_exp ')' { lang_add_fill($3); }
  | ASSERT_K { tarqlex_expression(); } '(' exp ',' NAME ')' separator
    {
      tarqlex_popstate();
      lang_add_assignment(exp_assert($4, $6));
    }
  | INCLUDE filename
    {
      tarqlex_script();
      tarqfile_open_command_file($2);
    }
    statement_list_opt END
    { tarqlex_popstate(); }
  ;

statement_list:
    statement_list statement
  | statement
  ;

statement_list_opt:
    %empty
  | statement_list
  ;

length:
    QUAD { $$ = QUAD; }
  | SQUAD { $$ = SQUAD; }
  | LONG { $$ = LONG; }
  | SHORT { $$ = SHORT; }
  | BYTE { $$ = BYTE; }
  ;

fill_exp:
    mustbe_exp { $$ = exp_get_fill($1, nullptr, "fill value"); }
  ;

fill_opt:
    '=' fill_exp { $$ = $2; }
  | %empty { $$ = nullptr; }
  ;

assign_op:
    PLUSEQ { $$ = '+'; }
  | MINUSEQ { $$ = '-'; }
  | MULTEQ { $$ = '*'; }
  | DIVEQ { $$ = '/'; }
  | LSHIFTEQ { $$ = LSHIFT; }
  | RSHIFTEQ { $$ = RSHIFT; }
  | ANDEQ { $$ = '&'; }
  | OREQ { $$ = '|'; }
  ;

separator:
    ';'
  | ','
  ;

assignment:
    NAME '=' mustbe_exp
    { lang_add_assignment(exp_assign($1, $3, false)); }
  | NAME assign_op mustbe_exp
    { lang_add_assignment(exp_assign($1, exp_binop($2, exp_nameop(NAME, $1), $3), false)); }
  | HIDDEN '(' NAME '=' mustbe_exp ')'
    { lang_add_assignment(exp_assign($3, $5, true)); }
  | PROVIDE '(' NAME '=' mustbe_exp ')'
    { lang_add_assignment(exp_provide($3, $5, false)); }
  | PROVIDE_HIDDEN '(' NAME '=' mustbe_exp ')'
    { lang_add_assignment(exp_provide($3, $5, true)); }
  ;

opt_comma:
    ','
  | %empty
  ;

memory:
    MEMORY '{' memory_spec_list_opt '}'
  ;

memory_spec_list_opt:
    memory_spec_list
  | %empty
  ;

memory_spec_list:
    memory_spec_list opt_comma memory_spec
  | memory_spec
  ;

memory_spec:
    NAME { region = lang_memory_region_lookup($1, true); }
    attributes_opt ':' origin_spec opt_comma length_spec
  | INCLUDE filename
    {
      tarqlex_script();
      tarqfile_open_command_file($2);
    }
    memory_spec_list_opt END
    { tarqlex_popstate(); }
  ;

origin_spec:
    ORIGIN '=' mustbe_exp { region->origin_exp = $3; }
  ;

length_spec:
    LENGTH '=' mustbe_exp { region->length_exp = $3; }
  ;

attributes_opt:
    %empty
  | '(' attributes_list ')'
  ;

attributes_list:
    attributes_string
  | attributes_list attributes_string
  ;

attributes_string:
    NAME { lang_set_flags(region, $1, 0); }
  | '!' NAME { lang_set_flags(region, $2, 1); }
  ;

startup:
    STARTUP '(' filename ')' { lang_startup($3); }
  ;

high_level_library:
    HLL '(' high_level_library_NAME_list ')'
  | HLL '(' ')' { tarqemul_hll(nullptr); }
  ;

high_level_library_NAME_list:
    high_level_library_NAME_list opt_comma filename { tarqemul_hll($3); }
  | filename { tarqemul_hll($1); }
  ;

low_level_library:
    SYSLIB '(' low_level_library_NAME_list ')'
  ;

low_level_library_NAME_list:
    low_level_library_NAME_list opt_comma filename { tarqemul_syslib($3); }
  | %empty
  ;

floating_point_support:
    FLOAT { lang_float(true); }
  | NOFLOAT { lang_float(false); }
  ;

nocrossref_list:
    %empty { $$ = nullptr; }
  | NAME nocrossref_list
    {
      lang_nocrossref *n = static_cast<lang_nocrossref *>(xmalloc(sizeof *n));
      n->name = $1;
      n->next = $2;
      $$ = n;
    }
  | NAME ',' nocrossref_list
    {
      lang_nocrossref *n = static_cast<lang_nocrossref *>(xmalloc(sizeof *n));
      n->name = $1;
      n->next = $3;
      $$ = n;
    }
  ;

mustbe_exp:
    { tarqlex_expression(); }
    exp
    {
      tarqlex_popstate();
      $$ = $2;
    }
  ;

exp:
    '-' exp %prec UNARY { $$ = exp_unop('-', $2); }
  | '(' exp ')' { $$ = $2; }
  | NEXT '(' exp ')' %prec UNARY { $$ = exp_unop(NEXT, $3); }
  | '!' exp %prec UNARY { $$ = exp_unop('!', $2); }
  | '+' exp %prec UNARY { $$ = $2; }
  | '~' exp %prec UNARY { $$ = exp_unop('~', $2); }
  | exp '*' exp { $$ = exp_binop('*', $1, $3); }
  | exp '/' exp { $$ = exp_binop('/', $1, $3); }
  | exp '%' exp { $$ = exp_binop('%', $1, $3); }
  | exp '+' exp { $$ = exp_binop('+', $1, $3); }
  | exp '-' exp { $$ = exp_binop('-', $1, $3); }
  | exp LSHIFT exp { $$ = exp_binop(LSHIFT, $1, $3); }
  | exp RSHIFT exp { $$ = exp_binop(RSHIFT, $1, $3); }
  | exp EQ exp { $$ = exp_binop(EQ, $1, $3); }
  | exp NE exp { $$ = exp_binop(NE, $1, $3); }
  | exp LE exp { $$ = exp_binop(LE, $1, $3); }
  | exp GE exp { $$ = exp_binop(GE, $1, $3); }
  | exp '<' exp { $$ = exp_binop('<', $1, $3); }
  | exp '>' exp { $$ = exp_binop('>', $1, $3); }
  | exp '&' exp { $$ = exp_binop('&', $1, $3); }
  | exp '^' exp { $$ = exp_binop('^', $1, $3); }
  | exp '|' exp { $$ = exp_binop('|', $1, $3); }
  | exp '?' exp ':' exp { $$ = exp_trinop('?', $1, $3, $5); }
  | exp ANDAND exp { $$ = exp_binop(ANDAND, $1, $3); }
  | exp OROR exp { $$ = exp_binop(OROR, $1, $3); }
  | DEFINED '(' NAME ')' { $$ = exp_nameop(DEFINED, $3); }
  | INT { $$ = exp_bigintop($1.integer, $1.str); }
  | SIZEOF_HEADERS { $$ = exp_nameop(SIZEOF_HEADERS, nullptr); }
  | ALIGNOF '(' NAME ')' { $$ = exp_nameop(ALIGNOF, $3); }
  | SIZEOF '(' NAME ')' { $$ = exp_nameop(SIZEOF, $3); }
  | ADDR '(' NAME ')' { $$ = exp_nameop(ADDR, $3); }
  | LOADADDR '(' NAME ')' { $$ = exp_nameop(LOADADDR, $3); }
  | CONSTANT '(' NAME ')' { $$ = exp_nameop(CONSTANT, $3); }
  | ABSOLUTE '(' exp ')' { $$ = exp_unop(ABSOLUTE, $3); }
  | ALIGN_K '(' exp ')' { $$ = exp_unop(ALIGN_K, $3); }
  | ALIGN_K '(' exp ',' exp ')' { $$ = exp_binop(ALIGN_K, $3, $5); }
  | DATA_SEGMENT_ALIGN '(' exp ',' exp ')' { $$ = exp_binop(DATA_SEGMENT_ALIGN, $3, $5); }
  | DATA_SEGMENT_RELRO_END '(' exp ',' exp ')' { $$ = exp_binop(DATA_SEGMENT_RELRO_END, $5, $3); }
  | DATA_SEGMENT_END '(' exp ')' { $$ = exp_unop(DATA_SEGMENT_END, $3); }
  | SEGMENT_START '(' NAME ',' exp ')'
    { $$ = exp_binop(SEGMENT_START, $5, exp_nameop(NAME, $3)); }
  | BLOCK '(' exp ')' { $$ = exp_unop(ALIGN_K, $3); }
  | NAME { $$ = exp_nameop(NAME, $1); }
  | MAX_K '(' exp ',' exp ')' { $$ = exp_binop(MAX_K, $3, $5); }
  | MIN_K '(' exp ',' exp ')' { $$ = exp_binop(MIN_K, $3, $5); }
  | ASSERT_K '(' exp ',' NAME ')' { $$ = exp_assert($3, $5); }
  | ORIGIN '(' NAME ')' { $$ = exp_nameop(ORIGIN, $3); }
  | LENGTH '(' NAME ')' { $$ = exp_nameop(LENGTH, $3); }
  | LOG2CEIL '(' exp ')' { $$ = exp_unop(LOG2CEIL, $3); }
  ;

memspec_at_opt:
    AT '>' NAME { $$ = $3; }
  | %empty { $$ = nullptr; }
  ;

opt_at:
    AT '(' exp ')' { $$ = $3; }
  | %empty { $$ = nullptr; }
  ;

opt_align:
    ALIGN_K '(' exp ')' { $$ = $3; }
  | %empty { $$ = nullptr; }
  ;

opt_align_with_input:
    ALIGN_WITH_INPUT { $$ = ALIGN_WITH_INPUT; }
  | %empty { $$ = 0; }
  ;

opt_subalign:
    SUBALIGN '(' exp ')' { $$ = $3; }
  | %empty { $$ = nullptr; }
  ;

sect_constraint:
    ONLY_IF_RO { $$ = ONLY_IF_RO; }
  | ONLY_IF_RW { $$ = ONLY_IF_RW; }
  | SPECIAL { $$ = SPECIAL; }
  | %empty { $$ = 0; }
  ;

section:
    NAME
    { tarqlex_expression(); }
    opt_exp_with_type[address] opt_at[at] opt_align[align] opt_align_with_input[with_input]
    opt_subalign[subalign]
    {
      tarqlex_popstate();
      tarqlex_script();
    }
    sect_constraint[constraint]
    '{'
    {
      lang_enter_output_section_statement($1, $address, sectype, $align, $subalign, $at, $constraint,
                                          $with_input);
    }
    statement_list_opt
    '}'
    {
      tarqlex_popstate();
      tarqlex_expression();
    }
    memspec_opt[region] memspec_at_opt[lma_region] phdr_opt[phdrs] fill_opt[fill]
    {
      tarqlex_popstate();
      lang_leave_output_section_statement($fill, $region, $phdrs, $lma_region);
    }
    opt_comma
  | OVERLAY
    { tarqlex_expression(); }
    opt_exp_without_type[address] opt_nocrossrefs[nocrossrefs] opt_at[at] opt_subalign[subalign]
    {
      tarqlex_popstate();
      tarqlex_script();
    }
    '{'
    { lang_enter_overlay($address, $subalign); }
    overlay_section
    '}'
    {
      tarqlex_popstate();
      tarqlex_expression();
    }
    memspec_opt[region] memspec_at_opt[lma_region] phdr_opt[phdrs] fill_opt[fill]
    {
      tarqlex_popstate();
      lang_leave_overlay($at, $nocrossrefs, $fill, $region, $phdrs, $lma_region);
    }
    opt_comma
  | GROUP
    { tarqlex_expression(); }
    opt_exp_with_type[address]
    {
      tarqlex_popstate();
      /* A group without an address leaves the location counter alone.  */
      if ($address != nullptr)
        lang_add_assignment(exp_assign(".", $address, false));
    }
    '{' sec_or_group_p1 '}'
  | INCLUDE filename
    {
      tarqlex_script();
      tarqfile_open_command_file($2);
    }
    sec_or_group_p1 END
    { tarqlex_popstate(); }
  ;

type:
    NOLOAD { sectype = noload_section; }
  | DSECT { sectype = noalloc_section; }
  | COPY { sectype = noalloc_section; }
  | INFO { sectype = noalloc_section; }
  | OVERLAY { sectype = noalloc_section; }
  ;

atype:
    '(' type ')'
  | %empty { sectype = normal_section; }
  | '(' ')' { sectype = normal_section; }
  ;

opt_exp_with_type:
    exp atype ':' { $$ = $1; }
  | atype ':' { $$ = nullptr; }
  | BIND '(' exp ')' atype ':' { $$ = $3; }
  | BIND '(' exp ')' BLOCK '(' exp ')' atype ':' { $$ = $3; }
  ;

opt_exp_without_type:
    exp ':' { $$ = $1; }
  | ':' { $$ = nullptr; }
  ;

opt_nocrossrefs:
    %empty { $$ = 0; }
  | NOCROSSREFS { $$ = 1; }
  ;

memspec_opt:
    '>' NAME { $$ = $2; }
  | %empty { $$ = const_cast<char *>("*default*"); }
  ;

phdr_opt:
    %empty { $$ = nullptr; }
  | phdr_opt ':' NAME
    {
      lang_output_section_phdr_list *n =
          static_cast<lang_output_section_phdr_list *>(stat_alloc(sizeof *n));
      n->name = $3;
      n->used = false;
      n->next = $1;
      $$ = n;
    }
  ;

overlay_section:
    %empty
  | overlay_section NAME
    {
      tarqlex_script();
      lang_enter_overlay_section($2);
    }
    '{' statement_list_opt '}'
    {
      tarqlex_popstate();
      tarqlex_expression();
    }
    phdr_opt[phdrs] fill_opt[fill]
    {
      tarqlex_popstate();
      lang_leave_overlay_section($fill, $phdrs);
    }
    opt_comma
  ;

phdrs:
    PHDRS '{' phdr_list '}'
  ;

phdr_list:
    %empty
  | phdr_list phdr
  ;

phdr:
    NAME { tarqlex_expression(); }
    phdr_type[type] phdr_qualifiers[quals] { tarqlex_popstate(); }
    ';'
    { lang_new_phdr($1, $type, $quals.filehdr, $quals.phdrs, $quals.at, $quals.flags); }
  ;

phdr_type:
    exp { $$ = phdr_type_value($1); }
  ;

phdr_qualifiers:
    %empty
    {
      $$.filehdr = false;
      $$.phdrs = false;
      $$.at = nullptr;
      $$.flags = nullptr;
    }
  | NAME phdr_val phdr_qualifiers
    {
      $$ = $3;
      if (strcmp($1, "FILEHDR") == 0 && $2 == nullptr)
        $$.filehdr = true;
      else if (strcmp($1, "PHDRS") == 0 && $2 == nullptr)
        $$.phdrs = true;
      else if (strcmp($1, "FLAGS") == 0 && $2 != nullptr)
        $$.flags = $2;
      else
        einfo("%X%P:%pS: PHDRS syntax error at `%s'\n", nullptr, $1);
    }
  | AT '(' exp ')' phdr_qualifiers
    {
      $$ = $5;
      $$.at = $3;
    }
  ;

phdr_val:
    %empty { $$ = nullptr; }
  | '(' exp ')' { $$ = $2; }
  ;

/* Dynamic lists.  */

dynamic_list_file:
    {
      tarqlex_version_file();
      push_error_name("dynamic list");
    }
    dynamic_list_nodes
    {
      tarqlex_popstate();
      pop_error_name();
    }
  ;

dynamic_list_nodes:
    dynamic_list_node
  | dynamic_list_nodes dynamic_list_node
  ;

dynamic_list_node:
    '{' dynamic_list_tag '}' ';'
  ;

dynamic_list_tag:
    vers_defns ';' { lang_append_dynamic_list(current_dynamic_list_p, $1); }
  ;

/* Version scripts: a file given with --version-script, or the VERSION
   command of a linker script.  */

version_script_file:
    {
      tarqlex_version_file();
      push_error_name("VERSION script");
    }
    vers_nodes
    {
      tarqlex_popstate();
      pop_error_name();
    }
  ;

version:
    { tarqlex_version_script(); }
    VERSIONK '{' vers_nodes '}'
    { tarqlex_popstate(); }
  ;

vers_nodes:
    vers_node
  | vers_nodes vers_node
  ;

vers_node:
    '{' vers_tag '}' ';' { lang_register_vers_node(nullptr, $2, nullptr); }
  | VERS_TAG '{' vers_tag '}' ';' { lang_register_vers_node($1, $3, nullptr); }
  | VERS_TAG '{' vers_tag '}' verdep ';' { lang_register_vers_node($1, $3, $5); }
  ;

verdep:
    VERS_TAG { $$ = lang_add_vers_depend(nullptr, $1); }
  | verdep VERS_TAG { $$ = lang_add_vers_depend($1, $2); }
  ;

vers_tag:
    %empty { $$ = lang_new_vers_node(nullptr, nullptr); }
  | vers_defns ';' { $$ = lang_new_vers_node($1, nullptr); }
  | GLOBAL ':' vers_defns ';' { $$ = lang_new_vers_node($3, nullptr); }
  | LOCAL ':' vers_defns ';' { $$ = lang_new_vers_node(nullptr, $3); }
  | GLOBAL ':' vers_defns ';' LOCAL ':' vers_defns ';' { $$ = lang_new_vers_node($3, $7); }
  ;

vers_defns:
    VERS_IDENTIFIER { $$ = lang_new_vers_pattern(nullptr, $1, tarqgram_vers_current_lang, false); }
  | NAME { $$ = lang_new_vers_pattern(nullptr, $1, tarqgram_vers_current_lang, true); }
  | vers_defns ';' VERS_IDENTIFIER { $$ = lang_new_vers_pattern($1, $3, tarqgram_vers_current_lang, false); }
  | vers_defns ';' NAME { $$ = lang_new_vers_pattern($1, $3, tarqgram_vers_current_lang, true); }
  | vers_defns ';' EXTERN NAME '{'
    {
      $<cname>$ = tarqgram_vers_current_lang;
      tarqgram_vers_current_lang = $4;
    }
    vers_defns opt_semicolon '}'
    {
      olib_elf_version_expr *pat = $7;
      while (pat->next != nullptr)
        pat = pat->next;
      pat->next = $1;
      $$ = $7;
      tarqgram_vers_current_lang = $<cname>6;
    }
  | EXTERN NAME '{'
    {
      $<cname>$ = tarqgram_vers_current_lang;
      tarqgram_vers_current_lang = $2;
    }
    vers_defns opt_semicolon '}'
    {
      $$ = $5;
      tarqgram_vers_current_lang = $<cname>4;
    }
  | GLOBAL { $$ = lang_new_vers_pattern(nullptr, "global", tarqgram_vers_current_lang, false); }
  | vers_defns ';' GLOBAL { $$ = lang_new_vers_pattern($1, "global", tarqgram_vers_current_lang, false); }
  | LOCAL { $$ = lang_new_vers_pattern(nullptr, "local", tarqgram_vers_current_lang, false); }
  | vers_defns ';' LOCAL { $$ = lang_new_vers_pattern($1, "local", tarqgram_vers_current_lang, false); }
  | EXTERN { $$ = lang_new_vers_pattern(nullptr, "extern", tarqgram_vers_current_lang, false); }
  | vers_defns ';' EXTERN { $$ = lang_new_vers_pattern($1, "extern", tarqgram_vers_current_lang, false); }
  ;

opt_semicolon:
    %empty
  | ';'
  ;

%%

void yyerror(const char *message) {
  if (tarqfile_assumed_script)
    einfo("%P:%s: file format not recognized; treating as linker script\n", tarqlex_filename());
  if (error_index > 0 && error_index < ERROR_NAME_MAX)
    einfo("%F%P:%pS: %s in %s\n", nullptr, message, error_names[error_index - 1]);
  else
    einfo("%F%P:%pS: %s\n", nullptr, message);
}
