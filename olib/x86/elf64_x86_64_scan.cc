// The x86-64 relocation scan: TLS model choice with its code checks, the
// rewriting of GOT-indirect instructions into direct ones, and the counts
// of GOT, PLT and dynamic-relocation needs per symbol.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "olib/x86/elf64_x86_64_tls.h"
#include "olib/elf/elflink_gc.h"
#include "olib/x86/elf_x86_link.h"

using namespace elfc;
using namespace x86_rtype;

namespace {

bool no_relax(const olib_link_info *info) { return info->relaxation == 2; }

// Rewrites one GOTPCREL-family load, call or arithmetic into its direct
// form when the target is known to be local; the relocation gets its new
// type with bit 0x80 set (converted, checked no further).
bool convert_load(olib *input, olib_section *sec, uint8_t *contents, uint64_t size, elf_internal_rela *irel,
                  elf_link_hash_entry *h, bool *converted, olib_link_info *info, elf_internal_sym *isym) {
  elf_x86_link_hash_table *htab = elf_x86_hash_table(info);
  // An x32 object's r_info holds the symbol above the low 8 bits.
  const uint64_t type_mask = elf_x86_r_type_mask(get_elf_backend_data(input)->s->arch_size == 64);
  unsigned r_type = unsigned(irel->r_info & type_mask);
  const uint64_t roff = irel->r_offset;
  const bool is_pic = olib_link_pic(info);
  if (roff < (r_type == R_X86_64_REX_GOTPCRELX ? 3u : 2u) || roff + 4 > size) return true;
  if (irel->r_addend != -4) return true;
  uint8_t opcode = contents[roff - 2];
  if (opcode != 0x8b && r_type != R_X86_64_GOTPCRELX && r_type != R_X86_64_REX_GOTPCRELX) return true;
  bool to_reloc_pc32 = opcode == 0xff || r_type == R_X86_64_GOTPCREL || no_relax(info) || is_pic;
  bool abs_symbol = false;
  uint64_t abs_relocation = 0;
  olib_section *tsec = nullptr;
  bool relocation_local_ok = false;

  if (!h) {
    if (!isym || isym->st_shndx == SHN_UNDEF) return true;
    if (isym->st_shndx == SHN_ABS) {
      abs_symbol = true;
      abs_relocation = isym->st_value;
    } else {
      tsec = olib_section_from_elf_index(input, isym->st_shndx);
    }
    relocation_local_ok = true;
  } else {
    abs_symbol = elf_x86_is_abs_symbol(h);
    abs_relocation = abs_symbol ? h->root.u.def.value : 0;
    auto *eh = elf_x86_hash_entry(h);
    bool local_ref = _olib_x86_elf_link_symbol_references_local(info, h);
    if (h->root.type == olib_link_hash_undefweak && !eh->linker_def && local_ref &&
        (r_type == R_X86_64_GOTPCRELX || r_type == R_X86_64_REX_GOTPCRELX || opcode == 0x8b)) {
      if (opcode == 0xff) {
        if (no_relax(info)) return true;
      } else if (r_type == R_X86_64_GOTPCRELX || r_type == R_X86_64_REX_GOTPCRELX) {
        to_reloc_pc32 = false;
      }
      if (to_reloc_pc32 && is_pic) return true;
      relocation_local_ok = true;
    } else if (h->start_stop || eh->linker_def ||
               ((h->def_regular || h->root.type == olib_link_hash_defined ||
                 h->root.type == olib_link_hash_defweak) &&
                h != htab->elf.hdynamic && local_ref)) {
      if (h->start_stop || eh->linker_def ||
          (h->def_regular && (h->root.type == olib_link_hash_new || h->root.type == olib_link_hash_undefined ||
                              ((h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) &&
                               olib_is_und_section(h->root.u.def.section))))) {
        if (no_relax(info)) return true;
        relocation_local_ok = true;
      } else {
        tsec = h->root.u.def.section;
        relocation_local_ok = true;
      }
    } else {
      return true;
    }
  }
  if (!relocation_local_ok) return true;
  if (tsec && tsec->format_data && (elf_section_flags(tsec) & SHF_X86_64_LARGE)) return true;
  if (no_relax(info)) return true;

  uint8_t modrm = contents[roff - 1];
  unsigned new_type;
  uint64_t new_offset = roff;
  // A PC-relative call or jump to an absolute address would move with a
  // position-independent output; the GOT entry holds the address as it is.
  if (opcode == 0xff && abs_symbol && is_pic) return true;
  if (opcode == 0xff) {
    if (modrm == 0x25) {
      // jmp *foo@GOTPCREL(%rip) -> jmp foo; nop (the displacement moves
      // back one byte)
      contents[roff - 2] = 0xe9;
      std::memmove(contents + roff - 1, contents + roff, 4);
      contents[roff + 3] = 0x90;
      new_offset = roff - 1;
    } else {
      // call *foo@GOTPCREL(%rip) -> addr32 call foo (or call foo; nop)
      const elf_linker_x86_options *opt = htab->link_options;
      uint8_t nop = opt ? opt->call_nop_byte : 0x67;
      bool suffix = opt && opt->call_nop_as_suffix;
      if (h && elf_x86_hash_entry(h)->tls_get_addr) {
        nop = 0x67;
        suffix = false;
      }
      if (suffix) {
        contents[roff - 2] = 0xe8;
        std::memmove(contents + roff - 1, contents + roff, 4);
        contents[roff + 3] = nop;
        new_offset = roff - 1;
      } else {
        contents[roff - 2] = nop;
        contents[roff - 1] = 0xe8;
      }
    }
    new_type = R_X86_64_PC32;
    irel->r_offset = new_offset;
    irel->r_addend = -4;
  } else {
    unsigned rex = 0;
    bool rex_w = false;
    if (r_type == R_X86_64_REX_GOTPCRELX) {
      rex = contents[roff - 3];
      rex_w = (rex & 0x08) != 0;
    }
    if (opcode == 0x8b) {
      if (abs_symbol && h && _olib_x86_elf_link_symbol_references_local(info, h)) to_reloc_pc32 = false;
      if (abs_symbol && !h) to_reloc_pc32 = false;
      if (to_reloc_pc32) {
        // mov foo@GOTPCREL(%rip), %reg -> lea foo(%rip), %reg
        contents[roff - 2] = 0x8d;
        new_type = R_X86_64_PC32;
        irel->r_info = (irel->r_info & ~type_mask) | (new_type | 0x80);
        *converted = true;
        return true;
      }
      // mov foo@GOTPCREL(%rip), %reg -> mov $foo, %reg
      opcode = 0xc7;
      modrm = uint8_t(0xc0 | ((modrm & 0x38) >> 3));
      if (rex_w && get_elf_backend_data(info->output)->s->arch_size == 64) {
        new_type = R_X86_64_32S;
      } else {
        new_type = R_X86_64_32;
        rex_w = false;
        rex &= ~0x08u;
      }
    } else {
      if (to_reloc_pc32) return true;
      if (opcode == 0x85) {
        // test foo@GOTPCREL(%rip), %reg -> test $foo, %reg
        modrm = uint8_t(0xc0 | ((modrm & 0x38) >> 3));
        opcode = 0xf7;
      } else {
        // binop foo@GOTPCREL(%rip), %reg -> binop $foo, %reg
        modrm = uint8_t(0xc0 | ((modrm & 0x38) >> 3) | (opcode & 0x3c));
        opcode = 0x81;
      }
      new_type = rex_w ? R_X86_64_32S : R_X86_64_32;
    }
    if (abs_symbol && (h == nullptr || _olib_x86_elf_link_symbol_references_local(info, h))) {
      if (new_type == R_X86_64_32S ? abs_relocation + 0x80000000 > 0xffffffff : abs_relocation > 0xffffffff)
        return true;
    }
    contents[roff - 1] = modrm;
    contents[roff - 2] = opcode;
    if (r_type == R_X86_64_REX_GOTPCRELX) {
      // REX.R (register field) becomes REX.B (r/m field).
      contents[roff - 3] = uint8_t((rex & ~0x04u) | ((rex & 0x04) >> 2));
    }
    irel->r_addend = 0;
  }
  irel->r_info = (irel->r_info & ~type_mask) | (new_type | 0x80);
  *converted = true;
  (void)sec;
  return true;
}

// Whether the 32-bit PC-relative field at ROFF of code CONTENTS (SIZE
// bytes) is the operand of a call, a jump or a conditional jump, rather
// than an address the code takes (an LEA, a load or a store).
bool pc32_branch_operand(const uint8_t *contents, uint64_t size, uint64_t roff) {
  if (contents == nullptr || roff == 0 || roff > size) return true;
  const uint8_t op = contents[roff - 1];
  if (op == 0xe8 || op == 0xe9) return true;
  return roff >= 2 && contents[roff - 2] == 0x0f && (op & 0xf0) == 0x80;
}

}  // namespace

