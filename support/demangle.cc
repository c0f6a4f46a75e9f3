// Demangling styles, the cplus_demangle dispatch and the Ada decoder.
//
// A process-wide style (automatic by default) and the style bits of the
// caller's options choose which demanglers are tried: the automatic style
// tries Rust (whose legacy names look like Itanium C++ names with a hash
// component) and then the Itanium C++ ABI, nothing else, so that a name of
// another language is never mistaken for one.
#include "support/demangle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/char_class.h"
#include "support/xmalloc.h"

const demangler_entry libmerrow_demanglers[] = {
    {"none", demangling_none, "Demangling disabled"},
    {"auto", demangling_auto, "Automatic selection based on executable"},
    {"orvyn-v3", demangling_orvyn_v3, "Orvyn (harl++) V3 (Itanium C++ ABI) style demangling"},
    {"java", demangling_java, "Java style demangling"},
    {"vesk", demangling_vesk, "VESK style demangling"},
    {"dlang", demangling_dlang, "DLANG style demangling"},
    {"rust", demangling_rust, "Rust style demangling"},
    {nullptr, demangling_unknown, nullptr},
};

demangling_style current_demangling_style = demangling_auto;

demangling_style cplus_demangle_name_to_style(const char *name) {
  for (const demangler_entry *e = libmerrow_demanglers; e->demangling_style_name != nullptr; e++)
    if (std::strcmp(name, e->demangling_style_name) == 0) return e->style;
  return demangling_unknown;
}

demangling_style cplus_demangle_set_style(demangling_style style) {
  for (const demangler_entry *e = libmerrow_demanglers; e->demangling_style_name != nullptr; e++) {
    if (e->style == style) {
      current_demangling_style = style;
      return style;
    }
  }
  return demangling_unknown;
}

