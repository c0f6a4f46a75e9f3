// The statement reader and the generic directive handlers: symbol
// directives (assignments, .set family, .globl, .weakref, common storage) and
// section, alignment and control directives.
//
// Statements are parsed in place in the input buffer: the end of a statement
// is marked by writing a NUL over its end character, which is put back
// afterwards, so no statement is copied.
#include "kiv/read.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

#include "kiv/app.h"
#include "kiv/cond.h"
#include "kiv/data.h"
#include "kiv/config/obj-elf.h"
#include "kiv/config/tc-aarch64.h"
#include "kiv/depend.h"
#include "kiv/dw2gencfi.h"
#include "kiv/expr.h"
#include "kiv/frags.h"
#include "kiv/hash.h"
#include "kiv/input.h"
#include "kiv/listing.h"
#include "kiv/macro.h"
#include "kiv/sb.h"
#include "kiv/stabs.h"
#include "kiv/symbols.h"
#include "support/char_class.h"
#include "support/filenames.h"
#include "support/xmalloc.h"

// Reads assembler source one statement at a time and carries out many of the generic directives.
// read_begin has to run first, since it fills the directive table and the character tables the
// scans use. read_a_source_file then takes buffers from the input layer, tells labels,
// assignments, directives, macro calls and instructions apart, and hands each on. Handlers share
// input_line_pointer with that loop: they start at their operands and leave it past the
// statement's end, or in a new buffer after an include.
char* input_line_pointer;
char* buffer_limit;
// 0 for a character that does not end a statement, 1 for NUL and newline, 2 for the target's own
// separators.
char is_end_of_line[256];
// The characters find_end_of_line stops at outside quotes: the ends of a
// statement, quotes and the backslash.
static std::array<char, 256> line_scan_stop = [] {
  std::array<char, 256> table{};
  for (unsigned char c : {'\0', '\n', '"', '\'', '\\'}) table[c] = 1;
  return table;
}();
// Two bits for each character: LEX_NAME if it may stand inside a name, LEX_BEGIN_NAME if it may
// also start one. Digits have only the first.
char lex_type[256];
// The label defined on the current statement, or null. The loop clears it when a new statement
// begins, not after a label, so a directive that follows the label on its line can still move or
// redefine it.
asm_symbol* line_label;
// The statement's first word as written, before the loop lowers it in place. A word longer than
// 127 bytes is cut off here.
char original_case_string[128];
int mri_pending_align;
int input_from_string;
obstack notes;
obstack cond_obstack;
const char** include_dirs;
int include_dir_count;
// Starts at 1, the length of the "." that add_include_dir puts in slot 0. s_include sizes its path
// buffer from this.
int include_dir_maxlen = 1;

static asm_hash_table* po_hash;
static const char* pop_table_name;
// Zero only while the target's own table goes in, where a name given twice is fatal. Later tables
// may repeat a name that is already there.
static int pop_override_ok;
// Where reading stood before temp_ilp; null means nothing is saved, which restore_ilp treats as an
// internal error.
static char* saved_ilp;
static char* saved_limit;
// Set by .end: the rest of the current file is not read.
static bool end_of_file_requested;

// Names are without their leading dot, since the loop looks up what follows it. The number is
// passed to the handler and its meaning is the handler's own: for s_set it is assign_symbol's
// mode, and for the alignment handlers a negative value is the width of the fill pattern, so
// p2alignw passes -2 for two bytes. The row with a null name ends the table.
static const asm_pseudo_op potable[] = {
    {"byte", cons, 1},
    {"dc", cons, 2},
    {"dc.a", cons, 0},
    {"dc.b", cons, 1},
    {"dc.l", cons, 4},
    {"dc.w", cons, 2},
    {"hword", cons, 2},
    {"int", cons, 4},
    {"long", cons, 4},
    {"octa", cons, 16},
    {"quad", cons, 8},
    {"short", cons, 2},
    {"word", cons, 2},
    {"dc.d", float_cons, 'd'},
    {"dc.s", float_cons, 'f'},
    {"dc.x", float_cons, 'x'},
    {"double", float_cons, 'd'},
    {"float", float_cons, 'f'},
    {"single", float_cons, 'f'},
    {"ascii", stringer, 8},
    {"asciz", stringer, 9},
    {"string", stringer, 9},
    {"string8", stringer, 9},
    {"string16", stringer, 17},
    {"string32", stringer, 33},
    {"string64", stringer, 65},
    {"space", s_space, 0},
    {"skip", s_space, 0},
    {"zero", s_space, 0},
    {"dcb", s_space, 2},
    {"dcb.b", s_space, 1},
    {"dcb.l", s_space, 4},
    {"dcb.w", s_space, 2},
    {"ds", s_space, 2},
    {"ds.b", s_space, 1},
    {"ds.d", s_space, 8},
    {"ds.l", s_space, 4},
    {"ds.p", s_space, 12},
    {"ds.s", s_space, 4},
    {"ds.w", s_space, 2},
    {"ds.x", s_space, 12},
    {"dcb.d", s_float_space, 'd'},
    {"dcb.s", s_float_space, 'f'},
    {"dcb.x", s_float_space, 'x'},
    {"sleb128", s_leb128, 1},
    {"uleb128", s_leb128, 0},
    {"fill", s_fill, 0},
    {"incbin", s_incbin, 0},
    {"nop", s_nop, 0},
    {"nops", s_nops, 0},
    {"reloc", s_reloc, 0},
    {"rva", s_rva, 4},
    {"equ", s_set, 0},
    {"set", s_set, 0},
    {"equiv", s_set, 1},
    {"eqv", s_set, -1},
    {"global", s_globl, 0},
    {"globl", s_globl, 0},
    {"xdef", s_globl, 0},
    {"comm", s_comm, 0},
    {"xcom", s_comm, 0},
    {"common", s_mri_common, 0},
    {"common.s", s_mri_common, 1},
    {"lcomm", s_lcomm, 0},
    {"lsym", s_lsym, 0},
    {"weakref", s_weakref, 0},
    {"align", s_align_ptwo, 0},
    {"p2align", s_align_ptwo, 0},
    {"p2alignw", s_align_ptwo, -2},
    {"p2alignl", s_align_ptwo, -4},
    {"balign", s_align_bytes, 0},
    {"balignw", s_align_bytes, -2},
    {"balignl", s_align_bytes, -4},
    {"text", s_text, 0},
    {"data", s_data, 0},
    {"offset", s_struct, 0},
    {"struct", s_struct, 0},
    {"org", s_org, 0},
    {"linkonce", s_linkonce, 0},
    {"mri", s_mri, 0},
    {".mri", s_mri, 0},
    {"end", s_end, 0},
    {"func", s_func, 0},
    {"endfunc", s_func, 1},
    {"err", s_err, 0},
    {"error", s_errwarn, 1},
    {"warning", s_errwarn, 0},
    {"fail", s_fail, 0},
    {"print", s_print, 0},
    {"abort", s_abort, 0},
    {"include", s_include, 0},
    {"file", s_app_file, 0},
    {"appfile", s_app_file, 1},
    {"linefile", s_app_line, 0},
    {"appline", s_app_line, 1},
    {"debug", s_ignore, 0},
    {"extern", s_ignore, 0},
    {"format", s_ignore, 0},
    {"lflags", s_ignore, 0},
    {"name", s_ignore, 0},
    {"noformat", s_ignore, 0},
    {"spc", s_ignore, 0},
    {"xref", s_ignore, 0},
    {"this_harl_requires_the_orvyn_assembler", s_ignore, 0},
    {"this_HARL_requires_the_ORVYN_assembler", s_ignore, 0},
    {"eject", listing_eject, 0},
    {"page", listing_eject, 0},
    {"list", listing_list, 1},
    {"nolist", listing_list, 0},
    {"nopage", listing_nopage, 0},
    {"llen", listing_psize, 1},
    {"plen", listing_psize, 0},
    {"psize", listing_psize, 0},
    {"sbttl", listing_title, 1},
    {"title", listing_title, 0},
    {"ttl", listing_title, 0},
    {"stabd", s_stab, 'd'},
    {"stabn", s_stab, 'n'},
    {"stabs", s_stab, 's'},
    {"xstabs", s_xstab, 's'},
    {"endm", s_bad_end, 0},
    {"endr", s_bad_end, 1},
    {"macro", s_macro, 0},
    {"exitm", s_mexit, 0},
    {"mexit", s_mexit, 0},
    {"purgem", s_purgem, 0},
    {"irp", s_irp, 0},
    {"irep", s_irp, 0},
    {"irpc", s_irp, 1},
    {"irepc", s_irp, 1},
    {"rept", s_rept, 0},
    {"rep", s_rept, 0},
    {"altmacro", s_altmacro, 1},
    {"noaltmacro", s_altmacro, 0},
    {"if", s_if, op_ne},
    {"ifne", s_if, op_ne},
    {"ifeq", s_if, op_eq},
    {"iflt", s_if, op_lt},
    {"ifle", s_if, op_le},
    {"ifge", s_if, op_ge},
    {"ifgt", s_if, op_gt},
    {"elseif", s_elseif, op_ne},
    {"else", s_else, 0},
    {"elsec", s_else, 0},
    {"endif", s_endif, 0},
    {"endc", s_endif, 0},
    {"ifb", s_ifb, 1},
    {"ifnb", s_ifb, 0},
    {"ifc", s_ifc, 0},
    {"ifnc", s_ifc, 1},
    {"ifdef", s_ifdef, 0},
    {"ifndef", s_ifdef, 1},
    {"ifnotdef", s_ifdef, 1},
    {"ifeqs", s_ifeqs, 0},
    {"ifnes", s_ifeqs, 1},
    {nullptr, nullptr, 0},
};

// ---- Tables ----

void pop_insert(const asm_pseudo_op* table) {
  for (const asm_pseudo_op* row = table; row->poc_name; ++row) {
    const char* error = hash_insert(po_hash, row->poc_name, const_cast<asm_pseudo_op*>(row));
    // Only the "exists" answer is let through, and only once overriding is allowed; any other
    // answer from the hash table is fatal.
    if (error && (!pop_override_ok || strcmp(error, "exists") != 0))
      as_fatal(_("error constructing %s pseudo-op table: %s"), pop_table_name, error);
  }
}

