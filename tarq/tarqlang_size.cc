// Sizing, relaxation and assignments: the walks that give every output
// section its address, load address and size, place input sections at
// aligned offsets (with padding statements between them), evaluate script
// assignments, keep the memory regions, make the data-segment and relro
// page adjustments, drive the back ends' relaxation and allocate common
// symbols.
#include <cstring>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "olib/targets.h"
#include "tarq/tarqexp.h"
#include "tarq/tarqgram.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqlang_process.h"
#include "tarq/tarqmap.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

int lang_sizing_iteration;
bool prefer_next_section;
lang_assignment_statement *current_assign;

namespace {

// A section whose size no sizing pass may change (linker-created contents
// of a fixed length).
constexpr uint32_t SEC_FIXED_SIZE = 0x800;

constexpr const char *DEFAULT_MEMORY_REGION = "*default*";

// Sections that take no room in memory: not allocated, or thread-local
// data without an initial image.
bool ignore_section(const olib_section *s) { return (s->flags & SEC_ALLOC) == 0 || is_tbss(s); }

// The low bits an alignment of 2**power leaves free; an alignment beyond
// the address width (from a hostile object) keeps all of them.
uint64_t align_mask(unsigned power) { return power >= 64 ? ~uint64_t(0) : (uint64_t(1) << power) - 1; }

uint64_t align_power(uint64_t value, unsigned power) {
  if (power >= 64) return value == 0 ? 0 : ~uint64_t(0);
  uint64_t mask = align_mask(power);
  return (value + mask) & ~mask;
}

uint64_t to_addr(uint64_t size) { return size >> opb_shift; }
uint64_t to_size(uint64_t addr) { return addr << opb_shift; }

// Whether the section was taken out of the output's section list: its
// neighbours no longer point at it.
bool removed_from_list(const olib *obj, const olib_section *s) {
  return s->next == nullptr ? obj->section_last != s : s->next->prev != s;
}

unsigned data_size(uint32_t type) {
  switch (type) {
    case QUAD:
    case SQUAD: return 8;
    case LONG: return 4;
    case SHORT: return 2;
    case BYTE: return 1;
    default: FAIL();
  }
  return 1;
}

lang_memory_region *lang_memory_default(const olib_section *section) {
  uint32_t flags = section->flags;
  // For the region attributes "data" means writable: writable allocated
  // sections count as data, and read-only data does not, so it goes to an
  // (r) or (x) region and not to a (w) one declared before it.
  if ((flags & (SEC_ALLOC | SEC_READONLY | SEC_CODE)) == SEC_ALLOC) flags |= SEC_DATA;
  if ((flags & SEC_READONLY) != 0) flags &= ~SEC_DATA;
  for (lang_memory_region *p = lang_memory_region_list; p != nullptr; p = p->next)
    if ((p->flags & flags) != 0 && (p->not_flags & flags) == 0) return p;
  return lang_memory_region_lookup(DEFAULT_MEMORY_REGION, false);
}

bool is_default_region(const lang_memory_region *r) {
  return std::strcmp(r->name_list.name, DEFAULT_MEMORY_REGION) == 0;
}

// The padding before `*ptr` (or the one at it) is reused when it pads the
// same output section; otherwise a new one is linked in at `*ptr`.
void insert_pad(lang_statement_list *list, lang_statement_union **ptr, lang_statement_union *before,
                fill_type *fill, uint64_t size, olib_section *output_section, uint64_t dot) {
  static fill_type zero_fill = {1, {0}};
  lang_statement_union *pad = nullptr;
  if (before != nullptr && before->header.type == lang_padding_statement_enum &&
      before->padding_statement.output_section == output_section) {
    pad = before;
  } else if (*ptr != nullptr && (*ptr)->header.type == lang_padding_statement_enum &&
             (*ptr)->padding_statement.output_section == output_section) {
    pad = *ptr;
  } else {
    pad = static_cast<lang_statement_union *>(stat_alloc(sizeof(lang_padding_statement)));
    pad->header.next = *ptr;
    pad->header.type = lang_padding_statement_enum;
    if (list != nullptr && list->tail == ptr) list->tail = &pad->header.next;
    *ptr = pad;
    pad->padding_statement.output_section = output_section;
    pad->padding_statement.fill = fill != nullptr ? fill : &zero_fill;
  }
  pad->padding_statement.output_offset = dot - output_section->vma;
  pad->padding_statement.size = size;
  if ((output_section->flags & SEC_FIXED_SIZE) == 0)
    output_section->size = to_size(dot + to_addr(size) - output_section->vma);
}

void os_region_check(lang_output_section_statement *os, lang_memory_region *region, exp_tree *tree,
                     uint64_t base) {
  if ((region->current < region->origin || region->current - region->origin > region->length) &&
      (region->current != region->origin + region->length || base == 0)) {
    if (tree != nullptr) {
      einfo(_("%X%P: address 0x%v of %pB section `%s' is not within region `%s'\n"), region->current,
            os->olib_section->owner, os->olib_section->name, region->name_list.name);
    } else if (!region->had_full_message) {
      region->had_full_message = true;
      einfo(_("%X%P: %pB section `%s' will not fit in region `%s'\n"), os->olib_section->owner,
            os->olib_section->name, region->name_list.name);
    }
  }
}

// Records the statements at which DATA_SEGMENT_ALIGN and
// DATA_SEGMENT_RELRO_END were evaluated.
void check_relro_region(lang_statement_union *s) {
  exp_data_seg *seg = &expld.dataseg;
  if (seg->relro == exp_seg_relro_start) {
    if (seg->relro_start_stat == nullptr)
      seg->relro_start_stat = s;
    else
      ASSERT(seg->relro_start_stat == s);
  } else if (seg->relro == exp_seg_relro_end) {
    if (seg->relro_end_stat == nullptr)
      seg->relro_end_stat = s;
    else
      ASSERT(seg->relro_end_stat == s);
  }
}

uint64_t lang_size_sections_1(lang_statement_list *list, lang_statement_union **head,
                              lang_output_section_statement *output_section_statement, fill_type *fill,
                              uint64_t dot, bool *relax, bool check_regions, bool inputs_as_before);

// Whether the statements of an output section only place input sections:
// its own are input sections, paddings and wild statements, whose children
// are input sections and paddings. Nothing in such a list reads or sets a
// symbol or dot, so where each section lands follows from the output
// section's address and its inputs alone.
bool places_only_sections(const lang_output_section_statement *os) {
  for (const lang_statement_union *s = os->children.head; s != nullptr; s = s->header.next)
    switch (s->header.type) {
      case lang_wild_statement_enum:
      case lang_input_section_enum:
      case lang_padding_statement_enum: break;
      default: return false;
    }
  return true;
}

// Whether a pass whose inputs are those of the pass before may keep the
// section's layout from that pass instead of placing its inputs again: it
// starts where it started then, and nothing in it depends on more than
// its inputs. The pass before left its size in `rawsize` (see
// lang_reset_memory_regions).
bool keeps_layout(const lang_output_section_statement *os, const olib_section *osec, uint64_t laid_out_at) {
  return osec->vma == laid_out_at && !os->ignored && os->subsection_alignment == nullptr &&
         !link_info.non_contiguous_regions && (osec->flags & SEC_FIXED_SIZE) == 0 &&
         !removed_from_list(link_info.output, osec) && places_only_sections(os);
}

uint64_t size_output_section(lang_output_section_statement *os, uint64_t dot, bool *relax, bool check_regions,
                             bool inputs_as_before) {
  init_opb(os->olib_section);
  if (os->constraint == -1) return dot;
  if (os->addr_tree != nullptr) {
    os->processed_vma = false;
    exp_fold_tree(os->addr_tree, olib_abs_section_ptr, &dot);
    if (expld.result.valid_p) {
      dot = expld.result.value;
      if (expld.result.section != nullptr) dot += expld.result.section->vma;
    } else if (expld.phase != lang_mark_phase_enum) {
      einfo(_("%F%P:%pS: non constant or forward reference address expression for section %s\n"),
            os->addr_tree, os->name);
    }
  }
  olib_section *osec = os->olib_section;
  if (osec == nullptr) return dot;

  uint64_t newdot = dot;
  uint64_t dotdelta = 0;
  int section_alignment = 0;
  const uint64_t laid_out_at = osec->vma;
  if (olib_is_abs_section(osec)) {
    ASSERT(osec->vma == 0);
  } else {
    if (os->addr_tree == nullptr) {
      if (os->region == nullptr || ((osec->flags & (SEC_ALLOC | SEC_LOAD)) != 0 && is_default_region(os->region)))
        os->region = lang_memory_default(osec);
      if (!os->ignored && !ignore_section(osec) && !olib_link_relocatable(&link_info) && check_regions &&
          is_default_region(os->region) && lang_memory_region_list != nullptr &&
          (!is_default_region(lang_memory_region_list) || lang_memory_region_list->next != nullptr) &&
          lang_sizing_iteration == 1) {
        if (command_line.check_section_addresses)
          einfo(_("%F%P: error: no memory region specified for loadable section `%s'\n"), osec->name);
        else
          einfo(_("%P: warning: no memory region specified for loadable section `%s'\n"), osec->name);
      }
      newdot = os->region->current;
      section_alignment = int(osec->alignment_power);
    } else {
      section_alignment = exp_get_power(os->section_alignment, "section alignment");
    }
    if (section_alignment > 0) {
      uint64_t savedot = newdot;
      newdot = align_power(newdot, unsigned(section_alignment));
      dotdelta = newdot - savedot;
      uint64_t diff = 0;
      if (expld.phase != lang_mark_phase_enum) {
        if (lang_sizing_iteration == 1) {
          diff = dotdelta;
        } else if (lang_sizing_iteration > 1) {
          // Only a change the alignment does not explain is news.
          diff = newdot - osec->vma;
          if ((diff & align_mask(unsigned(section_alignment))) == 0) diff = 0;
        }
      }
      if (diff != 0 && (config.warn_section_align || os->addr_tree != nullptr))
        einfo(_("%P: warning: start of section %s changed by %ld\n"), os->name, long(diff));
    }
    osec->vma = newdot;
    osec->lma = newdot;
    osec->user_set_vma = 1;
    osec->output_offset = 0;
  }

  if (inputs_as_before && relax == nullptr && !olib_is_abs_section(osec) && keeps_layout(os, osec, laid_out_at)) {
    // The same inputs from the same address: the walk would place each
    // input section where it is and end at the size it had.
    osec->size = osec->rawsize;
  } else {
    lang_size_sections_1(&os->children, &os->children.head, os, os->fill, newdot, relax, check_regions,
                         inputs_as_before);
  }
  os->processed_vma = true;

  if (olib_is_abs_section(osec) || os->ignored) {
    ASSERT(osec->size == 0);
  } else {
    dot = osec->vma;
    uint64_t block = os->block_value != 0 ? os->block_value : 1;
    uint64_t after = (dot + to_addr(osec->size) + block - 1) & -block;
    if ((osec->flags & SEC_FIXED_SIZE) == 0) osec->size = to_size(after - osec->vma);
  }

  lang_memory_region *r = os->region;
  if (r == nullptr) r = lang_memory_region_lookup(DEFAULT_MEMORY_REGION, false);

  if (os->load_base != nullptr) {
    osec->lma = exp_get_abs_int(os->load_base, 0, "load base");
  } else if (os->lma_region != nullptr) {
    uint64_t lma = os->lma_region->current;
    if (os->align_lma_with_input) {
      lma += dotdelta;
    } else {
      // In another region only an explicit ALIGN aligns the load address.
      if (os->lma_region != os->region)
        section_alignment = exp_get_power(os->section_alignment, "section alignment");
      if (section_alignment > 0) lma = align_power(lma, unsigned(section_alignment));
    }
    osec->lma = lma;
  } else if (r->last_os != nullptr && (osec->flags & SEC_ALLOC) != 0) {
    olib_section *last = r->last_os->olib_section;
    if (dot < last->vma && osec->size != 0 && dot + to_addr(osec->size) <= last->vma) {
      // Dot moved backwards: the load address stays the address, which
      // is only right when nothing before was loaded elsewhere.
      // Every sizing pass meets it again; it is said once.
      if (last->vma != last->lma && !os->dot_backwards_reported) {
        einfo(_("%P: warning: dot moved backwards before `%s'\n"), os->name);
        os->dot_backwards_reported = 1;
      }
    } else {
      uint64_t lma;
      if (os->sectype == overlay_section)
        lma = last->lma + to_addr(last->size);
      else
        lma = osec->vma + last->lma - last->vma;
      if (section_alignment > 0) lma = align_power(lma, unsigned(section_alignment));
      osec->lma = lma;
    }
  }
  os->processed_lma = true;

  // Sections of the region are tracked from the first one with a size or
  // a load address of its own, so that -Ttext alone does not look like dot
  // moving backwards.
  if (((!ignore_section(osec) &&
        (osec->size != 0 || (r->last_os == nullptr && osec->vma != osec->lma) ||
         (r->last_os != nullptr && dot >= r->last_os->olib_section->vma))) ||
       os->sectype == first_overlay_section) &&
      os->lma_region == nullptr && !olib_link_relocatable(&link_info))
    r->last_os = os;

  if (olib_is_abs_section(osec) || os->ignored) return dot;

  dotdelta = !is_tbss(osec) || olib_link_relocatable(&link_info) ? to_addr(osec->size) : 0;
  dot += dotdelta;
  if (os->update_dot_tree != nullptr) exp_fold_tree(os->update_dot_tree, olib_abs_section_ptr, &dot);

  // Only allocated sections take room in their region.
  if (os->region != nullptr && (osec->flags & (SEC_ALLOC | SEC_LOAD)) != 0) {
    os->region->current = dot;
    if (check_regions) os_region_check(os, os->region, os->addr_tree, osec->vma);
    if (os->lma_region != nullptr && os->lma_region != os->region &&
        ((osec->flags & SEC_LOAD) != 0 || os->align_lma_with_input)) {
      os->lma_region->current = osec->lma + dotdelta;
      if (check_regions) os_region_check(os, os->lma_region, nullptr, osec->lma);
    }
  }
  return dot;
}

// Places one input section; true when it must leave the list (a section
// already placed in another output section under non-contiguous regions).
bool size_input_section(lang_statement_list *list, lang_statement_union **ptr, lang_statement_union *before,
                        lang_output_section_statement *os, fill_type *fill, uint64_t *dotp) {
  olib_section *i = (*ptr)->input_section.section;
  olib_section *o = os->olib_section;
  uint64_t dot = *dotp;
  // Under non-contiguous regions the first output section the section fits
  // in takes it; the later ones that match it too drop it.
  if (link_info.non_contiguous_regions) {
    olib_section *assigned = olib_rare(i).already_assigned;
    if (assigned != nullptr && assigned != o) return true;
  }
  if (i->info_type == SEC_INFO_TYPE_JUST_SYMS) {
    i->output_offset = i->vma - o->vma;
  } else if ((i->flags & SEC_EXCLUDE) != 0 || os->ignored) {
    i->output_offset = dot - o->vma;
  } else {
    if (os->subsection_alignment != nullptr) {
      int power = exp_get_power(os->subsection_alignment, "subsection alignment");
      i->alignment_power = power < 0 ? 0 : unsigned(power);
    }
    if (o->alignment_power < i->alignment_power) o->alignment_power = i->alignment_power;
    uint64_t needed = align_power(dot, i->alignment_power) - dot;
    if (needed != 0) {
      insert_pad(list, ptr, before, fill, to_size(needed), o, dot);
      dot += needed;
    }
    if (link_info.non_contiguous_regions && os->region != nullptr) {
      uint64_t end = os->region->origin + os->region->length;
      if (dot + to_addr(i->size) > end) {
        if ((i->flags & SEC_LINKER_CREATED) != 0)
          einfo(_("%F%P: Output section '%s' not large enough for the linker-created stubs section "
                  "'%s'.\n"),
                i->output_section->name, i->name);
        if (i->rawsize != 0 && i->rawsize != i->size)
          einfo(_("%F%P: Relaxation not supported with --enable-non-contiguous-regions (section '%s' "
                  "would overflow '%s' after it changed size).\n"),
                i->name, i->output_section->name);
        i->output_section = nullptr;
        *dotp = end;
        return true;
      }
    }
    i->output_offset = dot - o->vma;
    dot += to_addr(i->size);
    if ((o->flags & SEC_FIXED_SIZE) == 0) o->size = to_size(dot - o->vma);
    if (link_info.non_contiguous_regions) {
      if (!olib_rare_set(i, &olib_section_rare::already_assigned, o))
        einfo(_("%F%P: cannot record section %s: %E\n"), i->name);
      i->output_section = o;
    }
  }
  *dotp = dot;
  return false;
}

uint64_t lang_size_sections_1(lang_statement_list *list, lang_statement_union **head,
                              lang_output_section_statement *output_section_statement, fill_type *fill,
                              uint64_t dot, bool *relax, bool check_regions, bool inputs_as_before) {
  lang_statement_union *before = nullptr;
  lang_statement_union **prev = head;
  // Statements move out of the list and pads come in as it is sized.
  lang_section_lookahead lookahead(*prev);
  while (*prev != nullptr) {
    lang_statement_union *s = *prev;
    lookahead.step();
    olib_section *osec = output_section_statement->olib_section;
    switch (s->header.type) {
      case lang_output_section_statement_enum:
        dot = size_output_section(&s->output_section_statement, dot, relax, check_regions, inputs_as_before);
        break;
      case lang_constructors_statement_enum:
        dot = lang_size_sections_1(&constructor_list, &constructor_list.head, output_section_statement, fill, dot,
                                   relax, check_regions, inputs_as_before);
        break;
      case lang_wild_statement_enum:
        dot = lang_size_sections_1(&s->wild_statement.children, &s->wild_statement.children.head,
                                   output_section_statement, fill, dot, relax, check_regions, inputs_as_before);
        break;
      case lang_group_statement_enum:
        dot = lang_size_sections_1(&s->group_statement.children, &s->group_statement.children.head,
                                   output_section_statement, fill, dot, relax, check_regions, inputs_as_before);
        break;
      case lang_object_symbols_statement_enum:
        link_info.object_symbols_section = osec;
        osec->flags |= SEC_KEEP;
        break;
      case lang_output_statement_enum:
      case lang_target_statement_enum:
      case lang_input_statement_enum:
      case lang_insert_statement_enum:
      case lang_address_statement_enum: break;
      case lang_data_statement_enum: {
        lang_data_statement *data = &s->data_statement;
        data->output_offset = dot - osec->vma;
        data->output_section = osec;
        // Folding marks the PROVIDEd symbols the value uses.
        exp_fold_tree(data->exp, olib_abs_section_ptr, &dot);
        uint64_t size = data_size(data->type);
        if (size < to_size(1)) size = to_size(1);
        dot += to_addr(size);
        if ((osec->flags & SEC_FIXED_SIZE) == 0) osec->size = to_size(dot - osec->vma);
        break;
      }
      case lang_reloc_statement_enum: {
        lang_reloc_statement *reloc = &s->reloc_statement;
        reloc->output_offset = dot - osec->vma;
        reloc->output_section = osec;
        dot += to_addr(olib_get_reloc_size(reloc->howto));
        if ((osec->flags & SEC_FIXED_SIZE) == 0) osec->size = to_size(dot - osec->vma);
        break;
      }
      case lang_input_section_enum: {
        olib_section *i = s->input_section.section;
        if (relax != nullptr) {
          bool again = false;
          if (!i->owner->target->relax_section(i->owner, i, &link_info, &again))
            einfo(_("%F%P: can't relax section: %E\n"));
          if (again) *relax = true;
        }
        if (size_input_section(list, prev, before, output_section_statement, fill, &dot)) {
          // The statement leaves this list (it is placed elsewhere); a pad
          // inserted for it stays.
          while (*prev != s) prev = &(*prev)->header.next;
          *prev = s->header.next;
          if (list != nullptr && list->tail == &s->header.next) list->tail = prev;
          continue;
        }
        break;
      }
      case lang_fill_statement_enum:
        s->fill_statement.output_section = osec;
        fill = s->fill_statement.fill;
        break;
      case lang_assignment_statement_enum: {
        uint64_t newdot = dot;
        exp_tree *tree = s->assignment_statement.exp;
        expld.dataseg.relro = exp_seg_relro_none;
        exp_fold_tree(tree, osec, &newdot);
        check_relro_region(s);
        expld.dataseg.relro = exp_seg_relro_none;
        if ((tree->type.node_class == etree_provided || tree->type.node_class == etree_assign) &&
            (tree->assign.dst[0] != '.' || tree->assign.dst[1] != '\0'))
          output_section_statement->update_dot = 1;
        if (!output_section_statement->ignored) {
          if (output_section_statement == abs_output_section) {
            lang_memory_region_lookup(DEFAULT_MEMORY_REGION, false)->current = newdot;
          } else if (newdot != dot) {
            // The pad goes after the assignment: it may read dot itself.
            insert_pad(list, &s->header.next, nullptr, fill, to_size(newdot - dot), osec, dot);
            s = s->header.next;
            if (output_section_statement->sectype != noalloc_section &&
                (output_section_statement->sectype != noload_section ||
                 link_info.output->target->flavour == olib_target_elf_flavour))
              osec->flags |= SEC_ALLOC;
          }
          dot = newdot;
        }
        break;
      }
      case lang_padding_statement_enum:
        s->padding_statement.size = 0;
        s->padding_statement.output_offset = dot - osec->vma;
        break;
      default: FAIL(); break;
    }
    // A padding statement inserted before the input section comes first.
    while (*prev != s) {
      before = *prev;
      prev = &(*prev)->header.next;
    }
    before = s;
    prev = &s->header.next;
  }
  return dot;
}

}  // namespace

