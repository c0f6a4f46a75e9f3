// Finding and opening the linker's inputs (see tarqfile.h).
//
// A "-l" library is searched in the library directories, in order, first
// through the emulation (which tries the shared forms) and then as
// lib<name>.a; a candidate that is an incompatible object is skipped with a
// warning and the search goes on. A file that is not an object may be a
// linker script; when it turns up during a search, it is read for an
// OUTPUT_FORMAT so that a script for another format is skipped like an
// incompatible object.
#include "tarq/tarqfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "olib/targets.h"
#include "support/char_class.h"
#include "support/filenames.h"
#include "support/xmalloc.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqlex.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"
#include "tarq/tarqgram.h"

// Turns names into open inputs. An input statement goes through tarqfile_open_file, which hands
// candidate paths to tarqfile_try_open_olib; that call either leaves an open olib in the statement
// or a null one, so that the next path can be tried. Scripts go through open_script instead, which
// makes the opened file the lexer's input. Both sides share the list at search_head:
// tarqfile_add_library_path appends to it, and open_script hangs the script directory on its end
// while it searches. Directories and architecture names must be added before a searched input is
// opened, since a search uses the lists as they stand.
search_dirs_type *search_head;
bool tarqfile_assumed_script;
const char *tarqfile_output_machine_name = "";
olib_architecture tarqfile_output_architecture;
uint64_t tarqfile_output_machine;

// The plug-in host lives with the link process.
bool plugin_maybe_claim(lang_input_statement *entry) __attribute__((weak));
extern bool no_more_claiming __attribute__((weak));

// Points at the next field of the last directory, or at search_head while the list is empty.
// Appending needs no walk and keeps the order of the calls, which is the search order.
search_dirs_type **search_tail_ptr = &search_head;

