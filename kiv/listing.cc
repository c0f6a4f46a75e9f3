// The assembly listing (see listing.h).
//
// Recording: every source line gets a record, and the current frag is closed
// before and after the record is made, so the bytes of each line lie in frags
// of their own that point back at it.  Printing happens once, after the
// object is written and every frag has its final address and contents: the
// source files are read again line by line (only one is kept open at a time)
// and each line is printed with its address and the hex text of its bytes.
// Lines that came from standard input or macro expansion cannot be read
// again, so their text is saved while recording.
#include "kiv/listing.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kiv/as.h"
#include "kiv/frags.h"
#include "kiv/read.h"
#include "kiv/symbols.h"
#include "support/filenames.h"
#include "support/xmalloc.h"

namespace {

constexpr int listing_word_columns = 9;  // a 4-byte word: 8 hex digits and a blank
constexpr unsigned no_address = 0xffffffffu;

struct asm_listing_file {
  asm_listing_file* next;
  char* filename;
  off_t pos;
  unsigned linenum;
  int at_end;
  bool checked;  // as a file the listing reads: not one the run writes
};

struct asm_listing_message {
  char* message;
  asm_listing_message* next;
};

struct asm_listing_line {
  asm_frag* frag;
  unsigned line;
  asm_listing_file* file;
  char* line_contents;
  asm_listing_line* next;
  asm_listing_file* hll_file;
  unsigned hll_line;
  asm_listing_message* messages;
  asm_listing_message* last_message;
  listing_edict edict;
  char* edict_arg;
  int debugging;
};

// A line of high-level source kept for showing again.
struct cached_line {
  asm_listing_file* file;
  unsigned line;
  char buffer[100];
};

asm_listing_file* file_info_head;
asm_listing_line* head;
asm_listing_line* tail_line;  // the last record
FILE* list_file;
const char* fn;
unsigned paper_height = 60;
unsigned paper_width = 200;
int page;
unsigned on_page;
int eject;
const char* title = "";
const char* subtitle = "";
char* data_buffer;
FILE* last_open_file;
asm_listing_file* last_open_file_info;
cached_line cached_lines[3];
int next_free_line;
int in_debug;
unsigned last_line = 65535;
char* last_file;  // a copy: the input layer may free its names

// The longest hex text kept for one line.  The widths come from the command
// line, so the arithmetic is done wide and kept within sane bounds.
size_t hex_text_limit() {
  int64_t words = (int64_t)listing_lhs_width +
                  (int64_t)listing_lhs_width_second * (int64_t)listing_lhs_cont_lines;
  int64_t columns = (int64_t)listing_word_columns * words + 16;
  if (columns < 16) columns = 16;
  if (columns > (1 << 20)) columns = 1 << 20;
  return (size_t)columns;
}

size_t data_buffer_size() { return hex_text_limit() + 4; }

// Columns of `words` data words less `less`, within the same bounds.
int data_columns(int words, int less) {
  int64_t columns = (int64_t)listing_word_columns * words - less;
  return columns < 0 ? 0 : columns > (1 << 20) ? 1 << 20 : (int)columns;
}

asm_listing_file* file_info(const char* name) {
  if (!name) name = "";
  for (asm_listing_file* p = file_info_head; p; p = p->next)
    if (filename_cmp(p->filename, name) == 0) return p;
  auto* p = static_cast<asm_listing_file*>(xmalloc(sizeof(asm_listing_file)));
  p->next = file_info_head;
  file_info_head = p;
  p->filename = xstrdup(name);
  p->pos = 0;
  p->linenum = 0;
  p->at_end = 0;
  p->checked = false;
  return p;
}

bool in_debug_section() {
  const char* name = now_seg ? now_seg->name : nullptr;
  return name && (strncmp(name, ".debug", 6) == 0 || strncmp(name, ".line", 5) == 0);
}

// The statement text from the read position up to the end of the input line,
// without control characters; statement separators and ends inside quotes do
// not end it.
char* copy_input_line() {
  std::string text;
  bool in_quotes = false;
  bool escaped = false;
  for (const char* p = input_line_pointer; p && *p; ++p) {
    char c = *p;
    if (!in_quotes && is_end_of_line[(unsigned char)c] == 1) break;
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_quotes = !in_quotes;
    }
    if ((unsigned char)c >= ' ' && c != 0x7f) text += c;
  }
  return xstrdup(text.c_str());
}