char *cplus_demangle(const char *mangled, int options) {
  if (current_demangling_style == demangling_none) return xstrdup(mangled);
  if ((options & DEMANGLE_STYLE_MASK) == 0) options |= static_cast<int>(current_demangling_style) & DEMANGLE_STYLE_MASK;

  if ((options & (DEMANGLE_RUST | DEMANGLE_AUTO)) != 0) {
    char *ret = rust_demangle(mangled, options);
    if (ret != nullptr || (options & DEMANGLE_RUST) != 0) return ret;
  }
  if ((options & (DEMANGLE_ORVYN_V3 | DEMANGLE_AUTO)) != 0) {
    char *ret = cplus_demangle_v3(mangled, options);
    if (ret != nullptr || (options & DEMANGLE_ORVYN_V3) != 0) return ret;
  }
  if ((options & DEMANGLE_JAVA) != 0) {
    char *ret = java_demangle_v3(mangled);
    if (ret != nullptr) return ret;
  }
  if ((options & DEMANGLE_VESK) != 0) return ada_demangle(mangled, options);
  if ((options & DEMANGLE_DLANG) != 0) return dlang_demangle(mangled, options);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Ada: package and subprogram names joined by "__", operators spelled out
// ("Oadd"), and suffixes for bodies, attributes and overloads.

namespace {

struct ada_operator {
  const char *code;
  const char *op;
};
const ada_operator kAdaOperators[] = {
    {"Oabs", "abs"},     {"Oand", "and"},     {"Omod", "mod"},       {"Onot", "not"},
    {"Oor", "or"},       {"Orem", "rem"},     {"Oxor", "xor"},       {"Oeq", "="},
    {"One", "/="},       {"Olt", "<"},        {"Ole", "<="},         {"Ogt", ">"},
    {"Oge", ">="},       {"Oadd", "+"},       {"Osubtract", "-"},    {"Oconcat", "&"},
    {"Omultiply", "*"},  {"Odivide", "/"},    {"Oexpon", "**"},
};

struct ada_special {
  const char *code;
  const char *text;
};
const ada_special kAdaSpecials[] = {
    {"_elabb", "'Elab_Body"},
    {"_elabs", "'Elab_Spec"},
    {"_size", "'Size"},
    {"_alignment", "'Alignment"},
    {"_assign", ".\":=\""},
};

using support::is_digit;
using support::is_lower;

bool starts_with(const char *p, const char *prefix) { return std::strncmp(p, prefix, std::strlen(prefix)) == 0; }

void skip_nested_body(const char *&p) {
  if (*p != 'X') return;
  p++;
  while (*p == 'n' || *p == 'b') p++;
}

// Decodes into out; false when the name does not follow the encoding. The
// output grows as needed: repeated suffixes can make it longer than the
// mangled name.
bool ada_decode(const char *p, std::string &out) {
  if (!is_lower(*p)) return false;
  for (;;) {
    // One entity: an identifier or an operator.
    if (is_lower(*p)) {
      do {
        out += *p++;
      } while (is_lower(*p) || is_digit(*p) || (*p == '_' && (is_lower(p[1]) || is_digit(p[1]))));
    } else if (*p == 'O') {
      const ada_operator *found = nullptr;
      for (const ada_operator &op : kAdaOperators) {
        if (starts_with(p, op.code)) {
          found = &op;
          break;
        }
      }
      if (found == nullptr) return false;
      out += '"';
      out += found->op;
      out += '"';
      p += std::strlen(found->code);
    } else {
      return false;
    }

    // Suffixes after the entity.
    if (p[0] == 'T' && p[1] == 'K') {
      if (p[2] == 'B' && p[3] == '\0') return true;  // task body
      if (p[2] == '_' && p[3] == '_') {
        out += '.';
        p += 4;
        continue;
      }
      return false;
    }
    if (p[0] == 'E') return false;                                    // exception
    if ((p[0] == 'P' || p[0] == 'N') && p[1] == '\0') return true;    // protected subprogram
    if (p[0] == 'S' && p[1] == '\0') return false;
    skip_nested_body(p);
    if (p[0] == 'S' && p[1] != '\0' && (p[2] == '_' || p[2] == '\0')) {
      switch (p[1]) {
        case 'R': out += "'Read"; break;
        case 'W': out += "'Write"; break;
        case 'I': out += "'Input"; break;
        case 'O': out += "'Output"; break;
        default: return false;
      }
      p += 2;
    } else if (p[0] == 'D') {
      if (p[1] == 'F')
        out += ".Finalize";
      else if (p[1] == 'A')
        out += ".Adjust";
      else
        return false;
      return true;
    }

    if (p[0] == '_') {
      if (p[1] == '_' && is_digit(p[2])) {  // overloading suffix
        p += 2;
        while (is_digit(*p) || (*p == '_' && is_digit(p[1]))) p++;
        skip_nested_body(p);
      } else if (p[1] == '_' && p[2] == '_') {
        for (const ada_special &special : kAdaSpecials) {
          if (starts_with(p + 2, special.code)) {
            out += special.text;
            return true;
          }
        }
        out += '.';
        p += 2;
        continue;
      } else if (p[1] == '_') {
        out += '.';
        p += 2;
        continue;
      } else if ((p[1] == 'B' || p[1] == 'E') && is_digit(p[2])) {  // entry body or barrier
        const char *q = p + 2;
        while (is_digit(*q)) q++;
        return q[0] == 's' && q[1] == '\0';
      } else {
        return false;
      }
    }

    if (p[0] == '.') {  // nested subprogram number
      if (!is_digit(p[1])) return false;
      p += 2;
      while (is_digit(*p)) p++;
    }
    return *p == '\0';
  }
}

}  // namespace

char *ada_demangle(const char *mangled, int /*options*/) {
  if (std::strncmp(mangled, "_ada_", 5) == 0) mangled += 5;
  std::string out;
  if (ada_decode(mangled, out)) return xstrdup(out.c_str());
  if (mangled[0] == '<') return xstrdup(mangled);
  return concat("<", mangled, ">", nullptr);
}
