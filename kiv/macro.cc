// The macro processor (see macro.h).
//
// Bodies are kept as the scrubbed text they were read as; parameters are
// substituted at each invocation and the result is pushed onto the input
// stack, where it is scrubbed again and read like any other input.
#include "kiv/macro.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kiv/cond.h"
#include "kiv/expr.h"
#include "kiv/frags.h"
#include "kiv/hash.h"
#include "kiv/input.h"
#include "kiv/read.h"
#include "kiv/symbols.h"
#include "support/xmalloc.h"

// Reads macro definitions and repeat blocks, and turns each invocation or repetition into text
// that the statement reader consumes next. A directive handler copies the rest of its statement,
// buffer_and_nest gathers the block up to its closing word, and macro_expand_body writes it out
// with parameter values put in. Each result goes to input_scrub_include_sb, after which
// input_scrub_next_buffer must set buffer_limit and the read position. The mode flags
// macro_alternate and macro_mri steer quoting, argument scanning and substitution throughout.
// macro_init has to run first, because definitions and lookups go through the table it creates.
asm_hash_table* macro_hash;
// Set by the first successful definition and not cleared by delete_macro, so it means that some
// macro has been defined, not that one still exists.
int macro_defined;
int macro_alternate;
int macro_mri;
macro_expr_reader macro_expr_fn;
// The value written for \@. check_macro raises it after an expansion without error, so every \@ in
// the first expansion reads 0 and every one in the second reads 1.
int macro_number;
// Counts the label names made for LOCAL. It is not reset between expansions, which keeps the names
// distinct over the whole run.
int loccnt;

// ---- Buffer helpers ----

namespace {

// The result may equal b->len, so callers compare it with the length before reading a character
// there.
size_t skip_white(size_t i, const sb* b) {
  while (i < b->len && (b->ptr[i] == ' ' || b->ptr[i] == '\t')) ++i;
  return i;
}

// Takes at most one comma. In "1,,3" the second comma therefore stays in place and the argument
// between the two is read as empty.
size_t skip_comma(size_t i, const sb* b) {
  i = skip_white(i, b);
  if (i < b->len && b->ptr[i] == ',') i = skip_white(i + 1, b);
  return i;
}

void add_sb(sb* to, const sb* from) { sb_add_buffer(to, from->ptr, from->len); }

// A set of characters, as a table for testing one character and as a list
// for testing eight at once: expansions run over every character of every
// body and argument, most of which no scan stops at.
struct char_set {
  bool has[256];
  unsigned char chars[16];
  size_t count;
};

// Evaluated at compile time for the constexpr tables below, so a set of more than 16 characters
// fails to compile instead of writing past `chars`.
constexpr char_set make_char_set(const char* chars) {
  char_set set{};
  for (; *chars; ++chars) {
    set.has[(unsigned char)*chars] = true;
    set.chars[set.count++] = (unsigned char)*chars;
  }
  return set;
}

// The bytes of `word` that are in `stops`, as the high bit of each: a byte
// equal to c is a zero byte of x = word ^ c..c, and (x - 01..01) & ~x &
// 80..80 marks each zero byte of x, and may mark a byte above one (by the
// borrow), never one below: the lowest mark is exact.
template <const char_set& stops>
uint64_t stop_marks(uint64_t word) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  uint64_t found = 0;
  for (size_t k = 0; k < stops.count; ++k) {
    // Multiplying `ones` by a character repeats it in all eight bytes. A matching byte of x is 00,
    // and 00 - 01 leaves the high bit set. If the byte above is 01, the borrow turns it into FF
    // and it gets a false mark, which is why only the lowest mark may be relied on.
    const uint64_t x = word ^ (ones * stops.chars[k]);
    found |= (x - ones) & ~x & highs;
  }
  return found;
}

// The end of the run from `i` of characters outside `stops`; with
// `names_stop`, a character that begins a name ends it too.
template <const char_set& stops>
size_t run_end(size_t i, const sb* b, bool names_stop) {
  const char* const p = b->ptr;
  const size_t n = b->len;
  // The word test knows nothing of name characters, so scans that stop at names go byte by byte.
  // `i` must not exceed the length, or the unsigned n - i would wrap to a huge count.
  if (!names_stop) {
    for (; n - i >= 8; i += 8) {
      uint64_t word;
      memcpy(&word, p + i, 8);
      // A mark is bit 7 of its byte: one in the third byte is bit 23, and 23 / 8 = 2 gives i + 2.
      if (const uint64_t found = stop_marks<stops>(word)) {
        // The first byte in memory is the lowest on a little-endian host.
        if constexpr (std::endian::native == std::endian::little)
          return i + (size_t)std::countr_zero(found) / 8;
        // On other hosts the lowest mark may not be the first byte in memory, so the byte loop
        // below finds the exact place within these eight.
        break;
      }
    }
  }
  while (i < n && !stops.has[(unsigned char)p[i]] && !(names_stop && is_name_beginner(p[i]))) ++i;
  return i;
}

// Copies the run from `i` that `run_end` finds and returns its end.
template <const char_set& stops>
size_t copy_run(size_t i, const sb* in, sb* out, bool names_stop = false) {
  // A result equal to `i` means that the character at `i` is itself a stop, or that the input has
  // ended. Callers use this to tell a copied run from a character they must handle themselves.
  size_t end = run_end<stops>(i, in, names_stop);
  sb_add_buffer(out, in->ptr + i, end - i);
  return end;
}

// Characters each scan below treats apart; any other is copied as it stands.
constexpr char_set argument_stops = make_char_set(" \t,<\"'([)]");
// Holds both quotes because either may be the closing one; the scan copies the other as text. The
// backslash is here so that it can be counted, not removed.
constexpr char_set quoted_stops = make_char_set("!\"'\\");
constexpr char_set angle_stops = make_char_set("!<>");
// The newline is a stop so that macro_expand_body can count body lines, and the quotes so that it
// can track whether it is inside a string.
constexpr char_set body_stops = make_char_set("&=\\\"'\n");

// Changes the length alone. No NUL is written, so the buffer must be terminated again before its
// ptr is read as a C string.
void reset(sb* b) { b->len = 0; }

