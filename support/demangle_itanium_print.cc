// Itanium C++ ABI demangler, second pass: the printer.
//
// C++ declarator syntax puts parts of a type around the name (int (*)[3],
// void (A::*)() const), so the printer keeps a stack of pending modifiers:
// a pointer, reference, qualifier, array or function type pushes itself and
// prints its inner type, and whoever reaches the place where the modifier
// belongs prints it there; what nobody printed its owner prints on the way
// out. Template parameters resolve against a stack of the templates being
// printed. Text leaves through the caller's callback in chunks of at most
// 255 characters.
//
// The tree is a DAG whose shared nodes can be printed many times, so output
// can grow exponentially with the mangled length. Three bounds keep a hostile
// tree cheap: a node may stand at most twice on the current path, nesting is
// limited, and the whole print fails once it has produced
// DEMANGLE_OUTPUT_LIMIT characters or walked kPrintStepLimit nodes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

#include "support/char_class.h"
#include "support/demangle.h"

namespace {

// Room for 255 characters of text and the terminating NUL that d_print_flush writes at buf[len];
// len therefore never passes 255.
constexpr int PRINT_BUFFER_LENGTH = 256;
constexpr int PRINT_DEPTH_LIMIT = 1024;
// Nodes visited by one print (printing and pack searches). Every visit but
// empty lists and packs prints at least one character, so this only bites
// on walks that spin without output.
constexpr unsigned long kPrintStepLimit = 4ul << 20;

// One enclosing template in a linked list whose head is the innermost. The cells on the live list
// sit in the stack frames of the functions that push them, so a pusher must unlink its cell before
// it returns; d_save_scope makes copies that last until the print ends.
struct print_template {
  print_template *next;
  const demangle_node *template_decl;
};

// One pending modifier. The cell belongs to the stack frame that pushed it. The owner reads
// printed after printing the inner type to learn whether a nested call already placed the
// modifier.
struct print_modifier {
  print_modifier *next;
  demangle_node *mod;
  int printed;
  // The template stack at the time of the push. The modifier may be printed much deeper, under
  // other templates, and d_print_mod_list switches back to this stack so that parameters inside it
  // still resolve correctly.
  print_template *templates;
};

// Remembers which template stack was in force when a reference to the template parameter node in
// container was first printed. The key is the node's address, not its content.
struct saved_scope {
  const demangle_node *container;
  print_template *templates;
};

// The path of nodes now being printed, innermost first. Its cells live in the frames of
// d_print_comp, and the reference case walks it to tell a nested visit from a later one.
struct component_stack_entry {
  const demangle_node *dc;
  const component_stack_entry *parent;
};

// All state of one print. The stacks (templates, modifiers, component_stack) are changed and put
// back by the functions as they nest, while the counters for output, steps and saved scopes only
// serve to limit the whole run.
struct demangle_printer {
  char buf[PRINT_BUFFER_LENGTH];
  size_t len;
  // Kept apart from buf because a flush empties the buffer, while spacing decisions such as "> >"
  // still need the previous character.
  char last_char;
  demangle_callback callback;
  void *opaque;
  print_template *templates;
  print_modifier *modifiers;
  // Once set it stays set. d_print_comp then returns without printing, so the recursion unwinds
  // through the normal code, which also restores the stacks on its way out.
  int demangle_failure;
  int recursion;
  // A counter, not a flag, so that a lambda inside the parameter list of another lambda leaves it
  // above zero when the inner one ends.
  int is_lambda_arg;
  // Selects the element when a template parameter is bound to a pack: 0 is the first. A negative
  // value selects the whole pack, which fold expressions use.
  int pack_index;
  // Compared together with len to find out whether a nested print produced text, because len alone
  // can come back to an old value after a flush.
  unsigned long flush_count;
  const component_stack_entry *component_stack;
  std::deque<saved_scope> *saved_scopes;
  long next_saved_scope;
  // A cap set by d_count_templates_scopes before printing starts. num_copy_templates works the
  // same way, and d_save_scope fails the print when either would be exceeded.
  long num_saved_scopes;
  std::deque<print_template> *copy_templates;
  long next_copy_template;
  long num_copy_templates;
  // The template whose name or arguments are being printed. d_print_conversion needs it because a
  // conversion operator's target type can mention parameters of that template before it has been
  // pushed on templates.
  const demangle_node *current_template;
  // Bounds against exponential trees.
  size_t total_output;
  unsigned long steps;
  // These own the containers and free them with the printer. The raw pointers above refer to the
  // same objects and stay null until the first scope is saved.
  std::unique_ptr<std::deque<saved_scope>> own_scopes;
  std::unique_ptr<std::deque<print_template>> own_copies;
};

inline demangle_node *left(const demangle_node *dc) { return dc->u.binary.left; }
inline demangle_node *right(const demangle_node *dc) { return dc->u.binary.right; }

bool is_fnqual(component_kind kind) { return is_function_qualifier(kind); }

bool is_java(int options) { return (options & DEMANGLE_JAVA) != 0; }

// Records the failure without unwinding; callers go on until the next check. Text that is appended
// after this still reaches the buffer, so the result counts only when the flag is clear at the
// end.
void d_print_error(demangle_printer *dpi) { dpi->demangle_failure = 1; }

// Makes DC the innermost modifier still to print; the print of what it
// modifies marks it printed when it had to print it in place.
void d_push_modifier(demangle_printer *dpi, print_modifier *dpm, demangle_node *dc) {
  // The cell is linked, not copied. The caller has to set dpi->modifiers back to dpm->next before
  // its frame goes away, or the list would point into a dead frame.
  dpm->next = dpi->modifiers;
  dpi->modifiers = dpm;
  dpm->mod = dc;
  dpm->printed = 0;
  dpm->templates = dpi->templates;
}

void d_print_flush(demangle_printer *dpi) {
  // The NUL is for callbacks that treat the chunk as a C string; it is not included in the length
  // passed.
  dpi->buf[dpi->len] = '\0';
  dpi->callback(dpi->buf, dpi->len, dpi->opaque);
  dpi->len = 0;
  dpi->flush_count++;
}

void d_append_char(demangle_printer *dpi, char c) {
  // Flushes before storing, not after. A full buffer of 255 characters therefore stays in place
  // until the next character arrives, which the argument list code relies on to take back a
  // separator.
  if (dpi->len == PRINT_BUFFER_LENGTH - 1) d_print_flush(dpi);
  dpi->buf[dpi->len++] = c;
  dpi->last_char = c;
  // Flags the failure on the first character past the limit. That character has already been
  // stored, and the print stops at the next node.
  if (++dpi->total_output > DEMANGLE_OUTPUT_LIMIT) d_print_error(dpi);
}

void d_append_buffer(demangle_printer *dpi, const char *s, size_t n) {
  for (size_t i = 0; i < n; i++) d_append_char(dpi, s[i]);
}

void d_append_string(demangle_printer *dpi, const char *s) { d_append_buffer(dpi, s, std::strlen(s)); }

void d_append_num(demangle_printer *dpi, long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", value);
  d_append_string(dpi, text);
}

inline char d_last_char(const demangle_printer *dpi) { return dpi->last_char; }

bool count_step(demangle_printer *dpi) {
  // The step that reaches the limit still passes and the one after it fails. Because steps is
  // never lowered, the bound covers the whole print and not one branch.
  if (++dpi->steps > kPrintStepLimit) {
    d_print_error(dpi);
    return false;
  }
  return true;
}

void d_print_comp(demangle_printer *dpi, int options, demangle_node *dc);
void d_print_mod_list(demangle_printer *dpi, int options, print_modifier *mods, int suffix);
void d_print_mod(demangle_printer *dpi, int options, demangle_node *mod);
void d_print_function_type(demangle_printer *dpi, int options, demangle_node *dc, print_modifier *mods);
void d_print_array_type(demangle_printer *dpi, int options, demangle_node *dc, print_modifier *mods);

// ---------------------------------------------------------------------------
// Counting pass: how many saved scopes and template copies the print may
// need. A node is entered at most twice, so the pass is linear.

void d_count_templates_scopes(demangle_printer *dpi, demangle_node *dc) {
  if (dc == nullptr || dc->counting > 1 || dpi->recursion > PRINT_DEPTH_LIMIT) return;
  // The mark is left on the node after the pass, unlike printing, which d_print_comp takes back
  // when it leaves a node.
  dc->counting++;
  // Every kind counts as a level: chains of references or templates are as
  // deep as any other.
  dpi->recursion++;
  switch (dc->kind) {
    case COMP_NAME: case COMP_TEMPLATE_PARAM: case COMP_FUNCTION_PARAM: case COMP_STD_ABBREV:
    case COMP_BUILTIN_TYPE: case COMP_OPERATOR: case COMP_CHARACTER: case COMP_NUMBER:
    case COMP_UNNAMED_TYPE:
      break;
    case COMP_TEMPLATE:
      // A template that is reached twice counts twice, since both visits may push it on the stack
      // that a saved scope copies.
      dpi->num_copy_templates++;
      d_count_templates_scopes(dpi, left(dc));
      d_count_templates_scopes(dpi, right(dc));
      break;
    case COMP_REFERENCE:
    case COMP_RVALUE_REFERENCE:
      // The same condition as the one under which the reference case of d_print_comp_inner calls
      // d_save_scope. The two must change together, or the cap would be too low and valid names
      // would fail.
      if (left(dc) != nullptr && left(dc)->kind == COMP_TEMPLATE_PARAM) dpi->num_saved_scopes++;
      d_count_templates_scopes(dpi, left(dc));
      d_count_templates_scopes(dpi, right(dc));
      break;
    case COMP_CTOR:
      d_count_templates_scopes(dpi, dc->u.ctor.name);
      break;
    case COMP_DTOR:
      d_count_templates_scopes(dpi, dc->u.dtor.name);
      break;
    case COMP_EXTENDED_OPERATOR:
      d_count_templates_scopes(dpi, dc->u.extended_operator.name);
      break;
    case COMP_FIXED_TYPE:
      d_count_templates_scopes(dpi, dc->u.fixed.length);
      break;
    case COMP_GLOBAL_CONSTRUCTORS:
    case COMP_GLOBAL_DESTRUCTORS:
      d_count_templates_scopes(dpi, left(dc));
      break;
    case COMP_LAMBDA:
    case COMP_DEFAULT_ARG_SCOPE:
      d_count_templates_scopes(dpi, dc->u.unary_num.sub);
      break;
    default:
      d_count_templates_scopes(dpi, left(dc));
      d_count_templates_scopes(dpi, right(dc));
      break;
  }
  dpi->recursion--;
}

// ---------------------------------------------------------------------------
// Template arguments.

demangle_node *d_index_template_argument(demangle_node *args, long long i) {
  if (i < 0) return args;
  demangle_node *a;
  for (a = args; a != nullptr; a = right(a)) {
    // A cell of another kind means the list is malformed or the arguments are not a list at all;
    // callers see it as an argument that was not found.
    if (a->kind != COMP_TEMPLATE_ARGLIST) return nullptr;
    if (i <= 0) break;
    --i;
  }
  if (a == nullptr) return nullptr;
  return left(a);
}

// Resolves a parameter against the innermost template only. Callers that print the result step to
// the next outer template, because the argument was written there. A parameter outside any
// template is an error.
demangle_node *d_lookup_template_argument(demangle_printer *dpi, const demangle_node *dc) {
  if (dpi->templates == nullptr) {
    d_print_error(dpi);
    return nullptr;
  }
  return d_index_template_argument(right(dpi->templates->template_decl), dc->u.number.number);
}

// Finds the first template parameter in a pattern that is bound to a pack and returns its argument
// list. Null means that no pack was found, or that the search failed; demangle_failure tells the
// two apart.
demangle_node *d_find_pack(demangle_printer *dpi, const demangle_node *dc) {
  // A tree of shared nodes can be walked exponentially often without
  // printing anything: count the walk.
  while (dc != nullptr) {
    if (!count_step(dpi)) return nullptr;
    switch (dc->kind) {
      case COMP_TEMPLATE_PARAM: {
        demangle_node *a = d_lookup_template_argument(dpi, dc);
        // A parameter bound to an ordinary argument ends this branch of the search. The caller's
        // loop goes on with the right sibling if there is one.
        if (a != nullptr && a->kind == COMP_TEMPLATE_ARGLIST) return a;
        return nullptr;
      }
      // These kinds end the search. A nested pack expansion is among them because it expands its
      // own pack, which must not set the length of the outer one.
      case COMP_PACK_EXPANSION: case COMP_LAMBDA: case COMP_NAME: case COMP_ABI_TAGGED: case COMP_OPERATOR:
      case COMP_BUILTIN_TYPE: case COMP_FIXED_TYPE: case COMP_STD_ABBREV: case COMP_CHARACTER:
      case COMP_FUNCTION_PARAM: case COMP_UNNAMED_TYPE: case COMP_DEFAULT_ARG_SCOPE: case COMP_NUMBER:
        return nullptr;
      case COMP_EXTENDED_OPERATOR:
        dc = dc->u.extended_operator.name;
        break;
      case COMP_CTOR:
        dc = dc->u.ctor.name;
        break;
      case COMP_DTOR:
        dc = dc->u.dtor.name;
        break;
      default: {
        if (dpi->recursion > PRINT_DEPTH_LIMIT) {
          d_print_error(dpi);
          return nullptr;
        }
        dpi->recursion++;
        // Recursion goes down the left child only and the loop takes over the right one, so a long
        // argument list, which is chained through right links, does not use up the depth limit.
        demangle_node *a = d_find_pack(dpi, left(dc));
        dpi->recursion--;
        if (a != nullptr || dpi->demangle_failure) return a;
        dc = right(dc);
        break;
      }
    }
  }
  return nullptr;
}

// Counts cells up to the first without an element. An empty pack is a cell whose left is null, so
// it counts as 0.
int d_pack_length(const demangle_node *dc) {
  int count = 0;
  while (dc != nullptr && dc->kind == COMP_TEMPLATE_ARGLIST && left(dc) != nullptr) {
    count++;
    dc = right(dc);
  }
  return count;
}

// The number of arguments after expansion. For a list of one plain type and an expansion over a
// pack of three it gives 1 + 3 = 4. An expansion without a template pack adds 0, since
// d_pack_length of null is 0.
int d_args_length(demangle_printer *dpi, const demangle_node *dc) {
  int count = 0;
  for (; dc != nullptr && dc->kind == COMP_TEMPLATE_ARGLIST && left(dc) != nullptr; dc = right(dc)) {
    const demangle_node *elt = left(dc);
    if (elt->kind == COMP_PACK_EXPANSION) {
      count += d_pack_length(d_find_pack(dpi, left(elt)));
    } else {
      count++;
    }
  }
  return count;
}

// ---------------------------------------------------------------------------
// Saved scopes: a reference to a template parameter reached again through a
// back reference prints in the template context of its first appearance.

saved_scope *d_get_saved_scope(demangle_printer *dpi, const demangle_node *container) {
  for (long i = 0; i < dpi->next_saved_scope; i++)
    if ((*dpi->saved_scopes)[i].container == container) return &(*dpi->saved_scopes)[i];
  return nullptr;
}

// Copies the current template stack for later visits to container. A copy is needed because the
// live cells are in stack frames that will be gone by then.
void d_save_scope(demangle_printer *dpi, const demangle_node *container) {
  if (dpi->next_saved_scope >= dpi->num_saved_scopes) {
    d_print_error(dpi);
    return;
  }
  if (dpi->saved_scopes == nullptr) {
    // Most names need no saved scope: the containers are made on first use.
    dpi->own_scopes = std::make_unique<std::deque<saved_scope>>();
    dpi->own_copies = std::make_unique<std::deque<print_template>>();
    dpi->saved_scopes = dpi->own_scopes.get();
    dpi->copy_templates = dpi->own_copies.get();
  }
  // A deque keeps references valid when it grows at the end. The links between copied cells and
  // the scope pointers handed out by d_get_saved_scope depend on this; a vector would break them.
  if (static_cast<long>(dpi->saved_scopes->size()) <= dpi->next_saved_scope) dpi->saved_scopes->emplace_back();
  saved_scope *scope = &(*dpi->saved_scopes)[dpi->next_saved_scope++];
  scope->container = container;
  scope->templates = nullptr;
  // link points at the place where the next copy has to be attached, first the head and then the
  // next field of the last copy, so the order from innermost to outermost is kept.
  print_template **link = &scope->templates;
  for (print_template *src = dpi->templates; src != nullptr; src = src->next) {
    if (dpi->next_copy_template >= dpi->num_copy_templates) {
      d_print_error(dpi);
      return;
    }
    dpi->copy_templates->emplace_back();
    dpi->next_copy_template++;
    print_template *dst = &dpi->copy_templates->back();
    dst->template_decl = src->template_decl;
    dst->next = nullptr;
    *link = dst;
    link = &dst->next;
  }
}

// ---------------------------------------------------------------------------
// Expressions.

void d_print_expr_op(demangle_printer *dpi, int options, demangle_node *dc) {
  if (dc->kind == COMP_OPERATOR)
    d_append_buffer(dpi, dc->u.oper.op->name, dc->u.oper.op->len);
  else
    d_print_comp(dpi, options, dc);
}

// Parenthesizes operands that are not plain names, initializer lists or function parameters, so
// precedence never has to be worked out. Adding the literal 1 to the name a prints "a+(1)". A null
// operand is not simple and fails inside d_print_comp.
void d_print_subexpr(demangle_printer *dpi, int options, demangle_node *dc) {
  bool simple = dc != nullptr && (dc->kind == COMP_NAME || dc->kind == COMP_QUAL_NAME ||
                                  dc->kind == COMP_INITIALIZER_LIST || dc->kind == COMP_FUNCTION_PARAM);
  if (!simple) d_append_char(dpi, '(');
  d_print_comp(dpi, options, dc);
  if (!simple) d_append_char(dpi, ')');
}

const char *op_code(const demangle_node *op) {
  return op != nullptr && op->kind == COMP_OPERATOR ? op->u.oper.op->code : nullptr;
}

bool code_is(const char *code, const char *what) { return code != nullptr && std::strcmp(code, what) == 0; }

// Returns false if the operator code does not begin with 'f', and the caller then prints an
// ordinary expression. True means the node has been dealt with, even if that ended in an error.
bool d_maybe_print_fold_expression(demangle_printer *dpi, int options, demangle_node *dc) {
  const char *code = op_code(left(dc));
  if (code == nullptr || code[0] != 'f') return false;
  demangle_node *args = right(dc);
  demangle_node *operator_ = left(args);
  demangle_node *op1 = right(args);
  demangle_node *op2 = nullptr;
  // A fold with an initial value comes as a ternary: the first cell holds the operator, and the
  // second holds both operands. A fold without one comes as a binary, with the pack directly in
  // op1.
  if (op1 != nullptr && op1->kind == COMP_TERNARY_ARG2) {
    op2 = right(op1);
    op1 = left(op1);
  }
  if (operator_ == nullptr) {
    d_print_error(dpi);
    return true;
  }
  int save_idx = dpi->pack_index;
  // With -1, d_index_template_argument hands back the whole pack instead of one element. For a
  // pack of the ints 1 and 2, a left fold over + prints "(...+(1, 2))". The old index is put back
  // at the end, as the fold may stand inside an expansion.
  dpi->pack_index = -1;
  switch (code[1]) {
    case 'l':  // (... op pack)
      d_append_string(dpi, "(...");
      d_print_expr_op(dpi, options, operator_);
      d_print_subexpr(dpi, options, op1);
      d_append_char(dpi, ')');
      break;
    case 'r':  // (pack op ...)
      d_append_char(dpi, '(');
      d_print_subexpr(dpi, options, op1);
      d_print_expr_op(dpi, options, operator_);
      d_append_string(dpi, "...)");
      break;
    case 'L':
    case 'R':  // (a op ... op b)
      d_append_char(dpi, '(');
      d_print_subexpr(dpi, options, op1);
      d_print_expr_op(dpi, options, operator_);
      d_append_string(dpi, "...");
      d_print_expr_op(dpi, options, operator_);
      d_print_subexpr(dpi, options, op2);
      d_append_char(dpi, ')');
      break;
    default:
      d_print_error(dpi);
      break;
  }
  dpi->pack_index = save_idx;
  return true;
}

// Prints the target type of a conversion operator with the template being printed pushed as scope,
// so that T in "operator T" resolves to that template's argument. Without a current template the
// stack is left alone and dpt is not used.
void d_print_conversion(demangle_printer *dpi, int options, const demangle_node *dc) {
  print_template dpt;
  if (dpi->current_template != nullptr) {
    dpt.next = dpi->templates;
    dpi->templates = &dpt;
    dpt.template_decl = dpi->current_template;
  }
  demangle_node *type = left(dc);
  if (type->kind != COMP_TEMPLATE) {
    d_print_comp(dpi, options, type);
    if (dpi->current_template != nullptr) dpi->templates = dpt.next;
  } else {
    d_print_comp(dpi, options, left(type));
    // The template's own arguments print outside the conversion's scope.
    if (dpi->current_template != nullptr) dpi->templates = dpt.next;
    // The space keeps "<" "<" from joining into "<<", and the one below keeps ">" ">" from joining
    // into ">>".
    if (d_last_char(dpi) == '<') d_append_char(dpi, ' ');
    d_append_char(dpi, '<');
    d_print_comp(dpi, options, right(type));
    if (d_last_char(dpi) == '>') d_append_char(dpi, ' ');
    d_append_char(dpi, '>');
  }
}

// Decodes escapes of the form __U, hex digits, underscore. "__U24_x" prints "$x", as hex 24 is
// '$'. A sequence without the closing underscore, or with a value of 256 or more, is copied as it
// stands.
void d_print_java_identifier(demangle_printer *dpi, const char *name, int len) {
  const char *end = name + len;
  for (const char *p = name; p < end; ++p) {
    if (end - p > 3 && p[0] == '_' && p[1] == '_' && p[2] == 'U') {
      unsigned long c = 0;
      const char *q;
      for (q = p + 3; q < end; ++q) {
        unsigned digit = hex_value(*q);
        if (digit > 15) break;
        if (c < 256) c = c * 16 + digit;  // saturates: only values below 256 decode
      }
      if (q < end && *q == '_' && c < 256) {
        d_append_char(dpi, static_cast<char>(c));
        // p now stands on the closing underscore, and the loop's increment moves past it.
        p = q;
        continue;
      }
    }
    d_append_char(dpi, *p);
  }
}

void d_print_local_tail(demangle_printer *dpi, int options, demangle_node *dc) {
  // The entity of a local name, after "::"; a default-argument scope names
  // the parameter first.
  if (dc != nullptr && dc->kind == COMP_DEFAULT_ARG_SCOPE) {
    d_append_string(dpi, "{default arg#");
    // The stored number starts at 0, so the first one prints as "{default arg#1}::".
    d_append_num(dpi, static_cast<long long>(dc->u.unary_num.num) + 1);
    d_append_string(dpi, "}::");
    dc = dc->u.unary_num.sub;
  }
  d_print_comp(dpi, options, dc);
}

// ---------------------------------------------------------------------------
// The print by kind.

void d_print_modifier_node(demangle_printer *dpi, int options, demangle_node *dc, demangle_node *mod_inner,
                           print_template *restore_templates, bool switched) {
  // The cell records the templates in force now, so a caller that switches scope has to do it
  // before calling, as the reference case does.
  print_modifier dpm;
  d_push_modifier(dpi, &dpm, dc);
  if (mod_inner == nullptr) mod_inner = left(dc);
  d_print_comp(dpi, options, mod_inner);
  if (!dpm.printed) d_print_mod(dpi, options, dc);
  dpi->modifiers = dpm.next;
  // Restored only after the modifier itself is printed, so that the inner type and the modifier
  // use the same template stack.
  if (switched) dpi->templates = restore_templates;
}

void d_print_comp_inner(demangle_printer *dpi, int options, demangle_node *dc) {
  if (dpi->demangle_failure) return;
  if (dc == nullptr) {
    d_print_error(dpi);
    return;
  }
  const char *special = nullptr;
  switch (dc->kind) {
    case COMP_NAME:
      if (is_java(options))
        d_print_java_identifier(dpi, dc->u.name.s, dc->u.name.len);
      else
        d_append_buffer(dpi, dc->u.name.s, dc->u.name.len);
      return;
    case COMP_STD_ABBREV:
      d_append_buffer(dpi, dc->u.name.s, dc->u.name.len);
      return;
    case COMP_ABI_TAGGED:
      d_print_comp(dpi, options, left(dc));
      d_append_string(dpi, "[abi:");
      d_print_comp(dpi, options, right(dc));
      d_append_char(dpi, ']');
      return;
    case COMP_CLONE:
      d_print_comp(dpi, options, left(dc));
      d_append_string(dpi, " [clone ");
      d_print_comp(dpi, options, right(dc));
      d_append_char(dpi, ']');
      return;
    case COMP_QUAL_NAME:
    case COMP_LOCAL_NAME:
      d_print_comp(dpi, options, left(dc));
      if (is_java(options))
        d_append_char(dpi, '.');
      else
        d_append_string(dpi, "::");
      d_print_local_tail(dpi, options, right(dc));
      return;

    case COMP_TYPED_NAME: {
      // A declaration starts afresh: modifiers pending outside must not be printed inside it, so
      // the list is emptied here and put back on each way out.
      print_modifier *hold_modifiers = dpi->modifiers;
      dpi->modifiers = nullptr;
      // The name goes on the modifier list and the function type prints it between the return type
      // and the parameters. The four slots hold the name with at most three qualifiers of the
      // member function; more is an error.
      print_modifier adpm[4];
      int i = 0;
      demangle_node *typed_name = left(dc);
      while (typed_name != nullptr) {
        if (i >= 4) {
          d_print_error(dpi);
          dpi->modifiers = hold_modifiers;
          return;
        }
        adpm[i].next = dpi->modifiers;
        dpi->modifiers = &adpm[i];
        adpm[i].mod = typed_name;
        adpm[i].printed = 0;
        adpm[i].templates = dpi->templates;
        ++i;
        // Stops at the first node that is not a qualifier. That is the name itself, which is now
        // at the head of the list.
        if (!is_fnqual(typed_name->kind)) break;
        typed_name = left(typed_name);
      }
      if (typed_name == nullptr) {
        d_print_error(dpi);
        dpi->modifiers = hold_modifiers;
        return;
      }
      if (typed_name->kind == COMP_LOCAL_NAME) {
        // Qualifiers of the local entity's function go with the local name.
        demangle_node *local_name = right(typed_name);
        if (local_name != nullptr && local_name->kind == COMP_DEFAULT_ARG_SCOPE)
          local_name = local_name->u.unary_num.sub;
        // Inserts each qualifier below the local name: the name moves up one slot and the
        // qualifier takes the old one. The name stays at the head and prints first, while the
        // qualifiers wait for the pass after the parameters. d_print_mod_list skips these
        // qualifiers when it prints the local name.
        while (local_name != nullptr && is_fnqual(local_name->kind)) {
          if (i >= 4) {
            d_print_error(dpi);
            dpi->modifiers = hold_modifiers;
            return;
          }
          adpm[i] = adpm[i - 1];
          adpm[i].next = &adpm[i - 1];
          dpi->modifiers = &adpm[i];
          adpm[i - 1].mod = local_name;
          adpm[i - 1].printed = 0;
          adpm[i - 1].templates = dpi->templates;
          ++i;
          local_name = left(local_name);
        }
        if (local_name == nullptr) {
          d_print_error(dpi);
          dpi->modifiers = hold_modifiers;
          return;
        }
        // The template whose parameters the type refers to is the local
        // entity's.
        typed_name = local_name;
      }
      print_template dpt;
      // The parameter and return types of a function template refer to its arguments, so the
      // template must be on the stack while the type prints.
      if (typed_name->kind == COMP_TEMPLATE) {
        dpt.next = dpi->templates;
        dpi->templates = &dpt;
        dpt.template_decl = typed_name;
      }
      d_print_comp(dpi, options, right(dc));
      if (typed_name->kind == COMP_TEMPLATE) dpi->templates = dpt.next;
      // Whatever the type did not place prints after it, from the name at the top slot down. This
      // is the case when the type is not a function or array, as with "int x".
      while (i > 0) {
        --i;
        if (!adpm[i].printed) {
          d_append_char(dpi, ' ');
          d_print_mod(dpi, options, adpm[i].mod);
        }
      }
      dpi->modifiers = hold_modifiers;
      return;
    }

    case COMP_TEMPLATE: {
      const demangle_node *hold_current = dpi->current_template;
      // Set for the name as well as the arguments, since the name may be a conversion operator.
      // The old value is put back at the end because templates nest.
      dpi->current_template = dc;
      print_modifier *hold_modifiers = dpi->modifiers;
      // Modifiers pending outside belong to the whole template type. If they were visible here, a
      // function type among the arguments would print them.
      dpi->modifiers = nullptr;
      demangle_node *dcl = left(dc);
      // In Java style JArray<int> prints as "int[]".
      if (is_java(options) && dcl->kind == COMP_NAME && dcl->u.name.len == 6 &&
          std::strncmp(dcl->u.name.s, "JArray", 6) == 0) {
        d_print_comp(dpi, options, right(dc));
        d_append_string(dpi, "[]");
      } else {
        d_print_comp(dpi, options, dcl);
        // A template of operator< prints "operator< <int>", not "operator<<int>".
        if (d_last_char(dpi) == '<') d_append_char(dpi, ' ');
        d_append_char(dpi, '<');
        d_print_comp(dpi, options, right(dc));
        // Nested lists print as "A<B<int> >".
        if (d_last_char(dpi) == '>') d_append_char(dpi, ' ');
        d_append_char(dpi, '>');
      }
      dpi->modifiers = hold_modifiers;
      dpi->current_template = hold_current;
      return;
    }

    case COMP_TEMPLATE_PARAM: {
      // In the parameter list of a generic lambda the parameters have no arguments to look up.
      // Parameter 0 prints as "auto:1".
      if (dpi->is_lambda_arg) {
        d_append_string(dpi, "auto:");
        d_append_num(dpi, dc->u.number.number + 1);
        return;
      }
      demangle_node *a = d_lookup_template_argument(dpi, dc);
      // A parameter bound to a pack prints the element chosen by pack_index, which the enclosing
      // expansion advances. An index past the end gives null and fails the print.
      if (a != nullptr && a->kind == COMP_TEMPLATE_ARGLIST) a = d_index_template_argument(a, dpi->pack_index);
      if (a == nullptr) {
        d_print_error(dpi);
        return;
      }
      // The argument belongs to the enclosing template's context.
      print_template *hold = dpi->templates;
      // If the argument itself contains T, that T means the outer template's parameter; resolved
      // in the same template it would lead back to itself. hold is not null here, because the
      // lookup above fails on an empty stack.
      dpi->templates = hold->next;
      d_print_comp(dpi, options, a);
      dpi->templates = hold;
      return;
    }

    case COMP_TEMPLATE_ARGLIST:
    case COMP_ARGLIST: {
      bool element_printed = true;
      if (left(dc) != nullptr) {
        // Length and flush count together show whether the element printed anything. An empty pack
        // leaves both as they were.
        size_t len = dpi->len;
        unsigned long flush_count = dpi->flush_count;
        d_print_comp(dpi, options, left(dc));
        element_printed = dpi->len != len || dpi->flush_count != flush_count;
      }
      if (right(dc) != nullptr && !element_printed) {
        // An empty pack in the middle of a list: the separator before it
        // (or none, at the start) serves the next element.
        d_print_comp(dpi, options, right(dc));
      } else if (right(dc) != nullptr) {
        // Keep the separator in the buffer so that it can be taken back.
        if (dpi->len >= PRINT_BUFFER_LENGTH - 2) d_print_flush(dpi);
        // With 253 characters in the buffer the two of the separator make 255, which still causes
        // no flush; from 254 on the buffer was emptied first. So len -= 2 below can never reach
        // into text that has already gone to the callback.
        d_append_string(dpi, ", ");
        size_t len = dpi->len;
        unsigned long flush_count = dpi->flush_count;
        d_print_comp(dpi, options, right(dc));
        // An empty pack printed nothing: take the ", " back.
        if (dpi->flush_count == flush_count && dpi->len == len) {
          dpi->len -= 2;
          // Taken back from the total as well, so that removed characters do not count against the
          // output limit.
          dpi->total_output -= 2;
        }
      }
      return;
    }

    case COMP_CTOR:
      d_print_comp(dpi, options, dc->u.ctor.name);
      return;
    case COMP_DTOR:
      d_append_char(dpi, '~');
      d_print_comp(dpi, options, dc->u.dtor.name);
      return;

    case COMP_VTABLE: special = "vtable for "; break;
    case COMP_VTT: special = "VTT for "; break;
    case COMP_TYPEINFO: special = "typeinfo for "; break;
    case COMP_TYPEINFO_NAME: special = "typeinfo name for "; break;
    case COMP_TYPEINFO_FN: special = "typeinfo fn for "; break;
    case COMP_THUNK: special = "non-virtual thunk to "; break;
    case COMP_VIRTUAL_THUNK: special = "virtual thunk to "; break;
    case COMP_COVARIANT_THUNK: special = "covariant return thunk to "; break;
    case COMP_JAVA_CLASS: special = "java Class for "; break;
    case COMP_GUARD_VARIABLE: special = "guard variable for "; break;
    case COMP_TLS_INIT: special = "TLS init function for "; break;
    case COMP_TLS_WRAPPER: special = "TLS wrapper function for "; break;
    case COMP_HIDDEN_ALIAS: special = "hidden alias for "; break;
    case COMP_TRANSACTION_CLONE: special = "transaction clone for "; break;
    case COMP_NONTRANSACTION_CLONE: special = "non-transaction clone for "; break;
    case COMP_TEMPLATE_PARAM_OBJECT: special = "template parameter object for "; break;
    case COMP_JAVA_RESOURCE: special = "java resource "; break;
    case COMP_GLOBAL_CONSTRUCTORS: special = "global constructors keyed to "; break;
    case COMP_GLOBAL_DESTRUCTORS: special = "global destructors keyed to "; break;

    case COMP_CONSTRUCTION_VTABLE:
      d_append_string(dpi, "construction vtable for ");
      d_print_comp(dpi, options, left(dc));
      d_append_string(dpi, "-in-");
      d_print_comp(dpi, options, right(dc));
      return;
    case COMP_REFERENCE_TEMPORARY:
      d_append_string(dpi, "reference temporary #");
      d_print_comp(dpi, options, right(dc));
      d_append_string(dpi, " for ");
      d_print_comp(dpi, options, left(dc));
      return;

    case COMP_RESTRICT:
    case COMP_VOLATILE:
    case COMP_CONST: {
      // The same qualifier already pending (an array pushed its qualifiers
      // down to its elements): print the type alone.
      for (print_modifier *pdpm = dpi->modifiers; pdpm != nullptr; pdpm = pdpm->next) {
        // Skips modifiers that are already placed and stops at the first pending one that is not a
        // cv-qualifier. In a const pointer to const int the pointer ends the search, so both
        // qualifiers print.
        if (pdpm->printed) continue;
        component_kind kind = pdpm->mod->kind;
        if (kind != COMP_RESTRICT && kind != COMP_VOLATILE && kind != COMP_CONST) break;
        if (kind == dc->kind) {
          d_print_comp(dpi, options, left(dc));
          return;
        }
      }
      d_print_modifier_node(dpi, options, dc, nullptr, nullptr, false);
      return;
    }

    case COMP_REFERENCE:
    case COMP_RVALUE_REFERENCE: {
      demangle_node *sub = left(dc);
      demangle_node *mod_inner = nullptr;
      print_template *saved_templates = nullptr;
      bool switched = false;
      // The parameter has to be resolved here, before it prints, because the kind of its argument
      // decides how the two references combine. Inside a lambda's parameter list it prints as auto
      // and has no argument.
      if (!dpi->is_lambda_arg && sub != nullptr && sub->kind == COMP_TEMPLATE_PARAM) {
        saved_scope *scope = d_get_saved_scope(dpi, sub);
        if (scope == nullptr) {
          // First visit: the current stack is recorded and used unchanged.
          d_save_scope(dpi, sub);
          if (dpi->demangle_failure) return;
        } else {
          bool found = false;
          for (const component_stack_entry *e = dpi->component_stack; e != nullptr; e = e->parent) {
            // If the parameter, or this reference in an outer frame, is still on the path, the
            // visit is nested in an earlier one and the current stack stays in use. The top of the
            // path is this very visit and must not count.
            if (e->dc == sub || (e->dc == dc && e != dpi->component_stack)) {
              found = true;
              break;
            }
          }
          if (!found) {
            // Reached again through a back reference: print in the context
            // the reference first appeared in.
            saved_templates = dpi->templates;
            dpi->templates = scope->templates;
            switched = true;
          }
        }
        demangle_node *a = d_lookup_template_argument(dpi, sub);
        if (a != nullptr && a->kind == COMP_TEMPLATE_ARGLIST) a = d_index_template_argument(a, dpi->pack_index);
        if (a == nullptr) {
          if (switched) dpi->templates = saved_templates;
          d_print_error(dpi);
          return;
        }
        sub = a;
      }
      if (sub != nullptr) {
        // T& & and T&& && collapse to one; T&& & collapses to T&.
        if (sub->kind == COMP_REFERENCE || sub->kind == dc->kind)
          dc = sub;
        else if (sub->kind == COMP_RVALUE_REFERENCE)
          mod_inner = left(sub);
      }
      d_print_modifier_node(dpi, options, dc, mod_inner, saved_templates, switched);
      return;
    }

    case COMP_VENDOR_QUALIFIER:
    case COMP_POINTER:
    case COMP_COMPLEX:
    case COMP_IMAGINARY:
    case COMP_RESTRICT_THIS:
    case COMP_VOLATILE_THIS:
    case COMP_CONST_THIS:
    case COMP_REFERENCE_THIS:
    case COMP_RVALUE_REFERENCE_THIS:
    case COMP_TRANSACTION_SAFE:
    case COMP_NOEXCEPT:
    case COMP_THROW_SPEC:
      d_print_modifier_node(dpi, options, dc, nullptr, nullptr, false);
      return;

    case COMP_BUILTIN_TYPE: {
      const builtin_type_info *row = dc->u.builtin.type;
      if (is_java(options))
        d_append_buffer(dpi, row->java_name, row->java_len);
      else
        d_append_buffer(dpi, row->name, row->len);
      return;
    }
    case COMP_VENDOR_TYPE:
      d_print_comp(dpi, options, left(dc));
      return;

    case COMP_FUNCTION_TYPE: {
      // The two return type options concern the function type reached first. They are removed here
      // so that function types nested in its return type, parameters or name print in full.
      int inner = options & ~(DEMANGLE_RET_POSTFIX | DEMANGLE_RET_DROP);
      if ((options & DEMANGLE_RET_POSTFIX) != 0) {
        d_print_function_type(dpi, inner, dc, dpi->modifiers);
        if (left(dc) != nullptr) d_print_comp(dpi, inner, left(dc));
        return;
      }
      if (left(dc) != nullptr && (options & DEMANGLE_RET_DROP) == 0) {
        // The return type may be a declarator that has to enclose this function, such as a pointer
        // to an array. The function is therefore pushed as a modifier, and if the return type's
        // print placed it there is nothing left to do.
        print_modifier dpm;
        d_push_modifier(dpi, &dpm, dc);
        d_print_comp(dpi, inner, left(dc));
        dpi->modifiers = dpm.next;
        if (dpm.printed) return;
        d_append_char(dpi, ' ');
      }
      d_print_function_type(dpi, inner, dc, dpi->modifiers);
      return;
    }

    case COMP_ARRAY_TYPE: {
      print_modifier *hold_modifiers = dpi->modifiers;
      // Slot 0 is the array itself and the others hold copies of at most three qualifiers pending
      // outside.
      print_modifier adpm[4];
      int num = 1;
      adpm[0].next = hold_modifiers;
      dpi->modifiers = &adpm[0];
      adpm[0].mod = dc;
      adpm[0].printed = 0;
      adpm[0].templates = dpi->templates;
      // A qualified array is an array of qualified elements.
      for (print_modifier *pdpm = hold_modifiers; pdpm != nullptr; pdpm = pdpm->next) {
        component_kind kind = pdpm->mod->kind;
        if (kind != COMP_RESTRICT && kind != COMP_VOLATILE && kind != COMP_CONST) break;
        if (!pdpm->printed) {
          if (num >= 4) {
            d_print_error(dpi);
            dpi->modifiers = hold_modifiers;
            return;
          }
          adpm[num] = *pdpm;
          adpm[num].next = dpi->modifiers;
          dpi->modifiers = &adpm[num];
          // The original is marked as printed because the copy now stands for it; otherwise its
          // owner would print the qualifier a second time after the brackets.
          pdpm->printed = 1;
          ++num;
        }
      }
      d_print_comp(dpi, options, right(dc));
      dpi->modifiers = hold_modifiers;
      // An element type with a function or array declarator of its own has walked the list and
      // placed this array, and the qualifiers with it.
      if (adpm[0].printed) return;
      // A const array of 3 int prints "int", then " const" from here, then " [3]".
      while (num > 1) {
        --num;
        d_print_mod(dpi, options, adpm[num].mod);
      }
      d_print_array_type(dpi, options, dc, dpi->modifiers);
      return;
    }

    case COMP_MEMBER_POINTER_TYPE:
    case COMP_VECTOR_TYPE: {
      print_modifier dpm;
      // The right child is the member or element type and the left one the class or the size,
      // which d_print_mod prints. So the type on the right goes first, as in "int A::*".
      d_push_modifier(dpi, &dpm, dc);
      d_print_comp(dpi, options, right(dc));
      if (!dpm.printed) d_print_mod(dpi, options, dc);
      dpi->modifiers = dpm.next;
      return;
    }

    case COMP_FIXED_TYPE:
      if (dc->u.fixed.sat) d_append_string(dpi, "_Sat ");
      // The int length is the default and is left out, so it prints "_Fract" where another length
      // gives "short _Fract". The test compares the address of the table row, so nodes have to
      // point into that table.
      if (dc->u.fixed.length->kind != COMP_BUILTIN_TYPE ||
          dc->u.fixed.length->u.builtin.type != &cplus_demangle_builtin_types['i' - 'a']) {
        d_print_comp(dpi, options, dc->u.fixed.length);
        d_append_char(dpi, ' ');
      }
      d_append_string(dpi, dc->u.fixed.accum ? "_Accum" : "_Fract");
      return;

    case COMP_INITIALIZER_LIST:
      if (left(dc) != nullptr) d_print_comp(dpi, options, left(dc));
      d_append_char(dpi, '{');
      d_print_comp(dpi, options, right(dc));
      d_append_char(dpi, '}');
      return;

    case COMP_OPERATOR: {
      const operator_info *op = dc->u.oper.op;
      int len = op->len;
      d_append_string(dpi, "operator");
      // Word operators need a space, "operator new", while symbols do not, "operator+".
      if (support::is_lower(op->name[0])) d_append_char(dpi, ' ');
      // A trailing space in the name separates it from an operand in expressions; after "operator"
      // it would be left hanging.
      if (len > 0 && op->name[len - 1] == ' ') --len;
      d_append_buffer(dpi, op->name, len);
      return;
    }
    case COMP_EXTENDED_OPERATOR:
      d_append_string(dpi, "operator ");
      d_print_comp(dpi, options, dc->u.extended_operator.name);
      return;
    case COMP_CONVERSION:
      d_append_string(dpi, "operator ");
      d_print_conversion(dpi, options, dc);
      return;
    case COMP_NULLARY:
      d_print_expr_op(dpi, options, left(dc));
      return;

    case COMP_UNARY: {
      demangle_node *op = left(dc);
      demangle_node *operand = right(dc);
      const char *code = op_code(op);
      if (code != nullptr) {
        // &A::f names the member function without its parameters.
        if (std::strcmp(code, "ad") == 0 && operand->kind == COMP_TYPED_NAME &&
            left(operand)->kind == COMP_QUAL_NAME && right(operand)->kind == COMP_FUNCTION_TYPE)
          operand = left(operand);
        // A pair of arguments under a unary operator marks the postfix form, so the operand goes
        // before the operator.
        if (operand->kind == COMP_BINARY_ARGS) {  // postfix ++ or --
          d_print_subexpr(dpi, options, left(operand));
          d_print_expr_op(dpi, options, op);
          return;
        }
      }
      // sizeof... of a pack prints as its length: a pack of three types gives "3". No pack found
      // counts as 0.
      if (code_is(code, "sZ")) {
        d_append_num(dpi, d_pack_length(d_find_pack(dpi, operand)));
        return;
      }
      if (code_is(code, "sP")) {
        d_append_num(dpi, d_args_length(dpi, operand));
        return;
      }
      if (op->kind == COMP_CAST) {
        d_append_char(dpi, '(');
        d_print_comp(dpi, options, left(op));
        d_append_char(dpi, ')');
      } else {
        d_print_expr_op(dpi, options, op);
      }
      // The scope operator "::" must not be followed by a parenthesis, and sizeof applied to a
      // type needs exactly one pair, so neither goes through d_print_subexpr, which would choose
      // by the operand's kind.
      if (code_is(code, "gs")) {
        d_print_comp(dpi, options, operand);
      } else if (code_is(code, "st")) {
        d_append_char(dpi, '(');
        d_print_comp(dpi, options, operand);
        d_append_char(dpi, ')');
      } else {
        d_print_subexpr(dpi, options, operand);
      }
      return;
    }

    case COMP_BINARY: {
      demangle_node *op = left(dc);
      demangle_node *args = right(dc);
      if (args->kind != COMP_BINARY_ARGS) {
        d_print_error(dpi);
        return;
      }
      const char *code = op_code(op);
      // The codes dc, sc, cc and rc are the named casts, printed as "static_cast<int>(x)" with the
      // type as the first argument.
      if (code != nullptr && code[1] == 'c' &&
          (code[0] == 'd' || code[0] == 's' || code[0] == 'c' || code[0] == 'r')) {
        d_print_expr_op(dpi, options, op);
        d_append_char(dpi, '<');
        d_print_comp(dpi, options, left(args));
        d_append_string(dpi, ">(");
        d_print_comp(dpi, options, right(args));
        d_append_char(dpi, ')');
        return;
      }
      if (d_maybe_print_fold_expression(dpi, options, dc)) return;
      // A bare '>' would close a template argument list.
      bool wrap = op->kind == COMP_OPERATOR && op->u.oper.op->len == 1 && op->u.oper.op->name[0] == '>';
      if (wrap) d_append_char(dpi, '(');
      // For a call to a function whose type is known the name alone prints, without its parameter
      // types, so the arguments follow directly as in "f(x)".
      if (code_is(code, "cl") && left(args)->kind == COMP_TYPED_NAME) {
        demangle_node *func = left(args);
        if (right(func)->kind != COMP_FUNCTION_TYPE) {
          d_print_error(dpi);
          return;
        }
        d_print_subexpr(dpi, options, left(func));
      } else {
        d_print_subexpr(dpi, options, left(args));
      }
      if (code_is(code, "ix")) {
        d_append_char(dpi, '[');
        d_print_comp(dpi, options, right(args));
        d_append_char(dpi, ']');
      } else {
        // A call has no operator text of its own. Its parentheses come from d_print_subexpr, which
        // wraps the argument list.
        if (!code_is(code, "cl")) d_print_expr_op(dpi, options, op);
        d_print_subexpr(dpi, options, right(args));
      }
      if (wrap) d_append_char(dpi, ')');
      return;
    }

    case COMP_TERNARY: {
      demangle_node *arg1 = right(dc);
      if (arg1->kind != COMP_TERNARY_ARG1 || right(arg1)->kind != COMP_TERNARY_ARG2) {
        d_print_error(dpi);
        return;
      }
      if (d_maybe_print_fold_expression(dpi, options, dc)) return;
      demangle_node *op = left(dc);
      demangle_node *first = left(arg1);
      demangle_node *second = left(right(arg1));
      demangle_node *third = right(right(arg1));
      if (code_is(op_code(op), "qu")) {
        d_print_subexpr(dpi, options, first);
        d_print_expr_op(dpi, options, op);
        d_print_subexpr(dpi, options, second);
        d_append_string(dpi, " : ");
        d_print_subexpr(dpi, options, third);
      } else {
        // Besides the conditional operator, the three operands describe a new expression:
        // placement arguments, type and initializer. An empty placement list is left out, and a
        // null initializer means that there was none.
        d_append_string(dpi, "new ");
        if (left(first) != nullptr) {
          d_print_subexpr(dpi, options, first);
          d_append_char(dpi, ' ');
        }
        d_print_comp(dpi, options, second);
        if (third != nullptr) d_print_subexpr(dpi, options, third);
      }
      return;
    }

    case COMP_LITERAL:
    case COMP_LITERAL_NEG: {
      bool negative = dc->kind == COMP_LITERAL_NEG;
      builtin_print_kind kind = PRINT_DEFAULT;
      demangle_node *type = left(dc);
      demangle_node *value = right(dc);
      if (type->kind == COMP_BUILTIN_TYPE) {
        kind = type->u.builtin.type->print;
        // Indexed by the print kind, so the order must follow the enumerators. Unsigned gives "5u"
        // for 5, and int has no suffix.
        static const char *const kSuffix[] = {"", "", "u", "l", "ul", "ll", "ull"};
        switch (kind) {
          case PRINT_INT: case PRINT_UNSIGNED: case PRINT_LONG: case PRINT_UNSIGNED_LONG:
          case PRINT_LONG_LONG: case PRINT_UNSIGNED_LONG_LONG:
            if (value->kind == COMP_NAME) {
              if (negative) d_append_char(dpi, '-');
              d_print_comp(dpi, options, value);
              d_append_string(dpi, kSuffix[kind]);
              return;
            }
            break;
          case PRINT_BOOL:
            // A bool other than plain 0 or 1 falls through to the cast form, so 2 prints as
            // "(bool)2".
            if (value->kind == COMP_NAME && value->u.name.len == 1 && !negative) {
              if (value->u.name.s[0] == '0') {
                d_append_string(dpi, "false");
                return;
              }
              if (value->u.name.s[0] == '1') {
                d_append_string(dpi, "true");
                return;
              }
            }
            break;
          default:
            break;
        }
      }
      d_append_char(dpi, '(');
      d_print_comp(dpi, options, type);
      d_append_char(dpi, ')');
      if (negative) d_append_char(dpi, '-');
      // The brackets mark the digits of a floating literal as the mangled text, which is printed
      // as it is and not converted to a decimal number.
      if (kind == PRINT_FLOAT) d_append_char(dpi, '[');
      d_print_comp(dpi, options, value);
      if (kind == PRINT_FLOAT) d_append_char(dpi, ']');
      return;
    }

    case COMP_NUMBER:
      d_append_num(dpi, dc->u.number.number);
      return;
    case COMP_COMPOUND_NAME:
      d_print_comp(dpi, options, left(dc));
      d_print_comp(dpi, options, right(dc));
      return;
    case COMP_CHARACTER:
      d_append_char(dpi, static_cast<char>(dc->u.character.character));
      return;
    case COMP_DECLTYPE:
      d_append_string(dpi, "decltype (");
      d_print_comp(dpi, options, left(dc));
      d_append_char(dpi, ')');
      return;

    case COMP_PACK_EXPANSION: {
      demangle_node *pattern = left(dc);
      demangle_node *a = d_find_pack(dpi, pattern);
      // A null result together with the failure flag means that the search was cut short, not that
      // there is no pack, so the fallback below must not run.
      if (dpi->demangle_failure) return;
      if (a == nullptr) {
        // Only function parameter packs: nothing to expand here.
        d_print_subexpr(dpi, options, pattern);
        d_append_string(dpi, "...");
        return;
      }
      int len = d_pack_length(a);
      // Prints the pattern once per element. The pattern T* over the pack int, char gives "int*,
      // char*". An empty pack prints nothing, which the argument list code notices in order to
      // drop its separator.
      for (int i = 0; i < len; ++i) {
        dpi->pack_index = i;
        d_print_comp(dpi, options, pattern);
        if (i < len - 1) d_append_string(dpi, ", ");
        if (dpi->demangle_failure) return;
      }
      return;
    }

    case COMP_FUNCTION_PARAM:
      if (dc->u.number.number == 0) {
        d_append_string(dpi, "this");
      } else {
        d_append_string(dpi, "{parm#");
        d_append_num(dpi, dc->u.number.number);
        d_append_char(dpi, '}');
      }
      return;

    case COMP_LAMBDA:
      d_append_string(dpi, "{lambda(");
      // Raised only around the parameter list, so template parameters there print as auto, while
      // those outside the lambda are looked up as usual.
      dpi->is_lambda_arg++;
      d_print_comp(dpi, options, dc->u.unary_num.sub);
      dpi->is_lambda_arg--;
      d_append_string(dpi, ")#");
      d_append_num(dpi, static_cast<long long>(dc->u.unary_num.num) + 1);
      d_append_char(dpi, '}');
      return;
    case COMP_UNNAMED_TYPE:
      d_append_string(dpi, "{unnamed type#");
      d_append_num(dpi, dc->u.number.number + 1);
      d_append_char(dpi, '}');
      return;

    default:
      // Argument cells and casts print only through their parents.
      d_print_error(dpi);
      return;
  }
  // Reached by the kinds that set special and leave the switch with break; the rest return inside
  // it. A new kind has to do one or the other, since a null special would be passed to strlen.
  d_append_string(dpi, special);
  d_print_comp(dpi, options, left(dc));
}

// The way into every nested print. It applies the bounds, keeps the path of nodes up to date and
// leaves the work by kind to d_print_comp_inner. A null node is an error here, so callers test for
// optional children first.
void d_print_comp(demangle_printer *dpi, int options, demangle_node *dc) {
  if (dc == nullptr || dc->printing > 1 || dpi->recursion > PRINT_DEPTH_LIMIT) {
    d_print_error(dpi);
    return;
  }
  if (dpi->demangle_failure || !count_step(dpi)) return;
  dc->printing++;
  dpi->recursion++;
  // The cell is in this frame and is unlinked right after the inner print, so the path holds
  // exactly the nodes whose print has not finished.
  component_stack_entry self{dc, dpi->component_stack};
  dpi->component_stack = &self;
  d_print_comp_inner(dpi, options, dc);
  dpi->component_stack = self.parent;
  dc->printing--;
  dpi->recursion--;
}

// Prints pending modifiers from the innermost outwards. With suffix 0 it leaves out the qualifiers
// of member functions and does not mark them, so that a second call with suffix 1 can print them
// after the parameter list.
void d_print_mod_list(demangle_printer *dpi, int options, print_modifier *mods, int suffix) {
  for (; mods != nullptr && !dpi->demangle_failure; mods = mods->next) {
    if (mods->printed || (!suffix && is_fnqual(mods->mod->kind))) continue;
    // Marked before printing, so that nested prints that see the same list pass over it and the
    // owner knows it has been dealt with.
    mods->printed = 1;
    print_template *hold_templates = dpi->templates;
    dpi->templates = mods->templates;
    demangle_node *mod = mods->mod;
    if (mod->kind == COMP_FUNCTION_TYPE) {
      // A function or array type prints the rest of the list itself, in its own parentheses, which
      // is why the loop ends here instead of going on.
      d_print_function_type(dpi, options, mod, mods->next);
      dpi->templates = hold_templates;
      return;
    }
    if (mod->kind == COMP_ARRAY_TYPE) {
      d_print_array_type(dpi, options, mod, mods->next);
      dpi->templates = hold_templates;
      return;
    }
    if (mod->kind == COMP_LOCAL_NAME) {
      print_modifier *hold_modifiers = dpi->modifiers;
      // The enclosing function prints in full with its own parameter list. Modifiers still on the
      // list belong to the local entity and must not end up in there.
      dpi->modifiers = nullptr;
      d_print_comp(dpi, options, left(mod));
      dpi->modifiers = hold_modifiers;
      if (is_java(options))
        d_append_char(dpi, '.');
      else
        d_append_string(dpi, "::");
      demangle_node *dc = right(mod);
      if (dc != nullptr && dc->kind == COMP_DEFAULT_ARG_SCOPE) {
        d_append_string(dpi, "{default arg#");
        d_append_num(dpi, static_cast<long long>(dc->u.unary_num.num) + 1);
        d_append_string(dpi, "}::");
        dc = dc->u.unary_num.sub;
      }
      while (dc != nullptr && is_fnqual(dc->kind)) dc = left(dc);
      d_print_comp(dpi, options, dc);
      dpi->templates = hold_templates;
      return;
    }
    d_print_mod(dpi, options, mod);
    dpi->templates = hold_templates;
  }
}

// Prints the text of one modifier without its inner type. Names also come here, because a typed
// name puts its name on the modifier list; they take the default branch.
void d_print_mod(demangle_printer *dpi, int options, demangle_node *mod) {
  switch (mod->kind) {
    case COMP_RESTRICT:
    case COMP_RESTRICT_THIS:
      d_append_string(dpi, " restrict");
      return;
    case COMP_VOLATILE:
    case COMP_VOLATILE_THIS:
      d_append_string(dpi, " volatile");
      return;
    case COMP_CONST:
    case COMP_CONST_THIS:
      d_append_string(dpi, " const");
      return;
    case COMP_TRANSACTION_SAFE:
      d_append_string(dpi, " transaction_safe");
      return;
    case COMP_NOEXCEPT:
    case COMP_THROW_SPEC:
      d_append_string(dpi, mod->kind == COMP_NOEXCEPT ? " noexcept" : " throw");
      if (right(mod) != nullptr) {
        d_append_char(dpi, '(');
        d_print_comp(dpi, options, right(mod));
        d_append_char(dpi, ')');
      }
      return;
    case COMP_VENDOR_QUALIFIER:
      d_append_char(dpi, ' ');
      d_print_comp(dpi, options, right(mod));
      return;
    case COMP_POINTER:
      // Java references are pointers in the mangled name but are written without a star.
      if (!is_java(options)) d_append_char(dpi, '*');
      return;
    case COMP_REFERENCE_THIS:
      d_append_char(dpi, ' ');
      [[fallthrough]];
    case COMP_REFERENCE:
      d_append_char(dpi, '&');
      return;
    case COMP_RVALUE_REFERENCE_THIS:
      d_append_char(dpi, ' ');
      [[fallthrough]];
    case COMP_RVALUE_REFERENCE:
      d_append_string(dpi, "&&");
      return;
    case COMP_COMPLEX:
      d_append_string(dpi, " _Complex");
      return;
    case COMP_IMAGINARY:
      d_append_string(dpi, " _Imaginary");
      return;
    case COMP_MEMBER_POINTER_TYPE:
      // Right after the opening parenthesis no space is wanted: "void (A::*)()" but "int A::*".
      if (d_last_char(dpi) != '(') d_append_char(dpi, ' ');
      d_print_comp(dpi, options, left(mod));
      d_append_string(dpi, "::*");
      return;
    case COMP_TYPED_NAME:
      // The type of the name is left out on purpose; whoever pushed the name prints it.
      d_print_comp(dpi, options, left(mod));
      return;
    case COMP_VECTOR_TYPE:
      d_append_string(dpi, " __vector(");
      d_print_comp(dpi, options, left(mod));
      d_append_char(dpi, ')');
      return;
    default:
      d_print_comp(dpi, options, mod);
      return;
  }
}

// Prints the modifiers, parameters and trailing qualifiers; the return type is the caller's
// business. For a pointer to a function taking int this adds "(*)(int)" to the "void " already
// printed.
void d_print_function_type(demangle_printer *dpi, int options, demangle_node *dc, print_modifier *mods) {
  bool need_paren = false;
  bool need_space = false;
  for (print_modifier *p = mods; p != nullptr; p = p->next) {
    // Looks for the first pending modifier that binds less tightly than the parameter list. Names
    // and member function qualifiers need no parentheses and are passed over, while a modifier
    // already printed ends the search.
    if (p->printed) break;
    switch (p->mod->kind) {
      case COMP_POINTER:
      case COMP_REFERENCE:
      case COMP_RVALUE_REFERENCE:
        need_paren = true;
        break;
      case COMP_RESTRICT: case COMP_VOLATILE: case COMP_CONST: case COMP_VENDOR_QUALIFIER:
      case COMP_COMPLEX: case COMP_IMAGINARY: case COMP_MEMBER_POINTER_TYPE:
        need_space = true;
        need_paren = true;
        break;
      default:
        break;
    }
    if (need_paren) break;
  }
  if (need_paren) {
    // After '(' or '*' a plain pointer or reference needs no space. cv-qualifiers and member
    // pointers have set need_space already, and a space that is there is never doubled.
    if (!need_space && d_last_char(dpi) != '(' && d_last_char(dpi) != '*') need_space = true;
    if (need_space && d_last_char(dpi) != ' ') d_append_char(dpi, ' ');
    d_append_char(dpi, '(');
  }
  print_modifier *hold_modifiers = dpi->modifiers;
  // The pending modifiers are passed on in mods. Cleared here, they cannot be picked up by a
  // function or array type among the parameters.
  dpi->modifiers = nullptr;
  d_print_mod_list(dpi, options, mods, 0);
  if (need_paren) d_append_char(dpi, ')');
  d_append_char(dpi, '(');
  if (right(dc) != nullptr) d_print_comp(dpi, options, right(dc));
  d_append_char(dpi, ')');
  // Second pass: the const, & or noexcept of a member function goes after the closing parenthesis,
  // as in "void (A::*)() const".
  d_print_mod_list(dpi, options, mods, 1);
  dpi->modifiers = hold_modifiers;
}

// Prints the pending modifiers and then this array's bound. An outer array is one of those
// modifiers and prints first, so an array of 2 arrays of 3 int gives "int [2][3]". A pointer to an
// array is parenthesized and gives "int (*) [3]".
void d_print_array_type(demangle_printer *dpi, int options, demangle_node *dc, print_modifier *mods) {
  bool need_space = true;
  if (mods != nullptr) {
    bool need_paren = false;
    for (print_modifier *p = mods; p != nullptr; p = p->next) {
      if (!p->printed) {
        if (p->mod->kind == COMP_ARRAY_TYPE) {
          need_space = false;
        } else {
          need_paren = true;
          need_space = true;
        }
        // The first modifier not yet printed settles the spacing and the parentheses. If none is
        // pending, the defaults hold and the brackets follow a space.
        break;
      }
    }
    if (need_paren) d_append_string(dpi, " (");
    d_print_mod_list(dpi, options, mods, 0);
    if (need_paren) d_append_char(dpi, ')');
  }
  if (need_space) d_append_char(dpi, ' ');
  d_append_char(dpi, '[');
  // An array of unknown bound has no left child and prints "[]".
  if (left(dc) != nullptr) d_print_comp(dpi, options, left(dc));
  d_append_char(dpi, ']');
}

}  // namespace

