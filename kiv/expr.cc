// The expression parser and evaluator.  Constants, a constant added to a
// symbol and the difference of two symbols at a known distance are folded
// while parsing; anything else becomes an operator over expression symbols
// that value resolution handles later.  All arithmetic is 64-bit
// two's-complement; division never traps.
#include "kiv/expr.h"

#include <cctype>
#include <climits>
#include <string>
#include <vector>

#include "kiv/config/flonum.h"
#include "kiv/config/tc-aarch64.h"
#include "kiv/frags.h"
#include "kiv/input.h"
#include "kiv/read.h"
#include "kiv/symbols.h"

// Digits of the last bignum read, 16 bits each with the least significant first. The expression
// itself holds only the digit count in add_number, so there is one bignum at a time: reading
// another overwrites this one, and a caller must use or copy the digits first.
LITTLENUM_TYPE generic_bignum[SIZE_OF_LARGE_NUMBER + 6];
addressT abs_section_offset;
valueT dot_value;
asm_frag* dot_frag;
int literal_prefix_dollar_hex;

static LITTLENUM_TYPE generic_float_digits[SIZE_OF_LARGE_NUMBER + 6];
// Holds the last float read, shared in the same way as generic_bignum. An op_big expression means
// this number when its add_number is zero or negative, and generic_bignum when it is positive.
asm_flonum generic_floating_point_number = {
    &generic_float_digits[0], &generic_float_digits[SIZE_OF_LARGE_NUMBER + 6 - 1], nullptr, 0, 0};

// Binding strength of each operator, indexed by asm_operator, so the rows must stay in enum order.
// expr() takes an operator only when its rank is above the caller's, and ranks start at 0, so a 0
// entry is never taken as a binary operator. The bitwise operators bind tighter than addition,
// unlike in C: 1+1|1 is 1+(1|1), which is 2.
static unsigned char op_rank[op_max] = {
    0,  // op_illegal
    0,  // op_absent
    0,  // op_constant
    0,  // op_symbol
    0,  // op_symbol_rva
    0,  // op_register
    0,  // op_big
    9,  // op_uminus
    9,  // op_bit_not
    9,  // op_logical_not
    8,  // op_multiply
    8,  // op_divide
    8,  // op_modulus
    8,  // op_lshift
    8,  // op_rshift
    7,  // op_bit_ior
    7,  // op_bit_or_not
    7,  // op_bit_xor
    7,  // op_bit_and
    5,  // op_add
    5,  // op_subtract
    4,  // op_eq
    4,  // op_ne
    4,  // op_lt
    4,  // op_le
    4,  // op_ge
    4,  // op_gt
    3,  // op_logical_and
    2,  // op_logical_or
    1,  // op_index
};

// Maps a single character to its binary operator. A lone '!' between two operands is or-not; the
// logical not is handled apart in unary(). Characters outside the table, a single '=' among them,
// give op_illegal, which ends the expression without an error here.
static asm_operator op_encoding(unsigned char c) {
  switch (c) {
    case '!': return op_bit_or_not;
    case '%': return op_modulus;
    case '&': return op_bit_and;
    case '*': return op_multiply;
    case '+': return op_add;
    case '-': return op_subtract;
    case '/': return op_divide;
    case '<': return op_lt;
    case '>': return op_gt;
    case '^': return op_bit_xor;
    case '|': return op_bit_ior;
    default: return op_illegal;
  }
}

void expr_set_precedence() {
  op_rank[op_multiply] = 8;
  op_rank[op_divide] = 8;
  op_rank[op_modulus] = 8;
}

void expr_begin() { expr_set_precedence(); }

// Only the ranks of op_md1 to op_md32 may be changed. Anything else aborts, which also keeps the
// index inside the range of those operators.
void expr_set_rank(int op, int rank) {
  if (op < op_md1 || op > op_md32) as_abort(__FILE__, __LINE__, __func__);
  op_rank[op] = (unsigned char)rank;
}

// ---- Expression symbols ----

asm_symbol* make_expr_symbol(asm_expression* expression) {
  // A plain symbol with no addend already is what the caller wants, so it is returned itself and
  // no new symbol is made. Callers may therefore get a symbol shared with the source program, not
  // a private one.
  if (expression->op == op_symbol && expression->add_number == 0) return expression->add_symbol;
  // Declared outside the block below because expression may point to it until
  // symbol_set_value_expression has run.
  asm_expression zero;
  if (expression->op == op_big) {
    if (expression->add_number > 0)
      as_bad(_("bignum invalid"));
    else
      as_bad(_("floating point number invalid"));
    zero = {};
    zero.op = op_constant;
    expression = &zero;
  }
  // The section tells later code how far the value is known: constants are absolute, registers
  // live in reg_section, and everything else waits in expr_section for value resolution.
  olib_section* section = expression->op == op_constant   ? absolute_section
                 : expression->op == op_register ? reg_section
                                                 : expr_section;
  // The '\001' keeps these names apart from ordinary labels: get_symbol_name makes a special case
  // of that character only while input_from_string is set.
  static const char temporary_name[] = {'L', '0', '\001', 0};
  asm_symbol_origin origin{};
  origin.file = as_where(&origin.line);
  asm_symbol* symbol =
      symbol_create_with_origin(temporary_name, section, 0, &zero_address_frag, origin);
  symbol_set_value_expression(symbol, expression);
  // A constant has nothing left to wait for, so it is resolved at once.
  if (expression->op == op_constant) resolve_symbol_value(symbol);
  return symbol;
}

// Gives the source position recorded when the symbol was made. It returns 0 and leaves *file and
// *line untouched when the symbol has no origin, so callers must test the result before using
// them.
int expr_symbol_where(asm_symbol* symbol, const char** file, unsigned* line) {
  const asm_symbol_origin* origin = symbol_origin(symbol);
  if (!origin) return 0;
  *file = origin->file;
  *line = origin->line;
  return 1;
}

asm_symbol* expr_build_uconstant(offsetT value) {
  asm_expression e{};
  e.op = op_constant;
  e.add_number = value;
  e.is_unsigned = 1;
  return make_expr_symbol(&e);
}

// Makes a symbol for the current place. Outside the absolute section make_expr_symbol hands back
// dot_symbol itself, which moves on with the assembly, so the result goes through
// symbol_clone_if_forward_ref before it is returned.
asm_symbol* expr_build_dot() {
  asm_expression e{};
  current_location(&e);
  return symbol_clone_if_forward_ref(make_expr_symbol(&e), 0);
}

