// Dynamic ARM links: the sizing of .got, .got.plt, .plt, .iplt and the
// dynamic relocation sections from the counts of the relocation scan, copy
// relocations, and at the end the PLT entries, the GOT header, the TLS
// trampolines and the ARM values of the dynamic tags.
//
// A PLT entry is ARM code (add ip, pc; add ip, ip; ldr pc, [ip]!) that
// loads its .got.plt slot; a Thumb branch that cannot switch state itself
// enters through a 4-byte Thumb prologue (bx pc; b back) just before the
// entry.  Outputs that can only run Thumb code get 16-byte Thumb-2 entries.
// TLS descriptors live in .got.plt after the jump slots, their
// relocations in .rel.plt after the jump-slot relocations.
#include <cstring>
#include <vector>

#include "olib/arm/elf32_arm_errata.h"
#include "olib/arm/elf32_arm_link.h"

using namespace elfc;
using namespace elf32_arm;
using namespace elf_dt;

namespace {

constexpr uint64_t NO_ENTRY = ~uint64_t(0);
constexpr uint64_t REL_SIZE = 8;
constexpr uint64_t GOT_HEADER_SIZE = 12;

unsigned local_symbol_count(olib *input) { return elf_tdata(input)->symtab_hdr.sh_info; }

uint64_t *local_got_offsets(olib *input) { return reinterpret_cast<uint64_t *>(elf_tdata(input)->local_got); }

unsigned char *local_tls_types(olib *input) {
  return static_cast<elf32_arm_obj_tdata *>(input->private_data)->local_got_tls_type;
}

[[noreturn]] void internal_error(int line, const char *where) { _olib_abort("elf32-arm", line, where); }

bool is_undefweak(const elf_link_hash_entry *h) { return h->root.type == olib_link_hash_undefweak; }

// An undefined weak symbol the output itself resolves to zero.
bool resolved_to_zero(const olib_link_info *info, const elf_link_hash_entry *h) {
  return is_undefweak(h) && (elf_st_visibility(h->other) != 0 || info->dynamic_undefined_weak == 0);
}

bool refs_local(olib_link_info *info, elf_link_hash_entry *h) { return _olib_elf_symbol_refs_local_p(h, info, false); }
bool calls_local(olib_link_info *info, elf_link_hash_entry *h) { return _olib_elf_symbol_refs_local_p(h, info, true); }

// Whether finish_dynamic_symbol will see the symbol (it is in the dynamic
// symbol table, or a local one of a shared object).
bool finishes_dynamically(bool dyn, bool pic, const elf_link_hash_entry *h) {
  return dyn && (pic || !h->forced_local) && (h->dynindx != -1 || h->forced_local);
}

// An undefined weak symbol that needs a PLT or GOT entry or a dynamic
// relocation must be in the dynamic symbol table.
bool make_undefweak_dynamic(olib_link_info *info, elf_link_hash_entry *h) {
  if (h->dynindx == -1 && !h->forced_local && is_undefweak(h)) return olib_elf_link_record_dynamic_symbol(info, h);
  return true;
}

void reserve_relocs(olib_section *s, uint64_t count) {
  if (!s) internal_error(__LINE__, "reserve_relocs");
  s->size += REL_SIZE * count;
}

void drop_plt(elf_link_hash_entry *h) {
  h->plt.offset = NO_ENTRY;
  h->needs_plt = 0;
  auto *eh = elf32_arm_entry(h);
  eh->plt_thumb_refcount = 0;
  eh->plt_maybe_thumb_refcount = 0;
  eh->plt_noncall_refcount = 0;
}

// What PLT allocation and writing use of a symbol's entry: a global's hash
// entry or a local indirect function's record.
struct plt_view {
  uint64_t *offset;
  int64_t *got_offset;
  bool thumb_stub;
  const char *name;
};

plt_view view_of(elf32_arm_link_hash_table *g, elf_link_hash_entry *h) {
  auto *eh = elf32_arm_entry(h);
  return {&h->plt.offset, &eh->plt_got_offset, elf32_arm_plt_needs_thumb_stub(g, eh), h->root.root.string};
}

plt_view view_of(elf32_arm_link_hash_table *g, elf32_arm_local_iplt_info *l) {
  return {&l->root.offset, &l->plt_got_offset, elf32_arm_plt_needs_thumb_stub(g, l), "(local)"};
}

// A .plt or .iplt entry: its slot in .got.plt or .igot.plt and its
// relocation; the PLT header comes with the first .plt entry.
void allocate_plt_entry(olib_link_info *info, bool is_iplt, const plt_view &v) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  elf_link_hash_table *e = &g->root;
  olib_section *splt, *sgotplt;
  if (is_iplt) {
    splt = e->iplt;
    sgotplt = e->igotplt;
    reserve_relocs(e->irelplt, 1);
  } else {
    splt = e->splt;
    sgotplt = e->sgotplt;
    reserve_relocs(e->srelplt, 1);
    if (splt->size == 0) splt->size += g->plt_header_size;
    g->next_tls_desc_index++;
  }
  if (v.thumb_stub) splt->size += 4;
  *v.offset = splt->size;
  splt->size += g->plt_entry_size;
  *v.got_offset = int64_t(is_iplt ? sgotplt->size : sgotplt->size - 8 * g->num_tls_desc);
  sgotplt->size += 4;
}

struct size_state {
  olib_link_info *info;
  bool failed;
  std::vector<elf_link_hash_entry *> exports;  // Thumb functions to publish at ARM glue
};

