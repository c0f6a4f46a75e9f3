// The library's call-backs during a link (see tarqcallbacks.h).
#include "tarq/tarqcallbacks.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "olib/targets.h"
#include "support/xmalloc.h"
#include "tarq/tarqctor.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqlang_process.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmap.h"
#include "tarq/tarqmisc.h"

// Answers the library's calls during a link through one table of function pointers, whose order
// must match the members of olib_link_callbacks. Archive members become input statements, set and
// constructor symbols go to tarqctor_add_set_entry, and clashes, undefined references and bad
// relocations become einfo messages. Some answers depend on earlier calls: the archive header
// flag, the repeat counter in undefined_symbol and overflow_cutoff_limit, which counts down. Error
// messages carry %X and plain warnings do not; code after a %F message relies on einfo not
// returning.
const olib_link_callbacks link_callbacks = {
    add_archive_element,
    multiple_definition,
    multiple_common,
    add_to_set,
    constructor_callback,
    warning_callback,
    undefined_symbol,
    reloc_overflow,
    reloc_dangerous,
    unattached_reloc,
    notice,
    einfo,
    info_msg,
    minfo,
    tarqlang_override_segment_assignment,
    tarqlang_ctf_apply_strsym,
    tarqlang_write_ctf_late,
};

// The plug-in host lives with the link process.
bool plugin_maybe_claim(lang_input_statement *entry) __attribute__((weak));
// Being weak, this may have no definition, in which case its address is null; test the address
// before reading the value.
extern bool no_more_claiming __attribute__((weak));

namespace {

// Whether the map's "Archive member included" header was printed.
bool archive_header_printed;

// The entry a name stands for, following indirect and warning links.
olib_link_hash_entry *real_entry(olib_link_hash_entry *h) {
  while (h != nullptr && (h->type == olib_link_hash_indirect || h->type == olib_link_hash_warning))
    h = h->u.i.link;
  return h;
}

// One line of the map's archive table: member, then the referencing object
// and symbol at column 30.
void print_archive_member(olib_link_info *info, olib *member, const char *name) {
  olib_link_hash_entry *h = olib_link_hash_lookup(info->hash, name, false, false, true);
  // An auto-imported symbol may be known only by its plain name, so "__imp_foo" is tried again as
  // "foo"; 6 is the length of the prefix.
  if (h == nullptr && info->auto_import != 0 && std::strncmp(name, "__imp_", 6) == 0)
    h = olib_link_hash_lookup(info->hash, name + 6, false, false, true);
  olib *from = nullptr;
  if (h != nullptr) {
    switch (h->type) {
      case olib_link_hash_undefined:
      case olib_link_hash_undefweak: from = h->u.undef.obj; break;
      case olib_link_hash_defined:
      case olib_link_hash_defweak: from = h->u.def.section->owner; break;
      case olib_link_hash_common: from = h->u.c.p->section->owner; break;
      // Other entry types name no object, so `from` stays null and the line shows the symbol
      // alone.
      default: break;
    }
  }
  if (!archive_header_printed) {
    minfo(_("Archive member included to satisfy reference by file (symbol)\n\n"));
    archive_header_printed = true;
  }
  std::string text;
  olib *archive = member->parent_archive;
  // A member of a thin archive is a file of its own and is shown by its own name; otherwise the
  // form is "libx.a(foo.o)".
  if (archive == nullptr || archive->is_thin_archive)
    text = member->filename;
  else
    text = std::string(archive->filename) + "(" + member->filename + ")";
  minfo("%s", text.c_str());
  size_t column = text.size();
  // The symbol column starts at 30 and needs at least two spaces before it. A name of 28
  // characters gets two spaces; one of 29 stays alone on its line and the padding starts afresh on
  // the next.
  if (column >= 29) {
    print_nl();
    column = 0;
  }
  for (; column < 30; ++column) print_space();
  if (from != nullptr) minfo("%pB ", from);
  if (h != nullptr)
    minfo("(%pT)\n", h->root.string);
  else
    minfo("(%s)\n", name);
}

}  // namespace

