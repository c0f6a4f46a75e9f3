// Relocations of ELF inputs in canonical form, secondary relocation
// sections (a second RELA section for one target, kept and written back),
// the generic howto special function, and the conversion of relocations
// that come from another object format.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "olib/elf/elf_core.h"
#include "olib/elf/elf_olib.h"

using namespace elfc;

namespace {

// The symbol index sits above the relocation type in r_info, at bit 8 in ELF32 and bit 32 in
// ELF64. Symbol 5 with type 2 is 0x502 in the first and 0x500000002 in the second, so the class
// has to be known before decoding.
uint64_t r_sym_of(const olib *obj, uint64_t info) {
  return get_elf_backend_data(obj)->s->arch_size == 32 ? elf32_r_sym(info) : elf64_r_sym(info);
}

// Reads one relocation section into `relents`.
bool slurp_reloc_table_from_section(olib *obj, olib_section *asect, elf_internal_shdr *rel_hdr, uint64_t reloc_count,
                                    olib_reloc *relents, olib_symbol **symbols, bool dynamic) {
  const elf_backend_data *ebd = get_elf_backend_data(obj);
  uint64_t size = rel_hdr->sh_size;
  // This seeks and reads on its own, so the file position is changed on return. The raw bytes live
  // only until the function ends; the decoded entries in relents keep no pointer into them.
  if (olib_seek(obj, int64_t(rel_hdr->sh_offset), SEEK_SET) != 0) return false;
  uint64_t filesize = olib_get_file_size(obj);
  // A file size of 0 switches this check off, and the short-read test below is then what catches a
  // size that is too large.
  if (filesize != 0 && size > filesize) {
    olib_set_error(olib_error_file_truncated);
    return false;
  }
  std::unique_ptr<unsigned char[]> allocated(new (std::nothrow) unsigned char[size ? size : 1]);
  if (!allocated || olib_bread(allocated.get(), int64_t(size), obj) != int64_t(size)) return false;

  uint64_t entsize = rel_hdr->sh_entsize;
  void (*swap_in)(olib *, const unsigned char *, elf_internal_rela *);
  if (entsize == ebd->s->rel_size) {
    swap_in = ebd->s->swap_reloc_in;
  } else if (entsize == ebd->s->rela_size) {
    swap_in = ebd->s->swap_reloca_in;
  } else {
    OLIB_ASSERT(false);
    // Reading goes on with the entry size the header claims, as long as it
    // can hold a RELA entry.
    if (entsize < ebd->s->rela_size) return false;
    swap_in = ebd->s->swap_reloca_in;
  }
  // This bound keeps native inside the buffer for the whole loop. With 72 bytes and 24-byte
  // entries, a count of 3 passes and 4 is refused.
  if (entsize != 0 && reloc_count > size / entsize) return false;
  uint64_t symcount = dynamic ? obj->dynamic_symbol_count : obj->symbol_count;
  unsigned char *native = allocated.get();
  olib_reloc *relent = relents;
  for (uint64_t i = 0; i < reloc_count; i++, relent++, native += entsize) {
    elf_internal_rela rela;
    swap_in(obj, native, &rela);
    // In a relocatable object r_offset is already relative to the section. In an executable or
    // shared object it is a virtual address, so the vma comes off: 0x401010 in a section at
    // 0x401000 becomes 0x10. Dynamic relocations keep the virtual address, since they need not
    // apply to asect.
    if ((obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)) == 0 || dynamic)
      relent->address = rela.r_offset;
    else
      relent->address = rela.r_offset - asect->vma;
    uint64_t symndx = r_sym_of(obj, rela.r_info);
    // Index 0 names no symbol, so the entry is tied to the absolute section's symbol and
    // sym_ptr_ptr can still be followed.
    if (symndx == 0) {
      relent->sym_ptr_ptr = olib_abs_section_ptr->symbol_ptr_ptr();
    } else if (symndx > symcount || !symbols) {
      // A bad index is reported and sets the error code, but does not stop the read: the entry
      // falls back to the absolute symbol and the function can still return true.
      _olib_error_handler("%pB(%pA): relocation %d has invalid symbol index %ld", obj, asect, int(i), long(symndx));
      olib_set_error(olib_error_bad_value);
      relent->sym_ptr_ptr = olib_abs_section_ptr->symbol_ptr_ptr();
    } else {
      // The canonical table has no slot for the null symbol, so ELF index 1 is symbols[0] and an
      // index equal to symcount is still valid.
      relent->sym_ptr_ptr = symbols + symndx - 1;
    }
    relent->addend = rela.r_addend;
    bool ok;
    // RELA entries go to elf_info_to_howto when the back end has it. Other entries prefer the REL
    // hook and fall back to the RELA one, so a back end may supply just one of them.
    if ((entsize == ebd->s->rela_size && swap_in == ebd->s->swap_reloca_in) && ebd->elf_info_to_howto)
      ok = ebd->elf_info_to_howto(obj, relent, &rela);
    else if (ebd->elf_info_to_howto_rel)
      ok = ebd->elf_info_to_howto_rel(obj, relent, &rela);
    else
      ok = ebd->elf_info_to_howto(obj, relent, &rela);
    // An entry without a howto fails the whole section, so a successful read leaves no null howto
    // behind for the callers.
    if (!ok || relent->howto == nullptr) return false;
  }
  return true;
}

