// Kept relocations of a relocatable link (or of one that keeps them with
// "emit-relocs"): the output REL and RELA sections are sized from the
// inputs' relocation counts, every input section's relocations are swapped
// into them as it is relocated, and once the output symbol table is
// complete the relocations against global symbols get their symbols' final
// indices and the entries are put in offset order.
//
// While the inputs are visited a relocation against a global symbol cannot
// know the symbol's index yet: its slot in the section's array of hash
// entries names the entry, and the adjustment at the end writes the index.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "olib/elf/elf_eh_frame.h"
#include "olib/elf/elf_kept_relocs.h"
#include "olib/elf/elflink_private.h"

using namespace elfc;

// Carries relocation entries from input headers to finished output sections, with all state in the
// output section's reldata. Sizing reads its count as a total, allocates zeroed contents and one
// hash slot per entry; from then on count is the fill position, so it must be back at zero before
// the first entry is written. The two writers append at count and advance it, while the dropping
// of discarded debug entries shrinks input and output headers together. The final adjustment
// patches symbol indices through the slots, sorts, and frees the slots, so it has to run after
// every writer and once symbol indices are known.
bool _olib_elf_link_size_reloc_section(olib *output, olib_elf_section_reloc_data *reldata) {
  elf_internal_shdr *hdr = reldata->hdr;
  if (hdr == nullptr) return true;
  hdr->sh_size = hdr->sh_entsize * uint64_t(reldata->count);
  if (hdr->sh_size != 0) {
    hdr->contents = static_cast<uint8_t *>(olib_zalloc(output, hdr->sh_size));
    if (hdr->contents == nullptr) return false;
  }
  if (reldata->hashes == nullptr && reldata->count != 0) {
    reldata->hashes =
        static_cast<elf_link_hash_entry **>(std::calloc(reldata->count, sizeof(elf_link_hash_entry *)));
    if (reldata->hashes == nullptr) {
      olib_set_error(olib_error_no_memory);
      return false;
    }
  }
  return true;
}

// Appends the relocations of one input section to the output REL or RELA section whose entry size
// equals the input's. Hash slots are not touched here; slot i belongs to output entry i, so
// whoever fills them must follow the same count.
bool _olib_elf_link_output_relocs(olib *output, olib_section *input_section, elf_internal_shdr *input_rel_hdr,
                                  elf_internal_rela *internal_relocs, elf_link_hash_entry **) {
  const elf_backend_data *bed = get_elf_backend_data(output);
  elf_section_data *esdo = elf_section_data_of(input_section->output_section);
  olib_elf_section_reloc_data *reldata;
  void (*swap_out)(olib *, const elf_internal_rela *, unsigned char *);
  if (olib_elf_section_reloc_data *rel = elf_rel_if_any(esdo);
      rel != nullptr && rel->hdr != nullptr && rel->hdr->sh_entsize == input_rel_hdr->sh_entsize) {
    reldata = rel;
    swap_out = bed->s->swap_reloc_out;
  } else if (esdo->rela.hdr != nullptr && esdo->rela.hdr->sh_entsize == input_rel_hdr->sh_entsize) {
    reldata = &esdo->rela;
    swap_out = bed->s->swap_reloca_out;
  } else {
    _olib_error_handler("%pB: relocation size mismatch in %pB section %pA", output, input_section->owner,
                        input_section);
    olib_set_error(olib_error_wrong_format);
    return false;
  }
  const uint64_t entsize = input_rel_hdr->sh_entsize;
  // The number comes from the header and not from the section's reloc_count, so entries dropped
  // earlier, which shrink sh_size, are not written.
  const uint64_t count = entsize != 0 ? input_rel_hdr->sh_size / entsize : 0;
  const uint64_t room = reldata->hdr->sh_size / entsize;
  // The output section was sized from the same headers: more entries than
  // it holds would be a write past its end.
  if (uint64_t(reldata->count) + count > room || (count != 0 && reldata->hdr->contents == nullptr)) {
    OLIB_ASSERT(false);
    olib_set_error(olib_error_bad_value);
    return false;
  }
  uint8_t *erel = reldata->hdr->contents + uint64_t(reldata->count) * entsize;
  // One file entry may stand for several internal ones. With three per entry, file entry 2 is
  // built from internal_relocs + 6.
  const unsigned per_ext = bed->s->relocs_per_file_reloc;
  for (uint64_t i = 0; i < count; ++i, erel += entsize) swap_out(output, internal_relocs + i * per_ext, erel);
  // The next input section continues after these entries, and the slot index moves along with it.
  reldata->count += unsigned(count);
  return true;
}

