// Sizing the dynamic part of the output before addresses are assigned:
// exported and versioned symbols, the version sections, the stack flags of
// PT_GNU_STACK, the back end's adjustment of every dynamic symbol (PLT
// entries, copy relocations) and the .dynamic entries whose presence is
// known now.  Their values are filled in by the final link.
#include <cstdlib>
#include <cstring>

#include "olib/elf/elf_eh_frame.h"
#include "olib/elf/elf_segments.h"
#include "olib/elf/elflink_gc.h"
#include "olib/elf/elflink_private.h"

using namespace elfc;
using namespace elf_dt;

namespace {

bool add(olib_link_info *info, uint64_t tag, uint64_t val = 0) { return _olib_elf_add_dynamic_entry(info, tag, val); }

// The entry's value is the string's index in the dynamic string table. If the string cannot be
// added, no entry is made.
bool add_string(olib_link_info *info, uint64_t tag, const char *str) {
  size_t indx = _olib_elf_strtab_add(elf_hash_table(info)->dynstr, str, true);
  return indx != size_t(-1) && add(info, tag, indx);
}

// Settles the stack permissions, where 4 is read, 2 write and 1 execute. An explicit option wins,
// with execstack tested first; otherwise the .note.GNU-stack sections of the inputs decide. One
// object that asks for an executable stack is enough for the whole output.
void stack_flags(olib *output, olib_link_info *info) {
  const elf_backend_data *bed = get_elf_backend_data(output);
  elf_output_data *o = elf_tdata(output)->o;
  if (info->execstack) {
    o->stack_flags = 4 | 2 | 1;
    return;
  }
  if (info->noexecstack) {
    o->stack_flags = 4 | 2;
    return;
  }
  olib_section *notesec = nullptr;
  bool exec = false;
  for (olib *in = info->inputs; in != nullptr; in = in->link_next) {
    // Shared libraries, linker-made inputs, plugin objects and symbol-only files have no say in
    // the stack of this output, so a missing note in them does not count.
    if (in->format != olib_object || (in->flags & (OLIB_DYNAMIC | OLIB_EXECUTABLE | OLIB_LINKER_CREATED)) != 0 ||
        elf_is_plugin_object(in) || in->sections == nullptr || elf_just_syms(in->sections))
      continue;
    olib_section *s = olib_get_section_by_name(in, ".note.GNU-stack");
    if (s != nullptr) {
      notesec = s;
      if ((s->flags & SEC_CODE) != 0) exec = true;
    } else if (bed_flag(bed, elf_bed_flag::default_execstack)) {
      exec = true;
    }
  }
  // With no note in the inputs and no stack size requested, stack_flags keeps its previous value,
  // even if the back end's default has set exec.
  if (notesec != nullptr || info->stack_size > 0) {
    o->stack_flags = 4 | 2 | (exec ? 1 : 0);
    // In a relocatable link the request has to survive into the next link, which reads it from the
    // flags of the note section.
    if (notesec != nullptr && exec && olib_link_relocatable(info) && notesec->output_section != nullptr &&
        !olib_is_abs_section(notesec->output_section))
      notesec->output_section->flags |= SEC_CODE;
  }
}

bool adjust_step(olib_link_hash_entry *bh, void *data) {
  return _olib_elf_adjust_dynamic_symbol(reinterpret_cast<elf_link_hash_entry *>(bh),
                                         static_cast<elf_info_failed *>(data));
}
bool export_step(olib_link_hash_entry *bh, void *data) { return _olib_elf_export_symbol(bh, data); }

// The scan counts a symbol's dynamic relocations before the script's
// /DISCARD/ takes sections away; a discarded section is never relocated, so
// its counts would size records nobody writes (left as NONE).  The back ends
// already pass over the discarded sections of local symbols' counts.
bool drop_discarded_dyn_relocs(olib_link_hash_entry *bh, void *) {
  auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
  // Walking the links rather than the nodes lets the first node be unlinked like the others, and
  // two discarded nodes in a row are both removed because PP stays put after a removal.
  for (elf_dyn_relocs **pp = &h->dyn_relocs; *pp;) {
    if (discarded_section((*pp)->sec)) *pp = (*pp)->next;
    else pp = &(*pp)->next;
  }
  return true;
}
bool assign_step(olib_link_hash_entry *bh, void *data) { return _olib_elf_link_assign_sym_version(bh, data); }

// DT_INIT/DT_FINI: only when a regular object refers to or defines it.
bool wants_init_fini(elf_link_hash_table *htab, const char *name) {
  if (name == nullptr) return false;
  elf_link_hash_entry *h = elf_link_hash_lookup(htab, name, false, false, false);
  return h != nullptr && (h->ref_regular || h->def_regular);
}

// Whether output section NAME received input.
bool has_input(olib *output, const char *name) {
  olib_section *o = olib_get_section_by_name(output, name);
  // The section's mere presence in the output is not enough; something must have been placed in
  // it.
  return o != nullptr && o->linker_has_input;
}

}  // namespace

