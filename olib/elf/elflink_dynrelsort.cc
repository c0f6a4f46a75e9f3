// Sorting the dynamic relocations of the output (.rela.dyn or .rel.dyn).
//
// The dynamic loader processes relative relocations fastest when they come
// first and are counted (DT_RELACOUNT), and caches one symbol lookup for
// consecutive relocations against the same symbol; PLT relocations go last
// so that a .rela.plt merged into the same output section stays together.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "olib/elf/elflink_private.h"

using namespace elfc;

namespace {

struct elf_reloc_sort_entry {
  uint64_t key;  // the symbol mask, later the offset of the symbol group's first relocation
  unsigned type;
  elf_internal_rela rela;
};

bool elf_link_sort_cmp1(const elf_reloc_sort_entry &a, const elf_reloc_sort_entry &b) {
  const bool rela = a.type == reloc_class_relative, relb = b.type == reloc_class_relative;
  if (rela != relb) return rela;
  const uint64_t syma = a.rela.r_info & a.key, symb = b.rela.r_info & b.key;
  if (syma != symb) return syma < symb;
  return a.rela.r_offset < b.rela.r_offset;
}

bool elf_link_sort_cmp2(const elf_reloc_sort_entry &a, const elf_reloc_sort_entry &b) {
  if (a.type != b.type) return a.type < b.type;
  if (a.key != b.key) return a.key < b.key;
  return a.rela.r_offset < b.rela.r_offset;
}

template <class F>
void for_each_input(olib_section *o, F fn) {
  for (olib_link_order *lo = o->map_head.link_order; lo != nullptr; lo = lo->next)
    if (lo->type == olib_indirect_link_order) fn(lo, lo->u.indirect.section);
}

}  // namespace

