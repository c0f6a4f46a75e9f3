// ELF data that olib sections and objects do not carry, taken over when
// one object is made from another section by section: section types and
// OS/processor flags, group membership, link-order links and entry sizes,
// groups that lost members, and the program headers of executables.
#include <algorithm>
#include <cstring>

#include "olib/elf/elf_link.h"
#include "olib/elf/elf_olib.h"
#include "olib/elf/elf_segments.h"

using namespace elfc;

namespace {

bool both_elf(const olib *a, const olib *b) {
  return a->target->flavour == olib_target_elf_flavour && b->target->flavour == olib_target_elf_flavour &&
         a->private_data != nullptr && b->private_data != nullptr;
}

constexpr uint64_t SHF_MASKOS_PROC = 0xfff00000;

}  // namespace

bool _olib_elf_init_private_section_data(olib *input, olib_section *isec, olib *output, olib_section *osec,
                                         olib_link_info *link_info) {
  if (!both_elf(input, output)) return true;
  if (isec->format_data == nullptr || osec->format_data == nullptr) {
    OLIB_ASSERT(osec->format_data != nullptr);
    return true;
  }
  const bool final_link = link_info != nullptr && !olib_link_relocatable(link_info);
  elf_section_data *in = elf_section_data_of(isec);
  elf_section_data *out = elf_section_data_of(osec);
  elf_internal_shdr &ohdr = out->this_hdr;
  const elf_internal_shdr &ihdr = in->this_hdr;

  // A type the special-section table gave by name yields to the input's.
  if (ohdr.sh_type == SHT_PROGBITS || ohdr.sh_type == SHT_NOTE || ohdr.sh_type == SHT_NOBITS)
    ohdr.sh_type = SHT_NULL;
  const uint32_t ignorable = SEC_LINK_ONCE | SEC_LINK_DUPLICATES | SEC_RELOC;
  if (ohdr.sh_type == SHT_NULL &&
      (osec->flags == isec->flags || (final_link && ((osec->flags ^ isec->flags) & ~ignorable) == 0)))
    ohdr.sh_type = ihdr.sh_type;

  ohdr.sh_flags = ihdr.sh_flags & SHF_MASKOS_PROC;
  if ((elf_tdata(input)->has_gnu_osabi & elf_gnu_osabi_mbind) != 0 && (ihdr.sh_flags & SHF_GNU_MBIND) != 0)
    ohdr.sh_info = ihdr.sh_info;

  const olib_section *in_group = elf_links(in).sec_group;
  const bool linker_group = in_group != nullptr && (in_group->flags & SEC_LINKER_CREATED) != 0;
  if ((link_info == nullptr || !link_info->resolve_section_groups) && !linker_group) {
    // An output SHT_GROUP section takes the ring of its input's members
    // too: they are what its contents are written from.
    if ((ihdr.sh_flags & SHF_GROUP) != 0) ohdr.sh_flags |= SHF_GROUP;
    if ((ihdr.sh_flags & SHF_GROUP) != 0 || ihdr.sh_type == SHT_GROUP) {
      if (in->links != nullptr || out->links != nullptr) {
        elf_section_links *links = elf_links_make(osec);
        if (links == nullptr) return false;
        links->next_in_group = elf_links(in).next_in_group;
        links->group = elf_links(in).group;
      }
    }
  }
  if (!final_link && (input->flags & OLIB_DECOMPRESS) == 0) ohdr.sh_flags |= ihdr.sh_flags & SHF_COMPRESSED;
  if ((ihdr.sh_flags & SHF_LINK_ORDER) != 0) {
    ohdr.sh_flags |= SHF_LINK_ORDER;
    if (!elf_links_set(osec, &elf_section_links::linked_to, elf_links(in).linked_to)) return false;
  }
  return true;
}