bool allocate_dynrelocs_for_symbol(olib_link_hash_entry *bh, void *arg) {
  auto *st = static_cast<size_state *>(arg);
  if (bh->type == olib_link_hash_indirect) return true;
  olib_link_info *info = st->info;
  auto *h = elf_follow_link(reinterpret_cast<elf_link_hash_entry *>(bh));
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  elf_link_hash_table *e = &g->root;
  auto *eh = elf32_arm_entry(h);
  const bool dyn = e->dynamic_sections_created;
  const bool pic = olib_link_pic(info);
  auto fail = [&]() {
    st->failed = true;
    return false;
  };

  // PLT.
  if ((dyn || h->type == STT_GNU_IFUNC) && h->plt.refcount > 0) {
    if (dyn && !make_undefweak_dynamic(info, h)) return fail();
    if (h->type == STT_GNU_IFUNC && h->def_regular && calls_local(info, h)) {
      eh->is_iplt = true;
      if (eh->plt_noncall_refcount == 0 && refs_local(info, h)) h->got.refcount = 0;
    }
    if (!pic && !eh->is_iplt && (h->forced_local || h->dynindx == -1)) {
      drop_plt(h);
    } else {
      allocate_plt_entry(info, eh->is_iplt, view_of(g, h));
      // In an executable the PLT entry stands for a function of a shared
      // object: calls and address comparisons all go there.
      if (olib_link_executable(info) && !h->def_regular && !eh->is_iplt) {
        h->root.u.def.section = e->splt;
        h->root.u.def.value = h->plt.offset;
        h->target_internal = branch_to_arm;
      }
    }
  } else {
    h->plt.offset = NO_ENTRY;
    h->needs_plt = 0;
  }

  // GOT.
  eh->tlsdesc_got = NO_ENTRY;
  if (h->got.refcount > 0) {
    if (dyn && !make_undefweak_dynamic(info, h)) return fail();
    unsigned kind = eh->tls_type;
    if (kind == GOT_UNKNOWN) internal_error(__LINE__, "allocate_dynrelocs_for_symbol");
    h->got.offset = e->sgot->size;
    if (kind == GOT_NORMAL) {
      e->sgot->size += 4;
    } else {
      if (kind & GOT_TLS_GDESC) {
        eh->tlsdesc_got = e->sgotplt->size - 4 * g->next_tls_desc_index;
        e->sgotplt->size += 8;
        h->got.offset = uint64_t(-2);
        g->num_tls_desc++;
      }
      if (kind & GOT_TLS_GD) {
        h->got.offset = e->sgot->size;
        e->sgot->size += 8;
      }
      if (kind & GOT_TLS_IE) e->sgot->size += 4;
    }
    int64_t indx = finishes_dynamically(dyn, pic, h) && (!pic || !refs_local(info, h)) ? h->dynindx : 0;
    const bool hidden_undefweak = is_undefweak(h) && elf_st_visibility(h->other) != 0;
    if (kind != GOT_NORMAL && elf32_arm_tls_got_needs_relocs(info, indx, hidden_undefweak)) {
      if (kind & GOT_TLS_IE) reserve_relocs(e->srelgot, 1);
      if (kind & GOT_TLS_GD) reserve_relocs(e->srelgot, indx != 0 ? 2 : 1);
      if (kind & GOT_TLS_GDESC) {
        reserve_relocs(e->srelplt, 1);
        g->tls_trampoline = NO_ENTRY;
      }
    } else if (kind == GOT_NORMAL && elf32_arm_got_reloc_type(info, h) != R_ARM_NONE) {
      reserve_relocs(e->srelgot, 1);
    }
  } else {
    h->got.offset = NO_ENTRY;
  }

  // An exported Thumb function on a core without BLX: a caller outside
  // the output may enter it in ARM state (a PLT entry's load into pc does
  // not switch), so it is published at ARM glue that switches.
  if (!g->use_blx && h->dynindx != -1 && h->def_regular && h->target_internal == branch_to_thumb &&
      h->type != STT_GNU_IFUNC && elf_st_visibility(h->other) == STV_DEFAULT_VIS &&
      (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) &&
      !elf32_arm_entry(h)->export_glue)
    st->exports.push_back(h);

  // Dynamic relocations of data references.
  if (h->dyn_relocs == nullptr) return true;
  if (pic) {
    if (calls_local(info, h)) elf_discard_pc_dyn_relocs(h);
    // An absolute symbol bound here has its value wherever the output is
    // loaded: no record moves it.
    if (olib_elf_abs_symbol_p(h) && _olib_elf_symbol_refs_local_p(h, info, false)) h->dyn_relocs = nullptr;
    if (is_undefweak(h)) {
      if (resolved_to_zero(info, h)) h->dyn_relocs = nullptr;
      else if (dyn && !make_undefweak_dynamic(info, h)) return fail();
    }
  } else {
    if (!h->non_got_ref && dyn && !make_undefweak_dynamic(info, h)) return fail();
    if (!elf32_arm_pde_pointer_is_dynamic(info, h)) h->dyn_relocs = nullptr;
  }
  for (elf_dyn_relocs *p = h->dyn_relocs; p; p = p->next) reserve_relocs(elf_links(p->sec).sreloc, p->count);
  return true;
}

