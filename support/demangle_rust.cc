// Rust demangler, legacy scheme: an Itanium-style nested name "_ZN" ... "E"
// whose last component is a hash "h" + 16 hexadecimal digits, with "$...$"
// escapes for characters an identifier cannot hold. Everything else,
// including the newer "_R" scheme, is refused so that the Itanium C++
// demangler can try the name.
//
// Two passes: the first checks the whole name (characters, lengths, the
// hash), the second prints; nothing reaches the callback for a name that is
// refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/char_class.h"
#include "support/demangle.h"

namespace {

struct rust_identifier {
  const char *ascii;  // null for an empty identifier
  size_t len;
};

struct rust_parser {
  const char *sym;
  size_t sym_len;
  void *callback_opaque;
  demangle_callback callback;
  size_t next;
  int errored;
  int verbose;
  int version;
};

struct rust_out_buffer {
  char *data;
  size_t len;
  size_t cap;
  int errored;
};

void print_str(rust_parser *rdm, const char *data, size_t len) {
  if (!rdm->errored && len > 0) rdm->callback(data, len, rdm->callback_opaque);
}

// A decimal length, then that many characters; refuses empty identifiers.
bool parse_ident(rust_parser *rdm, rust_identifier *ident) {
  if (rdm->next >= rdm->sym_len || !support::is_digit(rdm->sym[rdm->next])) return false;
  size_t len = 0;
  if (rdm->sym[rdm->next] == '0') {
    rdm->next++;
  } else {
    while (rdm->next < rdm->sym_len && support::is_digit(rdm->sym[rdm->next])) {
      size_t digit = static_cast<size_t>(rdm->sym[rdm->next] - '0');
      if (len > (rdm->sym_len - digit) / 10) return false;  // longer than the symbol anyway
      len = len * 10 + digit;
      rdm->next++;
    }
  }
  if (len == 0 || len > rdm->sym_len - rdm->next) return false;
  ident->ascii = rdm->sym + rdm->next;
  ident->len = len;
  rdm->next += len;
  return true;
}

bool is_legacy_hash(const rust_identifier &ident) {
  if (ident.len != 17 || ident.ascii[0] != 'h') return false;
  unsigned seen = 0;
  for (size_t i = 1; i < 17; i++) {
    char c = ident.ascii[i];
    int value;
    if (c >= '0' && c <= '9')
      value = c - '0';
    else if (c >= 'a' && c <= 'f')
      value = c - 'a' + 10;
    else
      return false;
    seen |= 1u << value;
  }
  return __builtin_popcount(seen) >= 5;
}

// One "$code$" escape at s (of at most len characters); the decoded
// character, or 0 when it is no escape. *used receives its length.
char decode_escape(const char *s, size_t len, size_t *used) {
  const char *close = static_cast<const char *>(std::memchr(s + 1, '$', len - 1));
  if (close == nullptr) return 0;
  size_t code_len = static_cast<size_t>(close - (s + 1));
  if (code_len == 0) return 0;  // "$$" is fewer than three characters
  const char *code = s + 1;
  *used = code_len + 2;
  static const struct {
    const char *code;
    char c;
  } kEscapes[] = {
      {"C", ','}, {"SP", '@'}, {"BP", '*'}, {"RF", '&'}, {"LT", '<'}, {"GT", '>'}, {"LP", '('}, {"RP", ')'},
  };
  for (const auto &e : kEscapes)
    if (std::strlen(e.code) == code_len && std::memcmp(e.code, code, code_len) == 0) return e.c;
  if (code_len == 3 && code[0] == 'u') {
    auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    int hi = hex(code[1]), lo = hex(code[2]);
    if (hi >= 0 && lo >= 0) {
      int value = hi * 16 + lo;
      if (value >= 0x20 && value <= 0x7f) return static_cast<char>(value);
    }
  }
  return 0;
}

void print_ident(rust_parser *rdm, rust_identifier ident) {
  const char *s = ident.ascii;
  size_t len = ident.len;
  if (len >= 2 && s[0] == '_' && s[1] == '$') {
    s++;
    len--;
  }
  while (len > 0) {
    if (*s == '$') {
      size_t used = 0;
      char c = decode_escape(s, len, &used);
      if (c == 0) {
        print_str(rdm, s, len);  // not an escape: the rest as it stands
        return;
      }
      print_str(rdm, &c, 1);
      s += used;
      len -= used;
    } else if (*s == '.') {
      if (len >= 2 && s[1] == '.') {
        print_str(rdm, "::", 2);
        s += 2;
        len -= 2;
      } else {
        print_str(rdm, "-", 1);
        s++;
        len--;
      }
    } else {
      size_t run = 0;
      while (run < len && s[run] != '$' && s[run] != '.') run++;
      print_str(rdm, s, run);
      s += run;
      len -= run;
    }
  }
}

void str_buf_reserve(rust_out_buffer *buf, size_t extra) {
  if (buf->errored || extra <= buf->cap - buf->len) return;
  size_t needed = buf->len + extra;
  if (needed < buf->len) {
    buf->errored = 1;
    return;
  }
  size_t cap = buf->cap == 0 ? 4 : buf->cap;
  while (cap < needed) {
    if (cap > SIZE_MAX / 2) {
      buf->errored = 1;
      return;
    }
    cap *= 2;
  }
  char *data = static_cast<char *>(std::realloc(buf->data, cap));
  if (data == nullptr) {
    std::free(buf->data);
    buf->data = nullptr;
    buf->len = 0;
    buf->cap = 0;
    buf->errored = 1;
    return;
  }
  buf->data = data;
  buf->cap = cap;
}

void str_buf_append(rust_out_buffer *buf, const char *data, size_t len) {
  str_buf_reserve(buf, len);
  if (buf->errored) return;
  std::memcpy(buf->data + buf->len, data, len);
  buf->len += len;
}

void str_buf_demangle_callback(const char *data, size_t len, void *opaque) {
  str_buf_append(static_cast<rust_out_buffer *>(opaque), data, len);
}

}  // namespace