// Maps an offset in an input section to its offset after the linker's edits. Sections with edited
// unwind or stabs data go to their own editors; others keep the offset unless their contents are
// reversed.
uint64_t _olib_elf_section_offset(olib *output, olib_link_info *info, olib_section *sec, uint64_t offset) {
  switch (sec->info_type) {
    case SEC_INFO_TYPE_EH_FRAME:
      return _olib_elf_eh_frame_section_offset(output, info, sec, offset);
    case SEC_INFO_TYPE_STABS:
      // All ones for an entry the stabs editor removed.
      return _olib_stab_section_offset(sec, elf_section_data_of(sec)->sec_info, offset);
    default:
      if ((sec->flags & SEC_ELF_REVERSED_CONTENTS) != 0) {
        // A reversed section moves each address-sized unit to the mirror
        // position.
        const uint64_t address_size = get_elf_backend_data(sec->owner)->s->arch_size / 8;
        // An offset with less than a full unit behind it has no mirror position, and the unsigned
        // subtraction below would wrap, so it is returned unchanged. Otherwise, with size 32 and
        // 8-byte units, offset 8 becomes 32 - 8 - 8 = 16, and 0 becomes 24.
        if (sec->size < address_size || offset > sec->size - address_size) return offset;
        offset = sec->size - offset - address_size;
      }
      return offset;
  }
}

