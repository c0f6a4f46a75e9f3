// Input files and the input buffer stack (see input.h).  Buffers always end
// at a line boundary: the incomplete last line of a read is cut off with a NUL
// written over its first character (saved and put back later) and moved to
// the front of the buffer before the next block is read behind it.  Byte 0 of
// every buffer is a newline so that its first line is seen as a new line.
#include "kiv/input.h"

#include <cerrno>
#include <climits>

#include "kiv/app.h"
#include "kiv/as.h"
#include "kiv/cond.h"
#include "kiv/listing.h"
#include "kiv/read.h"
#include "kiv/sb.h"
#include "support/filenames.h"
#include "support/xmalloc.h"

// ---- File level ----

static constexpr size_t block_size = 32768;

// Null when no file is open or the current one has been read to its end, so the readers below
// treat null as end of input.
static FILE* f_in;
static const char* file_name;
// Nonzero sends each block through do_scrub_chars; the first line of a file can override the value
// passed to input_file_open.
static int preprocess;

struct saved_file {
  FILE* f_in;
  const char* file_name;
  int preprocess;
  app_save* app_state;
};

size_t input_file_buffer_size() { return block_size; }

void input_file_begin() { f_in = nullptr; }

void input_file_end() {}

// Clearing f_in hands the stream over to the record, so opening or closing the inner file cannot
// touch it. The scrubber's state is saved only when preprocess is set; input_file_pop tests the
// same saved flag.
static saved_file* input_file_push() {
  auto* saved = static_cast<saved_file*>(xmalloc(sizeof(saved_file)));
  saved->f_in = f_in;
  saved->file_name = file_name;
  saved->preprocess = preprocess;
  saved->app_state = preprocess ? app_push() : nullptr;
  f_in = nullptr;
  return saved;
}

static void input_file_pop(saved_file* saved) {
  // Must come before f_in is overwritten, or the inner level's stream would stay open.
  input_file_close();
  f_in = saved->f_in;
  file_name = saved->file_name;
  preprocess = saved->preprocess;
  if (preprocess) app_pop(saved->app_state);
  free(saved);
}

// An empty name selects standard input. After a failed open, a read error or an empty file, f_in
// is null, and the next request for a buffer reports the end of the file at once.
void input_file_open(const char* name, int pre) {
  preprocess = pre;
  if (!name) as_abort(__FILE__, __LINE__, __func__);
  if (*name == 0) {
    f_in = stdin;
    file_name = _("{standard input}");
  } else {
    f_in = fopen(name, "r");
    file_name = name;
  }
  if (!f_in) {
    as_bad(_("can't open %s for reading: %s"), name, xstrerror(errno));
    return;
  }
  check_read_not_side_file(fileno(f_in), file_name);
  int c = getc(f_in);
  if (ferror(f_in)) {
    as_bad(_("can't read from %s: %s"), name, xstrerror(errno));
    if (f_in != stdin) fclose(f_in);
    f_in = nullptr;
    return;
  }
  if (c == EOF) {
    if (f_in != stdin) fclose(f_in);
    f_in = nullptr;
    return;
  }
  // A first line of #NO_APP or #APP sets preprocess. For "#NO_APP" and a line feed, c is 'N', text
  // is "O_APP" plus the line feed, and text[5] is white, so preprocess becomes 0.
  if (c == '#') {
    c = getc(f_in);
    if (c == 'N' || c == 'A') {
      char text[80];
      size_t length = 0;
      bool newline = false;
      // Stops at 79 characters to leave room for the NUL in text[80].
      while (length < 79) {
        int d = getc(f_in);
        if (d == EOF) break;
        text[length++] = (char)d;
        if (d == '\n') {
          newline = true;
          break;
        }
      }
      text[length] = 0;
      auto white = [](char w) {
        return w == ' ' || w == '\t' || w == '\n' || w == '\v' || w == '\f' || w == '\r';
      };
      if (c == 'N' && strncmp(text, "O_APP", 5) == 0 && white(text[5])) preprocess = 0;
      if (c == 'A' && strncmp(text, "PP", 2) == 0 && white(text[2])) preprocess = 1;
      // A line read whole is replaced by its line feed, which keeps the line count right. A longer
      // one gets its '#' back, so that its remainder still starts as a comment. Only one character
      // goes back because the C library guarantees no more than that.
      ungetc(newline ? '\n' : '#', f_in);
    } else if (c == '\n') {
      ungetc('\n', f_in);
    } else {
      ungetc('#', f_in);
    }
  } else {
    ungetc(c, f_in);
  }
}

