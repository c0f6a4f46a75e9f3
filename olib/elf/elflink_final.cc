// The ELF final link: after symbols are resolved, sections sized, addresses
// assigned and link orders built, it lays out the rest of the output file,
// visits every input object once (its local symbols, then each of its
// sections: read, relocate through the back end, write), writes the global
// symbols and the string table, and lets the back end finish its
// linker-made sections.
//
// One set of buffers, sized in advance for the largest input section,
// relocation table and local symbol table, serves every input, so nothing
// is allocated per section on the common path.
//
// An output symbol's name is an offset in .strtab, and those offsets are
// known only once the string table is final, when every symbol has come:
// names merge into the tails of longer ones that may come later.  Rather
// than holding every symbol of a large link in memory until then, symbols
// go to .symtab a block at a time with their string-table index for a name,
// and are read back a block at a time to take their offsets at the end.
// An output that cannot be read back (a device) keeps them in memory.
//
// A relocatable link, or one that keeps its relocations, also swaps every
// input section's relocations into its output section's REL or RELA
// section (elflink_outrelocs.cc), and writes the output's section groups.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "olib/elf/elf_complex.h"
#include "olib/elf/elf_eh_frame.h"
#include "olib/elf/elflink_private.h"
#include "olib/hash.h"
#include "support/address_order.h"

using namespace elfc;