// Finishes one output relocation section in three steps: symbol indices, back end hook, sort. On
// success the hash slots are freed and nulled; on a false return they stay allocated with reldata.
bool elf_link_adjust_relocs(olib *output, olib_section *osec, olib_elf_section_reloc_data *reldata, bool sort,
                            olib_link_info *info) {
  // Slots may exist even when no entry was written, so they are released on this path too.
  if (reldata->hdr == nullptr || reldata->count == 0) {
    std::free(reldata->hashes);
    reldata->hashes = nullptr;
    return true;
  }
  const elf_backend_data *bed = get_elf_backend_data(output);
  elf_internal_shdr *hdr = reldata->hdr;
  void (*swap_in)(olib *, const unsigned char *, elf_internal_rela *);
  void (*swap_out)(olib *, const elf_internal_rela *, unsigned char *);
  if (hdr->sh_entsize == bed->s->rel_size) {
    swap_in = bed->s->swap_reloc_in;
    swap_out = bed->s->swap_reloc_out;
  } else if (hdr->sh_entsize == bed->s->rela_size) {
    swap_in = bed->s->swap_reloca_in;
    swap_out = bed->s->swap_reloca_out;
  } else {
    _olib_abort("elflink_outrelocs", __LINE__, "elf_link_adjust_relocs");
  }
  const unsigned per_ext = bed->s->relocs_per_file_reloc;
  // The bound matches the irela[3] buffer below, which swap_in fills with per_ext entries.
  if (per_ext > 3) _olib_abort("elflink_outrelocs", __LINE__, "elf_link_adjust_relocs");
  // ELF packs symbol index and type into r_info: 32 and 32 bits in the 64-bit class, 24 and 8 in
  // the 32-bit class. Index 5 with type 2 gives 0x500000002 or 0x502.
  const unsigned shift = bed->s->arch_size == 64 ? 32 : 8;
  const uint64_t type_mask = bed->s->arch_size == 64 ? 0xffffffffu : 0xffu;
  const uint64_t entsize = hdr->sh_entsize;
  // The entries written: deleted ones (debugging sections of a relocatable
  // link) may have shrunk the section below the count it was sized for.
  uint64_t count = std::min<uint64_t>(reldata->count, hdr->sh_size / entsize);
  uint8_t *base = hdr->contents;

  for (uint64_t i = 0; reldata->hashes != nullptr && i < count; ++i) {
    elf_link_hash_entry *h = reldata->hashes[i];
    // An empty slot means the entry already carries the index it is to keep.
    if (h == nullptr) continue;
    // An index still at -2 was asked for but never assigned. Under section garbage collection
    // without kept exports this is reported as a user error, with a hint.
    if (h->indx == -2 && info->gc_sections && !info->gc_keep_exported) {
      _olib_error_handler("%pB:%pA: error: relocation references symbol %s which was removed by garbage collection",
                          output, osec, h->root.root.string);
      _olib_error_handler("%pB:%pA: error: try relinking with --gc-keep-exported enabled", output, osec);
      olib_set_error(olib_error_invalid_operation);
      return false;
    }
    // Any other negative index would turn into a huge symbol number through the uint32_t cast
    // below.
    if (h->indx < 0) {
      OLIB_ASSERT(false);
      olib_set_error(olib_error_bad_value);
      return false;
    }
    elf_internal_rela irela[3];
    swap_in(output, base + i * entsize, irela);
    // Every internal part of the entry receives the same symbol index; only the type bits survive
    // from what was written earlier.
    for (unsigned j = 0; j < per_ext; ++j)
      irela[j].r_info = (uint64_t(uint32_t(h->indx)) << shift) | (irela[j].r_info & type_mask);
    swap_out(output, irela, base + i * entsize);
  }

  // The hook runs after the indices are final and before the sort, so the sort covers whatever it
  // changed.
  if (auto update = elf_hook_as<void (*)(olib_section *, olib_elf_section_reloc_data *)>(
          bed->elf_backend_update_relocs)) {
    // The back end may have added or dropped entries.
    update(osec, reldata);
    count = std::min<uint64_t>(reldata->count, hdr->sh_size / entsize);
  }

  if (sort && count > 1) {
    // Kept relocations come in link order and are mostly sorted already; a
    // stable sort keeps equal offsets in their input order.
    const olib_target *target = output->target;
    // r_offset is the first field of both REL and RELA entries, so the key can be read without
    // swapping in the whole entry.
    auto offset_of = [&](uint64_t i) -> uint64_t {
      const uint8_t *p = base + i * entsize;
      return bed->s->arch_size == 64 ? target->h_get_64(p) : target->h_get_32(p);
    };
    std::vector<uint64_t> offsets(count);
    bool sorted = true;
    for (uint64_t i = 0; i < count; ++i) {
      offsets[i] = offset_of(i);
      if (i != 0 && offsets[i] < offsets[i - 1]) sorted = false;
    }
    if (!sorted) {
      // Sorts positions instead of entries: order[i] is the old place of the entry that ends up at
      // i. Offsets 8, 0, 8 give the order 1, 0, 2.
      std::vector<uint32_t> order(count);
      std::iota(order.begin(), order.end(), 0u);
      std::stable_sort(order.begin(), order.end(),
                       [&](uint32_t a, uint32_t b) { return offsets[a] < offsets[b]; });
      // The entries are read from a copy because writing them back in place would overwrite ones
      // not yet moved.
      std::vector<uint8_t> copy(base, base + count * entsize);
      for (uint64_t i = 0; i < count; ++i) std::memcpy(base + i * entsize, copy.data() + order[i] * entsize, entsize);
    }
  }
  // The slots no longer match the entries.
  std::free(reldata->hashes);
  reldata->hashes = nullptr;
  return true;
}