// In the absolute section the place is just a number, so it is folded to a constant. Elsewhere it
// stays a reference to dot_symbol. Only op, add_number and, for a symbol, add_symbol are written,
// so the caller must have initialised the other fields.
void current_location(asm_expression* expression) {
  if (now_seg == absolute_section) {
    expression->op = op_constant;
    expression->add_number = (offsetT)abs_section_offset;
  } else {
    expression->op = op_symbol;
    expression->add_symbol = &dot_symbol;
    expression->add_number = 0;
  }
}

// ---- Names ----

char get_symbol_name(char** start) {
  // Cuts the name out in place: the character after it is overwritten with a null,
  // input_line_pointer is left on that null, and the overwritten character is returned. The caller
  // must pass it to restore_line_pointer, or put it back itself, before reading on, and must
  // finish with the name first, since restoring the character removes the terminator.
  char* p = input_line_pointer;
  *start = p;
  char c = *p;
  if (is_name_beginner(c) || (input_from_string && c == '\001')) {
    ++p;
    while (is_part_of_name(*p) || (input_from_string && *p == '\001')) ++p;
    if (is_name_ender(*p)) ++p;
  } else if (c == '"') {
    ++p;
    *start = p;
    // Tracks whether the previous character was an unpaired backslash, so that \" does not close
    // the name while \\" does. The backslashes are not removed from the name.
    bool backslash = false;
    while (*p && (*p != '"' || backslash)) {
      backslash = *p == '\\' && !backslash;
      ++p;
    }
    if (*p != '"') as_warn(_("missing closing '\"'"));
  }
  c = *p;
  *p = 0;
  input_line_pointer = p;
  return c;
}

// Undoes the cut made by get_symbol_name. For a quoted name the saved character is the closing
// quote, so the pointer also steps over it and the character after the quote is returned instead.
char restore_line_pointer(char c) {
  *input_line_pointer = c;
  if (c == '"') c = *++input_line_pointer;
  return c;
}

// ---- Numbers ----

static int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than any radix in use, so the digit loops need only the one test "digit < radix" to
  // stop at a character that is no digit.
  return 99;
}

static void set_constant(asm_expression* e, offsetT value) {
  e->op = op_constant;
  e->add_number = value;
}

// Stores littlenums as a constant (when they fit in 64 bits) or a bignum.
static void littlenums_to_result(asm_expression* e, const LITTLENUM_TYPE* digits, int count) {
  while (count > 0 && digits[count - 1] == 0) --count;
  // Four digits of 16 bits fill the 64 bits of a constant. Leading zeros were dropped first, so a
  // long spelling of a small number still becomes a constant, and an op_big from here has at least
  // five digits.
  if (count <= 4) {
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 16) | digits[i];
    if (count <= 2) value &= 0xffffffffu;
    set_constant(e, (offsetT)value);
    return;
  }
  if (digits != generic_bignum) memcpy(generic_bignum, digits, count * sizeof(LITTLENUM_TYPE));
  e->op = op_big;
  e->add_number = count;
}

// Reads digits from input_line_pointer, with any radix prefix already consumed, and then looks at
// what follows: an underscore group, a U or L suffix, or a label direction. The result is a
// constant, a bignum or a symbol, or op_absent when the statement ends before a digit.
static void integer_constant(int radix, asm_expression* e) {
  char* start = input_line_pointer;
  if (is_end_of_stmt(*start)) {
    e->op = op_absent;
    return;
  }
  // Digit count from which the number is read again as a bignum. For decimal this is 18, so up to
  // 17 digits go through the 64-bit accumulator, which they cannot overflow. Longer ones that
  // still fit in 64 bits come back as constants through littlenums_to_result.
  int too_many;
  switch (radix) {
    case 2: too_many = 65; break;
    case 8: too_many = 23; break;
    case 16: too_many = 17; break;
    default: too_many = 18; break;
  }
  uint64_t number = 0;
  int digits = 0;
  char* p = start;
  int digit;
  while ((digit = hex_digit((unsigned char)*p)) < radix) {
    number = number * (uint64_t)radix + (uint64_t)digit;
    ++p;
    ++digits;
  }

  if (radix == 16 && *p == '_') {
    // Grouped form: 32-bit words separated by underscores.
    LITTLENUM_TYPE words[SIZE_OF_LARGE_NUMBER];
    memset(words, 0, sizeof words);
    int count = 0;
    // The first pass has already consumed the first word, so scanning starts over from the
    // beginning of the number.
    p = start;
    for (;;) {
      uint32_t word = 0;
      int group_digits = 0;
      while ((digit = hex_digit((unsigned char)*p)) < 16) {
        word = (word << 4) | (uint32_t)digit;
        ++p;
        ++group_digits;
      }
      if (group_digits > 8)
        as_bad(_("a bignum with underscores may not have more than 8 hex digits in any word"));
      // Words are written most significant first but stored least significant first, so each new
      // word pushes the earlier ones up by two digits. After 0x1_2_3_4, words[0] is 4, words[2] is
      // 3, words[4] is 2 and words[6] is 1.
      memmove(words + 2, words, (SIZE_OF_LARGE_NUMBER - 2) * sizeof(LITTLENUM_TYPE));
      words[0] = (LITTLENUM_TYPE)(word & 0xffff);
      words[1] = (LITTLENUM_TYPE)(word >> 16);
      count += 2;
      if (count > 19) count = 19;
      if (*p != '_') break;
      ++p;
    }
    if (count != 8) as_bad(_("a bignum with underscores must have exactly 4 words"));
    input_line_pointer = p;
    littlenums_to_result(e, words, count);
    return;
  }

  if (digits >= too_many) {
    memset(generic_bignum, 0, sizeof generic_bignum);
    int used = 1;
    for (char* q = start; (digit = hex_digit((unsigned char)*q)) < radix; ++q) {
      uint32_t carry = (uint32_t)digit;
      // Schoolbook step: the whole number so far is multiplied by the radix and the new digit
      // enters as the first carry. The product of a 16-bit digit and the radix plus the carry fits
      // easily in 32 bits.
      for (int i = 0; i < used; ++i) {
        uint32_t work = (uint32_t)generic_bignum[i] * (uint32_t)radix + carry;
        generic_bignum[i] = (LITTLENUM_TYPE)(work & 0xffff);
        carry = work >> 16;
      }
      if (carry && used < SIZE_OF_LARGE_NUMBER) generic_bignum[used++] = (LITTLENUM_TYPE)carry;
    }
    input_line_pointer = p;
    if (*input_line_pointer == 'U' || *input_line_pointer == 'u') ++input_line_pointer;
    while (*input_line_pointer == 'L' || *input_line_pointer == 'l') ++input_line_pointer;
    littlenums_to_result(e, generic_bignum, used);
    // A real bignum cannot be a label number, so it skips the suffix test below. One that turned
    // out to fit in 64 bits goes on like any short number.
    if (e->op == op_big) return;
    number = (uint64_t)e->add_number;
  } else {
    input_line_pointer = p;
    if (*input_line_pointer == 'U' || *input_line_pointer == 'u') ++input_line_pointer;
    while (*input_line_pointer == 'L' || *input_line_pointer == 'l') ++input_line_pointer;
  }

  char suffix = *input_line_pointer;
  // "1b" names the nearest earlier label 1 and must already be defined, so it is only looked up.
  // In radix 16 this is not reached for a digit b, because the digit loop has consumed it: 0x1b is
  // 27.
  if (suffix == 'b') {
    ++input_line_pointer;
    asm_symbol* symbol = symbol_find(fb_label_name((long)(number & LONG_MAX), 0));
    if (symbol && S_IS_DEFINED(symbol)) {
      e->op = op_symbol;
      e->add_symbol = symbol;
      e->add_number = 0;
    } else {
      as_bad(_("backward ref to unknown label \"%d:\""), (int)number);
      set_constant(e, 0);
    }
    return;
  }
  if (suffix == 'f') {
    ++input_line_pointer;
    e->op = op_symbol;
    // The label comes later, so the symbol is created now if needed and left to be defined when
    // the label is met.
    e->add_symbol = symbol_find_or_make(fb_label_name((long)(number & LONG_MAX), 1));
    e->add_number = 0;
    return;
  }
  set_constant(e, (offsetT)number);
}