// Local symbols: their dynamic relocations and GOT entries.
void size_local_symbols(olib_link_info *info, olib *input) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  elf_link_hash_table *e = &g->root;
  const bool pic = olib_link_pic(info);
  for (olib_section *s = input->sections; s; s = s->next) {
    for (auto *p = static_cast<elf_dyn_relocs *>(elf_links(s).local_dynrel); p; p = p->next) {
      if (p->count == 0 || discarded_section(p->sec)) continue;
      reserve_relocs(elf_links(p->sec).sreloc, p->count);
      if (p->sec->output_section && (p->sec->output_section->flags & SEC_READONLY))
        info->dt_flags |= elf_dt::DF_TEXTREL;
    }
  }
  uint64_t *offsets = local_got_offsets(input);
  auto *tdesc = static_cast<elf32_arm_obj_tdata *>(input->private_data);
  const unsigned n = local_symbol_count(input);
  // Local indirect functions: an .iplt entry each when referenced; one
  // only called needs no GOT entry of its own.
  for (unsigned i = 0; tdesc->local_iplt && i < n; i++) {
    auto *l = static_cast<elf32_arm_local_iplt_info *>(tdesc->local_iplt[i]);
    if (!l) continue;
    if (l->root.refcount > 0) {
      allocate_plt_entry(info, true, view_of(g, l));
      if (l->plt_noncall_refcount == 0 && offsets) offsets[i] = 0;
    } else {
      if (l->plt_noncall_refcount != 0) internal_error(__LINE__, "size_local_symbols");
      l->root.offset = NO_ENTRY;
    }
    for (elf_dyn_relocs *p = l->dyn_relocs; p; p = p->next) {
      if (discarded_section(p->sec)) continue;  // counted before the script discarded it: never relocated
      olib_section *srel = elf_links(p->sec).sreloc;
      reserve_relocs(l->plt_noncall_refcount == 0 && !e->dynamic_sections_created ? e->irelplt : srel, p->count);
    }
  }
  if (!offsets) return;
  if (!tdesc->local_tlsdesc_gotent) {
    tdesc->local_tlsdesc_gotent = static_cast<uint64_t *>(olib_zalloc(input, uint64_t(n) * sizeof(uint64_t) + 1));
    if (!tdesc->local_tlsdesc_gotent) internal_error(__LINE__, "size_local_symbols");
  }
  for (unsigned i = 0; i < n; i++) {
    tdesc->local_tlsdesc_gotent[i] = NO_ENTRY;
    if (int64_t(offsets[i]) <= 0) {
      offsets[i] = NO_ENTRY;
      continue;
    }
    unsigned kind = local_tls_types(input)[i];
    offsets[i] = e->sgot->size;
    if (kind & GOT_TLS_GD) e->sgot->size += 8;
    if (kind & GOT_TLS_GDESC) {
      tdesc->local_tlsdesc_gotent[i] = e->sgotplt->size - 4 * g->next_tls_desc_index;
      e->sgotplt->size += 8;
      offsets[i] = uint64_t(-2);
      g->num_tls_desc++;
    }
    if (kind & GOT_TLS_IE) e->sgot->size += 4;
    if (kind == GOT_NORMAL) {
      offsets[i] = e->sgot->size;
      e->sgot->size += 4;
    }
    if (pic) {
      if (kind & GOT_TLS_GDESC) {
        reserve_relocs(e->srelplt, 1);
        g->tls_trampoline = NO_ENTRY;
      }
      // A general-dynamic pair's module index and an initial-exec slot
      // each take a relocation, the offsets being known here, as the
      // relocation pass writes them; an ordinary slot, a relative one.
      const bool tls_relocs = elf32_arm_tls_got_needs_relocs(info, 0, false);
      // An ordinary slot of a local absolute symbol holds its final value.
      const bool relative_slot =
          kind == GOT_NORMAL &&
          !elf32_arm_local_absolute(olib_sym_from_r_symndx(&g->local_symbol_cache, input, i));
      const unsigned got_relocs = ((kind & GOT_TLS_GD) && tls_relocs ? 1 : 0) +
                                  ((kind & GOT_TLS_IE) && tls_relocs ? 1 : 0) + (relative_slot ? 1 : 0);
      if (got_relocs) reserve_relocs(e->srelgot, got_relocs);
    }
  }
}

}  // namespace

bool elf32_arm_pde_pointer_is_dynamic(olib_link_info *info, const elf_link_hash_entry *h) {
  return !h->non_got_ref && h->dynindx != -1 &&
         ((h->def_dynamic && !h->def_regular) ||
          (elf_hash_table(info)->dynamic_sections_created &&
           (is_undefweak(h) || h->root.type == olib_link_hash_undefined)));
}

bool elf32_arm_tls_got_needs_relocs(olib_link_info *info, int64_t dynamic_index, bool hidden_undefweak) {
  return (olib_link_dll(info) || dynamic_index != 0) && !hidden_undefweak;
}

unsigned elf32_arm_got_reloc_type(olib_link_info *info, elf_link_hash_entry *h) {
  const bool dyn = elf_hash_table(info)->dynamic_sections_created;
  if (!refs_local(info, h) && h->dynindx != -1) return dyn ? R_ARM_GLOB_DAT : R_ARM_NONE;
  // An indirect function's slot holds its .iplt entry, a link-time address.
  // An absolute symbol's value stays wherever the output is loaded; one the
  // script defines from `.' (absolute only while sections are sized) moves.
  if (olib_link_pic(info) && !resolved_to_zero(info, h) && !olib_elf_abs_symbol_p(h)) return R_ARM_RELATIVE;
  return R_ARM_NONE;
}

void elf32_arm_put_code_word(elf32_arm_link_hash_table *g, olib *output, uint32_t word, uint8_t *where) {
  if (!olib_big_endian(output) || g->be8_byteswap)
    olib_putl32(word, where);
  else
    olib_putb32(word, where);
}

void elf32_arm_put_code_half(elf32_arm_link_hash_table *g, olib *output, uint32_t half, uint8_t *where) {
  if (!olib_big_endian(output) || g->be8_byteswap)
    olib_putl16(half, where);
  else
    olib_putb16(half, where);
}

namespace {

bool needs_thumb_stub(elf32_arm_link_hash_table *g, int64_t thumb_refs, int64_t maybe_thumb_refs) {
  return !elf32_arm_using_thumb_only(g) && (thumb_refs != 0 || (maybe_thumb_refs != 0 && !g->use_blx));
}

}  // namespace

