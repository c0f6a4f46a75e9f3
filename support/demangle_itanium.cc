// Itanium C++ ABI demangler, first pass: the parser and the entry points.
//
// The parser reads the mangled name once, left to right, and builds a tree of
// demangle_nodes taken from one array sized before parsing (two nodes per
// mangled character); back references ("S_", "S0_" ...) point at nodes built
// earlier, so the tree is a DAG. demangle_itanium_print.cc walks it. Each
// step returns the node it built, or null at the first character it cannot
// accept, and null fails every step above it.
//
// Reading is bounded: the cursor never moves past the end (peek() reads the
// end as NUL), every number is checked for overflow, and every recursive step
// counts its nesting so that no input can exhaust the stack.
#include "support/demangle.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "support/char_class.h"

namespace {

// Parse steps may nest this deep whatever the options: the frames of one
// level of type nesting stay well inside the default stack under the
// sanitizers.
constexpr uint32_t kParseNestingLimit = 4096;
// Conversion-operator argument lists given back per name: real names need a
// few; nested ones double per level.
constexpr uint32_t kConversionRetryLimit = 1024;

using support::is_digit;
using support::is_lower;
using support::is_upper;

inline char peek(const demangle_parser *di) { return di->n < di->send ? *di->n : '\0'; }
inline char peek_next(const demangle_parser *di) { return di->n + 1 < di->send ? di->n[1] : '\0'; }
// Moves by at most what is left, so the cursor stops at send even when a fixed prefix length is
// skipped in a name that is shorter.
inline void advance(demangle_parser *di, long count) {
  long left = di->send - di->n;
  di->n += count < left ? count : left;
}
// The character under the cursor, consumed unless it is the end.
inline char next_char(demangle_parser *di) {
  char c = peek(di);
  if (c != '\0') di->n++;
  return c;
}
// Consumes only on a match, which makes it fit for optional marks as well as required ones. It
// must not be asked for NUL: peek() returns that at the end, and the cursor would step past send.
inline bool check_char(demangle_parser *di, char c) {
  if (peek(di) != c) return false;
  di->n++;
  return true;
}
inline long remaining(const demangle_parser *di) { return di->send - di->n; }

// These return references into the node, so callers can assign through them and take the address
// of an empty operand to fill it later. They apply only to kinds that store their operands in
// u.binary.
inline demangle_node *&left(demangle_node *dc) { return dc->u.binary.left; }
inline demangle_node *&right(demangle_node *dc) { return dc->u.binary.right; }

bool is_fnqual(component_kind kind) { return is_function_qualifier(kind); }

// Counts one level of parse nesting for the life of a step.
class nesting_guard {
 public:
  // Unlike recursion_level in d_function_type, this count is kept whatever the options say. The
  // test in too_deep() must follow the construction, before the step recurses.
  explicit nesting_guard(demangle_parser *di) : di_(di) { di_->nesting++; }
  ~nesting_guard() { di_->nesting--; }
  bool too_deep() const { return di_->nesting > kParseNestingLimit; }
  nesting_guard(const nesting_guard &) = delete;
  nesting_guard &operator=(const nesting_guard &) = delete;

