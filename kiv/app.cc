// Input scrubber, a character-level state machine between the input files
// and the statement reader (see app.h).  It works incrementally: each call
// fills the caller's buffer and keeps its state, so a string or comment may
// span any number of input blocks.  Output that does not fit is kept in a
// small pending queue and handed out by the next call, which makes the total
// output independent of the size of the caller's blocks.
#include "kiv/app.h"

#include <cstring>
#include <string>

#include "kiv/as.h"

namespace {

enum lex_class : unsigned char {
  lex_other = 0,
  lex_symbol = 1,
  lex_white = 2,
  lex_separator = 3,
  lex_comment = 4,
  lex_line_comment = 5,
  lex_two_char_comment = 6,
  lex_string_quote = 8,
  lex_colon = 9,
  lex_newline = 10,
  lex_one_char_quote = 11,
};

constexpr size_t input_block = 32768;
constexpr int end_of_input = -1;

unsigned char lex[256];

struct scrubber_state {
  int state = 0;
  int old_state = 0;
  std::string out_string;
  int add_newlines = 0;
  int quotechar = 0;
  // Characters pushed back, read before the unread input (last pushed first).
  std::string pushed_back;
  // Scrubbed text that did not fit in the caller's buffer yet.
  std::string pending;
  size_t pending_start = 0;
};

scrubber_state current;
char input_buffer[input_block];
const char* input_next = input_buffer;
const char* input_end = input_buffer;
scrub_get_function current_get;

int get_char() {
  if (!current.pushed_back.empty()) {
    int c = (unsigned char)current.pushed_back.back();
    current.pushed_back.pop_back();
    return c;
  }
  if (input_next == input_end) {
    size_t n = current_get ? current_get(input_buffer, input_block) : 0;
    if (n == 0) return end_of_input;
    input_next = input_buffer;
    input_end = input_buffer + n;
  }
  return (unsigned char)*input_next++;
}

// A character just read from the block goes back by stepping back over it
// (what follows it is the unread input either way); others queue.
void unget_char(int c) {
  if (c == end_of_input) return;
  if (current.pushed_back.empty() && input_next > input_buffer && input_next[-1] == (char)c)
    --input_next;
  else
    current.pushed_back.push_back((char)c);
}

// The caller's buffer while do_scrub_chars runs the machine, which it does
// only when nothing is pending: output goes straight there until it is
// full, and only the rest queues.
char* out_next;
char* out_limit;

void put_char(int c) {
  if (out_next < out_limit)
    *out_next++ = (char)c;
  else
    current.pending.push_back((char)c);
}

unsigned char class_of(int c) { return c == end_of_input ? (unsigned char)lex_other : lex[c]; }

bool is_digit(int c) { return c >= '0' && c <= '9'; }

void handle_char(int ch);
void handle_other(int ch);
void build_run_kinds();

// Two loops every line runs (white space between fields, the rest of a
// comment) scan the input block directly instead of a character at a time.

// Reads past white space; returns the first other character or the end.
int get_non_white_char() {
  for (;;) {
    if (current.pushed_back.empty()) {
      // Compilers pad operands to a comment column with long runs of blanks.
      const uint64_t blanks = 0x2020202020202020ull;
      uint64_t word;
      while (input_end - input_next >= 8 && (memcpy(&word, input_next, 8), word == blanks))
        input_next += 8;
      while (input_next < input_end && lex[(unsigned char)*input_next] == lex_white) ++input_next;
    }
    int c = get_char();
    if (c == end_of_input || class_of(c) != lex_white) return c;
  }
}

// Reads up to and including the next newline; returns it or the end.
int skip_to_newline() {
  for (;;) {
    if (current.pushed_back.empty()) {
      const void* newline = memchr(input_next, '\n', size_t(input_end - input_next));
      if (newline) {
        input_next = static_cast<const char*>(newline) + 1;
        return '\n';
      }
      input_next = input_end;
    }
    int c = get_char();
    if (c == end_of_input || c == '\n') return c;
  }
}

void handle_white(int) {
  int next = get_non_white_char();
  if (next == end_of_input) return;
  int& state = current.state;
  if (state == 0) {
    state = 1;
    unget_char(next);
    put_char(' ');
  } else if (class_of(next) == lex_comment || next == '/' || class_of(next) == lex_separator) {
    handle_char(next);
  } else if ((state == 2 || state == 11) && next == ':') {
    state = 1;
    put_char(':');
  } else if (state == 1 || state == 3) {
    unget_char(next);
  } else if (state == 2) {
    state = 3;
    put_char(' ');
    unget_char(next);
  } else if (state == 9 || state == 10) {
    state = 10;
    unget_char(next);
  } else if (state == 11) {
    state = 3;
    unget_char(next);
    put_char(' ');
  } else {
    as_fatal(_("Case value %ld unexpected at line %d of file \"%s\"\n"), (long)state, __LINE__,
             __FILE__);
  }
}

void handle_one_char_quote(int ch) {
  int& state = current.state;
  if (state == 10) {
    unget_char(ch);
    state = 3;
    put_char(' ');
    return;
  }
  int c = get_char();
  if (c == end_of_input) {
    as_warn(_("end of file after a one-character quote; \\0 inserted"));
    c = 0;
  } else if (c == '\\') {
    c = get_char();
    switch (c) {
      case end_of_input:
        as_warn(_("end of file in escape character"));
        c = '\\';
        break;
      case 'b': c = 8; break;
      case 'f': c = 12; break;
      case 'n': c = 10; break;
      case 'r': c = 13; break;
      case 't': c = 9; break;
      default: break;
    }
  }
  char out_buf[20];
  snprintf(out_buf, sizeof out_buf, "%d", c);
  int closing = get_char();
  if (closing != '\'') unget_char(closing);
  if (out_buf[1] == 0) {
    put_char(out_buf[0]);
  } else {
    current.old_state = state == 9 ? 3 : state;
    state = -1;
    current.out_string = out_buf;
  }
}

void handle_line_comment(int ch) {
  int& state = current.state;
  if (state != 0 && state != 1) {
    // Not a comment here: an ordinary character.
    handle_other(ch);
    return;
  }
  int next = get_non_white_char();
  if (next == end_of_input) {
    as_warn(_("end of file in comment; newline inserted"));
    put_char('\n');
    state = 0;
    return;
  }
  if (state == 0 && is_digit(next)) {
    unget_char(next);
    current.old_state = 4;
    state = -1;
    current.out_string = "\t.linefile ";
    return;
  }
  if (next != '\n') next = skip_to_newline();
  if (next == end_of_input) {
    as_warn(_("end of file in comment; newline inserted"));
    put_char('\n');
  } else {
    unget_char('\n');
  }
  state = 0;
}

void handle_slash(int ch) {
  int& state = current.state;
  int next = get_char();
  if (next == '*') {
    int previous = 0;
    for (;;) {
      int c = get_char();
      if (c == end_of_input) {
        as_warn(_("end of file in multiline comment"));
        break;
      }
      if (c == '\n') ++current.add_newlines;
      if (previous == '*' && c == '/') break;
      previous = c;
    }
    // The comment counts as one blank.
    unget_char(' ');
    return;
  }
  if (next == '/') {
    int c = skip_to_newline();
    if (c == end_of_input) as_warn("end of file in comment; newline inserted");
    state = 0;
    put_char('\n');
    return;
  }
  unget_char(next);
  if (state == 9 || state == 10) state = 3;
  put_char(ch);
}

void handle_other(int ch) {
  int& state = current.state;
  if (state == 0)
    state = 11;
  else if (state == 1)
    state = 2;
  else if (state == 9) {
    if (class_of(ch) != lex_symbol) state = 3;
  } else if (state == 10) {
    if (ch == '\\') put_char(' ');
    state = 3;
  }
  put_char(ch);
}

void handle_char(int ch) {
  int& state = current.state;
  switch (class_of(ch)) {
    case lex_newline:
      if (current.add_newlines) {
        --current.add_newlines;
        unget_char(ch);
      }
      state = 0;
      put_char('\n');
      return;
    case lex_separator:
      state = 0;
      put_char(ch);
      return;
    case lex_white:
      handle_white(ch);
      return;
    case lex_colon:
      if (state == 9 || state == 10)
        state = 3;
      else if (state != 3)
        state = 1;
      put_char(ch);
      return;
    case lex_string_quote:
      current.quotechar = ch;
      if (state == 10) {
        put_char(' ');
        current.old_state = 3;
      } else if (state == 9) {
        current.old_state = 3;
      } else {
        current.old_state = state;
      }
      state = 5;
      put_char(ch);
      return;
    case lex_one_char_quote:
      handle_one_char_quote(ch);
      return;
    case lex_line_comment:
      handle_line_comment(ch);
      return;
    case lex_two_char_comment:
      handle_slash(ch);
      return;
    case lex_symbol:
      if (state == 10) {
        unget_char(ch);
        state = 3;
        put_char(' ');
        return;
      }
      if (state == 3) state = 9;
      handle_other(ch);
      return;
    default:
      handle_other(ch);
      return;
  }
}

// Runs the machine until it has produced some output or the input ends.
// Returns false at the end of the input.
bool step() {
  int& state = current.state;
  switch (state) {
    case -1:
      for (char c : current.out_string) put_char((unsigned char)c);
      current.out_string.clear();
      state = current.old_state;
      current.old_state = 3;
      return true;
    case 4: {
      int ch = get_char();
      if (ch == end_of_input) {
        state = 0;
        return false;
      }
      if (is_digit(ch)) {
        put_char(ch);
        return true;
      }
      while (ch != end_of_input && class_of(ch) == lex_white) ch = get_char();
      if (ch == '"') {
        current.quotechar = ch;
        state = 5;
        current.old_state = 3;
        put_char(ch);
        return true;
      }
      while (ch != end_of_input && ch != '\n') ch = get_char();
      // A marker cut off by the end of input ends without inventing a newline.
      state = 0;
      if (ch == end_of_input) return false;
      put_char('\n');
      return true;
    }
    case 5:
      for (;;) {
        int ch = get_char();
        if (ch == end_of_input) {
          as_warn(_("end of file in string; '%c' inserted"), current.quotechar);
          state = current.old_state;
          put_char(current.quotechar);
          unget_char('\n');
          return true;
        }
        put_char(ch);
        if (ch == current.quotechar) {
          state = current.old_state;
          return true;
        }
        if (ch == '\\') {
          state = 6;
          return true;
        }
        if (ch == '\n') return true;
      }
    case 6: {
      state = 5;
      int ch = get_char();
      if (ch == '\n') {
        put_char('\\');
        unget_char('n');
        ++current.add_newlines;
      } else if (ch == end_of_input) {
        as_warn(_("end of file in string; '%c' inserted"), current.quotechar);
        put_char(current.quotechar);
        state = current.old_state;
      } else {
        put_char(ch);
      }
      return true;
    }
    default: {
      int ch = get_char();
      if (ch == end_of_input) {
        if (state != 0) {
          as_warn(_("end of file not at end of a line; newline inserted"));
          put_char('\n');
          state = 0;
        }
        return false;
      }
      handle_char(ch);
      return true;
    }
  }
}

}  // namespace