// Prepares one symbol for dynamic linking: corrects its flags, decides whether it enters .dynsym,
// leaves early if it needs neither a PLT entry nor a copy, and otherwise hands it to the back end
// once. It is both the step of a hash table walk and recursive, for weak aliases. On failures
// found here EIF is marked as well, because the caller of the walk looks there and not at the
// return value.
bool _olib_elf_adjust_dynamic_symbol(elf_link_hash_entry *h, elf_info_failed *eif) {
  olib_link_info *info = eif->info;
  if (!is_elf_hash_table(info->hash)) return false;
  if (h->root.type == olib_link_hash_indirect) return true;
  // Must come first, since the tests below read the def_regular, ref_regular and needs_plt bits
  // that this call corrects.
  if (!_olib_elf_fix_symbol_flags(h, eif)) return false;
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = get_elf_backend_data(htab->dynobj);
  if (h->root.type == olib_link_hash_undefweak) {
    // Zero hides an undefined weak symbol, so it is not left to the dynamic linker. A positive
    // setting exports it if a regular object refers to it, its visibility is default and no
    // version rule hides it. A negative setting changes nothing here.
    if (info->dynamic_undefined_weak == 0) {
      elf_bed_hide_symbol(bed)(info, h, true);
    } else if (info->dynamic_undefined_weak > 0 && h->ref_regular &&
               elf_st_visibility(h->other) == STV_DEFAULT_VIS &&
               !olib_hide_sym_by_version(info->version_info, h->root.root.string)) {
      if (!olib_elf_link_record_dynamic_symbol(info, h)) {
        eif->failed = true;
        return false;
      }
    }
  }
  // A reference left undefined (the options let it through) is the
  // dynamic linker's to resolve: an executable names it in .dynsym, as a
  // shared object does, so that its PLT and GOT records have a symbol.
  // (A complex relocation's expression symbol is evaluated by the link.)
  if (h->root.type == olib_link_hash_undefined && olib_link_executable(info) && h->ref_regular &&
      h->dynindx == -1 && !h->forced_local && elf_st_visibility(h->other) == STV_DEFAULT_VIS &&
      h->type != STT_RELC && h->type != STT_SRELC && !olib_elf_link_record_dynamic_symbol(info, h)) {
    eif->failed = true;
    return false;
  }
  // Ends the work for symbols the back end need not see. A function defined in a shared library
  // and called from a regular object passes on; one defined by a regular object without needs_plt
  // stops here. An alias without a regular reference still passes on when the next symbol on its
  // alias chain is in .dynsym.
  if (!h->needs_plt && h->type != STT_GNU_IFUNC &&
      (h->def_regular || !h->def_dynamic ||
       (!h->ref_regular && (!h->is_weakalias || h->u.alias->dynindx == -1)))) {
    // Replaces whatever the PLT field gathered during the scan with the initial value for "no
    // entry".
    h->plt = htab->init_plt_offset;
    return true;
  }
  // A definition can be reached twice, through its alias and through the walk itself. The bit is
  // set before the recursion, so the back end's hook runs at most once per symbol.
  if (h->dynamic_adjusted) return true;
  h->dynamic_adjusted = 1;
  // The definition is adjusted before its alias, so that the hook can give the alias a place that
  // is already settled, as _olib_elf_adjust_weakalias does.
  if (h->is_weakalias) {
    elf_link_hash_entry *def = h;
    while (def->is_weakalias) def = def->u.alias;
    // A reference to the alias is a reference to the definition. Without this bit a definition
    // known only from a shared library could take the early return above and never get its copy.
    def->ref_regular = 1;
    if (!_olib_elf_adjust_dynamic_symbol(def, eif)) return false;
  }
  // A copy relocation reserves as many bytes as the symbol's size, so a symbol of size zero would
  // get no room of its own.
  if (h->size == 0 && h->type == STT_NOTYPE && !h->needs_plt)
    _olib_error_handler("warning: type and size of dynamic symbol `%s' are not defined", h->root.root.string);
  auto adjust = elf_hook_as<elf_adjust_dynamic_symbol_fn>(bed->elf_backend_adjust_dynamic_symbol);
  if (adjust != nullptr && !adjust(info, h)) {
    eif->failed = true;
    return false;
  }
  return true;
}

