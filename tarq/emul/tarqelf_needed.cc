// Shared libraries as inputs of ELF links.  "-lfoo" tries libfoo.so before
// libfoo.a in each directory; a shared input gets its class (as-needed,
// no-add-needed) before its symbols are read.  After every input is open,
// the libraries that shared inputs name in DT_NEEDED are searched for and
// loaded too, so that their definitions resolve what the inputs leave
// undefined as the dynamic loader will resolve it.  The search is that of
// a cross linker: "-rpath-link" first, then the directories that scripts
// name (never "-L" ones, never the host's loader configuration).  Loaded
// libraries keep their symbols but leave the input chain again.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "olib/elf/elf_link.h"
#include "olib/elf/elf_olib.h"
#include "support/filenames.h"
#include "support/xmalloc.h"
#include "tarq/tarqelf_alloc.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqfile.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

namespace {

// What the per-input walks of one needed-library search share.
struct needed_search {
  olib_link_needed_list *needed = nullptr;    // the entry searched for
  lang_input_statement *found = nullptr;      // an input that already is it
  struct stat candidate {};                   // the file being tried
  olib_link_needed_list *vercheck = nullptr;  // the candidate's own DT_NEEDED list
  bool vercheck_failed = false;
};
needed_search search;

bool as_needed(olib *obj) { return (olib_elf_get_dyn_lib_class(obj) & DYN_AS_NEEDED) != 0; }

// The soname of a shared input: its DT_SONAME, else its file's base name.
const char *soname_of(olib *obj, const char *filename) {
  const char *name = olib_elf_get_dt_soname(obj);
  return name ? name : lbasename(filename);
}

// The length of NAME up to and including ".so.", or 0.
size_t version_prefix(const char *name) {
  const char *so = std::strstr(name, ".so.");
  return so ? size_t(so - name) + 4 : 0;
}

void check_needed(lang_input_statement *s) {
  if (search.found && !as_needed(search.found->the_olib)) return;
  if (s->filename == nullptr || s->the_olib == nullptr) return;
  if (search.found && as_needed(s->the_olib)) return;
  const char *name = search.needed->name;
  if (filename_cmp(s->filename, name) == 0) {
    search.found = s;
    return;
  }
  if (s->flags.search_dirs) {
    const char *slash = std::strrchr(s->filename, '/');
    if (slash && filename_cmp(slash + 1, name) == 0) {
      search.found = s;
      return;
    }
  }
  const char *soname = olib_elf_get_dt_soname(s->the_olib);
  if (soname && std::strcmp(soname, name) == 0) search.found = s;
}

void stat_needed(lang_input_statement *s) {
  if (search.found || s->the_olib == nullptr || as_needed(s->the_olib)) return;
  struct stat st;
  if (olib_stat(s->the_olib, &st) != 0) {
    einfo(_("%P: %pB: olib_stat failed: %E\n"), s->the_olib);
    return;
  }
  if (st.st_dev == search.candidate.st_dev && st.st_ino == search.candidate.st_ino && st.st_ino != 0) {
    search.found = s;
    return;
  }
  const char *name = search.needed->name;
  size_t len = version_prefix(name);
  if (std::strchr(name, '/') != nullptr || len == 0) return;
  const char *soname = soname_of(s->the_olib, s->filename);
  if (filename_ncmp(name, soname, len) == 0)
    einfo(_("%P: warning: %s, needed by %pB, may conflict with %s\n"), name, search.needed->by, soname);
}

void vercheck(lang_input_statement *s) {
  if (search.vercheck_failed || s->the_olib == nullptr || (s->the_olib->flags & OLIB_DYNAMIC) == 0) return;
  const char *soname = soname_of(s->the_olib, s->the_olib->filename);
  for (olib_link_needed_list *l = search.vercheck; l; l = l->next) {
    if (std::strcmp(l->name, soname) == 0 || std::strchr(l->name, '/') != nullptr) continue;
    size_t len = version_prefix(l->name);
    if (len == 0) continue;
    if (std::strncmp(soname, l->name, len) == 0) {
      search.vercheck_failed = true;
      return;
    }
  }
}

// Opens NAME for the needed entry being searched; true when the library
// counts as found (added now, or already in the link).
bool try_needed(olib *requester, const char *name, bool force) {
  olib *obj = olib_openr(name, link_info.output->target->name);
  if (obj == nullptr) {
    if (verbose) info_msg(_("attempt to open %s failed\n"), name);
    return false;
  }
  track_dependency_files(name);
  obj->flags |= OLIB_DECOMPRESS;
  if (!olib_check_format(obj, olib_object) || (obj->flags & OLIB_DYNAMIC) == 0 ||
      obj->target != link_info.output->target) {
    olib_close(obj);
    return false;
  }
  if (!force) {
    // The first pass passes over libraries that would bring a second
    // version of a library already linked, or that do without the C
    // library (not meant for this system).
    olib_link_needed_list *own = nullptr;
    if (!olib_elf_get_olib_needed_list(obj, &own))
      einfo(_("%F%P: %pB: olib_elf_get_olib_needed_list failed: %E\n"), obj);
    if (own != nullptr) {
      search.vercheck = own;
      search.vercheck_failed = false;
      lang_for_each_input_file(vercheck);
      bool uses_libc = false;
      for (olib_link_needed_list *l = own; l; l = l->next)
        if (std::strncmp(l->name, "libc.so", 7) == 0) uses_libc = true;
      if (search.vercheck_failed || !uses_libc) {
        olib_close(obj);
        return false;
      }
    }
  }
  if (olib_stat(obj, &search.candidate) != 0) einfo(_("%F%P: %pB: olib_stat failed: %E\n"), obj);
  const char *soname = lbasename(obj->filename);
  if (verbose) info_msg(_("found %s at %s\n"), soname, name);
  search.found = nullptr;
  lang_for_each_input_file(stat_needed);
  if (search.found != nullptr) {
    // The same file is in the link already (perhaps under another name).
    olib_close(obj);
    return true;
  }
  olib_elf_set_dt_needed_name(obj, soname);
  int lib_class = DYN_DT_NEEDED;
  if (requester && (olib_elf_get_dyn_lib_class(requester) & DYN_NO_ADD_NEEDED))
    lib_class |= DYN_NO_ADD_NEEDED | DYN_NO_NEEDED;
  olib_elf_set_dyn_lib_class(obj, lib_class);
  *link_info.inputs_tail = obj;
  link_info.inputs_tail = &obj->link_next;
  if (!obj->target->link_add_symbols(obj, &link_info)) einfo(_("%F%P: %pB: error adding symbols: %E\n"), obj);
  return true;
}

// $ORIGIN and $LIB in a "-rpath-link" element.
std::string expand_tokens(std::string candidate, olib *requester, int class_size) {
  size_t from = 0;
  while ((from = candidate.find('$', from)) != std::string::npos) {
    size_t end = candidate.find('/', from);
    size_t token_end = end == std::string::npos ? candidate.size() : end;
    size_t p = from + 1;
    if (p < token_end && candidate[p] == '{') p++;
    std::string word = candidate.substr(p, token_end - p);
    if (!word.empty() && word.back() == '}') word.pop_back();
    std::string replacement;
    bool known = false;
    if (word == "ORIGIN") {
      const char *file = requester ? requester->filename : link_info.output ? link_info.output->filename : nullptr;
      if (file != nullptr) {
        std::string path = file;
        if (path.empty() || path[0] != '/') path = std::string(getpwd()) + "/" + path;
        replacement = path.substr(0, path.rfind('/'));
        known = true;
      }
    } else if (word == "LIB") {
      replacement = class_size == 64 ? "lib64" : "lib";
      known = true;
    }
    if (!known) {
      if (verbose)
        info_msg(_("unrecognised or unsupported token '%s' in search path\n"),
                 candidate.substr(from, token_end - from).c_str());
      from++;
      continue;
    }
    candidate = candidate.substr(0, from) + replacement + candidate.substr(token_end);
    from += replacement.size();
    if (end != std::string::npos) from++;
  }
  return candidate;
}

bool search_needed(const char *path, olib *requester, const char *name, bool force, int class_size) {
  if (name[0] == '/') return try_needed(requester, name, force);
  if (path == nullptr || *path == '\0') return false;
  const char *element = path;
  for (;;) {
    const char *sep = std::strchr(element, config.rpath_separator);
    std::string dir = sep ? std::string(element, sep) : std::string(element);
    std::string candidate = dir.empty() ? std::string(name) : dir + "/" + name;
    candidate = expand_tokens(candidate, requester, class_size);
    char *kept = xstrdup(candidate.c_str());  // the object keeps its file name
    if (try_needed(requester, kept, force)) return true;
    free(kept);
    if (sep == nullptr) return false;
    element = sep + 1;
  }
}

void find_needed(olib_link_needed_list *l, int class_size) {
  search.needed = l;
  search.found = nullptr;
  lang_for_each_input_file(check_needed);
  if (search.found && !as_needed(search.found->the_olib)) return;
  if (verbose) info_msg(_("%s needed by %pB\n"), l->name, l->by);
  // A library named on the command line under --as-needed comes first.
  if (search.found && try_needed(l->by, search.found->filename, true)) return;
  for (bool force : {false, true}) {
    if (search_needed(command_line.rpath_link, l->by, l->name, force, class_size)) return;
    for (search_dirs_type *dir = search_head; dir; dir = dir->next) {
      if (dir->cmdline) continue;
      char *candidate = concat(dir->name, "/", l->name, nullptr);
      if (try_needed(l->by, candidate, force)) return;
      free(candidate);
    }
  }
  einfo(_("%P: warning: %s, needed by %pB, not found (try using -rpath or -rpath-link)\n"), l->name, l->by);
}

}  // namespace