uint64_t elf_link_sort_relocs(olib *output, olib_link_info *info, olib_section **psec) {
  const elf_backend_data *bed = get_elf_backend_data(output);
  const uint64_t rela_size = bed->s->rela_size, rel_size = bed->s->rel_size;
  olib_section *rela_dyn = olib_get_section_by_name(output, ".rela.dyn");
  olib_section *rel_dyn = olib_get_section_by_name(output, ".rel.dyn");
  olib_section *dynamic_relocs;
  bool use_rela = true;
  if (rela_dyn != nullptr && rela_dyn->size != 0 && rel_dyn != nullptr && rel_dyn->size != 0) {
    bool voted = false, failed = false;
    const char *why = nullptr;
    for (olib_section *o : {rela_dyn, rel_dyn}) {
      for_each_input(o, [&](olib_link_order *, olib_section *in) {
        if (failed) return;
        const bool as_rela = in->size % rela_size == 0, as_rel = in->size % rel_size == 0;
        if (as_rela && as_rel) return;
        if (!as_rela && !as_rel) {
          why = "%pB: unable to sort relocs - they are of an unknown size";
          failed = true;
          return;
        }
        if (voted && use_rela != as_rela) {
          why = "%pB: unable to sort relocs - they are in more than one size";
          failed = true;
          return;
        }
        voted = true;
        use_rela = as_rela;
      });
    }
    if (failed) {
      _olib_error_handler(why, output);
      olib_set_error(olib_error_invalid_operation);
      return 0;
    }
    dynamic_relocs = use_rela ? rela_dyn : rel_dyn;
  } else if (rela_dyn != nullptr && rela_dyn->size != 0) {
    dynamic_relocs = rela_dyn;
  } else if (rel_dyn != nullptr && rel_dyn->size != 0) {
    dynamic_relocs = rel_dyn;
    use_rela = false;
  } else {
    return 0;
  }
  const uint64_t entsize = use_rela ? rela_size : rel_size;
  if (bed->s->relocs_per_file_reloc != 1) return 0;

  uint64_t total = 0;
  for_each_input(dynamic_relocs, [&](olib_link_order *, olib_section *in) { total += in->size; });
  if (total != dynamic_relocs->size || total < entsize) return 0;
  const uint64_t count = total / entsize;

  // Without memory for the records the relocations stay as they are: the
  // output is correct, only slower to load.
  std::unique_ptr<elf_reloc_sort_entry[], decltype(&std::free)> records(
      static_cast<elf_reloc_sort_entry *>(std::calloc(count, sizeof(elf_reloc_sort_entry))), &std::free);
  if (records == nullptr) {
    info->callbacks->warning(info, "not enough memory to sort relocations", nullptr, output, nullptr, 0);
    return 0;
  }
  const std::span<elf_reloc_sort_entry> sort(records.get(), count);
  const uint64_t mask = bed->s->arch_size == 64 ? ~uint64_t(0xffffffff) : ~uint64_t(0xff);
  auto type_class = elf_hook_as<elf_reloc_type_class_fn>(bed->elf_backend_reloc_type_class);
  auto swap_in = use_rela ? bed->s->swap_reloca_in : bed->s->swap_reloc_in;
  auto swap_out = use_rela ? bed->s->swap_reloca_out : bed->s->swap_reloc_out;
  bool ok = true;
  for_each_input(dynamic_relocs, [&](olib_link_order *, olib_section *in) {
    if (!ok) return;
    if (in->size != 0 && in->contents == nullptr) {
      ok = false;
      return;
    }
    // Output offsets of the inputs tile the output section (checked above
    // through the sizes); an offset outside it means the layout changed.
    const uint64_t first = in->output_offset / entsize;
    if (in->output_offset % entsize != 0 || first > count || in->size / entsize > count - first) {
      ok = false;
      return;
    }
    for (uint64_t i = 0; i < in->size / entsize; ++i) {
      elf_reloc_sort_entry &e = sort[first + i];
      swap_in(output, in->contents + i * entsize, &e.rela);
      e.type = type_class != nullptr ? type_class(info, in, &e.rela) : reloc_class_normal;
      e.key = mask;
    }
  });
  if (!ok) return 0;

  std::sort(sort.begin(), sort.end(), elf_link_sort_cmp1);
  uint64_t relcount = 0;
  while (relcount < count && sort[relcount].type == reloc_class_relative) ++relcount;
  uint64_t group_first = relcount;
  for (uint64_t i = relcount; i < count; ++i) {
    if ((sort[i].rela.r_info & mask) != (sort[group_first].rela.r_info & mask)) group_first = i;
    sort[i].key = sort[group_first].rela.r_offset;
    // A PLT relocation keeps the place of its slot: the lazy resolver finds
    // it by the slot's index, so a symbol's earlier GOT relocation must not
    // pull it ahead of the others.
    if (sort[i].type == reloc_class_plt) sort[i].key = sort[i].rela.r_offset;
  }
  // The group offset is read from the first record of each group, which
  // already carries the final key; later records only copy it.
  std::sort(sort.begin() + ptrdiff_t(relcount), sort.end(), elf_link_sort_cmp2);

  elf_link_hash_table *htab = elf_hash_table(info);
  olib_section *relplt = htab->srelplt;
  if (relplt != nullptr && relplt->output_section == dynamic_relocs) {
    uint64_t plt_count = 0;
    for (uint64_t i = count; i > 0 && sort[i - 1].type == reloc_class_plt; --i) ++plt_count;
    if (plt_count != 0 && plt_count == relplt->size / entsize) {
      olib_link_order **pp = &dynamic_relocs->map_head.link_order, *moved = nullptr;
      for (; *pp != nullptr; pp = &(*pp)->next) {
        if ((*pp)->type == olib_indirect_link_order && (*pp)->u.indirect.section == relplt) {
          moved = *pp;
          *pp = moved->next;
          break;
        }
      }
      if (moved != nullptr) {
        olib_link_order **tail = &dynamic_relocs->map_head.link_order;
        while (*tail != nullptr) tail = &(*tail)->next;
        moved->next = nullptr;
        *tail = moved;
        dynamic_relocs->map_tail.link_order = moved;
      }
    }
  }

  uint64_t next = 0;
  for_each_input(dynamic_relocs, [&](olib_link_order *lo, olib_section *in) {
    in->output_offset = next * entsize;
    lo->offset = in->output_offset;
    for (uint64_t i = 0; i < in->size / entsize; ++i, ++next)
      swap_out(output, &sort[next].rela, in->contents + i * entsize);
  });
  *psec = dynamic_relocs;
  return relcount;
}
