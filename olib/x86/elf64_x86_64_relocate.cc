// Relocation of x86-64 input sections in the final link: each relocation's
// symbol is resolved, TLS sequences are rewritten to the model the scan
// chose, GOT and PLT entries are used (and written once; bit 0 of a GOT
// offset marks a written entry), and the value is applied.  Also the
// finishing of PLT and GOT entries of indirect functions and of .got.plt.
#include <cstring>

#include "olib/x86/elf64_x86_64_tls.h"
#include "olib/elf/elf_kept_relocs.h"
#include "olib/x86/elf_x86_link.h"

using namespace elfc;
using namespace x86_rtype;

namespace {

constexpr uint64_t NO_ENTRY = ~uint64_t(0);
// The section-offset service's answer for a field whose dynamic record is
// dropped while the value is still applied.
constexpr uint64_t DROP_RECORD_APPLY_VALUE = ~uint64_t(1);

// Offset of an address from the thread pointer, which sits at the end of
// the TLS block.  An undefined weak symbol lies at the thread pointer
// itself.
uint64_t tpoff(olib_link_info *info, const elf_link_hash_entry *h, uint64_t address) {
  elf_link_hash_table *e = elf_hash_table(info);
  if (h && h->root.type == olib_link_hash_undefweak) return address;
  if (!e->tls_sec) return 0;
  return address - e->tls_size - e->tls_sec->vma;
}

bool is_got_type(unsigned t) {
  return t == R_X86_64_GOT32 || t == R_X86_64_GOT64 || t == R_X86_64_GOTPCREL || t == R_X86_64_GOTPCRELX ||
         t == R_X86_64_REX_GOTPCRELX || t == R_X86_64_GOTPCREL64 || t == R_X86_64_GOTPLT64;
}

bool pc_or_size_type(unsigned t) {
  return t == R_X86_64_PC8 || t == R_X86_64_PC16 || t == R_X86_64_PC32 || t == R_X86_64_PC32_BND ||
         t == R_X86_64_PC64 || t == R_X86_64_SIZE32 || t == R_X86_64_SIZE64;
}

// call *x@tlscall(%rax) -> a nop of the same length (x32 code has an
// addr32 prefix); false when the call runs past the section.
bool nop_descriptor_call(olib_link_info *info, olib *input, uint8_t *contents, uint64_t size, uint64_t roff) {
  if (contents[roff] == 0x67) {
    if (!elf_x86_rewrite_fits(info, input, size, roff, 0, 3)) return false;
    std::memcpy(contents + roff, "\x0f\x1f\x00", 3);
  } else {
    if (!elf_x86_rewrite_fits(info, input, size, roff, 0, 2)) return false;
    std::memcpy(contents + roff, "\x66\x90", 2);
  }
  return true;
}

// A symbol a shared object defines as data that may not be copied into
// the executable: "-z nocopyreloc", an absolute symbol (which has no
// storage to copy), or a protected definition in an object that forbids
// copies of its protected data.
bool dynamic_data_without_copy(const olib_link_info *info, elf_link_hash_entry *h) {
  if (h->root.type != olib_link_hash_defined && h->root.type != olib_link_hash_defweak) return false;
  const olib_section *def = h->root.u.def.section;
  if (!h->def_dynamic || h->def_regular || def == nullptr || (def->flags & SEC_CODE) != 0) return false;
  if (olib_elf_copy_refused_p(info, h)) return true;
  return elf_x86_hash_entry(h)->def_protected && def->owner && olib_is_elf(def->owner) &&
         elf_tdata(def->owner)->has_no_copy_on_protected;
}

// Whether a PC-relative field cannot reach the symbol: the loader would
// have to write the field, and where the symbol ends up may lie beyond its
// 32 bits (a 64-bit field the loader cannot write at all).  An
// executable's writable field reaches a shared object's data in the
// executable's copy of it, so only data whose copy is refused stays out of
// reach there.  ADDRESS_REF: the field takes the symbol's address (it is
// not a call), which in a PIE a function's PLT entry gives.
bool pc_reference_needs_pic(olib_link_info *info, elf_link_hash_entry *h, const olib_section *input_section,
                            bool address_ref) {
  if ((input_section->flags & SEC_ALLOC) == 0) return false;
  if ((input_section->flags & SEC_READONLY) == 0)
    return olib_link_executable(info) && dynamic_data_without_copy(info, h);
  const bool undefweak = h->root.type == olib_link_hash_undefweak;
  const bool only_dynamic = h->def_dynamic && !h->def_regular;
  const bool no_copy = dynamic_data_without_copy(info, h);
  if (!olib_link_dll(info) && !(olib_link_executable(info) && undefweak && !elf_x86_undefweak_resolved_to_zero(info, h)) &&
      !(olib_link_pie(info) && only_dynamic) && !no_copy)
    return false;
  if (_olib_x86_elf_link_symbol_references_local(info, h)) return !h->def_regular;
  if (olib_link_pie(info) && !no_copy)
    return undefweak || (h->type == STT_FUNC && !address_ref);
  const unsigned visibility = elf_st_visibility(h->other);
  return visibility == STV_DEFAULT_VIS || visibility == STV_PROTECTED_VIS;
}

// Whether the loader can write a field of type R_TYPE with the address of a
// symbol of another module: it knows no 8- or 16-bit record nor a 64-bit
// PC-relative one, and in a 64-bit position-dependent executable, linked
// below 4 GiB, a 32-bit field cannot reach the shared objects above.
bool dynamic_field_loadable(const olib_link_info *info, unsigned r_type, bool class64) {
  switch (r_type) {
    case R_X86_64_8: case R_X86_64_16: case R_X86_64_PC8: case R_X86_64_PC16: case R_X86_64_PC64:
      return false;
    case R_X86_64_32: case R_X86_64_32S: case R_X86_64_PC32: case R_X86_64_PC32_BND:
      return !class64 || olib_link_pic(info);
    default:
      return true;
  }
}

void append_rela(olib *output, olib_section *s, uint64_t offset, uint64_t sym, unsigned type, int64_t addend) {
  // x32 outputs are 32-bit ELF: the symbol index sits above the type byte.
  elf_internal_rela r{offset, elf_x86_r_info(sym, type, get_elf_backend_data(output)->s->elf_class == ELFCLASS64),
                      addend};
  elf_append_rela(output, s, &r);
}

}  // namespace

