// File layout of ELF executables and shared objects.  The segment map
// becomes program headers: every section of a PT_LOAD gets a file offset
// congruent to its address modulo the page size (so the loader can map the
// file page by page), the file and program headers are reserved in front of
// the first segment that loads them, and a segment without file contents
// (only .bss) points into a page it shares instead of past the end of the
// file.  Non-load segments (PT_TLS, PT_NOTE, PT_GNU_RELRO...) then take
// their offsets and sizes from the sections already placed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "olib/archures.h"
#include "olib/elf/elf_segments.h"
#include "olib/olib_link.h"

using namespace elfc;

namespace {

// Section addresses count target bytes while program header fields count octets, so an address is
// multiplied by this factor before it meets a p_vaddr or p_paddr, and divided by it on the way
// back.
uint64_t octets(const olib *obj) { return olib_octets_per_byte(obj, nullptr); }

// The bytes to add to a file offset so that it is congruent to the address
// modulo the alignment.
uint64_t bias(uint64_t address, uint64_t offset, uint64_t align) {
  // A zero alignment means no constraint; taken as 1 it gives a bias of 0 instead of a division by
  // zero.
  if (align == 0) align = 1;
  // The subtraction may wrap when the offset exceeds the address; for a power-of-two alignment the
  // remainder is still right. Address 0x401010, offset 0x2345 and alignment 0x1000 give 0xccb, and
  // 0x2345 + 0xccb = 0x3010, which shares the low bits 0x010 with the address.
  return (address - offset) % align;
}

bool is_nobits(const elf_internal_shdr *hdr) { return hdr->sh_type == SHT_NOBITS; }

// Zero bytes for a gap inside a segment, written through a small buffer:
// the gap's size comes from section addresses and can be large.
bool write_zeros(olib *obj, uint64_t offset, uint64_t count) {
  static const unsigned char zeros[4096] = {};
  // One seek is enough, as the writes below follow one another: a gap of 10000 bytes goes out as
  // 4096, 4096 and 1808.
  if (olib_seek(obj, int64_t(offset), SEEK_SET) != 0) return false;
  while (count > 0) {
    uint64_t n = std::min<uint64_t>(count, sizeof zeros);
    if (olib_bwrite(zeros, int64_t(n), obj) != int64_t(n)) return false;
    count -= n;
  }
  return true;
}

bool is_core(const olib *obj) { return obj->format == olib_core; }

// The section walk of one segment: offsets of its sections, its sizes and
// flags.
bool walk_sections(olib *obj, elf_segment_map *m, elf_internal_phdr *p, uint64_t &off, uint64_t &off_adjust,
                   uint64_t opb) {
  // A load segment given its own load address (AT() in PHDRS) has its load
  // image start there, wherever its sections' own load addresses lie: a
  // section's place in the image is its load address measured from the
  // segment's start (the first section's load address less the headers and
  // gap before it in memory), moved to p_paddr.  Otherwise p_paddr was
  // taken from the first section and the shift is 0.
  uint64_t lma_shift = 0;
  if (p->p_type == PT_LOAD && m->p_paddr_valid && m->count > 0) {
    const olib_section *first = m->sections[0];
    // Example with one octet per byte: first section at vma 0x1200 and lma 0x8200, p_vaddr 0x1000,
    // p_paddr 0x50000. The headers and gap take 0x200, so the image would start at 0x8000 and the
    // shift is 0x48000; the section then counts as loaded at 0x50200.
    lma_shift = p->p_paddr - (first->lma * opb - (first->vma * opb - p->p_vaddr));
  }
  for (unsigned i = 0; i < m->count; i++) {
    olib_section *sec = m->sections[i];
    elf_internal_shdr *hdr = &elf_section_data_of(sec)->this_hdr;
    uint64_t align = uint64_t(1) << sec->alignment_power;
    const bool nobits = is_nobits(hdr);
    // Sections that take no room in the segment skip the gap arithmetic: a NOBITS section that is
    // not allocated, and a .tbss seen from a PT_LOAD, whose address range may overlap that of the
    // section after it.
    if ((p->p_type == PT_LOAD || p->p_type == PT_TLS) &&
        (!nobits || ((hdr->sh_flags & SHF_ALLOC) &&
                     ((hdr->sh_flags & SHF_TLS) == 0 || p->p_type == PT_TLS)))) {
      // The TLS block is laid out by address: the gaps its sections leave
      // for alignment count in its size whatever their load addresses are
      // (a .tbss gets the load address of its load region unaligned).
      const bool by_address = p->p_type == PT_TLS;
      uint64_t p_start = by_address ? p->p_vaddr : p->p_paddr;
      // The end of what the segment holds so far, headers included; the distance from here to the
      // section's start is the gap to add.
      uint64_t p_end = p_start + p->p_memsz;
      uint64_t s_start = by_address ? sec->vma * opb : sec->lma * opb + lma_shift;
      // Unsigned: a section that starts before the end gives a huge value here, which the two
      // tests below must catch before it reaches the sizes.
      uint64_t adjust = s_start - p_end;
      if (by_address && (s_start < p_end || p_end < p_start)) {
        adjust = 0;
      } else if (adjust != 0 && (s_start < p_end || p_end < p->p_paddr)) {
        // In a load segment given its own load address (AT() in PHDRS) a
        // section keeps in the load image the distance from the segment's
        // start that it has in memory, so that the gaps before it (its
        // alignment, sections of other segments between) stay in the
        // segment; only one that would then overlap the one before it is
        // packed against it.
        uint64_t to = p_end;
        // Example: p_vaddr 0x1000, p_paddr 0x8000, a section at vma 0x1300 and p_end 0x8200. Its
        // distance in memory, 0x300, puts it at 0x8300, past the end, so a gap of 0x100 is kept.
        // At p_end 0x8400 it would overlap and is packed at 0x8400.
        const uint64_t vma = sec->vma * opb;
        if (p->p_type == PT_LOAD && m->p_paddr_valid && p_end >= p->p_paddr && vma >= p->p_vaddr &&
            p->p_paddr + (vma - p->p_vaddr) > p_end)
          to = p->p_paddr + (vma - p->p_vaddr);
        _olib_error_handler("%pB: section %pA lma %#lx adjusted to %#lx", obj, sec,
                            (unsigned long)((s_start - lma_shift) / opb), (unsigned long)((to - lma_shift) / opb));
        // The new load address is stored on the section with the shift taken out again, so that it
        // stays in the terms of the other sections' load addresses.
        sec->lma = (to - lma_shift) / opb;
        adjust = to - p_end;
      }
      // The gap enters the memory size before the file size is compared with it below; the
      // section's own size is added further down.
      p->p_memsz += adjust;
      if (p->p_type == PT_LOAD) {
        if (!nobits) {
          // File contents now follow any leading NOBITS section, so the step made for that section
          // has to stay in the file and is no longer taken back.
          off_adjust = 0;
          if (p->p_filesz + adjust < p->p_memsz) {
            // Contents after bss-like sections of the same segment: the gap
            // becomes zero bytes in the file.
            adjust = p->p_memsz - p->p_filesz;
            // Example: p_filesz 0x100, p_memsz 0x180 after a bss of 0x80, and a gap of 0x10. The
            // memory size is now 0x190, so 0x90 zero bytes are written and both the offset and
            // p_filesz move on by 0x90, which brings file and memory back in step.
            if (!write_zeros(obj, off, adjust)) return false;
          }
        } else if (i == 0) {
          // A leading NOBITS section: its offset follows its address; the
          // step is taken back after the segment.
          off += adjust;
          off_adjust += adjust;
        }
      }
      if (!nobits) {
        off += adjust;
        p->p_filesz += adjust;
      }
    }
    if (p->p_type == PT_NOTE && is_core(obj)) {
      // The first section of a core file's note segment stands for the whole segment: it takes the
      // offset, and its size becomes the file size. The memory size is 0, since notes of a core
      // file are not loaded.
      if (i == 0) {
        hdr->sh_offset = off;
        sec->filepos = int64_t(off);
        off += hdr->sh_size;
        p->p_filesz = hdr->sh_size;
        p->p_memsz = 0;
        p->p_align = 1;
      } else {
        // Later sections of the core note segment are emptied. The jump to the next section also
        // keeps them out of the sizes and flags computed below.
        sec->filepos = 0;
        hdr->sh_size = 0;
        hdr->sh_flags = 0;
        sec->size = 0;
        sec->flags = 0;
        continue;
      }
    } else {
      // Offsets are handed out while walking PT_LOAD segments. The other segment types find their
      // sections already placed and just add up sizes here.
      if (p->p_type == PT_LOAD) {
        hdr->sh_offset = off;
        sec->filepos = int64_t(off);
        // A NOBITS section gets an offset but does not advance it, so the next contents may share
        // that offset.
        if (!nobits) off += hdr->sh_size;
      } else if (nobits && (hdr->sh_flags & SHF_TLS) && hdr->sh_offset == 0) {
        // A .tbss that no PT_LOAD holds.
        hdr->sh_offset = off + bias(hdr->sh_addr, off, align);
        sec->filepos = int64_t(hdr->sh_offset);
      }
      // The file size counts sections with contents, the memory size allocated ones. A .tbss adds
      // to memory in PT_TLS alone: each thread gets its own copy, and the load image has no room
      // for it.
      if (!nobits) {
        p->p_filesz += hdr->sh_size;
        if (hdr->sh_flags & SHF_ALLOC) p->p_memsz += hdr->sh_size;
      } else if (hdr->sh_flags & SHF_ALLOC) {
        if (p->p_type == PT_TLS || (hdr->sh_flags & SHF_TLS) == 0) p->p_memsz += hdr->sh_size;
      }
      // The segment takes the strictest alignment among its sections, unless the map fixes one or
      // it is a demand-paged PT_LOAD, whose p_align is the page size set by the caller.
      if (align > p->p_align && !m->p_align_valid && !(p->p_type == PT_LOAD && (obj->flags & OLIB_DEMAND_PAGED)))
        p->p_align = align;
    }
    // Without flags from the map, permissions are the union over the sections: one writable
    // section makes the whole segment writable.
    if (!m->p_flags_valid) {
      p->p_flags |= PF_R;
      if (hdr->sh_flags & SHF_EXECINSTR) p->p_flags |= PF_X;
      if (hdr->sh_flags & SHF_WRITE) p->p_flags |= PF_W;
    }
  }
  return true;
}

void define_ehdr_start(olib *obj, olib_link_info *info, const elf_segment_map *hdr_seg,
                       const elf_internal_phdr *phdrs, uint64_t opb) {
  // The symbol has an address only if a load segment maps the file header.
  if (!info || !info->hash || !hdr_seg || !hdr_seg->includes_filehdr) return;
  // The lookup does not create an entry, so the symbol is defined just when something in the link
  // already named it.
  auto *h = reinterpret_cast<olib_link_hash_entry *>(olib_hash_lookup(&info->hash->table, "__ehdr_start", false, false));
  while (h && (h->type == olib_link_hash_indirect || h->type == olib_link_hash_warning)) h = h->u.i.link;
  if (!h) return;
  // A definition from the program itself wins and is left alone.
  if (h->type != olib_link_hash_new && h->type != olib_link_hash_undefined &&
      h->type != olib_link_hash_undefweak && h->type != olib_link_hash_common)
    return;
  // The segment begins with the file header, so its start address is the header's address.
  uint64_t address = phdrs[hdr_seg->idx].p_vaddr / opb;
  olib_section *sec = hdr_seg->count > 0 ? hdr_seg->sections[0] : nullptr;
  if (!sec)
    for (const elf_segment_map *m = elf_seg_map(obj); m; m = m->next)
      if (m->p_type == PT_LOAD && m->count > 0) {
        sec = m->sections[0];
        break;
      }
  if (sec) {
    // The value is relative to the section and may wrap below zero: header at 0x400000 and section
    // at 0x400200 store -0x200 modulo 2^64, and adding the section's address gives 0x400000 again.
    h->u.def.value = address - sec->vma;
  } else {
    // No load segment has a section to be relative to, so the address itself becomes an absolute
    // value.
    sec = olib_abs_section_ptr;
    h->u.def.value = address;
  }
  h->type = olib_link_hash_defined;
  h->u.def.section = sec;
}

}  // namespace