// Visits the ELF object files among the inputs, passing over those without sections or read just
// for their symbols, and stops at the first group that cannot be fixed.
bool _olib_elf_size_group_sections(olib_link_info *info) {
  for (olib *in = info->inputs; in != nullptr; in = in->link_next)
    if (in->target->flavour == olib_target_elf_flavour && in->format == olib_object && in->sections != nullptr &&
        !elf_just_syms(in->sections) && !_olib_elf_fixup_group_sections(in, olib_abs_section_ptr))
      return false;
  return true;
}

// Runs the sizing steps in an order they depend on: versions are assigned before version needs are
// built, symbols are adjusted before the back end sizes its sections, and the flag tags follow the
// back end because it may still change the flags. SINTERP receives .interp when dynamic sections
// exist and null otherwise. Without an ELF hash table there is nothing to do and the call
// succeeds.
bool olib_elf_size_dynamic_sections(olib *output, const char *soname, const char *rpath, const char *filter,
                                    const char *audit, const char *depaudit, const char *const *auxiliary_filters,
                                    olib_link_info *info, olib_section **sinterp) {
  if (sinterp != nullptr) *sinterp = nullptr;
  if (!is_elf_hash_table(info->hash)) return true;
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = get_elf_backend_data(output);
  olib *dynobj = htab->dynobj;
  const bool created = dynobj != nullptr && htab->dynamic_sections_created;
  unsigned cdefs = 0, crefs = 0;

  // 1. Exported and versioned symbols, version definitions.
  if (created) {
    elf_info_failed eif{info, false};
    // An executable in a dynamic link runs the export step even without the export option; a
    // shared library takes its dynamic symbols through other paths.
    if (info->export_dynamic || (olib_link_executable(info) && info->dynamic)) {
      olib_link_hash_traverse(&htab->root, export_step, &eif);
      if (eif.failed) return false;
    }
    if (soname != nullptr && !add_string(info, DT_SONAME, soname)) return false;
    // The patterns have to be marked before the walk, which assigns versions by them; the check
    // for undefined versions in turn needs the walk's result.
    elf_link_mark_defined_patterns(output, info);
    olib_link_hash_traverse(&htab->root, assign_step, &eif);
    if (eif.failed) return false;
    if (!elf_link_check_undefined_versions(info)) return false;
    if (!elf_link_build_verdefs(output, info, soname, &cdefs)) return false;
  } else if (!elf_link_fix_all_symbol_flags(info)) {
    return false;
  }
  // 2. Symbols that only removed sections referred to or defined are hidden:
  // they leave the dynamic symbol table and the version needs.
  if (info->gc_sections && bed_flag(bed, elf_bed_flag::can_gc_sections)) {
    // The back end's own hide function is passed along, so that its private bookkeeping for a
    // symbol is undone together with the common part.
    elf_gc_sweep_symbol_info sweep{info, elf_bed_hide_symbol(bed)};
    olib_link_hash_traverse(&htab->root, [](olib_link_hash_entry *h, void *data) {
      return elf_gc_sweep_symbol(reinterpret_cast<elf_link_hash_entry *>(h), data);
    }, &sweep);
  }
  // 3. Version needs.
  if (created && !elf_link_build_verneeds(output, info, cdefs, &crefs)) return false;
  // 4. Symbols made from now on start without GOT and PLT entries.
  htab->init_got_refcount = htab->init_got_offset;
  htab->init_plt_refcount = htab->init_plt_offset;

  // 5. A relocatable link's groups lose the members it discarded.
  if (olib_link_relocatable(info) && !_olib_elf_size_group_sections(info)) return false;
  // 6.
  if (auto always = elf_hook_as<elf_size_sections_fn>(bed->elf_backend_always_size_sections))
    if (!always(output, info)) return false;
  // 7.
  stack_flags(output, info);
  // 8.
  if (dynobj == nullptr) return olib_link_relocatable(info) || _olib_elf_maybe_strip_eh_frame_hdr(info);

  // 9.
  if (!_olib_elf_uncount_discarded_relocs(info)) return false;
  // Has to precede the adjustment and the back end's sizing, which both work from these lists;
  // relocations dropped later would already have their space.
  olib_link_hash_traverse(&htab->root, drop_discarded_dyn_relocs, nullptr);
  if (created) {
    olib_section *interp = olib_get_linker_section(dynobj, ".interp");
    OLIB_ASSERT(interp != nullptr || !olib_link_executable(info) || info->no_interpreter);
    if (sinterp != nullptr) *sinterp = interp;
    if (info->symbolic) {
      if (!add(info, DT_SYMBOLIC)) return false;
      info->dt_flags |= DF_SYMBOLIC;
    }
    if (rpath != nullptr && !add_string(info, info->new_dtags ? DT_RUNPATH : DT_RPATH, rpath)) return false;
    if (filter != nullptr && !add_string(info, DT_FILTER, filter)) return false;
    // The array ends with a null pointer, and each name gets a DT_AUXILIARY entry of its own, in
    // the order given.
    if (auxiliary_filters != nullptr)
      for (const char *const *p = auxiliary_filters; *p != nullptr; ++p)
        if (!add_string(info, DT_AUXILIARY, *p)) return false;
    if (audit != nullptr && !add_string(info, DT_AUDIT, audit)) return false;
    if (depaudit != nullptr && !add_string(info, DT_DEPAUDIT, depaudit)) return false;

    elf_info_failed eif{info, false};
    // The walk's result comes back in eif.failed. By its end the needed PLT entries and copies are
    // known, which the sizing hook further down builds on.
    olib_link_hash_traverse(&htab->root, adjust_step, &eif);
    if (eif.failed) return false;

    if (wants_init_fini(htab, info->init_function) && !add(info, DT_INIT)) return false;
    if (wants_init_fini(htab, info->fini_function) && !add(info, DT_FINI)) return false;
    if (has_input(output, ".preinit_array")) {
      // Such functions run before the initializers of the shared libraries, which only the
      // executable can ask for. The loop names each input that brought one, once per file because
      // of the break, and the link then fails whether or not a culprit was found.
      if (!olib_link_executable(info)) {
        for (olib *in = info->inputs; in != nullptr; in = in->link_next) {
          if (in->target->flavour != olib_target_elf_flavour || in->format != olib_object ||
              in->sections == nullptr || elf_just_syms(in->sections))
            continue;
          for (olib_section *sec = in->sections; sec != nullptr; sec = sec->next)
            if (elf_section_data_of(sec)->this_hdr.sh_type == SHT_PREINIT_ARRAY) {
              _olib_error_handler("%pB: .preinit_array section is not allowed in DSO", in);
              break;
            }
        }
        olib_set_error(olib_error_nonrepresentable_section);
        return false;
      }
      if (!add(info, DT_PREINIT_ARRAY) || !add(info, DT_PREINIT_ARRAYSZ)) return false;
    }
    if (has_input(output, ".init_array") && (!add(info, DT_INIT_ARRAY) || !add(info, DT_INIT_ARRAYSZ))) return false;
    if (has_input(output, ".fini_array") && (!add(info, DT_FINI_ARRAY) || !add(info, DT_FINI_ARRAYSZ))) return false;

    olib_section *dynstr = olib_get_linker_section(dynobj, ".dynstr");
    // An output section equal to the absolute section marks a discarded .dynstr; the tables that
    // depend on it then get no tags. A .dynstr with no output section yet still counts as kept.
    if (dynstr != nullptr && (dynstr->output_section == nullptr || !olib_is_abs_section(dynstr->output_section))) {
      if (info->emit_hash && !add(info, DT_HASH)) return false;
      if (info->emit_gnu_hash && !add(info, DT_GNU_HASH)) return false;
      // DT_SYMENT is final, as the format fixes the size of a symbol. DT_STRSZ holds the size so
      // far, which grows if more strings are added.
      if (!add(info, DT_STRTAB) || !add(info, DT_SYMTAB) ||
          !add(info, DT_STRSZ, _olib_elf_strtab_size(htab->dynstr)) || !add(info, DT_SYMENT, bed->s->sym_size))
        return false;
    }
  }

  // 10.
  if (!_olib_elf_maybe_strip_eh_frame_hdr(info)) return false;
  // 11.
  if (auto size = elf_hook_as<elf_size_sections_fn>(bed->elf_backend_size_dynamic_sections))
    if (!size(output, info)) return false;

  // 12.
  if (created) {
    if (cdefs != 0 && (!add(info, DT_VERDEF) || !add(info, DT_VERDEFNUM, cdefs))) return false;
    // Tested after the back end's hook, since _olib_elf_add_dynamic_tags may have set DF_TEXTREL.
    // With DF_BIND_NOW (8) alone, new tags give DT_FLAGS with value 8 and old ones give
    // DT_BIND_NOW. DF_STATIC_TLS has no tag of its own, so it forces DT_FLAGS in both styles.
    if ((info->new_dtags && info->dt_flags != 0) || (info->dt_flags & DF_STATIC_TLS) != 0) {
      if (!add(info, DT_FLAGS, info->dt_flags)) return false;
    } else if ((info->dt_flags & DF_BIND_NOW) != 0) {
      if (!add(info, DT_BIND_NOW)) return false;
    }
    if (info->dt_flags_1 != 0) {
      // These bits describe a library that is loaded or unloaded at run time and mean nothing for
      // an executable. The entry is written even if clearing them leaves zero.
      if (olib_link_executable(info)) info->dt_flags_1 &= ~(DF_1_NODELETE | DF_1_INITFIRST | DF_1_NOOPEN);
      if (!add(info, DT_FLAGS_1, info->dt_flags_1)) return false;
    }
    if (crefs != 0 && (!add(info, DT_VERNEED) || !add(info, DT_VERNEEDNUM, crefs))) return false;
    // Without definitions or needs the first half is true and the symbols are not renumbered here.
    // Otherwise a count of at most 1 means that just the null symbol is left. In both cases the
    // version table has nothing to describe and is excluded.
    if ((cdefs == 0 && crefs == 0) || _olib_elf_link_renumber_dynsyms(output, info, nullptr) <= 1) {
      olib_section *versym = olib_get_linker_section(dynobj, ".gnu.version");
      if (versym != nullptr) versym->flags |= SEC_EXCLUDE;
    }
  }
  return true;
}