// Copies `name` into the assembler's notes pool, lower-cased: macro names
// stay keys of the macro table after their macro is purged.
const char* saved_lower_name(const char* name, size_t length) {
  char* copy = static_cast<char*>(obstack_allocate(&notes, length + 1));
  // The cast matters for bytes above 127: tolower is undefined for negative values other than EOF.
  for (size_t i = 0; i < length; ++i) copy[i] = (char)tolower((unsigned char)name[i]);
  copy[length] = 0;
  return copy;
}

asm_formal* new_formal() {
  auto* formal = static_cast<asm_formal*>(xmalloc(sizeof(asm_formal)));
  formal->next = nullptr;
  sb_new(&formal->name);
  sb_new(&formal->default_value);
  sb_new(&formal->actual);
  // Declared parameters count up from 0. Negative values mark special entries that take no
  // positional argument: -1 an invocation qualifier, -2 NARG, -3 a LOCAL name.
  formal->index = 0;
  formal->kind = FORMAL_OPTIONAL;
  return formal;
}

void del_formal(asm_formal* formal) {
  sb_kill(&formal->name);
  sb_kill(&formal->default_value);
  sb_kill(&formal->actual);
  free(formal);
}

// The macro's name is not freed here, since define_macro has pointed it into the notes pool before
// any path leads to this call.
void free_macro(asm_macro* macro) {
  for (asm_formal* formal = macro->formals; formal;) {
    asm_formal* next = formal->next;
    del_formal(formal);
    formal = next;
  }
  hash_die(macro->formal_hash);
  sb_kill(&macro->body);
  free(macro);
}

// Reads a name token (a name-beginning character, name characters and an
// optional name-ending character) into `name`, which is reset first.
size_t get_token(size_t i, const sb* in, sb* name) {
  reset(name);
  // When no name begins at `i`, the position comes back unchanged and `name` is an empty,
  // terminated string. Callers test its length to detect this.
  if (i < in->len && is_name_beginner(in->ptr[i])) {
    size_t start = i++;
    while (i < in->len && is_part_of_name(in->ptr[i])) ++i;
    if (i < in->len && is_name_ender(in->ptr[i])) ++i;
    sb_add_buffer(name, in->ptr + start, i - start);
  }
  sb_terminate(name);
  return i;
}

// Besides quoting, this decides whether < and > end an argument and whether a bare name in a body
// is taken as a possible parameter.
bool angle_quotes() { return macro_alternate || macro_mri; }

