// The options shared by the ELF emulations (see tarqelfopts.h).
#include "tarq/emul/tarqelfopts.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "support/xmalloc.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

// Turns the ELF emulations' shared command-line options into settings in link_info, config and the
// caller's option state. tarqelf_add_options first appends the option letters and long-option rows
// to the caller's tables; each code parsed from them then goes to tarqelf_handle_common_option,
// which takes the option's value from support::optarg and passes "-z" keywords on to
// handle_z_keyword. Options act in command-line order, so of two that set the same field the later
// wins. The build-id style below is a heap copy, or null when no note is wanted;
// tarqelf_after_open reads it once the inputs are open, and frees and clears it if the note cannot
// be made.
char *tarqelf_emit_note_gnu_build_id;

using support::long_option;

// The order of rows matters: tarqelf_add_options copies a leading run of common_count rows, so a
// count of 11 leaves out "no-pipeline-knowledge". Rows whose code is a letter share the case of
// that letter in tarqelf_handle_common_option.
const long_option tarqelf_common_long_options[12] = {
    {"audit", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_AUDIT},
    {"Bgroup", support::OPTION_NO_ARGUMENT, nullptr, OPTION_GROUP},
    {"build-id", support::OPTION_OPTIONAL_ARGUMENT, nullptr, OPTION_BUILD_ID},
    {"compress-debug-sections", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_COMPRESS_DEBUG},
    {"depaudit", support::OPTION_REQUIRED_ARGUMENT, nullptr, 'P'},
    {"disable-new-dtags", support::OPTION_NO_ARGUMENT, nullptr, OPTION_DISABLE_NEW_DTAGS},
    {"enable-new-dtags", support::OPTION_NO_ARGUMENT, nullptr, OPTION_ENABLE_NEW_DTAGS},
    {"eh-frame-hdr", support::OPTION_NO_ARGUMENT, nullptr, OPTION_EH_FRAME_HDR},
    {"no-eh-frame-hdr", support::OPTION_NO_ARGUMENT, nullptr, OPTION_NO_EH_FRAME_HDR},
    {"exclude-libs", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_EXCLUDE_LIBS},
    {"hash-style", support::OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_HASH_STYLE},
    {"no-pipeline-knowledge", support::OPTION_NO_ARGUMENT, nullptr, 'p'},
};

// Both arrays are reallocated, so older copies of the two pointers are stale afterwards. The
// counts leave out the terminators and are not updated here; common_count may be at most 12, the
// size of the common table.
void tarqelf_add_options(const char *short_letters, int common_count, const long_option *family_options,
                         int family_count, int short_count, char **short_options, int core_long_count,
                         long_option **core_long_options) {
  size_t letters = strlen(short_letters) + 1;
  *short_options = static_cast<char *>(xrealloc(*short_options, short_count + letters));
  // The copy starts on the old terminating NUL and brings its own. With short_count 5 and the
  // letters "z:", 3 bytes land at offsets 5 to 7 of an 8-byte block.
  memcpy(*short_options + short_count, short_letters, letters);
  int long_count = common_count + family_count;
  *core_long_options = static_cast<long_option *>(
      xrealloc(*core_long_options, (core_long_count + long_count + 1) * sizeof(long_option)));
  long_option *next = *core_long_options + core_long_count;
  memcpy(next, tarqelf_common_long_options, common_count * sizeof(long_option));
  memcpy(next + common_count, family_options, family_count * sizeof(long_option));
  // The all-zero row ends the table; the "+ 1" in the allocation is its room.
  next[long_count] = long_option{nullptr, 0, nullptr, 0};
}

