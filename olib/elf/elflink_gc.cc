// Section garbage collection of the ELF linker ("--gc-sections").
//
// Marking starts from the roots (kept sections, the entry and -u names,
// exported symbols, notes) and follows relocations, group rings,
// linked-to sections and the .eh_frame entries of kept code.  It runs over
// an explicit work list: inputs can chain hundreds of thousands of sections
// one after another, and a recursion per reference would run out of stack.
#include "olib/elf/elflink_gc.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "olib/elf/elf_common.h"
#include "olib/elf/elf_eh_frame.h"
#include "olib/elf/elf_olib.h"
#include "olib/elf/elflink_private.h"

using namespace elfc;

namespace {

// The hook decides which section a relocation keeps. A backend that installs none gets the
// default, so callers can use the result without a null test.
elf_gc_mark_hook_fn bed_gc_mark_hook(const elf_backend_data *bed) {
  auto fn = elf_hook_as<elf_gc_mark_hook_fn>(bed->gc_mark_hook);
  return fn != nullptr ? fn : _olib_elf_gc_mark_hook;
}

// Test this before reading root.u.def: a symbol of another type keeps other data there, as the
// common case in _olib_elf_gc_mark_hook shows with u.c.
bool defined_p(const elf_link_hash_entry *h) {
  return h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak;
}

// An ELF input whose sections take part: not a symbols-only input.
bool participating_input(const olib *obj) {
  // The null test comes before the look at the first section, so an object without sections simply
  // does not take part. Only that first section's info_type is examined, and it decides for the
  // whole object.
  return olib_is_elf(obj) && obj->sections != nullptr && obj->sections->info_type != SEC_INFO_TYPE_JUST_SYMS;
}

// Sections marked but not yet followed, each with the hook that follows it.
struct gc_work {
  olib_link_info *info;
  std::vector<std::pair<olib_section *, elf_gc_mark_hook_fn>> pending;

