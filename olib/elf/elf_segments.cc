// The segment map of an ELF executable or shared object: which allocated
// sections go into which PT_LOAD segment, and the other segments the
// program loader reads (PT_PHDR, PT_INTERP, PT_DYNAMIC, PT_NOTE, PT_TLS,
// PT_GNU_PROPERTY, PT_GNU_EH_FRAME, PT_GNU_STACK, PT_GNU_RELRO).
//
// Sections are taken in address order; a new PT_LOAD starts where the load
// address stops following the virtual address, where sections overlap or a
// whole page would be skipped, after a bss-like section, and (for
// demand-paged outputs) where a writable section follows read-only ones or,
// with separate code, where code and data meet.  A map given by the linker
// script (olib_record_phdr) is only pruned.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "olib/archures.h"
#include "olib/elf/elf_segments.h"
#include "olib/olib_link.h"

using namespace elfc;

namespace {

uint64_t octets(const olib *obj) { return olib_octets_per_byte(obj, nullptr); }

// A width of 0 or of 64 and more gives an all-ones mask, since shifting a 64-bit value by 64 is
// undefined. A width of 32 gives 0xffffffff.
uint64_t address_mask(const olib *obj) {
  unsigned bits = olib_arch_bits_per_address(obj);
  return bits == 0 || bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
}

// The struct already holds one section slot, so count 3 adds room for two more pointers and count
// 0 still leaves one. The callers rely on zeroed memory: the null `next` ends the list and the
// clear valid bits mark fields as unset. They must store `count` themselves and handle a null
// return.
elf_segment_map *new_segment(olib *obj, unsigned count) {
  size_t amt = sizeof(elf_segment_map) + (count > 0 ? count - 1 : 0) * sizeof(olib_section *);
  return static_cast<elf_segment_map *>(olib_zalloc(obj, amt));
}

// The result is in address units, not octets, so that it can be added to an lma: 8 octets with opb
// 2 give 4.
uint64_t section_size_octets(const olib_section *sec, uint64_t opb) { return sec->size / opb; }

bool is_tbss(const olib_section *sec) {
  return (sec->flags & SEC_THREAD_LOCAL) != 0 && (sec->flags & SEC_LOAD) == 0;
}

}  // namespace

// Types without a case give a null pointer, so a caller must test the result before printing it.
const char *get_segment_type(uint64_t p_type) {
  switch (p_type) {
    case PT_NULL: return "NULL";
    case PT_LOAD: return "LOAD";
    case PT_DYNAMIC: return "DYNAMIC";
    case PT_INTERP: return "INTERP";
    case PT_NOTE: return "NOTE";
    case PT_SHLIB: return "SHLIB";
    case PT_PHDR: return "PHDR";
    case PT_TLS: return "TLS";
    case PT_GNU_EH_FRAME: return "EH_FRAME";
    case PT_GNU_STACK: return "STACK";
    case PT_GNU_RELRO: return "RELRO";
    default: return nullptr;
  }
}

// A qsort-style comparison: the arguments point to section pointers, not to sections. The order
// decides which sections become neighbours in a PT_LOAD, because the builder compares a section
// with its predecessor alone.
int elf_sort_sections(const void *arg1, const void *arg2) {
  const olib_section *s1 = *static_cast<olib_section *const *>(arg1);
  const olib_section *s2 = *static_cast<olib_section *const *>(arg2);
  if (s1->lma != s2->lma) return s1->lma < s2->lma ? -1 : 1;
  if (s1->vma != s2->vma) return s1->vma < s2->vma ? -1 : 1;
  // Sections without contents in memory (bss-like) go after the others.
  bool l1 = (s1->flags & (SEC_LOAD | SEC_THREAD_LOCAL)) != 0;
  // Thread-local sections count as having contents here, so .tbss sorts before .bss at the same
  // address.
  bool l2 = (s2->flags & (SEC_LOAD | SEC_THREAD_LOCAL)) != 0;
  if (l1 != l2) return l1 ? -1 : 1;
  // Empty sections first, so that they stay at the start of their address.
  uint64_t size1 = (s1->flags & SEC_LOAD) ? s1->size : 0;
  // A section that isn't loaded counts as size 0 whatever its real size, so a .tbss of 0x40 octets
  // goes before a non-empty loaded section at the same address.
  uint64_t size2 = (s2->flags & SEC_LOAD) ? s2->size : 0;
  if (size1 != size2) return size1 < size2 ? -1 : 1;
  // The map builder sets target_index to the position in the section list before sorting. The
  // values are distinct and not negative, so the subtraction can't overflow and the unstable
  // std::sort still gives one fixed order.
  return s1->target_index - s2->target_index;
}

