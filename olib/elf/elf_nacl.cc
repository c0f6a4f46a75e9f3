// Native Client layout: a code segment is made of whole pages, its last
// page completed by a filler section of code fill (a section of no object,
// written by final write processing), and the file and program headers
// live in the first read-only data segment rather than in the first
// segment, whose PT_LOAD then follows the others; the program headers stay
// sorted by address.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "olib/elf/elf_common.h"
#include "olib/elf/elf_internal.h"
#include "olib/elf/elf_olib.h"
#include "olib/elf/elf_segments.h"
#include "olib/olib_link.h"
#include "olib/targets.h"

using namespace elfc;

namespace {

bool executable_segment(const elf_segment_map *m) {
  if (m->p_flags_valid) return (m->p_flags & PF_X) != 0;
  for (unsigned i = 0; i < m->count; i++)
    if ((m->sections[i]->flags & SEC_CODE) != 0) return true;
  return false;
}

// Whether segment M can carry the headers: its first section leaves room
// for them in its page, and it holds only read-only data.
bool segment_for_headers(const elf_segment_map *m, uint64_t page, uint64_t header_size) {
  if (m->count == 0 || m->sections[0]->lma % page < header_size) return false;
  for (unsigned i = 0; i < m->count; i++) {
    const uint32_t flags = m->sections[i]->flags;
    if ((flags & SEC_READONLY) == 0 || (flags & SEC_CODE) != 0) return false;
  }
  return true;
}

// The segment record M with a filler section appended that takes the code
// to the end of its page; null when out of memory.
elf_segment_map *with_filler(olib *obj, elf_segment_map *m, uint64_t page) {
  const olib_section *last = m->sections[m->count - 1];
  const uint64_t end = last->vma + last->size;
  auto *fill = static_cast<olib_section *>(olib_zalloc(obj, sizeof(olib_section)));
  auto *data = static_cast<elf_section_data *>(olib_zalloc(obj, sizeof(elf_section_data)));
  auto *copy = static_cast<elf_segment_map *>(
      olib_alloc(obj, sizeof(elf_segment_map) + sizeof(olib_section *) * m->count));
  if (fill == nullptr || data == nullptr || copy == nullptr) return nullptr;
  fill->name = "";
  fill->vma = end;
  fill->lma = last->lma + last->size;
  fill->size = page - end % page;
  fill->flags = SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE | SEC_LINKER_CREATED;
  fill->format_data = data;
  data->this_hdr.sh_type = SHT_PROGBITS;
  data->this_hdr.sh_flags = SHF_ALLOC | SHF_EXECINSTR;
  data->this_hdr.sh_addr = fill->vma;
  data->this_hdr.sh_size = fill->size;
  std::memcpy(copy, m, sizeof(elf_segment_map) + sizeof(olib_section *) * (m->count - 1));
  copy->sections[copy->count++] = fill;
  return copy;
}

}  // namespace

