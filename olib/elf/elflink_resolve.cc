// ELF symbol resolution: how one incoming global symbol of an ELF input
// combines with the entry the link hash table already holds.  The generic
// state table (`_olib_generic_link_add_one_symbol`) then applies the
// symbol; this step only decides what it should look like when it arrives
// there -- skipped, turned into a reference to an existing definition,
// displacing a shared object's definition -- and merges the ELF-only state
// (visibility, dynamic flags, sizes, types).
//
// The rules treat shared objects as second-class definers: a regular
// definition displaces a shared one, a shared one never overrides a regular
// one, and a weak regular definition counts as strong against a shared one.
#include <cstring>

#include "olib/elf/elflink_private.h"

namespace {

using namespace elfc;

// Text after the last "@" of a name, or null for none (or an empty one).
const char *version_text(const char *name) {
  const char *at = std::strrchr(name, '@');
  if (at == nullptr || at[1] == '\0') return nullptr;
  return at + 1;
}

bool on_undef_list(olib_link_info *info, elf_link_hash_entry *h) {
  return h->root.u.undef.next != nullptr || info->hash->undefs_tail == &h->root;
}

// Turns an entry back into an undefined one (when something still refers
// to it through the undefined list) or into a new one.
void make_undefined_or_new(olib_link_info *info, elf_link_hash_entry *h, olib *obj) {
  if (on_undef_list(info, h)) {
    h->root.type = olib_link_hash_undefined;
    h->root.u.undef.obj = obj;
  } else {
    h->root.type = olib_link_hash_new;
    h->root.u.undef.obj = nullptr;
  }
}

}  // namespace

void elf_merge_st_other(olib *obj, elf_link_hash_entry *h, const elf_internal_sym *sym, olib_section *sec,
                        bool definition, bool dynamic) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  if (auto hook = elf_hook_as<elf_merge_symbol_attribute_fn>(bed->elf_backend_merge_symbol_attribute))
    hook(h, sym, definition, dynamic);
  if (!dynamic) {
    // The most constraining visibility wins: internal, hidden, protected,
    // default.  Subtracting one puts default (0) last in unsigned order.
    unsigned symvis = elf_st_visibility(sym->st_other);
    unsigned hvis = elf_st_visibility(h->other);
    if (symvis - 1u < hvis - 1u) h->other = uint8_t((h->other & ~3u) | symvis);
  } else if (definition && elf_st_visibility(sym->st_other) != STV_DEFAULT_VIS && sec != nullptr &&
             (sec->flags & SEC_READONLY) == 0) {
    h->protected_def = 1;
  }
}