namespace {

// The script directory, when one has been found (at most one entry).
search_dirs_type *script_search;

// One architecture name to put into library file names. tarqfile_open_file goes through the
// library directories once per name until it finds a file, so with an empty list they are not
// searched at all.
struct search_arch_type {
  char *name;
  search_arch_type *next;
};
search_arch_type *search_arch_head;
search_arch_type **search_arch_tail_ptr = &search_arch_head;

// Decides where open_script looks and whether a name may come up twice.
enum script_open_how { OPEN_SCRIPT_FILE = 0, OPEN_SCRIPT_OPTION = 1, OPEN_DEFAULT_SCRIPT = 2 };

struct script_name_list {
  script_name_list *next;
  script_open_how how;
  char *name;
};
script_name_list *processed_scripts;

// The configured installation: scripts live below PREFIX/aarch64-linux-zent/lib.
constexpr const char *install_bin_directory = "/usr/local/bin";
constexpr const char *install_tool_bin_directory = "/usr/local/aarch64-linux-zent/bin";
constexpr const char *install_script_directory = "/usr/local/aarch64-linux-zent/lib";

// A name under "=" or "$SYSROOT" is relative to the system root.
char *sysroot_relative(const char *name) {
  if (name[0] == '=') return concat(tarq_sysroot, name + 1, nullptr);
  if (strncmp(name, "$SYSROOT", 8) == 0) return concat(tarq_sysroot, name + 8, nullptr);
  return xstrdup(name);
}

bool is_directory(const char *name) {
  struct stat st;
  return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

// The first candidate directory holding a "tarqscripts" folder.
bool check_for_scripts_dir(const char *directory) {
  if (directory == nullptr) return false;
  char *scripts = concat(directory, "/tarqscripts", nullptr);
  bool found = is_directory(scripts);
  free(scripts);
  return found;
}

void find_scripts_dir(void) {
  if (script_search != nullptr) return;
  struct candidate {
    const char *from;
    const char *to;
  };
  const candidate candidates[] = {
      {install_bin_directory, install_script_directory},
      {install_tool_bin_directory, install_script_directory},
      {".", "."},
  };
  for (const candidate &c : candidates) {
    // The prefix is worked out from where the running program lies relative to its configured
    // directory, so an installation moved as a whole still finds its scripts.
    char *directory = make_relative_prefix(program_name, c.from, c.to);
    if (check_for_scripts_dir(directory)) {
      script_search = static_cast<search_dirs_type *>(xmalloc(sizeof(search_dirs_type)));
      script_search->next = nullptr;
      script_search->name = directory;
      script_search->cmdline = 0;
      return;
    }
    free(directory);
  }
}

bool is_sysrooted_path(const char *name) {
  if (tarq_canon_sysroot == nullptr) return false;
  // Links are resolved before the comparison with the canonical root. The character after the
  // prefix must be a slash: under "/sr" the length is 3, so "/sr/lib/x" is inside and "/srv/x" is
  // not.
  char *real = lrealpath(name);
  size_t length = size_t(tarq_canon_sysroot_len);
  bool inside = strlen(real) > length && (real[length]) == '/' &&
                filename_ncmp(tarq_canon_sysroot, real, length) == 0;
  free(real);
  return inside;
}

// A failed open leaves its reason in *open_error unless an earlier attempt
// left a more telling one than a missing file.
FILE *try_open_script(const char *name, bool *sysrooted, int *open_error) {
  FILE *file = fopen(name, "r");
  // errno is taken before info_msg runs, as printing may change it. With EACCES from one directory
  // and ENOENT from the next, EACCES is what gets reported.
  if (file == nullptr && (*open_error == 0 || *open_error == ENOENT)) *open_error = errno;
  if (verbose) {
    if (file == nullptr)
      info_msg(_("cannot find script file %s\n"), name);
    else
      info_msg(_("opened script file %s\n"), name);
  }
  if (file != nullptr) *sysrooted = is_sysrooted_path(name);
  return file;
}

void open_script(const char *name, script_open_how how) {
  // A name may repeat only when it is opened as a plain file both times. script_names_other_format
  // needs this, since a file it has looked through may be opened by name again.
  for (script_name_list *script = processed_scripts; script != nullptr; script = script->next) {
    if (strcmp(name, script->name) == 0 &&
        !(script->how == OPEN_SCRIPT_FILE && how == OPEN_SCRIPT_FILE))
      einfo(_("%F%P: error: linker script file '%s' appears multiple times\n"), name);
  }
  auto *record = static_cast<script_name_list *>(xmalloc(sizeof(script_name_list)));
  record->name = xstrdup(name);
  record->how = how;
  record->next = processed_scripts;
  processed_scripts = record;

  bool sysrooted = false;
  int open_error = 0;
  FILE *file = nullptr;
  if (how != OPEN_DEFAULT_SCRIPT) file = try_open_script(name, &sysrooted, &open_error);
  // Reached for a default script and for a name that did not open as given. The script directory
  // is on the list only for the length of this loop; clearing the tail afterwards keeps it out of
  // library searches.
  if (file == nullptr) {
    find_scripts_dir();
    // The script directory is searched after the library directories (and
    // only it for a default script); it is attached before the start of
    // the list is read, which it is when there are no library directories.
    *search_tail_ptr = script_search;
    search_dirs_type *first = how == OPEN_DEFAULT_SCRIPT ? script_search : search_head;
    for (search_dirs_type *dir = first; dir != nullptr && file == nullptr; dir = dir->next) {
      char *candidate = concat(dir->name, "/", name, nullptr);
      file = try_open_script(candidate, &sysrooted, &open_error);
      free(candidate);
    }
    *search_tail_ptr = nullptr;
  }
  if (file == nullptr) {
    // The reason is the open's own, not what looking for the script
    // directory left behind.
    errno = open_error != 0 ? open_error : ENOENT;
    olib_set_error(olib_error_system_call);
    einfo(_("%F%P: cannot open linker script file %s: %E\n"), name);
  }
  track_dependency_files(name);
  lex_push_file(file, name, sysrooted);
  // The handle is passed back through this variable, as the function returns nothing;
  // script_names_other_format picks it up from here.
  saved_script_handle = file;
  lineno = 1;
}

// Reads a file that is not an object for an OUTPUT_FORMAT; true when it
// names another format than the output's, so that a search skips it.
bool script_names_other_format(const char *attempt) {
  // The file becomes the lexer's input like a plain script, so the end of this function has to
  // undo that: drop the lexer state, close the file and clear saved_script_handle, which would
  // otherwise refer to a closed file.
  tarqfile_open_command_file(attempt);
  tarqfile_assumed_script = true;
  FILE *file = saved_script_handle;
  parser_input = input_selected;
  tarqlex_both();
  bool skip = false;
  int token;
  while ((token = yylex()) != 0) {
    if (token != OUTPUT_FORMAT) continue;
    if (yylex() != '(') continue;
    if (yylex() != NAME) continue;
    const char *format = yylval.name;
    // A single name is the format itself. With three, the second is for big endian and the third
    // for little: OUTPUT_FORMAT(a, b, c) under ENDIAN_LITTLE ends with format c.
    if ((token = yylex()) == ',') {
      if (yylex() == NAME) {
        char *big = yylval.name;
        if (yylex() == ',' && yylex() == NAME) {
          char *little = yylval.name;
          if (command_line.endian == ENDIAN_BIG) format = big;
          if (command_line.endian == ENDIAN_LITTLE) format = little;
          token = yylex();
        }
      }
    }
    const char *output = output_target != nullptr ? output_target : default_target;
    // A statement that does not end in ')' causes no skip, and neither does a link with no target
    // name to compare with.
    if (token == ')' && output != nullptr && strcmp(format, output) != 0) skip = true;
  }
  tarqlex_popstate();
  tarqfile_assumed_script = false;
  fclose(file);
  saved_script_handle = nullptr;
  return skip;
}

}  // namespace

void tarqfile_add_library_path(const char *name, int from_cmdline) {
  if (!from_cmdline && config.only_cmd_line_lib_dirs) return;
  auto *dir = static_cast<search_dirs_type *>(xmalloc(sizeof(search_dirs_type)));
  dir->next = nullptr;
  dir->cmdline = from_cmdline;
  dir->name = sysroot_relative(name);
  *search_tail_ptr = dir;
  search_tail_ptr = &dir->next;
}

// Opens one candidate path. True means that entry->the_olib stays open, though the file may still
// be something other than an object; false means that it is null and the caller may go on to the
// next path.
bool tarqfile_try_open_olib(const char *attempt, lang_input_statement *entry) {
  entry->the_olib = olib_openr(attempt, entry->target);
  if (verbose) {
    if (entry->the_olib == nullptr)
      info_msg(_("attempt to open %s failed\n"), attempt);
    else
      info_msg(_("attempt to open %s succeeded\n"), attempt);
  }
  if (entry->the_olib == nullptr) {
    if (olib_get_error() == olib_error_invalid_target)
      einfo(_("%F%P: invalid OLIB target `%s'\n"), entry->target);
    return false;
  }
  track_dependency_files(attempt);
  olib *obj = entry->the_olib;
  obj->flags |= OLIB_DECOMPRESS;
  obj->is_linker_input = 1;
  if (entry->flags.lto_output) obj->lto_output = 1;

  // The contents are looked at here when a mismatch could send the search on, or when a static
  // link must refuse a shared object. A file named outright with dynamic linking allowed skips
  // these checks.
  if (entry->flags.search_dirs || !entry->flags.dynamic) {
    olib *check = obj;
    bool is_object = olib_check_format(check, olib_object);
    if (!is_object && olib_check_format(obj, olib_archive)) {
      check = obj->target->openr_next_archived_file(obj, nullptr);
      if (check == nullptr) return true;  // an empty archive
      is_object = olib_check_format(check, olib_object);
    }
    if (!is_object) {
      // Only a searched file that is itself unrecognised is tested as a script. An archive is
      // judged by its first member, so check differs from obj there, and a member that is not an
      // object leaves the archive accepted.
      if (check == obj && entry->flags.search_dirs &&
          olib_get_error() == olib_error_file_not_recognized && !tarqemul_unrecognized_file(entry)) {
        if (script_names_other_format(attempt)) {
          if (command_line.warn_search_mismatch)
            einfo(_("%P: skipping incompatible %s when searching for %s\n"), attempt, entry->local_sym_name);
          olib_close(obj);
          entry->the_olib = nullptr;
          return false;
        }
      }
      return true;
    }
    if (!entry->flags.dynamic && (check->flags & OLIB_DYNAMIC) != 0)
      einfo(_("%F%P: attempted static link of dynamic object `%s'\n"), attempt);
    // Compatibility is tested only in a search, where another directory may hold a fitting file.
    // The field is cleared after the close because tarqfile_open_file takes a non-null the_olib to
    // mean already opened.
    if (entry->flags.search_dirs && link_info.output != nullptr &&
        olib_arch_get_compatible(check, link_info.output, command_line.accept_unknown_input_arch) == nullptr) {
      if (command_line.warn_search_mismatch)
        einfo(_("%P: skipping incompatible %s when searching for %s\n"), attempt, entry->local_sym_name);
      olib_close(obj);
      entry->the_olib = nullptr;
      return false;
    }
  }

  // Both names are weak symbols, whose address is null when nothing defines them, so the address
  // has to be tested before either is used.
  bool claiming_over = &no_more_claiming != nullptr && no_more_claiming;
  if (link_info.plugin_active && !claiming_over && plugin_maybe_claim != nullptr &&
      olib_check_format(obj, olib_object))
    plugin_maybe_claim(entry);
  return true;
}

bool tarqfile_open_file_search(const char *arch, lang_input_statement *entry, const char *lib,
                               const char *suffix) {
  // A name not given with -l is first tried as it stands. An absolute one goes no further: with
  // the sysrooted flag and root "/sr", "/lib/x.o" is tried as "/sr/lib/x.o" only, and the
  // directories are not searched.
  if (!entry->flags.maybe_archive) {
    if (entry->flags.sysrooted && ((entry->filename)[0] == '/')) {
      char *name = concat(tarq_sysroot, entry->filename, nullptr);
      if (tarqfile_try_open_olib(name, entry)) {
        entry->filename = name;
        return true;
      }
      free(name);
    } else if (tarqfile_try_open_olib(entry->filename, entry)) {
      return true;
    }
    if (((entry->filename)[0] == '/')) return false;
  }

  for (search_dirs_type *dir = search_head; dir != nullptr; dir = dir->next) {
    // The shared forms are tried in one directory before the next is looked at, so an archive in
    // an earlier directory wins over a shared library in a later one.
    if (entry->flags.dynamic && !olib_link_relocatable(&link_info) &&
        tarqemul_open_dynamic_archive(arch, dir, entry))
      return true;
    // With directory "/usr/lib", prefix "lib", an empty arch and suffix ".a", -lm gives
    // "/usr/lib/libm.a", while -l:x.o gives "/usr/lib/x.o". On success the statement keeps this
    // string, so it is freed only on failure.
    char *candidate;
    if (entry->flags.maybe_archive && !entry->flags.full_name_provided)
      candidate = concat(dir->name, "/", lib, entry->filename, arch, suffix, nullptr);
    else
      candidate = concat(dir->name, "/", entry->filename, nullptr);
    if (tarqfile_try_open_olib(candidate, entry)) {
      entry->filename = candidate;
      return true;
    }
    free(candidate);
  }
  return false;
}

void tarqfile_open_file(lang_input_statement *entry) {
  if (entry->the_olib != nullptr) return;

  if (!entry->flags.search_dirs) {
    if (tarqfile_try_open_olib(entry->filename, entry)) return;
    if (filename_cmp(entry->filename, entry->local_sym_name) != 0)
      einfo(_("%P: cannot find %s (%s): %E\n"), entry->filename, entry->local_sym_name);
    else
      einfo(_("%P: cannot find %s: %E\n"), entry->local_sym_name);
    entry->flags.missing_file = true;
    input_flags.missing_file = true;
    return;
  }

  bool found = false;
  // The directory of the script that named the file goes before the library directories.
  if (entry->extra_search_path != nullptr) {
    char *path = concat(entry->extra_search_path, "/", entry->filename, nullptr);
    if (tarqfile_try_open_olib(path, entry)) {
      entry->filename = path;
      found = true;
    } else {
      free(path);
    }
  }
  for (search_arch_type *arch = search_arch_head; !found && arch != nullptr; arch = arch->next) {
    found = tarqfile_open_file_search(arch->name, entry, "lib", ".a");
    if (!found) found = tarqemul_find_potential_libraries(arch->name, entry) != 0;
  }
  if (found) {
    entry->flags.search_dirs = false;
    return;
  }

  if (entry->flags.sysrooted && *tarq_sysroot != '\0' && ((entry->local_sym_name)[0] == '/'))
    einfo(_("%P: cannot find %s inside %s\n"), entry->local_sym_name, tarq_sysroot);
  else
    einfo(_("%P: cannot find %s\n"), entry->local_sym_name);

  // A library given with -l whose file lacks the "lib" prefix: say how to
  // name it.
  for (search_arch_type *arch = search_arch_head; arch != nullptr; arch = arch->next) {
    // Searches once more with an empty prefix, so -lfoo now looks for "foo.a". A hit only serves
    // the message: the file is closed again and the statement is still marked missing.
    if (tarqfile_open_file_search(arch->name, entry, "", ".a")) {
      const char *base = lbasename(entry->filename);
      einfo(_("%P: note to link with %s use -l:%s or rename it to lib%s\n"), entry->filename, base, base);
      olib_close(entry->the_olib);
      entry->the_olib = nullptr;
      break;
    }
  }
  entry->flags.missing_file = true;
  input_flags.missing_file = true;
}

void tarqfile_open_command_file(const char *name) { open_script(name, OPEN_SCRIPT_FILE); }

void tarqfile_forget_scripts(void) {
  processed_scripts = nullptr;
  script_search = nullptr;
}

void tarqfile_open_script_file(const char *name) { open_script(name, OPEN_SCRIPT_OPTION); }

void tarqfile_open_default_command_file(const char *name) { open_script(name, OPEN_DEFAULT_SCRIPT); }

void tarqfile_add_arch(const char *name) {
  auto *arch = static_cast<search_arch_type *>(xmalloc(sizeof(search_arch_type)));
  tarqfile_output_machine_name = name;
  arch->name = xstrdup(name);
  // Only the copy is lowered, "V8A" to "v8a". tarqfile_output_machine_name keeps the caller's
  // pointer, so that string has to stay alive.
  for (char *p = arch->name; *p != '\0'; ++p) *p = char(support::to_lower(*p));
  arch->next = nullptr;
  *search_arch_tail_ptr = arch;
  search_arch_tail_ptr = &arch->next;
}

void tarqfile_set_output_arch(const char *name, olib_architecture default_arch) {
  const olib_arch_info *arch = olib_scan_arch(name);
  if (arch != nullptr) {
    tarqfile_output_architecture = arch->arch;
    tarqfile_output_machine = arch->mach;
    tarqfile_output_machine_name = arch->printable_name;
  } else if (default_arch != olib_arch_unknown) {
    // The fallback sets the architecture alone; the machine number and the printable name keep
    // their earlier values.
    tarqfile_output_architecture = default_arch;
  } else {
    einfo(_("%F%P: cannot represent machine `%s'\n"), name);
  }
}