bool add_archive_element(olib_link_info *info, olib *member, const char *name, olib **substitute) {
  auto *input = static_cast<lang_input_statement *>(stat_alloc(sizeof(lang_input_statement)));
  std::memset(input, 0, sizeof *input);
  input->header.type = lang_input_statement_enum;
  input->filename = member->filename;
  input->local_sym_name = member->filename;
  input->the_olib = member;
  // Messages name the member, also when a plug-in's object stands for it.
  const lang_input_statement as_read = *input;

  // A member a plug-in claims takes part through the plug-in's object, the
  // holder of the symbols the plug-in reported. Once every symbol was
  // read, a claimed member has nothing new to tell.
  if (info->plugin_active && plugin_maybe_claim != nullptr && plugin_maybe_claim(input)) {
    // The address test must come first, because reading an undefined weak variable would fault.
    if (&no_more_claiming != nullptr && no_more_claiming) {
      if (verbose) info_msg(_("%pI: no new IR symbols to claim\n"), &as_read);
      // The claim is withdrawn and the member refused before it reaches the file list, so nothing
      // is linked for it.
      input->flags.claimed = 0;
      return false;
    }
    input->flags.claim_archive = 1;
    *substitute = input->the_olib;
  }
  // Read only after the plug-in had its chance, since a claim may have replaced the_olib; the
  // duplicate test below must look at the object that will really be linked.
  olib *used = input->the_olib;

  // The same member offered twice means the archive's map points at one
  // member from two places: linking it twice would corrupt the input list.
  if (used->link_next != nullptr || info->inputs_tail == &used->link_next) {
    olib_set_error(olib_error_malformed_archive);
    return false;
  }

  // The archive's statement keeps its latest member: files loaded by a
  // later search of the archive are grouped after it.
  olib *archive = member->parent_archive;
  if (archive != nullptr && archive->user_data != nullptr) {
    auto *parent = static_cast<lang_input_statement *>(archive->user_data);
    // With the reload flag set, the archive statement's `next` is left as it was.
    if (!parent->flags.reload) parent->next = reinterpret_cast<lang_statement_union *>(input);
  }
  tarqlang_add_file(input);

  // The map line is about the archive member itself, so it takes `member` and not the plug-in's
  // object.
  if (config.map_file != nullptr) print_archive_member(info, member, name);

  // A trace level of 1 names only members of thin archives; level 2 and above, or verbose, names
  // each member added.
  if (verbose || trace_files > 1 ||
      (trace_files != 0 && member->parent_archive != nullptr && member->parent_archive->is_thin_archive))
    info_msg("%pI\n", &as_read);
  return true;
}

// Reports a second definition of `h`, which must already be defined or indirect; another type ends
// in FAIL. Two kinds of clash are let through in silence: equal absolute values, and, unless
// prohibit_multiple_absolute is set, a definition whose section was mapped to the absolute output
// section.
void multiple_definition(olib_link_info *info, olib_link_hash_entry *h, olib *new_obj, olib_section *nsec,
                         uint64_t nval) {
  if (info->allow_multiple_definition) return;
  olib_section *osec;
  uint64_t oval;
  olib *old_obj;
  switch (h->type) {
    case olib_link_hash_defined:
      osec = h->u.def.section;
      oval = h->u.def.value;
      old_obj = osec->owner;
      break;
    case olib_link_hash_indirect:
      osec = olib_ind_section_ptr;
      oval = 0;
      // An indirect symbol has no object to point at; the null suppresses the "first defined here"
      // part below.
      old_obj = nullptr;
      break;
    default: FAIL();
  }
  // Equal absolute values say the same thing twice.
  if (olib_is_abs_section(osec) && olib_is_abs_section(nsec) && oval == nval) return;
  // A definition in a discarded section does not clash with anything kept.
  if (!info->prohibit_multiple_absolute &&
      ((!olib_is_abs_section(osec) && osec->output_section != nullptr &&
        olib_is_abs_section(osec->output_section)) ||
       (!olib_is_abs_section(nsec) && nsec->output_section != nullptr &&
        olib_is_abs_section(nsec->output_section))))
    return;
  // Without a new object, the message is placed at the old definition. Clearing old_obj then keeps
  // the same place from being named twice.
  if (new_obj == nullptr) {
    new_obj = old_obj;
    nsec = osec;
    nval = oval;
    old_obj = nullptr;
  }
  einfo(_("%X%P: %C: multiple definition of `%pT'"), new_obj, nsec, nval, h->root.string);
  if (old_obj != nullptr) einfo(_("; %D: first defined here"), old_obj, osec, oval);
  einfo("\n");
  if (info->relaxation == 0) {
    einfo(_("%P: disabling relaxation; it will not work with multiple definitions\n"));
    // Moving the value off 0 also makes this notice appear once, however many clashes follow.
    info->relaxation = 2;
  }
}