// The stack size of the link from the legacy symbol that names it (an
// absolute symbol defined by the program) or the default; the symbol, when
// only referenced, is defined with the size the link settled on.
bool olib_elf_stack_segment_size(olib *output, olib_link_info *info, const char *legacy_symbol,
                                 uint64_t default_size) {
  elf_link_hash_entry *h = nullptr;
  if (legacy_symbol != nullptr)
    h = elf_link_hash_lookup(elf_hash_table(info), legacy_symbol, false, false, false);
  // The symbol counts as a setting only when a regular object defines it and its type is data or
  // unspecified; a function of the same name is ignored.
  if (h != nullptr && (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) &&
      h->def_regular && (h->type == STT_NOTYPE || h->type == STT_OBJECT)) {
    h->type = STT_OBJECT;
    // A size given to the link wins over the symbol, and the clash is reported. A symbol that is
    // not absolute is reported too and its value is not used, so the default applies below.
    if (info->stack_size != 0)
      _olib_error_handler("%pB: stack size specified and %s set", output, legacy_symbol);
    else if (h->root.u.def.section != olib_abs_section_ptr)
      _olib_error_handler("%pB: %s not absolute", output, legacy_symbol);
    else
      info->stack_size = int64_t(h->root.u.def.value);
  }
  if (info->stack_size == 0) info->stack_size = int64_t(default_size);
  if (h != nullptr && (h->root.type == olib_link_hash_undefined || h->root.type == olib_link_hash_undefweak)) {
    olib_link_hash_entry *bh = &h->root;
    // With a default of 0x20000 and no other setting, a program that refers to the symbol sees the
    // absolute value 0x20000. A negative stack size cannot be expressed as a symbol value and
    // gives 0.
    const uint64_t value = info->stack_size < 0 ? 0 : uint64_t(info->stack_size);
    if (!_olib_generic_link_add_one_symbol(info, output, legacy_symbol, SYM_GLOBAL, olib_abs_section_ptr, value,
                                           nullptr, false, false, &bh))
      return false;
    h = reinterpret_cast<elf_link_hash_entry *>(bh);
    h->def_regular = 1;
    h->type = STT_OBJECT;
  }
  return true;
}

