// Linker script expressions: the tree nodes, their builders (which fold
// constant sub-trees at once), the evaluator with its phase-dependent rules,
// symbol definition by assignment and the conversions the statement builders
// and the link process need.
//
// Most script expressions depend on section addresses and sizes that are
// only known once the output has been sized, so they are kept as trees and
// evaluated again in every pass of the link. `expld` carries the state of one
// evaluation: the phase of the link, the location counter and the result.
// Operator codes are the grammar's token codes (tarq/tarqgram.h) or, for
// one-character operators, the character itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "olib/olib.h"
#include "tarq/tarqgram.h"  // generated: token codes, also the operator codes

union lang_statement_union;

enum exp_tree_class : uint32_t {
  etree_binary = 0,
  etree_trinary = 1,
  etree_unary = 2,
  etree_name = 3,
  etree_assign = 4,
  etree_provide = 5,
  etree_provided = 6,
  etree_value = 7,
  etree_assert = 8,
  etree_rel = 9,
};

// Head shared by every node: where it was written (for %pS) and its class.
struct exp_node_head {
  int code;               // token code, or the character of a 1-char operator
  uint32_t lineno;
  const char *filename;
  exp_tree_class node_class;
  uint32_t depth;         // operator nodes on the longest path below, this one included
};

union exp_tree {
  exp_node_head type;
  struct {
    exp_node_head type;
    exp_tree *lhs;
    exp_tree *rhs;
  } binary;
  struct {
    exp_node_head type;
    exp_tree *cond;
    exp_tree *lhs;
    exp_tree *rhs;
  } trinary;
  struct {
    exp_node_head type;
    exp_tree *child;
  } unary;
  struct {
    exp_node_head type;
    const char *name;
  } name;
  struct {  // assign, provide and provided nodes
    exp_node_head type;
    const char *dst;
    exp_tree *src;
    bool hidden;
  } assign;
  struct {
    exp_node_head type;
    uint64_t value;
    char *str;  // hexadecimal digits of a 0x literal, or null
  } value;
  struct {
    exp_node_head type;
    exp_tree *child;
    const char *message;
  } assert_s;
  struct {
    exp_node_head type;
    olib_section *section;
    uint64_t offset;
  } rel;
};

// Phases of the link; only `lang_fixed_phase_enum` is set by the map file.
enum lang_phase_type : uint32_t {
  lang_first_phase_enum = 0,
  lang_mark_phase_enum = 1,
  lang_allocating_phase_enum = 2,
  lang_assigning_phase_enum = 3,
  lang_final_phase_enum = 4,
  lang_fixed_phase_enum = 5,
};

enum exp_dataseg_phase : uint32_t {
  exp_seg_none = 0,
  exp_seg_align_seen = 1,
  exp_seg_relro_seen = 2,
  exp_seg_end_seen = 3,
  exp_seg_relro_adjust = 4,
  exp_seg_adjust = 5,
  exp_seg_done = 6,
};

enum exp_dataseg_relro : uint32_t {
  exp_seg_relro_none = 0,
  exp_seg_relro_start = 1,
  exp_seg_relro_end = 2,
};

struct exp_data_seg {
  exp_dataseg_phase phase;
  uint64_t base;
  uint64_t relro_offset;
  uint64_t relro_end;
  uint64_t end;
  uint64_t pagesize;
  uint64_t maxpagesize;
  exp_dataseg_relro relro;
  lang_statement_union *relro_start_stat;
  lang_statement_union *relro_end_stat;
};

struct exp_result {
  uint64_t value;
  char *str;               // digit string of a 0x literal, passed on
  olib_section *section;   // null for a plain number
  bool valid_p;
};

struct exp_fold_control {
  lang_phase_type phase;
  bool assigning_to_dot;
  bool rel_from_abs;       // derived from "." etc. and not made absolute since
  const char *assign_name; // destination of the assignment being evaluated
  struct olib_link_hash_entry *assign_src;  // single source symbol, or the marker
  exp_result result;
  uint64_t dot;
  uint64_t *dotp;
  olib_section *section;
  exp_data_seg dataseg;
};

extern exp_fold_control expld;

// A fill pattern: `size` bytes in output order.
struct fill_type {
  size_t size;
  unsigned char data[1];
};

// Builders; every node comes from the statement pool and lives for the link.
exp_tree *exp_intop(uint64_t value);
exp_tree *exp_bigintop(uint64_t value, char *digits);
exp_tree *exp_relop(olib_section *section, uint64_t offset);
exp_tree *exp_binop(int code, exp_tree *lhs, exp_tree *rhs);
exp_tree *exp_unop(int code, exp_tree *child);
exp_tree *exp_trinop(int code, exp_tree *cond, exp_tree *lhs, exp_tree *rhs);
exp_tree *exp_nameop(int code, const char *name);
exp_tree *exp_assign(const char *dst, exp_tree *src, bool hidden);
exp_tree *exp_defsym(const char *dst, exp_tree *src);
exp_tree *exp_provide(const char *dst, exp_tree *src, bool hidden);
exp_tree *exp_assert(exp_tree *exp, const char *message);

// Evaluation.
void exp_fold_tree(exp_tree *tree, olib_section *current_section, uint64_t *dotp);
void exp_fold_tree_no_dot(exp_tree *tree);
void exp_fold_tree_1(exp_tree *tree);

// Conversions.
uint64_t exp_get_vma(exp_tree *tree, uint64_t def, const char *name);
int exp_get_power(exp_tree *tree, const char *name);
uint64_t exp_get_abs_int(exp_tree *tree, uint64_t def, const char *name);
fill_type *exp_get_fill(exp_tree *tree, fill_type *def, const char *name);

// Map-file output.
void exp_print_tree(exp_tree *tree);
void exp_print_token(int code, int infix_p);

// The output section the location counter belongs to (sizing keeps it).
olib_section *section_for_dot(void);

void tarqexp_init(void);
void tarqexp_finalize_syms(void);
void tarqexp_finish(void);