int elf_x86_64_relocate_section(olib *output, olib_link_info *info, olib *input, olib_section *input_section,
                                uint8_t *contents, elf_internal_rela *relocs, elf_internal_sym *local_syms,
                                olib_section **local_sections) {
  elf_x86_link_hash_table *htab = elf_x86_relocate_start(info, input, input_section, X86_64_ELF_DATA);
  if (!htab) return 0;
  elf_link_hash_table *e = &htab->elf;
  elf_internal_rela *relend = relocs + input_section->reloc_count;
  const uint64_t size = input_section->rawsize ? input_section->rawsize : input_section->size;
  const bool class64 = get_elf_backend_data(input)->s->arch_size == 64;
  elf_x86_obj_data *tdata = elf_x86_tdata(input);
  const uint64_t gotplt_vma = e->sgotplt && e->sgotplt->output_section ? elf_x86_output_address(e->sgotplt) : 0;

  for (elf_internal_rela *rel = relocs; rel < relend; rel++) {
    unsigned r_type = elf_x86_r_type(rel->r_info, class64);
    // The two table types have bit 7 set of their own: they are not
    // relocations the scan rewrote.
    if (r_type == R_X86_64_GNU_VTINHERIT || r_type == R_X86_64_GNU_VTENTRY) continue;
    const bool converted = (r_type & 0x80) != 0 && r_type < 0x100 && elf_x86_scanned(input_section);
    if (converted) {
      r_type &= ~0x80u;
      rel->r_info = (rel->r_info & ~elf_x86_r_type_mask(class64)) | r_type;
    }
    const olib_howto *howto = elf_x86_64_rtype_to_howto(input, r_type);
    if (!howto) {
      _olib_unrecognized_reloc(input, input_section, r_type);
      return 0;
    }
    uint64_t r_symndx = elf_x86_r_sym(rel->r_info, class64);
    elf_x86_reloc_symbol target;
    switch (elf_x86_resolve_reloc_symbol(output, info, input, input_section, contents, rel, r_symndx, howto,
                                         local_syms, local_sections, true, &target)) {
      case x86_reloc_fail: return 0;
      case x86_reloc_skip: continue;
      case x86_reloc_drop:
        if (_olib_elf_drop_discarded_debug_reloc(info, input_section, rel, &relend)) --rel;
        continue;
      case x86_reloc_apply: break;
    }
    elf_link_hash_entry *h = target.h;
    elf_internal_sym *sym = target.sym;
    olib_section *sec = target.sec;
    uint64_t relocation = target.relocation;
    bool unresolved = target.unresolved;
    const char *name = target.name;

    // The scan refused TLS relocations against symbols outside the TLS
    // block, and other relocations against TLS symbols; in a section it
    // skipped, nothing is stored and the link fails.
    if (!elf_x86_scanned(input_section) &&
        (elf_x86_64_tls_reloc_p(r_type) ? !elf_x86_tls_symbol_fits(input, input_section, rel, howto, h, sym)
                                        : elf_x86_64_takes_address(r_type) &&
                                              !elf_x86_plain_symbol_fits(input, input_section, rel, howto, h, sym))) {
      info->callbacks->einfo("%X");
      continue;
    }

    // x32: a 64-bit pointer with no addend is a 32-bit one, upper half zero.
    if (!class64 && rel->r_addend == 0 && (r_type == R_X86_64_64 || r_type == R_X86_64_SIZE64)) {
      if (size - rel->r_offset >= 8) elf_x86_put32(contents + rel->r_offset + 4, 0);
      r_type = r_type == R_X86_64_64 ? R_X86_64_32 : R_X86_64_SIZE32;
      howto = elf_x86_64_rtype_to_howto(input, r_type);
    }

    int64_t addend = rel->r_addend;
    const uint64_t place = elf_x86_output_address(input_section) + rel->r_offset;

    // Indirect functions defined here; a NONE record has no field to send
    // to the PLT entry, and asks for none.
    if (r_type != R_X86_64_NONE && h && h->type == STT_GNU_IFUNC && h->def_regular) {
      // In a section that is not loaded, a note takes the function as an
      // ordinary symbol and debugging data leaves the field alone; any
      // other (a code section that lost its allocated flag, say) was not
      // scanned, so no PLT entry or GOT slot was made for its references.
      if ((input_section->flags & SEC_ALLOC) == 0) {
        if (elf_section_type(input_section) == SHT_NOTE) goto normal;
        if (input_section->flags & SEC_DEBUGGING) continue;
        return elf_x86_unscanned_reloc(input, input_section, rel, howto, name);
      }
      if (is_got_type(r_type)) {
        uint64_t off;
        olib_section *base_got;
        if (h->got.offset != NO_ENTRY) {
          base_got = e->sgot;
          off = h->got.offset;
        } else {
          if (h->plt.offset == NO_ENTRY) {
            _olib_error_handler("%pB: relocation %s against STT_GNU_IFUNC symbol `%s' isn't supported", input,
                                howto->name, name);
            olib_set_error(olib_error_bad_value);
            return 0;
          }
          uint64_t index = h->plt.offset / htab->plt.plt_entry_size;
          if (e->splt) {
            index -= htab->plt.has_plt0;
            off = (index + 3) * 8;
            base_got = e->sgotplt;
          } else {
            off = index * 8;
            base_got = e->igotplt;
          }
          if (h->dynindx == -1 || h->forced_local || info->symbolic) {
            if (!(off & 1)) {
              if (off + 8 <= base_got->size) olib_putl64(elf_x86_plt_entry_vma(htab, h), base_got->contents + off);
            }
          }
        }
        relocation = elf_x86_output_address(base_got) + (off & ~uint64_t(1));
        if (r_type != R_X86_64_GOTPCREL && r_type != R_X86_64_GOTPCRELX && r_type != R_X86_64_REX_GOTPCRELX &&
            r_type != R_X86_64_GOTPCREL64)
          relocation -= gotplt_vma;
        goto apply;
      }
      if (h->plt.offset == NO_ENTRY) {
        if (r_type == htab->pointer_r_type && (input_section->flags & SEC_CODE) == 0) goto normal;
        _olib_error_handler("%pB: relocation %s against STT_GNU_IFUNC symbol `%s' isn't supported", input,
                            howto->name, name);
        olib_set_error(olib_error_bad_value);
        return 0;
      }
      relocation = elf_x86_plt_entry_vma(htab, h);
      switch (r_type) {
        case R_X86_64_32S:
          if (olib_link_pic(info)) break;
          goto apply;
        case R_X86_64_PC32: case R_X86_64_PC32_BND: case R_X86_64_PC64: case R_X86_64_PLT32:
        case R_X86_64_PLT32_BND:
          goto apply;
        case R_X86_64_32:
          if (class64) goto apply;
          [[fallthrough]];  // x32's pointer
        case R_X86_64_64:
          if (addend != 0) {
            _olib_error_handler("%pB: relocation %s against STT_GNU_IFUNC symbol `%s' has non-zero addend: %ld",
                                input, howto->name, name, long(addend));
            olib_set_error(olib_error_bad_value);
            return 0;
          }
          if (!olib_link_pic(info) || !h->non_got_ref) goto apply;
          {
            // A pointer to the function in position-independent output: the
            // loader fills it in, through the resolver when the symbol binds
            // here, else through the dynamic symbol.
            const uint64_t off = _olib_elf_section_offset(output, info, input_section, rel->r_offset);
            // A field the .eh_frame edit removed has none; one it made
            // pc-relative holds the PLT entry, as in position-dependent output.
            if (off == NO_ENTRY) continue;
            if (off == uint64_t(-2)) goto apply;
            const uint64_t where = elf_x86_output_address(input_section) + off;
            olib_section *srel = e->irelifunc;
            if (srel == nullptr) _olib_abort("elf64-x86-64", __LINE__, "elf_x86_64_relocate_section");
            if (elf_x86_ifunc_plt_is_address(info, h)) {
              // The PLT entry, as the code's references see it.
              append_rela(output, srel, where, 0, R_X86_64_RELATIVE, int64_t(relocation));
              goto apply;
            }
            if (h->dynindx == -1 || h->forced_local || info->symbolic || olib_link_executable(info)) {
              elf_x86_report_local_ifunc(info, h);
              append_rela(output, srel, where, 0, R_X86_64_IRELATIVE, int64_t(target.relocation));
            } else {
              append_rela(output, srel, where, uint64_t(h->dynindx), r_type, 0);
            }
            continue;
          }
        default:
          break;
      }
      _olib_error_handler("%pB: relocation %s against STT_GNU_IFUNC symbol `%s' isn't supported", input,
                          howto->name, name);
      olib_set_error(olib_error_bad_value);
      return 0;
    }

  normal:
    switch (r_type) {
      case R_X86_64_GOT32: case R_X86_64_GOT64: case R_X86_64_GOTPCREL: case R_X86_64_GOTPCRELX:
      case R_X86_64_REX_GOTPCRELX: case R_X86_64_GOTPCREL64: case R_X86_64_GOTPLT64: {
        if (!elf_x86_scanned(input_section)) return elf_x86_unscanned_reloc(input, input_section, rel, howto, name);
        if (!e->sgot) _olib_abort("elf64-x86-64", __LINE__, "elf_x86_64_relocate_section");
        uint64_t *offp;
        olib_section *got = e->sgot;
        if (h) {
          offp = &h->got.offset;
          if (h->got.offset == NO_ENTRY && h->plt.offset != NO_ENTRY && e->sgotplt) {
            // A symbol with a PLT entry and no GOT entry uses its .got.plt slot.
            uint64_t index = h->plt.offset / htab->plt.plt_entry_size - htab->plt.has_plt0;
            relocation = gotplt_vma + (index + 3) * 8;
            unresolved = false;
            if (r_type != R_X86_64_GOTPCREL && r_type != R_X86_64_GOTPCRELX && r_type != R_X86_64_REX_GOTPCRELX &&
                r_type != R_X86_64_GOTPCREL64)
              relocation -= gotplt_vma;
            break;
          }
          const bool local = elf_x86_got_resolved_locally(info, h);
          if (*offp == NO_ENTRY) _olib_abort("elf64-x86-64", __LINE__, "elf_x86_64_relocate_section");
          if (local) {
            if (!(*offp & 1)) {
              if (*offp + 8 <= got->size) olib_putl64(relocation, got->contents + *offp);
              // A position-independent output relocates the word at load time.
              if (olib_link_pic(info) && h->dynindx == -1 && !h->forced_local &&
                  h->root.type != olib_link_hash_undefweak && elf_x86_hash_entry(h)->tls_type != GOT_ABS) {
                append_rela(output, e->srelgot, elf_x86_output_address(got) + *offp, 0, R_X86_64_RELATIVE,
                            int64_t(relocation));
                elf_x86_hash_entry(h)->no_finish_dynamic_symbol = 1;
              }
              *offp |= 1;
            }
          }
          unresolved = false;
        } else {
          if (!tdata->local_got_refcounts) _olib_abort("elf64-x86-64", __LINE__, "elf_x86_64_relocate_section");
          offp = reinterpret_cast<uint64_t *>(&tdata->local_got_refcounts[r_symndx]);
          if (*offp == NO_ENTRY) _olib_abort("elf64-x86-64", __LINE__, "elf_x86_64_relocate_section");
          if (!(*offp & 1)) {
            if (*offp + 8 <= got->size) olib_putl64(relocation, got->contents + *offp);
            if (olib_link_pic(info) && !(sym && sym->st_shndx == SHN_ABS))
              append_rela(output, e->srelgot, elf_x86_output_address(got) + *offp, 0, R_X86_64_RELATIVE,
                          int64_t(relocation));
            *offp |= 1;
          }
        }
        relocation = elf_x86_output_address(got) + (*offp & ~uint64_t(1));
        if (r_type != R_X86_64_GOTPCREL && r_type != R_X86_64_GOTPCRELX && r_type != R_X86_64_REX_GOTPCRELX &&
            r_type != R_X86_64_GOTPCREL64)
          relocation -= gotplt_vma;
        break;
      }
      case R_X86_64_GOTOFF64:
        if (!elf_x86_gotoff_allowed(
                info, input, h, name, olib_link_pic(info),
                "%pB: relocation R_X86_64_GOTOFF64 against undefined %s `%s' can not be used when making a shared "
                "object",
                "%pB: relocation R_X86_64_GOTOFF64 against protected %s `%s' can not be used when making a shared "
                "object"))
          return 0;
        relocation -= gotplt_vma;
        break;
      case R_X86_64_GOTPC32: case R_X86_64_GOTPC64:
        relocation = gotplt_vma;
        unresolved = false;
        break;
      case R_X86_64_PLTOFF64:
        if (h && (h->plt.offset != NO_ENTRY || elf_x86_hash_entry(h)->plt_got.offset != NO_ENTRY) && e->splt) {
          relocation = elf_x86_plt_entry_vma(htab, h);
          unresolved = false;
        }
        relocation -= gotplt_vma;
        break;
      case R_X86_64_PLT32: case R_X86_64_PLT32_BND:
        if (h && e->splt && (h->plt.offset != NO_ENTRY || elf_x86_hash_entry(h)->plt_got.offset != NO_ENTRY)) {
          relocation = elf_x86_plt_entry_vma(htab, h);
          unresolved = false;
        }
        break;
      case R_X86_64_TLSGD: case R_X86_64_GOTPC32_TLSDESC: case R_X86_64_TLSDESC_CALL: case R_X86_64_GOTTPOFF: {
        if (!elf_x86_scanned(input_section)) return elf_x86_unscanned_reloc(input, input_section, rel, howto, name);
        unsigned tls_type = h ? elf_x86_hash_entry(h)->tls_type
                              : tdata->local_got_tls_type ? tdata->local_got_tls_type[r_symndx] : unsigned(GOT_UNKNOWN);
        unsigned r_type_tls = r_type;
        if (!elf_x86_64_tls_transition(info, input, input_section, contents, size, &r_type_tls, tls_type, rel,
                                       relend, h, r_symndx, true))
          return 0;
        const uint64_t roff = rel->r_offset;
        if (r_type_tls == R_X86_64_TPOFF32) {
          const uint64_t tp = tpoff(info, h, relocation);
          if (r_type == R_X86_64_TLSGD) {
            bool large = roff + 4 < size && contents[roff + 4] == 0x48;
            if (large) {
              static const uint8_t seq[] = {0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x8d,
                                            0x80, 0,    0,    0,    0,    0x66, 0x0f, 0x1f, 0x44, 0, 0};
              if (!elf_x86_rewrite_fits(info, input, size, roff, -3, sizeof seq)) return 0;
              std::memcpy(contents + roff - 3, seq, sizeof seq);
              elf_x86_put32(contents + roff + 9, tp);
            } else if (class64) {
              static const uint8_t seq[] = {0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x8d, 0x80, 0, 0, 0, 0};
              if (!elf_x86_rewrite_fits(info, input, size, roff, -4, sizeof seq)) return 0;
              std::memcpy(contents + roff - 4, seq, sizeof seq);
              elf_x86_put32(contents + roff + 8, tp);
            } else {
              static const uint8_t seq[] = {0x64, 0x8b, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x8d, 0x80, 0, 0, 0, 0};
              if (!elf_x86_rewrite_fits(info, input, size, roff, -3, sizeof seq)) return 0;
              std::memcpy(contents + roff - 3, seq, sizeof seq);
              elf_x86_put32(contents + roff + 8, tp);
            }
            rel++;  // the call is gone
            continue;
          }
          if (r_type == R_X86_64_GOTPC32_TLSDESC) {
            // lea x@tlsdesc(%rip), %reg -> mov $x@tpoff, %reg
            if (!elf_x86_rewrite_fits(info, input, size, roff, -3, 7)) return 0;
            uint8_t rex = contents[roff - 3], modrm = contents[roff - 1];
            contents[roff - 3] = uint8_t((rex & 0x48) | ((rex >> 2) & 1));
            contents[roff - 2] = 0xc7;
            contents[roff - 1] = uint8_t(0xc0 | ((modrm >> 3) & 7));
            elf_x86_put32(contents + roff, tp);
            continue;
          }
          if (r_type == R_X86_64_TLSDESC_CALL) {
            if (!nop_descriptor_call(info, input, contents, size, roff)) return 0;
            continue;
          }
          // GOTTPOFF: movq/addq x@gottpoff(%rip), %reg -> movq/addq/leaq $x@tpoff, %reg
          if (!elf_x86_rewrite_fits(info, input, size, roff, -2, 6)) return 0;
          uint8_t *rexp = roff >= 3 && (contents[roff - 3] & 0xf0) == 0x40 ? contents + roff - 3 : nullptr;
          uint8_t type = contents[roff - 2];
          unsigned reg = (contents[roff - 1] >> 3) & 7;
          if (type == 0x8b) {
            if (rexp && *rexp == 0x4c) *rexp = 0x49;
            else if (rexp && *rexp == 0x44) *rexp = 0x41;
            contents[roff - 2] = 0xc7;
            contents[roff - 1] = uint8_t(0xc0 | reg);
          } else if (reg == 4) {
            if (rexp && *rexp == 0x4c) *rexp = 0x49;
            else if (rexp && *rexp == 0x44) *rexp = 0x41;
            contents[roff - 2] = 0x81;
            contents[roff - 1] = uint8_t(0xc0 | reg);
          } else {
            if (rexp && *rexp == 0x4c) *rexp = 0x4d;
            else if (rexp && *rexp == 0x44) *rexp = 0x45;
            contents[roff - 2] = 0x8d;
            contents[roff - 1] = uint8_t(0x80 | reg | (reg << 3));
          }
          elf_x86_put32(contents + roff, tp);
          continue;
        }

        // The GOT entry (or descriptor slot) of the access that stays.
        if (!e->sgot) _olib_abort("elf64-x86-64", __LINE__, "elf_x86_64_relocate_section");
        uint64_t *offp = h ? &h->got.offset : reinterpret_cast<uint64_t *>(&tdata->local_got_refcounts[r_symndx]);
        uint64_t *descp = h ? &elf_x86_hash_entry(h)->tlsdesc_got : &tdata->local_tlsdesc_gotent[r_symndx];
        // The variable's offset in the module's block (an undefined weak
        // one has no place there: 0), for the words and records that carry
        // it.
        const uint64_t dtpoff = _olib_x86_elf_dtpoff(info, h, relocation);
        const bool dynamic_sym = h && h->dynindx != -1;
        if (*offp != NO_ENTRY && *offp != uint64_t(-2) && !(*offp & 1)) {
          uint64_t off = *offp;
          const uint64_t at = elf_x86_output_address(e->sgot) + off;
          const uint64_t indx = dynamic_sym ? uint64_t(h->dynindx) : 0;
          // Relocations are made when the module or offset is only known at
          // load time.
          const bool need_relocs = e->dynamic_sections_created && (olib_link_pic(info) || dynamic_sym);
          if (got_tls_gd_p(tls_type) && r_type_tls != R_X86_64_GOTTPOFF) {
            if (off + 16 <= e->sgot->size) {
              if (need_relocs) {
                olib_putl64(0, e->sgot->contents + off);
                append_rela(output, e->srelgot, at, indx, R_X86_64_DTPMOD64, 0);
                if (indx == 0) {
                  olib_putl64(dtpoff, e->sgot->contents + off + 8);
                } else {
                  olib_putl64(0, e->sgot->contents + off + 8);
                  append_rela(output, e->srelgot, at + 8, indx, R_X86_64_DTPOFF64, 0);
                }
              } else {
                olib_putl64(1, e->sgot->contents + off);  // a program without shared objects is module 1
                olib_putl64(dtpoff, e->sgot->contents + off + 8);
              }
            }
          } else if (off + 8 <= e->sgot->size) {
            if (need_relocs) {
              int64_t add = indx == 0 ? int64_t(dtpoff) : 0;
              olib_putl64(uint64_t(add), e->sgot->contents + off);
              append_rela(output, e->srelgot, at, indx, R_X86_64_TPOFF64, add);
            } else {
              olib_putl64(tpoff(info, h, relocation), e->sgot->contents + off);
            }
          }
          *offp |= 1;
        }
        if (*descp != NO_ENTRY && !(*descp & 1)) {
          // A descriptor the access keeps is filled by the loader.
          if (r_type_tls == r_type && e->srelplt) {
            const uint64_t indx = dynamic_sym ? uint64_t(h->dynindx) : 0;
            append_rela(output, e->srelplt, gotplt_vma + htab->sgotplt_jump_table_size + *descp, indx,
                        R_X86_64_TLSDESC, indx == 0 ? int64_t(dtpoff) : 0);
          }
          *descp |= 1;
        }
        if (r_type_tls == r_type) {
          if (r_type == R_X86_64_GOTPC32_TLSDESC || r_type == R_X86_64_TLSDESC_CALL) {
            relocation = gotplt_vma + htab->sgotplt_jump_table_size + (*descp & ~uint64_t(1));
          } else {
            relocation = elf_x86_output_address(e->sgot) + (*offp & ~uint64_t(1));
          }
          unresolved = false;
          break;
        }
        // To initial exec.
        const uint64_t got_entry = elf_x86_output_address(e->sgot) + (*offp & ~uint64_t(1));
        if (r_type == R_X86_64_TLSGD) {
          bool large = roff + 4 < size && contents[roff + 4] == 0x48;
          uint64_t at;
          if (large) {
            static const uint8_t seq[] = {0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x03,
                                          0x05, 0,    0,    0,    0,    0x66, 0x0f, 0x1f, 0x44, 0, 0};
            if (!elf_x86_rewrite_fits(info, input, size, roff, -3, sizeof seq)) return 0;
            std::memcpy(contents + roff - 3, seq, sizeof seq);
            at = roff + 9;
          } else if (class64) {
            static const uint8_t seq[] = {0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x03, 0x05, 0, 0, 0, 0};
            if (!elf_x86_rewrite_fits(info, input, size, roff, -4, sizeof seq)) return 0;
            std::memcpy(contents + roff - 4, seq, sizeof seq);
            at = roff + 8;
          } else {
            static const uint8_t seq[] = {0x64, 0x8b, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x03, 0x05, 0, 0, 0, 0};
            if (!elf_x86_rewrite_fits(info, input, size, roff, -3, sizeof seq)) return 0;
            std::memcpy(contents + roff - 3, seq, sizeof seq);
            at = roff + 8;
          }
          elf_x86_put32(contents + at, got_entry - (elf_x86_output_address(input_section) + at + 4));
          rel++;
          continue;
        }
        if (r_type == R_X86_64_GOTPC32_TLSDESC) {
          if (!elf_x86_rewrite_fits(info, input, size, roff, -2, 6)) return 0;
          contents[roff - 2] = 0x8b;
          elf_x86_put32(contents + roff, got_entry - (place + 4));
          continue;
        }
        if (r_type == R_X86_64_TLSDESC_CALL) {
          if (!nop_descriptor_call(info, input, contents, size, roff)) return 0;
          continue;
        }
        _olib_abort("elf64-x86-64", __LINE__, "elf_x86_64_relocate_section");
      }
      case R_X86_64_TLSLD: {
        if (!elf_x86_scanned(input_section)) return elf_x86_unscanned_reloc(input, input_section, rel, howto, name);
        unsigned r_type_tls = r_type;
        if (!elf_x86_64_tls_transition(info, input, input_section, contents, size, &r_type_tls, GOT_UNKNOWN, rel,
                                       relend, h, r_symndx, true))
          return 0;
        const uint64_t roff = rel->r_offset;
        if (r_type_tls != r_type) {
          uint8_t next = roff + 4 < size ? contents[roff + 4] : 0;
          if (next == 0x48) {
            static const uint8_t seq[] = {0x66, 0x66, 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0,
                                          0,    0,    0x64, 0x48, 0x8b, 0x04, 0x25, 0,    0, 0, 0};
            if (!elf_x86_rewrite_fits(info, input, size, roff, -3, sizeof seq)) return 0;
            std::memcpy(contents + roff - 3, seq, sizeof seq);
          } else if (class64) {
            static const uint8_t seq12[] = {0x66, 0x66, 0x66, 0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0};
            static const uint8_t seq13[] = {0x66, 0x66, 0x66, 0x66, 0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0};
            const uint8_t *seq = next == 0xe8 ? seq12 : seq13;
            uint64_t n = next == 0xe8 ? sizeof seq12 : sizeof seq13;
            if (!elf_x86_rewrite_fits(info, input, size, roff, -3, n)) return 0;
            std::memcpy(contents + roff - 3, seq, n);
          } else {
            static const uint8_t seq12[] = {0x0f, 0x1f, 0x40, 0x00, 0x64, 0x8b, 0x04, 0x25, 0, 0, 0, 0};
            static const uint8_t seq13[] = {0x66, 0x0f, 0x1f, 0x40, 0x00, 0x64, 0x8b, 0x04, 0x25, 0, 0, 0, 0};
            const uint8_t *seq = next == 0xe8 ? seq12 : seq13;
            uint64_t n = next == 0xe8 ? sizeof seq12 : sizeof seq13;
            if (!elf_x86_rewrite_fits(info, input, size, roff, -3, n)) return 0;
            std::memcpy(contents + roff - 3, seq, n);
          }
          rel++;
          continue;
        }
        if (!e->sgot) _olib_abort("elf64-x86-64", __LINE__, "elf_x86_64_relocate_section");
        uint64_t off = htab->tls_ld_or_ldm_got.offset;
        if (off == NO_ENTRY) _olib_abort("elf64-x86-64", __LINE__, "elf_x86_64_relocate_section");
        if (!(off & 1)) {
          if (off + 16 <= e->sgot->size) {
            const bool need_relocs = e->dynamic_sections_created && olib_link_pic(info);
            olib_putl64(need_relocs ? 0 : 1, e->sgot->contents + off);
            olib_putl64(0, e->sgot->contents + off + 8);
            if (need_relocs) append_rela(output, e->srelgot, elf_x86_output_address(e->sgot) + off, 0, R_X86_64_DTPMOD64, 0);
          }
          htab->tls_ld_or_ldm_got.offset |= 1;
        }
        relocation = elf_x86_output_address(e->sgot) + (off & ~uint64_t(1));
        unresolved = false;
        break;
      }
      case R_X86_64_8: case R_X86_64_16: case R_X86_64_32: case R_X86_64_32S: case R_X86_64_64:
      case R_X86_64_PC8: case R_X86_64_PC16: case R_X86_64_PC32: case R_X86_64_PC32_BND: case R_X86_64_PC64:
      case R_X86_64_SIZE32: case R_X86_64_SIZE64: {
        if (r_type == R_X86_64_SIZE32 || r_type == R_X86_64_SIZE64) relocation = h ? h->size : sym->st_size;
        const bool pc_field = r_type == R_X86_64_PC8 || r_type == R_X86_64_PC16 || r_type == R_X86_64_PC32 ||
                              r_type == R_X86_64_PC32_BND || r_type == R_X86_64_PC64;
        // A field of data takes the symbol's address, and so does a 64-bit
        // PC-relative one in code, which no call uses.
        const bool address_ref = (input_section->flags & SEC_CODE) == 0 || r_type == R_X86_64_PC64;
        if (pc_field && h && pc_reference_needs_pic(info, h, input_section, address_ref)) {
          elf_x86_64_need_pic(info, input, input_section, h, nullptr, howto);
          return 0;
        }
        // A PIE's read-only data reaches a function of a shared object at
        // its PLT entry, which is the function's address in the program.
        if (pc_field && h && olib_link_pie(info) && h->type == STT_FUNC && h->def_dynamic && !h->def_regular &&
            address_ref && h->plt.offset != NO_ENTRY && e->splt) {
          relocation = elf_x86_plt_entry_vma(htab, h);
          unresolved = false;
          break;
        }
        if ((input_section->flags & SEC_ALLOC) == 0 || !e->dynamic_sections_created) break;
        const bool pc_type = pc_or_size_type(r_type);
        if (!elf_x86_need_dynamic_reloc(info, h, sec, pc_type)) break;
        olib_section *sreloc = elf_links(input_section).sreloc;
        if (!sreloc) {
          _olib_error_handler("%pB(%pA+%#lx): %s relocation against `%s' needs a dynamic relocation section",
                              input, input_section, (unsigned long)rel->r_offset, howto->name, name);
          olib_set_error(olib_error_bad_value);
          return 0;
        }
        uint64_t off = _olib_elf_section_offset(output, info, input_section, rel->r_offset);
        if (off == NO_ENTRY) continue;  // dropped with its record
        if (off == DROP_RECORD_APPLY_VALUE) break;  // a field the output made relative
        const uint64_t where = elf_x86_output_address(input_section) + off;
        if (elf_x86_dynamic_reloc_names_symbol(info, h, pc_type)) {
          if (!dynamic_field_loadable(info, r_type, class64)) {
            elf_x86_64_need_pic(info, input, input_section, h, nullptr, howto);
            return 0;
          }
          append_rela(output, sreloc, where, uint64_t(h->dynindx), r_type, addend);
          continue;  // the loader writes the field
        }
        if (r_type == htab->pointer_r_type ||
            (r_type == R_X86_64_32 && htab->link_options && htab->link_options->no_reloc_overflow_check)) {
          append_rela(output, sreloc, where, 0, R_X86_64_RELATIVE, int64_t(relocation + uint64_t(addend)));
          break;  // and the field gets the value too
        }
        if (r_type == R_X86_64_64 && !class64) {
          // An x32 64-bit pointer: the record's addend has 32 bits, which
          // the loader sign-extends, so the sum must keep the sign of the
          // input's addend.
          const uint64_t value = relocation + uint64_t(addend);
          if ((value & 0x80000000u) != (uint64_t(addend) & 0x80000000u)) {
            const bool negative = addend < 0;
            _olib_error_handler(
                "%pB: addend %s%#x in relocation %s against symbol `%s' at %#lx in section `%pA' is out of range",
                input, negative ? "-" : "", unsigned(negative ? uint64_t(0) - uint64_t(addend) : uint64_t(addend)),
                howto->name, name, (unsigned long)rel->r_offset, input_section);
            olib_set_error(olib_error_bad_value);
            return 0;
          }
          append_rela(output, sreloc, where, 0, R_X86_64_RELATIVE64, int64_t(value));
          break;  // and the field gets the value too
        }
        uint64_t sindx = 0;
        if (sec && !olib_is_abs_section(sec) && sec->output_section) {
          olib_section *osec = sec->output_section;
          // A symbol left in a section of no output (a common symbol
          // that is weak, which no allocation takes) has no section to
          // be relative to.
          if (elf_section_data_of(osec) == nullptr) {
            _olib_error_handler("%pB: could not find output section %pA for input section %pA", output, osec, sec);
            olib_set_error(olib_error_nonrepresentable_section);
            return 0;
          }
          sindx = uint64_t(elf_section_data_of(osec)->dynindx);
          if (sindx == 0 && e->text_index_section) sindx = uint64_t(elf_section_data_of(e->text_index_section)->dynindx);
          relocation -= osec->vma;
        }
        append_rela(output, sreloc, where, sindx, r_type, int64_t(relocation + uint64_t(addend)));
        continue;
      }
      case R_X86_64_DTPOFF32: case R_X86_64_DTPOFF64:
        // An executable's local-dynamic sequences all became local exec:
        // the code adds the offset to the thread pointer, not to the
        // block's address (debugging data keeps the offset in the block).
        if (olib_link_executable(info) && (input_section->flags & SEC_CODE)) relocation = tpoff(info, h, relocation);
        else relocation = _olib_x86_elf_dtpoff(info, h, relocation);
        break;
      case R_X86_64_TPOFF32: case R_X86_64_TPOFF64:
        relocation = tpoff(info, h, relocation);
        break;
      default:
        break;
    }

  apply:
    // A 32-bit immediate naming data of a shared object that may not be
    // copied here: only position-independent code reaches it.
    if (unresolved && r_type == R_X86_64_32S && h && (input_section->flags & SEC_DEBUGGING) == 0 &&
        dynamic_data_without_copy(info, h) &&
        _olib_elf_section_offset(output, info, input_section, rel->r_offset) != NO_ENTRY) {
      elf_x86_64_need_pic(info, input, input_section, h, nullptr, howto);
      return 0;
    }
    if (!elf_x86_apply_reloc(info, howto, input, input_section, contents, rel, relocation, addend, h, name, unresolved,
                             converted))
      return 0;
  }
  return 1;
}

