// Relocation of AArch64 input sections in the final link: each relocation's
// symbol is resolved, TLS sequences are relaxed where the output allows it,
// the value is computed and inserted into the instruction or data word, and
// the GOT entries the relocations meet are written once (bit 0 of a GOT
// offset marks a written entry).  The sizes of the GOT and of the dynamic
// relocation sections were fixed by the sizing; this file only fills them.
#include <cstring>

#include "olib/aarch64/elf_aarch64_link.h"
#include "olib/aarch64/elfnn_aarch64_stubs.h"
#include "olib/elf/elf_eh_frame.h"
#include "olib/elf/elf_kept_relocs.h"

using namespace elfc;

const uint32_t elf64_aarch64_small_plt0_entry[8] = {0xa9bf7bf0, 0x90000010, 0xf9400a11, 0x91004210,
                                                    0xd61f0220, 0xd503201f, 0xd503201f, 0xd503201f};
const uint32_t elf64_aarch64_small_plt0_bti_entry[8] = {0xd503245f, 0xa9bf7bf0, 0x90000010, 0xf9400a11,
                                                        0x91004210, 0xd61f0220, 0xd503201f, 0xd503201f};
const uint32_t elf64_aarch64_small_plt_entry[4] = {0x90000010, 0xf9400211, 0x91000210, 0xd61f0220};
const uint32_t elf64_aarch64_small_plt_bti_entry[6] = {0xd503245f, 0x90000010, 0xf9400211,
                                                       0x91000210, 0xd61f0220, 0xd503201f};
const uint32_t elf64_aarch64_small_plt_pac_entry[6] = {0x90000010, 0xf9400211, 0x91000210,
                                                       0xd503219f, 0xd61f0220, 0xd503201f};
const uint32_t elf64_aarch64_small_plt_bti_pac_entry[6] = {0xd503245f, 0x90000010, 0xf9400211,
                                                           0x91000210, 0xd503219f, 0xd61f0220};
const uint32_t elf64_aarch64_tlsdesc_small_plt_entry[8] = {0xa9bf0fe2, 0x90000002, 0x90000003, 0xf9400042,
                                                           0x91000063, 0xd61f0040, 0xd503201f, 0xd503201f};
const uint32_t elf64_aarch64_tlsdesc_small_plt_bti_entry[8] = {0xd503245f, 0xa9bf0fe2, 0x90000002, 0x90000003,
                                                               0xf9400042, 0x91000063, 0xd61f0040, 0xd503201f};

namespace {

#define C(x) OLIB_RELOC_AARCH64_##x
using code = olib_reloc_code;

constexpr uint64_t NO_ENTRY = ~uint64_t(0);

// Where H's TLS-descriptor offset is kept, null when H has none.
uint64_t *rare_tlsdesc_offset(const elf_aarch64_link_hash_table *htab, const elf_link_hash_entry *h) {
  elf_aarch64_link_hash_rare *rare = elf_aarch64_rare(htab, h);
  return rare != nullptr ? &rare->tlsdesc_got_jump_table_offset : nullptr;
}

uint64_t output_address(const olib_section *s) { return s->output_section->vma + s->output_offset; }

// The address of the link's TLS section: the DTP base; the TP base lies the
// thread control block (16 bytes, rounded up to the TLS alignment) below.
uint64_t dtpoff_base(olib_link_info *info) {
  olib_section *tls = elf_hash_table(info)->tls_sec;
  if (!tls) {
    olib_assert(__FILE__, __LINE__);
    return 0;
  }
  return tls->vma;
}

// How far above the thread pointer the executable's TLS block starts: the
// thread control block (two pointers) rounded up to the block's alignment.
uint64_t tls_block_offset(olib_link_info *info) {
  const uint64_t tcb = elf_aarch64_hash_table(info)->ilp32 ? 8 : 16;
  olib_section *tls = elf_hash_table(info)->tls_sec;
  if (!tls) return tcb;
  uint64_t align = uint64_t(1) << tls->alignment_power;
  return align > tcb ? align : tcb;
}

uint64_t tpoff_base(olib_link_info *info) {
  olib_section *tls = elf_hash_table(info)->tls_sec;
  if (!tls) {
    olib_assert(__FILE__, __LINE__);
    return 0;
  }
  return tls->vma - tls_block_offset(info);
}

// Whether a relocation needs what only the scan of its section makes: a
// GOT entry (of the symbol, its TLS offset, its TLS module pair or its TLS
// descriptor), or a TLS access sequence to relax.
bool aarch64_reloc_needs_scan(olib_reloc_code c) {
  switch (c) {
    case C(GOT_LD_PREL19): case C(ADR_GOT_PAGE): case C(LD64_GOT_LO12_NC): case C(LD32_GOT_LO12_NC):
    case C(MOVW_GOTOFF_G0_NC): case C(MOVW_GOTOFF_G1): case C(LD64_GOTOFF_LO15): case C(LD32_GOTPAGE_LO14):
    case C(LD64_GOTPAGE_LO15):
    case C(TLSGD_ADR_PAGE21): case C(TLSGD_ADR_PREL21): case C(TLSGD_ADD_LO12_NC): case C(TLSGD_MOVW_G0_NC):
    case C(TLSGD_MOVW_G1): case C(TLSLD_ADD_LO12_NC): case C(TLSLD_ADR_PAGE21): case C(TLSLD_ADR_PREL21):
    case C(TLSIE_ADR_GOTTPREL_PAGE21): case C(TLSIE_LD64_GOTTPREL_LO12_NC): case C(TLSIE_LD32_GOTTPREL_LO12_NC):
    case C(TLSIE_LD_GOTTPREL_PREL19): case C(TLSIE_MOVW_GOTTPREL_G0_NC): case C(TLSIE_MOVW_GOTTPREL_G1):
    case C(TLSDESC_LD_PREL19): case C(TLSDESC_ADR_PREL21): case C(TLSDESC_ADR_PAGE21): case C(TLSDESC_LD64_LO12):
    case C(TLSDESC_LD32_LO12_NC): case C(TLSDESC_ADD_LO12): case C(TLSDESC_OFF_G1): case C(TLSDESC_OFF_G0_NC):
    case C(TLSDESC_LDR): case C(TLSDESC_ADD): case C(TLSDESC_CALL):
      return true;
    default:
      return false;
  }
}

// A local-dynamic access: it reaches the module's TLS block through the
// output's one module pair, whatever its symbol.
bool is_tls_ld_code(olib_reloc_code c) {
  return c == C(TLSLD_ADD_LO12_NC) || c == C(TLSLD_ADR_PAGE21) || c == C(TLSLD_ADR_PREL21);
}

// A GOT word: a pointer of the output's ABI.
void put_word(olib *obj, uint64_t value, uint8_t *where) {
  if (elf_aarch64_ilp32(obj)) obj->target->put_32(value, where);
  else obj->target->put_64(value, where);
}

// The info word of a dynamic relocation of code C in the output's class.
uint64_t dyn_info(bool ilp32, uint64_t sym, code c) {
  return elf_aarch64_r_info(ilp32, sym, elf_aarch64_type_of(ilp32, c));
}

// The code of a pointer-sized datum: ILP32 pointers are 32-bit.
code pointer_code(bool ilp32) { return ilp32 ? C(32) : C(64); }

bool weak_undef(const elf_link_hash_entry *h, const olib_section *sym_sec) {
  if (h) return h->root.type == olib_link_hash_undefweak;
  return sym_sec && olib_is_und_section(sym_sec);
}

// Whether the GOT entry of a symbol is written by the linker rather than
// filled by a dynamic relocation.
bool linker_fills_got(elf_link_hash_entry *h, olib_link_info *info) {
  bool dyn = elf_hash_table(info)->dynamic_sections_created;
  bool pic = olib_link_pic(info);
  return !dyn || (!pic && h->forced_local) || (h->dynindx == -1 && !h->forced_local) ||
         (pic && _olib_elf_symbol_refs_local_p(h, info, false)) ||
         (elf_st_visibility(h->other) != 0 && h->root.type == olib_link_hash_undefweak);
}

uint64_t got_entry_vma(elf_link_hash_entry *h, olib_link_info *info, uint64_t value, olib *output,
                       bool *unresolved) {
  elf_link_hash_table *htab = elf_hash_table(info);
  if (!h) return NO_ENTRY;
  OLIB_ASSERT(htab->sgot && h->got.offset != NO_ENTRY);
  uint64_t off = h->got.offset;
  if (linker_fills_got(h, info)) {
    if (off & 1) {
      off &= ~uint64_t(1);
    } else {
      put_word(output, value, htab->sgot->contents + off);
      h->got.offset |= 1;
    }
  } else {
    *unresolved = false;
  }
  return output_address(htab->sgot) + off;
}

}  // namespace