// Orders by type first, with PT_NULL last although its value is the smallest, then puts the
// segment with the file header ahead of others of its type. Load addresses are compared for
// PT_LOAD alone, and not where no_sort_lma asks for the given order to stay.
int elf_sort_segments(const void *arg1, const void *arg2) {
  const elf_segment_map *m1 = *static_cast<elf_segment_map *const *>(arg1);
  const elf_segment_map *m2 = *static_cast<elf_segment_map *const *>(arg2);
  if (m1->p_type != m2->p_type) {
    if (m1->p_type == PT_NULL) return 1;
    if (m2->p_type == PT_NULL) return -1;
    return m1->p_type < m2->p_type ? -1 : 1;
  }
  if (m1->includes_filehdr != m2->includes_filehdr) return m1->includes_filehdr ? -1 : 1;
  if (m1->no_sort_lma != m2->no_sort_lma) return m1->no_sort_lma ? -1 : 1;
  if (m1->p_type == PT_LOAD && !m1->no_sort_lma) {
    // An explicit p_paddr is in octets, so a section's address is scaled by octets per byte before
    // the two kinds are compared. A segment with neither an address nor sections gets key 0 and
    // sorts first.
    auto lma = [](const elf_segment_map *m) -> uint64_t {
      if (m->p_paddr_valid) return m->p_paddr;
      if (m->count == 0) return 0;
      const olib_section *s = m->sections[0];
      return (s->lma + m->p_vaddr_offset) * octets(s->owner);
    };
    uint64_t a1 = lma(m1), a2 = lma(m2);
    if (a1 != a2) return a1 < a2 ? -1 : 1;
  }
  // The table slot breaks the remaining ties, so records must have distinct idx values for the
  // result to be a total order.
  if (m1->idx != m2->idx) return m1->idx < m2->idx ? -1 : 1;
  return 0;
}

// Makes a PT_LOAD from the half-open range [from, to) of the sorted array. With from equal to to
// it holds no sections, which the builder uses for a segment of headers alone. The headers are
// attached when the range starts at index 0, whatever `phdr` says for later ranges.
elf_segment_map *make_mapping(olib *obj, olib_section **sections, unsigned from, unsigned to, bool phdr) {
  elf_segment_map *m = new_segment(obj, to - from);
  if (!m) return nullptr;
  m->p_type = PT_LOAD;
  for (unsigned i = from; i < to; i++) m->sections[i - from] = sections[i];
  m->count = to - from;
  if (from == 0 && phdr) {
    m->includes_filehdr = 1;
    m->includes_phdrs = 1;
  }
  return m;
}

elf_segment_map *_olib_elf_make_dynamic_segment(olib *obj, olib_section *dynsec) {
  elf_segment_map *m = new_segment(obj, 1);
  if (!m) return nullptr;
  m->p_type = PT_DYNAMIC;
  m->count = 1;
  m->sections[0] = dynsec;
  return m;
}