// Also the callback through which do_scrub_chars fetches raw text. On a read error the bytes
// already read are still returned.
size_t input_file_get(char* buffer, size_t size) {
  if (!f_in) return 0;
  size_t n = fread(buffer, 1, size, f_in);
  if (n < size && ferror(f_in)) as_bad(_("can't read from %s: %s"), file_name, xstrerror(errno));
  return n;
}

// Returns the end of the bytes stored at `where`, which needs room for block_size of them, or null
// at the end of the file. The stream is closed here, but standard input is left open.
char* input_file_give_next_buffer(char* where) {
  if (!f_in) return nullptr;
  size_t size = preprocess ? do_scrub_chars(input_file_get, where, block_size)
                           : input_file_get(where, block_size);
  if (size) return where + size;
  if (f_in != stdin && fclose(f_in) != 0)
    as_warn(_("can't close %s: %s"), file_name, xstrerror(errno));
  f_in = nullptr;
  return nullptr;
}

void input_file_close() {
  if (f_in && f_in != stdin) fclose(f_in);
  f_in = nullptr;
}

// ---- Scrub level ----

static char* buffer_start;
static size_t buffer_length;
// Start of the unfinished line behind the lines last handed out, and so also the limit given to
// the reader; null once the input has ended.
static char* partial_where;
static size_t partial_size;
// The character that the NUL at partial_where replaced; meaningful only while partial_size is not
// 0.
static char save_source;
static const char* physical_input_file;
static unsigned physical_input_line;
static const char* logical_input_file;
// -1 means that no logical line is set, and as_where then falls back to the physical position.
static int logical_input_line = -1;
// The value (size_t)-1 marks a level that reads a file; any other value is an offset into from_sb.
static size_t sb_index = (size_t)-1;
static sb from_sb;
static int from_sb_is_expansion;
int macro_nest;
static const int max_macro_nest = 100;
// Levels of expansion that the pushed texts carry on from (see
// input_scrub_include_sb): a macro that calls itself from an #APP block
// running past the end of its expansion would otherwise never reach the
// limit, each block starting again at the depth where the file is read.
static int carried_nest;
// Included files open now.  A file that includes itself twice would
// otherwise make work without end, so the depth is bounded like macros.
static int include_nest;
// Bytes of text held by the pushed expansions.  Their depth is bounded, but a
// macro that hands its argument on twice doubles the text at every level, so
// the total is bounded as well: such a source ends with an error instead of
// taking all memory.
static size_t expansion_text;
static const size_t max_expansion_text = size_t{64} << 20;
static const int max_include_nest = 100;

// One suspended input level. It owns the level's buffer and the text of from_sb until
// input_scrub_pop puts them back.
struct input_save {
  char* buffer_start;
  char* partial_where;
  size_t partial_size;
  char save_source;
  size_t buffer_length;
  const char* physical_input_file;
  const char* logical_input_file;
  unsigned physical_input_line;
  int logical_input_line;
  size_t sb_index;
  sb from_sb;
  int from_sb_is_expansion;
  input_save* next_saved_file;
  int carried_nest;
  saved_file* input_file_save;
  char* saved_position;
};

static input_save* next_saved_file;

static void input_scrub_reinit() {
  input_file_begin();
  logical_input_line = -1;
  logical_input_file = nullptr;
  // A pushed macro expansion never reads a file: its level gets the file
  // buffer (64 KiB) only if it comes to read one.
  buffer_start = nullptr;
  buffer_length = 0;
  partial_where = nullptr;
  partial_size = 0;
}

