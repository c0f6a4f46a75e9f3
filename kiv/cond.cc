// Conditional assembly.  Open conditionals form a stack of frames in their
// own pool; the statement reader asks `ignore_input` before each statement.
// Directives whose names begin with "if", "else", "endif" or "endc" are always
// interpreted, so that nesting is tracked inside skipped regions.
#include "kiv/cond.h"

#include "kiv/as.h"
#include "kiv/expr.h"
#include "kiv/input.h"
#include "kiv/listing.h"
#include "kiv/read.h"
#include "kiv/symbols.h"
#include "kiv/frags.h"

// Keeps a linked stack of open conditionals and decides from its top frame whether the next
// statement is read or skipped. The opening directives build a frame with open_frame, work out its
// ignoring flag and link it with push_frame; the else and elseif handlers change the top frame in
// place, and endif unlinks and releases it. Skipping is inherited when a frame is opened, so
// ignore_input needs to look at the top frame only. Macro depth is stored per frame so that the
// end of a macro can report and drop the conditionals opened inside it.
struct asm_cond_frame {
  const char* if_file;
  unsigned if_line;
  const char* else_file;
  unsigned else_line;
  asm_cond_frame* previous;
  int else_seen;
  int ignoring;
  // Set when no remaining branch may be assembled, either because the enclosing block is skipped
  // or because an earlier branch was already taken.
  int dead_tree;
  int macro_nest;
};

static asm_cond_frame* current_cframe;

// The frame returned is not yet current: the caller must set ignoring and then call push_frame.
// Until then current_cframe is still the enclosing conditional, which is what dead_tree is derived
// from.
static asm_cond_frame* open_frame() {
  auto* frame =
      static_cast<asm_cond_frame*>(obstack_allocate(&cond_obstack, sizeof(asm_cond_frame)));
  memset(frame, 0, sizeof *frame);
  frame->if_file = as_where(&frame->if_line);
  frame->previous = current_cframe;
  frame->dead_tree = current_cframe != nullptr && current_cframe->ignoring;
  frame->macro_nest = macro_nest;
  return frame;
}

static void push_frame(asm_cond_frame* frame) {
  if (listing & 32) {
    // Only the outermost skipped block switches the listing; one nested in it finds its parent
    // already ignoring. s_endif applies the same test before switching back.
    if (frame->ignoring && (!frame->previous || !frame->previous->ignoring)) listing_list(2);
  }
  current_cframe = frame;
}

// Stops on the end character without consuming it, so that the caller can still finish the
// statement with demand_empty_rest_of_line.
static void skip_operand_to_end() {
  while (!is_end_of_stmt(*input_line_pointer)) ++input_line_pointer;
}

// The comparison is signed, so an operand of -1 satisfies op_lt although expression values may
// have come from unsigned sums. An operator outside these six ends the run.
static bool compare_with_zero(int op, offsetT value) {
  switch (op) {
    case op_eq: return value == 0;
    case op_ne: return value != 0;
    case op_lt: return value < 0;
    case op_le: return value <= 0;
    case op_ge: return value >= 0;
    case op_gt: return value > 0;
    default: as_abort(__FILE__, __LINE__, __func__);
  }
}

void s_if(int op) {
  char stop = 0;
  char* stopc = flag_mri ? mri_comment_field(&stop) : nullptr;
  SKIP_WHITESPACE();
  asm_cond_frame* frame = open_frame();
  // Inside a skipped block the operand is passed over unevaluated, as it may use symbols that the
  // skipped text would have defined.
  if (frame->dead_tree) {
    skip_operand_to_end();
    frame->ignoring = 1;
  } else {
    asm_expression e;
    expression_and_evaluate(&e);
    // After this error the frame is still pushed, with add_number deciding the branch, so that the
    // matching endif finds its conditional.
    if (e.op != op_constant) as_bad(_("non-constant expression in \".if\" statement"));
    frame->ignoring = !compare_with_zero(op, e.add_number);
  }
  push_frame(frame);
  if (flag_mri) mri_comment_end(stopc, stop);
  demand_empty_rest_of_line();
}