// Fills the section's cached relocation array from up to two headers, REL entries first and RELA
// entries after them, then reads the secondary sections aimed at it. The array is attached only
// once all of that has succeeded, so a failed call leaves nothing cached.
bool slurp_reloc_table(olib *obj, olib_section *asect, olib_symbol **symbols, bool dynamic) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  // Once attached, the table is reused as it stands; the symbols and dynamic arguments of a later
  // call have no effect.
  if (olib_rare(asect).relocation) return true;
  elf_section_data *d = elf_section_data_of(asect);
  elf_internal_shdr *rel_hdr, *rel_hdr2;
  uint64_t reloc_count, reloc_count2;
  if (!dynamic) {
    if ((asect->flags & SEC_RELOC) == 0 || asect->reloc_count == 0) return true;
    rel_hdr = elf_rel(d).hdr;
    reloc_count = rel_hdr && rel_hdr->sh_entsize ? rel_hdr->sh_size / rel_hdr->sh_entsize : 0;
    rel_hdr2 = d->rela.hdr;
    reloc_count2 = rel_hdr2 && rel_hdr2->sh_entsize ? rel_hdr2->sh_size / rel_hdr2->sh_entsize : 0;
    // The section's own count must equal the sum from both headers, because callers walk the array
    // by that count. A REL header of 24 bytes with 8-byte entries and a RELA header of 48 bytes
    // with 24-byte entries need a reloc_count of 5.
    if (asect->reloc_count != reloc_count + reloc_count2) return false;
    OLIB_ASSERT((rel_hdr && asect->rel_filepos == int64_t(rel_hdr->sh_offset)) ||
                (rel_hdr2 && asect->rel_filepos == int64_t(rel_hdr2->sh_offset)));
  } else {
    // The entries are read from the header's bytes in the file, and the
    // callers count them from the header: the section's size, which a
    // compressed section gives uncompressed, could be 0 for a header that
    // still counts entries, and leave them no array.
    rel_hdr = &d->this_hdr;
    reloc_count = rel_hdr->sh_entsize ? rel_hdr->sh_size / rel_hdr->sh_entsize : 0;
    if (reloc_count == 0) return true;
    rel_hdr2 = nullptr;
    reloc_count2 = 0;
  }
  // Relocation sections that cannot lie within the file are refused before
  // anything is allocated for their entries.
  uint64_t filesize = olib_get_file_size(obj);
  if (filesize != 0 && ((rel_hdr && rel_hdr->sh_size > filesize) || (rel_hdr2 && rel_hdr2->sh_size > filesize))) {
    olib_set_error(olib_error_file_truncated);
    return false;
  }
  uint64_t total = reloc_count + reloc_count2;
  // Keeps the multiplication in the allocation below from wrapping to a small size.
  if (total > SIZE_MAX / sizeof(olib_reloc)) {
    olib_set_error(olib_error_file_too_big);
    return false;
  }
  auto *relents = static_cast<olib_reloc *>(olib_zalloc(obj, (total ? total : 1) * sizeof(olib_reloc)));
  if (!relents) return false;
  if (rel_hdr && !slurp_reloc_table_from_section(obj, asect, rel_hdr, reloc_count, relents, symbols, dynamic))
    return false;
  // The second table starts right behind the first, so both form one array that can be indexed by
  // the section's reloc_count.
  if (rel_hdr2 &&
      !slurp_reloc_table_from_section(obj, asect, rel_hdr2, reloc_count2, relents + reloc_count, symbols, dynamic))
    return false;
  if (!bed->slurp_secondary_relocs(obj, asect, symbols, dynamic)) return false;
  olib_section_rare *rare = olib_section_rare_make(asect);
  if (rare == nullptr) return false;
  rare->relocation = relents;
  return true;
}

}  // namespace

