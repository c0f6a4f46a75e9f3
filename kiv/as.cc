// The driver of the assembler: command-line options, start-up of every
// part in a fixed order, one pass over the input files, the end-of-input
// steps, and the decision whether the object survives the run.
#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cinttypes>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kiv/as.h"
#include "kiv/cond.h"
#include "kiv/config/obj-elf.h"
#include "kiv/config/tc-aarch64.h"
#include "kiv/depend.h"
#include "kiv/dw2gencfi.h"
#include "kiv/dwarf2dbg.h"
#include "kiv/expr.h"
#include "kiv/frags.h"
#include "kiv/hash.h"
#include "kiv/input.h"
#include "kiv/listing.h"
#include "kiv/macro.h"
#include "kiv/obj.h"
#include "kiv/read.h"
#include "kiv/symbols.h"
#include "kiv/write.h"
#include "support/support.h"

const char* myname;
// Microseconds from get_run_time, sampled at the top of kiv_main. dump_statistics subtracts it
// from the time at exit.
int64_t start_time;
// Null means there is no output name to clean up. The clash checks set it to null before as_fatal
// so that the user's existing file is not removed.
const char* out_file_name;
// Non-null from output_file_create until close_output_file has closed or abandoned the object.
olib* stdoutput;
// The verdict that close_output_file acts on: nonzero lets the object take the output's name, zero
// removes it. kiv_main sets it after write_object_file, so a run that stops earlier leaves it
// zero.
int keep_it;
// A bit set filled by parse_listing_options: l is 1, s is 2, n is 4, h is 8, d is 16, c is 32, m
// is 64 and g is 128. Zero means that no listing was asked for.
int listing;
const char* listing_filename;
// parse_args stores 2 for the stabs options and 5 for -g and the DWARF options. The last such
// option on the command line wins.
int debug_type;
int dwarf_level = 3;
// Stays -1 until --gdwarf-cie-version stores 1, 3 or 4.
int flag_dwarf_cie_version = -1;
// The value is 5 for zlib and zlib-gabi, 3 for zlib-gnu and 0 for no compression. Compression is
// therefore on unless an option turns it off.
int flag_compress_debug = 5;
// parse_args keeps the second width at least as large as the first, whichever order the two
// options come in.
int listing_lhs_width = 1, listing_lhs_width_second = 1, listing_rhs_width = 100,
    listing_lhs_cont_lines = 4;
int flag_mri, flag_keep_locals, flag_no_warnings, flag_fatal_warnings, flag_traditional_format,
    flag_strip_local_absolute, flag_execstack, flag_noexecstack, flag_dwarf_sections,
    flag_allow_nonconst_size, flag_sectname_subst, flag_use_elf_stt_common,
    flag_generate_build_notes, flag_macro_alternate, do_not_pad_sections_to_alignment,
    use_orvyn_debug_info_extensions;
unsigned char flag_print_statistics, flag_always_generate_output, flag_readonly_data_in_text,
    flag_no_comments, flag_signed_overflow_ok, flag_debug;
int verbose;
// Set once the output has really been opened. Until then close_output_file must not delete a file
// found under the output's name, because this run did not make it.
bool output_file_made;
// The path a signal should remove, or null when there is none. The pointer itself is volatile, so
// each change to it is really stored where a handler can see it.
const char* volatile unfinished_output;
// When set, close_output_file abandons the object instead of writing it, even under -Z.
bool fatal_error_reported;