bool _olib_elf_copy_private_section_data(olib *input, olib_section *isec, olib *output, olib_section *osec) {
  if (!both_elf(input, output)) return true;
  if (isec->format_data == nullptr || osec->format_data == nullptr) return true;
  const elf_internal_shdr &ihdr = elf_section_data_of(isec)->this_hdr;
  elf_internal_shdr &ohdr = elf_section_data_of(osec)->this_hdr;
  ohdr.sh_entsize = ihdr.sh_entsize;
  if (ihdr.sh_type == SHT_SYMTAB || ihdr.sh_type == SHT_DYNSYM || ihdr.sh_type == SHT_GNU_verneed ||
      ihdr.sh_type == SHT_GNU_verdef)
    ohdr.sh_info = ihdr.sh_info;
  return _olib_elf_init_private_section_data(input, isec, output, osec, nullptr);
}

bool _olib_elf_fixup_group_sections(olib *input, olib_section *discarded) {
  if (input->target->flavour != olib_target_elf_flavour || input->private_data == nullptr) return true;
  for (olib_section *isec = input->sections; isec != nullptr; isec = isec->next) {
    if (isec->format_data == nullptr || elf_section_type(isec) != SHT_GROUP) continue;
    olib_section *first = elf_next_in_group(isec);
    uint64_t removed = 0;
    const bool group_out = isec->output_section != discarded;
    for (olib_section *s = first; s != nullptr;) {
      elf_section_data *esd = elf_section_data_of(s);
      const bool member_out = s->output_section != discarded;
      auto reloc_bytes = [&](bool by_flag) {
        uint64_t n = 0;
        for (const elf_internal_shdr *h : {elf_rel(esd).hdr, esd->rela.hdr})
          if (h != nullptr && (by_flag ? (h->sh_flags & SHF_GROUP) != 0 : h->sh_size == 0)) n += 4;
        return n;
      };
      if (member_out && !group_out) {
        if (s->output_section != nullptr && s->output_section->format_data != nullptr) {
          elf_section_data *o = elf_section_data_of(s->output_section);
          o->this_hdr.sh_flags &= ~uint64_t(SHF_GROUP);
          if (o->links != nullptr) o->links->group.name = nullptr;
        }
      } else if (!member_out && group_out) {
        removed += 4 + reloc_bytes(true);
      } else {
        removed += reloc_bytes(false);
      }
      s = elf_links(esd).next_in_group;
      if (s == first) break;
    }
    if (removed == 0) continue;
    olib_section *target = discarded != nullptr ? isec : isec->output_section;
    if (target == nullptr) continue;
    if (discarded != nullptr) {
      if (isec->rawsize == 0) isec->rawsize = isec->size;
      isec->size = isec->rawsize > removed ? isec->rawsize - removed : 0;
    } else {
      target->size = target->size > removed ? target->size - removed : 0;
    }
    if (target->size <= 4) {
      target->size = 0;
      target->flags |= SEC_EXCLUDE;
    }
  }
  return true;
}