namespace {

// One pass; INPUTS_AS_BEFORE tells that no input section changed since the
// pass before, which lets output sections that only place input sections
// keep their layout when they start where they started then.
void size_sections_pass(bool *relax, bool check_regions, bool inputs_as_before) {
  ++lang_statement_iteration;
  if (expld.phase != lang_mark_phase_enum) ++lang_sizing_iteration;
  lang_size_sections_1(&statement_list, &statement_list.head, abs_output_section, nullptr, 0, relax,
                       check_regions, inputs_as_before);
}

}  // namespace

void one_lang_size_sections_pass(bool *relax, bool check_regions) { size_sections_pass(relax, check_regions, false); }

void lang_reset_memory_regions(void) {
  for (lang_memory_region *p = lang_memory_region_list; p != nullptr; p = p->next) {
    p->current = p->origin;
    p->last_os = nullptr;
  }
  for (lang_output_section_statement *os = first_output_section_statement(); os != nullptr; os = os->next) {
    os->processed_vma = false;
    os->processed_lma = false;
  }
  for (olib_section *o = link_info.output->sections; o != nullptr; o = o->next) {
    // The back ends' relaxation reads the previous size.
    o->rawsize = o->size;
    if ((o->flags & SEC_FIXED_SIZE) == 0) o->size = 0;
  }
}

