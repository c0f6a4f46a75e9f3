// ELF symbol input: entering the global symbols of one relocatable ELF
// object into the ELF link hash table of the output.  Each symbol is first
// resolved against the table (elflink_resolve.cc), then applied through the
// generic state table, and finally the ELF state of its entry is settled:
// reference and definition flags, size, type, visibility, alignment of
// commons, and the indirections that make a default-version name "S@@V"
// answer for the bare name "S".
//
// The symbol-hash vector of the input (one entry per global symbol) is kept
// for the relocation scan and the final link, which index it by symbol
// index minus the first global index.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "olib/elf/elf_versions.h"
#include "olib/elf/elflink_private.h"
#include "olib/hash.h"

namespace {

using namespace elfc;

struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};

// Warning sections ".gnu.warning.SYMBOL": the text is issued when SYMBOL is
// referenced.
bool add_warning_sections(olib *obj, olib_link_info *info, bool dynamic) {
  static const char prefix[] = ".gnu.warning.";
  const size_t prefix_len = sizeof prefix - 1;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  // Asked of every section of every input: a name that differs in its
  // first two bytes is passed over without a call.
  for (olib_section *s = obj->sections; s != nullptr; s = s->next) {
    if (s->name[0] != prefix[0] || s->name[1] != prefix[1] || std::strncmp(s->name, prefix, prefix_len) != 0)
      continue;
    const char *name = s->name + prefix_len;
    if (dynamic) {
      olib_link_hash_entry *h = olib_link_hash_lookup(info->hash, name, false, false, true);
      if (h != nullptr && (h->type == olib_link_hash_defined || h->type == olib_link_hash_defweak)) continue;
    }
    uint64_t sz = s->size;
    uint64_t limit = olib_get_file_size(obj);
    if (limit != 0 && sz > limit) {
      olib_set_error(olib_error_file_truncated);
      return false;
    }
    auto *msg = static_cast<char *>(olib_alloc(obj, sz + 1));
    if (msg == nullptr) return false;
    if (!olib_get_section_contents(obj, s, msg, 0, sz)) return false;
    msg[sz] = '\0';
    olib_link_hash_entry *entry = nullptr;
    if (!_olib_generic_link_add_one_symbol(info, obj, name, SYM_WARNING, s, 0, msg, false,
                                           bed_flag(bed, elf_bed_flag::collect), &entry))
      return false;
    if (olib_link_executable(info)) {
      s->size = 0;
      s->flags |= SEC_EXCLUDE;
    }
  }
  return true;
}

// Makes the bare name of a default-version definition "S@@V" an indirect
// symbol to it, and the hidden form "S@V" too.
// A bare name this object defined at the same place as "S@@V" (the
// assembler keeps the name a version was given to) is the same definition
// under a second name: it becomes the indirect symbol it would be without
// the definition, and *JOINED says that symbol-hash slots may now name it.
bool add_default_symbol(olib *obj, olib_link_info *info, elf_link_hash_entry *h, const char *name,
                        elf_internal_sym *sym, olib_section *sec, uint64_t value, bool *dynsym, bool *joined) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  const bool collect = bed_flag(bed, elf_bed_flag::collect);
  const bool dynamic = elf_is_dynamic_object(obj);
  if (h->versioned == unversioned || h->versioned == versioned_hidden) return true;
  const char *p = std::strchr(name, '@');
  if (h->versioned == unknown) {
    if (p == nullptr) {
      h->versioned = unversioned;
      return true;
    }
    if (p[1] != '@') {
      h->versioned = versioned_hidden;
      return true;
    }
    h->versioned = versioned;
  } else if (p == nullptr) {
    return true;
  }

  // The bare name.
  size_t len = size_t(p - name);
  auto *shortname = static_cast<char *>(olib_hash_allocate(&info->hash->table, unsigned(len + 1)));
  if (shortname == nullptr) return false;
  std::memcpy(shortname, name, len);
  shortname[len] = '\0';

  olib_section *tmp_sec = sec;
  uint64_t tmp_value = value;
  elf_link_hash_entry *hi = nullptr;
  olib *oldobj = nullptr;
  bool skip = false, override = false, type_change_ok = false, size_change_ok = false, matched = true;
  if (!_olib_elf_merge_symbol(obj, info, shortname, sym, &tmp_sec, &tmp_value, &hi, &oldobj, nullptr, nullptr,
                              &skip, &override, &type_change_ok, &size_change_ok, &matched))
    return false;
  if (skip) goto nondefault;

  if (hi->def_regular && info->version_info != nullptr && hi->verinfo.vertree == nullptr) {
    bool hide = false;
    hi->verinfo.vertree = olib_find_version_for_sym(info->version_info, shortname, &hide);
    if (hide) {
      elf_bed_hide_symbol(bed)(info, hi, true);
      goto nondefault;
    }
  }
  if (hi->verinfo.vertree != nullptr && hi->def_regular) {
    const char *ver = p + 2;
    if (std::strcmp(hi->verinfo.vertree->name, ver) != 0) goto nondefault;
  }

  if (!override && !dynamic && hi != h &&
      (hi->root.type == olib_link_hash_defined || hi->root.type == olib_link_hash_defweak) &&
      hi->root.u.def.section == sec && hi->root.u.def.value == value) {
    if (olib_link_relocatable(info)) goto nondefault;
    hi->root.type = olib_link_hash_indirect;
    hi->root.u.i.link = &h->root;
    *joined = true;
  } else if (!override) {
    if (olib_link_relocatable(info)) goto nondefault;
    olib_link_hash_entry *entry = &hi->root;
    if (!_olib_generic_link_add_one_symbol(info, obj, shortname, SYM_INDIRECT, olib_ind_section_ptr, 0, name,
                                           false, collect, &entry))
      return false;
    hi = reinterpret_cast<elf_link_hash_entry *>(entry);
  } else {
    hi = elf_follow_link(hi);
    h->root.type = olib_link_hash_indirect;
    h->root.u.i.link = &hi->root;
    if (h->def_dynamic) {
      h->def_dynamic = 0;
      hi->ref_dynamic = 1;
      if ((hi->ref_regular || hi->def_regular) && hi->dynindx == -1 &&
          !olib_elf_link_record_dynamic_symbol(info, hi))
        return false;
    }
    goto nondefault;
  }

  while (hi->root.type == olib_link_hash_warning) hi = reinterpret_cast<elf_link_hash_entry *>(hi->root.u.i.link);
  if (hi->root.type == olib_link_hash_indirect) {
    auto *ht = reinterpret_cast<elf_link_hash_entry *>(hi->root.u.i.link);
    elf_bed_copy_indirect(bed)(info, ht, hi);
    ht->ref_dynamic_nonweak |= hi->ref_dynamic_nonweak;
    hi->dynamic_def |= ht->dynamic_def;
    if (!*dynsym) {
      if (!dynamic) {
        if (!olib_link_executable(info) || hi->def_dynamic || hi->ref_dynamic) *dynsym = true;
      } else if (hi->ref_regular) {
        *dynsym = true;
      }
    }
  }