// Writes a single relocation that a link order asks for, against a section or a named symbol, into
// the next free entry. The addend goes into the section contents, the RELA entry, or both,
// depending on the howto and section type.
bool elf_reloc_link_order(olib *output, olib_link_info *info, olib_section *osec, olib_link_order *link_order) {
  olib_link_order_reloc *req = link_order->u.reloc.p;
  const olib_howto *howto = olib_reloc_type_lookup(output, req->reloc);
  if (howto == nullptr) {
    olib_set_error(olib_error_bad_value);
    return false;
  }
  const elf_backend_data *bed = get_elf_backend_data(output);
  elf_section_data *esdo = elf_section_data_of(osec);
  olib_elf_section_reloc_data *reldata = elf_rel(esdo).hdr != nullptr ? elf_rel_if_any(esdo) : &esdo->rela;
  // There must be a free entry at count, since unlike the bulk writer this one adds exactly one.
  if (reldata->hdr == nullptr || reldata->hdr->contents == nullptr || reldata->hdr->sh_entsize == 0 ||
      uint64_t(reldata->count) >= reldata->hdr->sh_size / reldata->hdr->sh_entsize) {
    OLIB_ASSERT(false);
    olib_set_error(olib_error_bad_value);
    return false;
  }
  elf_link_hash_entry **rel_hash = reldata->hashes != nullptr ? reldata->hashes + reldata->count : nullptr;
  int64_t addend = req->addend;
  uint64_t indx = 0;
  if (link_order->type == olib_section_reloc_link_order) {
    // For a section the symbol index is the section's target_index, and zero would mean no symbol.
    indx = uint64_t(req->u.section->target_index);
    OLIB_ASSERT(indx != 0);
  } else {
    auto *h = reinterpret_cast<elf_link_hash_entry *>(
        olib_wrapped_link_hash_lookup(output, info, req->u.name, false, false, true));
    // A defined symbol is replaced by its output section, so no slot is needed. With vma 0x1000,
    // output_offset 0x40 and addend 4, the new addend is 0x1044.
    if (h != nullptr && (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak)) {
      olib_section *section = h->root.u.def.section;
      indx = uint64_t(section->output_section->target_index);
      // The symbol's place in its output section goes to the addend.
      addend = olib_addend_add(addend, section->output_section->vma + section->output_offset);
    } else if (h != nullptr) {
      // The index is unknown for now: -2 marks the symbol as needing one, the entry is written
      // with index 0, and the slot lets elf_link_adjust_relocs fill in the real one.
      h->indx = -2;
      if (rel_hash != nullptr) *rel_hash = h;
    } else {
      // After the report the work goes on, and the entry is still written, with symbol index 0.
      info->callbacks->unattached_reloc(info, req->u.name, nullptr, nullptr, 0);
    }
  }

  const uint64_t opb = olib_octets_per_byte(output, osec) != 0 ? olib_octets_per_byte(output, osec) : 1;
  // A zero addend leaves the contents alone. The buffer starts zeroed, so the field written holds
  // nothing but the addend.
  if (howto->partial_inplace && addend != 0) {
    const unsigned size = olib_get_reloc_size(howto);
    std::vector<uint8_t> buf(size, 0);
    olib_reloc_status rstat = _olib_relocate_contents(howto, output, uint64_t(addend), buf.data());
    // Overflow is reported through the callback and the bytes are still written; any other failure
    // aborts.
    if (rstat == olib_reloc_overflow) {
      const char *name = link_order->type == olib_section_reloc_link_order ? req->u.section->name : req->u.name;
      info->callbacks->reloc_overflow(info, nullptr, name, howto->name, addend, nullptr, nullptr, 0);
    } else if (rstat != olib_reloc_ok) {
      _olib_abort("elflink_outrelocs", __LINE__, "elf_reloc_link_order");
    }
    // Link order offsets count target bytes, contents are addressed in octets: offset 0x10 at two
    // octets per byte is 0x20.
    if (!olib_set_section_contents(output, osec, buf.data(), int64_t(link_order->offset * opb), size)) return false;
  }

  // Zeroed in full because a back end with several internal parts per file entry also reads the
  // ones not set here.
  elf_internal_rela irel[3] = {};
  // Relocatable output wants a section offset, other output an address: offset 0x10 in a section
  // at 0x401000 becomes 0x401010.
  irel[0].r_offset = link_order->offset + (olib_link_relocatable(info) ? 0 : osec->vma);
  const unsigned shift = bed->s->arch_size == 64 ? 32 : 8;
  irel[0].r_info = (indx << shift) | howto->type;
  uint8_t *erel = reldata->hdr->contents + uint64_t(reldata->count) * reldata->hdr->sh_entsize;
  // REL entries have no addend field, so for them the addend lives only in the contents.
  if (reldata->hdr->sh_type == SHT_REL) {
    bed->s->swap_reloc_out(output, irel, erel);
  } else {
    irel[0].r_addend = addend;
    bed->s->swap_reloca_out(output, irel, erel);
  }
  // Advanced last, as the hash slot and the entry address above both rest on the old count.
  ++reldata->count;
  return true;
}

