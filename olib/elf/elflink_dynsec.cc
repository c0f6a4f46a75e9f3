// The pieces of a dynamic output that every back end shares: the PLT, copy
// and per-section dynamic relocation sections, entries appended to
// .dynamic while sizing (each one grows the section by one record, so the
// order in the file is the order of the calls), the tags every back end
// adds, copy relocations placed in the dynamic bss, DT_NEEDED of shared
// inputs, and the appenders with which back ends write dynamic relocations.
#include <cstdint>
#include <cstring>

#include "olib/elf/elflink_private.h"

using namespace elfc;
using namespace elf_dt;

namespace {

// ALIGN is an exponent, not a byte count: 3 asks for 8-byte alignment. A failed creation comes
// back as null, so callers need a single test.
olib_section *make_section(olib *obj, const char *name, uint32_t flags, unsigned align) {
  olib_section *s = olib_make_section_anyway_with_flags(obj, name, flags);
  if (s != nullptr) s->alignment_power = align;
  return s;
}

// ".rela" or ".rel" followed by NAME, in OBJ's pool.
const char *dynamic_reloc_section_name(olib *obj, const char *name, bool is_rela) {
  // A null NAME gives null just as a failed allocation does, so the callers' one test covers both.
  if (name == nullptr) return nullptr;
  const char *prefix = is_rela ? ".rela" : ".rel";
  // The extra byte is the terminator: ".rela" and ".data" need 5 + 5 + 1 = 11 bytes.
  size_t len = std::strlen(prefix) + std::strlen(name) + 1;
  auto *out = static_cast<char *>(olib_alloc(obj, len));
  if (out == nullptr) return nullptr;
  std::strcpy(out, prefix);
  std::strcat(out, name);
  return out;
}

// Callback for the symbol walk in _olib_elf_add_dynamic_tags. One relocation that lands in a
// read-only output section is enough to set DF_TEXTREL, so it returns false on the first hit to
// end the walk. The messages therefore name one symbol, not a full list.
bool maybe_set_textrel(olib_link_hash_entry *bh, void *data) {
  auto *info = static_cast<olib_link_info *>(data);
  auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
  if (h->root.type == olib_link_hash_indirect) return true;
  olib_section *sec = _olib_elf_readonly_dynrelocs(h);
  if (sec == nullptr) return true;
  info->dt_flags |= DF_TEXTREL;
  info->callbacks->minfo("%pB: dynamic relocation against `%pT' in read-only section `%pA'\n", sec->owner,
                         h->root.root.string, sec);
  if (info->textrel_check != textrel_check_none)
    info->callbacks->einfo("%P: %pB: warning: relocation against `%s' in read-only section `%pA'\n", sec->owner,
                           h->root.root.string, sec);
  return false;
}

}  // namespace