namespace {

// Moves the relro sections up so that the relro part ends on a page
// boundary; returns that boundary.
uint64_t lang_size_relro_segment_1(exp_data_seg *seg) {
  uint64_t relro_end = (seg->relro_end + seg->pagesize - 1) & ~(seg->pagesize - 1);
  uint64_t desired_end = relro_end - seg->relro_offset;
  for (olib_section *sec = link_info.output->section_last; sec != nullptr; sec = sec->prev)
    if ((sec->flags & SEC_ALLOC) != 0 && sec->vma >= seg->base && sec->vma < seg->relro_end - seg->relro_offset) {
      uint64_t start = sec->vma;
      uint64_t end = start + (is_tbss(sec) ? 0 : to_addr(sec->size));
      start += desired_end - end;
      start &= ~align_mask(sec->alignment_power);
      desired_end = start;
    }
  seg->phase = exp_seg_relro_adjust;
  ASSERT(desired_end >= seg->base);
  seg->base = desired_end;
  return relro_end;
}

// Whether a page of the data segment can be saved by moving its start.
bool lang_size_segment(exp_data_seg *seg) {
  uint64_t first = -seg->base & (seg->pagesize - 1);
  uint64_t last = seg->end & (seg->pagesize - 1);
  if (first != 0 && last != 0 && (seg->base & ~(seg->pagesize - 1)) != (seg->end & ~(seg->pagesize - 1)) &&
      first + last <= seg->pagesize) {
    seg->phase = exp_seg_adjust;
    return true;
  }
  seg->phase = exp_seg_done;
  return false;
}

// The passes after the first only move sections: the inputs are those the
// first pass placed, unless the back ends' relaxation changes them.
bool lang_size_relro_segment(bool *relax, bool check_regions) {
  if (link_info.relro && expld.dataseg.relro_end != 0) {
    uint64_t initial_base = expld.dataseg.base;
    uint64_t relro_end = lang_size_relro_segment_1(&expld.dataseg);
    lang_reset_memory_regions();
    size_sections_pass(relax, check_regions, relax == nullptr);
    // Padding from assignments grew past the page: keep the old base.
    if (expld.dataseg.relro_end > relro_end) {
      expld.dataseg.base = initial_base;
      return true;
    }
    return false;
  }
  return lang_size_segment(&expld.dataseg);
}

}  // namespace