// Compares the entry's present state with the newcomer's type and words the warning by which of
// the two wins. It only reports, and changes neither the entry nor its size.
void multiple_common(olib_link_info *info, olib_link_hash_entry *h, olib *new_obj, olib_link_hash_type ntype,
                     uint64_t nsize) {
  (void)info;
  if (!config.warn_common) return;
  const char *name = h->root.string;
  olib_link_hash_type otype = h->type;
  // Stays 0 unless the old symbol is a common one; sizes are compared only when both sides are
  // common.
  uint64_t osize = 0;
  olib *old_obj = nullptr;
  if (otype == olib_link_hash_common) {
    old_obj = h->u.c.p->section->owner;
    osize = h->u.c.size;
  } else if (otype == olib_link_hash_defined || otype == olib_link_hash_defweak) {
    old_obj = h->u.def.section->owner;
  }
  // Indirect counts as a definition here, but old_obj was not set for it above, so those messages
  // leave out the "from" object.
  auto defined_like = [](olib_link_hash_type t) {
    return t == olib_link_hash_defined || t == olib_link_hash_defweak || t == olib_link_hash_indirect;
  };
  if (otype == olib_link_hash_common && defined_like(ntype)) {
    if (old_obj != nullptr)
      einfo(_("%P: %pB: warning: definition of `%pT' overriding common from %pB\n"), new_obj, name, old_obj);
    else
      einfo(_("%P: %pB: warning: definition of `%pT' overriding common\n"), new_obj, name);
  } else if (defined_like(otype) && ntype == olib_link_hash_common) {
    if (old_obj != nullptr)
      einfo(_("%P: %pB: warning: common of `%pT' overridden by definition from %pB\n"), new_obj, name, old_obj);
    else
      einfo(_("%P: %pB: warning: common of `%pT' overridden by definition\n"), new_obj, name);
  } else if (otype == olib_link_hash_common && ntype == olib_link_hash_common) {
    // For example, an old size of 16 against a new size of 8 is reported as the new common being
    // overridden by the larger one.
    if (osize > nsize) {
      if (old_obj != nullptr)
        einfo(_("%P: %pB: warning: common of `%pT' overridden by larger common from %pB\n"), new_obj, name, old_obj);
      else
        einfo(_("%P: %pB: warning: common of `%pT' overridden by larger common\n"), new_obj, name);
    } else if (nsize > osize) {
      if (old_obj != nullptr)
        einfo(_("%P: %pB: warning: common of `%pT' overriding smaller common from %pB\n"), new_obj, name, old_obj);
      else
        einfo(_("%P: %pB: warning: common of `%pT' overriding smaller common\n"), new_obj, name);
    } else {
      if (old_obj != nullptr)
        einfo(_("%P: %pB and %pB: warning: multiple common of `%pT'\n"), new_obj, old_obj, name);
      else
        einfo(_("%P: %pB: warning: multiple common of `%pT'\n"), new_obj, name);
    }
  } else {
    ASSERT(false);
  }
}

// Adds one element to the set named by `h`. The warning is independent of build_constructors, so
// it can appear even when no entry is recorded.
void add_to_set(olib_link_info *info, olib_link_hash_entry *h, olib_reloc_code reloc, olib *obj,
                olib_section *sec, uint64_t value) {
  (void)info;
  if (config.warn_constructors) einfo(_("%P: warning: global constructor %s used\n"), h->root.string);
  if (!config.build_constructors) return;
  tarqctor_add_set_entry(h, reloc, nullptr, sec, value);
  // An entry nobody has referred to yet becomes an undefined reference from `obj`; an entry in
  // another state keeps it, so an existing definition is not lost.
  if (h->type == olib_link_hash_new) {
    h->type = olib_link_hash_undefined;
    h->u.undef.obj = obj;
  }
}