void tarqelf_load_needed_libraries(int class_size) {
  olib **tail = link_info.inputs_tail;
  for (olib_link_needed_list *l = olib_elf_get_needed_list(link_info.output, &link_info); l; l = l->next) {
    if (l->by && as_needed(l->by)) continue;
    if (l->by && link_info.unresolved_in_shared_libs == RM_IGNORE &&
        (olib_elf_get_dyn_lib_class(l->by) & DYN_NO_ADD_NEEDED))
      continue;
    bool seen = false;
    for (olib_link_needed_list *e = olib_elf_get_needed_list(link_info.output, &link_info); e != l; e = e->next)
      if ((e->by == nullptr || !as_needed(e->by)) && std::strcmp(e->name, l->name) == 0) seen = true;
    if (seen) continue;
    find_needed(l, class_size);
  }
  for (olib *in = link_info.inputs; in; in = in->link_next) {
    if (in->format != olib_object || (in->flags & OLIB_DYNAMIC) == 0 || !olib_is_elf(in)) continue;
    if (olib_elf_get_dyn_lib_class(in) & (DYN_AS_NEEDED | DYN_NO_NEEDED)) continue;
    if (olib_elf_get_dt_soname(in) == nullptr) continue;
    if (olib_elf_add_dt_needed_tag(in, &link_info) < 0) einfo(_("%F%P: failed to add DT_NEEDED dynamic tag\n"));
  }
  // Loaded libraries answered symbol lookups; later passes over the input
  // chain see only what the command line and scripts named.
  *tail = nullptr;
  link_info.inputs_tail = tail;
}

