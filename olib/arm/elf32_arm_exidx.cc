// Exception index tables: after placement, the combined .ARM.exidx table
// is made to cover all code in address order.  Code without unwind
// information that follows code with it gets a cannot-unwind entry (else
// the unwinder would apply the previous function's rules to it), and
// adjacent entries that say the same thing are dropped.  The edits are
// applied when each index section is written.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "olib/arm/elf32_arm_link.h"

using namespace elf32_arm;

namespace {

constexpr unsigned EXIDX_CANTUNWIND = 1;
enum entry_kind { kind_none = -1, kind_cantunwind = 0, kind_inline = 1, kind_table = 2 };

elf32_arm_section_data *arm_data(olib_section *sec) {
  if (!sec || !sec->owner || !is_arm_elf(sec->owner)) return nullptr;
  return static_cast<elf32_arm_section_data *>(sec->format_data);
}

void add_edit(elf32_arm_section_data *d, elf32_arm_unwind_edit *e, bool at_head) {
  if (at_head) {
    e->next = d->unwind_edits;
    d->unwind_edits = e;
    if (!d->unwind_edits_tail) d->unwind_edits_tail = e;
    return;
  }
  e->next = nullptr;
  if (d->unwind_edits_tail)
    d->unwind_edits_tail->next = e;
  else
    d->unwind_edits = e;
  d->unwind_edits_tail = e;
}

void resize(olib_section *exidx, int64_t delta) {
  if (exidx->rawsize == 0) exidx->rawsize = exidx->size;
  exidx->size = uint64_t(int64_t(exidx->size) + delta);
  if (exidx->output_section) exidx->output_section->size = uint64_t(int64_t(exidx->output_section->size) + delta);
}

void insert_cantunwind_after(olib_section *text, olib_section *exidx) {
  elf32_arm_section_data *d = arm_data(exidx);
  if (!d) return;
  auto *e = static_cast<elf32_arm_unwind_edit *>(olib_zalloc(exidx->owner, sizeof(elf32_arm_unwind_edit)));
  if (!e) return;
  e->kind = elf32_arm_unwind_edit::insert_exidx_cantunwind_at_end;
  e->linked_section = text;
  e->index = ~0u;
  add_edit(d, e, false);
  d->additional_reloc_count++;
  resize(exidx, 8);
}

// Adds `shift` to a 31-bit place-relative field, keeping bit 31.
uint32_t add_prel31(uint32_t word, int64_t shift) {
  return (word & 0x80000000u) | (uint32_t(int64_t(word) + shift) & 0x7fffffffu);
}

}  // namespace

