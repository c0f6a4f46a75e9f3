// Reads one symbol name per line and prints it demangled through
// cplus_demangle (or unchanged when it does not demangle): the end-to-end
// tests compare this against llvm-cxxfilt, and the benchmark times it.
//
//   demangle_filter [-n] [-t] [-v] [-s STYLE] [--mark] [NAME...]
//   -n  no parameters (DEMANGLE_PARAMS off)   -t  accept bare types
//   -v  verbose                               -s  style name ("dlang" ...)
//   --mark  print "!" for a name that failed instead of the name itself
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "support/demangle.h"

namespace {

void show(const std::string &name, int options, bool mark) {
  char *out = cplus_demangle(name.c_str(), options);
  if (out != nullptr) {
    std::fputs(out, stdout);
    std::free(out);
  } else {
    std::fputs(mark ? "!" : name.c_str(), stdout);
  }
  std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char **argv) {
  int options = DEMANGLE_PARAMS | DEMANGLE_ANSI;
  bool mark = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) {
    if (std::strcmp(argv[i], "-n") == 0) {
      options &= ~DEMANGLE_PARAMS;
    } else if (std::strcmp(argv[i], "-t") == 0) {
      options |= DEMANGLE_TYPES;
    } else if (std::strcmp(argv[i], "-v") == 0) {
      options |= DEMANGLE_VERBOSE;
    } else if (std::strcmp(argv[i], "--mark") == 0) {
      mark = true;
    } else if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
      demangling_style style = cplus_demangle_name_to_style(argv[++i]);
      if (style == demangling_unknown) {
        std::fprintf(stderr, "demangle_filter: unknown style %s\n", argv[i]);
        return 1;
      }
      cplus_demangle_set_style(style);
    } else {
      std::fprintf(stderr, "demangle_filter: unknown option %s\n", argv[i]);
      return 1;
    }
  }
  if (i < argc) {
    for (; i < argc; i++) show(argv[i], options, mark);
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) show(line, options, mark);
  return 0;
}
