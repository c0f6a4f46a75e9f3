// Relocation reading and relocation cookies: one input section's REL and
// RELA relocations in host form, checked against the input before anyone
// uses them (symbol index inside the symbol table, offset inside the
// section), the cursor record that bundles an input's relocations with its
// local symbols, the lookup of the kept copy of a discarded duplicate, and
// the default policy for relocations against discarded sections.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "olib/elf/elflink_private.h"

using namespace elfc;

namespace {

// The bytes of relocation section HDR, when IMAGE (if any) holds them all.
const uint8_t *image_bytes(const elf_reloc_image *image, const elf_internal_shdr *hdr) {
  if (image == nullptr || hdr->sh_offset < image->start) return nullptr;
  const uint64_t at = hdr->sh_offset - image->start;
  if (at > image->size || hdr->sh_size > image->size - at) return nullptr;
  return image->bytes + at;
}

// Swaps the entries of the whole relocation section HDR into INTERNAL,
// which has room for MAX_INTERNAL records: taken from IMAGE when it holds
// them, else read into EXTERNAL. FILE_SIZE is the input's (0 when unknown).
bool read_relocs_from_section(olib *obj, olib_section *sec, elf_internal_shdr *hdr, uint8_t *external,
                              const elf_reloc_image *image, uint64_t file_size, elf_internal_rela *internal,
                              uint64_t max_internal, uint64_t *used) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  const elf_size_info *s = bed->s;
  if (file_size != 0 && (hdr->sh_offset > file_size || hdr->sh_size > file_size - hdr->sh_offset)) {
    olib_set_error(olib_error_file_truncated);
    return false;
  }
  const uint8_t *bytes = image_bytes(image, hdr);
  if (bytes == nullptr) {
    if (olib_seek(obj, int64_t(hdr->sh_offset), SEEK_SET) != 0) return false;
    if (olib_bread(external, int64_t(hdr->sh_size), obj) != int64_t(hdr->sh_size)) return false;
    bytes = external;
  }

  void (*swap_in)(olib *, const unsigned char *, elf_internal_rela *);
  if (hdr->sh_entsize == s->rel_size)
    swap_in = s->swap_reloc_in;
  else if (hdr->sh_entsize == s->rela_size)
    swap_in = s->swap_reloca_in;
  else {
    olib_set_error(olib_error_wrong_format);
    return false;
  }
  const uint64_t entsize = hdr->sh_entsize;
  const unsigned per = s->relocs_per_file_reloc;
  const unsigned shift = s->arch_size == 64 ? 32 : 8;
  elf_internal_shdr *symtab_hdr = &elf_tdata(obj)->symtab_hdr;
  const uint64_t nsyms = s->sym_size != 0 ? symtab_hdr->sh_size / s->sym_size : 0;
  const uint64_t limit = olib_get_section_limit_octets(obj, sec);

  for (uint64_t off = 0; entsize != 0 && hdr->sh_size - off >= entsize; off += entsize) {
    if (*used + per > max_internal) {
      _olib_error_handler("%pB: more relocations than announced for section `%pA'", obj, sec);
      olib_set_error(olib_error_bad_value);
      return false;
    }
    elf_internal_rela *irela = internal + *used;
    swap_in(obj, bytes + off, irela);
    uint64_t r_symndx = irela->r_info >> shift;
    if (nsyms == 0 ? r_symndx != 0 : r_symndx >= nsyms) {
      if (nsyms == 0)
        _olib_error_handler(
            "%pB: non-zero symbol index (%#lx) for offset %#lx in section `%pA' when the object file has no "
            "symbol table",
            obj, (unsigned long)r_symndx, (unsigned long)irela->r_offset, sec);
      else
        _olib_error_handler("%pB: bad reloc symbol index (%#lx >= %#lx) for offset %#lx in section `%pA'", obj,
                            (unsigned long)r_symndx, (unsigned long)nsyms, (unsigned long)irela->r_offset, sec);
      olib_set_error(olib_error_bad_value);
      return false;
    }
    // Every later pass reads or patches the bytes at the offset; one that
    // lies outside the section would reach past the section's buffer.  A
    // NONE record (type 0 on every machine) has no field: it may lie at the
    // section's end, as an assembler writes `.reloc .' after the last byte.
    // 64-bit AArch64 also reads 256, the number its NONE had first, as one.
    const uint64_t r_type = irela->r_info & (shift == 32 ? 0xffffffffu : 0xffu);
    const bool no_field = r_type == 0 || (r_type == 256 && shift == 32 && bed->elf_machine_code == EM_AARCH64);
    if (!elf_is_dynamic_object(obj) && (no_field ? irela->r_offset > limit : irela->r_offset >= limit)) {
      _olib_error_handler("%pB: relocation at offset %#lx lies outside section `%pA'", obj,
                          (unsigned long)irela->r_offset, sec);
      olib_set_error(olib_error_bad_value);
      return false;
    }
    // The swap routine fills one record per file relocation; the others of
    // the group (none for AArch64) repeat the offset.
    for (unsigned k = 1; k < per; ++k) irela[k] = elf_internal_rela{irela->r_offset, 0, 0};
    *used += per;
  }
  return true;
}