void lang_size_sections(bool *relax, bool check_regions, bool inputs_as_before) {
  expld.phase = lang_allocating_phase_enum;
  expld.dataseg.phase = exp_seg_none;
  size_sections_pass(relax, check_regions, inputs_as_before && relax == nullptr);
  if (expld.dataseg.phase != exp_seg_end_seen) {
    expld.dataseg.phase = exp_seg_done;
    return;
  }
  if (expld.dataseg.pagesize == 0) {
    expld.dataseg.phase = exp_seg_done;
    return;
  }
  if (lang_size_relro_segment(relax, check_regions)) {
    lang_reset_memory_regions();
    size_sections_pass(relax, check_regions, relax == nullptr);
  }
  if (link_info.relro && expld.dataseg.relro_end != 0) {
    link_info.relro_start = expld.dataseg.base;
    link_info.relro_end = expld.dataseg.relro_end;
  }
}

void lang_relax_sections(bool need_layout, bool inputs_as_before) {
  if (link_info.relaxation == 0 || link_info.relaxation == 1) {
    inputs_as_before = false;
    int passes = link_info.relax_pass;
    // From here the field is the current pass, which the back ends read.
    link_info.relax_pass = 0;
    while (passes-- > 0) {
      bool relax_again;
      link_info.relax_trip = -1;
      do {
        ++link_info.relax_trip;
        lang_do_assignments(lang_assigning_phase_enum);
        lang_reset_memory_regions();
        relax_again = false;
        lang_size_sections(&relax_again, false);
      } while (relax_again);
      ++link_info.relax_pass;
    }
    need_layout = true;
  }
  if (need_layout) {
    // The final pass reports region errors.
    lang_do_assignments(lang_assigning_phase_enum);
    lang_reset_memory_regions();
    lang_size_sections(nullptr, true, inputs_as_before);
  }
}