bool elf32_arm_plt_needs_thumb_stub(elf32_arm_link_hash_table *g, elf32_arm_link_hash_entry *eh) {
  return needs_thumb_stub(g, eh->plt_thumb_refcount, eh->plt_maybe_thumb_refcount);
}

bool elf32_arm_plt_needs_thumb_stub(elf32_arm_link_hash_table *g, elf32_arm_local_iplt_info *l) {
  return needs_thumb_stub(g, l->plt_thumb_refcount, l->plt_maybe_thumb_refcount);
}

void elf32_arm_add_dynreloc(olib *output, olib_link_info *info, olib_section *sreloc, const elf_internal_rela *rel) {
  elf_link_hash_table *e = elf_hash_table(info);
  if ((rel->r_info & 0xff) == R_ARM_IRELATIVE && !e->dynamic_sections_created) sreloc = e->irelplt;
  if (!sreloc || !sreloc->contents || (uint64_t(sreloc->reloc_count) + 1) * REL_SIZE > sreloc->size)
    internal_error(__LINE__, "elf32_arm_add_dynreloc");
  elf_append_rel(output, sreloc, rel);
}

namespace {

// PLT header and entries of an output that can run only Thumb code are
// 16 bytes each.
void set_plt_geometry(elf32_arm_link_hash_table *g) {
  if (elf32_arm_using_thumb_only(g)) {
    g->plt_header_size = 16;
    g->plt_entry_size = 16;
  }
}

}  // namespace

bool elf32_arm_create_dynamic_sections(olib *dynobj, olib_link_info *info) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (!g) return false;
  if (!g->root.sgot && !_olib_elf_create_got_section(dynobj, info)) return false;
  if (!_olib_elf_create_dynamic_sections(dynobj, info)) return false;
  set_plt_geometry(g);
  elf_link_hash_table *e = &g->root;
  if (!e->splt || !e->srelplt || !e->sdynbss || (olib_link_executable(info) && !e->srelbss))
    internal_error(__LINE__, "elf32_arm_create_dynamic_sections");
  return true;
}

bool elf32_arm_adjust_dynamic_symbol(olib_link_info *info, elf_link_hash_entry *h) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (!g) return false;
  elf_link_hash_table *e = &g->root;
  if (h->type == STT_FUNC || h->type == STT_GNU_IFUNC || h->needs_plt) {
    if (h->plt.refcount <= 0 ||
        (h->type != STT_GNU_IFUNC &&
         (calls_local(info, h) || (is_undefweak(h) && elf_st_visibility(h->other) != 0))))
      drop_plt(h);
    return true;
  }
  drop_plt(h);
  if (h->is_weakalias) {
    // The alias is copied with its definition, or left to the loader
    // with it.
    _olib_elf_adjust_weakalias(info, h);
    return true;
  }
  if (!h->non_got_ref || olib_link_pic(info)) return true;
  // Copies refused: the executable's pointers to the variable keep their
  // dynamic relocations, and no storage of its own stands in for it; a
  // field the loader cannot write (an instruction's, read-only data's)
  // stays unresolvable.
  if (olib_elf_copy_refused_p(info, h)) {
    h->non_got_ref = 0;
    return true;
  }
  // A variable of a shared object that the executable addresses directly:
  // the executable gets its own copy, which the dynamic linker fills from
  // the shared object (R_ARM_COPY) and every module then uses.
  olib_section *def = h->root.u.def.section;
  olib_section *copy, *copy_relocs;
  if (def && (def->flags & SEC_READONLY) && e->sdynrelro) {
    copy = e->sdynrelro;
    copy_relocs = e->sreldynrelro;
  } else {
    copy = e->sdynbss;
    copy_relocs = e->srelbss;
  }
  if (!copy || !copy_relocs) internal_error(__LINE__, "elf32_arm_adjust_dynamic_symbol");
  if (!info->no_copy_relocs && def && (def->flags & SEC_ALLOC) && h->size != 0) {
    reserve_relocs(copy_relocs, 1);
    h->needs_copy = 1;
  }
  return _olib_elf_adjust_dynamic_copy(info, h, copy);
}

bool elf32_arm_always_size_sections(olib *output, olib_link_info *info) {
  return _olib_elf_define_tls_module_base(output, info);
}

bool elf32_arm_scan_input(olib *obj, olib_link_info *info) {
  return olib_elf32_arm_init_maps(obj) && olib_elf32_arm_process_before_allocation(obj, info) &&
         olib_elf32_arm_vfp11_erratum_scan(obj, info) && olib_elf32_arm_stm32l4xx_erratum_scan(obj, info);
}

