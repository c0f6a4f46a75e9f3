// Linker script expressions: building, folding and evaluating trees, and
// defining symbols by assignment.
//
// An expression is evaluated again in every pass of the link; what it can
// know grows with the phase (no symbol or section values in the first
// phase, addresses only once sizing has placed sections). A result is
// either a plain number, or a value relative to a section's start: the
// evaluator keeps values section-relative as long as it can, so that an
// expression such as `end - start` of two symbols of one section is a size
// that does not change when the section moves. Script definitions are
// remembered per pass in `definedness_table`, which lets DEFINED() and a
// self-referencing assignment (x = x + 1) tell a definition made earlier in
// this pass from one left over from an earlier pass.
#include "tarq/tarqexp.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "olib/olib_link.h"
#include "olib/targets.h"
#include "support/xmalloc.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqlex.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

// Builds expression trees and reduces them to a value, a section and a validity flag. The builders
// fold constant operators on the spot and cap the nesting; exp_fold_tree and exp_fold_tree_no_dot
// set the evaluation context in `expld`, and exp_fold_tree_1 then recurses by node class, with
// nested calls overwriting expld.result. The exp_get_ functions turn that result into an integer,
// a power or a fill pattern, falling back to a default when it is invalid. tarqexp_init must run
// before a symbol is assigned, and tarqexp_finalize_syms needs the definedness table before
// tarqexp_finish frees it.
exp_fold_control expld;
olib_hash_table definedness_table;

// Stands for "the source refers to several symbols".
static olib_link_hash_entry several_symbols_marker;
// Only the address is used: fold_symbol_assignment compares against it before it touches a source
// symbol, so the entry itself is never read.
static olib_link_hash_entry *const several_symbols = &several_symbols_marker;

// ---------------------------------------------------------------------------
// Building.

static exp_tree *new_node(exp_tree_class node_class, int code, const exp_tree *position) {
  exp_tree *node = static_cast<exp_tree *>(stat_alloc(sizeof(exp_tree)));
  std::memset(node, 0, sizeof *node);
  node->type.node_class = node_class;
  node->type.code = code;
  // An operator takes the position of its first operand, so a message for an expression spread
  // over lines names the line where it starts. Leaf nodes use the place the lexer has reached.
  if (position != nullptr) {
    node->type.filename = position->type.filename;
    node->type.lineno = position->type.lineno;
  } else {
    node->type.filename = tarqlex_filename();
    node->type.lineno = lineno;
  }
  return node;
}

exp_tree *exp_intop(uint64_t value) { return exp_bigintop(value, nullptr); }

// The digit string is kept by pointer, not copied, and has to live as long as the tree;
// exp_get_fill derives the width of a fill pattern from it.
exp_tree *exp_bigintop(uint64_t value, char *digits) {
  exp_tree *node = new_node(etree_value, INT, nullptr);
  node->value.value = value;
  node->value.str = digits;
  return node;
}

exp_tree *exp_relop(olib_section *section, uint64_t offset) {
  exp_tree *node = new_node(etree_rel, REL, nullptr);
  node->rel.section = section;
  node->rel.offset = offset;
  return node;
}

// Replaces a node whose operands are all constants by its value.
static void exp_value_fold(exp_tree *tree) {
  // Folding goes through the shared `expld` and resets its dot, section and result, so no tree may
  // be built in the middle of an evaluation. When the result is not valid the operator node stays
  // and is evaluated again later. A folded node has no digit string, which makes a computed fill
  // four bytes wide.
  exp_fold_tree_no_dot(tree);
  if (expld.result.valid_p) {
    tree->type.code = INT;
    tree->type.node_class = etree_value;
    tree->value.value = expld.result.value;
    tree->value.str = nullptr;
  }
}

static bool is_value_node(const exp_tree *tree) {
  return tree != nullptr && tree->type.node_class == etree_value;
}

// Every walk over an expression recurses once per level, and a chain of a
// left-associative operator (a + a + a ...) grows the tree one level per
// term without deepening the parser's stack: past this depth a script is
// refused rather than overflow the stack of a later walk.
enum { MAX_EXP_DEPTH = 1000 };

static void set_depth(exp_tree *node, std::initializer_list<const exp_tree *> operands) {
  uint32_t below = 0;
  // Constant operands count as depth 0, since a folded node keeps the depth it had as an operator.
  // With symbols x, y and z, x + y has depth 1 and x + y + z depth 2; the 1001st nested operator
  // is refused.
  for (const exp_tree *t : operands)
    if (t != nullptr && t->type.node_class != etree_value) below = std::max(below, t->type.depth);
  node->type.depth = below + 1;
  if (node->type.depth > MAX_EXP_DEPTH) einfo("%F%P:%pS: expression nested too deeply\n", node);
}

exp_tree *exp_binop(int code, exp_tree *lhs, exp_tree *rhs) {
  exp_tree *node = new_node(etree_binary, code, lhs);
  node->binary.lhs = lhs;
  node->binary.rhs = rhs;
  set_depth(node, {lhs, rhs});
  // The DATA_SEGMENT operators depend on dot and on the state in expld.dataseg, so they must wait
  // for a real pass. SEGMENT_START is not folded here either, because its right operand is a name.
  if (is_value_node(lhs) && is_value_node(rhs) && code != ALIGN_K && code != DATA_SEGMENT_ALIGN &&
      code != DATA_SEGMENT_RELRO_END)
    exp_value_fold(node);
  return node;
}

exp_tree *exp_unop(int code, exp_tree *child) {
  exp_tree *node = new_node(etree_unary, code, child);
  node->unary.child = child;
  set_depth(node, {child});
  // ALIGN and NEXT read dot, ABSOLUTE changes the section rather than the number, and
  // DATA_SEGMENT_END advances the data segment state; a folded constant would lose all of that.
  if (is_value_node(child) && code != ALIGN_K && code != ABSOLUTE && code != NEXT && code != DATA_SEGMENT_END)
    exp_value_fold(node);
  return node;
}

exp_tree *exp_trinop(int code, exp_tree *cond, exp_tree *lhs, exp_tree *rhs) {
  exp_tree *node = new_node(etree_trinary, code, cond);
  node->trinary.cond = cond;
  node->trinary.lhs = lhs;
  node->trinary.rhs = rhs;
  set_depth(node, {cond, lhs, rhs});
  if (is_value_node(cond) && is_value_node(lhs) && is_value_node(rhs))
    exp_value_fold(node);
  return node;
}

exp_tree *exp_nameop(int code, const char *name) {
  exp_tree *node = new_node(etree_name, code, nullptr);
  node->name.name = name;
  return node;
}