nondefault:
  // The hidden-version alias "S@V" of "S@@V".
  {
    size_t full = std::strlen(name);
    auto *alias = static_cast<char *>(olib_hash_allocate(&info->hash->table, unsigned(full)));
    if (alias == nullptr) return false;
    std::memcpy(alias, name, len + 1);
    std::memcpy(alias + len + 1, p + 2, full - len - 1);
    alias[full - 1] = '\0';
    tmp_sec = sec;
    tmp_value = value;
    elf_link_hash_entry *ha = nullptr;
    oldobj = nullptr;
    skip = override = type_change_ok = size_change_ok = false;
    matched = true;
    if (!_olib_elf_merge_symbol(obj, info, alias, sym, &tmp_sec, &tmp_value, &ha, &oldobj, nullptr, nullptr,
                                &skip, &override, &type_change_ok, &size_change_ok, &matched))
      return false;
    if (skip) return true;
    if (override) {
      if (ha->root.type != olib_link_hash_defined && ha->root.type != olib_link_hash_defweak)
        _olib_error_handler("%pB: unexpected redefinition of indirect versioned symbol `%s'", obj, alias);
      return true;
    }
    olib_link_hash_entry *entry = &ha->root;
    if (!_olib_generic_link_add_one_symbol(info, obj, alias, SYM_INDIRECT, olib_ind_section_ptr, 0, name, false,
                                           collect, &entry))
      return false;
    ha = reinterpret_cast<elf_link_hash_entry *>(entry);
    if (ha->root.type == olib_link_hash_indirect) {
      elf_bed_copy_indirect(bed)(info, h, ha);
      h->ref_dynamic_nonweak |= ha->ref_dynamic_nonweak;
      ha->dynamic_def |= h->dynamic_def;
      if (!*dynsym) {
        if (!dynamic) {
          if (!olib_link_executable(info) || ha->ref_dynamic) *dynsym = true;
        } else if (ha->ref_regular) {
          *dynsym = true;
        }
      }
    }
  }
  return true;
}

// Stabs sections ".stab" and ".stab.N..." of a regular object are prepared
// for the merged string table and the removal of repeated header files; one
// running string offset serves all of the object's stabs sections.
bool link_object_stabs(olib *obj, olib_link_info *info) {
  if (info->traditional_format || !is_elf_hash_table(info->hash) || info->strip == strip_all ||
      info->strip == strip_debugger)
    return true;
  olib_section *stabstr = olib_get_section_by_name(obj, ".stabstr");
  if (stabstr == nullptr) return true;
  uint64_t string_offset = 0;
  for (olib_section *s = obj->sections; s != nullptr; s = s->next) {
    const char *name = s->name;
    if (std::strncmp(name, ".stab", 5) != 0 ||
        (name[5] != '\0' && (name[5] != '.' || name[6] < '0' || name[6] > '9')))
      continue;
    if ((s->flags & SEC_MERGE) != 0 || discarded_section(s)) continue;
    elf_section_data *esd = elf_section_data_of(s);
    if (!_olib_link_section_stabs(obj, &elf_hash_table(info)->stab_info, s, stabstr, &esd->sec_info,
                                  &string_offset))
      return false;
    if (esd->sec_info != nullptr) s->info_type = SEC_INFO_TYPE_STABS;
  }
  return true;
}