// Allocates 65536 bytes plus 3, which cover the leading newline and the NUL behind a full buffer.
// A level that already has a buffer keeps it.
static void input_scrub_make_buffer() {
  if (buffer_start) return;
  buffer_length = 2 * block_size;
  buffer_start = static_cast<char*>(xmalloc(buffer_length + 3));
  buffer_start[0] = '\n';
  buffer_start[1] = 0;
  partial_where = buffer_start + 1;
}

// The physical position is saved but not reset, so pushed text still reports the line it came
// from. `position` is where the reader resumes after the pop.
static input_save* input_scrub_push(char* position) {
  auto* saved = static_cast<input_save*>(xmalloc(sizeof(input_save)));
  saved->buffer_start = buffer_start;
  saved->partial_where = partial_where;
  saved->partial_size = partial_size;
  saved->save_source = save_source;
  saved->buffer_length = buffer_length;
  saved->physical_input_file = physical_input_file;
  saved->logical_input_file = logical_input_file;
  saved->physical_input_line = physical_input_line;
  saved->logical_input_line = logical_input_line;
  saved->sb_index = sb_index;
  saved->from_sb = from_sb;
  saved->from_sb_is_expansion = from_sb_is_expansion;
  saved->next_saved_file = next_saved_file;
  saved->carried_nest = carried_nest;
  saved->input_file_save = input_file_push();
  saved->saved_position = position;
  sb_index = (size_t)-1;
  // The record now owns the old text; emptying from_sb keeps the new level from freeing or
  // changing it.
  from_sb = sb{};
  input_scrub_reinit();
  next_saved_file = saved;
  return saved;
}

static char* input_scrub_pop(input_save* saved) {
  // Frees the finished level's own buffer before the pointer is overwritten; it is null for pushed
  // text that never read a file. The text in from_sb is not freed here, so input_scrub_next_buffer
  // kills it first.
  free(buffer_start);
  input_file_pop(saved->input_file_save);
  buffer_start = saved->buffer_start;
  partial_where = saved->partial_where;
  partial_size = saved->partial_size;
  save_source = saved->save_source;
  buffer_length = saved->buffer_length;
  physical_input_file = saved->physical_input_file;
  logical_input_file = saved->logical_input_file;
  physical_input_line = saved->physical_input_line;
  logical_input_line = saved->logical_input_line;
  sb_index = saved->sb_index;
  from_sb = saved->from_sb;
  from_sb_is_expansion = saved->from_sb_is_expansion;
  next_saved_file = saved->next_saved_file;
  carried_nest = saved->carried_nest;
  char* position = saved->saved_position;
  free(saved);
  return position;
}

void input_file_close_all() {
  input_file_close();
  for (input_save* saved = next_saved_file; saved; saved = saved->next_saved_file) {
    FILE* stream = saved->input_file_save->f_in;
    if (stream && stream != stdin) fclose(stream);
    // Cleared so that a later pop does not close the same stream again.
    saved->input_file_save->f_in = nullptr;
  }
}

void input_scrub_begin() {
  physical_input_file = nullptr;
  next_saved_file = nullptr;
  carried_nest = 0;
  expansion_text = 0;
  input_scrub_reinit();
  do_scrub_begin(0);
}

void input_scrub_end() {
  free(buffer_start);
  buffer_start = nullptr;
}

char* input_scrub_new_file(const char* name) {
  input_file_open(name, !flag_no_comments);
  input_scrub_make_buffer();
  physical_input_file = *name ? name : _("{standard input}");
  physical_input_line = 0;
  partial_size = 0;
  return buffer_start + 1;
}

char* input_scrub_include_file(const char* name, char* position) {
  // Tested before anything is pushed: with 100 included files open, the next one ends the run. The
  // count goes down when input_scrub_next_buffer reaches the end of an included file.
  if (include_nest >= max_include_nest) as_fatal(_("included files nested too deeply"));
  ++include_nest;
  input_scrub_push(position);
  return input_scrub_new_file(name);
}

int input_expansion_depth() { return macro_nest + carried_nest; }