static exp_tree *exp_assop(const char *dst, exp_tree *src, exp_tree_class node_class, bool hidden) {
  exp_tree *node = new_node(node_class, '=', src);
  node->assign.dst = dst;
  node->assign.src = src;
  node->assign.hidden = hidden;
  return node;
}

exp_tree *exp_assign(const char *dst, exp_tree *src, bool hidden) {
  return exp_assop(dst, src, etree_assign, hidden);
}

exp_tree *exp_defsym(const char *dst, exp_tree *src) { return exp_assop(dst, src, etree_assign, false); }

exp_tree *exp_provide(const char *dst, exp_tree *src, bool hidden) {
  return exp_assop(dst, src, etree_provide, hidden);
}

exp_tree *exp_assert(exp_tree *exp, const char *message) {
  exp_tree *node = new_node(etree_assert, '!', exp);
  node->assert_s.child = exp;
  node->assert_s.message = message;
  return node;
}

// ---------------------------------------------------------------------------
// Results.

static olib_section *current_or_abs_section(void) {
  return expld.section != nullptr ? expld.section : olib_abs_section_ptr;
}

static void new_number(uint64_t value) {
  // A null section marks a pure number. fold_binary lets it take the section of the other operand,
  // and fold_symbol_assignment gives it the current section; a value from new_abs gets neither.
  expld.result.value = value;
  expld.result.str = nullptr;
  expld.result.section = nullptr;
  expld.result.valid_p = true;
}

static void new_abs(uint64_t value) {
  expld.result.value = value;
  expld.result.str = nullptr;
  expld.result.section = olib_abs_section_ptr;
  expld.result.valid_p = true;
}

static void new_rel(uint64_t value, olib_section *section) {
  expld.result.value = value;
  expld.result.str = nullptr;
  expld.result.section = section;
  expld.result.valid_p = true;
}

// A value computed from an absolute address but kept relative to the
// section being evaluated in, so that it follows the section.
static void new_rel_from_abs(uint64_t value) {
  // With the section at 0x1000, an address of 0x1010 is stored as 0x10. The flag tells
  // update_definedness that the value came from an address and may have to be tied to a section
  // after the last pass.
  olib_section *section = current_or_abs_section();
  expld.rel_from_abs = true;
  expld.result.valid_p = true;
  expld.result.value = value - section->vma;
  expld.result.str = nullptr;
  expld.result.section = section;
}

static void make_abs(void) {
  // A value of 0x10 in a section at 0x1000 becomes 0x1010; a pure number keeps its value. Clearing
  // the flag keeps tarqexp_finalize_syms from tying the symbol in x = ABSOLUTE(.) back to a
  // section.
  if (expld.result.section != nullptr)
    expld.result.value += expld.result.section->vma;
  expld.result.section = olib_abs_section_ptr;
  expld.rel_from_abs = false;
}

static void invalid_result(void) { std::memset(&expld.result, 0, sizeof expld.result); }

static uint64_t align_n(uint64_t value, uint64_t align) {
  // Alignments 0 and 1 change nothing, which also keeps 0 away from the division. Others need not
  // be powers of two: 10 aligned to 6 is 15 / 6 * 6 = 12.
  if (align <= 1)
    return value;
  return (value + align - 1) / align * align;
}

// ---------------------------------------------------------------------------
// Symbols.

static olib_link_hash_entry *wrapped_lookup(const char *name, bool create) {
  // Without a symbol table the answer is null, which fold_name accepts in the first phase.
  // fold_name looks names up through the wrapping variant, while assignments use plain_lookup for
  // their destination, so one name may lead the two to different entries.
  if (link_info.hash == nullptr)
    return nullptr;
  return olib_wrapped_link_hash_lookup(link_info.output, &link_info, name, create, false, true);
}

static olib_link_hash_entry *plain_lookup(const char *name, bool create) {
  if (link_info.hash == nullptr)
    return nullptr;
  return olib_link_hash_lookup(link_info.hash, name, create, false, true);
}

static bool is_defined(const olib_link_hash_entry *h) {
  return h->type == olib_link_hash_defined || h->type == olib_link_hash_defweak;
}

static lang_definedness_hash_entry *symbol_defined(const char *name) {
  if (definedness_table.table == nullptr)
    return nullptr;
  return reinterpret_cast<lang_definedness_hash_entry *>(olib_hash_lookup(&definedness_table, name, false, false));
}

static bool defined_this_pass(const lang_definedness_hash_entry *def) {
  // The stored pass number is cut to 8 bits by update_definedness, so the counter has to be cut
  // the same way: in pass 257 both are 1.
  return def->iteration == (static_cast<unsigned>(lang_statement_iteration) & 255);
}

static olib_hash_entry *definedness_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *name) {
  auto *ret = reinterpret_cast<lang_definedness_hash_entry *>(entry);
  // The hash table may pass in storage that a derived entry type has allocated already; only a
  // null entry is allocated here. The casts rely on `root` being the first member.
  if (ret == nullptr)
    ret = static_cast<lang_definedness_hash_entry *>(olib_hash_allocate(table, sizeof *ret));
  if (ret == nullptr)
    einfo("%F%P: olib_hash_allocate failed creating symbol %s\n", name);
  ret = reinterpret_cast<lang_definedness_hash_entry *>(olib_hash_newfunc(&ret->root, table, name));
  if (ret == nullptr)
    einfo("%F%P: olib_hash_allocate failed creating symbol %s\n", name);
  ret->final_sec = olib_abs_section_ptr;
  ret->iteration = 0;
  ret->by_object = 0;
  return &ret->root;
}

// Records that a script assigned the symbol in this pass.
static void update_definedness(const char *name, olib_link_hash_entry *h) {
  auto *def = reinterpret_cast<lang_definedness_hash_entry *>(olib_hash_lookup(&definedness_table, name, true, false));
  if (def == nullptr)
    einfo("%F%P: olib_hash_lookup failed creating symbol %s\n", name);
  // This reads the symbol as it was before the assignment, so the call has to come before
  // fold_symbol_assignment sets ldscript_def. Once set, by_object is not cleared again, and
  // DEFINED() keeps answering 1 for a symbol that an object file supplied.
  if ((is_defined(h) || h->type == olib_link_hash_common) && !h->ldscript_def)
    def->by_object = 1;
  def->iteration = static_cast<unsigned>(lang_statement_iteration) & 255;
  def->final_sec = olib_abs_section_ptr;
  // In the final pass an absolute result that stems from an address is noted with the section dot
  // belongs to; the symbol itself is changed only later, by tarqexp_finalize_syms.
  if (expld.phase == lang_final_phase_enum && expld.rel_from_abs &&
      expld.result.section == olib_abs_section_ptr)
    def->final_sec = section_for_dot();
}

