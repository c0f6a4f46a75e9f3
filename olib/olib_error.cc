// Error codes, the replaceable error handler and assertions.
//
// Library functions fail by returning false, null or -1 and leave the reason
// in one global code. Messages that name an object or a section go through
// the error handler, whose default prints "PROGRAM: " (or "OLIB: ") and the
// formatted text on standard error. Its format language is printf's plus
// "%pA" (a section, with its group name for ELF group members and its COMDAT
// name for COFF ones) and "%pB" (an object, "archive(member)" for members),
// and positional arguments "%N$".
// The arguments are fetched in a first pass that types every slot, so that
// positional directives can refer to them in any order.
#include <libintl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "olib/olib.h"
#include "support/demangle.h"
#include "support/xmalloc.h"

// Looks the text up in the "olib" message domain rather than the program's default one, so library
// messages are translated independently of the host program.
#define _(text) dgettext("olib", text)

const char olib_version_string[] = "(Orvyn Tessik) 2.35.2";

olib_error_type olib_error = olib_error_no_error;
// A borrowed pointer: olib_errmsg reads the filename through it later, so the object has to
// outlive any query for the message.
olib *input_olib = nullptr;
olib_error_type input_error = olib_error_no_error;
olib_error_handler_type _olib_error_internal = error_handler_internal;
olib_assert_handler_type _olib_assert_handler = _olib_default_assert_handler;
const char *_olib_error_program_name = nullptr;

namespace {
// Indexed directly by olib_error_type, so the entries must stay in the order of the enumeration.
// The "error reading" entry is a format taking a file name and an inner message, and the final
// entry is the fallback for codes out of range.
const char *const olib_errmsgs[] = {
    "no error",
    "system call error",
    "invalid olib target",
    "file in wrong format",
    "archive object file in wrong format",
    "invalid operation",
    "memory exhausted",
    "no symbols",
    "archive has no index; run ranlib to add one",
    "no more archived files",
    "malformed archive",
    "DSO missing from command line",
    "file format not recognized",
    "file format is ambiguous",
    "section has no contents",
    "nonrepresentable section on output",
    "symbol needs debug section which does not exist",
    "bad value",
    "file truncated",
    "file too big",
    "sorry, cannot handle this file",
    "error reading %s: %s",
    "#<invalid error code>",
};
}  // namespace

olib_error_type olib_get_error(void) { return olib_error; }

void olib_set_error(olib_error_type code) {
  olib_error = code;
  // The on-input code needs an object and an inner code to be reported, which only
  // olib_set_input_error records, so setting it here ends the program. Codes above it are refused
  // too.
  if (code >= olib_error_on_input) _olib_abort("olib", __LINE__, "olib_set_error");
}

void olib_set_input_error(olib *input, olib_error_type code) {
  olib_error = olib_error_on_input;
  input_olib = input;
  input_error = code;
  // The inner code must be an ordinary one. An on-input code nested here would make olib_errmsg
  // call itself with the same value without end.
  if (code >= olib_error_on_input) _olib_abort("olib", __LINE__, "olib_set_input_error");
}

// Callers must not free the result: depending on the code it is table text, a system message or a
// composed string that is kept.
const char *olib_errmsg(olib_error_type code) {
  if (code == olib_error_on_input) {
    // Recursion goes one level deep, because olib_set_input_error refuses an inner code that is
    // itself on-input.
    const char *inner = olib_errmsg(input_error);
    const char *name = input_olib != nullptr && input_olib->filename != nullptr ? input_olib->filename : "";
    char *text = nullptr;
    // The text is kept: callers print it long after this returns.
    if (asprintf(&text, _(olib_errmsgs[olib_error_on_input]), name, inner) < 0) return inner;
    return text;
  }
  // The text comes from errno as it is now, not as it was when the error was set, so a call made
  // in between can change the message.
  if (code == olib_error_system_call) return xstrerror(errno);
  if (code > olib_error_invalid_error_code) code = olib_error_invalid_error_code;
  return _(olib_errmsgs[code]);
}