namespace {

uint64_t lang_do_assignments_1(lang_statement_union *s, lang_output_section_statement *current_os, uint64_t dot,
                               bool *found_end) {
  // Every pass lays the link's input sections out once more; their records
  // lie elsewhere than the statements.
  lang_section_lookahead lookahead(s);
  for (; s != nullptr; s = s->header.next) {
    lookahead.step();
    switch (s->header.type) {
      case lang_constructors_statement_enum:
        dot = lang_do_assignments_1(constructor_list.head, current_os, dot, found_end);
        break;
      case lang_output_section_statement_enum: {
        lang_output_section_statement *os = &s->output_section_statement;
        os->after_end = *found_end;
        init_opb(os->olib_section);
        uint64_t newdot = dot;
        if (os->olib_section != nullptr) {
          if (!os->ignored && (os->olib_section->flags & SEC_ALLOC) != 0) {
            current_section = os;
            prefer_next_section = false;
          }
          newdot = os->olib_section->vma;
        }
        // Where a list that only places input sections leaves dot is not
        // used: the section's address and size give it.
        if (os->olib_section == nullptr || !places_only_sections(os))
          newdot = lang_do_assignments_1(os->children.head, os, newdot, found_end);
        if (!os->ignored) {
          if (os->olib_section != nullptr) {
            newdot = os->olib_section->vma;
            if (!is_tbss(os->olib_section) || olib_link_relocatable(&link_info))
              newdot += to_addr(os->olib_section->size);
            if (os->update_dot_tree != nullptr) exp_fold_tree(os->update_dot_tree, olib_abs_section_ptr, &newdot);
          }
          dot = newdot;
        }
        break;
      }
      case lang_wild_statement_enum:
        dot = lang_do_assignments_1(s->wild_statement.children.head, current_os, dot, found_end);
        break;
      case lang_group_statement_enum:
        dot = lang_do_assignments_1(s->group_statement.children.head, current_os, dot, found_end);
        break;
      case lang_data_statement_enum: {
        lang_data_statement *data = &s->data_statement;
        exp_fold_tree(data->exp, olib_abs_section_ptr, &dot);
        if (expld.result.valid_p) {
          data->value = expld.result.value;
          if (expld.result.section != nullptr) data->value += expld.result.section->vma;
        } else if (expld.phase == lang_final_phase_enum) {
          einfo(_("%F%P: invalid data statement\n"));
        }
        uint64_t size = data_size(data->type);
        if (size < to_size(1)) size = to_size(1);
        dot += to_addr(size);
        break;
      }
      case lang_reloc_statement_enum:
        exp_fold_tree(s->reloc_statement.addend_exp, olib_abs_section_ptr, &dot);
        if (expld.result.valid_p)
          s->reloc_statement.addend_value = expld.result.value;
        else if (expld.phase == lang_final_phase_enum)
          einfo(_("%F%P: invalid reloc statement\n"));
        dot += to_addr(olib_get_reloc_size(s->reloc_statement.howto));
        break;
      case lang_input_section_enum:
        if ((s->input_section.section->flags & SEC_EXCLUDE) == 0) dot += to_addr(s->input_section.section->size);
        break;
      case lang_assignment_statement_enum: {
        current_assign = &s->assignment_statement;
        exp_tree *exp = current_assign->exp;
        if (exp->type.node_class != etree_assert) {
          const char *p = exp->assign.dst;
          if (current_os == abs_output_section && p[0] == '.' && p[1] == '\0') prefer_next_section = true;
          while (*p == '_') ++p;
          if (std::strcmp(p, "end") == 0) *found_end = true;
        }
        exp_fold_tree(exp, current_os->olib_section != nullptr ? current_os->olib_section : olib_und_section_ptr,
                      &dot);
        break;
      }
      case lang_padding_statement_enum: dot += to_addr(s->padding_statement.size); break;
      case lang_object_symbols_statement_enum:
      case lang_output_statement_enum:
      case lang_target_statement_enum:
      case lang_input_statement_enum:
      case lang_fill_statement_enum:
      case lang_insert_statement_enum:
      case lang_address_statement_enum: break;
      default: FAIL(); break;
    }
  }
  return dot;
}

}  // namespace

