// The final link's dynamic steps: the section and local symbols of
// .dynsym, the values of the .dynamic entries that sizing added with
// placeholder values (addresses and sizes are only known now), and
// .dynstr, which is written straight from the string table.
#include <cstring>

#include "olib/elf/elflink_private.h"

using namespace elfc;
using namespace elf_dt;

namespace {

// The output address of linker-made section NAME, or false after the
// report the loader needs to see.
bool linker_section_address(olib *output, olib *dynobj, const char *name, uint64_t *addr) {
  // A null dynobj takes the same path as a missing section: s stays null, the error below is
  // reported, and the .dynamic fixup that asked for the address fails.
  olib_section *s = dynobj != nullptr ? olib_get_linker_section(dynobj, name) : nullptr;
  if (s == nullptr || s->output_section == nullptr || olib_is_abs_section(s->output_section)) {
    _olib_error_handler("could not find section %s", name);
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  // A note here is a failure, although the message calls itself a warning: the false return stops
  // the fixup of .dynamic and no address is stored.
  if (elf_section_data_of(s->output_section)->this_hdr.sh_type == SHT_NOTE) {
    _olib_error_handler("warning: section '%s' is being made into a note", name);
    olib_set_error(olib_error_nonrepresentable_section);
    return false;
  }
  (void)output;
  *addr = s->output_section->vma + s->output_offset;
  return true;
}

// Searches the output rather than the dynamic object, since these tags describe the whole merged
// array and not one linker-made piece. On null the message and error are already set, so callers
// just return false.
olib_section *output_array(olib *output, const char *name) {
  olib_section *o = olib_get_section_by_name(output, name);
  if (o == nullptr) {
    _olib_error_handler("could not find section %s", name);
    olib_set_error(olib_error_invalid_operation);
  }
  return o;
}

// The address tag and the size tag of an array share one name. The default case stands for the two
// DT_FINI_ARRAY tags but would accept any other tag as well, so pass only the six array tags.
const char *array_name(uint64_t tag) {
  switch (tag) {
    case DT_PREINIT_ARRAY:
    case DT_PREINIT_ARRAYSZ:
      return ".preinit_array";
    case DT_INIT_ARRAY:
    case DT_INIT_ARRAYSZ:
      return ".init_array";
    default:
      return ".fini_array";
  }
}

}  // namespace

// Fills slots of the in-memory .dynsym contents and writes nothing to the file itself. Having no
// usable .dynsym counts as success, because a static link has nothing to do here.
bool elf_final_link_output_dynsyms(elf_final_link_state *st) {
  olib_link_info *info = st->info;
  olib *output = st->output_obj;
  elf_link_hash_table *htab = elf_hash_table(info);
  olib_section *dynsym = htab->dynsym;
  if (dynsym == nullptr || dynsym->output_section == nullptr || olib_is_abs_section(dynsym->output_section) ||
      dynsym->contents == nullptr)
    return true;
  const elf_backend_data *bed = get_elf_backend_data(output);
  const uint64_t symsize = bed->s->sym_size;
  const uint64_t count = dynsym->size / symsize;
  // For a symbol table, sh_info is the index of the first non-local symbol. The count leaves out
  // the null symbol in slot 0, hence the extra one: three locals fill slots 1 to 3 and sh_info
  // becomes 4.
  elf_section_data_of(dynsym->output_section)->this_hdr.sh_info = unsigned(htab->local_dynsymcount + 1);
  auto put = [&](uint64_t idx, const elf_internal_sym &sym) {
    // Slot 0 belongs to the null symbol, and an index of count or more would write past the
    // contents. With 24-byte symbols and a 96-byte section, count is 4 and indexes 1 to 3 are
    // accepted.
    if (idx == 0 || idx >= count) {
      OLIB_ASSERT(false);
      return false;
    }
    if (!elf_check_dynsym(output, &sym)) return false;
    bed->s->swap_symbol_out(output, &sym, dynsym->contents + idx * symsize, nullptr);
    return true;
  };
  if (olib_link_pic(info) || htab->is_relocatable_executable) {
    for (olib_section *o = output->sections; o != nullptr; o = o->next) {
      const int dynindx = elf_section_data_of(o)->dynindx;
      // Zero or a negative index means the section was given no dynamic symbol.
      if (dynindx <= 0) continue;
      elf_internal_sym sym{};
      sym.st_info = st_info(STB_LOCAL, STT_SECTION);
      sym.st_shndx = unsigned(elf_section_data_of(o)->this_idx);
      OLIB_ASSERT(sym.st_shndx > 0);
      sym.st_value = o->vma;
      if (!put(uint64_t(dynindx), sym)) return false;
    }
  }
  for (elf_link_local_dynamic_entry *e = htab->dynlocal; e != nullptr; e = e->next) {
    elf_internal_sym sym = e->isym;
    // The low two bits of st_other hold the visibility; clearing them leaves STV_DEFAULT and keeps
    // the other bits.
    sym.st_other &= uint8_t(~3u);
    // The copied symbol still has its input section index and an offset within that section. Both
    // are translated to the output: vma 0x2000, output offset 0x40 and value 8 give 0x2048.
    // Without an output section the input index and value are kept.
    olib_section *s = olib_section_from_elf_index(e->input_object, e->isym.st_shndx);
    if (s != nullptr && s->output_section != nullptr) {
      sym.st_shndx = _olib_elf_section_from_olib_section(output, s->output_section);
      sym.st_value = s->output_section->vma + s->output_offset + e->isym.st_value;
    }
    if (!put(uint64_t(e->dynindx), sym)) return false;
  }
  return true;
}

// Rewrites .dynamic in place, one entry at a time. Inside the switch, break leads to the
// swap_dyn_out at the bottom, while continue skips it and leaves the entry as it was. Output
// addresses, sizes and section headers must be final before this runs.
bool elf_final_link_fixup_dynamic(olib *output, olib_link_info *info, uint64_t relativecount,
                                  olib_section *reldyn) {
  elf_link_hash_table *htab = elf_hash_table(info);
  olib *dynobj = htab->dynobj;
  olib_section *sdyn = dynobj != nullptr ? olib_get_linker_section(dynobj, ".dynamic") : nullptr;
  OLIB_ASSERT(sdyn != nullptr);
  if (sdyn == nullptr) return false;
  const elf_backend_data *bed = get_elf_backend_data(dynobj);
  const uint64_t entsize = bed->s->dyn_size;
  bool relcount_done = false;
  for (uint64_t off = 0; sdyn->contents != nullptr && off + entsize <= sdyn->size; off += entsize) {
    elf_internal_dyn dyn;
    bed->s->swap_dyn_in(dynobj, sdyn->contents + off, &dyn);
    switch (dyn.d_tag) {
      case DT_NULL: {
        // The first DT_NULL can be turned into the relative relocation count, but only if another
        // entry fits after it, so that a terminator remains. With 16-byte entries and a size of
        // 0x100, the entry at 0xe0 may be used and the one at 0xf0 may not. The walk goes on past
        // DT_NULL, so relcount_done prevents a second count.
        if (relativecount == 0 || relcount_done || off + 2 * entsize > sdyn->size || reldyn == nullptr) continue;
        unsigned type = elf_section_data_of(reldyn)->this_hdr.sh_type;
        if (type == SHT_RELA)
          dyn.d_tag = DT_RELACOUNT;
        else if (type == SHT_REL)
          dyn.d_tag = DT_RELCOUNT;
        else
          continue;
        dyn.d_un = relativecount;
        relcount_done = true;
        break;
      }
      case DT_INIT:
      case DT_FINI: {
        const char *name = dyn.d_tag == DT_INIT ? info->init_function : info->fini_function;
        if (name == nullptr) continue;
        elf_link_hash_entry *h = elf_link_hash_lookup(htab, name, false, false, true);
        if (h == nullptr) continue;
        h = elf_follow_link(h);
        // An undefined init or fini function is no error; the entry keeps the value it already
        // had.
        if (h->root.type != olib_link_hash_defined && h->root.type != olib_link_hash_defweak) continue;
        olib_section *o = h->root.u.def.section->output_section;
        dyn.d_un = o == nullptr ? 0 : h->root.u.def.value + h->root.u.def.section->output_offset + o->vma;
        break;
      }
      case DT_PREINIT_ARRAYSZ:
      case DT_INIT_ARRAYSZ:
      case DT_FINI_ARRAYSZ: {
        olib_section *o = output_array(output, array_name(dyn.d_tag));
        if (o == nullptr) return false;
        // Only a warning: the entry is still written, with size zero.
        if (o->size == 0) _olib_error_handler("warning: %s section has zero size", array_name(dyn.d_tag));
        dyn.d_un = o->size;
        break;
      }
      case DT_PREINIT_ARRAY:
      case DT_INIT_ARRAY:
      case DT_FINI_ARRAY: {
        olib_section *o = output_array(output, array_name(dyn.d_tag));
        if (o == nullptr) return false;
        dyn.d_un = o->vma;
        break;
      }
      case DT_HASH:
      case DT_GNU_HASH:
      case DT_STRTAB:
      case DT_SYMTAB:
      case DT_VERDEF:
      case DT_VERNEED:
      case DT_VERSYM: {
        const char *name = dyn.d_tag == DT_HASH       ? ".hash"
                           : dyn.d_tag == DT_GNU_HASH ? ".gnu.hash"
                           : dyn.d_tag == DT_STRTAB   ? ".dynstr"
                           : dyn.d_tag == DT_SYMTAB   ? ".dynsym"
                           : dyn.d_tag == DT_VERDEF   ? ".gnu.version_d"
                           : dyn.d_tag == DT_VERNEED  ? ".gnu.version_r"
                                                      : ".gnu.version";
        if (!linker_section_address(output, dynobj, name, &dyn.d_un)) return false;
        break;
      }
      case DT_REL:
      case DT_RELSZ:
      case DT_RELA:
      case DT_RELASZ: {
        const unsigned type = (dyn.d_tag == DT_REL || dyn.d_tag == DT_RELSZ) ? SHT_REL : SHT_RELA;
        uint64_t size = 0, addr = 0;
        // Header 0 is the null section header. Sizes of all allocated sections of this type are
        // summed and the lowest address is kept: 0x60 bytes at 0x500 and 0x30 at 0x560 give size
        // 0x90 and address 0x500.
        for (unsigned i = 1; i < elf_numsections(output); ++i) {
          elf_internal_shdr *hdr = elf_elfsections(output)[i];
          if (hdr->sh_type != type || (hdr->sh_flags & SHF_ALLOC) == 0) continue;
          size += hdr->sh_size;
          if (addr == 0 || hdr->sh_addr < addr) addr = hdr->sh_addr;
        }
        olib_section *relplt = htab->srelplt;
        if (bed_flag(bed, elf_bed_flag::dtrel_excludes_plt) && relplt != nullptr && relplt->output_section != nullptr &&
            !olib_is_abs_section(relplt->output_section)) {
          const uint64_t pltsize = relplt->size;
          const uint64_t pltaddr = relplt->output_section->vma + relplt->output_offset;
          // Clamped because the subtraction is unsigned and would wrap. The address only moves
          // when the PLT relocations come first; otherwise the lowest address already belongs to
          // the remaining ones.
          size = size >= pltsize ? size - pltsize : 0;
          if (size == 0)
            addr = 0;
          else if (addr == pltaddr)
            addr += pltsize;
        }
        dyn.d_un = (dyn.d_tag == DT_RELSZ || dyn.d_tag == DT_RELASZ) ? size : addr;
        break;
      }
      default:
        continue;
    }
    bed->s->swap_dyn_out(dynobj, &dyn, sdyn->contents + off);
  }
  return true;
}

bool elf_final_link_write_dynstr(olib *output, olib_link_info *info) {
  elf_link_hash_table *htab = elf_hash_table(info);
  olib_section *s = htab->dynobj != nullptr ? olib_get_linker_section(htab->dynobj, ".dynstr") : nullptr;
  if (s == nullptr || htab->dynstr == nullptr || s->output_section == nullptr ||
      olib_is_abs_section(s->output_section) || s->size == 0)
    return true;
  const uint64_t off = elf_section_data_of(s->output_section)->this_hdr.sh_offset + s->output_offset;
  return olib_seek(output, int64_t(off), SEEK_SET) == 0 && _olib_elf_strtab_emit(output, htab->dynstr);
}

// Looks for DT_TEXTREL in the in-memory .dynamic and stops at the first one, so each message
// appears at most once.
void elf_final_link_textrel_report(olib_link_info *info) {
  elf_link_hash_table *htab = elf_hash_table(info);
  if (info->textrel_check == textrel_check_none && !htab->ifunc_resolvers) return;
  olib_section *sdyn = htab->dynobj != nullptr ? olib_get_linker_section(htab->dynobj, ".dynamic") : nullptr;
  if (sdyn == nullptr || sdyn->contents == nullptr) return;
  const elf_backend_data *bed = get_elf_backend_data(htab->dynobj);
  const uint64_t entsize = bed->s->dyn_size;
  for (uint64_t off = 0; off + entsize <= sdyn->size; off += entsize) {
    elf_internal_dyn dyn;
    bed->s->swap_dyn_in(htab->dynobj, sdyn->contents + off, &dyn);
    if (dyn.d_tag != DT_TEXTREL) continue;
    // A resolver run while the text is writable, before the relocations
    // of the text are done, may read what is not yet relocated.
    if (htab->ifunc_resolvers)
      info->callbacks->einfo(
          "%P: warning: GNU indirect functions with DT_TEXTREL may result in a segfault at runtime; "
          "recompile with %s\n",
          olib_link_dll(info) ? "-fPIC" : "-fPIE");
    // Tested only after the resolver warning, which is therefore given even when the text
    // relocation check is off.
    if (info->textrel_check == textrel_check_none) return;
    if (info->textrel_check == textrel_check_error)
      info->callbacks->einfo("%P%X: read-only segment has dynamic relocations\n");
    else if (olib_link_dll(info))
      info->callbacks->einfo("%P: warning: creating DT_TEXTREL in a shared object\n");
    else
      info->callbacks->einfo("%P: warning: creating DT_TEXTREL in a PIE\n");
    return;
  }
}