void olib_perror(const char *message) {
  // Flushing standard output first keeps earlier normal output ahead of the message when both
  // streams go to the same place.
  std::fflush(stdout);
  if (message == nullptr || *message == '\0')
    std::fprintf(stderr, "%s\n", olib_errmsg(olib_get_error()));
  else
    std::fprintf(stderr, "%s: %s\n", message, olib_errmsg(olib_get_error()));
  std::fflush(stderr);
}

// ---------------------------------------------------------------------------
// The default error handler.

namespace {

enum class arg_type { none, int_, long_, long_long, double_, long_double, ptr };

// Positions are a single digit, 1 to 9, so nine slots cover every position that can be written.
constexpr int max_args = 9;

// One fetched argument. The type says which union member is live; print_directive uses it to pass
// fprintf a value of the matching C type.
struct arg_value {
  arg_type type = arg_type::none;
  union {
    int i;
    long l;
    long long ll;
    double d;
    long double ld;
    void *p;
  };
  arg_value() : p(nullptr) {}
};

// One parsed directive: the text between '%' and the conversion, without
// any position, and the slots it reads.
struct directive {
  std::string flags;
  std::string width;      // digits, or empty
  int width_slot = -1;    // slot of a '*' width
  // Kept apart from the digits because "%.f" (precision zero) and "%f" (default precision) both
  // leave the precision text empty.
  bool has_precision = false;
  std::string precision;  // digits, or empty
  int precision_slot = -1;
  std::string length;
  char conversion = 0;
  char extension = 0;  // 'A' or 'B' after 'p'
  // Slot of the value itself, counted from 0: "%2$s" gives 1.
  int slot = -1;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads an optional "N$" position at *p; returns the slot or -1.
int read_position(const char *&p, const char *function) {
  // Both characters are needed to recognise a position. In "%5d" the 5 is not followed by '$', so
  // nothing is consumed and it is later read as a width.
  if (*p >= '1' && *p <= '9' && p[1] == '$') {
    const int slot = *p - '1';
    p += 2;
    if (slot >= max_args) _olib_abort("olib", __LINE__, function);
    return slot;
  }
  return -1;
}

// Picks the slot for one argument: the explicit position if there is one, otherwise the running
// count.
int take_slot(int position, int &counter, const char *function) {
  const int slot = position >= 0 ? position : counter;
  // Advances for positional arguments as well, because print_message uses the final count as the
  // number of arguments to fetch. For "%2$s %1$d" it ends at 2.
  counter++;
  if (slot >= max_args) _olib_abort("olib", __LINE__, function);
  return slot;
}

// Parses the directive that starts after a '%' (not "%%"); advances p past it.
directive parse_directive(const char *&p, int &counter, arg_type (&types)[max_args], const char *function) {
  directive d;
  // The position comes before the flags, but the value's slot is only taken at the end. A '*'
  // width or precision is passed before the value, so "%*d" must give slot 0 to the width and slot
  // 1 to the number.
  const int position = read_position(p, function);
  while (*p != '\0' && std::strchr("-+ #0'I", *p) != nullptr) d.flags += *p++;
  if (*p == '*') {
    p++;
    const int wpos = read_position(p, function);
    d.width_slot = take_slot(wpos, counter, function);
    types[d.width_slot] = arg_type::int_;
  } else {
    while (is_digit(*p)) d.width += *p++;
  }
  if (*p == '.') {
    p++;
    d.has_precision = true;
    if (*p == '*') {
      p++;
      const int ppos = read_position(p, function);
      d.precision_slot = take_slot(ppos, counter, function);
      types[d.precision_slot] = arg_type::int_;
    } else {
      while (is_digit(*p)) d.precision += *p++;
    }
  }
  // Short integers are passed through varargs as int, so 'h' keeps the int type whatever its
  // count. For integers, one 'l' selects long and two select long long.
  bool is_short = false;
  int wide = 0;
  while (*p == 'h' || *p == 'l' || *p == 'L') {
    if (*p == 'h') is_short = true;
    if (*p == 'l') wide++;
    if (*p == 'L') wide = 2;
    d.length += *p++;
  }
  d.conversion = *p;
  arg_type type;
  switch (*p) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'c':
      type = (is_short || wide == 0) ? arg_type::int_ : wide == 1 ? arg_type::long_ : arg_type::long_long;
      break;
    case 'f': case 'e': case 'E': case 'g': case 'G':
      type = wide == 0 ? arg_type::double_ : arg_type::long_double;
      break;
    case 's':
      type = arg_type::ptr;
      break;
    case 'p':
      type = arg_type::ptr;
      // The letter after "%p" is always taken as the extension when it is A or B, so a plain
      // pointer cannot be directly followed by either letter as literal text.
      if (p[1] == 'A' || p[1] == 'B') d.extension = *++p;
      break;
    default:
      // Reached for any other conversion, including 'n', for length letters the loop above does
      // not know, such as 'z', and for a '%' at the very end of the format.
      _olib_abort("olib", __LINE__, "_olib_doprnt_scan");
  }
  p++;
  d.slot = take_slot(position, counter, "_olib_doprnt_scan");
  // If several directives name the same slot, the last one parsed decides its type, so they should
  // all agree.
  types[d.slot] = type;
  return d;
}

void print_section(FILE *stream, const olib_section *sec) {
  if (sec == nullptr) _olib_abort("olib", __LINE__, "_olib_doprnt");
  const olib *owner = sec->owner;
  // Sections that are themselves groups are printed by plain name. The lookup goes through a
  // pointer that may be null, in which case the name also stays plain.
  if (owner != nullptr && owner->target != nullptr && owner->target->flavour == olib_target_elf_flavour &&
      (sec->flags & SEC_GROUP) == 0 && _olib_elf_section_group_name != nullptr) {
    if (const char *group = _olib_elf_section_group_name(sec)) {
      std::fprintf(stream, "%s[%s]", sec->name, group);
      return;
    }
  }
  // A COFF section of a COMDAT group: the name the reader recorded for it.
  if (owner != nullptr && owner->target != nullptr && owner->target->flavour == olib_target_coff_flavour) {
    if (const char *comdat = owner->target->group_name(const_cast<olib *>(owner), sec)) {
      std::fprintf(stream, "%s[%s]", sec->name, comdat);
      return;
    }
  }
  std::fputs(sec->name, stream);
}

void print_object(FILE *stream, const olib *obj) {
  if (obj == nullptr) _olib_abort("olib", __LINE__, "_olib_doprnt");
  const olib *parent = obj->parent_archive;
  // Members of a thin archive are printed by their own filename alone; other members appear as
  // "archive(member)".
  if (parent != nullptr && !parent->is_thin_archive)
    std::fprintf(stream, "%s(%s)", parent->filename ? parent->filename : "", obj->filename ? obj->filename : "");
  else
    std::fputs(obj->filename ? obj->filename : "", stream);
}

int star_value(const arg_value *args, int slot) {
  const int v = args[slot].i;
  return v < 0 ? -v : v;
}

// Prints one argument by rebuilding a standard directive and handing it to fprintf. The position
// is gone and '*' is replaced by its value: "%2$*1$d" with a width of 6 becomes "%6d". The A and B
// extensions are handled first and ignore flags, width and precision.
void print_directive(FILE *stream, const directive &d, const arg_value *args) {
  const arg_value &a = args[d.slot];
  if (d.conversion == 'p' && d.extension == 'A') return print_section(stream, static_cast<olib_section *>(a.p));
  if (d.conversion == 'p' && d.extension == 'B') return print_object(stream, static_cast<olib *>(a.p));
  std::string fmt = "%" + d.flags;
  fmt += d.width_slot >= 0 ? std::to_string(star_value(args, d.width_slot)) : d.width;
  if (d.has_precision) {
    fmt += '.';
    fmt += d.precision_slot >= 0 ? std::to_string(star_value(args, d.precision_slot)) : d.precision;
  }
  fmt += d.length;
  fmt += d.conversion;
  // The switch is on the type used for fetching, since reading another union member or passing
  // another type to fprintf would be undefined.
  switch (a.type) {
    case arg_type::int_: std::fprintf(stream, fmt.c_str(), a.i); break;
    case arg_type::long_: std::fprintf(stream, fmt.c_str(), a.l); break;
    case arg_type::long_long: std::fprintf(stream, fmt.c_str(), a.ll); break;
    case arg_type::double_: std::fprintf(stream, fmt.c_str(), a.d); break;
    case arg_type::long_double: std::fprintf(stream, fmt.c_str(), a.ld); break;
    case arg_type::ptr: std::fprintf(stream, fmt.c_str(), a.p); break;
    case arg_type::none: break;
  }
}

}  // namespace