// Makes the sections and records them in the hash table, where the sizing code and the back ends
// look for them. A failure returns false at once and leaves the sections made so far in place.
bool _olib_elf_create_dynamic_sections(olib *obj, olib_link_info *info) {
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = get_elf_backend_data(obj);
  const uint32_t df = bed->dynamic_sec_flags;
  const unsigned fa = bed->s->file_align_log2;
  const bool rela = bed_flag(bed, elf_bed_flag::rela_plts_and_copies_p);

  uint32_t pltflags = df;
  if (bed_flag(bed, elf_bed_flag::plt_not_loaded)) {
    pltflags &= ~(SEC_CODE | SEC_LOAD | SEC_HAS_CONTENTS);
  } else {
    pltflags |= SEC_ALLOC | SEC_LOAD | SEC_CODE;
    if (bed_flag(bed, elf_bed_flag::plt_readonly)) pltflags |= SEC_READONLY;
  }
  // The alignment exponent sits in four bits of the back end's flags: a field of 4 gives a 16-byte
  // aligned PLT, and 15 is the largest exponent it can hold.
  olib_section *s = make_section(obj, ".plt", pltflags, (bed->flags >> elf_bed_flag::plt_alignment_shift) & 0xf);
  if (s == nullptr) return false;
  htab->splt = s;
  if (bed_flag(bed, elf_bed_flag::want_plt_sym)) {
    htab->hplt = _olib_elf_define_linkage_sym(obj, info, s, "_PROCEDURE_LINKAGE_TABLE_");
    if (htab->hplt == nullptr) return false;
  }
  s = make_section(obj, rela ? ".rela.plt" : ".rel.plt", df | SEC_READONLY, fa);
  if (s == nullptr) return false;
  htab->srelplt = s;
  if (!_olib_elf_create_got_section(obj, info)) return false;
  if (bed_flag(bed, elf_bed_flag::want_dynbss)) {
    // Without SEC_LOAD and SEC_HAS_CONTENTS the section reserves memory but no file bytes. It
    // starts at alignment 0, which _olib_elf_adjust_dynamic_copy raises as variables are placed in
    // it.
    s = make_section(obj, ".dynbss", SEC_ALLOC | SEC_LINKER_CREATED, 0);
    if (s == nullptr) return false;
    htab->sdynbss = s;
    if (bed_flag(bed, elf_bed_flag::want_dynrelro)) {
      s = make_section(obj, ".data.rel.ro", df, 0);
      if (s == nullptr) return false;
      htab->sdynrelro = s;
    }
    // Copy relocations belong to executables, so in other links srelbss and sreldynrelro are not
    // set here even though sdynbss is.
    if (olib_link_executable(info)) {
      s = make_section(obj, rela ? ".rela.bss" : ".rel.bss", df | SEC_READONLY, fa);
      if (s == nullptr) return false;
      htab->srelbss = s;
      if (bed_flag(bed, elf_bed_flag::want_dynrelro)) {
        s = make_section(obj, rela ? ".rela.data.rel.ro" : ".rel.data.rel.ro", df | SEC_READONLY, fa);
        if (s == nullptr) return false;
        htab->sreldynrelro = s;
      }
    }
  }
  return true;
}

// Finds or makes the dynamic relocation section for SEC and caches it on SEC. The search in DYNOBJ
// goes by name, so the .data sections of two inputs share one .rela.data. ALIGNMENT counts only
// for the call that creates the section; a later call with another value does not change it.
olib_section *_olib_elf_make_dynamic_reloc_section(olib_section *sec, olib *dynobj, unsigned alignment, olib *obj,
                                                   bool is_rela) {
  elf_section_data *esd = elf_section_data_of(sec);
  if (elf_links(esd).sreloc != nullptr) return elf_links(esd).sreloc;
  const char *name = dynamic_reloc_section_name(obj, sec->name, is_rela);
  if (name == nullptr) return nullptr;
  olib_section *reloc = olib_get_linker_section(dynobj, name);
  if (reloc == nullptr) {
    uint32_t flags = SEC_HAS_CONTENTS | SEC_READONLY | SEC_IN_MEMORY | SEC_LINKER_CREATED;
    // The loader does not need relocations against a section that takes no memory, so theirs stay
    // out of the loaded image as well.
    if ((sec->flags & SEC_ALLOC) != 0) flags |= SEC_ALLOC | SEC_LOAD;
    reloc = olib_make_section_anyway_with_flags(dynobj, name, flags);
    if (reloc == nullptr) return nullptr;
    elf_section_data_of(reloc)->this_hdr.sh_type = is_rela ? SHT_RELA : SHT_REL;
    reloc->alignment_power = alignment;
  }
  if (!elf_links_set(sec, &elf_section_links::sreloc, reloc)) return nullptr;
  return reloc;
}

// Lookup without creation, the counterpart of _olib_elf_make_dynamic_reloc_section. A section that
// does not exist yields null; null reads as "not cached", so a later call searches again.
olib_section *_olib_elf_get_dynamic_reloc_section(olib *obj, olib_section *sec, bool is_rela) {
  elf_section_data *esd = elf_section_data_of(sec);
  if (elf_links(esd).sreloc != nullptr) return elf_links(esd).sreloc;
  const char *name = dynamic_reloc_section_name(obj, sec->name, is_rela);
  if (name == nullptr) return nullptr;
  olib_section *reloc = olib_get_linker_section(obj, name);
  if (!elf_links_set(sec, &elf_section_links::sreloc, reloc)) return nullptr;
  return reloc;
}