namespace {

// Whether an input section lies in an input program header.
bool in_segment(olib_section *s, const elf_internal_phdr *p) {
  return s->format_data != nullptr && elf_section_in_segment(&elf_section_data_of(s)->this_hdr, p, true);
}

// One output segment per input program header, holding the output
// sections of the input sections inside it.
bool copy_segment_map_as_is(olib *input, olib *output) {
  const elf_internal_ehdr *ehdr = elf_elfheader(input);
  const elf_internal_phdr *phdrs = elf_tdata(input)->phdr;
  const unsigned n = ehdr->e_phnum;
  const uint64_t opb = olib_octets_per_byte(input, nullptr);
  bool paddr_valid = false;
  for (unsigned i = 0; i < n; ++i)
    if (phdrs[i].p_paddr != 0) paddr_valid = true;
  elf_segment_map *head = nullptr, **tail = &head;
  bool phdrs_in_load = false;
  for (unsigned i = 0; i < n; ++i) {
    const elf_internal_phdr *p = &phdrs[i];
    unsigned count = 0;
    for (olib_section *s = input->sections; s != nullptr; s = s->next)
      if (in_segment(s, p)) ++count;
    size_t amt = sizeof(elf_segment_map) + (count > 0 ? count - 1 : 0) * sizeof(olib_section *);
    auto *m = static_cast<elf_segment_map *>(olib_zalloc(output, amt));
    if (m == nullptr) return false;
    m->p_type = p->p_type;
    m->p_flags = p->p_flags;
    m->p_flags_valid = 1;
    m->p_paddr = p->p_paddr;
    m->p_paddr_valid = paddr_valid;
    m->p_align = p->p_align;
    m->p_align_valid = 1;
    if (p->p_type == PT_GNU_RELRO || p->p_type == PT_GNU_STACK) {
      m->p_size = p->p_memsz;
      m->p_size_valid = 1;
    }
    m->includes_filehdr = p->p_offset == 0 && p->p_filesz >= ehdr->e_ehsize;
    const uint64_t ph_end = ehdr->e_phoff + uint64_t(n) * ehdr->e_phentsize;
    if (p->p_offset <= ehdr->e_phoff && p->p_offset + p->p_filesz >= ph_end) {
      if (p->p_type != PT_LOAD || !phdrs_in_load) m->includes_phdrs = 1;
      if (p->p_type == PT_LOAD) phdrs_in_load = true;
    }
    uint64_t lowest_lma = ~uint64_t(0);
    unsigned k = 0;
    for (olib_section *s = input->sections; s != nullptr; s = s->next) {
      if (!in_segment(s, p)) continue;
      m->sections[k++] = s->output_section;
      if ((s->flags & SEC_ALLOC) == 0) continue;
      lowest_lma = std::min(lowest_lma, s->lma);
      const elf_internal_shdr &h = elf_section_data_of(s)->this_hdr;
      const uint64_t in_seg = (s->flags & SEC_LOAD) != 0 ? h.sh_offset - p->p_offset : h.sh_addr - p->p_vaddr;
      if (s->lma * opb - p->p_paddr != in_seg) m->p_paddr_valid = 0;
    }
    m->count = count;
    if (count == 0) {
      m->p_vaddr_offset = p->p_vaddr / opb;
    } else if (m->p_paddr_valid) {
      uint64_t headers = (m->includes_filehdr ? ehdr->e_ehsize : 0) +
                         (m->includes_phdrs ? uint64_t(n) * ehdr->e_phentsize : 0);
      m->p_vaddr_offset = (p->p_paddr + headers) / opb - lowest_lma;
    }
    *tail = m;
    tail = &m->next;
  }
  elf_seg_map(output) = head;
  return true;
}

// Whether the output sections of the input still match the input's
// segments, so that the program headers can be copied one for one.
bool segments_unchanged(olib *input, olib *output) {
  for (olib_section *o = output->sections; o != nullptr; o = o->next) o->segment_mark = 0;
  const elf_internal_phdr *phdrs = elf_tdata(input)->phdr;
  bool unchanged = true;
  for (unsigned i = 0; i < elf_elfheader(input)->e_phnum; ++i) {
    const elf_internal_phdr *p = &phdrs[i];
    if ((p->p_type == PT_INTERP || p->p_type == PT_DYNAMIC) && p->p_paddr == 0 && p->p_memsz == 0) return false;
    for (olib_section *s = input->sections; s != nullptr; s = s->next) {
      olib_section *o = s->output_section;
      if (o != nullptr) o->segment_mark = 1;
      if (!in_segment(s, p)) continue;
      if (o == nullptr || o->flags != s->flags || o->lma != s->lma || o->vma != s->vma || o->size != s->size ||
          o->rawsize != s->rawsize || o->alignment_power != s->alignment_power)
        unchanged = false;
    }
  }
  for (olib_section *o = output->sections; o != nullptr; o = o->next)
    if (!o->segment_mark) unchanged = false;
  return unchanged;
}

}  // namespace

bool _olib_elf_copy_private_header_data(olib *input, olib *output) {
  if (!both_elf(input, output)) return true;
  if (elf_tdata(output)->o == nullptr || elf_seg_map(output) != nullptr || elf_elfheader(input)->e_phnum == 0 ||
      elf_tdata(input)->phdr == nullptr)
    return _olib_elf_fixup_group_sections(input, nullptr);
  const elf_backend_data *bed = get_elf_backend_data(output);
  if (input->target == output->target && (bed->flags & elf_bed_flag::want_p_paddr_set_to_zero) == 0 &&
      segments_unchanged(input, output)) {
    if (!copy_segment_map_as_is(input, output)) return false;
  }
  // Sections that moved or changed: the output's own segment map is built
  // from its sections when it is written.
  return _olib_elf_fixup_group_sections(input, nullptr);
}
