// Stabs debugging information (see stabs.h).
//
// A stab entry is 12 bytes: string offset (4), type (1), other (1),
// description (2) and a 4-byte value that is an ordinary data item, so a
// value naming a symbol gets a relocation like any other.  The first entry
// of a stab section is a header the ELF layer fills in at the end (entry
// count and string table size).  Strings are appended one after the other to
// the string section, never shared, after a leading NUL that stands for the
// empty string; the running size of a string section is kept in its
// `stab_word`.
//
// The stabs the assembler makes itself are written as directive text and
// assembled through the ordinary handlers, each with an anonymous label
// placed at the current location for its value.
#include "kiv/stabs.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kiv/as.h"
#include "kiv/config/obj-elf.h"
#include "kiv/config/tc-aarch64.h"
#include "kiv/data.h"
#include "kiv/dwarf2dbg.h"
#include "kiv/expr.h"
#include "kiv/frags.h"
#include "kiv/listing.h"
#include "kiv/read.h"
#include "kiv/symbols.h"
#include "support/filenames.h"
#include "support/xmalloc.h"

extern void cons(int size);

namespace {

constexpr int N_FUN = 36;
constexpr int N_SLINE = 68;
constexpr int N_SO = 100;
constexpr int N_LSYM = 128;
constexpr int N_SOL = 132;

// The anonymous-label prefix of generated labels.
constexpr char label_prefix[] = {'L', '0', '\001', 0};

olib_section* cached_sec;

char* last_file;
char* prev_file;
int prev_lineno = -1;
int file_label_count;
int line_label_count;
int endfunc_label_count;
bool void_emitted_p;
bool in_dot_func_p;
char* current_function_label;

// A name a section may keep: sections hold on to the name they are made
// with, so a new one gets a copy that lives to the end of the run.
const char* section_name(const char* name) {
  if (olib_get_section_by_name(stdoutput, name)) return name;
  return static_cast<const char*>(obstack_copy_object_zero(&notes, name, strlen(name)));
}

void missing_comma(int what) {
  as_warn(_(".stab%c: missing comma"), what);
  ignore_rest_of_line();
}

// An absolute expression followed by a comma, which is passed.  Any other
// terminator is left in place, so that skipping the rest of the statement
// does not swallow the next line when the statement ended early.
bool expression_and_comma(long* value) {
  if (get_absolute_expression_and_terminator(value) == ',') return true;
  if (is_end_of_stmt(input_line_pointer[-1])) --input_line_pointer;
  return false;
}

// The stab section named `name`, created (and its header entry made) on
// first use.
olib_section* enter_stab_section(const char* name) {
  if (cached_sec && strcmp(cached_sec->name, name) == 0) {
    subseg_set(cached_sec, 0);
  } else {
    cached_sec = subseg_new(section_name(name), 0);
  }
  asm_segment_info* info = seg_info(cached_sec);
  if (!info->stab_started) {
    obj_set_section_flags(cached_sec, SEC_READONLY | SEC_RELOC | SEC_DEBUGGING);
    obj_elf_init_stab_section(cached_sec);
    info->stab_started = 1;
  }
  return cached_sec;
}

void s_stab_generic(int what, const char* stab_section, const char* string_section) {
  const char* string = "";
  if (what == 's') {
    SKIP_WHITESPACE();
    int length = 0;
    char* text = *input_line_pointer == '"' ? demand_copy_C_string(&length) : nullptr;
    if (!text) {
      as_warn(_(".stab%c: missing string"), what);
      ignore_rest_of_line();
      return;
    }
    string = text;
    if (*input_line_pointer == ' ') ++input_line_pointer;
    if (*input_line_pointer != ',') return missing_comma(what);
    ++input_line_pointer;
  }

  long value;
  if (!expression_and_comma(&value)) return missing_comma(what);
  int type = (int)value;
  if (!expression_and_comma(&value)) return missing_comma(what);
  int other = (int)value;
  offsetT desc = get_absolute_expression();
  if (desc > 0xffff || desc < -0x8000)
    as_warn(_(".stab%c: description field '%x' too big, try a different debug format"), what,
            (unsigned)desc);
  if (what == 's' || what == 'n') {
    if (*input_line_pointer != ',') return missing_comma(what);
    ++input_line_pointer;
    if (*input_line_pointer == ' ') ++input_line_pointer;
  }

  if (listing) {
    if (type == N_SLINE)
      listing_source_line((unsigned)desc);
    else if (type == N_SO || type == N_SOL)
      listing_source_file(string);
  }

  olib_section* saved_section = now_seg;
  int saved_subsection = now_subseg;
  asm_frag* saved_frag = frag_now;
  addressT dot = frag_now_fix();

  enter_stab_section(stab_section);
  unsigned string_offset = get_stab_string_offset(string, string_section, false);

  char* entry = frag_more(8);
  md_number_to_chars(entry, string_offset, 4);
  md_number_to_chars(entry + 4, (valueT)type, 1);
  md_number_to_chars(entry + 5, (valueT)other, 1);
  md_number_to_chars(entry + 6, (valueT)desc, 2);

  if (what == 's' || what == 'n') {
    // Reads the value and ends the statement.
    cons(4);
    subseg_set(saved_section, saved_subsection);
    return;
  }
  // .stabd: the value is the location of the directive itself.
  asm_expression location{};
  location.op = op_symbol;
  location.add_symbol = symbol_temp_new(saved_section, dot, saved_frag);
  location.add_number = 0;
  emit_expr(&location, 4);
  subseg_set(saved_section, saved_subsection);
  demand_empty_rest_of_line();
}

// Assembles `text` (a statement ending in a newline) as a stab directive.
void assemble_stab(int what, const std::string& text) {
  std::string statement = text;
  temp_ilp(statement.data());
  s_stab(what);
  restore_ilp();
}

std::string label_name(const char* kind, int number) {
  return std::string(label_prefix) + kind + std::to_string(number);
}

void generate_asm_file(int type, const char* file) {
  if (last_file && filename_cmp(file, last_file) == 0) return;
  std::string label = label_name("F", file_label_count++);
  std::string text = "\"";
  for (const char* p = file; *p; ++p) {
    if (*p == '\\') text += '\\';
    text += *p;
  }
  text += "\"," + std::to_string(type) + ",0,0," + label + "\n";
  assemble_stab('s', text);
  colon(label.c_str());
  free(last_file);
  last_file = xstrdup(file);
}

}  // namespace

