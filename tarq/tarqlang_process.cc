// The link process (see tarqlang_process.h): the phases from opening the
// output to the entry point, and the opening of the output and the inputs.
#include "tarq/tarqlang_process.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>
#include <cctype>

#include <sys/stat.h>

#include "ctf/ctf.h"
#include "olib/archures.h"
#include "olib/elf/elf_link.h"
#include "olib/targets.h"
#include "support/filenames.h"
#include "support/xmalloc.h"
#include "tarq/tarqcallbacks.h"
#include "tarq/tarqctor.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqexp.h"
#include "tarq/tarqfile.h"
#include "tarq/tarqlang_map.h"
#include "tarq/tarqmap.h"
#include "tarq/tarqplugin.h"
#include "tarq/tarqlex.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

const char *current_target;
unsigned opb_shift;
olib_link_hash_entry **start_stop_syms;
size_t start_stop_count;
size_t start_stop_alloc;
const char *entry_section = ".text";
lang_input_statement *plugin_insert;
olib_link_hash_entry *plugin_undefs;
// The driver removes a partly written output under this flag.
bool delete_output_file_on_failure;

const olib_target *winner;

int get_target(const olib_target *target, void *data) {
  return std::strcmp(target->name, static_cast<const char *>(data)) == 0;
}

int name_compare(const char *first, const char *second) {
  auto folded = [](const char *name) {
    std::string copy(name);
    for (char &c : copy) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const char *word : {"big", "little"})
      if (size_t at = copy.find(word); at != std::string::npos) copy.erase(at, std::strlen(word));
    return copy;
  };
  const std::string a = folded(first), b = folded(second);
  if (a == b) return int(a.size()) * 10;
  size_t shared = 0;
  while (shared < a.size() && shared < b.size() && a[shared] == b[shared]) ++shared;
  return int(shared);
}

int closest_target_match(const olib_target *target, void *data) {
  const auto *requested = static_cast<const olib_target *>(data);
  const olib_endian wanted = command_line.endian == ENDIAN_BIG ? OLIB_ENDIAN_BIG : OLIB_ENDIAN_LITTLE;
  if (target->byteorder != wanted || target->flavour != requested->flavour) return 0;
  // The generic vectors match any machine; never take them for a machine's.
  for (const char *generic : {"elf32-big", "elf64-big", "elf32-little", "elf64-little"})
    if (std::strcmp(target->name, generic) == 0) return 0;
  if (winner == nullptr ||
      name_compare(target->name, requested->name) > name_compare(winner->name, requested->name))
    winner = target;
  return 0;
}

