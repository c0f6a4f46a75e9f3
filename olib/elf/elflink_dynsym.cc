// Dynamic symbol records and symbol predicates: giving a symbol a .dynsym
// index and a .dynstr name, settling flags before sizing, the two questions
// the back ends ask about every relocation's symbol (is it dynamic; do its
// references stay inside the output), symbols that scripts assign, symbols
// the linker makes for its own sections, section start/stop symbols, the
// TLS segment set-up and the ELF common-symbol hooks.
#include <cstring>

#include "olib/elf/elflink_private.h"

using namespace elfc;

// An unset info->dynamic_list rule never counts here: only info->dynamic makes an unlisted symbol
// bind locally. A unique_global symbol is excluded before the other tests, so not even
// info->symbolic binds it inside the output.
bool olib_elf_symbolic_bind(const olib_link_info *info, const elf_link_hash_entry *h) {
  return !h->unique_global && (info->symbolic || h->start_stop || (info->dynamic && !h->dynamic));
}

namespace {

// True when references bind inside the output whatever the symbol's
// visibility: executables, and -Bsymbolic / start-stop / dynamic-list rules.
bool binding_local(const olib_link_info *info, const elf_link_hash_entry *h, bool include_executable) {
  // Callers that pass false want just the symbolic rules; _olib_elf_fix_symbol_flags does so
  // because it tests the output kind itself.
  if (include_executable && olib_link_executable(info)) return true;
  return olib_elf_symbolic_bind(info, h);
}

bool defined_p(const elf_link_hash_entry *h) {
  return h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak;
}

// A common that the linker allocated: defined, but by neither kind of object.
bool common_turned_def(const elf_link_hash_entry *h) {
  // Such a symbol has def_regular clear although the output holds its storage, so both predicates
  // below must test for it before reading a clear def_regular as "defined elsewhere".
  return h->root.type == olib_link_hash_defined && !h->def_regular && !h->def_dynamic;
}

// Weak aliases form a ring through u.alias in which the strong definition is the member with
// is_weakalias clear. The walk ends only if the ring has such a member.
elf_link_hash_entry *strong_definition(elf_link_hash_entry *h) {
  while (h->is_weakalias) h = h->u.alias;
  return h;
}

const elf_backend_data *dynobj_bed(olib_link_info *info) {
  // dynobj may still be unset when no input has needed dynamic sections; the output's back end
  // then answers instead.
  olib *dynobj = elf_hash_table(info)->dynobj;
  return get_elf_backend_data(dynobj != nullptr ? dynobj : info->output);
}

}  // namespace

// Idempotent: a symbol that has an index keeps it, so callers may ask repeatedly. True does not
// mean that an index was given, because a hidden or internal definition is forced local and
// normally returns true with dynindx still -1.
bool olib_elf_link_record_dynamic_symbol(olib_link_info *info, elf_link_hash_entry *h) {
  if (h->dynindx != -1) return true;
  elf_link_hash_table *htab = elf_hash_table(info);
  unsigned vis = elf_st_visibility(h->other);
  // Undefined references are let through whatever their visibility, since there is no definition
  // here to make local.
  if ((vis == STV_INTERNAL_VIS || vis == STV_HIDDEN_VIS) && h->root.type != olib_link_hash_undefined &&
      h->root.type != olib_link_hash_undefweak) {
    h->forced_local = 1;
    if (!htab->is_relocatable_executable) return true;
  }
  // dynindx is a signed 32-bit field with -1 meaning "none", so a count above INT32_MAX would wrap
  // into negative values. INT32_MAX itself is still accepted as an index.
  if (htab->dynsymcount > uint64_t(INT32_MAX)) {
    olib_set_error(olib_error_file_too_big);
    return false;
  }
  h->dynindx = int32_t(htab->dynsymcount);
  ++htab->dynsymcount;
  if (htab->dynstr == nullptr) {
    htab->dynstr = _olib_elf_strtab_init();
    if (htab->dynstr == nullptr) return false;
  }
  // .dynstr carries the name without its version.
  auto *name = const_cast<char *>(h->root.root.string);
  // The cut is at the first '@', so both "foo@V1" and "foo@@V1" enter .dynstr as "foo". The hash
  // table owns this string, so the '@' must be put back before anything else looks the name up.
  char *at = std::strchr(name, '@');
  size_t indx;
  if (at != nullptr) {
    *at = '\0';
    // The last argument differs from the unversioned call because the shortened string exists only
    // until the '@' is restored.
    indx = _olib_elf_strtab_add(htab->dynstr, name, true);
    *at = '@';
  } else {
    indx = _olib_elf_strtab_add(htab->dynstr, name, false);
  }
  // The failure value must be tested first: with a 64-bit size_t it also exceeds UINT32_MAX, and
  // the next test would then replace the error already set with file_too_big.
  if (indx == size_t(-1)) return false;
  if (indx > UINT32_MAX) {
    olib_set_error(olib_error_file_too_big);
    return false;
  }
  h->dynstr_index = uint32_t(indx);
  return true;
}