namespace {

// The message of FORMAT and its arguments, without prefix or newline.
void print_message(FILE *stream, const char *format, va_list ap) {
  // Pass 1: type every argument slot.
  arg_type types[max_args] = {};
  // The first pass only fills types and counts slots. Nothing is fetched yet, because va_arg has
  // to walk the arguments in order with the right type for each, and "%2$s %1$d" names the second
  // one first.
  int counter = 0;
  for (const char *p = format; *p != '\0';) {
    if (*p != '%') {
      p++;
      continue;
    }
    p++;
    if (*p == '%') {
      p++;
      continue;
    }
    parse_directive(p, counter, types, "_olib_doprnt_scan");
  }
  // Fetch the arguments in slot order.
  arg_value args[max_args];
  for (int slot = 0; slot < counter; slot++) {
    args[slot].type = types[slot];
    switch (types[slot]) {
      case arg_type::int_: args[slot].i = va_arg(ap, int); break;
      case arg_type::long_: args[slot].l = va_arg(ap, long); break;
      case arg_type::long_long: args[slot].ll = va_arg(ap, long long); break;
      case arg_type::double_: args[slot].d = va_arg(ap, double); break;
      case arg_type::long_double: args[slot].ld = va_arg(ap, long double); break;
      case arg_type::ptr: args[slot].p = va_arg(ap, void *); break;
      // A gap in the positions ends here: "%2$s" alone counts one slot but types only the second,
      // so the type of slot 0 is unknown and nothing after it can be fetched.
      case arg_type::none: _olib_abort("olib", __LINE__, "error_handler_internal");
    }
  }

  // Pass 2: print, rebuilding each directive without its position.
  int print_counter = 0;
  // The second pass parses again only to get the directives; their types were already stored with
  // the arguments, so these are discarded. Its own counter starts from 0 so that unpositioned
  // directives get the same slots as before.
  arg_type ignored[max_args] = {};
  for (const char *p = format; *p != '\0' && !std::ferror(stream);) {
    if (*p != '%') {
      const char *next = std::strchr(p, '%');
      const size_t n = next ? static_cast<size_t>(next - p) : std::strlen(p);
      std::fwrite(p, 1, n, stream);
      p += n;
      continue;
    }
    p++;
    if (*p == '%') {
      std::fputc('%', stream);
      p++;
      continue;
    }
    const directive d = parse_directive(p, print_counter, ignored, "_olib_doprnt");
    print_directive(stream, d, args);
  }
}

}  // namespace

