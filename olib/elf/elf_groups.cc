// Section groups and link-order links of ELF inputs.  While sections are
// made, every member of an SHT_GROUP learns its group name (the signature
// symbol's name) and joins a circular list of its group's members; after all
// sections exist the group sections and SHF_LINK_ORDER targets are resolved.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "olib/elf/elf_olib.h"

using namespace elfc;

namespace {

// Reads the group sections of an object the first time a member is met.
bool scan_groups(olib *obj) {
  elf_obj_data *t = elf_tdata(obj);
  unsigned num = elf_numsections(obj);
  unsigned num_group = 0;
  for (unsigned i = 1; i < num; i++) {
    elf_internal_shdr *s = elf_elfsections(obj)[i];
    // The smallest usable group is 8 bytes, the flag word plus one member. The second pass repeats
    // this same test, so it can't fill more slots than are counted here.
    if (s && s->sh_type == SHT_GROUP && s->sh_size >= 8 && s->sh_entsize == 4 && s->sh_size % 4 == 0) num_group++;
  }
  if (num_group == 0) {
    // Zero means not scanned yet, so an object without groups stores ~0u to keep
    // group_setup_for_section from scanning again.
    t->num_group = ~0u;
    t->group_sect_ptr = nullptr;
    return true;
  }
  t->group_sect_ptr = static_cast<elf_internal_shdr **>(olib_zalloc(obj, num_group * sizeof(elf_internal_shdr *)));
  if (!t->group_sect_ptr) return false;
  unsigned n = 0;
  for (unsigned i = 1; i < num; i++) {
    elf_internal_shdr *shdr = elf_elfsections(obj)[i];
    if (!(shdr && shdr->sh_type == SHT_GROUP && shdr->sh_size >= 8 && shdr->sh_entsize == 4 &&
          shdr->sh_size % 4 == 0))
      continue;
    // The group's own section must exist before its words are read, as the flag word may set
    // SEC_LINK_ONCE on it.
    if (!olib_section_from_shdr(obj, i)) return false;
    // The slot is taken before the contents are read, but n advances only on success, so the next
    // good group overwrites a failed one.
    t->group_sect_ptr[n] = shdr;
    // Entries are pointers, each built from one 4-byte word: the buffer is
    // large enough for the pointer array.
    uint64_t filesize = olib_get_file_size(obj);
    // A 12-byte group has 3 words: the flags and two members.
    uint64_t words = shdr->sh_size / 4;
    unsigned char *raw = nullptr;
    bool ok = true;
    // Checked before allocating, so a corrupt size can't ask for a huge buffer. A file size of 0
    // skips the check.
    if (filesize != 0 && shdr->sh_size > filesize) {
      olib_set_error(olib_error_file_truncated);
      ok = false;
    }
    if (ok) {
      raw = static_cast<unsigned char *>(std::malloc(shdr->sh_size));
      ok = raw && olib_seek(obj, int64_t(shdr->sh_offset), SEEK_SET) == 0 &&
           olib_bread(raw, int64_t(shdr->sh_size), obj) == int64_t(shdr->sh_size);
    }
    auto *entries = ok ? static_cast<elf_internal_shdr **>(olib_zalloc(obj, words * sizeof(elf_internal_shdr *)))
                       : nullptr;
    // An oversized group, a short read and a failed allocation all end here. The group is dropped
    // and the scan goes on with the next.
    if (!entries) {
      _olib_error_handler("%pB: invalid size field in group section header: %#lx", obj,
                          (unsigned long)shdr->sh_size);
      olib_set_error(olib_error_bad_value);
      std::free(raw);
      continue;
    }
    shdr->contents = reinterpret_cast<unsigned char *>(entries);
    n++;
    for (uint64_t w = words; w-- > 0;) {
      uint32_t idx = uint32_t(obj->target->h_get_32(raw + 4 * w));
      if (w == 0) {
        // The flag word: a pointer-sized slot holding the flags.
        entries[0] = reinterpret_cast<elf_internal_shdr *>(uintptr_t(idx));
        if (shdr->olib_section && (idx & GRP_COMDAT)) shdr->olib_section->flags |= SEC_LINK_ONCE;
        break;
      }
      if (idx < num && elf_elfsections(obj)[idx]->sh_type != SHT_GROUP) {
        entries[w] = elf_elfsections(obj)[idx];
        // The member's header gets SHF_GROUP even if the file left it out.
        entries[w]->sh_flags |= SHF_GROUP;
      } else {
        _olib_error_handler("%pB: invalid entry in SHT_GROUP section [%u]", obj, i);
        // A null keeps the later entries at their word positions; readers of the array skip it.
        entries[w] = nullptr;
      }
    }
    std::free(raw);
  }
  // Some groups were dropped, so the count shrinks to the good ones at the front of the array.
  // With none left the object is treated as having no groups, and the scan still succeeds.
  if (n != num_group) {
    num_group = n;
    if (n == 0) {
      t->group_sect_ptr = nullptr;
      t->num_group = ~0u;
      _olib_error_handler("%pB: no valid group sections found", obj);
      olib_set_error(olib_error_bad_value);
      return true;
    }
  }
  t->num_group = num_group;
  return true;
}

}  // namespace

