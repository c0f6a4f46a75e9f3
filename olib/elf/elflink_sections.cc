// Sections the ELF linker makes for itself -- the dynamic sections, the GOT,
// and the PLT/GOT/relocation sections of indirect functions, which even a
// static executable needs -- together with the generic relocation scan that
// hands each input section's relocations to the back end, and the
// static-link part of dynamic sizing: the stack flags of PT_GNU_STACK.
//
// Linker-made sections are input sections of one chosen input (the
// table's dynamic object), so the linker script maps them like any other.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "olib/elf/elf_complex.h"
#include "olib/elf/elf_eh_frame.h"
#include "olib/elf/elflink_private.h"

using namespace elfc;

namespace {

unsigned file_align(const elf_backend_data *bed) { return bed->s->file_align_log2; }
unsigned plt_alignment(const elf_backend_data *bed) {
  return (bed->flags >> elf_bed_flag::plt_alignment_shift) & 0xf;
}

olib_section *make_section(olib *obj, const char *name, uint32_t flags, unsigned align) {
  olib_section *s = olib_make_section_anyway_with_flags(obj, name, flags);
  if (s != nullptr) s->alignment_power = align;
  return s;
}

uint32_t plt_flags(const elf_backend_data *bed) {
  uint32_t flags = bed->dynamic_sec_flags;
  if (bed_flag(bed, elf_bed_flag::plt_not_loaded))
    return flags & ~(SEC_CODE | SEC_LOAD | SEC_HAS_CONTENTS);
  flags |= SEC_ALLOC | SEC_LOAD | SEC_CODE;
  if (bed_flag(bed, elf_bed_flag::plt_readonly)) flags |= SEC_READONLY;
  return flags;
}

}  // namespace

bool _olib_elf_link_create_dynstrtab(olib *obj, olib_link_info *info) {
  elf_link_hash_table *htab = elf_hash_table(info);
  if (htab->dynobj == nullptr) {
    olib *chosen = obj;
    if (elf_is_dynamic_object(obj) || elf_is_plugin_object(obj)) {
      for (olib *input = info->inputs; input != nullptr; input = input->link_next) {
        if (input->format != olib_object || elf_is_dynamic_object(input) || (input->flags & OLIB_LINKER_CREATED) ||
            elf_is_plugin_object(input) || input->target->flavour != olib_target_elf_flavour ||
            elf_tdata(input)->object_id != htab->hash_table_id || elf_just_syms(input->sections))
          continue;
        chosen = input;
        break;
      }
    }
    htab->dynobj = chosen;
  }
  if (htab->dynstr == nullptr) {
    htab->dynstr = _olib_elf_strtab_init();
    if (htab->dynstr == nullptr) return false;
  }
  return true;
}

bool _olib_elf_link_create_dynamic_sections(olib *obj, olib_link_info *info) {
  if (!is_elf_hash_table(info->hash)) return false;
  elf_link_hash_table *htab = elf_hash_table(info);
  if (htab->dynamic_sections_created) return true;
  if (!_olib_elf_link_create_dynstrtab(obj, info)) return false;
  olib *dynobj = htab->dynobj;
  const elf_backend_data *bed = get_elf_backend_data(dynobj);
  const uint32_t df = bed->dynamic_sec_flags;
  const unsigned fa = file_align(bed);

  if (olib_link_executable(info) && !info->no_interpreter &&
      make_section(dynobj, ".interp", df | SEC_READONLY, 0) == nullptr)
    return false;
  if (make_section(dynobj, ".gnu.version_d", df | SEC_READONLY, fa) == nullptr) return false;
  if (make_section(dynobj, ".gnu.version", df | SEC_READONLY, 1) == nullptr) return false;
  if (make_section(dynobj, ".gnu.version_r", df | SEC_READONLY, fa) == nullptr) return false;
  olib_section *s = make_section(dynobj, ".dynsym", df | SEC_READONLY, fa);
  if (s == nullptr) return false;
  htab->dynsym = s;
  if (make_section(dynobj, ".dynstr", df | SEC_READONLY, 0) == nullptr) return false;
  s = make_section(dynobj, ".dynamic", df, fa);
  if (s == nullptr) return false;
  htab->hdynamic = _olib_elf_define_linkage_sym(dynobj, info, s, "_DYNAMIC");
  if (htab->hdynamic == nullptr) return false;
  if (info->emit_hash) {
    s = make_section(dynobj, ".hash", df | SEC_READONLY, fa);
    if (s == nullptr) return false;
    elf_section_data_of(s)->this_hdr.sh_entsize = bed->s->hash_entry_size;
  }
  if (info->emit_gnu_hash) {
    s = make_section(dynobj, ".gnu.hash", df | SEC_READONLY, fa);
    if (s == nullptr) return false;
    elf_section_data_of(s)->this_hdr.sh_entsize = bed->s->arch_size == 64 ? 0 : 4;
  }
  auto create = elf_hook_as<elf_create_dynamic_sections_fn>(bed->elf_backend_create_dynamic_sections);
  if (create == nullptr || !create(dynobj, info)) return false;
  htab->dynamic_sections_created = 1;
  return true;
}