// Files a constructor or destructor under the list symbol of its kind, much as add_to_set does for
// an explicit set, but it finds the list's hash entry itself and passes the function's name along.
void constructor_callback(olib_link_info *info, bool constructor, const char *name, olib *obj,
                          olib_section *sec, uint64_t value) {
  if (config.warn_constructors) einfo(_("%P: warning: global constructor %s used\n"), name);
  if (!config.build_constructors) return;
  // The output's target must know the constructor relocation. In a final link it is enough that
  // the input's target knows it; a relocatable link has no such fallback.
  if (olib_reloc_type_lookup(info->output, OLIB_RELOC_CTOR) == nullptr &&
      (olib_link_relocatable(info) || olib_reloc_type_lookup(obj, OLIB_RELOC_CTOR) == nullptr))
    einfo(_("%F%P: OLIB backend error: OLIB_RELOC_CTOR unsupported\n"));

  std::string set_name;
  // The list name takes the input target's own prefix: with a leading '_' the constructor list is
  // looked up as "___CTOR_LIST__".
  if (obj->target->symbol_leading_char != '\0') set_name += obj->target->symbol_leading_char;
  set_name += constructor ? "__CTOR_LIST__" : "__DTOR_LIST__";
  olib_link_hash_entry *h = olib_link_hash_lookup(info->hash, set_name.c_str(), true, true, true);
  if (h == nullptr) einfo(_("%F%P: olib_link_hash_lookup failed: %E\n"));
  if (h->type == olib_link_hash_new) {
    h->type = olib_link_hash_undefined;
    h->u.undef.obj = obj;
  }
  tarqctor_add_set_entry(h, OLIB_RELOC_CTOR, name, sec, value);
}

namespace {

// Carries one query from section to section; `found` ends the search, so an object yields one
// message at most.
struct warning_search {
  const char *warning;
  const char *symbol;
  bool found;
};

// Prints the warning at the first relocation in `sec` against the symbol.
void warning_find_reloc(olib *obj, olib_section *sec, warning_search *state) {
  if (state->found) return;
  int64_t upper = olib_get_reloc_upper_bound(obj, sec);
  if (upper < 0) einfo(_("%F%P: %pB: could not read relocs: %E\n"), obj);
  if (upper == 0) return;
  // The bound is in bytes, so it is divided into pointers, with one slot to spare: 24 bytes of
  // 8-byte pointers give 4 slots.
  std::unique_ptr<olib_reloc *[]> relocs(new olib_reloc *[size_t(upper / sizeof(olib_reloc *)) + 1]);
  // Needs obj->symbols to be loaded, which symbol_warning does before it calls here.
  int64_t count = olib_canonicalize_reloc(obj, sec, relocs.get(), obj->symbols);
  if (count < 0) einfo(_("%F%P: %pB: could not read relocs: %E\n"), obj);
  for (int64_t i = 0; i < count; ++i) {
    olib_reloc *r = relocs[size_t(i)];
    // The match is by name, not by symbol pointer, because the warning's symbol comes as a plain
    // string.
    if (r->sym_ptr_ptr != nullptr && *r->sym_ptr_ptr != nullptr && (*r->sym_ptr_ptr)->name != nullptr &&
        std::strcmp((*r->sym_ptr_ptr)->name, state->symbol) == 0) {
      einfo("%P: %C: %s%s\n", obj, sec, r->address, _("warning: "), state->warning);
      state->found = true;
      break;
    }
  }
}

// Looks in one object for a relocation against `symbol` and prints the warning there. False means
// nothing was printed, which lets warning_callback try the next object.
bool symbol_warning(const char *warning, const char *symbol, olib *obj) {
  if (obj->symbols == nullptr) {
    int64_t upper = obj->target->get_symtab_upper_bound(obj);
    if (upper < 0) einfo(_("%F%P: %pB: could not read symbols: %E\n"), obj);
    auto **symbols = static_cast<olib_symbol **>(xmalloc(size_t(upper) + sizeof(olib_symbol *)));
    int64_t count = obj->target->canonicalize_symtab(obj, symbols);
    if (count < 0) {
      free(symbols);
      einfo(_("%F%P: %pB: could not read symbols: %E\n"), obj);
    }
    // The table stays with the object, so later warnings that search it skip the read; it must not
    // be freed here.
    obj->symbols = symbols;
    obj->symbol_count = uint32_t(count);
  }
  warning_search state{warning, symbol, false};
  for (olib_section *sec = obj->sections; sec != nullptr && !state.found; sec = sec->next)
    warning_find_reloc(obj, sec, &state);
  return state.found;
}

}  // namespace