// Tests the flags of the output section, where the relocation will be applied, but returns the
// input section so that messages can name it. Counts are not looked at: a node left in the list
// with count zero would still be reported, which is why give_back_slot unlinks emptied nodes.
olib_section *_olib_elf_readonly_dynrelocs(elf_link_hash_entry *h) {
  for (elf_dyn_relocs *p = h->dyn_relocs; p != nullptr; p = p->next) {
    olib_section *out = p->sec != nullptr ? p->sec->output_section : nullptr;
    if (out != nullptr && (out->flags & SEC_READONLY) != 0) return p->sec;
  }
  return nullptr;
}

// Appends COUNT equal entries to .dynamic. The hash table must be an ELF one and .dynamic must
// already exist in dynobj, otherwise the call fails. The contents pointer and size change only
// after the allocation succeeded, so a failure leaves the table as it was.
bool _olib_elf_add_dynamic_entry(olib_link_info *info, uint64_t tag, uint64_t val, uint64_t count) {
  if (!is_elf_hash_table(info->hash)) return false;
  elf_link_hash_table *htab = elf_hash_table(info);
  if (tag == DT_RELA || tag == DT_REL) htab->dynamic_relocs = true;
  olib *dynobj = htab->dynobj;
  olib_section *s = dynobj != nullptr ? olib_get_linker_section(dynobj, ".dynamic") : nullptr;
  if (s == nullptr) {
    OLIB_ASSERT(s != nullptr);
    return false;
  }
  const elf_backend_data *bed = get_elf_backend_data(dynobj);
  const uint64_t entsize = bed->s->dyn_size;
  // The copies come in one step: each step copies the table so far, and a
  // run of spare tags one by one would cost the square of their number.
  if (count > (UINT64_MAX - s->size) / entsize) {
    olib_set_error(olib_error_no_memory);
    return false;
  }
  // With 16-byte entries, a table of 320 bytes and COUNT 2 give 352 bytes: the old 320 are copied
  // and the new entries go to offsets 320 and 336. Pointers into the old contents are stale
  // afterwards.
  auto *grown = static_cast<uint8_t *>(olib_alloc(dynobj, s->size + count * entsize));
  if (grown == nullptr) return false;
  if (s->size != 0) std::memcpy(grown, s->contents, s->size);
  elf_internal_dyn dyn{tag, val};
  for (uint64_t i = 0; i < count; i++) bed->s->swap_dyn_out(dynobj, &dyn, grown + s->size + i * entsize);
  s->contents = grown;
  s->size += count * entsize;
  s->flags |= SEC_IN_MEMORY;
  return true;
}

// Counts one dynamic relocation of SEC in the list at HEAD. Only the first node is compared, which
// suffices while a section's relocations are scanned together; returning to an earlier section
// adds a second node, and the counts still add up. pc_count is a subset of count, so count minus
// pc_count is the number of absolute ones.
bool _olib_elf_count_dyn_reloc(elf_dyn_relocs **head, olib *owner, olib_section *sec, bool pc_relative) {
  if (head == nullptr) return false;  // no memory for the section's list
  elf_dyn_relocs *p = *head;
  if (p == nullptr || p->sec != sec) {
    p = static_cast<elf_dyn_relocs *>(olib_zalloc(owner, sizeof(elf_dyn_relocs)));
    if (p == nullptr) return false;
    p->next = *head;
    *head = p;
    p->sec = sec;
  }
  p->count++;
  if (pc_relative) p->pc_count++;
  return true;
}

bool _olib_elf_define_tls_module_base(olib *output, olib_link_info *info) {
  if (olib_link_relocatable(info)) return true;
  olib_section *tls = elf_hash_table(info)->tls_sec;
  if (tls == nullptr) return true;
  // The lookup does not create the symbol, so a link in which nothing mentions it gets no
  // definition.
  if (elf_link_hash_lookup(elf_hash_table(info), "_TLS_MODULE_BASE_", false, false, false) == nullptr) return true;
  olib_link_hash_entry *bh = nullptr;
  if (!_olib_generic_link_add_one_symbol(info, output, "_TLS_MODULE_BASE_", SYM_LOCAL, tls, 0, nullptr, false,
                                         false, &bh))
    return false;
  auto *defined = reinterpret_cast<elf_link_hash_entry *>(bh);
  defined->type = STT_TLS;
  defined->def_regular = 1;
  defined->other = uint8_t((defined->other & ~3u) | 2);  // hidden
  const elf_backend_data *bed = get_elf_backend_data(output);
  if (bed->elf_backend_hide_symbol)
    elf_hook_as<elf_hide_symbol_fn>(bed->elf_backend_hide_symbol)(info, defined, true);
  else
    _olib_elf_link_hash_hide_symbol(info, defined, true);
  return true;
}