size_t input_expansion_room() {
  // Comparing first keeps the unsigned subtraction from wrapping round to a huge room.
  return expansion_text < max_expansion_text ? max_expansion_text - expansion_text : 0;
}

void input_expansion_too_large() { as_fatal(_("macro expansions too large")); }

// Only sets the text up; the caller must then call input_scrub_next_buffer to start reading it.
// `text` is copied and stays the caller's.
void input_scrub_include_sb(sb* text, char* position, int is_expansion, int carried_levels) {
  // A sum of 100 still passes: 60 open texts and 40 carried levels are accepted, 61 and 40 are
  // not.
  if (macro_nest + carried_nest + carried_levels > max_macro_nest)
    as_fatal(_("macros nested too deeply"));
  if (text->len >= input_expansion_room()) input_expansion_too_large();
  ++macro_nest;
  // Must precede sb_new, which would otherwise overwrite the outer text, and the change to
  // carried_nest, so that the pop restores the old count.
  input_save* saved = input_scrub_push(position);
  carried_nest += carried_levels;
  sb_new(&from_sb);
  from_sb_is_expansion = is_expansion;
  if (text->len != 0 && text->ptr[0] != '\n') sb_add_char(&from_sb, '\n');
  sb_scrub_and_add_sb(&from_sb, text);
  sb_terminate(&from_sb);
  expansion_text += from_sb.len;
  // Skips the leading newline, which stays in front so that the first line is seen as a new one.
  // An empty text has length 0, so index 1 is already past its end and the level is popped on the
  // first call.
  sb_index = 1;
  // Messages inside the pushed text point at the line that pushed it.
  logical_input_file =
      saved->logical_input_file ? saved->logical_input_file : saved->physical_input_file;
  logical_input_line = saved->logical_input_file ? saved->logical_input_line
                                                 : (int)saved->physical_input_line;
}

// Sets *start and returns the limit of the next run of whole lines. When a level ends, both come
// from the level below, so reading resumes where it was suspended; null means that the outermost
// input is finished.
char* input_scrub_next_buffer(char** start) {
  if (sb_index != (size_t)-1) {
    if (sb_index >= from_sb.len) {
      // The length must be taken off before sb_kill, and the text killed before the pop replaces
      // from_sb. The conditional check needs macro_nest while it still counts this level.
      expansion_text -= from_sb.len;
      sb_kill(&from_sb);
      if (from_sb_is_expansion) cond_finish_check(macro_nest);
      --macro_nest;
      partial_where = nullptr;
      partial_size = 0;
      if (next_saved_file) *start = input_scrub_pop(next_saved_file);
      return partial_where;
    }
    *start = from_sb.ptr + sb_index;
    // The whole text goes out in one piece, so the next call finds it used up and ends the level.
    sb_index = from_sb.len;
    // Kept so that a text pushed on top of this one returns here.
    partial_where = from_sb.ptr + from_sb.len;
    partial_size = 0;
    return partial_where;
  }
  input_scrub_make_buffer();
  if (partial_size) {
    // The regions can overlap when the partial line is long, hence memmove. Its first byte arrives
    // as NUL and is then put back from save_source.
    memmove(buffer_start + 1, partial_where, partial_size);
    buffer_start[1] = save_source;
  }
  *start = buffer_start + 1;
  for (;;) {
    char* read_at = buffer_start + 1 + partial_size;
    char* limit = input_file_give_next_buffer(read_at);
    if (!limit) {
      if (partial_size == 0) {
        // Done before the pop, while the source position is still that of the file that has ended.
        if (listing) listing_newline(nullptr);
        partial_where = nullptr;
        if (next_saved_file) {
          --include_nest;
          *start = input_scrub_pop(next_saved_file);
        }
        return partial_where;
      }
      as_warn(_("end of file not at end of a line; newline inserted"));
      char* end = buffer_start + 1 + partial_size;
      *end++ = '\n';
      *end = 0;
      // Leaves nothing pending, so the next call finds the file closed and takes the branch that
      // ends the level.
      partial_size = 0;
      partial_where = end;
      return end;
    }
    *limit = 0;
    char* newline = nullptr;
    // Searches only the new block, since the text carried over holds no newline.
    for (char* p = limit - 1; p >= read_at; --p)
      if (*p == '\n') {
        newline = p;
        break;
      }
    if (newline) {
      char* after = newline + 1;
      partial_where = after;
      partial_size = (size_t)(limit - after);
      // When the block ends exactly at a newline, nothing is carried over and the NUL at limit
      // already ends the text.
      if (partial_size) {
        save_source = *after;
        *after = 0;
      }
      return partial_where;
    }
    partial_size = (size_t)(limit - (buffer_start + 1));
    // A full block must fit behind the partial line. With 65536 bytes, a partial line of 32768
    // still leaves room for one; at 65536 the buffer doubles to 131072. One doubling is enough,
    // but the buffer may move, so *start is set again.
    if (buffer_length - block_size < partial_size) {
      buffer_length *= 2;
      buffer_start = static_cast<char*>(xrealloc(buffer_start, buffer_length + 3));
      *start = buffer_start + 1;
    }
  }
}

