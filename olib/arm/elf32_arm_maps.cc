// Mapping symbols: where ARM code, Thumb code and data begin inside a
// section.  Input sections keep the marks of their objects' "$a", "$t" and
// "$d" symbols; the section writer uses them to byte-swap code (and only
// code) for BE8 output; the linker writes marks of its own for the code it
// makes (glue, BX veneers, PLT entries) and for data-only sections.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "olib/archures.h"
#include "olib/arm/elf32_arm_errata.h"
#include "olib/arm/elf32_arm_link.h"

using namespace elfc;
using namespace elf32_arm;

namespace {

elf32_arm_section_data *arm_data(olib_section *sec) {
  if (!sec->owner || !is_arm_elf(sec->owner)) return nullptr;
  return static_cast<elf32_arm_section_data *>(sec->format_data);
}

}  // namespace

void elf32_arm_section_map_add(olib_section *sec, char type, uint64_t vma) {
  elf32_arm_section_data *d = arm_data(sec);
  if (!d || d->mapcount == ~0u) return;
  if (d->mapcount == d->mapsize) {
    unsigned size = d->mapsize ? d->mapsize * 2 : 1;
    auto *map = static_cast<elf32_arm_section_map *>(std::realloc(d->map, size * sizeof(elf32_arm_section_map)));
    if (!map) return;
    d->map = map;
    d->mapsize = size;
  }
  d->map[d->mapcount++] = {vma, type};
}

bool olib_elf32_arm_init_maps(olib *obj) {
  if (!is_arm_elf(obj) || (obj->flags & OLIB_DYNAMIC)) return true;
  elf_internal_shdr *hdr = &elf_tdata(obj)->symtab_hdr;
  size_t nlocals = hdr->sh_info;
  if (nlocals == 0 || hdr->sh_entsize == 0 || nlocals > hdr->sh_size / hdr->sh_entsize) return true;
  elf_internal_sym *syms = olib_elf_get_elf_syms(obj, hdr, nlocals, 0, nullptr, nullptr, nullptr);
  if (!syms) return true;
  for (size_t i = 0; i < nlocals; i++) {
    const elf_internal_sym &s = syms[i];
    if (st_bind(s.st_info) != STB_LOCAL || s.st_shndx == SHN_UNDEF || s.st_shndx >= SHN_LORESERVE) continue;
    const char *name = olib_elf_string_from_elf_section(obj, hdr->sh_link, unsigned(s.st_name));
    if (!name) {
      // A name beyond the string table: the input is broken.
      std::free(syms);
      return false;
    }
    if (!olib_is_arm_special_symbol_name(name, OLIB_SPECIAL_SYM_TYPE_MAP)) continue;
    olib_section *sec = olib_section_from_elf_index(obj, unsigned(s.st_shndx));
    if (sec) elf32_arm_section_map_add(sec, name[1], s.st_value);
  }
  std::free(syms);
  return true;
}

namespace {

// Byte-swaps the code spans of a section for BE8 output: whole words of
// ARM code, whole halfwords of Thumb code; data and bytes before the first
// mark stay as they are.
void swap_code(elf32_arm_section_data *d, uint8_t *contents, uint64_t size) {
  std::sort(d->map, d->map + d->mapcount, [](const elf32_arm_section_map &a, const elf32_arm_section_map &b) {
    return a.vma != b.vma ? a.vma < b.vma : a.type < b.type;
  });
  for (unsigned i = 0; i < d->mapcount; i++) {
    uint64_t start = d->map[i].vma;
    uint64_t end = i + 1 < d->mapcount ? d->map[i + 1].vma : size;
    if (end > size) end = size;
    unsigned unit = d->map[i].type == 'a' ? 4 : d->map[i].type == 't' ? 2 : 0;
    if (unit == 0) continue;
    for (uint64_t p = start; p + unit <= end; p += unit) std::reverse(contents + p, contents + p + unit);
  }
}

bool elf32_arm_write_section(olib *output, olib_link_info *info, olib_section *sec, uint8_t *contents) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  elf32_arm_section_data *d = arm_data(sec);
  if (!g || !d) return false;
  if (elf_section_data_of(sec)->this_hdr.sh_type == SHT_ARM_EXIDX && d->unwind_edits)
    return elf32_arm_write_exidx(output, sec, contents, olib_link_relocatable(info));
  elf32_arm_write_erratum_branches(info, sec, contents);
  elf32_arm_write_a8_branches(info, sec, contents);
  if (d->mapcount == 0 || d->mapcount == ~0u) return false;
  if (g->be8_byteswap) swap_code(d, contents, sec->size);
  std::free(d->map);
  d->map = nullptr;
  d->mapcount = ~0u;
  d->mapsize = 0;
  return false;
}

struct map_writer {
  olib_link_info *info;
  void *state;
  elf_symbol_writer writer;
  bool ok = true;