// ---------------------------------------------------------------------------
// Evaluation by node class.

// The output section a name operator (ADDR, LOADADDR, SIZEOF, ALIGNOF)
// refers to; a missing one is fatal once addresses are final.
static lang_output_section_statement *referenced_output_section(const exp_tree *tree, const char *name) {
  lang_output_section_statement *os = lang_output_section_statement_lookup(name, 0, false);
  if (os == nullptr && expld.phase == lang_final_phase_enum)
    einfo("%F%P:%pS: undefined section `%s' referenced in expression\n", tree, name);
  return os;
}

static void fold_name(exp_tree *tree) {
  const char *name = tree->name.name;
  invalid_result();

  switch (tree->type.code) {
    case SIZEOF_HEADERS:
      link_info.headers_size_used = true;
      if (expld.phase == lang_first_phase_enum)
        break;
      if (expld.phase == lang_mark_phase_enum || link_info.output == nullptr) {
        new_number(0);
      } else {
        int size = link_info.output->target->sizeof_headers(link_info.output, &link_info);
        unsigned opb = olib_octets_per_byte(link_info.output, nullptr);
        new_number(static_cast<uint64_t>(static_cast<int64_t>(size)) / (opb != 0 ? opb : 1));
      }
      break;

    case DEFINED: {
      olib_link_hash_entry *h = wrapped_lookup(name, false);
      bool defined = false;
      if (h != nullptr && (is_defined(h) || h->type == olib_link_hash_common)) {
        lang_definedness_hash_entry *def = nullptr;
        // A script definition left from an earlier pass does not count. In x = DEFINED(x) ? x : 5
        // the second pass finds x in the symbol table, but its record carries the first pass, so
        // the answer is 0 and x gets 5 again. A definition from an object file counts in any pass,
        // as does one without a record.
        defined = !h->ldscript_def || (def = symbol_defined(name)) == nullptr || def->by_object ||
                  defined_this_pass(def);
      }
      new_number(defined ? 1 : 0);
      break;
    }

    case NAME: {
      if (name[0] == '.' && name[1] == '\0') {
        new_rel_from_abs(expld.dot);
        break;
      }
      olib_link_hash_entry *h = wrapped_lookup(name, true);
      if (h == nullptr) {
        if (expld.phase != lang_first_phase_enum)
          einfo("%F%P: olib_link_hash_lookup failed: %E\n");
      } else if (is_defined(h)) {
        olib_section *section = h->u.def.section;
        olib_section *output_section = section->output_section;
        if (output_section == nullptr) {
          if (expld.phase <= lang_mark_phase_enum)
            new_rel(h->u.def.value, section);
          else
            einfo("%X%P:%pS: unresolvable symbol `%s' referenced in expression\n", tree, h->root.string);
        } else if (olib_is_abs_section(output_section) &&
                   (!olib_is_abs_section(current_or_abs_section()) || config.sane_expr)) {
          // An absolute symbol used inside an output section counts as a pure number, so it takes
          // on the section of whatever it is combined with.
          new_number(h->u.def.value + section->output_offset);
        } else {
          // Moves the value from input-section to output-section terms: 0x10 in an input section
          // placed at offset 0x200 is 0x210.
          new_rel(h->u.def.value + section->output_offset, output_section);
        }
      } else if (expld.phase == lang_final_phase_enum ||
                 (expld.phase != lang_mark_phase_enum && expld.assigning_to_dot)) {
        // The final phase needs a value for every name. An assignment to dot needs one earlier,
        // because addresses follow from it; the mark phase is exempt.
        einfo("%F%P:%pS: undefined symbol `%s' referenced in expression\n", tree, name);
      } else if (h->type == olib_link_hash_new) {
        h->type = olib_link_hash_undefined;
        h->u.undef.obj = nullptr;
        // A null `next` alone does not prove that the entry is off the undefined list, since the
        // last entry has one too; the tail test prevents adding it twice.
        if (h->u.undef.next == nullptr && h != link_info.hash->undefs_tail)
          olib_link_add_undef(link_info.hash, h);
      }

      // The first symbol met is remembered and a further one replaces it by the marker, so x = y
      // can pass on the type of y while x = y + z passes on none.
      expld.assign_src = expld.assign_src == nullptr ? h : several_symbols;

      // A symbol may refer to itself only when this pass already gave it an
      // absolute value.
      if (expld.assign_name != nullptr && std::strcmp(expld.assign_name, name) == 0) {
        lang_definedness_hash_entry *def;
        // Clearing the name makes fold_symbol_assignment skip the store in the earlier phases. For
        // x = 1; x = x + 1; outside output sections the name survives, since x already has its
        // absolute 1 from this pass, and x becomes 2.
        if (!(h != nullptr && is_defined(h) && olib_is_abs_section(h->u.def.section) &&
              (def = symbol_defined(name)) != nullptr && defined_this_pass(def)))
          expld.assign_name = nullptr;
      }
      break;
    }

    case ADDR:
    case LOADADDR: {
      if (expld.phase == lang_first_phase_enum)
        break;
      lang_output_section_statement *os = referenced_output_section(tree, name);
      if (os == nullptr)
        break;
      if (tree->type.code == ADDR) {
        // The address is expressed as offset 0 in the section itself, so it follows the section
        // when that moves. Until processed_vma is set the result stays invalid.
        if (os->processed_vma)
          new_rel(0, os->olib_section);
      } else if (os->processed_lma) {
        if (os->load_base == nullptr) {
          new_abs(os->olib_section->lma);
        } else {
          exp_fold_tree_1(os->load_base);
          if (expld.result.valid_p)
            make_abs();
        }
      }
      break;
    }

    case SIZEOF:
    case ALIGNOF: {
      if (expld.phase == lang_first_phase_enum)
        break;
      lang_output_section_statement *os = referenced_output_section(tree, name);
      if (os == nullptr) {
        new_number(0);
      } else if (os->olib_section == nullptr) {
        new_number(0);
      } else if (tree->type.code == SIZEOF) {
        unsigned opb = link_info.output != nullptr ? olib_octets_per_byte(link_info.output, os->olib_section) : 1;
        new_number(os->olib_section->size / (opb != 0 ? opb : 1));
      } else {
        // A power of 3 gives 8. Powers of 64 and above have no 64-bit value and give 0, which also
        // avoids an undefined shift.
        uint32_t power = os->olib_section->alignment_power;
        new_number(power < 64 ? static_cast<uint64_t>(1) << power : 0);
      }
      break;
    }

    case LENGTH:
      new_number(lang_memory_region_lookup(name, false)->length);
      break;

    case ORIGIN:
      new_rel_from_abs(lang_memory_region_lookup(name, false)->origin);
      break;

    case CONSTANT:
      if (std::strcmp(name, "MAXPAGESIZE") == 0)
        new_number(config.maxpagesize);
      else if (std::strcmp(name, "COMMONPAGESIZE") == 0)
        new_number(config.commonpagesize);
      else
        einfo("%F%P:%pS: unknown constant `%s' referenced in expression\n", tree, name);
      break;

    default:
      FAIL();
  }
}

