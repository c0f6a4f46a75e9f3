// The output symbol table's global part: for each link hash entry, whether
// it is written, with which section index, value, type and binding, and
// the checks that belong to writing it (undefined references of shared
// objects, restricted symbols that nothing defines).  The final link runs
// it twice over the table: first for symbols that became local, then for
// the others, since ELF wants all locals first.
#include <cstring>

#include <string>

#include "olib/elf/elf_versions.h"
#include "olib/elf/elflink_private.h"

using namespace elfc;

namespace {

// Writes H into .dynsym at its dynamic index, chains it into .hash and
// stores its version index in .gnu.version.
bool elf_output_dynamic_symbol(elf_final_link_state *st, elf_link_hash_entry *h, const elf_internal_sym *sym) {
  olib_link_info *info = st->info;
  olib *output = st->output_obj;
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = get_elf_backend_data(output);
  const char *name = h->root.root.string;
  if (h->verinfo.verdef == nullptr &&
      (!olib_link_executable(info) || h->ref_dynamic || !h->def_regular)) {
    const char *at = std::strrchr(name, '@');
    if (at != nullptr && at[1] != '\0') {
      _olib_error_handler("%pB: no symbol version section for versioned symbol `%s'", output, name);
      olib_set_error(olib_error_bad_value);
      return false;
    }
  }
  elf_internal_sym dsym = *sym;
  dsym.st_name = h->dynstr_index;
  if (!elf_check_dynsym(output, &dsym)) return false;
  const uint64_t symsize = bed->s->sym_size;
  const uint64_t idx = uint64_t(h->dynindx);
  olib_section *dynsym = htab->dynsym;
  if (idx >= dynsym->size / symsize) {
    OLIB_ASSERT(false);
    return false;
  }
  bed->s->swap_symbol_out(output, &dsym, dynsym->contents + idx * symsize, nullptr);

  if (st->hash_sec != nullptr && st->hash_sec->contents != nullptr && htab->bucketcount != 0) {
    const unsigned e = unsigned(elf_section_data_of(st->hash_sec)->this_hdr.sh_entsize);
    if (e != 4 && e != 8) _olib_abort("elflink", __LINE__, __func__);
    std::string bare(name, std::strcspn(name, "@"));
    const uint64_t bucket = olib_elf_hash(bare.c_str()) % htab->bucketcount;
    uint8_t *base = st->hash_sec->contents;
    const uint64_t head_off = (bucket + 2) * e, chain_off = (htab->bucketcount + 2 + idx) * e;
    if (chain_off + e > st->hash_sec->size || head_off + e > st->hash_sec->size) {
      OLIB_ASSERT(false);
      return false;
    }
    const olib_target *t = output->target;
    uint64_t old_head = e == 8 ? t->get_64(base + head_off) : t->get_32(base + head_off);
    if (e == 8) {
      t->put_64(idx, base + head_off);
      t->put_64(old_head, base + chain_off);
    } else {
      t->put_32(idx, base + head_off);
      t->put_32(old_head, base + chain_off);
    }
  }

  if (st->symver_sec != nullptr && st->symver_sec->contents != nullptr && 2 * idx + 2 <= st->symver_sec->size) {
    uint16_t version;
    if (!h->def_regular && !(h->root.type == olib_link_hash_defined && !h->def_dynamic)) {
      auto *verdef = static_cast<elf_internal_verdef *>(h->verinfo.verdef);
      unsigned lib_class = verdef != nullptr && verdef->vd_olib != nullptr ? elf_tdata(verdef->vd_olib)->dyn_lib_class : 0;
      if (verdef == nullptr || (lib_class & (1 | 2 | 8)) != 0)
        version = 0;
      else
        version = uint16_t(verdef->vd_exp_refno + 1);
    } else {
      // With a default version, index 2 is that version and every node
      // moves up by one; unversioned definitions take the default.
      olib_elf_version_tree *tree = h->verinfo.vertree;
      version = uint16_t((tree == nullptr ? 1 : tree->vernum + 1) + (info->create_default_symver ? 1 : 0));
    }
    if (h->versioned == versioned_hidden && h->def_regular) version |= VERSYM_HIDDEN;
    _olib_elf_swap_versym_out(output, version, st->symver_sec->contents + 2 * idx);
  }
  return true;
}

}  // namespace

bool elf_check_dynsym(olib *output, const elf_internal_sym *sym) {
  if (sym->st_shndx >= 0xff00 && sym->st_shndx < 0xffffff00) {
    _olib_error_handler("%pB: too many sections: %d (>= %d)", output, int(elf_numsections(output)), 0xff00);
    olib_set_error(olib_error_nonrepresentable_section);
    return false;
  }
  return true;
}