// Statements name the same few directives over and over: the last answer
// for each short name (up to eight bytes, gathered in one word) spares the
// table lookup.  The table is made once, before any statement.
struct pseudo_op_lookup {
  // The name's bytes with the first in the low eight bits: "set" gives 0x746573 with length 3.
  uint64_t key;
  size_t length;  // 0: empty
  const asm_pseudo_op* row;
};
// Each name maps to one slot and a newcomer replaces what was there. A null row is kept as well,
// so a name once found missing stays missing until the slots are cleared; rows have to be in the
// table before the first lookup.
static pseudo_op_lookup pseudo_op_lookups[64];

static const asm_pseudo_op* find_pseudo_op(const char* name) {
  uint64_t key = 0;
  size_t length = 0;
  for (; name[length]; ++length) {
    // Reached when a ninth byte exists, so names of exactly eight bytes still use the slots and
    // longer ones go straight to the table.
    if (length == sizeof key) return static_cast<const asm_pseudo_op*>(hash_find(po_hash, name));
    key |= uint64_t((unsigned char)name[length]) << (8 * length);
  }
  // A lone "." gives an empty name. It may not use a slot, because length 0 is the mark of an
  // unused one and would match it.
  if (length == 0) return static_cast<const asm_pseudo_op*>(hash_find(po_hash, name));
  // The multiplication spreads the name's bits upward and the shift keeps the top six, giving an
  // index from 0 to 63.
  pseudo_op_lookup& slot = pseudo_op_lookups[((key + length) * 0x9e3779b97f4a7c15ull) >> 58];
  if (slot.length != length || slot.key != key)
    slot = {key, length, static_cast<const asm_pseudo_op*>(hash_find(po_hash, name))};
  return slot.row;
}

void read_begin_pseudo_ops() {
  // The slots hold rows found in the former table, so they have to be emptied whenever a new one
  // is built.
  memset(pseudo_op_lookups, 0, sizeof pseudo_op_lookups);
  po_hash = hash_new();
  pop_table_name = "md";
  pop_override_ok = 0;
  pop_insert(md_pseudo_table);
  pop_override_ok = 1;
  pop_table_name = "obj";
  elf_pop_insert();
  pop_table_name = "standard";
  pop_insert(potable);
  pop_table_name = "cfi";
  pop_insert(cfi_pseudo_table);
}

void read_begin() {
#ifdef TOOLCHAIN_IN_PROCESS_RUNS
  // Built once before the first of many assemblies (the fuzz target),
  // which puts the table back as it was after each one.
  if (!po_hash)
#endif
    read_begin_pseudo_ops();
  elf_obj_read_begin_hook();
  _obstack_begin(&notes, chunksize, 0, xmalloc, free);
  _obstack_begin(&cond_obstack, chunksize, 0, xmalloc, free);

  // Both values count as an end of statement; only a newline moves the line counter, which the
  // loop checks by itself.
  is_end_of_line[0] = 1;
  is_end_of_line[(unsigned char)'\n'] = 1;
  for (const char* p = aarch64_line_separator_chars; *p; ++p) {
    is_end_of_line[(unsigned char)*p] = 2;
    // The fast skip in find_end_of_line looks only at this table. A separator missing here would
    // be run over and two statements would be taken as one.
    line_scan_stop[(unsigned char)*p] = 1;
  }
  for (int c = 0; c < 256; ++c) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A digit may continue a name but not begin one, which leaves "1:" to the loop's numeric label
    // branch. Bytes from 128 up count as letters, so names in UTF-8 go through whole.
    if (c >= '0' && c <= '9')
      lex_type[c] = LEX_NAME;
    else if (letter || c == '$' || c == '.' || c == '_' || c >= 128)
      lex_type[c] = LEX_NAME | LEX_BEGIN_NAME;
    else
      lex_type[c] = 0;
  }
  if (flag_mri) lex_type[(unsigned char)'?'] = LEX_NAME | LEX_BEGIN_NAME;
}

const asm_pseudo_op* po_entry_find(const char* name) {
  return static_cast<const asm_pseudo_op*>(hash_find(po_hash, name));
}

void read_print_statistics(FILE* file) { hash_print_statistics(file, "pseudo-op table", po_hash); }

// ---- Operand helpers ----

void ignore_rest_of_line() {
  while (input_line_pointer < buffer_limit && !is_end_of_stmt(*input_line_pointer))
    ++input_line_pointer;
  // Steps over the end character as well. If the buffer ran out first, the pointer ends at
  // buffer_limit + 1; demand_empty_rest_of_line and the statement loop both test for a pointer
  // beyond the limit.
  ++input_line_pointer;
}

void s_ignore(int) { ignore_rest_of_line(); }

// The usual last step of a handler. It consumes the end character, so it must not follow
// ignore_rest_of_line, which has already done so: it would then judge the next statement and
// report that as junk.
void demand_empty_rest_of_line() {
  SKIP_WHITESPACE();
  if (input_line_pointer > buffer_limit) return;
  if (is_end_of_stmt(*input_line_pointer)) {
    ++input_line_pointer;
    return;
  }
  unsigned char c = (unsigned char)*input_line_pointer;
  if (c >= ' ' && c < 127)
    as_bad(_("junk at end of line, first unrecognized character is `%c'"), c);
  else
    as_bad(_("junk at end of line, first unrecognized character valued 0x%x"), c);
  ignore_rest_of_line();
}

int is_it_end_of_statement() {
  SKIP_WHITESPACE();
  return is_end_of_line[(unsigned char)*input_line_pointer];
}

// A missing expression is 0 without a message, which is what lets .text stand without a
// subsection. Any other result that is not a constant is reported and also gives 0, so callers
// always go on with a number.
offsetT get_absolute_expression() {
  asm_expression e;
  expr(0, &e, expr_mode_resolving);
  if (e.op == op_constant) return e.add_number;
  if (e.op != op_absent) as_bad(_("bad or irreducible absolute expression"));
  return 0;
}

bool get_subsection_number(int* subsection, offsetT bias) {
  offsetT value = get_absolute_expression();
  // The bias is taken off the upper limit rather than added to the value, so the sum below fits an
  // int. With a bias of 1000 the largest number accepted is 2147482647. This holds for a bias that
  // is not negative.
  if (value < (offsetT)INT_MIN || value > (offsetT)INT_MAX - bias) {
    const char* file;
    unsigned line;
    file = as_where(&line);
    as_bad_value_out_of_range(_("subsection"), value, INT_MIN, INT_MAX - bias, file, line);
    // The statement is gone once false is returned, so the caller has to return without checking
    // the rest of the line.
    ignore_rest_of_line();
    return false;
  }
  *subsection = (int)(value + bias);
  return true;
}

char get_absolute_expression_and_terminator(long* value) {
  *value = (long)get_absolute_expression();
  return *input_line_pointer++;
}

// The section returned is never undefined_section. A bad, missing or undefined operand is reported
// and turned into the constant 0 in the absolute section, with both symbols cleared, so do_org can
// use the expression without further tests.
olib_section* get_known_segmented_expression(asm_expression* e) {
  olib_section* section = expression(e);
  if (e->op == op_illegal || e->op == op_absent || e->op == op_big) {
    as_bad(_("expected address expression"));
    e->op = op_constant;
    e->add_number = 0;
    e->add_symbol = e->op_symbol = nullptr;
    return absolute_section;
  }
  if (section == undefined_section) {
    if (e->add_symbol && S_GET_SEGMENT(e->add_symbol) != expr_section)
      as_warn(_("symbol \"%s\" undefined; zero assumed"), S_GET_NAME(e->add_symbol));
    else
      as_warn(_("some symbol undefined; zero assumed"));
    e->op = op_constant;
    e->add_number = 0;
    e->add_symbol = e->op_symbol = nullptr;
    return absolute_section;
  }
  return section;
}

// Gives the next byte of a quoted string as 0 to 255, or 256 at its end. The pointer must already
// be past the opening quote; at a closing quote it is left just after it.
unsigned next_char_of_string() {
  unsigned c = (unsigned char)*input_line_pointer++;
  switch (c) {
    case 0:
      // Stays on the NUL, so the caller still sees the end of the statement and nothing reads on
      // past it.
      --input_line_pointer;
      return 256;
    case '"':
      return 256;
    case '\n':
      // The newline becomes part of the string, which goes on into the next line. The statement
      // loop will not meet this newline, so the line is counted here.
      as_warn(_("unterminated string; newline inserted"));
      bump_line_counters();
      return c;
    case '\\': {
      c = (unsigned char)*input_line_pointer++;
      switch (c) {
        case 'b': return 8;
        case 'f': return 12;
        case 'n': return 10;
        case 'r': return 13;
        case 't': return 9;
        case 'v': return 11;
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
          unsigned number = 0;
          int digits = 0;
          // Takes up to three digits, and 8 and 9 count as digits too: \101 is 65 and \18 is 1 * 8
          // + 8 = 16. Only the low eight bits are kept, so \777 gives 255.
          while (digits < 3 && c >= '0' && c <= '9') {
            number = number * 8 + (c - '0');
            ++digits;
            c = (unsigned char)*input_line_pointer++;
          }
          // The loop has always read one character beyond the number, also after a third digit,
          // and that one belongs to the string.
          --input_line_pointer;
          return number & 0xff;
        }
        case 'x':
        case 'X': {
          unsigned number = 0;
          for (;;) {
            c = (unsigned char)*input_line_pointer;
            int digit;
            if (c >= '0' && c <= '9') digit = (int)c - '0';
            else if (c >= 'a' && c <= 'f') digit = (int)c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = (int)c - 'A' + 10;
            else break;
            // There is no limit on the digits. Overflow only loses high bits, and the low eight
            // are returned, so \x1234 gives 0x34; \x without a digit gives 0.
            number = number * 16 + (unsigned)digit;
            ++input_line_pointer;
          }
          return number & 0xff;
        }
        case '\n':
          as_warn(_("unterminated string; newline inserted"));
          bump_line_counters();
          return c;
        case 0:
          // Goes back to the backslash itself, so that the caller's check of the rest of the line
          // finds it there and reports it.
          input_line_pointer -= 2;
          return 256;
        default:
          // Any other character stands for itself, which is how an escaped quote and an escaped
          // backslash get into a string.
          return c;
      }
    }
    default:
      return c;
  }
}