bool elf32_arm_size_dynamic_sections(olib *output, olib_link_info *info) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (!g) return false;
  elf_link_hash_table *e = &g->root;
  olib *dynobj = e->dynobj;
  if (!dynobj) return true;
  unsigned arch = olib_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, Tag_CPU_arch);
  if (g->arm1176_fix ? (arch == 8 || arch >= 10) : arch > 2) g->use_blx = 1;
  // The dynamic sections may have been made before the inputs' attributes
  // were merged into the output's; PLT slots are laid out from here on.
  set_plt_geometry(g);

  if (e->dynamic_sections_created && olib_link_executable(info) && !info->no_interpreter) {
    olib_section *interp = olib_get_linker_section(dynobj, ".interp");
    if (!interp) internal_error(__LINE__, "elf32_arm_size_dynamic_sections");
    static const char default_interpreter[] = "/usr/lib/ld.so.1";
    interp->size = sizeof default_interpreter;
    interp->contents = reinterpret_cast<uint8_t *>(const_cast<char *>(default_interpreter));
  }

  for (olib *input = info->inputs; input; input = input->link_next)
    if (is_arm_elf(input)) size_local_symbols(info, input);

  if (g->tls_module_got > 0 && e->sgot) {
    g->tls_module_got = int64_t(e->sgot->size);
    e->sgot->size += 8;
    // A PIE is module 1 like any executable: only a shared object needs
    // its module number from the dynamic linker.
    if (olib_link_dll(info)) reserve_relocs(e->srelgot, 1);
  } else {
    g->tls_module_got = -1;
  }

  size_state st{info, false, {}};
  olib_link_hash_traverse(&e->root, allocate_dynrelocs_for_symbol, &st);
  if (st.failed) return false;
  // Defining the glue's symbols adds to the table: after the walk.
  if (!elf32_arm_add_export_glue(info, st.exports.data(), st.exports.size())) return false;

  // With dynamic sections the emulation leaves the glue and erratum scans
  // to this step, once the symbols' PLT entries and export glue are known;
  // the glue sections get their contents after it.  An input that cannot
  // be processed is reported and the others are still scanned; the sizing
  // then fails, as the output would lack what the input needs.
  bool scanned = true;
  if (e->dynamic_sections_created) {
    for (olib *input = info->inputs; input; input = input->link_next) {
      if (!elf32_arm_scan_input(input, info)) {
        _olib_error_handler("errors encountered processing file %pB", input);
        scanned = false;
      }
    }
    if (!olib_elf32_arm_allocate_interworking_sections(info)) return false;
  }

  if (e->srelplt) g->got_plt_jump_slots_size = 4 * g->next_tls_desc_index;
  if (g->tls_trampoline != 0 && e->splt) {
    if (e->splt->size == 0) e->splt->size += g->plt_header_size;
    g->tls_trampoline = e->splt->size;
    e->splt->size += g->plt_entry_size;
    if (info->dt_flags & elf_dt::DF_BIND_NOW) {
      e->tlsdesc_plt = 0;
    } else {
      e->tlsdesc_got = e->sgot->size;
      e->sgot->size += 4;
      e->tlsdesc_plt = e->splt->size;
      e->splt->size += 32;
    }
  } else {
    g->tls_trampoline = 0;
  }

  bool relocs = false;
  for (olib_section *s = dynobj->sections; s; s = s->next) {
    if (!(s->flags & SEC_LINKER_CREATED)) continue;
    if (s == e->splt || s == e->sgot || s == e->sgotplt || s == e->iplt || s == e->igotplt || s == e->sdynbss ||
        s == e->sdynrelro) {
    } else if (std::strncmp(s->name, ".rel", 4) == 0) {
      if (s->size != 0 && s != e->srelplt) relocs = true;
      // The count becomes the fill position of the relocation pass.
      s->reloc_count = 0;
    } else {
      continue;
    }
    if (s->size == 0) {
      s->flags |= SEC_EXCLUDE;
      continue;
    }
    if ((s->flags & SEC_HAS_CONTENTS) && !s->contents) {
      s->contents = static_cast<uint8_t *>(olib_zalloc(dynobj, s->size));
      if (!s->contents) return false;
    }
  }
  return _olib_elf_add_dynamic_tags(output, info, relocs) && scanned;
}

