// Relocation of i386 input sections in the final link (REL: the addend is
// the field's contents): symbols resolved, TLS sequences rewritten to the
// model the scan chose, GOT and PLT entries used and written once, values
// applied; and the finishing of PLT and GOT entries of indirect functions.
#include <algorithm>
#include <cstring>

#include "olib/x86/elf32_i386_tls.h"
#include "olib/elf/elf_kept_relocs.h"
#include "olib/x86/elf_x86_link.h"

using namespace elfc;
using namespace x86_rtype;

namespace {

constexpr uint64_t NO_ENTRY = ~uint64_t(0);
// The section-offset service's answer for a field whose dynamic record is
// dropped while the value is still applied.
constexpr uint64_t DROP_RECORD_APPLY_VALUE = ~uint64_t(1);

// Distance of an address below the thread pointer (positive).  An
// undefined weak symbol lies at the thread pointer itself.
uint64_t tpoff(olib_link_info *info, const elf_link_hash_entry *h, uint64_t address) {
  elf_link_hash_table *e = elf_hash_table(info);
  if (h && h->root.type == olib_link_hash_undefweak) return uint64_t(0) - address;
  if (!e->tls_sec) return 0;
  return e->tls_size + e->tls_sec->vma - address;
}

// Appends one REL record (the addend stays in the field).
void append_rel(olib *output, olib_section *s, uint64_t offset, uint64_t sym, unsigned type) {
  elf_internal_rela r{offset, sym << 8 | type, 0};
  elf_append_rel(output, s, &r);
}

}  // namespace