namespace {

constexpr const char* version_string = "2.35.2";
constexpr const char* package_version = "(Orvyn Tessik) 2.35.2";
constexpr const char* target_alias = "aarch64-linux-zent";
constexpr const char* target_canonical = "aarch64-unknown-linux-zent";
constexpr const char* bug_report_address = "<https://orvyn.example/bugs>";
// Used by the locale set-up in kiv_main, which TOOLCHAIN_IN_PROCESS_RUNS compiles out; hence
// maybe_unused.
[[maybe_unused]] constexpr const char* locale_directory = "/usr/local/share/locale";

// One --defsym from the command line. The values are held here because symbols cannot be made
// until the output is open and absolute_section is known. The node and its name are heap blocks
// that kiv_main frees once the symbol exists.
struct defsym_list {
  defsym_list* next;
  char* name;
  valueT value;
};
// New entries go on the front, so kiv_main defines them in reverse order: with a=1 then b=2 on the
// command line, b is defined first.
defsym_list* defsyms;
// The argument vector after response files were expanded; kept for the
// whole run.
char** volatile expanded_argv;

// The values start at 150, above every ASCII letter, so that long options and short option letters
// can share the one switch in parse_args without colliding.
enum option_value : int {
  OPTION_HELP = 150,
  OPTION_NOCPP,
  OPTION_STATISTICS,
  OPTION_VERSION,
  OPTION_DUMPCONFIG,
  OPTION_VERBOSE,
  OPTION_EMULATION,
  OPTION_DEBUG_PREFIX_MAP,
  OPTION_DEFSYM,
  OPTION_LISTING_LHS_WIDTH,
  OPTION_LISTING_LHS_WIDTH2,
  OPTION_LISTING_RHS_WIDTH,
  OPTION_LISTING_CONT_LINES,
  OPTION_DEPFILE,
  OPTION_GSTABS,
  OPTION_GSTABS_PLUS,
  OPTION_GDWARF_2,
  OPTION_GDWARF_3,
  OPTION_GDWARF_4,
  OPTION_GDWARF_5,
  OPTION_GDWARF_SECTIONS,
  OPTION_GDWARF_CIE_VERSION,
  OPTION_STRIP_LOCAL_ABSOLUTE,
  OPTION_TRADITIONAL_FORMAT,
  OPTION_WARN,
  OPTION_TARGET_HELP,
  OPTION_EXECSTACK,
  OPTION_NOEXECSTACK,
  OPTION_SIZE_CHECK,
  OPTION_ELF_STT_COMMON,
  OPTION_ELF_BUILD_NOTES,
  OPTION_SECTNAME_SUBST,
  OPTION_ALTERNATE,
  OPTION_AL,
  OPTION_HASH_TABLE_SIZE,
  OPTION_REDUCE_MEMORY_OVERHEADS,
  OPTION_WARN_FATAL,
  OPTION_COMPRESS_DEBUG,
  OPTION_NOCOMPRESS_DEBUG,
  OPTION_NO_PAD_SECTIONS,
};

// The second field says whether an argument is refused (0), required (1) or optional (2), and the
// last is the value the switch in parse_args receives. Entries that give a letter share the case
// of that short option. The table has no end marker of its own: parse_args appends the target's
// options first and then the terminating entry.
const support::long_option std_longopts[] = {
    {"a", 2, nullptr, 'a'},
    {"al", 2, nullptr, OPTION_AL},
    {"alternate", 0, nullptr, OPTION_ALTERNATE},
    {"compress-debug-sections", 2, nullptr, OPTION_COMPRESS_DEBUG},
    {"nocompress-debug-sections", 0, nullptr, OPTION_NOCOMPRESS_DEBUG},
    {"debug-prefix-map", 1, nullptr, OPTION_DEBUG_PREFIX_MAP},
    {"defsym", 1, nullptr, OPTION_DEFSYM},
    {"dump-config", 0, nullptr, OPTION_DUMPCONFIG},
    {"emulation", 1, nullptr, OPTION_EMULATION},
    {"execstack", 0, nullptr, OPTION_EXECSTACK},
    {"noexecstack", 0, nullptr, OPTION_NOEXECSTACK},
    {"size-check", 1, nullptr, OPTION_SIZE_CHECK},
    {"elf-stt-common", 1, nullptr, OPTION_ELF_STT_COMMON},
    {"sectname-subst", 0, nullptr, OPTION_SECTNAME_SUBST},
    {"generate-missing-build-notes", 1, nullptr, OPTION_ELF_BUILD_NOTES},
    {"fatal-warnings", 0, nullptr, OPTION_WARN_FATAL},
    {"gdwarf-2", 0, nullptr, OPTION_GDWARF_2},
    {"gdwarf2", 0, nullptr, OPTION_GDWARF_2},
    {"gdwarf-3", 0, nullptr, OPTION_GDWARF_3},
    {"gdwarf-4", 0, nullptr, OPTION_GDWARF_4},
    {"gdwarf-5", 0, nullptr, OPTION_GDWARF_5},
    {"gdwarf-sections", 0, nullptr, OPTION_GDWARF_SECTIONS},
    {"gdwarf-cie-version", 1, nullptr, OPTION_GDWARF_CIE_VERSION},
    {"gen-debug", 0, nullptr, 'g'},
    {"gstabs", 0, nullptr, OPTION_GSTABS},
    {"gstabs+", 0, nullptr, OPTION_GSTABS_PLUS},
    {"hash-size", 1, nullptr, OPTION_HASH_TABLE_SIZE},
    {"help", 0, nullptr, OPTION_HELP},
    {"keep-locals", 0, nullptr, 'L'},
    {"listing-lhs-width", 1, nullptr, OPTION_LISTING_LHS_WIDTH},
    {"listing-lhs-width2", 1, nullptr, OPTION_LISTING_LHS_WIDTH2},
    {"listing-rhs-width", 1, nullptr, OPTION_LISTING_RHS_WIDTH},
    {"listing-cont-lines", 1, nullptr, OPTION_LISTING_CONT_LINES},
    {"MD", 1, nullptr, OPTION_DEPFILE},
    {"mri", 0, nullptr, 'M'},
    {"nocpp", 0, nullptr, OPTION_NOCPP},
    {"no-pad-sections", 0, nullptr, OPTION_NO_PAD_SECTIONS},
    {"no-warn", 0, nullptr, 'W'},
    {"reduce-memory-overheads", 0, nullptr, OPTION_REDUCE_MEMORY_OVERHEADS},
    {"statistics", 0, nullptr, OPTION_STATISTICS},
    {"strip-local-absolute", 0, nullptr, OPTION_STRIP_LOCAL_ABSOLUTE},
    {"version", 0, nullptr, OPTION_VERSION},
    {"verbose", 0, nullptr, OPTION_VERBOSE},
    {"target-help", 0, nullptr, OPTION_TARGET_HELP},
    {"traditional-format", 0, nullptr, OPTION_TRADITIONAL_FORMAT},
    {"warn", 0, nullptr, OPTION_WARN},
};

// The static flag makes repeated -v and --verbose options print the line once.
void print_version_id() {
  static bool printed;
  if (printed) return;
  printed = true;
  fprintf(stderr, _("Orvyn assembler version %s (%s) using OLIB version %s\n"), version_string,
          target_alias, package_version);
}

// Writes the general options, then the target's through md_show_usage. The text is marked with N_
// in the static table, where no call can be made, and is translated by _ as each line is printed.
void show_usage(FILE* stream) {
  fprintf(stream, _("Usage: %s [option...] [asmfile...]\n"), myname);
  static const char* const lines[] = {
      N_("Options:\n  -a[sub-option...]\t  turn on listings\n                      \t  Sub-options [default hls]:\n                      \t  c      omit false conditionals\n                      \t  d      omit debugging directives\n                      \t  g      include general info\n                      \t  h      include high-level source\n                      \t  l      include assembly\n                      \t  m      include macro expansions\n                      \t  n      omit forms processing\n                      \t  s      include symbols\n                      \t  =FILE  list to FILE (must be last sub-option)\n"),
      N_("  --alternate             initially turn on alternate macro syntax\n"),
      N_("  --compress-debug-sections[={none|zlib|zlib-gnu|zlib-gabi}]\n                          compress DWARF debug sections using zlib [default]\n"),
      N_("  --nocompress-debug-sections\n                          don't compress DWARF debug sections\n"),
      N_("  -D                      produce assembler debugging messages\n"),
      N_("  --debug-prefix-map OLD=NEW\n                          map OLD to NEW in debug information\n"),
      N_("  --defsym SYM=VAL        define symbol SYM to given value\n"),
      N_("  --execstack             require executable stack for this object\n"),
      N_("  --noexecstack           don't require executable stack for this object\n"),
      N_("  --size-check=[error|warning]\n\t\t\t  ELF .size directive check (default --size-check=error)\n"),
      N_("  --elf-stt-common=[no|yes] "),
      N_("(default: no)\n"),
      N_("                          generate ELF common symbols with STT_COMMON type\n"),
      N_("  --sectname-subst        enable section name substitution sequences\n"),
      N_("  --generate-missing-build-notes=[no|yes] "),
      N_("(default: no)\n"),
      N_("                          generate GNU Build notes if none are present in the input\n"),
      N_("  -f                      skip whitespace and comment preprocessing\n"),
      N_("  -g --gen-debug          generate debugging information\n"),
      N_("  --gstabs                generate STABS debugging information\n"),
      N_("  --gstabs+               generate STABS debug info with Orvyn extensions\n"),
      N_("  --gdwarf-<N>            generate DWARF<N> debugging information. 2 <= <N> <= 5\n"),
      N_("  --gdwarf-sections       generate per-function section names for DWARF line information\n"),
      N_("  --hash-size=<value>     set the hash table size close to <value>\n"),
      N_("  --help                  show this message and exit\n"),
      N_("  --target-help           show target specific options\n"),
      N_("  -I DIR                  add DIR to search list for .include directives\n"),
      N_("  -J                      don't warn about signed overflow\n"),
      N_("  -K                      warn when differences altered for long displacements\n"),
      N_("  -L,--keep-locals        keep local symbols (e.g. starting with `L')\n"),
      N_("  -M,--mri                assemble in MRI compatibility mode\n"),
      N_("  --MD FILE               write dependency information in FILE (default none)\n"),
      N_("  -nocpp                  ignored\n"),
      N_("  -no-pad-sections        do not pad the end of sections to alignment boundaries\n"),
      N_("  -o OBJFILE              name the object-file output OBJFILE (default a.out)\n"),
      N_("  -R                      fold data section into text section\n"),
      N_("  --reduce-memory-overheads \n                          prefer smaller memory use at the cost of longer\n                          assembly times\n"),
      N_("  --statistics            print various measured statistics from execution\n"),
      N_("  --strip-local-absolute  strip local absolute symbols\n"),
      N_("  --traditional-format    Use same format as native assembler when possible\n"),
      N_("  --version               print assembler version number and exit\n"),
      N_("  -W  --no-warn           suppress warnings\n"),
      N_("  --warn                  don't suppress warnings\n"),
      N_("  --fatal-warnings        treat warnings as errors\n"),
      N_("  -w                      ignored\n"),
      N_("  -X                      ignored\n"),
      N_("  -Z                      generate object file even after errors\n"),
      N_("  --listing-lhs-width     set the width in words of the output data column of\n                          the listing\n"),
      N_("  --listing-lhs-width2    set the width in words of the continuation lines\n                          of the output data column; ignored if smaller than\n                          the width of the first line\n"),
      N_("  --listing-rhs-width     set the max width in characters of the lines from\n                          the source file\n"),
      N_("  --listing-cont-lines    set the maximum number of continuation lines used\n                          for the output data column of the listing\n"),
      N_("  @FILE                   read options from FILE\n"),
  };
  for (const char* line : lines) fputs(_(line), stream);
  md_show_usage(stream);
  fputc('\n', stream);
  // The address for reports appears when help goes to standard output, not when usage is written
  // to another stream.
  if (stream == stdout) fprintf(stream, _("Report bugs to %s\n"), bug_report_address);
}

// Turns the letters after -a into bits of listing, added to those from earlier options. For
// example, "ls=out.lst" sets 1 and 2, giving 3, and names the file out.lst. A null or empty
// argument adds nothing and so gets the default if no bit is set yet.
void parse_listing_options(const char* arg) {
  if (arg) {
    for (const char* p = arg; *p; ++p) {
      switch (*p) {
        case 'c': listing |= 32; break;
        case 'd': listing |= 16; break;
        case 'g': listing |= 128; break;
        case 'h': listing |= 8; break;
        case 'l': listing |= 1; break;
        case 'm': listing |= 64; break;
        case 'n': listing |= 4; break;
        case 's': listing |= 2; break;
        case '=':
          listing_filename = xstrdup(p + 1);
          // The rest of the word is the file name, so p moves to its last character and the loop's
          // increment then reaches the terminator. With "=f" the length is 2, p moves by 1 to the
          // f, and the loop ends. A bare "=" moves by 0 and gives an empty name.
          p += strlen(p) - 1;
          break;
        default:
          as_fatal(_("invalid listing option `%c'"), *p);
      }
    }
  }
  // 11 is 8 + 2 + 1, the "hls" default that the usage text promises. It also applies when the
  // argument was just "=FILE", which names a file but sets no bit.
  if (listing == 0) listing = 11;
}

// Compares without regard to case; b may be null when there is one accepted spelling.
bool word_is(const char* text, const char* a, const char* b) {
  return strcasecmp(text, a) == 0 || (b && strcasecmp(text, b) == 0);
}

// Applies the options from left to right and replaces the caller's vector with a new one holding
// the program name and the input files in order. After this call argc greater than 1 means that an
// input was named. A "-" becomes an empty string, the same name kiv_main passes when there are no
// inputs at all.
void parse_args(int* argc_p, char*** argv_p) {
  int argc = *argc_p;
  char** argv = *argv_p;
  // The leading "-" makes getopt hand back each non-option argument in its place, as value 1,
  // instead of moving it to the end. The double colon after a makes its argument optional, so it
  // must be joined to the letter.
  std::string shortopts = "-JLMRWZa::Dfg::I:o:vwX";
  shortopts += md_shortopts;
  size_t std_count = sizeof std_longopts / sizeof std_longopts[0];
  size_t md_count = md_longopts_size / sizeof(support::long_option);
  std::vector<support::long_option> longopts(std_longopts, std_longopts + std_count);
  longopts.insert(longopts.end(), md_longopts, md_longopts + md_count);
  longopts.push_back({nullptr, 0, nullptr, 0});

  // Room for argv[0], at most argc - 1 input names and the closing null pointer. Each argument
  // adds at most one name, so the vector cannot overflow.
  auto** new_argv = static_cast<char**>(xmalloc((argc + 1) * sizeof(char*)));
  int new_argc = 1;
  new_argv[0] = argv[0];

  for (;;) {
    int longind;
    // This form of getopt also accepts long options with a single dash, which is why -gdwarf-2 and
    // -nocpp work. A word that matches no long option may still be read as a short option with an
    // argument joined to it.
    int optc = support::getopt_long_only(argc, argv, shortopts.c_str(), longopts.data(), &longind);
    if (optc == -1) break;
    const char* arg = support::optarg;
    switch (optc) {
      case '?':
        exit(EXIT_FAILURE);
      case 1:
        new_argv[new_argc++] = strcmp(arg, "-") == 0 ? xstrdup("") : const_cast<char*>(arg);
        break;
      case OPTION_HELP:
        show_usage(stdout);
        exit(EXIT_SUCCESS);
      case OPTION_TARGET_HELP:
        md_show_usage(stdout);
        exit(EXIT_SUCCESS);
      case OPTION_NOCPP:
        break;
      case OPTION_NO_PAD_SECTIONS:
        do_not_pad_sections_to_alignment = 1;
        break;
      case OPTION_STATISTICS:
        flag_print_statistics = 1;
        break;
      case OPTION_STRIP_LOCAL_ABSOLUTE:
        flag_strip_local_absolute = 1;
        break;
      case OPTION_TRADITIONAL_FORMAT:
        flag_traditional_format = 1;
        break;
      case OPTION_VERSION:
        printf(_("Orvyn assembler %s\n"), package_version);
        printf(_("Copyright (C) 2026 the Orvyn project.\n"));
        printf(_("This program is free software; you may redistribute it under the terms of\nits license.  This program has absolutely no warranty.\n"));
        printf(_("This assembler was configured for a target of `%s'.\n"), target_alias);
        exit(EXIT_SUCCESS);
      case OPTION_EMULATION:
        as_fatal(_("emulations not handled in this configuration"));
      case OPTION_DUMPCONFIG:
        fprintf(stderr, _("alias = %s\n"), target_alias);
        fprintf(stderr, _("canonical = %s\n"), target_canonical);
        fprintf(stderr, _("cpu-type = %s\n"), "aarch64");
        fprintf(stderr, _("olib-target = %s\n"), elf64_aarch64_target_format());
        exit(EXIT_SUCCESS);
      case OPTION_COMPRESS_DEBUG:
        if (!arg || word_is(arg, "zlib", "zlib-gabi"))
          flag_compress_debug = 5;
        else if (word_is(arg, "zlib-gnu", nullptr))
          flag_compress_debug = 3;
        else if (word_is(arg, "none", nullptr))
          flag_compress_debug = 0;
        else
          as_fatal(_("Invalid --compress-debug-sections option: `%s'"), arg);
        break;
      case OPTION_NOCOMPRESS_DEBUG:
        flag_compress_debug = 0;
        break;
      case OPTION_DEBUG_PREFIX_MAP:
        add_debug_prefix_map(arg);
        break;
      case OPTION_DEFSYM: {
        const char* equals_sign = strchr(arg, '=');
        // The value is one number: anything else would be read as its
        // leading digits, or as zero, without a word.
        char* value_end = nullptr;
        // strtoull reports overflow through errno but does not clear it on success, so an old
        // ERANGE would otherwise reject a good value.
        errno = 0;
        // Base 0 accepts decimal, 0x and leading-zero octal, so "x=0x10" gives 16. With no equals
        // sign nothing is parsed and value_end stays null.
        unsigned long long value = equals_sign ? strtoull(equals_sign + 1, &value_end, 0) : 0;
        // The missing equals sign must be tested first, because value_end is null in that case and
        // is dereferenced later in the condition. The other tests refuse an empty name ("=5"), an
        // empty or non-numeric value ("x="), trailing text ("x=5y") and a number too large for the
        // type.
        if (!equals_sign || equals_sign == arg || value_end == equals_sign + 1 || *value_end ||
            errno == ERANGE)
          as_fatal(_("bad defsym; format is --defsym name=value"));
        auto* entry = static_cast<defsym_list*>(xmalloc(sizeof(defsym_list)));
        entry->name = xstrndup(arg, (size_t)(equals_sign - arg));
        entry->value = value;
        entry->next = defsyms;
        defsyms = entry;
        break;
      }
      // This option and the next clear each other, so the later one wins and at most one of the
      // two flags is set when kiv_main decides on the stack note.
      case OPTION_EXECSTACK:
        flag_execstack = 1;
        flag_noexecstack = 0;
        break;
      case OPTION_NOEXECSTACK:
        flag_noexecstack = 1;
        flag_execstack = 0;
        break;
      case OPTION_SIZE_CHECK:
        if (word_is(arg, "error", nullptr))
          flag_allow_nonconst_size = 0;
        else if (word_is(arg, "warning", nullptr))
          flag_allow_nonconst_size = 1;
        else
          as_fatal(_("Invalid --size-check= option: `%s'"), arg);
        break;
      case OPTION_ELF_STT_COMMON:
        if (word_is(arg, "no", nullptr))
          flag_use_elf_stt_common = 0;
        else if (word_is(arg, "yes", nullptr))
          flag_use_elf_stt_common = 1;
        else
          as_fatal(_("Invalid --elf-stt-common= option: `%s'"), arg);
        break;
      case OPTION_SECTNAME_SUBST:
        flag_sectname_subst = 1;
        break;
      case OPTION_ELF_BUILD_NOTES:
        if (word_is(arg, "no", nullptr))
          flag_generate_build_notes = 0;
        else if (word_is(arg, "yes", nullptr))
          flag_generate_build_notes = 1;
        else
          as_fatal(_("Invalid --generate-missing-build-notes option: `%s'"), arg);
        break;
      case 'Z':
        flag_always_generate_output = 1;
        break;
      // "-al" matches the long option exactly and so arrives here rather than as -a with
      // sub-option l. It sets bit 1 alone, without the "hls" default, and "-al=FILE" also names
      // the listing file.
      case OPTION_AL:
        listing |= 1;
        if (arg) listing_filename = xstrdup(arg);
        break;
      case OPTION_ALTERNATE: {
        const char* word = argv[support::optind - 1];
        while (*word == '-') ++word;
        // getopt accepts unique prefixes of long names, so the word as typed decides. The full
        // spelling turns on alternate macros; "-alt" is passed on as "lt", first to the target and
        // then to the listing parser.
        if (strcmp(word, "alternate") == 0) {
          flag_macro_alternate = 1;
          break;
        }
        // An abbreviation of "alternate" is read as -a with the rest of the
        // word as sub-options.
        if (!md_parse_option(optc, word + 1)) parse_listing_options(word + 1);
        break;
      }
      case 'a':
        if (arg) {
          // For "-a=FILE" getopt points arg at FILE. Stepping back one puts the equals sign in
          // front again, which is how parse_listing_options recognizes a file name. The first test
          // keeps arg[-1] from reading before the start of the string when arg is a whole word of
          // argv.
          if (arg != argv[support::optind - 1] && arg[-1] == '=') --arg;
          // The target sees the word first, as some of its own options may begin with -a. The word
          // is read as listing letters if the target declines it.
          if (md_parse_option('a', arg)) break;
        }
        parse_listing_options(arg);
        break;
      case 'D':
        flag_debug = 1;
        break;
      case 'f':
        flag_no_comments = 1;
        break;
      case 'I':
        add_include_dir(xstrdup(arg));
        break;
      case 'J':
        flag_signed_overflow_ok = 1;
        break;
      case 'L':
        flag_keep_locals = 1;
        break;
      case OPTION_LISTING_LHS_WIDTH:
        listing_lhs_width = atoi(arg);
        // Raises the continuation width along with the first. From the defaults 1 and 1, a width
        // of 4 makes both 4.
        if (listing_lhs_width_second < listing_lhs_width)
          listing_lhs_width_second = listing_lhs_width;
        break;
      case OPTION_LISTING_LHS_WIDTH2: {
        int width = atoi(arg);
        // A width that does not exceed the first line's is ignored, as the usage text says.
        if (width > listing_lhs_width) listing_lhs_width_second = width;
        break;
      }
      case OPTION_LISTING_RHS_WIDTH:
        listing_rhs_width = atoi(arg);
        break;
      case OPTION_LISTING_CONT_LINES:
        listing_lhs_cont_lines = atoi(arg);
        break;
      case 'M':
        flag_mri = 1;
        break;
      case 'R':
        flag_readonly_data_in_text = 1;
        break;
      case 'W':
        flag_no_warnings = 1;
        break;
      case OPTION_WARN:
        flag_no_warnings = 0;
        flag_fatal_warnings = 0;
        break;
      case OPTION_WARN_FATAL:
        flag_no_warnings = 0;
        flag_fatal_warnings = 1;
        break;
      case 'w':
      case 'X':
        break;
      case 'o':
        out_file_name = xstrdup(arg);
        break;
      // Reached by -g, by --gen-debug, and by words starting with -g that match no long option.
      // The target is asked first, but not for --gen-debug, whose second character is a dash.
      case 'g': {
        const char* word = argv[support::optind - 1];
        if (word[0] == '-' && word[1] == 'g' && md_parse_option('g', arg)) break;
        // A word such as "-gdwarf-9" matches no long option and falls back to -g with "dwarf-9" as
        // its argument. Without this test it would quietly select plain -g.
        if (strncmp(word, "-gdwarf", 7) == 0)
          as_fatal(_("unknown DWARF option %s\n"), word);
        debug_type = 5;
        // Plain -g sets level 2 whatever came before it, so "-gdwarf-5 -g" ends with 2. The
        // initial 3 holds when no option sets the level.
        dwarf_level = 2;
        break;
      }
      case OPTION_GSTABS_PLUS:
        use_orvyn_debug_info_extensions = 1;
        [[fallthrough]];
      case OPTION_GSTABS:
        debug_type = 2;
        break;
      case OPTION_GDWARF_2:
        debug_type = 5;
        dwarf_level = 2;
        break;
      case OPTION_GDWARF_3:
        debug_type = 5;
        dwarf_level = 3;
        break;
      case OPTION_GDWARF_4:
        debug_type = 5;
        dwarf_level = 4;
        break;
      case OPTION_GDWARF_5:
        debug_type = 5;
        dwarf_level = 5;
        break;
      case OPTION_GDWARF_SECTIONS:
        flag_dwarf_sections = 1;
        break;
      case OPTION_GDWARF_CIE_VERSION: {
        int version = atoi(arg);
        if (version != 1 && version != 3 && version != 4)
          as_fatal(_("Invalid --gdwarf-cie-version `%s'"), arg);
        flag_dwarf_cie_version = version;
        // Version 1 needs at least DWARF 2, while 3 and 4 need the level of the same number. The
        // level is raised here but not lowered: from the default 3, version 4 gives 4 and version
        // 1 leaves 3.
        int minimum = version == 1 ? 2 : version;
        if (dwarf_level < minimum) dwarf_level = minimum;
        break;
      }
      case 'v':
      case OPTION_VERBOSE:
        print_version_id();
        verbose = 1;
        break;
      case OPTION_HASH_TABLE_SIZE: {
        char* end;
        unsigned long size = strtoul(arg, &end, 0);
        // strtoul also returns 0 when there are no digits, so this one test covers both a word and
        // an explicit zero.
        if (size == 0) as_fatal(_("--hash-size needs a numeric argument"));
        set_kiv_hash_table_size(size);
        break;
      }
      case OPTION_REDUCE_MEMORY_OVERHEADS:
        set_kiv_hash_table_size(4051);
        break;
      case OPTION_DEPFILE:
        start_dependencies(xstrdup(arg));
        break;
      default:
        // Values that come from the target's part of the option tables have no case above and are
        // handled here.
        if (md_parse_option(optc, arg)) break;
        as_bad(_("unrecognized option -%c%s"), optc, arg ? arg : "");
        exit(EXIT_FAILURE);
    }
  }
  // Arguments after `--' are input files, even those that look like options.
  for (int i = support::optind; i < argc; ++i)
    new_argv[new_argc++] = strcmp(argv[i], "-") == 0 ? xstrdup("") : argv[i];
  // Keeps the vector null-terminated as argv is. The slot was counted in the allocation.
  new_argv[new_argc] = nullptr;
  *argc_p = new_argc;
  *argv_p = new_argv;
}

// The exit handler that settles the fate of the object. It writes or abandons the open object,
// then gives it the output's name if keep_it is set, or removes it if not. kiv_main registers it
// before the output is opened, so runs that end early pass through it too. Its steps on failure
// are ordered so that entering it again does no harm.
void close_output_file() {
  if (stdoutput) {
    // The object is written under a name of its own and takes the output's
    // name only when it is complete (see output_file_create).
    const std::string written = object_file_name();
    // The name was copied into a string above because closing the object can release the handle
    // that holds it, and forget_temporary_output frees the temporary name.
    bool ok;
    // A fatal error has reported why the object cannot be made; writing it
    // would only meet (and report) the same fault again.
    if ((had_errors() && !flag_always_generate_output) || fatal_error_reported) {
      obj_abandon_output();
      // Abandoning the object on purpose is not a close failure. The removal further down still
      // takes place because keep_it is checked there.
      ok = true;
    } else {
      ok = obj_close_output(stdoutput);
    }
    // Cleared before anything below can call as_fatal, so that a second pass through this function
    // does not close the object again.
    stdoutput = nullptr;
    if (!ok) {
      // The output is given up: its file is closed before the fatal error
      // ends the run, whether or not the process ends with it.
      const std::string reason = obj_error_text();
      // The error text was copied first, since abandoning the output may replace it.
      obj_abandon_output();
      unlink_if_ordinary(written.c_str());
      forget_temporary_output();
      as_fatal(_("can't close %s: %s"), out_file_name, reason.c_str());
    }
    // The names differ when the object was written to a temporary file. An object written in place
    // already has its final name and needs no rename.
    if (keep_it && out_file_name && written != out_file_name) {
      // The rename replaces the old file in one step, so a reader sees either the old object or
      // the complete new one.
      if (rename(written.c_str(), out_file_name) != 0) {
        // Saved at once because the unlink and the free below may change errno before the message
        // is built.
        const int error = errno;
        unlink_if_ordinary(written.c_str());
        forget_temporary_output();
        // The old file is still under the output's name. Clearing this keeps the last line of the
        // function from deleting it if the fatal error leads back here.
        output_file_made = false;
        as_fatal(_("can't create %s: %s"), out_file_name, xstrerror(error));
      }
      forget_temporary_output();
      return;
    }
    if (!keep_it) unlink_if_ordinary(written.c_str());
    forget_temporary_output();
  }
  // A failed run leaves no object under the output's name, not even an older one. The
  // output_file_made test spares the file when the run ended before the output was opened.
  if (!keep_it && output_file_made && out_file_name) unlink_if_ordinary(out_file_name);
}

// Splits microseconds into seconds and a fraction padded to six digits: 1000042 prints as
// 1.000042.
void dump_statistics() {
  int64_t run_time = get_run_time() - start_time;
  fprintf(stderr, _("%s: total time in assembly: %ld.%06ld\n"), myname,
          (long)(run_time / 1000000), (long)(run_time % 1000000));
  subsegs_print_statistics(stderr);
  write_print_statistics(stderr);
  symbol_print_statistics(stderr);
  read_print_statistics(stderr);
}

// An existing regular file under the output's name is left in place until
// the object is complete: the source may yet read it (an .include or .incbin
// of it is refused when opened).  The object is written to a new file beside
// it, with the mode a new output gets, which replaces it at the end; its
// handle carries the output's name all the same, so that every message names
// the file the user asked for.  Null when the output is written in place: a
// name that is free, a device, or a directory that takes no new file.
char* make_temporary_output(const char* name, int* descriptor) {
  struct stat existing;
  if (stat(name, &existing) != 0 || !S_ISREG(existing.st_mode)) return nullptr;
  // The temporary file is put in the output's own directory, so both names lie on one file system
  // as a rule and rename can replace one with the other. mkstemp requires the six X's at the end.
  std::string pattern = std::string(name) + ".XXXXXX";
  // mkstemp writes the chosen name over the X's, so it needs a modifiable copy. The caller owns
  // this block, and forget_temporary_output frees it.
  char* temporary = xstrdup(pattern.c_str());
  *descriptor = mkstemp(temporary);
  if (*descriptor < 0) {
    free(temporary);
    return nullptr;
  }
  // umask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  // mkstemp creates the file readable and writable by its owner alone. This gives the mode an
  // ordinary new file would get: with a mask of 022 the result is 0644.
  fchmod(*descriptor, 0666 & ~mask);
  return temporary;
}

// The object's own file while it has a name of its own (see
// make_temporary_output); null otherwise.
char* temporary_output;

}  // namespace

