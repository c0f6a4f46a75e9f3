// Symbols and the symbol table: full symbols (`asm_symbol`, carrying a
// library symbol and a value expression, chained in creation order) and mini
// local symbols (`asm_local_symbol`, for local-label names, converted into
// full symbols only when something needs more than section, frag and value).
// Both begin with the same flags word; bit 0 tells them apart.
#pragma once

#include <cstddef>

#include "kiv/as.h"
#include "kiv/expr.h"
#include "kiv/config/obj-elf.h"

enum : uint32_t {
  SYMF_LOCAL = 1u << 0,
  SYMF_WRITTEN = 1u << 1,
  SYMF_RESOLVED = 1u << 2,
  SYMF_RESOLVING = 1u << 3,
  SYMF_USED_IN_RELOC = 1u << 4,
  SYMF_USED = 1u << 5,
  SYMF_VOLATILE = 1u << 6,
  SYMF_FORWARD_REF = 1u << 7,
  SYMF_MRI_COMMON = 1u << 8,
  SYMF_WEAKREFR = 1u << 9,
  SYMF_WEAKREFD = 1u << 10,
  // The record is followed by an `asm_symbol_origin` (expression symbols).
  SYMF_ORIGIN = 1u << 11,
};

struct olib_symbol;

// The target word sits beside the flags so that neither leaves a hole:
// hundreds of thousands of these are alive at once.
// The target word sits beside the flags so that neither leaves a hole:
// hundreds of thousands of these are alive at once.
struct asm_symbol {
  uint32_t flags;
  uint32_t tc;
  olib_symbol* bsym;
  asm_expression value;
  asm_symbol* next;
  asm_symbol* previous;
  asm_frag* frag;
  elf_obj_sy obj;
};

// Mini symbols are their own entries in the table of local names: the
// hash of the name sits beside the flags and the bucket chain runs through
// `next_in_table`, which comes last so that a mini symbol that never enters
// the table (a temporary label) is made without it.
struct asm_local_symbol {
  uint32_t flags;
  uint32_t hash;
  olib_section* section;
  const char* name;
  union {
    asm_frag* frag;
    asm_symbol* symbol;
  } u;
  valueT value;
  asm_local_symbol* next_in_table;
};
static_assert(sizeof(asm_local_symbol) == 48);
static_assert(offsetof(asm_local_symbol, next_in_table) == 40);

extern asm_symbol* symbol_rootP;
extern asm_symbol* symbol_lastP;
extern asm_symbol abs_symbol;
extern asm_symbol dot_symbol;
extern int finalize_syms;
extern int symbol_table_frozen;
extern obstack notes;

void symbol_begin();
void dot_symbol_init();
asm_symbol* symbol_create(const char* name, olib_section* section, valueT value, asm_frag* frag);
// Where an expression symbol was made, kept right behind its record: messages
// about it find the position without a side table, and the hundreds of
// thousands of expression symbols of debug-heavy input pay 16 bytes each.
struct asm_symbol_origin {
  const char* file;
  unsigned line;
};
asm_symbol* symbol_create_with_origin(const char* name, olib_section* section, valueT value,
                                      asm_frag* frag, const asm_symbol_origin& origin);
const asm_symbol_origin* symbol_origin(const asm_symbol* symbol);
asm_symbol* symbol_new(const char* name, olib_section* section, valueT value, asm_frag* frag);
asm_symbol* symbol_make(const char* name);
asm_symbol* symbol_temp_new(olib_section* section, valueT value, asm_frag* frag);
asm_symbol* symbol_temp_new_now();
asm_symbol* symbol_temp_new_now_octets();
asm_symbol* symbol_temp_make();
// A temporary label that only marks a place (FRAG and the offset VALUE in
// it, in SECTION): a mini symbol, in no table and on no chain, which never
// reaches the symbol table.  It resolves like any mini symbol: when a
// fix-up, an expression or a frag asks for its value.  In a section where
// temp_label_needs_symbol holds it is a full temporary symbol instead.
asm_symbol* symbol_temp_label(olib_section* section, valueT value, asm_frag* frag);
// Whether a reference to a label in SECTION can stay a relocation against
// the label itself (thread-local sections; mergeable ones, where the
// reference has an addend): such a label goes into the symbol table where
// it stands on the symbol chain, so it must be put there when it is made.
bool temp_label_needs_symbol(const olib_section* section);
asm_symbol* local_symbol_make(const char* name, olib_section* section, valueT value, asm_frag* frag);
asm_symbol* symbol_clone(asm_symbol* symbol, int replace);
// Whether SYMBOL is a local label defined in FRAG and still a mini symbol;
// its offset in the frag then goes to *VALUE.
bool local_label_in_frag(asm_symbol* symbol, const asm_frag* frag, valueT* value);
// Whether SYMBOL was made as a mini symbol and has become a full one since.
bool symbol_converted_local_p(asm_symbol* symbol);
asm_symbol* symbol_clone_if_forward_ref(asm_symbol* symbol, int is_forward);
void symbol_table_insert(asm_symbol* symbol);
asm_symbol* symbol_find_exact_noref(const char* name, int noref);
asm_symbol* symbol_find_exact(const char* name);
asm_symbol* symbol_find_noref(const char* name, int noref);
asm_symbol* symbol_find(const char* name);
asm_symbol* symbol_find_or_make(const char* name);
void symbol_forget_since(asm_symbol* mark);
asm_symbol* colon(const char* name);