// Both class entry points share one reader, which takes entry sizes and decoding functions from
// the back end.
bool olib_elf64_slurp_reloc_table(olib *obj, olib_section *sec, olib_symbol **symbols, bool dynamic) {
  return slurp_reloc_table(obj, sec, symbols, dynamic);
}
bool olib_elf32_slurp_reloc_table(olib *obj, olib_section *sec, olib_symbol **symbols, bool dynamic) {
  return slurp_reloc_table(obj, sec, symbols, dynamic);
}

// Returns the bytes needed for one pointer per relocation plus the closing null. Two relocations
// with 8-byte pointers give 24; a section without SEC_RELOC still gets room for the null.
int64_t _olib_elf_get_reloc_upper_bound(olib *obj, olib_section *sec) {
  if ((sec->flags & SEC_RELOC) == 0) return sizeof(olib_reloc *);
  uint64_t filesize = olib_get_file_size(obj);
  elf_section_data *d = elf_section_data_of(sec);
  // The relocation sections themselves must fit in the file too, or a
  // hostile size would have the caller allocate for relocations that cannot
  // exist.
  bool too_big = d->this_hdr.sh_size > filesize || (elf_rel(d).hdr && elf_rel(d).hdr->sh_size > filesize) ||
                 (d->rela.hdr && d->rela.hdr->sh_size > filesize);
  // With a file size of 0 nearly any header would count as too big, so the comparison matters only
  // when the size is known.
  if (filesize != 0 && too_big) {
    olib_set_error(olib_error_file_truncated);
    return -1;
  }
  return int64_t((uint64_t(sec->reloc_count) + 1) * sizeof(olib_reloc *));
}

// Hands out pointers into the cached array, not copies, so a change made through them stays
// visible to later callers. The caller's buffer must have the size given by
// _olib_elf_get_reloc_upper_bound, as the null terminator is written behind the last pointer.
int64_t _olib_elf_canonicalize_reloc(olib *obj, olib_section *sec, olib_reloc **relptr, olib_symbol **symbols) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  if (!bed->s->slurp_reloc_table(obj, sec, symbols, false)) return -1;
  olib_reloc *tblptr = olib_rare(sec).relocation;
  unsigned i;
  for (i = 0; i < sec->reloc_count; i++) *relptr++ = tblptr++;
  *relptr = nullptr;
  return i;
}

int64_t _olib_elf_get_dynamic_reloc_upper_bound(olib *obj) {
  elf_obj_data *t = elf_tdata(obj);
  if (t->dynsymtab_section == 0) {
    olib_set_error(olib_error_invalid_operation);
    return -1;
  }
  // The count starts at 1 to reserve the null terminator, so a count above 1 later means that some
  // relocation was found.
  uint64_t count = 1, ext_rel_size = 0;
  for (olib_section *s = obj->sections; s; s = s->next) {
    elf_internal_shdr *h = &elf_section_data_of(s)->this_hdr;
    if (h->sh_link == t->dynsymtab_section && (h->sh_type == SHT_REL || h->sh_type == SHT_RELA)) {
      // Unsigned addition wraps, so a sum smaller than one of its terms shows an overflow.
      if (ext_rel_size + h->sh_size < ext_rel_size) {
        olib_set_error(olib_error_file_truncated);
        return -1;
      }
      ext_rel_size += h->sh_size;
      if (h->sh_entsize) count += h->sh_size / h->sh_entsize;
      // This limit keeps the returned byte count positive: 0x0fffffffffffffff pointers of 8 bytes
      // make 0x7ffffffffffffff8, which still fits in int64_t.
      if (count > 0x0fffffffffffffffull) {
        olib_set_error(olib_error_file_too_big);
        return -1;
      }
    }
  }
  uint64_t filesize = olib_get_file_size(obj);
  if (count > 1 && filesize != 0 && ext_rel_size > filesize) {
    olib_set_error(olib_error_file_truncated);
    return -1;
  }
  return int64_t(count * sizeof(olib_reloc *));
}