void lang_do_assignments(lang_phase_type phase) {
  bool found_end = false;
  current_section = nullptr;
  prefer_next_section = false;
  expld.phase = phase;
  ++lang_statement_iteration;
  lang_do_assignments_1(statement_list.head, abs_output_section, 0, &found_end);
}

olib_section *section_for_dot(void) {
  olib *output = link_info.output;
  if (output == nullptr) return olib_abs_section_ptr;
  if (current_section == nullptr || prefer_next_section) {
    lang_statement_union *stmt = reinterpret_cast<lang_statement_union *>(current_assign);
    while (stmt != nullptr && stmt->header.type != lang_output_section_statement_enum) stmt = stmt->header.next;
    lang_output_section_statement *os = stmt != nullptr ? &stmt->output_section_statement : nullptr;
    while (os != nullptr && !os->after_end &&
           (os->olib_section == nullptr || (os->olib_section->flags & SEC_EXCLUDE) != 0 ||
            removed_from_list(output, os->olib_section)))
      os = os->next;
    if (current_section == nullptr || os == nullptr || !os->after_end) {
      olib_section *s = os != nullptr ? os->olib_section : output->section_last;
      while (s != nullptr && ((s->flags & SEC_ALLOC) == 0 || (s->flags & SEC_THREAD_LOCAL) != 0)) s = s->prev;
      return s != nullptr ? s : olib_abs_section_ptr;
    }
  }
  olib_section *s = current_section->olib_section;
  // The section may have been stripped from the output.
  while (s != nullptr && ((s->flags & (SEC_EXCLUDE | SEC_THREAD_LOCAL)) != 0 || (s->flags & SEC_ALLOC) == 0 ||
                          removed_from_list(output, s)))
    s = s->prev;
  if (s == nullptr) s = output->sections;
  while (s != nullptr && ((s->flags & SEC_ALLOC) == 0 || (s->flags & SEC_THREAD_LOCAL) != 0)) s = s->next;
  return s != nullptr ? s : olib_abs_section_ptr;
}

