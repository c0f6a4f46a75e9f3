// Pieces of the relocation scan and the relocation step that the x86-64
// and i386 back ends share: the symbol a relocation names, resolved for the
// final link; the bytes a scan reads and keeps when it rewrote them; the
// start and the end of relocating one relocation; the address of a symbol's
// PLT entry; the finishing of the dynamic sections both back ends share.
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <utility>

#include "olib/elf/elf_eh_frame.h"
#include "olib/x86/elf_x86_link.h"

using namespace elfc;

namespace {
// Offset value meaning that a symbol has no entry in the PLT concerned. Zero cannot serve, because
// it is a valid offset.
constexpr uint64_t NO_ENTRY = ~uint64_t(0);
}  // namespace

bool elf_x86_is_abs_symbol(const elf_link_hash_entry *h) { return olib_elf_abs_symbol_p(h); }

// Exactly one of three outcomes holds on success: a global sets only *h_out, an ordinary local
// sets only *isym_out, and a kept local indirect function sets both. Callers may therefore test h
// first and treat such a local like a global. On failure the outputs must not be used, since a bad
// index returns before they are cleared.
bool elf_x86_scan_reloc_symbol(elf_x86_link_hash_table *htab, olib *input, const elf_internal_rela *rel,
                               uint64_t r_symndx, elf_link_hash_entry **h_out, elf_internal_sym **isym_out) {
  const elf_internal_shdr *symtab_hdr = &elf_tdata(input)->symtab_hdr;
  // An entry size of 0 would divide by zero. It gives a count of 0 instead, so that the check
  // below rejects each index.
  const uint64_t nsyms = symtab_hdr->sh_entsize ? symtab_hdr->sh_size / symtab_hdr->sh_entsize : 0;
  const unsigned nlocals = symtab_hdr->sh_info;
  elf_link_hash_entry **sym_hashes = elf_sym_hashes(input);
  // sym_hashes starts at the first global, so its index is r_symndx - nlocals. With 8 symbols of
  // which 5 are local, index 7 reads sym_hashes[2] and index 8 is refused. A global without a hash
  // entry is refused too, because later code dereferences it.
  if (r_symndx >= nsyms || (r_symndx >= nlocals && (!sym_hashes || !sym_hashes[r_symndx - nlocals]))) {
    _olib_error_handler("%pB: bad symbol index: %d", input, int(r_symndx));
    return false;
  }
  *h_out = nullptr;
  *isym_out = nullptr;
  if (r_symndx >= nlocals) {
    *h_out = elf_follow_link(sym_hashes[r_symndx - nlocals]);
    return true;
  }
  elf_internal_sym *isym = olib_sym_from_r_symndx(&htab->local_sym_cache, input, r_symndx);
  if (!isym) return false;
  *isym_out = isym;
  // The common way out for locals: *h_out stays null, which tells the caller to use per-object,
  // per-index data instead of a hash entry.
  if (st_type(isym->st_info) != STT_GNU_IFUNC || !elf_local_ifunc_kept(input, isym)) return true;
  // A local indirect function gets an entry of its own, so that it can have
  // a PLT entry and a GOT slot like a global one.
  elf_link_hash_entry *h = _olib_elf_x86_get_local_sym_hash(htab, input, rel, true);
  if (!h) return false;
  // The entry gets its definition from the input's symbol, with the name taken from the string
  // table that the symbol table's sh_link points to.
  elf_local_ifunc_define(h, input, isym,
                         olib_elf_string_from_elf_section(input, symtab_hdr->sh_link, unsigned(isym->st_name)));
  *h_out = h;
  return true;
}

// Replays the scan's walk over a section's relocations and takes back the GOT references it
// counted. To hit the same counters it must resolve symbols through elf_x86_scan_reloc_symbol and
// apply the same TLS transitions through rules. The counts and the walk must change together, or a
// GOT slot is lost or kept for nothing.
bool elf_x86_uncount_relocs(olib *input, olib_link_info *info, olib_section *sec, const elf_internal_rela *relocs,
                            const elf_x86_scan_rules &rules) {
  elf_x86_link_hash_table *htab = elf_x86_link_table(info);
  // These are the cases in which there are no counts to take back: another back end's table, a
  // relocatable link, or a section that is not loaded.
  if (!htab || olib_link_relocatable(info) || (sec->flags & SEC_ALLOC) == 0) return true;
  const bool class64 = get_elf_backend_data(input)->s->arch_size == 64;
  const uint64_t size = sec->rawsize ? sec->rawsize : sec->size;
  uint8_t *contents = nullptr;
  // Success can still leave contents null, for a section that is empty or has no contents.
  if (!elf_x86_read_scan_contents(input, sec, size, &contents)) return false;
  // Frees the malloc'ed bytes on each way out, the early failures included. A null pointer is
  // harmless to free.
  std::unique_ptr<uint8_t, decltype(&std::free)> owned(contents, &std::free);
  auto take_back = [](auto &count) { _olib_elf_step_refcount(count, -1); };
  const elf_internal_rela *rel_end = relocs + sec->reloc_count;
  for (const elf_internal_rela *rel = relocs; rel < rel_end; ++rel) {
    const uint64_t r_symndx = elf_x86_r_sym(rel->r_info, class64);
    unsigned r_type = elf_x86_r_type(rel->r_info, class64);
    // A load the scan converted (its type marked) reads no GOT entry.
    if ((r_type & 0x80) != 0) continue;
    elf_link_hash_entry *h = nullptr;
    elf_internal_sym *isym = nullptr;
    if (!elf_x86_scan_reloc_symbol(htab, input, rel, r_symndx, &h, &isym)) return false;
    // The transition rewrites r_type in place, so the type the input used is kept here for the
    // comparison after it.
    const unsigned tls_from = r_type;
    if (!rules.transition(info, input, sec, contents, size, &r_type, GOT_UNKNOWN, rel, rel_end, h, r_symndx, false))
      return false;
    // A general or local dynamic access is a pair: the address load and the call to
    // __tls_get_addr. When the pair was turned into another access, the call's relocation went
    // with it, so the loop steps over it.
    if ((tls_from == rules.tls_gd || tls_from == rules.tls_ld) && r_type != tls_from) ++rel;
    // The type after the transition decides what to take back. Local dynamic accesses share one
    // count for the whole module, other GOT uses have one per symbol, and an access that became
    // local exec has no slot to give up.
    switch (rules.got_use(r_type)) {
      case elf_x86_got_use::module: take_back(htab->tls_ld_or_ldm_got.refcount); break;
      case elf_x86_got_use::got:
        // A local indirect function has h set as well, so its count lies in its own entry. The
        // per-object array, indexed by symbol number, serves the other locals and may not exist.
        if (h) take_back(h->got.refcount);
        else if (elf_x86_tdata(input)->local_got_refcounts) take_back(elf_x86_tdata(input)->local_got_refcounts[r_symndx]);
        break;
      case elf_x86_got_use::none: break;
    }
  }
  return true;
}