// The entries that the relocations of OBJ's sections refer to by a global
// symbol index get the non-IR-regular-reference bit.
bool mark_relocation_references(olib *obj, olib_link_info *info, uint64_t extsymoff, uint64_t extsymcount) {
  const unsigned shift = get_elf_backend_data(obj)->s->arch_size == 64 ? 32 : 8;
  elf_link_hash_entry **hashes = elf_tdata(obj)->sym_hashes;
  const bool strip_debugging = info->strip == strip_all || info->strip == strip_debugger;
  for (olib_section *s = obj->sections; s != nullptr; s = s->next) {
    if ((s->flags & SEC_RELOC) == 0 || s->reloc_count == 0 || (s->flags & SEC_EXCLUDE) != 0 ||
        ((s->flags & SEC_DEBUGGING) != 0 && strip_debugging))
      continue;
    elf_internal_rela *relocs = _olib_elf_link_read_relocs(obj, s, nullptr, nullptr, info->keep_memory);
    if (relocs == nullptr) return false;
    for (const elf_internal_rela *rel = relocs; rel < relocs + s->reloc_count; ++rel) {
      const uint64_t symndx = rel->r_info >> shift;
      if (symndx < extsymoff || symndx - extsymoff >= extsymcount) continue;
      if (elf_link_hash_entry *h = hashes[symndx - extsymoff]) h->root.non_ir_ref_regular = 1;
    }
    if (elf_section_data_of(s)->relocs != relocs) std::free(relocs);
  }
  return true;
}

// Trailing zero bits of a value; 0 counts as unlimited.
unsigned value_alignment(uint64_t v) { return v == 0 ? 64u : unsigned(__builtin_ctzll(v)); }