void input_scrub_close() {
  input_file_close();
  physical_input_line = 0;
  logical_input_line = -1;
}

int seen_at_least_1_file() { return physical_input_file != nullptr; }

void bump_line_counters() {
  // Lines of pushed text are not counted, as they report the line that pushed them.
  if (sb_index == (size_t)-1) {
    ++physical_input_line;
    // A line number set near the top of its range stays there.
    if (logical_input_line >= 0 && logical_input_line < INT_MAX) ++logical_input_line;
  }
}

// Returns 1 when the logical file name changes. A negative line leaves the line number alone, and
// flags 1 requires it to be -1. Flags 4 with an empty name and line -1 goes back to the physical
// position and returns 0.
int new_logical_line_flags(const char* name, int line, int flags) {
  switch (flags) {
    case 0:
    case 1:
      if (flags == 1 && line != -1) as_abort(__FILE__, __LINE__, __func__);
      break;
    case 2:
      break;
    case 4:
      if (line == -1 && name && *name == 0) {
        logical_input_file = physical_input_file;
        logical_input_line = (int)physical_input_line;
        return 0;
      }
      break;
    default:
      as_abort(__FILE__, __LINE__, __func__);
  }
  if (line >= 0) logical_input_line = line;
  if (name && (!logical_input_file || filename_cmp(logical_input_file, name) != 0)) {
    // Keeps the pointer and not a copy, so the name must outlive its use in messages.
    logical_input_file = name;
    return 1;
  }
  return 0;
}

int new_logical_line(const char* name, int line) { return new_logical_line_flags(name, line, 0); }

const char* as_where_physical(unsigned* line) {
  if (physical_input_file) {
    if (line) *line = physical_input_line;
    return physical_input_file;
  }
  if (line) *line = 0;
  return nullptr;
}

const char* as_where(unsigned* line) {
  // A logical name without a line is used only when the caller asks for no line; otherwise name
  // and number would come from different positions.
  if (logical_input_file && (!line || logical_input_line >= 0)) {
    if (line) *line = (unsigned)logical_input_line;
    return logical_input_file;
  }
  return as_where_physical(line);
}

// Makes `text` the next input and moves the reader onto it at once. It counts towards the nesting
// limit like a macro, but with is_expansion 0 no conditional check is made at its end.
void input_scrub_insert_line(const char* text) {
  sb line;
  sb_new(&line);
  sb_add_string(&line, text);
  input_scrub_include_sb(&line, input_line_pointer, 0);
  sb_kill(&line);
  buffer_limit = input_scrub_next_buffer(&input_line_pointer);
}

// If the file is empty or cannot be opened, the call for the next buffer pops it straight away and
// input_line_pointer is back at its old place. The path is kept by pointer for messages.
void input_scrub_insert_file(char* path) {
  input_scrub_include_file(path, input_line_pointer);
  buffer_limit = input_scrub_next_buffer(&input_line_pointer);
}
