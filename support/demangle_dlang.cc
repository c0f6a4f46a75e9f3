// D demangler: symbols under the D language's mangling ABI ("_D" ...), with
// "Q" back references and "__T"/"__U" template instances.
//
// A recursive-descent reader over the mangled text: every step takes the
// position to read from and returns the position after what it consumed, or
// null on malformed input; a null anywhere fails the whole name. Back
// references only point backwards, and a type back reference is followed
// only when it lies before the one being expanded, so no input loops. Three
// budgets keep hostile names cheap: nesting depth, total work (steps plus
// characters written, which also caps the output) and, through the work
// budget, the retries that template symbol arguments need when the digits of
// two lengths run together.
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "support/char_class.h"
#include "support/demangle.h"
#include "support/xmalloc.h"

namespace {

using support::is_digit;
using support::is_lower;
using support::is_upper;
using support::is_xdigit;

// Nesting is counted over types, values, template names, argument lists and qualified names
// together, so one level of source nesting can use up several counts. The test is a strict
// "greater than": level 512 is still accepted and 513 fails.
constexpr unsigned kDlangDepthLimit = 512;
// Steps and written characters of one demangling.
constexpr unsigned long kDlangWorkLimit = DEMANGLE_OUTPUT_LIMIT;

// One instance lives for one dlang_demangle call and is passed down by pointer. Depth and
// last_backref are put back as steps return, but work only grows: characters written to scratch
// strings, or cut off again by a retry, stay charged.
struct dlang_state {
  const char *s;       // start of the mangled name: back references count from here
  const char *send;    // its terminating NUL
  // Starts as the length of the whole name, so the first type reference passes the test in
  // dlang_type_backref; that function lowers it during an expansion and then restores it.
  long last_backref;   // type back references must lie before this offset
  unsigned depth;
  unsigned long work;
};

using dlang_text = std::string;

// Every step that can recurse into itself declares one of these first and asks exceeded() before
// reading on. The destructor takes the level back on each return path; copying is deleted because
// a second destructor would lower the depth twice.
class depth_guard {
 public:
  explicit depth_guard(dlang_state *info) : info_(info) {
    info_->depth++;
    // Entering a step costs one unit even if it writes nothing, so input that only causes retries
    // or nesting still runs into the work limit.
    info_->work++;
  }
  ~depth_guard() { info_->depth--; }
  // The put functions charge but do not test, so the budget can be overrun between two guards.
  // That is why dlang_demangle compares the work once more at the end.
  bool exceeded() const { return info_->depth > kDlangDepthLimit || info_->work > kDlangWorkLimit; }
  depth_guard(const depth_guard &) = delete;
  depth_guard &operator=(const depth_guard &) = delete;

