// Symbol demanglers: the Itanium C++ ABI (and its Java variant), D, Rust
// (legacy scheme) and Ada, and the style dispatch through cplus_demangle.
//
// Every demangler refuses rather than guesses: a name it cannot read gives a
// null result (or 0 from the callback forms), and the caller prints the raw
// name. None of them prints anything. Hostile names are bounded three ways:
// nesting depth (parser and printer), the node array (two nodes per mangled
// character) and the output size (DEMANGLE_OUTPUT_LIMIT), so that a short
// name built from back references cannot print gigabytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Option word shared by all demanglers.
enum : int {
  DEMANGLE_NO_OPTS = 0,
  DEMANGLE_PARAMS = 0x1,       // print a function's parameters
  DEMANGLE_ANSI = 0x2,         // qualifiers (always printed here)
  DEMANGLE_JAVA = 0x4,         // Java output forms; also the java style bit
  DEMANGLE_VERBOSE = 0x8,      // standard abbreviations and Rust hashes in full
  DEMANGLE_TYPES = 0x10,       // accept a bare type
  DEMANGLE_RET_POSTFIX = 0x20, // return type after the parameter list
  DEMANGLE_RET_DROP = 0x40,    // no return type
  DEMANGLE_AUTO = 0x100,
  DEMANGLE_ORVYN_V3 = 0x4000,
  DEMANGLE_VESK = 0x8000,
  DEMANGLE_DLANG = 0x10000,
  DEMANGLE_RUST = 0x20000,
  DEMANGLE_NO_RECURSE_LIMIT = 0x40000,
  DEMANGLE_STYLE_MASK = DEMANGLE_AUTO | DEMANGLE_ORVYN_V3 | DEMANGLE_JAVA | DEMANGLE_VESK | DEMANGLE_DLANG |
                        DEMANGLE_RUST,
};

// Nesting limit of the C++ parser (function types in function types) and
// the cap on the node array (2 x length): longer names are refused.
constexpr int DEMANGLE_DEPTH_LIMIT = 2048;
// Output of one demangling larger than this fails, whatever the scheme.
constexpr size_t DEMANGLE_OUTPUT_LIMIT = 1u << 20;

enum demangling_style {
  demangling_none = -1,
  demangling_unknown = 0,
  demangling_auto = DEMANGLE_AUTO,
  demangling_orvyn_v3 = DEMANGLE_ORVYN_V3,
  demangling_java = DEMANGLE_JAVA,
  demangling_vesk = DEMANGLE_VESK,
  demangling_dlang = DEMANGLE_DLANG,
  demangling_rust = DEMANGLE_RUST,
};

struct demangler_entry {
  const char *demangling_style_name;
  demangling_style style;
  const char *demangling_style_doc;
};
extern const demangler_entry libmerrow_demanglers[];
extern demangling_style current_demangling_style;

demangling_style cplus_demangle_name_to_style(const char *name);
demangling_style cplus_demangle_set_style(demangling_style style);

// The one entry point of the system: tries the demanglers the style and the
// option bits select. Result malloc'd, or null.
char *cplus_demangle(const char *mangled, int options);
// Never null: an undecodable name comes back in angle brackets.
char *ada_demangle(const char *mangled, int options);
char *dlang_demangle(const char *mangled, int options);

// Receives demangled text in pieces; piece is NUL-terminated at length.
using demangle_callback = void (*)(const char *piece, size_t length, void *opaque);

char *rust_demangle(const char *mangled, int options);
int rust_demangle_callback(const char *mangled, int options, demangle_callback callback, void *opaque);

// ---------------------------------------------------------------------------
// Itanium C++ ABI demangler.