// Prints the warning at the most exact place known: the given section and address, no place at
// all, the object alone, or a relocation that uses the symbol. For the last, `obj` is searched
// before the other inputs.
void warning_callback(olib_link_info *info, const char *warning, const char *symbol, olib *obj,
                      olib_section *sec, uint64_t address) {
  if (!config.warn_multiple_gp && std::strcmp(warning, "using multiple gp values") == 0) return;
  if (sec != nullptr) {
    einfo("%P: %C: %s%s\n", obj, sec, address, _("warning: "), warning);
  } else if (obj == nullptr) {
    einfo("%P: %s%s\n", _("warning: "), warning);
  } else if (symbol == nullptr) {
    einfo("%P: %pB: %s%s\n", obj, _("warning: "), warning);
  } else if (!symbol_warning(warning, symbol, obj)) {
    for (olib *other = info->inputs; other != nullptr; other = other->link_next)
      if (other != obj && symbol_warning(warning, symbol, other)) return;
    // Reached when no input has a relocation against the symbol, so the warning is not lost.
    einfo("%P: %pB: %s%s\n", obj, _("warning: "), warning);
  }
}

// Reports an undefined reference, shortening runs of reports for the same name. The ignore table
// is consulted first, so an ignored name neither prints nor disturbs the run being counted.
void undefined_symbol(olib_link_info *info, const char *name, olib *obj, olib_section *sec, uint64_t address,
                      bool is_error) {
  // These hold the run across calls. last_name is an own copy, freed when another name comes; only
  // consecutive repeats count, so the order A, B, A starts again at 0 each time.
  static char *last_name;
  static int count;
  if (info->ignore_hash != nullptr && olib_hash_lookup(info->ignore_hash, name, false, false) != nullptr)
    return;
  // Added after the lookup above, so the first report still prints and later ones for this name
  // return early.
  if (config.warn_once) add_ignoresym(info, name);
  if (last_name != nullptr && std::strcmp(last_name, name) == 0) {
    ++count;
  } else {
    free(last_name);
    last_name = xstrdup(name);
    count = 0;
  }
  if (sec != nullptr) {
    // Counts 0 to 4 print in full, count 5 prints the "more ... follow" line, and later ones are
    // silent.
    if (count < 5) {
      if (is_error)
        einfo(_("%X%P: %C: undefined reference to `%pT'\n"), obj, sec, address, name);
      else
        einfo(_("%P: %C: warning: undefined reference to `%pT'\n"), obj, sec, address, name);
    } else if (count == 5) {
      if (is_error)
        einfo(_("%X%P: %D: more undefined references to `%pT' follow\n"), obj, sec, address, name);
      else
        einfo(_("%P: %D: warning: more undefined references to `%pT' follow\n"), obj, sec, address, name);
    } else if (is_error) {
      // Prints no text, but still passes the error mark for a reference whose message is left out.
      einfo("%X");
    }
  } else {
    // The same limits as above, for references known only by their object.
    if (count < 5) {
      if (is_error)
        einfo(_("%X%P: %pB: undefined reference to `%pT'\n"), obj, name);
      else
        einfo(_("%P: %pB: warning: undefined reference to `%pT'\n"), obj, name);
    } else if (count == 5) {
      if (is_error)
        einfo(_("%X%P: %pB: more undefined references to `%pT' follow\n"), obj, name);
      else
        einfo(_("%P: %pB: warning: more undefined references to `%pT' follow\n"), obj, name);
    } else if (is_error) {
      einfo("%X");
    }
  }
}