// Puts a local symbol of one input on the dynlocal list. Returns 1 when the symbol is recorded or
// was already there, 2 when its section is not going into the output, and 0 on failure or when the
// hash table is not an ELF one. Callers must therefore tell 2 from 1 and not just test for
// nonzero.
int olib_elf_link_record_local_dynamic_symbol(olib_link_info *info, olib *input, int64_t input_indx) {
  if (!is_elf_hash_table(info->hash)) return 0;
  elf_link_hash_table *htab = elf_hash_table(info);
  for (elf_link_local_dynamic_entry *e = htab->dynlocal; e != nullptr; e = e->next)
    if (e->input_object == input && e->input_indx == input_indx) return 1;

  // The entry lives in the input's own memory, so it lasts as long as that input. It is allocated
  // before the checks because the symbol is read straight into its isym.
  auto *entry = static_cast<elf_link_local_dynamic_entry *>(olib_alloc(input, sizeof(elf_link_local_dynamic_entry)));
  if (entry == nullptr) return 0;
  elf_internal_shdr *symtab_hdr = &elf_tdata(input)->symtab_hdr;
  if (input_indx < 0 ||
      olib_elf_get_elf_syms(input, symtab_hdr, 1, size_t(input_indx), &entry->isym, nullptr, nullptr) == nullptr) {
    olib_release(input, entry);
    return 0;
  }
  const unsigned shndx = entry->isym.st_shndx;
  // Reserved indices such as SHN_ABS and SHN_COMMON name no real section, so only ordinary ones
  // are looked up. A section whose output section is the absolute one has been discarded, and its
  // symbol is skipped rather than treated as an error.
  if (shndx != SHN_UNDEF && shndx < SHN_LORESERVE) {
    olib_section *s = olib_section_from_elf_index(input, shndx);
    if (s == nullptr || (s->output_section != nullptr && olib_is_abs_section(s->output_section))) {
      olib_release(input, entry);
      return 2;
    }
  }

  if (htab->dynstr == nullptr) {
    htab->dynstr = _olib_elf_strtab_init();
    if (htab->dynstr == nullptr) return 0;
  }
  const char *name = olib_elf_string_from_elf_section(input, symtab_hdr->sh_link, entry->isym.st_name);
  if (name == nullptr) return 0;
  const size_t dynstr_index = _olib_elf_strtab_add(htab->dynstr, name, false);
  if (dynstr_index == size_t(-1)) return 0;
  // st_name held an offset into the input's string table; from here on it is an index into dynstr,
  // so the name must be fetched before this store.
  entry->isym.st_name = unsigned(dynstr_index);
  entry->next = htab->dynlocal;
  entry->input_object = input;
  entry->input_indx = input_indx;
  // The slot is counted now, but its number is not known yet. Until one is stored here,
  // _olib_elf_link_lookup_local_dynindx returns -1 for this symbol, the same answer as for one
  // never recorded.
  entry->dynindx = -1;
  htab->dynlocal = entry;
  ++htab->dynsymcount;
  // Whatever binding the input gave the symbol, it is local in .dynsym; the type bits are kept.
  entry->isym.st_info = st_info(STB_LOCAL, st_type(entry->isym.st_info));
  return 1;
}