enum component_kind : int32_t {
  COMP_NAME, COMP_QUAL_NAME, COMP_LOCAL_NAME, COMP_TYPED_NAME, COMP_TEMPLATE,
  COMP_TEMPLATE_PARAM, COMP_FUNCTION_PARAM, COMP_CTOR, COMP_DTOR, COMP_VTABLE,
  COMP_VTT, COMP_CONSTRUCTION_VTABLE, COMP_TYPEINFO, COMP_TYPEINFO_NAME, COMP_TYPEINFO_FN,
  COMP_THUNK, COMP_VIRTUAL_THUNK, COMP_COVARIANT_THUNK, COMP_JAVA_CLASS, COMP_GUARD_VARIABLE,
  COMP_TLS_INIT, COMP_TLS_WRAPPER, COMP_REFERENCE_TEMPORARY, COMP_HIDDEN_ALIAS, COMP_STD_ABBREV,
  COMP_RESTRICT, COMP_VOLATILE, COMP_CONST, COMP_RESTRICT_THIS, COMP_VOLATILE_THIS,
  COMP_CONST_THIS, COMP_REFERENCE_THIS, COMP_RVALUE_REFERENCE_THIS, COMP_VENDOR_QUALIFIER, COMP_POINTER,
  COMP_REFERENCE, COMP_RVALUE_REFERENCE, COMP_COMPLEX, COMP_IMAGINARY, COMP_BUILTIN_TYPE,
  COMP_VENDOR_TYPE, COMP_FUNCTION_TYPE, COMP_ARRAY_TYPE, COMP_MEMBER_POINTER_TYPE, COMP_FIXED_TYPE,
  COMP_VECTOR_TYPE, COMP_ARGLIST, COMP_TEMPLATE_ARGLIST, COMP_TEMPLATE_PARAM_OBJECT, COMP_INITIALIZER_LIST,
  COMP_OPERATOR, COMP_EXTENDED_OPERATOR, COMP_CAST, COMP_CONVERSION, COMP_NULLARY,
  COMP_UNARY, COMP_BINARY, COMP_BINARY_ARGS, COMP_TERNARY, COMP_TERNARY_ARG1,
  COMP_TERNARY_ARG2, COMP_LITERAL, COMP_LITERAL_NEG, COMP_JAVA_RESOURCE, COMP_COMPOUND_NAME,
  COMP_CHARACTER, COMP_NUMBER, COMP_DECLTYPE, COMP_GLOBAL_CONSTRUCTORS, COMP_GLOBAL_DESTRUCTORS,
  COMP_LAMBDA, COMP_DEFAULT_ARG_SCOPE, COMP_UNNAMED_TYPE, COMP_TRANSACTION_CLONE, COMP_NONTRANSACTION_CLONE,
  COMP_PACK_EXPANSION, COMP_ABI_TAGGED, COMP_TRANSACTION_SAFE, COMP_CLONE, COMP_NOEXCEPT,
  COMP_THROW_SPEC,
};

// The qualifiers of a function type (cv- and ref-qualifiers of a member
// function, transaction_safe, noexcept, throw()): parser and printer treat
// them alike.
inline bool is_function_qualifier(component_kind kind) {
  switch (kind) {
    case COMP_RESTRICT_THIS:
    case COMP_VOLATILE_THIS:
    case COMP_CONST_THIS:
    case COMP_REFERENCE_THIS:
    case COMP_RVALUE_REFERENCE_THIS:
    case COMP_TRANSACTION_SAFE:
    case COMP_NOEXCEPT:
    case COMP_THROW_SPEC:
      return true;
    default:
      return false;
  }
}

enum ctor_kind {
  CTOR_COMPLETE_OBJECT = 1,
  CTOR_BASE_OBJECT = 2,
  CTOR_COMPLETE_ALLOCATING = 3,
  CTOR_UNIFIED = 4,
  CTOR_OBJECT_GROUP = 5,
};
enum dtor_kind {
  DTOR_DELETING = 1,
  DTOR_COMPLETE_OBJECT = 2,
  DTOR_BASE_OBJECT = 3,
  DTOR_UNIFIED = 4,
  DTOR_OBJECT_GROUP = 5,
};

enum builtin_print_kind {
  PRINT_DEFAULT, PRINT_INT, PRINT_UNSIGNED, PRINT_LONG, PRINT_UNSIGNED_LONG,
  PRINT_LONG_LONG, PRINT_UNSIGNED_LONG_LONG, PRINT_BOOL, PRINT_FLOAT, PRINT_VOID,
};

