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

#include "kiv/as.h"
#include "support/filenames.h"
#include "support/makequote.h"
#include "support/xmalloc.h"

struct dependency {
  char* file;
  dependency* next;
};

static char* dep_file;
static dependency* dep_chain;
static int column;

void start_dependencies(char* filename) { dep_file = filename; }

const char* dependency_file_name() { return dep_file; }

void register_dependency(const char* filename) {
  if (!dep_file) return;
  for (dependency* node = dep_chain; node; node = node->next)
    if (filename_cmp(filename, node->file) == 0) return;
  auto* node = static_cast<dependency*>(xmalloc(sizeof(dependency)));
  node->file = xstrdup(filename);
  node->next = dep_chain;
  dep_chain = node;
}

static void wrap_output(FILE* stream, const char* text, int spacer, make_word_kind word) {
  int length = make_quote_word(nullptr, text, word);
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
  make_quote_word(stream, text, word);
  column += length;
  if (spacer == ':') {
    putc(':', stream);
    ++column;
  }
}

// True when make can read the name back as written; otherwise reports it.
static bool expressible_in_make(const char* name, bool last) {
  const char* why = make_unquotable_reason(name, last);
  if (!why) return true;
  as_bad(_("file name `%s' can't be written to the dependency file `%s': %s"), name, dep_file,
         _(why));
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
  wrap_output(stream, out_file_name, ':', make_word_target);
  for (dependency* node = dep_chain; node; node = node->next)
    wrap_output(stream, node->file, ' ', make_word_prerequisite);
  putc('\n', stream);
  bool write_failed = ferror(stream) != 0;
  if (fclose(stream) != 0 || write_failed) {
    as_bad(_("can't close `%s': %s"), dep_file, strerror(errno));
    dependency_failure();
  }
}