// A linear search keyed on the pair of input and symbol index, since the index alone is unique
// only within one input.
int64_t _olib_elf_link_lookup_local_dynindx(olib_link_info *info, olib *input, int64_t input_indx) {
  if (!is_elf_hash_table(info->hash)) return -1;
  for (elf_link_local_dynamic_entry *e = elf_hash_table(info)->dynlocal; e != nullptr; e = e->next)
    if (e->input_object == input && e->input_indx == input_indx) return e->dynindx;
  return -1;
}

// Sets h->dynamic, which exempts the symbol from the info->dynamic rule in olib_elf_symbolic_bind.
// The type is taken from h or from sym, as h may not have its type yet; sym may be null.
void olib_elf_link_mark_dynamic_symbol(olib_link_info *info, elf_link_hash_entry *h, elf_internal_sym *sym) {
  if (h->dynamic || olib_link_relocatable(info)) return;
  bool data_rule = info->dynamic_data &&
                   (h->type == STT_OBJECT || h->type == STT_COMMON ||
                    (sym != nullptr && (st_type(sym->st_info) == STT_OBJECT || st_type(sym->st_info) == STT_COMMON)));
  // The list is matched here only for non_elf symbols, which is why
  // olib_elf_record_link_assignment calls this before it clears that flag.
  bool list_rule = info->dynamic_list != nullptr && h->non_elf &&
                   info->dynamic_list->match(&info->dynamic_list->head, nullptr, h->root.root.string) != nullptr;
  if (data_rule || list_rule) {
    h->dynamic = 1;
    h->root.non_ir_ref_dynamic = 1;
  }
}