  // The bit is set when the section is queued, not when it is followed. A section reached again in
  // the meantime already looks marked, so callers that test gc_mark queue it once, and cycles of
  // references come to an end.
  void mark(olib_section *sec, elf_gc_mark_hook_fn hook) {
    sec->gc_mark = 1;
    pending.emplace_back(sec, hook);
  }
  bool follow(olib_section *sec, elf_gc_mark_hook_fn hook);
  // Takes the newest entry first. The pair is copied out and popped before follow() runs, because
  // follow() pushes onto the same vector and may reallocate it. On failure the remaining entries
  // stay marked but unfollowed, so the caller has to give up the collection.
  bool drain() {
    while (!pending.empty()) {
      auto [sec, hook] = pending.back();
      pending.pop_back();
      if (!follow(sec, hook)) return false;
    }
    return true;
  }
};

// One relocation: marks the section it keeps, and with a __start_/__stop_
// symbol every later section of the same name too.
bool mark_reloc(gc_work &work, olib_section *sec, elf_gc_mark_hook_fn hook, elf_reloc_cookie *cookie) {
  bool start_stop = false;
  olib_section *rsec = _olib_elf_gc_mark_rsec(work.info, sec, hook, cookie, &start_stop);
  while (rsec != nullptr) {
    if (!rsec->gc_mark) {
      // Sections of shared objects and of non-ELF inputs get the bare mark. Queueing them would
      // send them to follow(), which reads ELF section data and relocations that are meant for
      // regular ELF inputs.
      if (!olib_is_elf(rsec->owner) || (rsec->owner->flags & OLIB_DYNAMIC) != 0)
        rsec->gc_mark = 1;
      else
        work.mark(rsec, hook);
    }
    // An ordinary relocation keeps one section and stops here. The walk goes on only when
    // _olib_elf_gc_mark_rsec set start_stop, and it then passes over sections that are already
    // marked without ending at them.
    if (!start_stop) break;
    rsec = olib_get_next_section_by_name(rsec->owner, rsec);
  }
  return true;
}

// Expects a section that is already marked and queues what it refers to: its group neighbour, its
// relocation targets, the targets of its .eh_frame entries and its eh_frame_entry section. False
// means that relocations could not be loaded or walked.
bool gc_work::follow(olib_section *sec, elf_gc_mark_hook_fn hook) {
  elf_section_data *esd = elf_section_data_of(sec);
  // One step around the ring is enough, since the neighbour queues its own neighbour in turn. For
  // a ring A, B, C, following A queues B, B queues C, and C finds A marked and stops.
  if (olib_section *next = elf_links(esd).next_in_group; next != nullptr && !next->gc_mark) mark(next, hook);

  olib *obj = sec->owner;
  olib_section *eh_frame = elf_tdata(obj)->eh_frame_section;
  // The object's .eh_frame is left out because its relocations point at all the code it describes.
  // Following them here would keep every function; the block below follows just the entries that
  // belong to a kept section.
  if ((sec->flags & SEC_RELOC) != 0 && sec->reloc_count != 0 && sec != eh_frame) {
    elf_reloc_cookie cookie;
    if (!init_reloc_cookie_for_section(&cookie, info, sec)) return false;
    bool ok = true;
    for (; ok && cookie.rel < cookie.relend; cookie.rel++) ok = mark_reloc(*this, sec, hook, &cookie);
    // The cookie is released before ok is looked at, so the failing path gives it back too.
    fini_reloc_cookie_for_section(&cookie, sec);
    if (!ok) return false;
  }
  // The cookie is opened on .eh_frame, not on sec, because the relocations to follow lie there.
  // The entry list of sec only tells which of them belong to this section.
  if (eh_frame != nullptr && esd->fde_list != nullptr) {
    elf_reloc_cookie cookie;
    if (!init_reloc_cookie_for_section(&cookie, info, eh_frame)) return false;
    struct ctx_t {
      gc_work *work;
      elf_gc_mark_hook_fn hook;
    } ctx{this, hook};
    // The callback is a plain function pointer and cannot capture anything, so the work list and
    // the hook travel through ctx. Targets are queued on this same list, which keeps the stack
    // depth constant.
    bool ok = eh_frame_gc_walk_fdes(
        sec, eh_frame, &cookie,
        [](void *p, olib_section *eh, elf_reloc_cookie *c) {
          auto *x = static_cast<ctx_t *>(p);
          return mark_reloc(*x->work, eh, x->hook, c);
        },
        &ctx);
    fini_reloc_cookie_for_section(&cookie, eh_frame);
    if (!ok) return false;
  }
  if (olib_section *entry = elf_links(esd).eh_frame_entry; entry != nullptr && !entry->gc_mark) mark(entry, hook);
  return true;
}

// The hook of kept debugging sections: only other debugging sections follow.
olib_section *elf_gc_mark_debug_section(olib_section *sec, olib_link_info *, elf_internal_rela *,
                                        elf_link_hash_entry *h, elf_internal_sym *sym) {
  // A global symbol arrives as h and a local one as sym. An undefined or common global leaves
  // found null and keeps nothing.
  olib_section *found = nullptr;
  if (h != nullptr) {
    if (defined_p(h)) found = h->root.u.def.section;
  } else if (sym != nullptr) {
    found = olib_section_from_elf_index(sec->owner, sym->st_shndx);
  }
  // This filter stops debug information from bringing back code: a relocation from kept debug data
  // to a dropped function yields null here and marks nothing.
  return found != nullptr && (found->flags & SEC_DEBUGGING) != 0 ? found : nullptr;
}

bool is_debug_line_fragment(const olib_section *sec) {
  // The 12 characters include the final dot, so a plain ".debug_line" does not match while
  // ".debug_line.text.foo" does.
  return (sec->flags & SEC_DEBUGGING) != 0 && std::strncmp(sec->name, ".debug_line.", 12) == 0;
}

// The first pass of the extra marking over one object's sections.
bool mark_linked_and_created(olib_link_info *info, olib *obj, elf_gc_mark_hook_fn hook, bool *some_kept,
                             bool *debug_frag_seen) {
  for (olib_section *isec = obj->sections; isec != nullptr; isec = isec->next) {
    if ((isec->flags & SEC_LINKER_CREATED) != 0) {
      // Linker-created sections are marked without being followed, and they do not set some_kept.
      // An object whose only kept sections are of this kind therefore does not hold on to its
      // debug information.
      isec->gc_mark = 1;
    } else if (isec->gc_mark && (isec->flags & SEC_ALLOC) != 0 && elf_section_type(isec) != SHT_NOTE) {
      *some_kept = true;
    } else if (olib_section *linked = elf_links(isec).linked_to; linked != nullptr) {
      // Kept when some section along its linked-to chain is kept.
      olib_section *s = linked;
      // linker_mark notes the sections visited on this walk. The walk ends at a kept section, at
      // the end of the chain, or at a section seen before, so a chain such as A to B to A ends
      // with keep false instead of looping.
      while (s != nullptr && !s->gc_mark && !s->linker_mark) {
        s->linker_mark = 1;
        s = olib_is_elf(s->owner) ? elf_links(s).linked_to : nullptr;
      }
      const bool keep = s != nullptr && s->gc_mark;
      // The same path is walked again to clear the visit marks, stopping at the first section
      // without one. Marks left behind would cut short the walk for the next section that shares
      // part of this chain.
      for (olib_section *c = linked; c != nullptr && c->linker_mark;
           c = olib_is_elf(c->owner) ? elf_links(c).linked_to : nullptr)
        c->linker_mark = 0;
      // This goes through the full marking, so whatever the section refers to is kept along with
      // it.
      if (keep && !_olib_elf_gc_mark(info, isec, hook)) return false;
    }
    if (!*debug_frag_seen && is_debug_line_fragment(isec)) {
      *debug_frag_seen = true;
    } else if (std::strcmp(isec->name, "__patchable_function_entries") == 0 &&
               elf_links(isec).linked_to == nullptr) {
      info->callbacks->einfo("%F%P: %pB(%pA): error: need linked-to section for --gc-sections\n", obj, isec);
    }
  }
  return true;
}

bool unloaded_or_debug(const olib_section *s) {
  // The second half accepts sections that take no memory, are not loaded and have no relocations,
  // so marking them without following them misses no reference.
  return (s->flags & SEC_DEBUGGING) != 0 || (s->flags & (SEC_ALLOC | SEC_LOAD | SEC_RELOC)) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Hooks.

void _olib_elf_gc_keep(olib_link_info *info) {
  // Names without a hash entry, undefined names and symbols in the absolute or undefined section
  // are passed over, since there is no input section to keep. Setting SEC_KEEP marks nothing yet;
  // olib_elf_gc_sections later takes flagged sections as roots, so this has to run first.
  for (olib_sym_chain *sym = info->gc_symbols; sym != nullptr; sym = sym->next) {
    auto *h = elf_link_hash_lookup(elf_hash_table(info), sym->name, false, false, false);
    if (h != nullptr && defined_p(h) && !olib_is_abs_section(h->root.u.def.section) &&
        !olib_is_und_section(h->root.u.def.section))
      h->root.u.def.section->flags |= SEC_KEEP;
  }
}

// Flags the section of a symbol that may be used from outside the output: either a shared object
// refers to it, or the output exports it. It returns true in every case so that the hash traversal
// goes on.
bool olib_elf_gc_mark_dynamic_ref_symbol(elf_link_hash_entry *h, void *inf) {
  auto *info = static_cast<olib_link_info *>(inf);
  if (!defined_p(h)) return true;
  bool keep = h->ref_dynamic && !h->forced_local;
  // A definition that comes only from a shared object is not exported by this output. Internal and
  // hidden symbols are not visible outside it, so they do not count either.
  if (!keep && (h->def_regular || !h->def_dynamic)) {
    const unsigned vis = elf_st_visibility(h->other);
    if (vis != STV_INTERNAL_VIS && vis != STV_HIDDEN_VIS) {
      const char *name = h->root.root.string;
      // Output that is not an executable exports its visible symbols by default. An executable
      // does so on request, through gc_keep_exported or export_dynamic, or for a dynamic symbol
      // that matches the dynamic list.
      const bool exported =
          !olib_link_executable(info) || info->gc_keep_exported || info->export_dynamic ||
          (h->dynamic && info->dynamic_list != nullptr &&
           info->dynamic_list->match(&info->dynamic_list->head, nullptr, name) != nullptr);
      // A name containing '@' already carries its version, so the version script is not asked
      // whether it hides that name.
      keep = exported && (std::strchr(name, '@') != nullptr || !olib_hide_sym_by_version(info->version_info, name));
    }
  }
  if (keep) h->root.u.def.section->flags |= SEC_KEEP;
  return true;
}

olib_section *_olib_elf_gc_mark_hook(olib_section *sec, olib_link_info *, elf_internal_rela *,
                                     elf_link_hash_entry *h, elf_internal_sym *sym) {
  if (h != nullptr) {
    switch (h->root.type) {
      case olib_link_hash_defined:
      case olib_link_hash_defweak: return h->root.u.def.section;
      // A common symbol has no definition yet; the section set aside for it is used when there is
      // one. Undefined symbols fall to the default case and keep nothing.
      case olib_link_hash_common: return h->root.u.c.p != nullptr ? h->root.u.c.p->section : nullptr;
      default: return nullptr;
    }
  }
  return sym != nullptr ? olib_section_from_elf_index(sec->owner, sym->st_shndx) : nullptr;
}

// ---------------------------------------------------------------------------
// Marking.

olib_section *_olib_elf_gc_mark_rsec(olib_link_info *info, olib_section *sec, elf_gc_mark_hook_fn hook,
                                     elf_reloc_cookie *cookie, bool *start_stop) {
  // The shift removes the relocation type and leaves the symbol index: with a shift of 8, r_info
  // 0x1502 gives index 0x15. Index 0 is the ELF null symbol and refers to no section.
  const uint64_t r_symndx = cookie->rel->r_info >> cookie->r_sym_shift;
  if (r_symndx == 0) return nullptr;
  // The upper four bits of st_info are the binding. Position alone is not enough: a symbol inside
  // the local range whose binding is not local goes on to the hash entries below.
  if (r_symndx < cookie->locsymcount && (cookie->locsyms[r_symndx].st_info >> 4) == STB_LOCAL)
    return hook(sec, info, cookie->rel, nullptr, &cookie->locsyms[r_symndx]);

  // The symbol-hash array holds one entry per global symbol of the table.
  const elf_internal_shdr &symtab = elf_tdata(cookie->obj)->symtab_hdr;
  const uint64_t sym_size = get_elf_backend_data(cookie->obj)->s->sym_size;
  const uint64_t nsyms = sym_size != 0 ? symtab.sh_size / sym_size : 0;
  elf_link_hash_entry *h = nullptr;
  // The array starts at symbol extsymoff. With extsymoff 10 and 30 symbols, index 12 reads entry
  // 2, while index 30 lies past the table and is reported as corrupt input.
  if (cookie->sym_hashes != nullptr && r_symndx >= cookie->extsymoff && r_symndx < nsyms)
    h = cookie->sym_hashes[r_symndx - cookie->extsymoff];
  if (h == nullptr) {
    info->callbacks->einfo("%F%P: corrupt input: %pB\n", sec->owner);
    return nullptr;
  }
  // Indirections are resolved first so that the mark lands on the final symbol.
  // elf_gc_sweep_symbol later leaves marked symbols alone.
  h = elf_follow_link(h);
  h->mark = 1;
  // Every alias of a shared object's definition (a ring through the
  // alias links) is referenced as well.
  if (h->def_dynamic)
    for (elf_link_hash_entry *a = h->u.alias; a != nullptr && !a->mark; a = a->u.alias) a->mark = 1;
  // The named section is returned directly, without asking the hook. The flag is set only while
  // that section is unmarked, which is when mark_reloc goes on to the sections of the same name.
  if (start_stop != nullptr && h->start_stop) {
    olib_section *named = h->u2.start_stop_section;
    *start_stop = named != nullptr && !named->gc_mark;
    return named;
  }
  return hook(sec, info, cookie->rel, h, nullptr);
}

// Handles the relocation the cookie points at and drains its own list before returning, so
// everything reachable from it is marked when this returns true.
bool _olib_elf_gc_mark_reloc(olib_link_info *info, olib_section *sec, elf_gc_mark_hook_fn hook,
                             elf_reloc_cookie *cookie) {
  gc_work work{info, {}};
  return mark_reloc(work, sec, hook, cookie) && work.drain();
}

// Does not test gc_mark: a section that is already marked is followed again. Callers that want to
// avoid the work test it themselves.
bool _olib_elf_gc_mark(olib_link_info *info, olib_section *sec, elf_gc_mark_hook_fn hook) {
  gc_work work{info, {}};
  work.mark(sec, hook);
  return work.drain();
}

// Decides about sections that no relocation from kept code reaches, mainly debug and unloaded
// ones. It depends on the marks from the roots being complete, because an object's debug data
// stays when some of its allocated contents stayed.
bool _olib_elf_gc_mark_extra_sections(olib_link_info *info, elf_gc_mark_hook_fn hook) {
  for (olib *obj = info->inputs; obj != nullptr; obj = obj->link_next) {
    if (!participating_input(obj)) continue;
    bool some_kept = false, debug_frag_seen = false, has_kept_debug = false;
    if (!mark_linked_and_created(info, obj, hook, &some_kept, &debug_frag_seen)) return false;
    // Nothing allocated survived from this object, apart from notes or linker-created sections, so
    // its debug and unloaded sections are left unmarked and get dropped.
    if (!some_kept) continue;

    for (olib_section *isec = obj->sections; isec != nullptr; isec = isec->next) {
      elf_section_data *esd = elf_section_data_of(isec);
      if ((isec->flags & SEC_GROUP) != 0) {
        olib_section *first = elf_links(esd).next_in_group;
        bool all_debug = true, all_unloaded = true;
        olib_section *m = first;
        // Walks the ring once, ending back at the first member or at a null link. For an empty
        // group the loop breaks at once with both flags still true, which is why first is tested
        // again afterwards.
        do {
          if (m == nullptr) break;
          if ((m->flags & SEC_DEBUGGING) == 0) all_debug = false;
          if ((m->flags & (SEC_ALLOC | SEC_LOAD | SEC_RELOC)) != 0) all_unloaded = false;
          m = elf_links(m).next_in_group;
        } while (m != first);
        // A group stays whole: it is marked here only if all members are debugging sections or all
        // are unloaded. One loaded code member among debug members makes both flags false, and the
        // group then depends on ordinary marking.
        if (first != nullptr && (all_debug || all_unloaded)) {
          m = first;
          do {
            m->gc_mark = 1;
            m = elf_links(m).next_in_group;
          } while (m != nullptr && m != first);
        }
      } else if (!isec->gc_mark && unloaded_or_debug(isec) && elf_links(esd).next_in_group == nullptr &&
                 elf_links(esd).linked_to == nullptr) {
        // Only sections that stand alone get here. Group members follow their group, and sections
        // with a linked-to section were decided in the first pass.
        isec->gc_mark = 1;
      }
      if (isec->gc_mark && (isec->flags & SEC_DEBUGGING) != 0) has_kept_debug = true;
    }

    // A line-table fragment follows the code section whose name it ends with.
    if (debug_frag_seen) {
      for (olib_section *code = obj->sections; code != nullptr; code = code->next) {
        // A dropped code section ".text.foo" takes the mark off ".debug_line.text.foo", since that
        // name ends with it and is longer. This must come after the loop that marked the debug
        // sections and before the one below that follows them.
        if ((code->flags & SEC_CODE) == 0 || code->gc_mark) continue;
        const std::string_view name = code->name;
        for (olib_section *dsec = obj->sections; dsec != nullptr; dsec = dsec->next) {
          if (!dsec->gc_mark || (dsec->flags & SEC_DEBUGGING) == 0) continue;
          const std::string_view dname = dsec->name;
          if (dname.size() > name.size() && dname.ends_with(name)) dsec->gc_mark = 0;
        }
      }
    }

    if (has_kept_debug) {
      // These sections are already marked, so they go straight into pending. Following them with
      // the debugging hook brings in further debugging sections their relocations need, but no
      // code.
      gc_work work{info, {}};
      for (olib_section *dsec = obj->sections; dsec != nullptr; dsec = dsec->next)
        if (dsec->gc_mark && (dsec->flags & SEC_DEBUGGING) != 0) work.pending.emplace_back(dsec, elf_gc_mark_debug_section);
      if (!work.drain()) return false;
    }
  }
  return true;
}

bool elf_gc_sweep_symbol(elf_link_hash_entry *h, void *data) {
  auto *sweep = static_cast<elf_gc_sweep_symbol_info *>(data);
  if (h->mark) return true;
  const bool undefined = h->root.type == olib_link_hash_undefined || h->root.type == olib_link_hash_undefweak;
  // A definition counts as lost when its section was dropped, or when it comes only from a shared
  // object. Since h->mark is clear, no followed relocation referred to the symbol, and it can be
  // hidden and its regular flags cleared.
  const bool lost = defined_p(h) && !((h->def_regular || !h->def_dynamic) && h->root.u.def.section->gc_mark);
  if (undefined || lost) {
    sweep->hide_symbol(sweep->info, h, true);
    h->def_regular = 0;
    h->ref_regular = 0;
    h->ref_regular_nonweak = 0;
  }
  return true;
}

// ---------------------------------------------------------------------------
// C++ virtual tables.  An inherit relocation names a table's parent, an
// entry relocation a slot some code calls through; slots nobody calls lose
// their relocations, so the functions they point at can go.

namespace {

// The "no parent" value of a table record: the table was seen but inherits
// from nothing.
elf_link_hash_entry *const vtable_no_parent = reinterpret_cast<elf_link_hash_entry *>(~uintptr_t(0));

elf_link_virtual_table_entry *vtable_of(const elf_link_hash_entry *h) {
  // u2 holds either the section of a start/stop symbol or the table record, so start_stop has to
  // be tested before the pointer is read as a record.
  return h->start_stop ? nullptr : static_cast<elf_link_virtual_table_entry *>(h->u2.vtable);
}

elf_link_virtual_table_entry *vtable_record(olib *obj, elf_link_hash_entry *h) {
  if (auto *vt = vtable_of(h)) return vt;
  // The memory is zeroed, and the zeros have meaning: a null parent says that no inherit
  // relocation was seen, and a null used array with size 0 says that no slot was recorded. Null is
  // returned when memory runs out.
  auto *vt = static_cast<elf_link_virtual_table_entry *>(olib_zalloc(obj, sizeof(elf_link_virtual_table_entry)));
  h->u2.vtable = vt;
  return vt;
}

unsigned file_align_log2(const olib *obj) { return get_elf_backend_data(obj)->s->file_align_log2; }

bool propagate_vtable_entries_used(elf_link_hash_entry *h, unsigned log_align) {
  elf_link_virtual_table_entry *vt = vtable_of(h);
  // A table without a recorded parent, or one that inherits from nothing, has nothing to take
  // over.
  if (vt == nullptr || vt->parent == nullptr || vt->parent == vtable_no_parent) return true;
  // Index -1 of the used array says the table was propagated already.
  if (vt->used != nullptr && vt->used[-1]) return true;
  // Chains of parents are short (the depth of a class hierarchy), but a
  // hostile input can make them cycle: a table on the chain being walked
  // counts as propagated.
  std::vector<elf_link_hash_entry *> chain{h};
  // Collects the ancestors that still need work, nearest first. It stops at a symbol without a
  // record, at a table already propagated, or at one already on the chain.
  for (elf_link_hash_entry *p = vt->parent; p != nullptr && p != vtable_no_parent;) {
    elf_link_virtual_table_entry *pv = vtable_of(p);
    if (pv == nullptr || (pv->used != nullptr && pv->used[-1])) break;
    if (std::find(chain.begin(), chain.end(), p) != chain.end()) break;
    chain.push_back(p);
    p = pv->parent;
  }
  // Parents first: the chain's far end is propagated before its children.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    elf_link_virtual_table_entry *cv = vtable_of(*it);
    if (cv->parent == nullptr || cv->parent == vtable_no_parent) continue;
    elf_link_virtual_table_entry *pv = vtable_of(cv->parent);
    if (pv == nullptr) continue;
    // A table with no slots recorded of its own takes over the parent's array and size. The array
    // is shared, not copied, so a slot set through one table shows in the other.
    if (cv->used == nullptr) {
      cv->used = pv->used;
      cv->size = pv->size;
      continue;
    }
    cv->used[-1] = true;
    if (pv->used == nullptr) continue;
    // Only slots present in both tables are merged. With sizes 40 and 64 and log_align 3, the
    // smaller size gives 5 slots, so neither array is read past its end. A call through the
    // parent's slot may reach the child's function, hence the child's slot counts as used.
    const uint64_t n = std::min(pv->size, cv->size) >> log_align;
    for (uint64_t i = 0; i < n; ++i)
      if (pv->used[i]) cv->used[i] = true;
  }
  return true;
}

// Zeroes the relocations of unused slots in the table H names.
bool smash_unused_vtentry_relocs(elf_link_hash_entry *h, unsigned log_align) {
  elf_link_virtual_table_entry *vt = vtable_of(h);
  // Without an inherit record it is unknown who else may call through the table, so it is left
  // alone. A table marked as having no parent does go on, because that marker is not null.
  if (vt == nullptr || vt->parent == nullptr) return true;
  if (!defined_p(h)) {
    _olib_error_handler("internal error: virtual table symbol %s is not defined", h->root.root.string);
    return false;
  }
  olib_section *sec = h->root.u.def.section;
  if ((sec->flags & SEC_RELOC) == 0 || sec->reloc_count == 0) return true;
  elf_internal_rela *rels = _olib_elf_link_read_relocs(sec->owner, sec, nullptr, nullptr, true);
  if (rels == nullptr) return false;
  // The range is half open. A table for which no slot was recorded or inherited has size 0, so the
  // range is empty and none of its relocations are touched.
  const uint64_t start = h->root.u.def.value, end = start + vt->size;
  const uint64_t count = sec->reloc_count * get_elf_backend_data(sec->owner)->s->relocs_per_file_reloc;
  for (uint64_t i = 0; i < count; ++i) {
    elf_internal_rela &r = rels[i];
    if (r.r_offset < start || r.r_offset >= end) continue;
    // A relocation at 0x118 in a table starting at 0x100 belongs to slot 0x18 >> 3 = 3 when
    // log_align is 3.
    const uint64_t entry = (r.r_offset - start) >> log_align;
    if (vt->used != nullptr && entry < (vt->size >> log_align) && vt->used[entry]) continue;
    // A zero r_info names symbol 0, for which _olib_elf_gc_mark_rsec returns null. The slot then
    // no longer keeps the function it pointed at.
    r.r_offset = r.r_info = 0;
    r.r_addend = 0;
  }
  return true;
}

}  // namespace

// The relocation lies at the start of the child table, so the child is found as the global symbol
// defined at exactly this section and offset. H is the parent, and null means that the table
// inherits from nothing.
bool olib_elf_gc_record_vtinherit(olib *obj, olib_section *sec, elf_link_hash_entry *h, uint64_t offset) {
  auto *t = elf_tdata(obj);
  const uint64_t sym_size = get_elf_backend_data(obj)->s->sym_size;
  uint64_t count = sym_size != 0 ? t->symtab_hdr.sh_size / sym_size : 0;
  // The hash array normally covers just the symbols after the locals: 40 symbols with sh_info 12
  // leave 28 entries. With bad_symtab it covers the whole table. An sh_info beyond the table gives
  // 0 instead of wrapping around.
  if (!t->bad_symtab) count = count > t->symtab_hdr.sh_info ? count - t->symtab_hdr.sh_info : 0;
  elf_link_hash_entry **hashes = elf_sym_hashes(obj);
  elf_link_hash_entry *child = nullptr;
  for (uint64_t i = 0; hashes != nullptr && i < count; ++i) {
    elf_link_hash_entry *c = hashes[i];
    if (c != nullptr && defined_p(c) && c->root.u.def.section == sec && c->root.u.def.value == offset) {
      child = c;
      break;
    }
  }
  if (child == nullptr) {
    _olib_error_handler("%pB: %pA+%#lx: no symbol found for INHERIT", obj, sec, static_cast<unsigned long>(offset));
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  elf_link_virtual_table_entry *vt = vtable_record(obj, child);
  if (vt == nullptr) return false;
  // Null cannot be stored for "no parent", because the later passes read null as "no inherit
  // relocation seen" and skip the table.
  vt->parent = h != nullptr ? h : vtable_no_parent;
  return true;
}

// Records that code calls through the slot at byte offset addend of table H, and enlarges the used
// array when the slot lies beyond it.
bool olib_elf_gc_record_vtentry(olib *obj, olib_section *sec, elf_link_hash_entry *h, uint64_t addend) {
  if (h == nullptr) {
    _olib_error_handler("%pB: section '%pA': corrupt VTENTRY entry", obj, sec);
    olib_set_error(olib_error_bad_value);
    return false;
  }
  elf_link_virtual_table_entry *vt = vtable_record(obj, h);
  if (vt == nullptr) return false;
  const unsigned log_align = file_align_log2(obj);
  const uint64_t align = uint64_t(1) << log_align;
  if (addend >= vt->size) {
    // A table no larger than what it is called through; an absurd addend
    // from a hostile input is refused rather than allocated for.
    uint64_t size = h->root.type == olib_link_hash_undefined || addend >= h->size ? addend + align : h->size;
    // The first test catches addend + align wrapping around to a small number; the second limits
    // what one relocation can make the linker allocate.
    if (size < addend || size > (uint64_t(1) << 32)) {
      _olib_error_handler("%pB: section '%pA': corrupt VTENTRY entry", obj, sec);
      olib_set_error(olib_error_bad_value);
      return false;
    }
    size = (size + align - 1) & ~(align - 1);
    // One extra entry in front holds the propagated flag at index -1. For an undefined table with
    // align 8 and addend 0x18, size becomes 0x20, which makes 4 slots and 5 entries, and slot 3 is
    // set below.
    const uint64_t entries = (size >> log_align) + 1;
    auto *used = static_cast<uint32_t *>(olib_zalloc(obj, entries * sizeof(uint32_t)));
    if (used == nullptr) return false;
    // The copy starts one entry before used, so the flag at index -1 moves along with the old
    // slots.
    if (vt->used != nullptr) std::memcpy(used, vt->used - 1, ((vt->size >> log_align) + 1) * sizeof(uint32_t));
    vt->used = used + 1;
    vt->size = size;
  }
  vt->used[addend >> log_align] = true;
  return true;
}

// ---------------------------------------------------------------------------
// The collection.

bool olib_elf_gc_sections(olib *output, olib_link_info *info) {
  const elf_backend_data *bed = get_elf_backend_data(output);
  // Ignoring the option is not an error: the link goes on and keeps all sections.
  if (!bed_flag(bed, elf_bed_flag::can_gc_sections) || info->hash == nullptr || !is_elf_hash_table(info->hash)) {
    _olib_error_handler("warning: gc-sections option ignored");
    return true;
  }
  const elf_gc_mark_hook_fn hook = bed_gc_mark_hook(bed);
  auto keep = elf_hook_as<elf_gc_keep_fn>(bed->gc_keep);
  (keep != nullptr ? keep : _olib_elf_gc_keep)(info);

  // Each object's .eh_frame is read first: its entries are followed per
  // kept code section instead of as one block that would keep everything.
  if (info->eh_frame_hdr_type != EH_FRAME_HDR_COMPACT) {
    for (olib *obj = info->inputs; obj != nullptr; obj = obj->link_next) {
      if (!participating_input(obj)) continue;
      for (olib_section *sec = olib_get_section_by_name(obj, ".eh_frame"); sec != nullptr;
           sec = olib_get_next_section_by_name(nullptr, sec)) {
        elf_reloc_cookie cookie;
        // A section whose relocations cannot be loaded is passed over here, and the remaining ones
        // are still tried.
        if (!init_reloc_cookie_for_section(&cookie, info, sec)) continue;
        _olib_elf_parse_eh_frame(obj, info, sec, &cookie);
        // Only a section for which parsing left sec_info is recorded. follow() relies on
        // eh_frame_section both to skip its relocations as a block and to walk its entries, so
        // this has to happen before any marking.
        if (elf_section_data_of(sec)->sec_info != nullptr && (sec->flags & SEC_LINKER_CREATED) == 0)
          elf_tdata(obj)->eh_frame_section = sec;
        fini_reloc_cookie_for_section(&cookie, sec);
      }
    }
  }

  {
    struct vt_ctx {
      unsigned log_align;
      bool ok;
    } ctx{file_align_log2(output), true};
    auto walk = [&](bool (*fn)(elf_link_hash_entry *, unsigned)) {
      struct pass {
        vt_ctx *c;
        bool (*fn)(elf_link_hash_entry *, unsigned);
      } p{&ctx, fn};
      olib_link_hash_traverse(info->hash, [](olib_link_hash_entry *h, void *data) {
        auto *pp = static_cast<pass *>(data);
        // Returning false ends the traversal, and ok carries the failure out to the caller, which
        // skips the next pass.
        if (!pp->fn(reinterpret_cast<elf_link_hash_entry *>(h), pp->c->log_align)) pp->c->ok = false;
        return pp->c->ok;
      }, &p);
    };
    // Propagation has to finish over all tables before any relocation is zeroed; otherwise a slot
    // used only through a parent class would still look unused. Both passes come before marking,
    // which would otherwise follow the relocations of dead slots.
    walk(propagate_vtable_entries_used);
    if (ctx.ok) walk(smash_unused_vtentry_relocs);
    if (!ctx.ok) return false;
  }

  // Outside references matter only when the output has dynamic sections or exported symbols are to
  // be kept. Like the keep hook, this sets SEC_KEEP, so it must precede the search for roots.
  if (elf_hash_table(info)->dynamic_sections_created || info->gc_keep_exported) {
    auto dyn = elf_hook_as<elf_gc_mark_dynamic_ref_fn>(bed->gc_mark_dynamic_ref);
    if (dyn == nullptr) dyn = olib_elf_gc_mark_dynamic_ref_symbol;
    struct ctx_t {
      elf_gc_mark_dynamic_ref_fn fn;
      olib_link_info *info;
    } ctx{dyn, info};
    olib_link_hash_traverse(info->hash, [](olib_link_hash_entry *h, void *p) {
      auto *c = static_cast<ctx_t *>(p);
      return c->fn(reinterpret_cast<elf_link_hash_entry *>(h), c->info);
    }, &ctx);
  }

  auto relocs_ok = [&](const olib *obj) {
    // An input for another machine or with incompatible relocations supplies no roots and is also
    // skipped when sections are removed below, so none of its sections are excluded here.
    return participating_input(obj) && get_elf_backend_data(obj)->elf_machine_code == bed->elf_machine_code &&
           elf_bed_relocs_compatible(bed)(obj->target, output->target);
  };
  gc_work work{info, {}};
  for (olib *obj = info->inputs; obj != nullptr; obj = obj->link_next) {
    if (!relocs_ok(obj)) continue;
    for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
      if (sec->gc_mark || (sec->flags & SEC_EXCLUDE) != 0) continue;
      const uint32_t type = elf_section_type(sec);
      // Roots are sections flagged to be kept, notes outside any group, and, for relocatable
      // output, the init and fini arrays, which run without any symbol referring to them.
      const bool root = (sec->flags & SEC_KEEP) != 0 ||
                        (olib_link_relocatable(info) &&
                         (type == SHT_PREINIT_ARRAY || type == SHT_INIT_ARRAY || type == SHT_FINI_ARRAY)) ||
                        (type == SHT_NOTE && elf_links(sec).next_in_group == nullptr);
      if (root) work.mark(sec, hook);
    }
    // Draining after each object keeps the list short. Marks can already reach into later inputs,
    // whose marked sections are then skipped as roots.
    if (!work.drain()) return false;
  }

  auto extra = elf_hook_as<elf_gc_mark_extra_sections_fn>(bed->gc_mark_extra_sections);
  if (!(extra != nullptr ? extra : _olib_elf_gc_mark_extra_sections)(info, hook)) return false;

  for (olib *obj = info->inputs; obj != nullptr; obj = obj->link_next) {
    if (!relocs_ok(obj)) continue;
    for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
      if ((sec->flags & SEC_GROUP) != 0) {
        olib_section *first = elf_links(sec).next_in_group;
        // The group section takes its mark from the first member, which is enough because marking
        // carries around the whole ring. A group without members ends up unmarked.
        sec->gc_mark = first != nullptr && first->gc_mark;
      }
      // A duplicate of a group kept elsewhere is gone already.
      if (sec->gc_mark || (sec->flags & SEC_EXCLUDE) != 0 || discarded_section(sec)) continue;
      // Removal is just this flag; contents and relocations stay in memory. Sections excluded
      // earlier were skipped above, so they are not reported a second time.
      sec->flags |= SEC_EXCLUDE;
      if (info->print_gc_sections && sec->size != 0)
        _olib_error_handler("removing unused section '%pA' in file '%pB'", sec, obj);
    }
  }
  // An indirect function is one only where its resolver is: one whose
  // section went is a function to the references that stay (the .eh_frame
  // entry of its code), like any symbol of a removed section.
  olib_link_hash_traverse_unordered(info->hash, [](olib_link_hash_entry *bh, void *) {
    auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
    if (h->type == STT_GNU_IFUNC &&
        (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) &&
        h->root.u.def.section != nullptr && (h->root.u.def.section->flags & SEC_EXCLUDE) != 0)
      h->type = STT_FUNC;
    return true;
  }, nullptr);
  return true;
}