// Adds a name to a separated list unless an entry equals it in full. With ':' as separator, adding
// "b" to "a:bc" gives "a:bc:b", since "bc" differs in length. A name that itself holds a separator
// is compared as one piece and so matches no entry. The list must be null or a heap string, as it
// is freed when it grows.
void tarqelf_append_to_separated_string(char **list, const char *name) {
  if (*list == nullptr) {
    *list = xstrdup(name);
    return;
  }
  size_t length = strlen(name);
  for (const char *entry = *list; entry != nullptr;) {
    const char *end = strchr(entry, config.rpath_separator);
    size_t entry_length = end != nullptr ? size_t(end - entry) : strlen(entry);
    if (entry_length == length && memcmp(entry, name, length) == 0) return;
    entry = end != nullptr ? end + 1 : nullptr;
  }
  char separator[2] = {config.rpath_separator, '\0'};
  char *joined = concat(*list, separator, name, nullptr);
  // Freed only now, because concat reads the old list.
  free(*list);
  *list = joined;
}

namespace {

// A "-z" size: an unsigned number in C notation with nothing after it.
bool parse_size(const char *text, uint64_t *value) {
  const char *end;
  *value = olib_scan_vma(text, &end, 0);
  return *end == '\0';
}

// Clearing the lowest set bit leaves nothing of a power of two: 0x1000 & 0xfff is 0, while 0x3000
// & 0x2fff is 0x2000. Zero passes too, as 0 & anything is 0.
bool is_power_of_two_or_zero(uint64_t value) { return (value & (value - 1)) == 0; }

struct dt_flag_keyword {
  const char *keyword;
  uint64_t flags_1;
};

// Keywords that only add a DT_FLAGS_1 bit.
constexpr dt_flag_keyword flags_1_keywords[] = {
    {"global", 0x2},       {"initfirst", 0x20},  {"interpose", 0x400}, {"loadfltr", 0x10},
    {"nodefaultlib", 0x800}, {"nodelete", 0x8}, {"nodlopen", 0x40},    {"nodump", 0x1000},
};

// DF_ bits belong in dt_flags and DF_1_ bits in dt_flags_1. The numbering differs: 0x1 is ORIGIN
// in the first word but NOW in the second.
constexpr uint64_t DF_ORIGIN = 0x1;
constexpr uint64_t DF_BIND_NOW = 0x8;
constexpr uint64_t DF_1_NOW = 0x1;
constexpr uint64_t DF_1_GROUP = 0x4;
constexpr uint64_t DF_1_ORIGIN = 0x80;
constexpr uint64_t DF_1_GLOBAUDIT = 0x1000000;

// Keywords match whole and in exact case; those ending in '=' match as a prefix, whose length must
// agree in strncmp and in the offset to the value.
void handle_z_keyword(const char *keyword, tarqelf_option_state *state) {
  uint64_t value;
  if (strcmp(keyword, "defs") == 0) {
    link_info.unresolved_in_objects = RM_DIAGNOSE;
  } else if (strcmp(keyword, "undefs") == 0) {
    link_info.unresolved_in_objects = RM_IGNORE;
  } else if (strcmp(keyword, "muldefs") == 0) {
    link_info.allow_multiple_definition = 1;
  } else if (strncmp(keyword, "max-page-size=", 14) == 0) {
    if (!parse_size(keyword + 14, &value) || !is_power_of_two_or_zero(value))
      einfo(_("%F%P: invalid maximum page size `%s'\n"), keyword + 14);
    config.maxpagesize = value;
  } else if (strncmp(keyword, "common-page-size=", 17) == 0) {
    if (!parse_size(keyword + 17, &value) || !is_power_of_two_or_zero(value))
      einfo(_("%F%P: invalid common page size `%s'\n"), keyword + 17);
    config.commonpagesize = value;
  } else if (strncmp(keyword, "stack-size=", 11) == 0) {
    // Values from 2^63 up are refused: as int64_t they would turn negative and could collide with
    // the -1 mark.
    if (!parse_size(keyword + 11, &value) || (value >> 63) != 0)
      einfo(_("%F%P: invalid stack size `%s'\n"), keyword + 11);
    // All ones tells an explicit zero size apart from no option at all.
    link_info.stack_size = value == 0 ? -1 : int64_t(value);
  } else if (strcmp(keyword, "execstack") == 0) {
    // The two fields are kept opposite, since tarqelf_after_open writes a relocatable output's
    // stack note only when they differ.
    link_info.execstack = 1;
    link_info.noexecstack = 0;
  } else if (strcmp(keyword, "noexecstack") == 0) {
    link_info.noexecstack = 1;
    link_info.execstack = 0;
  } else if (strcmp(keyword, "globalaudit") == 0) {
    link_info.dt_flags_1 |= DF_1_GLOBAUDIT;
  } else if (strncmp(keyword, "start-stop-visibility=", 22) == 0) {
    static const char *const visibilities[] = {"default", "internal", "hidden", "protected"};
    // 4 means no match. The index itself is stored, so the array must keep the order of the ELF
    // visibility numbers: "hidden" gives 2.
    unsigned found = 4;
    for (unsigned i = 0; i < 4; ++i)
      if (strcmp(keyword + 22, visibilities[i]) == 0) found = i;
    if (found == 4)
      einfo(_("%F%P: invalid visibility in `-z %s'; must be default, internal, hidden, or protected"),
            keyword);
    link_info.start_stop_visibility = found;
  } else if (strcmp(keyword, "now") == 0) {
    link_info.dt_flags |= DF_BIND_NOW;
    link_info.dt_flags_1 |= DF_1_NOW;
  } else if (strcmp(keyword, "lazy") == 0) {
    link_info.dt_flags &= ~DF_BIND_NOW;
    link_info.dt_flags_1 &= ~DF_1_NOW;
  } else if (strcmp(keyword, "origin") == 0) {
    link_info.dt_flags |= DF_ORIGIN;
    link_info.dt_flags_1 |= DF_1_ORIGIN;
  } else if (strcmp(keyword, "combreloc") == 0) {
    link_info.combreloc = 1;
  } else if (strcmp(keyword, "nocombreloc") == 0) {
    link_info.combreloc = 0;
  } else if (strcmp(keyword, "nocopyreloc") == 0) {
    link_info.no_copy_relocs = 1;
  } else if (state->relro_keywords && strcmp(keyword, "relro") == 0) {
    // Without relro_keywords both words fall through to extra_z, and end in the "ignored" warning
    // if nothing takes them.
    link_info.relro = 1;
  } else if (state->relro_keywords && strcmp(keyword, "norelro") == 0) {
    link_info.relro = 0;
  } else if (strcmp(keyword, "separate-code") == 0) {
    link_info.separate_code = 1;
  } else if (strcmp(keyword, "noseparate-code") == 0) {
    link_info.separate_code = 0;
  } else if (strcmp(keyword, "common") == 0) {
    link_info.common_symbol_type = 1;
  } else if (strcmp(keyword, "nocommon") == 0) {
    link_info.common_symbol_type = 2;
  } else if (strcmp(keyword, "text") == 0) {
    link_info.textrel_check = textrel_check_error;
  } else if (strcmp(keyword, "notext") == 0 || strcmp(keyword, "textoff") == 0) {
    link_info.textrel_check = textrel_check_none;
  } else if (state->extra_z != nullptr && state->extra_z(keyword)) {
    // the emulation's own keyword
  } else {
    // Searched last, so the emulation's extra_z can claim one of these words first. An unknown
    // keyword only warns and the link goes on.
    for (const dt_flag_keyword &row : flags_1_keywords) {
      if (strcmp(keyword, row.keyword) == 0) {
        link_info.dt_flags_1 |= row.flags_1;
        return;
      }
    }
    einfo(_("%P: warning: -z %s ignored\n"), keyword);
  }
}

}  // namespace