// COUNT records from OBJ's block of kept relocations, made at the first
// request for what the allocated sections of OBJ announce (the link keeps
// those; the relocations of debugging sections are read into buffers of
// the final link); null when it has no room. The announced counts are
// checked against the file only section by section as they are read, so no
// block is made for more relocations than the file could hold at eight
// bytes each.
elf_internal_rela *kept_relocs_from_block(olib *obj, uint64_t count) {
  elf_obj_data *tdata = elf_tdata(obj);
  if (tdata->kept_relocs == nullptr) {
    uint64_t total = 0;
    for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next)
      if ((sec->flags & SEC_ALLOC) != 0) total += sec->reloc_count;
    const uint64_t file_size = olib_get_file_size(obj);
    if (total < count || file_size == 0 || total > file_size / 8) return nullptr;
    tdata->kept_relocs = static_cast<elf_internal_rela *>(std::malloc(total * sizeof(elf_internal_rela)));
    if (tdata->kept_relocs == nullptr) return nullptr;
    tdata->kept_relocs_count = total;
    tdata->kept_relocs_used = 0;
  }
  if (count > tdata->kept_relocs_count - tdata->kept_relocs_used) return nullptr;
  elf_internal_rela *records = tdata->kept_relocs + tdata->kept_relocs_used;
  tdata->kept_relocs_used += count;
  return records;
}

