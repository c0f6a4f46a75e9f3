// The options every ELF emulation shares: the long options "--audit",
// "--build-id", "--hash-style" and the rest, and the "-z" keywords. Each
// emulation appends the shared table (and its own entries) to the core's
// option tables and hands option codes to `tarqelf_handle_common_option`
// before trying its own.
#pragma once

#include <cstdio>

#include "support/getopt.h"

// Option codes of the shared ELF options.
enum : int {
  OPTION_DISABLE_NEW_DTAGS = 400,
  OPTION_ENABLE_NEW_DTAGS = 401,
  OPTION_GROUP = 402,
  OPTION_EH_FRAME_HDR = 403,
  OPTION_NO_EH_FRAME_HDR = 404,
  OPTION_EXCLUDE_LIBS = 405,
  OPTION_HASH_STYLE = 406,
  OPTION_BUILD_ID = 407,
  OPTION_AUDIT = 408,
  OPTION_COMPRESS_DEBUG = 409,
};

// The build-id style asked for ("sha1", "md5", "uuid", "0x..."), or null.
extern char *tarqelf_emit_note_gnu_build_id;

// One emulation's view of the shared options.
struct tarqelf_option_state {
  char *audit;           // "--audit" libraries, joined by the run-path separator
  char *depaudit;        // "-P"/"--depaudit" libraries
  bool relro_keywords;   // "-z relro" and "-z norelro" are known
  // The emulation's own "-z" keywords, tried after the shared ones; true
  // when the keyword was one of them.
  bool (*extra_z)(const char *keyword);
};

// The shared long options in table order; `with_pipeline` adds
// "no-pipeline-knowledge" (AArch64 and ARM).
extern const support::long_option tarqelf_common_long_options[12];

// Appends an emulation's options to the core's tables: the short letters,
// then the first `common_count` shared long options followed by the family's
// own (the long table ends with a record with a null name).
void tarqelf_add_options(const char *short_letters, int common_count, const support::long_option *family_options,
                         int family_count, int short_count, char **short_options, int core_long_count,
                         support::long_option **core_long_options);

// Handles a shared option code; false when the code is not one of them.
bool tarqelf_handle_common_option(int code, tarqelf_option_state *state);

// Appends a name to a separated list unless it is already a whole entry.
void tarqelf_append_to_separated_string(char **list, const char *name);

// The help lines of "--stub-group-size=N", which the AArch64 and ARM
// emulations both take.
void tarqelf_list_stub_group_size(FILE *stream);