// Adds the tags that follow from what the back end has sized, so it has to run after the PLT and
// relocation sections have their sizes. Entries given 0 here hold a place for addresses and sizes
// not known yet; DT_PLTREL and the entry sizes are final already.
bool _olib_elf_add_dynamic_tags(olib *output, olib_link_info *info, bool need_dynamic_reloc) {
  elf_link_hash_table *htab = elf_hash_table(info);
  if (!htab->dynamic_sections_created) return true;
  const elf_backend_data *bed = get_elf_backend_data(output);
  auto add = [&](uint64_t tag, uint64_t val) { return _olib_elf_add_dynamic_entry(info, tag, val); };
  if (olib_link_executable(info) && !add(DT_DEBUG, 0)) return false;
  // The loader sets up the lazy binding of every record in DT_JMPREL (TLS
  // descriptors too, which may be the only ones) through DT_PLTGOT.
  const bool jmprel = htab->dt_jmprel_required || (htab->srelplt != nullptr && htab->srelplt->size != 0);
  if ((htab->dt_pltgot_required || jmprel || (htab->splt != nullptr && htab->splt->size != 0)) &&
      !add(DT_PLTGOT, 0))
    return false;
  const bool rela = bed_flag(bed, elf_bed_flag::rela_plts_and_copies_p);
  if (jmprel) {
    if (!add(DT_PLTRELSZ, 0) || !add(DT_PLTREL, rela ? DT_RELA : DT_REL) || !add(DT_JMPREL, 0)) return false;
  }
  if (htab->tlsdesc_plt != 0 && (!add(DT_TLSDESC_PLT, 0) || !add(DT_TLSDESC_GOT, 0))) return false;
  if (need_dynamic_reloc) {
    if (rela) {
      if (!add(DT_RELA, 0) || !add(DT_RELASZ, 0) || !add(DT_RELAENT, bed->s->rela_size)) return false;
    } else {
      if (!add(DT_REL, 0) || !add(DT_RELSZ, 0) || !add(DT_RELENT, bed->s->rel_size)) return false;
    }
    // This walk has to come before the test below, since it may set the flag that decides on
    // DT_TEXTREL. If the flag is already set, the search is skipped.
    if ((info->dt_flags & DF_TEXTREL) == 0) olib_link_hash_traverse(&htab->root, maybe_set_textrel, info);
    // (Whether to warn about indirect functions is decided on the final
    // tags: an edit of .eh_frame may still take the text relocations back.)
    if ((info->dt_flags & DF_TEXTREL) != 0 && !add(DT_TEXTREL, 0)) return false;
  }
  return true;
}

// Gives a weak alias the place of its real definition, found by following the alias links to the
// first entry that is not itself an alias. Both names then share one address, and one copy in the
// dynamic bss serves both. Returns null, with H unchanged, when the chain ends without a
// definition.
elf_link_hash_entry *_olib_elf_adjust_weakalias(olib_link_info *info, elf_link_hash_entry *h) {
  elf_link_hash_entry *def = h->u.alias;
  while (def != nullptr && def->is_weakalias) def = def->u.alias;
  if (def == nullptr) return nullptr;
  // A definition that was adjusted without needing a copy has no references left that bypass the
  // GOT; the flag is cleared first because H takes it over below.
  if (!olib_link_pic(info) && def->dynamic_adjusted && !def->needs_copy) def->non_got_ref = 0;
  h->root.u.def.section = def->root.u.def.section;
  h->root.u.def.value = def->root.u.def.value;
  h->non_got_ref = def->non_got_ref;
  return def;
}