int elf_i386_relocate_section(olib *output, olib_link_info *info, olib *input, olib_section *input_section,
                              uint8_t *contents, elf_internal_rela *relocs, elf_internal_sym *local_syms,
                              olib_section **local_sections) {
  elf_x86_link_hash_table *htab = elf_x86_relocate_start(info, input, input_section, I386_ELF_DATA);
  if (!htab) return 0;
  elf_link_hash_table *e = &htab->elf;
  elf_internal_rela *relend = relocs + input_section->reloc_count;
  const uint64_t size = input_section->rawsize ? input_section->rawsize : input_section->size;
  elf_x86_obj_data *tdata = elf_x86_tdata(input);
  const uint64_t gotplt_vma = e->sgotplt && e->sgotplt->output_section ? elf_x86_output_address(e->sgotplt) : 0;

  for (elf_internal_rela *rel = relocs; rel < relend; rel++) {
    unsigned r_type = unsigned(rel->r_info & 0xff);
    // The two table types have bit 7 set of their own: they are not
    // relocations the scan rewrote.
    if (r_type == R_386_GNU_VTINHERIT || r_type == R_386_GNU_VTENTRY) continue;
    const bool converted = (r_type & 0x80) != 0 && elf_x86_scanned(input_section);
    if (converted) {
      r_type &= ~0x80u;
      rel->r_info = (rel->r_info & ~uint64_t(0xff)) | r_type;
    }
    const olib_howto *howto = elf_i386_rtype_to_howto(r_type);
    if (!howto) {
      _olib_unrecognized_reloc(input, input_section, r_type);
      return 0;
    }
    uint64_t r_symndx = rel->r_info >> 8;
    elf_x86_reloc_symbol target;
    switch (elf_x86_resolve_reloc_symbol(output, info, input, input_section, contents, rel, r_symndx, howto,
                                         local_syms, local_sections, false, &target)) {
      case x86_reloc_fail: return 0;
      case x86_reloc_skip: continue;
      case x86_reloc_drop:
        if (_olib_elf_drop_discarded_debug_reloc(info, input_section, rel, &relend)) --rel;
        continue;
      case x86_reloc_apply: break;
    }
    elf_link_hash_entry *h = target.h;
    elf_internal_sym *sym = target.sym;
    uint64_t relocation = target.relocation;
    bool unresolved = target.unresolved;
    const char *name = target.name;

    // The scan refused TLS relocations against symbols outside the TLS
    // block, and other relocations against TLS symbols; in a section it
    // skipped, nothing is stored and the link fails.
    if (!elf_x86_scanned(input_section) &&
        (elf_i386_tls_reloc_p(r_type) ? !elf_x86_tls_symbol_fits(input, input_section, rel, howto, h, sym)
                                      : elf_i386_takes_address(r_type) &&
                                            !elf_x86_plain_symbol_fits(input, input_section, rel, howto, h, sym))) {
      info->callbacks->einfo("%X");
      continue;
    }

    uint8_t *hit = contents + rel->r_offset;

    // Indirect functions defined here; a NONE record has no field to send
    // to the PLT entry, and asks for none.
    if (r_type != R_386_NONE && h && h->type == STT_GNU_IFUNC && h->def_regular) {
      // In a section that is not loaded, a note takes the function as an
      // ordinary symbol and debugging data leaves the field alone; any
      // other (a code section that lost its allocated flag, say) was not
      // scanned, so no PLT entry or GOT slot was made for its references.
      if ((input_section->flags & SEC_ALLOC) == 0) {
        if (elf_section_type(input_section) == SHT_NOTE) goto normal;
        if (input_section->flags & SEC_DEBUGGING) continue;
        return elf_x86_unscanned_reloc(input, input_section, rel, howto, name);
      }
      if (r_type == R_386_GOT32 || r_type == R_386_GOT32X) {
        uint64_t off;
        olib_section *base_got;
        if (h->got.offset != NO_ENTRY) {
          base_got = e->sgot;
          off = h->got.offset & ~uint64_t(1);
        } else {
          if (h->plt.offset == NO_ENTRY) goto unsupported_ifunc;
          uint64_t index = h->plt.offset / htab->plt.plt_entry_size;
          if (e->splt) {
            index -= htab->plt.has_plt0;
            off = (index + 3) * 4;
            base_got = e->sgotplt;
          } else {
            off = index * 4;
            base_got = e->igotplt;
          }
        }
        // The slot's offset from .got.plt; an instruction without base
        // register (not lea) takes the absolute address.
        relocation = elf_x86_output_address(base_got) + off - gotplt_vma;
        uint8_t modrm = rel->r_offset >= 1 ? hit[-1] : 0;
        if ((modrm & 0xc7) == 0x05 && !(rel->r_offset >= 2 && hit[-2] == 0x8d)) relocation += gotplt_vma;
        goto apply;
      }
      if (h->plt.offset == NO_ENTRY) {
        if (r_type == R_386_32 && (input_section->flags & SEC_CODE) == 0) goto normal;
        goto unsupported_ifunc;
      }
      relocation = elf_x86_plt_entry_vma(htab, h);
      switch (r_type) {
        case R_386_32: {
          if (!olib_link_pic(info) || !h->non_got_ref) goto apply;
          // A pointer to the function in position-independent output: the
          // loader fills it in, through the resolver when the symbol binds
          // here, else through the dynamic symbol.
          const uint64_t inplace =
              input_section->size >= 4 && rel->r_offset <= input_section->size - 4 ? olib_getl32(hit) : 0;
          if (inplace != 0) {
            _olib_error_handler("%pB: relocation %s against STT_GNU_IFUNC symbol `%s' has non-zero addend: %ld",
                                input, howto->name, name, long(int32_t(inplace)));
            olib_set_error(olib_error_bad_value);
            return 0;
          }
          const uint64_t off = _olib_elf_section_offset(output, info, input_section, rel->r_offset);
          // A field the .eh_frame edit removed has none; one it made
          // pc-relative holds the PLT entry, as in position-dependent output.
          if (off == NO_ENTRY) continue;
          if (off == uint64_t(-2)) goto apply;
          const uint64_t where = elf_x86_output_address(input_section) + off;
          olib_section *srel = e->irelifunc;
          if (srel == nullptr) _olib_abort("elf32-i386", __LINE__, "elf_i386_relocate_section");
          if (elf_x86_ifunc_plt_is_address(info, h)) {
            // The PLT entry, as the code's references see it; the field
            // holds it and the loader adds the base.
            append_rel(output, srel, where, 0, R_386_RELATIVE);
            goto apply;
          }
          if (h->dynindx == -1 || h->forced_local || info->symbolic || olib_link_executable(info)) {
            elf_x86_report_local_ifunc(info, h);
            append_rel(output, srel, where, 0, R_386_IRELATIVE);
            // REL records carry no addend: the field holds the resolver.
            relocation = target.relocation;
            goto apply;
          }
          append_rel(output, srel, where, uint64_t(h->dynindx), R_386_32);
          continue;
        }
        case R_386_PC32: case R_386_PLT32:
          goto apply;
        case R_386_GOTOFF:
          relocation -= gotplt_vma;
          goto apply;
        default:
          break;
      }
    unsupported_ifunc:
      _olib_error_handler("%pB: relocation %s against STT_GNU_IFUNC symbol `%s' isn't supported", input,
                          howto->name, name);
      olib_set_error(olib_error_bad_value);
      return 0;
    }

  normal:
    switch (r_type) {
      case R_386_GOT32: case R_386_GOT32X: {
        if (!elf_x86_scanned(input_section)) return elf_x86_unscanned_reloc(input, input_section, rel, howto, name);
        if (!e->sgot) _olib_abort("elf32-i386", __LINE__, "elf_i386_relocate_section");
        uint64_t *offp;
        if (h) {
          offp = &h->got.offset;
          if (*offp == NO_ENTRY) _olib_abort("elf32-i386", __LINE__, "elf_i386_relocate_section");
          const bool local = elf_x86_got_resolved_locally(info, h);
          if (local && !(*offp & 1)) {
            if (*offp + 4 <= e->sgot->size) elf_x86_put32(e->sgot->contents + *offp, relocation);
            // A position-independent output relocates the word at load time.
            if (olib_link_pic(info) && h->dynindx == -1 && !h->forced_local &&
                h->root.type != olib_link_hash_undefweak && !elf_x86_is_abs_symbol(h)) {
              append_rel(output, e->srelgot, elf_x86_output_address(e->sgot) + *offp, 0, R_386_RELATIVE);
              elf_x86_hash_entry(h)->no_finish_dynamic_symbol = 1;
            }
            *offp |= 1;
          }
          unresolved = false;
        } else {
          if (!tdata->local_got_refcounts) _olib_abort("elf32-i386", __LINE__, "elf_i386_relocate_section");
          offp = reinterpret_cast<uint64_t *>(&tdata->local_got_refcounts[r_symndx]);
          if (*offp == NO_ENTRY) _olib_abort("elf32-i386", __LINE__, "elf_i386_relocate_section");
          if (!(*offp & 1)) {
            if (*offp + 4 <= e->sgot->size) elf_x86_put32(e->sgot->contents + *offp, relocation);
            if (olib_link_pic(info) && !(sym && sym->st_shndx == SHN_ABS))
              append_rel(output, e->srelgot, elf_x86_output_address(e->sgot) + *offp, 0, R_386_RELATIVE);
            *offp |= 1;
          }
        }
        relocation = elf_x86_output_address(e->sgot) + (*offp & ~uint64_t(1));
        uint8_t modrm = rel->r_offset >= 1 ? hit[-1] : 0;
        bool baseless = (modrm & 0xc7) == 0x05 && !(rel->r_offset >= 2 && hit[-2] == 0x8d);
        if (baseless && olib_link_pic(info)) {
          _olib_error_handler("%pB: direct GOT relocation %s against `%s' without base register can not be used "
                              "when making a shared object",
                              input, howto->name, name);
          olib_set_error(olib_error_bad_value);
          return 0;
        }
        if (!baseless) relocation -= gotplt_vma;
        break;
      }
      case R_386_GOTOFF:
        // A GOT load the scan turned into this form names a symbol bound
        // here: the checks are for the form written in the object.
        if (!converted && !elf_x86_gotoff_allowed(
                info, input, h, name, olib_link_dll(info),
                "%pB: relocation R_386_GOTOFF against undefined %s `%s' can not be used when making a shared object",
                "%pB: relocation R_386_GOTOFF against protected %s `%s' can not be used when making a shared object"))
          return 0;
        relocation -= gotplt_vma;
        break;
      case R_386_GOTPC:
        relocation = gotplt_vma;
        unresolved = false;
        break;
      case R_386_PLT32:
        if (h && e->splt && (h->plt.offset != NO_ENTRY || elf_x86_hash_entry(h)->plt_got.offset != NO_ENTRY)) {
          relocation = elf_x86_plt_entry_vma(htab, h);
          unresolved = false;
        }
        break;
      case R_386_TLS_IE:
      case R_386_TLS_GD: case R_386_TLS_GOTDESC: case R_386_TLS_DESC_CALL: case R_386_TLS_IE_32:
      case R_386_TLS_GOTIE: {
        if (!elf_x86_scanned(input_section)) return elf_x86_unscanned_reloc(input, input_section, rel, howto, name);
        unsigned tls_type = h ? elf_x86_hash_entry(h)->tls_type
                              : tdata->local_got_tls_type ? tdata->local_got_tls_type[r_symndx] : unsigned(GOT_UNKNOWN);
        if (tls_type == GOT_TLS_IE) tls_type = GOT_TLS_IE_NEG;
        unsigned r_type_tls = r_type;
        if (!elf_i386_tls_transition(info, input, input_section, contents, size, &r_type_tls, tls_type, rel,
                                     relend, h, r_symndx, true))
          return 0;
        const uint64_t roff = rel->r_offset;
        if (r_type_tls == R_386_TLS_LE_32) {
          const uint64_t tp = tpoff(info, h, relocation);
          if (r_type == R_386_TLS_GD) {
            // leal foo@tlsgd(..), %eax; call ___tls_get_addr
            //   -> movl %gs:0, %eax; subl $foo@tpoff, %eax
            const bool sib = hit[-2] == 0x04;
            const int64_t from = sib ? -3 : -2;
            if (!elf_x86_rewrite_fits(info, input, size, roff, from, 12)) return 0;
            static const uint8_t seq[12] = {0x65, 0xa1, 0, 0, 0, 0, 0x81, 0xe8, 0, 0, 0, 0};
            std::memcpy(contents + roff + from, seq, 12);
            elf_x86_put32(contents + roff + from + 8, tp);
            rel++;
            continue;
          }
          if (r_type == R_386_TLS_GOTDESC) {
            // leal x@tlsdesc(%ebx), %eax -> leal x@ntpoff, %eax
            contents[roff - 1] ^= 0x86;
            elf_x86_put32(hit, uint64_t(0) - tp);
            continue;
          }
          if (r_type == R_386_TLS_DESC_CALL) {
            if (!elf_x86_rewrite_fits(info, input, size, roff, 0, 2)) return 0;
            hit[0] = 0x66;
            hit[1] = 0x90;
            continue;
          }
          if (r_type == R_386_TLS_IE) {
            uint8_t val = hit[-1];
            if (val == 0xa1) {
              hit[-1] = 0xb8;  // movl foo, %eax -> movl $foo, %eax
            } else {
              if (roff < 2) return 0;
              uint8_t type = hit[-2];
              if (type == 0x8b) {
                hit[-2] = 0xc7;
                hit[-1] = uint8_t(0xc0 | ((val >> 3) & 7));
              } else if (type == 0x03) {
                hit[-2] = 0x81;
                hit[-1] = uint8_t(0xc0 | ((val >> 3) & 7));
              } else {
                return 0;
              }
            }
            elf_x86_put32(hit, uint64_t(0) - tp);
            continue;
          }
          // IE_32 and GOTIE: movl/subl/addl foo@gottpoff(%reg), %reg
          {
            uint8_t type = hit[-2], val = hit[-1];
            unsigned reg = (val >> 3) & 7;
            if (type == 0x8b) {
              hit[-2] = 0xc7;
              hit[-1] = uint8_t(0xc0 | reg);
            } else if (type == 0x2b) {
              hit[-2] = 0x81;
              hit[-1] = uint8_t(0xe8 | reg);
            } else if (type == 0x03) {
              hit[-2] = 0x81;
              hit[-1] = uint8_t(0xc0 | reg);
            } else {
              return 0;
            }
            elf_x86_put32(hit, r_type == R_386_TLS_GOTIE ? uint64_t(0) - tp : tp);
            continue;
          }
        }
        if (r_type_tls == r_type && (r_type == R_386_TLS_GOTDESC || r_type == R_386_TLS_DESC_CALL)) {
          // A descriptor the access keeps: the loader fills its .got.plt
          // pair; a local symbol's offset waits in the second word.
          uint64_t *descp = h ? &elf_x86_hash_entry(h)->tlsdesc_got : &tdata->local_tlsdesc_gotent[r_symndx];
          if (*descp == NO_ENTRY || !e->sgotplt || !e->srelplt) {
            elf_x86_unresolvable_reloc(input, input_section, rel, howto, name);
            return 0;
          }
          const uint64_t off = htab->sgotplt_jump_table_size + (*descp & ~uint64_t(1));
          if (!(*descp & 1)) {
            const uint64_t indx = h && h->dynindx != -1 ? uint64_t(h->dynindx) : 0;
            if (off + 8 <= e->sgotplt->size && e->sgotplt->contents) {
              elf_x86_put32(e->sgotplt->contents + off, 0);
              elf_x86_put32(e->sgotplt->contents + off + 4,
                            indx == 0 ? _olib_x86_elf_dtpoff(info, h, relocation) : 0);
            }
            append_rel(output, e->srelplt, gotplt_vma + off, indx, R_386_TLS_DESC);
            *descp |= 1;
          }
          if (r_type == R_386_TLS_DESC_CALL) continue;  // the call through the descriptor stays
          relocation = off;
          unresolved = false;
          break;
        }
        // Accesses that keep a GOT entry (initial exec in a static program).
        if (!e->sgot) _olib_abort("elf32-i386", __LINE__, "elf_i386_relocate_section");
        if (r_type_tls == R_386_TLS_IE && olib_link_pic(info)) {
          // The field gets the GOT word's absolute address, which moves
          // with the output's base.
          olib_section *sreloc = elf_links(input_section).sreloc;
          if (!sreloc) goto no_dynamic_section;
          append_rel(output, sreloc, elf_x86_output_address(input_section) + rel->r_offset, 0, R_386_RELATIVE);
        }
        uint64_t *offp = h ? &h->got.offset : reinterpret_cast<uint64_t *>(&tdata->local_got_refcounts[r_symndx]);
        if (*offp == NO_ENTRY || *offp == uint64_t(-2)) {
          elf_x86_unresolvable_reloc(input, input_section, rel, howto, name);
          return 0;
        }
        // The variable's offset in the module's block (an undefined weak
        // one has no place there: 0), for the words and records that carry
        // it.
        const uint64_t dtpoff = _olib_x86_elf_dtpoff(info, h, relocation);
        const uint64_t off = *offp & ~uint64_t(1);
        const bool dynamic_sym = h && h->dynindx != -1;
        // Relocations are made when the module or offset is only known at
        // load time.
        const bool need_relocs = e->dynamic_sections_created && (olib_link_pic(info) || dynamic_sym);
        if (!(*offp & 1) && need_relocs) {
          const uint64_t at = elf_x86_output_address(e->sgot) + off;
          const uint64_t indx = dynamic_sym ? uint64_t(h->dynindx) : 0;
          uint8_t *word = e->sgot->contents + off;
          if (got_tls_gd_p(tls_type) && off + 8 <= e->sgot->size) {
            elf_x86_put32(word, 0);
            append_rel(output, e->srelgot, at, indx, R_386_TLS_DTPMOD32);
            elf_x86_put32(word + 4, indx == 0 ? dtpoff : 0);
            if (indx != 0) append_rel(output, e->srelgot, at + 4, indx, R_386_TLS_DTPOFF32);
          } else if (tls_type == GOT_TLS_IE_POS && off + 4 <= e->sgot->size) {
            elf_x86_put32(word, indx == 0 ? dtpoff : 0);
            append_rel(output, e->srelgot, at, indx, R_386_TLS_TPOFF);
          } else if (off + 4 <= e->sgot->size) {
            elf_x86_put32(word, indx == 0 ? uint64_t(0) - dtpoff : 0);
            append_rel(output, e->srelgot, at, indx, R_386_TLS_TPOFF32);
            if (tls_type == GOT_TLS_IE_BOTH && off + 8 <= e->sgot->size) {
              elf_x86_put32(word + 4, indx == 0 ? dtpoff : 0);
              append_rel(output, e->srelgot, at + 4, indx, R_386_TLS_TPOFF);
            }
          }
          *offp |= 1;
        }
        if (!(*offp & 1)) {
          if (got_tls_gd_p(tls_type) && off + 8 <= e->sgot->size) {
            elf_x86_put32(e->sgot->contents + off, 1);
            elf_x86_put32(e->sgot->contents + off + 4, dtpoff);
          } else if (tls_type == GOT_TLS_IE_POS && off + 4 <= e->sgot->size) {
            elf_x86_put32(e->sgot->contents + off, uint64_t(0) - tpoff(info, h, relocation));
          } else if (off + 4 <= e->sgot->size) {
            elf_x86_put32(e->sgot->contents + off, tpoff(info, h, relocation));
            if (tls_type == GOT_TLS_IE_BOTH && off + 8 <= e->sgot->size)
              elf_x86_put32(e->sgot->contents + off + 4, uint64_t(0) - tpoff(info, h, relocation));
          }
          *offp |= 1;
        }
        if (r_type_tls == r_type) {
          relocation = elf_x86_output_address(e->sgot) + off - gotplt_vma;
          // With both kinds the second word holds the positive offset.
          if ((r_type == R_386_TLS_IE || r_type == R_386_TLS_GOTIE) && tls_type == GOT_TLS_IE_BOTH) relocation += 4;
          if (r_type == R_386_TLS_IE) relocation += gotplt_vma;
          unresolved = false;
          break;
        }
        // General dynamic to initial exec.
        if (r_type == R_386_TLS_GD) {
          const bool sib = hit[-2] == 0x04;
          const int64_t from = sib ? -3 : -2;
          unsigned base = sib ? 3 : (hit[-1] & 7);
          if (!elf_x86_rewrite_fits(info, input, size, roff, from, 12)) return 0;
          static const uint8_t seq[12] = {0x65, 0xa1, 0, 0, 0, 0, 0x2b, 0x80, 0, 0, 0, 0};
          std::memcpy(contents + roff + from, seq, 12);
          contents[roff + from + 7] = uint8_t(0x80 | base);
          if (tls_type == GOT_TLS_IE_POS) contents[roff + from + 6] = 0x03;
          elf_x86_put32(contents + roff + from + 8, elf_x86_output_address(e->sgot) + off - gotplt_vma);
          rel++;
          continue;
        }
        if (r_type == R_386_TLS_GOTDESC) {
          hit[-2] = 0x8b;
          elf_x86_put32(hit, elf_x86_output_address(e->sgot) + off - gotplt_vma + (tls_type == GOT_TLS_IE_BOTH ? 4 : 0));
          continue;
        }
        if (r_type == R_386_TLS_DESC_CALL) {
          if (!elf_x86_rewrite_fits(info, input, size, roff, 0, 2)) return 0;
          if (tls_type == GOT_TLS_IE_NEG) {
            hit[0] = 0xf7;
            hit[1] = 0xd8;
          } else {
            hit[0] = 0x66;
            hit[1] = 0x90;
          }
          continue;
        }
        _olib_abort("elf32-i386", __LINE__, "elf_i386_relocate_section");
      }
      case R_386_TLS_LDM: {
        if (!elf_x86_scanned(input_section)) return elf_x86_unscanned_reloc(input, input_section, rel, howto, name);
        unsigned r_type_tls = r_type;
        if (!elf_i386_tls_transition(info, input, input_section, contents, size, &r_type_tls, GOT_UNKNOWN, rel,
                                     relend, h, r_symndx, true))
          return 0;
        const uint64_t roff = rel->r_offset;
        if (r_type_tls != r_type) {
          uint8_t next = roff + 4 < size ? contents[roff + 4] : 0;
          if (next == 0xff || next == 0x67) {
            static const uint8_t seq[12] = {0x65, 0xa1, 0, 0, 0, 0, 0x8d, 0xb6, 0, 0, 0, 0};
            if (!elf_x86_rewrite_fits(info, input, size, roff, -2, 12)) return 0;
            std::memcpy(contents + roff - 2, seq, 12);
          } else {
            static const uint8_t seq[11] = {0x65, 0xa1, 0, 0, 0, 0, 0x90, 0x8d, 0x74, 0x26, 0};
            if (!elf_x86_rewrite_fits(info, input, size, roff, -2, 11)) return 0;
            std::memcpy(contents + roff - 2, seq, 11);
          }
          rel++;
          continue;
        }
        uint64_t off = htab->tls_ld_or_ldm_got.offset;
        if (!e->sgot || off == NO_ENTRY) _olib_abort("elf32-i386", __LINE__, "elf_i386_relocate_section");
        if (!(off & 1)) {
          if (off + 8 <= e->sgot->size) {
            const bool need_relocs = e->dynamic_sections_created && olib_link_pic(info);
            elf_x86_put32(e->sgot->contents + off, need_relocs ? 0 : 1);
            elf_x86_put32(e->sgot->contents + off + 4, 0);
            if (need_relocs)
              append_rel(output, e->srelgot, elf_x86_output_address(e->sgot) + off, 0, R_386_TLS_DTPMOD32);
          }
          htab->tls_ld_or_ldm_got.offset |= 1;
        }
        relocation = elf_x86_output_address(e->sgot) + (off & ~uint64_t(1)) - gotplt_vma;
        unresolved = false;
        break;
      }
      case R_386_TLS_LDO_32:
        if (olib_link_executable(info) && (input_section->flags & SEC_CODE)) relocation = uint64_t(0) - tpoff(info, h, relocation);
        else relocation = _olib_x86_elf_dtpoff(info, h, relocation);
        break;
      case R_386_TLS_LE_32: case R_386_TLS_LE: {
        // An undefined weak symbol the output resolves to 0 lies at the
        // thread pointer in a shared object too; the sizing dropped its
        // records.
        const bool at_thread_pointer = h && h->root.type == olib_link_hash_undefweak &&
                                       (elf_st_visibility(h->other) != STV_DEFAULT_VIS ||
                                        elf_x86_undefweak_resolved_to_zero(info, h));
        if (!olib_link_dll(info) || at_thread_pointer) {
          relocation = r_type == R_386_TLS_LE_32 ? tpoff(info, h, relocation) : uint64_t(0) - tpoff(info, h, relocation);
          break;
        }
        // A shared object learns its thread offsets at load time.
        olib_section *sreloc = elf_links(input_section).sreloc;
        if (!sreloc) goto no_dynamic_section;
        const unsigned dyn_type = r_type == R_386_TLS_LE_32 ? R_386_TLS_TPOFF32 : R_386_TLS_TPOFF;
        const uint64_t where = elf_x86_output_address(input_section) + rel->r_offset;
        if (h && h->dynindx != -1) {
          append_rel(output, sreloc, where, uint64_t(h->dynindx), dyn_type);
          continue;
        }
        append_rel(output, sreloc, where, 0, dyn_type);
        const uint64_t dtp = _olib_x86_elf_dtpoff_base(info);
        relocation = r_type == R_386_TLS_LE_32 ? dtp - relocation : relocation - dtp;
        break;
      }
      case R_386_32: case R_386_PC32: case R_386_SIZE32: {
        if (r_type == R_386_SIZE32) relocation = h ? h->size : sym->st_size;
        if ((input_section->flags & SEC_ALLOC) == 0 || !e->dynamic_sections_created) break;
        const bool pc_type = r_type != R_386_32;
        if (!elf_x86_need_dynamic_reloc(info, h, target.sec, pc_type)) break;
        olib_section *sreloc = elf_links(input_section).sreloc;
        if (!sreloc) goto no_dynamic_section;
        uint64_t off = _olib_elf_section_offset(output, info, input_section, rel->r_offset);
        if (off == NO_ENTRY) continue;  // dropped with its record
        if (off == DROP_RECORD_APPLY_VALUE) break;  // a field the output made relative
        const uint64_t where = elf_x86_output_address(input_section) + off;
        if (elf_x86_dynamic_reloc_names_symbol(info, h, pc_type)) {
          append_rel(output, sreloc, where, uint64_t(h->dynindx), r_type);
          continue;  // the loader adds the symbol to the addend in the field
        }
        if (r_type == R_386_32) {
          append_rel(output, sreloc, where, 0, R_386_RELATIVE);
          break;  // the field gets the value, which the loader moves with the base
        }
        elf_x86_unresolvable_reloc(input, input_section, rel, howto, name);
        return 0;
      }
      default:
        break;
    }

    goto apply;
  no_dynamic_section:
    _olib_error_handler("%pB(%pA+%#lx): %s relocation against `%s' needs a dynamic relocation section", input,
                        input_section, (unsigned long)rel->r_offset, howto->name, name);
    olib_set_error(olib_error_bad_value);
    return 0;

  apply:
    // An 8- or 16-bit field naming a symbol that only a shared object
    // defines, which the output does not copy, or one that may bind
    // elsewhere: the loader has no record to write it with, only
    // position-independent code reaches the symbol.
    if (h && (input_section->flags & SEC_ALLOC) &&
        (r_type == R_386_8 || r_type == R_386_16 || r_type == R_386_PC8 || r_type == R_386_PC16)) {
      const bool pc_type = r_type == R_386_PC8 || r_type == R_386_PC16;
      if ((unresolved && h->def_dynamic && !h->def_regular) ||
          (e->dynamic_sections_created && elf_x86_need_dynamic_reloc(info, h, target.sec, pc_type) &&
           elf_x86_dynamic_reloc_names_symbol(info, h, pc_type))) {
        elf_x86_need_pic(info, input, input_section, h, nullptr, howto);
        return 0;
      }
    }
    if (!elf_x86_apply_reloc(info, howto, input, input_section, contents, rel, relocation, 0, h, name, unresolved,
                             false))
      return 0;
  }
  return 1;
}