// Estimates the size in octets of the program header table before a map exists, by counting the
// segments that the sections and options call for. The map builder needs this figure to decide
// whether the headers fit below the first section, and replaces it with the exact size once the
// map is done.
uint64_t get_program_header_size(olib *obj, olib_link_info *info) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  uint64_t segs = 2;  // text and data
  olib_section *s = olib_get_section_by_name(obj, ".interp");
  if (s && (s->flags & SEC_LOAD) && s->size != 0) segs += 2;  // PT_INTERP and PT_PHDR
  if (olib_get_section_by_name(obj, ".dynamic")) segs++;
  if (info && info->relro) segs++;
  if (elf_tdata(obj)->o->eh_frame_hdr) segs++;
  if (elf_tdata(obj)->o->stack_flags) segs++;
  s = olib_get_section_by_name(obj, ".note.gnu.property");
  if (s && s->size != 0) segs++;
  // Neighbouring loaded notes of equal alignment share one header, so alignment powers 2, 2, 3
  // count as two segments. The inner loop leaves `s` on the last note of the run, and the outer
  // step moves past it.
  for (s = obj->sections; s; s = s->next) {
    if ((s->flags & SEC_LOAD) && elf_section_type(s) == SHT_NOTE) {
      unsigned align = s->alignment_power;
      segs++;
      while (s->next && (s->next->flags & SEC_LOAD) && elf_section_type(s->next) == SHT_NOTE &&
             s->next->alignment_power == align)
        s = s->next;
    }
  }
  // All thread-local sections share a single PT_TLS, so the first one found settles the count.
  for (s = obj->sections; s; s = s->next)
    if (s->flags & SEC_THREAD_LOCAL) {
      segs++;
      break;
    }
  // Each valid MBIND section gets a segment of its own. This step also changes the sections: their
  // alignment is raised to a page, so calling this function is not a pure query.
  if ((obj->flags & OLIB_DEMAND_PAGED) && (elf_tdata(obj)->has_gnu_osabi & elf_gnu_osabi_mbind)) {
    for (s = obj->sections; s; s = s->next) {
      if ((elf_section_flags(s) & SHF_GNU_MBIND) == 0) continue;
      uint32_t sh_info = elf_section_data_of(s)->this_hdr.sh_info;
      // The value is added to PT_GNU_MBIND_LO to form the segment type, so 0x1000 is the last one
      // accepted. A section beyond it is reported and not counted, and the map builder leaves it
      // out too.
      if (sh_info > 0x1000) {
        _olib_error_handler("%pB: GNU_MBIND section `%pA' has invalid sh_info field: %d", obj, s, int(sh_info));
        continue;
      }
      // Finds the smallest power of two that reaches the common page size: 4096 gives 12. A
      // section with a larger alignment keeps it.
      unsigned page_power = 0;
      while ((uint64_t(1) << page_power) < _olib_elf_commonpagesize(bed)) page_power++;
      if (s->alignment_power < page_power) s->alignment_power = page_power;
      segs++;
    }
  }
  if (bed->elf_backend_additional_program_headers) {
    // The cast must match the signature the back end gave its hook, as the compiler can't check
    // it. A return of -1 aborts; other values are added to the count.
    auto hook = reinterpret_cast<int (*)(olib *, olib_link_info *)>(bed->elf_backend_additional_program_headers);
    int a = hook(obj, info);
    if (a == -1) _olib_abort("elf", __LINE__, "get_program_header_size");
    segs += uint64_t(a);
  }
  return segs * bed->s->phdr_size;
}

// Compacts the section arrays in place, which is sound because `kept` can't pass `i`. Walking by
// pointer to link lets a segment be removed without tracking its predecessor.
bool prune_segment_map(olib *obj, olib_link_info *info, bool remove_empty_load) {
  for (elf_segment_map **m = &elf_seg_map(obj); *m;) {
    elf_segment_map *seg = *m;
    unsigned kept = 0;
    for (unsigned i = 0; i < seg->count; i++) {
      olib_section *s = seg->sections[i];
      if (s->flags & SEC_EXCLUDE) continue;
      // The allocation test applies to PT_LOAD alone; other segments keep sections that aren't
      // allocated unless they are excluded.
      if (seg->p_type == PT_LOAD && (s->flags & SEC_ALLOC) == 0) continue;
      seg->sections[kept++] = s;
    }
    seg->count = kept;
    // The builder passes true for a map it made itself and false for one given by the user, whose
    // empty PT_LOAD segments therefore stay. A segment that carries the program headers is kept
    // even without sections.
    if (remove_empty_load && seg->p_type == PT_LOAD && seg->count == 0 && !seg->includes_phdrs) {
      *m = seg->next;
      // The link already points at the following record, so advancing here would skip one.
      continue;
    }
    m = &seg->next;
  }
  const elf_backend_data *bed = get_elf_backend_data(obj);
  // The hook runs last so that it sees the pruned map. If it fails, the whole mapping step fails.
  if (bed->elf_backend_modify_segment_map) {
    auto hook = reinterpret_cast<bool (*)(olib *, olib_link_info *)>(bed->elf_backend_modify_segment_map);
    if (!hook(obj, info)) return false;
  }
  return true;
}