 private:
  demangle_parser *di_;
};

// Nodes are handed out in order from one array, so their addresses stay valid for the whole parse
// and nothing is freed singly. The array is not initialised: the counters are cleared here, and
// the caller must set the kind and operands. A full array gives null.
demangle_node *d_make_empty(demangle_parser *di) {
  if (di->next_comp >= di->num_comps) return nullptr;
  demangle_node *p = &di->comps[di->next_comp++];
  p->printing = 0;
  p->counting = 0;
  return p;
}

// Operand rule of d_make_comp: which operands a kind demands.
enum class operand_rule { lr, l, r, opt, none };

// A kind that is missing from this switch cannot be built by d_make_comp at all, because the
// default refuses it. Kinds with a builder of their own, such as names and numbers, belong in that
// default group.
operand_rule rule_of(component_kind kind) {
  switch (kind) {
    case COMP_QUAL_NAME: case COMP_LOCAL_NAME: case COMP_TYPED_NAME: case COMP_TEMPLATE:
    case COMP_CONSTRUCTION_VTABLE: case COMP_VENDOR_QUALIFIER: case COMP_MEMBER_POINTER_TYPE:
    case COMP_VECTOR_TYPE: case COMP_UNARY: case COMP_BINARY: case COMP_BINARY_ARGS: case COMP_TERNARY:
    case COMP_TERNARY_ARG1: case COMP_LITERAL: case COMP_LITERAL_NEG: case COMP_COMPOUND_NAME:
    case COMP_ABI_TAGGED: case COMP_CLONE:
      return operand_rule::lr;
    case COMP_VTABLE: case COMP_VTT: case COMP_TYPEINFO: case COMP_TYPEINFO_NAME: case COMP_TYPEINFO_FN:
    case COMP_THUNK: case COMP_VIRTUAL_THUNK: case COMP_COVARIANT_THUNK: case COMP_JAVA_CLASS:
    case COMP_GUARD_VARIABLE: case COMP_TLS_INIT: case COMP_TLS_WRAPPER: case COMP_REFERENCE_TEMPORARY:
    case COMP_HIDDEN_ALIAS: case COMP_POINTER: case COMP_REFERENCE: case COMP_RVALUE_REFERENCE:
    case COMP_COMPLEX: case COMP_IMAGINARY: case COMP_VENDOR_TYPE: case COMP_TEMPLATE_PARAM_OBJECT:
    case COMP_CAST: case COMP_CONVERSION: case COMP_NULLARY: case COMP_TERNARY_ARG2: case COMP_JAVA_RESOURCE:
    case COMP_DECLTYPE: case COMP_GLOBAL_CONSTRUCTORS: case COMP_GLOBAL_DESTRUCTORS:
    case COMP_TRANSACTION_CLONE: case COMP_NONTRANSACTION_CLONE: case COMP_PACK_EXPANSION:
      return operand_rule::l;
    case COMP_ARRAY_TYPE: case COMP_INITIALIZER_LIST:
      return operand_rule::r;
    case COMP_RESTRICT: case COMP_VOLATILE: case COMP_CONST: case COMP_RESTRICT_THIS: case COMP_VOLATILE_THIS:
    case COMP_CONST_THIS: case COMP_REFERENCE_THIS: case COMP_RVALUE_REFERENCE_THIS: case COMP_FUNCTION_TYPE:
    case COMP_ARGLIST: case COMP_TEMPLATE_ARGLIST: case COMP_TRANSACTION_SAFE: case COMP_NOEXCEPT:
    case COMP_THROW_SPEC:
      return operand_rule::opt;
    default:
      return operand_rule::none;
  }
}

// Failure travels through the operands: a null where the kind demands one makes the result null,
// so steps can be nested as arguments without tests in between. For the optional kinds a failed
// operand looks like an absent one, and there the caller has to test.
demangle_node *d_make_comp(demangle_parser *di, component_kind kind, demangle_node *l, demangle_node *r) {
  switch (rule_of(kind)) {
    case operand_rule::lr:
      if (l == nullptr || r == nullptr) return nullptr;
      break;
    case operand_rule::l:
      if (l == nullptr) return nullptr;
      break;
    case operand_rule::r:
      if (r == nullptr) return nullptr;
      break;
    case operand_rule::opt:
      break;
    case operand_rule::none:
      return nullptr;
  }
  // Taken after the operand checks, so a refused combination uses up no node.
  demangle_node *p = d_make_empty(di);
  if (p == nullptr) return nullptr;
  p->kind = kind;
  p->u.binary.left = l;
  p->u.binary.right = r;
  return p;
}

// The node keeps the pointer and does not copy the text, so s must live as long as the tree; here
// it points into the mangled name or at a string literal. Empty names are refused.
demangle_node *d_make_name(demangle_parser *di, const char *s, int len) {
  demangle_node *p = d_make_empty(di);
  if (p == nullptr || !cplus_demangle_fill_name(p, s, len)) return nullptr;
  return p;
}

demangle_node *d_make_number_node(demangle_parser *di, component_kind kind, int64_t value) {
  demangle_node *p = d_make_empty(di);
  if (p == nullptr) return nullptr;
  p->kind = kind;
  p->u.number.number = value;
  return p;
}

// A kind apart from COMP_NAME, because cplus_demangle_type must recognise a standard abbreviation
// in order not to record it as a substitution.
demangle_node *d_make_std_abbrev(demangle_parser *di, const char *s, int len) {
  demangle_node *p = d_make_empty(di);
  if (p == nullptr) return nullptr;
  p->kind = COMP_STD_ABBREV;
  p->u.name.s = s;
  p->u.name.len = len;
  return p;
}

// Stores the address of the table row. d_expr_primary compares that address to recognise one
// particular type, so rows must not be copied.
demangle_node *d_make_builtin(demangle_parser *di, const builtin_type_info *type) {
  demangle_node *p = d_make_empty(di);
  if (p == nullptr) return nullptr;
  p->kind = COMP_BUILTIN_TYPE;
  p->u.builtin.type = type;
  return p;
}

demangle_node *d_make_operator(demangle_parser *di, const operator_info *op) {
  demangle_node *p = d_make_empty(di);
  if (p == nullptr) return nullptr;
  p->kind = COMP_OPERATOR;
  p->u.oper.op = op;
  return p;
}

demangle_node *d_make_sub_num(demangle_parser *di, component_kind kind, demangle_node *sub, int num) {
  if (sub == nullptr) return nullptr;
  demangle_node *p = d_make_empty(di);
  if (p == nullptr) return nullptr;
  p->kind = kind;
  p->u.unary_num.sub = sub;
  p->u.unary_num.num = num;
  return p;
}

demangle_node *d_make_character(demangle_parser *di, int c) {
  demangle_node *p = d_make_empty(di);
  if (p == nullptr) return nullptr;
  p->kind = COMP_CHARACTER;
  p->u.character.character = c;
  return p;
}

// The order of these calls is the numbering that "S_", "S0_" and so on refer to; one entry too
// many or too few shifts every later reference. A null node is refused, so one test covers both a
// failed parse and a full table.
bool d_add_substitution(demangle_parser *di, demangle_node *dc) {
  if (dc == nullptr || di->next_sub >= di->num_subs) return false;
  di->subs[di->next_sub++] = dc;
  return true;
}

// ---------------------------------------------------------------------------
// Numbers.

int d_number(demangle_parser *di) {
  // "n" means minus, and no digits at all read as 0. The result -1 stands for overflow as well as
  // for "n1", so callers that cannot take a negative number test for it.
  bool negative = false;
  if (peek(di) == 'n') {
    negative = true;
    di->n++;
  }
  int value = 0;
  while (is_digit(peek(di))) {
    int digit = peek(di) - '0';
    // Checked before the multiplication: with value 214748364 the digit 7 still fits a 32-bit int
    // and 8 does not. The digit that would overflow is left unread.
    if (value > (INT_MAX - digit) / 10) return -1;
    value = value * 10 + digit;
    di->n++;
  }
  return negative ? -value : value;
}

// "_" is 0, "<n>_" is n + 1; -1 for anything malformed.
int d_compact_number(demangle_parser *di) {
  long num;
  if (peek(di) == '_') {
    num = 0;
  } else if (peek(di) == 'n') {
    return -1;
  } else {
    // "0_" is 1 and "5_" is 6. An overflow comes back from d_number as -1 and so becomes 0 here,
    // but the cursor then still stands on a digit and the test for "_" below fails.
    num = static_cast<long>(d_number(di)) + 1;
  }
  if (num < 0 || num > INT_MAX || !check_char(di, '_')) return -1;
  return static_cast<int>(num);
}

demangle_node *d_make_number_from_input(demangle_parser *di) {
  return d_make_number_node(di, COMP_NUMBER, d_number(di));
}

// ---------------------------------------------------------------------------
// Forward declarations of the mutually recursive steps.

demangle_node *d_encoding(demangle_parser *di, int top_level);
demangle_node *d_name(demangle_parser *di);
demangle_node *d_unqualified_name(demangle_parser *di);
demangle_node *d_special_name(demangle_parser *di);
demangle_node *d_template_args(demangle_parser *di);
demangle_node *d_template_param(demangle_parser *di);
demangle_node *d_template_args_1(demangle_parser *di);
demangle_node *d_template_arg(demangle_parser *di);
demangle_node *d_expression(demangle_parser *di);
demangle_node *d_expression_1(demangle_parser *di);
demangle_node *d_expr_primary(demangle_parser *di);
demangle_node *d_parmlist(demangle_parser *di);
demangle_node *d_bare_function_type(demangle_parser *di, int has_return_type);
demangle_node *d_function_type(demangle_parser *di);
demangle_node *d_operator_name(demangle_parser *di);
demangle_node *d_substitution(demangle_parser *di, int prefix);
demangle_node *d_exprlist(demangle_parser *di, char terminator);
demangle_node **d_cv_qualifiers(demangle_parser *di, demangle_node **pret, int member_fn);

// ---------------------------------------------------------------------------
// Names.

demangle_node *d_identifier(demangle_parser *di, int len) {
  const char *name = di->n;
  // Compared with what is left before the cursor moves, so a length larger than the rest of the
  // name fails here.
  if (remaining(di) < len) return nullptr;
  di->n += len;
  // Java names may carry a '$' that the length does not count.
  if ((di->options & DEMANGLE_JAVA) != 0 && peek(di) == '$') di->n++;
  // Anonymous namespaces are mangled as _GLOBAL_<sep>N<something>.
  static const char kAnon[] = "_GLOBAL_";
  // Ten characters are needed because name[8] and name[9] are read below.
  if (len >= 10 && std::memcmp(name, kAnon, 8) == 0) {
    char sep = name[8];
    if ((sep == '.' || sep == '_' || sep == '$') && name[9] == 'N') {
      // The tally in expansion tracks how much the output grows over the input; no step in this
      // parser decides by it. "_GLOBAL__N_1" has 12 characters, so 10 are added.
      di->expansion -= len - 22;  // sizeof "(anonymous namespace)"
      return d_make_name(di, "(anonymous namespace)", sizeof "(anonymous namespace)" - 1);
    }
  }
  return d_make_name(di, name, len);
}

demangle_node *d_source_name(demangle_parser *di) {
  int len = d_number(di);
  if (len <= 0) return nullptr;
  demangle_node *ret = d_identifier(di, len);
  // Constructors and destructors are mangled without their name and take it from last_name. Steps
  // that read names which must not serve for that save the field and put it back.
  di->last_name = ret;
  return ret;
}

// Nothing to read counts as success, as the part is optional. The forms are "_3" and "__12_"; the
// value is checked but not kept, so it does not show in the output.
bool d_discriminator(demangle_parser *di) {
  if (peek(di) != '_') return true;
  di->n++;
  bool long_form = false;
  if (peek(di) == '_') {
    long_form = true;
    di->n++;
  }
  int num = d_number(di);
  if (num < 0) return false;
  // The closing "_" is demanded only from the long form with a number of 10 or more.
  if (long_form && num >= 10 && !check_char(di, '_')) return false;
  return true;
}

demangle_node *d_abi_tags(demangle_parser *di, demangle_node *dc) {
  // Tags are read with d_source_name, which sets last_name. Without the restore below, a
  // constructor after a tagged class would be named after the tag.
  demangle_node *hold_last_name = di->last_name;
  while (peek(di) == 'B') {
    di->n++;
    demangle_node *tag = d_source_name(di);
    // Each tag wraps the result so far, so several tags nest with the first one innermost. A
    // failed tag makes this null and ends the loop.
    dc = d_make_comp(di, COMP_ABI_TAGGED, dc, tag);
    if (dc == nullptr) break;
  }
  di->last_name = hold_last_name;
  return dc;
}

// In "N3FooC1E" the "C1" carries no name: the node takes "Foo" from last_name, and the fill
// functions refuse the node if no name has been read yet.
demangle_node *d_ctor_dtor_name(demangle_parser *di) {
  if (di->last_name != nullptr &&
      (di->last_name->kind == COMP_NAME || di->last_name->kind == COMP_STD_ABBREV))
    di->expansion += di->last_name->u.name.len;
  char c = next_char(di);
  if (c == 'C') {
    bool inheriting = check_char(di, 'I');
    char digit = peek(di);
    if (digit < '1' || digit > '5') return nullptr;
    di->n++;
    // The base class of an inheriting constructor is not kept in the node, but it must be parsed:
    // it moves the cursor and may add substitutions that later references count.
    if (inheriting && cplus_demangle_type(di) == nullptr) return nullptr;
    demangle_node *p = d_make_empty(di);
    if (p == nullptr || !cplus_demangle_fill_ctor(p, static_cast<ctor_kind>(digit - '0'), di->last_name))
      return nullptr;
    return p;
  }
  if (c == 'D') {
    dtor_kind kind;
    switch (peek(di)) {
      case '0': kind = DTOR_DELETING; break;
      case '1': kind = DTOR_COMPLETE_OBJECT; break;
      case '2': kind = DTOR_BASE_OBJECT; break;
      case '4': kind = DTOR_UNIFIED; break;
      case '5': kind = DTOR_OBJECT_GROUP; break;
      // Variants without a destructor kind of their own are refused here, before the character is
      // consumed.
      default: return nullptr;
    }
    di->n++;
    demangle_node *p = d_make_empty(di);
    if (p == nullptr || !cplus_demangle_fill_dtor(p, kind, di->last_name)) return nullptr;
    return p;
  }
  return nullptr;
}

demangle_node *d_lambda(demangle_parser *di) {
  advance(di, 2);  // "Ul"
  demangle_node *params = d_parmlist(di);
  // d_parmlist returns null for an empty list, so a closure without parameters is written with
  // "v": "UlvE_" has number 0 and "UlvE0_" number 1.
  if (params == nullptr || !check_char(di, 'E')) return nullptr;
  int num = d_compact_number(di);
  if (num < 0) return nullptr;
  // Not a substitution candidate of its own: the compilers count a closure
  // type only as part of the prefix or type that contains it.
  return d_make_sub_num(di, COMP_LAMBDA, params, num);
}

demangle_node *d_unnamed_type(demangle_parser *di) {
  advance(di, 2);  // "Ut"
  int num = d_compact_number(di);
  if (num < 0) return nullptr;
  return d_make_number_node(di, COMP_UNNAMED_TYPE, num);  // as a closure type
}

// The first character chooses the form. "DT" and "Dt" must have been handled before, as d_prefix
// does, because a 'D' here is taken for a destructor.
demangle_node *d_unqualified_name(demangle_parser *di) {
  nesting_guard guard(di);
  if (guard.too_deep()) return nullptr;
  char c = peek(di);
  demangle_node *ret;
  if (is_digit(c)) {
    ret = d_source_name(di);
  } else if (is_lower(c)) {
    if (c == 'o' && peek_next(di) == 'n') advance(di, 2);
    ret = d_operator_name(di);
    // A conversion comes back from d_operator_name as another kind and skips this block, as it has
    // no row in the operator table.
    if (ret != nullptr && ret->kind == COMP_OPERATOR) {
      const operator_info *op = ret->u.oper.op;
      di->expansion += op->len + 7;
      // A literal operator is followed by its suffix as a source name, which becomes the operand
      // of the operator node.
      if (std::strcmp(op->code, "li") == 0) ret = d_make_comp(di, COMP_UNARY, ret, d_source_name(di));
    }
  } else if (c == 'C' || c == 'D') {
    ret = d_ctor_dtor_name(di);
  } else if (c == 'L') {
    di->n++;
    ret = d_source_name(di);
    // Names marked "L" may carry a discriminator, which has to be consumed here or the next step
    // would stop at its "_".
    if (ret == nullptr || !d_discriminator(di)) return nullptr;
  } else if (c == 'U') {
    char kind = peek_next(di);
    if (kind == 'l')
      ret = d_lambda(di);
    else if (kind == 't')
      ret = d_unnamed_type(di);
    else
      return nullptr;
  } else {
    return nullptr;
  }
  if (ret != nullptr && peek(di) == 'B') ret = d_abi_tags(di, ret);
  return ret;
}

// <prefix> inside "N" ... "E".
demangle_node *d_prefix(demangle_parser *di) {
  demangle_node *ret = nullptr;
  // The tree grows to the left: "1a1b1c" becomes (a::b)::c, so the last component is the right
  // operand of the top node. The functions that look for a constructor rely on that.
  for (;;) {
    char c = peek(di);
    if (c == '\0') return nullptr;
    component_kind comb = COMP_QUAL_NAME;
    demangle_node *dc;
    // Tested before the general branch, where 'D' means a destructor.
    if (c == 'D' && (peek_next(di) == 'T' || peek_next(di) == 't')) {
      dc = cplus_demangle_type(di);
    } else if (is_digit(c) || is_lower(c) || c == 'C' || c == 'U' || c == 'L' || c == 'D') {
      dc = d_unqualified_name(di);
    } else if (c == 'S') {
      dc = d_substitution(di, 1);
    } else if (c == 'I') {
      // Template arguments need a name in front of them. Here they join by COMP_TEMPLATE and not
      // as a further component.
      if (ret == nullptr) return nullptr;
      comb = COMP_TEMPLATE;
      dc = d_template_args(di);
    } else if (c == 'T') {
      dc = d_template_param(di);
    } else if (c == 'E') {
      return ret;
    } else if (c == 'M') {
      // The initializer scope of a lambda is not shown.
      if (ret == nullptr) return nullptr;
      di->n++;
      continue;
    } else {
      return nullptr;
    }
    if (dc == nullptr) return nullptr;
    ret = ret == nullptr ? dc : d_make_comp(di, comb, ret, dc);
    if (ret == nullptr) return nullptr;
    // Every prefix is a candidate except one that came from "S", which is already in the table or
    // is an abbreviation, and the complete name before "E", which the caller records if it is a
    // type. For "N1a1b1cE" this adds a and a::b.
    if (c != 'S' && peek(di) != 'E' && !d_add_substitution(di, ret)) return nullptr;
  }
}

demangle_node *d_nested_name(demangle_parser *di) {
  di->n++;  // 'N'
  demangle_node *ret = nullptr;
  // The qualifiers are built before the name they apply to: ret is the outermost one, and pret is
  // the address of the empty operand that d_prefix fills. Without qualifiers pret is simply the
  // address of ret.
  demangle_node **pret = d_cv_qualifiers(di, &ret, 1);
  if (pret == nullptr) return nullptr;
  demangle_node *rqual = nullptr;
  if (peek(di) == 'R' || peek(di) == 'O') {
    bool rvalue = peek(di) == 'O';
    di->n++;
    di->expansion += rvalue ? 3 : 2;
    // Built without an operand, which this kind allows, and attached once the name is known. It
    // then becomes the outermost node, above the const and volatile chain.
    rqual = d_make_comp(di, rvalue ? COMP_RVALUE_REFERENCE_THIS : COMP_REFERENCE_THIS, nullptr, nullptr);
    if (rqual == nullptr) return nullptr;
  }
  *pret = d_prefix(di);
  if (*pret == nullptr) return nullptr;
  if (rqual != nullptr) {
    left(rqual) = ret;
    ret = rqual;
  }
  if (!check_char(di, 'E')) return nullptr;
  return ret;
}

demangle_node *d_local_name(demangle_parser *di) {
  di->n++;  // 'Z'
  // The enclosing function is read as a nested encoding, which stops in front of the "E" without
  // consuming it.
  demangle_node *function = d_encoding(di, 0);
  if (function == nullptr || !check_char(di, 'E')) return nullptr;
  demangle_node *name;
  if (peek(di) == 's') {
    di->n++;
    if (!d_discriminator(di)) return nullptr;
    // A string literal has no name to read, so a fixed text stands for it.
    name = d_make_name(di, "string literal", sizeof "string literal" - 1);
  } else {
    int num = -1;
    if (peek(di) == 'd') {
      di->n++;
      // A scope inside a default argument: the number is read in the compact form and stored as it
      // is, so "d_" gives 0 and "d0_" gives 1.
      num = d_compact_number(di);
      if (num < 0) return nullptr;
    }
    name = d_name(di);
    // Closures and unnamed types have already consumed a number of their own, so no discriminator
    // is looked for after them.
    if (name != nullptr && name->kind != COMP_LAMBDA && name->kind != COMP_UNNAMED_TYPE &&
        !d_discriminator(di))
      return nullptr;
    if (num >= 0) name = d_make_sub_num(di, COMP_DEFAULT_ARG_SCOPE, name, num);
  }
  // The return type of the enclosing function is dropped from the node, so the scope shows only
  // its name and parameters.
  if (function->kind == COMP_TYPED_NAME && right(function)->kind == COMP_FUNCTION_TYPE)
    left(right(function)) = nullptr;
  return d_make_comp(di, COMP_LOCAL_NAME, function, name);
}

demangle_node *d_name(demangle_parser *di) {
  nesting_guard guard(di);
  if (guard.too_deep()) return nullptr;
  switch (peek(di)) {
    case 'N':
      return d_nested_name(di);
    case 'Z':
      return d_local_name(di);
    case 'U':
      return d_unqualified_name(di);
    case 'S': {
      // "St" is the prefix "std::" and needs a name after it. Other "S" forms are complete in
      // themselves and go to d_substitution.
      if (peek_next(di) != 't') {
        demangle_node *dc = d_substitution(di, 0);
        // A name that came from the table is not recorded a second time; only its arguments are
        // added.
        if (dc != nullptr && peek(di) == 'I') dc = d_make_comp(di, COMP_TEMPLATE, dc, d_template_args(di));
        return dc;
      }
      advance(di, 2);
      demangle_node *dc = d_make_comp(di, COMP_QUAL_NAME, d_make_name(di, "std", 3), d_unqualified_name(di));
      di->expansion += 3;
      if (dc != nullptr && peek(di) == 'I') {
        // The bare template name must be recorded before its arguments are read, or the
        // substitutions inside them would get the wrong numbers. In "St6vectorIiE" std::vector is
        // "S_", and as a type the whole instance then becomes "S0_".
        if (!d_add_substitution(di, dc)) return nullptr;
        dc = d_make_comp(di, COMP_TEMPLATE, dc, d_template_args(di));
      }
      return dc;
    }
    default: {
      demangle_node *dc = d_unqualified_name(di);
      if (dc != nullptr && peek(di) == 'I') {
        if (!d_add_substitution(di, dc)) return nullptr;
        dc = d_make_comp(di, COMP_TEMPLATE, dc, d_template_args(di));
      }
      return dc;
    }
  }
}

// The caller passes the letter if it has already consumed it, or NUL to have it read here. Offsets
// such as "h16_" and "v0_n24_" are checked for form and dropped. An overflowing number stops in
// front of a digit, so the "_" test still catches it.
bool d_call_offset(demangle_parser *di, char c) {
  if (c == '\0') c = next_char(di);
  if (c == 'h') {
    d_number(di);
  } else if (c == 'v') {
    d_number(di);
    if (!check_char(di, '_')) return false;
    d_number(di);
  } else {
    return false;
  }
  return check_char(di, '_');
}

demangle_node *d_java_resource(demangle_parser *di) {
  int len = d_number(di);
  // The length counts the "_" as well, so 1 would leave an empty resource name. In "4_a$S" three
  // characters remain, which print as "a/".
  if (len <= 1 || !check_char(di, '_')) return nullptr;
  len--;
  demangle_node *p = nullptr;
  while (len > 0) {
    char c = peek(di);
    if (c == '\0') return nullptr;
    demangle_node *next;
    if (c == '$') {
      di->n++;
      switch (next_char(di)) {
        case 'S': c = '/'; break;
        case '_': c = '.'; break;
        case '$': c = '$'; break;
        default: return nullptr;
      }
      next = d_make_character(di, c);
      len -= 2;
    } else {
      const char *start = di->n;
      // Collects plain characters up to the next escape into one node, bounded by the stated
      // length and by the end of the name.
      int i = 0;
      while (i < len && start + i < di->send && start[i] != '$' && start[i] != '\0') i++;
      next = d_make_name(di, start, i);
      di->n += i;
      len -= i;
    }
    if (next == nullptr) return nullptr;
    // Pieces are joined from left to right, so the first piece ends up deepest on the left.
    p = p == nullptr ? next : d_make_comp(di, COMP_COMPOUND_NAME, p, next);
    if (p == nullptr) return nullptr;
  }
  return d_make_comp(di, COMP_JAVA_RESOURCE, p, nullptr);
}

demangle_node *d_special_name(demangle_parser *di) {
  di->expansion += 20;
  if (check_char(di, 'T')) {
    switch (next_char(di)) {
      case 'V':
        di->expansion -= 5;
        // The kinds built in this function demand their operand, so a type or name that failed to
        // parse makes the whole special name null without a test of its own.
        return d_make_comp(di, COMP_VTABLE, cplus_demangle_type(di), nullptr);
      case 'T':
        di->expansion -= 10;
        return d_make_comp(di, COMP_VTT, cplus_demangle_type(di), nullptr);
      case 'I':
        return d_make_comp(di, COMP_TYPEINFO, cplus_demangle_type(di), nullptr);
      case 'S':
        return d_make_comp(di, COMP_TYPEINFO_NAME, cplus_demangle_type(di), nullptr);
      case 'F':
        return d_make_comp(di, COMP_TYPEINFO_FN, cplus_demangle_type(di), nullptr);
      case 'J':
        return d_make_comp(di, COMP_JAVA_CLASS, cplus_demangle_type(di), nullptr);
      case 'h':
        if (!d_call_offset(di, 'h')) return nullptr;
        return d_make_comp(di, COMP_THUNK, d_encoding(di, 0), nullptr);
      case 'v':
        if (!d_call_offset(di, 'v')) return nullptr;
        return d_make_comp(di, COMP_VIRTUAL_THUNK, d_encoding(di, 0), nullptr);
      case 'c':
        // A covariant thunk has two adjustments, each starting with its own letter, which is why
        // NUL is passed.
        if (!d_call_offset(di, '\0') || !d_call_offset(di, '\0')) return nullptr;
        return d_make_comp(di, COMP_COVARIANT_THUNK, d_encoding(di, 0), nullptr);
      case 'C': {
        // Derived class, offset and base are read in separate statements because they share one
        // cursor and C++ does not fix the order in which call arguments are evaluated. The node
        // takes them in the opposite order, base first.
        demangle_node *derived = cplus_demangle_type(di);
        if (d_number(di) < 0 || !check_char(di, '_')) return nullptr;
        demangle_node *base = cplus_demangle_type(di);
        di->expansion += 5;
        return d_make_comp(di, COMP_CONSTRUCTION_VTABLE, base, derived);
      }
      case 'H':
        return d_make_comp(di, COMP_TLS_INIT, d_name(di), nullptr);
      case 'W':
        return d_make_comp(di, COMP_TLS_WRAPPER, d_name(di), nullptr);
      case 'A':
        return d_make_comp(di, COMP_TEMPLATE_PARAM_OBJECT, d_template_arg(di), nullptr);
      default:
        return nullptr;
    }
  }
  if (check_char(di, 'G')) {
    switch (next_char(di)) {
      case 'V':
        return d_make_comp(di, COMP_GUARD_VARIABLE, d_name(di), nullptr);
      case 'R': {
        // Kept in a local so that the name is certain to be read before the number; as two
        // arguments of one call they could be evaluated in either order.
        demangle_node *name = d_name(di);
        return d_make_comp(di, COMP_REFERENCE_TEMPORARY, name, d_make_number_from_input(di));
      }
      case 'A':
        return d_make_comp(di, COMP_HIDDEN_ALIAS, d_encoding(di, 0), nullptr);
      case 'T':
        // Only "n" selects the non-transactional form. Any other character is consumed and treated
        // as the transactional one.
        if (next_char(di) == 'n') return d_make_comp(di, COMP_NONTRANSACTION_CLONE, d_encoding(di, 0), nullptr);
        return d_make_comp(di, COMP_TRANSACTION_CLONE, d_encoding(di, 0), nullptr);
      case 'r':
        return d_java_resource(di);
      default:
        return nullptr;
    }
  }
  return nullptr;
}

// Either a reference by number or a one-letter standard abbreviation. Prefix is nonzero inside a
// nested name, where a constructor or destructor may follow.
demangle_node *d_substitution(demangle_parser *di, int prefix) {
  if (!check_char(di, 'S')) return nullptr;
  char c = next_char(di);
  if (c == '_' || is_digit(c) || is_upper(c)) {
    long id = 0;
    if (c != '_') {
      do {
        long digit;
        if (is_digit(c))
          digit = c - '0';
        else if (is_upper(c))
          digit = c - 'A' + 10;
        else
          return nullptr;
        // Base 36, with "S_" as 0 and every written number one higher: "S0_" is 1, "SA_" is 11 and
        // "S10_" is 36 + 1 = 37. At the end of the name next_char returns NUL, which is no digit,
        // so the loop fails there.
        id = id * 36 + digit;
        if (id > INT_MAX) return nullptr;
        c = next_char(di);
      } while (c != '_');
      id++;
    }
    // Only entries recorded so far can be named. The node itself is returned, not a copy, so
    // several parents may share it and must not change it.
    if (id >= di->next_sub) return nullptr;
    return di->subs[id];
  }
  bool verbose = (di->options & DEMANGLE_VERBOSE) != 0;
  if (!verbose && prefix) {
    char after = peek(di);
    // In front of a constructor or destructor the full form is used, because the member's name
    // must match the class: "NSsC1E" needs std::basic_string<...> before basic_string, not
    // std::string.
    if (after == 'C' || after == 'D') verbose = true;
  }
  for (const standard_sub_info *p = standard_subs; p->code != '\0'; p++) {
    if (p->code != c) continue;
    // Sets the name a following constructor will take. "St" has none in the table and leaves
    // last_name as it was.
    if (p->set_last_name != nullptr) di->last_name = d_make_std_abbrev(di, p->set_last_name, p->set_last_name_len);
    const char *s = verbose ? p->full_expansion : p->simple_expansion;
    int len = verbose ? p->full_len : p->simple_len;
    di->expansion += len;
    demangle_node *dc = d_make_std_abbrev(di, s, len);
    if (dc != nullptr && peek(di) == 'B') {
      dc = d_abi_tags(di, dc);
      // An abbreviation alone is not a candidate, but with an ABI tag it is a new entity and gets
      // a number.
      if (!d_add_substitution(di, dc)) return nullptr;
    }
    return dc;
  }
  return nullptr;
}

demangle_node *d_template_param(demangle_parser *di) {
  if (!check_char(di, 'T')) return nullptr;
  int param = d_compact_number(di);
  if (param < 0) return nullptr;
  // Only the index is stored, "T_" as 0 and "T0_" as 1; no argument is looked up while parsing.
  return d_make_number_node(di, COMP_TEMPLATE_PARAM, param);
}

demangle_node *d_template_args(demangle_parser *di) {
  // Both a plain list and an argument pack are accepted; they produce the same kind of list.
  if (peek(di) != 'I' && peek(di) != 'J') return nullptr;
  di->n++;
  return d_template_args_1(di);
}

demangle_node *d_template_args_1(demangle_parser *di) {
  // Arguments contain names of their own. For "N3FooI3BarEC1E" the constructor must be called Foo,
  // so last_name is put back after the list has been read.
  demangle_node *hold_last_name = di->last_name;
  // An empty list is a node without operands and not null, since null would mean failure to the
  // callers.
  if (check_char(di, 'E')) return d_make_comp(di, COMP_TEMPLATE_ARGLIST, nullptr, nullptr);
  demangle_node *list = nullptr;
  demangle_node **plist = &list;
  for (;;) {
    demangle_node *arg = d_template_arg(di);
    if (arg == nullptr) return nullptr;
    *plist = d_make_comp(di, COMP_TEMPLATE_ARGLIST, arg, nullptr);
    if (*plist == nullptr) return nullptr;
    // The tail pointer moves to the empty right operand of the new node, so arguments are appended
    // in order without walking the list.
    plist = &right(*plist);
    if (check_char(di, 'E')) break;
  }
  di->last_name = hold_last_name;
  return list;
}

demangle_node *d_template_arg(demangle_parser *di) {
  nesting_guard guard(di);
  // Packs can nest through d_template_args without passing through a type, so this step has to
  // count its nesting itself.
  if (guard.too_deep()) return nullptr;
  switch (peek(di)) {
    case 'X': {
      di->n++;
      demangle_node *ret = d_expression(di);
      if (!check_char(di, 'E')) return nullptr;
      return ret;
    }
    case 'L':
      return d_expr_primary(di);
    case 'I':
    case 'J':
      return d_template_args(di);
    default:
      return cplus_demangle_type(di);
  }
}

// Does a function of this name have its return type mangled? Templates do,
// unless they are constructors, destructors or conversion operators.
bool is_ctor_dtor_or_conversion(demangle_node *dc) {
  // Follows the right operand to the last component, since in A::B::f it is f that decides.
  while (dc != nullptr) {
    switch (dc->kind) {
      case COMP_QUAL_NAME:
      case COMP_LOCAL_NAME:
        dc = right(dc);
        break;
      case COMP_CTOR:
      case COMP_DTOR:
      case COMP_CONVERSION:
        return true;
      default:
        return false;
    }
  }
  return false;
}

bool has_return_type(demangle_node *dc) {
  while (dc != nullptr) {
    switch (dc->kind) {
      case COMP_LOCAL_NAME:
        dc = right(dc);
        break;
      case COMP_TEMPLATE:
        // For a template the name on the left is examined. "_Z1fIiEvT_" therefore reads "v" as the
        // return type, while the "i" of "_Z1fi" is already the first parameter.
        return !is_ctor_dtor_or_conversion(left(dc));
      default:
        if (!is_fnqual(dc->kind)) return false;
        // Qualifiers of a member function wrap the name, so they are looked through.
        dc = left(dc);
        break;
    }
  }
  return false;
}

// Nonzero top_level marks the outermost symbol. Only there can the parameters be left out and is
// the return type of a function in a local name kept.
demangle_node *d_encoding(demangle_parser *di, int top_level) {
  nesting_guard guard(di);
  if (guard.too_deep()) return nullptr;
  char c = peek(di);
  if (c == 'G' || c == 'T') return d_special_name(di);
  demangle_node *dc = d_name(di);
  if (dc == nullptr) return nullptr;
  if (top_level && (di->options & DEMANGLE_PARAMS) == 0) {
    // Without parameters the function's type is not read: drop the
    // qualifiers that would print after it.
    while (dc != nullptr && is_fnqual(dc->kind)) dc = left(dc);
    if (dc != nullptr && dc->kind == COMP_LOCAL_NAME) {
      demangle_node *dcr = right(dc);
      while (dcr != nullptr && is_fnqual(dcr->kind)) dcr = left(dcr);
      // The entity inside a local name carries its own qualifiers, so these are stripped too and
      // the bare name put back in place. What follows the name stays unread, which
      // d_demangle_callback accepts when parameters were not asked for.
      right(dc) = dcr;
      if (dcr == nullptr) return nullptr;
    }
    return dc;
  }
  c = peek(di);
  // With nothing left, or at the "E" that closes an enclosing construct, this is a variable or
  // another name without a function type.
  if (c == '\0' || c == 'E') return dc;
  demangle_node *ftype = d_bare_function_type(di, has_return_type(dc));
  if (ftype == nullptr) return nullptr;
  if (!top_level && dc->kind == COMP_LOCAL_NAME && ftype->kind == COMP_FUNCTION_TYPE) left(ftype) = nullptr;
  return d_make_comp(di, COMP_TYPED_NAME, dc, ftype);
}

demangle_node *d_clone_suffix(demangle_parser *di, demangle_node *encoding) {
  const char *suffix = di->n;
  const char *pend = suffix;
  // Looks ahead without moving the cursor and reads NUL from send onwards, so the scan needs no
  // bounds tests of its own.
  auto at = [di](const char *p) { return p < di->send ? *p : '\0'; };
  if (is_lower(at(pend + 1)) || at(pend + 1) == '_') {
    pend += 2;
    while (is_lower(at(pend)) || at(pend) == '_') pend++;
  }
  while (at(pend) == '.' && is_digit(at(pend + 1))) {
    pend += 2;
    while (is_digit(at(pend))) pend++;
  }
  // One call takes one word and the numbers after it: ".constprop.0" is a single suffix, and
  // ".isra.0.part.1" takes two calls. The caller has checked the character after the dot, so at
  // least two characters are consumed each time.
  advance(di, pend - suffix);
  demangle_node *name = d_make_name(di, suffix, static_cast<int>(pend - suffix));
  return d_make_comp(di, COMP_CLONE, encoding, name);
}

// ---------------------------------------------------------------------------
// Types.

bool next_is_type_qual(const demangle_parser *di) {
  // Looks only and consumes nothing. 'D' also begins many ordinary types, so the second letter has
  // to be checked before d_cv_qualifiers may take the pair.
  char c = peek(di);
  if (c == 'r' || c == 'V' || c == 'K') return true;
  if (c == 'D') {
    c = peek_next(di);
    return c == 'x' || c == 'o' || c == 'O' || c == 'w';
  }
  return false;
}

demangle_node **d_cv_qualifiers(demangle_parser *di, demangle_node **pret, int member_fn) {
  // The result is the address of the innermost empty operand, where the caller must put the
  // qualified type, or null on failure. For "VK" *pret becomes the volatile node, its left operand
  // the const node, and the address returned is that of the const node's left operand.
  demangle_node **pstart = pret;
  while (next_is_type_qual(di)) {
    demangle_node *rhs = nullptr;
    component_kind kind;
    char c = next_char(di);
    if (c == 'r') {
      kind = member_fn ? COMP_RESTRICT_THIS : COMP_RESTRICT;
      di->expansion += 9;
    } else if (c == 'V') {
      kind = member_fn ? COMP_VOLATILE_THIS : COMP_VOLATILE;
      di->expansion += 9;
    } else if (c == 'K') {
      kind = member_fn ? COMP_CONST_THIS : COMP_CONST;
      di->expansion += 6;
    } else {
      c = next_char(di);
      if (c == 'x') {
        kind = COMP_TRANSACTION_SAFE;
        di->expansion += 17;
      } else if (c == 'o' || c == 'O') {
        kind = COMP_NOEXCEPT;
        di->expansion += 9;
        if (c == 'O') {
          // The condition is kept as the right operand, while the left one stays free for the
          // qualified type. The closing "E" belongs to the qualifier and is consumed here.
          rhs = d_expression(di);
          if (rhs == nullptr || !check_char(di, 'E')) return nullptr;
        }
      } else {  // 'w'
        kind = COMP_THROW_SPEC;
        di->expansion += 6;
        rhs = d_parmlist(di);
        if (rhs == nullptr || !check_char(di, 'E')) return nullptr;
      }
    }
    *pret = d_make_comp(di, kind, nullptr, rhs);
    if (*pret == nullptr) return nullptr;
    pret = &left(*pret);
  }
  if (!member_fn && peek(di) == 'F') {
    // Qualifiers right before a function type qualify the function itself.
    while (pstart != pret) {
      switch ((*pstart)->kind) {
        case COMP_RESTRICT: (*pstart)->kind = COMP_RESTRICT_THIS; break;
        case COMP_VOLATILE: (*pstart)->kind = COMP_VOLATILE_THIS; break;
        case COMP_CONST: (*pstart)->kind = COMP_CONST_THIS; break;
        // The exception and transaction qualifiers have one kind only, so there is nothing to
        // convert.
        default: break;
      }
      pstart = &left(*pstart);
    }
  }
  return pret;
}

// Wraps sub if a ref-qualifier follows and otherwise returns it unchanged, so the caller need not
// know whether there was one.
demangle_node *d_ref_qualifier(demangle_parser *di, demangle_node *sub) {
  char c = peek(di);
  if (c == 'R' || c == 'O') {
    di->n++;
    di->expansion += c == 'R' ? 2 : 3;
    return d_make_comp(di, c == 'R' ? COMP_REFERENCE_THIS : COMP_RVALUE_REFERENCE_THIS, sub, nullptr);
  }
  return sub;
}

demangle_node *d_function_type(demangle_parser *di) {
  // This second limit can be switched off by an option; the nesting guard of the calling steps
  // remains in force then.
  bool limited = (di->options & DEMANGLE_NO_RECURSE_LIMIT) == 0;
  if (limited) {
    if (di->recursion_level > static_cast<uint32_t>(DEMANGLE_DEPTH_LIMIT)) return nullptr;
    di->recursion_level++;
  }
  demangle_node *ret = nullptr;
  if (check_char(di, 'F')) {
    check_char(di, 'Y');  // extern "C" is not shown
    // In a function type the return type is always written, unlike in the encoding of a plain
    // function, hence the fixed 1.
    ret = d_bare_function_type(di, 1);
    if (ret != nullptr) ret = d_ref_qualifier(di, ret);
    if (ret != nullptr && !check_char(di, 'E')) ret = nullptr;
  }
  // Failures above only set ret to null and do not return, so that the level is lowered on every
  // path that raised it.
  if (limited) di->recursion_level--;
  return ret;
}

demangle_node *d_parmlist(demangle_parser *di) {
  demangle_node *list = nullptr;
  demangle_node **plist = &list;
  for (;;) {
    char c = peek(di);
    // The end marks are left for the caller. '.' is one of them because a clone suffix may follow
    // the parameters of a complete symbol.
    if (c == '\0' || c == 'E' || c == '.') break;
    // "R" or "O" directly before "E" cannot begin a reference type, as no type follows; it is the
    // ref-qualifier of the enclosing function and is read by d_ref_qualifier.
    if ((c == 'R' || c == 'O') && peek_next(di) == 'E') break;
    demangle_node *type = cplus_demangle_type(di);
    if (type == nullptr) return nullptr;
    *plist = d_make_comp(di, COMP_ARGLIST, type, nullptr);
    if (*plist == nullptr) return nullptr;
    plist = &right(*plist);
  }
  // A function without parameters is written with "v", so an empty list is malformed.
  if (list == nullptr) return nullptr;
  // f(void) is f().
  if (right(list) == nullptr && left(list)->kind == COMP_BUILTIN_TYPE &&
      left(list)->u.builtin.type->print == PRINT_VOID) {
    di->expansion -= left(list)->u.builtin.type->len;
    // The list node itself stays, with no operand: null for the whole list would be taken as a
    // failure by d_bare_function_type and d_lambda.
    left(list) = nullptr;
  }
  return list;
}

demangle_node *d_bare_function_type(demangle_parser *di, int has_return_type) {
  // The "J" mark states that a return type is present even if the name did not suggest one.
  if (check_char(di, 'J')) has_return_type = 1;
  demangle_node *return_type = nullptr;
  if (has_return_type) {
    return_type = cplus_demangle_type(di);
    if (return_type == nullptr) return nullptr;
  }
  demangle_node *params = d_parmlist(di);
  // Tested here because the function type node treats both operands as optional and would accept
  // the null.
  if (params == nullptr) return nullptr;
  return d_make_comp(di, COMP_FUNCTION_TYPE, return_type, params);
}

demangle_node *d_array_type(demangle_parser *di) {
  di->n++;  // 'A'
  demangle_node *dim;
  if (peek(di) == '_') {
    // An unknown bound is allowed: the array node demands only its element type, so "A_i" is
    // accepted.
    dim = nullptr;
  } else if (is_digit(peek(di))) {
    const char *start = di->n;
    while (is_digit(peek(di))) di->n++;
    // The digits become a name node that points into the input, so a bound of any size is shown as
    // written.
    dim = d_make_name(di, start, static_cast<int>(di->n - start));
    if (dim == nullptr) return nullptr;
  } else {
    dim = d_expression(di);
    if (dim == nullptr) return nullptr;
  }
  if (!check_char(di, '_')) return nullptr;
  return d_make_comp(di, COMP_ARRAY_TYPE, dim, cplus_demangle_type(di));
}

demangle_node *d_vector_type(demangle_parser *di) {
  demangle_node *dim;
  // "Dv4_f" gives the size as a number; an extra "_" announces an expression. Either way the "_"
  // before the element type is required.
  if (check_char(di, '_'))
    dim = d_expression(di);
  else
    dim = d_make_number_from_input(di);
  if (dim == nullptr || !check_char(di, '_')) return nullptr;
  return d_make_comp(di, COMP_VECTOR_TYPE, dim, cplus_demangle_type(di));
}

demangle_node *d_pointer_to_member_type(demangle_parser *di) {
  di->n++;  // 'M'
  demangle_node *cl = cplus_demangle_type(di);
  if (cl == nullptr) return nullptr;
  demangle_node *mem = cplus_demangle_type(di);
  if (mem == nullptr) return nullptr;
  return d_make_comp(di, COMP_MEMBER_POINTER_TYPE, cl, mem);
}

// The first 26 rows of the table correspond to 'a' to 'z'. Letters that are no builtin type have a
// row without a name, which is reported as null so the caller tries the other forms.
const builtin_type_info *builtin_row(char c) {
  if (c < 'a' || c > 'z') return nullptr;
  const builtin_type_info *row = &cplus_demangle_builtin_types[c - 'a'];
  return row->name != nullptr ? row : nullptr;
}

}  // namespace