bool _olib_elf_merge_symbol(olib *obj, olib_link_info *info, const char *name, elf_internal_sym *sym,
                            olib_section **psec, uint64_t *pvalue, elf_link_hash_entry **sym_hash,
                            olib **poldobj, bool *pold_weak, unsigned *pold_alignment, bool *skip,
                            bool *override, bool *type_change_ok, bool *size_change_ok, bool *matched) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  olib_section *sec = *psec;
  const unsigned bind = st_bind(sym->st_info);
  const unsigned symtype = st_type(sym->st_info);
  const bool default_symbol = *matched;

  // 1. The entry, through the wrap list for references.
  olib_link_hash_entry *found;
  if (olib_is_und_section(sec))
    found = olib_wrapped_link_hash_lookup(obj, info, name, true, false, false);
  else
    found = olib_link_hash_lookup(info->hash, name, true, false, false);
  if (found == nullptr) return false;
  auto *hi = reinterpret_cast<elf_link_hash_entry *>(found);
  *sym_hash = hi;

  // 2. The version the entry's name carries.
  const char *new_version = nullptr;
  if (hi->versioned != unversioned) {
    const char *at = std::strrchr(hi->root.root.string, '@');
    if (at == nullptr) {
      hi->versioned = unversioned;
    } else {
      if (hi->versioned == unknown) {
        if (at != hi->root.root.string && at[-1] != '@')
          hi->versioned = versioned_hidden;
        else
          hi->versioned = versioned;
      }
      new_version = at[1] != '\0' ? at + 1 : nullptr;
    }
  }

  // 3. The entry the name stands for.
  elf_link_hash_entry *h = elf_follow_link(hi);

  // 4. Whether the versions agree.
  if (!*matched) {
    if (hi == h || h->root.type == olib_link_hash_new) {
      *matched = true;
    } else if (h->versioned != versioned_hidden && hi->versioned != versioned_hidden) {
      *matched = true;
    } else {
      const char *old_version =
          (h->versioned == versioned || h->versioned == versioned_hidden) ? version_text(h->root.root.string)
                                                                          : nullptr;
      *matched = (old_version == nullptr && new_version == nullptr) ||
                 (old_version != nullptr && new_version != nullptr && std::strcmp(old_version, new_version) == 0);
    }
  }

  // 5. What the entry holds now.
  olib *oldobj = nullptr;
  olib_section *oldsec = nullptr;
  switch (h->root.type) {
    case olib_link_hash_undefined:
    case olib_link_hash_undefweak:
      oldobj = h->root.u.undef.obj;
      break;
    case olib_link_hash_defined:
    case olib_link_hash_defweak:
      oldsec = h->root.u.def.section;
      oldobj = oldsec->owner;
      break;
    case olib_link_hash_common:
      oldsec = h->root.u.c.p->section;
      oldobj = oldsec != nullptr ? oldsec->owner : nullptr;
      if (pold_alignment != nullptr) *pold_alignment = h->root.u.c.p->alignment_power;
      break;
    default:
      break;
  }
  if (*poldobj == nullptr) *poldobj = oldobj;
  bool oldweak = h->root.type == olib_link_hash_defweak || h->root.type == olib_link_hash_undefweak;
  if (pold_weak != nullptr) *pold_weak = oldweak;

  // 6. Early references may lack a type: mark at every occurrence.
  olib_elf_link_mark_dynamic_symbol(info, h, sym);

  const bool newdyn = elf_is_dynamic_object(obj);
  // 7. What a shared object says about the name.
  if (newdyn) {
    if (olib_is_und_section(sec)) {
      if (bind != STB_WEAK) {
        h->ref_dynamic_nonweak = 1;
        hi->ref_dynamic_nonweak = 1;
      }
    } else {
      hi->dynamic_def = 1;
      if (*matched) h->dynamic_def = 1;
    }
  }

  // 8. First sight of the name.
  if (h->root.type == olib_link_hash_new) {
    h->non_elf = 0;
    return true;
  }

  // 9. A weak versioned symbol meeting itself.
  if (obj == oldobj && (bind == STB_WEAK || oldweak) && (!newdyn || !h->def_regular)) return true;

  // 10. Whether the old definer is a shared object.
  bool olddyn = false;
  if (oldobj != nullptr)
    olddyn = elf_is_dynamic_object(oldobj);
  else if (oldsec != nullptr && oldsec->symbol != nullptr)
    olddyn = (oldsec->symbol->flags & SYM_DYNAMIC) != 0;
  if (oldobj != nullptr && elf_is_plugin_object(oldobj) != elf_is_plugin_object(obj) && newdyn != olddyn) {
    h->root.non_ir_ref_dynamic = 1;
    hi->root.non_ir_ref_dynamic = 1;
  }

  // 11.
  bool newdef = !olib_is_und_section(sec) && !olib_is_com_section(sec);
  bool olddef = h->root.type != olib_link_hash_undefined && h->root.type != olib_link_hash_undefweak &&
                h->root.type != olib_link_hash_common;
  const bool newfunc = symtype != STT_NOTYPE && elf_bed_is_function_type(bed, symtype);
  const bool oldfunc = h->type != STT_NOTYPE && elf_bed_is_function_type(bed, h->type);

  // 12. Types that cannot meet.
  if (!(newfunc && oldfunc) && symtype != h->type && symtype != STT_NOTYPE && h->type != STT_NOTYPE &&
      (newdef || olib_is_com_section(sec)) && (olddef || h->root.type == olib_link_hash_common)) {
    if (newdyn && !olddyn) {
      *skip = true;
      return true;
    }
    if (hi != h && !newdyn && olddyn) {
      // Undo the indirection and dynamic state a shared object built.
      h = hi;
      elf_bed_hide_symbol(bed)(info, h, true);
      h->forced_local = 0;
      h->ref_dynamic = 0;
      h->def_dynamic = 0;
      h->dynamic_def = 0;
      make_undefined_or_new(info, h, obj);
      return true;
    }
  }

  // 13. Thread-local against ordinary.
  if (oldobj != nullptr && !elf_is_plugin_object(oldobj) && !elf_is_plugin_object(obj) && symtype != h->type &&
      (symtype == STT_TLS || h->type == STT_TLS)) {
    olib *tobj, *ntobj;
    olib_section *tsec, *ntsec;
    bool tdef, ntdef;
    if (h->type == STT_TLS) {
      tobj = oldobj, tsec = oldsec, tdef = olddef;
      ntobj = obj, ntsec = sec, ntdef = newdef;
    } else {
      tobj = obj, tsec = sec, tdef = newdef;
      ntobj = oldobj, ntsec = oldsec, ntdef = olddef;
    }
    if (tdef && ntdef)
      _olib_error_handler("%s: TLS definition in %pB section %pA mismatches non-TLS definition in %pB section %pA",
                          h->root.root.string, tobj, tsec, ntobj, ntsec);
    else if (!tdef && !ntdef)
      _olib_error_handler("%s: TLS reference in %pB mismatches non-TLS reference in %pB", h->root.root.string,
                          tobj, ntobj);
    else if (tdef)
      _olib_error_handler("%s: TLS definition in %pB section %pA mismatches non-TLS reference in %pB",
                          h->root.root.string, tobj, tsec, ntobj);
    else
      _olib_error_handler("%s: TLS reference in %pB mismatches non-TLS definition in %pB section %pA",
                          h->root.root.string, tobj, ntobj, ntsec);
    olib_set_error(olib_error_bad_value);
    return false;
  }

  // 14. A shared definition cannot satisfy a symbol that is restricted.
  if (newdyn && elf_st_visibility(h->other) != STV_DEFAULT_VIS && !olib_is_und_section(sec)) {
    *skip = true;
    h->ref_dynamic = 1;
    hi->ref_dynamic = 1;
    if (elf_st_visibility(h->other) == STV_PROTECTED_VIS) return olib_elf_link_record_dynamic_symbol(info, h);
    return true;
  }

  // 15. A restricted regular symbol removes a shared definition.
  if (!newdyn && elf_st_visibility(sym->st_other) != STV_DEFAULT_VIS && h->def_dynamic) {
    const bool protect = elf_st_visibility(sym->st_other) == STV_PROTECTED_VIS;
    if (hi->root.type == olib_link_hash_indirect) {
      if (h->ref_regular) {
        hi->root.type = h->root.type;
        hi->root.u = h->root.u;
        h->root.type = olib_link_hash_indirect;
        h->root.u.i.link = &hi->root;
        elf_bed_copy_indirect(bed)(info, hi, h);
        if (!protect) {
          elf_bed_hide_symbol(bed)(info, h, true);
          h->forced_local = 0;
          h->ref_dynamic = 0;
        } else {
          h->ref_dynamic = 1;
        }
        h->def_dynamic = 0;
        h->size = 0;
        h->type = STT_NOTYPE;
      }
      h = hi;
    }
    make_undefined_or_new(info, h, obj);
    if (!protect) {
      elf_bed_hide_symbol(bed)(info, h, true);
      h->forced_local = 0;
      h->ref_dynamic = 0;
    } else {
      h->ref_dynamic = 1;
    }
    h->def_dynamic = 0;
    h->size = 0;
    h->type = STT_NOTYPE;
    return true;
  }

  // 16. Weakness only counts between regular definitions.
  bool newweak = bind == STB_WEAK;
  if (newdef && !newdyn && (olddyn || h->root.ldscript_def)) newweak = false;
  if (olddef && newdyn) oldweak = false;

  // 17.
  if (newfunc && oldfunc) *type_change_ok = true;
  if (oldweak || newweak || (newdef && h->root.type == olib_link_hash_undefined)) *type_change_ok = true;
  if (*type_change_ok || h->root.type == olib_link_hash_undefined) *size_change_ok = true;

  // 18. Shared definitions that look like commons resolved at build time.
  bool newdyncommon = newdyn && newdef && !newweak && (sec->flags & SEC_ALLOC) != 0 &&
                      (sec->flags & SEC_LOAD) == 0 && sym->st_size != 0 && !newfunc;
  bool olddyncommon = olddyn && olddef && h->root.type == olib_link_hash_defined && h->def_dynamic &&
                      (oldsec->flags & SEC_ALLOC) != 0 && (oldsec->flags & SEC_LOAD) == 0 && h->size != 0 &&
                      !oldfunc;

  // 19. The back end's veto.
  if (auto hook = elf_hook_as<elf_merge_symbol_fn>(bed->merge_symbol)) {
    if (!hook(h, sym, psec, newdef, olddef, oldobj, oldsec)) return false;
    sec = *psec;
  }

  // 20. Two strong regular definitions.  A bare name this object defines
  // where its default version "S@@V", which the name already stands for,
  // is defined is that definition under a second name.
  if (olddef && !olddyn && !oldweak && newdef && !newdyn && !newweak && !default_symbol && h->def_regular &&
      hi != h && oldsec == sec && h->root.u.def.value == *pvalue) {
    *skip = true;
    return true;
  }
  if (olddef && !olddyn && !oldweak && newdef && !newdyn && !newweak && !default_symbol && h->def_regular &&
      !(elf_is_plugin_object(oldobj) && !elf_is_plugin_object(obj))) {
    info->callbacks->multiple_definition(info, &h->root, obj, sec, *pvalue);
    *skip = true;
    return true;
  }

  // 21.
  if (olddyncommon && newdyncommon && sym->st_size != h->size) {
    info->callbacks->multiple_common(info, &h->root, obj, olib_link_hash_common, sym->st_size);
    if (sym->st_size > h->size) h->size = sym->st_size;
    *size_change_ok = true;
  }

  // 22. A shared definition meets an existing one: it becomes a reference.
  if (newdyn && newdef &&
      (olddef || (h->root.type == olib_link_hash_common && (newweak || newfunc)))) {
    *override = true;
    newdef = false;
    newdyncommon = false;
    *psec = sec = olib_und_section_ptr;
    *size_change_ok = true;
    if (h->root.type == olib_link_hash_common) *type_change_ok = true;
  }

  // 23. A common-looking shared definition meets a common.
  if (newdyncommon && h->root.type == olib_link_hash_common) {
    *override = true;
    newdef = false;
    newdyncommon = false;
    *pvalue = sym->st_size;
    *psec = sec = elf_bed_common_section(bed)(oldsec);
    *size_change_ok = true;
  }

  // 24. A weak definition never replaces a definition.
  if (newdef && olddef && newweak) {
    if (!(elf_is_plugin_object(oldobj) && !elf_is_plugin_object(obj))) {
      *skip = true;
      newdef = false;
    }
    elf_merge_st_other(obj, h, sym, sec, newdef, newdyn);
    unsigned vis = elf_st_visibility(h->other);
    if (h->dynindx != -1 && (vis == STV_INTERNAL_VIS || vis == STV_HIDDEN_VIS))
      elf_bed_hide_symbol(bed)(info, h, true);
  }

  elf_link_hash_entry *flip = nullptr;
  auto flip_or_clear = [&] {
    if (hi->root.type == olib_link_hash_indirect)
      flip = hi;
    else
      h->verinfo.verdef = nullptr;
  };

  // 25. A regular definition displaces a shared one.
  if (!newdyn && (newdef || (olib_is_com_section(sec) && (oldweak || oldfunc))) && olddyn && olddef &&
      h->def_dynamic) {
    olib *owner = h->root.u.def.section->owner;
    h->root.type = olib_link_hash_undefined;
    h->root.u.undef.obj = owner;
    *size_change_ok = true;
    olddef = false;
    olddyncommon = false;
    if (olib_is_com_section(sec)) {
      if (oldfunc) {
        h->def_dynamic = 0;
        h->type = STT_NOTYPE;
      }
      *type_change_ok = true;
    }
    flip_or_clear();
  }

  // 26. A regular common meets a common-looking shared definition.
  if (!newdyn && olib_is_com_section(sec) && olddyncommon) {
    info->callbacks->multiple_common(info, &h->root, obj, olib_link_hash_common, sym->st_size);
    if (h->size > *pvalue) *pvalue = h->size;
    olib_section *dsec = h->root.u.def.section;
    if (pold_alignment == nullptr)
      OLIB_ASSERT(pold_alignment != nullptr);
    else
      *pold_alignment = dsec->alignment_power;
    olddef = false;
    olddyncommon = false;
    h->root.type = olib_link_hash_undefined;
    h->root.u.undef.obj = dsec->owner;
    *size_change_ok = true;
    *type_change_ok = true;
    flip_or_clear();
  }

  // 27. The versioned shared definition met a regular definition of the
  // bare name: the full name now stands for the bare one.
  if (flip != nullptr) {
    flip->root.type = h->root.type;
    flip->root.u.undef.obj = h->root.u.undef.obj;
    h->root.type = olib_link_hash_indirect;
    h->root.u.i.link = &flip->root;
    elf_bed_copy_indirect(bed)(info, flip, h);
    if (h->def_dynamic) {
      h->def_dynamic = 0;
      flip->ref_dynamic = 1;
    }
  }
  return true;
}