int rust_demangle_callback(const char *mangled, int options, demangle_callback callback, void *opaque) {
  if (std::strncmp(mangled, "_ZN", 3) != 0) return 0;
  rust_parser rdm{};
  rdm.sym = mangled + 3;
  rdm.callback_opaque = opaque;
  rdm.callback = callback;
  rdm.verbose = (options & DEMANGLE_VERBOSE) != 0;
  rdm.version = -1;

  size_t len = 0;
  for (const char *p = rdm.sym; *p != '\0'; p++, len++) {
    char c = *p;
    if (!(support::is_alnum(c) || c == '_' || c == '$' || c == '.' || c == ':')) return 0;
  }
  if (len == 0 || rdm.sym[len - 1] != 'E') return 0;
  len--;
  if (len <= 19 || std::memcmp(rdm.sym + len - 19, "17h", 3) != 0) return 0;
  rdm.sym_len = len;

  // First pass: every identifier well formed, the last one the hash.
  rust_identifier ident{nullptr, 0};
  while (rdm.next < rdm.sym_len)
    if (!parse_ident(&rdm, &ident)) return 0;
  if (!is_legacy_hash(ident)) return 0;

  // Second pass: print, the hash only when verbose.
  rdm.next = 0;
  if (!rdm.verbose) rdm.sym_len -= 19;
  bool first = true;
  while (rdm.next < rdm.sym_len) {
    if (!parse_ident(&rdm, &ident)) return 0;
    if (!first) print_str(&rdm, "::", 2);
    first = false;
    print_ident(&rdm, ident);
  }
  return !rdm.errored;
}

char *rust_demangle(const char *mangled, int options) {
  rust_out_buffer out{nullptr, 0, 0, 0};
  if (!rust_demangle_callback(mangled, options, str_buf_demangle_callback, &out)) {
    std::free(out.data);
    return nullptr;
  }
  str_buf_append(&out, "", 1);
  if (out.errored) {
    std::free(out.data);
    return nullptr;
  }
  return out.data;
}