// Removes one relocation from the internal array and from both headers. A false return changes
// nothing and leaves the caller to neutralise the entry instead.
bool _olib_elf_drop_discarded_debug_reloc(olib_link_info *info, olib_section *input_section, elf_internal_rela *rel,
                                          elf_internal_rela **relend) {
  if (!olib_link_relocatable(info) || (input_section->flags & SEC_DEBUGGING) == 0) return false;
  olib_section *osec = input_section->output_section;
  if (osec == nullptr || osec->format_data == nullptr || input_section->reloc_count == 0) return false;
  // The one relocation section of each: the input's and the output's.
  elf_section_data *esdo = elf_section_data_of(osec);
  elf_section_data *esdi = elf_section_data_of(input_section);
  elf_internal_shdr *out_hdr = elf_rel(esdo).hdr != nullptr ? elf_rel(esdo).hdr : esdo->rela.hdr;
  elf_internal_shdr *in_hdr = elf_rel(esdi).hdr != nullptr ? elf_rel(esdi).hdr : esdi->rela.hdr;
  // The output section keeps at least one entry: with 24-byte entries, a size of 48 may fall to
  // 24, but 24 is refused. The input section may become empty.
  if (out_hdr == nullptr || in_hdr == nullptr || out_hdr->sh_size <= out_hdr->sh_entsize ||
      in_hdr->sh_size < in_hdr->sh_entsize)
    return false;
  // Both sizes fall together: the input's sets how many entries _olib_elf_link_output_relocs
  // writes, the output's how many fit. It must therefore happen before this section's relocations
  // are written out.
  out_hdr->sh_size -= out_hdr->sh_entsize;
  in_hdr->sh_size -= in_hdr->sh_entsize;
  // Closes the gap: with five entries and rel at index 2, the two after it move down.
  std::memmove(rel, rel + 1, size_t(*relend - rel - 1) * sizeof *rel);
  --input_section->reloc_count;
  --*relend;
  return true;
}

// Handles a relocation whose target section was discarded: the field it would patch is cleared,
// then the entry is dropped or zeroed. True means the relocation is dealt with, false that it is
// to be processed as usual.
bool _olib_elf_clear_discarded_reloc(olib_link_info *info, const olib_howto *howto, olib *input,
                                     olib_section *input_section, uint8_t *contents, olib_section *sec,
                                     elf_internal_rela **rel, elf_internal_rela **relend) {
  // A discarded section shows itself by being assigned to the absolute output section without
  // being absolute itself.
  if (sec == nullptr || olib_is_abs_section(sec) || sec->output_section == nullptr ||
      !olib_is_abs_section(sec->output_section) || !discarded_section(sec))
    return false;
  // Comes before the drop, after which *rel would hold the following entry and its r_offset.
  _olib_clear_contents(howto, input, input_section, contents, (*rel)->r_offset);
  if (_olib_elf_drop_discarded_debug_reloc(info, input_section, *rel, relend)) {
    // The next entry has moved into this place, so stepping back lets a loop that increments rel
    // visit it.
    --*rel;
    return true;
  }
  (*rel)->r_info = 0;
  (*rel)->r_addend = 0;
  // The entry stays in the array, so counts and hash slots keep matching, and its r_offset is
  // kept.
  return true;
}
