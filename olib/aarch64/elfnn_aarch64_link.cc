// The AArch64 link hash table and the work done before addresses are known:
// the relocation scan counts, per symbol, the GOT entries of each kind, the
// PLT references and the dynamic relocations its relocations will need
// (after TLS relaxation, so that only what the relaxed code uses is
// reserved); the sizing turns those counts into offsets in .got, .got.plt
// and .plt and into the sizes of the dynamic relocation sections.
//
// Local indirect-function symbols have no hash entry of their own; they get
// one from a private table keyed by (input, symbol index), so that they can
// have PLT and GOT entries like global ones.
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "olib/aarch64/elf_aarch64_link.h"
#include "olib/aarch64/elfnn_aarch64_stubs.h"
#include "support/objalloc.h"

using namespace elfc;

namespace {

using code = olib_reloc_code;
#define C(x) OLIB_RELOC_AARCH64_##x

using rare_map = std::unordered_map<const elf_link_hash_entry *, elf_aarch64_link_hash_rare>;

unsigned local_symbol_count(olib *input) { return elf_tdata(input)->symtab_hdr.sh_info; }

uint64_t symbol_count(olib *input) {
  const elf_internal_shdr &hdr = elf_tdata(input)->symtab_hdr;
  return hdr.sh_entsize == 0 ? 0 : hdr.sh_size / hdr.sh_entsize;
}

bool is_undefweak(const elf_link_hash_entry *h) { return h && h->root.type == olib_link_hash_undefweak; }

bool allocate_locals(olib *input) {
  elf_aarch64_local_symbol *&locals = elf_aarch64_locals(input);
  if (locals) return true;
  unsigned n = local_symbol_count(input);
  locals = static_cast<elf_aarch64_local_symbol *>(olib_zalloc(input, uint64_t(n) * sizeof *locals + 1));
  return locals != nullptr;
}

// The GOT kinds of two accesses to one symbol, merged: initial exec wins
// over general dynamic and descriptors.
unsigned merge_got_type(unsigned old_type, unsigned new_type) {
  if ((old_type & (GOT_TLS_GD | GOT_TLSDESC_GD)) && (new_type & (GOT_TLS_GD | GOT_TLSDESC_GD)))
    new_type |= old_type;
  if (old_type != GOT_UNKNOWN && old_type != GOT_NORMAL && new_type != GOT_NORMAL) new_type |= old_type;
  if ((new_type & GOT_TLS_IE) && (new_type & (GOT_TLS_GD | GOT_TLSDESC_GD)))
    new_type &= ~(GOT_TLS_GD | GOT_TLSDESC_GD);
  return new_type;
}

}  // namespace

elf_aarch64_link_hash_rare *elf_aarch64_rare(const elf_aarch64_link_hash_table *htab, const elf_link_hash_entry *h) {
  auto *map = static_cast<rare_map *>(htab->rare_entries);
  if (map == nullptr) return nullptr;
  const auto found = map->find(h);
  return found == map->end() ? nullptr : &found->second;
}

elf_aarch64_link_hash_rare *elf_aarch64_rare_make(elf_aarch64_link_hash_table *htab, const elf_link_hash_entry *h) {
  try {
    if (htab->rare_entries == nullptr) htab->rare_entries = new rare_map;
    return &(*static_cast<rare_map *>(htab->rare_entries))[h];
  } catch (const std::bad_alloc &) {
    olib_set_error(olib_error_no_memory);
    return nullptr;
  }
}

elf_aarch64_local_symbol *&elf_aarch64_locals(olib *input) {
  return static_cast<elf_aarch64_obj_data *>(input->private_data)->locals;
}

elf_aarch64_local_symbol *elf_aarch64_local_got(olib *input, uint64_t r_symndx, int64_t addend, bool create) {
  elf_aarch64_local_symbol *locals = elf_aarch64_locals(input);
  if (locals == nullptr || r_symndx >= local_symbol_count(input)) return nullptr;
  elf_aarch64_local_symbol *first = &locals[r_symndx];
  for (elf_aarch64_local_symbol *p = first; p != nullptr; p = p->next_addend)
    if (p->got_addend == addend) return p;
  if (!create) return nullptr;
  if (first->got_refcount == 0 && first->got_type == GOT_UNKNOWN) {
    first->got_addend = addend;
    return first;
  }
  auto *more = static_cast<elf_aarch64_local_symbol *>(olib_zalloc(input, sizeof(elf_aarch64_local_symbol)));
  if (more == nullptr) return nullptr;
  more->got_addend = addend;
  more->next_addend = first->next_addend;
  first->next_addend = more;
  return more;
}

// ---------------------------------------------------------------------------
// The link hash table.