struct app_save {
  scrubber_state state;
  std::string unread;
};

void do_scrub_begin(int) {
  memset(lex, lex_other, sizeof lex);
  lex[(unsigned char)' '] = lex[(unsigned char)'\t'] = lex[(unsigned char)'\r'] = lex_white;
  lex[(unsigned char)'\n'] = lex_newline;
  lex[(unsigned char)':'] = lex_colon;
  lex[(unsigned char)'"'] = lex_string_quote;
  lex[(unsigned char)'\''] = lex_one_char_quote;
  for (const char* p = "$._ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"; *p;
       ++p)
    lex[(unsigned char)*p] = lex_symbol;
  for (int c = 128; c < 256; ++c) lex[c] = lex_symbol;
  lex[(unsigned char)'#'] = lex_line_comment;
  lex[(unsigned char)';'] = lex_separator;
  if (lex[(unsigned char)'/'] == lex_other) lex[(unsigned char)'/'] = lex_two_char_comment;
  build_run_kinds();
}

namespace {

// Characters a run of a word or of the operands may hold: 1 for symbol
// components, 2 for other punctuation ('#' among them: it starts a comment
// only at the start of a line).  A backslash is left to the machine.
unsigned char run_kind[256];

void build_run_kinds() {
  for (int c = 0; c < 256; ++c)
    run_kind[c] = lex[c] == lex_symbol ? 1 : lex[c] == lex_other ? 2 : 0;
  run_kind[(unsigned char)'\\'] = 0;
  if (lex[(unsigned char)'#'] == lex_line_comment) run_kind[(unsigned char)'#'] = 2;
}

// The machine's common paths, run straight over the input block: names,
// numbers and punctuation, blanks between them, newlines, colons,
// separators, "//" comments and the inside of strings.  Every transition is
// the one handle_char and step make for the same character in the same
// state; anything else (a character constant, a block comment, a '#' at the
// start of a line, a backslash outside a string, a pending newline, blanks
// or a comment that reach the end of the block) stops the loop, and the
// machine takes over at that character.  Returns the bytes written.
size_t scrub_fast(char* to, size_t room) {
  const char* p = input_next;
  const char* const end = input_end;
  char* out = to;
  char* const out_end = to + room;
  int state = current.state;
  // States -1 (a queued string) and 4 (a line marker's number) stay with
  // the machine.  Every transition below leads to one of the others, but
  // the end of a string, which goes back to the state before it.
  constexpr unsigned handled_states = 0xe6f;  // 0-3, 5, 6, 9-11
  auto handled = [](int s) { return (unsigned)s < 12 && ((handled_states >> s) & 1); };
  if (!handled(state)) return 0;
  while (p < end && out_end - out >= 2) {
    unsigned char c = (unsigned char)*p;
    if ((unsigned)(state - 5) <= 1) {
      if (state == 6) {
        if (c == '\n') break;
        state = 5;
        *out++ = (char)c;
        ++p;
        continue;
      }
      // Inside a string: up to the closing quote, a backslash or a newline.
      const char quote = (char)current.quotechar;
      while (p < end && out < out_end && *p != quote && *p != '\\' && *p != '\n')
        *out++ = *p++;
      if (p == end || out == out_end) break;
      if (*p == quote) state = current.old_state;
      else if (*p == '\\') state = 6;
      *out++ = *p++;
      if (!handled(state)) break;
      continue;
    }
    unsigned char kind = run_kind[c];
    if (kind != 0 && !(c == '#' && state <= 1)) {
      switch (state) {
        case 0: state = 11; break;
        case 1: state = 2; break;
        case 10:
          if (kind == 1) *out++ = ' ';
          break;
        default: break;  // 2, 3, 9 and 11
      }
      // The rest of the run leaves a word's state as it is; in the
      // operands the last character decides between 9 and 3.
      size_t n = size_t(out_end - out);
      if (size_t(end - p) < n) n = size_t(end - p);
      const char* const limit = p + n;
      *out++ = (char)c;
      ++p;
      while (p < limit && run_kind[(unsigned char)*p] != 0) *out++ = *p++;
      if (state == 3 || state == 9 || state == 10)
        state = run_kind[(unsigned char)p[-1]] == 1 ? 9 : 3;
      continue;
    }
    switch (lex[c]) {
      case lex_white: {
        const char* q = p + 1;
        if (q < end && lex[(unsigned char)*q] == lex_white) {
          const uint64_t blanks = 0x2020202020202020ull;
          uint64_t word;
          while (end - q >= 8 && (memcpy(&word, q, 8), word == blanks)) q += 8;
          while (q < end && lex[(unsigned char)*q] == lex_white) ++q;
        }
        if (q == end) goto stop;
        unsigned char next = (unsigned char)*q;
        if (state == 0) {
          state = 1;
          *out++ = ' ';
        } else if (lex[next] == lex_comment || next == '/' || lex[next] == lex_separator) {
          // The blanks go; the character is taken in the same state.
        } else if ((state == 2 || state == 11) && next == ':') {
          state = 1;
          *out++ = ':';
          ++q;
        } else if (state == 1 || state == 3) {
        } else if (state == 2 || state == 11) {
          state = 3;
          *out++ = ' ';
        } else if (state == 9 || state == 10) {
          state = 10;
        } else {
          goto stop;
        }
        p = q;
        continue;
      }
      case lex_newline:
        if (current.add_newlines) goto stop;
        state = 0;
        break;
      case lex_separator:
        state = 0;
        break;
      case lex_colon:
        if (state == 9 || state == 10)
          state = 3;
        else if (state != 3)
          state = 1;
        break;
      case lex_string_quote:
        current.quotechar = c;
        if (state == 10) {
          *out++ = ' ';
          current.old_state = 3;
        } else {
          current.old_state = state == 9 ? 3 : state;
        }
        state = 5;
        break;
      case lex_two_char_comment: {
        if (end - p < 2 || p[1] == '*') goto stop;
        if (p[1] == '/') {
          const void* newline = memchr(p + 2, '\n', size_t(end - p - 2));
          if (!newline) goto stop;
          p = static_cast<const char*>(newline);
          c = '\n';
          state = 0;
        } else if (state == 9 || state == 10) {
          state = 3;
        }
        break;
      }
      default:
        goto stop;
    }
    *out++ = (char)c;
    ++p;
  }
stop:
  input_next = p;
  current.state = state;
  return size_t(out - to);
}

}  // namespace