static void fold_unary(exp_tree *tree) {
  exp_fold_tree_1(tree->unary.child);
  if (!expld.result.valid_p)
    return;
  // An operator's result no longer has the width of a literal, so exp_get_fill must not see the
  // old digits.
  expld.result.str = nullptr;
  switch (tree->type.code) {
    case ALIGN_K:
      // With dot at 0x1003, ALIGN(16) gives 0x1010, stored as 0x10 in a section at 0x1000. The
      // first phase has no usable dot, so the result is invalid there.
      if (expld.phase != lang_first_phase_enum)
        new_rel_from_abs(align_n(expld.dot, expld.result.value));
      else
        expld.result.valid_p = false;
      break;
    case ABSOLUTE:
      make_abs();
      break;
    case LOG2CEIL: {
      // For 5 the builtin counts 61 leading zeros in 4, and 64 - 61 gives 3. Values 0 and 1 are
      // split off because the builtin is undefined for 0.
      uint64_t value = expld.result.value;
      new_number(value <= 1 ? 0 : 64 - static_cast<uint64_t>(__builtin_clzll(value - 1)));
      break;
    }
    case '~':
      expld.result.value = ~expld.result.value;
      break;
    case '!':
      expld.result.value = expld.result.value == 0 ? 1 : 0;
      break;
    case '-':
      expld.result.value = -expld.result.value;
      break;
    case NEXT:
      if (expld.phase != lang_first_phase_enum) {
        make_abs();
        expld.result.value = align_n(expld.dot, expld.result.value);
      } else {
        expld.result.valid_p = false;
      }
      break;
    case DATA_SEGMENT_END:
      // Only meaningful outside output sections. The first use after DATA_SEGMENT_ALIGN records
      // the segment end; a second one that finds exp_seg_end_seen is invalid, while in the
      // adjusting and done phases the value passes through unrecorded.
      if (expld.phase == lang_first_phase_enum || !olib_is_abs_section(current_or_abs_section())) {
        expld.result.valid_p = false;
      } else if (expld.dataseg.phase == exp_seg_align_seen || expld.dataseg.phase == exp_seg_relro_seen) {
        expld.dataseg.phase = exp_seg_end_seen;
        expld.dataseg.end = expld.result.value;
      } else if (expld.dataseg.phase == exp_seg_done || expld.dataseg.phase == exp_seg_adjust ||
                 expld.dataseg.phase == exp_seg_relro_adjust) {
        // The value stands.
      } else {
        expld.result.valid_p = false;
      }
      break;
    default:
      FAIL();
  }
}

// A result computed from L and R has no section when L is in R's section:
// two symbols of one section subtract to a plain number.
static void arith_result_section(const exp_result *lhs) {
  // Works on the sections as fold_binary has merged them. Offsets 0x30 and 0x10 of one section
  // subtract to 0x20 without a section; outside output sections, unless sane_expr is set, the
  // result is absolute instead.
  if (lhs->section == expld.result.section) {
    if (olib_is_abs_section(current_or_abs_section()) && !config.sane_expr)
      expld.result.section = olib_abs_section_ptr;
    else
      expld.result.section = nullptr;
  }
}

static void fold_segment_start(exp_tree *tree) {
  if (!expld.result.valid_p)
    return;
  uint64_t value = expld.result.value;
  const char *segment_name = tree->binary.rhs->name.name;
  for (segment_type *seg = segments; seg != nullptr; seg = seg->next)
    if (std::strcmp(seg->name, segment_name) == 0) {
      // The expression may be evaluated in every pass; the `used` flag keeps the warning to the
      // first use.
      if (!seg->used && config.magic_demand_paged && config.maxpagesize != 0 &&
          (seg->value % config.maxpagesize) != 0)
        einfo("%P: warning: address of `%s' isn't multiple of maximum page size\n", segment_name);
      seg->used = true;
      value = seg->value;
      break;
    }
  new_rel_from_abs(value);
}

static void fold_dataseg_align(const exp_result *lhs) {
  expld.dataseg.relro = exp_seg_relro_start;
  if (expld.phase == lang_first_phase_enum || !olib_is_abs_section(current_or_abs_section())) {
    expld.result.valid_p = false;
    return;
  }
  uint64_t maxpage = lhs->value;
  uint64_t commonpage = expld.result.value;
  expld.result.value = align_n(expld.dot, maxpage);
  if (expld.dataseg.phase == exp_seg_relro_adjust) {
    expld.result.value = expld.dataseg.base;
  } else if (expld.dataseg.phase == exp_seg_adjust) {
    // With dot 0x12345, a maximum page of 0x10000 and a common page of 0x1000, the base is 0x20000
    // and the sum 0x13344 masked with 0xf000 adds 0x3000, giving 0x23000. The masks need both
    // sizes to be powers of two.
    if (commonpage < maxpage)
      expld.result.value += (expld.dot + commonpage - 1) & (maxpage - commonpage);
  } else {
    // Keeps dot's offset within the maximum page: with 0x10000 pages 0x12345 moves to 0x22345, so
    // the new address and the old dot agree modulo the page size.
    expld.result.value += expld.dot & (maxpage - 1);
    if (expld.dataseg.phase == exp_seg_done) {
      // Nothing more to record.
    } else if (expld.dataseg.phase == exp_seg_none) {
      // Only the first use records the segment; a second one finds another phase and is invalid.
      expld.dataseg.phase = exp_seg_align_seen;
      expld.dataseg.base = expld.result.value;
      expld.dataseg.pagesize = commonpage;
      expld.dataseg.maxpagesize = maxpage;
      expld.dataseg.relro_end = 0;
    } else {
      expld.result.valid_p = false;
    }
  }
}

