// Cross references (see tarqmap.h): which objects define and which refer to
// every global symbol, recorded by the notice call-back, printed for --cref
// and checked against the NOCROSSREFS lists.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "olib/targets.h"
#include "support/objalloc.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmap.h"
#include "tarq/tarqmisc.h"

namespace {

// Records which objects define, declare common or refer to each symbol name, then prints that
// record as a table or checks it against the NOCROSSREFS lists. add_cref creates the hash table on
// its first call and fills it; until then output_cref has no symbols to print and
// check_nocrossrefs returns at once. While a library is loaded on trial, handle_asneeded_cref can
// save the table, then restore it or keep the additions. The table itself holds only names and
// per-object flags, so both readers look each name up in link_info.hash to learn where the symbol
// was finally defined.
constexpr unsigned CREF_DEFINED = 1u << 0;
constexpr unsigned CREF_COMMON = 1u << 1;
constexpr unsigned CREF_UNDEFINED = 1u << 2;

// Files at this column in the printed table.
constexpr size_t FILECOL = 50;

// Bits 0 and 1 give 3, the same options the %pT directive passes to the demangler, so a name reads
// alike in the table and in messages.
constexpr int demangle_params_ansi = (1 << 0) | (1 << 1);

// One object's mentions of one symbol. add_cref keeps a single node per object and ORs the flags
// together, so an object that both refers to and defines a symbol has 4 | 1 = 5. Nodes come from
// the table's pool and are not freed one by one.
struct cref_ref {
  cref_ref *next;
  olib *obj;
  unsigned flags;
};

// The root must stay the first member, because the hash callbacks cast between olib_hash_entry and
// this type. The demangled name is null until collect_entry fills it in.
struct cref_hash_entry {
  olib_hash_entry root;
  const char *demangled;
  cref_ref *refs;
};

olib_hash_table cref_table;
bool cref_initialized;
// Counts the entries made by cref_hash_newfunc. A restored snapshot must reset it together with
// the table, or the size check in output_cref fails.
size_t cref_symcount;

// The table as it was before an as-needed library started loading, so that
// a library found not needed leaves no trace.
struct cref_snapshot {
  // The address of the bucket array when loading started, with its contents copied in buckets,
  // since later insertions change the array in place.
  olib_hash_entry **table = nullptr;
  std::vector<olib_hash_entry *> buckets;
  // Each saved entry and reference is paired with its address, so restoring overwrites the same
  // memory and existing pointers to it stay valid.
  std::vector<std::pair<cref_hash_entry *, cref_hash_entry>> entries;
  std::vector<std::pair<cref_ref *, cref_ref>> refs;
  uint32_t size = 0;
  uint32_t count = 0;
  size_t symcount = 0;
  // A one-byte pool allocation made after the snapshot; freeing it also releases everything the
  // pool handed out later.
  void *alloc_mark = nullptr;
};
// Null when no snapshot is pending. Action 1 relies on this to tell a table that existed before
// loading from one created during it.
cref_snapshot *old_tab;

// Allocates the full cref_hash_entry when given no storage, then lets the base constructor fill
// the root before the added fields are cleared.
olib_hash_entry *cref_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string) {
  if (entry == nullptr) {
    entry = static_cast<olib_hash_entry *>(olib_hash_allocate(table, sizeof(cref_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = olib_hash_newfunc(entry, table, string);
  if (entry != nullptr) {
    auto *ret = reinterpret_cast<cref_hash_entry *>(entry);
    ret->demangled = nullptr;
    ret->refs = nullptr;
    ++cref_symcount;
  }
  return entry;
}

bool is_defined(const olib_link_hash_entry *h) {
  return h->type == olib_link_hash_defined || h->type == olib_link_hash_defweak;
}

// add_cref changes old data in two ways: it puts a new node at the head of an entry's list, and it
// sets flags in an existing node. Copying entries and nodes by value lets both be undone.
bool snapshot_entry(olib_hash_entry *p, void *data) {
  auto *snap = static_cast<cref_snapshot *>(data);
  auto *c = reinterpret_cast<cref_hash_entry *>(p);
  snap->entries.emplace_back(c, *c);
  for (cref_ref *r = c->refs; r != nullptr; r = r->next) snap->refs.emplace_back(r, *r);
  return true;
}

bool collect_entry(olib_hash_entry *p, void *data) {
  auto *list = static_cast<std::vector<cref_hash_entry *> *>(data);
  auto *c = reinterpret_cast<cref_hash_entry *>(p);
  // The demangler returns null for a name it cannot decode. Every path here leaves a non-null name
  // for the sort and the printer to use.
  char *dm = olib_demangle(link_info.output, c->root.string, demangle_params_ansi);
  if (dm == nullptr) {
    c->demangled = c->root.string;
  } else {
    // The demangled name lives as long as the table: keep it in its pool.
    size_t len = std::strlen(dm) + 1;
    auto *copy = static_cast<char *>(olib_hash_allocate(&cref_table, static_cast<unsigned>(len)));
    if (copy != nullptr) {
      std::memcpy(copy, dm, len);
      c->demangled = copy;
    } else {
      c->demangled = c->root.string;
    }
    std::free(dm);
  }
  list->push_back(c);
  return true;
}

// Writes to config.map_file, not to a stream passed in. For "main" the name and its space give a
// length of 5, so 45 spaces follow; a length of 50 or more gets no padding.
void print_padding(size_t len) {
  for (; len < FILECOL; ++len) print_space();
}

// Prints a symbol and its files in three passes: definitions, commons, then objects that only
// refer to it. A name missing from the main hash table is reported but its line is still printed.
void output_one_cref(FILE *f, cref_hash_entry *h) {
  olib_link_hash_entry *hl = olib_link_hash_lookup(link_info.hash, h->root.string, false, false, true);
  if (hl == nullptr) {
    einfo(_("%P: symbol `%pT' missing from main hash table\n"), h->root.string);
  } else if (hl->type == olib_link_hash_defined) {
    // A symbol defined in a discarded section, or in a shared object and
    // referred to only by shared objects, is not part of this link's story.
    if (hl->u.def.section->output_section == nullptr) return;
    // One reference from an object that is not shared is enough to keep the symbol in the table.
    if (hl->u.def.section->owner != nullptr && (hl->u.def.section->owner->flags & OLIB_DYNAMIC) != 0) {
      cref_ref *r = h->refs;
      for (; r != nullptr; r = r->next)
        if ((r->obj->flags & OLIB_DYNAMIC) == 0) break;
      if (r == nullptr) return;
    }
  }

  const char *name = demangling ? h->demangled : h->root.string;
  std::fprintf(f, "%s ", name);
  size_t len = std::strlen(name) + 1;

  bool any = false;
  auto print_file = [&](olib *obj) {
    print_padding(len);
    lfinfo(f, "%pB\n", obj);
    any = true;
    // The first file shares the line with the name; zero makes each later file start after 50
    // spaces on a line of its own.
    len = 0;
  };
  for (cref_ref *r = h->refs; r != nullptr; r = r->next)
    if ((r->flags & CREF_DEFINED) != 0) print_file(r->obj);
  for (cref_ref *r = h->refs; r != nullptr; r = r->next)
    if ((r->flags & CREF_COMMON) != 0) print_file(r->obj);
  // Testing for the absence of the other two flags keeps an object that also defines the symbol
  // from being listed again as a mere reference.
  for (cref_ref *r = h->refs; r != nullptr; r = r->next)
    if ((r->flags & (CREF_DEFINED | CREF_COMMON)) == 0) print_file(r->obj);
  // Any flag value matches at least one of the three passes, so only an entry with an empty list
  // could print no file.
  ASSERT(any);
}

// The symbols of an object, read once and kept with it.
olib_symbol **object_symbols(olib *obj) {
  // The %F directive ends the program, so the return is reached only when the symbols were read.
  if (!olib_generic_link_read_symbols(obj)) einfo(_("%F%P: %pB: could not read symbols: %E\n"), obj);
  return obj->symbols;
}

// What stays fixed while one object is checked for references to one symbol under one list. A null
// sym_name stands for the section symbol of defsec, and defsec supplies the defining output
// section's name in global checks too.
struct check_refs_info {
  const char *sym_name;
  olib_section *defsec;  // the defining input section, for local checks
  lang_nocrossref *ncrs;
  olib_symbol **asymbols;
  bool global;
};

// Whether a relocation's symbol is the one being checked.
bool reloc_matches(const check_refs_info *info, const olib_symbol *sym) {
  const char *name = sym->name;
  // A global is matched by name, but only against undefined, common, global or weak symbols, so a
  // local symbol that happens to share the name is not reported.
  if (info->global) {
    if (!(olib_is_und_section(sym->section) || olib_is_com_section(sym->section) ||
          (sym->flags & (SYM_GLOBAL | SYM_WEAK)) != 0))
      return false;
    return std::strcmp(name, info->sym_name) == 0;
  }
  // A local name may occur more than once in an object, so the symbol must also lie in the
  // defining section.
  if ((sym->flags & (SYM_LOCAL | SYM_SECTION_SYM)) == 0 || sym->section != info->defsec) return false;
  if ((sym->flags & SYM_SECTION_SYM) != 0) return (info->sym_name == nullptr);
  return info->sym_name != nullptr && std::strcmp(name, info->sym_name) == 0;
}

void check_reloc_refs(olib *obj, olib_section *sec, check_refs_info *info) {
  const char *outsecname = sec->output_section->name;
  const char *outdefsecname = info->defsec->output_section->name;
  // References within one output section are allowed.
  if (std::strcmp(outsecname, outdefsecname) == 0) return;
  lang_nocrossref *ncr = info->ncrs;
  for (; ncr != nullptr; ncr = ncr->next)
    if (std::strcmp(ncr->name, outsecname) == 0) break;
  if (ncr == nullptr) return;

  // The bound is a size in bytes for the pointer array: negative means failure and zero means
  // there is nothing to read.
  long relsize = obj->target->get_reloc_upper_bound(obj, sec);
  if (relsize < 0) einfo(_("%F%P: %pB: could not read relocs: %E\n"), obj);
  if (relsize == 0) return;
  auto **relpp = static_cast<olib_reloc **>(std::malloc(static_cast<size_t>(relsize)));
  long relcount = obj->target->canonicalize_reloc(obj, sec, relpp, info->asymbols);
  if (relcount < 0) {
    std::free(relpp);
    einfo(_("%F%P: %pB: could not read relocs: %E\n"), obj);
  }
  for (long i = 0; i < relcount; ++i) {
    olib_reloc *q = relpp[i];
    if (q->sym_ptr_ptr == nullptr || *q->sym_ptr_ptr == nullptr) continue;
    // The %X directive blocks the output but does not stop the program, so every offending
    // relocation is reported in one run.
    if (reloc_matches(info, *q->sym_ptr_ptr))
      einfo(_("%X%P: %C: prohibited cross reference from %s to `%pT' in %s\n"), obj, sec, q->address,
            outsecname, (*q->sym_ptr_ptr)->name, outdefsecname);
  }
  std::free(relpp);
}

// Every section of `obj` whose output section is in the list refers to the
// checked symbol against the rules.
void check_refs(const char *name, bool global, olib_section *sec, olib *obj, lang_nocrossref *ncrs) {
  check_refs_info info;
  info.sym_name = name;
  info.global = global;
  info.defsec = sec;
  info.ncrs = ncrs;
  // Read once for the object and used for all its sections, because canonicalize_reloc ties
  // relocations to entries of this array.
  info.asymbols = object_symbols(obj);
  for (olib_section *s = obj->sections; s != nullptr; s = s->next)
    if (s->output_section != nullptr) check_reloc_refs(obj, s, &info);
}

// The NOCROSSREFS lists naming the output section `defsecname` check the
// objects `check` names.
template <typename Check>
void for_matching_lists(const char *defsecname, Check check) {
  for (lang_nocrossrefs *ncrs = nocrossref_list; ncrs != nullptr; ncrs = ncrs->next)
    for (lang_nocrossref *ncr = ncrs->list; ncr != nullptr; ncr = ncr->next) {
      if (std::strcmp(ncr->name, defsecname) == 0) check(ncrs->list);
      // With onlyfirst set, only the first name is tried as the defining section, though the check
      // still receives the whole list. For a list "A B", a symbol defined in A is then checked and
      // one defined in B is not.
      if (ncrs->onlyfirst) break;
    }
}

// Traversal callback for global symbols. It reads relocations only from the objects recorded as
// mentioning the symbol, and returns true in every case so that the walk goes on.
bool check_nocrossref(olib_hash_entry *p, void *unused) {
  (void)unused;
  auto *h = reinterpret_cast<cref_hash_entry *>(p);
  olib_link_hash_entry *hl = olib_link_hash_lookup(link_info.hash, h->root.string, false, false, true);
  if (hl == nullptr) {
    einfo(_("%P: symbol `%pT' missing from main hash table\n"), h->root.string);
    return true;
  }
  if (!is_defined(hl)) return true;
  olib_section *defsec = hl->u.def.section->output_section;
  if (defsec == nullptr) return true;
  for_matching_lists(defsec->name, [&](lang_nocrossref *list) {
    for (cref_ref *ref = h->refs; ref != nullptr; ref = ref->next)
      check_refs(hl->root.string, true, hl->u.def.section, ref->obj, list);
  });
  return true;
}

// A local symbol can be referred to only from its own object, so that object alone is searched and
// the reference table is not needed.
void check_local_sym_xref(lang_input_statement *statement) {
  olib *obj = statement->the_olib;
  if (obj == nullptr || (obj->flags & OLIB_LINKER_CREATED) != 0 || statement->flags.just_syms) return;
  if ((obj->flags & OLIB_DYNAMIC) != 0) return;
  olib_symbol **syms = object_symbols(obj);
  for (uint32_t i = 0; i < obj->symbol_count; ++i) {
    olib_symbol *sym = syms[i];
    if (sym == nullptr) continue;
    olib_section *sec = sym->section;
    if ((sym->flags & (SYM_LOCAL | SYM_SECTION_SYM)) == 0 ||
        (sym->flags & (SYM_GLOBAL | SYM_WARNING | SYM_INDIRECT | SYM_FILE)) != 0)
      continue;
    if (sec == nullptr || sec->output_section == nullptr) continue;
    // Section symbols are matched by section and not by name; null tells reloc_matches to do so.
    const char *symname = (sym->flags & SYM_SECTION_SYM) != 0 ? nullptr : sym->name;
    for_matching_lists(sec->output_section->name,
                       [&](lang_nocrossref *list) { check_refs(symname, false, sec, obj, list); });
  }
}

}  // namespace

// Merges repeated mentions by one object into one node. A failure is reported with %X, which
// blocks the output, and the mention is dropped.
void add_cref(const char *name, olib *obj, olib_section *section, uint64_t value) {
  (void)value;
  if (!cref_initialized) {
    if (!olib_hash_table_init(&cref_table, cref_hash_newfunc, sizeof(cref_hash_entry))) {
      einfo(_("%X%P: olib_hash_table_init of cref table failed: %E\n"));
      return;
    }
    cref_initialized = true;
  }
  auto *h = reinterpret_cast<cref_hash_entry *>(olib_hash_lookup(&cref_table, name, true, false));
  if (h == nullptr) {
    einfo(_("%X%P: cref_hash_lookup failed: %E\n"));
    return;
  }
  cref_ref *r = h->refs;
  for (; r != nullptr; r = r->next)
    if (r->obj == obj) break;
  if (r == nullptr) {
    r = static_cast<cref_ref *>(olib_hash_allocate(&cref_table, sizeof(cref_ref)));
    if (r == nullptr) {
      einfo(_("%X%P: cref alloc failed: %E\n"));
      return;
    }
    // New nodes go to the head, so within each printed group the object recorded last comes first.
    r->next = h->refs;
    h->refs = r;
    r->obj = obj;
    r->flags = 0;
  }
  if (olib_is_und_section(section))
    r->flags |= CREF_UNDEFINED;
  else if (olib_is_com_section(section))
    r->flags |= CREF_COMMON;
  else
    r->flags |= CREF_DEFINED;
}

// Takes action 0 before a library is loaded, then 1 to undo or 2 to keep. It returns false for an
// unknown action or when the mark cannot be allocated.
bool handle_asneeded_cref(olib *obj, int action) {
  (void)obj;
  if (!cref_initialized) return true;
  switch (action) {
    case 0: {  // loading starts
      delete old_tab;
      old_tab = new cref_snapshot;
      old_tab->table = cref_table.table;
      old_tab->buckets.assign(cref_table.table, cref_table.table + cref_table.size);
      olib_hash_traverse(&cref_table, snapshot_entry, old_tab);
      old_tab->size = cref_table.size;
      old_tab->count = cref_table.count;
      old_tab->symcount = cref_symcount;
      // Must follow the copying and precede any further insertion, since it divides the pool into
      // what is kept and what is released.
      old_tab->alloc_mark = olib_hash_allocate(&cref_table, 1);
      if (old_tab->alloc_mark == nullptr) {
        delete old_tab;
        old_tab = nullptr;
        return false;
      }
      return true;
    }
    case 1: {  // not needed: back to the snapshot
      // Action 0 takes no snapshot while there is no table, so a table found here without one was
      // created during the load and is dropped whole.
      if (old_tab == nullptr) {
        olib_hash_table_free(&cref_table);
        cref_initialized = false;
        cref_symcount = 0;
        return true;
      }
      // A table that grew since has a new bucket array above the mark; the
      // old array lies below it and is the one brought back.
      cref_table.table = old_tab->table;
      cref_table.size = old_tab->size;
      std::copy(old_tab->buckets.begin(), old_tab->buckets.end(), cref_table.table);
      // Growth relinks old entries into other chains, so their saved links must return along with
      // the buckets.
      for (auto &e : old_tab->entries) *e.first = e.second;
      for (auto &r : old_tab->refs) *r.first = r.second;
      cref_table.count = old_tab->count;
      cref_symcount = old_tab->symcount;
      // Done after the table, entries and references are restored, when none of them points into
      // the memory being released.
      objalloc_free_block(cref_table.memory, old_tab->alloc_mark);
      delete old_tab;
      old_tab = nullptr;
      return true;
    }
    case 2:  // needed: keep what it added
      delete old_tab;
      old_tab = nullptr;
      return true;
    default: return false;
  }
}

void output_cref(FILE *f) {
  std::fprintf(f, _("\nCross Reference Table\n\n"));
  const char *msg = _("Symbol");
  std::fprintf(f, "%s", msg);
  // Pads directly because config.map_file has not yet been switched to this stream.
  for (size_t len = std::strlen(msg); len < FILECOL; ++len) std::fputc(' ', f);
  std::fprintf(f, _("File\n"));

  if (!cref_initialized) {
    std::fprintf(f, _("No symbols\n"));
    return;
  }
  std::vector<cref_hash_entry *> entries;
  entries.reserve(cref_symcount);
  olib_hash_traverse(&cref_table, collect_entry, &entries);
  ASSERT(entries.size() == cref_symcount);
  // Orders by the same form of the name that will be printed. The comparison is by byte, so "Zeta"
  // comes before "alpha".
  std::sort(entries.begin(), entries.end(), [](const cref_hash_entry *a, const cref_hash_entry *b) {
    const char *l = demangling ? a->demangled : a->root.string;
    const char *r = demangling ? b->demangled : b->root.string;
    return std::strcmp(l, r) < 0;
  });
  FILE *saved = config.map_file;
  // The padding helpers print to the map stream.
  config.map_file = f;
  for (cref_hash_entry *e : entries) output_one_cref(f, e);
  config.map_file = saved;
}

// Checks globals through the table and then locals file by file. Without a table neither check
// runs.
void check_nocrossrefs(void) {
  if (!cref_initialized) return;
  olib_hash_traverse(&cref_table, check_nocrossref, nullptr);
  lang_for_each_file(check_local_sym_xref);
}