namespace {

// The output whose architecture could not be set, and why.
const char *arch_not_set;
olib_error_type arch_error;

// The output target of the requested byte order (-EB, -EL): the named
// target itself, its alternative of the other order, or the most similar
// name of that order and flavour.
const char *target_of_requested_endianness(const char *name) {
  if (command_line.endian == ENDIAN_UNSET) return name;
  const olib_target *target = olib_iterate_over_targets(get_target, const_cast<char *>(name));
  if (target == nullptr) return name;
  const olib_endian wanted = command_line.endian == ENDIAN_BIG ? OLIB_ENDIAN_BIG : OLIB_ENDIAN_LITTLE;
  if (target->byteorder == wanted) return name;
  if (target->alternative_target != nullptr && target->alternative_target->byteorder == wanted)
    return target->alternative_target->name;
  winner = nullptr;
  olib_iterate_over_targets(closest_target_match, const_cast<olib_target *>(target));
  if (winner != nullptr) return winner->name;
  einfo(_("%P: warning: could not find any targets that match endianness requirement\n"));
  return name;
}

void open_output(const char *name) {
  ASSERT(link_info.output == nullptr);
  output_target = target_of_requested_endianness(lang_get_output_target());
  olib *output = olib_openw(name, output_target);
  if (output == nullptr) {
    if (olib_get_error() == olib_error_invalid_target) einfo(_("%F%P: target %s not found\n"), output_target);
    einfo(_("%F%P: cannot open output file %s: %E\n"), name);
  }
  delete_output_file_on_failure = true;
  // A PE image written by this linker is always a program: the export,
  // base-relocation and library marks of a DLL are not made here. Asked
  // for a shared library, it refuses rather than hand back a program.
  if (olib_link_dll(&link_info) && output->target->flavour == olib_target_coff_flavour)
    einfo(_("%F%P: cannot build a shared library in the %s output format\n"), output_target);
  if (!olib_set_format(output, olib_object)) einfo(_("%F%P: %s: can not make object file: %E\n"), name);
  // An output format of another machine than the emulation's is refused
  // by the emulation once the output is open, with a message that says so;
  // the failure here is reported after that.
  if (!output->target->set_arch_mach(output, tarqfile_output_architecture, tarqfile_output_machine)) {
    arch_not_set = name;
    arch_error = olib_get_error() != olib_error_no_error ? olib_get_error() : olib_error_wrong_format;
  }
  olib_link_hash_table *hash = output->target->link_hash_table_create(output);
  if (hash == nullptr) einfo(_("%F%P: can not create hash table: %E\n"));
  link_info.output = output;
  link_info.hash = hash;
  olib_set_gp_size(output, unsigned(g_switch_value));
  tarqemul_set_output_arch();
  if (config.magic_demand_paged && !olib_link_relocatable(&link_info))
    output->flags |= OLIB_DEMAND_PAGED;
  else
    output->flags &= ~uint32_t(OLIB_DEMAND_PAGED);
  if (config.text_read_only)
    output->flags |= OLIB_WRITE_PROTECT_TEXT;
  else
    output->flags &= ~uint32_t(OLIB_WRITE_PROTECT_TEXT);
  if (link_info.traditional_format)
    output->flags |= OLIB_TRADITIONAL_FORMAT;
  else
    output->flags &= ~uint32_t(OLIB_TRADITIONAL_FORMAT);
}

void section_already_linked(olib *obj, olib_section *sec, lang_input_statement *entry) {
  if (entry->flags.just_syms) {
    obj->target->link_just_syms(sec, &link_info);
    return;
  }
  if (!olib_link_relocatable(&link_info) && obj->plugin_format != olib_plugin_yes &&
      (sec->flags & (SEC_GROUP | SEC_KEEP | SEC_EXCLUDE)) == SEC_EXCLUDE) {
    sec->output_section = olib_abs_section_ptr;
    return;
  }
  if ((obj->flags & OLIB_DYNAMIC) == 0) obj->target->section_already_linked(obj, sec, &link_info);
}

// Whether an archive's base name is one of the --exclude-libs names.
bool excluded_archive(const char *filename) {
  const char *base = lbasename(filename);
  for (excluded_lib *lib = excluded_libs; lib != nullptr; lib = lib->next) {
    if (std::strcmp(lib->name, "ALL") == 0) return true;
    size_t n = std::strlen(lib->name);
    if (filename_ncmp(lib->name, base, n) == 0 && (base[n] == '\0' || std::strcmp(base + n, ".a") == 0))
      return true;
  }
  return false;
}

// Whether two names reach one file (compared by name when one cannot be
// examined).
bool same_file(const char *a, const char *b) {
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return filename_cmp(a, b) == 0;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Records `script` as the namer of every input statement of `list` (and of
// its groups).
void mark_named_by(lang_statement_union *list, lang_input_statement *script) {
  for (lang_statement_union *s = list; s != nullptr; s = s->header.next) {
    if (s->header.type == lang_input_statement_enum)
      s->input_statement.named_by = script;
    else if (s->header.type == lang_group_statement_enum)
      mark_named_by(s->group_statement.children.head, script);
  }
}

// Reads an input that is no object as a script; its statements go to `place`.
// A script reached again through the inputs it names would be read forever.
// A script may name another one several times, and that one the next, so
// that the reads multiply at each step of a chain of a few files: a link
// reads at most this many scripts as inputs.
enum { MAX_INPUT_SCRIPTS = 1000 };

void load_as_script(lang_input_statement *entry, lang_statement_list *place) {
  static unsigned scripts_read;
  olib_close(entry->the_olib);
  entry->the_olib = nullptr;
  for (lang_input_statement *namer = entry->named_by; namer != nullptr; namer = namer->named_by)
    if (same_file(namer->filename, entry->filename))
      einfo(_("%F%P: error: linker script file '%s' appears multiple times\n"), entry->filename);
  if (++scripts_read > MAX_INPUT_SCRIPTS)
    einfo(_("%F%P: error: %s: more than %u linker scripts read as inputs\n"), entry->filename,
          unsigned(MAX_INPUT_SCRIPTS));
  lang_input_statement_flags saved = input_flags;
  tarqfile_open_command_file(entry->filename);
  // The parse may change the handle: INSERT hands back the one of the
  // script before, INCLUDE leaves its own file's.
  FILE *file = saved_script_handle;
  push_stat_ptr(place);
  input_flags.dynamic = entry->flags.dynamic;
  input_flags.add_DT_NEEDED_for_dynamic = entry->flags.add_DT_NEEDED_for_dynamic;
  input_flags.add_DT_NEEDED_for_regular = entry->flags.add_DT_NEEDED_for_regular;
  input_flags.whole_archive = entry->flags.whole_archive;
  tarqfile_assumed_script = true;
  parser_input = input_script;
  current_input_file = entry->filename;
  yyparse();
  mark_named_by(place->head, entry);
  current_input_file = nullptr;
  tarqfile_assumed_script = false;
  unsigned missing = input_flags.missing_file;
  input_flags = saved;
  input_flags.missing_file |= missing;
  pop_stat_ptr();
  fclose(file);
  saved_script_handle = nullptr;
  entry->flags.loaded = true;
}

}  // namespace

void tarqlang_open_output(lang_statement_union *statement) {
  switch (statement->header.type) {
    case lang_target_statement_enum: current_target = statement->target_statement.target; break;
    case lang_output_statement_enum: open_output(statement->output_statement.name); break;
    default: break;
  }
}

const char *lang_get_output_target(void) {
  if (output_target != nullptr) return output_target;
  if (current_target != nullptr && (default_target == nullptr || std::strcmp(current_target, default_target) != 0))
    return current_target;
  for (lang_statement_union *s = input_file_chain.head; s != nullptr; s = s->input_statement.next_real_file) {
    lang_input_statement *input = &s->input_statement;
    if (!input->flags.real) continue;
    tarqfile_open_file(input);
    if (input->the_olib != nullptr && olib_check_format(input->the_olib, olib_object))
      return input->the_olib->target->name;
  }
  return default_target;
}

// --version-exports-section: every string of the inputs' .exports
// sections names a global symbol of one version node, and every other
// symbol is local. The sections themselves stay out of the output.
static void lang_version_exports(void) {
  olib_elf_version_expr *globals = nullptr;
  for (lang_statement_union *f = file_chain.head; f != nullptr; f = f->input_statement.next) {
    olib *obj = f->input_statement.the_olib;
    olib_section *sec = obj != nullptr ? olib_get_section_by_name(obj, ".exports") : nullptr;
    if (sec == nullptr) continue;
    const uint64_t size = sec->size;
    // The patterns point into the contents for the rest of the link.
    auto *contents = static_cast<char *>(xmalloc(size + 1));
    if (!olib_get_section_contents(obj, sec, contents, 0, size)) {
      einfo(_("%X%P: unable to read .exports section contents\n"));
      std::memset(contents, 0, size);
    }
    contents[size] = '\0';
    for (uint64_t at = 0; at < size; at += std::strlen(contents + at) + 1)
      globals = lang_new_vers_pattern(globals, contents + at, nullptr, false);
    sec->flags |= SEC_EXCLUDE | SEC_KEEP;
  }
  olib_elf_version_expr *locals = lang_new_vers_pattern(nullptr, "*", nullptr, false);
  lang_register_vers_node(command_line.version_exports_section, lang_new_vers_node(globals, locals), nullptr);
}

void tarqlang_add_file(lang_input_statement *entry) {
  lang_statement_append(&file_chain, reinterpret_cast<lang_statement_union *>(entry),
                        &entry->next);
  olib *obj = entry->the_olib;
  ASSERT(obj->link_next == nullptr && link_info.inputs_tail != &obj->link_next);
  ASSERT(obj != link_info.output);
  *link_info.inputs_tail = obj;
  link_info.inputs_tail = &obj->link_next;
  obj->user_data = entry;
  olib_set_gp_size(obj, unsigned(g_switch_value));
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next)
    section_already_linked(obj, sec, entry);
}

bool load_symbols(lang_input_statement *entry, lang_statement_list *place) {
  if (entry->flags.loaded) return true;
  tarqfile_open_file(entry);
  if (entry->flags.missing_file) return true;
  if (trace_files || verbose) info_msg("%pI\n", entry);

  olib *obj = entry->the_olib;
  char **matching = nullptr;
  // Opening a searched or static input already checked the file and, when it
  // found no format, left it unknown; the readers have had their say on this
  // handle, so the check is repeated only for its answer.
  const bool checked = (entry->flags.search_dirs || !entry->flags.dynamic) && obj->format == olib_unknown;
  const olib_error_handler_type saved = checked ? olib_set_error_handler([](const char *, va_list) {}) : nullptr;
  const bool recognised = olib_check_format(obj, olib_archive) || olib_check_format_matches(obj, olib_object, &matching);
  if (checked) olib_set_error_handler(saved);
  if (!recognised) {
    olib_error_type err = olib_get_error();
    if (tarqemul_unrecognized_file(entry)) {
      free(matching);
      return true;
    }
    if (err == olib_error_file_ambiguously_recognized) {
      einfo(_("%P: %pB: file not recognized: %E; matching formats:"), obj);
      for (char **p = matching; p != nullptr && *p != nullptr; ++p) einfo(" %s", *p);
      free(matching);
      einfo("%F\n");
    }
    free(matching);
    if (err != olib_error_file_not_recognized || place == nullptr)
      einfo(_("%F%P: %pB: file not recognized: %E\n"), obj);
    load_as_script(entry, place);
    return true;
  }
  free(matching);
  if (tarqemul_recognized_file(entry)) return true;

  if (obj->format == olib_object) {
    if (!entry->flags.reload) tarqlang_add_file(entry);
  } else if (obj->format == olib_archive) {
    if (excluded_archive(obj->filename)) obj->no_export = 1;
    obj->user_data = entry;
    if (entry->flags.whole_archive) {
      bool loaded = true;
      // The walk ends at the end of the archive with "no more archived
      // files".  A member that cannot be opened (a header that is not one, a
      // size past the file's end) ends it too, and is an error: every member
      // was asked for, and the rest would be left out without a word.
      for (olib *member = obj->target->openr_next_archived_file(obj, nullptr); member != nullptr;
           member = obj->target->openr_next_archived_file(obj, member)) {
        if (!olib_check_format(member, olib_object))
          einfo(_("%F%P: %pB: member %pB in archive is not an object\n"), obj, member);
        olib *substitute = nullptr;
        if (!link_info.callbacks->add_archive_element(&link_info, member, "--whole-archive", &substitute))
          FAIL();
        olib *use = substitute != nullptr ? substitute : member;
        if (!use->target->link_add_symbols(use, &link_info)) {
          einfo(_("%F%P: %pB: error adding symbols: %E\n"), member);
          loaded = false;
        }
      }
      if (olib_get_error() != olib_error_no_more_archived_files) {
        einfo(_("%F%P: %pB: error adding symbols: %E\n"), obj);
        loaded = false;
      }
      entry->flags.loaded = loaded;
      return loaded;
    }
  }
  if (obj->target->link_add_symbols(obj, &link_info))
    entry->flags.loaded = true;
  else
    einfo(_("%F%P: %pB: error adding symbols: %E\n"), obj);
  return entry->flags.loaded;
}

lang_input_statement *lookup_name(const char *name) {
  lang_input_statement *search = nullptr;
  lang_input_statement *last = nullptr;
  for (lang_statement_union *s = input_file_chain.head; s != nullptr; s = s->input_statement.next_real_file) {
    last = &s->input_statement;
    const char *filename = last->local_sym_name;
    if (filename != nullptr && filename_cmp(filename, name) == 0) {
      search = last;
      break;
    }
  }
  if (search == nullptr) {
    // The new statement goes right after the last input's, so that it is
    // walked with the inputs rather than at the end of the current list.
    lang_statement_list add;
    lang_list_init(&add);
    push_stat_ptr(&add);
    search = new_afile(name, lang_input_file_is_search_file_enum, default_target, nullptr);
    pop_stat_ptr();
    if (add.head != nullptr && last != nullptr) {
      *add.tail = last->header.next;
      last->header.next = add.head;
      if (*add.tail == nullptr && stat_ptr->tail == &last->header.next) stat_ptr->tail = add.tail;
    } else if (add.head != nullptr) {
      *stat_ptr->tail = add.head;
      stat_ptr->tail = add.tail;
    }
  }
  if (search->flags.loaded || !search->flags.real) return search;
  if (!load_symbols(search, nullptr)) return nullptr;
  return search;
}

// Opens one input statement of the walk (see open_input_olibs).
static void open_input_statement(lang_statement_union *s, unsigned mode) {
  lang_input_statement *input = &s->input_statement;
  if (!input->flags.real) return;
  input->target = current_target;
  if (mode != OPEN_OLIB_NORMAL && ((mode & OPEN_OLIB_RESCAN) == 0 || plugin_insert == nullptr) &&
      input->flags.loaded && input->the_olib != nullptr &&
      ((input->the_olib->format == olib_archive && !input->flags.whole_archive) ||
       // An as-needed library left out so far may be needed by what a
       // later member of the group brought in.
       ((input->the_olib->flags & OLIB_DYNAMIC) != 0 && olib_is_elf(input->the_olib) &&
        input->flags.add_DT_NEEDED_for_regular &&
        (olib_elf_get_dyn_lib_class(input->the_olib) & DYN_AS_NEEDED) != 0))) {
    input->flags.loaded = false;
    input->flags.reload = true;
  }
  lang_output_section_statement **os_tail =
      reinterpret_cast<lang_output_section_statement **>(lang_os_list.tail);
  lang_statement_list add;
  lang_list_init(&add);
  if (!load_symbols(input, &add)) config.make_executable = 0;
  if (add.head != nullptr) {
    if (reinterpret_cast<lang_output_section_statement **>(lang_os_list.tail) != os_tail) {
      einfo(_("%P: warning: %s contains output sections; did you forget -T?\n"), input->filename);
      *stat_ptr->tail = add.head;
      stat_ptr->tail = add.tail;
    } else {
      *add.tail = s->header.next;
      s->header.next = add.head;
    }
  }
}

void open_input_olibs(lang_statement_union *s, unsigned mode) {
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.type) {
      case lang_constructors_statement_enum: open_input_olibs(constructor_list.head, mode); break;
      case lang_output_section_statement_enum:
        open_input_olibs(s->output_section_statement.children.head, mode);
        break;
      case lang_wild_statement_enum: {
        const char *name = s->wild_statement.filename;
        if ((mode & OPEN_OLIB_RESCAN) == 0 && name != nullptr && std::strpbrk(name, "?*[") == nullptr &&
            (link_info.path_separator == '\0' || std::strchr(name, link_info.path_separator) == nullptr))
          lookup_name(name);
        open_input_olibs(s->wild_statement.children.head, mode);
        break;
      }
      case lang_group_statement_enum: {
        olib_link_hash_entry *undefs;
        lang_input_statement *insert;
        const bool outer = link_info.archive_searches_repeat;
        link_info.archive_searches_repeat = true;
        do {
          undefs = link_info.hash->undefs_tail;
          insert = plugin_insert;
          open_input_olibs(s->group_statement.children.head, mode | OPEN_OLIB_FORCE);
        } while (undefs != link_info.hash->undefs_tail || (insert != plugin_insert && plugin_undefs != nullptr));
        link_info.archive_searches_repeat = outer;
        // What the archives kept for the group's searches goes before the
        // rest of the link needs the memory.
        if (!outer)
          for (lang_statement_union *c = s->group_statement.children.head; c != nullptr; c = c->header.next)
            if (c->header.type == lang_input_statement_enum && c->input_statement.the_olib != nullptr)
              olib_archive_forget_search(c->input_statement.the_olib);
        break;
      }
      case lang_target_statement_enum: current_target = s->target_statement.target; break;
      case lang_input_statement_enum:
        open_input_statement(s, mode);
        // Past the point where plug-in files were spliced in, archives may
        // be searched again for what those files need.
        if (&s->input_statement == plugin_insert) plugin_insert = nullptr;
        break;
      case lang_assignment_statement_enum:
        if (s->assignment_statement.exp->type.node_class != etree_assert)
          exp_fold_tree_no_dot(s->assignment_statement.exp);
        break;
      default: break;
    }
  }
  if (input_flags.missing_file) einfo("%F");
}