// Forgets the name but leaves the file alone, so callers rename or remove it first.
// unfinished_output may point to the same string and must be cleared before the free, or a signal
// in between would use released memory. With no temporary file the free of null does nothing.
void forget_temporary_output() {
  unfinished_output = nullptr;
  free(temporary_output);
  temporary_output = nullptr;
}

namespace {

// Opens the object under a temporary name or in place and leaves it in stdoutput. If it returns,
// the object is open; each failure is fatal.
void output_file_create(const char* name) {
  if (name[0] == '-' && name[1] == 0)
    as_fatal(_("can't open a olib on stdout %s"), name);
  bool invalid_target;
  const char* format = elf64_aarch64_target_format();
  int descriptor = -1;
  // Until it is complete, a signal that ends the run removes the object's
  // file (an output written in place holds nothing usable before then).
  if ((temporary_output = make_temporary_output(name, &descriptor))) {
    unfinished_output = temporary_output;
    // The handle is given the user's name while the descriptor belongs to the temporary file. That
    // is why object_file_name must look at temporary_output before stdoutput->filename.
    stdoutput = obj_open_output_file(descriptor, name, format, &invalid_target);
    if (!stdoutput) unlink_if_ordinary(temporary_output);
  } else {
    unfinished_output = name;
    stdoutput = obj_open_output(name, format, &invalid_target);
  }
  if (!stdoutput) {
    forget_temporary_output();
    if (invalid_target) as_fatal(_("selected target format '%s' unknown"), format);
    as_fatal(_("can't create %s: %s"), name, obj_error_text());
  }
  // Set after the open succeeded, so the fatal errors above do not lead close_output_file to
  // delete an existing file.
  output_file_made = true;
  if (flag_traditional_format) stdoutput->flags |= OLIB_TRADITIONAL_FORMAT;
}

// The output must not overwrite one of the inputs.
void check_output_not_input(int argc, char** argv) {
  if (argc < 2) return;
  struct stat output;
  // An output that does not exist yet cannot be one of the inputs.
  if (stat(out_file_name, &output) != 0) return;
  for (int i = 1; i < argc; ++i) {
    struct stat input;
    // An empty name stands for standard input and has no path to compare. An input that cannot be
    // examined is passed over here and left to the code that opens it.
    if (!argv[i][0] || stat(argv[i], &input) != 0) continue;
    // Device and inode identify the file however it is spelled or linked. Only regular files
    // count, so /dev/null may be both input and output.
    if (input.st_dev == output.st_dev && input.st_ino == output.st_ino && input.st_ino != 0 &&
        S_ISREG(input.st_mode)) {
      const char* saved = out_file_name;
      // The name is cleared because the file it refers to is the user's source, which the fatal
      // error must not delete.
      out_file_name = nullptr;
      as_fatal(_("The input '%s' and output '%s' files are the same"), argv[i], saved);
    }
  }
}

// Whether two paths name one file: the same device and inode when both
// exist; when neither exists, the same name in the same directory (so that
// two side files not yet written cannot be one). A path that exists is never
// the same as one that does not.
bool same_file(const char* a, const char* b) {
  struct stat sa, sb;
  bool a_exists = stat(a, &sa) == 0;
  bool b_exists = stat(b, &sb) == 0;
  if (a_exists || b_exists)
    return a_exists && b_exists && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino &&
           sa.st_ino != 0;
  // Resolves the directory and leaves the last part as written, since realpath would fail on a
  // file that does not exist. In directory /w, "out.lst" and "./out.lst" both become "/w/out.lst".
  auto canonical = [](const char* path) {
    std::string text(path);
    size_t slash = text.rfind('/');
    std::string directory = slash == std::string::npos ? "." : text.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
    char* resolved = realpath(directory.c_str(), nullptr);
    // If the directory cannot be resolved, the path is compared as it was typed.
    if (!resolved) return text;
    std::string result = std::string(resolved) + "/" + base;
    free(resolved);
    return result;
  };
  return canonical(a) == canonical(b);
}

// A file to be written at the end, with the messages for a clash. In both messages the first name
// is the input or the object and the second is this file. They are stored untranslated and pass
// through _ when used.
struct side_file {
  const char* name;
  const char* input_message;
  const char* output_message;
};

// The listing and the dependency file, which are written at the end of the
// run; a name is null when that file is not asked for.
std::array<side_file, 2> side_files() {
  // The listing comes first and the dependency file second; check_side_files relies on that order
  // for its last message. A listing file name counts only when some listing bit is set. The names
  // are borrowed, not copied, and are looked up afresh on each call.
  return {{
      {listing && listing_filename && listing_filename[0] ? listing_filename : nullptr,
       N_("The input '%s' and listing '%s' files are the same"),
       N_("The output '%s' and listing '%s' files are the same")},
      {dependency_file_name() && dependency_file_name()[0] ? dependency_file_name() : nullptr,
       N_("The input '%s' and dependency '%s' files are the same"),
       N_("The output '%s' and dependency '%s' files are the same")},
  }};
}

// Neither side file may replace an input, the object or the other side
// file.  Nothing has been written yet, so the output name is cleared before
// the fatal error, which would otherwise delete whatever file is there.
void check_side_files(int argc, char** argv) {
  // Runs after parse_args, when the names are final, and before the output is opened. Files the
  // source pulls in later are checked by check_not_side_file as they turn up.
  const auto sides = side_files();
  for (const side_file& side : sides) {
    if (!side.name) continue;
    for (int i = 1; i < argc; ++i) {
      if (argv[i][0] && same_file(argv[i], side.name)) {
        out_file_name = nullptr;
        as_fatal(_(side.input_message), argv[i], side.name);
      }
    }
    if (same_file(out_file_name, side.name)) {
      const char* saved = out_file_name;
      out_file_name = nullptr;
      as_fatal(_(side.output_message), saved, side.name);
    }
  }
  if (sides[0].name && sides[1].name && same_file(sides[0].name, sides[1].name)) {
    out_file_name = nullptr;
    as_fatal(_("The listing '%s' and dependency '%s' files are the same"), sides[0].name,
             sides[1].name);
  }
}

// Makes the section at subsection 0 and drops flags the object format does not support, so callers
// can pass one generic set. The output must be open, as the mask comes from stdoutput.
olib_section* make_standard_section(const char* name, uint32_t flags) {
  olib_section* section = subseg_new(name, 0);
  obj_set_section_flags(section, flags & obj_applicable_section_flags(stdoutput));
  return section;
}

}  // namespace