static void fold_dataseg_relro_end(const exp_result *lhs) {
  expld.dataseg.relro = exp_seg_relro_end;
  expld.dataseg.relro_offset = expld.result.value;
  if (expld.phase == lang_first_phase_enum || !olib_is_abs_section(current_or_abs_section())) {
    expld.result.valid_p = false;
    return;
  }
  exp_dataseg_phase phase = expld.dataseg.phase;
  if (phase != exp_seg_align_seen && phase != exp_seg_adjust && phase != exp_seg_relro_adjust &&
      phase != exp_seg_done) {
    expld.result.valid_p = false;
    return;
  }
  if (phase == exp_seg_align_seen || phase == exp_seg_relro_adjust)
    expld.dataseg.relro_end = lhs->value + expld.result.value;
  uint64_t pagesize = expld.dataseg.pagesize;
  // When adjusting, an address of 0x23e10 with offset 0x10 makes the relro end 0x23e20. With
  // 0x1000 pages that is raised to 0x24000 and the result becomes 0x23ff0, so address plus offset
  // ends on a page boundary. Otherwise the address is returned as it is.
  if (phase == exp_seg_relro_adjust && pagesize != 0 && expld.dataseg.relro_end % pagesize != 0) {
    expld.dataseg.relro_end = align_n(expld.dataseg.relro_end, pagesize);
    expld.result.value = expld.dataseg.relro_end - expld.result.value;
  } else {
    expld.result.value = lhs->value;
  }
  if (phase == exp_seg_align_seen)
    expld.dataseg.phase = exp_seg_relro_seen;
}

static void fold_binary(exp_tree *tree) {
  exp_fold_tree_1(tree->binary.lhs);
  // Has to be decided before the right operand is folded, since that is just the segment's name
  // and not a value.
  if (tree->type.code == SEGMENT_START) {
    fold_segment_start(tree);
    return;
  }

  // A copy is needed because folding the right operand overwrites expld.result. Both sides are
  // evaluated even when the left is invalid, so && and || do not cut evaluation short and symbols
  // on both sides are noted.
  exp_result lhs = expld.result;
  exp_fold_tree_1(tree->binary.rhs);
  expld.result.valid_p = expld.result.valid_p && lhs.valid_p;
  if (!expld.result.valid_p)
    return;
  expld.result.str = nullptr;

  if (lhs.section != expld.result.section) {
    if (lhs.section != nullptr && expld.result.section != nullptr) {
      // Values of two different sections meet as addresses.
      make_abs();
      lhs.value += lhs.section->vma;
      lhs.section = olib_abs_section_ptr;
    } else if (expld.result.section == nullptr) {
      // A number combined with a section-relative value stays relative.
      expld.result.section = lhs.section;
      // Without this, arith_result_section would see two equal sections and drop the section,
      // turning `start + 4` into a pure number. With the number on the left the sections differ
      // already.
      lhs.section = nullptr;
    }
  }

  uint64_t l = lhs.value;
  uint64_t &r = expld.result.value;
  switch (tree->type.code) {
    case '%':
    case '/': {
      if (r == 0) {
        // The mark phase works with provisional values, where a zero divisor may be temporary; the
        // result is then left at 0.
        if (expld.phase != lang_mark_phase_enum)
          einfo(tree->type.code == '/' ? "%F%P:%pS / by zero\n" : "%F%P:%pS %% by zero\n", tree->binary.rhs);
      } else {
        // Division and remainder are signed, so (0 - 8) / 2 is -4, while the comparisons below,
        // MAX and MIN are unsigned.
        int64_t sl = static_cast<int64_t>(l);
        int64_t sr = static_cast<int64_t>(r);
        // The one quotient that does not fit wraps instead of trapping.
        if (sr == -1)
          r = tree->type.code == '/' ? static_cast<uint64_t>(0) - l : 0;
        else
          r = static_cast<uint64_t>(tree->type.code == '/' ? sl / sr : sl % sr);
      }
      arith_result_section(&lhs);
      break;
    }
    case '*': r = l * r; arith_result_section(&lhs); break;
    case '+': r = l + r; arith_result_section(&lhs); break;
    case '-': r = l - r; arith_result_section(&lhs); break;
    // The count is reduced modulo 64, as C++ leaves wider shifts undefined: 1 << 65 gives 2.
    case LSHIFT: r = l << (r & 63); arith_result_section(&lhs); break;
    case RSHIFT: r = l >> (r & 63); arith_result_section(&lhs); break;
    case '&': r = l & r; arith_result_section(&lhs); break;
    case '^': r = l ^ r; arith_result_section(&lhs); break;
    case '|': r = l | r; arith_result_section(&lhs); break;
    case EQ: new_number(l == r); break;
    case NE: new_number(l != r); break;
    case '<': new_number(l < r); break;
    case '>': new_number(l > r); break;
    case LE: new_number(l <= r); break;
    case GE: new_number(l >= r); break;
    case ANDAND: new_number(l != 0 && r != 0); break;
    case OROR: new_number(l != 0 || r != 0); break;
    case MAX_K:
      if (l > r)
        r = l;
      break;
    case MIN_K:
      if (l < r)
        r = l;
      break;
    case ALIGN_K:
      r = align_n(l, r);
      break;
    case DATA_SEGMENT_ALIGN:
      fold_dataseg_align(&lhs);
      break;
    case DATA_SEGMENT_RELRO_END:
      fold_dataseg_relro_end(&lhs);
      break;
    default:
      FAIL();
  }
}

static void fold_trinary(exp_tree *tree) {
  // Symbols of the condition never count as the source of an assignment.
  olib_link_hash_entry *save = expld.assign_src;
  exp_fold_tree_1(tree->trinary.cond);
  expld.assign_src = save;
  // Only the chosen branch is evaluated, so in DEFINED(x) ? x : 0 an undefined x causes no error.
  // An invalid condition leaves the whole expression invalid.
  if (expld.result.valid_p)
    exp_fold_tree_1(expld.result.value != 0 ? tree->trinary.lhs : tree->trinary.rhs);
}

// The sources an assignment to dot may have without keeping an otherwise
// empty output section alive.
static bool is_dot(const exp_tree *tree) {
  return tree->type.node_class == etree_name && tree->type.code == NAME && std::strcmp(tree->name.name, ".") == 0;
}

static bool is_value(const exp_tree *tree, uint64_t value) {
  return tree->type.node_class == etree_value && tree->value.value == value;
}

static bool is_sym_value(const exp_tree *tree, uint64_t value) {
  if (tree->type.node_class != etree_name || tree->type.code != NAME)
    return false;
  lang_definedness_hash_entry *def = symbol_defined(tree->name.name);
  if (def == nullptr || !defined_this_pass(def))
    return false;
  olib_link_hash_entry *h = plain_lookup(tree->name.name, false);
  return h != nullptr && h->ldscript_def && h->type == olib_link_hash_defined &&
         olib_is_abs_section(h->u.def.section) && h->u.def.value == value;
}