elf_internal_rela *read_relocs(olib *obj, olib_section *sec, void *external_relocs,
                               elf_internal_rela *internal_relocs, bool keep_memory, const elf_reloc_image *image) {
  elf_section_data *esdo = elf_section_data_of(sec);
  if (esdo == nullptr) return nullptr;
  if (esdo->relocs != nullptr) return esdo->relocs;
  if (sec->reloc_count == 0) return nullptr;

  // The count the reader announced must be what the relocation sections,
  // inside the file, can hold with entries of a size this class knows.
  const elf_size_info *si = get_elf_backend_data(obj)->s;
  uint64_t file_size = olib_get_file_size(obj);
  uint64_t entries = 0;
  for (elf_internal_shdr *hdr : {elf_rel(esdo).hdr, esdo->rela.hdr}) {
    if (hdr == nullptr) continue;
    if (hdr->sh_entsize != si->rel_size && hdr->sh_entsize != si->rela_size) {
      olib_set_error(olib_error_wrong_format);
      return nullptr;
    }
    if (file_size != 0 && (hdr->sh_offset > file_size || hdr->sh_size > file_size - hdr->sh_offset)) {
      olib_set_error(olib_error_file_truncated);
      return nullptr;
    }
    entries += hdr->sh_size / hdr->sh_entsize;
  }
  const uint64_t count = sec->reloc_count;
  if (count > entries * si->relocs_per_file_reloc) {
    _olib_error_handler("%pB: more relocations than announced for section `%pA'", obj, sec);
    olib_set_error(olib_error_bad_value);
    return nullptr;
  }
  // Kept relocations are not pool memory, so that the final link can give
  // them back once it has applied them: they come from one block per
  // object, or a buffer of their own when the block has no room.
  elf_internal_rela *internal = internal_relocs;
  bool from_block = false;
  if (internal == nullptr && keep_memory) {
    internal = kept_relocs_from_block(obj, count);
    from_block = internal != nullptr;
  }
  if (internal == nullptr) {
    internal = static_cast<elf_internal_rela *>(olib_malloc(count * sizeof(elf_internal_rela)));
    if (internal == nullptr) return nullptr;
  }
  auto release_internal = [&] {
    if (from_block)
      elf_tdata(obj)->kept_relocs_used -= count;
    else if (internal_relocs == nullptr)
      std::free(internal);
  };

  // Only what the image does not hold is read, into the caller's buffer,
  // a small one here or one of its own.
  uint64_t ext_size = 0;
  elf_internal_shdr *rel_hdr = elf_rel(esdo).hdr;
  if (rel_hdr != nullptr && image_bytes(image, rel_hdr) == nullptr) ext_size += rel_hdr->sh_size;
  if (esdo->rela.hdr != nullptr && image_bytes(image, esdo->rela.hdr) == nullptr)
    ext_size += esdo->rela.hdr->sh_size;
  if (file_size != 0 && ext_size > file_size) {
    olib_set_error(olib_error_file_truncated);
    release_internal();
    return nullptr;
  }
  std::unique_ptr<uint8_t, void (*)(void *)> own_external(nullptr, std::free);
  uint8_t small_external[512];
  auto *external = static_cast<uint8_t *>(external_relocs);
  if (external == nullptr && ext_size != 0) {
    if (ext_size <= sizeof small_external) {
      external = small_external;
    } else {
      own_external.reset(static_cast<uint8_t *>(olib_malloc(ext_size)));
      if (own_external == nullptr) {
        release_internal();
        return nullptr;
      }
      external = own_external.get();
    }
  }

  uint64_t used = 0;
  if (rel_hdr != nullptr &&
      !read_relocs_from_section(obj, sec, rel_hdr, external, image, file_size, internal, count, &used)) {
    release_internal();
    return nullptr;
  }
  if (esdo->rela.hdr != nullptr &&
      !read_relocs_from_section(obj, sec, esdo->rela.hdr, external, image, file_size, internal, count, &used)) {
    release_internal();
    return nullptr;
  }
  // A partial trailing entry is ignored; what is missing reads as none.
  for (uint64_t i = used; i < count; ++i) internal[i] = elf_internal_rela{0, 0, 0};
  if (keep_memory) {
    const bool own = internal_relocs == nullptr && !from_block;
    if (own || esdo->links != nullptr) {
      elf_section_links *links = elf_links_make(sec);
      if (links == nullptr) {
        release_internal();
        return nullptr;
      }
      links->relocs_own_buffer = own;
    }
    esdo->relocs = internal;
  }
  return internal;
}

}  // namespace

elf_internal_rela *_olib_elf_link_read_relocs(olib *obj, olib_section *sec, void *external_relocs,
                                              elf_internal_rela *internal_relocs, bool keep_memory) {
  return read_relocs(obj, sec, external_relocs, internal_relocs, keep_memory, nullptr);
}

elf_internal_rela *elf_link_read_relocs_from_image(olib *obj, olib_section *sec, const elf_reloc_image *image,
                                                   bool keep_memory) {
  return read_relocs(obj, sec, nullptr, nullptr, keep_memory, image);
}

void _olib_elf_free_kept_relocs(olib *obj) {
  elf_obj_data *tdata = elf_tdata(obj);
  if (tdata == nullptr) return;
  const elf_internal_rela *block = tdata->kept_relocs;
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    elf_section_data *esdo = elf_section_data_of(sec);
    if (esdo == nullptr || esdo->relocs == nullptr) continue;
    if (elf_links(esdo).relocs_own_buffer) {
      std::free(esdo->relocs);
      esdo->relocs = nullptr;
      esdo->links->relocs_own_buffer = false;
    } else if (block != nullptr && esdo->relocs >= block && esdo->relocs < block + tdata->kept_relocs_count) {
      esdo->relocs = nullptr;
    }
  }
  std::free(tdata->kept_relocs);
  tdata->kept_relocs = nullptr;
  tdata->kept_relocs_count = 0;
  tdata->kept_relocs_used = 0;
}