// Returns false only for a code that is not a common option, leaving it to the caller. The
// argument may be null, as for "--build-id" without a style.
bool tarqelf_handle_common_option(int code, tarqelf_option_state *state) {
  const char *argument = support::optarg;
  switch (code) {
    case 'p':
      // Accepted without any effect.
      return true;
    case 'P':
      tarqelf_append_to_separated_string(&state->depaudit, argument);
      return true;
    case OPTION_AUDIT:
      tarqelf_append_to_separated_string(&state->audit, argument);
      return true;
    case OPTION_DISABLE_NEW_DTAGS:
      link_info.new_dtags = 0;
      return true;
    case OPTION_ENABLE_NEW_DTAGS:
      link_info.new_dtags = 1;
      return true;
    case OPTION_GROUP:
      link_info.dt_flags_1 |= DF_1_GROUP;
      link_info.unresolved_in_objects = RM_DIAGNOSE;
      // Besides the diagnosis, this makes tarqelf_load_needed_libraries follow the DT_NEEDED
      // entries of no-add-needed libraries, which it skips under RM_IGNORE.
      link_info.unresolved_in_shared_libs = RM_DIAGNOSE;
      return true;
    case OPTION_EH_FRAME_HDR:
      link_info.eh_frame_hdr_type = EH_FRAME_HDR_SEARCH;
      return true;
    case OPTION_NO_EH_FRAME_HDR:
      // Not final: setup_eh_frame_hdr still switches to the compact type when the first input with
      // frame data has compact entries.
      link_info.eh_frame_hdr_type = EH_FRAME_HDR_NONE;
      return true;
    case OPTION_EXCLUDE_LIBS:
      add_excluded_libs(argument);
      return true;
    case OPTION_HASH_STYLE:
      // Both are cleared first so that styles do not add up: "both" followed by "gnu" leaves only
      // the GNU table.
      link_info.emit_hash = 0;
      link_info.emit_gnu_hash = 0;
      if (strcmp(argument, "sysv") == 0) {
        link_info.emit_hash = 1;
      } else if (strcmp(argument, "gnu") == 0) {
        link_info.emit_gnu_hash = 1;
      } else if (strcmp(argument, "both") == 0) {
        link_info.emit_hash = 1;
        link_info.emit_gnu_hash = 1;
      } else {
        einfo(_("%F%P: invalid hash style `%s'\n"), argument);
      }
      return true;
    case OPTION_BUILD_ID:
      // Drops the style of an earlier "--build-id"; "none" then leaves null. The style's spelling
      // is not checked here: tarqelf_setup_build_id warns about an unknown one.
      free(tarqelf_emit_note_gnu_build_id);
      tarqelf_emit_note_gnu_build_id = nullptr;
      if (argument == nullptr)
        tarqelf_emit_note_gnu_build_id = xstrdup("sha1");
      else if (strcmp(argument, "none") != 0)
        tarqelf_emit_note_gnu_build_id = xstrdup(argument);
      return true;
    case OPTION_COMPRESS_DEBUG:
      if (strcasecmp(argument, "none") == 0)
        link_info.compress_debug = COMPRESS_DEBUG_NONE;
      else if (strcasecmp(argument, "zlib") == 0 || strcasecmp(argument, "zlib-gabi") == 0)
        link_info.compress_debug = COMPRESS_DEBUG_GABI_ZLIB;
      else if (strcasecmp(argument, "zlib-gnu") == 0)
        link_info.compress_debug = COMPRESS_DEBUG_GNU_ZLIB;
      else
        einfo(_("%F%P: invalid --compress-debug-sections option: `%s'\n"), argument);
      return true;
    case 'z':
      handle_z_keyword(argument, state);
      return true;
    default:
      return false;
  }
}

// The text is itself the printf format, so a percent sign added to it must be doubled.
void tarqelf_list_stub_group_size(FILE *stream) {
  std::fprintf(stream, _("  --stub-group-size=N         Maximum size of a group of input sections that\n"
                         "                                can be handled by one stub section.  A negative\n"
                         "                                value locates all stubs after their branches\n"
                         "                                (with a group size of -N), while a positive\n"
                         "                                value allows two groups of input sections, one\n"
                         "                                before, and one after each stub section.\n"
                         "                                Values of +/-1 indicate the linker should\n"
                         "                                choose suitable defaults.\n"));
}