bool elf_i386_finish_dynamic_symbol(olib *output, olib_link_info *info, elf_link_hash_entry *h,
                                    elf_internal_sym *sym) {
  elf_x86_link_hash_table *htab = elf_x86_link_table(info);
  if (!htab) return false;
  elf_link_hash_table *e = &htab->elf;
  auto *eh = elf_x86_hash_entry(h);
  // The relocation step already finished this symbol's GOT word.
  if (eh->no_finish_dynamic_symbol) _olib_abort("elf32-i386", __LINE__, "elf_i386_finish_dynamic_symbol");
  const elf_backend_data *bed = get_elf_backend_data(output);
  const bool local_undefweak = elf_x86_undefweak_resolved_to_zero(info, h);
  const bool pic = olib_link_pic(info);

  if (h->plt.offset != NO_ENTRY) {
    olib_section *plt, *gotplt, *relplt;
    if (!elf_x86_plt_sections(info, h, local_undefweak, &plt, &gotplt, &relplt))
      _olib_abort("elf32-i386", __LINE__, "elf_i386_finish_dynamic_symbol");
    const unsigned entry_size = htab->plt.plt_entry_size;
    uint64_t plt_index = h->plt.offset / entry_size - (plt == e->splt ? htab->plt.has_plt0 : 0);
    uint64_t got_offset = plt == e->splt ? (plt_index + 3) * 4 : plt_index * 4;
    if (h->plt.offset + entry_size > plt->size || got_offset + 4 > gotplt->size || !plt->contents)
      _olib_abort("elf32-i386", __LINE__, "elf_i386_finish_dynamic_symbol");
    std::memcpy(plt->contents + h->plt.offset, htab->plt.plt_entry, entry_size);
    const uint64_t slot_vma = elf_x86_output_address(gotplt) + got_offset;
    // Calls jump through the slot from the .plt.sec entry when there is one.
    uint8_t *resolved = plt->contents + h->plt.offset;
    if (htab->plt_second && plt == e->splt) {
      const unsigned n = htab->non_lazy_plt->plt_entry_size;
      if (eh->plt_second_offset + n > htab->plt_second->size || !htab->plt_second->contents)
        _olib_abort("elf32-i386", __LINE__, "elf_i386_finish_dynamic_symbol");
      resolved = htab->plt_second->contents + eh->plt_second_offset;
      std::memcpy(resolved, pic ? htab->non_lazy_plt->pic_plt_entry : htab->non_lazy_plt->plt_entry, n);
    }
    elf_x86_put32(resolved + htab->plt.plt_got_offset,
                  pic ? slot_vma - elf_x86_output_address(e->sgotplt ? e->sgotplt : gotplt) : slot_vma);
    if (!local_undefweak) {
      elf_internal_rela rel{slot_vma, 0, 0};
      uint64_t index;
      if (h->dynindx == -1 || (h->type == STT_GNU_IFUNC && h->def_regular &&
                               (olib_link_executable(info) || elf_st_visibility(h->other) != STV_DEFAULT_VIS))) {
        // REL records carry no addend: the slot holds the resolver.
        elf_x86_put32(gotplt->contents + got_offset, h->root.u.def.value + elf_x86_output_address(h->root.u.def.section));
        rel.r_info = R_386_IRELATIVE;
        elf_x86_report_local_ifunc(info, h);
        index = htab->next_irelative_index--;
      } else {
        if (htab->plt.has_plt0 && plt == e->splt)
          elf_x86_put32(gotplt->contents + got_offset, elf_x86_output_address(plt) + h->plt.offset + htab->lazy_plt->plt_lazy_offset);
        rel.r_info = uint64_t(h->dynindx) << 8 | R_386_JUMP_SLOT;
        index = htab->next_jump_slot_index++;
      }
      if ((index + 1) * htab->sizeof_reloc > relplt->size || !relplt->contents)
        _olib_abort("elf32-i386", __LINE__, "elf_i386_finish_dynamic_symbol");
      bed->s->swap_reloc_out(output, &rel, relplt->contents + index * htab->sizeof_reloc);
      if (htab->plt.plt0_entry && plt == e->splt) {
        // A lazy entry pushes its record's offset in .rel.plt and jumps to PLT0.
        const elf_x86_lazy_plt_info *lazy = htab->lazy_plt;
        elf_x86_put32(plt->contents + h->plt.offset + lazy->plt_reloc_offset, index * htab->sizeof_reloc);
        elf_x86_put32(plt->contents + h->plt.offset + lazy->plt_plt_offset,
                      uint64_t(0) - (h->plt.offset + lazy->plt_plt_offset + 4));
      }
    }
  } else if (eh->plt_got.offset != NO_ENTRY) {
    // A .plt.got entry jumps through the symbol's GOT word: absolute, or
    // from %ebx in position-independent output.
    const elf_x86_non_lazy_plt_info *form = htab->non_lazy_plt;
    if (h->got.offset == NO_ENTRY || (h->type == STT_GNU_IFUNC && h->def_regular) || !htab->plt_got->contents ||
        eh->plt_got.offset + form->plt_entry_size > htab->plt_got->size)
      _olib_abort("elf32-i386", __LINE__, "elf_i386_finish_dynamic_symbol");
    uint8_t *entry = htab->plt_got->contents + eh->plt_got.offset;
    std::memcpy(entry, pic ? form->pic_plt_entry : form->plt_entry, form->plt_entry_size);
    const uint64_t got = elf_x86_output_address(e->sgot) + (h->got.offset & ~uint64_t(1));
    elf_x86_put32(entry + form->plt_got_offset, pic ? got - elf_x86_output_address(e->sgotplt) : got);
  }
  if ((h->plt.offset != NO_ENTRY || eh->plt_got.offset != NO_ENTRY) && !h->def_regular && !local_undefweak && sym) {
    sym->st_shndx = SHN_UNDEF;
    if (!h->pointer_equality_needed) sym->st_value = 0;
  }
  _olib_x86_elf_link_fixup_ifunc_symbol(output, info, h, sym);

  if (h->got.offset != NO_ENTRY && !got_tls_gd_any_p(eh->tls_type) && !(eh->tls_type & GOT_TLS_IE) &&
      !local_undefweak) {
    if (!e->sgot) _olib_abort("elf32-i386", __LINE__, "elf_i386_finish_dynamic_symbol");
    const uint64_t off = h->got.offset & ~uint64_t(1);
    const uint64_t at = elf_x86_output_address(e->sgot) + off;
    uint8_t *word = off + 4 <= e->sgot->size ? e->sgot->contents + off : nullptr;
    if (h->type == STT_GNU_IFUNC && h->def_regular) {
      if (h->plt.offset == NO_ENTRY) {
        // The GOT word is the resolver's answer; REL records carry no
        // addend, so the word holds the resolver.
        olib_section *srel = e->dynamic_sections_created ? e->srelgot : e->irelplt;
        if (_olib_x86_elf_link_symbol_references_local(info, h) || h->dynindx == -1) {
          elf_x86_report_local_ifunc(info, h);
          if (word) elf_x86_put32(word, h->root.u.def.value + elf_x86_output_address(h->root.u.def.section));
          if (srel) append_rel(output, srel, at, 0, R_386_IRELATIVE);
        } else if (srel) {
          if (word) elf_x86_put32(word, 0);
          append_rel(output, srel, at, uint64_t(h->dynindx), R_386_GLOB_DAT);
        }
      } else if (elf_x86_ifunc_plt_is_address(info, h)) {
        // The word every reference compares equal to, moved with the base.
        if (word) elf_x86_put32(word, elf_x86_plt_entry_vma(htab, h));
        append_rel(output, e->srelgot, at, 0, R_386_RELATIVE);
      } else if (pic) {
        if (h->dynindx != -1) {
          if (word) elf_x86_put32(word, 0);
          append_rel(output, e->srelgot, at, uint64_t(h->dynindx), R_386_GLOB_DAT);
        }
      } else {
        // The GOT word holds the address every reference compares equal to.
        if (word) elf_x86_put32(word, elf_x86_plt_entry_vma(htab, h));
      }
    } else if (pic && _olib_x86_elf_link_symbol_references_local(info, h)) {
      if (!(h->def_regular || h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak))
        return false;
      // The relocation step wrote the word; the loader adds the base.
      if (e->dynamic_sections_created) append_rel(output, e->srelgot, at, 0, R_386_RELATIVE);
    } else if (h->dynindx != -1 && e->dynamic_sections_created) {
      if (word) elf_x86_put32(word, 0);
      append_rel(output, e->srelgot, at, uint64_t(h->dynindx), R_386_GLOB_DAT);
    }
  }

  elf_x86_finish_copy_and_abs(output, info, h, sym, R_386_COPY);
  return true;
}

