// Command-line option parsing, one option per call: single-letter options
// from an option string and long options from a table, with abbreviations,
// attached or separate arguments and (by default) permutation of the vector
// so that options come before non-option arguments.
//
// Everything lives in namespace support so that it never clashes with the C
// library's parser. The state is process-wide; setting optind to 0 restarts.
#pragma once

namespace support {

extern char *optarg;
extern int optind;
extern int opterr;
extern int optopt;

// Argument kinds of a long option.
enum : int { OPTION_NO_ARGUMENT = 0, OPTION_REQUIRED_ARGUMENT = 1, OPTION_OPTIONAL_ARGUMENT = 2 };

struct long_option {
  const char *name;   // null in the record that ends the table
  int has_arg;        // OPTION_NO_ARGUMENT, _REQUIRED_ or _OPTIONAL_
  int *flag;          // when set, the value is stored here and 0 returned
  int val;
};

int getopt(int argc, char *const *argv, const char *optstring);
int getopt_long(int argc, char *const *argv, const char *optstring,
                const long_option *longopts, int *longindex);
int getopt_long_only(int argc, char *const *argv, const char *optstring,
                     const long_option *longopts, int *longindex);
int _getopt_internal(int argc, char *const *argv, const char *optstring,
                     const long_option *longopts, int *longindex, int long_only);

}  // namespace support