// Reads one or more adjacent quoted strings into `acc`, without their
// outer quotes.
size_t getstring(size_t i, const sb* in, sb* acc) {
  const char* p = in->ptr;
  while (i < in->len && (p[i] == '"' || (p[i] == '<' && angle_quotes()) ||
                         (p[i] == '\'' && macro_alternate))) {
    if (p[i] == '<') {
      // Inner brackets are kept and only the outer pair is dropped: <a<b>c> gives a<b>c. `nest`
      // counts the inner ones still open.
      int nest = 0;
      ++i;
      while (i < in->len && (p[i] != '>' || nest)) {
        size_t plain = copy_run<angle_stops>(i, in, acc);
        if (plain != i) {
          i = plain;
          continue;
        }
        // The character after ! is taken literally, so <a!>b> gives a>b and the first > closes
        // nothing.
        if (p[i] == '!') {
          ++i;
          if (i < in->len) sb_add_char(acc, p[i++]);
          continue;
        }
        if (p[i] == '>')
          --nest;
        else if (p[i] == '<')
          ++nest;
        sb_add_char(acc, p[i++]);
      }
      // Steps over the closing >. If the input ran out first there is nothing to step over, and
      // the text read so far is the string.
      if (i < in->len) ++i;
      continue;
    }
    char quote = p[i++];
    // Length of the run of backslashes just before the current character. An odd run escapes a
    // quote and an even one does not: \" stays in the string, while in \\" the quote closes it.
    // The backslashes themselves are copied.
    int backslashes = 0;
    while (i < in->len) {
      size_t plain = copy_run<quoted_stops>(i, in, acc);
      if (plain != i) {
        i = plain;
        backslashes = 0;
        continue;
      }
      char c = p[i];
      if (c == '!' && macro_alternate) {
        ++i;
        if (i < in->len) sb_add_char(acc, p[i++]);
        backslashes = 0;
        continue;
      }
      if (c == quote) {
        if (backslashes & 1) {
          sb_add_char(acc, c);
          ++i;
          backslashes = 0;
          continue;
        }
        // A doubled quote stands for one: "a""b" gives a"b. The outer loop therefore joins strings
        // only when their delimiters differ, as in "ab"<cd>.
        if (i + 1 < in->len && p[i + 1] == quote) {
          sb_add_char(acc, c);
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      backslashes = c == '\\' ? backslashes + 1 : 0;
      sb_add_char(acc, c);
      ++i;
    }
  }
  return i;
}

// The apostrophe is left out on purpose of this scan, because it is part of the constant: H'1F,x
// is read as H'1F and stops at the comma.
bool ends_based_constant(char c) {
  switch (c) {
    case ' ': case '\t': case ',': case '"': case ';': case ')': case '(':
      return true;
    case '<': case '>':
      return angle_quotes();
    default:
      return false;
  }
}

// Reads one macro argument into `out`.
size_t get_any_string(size_t i, const sb* in, sb* out) {
  reset(out);
  i = skip_white(i, in);
  if (i >= in->len) return i;
  const char* p = in->ptr;
  // Tested before the quote cases, since otherwise the apostrophe in H'1F would open a string and
  // the scan would run on to the next apostrophe or the end of the line.
  if (i + 2 < in->len && p[i + 1] == '\'' && strchr("bBqQhHdD", p[i])) {
    size_t start = i;
    while (i < in->len && !ends_based_constant(p[i])) ++i;
    sb_add_buffer(out, p + start, i - start);
  } else if (p[i] == '%' && macro_alternate) {
    // The expression is evaluated now and its decimal value becomes the argument, so %2+3 passes 5
    // and not the text 2+3.
    offsetT value = 0;
    i = macro_expr_fn(_("% operator needs absolute expression"), i + 1, const_cast<sb*>(in),
                      &value);
    char text[32];
    snprintf(text, sizeof text, "%ld", (long)value);
    sb_add_string(out, text);
  } else if (p[i] == '"' || (p[i] == '<' && angle_quotes()) || (p[i] == '\'' && macro_alternate)) {
    // In alternate syntax a quoted argument keeps its quality as a string: 'a b' is passed as "a
    // b" with double quotes. Bracketed text, and quoted text in the other syntaxes, is passed
    // without its delimiters.
    if (macro_alternate && p[i] != '<') {
      sb_add_char(out, '"');
      i = getstring(i, in, out);
      sb_add_char(out, '"');
    } else {
      i = getstring(i, in, out);
    }
  } else {
    // The brackets still open, innermost last. While one is open a blank does not end the
    // argument, so (a b) is read whole. A comma ends it regardless: (a,b) gives (a.
    std::string brackets;
    while (i < in->len) {
      size_t plain = copy_run<argument_stops>(i, in, out);
      if (plain != i) {
        i = plain;
        continue;
      }
      char c = p[i];
      if (((c == ' ' || c == '\t') && brackets.empty()) || c == ',' ||
          (c == '<' && angle_quotes()))
        break;
      if (c == '"' || c == '\'') {
        sb_add_char(out, c);
        ++i;
        // A string inside an argument is copied with its quotes, and commas or blanks in it do not
        // end the argument. Without a closing quote it runs to the end of the input.
        const void* close = memchr(p + i, c, in->len - i);
        size_t stop = close ? (size_t)(static_cast<const char*>(close) - p) : in->len;
        sb_add_buffer(out, p + i, stop - i);
        i = stop;
        if (i >= in->len) break;
        sb_add_char(out, p[i++]);
        continue;
      }
      // A closing bracket that does not match the innermost open one is copied but closes nothing,
      // so (a] b still has its parenthesis open at the blank.
      if (c == '(' || c == '[')
        brackets.push_back(c);
      else if (!brackets.empty() && ((c == ')' && brackets.back() == '(') ||
                                     (c == ']' && brackets.back() == '[')))
        brackets.pop_back();
      sb_add_char(out, c);
      ++i;
    }
  }
  return i;
}

// Reads the parameter list of a macro definition.
size_t do_formals(asm_macro* macro, size_t i, const sb* in) {
  asm_formal** tail = &macro->formals;
  while (*tail) tail = &(*tail)->next;
  i = skip_white(i, in);
  while (i < in->len) {
    asm_formal* formal = new_formal();
    i = get_token(i, in, &formal->name);
    if (formal->name.len == 0) {
      del_formal(formal);
      break;
    }
    // Points into the formal's own name buffer, so it stays valid as message text and table key
    // for as long as the formal lives.
    const char* fname = formal->name.ptr;
    i = skip_white(i, in);
    if (!macro_mri && i < in->len && in->ptr[i] == ':') {
      sb qualifier;
      sb_new(&qualifier);
      i = get_token(skip_white(i + 1, in), in, &qualifier);
      if (qualifier.len == 0)
        as_bad_where(macro->file, macro->line,
                     _("Missing parameter qualifier for `%s' in macro `%s'"), fname, macro->name);
      else if (strcmp(qualifier.ptr, "req") == 0)
        formal->kind = FORMAL_REQUIRED;
      else if (strcmp(qualifier.ptr, "vararg") == 0)
        formal->kind = FORMAL_VARARG;
      else
        as_bad_where(macro->file, macro->line,
                     _("`%s' is not a valid parameter qualifier for `%s' in macro `%s'"),
                     qualifier.ptr, fname, macro->name);
      sb_kill(&qualifier);
      i = skip_white(i, in);
    }
    if (i < in->len && in->ptr[i] == '=') {
      i = skip_white(get_any_string(i + 1, in, &formal->default_value), in);
      // A default could never serve here: macro_expand reports a required parameter whenever its
      // actual value is empty. It is dropped so that sub_actual cannot fall back on it.
      if (formal->kind == FORMAL_REQUIRED) {
        reset(&formal->default_value);
        as_warn_where(macro->file, macro->line,
                      _("Pointless default value for required parameter `%s' in macro `%s'"),
                      fname, macro->name);
      }
    }
    // A repeated name still takes a place in the list and an index, so later parameters keep their
    // positions. The table goes on giving the first one for that name.
    if (hash_find(macro->formal_hash, fname))
      as_bad_where(macro->file, macro->line,
                   _("A parameter named `%s' already exists for macro `%s'"), fname,
                   macro->name);
    else
      hash_insert(macro->formal_hash, fname, formal);
    formal->index = macro->formal_count++;
    *tail = formal;
    tail = &formal->next;
    // A vararg parameter takes the rest of an invocation, so none can follow it. Text after it is
    // left for the caller, which reports it as a bad list.
    if (formal->kind == FORMAL_VARARG) break;
    // A blank separates parameters as well as a comma does. For "a," this is 1; skip_comma returns
    // 2, the end, so the position goes back to 1 and define_macro finds a character left over.
    size_t before_comma = i;
    i = skip_comma(i, in);
    if (i != before_comma && i >= in->len) {
      // A trailing comma is left for the caller to report.
      i = before_comma;
      break;
    }
  }
  if (macro_mri) {
    // MRI syntax counts the arguments of each invocation into NARG.
    asm_formal* narg = new_formal();
    sb_add_string(&narg->name, "NARG");
    sb_terminate(&narg->name);
    // Negative, so that next_positional passes over it; macro_expand fills it in by looking up its
    // name.
    narg->index = -2;
    if (hash_find(macro->formal_hash, narg->name.ptr))
      as_bad_where(macro->file, macro->line, _("Reserved word `%s' used as parameter in macro `%s'"),
                   narg->name.ptr, macro->name);
    else
      hash_insert(macro->formal_hash, narg->name.ptr, narg);
    *tail = narg;
  }
  return i;
}

// Substitutes the name after an introducer (`&' or a backslash, given as
// the apostrophe) at `i`.  `copy` asks for names that are not parameters
// to be copied as written.
size_t sub_actual(size_t i, const sb* in, sb* name, asm_hash_table* formal_hash, char kind,
                  sb* out, bool copy) {
  i = get_token(i, in, name);
  bool skipped = false;
  if (i < in->len) {
    char next = in->ptr[i];
    // A joining character after the name is swallowed so that text can follow the value directly:
    // with x set to 5, &x&a gives 5a.
    if ((macro_alternate && next == '&') ||
        (!macro_mri && ((kind == '\'' && next == '\'') || (kind == '&' && next == '&')))) {
      ++i;
      skipped = true;
    }
  }
  asm_formal* formal =
      name->len ? static_cast<asm_formal*>(hash_find(formal_hash, name->ptr)) : nullptr;
  if (formal) {
    // An argument that was given but is empty counts the same as one left out: both yield the
    // default.
    add_sb(out, formal->actual.len ? &formal->actual : &formal->default_value);
  } else if (kind == '&') {
    // Text that names no parameter comes out as it was, so &foo& is unchanged, including the
    // closing & skipped above.
    sb_add_char(out, '&');
    add_sb(out, name);
    if (skipped) sb_add_char(out, '&');
  } else if (copy) {
    add_sb(out, name);
  } else {
    sb_add_char(out, '\\');
    add_sb(out, name);
  }
  return i;
}

// Asks for a blank right after the word, so a name such as locals is not taken for the directive.
bool starts_local(const sb* in, size_t i) {
  return i + 5 < in->len && strncasecmp(in->ptr + i, "local", 5) == 0 &&
         (in->ptr[i + 5] == ' ' || in->ptr[i + 5] == '\t');
}

// Expands `in` into `out` with the formals' values; `macro` is null for
// .irp and .irpc.
const char* macro_expand_body(const sb* in, sb* out, asm_formal* formals,
                              asm_hash_table* formal_hash, const asm_macro* macro) {
  sb name;
  sb_new(&name);
  asm_formal* locals = nullptr;
  const char* error = nullptr;
  bool inquote = false;
  // Added to macro->line in messages. A body gathered by s_macro begins with the line end of the
  // directive itself, so text on its first real line is reported one past macro->line.
  unsigned body_line = 0;
  size_t i = 0;
  const char* p = in->ptr;
  // In these syntaxes a bare name may be a parameter.
  const bool names_stop = angle_quotes();
  const size_t room = input_expansion_room();
  while (i < in->len && !error) {
    // Tested once a round, before anything is added, so the output can pass the limit by no more
    // than what a single round writes.
    if (out->len >= room) input_expansion_too_large();
    size_t plain = copy_run<body_stops>(i, in, out, names_stop);
    if (plain != i) {
      i = plain;
      continue;
    }
    char c = p[i];
    if (c == '&' && !macro_mri) {
      i = sub_actual(i + 1, in, &name, formal_hash, '&', out, false);
    } else if (c == '&' && macro_mri && i + 1 < in->len && p[i + 1] == '&' && i + 2 < in->len &&
               is_name_beginner(p[i + 2])) {
      // In MRI syntax && joins a parameter to the text before it: with x set to 5, a&&x gives a5.
      // A name that is no parameter is copied without the &&.
      i = sub_actual(i + 2, in, &name, formal_hash, '\'', out, true);
    } else if (c == '=' && macro_mri && i + 2 < in->len && p[i + 1] == '=' &&
               is_name_beginner(p[i + 2])) {
      // ==NAME: whether the parameter has a value.
      i = get_token(i + 2, in, &name);
      auto* formal = static_cast<asm_formal*>(hash_find(formal_hash, name.ptr));
      if (!formal) {
        sb_add_string(out, "==");
        add_sb(out, &name);
      } else {
        // Looks at the actual value alone, so a parameter left empty gives 0 even when it has a
        // default.
        sb_add_string(out, formal->actual.len ? "-1" : "0");
      }
    } else if (c == '\\') {
      ++i;
      // The text between \( and ) is copied without substitution. An empty \() writes nothing and
      // serves to end a name: \x\()b is the value of x followed by b.
      if (i < in->len && p[i] == '(') {
        ++i;
        while (i < in->len && p[i] != ')') sb_add_char(out, p[i++]);
        if (i < in->len) {
          ++i;
        } else if (macro) {
          // For a macro the error is reported here, where the line is known. For .irp and .irpc it
          // is returned, and the caller gives the location.
          as_bad_where(macro->file, macro->line + body_line, _("missing `)'"));
        } else {
          error = _("missing `)'");
        }
      } else if (i < in->len && p[i] == '@') {
        char text[16];
        snprintf(text, sizeof text, "%d", macro_number);
        sb_add_string(out, text);
        ++i;
      } else if (i < in->len && p[i] == '&') {
        // Both characters are kept, so the & after the backslash is not taken as an introducer.
        sb_add_string(out, "\\&");
        ++i;
      } else if (macro_mri && i < in->len && isalnum((unsigned char)p[i])) {
        // \0 is the qualifier, \1 the first parameter, \a the tenth...
        int value = isdigit((unsigned char)p[i]) ? p[i] - '0'
                                                 : tolower((unsigned char)p[i]) - 'a' + 10;
        ++i;
        // Just one character is read, so \12 is \1 followed by a 2. When no formal has the index
        // nothing is written: \5 is empty in a call with three arguments.
        for (asm_formal* f = formals; f; f = f->next)
          if (f->index == value - 1) {
            add_sb(out, f->actual.len ? &f->actual : &f->default_value);
            break;
          }
      } else {
        i = sub_actual(i, in, &name, formal_hash, '\'', out, false);
      }
    } else if (angle_quotes() && is_name_beginner(c)) {
      if (macro && !inquote && starts_local(in, i)) {
        // A LOCAL line: each name gets a fresh label name for this expansion.
        i += 5;
        // Names may be separated by blanks or commas. The first character that can't begin a name
        // ends the list, and the main loop carries on from there, so the line end is still copied
        // and counted.
        for (;;) {
          while (i < in->len && (p[i] == ' ' || p[i] == '\t' || p[i] == ',')) ++i;
          if (i >= in->len || !is_name_beginner(p[i])) break;
          i = get_token(i, in, &name);
          // The table holds the parameters and the locals made so far, so this catches a clash
          // with either. The name is skipped and the earlier meaning stays.
          if (hash_find(formal_hash, name.ptr)) {
            as_bad_where(macro->file, macro->line + body_line,
                         _("`%s' was already used as parameter (or another local) name"),
                         name.ptr);
            continue;
          }
          asm_formal* local = new_formal();
          add_sb(&local->name, &name);
          sb_terminate(&local->name);
          local->index = -3;
          char text[32];
          // Hexadecimal with at least four digits: the first name is .LL0001 and the sixteenth
          // .LL0010.
          snprintf(text, sizeof text, ".LL%04x", ++loccnt);
          sb_add_string(&local->actual, text);
          // Locals have their own list, apart from the macro's formals, so that they can be
          // removed after this expansion. The table entry made next is what lets later uses of the
          // name find the label.
          local->next = locals;
          locals = local;
          hash_insert(formal_hash, local->name.ptr, local);
        }
      } else {
        // Any bare name may be a parameter in these syntaxes; one that is not is copied as
        // written.
        i = sub_actual(i, in, &name, formal_hash, '\'', out, true);
      }
    } else {
      // The quote state matters only to the LOCAL test above. Parameters are substituted inside
      // strings too.
      if (c == '"' || (macro_mri && c == '\''))
        inquote = !inquote;
      else if (c == '\n')
        ++body_line;
      sb_add_char(out, c);
      ++i;
    }
  }
  // The table outlives the expansion, so entries left in it would point to freed formals and make
  // the same LOCAL line clash on the next call. Each entry goes before its formal because the key
  // is the formal's name.
  while (locals) {
    asm_formal* next = locals->next;
    hash_delete(formal_hash, locals->name.ptr, 0);
    del_formal(locals);
    locals = next;
  }
  sb_kill(&name);
  return error;
}

// Used to look ahead for NAME=value: if = is met before any other separator, the argument is a
// keyword one. Alternate syntax does not stop at =, so it has no keyword arguments.
bool ends_argument_scan(char c) {
  switch (c) {
    case ' ': case '\t': case ',': case '"': case ';': case ')': case '(':
      return true;
    case '<': case '>':
      return angle_quotes();
    case '\'':
      return macro_mri != 0;
    case '=':
      return !macro_alternate;
    default:
      return false;
  }
}

asm_formal* next_positional(asm_formal* formal) {
  while (formal && formal->index < 0) formal = formal->next;
  return formal;
}

// Scans the arguments of an invocation and expands the body into `out`.
const char* macro_expand(size_t i, const sb* in, asm_macro* macro, sb* out) {
  // The values of a call are kept in the macro's own formals, so those of the previous call have
  // to be cleared first.
  for (asm_formal* f = macro->formals; f; f = f->next) reset(&f->actual);
  asm_formal* positional = next_positional(macro->formals);
  const char* error = nullptr;
  // Set by the first keyword argument and not cleared. Positional arguments may come before
  // keyword ones, as in "1, b=2", but not after them.
  bool keyword_mode = false;
  // Counts the arguments that are not empty, which is the value NARG receives.
  int narg = 0;
  asm_formal** mri_tail = nullptr;
  int mri_last = -1;
  sb name;
  sb_new(&name);
  if (macro_mri && i < in->len && in->ptr[i] == '.') {
    // An invocation qualifier (m.l) becomes the value of \0.
    ++i;
    if (i < in->len && in->ptr[i] != ' ' && in->ptr[i] != '\t') {
      asm_formal* qualifier = new_formal();
      // Index -1 is what \0 looks up. The entry has no name, which marks it for removal at the end
      // of the call.
      qualifier->index = -1;
      qualifier->next = macro->formals;
      macro->formals = qualifier;
      i = get_any_string(i, in, &qualifier->actual);
      if (qualifier->actual.len) ++narg;
    }
  }
  i = skip_white(i, in);
  while (i < in->len) {
    size_t scan = i;
    while (scan < in->len && !ends_argument_scan(in->ptr[scan])) ++scan;
    if (!macro_alternate && scan < in->len && in->ptr[scan] == '=') {
      keyword_mode = true;
      i = get_token(i, in, &name);
      // Reached when the text before = is not a single name: in "x+1=3" the token is x and the
      // next character is +.
      if (i >= in->len || in->ptr[i] != '=') {
        error = _("confusion in formal parameters");
        break;
      }
      auto* formal = static_cast<asm_formal*>(name.len ? hash_find(macro->formal_hash, name.ptr)
                                                       : nullptr);
      if (!formal) {
        as_bad(_("Parameter named `%s' does not exist for macro `%s'"), name.ptr, macro->name);
        // The value is still read, with `name` as scratch space, so that scanning can go on with
        // the next argument after the report.
        i = get_any_string(i + 1, in, &name);
      } else {
        if (formal->actual.len) {
          as_warn(_("Value for parameter `%s' of macro `%s' was already specified"),
                  formal->name.ptr, macro->name);
          reset(&formal->actual);
        }
        i = get_any_string(i + 1, in, &formal->actual);
        if (formal->actual.len) ++narg;
      }
    } else {
      if (keyword_mode) {
        error = _("can't mix positional and keyword arguments");
        break;
      }
      if (!positional && macro_mri) {
        // MRI syntax takes any number of arguments, reached as \N.  The end
        // of the list is found once: each argument added becomes the end
        // and the highest index, so many arguments take linear time.
        if (!mri_tail) {
          mri_tail = &macro->formals;
          for (; *mri_tail; mri_tail = &(*mri_tail)->next)
            mri_last = std::max(mri_last, (*mri_tail)->index);
        }
        positional = new_formal();
        // Continues after the highest index: with two declared parameters, at 0 and 1, the first
        // extra argument gets 2 and is reached as \3.
        positional->index = ++mri_last;
        *mri_tail = positional;
        mri_tail = &positional->next;
      }
      if (!positional) {
        error = _("too many positional arguments");
        break;
      }
      // Takes the rest of the line as written, with its commas and quotes, instead of splitting it
      // with get_any_string.
      if (positional->kind == FORMAL_VARARG) {
        reset(&positional->actual);
        sb_add_buffer(&positional->actual, in->ptr + i, in->len - i);
        i = in->len;
      } else {
        i = get_any_string(i, in, &positional->actual);
      }
      if (positional->actual.len) ++narg;
      positional = next_positional(positional->next);
    }
    if (!macro_mri) {
      i = skip_comma(i, in);
    } else {
      if (i < in->len && in->ptr[i] == ',') ++i;
      // A blank ends the arguments; the rest is a comment.
      if (i < in->len && (in->ptr[i] == ' ' || in->ptr[i] == '\t')) break;
    }
  }
  sb_kill(&name);
  if (!error) {
    // A missing value is reported but does not set `error`, so the body is still expanded, with
    // that parameter empty.
    for (asm_formal* f = macro->formals; f; f = f->next)
      if (f->kind == FORMAL_REQUIRED && f->actual.len == 0)
        as_bad(_("Missing value for required parameter `%s' of macro `%s'"), f->name.ptr,
               macro->name);
    if (macro_mri) {
      auto* count = static_cast<asm_formal*>(hash_find(macro->formal_hash, "NARG"));
      if (count) {
        char text[16];
        snprintf(text, sizeof text, "%d", narg);
        reset(&count->actual);
        sb_add_string(&count->actual, text);
      }
    }
    error = macro_expand_body(&macro->body, out, macro->formals, macro->formal_hash, macro);
  }
  // The qualifier and the unnamed extra arguments belong to this call only.
  for (asm_formal** link = &macro->formals; *link;) {
    // Runs after an error as well, because the next call starts from this same list and a leftover
    // entry would take part in it.
    asm_formal* f = *link;
    if (f->name.len == 0) {
      *link = f->next;
      del_formal(f);
    } else {
      link = &f->next;
    }
  }
  return error;
}

// Matches whole words without regard to case. REP therefore does not match the start of REPT, and
// the order of a word list does not matter.
bool word_at(const sb* b, size_t i, const char* word) {
  size_t n = strlen(word);
  if (i + n > b->len || strncasecmp(b->ptr + i, word, n) != 0) return false;
  if (i + n == b->len) return true;
  char next = b->ptr[i + n];
  return !is_part_of_name(next) && !is_name_ender(next);
}

// Applies a line-number directive met inside a block at once.
void apply_linefile(const char* text, size_t length) {
  std::string line(text, length);
  // The copy has no line end of its own, and the directive code reads through input_line_pointer
  // until it meets one.
  line += '\n';
  temp_ilp(line.data());
  s_app_line(0);
  restore_ilp();
}

}  // namespace

// ---- Setup ----

void macro_init(int alternate, int mri, int, macro_expr_reader expr) {
  macro_hash = hash_new();
  macro_defined = 0;
  macro_alternate = alternate;
  macro_mri = mri;
  macro_expr_fn = expr;
}

// Bodies are stored unexpanded and the flag is read at expansion, so a change also affects macros
// that are already defined.
void macro_set_alternate(int on) { macro_alternate = on; }

void macro_mri_mode(int on) { macro_mri = on; }

size_t macro_expr(const char* message, size_t index, sb* in, offsetT* value) {
  // Gives the expression reader a NUL to stop at, since it works through input_line_pointer and
  // does not know the buffer's length.
  sb_terminate(in);
  temp_ilp(in->ptr + index);
  asm_expression e;
  expression_and_evaluate(&e);
  // Has to be taken before restore_ilp, which puts the old read position back.
  size_t after = (size_t)(input_line_pointer - in->ptr);
  restore_ilp();
  if (e.op != op_constant) {
    if (message) as_bad("%s", message);
    *value = 0;
  } else {
    *value = e.add_number;
  }
  // Held to the buffer's length, so that callers can go on indexing from the result.
  return after > in->len ? in->len : after;
}

// ---- Block reading ----

int buffer_and_nest(const char* from, const char* to, sb* buffer, macro_line_reader get_line) {
  static const char* const repeat_words[] = {"IRPC", "IRP", "IREPC", "IREP", "REPT", "REP"};
  // With ENDR as the closing word any of the repeat directives opens a nested block and `from` is
  // not looked at, which is why expand_irp may pass null for it.
  bool repeat = strlen(to) == 4 && strcasecmp(to, "ENDR") == 0;
  int depth = 1;
  size_t line_start = buffer->len;
  size_t more = get_line(buffer);
  while (more) {
    size_t i = skip_white(line_start, buffer);
    // Labels before the directive stay in the block.
    for (;;) {
      // A word counts as a label only if a colon follows. Otherwise it may be the directive
      // itself, and `i` goes back to its start.
      size_t j = i;
      if (j >= buffer->len || !is_name_beginner(buffer->ptr[j])) break;
      ++j;
      while (j < buffer->len && is_part_of_name(buffer->ptr[j])) ++j;
      if (j < buffer->len && is_name_ender(buffer->ptr[j])) ++j;
      j = skip_white(j, buffer);
      if (j >= buffer->len || buffer->ptr[j] != ':') {
        i = skip_white(line_start, buffer);
        break;
      }
      // Moving the start past the colon keeps the label when the line is cut off: for "foo: .endm"
      // the block ends with "foo:".
      line_start = j + 1;
      i = skip_white(line_start, buffer);
    }
    // Without MRI syntax a directive needs its leading dot; with it the bare word is accepted as
    // well.
    if (i < buffer->len && (buffer->ptr[i] == '.' || macro_mri)) {
      if (buffer->ptr[i] == '.') ++i;
      bool opens = false;
      if (repeat) {
        for (const char* word : repeat_words) opens = opens || word_at(buffer, i, word);
      } else {
        opens = word_at(buffer, i, from);
      }
      // Each nested opening needs its own closing word, so an inner one does not end the outer
      // block.
      if (opens) {
        ++depth;
      } else if (word_at(buffer, i, to)) {
        if (--depth == 0) {
          buffer->len = line_start;
          return 1;
        }
      } else if (i + 8 <= buffer->len && strncasecmp(buffer->ptr + i, "linefile", 8) == 0) {
        apply_linefile(buffer->ptr + i + 8, buffer->len - i - 8);
        // The directive has been applied and its text is removed, but the line's terminator is
        // still added below, leaving an empty line.
        buffer->len = line_start;
      }
    }
    sb_add_char(buffer, (char)more);
    line_start = buffer->len;
    more = get_line(buffer);
  }
  // The input ended before the closing word. Callers turn this into an error, and the buffer holds
  // what was read.
  return 0;
}

// ---- Definitions ----

const char* define_macro(size_t index, sb* line, sb* label, macro_line_reader get_line,
                         const char* file, unsigned lineno, const char** namep) {
  auto* macro = static_cast<asm_macro*>(xmalloc(sizeof(asm_macro)));
  sb_new(&macro->body);
  macro->formal_count = 0;
  macro->formals = nullptr;
  macro->formal_hash = hash_new_sized(7);
  macro->file = file;
  macro->line = lineno;
  // A placeholder until the name is parsed; do_formals prints macro->name in its messages.
  macro->name = "";
  // Each error is a format with at most one %s, which the caller fills with the name returned
  // through `namep`.
  const char* error = nullptr;
  sb name;
  sb_new(&name);

  index = skip_white(index, line);
  // The block is read before the header is checked, so that the body of a macro with a bad header
  // is consumed and not assembled as ordinary statements.
  if (!buffer_and_nest("MACRO", "ENDM", &macro->body, get_line))
    error = _("unexpected end of file in macro `%s' definition");

  // With a label the statement holds just the parameters, optionally in parentheses. Without one,
  // its first token is the macro's name.
  if (label && label->len) {
    add_sb(&name, label);
    macro->name = sb_terminate(&name);
    if (index < line->len && line->ptr[index] == '(') {
      index = do_formals(macro, index + 1, line);
      if (index < line->len && line->ptr[index] == ')')
        index = skip_white(index + 1, line);
      else if (!error)
        error = _("missing `)' after formals in macro definition `%s'");
    } else {
      index = do_formals(macro, index, line);
    }
  } else {
    index = get_token(index, line, &name);
    macro->name = name.ptr;
    if (name.len == 0) error = _("Missing macro name");
    size_t before_comma = skip_white(index, line);
    index = skip_comma(before_comma, line);
    // After the name a blank or a comma may come before the parameters. A comma with nothing after
    // it is given back, so the check below finds text left over and reports it.
    if (index == before_comma || index < line->len)
      index = do_formals(macro, index, line);
    else
      index = before_comma;
  }
  if (!error && index < line->len) error = _("Bad parameter list for macro `%s'");

  // The name lives in the temporary buffer until now, so it must be copied before that buffer is
  // freed.
  const char* key = saved_lower_name(name.ptr, name.len);
  sb_kill(&name);
  macro->name = key;
  *namep = key;
  // A purged macro keeps its key with a null value, so it counts as undefined here and may be
  // defined again.
  if (hash_find(macro_hash, key)) error = _("Macro `%s' was already defined");
  if (error) {
    free_macro(macro);
    return error;
  }
  // The key may still be in the table from a purged macro, so the entry has to be set whether or
  // not it exists.
  hash_jam(macro_hash, key, macro);
  macro_defined = 1;
  return nullptr;
}

void delete_macro(const char* name) {
  const char* key = saved_lower_name(name, strlen(name));
  auto* macro = static_cast<asm_macro*>(hash_find(macro_hash, key));
  if (!macro) {
    as_warn(_("Attempt to purge non-existing macro `%s'"), key);
    return;
  }
  // Leaves the key with a null value, which check_macro and define_macro both treat as no macro.
  // This is done before the macro is freed, so the table never points to released memory.
  hash_replace(macro_hash, key, nullptr);
  free_macro(macro);
}

// ---- Invocation ----

int check_macro(const char* line, sb* expansion, const char** error, asm_macro** info) {
  const char* s = line;
  if (!is_name_beginner(*s) && !(macro_mri && *s == '.')) return 0;
  ++s;
  while (is_part_of_name(*s)) ++s;
  if (is_name_ender(*s)) ++s;
  std::string key(line, s);
  for (char& c : key) c = (char)tolower((unsigned char)c);
  auto* macro = static_cast<asm_macro*>(hash_find(macro_hash, key.c_str()));
  if (!macro) return 0;

  sb arguments;
  sb_new(&arguments);
  sb_add_buffer(&arguments, s, strcspn(s, "\n\r"));
  // Initialised only once a macro has been found: the caller must free the expansion when the
  // result is 1, even with an error, and must not touch it when it is 0.
  sb_new(expansion);
  *error = macro_expand(0, &arguments, macro, expansion);
  sb_kill(&arguments);
  if (!*error) ++macro_number;
  *info = macro;
  return 1;
}

const char* expand_irp(int irpc, size_t index, sb* line, sb* out, macro_line_reader get_line) {
  sb body;
  sb_new(&body);
  // As with macros, the block is read before the header is checked, so a missing parameter name
  // does not leave the body to be assembled.
  if (!buffer_and_nest(nullptr, "ENDR", &body, get_line)) {
    sb_kill(&body);
    return _("unexpected end of file in irp or irpc");
  }
  asm_formal* model = new_formal();
  index = get_token(skip_white(index, line), line, &model->name);
  if (model->name.len == 0) {
    del_formal(model);
    sb_kill(&body);
    return _("missing model parameter");
  }
  asm_hash_table* formal_hash = hash_new_sized(7);
  hash_insert(formal_hash, model->name.ptr, model);
  model->index = 1;
  const char* error = nullptr;
  index = skip_comma(index, line);
  // With no values the body is expanded once, with the parameter empty.
  if (index >= line->len) {
    error = macro_expand_body(&body, out, model, formal_hash, nullptr);
  } else {
    bool in_quotes = false;
    if (irpc && line->ptr[index] == '"') {
      in_quotes = true;
      ++index;
    }
    while (index < line->len) {
      if (!irpc) {
        index = get_any_string(index, line, &model->actual);
      } else {
        // A quote followed by nothing but blanks closes the list and yields no value. Any other
        // quote switches the state and is used as a character itself. For "a b" the body is
        // expanded three times, the blank included, as blanks are skipped only outside quotes.
        if (line->ptr[index] == '"') {
          size_t after = skip_white(index + 1, line);
          if (after >= line->len) break;
          in_quotes = !in_quotes;
        }
        reset(&model->actual);
        sb_add_char(&model->actual, line->ptr[index++]);
      }
      error = macro_expand_body(&body, out, model, formal_hash, nullptr);
      if (error) break;
      // A single comma is skipped, so an empty value in the middle gives a round of its own, while
      // a comma at the very end adds none.
      if (!irpc)
        index = skip_comma(index, line);
      else if (!in_quotes)
        index = skip_white(index, line);
    }
  }
  hash_die(formal_hash);
  del_formal(model);
  sb_kill(&body);
  return error;
}

// ---- Statement-reader side ----

size_t get_line_sb(sb* line, int) {
  // A newline just behind the read position means that a new line begins here, so the line
  // counters move before its text is taken.
  if (input_line_pointer[-1] == '\n') bump_line_counters();
  if (input_line_pointer >= buffer_limit) {
    buffer_limit = input_scrub_next_buffer(&input_line_pointer);
    if (!buffer_limit) return 0;
  }
  // A backslash before "@" never ends a statement here: no character of
  // this target's statement separators is "@".
  char* end = find_end_of_line(input_line_pointer, flag_mri);
  sb_add_buffer(line, input_line_pointer, (size_t)(end - input_line_pointer));
  input_line_pointer = end + 1;
  // The character that ended the statement; the NUL after the last
  // line of a buffer stands for a line end.
  return *end ? (unsigned char)*end : '\n';
}

size_t get_non_macro_line_sb(sb* line) { return get_line_sb(line, 0); }

size_t get_macro_line_sb(sb* line) { return get_line_sb(line, 1); }

int try_macro(char terminator, const char* line) {
  sb expansion;
  const char* error;
  asm_macro* macro;
  if (!check_macro(line, &expansion, &error, &macro)) return 0;
  if (error) as_bad("%s", error);
  *input_line_pointer++ = terminator;
  // The current position is handed over as the place to continue after the expansion. This happens
  // after an error too, with whatever text was produced.
  input_scrub_include_sb(&expansion, input_line_pointer, 1);
  sb_kill(&expansion);
  buffer_limit = input_scrub_next_buffer(&input_line_pointer);
  return 1;
}

// Copies the rest of the statement and leaves the read position at its end.
static void copy_rest_of_statement(sb* to) {
  char* end = find_end_of_line(input_line_pointer, 0);
  sb_new(to);
  sb_add_buffer(to, input_line_pointer, (size_t)(end - input_line_pointer));
  // Stops on the terminator without passing it, so the first line a block reader gets is the empty
  // rest of this statement.
  input_line_pointer = end;
}

void s_macro(int) {
  unsigned line;
  // Taken before the block is read, since reading it moves the current line on to the end of the
  // definition.
  const char* file = as_where(&line);
  sb text, label;
  copy_rest_of_statement(&text);
  sb_new(&label);
  if (line_label) sb_add_string(&label, S_GET_NAME(line_label));
  const char* name = "";
  const char* error = define_macro(0, &text, &label, get_macro_line_sb, file, line, &name);
  if (error) {
    // `error` is the format itself here, with the macro's name as its argument.
    as_bad_where(file, line, error, name);
  } else {
    if (line_label) {
      // The label has served as the macro's name and marks no place in the output, so it is given
      // the value 0 in the absolute section.
      S_SET_SEGMENT(line_label, absolute_section);
      S_SET_VALUE(line_label, 0);
      symbol_set_frag(line_label, &zero_address_frag);
    }
    if (name[0] == '.' && po_entry_find(name + 1))
      as_warn_where(file, line, _("attempt to redefine pseudo-op `%s' ignored"), name);
  }
  sb_kill(&text);
  sb_kill(&label);
}

void s_mexit(int) {
  if (macro_nest) {
    cond_exit_macro(macro_nest);
    // Asks for the buffer after this one, which abandons the part of the expansion not yet read.
    buffer_limit = input_scrub_next_buffer(&input_line_pointer);
  } else {
    as_warn(_("ignoring macro exit outside a macro definition."));
  }
}

void s_purgem(int) {
  if (is_it_end_of_statement()) {
    demand_empty_rest_of_line();
    return;
  }
  do {
    SKIP_WHITESPACE();
    char* name;
    char c = get_symbol_name(&name);
    // The name is terminated in place until restore_line_pointer puts the overwritten character
    // back, so the purge has to come first.
    if (*name) delete_macro(name);
    c = restore_line_pointer(c);
    if (c == '"') ++input_line_pointer;
    SKIP_WHITESPACE();
  } while (*input_line_pointer++ == ',');
  // The loop test steps over the character it examines even when that is not a comma. Going back
  // lets the end-of-statement check see it.
  --input_line_pointer;
  demand_empty_rest_of_line();
}

void s_irp(int irpc) {
  unsigned line;
  const char* file = as_where(&line);
  sb text, out;
  copy_rest_of_statement(&text);
  sb_new(&out);
  const char* error = expand_irp(irpc, 0, &text, &out, get_non_macro_line_sb);
  if (error) as_bad_where(file, line, "%s", error);
  sb_kill(&text);
  input_scrub_include_sb(&out, input_line_pointer, 1);
  sb_kill(&out);
  buffer_limit = input_scrub_next_buffer(&input_line_pointer);
}

void s_rept(int) {
  offsetT count = get_absolute_expression();
  do_repeat((size_t)count, "REPT", "ENDR");
}

void do_repeat(size_t count, const char* start, const char* end) {
  // A negative count arrives as a huge unsigned value, and the cast back recovers its sign. The
  // count then becomes 0, and the block is still read so that its lines are passed over.
  if ((offsetT)count < 0) {
    as_bad(_("negative count for %s - ignored"), start);
    count = 0;
  }
  sb one;
  sb_new(&one);
  if (!buffer_and_nest(start, end, &one, get_non_macro_line_sb)) {
    as_bad(_("%s without %s"), start, end);
    sb_kill(&one);
    return;
  }
  // Dividing avoids the overflow that multiplying first could cause. Past this test count *
  // one.len is at most LONG_MAX, so the products below are exact.
  if (one.len && count > (size_t)LONG_MAX / one.len) as_fatal(_("string buffer overflow"));
  if (count * one.len >= input_expansion_room()) input_expansion_too_large();
  sb many;
  sb_new(&many);
  // The whole expansion is made room for first, so that a count too large
  // to hold fails at once instead of after growing step by step.
  sb_check(&many, count * one.len);
  // An empty block adds nothing however often it is repeated, so a very large count does not loop
  // for no result.
  if (one.len != 0)
    for (size_t i = 0; i < count; ++i) add_sb(&many, &one);
  sb_kill(&one);
  input_scrub_include_sb(&many, input_line_pointer, 1);
  sb_kill(&many);
  buffer_limit = input_scrub_next_buffer(&input_line_pointer);
}

void s_altmacro(int on) {
  demand_empty_rest_of_line();
  macro_set_alternate(on);
}