static bool is_dot_ne_0(const exp_tree *tree) {
  return tree->type.node_class == etree_binary && tree->type.code == NE && is_dot(tree->binary.lhs) &&
         is_value(tree->binary.rhs, 0);
}

static bool is_dot_plus_0(const exp_tree *tree) {
  return tree->type.node_class == etree_binary && tree->type.code == '+' && is_dot(tree->binary.lhs) &&
         (is_value(tree->binary.rhs, 0) || is_sym_value(tree->binary.rhs, 0));
}

static bool is_align_conditional(const exp_tree *tree) {
  // Matches ALIGN(. != 0 ? n : 1): in a section that is still empty dot is 0 and the alignment of
  // 1 adds nothing.
  if (tree->type.node_class == etree_unary && tree->type.code == ALIGN_K) {
    const exp_tree *child = tree->unary.child;
    return child->type.node_class == etree_trinary && is_dot_ne_0(child->trinary.cond) &&
           is_value(child->trinary.rhs, 1);
  }
  return false;
}

static void fold_dot_assignment(exp_tree *tree) {
  if (tree->type.node_class != etree_assign)
    einfo("%F%P:%pS can not PROVIDE assignment to location counter\n", tree);
  if (expld.phase == lang_first_phase_enum) {
    invalid_result();
    return;
  }

  // The flag makes fold_name treat an undefined symbol as fatal before the final phase, except
  // while marking.
  expld.assigning_to_dot = true;
  exp_fold_tree_1(tree->assign.src);
  expld.assigning_to_dot = false;

  olib_section *section = current_or_abs_section();
  exp_tree *src = tree->assign.src;
  // An assignment such as . = . + 4 marks the section to be kept even without input. Only a zero
  // result from one of the listed forms leaves the flag alone; a zero from another form, such as a
  // symbol difference, still sets it.
  if (expld.phase == lang_mark_phase_enum && !olib_is_abs_section(section) && !olib_is_und_section(section) &&
      !(expld.result.valid_p && expld.result.value == 0 && src != nullptr &&
        (is_value(src, 0) || is_sym_value(src, 0) || is_dot_plus_0(src) || is_align_conditional(src))))
    section->flags |= SEC_KEEP;

  if (!expld.result.valid_p || olib_is_und_section(section)) {
    if (expld.phase != lang_mark_phase_enum)
      einfo("%F%P:%pS invalid assignment to location counter\n", tree);
  } else if (expld.dotp == nullptr) {
    einfo("%F%P:%pS assignment to location counter invalid outside of SECTIONS\n", tree);
  } else if (expld.phase <= lang_allocating_phase_enum || olib_is_abs_section(section)) {
    // A result without a section is an offset from the current one: . = 0x100 in a section at
    // 0x1000 moves dot to 0x1100. After the allocating phase dot is no longer moved from inside a
    // section.
    uint64_t nextdot = expld.result.value;
    nextdot += expld.result.section != nullptr ? expld.result.section->vma : section->vma;
    if (nextdot < expld.dot && !olib_is_abs_section(section)) {
      einfo("%F%P:%pS cannot move location counter backwards (from %V to %V)\n", tree, expld.dot, nextdot);
    } else {
      expld.dot = nextdot;
      *expld.dotp = nextdot;
    }
  }
}

static void fold_symbol_assignment(exp_tree *tree) {
  const char *dst = tree->assign.dst;
  olib_link_hash_entry *h = nullptr;

  if (tree->type.node_class == etree_provide) {
    // PROVIDE defines only a symbol that is referenced and not defined.
    h = plain_lookup(dst, false);
    // On this early return expld.result still holds whatever an earlier evaluation left, so
    // callers must not read it as the value of the PROVIDE. Symbols marked linker_def may be
    // replaced.
    if (h == nullptr ||
        !(h->type == olib_link_hash_new || h->type == olib_link_hash_undefined ||
          h->type == olib_link_hash_undefweak || h->linker_def))
      return;
  }

  // Tells fold_name which symbol is being assigned; fold_name clears it again when the source
  // refers to that symbol without a current absolute value.
  expld.assign_name = dst;
  expld.assign_src = nullptr;
  exp_fold_tree_1(tree->assign.src);

  if (expld.phase == lang_final_phase_enum || expld.phase == lang_fixed_phase_enum ||
      expld.assign_name != nullptr) {
    // Once defined, the symbol would fail the test above in the next pass. The changed class
    // bypasses that test, so the value is still updated as addresses settle.
    if (tree->type.node_class == etree_provide)
      tree->type.node_class = etree_provided;

    if (h == nullptr) {
      h = plain_lookup(dst, true);
      if (h == nullptr)
        einfo("%F%P:%s: hash creation failed\n", dst);
    }

    bool define = true;
    if (!expld.result.valid_p) {
      // A new symbol gets a provisional value so that other expressions can
      // see it in early passes.
      if (h->type == olib_link_hash_new) {
        new_number(0);
      } else {
        define = false;
      }
    }

    if (define) {
      // A pure number takes the current section, so x = 0x10 inside an output section is an offset
      // from its start.
      if (expld.result.section == nullptr)
        expld.result.section = current_or_abs_section();
      update_definedness(dst, h);
      if (expld.phase == lang_fixed_phase_enum) {
        // The map file asks for the value the symbol has; the assigned name
        // stays recorded so that it prints that value as it is.
        if (h->type == olib_link_hash_defined) {
          expld.result.value = h->u.def.value;
          expld.result.section = h->u.def.section;
        }
        return;
      } else {
        h->type = olib_link_hash_defined;
        h->u.def.value = expld.result.value;
        h->u.def.section = expld.result.section;
        h->linker_def = tree->type.lineno == 0;
        h->ldscript_def = 1;
        h->rel_from_abs = expld.rel_from_abs;
        if (tree->assign.hidden && link_info.output != nullptr)
          link_info.output->target->link_hide_symbol(link_info.output, &link_info, h);
        if (expld.assign_src != nullptr && expld.assign_src != several_symbols) {
          if (link_info.output != nullptr)
            link_info.output->target->copy_link_hash_symbol_type(link_info.output, h, expld.assign_src);
          expld.assign_src->non_ir_ref_regular = true;
        }
      }
    }
  }
  // Left set, the name would make a later, unrelated evaluation look like a self reference.
  expld.assign_name = nullptr;
}

