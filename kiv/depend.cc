// The make-style dependency file (see depend.h): one rule naming the object
// as the target and every file read as a prerequisite, newest first, with
// make's quoting and lines wrapped before column 70.
#include "kiv/depend.h"

#include <cstdio>
#include <cstring>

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

// Writes text quoted for make (nothing with a null stream); returns the
// length of the quoted form.
static int quote_string_for_make(FILE* stream, const char* text) {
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
    } else if (c == ' ' || c == '\t') {
      for (int i = 0; i < backslashes; ++i) put('\\');
      put('\\');
    }
    backslashes = c == '\\' ? backslashes + 1 : 0;
    put(c);
  }
  for (int i = 0; i < backslashes; ++i) put('\\');
  return length;
}

static void wrap_output(FILE* stream, const char* text, int spacer) {
  int length = quote_string_for_make(nullptr, text);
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
  quote_string_for_make(stream, text);
  column += length;
  if (spacer == ':') {
    putc(':', stream);
    ++column;
  }
}

void print_dependencies() {
  if (!dep_file) return;
  FILE* stream = fopen(dep_file, "w");
  if (!stream) {
    as_warn(_("can't open `%s' for writing"), dep_file);
    return;
  }
  column = 0;
  wrap_output(stream, out_file_name, ':');
  for (dependency* node = dep_chain; node; node = node->next) wrap_output(stream, node->file, ' ');
  putc('\n', stream);
  if (fclose(stream) != 0) as_warn(_("can't close `%s'"), dep_file);
}