 private:
  dlang_state *info_;
};

// Output should go through the two put functions, since this is where the work budget is charged.
// The one direct insertion, in dlang_lname, adds its characters to the budget by hand.
void put(dlang_state *info, dlang_text &t, std::string_view v) {
  t.append(v);
  info->work += v.size();
}
void put(dlang_state *info, dlang_text &t, char c) {
  t.push_back(c);
  info->work++;
}

const char *dlang_type(dlang_text &decl, const char *p, dlang_state *info);
const char *dlang_parse_qualified(dlang_text &decl, const char *p, dlang_state *info, bool suffix_modifiers);
const char *dlang_parse_mangle(dlang_text &decl, const char *p, dlang_state *info);
const char *dlang_function_type(dlang_text &decl, const char *p, dlang_state *info);
const char *dlang_value(dlang_text &decl, const char *p, const dlang_text *name, char type, dlang_state *info);
const char *dlang_parse_template(dlang_text &decl, const char *p, dlang_state *info, long len);

// One or more decimal digits that must not end the name.
const char *dlang_number(const char *p, long *ret) {
  // Accepting null lets a caller pass on the result of a failed step without testing it first. On
  // failure *ret is not written.
  if (p == nullptr || !is_digit(*p)) return nullptr;
  long value = 0;
  while (is_digit(*p)) {
    int digit = *p - '0';
    // Tests before multiplying, so the sum cannot overflow. With a 64-bit long and value
    // 922337203685477580, digit 7 gives the bound 922337203685477580 and passes, while digit 8
    // gives 922337203685477579 and is refused.
    if (value > (LONG_MAX - digit) / 10) return nullptr;
    value = value * 10 + digit;
    p++;
  }
  if (*p == '\0') return nullptr;
  *ret = value;
  return p;
}

// Base 26: upper-case digits, ended by one lower-case digit.
const char *dlang_decode_backref(const char *p, long *ret) {
  // The case of a letter marks the last digit, so no separator is needed: "b" is 1, and "Ba" is 1
  // * 26 + 0 = 26.
  long value = 0;
  while (is_upper(*p) || is_lower(*p)) {
    bool last = is_lower(*p);
    long digit = last ? *p - 'a' : *p - 'A';
    if (value > (LONG_MAX - digit) / 26) return nullptr;
    value = value * 26 + digit;
    p++;
    if (last) {
      *ret = value;
      return p;
    }
  }
  // Reached when something other than a letter, the terminating NUL included, comes before the
  // closing lower-case digit.
  return nullptr;
}

// "Q" and a back reference; *target is where it points.
const char *dlang_backref(const char *p, const char **target, dlang_state *info) {
  if (*p != 'Q') return nullptr;
  const char *qpos = p;
  long distance;
  p = dlang_decode_backref(p + 1, &distance);
  // Distances are counted back from the "Q" itself: with "Q" at offset 10, "Qd" is distance 3 and
  // points at offset 7. Zero would point at the reference itself, and more than the offset would
  // land before the name.
  if (p == nullptr || distance <= 0 || distance > qpos - info->s) return nullptr;
  *target = qpos - distance;
  return p;
}

// Pure lookahead, used to decide whether another name component follows. "Q" is ambiguous, since
// types have back references too: it counts as a name only if its target starts with a digit, the
// length in front of an identifier.
bool dlang_symbol_name_p(const char *p, dlang_state *info) {
  if (is_digit(*p)) return true;
  if (p[0] == '_' && p[1] == '_' && (p[2] == 'T' || p[2] == 'U')) return true;
  if (*p != 'Q') return false;
  const char *target;
  return dlang_backref(p, &target, info) != nullptr && is_digit(*target);
}

// These must be the same letters that dlang_call_convention accepts: dlang_type and
// dlang_parse_qualified decide by this test and then rely on the other function to consume the
// letter.
bool dlang_call_convention_p(const char *p) {
  switch (*p) {
    case 'F': case 'U': case 'V': case 'W': case 'R': case 'Y':
      return true;
    default:
      return false;
  }
}

const char *dlang_call_convention(dlang_text &decl, const char *p, dlang_state *info) {
  switch (*p++) {
    case 'F': break;
    case 'U': put(info, decl, "extern(C) "); break;
    case 'W': put(info, decl, "extern(Windows) "); break;
    case 'V': put(info, decl, "extern(Pascal) "); break;
    case 'R': put(info, decl, "extern(C++) "); break;
    case 'Y': put(info, decl, "extern(Objective-C) "); break;
    default: return nullptr;
  }
  return p;
}

// const and immutable end the list, while shared and inout may be followed by more, so "Ox" gives
// " shared const". Running into the end of the name is an error, which means a non-null result
// points at a readable character.
const char *dlang_type_modifiers(dlang_text &decl, const char *p, dlang_state *info) {
  while (p != nullptr && *p != '\0') {
    switch (*p) {
      case 'x':
        put(info, decl, " const");
        return p + 1;
      case 'y':
        put(info, decl, " immutable");
        return p + 1;
      case 'O':
        put(info, decl, " shared");
        p++;
        continue;
      case 'N':
        if (p[1] != 'g') return nullptr;
        put(info, decl, " inout");
        p += 2;
        continue;
      default:
        return p;
    }
  }
  return nullptr;
}

// Each attribute is "N" and a letter, and its text carries its own trailing space. At "Ng", "Nh"
// or "Nk" the reader stops without consuming, so that dlang_function_args sees the pair as the
// start of a parameter.
const char *dlang_attributes(dlang_text &decl, const char *p, dlang_state *info) {
  while (*p == 'N') {
    const char *text;
    switch (p[1]) {
      case 'a': text = "pure "; break;
      case 'b': text = "nothrow "; break;
      case 'c': text = "ref "; break;
      case 'd': text = "@property "; break;
      case 'e': text = "@trusted "; break;
      case 'f': text = "@safe "; break;
      case 'i': text = "@nogc "; break;
      case 'j': text = "return "; break;
      case 'l': text = "scope "; break;
      case 'm': text = "@live "; break;
      case 'g': case 'h': case 'k':
        return p;  // these belong to the first parameter
      default:
        return nullptr;
    }
    put(info, decl, text);
    p += 2;
  }
  return p;
}

// Reads parameters up to one of three end marks. If the name ends first, the result is a non-null
// pointer to the NUL: dlang_parse_qualified takes that as "not a function", and in
// dlang_function_type the return type then fails.
const char *dlang_function_args(dlang_text &decl, const char *p, dlang_state *info) {
  int n = 0;
  while (p != nullptr && *p != '\0') {
    switch (*p) {
      // Two variadic forms differ in the comma: "AiX" makes the last parameter itself variadic and
      // prints "int[]...", while "iY" prints "int, ...".
      case 'X':
        put(info, decl, "...");
        return p + 1;
      case 'Y':
        if (n != 0) put(info, decl, ", ");
        put(info, decl, "...");
        return p + 1;
      case 'Z':
        return p + 1;
      default:
        break;
    }
    if (n++ != 0) put(info, decl, ", ");
    // Storage classes are accepted in this order only: "M", then "Nk", then one of "J", "K" or
    // "L". "MNkKi" becomes "scope return ref int".
    if (*p == 'M') {
      p++;
      put(info, decl, "scope ");
    }
    if (p[0] == 'N' && p[1] == 'k') {
      p += 2;
      put(info, decl, "return ");
    }
    switch (*p) {
      case 'J': p++; put(info, decl, "out "); break;
      case 'K': p++; put(info, decl, "ref "); break;
      case 'L': p++; put(info, decl, "lazy "); break;
      default: break;
    }
    p = dlang_type(decl, p, info);
  }
  return p;
}

// Convention, attributes and "(" parameters ")"; each part goes to its own
// text, or nowhere when that text is null.
const char *dlang_function_type_noreturn(dlang_text *args, dlang_text *call, dlang_text *attr, const char *p,
                                         dlang_state *info) {
  // Unwanted parts must still be parsed to find where the next one starts, so they are written to
  // these locals and dropped. The return type that follows is left to the caller.
  dlang_text scratch_call, scratch_attr, scratch_args;
  if (p == nullptr) return nullptr;
  p = dlang_call_convention(call != nullptr ? *call : scratch_call, p, info);
  if (p == nullptr) return nullptr;
  p = dlang_attributes(attr != nullptr ? *attr : scratch_attr, p, info);
  if (p == nullptr) return nullptr;
  dlang_text &a = args != nullptr ? *args : scratch_args;
  put(info, a, '(');
  p = dlang_function_args(a, p, info);
  put(info, a, ')');
  return p;
}

const char *dlang_function_type(dlang_text &decl, const char *p, dlang_state *info) {
  // The mangled order is convention, attributes, parameters, return type, but the printed order
  // puts the return type before the parameters and the attributes last, so three parts are
  // collected apart. "FNaiZv" becomes "void(int) pure ", to which dlang_type adds "function".
  dlang_text attr, args, type;
  p = dlang_function_type_noreturn(&args, &decl, &attr, p, info);
  p = p != nullptr ? dlang_type(type, p, info) : nullptr;
  if (p == nullptr) return nullptr;
  put(info, decl, type);
  put(info, decl, args);
  put(info, decl, ' ');
  put(info, decl, attr);
  return p;
}

// The caller has checked that len characters are available. The special names may compare beyond
// len, which still stays within the name because strncmp stops at the terminating NUL.
const char *dlang_lname(dlang_text &decl, const char *p, long len, dlang_state *info) {
  struct special {
    long len;
    const char *mangled;  // compared, one character beyond len for the "Z" forms
    size_t compared;
    const char *text;
    bool prefix;          // put in front of the text so far
    size_t consumed;
  };
  // Both the length and the text must match. The "Z" forms compare the "Z" but do not consume it,
  // leaving it for dlang_parse_mangle to recognise as an artificial symbol. The postblit entry
  // does consume its "MFZ", 13 characters for a length of 10.
  static const special kSpecials[] = {
      {6, "__ctor", 6, "this", false, 6},
      {6, "__dtor", 6, "~this", false, 6},
      {6, "__initZ", 7, "initializer for ", true, 6},
      {6, "__vtblZ", 7, "vtable for ", true, 6},
      {7, "__ClassZ", 8, "ClassInfo for ", true, 7},
      {10, "__postblitMFZ", 13, "this(this)", false, 13},
      {11, "__InterfaceZ", 12, "Interface for ", true, 11},
      {12, "__ModuleInfoZ", 13, "ModuleInfo for ", true, 12},
  };
  for (const special &s : kSpecials) {
    if (s.len != len || std::strncmp(p, s.mangled, s.compared) != 0) continue;
    if (s.prefix) {
      // For "_D3foo6__initZ" the text is "foo." at this point; the insertion makes it "initializer
      // for foo." and removing the last character leaves "initializer for foo".
      decl.insert(0, s.text);
      info->work += std::strlen(s.text);
      decl.pop_back();  // the "." written before this name
    } else {
      put(info, decl, s.text);
    }
    return p + s.consumed;
  }
  put(info, decl, std::string_view(p, static_cast<size_t>(len)));
  return p + len;
}

// The identifier is read again at the target, length included, but the returned position is the
// one after the reference, where reading goes on.
const char *dlang_symbol_backref(dlang_text &decl, const char *p, dlang_state *info) {
  const char *target;
  p = dlang_backref(p, &target, info);
  if (p == nullptr) return nullptr;
  long len;
  target = dlang_number(target, &len);
  if (target == nullptr || len <= 0 || len > info->send - target) return nullptr;
  if (dlang_lname(decl, target, len, info) == nullptr) return nullptr;
  return p;
}

const char *dlang_type_backref(dlang_text &decl, const char *p, dlang_state *info, bool is_function) {
  // Only backwards, and before any reference already being expanded: no
  // expansion can reach itself again.
  if (p - info->s >= info->last_backref) return nullptr;
  long save = info->last_backref;
  // The limit becomes this reference's own offset: while a reference at offset 20 is expanded, one
  // met inside its target must start before 20. Offsets shrink at each level, so the expansion
  // ends.
  info->last_backref = p - info->s;
  const char *target;
  p = dlang_backref(p, &target, info);
  if (p != nullptr) {
    target = is_function ? dlang_function_type(decl, target, info) : dlang_type(decl, target, info);
    if (target == nullptr) p = nullptr;
  }
  // Restored on failure as well as success, so a sibling read afterwards is measured against the
  // enclosing reference and not against this one.
  info->last_backref = save;
  return p;
}

// A name is a back reference, a template without a length, or a length and that many characters.
// In the last case the characters may again be a template, and the length is handed on so
// dlang_parse_template can check that it used exactly that many.
const char *dlang_identifier(dlang_text &decl, const char *p, dlang_state *info) {
  if (*p == 'Q') return dlang_symbol_backref(decl, p, info);
  if (p[0] == '_' && p[1] == '_' && (p[2] == 'T' || p[2] == 'U')) return dlang_parse_template(decl, p, info, -1);
  long len;
  const char *endptr = dlang_number(p, &len);
  if (endptr == nullptr || len == 0 || len > info->send - endptr) return nullptr;
  p = endptr;
  if (len >= 5 && p[0] == '_' && p[1] == '_' && (p[2] == 'T' || p[2] == 'U'))
    return dlang_parse_template(decl, p, info, len);
  return dlang_lname(decl, p, len, info);
}

const char *dlang_type(dlang_text &decl, const char *p, dlang_state *info) {
  depth_guard guard(info);
  // Null is accepted as input so that calls can be chained: a failed step's result goes straight
  // into the next call and comes out as null again.
  if (guard.exceeded() || p == nullptr || *p == '\0') return nullptr;
  // Indexed by the type letter from 'a' to 'w', so the order is the encoding: 'i' - 'a' is 8,
  // "int". The letters after 'w' are handled in the switch.
  static const char *const kBasic[] = {
      "char", "bool", "creal", "double", "real", "float", "byte", "ubyte", "int", "ireal", "uint", "long",
      "ulong", "none", "ifloat", "idouble", "cfloat", "cdouble", "short", "ushort", "wchar", "void", "dchar",
  };
  char c = *p;
  if (c >= 'a' && c <= 'w') {
    put(info, decl, kBasic[c - 'a']);
    return p + 1;
  }
  switch (c) {
    case 'O':
    case 'x':
    case 'y': {
      put(info, decl, c == 'O' ? "shared(" : c == 'x' ? "const(" : "immutable(");
      p = dlang_type(decl, p + 1, info);
      // Closing text is written even if the inner type failed. The null still goes up, and the
      // text is dropped or cut back by whoever handles the failure.
      put(info, decl, ')');
      return p;
    }
    case 'N':
      if (p[1] == 'g' || p[1] == 'h') {
        put(info, decl, p[1] == 'g' ? "inout(" : "__vector(");
        p = dlang_type(decl, p + 2, info);
        put(info, decl, ')');
        return p;
      }
      return nullptr;
    case 'A':
      p = dlang_type(decl, p + 1, info);
      put(info, decl, "[]");
      return p;
    case 'G': {
      // The dimension comes before the element type but prints after it, so its digits are kept as
      // a view and copied as text: "G4i" is "int[4]". As it is not converted, no size can
      // overflow.
      const char *digits = ++p;
      while (is_digit(*p)) p++;
      std::string_view dim(digits, static_cast<size_t>(p - digits));
      p = dlang_type(decl, p, info);
      put(info, decl, '[');
      put(info, decl, dim);
      put(info, decl, ']');
      return p;
    }
    case 'H': {
      // The key comes first in the mangling and last in the output, hence the side string: "HAyai"
      // gives "int[immutable(char)[]]".
      dlang_text key;
      p = dlang_type(key, p + 1, info);
      p = dlang_type(decl, p, info);
      put(info, decl, '[');
      put(info, decl, key);
      put(info, decl, ']');
      return p;
    }
    case 'P':
      p++;
      // A pointer to a function prints as the "function" type itself, without "*": "Pi" is "int*",
      // but "PFZv" is "void() function".
      if (!dlang_call_convention_p(p)) {
        p = dlang_type(decl, p, info);
        put(info, decl, '*');
        return p;
      }
      [[fallthrough]];
    case 'F': case 'U': case 'W': case 'V': case 'R': case 'Y':
      p = dlang_function_type(decl, p, info);
      put(info, decl, "function");
      return p;
    case 'C': case 'S': case 'E': case 'T': case 'I':
      return dlang_parse_qualified(decl, p + 1, info, false);
    case 'D': {
      // The modifiers stand before the function type but print behind "delegate": "DxFZv" gives
      // "void() delegate const". A back reference here must lead to a function type, hence the
      // flag passed along.
      dlang_text mods;
      p = dlang_type_modifiers(mods, p + 1, info);
      if (p == nullptr) return nullptr;
      p = *p == 'Q' ? dlang_type_backref(decl, p, info, true) : dlang_function_type(decl, p, info);
      put(info, decl, "delegate");
      put(info, decl, mods);
      return p;
    }
    case 'B': {
      long count;
      p = dlang_number(p + 1, &count);
      if (p == nullptr) return nullptr;
      put(info, decl, "Tuple!(");
      // A count far larger than the text does no harm to the running time: dlang_type fails at the
      // end of the name and the null stops the loop.
      for (long i = 0; i < count && p != nullptr; i++) {
        if (i != 0) put(info, decl, ", ");
        p = dlang_type(decl, p, info);
      }
      put(info, decl, ')');
      return p;
    }
    case 'Q':
      return dlang_type_backref(decl, p, info, false);
    case 'z':
      if (p[1] == 'i' || p[1] == 'k') {
        put(info, decl, p[1] == 'i' ? "cent" : "ucent");
        return p + 2;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

// The type letter decides how the number prints; elements of array and struct literals are read
// with '\0' and come out as plain digits.
const char *dlang_parse_integer(dlang_text &decl, const char *p, char type, dlang_state *info) {
  const char *digits = p;
  long value;
  p = dlang_number(p, &value);
  if (p == nullptr) return nullptr;
  if (type == 'a' || type == 'u' || type == 'w') {
    put(info, decl, '\'');
    if (type == 'a' && value >= 0x20 && value < 0x7f) {
      put(info, decl, static_cast<char>(value));
    } else {
      int width = type == 'a' ? 2 : type == 'u' ? 4 : 8;
      put(info, decl, type == 'a' ? "\\x" : type == 'u' ? "\\u" : "\\U");
      char hex[24];
      int pos = sizeof hex;
      unsigned long v = static_cast<unsigned long>(value);
      while (v > 0) {
        hex[--pos] = "0123456789abcdef"[v & 15];
        v >>= 4;
        width--;
      }
      for (; width > 0; width--) put(info, decl, '0');
      put(info, decl, std::string_view(hex + pos, sizeof hex - pos));
    }
    put(info, decl, '\'');
    return p;
  }
  if (type == 'b') {
    put(info, decl, value != 0 ? "true" : "false");
    return p;
  }
  // The digits are copied from the input, not printed from value; only a suffix is added, so 42 of
  // type 'm' is "42uL".
  put(info, decl, std::string_view(digits, static_cast<size_t>(p - digits)));
  switch (type) {
    case 'h': case 't': case 'k': put(info, decl, 'u'); break;
    case 'l': put(info, decl, 'L'); break;
    case 'm': put(info, decl, "uL"); break;
    default: break;
  }
  return p;
}

const char *dlang_parse_real(dlang_text &decl, const char *p, dlang_state *info) {
  // The three named values are tested before the sign, because "NAN" and "NINF" also begin with
  // the "N" that means minus. Other values are hexadecimal: "18PN2" becomes "0x1.8p-2".
  if (std::strncmp(p, "NAN", 3) == 0) {
    put(info, decl, "NaN");
    return p + 3;
  }
  if (std::strncmp(p, "INF", 3) == 0) {
    put(info, decl, "Inf");
    return p + 3;
  }
  if (std::strncmp(p, "NINF", 4) == 0) {
    put(info, decl, "-Inf");
    return p + 4;
  }
  if (*p == 'N') {
    put(info, decl, '-');
    p++;
  }
  if (!is_xdigit(*p)) return nullptr;
  put(info, decl, "0x");
  put(info, decl, *p++);
  put(info, decl, '.');
  while (is_xdigit(*p)) put(info, decl, *p++);
  if (*p != 'P') return nullptr;
  put(info, decl, 'p');
  p++;
  if (*p == 'N') {
    put(info, decl, '-');
    p++;
  }
  while (is_digit(*p)) put(info, decl, *p++);
  return p;
}

const char *dlang_parse_string(dlang_text &decl, const char *p, dlang_state *info) {
  long len;
  p = dlang_number(p, &len);
  if (p == nullptr || *p != '_') return nullptr;
  p++;
  put(info, decl, '"');
  for (; len > 0; len--) {
    // Each character is two hex digits, and the length counts characters: "3_616263" is "abc". The
    // first digit is tested before the second is looked at, so a name that ends early is not read
    // past its NUL.
    if (!is_xdigit(p[0]) || !is_xdigit(p[1])) return nullptr;
    int value = static_cast<int>(hex_value(p[0]) * 16 + hex_value(p[1]));
    switch (value) {
      case '\t': put(info, decl, "\\t"); break;
      case '\n': put(info, decl, "\\n"); break;
      case '\v': put(info, decl, "\\v"); break;
      case '\f': put(info, decl, "\\f"); break;
      case '\r': put(info, decl, "\\r"); break;
      default:
        if (support::is_print(value)) {
          put(info, decl, static_cast<char>(value));
        } else {
          put(info, decl, "\\x");
          put(info, decl, std::string_view(p, 2));
        }
        break;
    }
    p += 2;
  }
  put(info, decl, '"');
  return p;
}

// n values separated by ", " (pairs "key:value" for an associative array).
const char *dlang_parse_values(dlang_text &decl, const char *p, dlang_state *info, bool pairs) {
  long count;
  p = dlang_number(p, &count);
  for (long i = 0; i < count && p != nullptr; i++) {
    if (i != 0) put(info, decl, ", ");
    // Elements carry no type of their own, so they get no struct name and no type letter.
    p = dlang_value(decl, p, nullptr, '\0', info);
    if (pairs && p != nullptr) {
      put(info, decl, ':');
      p = dlang_value(decl, p, nullptr, '\0', info);
    }
  }
  return p;
}

// Name is the text of the value's type, used only in front of a struct literal, and type is that
// type's first letter. With the name "Point", "S2i1i2" prints "Point(1, 2)".
const char *dlang_value(dlang_text &decl, const char *p, const dlang_text *name, char type, dlang_state *info) {
  depth_guard guard(info);
  if (guard.exceeded() || p == nullptr || *p == '\0') return nullptr;
  switch (*p) {
    case 'n':
      put(info, decl, "null");
      return p + 1;
    case 'N':
      put(info, decl, '-');
      return dlang_parse_integer(decl, p + 1, type, info);
    case 'i':
      p++;
      if (!is_digit(*p)) return nullptr;
      return dlang_parse_integer(decl, p, type, info);
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      return dlang_parse_integer(decl, p, type, info);
    case 'e':
      return dlang_parse_real(decl, p + 1, info);
    case 'c':
      p = dlang_parse_real(decl, p + 1, info);
      if (p == nullptr || *p != 'c') return nullptr;
      put(info, decl, '+');
      p = dlang_parse_real(decl, p + 1, info);
      if (p == nullptr) return nullptr;
      put(info, decl, 'i');
      return p;
    case 'a':
    case 'w':
    case 'd': {
      char kind = *p;
      p = dlang_parse_string(decl, p + 1, info);
      if (p != nullptr && kind != 'a') put(info, decl, kind);
      return p;
    }
    case 'A':
      put(info, decl, '[');
      // Only a value whose type letter is 'H', an associative array, is read as key and value
      // pairs.
      p = dlang_parse_values(decl, p + 1, info, type == 'H');
      put(info, decl, ']');
      return p;
    case 'S':
      if (name != nullptr) put(info, decl, *name);
      put(info, decl, '(');
      p = dlang_parse_values(decl, p + 1, info, false);
      put(info, decl, ')');
      return p;
    default:
      return nullptr;
  }
}

const char *dlang_template_symbol_param(dlang_text &decl, const char *p, dlang_state *info) {
  if (p[0] == '_' && p[1] == 'D' && dlang_symbol_name_p(p + 2, info)) return dlang_parse_mangle(decl, p, info);
  if (*p == 'Q') return dlang_parse_qualified(decl, p, info, false);
  const char *digits = p;
  long len;
  const char *psym = dlang_number(p, &len);
  if (psym == nullptr || len == 0) return nullptr;
  // The symbol's length and the symbol's own leading length can run
  // together: try shorter lengths, the symbol starting one digit earlier.
  size_t saved = decl.size();
  for (; len > 0 && psym >= digits; len /= 10, psym--) {
    // Each try starts from the same text. For "43foo" the first reading is length 43 and symbol
    // "foo", which fails as it has no length of its own; the next is length 4 and symbol "3foo",
    // which uses exactly 4 characters and is accepted.
    decl.resize(saved);
    const char *pend;
    if (psym[0] == '_' && psym[1] == 'D' && dlang_symbol_name_p(psym + 2, info))
      pend = dlang_parse_mangle(decl, psym, info);
    else
      pend = dlang_parse_qualified(decl, psym, info, false);
    if (pend != nullptr && pend - psym == len) return pend;
    // Failed tries keep their charge, so nested arguments that each retry several splits end here.
    if (info->work > kDlangWorkLimit) return nullptr;
  }
  // No split fitted, so the digits are taken as the symbol's own length, with no outer length
  // before it.
  decl.resize(saved);
  return dlang_parse_qualified(decl, digits, info, false);
}

const char *dlang_template_args(dlang_text &decl, const char *p, dlang_state *info) {
  depth_guard guard(info);
  if (guard.exceeded()) return nullptr;
  int n = 0;
  while (p != nullptr && *p != '\0') {
    if (*p == 'Z') return p + 1;
    if (n++ != 0) put(info, decl, ", ");
    if (*p == 'H') p++;  // the argument's specialisation is not shown
    switch (*p++) {
      case 'S':
        p = dlang_template_symbol_param(decl, p, info);
        break;
      case 'T':
        p = dlang_type(decl, p, info);
        break;
      case 'V': {
        char type = *p;
        if (type == 'Q') {
          // The value is printed by its type's letter, so a back reference is looked through to
          // the letter it points at. The reference itself is not consumed here; the dlang_type
          // call that follows does that.
          const char *target;
          if (dlang_backref(p, &target, info) == nullptr) return nullptr;
          type = *target;
        }
        dlang_text name;
        p = dlang_type(name, p, info);
        p = dlang_value(decl, p, &name, type, info);
        break;
      }
      case 'X': {
        long len;
        p = dlang_number(p, &len);
        if (p == nullptr || len > info->send - p) return nullptr;
        // The argument is len characters taken over unchanged, without demangling.
        put(info, decl, std::string_view(p, static_cast<size_t>(len)));
        p += len;
        break;
      }
      default:
        return nullptr;
    }
  }
  return nullptr;  // the argument list ends with "Z"
}

const char *dlang_parse_template(dlang_text &decl, const char *p, dlang_state *info, long len) {
  // A template's name is an identifier, which may itself be a template:
  // this pair recurses on its own, so it carries the guard too.
  depth_guard guard(info);
  if (guard.exceeded()) return nullptr;
  const char *start = p;
  // The callers have matched "__T" or "__U", so the fourth character can at worst be the NUL. A
  // name length starting with '0' is refused.
  if (!dlang_symbol_name_p(p + 3, info) || p[3] == '0') return nullptr;
  p = dlang_identifier(decl, p + 3, info);
  if (p == nullptr) return nullptr;
  put(info, decl, "!(");
  p = dlang_template_args(decl, p, info);
  put(info, decl, ')');
  // A length of -1 means none was given. Otherwise the instance must fill it exactly: "__T3fooTiZ"
  // has 10 characters, gives "foo!(int)" and must come with length 10.
  if (p == nullptr || (len != -1 && p - start != len)) return nullptr;
  return p;
}

const char *dlang_parse_qualified(dlang_text &decl, const char *p, dlang_state *info, bool suffix_modifiers) {
  depth_guard guard(info);
  if (guard.exceeded()) return nullptr;
  int n = 0;
  do {
    while (*p == '0') p++;  // anonymous scopes
    if (n++ != 0) put(info, decl, '.');
    p = dlang_identifier(decl, p, info);
    if (p == nullptr) return nullptr;
    if (*p == 'M' || dlang_call_convention_p(p)) {
      // Perhaps a function: its parameter list belongs to the name.
      const char *start = p;
      size_t saved = decl.size();
      dlang_text mods;
      if (*p == 'M') {
        p = dlang_type_modifiers(mods, p + 1, info);
        decl.resize(saved);
      }
      // Only the parameter list is kept in the name; convention and attributes are parsed and
      // dropped.
      p = dlang_function_type_noreturn(&decl, nullptr, nullptr, p, info);
      if (suffix_modifiers) put(info, decl, mods);
      // A function must be followed by something, its return type or a nested name. If not, the
      // letters were the start of a type: cursor and text go back to the end of the identifier,
      // and the caller reads the type.
      if (p == nullptr || *p == '\0') {
        p = start;
        decl.resize(saved);
      }
    }
  } while (dlang_symbol_name_p(p, info));
  return p;
}

const char *dlang_parse_mangle(dlang_text &decl, const char *p, dlang_state *info) {
  depth_guard guard(info);
  if (guard.exceeded()) return nullptr;
  // Skips the "_D", which both callers have already matched.
  p = dlang_parse_qualified(decl, p + 2, info, true);
  if (p == nullptr) return nullptr;
  if (*p == 'Z') return p + 1;  // artificial symbol
  dlang_text type;  // the variable's type or the return type: not shown
  // The type is still parsed, because a bad one must fail the name and the end of the symbol is
  // only known after it. "_D3fooFiZv" prints "foo(int)", without the "void".
  return dlang_type(type, p, info);
}

}  // namespace

// Returns a fresh copy made by xstrdup, or null for a name that is not D, is malformed, exceeds a
// budget or runs out of memory in the string work.
char *dlang_demangle(const char *mangled, int /*options*/) {
  if (mangled == nullptr || std::strncmp(mangled, "_D", 2) != 0) return nullptr;
  // The program's entry symbol follows no mangling rule, since 'm' is no length, so it is matched
  // as a whole before the parser runs.
  if (std::strcmp(mangled, "_Dmain") == 0) return xstrdup("D main");
  size_t length = std::strlen(mangled);
  dlang_state info{mangled, mangled + length, static_cast<long>(length), 0, 0};
  try {
    dlang_text decl;
    const char *p = dlang_parse_mangle(decl, mangled, &info);
    // Leftover characters fail the name, so a valid symbol with a tail is not shown as if the tail
    // were absent.
    if (p == nullptr || *p != '\0' || decl.empty() || info.work > kDlangWorkLimit) return nullptr;
    return xstrdup(decl.c_str());
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}