// Builds a map if none exists, then prunes it and records the final header size. `info` may be
// null, in which case the options it carries count as unset. The new list is hung off the output
// only when complete, so an error while building leaves the map null.
bool _olib_elf_map_sections_to_segments(olib *obj, olib_link_info *info) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  elf_obj_data *t = elf_tdata(obj);
  bool built = false;
  // Must be read before the build below, after which the map is no longer null whoever made it.
  if (info) info->user_phdrs = elf_seg_map(obj) != nullptr;
  if (elf_seg_map(obj) == nullptr && obj->section_count != 0) {
    built = true;
    const uint64_t opb = octets(obj);
    const uint64_t addr_mask = address_mask(obj);

    std::vector<olib_section *> sections;
    sections.reserve(obj->section_count);
    uint64_t wrap_to = 0;
    for (olib_section *s = obj->sections; s; s = s->next) {
      if ((s->flags & SEC_ALLOC) == 0) continue;
      s->target_index = int32_t(sections.size());
      sections.push_back(s);
      // Detects a section that runs past the top of the address space. With 32-bit addresses, lma
      // 0xfffff000 and size 0x2000 end at 0x1000, so memory below 0x1000 is taken and the headers
      // may not go there.
      uint64_t end = (s->lma + s->size / opb) & addr_mask;
      if (end < (s->lma & addr_mask)) wrap_to = end;
    }
    if (sections.size() > obj->section_count) olib_assert(__FILE__, __LINE__);
    std::sort(sections.begin(), sections.end(),
              [](olib_section *a, olib_section *b) { return elf_sort_sections(&a, &b) < 0; });
    const unsigned count = unsigned(sections.size());

    uint64_t phdr_size = t->o->program_header_size;
    // All ones means that no size has been settled yet, so the estimate is used.
    if (phdr_size == ~uint64_t(0)) phdr_size = get_program_header_size(obj, info);
    // Adds the ELF header and converts to address units, so the sum can be compared with an lma.
    phdr_size = (phdr_size + bed->s->ehdr_size) / opb;
    const uint64_t maxpagesize = _olib_elf_maxpagesize(bed) ? _olib_elf_maxpagesize(bed) : 1;

    bool phdr_in_segment = info != nullptr && info->load_phdrs;
    // The headers fit in the page in front of the first section if its page offset is at least
    // theirs. With 0x1000 pages, an lma of 0x400238 and headers of 0x238 just fit.
    if (count > 0 && (sections[0]->lma & addr_mask) % maxpagesize >= phdr_size % maxpagesize)
      phdr_in_segment = true;

    elf_segment_map *mfirst = nullptr;
    // `pm` points at the link to fill next, so records keep the order in which they are appended.
    elf_segment_map **pm = &mfirst;
    auto append = [&](elf_segment_map *m) {
      *pm = m;
      pm = &m->next;
    };

    olib_section *interp = olib_get_section_by_name(obj, ".interp");
    // ELF requires PT_PHDR and PT_INTERP to come before the PT_LOAD entries, hence this block
    // precedes the section loop. PT_PHDR describes the headers in memory, so they are also
    // requested in a PT_LOAD, subject to the tests below.
    if (interp && (interp->flags & SEC_LOAD) && interp->size != 0) {
      elf_segment_map *m = new_segment(obj, 1);
      if (!m) return false;
      m->p_type = PT_PHDR;
      m->p_flags = PF_R;
      m->p_flags_valid = 1;
      m->includes_phdrs = 1;
      append(m);
      m = new_segment(obj, 1);
      if (!m) return false;
      m->p_type = PT_INTERP;
      m->count = 1;
      m->sections[0] = interp;
      append(m);
      phdr_in_segment = true;
    }

    olib_section *dynsec = olib_get_section_by_name(obj, ".dynamic");
    if (dynsec && (dynsec->flags & SEC_LOAD) == 0) dynsec = nullptr;
    // This overrides the requests above: without demand paging the headers aren't loaded.
    if ((obj->flags & OLIB_DEMAND_PAGED) == 0) phdr_in_segment = false;

    if (phdr_in_segment && count > 0) {
      // Takes the headers' size off the first address and rounds down to a page: 0x401000 less
      // 0x238 is 0x400dc8, which gives 0x400000.
      uint64_t phdr_lma = ((sections[0]->lma - phdr_size) & addr_mask);
      phdr_lma -= phdr_lma % maxpagesize;
      bool separate_phdr = info != nullptr && info->separate_code && (sections[0]->flags & SEC_CODE) != 0;
      if (separate_phdr) {
        // The headers may not share a page with the code.
        if ((phdr_lma + phdr_size - 1) / maxpagesize == sections[0]->lma / maxpagesize) {
          // With the first code section at 0x400238 the headers would start at 0x400000 in the
          // same page, so they move down to 0x3ff000. If there is no page below, they share the
          // first segment with the code instead.
          if (phdr_lma >= maxpagesize) phdr_lma -= maxpagesize;
          else separate_phdr = false;
        }
      }
      uint64_t first_lma = sections[0]->lma & addr_mask;
      // The first test catches a subtraction that wrapped below zero, the second an address too
      // low to leave room, and the third a clash with a section that ran past the top of memory.
      if (first_lma < phdr_lma || first_lma < phdr_size || phdr_lma < wrap_to) {
        // The headers would sit at the end of memory or be overwritten.
        phdr_in_segment = false;
      } else if (separate_phdr) {
        elf_segment_map *m = make_mapping(obj, sections.data(), 0, 0, true);
        if (!m) return false;
        m->p_paddr = phdr_lma * opb;
        m->p_paddr_valid = 1;
        uint64_t vaddr = (sections[0]->vma - phdr_size) & addr_mask;
        // For a segment without sections this field is the p_vaddr itself, not an offset to a
        // section's address.
        m->p_vaddr_offset = vaddr - vaddr % maxpagesize;
        append(m);
        // The headers now have their own PT_LOAD, so the first one with sections must not claim
        // them again.
        phdr_in_segment = false;
      }
    }

    const bool demand_paged = (obj->flags & OLIB_DEMAND_PAGED) != 0;
    olib_section *last_hdr = nullptr;
    uint64_t last_size = 0;
    bool writable = false, executable = false;
    // Index of the first section in the segment being gathered; `writable` and `executable`
    // describe the sections in it so far.
    unsigned phdr_index = 0;
    for (unsigned i = 0; i < count; i++) {
      olib_section *hdr = sections[i];
      bool new_segment = false;
      if (last_hdr == nullptr) {
        new_segment = false;
      } else {
        uint64_t prev_end = last_hdr->lma + last_size;
        // A segment has one p_vaddr and one p_paddr, so the distance between the two addresses
        // must be the same for all its sections. Unsigned wrap-around keeps the comparison valid
        // whichever is larger.
        if (last_hdr->lma - last_hdr->vma != hdr->lma - hdr->vma) {
          new_segment = true;
        } else if (hdr->lma < prev_end || prev_end < last_hdr->lma) {
          // The second half of the test catches a previous section whose end wrapped past zero.
          new_segment = true;
        } else if (demand_paged && (prev_end - 1) / maxpagesize == hdr->lma / maxpagesize) {
          // The end of the previous section and the start of this one share a page, so they stay
          // together even where the access rights differ. This is why the test comes before those
          // for code and writable data.
          new_segment = false;
        } else {
          // Rounds the previous end up to a page and adds one more page, saturating at all ones on
          // overflow. With 0x1000 pages, an end of 0x2100 gives 0x3000 and then 0x4000: a section
          // at 0x4000 starts a new segment, one at 0x3ff0 doesn't by this rule.
          uint64_t up = prev_end + maxpagesize - 1;
          up = up < prev_end ? ~uint64_t(0) : up - up % maxpagesize;
          uint64_t skip = up + maxpagesize;
          if (skip < up) skip = ~uint64_t(0);
          if (skip > last_hdr->lma && skip <= hdr->lma) new_segment = true;  // a whole page skipped
          else if ((last_hdr->flags & (SEC_LOAD | SEC_THREAD_LOCAL)) == 0 &&
                   (hdr->flags & (SEC_LOAD | SEC_THREAD_LOCAL)) != 0)
            new_segment = true;  // loaded contents after a bss-like section
          else if (!demand_paged) new_segment = false;
          else if (info && info->separate_code && executable != ((hdr->flags & SEC_CODE) != 0))
            new_segment = true;
          else if (!writable && (hdr->flags & SEC_READONLY) == 0) new_segment = true;
          else new_segment = false;
        }
        // The callback gets the decision made so far and has the last word. It isn't asked about
        // the first section, which has no predecessor.
        if (info && info->callbacks && info->callbacks->override_segment_assignment)
          new_segment = info->callbacks->override_segment_assignment(info, obj, hdr, last_hdr, new_segment);
      }
      if (last_hdr != nullptr && new_segment) {
        // Closes the segment with sections phdr_index to i - 1. The current section opens the next
        // one, so the flags are cleared here and set from it below.
        elf_segment_map *m = make_mapping(obj, sections.data(), phdr_index, i, phdr_in_segment);
        if (!m) return false;
        append(m);
        writable = false;
        executable = false;
        phdr_index = i;
        phdr_in_segment = false;
      }
      if ((hdr->flags & SEC_READONLY) == 0) writable = true;
      if (hdr->flags & SEC_CODE) executable = true;
      last_hdr = hdr;
      // A .tbss takes no room in the address walk. If one of 0x40 octets sits at 0x3000 and the
      // next section also starts there, the previous end is 0x3000 and no overlap is seen.
      last_size = is_tbss(hdr) ? 0 : hdr->size / opb;
    }
    // A .tbss alone at the end gets no PT_LOAD: it takes no memory there.
    if (last_hdr != nullptr && !(phdr_index == count - 1 && is_tbss(last_hdr))) {
      elf_segment_map *m = make_mapping(obj, sections.data(), phdr_index, count, phdr_in_segment);
      if (!m) return false;
      append(m);
    }

    if (dynsec) {
      elf_segment_map *m = _olib_elf_make_dynamic_segment(obj, dynsec);
      if (!m) return false;
      append(m);
    }

    // PT_NOTE runs, and the TLS and MBIND sections, in section-list order.
    // A TLS section is the threads' initial image whatever its type says:
    // it goes in PT_TLS, never in a note run.
    auto note = [](const olib_section *sec) {
      return (sec->flags & (SEC_LOAD | SEC_THREAD_LOCAL)) == SEC_LOAD && elf_section_type(sec) == SHT_NOTE;
    };
    unsigned tls_count = 0;
    olib_section *first_tls = nullptr, *first_mbind = nullptr;
    for (olib_section *s = obj->sections; s; s = s->next) {
      if (note(s)) {
        unsigned n = 1;
        unsigned align = s->alignment_power;
        for (olib_section *s2 = s; s2->next; s2 = s2->next) {
          olib_section *nx = s2->next;
          uint64_t a = uint64_t(1) << align;
          uint64_t end = s2->lma + section_size_octets(s2, opb);
          // The next note must start exactly at the aligned end of this one. With alignment power
          // 2, an lma of 0x2c4 and a size of 0x1d end at 0x2e1, so it must be at 0x2e4.
          end = (end + a - 1) & ~(a - 1);
          if (nx->alignment_power != align || !note(nx) || nx->lma != end)
            break;
          n++;
        }
        elf_segment_map *m = new_segment(obj, n);
        if (!m) return false;
        m->p_type = PT_NOTE;
        m->count = n;
        for (unsigned k = 0; k < n; k++) {
          m->sections[k] = s;
          // Leaves `s` on the last note of the run, so the outer loop goes on after it and doesn't
          // start a second run inside this one.
          if (k + 1 < n) s = s->next;
        }
        append(m);
      }
      if (s->flags & SEC_THREAD_LOCAL) {
        if (!first_tls) first_tls = s;
        tls_count++;
      }
      if (!first_mbind && (elf_section_flags(s) & SHF_GNU_MBIND)) first_mbind = s;
    }

    if (tls_count > 0) {
      elf_segment_map *m = new_segment(obj, tls_count);
      if (!m) return false;
      m->p_type = PT_TLS;
      m->p_flags = PF_R;
      m->p_flags_valid = 1;
      olib_section *s = first_tls;
      for (unsigned k = 0; k < tls_count; k++, s = s->next) {
        // One PT_TLS covers one unbroken range, so the sections must be neighbours in the list.
        // For .tdata, .data, .tbss the count is 2, the second step meets .data, and the link fails
        // after listing both kinds up to the last TLS section.
        if (s == nullptr || (s->flags & SEC_THREAD_LOCAL) == 0) {
          _olib_error_handler("%pB: TLS sections are not adjacent:", obj);
          unsigned listed = 0;
          for (olib_section *r = first_tls; r && listed < tls_count; r = r->next) {
            if (r->flags & SEC_THREAD_LOCAL) {
              _olib_error_handler("\t    TLS: %pA", r);
              listed++;
            } else {
              _olib_error_handler("\tnon-TLS: %pA", r);
            }
          }
          olib_set_error(olib_error_bad_value);
          return false;
        }
        m->sections[k] = s;
      }
      m->count = tls_count;
      append(m);
    }

    // The same conditions as in get_program_header_size, so that the sections counted there are
    // the ones mapped here.
    if (first_mbind && demand_paged && (t->has_gnu_osabi & elf_gnu_osabi_mbind)) {
      for (olib_section *s = first_mbind; s; s = s->next) {
        uint32_t sh_info = elf_section_data_of(s)->this_hdr.sh_info;
        if ((elf_section_flags(s) & SHF_GNU_MBIND) == 0 || sh_info > 0x1000) continue;
        elf_segment_map *m = new_segment(obj, 1);
        if (!m) return false;
        // The section's sh_info selects the type: 3 gives 0x6474e558.
        m->p_type = PT_GNU_MBIND_LO + sh_info;
        m->count = 1;
        m->sections[0] = s;
        m->p_flags = PF_R | ((s->flags & SEC_READONLY) ? 0 : PF_W) | ((s->flags & SEC_CODE) ? PF_X : 0);
        m->p_flags_valid = 1;
        append(m);
      }
    }

    olib_section *prop = olib_get_section_by_name(obj, ".note.gnu.property");
    if (prop && prop->size != 0) {
      elf_segment_map *m = new_segment(obj, 1);
      if (!m) return false;
      m->p_type = PT_GNU_PROPERTY;
      m->count = 1;
      m->sections[0] = prop;
      m->p_flags = PF_R;
      m->p_flags_valid = 1;
      append(m);
    }

    olib_section *eh = t->o->eh_frame_hdr;
    // The recorded section is an input section; the map needs the output section it was placed in.
    if (eh && eh->output_section && (eh->output_section->flags & SEC_LOAD)) {
      elf_segment_map *m = new_segment(obj, 1);
      if (!m) return false;
      m->p_type = PT_GNU_EH_FRAME;
      m->count = 1;
      m->sections[0] = eh->output_section;
      append(m);
    }

    if (t->o->stack_flags) {
      // This segment holds no sections. It carries the stack's access flags and, if a positive
      // stack size was given, that size.
      elf_segment_map *m = new_segment(obj, 1);
      if (!m) return false;
      m->p_type = PT_GNU_STACK;
      m->p_flags = t->o->stack_flags;
      m->p_flags_valid = 1;
      m->p_align = bed->stack_align;
      if (m->p_align) m->p_align_valid = 1;
      if (info && info->stack_size > 0) {
        m->p_size = uint64_t(info->stack_size);
        m->p_size_valid = 1;
      }
      append(m);
    }

    // PT_GNU_RELRO is made only if a PT_LOAD starts inside the half-open range [relro_start,
    // relro_end) and has a non-empty section with loaded contents. For 0x3000 to 0x4000, a segment
    // starting at 0x3000 qualifies and one at 0x4000 doesn't.
    if (info && info->relro) {
      bool found = false;
      for (elf_segment_map *m = mfirst; m && !found; m = m->next) {
        if (m->p_type != PT_LOAD || m->count == 0) continue;
        uint64_t first = m->sections[0]->vma;
        if (first < info->relro_start || first >= info->relro_end) continue;
        for (unsigned k = 0; k < m->count; k++) {
          const olib_section *s = m->sections[k];
          if (s->size != 0 && (s->flags & (SEC_LOAD | SEC_HAS_CONTENTS)) == (SEC_LOAD | SEC_HAS_CONTENTS)) {
            found = true;
            break;
          }
        }
      }
      if (found) {
        elf_segment_map *m = new_segment(obj, 1);
        if (!m) return false;
        m->p_type = PT_GNU_RELRO;
        append(m);
      }
    }
    elf_seg_map(obj) = mfirst;
  }

  if (!prune_segment_map(obj, info, built)) return false;
  unsigned n = 0;
  for (elf_segment_map *m = elf_seg_map(obj); m; m = m->next) n++;
  // Counted after pruning and the back end's hook, since both can change the number of segments.
  t->o->program_header_size = uint64_t(n) * bed->s->phdr_size;
  return true;
}