// The copy lies on the notes obstack and is not for the caller to free. It may hold NUL bytes, so
// the count in length is what tells its size; the final NUL is not counted. Null means that no
// quote was found and the statement has been skipped.
char* demand_copy_string(int* length) {
  SKIP_WHITESPACE();
  if (*input_line_pointer != '"') {
    as_bad(_("missing string"));
    *length = 0;
    ignore_rest_of_line();
    return nullptr;
  }
  ++input_line_pointer;
  unsigned c;
  int count = 0;
  while ((c = next_char_of_string()) < 256) {
    obstack_append_byte(&notes, (int)c);
    ++count;
  }
  obstack_append_byte(&notes, 0);
  *length = count;
  return static_cast<char*>(obstack_finish_object(&notes));
}

char* demand_copy_C_string(int* length) {
  char* text = demand_copy_string(length);
  if (text) {
    for (int i = 0; i < *length; ++i)
      if (text[i] == 0) {
        as_bad(_("this string may not contain '\\0'"));
        *length = 0;
        // This null differs from the one for a missing string: the pointer is still just past the
        // closing quote, with the end of the statement unread.
        return nullptr;
      }
  }
  return text;
}

// The caller owns the returned name and frees it. The pointer ends at the first character after
// the name and its white space. Null means the error has been reported and the statement skipped.
char* read_symbol_name() {
  char* name;
  char c = *input_line_pointer++;
  if (c == '"') {
    size_t length = 128;
    // One byte beyond length is kept for the final NUL, here and when the buffer grows, so a name
    // that fills it exactly can still be ended.
    name = static_cast<char*>(xmalloc(length + 1));
    size_t used = 0;
    unsigned ch;
    while ((ch = next_char_of_string()) < 256) {
      if (used == length) {
        length += 128;
        name = static_cast<char*>(xrealloc(name, length + 1));
      }
      name[used++] = (char)ch;
    }
    name[used] = 0;
    mbstate_t state{};
    const char* cursor = name;
    // With no destination the call only checks that the bytes form characters of the locale. The
    // name is used as it is even when they do not.
    if (mbsrtowcs(nullptr, &cursor, 0, &state) == (size_t)-1)
      as_warn(_("symbol name not recognised in the current locale"));
    if (used == 0) {
      free(name);
      as_bad(_("expected symbol name"));
      ignore_rest_of_line();
      return nullptr;
    }
  } else if (is_name_beginner(c) || (input_from_string && c == '\001')) {
    char* start = input_line_pointer - 1;
    while (is_part_of_name(*input_line_pointer) ||
           (input_from_string && *input_line_pointer == '\001'))
      ++input_line_pointer;
    name = xstrndup(start, (size_t)(input_line_pointer - start));
  } else {
    // The character may itself be the end of the statement. Without the step back,
    // ignore_rest_of_line would run on and drop the following statement too.
    --input_line_pointer;
    as_bad(_("expected symbol name"));
    ignore_rest_of_line();
    return nullptr;
  }
  SKIP_WHITESPACE();
  return name;
}

// Points the reader at a string of the caller's until restore_ilp. There is room for one saved
// position only, so a nested call aborts. The text must end in NUL and stay in place until then.
void temp_ilp(char* text) {
  if (input_from_string || !text) as_abort(__FILE__, __LINE__, __func__);
  saved_ilp = input_line_pointer;
  saved_limit = buffer_limit;
  if (!saved_ilp) {
    static char empty[] = "";
    // Before any input the pointer is null, which would look like nothing saved; an empty string
    // takes its place.
    saved_ilp = saved_limit = empty;
  }
  input_line_pointer = text;
  buffer_limit = text + strlen(text);
  input_from_string = 1;
}

void restore_ilp() {
  if (!saved_ilp) as_abort(__FILE__, __LINE__, __func__);
  input_line_pointer = saved_ilp;
  buffer_limit = saved_limit;
  input_from_string = 0;
  saved_ilp = nullptr;
}

char* find_end_of_line(char* s, int mri_string) {
  char inquote = 0;
  bool inescape = false;
  for (;;) {
    // Outside quotes and escapes, runs of other characters are skipped.
    if (!inquote && !inescape)
      while (!line_scan_stop[(unsigned char)*s]) ++s;
    // Inside quotes a printable separator is data, but a newline or NUL still ends the statement,
    // so a forgotten quote does not normally swallow the lines after it.
    if (!(!is_end_of_stmt(*s) || (inquote && !iscntrl((unsigned char)*s)) ||
          (inquote == '\'' && flag_mri)))
      break;
    // The exclusive or turns the quote on and, at the same character, off again. A single quote
    // counts only when mri_string is set.
    if (mri_string && *s == '\'')
      inquote ^= *s;
    else if (!inescape && *s == '"')
      inquote ^= *s;
    // A second backslash ends the escape that the first began. So in \\" the quote closes the
    // string, while in \" it does not.
    if (*s == '\\')
      inescape = !inescape;
    else
      inescape = false;
    ++s;
  }
  if (inquote) as_warn(_("missing closing `%c'"), inquote);
  // Statements in a branch that is not assembled are still scanned to find their end, but get no
  // warning for this.
  if (inescape && !ignore_input()) as_warn(_("stray `\\'"));
  return s;
}

// Cuts the statement off with a NUL so the operand readers stop there. The character it replaced
// is returned through stop and has to go back by mri_comment_end, or the buffer stays cut at this
// point.
char* mri_comment_field(char* stop) {
  char* end = find_end_of_line(input_line_pointer, 0);
  *stop = *end;
  *end = 0;
  return end;
}

void mri_comment_end(char* end, int saved) {
  // The position is taken from end and not from where the operands stopped, so the statement is
  // left properly however much of it was read.
  input_line_pointer = end;
  *end = (char)saved;
  while (!is_end_of_stmt(*input_line_pointer)) ++input_line_pointer;
  ++input_line_pointer;
}

void add_include_dir(char* path) {
  // The table grows by doubling, so that many -I options cost linear time.
  static int include_dir_room;
  if (include_dir_count == 0) {
    include_dir_room = 2;
    include_dirs = static_cast<const char**>(xmalloc(include_dir_room * sizeof(char*)));
    // The first directory given also brings in ".", so the count goes from 0 to 2 and the given
    // path takes slot 1.
    include_dirs[0] = ".";
    include_dir_count = 2;
  } else {
    ++include_dir_count;
    if (include_dir_count > include_dir_room) {
      include_dir_room *= 2;
      include_dirs =
          static_cast<const char**>(xrealloc(include_dirs, include_dir_room * sizeof(char*)));
    }
  }
  // Only the pointer is kept, so the path has to last as long as the table does.
  include_dirs[include_dir_count - 1] = path;
  int length = (int)strlen(path);
  if (length > include_dir_maxlen) include_dir_maxlen = length;
}

void generate_lineno_debug() {
  if (debug_type == 2) stabs_generate_asm_lineno();
}

// ---- The statement loop ----

// Skips the statement that began at `start` (its first character).
static void skip_statement(char* start) {
  char* end = find_end_of_line(start, flag_mri);
  // Goes past the end character, unless the statement ends at the buffer's limit, where there is
  // none to pass.
  input_line_pointer = end < buffer_limit ? end + 1 : buffer_limit;
}

// Reads the #APP block that begins after the marker and pushes its scrubbed
// text as the next input.
static void read_app_block() {
  // The loop has consumed the # and matched these four bytes, newline included. That newline is
  // never seen by the loop, so it is counted on the next line.
  input_line_pointer += 4;  // "APP\n"
  bump_line_counters();
  // Taken before the block is read, because fetching more buffers below may close expansions that
  // were open here.
  const int depth = input_expansion_depth();
  std::string text;
  static const char end_marker[] = "#NO_APP\n";
  for (;;) {
    char* found = nullptr;
    // The bound keeps the eight-byte comparison inside the current buffer.
    for (char* p = input_line_pointer; p + 8 <= buffer_limit; ++p)
      if (memcmp(p, end_marker, 8) == 0) {
        found = p;
        break;
      }
    if (found) {
      text.append(input_line_pointer, found);
      input_line_pointer = found + 8;
      break;
    }
    // No marker in this buffer: all that is left belongs to the block, and the search goes on in
    // the next one.
    text.append(input_line_pointer, buffer_limit);
    buffer_limit = input_scrub_next_buffer(&input_line_pointer);
    if (!buffer_limit) {
      input_line_pointer = nullptr;
      break;
    }
  }
  // Scrub the block with a fresh scrubber state.
  sb block;
  sb_new(&block);
  // The scrubber is in the middle of the surrounding input. Its state is put aside here and
  // app_pop brings it back once the block is done.
  app_save* saved = app_push();
  scrub_string = text.data();
  scrub_string_end = text.data() + text.size();
  size_t size = text.size() + 1;
  std::string scrubbed(size, '\0');
  size_t used = 0;
  for (;;) {
    size_t n = do_scrub_chars(scrub_from_string, scrubbed.data() + used, size - used);
    used += n;
    // Room left over with nothing returned means the text is used up. A full buffer says nothing
    // about that, so it grows by 100 and the scrubber is asked again.
    if (used < size) {
      if (n == 0) break;
      continue;
    }
    size += 100;
    scrubbed.resize(size);
  }
  app_pop(saved);
  sb_add_buffer(&block, scrubbed.data(), used);
  // When the input ended inside the block, the block is still read and the
  // file ends after it.
  input_scrub_include_sb(&block, input_line_pointer, 0, std::max(0, depth - input_expansion_depth()));
  // Reading goes on in the scrubbed block; the text after the marker was given above as the place
  // to return to.
  buffer_limit = input_scrub_next_buffer(&input_line_pointer);
  sb_kill(&block);
}

// Lists a statement of a macro expansion, marked with one ">" per level of
// expansion; a statement reached again after its label is not listed twice.
static char* last_listed_macro_line;