  // Linker-made sections a script discarded have no output section to
  // hold their symbols.
  static bool placed(const olib_section *sec) {
    return sec && sec->output_section && !(sec->flags & SEC_EXCLUDE) && !olib_is_abs_section(sec->output_section) &&
           elf_section_data_of(sec->output_section);
  }

  void put(olib_section *sec, char type, uint64_t offset) {
    if (!placed(sec)) return;
    elf_internal_sym sym{};
    sym.st_value = sec->output_section->vma + sec->output_offset + offset;
    sym.st_info = st_info(STB_LOCAL, STT_NOTYPE);
    sym.st_shndx = unsigned(elf_section_data_of(sec->output_section)->this_idx);
    // The string table keeps the name: it must outlive the link.
    const char *name = type == 'a' ? "$a" : type == 't' ? "$t" : "$d";
    if (writer(state, name, &sym, sec, nullptr) != 1) ok = false;
  }

  // A local function symbol of linker-made code.
  void put_function(olib_section *sec, const char *name, uint64_t offset, uint64_t size, bool thumb) {
    if (!placed(sec)) return;
    elf_internal_sym sym{};
    sym.st_value = sec->output_section->vma + sec->output_offset + offset + (thumb ? 1 : 0);
    sym.st_size = size;
    sym.st_info = st_info(STB_LOCAL, STT_FUNC);
    sym.st_target_internal = thumb ? branch_to_thumb : branch_to_arm;
    sym.st_shndx = unsigned(elf_section_data_of(sec->output_section)->this_idx);
    if (writer(state, name, &sym, sec, nullptr) != 1) ok = false;
  }
};

// A stub's local symbol (with bit 0 for a stub entered in Thumb state)
// and the mapping symbols of its code and data.
bool map_one_stub(elf32_arm_stub_hash_entry *stub, void *arg) {
  auto *w = static_cast<map_writer *>(arg);
  const elf32_arm_stub_hash_entry &e = *stub;
  if (!e.stub_template || e.stub_template_size <= 0 || e.stub_offset == uint64_t(-1)) return true;
  const elf32_arm_insn_kind first = e.stub_template[0].kind;
  // A secure-gateway veneer takes over its entry function's global symbol
  // instead of a local one of its own.
  if (e.output_name && e.stub_type != arm_stub_cmse_branch_thumb_only)
    w->put_function(e.stub_section, e.output_name, e.stub_offset, uint64_t(e.stub_size), first != insn_arm);
  elf32_arm_insn_kind current = insn_data;
  uint64_t at = e.stub_offset;
  for (int i = 0; i < e.stub_template_size; i++) {
    elf32_arm_insn_kind kind = e.stub_template[i].kind;
    bool same = kind == current || (kind != insn_arm && kind != insn_data && current != insn_arm && current != insn_data);
    if (!same) w->put(e.stub_section, kind == insn_arm ? 'a' : kind == insn_data ? 'd' : 't', at);
    current = kind;
    at += kind == insn_thumb16 ? 2 : 4;
  }
  return true;
}

struct plt_map_state {
  map_writer *w;
  elf32_arm_link_hash_table *g;
  bool thumb_only;
};

bool plt_map(olib_link_hash_entry *bh, void *arg) {
  auto *st = static_cast<plt_map_state *>(arg);
  if (bh->type == olib_link_hash_indirect) return true;
  auto *h = elf_follow_link(reinterpret_cast<elf_link_hash_entry *>(bh));
  auto *eh = elf32_arm_entry(h);
  if (h->plt.offset == ~uint64_t(0) || eh->is_iplt) return true;
  olib_section *splt = st->g->root.splt;
  const uint64_t at = h->plt.offset;
  if (st->thumb_only) {
    st->w->put(splt, 't', at);
    return true;
  }
  const bool prologue = elf32_arm_plt_needs_thumb_stub(st->g, eh);
  if (prologue) st->w->put(splt, 't', at - 4);
  if (prologue || at == st->g->plt_header_size) st->w->put(splt, 'a', at);
  return true;
}