void error_handler_internal(const char *format, va_list ap) {
  // The text is composed before anything is printed (a bad format aborts
  // first), then written after the program name.
  va_list copy;
  // Composing the text consumes a va_list, and the fallback below needs the arguments again from
  // the start, so the first attempt works on a copy.
  va_copy(copy, ap);
  char *text = olib_format_error_message(format, copy);
  va_end(copy);
  std::fflush(stdout);
  if (_olib_error_program_name != nullptr)
    std::fprintf(stderr, "%s: ", _olib_error_program_name);
  else
    std::fprintf(stderr, "OLIB: ");
  // Without a composed text, for example when memory is short, the message is formatted straight
  // to standard error instead.
  if (text != nullptr)
    std::fputs(text, stderr);
  else
    print_message(stderr, format, ap);
  std::free(text);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Returns the message in a malloc'd buffer the caller must free, or null if the stream could not
// be opened or closed. The caller's va_list is used up.
char *olib_format_error_message(const char *format, va_list ap) {
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  if (stream == nullptr) return nullptr;
  print_message(stream, format, ap);
  // The buffer pointer and its contents are only final once the stream is closed, so text must not
  // be read before this.
  if (std::fclose(stream) != 0) {
    std::free(text);
    return nullptr;
  }
  return text;
}

void _olib_error_handler(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  // Goes through the replaceable pointer, so an installed handler receives the raw format and must
  // understand "%pA", "%pB" and positions itself; it can call olib_format_error_message for that.
  _olib_error_internal(format, ap);
  va_end(ap);
}

// Returns the handler that was in place, so a caller can install its own for a while and then put
// the old one back.
olib_error_handler_type olib_set_error_handler(olib_error_handler_type handler) {
  olib_error_handler_type previous = _olib_error_internal;
  _olib_error_internal = handler;
  return previous;
}

// Only the pointer is stored, so the string must stay valid for as long as errors may be reported.
// Null brings back the "OLIB: " prefix.
void olib_set_error_program_name(const char *name) { _olib_error_program_name = name; }

olib_assert_handler_type olib_set_assert_handler(olib_assert_handler_type handler) {
  olib_assert_handler_type previous = _olib_assert_handler;
  _olib_assert_handler = handler;
  return previous;
}

void _olib_default_assert_handler(const char *format, const char *version, const char *file, int line) {
  // The format given to an assert handler takes exactly the version, file and line, in that order,
  // so it can be passed on unchanged.
  _olib_error_handler(format, version, file, line);
}

// Reports and returns: unless the installed handler ends the program, execution continues after a
// failed assertion.
void olib_assert(const char *file, int line) {
  _olib_assert_handler(_("OLIB %s assertion fail %s:%d"), olib_version_string, file, line);
}

// Reports through the current error handler and ends the process. The parsing code above relies on
// it not returning, for instance where a conversion has no type.
void _olib_abort(const char *file, int line, const char *function) {
  if (function != nullptr)
    _olib_error_handler(_("OLIB %s internal error, aborting at %s:%d in %s\n"), olib_version_string, file, line,
                        function);
  else
    _olib_error_handler(_("OLIB %s internal error, aborting at %s:%d\n"), olib_version_string, file, line);
  _olib_error_handler(_("Please report this bug.\n"));
  std::fflush(stderr);
  // _exit runs no atexit handlers and flushes no stdio buffers, which is why standard error is
  // flushed just before.
  _exit(1);
}

// ---------------------------------------------------------------------------
// Demangling.

char *olib_demangle(olib *obj, const char *name, int options) {
  bool skipped_lead = false;
  // The test for an empty name matters when the target's leading character is 0: it would match
  // the terminator and step past the end of the string.
  if (obj != nullptr && *name != '\0' && obj->target != nullptr && name[0] == obj->target->symbol_leading_char) {
    name++;
    skipped_lead = true;
  }
  // Leading dots and dollar signs and everything from the first '@' are set aside, since the
  // demangler should see only the mangled part. For "._Z3foov@@V1" it gets "_Z3foov", and the dot
  // and "@@V1" are put back around the result.
  const char *rest = name;
  while (*rest == '.' || *rest == '$') rest++;
  const char *at = std::strchr(rest, '@');
  // An allocation that fails gives null, as a failed demangling does.
  try {
    const std::string prefix(name, rest);
    const std::string core = at ? std::string(rest, at) : std::string(rest);
    const std::string suffix = at ? std::string(at) : std::string();
    std::unique_ptr<char, decltype(&std::free)> demangled(cplus_demangle(core.c_str(), options), std::free);
    // When demangling fails after a leading character was dropped, the caller still gets the
    // shortened name, with its dots and '@' suffix intact. Null here means the name is unchanged.
    if (demangled == nullptr) return skipped_lead ? strdup(name) : nullptr;
    // With nothing to put back, the demangler's own buffer is handed to the caller, which avoids a
    // copy.
    if (prefix.empty() && suffix.empty()) return demangled.release();
    const std::string whole = prefix + demangled.get() + suffix;
    return strdup(whole.c_str());
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}