// Collects the relocations of the REL and RELA sections linked to the dynamic symbol table, in
// section order, behind one another in storage. The section test and the count must match those in
// _olib_elf_get_dynamic_reloc_upper_bound, or the caller's buffer would not fit. A failure midway
// returns -1 with storage partly filled and no terminator.
int64_t _olib_elf_canonicalize_dynamic_reloc(olib *obj, olib_reloc **storage, olib_symbol **syms) {
  elf_obj_data *t = elf_tdata(obj);
  if (t->dynsymtab_section == 0) {
    olib_set_error(olib_error_invalid_operation);
    return -1;
  }
  const elf_backend_data *bed = get_elf_backend_data(obj);
  int64_t ret = 0;
  for (olib_section *s = obj->sections; s; s = s->next) {
    elf_internal_shdr *h = &elf_section_data_of(s)->this_hdr;
    if (h->sh_link == t->dynsymtab_section && (h->sh_type == SHT_REL || h->sh_type == SHT_RELA)) {
      if (!bed->s->slurp_reloc_table(obj, s, syms, true)) return -1;
      // Counted from the header, exactly as slurp_reloc_table does in dynamic mode, so the loop
      // cannot run past the array. A count of 0 leaves the array pointer unused.
      uint64_t count = h->sh_entsize ? h->sh_size / h->sh_entsize : 0;
      olib_reloc *p = olib_rare(s).relocation;
      for (uint64_t i = 0; i < count; i++) *storage++ = p++;
      ret += int64_t(count);
    }
  }
  *storage = nullptr;
  return ret;
}

// A relocation read through a generic vector knows only its number.
static const olib_howto unknown_howto = {0, 0, 0, 0, 0, complain_overflow_dont, 0, 0, 0, 0, 0, 0, nullptr, "UNKNOWN"};

bool elf_generic_info_to_howto(olib *, olib_reloc *reloc, elf_internal_rela *) {
  reloc->howto = &unknown_howto;
  return true;
}
bool elf_generic_info_to_howto_rel(olib *, olib_reloc *reloc, elf_internal_rela *) {
  reloc->howto = &unknown_howto;
  return true;
}

// With an output object given, the relocation itself is kept and just moves with its section:
// address 0x10 in a section placed at output offset 0x200 becomes 0x210. Section symbols, and
// in-place howtos with a nonzero addend, need more than that, so they return olib_reloc_continue
// and leave the work to the caller.
olib_reloc_status olib_elf_generic_reloc(olib *, olib_reloc *reloc, olib_symbol *symbol, void *,
                                         olib_section *input_section, olib *output_obj, const char **) {
  if (output_obj && (symbol->flags & SYM_SECTION_SYM) == 0 &&
      (!reloc->howto->partial_inplace || reloc->addend == 0)) {
    reloc->address += input_section->output_offset;
    return olib_reloc_ok;
  }
  return olib_reloc_continue;
}

// Gives a relocation from another format an equivalent howto of obj's target, chosen by bit size
// and PC-relativity alone. Relocations whose symbol already belongs to the same target are left
// untouched. It rewrites areloc in place, so callers must read howto and addend after the call.
bool _olib_elf_validate_reloc(olib *obj, olib_reloc *areloc) {
  if ((*areloc->sym_ptr_ptr)->owner && (*areloc->sym_ptr_ptr)->owner->target == obj->target) return true;
  const olib_howto *old = areloc->howto;
  olib_reloc_code code = OLIB_RELOC_NONE;
  bool found = true;
  if (old->pc_relative) {
    switch (old->bitsize) {
      case 8: code = OLIB_RELOC_8_PCREL; break;
      case 12: code = OLIB_RELOC_12_PCREL; break;
      case 16: code = OLIB_RELOC_16_PCREL; break;
      case 24: code = OLIB_RELOC_24_PCREL; break;
      case 32: code = OLIB_RELOC_32_PCREL; break;
      case 64: code = OLIB_RELOC_64_PCREL; break;
      default: found = false; break;
    }
  } else {
    switch (old->bitsize) {
      case 8: code = OLIB_RELOC_8; break;
      case 14: code = OLIB_RELOC_14; break;
      case 16: code = OLIB_RELOC_16; break;
      case 26: code = OLIB_RELOC_26; break;
      case 32: code = OLIB_RELOC_32; break;
      case 64: code = OLIB_RELOC_64; break;
      default: found = false; break;
    }
  }
  const olib_howto *howto = found ? olib_reloc_type_lookup(obj, code) : nullptr;
  if (!howto) {
    _olib_error_handler("%pB: %s unsupported", obj, old->name);
    olib_set_error(olib_error_sorry);
    return false;
  }
  // The two formats may disagree on whether the place's offset is already counted in the addend,
  // so it is added or removed here. If only the new howto has pcrel_offset, an addend of -36 at
  // address 32 becomes -4.
  if (old->pc_relative && howto->pcrel_offset != old->pcrel_offset) {
    if (howto->pcrel_offset)
      areloc->addend = olib_addend_add(areloc->addend, areloc->address);
    else
      areloc->addend = olib_addend_sub(areloc->addend, areloc->address);
  }
  areloc->howto = howto;
  return true;
}