// Passes the entries of .dynamic to EDIT in file order. EDIT may change an entry in place and
// returns false to drop it. Before .dynamic exists or has contents the call does nothing.
void _olib_elf_edit_dynamic_entries(olib_link_info *info, bool (*edit)(elf_internal_dyn *dyn, void *arg), void *arg) {
  elf_link_hash_table *htab = elf_hash_table(info);
  olib_section *sdynamic = htab->dynobj ? olib_get_linker_section(htab->dynobj, ".dynamic") : nullptr;
  if (sdynamic == nullptr || sdynamic->contents == nullptr) return;
  // The later entries move up; the freed tail repeats the last entry
  // (DT_NULL), the section keeps its size.
  const elf_backend_data *bed = get_elf_backend_data(htab->dynobj);
  const uint64_t entsize = bed->s->dyn_size;
  uint8_t *const begin = sdynamic->contents;
  const uint64_t count = entsize != 0 ? sdynamic->size / entsize : 0;
  uint64_t kept = 0;
  for (uint64_t i = 0; i < count; ++i) {
    elf_internal_dyn dyn;
    bed->s->swap_dyn_in(htab->dynobj, begin + i * entsize, &dyn);
    if (!edit(&dyn, arg)) continue;
    // Compacting in place is possible because kept is at most i: a slot is overwritten only after
    // it has been read.
    bed->s->swap_dyn_out(htab->dynobj, &dyn, begin + kept * entsize);
    ++kept;
  }
  // If two of six entries are dropped, kept is 4 and slots 4 and 5 become copies of slot 3. If
  // nothing is kept there is no last entry to repeat, and the bytes stay as they are.
  for (uint64_t i = kept; kept != 0 && i < count; ++i)
    std::memmove(begin + i * entsize, begin + (kept - 1) * entsize, entsize);
}