bool _olib_elf_create_got_section(olib *obj, olib_link_info *info) {
  elf_link_hash_table *htab = elf_hash_table(info);
  if (htab->sgot != nullptr) return true;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  const uint32_t df = bed->dynamic_sec_flags;
  const unsigned fa = file_align(bed);
  const bool rela = bed_flag(bed, elf_bed_flag::rela_plts_and_copies_p);
  olib_section *s = make_section(obj, rela ? ".rela.got" : ".rel.got", df | SEC_READONLY, fa);
  if (s == nullptr) return false;
  htab->srelgot = s;
  s = make_section(obj, ".got", df, fa);
  if (s == nullptr) return false;
  htab->sgot = s;
  if (bed_flag(bed, elf_bed_flag::want_got_plt)) {
    s = make_section(obj, ".got.plt", df, fa);
    if (s == nullptr) return false;
    htab->sgotplt = s;
  }
  // The GOT header sits at the start of the last GOT section made.
  s->size += bed->got_header_size;
  if (bed_flag(bed, elf_bed_flag::want_got_sym)) {
    htab->hgot = _olib_elf_define_linkage_sym(obj, info, s, "_GLOBAL_OFFSET_TABLE_");
    if (htab->hgot == nullptr) return false;
  }
  return true;
}

bool _olib_elf_create_ifunc_sections(olib *obj, olib_link_info *info) {
  elf_link_hash_table *htab = elf_hash_table(info);
  if (htab->irelifunc != nullptr || htab->iplt != nullptr) return true;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  const uint32_t df = bed->dynamic_sec_flags;
  const unsigned fa = file_align(bed);
  const bool rela = bed_flag(bed, elf_bed_flag::rela_plts_and_copies_p);
  if (olib_link_pic(info)) {
    olib_section *s = olib_make_section_with_flags(obj, rela ? ".rela.ifunc" : ".rel.ifunc", df | SEC_READONLY);
    if (s == nullptr) return false;
    s->alignment_power = fa;
    htab->irelifunc = s;
    return true;
  }
  olib_section *s = olib_make_section_with_flags(obj, ".iplt", plt_flags(bed));
  if (s == nullptr) return false;
  s->alignment_power = plt_alignment(bed);
  htab->iplt = s;
  s = olib_make_section_with_flags(obj, rela ? ".rela.iplt" : ".rel.iplt", df | SEC_READONLY);
  if (s == nullptr) return false;
  s->alignment_power = fa;
  htab->irelplt = s;
  s = olib_make_section_with_flags(obj, bed_flag(bed, elf_bed_flag::want_got_plt) ? ".igot.plt" : ".igot", df);
  if (s == nullptr) return false;
  s->alignment_power = fa;
  htab->igotplt = s;
  return true;
}

void _olib_elf_ifunc_symbol_at_plt(olib *output, elf_internal_sym *sym, const olib_section *plt, uint64_t offset) {
  if (sym == nullptr || plt == nullptr || plt->output_section == nullptr) return;
  const unsigned shndx = _olib_elf_section_from_olib_section(output, plt->output_section);
  if (shndx == elfc::SHN_BAD) return;
  sym->st_info = elfc::st_info(elfc::st_bind(sym->st_info), elfc::STT_FUNC);
  sym->st_size = 0;
  sym->st_value = plt->output_section->vma + plt->output_offset + offset;
  sym->st_shndx = uint16_t(shndx);
}