struct operator_info {
  const char *code;  // two characters
  const char *name;  // as printed, a trailing blank included
  int32_t len;
  int32_t args;
};
struct builtin_type_info {
  const char *name;
  int32_t len;
  const char *java_name;
  int32_t java_len;
  builtin_print_kind print;
};
struct standard_sub_info {
  char code;
  const char *simple_expansion;
  int32_t simple_len;
  const char *full_expansion;
  int32_t full_len;
  const char *set_last_name;  // null: the abbreviation names no class
  int32_t set_last_name_len;
};

extern const operator_info cplus_demangle_operators[];
extern const builtin_type_info cplus_demangle_builtin_types[];
extern const standard_sub_info standard_subs[];
constexpr int cplus_demangle_operator_count = 69;
constexpr int cplus_demangle_builtin_type_count = 34;

struct demangle_node {
  component_kind kind;
  int32_t printing;  // times on the printer's current path
  int32_t counting;  // times the counting pass entered it
  union {
    struct { const char *s; int32_t len; } name;  // also COMP_STD_ABBREV
    struct { const operator_info *op; } oper;
    struct { int32_t args; demangle_node *name; } extended_operator;
    struct { demangle_node *length; int16_t accum; int16_t sat; } fixed;
    struct { ctor_kind kind; demangle_node *name; } ctor;
    struct { dtor_kind kind; demangle_node *name; } dtor;
    struct { const builtin_type_info *type; } builtin;
    struct { int64_t number; } number;
    struct { int32_t character; } character;
    struct { demangle_node *sub; int32_t num; } unary_num;
    struct { demangle_node *left; demangle_node *right; } binary;
  } u;
};

struct demangle_parser {
  const char *s;
  const char *send;
  int options;
  const char *n;
  demangle_node *comps;
  int32_t next_comp;
  int32_t num_comps;
  demangle_node **subs;
  int32_t next_sub;
  int32_t num_subs;
  demangle_node *last_name;
  int32_t expansion;
  int32_t is_expression;
  int32_t is_conversion;
  uint32_t recursion_level;
  // Depth of nested parse steps of any kind: bounds the stack even when
  // DEMANGLE_NO_RECURSE_LIMIT lifts the length and function-type limits.
  uint32_t nesting;
  // Argument lists of a conversion operator's type parsed and then given
  // back to the enclosing name (see cplus_demangle_type).
  uint32_t conversion_retries;
};

struct growable_string {
  char *buf;
  size_t len;
  size_t alc;
  int allocation_failure;
};

char *cplus_demangle_v3(const char *mangled, int options);
char *java_demangle_v3(const char *mangled);
int cplus_demangle_v3_callback(const char *mangled, int options, demangle_callback callback, void *opaque);
int java_demangle_v3_callback(const char *mangled, demangle_callback callback, void *opaque);

void cplus_demangle_init_info(const char *mangled, int options, size_t length, demangle_parser *di);
demangle_node *cplus_demangle_mangled_name(demangle_parser *di, int top_level);
demangle_node *cplus_demangle_type(demangle_parser *di);

char *cplus_demangle_print(int options, demangle_node *tree, int estimate, size_t *allocated);
int cplus_demangle_print_callback(int options, demangle_node *tree, demangle_callback callback, void *opaque);

int cplus_demangle_fill_name(demangle_node *node, const char *text, int length);
int cplus_demangle_fill_extended_operator(demangle_node *node, int arity, demangle_node *name);
int cplus_demangle_fill_ctor(demangle_node *node, ctor_kind kind, demangle_node *name);
int cplus_demangle_fill_dtor(demangle_node *node, dtor_kind kind, demangle_node *name);

ctor_kind is_orvyn_v3_mangled_ctor(const char *name);
dtor_kind is_orvyn_v3_mangled_dtor(const char *name);

// The string forms' output adapter, exposed for callers that collect
// callback output the same way.
void d_growable_string_callback_adapter(const char *piece, size_t length, void *opaque);