static void list_macro_line() {
  char* end = find_end_of_line(input_line_pointer, flag_mri);
  if (end == last_listed_macro_line) return;
  last_listed_macro_line = end;
  // At a depth of two the listed line begins with ">> ".
  std::string text(macro_nest, '>');
  text += ' ';
  text.append(input_line_pointer, end);
  // The listing gets a heap copy, since text is gone when this returns.
  listing_newline(xstrdup(text.c_str()));
}

static bool is_mri_alignment_exempt(const asm_pseudo_op* row) {
  auto h = row->poc_handler;
  // Byte data and byte-sized space go on at any address.
  if ((h == cons || h == s_space) && row->poc_val == 1) return true;
  return h == s_if || h == s_ifdef || h == s_ifc || h == s_ifeqs || h == s_else ||
         h == s_endif || h == s_globl || h == s_ignore;
}

static void do_pending_mri_align() {
  // Power 1 aligns to two bytes. A label on the same line was placed before the padding, so it is
  // moved to the aligned address; otherwise it would name the padding byte and not the data.
  do_align(1, nullptr, 0, 0);
  mri_pending_align = 0;
  if (line_label) {
    symbol_set_frag(line_label, frag_now);
    S_SET_VALUE(line_label, frag_now_fix());
  }
}

// The scrubber drops white space between a word and a colon, so the
// hexadecimal form of a floating-point datum, ".float :3f800000", reaches the
// reader as ".float:3f800000" and would read as a label followed by junk.  A
// floating-point directive whose colon is followed by a run of hexadecimal
// digits that ends the operand is that datum; as a label the same text could
// only have been an error.
static bool is_hex_float_operand(const char* name, const char* after_colon) {
  if (name[0] != '.') return false;
  const char* p = after_colon;
  bool digits = false;
  for (; support::is_xdigit(*p) || *p == '_'; ++p) digits |= *p != '_';
  // At least one real digit is needed, as underscores alone do not count, and the run has to reach
  // a comma or the end of the statement. So ".float:3f800000" is a datum, while ".float: 3" is
  // read as a label.
  if (!digits || !(is_end_of_stmt(*p) || *p == ',')) return false;
  std::string key(name + 1);
  // The caller has not lowered the name yet and may still need it as a label in its own case, so a
  // copy is lowered for the lookup.
  for (char& ch : key) ch = (char)tolower((unsigned char)ch);
  auto* row = static_cast<const asm_pseudo_op*>(hash_find(po_hash, key.c_str()));
  return row && row->poc_handler == float_cons;
}

void read_a_source_file(const char* name) {
  // tolower of every byte, taken once the locale is set.
  static const auto lower_case = [] {
    std::array<unsigned char, 256> table;
    for (int c = 0; c < 256; ++c) table[c] = (unsigned char)tolower(c);
    return table;
  }();
  input_scrub_new_file(name);
  listing_file(name);
  listing_newline(nullptr);
  register_dependency(name);
  if (debug_type == 2) stabs_generate_asm_file();
  end_of_file_requested = false;

  while (!end_of_file_requested &&
         (buffer_limit = input_scrub_next_buffer(&input_line_pointer)) != nullptr) {
    // A new buffer may lie at the same address as the last one, so an old position could hide a
    // statement from the listing.
    last_listed_macro_line = nullptr;
    while (input_line_pointer && input_line_pointer < buffer_limit && !end_of_file_requested) {
      // Looks at the byte before the pointer, which must be readable even at the start of a
      // buffer. It is false after a label, so the dot symbol, the start-of-line hook and
      // line_label are not touched again halfway through a statement.
      bool new_line = is_end_of_stmt(input_line_pointer[-1]);
      if (new_line) {
        symbol_set_value_now(&dot_symbol);
        aarch64_start_line_hook();
        // Only a newline counts. Statements divided by a separator share one line number.
        if (input_line_pointer[-1] == '\n') bump_line_counters();
        line_label = nullptr;
      }
      if (listing && (listing & 64) && macro_nest > 0)
        list_macro_line();
      else if (listing)
        listing_newline(nullptr);

      char c;
      do c = *input_line_pointer++;
      while (c == ' ' || c == '\t' || c == '\f');

      if (is_name_beginner(c) || c == '"') {
        char* start = input_line_pointer - 1;
        // In a branch that is not assembled, the statement is dropped before its name is cut off
        // or looked up.
        if (ignore_input()) {
          skip_statement(start);
          continue;
        }
        --input_line_pointer;
        char* s;
        // The character after the name is overwritten with NUL and returned. Until
        // restore_line_pointer puts it back, s is a proper string; afterwards it runs on into the
        // operands.
        char terminator = get_symbol_name(&s);
        // The character after the name, and the text after that.
        char* after = input_line_pointer + 1;
        // For a quoted name the terminator is the closing quote, so the character that decides
        // what the statement is comes one later.
        char next = terminator == '"' ? *after : terminator;
        char* rest = terminator == '"' ? after + 1 : after;

        // Labels are tested first, so the rest of the line comes round again as a statement of its
        // own. The name is still NUL-terminated when colon gets it.
        if ((next == ':' && !(terminator != '"' && is_hex_float_operand(s, rest))) ||
            (next == '/' && aarch64_data_in_code())) {
          line_label = colon(s);
          restore_line_pointer(terminator);
          if (*input_line_pointer == ':' || *input_line_pointer == '/') ++input_line_pointer;
          SKIP_WHITESPACE();
          continue;
        }
        if (terminator != '"' &&
            ((next == '=' && rest[0] == '=') ||
             ((next == ' ' || next == '\t') && rest[0] == '=' && rest[1] == '='))) {
          // The double sign has to be tested before the single one, which would also match its
          // first character. Mode -1 leaves the expression to be evaluated where the symbol is
          // used.
          equals(s, -1);
          demand_empty_rest_of_line();
          continue;
        }
        if (terminator != '"' &&
            (next == '=' || ((next == ' ' || next == '\t') && rest[0] == '='))) {
          equals(s, 1);
          demand_empty_rest_of_line();
          continue;
        }

        // One pass keeps the name as written (for messages) and lowers it.
        size_t kept = 0;
        // Only the first word is lowered, in the buffer itself; operands keep their case. Labels
        // and assigned symbols have left the loop body by now, so their names are not changed.
        for (char* p = s; *p; ++p) {
          if (kept < sizeof original_case_string - 1) original_case_string[kept++] = *p;
          *p = (char)lower_case[(unsigned char)*p];
        }
        original_case_string[kept] = 0;

        if (*s == '.') {
          auto* row = find_pseudo_op(s + 1);
          if (row && !row->poc_handler) row = nullptr;
          // An exempt directive leaves the alignment pending for a later statement. Anything else
          // settles it before its handler can place data.
          if (mri_pending_align &&
              !(row && ((row->poc_handler == s_ignore) || is_mri_alignment_exempt(row))))
            do_pending_mri_align();
          if (!row) {
            // Copied while the NUL is still in place, for the message and for finding the end of
            // the name again.
            std::string word(s);
            restore_line_pointer(terminator);
            if (macro_defined) {
              // Not a directive: perhaps a macro whose name begins with a dot.
              char* end = find_end_of_line(input_line_pointer, flag_mri);
              char saved_end = *end;
              *end = 0;
              // try_macro wants the statement cut off at its end, with the pointer there and the
              // replaced character passed along. If it declines, the character goes back and the
              // pointer returns to just after the name, so the error path skips this statement and
              // not the next.
              input_line_pointer = end;
              if (try_macro(saved_end, s)) continue;
              *end = saved_end;
              input_line_pointer = s + word.size();
            }
            as_bad(_("unknown pseudo-op: `%s'"), word.c_str());
            ignore_rest_of_line();
            continue;
          }
          restore_line_pointer(terminator);
          if (*input_line_pointer == ' ' || *input_line_pointer == '\t') ++input_line_pointer;
          // The handler begins at its first operand and moves input_line_pointer itself, perhaps
          // into another buffer. Nothing found in the old buffer may be used after this.
          row->poc_handler(row->poc_val);
          if (row->poc_handler == s_end) end_of_file_requested = true;
          continue;
        }

        restore_line_pointer(terminator);
        char* end = find_end_of_line(input_line_pointer, flag_mri);
        char saved_end = *end;
        *end = 0;
        generate_lineno_debug();
        input_line_pointer = end;
        // A macro is tried before the instruction set, so it takes precedence over an instruction
        // of the same name. A pending alignment waits until after that, as the expansion's own
        // statements will settle it.
        if (macro_defined && try_macro(saved_end, s)) continue;
        if (mri_pending_align) do_pending_mri_align();
        md_assemble(s);
        if (!input_line_pointer) as_fatal(_("unable to continue with assembly."));
        *end = saved_end;
        // Set from end again, since parsing the operands may have left the pointer anywhere in the
        // statement.
        input_line_pointer = end + 1;
        continue;
      }

      if (is_end_of_stmt(c)) continue;

      if (c >= '0' && c <= '9') {
        char* start = input_line_pointer - 1;
        if (ignore_input()) {
          skip_statement(start);
          continue;
        }
        // The number wraps silently; labels are kept below 2^63.
        unsigned long digits = (unsigned long)(c - '0');
        char* p = input_line_pointer;
        while (*p >= '0' && *p <= '9') digits = digits * 10 + (unsigned long)(*p++ - '0');
        // Dropping the sign bit keeps a number that wrapped from becoming negative. If no colon
        // follows, the pointer has not moved past the first digit, and the check at the foot of
        // the loop reports that digit.
        long number = (long)(digits & LONG_MAX);
        if (*p == ':') {
          // The count goes up first, so that the name made on the next line belongs to this
          // definition and not to the previous one with the same number.
          fb_label_instance_inc(number);
          line_label = colon(fb_label_name(number, 0));
          input_line_pointer = p + 1;
          continue;
        }
      }

      if (c == '#') {
        if (strncmp(input_line_pointer, "APP\n", 4) == 0) {
          read_app_block();
          continue;
        }
        // Any other line with a # here is a comment and is passed over whole.
        skip_statement(input_line_pointer - 1);
        continue;
      }

      if (ignore_input()) {
        skip_statement(input_line_pointer - 1);
        continue;
      }
      // Goes back to the character no branch knew, so that the message names it.
      --input_line_pointer;
      demand_empty_rest_of_line();
    }
  }
  // The dot symbol last held the start of a statement; it now moves to the end of what was
  // assembled.
  symbol_set_value_now(&dot_symbol);
  aarch64_cleanup();
  input_scrub_close();
}