bool _olib_elf_allocate_ifunc_dyn_relocs(olib_link_info *info, elf_link_hash_entry *h, elf_dyn_relocs **head,
                                         unsigned plt_entry_size, unsigned plt_header_size,
                                         unsigned got_entry_size, bool avoid_plt) {
  elf_link_hash_table *htab = elf_hash_table(info);
  // The scan counted the pointers of sections the script discards later; a
  // global symbol's counts lose them before sizing, and those of a back
  // end's entry for a local indirect function lose them here: no one writes
  // their records.
  for (elf_dyn_relocs **pp = head; *pp;) {
    if (discarded_section((*pp)->sec)) *pp = (*pp)->next;
    else pp = &(*pp)->next;
  }
  bool use_plt = !avoid_plt || h->plt.refcount > 0;
  bool need_dynamic_reloc = !use_plt || olib_link_pic(info);

  if (!need_dynamic_reloc && !(olib_link_pde(info) && h->def_regular) &&
      (h->dynindx != -1 || info->export_dynamic) && h->pointer_equality_needed) {
    info->callbacks->einfo(
        "%F%P: dynamic STT_GNU_IFUNC symbol `%s' with pointer equality in `%pB' can not be used when making an "
        "executable; recompile with -fPIE and relink with -pie\n",
        h->root.root.string, h->root.u.def.section->owner);
    olib_set_error(olib_error_bad_value);
    return false;
  }

  bool keep = false;
  if (need_dynamic_reloc && h->ref_regular) {
    for (elf_dyn_relocs *p = *head; p != nullptr; p = p->next) {
      if (p->count == 0) continue;
      h->non_got_ref = 1;
      keep = true;
      if (p->pc_count != 0) {
        use_plt = true;
        need_dynamic_reloc = olib_link_pic(info);
        break;
      }
    }
  }
  if (!keep) {
    if (h->plt.refcount <= 0 && h->got.refcount <= 0) {
      h->got = htab->init_got_offset;
      h->plt = htab->init_plt_offset;
      *head = nullptr;
      return true;
    }
    if (!h->ref_regular) {
      if (h->plt.refcount > 0 || h->got.refcount > 0) _olib_abort("elf-ifunc", __LINE__, __func__);
      h->got = htab->init_got_offset;
      h->plt = htab->init_plt_offset;
      *head = nullptr;
      return true;
    }
  }

  const elf_backend_data *bed = get_elf_backend_data(info->output);
  const uint64_t sizeof_reloc =
      bed_flag(bed, elf_bed_flag::rela_plts_and_copies_p) ? bed->s->rela_size : bed->s->rel_size;
  olib_section *plt, *gotplt, *relplt;
  if (htab->splt != nullptr) {
    plt = htab->splt;
    gotplt = htab->sgotplt;
    relplt = htab->srelplt;
    if (plt->size == 0 && use_plt) plt->size += plt_header_size;
  } else {
    plt = htab->iplt;
    gotplt = htab->igotplt;
    relplt = htab->irelplt;
  }

  if (use_plt) {
    h->plt.offset = plt->size;
    plt->size += plt_entry_size;
    gotplt->size += got_entry_size;
    relplt->size += sizeof_reloc;
    relplt->reloc_count++;
  }

  if (!need_dynamic_reloc || !h->non_got_ref) {
    *head = nullptr;
  } else {
    // A PC-relative reference reaches the PLT entry itself: the relocation
    // pass writes records for the pointers alone.
    uint64_t count = 0;
    for (elf_dyn_relocs *p = *head; p != nullptr; p = p->next) count += p->count - p->pc_count;
    // Any one indirect function whose pointers need records is enough.
    if (count != 0) htab->ifunc_resolvers = true;
    if (count == 0) {
      // Nothing to reserve (the record sections may not even exist).
    } else if (olib_link_pic(info)) {
      htab->irelifunc->size += count * sizeof_reloc;
    } else if (htab->splt != nullptr) {
      htab->srelgot->size += count * sizeof_reloc;
    } else {
      relplt->size += count * sizeof_reloc;
      relplt->reloc_count += unsigned(count);
    }
  }

  if (use_plt && (h->got.refcount <= 0 || (olib_link_pic(info) && (h->dynindx == -1 || h->forced_local)) ||
                  (!olib_link_pic(info) && !h->pointer_equality_needed) || olib_link_pie(info) ||
                  htab->sgot == nullptr)) {
    h->got = htab->init_got_offset;
  } else {
    if (!use_plt) h->plt = htab->init_plt_offset;
    if (h->got.refcount <= 0) {
      h->got = htab->init_got_offset;
    } else {
      h->got.offset = htab->sgot->size;
      htab->sgot->size += got_entry_size;
      if (need_dynamic_reloc) {
        olib_section *rel = htab->splt != nullptr ? htab->srelgot : htab->irelplt;
        rel->size += sizeof_reloc;
        rel->reloc_count++;
      }
    }
  }
  return true;
}