void s_stab(int what) { s_stab_generic(what, ".stab", ".stabstr"); }

void s_xstab(int what) {
  SKIP_WHITESPACE();
  int length = 0;
  bool quoted = *input_line_pointer == '"';
  char* section = demand_copy_C_string(&length);
  if (!section) {
    // Without a quote the string reader has skipped the statement already.
    if (quoted) ignore_rest_of_line();
    return;
  }
  if (*input_line_pointer == ' ') ++input_line_pointer;
  if (*input_line_pointer != ',') {
    as_bad(_("comma missing in .xstabs"));
    ignore_rest_of_line();
    return;
  }
  ++input_line_pointer;
  std::string string_section = std::string(section) + "str";
  s_stab_generic(what, section, string_section.c_str());
}

unsigned get_stab_string_offset(const char* string, const char* string_section_name,
                                bool release_name) {
  olib_section* saved_section = now_seg;
  int saved_subsection = now_subseg;
  olib_section* section = subseg_new(section_name(string_section_name), 0);
  asm_segment_info* info = seg_info(section);
  auto size = reinterpret_cast<uintptr_t>(info->stab_word);
  if (size == 0) {
    *frag_more(1) = 0;
    size = 1;
    obj_set_section_flags(section, SEC_READONLY | SEC_DEBUGGING);
  }
  unsigned offset = 0;
  size_t length = strlen(string);
  if (length > 0) {
    memcpy(frag_more(length + 1), string, length + 1);
    offset = (unsigned)size;
    size += length + 1;
  }
  info->stab_word = reinterpret_cast<void*>(size);
  subseg_set(saved_section, saved_subsection);
  if (release_name) free(const_cast<char*>(string_section_name));
  return offset;
}

void stabs_generate_asm_file() {
  unsigned line;
  const char* file = as_where(&line);
  if (!file) return;
  if (use_orvyn_debug_info_extensions) {
    const char* directory = getpwd();
    char* remapped = remap_debug_filename(directory ? directory : "");
    std::string with_slash = std::string(remapped) + "/";
    free(remapped);
    generate_asm_file(N_SO, with_slash.c_str());
  }
  generate_asm_file(N_SO, file);
}

void stabs_generate_asm_lineno() {
  unsigned line;
  const char* file = as_where(&line);
  if (!file) return;
  if ((int)line == prev_lineno && prev_file && filename_cmp(file, prev_file) == 0) return;
  prev_lineno = (int)line;
  free(prev_file);
  prev_file = xstrdup(file);
  generate_asm_file(N_SOL, file);
  std::string label = label_name("L", line_label_count++);
  std::string text = std::to_string(N_SLINE) + ",0," + std::to_string(line) + "," + label;
  if (in_dot_func_p) text += std::string("-") + current_function_label;
  text += "\n";
  assemble_stab('n', text);
  colon(label.c_str());
}

void stabs_generate_asm_func(const char* name, const char* label) {
  if (!void_emitted_p) {
    assemble_stab('s', "\"void:t1=1\"," + std::to_string(N_LSYM) + ",0,0,0\n");
    void_emitted_p = true;
  }
  unsigned line;
  as_where(&line);
  assemble_stab('s', "\"" + std::string(name) + ":F1\"," + std::to_string(N_FUN) + ",0," +
                         std::to_string(line + 1) + "," + label + "\n");
  free(current_function_label);
  current_function_label = xstrdup(label);
  in_dot_func_p = true;
}

void stabs_generate_asm_endfunc(const char*, const char* label) {
  std::string end_label = label_name("endfunc", endfunc_label_count++);
  colon(end_label.c_str());
  assemble_stab('s', "\"\"," + std::to_string(N_FUN) + ",0,0," + end_label + "-" + label + "\n");
  in_dot_func_p = false;
  free(current_function_label);
  current_function_label = nullptr;
}