// Brings def_regular, ref_regular and the forced-local state into line with what the inputs turned
// out to hold. The order matters: definition flags are settled first, then hiding is decided from
// them, and weak aliases come last. On a false return eif->failed may not be set yet;
// fix_flags_step sets it.
bool _olib_elf_fix_symbol_flags(elf_link_hash_entry *h, elf_info_failed *eif) {
  olib_link_info *info = eif->info;
  const elf_backend_data *bed = dynobj_bed(info);
  if (h->non_elf) {
    while (h->root.type == olib_link_hash_indirect) h = reinterpret_cast<elf_link_hash_entry *>(h->root.u.i.link);
    // A non_elf symbol was first seen outside an ELF file, so no ELF reader set its flags. If
    // undefined, or defined by an ELF file, the non-ELF side must have referenced it; otherwise
    // the non-ELF side defined it.
    if (!defined_p(h)) {
      h->ref_regular = 1;
      h->ref_regular_nonweak = 1;
    } else {
      olib *owner = h->root.u.def.section->owner;
      if (owner != nullptr && owner->target->flavour == olib_target_elf_flavour) {
        h->ref_regular = 1;
        h->ref_regular_nonweak = 1;
      } else {
        h->def_regular = 1;
      }
    }
    // The dynamic flags could have been set without an index being given, so a symbol that a
    // shared object defines or references gets one here.
    if (h->dynindx == -1 && (h->def_dynamic || h->ref_dynamic) && !olib_elf_link_record_dynamic_symbol(info, h)) {
      eif->failed = true;
      return false;
    }
  } else if (defined_p(h) && !h->def_regular) {
    olib_section *sec = h->root.u.def.section;
    if ((sec->owner != nullptr && sec->owner->target->flavour != olib_target_elf_flavour) ||
        (sec->owner == nullptr && olib_is_abs_section(sec) && !h->def_dynamic))
      h->def_regular = 1;
  }
  if (auto fixup = elf_hook_as<elf_fixup_symbol_fn>(bed->elf_backend_fixup_symbol))
    if (!fixup(info, h)) return false;
  // A common allocated by the linker ends up defined without def_regular. Definitions owned by a
  // shared object or a plugin file are left alone, because those are not regular definitions.
  if (h->root.type == olib_link_hash_defined && !h->def_regular && h->ref_regular && !h->def_dynamic) {
    olib *owner = h->root.u.def.section->owner;
    if (owner == nullptr || (!elf_is_dynamic_object(owner) && !elf_is_plugin_object(owner))) h->def_regular = 1;
  }
  // The branches below are exclusive and the first match wins. They read def_regular, so they must
  // follow the fixes above.
  auto hide = elf_bed_hide_symbol(bed);
  unsigned vis = elf_st_visibility(h->other);
  if (h->root.type == olib_link_hash_undefined && h->indx == -3) {
    hide(info, h, true);
  } else if (h->root.type == olib_link_hash_undefweak && vis != STV_DEFAULT_VIS && !olib_link_relocatable(info)) {
    // (A relocatable output keeps the reference for the final link.)
    hide(info, h, true);
  } else if (olib_link_executable(info) && h->versioned == versioned_hidden && !info->export_dynamic &&
             !h->dynamic && !h->ref_dynamic && h->def_regular) {
    hide(info, h, true);
  } else if (h->needs_plt && olib_link_pic(info) && is_elf_hash_table(info->hash) &&
             (binding_local(info, h, false) || vis != STV_DEFAULT_VIS) && h->def_regular) {
    hide(info, h, vis == STV_INTERNAL_VIS || vis == STV_HIDDEN_VIS);
  }
  if (h->is_weakalias) {
    elf_link_hash_entry *def = strong_definition(h);
    // When the strong symbol is not a plain definition from a shared object, the aliases no longer
    // have to share its fate, so the whole ring is dissolved. The null test also ends the walk if
    // the ring is not closed.
    if (def->def_regular || def->root.type != olib_link_hash_defined) {
      elf_link_hash_entry *p = def;
      do {
        p->is_weakalias = 0;
        p = p->u.alias;
      } while (p != nullptr && p != def);
    } else {
      elf_link_hash_entry *alias = elf_follow_link(h);
      OLIB_ASSERT(defined_p(alias));
      OLIB_ASSERT(def->def_dynamic);
      // What was learnt about references to the alias is carried over to the strong definition, so
      // that both are handled alike later.
      elf_bed_copy_indirect(bed)(info, def, alias);
    }
  }
  return true;
}

// Answers whether the symbol must be resolved by the dynamic linker. Without a dynamic index, or
// when forced local, it cannot be. A symbol not defined in the output is dynamic even in an
// executable; only for one defined here do the binding rules decide.
bool _olib_elf_dynamic_symbol_p(elf_link_hash_entry *h, olib_link_info *info, bool not_local_protected) {
  if (h == nullptr) return false;
  h = elf_follow_link(h);
  if (h->dynindx == -1 || h->forced_local) return false;
  bool local = binding_local(info, h, true);
  switch (elf_st_visibility(h->other)) {
    case STV_INTERNAL_VIS:
    case STV_HIDDEN_VIS:
      return false;
    case STV_PROTECTED_VIS:
      if (!is_elf_hash_table(info->hash)) return false;
      // A protected symbol binds locally, except that a caller may ask for functions to be left
      // open, because function pointers must compare equal across modules.
      if (!not_local_protected || !elf_bed_is_function_type(dynobj_bed(info), h->type)) local = true;
      break;
    default:
      break;
  }
  if (!h->def_regular && !common_turned_def(h)) return true;
  return !local;
}

