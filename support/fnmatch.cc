// Shell wildcard matching. The walk is iterative except for "*", which tries
// the rest of the pattern at each text position where its next character
// could match; the recursion depth therefore grows with the number of stars.
// Nothing is read past the end of the pattern or of the text, whatever the
// pattern holds (a trailing backslash quotes nothing and fails).
#include "support/fnmatch.h"

#include "support/char_class.h"

namespace support {
namespace {

constexpr int kNoMatch = 1;

class Matcher {
 public:
  Matcher(const char *text_start, int flags) : text_start_(text_start), flags_(flags) {}

  int match(const char *p, const char *n, int flags) const {
    const bool escapes = (flags & FNMATCH_NOESCAPE) == 0;
    const bool pathname = (flags & FNMATCH_PATHNAME) != 0;
    unsigned char c;
    while ((c = fold(*p)) != 0) {
      ++p;
      switch (c) {
        case '?':
          if (*n == 0 || (pathname && *n == '/') || leading_period(n, flags))
            return kNoMatch;
          break;

        case '\\':
          if (escapes) {
            if (*p == 0)
              return kNoMatch;
            c = fold(*p++);
          }
          if (fold(*n) != c)
            return kNoMatch;
          break;

        case '*': {
          if (leading_period(n, flags))
            return kNoMatch;
          for (; *p == '?' || *p == '*'; ++p) {
            if (pathname && *n == '/')
              return kNoMatch;
            if (*p == '?') {
              if (*n == 0)
                return kNoMatch;
              ++n;
            }
          }
          if (*p == 0)
            return 0;
          unsigned char next = escapes && *p == '\\' ? fold(p[1]) : fold(*p);
          if (next == 0)
            return kNoMatch;
          for (; *n != 0; ++n)
            if ((next == '[' || fold(*n) == next) && match(p, n, flags & ~FNMATCH_PERIOD) == 0)
              return 0;
          return kNoMatch;
        }

        case '[': {
          if (*n == 0 || leading_period(n, flags))
            return kNoMatch;
          if (!bracket(p, fold(*n), flags))
            return kNoMatch;
          break;
        }

        default:
          if (c != fold(*n))
            return kNoMatch;
          break;
      }
      ++n;
    }
    if (*n == 0)
      return 0;
    if ((flags & FNMATCH_LEADING_DIR) != 0 && *n == '/')
      return 0;
    return kNoMatch;
  }

 private:
  unsigned char fold(char c) const {
    auto u = static_cast<unsigned char>(c);
    return (flags_ & FNMATCH_CASEFOLD) != 0 ? _sch_tolower[u] : u;
  }

  bool leading_period(const char *n, int flags) const {
    if ((flags & FNMATCH_PERIOD) == 0 || *n != '.')
      return false;
    return n == text_start_ || ((flags & FNMATCH_PATHNAME) != 0 && n[-1] == '/');
  }

  // Matches the bracket expression that starts at p (just after "[") against
  // the text character tc; on success p is left just after the closing "]".
  bool bracket(const char *&p, unsigned char tc, int flags) const {
    const bool escapes = (flags & FNMATCH_NOESCAPE) == 0;
    const bool negate = *p == '!' || *p == '^';
    if (negate)
      ++p;
    bool matched = false;
    bool first = true;
    for (;;) {
      if (*p == 0)
        return false;
      if (*p == ']' && !first)
        break;
      first = false;
      unsigned char low;
      if (escapes && *p == '\\') {
        if (p[1] == 0)
          return false;
        low = fold(p[1]);
        p += 2;
      } else {
        low = fold(*p++);
      }
      if ((flags & FNMATCH_PATHNAME) != 0 && *p == '/')
        return false;
      unsigned char high = low;
      if (*p == '-' && p[1] != ']' && p[1] != 0) {
        ++p;
        if (escapes && *p == '\\') {
          if (p[1] == 0)
            return false;
          ++p;
        }
        high = fold(*p++);
      }
      if (tc >= low && tc <= high) {
        matched = true;
        break;
      }
    }
    // Skip to the closing bracket (escaped pairs as a whole).
    while (*p != ']') {
      if (*p == 0)
        return false;
      if (escapes && *p == '\\') {
        if (p[1] == 0)
          return false;
        ++p;
      }
      ++p;
    }
    ++p;
    return matched != negate;
  }

  const char *text_start_;
  int flags_;
};

}  // namespace

int fnmatch(const char *pattern, const char *text, int flags) {
  return Matcher(text, flags).match(pattern, text, flags);
}

}  // namespace support