uint64_t _olib_elf_default_got_elt_size(olib *obj, olib_link_info *, elf_link_hash_entry *, olib *, uint64_t) {
  return get_elf_backend_data(obj)->s->arch_size / 8;
}

bool _olib_elf_default_relocs_compatible(const olib_target *input, const olib_target *output) {
  return input == output;
}

bool _olib_elf_relocs_compatible(const olib_target *input, const olib_target *output) {
  if (input == output) return true;
  auto *ibed = static_cast<const elf_backend_data *>(input->backend_data);
  auto *obed = static_cast<const elf_backend_data *>(output->backend_data);
  return ibed != nullptr && obed != nullptr && ibed->arch == obed->arch &&
         ibed->relocs_compatible == obed->relocs_compatible;
}

// What the generic scan settles before the back end sees a section's
// relocations, the same on every target:
// - A relocation of a section without contents (.bss) has no field to
//   write its value to, and a dynamic record would stand for it in some
//   outputs only: every relocation that writes a field there is refused, in
//   every output, a relocatable one too.  (A none relocation, which only
//   ties sections together, writes nothing.)
// - A symbol whose name is an expression (a complex relocation) is the
//   link's own: it gets its value, never a dynamic symbol or record.  So it
//   becomes absolute, bound here, before the back end counts its dynamic
//   relocations; in position-independent output an absolute field whose
//   expression holds an address cannot have its run-time value and is
//   refused, as any absolute field is that no dynamic record can move.
static bool scan_generic_rules(olib *obj, olib_link_info *info, olib_section *sec, const elf_internal_rela *relocs) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  auto to_howto = bed->elf_info_to_howto != nullptr ? bed->elf_info_to_howto : bed->elf_info_to_howto_rel;
  const bool no_contents = (sec->flags & SEC_HAS_CONTENTS) == 0;
  const unsigned shift = bed->s->arch_size == 64 ? 32 : 8;
  const elf_internal_shdr &symtab = elf_tdata(obj)->symtab_hdr;
  const uint64_t nsyms = bed->s->sym_size != 0 ? symtab.sh_size / bed->s->sym_size : 0;
  const uint64_t nlocals = symtab.sh_info;
  elf_link_hash_entry **sym_hashes = elf_sym_hashes(obj);
  for (uint64_t i = 0; to_howto != nullptr && i < sec->reloc_count; ++i) {
    elf_internal_rela rel = relocs[i];
    const uint64_t r_symndx = rel.r_info >> shift;
    elf_link_hash_entry *h = nullptr;
    if (r_symndx >= nlocals && r_symndx < nsyms && sym_hashes != nullptr)
      h = sym_hashes[r_symndx - nlocals] != nullptr ? elf_follow_link(sym_hashes[r_symndx - nlocals]) : nullptr;
    const bool complex =
        h != nullptr && (h->type == STT_RELC || h->type == STT_SRELC) && !olib_link_relocatable(info);
    if (!no_contents && !complex) continue;
    olib_reloc cache{};
    if (!to_howto(obj, &cache, &rel)) return false;
    const olib_howto *howto = cache.howto;
    if (howto == nullptr || howto->dst_mask == 0) continue;
    if (no_contents) {
      _olib_error_handler("%pB(%pA+%#lx): relocation %s in a section without contents cannot be applied", obj, sec,
                          (unsigned long)rel.r_offset, howto->name);
      olib_set_error(olib_error_bad_value);
      return false;
    }
    if (h->root.type == olib_link_hash_undefined || h->root.type == olib_link_hash_undefweak) {
      // Its value comes with each relocation of the final link.
      h->root.type = olib_link_hash_defined;
      h->root.u.def.section = olib_abs_section_ptr;
      h->root.u.def.value = 0;
      h->def_regular = 1;
      elf_bed_hide_symbol(bed)(info, h, true);
    }
    if (olib_link_pic(info) && !howto->pc_relative && (sec->flags & SEC_ALLOC) != 0 &&
        _olib_elf_complex_symbol_moves(obj, info, h->root.root.string)) {
      _olib_error_handler("%pB: relocation %s against `%s' can not be used when making a shared object", obj,
                          howto->name, h->root.root.string);
      olib_set_error(olib_error_bad_value);
      return false;
    }
  }
  return true;
}