void elf_x86_64_need_pic(olib_link_info *info, olib *input, olib_section *sec, elf_link_hash_entry *h,
                         const char *local_name, const olib_howto *howto) {
  elf_x86_need_pic(info, input, sec, h, local_name, howto);
}

namespace {

bool scan_relocs(olib *input, olib_link_info *info, olib_section *sec, const elf_internal_rela *const_relocs) {
  elf_x86_link_hash_table *htab = elf_x86_link_table(info);
  if (!htab) return false;
  if (!elf_x86_setup_link_sections(input, info)) return false;
  auto *relocs = const_cast<elf_internal_rela *>(const_relocs);
  const bool class64 = get_elf_backend_data(input)->s->arch_size == 64;
  const bool pic = olib_link_pic(info);
  olib *&dynobj = htab->elf.dynobj;
  olib_section *sreloc = nullptr;
  bool converted = false;

  // The section's bytes: the TLS checks look at the code and the GOT
  // conversion rewrites it.
  const uint64_t size = sec->rawsize ? sec->rawsize : sec->size;
  uint8_t *contents = nullptr;
  if (!elf_x86_read_scan_contents(input, sec, size, &contents)) return false;
  std::unique_ptr<uint8_t, decltype(&std::free)> owned(contents, &std::free);

  for (uint32_t i = 0; i < sec->reloc_count; i++) {
    elf_internal_rela *rel = &relocs[i];
    const elf_internal_rela *rel_end = relocs + sec->reloc_count;
    uint64_t r_symndx = elf_x86_r_sym(rel->r_info, class64);
    unsigned r_type = elf_x86_r_type(rel->r_info, class64);
    elf_link_hash_entry *h = nullptr;
    elf_internal_sym *isym = nullptr;
    if (!elf_x86_scan_reloc_symbol(htab, input, rel, r_symndx, &h, &isym)) return false;
    const olib_howto *howto = elf_x86_64_rtype_to_howto(input, r_type);
    if (!howto) return false;

    if (!class64) {
      switch (r_type) {
        case R_X86_64_DTPOFF64: case R_X86_64_TPOFF64: case R_X86_64_PC64: case R_X86_64_GOTOFF64:
        case R_X86_64_GOT64: case R_X86_64_GOTPCREL64: case R_X86_64_GOTPC64: case R_X86_64_GOTPLT64:
        case R_X86_64_PLTOFF64:
          _olib_error_handler("%pB: relocation %s against symbol `%s' isn't supported in x32 mode", input,
                              howto->name,
                              _olib_elf_reloc_symbol_label(input, h, isym));
          olib_set_error(olib_error_bad_value);
          return false;
        default: break;
      }
    }

    // A GOT entry, module pair or descriptor made for a symbol outside the
    // TLS block would have no value; nor has a TLS symbol an address for
    // any other field.
    if (elf_x86_64_tls_reloc_p(r_type) ? !elf_x86_tls_symbol_fits(input, sec, rel, howto, h, isym)
                                       : elf_x86_64_takes_address(r_type) &&
                                             !elf_x86_plain_symbol_fits(input, sec, rel, howto, h, isym))
      return false;

    if (h) h->ref_regular = 1;
    if ((r_type == R_X86_64_GOTPCREL || r_type == R_X86_64_GOTPCRELX || r_type == R_X86_64_REX_GOTPCRELX) &&
        (h == nullptr || h->type != STT_GNU_IFUNC) && contents) {
      bool conv = false;
      if (!convert_load(input, sec, contents, size, rel, h, &conv, info, isym)) return false;
      if (conv) {
        converted = true;
        r_type = unsigned(rel->r_info & 0xff) & ~0x80u;
      }
    }

    bool no_dynreloc = false;
    if (!_olib_elf_x86_valid_reloc_p(sec, info, htab, r_type, howto, h, isym, &no_dynreloc))
      return false;

    const unsigned tls_from = r_type;
    if (!elf_x86_64_tls_transition(info, input, sec, contents, size, &r_type, GOT_UNKNOWN, rel, rel_end, h,
                                   r_symndx, false))
      return false;
    // The rewritten sequence no longer calls the TLS lookup function: its
    // call relocation (checked by the transition) needs no PLT entry or
    // GOT word, and the relocation step skips it too.
    if ((tls_from == R_X86_64_TLSGD || tls_from == R_X86_64_TLSLD) && r_type != tls_from) i++;
    if (h && h == htab->elf.hgot) htab->got_referenced = 1;
    auto *eh = h ? elf_x86_hash_entry(h) : nullptr;

    bool size_reloc = false;
    bool pointer = false;
    switch (r_type) {
      case R_X86_64_TLSLD:
        htab->tls_ld_or_ldm_got.refcount += 1;
        if (eh) eh->zero_undefweak &= 0x2;
        continue;
      case R_X86_64_TPOFF32:
        if (!olib_link_executable(info) && class64) {
          // A local variable is named as a global one is.
          elf_x86_64_need_pic(info, input, sec, h, _olib_elf_reloc_symbol_label(input, h, isym), howto);
          return false;
        }
        if (eh) eh->zero_undefweak &= 0x2;
        continue;
      case R_X86_64_GOTTPOFF: case R_X86_64_GOT32: case R_X86_64_GOTPCREL: case R_X86_64_GOTPCRELX:
      case R_X86_64_REX_GOTPCRELX: case R_X86_64_TLSGD: case R_X86_64_GOT64: case R_X86_64_GOTPCREL64:
      case R_X86_64_GOTPLT64: case R_X86_64_GOTPC32_TLSDESC: case R_X86_64_TLSDESC_CALL: {
        if (r_type == R_X86_64_GOTTPOFF && !olib_link_executable(info)) info->dt_flags |= 0x10;  // DF_STATIC_TLS
        unsigned tls_type;
        switch (r_type) {
          case R_X86_64_TLSGD: tls_type = GOT_TLS_GD; break;
          case R_X86_64_GOTTPOFF: tls_type = GOT_TLS_IE; break;
          case R_X86_64_GOTPC32_TLSDESC: case R_X86_64_TLSDESC_CALL: tls_type = GOT_TLS_GDESC; break;
          default: tls_type = no_dynreloc ? GOT_ABS : GOT_NORMAL; break;
        }
        unsigned old_type;
        if (h) {
          h->got.refcount += 1;
          old_type = eh->tls_type;
        } else {
          if (!elf_x86_allocate_local_got_info(input)) return false;
          elf_x86_tdata(input)->local_got_refcounts[r_symndx] += 1;
          old_type = elf_x86_tdata(input)->local_got_tls_type[r_symndx];
        }
        if (old_type != tls_type && old_type != GOT_UNKNOWN &&
            (!got_tls_gd_any_p(old_type) || tls_type != GOT_TLS_IE)) {
          if (old_type == GOT_TLS_IE && got_tls_gd_any_p(tls_type)) {
            tls_type = old_type;
          } else if (got_tls_gd_any_p(old_type) && got_tls_gd_any_p(tls_type)) {
            tls_type |= old_type;
          } else {
            _olib_error_handler("%pB: '%s' accessed both as normal and thread local symbol", input,
                                _olib_elf_reloc_symbol_label(input, h, isym));
            olib_set_error(olib_error_bad_value);
            return false;
          }
        }
        if (old_type != tls_type) {
          if (h) eh->tls_type = uint8_t(tls_type);
          else elf_x86_tdata(input)->local_got_tls_type[r_symndx] = uint8_t(tls_type);
        }
        if (eh) eh->zero_undefweak &= 0x2;
        continue;
      }
      case R_X86_64_GOTOFF64: case R_X86_64_GOTPC32: case R_X86_64_GOTPC64:
        if (eh) eh->zero_undefweak &= 0x2;
        continue;
      case R_X86_64_PLT32: case R_X86_64_PLT32_BND:
        if (!h) continue;
        eh->zero_undefweak &= 0x2;
        h->needs_plt = 1;
        h->plt.refcount = 1;
        continue;
      case R_X86_64_PLTOFF64:
        if (h) {
          h->needs_plt = 1;
          h->plt.refcount = 1;
          eh->zero_undefweak &= 0x2;
        }
        continue;
      case R_X86_64_SIZE32: case R_X86_64_SIZE64:
        size_reloc = true;
        break;
      case R_X86_64_32:
        if (!class64) {
          pointer = true;
          break;
        }
        [[fallthrough]];
      case R_X86_64_8: case R_X86_64_16: case R_X86_64_32S:
        if (!(htab->link_options && htab->link_options->no_reloc_overflow_check) &&
            (unsigned(rel->r_info & 0xff) & 0x80) == 0 &&
            (pic || (olib_link_executable(info) && h && !h->def_regular && h->def_dynamic &&
                     (sec->flags & SEC_READONLY) == 0))) {
          elf_x86_64_need_pic(info, input, sec, h, _olib_elf_reloc_symbol_label(input, h, isym), howto);
          return false;
        }
        pointer = true;
        break;
      case R_X86_64_PC8: case R_X86_64_PC16: case R_X86_64_PC32: case R_X86_64_PC32_BND: case R_X86_64_PC64:
      case R_X86_64_64:
        pointer = true;
        break;
      case R_X86_64_GNU_VTINHERIT:
        if (!olib_elf_gc_record_vtinherit(input, sec, h, rel->r_offset)) return false;
        continue;
      case R_X86_64_GNU_VTENTRY:
        if (!olib_elf_gc_record_vtentry(input, sec, h, rel->r_addend)) return false;
        continue;
      default:
        continue;
    }

    // A PC-relative field of data takes the symbol's address, and so does a
    // 64-bit one in code, which no call uses.
    const bool address_ref = (sec->flags & SEC_CODE) == 0 || r_type == R_X86_64_PC64;
    if (pointer) {
      if (eh && (sec->flags & SEC_CODE)) eh->zero_undefweak |= 0x2;
      if (h && (olib_link_executable(info) || h->type == STT_GNU_IFUNC)) {
        bool func_pointer_ref = false;
        if (r_type == R_X86_64_PC32 || r_type == R_X86_64_PC64) {
          // An address taken in code must be the one the symbol has
          // everywhere, as one taken in data.
          if (address_ref || !pc32_branch_operand(contents, size, rel->r_offset)) h->pointer_equality_needed = 1;
          if (olib_link_pie(info) && h->type == STT_FUNC && !h->def_regular && h->def_dynamic) {
            h->needs_plt = 1;
            h->plt.refcount = 1;
          }
        } else if (r_type != R_X86_64_PC32_BND) {
          h->pointer_equality_needed = 1;
          if ((sec->flags & SEC_READONLY) == 0 &&
              (r_type == R_X86_64_64 || (!class64 && (r_type == R_X86_64_32 || r_type == R_X86_64_32S))))
            func_pointer_ref = true;
        }
        if (!func_pointer_ref) {
          h->non_got_ref = 1;
          // (An indirect function defined here is reached at its PLT entry
        // from writable data too.)
        if (!h->def_regular || (sec->flags & (SEC_CODE | SEC_READONLY)) != 0 || h->type == STT_GNU_IFUNC)
          h->plt.refcount = 1;
        }
        // A position-dependent executable gives a pointer to its own
        // indirect function no dynamic relocation: the pointer is the PLT
        // entry, the address every other reference there takes.
        if (func_pointer_ref && h->type == STT_GNU_IFUNC && olib_link_pde(info)) h->plt.refcount = 1;
      }
    }
    (void)size_reloc;

    // Dynamic relocations the output will carry for this one.
    if (no_dynreloc) continue;
    const bool pc_type = howto->pc_relative;
    bool need = false;
    if (pic && (!pc_type || (h && ((!info->symbolic || h->root.type == olib_link_hash_defweak || !h->def_regular) &&
                                   !(olib_link_pie(info) && h->type == STT_FUNC && !h->def_regular &&
                                     h->def_dynamic && address_ref)))))
      need = true;
    if (h && h->type == STT_GNU_IFUNC && r_type == htab->pointer_r_type && (sec->flags & SEC_CODE) == 0) need = true;
    if (!pic && h && (h->root.type == olib_link_hash_defweak || !h->def_regular) && htab->elf.dynamic_sections_created)
      need = true;
    if (!need) continue;
    if (!sreloc) {
      if (!dynobj) dynobj = input;
      sreloc = _olib_elf_make_dynamic_reloc_section(sec, dynobj, class64 ? 3 : 2, input, true);
      if (!sreloc) return false;
    }
    if (!_olib_elf_count_dyn_reloc(elf_dyn_relocs_head(input, sec, h, isym), dynobj, sec, pc_type || size_reloc))
      return false;
  }

  if (converted && !elf_x86_keep_converted(input, sec, contents, size, relocs)) return false;
  return true;
}

}  // namespace