bool nacl_modify_segment_map(olib *obj, olib_link_info *info) {
  if (info != nullptr && info->user_phdrs) return true;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  const uint64_t page = bed->minpagesize;
  uint64_t header_size;
  if (info != nullptr) {
    header_size = uint64_t(obj->target->sizeof_headers(obj, info));
  } else {
    header_size = bed->s->ehdr_size;
    for (const elf_segment_map *m = elf_seg_map(obj); m != nullptr; m = m->next) header_size += bed->s->phdr_size;
  }

  elf_segment_map **first_load = nullptr;
  elf_segment_map *chosen = nullptr;
  for (elf_segment_map **slot = &elf_seg_map(obj); *slot != nullptr; slot = &(*slot)->next) {
    elf_segment_map *m = *slot;
    if (m->p_type != PT_LOAD) continue;
    if (m->count != 0 && executable_segment(m) && page != 0) {
      const olib_section *first = m->sections[0], *last = m->sections[m->count - 1];
      if (first->vma % page == 0 && (last->vma + last->size) % page != 0) {
        if (m->p_size_valid) olib_assert(__FILE__, __LINE__);
        elf_segment_map *copy = with_filler(obj, m, page);
        if (copy == nullptr) return false;
        *slot = m = copy;
      }
    }
    if (first_load == nullptr)
      first_load = slot;
    else if (chosen == nullptr && page != 0 && segment_for_headers(m, page, header_size))
      chosen = m;
  }
  if (chosen == nullptr) return true;

  // The headers move to the chosen segment; no PT_LOAD may be sorted
  // before it by address any more, and empty ones go.
  for (elf_segment_map **slot = first_load; *slot != nullptr;) {
    elf_segment_map *m = *slot;
    if (m->p_type == PT_LOAD) {
      m->includes_filehdr = m->includes_phdrs = 0;
      m->no_sort_lma = 1;
      if (m->count == 0) {
        *slot = m->next;
        continue;
      }
    }
    slot = &m->next;
  }
  chosen->includes_filehdr = chosen->includes_phdrs = 1;

  // The first PT_LOAD, which no longer carries the headers, goes last.
  elf_segment_map **first = nullptr, **last = nullptr;
  for (elf_segment_map **slot = &elf_seg_map(obj); *slot != nullptr; slot = &(*slot)->next)
    if ((*slot)->p_type == PT_LOAD) {
      if (first == nullptr) first = slot;
      last = slot;
    }
  if (first != nullptr && last != first && *first != chosen) {
    elf_segment_map *moved = *first;
    elf_segment_map *after = *last;
    *first = moved->next;
    moved->next = after->next;
    after->next = moved;
  }
  return true;
}

bool nacl_modify_headers(olib *obj, olib_link_info *info) {
  if (info == nullptr || !info->user_phdrs) {
    elf_internal_phdr *phdr = elf_tdata(obj)->phdr;
    std::vector<elf_segment_map *> order;
    for (elf_segment_map *m = elf_seg_map(obj); m != nullptr; m = m->next) order.push_back(m);
    size_t header_slot = order.size(), lower_slot = order.size();
    for (size_t i = 0; i < order.size() && phdr != nullptr; i++) {
      if (order[i]->p_type != PT_LOAD) continue;
      if (header_slot == order.size()) {
        if (order[i]->includes_filehdr) header_slot = i;
      } else if (phdr[i].p_vaddr < phdr[header_slot].p_vaddr) {
        lower_slot = i;
        break;
      }
    }
    if (lower_slot != order.size()) {
      std::swap(order[header_slot], order[lower_slot]);
      for (size_t i = 0; i < order.size(); i++) order[i]->next = i + 1 < order.size() ? order[i + 1] : nullptr;
      elf_seg_map(obj) = order.front();
      // The lower segment's header takes the header carrier's slot; those
      // in between move up by one.
      const elf_internal_phdr lower = phdr[lower_slot];
      std::memmove(&phdr[header_slot + 1], &phdr[header_slot], sizeof(elf_internal_phdr) * (lower_slot - header_slot));
      phdr[header_slot] = lower;
    }
  }
  return _olib_elf_modify_headers(obj, info);
}

bool nacl_final_write_processing(olib *obj) {
  for (const elf_segment_map *m = elf_seg_map(obj); m != nullptr; m = m->next) {
    if (m->p_type != PT_LOAD || m->count <= 1 || m->sections[m->count - 1]->owner != nullptr) continue;
    const olib_section *fill = m->sections[m->count - 1];
    if ((fill->flags & (SEC_LINKER_CREATED | SEC_CODE)) != (SEC_LINKER_CREATED | SEC_CODE))
      olib_assert(__FILE__, __LINE__);
    if (fill->size == 0) olib_assert(__FILE__, __LINE__);
    void *pattern = obj->arch_info != nullptr && obj->arch_info->fill != nullptr
                        ? obj->arch_info->fill(fill->size, olib_big_endian(obj), true)
                        : nullptr;
    // A filler that cannot be written makes the section headers' write
    // fail, and with it the output.
    if (pattern == nullptr || olib_seek(obj, fill->filepos, SEEK_SET) != 0 ||
        olib_bwrite(pattern, fill->size, obj) != int64_t(fill->size))
      elf_elfheader(obj)->e_shoff = ~uint64_t{0};
    std::free(pattern);
  }
  return _olib_elf_final_write_processing(obj);
}