demangle_node *cplus_demangle_type(demangle_parser *di) {
  nesting_guard guard(di);
  if (guard.too_deep()) return nullptr;

  if (next_is_type_qual(di)) {
    demangle_node *ret = nullptr;
    // A run of qualifiers counts as one substitution together with its type: "VKi" adds a single
    // entry, not one per qualifier.
    demangle_node **pret = d_cv_qualifiers(di, &ret, 0);
    if (pret == nullptr) return nullptr;
    *pret = peek(di) == 'F' ? d_function_type(di) : cplus_demangle_type(di);
    if (*pret == nullptr) return nullptr;
    if ((*pret)->kind == COMP_REFERENCE_THIS || (*pret)->kind == COMP_RVALUE_REFERENCE_THIS) {
      // The ref-qualifier prints after the cv-qualifiers.
      demangle_node *fn = *pret;
      *pret = left(fn);
      // Before the swap the chain is qualifiers above ref-qualifier above function. Now the
      // ref-qualifier is on top, with the qualifiers below it and the function in the empty place
      // that pret points to.
      left(fn) = ret;
      ret = fn;
    }
    if (!d_add_substitution(di, ret)) return nullptr;
    return ret;
  }

  // Cleared by the branches whose result must not get a number, such as builtin types and things
  // already in the table. Clearing it wrongly, or forgetting to, shifts all later "S" references.
  bool can_subst = true;
  demangle_node *ret;
  char c = peek(di);
  if (const builtin_type_info *row = builtin_row(c); row != nullptr && c != 'u') {
    ret = d_make_builtin(di, row);
    di->expansion += row->len;
    can_subst = false;
    di->n++;
  } else {
    switch (c) {
      case 'u':
        di->n++;
        ret = d_make_comp(di, COMP_VENDOR_TYPE, d_source_name(di), nullptr);
        break;
      case 'F':
        ret = d_function_type(di);
        break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      case 'N':
      case 'Z':
        ret = d_name(di);
        break;
      case 'A':
        ret = d_array_type(di);
        break;
      case 'M':
        ret = d_pointer_to_member_type(di);
        break;
      case 'T':
        ret = d_template_param(di);
        if (ret != nullptr && peek(di) == 'I') {
          if (!di->is_conversion) {
            // The parameter itself is a candidate and has to come before anything recorded inside
            // its arguments.
            if (!d_add_substitution(di, ret)) return nullptr;
            ret = d_make_comp(di, COMP_TEMPLATE, ret, d_template_args(di));
          } else {
            // In a conversion operator's type the arguments may belong to
            // the enclosing template name: take them only when another
            // argument list follows.
            const char *hold_n = di->n;
            // What the trial parse may have used up: nodes, substitutions and the size tally.
            // Resetting next_comp gives the nodes back, so the second parse overwrites them.
            int hold_comp = di->next_comp, hold_sub = di->next_sub, hold_exp = di->expansion;
            demangle_node *args = d_template_args(di);
            if (args != nullptr && peek(di) == 'I') {
              if (!d_add_substitution(di, ret)) return nullptr;
              ret = d_make_comp(di, COMP_TEMPLATE, ret, args);
            } else {
              // The list is parsed again as the enclosing name's. With
              // conversions nested in the arguments the work doubles per
              // level, so a name needing more retries than any real one
              // is refused rather than parsed for minutes.
              if (++di->conversion_retries > kConversionRetryLimit) return nullptr;
              di->n = hold_n;
              di->next_comp = hold_comp;
              di->next_sub = hold_sub;
              di->expansion = hold_exp;
            }
          }
        }
        break;
      case 'S': {
        char next = peek_next(di);
        // A digit, "_" or upper-case letter makes this a reference by number; the lower-case
        // letters are the standard abbreviations and "St", which d_name handles.
        if (is_digit(next) || next == '_' || is_upper(next)) {
          ret = d_substitution(di, 0);
          if (ret != nullptr && peek(di) == 'I')
            ret = d_make_comp(di, COMP_TEMPLATE, ret, d_template_args(di));
          else
            can_subst = false;
        } else {
          ret = d_name(di);
          // An abbreviation alone gets no number. Once it has template arguments or a name after
          // "St", the kind is a different one and the type is recorded.
          if (ret != nullptr && ret->kind == COMP_STD_ABBREV) can_subst = false;
        }
        break;
      }
      case 'O': case 'P': case 'R': case 'C': case 'G': {
        component_kind kind = c == 'O'   ? COMP_RVALUE_REFERENCE
                              : c == 'P' ? COMP_POINTER
                              : c == 'R' ? COMP_REFERENCE
                              : c == 'C' ? COMP_COMPLEX
                                         : COMP_IMAGINARY;
        di->n++;
        // The inner type records itself before the wrapper does: for "PKc" the const char is "S_"
        // and the pointer to it "S0_".
        ret = d_make_comp(di, kind, cplus_demangle_type(di), nullptr);
        break;
      }
      case 'U': {
        di->n++;
        ret = d_source_name(di);
        if (ret != nullptr && peek(di) == 'I') ret = d_make_comp(di, COMP_TEMPLATE, ret, d_template_args(di));
        // The qualifier is read first but is the right operand; the type it applies to is the left
        // one.
        ret = d_make_comp(di, COMP_VENDOR_QUALIFIER, cplus_demangle_type(di), ret);
        break;
      }
      case 'D': {
        di->n++;
        char d = next_char(di);
        switch (d) {
          case 'T':
          case 't':
            ret = d_make_comp(di, COMP_DECLTYPE, d_expression(di), nullptr);
            if (ret != nullptr && !check_char(di, 'E')) ret = nullptr;
            break;
          case 'p':
            ret = d_make_comp(di, COMP_PACK_EXPANSION, cplus_demangle_type(di), nullptr);
            break;
          case 'a':
            ret = d_make_name(di, "auto", 4);
            can_subst = false;
            break;
          case 'c':
            ret = d_make_name(di, "decltype(auto)", 14);
            can_subst = false;
            break;
          case 'f': case 'd': case 'e': case 'h': case 'u': case 's': case 'i': case 'n': {
            static const char kCodes[] = "fdehusin";
            // The position of a letter in kCodes plus 26 is the table row: 'f' is row 26 and 'n'
            // row 33. The case labels list the same letters, so strchr finds each one. Letters,
            // labels and rows must be changed together.
            const builtin_type_info *row = &cplus_demangle_builtin_types[26 + (std::strchr(kCodes, d) - kCodes)];
            ret = d_make_builtin(di, row);
            di->expansion += row->len;
            can_subst = false;
            break;
          }
          case 'F': {
            can_subst = false;
            // A number directly after "DF" marks the accumulator form. The numbers are consumed
            // but not kept; only the underlying type and the two flags go into the node.
            bool accum = is_digit(peek(di));
            if (accum) d_number(di);
            demangle_node *length = cplus_demangle_type(di);
            if (length == nullptr) return nullptr;
            d_number(di);
            bool sat = next_char(di) == 's';
            ret = d_make_empty(di);
            if (ret != nullptr) {
              ret->kind = COMP_FIXED_TYPE;
              ret->u.fixed.length = length;
              ret->u.fixed.accum = accum;
              ret->u.fixed.sat = sat;
            }
            break;
          }
          case 'v':
            ret = d_vector_type(di);
            break;
          default:
            return nullptr;
        }
        break;
      }
      default:
        return nullptr;
    }
  }
  // The branches report failure by a null ret and leave the test to this place, before anything is
  // recorded.
  if (ret == nullptr) return nullptr;
  if (can_subst && !d_add_substitution(di, ret)) return nullptr;
  return ret;
}