bool elf32_arm_fix_exidx_coverage(olib_section **text_sections, unsigned count, olib_link_info *info, bool merge) {
  for (olib *obj = info->inputs; obj; obj = obj->link_next) {
    if (!is_arm_elf(obj)) continue;
    for (olib_section *sec = obj->sections; sec; sec = sec->next) {
      elf_section_data *ed = elf_section_data_of(sec);
      if (!ed || ed->this_hdr.sh_type != SHT_ARM_EXIDX || !elf_links(ed).linked_to) continue;
      if (elf32_arm_section_data *ld = arm_data(elf_links(ed).linked_to)) ld->exidx_section = sec;
    }
  }
  const bool relocatable = olib_link_relocatable(info);
  olib_section *last_exidx = nullptr, *last_text = nullptr;
  int last_kind = kind_none;
  uint32_t last_inline = 0;
  for (unsigned i = 0; i < count; i++) {
    olib_section *text = text_sections[i];
    elf32_arm_section_data *td = arm_data(text);
    if (!td) continue;
    olib_section *exidx = td->exidx_section;
    if (!exidx) {
      if (last_kind == kind_cantunwind || !last_exidx || text->size == 0) continue;
      insert_cantunwind_after(last_text, last_exidx);
      last_kind = kind_cantunwind;
      continue;
    }
    elf32_arm_section_data *xd = arm_data(exidx);
    // An index section whose output was dropped (discarded, or stripped as
    // empty before this pass) describes nothing: growing it would make an
    // output section the layout has already left out.
    if (!xd || !exidx->output_section || olib_is_abs_section(exidx->output_section) ||
        (exidx->output_section->flags & SEC_EXCLUDE) != 0 ||
        elf_section_data_of(exidx)->this_hdr.sh_type != SHT_ARM_EXIDX)
      continue;
    uint64_t size = elf_section_data_of(exidx)->this_hdr.sh_size;
    uint8_t *contents = nullptr;
    if (!exidx->contents && !olib_malloc_and_get_section(exidx->owner, exidx, &contents)) continue;
    const uint8_t *data = exidx->contents ? exidx->contents : contents;
    if (size > exidx->size && !exidx->contents) size = exidx->size;
    const olib_target *t = exidx->owner->target;
    // Code at the start of this section that its table does not describe
    // would be unwound with the rules of the entry before it.
    if ((last_kind == kind_inline || last_kind == kind_table) && size >= 8 &&
        uint32_t(t->get_32(data)) != uint32_t(text->vma)) {
      insert_cantunwind_after(last_text, last_exidx);
      last_kind = kind_cantunwind;
    }
    int64_t deleted = 0;
    for (uint64_t j = 0; j + 8 <= size; j += 8) {
      uint32_t second = uint32_t(t->get_32(data + j + 4));
      int kind;
      bool drop = false;
      if (second == EXIDX_CANTUNWIND) {
        kind = kind_cantunwind;
        drop = last_kind == kind_cantunwind;
      } else if (second & 0x80000000u) {
        kind = kind_inline;
        drop = merge && last_kind == kind_inline && last_inline == second;
        last_inline = second;
      } else {
        kind = kind_table;
      }
      if (drop && !relocatable) {
        auto *e = static_cast<elf32_arm_unwind_edit *>(olib_zalloc(exidx->owner, sizeof(elf32_arm_unwind_edit)));
        if (e) {
          e->kind = elf32_arm_unwind_edit::delete_exidx_entry;
          e->index = unsigned(j / 8);
          add_edit(xd, e, j == 0);
          deleted += 8;
        }
      }
      last_kind = kind;
    }
    std::free(contents);
    if (deleted) resize(exidx, -deleted);
    last_exidx = exidx;
    last_text = text;
  }
  if (!relocatable && last_exidx && last_kind != kind_cantunwind) insert_cantunwind_after(last_text, last_exidx);
  return true;
}