namespace {

void final_link_free(olib *output, elf_final_link_state *st) {
  if (st->symstrtab != nullptr) _olib_elf_strtab_free(st->symstrtab);
  std::free(st->contents);
  std::free(st->external_relocs);
  std::free(st->internal_relocs);
  std::free(st->external_syms);
  std::free(st->locsym_shndx);
  std::free(st->internal_syms);
  std::free(st->indices);
  std::free(st->sections);
  std::free(st->symshndxbuf);
  // The slots of kept relocations, when a failure came before they were
  // settled.
  if (output != nullptr)
    for (olib_section *o = output->sections; o != nullptr; o = o->next) {
      if (o->format_data == nullptr) continue;
      elf_section_data *esdo = elf_section_data_of(o);
      if (olib_elf_section_reloc_data *rel = elf_rel_if_any(esdo)) {
        std::free(rel->hashes);
        rel->hashes = nullptr;
      }
      std::free(esdo->rela.hashes);
      esdo->rela.hashes = nullptr;
    }
  // The output-symbol buffer, when a failure came before it was written.
  if (st->info != nullptr && st->info->hash != nullptr && is_elf_hash_table(st->info->hash)) {
    elf_link_hash_table *htab = elf_hash_table(st->info);
    std::free(htab->strtab);
    htab->strtab = nullptr;
  }
  std::memset(st, 0, sizeof *st);
}

const char *class_name(unsigned c) {
  switch (c) {
    case ELFCLASS32:
      return "ELFCLASS32";
    case ELFCLASS64:
      return "ELFCLASS64";
    default:
      return "ELFCLASSNONE";
  }
}

// The rest of is_ctors_into(), for a name that begins as PREFIX does.
[[gnu::noinline]] bool is_ctors_into_rest(const olib_section *sec, const char *prefix, const char *outname) {
  size_t n = std::strlen(prefix);
  if (std::strncmp(sec->name, prefix, n) != 0 || (sec->name[n] != '\0' && sec->name[n] != '.')) return false;
  return sec->output_section != nullptr && std::strcmp(sec->output_section->name, outname) == 0;
}

// Asked several times of every section with relocations: most names differ
// from the prefix in their second byte already, which is seen here, in the
// caller, without a call.
[[gnu::always_inline]] inline bool is_ctors_into(const olib_section *sec, const char *prefix, const char *outname) {
  if (sec->name[0] != prefix[0] || sec->name[1] != prefix[1]) return false;
  return is_ctors_into_rest(sec, prefix, outname);
}

// Section index of an output section in the output file.
unsigned out_shndx(olib *output, olib_section *osec) { return _olib_elf_section_from_olib_section(output, osec); }

// Whether the back end marks a local symbol of INPUT as one to keep when
// local symbols are discarded (SYM_KEEP from its symbol hook). NAME gets the
// symbol's name once read; a name that cannot be read is not kept here, and
// is reported when the symbol is not discarded.
bool keep_local_symbol(olib *input, const elf_internal_sym *isym, olib_section *isec, const char **name) {
  const elf_backend_data *bed = get_elf_backend_data(input);
  if (bed->elf_backend_symbol_processing == nullptr) return false;
  *name = olib_elf_string_from_elf_section(input, elf_tdata(input)->symtab_hdr.sh_link, unsigned(isym->st_name));
  if (*name == nullptr) return false;
  elf_symbol_type probe{};
  probe.symbol.owner = input;
  probe.symbol.name = *name;
  probe.symbol.value = isym->st_value;
  probe.symbol.flags = SYM_LOCAL;
  probe.symbol.section = isec;
  probe.internal_elf_sym = *isym;
  bed->elf_backend_symbol_processing(input, &probe.symbol);
  return (probe.symbol.flags & SYM_KEEP) != 0;
}

// Reads the local symbols of one input and writes those that are kept.
bool output_local_symbols(elf_final_link_state *st, olib *input, elf_internal_sym *isymbuf, uint64_t locsymcount,
                          bool bad_symtab) {
  olib_link_info *info = st->info;
  olib *output = st->output_obj;
  elf_link_hash_table *htab = elf_hash_table(info);
  elf_internal_shdr *symtab_hdr = &elf_tdata(input)->symtab_hdr;
  bool have_file_sym = false;

  for (uint64_t i = 0; i < locsymcount; ++i) {
    elf_internal_sym *isym = isymbuf + i;
    st->indices[i] = -1;
    st->sections[i] = nullptr;
    if (bad_symtab && st_bind(isym->st_info) != STB_LOCAL) continue;

    olib_section *isec;
    if (isym->st_shndx == SHN_UNDEF)
      isec = olib_und_section_ptr;
    else if (isym->st_shndx == SHN_ABS)
      isec = olib_abs_section_ptr;
    else if (isym->st_shndx == SHN_COMMON)
      isec = olib_com_section_ptr;
    else {
      isec = olib_section_from_elf_index(input, isym->st_shndx);
      if (isec == nullptr) isec = olib_und_section_ptr;
    }
    // A symbol in merged data moves with the piece it names.
    if (isec->info_type == SEC_INFO_TYPE_MERGE && st_type(isym->st_info) != STT_SECTION &&
        elf_section_data_of(isec)->sec_info != nullptr)
      isym->st_value = _olib_merged_section_offset(output, &isec, elf_section_data_of(isec)->sec_info,
                                                   isym->st_value);
    // So does one inside an edited .eh_frame with its record.
    if (isec->info_type == SEC_INFO_TYPE_EH_FRAME && st_type(isym->st_info) != STT_SECTION)
      isym->st_value = _olib_elf_eh_frame_symbol_value(isec, isym->st_value);
    // An absolute TLS symbol holds an offset in the TLS segment: the
    // back ends take its address (as for the global ones, see
    // elf_link_tls_abs_to_address).
    const bool tls_offset = olib_is_abs_section(isec) && st_type(isym->st_info) == STT_TLS &&
                            !olib_link_relocatable(info) && htab->tls_sec != nullptr;
    if (tls_offset) isym->st_value += htab->tls_sec->vma;
    st->sections[i] = isec;
    if (i == 0 || olib_is_und_section(isec) || st_type(isym->st_info) == STT_SECTION) continue;
    if (info->strip == strip_all) continue;
    const char *name = nullptr;
    if (info->discard == discard_all) {
      // Discarding the local symbols keeps those the back end marks as
      // wanted whatever is stripped (such as the mapping symbols that tell
      // code from data).
      if (!keep_local_symbol(input, isym, isec, &name)) continue;
    }
    if (isym->st_shndx != SHN_UNDEF && isym->st_shndx < SHN_LORESERVE) {
      if (isec->output_section == nullptr) {
        // With non-contiguous regions a section that fitted no region is
        // dropped; say so when asked, since its symbols go with it.
        if (info->non_contiguous_regions && info->non_contiguous_regions_warnings)
          _olib_error_handler("warning: --enable-non-contiguous-regions discards section `%s' from '%s'\n",
                              isec->name, isec->owner->filename);
        continue;
      }
      if (olib_is_abs_section(isec->output_section)) continue;
      // An output section dropped for being empty takes its symbols along.
      olib_section *osec = isec->output_section;
      if (osec->next != nullptr ? osec->next->prev != osec : output->section_last != osec) continue;
    }
    if (name == nullptr) name = olib_elf_string_from_elf_section(input, symtab_hdr->sh_link, unsigned(isym->st_name));
    if (name == nullptr) return false;
    if (info->strip == strip_some && (info->keep_hash == nullptr ||
                                      olib_hash_lookup(info->keep_hash, name, false, false) == nullptr))
      continue;
    if ((info->discard == discard_l ||
         (info->discard == discard_sec_merge && (isec->flags & SEC_MERGE) != 0 && !olib_link_relocatable(info))) &&
        input->target->is_local_label_name(input, name))
      continue;

    if (st_type(isym->st_info) == STT_FILE) {
      // The file names of an object made by link-time optimisation are
      // the compiler's temporaries, of no use to a reader of the output.
      if (input->lto_output) continue;
      ++st->filesym_count;
      have_file_sym = true;
    } else if (!have_file_sym) {
      // Locals are attributed to the last file symbol before them.
      elf_internal_sym fsym{};
      fsym.st_info = st_info(STB_LOCAL, STT_FILE);
      fsym.st_shndx = SHN_ABS;
      if (elf_link_output_symstrtab(st, input->lto_output ? nullptr : input->filename, &fsym, olib_abs_section_ptr,
                                    nullptr) != 1)
        return false;
      ++st->filesym_count;
      have_file_sym = true;
    }

    elf_internal_sym osym = *isym;
    if (olib_is_abs_section(isec) || isym->st_shndx >= SHN_LORESERVE) {
      osym.st_shndx = isym->st_shndx;
      if (tls_offset) osym.st_value -= htab->tls_sec->vma;
    } else {
      unsigned shndx = out_shndx(output, isec->output_section);
      if (shndx == SHN_BAD) {
        olib_set_error(olib_error_nonrepresentable_section);
        return false;
      }
      osym.st_shndx = shndx;
      osym.st_value += isec->output_offset;
      if (!olib_link_relocatable(info)) {
        osym.st_value += isec->output_section->vma;
        if (st_type(osym.st_info) == STT_TLS) {
          if (htab->tls_sec != nullptr)
            osym.st_value -= htab->tls_sec->vma;
          else
            osym.st_info = st_info(st_bind(osym.st_info), STT_NOTYPE);
        }
      }
    }
    int64_t index = int64_t(output->symbol_count);
    int ret = elf_link_output_symstrtab(st, name, &osym, isec, nullptr);
    if (ret == 0) return false;
    if (ret == 1) st->indices[i] = index;
  }
  return true;
}

// Writes a local symbol of INPUT that a kept relocation or a group needs
// but that the symbol pass left out (discarded locals); its output index.
// The value is the symbol's place in the output section plus BIAS.
bool output_needed_local(elf_final_link_state *st, olib *input, elf_internal_sym *isym, olib_section *sec,
                         uint64_t bias, int64_t *index) {
  olib_link_info *info = st->info;
  olib *output = st->output_obj;
  if (info->strip == strip_all) {
    // Relocatable output cannot lose the symbols its relocations name.
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  elf_internal_shdr *symtab_hdr = &elf_tdata(input)->symtab_hdr;
  const char *name = olib_elf_string_from_elf_section(input, symtab_hdr->sh_link, unsigned(isym->st_name));
  if (name == nullptr) return false;
  elf_internal_sym sym = *isym;
  if (sec == nullptr || olib_is_abs_section(sec)) {
    sym.st_shndx = SHN_ABS;
  } else if (olib_is_und_section(sec)) {
    // A local symbol the input leaves undefined stays so in relocatable
    // output, named, for the link that takes the output to report.
    sym.st_shndx = SHN_UNDEF;
    sym.st_value = 0;
  } else if (sec->owner == nullptr || sec->output_section == nullptr) {
    olib_set_error(olib_error_bad_value);
    return false;
  } else {
    olib_section *osec = sec->output_section;
    unsigned shndx = out_shndx(output, osec);
    if (shndx == SHN_BAD) return false;
    sym.st_shndx = shndx;
    sym.st_value += sec->output_offset + bias;
    if (!olib_link_relocatable(info)) {
      sym.st_value += osec->vma;
      if (st_type(sym.st_info) == STT_TLS) {
        elf_link_hash_table *htab = elf_hash_table(info);
        if (htab->tls_sec != nullptr)
          sym.st_value -= htab->tls_sec->vma;
        else
          sym.st_info = st_info(st_bind(sym.st_info), STT_NOTYPE);
      }
    }
  }
  *index = int64_t(output->symbol_count);
  int ret = elf_link_output_symstrtab(st, name, &sym, sec, nullptr);
  if (ret == 0) return false;
  if (ret != 1) _olib_abort("elflink_final", __LINE__, "output_needed_local");
  return true;
}

// A group section of a relocatable link keeps its signature symbol: the
// output group's sh_info names it.  A global signature gets its index only
// when the global symbols are written; -2 marks it for the group writer.
bool set_group_signature(elf_final_link_state *st, olib *input, olib_section *o, elf_internal_sym *isymbuf,
                         uint64_t locsymcount, bool bad_symtab) {
  OLIB_ASSERT(olib_link_relocatable(st->info));
  olib_section *osec = o->output_section;
  if (osec == nullptr || olib_is_abs_section(osec) || osec->format_data == nullptr) return true;
  const uint64_t symndx = elf_section_data_of(o)->this_hdr.sh_info;
  elf_internal_shdr *symtab_hdr = &elf_tdata(input)->symtab_hdr;
  elf_internal_shdr &ohdr = elf_section_data_of(osec)->this_hdr;
  if (symndx >= locsymcount || (bad_symtab && st->sections[symndx] == nullptr)) {
    const uint64_t extsymoff = bad_symtab ? 0 : symtab_hdr->sh_info;
    elf_link_hash_entry **sym_hashes = elf_tdata(input)->sym_hashes;
    const uint64_t all_syms = get_elf_backend_data(input)->s->sym_size != 0
                                  ? symtab_hdr->sh_size / get_elf_backend_data(input)->s->sym_size
                                  : 0;
    if (sym_hashes == nullptr || symndx < extsymoff || symndx >= all_syms ||
        sym_hashes[symndx - extsymoff] == nullptr) {
      _olib_error_handler("%pB: group section `%pA' has a bad signature symbol index %lu", input, o,
                          (unsigned long)symndx);
      olib_set_error(olib_error_bad_value);
      return false;
    }
    elf_link_hash_entry *h = elf_follow_link(sym_hashes[symndx - extsymoff]);
    h->indx = -2;
    ohdr.sh_info = unsigned(-2);
    return true;
  }
  elf_internal_sym *sym = isymbuf + symndx;
  olib_section *sec = st->sections[symndx];
  if (st_type(sym->st_info) == STT_SECTION) {
    if (sec != nullptr && sec->output_section != nullptr && !olib_is_abs_section(sec->output_section))
      ohdr.sh_info = unsigned(sec->output_section->target_index);
    return true;
  }
  if (st->indices[symndx] == -1) {
    int64_t index;
    if (!output_needed_local(st, input, sym, sec, 0, &index)) return false;
    st->indices[symndx] = index;
  }
  ohdr.sh_info = unsigned(st->indices[symndx]);
  return true;
}

// Turns the relocations of input section O, applied by the back end, into
// output relocations: offsets in the output section, symbols as output
// symbol indices (global ones through the hash-entry slots, settled at the
// end of the link), section symbols as the output sections' own.
bool emit_kept_relocs(elf_final_link_state *st, olib *input, olib_section *o, elf_internal_rela *relocs,
                      elf_internal_sym *isymbuf, uint64_t locsymcount, uint64_t extsymoff, bool bad_symtab) {
  olib_link_info *info = st->info;
  olib *output = st->output_obj;
  const elf_backend_data *bed = get_elf_backend_data(input);
  const elf_backend_data *obed = get_elf_backend_data(output);
  const bool relocatable = olib_link_relocatable(info);
  elf_section_data *esdi = elf_section_data_of(o);
  olib_section *osec_of_o = o->output_section;
  if (osec_of_o == nullptr || olib_is_abs_section(osec_of_o) || osec_of_o->format_data == nullptr) return true;
  elf_section_data *esdo = elf_section_data_of(osec_of_o);
  const unsigned per_ext = bed->s->relocs_per_file_reloc;
  const unsigned shift = bed->s->arch_size == 64 ? 32 : 8;
  const uint64_t type_mask = bed->s->arch_size == 64 ? 0xffffffffu : 0xffu;
  auto entries = [](const elf_internal_shdr *h) -> uint64_t {
    return h == nullptr || h->sh_entsize == 0 ? 0 : h->sh_size / h->sh_entsize;
  };
  elf_internal_shdr *const in_rel_hdr = elf_rel(esdi).hdr;
  const uint64_t rel_count = entries(in_rel_hdr) * per_ext;
  const uint64_t total = rel_count + entries(esdi->rela.hdr) * per_ext;
  if (total > o->reloc_count) {
    olib_set_error(olib_error_bad_value);
    return false;
  }
  // The slots of the REL part, then of the RELA part; each must lie within
  // the array the output section was sized for.
  auto slots = [&](olib_elf_section_reloc_data &d, uint64_t n) -> elf_link_hash_entry ** {
    if (n == 0) return nullptr;
    if (d.hashes == nullptr || d.hdr == nullptr || d.hdr->sh_entsize == 0 ||
        uint64_t(d.count) + n > d.hdr->sh_size / d.hdr->sh_entsize)
      return nullptr;
    return d.hashes + d.count;
  };
  // An input's REL and RELA parts go to the output's part of the same entry
  // size (the emitter picks it the same way).
  auto data_for = [&](const elf_internal_shdr *ih) -> olib_elf_section_reloc_data * {
    if (ih == nullptr) return nullptr;
    if (olib_elf_section_reloc_data *rel = elf_rel_if_any(esdo);
        rel != nullptr && rel->hdr != nullptr && rel->hdr->sh_entsize == ih->sh_entsize)
      return rel;
    if (esdo->rela.hdr != nullptr && esdo->rela.hdr->sh_entsize == ih->sh_entsize) return &esdo->rela;
    return nullptr;
  };
  elf_link_hash_entry **rel_hash_list = nullptr, **rela_hash_list = nullptr;
  olib_elf_section_reloc_data *rel_out = data_for(in_rel_hdr), *rela_out = data_for(esdi->rela.hdr);
  if (entries(in_rel_hdr) != 0) {
    rel_hash_list = rel_out != nullptr ? slots(*rel_out, entries(in_rel_hdr)) : nullptr;
    if (rel_hash_list == nullptr) goto mismatch;
  }
  if (entries(esdi->rela.hdr) != 0) {
    uint64_t before = rel_out == rela_out ? entries(in_rel_hdr) : 0;
    rela_hash_list = rela_out != nullptr ? slots(*rela_out, before + entries(esdi->rela.hdr)) : nullptr;
    if (rela_hash_list == nullptr) goto mismatch;
    rela_hash_list += before;
  }
  {
    elf_link_hash_entry **rel_hash = rel_hash_list;
    bool rela_normal = false;
    uint64_t last_offset = o->output_offset + (relocatable ? 0 : osec_of_o->vma);
    elf_link_hash_entry **sym_hashes = elf_tdata(input)->sym_hashes;
    const uint64_t nsyms = bed->s->sym_size != 0 ? elf_tdata(input)->symtab_hdr.sh_size / bed->s->sym_size : 0;
    for (uint64_t i = 0; i < total; i += per_ext, ++rel_hash) {
      elf_internal_rela *irela = relocs + i;
      if (i == rel_count) {
        rel_hash = rela_hash_list;
        rela_normal = bed_flag(bed, elf_bed_flag::rela_normal);
      }
      const uint64_t offset = _olib_elf_section_offset(output, info, o, irela->r_offset);
      if (offset >= uint64_t(-2)) {
        // Its bytes are gone: a none relocation keeps the offsets in order.
        for (unsigned j = 0; j < per_ext; ++j) {
          irela[j].r_info = 0;
          irela[j].r_addend = 0;
          irela[j].r_offset = last_offset;
        }
        continue;
      }
      last_offset = offset + o->output_offset + (relocatable ? 0 : osec_of_o->vma);
      for (unsigned j = 0; j < per_ext; ++j) irela[j].r_offset = last_offset;

      uint64_t r_symndx = irela->r_info >> shift;
      if (r_symndx == 0) continue;
      if (r_symndx >= locsymcount || (bad_symtab && st->sections[r_symndx] == nullptr)) {
        if (sym_hashes == nullptr || r_symndx < extsymoff || r_symndx >= nsyms ||
            sym_hashes[r_symndx - extsymoff] == nullptr) {
          olib_set_error(olib_error_bad_value);
          return false;
        }
        elf_link_hash_entry *rh = elf_follow_link(sym_hashes[r_symndx - extsymoff]);
        // Written only later, with the global symbols.
        OLIB_ASSERT(rh->indx < 0);
        rh->indx = -2;
        *rel_hash = rh;
        continue;
      }
      elf_internal_sym *sym = isymbuf + r_symndx;
      olib_section *sec = st->sections[r_symndx];
      if (st_type(sym->st_info) == STT_SECTION) {
        if (sec != nullptr && olib_is_abs_section(sec)) {
          r_symndx = 0;
        } else if (sec == nullptr || sec->owner == nullptr) {
          olib_set_error(olib_error_bad_value);
          return false;
        } else {
          olib_section *osec = sec->output_section;
          if (osec != nullptr && olib_is_abs_section(osec) && olib_rare(sec).kept_section != nullptr &&
              olib_rare(sec).kept_section->output_section != nullptr) {
            osec = olib_rare(sec).kept_section->output_section;
            irela->r_addend = olib_addend_sub(irela->r_addend, osec->vma);
          }
          if (osec == nullptr || olib_is_abs_section(osec)) {
            r_symndx = 0;
          } else {
            r_symndx = uint64_t(osec->target_index);
            if (r_symndx == 0) {
              // No symbol for that section: the nearest one that has one.
              irela->r_addend = olib_addend_add(irela->r_addend, osec->vma);
              osec = _olib_nearby_section(output, osec, osec->vma);
              irela->r_addend = olib_addend_sub(irela->r_addend, osec->vma);
              r_symndx = uint64_t(osec->target_index);
            }
          }
        }
        if (rela_normal) irela->r_addend = olib_addend_add(irela->r_addend, sec->output_offset);
      } else {
        if (st->indices[r_symndx] == -1) {
          int64_t index;
          if (!output_needed_local(st, input, sym, sec, 0, &index)) return false;
          st->indices[r_symndx] = index;
        }
        r_symndx = uint64_t(st->indices[r_symndx]);
      }
      irela->r_info = (r_symndx << shift) | (irela->r_info & type_mask);
    }
  }
  {
    auto emit = elf_hook_as<elf_emit_relocs_fn>(obed->elf_backend_emit_relocs);
    if (emit == nullptr) emit = _olib_elf_link_output_relocs;
    if (entries(in_rel_hdr) != 0 && !emit(output, o, in_rel_hdr, relocs, rel_hash_list)) return false;
    if (entries(esdi->rela.hdr) != 0 && !emit(output, o, esdi->rela.hdr, relocs + rel_count, rela_hash_list))
      return false;
  }
  return true;
mismatch:
  _olib_error_handler("%pB: relocation size mismatch in %pB section %pA", output, input, o);
  olib_set_error(olib_error_wrong_format);
  return false;
}

// Whether input section O goes to the output as it is read and relocated,
// whole, at its output offset, through olib_set_section_contents: no
// special writer takes it, nor is it reversed into .init_array or
// .fini_array.
bool written_as_read(const olib_section *o, uint64_t address_size) {
  if ((o->flags & SEC_EXCLUDE) != 0 || o->info_type != SEC_INFO_TYPE_NONE ||
      o->compress_status != COMPRESS_SECTION_NONE || o->size == 0 || (o->rawsize != 0 && o->rawsize != o->size) ||
      o->output_section == nullptr || olib_is_abs_section(o->output_section))
    return false;
  return (o->flags & SEC_RELOC) == 0 || o->reloc_count == 0 || o->size <= address_size ||
         !(is_ctors_into(o, ".ctors", ".init_array") || is_ctors_into(o, ".dtors", ".fini_array"));
}

// Ends a placement of olib_cache_write_place when the section's visit ends,
// whichever way.
struct placed_bytes {
  bool active;
  ~placed_bytes() {
    if (active) olib_cache_write_placed();
  }
};

// The visit of one input object.
bool elf_link_input_olib(elf_final_link_state *st, olib *input) {
  olib_link_info *info = st->info;
  olib *output = st->output_obj;
  if (elf_is_dynamic_object(input)) return true;
  const elf_backend_data *bed = get_elf_backend_data(input);
  const elf_backend_data *obed = get_elf_backend_data(output);
  elf_internal_shdr *symtab_hdr = &elf_tdata(input)->symtab_hdr;
  const bool bad_symtab = elf_tdata(input)->bad_symtab;
  uint64_t locsymcount, extsymoff;
  if (bad_symtab) {
    locsymcount = bed->s->sym_size != 0 ? symtab_hdr->sh_size / bed->s->sym_size : 0;
    extsymoff = 0;
  } else {
    locsymcount = symtab_hdr->sh_info;
    extsymoff = symtab_hdr->sh_info;
  }
  if (!elf_section_in_file(input, symtab_hdr)) return false;
  if (locsymcount > st->max_sym_count) {
    olib_set_error(olib_error_bad_value);
    return false;
  }
  // The visit reads the input's local symbols, its sections' contents and
  // the relocations the scan did not keep: the stretch of the file they lie
  // in is announced, so that its reads take that stretch alone rather than
  // also the section headers and string tables after it, which were read
  // when it was loaded, or the kept relocations after the symbols. An
  // archive's member too: the members a link takes lie apart, and a read
  // of the usual size around one held little of the next.
  uint64_t first_byte = UINT64_MAX, end_byte = 0;
  auto covers = [&](uint64_t offset, uint64_t size) {
    if (size == 0 || offset > UINT64_MAX - size) return;
    first_byte = std::min(first_byte, offset);
    end_byte = std::max(end_byte, offset + size);
  };
  if (symtab_hdr->contents == nullptr && locsymcount <= UINT64_MAX / bed->s->sym_size)
    covers(symtab_hdr->sh_offset, locsymcount * bed->s->sym_size);
  for (olib_section *s = input->sections; s != nullptr; s = s->next) {
    const elf_section_data *esd = elf_section_data_of(s);
    if (esd == nullptr) continue;
    if (esd->this_hdr.sh_type != SHT_NOBITS) covers(esd->this_hdr.sh_offset, esd->this_hdr.sh_size);
    // Relocations the scan kept are not read again.
    if (esd->relocs != nullptr) continue;
    if (esd->rela.hdr != nullptr) covers(esd->rela.hdr->sh_offset, esd->rela.hdr->sh_size);
    if (const elf_internal_shdr *rel = elf_rel(esd).hdr) covers(rel->sh_offset, rel->sh_size);
  }
  const olib_reads_expected visit_reads(input, first_byte, end_byte > first_byte ? end_byte - first_byte : 0);
  elf_internal_sym *isymbuf = reinterpret_cast<elf_internal_sym *>(symtab_hdr->contents);
  if (isymbuf == nullptr && locsymcount != 0) {
    isymbuf = olib_elf_get_elf_syms(input, symtab_hdr, locsymcount, 0, st->internal_syms, st->external_syms,
                                    st->locsym_shndx);
    if (isymbuf == nullptr) return false;
  }
  if (!output_local_symbols(st, input, isymbuf, locsymcount, bad_symtab)) return false;
  // Index 0 names no symbol: the back ends relocate against it as the
  // absolute value 0, as their scan saw it (olib_sym_from_r_symndx).
  if (locsymcount != 0) {
    isymbuf[0].st_shndx = SHN_ABS;
    st->sections[0] = olib_abs_section_ptr;
  }

  elf_link_hash_entry **sym_hashes = elf_tdata(input)->sym_hashes;
  const unsigned shift = bed->s->arch_size == 64 ? 32 : 8;
  const uint64_t address_size = bed->s->arch_size / 8;
  const bool in_place = bed_flag(obed, elf_bed_flag::relocates_in_place) && !olib_link_relocatable(info) &&
                        !info->emit_relocs;

  for (olib_section *o = input->sections; o != nullptr; o = o->next) {
    if (!o->linker_mark) continue;
    if (!info->resolve_section_groups && (o->flags & (SEC_LINKER_CREATED | SEC_GROUP)) == SEC_GROUP &&
        !set_group_signature(st, input, o, isymbuf, locsymcount, bad_symtab))
      return false;
    if ((o->flags & SEC_HAS_CONTENTS) == 0 || (o->size == 0 && (o->flags & SEC_RELOC) == 0) ||
        (o->flags & SEC_LINKER_CREATED) != 0)
      continue;
    uint64_t limit = o->rawsize > o->size ? o->rawsize : o->size;
    if (limit > st->max_contents_size) {
      olib_set_error(olib_error_bad_value);
      return false;
    }
    // Compressed debugging sections are read in their uncompressed form: the
    // relocations address it and the output holds it. A section that goes
    // to the output as it is read and relocated is read straight into the
    // output's write buffer, where it is relocated, and is written from
    // there: its bytes are copied once.
    uint8_t *contents = st->contents;
    uint8_t *placed = nullptr;
    if (in_place && written_as_read(o, address_size)) {
      placed = _olib_elf_section_contents_place(output, o->output_section, o->output_offset, o->size);
      if (placed != nullptr) contents = placed;
    }
    placed_bytes done_placing{placed != nullptr};
    if (!olib_get_full_section_contents(input, o, &contents)) return false;
    if (contents == nullptr) contents = st->contents;

    if ((o->flags & SEC_RELOC) != 0 && o->reloc_count != 0) {
      if (o->reloc_count > st->max_internal_reloc_count) {
        olib_set_error(olib_error_bad_value);
        return false;
      }
      elf_internal_rela *relocs =
          _olib_elf_link_read_relocs(input, o, st->external_relocs, st->internal_relocs, false);
      if (relocs == nullptr) return false;
      const elf_internal_rela *relend = relocs + o->reloc_count;

      if ((o->size > address_size) &&
          (is_ctors_into(o, ".ctors", ".init_array") || is_ctors_into(o, ".dtors", ".fini_array"))) {
        if (o->size * bed->s->relocs_per_file_reloc != o->reloc_count * address_size) {
          _olib_error_handler("error: %pB: size of section %pA is not multiple of address size", input, o);
          olib_set_error(olib_error_bad_value);
          return false;
        }
        o->flags |= SEC_ELF_REVERSED_CONTENTS;
      }

      // What a relocation against a discarded section does here, asked of
      // the back end at the first such relocation: most sections have none.
      int action = -2;
      auto discarded_action = [&] {
        auto ignore = elf_hook_as<elf_ignore_discarded_relocs_fn>(bed->elf_backend_ignore_discarded_relocs);
        if (o->info_type == SEC_INFO_TYPE_STABS || o->info_type == SEC_INFO_TYPE_EH_FRAME ||
            o->info_type == SEC_INFO_TYPE_EH_FRAME_ENTRY || (ignore != nullptr && ignore(o)))
          return -1;
        return int(elf_bed_action_discarded(obed)(o));
      };

      for (const elf_internal_rela *rel = relocs; rel < relend; ++rel) {
        uint64_t r_symndx = rel->r_info >> shift;
        if (r_symndx == 0) continue;
        olib_section *ps = nullptr;
        const char *sym_name;
        elf_link_hash_entry *h = nullptr;
        if (r_symndx >= locsymcount || (bad_symtab && st->sections[r_symndx] == nullptr)) {
          uint64_t k = r_symndx - extsymoff;
          h = sym_hashes != nullptr ? sym_hashes[k] : nullptr;
          if (h == nullptr) {
            _olib_error_handler(
                "error: %pB contains a reloc (%#lx) for section %pA that references a non-existent global symbol",
                input, (unsigned long)rel->r_info, o);
            olib_set_error(olib_error_bad_value);
            return false;
          }
          h = elf_follow_link(h);
          if (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) {
            olib_section *def = h->root.u.def.section;
            if ((def->flags & SEC_LINKER_CREATED) == 0 && elf_is_plugin_object(def->owner) &&
                (h->ref_regular || h->ref_dynamic)) {
              h->root.type = olib_link_hash_undefined;
              h->root.u.undef.obj = def->owner;
            } else {
              ps = def;
            }
          }
          sym_name = h->root.root.string;
        } else {
          ps = st->sections[r_symndx];
          sym_name = olib_elf_sym_name(input, symtab_hdr, isymbuf + r_symndx, ps);
        }
        // A symbol whose name is an expression becomes absolute with its value.
        if (!olib_link_relocatable(info)) {
          const unsigned type = h != nullptr ? h->type : elfc::st_type(isymbuf[r_symndx].st_info);
          if (type == elfc::STT_RELC || type == elfc::STT_SRELC) {
            if (!_olib_elf_resolve_complex_symbol(input, info, o, rel, isymbuf, locsymcount, st->sections, r_symndx,
                                                  h))
              return false;
            continue;
          }
        }
        if (ps == nullptr || !discarded_section(ps)) continue;
        if (action == -2) action = discarded_action();
        if (action == -1) continue;
        if ((action & COMPLAIN) != 0)
          info->callbacks->einfo("%X`%s' referenced in section `%pA' of %pB: defined in discarded section `%pA' of %pB\n",
                                 sym_name, o, input, ps, ps->owner);
        if ((action & PRETEND) != 0) {
          if (olib_section *kept = _olib_elf_check_kept_section(ps, info)) {
            if (h != nullptr)
              h->root.u.def.section = kept;
            else
              st->sections[r_symndx] = kept;
          }
        }
      }

      auto relocate = elf_hook_as<elf_relocate_section_fn>(obed->elf_backend_relocate_section);
      if (relocate == nullptr) {
        _olib_error_handler("%pB: the output format cannot relocate section `%pA'", input, o);
        olib_set_error(olib_error_invalid_operation);
        return false;
      }
      int ret = relocate(output, info, input, o, contents, relocs, isymbuf, st->sections);
      if (ret == 0) return false;
      if ((ret == 2 || olib_link_relocatable(info) || info->emit_relocs) &&
          !emit_kept_relocs(st, input, o, relocs, isymbuf, locsymcount, extsymoff, bad_symtab))
        return false;
    }

    // Write the section.
    auto write_section = elf_hook_as<elf_write_section_fn>(obed->elf_backend_write_section);
    if (write_section != nullptr && write_section(output, info, o, contents)) continue;
    if (placed != nullptr) continue;
    if ((o->flags & SEC_EXCLUDE) != 0) continue;
    if (o->output_section == nullptr || olib_is_abs_section(o->output_section)) continue;
    if (o->info_type == SEC_INFO_TYPE_MERGE) {
      if (!_olib_write_merged_section(output, o, elf_section_data_of(o)->sec_info)) return false;
      continue;
    }
    if (o->info_type == SEC_INFO_TYPE_EH_FRAME) {
      if (!_olib_elf_write_section_eh_frame(output, info, o, contents)) return false;
      continue;
    }
    if (o->info_type == SEC_INFO_TYPE_STABS) {
      if (!_olib_write_section_stabs(output, &elf_hash_table(info)->stab_info, o, &elf_section_data_of(o)->sec_info,
                                     contents))
        return false;
      continue;
    }
    if (o->info_type == SEC_INFO_TYPE_EH_FRAME_ENTRY) {
      if (!_olib_elf_write_section_eh_frame_entry(output, info, o, contents)) return false;
      continue;
    }
    if ((o->flags & SEC_ELF_REVERSED_CONTENTS) != 0) {
      const uint64_t unit = bed->s->arch_size / 8;
      for (uint64_t off = 0; off + unit <= o->size; off += unit)
        if (!olib_set_section_contents(output, o->output_section, contents + o->size - off - unit,
                                       int64_t(o->output_offset + off), unit))
          return false;
    } else if (!olib_set_section_contents(output, o->output_section, contents, int64_t(o->output_offset),
                                          o->size)) {
      return false;
    }
  }
  return true;
}

// SHF_LINK_ORDER sections are laid out in the order of the sections they
// link to.
int compare_link_order(const olib_link_order *a, const olib_link_order *b) {
  olib_section *asec = elf_links(a->u.indirect.section).linked_to;
  olib_section *bsec = elf_links(b->u.indirect.section).linked_to;
  uint64_t apos = asec->output_section->lma + asec->output_offset;
  uint64_t bpos = bsec->output_section->lma + bsec->output_offset;
  if (apos != bpos) return apos < bpos ? -1 : 1;
  if (asec->size != bsec->size) return asec->size < bsec->size ? -1 : 1;
  apos = asec->output_section->vma + asec->output_offset;
  bpos = bsec->output_section->vma + bsec->output_offset;
  if (apos != bpos) return apos < bpos ? -1 : 1;
  return asec->id < bsec->id ? -1 : asec->id > bsec->id ? 1 : 0;
}

bool elf_fixup_link_order(olib *output, olib_section *o) {
  (void)output;
  olib_section *ordered = nullptr, *unordered = nullptr;
  bool seen_ordered = false, seen_unordered = false;
  size_t count = 0;
  for (olib_link_order *p = o->map_head.link_order; p != nullptr; p = p->next, count++) {
    bool is_ordered = false;
    if (p->type == olib_indirect_link_order) {
      olib_section *s = p->u.indirect.section;
      if ((s->flags & SEC_LINKER_CREATED) == 0 && s->owner != nullptr &&
          s->owner->target->flavour == olib_target_elf_flavour && elf_tdata(s->owner) != nullptr &&
          elf_tdata(s->owner)->has_linked_sections && elf_section_data_of(s) != nullptr &&
          elf_links(s).linked_to != nullptr) {
        is_ordered = true;
        ordered = s;
      } else {
        unordered = s;
      }
    }
    if (is_ordered)
      seen_ordered = true;
    else
      seen_unordered = true;
    if (seen_ordered && seen_unordered) {
      if (ordered != nullptr && unordered != nullptr)
        _olib_error_handler("%pA has both ordered [`%pA' in %pB] and unordered [`%pA' in %pB] sections", o, ordered,
                            ordered->owner, unordered, unordered->owner);
      else
        _olib_error_handler("%pA has both ordered and unordered sections", o);
      olib_set_error(olib_error_bad_value);
      return false;
    }
  }
  // Only a section whose link orders are all ordered is sorted: the list of
  // a large .text, one link order per input section, is never copied.
  if (!seen_ordered) return true;
  std::vector<olib_link_order *> orders;
  orders.reserve(count);
  for (olib_link_order *p = o->map_head.link_order; p != nullptr; p = p->next) orders.push_back(p);
  std::stable_sort(orders.begin(), orders.end(),
                   [](const olib_link_order *a, const olib_link_order *b) { return compare_link_order(a, b) < 0; });
  uint64_t offset = 0;
  for (olib_link_order *p : orders) {
    olib_section *s = p->u.indirect.section;
    uint64_t mask = (uint64_t(1) << s->alignment_power) - 1;
    offset = (offset + mask) & ~mask;
    p->offset = offset;
    s->output_offset = offset;
    offset += p->size;
  }
  return true;
}

// A set of sections by address, for a walk over every symbol that acts on
// those in a few sections: a symbol's section lies anywhere in memory, and
// the set answers without reading it.
class section_set {
 public:
  // Room for COUNT sections; false when there is no memory.
  bool reserve(size_t count) {
    unsigned bits = 4;
    while (bits < 40 && (size_t(1) << bits) < 2 * count) bits++;
    slots_.reset(new (std::nothrow) const olib_section *[size_t(1) << bits]());
    shift_ = 64 - bits;
    mask_ = (size_t(1) << bits) - 1;
    return slots_ != nullptr;
  }
  void insert(const olib_section *sec) {
    size_t i = slot_of(sec);
    while (slots_[i] != nullptr && slots_[i] != sec) i = (i + 1) & mask_;
    slots_[i] = sec;
  }
  bool contains(const olib_section *sec) const {
    for (size_t i = slot_of(sec);; i = (i + 1) & mask_) {
      if (slots_[i] == sec) return true;
      if (slots_[i] == nullptr) return false;
    }
  }

 private:
  size_t slot_of(const olib_section *sec) const {
    return size_t((uint64_t(reinterpret_cast<uintptr_t>(sec)) * 0x9e3779b97f4a7c15ull) >> shift_);
  }
  std::unique_ptr<const olib_section *[]> slots_;
  unsigned shift_ = 0;
  size_t mask_ = 0;
};

// The walk that moves global symbols in merged data: only a symbol defined
// in a section the merger took in can move.
struct sec_merge_syms_walk {
  olib *output;
  section_set merged;
};

bool elf_link_sec_merge_syms(olib_link_hash_entry *bh, void *data) {
  auto *walk = static_cast<sec_merge_syms_walk *>(data);
  olib *output = walk->output;
  if (bh->type != olib_link_hash_defined && bh->type != olib_link_hash_defweak) return true;
  olib_section *sec = bh->u.def.section;
  if (!walk->merged.contains(sec)) return true;
  if ((sec->flags & SEC_MERGE) == 0 || sec->info_type != SEC_INFO_TYPE_MERGE || sec->format_data == nullptr ||
      elf_section_data_of(sec)->sec_info == nullptr)
    return true;
  bh->u.def.value = _olib_merged_section_offset(output, &bh->u.def.section, elf_section_data_of(sec)->sec_info,
                                                bh->u.def.value);
  return true;
}

// The walk that makes an object's absolute TLS symbol an address: DATA is
// the first TLS section, the start of the segment its value is an offset in.
bool elf_link_tls_abs_to_address(olib_link_hash_entry *bh, void *data) {
  auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
  if ((bh->type == olib_link_hash_defined || bh->type == olib_link_hash_defweak) && h->type == STT_TLS &&
      h->def_regular && !bh->ldscript_def && !bh->linker_def && olib_is_abs_section(bh->u.def.section))
    bh->u.def.value += static_cast<olib_section *>(data)->vma;
  return true;
}

// Swaps the first COUNT buffered symbols out and writes them as .symtab's
// symbols from number FIRST on. A name becomes its final offset once the
// string table is final, else it stays the string's index (0 for none).
// Each symbol is swapped out in place: an external symbol is no larger than
// an entry, so the I-th lands over entries up to the I-th, all read by then.
bool write_symbols(elf_final_link_state *st, uint64_t count, uint64_t first, bool final_names) {
  olib *output = st->output_obj;
  elf_symbol_buffer_entry *entries = elf_hash_table(st->info)->strtab;
  const elf_backend_data *bed = get_elf_backend_data(output);
  const uint64_t symsize = bed->s->sym_size;
  static_assert(sizeof(elf_symbol_buffer_entry) >= 24, "an entry holds an external symbol of either class");
  if (count == 0) return true;
  auto *external = reinterpret_cast<uint8_t *>(entries);
  // With more sections than the 16-bit field holds, a symbol's section
  // index may go to the extended-index table.
  const bool extended = elf_tdata(output)->symtab_shndx_list != nullptr;
  if (extended && first + count > st->symshndx_count) {
    const uint64_t want = std::max(first + count, st->symshndx_count * 2);
    auto *grown = static_cast<uint8_t *>(olib_realloc(st->symshndxbuf, want * 4));
    if (grown == nullptr) return false;
    std::memset(grown + st->symshndx_count * 4, 0, (want - st->symshndx_count) * 4);
    st->symshndxbuf = grown;
    st->symshndx_count = want;
  }
  for (uint64_t i = 0; i < count; ++i) {
    elf_internal_sym &sym = entries[i].sym;
    if (sym.st_name == ~uint64_t(0))
      sym.st_name = 0;
    else if (final_names)
      sym.st_name = _olib_elf_strtab_offset(st->symstrtab, sym.st_name);
  }
  _olib_elf_swap_symbols_out(output, &entries[0].sym, sizeof(elf_symbol_buffer_entry), external,
                             extended ? st->symshndxbuf + first * 4 : nullptr, count);
  const int64_t bytes = int64_t(count * symsize);
  const int64_t pos = int64_t(elf_tdata(output)->symtab_hdr.sh_offset + first * symsize);
  return olib_seek(output, pos, SEEK_SET) == 0 && olib_bwrite(external, bytes, output) == bytes;
}

// Puts SYM named NAME (none: null) into the string table and the output
// symbols: 0 error, 1 written. An entry's name (APPENDED) differs from the
// others and goes in without the string table's lookup.
int put_symbol(elf_final_link_state *st, const char *name, bool appended, elf_internal_sym *sym) {
  olib *output = st->output_obj;
  elf_link_hash_table *htab = elf_hash_table(st->info);
  if (st_type(sym->st_info) == STT_GNU_IFUNC) elf_tdata(output)->has_gnu_osabi |= elf_gnu_osabi_ifunc;
  if (st_bind(sym->st_info) == STB_GNU_UNIQUE) elf_tdata(output)->has_gnu_osabi |= elf_gnu_osabi_unique;
  if (name == nullptr || *name == '\0') {
    sym->st_name = ~uint64_t(0);
  } else {
    // The names of hash entries differ from one another: a lookup table of
    // them all, the largest part of the string table, would find almost
    // none of them (a local of the same name, a versioned name stripped).
    size_t idx = appended ? _olib_elf_strtab_append(st->symstrtab, name)
                          : _olib_elf_strtab_add(st->symstrtab, name, false);
    if (idx == size_t(-1)) return 0;
    sym->st_name = idx;
  }

  if (htab->strtabcount == htab->strtabsize && st->spill_symbols) {
    // The block goes to the file; the symbols before it are there already.
    if (!write_symbols(st, htab->strtabcount, output->symbol_count - htab->strtabcount, false)) return 0;
    htab->strtabcount = 0;
  }
  if (htab->strtabcount == htab->strtabsize) {
    uint64_t amt = htab->strtabsize * 2 + 20;
    auto *grown = static_cast<elf_symbol_buffer_entry *>(
        olib_realloc(htab->strtab, amt * sizeof(elf_symbol_buffer_entry)));
    if (grown == nullptr) return 0;
    htab->strtab = grown;
    htab->strtabsize = amt;
  }
  htab->strtab[htab->strtabcount].sym = *sym;
  ++output->symbol_count;
  ++htab->strtabcount;
  return 1;
}

// The global pass over ENTRIES, the entries the local pass left in table
// order. In table order the entries lie all over memory, each with its
// section and name elsewhere again, and a large link waits for nearly every
// one of them in turn; allocated and read input by input, they lie in order
// of their addresses. So each entry's symbol is planned in address order,
// and the plans are written in table order. False when that cannot be done
// (no memory): ENTRIES are then as they were.
bool output_planned_symbols(elf_symbol_output_pass *pass, std::vector<olib_link_hash_entry *> *entries) {
  const size_t n = entries->size();
  olib_hash_release_index(&elf_hash_table(pass->flinfo->info)->root.table);
  // Every position gets its plan: the memory needs no clearing first.
  std::unique_ptr<elf_planned_symbol[]> plans(new (std::nothrow) elf_planned_symbol[n]);
  if (plans == nullptr) return false;
  address_order order;
  if (!order.make(entries->data(), n)) return false;
  std::vector<olib_link_hash_entry *>().swap(*entries);
  for (size_t j = 0; j < n; j++) {
    auto *bh = static_cast<olib_link_hash_entry *>(order.pointer(j));
    elf_link_plan_extsym(bh, pass, &plans[order.position(j)]);
    // An entry met twice (for itself and for a warning that stands for it)
    // sees in its second turn what its first did: both take their turns.
    if (j > 0 && order.pointer(j - 1) == bh)
      for (size_t k : {j - 1, j}) {
        plans[order.position(k)] = elf_planned_symbol{};
        plans[order.position(k)].h = reinterpret_cast<elf_link_hash_entry *>(bh);
        plans[order.position(k)].in_turn = true;
      }
  }
  order.clear();
  elf_final_link_state *st = pass->flinfo;
  olib *output = st->output_obj;
  // What the turns read beyond the plans: the entry that gets its symbol's
  // index and holds the name, then the name.
  constexpr size_t ahead = 16, name_ahead = 8;
  for (size_t i = 0; i < n; i++) {
    if (i + ahead < n && plans[i + ahead].h != nullptr) __builtin_prefetch(&plans[i + ahead].h->indx, 1);
    if (i + name_ahead < n && plans[i + name_ahead].h != nullptr)
      __builtin_prefetch(plans[i + name_ahead].h->root.root.string);
    const elf_planned_symbol &plan = plans[i];
    if (plan.h == nullptr) continue;
    if (plan.in_turn) {
      if (!elf_link_output_extsym(&plan.h->root, pass)) break;
      continue;
    }
    const int64_t index = int64_t(output->symbol_count);
    if (index > INT32_MAX) {
      olib_set_error(olib_error_file_too_big);
      pass->failed = true;
      break;
    }
    elf_internal_sym sym{};
    sym.st_value = plan.value;
    sym.st_size = plan.size;
    sym.st_shndx = plan.shndx;
    sym.st_info = plan.info;
    sym.st_other = plan.other;
    sym.st_target_internal = plan.target_internal;
    if (put_symbol(st, plan.h->root.root.string, true, &sym) == 0) {
      pass->failed = true;
      break;
    }
    plan.h->indx = int32_t(index);
  }
  return true;
}

}  // namespace

int elf_link_output_symstrtab(void *state, const char *name, elf_internal_sym *sym, olib_section *sec,
                              elf_link_hash_entry *h) {
  auto *st = static_cast<elf_final_link_state *>(state);
  olib_link_info *info = st->info;
  olib *output = st->output_obj;
  const elf_backend_data *bed = get_elf_backend_data(output);
  if (auto hook = elf_hook_as<elf_link_output_symbol_hook_fn>(bed->elf_backend_link_output_symbol_hook)) {
    int ret = hook(info, name, sym, sec, h);
    if (ret != 1) return ret;
  }
  if (sec != nullptr && (sec->flags & SEC_EXCLUDE) != 0) {
    name = nullptr;
  } else if (name != nullptr && *name != '\0') {
    if (h != nullptr && h->def_dynamic && h->versioned == versioned) {
      // The default version is written with a single separator.
      const char *first = std::strchr(name, '@');
      const char *last = std::strrchr(name, '@');
      if (first != nullptr && first != last) {
        size_t len = std::strlen(name);
        auto *copy = static_cast<char *>(olib_alloc(output, len));
        if (copy == nullptr) return 0;
        size_t head = size_t(first - name);
        std::memcpy(copy, name, head);
        std::memcpy(copy + head, first + 1, len - head);
        name = copy;
      }
    }
  }
  return put_symbol(st, name, h != nullptr, sym);
}

static bool elf_link_swap_symbols_out(elf_final_link_state *st) {
  olib *output = st->output_obj;
  elf_link_hash_table *htab = elf_hash_table(st->info);
  const uint64_t symsize = get_elf_backend_data(output)->s->sym_size;
  // Those before the buffer went to the file with their index for a name.
  const uint64_t spilled = st->spill_symbols ? output->symbol_count - htab->strtabcount : 0;
  if (spilled + htab->strtabcount == 0) return true;
  bool ok = write_symbols(st, htab->strtabcount, spilled, true);
  auto *block = reinterpret_cast<uint8_t *>(htab->strtab);
  const olib_target *target = output->target;
  const uint64_t block_syms = spilled == 0 ? 0 : htab->strtabsize;
  for (uint64_t first = 0; ok && first < spilled; first += block_syms) {
    const uint64_t count = std::min(spilled - first, block_syms);
    const int64_t bytes = int64_t(count * symsize);
    const int64_t pos = int64_t(elf_tdata(output)->symtab_hdr.sh_offset + first * symsize);
    ok = olib_seek(output, pos, SEEK_SET) == 0 && olib_bread(block, bytes, output) == bytes;
    // The name is the first field of a symbol in either class.
    if (ok)
      _olib_elf_strtab_offsets_32(st->symstrtab, block, symsize, count,
                                  target->header_byteorder == OLIB_ENDIAN_BIG);
    ok = ok && olib_seek(output, pos, SEEK_SET) == 0 && olib_bwrite(block, bytes, output) == bytes;
  }
  if (ok) {
    if (st->info->callbacks->examine_strtab != nullptr)
      st->info->callbacks->examine_strtab(reinterpret_cast<elf_strtab_hash *>(st->symstrtab));
    elf_tdata(output)->symtab_hdr.sh_size += (spilled + htab->strtabcount) * symsize;
  }
  std::free(htab->strtab);
  htab->strtab = nullptr;
  htab->strtabcount = htab->strtabsize = 0;
  return ok;
}

bool olib_elf_final_link(olib *output, olib_link_info *info) {
  if (!is_elf_hash_table(info->hash)) return false;
  elf_link_hash_table *htab = elf_hash_table(info);
  const elf_backend_data *bed = get_elf_backend_data(output);
  const bool emit_relocs = olib_link_relocatable(info) || info->emit_relocs;
  // A symbol table is written unless everything is stripped; kept
  // relocations need one all the same.
  const bool want_symtab = info->strip != strip_all || emit_relocs;
  if (olib_link_pic(info)) output->flags |= OLIB_DYNAMIC;
  olib *dynobj = htab->dynobj;
  const bool dynamic = htab->dynamic_sections_created;

  elf_final_link_state st{};
  st.info = info;
  st.output_obj = output;
  st.symstrtab = _olib_elf_strtab_init();
  if (st.symstrtab == nullptr) return false;
  if (dynamic && dynobj != nullptr) {
    st.hash_sec = olib_get_linker_section(dynobj, ".hash");
    st.symver_sec = olib_get_linker_section(dynobj, ".gnu.version");
  }
  auto fail = [&] {
    final_link_free(output, &st);
    return false;
  };

  // 5. Attribute sections, and empty groups.
  olib_section *attr_section = nullptr;
  uint64_t attr_size = 0;
  const char *std_attrs = bed->obj_attrs_section;
  bool removed = false;
  for (olib_section **pp = &output->sections; *pp != nullptr;) {
    olib_section *o = *pp;
    bool remove = false;
    if ((std_attrs != nullptr && std::strcmp(o->name, std_attrs) == 0) ||
        std::strcmp(o->name, ".gnu.attributes") == 0) {
      for (olib_link_order *p = o->map_head.link_order; p != nullptr; p = p->next)
        if (p->type == olib_indirect_link_order) p->u.indirect.section->flags &= ~SEC_HAS_CONTENTS;
      attr_size = olib_elf_obj_attr_size(output);
      o->size = attr_size;
      o->map_head.link_order = nullptr;
      if (attr_size != 0)
        attr_section = o;
      else
        remove = true;
    } else if ((o->flags & SEC_GROUP) != 0 && o->size == 0) {
      remove = true;
    }
    if (remove) {
      o->flags |= SEC_EXCLUDE;
      *pp = o->next;
      if (o->next != nullptr) o->next->prev = o->prev;
      if (output->section_last == o) output->section_last = o->prev;
      --output->section_count;
      removed = true;
    } else {
      pp = &o->next;
    }
  }
  if (removed) _olib_fix_excluded_sec_syms(output, info);

  // 6. Counts and buffer sizes.
  uint64_t max_sym_count = 0;
  // The output sections that may hold a section ordered by the one it links
  // to: only those are checked and sorted below, which saves a second pass
  // over every input section of the others.
  std::vector<olib_section *> may_be_ordered;
  auto count_relocs = elf_hook_as<elf_count_relocs_fn>(bed->elf_backend_count_relocs);
  auto count_additional = elf_hook_as<elf_count_additional_relocs_fn>(bed->elf_backend_count_additional_relocs);
  for (olib_section *o = output->sections; o != nullptr; o = o->next) {
    o->reloc_count = 0;
    elf_section_data *esdo = elf_section_data_of(o);
    if (olib_elf_section_reloc_data *rel = elf_rel_if_any(esdo)) rel->count = 0;
    esdo->rela.count = 0;
    // The output's REL part, made when a piece first counts into it.
    auto rel_count_of = [&]() -> unsigned * {
      olib_elf_section_reloc_data *rel = elf_rel_make(o);
      return rel != nullptr ? &rel->count : nullptr;
    };
    const unsigned otype = esdo->this_hdr.sh_type;
    uint64_t section_relocs = 0;
    for (olib_link_order *p = o->map_head.link_order; p != nullptr; p = p->next) {
      if (p->type == olib_section_reloc_link_order || p->type == olib_symbol_reloc_link_order) {
        ++section_relocs;
        unsigned *count = o->use_rela ? &esdo->rela.count : rel_count_of();
        if (count == nullptr) return fail();
        ++*count;
        continue;
      }
      if (p->type != olib_indirect_link_order) continue;
      olib_section *sec = p->u.indirect.section;
      sec->linker_mark = 1;
      uint64_t csize = std::max(sec->size, sec->rawsize);
      olib *in = sec->owner;
      if ((may_be_ordered.empty() || may_be_ordered.back() != o) && (sec->flags & SEC_LINKER_CREATED) == 0 &&
          in != nullptr && in->target->flavour == olib_target_elf_flavour &&
          (elf_tdata(in) == nullptr || elf_tdata(in)->has_linked_sections))
        may_be_ordered.push_back(o);
      const bool elf_input = in != nullptr && in->target->flavour == olib_target_elf_flavour &&
                             in->format == olib_object && !elf_is_dynamic_object(in);
      // The buffers are sized from what the inputs say: a section, symbol
      // table or relocation table that reaches past its file is refused
      // before it can ask for any amount of memory.
      if (elf_input && (sec->flags & SEC_HAS_CONTENTS) != 0 && (sec->flags & SEC_LINKER_CREATED) == 0 &&
          sec->compress_status == COMPRESS_SECTION_NONE && !elf_section_in_file(in, &elf_section_data_of(sec)->this_hdr)) {
        _olib_error_handler("%pB: section `%pA' extends past the end of the file", in, sec);
        return fail();
      }
      // So does one of an object of another format.
      if (!elf_input && in != nullptr && in->format == olib_object &&
          (sec->flags & (SEC_HAS_CONTENTS | SEC_LINKER_CREATED)) == SEC_HAS_CONTENTS &&
          !_olib_section_contents_in_file(in, sec, csize)) {
        _olib_error_handler("%pB: section `%pA' extends past the end of the file", in, sec);
        return fail();
      }
      if (sec->alignment_power >= 64) {
        olib_set_error(olib_error_bad_value);
        return fail();
      }
      // Only sections with contents are read into the buffer; a large .bss
      // needs none.
      if ((sec->flags & SEC_HAS_CONTENTS) != 0) st.max_contents_size = std::max(st.max_contents_size, csize);
      if (elf_input) {
        const elf_backend_data *ibed = get_elf_backend_data(in);
        elf_internal_shdr *symhdr = &elf_tdata(in)->symtab_hdr;
        const uint64_t all_syms = ibed->s->sym_size != 0 ? symhdr->sh_size / ibed->s->sym_size : 0;
        if (!elf_section_in_file(in, symhdr) || (!elf_tdata(in)->bad_symtab && symhdr->sh_info > all_syms)) {
          _olib_error_handler("%pB: bad symbol table", in);
          olib_set_error(olib_error_bad_value);
          return fail();
        }
        uint64_t sym_count = elf_tdata(in)->bad_symtab ? all_syms : symhdr->sh_info;
        max_sym_count = std::max(max_sym_count, sym_count);
        if (elf_tdata(in)->symtab_shndx_list != nullptr)
          st.max_sym_shndx_count = std::max(st.max_sym_shndx_count, sym_count);
        if ((sec->flags & SEC_RELOC) != 0) {
          elf_section_data *esd = elf_section_data_of(sec);
          for (elf_internal_shdr *rh : {elf_rel(esd).hdr, esd->rela.hdr})
            if (rh != nullptr && !elf_section_in_file(in, rh)) return fail();
          if (olib_get_file_size(in) != 0 && sec->reloc_count > olib_get_file_size(in) / ibed->s->rel_size) {
            olib_set_error(olib_error_bad_value);
            return fail();
          }
          uint64_t ext = 0;
          if (elf_rel(esd).hdr != nullptr) ext += elf_rel(esd).hdr->sh_size;
          if (esd->rela.hdr != nullptr) ext += esd->rela.hdr->sh_size;
          st.max_external_reloc_size = std::max(st.max_external_reloc_size, ext);
          st.max_internal_reloc_count = std::max<uint64_t>(st.max_internal_reloc_count, sec->reloc_count);
        }
      }
      // The relocations this piece adds to the output section.
      if (otype == SHT_REL || otype == SHT_RELA || !elf_input) continue;
      if (emit_relocs) {
        if ((sec->flags & SEC_RELOC) == 0) continue;
        const unsigned additional = count_additional != nullptr ? count_additional(sec) : 0;
        elf_section_data *esd = elf_section_data_of(sec);
        auto entries = [](const elf_internal_shdr *h) -> uint64_t {
          return h == nullptr || h->sh_entsize == 0 ? 0 : h->sh_size / h->sh_entsize;
        };
        const uint64_t nrel = entries(elf_rel(esd).hdr), nrela = entries(esd->rela.hdr);
        if (sec->reloc_count + additional == 0) continue;
        section_relocs += sec->reloc_count + additional;
        if (nrel != 0) {
          unsigned *count = rel_count_of();
          if (count == nullptr) return fail();
          *count += unsigned(nrel + additional);
        }
        if (nrela != 0) esdo->rela.count += unsigned(nrela + additional);
      } else if (count_relocs != nullptr) {
        const unsigned n = count_relocs(info, sec);
        section_relocs += n;
        unsigned *count = o->use_rela ? &esdo->rela.count : rel_count_of();
        if (count == nullptr) return fail();
        *count += n;
      }
    }
    if (section_relocs > 0xffffffffu) {
      _olib_error_handler("%pB: too many relocations for section `%pA'", output, o);
      olib_set_error(olib_error_bad_value);
      return fail();
    }
    o->reloc_count = unsigned(section_relocs);
    if (section_relocs != 0)
      o->flags |= SEC_RELOC;
    else
      o->flags &= ~SEC_RELOC;
    if ((o->flags & SEC_ALLOC) == 0 && !o->user_set_vma) o->vma = 0;
  }

  // 7. Global symbols in merged data move with their pieces. The walk is in
  // table order: one in address order sorts a copy of the table's order,
  // here where the link's memory is near its fullest. Without merged
  // sections no symbol moves.
  if (!olib_link_relocatable(info) && htab->merge_info != nullptr) {
    sec_merge_syms_walk walk{output, {}};
    size_t merged = 0;
    _olib_merge_sections_traverse(
        htab->merge_info, [](olib_section *, void *count) { ++*static_cast<size_t *>(count); }, &merged);
    if (!walk.merged.reserve(merged)) return fail();
    _olib_merge_sections_traverse(
        htab->merge_info, [](olib_section *sec, void *set) { static_cast<section_set *>(set)->insert(sec); },
        &walk.merged);
    olib_link_hash_traverse(info->hash, elf_link_sec_merge_syms, &walk);
  }

  // 8. File positions of everything but the symbol and string tables.
  output->symbol_count = want_symtab ? 1 : 0;
  OLIB_ASSERT(!output->output_has_begun);
  if (!_olib_elf_compute_section_file_positions(output, info)) return fail();

  // 9. The kept relocations' sections; the section symbols are numbered
  // afresh below.
  for (olib_section *o = output->sections; o != nullptr; o = o->next) {
    elf_section_data *esdo = elf_section_data_of(o);
    if ((o->flags & SEC_RELOC) != 0 && emit_relocs) {
      olib_elf_section_reloc_data *rel = elf_rel_if_any(esdo);
      if ((rel != nullptr && !_olib_elf_link_size_reloc_section(output, rel)) ||
          !_olib_elf_link_size_reloc_section(output, &esdo->rela))
        return fail();
    }
    o->target_index = 0;
    if (olib_elf_section_reloc_data *rel = elf_rel_if_any(esdo)) rel->count = 0;
    esdo->rela.count = 0;
    // A section placed late (to be compressed) collects its contents in a
    // buffer of its header, compressed when the file is laid out.
    const std::string_view oname = o->name ? o->name : "";
    if (esdo->this_hdr.sh_offset == ~uint64_t(0) && oname != ".ctf" && !oname.starts_with(".ctf.")) {
      if ((o->flags & SEC_ELF_TO_COMPRESS) == 0 || esdo->this_hdr.contents != nullptr)
        _olib_abort("elflink_final", __LINE__, "olib_elf_final_link");
      esdo->this_hdr.contents = static_cast<uint8_t *>(olib_malloc(esdo->this_hdr.sh_size));
      if (esdo->this_hdr.contents == nullptr && esdo->this_hdr.sh_size != 0) return fail();
    }
  }

  // 10. The symbol table header and the output-symbol buffer.
  output->symbol_count = 0;
  elf_internal_shdr *symtab_hdr = &elf_tdata(output)->symtab_hdr;
  symtab_hdr->sh_type = SHT_SYMTAB;
  symtab_hdr->sh_entsize = bed->s->sym_size;
  symtab_hdr->sh_addralign = uint64_t(1) << bed->s->file_align_log2;
  symtab_hdr->sh_size = 0;
  // A block of symbols at a time goes to a regular file, which can be read
  // back; .symtab's place is fixed below, after every section's.
  struct stat output_stat;
  st.spill_symbols = want_symtab && olib_stat(output, &output_stat) == 0 && S_ISREG(output_stat.st_mode);
  constexpr uint64_t spill_block_syms = 2048;
  st.max_sym_count = st.spill_symbols ? spill_block_syms : std::max<uint64_t>(max_sym_count, 20);
  htab->strtab = static_cast<elf_symbol_buffer_entry *>(
      olib_malloc(st.max_sym_count * sizeof(elf_symbol_buffer_entry)));
  if (htab->strtab == nullptr) return fail();
  htab->strtabsize = st.max_sym_count;
  htab->strtabcount = 0;
  st.max_sym_count = max_sym_count;

  // 11. The null symbol and the section symbols.
  if (want_symtab) {
    elf_output_data *od = elf_tdata(output)->o;
    _olib_elf_assign_file_position_for_section(symtab_hdr, od->next_file_pos, true);
    od->next_file_pos = symtab_hdr->sh_offset;
    elf_internal_sym nsym{};
    if (elf_link_output_symstrtab(&st, nullptr, &nsym, olib_und_section_ptr, nullptr) != 1) return fail();
    for (unsigned i = 1; i < elf_numsections(output); ++i) {
      olib_section *o = elf_elfsections(output)[i]->olib_section;
      if (o == nullptr) continue;
      elf_internal_sym ssym{};
      ssym.st_info = st_info(STB_LOCAL, STT_SECTION);
      ssym.st_shndx = i;
      ssym.st_value = olib_link_relocatable(info) ? 0 : o->vma;
      o->target_index = int32_t(output->symbol_count);
      if (elf_link_output_symstrtab(&st, nullptr, &ssym, o, nullptr) != 1) return fail();
    }
  }

  // 12. Buffers.
  auto alloc = [](uint64_t n, uint64_t size) { return n == 0 ? nullptr : olib_malloc(n * size); };
  st.contents = static_cast<uint8_t *>(alloc(st.max_contents_size, 1));
  st.external_relocs = static_cast<uint8_t *>(alloc(st.max_external_reloc_size, 1));
  st.internal_relocs =
      static_cast<elf_internal_rela *>(alloc(st.max_internal_reloc_count, sizeof(elf_internal_rela)));
  st.external_syms = static_cast<uint8_t *>(alloc(max_sym_count, bed->s->sym_size));
  st.internal_syms = static_cast<elf_internal_sym *>(alloc(max_sym_count, sizeof(elf_internal_sym)));
  st.indices = static_cast<int64_t *>(alloc(max_sym_count, sizeof(int64_t)));
  st.sections = static_cast<olib_section **>(alloc(max_sym_count, sizeof(olib_section *)));
  st.locsym_shndx = static_cast<uint8_t *>(alloc(st.max_sym_shndx_count, 4));
  if ((st.max_contents_size != 0 && st.contents == nullptr) ||
      (st.max_external_reloc_size != 0 && st.external_relocs == nullptr) ||
      (st.max_internal_reloc_count != 0 && st.internal_relocs == nullptr) ||
      (max_sym_count != 0 && (st.external_syms == nullptr || st.internal_syms == nullptr ||
                              st.indices == nullptr || st.sections == nullptr)) ||
      (st.max_sym_shndx_count != 0 && st.locsym_shndx == nullptr))
    return fail();

  // 13. The size of the TLS segment.
  if (htab->tls_sec != nullptr) {
    uint64_t end = htab->tls_sec->vma;
    for (olib_section *o = htab->tls_sec; o != nullptr && (o->flags & SEC_THREAD_LOCAL) != 0; o = o->next) {
      uint64_t size = o->size;
      if (size == 0 && (o->flags & SEC_HAS_CONTENTS) == 0) {
        olib_link_order *last = o->map_tail.link_order;
        if (last != nullptr) size = last->offset + last->size;
      }
      end = o->vma + size;
    }
    if (bed->static_tls_alignment == 1) {
      uint64_t mask = (uint64_t(1) << htab->tls_sec->alignment_power) - 1;
      end = (end + mask) & ~mask;
    }
    htab->tls_size = end - htab->tls_sec->vma;
    // An object's absolute TLS symbol holds an offset in the TLS segment,
    // as the symbol tables written here hold it; from now on its value is
    // the address the back ends and the symbol writers take it for. A
    // symbol a script or --defsym gives is an address already.
    if (!olib_link_relocatable(info))
      olib_link_hash_traverse_unordered(info->hash, elf_link_tls_abs_to_address, htab->tls_sec);
  }

  // 14.
  for (olib_section *o : may_be_ordered)
    if (!elf_fixup_link_order(output, o)) return fail();

  // 16. Every input once, at its first link order.
  for (olib *in = info->inputs; in != nullptr; in = in->link_next) in->output_has_begun = 0;
  const unsigned out_class = elf_elfheader(output)->e_ident[EI_CLASS];
  auto elf_object = [](const olib *in) {
    return in != nullptr && in->target->flavour == olib_target_elf_flavour && in->format == olib_object;
  };
  auto report_class = [out_class](olib *in) {
    olib_set_error(olib_error_wrong_format);
    _olib_error_handler("%pB: file class %s incompatible with %s", in,
                        class_name(elf_elfheader(in)->e_ident[EI_CLASS]), class_name(out_class));
  };
  for (olib_section *o = output->sections; o != nullptr; o = o->next) {
    for (olib_link_order *p = o->map_head.link_order; p != nullptr; p = p->next) {
      if (p->type == olib_indirect_link_order) {
        olib *in = p->u.indirect.section->owner;
        if (elf_object(in) && elf_elfheader(in)->e_ident[EI_CLASS] == out_class) {
          if (!in->output_has_begun) {
            if (!elf_link_input_olib(&st, in)) return fail();
            in->output_has_begun = 1;
            // The input's relocations are applied: what they held goes back
            // to the allocator for what the link makes next.
            _olib_elf_free_kept_relocs(in);
          }
          continue;
        }
        // An object of the output's machine in the other class (LP64 code
        // in an ILP32 link, x86-64 in x32): only this back end knows its
        // relocations, and the generic copy would leave them unapplied.
        if (elf_object(in) && elf_elfheader(in)->e_machine == elf_elfheader(output)->e_machine) {
          report_class(in);
          return fail();
        }
      } else if (p->type == olib_section_reloc_link_order || p->type == olib_symbol_reloc_link_order) {
        if (!elf_reloc_link_order(output, info, o, p)) return fail();
        continue;
      }
      if (!_olib_default_link_order(output, info, o, p)) {
        if (p->type == olib_indirect_link_order) {
          if (olib *in = p->u.indirect.section->owner; elf_object(in)) report_class(in);
        }
        return fail();
      }
    }
  }

  // 18. Global symbols that became local.
  elf_symbol_output_pass pass{false, true, false, &st};
  std::vector<olib_link_hash_entry *> global_entries;
  // At most one per entry: sized once rather than copied on the way up.
  global_entries.reserve(info->hash->table.count);
  pass.global_entries = &global_entries;
  // Plug-in objects are made only while a plug-in is loaded; a library
  // user may also mark inputs so.
  pass.plugin_objects = info->plugin_active;
  for (olib *in = info->inputs; in != nullptr && !pass.plugin_objects; in = in->link_next)
    pass.plugin_objects = elf_is_plugin_object(in);
  const uint32_t entries_then = info->hash->table.count;
  olib_link_hash_traverse(info->hash, elf_link_output_extsym, &pass);
  pass.global_entries = nullptr;
  if (pass.failed) return fail();

  // The entries of local indirect functions are the output's, written
  // also when the symbol table is not.
  if (auto finish_local = elf_hook_as<elf_finish_dynamic_sections_fn>(bed->elf_backend_finish_local_ifuncs))
    if (!finish_local(output, info)) return fail();
  if (auto local_syms = elf_hook_as<elf_output_arch_syms_fn>(bed->elf_backend_output_arch_local_syms))
    if (want_symtab && !local_syms(output, info, &st, elf_link_output_symstrtab)) return fail();

  // 20. The first global index.
  symtab_hdr->sh_info = unsigned(output->symbol_count);

  // 21. The section and local symbols of .dynsym.
  if (dynamic && !elf_final_link_output_dynsyms(&st)) return fail();

  // 22. The entries the local pass left, unless the table gained entries
  // since.
  pass.localsyms = false;
  if (info->hash->table.count == entries_then) {
    // Frozen as during a walk: no growth may reorder the buckets.
    info->hash->table.frozen = 1;
    const bool planned = output_planned_symbols(&pass, &global_entries);
    // Without memory for the plans, each entry's whole step runs in its turn.
    for (size_t i = 0; !planned && i < global_entries.size(); i++)
      if (!elf_link_output_extsym(global_entries[i], &pass)) break;
    info->hash->table.frozen = 0;
  } else {
    olib_link_hash_traverse(info->hash, elf_link_output_extsym, &pass);
  }
  // Gone before the string table's sort takes its room.
  std::vector<olib_link_hash_entry *>().swap(global_entries);
  if (pass.failed) return fail();
  if (auto syms = elf_hook_as<elf_output_arch_syms_fn>(bed->elf_backend_output_arch_syms))
    if (want_symtab && !syms(output, info, &st, elf_link_output_symstrtab)) return fail();

  // 24. The string table is final: the symbols can be written.
  _olib_elf_strtab_finalize(st.symstrtab);
  if (!elf_link_swap_symbols_out(&st)) return fail();

  // 25. The extended section indices and .strtab after .symtab.
  if (output->symbol_count != 0) {
    elf_output_data *od = elf_tdata(output)->o;
    uint64_t off = symtab_hdr->sh_offset + symtab_hdr->sh_size;
    if (elf_section_list *shndx = elf_tdata(output)->symtab_shndx_list) {
      elf_internal_shdr *hdr = &shndx->hdr;
      hdr->sh_type = SHT_SYMTAB_SHNDX;
      hdr->sh_entsize = 4;
      hdr->sh_addralign = 4;
      hdr->sh_size = 4 * output->symbol_count;
      off = _olib_elf_assign_file_position_for_section(hdr, off, true);
      // Symbols below the table's end that needed no extended index have
      // a zero entry.
      std::vector<uint8_t> zeros;
      const uint8_t *table = st.symshndxbuf;
      if (st.symshndx_count < output->symbol_count) {
        zeros.assign(hdr->sh_size, 0);
        if (st.symshndxbuf != nullptr) std::memcpy(zeros.data(), st.symshndxbuf, st.symshndx_count * 4);
        table = zeros.data();
      }
      if (olib_seek(output, int64_t(hdr->sh_offset), SEEK_SET) != 0 ||
          olib_bwrite(table, int64_t(hdr->sh_size), output) != int64_t(hdr->sh_size))
        return fail();
    }
    elf_internal_shdr *strtab_hdr = &elf_tdata(output)->strtab_hdr;
    strtab_hdr->sh_type = SHT_STRTAB;
    strtab_hdr->sh_flags = bed->elf_strtab_flags;
    strtab_hdr->sh_addr = 0;
    strtab_hdr->sh_size = _olib_elf_strtab_size(st.symstrtab);
    strtab_hdr->sh_entsize = 0;
    strtab_hdr->sh_link = 0;
    strtab_hdr->sh_info = 0;
    strtab_hdr->sh_addralign = 1;
    off = _olib_elf_assign_file_position_for_section(strtab_hdr, off, true);
    od->next_file_pos = off;
    if (olib_seek(output, int64_t(strtab_hdr->sh_offset), SEEK_SET) != 0 ||
        !_olib_elf_strtab_emit(output, st.symstrtab))
      return fail();
  }

  // 26. The import library takes the symbols as written.
  // Writing closes (and frees) the import library: its name is kept for the message.
  if (info->import_library != nullptr) {
    const std::string implib_name = info->import_library->filename;
    if (!elf_output_implib(output, info)) {
      _olib_error_handler("%s: failed to generate import library", implib_name.c_str());
      return fail();
    }
  }

  // 27. The kept relocations name their symbols' final indices.
  if (emit_relocs) {
    auto sort_p = elf_hook_as<elf_sort_relocs_p_fn>(bed->sort_relocs_p);
    for (olib_section *o = output->sections; o != nullptr; o = o->next) {
      if ((o->flags & SEC_RELOC) == 0) continue;
      const bool sort = sort_p == nullptr || sort_p(o);
      elf_section_data *esdo = elf_section_data_of(o);
      olib_elf_section_reloc_data *rel = elf_rel_if_any(esdo);
      if ((rel != nullptr && !elf_link_adjust_relocs(output, o, rel, sort, info)) ||
          !elf_link_adjust_relocs(output, o, &esdo->rela, sort, info))
        return fail();
      o->reloc_count = 0;
    }
  }

  // 28. Relative relocations first, then grouped by symbol.
  uint64_t relativecount = 0;
  olib_section *reldyn = nullptr;
  if (dynamic && info->combreloc && dynobj != nullptr) relativecount = elf_link_sort_relocs(output, info, &reldyn);

  // 29. The values of .dynamic.
  if (dynamic && !elf_final_link_fixup_dynamic(output, info, relativecount, reldyn)) return fail();

  // 30. The back end finishes its sections; linker-made contents follow.
  if (dynobj != nullptr) {
    auto finish = elf_hook_as<elf_finish_dynamic_sections_fn>(bed->elf_backend_finish_dynamic_sections);
    if (finish != nullptr && !finish(output, info)) return fail();
    elf_final_link_textrel_report(info);
    for (olib_section *o = dynobj->sections; o != nullptr; o = o->next) {
      if ((o->flags & SEC_HAS_CONTENTS) == 0 || o->size == 0 || (o->flags & SEC_LINKER_CREATED) == 0 ||
          o->output_section == nullptr || olib_is_abs_section(o->output_section) ||
          o == elf_hash_table(info)->stab_info.stabstr)
        continue;
      if (std::strcmp(o->name, ".dynstr") == 0) {
        if (!elf_final_link_write_dynstr(output, info)) return fail();
        continue;
      }
      // Records the .eh_frame editor took in were written through it by
      // the back end, at the size the editor gave them.
      if (o->contents == nullptr || o->info_type == SEC_INFO_TYPE_EH_FRAME) continue;
      if (!olib_set_section_contents(output, o->output_section, o->contents, int64_t(o->output_offset), o->size))
        return fail();
    }
  }

  // 31. The groups a relocatable link keeps.
  if (!info->resolve_section_groups) {
    bool failed = false;
    for (olib_section *o = output->sections; o != nullptr && !failed; o = o->next)
      if ((o->flags & SEC_GROUP) != 0) olib_elf_set_group_contents(output, o, &failed);
    if (failed) return fail();
  }

  // 32. The merged stabs strings.
  if (!_olib_write_stab_strings(output, &elf_hash_table(info)->stab_info)) return fail();

  // The search table of .eh_frame_hdr, from the rows the edited .eh_frame
  // sections left, the back end's linker-made ones included.
  if (!_olib_elf_write_section_eh_frame_hdr(output, info)) return fail();

  if (info->callbacks->emit_ctf != nullptr) info->callbacks->emit_ctf();
  final_link_free(output, &st);

  // 36. The merged attributes.
  if (attr_section != nullptr) {
    auto *buf = static_cast<uint8_t *>(olib_malloc(attr_size));
    if (buf == nullptr) return false;
    olib_elf_set_obj_attr_contents(output, buf, attr_size);
    bool ok = olib_set_section_contents(output, attr_section, buf, 0, attr_size);
    std::free(buf);
    return ok;
  }
  return true;
}