// Tests the kinds first, then the file range, then the memory range. CHECK_VMA turns the memory
// test off for segments whose sections share addresses, as overlays do.
bool elf_section_in_segment(const elf_internal_shdr *hdr, const elf_internal_phdr *seg, bool check_vma) {
  const bool tls = (hdr->sh_flags & SHF_TLS) != 0;
  const bool alloc = (hdr->sh_flags & SHF_ALLOC) != 0;
  const bool nobits = is_nobits(hdr);
  const uint64_t type = seg->p_type;
  // Outside PT_TLS a .tbss occupies nothing, so it is tested as if it were empty.
  const uint64_t size = (tls && nobits && type != PT_TLS) ? 0 : hdr->sh_size;
  if (tls) {
    if (type != PT_TLS && type != PT_GNU_RELRO && type != PT_LOAD) return false;
  } else if (type == PT_TLS || type == PT_PHDR) {
    return false;
  }
  // These segment types describe memory, so a section that is not allocated cannot belong to them.
  if (!alloc && (type == PT_LOAD || type == PT_DYNAMIC || type == PT_GNU_EH_FRAME || type == PT_GNU_STACK ||
                 type == PT_GNU_RELRO || (type >= PT_GNU_MBIND_LO && type <= PT_GNU_MBIND_LO + 0xfff)))
    return false;
  if (!nobits) {
    if (hdr->sh_offset < seg->p_offset) return false;
    uint64_t rel = hdr->sh_offset - seg->p_offset;
    // Comparing the size with the room left avoids the overflow an end offset could have. Example:
    // p_offset 0x1000, p_filesz 0x500, and a section at 0x1400 of size 0x200: rel is 0x400, 0x100
    // bytes are left, and the section is refused.
    if (rel > seg->p_filesz || size > seg->p_filesz - rel) return false;
  }
  if (check_vma && alloc) {
    if (hdr->sh_addr < seg->p_vaddr) return false;
    uint64_t rel = hdr->sh_addr - seg->p_vaddr;
    if (rel > seg->p_memsz || size > seg->p_memsz - rel) return false;
  }
  if ((type == PT_DYNAMIC || type == PT_NOTE) && size == 0 && seg->p_memsz != 0) {
    // An empty section at a segment's edge belongs to the neighbour.
    bool inside_file =
        nobits || (hdr->sh_offset > seg->p_offset && hdr->sh_offset - seg->p_offset < seg->p_filesz);
    bool inside_mem = !alloc || (hdr->sh_addr > seg->p_vaddr && hdr->sh_addr - seg->p_vaddr < seg->p_memsz);
    if (!inside_file || !inside_mem) return false;
  }
  return true;
}