// Runs the counting pass and then the print. Returns nonzero on success. The callback receives
// text while the print is still running, so on a zero return the caller has to throw away what it
// has collected.
int cplus_demangle_print_callback(int options, demangle_node *tree, demangle_callback callback, void *opaque) {
  demangle_printer dpi;
  dpi.len = 0;
  dpi.last_char = '\0';
  dpi.callback = callback;
  dpi.opaque = opaque;
  dpi.templates = nullptr;
  dpi.modifiers = nullptr;
  dpi.demangle_failure = 0;
  dpi.recursion = 0;
  dpi.is_lambda_arg = 0;
  dpi.pack_index = 0;
  dpi.flush_count = 0;
  dpi.component_stack = nullptr;
  dpi.next_saved_scope = 0;
  dpi.num_saved_scopes = 0;
  dpi.next_copy_template = 0;
  dpi.num_copy_templates = 0;
  dpi.current_template = nullptr;
  dpi.total_output = 0;
  dpi.steps = 0;
  try {
    d_count_templates_scopes(&dpi, tree);
    dpi.recursion = 0;
    // Each saved scope may copy the whole template stack. The cells are
    // made on demand, so the product is a cap, not an allocation.
    dpi.num_copy_templates *= dpi.num_saved_scopes;
    dpi.saved_scopes = nullptr;
    dpi.copy_templates = nullptr;
    d_print_comp(&dpi, options, tree);
  } catch (const std::bad_alloc &) {
    dpi.demangle_failure = 1;
  }
  // Runs after a failure too, and passes a length of 0 if nothing is left in the buffer, so the
  // callback must accept an empty chunk.
  d_print_flush(&dpi);
  return !dpi.demangle_failure;
}

// Collects the print in a heap buffer. The result comes from malloc and belongs to the caller, who
// has to release it with free. If the print fails, the buffer is freed, the result is null and
// *allocated is 0.
char *cplus_demangle_print(int options, demangle_node *tree, int estimate, size_t *allocated) {
  growable_string dgs{nullptr, 0, 0, 0};
  if (estimate > 0) {
    // Doubles from 2 to the first power of two that is not below the estimate, so 100 gives 128.
    // With an estimate of 0 or less the string starts without a buffer.
    size_t size = 2;
    while (size < static_cast<size_t>(estimate)) size <<= 1;
    dgs.buf = static_cast<char *>(std::malloc(size));
    if (dgs.buf == nullptr)
      dgs.allocation_failure = 1;
    else
      dgs.alc = size;
  }
  if (!cplus_demangle_print_callback(options, tree, d_growable_string_callback_adapter, &dgs)) {
    std::free(dgs.buf);
    *allocated = 0;
    return nullptr;
  }
  *allocated = dgs.allocation_failure ? 1 : dgs.alc;
  // *allocated is 1 here if memory ran out, which lets the caller tell that case from a failed
  // print, where it is 0.
  return dgs.buf;
}