void exp_fold_tree_1(exp_tree *tree) {
  if (tree == nullptr) {
    invalid_result();
    return;
  }

  switch (tree->type.node_class) {
    case etree_value:
      // Outside output sections a literal is an absolute address; inside one it is a pure number
      // that adapts to the other operand. sane_expr makes it a number everywhere.
      if (olib_is_abs_section(current_or_abs_section()) && !config.sane_expr)
        new_abs(tree->value.value);
      else
        new_number(tree->value.value);
      // Must follow the calls above, which clear the string.
      expld.result.str = tree->value.str;
      break;

    case etree_rel:
      if (expld.phase != lang_first_phase_enum) {
        olib_section *section = tree->rel.section;
        new_rel(tree->rel.offset + section->output_offset, section->output_section);
      } else {
        invalid_result();
      }
      break;

    case etree_assert:
      exp_fold_tree_1(tree->assert_s.child);
      // Failure is reported only with final addresses. The test looks at the value alone, so a
      // condition that could not be evaluated and left 0 is reported as well.
      if (expld.phase == lang_final_phase_enum && expld.result.value == 0)
        einfo("%X%P: %s\n", tree->assert_s.message);
      break;

    case etree_unary:
      fold_unary(tree);
      break;

    case etree_binary:
      fold_binary(tree);
      break;

    case etree_trinary:
      fold_trinary(tree);
      break;

    case etree_assign:
    case etree_provide:
    case etree_provided:
      if (tree->assign.dst[0] == '.' && tree->assign.dst[1] == '\0')
        fold_dot_assignment(tree);
      else
        fold_symbol_assignment(tree);
      break;

    case etree_name:
      fold_name(tree);
      break;

    default:
      FAIL();
  }
}

void exp_fold_tree(exp_tree *tree, olib_section *current_section, uint64_t *dotp) {
  expld.rel_from_abs = false;
  // This is a working copy of the caller's counter; fold_dot_assignment writes changes back
  // through dotp.
  expld.dot = *dotp;
  expld.dotp = dotp;
  expld.section = current_section;
  exp_fold_tree_1(tree);
}

void exp_fold_tree_no_dot(exp_tree *tree) {
  expld.rel_from_abs = false;
  expld.dot = 0;
  // Here `.` reads as 0, and the null pointer makes an assignment to it an error.
  expld.dotp = nullptr;
  expld.section = olib_abs_section_ptr;
  exp_fold_tree_1(tree);
}

// ---------------------------------------------------------------------------
// Conversions.

static void nonconstant(exp_tree *tree, const char *name) {
  if (name != nullptr && expld.phase != lang_mark_phase_enum)
    einfo("%F%P:%pS: nonconstant expression for %s\n", tree, name);
}

uint64_t exp_get_vma(exp_tree *tree, uint64_t def, const char *name) {
  if (tree == nullptr)
    return def;
  exp_fold_tree_no_dot(tree);
  if (!expld.result.valid_p) {
    nonconstant(tree, name);
    return def;
  }
  return expld.result.value;
}

int exp_get_power(exp_tree *tree, const char *name) {
  // All ones serves as the marker for no value, so an expression that really yields it also gives
  // -1.
  uint64_t value = exp_get_vma(tree, ~static_cast<uint64_t>(0), name);
  if (value == ~static_cast<uint64_t>(0))
    return -1;
  int n = 0;
  // Rounds up to the next power: 5 gives 3, 8 gives 3, 0 and 1 give 0. Testing n first keeps the
  // shift below 64.
  while (n < 64 && (static_cast<uint64_t>(1) << n) < value)
    n++;
  return n;
}

uint64_t exp_get_abs_int(exp_tree *tree, uint64_t def, const char *name) {
  if (tree == nullptr)
    return def;
  exp_fold_tree_no_dot(tree);
  if (!expld.result.valid_p) {
    nonconstant(tree, name);
    return def;
  }
  if (expld.result.section != nullptr)
    expld.result.value += expld.result.section->vma;
  return expld.result.value;
}

static unsigned hex_value(char c) {
  if (c >= '0' && c <= '9')
    return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f')
    return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F')
    return static_cast<unsigned>(c - 'A' + 10);
  return 0;
}

static fill_type *new_fill(size_t size) {
  size_t bytes = offsetof(fill_type, data) + size;
  if (bytes < sizeof(fill_type))
    bytes = sizeof(fill_type);
  // The statement that names the fill keeps it for the rest of the link:
  // it lives with the statement tree.
  fill_type *fill = static_cast<fill_type *>(stat_alloc(bytes));
  fill->size = size;
  return fill;
}

fill_type *exp_get_fill(exp_tree *tree, fill_type *def, const char *name) {
  if (tree == nullptr)
    return def;
  exp_fold_tree_no_dot(tree);
  if (!expld.result.valid_p) {
    nonconstant(tree, name);
    return def;
  }

  const char *digits = expld.result.str;
  size_t len = digits != nullptr ? std::strlen(digits) : 0;
  if (len != 0) {
    // A 0x literal is a pattern as wide as its digits: 0x0102 is two bytes.
    fill_type *fill = new_fill((len + 1) / 2);
    unsigned char *out = fill->data;
    const char *in = digits;
    // An odd count gives the first digit a byte of its own: 123 becomes 01 23. After that the
    // count is even, so the loop can take pairs without passing the terminator.
    if (len & 1)
      *out++ = static_cast<unsigned char>(hex_value(*in++));
    while (*in != '\0') {
      *out++ = static_cast<unsigned char>(hex_value(in[0]) << 4 | hex_value(in[1]));
      in += 2;
    }
    return fill;
  }

  fill_type *fill = new_fill(4);
  // Without digits the low 32 bits are stored most significant byte first, whatever the target:
  // 0x80 + 0x10 fills with 00 00 00 90.
  uint64_t value = expld.result.value;
  fill->data[0] = static_cast<unsigned char>(value >> 24);
  fill->data[1] = static_cast<unsigned char>(value >> 16);
  fill->data[2] = static_cast<unsigned char>(value >> 8);
  fill->data[3] = static_cast<unsigned char>(value);
  return fill;
}

// ---------------------------------------------------------------------------
// Map-file output.

struct token_text {
  int code;
  const char *name;
};