namespace {

// Reads the local symbols of COOKIE's object into the cookie (and keeps
// them with the object when the link keeps memory).
bool read_local_syms(elf_reloc_cookie *cookie, olib_link_info *info) {
  olib *obj = cookie->obj;
  elf_internal_shdr *symtab_hdr = &elf_tdata(obj)->symtab_hdr;
  // The local symbols lead the table: their reads take that stretch of
  // the file alone, not all the file around it.
  const uint64_t sym_size = get_elf_backend_data(obj)->s->sym_size;
  const uint64_t bytes = cookie->locsymcount <= UINT64_MAX / sym_size ? cookie->locsymcount * sym_size : 0;
  olib_reads_expected reads(obj, symtab_hdr->sh_offset, bytes);
  cookie->locsyms = olib_elf_get_elf_syms(obj, symtab_hdr, cookie->locsymcount, 0, nullptr, nullptr, nullptr);
  if (cookie->locsyms == nullptr) {
    info->callbacks->einfo("%P%X: can not read symbols: %E\n");
    return false;
  }
  if (info->keep_memory) symtab_hdr->contents = reinterpret_cast<unsigned char *>(cookie->locsyms);
  return true;
}

}  // namespace

elf_internal_sym *elf_cookie_local_syms(elf_reloc_cookie *cookie) {
  if (olib_link_info *info = cookie->deferred_info) {
    cookie->deferred_info = nullptr;
    if (!read_local_syms(cookie, info)) cookie->read_failed = true;
  }
  return cookie->locsyms;
}

bool init_reloc_cookie(elf_reloc_cookie *cookie, olib_link_info *info, olib *obj, bool defer_local_syms) {
  elf_internal_shdr *symtab_hdr = &elf_tdata(obj)->symtab_hdr;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  std::memset(cookie, 0, sizeof *cookie);
  if (!elf_section_in_file(obj, symtab_hdr)) return false;
  cookie->obj = obj;
  cookie->sym_hashes = elf_tdata(obj)->sym_hashes;
  cookie->bad_symtab = elf_tdata(obj)->bad_symtab;
  if (cookie->bad_symtab) {
    cookie->locsymcount = bed->s->sym_size != 0 ? symtab_hdr->sh_size / bed->s->sym_size : 0;
    cookie->extsymoff = 0;
  } else {
    cookie->locsymcount = symtab_hdr->sh_info;
    cookie->extsymoff = symtab_hdr->sh_info;
  }
  cookie->r_sym_shift = bed->s->arch_size == 32 ? 8 : 32;
  cookie->locsyms = reinterpret_cast<elf_internal_sym *>(symtab_hdr->contents);
  if (cookie->locsyms == nullptr && cookie->locsymcount != 0) {
    if (defer_local_syms) {
      cookie->deferred_info = info;
      return true;
    }
    return read_local_syms(cookie, info);
  }
  return true;
}

void release_kept_local_syms(olib *obj) {
  elf_internal_shdr *symtab_hdr = &elf_tdata(obj)->symtab_hdr;
  std::free(symtab_hdr->contents);
  symtab_hdr->contents = nullptr;
}

void fini_reloc_cookie(elf_reloc_cookie *cookie, olib *obj) {
  elf_internal_shdr *symtab_hdr = &elf_tdata(obj)->symtab_hdr;
  if (cookie->locsyms != nullptr && symtab_hdr->contents != reinterpret_cast<unsigned char *>(cookie->locsyms))
    std::free(cookie->locsyms);
  cookie->locsyms = nullptr;
}