void insert_undefined(const char *name) {
  olib_link_hash_entry *h = olib_link_hash_lookup(link_info.hash, name, true, false, true);
  if (h == nullptr) einfo(_("%F%P: olib_link_hash_lookup failed: %E\n"));
  if (h->type != olib_link_hash_new) return;
  h->type = olib_link_hash_undefined;
  h->u.undef.obj = nullptr;
  h->non_ir_ref_regular = 1;
  h->u.undef.next = nullptr;
  olib_link_hash_table *table = link_info.hash;
  if (table->undefs_tail != nullptr)
    table->undefs_tail->u.undef.next = h;
  else
    table->undefs = h;
  table->undefs_tail = h;
}

void lang_define_start_stop(const char *symbol, olib_section *sec) {
  olib_link_hash_entry *h = link_info.output->target->define_start_stop(&link_info, symbol, sec);
  if (h == nullptr) return;
  if (start_stop_count == start_stop_alloc) {
    start_stop_alloc = 2 * (start_stop_count + 5);
    start_stop_syms = static_cast<olib_link_hash_entry **>(
        xrealloc(start_stop_syms, start_stop_alloc * sizeof(olib_link_hash_entry *)));
  }
  start_stop_syms[start_stop_count++] = h;
}

void init_opb(olib_section *sec) {
  (void)sec;
  // AArch64 and every other target here address octets.
  opb_shift = 0;
}