// ---------------------------------------------------------------------------
// Secondary relocation sections.

bool _olib_elf_init_secondary_reloc_section(olib *obj, elf_internal_shdr *hdr, const char *name, unsigned index) {
  // Just RELA sections qualify. The type is changed before the section is made, since
  // SHT_SECONDARY_RELOC is how the reading and copying functions below recognize it.
  if (hdr->sh_type != SHT_RELA) return false;
  hdr->sh_type = SHT_SECONDARY_RELOC;
  return _olib_elf_make_section_from_shdr(obj, hdr, name, int(index));
}

// Searches all sections for secondary tables whose sh_info names sec, and leaves each decoded
// table in that relocation section's sec_info. A table that cannot be read makes the result false,
// but the search goes on so that the others are still loaded.
bool _olib_elf_slurp_secondary_reloc_section(olib *obj, olib_section *sec, olib_symbol **symbols, bool) {
  const elf_backend_data *ebd = get_elf_backend_data(obj);
  bool result = true;
  for (olib_section *relsec = obj->sections; relsec; relsec = relsec->next) {
    elf_section_data *rd = elf_section_data_of(relsec);
    elf_internal_shdr *hdr = &rd->this_hdr;
    if (hdr->sh_type != SHT_SECONDARY_RELOC || hdr->sh_info != unsigned(elf_section_index(sec))) continue;
    if (!ebd->elf_info_to_howto) return false;
    uint64_t size = hdr->sh_size;
    uint64_t filesize = olib_get_file_size(obj);
    if (filesize != 0 && size > filesize) {
      result = false;
      continue;
    }
    std::unique_ptr<unsigned char[]> native(new (std::nothrow) unsigned char[size ? size : 1]);
    if (!native || olib_seek(obj, int64_t(hdr->sh_offset), SEEK_SET) != 0 ||
        olib_bread(native.get(), int64_t(size), obj) != int64_t(size)) {
      result = false;
      continue;
    }
    uint64_t entsize = hdr->sh_entsize;
    uint64_t reloc_count = entsize ? size / entsize : 0;
    // The decoder consumes a full RELA entry, so a smaller stride would read past the end of the
    // last one. Larger entries are accepted and stepped over by entsize; a size of 0 simply yields
    // no relocations.
    if (entsize && entsize < ebd->s->rela_size) {
      result = false;
      continue;
    }
    auto *internal = static_cast<olib_reloc *>(olib_zalloc(obj, (reloc_count ? reloc_count : 1) * sizeof(olib_reloc)));
    if (!internal) {
      result = false;
      continue;
    }
    uint64_t symcount = obj->symbol_count;
    for (uint64_t i = 0; i < reloc_count; i++) {
      elf_internal_rela rela;
      ebd->s->swap_reloca_in(obj, native.get() + i * entsize, &rela);
      olib_reloc *r = &internal[i];
      r->address = (obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)) ? rela.r_offset - sec->vma : rela.r_offset;
      uint64_t symndx = r_sym_of(obj, rela.r_info);
      if (symndx == 0) {
        r->sym_ptr_ptr = olib_abs_section_ptr->symbol_ptr_ptr();
      } else if (symndx > symcount || !symbols) {
        _olib_error_handler("%pB(%pA): relocation %d has invalid symbol index %ld", obj, sec, int(i), long(symndx));
        olib_set_error(olib_error_bad_value);
        r->sym_ptr_ptr = olib_abs_section_ptr->symbol_ptr_ptr();
        result = false;
      } else {
        // The entry will need this symbol's index again when it is written, hence the SYM_KEEP
        // mark on it.
        r->sym_ptr_ptr = symbols + symndx - 1;
        (*r->sym_ptr_ptr)->flags |= SYM_KEEP;
      }
      r->addend = rela.r_addend;
      if (!ebd->elf_info_to_howto(obj, r, &rela) || !r->howto) result = false;
    }
    // The table is attached even when some entries were bad; the caller learns of those through
    // the false result.
    rd->sec_info = internal;
  }
  return result;
}