// The PLT entry, its GOT slot and its relocation, and the GOT entry, of one
// symbol (indirect functions of a static link among them).
bool elf_x86_64_finish_dynamic_symbol(olib *output, olib_link_info *info, elf_link_hash_entry *h,
                                      elf_internal_sym *sym) {
  elf_x86_link_hash_table *htab = elf_x86_link_table(info);
  if (!htab) return false;
  elf_link_hash_table *e = &htab->elf;
  auto *eh = elf_x86_hash_entry(h);
  if (eh->no_finish_dynamic_symbol) _olib_abort("elf64-x86-64", __LINE__, "elf_x86_64_finish_dynamic_symbol");
  const elf_backend_data *bed = get_elf_backend_data(output);
  const bool local_undefweak = elf_x86_undefweak_resolved_to_zero(info, h);

  if (h->plt.offset != NO_ENTRY) {
    olib_section *plt, *gotplt, *relplt;
    if (!elf_x86_plt_sections(info, h, local_undefweak, &plt, &gotplt, &relplt))
      _olib_abort("elf64-x86-64", __LINE__, "elf_x86_64_finish_dynamic_symbol");
    const unsigned entry_size = htab->plt.plt_entry_size;
    uint64_t got_offset = plt == e->splt ? (h->plt.offset / entry_size - htab->plt.has_plt0 + 3) * 8
                                         : (h->plt.offset / entry_size) * 8;
    if (h->plt.offset + entry_size > plt->size || got_offset + 8 > gotplt->size || !plt->contents)
      _olib_abort("elf64-x86-64", __LINE__, "elf_x86_64_finish_dynamic_symbol");
    std::memcpy(plt->contents + h->plt.offset, htab->plt.plt_entry, entry_size);
    const uint64_t entry_vma = elf_x86_output_address(plt) + h->plt.offset;
    const uint64_t slot_vma = elf_x86_output_address(gotplt) + got_offset;
    // Calls jump through the slot from the .plt.sec entry when there is one.
    uint8_t *resolved = plt->contents + h->plt.offset;
    uint64_t resolved_vma = entry_vma;
    if (htab->plt_second && plt == e->splt) {
      const unsigned n = htab->non_lazy_plt->plt_entry_size;
      if (eh->plt_second_offset + n > htab->plt_second->size || !htab->plt_second->contents)
        _olib_abort("elf64-x86-64", __LINE__, "elf_x86_64_finish_dynamic_symbol");
      resolved = htab->plt_second->contents + eh->plt_second_offset;
      resolved_vma = elf_x86_output_address(htab->plt_second) + eh->plt_second_offset;
      std::memcpy(resolved, htab->non_lazy_plt->plt_entry, n);
    }
    int64_t disp = int64_t(slot_vma - (resolved_vma + htab->plt.plt_got_insn_size));
    if (disp + 0x80000000LL > 0xffffffffLL)
      info->callbacks->einfo("%F%pB: PC-relative offset overflow in PLT entry for `%s'\n", output,
                             h->root.root.string);
    elf_x86_put32(resolved + htab->plt.plt_got_offset, uint64_t(disp));
    if (!local_undefweak) {
      if (htab->plt.has_plt0 && plt == e->splt)
        olib_putl64(entry_vma + htab->lazy_plt->plt_lazy_offset, gotplt->contents + got_offset);
      elf_internal_rela rela{slot_vma, 0, 0};
      uint64_t index;
      if (h->dynindx == -1 || (h->type == STT_GNU_IFUNC && h->def_regular &&
                               (olib_link_executable(info) || elf_st_visibility(h->other) != STV_DEFAULT_VIS ||
                                elf_x86_ifunc_plt_is_address(info, h)))) {
        rela.r_info = R_X86_64_IRELATIVE;
        elf_x86_report_local_ifunc(info, h);
        rela.r_addend = int64_t(h->root.u.def.value + elf_x86_output_address(h->root.u.def.section));
        index = htab->next_irelative_index--;
      } else {
        rela.r_info = elf_x86_r_info(uint64_t(h->dynindx), R_X86_64_JUMP_SLOT, bed->s->elf_class == ELFCLASS64);
        index = htab->next_jump_slot_index++;
      }
      if ((index + 1) * htab->sizeof_reloc > relplt->size || !relplt->contents)
        _olib_abort("elf64-x86-64", __LINE__, "elf_x86_64_finish_dynamic_symbol");
      bed->s->swap_reloca_out(output, &rela, relplt->contents + index * htab->sizeof_reloc);
      if (htab->plt.plt0_entry && plt == e->splt) {
        // A lazy entry pushes its relocation index and jumps to PLT0.
        const elf_x86_lazy_plt_info *lazy = htab->lazy_plt;
        elf_x86_put32(plt->contents + h->plt.offset + lazy->plt_reloc_offset, index);
        uint64_t end = h->plt.offset + lazy->plt_plt_insn_end;
        if (end > 0x80000000)
          info->callbacks->einfo("%F%pB: branch displacement overflow in PLT entry for `%s'\n", output,
                                 h->root.root.string);
        elf_x86_put32(plt->contents + h->plt.offset + lazy->plt_plt_offset, uint64_t(0) - end);
      }
    }
  } else if (eh->plt_got.offset != NO_ENTRY) {
    // A .plt.got entry jumps through the symbol's GOT word.
    const elf_x86_non_lazy_plt_info *form = htab->non_lazy_plt;
    if (h->got.offset == NO_ENTRY || (h->type == STT_GNU_IFUNC && h->def_regular) || !htab->plt_got->contents ||
        eh->plt_got.offset + form->plt_entry_size > htab->plt_got->size)
      _olib_abort("elf64-x86-64", __LINE__, "elf_x86_64_finish_dynamic_symbol");
    std::memcpy(htab->plt_got->contents + eh->plt_got.offset, form->plt_entry, form->plt_entry_size);
    const uint64_t entry = elf_x86_output_address(htab->plt_got) + eh->plt_got.offset;
    const uint64_t got = elf_x86_output_address(e->sgot) + (h->got.offset & ~uint64_t(1));
    const int64_t disp = int64_t(got - (entry + form->plt_got_insn_size));
    if (got > entry ? disp < 0 || disp > 0x7fffffffLL : disp > 0 || disp < -0x80000000LL)
      info->callbacks->einfo("%F%pB: PC-relative offset overflow in GOT PLT entry for `%s'\n", output,
                             h->root.root.string);
    elf_x86_put32(htab->plt_got->contents + eh->plt_got.offset + form->plt_got_offset, uint64_t(disp));
  }
  if ((h->plt.offset != NO_ENTRY || eh->plt_got.offset != NO_ENTRY) && !h->def_regular && !local_undefweak && sym) {
    sym->st_shndx = SHN_UNDEF;
    if (!h->pointer_equality_needed) sym->st_value = 0;
  }
  _olib_x86_elf_link_fixup_ifunc_symbol(output, info, h, sym);

  if (h->got.offset != NO_ENTRY && !got_tls_gd_any_p(eh->tls_type) && !(eh->tls_type & GOT_TLS_IE) &&
      !local_undefweak) {
    if (!e->sgot) _olib_abort("elf64-x86-64", __LINE__, "elf_x86_64_finish_dynamic_symbol");
    const uint64_t off = h->got.offset & ~uint64_t(1);
    const uint64_t at = elf_x86_output_address(e->sgot) + off;
    if (h->type == STT_GNU_IFUNC && h->def_regular) {
      if (h->plt.offset == NO_ENTRY) {
        // The GOT word is the resolver's answer.
        olib_section *srel = e->dynamic_sections_created ? e->srelgot : e->irelplt;
        if (_olib_x86_elf_link_symbol_references_local(info, h) || h->dynindx == -1) {
          elf_x86_report_local_ifunc(info, h);
          if (srel)
            append_rela(output, srel, at, 0, R_X86_64_IRELATIVE,
                        int64_t(h->root.u.def.value + elf_x86_output_address(h->root.u.def.section)));
        } else if (srel) {
          append_rela(output, srel, at, uint64_t(h->dynindx), R_X86_64_GLOB_DAT, 0);
        }
      } else if (elf_x86_ifunc_plt_is_address(info, h)) {
        // The word every reference compares equal to, moved with the base.
        const uint64_t entry = elf_x86_plt_entry_vma(htab, h);
        if (off + 8 <= e->sgot->size) olib_putl64(entry, e->sgot->contents + off);
        append_rela(output, e->srelgot, at, 0, R_X86_64_RELATIVE, int64_t(entry));
      } else if (olib_link_pic(info)) {
        if (h->dynindx != -1) append_rela(output, e->srelgot, at, uint64_t(h->dynindx), R_X86_64_GLOB_DAT, 0);
      } else {
        // The GOT word holds the address every reference compares equal to.
        if (!h->pointer_equality_needed) _olib_abort("elf64-x86-64", __LINE__, "elf_x86_64_finish_dynamic_symbol");
        uint64_t entry = htab->plt_second && eh->plt_second_offset != NO_ENTRY
                             ? elf_x86_output_address(htab->plt_second) + eh->plt_second_offset
                             : elf_x86_output_address(e->splt ? e->splt : e->iplt) + h->plt.offset;
        if (off + 8 <= e->sgot->size) olib_putl64(entry, e->sgot->contents + off);
      }
    } else if (olib_link_pic(info) && _olib_x86_elf_link_symbol_references_local(info, h)) {
      if (!(h->def_regular || h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak))
        return false;
      // The relocation step wrote the word; the loader adds the base.
      if (e->dynamic_sections_created)
        append_rela(output, e->srelgot, at, 0, R_X86_64_RELATIVE,
                    int64_t(h->root.u.def.value + elf_x86_output_address(h->root.u.def.section)));
    } else if (h->dynindx != -1 && e->dynamic_sections_created) {
      if (off + 8 <= e->sgot->size) olib_putl64(0, e->sgot->contents + off);
      append_rela(output, e->srelgot, at, uint64_t(h->dynindx), R_X86_64_GLOB_DAT, 0);
    }
  }

  elf_x86_finish_copy_and_abs(output, info, h, sym, R_X86_64_COPY);
  return true;
}