static void floating_constant(asm_expression* e, char letter) {
  generic_floating_point_number.low = &generic_float_digits[0];
  generic_floating_point_number.high = &generic_float_digits[SIZE_OF_LARGE_NUMBER + 6 - 1];
  int code = atof_generic(&input_line_pointer, ".", "eE", &generic_floating_point_number);
  if (code == 2)
    as_bad(_("bad floating-point constant: exponent overflow"));
  else if (code != 0)
    as_bad(_("bad floating-point constant: unknown error code=%d"), code);
  e->op = op_big;
  // The lowercased letter is stored negated, which both records the requested format and marks the
  // op_big as a float, since bignums have positive counts. For 'f', character 102, add_number is
  // -102.
  e->add_number = -(offsetT)(unsigned char)tolower((unsigned char)letter);
}

// After "0f": a float when the float reader accepts what follows (and does
// not stop at an "f" or "b"), else a forward reference to label 0.
static bool zero_f_is_float() {
  // Called with input_line_pointer on the "f". The trial read uses its own digits and its own end
  // pointer, so neither the input position nor generic_floating_point_number changes whatever the
  // answer is.
  char* after = input_line_pointer + 1;
  if (is_end_of_stmt(*after)) return false;
  LITTLENUM_TYPE digits[SIZE_OF_LARGE_NUMBER + 6];
  asm_flonum probe = {&digits[0], &digits[SIZE_OF_LARGE_NUMBER + 6 - 1], nullptr, 0, 0};
  char* end = after;
  atof_generic(&end, ".", "eE", &probe);
  if (end == after) return false;
  // A sign with nothing numeric after it is no float, so in that case "0f" stays a label reference
  // and the sign is left to be read as an operator.
  if (end == after + 1 && (*after == '+' || *after == '-')) return false;
  return *end != 'f' && *end != 'b';
}

// Called with the leading 0 consumed and input_line_pointer on the character after it, which
// chooses the radix, a float format or a label. Cases that need the 0 itself step back onto it
// first.
static void number_after_zero(asm_expression* e) {
  char c = *input_line_pointer;
  switch (c) {
    case 'x':
    case 'X':
      ++input_line_pointer;
      integer_constant(16, e);
      if (e->op == op_absent) set_constant(e, 0);
      return;
    case 'b':
      if (input_line_pointer[1] == '0' || input_line_pointer[1] == '1') {
        ++input_line_pointer;
        integer_constant(2, e);
        return;
      }
      // No binary digit follows, so this is "0b", a reference back to label 0. Stepping back lets
      // integer_constant read the 0 as the label number and the b as its suffix.
      --input_line_pointer;
      integer_constant(10, e);
      return;
    case 'B':
      if (input_line_pointer[1] == '0' || input_line_pointer[1] == '1') {
        ++input_line_pointer;
        integer_constant(2, e);
        return;
      }
      set_constant(e, 0);
      return;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
      // The leading 0 only marks the radix and is not counted as a digit: 017 is read from the 1
      // and gives 15.
      integer_constant(8, e);
      return;
    case 'f':
      if (zero_f_is_float()) {
        ++input_line_pointer;
        floating_constant(e, 'f');
        return;
      }
      --input_line_pointer;
      integer_constant(10, e);
      return;
    case 'd': case 'D': case 'e': case 'E': case 'F': case 'g': case 'G': case 'r':
    case 'H': case 'P': case 'R': case 'S': case 'h': case 'p': case 's':
      ++input_line_pointer;
      floating_constant(e, c);
      return;
    default:
      set_constant(e, 0);
      return;
  }
}

// ---- Operands ----

static olib_section* operand(asm_expression* e, int mode);

// Reads the parenthesised section name and yields a reference to a symbol called ".startof." or
// ".sizeof." followed by that name. No value is computed here. On the first error return the
// expression keeps the op_absent that operand() set.
static void section_pseudo_symbol(asm_expression* e, bool is_start) {
  SKIP_WHITESPACE();
  if (*input_line_pointer != '(') {
    as_bad(_("syntax error in .startof. or .sizeof."));
    return;
  }
  ++input_line_pointer;
  SKIP_WHITESPACE();
  char* name;
  char c = get_symbol_name(&name);
  if (*name == 0) {
    as_bad(_("expected symbol name"));
    *input_line_pointer = c;
    if (c == ')')
      ++input_line_pointer;
    else
      ignore_rest_of_line();
    e->op = op_absent;
    return;
  }
  std::string full = is_start ? ".startof." : ".sizeof.";
  full += name;
  e->op = op_symbol;
  // The full name is built before restore_line_pointer runs, because name ends at the null that
  // the restore overwrites.
  e->add_symbol = symbol_make(full.c_str());
  e->add_number = 0;
  c = restore_line_pointer(c);
  SKIP_WHITESPACE();
  if (*input_line_pointer != ')')
    as_bad(_("syntax error in .startof. or .sizeof."));
  else
    ++input_line_pointer;
}