// Turns a copied secondary relocation section back into an ordinary RELA section whose links use
// the output's numbering. Other section types return true with nothing changed. The output's
// symbol table index and section indices must be assigned before this runs, as both are stored
// here.
bool _olib_elf_copy_special_section_fields(const olib *input, olib *output, const elf_internal_shdr *isection,
                                           elf_internal_shdr *osection) {
  if (!isection) return false;
  if (isection->sh_type != SHT_SECONDARY_RELOC) return true;
  if (!isection->olib_section || !osection || !osection->olib_section) return false;
  olib_section *osec = osection->olib_section;
  elf_section_data *od = elf_section_data_of(osec);
  OLIB_ASSERT(od->sec_info == nullptr);
  // The pointer is shared, not the table copied, so the input's relocations must stay alive until
  // the output section has been written.
  od->sec_info = elf_section_data_of(isection->olib_section)->sec_info;
  osection->sh_type = SHT_RELA;
  osection->sh_link = elf_tdata(output)->symtab_section;
  if (osection->sh_link == 0) {
    _olib_error_handler("%pB(%pA): link section cannot be set because the output file does not have a symbol table",
                        output, osec);
    olib_set_error(olib_error_bad_value);
    return false;
  }
  // Index 0 means no target, and the upper bound protects the lookup in the section header array
  // below.
  if (isection->sh_info == 0 || isection->sh_info >= elf_numsections(input)) {
    _olib_error_handler("%pB(%pA): info section index is invalid", output, osec);
    olib_set_error(olib_error_bad_value);
    return false;
  }
  olib_section *target = elf_elfsections(input)[isection->sh_info]->olib_section;
  if (!target || !target->output_section || !target->output_section->format_data) {
    _olib_error_handler("%pB(%pA): info section index cannot be set because the section is not in the output",
                        output, osec);
    olib_set_error(olib_error_bad_value);
    return false;
  }
  // sh_info held an input index and has to be translated through the target's output section:
  // input section 5 may well be section 3 in the output.
  osection->sh_info = unsigned(elf_section_index(target->output_section));
  elf_section_links *links = elf_links_make(target->output_section);
  if (links == nullptr) return false;
  links->has_secondary_relocs = true;
  return true;
}