bool _olib_elf_adjust_dynamic_copy(olib_link_info *info, elf_link_hash_entry *h, olib_section *dynbss) {
  olib_section *sec = h->root.u.def.section;
  // The section's alignment is an upper bound, lowered until the symbol's value is a multiple of
  // it. With exponent 5 and value 0x48, neither 32 nor 16 divides the value but 8 does, so 3 is
  // used. The cap at 63 keeps the shifts defined.
  unsigned power = sec->alignment_power;
  if (power > 63) power = 63;
  while (power > 0 && (h->root.u.def.value & ((uint64_t(1) << power) - 1)) != 0) --power;
  if (power > dynbss->alignment_power) dynbss->alignment_power = power;
  const uint64_t mask = (uint64_t(1) << power) - 1;
  uint64_t offset = dynbss->size;
  // Rounds the end of the section up: size 20 with mask 7 gives offset 24. If rounding would wrap
  // past 64 bits, the offset becomes the largest value instead of a small one.
  offset = offset > ~mask ? ~uint64_t(0) : (offset + mask) & ~mask;
  h->root.u.def.section = dynbss;
  h->root.u.def.value = offset;
  dynbss->size = offset + h->size;
  if (h->protected_def) {
    const elf_backend_data *bed = get_elf_backend_data(dynbss->owner);
    // Zero asks for the message, a negative setting leaves the choice to the back end, and a
    // positive one keeps quiet. The copy is made in each of these cases.
    if (info->extern_protected_data == 0 ||
        (info->extern_protected_data < 0 && !bed_flag(bed, elf_bed_flag::extern_protected_data)))
      info->callbacks->einfo("%P: copy reloc against protected `%pT' is dangerous\n", h->root.root.string);
  }
  return true;
}

// Returns 0 when a DT_NEEDED entry was added, 1 when the same name was already there, and -1 on
// failure. A library without a soname is recorded under its file name.
int olib_elf_add_dt_needed_tag(olib *obj, olib_link_info *info) {
  elf_link_hash_table *htab = elf_hash_table(info);
  if (!_olib_elf_link_create_dynstrtab(obj, info)) return -1;
  const char *soname = olib_elf_get_dt_soname(obj);
  if (soname == nullptr) soname = obj->filename;
  size_t strindex = _olib_elf_strtab_add(htab->dynstr, soname, false);
  if (strindex == size_t(-1)) return -1;
  // A count of 1 means the string is new, so no entry can refer to it. A higher count proves
  // nothing by itself, since another use may share the string, so the table is searched.
  if (_olib_elf_strtab_refcount(htab->dynstr, strindex) != 1) {
    olib *dynobj = htab->dynobj;
    olib_section *sdyn = olib_get_linker_section(dynobj, ".dynamic");
    if (sdyn != nullptr && sdyn->contents != nullptr) {
      const elf_backend_data *bed = get_elf_backend_data(dynobj);
      const uint64_t entsize = bed->s->dyn_size;
      for (uint64_t off = 0; off + entsize <= sdyn->size; off += entsize) {
        elf_internal_dyn dyn;
        bed->s->swap_dyn_in(dynobj, sdyn->contents + off, &dyn);
        if (dyn.d_tag == DT_NEEDED && dyn.d_un == strindex) {
          // The existing entry holds its own reference; the one taken above is given back.
          _olib_elf_strtab_delref(htab->dynstr, strindex);
          return 1;
        }
      }
    }
  }
  if (!_olib_elf_link_create_dynamic_sections(obj, info)) return -1;
  if (!_olib_elf_add_dynamic_entry(info, DT_NEEDED, strindex)) return -1;
  return 0;
}

namespace {

void append_reloc(olib *obj, olib_section *s, const elf_internal_rela *rel, bool rela) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  const uint64_t entsize = rela ? bed->s->rela_size : bed->s->rel_size;
  // reloc_count serves as the write position. With 24-byte records and a 96-byte section, the
  // fourth record goes to offset 72 and fills it; a fifth finds no room left and is refused.
  const uint64_t off = uint64_t(s->reloc_count) * entsize;
  // Writing past the size the section was given would overwrite whatever
  // follows it; the sizing and the writing disagree, which is a link error.
  if (s->contents == nullptr || off > s->size || entsize > s->size - off) {
    OLIB_ASSERT(false);
    return;
  }
  (rela ? bed->s->swap_reloca_out : bed->s->swap_reloc_out)(obj, rel, s->contents + off);
  ++s->reloc_count;
}

}  // namespace

void elf_append_rela(olib *obj, olib_section *s, const elf_internal_rela *rel) { append_reloc(obj, s, rel, true); }
void elf_append_rel(olib *obj, olib_section *s, const elf_internal_rela *rel) { append_reloc(obj, s, rel, false); }