bool elf_x86_64_finish_local_ifuncs(olib *, olib_link_info *info) {
  return elf_x86_finish_local_ifuncs(info, elf_x86_64_finish_dynamic_symbol);
}

bool elf_x86_64_finish_dynamic_sections(olib *output, olib_link_info *info) {
  elf_x86_link_hash_table *htab = _olib_x86_elf_finish_dynamic_sections(output, info);
  if (!htab) return false;
  elf_link_hash_table *e = &htab->elf;
  if (!e->dynamic_sections_created) return true;

  // The descriptor entry pushes GOT+8 and jumps through the resolver's slot.
  if (e->tlsdesc_plt && e->splt && e->splt->contents && e->sgot->contents) {
    const elf_x86_lazy_plt_info *lazy = htab->lazy_plt;
    if (e->tlsdesc_plt + lazy->plt_tlsdesc_entry_size > e->splt->size || e->tlsdesc_got + 8 > e->sgot->size)
      _olib_abort("elf64-x86-64", __LINE__, "elf_x86_64_finish_dynamic_sections");
    olib_putl64(0, e->sgot->contents + e->tlsdesc_got);
    uint8_t *entry = e->splt->contents + e->tlsdesc_plt;
    std::memcpy(entry, lazy->plt_tlsdesc_entry, lazy->plt_tlsdesc_entry_size);
    const uint64_t at = elf_x86_output_address(e->splt) + e->tlsdesc_plt;
    const uint64_t got = elf_x86_output_address(e->sgotplt);
    elf_x86_put32(entry + lazy->plt_tlsdesc_got1_offset, got + 8 - (at + lazy->plt_tlsdesc_got1_insn_end));
    elf_x86_put32(entry + lazy->plt_tlsdesc_got2_offset,
                  elf_x86_output_address(e->sgot) + e->tlsdesc_got - (at + lazy->plt_tlsdesc_got2_insn_end));
  }

  // PLT0 pushes GOT+8 and jumps through GOT+16, both relative to itself.
  if (e->splt && e->splt->size > 0 && e->splt->output_section)
    elf_section_data_of(e->splt->output_section)->this_hdr.sh_entsize = htab->plt.plt_entry_size;
  if (e->splt && e->splt->size > 0 && e->splt->contents && htab->plt.plt0_entry) {
    const elf_x86_lazy_plt_info *lazy = htab->lazy_plt;
    std::memcpy(e->splt->contents, htab->plt.plt0_entry, lazy->plt0_entry_size);
    const uint64_t plt = elf_x86_output_address(e->splt), got = elf_x86_output_address(e->sgotplt);
    elf_x86_put32(e->splt->contents + lazy->plt0_got1_offset, got + 8 - (plt + 6));
    elf_x86_put32(e->splt->contents + lazy->plt0_got2_offset, got + 16 - (plt + lazy->plt0_got2_insn_end));
  }
  return elf_x86_pie_finish_undefweak(info, elf_x86_64_finish_dynamic_symbol);
}

unsigned elf_x86_64_reloc_type_class(const olib_link_info *info, const olib_section *, const elf_internal_rela *rela) {
  if (elf_x86_reloc_against_dynamic_ifunc(info, rela)) return reloc_class_ifunc;
  switch (unsigned(rela->r_info & 0xff)) {
    case R_X86_64_IRELATIVE: return reloc_class_ifunc;
    case R_X86_64_RELATIVE: case R_X86_64_RELATIVE64: return reloc_class_relative;
    case R_X86_64_JUMP_SLOT: return reloc_class_plt;
    case R_X86_64_COPY: return reloc_class_copy;
    default: return reloc_class_normal;
  }
}