// Applies a prefix operator. The operand is read with operand() and not expr(), so the prefix
// binds tighter than every binary operator: -2+3 is 1. Constants, bignums and float signs are
// changed in place; anything else becomes an operator over an expression symbol.
static void unary(asm_expression* e, char c, int mode) {
  operand(e, mode);
  if (e->op == op_constant) {
    if (c == '-') {
      // Negated as unsigned, so the most negative value wraps to itself instead of overflowing.
      // The extra bit acts as bit 64: for -5 it flips to 1 as the sign, while for 0 it is left
      // alone because -0 is still 0.
      e->add_number = (offsetT)(0 - (valueT)e->add_number);
      e->is_unsigned = 0;
      if (e->add_number != 0) e->extrabit ^= 1;
    } else if (c == '~') {
      // The bit above the 64 is inverted with them: ~x is -x - 1.
      e->add_number = ~e->add_number;
      e->extrabit ^= 1;
    } else if (c == '!') {
      e->add_number = e->add_number == 0 && !e->extrabit;
      e->extrabit = 0;
    }
    return;
  }
  if (e->op == op_big && e->add_number <= 0 && c == '-' &&
      (generic_floating_point_number.sign == '+' || generic_floating_point_number.sign == 'P')) {
    generic_floating_point_number.sign = generic_floating_point_number.sign == '+' ? '-' : 'N';
    return;
  }
  if (e->op == op_big && e->add_number > 0) {
    if (c == '~' || c == '-') {
      int count = (int)e->add_number;
      for (int i = 0; i < count; ++i) generic_bignum[i] = (LITTLENUM_TYPE)~generic_bignum[i];
      // The complement has ones above the last digit, so the number is widened to the full
      // SIZE_OF_LARGE_NUMBER digits. Negation then adds 1 and stops at the first digit that does
      // not wrap. For 2^64, digits 0,0,0,0,1, this gives four zeros and then 0xffff in every
      // higher digit.
      for (int i = count; i < SIZE_OF_LARGE_NUMBER; ++i) generic_bignum[i] = 0xffff;
      e->add_number = SIZE_OF_LARGE_NUMBER;
      if (c == '-') {
        for (int i = 0; i < SIZE_OF_LARGE_NUMBER; ++i) {
          generic_bignum[i] = (LITTLENUM_TYPE)(generic_bignum[i] + 1);
          if (generic_bignum[i] != 0) break;
        }
      }
    } else if (c == '!') {
      bool zero = true;
      for (int i = 0; i < e->add_number; ++i)
        if (generic_bignum[i]) zero = false;
      e->op = op_constant;
      e->add_number = zero;
      e->is_unsigned = 1;
      e->extrabit = 0;
    }
    return;
  }
  if (e->op == op_illegal || e->op == op_absent) {
    as_warn(_("Unary operator %c ignored because bad operand follows"), c);
    return;
  }
  if (c == '+') return;
  // The operand, with its own addend, is wrapped before e is overwritten. The addend must go
  // inside: -(sym+4) is not the same as -sym+4.
  asm_symbol* operand_symbol = make_expr_symbol(e);
  e->add_symbol = operand_symbol;
  e->op_symbol = nullptr;
  e->add_number = 0;
  e->op = c == '-' ? op_uminus : c == '~' ? op_bit_not : op_logical_not;
}

static int operand_depth;

// Reads one operand with its prefix operators and returns its section. All fields of e are set
// first, so callers may pass an uninitialised expression. Parentheses and prefixes recurse through
// here, and operand_depth, shared by all levels, bounds that recursion.
static olib_section* operand(asm_expression* e, int mode) {
  nesting_guard guard(operand_depth, 1000, N_("expression nested too deeply"));
  e->add_symbol = e->op_symbol = nullptr;
  e->add_number = 0;
  e->op = op_absent;
  e->is_unsigned = 1;
  e->extrabit = 0;
  SKIP_WHITESPACE();
  char c = *input_line_pointer++;
  switch (c) {
    case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      --input_line_pointer;
      integer_constant(10, e);
      break;
    case '0':
      number_after_zero(e);
      break;
    case '\'':
      // The byte is sign-extended: 'A' gives 65, while byte 0xe9 gives -23.
      set_constant(e, (offsetT)(signed char)*input_line_pointer++);
      break;
    case '(':
    case '[': {
      // Starting again at rank 0 makes the inner expression independent of the operator outside.
      // Its section is returned directly below, because expr() has already marked its symbols and
      // found the section.
      olib_section* section = expr(0, e, mode);
      char expected = c == '(' ? ')' : ']';
      if (*input_line_pointer != expected) {
        if (*input_line_pointer && !is_end_of_stmt(*input_line_pointer))
          as_bad(_("found '%c', expected: '%c'"), *input_line_pointer, expected);
        else
          as_bad(_("missing '%c'"), expected);
      } else {
        ++input_line_pointer;
      }
      SKIP_WHITESPACE();
      return section;
    }
    case '-':
    case '+':
    case '!':
    case '~':
      unary(e, c, mode);
      break;
    case '.':
      if (!is_part_of_name(*input_line_pointer)) {
        current_location(e);
        break;
      }
      // Both pseudo-symbols start with an "s": other names skip the compares.
      if ((*input_line_pointer | 0x20) == 's' &&
          ((strncasecmp(input_line_pointer, "startof.", 8) == 0 &&
            !is_part_of_name(input_line_pointer[8])) ||
           (strncasecmp(input_line_pointer, "sizeof.", 7) == 0 &&
            !is_part_of_name(input_line_pointer[7])))) {
        // The second letter tells the two apart, 't' in startof and 'i' in sizeof; setting bit
        // 0x20 folds the case.
        bool is_start = (input_line_pointer[1] | 0x20) == 't';
        input_line_pointer += is_start ? 8 : 7;
        section_pseudo_symbol(e, is_start);
        break;
      }
      [[fallthrough]];
    default:
      if (is_end_of_stmt(c) || c == ',') {
        --input_line_pointer;
        e->op = op_absent;
        break;
      }
      if (is_name_beginner(c) || c == '"') {
        --input_line_pointer;
        char* name;
        char terminator = get_symbol_name(&name);
        asm_symbol* symbol = symbol_find_or_make(name);
        olib_section* section = S_GET_SEGMENT(symbol);
        // Absolute symbols are folded to their present value and register names to their number.
        // In deferring mode both stay references, so the value is not fixed at the moment of
        // parsing.
        if (mode != expr_mode_deferring && section == absolute_section &&
            !S_FORCE_RELOC(symbol, 0)) {
          set_constant(e, (offsetT)S_GET_VALUE(symbol));
        } else if (mode != expr_mode_deferring && section == reg_section) {
          e->op = op_register;
          e->add_number = (offsetT)S_GET_VALUE(symbol);
        } else {
          e->op = op_symbol;
          e->add_symbol = symbol;
          e->add_number = 0;
        }
        // Must come after the symbol lookup, which needs the name still terminated.
        restore_line_pointer(terminator);
        break;
      }
      // The character starts nothing known here, so the target gets a try with the input back on
      // it. If the target leaves op_absent, the character is skipped so that parsing moves
      // forward, and 0 stands in for the operand.
      --input_line_pointer;
      md_operand(e);
      if (e->op == op_absent) {
        ++input_line_pointer;
        as_bad(_("bad expression"));
        set_constant(e, 0);
      }
      break;
  }

  // Clears the symbol fields that the chosen op does not use, as the code below and in expr()
  // tests add_symbol without looking at op.
  switch (e->op) {
    case op_illegal:
    case op_absent:
      e->add_number = 0;
      e->add_symbol = e->op_symbol = nullptr;
      break;
    case op_big:
    case op_constant:
    case op_register:
      e->add_symbol = e->op_symbol = nullptr;
      break;
    case op_symbol:
    case op_uminus:
    case op_bit_not:
      e->op_symbol = nullptr;
      break;
    default:
      break;
  }
  SKIP_ALL_WHITESPACE();
  if (e->add_symbol) symbol_mark_used(e->add_symbol);
  if (mode != expr_mode_deferring) {
    e->add_symbol = symbol_clone_if_forward_ref(e->add_symbol, 0);
    e->op_symbol = symbol_clone_if_forward_ref(e->op_symbol, 0);
  }
  // Only a direct symbol or a register reports its own section. Other results, including an
  // operator over a symbol such as -sym, report the absolute section.
  if (e->op == op_symbol) return S_GET_SEGMENT(e->add_symbol);
  if (e->op == op_register) return reg_section;
  return absolute_section;
}