// Appends one user-defined segment, so the order of calls is the order of the map. Once a record
// exists, the builder makes no map of its own. For an output that isn't ELF this succeeds without
// recording anything.
bool olib_record_phdr(olib *obj, unsigned long type, bool flags_valid, uint32_t flags, bool at_valid, uint64_t at,
                      bool includes_filehdr, bool includes_phdrs, unsigned count, olib_section **secs) {
  if (!olib_is_elf(obj)) return true;
  elf_segment_map *m = new_segment(obj, count);
  if (!m) return false;
  m->p_type = type;
  m->p_flags = flags;
  m->p_paddr = at;
  m->p_flags_valid = flags_valid;
  m->p_paddr_valid = at_valid;
  m->includes_filehdr = includes_filehdr;
  m->includes_phdrs = includes_phdrs;
  m->count = count;
  // The pointers are copied, so the caller keeps its array; with count 0 `secs` isn't read and may
  // be null.
  if (count > 0) std::memcpy(m->sections, secs, count * sizeof(olib_section *));
  elf_segment_map **pm = &elf_seg_map(obj);
  while (*pm) pm = &(*pm)->next;
  *pm = m;
  return true;
}

// Relies on the header table having the same order as the map, record i matching phdr[i]. The
// first match wins: where PT_INTERP precedes the PT_LOAD segments, .interp yields PT_INTERP. The
// result is null if there are no headers yet or no segment holds the section.
elf_internal_phdr *_olib_elf_find_segment_containing_section(olib *obj, olib_section *section) {
  elf_internal_phdr *phdr = elf_tdata(obj)->phdr;
  if (!phdr) return nullptr;
  unsigned i = 0, n = elf_elfheader(obj)->e_phnum;
  for (elf_segment_map *m = elf_seg_map(obj); m && i < n; m = m->next, i++)
    for (unsigned k = 0; k < m->count; k++)
      if (m->sections[k] == section) return &phdr[i];
  return nullptr;
}