// ---------------------------------------------------------------------------
// Operators and expressions.

const operator_info cplus_demangle_operators[] = {
    {"aN", "&=", 2, 2},        {"aS", "=", 1, 2},          {"aa", "&&", 2, 2},
    {"ad", "&", 1, 1},         {"an", "&", 1, 2},          {"at", "alignof ", 8, 1},
    {"aw", "co_await ", 9, 1}, {"az", "alignof ", 8, 1},   {"cc", "const_cast", 10, 2},
    {"cl", "()", 2, 2},        {"cm", ",", 1, 2},          {"co", "~", 1, 1},
    {"dV", "/=", 2, 2},        {"da", "delete[] ", 9, 1},  {"dc", "dynamic_cast", 12, 2},
    {"de", "*", 1, 1},         {"dl", "delete ", 7, 1},    {"ds", ".*", 2, 2},
    {"dt", ".", 1, 2},         {"dv", "/", 1, 2},          {"eO", "^=", 2, 2},
    {"eo", "^", 1, 2},         {"eq", "==", 2, 2},         {"fL", "...", 3, 3},
    {"fR", "...", 3, 3},       {"fl", "...", 3, 2},        {"fr", "...", 3, 2},
    {"ge", ">=", 2, 2},        {"gs", "::", 2, 1},         {"gt", ">", 1, 2},
    {"ix", "[]", 2, 2},        {"lS", "<<=", 3, 2},        {"le", "<=", 2, 2},
    {"li", "operator\"\" ", 11, 1}, {"ls", "<<", 2, 2},    {"lt", "<", 1, 2},
    {"mI", "-=", 2, 2},        {"mL", "*=", 2, 2},         {"mi", "-", 1, 2},
    {"ml", "*", 1, 2},         {"mm", "--", 2, 1},         {"na", "new[]", 5, 3},
    {"ne", "!=", 2, 2},        {"ng", "-", 1, 1},          {"nt", "!", 1, 1},
    {"nw", "new", 3, 3},       {"oR", "|=", 2, 2},         {"oo", "||", 2, 2},
    {"or", "|", 1, 2},         {"pL", "+=", 2, 2},         {"pl", "+", 1, 2},
    {"pm", "->*", 3, 2},       {"pp", "++", 2, 1},         {"ps", "+", 1, 1},
    {"pt", "->", 2, 2},        {"qu", "?", 1, 3},          {"rM", "%=", 2, 2},
    {"rS", ">>=", 3, 2},       {"rc", "reinterpret_cast", 16, 2}, {"rm", "%", 1, 2},
    {"rs", ">>", 2, 2},        {"sP", "sizeof...", 9, 1},  {"sZ", "sizeof...", 9, 1},
    {"sc", "static_cast", 11, 2}, {"ss", "<=>", 3, 2},     {"st", "sizeof ", 7, 1},
    {"sz", "sizeof ", 7, 1},   {"tr", "throw", 5, 0},      {"tw", "throw ", 6, 1},
    {nullptr, nullptr, 0, 0},
};

