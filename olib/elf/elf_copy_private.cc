// ELF data that olib sections and objects do not carry, taken over when
// one object is made from another section by section: section types and
// OS/processor flags, group membership, link-order links and entry sizes,
// groups that lost members, and the program headers of executables.
#include <algorithm>
#include <cstring>
#include <vector>

#include "olib/elf/elf_link.h"
#include "olib/elf/elf_olib.h"
#include "olib/elf/elf_segments.h"

using namespace elfc;

namespace {

// Each function here that is handed two objects tests this first and returns true when it fails,
// so a copy to or from another format counts as success with nothing to carry over.
bool both_elf(const olib *a, const olib *b) {
  return a->target->flavour == olib_target_elf_flavour && b->target->flavour == olib_target_elf_flavour &&
         a->private_data != nullptr && b->private_data != nullptr;
}

// Flag bits reserved for the operating system and the processor. They are copied as a block, while
// the generic bits are granted one by one.
constexpr uint64_t SHF_MASKOS_PROC = 0xfff00000;

}  // namespace

// Used both by links and, with a null LINK_INFO, by _olib_elf_copy_private_section_data below,
// which makes the call behave as a plain copy: not a final link, groups kept. False is returned
// just when the links record of OSEC cannot be made or set.
bool _olib_elf_init_private_section_data(olib *input, olib_section *isec, olib *output, olib_section *osec,
                                         olib_link_info *link_info) {
  if (!both_elf(input, output)) return true;
  // An input section without ELF data has nothing to give and is no error. An output section
  // without it breaks what the caller must have set up, hence the assertion.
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
  // These flags may differ in a final link without the input's type being refused. For example, an
  // input that has SEC_RELOC where its output does not still passes on its type, but a difference
  // in SEC_ALLOC leaves the type SHT_NULL.
  const uint32_t ignorable = SEC_LINK_ONCE | SEC_LINK_DUPLICATES | SEC_RELOC;
  if (ohdr.sh_type == SHT_NULL &&
      (osec->flags == isec->flags || (final_link && ((osec->flags ^ isec->flags) & ~ignorable) == 0)))
    ohdr.sh_type = ihdr.sh_type;

  // This assignment drops whatever flags the output header had, so it must precede the lines below
  // that add SHF_GROUP, SHF_COMPRESSED and SHF_LINK_ORDER back, each under its own condition.
  ohdr.sh_flags = ihdr.sh_flags & SHF_MASKOS_PROC;
  if ((elf_tdata(input)->has_gnu_osabi & elf_gnu_osabi_mbind) != 0 && (ihdr.sh_flags & SHF_GNU_MBIND) != 0)
    ohdr.sh_info = ihdr.sh_info;

  // Membership of a group that the linker itself created is not passed on to the output section.
  const olib_section *in_group = elf_links(in).sec_group;
  const bool linker_group = in_group != nullptr && (in_group->flags & SEC_LINKER_CREATED) != 0;
  if ((link_info == nullptr || !link_info->resolve_section_groups) && !linker_group) {
    // An output SHT_GROUP section takes the ring of its input's members
    // too: they are what its contents are written from.
    if ((ihdr.sh_flags & SHF_GROUP) != 0) ohdr.sh_flags |= SHF_GROUP;
    if ((ihdr.sh_flags & SHF_GROUP) != 0 || ihdr.sh_type == SHT_GROUP) {
      // With no links record on either side there is nothing to copy, and none is allocated for
      // the output.
      if (in->links != nullptr || out->links != nullptr) {
        elf_section_links *links = elf_links_make(osec);
        if (links == nullptr) return false;
        // The pointer is copied unchanged, so the output section's ring leads through input
        // sections. To reach the output members, follow output_section from there.
        links->next_in_group = elf_links(in).next_in_group;
        links->group = elf_links(in).group;
      }
    }
  }
  // The flag describes the bytes of the section, so it is kept just when they are passed on still
  // compressed: not in a final link, and not when the input was opened for decompression.
  if (!final_link && (input->flags & OLIB_DECOMPRESS) == 0) ohdr.sh_flags |= ihdr.sh_flags & SHF_COMPRESSED;
  if ((ihdr.sh_flags & SHF_LINK_ORDER) != 0) {
    ohdr.sh_flags |= SHF_LINK_ORDER;
    // The link still names the input's section here, not the output section it ends up in.
    if (!elf_links_set(osec, &elf_section_links::linked_to, elf_links(in).linked_to)) return false;
  }
  return true;
}