// ---- Operators ----

static asm_operator operatorf(int* length) {
  char c = *input_line_pointer;
  if (is_end_of_stmt(c)) {
    *length = 0;
    return op_illegal;
  }
  struct two_char_operator {
    char text[3];
    asm_operator op;
  };
  static const two_char_operator two_char_operators[] = {
      {"<<", op_lshift}, {"<=", op_le}, {"<>", op_ne}, {">>", op_rshift}, {">=", op_ge},
      {"==", op_eq},     {"!=", op_ne}, {"!!", op_bit_xor}, {"&&", op_logical_and},
      {"||", op_logical_or},
  };
  // Pairs are tried before single characters, so "<<" is not taken for "<" and "!!" is exclusive
  // or. The input is not advanced: the caller skips *length characters only if it takes the
  // operator, which leaves a weaker one for an outer call.
  for (const two_char_operator& row : two_char_operators)
    if (row.text[0] == c && row.text[1] == input_line_pointer[1]) {
      *length = 2;
      return row.op;
    }
  *length = 1;
  return op_encoding((unsigned char)c);
}

// Adds in 65 bits, with extrabit as the top one. Adding 1 to 64 one bits gives 0, and as the sum
// is below the old value the carry flips extrabit.
static void add_to_result(asm_expression* e, offsetT amount, int extrabit) {
  valueT old = (valueT)e->add_number;
  e->add_number = (offsetT)(old + (valueT)amount);
  e->extrabit ^= extrabit;
  if ((valueT)e->add_number < old) e->extrabit ^= 1;
}

// The 65-bit counterpart for subtraction. For 0 - 1 the low part becomes all ones, and the borrow,
// seen as old below amount, sets extrabit, so the result reads as -1 and not as 2^64-1.
static void subtract_from_result(asm_expression* e, offsetT amount, int extrabit) {
  valueT old = (valueT)e->add_number;
  e->add_number = (offsetT)(old - (valueT)amount);
  e->extrabit ^= extrabit;
  if (old < (valueT)amount) e->extrabit ^= 1;
}

// True for sections that hold code or data, where the difference of two places is a distance and
// so an absolute number.
static bool is_real_section(olib_section* section) {
  return section != undefined_section && section != absolute_section && section != reg_section &&
         section != expr_section;
}

// The section of a combination: the undefined section wins over everything,
// then the expression section, then the register section; an absolute side
// takes the other side's section; a difference keeps the left section.
static olib_section* combine_sections(olib_section* left, olib_section* right, int op) {
  if (left == right) return left;
  for (olib_section* winner : {undefined_section, expr_section, reg_section}) {
    if (left == winner) return left;
    if (right == winner) return right;
  }
  if (right == absolute_section) return left;
  if (left == absolute_section) return right;
  if (op != op_subtract) as_bad(_("operation combines symbols in different segments"));
  return left;
}

// Most directive operands are small decimal numbers.  An expression that is
// only one (below 10^17, so never a bignum), followed by blanks and then the
// end of the statement, a comma or a name (none of which is an operator), is
// read here with the result the general reader gives it.
static bool plain_decimal_expression(asm_expression* e) {
  // Works on a copy of the pointer and writes input_line_pointer and *e only after every test has
  // passed. On false nothing has changed and the general reader starts from the same place.
  const char* p = input_line_pointer;
  if (*p == ' ') ++p;
  uint64_t number = 0;
  // A zero is accepted only alone: after it the check below wants a blank, a comma or the end, so
  // 0x10, 017 and 0b fall back to the general reader.
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    const char* first = p;
    do number = number * 10 + uint64_t(*p++ - '0');
    while (*p >= '0' && *p <= '9' && p - first < 17);
  } else {
    return false;
  }
  if (*p != ' ' && *p != ',' && !is_end_of_stmt(*p)) return false;
  while (*p == ' ') ++p;
  // "5 + 3" fails here, since after the blanks comes an operator and the 5 is only its left
  // operand.
  if (*p != ',' && !is_end_of_stmt(*p) && !is_part_of_name(*p)) return false;
  input_line_pointer = const_cast<char*>(p);
  e->add_symbol = e->op_symbol = nullptr;
  e->add_number = (offsetT)number;
  e->op = op_constant;
  e->is_unsigned = 1;
  e->extrabit = 0;
  return true;
}