void add_message(const char* prefix, const char* message) {
  if (!tail_line) return;
  auto* m = static_cast<asm_listing_message*>(xmalloc(sizeof(asm_listing_message)));
  std::string text = std::string(prefix) + message;
  m->message = xstrdup(text.c_str());
  m->next = nullptr;
  if (tail_line->last_message)
    tail_line->last_message->next = m;
  else
    tail_line->messages = m;
  tail_line->last_message = m;
}

void new_frag() {
  frag_wane(frag_now);
  frag_new(0);
}

// ---- Printing ----

void listing_page(asm_listing_line* list);

void emit_line(asm_listing_line* line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void emit_line(asm_listing_line* line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(list_file, format, args);
  va_end(args);
  ++on_page;
  listing_page(line);
}

void listing_page(asm_listing_line* list) {
  if (!((eject || on_page >= paper_height) && paper_height != 0)) return;
  ++page;
  bool had_title = false, had_subtitle = false;
  for (int c = 10; c > 0 && list; --c, list = list->next) {
    if (list->edict == edict_title && !had_title) {
      had_title = true;
      title = list->edict_arg;
    } else if (list->edict == edict_sbttl && !had_subtitle) {
      had_subtitle = true;
      subtitle = list->edict_arg;
    }
  }
  if (page > 1) fputc('\f', list_file);
  fprintf(list_file, "%s %s \t\t\tpage %d\n", "AARCH64 KIV ", fn ? fn : "", page);
  fprintf(list_file, "\t%s\n", title);
  fprintf(list_file, "\t%s\n", subtitle);
  on_page = 3;
  eject = 0;
}

// One source line of a file, read from where the last read stopped; an
// empty text once the file is exhausted or cannot be opened.
// Makes `file` the one source file open for reading, remembering where the
// previously open one stopped; false (and the file marked ended) when it
// cannot be opened.
bool open_listing_file(asm_listing_file* file) {
  if (last_open_file_info == file) return last_open_file != nullptr;
  if (last_open_file) {
    last_open_file_info->pos = ftello(last_open_file);
    fclose(last_open_file);
  }
  last_open_file_info = file;
  last_open_file = fopen(file->filename, "r");
  if (!last_open_file) {
    file->at_end = 1;
    return false;
  }
  if (file->pos) fseeko(last_open_file, file->pos, SEEK_SET);
  return true;
}

const char* buffer_line(asm_listing_file* file, char* line, unsigned size) {
  if (file->at_end || size == 0) return "";
  if (!open_listing_file(file)) return "";
  unsigned capacity = size - 1;
  unsigned count = 0;
  int c = fgetc(last_open_file);
  while (c != EOF && c != '\n' && c != '\r') {
    if (count < capacity) line[count++] = (char)c;
    c = fgetc(last_open_file);
  }
  if (c == '\n' || c == '\r') {
    int next = fgetc(last_open_file);
    bool pair = (c == '\r' && next == '\n') || (c == '\n' && next == '\r');
    if (!pair && next != EOF) ungetc(next, last_open_file);
  }
  if (c == EOF) {
    file->at_end = 1;
    if (count + 2 < capacity) {
      memcpy(line + count, "...", 3);
      count += 3;
    }
  }
  ++file->linenum;
  line[count] = 0;
  return line;
}

// The hex text of the bytes made for a line, into data_buffer; the address
// of the first of them, or no_address when the line made none.
unsigned calc_hex(asm_listing_line* list) {
  size_t limit = hex_text_limit();
  size_t length = 0;
  unsigned address = no_address;
  data_buffer[0] = 0;
  asm_frag* frag = list->frag;
  while (frag && frag->listing_line != list) frag = frag->next;
  auto put = [&](asm_frag* from, unsigned char byte) {
    if (address == no_address) address = (unsigned)from->address;
    snprintf(data_buffer + length, 3, "%02X", byte);
    length += 2;
  };
  for (; frag && frag->listing_line == list && length <= limit; frag = frag->next) {
    for (offsetT i = 0; i < frag->fixed_size && length <= limit; ++i)
      put(frag, (unsigned char)frag->bytes[i]);
    if (frag->kind == relax_state_fill && frag->var_size > 0 && frag->tail_offset > 0) {
      offsetT index = 0;
      for (offsetT n = 0; n < frag->var_size * frag->tail_offset && length <= limit; ++n) {
        put(frag, (unsigned char)frag->bytes[frag->fixed_size + index]);
        if (++index == frag->var_size) index = 0;
      }
    }
  }
  data_buffer[length] = 0;
  return address;
}

// Writes pairs of hex digits from data_buffer, starting at *cursor, while
// below `columns`; a blank follows every fourth byte of the statement.
int print_data(size_t* cursor, int columns, int* octet_in_word) {
  int used = 0;
  while (data_buffer[*cursor] && data_buffer[*cursor + 1] && used < columns) {
    fprintf(list_file, "%c%c", data_buffer[*cursor], data_buffer[*cursor + 1]);
    *cursor += 2;
    used += 2;
    if (++*octet_in_word == 4) {
      fputc(' ', list_file);
      ++used;
      *octet_in_word = 0;
    }
  }
  return used;
}

void print_lines(asm_listing_line* line, unsigned lineno, const char* text, unsigned address) {
  if (!text) text = "";
  listing_page(line);
  int nchars = data_columns(listing_lhs_width, 0);
  if (address == no_address) {
    fprintf(list_file, "% 4d     ", (int)lineno);
    for (int i = 0; i < nchars; ++i) fputc(' ', list_file);
    emit_line(nullptr, "\t%s\n", text);
    return;
  }
  if (had_errors())
    fprintf(list_file, "% 4d ???? ", (int)lineno);
  else
    fprintf(list_file, "% 4d %04x ", (int)lineno, address);
  size_t cursor = 0;
  int octet_in_word = 0;
  for (int used = print_data(&cursor, nchars, &octet_in_word); used < nchars; ++used)
    fputc(' ', list_file);
  emit_line(line, "\t%s\n", text);
  for (asm_listing_message* m = line->messages; m; m = m->next) emit_line(line, "****  %s\n", m->message);
  for (int lines = 0; lines < listing_lhs_cont_lines && data_buffer[cursor]; ++lines) {
    fprintf(list_file, "% 4d      ", (int)lineno);
    print_data(&cursor, data_columns(listing_lhs_width_second, 1), &octet_in_word);
    emit_line(line, "\n");
  }
}

// With flag 16: whether a line belongs to debugging information and is hidden.
bool debugging_pseudo(asm_listing_line* list, const char* line) {
  if (list->debugging) {
    in_debug = 1;
    return true;
  }
  int was_debug = in_debug;
  in_debug = 0;
  while (*line == ' ' || *line == '\t') ++line;
  if (*line != '.') {
    // A blank line inside a run of debugging lines goes with them.
    if (*line == 0 && was_debug && list->next && list->next->debugging) {
      in_debug = 1;
      return true;
    }
    return false;
  }
  ++line;
  static const char* const prefixes[] = {"def", "val", "scl", "line", "endef", "ln",
                                         "type", "size", "dim", "tag", "stabs", "stabn"};
  for (const char* prefix : prefixes)
    if (strncmp(line, prefix, strlen(prefix)) == 0) return true;
  return false;
}

// Reads line `line` of the file again: the file has been read up to the end
// of line `linenum`, and searching backwards the kth line feed found ends
// line linenum - k + 1, so line `line` starts after the
// (linenum - line + 2)th; the offset is restored afterwards.
void rebuffer_line(asm_listing_file* file, unsigned line, char* buffer, unsigned width) {
  buffer[0] = 0;
  if (width <= 1 || !open_listing_file(file)) return;
  off_t current = ftello(last_open_file);
  if (current < 3) return;
  off_t start = 0;
  if (line > 1 && file->linenum >= line) {
    unsigned wanted = file->linenum - line + 2;
    unsigned seen = 0;
    std::string chunk(width - 1, '\0');
    for (off_t position = current; position > 0 && seen < wanted;) {
      off_t size = position >= (off_t)(width - 1) ? (off_t)(width - 1) : position;
      position -= size;
      if (fseeko(last_open_file, position, SEEK_SET) != 0 ||
          fread(chunk.data(), 1, (size_t)size, last_open_file) != (size_t)size) {
        as_warn(_("unable to rebuffer file: %s\n"), file->filename);
        fseeko(last_open_file, current, SEEK_SET);
        return;
      }
      for (off_t i = size; i-- > 0;)
        if (chunk[(size_t)i] == '\n' && ++seen == wanted) {
          start = position + i + 1;
          break;
        }
    }
  }
  fseeko(last_open_file, start, SEEK_SET);
  int c = fgetc(last_open_file);
  if (c != '\r') ungetc(c, last_open_file);
  unsigned count = 0;
  for (c = fgetc(last_open_file); c != EOF && c != '\n' && c != '\r'; c = fgetc(last_open_file))
    if (count < width - 1) buffer[count++] = (char)c;
  buffer[count] = 0;
  fseeko(last_open_file, current, SEEK_SET);
}

// Shows the high-level source lines up to the record's, or the record's line
// again when it was shown before.
void print_source(asm_listing_file* current_file, asm_listing_line* list, unsigned width) {
  if (list->hll_line >= current_file->linenum) {
    // Only the first line of a run moves on to the next cache entry, so the
    // first and the last line of the run stay cached.
    bool first = true;
    while (current_file->linenum < list->hll_line && !current_file->at_end) {
      cached_line* cache = &cached_lines[next_free_line];
      if (first) {
        next_free_line = (next_free_line + 1) % 3;
        first = false;
      }
      cache->file = current_file;
      cache->line = current_file->linenum + 1;
      buffer_line(current_file, cache->buffer, width < sizeof cache->buffer ? width : sizeof cache->buffer);
      emit_line(list, "%4u:%-13s **** %s\n", cache->line, cache->file->filename, cache->buffer);
    }
    return;
  }
  cached_line* cache = nullptr;
  for (cached_line& entry : cached_lines)
    if (entry.file == current_file && entry.line == list->hll_line) cache = &entry;
  if (!cache) {
    cache = &cached_lines[next_free_line];
    next_free_line = (next_free_line + 1) % 3;
    cache->file = current_file;
    cache->line = list->hll_line;
    cache->buffer[0] = 0;
    rebuffer_line(current_file, cache->line, cache->buffer,
                  width < sizeof cache->buffer ? width : sizeof cache->buffer);
  }
  emit_line(list, "%4u:%-13s **** %s\n", cache->line, cache->file->filename, cache->buffer);
}

void listing_listing() {
  size_t text_size = listing_rhs_width > 0 ? (size_t)listing_rhs_width : 1;
  std::string text_buffer(text_size < (1 << 20) ? text_size : 1 << 20, '\0');
  char* buffer = text_buffer.data();
  std::string data(data_buffer_size(), '\0');
  data_buffer = data.data();
  asm_listing_file* current_hll_file = nullptr;
  eject = 1;
  int show = 1;
  for (asm_listing_line* list = head ? head->next : nullptr; list; list = list->next) {
    unsigned width = (unsigned)listing_rhs_width < paper_width ? (unsigned)listing_rhs_width
                                                                : paper_width;
    // A width of 0 would never get past a line.
    if (width > text_buffer.size()) width = (unsigned)text_buffer.size();
    if (width == 0) width = 1;
    unsigned list_line = list->line;
    switch (list->edict) {
      case edict_list: --list_line; break;
      case edict_nolist: --show; break;
      case edict_nolist_next:
        if (show == 0) --list_line;
        break;
      case edict_title: title = list->edict_arg; break;
      case edict_sbttl: subtitle = list->edict_arg; break;
      case edict_none:
      case edict_eject: break;
      default: as_abort(__FILE__, __LINE__, "listing_listing");
    }
    if (show <= 0)
      while (list->file->linenum < list_line && !list->file->at_end)
        buffer_line(list->file, buffer, width);
    if (list->edict == edict_list || (list->edict == edict_nolist_next && show == 0)) {
      ++list_line;
      ++show;
    }
    if (show > 0) {
      if (list->hll_file) current_hll_file = list->hll_file;
      if (current_hll_file && list->hll_line && (listing & 8))
        print_source(current_hll_file, list, width);
      if (list->line_contents) {
        if (!((listing & 16) && debugging_pseudo(list, list->line_contents)))
          print_lines(list, list->file->linenum == 0 ? list->line : list->file->linenum,
                      list->line_contents, calc_hex(list));
        free(list->line_contents);
        list->line_contents = nullptr;
      } else {
        while (list->file->linenum < list_line && !list->file->at_end) {
          const char* text = buffer_line(list->file, buffer, width);
          unsigned address = list->file->linenum < list_line ? no_address : calc_hex(list);
          if (!((listing & 16) && debugging_pseudo(list, text)))
            print_lines(list, list->file->linenum, text, address);
        }
      }
      if (list->edict == edict_eject) eject = 1;
    }
    if (list->edict == edict_nolist_next && show == 1) show = 0;
  }
  data_buffer = nullptr;
}

void list_symbol_table() {
  eject = 1;
  listing_page(nullptr);
  bool got_some = false;
  for (asm_symbol* symbol = symbol_rootP; symbol; symbol = symbol_next(symbol)) {
    olib_section* section = S_GET_SEGMENT(symbol);
    const char* name = S_GET_NAME(symbol);
    if (section == undefined_section || section == reg_section || section == expr_section ||
        symbol_section_p(symbol) || !name)
      continue;
    if (!got_some) {
      fprintf(list_file, "DEFINED SYMBOLS\n");
      ++on_page;
      got_some = true;
    }
    char value[32];
    snprintf(value, sizeof value, "%016" PRIx64, (uint64_t)S_GET_VALUE(symbol));
    asm_frag* frag = symbol_get_frag(symbol);
    auto* line = frag ? static_cast<asm_listing_line*>(frag->listing_line) : nullptr;
    if (line)
      fprintf(list_file, "%20s:%-5d  %s:%s %s\n", line->file->filename, (int)line->line,
              section->name, value, name);
    else
      fprintf(list_file, "%33s:%s %s\n", section->name, value, name);
    ++on_page;
    listing_page(nullptr);
  }
  if (!got_some) {
    fprintf(list_file, "NO DEFINED SYMBOLS\n");
    ++on_page;
  }
  emit_line(nullptr, "\n");
  got_some = false;
  for (asm_symbol* symbol = symbol_rootP; symbol; symbol = symbol_next(symbol)) {
    const char* name = S_GET_NAME(symbol);
    if (!name || !*name || S_GET_SEGMENT(symbol) != undefined_section) continue;
    if (!got_some) {
      emit_line(nullptr, "UNDEFINED SYMBOLS\n");
      got_some = true;
    }
    emit_line(nullptr, "\t%s\n", name);
  }
  if (!got_some) {
    fprintf(list_file, "NO UNDEFINED SYMBOLS\n");
    ++on_page;
  }
}

void listing_general_info(char** argv) {
  eject = 1;
  listing_page(nullptr);
  fprintf(list_file, _(" Orvyn assembler version %s (%s)\n\t using OLIB version %s."), "2.35.2",
          "aarch64-linux-zent", "(Orvyn Tessik) 2.35.2");
  const char* heading = _("\n options passed\t: ");
  fputs(heading, list_file);
  size_t columns = strlen(heading);
  for (int i = 1; argv && argv[i]; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') continue;
    if (strcmp(arg, "-o") == 0) {
      if (argv[i + 1]) ++i;
      continue;
    }
    if (strcmp(arg, "-v") == 0) continue;
    size_t length = strlen(arg);
    columns += length;
    if (columns < paper_width) {
      fprintf(list_file, "\t%s ", arg);
    } else {
      fprintf(list_file, "\n\t%s ", arg);
      columns = length;
    }
  }
  fprintf(list_file, _("\n input file    \t: %s"), fn ? fn : "");
  fprintf(list_file, _("\n output file   \t: %s"), out_file_name ? out_file_name : "");
  fprintf(list_file, _("\n target        \t: %s"), "aarch64-unknown-linux-zent");
  char stamp[30];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  if (strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S.000%z", &local) == 0) stamp[0] = 0;
  fprintf(list_file, _("\n time stamp    \t: %s\n\n"), stamp);
}

}  // namespace

// ---- Recording ----

void listing_newline(char* line) {
  if (listing == 0 || now_seg == absolute_section) return;
  if ((listing & 16) && tail_line && !tail_line->debugging && in_debug_section())
    tail_line->debugging = 1;
  unsigned lineno;
  const char* file = (listing & 8) ? as_where(&lineno) : as_where_physical(&lineno);
  char* contents = nullptr;
  if (line == nullptr) {
    if (lineno == last_line && !(last_file && file && filename_cmp(file, last_file) != 0)) return;
    if (file && strcmp(file, _("{standard input}")) == 0 && input_line_pointer)
      contents = copy_input_line();
  } else {
    contents = line;
  }
  last_line = lineno;
  if (!file || !last_file || strcmp(file, last_file) != 0) {
    free(last_file);
    last_file = file ? xstrdup(file) : nullptr;
  }
  new_frag();
  auto* record = static_cast<asm_listing_line*>(xmalloc(sizeof(asm_listing_line)));
  memset(record, 0, sizeof *record);
  if (tail_line)
    tail_line->next = record;
  else
    head = record;
  tail_line = record;
  record->frag = frag_now;
  record->line = lineno;
  record->file = file_info(file);
  record->line_contents = contents;
  record->edict = edict_none;
  new_frag();
  if ((listing & 16) && in_debug_section()) record->debugging = 1;
}

void* listing_tail() { return tail_line; }

void listing_file(const char* name) {
  free(const_cast<char*>(fn));
  fn = name ? xstrdup(name) : nullptr;
}

void listing_error(const char* message) { add_message(_("Error: "), message); }

void listing_warning(const char* message) { add_message(_("Warning: "), message); }

void listing_source_line(unsigned line) {
  if (!listing || !tail_line) return;
  new_frag();
  tail_line->hll_line = line;
  new_frag();
}

void listing_source_file(const char* name) {
  if (!listing || !tail_line) return;
  asm_listing_file* file = file_info(name);
  tail_line->hll_file = file;
  // A listing with high-level source reads the file at the end of the run,
  // after the object is written and as the listing is: it must be none of
  // the files the run writes, which is checked now, before any is.
  if ((listing & 9) == 9 && !file->checked) {
    file->checked = true;
    check_path_not_side_file(file->filename);
  }
}

void listing_list(int on) {
  if (!listing || !tail_line) return;
  listing_edict& edict = tail_line->edict;
  switch (on) {
    case 0:
      edict = edict == edict_list ? edict_none : edict_nolist;
      break;
    case 1:
      edict = (edict == edict_nolist || edict == edict_nolist_next) ? edict_none : edict_list;
      break;
    case 2:
      edict = edict_nolist_next;
      break;
    default:
      as_abort(__FILE__, __LINE__, "listing_list");
  }
}

void listing_eject(int) {
  if (listing && tail_line) tail_line->edict = edict_eject;
}

void listing_psize(int width_only) {
  if (!width_only) {
    paper_height = (unsigned)get_absolute_expression();
    if (paper_height > 1000) {
      paper_height = 0;
      as_warn(_("strange paper height, set to no form"));
    }
    if (*input_line_pointer != ',') {
      demand_empty_rest_of_line();
      return;
    }
    ++input_line_pointer;
  }
  paper_width = (unsigned)get_absolute_expression();
  demand_empty_rest_of_line();
}

void listing_nopage(int) { paper_height = 0; }

void listing_title(int depth) {
  if (*input_line_pointer == ' ' || *input_line_pointer == '\t') ++input_line_pointer;
  bool quoted = *input_line_pointer == '"';
  if (quoted) ++input_line_pointer;
  char* start = input_line_pointer;
  while (input_line_pointer < buffer_limit) {
    char c = *input_line_pointer;
    if (quoted ? c == '"' : is_end_of_stmt(c)) {
      if (listing && tail_line) {
        tail_line->edict_arg = xstrndup(start, (size_t)(input_line_pointer - start));
        tail_line->edict = depth ? edict_sbttl : edict_title;
      }
      if (quoted) ++input_line_pointer;
      demand_empty_rest_of_line();
      return;
    }
    if (c == '\n') {
      as_bad(_("new line in title"));
      ignore_rest_of_line();
      return;
    }
    ++input_line_pointer;
  }
}

void listing_print(const char* name, char** argv) {
  if (listing == 0) return;
  title = "";
  subtitle = "";
  bool opened = false;
  list_file = stdout;
  if (name) {
    if (FILE* file = fopen(name, "w")) {
      list_file = file;
      opened = true;
    } else {
      as_warn(_("can't open %s: %s"), name, strerror(errno));
    }
  }
  if (listing & 4) paper_height = 0;
  if (listing & 128) listing_general_info(argv);
  if (listing & 1) listing_listing();
  if (listing & 2) list_symbol_table();
  if (opened) {
    if (fclose(list_file) != 0) as_warn(_("can't close %s: %s"), name, strerror(errno));
  } else {
    fflush(list_file);
  }
  list_file = nullptr;
  if (last_open_file) {
    fclose(last_open_file);
    last_open_file = nullptr;
    last_open_file_info = nullptr;
  }
}