// Drops the dynamic relocation and PLT output sections that stayed empty,
// with the .dynamic entries that would describe the PLT, and maps the
// segments anew.
bool _olib_elf_strip_zero_sized_dynamic_sections(olib_link_info *info) {
  if (olib_link_relocatable(info)) return true;
  if (!is_elf_hash_table(info->hash)) return false;
  elf_link_hash_table *htab = elf_hash_table(info);
  if (htab->dynobj == nullptr) return true;
  olib_section *sdynamic = olib_get_linker_section(htab->dynobj, ".dynamic");
  if (sdynamic == nullptr) return true;
  olib *output = info->output;
  bool stripped = false, stripped_plt = false;
  // The successor is read first, because the section may be taken off the list in the body.
  for (olib_section *s = output->sections, *next; s != nullptr; s = next) {
    next = s->next;
    if (s->size != 0) continue;
    olib_section *dropped;
    bool is_plt = false;
    // For .rel(a).dyn the output section itself is marked, since it gathers several inputs. For
    // the PLT and its relocations the linker's own section is marked, so that code holding
    // htab->splt or htab->srelplt sees that it went.
    if (std::strcmp(s->name, ".rela.dyn") == 0 || std::strcmp(s->name, ".rel.dyn") == 0) {
      dropped = s;
    } else if (htab->splt != nullptr && s == htab->splt->output_section) {
      dropped = htab->splt;
      is_plt = true;
    } else if (htab->srelplt != nullptr && s == htab->srelplt->output_section) {
      dropped = htab->srelplt;
    } else {
      continue;
    }
    olib_section_list_remove(output, s);
    output->section_count--;
    dropped->flags |= SEC_EXCLUDE;
    // The absolute section as output marks a section as discarded, the same mark that the sizing
    // tests for on .dynstr.
    dropped->output_section = olib_abs_section_ptr;
    stripped = true;
    stripped_plt |= is_plt;
  }
  // An empty PLT has no relocations to describe. Dropping just a relocation section leaves the
  // entries alone.
  if (stripped_plt)
    _olib_elf_edit_dynamic_entries(
        info,
        [](elf_internal_dyn *dyn, void *) {
          return dyn->d_tag != DT_PLTRELSZ && dyn->d_tag != DT_PLTREL && dyn->d_tag != DT_JMPREL;
        },
        nullptr);
  if (!stripped) return true;
  // The old segment map may still list the removed sections, so it is cleared to have it built
  // from the current section list.
  elf_seg_map(output) = nullptr;
  return _olib_elf_map_sections_to_segments(output, info);
}