void dump_segment_sections(const elf_segment_map *m) {
  // stdout is flushed first so that its buffered text comes out ahead of what is written to stderr
  // here.
  std::fflush(stdout);
  const char *name = get_segment_type(m->p_type);
  if (name) std::fprintf(stderr, "%s:", name);
  else if (m->p_type >= 0x70000000 && m->p_type <= 0x7fffffff)
    std::fprintf(stderr, "LOPROC+%7.7lx:", (unsigned long)(m->p_type - 0x70000000));
  else if (m->p_type >= 0x60000000 && m->p_type <= 0x6fffffff)
    std::fprintf(stderr, "LOOS+%7.7lx:", (unsigned long)(m->p_type - 0x60000000));
  else std::fprintf(stderr, "%8.8lx:", (unsigned long)m->p_type);
  for (unsigned i = 0; i < m->count; i++) std::fprintf(stderr, " %s", m->sections[i]->name);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Numbers the segments, reserves room for their headers, then walks them in sorted order with one
// running file offset. It leaves the header array in the object's data and the end of the placed
// contents in next_file_pos, from which assign_file_positions_for_non_load_sections goes on, so it
// must run first.
bool place_load_sections(olib *obj, olib_link_info *info) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  elf_obj_data *t = elf_tdata(obj);
  elf_internal_ehdr *ehdr = elf_elfheader(obj);
  // Without a link there is no segment map made beforehand, so it is built here from the sections.
  if (!info && !_olib_elf_map_sections_to_segments(obj, nullptr)) return false;
  const uint64_t opb = octets(obj);
  const uint64_t phdr_size = bed->s->phdr_size;

  unsigned alloc = 0;
  // The index is the place in map order, which is the order of the program headers. The walk below
  // goes in another order and finds each header through this index.
  for (elf_segment_map *m = elf_seg_map(obj); m; m = m->next) m->idx = alloc++;
  ehdr->e_phoff = alloc > 0 ? bed->s->ehdr_size : 0;
  ehdr->e_phentsize = alloc > 0 ? phdr_size : 0;
  ehdr->e_phnum = alloc;

  uint64_t actual;
  // All ones means that no header size was settled yet, so it is set to exactly what the segments
  // need. Otherwise the reserved size stands, and headers beyond the segments stay zero.
  if (t->o->program_header_size == ~uint64_t(0)) {
    actual = alloc;
    t->o->program_header_size = alloc * phdr_size;
  } else {
    if (t->o->program_header_size % phdr_size != 0) olib_assert(__FILE__, __LINE__);
    actual = t->o->program_header_size / phdr_size;
    if (actual < alloc) {
      // Room was reserved in front of the first section for fewer headers
      // than there are segments: writing them all would overwrite it.
      _olib_error_handler("%pB: %u program headers do not fit in the %lu reserved for them", obj, alloc,
                          (unsigned long)actual);
      olib_set_error(olib_error_bad_value);
      return false;
    }
  }
  if (alloc == 0) {
    t->o->next_file_pos = bed->s->ehdr_size;
    return true;
  }

  // One allocation holds the headers, ACTUAL of them, followed by the array of segment pointers to
  // be sorted. It is zeroed, so fields not assigned below, such as the p_offset of a segment that
  // starts with the file header, are 0.
  auto *phdrs = static_cast<elf_internal_phdr *>(
      olib_zalloc(obj, actual * sizeof(elf_internal_phdr) + alloc * sizeof(elf_segment_map *)));
  if (!phdrs) return false;
  t->phdr = phdrs;
  auto **sorted = reinterpret_cast<elf_segment_map **>(phdrs + actual);

  unsigned j = 0;
  for (elf_segment_map *m = elf_seg_map(obj); m; m = m->next) {
    sorted[j++] = m;
    // The sections of a core note segment keep their order, because walk_sections treats the first
    // one specially.
    if (m->count > 1 && !(m->p_type == PT_NOTE && is_core(obj))) {
      // std::sort does not keep the order of equal elements, so each section's place is noted
      // beforehand where the comparison can read it.
      for (unsigned i = 0; i < m->count; i++) m->sections[i]->target_index = int32_t(i);
      std::sort(m->sections, m->sections + m->count,
                [](olib_section *a, olib_section *b) { return elf_sort_sections(&a, &b) < 0; });
    }
  }
  if (alloc > 1)
    std::stable_sort(sorted, sorted + alloc,
                     [](elf_segment_map *a, elf_segment_map *b) { return elf_sort_segments(&a, &b) < 0; });

  // Without demand paging the page size is 1, so it puts no constraint on offsets; section
  // alignments still do.
  uint64_t maxpagesize = (obj->flags & OLIB_DEMAND_PAGED) ? _olib_elf_maxpagesize(bed) : 1;
  if (maxpagesize == 0) maxpagesize = 1;

  uint64_t off = bed->s->ehdr_size;
  elf_segment_map *phdr_load_seg = nullptr;
  // The search ends at the first segment that is not PT_LOAD, so it relies on the sort to put load
  // segments first.
  for (unsigned i = 0; i < alloc && sorted[i]->p_type == PT_LOAD; i++)
    if (sorted[i]->includes_phdrs) {
      phdr_load_seg = sorted[i];
      break;
    }
  // No load segment carries the program headers, so their room comes right after the ELF header.
  // Otherwise it is added when the walk reaches the segment that carries them.
  if (!phdr_load_seg) off += actual * phdr_size;

  for (unsigned j2 = 0; j2 < alloc; j2++) {
    elf_segment_map *m = sorted[j2];
    elf_internal_phdr *p = &phdrs[m->idx];
    p->p_type = m->p_type;
    p->p_flags = m->p_flags;
    if (m->count == 0) p->p_vaddr = m->p_vaddr_offset * opb;
    else p->p_vaddr = (m->sections[0]->vma + m->p_vaddr_offset) * opb;
    if (m->p_paddr_valid) p->p_paddr = m->p_paddr;
    else if (m->count == 0) p->p_paddr = 0;
    else p->p_paddr = (m->sections[0]->lma + m->p_vaddr_offset) * opb;

    if (p->p_type == PT_LOAD && (obj->flags & OLIB_DEMAND_PAGED)) {
      // An alignment fixed by the map also replaces the page size used for the segments that
      // follow.
      if (m->p_align_valid) maxpagesize = m->p_align;
      p->p_align = maxpagesize;
    } else if (m->p_align_valid) {
      p->p_align = m->p_align;
    } else if (m->count == 0) {
      p->p_align = uint64_t(1) << bed->s->file_align_log2;
    }

    if (m == phdr_load_seg) {
      // The segment starts at the program headers. With the file header included it starts at
      // offset 0, which the field already holds.
      if (!m->includes_filehdr) p->p_offset = off;
      off += actual * phdr_size;
    }

    bool no_contents = false;
    uint64_t off_adjust = 0;
    if (p->p_type == PT_LOAD && m->count > 0) {
      uint64_t align;
      if (m->p_align_valid) {
        align = p->p_align;
      } else {
        unsigned align_power = 0;
        for (unsigned i = 0; i < m->count; i++)
          align_power = std::max(align_power, unsigned(m->sections[i]->alignment_power));
        // The alignment must satisfy both the page size and the strictest section, or a section
        // aligned beyond a page would end up at an offset not congruent to its address.
        align = std::max<uint64_t>(uint64_t(1) << align_power, maxpagesize);
      }
      // Stays true if every section of the segment turns out to be NOBITS, in which case the
      // segment must not lengthen the file.
      no_contents = true;
      for (unsigned i = 0; i < m->count; i++) {
        olib_section *sec = m->sections[i];
        elf_internal_shdr *hdr = &elf_section_data_of(sec)->this_hdr;
        if ((sec->flags & (SEC_LOAD | SEC_HAS_CONTENTS)) == 0) hdr->sh_type = SHT_NOBITS;
        if (!is_nobits(hdr)) no_contents = false;
      }
      // Example: offset 0x1234, address 0x402000 and alignment 0x1000 give a step of 0xdcc, so the
      // segment starts at 0x2000.
      off_adjust = bias(p->p_vaddr, off, align * opb);
      // Example with 0x1000 pages: offset 0x1234 and address 0x403300 need a step of 0xcc to
      // 0x1300, still in the page where the previous contents end. One more page moves the segment
      // to 0x2300, which keeps the congruence.
      if (j2 > 0 && (obj->flags & OLIB_DEMAND_PAGED) && bed_flag(bed, elf_bed_flag::no_page_alias) &&
          off % maxpagesize != 0 && (off + off_adjust) / maxpagesize == off / maxpagesize)
        off_adjust += maxpagesize;  // never map one file page with two permissions
      off += off_adjust;
      // A segment with contents keeps its step. For one without, the step is remembered and taken
      // back after the walk.
      if (!no_contents) off_adjust = 0;
    }

    if (p->p_type == PT_DYNAMIC && m->count > 1 && std::strcmp(m->sections[0]->name, ".dynamic") != 0) {
      _olib_error_handler("%pB: The first section in the PT_DYNAMIC segment is not the .dynamic section", obj);
      olib_set_error(olib_error_bad_value);
      return false;
    }
    if (p->p_type == PT_NOTE)
      for (unsigned i = 0; i < m->count; i++) elf_section_data_of(m->sections[i])->this_hdr.sh_type = SHT_NOTE;

    if (m->includes_filehdr) {
      if (!m->p_flags_valid) p->p_flags |= PF_R;
      p->p_filesz = p->p_memsz = bed->s->ehdr_size;
      if (p->p_type == PT_LOAD && m->count > 0) {
        // The headers are mapped just below the first section, so its address must be at least the
        // offset reached; otherwise the subtraction below would wrap.
        if (p->p_vaddr < off || (!m->p_paddr_valid && p->p_paddr < off)) {
          _olib_error_handler("%pB: not enough room for program headers, try linking with -N", obj);
          olib_set_error(olib_error_bad_value);
          return false;
        }
        // Moves the start down so that file offset 0 falls on it: a first section at 0x400238 with
        // offset 0x238 gives a segment at 0x400000.
        p->p_vaddr -= off;
        if (!m->p_paddr_valid) p->p_paddr -= off;
      } else if (p->p_type != PT_LOAD && sorted[0]->includes_filehdr) {
        p->p_vaddr = phdrs[sorted[0]->idx].p_vaddr;
        if (!m->p_paddr_valid) p->p_paddr = phdrs[sorted[0]->idx].p_paddr;
      }
    }

    if (m->includes_phdrs) {
      if (!m->p_flags_valid) p->p_flags |= PF_R;
      p->p_filesz += actual * phdr_size;
      p->p_memsz += actual * phdr_size;
      if (!m->includes_filehdr) {
        if (p->p_type == PT_LOAD) {
          ehdr->e_phoff = p->p_offset;
          if (m->count > 0) {
            // The start moves down over the program headers and the alignment gap, that is, by the
            // distance from the segment's offset to its first section.
            p->p_vaddr -= off - p->p_offset;
            if (!m->p_paddr_valid) p->p_paddr -= off - p->p_offset;
          }
        } else if (phdr_load_seg) {
          // A PT_PHDR segment is located inside the load segment that carries the headers, whose
          // entry must be filled in already. With a load segment at 0x400000, offset 0 and an ELF
          // header of 0x40 bytes, it gets address 0x400040 and offset 0x40.
          const elf_internal_phdr *h = &phdrs[phdr_load_seg->idx];
          uint64_t d = phdr_load_seg->includes_filehdr ? bed->s->ehdr_size : 0;
          p->p_vaddr = h->p_vaddr + d;
          if (!m->p_paddr_valid) p->p_paddr = h->p_paddr + d;
          p->p_offset = h->p_offset + d;
        } else {
          p->p_offset = bed->s->ehdr_size;
        }
      }
    }

    if (p->p_type == PT_LOAD || (p->p_type == PT_NOTE && is_core(obj))) {
      if (!m->includes_filehdr && !m->includes_phdrs) {
        p->p_offset = off;
        if (no_contents) {
          uint64_t a = std::max<uint64_t>({maxpagesize, p->p_align, 1});
          // Example: offset 0x5f20 with alignment 0x1000 becomes 0xf20, still congruent to the
          // address but within the first page.
          p->p_offset = off % a;
        }
      } else {
        // The gap between the end of the headers and the first section belongs to the segment:
        // with headers up to 0x200 and the section at 0x238, 0x38 bytes are added.
        uint64_t adjust = off - (p->p_offset + p->p_filesz);
        p->p_memsz += adjust;
        if (!no_contents) p->p_filesz += adjust;
      }
    }

    if (!walk_sections(obj, m, p, off, off_adjust, opb)) return false;
    // Takes back the steps made for a segment without contents, so the next segment continues from
    // the real end of the file data.
    off -= off_adjust;

    if (p->p_type == PT_PHDR && !phdr_load_seg) {
      auto allow = reinterpret_cast<bool (*)(olib *, elf_internal_phdr *, unsigned)>(
          bed->elf_backend_allow_non_load_phdr);
      // The back end may accept program headers that no load segment maps. Otherwise this is an
      // error, which ends the layout at once when there is no link and is passed to the link's
      // callback when there is one.
      if (!allow || !allow(obj, phdrs, alloc)) {
        _olib_error_handler("%pB: error: PHDR segment not covered by LOAD segment", obj);
        if (!info) return false;
        if (info->callbacks && info->callbacks->info) info->callbacks->info("%X");
      }
    }

    if (p->p_type == PT_LOAD && !is_core(obj)) {
      // Two neighbouring sections at one address, both non-empty, cannot both fit the memory range
      // as it was added up, so just the file range is checked for such a segment.
      bool check_vma = true;
      for (unsigned i = 1; i < m->count; i++)
        if (m->sections[i]->vma == m->sections[i - 1]->vma && m->sections[i]->size != 0 &&
            m->sections[i - 1]->size != 0)
          check_vma = false;  // overlays packed into one segment
      for (unsigned i = 0; i < m->count; i++) {
        olib_section *sec = m->sections[i];
        elf_internal_shdr *hdr = &elf_section_data_of(sec)->this_hdr;
        // A mismatch is reported together with the segment's contents, but the layout goes on. A
        // .tbss is exempt, as it has no room in a load segment.
        if (!elf_section_in_segment(hdr, p, check_vma) && !((hdr->sh_flags & SHF_TLS) && is_nobits(hdr))) {
          _olib_error_handler("%pB: section `%pA' can't be allocated in segment %d", obj, sec, int(j2));
          dump_segment_sections(m);
        }
      }
    }
  }
  t->o->next_file_pos = off;
  define_ehdr_start(obj, info, phdr_load_seg, phdrs, opb);
  return true;
}