// Reads an operand and then every operator that binds tighter than rank, taking each right side
// with a recursive call at that operator's own rank. Equal ranks therefore group to the left: in
// 10-4-3 the inner call stops at the second '-', giving 6 and then 3. In 2+3*4 the inner call
// takes the '*' and returns 12. Returns the section of the result and leaves the input on the
// first character not used.
olib_section* expr(int rank, asm_expression* result, int mode) {
  if (rank == 0) {
    // The current place is recorded once per rank-0 call, before any operand is read; recursive
    // calls for right operands have a higher rank and leave it alone.
    dot_value = frag_now_fix();
    dot_frag = frag_now;
    if (plain_decimal_expression(result)) return absolute_section;
  }
  olib_section* retval = operand(result, mode);
  int op_chars;
  asm_operator op_left = operatorf(&op_chars);
  while (op_left != op_illegal && op_rank[op_left] > rank) {
    input_line_pointer += op_chars;
    asm_expression right{};
    olib_section* rightseg = expr(op_rank[op_left], &right, mode);
    if (right.op == op_absent) {
      as_warn(_("missing operand; zero assumed"));
      right.op = op_constant;
      right.add_number = 0;
      right.add_symbol = right.op_symbol = nullptr;
    }
    if (op_left == op_index) {
      if (*input_line_pointer != ']')
        as_bad("missing right bracket");
      else
        ++input_line_pointer;
    }
    // Read before combining, so op_chars now belongs to the next operator. It is used at the top
    // of the loop if that operator is strong enough.
    asm_operator op_right = operatorf(&op_chars);

    // A bignum or float can only be a whole expression or sit under a prefix operator. In binary
    // arithmetic it is replaced by 0 with a warning.
    if (result->op == op_big) {
      as_warn(result->add_number > 0 ? _("left operand is a bignum; integer 0 assumed")
                                     : _("left operand is a float; integer 0 assumed"));
      result->op = op_constant;
      result->add_number = 0;
      result->add_symbol = result->op_symbol = nullptr;
    }
    if (right.op == op_big) {
      as_warn(right.add_number > 0 ? _("right operand is a bignum; integer 0 assumed")
                                   : _("right operand is a float; integer 0 assumed"));
      right.op = op_constant;
      right.add_number = 0;
      right.add_symbol = right.op_symbol = nullptr;
    }

    offsetT frag_off;
    bool general = false;
    // A forward reference may still be cloned with another value, so in deferring mode nothing
    // that touches one is folded.
    if (mode == expr_mode_deferring &&
        ((result->add_symbol && S_IS_FORWARD_REF(result->add_symbol)) ||
         (right.add_symbol && S_IS_FORWARD_REF(right.add_symbol)))) {
      general = true;
    } else if (op_left == op_add && right.op == op_constant) {
      // The left side may be more than a number: its op and symbols stay and only add_number
      // grows, so sym+4+8 becomes sym with 12.
      add_to_result(result, right.add_number, right.extrabit);
    } else if (op_left == op_subtract && result->op == op_symbol && right.op == op_symbol &&
               retval == rightseg &&
               ((is_real_section(retval) && !S_FORCE_RELOC(result->add_symbol, 0) &&
                 !S_FORCE_RELOC(right.add_symbol, 0)) ||
                symbol_same_p(result->add_symbol, right.add_symbol)) &&
               frag_offset_fixed_p(symbol_get_frag(result->add_symbol),
                                   symbol_get_frag(right.add_symbol), &frag_off)) {
      // The distance is the addend difference, minus the frag correction, plus the value
      // difference. With no addends, values 8 and 4 and a frag_off of -60, it is 0 + 60 + 4 = 64.
      // The symbols' values must be read before add_symbol is cleared.
      offsetT symval_diff =
          (offsetT)(S_GET_VALUE(result->add_symbol) - S_GET_VALUE(right.add_symbol));
      subtract_from_result(result, right.add_number, right.extrabit);
      // The frag correction is a signed distance, negative whenever the
      // left symbol lies in a later frag: its extra bit is its sign, as for
      // the value difference.
      subtract_from_result(result, frag_off, frag_off < 0);
      add_to_result(result, symval_diff, symval_diff < 0);
      result->op = op_constant;
      result->add_symbol = nullptr;
    } else if (op_left == op_subtract && right.op == op_constant) {
      subtract_from_result(result, right.add_number, right.extrabit);
    } else if (op_left == op_add && result->op == op_constant) {
      // Addition commutes, so the right side is taken over whole, with its section, and the left
      // constant joins its addend: 4+sym becomes sym+4.
      result->op = right.op;
      result->add_symbol = right.add_symbol;
      result->op_symbol = right.op_symbol;
      add_to_result(result, right.add_number, right.extrabit);
      retval = rightseg;
    } else if (result->op == op_constant && right.op == op_constant) {
      offsetT v = right.add_number;
      if (v == 0 && (op_left == op_divide || op_left == op_modulus)) {
        as_warn(_("division by zero"));
        // After the warning the divisor becomes 1, so 7/0 gives 7 and 7%0 gives 0, and the host
        // never divides by zero.
        v = 1;
      }
      // The unsigned comparison also catches negative counts. Both the value and the count are
      // zeroed, so the result is 0 and the shift below stays within what C++ defines.
      if ((op_left == op_lshift || op_left == op_rshift) && (valueT)v >= 64) {
        const char* file;
        unsigned line;
        file = as_where(&line);
        as_warn_value_out_of_range(_("shift count"), v, 0, 63, file, line);
        result->add_number = 0;
        v = 0;
      }
      offsetT l = result->add_number;
      switch (op_left) {
        case op_multiply: result->add_number = (offsetT)((valueT)l * (valueT)v); break;
        case op_divide:
          // The most negative value divided by -1 does not fit in 64 bits and would trap or be
          // undefined, so the quotient is an unsigned negation that wraps. The modulus case avoids
          // the same division by giving 0.
          result->add_number = v == -1 ? (offsetT)(0 - (valueT)l) : l / v;
          break;
        case op_modulus: result->add_number = v == -1 ? 0 : l % v; break;
        case op_lshift: result->add_number = (offsetT)((valueT)l << v); break;
        // A logical shift, zeros coming in from the top: -1 >> 60 is 15.
        case op_rshift: result->add_number = (offsetT)((valueT)l >> v); break;
        case op_bit_ior: result->add_number = l | v; break;
        case op_bit_or_not: result->add_number = l | ~v; break;
        case op_bit_xor: result->add_number = l ^ v; break;
        case op_bit_and: result->add_number = l & v; break;
        case op_subtract: subtract_from_result(result, v, right.extrabit); break;
        // Comparisons give all ones for true, so a true result equals -1 and can be used as a
        // mask. The logical operators below give 1 instead.
        case op_eq: result->add_number = l == v ? ~(offsetT)0 : 0; break;
        case op_ne: result->add_number = l != v ? ~(offsetT)0 : 0; break;
        case op_lt: result->add_number = l < v ? ~(offsetT)0 : 0; break;
        case op_le: result->add_number = l <= v ? ~(offsetT)0 : 0; break;
        case op_ge: result->add_number = l >= v ? ~(offsetT)0 : 0; break;
        case op_gt: result->add_number = l > v ? ~(offsetT)0 : 0; break;
        case op_logical_and: result->add_number = l && v; break;
        case op_logical_or: result->add_number = l || v; break;
        default: general = true; break;
      }
      // The bit above the 64 follows the operation: bitwise operators
      // combine it, and truth values (0, 1 or all ones) carry their sign.
      switch (op_left) {
        case op_bit_ior: result->extrabit |= right.extrabit; break;
        case op_bit_or_not: result->extrabit |= !right.extrabit; break;
        case op_bit_xor: result->extrabit ^= right.extrabit; break;
        case op_bit_and: result->extrabit &= right.extrabit; break;
        case op_eq: case op_ne: case op_lt: case op_le: case op_ge: case op_gt:
        case op_logical_and: case op_logical_or:
          result->extrabit = result->add_number < 0;
          break;
        default: break;
      }
    } else if (result->op == op_symbol && right.op == op_symbol &&
               (op_left == op_add || op_left == op_subtract ||
                (result->add_number == 0 && right.add_number == 0))) {
      // There is room for one addend, applied after the operator. That is harmless for + and -,
      // where sym1+4-(sym2+1) becomes sym1-sym2 with 3, but it would be wrong for (sym1+4)*sym2,
      // so the other operators come here only when both addends are 0.
      result->op_symbol = right.add_symbol;
      result->op = op_left;
      if (op_left == op_add) {
        add_to_result(result, right.add_number, right.extrabit);
      } else if (op_left == op_subtract) {
        subtract_from_result(result, right.add_number, right.extrabit);
        if (retval == rightseg && is_real_section(retval) &&
            !S_FORCE_RELOC(result->add_symbol, 0) && !S_FORCE_RELOC(right.add_symbol, 0)) {
          // The distance between two places in one section is a plain number even while it is
          // unknown. Both sides are set, because combine_sections would otherwise give back the
          // section of the right one.
          retval = absolute_section;
          rightseg = absolute_section;
        }
      }
    } else {
      general = true;
    }
    if (general) {
      // Each side becomes an expression symbol holding its own addend. The left one has to be made
      // before op and add_number are overwritten, since it is built from *result.
      result->add_symbol = make_expr_symbol(result);
      result->op_symbol = make_expr_symbol(&right);
      result->op = op_left;
      result->add_number = 0;
      result->is_unsigned = 1;
      result->extrabit = 0;
    }

    retval = combine_sections(retval, rightseg, op_left);
    op_left = op_right;
  }

  if (result->add_symbol) symbol_mark_used(result->add_symbol);
  if (rank == 0 && mode == expr_mode_resolving) resolve_expression(result);
  // A folded constant is absolute whatever sections its parts came from, such as the difference of
  // two labels.
  return result->op == op_constant ? absolute_section : retval;
}

