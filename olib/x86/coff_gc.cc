// Section garbage collection of a COFF link ("--gc-sections" with a PE
// output): sections kept by name or flag, and those the symbols the linker
// must keep live in, are marked, then every section their relocations reach;
// the unmarked sections of the COFF inputs are excluded and the symbols
// defined in them become hidden undefined ones.
//
// Relocations and weak externals come from the inputs: a symbol index that
// is out of the table or names an aux entry, and an alternative index out of
// its object's table, mark nothing. Marking walks a work list, so a long
// chain of sections cannot exhaust the stack.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "olib/x86/coff_internal.h"

using namespace coff;

namespace {

bool is_coff_input(const olib *obj) {
  return olib_get_flavour(obj) == olib_target_coff_flavour && obj->format == olib_object &&
         obj->private_data != nullptr;
}

bool is_std_section(const olib_section *sec) {
  return olib_is_abs_section(sec) || olib_is_und_section(sec) || olib_is_ind_section(sec) ||
         sec == olib_com_section_ptr;
}

coff_link_hash_entry *follow(coff_link_hash_entry *h) {
  while (h != nullptr &&
         (h->root.type == olib_link_hash_indirect || h->root.type == olib_link_hash_warning))
    h = reinterpret_cast<coff_link_hash_entry *>(h->root.u.i.link);
  return h;
}

bool defined(const coff_link_hash_entry *h) {
  return h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak;
}

}  // namespace

// The section a relocation of obj refers to, or null.
olib_section *_olib_coff_gc_mark_hook(olib *obj, const internal_reloc &rel) {
  coff_tdata *cd = coff_data(obj);
  const int64_t ndx = rel.r_symndx;
  if (ndx < 0 || static_cast<uint64_t>(ndx) >= cd->raw_syment_count) return nullptr;
  combined_entry_type *syms = coff_get_normalized_symtab(obj);
  if (syms == nullptr || !syms[ndx].is_sym) return nullptr;
  coff_link_hash_entry *h = follow(cd->sym_hashes != nullptr ? cd->sym_hashes[ndx] : nullptr);
  if (h == nullptr) {
    const int scnum = syms[ndx].u.syment.n_scnum;
    if (scnum <= 0) return nullptr;
    olib_section *sec = coff_section_from_olib_index(obj, scnum);
    return olib_is_und_section(sec) ? nullptr : sec;
  }
  switch (h->root.type) {
    case olib_link_hash_defined:
    case olib_link_hash_defweak:
      return h->root.u.def.section;
    case olib_link_hash_common:
      return h->root.u.c.p != nullptr ? h->root.u.c.p->section : nullptr;
    case olib_link_hash_undefweak: {
      // A weak external keeps its alternative's section.
      if (h->symbol_class != C_NT_WEAK || h->numaux != 1 || h->auxobj == nullptr || h->aux == nullptr) return nullptr;
      coff_tdata *acd = coff_data(h->auxobj);
      const uint64_t alt = h->aux[0].x_sym.x_tagndx;
      if (acd->sym_hashes == nullptr || alt >= acd->raw_syment_count) return nullptr;
      coff_link_hash_entry *a = follow(acd->sym_hashes[alt]);
      return a != nullptr && defined(a) ? a->root.u.def.section : nullptr;
    }
    default:
      return nullptr;
  }
}

// Marks sec and every section reachable from it through relocations.
bool _olib_coff_gc_mark(olib_link_info *, olib_section *sec) {
  std::vector<olib_section *> work{sec};
  sec->gc_mark = 1;
  while (!work.empty()) {
    olib_section *s = work.back();
    work.pop_back();
    olib *obj = s->owner;
    if ((s->flags & SEC_RELOC) == 0 || s->reloc_count == 0 || obj == nullptr || !is_coff_input(obj)) continue;
    bool owned = false;
    internal_reloc *relocs = _olib_coff_read_internal_relocs(obj, s, &owned);
    if (relocs == nullptr) return false;
    for (uint32_t r = 0; r < s->reloc_count; r++) {
      olib_section *target = _olib_coff_gc_mark_hook(obj, relocs[r]);
      if (target == nullptr || is_std_section(target) || target->gc_mark) continue;
      target->gc_mark = 1;
      if (target->owner != nullptr && is_coff_input(target->owner)) work.push_back(target);
    }
    if (owned) std::free(relocs);
  }
  return true;
}