bool elf_link_add_object_symbols(olib *obj, olib_link_info *info) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  const bool dynamic = elf_is_dynamic_object(obj);
  const bool elf_table = is_elf_hash_table(info->hash);
  elf_link_hash_table *htab = elf_hash_table(info);
  const bool collect = bed_flag(bed, elf_bed_flag::collect);

  // 1.
  if (dynamic) {
    if (olib_link_relocatable(info)) {
      olib_set_error(olib_error_invalid_operation);
      return false;
    }
    if (!elf_table || info->output->target != obj->target) {
      olib_set_error(olib_error_wrong_format);
      return false;
    }
  }

  // A second relocation section for one section is read for copying only:
  // a link would apply the first set and lose the second.
  if (!dynamic) {
    for (olib_section *s = obj->sections; s != nullptr; s = s->next) {
      const elf_internal_shdr &hdr = elf_section_data_of(s)->this_hdr;
      if (hdr.sh_type != SHT_SECONDARY_RELOC) continue;
      olib_section *target = olib_section_from_elf_index(obj, hdr.sh_info);
      _olib_error_handler("%pB: section `%s' is a second relocation section for `%s', which a link cannot apply",
                          obj, s->name, target != nullptr ? target->name : "");
      olib_set_error(olib_error_bad_value);
      return false;
    }
  }

  // 2.
  if (info->warn_alternate_machine) {
    int machine = elf_elfheader(obj)->e_machine;
    if (machine != bed->elf_machine_code &&
        ((bed->elf_machine_alt1 != 0 && machine == bed->elf_machine_alt1) ||
         (bed->elf_machine_alt2 != 0 && machine == bed->elf_machine_alt2)))
      _olib_error_handler("alternate ELF machine code found (%d) in %pB, expecting %d", machine, obj,
                          bed->elf_machine_code);
  }

  // 3.
  if (!add_warning_sections(obj, info, dynamic)) return false;

  // 4. A just-symbols input only lends its symbol values.
  const bool just_syms = obj->sections != nullptr && elf_just_syms(obj->sections);
  if (just_syms && dynamic) {
    // The linker never marks a shared object so: this is an inconsistency
    // of the caller, which ends the link.
    if (elf_table) OLIB_FAIL();
    return false;
  }
  // 5.
  bool needed = true;
  if (!dynamic && !just_syms && elf_table && info->output->target == obj->target && !htab->dynamic_sections_created &&
      (olib_link_pic(info) || (!olib_link_relocatable(info) && info->no_interpreter &&
                               (info->export_dynamic || info->dynamic)))) {
    if (!_olib_elf_link_create_dynamic_sections(obj, info)) return false;
  }
  // 6. What the library's .dynamic says; each library is added once.
  if (dynamic) {
    int status = elf_add_shared_object_prologue(obj, info, &needed);
    if (status < 0) return false;
    if (status > 0) return true;
  }

  // 7. The global symbols; a shared object is read through its dynamic
  // symbol table.
  elf_internal_shdr *hdr = dynamic && elf_tdata(obj)->dynsymtab_section != 0
                               ? &elf_tdata(obj)->dynamic_headers->dynsymtab_hdr
                               : &elf_tdata(obj)->symtab_hdr;
  if (!elf_section_in_file(obj, hdr)) return false;
  const unsigned sym_size = bed->s->sym_size;
  const uint64_t symcount = sym_size != 0 ? hdr->sh_size / sym_size : 0;
  const bool bad_symtab = elf_tdata(obj)->bad_symtab;
  uint64_t extsymoff = bad_symtab ? 0 : hdr->sh_info;
  if (extsymoff > symcount) {
    _olib_error_handler("%pB: symbol table info %lu exceeds its %lu entries", obj, (unsigned long)extsymoff,
                        (unsigned long)symcount);
    olib_set_error(olib_error_bad_value);
    return false;
  }
  const uint64_t extsymcount = symcount - extsymoff;
  std::unique_ptr<elf_internal_sym, free_deleter> isymbuf;
  if (extsymcount != 0) {
    isymbuf.reset(olib_elf_get_elf_syms(obj, hdr, extsymcount, extsymoff, nullptr, nullptr, nullptr));
    if (isymbuf == nullptr) return false;
    if (elf_tdata(obj)->sym_hashes == nullptr) {
      auto *hashes =
          static_cast<elf_link_hash_entry **>(olib_zalloc(obj, extsymcount * sizeof(elf_link_hash_entry *)));
      if (hashes == nullptr) return false;
      elf_tdata(obj)->sym_hashes = hashes;
    }
  }

  // 8. Versions of a shared object.
  std::unique_ptr<uint8_t[]> versyms;
  const elf_obj_data *tdata = elf_tdata(obj);
  if (dynamic) {
    if (!_olib_elf_slurp_version_tables(obj, info->default_imported_symver)) return false;
    if (tdata->dynversym_section != 0) {
      const elf_internal_shdr *vh = &tdata->dynamic_headers->dynversym_hdr;
      if (!elf_section_in_file(obj, vh) || olib_seek(obj, int64_t(vh->sh_offset), SEEK_SET) != 0) return false;
      versyms.reset(new (std::nothrow) uint8_t[vh->sh_size + 1]);
      if (versyms == nullptr) {
        olib_set_error(olib_error_no_memory);
        return false;
      }
      if (olib_bread(versyms.get(), int64_t(vh->sh_size), obj) != int64_t(vh->sh_size)) return false;
    }
  }
  const uint64_t versym_count = versyms != nullptr ? tdata->dynamic_headers->dynversym_hdr.sh_size / 2 : 0;
  std::vector<elf_link_hash_entry *> weaks;
  bool bare_names_joined = false;

  // 9. An as-needed library may prove unneeded: keep what to undo.
  struct snapshot_deleter {
    void operator()(elf_as_needed_snapshot *p) const { elf_as_needed_free(p); }
  };
  std::unique_ptr<elf_as_needed_snapshot, snapshot_deleter> snapshot;
  if (dynamic && (tdata->dyn_lib_class & DYN_AS_NEEDED) != 0) {
    snapshot.reset(elf_as_needed_save(obj, info));
    if (snapshot == nullptr) return false;
  }

  // 10.
  if (!olib_link_relocatable(info) && obj->lto_slim_object)
    _olib_error_handler("%pB: plugin needed to handle lto object", obj);

  std::vector<elf_link_hash_entry *> nondeflt_vers;
  elf_link_hash_entry **sym_hash = elf_tdata(obj)->sym_hashes;
  elf_internal_sym *isymend = isymbuf.get() + extsymcount;
  // The lookups of the names a few symbols ahead are asked for early: each
  // is otherwise a cache miss in a large table.
  // Only names already readable are used: a bad one is reported in its
  // symbol's own turn.
  constexpr ptrdiff_t lookahead = 4;
  const elf_internal_shdr *names =
      elf_table && elf_tdata(obj)->elf_sect_ptr != nullptr && hdr->sh_link < elf_numsections(obj)
          ? elf_elfsections(obj)[hdr->sh_link]
          : nullptr;
  // The symbol ahead is named by its index: a pointer past the end of the
  // symbols would not be a valid pointer.
  auto prefetch_name = [&](ptrdiff_t index) {
    if (index >= isymend - isymbuf.get()) return;
    const elf_internal_sym *ahead = isymbuf.get() + index;
    if (names != nullptr && names->contents != nullptr && st_bind(ahead->st_info) != STB_LOCAL &&
        ahead->st_name != 0 && ahead->st_name < names->sh_size && names->contents[names->sh_size - 1] == 0)
      olib_hash_prefetch(&info->hash->table, reinterpret_cast<const char *>(names->contents) + ahead->st_name);
  };
  // The names stay where they are while the symbols are added, so their
  // lookups may take the hashes the prefetches worked out.
  struct reuse_guard {
    olib_hash_table *table;
    ~reuse_guard() {
      if (table != nullptr) olib_hash_reuse_prefetched(table, false);
    }
  } reuse{names != nullptr ? &info->hash->table : nullptr};
  if (reuse.table != nullptr) olib_hash_reuse_prefetched(reuse.table, true);
  for (ptrdiff_t i = 0; i < lookahead; i++) prefetch_name(i);
  for (elf_internal_sym *isym = isymbuf.get(); isym < isymend; ++isym, ++sym_hash) {
    prefetch_name(isym - isymbuf.get() + lookahead);
    uint32_t flags = 0;
    uint64_t value = isym->st_value;
    bool common = elf_bed_common_definition(bed)(isym);
    if (common && info->inhibit_common_definition) {
      isym->st_shndx = SHN_UNDEF;
      common = false;
    }
    const unsigned bind = st_bind(isym->st_info);
    const uint64_t symindex = uint64_t(isym - isymbuf.get()) + extsymoff;
    unsigned versym = 0;
    if (versyms != nullptr) {
      if (symindex >= versym_count) {
        _olib_error_handler("%pB: not enough version information", obj);
        olib_set_error(olib_error_bad_value);
        return false;
      }
      versym = unsigned(obj->target->get_16(versyms.get() + 2 * symindex));
    } else if (dynamic && info->default_imported_symver) {
      versym = tdata->cverdefs;
    }
    if (bind == STB_LOCAL) {
      if (bad_symtab) continue;
      _olib_error_handler("%pB: %s local symbol at index %lu (>= sh_info of %lu)", obj,
                          olib_elf_string_from_elf_section(obj, elf_elfheader(obj)->e_shstrndx, hdr->sh_name),
                          (unsigned long)symindex, (unsigned long)extsymoff);
      if (dynamic) continue;
      olib_set_error(olib_error_bad_value);
      return false;
    }
    if (bind == STB_GLOBAL) {
      if (isym->st_shndx != SHN_UNDEF && !common) flags = SYM_GLOBAL;
    } else if (bind == STB_WEAK) {
      // A weak common still asks for storage.  Entered weak it would be a
      // weak definition in the common section, which no pass allocates:
      // its references would take its size for an address.  A final link
      // enters it as a common (a definition elsewhere still wins, as over
      // any common); a relocatable link passes it on weak and common.
      if (!common || olib_link_relocatable(info)) flags = SYM_WEAK;
    } else if (bind == STB_GNU_UNIQUE) {
      flags = SYM_GNU_UNIQUE;
    }

    olib_section *sec = nullptr;
    bool discarded = false;
    if (isym->st_shndx == SHN_UNDEF) {
      sec = olib_und_section_ptr;
    } else if (isym->st_shndx == SHN_ABS) {
      sec = olib_abs_section_ptr;
    } else if (common) {
      sec = olib_com_section_ptr;
      value = isym->st_size;
    } else {
      sec = olib_section_from_elf_index(obj, isym->st_shndx);
      if (sec == nullptr) {
        sec = olib_abs_section_ptr;
      } else if (discarded_section(sec)) {
        sec = olib_und_section_ptr;
        isym->st_shndx = SHN_UNDEF;
        discarded = true;
      } else if ((obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)) != 0) {
        value -= sec->vma;
      }
    }

    const char *name = olib_elf_string_from_elf_section(obj, hdr->sh_link, unsigned(isym->st_name));
    if (name == nullptr || isym->st_name > UINT32_MAX) {
      olib_set_error(olib_error_bad_value);
      return false;
    }

    // A plug-in object's commons stay in a section of its own, left out of
    // the output: the object the plug-in returns brings the real ones.
    // Thread-local commons get their own section in a final link.
    if (common && elf_is_plugin_object(obj)) {
      olib_section *pcomm = olib_get_section_by_name(obj, "COMMON");
      if (pcomm == nullptr) {
        pcomm = olib_make_section_with_flags(obj, "COMMON", SEC_ALLOC | SEC_IS_COMMON | SEC_KEEP | SEC_EXCLUDE);
        if (pcomm == nullptr) return false;
      }
      sec = pcomm;
    } else if (common && st_type(isym->st_info) == STT_TLS && !olib_link_relocatable(info)) {
      olib_section *tcomm = olib_get_section_by_name(obj, ".tcommon");
      if (tcomm == nullptr) {
        tcomm = olib_make_section_with_flags(obj, ".tcommon",
                                             SEC_ALLOC | SEC_THREAD_LOCAL | SEC_IS_COMMON | SEC_LINKER_CREATED);
        if (tcomm == nullptr) return false;
      }
      sec = tcomm;
    } else if (auto hook = elf_hook_as<elf_add_symbol_hook_fn>(bed->elf_add_symbol_hook)) {
      if (!hook(obj, info, isym, &name, &flags, &sec, &value)) return false;
      if (name == nullptr) continue;
    }
    if (sec == nullptr) OLIB_FAIL();

    if (st_type(isym->st_info) == STT_TLS && elf_just_syms(sec)) continue;
    // An indirect function's resolver runs when the output is loaded: a
    // section that is not loaded cannot hold it, and no PLT entry or
    // dynamic symbol of a final link can lead there.
    if (!dynamic && !olib_link_relocatable(info) && st_type(isym->st_info) == STT_GNU_IFUNC &&
        (sec->flags & SEC_ALLOC) == 0 && !olib_is_und_section(sec) && !olib_is_abs_section(sec) &&
        !olib_is_com_section(sec)) {
      _olib_error_handler("%pB: indirect function `%s' is defined in section `%pA', which is not allocated", obj,
                          name, sec);
      olib_set_error(olib_error_bad_value);
      return false;
    }

    bool definition = !olib_is_und_section(sec) && !olib_is_com_section(sec);
    if (dynamic && elf_table) {
      name = elf_shared_symbol_name(obj, info, name, isym, versym, definition);
      if (name == nullptr) return false;
    }
    bool size_change_ok = false;
    bool type_change_ok = bed_flag(bed, elf_bed_flag::type_change_ok);
    bool matched = false;
    unsigned old_alignment = 0;
    olib *oldobj = nullptr;
    bool old_weak = false;

    if (obj->no_export && !olib_is_und_section(sec) && elf_st_visibility(isym->st_other) != STV_INTERNAL_VIS)
      isym->st_other = uint8_t((isym->st_other & ~3u) | STV_HIDDEN_VIS);

    elf_link_hash_entry *h = nullptr;
    bool skip = false, override = false;
    if (elf_table) {
      if (!_olib_elf_merge_symbol(obj, info, name, isym, &sec, &value, &h, &oldobj, &old_weak, &old_alignment,
                                  &skip, &override, &type_change_ok, &size_change_ok, &matched))
        return false;
      // A skipped symbol (a weak definition after a definition, say) adds
      // nothing, but the object's relocations still name it: they bind to
      // the entry that won.
      if (skip) {
        *sym_hash = elf_follow_link(h);
        continue;
      }
      if (override && matched) definition = false;
      const unsigned vernum = versym & 0x7fff;
      if (dynamic && definition && vernum > 1 && tdata->verdef != nullptr && vernum <= tdata->cverdefs)
        elf_follow_link(h)->verinfo.verdef = &static_cast<elf_internal_verdef *>(tdata->verdef)[vernum - 1];
    }

    // 12. The generic state table.
    olib_link_hash_entry *entry = h != nullptr ? &h->root : nullptr;
    if (!_olib_generic_link_add_one_symbol(info, obj, name, flags, sec, value, nullptr, false, collect, &entry))
      return false;
    h = reinterpret_cast<elf_link_hash_entry *>(entry);
    elf_link_hash_entry *hi = h;
    h = elf_follow_link(h);
    *sym_hash = h;
    if (discarded) h->indx = -3;
    if (dynamic && elf_table && definition && bind == STB_WEAK && !elf_bed_is_function_type(bed, st_type(isym->st_info)) &&
        !h->is_weakalias && h->u.alias == nullptr)
      weaks.push_back(h);

    // 14. Alignment of commons.
    if ((common || olib_is_com_section(sec)) && h->root.type == olib_link_hash_common) {
      unsigned align = common ? unsigned(olib_log2(isym->st_value)) : sec->alignment_power;
      // The bound of a section's alignment (olib_max_alignment_power): the
      // common is allocated in a section that takes its alignment.
      if (align > olib_max_alignment_power) {
        _olib_error_handler("%pB: alignment of common symbol `%s' is too large", obj, name);
        olib_set_error(olib_error_bad_value);
        return false;
      }
      h->root.u.c.p->alignment_power = align > old_alignment ? align : old_alignment;
    }

    if (!elf_table || elf_is_plugin_object(obj)) continue;

    // 15. The ELF state of the entry.
    bool dynsym = false;
    if (dynamic) {
      if (!definition) {
        h->ref_dynamic = 1;
        hi->ref_dynamic = 1;
      } else {
        h->def_dynamic = 1;
        hi->def_dynamic = 1;
      }
      if ((hi == h || !hi->forced_local) &&
          (h->def_regular || h->ref_regular || (h->is_weakalias && h->u.alias != nullptr && h->u.alias->dynindx != -1)))
        dynsym = true;
    } else {
      if (!definition) {
        h->ref_regular = 1;
        if (bind != STB_WEAK) h->ref_regular_nonweak = 1;
      } else {
        h->def_regular = 1;
        if (h->def_dynamic) {
          h->def_dynamic = 0;
          h->ref_dynamic = 1;
        }
      }
      if ((hi == h || !hi->forced_local) && (olib_link_dll(info) || h->def_dynamic || h->ref_dynamic))
        dynsym = true;
    }

    if ((definition || (!override && h->root.type == olib_link_hash_common)) &&
        !(hi != h && hi->versioned == versioned_hidden)) {
      if (!add_default_symbol(obj, info, h, name, isym, sec, value, &dynsym, &bare_names_joined)) return false;
    }

    // Alignment of a common merged with a definition.
    if ((old_alignment != 0 || common) && h->root.type != olib_link_hash_common &&
        (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak)) {
      olib_section *hsec = h->root.u.def.section;
      unsigned symbol_align = value_alignment(h->root.u.def.value);
      unsigned normal_align = symbol_align;
      if (hsec->owner != nullptr && !elf_is_dynamic_object(hsec->owner) && !elf_is_plugin_object(hsec->owner))
        normal_align = hsec->alignment_power < symbol_align ? hsec->alignment_power : symbol_align;
      unsigned common_align;
      olib *common_obj, *normal_obj;
      if (old_alignment != 0) {
        common_align = old_alignment;
        common_obj = oldobj;
        normal_obj = obj;
      } else {
        common_align = unsigned(olib_log2(isym->st_value));
        common_obj = obj;
        normal_obj = oldobj;
      }
      if (normal_align < common_align && normal_align < 64) {
        if (normal_obj == nullptr)
          _olib_error_handler(
              "warning: alignment %u of common symbol `%s' in %pB is greater than the alignment (%u) of its "
              "section %pA",
              1u << common_align, name, common_obj, 1u << normal_align, hsec);
        else
          _olib_error_handler("warning: alignment %u of symbol `%s' in %pB is smaller than %u in %pB",
                              1u << normal_align, name, normal_obj, 1u << common_align, common_obj);
      }
    }

    // Size.
    if (isym->st_size != 0 && !olib_is_und_section(sec) && (definition || h->size == 0)) {
      if (h->size != 0 && h->size != isym->st_size && !size_change_ok)
        _olib_error_handler("warning: size of symbol `%s' changed from %lu in %pB to %lu in %pB", name,
                            (unsigned long)h->size, oldobj, (unsigned long)isym->st_size, obj);
      h->size = isym->st_size;
    }
    if (h->root.type == olib_link_hash_common) h->size = h->root.u.c.size;

    // Type.
    // An indirect function is one only where its resolver is: to a shared
    // object's users, and for a definition in a section the link discards,
    // it is a function.
    unsigned type = st_type(isym->st_info);
    if ((dynamic || discarded) && type == STT_GNU_IFUNC) type = STT_FUNC;
    if (type != STT_NOTYPE && ((definition && bind != STB_WEAK) ||
                               (old_weak && h->root.type == olib_link_hash_common) || h->type == STT_NOTYPE)) {
      if (h->type != type) {
        if (h->type != STT_NOTYPE && !type_change_ok)
          _olib_error_handler("warning: type of symbol `%s' changed from %d to %d in %pB", name, h->type, type,
                              obj);
        h->type = uint8_t(type);
      }
    }

    elf_merge_st_other(obj, h, isym, sec, definition, dynamic);

    if (definition && (sec->flags & SEC_DEBUGGING) != 0 && !olib_link_relocatable(info)) dynsym = false;
    if (definition) {
      h->target_internal = isym->st_target_internal;
      h->unique_global = (flags & SYM_GNU_UNIQUE) != 0;
    }
    if (definition && !dynamic) {
      const char *p = std::strchr(name, '@');
      if (p != nullptr && p[1] != '@') nondeflt_vers.push_back(h);
    }

    if (dynsym && h->dynindx == -1) {
      if (!olib_elf_link_record_dynamic_symbol(info, h)) return false;
      // A library's object under several names: a copy of it in the output
      // must serve the library's accesses through every name (a hidden
      // version's only where it is the name copied).
      if (h->u.alias != nullptr && !h->def_regular)
        for (elf_link_hash_entry *p = h->u.alias; p != h; p = p->u.alias)
          if (p->dynindx == -1 && p->versioned != versioned_hidden &&
              !olib_elf_link_record_dynamic_symbol(info, p))
            return false;
    } else if (h->dynindx != -1) {
      unsigned vis = elf_st_visibility(h->other);
      if (vis == STV_INTERNAL_VIS || vis == STV_HIDDEN_VIS) elf_bed_hide_symbol(bed)(info, h, true);
    }

    // Whether the library is needed: one of its definitions satisfies a
    // regular reference (or, for an as-needed library, a reference from
    // another library that does not already name it).
    if (dynamic && !needed && matched && definition) {
      const bool by_regular = h->dynindx != -1 && h->ref_regular_nonweak &&
                              (oldobj == nullptr || !elf_is_plugin_object(oldobj));
      const bool by_library = h->ref_dynamic_nonweak && (tdata->dyn_lib_class & DYN_AS_NEEDED) != 0 &&
                              !elf_on_needed_list(tdata->dt_name, htab->needed, nullptr);
      if (by_regular || by_library) {
        info->callbacks->minfo("%!", tdata->dt_name, oldobj, name);
        if (oldobj != nullptr && (tdata->dyn_lib_class & DYN_NO_NEEDED) != 0) {
          _olib_error_handler("%pB: undefined reference to symbol '%s'", oldobj, name);
          olib_set_error(olib_error_missing_dso);
          return false;
        }
        elf_tdata(obj)->dyn_lib_class &= ~unsigned(DYN_AS_NEEDED);
        needed = true;
        if (!_olib_elf_link_create_dynamic_sections(obj, info)) return false;
      }
    }
  }

  // Relocations naming a bare name that joined its versioned definition
  // bind to that definition.
  if (bare_names_joined)
    for (uint64_t i = 0; i < extsymcount; ++i)
      if (tdata->sym_hashes[i] != nullptr && tdata->sym_hashes[i]->root.type == olib_link_hash_indirect)
        tdata->sym_hashes[i] = elf_follow_link(tdata->sym_hashes[i]);

  // 12. With a compiler plug-in, a symbol that a regular object's
  // relocations use is referenced from outside the plug-in's code.
  if (info->plugin_active && !olib_link_relocatable(info) && !elf_is_plugin_object(obj) && !just_syms &&
      extsymcount != 0 && !mark_relocation_references(obj, info, extsymoff, extsymcount))
    return false;

  // 14. An as-needed library none of whose definitions is used leaves no
  // trace in the table; 15. one that proved needed keeps its symbols.
  if (snapshot != nullptr) {
    if ((elf_tdata(obj)->dyn_lib_class & DYN_AS_NEEDED) != 0)
      return elf_as_needed_undo(obj, info, snapshot.release(), extsymcount);
    if (!elf_as_needed_keep(obj, info, snapshot.release())) return false;
  }

  // 17. The names a library defines at one place are one object: a weak
  // or second strong name takes the strong definition there as its alias,
  // so that a copy relocation moves the object once, under every name.
  if (dynamic && elf_table && !elf_link_set_aliases(obj, info, extsymcount, weaks)) return false;

  // 16. "S@V" defined where "S" is: "S" is an alias of the versioned name.
  if (!olib_link_relocatable(info)) {
    for (elf_link_hash_entry *h : nondeflt_vers) {
      if (h->root.type != olib_link_hash_defined && h->root.type != olib_link_hash_defweak) continue;
      const char *name = h->root.root.string;
      const char *at = std::strchr(name, '@');
      std::string bare(name, size_t(at - name));
      elf_link_hash_entry *hb = elf_link_hash_lookup(htab, bare.c_str(), false, false, false);
      if (hb == nullptr || hb == h) continue;
      if ((hb->root.type != olib_link_hash_defined && hb->root.type != olib_link_hash_defweak) ||
          hb->type != h->type || hb->root.u.def.value != h->root.u.def.value ||
          hb->root.u.def.section != h->root.u.def.section)
        continue;
      // A bare name the version script gives a version of its own is an
      // export in its own right (a new default beside the old version),
      // not the assembler's leftover of the versioned one.
      if (info->version_info != nullptr) {
        bool hide = false;
        const olib_elf_version_tree *node = olib_find_version_for_sym(info->version_info, bare.c_str(), &hide);
        if (node != nullptr && !hide && std::strcmp(node->name, at + 1) != 0) continue;
      }
      elf_bed_hide_symbol(bed)(info, hb, true);
      hb->root.type = olib_link_hash_indirect;
      hb->root.u.i.link = &h->root;
      elf_bed_copy_indirect(bed)(info, h, hb);
      elf_link_hash_entry **hashes = elf_tdata(obj)->sym_hashes;
      for (uint64_t i = 0; i < extsymcount; ++i)
        if (hashes[i] == hb) {
          hashes[i] = h;
          break;
        }
    }
  }

  // 18.
  if (auto hook = elf_hook_as<elf_check_directives_fn>(bed->check_directives))
    if (!hook(obj, info)) return false;
  // 19. The object's stabs join the link's shared string table.
  if (!dynamic && !link_object_stabs(obj, info)) return false;
  // 20.
  if (dynamic && !elf_add_shared_object_epilogue(obj, info, needed)) return false;
  return true;
}

}  // namespace