// Reports a relocation whose value does not fit, up to overflow_cutoff_limit messages. The line is
// built from several einfo calls, so the newline comes only at the end.
void reloc_overflow(olib_link_info *info, olib_link_hash_entry *entry, const char *name, const char *reloc_name,
                    int64_t addend, olib *obj, olib_section *sec, uint64_t address) {
  if (overflow_cutoff_limit == -1) return;
  einfo("%X%H:", obj, sec, address);
  // A limit of 2 prints two full messages; the third call finds 0, prints the omission note and
  // leaves -1, which silences the calls after it. Negative values other than -1 skip this test and
  // so set no limit.
  if (overflow_cutoff_limit >= 0 && overflow_cutoff_limit-- == 0) {
    einfo(_(" additional relocation overflows omitted from the output\n"));
    return;
  }
  // Links are followed first, so that the switch sees the type of the symbol finally meant and not
  // of an alias.
  entry = real_entry(entry);
  if (entry != nullptr) {
    switch (entry->type) {
      case olib_link_hash_undefined:
      case olib_link_hash_undefweak:
        einfo(_(" relocation truncated to fit: %s against undefined symbol `%pT'"), reloc_name,
              entry->root.string);
        break;
      case olib_link_hash_defined:
      case olib_link_hash_defweak: {
        olib_section *def = entry->u.def.section;
        // The absolute section is shared and belongs to no single input, so the output is named in
        // its place.
        olib *owner = olib_is_abs_section(def) ? info->output : def->owner;
        einfo(_(" relocation truncated to fit: %s against symbol `%pT' defined in %pA section in %pB"),
              reloc_name, entry->root.string, def, owner);
        break;
      }
      default: FAIL();
    }
  } else {
    einfo(_(" relocation truncated to fit: %s against `%pT'"), reloc_name, name);
  }
  // A zero addend is left out. A negative one is passed in unsigned form, so -4 goes out as 2^64 -
  // 4.
  if (addend != 0) einfo("+%v", uint64_t(addend));
  einfo("\n");
}

void reloc_dangerous(olib_link_info *info, const char *message, olib *obj, olib_section *sec,
                     uint64_t address) {
  (void)info;
  // The overflow limit does not apply here; each call prints.
  einfo(_("%X%H: dangerous relocation: %s\n"), obj, sec, address, message);
}

void unattached_reloc(olib_link_info *info, const char *name, olib *obj, olib_section *sec, uint64_t address) {
  (void)info;
  einfo(_("%X%H: reloc refers to symbol `%pT' which is not being output\n"), obj, sec, address, name);
}

// Told of symbols as they are read, it serves two independent users: names being traced through
// notice_hash, and the cross-reference table. It returns true for every symbol, so only the
// as-needed case can hand back a failure.
bool notice(olib_link_info *info, olib_link_hash_entry *h, olib_link_hash_entry *inh, olib *obj,
            olib_section *sec, uint64_t value, uint32_t flags) {
  (void)inh;
  (void)flags;
  // Cross-reference data is also needed without a printed table when there are nocrossref lists to
  // check.
  bool crefs = command_line.cref || nocrossref_list != nullptr;
  // No entry: an as-needed library is being loaded, or was found needed or
  // not (the action comes as the value).
  if (h == nullptr) return crefs ? handle_asneeded_cref(obj, static_cast<int>(value)) : true;
  const char *name = h->root.string;
  if (info->notice_hash != nullptr && olib_hash_lookup(info->notice_hash, name, false, false) != nullptr) {
    // An undefined section means that the object only refers to the name; any other section is
    // reported as a definition.
    if (olib_is_und_section(sec))
      einfo(_("%P: %pB: reference to %s\n"), obj, name);
    else
      einfo(_("%P: %pB: definition of %s\n"), obj, name);
  }
  if (crefs) add_cref(name, obj, sec, value);
  return true;
}