size_t do_scrub_chars(scrub_get_function get, char* to, size_t size) {
  current_get = get;
  size_t written = 0;
  for (;;) {
    if (current.pending_start == current.pending.size() && current.pushed_back.empty()) {
      size_t n = scrub_fast(to + written, size - written);
      written += n;
      if (written == size) return written;
    }
    size_t available = current.pending.size() - current.pending_start;
    if (available > 0) {
      size_t n = available < size - written ? available : size - written;
      memcpy(to + written, current.pending.data() + current.pending_start, n);
      written += n;
      current.pending_start += n;
      if (current.pending_start == current.pending.size()) {
        current.pending.clear();
        current.pending_start = 0;
      }
      if (written == size) return written;
      continue;
    }
    out_next = to + written;
    out_limit = to + size;
    bool more = step();
    written = size_t(out_next - to);
    out_next = out_limit = nullptr;
    if (!more && current.pending.empty()) return written;
    if (written == size) return written;
  }
}

app_save* app_push() {
  auto* saved = new app_save;
  saved->state = current;
  saved->unread.assign(input_next, input_end);
  current = scrubber_state();
  input_next = input_end = input_buffer;
  return saved;
}

void app_pop(app_save* saved) {
  if (saved->unread.size() > input_block) as_abort(__FILE__, __LINE__, __func__);
  current = saved->state;
  memcpy(input_buffer, saved->unread.data(), saved->unread.size());
  input_next = input_buffer;
  input_end = input_buffer + saved->unread.size();
  delete saved;
}

const char* scrub_string;
const char* scrub_string_end;

size_t scrub_from_string(char* buffer, size_t size) {
  size_t available = (size_t)(scrub_string_end - scrub_string);
  if (size > available) size = available;
  memcpy(buffer, scrub_string, size);
  scrub_string += size;
  return size;
}