// The path of the file really being written, which differs from the user's name while a temporary
// file is in use. Null before the output is opened and after it is closed.
const char* object_file_name() {
  if (temporary_output) return temporary_output;
  return stdoutput ? stdoutput->filename : nullptr;
}

// A file the run reads (an .include or .incbin file, standard input, or the
// high-level source a listing shows) must not be a side file either: those
// are written at the end and would replace it.  The check is made as the
// file is opened or named, before any of it is read and before anything is
// written.
static void check_not_side_file(const struct stat& opened, const char* name) {
  // Pipes, terminals and devices pass, since writing an output does not replace them as it does a
  // regular file.
  if (!S_ISREG(opened.st_mode)) return;
  // Nor the object: the file under the output's name, which the object
  // replaces at the end, or the file being written.
  auto is_opened = [&opened](const char* path) {
    struct stat other;
    return path && stat(path, &other) == 0 && other.st_dev == opened.st_dev &&
           other.st_ino == opened.st_ino;
  };
  if (out_file_name &&
      (is_opened(out_file_name) || is_opened(object_file_name()))) {
    const char* saved = out_file_name;
    // Cleared so that the fatal error does not remove the file the source was trying to read.
    out_file_name = nullptr;
    as_fatal(_("The input '%s' and output '%s' files are the same"), name, saved);
  }
  for (const side_file& side : side_files()) {
    struct stat written;
    if (side.name && stat(side.name, &written) == 0 && written.st_dev == opened.st_dev &&
        written.st_ino == opened.st_ino)
      as_fatal(_(side.input_message), name, side.name);
  }
}