bool elf32_arm_write_exidx(olib *output, olib_section *exidx, uint8_t *contents, bool relocatable) {
  elf32_arm_section_data *d = arm_data(exidx);
  if (!d) return false;
  uint64_t in_size = exidx->rawsize ? exidx->rawsize : exidx->size;
  if (!d->unwind_edits) return false;
  auto *out = static_cast<uint8_t *>(olib_zalloc(output, exidx->size ? exidx->size : 1));
  if (!out) return false;
  const olib_target *t = output->target;
  uint64_t i = 0, o = 0;
  int64_t shift = 0;
  elf32_arm_unwind_edit *edit = d->unwind_edits;
  const uint64_t in_count = in_size / 8;
  while (i < in_count || edit) {
    if (!edit || (edit->kind == elf32_arm_unwind_edit::delete_exidx_entry && i < edit->index) ||
        (edit->kind == elf32_arm_unwind_edit::insert_exidx_cantunwind_at_end && i < in_count)) {
      if (i >= in_count || (o + 1) * 8 > exidx->size) break;
      uint32_t w0 = uint32_t(t->get_32(contents + i * 8)), w1 = uint32_t(t->get_32(contents + i * 8 + 4));
      if (!(w0 & 0x80000000u)) w0 = add_prel31(w0, shift);
      if (w1 != EXIDX_CANTUNWIND && !(w1 & 0x80000000u)) w1 = add_prel31(w1, shift);
      t->put_32(w0, out + o * 8);
      t->put_32(w1, out + o * 8 + 4);
      i++;
      o++;
      continue;
    }
    if (edit->kind == elf32_arm_unwind_edit::delete_exidx_entry) {
      i++;
      shift += 8;
    } else {
      if ((o + 1) * 8 > exidx->size) break;
      olib_section *text = edit->linked_section;
      // A relocatable output keeps the end as the addend of the relocation
      // that the entry gets against the code's output section.
      uint64_t place = exidx->output_section->vma + exidx->output_offset + o * 8;
      uint64_t end = text->output_section->vma + text->output_offset + text->size;
      uint32_t start = relocatable ? uint32_t(text->output_offset + text->size) : uint32_t(end - place);
      t->put_32(start & 0x7fffffffu, out + o * 8);
      t->put_32(EXIDX_CANTUNWIND, out + o * 8 + 4);
      o++;
      shift -= 8;
    }
    edit = edit->next;
  }
  bool ok = true;
  if (!(exidx->flags & SEC_EXCLUDE) && (exidx->flags & SEC_LOAD) && exidx->output_section)
    ok = olib_set_section_contents(output, exidx->output_section, out, int64_t(exidx->output_offset), exidx->size);
  return ok;
}

// ---------------------------------------------------------------------------
// Kept relocations of edited index sections (a relocatable link, or one
// that keeps its relocations).  Each added cannot-unwind entry needs a
// relocation for its start word, against the code's output section; the
// relocations of dropped entries go, and those of later entries move down
// with them.

unsigned elf32_arm_count_additional_relocs(olib_section *sec) {
  elf32_arm_section_data *d = arm_data(sec);
  return d ? d->additional_reloc_count : 0;
}

namespace {

// The relocations one input section (or one relocation the script asks
// for, `piece` null) put into the output section, in the order they were
// written.
struct reloc_block {
  olib_section *piece;
  uint64_t count;
};

const elf_internal_shdr *reloc_header_of_size(olib_section *sec, uint64_t entsize) {
  elf_section_data *d = elf_section_data_of(sec);
  if (const elf_internal_shdr *rel = elf_rel(d).hdr; rel && rel->sh_entsize == entsize) return rel;
  if (d->rela.hdr && d->rela.hdr->sh_entsize == entsize) return d->rela.hdr;
  return nullptr;
}

// The final link writes an input's relocations when it reaches the input's
// first section in the output, for all its sections at once, and a
// script's relocation where it stands: the blocks of OSEC's relocations of
// RELDATA's entry size come in that order.
std::vector<reloc_block> written_blocks(olib_section *osec, olib_elf_section_reloc_data *reldata) {
  olib *output = osec->owner;
  elf_section_data *esdo = elf_section_data_of(osec);
  olib_elf_section_reloc_data *script_data = elf_rel(esdo).hdr ? elf_rel_if_any(esdo) : &esdo->rela;
  const uint64_t entsize = reldata->hdr->sh_entsize;
  std::vector<reloc_block> blocks;
  std::unordered_set<olib *> seen;
  for (olib_section *o = output->sections; o; o = o->next) {
    for (olib_link_order *p = o->map_head.link_order; p; p = p->next) {
      if (p->type == olib_section_reloc_link_order || p->type == olib_symbol_reloc_link_order) {
        if (o == osec && script_data == reldata) blocks.push_back({nullptr, 1});
        continue;
      }
      if (p->type != olib_indirect_link_order) continue;
      olib *in = p->u.indirect.section->owner;
      if (!in || !olib_is_elf(in) || in->format != olib_object || !seen.insert(in).second) continue;
      for (olib_section *s = in->sections; s; s = s->next) {
        if (s->output_section != osec || !s->linker_mark || !(s->flags & SEC_RELOC) || s->reloc_count == 0 ||
            !(s->flags & SEC_HAS_CONTENTS) || (s->flags & SEC_LINKER_CREATED))
          continue;
        if (const elf_internal_shdr *h = reloc_header_of_size(s, entsize))
          blocks.push_back({s, h->sh_size / entsize});
      }
    }
  }
  return blocks;
}

}  // namespace