void symbol_append(asm_symbol* add, asm_symbol* target, asm_symbol** root, asm_symbol** last);
void symbol_insert(asm_symbol* add, asm_symbol* target, asm_symbol** root, asm_symbol** last);
void symbol_remove(asm_symbol* symbol, asm_symbol** root, asm_symbol** last);
void symbol_clear_list_pointers(asm_symbol* symbol);
asm_symbol* symbol_next(asm_symbol* symbol);
asm_symbol* symbol_previous(asm_symbol* symbol);
int symbol_on_chain(asm_symbol* symbol, asm_symbol* root, asm_symbol* last);
void verify_symbol_chain(asm_symbol* root, asm_symbol* last);

const char* S_GET_NAME(asm_symbol* symbol);
olib_section* S_GET_SEGMENT(asm_symbol* symbol);
valueT S_GET_VALUE(asm_symbol* symbol);
int S_IS_DEFINED(asm_symbol* symbol);
int S_IS_COMMON(asm_symbol* symbol);
int S_IS_EXTERNAL(asm_symbol* symbol);
int S_IS_WEAK(asm_symbol* symbol);
int S_IS_WEAKREFR(asm_symbol* symbol);
int S_IS_WEAKREFD(asm_symbol* symbol);
int S_IS_VOLATILE(asm_symbol* symbol);
int S_IS_FORWARD_REF(asm_symbol* symbol);
int S_IS_FUNCTION(asm_symbol* symbol);
int S_IS_DEBUG(asm_symbol* symbol);
int S_IS_STABD(asm_symbol* symbol);
int S_IS_LOCAL(asm_symbol* symbol);
int S_CAN_BE_REDEFINED(asm_symbol* symbol);
int S_FORCE_RELOC(asm_symbol* symbol, int strict);
int symbol_used_p(asm_symbol* symbol);
int symbol_used_in_reloc_p(asm_symbol* symbol);
int symbol_mri_common_p(asm_symbol* symbol);
int symbol_written_p(asm_symbol* symbol);
int symbol_resolved_p(asm_symbol* symbol);
int symbol_section_p(asm_symbol* symbol);
int symbol_equated_p(asm_symbol* symbol);
int symbol_equated_reloc_p(asm_symbol* symbol);
int symbol_constant_p(asm_symbol* symbol);
int symbol_shadow_p(asm_symbol* symbol);
asm_frag* symbol_get_frag(asm_symbol* symbol);
offsetT* symbol_X_add_number(asm_symbol* symbol);
asm_symbol* symbol_symbolS(asm_symbol* symbol);
int symbol_same_p(asm_symbol* a, asm_symbol* b);

void S_SET_NAME(asm_symbol* symbol, const char* name);
void S_SET_SEGMENT(asm_symbol* symbol, olib_section* section);
void S_SET_VALUE(asm_symbol* symbol, valueT value);
void symbol_set_value_expression(asm_symbol* symbol, const asm_expression* expression);
void symbol_set_value_now(asm_symbol* symbol);
void symbol_set_frag(asm_symbol* symbol, asm_frag* frag);
asm_expression* symbol_get_value_expression(asm_symbol* symbol);
void S_SET_EXTERNAL(asm_symbol* symbol);
void S_CLEAR_EXTERNAL(asm_symbol* symbol);
void S_SET_WEAK(asm_symbol* symbol);
void S_SET_WEAKREFR(asm_symbol* symbol);
void S_CLEAR_WEAKREFR(asm_symbol* symbol);
void S_SET_WEAKREFD(asm_symbol* symbol);
void S_CLEAR_WEAKREFD(asm_symbol* symbol);
void S_SET_THREAD_LOCAL(asm_symbol* symbol);
void S_SET_VOLATILE(asm_symbol* symbol);
void S_CLEAR_VOLATILE(asm_symbol* symbol);
void S_SET_FORWARD_REF(asm_symbol* symbol);
void symbol_mark_used(asm_symbol* symbol);
void symbol_clear_used(asm_symbol* symbol);
void symbol_mark_used_in_reloc(asm_symbol* symbol);
void symbol_clear_used_in_reloc(asm_symbol* symbol);
void symbol_mark_mri_common(asm_symbol* symbol);
void symbol_clear_mri_common(asm_symbol* symbol);
void symbol_mark_written(asm_symbol* symbol);
void symbol_clear_written(asm_symbol* symbol);
void symbol_mark_resolved(asm_symbol* symbol);
olib_symbol* symbol_get_olibsym(asm_symbol* symbol);
void symbol_set_olibsym(asm_symbol* symbol, olib_symbol* bsym);
elf_obj_sy* symbol_get_obj(asm_symbol* symbol);
void symbol_set_obj(asm_symbol* symbol, const elf_obj_sy* obj);
uint32_t* symbol_get_tc(asm_symbol* symbol);
void symbol_set_tc(asm_symbol* symbol, const uint32_t* tc);
void copy_symbol_attributes(asm_symbol* dest, asm_symbol* src);
void symbol_print_statistics(FILE* file);
void print_symbol_value(asm_symbol* symbol);
void print_expr(asm_expression* expression);

// Value resolution and numeric local labels.
valueT resolve_symbol_value(asm_symbol* symbol);
// The value EXPRESSION will have once addresses are final, when it is the
// difference of two local labels of one section whose distance is fixed
// already (frag_align_run_distance); false otherwise.
bool local_label_difference_now(const asm_expression* expression, valueT* value);
void resolve_local_symbol_values();
int snapshot_symbol(asm_symbol** symbol, valueT* value, olib_section** section, asm_frag** frag);
void fb_label_instance_inc(long label);
const char* fb_label_name(long label, long augend);
char* decode_local_label_name(char* name);