olib_hash_entry *elf64_aarch64_link_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table,
                                                 const char *string) {
  if (entry == nullptr) {
    entry = static_cast<olib_hash_entry *>(olib_hash_allocate(table, sizeof(elf_aarch64_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _olib_elf_link_hash_newfunc(entry, table, string);
  if (entry) {
    auto *e = reinterpret_cast<elf_aarch64_link_hash_entry *>(entry);
    e->root.got_type = GOT_UNKNOWN;
  }
  return entry;
}

hashval_t elf64_aarch64_local_htab_hash(const void *ptr) {
  auto *h = static_cast<const elf_link_hash_entry *>(ptr);
  uint32_t id = uint32_t(h->indx);
  return (((id & 0xff) << 24) | ((id & 0xff00) << 8)) ^ (id >> 16) ^ uint32_t(h->dynstr_index);
}

int elf64_aarch64_local_htab_eq(const void *p1, const void *p2) {
  auto *a = static_cast<const elf_link_hash_entry *>(p1);
  auto *b = static_cast<const elf_link_hash_entry *>(p2);
  return a->indx == b->indx && a->dynstr_index == b->dynstr_index;
}

elf_link_hash_entry *elf64_aarch64_get_local_sym_hash(elf_aarch64_link_hash_table *table, olib *input,
                                                      const elf_internal_rela *rel, bool create) {
  if (!input->sections) return nullptr;
  elf_aarch64_link_hash_entry key{};
  key.root.indx = input->sections->id;
  key.root.dynstr_index = elf_aarch64_r_sym(table->ilp32, rel->r_info);
  hashval_t h = elf64_aarch64_local_htab_hash(&key);
  void **slot = htab_find_slot_with_hash(table->loc_hash_table, &key, h, create ? HTAB_INSERT : HTAB_NO_INSERT);
  if (!slot) return nullptr;
  if (*slot) return static_cast<elf_link_hash_entry *>(*slot);
  auto *ret = static_cast<elf_aarch64_link_hash_entry *>(
      _objalloc_alloc(table->loc_hash_memory, sizeof(elf_aarch64_link_hash_entry)));
  if (!ret) return nullptr;
  std::memset(ret, 0, sizeof *ret);
  ret->root.indx = key.root.indx;
  ret->root.dynstr_index = key.root.dynstr_index;
  ret->root.dynindx = -1;
  *slot = ret;
  return &ret->root;
}

void elf64_aarch64_link_hash_table_free(olib *obj) {
  auto *ret = reinterpret_cast<elf_aarch64_link_hash_table *>(obj->link_hash);
  if (ret->loc_hash_table) htab_delete(ret->loc_hash_table);
  if (ret->loc_hash_memory) objalloc_free(ret->loc_hash_memory);
  olib_hash_table_free(&ret->stub_hash_table);
  elf64_aarch64_free_erratum_sites(ret);
  delete static_cast<rare_map *>(ret->rare_entries);
  ret->rare_entries = nullptr;
  elf64_aarch64_free_section_lists(ret);
  elf64_aarch64_free_stub_groups(ret);
  _olib_elf_link_hash_table_free(obj);
}

olib_link_hash_table *elf64_aarch64_link_hash_table_create(olib *obj) {
  auto *ret = static_cast<elf_aarch64_link_hash_table *>(olib_zmalloc(sizeof(elf_aarch64_link_hash_table)));
  if (!ret) return nullptr;
  if (!_olib_elf_link_hash_table_init(&ret->root, obj, elf64_aarch64_link_hash_newfunc,
                                      sizeof(elf_aarch64_link_hash_entry), AARCH64_ELF_DATA)) {
    std::free(ret);
    return nullptr;
  }
  ret->tls_ld_got_offset = ~uint64_t(0);
  ret->plt_header_size = 32;
  ret->plt0_entry = elf64_aarch64_small_plt0_entry;
  ret->plt_entry_size = 16;
  ret->plt_entry = elf64_aarch64_small_plt_entry;
  ret->tlsdesc_plt_entry_size = 32;
  ret->output = obj;
  ret->root.tlsdesc_got = ~uint64_t(0);
  ret->ilp32 = elf_aarch64_ilp32(obj);
  ret->got_entry_size = ret->ilp32 ? 4 : 8;
  ret->reloc_size = ret->ilp32 ? 12 : 24;
  if (!olib_hash_table_init(&ret->stub_hash_table, elf64_aarch64_stub_hash_newfunc,
                            sizeof(elf_aarch64_stub_hash_entry))) {
    _olib_elf_link_hash_table_free(obj);
    return nullptr;
  }
  ret->loc_hash_table = htab_try_create(1024, elf64_aarch64_local_htab_hash, elf64_aarch64_local_htab_eq, nullptr);
  ret->loc_hash_memory = objalloc_create();
  if (!ret->loc_hash_table || !ret->loc_hash_memory) {
    obj->link_hash = &ret->root.root;
    elf64_aarch64_link_hash_table_free(obj);
    return nullptr;
  }
  ret->root.root.hash_table_free = elf64_aarch64_link_hash_table_free;
  return &ret->root.root;
}

void elf64_aarch64_merge_symbol_attribute(elf_link_hash_entry *h, const elf_internal_sym *sym, bool, bool) {
  unsigned isym_sto = sym->st_other & ~3u;
  unsigned h_sto = h->other & ~3u;
  if (isym_sto == h_sto) return;
  if (isym_sto & ~0x80u & 0xfcu)
    _olib_error_handler("unknown attribute for symbol `%s': 0x%02x", h->root.root.string, isym_sto);
  if (isym_sto & 0x80u) h->other |= 0x80;
}

// ---------------------------------------------------------------------------
// The relocation scan.

bool aarch64_can_relax_tls_symbol(olib *input, olib_link_info *info, olib_reloc_code c, elf_link_hash_entry *h,
                                  uint64_t r_symndx) {
  unsigned symbol_got_type = GOT_UNKNOWN;
  if (h) {
    symbol_got_type = h->got_type;
  } else {
    elf_aarch64_local_symbol *locals = elf_aarch64_locals(input);
    if (locals && r_symndx < local_symbol_count(input)) symbol_got_type = locals[r_symndx].got_type;
  }
  // An undefined weak symbol that no dynamic linker will look up (a link
  // without dynamic sections, or one that resolves it to zero) is settled
  // here like any other symbol of the executable: its thread-pointer offset
  // is 0.
  const bool undefweak_at_run_time = is_undefweak(h) && elf_hash_table(info)->dynamic_sections_created &&
                                     !aarch64_resolved_to_zero(info, h);
  return aarch64_tls_can_relax_got_type(c, symbol_got_type, olib_link_executable(info), undefweak_at_run_time);
}

bool aarch64_elf_create_got_section(olib *dynobj, olib_link_info *info) {
  elf_link_hash_table *htab = elf_hash_table(info);
  if (htab->sgot) return true;
  const elf_backend_data *bed = get_elf_backend_data(dynobj);
  uint32_t flags = bed->dynamic_sec_flags;
  unsigned align = bed->s->file_align_log2;
  olib_section *s = olib_make_section_anyway_with_flags(
      dynobj, bed_flag(bed, elf_bed_flag::rela_plts_and_copies_p) ? ".rela.got" : ".rel.got", flags | SEC_READONLY);
  if (!s) return false;
  s->alignment_power = align;
  htab->srelgot = s;
  s = olib_make_section_anyway_with_flags(dynobj, ".got", flags);
  if (!s) return false;
  s->alignment_power = align;
  htab->sgot = s;
  s->size += elf_aarch64_hash_table(info)->got_entry_size;
  if (bed_flag(bed, elf_bed_flag::want_got_sym)) {
    elf_link_hash_entry *h = _olib_elf_define_linkage_sym(dynobj, info, s, "_GLOBAL_OFFSET_TABLE_");
    htab->hgot = h;
    if (!h) return false;
  }
  if (bed_flag(bed, elf_bed_flag::want_got_plt)) {
    s = olib_make_section_anyway_with_flags(dynobj, ".got.plt", flags);
    if (!s) return false;
    s->alignment_power = align;
    htab->sgotplt = s;
  }
  s->size += bed->got_header_size;
  return true;
}

// Called by the ELF linker's own creation of the dynamic sections (which
// makes .interp, .dynsym, .dynamic ...): the GOT with its header first, so
// that the generic creation (.plt, .rela.plt, the copy sections) finds it.
bool elf64_aarch64_create_dynamic_sections(olib *dynobj, olib_link_info *info) {
  return aarch64_elf_create_got_section(dynobj, info) && _olib_elf_create_dynamic_sections(dynobj, info);
}

namespace {

// The symbol of relocation REL of INPUT (H, or ISYM for a local one; a
// local indirect function the link keeps has an entry of its own, made when
// CREATE) and its code after the TLS relaxation, as the scan and the
// relocation pass see them.  False after an error, said.
bool scan_target(olib *input, olib_link_info *info, const elf_internal_rela *rel, bool create,
                 elf_link_hash_entry *&h, elf_internal_sym *&isym, olib_reloc_code &c) {
  elf_aarch64_link_hash_table *htab = elf_aarch64_hash_table(info);
  const bool ilp32 = htab->ilp32;
  const unsigned nlocals = local_symbol_count(input);
  elf_link_hash_entry **sym_hashes = elf_sym_hashes(input);
  uint64_t r_symndx = elf_aarch64_r_sym(ilp32, rel->r_info);
  h = nullptr;
  isym = nullptr;
  // A local indirect function with no entry yet (a look that makes none)
  // asks for nothing.
  c = C(NONE);
  if (r_symndx >= symbol_count(input)) {
    _olib_error_handler("%pB: bad symbol index: %d", input, int(r_symndx));
    return false;
  }
  if (r_symndx < nlocals) {
    isym = olib_sym_from_r_symndx(&htab->local_sym_cache, input, r_symndx);
    if (!isym) return false;
    if ((isym->st_info & 0xf) == STT_GNU_IFUNC && elf_local_ifunc_kept(input, isym)) {
      h = elf64_aarch64_get_local_sym_hash(htab, input, rel, create);
      if (!h) return !create;
      if (create) {
        // The entry is the symbol's for the diagnostics too.
        elf_local_ifunc_define(h, input, isym, olib_elf_sym_name(input, &elf_tdata(input)->symtab_hdr, isym, nullptr));
      }
    }
  } else {
    if (!sym_hashes || !sym_hashes[r_symndx - nlocals]) {
      _olib_error_handler("%pB: bad symbol index: %d", input, int(r_symndx));
      return false;
    }
    h = elf_follow_link(sym_hashes[r_symndx - nlocals]);
  }
  c = elf_aarch64_reloc_from_type(ilp32, input, elf_aarch64_r_type(ilp32, rel->r_info));
  if (aarch64_can_relax_tls(input, info, c, h, r_symndx))
    c = aarch64_tls_code_for_abi(ilp32, aarch64_tls_transition(info, c, h));
  return true;
}

// The GOT entry relocation REL (of code C, relaxed) asks for: counted by
// the scan (STEP 1), taken back (STEP -1) when the link drops the section
// after the scan, as the relocation pass never fills an entry for it.
// False after an error.
bool count_got_reference(olib *input, olib_link_info *info, elf_link_hash_entry *h, elf_internal_sym *isym,
                         const elf_internal_rela *rel, olib_reloc_code c, int step) {
  elf_aarch64_link_hash_table *htab = elf_aarch64_hash_table(info);
  olib *&dynobj = htab->root.dynobj;
  auto add = [step](auto &count) { _olib_elf_step_refcount(count, step); };
  switch (c) {
    case C(TLSLD_ADR_PAGE21): case C(TLSLD_ADD_LO12_NC): case C(TLSLD_ADR_PREL21):
      // A local-dynamic access asks for the module's TLS block, whatever
      // its symbol: all of them share one pair.
      add(htab->tls_ld_got_refcount);
      break;
    default: {
      unsigned got_type = aarch64_reloc_got_type(c);
      if (got_type == GOT_UNKNOWN) return true;
      if (_olib_elf_got_tls_mismatch(input, h, isym, elf64_aarch64_tls_reloc_p(c))) return true;
      if (h) {
        if (step > 0) h->got_type = merge_got_type(h->got_type, got_type);
        add(h->got.refcount);
        break;
      }
      const uint64_t r_symndx = elf_aarch64_r_sym(htab->ilp32, rel->r_info);
      if (step > 0 && !allocate_locals(input)) return false;
      if (elf_aarch64_locals(input) == nullptr) return true;
      OLIB_ASSERT(r_symndx < local_symbol_count(input));
      // Plain GOT words of a local symbol are kept per addend; TLS GOT
      // entries per symbol.
      elf_aarch64_local_symbol *l = got_type == GOT_NORMAL
                                        ? elf_aarch64_local_got(input, r_symndx, rel->r_addend, step > 0)
                                        : &elf_aarch64_locals(input)[r_symndx];
      if (l == nullptr) return step < 0;
      if (step > 0) {
        l->got_type = merge_got_type(l->got_type, got_type);
        l->absolute = aarch64_local_absolute(isym);
      }
      add(l->got_refcount);
      break;
    }
  }
  if (step < 0) return true;
  if (!dynobj) dynobj = input;
  return aarch64_elf_create_got_section(dynobj, info);
}

}  // namespace

bool elf64_aarch64_check_relocs(olib *input, olib_link_info *info, olib_section *sec,
                                const elf_internal_rela *relocs) {
  if (olib_link_relocatable(info)) return true;
  OLIB_ASSERT(olib_is_elf(input) && elf_tdata(input)->object_id == AARCH64_ELF_DATA);
  elf_aarch64_link_hash_table *htab = elf_aarch64_hash_table(info);
  olib_section *sreloc = nullptr;
  olib *&dynobj = htab->root.dynobj;
  const bool ilp32 = htab->ilp32;

  for (uint32_t i = 0; i < sec->reloc_count; i++) {
    const elf_internal_rela *rel = &relocs[i];
    elf_link_hash_entry *h;
    elf_internal_sym *isym;
    code c;
    if (!scan_target(input, info, rel, true, h, isym, c)) return false;
    // The pointer-sized datum of the ABI: ILP32 pointers take the path of
    // LP64's 64-bit words.
    const code pointer_or_c = ilp32 && c == C(32) ? C(64) : c;

    if (h) {
      if (h->root.root.string && h->root.root.string[0] == '_' &&
          std::strcmp(h->root.root.string, "_GLOBAL_OFFSET_TABLE_") == 0) {
        if (!dynobj) dynobj = input;
        if (!aarch64_elf_create_got_section(dynobj, info)) return false;
        OLIB_ASSERT(h == htab->root.hgot);
      }
      switch (pointer_or_c) {
        case C(64): case C(ADR_HI21_PCREL): case C(ADR_LO21_PCREL): case C(ADD_LO12): case C(JUMP26): case C(CALL26):
        case C(GOT_LD_PREL19): case C(ADR_GOT_PAGE): case C(LD64_GOT_LO12_NC): case C(LD32_GOT_LO12_NC):
        case C(MOVW_GOTOFF_G0_NC): case C(MOVW_GOTOFF_G1): case C(LD64_GOTOFF_LO15):
        case C(LD32_GOTPAGE_LO14): case C(LD64_GOTPAGE_LO15):
          if (!dynobj) dynobj = input;
          // Made once, by the first such reference.
          if (htab->root.irelifunc == nullptr && htab->root.iplt == nullptr &&
              !_olib_elf_create_ifunc_sections(dynobj, info))
            return false;
          break;
        default: break;
      }
      h->ref_regular = 1;
    }

    const bool alloc = (sec->flags & SEC_ALLOC) != 0;
    const bool pic = olib_link_pic(info);
    // Asked for by a dynamic relocation or a refusal only: most relocations
    // need neither.
    auto howto_of = [&]() { return elf_aarch64_howto(ilp32, c); };
    auto count_dynamic = [&]() -> bool {
      if (!sreloc) {
        if (!dynobj) dynobj = input;
        sreloc = _olib_elf_make_dynamic_reloc_section(sec, dynobj, ilp32 ? 2 : 3, input, true);
        if (!sreloc) return false;
      }
      if (!h && !isym) return false;
      // A word holding a local absolute symbol is final: no record.
      if (!h && aarch64_local_absolute(isym)) return true;
      if (!h) static_cast<elf_aarch64_obj_data *>(input->private_data)->local_dynrels = true;
      const olib_howto *howto = howto_of();
      return _olib_elf_count_dyn_reloc(elf_dyn_relocs_head(input, sec, h, isym), dynobj, sec,
                                       howto && howto->pc_relative);
    };
    auto dynamic_reference = [&]() -> bool {
      if (!alloc) return true;
      h->non_got_ref = 1;
      h->pointer_equality_needed = 1;
      h->plt.refcount += 1;
      if (h->root.type == olib_link_hash_defweak || !h->def_regular) return count_dynamic();
      return true;
    };
    auto reloc_name = [&]() {
      const olib_howto *howto = howto_of();
      return howto ? howto->name : "?";
    };

    switch (pointer_or_c) {
      case C(32): case C(16):
        // No dynamic relocation holds 32 or 16 bits: in position-independent
        // output only a value fixed at link time fits, an absolute symbol or
        // a weak undefined one that stays zero (a shared object's default
        // weak reference may still be bound at run time).  An undefined
        // symbol would silently become 0 plus the addend.
        if (pic && alloc && !(h == nullptr && aarch64_local_absolute(isym)) &&
            !(h && (aarch64_is_abs_symbol(h) ||
                    (h->root.type == olib_link_hash_undefweak &&
                     (!olib_link_dll(info) || elf_st_visibility(h->other) != 0))))) {
          _olib_error_handler("%pB: relocation %s against `%s' can not be used when making a shared object",
                              input, reloc_name(), h ? h->root.root.string : "a local symbol");
          olib_set_error(olib_error_bad_value);
          return false;
        }
        break;
      case C(MOVW_G0_NC): case C(MOVW_G1_NC): case C(MOVW_G2_NC): case C(MOVW_G3):
        if (pic) {
          _olib_error_handler("%pB: relocation %s against `%s' can not be used when making a shared object; "
                              "recompile with -fPIC",
                              input, reloc_name(), h ? h->root.root.string : "a local symbol");
          olib_set_error(olib_error_bad_value);
          return false;
        }
        if (h && !dynamic_reference()) return false;
        break;
      case C(ADR_LO21_PCREL): case C(ADR_HI21_PCREL): case C(ADD_LO12):
        // An address taken in code: an indirect function defined here is
        // reached at its PLT entry, in position-independent output too.
        if (h && (!pic || (h->type == STT_GNU_IFUNC && h->def_regular)) && !dynamic_reference()) return false;
        break;
      case C(64_PCREL): case C(32_PCREL): case C(16_PCREL): case C(LD_LO19_PCREL): case C(ADR_HI21_NC_PCREL):
      case C(LDST8_LO12): case C(LDST16_LO12): case C(LDST32_LO12): case C(LDST64_LO12): case C(LDST128_LO12):
        if (h && !pic && !dynamic_reference()) return false;
        break;
      case C(64):
        if (!alloc) break;
        if (h) {
          h->plt.refcount += 1;
          h->pointer_equality_needed = 1;
          if (pic) {
            if (!count_dynamic()) return false;
          } else if (!dynamic_reference()) {
            return false;
          }
        } else if (pic && !count_dynamic()) {
          return false;
        }
        break;
      case C(TSTBR14): case C(BRANCH19): case C(JUMP26): case C(CALL26):
        if (h) {
          h->needs_plt = 1;
          if (h->plt.refcount <= 0) h->plt.refcount = 1;
          else h->plt.refcount += 1;
        }
        break;
      default:
        if (!count_got_reference(input, info, h, isym, rel, c, 1)) return false;
        break;
    }
  }
  return true;
}

// The scan's GOT counts of a section the link has dropped since, taken
// back: the sizing then makes no entry (and no record) that only the
// section asked for.
bool elf64_aarch64_uncount_relocs(olib *input, olib_link_info *info, olib_section *sec,
                                  const elf_internal_rela *relocs) {
  for (uint32_t i = 0; i < sec->reloc_count; i++) {
    elf_link_hash_entry *h;
    elf_internal_sym *isym;
    code c;
    if (!scan_target(input, info, &relocs[i], false, h, isym, c)) return false;
    if (!count_got_reference(input, info, h, isym, &relocs[i], c, -1)) return false;
  }
  return true;
}

// A symbol that becomes indirect hands its GOT entry kinds on to the symbol
// it now stands for, unless that one already counts GOT references of its
// own; the generic copy does the rest.
void elf64_aarch64_copy_indirect_symbol(olib_link_info *info, elf_link_hash_entry *dir, elf_link_hash_entry *ind) {
  if (ind->root.type == olib_link_hash_indirect && dir->got.refcount <= 0) {
    dir->got_type = ind->got_type;
    ind->got_type = GOT_UNKNOWN;
  }
  _olib_elf_link_hash_copy_indirect(info, dir, ind);
}

// ---------------------------------------------------------------------------
// Sizing: reference counts become GOT and PLT offsets.

bool elf64_aarch64_adjust_dynamic_symbol(olib_link_info *info, elf_link_hash_entry *h) {
  if (h->type == STT_FUNC || h->type == STT_GNU_IFUNC || h->needs_plt) {
    if (h->plt.refcount <= 0 ||
        (h->type != STT_GNU_IFUNC &&
         (_olib_elf_symbol_refs_local_p(h, info, true) ||
          (elf_st_visibility(h->other) != 0 && h->root.type == olib_link_hash_undefweak)))) {
      h->plt.offset = ~uint64_t(0);
      h->needs_plt = 0;
    }
    return true;
  }
  h->plt.offset = ~uint64_t(0);
  if (h->is_weakalias) {
    elf_link_hash_entry *def = _olib_elf_adjust_weakalias(info, h);
    OLIB_ASSERT(def && def->root.type == olib_link_hash_defined);
    return true;
  }
  if (olib_link_pic(info) || !h->non_got_ref) return true;
  if (olib_elf_copy_refused_p(info, h)) {
    h->non_got_ref = 0;
    return true;
  }
  bool keep_dynamic = true;
  for (elf_dyn_relocs *p = h->dyn_relocs; p; p = p->next)
    if (p->pc_count != 0 || (p->sec->output_section && (p->sec->output_section->flags & SEC_READONLY)))
      keep_dynamic = false;
  if (keep_dynamic) {
    h->non_got_ref = 0;
    return true;
  }
  // A variable of a shared object that the executable addresses directly:
  // the executable gets its own copy, which the dynamic linker fills from
  // the shared object (R_AARCH64_COPY) and every module then uses.
  elf_link_hash_table *htab = elf_hash_table(info);
  olib_section *def = h->root.u.def.section;
  olib_section *copy, *copy_relocs;
  if (def && (def->flags & SEC_READONLY)) {
    copy = htab->sdynrelro;
    copy_relocs = htab->sreldynrelro;
  } else {
    copy = htab->sdynbss;
    copy_relocs = htab->srelbss;
  }
  if (!copy || !copy_relocs) _olib_abort("elfnn-aarch64", __LINE__, "elf64_aarch64_adjust_dynamic_symbol");
  if (def && (def->flags & SEC_ALLOC) && h->size != 0) {
    copy_relocs->size += elf_aarch64_hash_table(info)->reloc_size;
    h->needs_copy = 1;
  }
  return _olib_elf_adjust_dynamic_copy(info, h, copy);
}

bool elf64_aarch64_always_size_sections(olib *output, olib_link_info *info) {
  if (olib_link_relocatable(info)) return true;
  olib_section *tls = elf_hash_table(info)->tls_sec;
  if (!tls) return true;
  elf_link_hash_entry *tlsbase =
      elf_link_hash_lookup(elf_hash_table(info), "_TLS_MODULE_BASE_", true, true, false);
  if (!tlsbase) return true;
  olib_link_hash_entry *bh = nullptr;
  if (!_olib_generic_link_add_one_symbol(info, output, "_TLS_MODULE_BASE_", SYM_LOCAL, tls, 0, nullptr, false,
                                         false, &bh))
    return false;
  tlsbase->type = STT_TLS;
  auto *defined = reinterpret_cast<elf_link_hash_entry *>(bh);
  defined->def_regular = 1;
  defined->other = 2;  // hidden
  const elf_backend_data *bed = get_elf_backend_data(output);
  if (bed->elf_backend_hide_symbol)
    elf_hook_as<elf_hide_symbol_fn>(bed->elf_backend_hide_symbol)(info, defined, true);
  return true;
}

namespace {

struct size_state {
  olib_link_info *info;
  bool failed;
  // Indirect functions defined here, in walk order: they are sized after
  // every other symbol, without a second walk of the whole table.
  std::vector<olib_link_hash_entry *> ifuncs;
};

// An undefined weak symbol that needs a PLT or GOT entry or a dynamic
// relocation must be in the dynamic symbol table.
bool make_undefweak_dynamic(olib_link_info *info, elf_link_hash_entry *h) {
  if (h->dynindx == -1 && !h->forced_local && h->root.type == olib_link_hash_undefweak)
    return olib_elf_link_record_dynamic_symbol(info, h);
  return true;
}

bool allocate_dynrelocs(olib_link_hash_entry *bh, void *arg) {
  auto *st = static_cast<size_state *>(arg);
  olib_link_info *info = st->info;
  if (bh->type == olib_link_hash_indirect) return true;
  auto *h = elf_follow_link(reinterpret_cast<elf_link_hash_entry *>(bh));
  if (h->type == STT_GNU_IFUNC && h->def_regular) {
    st->ifuncs.push_back(bh);
    return true;
  }
  elf_aarch64_link_hash_table *htab = elf_aarch64_hash_table(info);
  elf_link_hash_table *e = &htab->root;
  const bool pic = olib_link_pic(info);
  auto fail = [&]() {
    st->failed = true;
    return false;
  };

  if (e->dynamic_sections_created && h->plt.refcount > 0) {
    if (!make_undefweak_dynamic(info, h)) return fail();
  }
  if (e->dynamic_sections_created && h->plt.refcount > 0 && (pic || (!h->forced_local && h->dynindx != -1))) {
    olib_section *s = e->splt;
    if (s->size == 0) s->size += htab->plt_header_size;
    h->plt.offset = s->size;
    // In a position-dependent executable the PLT entry is the function's
    // address everywhere, also for pointers the shared objects compare.
    if (!pic && !h->def_regular) {
      h->root.u.def.section = s;
      h->root.u.def.value = h->plt.offset;
    }
    s->size += htab->plt_entry_size;
    e->sgotplt->size += htab->got_entry_size;
    e->srelplt->size += htab->reloc_size;
    e->srelplt->reloc_count++;
    if (h->other & 0x80) htab->variant_pcs = 1;
  } else {
    h->plt.offset = ~uint64_t(0);
    h->needs_plt = 0;
  }

  if (elf_aarch64_link_hash_rare *rare = elf_aarch64_rare(htab, h)) rare->tlsdesc_got_jump_table_offset = ~uint64_t(0);
  if (h->got.refcount > 0) {
    unsigned got_type = h->got_type;
    h->got.offset = ~uint64_t(0);
    const bool dyn = e->dynamic_sections_created;
    if (dyn && !make_undefweak_dynamic(info, h)) return fail();
    const bool visible = elf_st_visibility(h->other) == 0 || h->root.type != olib_link_hash_undefweak;
    if (got_type == GOT_NORMAL) {
      h->got.offset = e->sgot->size;
      e->sgot->size += htab->got_entry_size;
      if (visible && (pic || (dyn && !h->forced_local && h->dynindx != -1)) && !aarch64_resolved_to_zero(info, h) &&
          !(pic && aarch64_abs_bound_locally(info, h)))
        e->srelgot->size += htab->reloc_size;
    } else if (got_type != GOT_UNKNOWN) {
      if (got_type & GOT_TLSDESC_GD) {
        uint64_t plt_relocs = e->srelplt ? e->srelplt->reloc_count : 0;
        elf_aarch64_link_hash_rare *rare = elf_aarch64_rare_make(htab, h);
        if (rare == nullptr) return fail();
        rare->tlsdesc_got_jump_table_offset = e->sgotplt->size - htab->got_entry_size * plt_relocs;
        e->sgotplt->size += 2 * htab->got_entry_size;
        h->got.offset = uint64_t(-2);
      }
      if (got_type & GOT_TLS_GD) {
        h->got.offset = e->sgot->size;
        e->sgot->size += 2 * htab->got_entry_size;
      }
      if (got_type & GOT_TLS_IE) {
        h->got.offset = e->sgot->size;
        e->sgot->size += htab->got_entry_size;
      }
      // A descriptor that stays (one an executable could not relax) is
      // completed by the loader in any output: the relocation pass writes
      // its relocation whatever the output kind.
      if (visible && (got_type & GOT_TLSDESC_GD) && e->srelplt) {
        e->srelplt->size += htab->reloc_size;
        e->tlsdesc_plt = ~uint64_t(0);
      }
      if (visible && (!olib_link_executable(info) || aarch64_tls_got_names_symbol(info, h))) {
        // The offset word of a symbol that is not exported is filled here.
        if (got_type & GOT_TLS_GD)
          e->srelgot->size += (aarch64_tls_got_names_symbol(info, h) ? 2 : 1) * htab->reloc_size;
        if (got_type & GOT_TLS_IE) e->srelgot->size += htab->reloc_size;
      }
    }
  } else {
    h->got.offset = ~uint64_t(0);
  }

  if (h->dyn_relocs == nullptr) return true;
  if (pic) {
    // Calls that stay inside the output need no PC-relative dynamic
    // relocation.
    if (_olib_elf_symbol_refs_local_p(h, info, true)) {
      elf_discard_pc_dyn_relocs(h);
    }
    if (h->dyn_relocs && h->root.type == olib_link_hash_undefweak) {
      if (aarch64_resolved_to_zero(info, h)) h->dyn_relocs = nullptr;
      else if (!make_undefweak_dynamic(info, h)) return fail();
    }
    // The pointers the relocation pass settles itself (an absolute symbol
    // kept to the output) take no slot.
    if (h->dyn_relocs && !aarch64_pointer_needs_dynamic_reloc(info, e->is_relocatable_executable, h, true))
      h->dyn_relocs = nullptr;
  } else {
    // A position-dependent executable keeps dynamic relocations only
    // against symbols of shared objects it does not copy.
    bool keep = !h->non_got_ref &&
                ((h->def_dynamic && !h->def_regular) ||
                 (e->dynamic_sections_created &&
                  (h->root.type == olib_link_hash_undefweak || h->root.type == olib_link_hash_undefined)));
    if (keep) {
      if (!make_undefweak_dynamic(info, h)) return fail();
      if (h->dynindx == -1) keep = false;
    }
    if (!keep) h->dyn_relocs = nullptr;
  }
  for (elf_dyn_relocs *p = h->dyn_relocs; p; p = p->next) {
    olib_section *sreloc = elf_links(p->sec).sreloc;
    OLIB_ASSERT(sreloc);
    if (sreloc) sreloc->size += p->count * htab->reloc_size;
  }
  return true;
}

// Whether allocate_dynrelocs gives BH something the other symbols share
// (an entry of the PLT or GOT, a dynamic relocation, its place among the
// indirect functions), whose place follows the table order; for any other
// symbol it only sets the symbol's own offsets to none.
bool allocates_in_order(olib_link_hash_entry *bh, void *arg) {
  if (bh->type == olib_link_hash_indirect) return false;
  auto *h = elf_follow_link(reinterpret_cast<elf_link_hash_entry *>(bh));
  if (h->type == STT_GNU_IFUNC && h->def_regular) return true;
  if (elf_aarch64_hash_table(static_cast<size_state *>(arg)->info)->root.dynamic_sections_created &&
      h->plt.refcount > 0)
    return true;
  return h->got.refcount > 0 || h->dyn_relocs != nullptr;
}

bool allocate_ifunc_dynrelocs(olib_link_hash_entry *bh, void *arg) {
  auto *st = static_cast<size_state *>(arg);
  if (bh->type == olib_link_hash_indirect) return true;
  auto *h = elf_follow_link(reinterpret_cast<elf_link_hash_entry *>(bh));
  if (h->type != STT_GNU_IFUNC || !h->def_regular) return true;
  elf_aarch64_link_hash_table *htab = elf_aarch64_hash_table(st->info);
  const bool got_refs = h->got.refcount > 0;
  if (!_olib_elf_allocate_ifunc_dyn_relocs(st->info, h, &h->dyn_relocs, unsigned(htab->plt_entry_size),
                                           unsigned(htab->plt_header_size), htab->got_entry_size, false))
    st->failed = true;
  // Where the function's address is its PLT entry for every reference, a
  // GOT load may not read the PLT's slot (the resolver's answer): it gets a
  // word of its own holding the entry's address, relocated with the load
  // address.
  elf_link_hash_table *e = &htab->root;
  if (!st->failed && aarch64_ifunc_plt_is_address(st->info, h) && got_refs && h->plt.offset != ~uint64_t(0) &&
      h->got.offset == ~uint64_t(0) && e->sgot && e->srelgot) {
    h->got.offset = e->sgot->size;
    e->sgot->size += htab->got_entry_size;
    e->srelgot->size += htab->reloc_size;
  }
  return !st->failed;
}

int allocate_local_ifunc_dynrelocs(void **slot, void *arg) {
  auto *h = static_cast<elf_link_hash_entry *>(*slot);
  if (!h->type || h->type != STT_GNU_IFUNC || !h->def_regular || !h->ref_regular || !h->forced_local ||
      h->root.type != olib_link_hash_defined)
    _olib_abort("elfnn-aarch64", __LINE__, "elf64_aarch64_allocate_local_ifunc_dynrelocs");
  return allocate_ifunc_dynrelocs(&h->root, arg) ? 1 : 0;
}

}  // namespace

bool elf64_aarch64_size_dynamic_sections(olib *output, olib_link_info *info) {
  elf_aarch64_link_hash_table *htab = elf_aarch64_hash_table(info);
  elf_link_hash_table *e = &htab->root;
  olib *dynobj = e->dynobj;
  if (!dynobj) return true;
  const bool pic = olib_link_pic(info);

  if (e->dynamic_sections_created && olib_link_executable(info) && !info->no_interpreter) {
    olib_section *interp = olib_get_linker_section(dynobj, ".interp");
    if (!interp) _olib_abort("elfnn-aarch64", __LINE__, "elf64_aarch64_size_dynamic_sections");
    static const char default_interpreter[] = "/lib/ld.so.1";
    interp->size = sizeof default_interpreter;
    interp->contents = reinterpret_cast<uint8_t *>(const_cast<char *>(default_interpreter));
  }

  for (olib *input = info->inputs; input; input = input->link_next) {
    if (!olib_is_elf(input) || elf_tdata(input)->object_id != AARCH64_ELF_DATA) continue;
    const bool local_dynrels = static_cast<elf_aarch64_obj_data *>(input->private_data)->local_dynrels;
    for (olib_section *s = local_dynrels ? input->sections : nullptr; s; s = s->next) {
      for (auto *p = static_cast<elf_dyn_relocs *>(elf_links(s).local_dynrel); p; p = p->next) {
        if (p->count == 0 || discarded_section(p->sec)) continue;
        olib_section *srel = elf_links(p->sec).sreloc;
        if (srel) srel->size += p->count * htab->reloc_size;
        if (p->sec->output_section && (p->sec->output_section->flags & SEC_READONLY))
          info->dt_flags |= elf_dt::DF_TEXTREL;
      }
    }
    elf_aarch64_local_symbol *locals = elf_aarch64_locals(input);
    if (!locals) continue;
    unsigned n = local_symbol_count(input);
    for (unsigned i = 0; i < n; i++)
      for (elf_aarch64_local_symbol *lp = &locals[i]; lp != nullptr; lp = lp->next_addend) {
        elf_aarch64_local_symbol &l = *lp;
        l.got_offset = ~uint64_t(0);
        l.tlsdesc_got_jump_table_offset = ~uint64_t(0);
        if (l.got_refcount <= 0) continue;
        if (l.got_type & GOT_TLSDESC_GD) {
          uint64_t plt_relocs = e->srelplt ? e->srelplt->reloc_count : 0;
          l.tlsdesc_got_jump_table_offset = e->sgotplt->size - htab->got_entry_size * plt_relocs;
          e->sgotplt->size += 2 * htab->got_entry_size;
          l.got_offset = uint64_t(-2);
        }
        if (l.got_type & GOT_TLS_GD) {
          l.got_offset = e->sgot->size;
          e->sgot->size += 2 * htab->got_entry_size;
        }
        if (l.got_type & (GOT_TLS_IE | GOT_NORMAL)) {
          l.got_offset = e->sgot->size;
          e->sgot->size += htab->got_entry_size;
        }
        if (pic) {
          if (l.got_type & GOT_TLSDESC_GD) {
            e->srelplt->size += htab->reloc_size;
            e->tlsdesc_plt = ~uint64_t(0);
          }
          if ((l.got_type & GOT_NORMAL) && !l.absolute) e->srelgot->size += htab->reloc_size;
        }
        // An executable's own TLS block lies at an offset known here: its
        // module index and thread-pointer offsets are written, not
        // relocated.  (The module index only: the offset word is filled
        // here.)
        if (!olib_link_executable(info) && (l.got_type & GOT_TLS_GD)) e->srelgot->size += htab->reloc_size;
        if (!olib_link_executable(info) && (l.got_type & GOT_TLS_IE)) e->srelgot->size += htab->reloc_size;
      }
  }

  htab->tls_ld_got_offset = ~uint64_t(0);
  if (htab->tls_ld_got_refcount > 0) {
    htab->tls_ld_got_offset = e->sgot->size;
    e->sgot->size += 2 * htab->got_entry_size;
    // An executable is module 1; another output learns its index at load time.
    if (!olib_link_executable(info)) e->srelgot->size += htab->reloc_size;
  }

  size_state st{info, false, {}};
  olib_link_hash_traverse_partly_ordered(&e->root, allocates_in_order, allocate_dynrelocs, &st);
  for (olib_link_hash_entry *bh : st.ifuncs)
    if (st.failed || !allocate_ifunc_dynrelocs(bh, &st)) break;
  htab_traverse(htab->loc_hash_table, allocate_local_ifunc_dynrelocs, &st);
  if (st.failed) return false;

  if (e->srelplt) htab->sgotplt_jump_table_size = htab->got_entry_size * e->srelplt->reloc_count;
  if (e->tlsdesc_plt) {
    if (e->splt->size == 0) e->splt->size += htab->plt_header_size;
    if (info->dt_flags & elf_dt::DF_BIND_NOW) {
      e->tlsdesc_plt = 0;
    } else {
      e->tlsdesc_plt = e->splt->size;
      e->splt->size += htab->tlsdesc_plt_entry_size;
      e->tlsdesc_got = e->sgot->size;
      e->sgot->size += htab->got_entry_size;
    }
  }

  // The erratum scans of the stub sizing tell code from data by the
  // mapping symbols. Without dynamic sections the emulation has recorded
  // them already; the maps stay unread when no fix is asked for.
  if (e->dynamic_sections_created && (htab->fix_erratum_835769 != 0 || (htab->fix_erratum_843419 & 6) != 0))
    for (olib *input = info->inputs; input; input = input->link_next)
      if (!olib_elf64_aarch64_init_maps(input)) return false;

  bool relocs = false;
  for (olib_section *s = dynobj->sections; s; s = s->next) {
    if ((s->flags & SEC_LINKER_CREATED) == 0) continue;
    if (s == e->splt || s == e->sgot || s == e->sgotplt || s == e->iplt || s == e->igotplt || s == e->sdynbss ||
        s == e->sdynrelro) {
    } else if (std::strncmp(s->name, ".rela", 5) == 0) {
      if (s->size != 0 && s != e->srelplt) relocs = true;
      // The count becomes the fill position of the relocation pass.
      if (s != e->srelplt) s->reloc_count = 0;
    } else {
      continue;
    }
    if (s->size == 0) {
      s->flags |= SEC_EXCLUDE;
      continue;
    }
    if (s->flags & SEC_HAS_CONTENTS) {
      s->contents = static_cast<uint8_t *>(olib_zalloc(dynobj, s->size));
      if (!s->contents) return false;
    }
  }
  if (e->dynamic_sections_created) {
    if (!_olib_elf_add_dynamic_tags(output, info, relocs)) return false;
    if (e->splt->size != 0) {
      if (htab->variant_pcs && !_olib_elf_add_dynamic_entry(info, DT_AARCH64_VARIANT_PCS, 0)) return false;
      const int plt_type = static_cast<elf_aarch64_obj_data *>(output->private_data)->plt_type;
      if ((plt_type & PLT_BTI) && !_olib_elf_add_dynamic_entry(info, DT_AARCH64_BTI_PLT, 0)) return false;
      if ((plt_type & PLT_PAC) && !_olib_elf_add_dynamic_entry(info, DT_AARCH64_PAC_PLT, 0)) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// After the .eh_frame edit: the slots of pointer fields that need no dynamic
// relocation any more are given back.

namespace {

// A pointer to an indirect function defined here (a local one has an entry
// of its own) has its record among the function's, when the output is
// position-independent.
bool counted_pointer(olib_link_info *info, olib *input, const elf_internal_rela *rel, elf_link_hash_entry *h,
                     const elf_internal_sym *isym, elf_pointer_slot *slot) {
  elf_aarch64_link_hash_table *htab = elf_aarch64_hash_table(info);
  const bool ilp32 = htab->ilp32;
  const code c = elf_aarch64_reloc_from_type(ilp32, input, elf_aarch64_r_type(ilp32, rel->r_info));
  if ((ilp32 && c == C(32) ? C(64) : c) != C(64)) return false;
  elf_link_hash_entry *ifunc = h;
  if (isym != nullptr && (isym->st_info & 0xf) == STT_GNU_IFUNC)
    ifunc = elf64_aarch64_get_local_sym_hash(htab, input, rel, false);
  if (const int counted = elf_ifunc_pointer_counted(info, ifunc, slot); counted >= 0) return counted == 1;
  return aarch64_pointer_needs_dynamic_reloc(info, htab->root.is_relocatable_executable, h, h != nullptr);
}

}  // namespace

bool elf64_aarch64_discard_info(olib *input, elf_reloc_cookie *cookie, olib_link_info *info) {
  // An input of this back end in another back end's link has nothing here.
  if (elf_hash_table(info)->hash_table_id != AARCH64_ELF_DATA) return false;
  return _olib_elf_give_back_eh_frame_slots(input, cookie, info, elf_aarch64_hash_table(info)->reloc_size,
                                            counted_pointer);
}
