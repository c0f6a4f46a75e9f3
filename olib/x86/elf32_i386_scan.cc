// The i386 relocation scan: TLS model choice, the rewriting of GOT32X loads
// and branches into direct forms, and the counts of GOT, PLT and dynamic-
// relocation needs per symbol.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "olib/x86/elf32_i386_tls.h"
#include "olib/elf/elflink_gc.h"
#include "olib/x86/elf_x86_link.h"

using namespace elfc;
using namespace x86_rtype;

namespace {

// Rewrites one GOT32X load or branch into its direct form when the target
// is known to be local (type byte gets bit 0x80: converted).
bool convert_load(olib *input, uint8_t *contents, uint64_t size, elf_internal_rela *irel, elf_link_hash_entry *h,
                  const elf_internal_sym *isym, bool *converted, olib_link_info *info) {
  elf_x86_link_hash_table *htab = elf_x86_hash_table(info);
  const uint64_t roff = irel->r_offset;
  if (roff < 2 || roff > size || size - roff < 4) return true;
  if (olib_getl32(contents + roff) != 0) return true;
  uint8_t opcode = contents[roff - 2];
  uint8_t modrm = contents[roff - 1];
  const bool baseless = (modrm & 0xc7) == 0x05;
  const bool is_pic = olib_link_pic(info);
  if (baseless && is_pic) {
    _olib_error_handler("%pB: direct GOT relocation R_386_GOT32X against `%s' without base register can not be "
                        "used when making a shared object",
                        input, _olib_elf_reloc_symbol_label(input, h, isym));
    olib_set_error(olib_error_bad_value);
    return false;
  }
  // An absolute symbol's value, global or local, does not move with the
  // output: a load of it becomes an immediate, never an offset from the GOT.
  const bool absolute = h ? elf_x86_is_abs_symbol(h) : isym && isym->st_shndx == SHN_ABS;
  const bool to_reloc_32 = !is_pic || baseless || absolute;
  bool local_ok = false;
  if (!h) {
    local_ok = true;
  } else {
    auto *eh = elf_x86_hash_entry(h);
    bool local_ref = _olib_x86_elf_link_symbol_references_local(info, h);
    if (h->root.type == olib_link_hash_undefweak && !eh->linker_def && local_ref) {
      if (opcode == 0xff) {
        if (is_pic) return true;
      } else if (!to_reloc_32) {
        return true;
      }
      local_ok = true;
    } else if (h == htab->elf.hdynamic && opcode != 0xff) {
      return true;
    } else if (h->start_stop || eh->linker_def ||
               ((h->def_regular || h->root.type == olib_link_hash_defined ||
                 h->root.type == olib_link_hash_defweak) &&
                local_ref)) {
      local_ok = true;
    }
  }
  if (!local_ok) return true;
  unsigned new_type;
  if (opcode == 0xff) {
    if (modrm == 0x25 || (modrm & 0xf8) == 0xa0) {
      // jmp *foo@GOT(%reg) -> jmp foo; nop
      contents[roff - 2] = 0xe9;
      contents[roff + 3] = 0x90;
      irel->r_offset = roff - 1;
    } else if (modrm == 0x15 || (modrm & 0xf8) == 0x90) {
      const elf_linker_x86_options *opt = htab->link_options;
      uint8_t nop = opt ? opt->call_nop_byte : 0x67;
      bool suffix = opt && opt->call_nop_as_suffix;
      if (h && elf_x86_hash_entry(h)->tls_get_addr) {
        nop = 0x67;
        suffix = false;
      }
      if (suffix) {
        contents[roff - 2] = 0xe8;
        contents[roff + 3] = nop;
        irel->r_offset = roff - 1;
      } else {
        contents[roff - 2] = nop;
        contents[roff - 1] = 0xe8;
      }
    } else {
      return true;
    }
    // The field holds the addend of a pc-relative branch.
    olib_putl32(uint32_t(-4), contents + irel->r_offset);
    new_type = R_386_PC32;
  } else if (opcode == 0x8b) {
    if (to_reloc_32) {
      // mov foo@GOT(%reg), %reg -> mov $foo, %reg
      contents[roff - 2] = 0xc7;
      contents[roff - 1] = uint8_t(0xc0 | ((modrm >> 3) & 7));
      new_type = R_386_32;
    } else {
      // mov foo@GOT(%reg), %reg -> lea foo@GOTOFF(%reg), %reg
      contents[roff - 2] = 0x8d;
      new_type = R_386_GOTOFF;
    }
  } else {
    if (!to_reloc_32) return true;
    if (opcode == 0x85) {
      contents[roff - 2] = 0xf7;
      contents[roff - 1] = uint8_t(0xc0 | ((modrm >> 3) & 7));
    } else {
      contents[roff - 2] = 0x81;
      contents[roff - 1] = uint8_t(0xc0 | ((modrm >> 3) & 7) | (opcode & 0x3c));
    }
    new_type = R_386_32;
  }
  irel->r_info = (irel->r_info & ~uint64_t(0xff)) | (new_type | 0x80);
  *converted = true;
  return true;
}

bool scan_relocs(olib *input, olib_link_info *info, olib_section *sec, const elf_internal_rela *const_relocs) {
  elf_x86_link_hash_table *htab = elf_x86_link_table(info);
  if (!htab) return false;
  if (!elf_x86_setup_link_sections(input, info)) return false;
  auto *relocs = const_cast<elf_internal_rela *>(const_relocs);
  const bool pic = olib_link_pic(info);
  bool converted = false;

  const uint64_t size = sec->rawsize ? sec->rawsize : sec->size;
  uint8_t *contents = nullptr;
  if (!elf_x86_read_scan_contents(input, sec, size, &contents)) return false;
  std::unique_ptr<uint8_t, decltype(&std::free)> owned(contents, &std::free);

  for (uint32_t i = 0; i < sec->reloc_count; i++) {
    elf_internal_rela *rel = &relocs[i];
    const elf_internal_rela *rel_end = relocs + sec->reloc_count;
    uint64_t r_symndx = rel->r_info >> 8;
    unsigned r_type = unsigned(rel->r_info & 0xff);
    elf_link_hash_entry *h = nullptr;
    elf_internal_sym *isym = nullptr;
    if (!elf_x86_scan_reloc_symbol(htab, input, rel, r_symndx, &h, &isym)) return false;
    const olib_howto *howto = elf_i386_rtype_to_howto(r_type);
    if (!howto) {
      _olib_error_handler("%pB: unsupported relocation type %#x", input, r_type);
      olib_set_error(olib_error_bad_value);
      return false;
    }
    // A GOT entry, module pair or descriptor made for a symbol outside the
    // TLS block would have no value; nor has a TLS symbol an address for
    // any other field.
    if (elf_i386_tls_reloc_p(r_type) ? !elf_x86_tls_symbol_fits(input, sec, rel, howto, h, isym)
                                     : elf_i386_takes_address(r_type) &&
                                           !elf_x86_plain_symbol_fits(input, sec, rel, howto, h, isym))
      return false;
    if (h) h->ref_regular = 1;
    auto *eh = h ? elf_x86_hash_entry(h) : nullptr;

    if (r_type == R_386_GOT32X && (h == nullptr || h->type != STT_GNU_IFUNC) && contents) {
      bool conv = false;
      if (!convert_load(input, contents, size, rel, h, isym, &conv, info)) return false;
      if (conv) {
        converted = true;
        r_type = unsigned(rel->r_info & 0xff) & ~0x80u;
      }
    }

    bool no_dynreloc = false;
    if (!_olib_elf_x86_valid_reloc_p(sec, info, htab, r_type, howto, h, isym, &no_dynreloc))
      return false;

    const unsigned tls_from = r_type;
    if (!elf_i386_tls_transition(info, input, sec, contents, size, &r_type, GOT_UNKNOWN, rel, rel_end, h, r_symndx,
                                 false))
      return false;
    // The rewritten sequence no longer calls the TLS lookup function: its
    // call relocation (checked by the transition) needs no PLT entry or
    // GOT word, and the relocation step skips it too.
    if ((tls_from == R_386_TLS_GD || tls_from == R_386_TLS_LDM) && r_type != tls_from) i++;
    if (h && h == htab->elf.hgot) htab->got_referenced = 1;

    bool pointer = false;
    bool section_record = false;
    switch (r_type) {
      case R_386_TLS_LDM:
        htab->tls_ld_or_ldm_got.refcount += 1;
        continue;
      case R_386_PLT32:
        if (!h) continue;
        eh->zero_undefweak &= 0x2;
        h->needs_plt = 1;
        h->plt.refcount = 1;
        continue;
      case R_386_SIZE32:
        pointer = true;
        break;
      case R_386_TLS_IE_32: case R_386_TLS_IE: case R_386_TLS_GOTIE:
        if (!olib_link_executable(info)) info->dt_flags |= 0x10;  // DF_STATIC_TLS
        [[fallthrough]];
      case R_386_GOT32: case R_386_GOT32X: case R_386_TLS_GD: case R_386_TLS_GOTDESC: case R_386_TLS_DESC_CALL: {
        unsigned tls_type;
        switch (r_type) {
          case R_386_TLS_GD: tls_type = GOT_TLS_GD; break;
          case R_386_TLS_GOTDESC: case R_386_TLS_DESC_CALL: tls_type = GOT_TLS_GDESC; break;
          case R_386_TLS_IE_32:
            tls_type = unsigned(rel->r_info & 0xff) == R_386_TLS_IE_32 ? GOT_TLS_IE_NEG : GOT_TLS_IE;
            break;
          case R_386_TLS_IE: case R_386_TLS_GOTIE: tls_type = GOT_TLS_IE_POS; break;
          default: tls_type = GOT_NORMAL; break;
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
        if ((old_type & GOT_TLS_IE) && (tls_type & GOT_TLS_IE) && got_tls_ie_p(old_type) && got_tls_ie_p(tls_type)) {
          tls_type |= old_type;
        } else if (old_type != tls_type && old_type != GOT_UNKNOWN &&
                   (!got_tls_gd_any_p(old_type) || !(tls_type & GOT_TLS_IE))) {
          if ((old_type & GOT_TLS_IE) && got_tls_gd_any_p(tls_type)) {
            tls_type = old_type;
          } else if (got_tls_gd_any_p(old_type) && got_tls_gd_any_p(tls_type)) {
            tls_type |= old_type;
          } else {
            _olib_error_handler("%pB: `%s' accessed both as normal and thread local symbol", input,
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
        // Position-independent output's field holds the GOT word's address:
        // the loader moves it with the base, like a pointer.  A PIE's record
        // goes with the symbol's when the access becomes local exec; a
        // shared object keeps the access, and the record, whatever the
        // sizing makes of the symbol's records (an undefined weak one's go
        // when the object resolves it to 0): the record is the section's.
        if (r_type == R_386_TLS_IE && pic) {
          pointer = true;
          section_record = !olib_link_executable(info);
          break;
        }
        continue;
      }
      case R_386_GOTOFF: case R_386_GOTPC:
        if (eh) {
          eh->zero_undefweak &= 0x2;
          if (r_type == R_386_GOTOFF) eh->gotoff_ref = 1;
        }
        // An indirect function's offset from the GOT is its PLT entry's:
        // the address every other reference must give too.
        if (r_type == R_386_GOTOFF && h && h->type == STT_GNU_IFUNC) h->pointer_equality_needed = 1;
        // An undefined weak symbol's offset from the GOT needs the GOT in
        // the output, even with nothing in it.
        if (r_type == R_386_GOTOFF && h && h->root.type == olib_link_hash_undefweak && olib_link_executable(info))
          htab->got_referenced = 1;
        continue;
      case R_386_TLS_LE_32: case R_386_TLS_LE:
        if (!olib_link_executable(info)) {
          info->dt_flags |= 0x10;
          pointer = true;
          break;
        }
        continue;
      case R_386_32: case R_386_PC32:
        pointer = true;
        break;
      case R_386_GNU_VTINHERIT:
        if (!olib_elf_gc_record_vtinherit(input, sec, h, rel->r_offset)) return false;
        continue;
      case R_386_GNU_VTENTRY:
        if (!olib_elf_gc_record_vtentry(input, sec, h, rel->r_addend)) return false;
        continue;
      default:
        continue;
    }

    if (pointer && h && (olib_link_executable(info) || h->type == STT_GNU_IFUNC) &&
        (r_type == R_386_32 || r_type == R_386_PC32)) {
      if (eh && (sec->flags & SEC_CODE)) eh->zero_undefweak |= 0x2;
      if (r_type == R_386_PC32 && (sec->flags & SEC_CODE) && h->type == STT_GNU_IFUNC && pic) {
        _olib_error_handler("%pB: unsupported non-PIC call to IFUNC `%s'", input, h->root.root.string);
        olib_set_error(olib_error_bad_value);
        return false;
      }
      bool func_pointer_ref = r_type == R_386_32 && (sec->flags & SEC_READONLY) == 0;
      if (!func_pointer_ref || (h->type == STT_GNU_IFUNC && olib_link_pde(info))) h->pointer_equality_needed = 1;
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
    if (no_dynreloc) continue;
    const bool pc_type = howto->pc_relative || r_type == R_386_SIZE32;
    bool need = false;
    if (pic && (!howto->pc_relative || (h && (!info->symbolic || h->root.type == olib_link_hash_defweak ||
                                              !h->def_regular))))
      need = true;
    if (h && h->type == STT_GNU_IFUNC && r_type == R_386_32 && (sec->flags & SEC_CODE) == 0) need = true;
    if (!pic && h && (h->root.type == olib_link_hash_defweak || !h->def_regular) &&
        htab->elf.dynamic_sections_created)
      need = true;
    if (!need) continue;
    olib *&dynobj = htab->elf.dynobj;
    if (!dynobj) dynobj = input;
    if (!_olib_elf_make_dynamic_reloc_section(sec, dynobj, 2, input, false)) return false;
    elf_dyn_relocs **head = section_record ? elf_dyn_relocs_head(input, sec, nullptr, nullptr)
                                           : elf_dyn_relocs_head(input, sec, h, isym);
    if (!_olib_elf_count_dyn_reloc(head, dynobj, sec, pc_type)) return false;
  }

  if (converted && !elf_x86_keep_converted(input, sec, contents, size, relocs)) return false;
  return true;
}

}  // namespace

bool elf_i386_check_relocs(olib *input, olib_link_info *info, olib_section *sec,
                           const elf_internal_rela *const_relocs) {
  if (olib_link_relocatable(info) || (sec->flags & SEC_ALLOC) == 0) return true;
  elf_x86_mark_scanned(sec);
  return scan_relocs(input, info, sec, const_relocs);
}

bool elf_i386_uncount_relocs(olib *input, olib_link_info *info, olib_section *sec, const elf_internal_rela *relocs) {
  // The types scan_relocs gives a GOT entry or the module's pair.
  static const elf_x86_scan_rules rules{elf_i386_tls_transition, [](unsigned r_type) {
    switch (r_type) {
      case R_386_TLS_LDM: return elf_x86_got_use::module;
      case R_386_TLS_IE_32: case R_386_TLS_IE: case R_386_TLS_GOTIE: case R_386_GOT32: case R_386_GOT32X:
      case R_386_TLS_GD: case R_386_TLS_GOTDESC: case R_386_TLS_DESC_CALL:
        return elf_x86_got_use::got;
      default: return elf_x86_got_use::none;
    }
  }, R_386_TLS_GD, R_386_TLS_LDM};
  return elf_x86_uncount_relocs(input, info, sec, relocs, rules);
}