// Examines the descriptor rather than the name, so the answer is about the file that was actually
// opened. A negative descriptor or a failed fstat skips the check.
void check_read_not_side_file(int descriptor, const char* name) {
  struct stat opened;
  if (descriptor >= 0 && fstat(descriptor, &opened) == 0) check_not_side_file(opened, name);
}

// For a file that is named but not opened here. A path that does not exist passes.
void check_path_not_side_file(const char* name) {
  struct stat read;
  if (stat(name, &read) == 0) check_not_side_file(read, name);
}

// The address of the first frame and the number of bytes the stack may grow from it. UINTPTR_MAX
// stands for no known limit.
uintptr_t stack_first_frame;
uintptr_t stack_usable = UINTPTR_MAX;

// Must be called near the start of the run, because its own frame becomes the point from which
// stack use is measured. A failed getrlimit is treated like an unlimited stack.
void stack_note_first_frame() {
  stack_first_frame = (uintptr_t)__builtin_frame_address(0);
  rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    stack_usable = UINTPTR_MAX;
    return;
  }
  // A quarter of the stack, at most 256 KiB, stays for the frames that
  // print the fatal error and those above this one.
  const uintptr_t size = (uintptr_t)limit.rlim_cur;
  // With an 8 MiB limit a quarter is 2 MiB, so the 256 KiB cap applies and 7936 KiB are usable.
  // With 512 KiB the quarter is 128 KiB, which leaves 384 KiB.
  stack_usable = size - std::min<uintptr_t>(size / 4, 256u << 10);
}