bool init_reloc_cookie_for_section(elf_reloc_cookie *cookie, olib_link_info *info, olib_section *sec) {
  if (!init_reloc_cookie(cookie, info, sec->owner)) return false;
  if (sec->reloc_count == 0) {
    cookie->rels = cookie->rel = cookie->relend = nullptr;
    return true;
  }
  cookie->rels = _olib_elf_link_read_relocs(sec->owner, sec, nullptr, nullptr, info->keep_memory);
  if (cookie->rels == nullptr) {
    fini_reloc_cookie(cookie, sec->owner);
    return false;
  }
  cookie->rel = cookie->rels;
  cookie->relend = cookie->rels + sec->reloc_count;
  return true;
}

void fini_reloc_cookie_for_section(elf_reloc_cookie *cookie, olib_section *sec) {
  if (cookie->rels != nullptr && elf_section_data_of(sec)->relocs != cookie->rels) std::free(cookie->rels);
  cookie->rels = nullptr;
  fini_reloc_cookie(cookie, sec->owner);
}

static bool global_symbol_p(const elf_reloc_cookie *cookie, uint64_t r_symndx) {
  if (r_symndx >= cookie->locsymcount) return true;
  return cookie->bad_symtab && st_bind(cookie->locsyms[r_symndx].st_info) != STB_LOCAL;
}

static elf_link_hash_entry *cookie_hash(const elf_reloc_cookie *cookie, uint64_t r_symndx) {
  if (cookie->sym_hashes == nullptr || r_symndx < cookie->extsymoff) return nullptr;
  elf_link_hash_entry *h = cookie->sym_hashes[r_symndx - cookie->extsymoff];
  return h != nullptr ? elf_follow_link(h) : nullptr;
}

olib_section *_olib_elf_section_for_symbol(elf_reloc_cookie *cookie, uint64_t r_symndx, bool discard) {
  if (global_symbol_p(cookie, r_symndx)) {
    elf_link_hash_entry *h = cookie_hash(cookie, r_symndx);
    if (h != nullptr && (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) &&
        discarded_section(h->root.u.def.section))
      return h->root.u.def.section;
    return nullptr;
  }
  olib_section *sec = olib_section_from_elf_index(cookie->obj, cookie->locsyms[r_symndx].st_shndx);
  if (!discard) return sec;
  return sec != nullptr && discarded_section(sec) ? sec : nullptr;
}

bool olib_elf_reloc_symbol_deleted_p(uint64_t offset, void *cookie_ptr) {
  auto *rcookie = static_cast<elf_reloc_cookie *>(cookie_ptr);
  if (rcookie->bad_symtab) rcookie->rel = rcookie->rels;
  for (; rcookie->rel < rcookie->relend; rcookie->rel++) {
    if (rcookie->rel->r_offset != offset) {
      if (rcookie->rel->r_offset > offset && !rcookie->bad_symtab) return false;
      continue;
    }
    uint64_t r_symndx = rcookie->rel->r_info >> rcookie->r_sym_shift;
    if (r_symndx == 0) return true;
    if (global_symbol_p(rcookie, r_symndx)) {
      elf_link_hash_entry *h = cookie_hash(rcookie, r_symndx);
      if (h != nullptr && (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak)) {
        olib_section *s = h->root.u.def.section;
        if (s->owner != rcookie->obj || olib_rare(s).kept_section != nullptr || discarded_section(s)) return true;
      }
    } else {
      olib_section *s = olib_section_from_elf_index(rcookie->obj, rcookie->locsyms[r_symndx].st_shndx);
      if (s != nullptr && (olib_rare(s).kept_section != nullptr || discarded_section(s))) return true;
    }
    return false;
  }
  return false;
}