// GOT offsets from the reference counts that survived collection: every
// local and then every global symbol still referenced through the GOT gets
// the next entry, the others none (all ones).
namespace {

// The state of one assignment run. next is the byte offset of the next free GOT entry and goes on
// from the locals of all inputs into the globals.
struct got_offsets {
  olib *output;
  olib_link_info *info;
  elf_got_elt_size_fn elt_size;
  uint64_t next;
};

bool assign_global_got_offset(olib_link_hash_entry *bh, void *data) {
  auto *g = static_cast<got_offsets *>(data);
  auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
  if (h->got.refcount > 0) {
    // The offset takes the place of the reference count, so the count must be read first and the
    // pass can run only once: a second run would take offsets for counts.
    h->got.offset = g->next;
    g->next += g->elt_size(g->output, g->info, h, nullptr, 0);
  } else {
    h->got.offset = uint64_t(-1);
  }
  return true;
}

}  // namespace

bool olib_elf_gc_common_finalize_got_offsets(olib *output, olib_link_info *info) {
  OLIB_ASSERT(output == info->output);
  if (!is_elf_hash_table(info->hash)) return false;
  const elf_backend_data *bed = get_elf_backend_data(output);
  got_offsets g{output, info, elf_hook_as<elf_got_elt_size_fn>(bed->got_elt_size), 0};
  if (g.elt_size == nullptr) g.elt_size = _olib_elf_default_got_elt_size;
  // With a separate .got.plt the header is not counted here and offsets start at 0. Otherwise a
  // header of 24 bytes and entries of 8 give the first symbols 24 and 32.
  g.next = bed_flag(bed, elf_bed_flag::want_got_plt) ? 0 : bed->got_header_size;
  for (olib *input = info->inputs; input != nullptr; input = input->link_next) {
    if (!olib_is_elf(input)) continue;
    auto *counts = static_cast<gotplt_union *>(elf_tdata(input)->local_got);
    if (counts == nullptr) continue;
    const elf_internal_shdr &symtab = elf_tdata(input)->symtab_hdr;
    // Normally sh_info is the number of local symbols. With bad_symtab locals and globals are
    // mixed, so the array is walked for the whole table.
    const uint64_t locals = elf_tdata(input)->bad_symtab
                                ? (symtab.sh_entsize != 0 ? symtab.sh_size / symtab.sh_entsize : 0)
                                : symtab.sh_info;
    for (uint64_t i = 0; i < locals; ++i) {
      if (counts[i].refcount > 0) {
        counts[i].offset = g.next;
        // The size is asked for per symbol because entries need not all be equally large. Locals
        // are named by input and index, globals by their hash entry.
        g.next += g.elt_size(output, info, nullptr, input, i);
      } else {
        counts[i].offset = uint64_t(-1);
      }
    }
  }
  olib_link_hash_traverse(info->hash, assign_global_got_offset, &g);
  return true;
}

bool olib_elf_gc_common_final_link(olib *output, olib_link_info *info) {
  // The offsets must be settled before the final link, which writes output that uses them; if
  // assigning them fails, the link is not started.
  return olib_elf_gc_common_finalize_got_offsets(output, info) && olib_elf_final_link(output, info);
}