// Places the sections that no load segment placed, starting where place_load_sections stopped,
// then completes the program headers that depend on section offsets. Header 0 is the null section
// and is skipped.
bool assign_file_positions_for_non_load_sections(olib *obj, olib_link_info *info) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  elf_obj_data *t = elf_tdata(obj);
  const uint64_t opb = octets(obj);
  uint64_t off = t->o->next_file_pos;
  unsigned num_sec = elf_numsections(obj);
  for (unsigned i = 1; i < num_sec; i++) {
    elf_internal_shdr *hdr = elf_elfsections(obj)[i];
    olib_section *sec = hdr->olib_section;
    // Already placed by the segment walk: it has a file position, or it is NOBITS and needs none.
    if (sec && (sec->filepos != 0 || (is_nobits(hdr) && hdr->contents == nullptr))) {
      if (hdr->sh_offset != uint64_t(sec->filepos)) olib_assert(__FILE__, __LINE__);
    } else if (hdr->sh_flags & SHF_ALLOC) {
      if (hdr->sh_size != 0) {
        const char *name = sec ? sec->name : "*unknown*";
        _olib_error_handler("%pB: warning: allocated section `%s' not in segment", obj, name);
      }
      // An allocated section outside every segment is still put at an offset congruent to its
      // address: modulo the page size when paged and non-empty, else modulo its own alignment.
      uint64_t a = ((obj->flags & OLIB_DEMAND_PAGED) && hdr->sh_size != 0) ? _olib_elf_maxpagesize(bed) : hdr->sh_addralign;
      off += bias(hdr->sh_addr, off, a);
      off = _olib_elf_assign_file_position_for_section(hdr, off, false);
    } else if (_olib_elf_placed_late(obj, hdr)) {
      // All ones marks a section whose offset is still to be assigned; it does not advance the
      // running offset.
      hdr->sh_offset = ~uint64_t(0);
    } else {
      off = _olib_elf_assign_file_position_for_section(hdr, off, true);
    }
  }
  t->o->next_file_pos = off;

  elf_internal_phdr *phdrs = t->phdr;
  unsigned n = elf_elfheader(obj)->e_phnum;
  unsigned idx = 0;
  // Map order matches the order of the headers, so the two are walked side by side.
  for (elf_segment_map *m = elf_seg_map(obj); m && idx < n; m = m->next, idx++) {
    elf_internal_phdr *p = &phdrs[idx];
    if (m->p_type == PT_GNU_RELRO) {
      uint64_t start, end;
      // A link gives the RELRO range directly; otherwise it is rebuilt from the first section's
      // address and the size recorded in the map.
      if (info) {
        start = info->relro_start;
        end = info->relro_end;
      } else if (m->count > 0) {
        if (!m->p_size_valid) _olib_abort("elf", __LINE__, "assign_file_positions_for_non_load_sections");
        start = m->sections[0]->vma;
        end = start + m->p_size / opb;
      } else {
        start = end = 0;
      }
      bool found = false;
      if (start < end) {
        unsigned k = 0;
        // The counter also advances over segments that are skipped, so it remains the index of the
        // load segment's program header.
        for (elf_segment_map *l = elf_seg_map(obj); l && !found; l = l->next, k++) {
          if (l->p_type != PT_LOAD || l->count == 0) continue;
          olib_section *last = l->sections[l->count - 1];
          uint64_t last_end = last->vma + (((last->flags & SEC_THREAD_LOCAL) && !(last->flags & SEC_LOAD))
                                               ? 0
                                               : last->size / opb);
          // The load segment does not overlap the RELRO range at all. A .tbss at its end was
          // counted as empty above, since it occupies no load addresses.
          if (last_end <= start || l->sections[0]->vma >= end) continue;
          for (unsigned s = 0; s < l->count; s++) {
            olib_section *sec = l->sections[s];
            // The first non-empty section inside the range starts the RELRO segment, which may be
            // later than the start of the range.
            if (sec->vma < start || sec->vma >= end || sec->size == 0) continue;
            const elf_internal_phdr *lp = &phdrs[k];
            p->p_vaddr = sec->vma * opb;
            p->p_paddr = sec->lma * opb;
            p->p_offset = uint64_t(sec->filepos);
            // Example: the range ends at 0x5000 and the section starts at 0x3e10, so p_memsz is
            // 0x11f0. If the load segment's file contents end at 0x4110, p_filesz is cut to 0x300.
            p->p_memsz = end * opb - p->p_vaddr;
            p->p_filesz = std::min(p->p_memsz, lp->p_vaddr + lp->p_filesz - p->p_vaddr);
            if (!m->p_align_valid) p->p_align = 1;
            if (!m->p_flags_valid) p->p_flags = PF_R;
            found = true;
            break;
          }
        }
      }
      if (!found) {
        *p = elf_internal_phdr{};
        if (info) olib_assert(__FILE__, __LINE__);
      }
    } else if (m->p_type == PT_GNU_STACK) {
      if (m->p_size_valid) p->p_memsz = m->p_size;
    } else if (m->count != 0 && m->p_type != PT_LOAD && !(m->p_type == PT_NOTE && is_core(obj))) {
      if (m->p_type == PT_PHDR) {
        // The PT_PHDR header was completed by place_load_sections and covers the program headers
        // rather than sections, so the map's sections are dropped.
        m->count = 0;
        continue;
      }
      if (m->includes_filehdr || m->includes_phdrs) {
        _olib_error_handler("%pB: error: non-load segment %d includes file header and/or program header", obj,
                            int(idx));
        return false;
      }
      p->p_offset = uint64_t(m->sections[0]->filepos);
      p->p_filesz = 0;
      // Searches backwards for the last section with contents; the file size runs to its end, gaps
      // included. First section at 0x2000 and last contents at 0x2100 of size 0x40 give 0x140; if
      // all are NOBITS it stays 0.
      for (unsigned k = m->count; k-- > 0;) {
        const elf_internal_shdr *hdr = &elf_section_data_of(m->sections[k])->this_hdr;
        if (!is_nobits(hdr)) {
          p->p_filesz = hdr->sh_offset + hdr->sh_size - p->p_offset;
          break;
        }
      }
    }
  }
  return true;
}