namespace {

// Writes the PLT entry of a symbol and fills its GOT slot: the PLT start
// for a lazily bound .plt entry (with its JUMP_SLOT relocation), the
// function itself for an .iplt entry (with its IRELATIVE relocation).
bool populate_plt_entry(olib *output, olib_link_info *info, const plt_view &v, bool is_iplt, int64_t dynindx,
                        uint64_t sym_value) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  elf_link_hash_table *e = &g->root;
  olib_section *splt = is_iplt ? e->iplt : e->splt;
  olib_section *sgot = is_iplt ? e->igotplt : e->sgotplt;
  olib_section *srel = is_iplt ? e->irelplt : e->srelplt;
  if (!splt || !sgot || !srel || !splt->contents || !sgot->contents) internal_error(__LINE__, "populate_plt_entry");
  const uint64_t got_offset = uint64_t(*v.got_offset) & ~uint64_t(1);
  const uint64_t plt_offset = *v.offset;
  const bool thumb_only = elf32_arm_using_thumb_only(g);
  if (got_offset + 4 > sgot->size || plt_offset + g->plt_entry_size > splt->size ||
      (!is_iplt && got_offset < GOT_HEADER_SIZE))
    internal_error(__LINE__, "populate_plt_entry");
  const uint64_t got_address = elf32_arm_output_address(sgot) + got_offset;
  const uint64_t plt_address = elf32_arm_output_address(splt) + plt_offset;
  uint8_t *ptr = splt->contents + plt_offset;
  if (!thumb_only) {
    if (v.thumb_stub) {
      if (plt_offset < 4) internal_error(__LINE__, "populate_plt_entry");
      elf32_arm_put_code_half(g, output, 0x4778, ptr - 4);  // bx pc
      elf32_arm_put_code_half(g, output, 0xe7fd, ptr - 2);  // b .-2
    }
    uint32_t d = uint32_t(got_address - (plt_address + 8));
    if (g->plt_entry_size == 16) {
      // The extra ADD carries bits 28-31, so the slot may lie anywhere
      // (the sum wraps modulo 2^32 like the displacement).
      elf32_arm_put_code_word(g, output, 0xe28fc200 | ((d >> 28) & 0xf), ptr);        // add ip, pc, #0xN0000000
      elf32_arm_put_code_word(g, output, 0xe28cc600 | ((d >> 20) & 0xff), ptr + 4);   // add ip, ip, #0xNN00000
      elf32_arm_put_code_word(g, output, 0xe28cca00 | ((d >> 12) & 0xff), ptr + 8);   // add ip, ip, #0xNN000
      elf32_arm_put_code_word(g, output, 0xe5bcf000 | (d & 0xfff), ptr + 12);         // ldr pc, [ip, #0xNNN]!
    } else {
      if (d >= 0x10000000u) {
        // The short entry's ADDs reach 256 MiB forward only.
        _olib_error_handler("%pB: PLT entry of `%s' cannot reach its GOT slot", output, v.name);
        return false;
      }
      elf32_arm_put_code_word(g, output, 0xe28fc600 | ((d >> 20) & 0xff), ptr);      // add ip, pc, #0xNN00000
      elf32_arm_put_code_word(g, output, 0xe28cca00 | ((d >> 12) & 0xff), ptr + 4);  // add ip, ip, #0xNN000
      elf32_arm_put_code_word(g, output, 0xe5bcf000 | (d & 0xfff), ptr + 8);         // ldr pc, [ip, #0xNNN]!
    }
  } else {
    unsigned isa = olib_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, Tag_THUMB_ISA_use);
    unsigned arch = olib_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, Tag_CPU_arch);
    bool thumb2 = isa != 0 ? isa == 2 : (arch == 8 || arch == 10 || arch == 13 || arch == 14 || arch == 15 ||
                                         arch == 17 || arch == 21);
    if (!thumb2) {
      _olib_error_handler("%pB: warning: thumb-1 mode PLT generation not currently supported", output);
      return false;
    }
    uint32_t d = uint32_t(got_address - (plt_address + 12));
    auto movw_fields = [](uint32_t v) {
      return ((v >> 12) & 0xf) | (((v >> 11) & 1) << 10) | (((v >> 8) & 7) << 28) | ((v & 0xff) << 16);
    };
    uint32_t words[4] = {0x0c00f240u | movw_fields(d & 0xffff), 0x0c00f2c0u | movw_fields(d >> 16), 0xf8dc44fcu,
                         0xe7fcf000u};
    for (unsigned i = 0; i < 4; i++) {
      // Each word holds two Thumb halfwords, the first in the low half.
      elf32_arm_put_code_half(g, output, words[i] & 0xffff, ptr + 4 * i);
      elf32_arm_put_code_half(g, output, words[i] >> 16, ptr + 4 * i + 2);
    }
  }
  elf_internal_rela rel{got_address, 0, 0};
  if (!is_iplt) {
    uint64_t plt_start = elf32_arm_output_address(e->splt) | (thumb_only ? 1 : 0);
    output->target->put_32(plt_start, sgot->contents + got_offset);
    rel.r_info = uint64_t(dynindx) << 8 | R_ARM_JUMP_SLOT;
    uint64_t index = (got_offset - GOT_HEADER_SIZE) / 4;
    if ((index + 1) * REL_SIZE > srel->size || !srel->contents) internal_error(__LINE__, "populate_plt_entry");
    get_elf_backend_data(output)->s->swap_reloc_out(output, &rel, srel->contents + index * REL_SIZE);
  } else {
    output->target->put_32(sym_value, sgot->contents + got_offset);
    rel.r_info = R_ARM_IRELATIVE;
    elf32_arm_add_dynreloc(output, info, srel, &rel);
  }
  return true;
}

}  // namespace

bool elf32_arm_write_iplt_entry(olib *output, olib_link_info *info, elf_link_hash_entry *h) {
  auto *eh = elf32_arm_entry(h);
  if (h->plt.offset == NO_ENTRY || eh->plt_got_offset < 0) return false;
  // Bit 0 of the slot offset marks an entry already written.
  if (eh->plt_got_offset & 1) return true;
  uint64_t resolver = h->root.u.def.value + elf32_arm_output_address(h->root.u.def.section);
  if (h->target_internal == branch_to_thumb) resolver |= 1;
  if (!populate_plt_entry(output, info, view_of(elf32_arm_hash_table(info), h), true, -1, resolver)) return false;
  eh->plt_got_offset |= 1;
  return true;
}

elf32_arm_local_iplt_info *elf32_arm_local_iplt(olib *input, uint64_t r_symndx) {
  auto *td = static_cast<elf32_arm_obj_tdata *>(input->private_data);
  if (!td || !td->local_iplt || r_symndx >= local_symbol_count(input)) return nullptr;
  return static_cast<elf32_arm_local_iplt_info *>(td->local_iplt[r_symndx]);
}

elf32_arm_local_iplt_info *elf32_arm_create_local_iplt(olib *input, uint64_t r_symndx) {
  auto *td = static_cast<elf32_arm_obj_tdata *>(input->private_data);
  const unsigned n = local_symbol_count(input);
  if (!td || r_symndx >= n) return nullptr;
  if (!td->local_iplt) {
    td->local_iplt = static_cast<void **>(olib_zalloc(input, uint64_t(n) * sizeof(void *)));
    if (!td->local_iplt) return nullptr;
  }
  void *&slot = td->local_iplt[r_symndx];
  if (!slot) slot = olib_zalloc(input, sizeof(elf32_arm_local_iplt_info));
  return static_cast<elf32_arm_local_iplt_info *>(slot);
}

bool elf32_arm_write_local_iplt_entry(olib *output, olib_link_info *info, elf32_arm_local_iplt_info *l,
                                      uint64_t resolver) {
  if (l->root.offset == NO_ENTRY || l->plt_got_offset < 0) return false;
  if (l->plt_got_offset & 1) return true;
  if (!populate_plt_entry(output, info, view_of(elf32_arm_hash_table(info), l), true, -1, resolver)) return false;
  l->plt_got_offset |= 1;
  return true;
}