// Rows are found by position: 0 to 25 by the letters 'a' to 'z', with unnamed rows for unused
// letters, and from 26 on by the letters after 'D' in cplus_demangle_type. d_expr_primary also
// refers to row 33, so a row inserted in the middle would break both.
const builtin_type_info cplus_demangle_builtin_types[] = {
    {"signed char", 11, "signed char", 11, PRINT_DEFAULT},
    {"bool", 4, "boolean", 7, PRINT_BOOL},
    {"char", 4, "byte", 4, PRINT_DEFAULT},
    {"double", 6, "double", 6, PRINT_FLOAT},
    {"long double", 11, "long double", 11, PRINT_FLOAT},
    {"float", 5, "float", 5, PRINT_FLOAT},
    {"__float128", 10, "__float128", 10, PRINT_FLOAT},
    {"unsigned char", 13, "unsigned char", 13, PRINT_DEFAULT},
    {"int", 3, "int", 3, PRINT_INT},
    {"unsigned int", 12, "unsigned", 8, PRINT_UNSIGNED},
    {nullptr, 0, nullptr, 0, PRINT_DEFAULT},
    {"long", 4, "long", 4, PRINT_LONG},
    {"unsigned long", 13, "unsigned long", 13, PRINT_UNSIGNED_LONG},
    {"__int128", 8, "__int128", 8, PRINT_DEFAULT},
    {"unsigned __int128", 17, "unsigned __int128", 17, PRINT_DEFAULT},
    {nullptr, 0, nullptr, 0, PRINT_DEFAULT},
    {nullptr, 0, nullptr, 0, PRINT_DEFAULT},
    {nullptr, 0, nullptr, 0, PRINT_DEFAULT},
    {"short", 5, "short", 5, PRINT_DEFAULT},
    {"unsigned short", 14, "unsigned short", 14, PRINT_DEFAULT},
    {nullptr, 0, nullptr, 0, PRINT_DEFAULT},
    {"void", 4, "void", 4, PRINT_VOID},
    {"wchar_t", 7, "char", 4, PRINT_DEFAULT},
    {"long long", 9, "long", 4, PRINT_LONG_LONG},
    {"unsigned long long", 18, "unsigned long long", 18, PRINT_UNSIGNED_LONG_LONG},
    {"...", 3, "...", 3, PRINT_DEFAULT},
    {"decimal32", 9, "decimal32", 9, PRINT_DEFAULT},
    {"decimal64", 9, "decimal64", 9, PRINT_DEFAULT},
    {"decimal128", 10, "decimal128", 10, PRINT_DEFAULT},
    {"half", 4, "half", 4, PRINT_FLOAT},
    {"char8_t", 7, "char8_t", 7, PRINT_DEFAULT},
    {"char16_t", 8, "char16_t", 8, PRINT_DEFAULT},
    {"char32_t", 8, "char32_t", 8, PRINT_DEFAULT},
    {"decltype(nullptr)", 17, "decltype(nullptr)", 17, PRINT_DEFAULT},
};