// Encodes the tables in sec_info for the RELA sections whose sh_info names sec. Problems are
// reported per section or per entry and make the result false, while the remaining ones are still
// processed.
bool _olib_elf_write_secondary_reloc_section(olib *obj, olib_section *sec) {
  if (!sec) return false;
  const elf_backend_data *ebd = get_elf_backend_data(obj);
  bool is32 = ebd->s->arch_size == 32;
  // The reverse of the adjustment made on reading: executables and shared objects store virtual
  // addresses, so the vma is added back.
  uint64_t addr_offset = (obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)) ? sec->vma : 0;
  bool result = true;
  for (olib_section *relsec = obj->sections; relsec; relsec = relsec->next) {
    elf_section_data *rd = elf_section_data_of(relsec);
    elf_internal_shdr *hdr = &rd->this_hdr;
    if (hdr->sh_type != SHT_RELA || hdr->sh_info != unsigned(elf_section_index(sec))) continue;
    // Contents are allocated further down, so finding them here means that the section has been
    // handled before.
    if (hdr->contents) {
      _olib_error_handler("%pB(%pA): error: secondary reloc section processed twice", obj, relsec);
      olib_set_error(olib_error_bad_value);
      result = false;
      continue;
    }
    uint64_t entsize = hdr->sh_entsize;
    uint64_t reloc_count = entsize ? hdr->sh_size / entsize : 0;
    if (reloc_count == 0) {
      _olib_error_handler("%pB(%pA): error: secondary reloc section is empty!", obj, relsec);
      olib_set_error(olib_error_bad_value);
      result = false;
      continue;
    }
    hdr->contents = static_cast<unsigned char *>(olib_alloc(obj, hdr->sh_size));
    if (!hdr->contents) {
      // Failing to allocate the contents loses the relocations: an error.
      olib_set_error(olib_error_no_memory);
      result = false;
      continue;
    }
    auto *relocs = static_cast<olib_reloc *>(rd->sec_info);
    if (!relocs) {
      _olib_error_handler("%pB(%pA): error: internal relocs missing for secondary reloc section", obj, relsec);
      olib_set_error(olib_error_bad_value);
      result = false;
      continue;
    }
    // Neighbouring relocations often share a symbol, so the last lookup is remembered. A failed
    // lookup is remembered as index 0, which means a run of entries against one missing symbol is
    // reported once.
    olib_symbol *last_sym = nullptr;
    int last_sym_idx = 0;
    for (uint64_t i = 0; i < reloc_count; i++) {
      olib_reloc *ptr = &relocs[i];
      elf_internal_rela dst;
      int n = 0;
      if (ptr->sym_ptr_ptr) {
        olib_symbol *sym = *ptr->sym_ptr_ptr;
        if (sym == last_sym) {
          n = last_sym_idx;
        } else {
          last_sym = sym;
          n = _olib_elf_symbol_from_olib_symbol(obj, ptr->sym_ptr_ptr);
          if (n < 0) {
            _olib_error_handler("%pB(%pA): error: secondary reloc %u references a missing symbol", obj, relsec,
                                unsigned(i));
            olib_set_error(olib_error_bad_value);
            result = false;
            n = 0;
          }
          last_sym_idx = n;
        }
        // This has to come before r_info and r_addend are built, because the conversion may
        // replace the howto and adjust the addend.
        if (sym->owner && sym->owner->target != obj->target && !_olib_elf_validate_reloc(obj, ptr)) {
          _olib_error_handler("%pB(%pA): error: secondary reloc %u references a deleted symbol", obj, relsec,
                              unsigned(i));
          olib_set_error(olib_error_bad_value);
          result = false;
          n = 0;
        }
      }
      dst.r_offset = ptr->address + addr_offset;
      if (!ptr->howto) {
        _olib_error_handler("%pB(%pA): error: secondary reloc %u is of an unknown type", obj, relsec, unsigned(i));
        olib_set_error(olib_error_bad_value);
        result = false;
        // A faulty entry is still written, with an empty r_info, so the entries after it keep
        // their places at i * entsize.
        dst.r_info = 0;
      } else {
        dst.r_info = is32 ? elf32_r_info(uint64_t(n), ptr->howto->type) : elf64_r_info(uint64_t(n), ptr->howto->type);
      }
      dst.r_addend = ptr->addend;
      ebd->s->swap_reloca_out(obj, &dst, hdr->contents + i * entsize);
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Notes.

bool elfobj_grok_gnu_note(olib *obj, elf_internal_note *note) {
  switch (note->type) {
    case NT_GNU_PROPERTY_TYPE_0:
      // Program properties are merged by the linker, which parses them from
      // the section itself.
      return true;
    case NT_GNU_BUILD_ID: {
      // An empty build ID counts as malformed, and the false result makes elf_parse_notes stop.
      if (note->descsz == 0) return false;
      auto *bid = static_cast<olib_build_id *>(olib_alloc(obj, sizeof(olib_build_id) + note->descsz));
      if (!bid) return false;
      bid->size = note->descsz;
      // The descriptor points into the note buffer, which elf_read_notes frees on return, so the
      // bytes are copied into memory allocated for the object. If there are several build IDs, the
      // last one parsed stays.
      std::memcpy(bid->data, note->descdata, note->descsz);
      obj->build_id = bid;
      return true;
    }
    default:
      return true;
  }
}

namespace {
// A list node with its descriptor bytes stored inline: data is declared with one element, and the
// allocation adds the descriptor size to reach beyond it.
struct sdt_note {
  sdt_note *next;
  uint64_t size;
  unsigned char data[1];
};
}  // namespace

// Walks the notes in buf, where offset is the file position of its first byte. Object files have
// GNU and stapsdt notes picked out and others skipped; core files pass each note to
// elfcore_dispatch_note. A malformed header or a handler's failure ends the walk with false,
// keeping what earlier notes have stored.
bool elf_parse_notes(olib *obj, char *buf, size_t size, uint64_t offset, size_t align) {
  if (align < 4) align = 4;
  if (align != 4 && align != 8) return false;
  if (size == 0) return true;
  char *p = buf;
  // The mask works because align is a power of two. A 4-byte name and 20-byte descriptor put the
  // descriptor at 16 and the next note at 36 with alignment 4, or at 40 with alignment 8.
  auto align_up = [align](uint64_t v) { return (v + align - 1) & ~uint64_t(align - 1); };
  while (p < buf + size) {
    uint64_t left = uint64_t(buf + size - p);
    // The three header words take 12 bytes; this check also keeps left - 12 below from wrapping.
    if (left < 12) return false;
    elf_internal_note in;
    in.namesz = obj->target->h_get_32(p);
    in.descsz = obj->target->h_get_32(p + 4);
    in.type = obj->target->h_get_32(p + 8);
    in.namedata = p + 12;
    if (in.namesz > left - 12) return false;
    uint64_t descoff = align_up(12 + in.namesz);
    in.descpos = offset + uint64_t(p - buf) + descoff;
    // Testing descoff first keeps left - descoff from wrapping. An empty descriptor may start
    // beyond the data, in which case descdata is held at the end of the buffer.
    if (in.descsz != 0 && (descoff >= left || in.descsz > left - descoff)) return false;
    in.descdata = p + (descoff < left ? descoff : left);
    if (obj->format == olib_object) {
      // The stored name length includes the closing zero byte, so comparing 4 bytes matches the
      // terminator as well.
      if (in.namesz == 4 && std::memcmp(in.namedata, "GNU", 4) == 0) {
        if (!elfobj_grok_gnu_note(obj, &in)) return false;
      } else if (in.namesz == 8 && std::memcmp(in.namedata, "stapsdt", 8) == 0 && in.type == NT_STAPSDT) {
        auto *n = static_cast<sdt_note *>(olib_alloc(obj, sizeof(sdt_note) + in.descsz));
        if (!n) return false;
        n->size = in.descsz;
        std::memcpy(n->data, in.descdata, in.descsz);
        // New nodes go to the head, so the list runs in reverse order of the notes.
        n->next = static_cast<sdt_note *>(elf_tdata(obj)->sdt_note_head);
        elf_tdata(obj)->sdt_note_head = n;
      }
    } else if (obj->format == olib_core) {
      if (!elfcore_dispatch_note(obj, &in)) return false;
    } else {
      return true;
    }
    uint64_t next = align_up(descoff + in.descsz);
    // The last note may lack its trailing padding, so reaching or passing the end is a normal
    // finish.
    if (next >= left) return true;
    p += next;
  }
  return true;
}

bool elf_read_notes(olib *obj, uint64_t offset, uint64_t size, size_t align) {
  // Turning away the all-ones size also keeps size + 1 below from wrapping to 0.
  if (size == 0 || size == ~uint64_t(0)) return true;
  if (olib_seek(obj, int64_t(offset), SEEK_SET) != 0) return false;
  uint64_t filesize = olib_get_file_size(obj);
  if (filesize != 0 && size > filesize) {
    olib_set_error(olib_error_file_truncated);
    return false;
  }
  std::unique_ptr<char[]> buf(new (std::nothrow) char[size + 1]);
  if (!buf) return false;
  if (olib_bread(buf.get(), int64_t(size), obj) != int64_t(size)) return false;
  // The extra zero byte ends a string that fills the last descriptor up to the end of the buffer.
  buf[size] = 0;
  return elf_parse_notes(obj, buf.get(), size, offset, align);
}

// ---------------------------------------------------------------------------
// Small relocation helpers of the back ends.

elf_internal_sym *olib_sym_from_r_symndx(sym_cache *cache, olib *obj, uint64_t symndx) {
  unsigned ent = unsigned(symndx % SYM_CACHE_SIZE);
  if (cache->obj != obj || cache->indx[ent] != symndx) {
    elf_internal_shdr *symtab_hdr = &elf_tdata(obj)->symtab_hdr;
    unsigned char esym[24];
    unsigned char eshndx[4];
    if (symndx == 0) {
      // Index 0 names no symbol: a relocation against it takes the
      // absolute value 0 (an assembler writes an absolute symbol of the
      // same file so, the value in the addend).
      cache->sym[ent] = elf_internal_sym{};
      cache->sym[ent].st_shndx = SHN_ABS;
    } else if (!olib_elf_get_elf_syms(obj, symtab_hdr, 1, symndx, &cache->sym[ent], esym, eshndx)) {
      return nullptr;
    }
    if (cache->obj != obj) {
      // The cache serves one object at a time, so a change of object invalidates all slots. This
      // must precede storing the new index, which would otherwise be wiped too.
      for (uint64_t &i : cache->indx) i = ~uint64_t(0);
      cache->obj = obj;
    }
    cache->indx[ent] = symndx;
  }
  return &cache->sym[ent];
}

// For back ends whose relocations should never reach this hook: a call aborts the program instead
// of reporting an error.
bool _olib_elf_no_info_to_howto(olib *, olib_reloc *, elf_internal_rela *) {
  _olib_abort("elf", __LINE__, "_olib_elf_no_info_to_howto");
}

// Reports success without touching the section contents or the relocation, so entries with this
// handler have no effect on the data.
olib_reloc_status _olib_elf_rel_vtable_reloc_fn(olib *, olib_reloc *, olib_symbol *, void *, olib_section *, olib *,
                                                const char **) {
  return olib_reloc_ok;
}

// Puts every relocation in the same class, for back ends that make no distinction.
int _olib_elf_reloc_type_class(const olib_link_info *, const olib_section *, const elf_internal_rela *) { return 0; }