namespace {

// elf_link_output_extsym, or with PLAN its plan (elf_link_plan_extsym): a
// plan stops where the step would report, check or call the back end.
bool output_extsym(olib_link_hash_entry *bh, elf_symbol_output_pass *pass, elf_planned_symbol *plan) {
  elf_final_link_state *st = pass->flinfo;
  olib_link_info *info = st->info;
  olib *output = st->output_obj;
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = get_elf_backend_data(output);
  auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
  if (plan != nullptr) *plan = elf_planned_symbol{};
  auto in_turn = [&] {
    plan->h = reinterpret_cast<elf_link_hash_entry *>(bh);
    plan->in_turn = true;
    return true;
  };

  // 1. The traversal hands a warning entry over as the entry it stands
  // for, which is new when nothing defined or referenced the name (a
  // library's warning about a symbol nobody uses).
  if (h->root.type == olib_link_hash_warning) h = reinterpret_cast<elf_link_hash_entry *>(h->root.u.i.link);
  if (h->root.type == olib_link_hash_new) return true;
  // A symbol made local, and one of hidden or internal visibility defined
  // in the output, which the output binds locally whatever the link kind.
  const unsigned vis = elf_st_visibility(h->other);
  const bool local = h->forced_local ||
                     (!olib_link_relocatable(info) && h->def_regular &&
                      (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) &&
                      (vis == STV_HIDDEN_VIS || vis == STV_INTERNAL_VIS));
  // 2.
  if (pass->localsyms != local) {
    if (pass->global_entries != nullptr) pass->global_entries->push_back(bh);
    return true;
  }

  // 3. References from shared objects that nothing satisfies.
  if (h->root.type == olib_link_hash_undefined) {
    auto ignore = elf_hook_as<elf_ignore_undef_symbol_fn>(bed->elf_backend_ignore_undef_symbol);
    if ((ignore == nullptr || !ignore(h)) && h->ref_dynamic_nonweak && (!h->ref_regular || info->gc_sections) &&
        !elf_link_check_versioned_symbol(info, bed, h) && info->unresolved_in_shared_libs != RM_IGNORE) {
      if (plan != nullptr) return in_turn();
      info->callbacks->undefined_symbol(info, h->root.root.string, h->ref_regular ? nullptr : h->root.u.undef.obj,
                                        nullptr, 0,
                                        info->unresolved_in_shared_libs == RM_DIAGNOSE && !info->warn_unresolved);
    }
    if (h->indx == -3) return true;
  }

  // 4. A symbol made local that a shared object still refers to.
  if (h->forced_local && olib_link_executable(info) && h->ref_dynamic && h->def_regular && !h->def_dynamic &&
      h->ref_dynamic_nonweak && !elf_link_check_versioned_symbol(info, bed, h)) {
    if (plan != nullptr) return in_turn();
    elf_link_hash_entry *hh = elf_follow_link(h);
    olib *def_obj = output;
    if ((hh->root.type == olib_link_hash_defined || hh->root.type == olib_link_hash_defweak) &&
        !olib_is_abs_section(hh->root.u.def.section) && hh->root.u.def.section->owner != nullptr)
      def_obj = hh->root.u.def.section->owner;
    const char *msg;
    switch (elf_st_visibility(h->other)) {
      case STV_INTERNAL_VIS:
        msg = "%pB: internal symbol `%s' in %pB is referenced by DSO";
        break;
      case STV_HIDDEN_VIS:
        msg = "%pB: hidden symbol `%s' in %pB is referenced by DSO";
        break;
      default:
        msg = "%pB: local symbol `%s' in %pB is referenced by DSO";
        break;
    }
    _olib_error_handler(msg, output, h->root.root.string, def_obj);
    olib_set_error(olib_error_bad_value);
    pass->failed = true;
    return false;
  }

  // 5. Strip decision.
  bool strip;
  if (h->indx == -2) {
    strip = false;
  } else if ((h->def_dynamic || h->ref_dynamic || h->root.type == olib_link_hash_new) && !h->def_regular &&
             !h->ref_regular) {
    strip = true;
  } else if (info->strip == strip_all) {
    strip = true;
  } else if (info->strip == strip_some &&
             (info->keep_hash == nullptr ||
              olib_hash_lookup(info->keep_hash, h->root.root.string, false, false) == nullptr)) {
    strip = true;
  } else if ((h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) &&
             ((info->strip_discarded && discarded_section(h->root.u.def.section)) ||
              (pass->plugin_objects && (h->root.u.def.section->flags & SEC_LINKER_CREATED) == 0 &&
               elf_is_plugin_object(h->root.u.def.section->owner)))) {
    strip = true;
  } else if ((h->root.type == olib_link_hash_undefined || h->root.type == olib_link_hash_undefweak) &&
             pass->plugin_objects && elf_is_plugin_object(h->root.u.undef.obj)) {
    strip = true;
  } else {
    strip = false;
  }
  if (strip && h->dynindx == -1 && h->type != STT_GNU_IFUNC && !h->forced_local) return true;

  // 6. Section and value.
  elf_internal_sym sym{};
  sym.st_size = h->size;
  sym.st_other = h->other;
  olib_section *input_sec = nullptr;
  switch (h->root.type) {
    case olib_link_hash_undefined:
    case olib_link_hash_undefweak:
      input_sec = olib_und_section_ptr;
      sym.st_shndx = SHN_UNDEF;
      break;
    case olib_link_hash_defined:
    case olib_link_hash_defweak: {
      input_sec = h->root.u.def.section;
      if (input_sec->output_section != nullptr) {
        unsigned shndx = _olib_elf_section_from_olib_section(output, input_sec->output_section);
        if (olib_is_abs_section(input_sec->output_section)) shndx = SHN_ABS;
        if (shndx == SHN_BAD) {
          if (plan != nullptr) return in_turn();
          _olib_error_handler("%pB: could not find output section %pA for input section %pA", output,
                              input_sec->output_section, input_sec);
          olib_set_error(olib_error_nonrepresentable_section);
          pass->failed = true;
          return false;
        }
        sym.st_shndx = shndx;
        sym.st_value = h->root.u.def.value + input_sec->output_offset;
        if (!olib_link_relocatable(info)) {
          sym.st_value += input_sec->output_section->vma;
          if (h->type == STT_TLS && htab->tls_sec != nullptr) sym.st_value -= htab->tls_sec->vma;
        }
      } else {
        OLIB_ASSERT(input_sec->owner == nullptr || elf_is_dynamic_object(input_sec->owner));
        sym.st_shndx = SHN_UNDEF;
        input_sec = olib_und_section_ptr;
      }
      break;
    }
    case olib_link_hash_common:
      input_sec = h->root.u.c.p->section;
      sym.st_shndx = elf_bed_common_section_index(bed)(input_sec);
      sym.st_value = uint64_t(1) << h->root.u.c.p->alignment_power;
      break;
    case olib_link_hash_indirect:
      return true;
    default:
      if (plan != nullptr) return in_turn();
      OLIB_FAIL();
  }

  // 7. Type.
  // A relocatable output may be asked ("-z common", "-z nocommon") to
  // mark common symbols one way or the other.
  auto convert_common_type = [info](unsigned t) {
    if (!olib_link_relocatable(info)) return t;
    switch (info->common_symbol_type) {
      case 1: return unsigned(STT_COMMON);
      case 2: return unsigned(STT_OBJECT);
      default: return t;
    }
  };
  unsigned type = h->type;
  if (type == STT_OBJECT || type == STT_COMMON) {
    switch (h->root.type) {
      case olib_link_hash_common:
        type = convert_common_type(type);
        break;
      case olib_link_hash_defined:
      case olib_link_hash_defweak:
        type = elf_bed_common_definition(bed)(&sym) ? convert_common_type(type) : unsigned(STT_OBJECT);
        break;
      default:
        break;
    }
  }
  // 8. Binding.
  unsigned bindtype;
  if (local) {
    bindtype = STB_LOCAL;
    sym.st_other &= uint8_t(~3u);
  } else if (h->unique_global && h->def_regular) {
    bindtype = STB_GNU_UNIQUE;
  } else if (h->root.type == olib_link_hash_undefweak || h->root.type == olib_link_hash_defweak) {
    bindtype = STB_WEAK;
  } else {
    bindtype = STB_GLOBAL;
  }
  sym.st_info = st_info(uint8_t(bindtype), uint8_t(type));
  sym.st_target_internal = h->target_internal;

  // 9. The back end's part (indirect functions in static links among it).
  // An indirect function of a link that made no dynamic sections has no
  // entries to fill: only unallocated sections (debugging data) refer to
  // it, which the sizing never saw, and its entry fields still hold counts.
  auto finish = elf_hook_as<elf_finish_dynamic_symbol_fn>(bed->elf_backend_finish_dynamic_symbol);
  if (finish != nullptr &&
      ((h->type == STT_GNU_IFUNC && h->def_regular && !olib_link_relocatable(info) && htab->dynobj != nullptr) ||
       ((h->dynindx != -1 || h->forced_local) &&
        (!h->forced_local || (olib_link_pic(info) && elf_st_visibility(h->other) == STV_DEFAULT_VIS) ||
         h->root.type != olib_link_hash_undefweak) &&
        htab->dynamic_sections_created))) {
    if (plan != nullptr) return in_turn();
    if (!finish(output, info, h, &sym)) {
      pass->failed = true;
      return false;
    }
  }

  // 10.
  if (sym.st_shndx == SHN_UNDEF && h->ref_regular &&
      (st_bind(sym.st_info) == STB_GLOBAL || st_bind(sym.st_info) == STB_WEAK)) {
    unsigned t = st_type(sym.st_info);
    if (t == STT_GNU_IFUNC) t = STT_FUNC;
    sym.st_info = st_info(h->ref_regular_nonweak ? STB_GLOBAL : STB_WEAK, uint8_t(t));
  }
  if (sym.st_shndx == SHN_UNDEF && h->def_dynamic && !h->def_regular) sym.st_size = 0;

  // 11. A restricted symbol must be defined here.
  if (!olib_link_relocatable(info) && h->root.type == olib_link_hash_undefined &&
      elf_st_visibility(h->other) != STV_DEFAULT_VIS && !h->def_regular && st_bind(sym.st_info) != STB_WEAK) {
    if (plan != nullptr) return in_turn();
    const char *msg;
    switch (elf_st_visibility(h->other)) {
      case STV_PROTECTED_VIS:
        msg = "%pB: protected symbol `%s' isn't defined";
        break;
      case STV_INTERNAL_VIS:
        msg = "%pB: internal symbol `%s' isn't defined";
        break;
      default:
        msg = "%pB: hidden symbol `%s' isn't defined";
        break;
    }
    _olib_error_handler(msg, output, h->root.root.string);
    olib_set_error(olib_error_bad_value);
    pass->failed = true;
    return false;
  }

  // 12. The dynamic symbol.
  if (h->dynindx != -1 && htab->dynamic_sections_created && htab->dynsym != nullptr &&
      htab->dynsym->contents != nullptr && htab->dynsym->output_section != nullptr &&
      !olib_is_abs_section(htab->dynsym->output_section)) {
    if (plan != nullptr) return in_turn();
    if (!elf_output_dynamic_symbol(st, h, &sym)) {
      pass->failed = true;
      return false;
    }
  } else if (!olib_link_relocatable(info) && olib_is_und_section(input_sec) && h->indx != -2 &&
             !(h->mark && st_bind(sym.st_info) == STB_GLOBAL)) {
    return true;
  }

  // 13.
  if (strip || (input_sec->flags & SEC_EXCLUDE) != 0) return true;

  // 14. Locals that follow input files are not attributed to the last one.
  if (pass->localsyms && !pass->file_sym_done) {
    if (plan != nullptr) return in_turn();
    pass->file_sym_done = true;
    if (st->filesym_count != 0) {
      elf_internal_sym fsym{};
      fsym.st_info = st_info(STB_LOCAL, STT_FILE);
      fsym.st_shndx = SHN_ABS;
      if (elf_link_output_symstrtab(st, nullptr, &fsym, olib_und_section_ptr, nullptr) != 1) {
        pass->failed = true;
        return false;
      }
    }
  }

  // 15.
  if (plan != nullptr) {
    // The writer's hook, and the default version's name, see the entry.
    if (bed->elf_backend_link_output_symbol_hook != nullptr || (h->def_dynamic && h->versioned == versioned))
      return in_turn();
    *plan = {h, sym.st_value, sym.st_size, sym.st_shndx, sym.st_info, sym.st_other, sym.st_target_internal, false};
    return true;
  }
  int64_t index = int64_t(output->symbol_count);
  if (index > INT32_MAX) {
    olib_set_error(olib_error_file_too_big);
    pass->failed = true;
    return false;
  }
  int ret = elf_link_output_symstrtab(st, h->root.root.string, &sym, input_sec, h);
  if (ret == 0) {
    pass->failed = true;
    return false;
  }
  if (ret == 1)
    h->indx = index;
  else if (h->indx == -2)
    OLIB_FAIL();
  return true;
}

}  // namespace

bool elf_link_output_extsym(olib_link_hash_entry *bh, void *data) {
  return output_extsym(bh, static_cast<elf_symbol_output_pass *>(data), nullptr);
}

void elf_link_plan_extsym(olib_link_hash_entry *bh, elf_symbol_output_pass *pass, elf_planned_symbol *plan) {
  output_extsym(bh, pass, plan);
}