void s_bad_end(int is_repeat) {
  if (is_repeat)
    as_warn(_(".end%c encountered without preceding %s"), 'r', ".rept, .irp, or .irpc");
  else
    as_warn(_(".end%c encountered without preceding %s"), 'm', ".macro");
  demand_empty_rest_of_line();
}

// ---- Symbol directives ----

void equals(char* name, int reassign) {
  // The pointer stands on the NUL after the name, where the = itself was if no blank came before
  // it. For "a=5" this step reaches the 5; for "a = 5" it reaches the = and the next line passes
  // it. For "a == 5" all three steps are needed.
  ++input_line_pointer;
  if (*input_line_pointer == '=') ++input_line_pointer;
  if (reassign < 0 && *input_line_pointer == '=') ++input_line_pointer;
  while (*input_line_pointer == ' ' || *input_line_pointer == '\t') ++input_line_pointer;
  char stop = 0;
  char* stopc = flag_mri ? mri_comment_field(&stop) : nullptr;
  // A reassign of 1 becomes mode 0, 0 becomes mode 1, and -1 stays -1.
  assign_symbol(name, reassign >= 0 ? !reassign : reassign);
  if (flag_mri) {
    demand_empty_rest_of_line();
    mri_comment_end(stopc, stop);
  }
}

// Mode 0 makes a symbol that may be set again, mode 1 one that may not, and mode -1 one whose
// expression is read without being evaluated now. The operands are still to be read when this is
// called, and the caller checks the rest of the line.
void assign_symbol(char* name, int mode) {
  if (name[0] == '.' && name[1] == 0) {
    asm_expression e;
    olib_section* section = get_known_segmented_expression(&e);
    // Assigning to "." moves the location counter just as .org does, with a fill of 0.
    do_org(section, &e, 0);
    return;
  }
  asm_symbol* symbol = symbol_find(name);
  if (!symbol) {
    symbol = md_undefined_symbol(name);
    if (!symbol) {
      symbol = symbol_find_or_make(name);
      // A frag on no chain, only to tell the listing's symbol table where
      // the symbol was first assigned.
      if (listing & 2) {  // symbols listed
        auto* dummy = static_cast<asm_frag*>(obstack_allocate(&notes, sizeof(asm_frag)));
        memset(dummy, 0, sizeof(asm_frag));
        dummy->listing_line = listing_tail();
        dummy->tail_symbol = symbol;
        symbol_set_frag(symbol, dummy);
      }
    }
  }
  if (S_IS_DEFINED(symbol) || symbol_equated_p(symbol)) {
    // A symbol set in mode 0 may be set again in mode 0. A label, or a symbol already set and now
    // named by .equiv or .eqv, is refused unless it is marked as open to redefinition.
    if ((mode != 0 || !S_IS_VOLATILE(symbol)) && !S_CAN_BE_REDEFINED(symbol)) {
      as_bad(_("symbol `%s' is already defined"), name);
      ignore_rest_of_line();
      // The caller will still check the rest of the line, so the end character is handed back to
      // it. Without this the check would fall on the next statement.
      --input_line_pointer;
      return;
    }
    // A fresh symbol takes the new value, so expressions that already hold the old one keep the
    // value they were written with.
    if (S_IS_VOLATILE(symbol)) symbol = symbol_clone(symbol, 1);
  }
  if (mode == 0)
    S_SET_VOLATILE(symbol);
  else if (mode < 0)
    S_SET_FORWARD_REF(symbol);
  pseudo_set(symbol);
}

void pseudo_set(asm_symbol* symbol) {
  asm_expression e;
  if (S_IS_FORWARD_REF(symbol))
    deferred_expression(&e);
  else
    expression(&e);

  if (e.op == op_illegal) {
    as_bad(_("illegal expression"));
    // After a message the symbol is still defined, as 0, so later uses do not add errors of their
    // own.
    e.op = op_constant;
    e.add_number = 0;
  } else if (e.op == op_absent) {
    as_bad(_("missing expression"));
    e.op = op_constant;
    e.add_number = 0;
  } else if (e.op == op_big) {
    // For op_big a positive add_number means a large integer; zero or less means a floating-point
    // number.
    if (e.add_number > 0)
      as_bad(_("bignum invalid"));
    else
      as_bad(_("floating point number invalid"));
    e.op = op_constant;
    e.add_number = 0;
  } else if (e.op == op_subtract && !S_IS_FORWARD_REF(symbol) && e.add_symbol && e.op_symbol &&
             S_GET_SEGMENT(e.add_symbol) == S_GET_SEGMENT(e.op_symbol) &&
             symbol_get_frag(e.add_symbol) == symbol_get_frag(e.op_symbol)) {
    olib_section* section = S_GET_SEGMENT(e.add_symbol);
    if (section != undefined_section && section != absolute_section && section != reg_section &&
        section != expr_section) {
      // Both symbols lie in one frag, so their distance is settled already and the result can be a
      // plain constant. With b at 12 and a at 4, b - a + 1 gives 1 + (12 - 4) = 9.
      e.add_number += (offsetT)(S_GET_VALUE(e.add_symbol) - S_GET_VALUE(e.op_symbol));
      e.op = op_constant;
      e.add_symbol = e.op_symbol = nullptr;
    }
  }

  if (symbol_section_p(symbol)) {
    as_bad(_("attempt to set value of section symbol"));
    return;
  }

  // True for the listing frag that assign_symbol may have attached. Constants, registers and
  // stored expressions then leave it in place, since replacing it would lose the line where the
  // symbol was first assigned.
  bool dummy_frag = symbol_get_frag(symbol) &&
                    symbol_get_frag(symbol)->kind == relax_state_dummy &&
                    symbol_get_frag(symbol) != &zero_address_frag;
  switch (e.op) {
    case op_constant:
      S_SET_SEGMENT(symbol, absolute_section);
      S_SET_VALUE(symbol, (valueT)e.add_number);
      if (!dummy_frag) symbol_set_frag(symbol, &zero_address_frag);
      break;
    case op_register:
      if (S_IS_EXTERNAL(symbol)) {
        as_bad("can't equate global symbol `%s' with register name", S_GET_NAME(symbol));
        return;
      }
      S_SET_SEGMENT(symbol, reg_section);
      S_SET_VALUE(symbol, (valueT)e.add_number);
      if (!dummy_frag) symbol_set_frag(symbol, &zero_address_frag);
      // Marks the value as a register, as the number alone would read like an ordinary constant.
      symbol_get_value_expression(symbol)->op = op_register;
      break;
    case op_symbol: {
      asm_symbol* s = e.add_symbol;
      if (symbol_same_p(s, symbol) && (S_IS_DEFINED(s) || !symbol_constant_p(s))) {
        // The symbol is set to itself plus a constant. Storing the expression would make it refer
        // to itself, so only the constant is added to the value it has.
        symbol_get_value_expression(symbol)->add_number += e.add_number;
        break;
      }
      // A symbol whose value is still an expression (a difference across
      // frags whose distance is not known yet) has no value to copy before
      // the end: asking for it would fix a provisional one.  The new symbol
      // keeps the expression instead.
      if (!S_IS_FORWARD_REF(symbol) && S_GET_SEGMENT(s) == expr_section) {
        S_SET_SEGMENT(symbol, expr_section);
        symbol_set_value_expression(symbol, &e);
        copy_symbol_attributes(symbol, s);
        if (!dummy_frag) symbol_set_frag(symbol, &zero_address_frag);
        break;
      }
      if (!S_IS_FORWARD_REF(symbol) && S_IS_DEFINED(s)) {
        if (S_IS_COMMON(s))
          as_bad(_("`%s' can't be equated to common symbol `%s'"), S_GET_NAME(symbol),
                 S_GET_NAME(s));
        S_SET_SEGMENT(symbol, S_GET_SEGMENT(s));
        // The value is copied together with its frag, and the two only make sense as a pair: if s
        // is at 8 in its frag, s + 4 becomes 12 in that same frag.
        S_SET_VALUE(symbol, (valueT)e.add_number + S_GET_VALUE(s));
        symbol_set_frag(symbol, symbol_get_frag(s));
        copy_symbol_attributes(symbol, s);
        break;
      }
      // The other symbol is undefined, or evaluation is put off, so there is no value to copy yet
      // and the expression is kept until there is.
      S_SET_SEGMENT(symbol, undefined_section);
      symbol_set_value_expression(symbol, &e);
      copy_symbol_attributes(symbol, s);
      if (!dummy_frag) symbol_set_frag(symbol, &zero_address_frag);
      break;
    }
    default:
      S_SET_SEGMENT(symbol, expr_section);
      symbol_set_value_expression(symbol, &e);
      if (!dummy_frag) symbol_set_frag(symbol, &zero_address_frag);
      break;
  }
}

// Reads a symbol name and the comma after it; null (statement skipped)
// when either is missing.
static char* read_name_and_comma() {
  char* name = read_symbol_name();
  if (!name) return nullptr;
  if (*input_line_pointer != ',') {
    as_bad(_("expected comma after \"%s\""), name);
    ignore_rest_of_line();
    free(name);
    return nullptr;
  }
  ++input_line_pointer;
  // The name is the caller's to free.
  return name;
}

void s_set(int mode) {
  char* name = read_name_and_comma();
  if (!name) return;
  assign_symbol(name, mode);
  demand_empty_rest_of_line();
  free(name);
}