namespace {

// CHAIN holds the sections whose kept copies are being looked for, SEC
// last.
olib_section *check_kept_section(olib_section *sec, olib_link_info *info, std::vector<olib_section *> &chain) {
  olib_section *kept = olib_rare(sec).kept_section;
  if (kept == nullptr) return nullptr;
  if ((kept->flags & SEC_GROUP) != 0) {
    olib_section *first = elf_next_in_group(kept);
    olib_section *found = nullptr;
    for (olib_section *m = first; m != nullptr;) {
      // Members that define the same symbols (a section symbol alone,
      // say) are told apart by name: the copy of this very section wins
      // over an earlier member that merely looks alike.
      if (olib_elf_match_symbols_in_sections(m, sec, info)) {
        const bool same_name = std::strcmp(m->name, sec->name) == 0;
        if (found == nullptr || same_name) found = m;
        if (same_name) break;
      }
      m = elf_next_in_group(m);
      if (m == first) break;
    }
    kept = found;
  }
  if (kept != nullptr) {
    uint64_t ksize = kept->rawsize != 0 ? kept->rawsize : kept->size;
    uint64_t ssize = sec->rawsize != 0 ? sec->rawsize : sec->size;
    if (ksize != ssize) kept = nullptr;
  }
  // The copy found may have gone too, for a copy of the other kind (a
  // group's member for a link-once section that came first): the section
  // that stands in is the one at the end of that chain, which reaches
  // the output.  Each copy points at one recorded before it, so the chain
  // ends, unless a group lists sections that are not its members: a chain
  // that comes back to a section on it has no copy that stays.
  if (kept != nullptr && discarded_section(kept)) {
    if (std::find(chain.begin(), chain.end(), kept) != chain.end()) {
      kept = nullptr;
    } else {
      chain.push_back(kept);
      kept = check_kept_section(kept, info, chain);
    }
  }
  if (sec->rare != nullptr) sec->rare->kept_section = kept;  // it had one above
  return kept;
}

}  // namespace

olib_section *_olib_elf_check_kept_section(olib_section *sec, olib_link_info *info) {
  std::vector<olib_section *> chain{sec};
  return check_kept_section(sec, info, chain);
}

unsigned _olib_elf_default_action_discarded(olib_section *sec) {
  if ((sec->flags & SEC_DEBUGGING) != 0) return PRETEND;
  if (std::strcmp(".eh_frame", sec->name) == 0 || std::strcmp(".gcc_except_table", sec->name) == 0) return 0;
  return COMPLAIN | PRETEND;
}

// A section symbol of a merged section stands for bytes that may now live
// elsewhere in the merged copy: the addend is rewritten so that symbol
// value + addend lands on the merged position of the original bytes.
uint64_t _olib_elf_rela_local_sym(olib *output, elf_internal_sym *sym, olib_section **psec, elf_internal_rela *rel) {
  olib_section *sec = *psec;
  const uint64_t relocation = sec->output_section->vma + sec->output_offset + sym->st_value;
  if (st_type(sym->st_info) == STT_SECTION && (sec->flags & SEC_MERGE) != 0 &&
      sec->info_type == SEC_INFO_TYPE_MERGE && sec->format_data != nullptr) {
    olib_section *msec = sec;
    uint64_t merged = _olib_merged_section_offset(output, &msec, elf_section_data_of(sec)->sec_info,
                                                  sym->st_value + rel->r_addend);
    if (msec != sec && (sec->flags & SEC_EXCLUDE) != 0) olib_rare_set(sec, &olib_section_rare::kept_section, msec);
    *psec = msec;
    rel->r_addend = int64_t(merged - relocation + msec->output_section->vma + msec->output_offset);
  }
  return relocation;
}

// The same for a relocation whose addend sits in the section contents:
// the place of symbol value + ADDEND, moved to where the merged copy of
// those bytes lives (the section may change to the one that holds it).
uint64_t _olib_elf_rel_local_sym(olib *obj, elf_internal_sym *sym, olib_section **psec, uint64_t addend) {
  olib_section *sec = *psec;
  if (st_type(sym->st_info) != STT_SECTION || sec->info_type != SEC_INFO_TYPE_MERGE || sec->format_data == nullptr ||
      elf_section_data_of(sec)->sec_info == nullptr)
    return sym->st_value + addend;
  return _olib_merged_section_offset(obj, psec, elf_section_data_of(sec)->sec_info, sym->st_value + addend);
}