void s_elseif(int op) {
  if (!current_cframe) {
    as_bad(_("\".elseif\" without matching \".if\""));
    ignore_rest_of_line();
    return;
  }
  if (current_cframe->else_seen) {
    as_bad(_("\".elseif\" after \".else\""));
    as_bad_where(current_cframe->else_file, current_cframe->else_line,
                 _("here is the previous \".else\""));
    as_bad_where(current_cframe->if_file, current_cframe->if_line,
                 _("here is the previous \".if\""));
    skip_operand_to_end();
    demand_empty_rest_of_line();
    return;
  } else {
    current_cframe->else_file = as_where(&current_cframe->else_line);
    // If the branch just ended was being assembled, the rest of the chain is dead. After ".if 1",
    // ignoring is 0, so dead_tree becomes 1 and later branches are skipped without evaluation.
    // After ".if 0", dead_tree stays 0, ignoring is cleared and the operand below decides.
    current_cframe->dead_tree |= !current_cframe->ignoring;
    current_cframe->ignoring = current_cframe->dead_tree;
  }
  if (current_cframe->ignoring) {
    skip_operand_to_end();
  } else {
    SKIP_WHITESPACE();
    asm_expression e;
    expression_and_evaluate(&e);
    if (e.op != op_constant) as_bad(_("non-constant expression in \".elseif\" statement"));
    current_cframe->ignoring =
        current_cframe->dead_tree || !compare_with_zero(op, e.add_number);
  }
  if ((listing & 32) && (!current_cframe->previous || !current_cframe->previous->ignoring))
    listing_list(current_cframe->ignoring ? 2 : 1);
  demand_empty_rest_of_line();
}

// With test_defined zero the block is assembled when the symbol is defined; with nonzero, when it
// is not.
void s_ifdef(int test_defined) {
  SKIP_WHITESPACE();
  if (!is_name_beginner(*input_line_pointer) && *input_line_pointer != '"') {
    as_bad(_("invalid identifier for \".ifdef\""));
    ignore_rest_of_line();
    return;
  }
  char* name;
  char c = get_symbol_name(&name);
  asm_symbol* symbol = symbol_find(name);
  restore_line_pointer(c);
  asm_cond_frame* frame = open_frame();
  // A symbol equated to something counts as defined even if S_IS_DEFINED says no, while a symbol
  // in reg_section counts as undefined.
  bool defined = symbol && (S_IS_DEFINED(symbol) || symbol_equated_p(symbol)) &&
                 S_GET_SEGMENT(symbol) != reg_section;
  frame->ignoring = frame->dead_tree || (defined != (test_defined == 0));
  push_frame(frame);
  demand_empty_rest_of_line();
}

void s_ifb(int test_blank) {
  asm_cond_frame* frame = open_frame();
  if (frame->dead_tree) {
    frame->ignoring = 1;
  } else {
    SKIP_WHITESPACE();
    bool blank = is_end_of_stmt(*input_line_pointer);
    // Relies on test_blank being exactly 0 or 1, since it is compared with a bool. With 1 and a
    // blank operand this is 1 == 0, so the block is assembled.
    frame->ignoring = test_blank == !blank;
  }
  push_frame(frame);
  ignore_rest_of_line();
}

// Returns a pointer into the input line, not a copy, and the text is not null-terminated: callers
// must use the length. An unquoted operand ends before the terminator, with trailing blanks
// trimmed from the length.
char* get_mri_string(int terminator, int* length) {
  SKIP_WHITESPACE();
  char* start = input_line_pointer;
  char* s = start;
  if (*input_line_pointer == '\'') {
    ++s;
    ++input_line_pointer;
    while (!is_end_of_stmt(*input_line_pointer)) {
      *s++ = *input_line_pointer++;
      // A doubled quote is folded to one by rewriting the line in place; s never passes the read
      // position. The outer quotes are kept, so 'a''b' gives 'a'b' with length 5, and a quoted
      // string never equals the same text unquoted.
      if (s[-1] == '\'') {
        if (*input_line_pointer != '\'') break;
        ++input_line_pointer;
      }
    }
    SKIP_WHITESPACE();
  } else {
    while (*input_line_pointer != terminator && !is_end_of_stmt(*input_line_pointer))
      ++input_line_pointer;
    s = input_line_pointer;
    while (s > start && (s[-1] == ' ' || s[-1] == '\t')) --s;
  }
  *length = (int)(s - start);
  return start;
}

void s_ifc(int negate) {
  char stop = 0;
  char* stopc = flag_mri ? mri_comment_field(&stop) : nullptr;
  int length1, length2;
  char* s1 = get_mri_string(',', &length1);
  if (*input_line_pointer != ',')
    as_bad(_("bad format for ifc or ifnc"));
  else
    ++input_line_pointer;
  char* s2 = get_mri_string(';', &length2);
  bool equal = length1 == length2 && strncmp(s1, s2, (size_t)length1) == 0;
  asm_cond_frame* frame = open_frame();
  // With negate 0 and equal strings this is true == false, so the block is assembled; a nonzero
  // negate reverses the choice.
  frame->ignoring = frame->dead_tree || (equal == (negate != 0));
  push_frame(frame);
  if (flag_mri) mri_comment_end(stopc, stop);
  demand_empty_rest_of_line();
}