// Reads one operand and no operators: from "3+4" it returns 3 and leaves "+4" in the input. The
// value is cut to the width of unsigned.
unsigned get_single_number() {
  asm_expression e;
  operand(&e, expr_mode_plain);
  return (unsigned)e.add_number;
}

// ---- Evaluation without side effects ----

int resolve_expression(asm_expression* e) {
  // Works on copies and writes to *e only after the last possible failure, so a return of 0 leaves
  // the expression as it was and the caller can try again later.
  asm_symbol* add_symbol = e->add_symbol;
  asm_symbol* right_symbol = e->op_symbol;
  offsetT final_val = e->add_number;
  valueT left = 0, right = 0;
  olib_section *seg_left = nullptr, *seg_right = nullptr;
  asm_frag* frag_left = nullptr;
  asm_frag* frag_right = nullptr;
  int op = e->op;

  switch (op) {
    default:
      return 0;
    case op_constant:
    case op_register:
      left = 0;
      break;
    case op_symbol:
    case op_symbol_rva:
      if (!snapshot_symbol(&add_symbol, &left, &seg_left, &frag_left)) return 0;
      break;
    case op_uminus:
    case op_bit_not:
    case op_logical_not:
      if (!snapshot_symbol(&add_symbol, &left, &seg_left, &frag_left)) return 0;
      // Negating or inverting a relocatable address gives nothing an address can express, so only
      // absolute operands are computed. The addend is applied afterwards: with sym equal to 5,
      // -sym+3 gives -2.
      if (seg_left != absolute_section) return 0;
      if (op == op_logical_not)
        left = !left;
      else if (op == op_uminus)
        left = 0 - left;
      else
        left = ~left;
      op = op_constant;
      break;
    case op_multiply: case op_divide: case op_modulus: case op_lshift: case op_rshift:
    case op_bit_ior: case op_bit_or_not: case op_bit_xor: case op_bit_and: case op_add:
    case op_subtract: case op_eq: case op_ne: case op_lt: case op_le: case op_ge: case op_gt:
    case op_logical_and: case op_logical_or: {
      if (!snapshot_symbol(&add_symbol, &left, &seg_left, &frag_left) ||
          !snapshot_symbol(&right_symbol, &right, &seg_right, &frag_right))
        return 0;
      // An absolute side is moved into the addend and the other side remains as the symbol. If
      // both are absolute, the op_symbol branch at the end turns it into a constant: for 5+3,
      // final_val is 3, left is 5 and the sum is 8.
      if (op == op_add) {
        if (seg_right == absolute_section) {
          final_val += (offsetT)right;
          op = op_symbol;
          break;
        }
        if (seg_left == absolute_section) {
          final_val += (offsetT)left;
          // Symbol, value, section and frag describe one operand together, so all four must be
          // moved at once.
          add_symbol = right_symbol;
          left = right;
          seg_left = seg_right;
          frag_left = frag_right;
          op = op_symbol;
          break;
        }
      } else if (op == op_subtract && seg_right == absolute_section) {
        final_val -= (offsetT)right;
        op = op_symbol;
        break;
      }
      offsetT frag_off = 0;
      bool computable =
          (seg_left == absolute_section && seg_right == absolute_section) || op == op_eq ||
          op == op_ne;
      // Two places in one section are compared by their full offsets, which
      // needs the distance between their frags; while that can still change
      // the answer is not known yet.
      bool distance_known =
          seg_left == absolute_section || finalize_syms || frag_left == frag_right;
      if ((op == op_eq || op == op_ne) && seg_left == seg_right && !distance_known &&
          seg_left != undefined_section && seg_left != reg_section && seg_left != expr_section) {
        if (!frag_offset_fixed_p(frag_left, frag_right, &frag_off)) return 0;
        distance_known = true;
      }
      // A difference or an ordering needs both places in one section and a known distance. For
      // op_gt it is enough that frag_gtoffset_p can decide the order. Registers count only when
      // they are the same one, and undefined symbols only when they are the same symbol.
      if (!computable && (op == op_subtract || op == op_lt || op == op_le || op == op_ge ||
                          op == op_gt) &&
          seg_left == seg_right &&
          (finalize_syms || frag_offset_fixed_p(frag_left, frag_right, &frag_off) ||
           (op == op_gt &&
            frag_gtoffset_p(left, frag_left, right, frag_right, &frag_off))) &&
          (seg_left != reg_section || left == right) &&
          (seg_left != undefined_section || add_symbol == right_symbol))
        computable = true;
      if (!computable) {
        // What cannot be computed may still follow from one operand alone. 0^x and 0|x are x, and
        // 0 shifted by x is 0, whatever x turns out to be.
        if (seg_left == absolute_section && left == 0) {
          if (op == op_bit_xor || op == op_bit_ior) {
            add_symbol = right_symbol;
            left = right;
            seg_left = seg_right;
            frag_left = frag_right;
            op = op_symbol;
            break;
          }
          if (op == op_lshift || op == op_rshift) {
            op = op_constant;
            left = 0;
            break;
          }
        }
        if (seg_right == absolute_section && right == 0) {
          if (op == op_bit_xor || op == op_bit_ior || op == op_lshift || op == op_rshift) {
            op = op_symbol;
            break;
          }
        }
        // The neutral operand 1 leaves the other side as it is: 1*x here, and x*1 or x/1 in the
        // next test.
        if (op == op_multiply && seg_left == absolute_section && left == 1) {
          add_symbol = right_symbol;
          left = right;
          seg_left = seg_right;
          frag_left = frag_right;
          op = op_symbol;
          break;
        }
        if ((op == op_multiply || op == op_divide) && seg_right == absolute_section &&
            right == 1) {
          op = op_symbol;
          break;
        }
        // A zero settles products and bitwise ands: x*0 and x&0 are 0 even when the address of x
        // is unknown.
        if ((seg_left == absolute_section && left == 0) ||
            (seg_right == absolute_section && right == 0)) {
          if (op == op_multiply || op == op_bit_or_not || op == op_bit_and) {
            computable = true;
          }
        }
        // The same register or the same undefined symbol on both sides: x&x and x|x are x itself,
        // and x^x is 0 without the value being known.
        if (!computable && left == right &&
            ((seg_left == reg_section && seg_right == reg_section) ||
             (seg_left == undefined_section && seg_right == undefined_section &&
              add_symbol == right_symbol))) {
          if (op == op_bit_and || op == op_bit_ior) {
            op = op_symbol;
            break;
          }
          if (op == op_bit_xor || op == op_bit_or_not) computable = true;
        }
        if (!computable) return 0;
      }
      // Moves the right value into the frame of the left frag. With values 8 and 4 and frag_off
      // -60 the right becomes -56, so the difference is 64, the same sum that expr() does for a
      // folded difference.
      right += (valueT)frag_off;
      offsetT l = (offsetT)left, r = (offsetT)right;
      switch (op) {
        case op_add: left += right; break;
        case op_subtract: left -= right; break;
        case op_multiply: left *= right; break;
        case op_divide:
          // Unlike expr(), which warns and carries on, this leaves the expression unresolved.
          if (right == 0) return 0;
          left = r == -1 ? 0 - left : (valueT)(l / r);
          break;
        case op_modulus:
          if (right == 0) return 0;
          left = r == -1 ? 0 : (valueT)(l % r);
          break;
        case op_lshift: left <<= (right & 63); break;
        case op_rshift: left >>= (right & 63); break;
        case op_bit_ior: left |= right; break;
        case op_bit_or_not: left |= ~right; break;
        case op_bit_xor: left ^= right; break;
        case op_bit_and: left &= right; break;
        case op_eq:
        case op_ne:
          // Equal offsets are not enough: 4 in one section and 4 in another are different places,
          // and two undefined symbols match only if they are the same one.
          left = (left == right && seg_left == seg_right && distance_known &&
                  (seg_left != undefined_section || add_symbol == right_symbol))
                     ? ~(valueT)0
                     : 0;
          if (op == op_ne) left = ~left;
          break;
        case op_lt: left = l < r ? ~(valueT)0 : 0; break;
        case op_le: left = l <= r ? ~(valueT)0 : 0; break;
        case op_ge: left = l >= r ? ~(valueT)0 : 0; break;
        case op_gt: left = l > r ? ~(valueT)0 : 0; break;
        case op_logical_and: left = left && right; break;
        case op_logical_or: left = left || right; break;
        default: return 0;
      }
      op = op_constant;
      break;
    }
  }

  if (op == op_symbol) {
    if (seg_left == absolute_section) {
      op = op_constant;
    } else if (seg_left == reg_section && final_val == 0) {
      op = op_register;
    } else {
      // The left value is the symbol's place in its frag; the result stays
      // relative to the symbol found, so only the distance from that
      // symbol's own place is folded in (none when it is the symbol named).
      asm_symbol* found = add_symbol;
      valueT own = 0;
      olib_section* own_section = nullptr;
      asm_frag* own_frag = nullptr;
      if (!snapshot_symbol(&found, &own, &own_section, &own_frag)) return 0;
      // For instance, if left is 20 and the symbol found sits at 8, the result is that symbol plus
      // 12, on top of the addend already gathered.
      final_val += (offsetT)(left - own);
      add_symbol = found;
    }
    e->add_symbol = add_symbol;
  }
  // Constants and registers take the value itself. A symbol result must not, because its place is
  // added when the symbol is resolved and would be counted twice.
  if (op == op_constant || op == op_register) final_val += (offsetT)left;
  e->op = op;
  e->add_number = final_val;
  if (op == op_symbol || op == op_constant || op == op_register) e->op_symbol = nullptr;
  return 1;
}
