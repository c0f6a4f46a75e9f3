// Quoting of file names for make rules (see makequote.h).
#include "support/makequote.h"

#include <string_view>

namespace {

// Characters that make would read as syntax, quoted by a backslash (and the
// backslashes right before them doubled, so that they stay backslashes).
bool needs_backslash(char c, make_word_kind kind) {
  switch (c) {
    case ' ': case '\t': case '#': case ':': case '|': case '*': case '?': case '[':
      return true;
    case '%':
      // Only a target turns the rule into a pattern rule; in a prerequisite
      // of an ordinary rule the character is plain and a backslash would stay.
      return kind == make_word_target;
    default:
      return false;
  }
}

}  // namespace

int make_quote_word(FILE *stream, const char *name, make_word_kind kind) {
  int length = 0;
  int backslashes = 0;
  auto put = [&](char c) {
    if (stream) putc(c, stream);
    ++length;
  };
  for (const char *p = name; *p; ++p) {
    char c = *p;
    if (c == '$') {
      put('$');
    } else if (needs_backslash(c, kind)) {
      for (int i = 0; i < backslashes; ++i) put('\\');
      put('\\');
    }
    backslashes = c == '\\' ? backslashes + 1 : 0;
    put(c);
  }
  for (int i = 0; i < backslashes; ++i) put('\\');
  return length;
}

const char *make_unquotable_reason(const char *name, bool last_on_line) {
  std::string_view text = name;
  if (text.find_first_of("\n\r") != std::string_view::npos) return "it contains a line end";
  if (text.find(';') != std::string_view::npos) return "make would read `;' as the start of a recipe";
  if (text.find('=') != std::string_view::npos) return "make would read `=' as a variable assignment";
  if (last_on_line && !text.empty() && text.back() == '\\')
    return "make would read its final backslash as a line continuation";
  return nullptr;
}