int elf64_aarch64_relocate_section(olib *output, olib_link_info *info, olib *input, olib_section *input_section,
                                   uint8_t *contents, elf_internal_rela *relocs, elf_internal_sym *local_syms,
                                   olib_section **local_sections) {
  if (_olib_elf_link_relocs_unscanned(input, input_section, info)) return 0;
  elf_aarch64_link_hash_table *htab = elf_aarch64_hash_table(info);
  elf_link_hash_table *ehtab = &htab->root;
  elf_internal_shdr *symtab_hdr = &elf_tdata(input)->symtab_hdr;
  const unsigned nlocals = symtab_hdr->sh_info;
  elf_link_hash_entry **sym_hashes = elf_sym_hashes(input);
  elf_internal_rela *relend = relocs + input_section->reloc_count;
  const uint64_t size = input_section->rawsize ? input_section->rawsize : input_section->size;
  uint64_t saved_addend = 0;
  const bool ilp32 = htab->ilp32;
  const uint64_t got_entry = htab->got_entry_size;

  for (elf_internal_rela *rel = relocs; rel < relend; rel++) {
    unsigned r_type = elf_aarch64_r_type(ilp32, rel->r_info);
    uint64_t r_symndx = elf_aarch64_r_sym(ilp32, rel->r_info);
    code c = elf_aarch64_reloc_from_type(ilp32, input, r_type);
    const olib_howto *howto = elf_aarch64_howto(ilp32, c);
    if (!howto) {
      _olib_unrecognized_reloc(input, input_section, r_type);
      return 0;
    }
    // A type beyond the table reads as none once reported; a relocatable
    // link would otherwise keep it and succeed.
    if (c == OLIB_RELOC_AARCH64_NONE && r_type != R_AARCH64_NONE && (ilp32 || r_type != 256)) {
      olib_set_error(olib_error_bad_value);
      return 0;
    }
    elf_link_hash_entry *h = nullptr;
    elf_internal_sym *sym = nullptr;
    olib_section *sec = nullptr;
    uint64_t relocation = 0;
    bool unresolved = false;
    int64_t scan_addend = rel->r_addend;

    if (r_symndx < nlocals) {
      sym = &local_syms[r_symndx];
      sec = local_sections[r_symndx];
      // A relocatable link keeps an undefined local for the next link.
      if (r_type != R_AARCH64_NONE && r_type != 256 && sec && olib_is_und_section(sec) &&
          (sym->st_info >> 4) != STB_WEAK && !olib_link_relocatable(info))
        info->callbacks->undefined_symbol(info, olib_elf_sym_name(input, symtab_hdr, sym, nullptr), input,
                                          input_section, rel->r_offset, true);
      // GOT records of local symbols are keyed by the addend the scan saw,
      // before a merged section moves it.
      scan_addend = rel->r_addend;
      if (sec && sec->output_section) relocation = _olib_elf_rela_local_sym(output, sym, &sec, rel);
      // The scan makes the entry of a local indirect function; a section
      // that is not loaded was not scanned, and there its address is the
      // plain value.
      const bool local_ifunc = (sym->st_info & 0xf) == STT_GNU_IFUNC && !olib_link_relocatable(info) &&
                               elf_local_ifunc_kept(input, sym);
      if (local_ifunc) h = elf64_aarch64_get_local_sym_hash(htab, input, rel, false);
      if (local_ifunc && !h && (input_section->flags & SEC_ALLOC) != 0)
        _olib_abort("elfnn-aarch64", __LINE__, "elf64_aarch64_relocate_section");
      if (h) {
        h->root.u.def.value = sym->st_value;
        h->root.u.def.section = sec;
      }
    } else {
      if (!sym_hashes) return 0;
      h = sym_hashes[r_symndx - nlocals];
      if (!h) return 0;
      h = elf_follow_link(h);
      if (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) {
        sec = h->root.u.def.section;
        if (sec && sec->output_section) relocation = h->root.u.def.value + output_address(sec);
        unresolved = olib_elf_value_from_shared_p(h);
      } else if (h->root.type == olib_link_hash_undefweak) {
      } else if (!olib_link_relocatable(info)) {
        bool ignore = info->unresolved_in_objects == RM_IGNORE && elf_st_visibility(h->other) == 0;
        if (!ignore)
          info->callbacks->undefined_symbol(
              info, h->root.root.string, input, input_section, rel->r_offset,
              (info->unresolved_in_objects == RM_DIAGNOSE && !info->warn_unresolved) ||
                  elf_st_visibility(h->other) != 0);
      }
    }

    if (_olib_elf_discarded_reloc(info, howto, input, input_section, contents, sec, &rel, &relend)) continue;
    if (olib_link_relocatable(info)) continue;

    // Offsets come from the input: a relocation outside its section is an
    // error, not a write past the contents.
    unsigned field = olib_get_reloc_size(howto);
    if (rel->r_offset > size || size - rel->r_offset < field) {
      _olib_error_handler("%pB(%pA+%#lx): relocation %s lies outside its section", input, input_section,
                          (unsigned long)rel->r_offset, howto->name);
      olib_set_error(olib_error_bad_value);
      return 0;
    }

    const char *name = _olib_elf_reloc_symbol_label(input, h, sym);

    if (r_type != R_AARCH64_NONE && r_type != 256) {
      const bool defined =
          h == nullptr || h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak;
      const bool tls_reloc = elf64_aarch64_tls_reloc_p(c);
      bool sym_tls = h ? h->type == STT_TLS : _olib_elf_tls_symbol_p(sym->st_info & 0xf, sec, tls_reloc);
      // An undefined symbol is checked one way only: a TLS access needs a
      // symbol its object marks as TLS.
      if (tls_reloc != sym_tls && (defined || !sym_tls)) {
        _olib_error_handler(sym_tls ? "%pB(%pA+%#lx): %s used with TLS symbol %s"
                                    : "%pB(%pA+%#lx): %s used with non-TLS symbol %s",
                            input, input_section, (unsigned long)rel->r_offset, howto->name, name);
        // The symbol's value is not what the relocation wants, nor is the
        // code around it the sequence a TLS access relaxes: nothing is
        // stored, relocating goes on to report more, and the link fails.
        info->callbacks->einfo("%X");
        saved_addend = 0;
        continue;
      } else if (sym_tls && _olib_elf_tls_outside_tls_sections(sec)) {
        // Only a TLS section gives a symbol an offset in the TLS block:
        // there is no value to store, nor a GOT entry to fill.
        _olib_error_handler("%pB(%pA+%#lx): %s against TLS symbol `%s' defined outside any TLS section (in %pA)",
                            input, input_section, (unsigned long)rel->r_offset, howto->name, name, sec);
        info->callbacks->einfo("%X");
        saved_addend = 0;
        continue;
      }
    }

    // The scan, which makes GOT entries and TLS accesses, skips sections
    // that are not allocated: a relocation there that needs one has none.
    if ((input_section->flags & SEC_ALLOC) == 0 && aarch64_reloc_needs_scan(c)) {
      _olib_error_handler("%pB(%pA+%#lx): unresolvable %s relocation against symbol `%s'", input, input_section,
                          (unsigned long)rel->r_offset, howto->name, name);
      olib_set_error(olib_error_bad_value);
      return 0;
    }

    olib_reloc_status status = olib_reloc_continue;
    // Without a TLS section the link has no DTP or TP base: the symbol is
    // undefined (or not thread-local), as has been said; the value that
    // needs a base is refused.
    auto no_tls_base = [&]() {
      if (ehtab->tls_sec) return false;
      _olib_error_handler("%pB: TLS relocation %s against undefined symbol `%s'", input, howto->name, name);
      olib_set_error(olib_error_bad_value);
      status = olib_reloc_notsupported;
      return true;
    };
    elf_link_hash_entry *tls_h = (h && r_symndx < nlocals) ? nullptr : h;
    if (aarch64_can_relax_tls(input, info, c, tls_h, r_symndx)) {
      code relaxed = aarch64_tls_code_for_abi(ilp32, aarch64_tls_transition(info, c, tls_h));
      if (relaxed != c) {
        const bool to_local_exec = tls_h == nullptr && olib_link_executable(info);
        status = (ilp32 ? elf32_aarch64_tls_relax : elf64_aarch64_tls_relax)(input, input_section, contents, size,
                                                                              rel, relend, c, to_local_exec,
                                                                              tls_block_offset(info));
        if (status == olib_reloc_dangerous) {
          // The neighbouring relocations are not the sequence the
          // rewrite needs: nothing sound can be written.
          _olib_error_handler("%pB: TLS transition from %s to %s against `%s' at %#lx in section `%pA' failed",
                              input, howto->name, elf_aarch64_howto(ilp32, relaxed)->name, name,
                              (unsigned long)rel->r_offset, input_section);
          olib_set_error(olib_error_bad_value);
          return 0;
        }
        // An ADRP that became a MOVZ needs no 843419 veneer.
        if (((c == OLIB_RELOC_AARCH64_TLSGD_ADR_PAGE21 || c == OLIB_RELOC_AARCH64_TLSDESC_ADR_PAGE21) &&
             to_local_exec) ||
            c == OLIB_RELOC_AARCH64_TLSIE_ADR_GOTTPREL_PAGE21)
          elf64_aarch64_cancel_843419_veneer(info, input, input_section, rel->r_offset);
        c = relaxed;
        howto = elf_aarch64_howto(ilp32, c);
        unresolved = false;
      }
    }

    bool save_addend = rel + 1 < relend && rel[1].r_offset == rel->r_offset &&
                       elf_aarch64_r_type(ilp32, rel[1].r_info) != R_AARCH64_NONE &&
                       elf_aarch64_r_type(ilp32, rel[1].r_info) != 256;

    if (status == olib_reloc_continue) {
      // The final link relocation.
      const uint64_t place = output_address(input_section) + rel->r_offset;
      const int64_t addend = olib_addend_add(rel->r_addend, saved_addend);
      const bool weak = weak_undef(h, sec);
      uint8_t *hit = contents + rel->r_offset;
      bool resolved_value = false;
      uint64_t value = 0;
      olib_section *sgot = ehtab->sgot;
      // An indirect function defined here is reached through its PLT entry;
      // only the references that can be sent there are handled.  A NONE
      // record has no field, and asks for no entry.
      bool ifunc_done = false;
      if (c != C(NONE) && h && h->type == STT_GNU_IFUNC && h->def_regular) {
        const char *self = ilp32 ? "elf32_aarch64_final_link_relocate" : "elf64_aarch64_final_link_relocate";
        auto not_handled = [&](const char *format, auto... more) {
          _olib_error_handler(format, input, howto->name, name, more...);
          olib_set_error(olib_error_bad_value);
          status = olib_reloc_notsupported;
          ifunc_done = true;
        };
        if ((input_section->flags & SEC_ALLOC) == 0) {
          // A note refers to the resolver as to any function; debugging
          // data stores nothing; other unallocated data cannot hold it.
          if (elf_section_type(input_section) == SHT_NOTE) {
          } else if (input_section->flags & SEC_DEBUGGING) {
            status = olib_reloc_ok;
            ifunc_done = true;
          } else {
            _olib_error_handler("%pB(%pA+%#lx): unresolvable %s relocation against symbol `%s'", input,
                                input_section, (unsigned long)rel->r_offset, howto->name, name);
            olib_set_error(olib_error_bad_value);
            status = olib_reloc_notsupported;
            ifunc_done = true;
          }
        } else if (olib_section *plt = ehtab->splt ? ehtab->splt : ehtab->iplt;
                   h->plt.offset == NO_ENTRY || plt == nullptr) {
          // (Without a PLT section no sizing gave the symbol an entry: its
          // field still holds the reference count.)
          not_handled("%pB: relocation %s against STT_GNU_IFUNC symbol `%s' isn't handled by %s", self);
        } else {
          relocation = output_address(plt) + h->plt.offset;
          switch (ilp32 && c == C(32) ? C(64) : c) {
            case C(64):
              if (rel->r_addend != 0) {
                not_handled("%pB: relocation %s against STT_GNU_IFUNC symbol `%s' has non-zero addend: %ld",
                            long(rel->r_addend));
              } else {
                // In position-independent output the pointer is the
                // resolver's answer, asked at load time, unless the
                // .eh_frame edit removed the field (nothing is written) or
                // made it pc-relative (the PLT entry, as in
                // position-dependent output).
                const uint64_t off = olib_link_pic(info) && h->non_got_ref
                                         ? _olib_elf_section_offset(output, info, input_section, rel->r_offset)
                                         : uint64_t(-2);
                if (off == uint64_t(-1)) {
                  status = olib_reloc_ok;
                } else if (off == uint64_t(-2)) {
                  value = _olib_aarch64_elf_resolve_relocation(input, c, place, relocation, addend, weak);
                  resolved_value = true;
                } else {
                  if (!ehtab->irelifunc)
                    _olib_abort("elfnn-aarch64", __LINE__, "elf64_aarch64_final_link_relocate");
                  elf_internal_rela out{off + output_address(input_section), 0, 0};
                  if (aarch64_ifunc_plt_is_address(info, h)) {
                    // The function's one address: its PLT entry.
                    out.r_info = dyn_info(ilp32, 0, C(RELATIVE));
                    out.r_addend = int64_t(relocation);
                  } else {
                    out.r_info = dyn_info(ilp32, uint64_t(h->dynindx), pointer_code(ilp32));
                  }
                  elf_append_rela(output, ehtab->irelifunc, &out);
                  status = olib_reloc_ok;
                }
                ifunc_done = true;
              }
              break;
            // Branches, GOT loads and the address taken in code (the
            // PC-relative page and its low bits, the tiny model's ADR, the
            // large model's MOVZ/MOVK) go on below with the PLT entry as the
            // symbol's address.
            case C(CALL26): case C(JUMP26):
            case C(GOT_LD_PREL19): case C(ADR_GOT_PAGE): case C(LD64_GOT_LO12_NC): case C(LD32_GOT_LO12_NC):
            case C(MOVW_GOTOFF_G0_NC): case C(MOVW_GOTOFF_G1): case C(LD64_GOTOFF_LO15):
            case C(LD32_GOTPAGE_LO14): case C(LD64_GOTPAGE_LO15):
            case C(ADR_HI21_PCREL): case C(ADD_LO12): case C(ADR_LO21_PCREL):
            case C(MOVW_G0_NC): case C(MOVW_G1_NC): case C(MOVW_G2_NC): case C(MOVW_G3):
              break;
            default:
              not_handled("%pB: relocation %s against STT_GNU_IFUNC symbol `%s' isn't handled by %s", self);
              break;
          }
        }
      }
      // The pointer-sized datum of the ABI takes the 64-bit path.
      if (!ifunc_done) switch (ilp32 && c == C(32) ? C(64) : c) {
        case C(NONE): case C(TLSDESC_LDR): case C(TLSDESC_ADD): case C(TLSDESC_CALL):
          status = olib_reloc_ok;
          unresolved = false;
          break;
        case C(CALL26): case C(JUMP26): case C(BRANCH19): case C(TSTBR14): {
          bool via_plt = ehtab->splt && h && h->plt.offset != NO_ENTRY;
          uint64_t target = relocation;
          if (h && h->type == STT_GNU_IFUNC && h->def_regular && h->plt.offset != NO_ENTRY) {
            olib_section *plt = ehtab->splt ? ehtab->splt : ehtab->iplt;
            target = output_address(plt) + h->plt.offset;
            via_plt = true;
          } else if (via_plt) {
            target = output_address(ehtab->splt) + h->plt.offset;
          }
          // A branch to nothing goes on with the next instruction, taken or
          // not: a conditional or test branch aimed at itself would spin.
          if (weak && !via_plt) {
            olib_putl32(0xd503201f, hit);  // nop: the branch goes nowhere
            status = olib_reloc_ok;
            unresolved = false;
            break;
          }
          int64_t branch_addend = via_plt ? 0 : addend;
          if (c == C(CALL26) || c == C(JUMP26)) {
            // Out of reach: through the long-branch stub of this group.
            const int64_t distance = int64_t(target + uint64_t(branch_addend) - place);
            if (distance > 0x7fffffc || distance < -0x8000000)
              // A local symbol's stub, a local indirect function's too, is
              // found by its section and index.
              if (elf_aarch64_stub_hash_entry *stub =
                      elf64_aarch64_get_stub_entry(input_section, sec, r_symndx < nlocals ? nullptr : h, rel, htab);
                  stub != nullptr && stub->stub_sec != nullptr && stub->stub_sec->output_section != nullptr) {
                target = stub->stub_sec->output_section->vma + stub->stub_sec->output_offset + stub->stub_offset;
                branch_addend = 0;
              }
          }
          value = _olib_aarch64_elf_resolve_relocation(input, c, place, target, branch_addend, weak && !via_plt);
          resolved_value = true;
          unresolved = false;
          break;
        }
        case C(64): {
          const bool pic = olib_link_pic(info);
          const bool global = h && r_symndx >= nlocals;
          const bool alloc = (input_section->flags & SEC_ALLOC) != 0;
          // A local absolute symbol's value, like a global one's, stays
          // wherever the output is loaded: the word is final.
          if (alloc && !(h == nullptr && aarch64_local_absolute(sym)) &&
              aarch64_pointer_needs_dynamic_reloc(info, ehtab->is_relocatable_executable, h, global)) {
            // The word is filled (or adjusted by the load address) by the
            // dynamic linker.
            unresolved = false;
            olib_section *sreloc = elf_links(input_section).sreloc;
            if (!sreloc || !sreloc->contents) {
              status = olib_reloc_notsupported;
              break;
            }
            elf_internal_rela out{_olib_elf_section_offset(output, info, input_section, rel->r_offset), 0, addend};
            bool apply = true;
            if (out.r_offset >= uint64_t(-2)) {
              // A field the .eh_frame edit removed (-1) or made pc-relative
              // (-2): its slot was given back when the section was edited.
              if (out.r_offset == uint64_t(-1)) {
                status = olib_reloc_ok;
                break;
              }
              value = relocation + uint64_t(addend);
              resolved_value = true;
              break;
            }
            out.r_offset += output_address(input_section);
            if (global && h->dynindx != -1 &&
                (!pic || (olib_link_dll(info) && !olib_elf_symbolic_bind(info, h)) || !h->def_regular)) {
              out.r_info = dyn_info(ilp32, uint64_t(h->dynindx), pointer_code(ilp32));
              apply = false;
            } else {
              out.r_info = dyn_info(ilp32, 0, C(RELATIVE));
              out.r_addend = olib_addend_add(out.r_addend, relocation);
              if (htab->no_apply_dynamic_relocs) apply = false;
            }
            elf_append_rela(output, sreloc, &out);
            if (!apply) {
              status = olib_reloc_ok;
              break;
            }
          }
          value = relocation + uint64_t(addend);
          resolved_value = true;
          break;
        }
        case C(GOT_LD_PREL19): case C(ADR_GOT_PAGE): case C(LD64_GOT_LO12_NC): case C(LD32_GOT_LO12_NC):
        case C(MOVW_GOTOFF_G0_NC): case C(MOVW_GOTOFF_G1): case C(LD64_GOTOFF_LO15): case C(LD32_GOTPAGE_LO14):
        case C(LD64_GOTPAGE_LO15): {
          bool gp_relative = c == C(MOVW_GOTOFF_G0_NC) || c == C(MOVW_GOTOFF_G1) || c == C(LD64_GOTOFF_LO15) ||
                             c == C(LD32_GOTPAGE_LO14) || c == C(LD64_GOTPAGE_LO15);
          if (!sgot) {
            status = olib_reloc_notsupported;
            break;
          }
          int64_t base = gp_relative ? int64_t(output_address(sgot)) : 0;
          uint64_t entry;
          if (h && h->type == STT_GNU_IFUNC && h->def_regular && h->got.offset == NO_ENTRY) {
            // The symbol's slot in the GOT-PLT holds its PLT entry's address.
            uint64_t plt_addr;
            olib_section *slot_sec;
            uint64_t slot;
            if (ehtab->splt) {
              plt_addr = output_address(ehtab->splt) + h->plt.offset;
              slot = ((h->plt.offset - htab->plt_header_size) / htab->plt_entry_size + 3) * got_entry;
              slot_sec = ehtab->sgotplt;
            } else {
              plt_addr = output_address(ehtab->iplt) + h->plt.offset;
              slot = (h->plt.offset / htab->plt_entry_size) * got_entry;
              slot_sec = ehtab->igotplt;
            }
            if (aarch64_ifunc_binds_locally(info, h)) {
              if (!(h->got.offset & 1) && slot + got_entry <= slot_sec->size)
                put_word(output, plt_addr, slot_sec->contents + slot);
            }
            entry = output_address(slot_sec) + slot;
          } else if (h) {
            // A symbol of the output that is not exported: its GOT word
            // moves with the load address, unless it is absolute.  So does
            // the word of an indirect function whose one address is its PLT
            // entry (the value here).  The word is written, and its
            // relocation made, by the first reference: before the dynamic
            // relocations are sorted, which a local function's finishing
            // comes after.
            const bool ifunc = h->type == STT_GNU_IFUNC && h->def_regular;
            const bool relative =
                olib_link_pic(info) && !(h->got.offset & 1) &&
                (ifunc ? aarch64_ifunc_plt_is_address(info, h)
                       : h->dynindx == -1 && !h->forced_local && h->root.type != olib_link_hash_undefweak &&
                             !aarch64_is_abs_symbol(h));
            entry = got_entry_vma(h, info, relocation, output, &unresolved);
            if (relative) {
              if (!ehtab->srelgot) _olib_abort("elfnn-aarch64", __LINE__, "elf64_aarch64_final_link_relocate");
              elf_internal_rela out{entry, dyn_info(ilp32, 0, C(RELATIVE)), int64_t(relocation)};
              elf_append_rela(output, ehtab->srelgot, &out);
            }
          } else {
            elf_aarch64_local_symbol *l = elf_aarch64_local_got(input, r_symndx, scan_addend, false);
            if (!l) {
              _olib_error_handler("%pB: local symbol descriptor table be NULL when applying relocation %s against "
                                  "local symbol",
                                  input, howto->name);
              _olib_abort("elfnn-aarch64", __LINE__, "elf64_aarch64_final_link_relocate");
            }
            // The word holds the address of the object the addend names.
            relocation += uint64_t(rel->r_addend);
            uint64_t &off = l->got_offset;
            entry = output_address(sgot) + (off & ~uint64_t(1));
            if (!(off & 1)) {
              put_word(output, relocation, sgot->contents + (off & ~uint64_t(1)));
              if (olib_link_pic(info) && !l->absolute) {
                elf_internal_rela out{entry, dyn_info(ilp32, 0, C(RELATIVE)), int64_t(relocation)};
                if (!ehtab->srelgot) _olib_abort("elfnn-aarch64", __LINE__, "elf64_aarch64_final_link_relocate");
                elf_append_rela(output, ehtab->srelgot, &out);
              }
              off |= 1;
            }
          }
          value = _olib_aarch64_elf_resolve_relocation(input, c, place, entry, base, weak);
          resolved_value = true;
          break;
        }
        case C(TLSGD_ADR_PAGE21): case C(TLSGD_ADR_PREL21): case C(TLSGD_ADD_LO12_NC):
        case C(TLSIE_ADR_GOTTPREL_PAGE21): case C(TLSIE_LD64_GOTTPREL_LO12_NC):
        case C(TLSIE_LD32_GOTTPREL_LO12_NC): case C(TLSIE_LD_GOTTPREL_PREL19): case C(TLSLD_ADD_LO12_NC):
        case C(TLSLD_ADR_PAGE21): case C(TLSLD_ADR_PREL21):
        case C(TLSGD_MOVW_G0_NC): case C(TLSGD_MOVW_G1): case C(TLSIE_MOVW_GOTTPREL_G0_NC):
        case C(TLSIE_MOVW_GOTTPREL_G1): {
          if (!sgot) {
            status = olib_reloc_notsupported;
            break;
          }
          const bool ld = is_tls_ld_code(c);
          uint64_t off = ld  ? htab->tls_ld_got_offset
                         : h ? h->got.offset
                         : elf_aarch64_locals(input) ? elf_aarch64_locals(input)[r_symndx].got_offset
                                                     : NO_ENTRY;
          off &= ~uint64_t(1);
          bool got_relative = c == C(TLSGD_MOVW_G0_NC) || c == C(TLSGD_MOVW_G1) ||
                              c == C(TLSIE_MOVW_GOTTPREL_G0_NC) || c == C(TLSIE_MOVW_GOTTPREL_G1);
          uint64_t s = got_relative ? off : output_address(sgot) + off;
          // S is a GOT entry, never the symbol: a weak undefined symbol's
          // entry is not taken as the place.
          value = _olib_aarch64_elf_resolve_relocation(input, c, place, s, 0, false);
          resolved_value = true;
          unresolved = false;
          break;
        }
        case C(TLSDESC_LD_PREL19): case C(TLSDESC_ADR_PREL21): case C(TLSDESC_ADR_PAGE21):
        case C(TLSDESC_LD64_LO12): case C(TLSDESC_LD32_LO12_NC): case C(TLSDESC_ADD_LO12):
        case C(TLSDESC_OFF_G1): case C(TLSDESC_OFF_G0_NC): {
          if (!sgot) {
            status = olib_reloc_notsupported;
            break;
          }
          const uint64_t *rare_off = h ? rare_tlsdesc_offset(htab, h) : nullptr;
          uint64_t off = h ? (rare_off ? *rare_off : NO_ENTRY)
                           : elf_aarch64_locals(input) ? elf_aarch64_locals(input)[r_symndx].tlsdesc_got_jump_table_offset
                                                       : NO_ENTRY;
          uint64_t s = output_address(ehtab->sgotplt) + htab->sgotplt_jump_table_size + (off & ~uint64_t(1));
          if (c == C(TLSDESC_OFF_G1) || c == C(TLSDESC_OFF_G0_NC)) s -= output_address(sgot);
          value = _olib_aarch64_elf_resolve_relocation(input, c, place, s, 0, false);  // a descriptor, as above
          resolved_value = true;
          unresolved = false;
          break;
        }
        default:
          if (elf64_aarch64_tls_reloc_p(c) && c != C(TLS_DTPMOD) && c != C(TLS_DTPREL) && c != C(TLS_TPREL) &&
              c != C(TLSDESC)) {
            // DTP- and TP-relative codes.
            bool tp = c >= C(TLSLE_MOVW_TPREL_G2) && c <= C(TLSLE_LDST8_TPREL_LO12_NC);
            if (weak) {
              value = _olib_aarch64_elf_resolve_relocation(input, c, place, relocation, 0, true);
            } else if (no_tls_base()) {
              break;
            } else {
              // The addend is the input's: its difference from the base
              // wraps as the field's arithmetic does.
              const uint64_t base = tp ? tpoff_base(info) : dtpoff_base(info);
              value = _olib_aarch64_elf_resolve_relocation(input, c, place, relocation,
                                                           int64_t(uint64_t(addend) - base), weak);
            }
            if (tp) unresolved = false;
            resolved_value = true;
            break;
          }
          switch (c) {
            case C(COPY): case C(GLOB_DAT): case C(JUMP_SLOT): case C(RELATIVE): case C(TLS_DTPMOD):
            case C(TLS_DTPREL): case C(TLS_TPREL): case C(TLSDESC): case C(IRELATIVE):
              status = olib_reloc_notsupported;
              break;
            case C(64_PCREL): case C(32_PCREL): case C(16_PCREL): case C(MOVW_PREL_G0): case C(MOVW_PREL_G0_NC):
            case C(MOVW_PREL_G1): case C(MOVW_PREL_G1_NC): case C(MOVW_PREL_G2): case C(MOVW_PREL_G2_NC):
            case C(MOVW_PREL_G3): case C(LD_LO19_PCREL): case C(ADR_LO21_PCREL): case C(ADR_HI21_PCREL):
            case C(ADR_HI21_NC_PCREL):
              // Read-only code of a shared object cannot be patched at load
              // time: a PC-relative reference must reach this output.
              if (olib_link_pic(info) && h && r_symndx >= nlocals &&
                  (input_section->flags & (SEC_ALLOC | SEC_READONLY)) == (SEC_ALLOC | SEC_READONLY) &&
                  !_olib_elf_symbol_refs_local_p(h, info, false)) {
                _olib_error_handler("%pB: relocation %s against symbol `%s' which may bind externally can not be "
                                    "used when making a shared object; recompile with -fPIC",
                                    input, howto->name, name);
                olib_set_error(olib_error_bad_value);
                status = olib_reloc_notsupported;
                break;
              }
              [[fallthrough]];
            default:
              value = _olib_aarch64_elf_resolve_relocation(input, c, place, relocation, addend, weak);
              resolved_value = true;
              break;
          }
          break;
      }
      if (resolved_value) {
        saved_addend = value;
        if (save_addend) status = olib_reloc_continue;
        else status = _olib_aarch64_elf_put_addend(input, hit, c, howto, int64_t(value));
      }
    }

    // TLS GOT entries, written at their first use.
    if (ehtab->sgot) {
      elf_aarch64_local_symbol *locals = elf_aarch64_locals(input);
      const bool executable = olib_link_executable(info);
      // The dynamic symbol a TLS GOT entry names: asked for by those
      // entries only.
      auto tls_indx = [&]() -> uint64_t {
        return (h && r_symndx >= nlocals && aarch64_tls_got_names_symbol(info, h)) ? uint64_t(h->dynindx) : 0;
      };
      const bool local_sym = !(h && r_symndx >= nlocals);
      const bool need_relocs_base = local_sym || elf_st_visibility(h->other) == 0 ||
                                    h->root.type != olib_link_hash_undefweak;
      olib_section *sgot = ehtab->sgot;
      const bool ld = is_tls_ld_code(c);
      // What an entry resolved here holds the offset of: the symbol plus the
      // relocation's addend, as the relaxed forms of an executable take it
      // (the addend picks the variable when the symbol is a TLS section's).
      const uint64_t tls_target = relocation + uint64_t(rel->r_addend);
      auto got_offset_ref = [&]() -> uint64_t * {
        if (ld) return &htab->tls_ld_got_offset;
        if (!local_sym) return &h->got.offset;
        return locals && r_symndx < nlocals ? &locals[r_symndx].got_offset : nullptr;
      };
      switch (c) {
        case C(TLSGD_ADR_PAGE21): case C(TLSGD_ADR_PREL21): case C(TLSGD_ADD_LO12_NC): case C(TLSGD_MOVW_G0_NC):
        case C(TLSGD_MOVW_G1): case C(TLSLD_ADD_LO12_NC): case C(TLSLD_ADR_PAGE21): case C(TLSLD_ADR_PREL21): {
          const uint64_t indx = tls_indx();
          uint64_t *off = got_offset_ref();
          if (!off || (*off & 1) || *off == NO_ENTRY || *off + 2 * got_entry > sgot->size) break;
          // The module pair of local-dynamic accesses: (module index, 0).
          const uint64_t pair_indx = ld ? 0 : indx;
          bool need = (!executable || pair_indx != 0) && (ld || need_relocs_base);
          if (!ld && (!need || indx == 0) && no_tls_base()) break;
          uint8_t *w = sgot->contents + *off;
          if (need) {
            OLIB_ASSERT(ehtab->srelgot);
            uint64_t at = output_address(sgot) + *off;
            elf_internal_rela out{at, dyn_info(ilp32, pair_indx, C(TLS_DTPMOD)), 0};
            elf_append_rela(output, ehtab->srelgot, &out);
            if (ld) {
              put_word(output, 0, w + got_entry);
            } else if (indx == 0) {
              put_word(output, tls_target - dtpoff_base(info), w + got_entry);
            } else {
              elf_internal_rela out2{at + got_entry, dyn_info(ilp32, indx, C(TLS_DTPREL)), 0};
              elf_append_rela(output, ehtab->srelgot, &out2);
              put_word(output, 0, w + got_entry);
            }
          } else {
            // An undefined weak symbol lies at the thread pointer itself, as
            // its initial-exec slot says: the offset in the executable's
            // block (module 1) that reaches it is minus the control block,
            // never one that moves with the address of the TLS section.
            put_word(output, 1, w);
            put_word(output,
                     ld                  ? 0
                     : weak_undef(h, sec) ? uint64_t(0) - tls_block_offset(info)
                                          : tls_target - dtpoff_base(info),
                     w + got_entry);
          }
          *off |= 1;
          break;
        }
        case C(TLSIE_ADR_GOTTPREL_PAGE21): case C(TLSIE_LD64_GOTTPREL_LO12_NC): case C(TLSIE_LD32_GOTTPREL_LO12_NC):
        case C(TLSIE_LD_GOTTPREL_PREL19): case C(TLSIE_MOVW_GOTTPREL_G0_NC): case C(TLSIE_MOVW_GOTTPREL_G1): {
          const uint64_t indx = tls_indx();
          uint64_t *off = got_offset_ref();
          if (!off || (*off & 1) || *off == NO_ENTRY || *off + got_entry > sgot->size) break;
          bool need = (!executable || indx != 0) && need_relocs_base;
          if ((need ? indx == 0 : !weak_undef(h, sec)) && no_tls_base()) break;
          uint8_t *w = sgot->contents + *off;
          if (need) {
            OLIB_ASSERT(ehtab->srelgot);
            int64_t add = indx == 0 ? int64_t(tls_target - dtpoff_base(info)) : 0;
            elf_internal_rela out{output_address(sgot) + *off, dyn_info(ilp32, indx, C(TLS_TPREL)), add};
            elf_append_rela(output, ehtab->srelgot, &out);
            put_word(output, uint64_t(add), w);
          } else {
            // An undefined weak symbol lies at the thread pointer itself.
            put_word(output, weak_undef(h, sec) ? 0 : tls_target - tpoff_base(info), w);
          }
          *off |= 1;
          break;
        }
        // The marks of a kept sequence (the load of the resolver, the add,
        // the call) made the scan size the descriptor as well: the first
        // relocation that made it writes it, or a sequence of marks alone
        // would leave its room empty.
        case C(TLSDESC_LD_PREL19): case C(TLSDESC_ADR_PREL21): case C(TLSDESC_ADR_PAGE21):
        case C(TLSDESC_LD64_LO12): case C(TLSDESC_LD32_LO12_NC): case C(TLSDESC_ADD_LO12): case C(TLSDESC_OFF_G1):
        case C(TLSDESC_OFF_G0_NC): case C(TLSDESC_LDR): case C(TLSDESC_ADD): case C(TLSDESC_CALL): {
          const uint64_t indx = tls_indx();
          uint64_t *off = local_sym ? (locals && r_symndx < nlocals ? &locals[r_symndx].tlsdesc_got_jump_table_offset
                                                                   : nullptr)
                                    : rare_tlsdesc_offset(htab, h);
          if (!off || (*off & 1) || *off == NO_ENTRY) break;
          if (need_relocs_base && ehtab->srelplt && ehtab->sgotplt) {
            if (indx == 0 && no_tls_base()) break;
            uint64_t at = htab->sgotplt_jump_table_size + *off;
            int64_t add = indx == 0 ? int64_t(tls_target - dtpoff_base(info)) : 0;
            elf_internal_rela out{output_address(ehtab->sgotplt) + at, dyn_info(ilp32, indx, C(TLSDESC)), add};
            elf_append_rela(output, ehtab->srelplt, &out);
            if (at + 2 * got_entry <= ehtab->sgotplt->size) {
              put_word(output, 0, ehtab->sgotplt->contents + at);
              put_word(output, 0, ehtab->sgotplt->contents + at + got_entry);
            }
          }
          *off |= 1;
          break;
        }
        default: break;
      }
    }

    if (unresolved && !((input_section->flags & SEC_DEBUGGING) && h && h->def_dynamic)) {
      _olib_error_handler("%pB(%pA+%#lx): unresolvable %s relocation against symbol `%s'", input, input_section,
                          (unsigned long)rel->r_offset, howto->name, name);
      return 0;
    }

    if (status != olib_reloc_ok && status != olib_reloc_continue) {
      switch (status) {
        case olib_reloc_overflow:
          info->callbacks->reloc_overflow(info, h ? &h->root : nullptr, name, howto->name, 0, input, input_section,
                                          rel->r_offset);
          if (c == C(LD32_GOTPAGE_LO14) || c == C(LD64_GOTPAGE_LO15)) {
            info->callbacks->warning(info, "too many GOT entries for -fpic, please recompile with -fPIC", name,
                                     input, input_section, rel->r_offset);
            return 0;
          }
          if ((saved_addend & ((uint64_t(1) << howto->rightshift) - 1)) != 0 &&
              (c == C(LD_LO19_PCREL) || c == C(LDST16_LO12) || c == C(LDST32_LO12) || c == C(LDST64_LO12) ||
               c == C(LDST128_LO12)))
            info->callbacks->warning(info,
                                     "one possible cause of this error is that the symbol is being referenced in "
                                     "the indicated code as if it had a larger alignment than was declared where "
                                     "it was defined",
                                     name, input, input_section, rel->r_offset);
          break;
        case olib_reloc_undefined:
          info->callbacks->undefined_symbol(info, name, input, input_section, rel->r_offset, true);
          break;
        case olib_reloc_outofrange:
          info->callbacks->reloc_dangerous(info, "out of range", input, input_section, rel->r_offset);
          break;
        case olib_reloc_notsupported:
          info->callbacks->reloc_dangerous(info, "unsupported relocation", input, input_section, rel->r_offset);
          break;
        default:
          info->callbacks->reloc_dangerous(info, "unknown error", input, input_section, rel->r_offset);
          break;
      }
    }
    if (!save_addend) saved_addend = 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Finishing: PLT entries, their GOT-PLT slots and relocations, and the GOT
// entries that belong to symbols rather than to single relocations.

namespace {

// Page difference and low 12 bits inserted into a PLT word, as the ADRP,
// LDR and ADD relocations would.
constexpr uint32_t BTI_C = 0xd503245f;

// The bytes before the first instruction to patch of a template.
uint64_t landing_pad(const uint32_t *words) { return words[0] == BTI_C ? 4 : 0; }

// A template word as the ABI needs it: ILP32 GOT entries are loaded and
// addressed with 32-bit instructions (same registers, same fields).
uint32_t plt_word(bool ilp32, uint32_t word) {
  if (!ilp32) return word;
  switch (word) {
    case 0xf9400a11: return 0xb9400a11;  // ldr w17, [x16, #8]
    case 0x91004210: return 0x11002210;  // add w16, w16, #8
    case 0xf9400211: return 0xb9400211;  // ldr w17, [x16]
    case 0x91000210: return 0x11000210;  // add w16, w16, #0
    case 0xf9400042: return 0xb9400042;  // ldr w2, [x2]
    case 0x91000063: return 0x11000063;  // add w3, w3, #0
    default: return word;
  }
}

void put_plt_words(bool ilp32, const uint32_t *words, uint64_t count, uint8_t *at) {
  for (uint64_t i = 0; i < count; i++) olib_putl32(plt_word(ilp32, words[i]), at + 4 * i);
}

void patch_plt_words(olib *obj, uint8_t *at, uint64_t place, uint64_t target, bool has_ldr) {
  const bool ilp32 = elf_aarch64_ilp32(obj);
  auto patch = [&](uint8_t *p, code c, uint64_t pc) {
    const olib_howto *howto = elf_aarch64_howto(ilp32, c);
    uint64_t v = _olib_aarch64_elf_resolve_relocation(obj, c, pc, target, 0, false);
    _olib_aarch64_elf_put_addend(obj, p, c, howto, int64_t(v));
  };
  patch(at, C(ADR_HI21_PCREL), place);
  if (has_ldr) patch(at + 4, ilp32 ? C(LDST32_LO12) : C(LDST64_LO12), place + 4);
  patch(at + (has_ldr ? 8 : 4), C(ADD_LO12), place + (has_ldr ? 8 : 4));
}

}  // namespace

bool elf64_aarch64_finish_dynamic_symbol(olib *output, olib_link_info *info, elf_link_hash_entry *h,
                                         elf_internal_sym *sym) {
  elf_aarch64_link_hash_table *htab = elf_aarch64_hash_table(info);
  elf_link_hash_table *e = &htab->root;
  const bool ilp32 = htab->ilp32;
  const uint64_t got_entry = htab->got_entry_size;
  if (h->plt.offset != NO_ENTRY) {
    olib_section *plt = e->splt ? e->splt : e->iplt;
    olib_section *gotplt = e->splt ? e->sgotplt : e->igotplt;
    olib_section *relplt = e->splt ? e->srelplt : e->irelplt;
    const bool ifunc_local = h->type == STT_GNU_IFUNC && h->def_regular && aarch64_ifunc_binds_locally(info, h);
    if (!plt || !gotplt || !relplt || (h->dynindx == -1 && !ifunc_local)) return false;
    uint64_t index, slot;
    if (e->splt) {
      index = (h->plt.offset - htab->plt_header_size) / htab->plt_entry_size;
      slot = (index + 3) * got_entry;
    } else {
      index = h->plt.offset / htab->plt_entry_size;
      slot = index * got_entry;
    }
    if (h->plt.offset + htab->plt_entry_size > plt->size || slot + got_entry > gotplt->size) return false;
    uint8_t *entry = plt->contents + h->plt.offset;
    put_plt_words(ilp32, htab->plt_entry, htab->plt_entry_size / 4, entry);
    // Each ADRP is computed from its own address, after a landing pad.
    const uint64_t skip = landing_pad(htab->plt_entry);
    uint64_t e_addr = output_address(plt) + h->plt.offset;
    uint64_t g_addr = output_address(gotplt) + slot;
    patch_plt_words(output, entry + skip, e_addr + skip, g_addr, true);
    put_word(output, output_address(plt), gotplt->contents + slot);
    elf_internal_rela rela{g_addr, 0, 0};
    // An indirect function bound here (or protected: its calls cannot go
    // elsewhere) asks its resolver directly.
    if (h->dynindx == -1 || ifunc_local ||
        (h->type == STT_GNU_IFUNC && h->def_regular && elf_st_visibility(h->other) != 0)) {
      rela.r_info = dyn_info(ilp32, 0, C(IRELATIVE));
      rela.r_addend = int64_t(h->root.u.def.value + output_address(h->root.u.def.section));
    } else {
      rela.r_info = dyn_info(ilp32, uint64_t(h->dynindx), C(JUMP_SLOT));
    }
    const uint64_t reloc_size = htab->reloc_size;
    if ((index + 1) * reloc_size > relplt->size) _olib_abort("elfnn-aarch64", __LINE__, "finish_dynamic_symbol");
    get_elf_backend_data(output)->s->swap_reloca_out(output, &rela, relplt->contents + index * reloc_size);
    if (!h->def_regular && sym) {
      sym->st_shndx = SHN_UNDEF;
      if (!(h->ref_regular_nonweak && h->pointer_equality_needed)) sym->st_value = 0;
    }
    // Other modules see the address the output's own code uses: the PLT
    // entry, an ordinary function (its slot is relocated IRELATIVE).  In a
    // position-dependent executable every reference takes the entry.
    if (ifunc_local && h->dynindx != -1 && (aarch64_ifunc_plt_is_address(info, h) || olib_link_pde(info)))
      _olib_elf_ifunc_symbol_at_plt(output, sym, plt, h->plt.offset);
  }
  if (h->got.offset != NO_ENTRY && h->got_type == GOT_NORMAL && !aarch64_resolved_to_zero(info, h)) {
    if (!e->sgot || !e->srelgot) _olib_abort("elfnn-aarch64", __LINE__, "finish_dynamic_symbol");
    uint64_t off = h->got.offset & ~uint64_t(1);
    if (off + got_entry > e->sgot->size) _olib_abort("elfnn-aarch64", __LINE__, "finish_dynamic_symbol");
    elf_internal_rela rela{output_address(e->sgot) + off, 0, 0};
    const bool pic = olib_link_pic(info);
    const bool ifunc = h->type == STT_GNU_IFUNC && h->def_regular;
    if (ifunc && !pic) {
      if (!h->pointer_equality_needed) _olib_abort("elfnn-aarch64", __LINE__, "finish_dynamic_symbol");
      olib_section *plt = e->splt ? e->splt : e->iplt;
      put_word(output, output_address(plt) + h->plt.offset, e->sgot->contents + off);
      return true;
    }
    if (ifunc && aarch64_ifunc_plt_is_address(info, h) && h->plt.offset != NO_ENTRY) {
      // The function's one address: its PLT entry, moved with the load
      // address.  The relocation pass wrote the word where a reference
      // took it.
      if (h->got.offset & 1) return true;
      olib_section *plt = e->splt ? e->splt : e->iplt;
      const uint64_t entry = output_address(plt) + h->plt.offset;
      put_word(output, entry, e->sgot->contents + off);
      rela.r_info = dyn_info(ilp32, 0, C(RELATIVE));
      rela.r_addend = int64_t(entry);
      elf_append_rela(output, e->srelgot, &rela);
      return true;
    }
    if (!ifunc && pic && _olib_elf_symbol_refs_local_p(h, info, false)) {
      const bool common = (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) &&
                          !h->def_regular && !h->def_dynamic;
      if (!h->def_regular && !common) return false;
      if (!(h->got.offset & 1)) olib_assert(__FILE__, __LINE__);
      rela.r_info = dyn_info(ilp32, 0, C(RELATIVE));
      rela.r_addend = int64_t(h->root.u.def.value + output_address(h->root.u.def.section));
    } else if (h->dynindx != -1) {
      if (h->got.offset & 1) olib_assert(__FILE__, __LINE__);
      put_word(output, 0, e->sgot->contents + off);
      rela.r_info = dyn_info(ilp32, uint64_t(h->dynindx), C(GLOB_DAT));
    }
    // An absolute symbol bound here: its word already holds the final value.
    // So does the word of a symbol bound here in position-dependent output
    // (a hidden one the link defines, such as a section's start), which no
    // dynamic symbol names.
    if (rela.r_info != 0 && !(pic && aarch64_abs_bound_locally(info, h)))
      elf_append_rela(output, e->srelgot, &rela);
  }
  if (h->needs_copy) {
    // The executable's copy of a shared object's variable.
    if (h->dynindx == -1 ||
        (h->root.type != olib_link_hash_defined && h->root.type != olib_link_hash_defweak) || !e->srelbss)
      _olib_abort("elfnn-aarch64", __LINE__, "finish_dynamic_symbol");
    elf_internal_rela rela{h->root.u.def.value + output_address(h->root.u.def.section),
                           dyn_info(ilp32, uint64_t(h->dynindx), C(COPY)), 0};
    elf_append_rela(output, h->root.u.def.section == e->sdynrelro ? e->sreldynrelro : e->srelbss, &rela);
  }
  if (sym && (h == e->hdynamic || h == e->hgot)) sym->st_shndx = SHN_ABS;
  return true;
}

namespace {
int finish_local_dynamic_symbol(void **slot, void *arg) {
  auto *info = static_cast<olib_link_info *>(arg);
  return elf64_aarch64_finish_dynamic_symbol(info->output, info, static_cast<elf_link_hash_entry *>(*slot),
                                             nullptr)
             ? 1
             : 0;
}
}  // namespace

namespace {

using namespace elf_dt;

// The values of .dynamic that only the back end knows.
void finish_dynamic_entries(olib *output, elf_link_hash_table *e, olib_section *sdyn) {
  const elf_backend_data *bed = get_elf_backend_data(output);
  const uint64_t size = bed->s->dyn_size;
  for (uint64_t at = 0; size != 0 && at + size <= sdyn->size; at += size) {
    elf_internal_dyn dyn;
    bed->s->swap_dyn_in(output, sdyn->contents + at, &dyn);
    switch (dyn.d_tag) {
      case DT_PLTGOT: dyn.d_un = e->sgotplt ? output_address(e->sgotplt) : 0; break;
      case DT_JMPREL: dyn.d_un = e->srelplt ? output_address(e->srelplt) : 0; break;
      case DT_PLTRELSZ: dyn.d_un = e->srelplt ? e->srelplt->size : 0; break;
      case DT_TLSDESC_PLT: dyn.d_un = output_address(e->splt) + e->tlsdesc_plt; break;
      case DT_TLSDESC_GOT:
        if (e->tlsdesc_got == NO_ENTRY) olib_assert(__FILE__, __LINE__);
        dyn.d_un = output_address(e->sgot) + e->tlsdesc_got;
        break;
      default: continue;
    }
    bed->s->swap_dyn_out(output, &dyn, sdyn->contents + at);
  }
}

// The lazy TLS-descriptor resolver's trampoline: loads the resolver from
// the DT_TLSDESC_GOT word and passes the GOT-PLT address in x3.
void write_tlsdesc_trampoline(olib *output, elf_aarch64_link_hash_table *htab, int plt_type) {
  elf_link_hash_table *e = &htab->root;
  const bool ilp32 = htab->ilp32;
  if (e->tlsdesc_got == NO_ENTRY || e->tlsdesc_got + htab->got_entry_size > e->sgot->size ||
      e->tlsdesc_plt + htab->tlsdesc_plt_entry_size > e->splt->size)
    _olib_abort("elfnn-aarch64", __LINE__, "elf64_aarch64_finish_dynamic_sections");
  put_word(output, 0, e->sgot->contents + e->tlsdesc_got);
  const uint32_t *words =
      (plt_type & PLT_BTI) ? elf64_aarch64_tlsdesc_small_plt_bti_entry : elf64_aarch64_tlsdesc_small_plt_entry;
  htab->tlsdesc_plt_entry_size = 32;
  uint8_t *at = e->splt->contents + e->tlsdesc_plt;
  put_plt_words(ilp32, words, 8, at);
  const uint64_t b = landing_pad(words);
  const uint64_t t = output_address(e->splt) + e->tlsdesc_plt;
  const uint64_t d = output_address(e->sgot) + e->tlsdesc_got;
  const uint64_t q = output_address(e->sgotplt);
  auto patch = [&](uint64_t offset, code c, uint64_t target) {
    const olib_howto *howto = elf_aarch64_howto(ilp32, c);
    uint64_t v = _olib_aarch64_elf_resolve_relocation(output, c, t + offset, target, 0, false);
    _olib_aarch64_elf_put_addend(output, at + offset, c, howto, int64_t(v));
  };
  patch(b + 4, C(ADR_HI21_PCREL), d);
  patch(b + 8, C(ADR_HI21_PCREL), q);
  patch(b + 12, ilp32 ? C(LDST32_LO12) : C(LDST64_LO12), d);
  patch(b + 16, C(ADD_LO12), q);
}

void set_output_entsize(olib_section *s, uint64_t entsize) {
  if (s && s->output_section && !olib_is_abs_section(s->output_section))
    elf_section_data_of(s->output_section)->this_hdr.sh_entsize = entsize;
}

}  // namespace

bool elf64_aarch64_finish_dynamic_sections(olib *output, olib_link_info *info) {
  elf_aarch64_link_hash_table *htab = elf_aarch64_hash_table(info);
  elf_link_hash_table *e = &htab->root;
  const int plt_type = static_cast<elf_aarch64_obj_data *>(output->private_data)->plt_type;
  olib_section *sdyn = e->dynobj ? olib_get_linker_section(e->dynobj, ".dynamic") : nullptr;
  if (e->dynamic_sections_created) {
    if (!sdyn || !e->sgot) _olib_abort("elfnn-aarch64", __LINE__, "elf64_aarch64_finish_dynamic_sections");
    if (sdyn->contents) finish_dynamic_entries(output, e, sdyn);
  }
  if (e->splt && e->splt->size > 0 && e->splt->contents) {
    put_plt_words(htab->ilp32, htab->plt0_entry, 8, e->splt->contents);
    set_output_entsize(e->splt, 0);
    const uint64_t skip = landing_pad(htab->plt0_entry);
    uint64_t p = output_address(e->splt);
    // The header loads the resolver from the third GOT-PLT word.
    patch_plt_words(output, e->splt->contents + 4 + skip, p + 4 + skip,
                    output_address(e->sgotplt) + 2 * htab->got_entry_size, true);
    if (e->tlsdesc_plt != 0 && !(info->dt_flags & DF_BIND_NOW))  // resolved at load: no trampoline
      write_tlsdesc_trampoline(output, htab, plt_type);
  }
  if (e->sgotplt) {
    if (e->sgotplt->output_section && olib_is_abs_section(e->sgotplt->output_section)) {
      _olib_error_handler("discarded output section: `%pA'", e->sgotplt);
      return false;
    }
    const uint64_t header = 3 * htab->got_entry_size;
    if (e->sgotplt->size >= header && e->sgotplt->contents) std::memset(e->sgotplt->contents, 0, header);
    if (e->sgot && e->sgot->size >= htab->got_entry_size && e->sgot->contents)
      put_word(output, sdyn && sdyn->output_section ? output_address(sdyn) : 0, e->sgot->contents);
    set_output_entsize(e->sgotplt, htab->got_entry_size);
  }
  if (e->sgot && e->sgot->size > 0) set_output_entsize(e->sgot, htab->got_entry_size);
  htab_traverse(htab->loc_hash_table, finish_local_dynamic_symbol, info);
  return true;
}

uint64_t elf64_aarch64_plt_sym_val(uint64_t i, const olib_section *plt, const olib_reloc *) {
  auto *od = static_cast<elf_aarch64_obj_data *>(plt->owner->private_data);
  const uint64_t size = od->plt_type != 0 ? 24 : 16;
  return plt->vma + 32 + i * size;
}