// Decides whether a relocation against an absolute symbol is possible in position-independent
// output. Other relocations pass with *no_dynreloc false. An accepted absolute one sets it to
// true, which tells the scan not to count a dynamic relocation, in step with
// elf_x86_need_dynamic_reloc.
bool _olib_elf_x86_valid_reloc_p(olib_section *sec, olib_link_info *info, const elf_x86_link_hash_table *htab,
                                 unsigned r_type, const olib_howto *howto, elf_link_hash_entry *h,
                                 const elf_internal_sym *isym, bool *no_dynreloc) {
  using namespace x86_rtype;
  *no_dynreloc = false;
  if (!olib_link_pic(info)) return true;
  // A NONE record (R_386_NONE is 0 too) has no field for a value to move.
  if (r_type == R_X86_64_NONE) return true;
  // A global must also be bound inside this output. An absolute symbol that another module may
  // override can end up with a value that is not absolute, so it is handled as an ordinary symbol.
  const bool absolute = h ? elf_x86_is_abs_symbol(h) && _olib_x86_elf_link_symbol_references_local(info, h)
                          : isym && isym->st_shndx == SHN_ABS;
  if (!absolute) return true;
  // The value does not move with the output's base: only a field that
  // holds it as data (or an x86-64 GOT load, which becomes an immediate)
  // can take it, and without a dynamic relocation.
  bool allowed;
  // The two machines number their types independently, so the table's id has to pick the list
  // first. The number 20, for example, is R_386_16 on i386 but R_X86_64_TLSLD on x86-64.
  if (htab->elf.hash_table_id == I386_ELF_DATA) {
    allowed = r_type == R_386_32 || r_type == R_386_16 || r_type == R_386_8;
  } else {
    switch (r_type) {
      case R_X86_64_64: case R_X86_64_32: case R_X86_64_32S: case R_X86_64_16: case R_X86_64_8:
      case R_X86_64_GOTPCREL: case R_X86_64_GOTPCRELX: case R_X86_64_REX_GOTPCRELX:
        allowed = true;
        break;
      default:
        // PC-relative types end up here, among others. Their field holds the value minus the
        // place, and the place moves with the load address while the value stays, so no constant
        // could be right.
        allowed = false;
        break;
    }
  }
  if (allowed) {
    *no_dynreloc = true;
    return true;
  }
  olib *input = sec->owner;
  info->callbacks->einfo("%F%P: %pB: relocation %s against absolute symbol `%s' in section `%pA' is disallowed\n",
                         input, howto->name, _olib_elf_reloc_symbol_label(input, h, isym), sec);
  return false;
}