bool _olib_elf_link_relocs_scannable(olib *obj, olib_link_info *info) {
  if (elf_is_dynamic_object(obj) || !is_elf_hash_table(info->hash) || obj->format != olib_object ||
      obj->target->flavour != olib_target_elf_flavour)
    return false;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  return elf_hook_as<elf_check_relocs_fn>(bed->check_relocs) != nullptr &&
         elf_tdata(obj)->object_id == elf_hash_table(info)->hash_table_id &&
         elf_bed_relocs_compatible(bed)(obj->target, info->output->target);
}

// The relocation pass asks for every section it relocates, and they come
// input by input: the answer for the last input asked about, in the link
// of the output asked for, is kept. Handle ids are never given twice.
static bool relocs_scannable_for_pass(olib *input, olib_link_info *info) {
  static struct {
    bool known;
    bool scannable;
    uint32_t input_id, output_id;
  } last;
  if (!last.known || last.input_id != input->id || last.output_id != info->output->id) {
    last.scannable = _olib_elf_link_relocs_scannable(input, info);
    last.input_id = input->id;
    last.output_id = info->output->id;
    last.known = true;
  }
  return last.scannable;
}

bool _olib_elf_link_relocs_unscanned(olib *input, olib_section *section, olib_link_info *info) {
  if (olib_link_relocatable(info)) return false;
  if (section->target_flag0 == 0 && relocs_scannable_for_pass(input, info)) return false;
  olib_set_error(olib_error_no_error);
  return true;
}

bool _olib_elf_link_check_relocs(olib *obj, olib_link_info *info) {
  if (!_olib_elf_link_relocs_scannable(obj, info)) return true;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  auto check = elf_hook_as<elf_check_relocs_fn>(bed->check_relocs);
  auto checked = [info](const olib_section *o) {
    if ((o->flags & (SEC_ALLOC | SEC_RELOC | SEC_EXCLUDE)) != (SEC_ALLOC | SEC_RELOC)) return false;
    if (o->reloc_count == 0) return false;
    if ((o->flags & SEC_DEBUGGING) != 0 && (info->strip == strip_all || info->strip == strip_debugger)) return false;
    return o->output_section == nullptr || !olib_is_abs_section(o->output_section);
  };
  // Only the relocation sections are read, which lie together in the file,
  // and the local symbols they refer to.
  uint64_t from = UINT64_MAX, to = 0;
  auto take = [&from, &to](uint64_t offset, uint64_t size) {
    if (size > UINT64_MAX - offset) return;
    from = std::min(from, offset);
    to = std::max(to, offset + size);
  };
  uint64_t reloc_bytes = 0;
  for (olib_section *o = obj->sections; o != nullptr; o = o->next) {
    const elf_section_data *esd = elf_section_data_of(o);
    if (!checked(o) || esd == nullptr || esd->relocs != nullptr) continue;
    for (const elf_internal_shdr *hdr : {elf_rel(esd).hdr, esd->rela.hdr}) {
      if (hdr == nullptr) continue;
      take(hdr->sh_offset, hdr->sh_size);
      reloc_bytes += std::min(hdr->sh_size, UINT64_MAX - reloc_bytes);
    }
  }
  const uint64_t relocs_from = from, relocs_to = to;
  if (from < to) {
    const elf_internal_shdr &symtab = elf_tdata(obj)->symtab_hdr;
    if (symtab.sh_info <= UINT64_MAX / bed->s->sym_size) take(symtab.sh_offset, symtab.sh_info * bed->s->sym_size);
  }
  olib_reads_expected reads(obj, from, from < to ? to - from : 0);
  // The relocation sections usually lie side by side: read together, each
  // is then swapped from memory rather than sought and read on its own.
  // Not when much else lies between them, or past the end of the file.
  std::unique_ptr<uint8_t, void (*)(void *)> together(nullptr, std::free);
  elf_reloc_image image{nullptr, relocs_from, 0};
  const uint64_t span = relocs_from < relocs_to ? relocs_to - relocs_from : 0;
  const uint64_t file_size = olib_get_file_size(obj);
  if (span != 0 && span <= 2 * reloc_bytes + 4096 && span <= (uint64_t(1) << 26) && file_size != 0 &&
      relocs_to <= file_size) {
    together.reset(static_cast<uint8_t *>(std::malloc(span)));
    if (together != nullptr && olib_seek(obj, int64_t(relocs_from), SEEK_SET) == 0 &&
        olib_bread(together.get(), int64_t(span), obj) == int64_t(span)) {
      image.bytes = together.get();
      image.size = span;
    }
  }
  // A scan that stops at one section (its relocations unreadable or
  // refused) leaves that section and every later one unscanned: none of
  // them is relocated.
  auto stop_at = [](olib_section *from) {
    for (olib_section *o = from; o != nullptr; o = o->next) _olib_elf_link_mark_scan_failed(o);
    return false;
  };
  for (olib_section *o = obj->sections; o != nullptr; o = o->next) {
    if (!checked(o)) continue;
    elf_internal_rela *relocs =
        elf_link_read_relocs_from_image(obj, o, image.bytes != nullptr ? &image : nullptr, info->keep_memory);
    if (relocs == nullptr) return stop_at(o);
    const bool ok = scan_generic_rules(obj, info, o, relocs) && check(obj, info, o, relocs);
    if (elf_section_data_of(o)->relocs != relocs) std::free(relocs);
    if (!ok) return stop_at(o);
    _olib_elf_link_mark_scanned(o);
  }
  return true;
}