bool elf32_arm_write_unreached_local_iplt_entries(olib *output, olib_link_info *info) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (!g || !g->root.iplt) return true;
  for (olib *input = info->inputs; input; input = input->link_next) {
    if (!is_arm_elf(input) || !static_cast<elf32_arm_obj_tdata *>(input->private_data)->local_iplt) continue;
    for (unsigned i = 0; i < local_symbol_count(input); i++) {
      elf32_arm_local_iplt_info *l = elf32_arm_local_iplt(input, i);
      if (!l || l->root.offset == NO_ENTRY || l->plt_got_offset < 0 || (l->plt_got_offset & 1)) continue;
      const elf_internal_sym *sym = olib_sym_from_r_symndx(&g->local_symbol_cache, input, i);
      const olib_section *sec = sym ? olib_section_from_elf_index(input, sym->st_shndx) : nullptr;
      if (!sec || !sec->output_section) continue;
      const uint64_t resolver = elf32_arm_output_address(sec) + sym->st_value;
      if (!elf32_arm_write_local_iplt_entry(output, info, l,
                                            resolver | (sym->st_target_internal == branch_to_thumb ? 1 : 0)))
        return false;
    }
  }
  return true;
}

bool elf32_arm_finish_dynamic_symbol(olib *output, olib_link_info *info, elf_link_hash_entry *h,
                                     elf_internal_sym *sym) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (!g) return false;
  elf_link_hash_table *e = &g->root;
  auto *eh = elf32_arm_entry(h);
  if (h->plt.offset != NO_ENTRY) {
    if (!eh->is_iplt) {
      if (h->dynindx == -1) internal_error(__LINE__, "elf32_arm_finish_dynamic_symbol");
      if (!populate_plt_entry(output, info, view_of(g, h), false, h->dynindx, 0)) return false;
      if (!h->def_regular && sym) {
        sym->st_shndx = SHN_UNDEF;
        if (!h->ref_regular_nonweak || !h->pointer_equality_needed) sym->st_value = 0;
      }
    } else {
      if (!elf32_arm_write_iplt_entry(output, info, h)) return false;
      // The address of an indirect function bound inside the output is its
      // .iplt entry: an ARM function.
      // In a static program calls and address comparisons both go to the
      // entry too.
      if (sym && ((h->def_regular && eh->plt_noncall_refcount != 0) ||
                  (!h->def_dynamic && !e->dynamic_sections_created))) {
        _olib_elf_ifunc_symbol_at_plt(output, sym, e->iplt, h->plt.offset);
        sym->st_target_internal = branch_to_arm;
      }
    }
  }
  if (h->needs_copy) {
    if (h->dynindx == -1 || (h->root.type != olib_link_hash_defined && h->root.type != olib_link_hash_defweak))
      internal_error(__LINE__, "elf32_arm_finish_dynamic_symbol");
    elf_internal_rela rel{h->root.u.def.value + elf32_arm_output_address(h->root.u.def.section),
                          uint64_t(h->dynindx) << 8 | R_ARM_COPY, 0};
    elf32_arm_add_dynreloc(output, info, h->root.u.def.section == e->sdynrelro ? e->sreldynrelro : e->srelbss,
                           &rel);
  }
  if (sym && (h == e->hdynamic || h == e->hgot)) sym->st_shndx = SHN_ABS;
  return true;
}

namespace {

// Whether the symbol the link names for DT_INIT or DT_FINI is Thumb code.
bool names_thumb_function(olib_link_info *info, const char *name) {
  if (!name) return false;
  elf_link_hash_entry *h = elf_link_hash_lookup(elf_hash_table(info), name, false, false, true);
  return h && h->target_internal == branch_to_thumb;
}

bool finish_dynamic_entries(olib *output, olib_link_info *info, elf32_arm_link_hash_table *g, olib_section *sdyn) {
  elf_link_hash_table *e = &g->root;
  const elf_backend_data *bed = get_elf_backend_data(output);
  const uint64_t size = bed->s->dyn_size;
  for (uint64_t at = 0; size != 0 && at + size <= sdyn->size; at += size) {
    elf_internal_dyn dyn;
    bed->s->swap_dyn_in(output, sdyn->contents + at, &dyn);
    olib_section *s = nullptr;
    switch (dyn.d_tag) {
      case DT_PLTGOT: s = e->sgotplt; break;
      case DT_JMPREL: s = e->srelplt; break;
      default: break;
    }
    switch (dyn.d_tag) {
      case DT_PLTGOT:
      case DT_JMPREL:
        if (!s || !s->output_section) {
          _olib_error_handler("could not find section %s", dyn.d_tag == DT_PLTGOT ? ".got.plt" : ".rel.plt");
          olib_set_error(olib_error_invalid_operation);
          return false;
        }
        dyn.d_un = elf32_arm_output_address(s);
        break;
      case DT_PLTRELSZ: dyn.d_un = e->srelplt ? e->srelplt->size : 0; break;
      case DT_TLSDESC_PLT: dyn.d_un = elf32_arm_output_address(e->splt) + e->tlsdesc_plt; break;
      case DT_TLSDESC_GOT: dyn.d_un = elf32_arm_output_address(e->sgot) + e->tlsdesc_got; break;
      case DT_INIT:
        if (dyn.d_un == 0 || !names_thumb_function(info, info->init_function)) continue;
        dyn.d_un |= 1;
        break;
      case DT_FINI:
        if (dyn.d_un == 0 || !names_thumb_function(info, info->fini_function)) continue;
        dyn.d_un |= 1;
        break;
      default: continue;
    }
    bed->s->swap_dyn_out(output, &dyn, sdyn->contents + at);
  }
  return true;
}

// With --fix-v4bx a BX of a trampoline becomes MOV pc, rN.
uint32_t trampoline_word(elf32_arm_link_hash_table *g, uint32_t w) {
  if (g->v4bx_mode == 1 && (w & 0x0ffffff0u) == 0x012fff10u) return (w & 0xf000000fu) | 0x01a0f000u;
  return w;
}

void write_words(elf32_arm_link_hash_table *g, olib *output, const uint32_t *words, unsigned count, uint8_t *p) {
  for (unsigned i = 0; i < count; i++) elf32_arm_put_code_word(g, output, trampoline_word(g, words[i]), p + 4 * i);
}

}  // namespace