namespace {

bool lang_one_common(olib_link_hash_entry *h, void *info) {
  if (h->type != olib_link_hash_common) return true;
  unsigned power = h->u.c.p->alignment_power;
  unsigned limit = info != nullptr ? *static_cast<unsigned *>(info) : 0;
  if (config.sort_common == 2 && power < limit) return true;
  if (config.sort_common == 1 && power > limit) return true;
  uint64_t size = h->u.c.size;
  olib *owner = h->u.c.p->section->owner;
  if (!link_info.output->target->define_common_symbol(link_info.output, &link_info, h))
    einfo(_("%F%P: could not define common symbol `%pT': %E\n"), h->root.string);
  if (config.map_file != nullptr) lang_print_common_symbol(h, size, owner);
  return true;
}

}  // namespace

void lang_common(void) {
  if (link_info.inhibit_common_definition) return;
  if (olib_link_relocatable(&link_info) && !command_line.force_common_definition) return;
  // Most links make no common symbol: they need no walk in table order.
  if (!link_info.hash->made_common) return;
  if (config.sort_common == 0) {
    olib_link_hash_traverse(link_info.hash, lang_one_common, nullptr);
    return;
  }
  unsigned power;
  if (config.sort_common == 2) {
    for (power = 4; power > 0; --power) olib_link_hash_traverse(link_info.hash, lang_one_common, &power);
    power = 0;
    olib_link_hash_traverse(link_info.hash, lang_one_common, &power);
  } else {
    for (power = 0; power <= 4; ++power) olib_link_hash_traverse(link_info.hash, lang_one_common, &power);
    power = ~0u;
    olib_link_hash_traverse(link_info.hash, lang_one_common, &power);
  }
}