bool tarqlang_override_segment_assignment(olib_link_info *info, olib *obj, olib_section *current_section,
                                          olib_section *previous_section, bool new_segment) {
  (void)info;
  (void)obj;
  if (new_segment) return true;
  if (current_section == nullptr || previous_section == nullptr) return new_segment;
  if (config.separate_code && ((current_section->flags ^ previous_section->flags) & SEC_CODE) != 0) return true;
  lang_output_section_statement *cur = lang_output_section_statement_lookup(current_section->name, 0, 0);
  lang_output_section_statement *prev = lang_output_section_statement_lookup(previous_section->name, 0, 0);
  if (cur == nullptr || prev == nullptr) return new_segment;
  return cur->region != prev->region;
}

namespace {

// The output's CTF container: made when the inputs' CTF is opened, null when
// no input had usable CTF or once the merged CTF has been written.
ctf_file *ctf_output = nullptr;

void forget_input_ctf(bool close) {
  for (lang_statement_union *s = file_chain.head; s != nullptr; s = s->input_statement.next) {
    if (close) ctf_close(s->input_statement.the_ctf);
    s->input_statement.the_ctf = nullptr;
  }
}

// Opens the CTF of every loaded input. An input's own .ctf section is kept
// but not copied: the merged CTF replaces it.
void open_input_ctf() {
  bool any_ctf = false;
  for (lang_statement_union *s = file_chain.head; s != nullptr; s = s->input_statement.next) {
    lang_input_statement *file = &s->input_statement;
    int err = 0;
    file->the_ctf = file->the_olib != nullptr ? ctf_olibopen(file->the_olib, &err) : nullptr;
    if (file->the_ctf == nullptr) {
      if (file->the_olib != nullptr && err != CTF_E_NO_CTF_DATA)
        einfo(_("%P: warning: CTF section in `%pI' not loaded: its types will be discarded: `%s'\n"), file,
              ctf_errmsg(err));
      continue;
    }
    olib_section *sect = olib_get_section_by_name(file->the_olib, ".ctf");
    if (sect != nullptr) {
      sect->size = 0;
      sect->flags |= SEC_NEVER_LOAD | SEC_HAS_CONTENTS | SEC_LINKER_CREATED;
    }
    any_ctf = true;
  }
  if (!any_ctf) return;
  int err = 0;
  if ((ctf_output = ctf_create(&err)) != nullptr) return;
  einfo(_("%P: warning: CTF output not created: `%s'\n"), ctf_errmsg(err));
  forget_input_ctf(true);
}

// Registers every input's CTF with the output container and links them; the
// output container owns the inputs' handles from here on.
void merge_ctf() {
  if (ctf_output == nullptr) return;
  if (olib_get_section_by_name(link_info.output, ".ctf") == nullptr) {
    ctf_file_close(ctf_output);
    ctf_output = nullptr;
    forget_input_ctf(true);
    return;
  }
  for (lang_statement_union *s = file_chain.head; s != nullptr; s = s->input_statement.next) {
    lang_input_statement *file = &s->input_statement;
    if (file->the_ctf == nullptr) continue;
    if (ctf_link_add_ctf(ctf_output, file->the_ctf, file->filename) < 0)
      einfo(_("%F%P: cannot link with CTF in %pB: %s\n"), file->the_olib, ctf_errmsg(ctf_errno(ctf_output)));
  }
  if (ctf_link(ctf_output, CTF_SHARE_UNCONFLICTED) < 0)
    einfo(_("%F%P: CTF linking failed; output will have no CTF section: %s\n"), ctf_errmsg(ctf_errno(ctf_output)));
}

void write_ctf() {
  olib_section *sect = olib_get_section_by_name(link_info.output, ".ctf");
  if (sect != nullptr) {
    size_t size = 0;
    unsigned char *written = ctf_link_write(ctf_output, &size, 4096);
    if (written == nullptr)
      einfo(_("%F%P: CTF section emission failed; output will have no CTF section: %s\n"),
            ctf_errmsg(ctf_errno(ctf_output)));
    // The library hands back a malloc'd buffer: the section keeps a copy
    // that lives and dies with the output.
    auto *contents = static_cast<unsigned char *>(olib_alloc(link_info.output, size != 0 ? size : 1));
    if (contents == nullptr) einfo(_("%F%P: CTF section emission failed: %E\n"));
    std::memcpy(contents, written, size);
    std::free(written);
    sect->contents = contents;
    sect->size = size;
    sect->flags |= SEC_IN_MEMORY | SEC_KEEP;
  }
  ctf_file_close(ctf_output);
  ctf_output = nullptr;
  forget_input_ctf(false);
}

}  // namespace