void s_ifeqs(int negate) {
  // An operand that does not start with a quote is refused by the string
  // reader together with the rest of the statement: the position is then
  // already on the next statement and must not be skipped again.
  int length1, length2;
  SKIP_WHITESPACE();
  bool quoted = *input_line_pointer == '"';
  char* s1 = demand_copy_C_string(&length1);
  if (s1) SKIP_WHITESPACE();
  if (!s1 || *input_line_pointer != ',') {
    as_bad(_(".ifeqs syntax error"));
    if (s1 || quoted) ignore_rest_of_line();
    return;
  }
  ++input_line_pointer;
  SKIP_WHITESPACE();
  quoted = *input_line_pointer == '"';
  char* s2 = demand_copy_C_string(&length2);
  // A refused second operand makes s2 null and counts as unequal, but the frame is still pushed so
  // that a later endif has something to close.
  bool equal = s2 && length1 == length2 && memcmp(s1, s2, (size_t)length1) == 0;
  asm_cond_frame* frame = open_frame();
  frame->ignoring = frame->dead_tree || (equal == (negate != 0));
  push_frame(frame);
  if (s2 || quoted) demand_empty_rest_of_line();
}

void s_else(int) {
  if (!current_cframe) {
    as_bad(_("\".else\" without matching \".if\""));
  } else if (current_cframe->else_seen) {
    as_bad(_("duplicate \".else\""));
    as_bad_where(current_cframe->else_file, current_cframe->else_line,
                 _("here is the previous \".else\""));
    as_bad_where(current_cframe->if_file, current_cframe->if_line,
                 _("here is the previous \".if\""));
  } else {
    current_cframe->else_file = as_where(&current_cframe->else_line);
    // Plain inversion is not enough: after ".if 1" and a skipped ".elseif", ignoring is 1 and
    // inverting it would assemble a second branch. dead_tree prevents that.
    current_cframe->ignoring = current_cframe->dead_tree || !current_cframe->ignoring;
    if ((listing & 32) && (!current_cframe->previous || !current_cframe->previous->ignoring))
      listing_list(current_cframe->ignoring ? 2 : 1);
    current_cframe->else_seen = 1;
  }
  if (flag_mri) {
    while (!is_end_of_stmt(*input_line_pointer)) ++input_line_pointer;
  }
  demand_empty_rest_of_line();
}

void s_endif(int) {
  if (!current_cframe) {
    as_bad(_("\".endif\" without \".if\""));
  } else {
    if ((listing & 32) && current_cframe->ignoring &&
        (!current_cframe->previous || !current_cframe->previous->ignoring))
      listing_list(1);
    asm_cond_frame* frame = current_cframe;
    // The parent must become current before the frame's storage is released.
    current_cframe = frame->previous;
    obstack_release(&cond_obstack, frame);
  }
  if (flag_mri) {
    while (!is_end_of_stmt(*input_line_pointer)) ++input_line_pointer;
  }
  demand_empty_rest_of_line();
}

// Expects input_line_pointer to stand just after the first character of the statement, so that
// s[-1] is the dot of a directive.
int ignore_input() {
  // Outside a skipped block every statement is read: no need to look at it.
  if (current_cframe == nullptr || !current_cframe->ignoring) return 0;
  char* s = input_line_pointer;
  if (s[-1] == '.') {
    struct word {
      const char* text;
      size_t length;
    };
    static const word always[] = {{"if", 2},   {"ifdef", 5}, {"ifndef", 6},
                                  {"else", 4}, {"endif", 5}, {"endc", 4}};
    // Prefixes are compared without regard to case, so "if" also admits .IFEQ and "else" admits
    // .elseif.
    for (const word& w : always)
      if (strncasecmp(s, w.text, w.length) == 0) return 0;
  }
  return current_cframe != nullptr && current_cframe->ignoring;
}

// A nest of zero or more stands for the end of a macro at that depth, a negative one for the end
// of the file. With nest 2, a conditional opened at depth 1 belongs to the caller and is not
// reported. Only the innermost frame is named, and nothing is popped.
void cond_finish_check(int nest) {
  if (current_cframe && current_cframe->macro_nest >= nest) {
    if (nest >= 0)
      as_bad(_("end of macro inside conditional"));
    else
      as_bad(_("end of file inside conditional"));
    as_bad_where(current_cframe->if_file, current_cframe->if_line,
                 _("here is the start of the unterminated conditional"));
    if (current_cframe->else_seen)
      as_bad_where(current_cframe->else_file, current_cframe->else_line,
                   _("here is the \"else\" of the unterminated conditional"));
  }
}

// Drops the frames opened at this depth or deeper without a message, leaving the conditionals
// around the macro call open. Any report from cond_finish_check must therefore come first.
void cond_exit_macro(int nest) {
  while (current_cframe && current_cframe->macro_nest >= nest) {
    asm_cond_frame* frame = current_cframe;
    current_cframe = frame->previous;
    obstack_release(&cond_obstack, frame);
  }
}