// Finds the group that lists hdr and links newsect into its ring, scanning the object's groups on
// first use. Call it only for sections expected to be in a group: one that no group lists, and
// that has no group name yet, is an error.
bool group_setup_for_section(olib *obj, elf_internal_shdr *hdr, olib_section *newsect) {
  elf_obj_data *t = elf_tdata(obj);
  if (t->num_group == 0 && !scan_groups(obj)) return false;
  unsigned num_group = t->num_group;
  if (num_group != 0 && num_group != ~0u) {
    unsigned search_offset = t->group_search_offset;
    for (unsigned j = 0; j < num_group; j++) {
      // The search starts at the group that matched last and wraps round: with 3 groups and an
      // offset of 2 it visits 2, 0, 1.
      unsigned i = (j + search_offset) % num_group;
      elf_internal_shdr *shdr = t->group_sect_ptr[i];
      if (!shdr || !shdr->contents || shdr->sh_size < 4) {
        _olib_error_handler("%pB: group section '%pA' has no contents", obj, shdr ? shdr->olib_section : nullptr);
        for (unsigned k = i; k + 1 < num_group; k++) t->group_sect_ptr[k] = t->group_sect_ptr[k + 1];
        t->num_group = --num_group;
        olib_set_error(olib_error_bad_value);
        return false;
      }
      auto **entries = reinterpret_cast<elf_internal_shdr **>(shdr->contents);
      uint64_t n_elt = shdr->sh_size / 4;
      for (uint64_t k = 1; k < n_elt; k++) {
        if (entries[k] != hdr) continue;
        elf_section_links *links = elf_links_make(newsect);
        if (links == nullptr) return false;
        olib_section *prev = nullptr;
        // Looks for a member already in the ring, which a non-null next_in_group marks. Members A,
        // B, C arriving in that order give A to itself, then A-B-A, then A-C-B-A, since each
        // newcomer goes in right after A.
        for (uint64_t m = 1; m < n_elt; m++)
          if (entries[m] && entries[m]->olib_section && entries[m]->olib_section != newsect &&
              elf_next_in_group(entries[m]->olib_section)) {
            prev = entries[m]->olib_section;
            break;
          }
        if (prev) {
          // PREV has a next section, so it has its record.
          links->group.name = elf_group_name(prev);
          links->next_in_group = elf_next_in_group(prev);
          elf_section_data_of(prev)->links->next_in_group = newsect;
        } else {
          // The first member to arrive reads the signature: sh_link names the symbol table and
          // sh_info the symbol in it. Later members copy the name from the ring.
          unsigned link = shdr->sh_link;
          if (link >= elf_numsections(obj) || elf_elfsections(obj)[link]->sh_type != SHT_SYMTAB) return false;
          if (!olib_section_from_shdr(obj, link)) return false;
          elf_internal_shdr *symhdr = elf_elfsections(obj)[link];
          elf_internal_sym isym;
          // Room for one file symbol of either class: 24 bytes in ELF64, 16 in ELF32.
          unsigned char esym[24];
          unsigned char eshndx[4];
          if (!olib_elf_get_elf_syms(obj, symhdr, 1, shdr->sh_info, &isym, esym, eshndx)) return false;
          const char *gname = olib_elf_sym_name(obj, symhdr, &isym, nullptr);
          if (!gname) return false;
          links->group.name = gname;
          // A ring of one points to itself, so null can keep meaning "not in a group".
          links->next_in_group = newsect;
        }
        // The group section points into the ring, at the newest member, without being part of it.
        if (shdr->olib_section && !elf_links_set(shdr->olib_section, &elf_section_links::next_in_group, newsect))
          return false;
        t->group_search_offset = i;
        return true;
      }
    }
  }
  if (!elf_group_name(newsect)) {
    _olib_error_handler("%pB: no group info for section '%pA'", obj, newsect);
    return false;
  }
  return true;
}