namespace {

bool starts_with_any(const char *name, std::initializer_list<const char *> prefixes) {
  for (const char *p : prefixes)
    if (std::strncmp(name, p, std::strlen(p)) == 0) return true;
  return false;
}

constexpr uint32_t loaded_or_relocated = SEC_ALLOC | SEC_LOAD | SEC_RELOC;

// A defined symbol of a removed section becomes a hidden undefined one.
// Only sections of COFF inputs took part in the collection: symbols of
// other inputs keep their definitions.
bool coff_gc_sweep_symbol(olib_link_hash_entry *entry, void *) {
  auto *h = reinterpret_cast<coff_link_hash_entry *>(entry);
  if (h->root.type == olib_link_hash_warning) h = reinterpret_cast<coff_link_hash_entry *>(h->root.u.i.link);
  if (!defined(h)) return true;
  olib_section *sec = h->root.u.def.section;
  if (sec == nullptr || is_std_section(sec) || sec->gc_mark || sec->owner == nullptr ||
      !is_coff_input(sec->owner) || (sec->owner->flags & OLIB_DYNAMIC) != 0)
    return true;
  h->root.u.def.section = olib_und_section_ptr;
  h->symbol_class = C_HIDDEN;
  return true;
}

}  // namespace

bool olib_coff_gc_sections(olib *, olib_link_info *info) {
  // Sections that define the symbols the link must keep.
  for (olib_sym_chain *s = info->gc_symbols; s != nullptr; s = s->next) {
    olib_link_hash_entry *h = olib_link_hash_lookup(info->hash, s->name, false, false, false);
    if (h != nullptr && (h->type == olib_link_hash_defined || h->type == olib_link_hash_defweak) &&
        !olib_is_abs_section(h->u.def.section))
      h->u.def.section->flags |= SEC_KEEP;
  }
  for (olib *in = info->inputs; in != nullptr; in = in->link_next) {
    if (!is_coff_input(in)) continue;
    for (olib_section *sec = in->sections; sec != nullptr; sec = sec->next) {
      if (sec->gc_mark) continue;
      if (((sec->flags & SEC_KEEP) != 0 && (sec->flags & SEC_EXCLUDE) == 0) ||
          starts_with_any(sec->name, {".vectors", ".ctors", ".dtors"}))
        if (!_olib_coff_gc_mark(info, sec)) return false;
    }
  }
  // Linker-made sections, and the debugging and unloaded sections of an
  // input that keeps anything. These are kept for themselves: what their
  // relocations refer to (the code a debugging section describes) stays
  // only when something else keeps it.
  for (olib *in = info->inputs; in != nullptr; in = in->link_next) {
    if (!is_coff_input(in)) continue;
    bool some_marked = false;
    for (olib_section *sec = in->sections; sec != nullptr; sec = sec->next) {
      if ((sec->flags & SEC_LINKER_CREATED) != 0)
        sec->gc_mark = 1;
      else if (sec->gc_mark)
        some_marked = true;
    }
    if (!some_marked) continue;
    for (olib_section *sec = in->sections; sec != nullptr; sec = sec->next)
      if ((sec->flags & SEC_DEBUGGING) != 0 || (sec->flags & loaded_or_relocated) == 0) sec->gc_mark = 1;
  }
  for (olib *in = info->inputs; in != nullptr; in = in->link_next) {
    if (!is_coff_input(in)) continue;
    for (olib_section *sec = in->sections; sec != nullptr; sec = sec->next) {
      if ((sec->flags & (SEC_DEBUGGING | SEC_LINKER_CREATED)) != 0 || (sec->flags & loaded_or_relocated) == 0 ||
          starts_with_any(sec->name, {".idata", ".pdata", ".xdata", ".rsrc"}))
        sec->gc_mark = 1;
      if (sec->gc_mark || (sec->flags & SEC_EXCLUDE) != 0) continue;
      sec->flags |= SEC_EXCLUDE;
      if (info->print_gc_sections && sec->size != 0)
        _olib_error_handler("removing unused section '%pA' in file '%pB'", sec, in);
    }
  }
  olib_link_hash_traverse(info->hash, coff_gc_sweep_symbol, nullptr);
  return true;
}