bool tarqelf_open_dynamic_archive(const char *arch, search_dirs_type *dir, lang_input_statement *entry) {
  if (!entry->flags.maybe_archive) return false;
  const char *name = entry->filename;
  char *path = entry->flags.full_name_provided ? concat(dir->name, "/", name, nullptr)
                                               : concat(dir->name, "/lib", name, arch, ".so", nullptr);
  if (!tarqfile_try_open_olib(path, entry)) {
    free(path);
    return false;
  }
  entry->filename = path;
  olib *obj = entry->the_olib;
  if (obj->format == olib_object && (obj->flags & OLIB_DYNAMIC) != 0) {
    ASSERT(entry->flags.maybe_archive && entry->flags.search_dirs);
    // The output's DT_NEEDED holds "libNAME.so", not the directory.
    olib_elf_set_dt_needed_name(obj, entry->flags.full_name_provided ? name : lbasename(path));
  }
  return true;
}

bool tarqelf_load_symbols(lang_input_statement *entry) {
  int lib_class = 0;
  if (entry->flags.add_DT_NEEDED_for_regular) lib_class |= DYN_AS_NEEDED;
  if (!entry->flags.add_DT_NEEDED_for_dynamic) lib_class |= DYN_NO_ADD_NEEDED;
  olib *obj = entry->the_olib;
  if (entry->flags.just_syms && (obj->flags & OLIB_DYNAMIC) != 0)
    einfo(_("%F%P: %pB: --just-symbols may not be used on DSO\n"), obj);
  if (lib_class != 0 && (obj->flags & OLIB_DYNAMIC) != 0) olib_elf_set_dyn_lib_class(obj, lib_class);
  return false;
}

void tarqelf_after_parse(void) {
  if (olib_link_pie(&link_info)) link_info.dt_flags_1 |= elf_dt::DF_1_PIE;
  if (olib_link_executable(&link_info) && link_info.no_interpreter) {
    if (link_info.dynamic_undefined_weak > 0) einfo(_("%P: warning: -z dynamic-undefined-weak ignored\n"));
    link_info.dynamic_undefined_weak = 0;
  }
  after_parse_default();
}