void s_lsym(int) {
  char* name = read_name_and_comma();
  if (!name) return;
  asm_expression e;
  expression_and_evaluate(&e);
  if (e.op != op_constant && e.op != op_register) {
    as_bad(_("bad expression"));
    e.op = op_constant;
    e.add_number = 0;
  }
  asm_symbol* symbol = symbol_find_or_make(name);
  // Unlike .set, this never redefines: a symbol that has a section already is refused and keeps
  // its value.
  if (S_GET_SEGMENT(symbol) == undefined_section) {
    S_SET_SEGMENT(symbol, e.op == op_constant ? absolute_section : reg_section);
    S_SET_VALUE(symbol, (valueT)e.add_number);
  } else {
    as_bad(_("symbol `%s' is already defined"), name);
  }
  demand_empty_rest_of_line();
  free(name);
}

void s_globl(int) {
  char stop = 0;
  char* stopc = flag_mri ? mri_comment_field(&stop) : nullptr;
  for (;;) {
    char* name = read_symbol_name();
    if (!name) return;
    // The symbol is made if need be, so it can be declared global before it is defined.
    S_SET_EXTERNAL(symbol_find_or_make(name));
    free(name);
    SKIP_WHITESPACE();
    if (*input_line_pointer != ',') break;
    ++input_line_pointer;
    SKIP_WHITESPACE();
    // A comma at the end of the list is accepted.
    if (is_end_of_stmt(*input_line_pointer)) break;
  }
  demand_empty_rest_of_line();
  if (flag_mri) mri_comment_end(stopc, stop);
}

void s_weakref(int) {
  char* name = read_symbol_name();
  if (!name) return;
  asm_symbol* alias = symbol_find_or_make(name);
  if (S_IS_DEFINED(alias) || symbol_equated_p(alias)) {
    if (!S_IS_VOLATILE(alias)) {
      as_bad(_("symbol `%s' is already defined"), name);
      ignore_rest_of_line();
      free(name);
      return;
    }
    // An alias first made by .set is replaced by a clone that is no longer open to being set
    // again, so a later .weakref for it is refused.
    alias = symbol_clone(alias, 1);
    S_CLEAR_VOLATILE(alias);
  }
  SKIP_WHITESPACE();
  if (*input_line_pointer != ',') {
    as_bad(_("expected comma after \"%s\""), name);
    ignore_rest_of_line();
    free(name);
    return;
  }
  ++input_line_pointer;
  SKIP_WHITESPACE();
  free(name);
  char* target_name = read_symbol_name();
  if (!target_name) return;
  // Looked up without counting as a reference, so that naming a symbol here does not by itself
  // mark it as used.
  asm_symbol* target = symbol_find_noref(target_name, 1);
  if (!target) {
    target = md_undefined_symbol(target_name);
    if (!target) {
      target = symbol_find_or_make(target_name);
      S_SET_WEAKREFD(target);
    }
  } else {
    // Follows the chain of aliases from the target. Each link was stored below as a bare symbol
    // with addend 0, hence the abort on anything else. Loops are refused before they are stored,
    // so the walk comes to an end.
    asm_symbol* link = target;
    while (S_IS_WEAKREFR(link)) {
      asm_expression* e = symbol_get_value_expression(link);
      if (e->op != op_symbol || e->add_number != 0) as_abort(__FILE__, __LINE__, __func__);
      link = e->add_symbol;
      if (symbol_same_p(link, alias)) break;
    }
    if (symbol_same_p(link, alias)) {
      // After ".weakref a,b", the statement ".weakref b,a" has alias b and target a, and the
      // message shows b => a => b.
      std::string loop = S_GET_NAME(alias);
      loop += " => ";
      loop += S_GET_NAME(target);
      asm_symbol* step = target;
      while (!symbol_same_p(step, alias)) {
        step = symbol_get_value_expression(step)->add_symbol;
        loop += " => ";
        loop += S_GET_NAME(step);
      }
      as_bad(_("%s: would close weakref loop: %s"), S_GET_NAME(alias), loop.c_str());
      free(target_name);
      ignore_rest_of_line();
      return;
    }
  }
  free(target_name);
  asm_expression e{};
  e.op = op_symbol;
  e.add_symbol = target;
  e.add_number = 0;
  // The alias stays undefined itself and holds only the expression naming its target, which is
  // what the chain walk above reads.
  S_SET_SEGMENT(alias, undefined_section);
  symbol_set_value_expression(alias, &e);
  symbol_set_frag(alias, &zero_address_frag);
  S_SET_WEAKREFR(alias);
  demand_empty_rest_of_line();
}

// Common part of .comm and .lcomm: reads the name and size, then either makes a common symbol or
// lets finish place it. A null result means the statement has been skipped already.
asm_symbol* s_comm_internal(int argument,
                            asm_symbol* (*finish)(int argument, asm_symbol* symbol, addressT size)) {
  char* name = read_symbol_name();
  if (!name) return nullptr;
  if (*input_line_pointer == ',') ++input_line_pointer;
  asm_expression e;
  expression_and_evaluate(&e);
  offsetT size = 0;
  if (e.op == op_absent) {
    as_bad(_("missing size expression"));
    ignore_rest_of_line();
    free(name);
    return nullptr;
  }
  if (e.op == op_constant)
    size = e.add_number;
  else
    as_bad(_("bad or irreducible absolute expression"));
  unsigned bits = obj_bits_per_address(stdoutput);
  // A shift by 64 is undefined, so that width gets its mask separately. For 32-bit addresses the
  // mask is 0xffffffff, and a size with any higher bit is refused.
  uint64_t mask = bits >= 64 ? ~(uint64_t)0 : (((uint64_t)1 << bits) - 1);
  if (size < 0 || ((uint64_t)size & ~mask) != 0) {
    as_warn(_("size (%ld) out of range, ignored"), (long)size);
    ignore_rest_of_line();
    free(name);
    return nullptr;
  }
  asm_symbol* symbol = symbol_find_or_make(name);
  // A symbol that is already common may be declared again, which is how repeated .comm lines are
  // accepted.
  if ((S_IS_DEFINED(symbol) || symbol_equated_p(symbol)) && !S_IS_COMMON(symbol)) {
    if (!S_IS_VOLATILE(symbol)) {
      as_bad(_("symbol `%s' is already defined"), name);
      ignore_rest_of_line();
      free(name);
      return nullptr;
    }
    symbol = symbol_clone(symbol, 1);
    S_SET_SEGMENT(symbol, undefined_section);
    // The clone starts out undefined with value 0, so the number it had from .set is not taken for
    // an earlier size below.
    S_SET_VALUE(symbol, 0);
    symbol_set_frag(symbol, &zero_address_frag);
    S_CLEAR_VOLATILE(symbol);
  }
  valueT old = S_GET_VALUE(symbol);
  // A common symbol's value is its size. The first size given stays; a different one brings a
  // warning and is dropped.
  if (old != 0 && old != (valueT)size) {
    as_warn(_("size of \"%s\" is already %ld; not changing to %ld"), name, (long)old, (long)size);
    size = (offsetT)old;
  }
  if (finish) {
    symbol = finish(argument, symbol, (addressT)size);
    // A refusal has reported and skipped the statement already.
    if (!symbol) {
      free(name);
      return nullptr;
    }
  } else {
    S_SET_VALUE(symbol, (valueT)size);
    S_SET_EXTERNAL(symbol);
    S_SET_SEGMENT(symbol, obj_common_section());
  }
  demand_empty_rest_of_line();
  free(name);
  return symbol;
}

void s_comm(int argument) { s_comm_internal(argument, nullptr); }

static asm_symbol* lcomm_finish(int needs_align, asm_symbol* symbol, addressT size) {
  return s_lcomm_internal(needs_align, symbol, size);
}

void s_lcomm(int needs_align) { s_comm_internal(needs_align, lcomm_finish); }
// The doubling turns 1 into 2, from which s_lcomm_internal works out in_bytes = 1 for parse_align.
// With s_lcomm a 1 gives in_bytes = 0, an alignment given as a power.
void s_lcomm_bytes(int needs_align) { s_comm_internal(needs_align * 2, lcomm_finish); }

asm_symbol* s_lcomm_internal(int needs_align, asm_symbol* symbol, addressT size) {
  offsetT align = 0;
  if (needs_align) {
    align = parse_align(needs_align - 1);
    // The -1 is tested first, because its statement has been skipped already. As an unsigned
    // number it would look like a huge alignment and be reported and skipped a second time.
    if (align == -1 || !alignment_fits((uint64_t)align)) return nullptr;
  } else {
    // Without an operand the alignment follows the size: 8 bytes or more give 2^3, 6 bytes give
    // 2^2, and a single byte gives none.
    if (size >= 8)
      align = 3;
    else if (size >= 4)
      align = 2;
    else if (size >= 2)
      align = 1;
  }
  bss_alloc(symbol, size, (unsigned)align);
  return symbol;
}

void bss_alloc(asm_symbol* symbol, addressT size, unsigned alignment) {
  // The current section is only borrowed and is put back at the end, so the statement does not
  // change where later data goes.
  olib_section* current_seg = now_seg;
  int current_subseg = now_subseg;
  subseg_set(bss_section, 1);
  if (alignment) {
    record_alignment(bss_section, alignment);
    frag_align((int)alignment, 0, 0);
  }
  // A symbol placed here before must not stay the tail symbol of its old frag once it moves.
  if (S_GET_SEGMENT(symbol) == bss_section) symbol_get_frag(symbol)->tail_symbol = nullptr;
  symbol_set_frag(symbol, frag_now);
  // An org frag whose target is the symbol plus size: it moves the location to the end of the
  // storage, which reserves the bytes without writing them. The symbol is tied to its frag first,
  // as the target is measured from it.
  char* p = frag_var(relax_state_org, 1, 1, 0, symbol, (offsetT)size, nullptr);
  *p = 0;
  elf_set_symbol_size(symbol, size);
  S_SET_SEGMENT(symbol, bss_section);
  subseg_set(current_seg, current_subseg);
}

// The linker refuses an input section aligned past 2^30, the largest page
// any target maps; each power beyond it would also double the padding the
// object is written with, up to sizes no file system holds. A section or
// common symbol is refused that alignment here, with the rest of the
// statement.
bool alignment_fits(uint64_t power) {
  // Callers convert a signed power, so a negative one arrives as a very large number and is
  // refused here as well.
  if (power <= olib_max_alignment_power) return true;
  as_bad(_("alignment too large; the largest is 2**%u"), olib_max_alignment_power);
  ignore_rest_of_line();
  return false;
}