// ---------------------------------------------------------------------------
// After the .eh_frame edit: a pointer field that became pc-relative (or lies
// in a record that went) needs no dynamic relocation, so its slot, reserved
// when the dynamic sections were sized, is given back; a text relocation
// announced only for such fields is withdrawn.

namespace {

// Whether a dynamic relocation is still counted against a read-only section
// of the output.
bool readonly_dynrelocs_left(olib_link_info *info) {
  const uint32_t family = elf_hash_table(info)->hash_table_id;
  for (olib *input = info->inputs; input; input = input->link_next) {
    // The private data of another ELF back end may be laid out differently, so its section lists
    // are not read.
    if (!olib_is_elf(input) || elf_tdata(input)->object_id != family) continue;
    for (olib_section *s = input->sections; s; s = s->next) {
      if (elf_section_data_of(s) == nullptr) continue;
      // Relocations against local symbols are counted on lists kept per section; those of global
      // symbols hang on the hash entries and are searched below.
      for (auto *p = static_cast<elf_dyn_relocs *>(elf_links(s).local_dynrel); p; p = p->next)
        if (p->count != 0 && !discarded_section(p->sec) && p->sec->output_section &&
            (p->sec->output_section->flags & SEC_READONLY))
          return true;
    }
  }
  bool found = false;
  olib_link_hash_traverse(
      info->hash,
      [](olib_link_hash_entry *bh, void *arg) {
        auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
        if (h->root.type == olib_link_hash_indirect || _olib_elf_readonly_dynrelocs(h) == nullptr) return true;
        *static_cast<bool *>(arg) = true;
        // One hit answers the question, so the walk is ended.
        return false;
      },
      &found);
  return found;
}

// Gives back the slot of one pointer relocation of SEC kept in SLOT, when
// the sizing kept one.
bool give_back_slot(olib_section *sec, const elf_pointer_slot &slot, uint64_t reloc_size) {
  // A section smaller than one record has no slot to return, and subtracting would wrap its size
  // around.
  if (slot.srel == nullptr || slot.srel->size < reloc_size) return false;
  for (elf_dyn_relocs **pp = slot.head; pp != nullptr && *pp != nullptr; pp = &(*pp)->next) {
    elf_dyn_relocs *p = *pp;
    // Only an absolute relocation can be given back. With count 3 and pc_count 1 two calls
    // succeed, leaving count 1 equal to pc_count; a third finds nothing and returns false.
    if (p->sec != sec || p->count == 0 || p->count == p->pc_count) continue;
    // The emptied node has to go, because _olib_elf_readonly_dynrelocs does not look at counts and
    // would still report a text relocation.
    if (--p->count == 0) *pp = p->next;
    slot.srel->size -= reloc_size;
    return true;
  }
  return false;
}

}  // namespace

// Run after slots were given back: removes the relocation tags when no record is left to describe,
// and the text relocation marks when no read-only section needs them. The two checks are
// independent, as writable sections may keep relocations after the last text relocation went.
void _olib_elf_withdraw_unused_dynamic_tags(olib_link_info *info) {
  elf_link_hash_table *htab = elf_hash_table(info);
  if (!htab->dynamic_sections_created || htab->dynobj == nullptr) return;
  bool dynrelocs_left = false;
  for (olib_section *s = htab->dynobj->sections; s; s = s->next)
    if ((s->flags & SEC_LINKER_CREATED) && s != htab->srelplt && std::strncmp(s->name, ".rel", 4) == 0 &&
        s->size != 0)
      dynrelocs_left = true;
  if (!dynrelocs_left)
    _olib_elf_edit_dynamic_entries(
        info,
        [](elf_internal_dyn *dyn, void *) {
          switch (dyn->d_tag) {
            case elf_dt::DT_RELA: case elf_dt::DT_RELASZ: case elf_dt::DT_RELAENT:
            case elf_dt::DT_REL: case elf_dt::DT_RELSZ: case elf_dt::DT_RELENT:
              return false;
            default:
              return true;
          }
        },
        nullptr);
  if ((info->dt_flags & elf_dt::DF_TEXTREL) != 0 && !readonly_dynrelocs_left(info)) {
    info->dt_flags &= ~uint64_t(elf_dt::DF_TEXTREL);
    _olib_elf_edit_dynamic_entries(
        info,
        [](elf_internal_dyn *dyn, void *) {
          if (dyn->d_tag == elf_dt::DT_TEXTREL) return false;
          // DT_FLAGS may carry other bits: 0xc (DF_TEXTREL and DF_BIND_NOW) becomes 8 and stays,
          // while a plain 4 becomes 0 and the entry is dropped.
          if (dyn->d_tag == elf_dt::DT_FLAGS) dyn->d_un &= ~uint64_t(elf_dt::DF_TEXTREL);
          return dyn->d_tag != elf_dt::DT_FLAGS || dyn->d_un != 0;
        },
        nullptr);
  }
}