bool elf_i386_finish_local_ifuncs(olib *, olib_link_info *info) {
  return elf_x86_finish_local_ifuncs(info, elf_i386_finish_dynamic_symbol);
}

bool elf_i386_finish_dynamic_sections(olib *output, olib_link_info *info) {
  elf_x86_link_hash_table *htab = _olib_x86_elf_finish_dynamic_sections(output, info);
  if (!htab) return false;
  elf_link_hash_table *e = &htab->elf;
  if (!e->dynamic_sections_created) return true;

  // PLT0 pushes GOT+4 and jumps through GOT+8: absolute addresses in a
  // position-dependent output, through %ebx otherwise.
  if (e->splt && e->splt->size > 0 && e->splt->output_section)
    elf_section_data_of(e->splt->output_section)->this_hdr.sh_entsize = 4;
  if (e->splt && e->splt->size > 0 && e->splt->contents && htab->plt.plt0_entry) {
    const elf_x86_lazy_plt_info *lazy = htab->lazy_plt;
    const unsigned n = std::min<unsigned>(lazy->plt0_entry_size, htab->plt.plt_entry_size);
    std::memcpy(e->splt->contents, htab->plt.plt0_entry, n);
    std::memset(e->splt->contents + n, htab->plt0_pad_byte, htab->plt.plt_entry_size - n);
    if (!olib_link_pic(info)) {
      const uint64_t got = elf_x86_output_address(e->sgotplt);
      elf_x86_put32(e->splt->contents + lazy->plt0_got1_offset, got + 4);
      elf_x86_put32(e->splt->contents + lazy->plt0_got2_offset, got + 8);
    }
  }
  return elf_x86_pie_finish_undefweak(info, elf_i386_finish_dynamic_symbol);
}

unsigned elf_i386_reloc_type_class(const olib_link_info *info, const olib_section *, const elf_internal_rela *rela) {
  if (elf_x86_reloc_against_dynamic_ifunc(info, rela)) return reloc_class_ifunc;
  switch (unsigned(rela->r_info & 0xff)) {
    case R_386_IRELATIVE: return reloc_class_ifunc;
    case R_386_RELATIVE: return reloc_class_relative;
    case R_386_JUMP_SLOT: return reloc_class_plt;
    case R_386_COPY: return reloc_class_copy;
    default: return reloc_class_normal;
  }
}