offsetT parse_align(int in_bytes) {
  SKIP_WHITESPACE();
  if (*input_line_pointer != ',') {
    as_bad(_("expected alignment after size"));
    ignore_rest_of_line();
    return -1;
  }
  ++input_line_pointer;
  SKIP_WHITESPACE();
  asm_expression e;
  expression_and_evaluate(&e);
  if (e.op == op_absent) {
    as_bad(_("expected alignment after size"));
    ignore_rest_of_line();
    return -1;
  }
  // An operand that is not a constant counts as 0, meaning no alignment.
  offsetT align = e.op == op_constant ? e.add_number : 0;
  if (align < 0) {
    as_warn(_("alignment negative; 0 assumed"));
    // Negative values stop here, so -1 as a result can only mean an error.
    align = 0;
  }
  if (in_bytes && align != 0) {
    // A power of two has a single bit set, so taking 1 away leaves no bit in common. For 12, 12 &
    // 11 is 8 and the operand is refused.
    if ((align & (align - 1)) != 0) {
      as_bad(_("alignment not a power of 2"));
      ignore_rest_of_line();
      return -1;
    }
    // Counts the shifts until nothing is left: 16 goes to 8, 4, 2, 1 and 0, giving power 4.
    offsetT power = 0;
    while ((align >>= 1) != 0) ++power;
    align = power;
  }
  return align;
}

void s_mri_common(int) {
  if (!flag_mri) {
    s_comm(0);
    return;
  }
  char stop;
  char* stopc = mri_comment_field(&stop);
  SKIP_WHITESPACE();
  std::string name;
  char* start = input_line_pointer;
  if (*input_line_pointer >= '0' && *input_line_pointer <= '9') {
    while (*input_line_pointer >= '0' && *input_line_pointer <= '9') ++input_line_pointer;
    // A name cannot begin with a digit, so numbered commons are read by hand. The line's label is
    // added to keep them apart: 1 with label foo becomes 1foo.
    name.assign(start, input_line_pointer);
    if (line_label) name += S_GET_NAME(line_label);
  } else {
    char* s;
    char c = get_symbol_name(&s);
    name = s;
    restore_line_pointer(c);
  }
  asm_symbol* symbol = symbol_find_or_make(name.c_str());
  offsetT align = 0;
  SKIP_WHITESPACE();
  if (*input_line_pointer == ',') {
    ++input_line_pointer;
    align = get_absolute_expression();
  }
  if (S_IS_DEFINED(symbol) && !S_IS_COMMON(symbol)) {
    as_bad(_("symbol `%s' is already defined"), S_GET_NAME(symbol));
    mri_comment_end(stopc, stop);
    return;
  }
  S_SET_EXTERNAL(symbol);
  S_SET_SEGMENT(symbol, obj_common_section());
  mri_common_symbol = symbol;
  // The alignment is kept in the library symbol's value field and not in the assembler symbol's
  // own value.
  if (align != 0) symbol_get_olibsym(symbol)->value = (uint64_t)align;
  if (line_label) {
    // The label on the line becomes another name for the common symbol, as it should not mark a
    // place in the current section.
    asm_expression e{};
    e.op = op_symbol;
    e.add_symbol = symbol;
    S_SET_SEGMENT(line_label, expr_section);
    symbol_set_value_expression(line_label, &e);
    symbol_set_frag(line_label, &zero_address_frag);
  }
  // Type and hardware type are accepted and ignored.
  for (int i = 0; i < 2 && *input_line_pointer == ','; ++i) {
    ++input_line_pointer;
    if (!is_end_of_stmt(*input_line_pointer)) ++input_line_pointer;
  }
  demand_empty_rest_of_line();
  mri_comment_end(stopc, stop);
}

// ---- Section, alignment and control directives ----

void s_text(int) {
  int subsection;
  if (!get_subsection_number(&subsection, 0)) return;
  subseg_set(text_section, subsection);
  demand_empty_rest_of_line();
}

void s_data(int) {
  int subsection;
  // With data placed in the text section, its subsections start at 1000 to stay clear of
  // low-numbered text ones: .data 2 goes to text subsection 1002.
  if (!get_subsection_number(&subsection, flag_readonly_data_in_text ? 1000 : 0)) return;
  if (flag_readonly_data_in_text)
    subseg_set(text_section, subsection);
  else
    subseg_set(data_section, subsection);
  demand_empty_rest_of_line();
}

void s_struct(int) {
  char stop = 0;
  char* stopc = flag_mri ? mri_comment_field(&stop) : nullptr;
  abs_section_offset = (addressT)get_absolute_expression();
  // Runs while now_seg is still the section being left, so it has to come before the switch.
  obj_elf_section_change_hook();
  subseg_set(absolute_section, 0);
  demand_empty_rest_of_line();
  if (flag_mri) mri_comment_end(stopc, stop);
}

// MRI section directives have no form for this target.
void s_mri_sect(char*) {
  as_bad(_("MRI mode not supported for this target"));
  ignore_rest_of_line();
}

void s_org(int) {
  asm_expression e;
  olib_section* section = get_known_segmented_expression(&e);
  long fill = 0;
  if (*input_line_pointer == ',') {
    ++input_line_pointer;
    fill = (long)get_absolute_expression();
  }
  do_org(section, &e, (int)fill);
  demand_empty_rest_of_line();
}

// A target in another section is reported but still carried through, so the statement is consumed
// normally by the caller.
void do_org(olib_section* section, asm_expression* e, int fill) {
  if (section != now_seg && section != absolute_section && section != expr_section)
    as_bad(_("invalid segment \"%s\""), section->name);
  if (now_seg == absolute_section) {
    if (fill != 0) as_warn(_("ignoring fill value in absolute section"));
    if (e->op != op_constant) {
      as_bad(_("only constant offsets supported in absolute section"));
      e->add_number = 0;
    }
    // The absolute section has no frags to hold a later adjustment, only this offset, which is why
    // the target must be a constant here.
    abs_section_offset = (addressT)e->add_number;
    return;
  }
  if (fill != 0 && section_has_no_contents(now_seg))
    as_warn(_("ignoring fill value in section `%s'"), now_seg->name);
  asm_symbol* target = e->add_symbol;
  offsetT offset = e->add_number;
  if (e->op != op_constant && e->op != op_symbol) {
    // A frag can name one symbol and one offset. Any larger expression is wrapped in a symbol of
    // its own, which includes the addend, so the offset becomes 0.
    target = make_expr_symbol(e);
    offset = 0;
  }
  // The one variable byte holds the fill value used for the gap.
  char* p = frag_var(relax_state_org, 1, 1, 0, target, offset, nullptr);
  *p = (char)fill;
}

// A negative argument gives the width of the fill pattern; otherwise it is the alignment used when
// there is no operand. in_bytes tells whether the operand is a byte count or already a power.
static void s_align(int argument, int in_bytes) {
  unsigned align_limit = obj_bits_per_address(stdoutput) - 1;
  offsetT align;
  char stop = 0;
  char* stopc = flag_mri ? mri_comment_field(&stop) : nullptr;
  if (is_end_of_stmt(*input_line_pointer))
    align = argument < 0 ? 0 : argument;
  else
    align = get_absolute_expression();
  if (in_bytes && align != 0) {
    // Unsigned, so that a negative or huge byte count can neither overflow
    // nor keep its sign through the shifts.
    uint64_t bytes = (uint64_t)align;
    if ((bytes & (bytes - 1)) != 0) {
      as_bad(_("alignment not a power of 2"));
      // After the message the lowest set bit is used, the largest power of two that divides the
      // number: 12 becomes 4, which is power 2.
      bytes &= -bytes;
    }
    offsetT power = 0;
    while ((bytes >>= 1) != 0) ++power;
    align = power;
  }
  // Only the absolute section (.struct) takes any power the address width
  // holds: it raises no section's alignment.
  if (now_seg != absolute_section && !alignment_fits((uint64_t)align)) {
    if (flag_mri) mri_comment_end(stopc, stop);
    return;
  }
  if ((uint64_t)align > align_limit) {
    as_warn(_("alignment too large: %u assumed"), align_limit);
    align = align_limit;
  }
  bool have_fill = false;
  offsetT fill = 0;
  offsetT max = 0;
  if (*input_line_pointer == ',') {
    ++input_line_pointer;
    SKIP_WHITESPACE();
    // The fill may be left out while the maximum is given: in ".p2align 4,,15" have_fill stays
    // false and max is 15.
    if (*input_line_pointer != ',') {
      fill = get_absolute_expression();
      have_fill = true;
    }
    SKIP_WHITESPACE();
    if (*input_line_pointer == ',') {
      ++input_line_pointer;
      max = get_absolute_expression();
    }
  }
  if (!have_fill) {
    if (argument < 0) as_warn(_("expected fill pattern missing"));
    do_align((unsigned)align, nullptr, 0, (unsigned)max);
  } else {
    // For .balignw the argument -2 gives a pattern of 2 bytes. Wider patterns go through
    // md_number_to_chars so that they get the target's byte order.
    int fill_length = argument < 0 ? -argument : 1;
    char pattern[16];
    if (fill_length == 1)
      pattern[0] = (char)fill;
    else
      md_number_to_chars(pattern, (valueT)fill, fill_length);
    do_align((unsigned)align, pattern, (unsigned)fill_length, (unsigned)max);
  }
  demand_empty_rest_of_line();
  if (flag_mri) mri_comment_end(stopc, stop);
}

void s_align_ptwo(int argument) { s_align(argument, 0); }
void s_align_bytes(int argument) { s_align(argument, 1); }

