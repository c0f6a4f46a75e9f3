// Command-line option parsing, one option per call.
//
// In permute mode the non-option arguments met so far form a block
// [first_nonopt, last_nonopt); once more options have been scanned after it
// the two blocks are swapped, so that when the options run out every option
// precedes every non-option and optind points at the first non-option.
#include "support/getopt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace support {

char *optarg = nullptr;
int optind = 1;
int opterr = 1;
int optopt = '?';

namespace {

enum class Ordering { require_order, permute, return_in_order };

char *nextchar = nullptr;
Ordering ordering = Ordering::permute;
int first_nonopt = 0;
int last_nonopt = 0;
const char *posixly_correct = nullptr;
int getopt_initialized = 0;

char empty_text[] = "";

bool is_nonoption(const char *arg) { return arg[0] != '-' || arg[1] == 0; }

// Swaps the skipped non-options [first_nonopt, last_nonopt) with the options
// [last_nonopt, optind) that followed them, in place.
void exchange(char **argv) {
  int bottom = first_nonopt;
  int middle = last_nonopt;
  int top = optind;
  while (top > middle && middle > bottom) {
    if (top - middle > middle - bottom) {
      int len = middle - bottom;
      for (int i = 0; i < len; ++i)
        std::swap(argv[bottom + i], argv[top - len + i]);
      top -= len;
    } else {
      int len = top - middle;
      for (int i = 0; i < len; ++i)
        std::swap(argv[bottom + i], argv[middle + i]);
      bottom += len;
    }
  }
  first_nonopt += optind - last_nonopt;
  last_nonopt = optind;
}

// Skipped non-options followed by options are moved behind them; otherwise
// the non-option block restarts at optind.
void settle_nonoptions(char **argv) {
  if (first_nonopt != last_nonopt && last_nonopt != optind)
    exchange(argv);
  else if (last_nonopt != optind)
    first_nonopt = optind;
}

struct LongMatch {
  const long_option *found = nullptr;
  int index = -1;
  bool exact = false;
  bool ambiguous = false;
};

// Looks up the name [name, name_end) among the long options: an exact match
// wins, otherwise a unique prefix match.
LongMatch find_long(const long_option *longopts, const char *name, const char *name_end) {
  LongMatch match;
  size_t length = static_cast<size_t>(name_end - name);
  for (int i = 0; longopts[i].name != nullptr; ++i) {
    const long_option &entry = longopts[i];
    if (std::strncmp(entry.name, name, length) != 0)
      continue;
    if (std::strlen(entry.name) == length) {
      match.found = &entry;
      match.index = i;
      match.exact = true;
      match.ambiguous = false;
      break;
    }
    if (match.found == nullptr) {
      match.found = &entry;
      match.index = i;
    } else {
      match.ambiguous = true;
    }
  }
  return match;
}

const char *name_end_of(const char *text) {
  const char *end = text;
  while (*end != 0 && *end != '=')
    ++end;
  return end;
}

int finish_long(const long_option *found, int index, int *longind) {
  nextchar += std::strlen(nextchar);
  if (longind != nullptr)
    *longind = index;
  if (found->flag != nullptr) {
    *found->flag = found->val;
    return 0;
  }
  return found->val;
}

int missing_argument_code(const char *optstring) { return optstring[0] == ':' ? ':' : '?'; }

// Takes the argument of a long option that was found (from "=value" or the
// next element) and returns its code. `spelling` is how the option was
// written before its name, for the messages; `set_optopt` says whether an
// error records the option's value in optopt.
int apply_long(const LongMatch &match, const char *name_end, int argc, char **argv,
               const char *optstring, int *longind, const char *spelling, bool set_optopt) {
  const long_option *found = match.found;
  if (*name_end != 0) {
    if (found->has_arg == OPTION_NO_ARGUMENT) {
      if (opterr)
        std::fprintf(stderr, "%s: option `%s%s' doesn't allow an argument\n", argv[0], spelling,
                     found->name);
      nextchar += std::strlen(nextchar);
      if (set_optopt)
        optopt = found->val;
      return '?';
    }
    optarg = const_cast<char *>(name_end + 1);
  } else if (found->has_arg == OPTION_REQUIRED_ARGUMENT) {
    if (optind >= argc) {
      if (opterr)
        std::fprintf(stderr, "%s: option `%s' requires an argument\n", argv[0], argv[optind - 1]);
      nextchar += std::strlen(nextchar);
      if (set_optopt)
        optopt = found->val;
      return missing_argument_code(optstring);
    }
    optarg = argv[optind++];
  }
  return finish_long(found, match.index, longind);
}

}  // namespace