int kiv_main(int argc, char** argv) {
  // expandargv and parse_args both replace argv. The listing is given the command line as the user
  // typed it.
  char** original_argv = argv;
  stack_note_first_frame();
  start_time = get_run_time();
#ifndef TOOLCHAIN_IN_PROCESS_RUNS
  // Process-wide set-up. A build that runs the assembler many times in one
  // process (the fuzz target) leaves faults to the sanitizers and the
  // locale as the process has it.
  signal_init();
  // Only messages and character types follow the user's locale. Number formatting stays in the C
  // locale, so the decimal point does not change.
  setlocale(LC_MESSAGES, "");
  setlocale(LC_CTYPE, "");
  bindtextdomain("kiv", locale_directory);
  textdomain("kiv");
#endif

  // Set before the options are read, because usage text and messages print it.
  myname = argv[0];
  xmalloc_set_program_name(myname);
  // Must precede parse_args, so that options inside an @FILE are seen like any others. The input
  // names that parse_args returns point into this expanded vector.
  expandargv(&argc, &argv);
  expanded_argv = argv;
  // The default must be in place before parse_args, where -o replaces it.
  out_file_name = "a.out";
  hex_init();

  // Compares the section size the library reports with the one compiled in here, and stops before
  // any section is used if the two disagree about the layout.
  if (obj_init(myname) != sizeof(olib_section)) as_fatal(_("libolib ABI mismatch"));

  parse_args(&argc, &argv);
  aarch64_after_parse_args();
  // Both checks need the final names from parse_args and must come before output_file_create,
  // while no file has been touched.
  check_output_not_input(argc, argv);
  check_side_files(argc, argv);

  // The parts start after option parsing because some depend on flags: macro_init, for one, is
  // passed the alternate and MRI settings by value.
  symbol_begin();
  early_branches_begin();
  frag_init();
  subsegs_begin();
  read_begin();
  macro_init(flag_macro_alternate, flag_mri, 0, macro_expr);
  input_scrub_begin();
  expr_begin();

  // Registered before the output is opened, so that a failure from there on still cleans up the
  // object file.
  xatexit(close_output_file);
  if (flag_print_statistics) xatexit(dump_statistics);

  output_file_create(out_file_name);
  if (!stdoutput) as_abort(__FILE__, __LINE__, __func__);

  // The predefined sections are fetched before any symbol is made, since the version symbol and
  // the --defsym symbols below are placed in absolute_section.
  absolute_section = obj_absolute_section();
  undefined_section = obj_undefined_section();
  abs_symbol.bsym = absolute_section->symbol;
  dot_symbol_init();
  // The version symbol lives on the predefined frag, so the source may
  // redefine it.
  local_symbol_make(".kivversion.", absolute_section, 23502, &predefined_address_frag);

  for (defsym_list* entry = defsyms; entry;) {
    asm_symbol* symbol = symbol_new(entry->name, absolute_section, entry->value, &zero_address_frag);
    S_SET_VOLATILE(symbol);
    symbol_table_insert(symbol);
    // The link is read before the node that holds it is freed.
    defsym_list* next = entry->next;
    free(entry->name);
    free(entry);
    entry = next;
  }

  // These sections need the open output, because make_standard_section masks the flags with what
  // its format allows.
  text_section = make_standard_section(".text", SEC_ALLOC | SEC_LOAD | SEC_RELOC |
                                                    SEC_READONLY | SEC_CODE);
  data_section =
      make_standard_section(".data", SEC_ALLOC | SEC_LOAD | SEC_RELOC | SEC_DATA);
  // Allocated but not loaded: the section takes up memory at run time and has no contents in the
  // file.
  bss_section = make_standard_section(".bss", SEC_ALLOC);
  seg_info(bss_section)->bss = 1;
  reg_section = subseg_new("*KIV `reg' section*", 0);
  expr_section = subseg_new("*KIV `expr' section*", 0);

  // Makes .text, subsection 0, the current section, so that source without a section directive is
  // assembled there.
  subseg_set(text_section, 0);
  md_begin();
  elf_begin();
  dwarf2_init();

  if (argc > 1) {
    // All inputs are assembled in order into one object, with nothing started afresh between them.
    for (int i = 1; i < argc; ++i) read_a_source_file(argv[i]);
  } else {
    read_a_source_file("");
  }

  cond_finish_check(-1);
  // With neither option no stack note is made here. The note is marked as code when an executable
  // stack was asked for, and is plain read-only otherwise.
  if (flag_execstack || flag_noexecstack) {
    olib_section* gnu_stack = subseg_new(".note.GNU-stack", 0);
    obj_set_section_flags(gnu_stack, flag_execstack ? (uint32_t)(SEC_CODE | SEC_READONLY) : (uint32_t)SEC_READONLY);
  }
  // The debug and frame data are finished once all source has been read and before
  // write_object_file lays out the result.
  dwarf2_finish();
  cfi_finish();

  // If no input was seen the flag stays 0 and close_output_file discards the object.
  keep_it = 0;
  if (seen_at_least_1_file()) {
    write_object_file();
    // Counted after write_object_file, so that problems found while writing are included.
    int warnings = had_warnings();
    int errors = had_errors();
    char warning_text[64], error_text[64];
    snprintf(warning_text, sizeof warning_text, ngettext("%d warning", "%d warnings", warnings),
             warnings);
    snprintf(error_text, sizeof error_text, ngettext("%d error", "%d errors", errors), errors);
    if (flag_fatal_warnings && warnings > 0) {
      // Reporting an error raises the global count, which makes the exit status a failure further
      // down. When there are errors already the run fails anyway and the message is left out.
      if (errors == 0) as_bad(_("%s, treating warnings as errors"), warning_text);
      // With 3 warnings and no errors the local count becomes 3, so the object is dropped unless
      // -Z was given.
      errors += warnings;
    }
    if (errors == 0) {
      keep_it = 1;
    } else if (flag_always_generate_output) {
      // -Z keeps the object, but the exit status is still a failure because had_errors is checked
      // again below.
      keep_it = 1;
      fprintf(stderr, _("%s, %s, generating bad object file\n"), error_text, warning_text);
    }
  }

  fflush(stderr);
  listing_print(listing_filename, original_argv);
  input_scrub_end();
  // A run with errors ends here without writing the dependency file. xexit also runs the
  // registered handlers, so close_output_file gives the object its final name after the listing
  // has been printed.
  if (had_errors() > 0) xexit(EXIT_FAILURE);
  // May itself report an error, so the count is read again for the exit status.
  print_dependencies();
  // Failing to write the dependency file fails the run.
  xexit(had_errors() > 0 ? EXIT_FAILURE : EXIT_SUCCESS);
}