void do_align(unsigned power, char* fill, unsigned fill_length, unsigned max) {
  // These sections hold no bytes to fill. A fill of zeros changes nothing and is dropped silently;
  // one with any other byte is dropped with a warning.
  if (now_seg == absolute_section || section_has_no_contents(now_seg)) {
    if (fill) {
      for (unsigned i = 0; i < fill_length; ++i)
        if (fill[i] != 0) {
          if (now_seg == absolute_section)
            as_warn(_("ignoring fill value in absolute section"));
          else
            as_warn(_("ignoring fill value in section `%s'"), now_seg->name);
          break;
        }
    }
    fill = nullptr;
  }
  // Comes after the warning above, so a useless fill is reported even when no alignment is asked
  // for.
  if (power == 0) return;
  if (!fill) {
    // Padding without a given fill has to be executable in a text section, so it is made as code
    // there and as zeros elsewhere.
    if (subseg_text_p(now_seg))
      frag_align_code((int)power, (int)max);
    else
      frag_align((int)power, 0, (int)max);
  } else if (fill_length == 1) {
    frag_align((int)power, fill[0], (int)max);
  } else {
    frag_align_pattern((int)power, fill, (int)fill_length, (int)max);
  }
  // Padding alone aligns only within the section; the section itself must be placed at least as
  // strictly for the address to come out aligned.
  record_alignment(now_seg, power);
}

void s_linkonce(int) {
  SKIP_WHITESPACE();
  uint32_t rule = SEC_LINK_DUPLICATES_DISCARD;
  if (!is_end_of_stmt(*input_line_pointer)) {
    char* s;
    char c = get_symbol_name(&s);
    if (strcasecmp(s, "discard") == 0)
      rule = SEC_LINK_DUPLICATES_DISCARD;
    else if (strcasecmp(s, "one_only") == 0)
      rule = SEC_LINK_DUPLICATES_ONE_ONLY;
    else if (strcasecmp(s, "same_size") == 0)
      rule = SEC_LINK_DUPLICATES_SAME_SIZE;
    else if (strcasecmp(s, "same_contents") == 0)
      rule = SEC_LINK_DUPLICATES_SAME_CONTENTS;
    else
      as_warn(_("unrecognized .linkonce type `%s'"), s);
    restore_line_pointer(c);
  }
  // The old rule is cleared as a whole before the new one goes in. Otherwise a second .linkonce in
  // the section would mix the bits of both.
  uint32_t flags = (now_seg->flags & ~SEC_LINK_DUPLICATES) | SEC_LINK_ONCE | rule;
  if (!obj_set_section_flags(now_seg, flags))
    as_bad(_("olib_set_section_flags: %s"), obj_error_text());
  demand_empty_rest_of_line();
}

void s_mri(int) {
  offsetT on = get_absolute_expression();
  flag_mri = on != 0 ? 1 : 0;
  // Macros and expressions follow the mode by settings of their own, so both have to be told
  // whenever the flag changes.
  macro_mri_mode(flag_mri);
  expr_set_precedence();
  demand_empty_rest_of_line();
}

// Leaves the rest of the statement unread, because the loop recognises this handler and stops
// reading the file after it.
void s_end(int) {
  if (flag_mri) {
    SKIP_WHITESPACE();
    char c = *input_line_pointer;
    if (!is_end_of_stmt(c) && c != '*' && c != '!') as_warn(_("start address not supported"));
  }
}

void s_err(int) {
  as_bad(_(".err encountered"));
  demand_empty_rest_of_line();
}

void s_errwarn(int is_error) {
  const char* message;
  SKIP_WHITESPACE();
  if (is_end_of_stmt(*input_line_pointer)) {
    message = is_error ? _(".error directive invoked in source file")
                       : _(".warning directive invoked in source file");
  } else {
    if (*input_line_pointer != '"') {
      as_bad(_("%s argument must be a string"), is_error ? ".error" : ".warning");
      ignore_rest_of_line();
      return;
    }
    int length;
    message = demand_copy_C_string(&length);
    if (!message) return;
  }
  // The text goes through "%s", so a percent sign in it is not taken for a format.
  if (is_error)
    as_bad("%s", message);
  else
    as_warn("%s", message);
  demand_empty_rest_of_line();
}

void s_fail(int) {
  char stop = 0;
  char* stopc = flag_mri ? mri_comment_field(&stop) : nullptr;
  offsetT number = get_absolute_expression();
  // Numbers from 500 up only warn; lower ones are errors.
  if (number >= 500)
    as_warn(_(".fail %ld encountered"), (long)number);
  else
    as_bad(_(".fail %ld encountered"), (long)number);
  demand_empty_rest_of_line();
  if (flag_mri) mri_comment_end(stopc, stop);
}

void s_print(int) {
  int length;
  SKIP_WHITESPACE();
  // Without a quote the string reader has skipped the statement already.
  if (*input_line_pointer != '"') {
    demand_copy_C_string(&length);
    return;
  }
  char* text = demand_copy_C_string(&length);
  if (text) printf("%s\n", text);
  // Right after a null result too: a string refused for a NUL byte leaves the pointer just past
  // its closing quote.
  demand_empty_rest_of_line();
}

void s_abort(int) { as_fatal(_(".abort detected.  Abandoning ship.")); }

void s_include(int) {
  int length;
  char* name = demand_copy_string(&length);
  if (!name) return;
  // Finishes this statement before the buffer changes, so that the included file returns to the
  // one after it.
  demand_empty_rest_of_line();
  char* path = name;
  for (int i = 0; i < include_dir_count; ++i) {
    // Name, longest directory, a slash and the final NUL need two bytes beyond the two lengths; 5
    // leaves a little over.
    size_t size = (size_t)length + (size_t)include_dir_maxlen + 5;
    char* candidate = static_cast<char*>(obstack_allocate(&notes, size));
    snprintf(candidate, size, "%s/%s", include_dirs[i], name);
    // Directories are tried in order and the first file that opens is taken. If none does, or
    // there are no directories, the name is used as written and the input layer opens it.
    if (FILE* f = fopen(candidate, "r")) {
      fclose(f);
      path = candidate;
      break;
    }
  }
  register_dependency(path);
  input_scrub_include_file(path, input_line_pointer);
  buffer_limit = input_scrub_next_buffer(&input_line_pointer);
}

void s_app_file_string(char* name, int is_appfile) {
  register_dependency(name);
  elf_file_symbol(name, is_appfile);
}

void s_app_file(int is_appfile) {
  int length;
  char* name = demand_copy_string(&length);
  if (!name) return;
  int changed = new_logical_line_flags(name, -1, 1);
  demand_empty_rest_of_line();
  // .file always sets the file symbol, while .appfile does so only when the logical file has
  // really changed.
  if (changed || !is_appfile) s_app_file_string(name, is_appfile);
}

void s_app_line(int is_appline) {
  long line;
  if (!is_appline) {
    SKIP_WHITESPACE();
    char first = *input_line_pointer;
    // A line marker without a number is dropped without a message.
    if (!((first >= '0' && first <= '9') || first == '-')) {
      ignore_rest_of_line();
      return;
    }
  }
  offsetT number = get_absolute_expression();
  // Line numbers are kept as int; one that does not fit is refused like a
  // negative one rather than wrapped.
  if (number < 0 || number > INT_MAX) {
    as_warn(_("line numbers must be positive; line number %ld rejected"), (long)number);
    ignore_rest_of_line();
    return;
  }
  // The newline that ends this statement will count one line, so the number stored is one less:
  // for 10 it stores 9, and the next line is 10.
  line = (long)number - 1;
  char* file = nullptr;
  int flags = 0;
  if (!is_appline) {
    SKIP_WHITESPACE();
    if (*input_line_pointer == '"') {
      int length;
      file = demand_copy_string(&length);
      if (file) {
        for (;;) {
          SKIP_WHITESPACE();
          char c = *input_line_pointer;
          if (!(c >= '0' && c <= '9')) break;
          offsetT wide_flag = get_absolute_expression();
          if (wide_flag < INT_MIN || wide_flag > INT_MAX) {
            const char* where_file;
            unsigned where_line;
            where_file = as_where(&where_line);
            as_warn_value_out_of_range(_("line directive flag"), wide_flag, 1, 4, where_file,
                                       where_line);
            continue;
          }
          int flag = (int)wide_flag;
          if (flag == 1 || flag == 2) {
            // Flag 1 becomes bit 2 and flag 2 becomes bit 4. They exclude each other, so the first
            // one stays and the second brings a warning. Flags 3 and 4 are accepted without
            // effect.
            int bit = 1 << flag;
            if (flags && flags != bit)
              as_warn(_("incompatible flag %i in line directive"), flag);
            else
              flags = bit;
          } else if (flag != 3 && flag != 4) {
            as_warn(_("unsupported flag %i in line directive"), flag);
          }
        }
        // Anything left after the flags cancels the whole marker, as does a missing file name; the
        // line number is then not changed either.
        if (!is_end_of_stmt(*input_line_pointer)) file = nullptr;
      }
    }
    if (!file) {
      ignore_rest_of_line();
      return;
    }
  }
  new_logical_line_flags(file, (int)line, flags);
  demand_empty_rest_of_line();
}

void s_func(int is_end) {
  // The open .func, kept between calls. Only one can be open at a time: a second .func is refused
  // until .endfunc frees both strings and clears them.
  static char* current_name;
  static char* current_label;
  if (is_end) {
    if (!current_name) {
      as_bad(_("missing .func"));
      ignore_rest_of_line();
      return;
    }
    if (debug_type == 2) stabs_generate_asm_endfunc(current_name, current_label);
    free(current_name);
    free(current_label);
    current_name = current_label = nullptr;
    demand_empty_rest_of_line();
    return;
  }
  if (current_name) {
    as_bad(_(".endfunc missing for previous .func"));
    ignore_rest_of_line();
    return;
  }
  char* s;
  char c = get_symbol_name(&s);
  // Copied before the character after the name is put back, since s points into the input buffer.
  current_name = xstrdup(s);
  c = restore_line_pointer(c);
  SKIP_WHITESPACE();
  if (*input_line_pointer == ',') {
    ++input_line_pointer;
    SKIP_WHITESPACE();
    c = get_symbol_name(&s);
    current_label = xstrdup(s);
    restore_line_pointer(c);
  } else {
    // Without a second operand the label is the function's name, in a copy of its own because
    // .endfunc frees the two separately.
    current_label = xstrdup(current_name);
  }
  if (debug_type == 2) stabs_generate_asm_func(current_name, current_label);
  demand_empty_rest_of_line();
}