// Copies the fields that matter for a one-to-one copy of a section, then leaves types, flags and
// groups to the function above.
bool _olib_elf_copy_private_section_data(olib *input, olib_section *isec, olib *output, olib_section *osec) {
  if (!both_elf(input, output)) return true;
  if (isec->format_data == nullptr || osec->format_data == nullptr) return true;
  const elf_internal_shdr &ihdr = elf_section_data_of(isec)->this_hdr;
  elf_internal_shdr &ohdr = elf_section_data_of(osec)->this_hdr;
  ohdr.sh_entsize = ihdr.sh_entsize;
  // For these types sh_info is a count or index that belongs to the contents: the first non-local
  // symbol of a symbol table, or the number of version entries. For other types it is not copied
  // here.
  if (ihdr.sh_type == SHT_SYMTAB || ihdr.sh_type == SHT_DYNSYM || ihdr.sh_type == SHT_GNU_verneed ||
      ihdr.sh_type == SHT_GNU_verdef)
    ohdr.sh_info = ihdr.sh_info;
  return _olib_elf_init_private_section_data(input, isec, output, osec, nullptr);
}

// DISCARDED is the output_section value that marks a dropped section: null when copying an object,
// a particular section otherwise. Each SHT_GROUP section is a flag word followed by one 4-byte
// entry per member, so each member lost takes 4 bytes off its size.
bool _olib_elf_fixup_group_sections(olib *input, olib_section *discarded) {
  if (input->target->flavour != olib_target_elf_flavour || input->private_data == nullptr) return true;
  for (olib_section *isec = input->sections; isec != nullptr; isec = isec->next) {
    if (isec->format_data == nullptr || elf_section_type(isec) != SHT_GROUP) continue;
    // A group without members gives null here; the loop is then skipped and the group's size stays
    // as it is.
    olib_section *first = elf_next_in_group(isec);
    uint64_t removed = 0;
    const bool group_out = isec->output_section != discarded;
    for (olib_section *s = first; s != nullptr;) {
      elf_section_data *esd = elf_section_data_of(s);
      const bool member_out = s->output_section != discarded;
      // Bytes taken by the entries of a member's own relocation sections. With BY_FLAG those that
      // are listed in the group count, since they go with the member; without it those that are
      // empty count.
      auto reloc_bytes = [&](bool by_flag) {
        uint64_t n = 0;
        for (const elf_internal_shdr *h : {elf_rel(esd).hdr, esd->rela.hdr})
          if (h != nullptr && (by_flag ? (h->sh_flags & SHF_GROUP) != 0 : h->sh_size == 0)) n += 4;
        return n;
      };
      // The member survives its group, so its output section must stop claiming membership: a
      // section with SHF_GROUP needs a group section that lists it.
      if (member_out && !group_out) {
        if (s->output_section != nullptr && s->output_section->format_data != nullptr) {
          elf_section_data *o = elf_section_data_of(s->output_section);
          o->this_hdr.sh_flags &= ~uint64_t(SHF_GROUP);
          if (o->links != nullptr) o->links->group.name = nullptr;
        }
      } else if (!member_out && group_out) {
        // A dropped member with one relocation section in the group removes 4 + 4 = 8 bytes: a
        // group of 16 bytes, the flag word and three entries, shrinks to 8.
        removed += 4 + reloc_bytes(true);
      } else {
        // Member and group are both kept or both dropped. Relocation sections of zero size still
        // lose their entries.
        removed += reloc_bytes(false);
      }
      s = elf_links(esd).next_in_group;
      // The members form a ring, so the walk ends on coming back to the first one; the null test
      // in the loop covers a ring that is not closed.
      if (s == first) break;
    }
    if (removed == 0) continue;
    olib_section *target = discarded != nullptr ? isec : isec->output_section;
    if (target == nullptr) continue;
    if (discarded != nullptr) {
      // The original size is saved once and the new size is worked out from it, so a second call
      // does not subtract the same members twice. The branch below has no such base and takes the
      // bytes off the current output size.
      if (isec->rawsize == 0) isec->rawsize = isec->size;
      isec->size = isec->rawsize > removed ? isec->rawsize - removed : 0;
    } else {
      target->size = target->size > removed ? target->size - removed : 0;
    }
    // Four bytes or fewer leave at most the flag word, a group with no members, so the section is
    // left out altogether.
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
  // The test uses the input's section header, not the section's current addresses, so it tells
  // where the section was in the input file.
  return s->format_data != nullptr && elf_section_in_segment(&elf_section_data_of(s)->this_hdr, p, true);
}

// A zeroed segment map with room for SLOTS sections.
elf_segment_map *new_map(olib *output, unsigned slots) {
  // The structure already has room for one section, so three slots add two pointers, and zero or
  // one slot adds none.
  size_t amt = sizeof(elf_segment_map) + (slots > 0 ? slots - 1 : 0) * sizeof(olib_section *);
  return static_cast<elf_segment_map *>(olib_zalloc(output, amt));
}

// One output segment per input program header, holding the output
// sections of the input sections inside it.
bool copy_segment_map_as_is(olib *input, olib *output) {
  // Relies on segments_unchanged having held: each input section inside a segment then has an
  // output section with the same addresses, size and flags.
  const elf_internal_ehdr *ehdr = elf_elfheader(input);
  const elf_internal_phdr *phdrs = elf_tdata(input)->phdr;
  const unsigned n = ehdr->e_phnum;
  const uint64_t opb = olib_octets_per_byte(input, nullptr);
  // Physical addresses that are zero in each header are taken as not set. A single non-zero one
  // makes the whole set count, zeros included.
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
    elf_segment_map *m = new_map(output, count);
    if (m == nullptr) return false;
    m->p_type = p->p_type;
    m->p_flags = p->p_flags;
    m->p_flags_valid = 1;
    m->p_paddr = p->p_paddr;
    m->p_paddr_valid = paddr_valid;
    m->p_align = p->p_align;
    m->p_align_valid = 1;
    // The size of these two is kept from the input header instead of being left to follow from the
    // sections they hold.
    if (p->p_type == PT_GNU_RELRO || p->p_type == PT_GNU_STACK) {
      m->p_size = p->p_memsz;
      m->p_size_valid = 1;
    }
    m->includes_filehdr = p->p_offset == 0 && p->p_filesz >= ehdr->e_ehsize;
    const uint64_t ph_end = ehdr->e_phoff + uint64_t(n) * ehdr->e_phentsize;
    // The whole table must lie inside the segment's file range. A PT_LOAD is marked as holding it
    // just once, at the first that covers it, while other types such as PT_PHDR are marked
    // regardless.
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
      // A loaded section is placed by its file offset, one without file contents by its address,
      // because its offset in the file says nothing about its place in memory.
      const uint64_t in_seg = (s->flags & SEC_LOAD) != 0 ? h.sh_offset - p->p_offset : h.sh_addr - p->p_vaddr;
      // With p_paddr 0x1000 and a section 0x200 into the segment, an LMA of 0x1200 agrees. Any
      // other LMA means the header's physical address does not describe the sections, so it is not
      // imposed on the output.
      if (s->lma * opb - p->p_paddr != in_seg) m->p_paddr_valid = 0;
    }
    m->count = count;
    if (count == 0) {
      // No section can supply an address for an empty segment, so the input's virtual address is
      // kept here.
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
  // The marks on output sections record which of them come from some input section. One still
  // unmarked at the end was added to the output, and the input's headers know nothing of it.
  for (olib_section *o = output->sections; o != nullptr; o = o->next) o->segment_mark = 0;
  const elf_internal_phdr *phdrs = elf_tdata(input)->phdr;
  bool unchanged = true;
  for (unsigned i = 0; i < elf_elfheader(input)->e_phnum; ++i) {
    const elf_internal_phdr *p = &phdrs[i];
    // A PT_INTERP or PT_DYNAMIC without physical address and memory size cannot be copied as it
    // stands; rebuild_segment_map looks up an address for such a PT_INTERP.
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


// End of a segment that starts at START: the larger of its sizes counts.
uint64_t segment_end(const elf_internal_phdr &p, uint64_t start) { return start + std::max(p.p_memsz, p.p_filesz); }

// The ends are exclusive: 0x1000-0x2000 and 0x2000-0x3000 merely touch and do not overlap.
bool ranges_overlap(uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end) {
  return (a >= b && a < b_end) || (b >= a && b < a_end);
}

bool is_tls(const olib_section *s) { return (s->flags & SEC_THREAD_LOCAL) != 0; }

// Size of a section inside a segment: a TLS section without contents
// takes no room outside PT_TLS.
uint64_t size_in_segment(const olib_section *s, const elf_internal_phdr &p) {
  // A .tbss of 0x40 bytes counts as 0x40 in PT_TLS but as 0 in a PT_LOAD, where the next section
  // may start at the same address.
  return is_tls(s) && (s->flags & SEC_LOAD) == 0 && p.p_type != PT_TLS ? 0 : s->size;
}

// Whether a section lies in the segment by LMA, BASE being the segment's
// physical address (0: not usable).
bool contained_by_lma(const olib_section *s, const elf_internal_phdr &p, uint64_t base, uint64_t opb) {
  // Addresses count target bytes and header fields count octets, hence the factor. The end is
  // inclusive, so a section that ends exactly where the segment does still fits.
  return base != 0 && s->lma * opb >= base && s->lma * opb + size_in_segment(s, p) <= segment_end(p, base);
}

bool contained_by_vma(const olib_section *s, const elf_internal_phdr &p, uint64_t opb) {
  return s->vma * opb >= p.p_vaddr && s->vma * opb + size_in_segment(s, p) <= segment_end(p, p.p_vaddr);
}

// A SHT_NOTE section within the file range of a PT_NOTE segment.
bool note_in_segment(const olib_section *s, const elf_internal_phdr &p) {
  // Notes are matched by file offset, since a note section need not be allocated and its addresses
  // may then say nothing.
  if (p.p_type != PT_NOTE || s->format_data == nullptr) return false;
  const elf_internal_shdr &h = elf_section_data_of(s)->this_hdr;
  return h.sh_type == SHT_NOTE && h.sh_offset >= p.p_offset && h.sh_offset + h.sh_size <= p.p_offset + p.p_filesz;
}

// In a core file the notes count as fitting their segment whatever their load address is.
bool corefile_note(const olib *input, const olib_section *s, const elf_internal_phdr &p) {
  return input->format == olib_core && note_in_segment(s, p);
}

// Whether an input section belongs to an input segment when the segment
// map is rebuilt.
bool in_input_segment(const olib_section *s, const elf_internal_phdr &p, uint64_t opb) {
  // A section must match by load or virtual address and be allocated, or be a note; the lines
  // after that rule out false matches. A TLS section may be in PT_TLS and PT_LOAD alone, and
  // PT_TLS takes nothing else.
  if (p.p_type == PT_GNU_STACK) return false;
  if (!(((contained_by_lma(s, p, p.p_paddr, opb) || contained_by_vma(s, p, opb)) && (s->flags & SEC_ALLOC) != 0) ||
        note_in_segment(s, p)))
    return false;
  if (p.p_type == PT_TLS && !is_tls(s)) return false;
  if (is_tls(s) && p.p_type != PT_TLS && p.p_type != PT_LOAD) return false;
  // An empty section that happens to sit at the start of the dynamic segment would match by
  // address, although it is no part of it.
  if (p.p_type == PT_DYNAMIC && s->size == 0 && s->vma * opb == p.p_vaddr && std::strcmp(s->name, ".dynamic") != 0)
    return false;
  // The mark is set when a PT_LOAD takes the section, so a later PT_LOAD that also covers its
  // address does not take it again. Other segment types may share it.
  return p.p_type != PT_LOAD || !s->segment_mark;
}

// ALIGN must be a power of two, with 0 and 1 meaning none. For example, 0x1234 aligned to 0x1000
// gives 0x2000.
uint64_t align_up(uint64_t v, uint64_t align) { return align > 1 ? (v + align - 1) & ~(align - 1) : v; }

// Segments whose sections moved or changed: the input's program headers
// are merged where they overlap, and each is refilled with the output
// sections of the input sections it held, split where the sections no
// longer fit together.
bool rebuild_segment_map(olib *input, olib *output) {
  const elf_internal_ehdr *ehdr = elf_elfheader(input);
  const unsigned n = ehdr->e_phnum;
  const uint64_t opb = olib_octets_per_byte(input, nullptr);
  const elf_backend_data *bed = get_elf_backend_data(output);
  const bool paddr_zero = (bed->flags & elf_bed_flag::want_p_paddr_set_to_zero) != 0;
  const uint64_t maxpagesize = std::max<uint64_t>(_olib_elf_maxpagesize(bed), 1);

  unsigned section_count = 0;
  for (olib_section *s = input->sections; s != nullptr; s = s->next) {
    // The marks now serve on input sections, meaning taken by a PT_LOAD, so old values must be
    // cleared before in_input_segment reads them.
    s->segment_mark = 0;
    ++section_count;
  }
  // The input's headers are merged and retyped on a copy.
  std::vector<elf_internal_phdr> phdrs(elf_tdata(input)->phdr, elf_tdata(input)->phdr + n);
  bool paddr_valid = false;
  for (const elf_internal_phdr &p : phdrs)
    if (p.p_paddr != 0) paddr_valid = true;

  // The table of program headers is sized for the input's number of
  // headers: an estimate, put right once the segments are counted.
  const uint64_t phdr_table = uint64_t(n) * ehdr->e_phentsize;

  for (elf_internal_phdr &p : phdrs) {
    // A PT_INTERP with file contents but no addresses would match no section by address. It gets
    // the virtual address of the first section with contents inside its file range.
    if (p.p_type == PT_INTERP && p.p_vaddr == 0 && p.p_paddr == 0 && p.p_memsz == 0 && p.p_filesz > 0) {
      for (olib_section *s = input->sections; s != nullptr; s = s->next) {
        if (s->size == 0 || (s->flags & SEC_HAS_CONTENTS) == 0 || s->format_data == nullptr) continue;
        const elf_internal_shdr &h = elf_section_data_of(s)->this_hdr;
        if (h.sh_offset >= p.p_offset && h.sh_offset + s->size <= p.p_offset + p.p_filesz) {
          p.p_vaddr = s->vma * opb;
          break;
        }
      }
    }
    // Headers of type PT_NULL are passed over below, so the rebuilt map gets no entry for this
    // one.
    if (p.p_type == PT_GNU_RELRO) p.p_type = PT_NULL;
  }
  for (unsigned j = 1; j < n; ++j) {
    elf_internal_phdr &later = phdrs[j];
    for (unsigned i = 0; i < j && later.p_type == PT_LOAD; ++i) {
      elf_internal_phdr &earlier = phdrs[i];
      if (earlier.p_type != PT_LOAD) continue;
      // Both the virtual and the physical ranges have to overlap; segments that share just one of
      // them stay apart.
      if (!ranges_overlap(earlier.p_vaddr, segment_end(earlier, earlier.p_vaddr), later.p_vaddr,
                          segment_end(later, later.p_vaddr)) ||
          !ranges_overlap(earlier.p_paddr, segment_end(earlier, earlier.p_paddr), later.p_paddr,
                          segment_end(later, later.p_paddr)))
        continue;
      // KEEP starts no higher than DROP, so moving its end is enough. If KEEP ends at 0x3000 and
      // DROP at 0x4000, both sizes of KEEP grow by 0x1000; a DROP that ends inside KEEP changes
      // nothing.
      auto grow = [](elf_internal_phdr &keep, const elf_internal_phdr &drop) {
        const uint64_t keep_end = segment_end(keep, keep.p_vaddr), drop_end = segment_end(drop, drop.p_vaddr);
        if (drop_end > keep_end) {
          keep.p_memsz += drop_end - keep_end;
          keep.p_filesz += drop_end - keep_end;
        }
      };
      if (earlier.p_vaddr < later.p_vaddr) {
        grow(earlier, later);
        later.p_type = PT_NULL;
        // The kept header has grown and may now reach one it was already compared with, so the
        // comparison starts over. Each restart has retired a header, which bounds their number.
        j = 0;  // scan again from the second header
        break;
      }
      grow(later, earlier);
      earlier.p_type = PT_NULL;
    }
  }

  // Large enough for all input sections, and refilled for each segment with the candidates at the
  // front.
  std::vector<olib_section *> sections(section_count);
  elf_segment_map *head = nullptr, **tail = &head;
  elf_segment_map *phdr_seg = nullptr;
  bool phdrs_in_load = false;
  for (const elf_internal_phdr &p : phdrs) {
    if (p.p_type == PT_NULL) continue;
    // The candidates: input sections in the segment that are output.
    unsigned count = 0;
    bool first_removed = false, seen = false;
    for (olib_section *s = input->sections; s != nullptr; s = s->next) {
      if (!in_input_segment(s, p, opb)) continue;
      // If the first section of the segment is gone, the input's physical address no longer
      // describes its start and is not marked valid.
      if (!seen) first_removed = s->output_section == nullptr;
      seen = true;
      if (s->output_section != nullptr) sections[count++] = s;
    }
    elf_segment_map *map = new_map(output, count);
    if (map == nullptr) return false;
    map->p_type = p.p_type;
    map->p_flags = p.p_flags;
    map->p_flags_valid = 1;
    map->p_paddr = p.p_paddr;
    map->p_paddr_valid = paddr_valid && !first_removed;
    map->includes_filehdr = p.p_offset == 0 && p.p_filesz >= ehdr->e_ehsize;
    const uint64_t ph_end = ehdr->e_phoff + uint64_t(n) * ehdr->e_phentsize;
    if (p.p_offset <= ehdr->e_phoff && p.p_offset + p.p_filesz >= ph_end) {
      if (p.p_type != PT_LOAD || !phdrs_in_load) map->includes_phdrs = 1;
      if (p.p_type == PT_LOAD) phdrs_in_load = true;
    }
    if (count == 0) {
      map->p_vaddr_offset = p.p_vaddr / opb;
      // Warns when the segment had file contents or was empty to begin with. One with just
      // zero-filled memory (p_filesz 0, p_memsz above 0) passes silently.
      if (p.p_type == PT_LOAD && (p.p_filesz > 0 || p.p_memsz == 0))
        _olib_error_handler("%pB: warning: empty loadable segment detected at vaddr=%#lx, is this intentional?",
                            input, (unsigned long)p.p_vaddr);
      *tail = map;
      tail = &map->next;
      continue;
    }
    auto headers = [&](const elf_segment_map *m) {
      return (m->includes_filehdr ? uint64_t(ehdr->e_ehsize) : 0) + (m->includes_phdrs ? phdr_table : 0);
    };

    const olib_section *first_out = sections[0]->output_section;
    // The input gave no physical addresses. If the headers followed by alignment padding lead
    // exactly to the first section's address, the segment's virtual address serves as the physical
    // one, so that the containment test below has a base.
    if (!paddr_valid && p.p_vaddr != 0 && !paddr_zero && first_out->lma != 0 &&
        align_up(p.p_vaddr + headers(map), (uint64_t(1) << first_out->alignment_power) * opb) ==
            first_out->vma * opb)
      map->p_paddr = p.p_vaddr;

    const olib_section *lowest = nullptr;
    unsigned fitting = 0;
    for (unsigned j = 0; j < count; ++j) {
      olib_section *o = sections[j]->output_section;
      // The candidates were chosen by where the input sections were; this asks whether their
      // output sections, possibly moved, still lie in the segment.
      if (contained_by_lma(o, p, map->p_paddr, opb) || corefile_note(input, sections[j], p) ||
          (paddr_zero && contained_by_vma(o, p, opb))) {
        ++fitting;
        if (lowest == nullptr || o->lma < lowest->lma) lowest = o;
      }
    }
    // Nothing left the segment, so one map takes all the sections in their order, and the
    // splitting below is not needed.
    if (fitting == count) {
      for (unsigned j = 0; j < count; ++j) {
        map->sections[j] = sections[j]->output_section;
        if (p.p_type == PT_LOAD) sections[j]->segment_mark = 1;
      }
      map->count = count;
      if (map->p_paddr_valid && !paddr_zero) map->p_vaddr_offset = (map->p_paddr + headers(map)) / opb - lowest->lma;
      *tail = map;
      tail = &map->next;
      continue;
    }

    // Some sections moved out of the segment: start it at the lowest one
    // that still fits and split it where the sections part.
    const olib_section *base = lowest != nullptr ? lowest : first_out;
    map->p_paddr = base->lma * opb;
    if (map->includes_phdrs) {
      map->p_paddr -= phdr_table;
      phdr_seg = map;
    }
    if (map->includes_filehdr) {
      // The padding between headers and section is unknown, so the start is rounded down. With an
      // LMA of 0x400100, alignment 16, a table of 0xa8 and a file header of 0x40 bytes, the start
      // 0x400018 becomes 0x400010; adding the headers and aligning up gives 0x400100 again, as the
      // check in the loop demands.
      uint64_t align = uint64_t(1) << base->alignment_power;
      if (p.p_align != 0 && p.p_align < align) align = p.p_align;
      map->p_paddr -= ehdr->e_ehsize;
      map->p_paddr &= ~(align * opb - 1);
    }
    unsigned placed = 0;
    // Each pass fills one map with the sections that fit it and starts the next at the first one
    // it had to skip. Placed sections are set to null in the vector, so none is placed twice.
    for (bool first_map = true;; first_map = false) {
      olib_section *suggested = nullptr;
      for (unsigned j = 0; j < count; ++j) {
        olib_section *s = sections[j];
        if (s == nullptr) continue;
        olib_section *o = s->output_section;
        if (!contained_by_lma(o, p, map->p_paddr, opb) && !corefile_note(input, s, p)) {
          if (suggested == nullptr) suggested = o;
          continue;
        }
        if (map->count == 0) {
          // The first section must follow the headers with no more than alignment padding between;
          // otherwise this layout cannot be expressed and the copy fails.
          if (align_up(map->p_paddr + headers(map), (uint64_t(1) << o->alignment_power) * opb) != o->lma * opb) {
            olib_set_error(olib_error_sorry);
            return false;
          }
        } else {
          const olib_section *prev = map->sections[map->count - 1];
          // Splits where a gap reaches into another page, or where the section overlaps or
          // precedes the last one. With 0x1000 pages and a previous end of 0x1800, a section at
          // 0x1f00 stays (both round up to 0x2000), while one at 0x2400 rounds to 0x3000 and goes
          // to a new segment.
          if (align_up(prev->lma + prev->size, maxpagesize) < align_up(o->lma, maxpagesize) ||
              prev->lma + prev->size > o->lma) {
            if (suggested == nullptr) suggested = o;
            continue;
          }
        }
        map->sections[map->count++] = o;
        sections[j] = nullptr;
        ++placed;
        if (p.p_type == PT_LOAD) s->segment_mark = 1;
      }
      *tail = map;
      tail = &map->next;
      if (placed == count) break;
      // A section that fits no segment of its own would be tried forever.
      if (suggested == nullptr || (map->count == 0 && !first_map)) {
        olib_set_error(olib_error_sorry);
        return false;
      }
      // COUNT slots are more than the remaining sections need, but no further count is required.
      // The new map is zeroed, so it claims neither the file header nor the program headers.
      elf_segment_map *next = new_map(output, count);
      if (next == nullptr) return false;
      next->p_type = p.p_type;
      next->p_flags = p.p_flags;
      next->p_flags_valid = 1;
      next->p_paddr = suggested->lma * opb;
      next->p_paddr_valid = paddr_valid;
      map = next;
    }
  }

  elf_seg_map(output) = head;
  if (phdr_seg != nullptr) {
    // The headers were placed for the input's number of them: with more
    // segments now, the segment holding them starts lower.
    unsigned segments = 0;
    for (elf_segment_map *m = head; m != nullptr; m = m->next) ++segments;
    // An input with 4 headers that becomes 6 segments needs two more table entries, so the start
    // moves down by 2 * e_phentsize.
    if (segments > n) phdr_seg->p_paddr -= uint64_t(segments - n) * ehdr->e_phentsize;
    for (elf_segment_map *m = head; m != nullptr; m = m->next)
      if (m->p_type == PT_PHDR) {
        // The program header table follows the file header when the segment holds both, so PT_PHDR
        // is moved along with it.
        m->p_paddr = phdr_seg->p_paddr + (phdr_seg->includes_filehdr ? ehdr->e_ehsize : 0);
        break;
      }
  }
  return true;
}

}  // namespace

// Runs once the output sections are set up, since their addresses, sizes and flags decide between
// copying the program headers and rebuilding them. Each successful path ends by correcting the
// groups, with null marking the sections that were dropped.
bool _olib_elf_copy_private_header_data(olib *input, olib *output) {
  if (!both_elf(input, output)) return true;
  // A segment map the output already has is left alone, and an input without program headers has
  // none to give; just the groups need care then.
  if (elf_tdata(output)->o == nullptr || elf_seg_map(output) != nullptr || elf_elfheader(input)->e_phnum == 0 ||
      elf_tdata(input)->phdr == nullptr)
    return _olib_elf_fixup_group_sections(input, nullptr);
  const elf_backend_data *bed = get_elf_backend_data(output);
  const bool same_target = input->target == output->target;
  // A target that wants p_paddr zero goes through the rebuild even when nothing changed, because
  // the plain copy keeps the input's physical addresses.
  if (same_target && (bed->flags & elf_bed_flag::want_p_paddr_set_to_zero) == 0 &&
      segments_unchanged(input, output)) {
    if (!copy_segment_map_as_is(input, output)) return false;
    return _olib_elf_fixup_group_sections(input, nullptr);
  }
  if (same_target) {
    // The output's segments are aligned as the input's largest one.
    uint64_t align = 0;
    const elf_internal_phdr *phdrs = elf_tdata(input)->phdr;
    // The page size has to be set before rebuild_segment_map runs, as that asks for it when
    // deciding where to split.
    for (unsigned i = 0; i < elf_elfheader(input)->e_phnum; ++i)
      if (phdrs[i].p_type == PT_LOAD) align = std::max(align, phdrs[i].p_align);
    if (align > uint64_t(1) << 62)
      _olib_error_handler("%pB: warning: segment alignment of %#lx is too large", input, (unsigned long)align);
    else if (align != 0 && align != bed->maxpagesize)
      olib_emul_set_maxpagesize(output->target->name, align);
  }
  if (!rebuild_segment_map(input, output)) return false;
  return _olib_elf_fixup_group_sections(input, nullptr);
}