// Returns true when at least one slot was given back, which tells the caller that a dynamic
// relocation section shrank. COOKIE must belong to INPUT, since its symbol tables are used to
// resolve the relocations. COUNTED is the back end's word on whether its sizing had reserved a
// record for a relocation.
bool _olib_elf_give_back_eh_frame_slots(olib *input, elf_reloc_cookie *cookie, olib_link_info *info,
                                        uint64_t reloc_size, elf_counted_pointer_fn counted) {
  elf_link_hash_table *htab = elf_hash_table(info);
  if (!htab->dynamic_sections_created || olib_link_relocatable(info) || !olib_is_elf(input) ||
      elf_tdata(input)->object_id != htab->hash_table_id || cookie == nullptr || cookie->obj != input)
    return false;
  const uint64_t sym_size = get_elf_backend_data(input)->s->sym_size;
  const uint64_t nsyms = sym_size != 0 ? elf_tdata(input)->symtab_hdr.sh_size / sym_size : 0;
  bool changed = false;
  for (olib_section *s = input->sections; s; s = s->next) {
    if (s->info_type != SEC_INFO_TYPE_EH_FRAME || (s->flags & SEC_ALLOC) == 0 || s->reloc_count == 0 ||
        elf_links(s).sreloc == nullptr)
      continue;
    elf_internal_rela *relocs = _olib_elf_link_read_relocs(input, s, nullptr, nullptr, info->keep_memory);
    if (relocs == nullptr) continue;
    // Relocations cached on the section belong to it; a buffer read just for this call is freed at
    // the end of the round.
    const bool cached = elf_section_data_of(s)->relocs == relocs;
    for (elf_internal_rela *rel = relocs; rel < relocs + s->reloc_count; ++rel) {
      // The two highest values are marks rather than offsets: the field was removed or needs no
      // run-time relocation. A field with an ordinary offset keeps its slot.
      if (_olib_elf_section_offset(info->output, info, s, rel->r_offset) < uint64_t(-2)) continue;
      const uint64_t r_symndx = rel->r_info >> cookie->r_sym_shift;
      elf_link_hash_entry *h = nullptr;
      const elf_internal_sym *isym = nullptr;
      // The bound comes from the size of the symbol table, so an index past its end is dropped
      // before it is used on the arrays below.
      if (r_symndx >= nsyms) continue;
      if (r_symndx < cookie->locsymcount) {
        const elf_internal_sym *locsyms = elf_cookie_local_syms(cookie);
        if (locsyms == nullptr) continue;
        isym = locsyms + r_symndx;
      } else {
        if (cookie->sym_hashes == nullptr || r_symndx < cookie->extsymoff ||
            cookie->sym_hashes[r_symndx - cookie->extsymoff] == nullptr)
          continue;
        // The counts are kept on the entry that indirect and warning symbols lead to. With
        // extsymoff 10, symbol 12 is found in sym_hashes[2].
        h = elf_follow_link(cookie->sym_hashes[r_symndx - cookie->extsymoff]);
      }
      // The slot starts with the common list head and the section's own relocation section.
      // COUNTED receives its address, so a back end that keeps records elsewhere can point it
      // there before give_back_slot uses it.
      elf_pointer_slot slot{elf_dyn_relocs_head(input, s, h, isym), elf_links(s).sreloc};
      if (counted(info, input, rel, h, isym, &slot) && give_back_slot(s, slot, reloc_size)) changed = true;
    }
    if (!cached) std::free(relocs);
  }
  return changed;
}