void elf32_arm_update_relocs(olib_section *osec, olib_elf_section_reloc_data *reldata) {
  elf_section_data *esdo = elf_section_data_of(osec);
  elf_internal_shdr *hdr = reldata->hdr;
  if (!esdo || esdo->this_hdr.sh_type != SHT_ARM_EXIDX || !hdr || !hdr->contents || hdr->sh_entsize == 0) return;
  olib *output = osec->owner;
  const elf_backend_data *bed = get_elf_backend_data(output);
  void (*swap_in)(olib *, const unsigned char *, elf_internal_rela *);
  void (*swap_out)(olib *, const elf_internal_rela *, unsigned char *);
  const bool rela = hdr->sh_entsize == bed->s->rela_size;
  if (hdr->sh_entsize == bed->s->rel_size) {
    swap_in = bed->s->swap_reloc_in;
    swap_out = bed->s->swap_reloc_out;
  } else if (rela) {
    swap_in = bed->s->swap_reloca_in;
    swap_out = bed->s->swap_reloca_out;
  } else {
    _olib_abort("elf32_arm_exidx", __LINE__, "elf32_arm_update_relocs");
  }
  const uint64_t entsize = hdr->sh_entsize;
  const uint64_t room = hdr->sh_size / entsize;
  const uint64_t count = std::min<uint64_t>(reldata->count, room);
  std::vector<reloc_block> blocks = written_blocks(osec, reldata);
  uint64_t blocks_total = 0;
  for (const reloc_block &b : blocks) blocks_total += b.count;
  // Relocations that came some other way: they cannot be told apart, and
  // stay as they are.
  if (blocks_total != count) return;

  // Offsets in a relocatable output are from the section's start, in a
  // final link they are addresses.
  const bool relocatable = !(output->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC));
  const uint64_t base = relocatable ? 0 : osec->vma;
  std::vector<elf_internal_rela> out;
  out.reserve(room);
  const uint8_t *ext = hdr->contents;
  for (const reloc_block &b : blocks) {
    elf32_arm_section_data *d = b.piece ? arm_data(b.piece) : nullptr;
    elf_section_data *pd = b.piece ? elf_section_data_of(b.piece) : nullptr;
    const bool edited = d && pd->this_hdr.sh_type == SHT_ARM_EXIDX && d->unwind_edits;
    for (uint64_t j = 0; j < b.count; j++, ext += entsize) {
      elf_internal_rela r{};
      swap_in(output, ext, &r);
      if (edited) {
        const uint64_t start = base + b.piece->output_offset;
        const uint64_t entry = r.r_offset >= start ? (r.r_offset - start) / 8 : 0;
        uint64_t moved = 0;
        bool dropped = false;
        for (const elf32_arm_unwind_edit *e = d->unwind_edits; e; e = e->next) {
          if (e->kind != elf32_arm_unwind_edit::delete_exidx_entry || e->index > entry) continue;
          dropped |= e->index == entry;
          moved += 8;
        }
        if (dropped) continue;
        r.r_offset -= moved;
      }
      out.push_back(r);
    }
    const elf32_arm_unwind_edit *last = edited ? d->unwind_edits_tail : nullptr;
    if (last && last->kind == elf32_arm_unwind_edit::insert_exidx_cantunwind_at_end && last->linked_section &&
        last->linked_section->output_section) {
      elf_internal_rela r{};
      r.r_offset = base + b.piece->output_offset + b.piece->size - 8;
      r.r_info = (uint64_t(uint32_t(last->linked_section->output_section->target_index)) << 8) | R_ARM_PREL31;
      out.push_back(r);
    }
  }
  // The output section was sized for every added entry.
  if (out.size() > room) {
    OLIB_ASSERT(false);
    return;
  }
  for (uint64_t i = 0; i < out.size(); i++) swap_out(output, &out[i], hdr->contents + i * entsize);
  reldata->count = unsigned(out.size());
  hdr->sh_size = out.size() * entsize;
  std::free(reldata->hashes);
  reldata->hashes = nullptr;
}

