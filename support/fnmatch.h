// Shell wildcard matching: *, ?, [...] with ranges and negation, backslash
// escapes. Locale-independent. Lives in namespace support so that it never
// clashes with the C library's matcher.
#pragma once

namespace support {

enum : int {
  FNMATCH_PATHNAME = 1,     // "/" is matched only by a literal "/"
  FNMATCH_NOESCAPE = 2,     // backslash is an ordinary character
  FNMATCH_PERIOD = 4,       // a leading "." is matched only by a literal "."
  FNMATCH_LEADING_DIR = 8,  // a match may stop before a "/" of the text
  FNMATCH_CASEFOLD = 16,    // compare after lowering letters
};

// 0 when the text matches the pattern, 1 when it does not.
int fnmatch(const char *pattern, const char *text, int flags);

}  // namespace support