int _getopt_internal(int argc, char *const *argv_in, const char *optstring,
                     const long_option *longopts, int *longind, int long_only) {
  char **argv = const_cast<char **>(argv_in);
  optarg = nullptr;
  if (argc < 1)
    return -1;

  if (optind == 0 || !getopt_initialized) {
    if (optind == 0)
      optind = 1;
    first_nonopt = last_nonopt = optind;
    nextchar = nullptr;
    posixly_correct = std::getenv("POSIXLY_CORRECT");
    if (optstring[0] == '-')
      ordering = Ordering::return_in_order;
    else if (optstring[0] == '+' || posixly_correct != nullptr)
      ordering = Ordering::require_order;
    else
      ordering = Ordering::permute;
    getopt_initialized = 1;
  }
  // The ordering prefix is never an option letter.
  if (optstring[0] == '-' || optstring[0] == '+')
    ++optstring;

  if (nextchar == nullptr || *nextchar == 0) {
    if (last_nonopt > optind)
      last_nonopt = optind;
    if (first_nonopt > optind)
      first_nonopt = optind;

    if (ordering == Ordering::permute) {
      settle_nonoptions(argv);
      while (optind < argc && is_nonoption(argv[optind]))
        ++optind;
      last_nonopt = optind;
    }

    if (optind < argc && std::strcmp(argv[optind], "--") == 0) {
      ++optind;
      if (first_nonopt != last_nonopt && last_nonopt != optind)
        exchange(argv);
      else if (first_nonopt == last_nonopt)
        first_nonopt = optind;
      last_nonopt = argc;
      optind = argc;
    }

    if (optind >= argc) {
      if (first_nonopt != last_nonopt)
        optind = first_nonopt;
      return -1;
    }

    if (is_nonoption(argv[optind])) {
      if (ordering == Ordering::require_order)
        return -1;
      optarg = argv[optind++];
      return 1;
    }

    nextchar = argv[optind] + 1 + (longopts != nullptr && argv[optind][1] == '-' ? 1 : 0);
  }

  // A caller that moved optind past the end in the middle of a group ends
  // the parse rather than reading beyond the vector.
  if (optind >= argc) {
    nextchar = nullptr;
    return -1;
  }
  const char *element = argv[optind];
  if (longopts != nullptr &&
      (element[1] == '-' ||
       (long_only && (element[2] != 0 || std::strchr(optstring, element[1]) == nullptr)))) {
    const char *name_end = name_end_of(nextchar);
    LongMatch match = find_long(longopts, nextchar, name_end);

    if (match.ambiguous && !match.exact) {
      if (opterr)
        std::fprintf(stderr, "%s: option `%s' is ambiguous\n", argv[0], element);
      nextchar += std::strlen(nextchar);
      ++optind;
      optopt = 0;
      return '?';
    }

    if (match.found != nullptr) {
      ++optind;
      return apply_long(match, name_end, argc, argv, optstring, longind,
                        element[1] == '-' ? "--" : "-", true);
    }

    // With long-only, "-x" where x is a short option falls back to it.
    if (!long_only || element[1] == '-' || std::strchr(optstring, *nextchar) == nullptr) {
      if (opterr) {
        if (element[1] == '-')
          std::fprintf(stderr, "%s: unrecognized option `--%s'\n", argv[0], nextchar);
        else
          std::fprintf(stderr, "%s: unrecognized option `%c%s'\n", argv[0], element[0], nextchar);
      }
      nextchar = empty_text;
      ++optind;
      optopt = 0;
      return '?';
    }
  }

  char c = *nextchar++;
  const char *spec = std::strchr(optstring, c);
  if (*nextchar == 0)
    ++optind;

  if (spec == nullptr || c == ':') {
    if (opterr)
      std::fprintf(stderr,
                   posixly_correct != nullptr ? "%s: illegal option -- %c\n"
                                              : "%s: invalid option -- %c\n",
                   argv[0], c);
    optopt = c;
    return '?';
  }

  if (spec[0] == 'W' && spec[1] == ';' && longopts != nullptr) {
    if (*nextchar != 0) {
      optarg = nextchar;
      ++optind;
    } else if (optind >= argc) {
      if (opterr)
        std::fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
      optopt = c;
      return missing_argument_code(optstring);
    } else {
      optarg = argv[optind++];
    }
    nextchar = optarg;
    const char *name_end = name_end_of(nextchar);
    LongMatch match = find_long(longopts, nextchar, name_end);
    if (match.ambiguous && !match.exact) {
      if (opterr)
        std::fprintf(stderr, "%s: option `-W %s' is ambiguous\n", argv[0], optarg);
      nextchar += std::strlen(nextchar);
      return '?';
    }
    if (match.found != nullptr)
      return apply_long(match, name_end, argc, argv, optstring, longind, "-W ", false);
    nextchar = nullptr;
    return 'W';
  }

  if (spec[1] == ':') {
    if (spec[2] == ':') {
      if (*nextchar != 0) {
        optarg = nextchar;
        ++optind;
      } else {
        optarg = nullptr;
      }
    } else if (*nextchar != 0) {
      optarg = nextchar;
      ++optind;
    } else if (optind >= argc) {
      if (opterr)
        std::fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
      optopt = c;
      c = static_cast<char>(missing_argument_code(optstring));
    } else {
      optarg = argv[optind++];
    }
    nextchar = nullptr;
  }
  return c;
}

int getopt(int argc, char *const *argv, const char *optstring) {
  return _getopt_internal(argc, argv, optstring, nullptr, nullptr, 0);
}

int getopt_long(int argc, char *const *argv, const char *optstring,
                const long_option *longopts, int *longindex) {
  return _getopt_internal(argc, argv, optstring, longopts, longindex, 0);
}

int getopt_long_only(int argc, char *const *argv, const char *optstring,
                     const long_option *longopts, int *longindex) {
  return _getopt_internal(argc, argv, optstring, longopts, longindex, 1);
}

}  // namespace support