namespace {

void find_relro_sections_1(lang_statement_union *s, bool *found) {
  for (; s != nullptr && !*found; s = s->header.next) {
    if (s == expld.dataseg.relro_end_stat) break;
    switch (s->header.type) {
      case lang_wild_statement_enum:
        for (lang_statement_union *c = s->wild_statement.children.head; c != nullptr; c = c->header.next) {
          if (c->header.type != lang_input_section_enum) continue;
          olib_section *sec = c->input_section.section;
          olib_section *out = sec->output_section;
          if (out != nullptr && out->owner == link_info.output && (out->flags & SEC_EXCLUDE) == 0 &&
              !ignore_section(sec) && sec->size != 0) {
            *found = true;
            return;
          }
        }
        break;
      case lang_constructors_statement_enum: find_relro_sections_1(constructor_list.head, found); break;
      case lang_output_section_statement_enum:
        find_relro_sections_1(s->output_section_statement.children.head, found);
        break;
      case lang_group_statement_enum: find_relro_sections_1(s->group_statement.children.head, found); break;
      default: break;
    }
  }
}

}  // namespace

void lang_find_relro_sections(void) {
  bool found = false;
  find_relro_sections_1(expld.dataseg.relro_start_stat, &found);
  if (!found) link_info.relro = 0;
}