bool elf32_arm_finish_dynamic_sections(olib *output, olib_link_info *info) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (!g) return false;
  elf_link_hash_table *e = &g->root;
  olib_section *sgot = e->sgotplt;
  if (sgot && sgot->size != 0 && discarded_section(sgot)) return false;
  olib_section *sdyn = e->dynobj ? olib_get_linker_section(e->dynobj, ".dynamic") : nullptr;
  olib_section *splt = e->splt;
  if (e->dynamic_sections_created) {
    if (!splt || !sdyn) internal_error(__LINE__, "elf32_arm_finish_dynamic_sections");
    if (sdyn->contents && !finish_dynamic_entries(output, info, g, sdyn)) return false;
    if (splt->size != 0 && g->plt_header_size != 0 && splt->contents) {
      const uint64_t plt = elf32_arm_output_address(splt);
      const uint64_t gotplt = sgot && sgot->output_section ? elf32_arm_output_address(sgot) : 0;
      if (!elf32_arm_using_thumb_only(g)) {
        static constexpr uint32_t header[4] = {
            0xe52de004,  // str lr, [sp, #-4]!
            0xe59fe004,  // ldr lr, [pc, #4]
            0xe08fe00e,  // add lr, pc, lr
            0xe5bef008,  // ldr pc, [lr, #8]!
        };
        write_words(g, output, header, 4, splt->contents);
        output->target->put_32(gotplt - plt - 16, splt->contents + 16);
      } else {
        // push {lr}; ldr.w lr, [pc, #8]; add lr, pc; ldr.w pc, [lr, #8]!
        static constexpr uint32_t header[3] = {0xf8dfb500, 0x44fee008, 0xff08f85e};
        for (unsigned i = 0; i < 3; i++) {
          elf32_arm_put_code_half(g, output, header[i] & 0xffff, splt->contents + 4 * i);
          elf32_arm_put_code_half(g, output, header[i] >> 16, splt->contents + 4 * i + 2);
        }
        // "add lr, pc" sits at +6 and reads pc as +10: lr becomes the
        // address of .got.plt, whose third word the last load takes.
        output->target->put_32(gotplt - plt - 10, splt->contents + 12);
      }
      if (splt->output_section->owner == output) elf_section_data_of(splt->output_section)->this_hdr.sh_entsize = 4;
    }
    if (e->tlsdesc_plt != 0 && splt->contents && e->tlsdesc_plt + 32 <= splt->size && e->tlsdesc_got != NO_ENTRY) {
      static constexpr uint32_t lazy[6] = {
          0xe52d2004,  // push {r2}
          0xe59f200c,  // ldr r2, [pc, #12]
          0xe59f100c,  // ldr r1, [pc, #12]
          0xe79f2002,  // ldr r2, [pc, r2]
          0xe081100f,  // add r1, r1, pc
          0xe12fff12,  // bx r2
      };
      uint8_t *p = splt->contents + e->tlsdesc_plt;
      const uint64_t at = elf32_arm_output_address(splt) + e->tlsdesc_plt;
      write_words(g, output, lazy, 6, p);
      output->target->put_32(elf32_arm_output_address(e->sgot) + e->tlsdesc_got - at - 20, p + 24);
      output->target->put_32(elf32_arm_output_address(e->sgotplt) - at - 24, p + 28);
    }
    if (g->tls_trampoline != 0 && splt->contents && g->tls_trampoline + 12 <= splt->size) {
      static constexpr uint32_t call[3] = {
          0xe08e0000,  // add r0, lr, r0
          0xe5901004,  // ldr r1, [r0, #4]
          0xe12fff11,  // bx r1
      };
      write_words(g, output, call, 3, splt->contents + g->tls_trampoline);
    }
  }
  if (sgot && sgot->size != 0 && sgot->contents && sgot->size >= GOT_HEADER_SIZE) {
    uint64_t dynamic = sdyn && sdyn->output_section ? elf32_arm_output_address(sdyn) : 0;
    output->target->put_32(dynamic, sgot->contents);
    output->target->put_32(0, sgot->contents + 4);
    output->target->put_32(0, sgot->contents + 8);
    if (sgot->output_section->owner == output) elf_section_data_of(sgot->output_section)->this_hdr.sh_entsize = 4;
  }
  return true;
}

namespace {

// Whether the scan counted a dynamic relocation for REL, an .eh_frame field:
// a word in position-independent output, or a position-dependent
// executable's pointer to a symbol a shared object may define.  A local
// indirect function counts its pointers in its own entry.
bool counted_eh_frame_pointer(olib_link_info *info, olib *input, const elf_internal_rela *rel,
                              elf_link_hash_entry *h, const elf_internal_sym *isym, elf_pointer_slot *slot) {
  const unsigned r_type = unsigned(rel->r_info & 0xff);
  if (r_type != R_ARM_ABS32 && r_type != R_ARM_ABS32_NOI) return false;
  if (isym != nullptr && (isym->st_info & 0xf) == STT_GNU_IFUNC)
    if (elf32_arm_local_iplt_info *l = elf32_arm_local_iplt(input, rel->r_info >> 8)) slot->head = &l->dyn_relocs;
  if (olib_link_pic(info)) return true;
  return h != nullptr && (h->root.type == olib_link_hash_defweak || !h->def_regular);
}

}  // namespace

bool elf32_arm_discard_info(olib *input, elf_reloc_cookie *cookie, olib_link_info *info) {
  return _olib_elf_give_back_eh_frame_slots(input, cookie, info, REL_SIZE, counted_eh_frame_pointer);
}