// Not the plain negation of _olib_elf_dynamic_symbol_p: an undefined symbol without a dynamic
// index is neither dynamic there nor local here. A null h stands for a local symbol and gives
// true.
bool _olib_elf_symbol_refs_local_p(elf_link_hash_entry *h, olib_link_info *info, bool local_protected) {
  if (h == nullptr) return true;
  unsigned vis = elf_st_visibility(h->other);
  if (vis == STV_HIDDEN_VIS || vis == STV_INTERNAL_VIS || h->forced_local) return true;
  if (!common_turned_def(h) && !h->def_regular) return false;
  if (h->dynindx == -1) return true;
  if (binding_local(info, h, true)) return true;
  if (vis == STV_DEFAULT_VIS) return false;
  if (!is_elf_hash_table(info->hash)) return true;
  const elf_backend_data *bed = dynobj_bed(info);
  // Only protected symbols get this far. A negative extern_protected_data means the back end's
  // default applies. Data that other modules may not copy stays local; for functions and copyable
  // data the caller's local_protected decides.
  if ((info->extern_protected_data == 0 ||
       (info->extern_protected_data < 0 && !bed_flag(bed, elf_bed_flag::extern_protected_data))) &&
      !elf_bed_is_function_type(bed, h->type))
    return true;
  return local_protected;
}

// Prepares the hash entry for a symbol that a script assigns; the value itself is not set here.
// With provide the lookup creates nothing, so an unknown name yields null and true: there is
// nothing to provide. Without it, null means that creation failed.
bool olib_elf_record_link_assignment(olib *output_obj, olib_link_info *info, const char *name, bool provide,
                                     bool hidden) {
  if (!is_elf_hash_table(info->hash)) return true;
  elf_link_hash_table *htab = elf_hash_table(info);
  elf_link_hash_entry *h = elf_link_hash_lookup(htab, name, !provide, true, false);
  if (h == nullptr) return provide;
  if (h->root.type == olib_link_hash_warning) h = reinterpret_cast<elf_link_hash_entry *>(h->root.u.i.link);

  if (h->versioned == unknown) {
    const char *at = std::strrchr(name, '@');
    // A single '@' marks a hidden version and a double one the default: in "foo@V1" the character
    // before the last '@' is 'o', giving versioned_hidden, while in "foo@@V1" it is '@', giving
    // versioned.
    if (at != nullptr) h->versioned = (at != name && at[-1] != '@') ? versioned_hidden : versioned;
  }
  if (h->non_elf) {
    olib_elf_link_mark_dynamic_symbol(info, h, nullptr);
    h->non_elf = 0;
  }
  switch (h->root.type) {
    case olib_link_hash_defined:
    case olib_link_hash_defweak:
    case olib_link_hash_common:
    case olib_link_hash_new:
      break;
    case olib_link_hash_undefweak:
    case olib_link_hash_undefined: {
      // Membership is worked out before the repair: an entry is on the undefs list if it has a
      // successor or is the tail. Changing the type first lets the repair drop it as no longer
      // undefined.
      bool listed = h->root.u.undef.next != nullptr || htab->root.undefs_tail == &h->root;
      h->root.type = olib_link_hash_new;
      if (listed) olib_link_repair_undef_list(&htab->root);
      break;
    }
    // The name pointed at another entry, such as a versioned symbol from a shared library. The
    // link is turned round so that the entry being assigned becomes the real one, and the flags
    // collected on the old target are copied to it.
    case olib_link_hash_indirect: {
      const elf_backend_data *bed = get_elf_backend_data(output_obj);
      elf_link_hash_entry *real = elf_follow_link(h);
      h->root.type = olib_link_hash_undefined;
      real->root.type = olib_link_hash_indirect;
      real->root.u.i.link = &h->root;
      elf_bed_copy_indirect(bed)(info, h, real);
      break;
    }
    default:
      OLIB_ASSERT(false);
      return false;
  }
  // A shared object's definition must not satisfy a provided symbol, so it is made undefined again
  // for the script's value to take effect. Both tests must run before def_regular is set below.
  if (provide && h->def_dynamic && !h->def_regular) h->root.type = olib_link_hash_undefined;
  if (h->def_dynamic && !h->def_regular) h->verinfo.verdef = nullptr;

  // Keeps the symbol from being dropped by section garbage collection, which may find no reference
  // to it.
  h->mark = 1;
  h->def_regular = 1;
  if (hidden) {
    const elf_backend_data *bed = get_elf_backend_data(output_obj);
    // Visibility is the low two bits of other, so the rest is preserved. Internal is stricter than
    // hidden and is not weakened.
    if (elf_st_visibility(h->other) != STV_INTERNAL_VIS) h->other = uint8_t((h->other & ~3u) | STV_HIDDEN_VIS);
    elf_bed_hide_symbol(bed)(info, h, true);
  }
  unsigned vis = elf_st_visibility(h->other);
  if (!olib_link_relocatable(info) && h->dynindx != -1 && (vis == STV_HIDDEN_VIS || vis == STV_INTERNAL_VIS))
    h->forced_local = 1;
  if ((h->def_dynamic || h->ref_dynamic || olib_link_dll(info) || htab->is_relocatable_executable) &&
      !h->forced_local && h->dynindx == -1) {
    if (!olib_elf_link_record_dynamic_symbol(info, h)) return false;
    // An exported weak alias needs its strong definition in .dynsym too, so that both names can be
    // tied to the same address at run time.
    if (h->is_weakalias) {
      elf_link_hash_entry *def = strong_definition(h);
      if (def->dynindx == -1 && !olib_elf_link_record_dynamic_symbol(info, def)) return false;
    }
  }
  return true;
}