// .iplt entries are ARM code (Thumb code on a Thumb-only processor); one
// that Thumb code enters through a prologue has the prologue marked as
// Thumb and its entry as ARM again.
void iplt_maps(map_writer &w, olib_link_info *info, elf32_arm_link_hash_table *g) {
  olib_section *iplt = g->root.iplt;
  if (!iplt || iplt->size == 0) return;
  if (elf32_arm_using_thumb_only(g)) {
    w.put(iplt, 't', 0);
    return;
  }
  struct collect {
    elf32_arm_link_hash_table *g;
    std::vector<std::pair<uint64_t, bool>> entries;  // offset, Thumb prologue
  } c{g, {}};
  olib_link_hash_traverse(&g->root.root, [](olib_link_hash_entry *bh, void *arg) {
    auto *c = static_cast<collect *>(arg);
    auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
    auto *eh = elf32_arm_entry(h);
    if (bh->type != olib_link_hash_indirect && eh->is_iplt && h->plt.offset != ~uint64_t(0))
      c->entries.emplace_back(h->plt.offset, elf32_arm_plt_needs_thumb_stub(c->g, eh));
    return true;
  }, &c);
  for (olib *obj = info->inputs; obj; obj = obj->link_next) {
    if (!is_arm_elf(obj) || !static_cast<elf32_arm_obj_tdata *>(obj->private_data)->local_iplt) continue;
    for (uint64_t i = 0; i < elf_tdata(obj)->symtab_hdr.sh_info; i++)
      if (elf32_arm_local_iplt_info *l = elf32_arm_local_iplt(obj, i); l && l->root.offset != ~uint64_t(0))
        c.entries.emplace_back(l->root.offset, elf32_arm_plt_needs_thumb_stub(g, l));
  }
  std::sort(c.entries.begin(), c.entries.end());
  for (size_t i = 0; i < c.entries.size(); i++) {
    auto [at, prologue] = c.entries[i];
    if (prologue) w.put(iplt, 't', at - 4);
    if (prologue || i == 0) w.put(iplt, 'a', at);
  }
}

bool elf32_arm_output_arch_local_syms(olib *, olib_link_info *info, void *state, elf_symbol_writer writer) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (!g) return false;
  map_writer w{info, state, writer};
  // Data-only input sections.
  for (olib *obj = info->inputs; obj; obj = obj->link_next) {
    if (!is_arm_elf(obj) || (obj->flags & (OLIB_LINKER_CREATED | OLIB_DYNAMIC))) continue;
    for (olib_section *sec = obj->sections; sec; sec = sec->next) {
      elf32_arm_section_data *d = arm_data(sec);
      if (!d || d->mapcount != 0 || !sec->output_section || sec->size == 0) continue;
      if (!(sec->flags & (SEC_ALLOC | SEC_CODE)) || !(sec->flags & SEC_HAS_CONTENTS) ||
          (sec->flags & (SEC_LINKER_CREATED | SEC_EXCLUDE)) || olib_is_abs_section(sec->output_section))
        continue;
      w.put(sec, 'd', 0);
    }
  }
  if (g->glue_owner) {
    uint64_t piece = (olib_link_pic(info) || g->pic_veneers) ? 16 : g->use_blx ? 8 : 12;
    olib_section *s = olib_get_section_by_name(g->glue_owner, ".glue_7");
    for (uint64_t o = 0; o < g->arm_glue_size; o += piece) {
      w.put(s, 'a', o);
      w.put(s, 'd', o + piece - 4);
    }
    s = olib_get_section_by_name(g->glue_owner, ".glue_7t");
    for (uint64_t o = 0; o < g->thumb_glue_size; o += 12) {
      w.put(s, 't', o);
      w.put(s, 'a', o + 4);
      w.put(s, 'd', o + 8);
    }
    if (g->v4bx_glue_size) w.put(olib_get_section_by_name(g->glue_owner, ".v4_bx"), 'a', 0);
    if (g->vfp11_veneer_size) w.put(olib_get_section_by_name(g->glue_owner, ".vfp11_veneer"), 'a', 0);
    if (g->stm32l4xx_veneer_size) w.put(olib_get_section_by_name(g->glue_owner, ".text.stm32l4xx_veneer"), 't', 0);
  }
  iplt_maps(w, info, g);
  elf32_arm_stub_traverse(g, map_one_stub, &w);
  elf_link_hash_table *e = &g->root;
  if (e->splt && e->splt->size != 0) {
    const bool thumb_only = elf32_arm_using_thumb_only(g);
    if (thumb_only) {
      w.put(e->splt, 't', 0);
      w.put(e->splt, 'd', 12);
      w.put(e->splt, 't', 16);
    } else {
      w.put(e->splt, 'a', 0);
      w.put(e->splt, 'd', 16);
    }
    // Entries: a Thumb prologue switches to ARM, and ARM code after
    // the header's data word or after a prologue needs its mark again.
    plt_map_state st{&w, g, thumb_only};
    olib_link_hash_traverse(&e->root, plt_map, &st);
    if (e->tlsdesc_plt != 0) {
      w.put(e->splt, 'a', e->tlsdesc_plt);
      w.put(e->splt, 'd', e->tlsdesc_plt + 24);
    }
    if (g->tls_trampoline != 0) w.put(e->splt, 'a', g->tls_trampoline);
  }
  return w.ok;
}

}  // namespace

void elf32_arm_add_map_hooks(elf_backend_data *b) {
  b->elf_backend_write_section = elf_hook_of(elf32_arm_write_section);
  b->elf_backend_output_arch_local_syms = elf_hook_of(elf32_arm_output_arch_local_syms);
}