bool elf_x86_64_check_relocs(olib *input, olib_link_info *info, olib_section *sec,
                             const elf_internal_rela *const_relocs) {
  if (olib_link_relocatable(info) || (sec->flags & SEC_ALLOC) == 0) return true;
  elf_x86_mark_scanned(sec);
  return scan_relocs(input, info, sec, const_relocs);
}

bool elf_x86_64_uncount_relocs(olib *input, olib_link_info *info, olib_section *sec, const elf_internal_rela *relocs) {
  // The types scan_relocs gives a GOT entry or the module's pair.
  static const elf_x86_scan_rules rules{elf_x86_64_tls_transition, [](unsigned r_type) {
    switch (r_type) {
      case R_X86_64_TLSLD: return elf_x86_got_use::module;
      case R_X86_64_GOTTPOFF: case R_X86_64_GOT32: case R_X86_64_GOTPCREL: case R_X86_64_GOTPCRELX:
      case R_X86_64_REX_GOTPCRELX: case R_X86_64_TLSGD: case R_X86_64_GOT64: case R_X86_64_GOTPCREL64:
      case R_X86_64_GOTPLT64: case R_X86_64_GOTPC32_TLSDESC: case R_X86_64_TLSDESC_CALL:
        return elf_x86_got_use::got;
      default: return elf_x86_got_use::none;
    }
  }, R_X86_64_TLSGD, R_X86_64_TLSLD};
  return elf_x86_uncount_relocs(input, info, sec, relocs, rules);
}