bool _olib_elf_uncount_discarded_relocs(olib_link_info *info) {
  for (olib *in = info->inputs; in != nullptr; in = in->link_next) {
    if (!_olib_elf_link_relocs_scannable(in, info)) continue;
    auto uncount = elf_hook_as<elf_check_relocs_fn>(get_elf_backend_data(in)->uncount_relocs);
    if (uncount == nullptr) continue;
    for (olib_section *o = in->sections; o != nullptr; o = o->next) {
      if (!_olib_elf_link_scanned(o) || !discarded_section(o)) continue;
      elf_internal_rela *relocs = _olib_elf_link_read_relocs(in, o, nullptr, nullptr, info->keep_memory);
      if (relocs == nullptr) return false;
      const bool ok = uncount(in, info, o, relocs);
      if (elf_section_data_of(o)->relocs != relocs) std::free(relocs);
      if (!ok) return false;
    }
  }
  return true;
}

// A section the merger leaves out goes back to being copied as it is.
static void merge_sections_remove_hook(olib *, olib_section *sec) {
  OLIB_ASSERT(sec->info_type == SEC_INFO_TYPE_MERGE);
  sec->info_type = SEC_INFO_TYPE_NONE;
}

bool _olib_elf_merge_sections(olib *output, olib_link_info *info) {
  if (!is_elf_hash_table(info->hash)) return false;
  elf_link_hash_table *htab = elf_hash_table(info);
  const unsigned out_class = get_elf_backend_data(output)->s->elf_class;
  for (olib *in = info->inputs; in != nullptr; in = in->link_next) {
    if (in->format != olib_object || elf_is_dynamic_object(in) ||
        in->target->flavour != olib_target_elf_flavour || elf_elfheader(in)->e_ident[EI_CLASS] != out_class)
      continue;
    // The merged sections are all the merger reads of the input.
    uint64_t from = UINT64_MAX, to = 0;
    for (olib_section *sec = in->sections; sec != nullptr; sec = sec->next) {
      if ((sec->flags & SEC_MERGE) == 0) continue;
      const elf_internal_shdr &hdr = elf_section_data_of(sec)->this_hdr;
      if (hdr.sh_type != SHT_NOBITS && hdr.sh_size <= UINT64_MAX - hdr.sh_offset) {
        from = std::min(from, hdr.sh_offset);
        to = std::max(to, hdr.sh_offset + hdr.sh_size);
      }
    }
    olib_reads_expected reads(in, from, from < to ? to - from : 0);
    for (olib_section *sec = in->sections; sec != nullptr; sec = sec->next) {
      if ((sec->flags & SEC_MERGE) == 0) continue;
      if (sec->output_section != nullptr && olib_is_abs_section(sec->output_section)) continue;
      elf_section_data *esd = elf_section_data_of(sec);
      // The merger reads the whole section: it must lie inside its file.
      if (sec->compress_status == COMPRESS_SECTION_NONE && !elf_section_in_file(in, &esd->this_hdr)) {
        _olib_error_handler("%pB: section `%pA' extends past the end of the file", in, sec);
        return false;
      }
      if (!_olib_add_merge_section(output, &htab->merge_info, sec, &esd->sec_info)) return false;
      if (esd->sec_info != nullptr) sec->info_type = SEC_INFO_TYPE_MERGE;
    }
  }
  // A merger that failed has cleared its groups' records, but their
  // sections are marked for merging: the link cannot go on.
  return htab->merge_info == nullptr ||
         _olib_merge_sections(output, info, htab->merge_info, merge_sections_remove_hook);
}


