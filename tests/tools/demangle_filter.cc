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
#include <string>

#include "support/demangle.h"

namespace {

void show(const std::string &name, int options, bool mark, std::string &output) {
  char *out = cplus_demangle(name.c_str(), options);
  if (out != nullptr) {
    output += out;
    std::free(out);
  } else {
    output += mark ? "!" : name;
  }
  output += '\n';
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
  std::string output;
  if (i < argc) {
    for (; i < argc; i++) show(argv[i], options, mark, output);
  } else {
    // Whole input at once: the benchmark should time the demangler, not
    // line-by-line stream reading.
    std::string input;
    char chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) input.append(chunk, n);
    std::string name;
    for (size_t start = 0; start < input.size();) {
      size_t end = input.find('\n', start);
      if (end == std::string::npos) end = input.size();
      name.assign(input, start, end - start);
      show(name, options, mark, output);
      start = end + 1;
      if (output.size() > (1u << 20)) {
        std::fwrite(output.data(), 1, output.size(), stdout);
        output.clear();
      }
    }
  }
  std::fwrite(output.data(), 1, output.size(), stdout);
  return 0;
}