// Defines name at offset 0 of sec as a hidden, forced-local object symbol, replacing whatever
// entry the name had. Returns null if the symbol cannot be added.
elf_link_hash_entry *_olib_elf_define_linkage_sym(olib *obj, olib_link_info *info, olib_section *sec,
                                                  const char *name) {
  elf_link_hash_table *htab = elf_hash_table(info);
  elf_link_hash_entry *h = elf_link_hash_lookup(htab, name, false, false, false);
  // Resetting the old entry to new lets the add below define it without reporting a clash with an
  // earlier definition.
  if (h != nullptr) h->root.type = olib_link_hash_new;
  olib_link_hash_entry *entry = h != nullptr ? &h->root : nullptr;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  if (!_olib_generic_link_add_one_symbol(info, obj, name, SYM_GLOBAL, sec, 0, nullptr, false,
                                         bed_flag(bed, elf_bed_flag::collect), &entry))
    return nullptr;
  if (entry == nullptr) {
    OLIB_ASSERT(entry != nullptr);
    return nullptr;
  }
  h = reinterpret_cast<elf_link_hash_entry *>(entry);
  h->def_regular = 1;
  h->non_elf = 0;
  h->root.linker_def = 1;
  h->type = STT_OBJECT;
  if (elf_st_visibility(h->other) != STV_INTERNAL_VIS) h->other = uint8_t((h->other & ~3u) | STV_HIDDEN_VIS);
  elf_bed_hide_symbol(bed)(info, h, true);
  return h;
}

// Returns null, leaving the symbol untouched, when nothing refers to it or a regular object
// already defines it. Commons are left out because they become definitions later.
olib_link_hash_entry *olib_elf_define_start_stop(olib_link_info *info, const char *name, olib_section *sec) {
  elf_link_hash_table *htab = elf_hash_table(info);
  elf_link_hash_entry *h = elf_link_hash_lookup(htab, name, false, false, true);
  if (h == nullptr) return nullptr;
  bool wanted = h->root.type == olib_link_hash_undefined || h->root.type == olib_link_hash_undefweak ||
                ((h->ref_regular || h->def_dynamic) && !h->def_regular && h->root.type != olib_link_hash_common);
  if (!wanted) return nullptr;
  // Must be saved before def_dynamic is cleared below, or a symbol known only from a shared
  // object's definition would lose its place in .dynsym.
  bool was_dynamic = h->ref_dynamic || h->def_dynamic;
  h->root.type = olib_link_hash_defined;
  h->root.u.def.section = sec;
  h->root.u.def.value = 0;
  h->def_regular = 1;
  h->def_dynamic = 0;
  h->start_stop = 1;
  h->u2.start_stop_section = sec;
  h->verinfo.verdef = nullptr;
  const elf_backend_data *bed = get_elf_backend_data(info->output);
  if (name[0] == '.') {
    elf_bed_hide_symbol(bed)(info, h, true);
  } else {
    // The configured visibility replaces only the default one, so a visibility asked for by an
    // input is kept.
    if (elf_st_visibility(h->other) == STV_DEFAULT_VIS)
      h->other = uint8_t((h->other & ~3u) | (info->start_stop_visibility & 3));
    // A hidden or internal definition stays out of .dynsym, also when its
    // reference gave it a dynamic index while the inputs were read.
    const unsigned vis = elf_st_visibility(h->other);
    if (vis == STV_HIDDEN_VIS || vis == STV_INTERNAL_VIS)
      elf_bed_hide_symbol(bed)(info, h, true);
    else if (was_dynamic)
      (void)olib_elf_link_record_dynamic_symbol(info, h);
  }
  return &h->root;
}