// The ELF final link hands over the output's string table, so that CTF
// strings can refer into it.
void tarqlang_ctf_apply_strsym(elf_strtab_hash *symstrtab) {
  tarqemul_examine_strtab_for_ctf(ctf_output, nullptr, 0, symstrtab);
}

void tarqlang_write_ctf_late(void) {
  if (ctf_output != nullptr && !tarqemul_emit_ctf_early()) write_ctf();
}

namespace {

// Symbols "__start_NAME" and "__stop_NAME" for sections whose names are C
// identifiers.
void define_early_start_stop(void) {
  std::string prefix;
  char leading = link_info.output->target->symbol_leading_char;
  if (leading != '\0') prefix += leading;
  for (olib_section *sec : identifier_named_sections()) {
    lang_define_start_stop((prefix + "__start_" + sec->name).c_str(), sec);
    lang_define_start_stop((prefix + "__stop_" + sec->name).c_str(), sec);
  }
}

void check_architectures(void) {
  olib *output = link_info.output;
  for (lang_statement_union *s = file_chain.head; s != nullptr; s = s->input_statement.next) {
    lang_input_statement *input = &s->input_statement;
    if (input->flags.claimed) continue;
    olib *obj = input->the_olib;
    const olib_arch_info *compatible =
        olib_arch_get_compatible(obj, output, command_line.accept_unknown_input_arch != 0);
    if ((olib_link_relocatable(&link_info) || link_info.emit_relocs) && (obj->flags & OLIB_HAS_RELOC) != 0 &&
        (compatible == nullptr || obj->target->flavour != output->target->flavour))
      einfo(_("%F%P: relocatable linking with relocations from format %s (%pB) to format %s (%pB) is not "
              "supported\n"),
            obj->target->name, obj, output->target->name, output);
    if (compatible == nullptr) {
      if (command_line.warn_mismatch)
        einfo(_("%X%P: %s architecture of input file `%pB' is incompatible with %s output\n"),
              olib_printable_name(obj), obj, olib_printable_name(output));
      continue;
    }
    if ((obj->flags & OLIB_DYNAMIC) == 0 && obj->sections == nullptr) continue;
    if (!command_line.warn_mismatch) {
      // Mismatches were asked to pass silently, the library's too.
      olib_error_handler_type saved = olib_set_error_handler([](const char *, va_list) {});
      output->target->merge_private_olib_data(obj, &link_info);
      olib_set_error_handler(saved);
    } else if (!output->target->merge_private_olib_data(obj, &link_info)) {
      einfo(_("%X%P: failed to merge target specific data of file %pB\n"), obj);
    }
  }
}


// A section that follows another in the same region, with no address or
// load address of its own, loads where its predecessor loads.
void propagate_lma_regions(void) {
  for (lang_output_section_statement *os = first_output_section_statement(); os != nullptr; os = os->next) {
    lang_output_section_statement *prev = os->prev;
    if (prev != nullptr && os->lma_region == nullptr && os->load_base == nullptr && os->addr_tree == nullptr &&
        os->region == prev->region)
      os->lma_region = prev->lma_region;
  }
}

// A start or stop symbol whose section went elsewhere (a dropped COMDAT
// copy, say) moves to the first kept input section of that name, or
// becomes undefined.
void undef_start_stop_of_dropped_sections(void) {
  for (size_t i = 0; i < start_stop_count; ++i) {
    olib_link_hash_entry *h = start_stop_syms[i];
    if (h->ldscript_def) continue;
    if (h->type != olib_link_hash_defined && h->type != olib_link_hash_defweak) continue;
    olib_section *sec = h->u.def.section;
    olib_section *out = sec->output_section;
    if (out != nullptr && out->owner == link_info.output && std::strcmp(sec->name, out->name) == 0) continue;
    olib_section *named = olib_get_section_by_name(link_info.output, sec->name);
    olib_section *found = nullptr;
    if (named != nullptr && !map_head_is_link_order)
      for (olib_section *in = named->map_head.s; in != nullptr && found == nullptr; in = in->map_head.s)
        if (std::strcmp(sec->name, in->name) == 0) found = in;
    if (found != nullptr) {
      h->u.def.section = found;
      continue;
    }
    h->type = olib_link_hash_undefined;
    h->u.undef.obj = nullptr;
  }
}

void define_startof_sizeof(void) {
  for (olib_section *s = link_info.output->sections; s != nullptr; s = s->next) {
    lang_define_start_stop((std::string(".startof.") + s->name).c_str(), s);
    lang_define_start_stop((std::string(".sizeof.") + s->name).c_str(), s);
  }
}

// Start, stop and size symbols take their final values once sections have
// their sizes.
void finalize_start_stop(void) {
  bool leading = link_info.output->target->symbol_leading_char != '\0';
  for (size_t i = 0; i < start_stop_count; ++i) {
    olib_link_hash_entry *h = start_stop_syms[i];
    if (h->ldscript_def || h->type != olib_link_hash_defined) continue;
    const char *name = h->root.string;
    if (name[0] == '.') {
      // ".startof." already has its value; ".sizeof." becomes a number.
      if (name[1] != '\0' && name[2] == 'i') {
        h->u.def.value = h->u.def.section->size >> opb_shift;
        h->u.def.section = olib_abs_section_ptr;
      }
      continue;
    }
    olib_section *out = h->u.def.section->output_section;
    if (out == nullptr) continue;
    h->u.def.section = out;
    size_t stop_at = leading ? 5 : 4;
    if (std::strlen(name) > stop_at && name[stop_at] == 'o') h->u.def.value = out->size >> opb_shift;
  }
}

void lang_record_phdrs(void) {
  std::vector<olib_section *> secs;
  lang_output_section_phdr_list *last = nullptr;
  for (lang_phdr *l = lang_phdr_list; l != nullptr; l = l->next) {
    secs.clear();
    for (lang_output_section_statement *os = first_output_section_statement(); os != nullptr; os = os->next) {
      if (os->constraint < 0) continue;
      lang_output_section_phdr_list *pl = os->phdrs;
      if (pl != nullptr) {
        last = pl;
      } else {
        if (os->sectype == noload_section || os->olib_section == nullptr ||
            (os->olib_section->flags & SEC_ALLOC) == 0)
          continue;
        // Orphans never join the interpreter's header.
        if (l->type == 3) continue;
        if (last == nullptr) {
          // Sections before the first one that names a header take the
          // first header named later.
          for (lang_output_section_statement *later = os; later != nullptr; later = later->next)
            if (later->phdrs != nullptr) {
              last = later->phdrs;
              break;
            }
          if (last == nullptr) einfo(_("%F%P: no sections assigned to phdrs\n"));
        }
        pl = last;
      }
      if (os->olib_section == nullptr) continue;
      for (; pl != nullptr; pl = pl->next)
        if (std::strcmp(pl->name, l->name) == 0) {
          secs.push_back(os->olib_section);
          pl->used = true;
        }
    }
    uint64_t flags = l->flags != nullptr ? exp_get_vma(l->flags, 0, "phdr flags") : 0;
    uint64_t at = l->at != nullptr ? exp_get_vma(l->at, 0, "phdr load address") : 0;
    if (!olib_record_phdr(link_info.output, static_cast<unsigned long>(l->type), l->flags != nullptr,
                          static_cast<uint32_t>(flags), l->at != nullptr, at, l->filehdr, l->phdrs,
                          static_cast<unsigned>(secs.size()), secs.data()))
      einfo(_("%F%P: olib_record_phdr failed: %E\n"));
  }
  for (lang_output_section_statement *os = first_output_section_statement(); os != nullptr; os = os->next) {
    if (os->constraint < 0 || os->olib_section == nullptr) continue;
    for (lang_output_section_phdr_list *pl = os->phdrs; pl != nullptr; pl = pl->next)
      if (!pl->used && std::strcmp(pl->name, "NONE") != 0)
        einfo(_("%X%P: section `%s' assigned to non-existent phdr `%s'\n"), os->name, pl->name);
  }
}

void lang_check_section_addresses(void) {
  olib *output = link_info.output;
  // The file's class bounds the addresses as well as the architecture: an
  // x32 output has a 64-bit architecture and 32-bit headers, which would
  // hold its addresses cut short.
  unsigned bits = std::min(olib_arch_bits_per_address(output), unsigned(olib_get_arch_size(output)));
  uint64_t mask = bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
  for (olib_section *s = output->sections; s != nullptr; s = s->next) {
    if ((s->flags & SEC_ALLOC) == 0) continue;
    uint64_t size = s->size >> opb_shift;
    // A section starts within the address space and ends at its top at
    // the latest.
    auto wraps = [&](uint64_t start) { return start > mask || (size != 0 && size - 1 > mask - start); };
    if (wraps(s->vma))
      einfo(_("%X%P: section %s VMA wraps around address space\n"), s->name);
    else if (wraps(s->lma))
      einfo(_("%X%P: section %s LMA wraps around address space\n"), s->name);
  }
  if (output->section_count <= 1) return;

  struct checked {
    olib_section *sec;
    bool warned;
  };
  std::vector<checked> sections;
  for (olib_section *s = output->sections; s != nullptr; s = s->next)
    if ((s->flags & SEC_ALLOC) != 0 && !is_tbss(s) && s->size != 0) sections.push_back({s, false});
  if (sections.size() <= 1) return;

  auto by = [](uint64_t olib_section::*field) {
    return [field](const checked &a, const checked &b) {
      if (a.sec->*field != b.sec->*field) return a.sec->*field < b.sec->*field;
      return a.sec->index < b.sec->index;
    };
  };
  std::stable_sort(sections.begin(), sections.end(), by(&olib_section::lma));
  olib_section *prev = nullptr;
  uint64_t prev_start = 0, prev_end = 0;
  for (checked &c : sections) {
    olib_section *s = c.sec;
    if ((s->flags & SEC_LOAD) == 0) continue;
    uint64_t start = s->lma;
    uint64_t end = start + (s->size >> opb_shift) - 1;
    if (prev != nullptr && (start <= prev_end || prev_end < prev_start)) {
      einfo(_("%X%P: section %s LMA [%V,%V] overlaps section %s LMA [%V,%V]\n"), s->name, start, end, prev->name,
            prev_start, prev_end);
      c.warned = true;
    }
    prev = s;
    prev_start = start;
    prev_end = end;
  }

  std::stable_sort(sections.begin(), sections.end(), by(&olib_section::vma));
  // Two sections at one address are taken for overlays: no address check.
  bool overlays = false;
  for (size_t i = 1; i < sections.size(); ++i)
    if (sections[i].sec->vma == sections[i - 1].sec->vma) overlays = true;
  if (!overlays) {
    prev = nullptr;
    for (checked &c : sections) {
      olib_section *s = c.sec;
      uint64_t start = s->vma;
      uint64_t end = start + (s->size >> opb_shift) - 1;
      if (prev != nullptr && !c.warned && (start <= prev_end || prev_end < prev_start))
        einfo(_("%X%P: section %s VMA [%V,%V] overlaps section %s VMA [%V,%V]\n"), s->name, start, end,
              prev->name, prev_start, prev_end);
      prev = s;
      prev_start = start;
      prev_end = end;
    }
  }

  for (lang_memory_region *r = lang_memory_region_list; r != nullptr; r = r->next) {
    if (!r->had_full_message) continue;
    uint64_t over = r->current - (r->origin + r->length);
    if (over == 1)
      einfo(_("%X%P: region `%s' overflowed by %lu byte\n"), r->name_list.name, static_cast<unsigned long>(over));
    else
      einfo(_("%X%P: region `%s' overflowed by %lu bytes\n"), r->name_list.name, static_cast<unsigned long>(over));
  }
}

void check_required_symbols(void) {
  for (require_defined_symbol *r = require_defined_symbol_list; r != nullptr; r = r->next) {
    olib_link_hash_entry *h = olib_link_hash_lookup(link_info.hash, r->name, false, false, true);
    if (h == nullptr || (h->type != olib_link_hash_defined && h->type != olib_link_hash_defweak))
      einfo(_("%X%P: required symbol `%s' not defined\n"), r->name);
  }
}

void lang_end(void) {
  bool warn = (olib_link_relocatable(&link_info) && !link_info.gc_sections) || olib_link_dll(&link_info)
                  ? entry_from_cmdline
                  : true;
  if (olib_link_relocatable(&link_info) && link_info.gc_sections && !link_info.gc_keep_exported &&
      !entry_from_cmdline && !undef_from_cmdline)
    einfo(_("%F%P: gc-sections requires either an entry or an undefined symbol\n"));
  if (entry_symbol.name == nullptr) {
    // The default name is looked for quietly; but a program whose sections
    // were collected from its entry has lost the code at the start of
    // .text when that entry is missing, so it is said.
    entry_symbol.name = entry_symbol_default;
    warn = link_info.gc_sections && olib_link_executable(&link_info);
  }
  if (entry_symbol.name == nullptr) return;
  olib_link_hash_entry *h = olib_link_hash_lookup(link_info.hash, entry_symbol.name, false, false, true);
  if (h != nullptr && (h->type == olib_link_hash_defined || h->type == olib_link_hash_defweak) &&
      h->u.def.section->output_section != nullptr) {
    uint64_t value =
        h->u.def.value + h->u.def.section->output_section->vma + h->u.def.section->output_offset;
    if (!olib_set_start_address(link_info.output, value))
      einfo(_("%F%P: %s: can't set start address\n"), entry_symbol.name);
    return;
  }
  const char *end;
  uint64_t value = olib_scan_vma(entry_symbol.name, &end, 0);
  if (*end == '\0') {
    if (!olib_set_start_address(link_info.output, value)) einfo(_("%F%P: can't set start address\n"));
    return;
  }
  olib_section *ts = olib_get_section_by_name(link_info.output, entry_section);
  if (ts != nullptr) {
    if (warn)
      einfo(_("%P: warning: cannot find entry symbol %s; defaulting to %V\n"), entry_symbol.name, ts->vma);
    if (!olib_set_start_address(link_info.output, ts->vma)) einfo(_("%F%P: can't set start address\n"));
  } else if (warn) {
    einfo(_("%P: warning: cannot find entry symbol %s; not setting start address\n"), entry_symbol.name);
  }
}

// ---------------------------------------------------------------------------
// Files the plug-ins add once all symbols were read.

// Cuts off `list` what was appended since `saved` was taken, and returns it.
lang_statement_list cut_appended(lang_statement_list *list, const lang_statement_list &saved) {
  lang_statement_list added{*saved.tail, list->tail};
  *saved.tail = nullptr;
  list->tail = saved.tail;
  ASSERT(list->head == saved.head);
  return added;
}

// Puts `chain` (when not empty) into `list` after the link `at`.
void splice_after(lang_statement_list *list, lang_statement_union **at, const lang_statement_list &chain) {
  if (chain.head == nullptr) return;
  *chain.tail = *at;
  *at = chain.head;
  if (list->tail == at) list->tail = chain.tail;
}

// The link to the first input statement from `link` on (or the list's end).
lang_statement_union **find_next_input_statement(lang_statement_union **link) {
  while (*link != nullptr && (*link)->header.type != lang_input_statement_enum) link = &(*link)->header.next;
  return link;
}

// The input after which the plug-ins' files stand for the claimed input:
// the first claimed file itself, or for a claimed archive member (or no
// claim) the last plain object loaded before it. `*member_claim` tells
// the member case.
lang_input_statement *plugin_insertion_point(bool *member_claim) {
  lang_input_statement *last_plain = &input_file_chain.head->input_statement;
  for (lang_statement_union *s = file_chain.head; s != nullptr; s = s->input_statement.next) {
    lang_input_statement *f = &s->input_statement;
    if (f->flags.claimed) {
      *member_claim = f->flags.claim_archive;
      return f->flags.claim_archive ? last_plain : f;
    }
    if (f->the_olib != nullptr && f->the_olib->parent_archive == nullptr) last_plain = f;
  }
  return last_plain;
}

// The link of `file_chain` after which a file (or a run of one archive's
// members) that the rescan loaded belongs: next to what was loaded from
// the same input before, else after the first plain object that follows
// the loaded files of the inputs before it.
lang_statement_union **rescan_insertion(const lang_input_statement *add) {
  const olib *owner = add->the_olib->parent_archive != nullptr ? add->the_olib->parent_archive : add->the_olib;
  lang_statement_union *from = file_chain.head;
  for (lang_statement_union *s = input_file_chain.head; s != nullptr; s = s->input_statement.next_real_file) {
    lang_input_statement *f = &s->input_statement;
    if (f->the_olib == owner) {
      // An archive's `next` is the last member loaded from it.
      if (f->next != nullptr) return owner->format == olib_archive ? &f->next->input_statement.next : &f->next;
      break;
    }
    if (f->the_olib != nullptr && f->next != nullptr) from = f->next;
  }
  for (lang_statement_union *s = from; s != nullptr; s = s->input_statement.next) {
    const lang_input_statement *f = &s->input_statement;
    if (!f->flags.claim_archive && f->the_olib->parent_archive == nullptr) return &s->input_statement.next;
  }
  return file_chain.tail;
}

// Splices the plug-ins' files in where the claimed input stood and searches
// the archives after that point again for the symbols those files need.
void open_plugin_files(void) {
  const lang_statement_list statements = *stat_ptr;
  const lang_statement_list files = file_chain;
  const lang_statement_list inputs = input_file_chain;
  if (plugin_call_all_symbols_read() != 0)
    einfo(_("%F%P: %s: plugin reported error after all symbols read\n"), plugin_error_plugin());
  link_info.plugin_all_symbols_read = 1;
  plugin_undefs = link_info.hash->undefs_tail;
  open_input_olibs(*statements.tail, OPEN_OLIB_NORMAL);
  if (plugin_undefs == link_info.hash->undefs_tail) plugin_undefs = nullptr;

  const lang_statement_list added = cut_appended(stat_ptr, statements);
  const lang_statement_list added_files = cut_appended(&file_chain, files);
  const lang_statement_list added_inputs = cut_appended(&input_file_chain, inputs);
  if (added.head == nullptr) return;

  bool member_claim = false;
  lang_input_statement *point = plugin_insertion_point(&member_claim);
  ASSERT(point != nullptr);
  plugin_insert = point;
  lang_statement_union **at = &point->header.next;
  if (member_claim) {
    lang_statement_union **next = find_next_input_statement(at);
    if (*next != nullptr && *next == point->next_real_file) at = next;
  }
  splice_after(stat_ptr, at, added);
  splice_after(&input_file_chain, &point->next_real_file, added_inputs);
  const bool first = point == &input_file_chain.head->input_statement;
  splice_after(&file_chain, first ? &file_chain.head : &point->next, added_files);

  const lang_statement_list loaded = file_chain;
  ++lang_statement_iteration;
  open_input_olibs(statement_list.head, OPEN_OLIB_RESCAN);
  lang_statement_union *s = cut_appended(&file_chain, loaded).head;
  while (s != nullptr) {
    olib *archive = s->input_statement.the_olib->parent_archive;
    lang_statement_union *last = s;
    while (archive != nullptr && last->input_statement.next != nullptr &&
           last->input_statement.next->input_statement.the_olib->parent_archive == archive)
      last = last->input_statement.next;
    lang_statement_union *rest = last->input_statement.next;
    splice_after(&file_chain, rescan_insertion(&s->input_statement), {s, &last->input_statement.next});
    if (archive != nullptr && archive->user_data != nullptr)
      static_cast<lang_input_statement *>(archive->user_data)->next = last;
    s = rest;
  }
}

}  // namespace