// Run after all sections are made, since links and members may refer to later ones. Bad input is
// reported and makes the result false while the loops go on; only a failed elf_links_set stops at
// once.
bool _olib_elf_setup_sections(olib *obj) {
  bool result = true;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  for (olib_section *s = obj->sections; s; s = s->next) {
    elf_section_data *esd = elf_section_data_of(s);
    elf_internal_shdr *hdr = &esd->this_hdr;
    if (hdr->sh_flags & SHF_LINK_ORDER) {
      unsigned elfsec = hdr->sh_link;
      // A missing sh_link is only reported and leaves the result alone, unlike an index that leads
      // to no section.
      if (elfsec == 0) {
        bed->link_order_error_handler("%pB: warning: sh_link not set for section `%pA'", obj, s);
      } else {
        olib_section *linksec = nullptr;
        if (elfsec < elf_numsections(obj)) linksec = elf_elfsections(obj)[elfsec]->olib_section;
        if (!linksec) {
          _olib_error_handler("%pB: sh_link [%d] in section `%pA' is incorrect", s->owner, elfsec, s);
          result = false;
        }
        if (!elf_links_set(s, &elf_section_links::linked_to, linksec)) return false;
        if (linksec != nullptr) elf_tdata(obj)->has_linked_sections = true;
      }
    } else if (hdr->sh_type == SHT_GROUP && elf_links(esd).next_in_group == nullptr) {
      // No member joined, or group_setup_for_section would have set this pointer.
      _olib_error_handler("%pB: SHT_GROUP section [index %d] has no SHF_GROUP sections", obj, esd->this_idx);
      result = false;
    }
  }
  elf_obj_data *t = elf_tdata(obj);
  if (t->num_group == 0 || t->num_group == ~0u) return result;
  for (unsigned i = 0; i < t->num_group; i++) {
    elf_internal_shdr *shdr = t->group_sect_ptr[i];
    if (!shdr || !shdr->olib_section || !shdr->contents) {
      _olib_error_handler("%pB: section group entry number %u is corrupt", obj, i);
      result = false;
      continue;
    }
    auto **entries = reinterpret_cast<elf_internal_shdr **>(shdr->contents);
    uint64_t n_elt = shdr->sh_size / 4;
    for (uint64_t k = 1; k < n_elt; k++) {
      elf_internal_shdr *m = entries[k];
      if (!m) continue;
      if (m->olib_section) {
        // The link from member back to group section, which olib_elf_group_name requires.
        if (!elf_links_set(m->olib_section, &elf_section_links::sec_group, shdr->olib_section)) return false;
      } else if (m->sh_type != SHT_RELA && m->sh_type != SHT_REL) {
        // Relocation sections may lack a section of their own, so only other types are reported.
        const char *mname = olib_elf_string_from_elf_section(obj, elf_elfheader(obj)->e_shstrndx, m->sh_name);
        _olib_error_handler("%pB: unknown type [%#x] section `%s' in group [%pA]", obj, m->sh_type,
                            mname ? mname : "", shdr->olib_section);
        result = false;
      }
    }
  }
  return result;
}

// Tests only the ring pointer, which group_setup_for_section sets on members as well as on the
// group section.
bool olib_elf_is_group_section(olib *, const olib_section *sec) {
  return sec->format_data && elf_next_in_group(sec) != nullptr;
}

// Gives null until _olib_elf_setup_sections has set sec_group, even if the name is already known.
const char *olib_elf_group_name(olib *, const olib_section *sec) {
  if (sec->format_data && elf_links(sec).sec_group) return elf_group_name(sec);
  return nullptr;
}