static const token_text token_table[] = {
    {INT, "int"},
    {NAME, "NAME"},
    {PLUSEQ, "+="},
    {MINUSEQ, "-="},
    {MULTEQ, "*="},
    {DIVEQ, "/="},
    {LSHIFTEQ, "<<="},
    {RSHIFTEQ, ">>="},
    {ANDEQ, "&="},
    {OREQ, "|="},
    {OROR, "||"},
    {ANDAND, "&&"},
    {EQ, "=="},
    {NE, "!="},
    {LE, "<="},
    {GE, ">="},
    {LSHIFT, "<<"},
    {RSHIFT, ">>"},
    {LOG2CEIL, "LOG2CEIL"},
    {ALIGN_K, "ALIGN"},
    {BLOCK, "BLOCK"},
    {QUAD, "QUAD"},
    {SQUAD, "SQUAD"},
    {LONG, "LONG"},
    {SHORT, "SHORT"},
    {BYTE, "BYTE"},
    {SECTIONS, "SECTIONS"},
    {SIZEOF_HEADERS, "SIZEOF_HEADERS"},
    {MEMORY, "MEMORY"},
    {DEFINED, "DEFINED"},
    {TARGET_K, "TARGET"},
    {SEARCH_DIR, "SEARCH_DIR"},
    {MAP, "MAP"},
    {ENTRY, "ENTRY"},
    {NEXT, "NEXT"},
    {ALIGNOF, "ALIGNOF"},
    {SIZEOF, "SIZEOF"},
    {ADDR, "ADDR"},
    {LOADADDR, "LOADADDR"},
    {CONSTANT, "CONSTANT"},
    {ABSOLUTE, "ABSOLUTE"},
    {MAX_K, "MAX"},
    {MIN_K, "MIN"},
    {ASSERT_K, "ASSERT"},
    {REL, "relocatable"},
    {DATA_SEGMENT_ALIGN, "DATA_SEGMENT_ALIGN"},
    {DATA_SEGMENT_RELRO_END, "DATA_SEGMENT_RELRO_END"},
    {DATA_SEGMENT_END, "DATA_SEGMENT_END"},
    {ORIGIN, "ORIGIN"},
    {LENGTH, "LENGTH"},
    {SEGMENT_START, "SEGMENT_START"},
};

static FILE *map_stream(void) {
  // The fallback is stored in the configuration, so later map output finds the same stream.
  if (config.map_file == nullptr)
    config.map_file = stderr;
  return config.map_file;
}

void exp_print_token(int code, int infix_p) {
  FILE *out = map_stream();
  if (infix_p)
    std::fputc(' ', out);
  const char *text = nullptr;
  for (const token_text &entry : token_table)
    if (entry.code == code) {
      text = entry.name;
      break;
    }
  if (text != nullptr)
    std::fputs(text, out);
  else if (code < 127)
    std::fputc(code, out);
  else
    std::fprintf(out, "<code %d>", code);
  if (infix_p)
    std::fputc(' ', out);
}

void exp_print_tree(exp_tree *tree) {
  FILE *out = map_stream();
  if (tree == nullptr) {
    minfo("NULL TREE\n");
    return;
  }

  switch (tree->type.node_class) {
    case etree_value:
      // Shows the value after folding, so 2 * 8 in the script appears as 0x10.
      minfo("0x%v", tree->value.value);
      return;
    case etree_rel:
      if (tree->rel.section->owner != nullptr)
        minfo("%pB:", tree->rel.section->owner);
      minfo("%s+0x%v", tree->rel.section->name, tree->rel.offset);
      return;
    case etree_assign:
      std::fputs(tree->assign.dst, out);
      exp_print_token(tree->type.code, true);
      exp_print_tree(tree->assign.src);
      break;
    case etree_provide:
    case etree_provided:
      std::fprintf(out, "PROVIDE (%s = ", tree->assign.dst);
      exp_print_tree(tree->assign.src);
      std::fputc(')', out);
      break;
    case etree_binary: {
      bool function_like = false;
      switch (tree->type.code) {
        case MAX_K:
        case MIN_K:
        case ALIGN_K:
        case DATA_SEGMENT_ALIGN:
        case DATA_SEGMENT_RELRO_END:
          function_like = true;
          break;
        // Operands are stored the other way round from the printed text, so the segment name comes
        // first and the default address second.
        case SEGMENT_START:
          exp_print_token(tree->type.code, false);
          std::fprintf(out, " (\"%s\", ", tree->binary.rhs->name.name);
          exp_print_tree(tree->binary.lhs);
          std::fputc(')', out);
          return;
        default:
          break;
      }
      if (function_like) {
        exp_print_token(tree->type.code, false);
        std::fputc(' ', out);
      }
      std::fputc('(', out);
      exp_print_tree(tree->binary.lhs);
      if (function_like)
        std::fputs(", ", out);
      else
        exp_print_token(tree->type.code, true);
      exp_print_tree(tree->binary.rhs);
      std::fputc(')', out);
      break;
    }
    case etree_trinary:
      exp_print_tree(tree->trinary.cond);
      std::fputc('?', out);
      exp_print_tree(tree->trinary.lhs);
      std::fputc(':', out);
      exp_print_tree(tree->trinary.rhs);
      break;
    case etree_unary:
      exp_print_token(tree->type.code, false);
      if (tree->unary.child != nullptr) {
        std::fputs(" (", out);
        exp_print_tree(tree->unary.child);
        std::fputc(')', out);
      }
      break;
    case etree_assert:
      std::fputs("ASSERT (", out);
      exp_print_tree(tree->assert_s.child);
      std::fprintf(out, ", %s)", tree->assert_s.message);
      break;
    case etree_name:
      if (tree->type.code == NAME) {
        std::fputs(tree->name.name, out);
      } else {
        exp_print_token(tree->type.code, false);
        if (tree->name.name != nullptr)
          std::fprintf(out, " (%s)", tree->name.name);
      }
      break;
    default:
      FAIL();
  }
}

// ---------------------------------------------------------------------------
// Start and end.

void tarqexp_init(void) {
  if (!olib_hash_table_init_n(&definedness_table, definedness_newfunc, sizeof(lang_definedness_hash_entry), 13))
    einfo("%F%P: can not create hash table: %E\n");
}

static bool set_sym_sections(olib_hash_entry *entry, void *) {
  auto *def = reinterpret_cast<lang_definedness_hash_entry *>(entry);
  if (def->final_sec != olib_abs_section_ptr) {
    olib_link_hash_entry *h = plain_lookup(entry->string, false);
    // An absolute symbol at 0x1010 whose recorded section starts at 0x1000 becomes 0x10 in that
    // section, with the address unchanged. Since the symbol is then no longer absolute, a second
    // run leaves it alone.
    if (h != nullptr && h->type == olib_link_hash_defined && olib_is_abs_section(h->u.def.section)) {
      h->u.def.value -= def->final_sec->vma;
      h->u.def.section = def->final_sec;
    }
  }
  return true;
}

// Call after the final pass, when section addresses no longer change, because the offsets are
// computed from them.
void tarqexp_finalize_syms(void) { olib_hash_traverse(&definedness_table, set_sym_sections, nullptr); }

void tarqexp_finish(void) {
  if (definedness_table.table != nullptr)
    olib_hash_table_free(&definedness_table);
  // Clearing the table makes symbol_defined() answer null afterwards and a repeated call harmless.
  std::memset(&definedness_table, 0, sizeof definedness_table);
}