void lang_process(void) {
  if (link_info.callbacks == nullptr) link_info.callbacks = &link_callbacks;
  if (link_info.dynamic_list != nullptr) lang_finalize_version_expr_head(&link_info.dynamic_list->head);

  current_target = default_target;
  lang_for_each_statement(tarqlang_open_output);
  if (link_info.output == nullptr) einfo(_("%F%P: no output file\n"));
  init_opb(nullptr);
  tarqemul_create_output_section_statements();
  if (arch_not_set != nullptr) {
    olib_set_error(arch_error);
    einfo(_("%F%P: %s: can not set architecture: %E\n"), arch_not_set);
  }

  for (olib_sym_chain *u = entry_symbol.next; u != nullptr; u = u->next) insert_undefined(u->name);

  if (!_olib_section_already_linked_table_init()) einfo(_("%F%P: can not create hash table: %E\n"));

  current_target = default_target;
  ++lang_statement_iteration;
  open_input_olibs(statement_list.head, OPEN_OLIB_NORMAL);

  // A region without expressions (the default one) keeps the origin and
  // length it was made with.
  for (lang_memory_region *r = lang_memory_region_list; r != nullptr; r = r->next) {
    if (r->origin_exp != nullptr) {
      exp_fold_tree_no_dot(r->origin_exp);
      if (!expld.result.valid_p) einfo(_("%F%P: invalid origin for memory region %s\n"), r->name_list.name);
      r->origin = r->current = expld.result.value;
    }
    if (r->length_exp != nullptr) {
      exp_fold_tree_no_dot(r->length_exp);
      if (!expld.result.valid_p) einfo(_("%F%P: invalid length for memory region %s\n"), r->name_list.name);
      r->length = expld.result.value;
    }
  }

  if (link_info.plugin_active) open_plugin_files();

  // Garbage-collection roots: the entry, the -u names, -init and -fini.
  ASSERT(link_info.gc_symbols == nullptr);
  if (entry_symbol.name != nullptr) {
    link_info.gc_symbols = &entry_symbol;
  } else {
    link_info.gc_symbols = entry_symbol.next;
    if (entry_symbol_default != nullptr) lang_add_gc_name(entry_symbol_default);
  }
  if (link_info.init_function != nullptr) lang_add_gc_name(link_info.init_function);
  if (link_info.fini_function != nullptr) lang_add_gc_name(link_info.fini_function);

  tarqemul_after_open();
  if (config.map_file != nullptr) lang_print_asneeded();
  open_input_ctf();
  _olib_section_already_linked_table_free();
  check_architectures();
  if (command_line.version_exports_section != nullptr) lang_version_exports();
  tarqctor_build_sets();
  if (config.build_constructors) define_early_start_stop();

  lang_do_assignments(lang_mark_phase_enum);
  expld.phase = lang_first_phase_enum;
  lang_common();
  lang_gc_sections();

  if (link_info.check_relocs_after_open) {
    for (olib *obj = link_info.inputs; obj != nullptr; obj = obj->link_next)
      if (!olib_link_check_relocs(obj, &link_info)) config.make_executable = 0;
    tarqemul_after_check_relocs();
  }

  tarqlang_map_sections();

  if (!olib_link_relocatable(&link_info)) {
    // A section that cannot be read for merging (corrupt compressed
    // contents) leaves the merge state incomplete: the link stops here.
    if (!link_info.output->target->merge_sections(link_info.output, &link_info))
      einfo(_("%F%P: cannot merge sections: %E\n"));
    olib_section *text = olib_get_section_by_name(link_info.output, ".text");
    if (text != nullptr) {
      if (config.text_read_only)
        text->flags |= SEC_READONLY;
      else
        text->flags &= ~uint32_t(SEC_READONLY);
    }
  }

  merge_ctf();
  if (ctf_output != nullptr && tarqemul_emit_ctf_early()) write_ctf();

  propagate_lma_regions();
  if (config.build_constructors) undef_start_stop_of_dropped_sections();
  if (!olib_link_relocatable(&link_info)) define_startof_sizeof();
  tarqemul_before_allocation();
  if (lang_phdr_list != nullptr) lang_record_phdrs();
  if (link_info.relro && !olib_link_relocatable(&link_info)) lang_find_relro_sections();

  bool relaxation = link_info.relaxation == 0 || link_info.relaxation == 1;
  lang_size_sections(nullptr, !relaxation);
  tarqemul_after_allocation();

  if (config.build_constructors) finalize_start_stop();
  lang_do_assignments(lang_final_phase_enum);
  tarqemul_finish();
  tarqexp_finalize_syms();
  if (command_line.check_section_addresses != 0) lang_check_section_addresses();
  check_required_symbols();
  lang_end();
}

void lang_finish(void) { lang_finish_tree(); }
