// Cortex-A53 errata 835769 and 843419: the scans that find the instruction
// sequences the errata concern, and their repair when each input section is
// written.
//
// 835769: a 64-bit multiply-accumulate directly after a load or store; the
// multiply-accumulate moves into a veneer that branches back.  843419: an
// ADRP in one of the last two slots of a 4 KiB page, a load or store, then a
// load or store with an unsigned offset based on the ADRP's register; the
// ADRP becomes an ADR when the page is within 1 MiB, else the last load or
// store moves into a veneer.  Only instructions count: the mapping symbols
// ("$x", "$d") of each section tell code from data.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "olib/aarch64/elfnn_aarch64_stubs.h"
#include "olib/archures.h"
#include "olib/elf/elf_common.h"
#include "olib/elf/elf_olib.h"
#include "support/objalloc.h"

using namespace elfc;

namespace {

struct section_map_entry {
  uint64_t vma;
  char type;
};

// The mapping-symbol state of SEC. With CREATE the states of all of its
// object's sections are made when there are none yet. Null for a section of
// another back end or one made after its object's states (it has no
// mapping symbols recorded), and when memory runs out.
elf_aarch64_section_map *map_of(const olib_section *sec, bool create) {
  olib *owner = sec->owner;
  if (owner == nullptr || owner->target->new_section_hook != elf64_aarch64_new_section_hook ||
      owner->private_data == nullptr)
    return nullptr;
  auto *t = static_cast<elf_aarch64_obj_data *>(owner->private_data);
  if (t->section_maps == nullptr) {
    if (!create || owner->section_count == 0) return nullptr;
    t->section_maps = static_cast<elf_aarch64_section_map *>(
        olib_zalloc(owner, uint64_t(owner->section_count) * sizeof(elf_aarch64_section_map)));
    if (t->section_maps == nullptr) return nullptr;
    t->section_map_count = owner->section_count;
  }
  return sec->index < t->section_map_count ? &t->section_maps[sec->index] : nullptr;
}

void add_map_entry(olib *obj, olib_section *sec, char type, uint64_t vma) {
  elf_aarch64_section_map *d = map_of(sec, true);
  if (d == nullptr) return;
  auto *map = static_cast<section_map_entry *>(d->map);
  if (map == nullptr) {
    map = static_cast<section_map_entry *>(olib_alloc(obj, sizeof(section_map_entry)));
    if (map == nullptr) return;
    d->map = map;
    d->mapsize = 1;
    d->mapcount = 0;
  } else if (d->mapcount == d->mapsize) {
    auto *grown = static_cast<section_map_entry *>(olib_alloc(obj, sizeof(section_map_entry) * 2 * uint64_t(d->mapsize)));
    if (grown == nullptr) {
      d->map = nullptr;
      d->mapcount = d->mapsize = 0;
      return;
    }
    std::memcpy(grown, map, sizeof(section_map_entry) * d->mapcount);
    d->map = map = grown;
    d->mapsize *= 2;
  }
  map[d->mapcount++] = {vma, type};
}

// Gives each section of FOUND that has no map yet one of exactly the size its
// entries take, all carved from one block of the object's memory. Grown one
// entry at a time, the maps of an object of fifty code sections took a fresh
// default chunk of the pool, mostly left empty for the whole link.
template <typename Found>
void reserve_maps(olib *obj, const std::vector<Found> &found) {
  uint64_t total = 0;
  for (const Found &f : found)
    if (elf_aarch64_section_map *d = map_of(f.sec, true); d != nullptr && d->map == nullptr) {
      d->mapsize++;
      total++;
    }
  if (total == 0) return;
  const uint64_t bytes = total * sizeof(section_map_entry);
  objalloc *pool = obj->pool;
  auto *block = static_cast<section_map_entry *>(bytes <= pool->current_space ? objalloc_alloc(pool, bytes)
                                                                               : objalloc_alloc_apart(pool, bytes));
  for (const Found &f : found)
    if (elf_aarch64_section_map *d = map_of(f.sec, false); d != nullptr && d->map == nullptr && d->mapsize != 0) {
      if (block != nullptr) {
        d->map = block;
        block += d->mapsize;
      } else {
        d->mapsize = 0;  // grown one entry at a time instead
      }
      d->mapcount = 0;
    }
}

bool compare_mapping(const section_map_entry &a, const section_map_entry &b) {
  if (a.vma != b.vma) return a.vma < b.vma;
  return a.type < b.type;  // 'd' before 'x'
}

// The code spans of a scanned section: [start, end) of each "$x" run.
struct code_span {
  uint64_t start, end;
};

bool scanned_section(const olib_section *sec) {
  if (olib_is_elf(sec->owner) == false) return false;
  const elf_internal_shdr &hdr = elf_section_data_of(sec)->this_hdr;
  return hdr.sh_type == SHT_PROGBITS && (hdr.sh_flags & SHF_EXECINSTR) != 0 && (sec->flags & SEC_EXCLUDE) == 0 &&
         sec->info_type != SEC_INFO_TYPE_JUST_SYMS && sec->output_section != nullptr &&
         !olib_is_abs_section(sec->output_section);
}

std::vector<code_span> code_spans(olib_section *sec) {
  std::vector<code_span> spans;
  const elf_aarch64_section_map *d = map_of(sec, false);
  if (d == nullptr || d->map == nullptr || d->mapcount == 0) return spans;
  auto *map = static_cast<section_map_entry *>(d->map);
  std::sort(map, map + d->mapcount, compare_mapping);
  for (unsigned k = 0; k < d->mapcount; ++k) {
    if (map[k].type != 'x') continue;
    const uint64_t end = k + 1 < d->mapcount ? map[k + 1].vma : map[0].vma + sec->size;
    spans.push_back({map[k].vma, std::min(end, sec->size)});
  }
  return spans;
}

// The section's contents: cached ones, else a copy read for the scan.
struct section_contents {
  const uint8_t *data = nullptr;
  std::vector<uint8_t> copy;
  bool read(olib *obj, olib_section *sec) {
    if (sec->contents != nullptr) {
      data = sec->contents;
      return true;
    }
    copy.resize(sec->size);
    if (!olib_get_section_contents(obj, sec, copy.data(), 0, sec->size)) return false;
    data = copy.data();
    return true;
  }
  uint32_t word(uint64_t at) const { return uint32_t(olib_getl32(data + at)); }
};

bool erratum_835769_p(uint32_t insn1, uint32_t insn2) {
  if ((insn2 & 0xff000000) != 0x9b000000) return false;
  const unsigned op31 = (insn2 >> 21) & 7, ra = (insn2 >> 10) & 0x1f;
  if ((op31 != 0 && op31 != 1 && op31 != 5) || ra == 31) return false;
  unsigned rt, rt2;
  bool pair, load;
  if (!aarch64_mem_op_p(insn1, &rt, &rt2, &pair, &load)) return false;
  if ((insn1 & (1u << 26)) != 0) return true;
  const unsigned rn = (insn2 >> 5) & 0x1f, rm = (insn2 >> 16) & 0x1f;
  if (load && (rt == rn || rt == rm || rt == ra || (pair && (rt2 == rn || rt2 == rm || rt2 == ra)))) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Mapping symbols.

namespace {

// False when a local symbol's name cannot be read (the reader has said
// why): the input is broken and the link must not succeed. Without RECORD
// the names are read and checked alike but no map is made.
bool read_mapping_symbols(olib *obj, bool record) {
  if (!olib_is_elf(obj) || get_elf_backend_data(obj)->elf_machine_code != EM_AARCH64 ||
      (obj->flags & OLIB_DYNAMIC) != 0)
    return true;
  elf_internal_shdr *symtab_hdr = &elf_tdata(obj)->symtab_hdr;
  const uint64_t nlocals = symtab_hdr->sh_info;
  if (nlocals == 0) return true;
  // Only the local symbols are read (their names were read with the
  // symbols, when the input was loaded).
  const uint64_t sym_size = get_elf_backend_data(obj)->s->sym_size;
  olib_reads_expected reads(obj, symtab_hdr->sh_offset, nlocals <= UINT64_MAX / sym_size ? nlocals * sym_size : 0);
  elf_internal_sym *syms = olib_elf_get_elf_syms(obj, symtab_hdr, nlocals, 0, nullptr, nullptr, nullptr);
  if (syms == nullptr) return true;
  struct found_entry {
    olib_section *sec;
    uint64_t vma;
    char type;
  };
  std::vector<found_entry> found;
  for (uint64_t i = 0; i < nlocals; ++i) {
    const elf_internal_sym &sym = syms[i];
    if ((sym.st_info >> 4) != STB_LOCAL) continue;
    olib_section *sec = olib_section_from_elf_index(obj, sym.st_shndx);
    if (sec == nullptr) continue;
    const char *name = olib_elf_string_from_elf_section(obj, symtab_hdr->sh_link, unsigned(sym.st_name));
    if (name == nullptr) {
      std::free(syms);
      return false;
    }
    if (record && olib_is_aarch64_special_symbol_name(name, OLIB_SPECIAL_SYM_TYPE_MAP))
      found.push_back({sec, sym.st_value, name[1]});
  }
  std::free(syms);
  reserve_maps(obj, found);
  for (const found_entry &f : found) add_map_entry(obj, f.sec, f.type, f.vma);
  return true;
}

}  // namespace

bool olib_elf64_aarch64_init_maps(olib *obj) { return read_mapping_symbols(obj, true); }

bool olib_elf64_aarch64_check_map_names(olib *obj) { return read_mapping_symbols(obj, false); }

void elf64_aarch64_backend_symbol_processing(olib *obj, olib_symbol *sym) {
  if ((obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)) != 0 || sym->section == nullptr ||
      olib_is_abs_section(sym->section))
    return;
  const char *n = sym->name;
  if (n != nullptr && n[0] == '$' && (n[1] == 'd' || n[1] == 'x') && (n[2] == '\0' || n[2] == '.'))
    sym->flags |= SYM_KEEP;
}

// ---------------------------------------------------------------------------
// Classification.

bool aarch64_mem_op_p(uint32_t insn, unsigned *rt, unsigned *rt2, bool *pair, bool *load) {
  *pair = false;
  *load = false;
  if ((insn & 0x0a000000) != 0x08000000) return false;
  const unsigned r_t = insn & 0x1f, r_t2 = (insn >> 10) & 0x1f;
  const bool l = (insn >> 22) & 1;
  if ((insn & 0x3f000000) == 0x08000000) {
    *rt = *rt2 = r_t;
    if ((insn >> 21) & 1) {
      *pair = true;
      *rt2 = r_t2;
    }
    *load = l;
    return true;
  }
  if ((insn & 0x3a000000) == 0x28000000) {
    *pair = true;
    *rt = r_t;
    *rt2 = r_t2;
    *load = l;
    return true;
  }
  if ((insn & 0x3b000000) == 0x18000000 || (insn & 0x3b200000) == 0x38000000 ||
      (insn & 0x3b200c00) == 0x38200800 || (insn & 0x3b000000) == 0x39000000) {
    *rt = *rt2 = r_t;
    const unsigned v = ((insn >> 22) & 3) + 4 * ((insn >> 26) & 1);
    *load = v == 1 || v == 2 || v == 3 || v == 5 || v == 7;
    return true;
  }
  if ((insn & 0xbfbf0000) == 0x0c000000 || (insn & 0xbfa00000) == 0x0c800000) {
    *rt = r_t;
    *load = l;
    switch ((insn >> 12) & 0xf) {
      case 0: case 2: *rt2 = r_t + 3; break;
      case 4: case 6: *rt2 = r_t + 2; break;
      case 7: *rt2 = r_t; break;
      case 8: case 10: *rt2 = r_t + 1; break;
      default: return false;
    }
    return true;
  }
  if ((insn & 0xbf9f0000) == 0x0d000000 || (insn & 0xbf800000) == 0x0d800000) {
    *rt = r_t;
    *load = l;
    const unsigned r = (insn >> 21) & 1;
    *rt2 = ((insn >> 13) & 1) == 0 ? r_t + r : r_t + r + 2;
    return true;
  }
  return false;
}

bool _olib_aarch64_erratum_843419_sequence_p(uint32_t insn1, uint32_t insn2, uint32_t insn3) {
  unsigned rt, rt2;
  bool pair, load;
  if (!aarch64_mem_op_p(insn2, &rt, &rt2, &pair, &load) || (pair && load)) return false;
  return (insn3 & 0x3b000000) == 0x39000000 && ((insn3 >> 5) & 0x1f) == (insn1 & 0x1f);
}

// ---------------------------------------------------------------------------
// Scans.

bool aarch64_erratum_835769_scan(olib *input, olib_link_info *info, unsigned *num_fixes) {
  elf_aarch64_link_hash_table *htab = elf_aarch64_hash_table(info);
  for (olib_section *sec = input->sections; sec != nullptr; sec = sec->next) {
    if (!scanned_section(sec)) continue;
    const std::vector<code_span> spans = code_spans(sec);
    if (spans.empty()) continue;
    section_contents contents;
    if (!contents.read(input, sec)) return false;
    for (const code_span &span : spans) {
      for (uint64_t i = span.start; i + 8 <= span.end; i += 4) {
        if (!erratum_835769_p(contents.word(i), contents.word(i + 4))) continue;
        const std::string key = "__erratum_835769_veneer_" + std::to_string(*num_fixes);
        elf_aarch64_stub_hash_entry *stub = _olib_aarch64_add_stub_entry_in_group(key.c_str(), sec, htab);
        if (stub == nullptr) return false;
        stub->stub_type = aarch64_stub_erratum_835769_veneer;
        stub->target_section = sec;
        stub->target_value = i + 4;
        stub->veneered_insn = contents.word(i + 4);
        stub->output_name = stub->root.string;
        ++*num_fixes;
      }
    }
  }
  return true;
}

namespace {

// The name of the 843419 record of the load or store at `moved` of `sec`.
// The key is as long as its contents need.
std::string erratum_843419_key(const olib *input, const olib_section *sec, uint64_t moved) {
  char head[32];
  std::snprintf(head, sizeof head, "e843419@%04x_%08x_", unsigned(input->id), sec->id);
  char tail[24];
  std::snprintf(tail, sizeof tail, "%" PRIx64, moved);
  return std::string(head) + tail;
}

}  // namespace

bool _olib_aarch64_erratum_843419_clear_stub(olib_hash_entry *entry, void *arg) {
  auto *stub = reinterpret_cast<elf_aarch64_stub_hash_entry *>(entry);
  const auto *clear = static_cast<const erratum_843419_clear_arg *>(arg);
  if (stub->stub_type != aarch64_stub_erratum_843419_veneer || stub->target_section != clear->sec ||
      stub->adrp_offset != clear->adrp_offset)
    return true;
  stub->stub_type = aarch64_stub_none;
  return false;
}

void elf64_aarch64_cancel_843419_veneer(olib_link_info *info, olib *input, olib_section *sec, uint64_t adrp_offset) {
  elf_aarch64_link_hash_table *htab = elf_aarch64_hash_table(info);
  if ((htab->fix_erratum_843419 & 4) == 0) return;
  // The record is filed under the offset of the load or store it moves,
  // which the scan takes from the second or third instruction after the
  // ADRP: two lookups find it without walking the whole stub table.
  erratum_843419_clear_arg arg{sec, adrp_offset};
  for (uint64_t moved : {adrp_offset + 8, adrp_offset + 12})
    if (olib_hash_entry *e =
            olib_hash_lookup(&htab->stub_hash_table, erratum_843419_key(input, sec, moved).c_str(), false, false))
      if (!_olib_aarch64_erratum_843419_clear_stub(e, &arg)) return;
}

bool aarch64_erratum_843419_scan(olib *input, olib_section *sec, olib_link_info *info) {
  if (!scanned_section(sec)) return true;
  elf_aarch64_link_hash_table *htab = elf_aarch64_hash_table(info);
  const std::vector<code_span> spans = code_spans(sec);
  if (spans.empty()) return true;
  section_contents contents;
  if (!contents.read(input, sec)) return false;
  const uint64_t base = sec->output_section->vma + sec->output_offset;
  for (const code_span &span : spans) {
    for (uint64_t i = span.start; i + 8 < span.end; i += 4) {
      const uint32_t insn1 = contents.word(i);
      if ((insn1 & 0x9f000000) != 0x90000000 || i + 12 > span.end) continue;
      const uint64_t page_offset = (base + i) & 0xfff;
      if (page_offset != 0xff8 && page_offset != 0xffc) continue;
      const uint32_t insn2 = contents.word(i + 4);
      uint64_t moved;
      if (_olib_aarch64_erratum_843419_sequence_p(insn1, insn2, contents.word(i + 8)))
        moved = i + 8;
      else if (i + 16 <= span.end && _olib_aarch64_erratum_843419_sequence_p(insn1, insn2, contents.word(i + 12)))
        moved = i + 12;
      else
        continue;
      const std::string key = erratum_843419_key(input, sec, moved);
      if (olib_hash_lookup(&htab->stub_hash_table, key.c_str(), false, false) != nullptr) continue;
      olib_section *stub_sec = nullptr;
      if ((htab->fix_erratum_843419 & 4) != 0) {
        if (!elf_aarch64_groupable(htab, sec)) return false;
        stub_sec = _olib_aarch64_get_stub_for_link_section(sec, htab);
        if (stub_sec == nullptr) return false;
      }
      auto *stub = reinterpret_cast<elf_aarch64_stub_hash_entry *>(
          olib_hash_lookup(&htab->stub_hash_table, key.c_str(), true, true));
      if (stub == nullptr) {
        _olib_error_handler("cannot create stub entry %s", key.c_str());
        return false;
      }
      stub->stub_sec = stub_sec;
      stub->stub_offset = 0;
      stub->id_sec = sec;
      stub->target_section = sec;
      stub->stub_type = aarch64_stub_erratum_843419_veneer;
      stub->target_value = moved;
      stub->adrp_offset = i;
      stub->veneered_insn = contents.word(moved);
      stub->output_name = stub->root.string;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Repairs at writing.

namespace {

using erratum_site_map = std::unordered_map<const olib_section *, std::vector<olib_hash_entry *>>;

struct write_arg {
  olib_link_info *info;
  olib_section *sec;
  uint8_t *contents;
};

uint64_t veneer_address(const elf_aarch64_stub_hash_entry *stub) {
  return stub->stub_sec->output_section->vma + stub->stub_sec->output_offset + stub->stub_offset;
}

uint32_t branch_word(int64_t distance) { return 0x14000000 | (uint32_t(uint64_t(distance) >> 2) & 0x3ffffff); }

bool branch_to_835769_stub(olib_hash_entry *e, void *p) {
  auto *stub = reinterpret_cast<elf_aarch64_stub_hash_entry *>(e);
  auto *arg = static_cast<write_arg *>(p);
  if (stub->stub_type != aarch64_stub_erratum_835769_veneer || stub->target_section != arg->sec) return true;
  if (stub->stub_sec == nullptr || stub->stub_sec->output_section == nullptr) return true;
  if (stub->target_value + 4 > arg->sec->size) return true;
  const uint64_t veneer = veneer_address(stub);
  const uint64_t insn = arg->sec->output_section->vma + arg->sec->output_offset + stub->target_value;
  const int64_t distance = int64_t(veneer - insn);
  if (distance > 0x7fffffc || distance < -0x8000000)
    _olib_error_handler("%pB: error: erratum 835769 stub out of range (input file too large)", stub->target_section->owner);
  olib_putl32(branch_word(distance), arg->contents + stub->target_value);
  return true;
}

bool branch_to_843419_stub(olib_hash_entry *e, void *p) {
  auto *stub = reinterpret_cast<elf_aarch64_stub_hash_entry *>(e);
  auto *arg = static_cast<write_arg *>(p);
  if (stub->stub_type != aarch64_stub_erratum_843419_veneer || stub->target_section != arg->sec) return true;
  elf_aarch64_link_hash_table *htab = elf_aarch64_hash_table(arg->info);
  const bool adrp_veneers = (htab->fix_erratum_843419 & 4) != 0, adr_rewrite = (htab->fix_erratum_843419 & 2) != 0;
  if (!((adrp_veneers && stub->stub_sec != nullptr) || adr_rewrite))
    olib_assert(__FILE__, __LINE__);
  if (stub->target_value + 4 > arg->sec->size || stub->adrp_offset + 4 > arg->sec->size) return true;
  if (stub->stub_sec != nullptr && stub->stub_sec->contents != nullptr &&
      stub->stub_offset + 8 <= stub->stub_sec->size)
    std::memcpy(stub->stub_sec->contents + stub->stub_offset, arg->contents + stub->target_value, 4);

  const uint32_t insn = uint32_t(olib_getl32(arg->contents + stub->adrp_offset));
  if ((insn & 0x9f000000) != 0x90000000) return true;
  const uint64_t place = arg->sec->output_section->vma + arg->sec->output_offset + stub->adrp_offset;
  const int64_t imm = int64_t(_olib_aarch64_sign_extend(uint64_t(_olib_aarch64_decode_adrp_imm(insn)) << 12, 33)) -
                      int64_t(place & 0xfff);
  if (adr_rewrite && imm >= -0x100000 && imm <= 0xfffff) {
    const uint32_t adr = _olib_aarch64_reencode_adr_imm(0x10000000 | (insn & 0x1f), uint32_t(imm) & 0x1fffff);
    olib_putl32(adr, arg->contents + stub->adrp_offset);
    stub->stub_type = aarch64_stub_none;
  } else if (adrp_veneers && stub->stub_sec != nullptr) {
    const uint64_t veneer = veneer_address(stub);
    const uint64_t at = arg->sec->output_section->vma + arg->sec->output_offset + stub->target_value;
    const int64_t distance = int64_t(veneer - at);
    if (distance > 0x7fffffc || distance < -0x8000000)
      _olib_error_handler("%pB: error: erratum 843419 stub out of range (input file too large)", arg->sec->owner);
    olib_putl32(branch_word(distance), arg->contents + stub->target_value);
  } else if (!adrp_veneers) {
    _olib_error_handler(
        "%pB: error: erratum 843419 immediate 0x%lx out of range for ADR (input file too large) and "
        "--fix-cortex-a53-843419=adr used.  Run the linker with --fix-cortex-a53-843419=full instead",
        arg->sec->owner, (unsigned long)imm);
    olib_set_error(olib_error_bad_value);
    olib_assert(__FILE__, __LINE__);
  }
  return true;
}

}  // namespace

bool elf64_aarch64_write_section(olib *, olib_link_info *info, olib_section *sec, uint8_t *contents) {
  if (info->hash == nullptr || !is_elf_hash_table(info->hash) ||
      reinterpret_cast<const elf_link_hash_table *>(info->hash)->hash_table_id != AARCH64_ELF_DATA)
    return false;
  elf_aarch64_link_hash_table *htab = elf_aarch64_hash_table(info);
  if (sec->output_section == nullptr) return false;
  if (!htab->fix_erratum_835769 && htab->fix_erratum_843419 == 0) return false;
  // Every stub exists by the time sections are written: one walk of the
  // stub table sorts the veneers by the section they repair, in the walk's
  // order, instead of one walk per written section.
  if (htab->erratum_sites == nullptr) {
    auto *sites = new (std::nothrow) erratum_site_map;
    if (sites == nullptr) return false;
    olib_hash_traverse(&htab->stub_hash_table, [](olib_hash_entry *e, void *p) {
      auto *stub = reinterpret_cast<elf_aarch64_stub_hash_entry *>(e);
      if (stub->stub_type == aarch64_stub_erratum_835769_veneer ||
          stub->stub_type == aarch64_stub_erratum_843419_veneer)
        (*static_cast<erratum_site_map *>(p))[stub->target_section].push_back(e);
      return true;
    }, sites);
    htab->erratum_sites = sites;
  }
  const auto *sites = static_cast<const erratum_site_map *>(htab->erratum_sites);
  const auto found = sites->find(sec);
  if (found == sites->end()) return false;
  write_arg arg{info, sec, contents};
  if (htab->fix_erratum_835769)
    for (olib_hash_entry *e : found->second) branch_to_835769_stub(e, &arg);
  if (htab->fix_erratum_843419 != 0)
    for (olib_hash_entry *e : found->second) branch_to_843419_stub(e, &arg);
  return false;
}

void elf64_aarch64_free_erratum_sites(elf_aarch64_link_hash_table *htab) {
  delete static_cast<erratum_site_map *>(htab->erratum_sites);
  htab->erratum_sites = nullptr;
}
