// The make-style dependency file (see depend.h): one rule naming the object
// as the target and every file read as a prerequisite, newest first, with
// make's quoting and lines wrapped before column 70.
//
// A file name must never change the meaning of the rule: characters make
// reads as syntax (word separators, comments, variable references, rule and
// order-only separators, wildcards, and a pattern character in the target)
// are quoted; names make cannot express at all (a line end, ";" which starts
// a recipe, "=" which turns the line into a variable assignment, and a last
// name ending in a backslash, which would join the next line) are refused and
// the run fails rather than writing a rule that means something else.
#include "kiv/depend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kiv/as.h"
#include "support/filenames.h"
#include "support/xmalloc.h"

struct dependency {
  char* file;
  dependency* next;
};

static char* dep_file;
static dependency* dep_chain;
static int column;

void start_dependencies(char* filename) { dep_file = filename; }

void register_dependency(const char* filename) {
  if (!dep_file) return;
  for (dependency* node = dep_chain; node; node = node->next)
    if (filename_cmp(filename, node->file) == 0) return;
  auto* node = static_cast<dependency*>(xmalloc(sizeof(dependency)));
  node->file = xstrdup(filename);
  node->next = dep_chain;
  dep_chain = node;
}

enum class make_word { target, prerequisite };

// Characters that make would read as syntax, quoted by a backslash (and the
// backslashes right before them doubled, so that they stay backslashes).
static bool needs_backslash(char c, make_word word) {
  switch (c) {
    case ' ': case '\t': case '#': case ':': case '|': case '*': case '?': case '[':
      return true;
    case '%':
      // Only a target turns the rule into a pattern rule; in a prerequisite
      // of an ordinary rule the character is plain and a backslash would stay.
      return word == make_word::target;
    default:
      return false;
  }
}

// Writes text quoted for make (nothing with a null stream); returns the
// length of the quoted form.
static int quote_string_for_make(FILE* stream, const char* text, make_word word) {
  int length = 0;
  int backslashes = 0;
  auto put = [&](char c) {
    if (stream) putc(c, stream);
    ++length;
  };
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if (c == '$') {
      put('$');
    } else if (needs_backslash(c, word)) {
      for (int i = 0; i < backslashes; ++i) put('\\');
      put('\\');
    }
    backslashes = c == '\\' ? backslashes + 1 : 0;
    put(c);
  }
  for (int i = 0; i < backslashes; ++i) put('\\');
  return length;
}

static void wrap_output(FILE* stream, const char* text, int spacer, make_word word) {
  int length = quote_string_for_make(nullptr, text, word);
  if (length == 0) return;
  if (column && column + length > 69) {
    fputs(" \\\n ", stream);
    column = 0;
    if (spacer == ' ') spacer = 0;
  }
  if (spacer == ' ') {
    putc(' ', stream);
    ++column;
  }
  quote_string_for_make(stream, text, word);
  column += length;
  if (spacer == ':') {
    putc(':', stream);
    ++column;
  }
}

// True when make can read the name back as written; otherwise reports it.
static bool expressible_in_make(const char* name, bool last) {
  std::string_view text = name;
  const char* why = nullptr;
  if (text.find_first_of("\n\r") != std::string_view::npos)
    why = _("it contains a line end");
  else if (text.find(';') != std::string_view::npos)
    why = _("make would read `;' as the start of a recipe");
  else if (text.find('=') != std::string_view::npos)
    why = _("make would read `=' as a variable assignment");
  else if (last && !text.empty() && text.back() == '\\')
    why = _("make would read its final backslash as a line continuation");
  if (!why) return true;
  as_bad(_("file name `%s' can't be written to the dependency file `%s': %s"), name, dep_file,
         why);
  return false;
}

// A failure leaves the run failed: the exit status is 1 and the object is
// not kept, so that a build does not go on with missing dependencies.
static void dependency_failure() {
  if (!flag_always_generate_output) keep_it = 0;
}

void print_dependencies() {
  if (!dep_file) return;
  bool ok = expressible_in_make(out_file_name, false);
  for (dependency* node = dep_chain; node; node = node->next)
    ok &= expressible_in_make(node->file, node->next == nullptr);
  if (!ok) {
    dependency_failure();
    return;
  }
  FILE* stream = fopen(dep_file, "w");
  if (!stream) {
    as_bad(_("can't open `%s' for writing: %s"), dep_file, strerror(errno));
    dependency_failure();
    return;
  }
  column = 0;
  wrap_output(stream, out_file_name, ':', make_word::target);
  for (dependency* node = dep_chain; node; node = node->next)
    wrap_output(stream, node->file, ' ', make_word::prerequisite);
  putc('\n', stream);
  bool write_failed = ferror(stream) != 0;
  if (fclose(stream) != 0 || write_failed) {
    as_bad(_("can't close `%s': %s"), dep_file, strerror(errno));
    dependency_failure();
  }
}