bool olib_elf_link_add_symbols(olib *obj, olib_link_info *info) {
  switch (obj->format) {
    case olib_object:
      return elf_link_add_object_symbols(obj, info);
    case olib_archive:
      return elf_link_add_archive_symbols(obj, info);
    default:
      olib_set_error(olib_error_wrong_format);
      return false;
  }
}

bool _olib_elf_notice_as_needed(olib *obj, olib_link_info *info, int action) {
  return info->callbacks->notice(info, nullptr, nullptr, obj, nullptr, uint64_t(action), 0);
}

// Per-library records the emulations read and set.
void olib_elf_set_dt_needed_name(olib *obj, const char *name) {
  if (obj->target->flavour == olib_target_elf_flavour && obj->format == olib_object) elf_tdata(obj)->dt_name = name;
}
const char *olib_elf_get_dt_soname(olib *obj) {
  if (obj->target->flavour == olib_target_elf_flavour && obj->format == olib_object) return elf_tdata(obj)->dt_name;
  return nullptr;
}
int olib_elf_get_dyn_lib_class(olib *obj) {
  if (obj->target->flavour == olib_target_elf_flavour && obj->format == olib_object)
    return int(elf_tdata(obj)->dyn_lib_class);
  return 0;
}
void olib_elf_set_dyn_lib_class(olib *obj, int lib_class) {
  if (obj->target->flavour == olib_target_elf_flavour && obj->format == olib_object)
    elf_tdata(obj)->dyn_lib_class = unsigned(lib_class) & 0xf;
}
olib_link_needed_list *olib_elf_get_needed_list(olib *, olib_link_info *info) {
  return is_elf_hash_table(info->hash) ? elf_hash_table(info)->needed : nullptr;
}
olib_link_needed_list *olib_elf_get_runpath_list(olib *, olib_link_info *info) {
  return is_elf_hash_table(info->hash) ? elf_hash_table(info)->runpath : nullptr;
}