void _olib_elf_copy_link_hash_symbol_type(olib *obj, olib_link_hash_entry *hdest, olib_link_hash_entry *hsrc) {
  auto *dest = reinterpret_cast<elf_link_hash_entry *>(hdest);
  auto *src = reinterpret_cast<elf_link_hash_entry *>(hsrc);
  dest->type = src->type;
  dest->target_internal = src->target_internal;
  // The visibility goes through the usual merge by way of a temporary symbol that carries only
  // st_other, instead of overwriting what dest already has.
  elf_internal_sym sym{};
  sym.st_other = src->other;
  elf_merge_st_other(obj, dest, &sym, nullptr, true, false);
}

// Finds the first thread-local output section and gives it the largest alignment in the run that
// follows, so that the TLS segment starts suitably aligned. With powers 3, 5 and 4 the first
// section gets 5, that is 32 bytes. The run ends at the first section that is not thread-local.
// Without any, tls_sec becomes null.
olib_section *_olib_elf_tls_setup(olib *output_obj, olib_link_info *info) {
  olib_section *first = nullptr;
  for (olib_section *s = output_obj->sections; s != nullptr; s = s->next)
    if ((s->flags & SEC_THREAD_LOCAL) != 0) {
      first = s;
      break;
    }
  if (first != nullptr) {
    unsigned align = first->alignment_power;
    for (olib_section *s = first->next; s != nullptr && (s->flags & SEC_THREAD_LOCAL) != 0; s = s->next)
      if (s->alignment_power > align) align = s->alignment_power;
    first->alignment_power = align;
  }
  if (is_elf_hash_table(info->hash)) elf_hash_table(info)->tls_sec = first;
  return first;
}

bool _olib_elf_common_definition(elf_internal_sym *sym) { return sym->st_shndx == SHN_COMMON; }
unsigned _olib_elf_common_section_index(olib_section *) { return SHN_COMMON; }
olib_section *_olib_elf_common_section(olib_section *) { return olib_com_section_ptr; }

// Flag fixing over the whole table, as sizing runs it before the sections
// are laid out.
static bool fix_flags_step(olib_link_hash_entry *entry, void *data) {
  auto *eif = static_cast<elf_info_failed *>(data);
  if (!_olib_elf_fix_symbol_flags(reinterpret_cast<elf_link_hash_entry *>(entry), eif)) {
    eif->failed = true;
    // Returning false stops the traversal, so the first failing symbol ends the pass.
    return false;
  }
  return true;
}

// The result comes from eif.failed, since the traversal itself reports nothing back here.
bool elf_link_fix_all_symbol_flags(olib_link_info *info) {
  elf_info_failed eif{info, false};
  // Without a shared input no symbol is defined or referenced dynamically,
  // so fixing one symbol's flags records no dynamic symbol and changes no
  // other entry: the walk may take the table's quickest order.
  bool shared_input = false;
  for (olib *in = info->inputs; in != nullptr && !shared_input; in = in->link_next)
    shared_input = (in->flags & OLIB_DYNAMIC) != 0;
  if (shared_input)
    olib_link_hash_traverse(info->hash, fix_flags_step, &eif);
  else
    olib_link_hash_traverse_unordered(info->hash, fix_flags_step, &eif);
  return !eif.failed;
}