// The empty code ends the search loop in d_substitution. Each length must equal that of its text,
// because the nodes store it without measuring: the short and the full form come first, then the
// name for a following constructor.
const standard_sub_info standard_subs[] = {
    {'t', "std", 3, "std", 3, nullptr, 0},
    {'a', "std::allocator", 14, "std::allocator", 14, "allocator", 9},
    {'b', "std::basic_string", 17, "std::basic_string", 17, "basic_string", 12},
    {'s', "std::string", 11, "std::basic_string<char, std::char_traits<char>, std::allocator<char> >", 70,
     "basic_string", 12},
    {'i', "std::istream", 12, "std::basic_istream<char, std::char_traits<char> >", 49, "basic_istream", 13},
    {'o', "std::ostream", 12, "std::basic_ostream<char, std::char_traits<char> >", 49, "basic_ostream", 13},
    {'d', "std::iostream", 13, "std::basic_iostream<char, std::char_traits<char> >", 50, "basic_iostream", 14},
    {'\0', nullptr, 0, nullptr, 0, nullptr, 0},
};

namespace {

demangle_node *d_operator_name(demangle_parser *di) {
  char c1 = next_char(di);
  char c2 = next_char(di);
  // A vendor operator gives its number of operands as one digit and then its name, so "v2" is one
  // with two operands.
  if (c1 == 'v' && is_digit(c2)) {
    demangle_node *name = d_source_name(di);
    demangle_node *p = d_make_empty(di);
    if (p == nullptr || !cplus_demangle_fill_extended_operator(p, c2 - '0', name)) return nullptr;
    return p;
  }
  if (c1 == 'c' && c2 == 'v') {
    int was_conversion = di->is_conversion;
    // Outside an expression "cv" names a conversion operator, inside one it is a cast. The flag
    // also tells cplus_demangle_type to be careful with argument lists after a template parameter
    // while the target type is read.
    di->is_conversion = !di->is_expression;
    demangle_node *type = cplus_demangle_type(di);
    demangle_node *res = d_make_comp(di, di->is_conversion ? COMP_CONVERSION : COMP_CAST, type, nullptr);
    // Reached on failure too, since a null type only makes res null. Nested conversions restore
    // the flag the same way, so the line above still sees the value set for this one.
    di->is_conversion = was_conversion;
    return res;
  }
  // Binary search, so the operator table has to stay sorted by code in byte order, with upper case
  // before lower case: "aS" stands before "aa".
  int low = 0, high = cplus_demangle_operator_count;
  while (low < high) {
    int i = low + (high - low) / 2;
    const operator_info *p = &cplus_demangle_operators[i];
    if (c1 == p->code[0] && c2 == p->code[1]) return d_make_operator(di, p);
    if (c1 < p->code[0] || (c1 == p->code[0] && c2 < p->code[1]))
      high = i;
    else
      low = i + 1;
  }
  return nullptr;
}

// Marks the text as an expression for d_operator_name and restores the former value, so
// expressions nested in types, and types in expressions, each see their own setting.
demangle_node *d_expression(demangle_parser *di) {
  int was_expression = di->is_expression;
  di->is_expression = 1;
  demangle_node *ret = d_expression_1(di);
  di->is_expression = was_expression;
  return ret;
}

demangle_node *d_exprlist(demangle_parser *di, char terminator) {
  // An empty list is a node without an operand, which callers can tell from the null of a failed
  // one.
  if (check_char(di, terminator)) return d_make_comp(di, COMP_ARGLIST, nullptr, nullptr);
  demangle_node *list = nullptr;
  demangle_node **plist = &list;
  for (;;) {
    demangle_node *arg = d_expression(di);
    if (arg == nullptr) return nullptr;
    *plist = d_make_comp(di, COMP_ARGLIST, arg, nullptr);
    if (*plist == nullptr) return nullptr;
    plist = &right(*plist);
    if (check_char(di, terminator)) break;
  }
  return list;
}

demangle_node *d_expression_1(demangle_parser *di) {
  nesting_guard guard(di);
  if (guard.too_deep()) return nullptr;
  char c = peek(di);
  char next = peek_next(di);
  if (c == 'L') return d_expr_primary(di);
  if (c == 'T') return d_template_param(di);
  if (c == 's' && next == 'r') {
    advance(di, 2);
    // Type and name are read in separate statements to fix their order, as both move the cursor.
    demangle_node *type = cplus_demangle_type(di);
    demangle_node *name = d_unqualified_name(di);
    if (peek(di) != 'I') return d_make_comp(di, COMP_QUAL_NAME, type, name);
    return d_make_comp(di, COMP_QUAL_NAME, type, d_make_comp(di, COMP_TEMPLATE, name, d_template_args(di)));
  }
  if (c == 's' && next == 'p') {
    advance(di, 2);
    // Calls the inner step directly, because the expression flag is already set at this point.
    return d_make_comp(di, COMP_PACK_EXPANSION, d_expression_1(di), nullptr);
  }
  if (c == 'f' && next == 'p') {
    advance(di, 2);
    int index;
    if (check_char(di, 'T')) {
      index = 0;
    } else {
      index = d_compact_number(di);
      // "fpT", the this pointer, is 0, so real parameters start at 1: "fp_" is 1 and "fp0_" is 2.
      // INT_MAX is refused because the increment would overflow.
      if (index == INT_MAX || index == -1) return nullptr;
      index++;
    }
    return d_make_number_node(di, COMP_FUNCTION_PARAM, index);
  }
  if (is_digit(c) || (c == 'o' && next == 'n')) {
    if (c == 'o') advance(di, 2);
    demangle_node *name = d_unqualified_name(di);
    if (name == nullptr) return nullptr;
    if (peek(di) == 'I') return d_make_comp(di, COMP_TEMPLATE, name, d_template_args(di));
    return name;
  }
  if ((c == 'i' || c == 't') && next == 'l') {
    advance(di, 2);
    demangle_node *type = nullptr;
    if (c == 't') {
      type = cplus_demangle_type(di);
      if (type == nullptr) return nullptr;
    }
    if (peek(di) == '\0' || peek_next(di) == '\0') return nullptr;
    // For "il" there is no type, which this node allows; it demands only the list. A failed type
    // after "tl" is therefore caught above.
    return d_make_comp(di, COMP_INITIALIZER_LIST, type, d_exprlist(di, 'E'));
  }

  demangle_node *op = d_operator_name(di);
  if (op == nullptr) return nullptr;
  const char *code = nullptr;
  int args;
  if (op->kind == COMP_OPERATOR) {
    code = op->u.oper.op->code;
    di->expansion += op->u.oper.op->len - 2;
    // This form of sizeof takes a type, while the general path below would read an expression.
    if (std::strcmp(code, "st") == 0) return d_make_comp(di, COMP_UNARY, op, cplus_demangle_type(di));
    args = op->u.oper.op->args;
  } else if (op->kind == COMP_EXTENDED_OPERATOR) {
    args = op->u.extended_operator.args;
  } else if (op->kind == COMP_CAST) {
    args = 1;
  } else {
    return nullptr;
  }
  // Vendor operators and casts have no code, so the null test comes first.
  auto is = [code](const char *what) { return code != nullptr && std::strcmp(code, what) == 0; };

  switch (args) {
    case 0:
      return d_make_comp(di, COMP_NULLARY, op, nullptr);
    case 1: {
      bool postfix = false;
      // "pp_" and "mm_" are the prefix forms; without the "_" the operator is a postfix one.
      if (is("pp") || is("mm")) postfix = !check_char(di, '_');
      demangle_node *operand;
      if (op->kind == COMP_CAST && check_char(di, '_'))
        operand = d_exprlist(di, 'E');
      else if (is("sP"))
        operand = d_template_args_1(di);
      else
        operand = d_expression(di);
      // A postfix operator is marked by a pair holding the same operand twice, which sets it apart
      // from the prefix form below the same kind of node.
      if (postfix) operand = d_make_comp(di, COMP_BINARY_ARGS, operand, operand);
      return d_make_comp(di, COMP_UNARY, op, operand);
    }
    case 2: {
      // Vendor operators leave code null, and the tests below read through it.
      if (op->kind == COMP_EXTENDED_OPERATOR) return nullptr;
      demangle_node *lhs;
      // The four named casts, "cc", "dc", "rc" and "sc", have the target type as their first
      // operand.
      if (code[1] == 'c' && (code[0] == 'd' || code[0] == 's' || code[0] == 'c' || code[0] == 'r'))
        lhs = cplus_demangle_type(di);
      else if (code[0] == 'f')
        lhs = d_operator_name(di);
      else
        lhs = d_expression(di);
      demangle_node *rhs;
      if (is("cl")) {
        rhs = d_exprlist(di, 'E');
      } else if (is("dt") || is("pt")) {
        // After "." and "->" comes a member name, possibly with template arguments, not an
        // expression.
        rhs = d_unqualified_name(di);
        if (rhs != nullptr && peek(di) == 'I') rhs = d_make_comp(di, COMP_TEMPLATE, rhs, d_template_args(di));
      } else {
        rhs = d_expression(di);
      }
      return d_make_comp(di, COMP_BINARY, op, d_make_comp(di, COMP_BINARY_ARGS, lhs, rhs));
    }
    case 3: {
      if (op->kind == COMP_EXTENDED_OPERATOR) return nullptr;
      demangle_node *first, *second, *third;
      if (is("qu")) {
        first = d_expression(di);
        second = d_expression(di);
        third = d_expression(di);
        // The last node of the chain accepts a missing right operand, which "new" without an
        // initialiser needs. A failed third operand must therefore be caught here, or it would
        // pass for an absent one.
        if (third == nullptr) return nullptr;
      } else if (code[0] == 'f') {
        first = d_operator_name(di);
        second = d_expression(di);
        third = d_expression(di);
        if (third == nullptr) return nullptr;
      } else if (code[0] == 'n') {
        if (code[1] != 'w' && code[1] != 'a') return nullptr;
        // Placement arguments end with "_", then comes the type. After it stands "E" for no
        // initialiser, "pi" and a list for parentheses, or "il" for braces; "il" is left unread
        // because d_expression_1 looks for it.
        first = d_exprlist(di, '_');
        second = cplus_demangle_type(di);
        if (check_char(di, 'E')) {
          third = nullptr;
        } else if (peek(di) == 'p' && peek_next(di) == 'i') {
          advance(di, 2);
          third = d_exprlist(di, 'E');
          if (third == nullptr) return nullptr;
        } else if (peek(di) == 'i' && peek_next(di) == 'l') {
          third = d_expression(di);
          if (third == nullptr) return nullptr;
        } else {
          return nullptr;
        }
      } else {
        return nullptr;
      }
      return d_make_comp(di, COMP_TERNARY, op,
                         d_make_comp(di, COMP_TERNARY_ARG1, first, d_make_comp(di, COMP_TERNARY_ARG2, second, third)));
    }
    default:
      return nullptr;
  }
}

demangle_node *d_expr_primary(demangle_parser *di) {
  if (!check_char(di, 'L')) return nullptr;
  demangle_node *ret;
  if (peek(di) == '_' || peek(di) == 'Z') {
    // A literal can name another symbol, with or without the leading "_"; passing 0 makes the "_"
    // optional.
    ret = cplus_demangle_mangled_name(di, 0);
  } else {
    demangle_node *type = cplus_demangle_type(di);
    if (type == nullptr) return nullptr;
    if (type->kind == COMP_BUILTIN_TYPE) {
      const builtin_type_info *row = type->u.builtin.type;
      if (row->print != PRINT_DEFAULT) di->expansion -= row->len;
      // Row 33 is decltype(nullptr), whose literal may have no value at all: the type node alone
      // then stands for it.
      if (row == &cplus_demangle_builtin_types[33] && check_char(di, 'E')) return type;
    }
    component_kind kind = COMP_LITERAL;
    if (check_char(di, 'n')) kind = COMP_LITERAL_NEG;
    const char *start = di->n;
    // The value is taken as raw text up to "E" and not interpreted. An empty one fails, because
    // d_make_name refuses length 0.
    while (peek(di) != 'E') {
      if (peek(di) == '\0') return nullptr;
      di->n++;
    }
    ret = d_make_comp(di, kind, type, d_make_name(di, start, static_cast<int>(di->n - start)));
  }
  if (!check_char(di, 'E')) return nullptr;
  return ret;
}

// Global constructor and destructor names: _GLOBAL_<sep>I_<name>.
enum class symbol_class { none, mangled, type, global_ctor, global_dtor };

// The fixed prefixes are tried first, so the type option only matters for text that is neither a
// mangled name nor a global constructor or destructor. Each index is read only after the character
// before it has matched, so short names are not overrun.
symbol_class classify(const char *mangled, int options) {
  if (mangled[0] == '_' && mangled[1] == 'Z') return symbol_class::mangled;
  if (std::strncmp(mangled, "_GLOBAL_", 8) == 0 && (mangled[8] == '.' || mangled[8] == '_' || mangled[8] == '$') &&
      (mangled[9] == 'I' || mangled[9] == 'D') && mangled[10] == '_')
    return mangled[9] == 'I' ? symbol_class::global_ctor : symbol_class::global_dtor;
  if ((options & DEMANGLE_TYPES) != 0) return symbol_class::type;
  return symbol_class::none;
}

// The node and substitution arrays of one parse, on the heap: their size
// follows the input.
// Left uninitialised: every node is filled when it is taken, every slot
// when it is recorded.
struct parse_arrays {
  std::unique_ptr<demangle_node[]> comps;
  std::unique_ptr<demangle_node *[]> subs;
  // Must be called after cplus_demangle_init_info, which sets the sizes and clears the pointers.
  // The parser only borrows the arrays, so this object has to outlive all use of the tree.
  void provide(demangle_parser *di) {
    comps.reset(new demangle_node[di->num_comps > 0 ? di->num_comps : 1]);
    subs.reset(new demangle_node *[di->num_subs > 0 ? di->num_subs : 1]);
    di->comps = comps.get();
    di->subs = subs.get();
  }
};

// Returns 0 when the name is not accepted or memory runs out, otherwise the result of printing.
// The text goes to the callback in pieces, so there is no complete string here.
int d_demangle_callback(const char *mangled, int options, demangle_callback callback, void *opaque) {
  symbol_class kind = classify(mangled, options);
  if (kind == symbol_class::none) return 0;
  size_t length = std::strlen(mangled);
  // The node count is an int: longer names are refused outright.
  if (length > static_cast<size_t>(INT_MAX / 2)) return 0;
  demangle_parser di;
  cplus_demangle_init_info(mangled, options, length, &di);
  // The node count is twice the length, so with the limit in force this refuses names by their
  // length alone, before any memory is taken.
  if ((options & DEMANGLE_NO_RECURSE_LIMIT) == 0 && di.num_comps > DEMANGLE_DEPTH_LIMIT) return 0;
  try {
    parse_arrays arrays;
    arrays.provide(&di);
    demangle_node *dc = nullptr;
    switch (kind) {
      case symbol_class::mangled:
        dc = cplus_demangle_mangled_name(&di, 1);
        break;
      case symbol_class::type:
        dc = cplus_demangle_type(&di);
        break;
      case symbol_class::global_ctor:
      case symbol_class::global_dtor: {
        // Skips the 11 characters of the "_GLOBAL__I_" prefix that classify has matched.
        advance(&di, 11);
        if (peek(&di) == '_' && peek_next(&di) == 'Z') {
          advance(&di, 2);
          dc = d_encoding(&di, 0);
        } else {
          // Without "_Z" the rest is an ordinary name and is shown as it stands; an empty rest
          // fails.
          dc = di.n < di.send ? d_make_name(&di, di.n, static_cast<int>(di.send - di.n)) : nullptr;
        }
        dc = d_make_comp(&di, kind == symbol_class::global_ctor ? COMP_GLOBAL_CONSTRUCTORS : COMP_GLOBAL_DESTRUCTORS,
                         dc, nullptr);
        // Whatever the inner name left unread is ignored on purpose: with the cursor at the end,
        // the completeness test below passes.
        di.n = di.send;
        break;
      }
      default:
        break;
    }
    // If parameters were requested, the whole input must have been used. Without them d_encoding
    // stops after the name, so leftovers are normal.
    if ((options & DEMANGLE_PARAMS) != 0 && peek(&di) != '\0') dc = nullptr;
    if (dc == nullptr) return 0;
    // Printing happens inside the try block because the nodes live in arrays, which is released at
    // its end.
    return cplus_demangle_print_callback(options, dc, callback, opaque);
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

char *d_demangle_to_string(const char *mangled, int options) {
  growable_string out{nullptr, 0, 0, 0};
  if (!d_demangle_callback(mangled, options, d_growable_string_callback_adapter, &out)) {
    // Printing may have produced part of the text before it failed, so the buffer is released
    // here.
    std::free(out.buf);
    return nullptr;
  }
  return out.buf;
}

}  // namespace

demangle_node *cplus_demangle_mangled_name(demangle_parser *di, int top_level) {
  nesting_guard guard(di);
  if (guard.too_deep()) return nullptr;
  // At the top level the "_" is required; a name nested in a literal may start with "Z".
  if (!check_char(di, '_') && top_level) return nullptr;
  if (!check_char(di, 'Z')) return nullptr;
  demangle_node *p = d_encoding(di, top_level);
  if (top_level && (di->options & DEMANGLE_PARAMS) != 0) {
    while (p != nullptr && peek(di) == '.') {
      char c = peek_next(di);
      if (!(is_lower(c) || c == '_' || is_digit(c))) break;
      // Each suffix wraps the result so far, and every pass consumes at least the dot and one
      // character, so the loop ends.
      p = d_clone_suffix(di, p);
    }
  }
  return p;
}

// Sets only the state: comps and subs stay null, and the caller must supply arrays of num_comps
// and num_subs entries before parsing.
void cplus_demangle_init_info(const char *mangled, int options, size_t length, demangle_parser *di) {
  di->s = mangled;
  di->send = mangled + length;
  di->options = options;
  di->n = mangled;
  di->comps = nullptr;
  di->next_comp = 0;
  // The cast needs a length of at most INT_MAX / 2; both callers in this file check that first.
  di->num_comps = static_cast<int32_t>(2 * length);
  di->subs = nullptr;
  di->next_sub = 0;
  di->num_subs = static_cast<int32_t>(length);
  di->last_name = nullptr;
  di->expansion = 0;
  di->is_expression = 0;
  di->is_conversion = 0;
  di->recursion_level = 0;
  di->nesting = 0;
  di->conversion_retries = 0;
}

void d_growable_string_callback_adapter(const char *piece, size_t length, void *opaque) {
  growable_string *dgs = static_cast<growable_string *>(opaque);
  // Room for the terminating NUL is included, so the buffer is a valid C string after every piece.
  size_t need = dgs->len + length + 1;
  if (need > dgs->alc && !dgs->allocation_failure) {
    // Capacity doubles from 2: an empty buffer that needs 6 bytes goes through 2 and 4 to 8, so
    // many small pieces cause few reallocations.
    size_t newalc = dgs->alc == 0 ? 2 : dgs->alc;
    while (newalc < need) newalc <<= 1;
    char *newbuf = static_cast<char *>(std::realloc(dgs->buf, newalc));
    if (newbuf == nullptr) {
      // A failed realloc leaves the old block allocated, so it is freed here. The flag then makes
      // all later pieces do nothing, and the null buffer tells d_demangle_to_string's caller of
      // the failure.
      std::free(dgs->buf);
      dgs->buf = nullptr;
      dgs->len = 0;
      dgs->alc = 0;
      dgs->allocation_failure = 1;
    } else {
      dgs->buf = newbuf;
      dgs->alc = newalc;
    }
  }
  if (dgs->allocation_failure) return;
  std::memcpy(dgs->buf + dgs->len, piece, length);
  dgs->buf[dgs->len + length] = '\0';
  dgs->len += length;
}

// The string comes from realloc, so the caller owns it and releases it with free; null means the
// name was not demangled.
char *cplus_demangle_v3(const char *mangled, int options) { return d_demangle_to_string(mangled, options); }

char *java_demangle_v3(const char *mangled) {
  return d_demangle_to_string(mangled, DEMANGLE_JAVA | DEMANGLE_PARAMS | DEMANGLE_RET_POSTFIX);
}

int cplus_demangle_v3_callback(const char *mangled, int options, demangle_callback callback, void *opaque) {
  return d_demangle_callback(mangled, options, callback, opaque);
}

int java_demangle_v3_callback(const char *mangled, demangle_callback callback, void *opaque) {
  return d_demangle_callback(mangled, DEMANGLE_JAVA | DEMANGLE_PARAMS | DEMANGLE_RET_POSTFIX, callback, opaque);
}

namespace {

// Clears the two counters as d_make_empty does, so the public fill functions also work on nodes
// that did not come from the parser's array.
void start_fill(demangle_node *node, component_kind kind) {
  node->printing = 0;
  node->counting = 0;
  node->kind = kind;
}

}  // namespace

int cplus_demangle_fill_name(demangle_node *node, const char *text, int length) {
  // Arguments are checked before anything is written: on a 0 result the node is unchanged. The
  // other fill functions keep the same rule.
  if (node == nullptr || text == nullptr || length <= 0) return 0;
  start_fill(node, COMP_NAME);
  node->u.name.s = text;
  node->u.name.len = length;
  return 1;
}

int cplus_demangle_fill_extended_operator(demangle_node *node, int arity, demangle_node *name) {
  if (node == nullptr || arity < 0 || name == nullptr) return 0;
  start_fill(node, COMP_EXTENDED_OPERATOR);
  node->u.extended_operator.args = arity;
  node->u.extended_operator.name = name;
  return 1;
}

int cplus_demangle_fill_ctor(demangle_node *node, ctor_kind kind, demangle_node *name) {
  // The kind may have been cast from a digit of the input, so its range is checked as well as the
  // pointers.
  if (node == nullptr || name == nullptr || kind < CTOR_COMPLETE_OBJECT || kind > CTOR_OBJECT_GROUP) return 0;
  start_fill(node, COMP_CTOR);
  node->u.ctor.kind = kind;
  node->u.ctor.name = name;
  return 1;
}

int cplus_demangle_fill_dtor(demangle_node *node, dtor_kind kind, demangle_node *name) {
  if (node == nullptr || name == nullptr || kind < DTOR_DELETING || kind > DTOR_OBJECT_GROUP) return 0;
  start_fill(node, COMP_DTOR);
  node->u.dtor.kind = kind;
  node->u.dtor.name = name;
  return 1;
}

namespace {

// Parses the name and walks down to its last component. Both results are zeroed first and at most
// one is set, so a true return alone does not say which of the two was found.
bool is_ctor_or_dtor(const char *mangled, ctor_kind *ctor, dtor_kind *dtor) {
  *ctor = static_cast<ctor_kind>(0);
  *dtor = static_cast<dtor_kind>(0);
  size_t length = std::strlen(mangled);
  if (length > static_cast<size_t>(INT_MAX / 2)) return false;
  demangle_parser di;
  cplus_demangle_init_info(mangled, DEMANGLE_ORVYN_V3, length, &di);
  try {
    parse_arrays arrays;
    arrays.provide(&di);
    demangle_node *dc = cplus_demangle_mangled_name(&di, 1);
    while (dc != nullptr) {
      switch (dc->kind) {
        // The name is the left operand of a typed name or a template, but the right operand of a
        // qualified or local name. For "_ZN3FooC1Ev" the walk reaches the qualified name and then,
        // on its right, the constructor.
        case COMP_TYPED_NAME:
        case COMP_TEMPLATE:
          dc = left(dc);
          break;
        case COMP_QUAL_NAME:
        case COMP_LOCAL_NAME:
          dc = right(dc);
          break;
        case COMP_CTOR:
          *ctor = dc->u.ctor.kind;
          return true;
        case COMP_DTOR:
          *dtor = dc->u.dtor.kind;
          return true;
        default:
          return false;
      }
    }
  } catch (const std::bad_alloc &) {
  }
  // A failed parse, a tree that ends early and a failed allocation all come here and count as
  // "neither".
  return false;
}

}  // namespace

ctor_kind is_orvyn_v3_mangled_ctor(const char *name) {
  ctor_kind ctor;
  dtor_kind dtor;
  // A destructor also makes the helper return true, but ctor is then still 0, so the result is 0
  // for everything except a constructor.
  if (!is_ctor_or_dtor(name, &ctor, &dtor)) return static_cast<ctor_kind>(0);
  return ctor;
}

dtor_kind is_orvyn_v3_mangled_dtor(const char *name) {
  ctor_kind ctor;
  dtor_kind dtor;
  // The mirror case: for a constructor the helper succeeds and leaves dtor at 0.
  if (!is_ctor_or_dtor(name, &ctor, &dtor)) return static_cast<dtor_kind>(0);
  return dtor;
}