// ---------------------------------------------------------------------------
// Section garbage collection.  Nothing refers to an index section: it lives
// as long as the code it describes, and what it keeps (unwind tables,
// personality routines) may keep further code whose own index sections
// must then stay too, so the marking repeats until nothing changes.

olib_section *elf32_arm_gc_mark_hook(olib_section *sec, olib_link_info *info, elf_internal_rela *rel,
                                     elf_link_hash_entry *h, elf_internal_sym *sym) {
  if (h && rel) {
    const unsigned r_type = unsigned(rel->r_info & 0xff);
    if (r_type == R_ARM_GNU_VTINHERIT || r_type == R_ARM_GNU_VTENTRY) return nullptr;
  }
  return _olib_elf_gc_mark_hook(sec, info, rel, h, sym);
}

namespace {

// Secure entry functions of an ARMv8-M output are reached from outside the
// link, through their veneers: their code and the object's debugging data
// stay.
bool mark_secure_entries(olib_link_info *info, olib *obj, elf_gc_mark_hook_fn hook, bool *marked) {
  const elf_internal_shdr &symtab = elf_tdata(obj)->symtab_hdr;
  elf_link_hash_entry **hashes = elf_sym_hashes(obj);
  if (!hashes || symtab.sh_entsize == 0 || symtab.sh_info > symtab.sh_size / symtab.sh_entsize) return true;
  const uint64_t nglobals = symtab.sh_size / symtab.sh_entsize - symtab.sh_info;
  bool found = false;
  for (uint64_t i = 0; i < nglobals; i++) {
    elf_link_hash_entry *h = hashes[i];
    if (!h || !h->root.root.string || std::strncmp(h->root.root.string, "__acle_se_", 10) != 0) continue;
    if (h->root.type != olib_link_hash_defined && h->root.type != olib_link_hash_defweak) continue;
    olib_section *s = h->root.u.def.section;
    found = true;
    if (!s || s->gc_mark) continue;
    if (!_olib_elf_gc_mark(info, s, hook)) return false;
    *marked = true;
  }
  if (found)
    for (olib_section *s = obj->sections; s; s = s->next)
      if (s->flags & SEC_DEBUGGING) s->gc_mark = 1;
  return true;
}

}  // namespace

bool elf32_arm_gc_mark_extra_sections(olib_link_info *info, elf_gc_mark_hook_fn hook) {
  if (!_olib_elf_gc_mark_extra_sections(info, hook)) return false;
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  olib *output = g ? g->output_object : nullptr;
  const bool secure_entries = output && olib_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, Tag_CPU_arch) >= 16 &&
                              olib_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, Tag_CPU_arch_profile) == 'M';
  bool first = true, again = true;
  while (again) {
    again = false;
    for (olib *obj = info->inputs; obj; obj = obj->link_next) {
      if (!is_arm_elf(obj)) continue;
      if (first && secure_entries && !mark_secure_entries(info, obj, hook, &again)) return false;
      for (olib_section *sec = obj->sections; sec; sec = sec->next) {
        elf_section_data *ed = elf_section_data_of(sec);
        if (sec->gc_mark || !ed || ed->this_hdr.sh_type != SHT_ARM_EXIDX) continue;
        if (!elf_links(ed).linked_to || !elf_links(ed).linked_to->gc_mark) continue;
        if (!_olib_elf_gc_mark(info, sec, hook)) return false;
        again = true;
      }
    }
    first = false;
  }
  return true;
}