// Common entry checks of the back ends' relocation step. Null means the section cannot be
// relocated. The ELF test has to come before elf_tdata is read, because that data exists only for
// ELF objects.
elf_x86_link_hash_table *elf_x86_relocate_start(olib_link_info *info, olib *input, olib_section *input_section,
                                                unsigned object_id) {
  elf_x86_link_hash_table *htab = elf_x86_link_table(info);
  if (!htab) return nullptr;
  if (!olib_is_elf(input)) {
    olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  if (_olib_elf_link_relocs_unscanned(input, input_section, info)) return nullptr;
  // An ELF input of another back end carries private data of another layout, so the x86 accessors
  // used later must not see it.
  if (elf_tdata(input)->object_id != object_id) {
    olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  // Done only after the input is accepted and before a relocation is applied, so that values
  // relative to the module's TLS base find it in place.
  _olib_x86_elf_set_tls_module_base(info);
  return htab;
}

// Reports a relocation that position-independent output cannot hold, for example "relocation
// R_X86_64_32 against undefined symbol `foo' can not be used when making a shared object;
// recompile with -fPIC". It sets the error but returns nothing, so the caller has to fail by
// itself. local_name is used only when h is null.
void elf_x86_need_pic(olib_link_info *info, olib *input, olib_section *sec, elf_link_hash_entry *h,
                      const char *local_name, const olib_howto *howto) {
  const char *v = "", *und = "", *pic = "";
  const char *name = local_name;
  const char *object = olib_link_dll(info) ? "a shared object" : olib_link_pie(info) ? "a PIE object" : "a PDE object";
  if (h) {
    name = h->root.root.string;
    // The visibility picks the wording. The advice to recompile is given only for default
    // visibility here, and for locals below; for the other three pic stays empty.
    switch (elf_st_visibility(h->other)) {
      case STV_HIDDEN_VIS: v = "hidden symbol "; break;
      case STV_INTERNAL_VIS: v = "internal symbol "; break;
      case STV_PROTECTED_VIS: v = "protected symbol "; break;
      default:
        // A symbol whose visibility bits say default can still be flagged as protected on its x86
        // entry. The text then says so, and the advice is kept.
        v = elf_x86_hash_entry(h)->def_protected ? "protected symbol " : "symbol ";
        pic = olib_link_dll(info) ? "; recompile with -fPIC" : "; recompile with -fPIE";
        break;
    }
    if (!h->def_regular && !h->def_dynamic) und = "undefined ";
  } else {
    pic = olib_link_dll(info) ? "; recompile with -fPIC" : "; recompile with -fPIE";
  }
  _olib_error_handler("%pB: relocation %s against %s%s`%s' can not be used when making %s%s", input, howto->name,
                      und, v, name ? name : "", object, pic);
  olib_set_error(olib_error_bad_value);
  (void)sec;
}

// Only prints. Setting the error code and failing are left to the caller.
void elf_x86_unresolvable_reloc(olib *input, olib_section *input_section, const elf_internal_rela *rel,
                                const olib_howto *howto, const char *name) {
  _olib_error_handler("%pB(%pA+%#lx): unresolvable %s relocation against symbol `%s'", input, input_section,
                      (unsigned long)rel->r_offset, howto->name, name);
}

// Prints the same report, sets the error and returns 0, so that a relocation step can return the
// result directly as its own failure.
int elf_x86_unscanned_reloc(olib *input, olib_section *input_section, const elf_internal_rela *rel,
                            const olib_howto *howto, const char *name) {
  elf_x86_unresolvable_reloc(input, input_section, rel, howto, name);
  olib_set_error(olib_error_bad_value);
  return 0;
}

// Looks up the symbol of a dynamic relocation in the bytes of the output's .dynsym, not in the
// hash table. The answer is therefore meaningful only once the symbol has been written there. REL
// must be encoded for the output's ELF class.
bool elf_x86_reloc_against_dynamic_ifunc(const olib_link_info *info, const elf_internal_rela *rel) {
  elf_link_hash_table *e = elf_hash_table(info);
  olib_section *dynsym = e ? e->dynsym : nullptr;
  // A static link has no .dynsym, and without its bytes there is nothing to read. Both count as
  // not an indirect function.
  if (dynsym == nullptr || dynsym->contents == nullptr || dynsym->output_section == nullptr) return false;
  olib *output = dynsym->output_section->owner;
  const elf_size_info *s = get_elf_backend_data(output)->s;
  const uint64_t symndx = elf_x86_r_sym(rel->r_info, s->arch_size == 64);
  // Index 0 names no symbol. The bound is the number of whole entries: a .dynsym of 72 bytes with
  // 24-byte symbols allows indexes 1 and 2 and refuses 3.
  if (symndx == 0 || s->sym_size == 0 || symndx >= dynsym->size / s->sym_size) return false;
  elf_internal_sym sym;
  if (!s->swap_symbol_in(output, dynsym->contents + symndx * s->sym_size, nullptr, &sym)) return false;
  return st_type(sym.st_info) == STT_GNU_IFUNC;
}

// Tells whether, in position-independent output, the address of an indirect function defined here
// is its PLT entry. A position-dependent output gets false, so
// _olib_x86_elf_link_fixup_ifunc_symbol tests for that kind separately.
bool elf_x86_ifunc_plt_is_address(olib_link_info *info, const elf_link_hash_entry *h) {
  if (!olib_link_pic(info) || h->type != STT_GNU_IFUNC || !h->def_regular || h->plt.offset == ~uint64_t(0))
    return false;
  // An executable's own definition cannot be overridden by another module, so its entry can stand
  // for the function everywhere.
  if (olib_link_executable(info)) return true;
  // A shared object's pointers reach other modules, which can call only an
  // entry that does not need their GOT register.
  return elf_x86_ifunc_plt_exportable(info) &&
         (h->dynindx == -1 || h->forced_local || olib_elf_symbolic_bind(info, h));
}

// An x86-64 entry reaches its GOT slot relative to the instruction pointer, and an i386 entry in a
// position-dependent output uses an absolute address, so anyone may call either. A
// position-independent i386 entry goes through %ebx, which a caller from another module has not
// set to this GOT.
bool elf_x86_ifunc_plt_exportable(olib_link_info *info) {
  return elf_x86_hash_table(info)->elf.hash_table_id == X86_64_ELF_DATA || !olib_link_pic(info);
}

// Checks that a symbol may be addressed by its distance from the GOT. The caller supplies both
// messages: undefined_fmt takes the input, the kind of symbol and the name, and protected_fmt
// takes the input, "function" or "data" and the name. Their argument order must match the calls
// below. Locals always pass.
bool elf_x86_gotoff_allowed(olib_link_info *info, olib *input, elf_link_hash_entry *h, const char *name,
                            bool check_undefined, const char *undefined_fmt, const char *protected_fmt) {
  if (h == nullptr) return true;
  // The distance is a link-time constant only if the symbol lies in this output. One that no
  // regular object defines may land in another module at any distance.
  if (check_undefined && !h->def_regular) {
    const char *v = "symbol";
    switch (elf_st_visibility(h->other)) {
      case STV_HIDDEN_VIS: v = "hidden symbol"; break;
      case STV_INTERNAL_VIS: v = "internal symbol"; break;
      case STV_PROTECTED_VIS: v = "protected symbol"; break;
      default: break;
    }
    _olib_error_handler(undefined_fmt, input, v, name);
    olib_set_error(olib_error_bad_value);
    return false;
  }
  // An executable may hold a copy of a shared object's data, or use its own PLT entry as a
  // function's address. A fixed distance to the protected definition would then disagree with the
  // address the rest of the program uses.
  if (olib_link_dll(info) && elf_st_visibility(h->other) == STV_PROTECTED_VIS &&
      (h->type == STT_FUNC || h->type == STT_OBJECT) && !_olib_elf_symbol_refs_local_p(h, info, false)) {
    _olib_error_handler(protected_fmt, input, h->type == STT_FUNC ? "function" : "data", name);
    olib_set_error(olib_error_bad_value);
    return false;
  }
  return true;
}

// Last step for a relocation: writes the field and turns the outcome into a message. True means
// that the link can go on, not that the field is right, since an ordinary overflow is handed to
// the callback and also returns true.
bool elf_x86_apply_reloc(olib_link_info *info, const olib_howto *howto, olib *input, olib_section *input_section,
                         uint8_t *contents, const elf_internal_rela *rel, uint64_t relocation, int64_t addend,
                         elf_link_hash_entry *h, const char *name, bool unresolved, bool converted) {
  // Debugging sections may name a symbol a shared object defines.
  if (unresolved && !((input_section->flags & SEC_DEBUGGING) && h && h->def_dynamic)) {
    elf_x86_unresolvable_reloc(input, input_section, rel, howto, name);
    return false;
  }
  olib_reloc_status r =
      _olib_final_link_relocate(howto, input, input_section, contents, rel->r_offset, relocation, addend);
  if (r == olib_reloc_ok) return true;
  if (r == olib_reloc_overflow) {
    // A converted load holds the symbol's own value or distance where the distance to a nearby GOT
    // slot used to be. It can overflow although the original would have fitted, which is why the
    // message suggests linking without the conversion.
    if (converted) {
      info->callbacks->einfo("%F%P: failed to convert GOTPCREL relocation; relink with --no-relax\n");
      return false;
    }
    info->callbacks->reloc_overflow(info, h ? &h->root : nullptr, name, howto->name, 0, input,
                                    input_section, rel->r_offset);
    return true;
  }
  _olib_error_handler("%pB(%pA+%#lx): reloc against `%s': error %d", input, input_section,
                      (unsigned long)rel->r_offset, name, int(r));
  return false;
}

bool elf_x86_got_resolved_locally(olib_link_info *info, elf_link_hash_entry *h) {
  const elf_link_hash_table *e = elf_hash_table(info);
  return !e->dynamic_sections_created || (h->dynindx == -1 && !h->forced_local) ||
         (!olib_link_pic(info) && h->forced_local) ||
         (olib_link_pic(info) && _olib_x86_elf_link_symbol_references_local(info, h)) ||
         (h->root.type == olib_link_hash_undefweak && elf_st_visibility(h->other) != 0);
}

bool elf_x86_plt_sections(olib_link_info *info, elf_link_hash_entry *h, bool local_undefweak, olib_section **plt,
                          olib_section **gotplt, olib_section **relplt) {
  elf_link_hash_table *e = elf_hash_table(info);
  // Without .plt the entry is an indirect function's of a static link.
  *plt = e->splt ? e->splt : e->iplt;
  *gotplt = e->splt ? e->sgotplt : e->igotplt;
  *relplt = e->splt ? e->srelplt : e->irelplt;
  // An entry normally needs a dynamic symbol for the loader to look up. An indirect function
  // defined here does without one, because its relocation can carry the resolver's address
  // instead.
  const bool ifunc_local = h->type == STT_GNU_IFUNC && h->def_regular &&
                           (h->forced_local || olib_link_executable(info));
  return *plt && *gotplt && *relplt && (h->dynindx != -1 || local_undefweak || ifunc_local);
}

// Names the symbol as well as it can: a global from its entry, a local by reading its symbol
// through the table's cache. If neither works the placeholder name stays, so the report appears in
// any case.
void elf_x86_tls_transition_failed(olib_link_info *info, olib *input, olib_section *sec, const elf_internal_rela *rel,
                                   elf_link_hash_entry *h, uint64_t r_symndx, const olib_howto *from,
                                   const olib_howto *to) {
  const char *name = "*unknown*";
  if (h) {
    name = h->root.root.string;
  } else if (elf_x86_link_hash_table *htab = elf_x86_link_table(info)) {
    elf_internal_sym *isym = olib_sym_from_r_symndx(&htab->local_sym_cache, input, r_symndx);
    if (isym) name = _olib_elf_reloc_symbol_label(input, nullptr, isym);
  }
  _olib_error_handler("%pB: TLS transition from %s to %s against `%s' at %#lx in section `%pA' failed", input,
                      from->name, to->name, name, (unsigned long)rel->r_offset, sec);
  olib_set_error(olib_error_bad_value);
}

// Rejects a non-TLS relocation against a TLS symbol. A global counts only when it is defined, so
// an undefined one passes here. With neither h nor isym there is nothing to judge and it passes
// too.
bool elf_x86_plain_symbol_fits(olib *input, olib_section *sec, const elf_internal_rela *rel, const olib_howto *howto,
                               elf_link_hash_entry *h, const elf_internal_sym *isym) {
  if (h ? h->type != STT_TLS ||
              (h->root.type != olib_link_hash_defined && h->root.type != olib_link_hash_defweak)
        : isym == nullptr || st_type(isym->st_info) != STT_TLS)
    return true;
  _olib_error_handler("%pB(%pA+%#lx): %s used with TLS symbol %s", input, sec, (unsigned long)rel->r_offset,
                      howto->name, _olib_elf_reloc_symbol_label(input, h, isym));
  olib_set_error(olib_error_bad_value);
  return false;
}

// The reverse check of elf_x86_plain_symbol_fits: a TLS relocation needs a TLS symbol, and a
// definition made here must lie in a TLS section. An offset within the TLS block makes no sense
// for anything else.
bool elf_x86_tls_symbol_fits(olib *input, olib_section *sec, const elf_internal_rela *rel, const olib_howto *howto,
                             elf_link_hash_entry *h, const elf_internal_sym *isym) {
  const char *name = _olib_elf_reloc_symbol_label(input, h, isym);
  // Where a definition made here lies; none for one a shared object
  // defines.
  olib_section *def = nullptr;
  unsigned type;
  if (h) {
    type = h->type;
    if ((h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) &&
        !(h->def_dynamic && !h->def_regular))
      def = h->root.u.def.section;
  } else {
    if (!isym) return true;
    type = st_type(isym->st_info);
    // Indexes from SHN_LORESERVE upwards, such as SHN_ABS and SHN_COMMON, are codes and not places
    // in the section table, so they must not be looked up.
    if (isym->st_shndx != SHN_UNDEF && isym->st_shndx < SHN_LORESERVE)
      def = olib_section_from_elf_index(input, isym->st_shndx);
    // The helper sees the section as well as the type, so a local that is not typed STT_TLS can
    // still count as one. Globals are judged by their type alone.
    if (_olib_elf_tls_symbol_p(type, def, true)) type = STT_TLS;
  }
  if (type != STT_TLS) {
    _olib_error_handler("%pB(%pA+%#lx): %s used with non-TLS symbol %s", input, sec, (unsigned long)rel->r_offset,
                        howto->name, name);
  } else if (_olib_elf_tls_outside_tls_sections(def)) {
    _olib_error_handler("%pB(%pA+%#lx): %s against TLS symbol `%s' defined outside any TLS section (in %pA)", input,
                        sec, (unsigned long)rel->r_offset, howto->name, name, def);
  } else {
    return true;
  }
  olib_set_error(olib_error_bad_value);
  return false;
}

// On success the caller owns *contents and must release it with free. The pointer is null when the
// section is empty or has no contents, and also on failure, so the return value is needed to tell
// these apart.
bool elf_x86_read_scan_contents(olib *input, olib_section *sec, uint64_t size, uint8_t **contents) {
  *contents = nullptr;
  if (size == 0 || (sec->flags & SEC_HAS_CONTENTS) == 0) return true;
  auto *bytes = static_cast<uint8_t *>(olib_malloc(size));
  if (bytes && olib_get_section_contents(input, sec, bytes, 0, size)) {
    *contents = bytes;
    return true;
  }
  // Covers both a failed allocation, where bytes is null, and a failed read.
  std::free(bytes);
  return false;
}

// Keeps what the scan rewrote until the relocation step. Bytes and relocations must be kept
// together: a converted instruction with its old relocation, or the reverse, would be relocated
// wrongly. The copies are allocated on the input, so the caller remains free to release its own
// buffers.
bool elf_x86_keep_converted(olib *input, olib_section *sec, const uint8_t *contents, uint64_t size,
                            const elf_internal_rela *relocs) {
  auto *kept = static_cast<uint8_t *>(olib_alloc(input, size));
  if (!kept) return false;
  std::memcpy(kept, contents, size);
  sec->contents = kept;
  // Marks the contents as held in memory, so that later reads take the rewritten bytes and not
  // those of the file.
  sec->flags |= SEC_IN_MEMORY;
  elf_section_data *esd = elf_section_data_of(sec);
  // If the section already holds this very array, the changed types were written into it and no
  // copy is needed.
  if (esd->relocs != relocs) {
    auto *copy = static_cast<elf_internal_rela *>(olib_alloc(input, sizeof(elf_internal_rela) * sec->reloc_count));
    if (!copy) return false;
    std::memcpy(copy, relocs, sizeof(elf_internal_rela) * sec->reloc_count);
    esd->relocs = copy;
  }
  return true;
}

// Checks that LEN bytes starting FROM bytes away from OFFSET lie within SIZE, before an
// instruction around a relocation is read or rewritten. With size 100, offset 96 and from -2, a
// length of 6 just fits and 7 does not.
bool elf_x86_rewrite_fits(olib_link_info *info, olib *input, uint64_t size, uint64_t offset, int64_t from,
                          uint64_t len) {
  // The order of the tests prevents wrap-around. Offset 2 with from -3 is refused before the sum
  // is formed, and the subtraction from size happens only once the start is known not to exceed
  // it.
  if ((from < 0 && offset < uint64_t(-from)) || offset + from > size || size - (offset + from) < len) {
    info->callbacks->einfo("%F%P: corrupt input: %pB\n", input);
    return false;
  }
  return true;
}

// Returns the entry that calls should reach. The second PLT comes first, because there the main
// PLT's entry serves only lazy binding. The last line assumes an entry in plt_got without a check,
// so the symbol must have an entry in one of the three.
uint64_t elf_x86_plt_entry_vma(const elf_x86_link_hash_table *htab, elf_link_hash_entry *h) {
  auto *eh = elf_x86_hash_entry(h);
  if (htab->plt_second && eh->plt_second_offset != NO_ENTRY)
    return elf_x86_output_address(htab->plt_second) + eh->plt_second_offset;
  olib_section *plt = htab->elf.splt ? htab->elf.splt : htab->elf.iplt;
  if (h->plt.offset != NO_ENTRY && plt) return elf_x86_output_address(plt) + h->plt.offset;
  return elf_x86_output_address(htab->plt_got) + eh->plt_got.offset;
}

// Finds section, value and hash entry for one relocation and says how to proceed: apply means that
// OUT is complete, skip that nothing more is to be done, drop that the relocation itself should
// go, and fail that the link is in error. It may change the relocation and the field's bytes, so
// it must run only once per relocation.
elf_x86_resolve_result elf_x86_resolve_reloc_symbol(olib *output, olib_link_info *info, olib *input,
                                                    olib_section *input_section, uint8_t *contents,
                                                    elf_internal_rela *rel, uint64_t r_symndx,
                                                    const olib_howto *howto, elf_internal_sym *local_syms,
                                                    olib_section **local_sections, bool rela,
                                                    elf_x86_reloc_symbol *out) {
  elf_x86_link_hash_table *htab = elf_x86_hash_table(info);
  elf_internal_shdr *symtab_hdr = &elf_tdata(input)->symtab_hdr;
  const unsigned nlocals = symtab_hdr->sh_info;
  const uint64_t size = input_section->rawsize ? input_section->rawsize : input_section->size;
  *out = {};

  // Offsets come from the input: one outside its section is an error, not
  // a write past the contents.
  const unsigned field = olib_get_reloc_size(howto);
  // Written as a subtraction so that a huge offset cannot wrap. With 16 bytes and a 4-byte field,
  // offset 12 passes and 13 fails, as only 3 bytes remain.
  if (rel->r_offset > size || size - rel->r_offset < field) {
    _olib_error_handler("%pB(%pA+%#lx): relocation %s lies outside its section", input, input_section,
                        (unsigned long)rel->r_offset, howto->name);
    olib_set_error(olib_error_bad_value);
    return x86_reloc_fail;
  }

  if (r_symndx < nlocals) {
    elf_internal_sym *sym = &local_syms[r_symndx];
    olib_section *sec = local_sections[r_symndx];
    out->sym = sym;
    // No other input can define a local symbol: a named one without a
    // section is undefined for good (a relocatable link keeps it for the
    // next link).  Symbol 0 stands for no symbol at all.
    if (r_symndx != 0 && howto->type != 0 && sec && olib_is_und_section(sec) && (sym->st_info >> 4) != STB_WEAK &&
        !olib_link_relocatable(info))
      info->callbacks->undefined_symbol(info, olib_elf_sym_name(input, symtab_hdr, sym, nullptr), input,
                                        input_section, rel->r_offset, true);
    // Without an output section there is no address, and the value stays 0 from the reset of OUT.
    if (sec && sec->output_section) {
      // With RELA the addend is in the record, so the helper gets both sec and rel to adjust. With
      // REL the addend is in the section's bytes, and the two cases below have to patch it there.
      if (rela) {
        out->relocation = _olib_elf_rela_local_sym(output, sym, &sec, rel);
      } else {
        out->relocation = elf_x86_output_address(sec) + sym->st_value;
        if (st_type(sym->st_info) == STT_SECTION && olib_link_relocatable(info) && sec->output_offset != 0) {
          // A kept relocation against the section's symbol now names the
          // output section's: its in-place addend moves by where the input
          // section landed.
          uint8_t *where = contents + rel->r_offset;
          // The sum wraps to the width of the field. An addend of 8 in a section placed at offset
          // 0x40 becomes 0x48.
          switch (field) {
            case 0: break;  // R_386_NONE and the like have no field
            case 1: *where = uint8_t(*where + sec->output_offset); break;
            case 2: olib_putl16(uint16_t(olib_getl16(where) + sec->output_offset), where); break;
            case 4: olib_putl32(uint32_t(olib_getl32(where) + sec->output_offset), where); break;
            default: _olib_abort("elf-x86", __LINE__, "elf_x86_resolve_reloc_symbol");
          }
        } else if (st_type(sym->st_info) == STT_SECTION && sec->info_type == SEC_INFO_TYPE_MERGE &&
                   !olib_link_relocatable(info) && field == 4) {
          // The addend in the field names a place in a merged section: move
          // it to where the merged copy lives.
          int64_t addend = int32_t(olib_getl32(contents + rel->r_offset));
          // A PC-relative field counts from its end, so its addend is 4 less than the place it
          // means. The 4 is added before the lookup, since the raw number could fall into the
          // preceding merged string, and taken off again afterwards.
          if (howto->pc_relative) addend += 4;
          olib_section *msec = sec;
          const uint64_t merged = _olib_elf_rel_local_sym(output, sym, &msec, uint64_t(addend));
          // The new addend is chosen so that adding out->relocation later gives the merged copy's
          // address. If the symbol is at 0x1000 and the copy at 0x1230, the field gets 0x230, or
          // 0x22c when PC-relative.
          int64_t moved = int64_t(merged + msec->output_section->vma + msec->output_offset - out->relocation);
          if (howto->pc_relative) moved -= 4;
          olib_putl32(uint32_t(moved), contents + rel->r_offset);
        }
      }
    }
    // Stored only now because the RELA helper above was given the address of sec and may have
    // replaced it.
    out->sec = sec;
    // The scan makes the entry of a local indirect function; a section
    // that is not loaded was not scanned, and there its address is the
    // plain value.
    const bool local_ifunc = st_type(sym->st_info) == STT_GNU_IFUNC && !olib_link_relocatable(info) &&
                             elf_local_ifunc_kept(input, sym);
    // The last argument asks for a lookup only: creating an entry now would be too late, as its
    // PLT and GOT space was laid out earlier.
    elf_link_hash_entry *h = local_ifunc ? _olib_elf_x86_get_local_sym_hash(htab, input, rel, false) : nullptr;
    if (h == nullptr && local_ifunc && (input_section->flags & SEC_ALLOC) != 0)
      _olib_abort("elf-x86", __LINE__, "elf_x86_resolve_reloc_symbol");
    if (h != nullptr) {
      // Gives the entry the symbol's value and section, so that code working on out->h can treat
      // it as a defined global.
      h->root.u.def.value = sym->st_value;
      h->root.u.def.section = sec;
      out->h = h;
    }
  } else {
    elf_link_hash_entry **sym_hashes = elf_sym_hashes(input);
    if (!sym_hashes || !sym_hashes[r_symndx - nlocals]) return x86_reloc_fail;
    elf_link_hash_entry *h = elf_follow_link(sym_hashes[r_symndx - nlocals]);
    out->h = h;
    if (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) {
      out->sec = h->root.u.def.section;
      if (out->sec && out->sec->output_section)
        out->relocation = h->root.u.def.value + elf_x86_output_address(out->sec);
      // A value from a shared object is not known here. The caller must route the access through a
      // PLT or GOT entry or a dynamic relocation and clear the mark; otherwise elf_x86_apply_reloc
      // reports the symbol as unresolvable.
      out->unresolved = olib_elf_value_from_shared_p(h);
    } else if (h->root.type == olib_link_hash_undefweak) {
    } else if (!olib_link_relocatable(info)) {
      // An undefined weak symbol took the empty branch above and keeps the value 0 without a
      // report. A strong one may be ignored only with default visibility, because no other module
      // can supply a hidden, internal or protected symbol.
      bool ignore = info->unresolved_in_objects == RM_IGNORE && elf_st_visibility(h->other) == 0;
      if (!ignore)
        info->callbacks->undefined_symbol(info, h->root.root.string, input, input_section, rel->r_offset,
                                          (info->unresolved_in_objects == RM_DIAGNOSE && !info->warn_unresolved) ||
                                              elf_st_visibility(h->other) != 0);
    }
  }

  olib_section *sec = out->sec;
  // A discarded section is recognized by having the absolute section as its output while not being
  // absolute itself. This comes before the exit for relocatable links, since their kept
  // relocations must not refer to removed contents either.
  if (sec && !olib_is_abs_section(sec) && sec->output_section && olib_is_abs_section(sec->output_section) &&
      discarded_section(sec)) {
    _olib_clear_contents(howto, input, input_section, contents, rel->r_offset);
    // Type 0 against symbol 0 makes the record a no-op, matching the cleared field.
    rel->r_info = 0;
    rel->r_addend = 0;
    return olib_link_relocatable(info) && (input_section->flags & SEC_DEBUGGING) != 0 ? x86_reloc_drop
                                                                                      : x86_reloc_skip;
  }
  // A relocatable link keeps the relocation for the next link, so the field is not computed. The
  // in-place addend was already adjusted above.
  if (olib_link_relocatable(info)) return x86_reloc_skip;

  out->name = _olib_elf_reloc_symbol_label(input, out->h, out->sym);
  return x86_reloc_apply;
}

namespace {
// Carries the link and the back end's function through the hash table walk, which passes on only a
// single pointer.
struct local_finish {
  olib_link_info *info;
  elf_finish_dynamic_symbol_fn finish;
};
// The walk goes on while this returns nonzero, so a failed entry stops it.
int finish_local_dynamic_symbol(void **slot, void *arg) {
  auto *f = static_cast<local_finish *>(arg);
  return f->finish(f->info->output, f->info, static_cast<elf_link_hash_entry *>(*slot), nullptr) ? 1 : 0;
}
}  // namespace

bool elf_x86_finish_local_ifuncs(olib_link_info *info, elf_finish_dynamic_symbol_fn finish) {
  elf_x86_link_hash_table *htab = elf_x86_link_table(info);
  if (!htab) return false;
  local_finish f{info, finish};
  htab_traverse(htab->loc_hash_table, finish_local_dynamic_symbol, &f);
  return true;
}

// A PIE's undefined weak symbols that stay out of .dynsym still have PLT
// and GOT entries to fill: they lead to address 0, without a dynamic
// relocation.
bool elf_x86_pie_finish_undefweak(olib_link_info *info, elf_finish_dynamic_symbol_fn finish) {
  if (!olib_link_pie(info) || info->hash == nullptr) return true;
  struct walk {
    olib_link_info *info;
    elf_finish_dynamic_symbol_fn finish;
    bool ok;
  } w{info, finish, true};
  // Symbols with a dynamic index are passed over, because they are finished along with their
  // .dynsym record. The first failure is kept in w.ok and ends the walk.
  olib_link_hash_traverse(info->hash, [](olib_link_hash_entry *entry, void *arg) {
    auto *x = static_cast<walk *>(arg);
    auto *h = reinterpret_cast<elf_link_hash_entry *>(entry);
    if (h->root.type == olib_link_hash_undefweak && h->dynindx == -1 &&
        !x->finish(x->info->output, x->info, h, nullptr))
      x->ok = false;
    return x->ok;
  }, &w);
  return w.ok;
}

elf_x86_link_hash_table *_olib_x86_elf_finish_dynamic_sections(olib *output, olib_link_info *info) {
  elf_x86_link_hash_table *htab = elf_x86_link_table(info);
  if (!htab) return nullptr;
  elf_link_hash_table *e = &htab->elf;
  const unsigned word = htab->got_entry_size;
  auto put_word = [word](uint8_t *p, uint64_t v) { word == 8 ? olib_putl64(v, p) : olib_putl32(uint32_t(v), p); };
  // The first three .got.plt words: .dynamic for the loader, then two it fills.
  if (e->sgotplt && e->sgotplt->size > 0) {
    // A linker script that discards .got.plt leaves the absolute section as its output. The
    // entries would have no address, so the link fails here.
    if (e->sgotplt->output_section && olib_is_abs_section(e->sgotplt->output_section)) {
      _olib_error_handler("discarded output section: `%pA'", e->sgotplt);
      return nullptr;
    }
    elf_section_data_of(e->sgotplt->output_section)->this_hdr.sh_entsize = word;
    // The header takes three words, 24 bytes with 8-byte words and 12 with 4-byte ones. A smaller
    // section is left alone so as not to write past its end.
    if (e->sgotplt->contents && e->sgotplt->size >= 3 * word) {
      olib_section *dyn = e->dynobj ? olib_get_linker_section(e->dynobj, ".dynamic") : nullptr;
      put_word(e->sgotplt->contents, dyn ? elf_x86_output_address(dyn) : 0);
      put_word(e->sgotplt->contents + word, 0);
      put_word(e->sgotplt->contents + 2 * word, 0);
    }
  }
  // In a static link the .got.plt header is all there is to do; .dynamic does not exist.
  if (!e->dynamic_sections_created) return htab;

  olib_section *sdyn = olib_get_linker_section(e->dynobj, ".dynamic");
  const elf_backend_data *bed = get_elf_backend_data(output);
  if (!sdyn || !e->sgot) _olib_abort("elf-x86", __LINE__, "_olib_x86_elf_finish_dynamic_sections");
  const unsigned dyn_size = bed->s->dyn_size;
  // Goes through the whole entries only and rewrites those whose value depends on layout. Other
  // tags take the continue and keep their bytes as they are.
  for (uint64_t at = 0; sdyn->contents && at + dyn_size <= sdyn->size; at += dyn_size) {
    elf_internal_dyn dyn;
    bed->s->swap_dyn_in(output, sdyn->contents + at, &dyn);
    switch (dyn.d_tag) {
      case elf_dt::DT_PLTGOT:
        dyn.d_un = elf_x86_output_address(e->sgotplt);
        break;
      // Address and size both come from the output section, here and in DT_PLTRELSZ. The loader
      // thus sees all PLT relocations that were placed there, not just those of srelplt, and the
      // two tags must keep using the same source.
      case elf_dt::DT_JMPREL:
        dyn.d_un = e->srelplt->output_section->vma;
        break;
      case elf_dt::DT_PLTRELSZ:
        dyn.d_un = e->srelplt->output_section->size;
        break;
      // The lazy TLS descriptor entry is stored as an offset into .plt, and its slot, for the next
      // tag, as an offset into .got. Only now can both become addresses.
      case elf_dt::DT_TLSDESC_PLT:
        dyn.d_un = elf_x86_output_address(e->splt) + e->tlsdesc_plt;
        break;
      case elf_dt::DT_TLSDESC_GOT:
        dyn.d_un = elf_x86_output_address(e->sgot) + e->tlsdesc_got;
        break;
      default:
        continue;
    }
    bed->s->swap_dyn_out(output, &dyn, sdyn->contents + at);
  }
  for (olib_section *s : {htab->plt_got, htab->plt_second})
    if (s && s->size > 0 && s->output_section)
      elf_section_data_of(s->output_section)->this_hdr.sh_entsize = htab->non_lazy_plt->plt_entry_size;
  if (e->sgot->size > 0 && e->sgot->output_section)
    elf_section_data_of(e->sgot->output_section)->this_hdr.sh_entsize = word;

  // The PLT FDEs' start addresses, PC-relative from the field (after the
  // 24-byte CIE and the FDE's length and CIE pointer); then the records go
  // through the .eh_frame editor that merged them with the inputs'.
  const std::pair<olib_section *, olib_section *> unwinds[] = {
      {htab->plt_eh_frame, e->splt}, {htab->plt_got_eh_frame, htab->plt_got}, {htab->plt_second_eh_frame, htab->plt_second}};
  for (const auto &[eh, plt] : unwinds) {
    // The start address occupies bytes 32 to 35, hence the minimum of 36. The larger of the two
    // sizes is used because the bytes still have their unedited layout even if editing has made
    // the section smaller.
    if (!eh || !eh->contents || std::max(eh->size, eh->rawsize) < 36 || (eh->flags & SEC_EXCLUDE) || !eh->output_section) continue;
    if (!plt || plt->size == 0 || (plt->flags & SEC_EXCLUDE) || !plt->output_section ||
        olib_is_abs_section(plt->output_section))
      continue;
    // 32 is the 24-byte CIE plus 4 bytes of length and 4 of CIE pointer. With the unwind section
    // at 0x2000 the field is at 0x2020, and a PLT at 0x1020 gives -0x1000, stored as 0xfffff000.
    const uint64_t field = elf_x86_output_address(eh) + 32;
    olib_putl32(uint32_t(elf_x86_output_address(plt) - field), eh->contents + 32);
    // Must follow the store above, since the editor writes out the bytes it is given here.
    if (eh->info_type == SEC_INFO_TYPE_EH_FRAME && !_olib_elf_write_section_eh_frame(output, info, eh, eh->contents))
      return nullptr;
  }
  return htab;
}

// True for an undefined weak symbol whose address is settled as 0 in this link: either it is bound
// here, or an executable marked it so through zero_undefweak. Such a symbol needs no lookup by the
// loader.
bool elf_x86_undefweak_resolved_to_zero(olib_link_info *info, elf_link_hash_entry *h) {
  return h->root.type == olib_link_hash_undefweak &&
         (_olib_x86_elf_link_symbol_references_local(info, h) ||
          (olib_link_executable(info) && elf_x86_hash_entry(h)->zero_undefweak > 0));
}

// An initial exec access can become local exec when the variable lies in the executable's own TLS
// block, whose distance from the thread pointer is fixed at link time. A symbol that has a dynamic
// index and no regular definition may come from a shared object and stays as it is. h must not be
// null.
bool elf_x86_tls_ie_to_le(const olib_link_info *info, const elf_link_hash_entry *h, unsigned tls_type) {
  return olib_link_executable(info) && (h->dynindx == -1 || h->def_regular) && (tls_type & GOT_TLS_IE) &&
         tls_type != GOT_TLS_GDESC && tls_type != GOT_TLS_GD_BOTH_P;
}

// Chooses between a dynamic relocation that names the symbol and one that only adds the load base.
// The base is enough for a data pointer to a definition that cannot be overridden: one in a
// position-independent executable, or one bound symbolically in a shared object.
bool elf_x86_dynamic_reloc_names_symbol(const olib_link_info *info, const elf_link_hash_entry *h, bool pc_type) {
  return h && h->dynindx != -1 &&
         (pc_type || !olib_link_pic(info) || !h->def_regular ||
          !(olib_link_executable(info) || olib_elf_symbolic_bind(info, h)));
}

// The relocation step's side of a contract with the scan: it must say yes for just those fields
// for which space was reserved. More would overrun the dynamic relocation section, fewer would
// leave unused records in it.
bool elf_x86_need_dynamic_reloc(olib_link_info *info, elf_link_hash_entry *h, const olib_section *sec, bool pc_type) {
  const bool resolved_to_zero = h && elf_x86_undefweak_resolved_to_zero(info, h);
  if (olib_link_pic(info)) {
    // An absolute symbol bound here has its value wherever the output is
    // loaded (a GOT load of one becomes an immediate); the scan counted no
    // relocation for it.
    if (h ? elf_x86_is_abs_symbol(h) && _olib_x86_elf_link_symbol_references_local(info, h)
          : sec && olib_is_abs_section(sec))
      return false;
    // A PIE's copied or undefined symbols are reached without one.
    if (olib_link_pie(info) && pc_type && h && (elf_x86_needs_copy(h) || h->root.type == olib_link_hash_undefined))
      return false;
    // An undefined weak symbol resolved to 0 keeps a dynamic index only
    // for its PC-relative fields, which the loader then fixes.
    if (resolved_to_zero) return pc_type && h->dynindx != -1;
    // A stored address changes with the load base and always needs a relocation. A PC-relative
    // distance needs one only if the symbol may lie in another module; for a local, where h is
    // null, both ends move together.
    return !pc_type || (h && !_olib_elf_symbol_refs_local_p(h, info, true));
  }
  // In a position-dependent output only symbols found at load time matter: those a shared object
  // alone defines, or undefined ones. non_got_ref rules out symbols whose references are served by
  // a copy in the executable, and weak symbols settled as 0 are left out as well.
  return h && h->dynindx != -1 && (!h->non_got_ref || resolved_to_zero) &&
         ((h->def_dynamic && !h->def_regular) || h->root.type == olib_link_hash_undefweak ||
          h->root.type == olib_link_hash_undefined) &&
         !resolved_to_zero;
}

namespace {

// Whether the scan counted a dynamic relocation for REL, an .eh_frame field:
// a pointer-sized field the relocation pass would give one.  A pointer to
// an indirect function defined here (a local one has an entry of its own)
// has its record among the function's, when the output is
// position-independent.
bool counted_eh_frame_pointer(olib_link_info *info, olib *input, const elf_internal_rela *rel,
                              elf_link_hash_entry *h, const elf_internal_sym *isym, elf_pointer_slot *slot) {
  elf_x86_link_hash_table *htab = elf_x86_link_table(info);
  const bool elf64 = get_elf_backend_data(input)->s->arch_size == 64;
  const unsigned r_type = elf_x86_r_type(rel->r_info, elf64);
  // Only a pointer-sized absolute field can have been counted; narrower and PC-relative fields
  // have no record to give back.
  if (htab == nullptr || r_type != htab->pointer_r_type) return false;
  elf_link_hash_entry *ifunc = h;
  if (isym != nullptr && (isym->st_info & 0xf) == STT_GNU_IFUNC)
    ifunc = _olib_elf_x86_get_local_sym_hash(htab, input, rel, false);
  // The helper has three answers: 1 for counted, 0 for not counted, and a negative number when the
  // pointer is no such indirect function case and the general rule below must decide.
  if (const int counted = elf_ifunc_pointer_counted(info, ifunc, slot); counted >= 0) return counted == 1;
  const olib_section *sec = nullptr;
  if (isym != nullptr) {
    // An absolute value does not move with the load base, so the scan reserved no relocation for
    // it.
    if (isym->st_shndx == SHN_ABS) return false;
    sec = olib_section_from_elf_index(input, isym->st_shndx);
  }
  return elf_x86_need_dynamic_reloc(info, h, sec, false);
}

}  // namespace

// Returns the dynamic relocation space of .eh_frame fields whose records are dropped, in units of
// the table's record size. The predicate has to match the scan's counting, because space given
// back for an uncounted field would be missing for another relocation.
bool elf_x86_discard_info(olib *input, elf_reloc_cookie *cookie, olib_link_info *info) {
  const elf_x86_link_hash_table *htab = elf_x86_link_table(info);
  return htab != nullptr &&
         _olib_elf_give_back_eh_frame_slots(input, cookie, info, htab->sizeof_reloc, counted_eh_frame_pointer);
}

// Last touches on a dynamic symbol: emits its copy relocation if it has one, and makes the symbols
// for .dynamic and the GOT absolute. copy_type is the machine's own copy relocation type.
void elf_x86_finish_copy_and_abs(olib *output, olib_link_info *info, elf_link_hash_entry *h, elf_internal_sym *sym,
                                 unsigned copy_type) {
  elf_link_hash_table *e = elf_hash_table(info);
  if (h->needs_copy) {
    // A copy needs a dynamic symbol for the loader to look up and a place in this output to copy
    // to. Earlier sizing must have provided both, so their absence is an internal error.
    if (h->dynindx == -1 || !(h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) ||
        !e->srelbss || !e->sdynbss)
      _olib_abort("elf-x86", __LINE__, "elf_x86_finish_copy_and_abs");
    // The loader copies the shared object's initial value here.
    olib_section *srel = h->root.u.def.section == e->sdynrelro ? e->sreldynrelro : e->srelbss;
    const elf_backend_data *bed = get_elf_backend_data(output);
    // The record's offset is the address reserved in this output, not one in the shared object,
    // and its addend is 0.
    elf_internal_rela r{h->root.u.def.value + elf_x86_output_address(h->root.u.def.section),
                        elf_x86_r_info(uint64_t(h->dynindx), copy_type, bed->s->elf_class == elfc::ELFCLASS64), 0};
    if (bed_flag(bed, elf_bed_flag::rela_plts_and_copies_p)) elf_append_rela(output, srel, &r);
    else elf_append_rel(output, srel, &r);
  }
  // SYM is null for symbols without a .dynsym record, and then there is nothing to mark.
  if (sym && (h == e->hdynamic || h == e->hgot)) sym->st_shndx = SHN_ABS;
}

// Makes the .dynsym record of an indirect function point to its PLT entry, so that other modules
// obtain the same address as this output uses and function pointers compare equal. It leaves the
// record alone if the symbol has no main PLT entry or other modules could not call the entry.
void _olib_x86_elf_link_fixup_ifunc_symbol(olib *output, olib_link_info *info, elf_link_hash_entry *h,
                                           elf_internal_sym *sym) {
  if (!sym || !(olib_link_pde(info) || elf_x86_ifunc_plt_is_address(info, h)) || !elf_x86_ifunc_plt_exportable(info) ||
      h->type != STT_GNU_IFUNC || !h->def_regular || h->dynindx == -1 || h->plt.offset == ~uint64_t(0))
    return;
  const elf_x86_link_hash_table *htab = elf_x86_hash_table(info);
  const elf_link_hash_table *e = &htab->elf;
  // Section and offset must come from the same PLT, so both lines test plt_second. Mixing them
  // would give an address inside an unrelated entry.
  const olib_section *plt = htab->plt_second ? htab->plt_second : e->splt ? e->splt : e->iplt;
  const uint64_t offset = htab->plt_second ? elf_x86_hash_entry(h)->plt_second_offset : h->plt.offset;
  _olib_elf_ifunc_symbol_at_plt(output, sym, plt, offset);
}

// Only a defined symbol has a section whose owner can be named, so entries of other types are
// passed over.
void elf_x86_report_local_ifunc(olib_link_info *info, elf_link_hash_entry *h) {
  if (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak)
    info->callbacks->minfo("Local IFUNC function `%s' in %pB\n", h->root.root.string,
                           h->root.u.def.section->owner);
}
