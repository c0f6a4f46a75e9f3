// Long-branch stubs of the AArch64 linker.
//
// A B or BL reaches 128 MiB either way.  Code input sections are cut into
// groups that one stub section after the group's last section can serve;
// each branch whose destination lies farther gets a stub in its group's
// stub section (shared by the group's branches to the same destination).
// Sizing repeats until no pass adds a stub, since every added stub moves
// the code behind it.  The erratum veneers live in the same stub sections.
//
// A stub ends in BR x16, which a core enforcing BTI lets land only on a
// landing pad.  In BTI output a destination that does not start with one
// (a static function only ever called directly, a hand-written routine) is
// reached through a pad the linker writes, `bti c; b destination`, in the
// stub section of the destination's own group, within a B's reach of it.
#include "olib/aarch64/elfnn_aarch64_stubs.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "olib/archures.h"
#include "olib/elf/elf_common.h"
#include "olib/elf/elf_olib.h"

using namespace elfc;

#define C(x) OLIB_RELOC_AARCH64_##x

namespace {

constexpr uint32_t adrp_branch_stub[] = {0x90000010, 0x91000210, 0xd61f0200};
constexpr uint32_t long_branch_stub[] = {0x58000090, 0x10000011, 0x8b110210, 0xd61f0200, 0, 0};
// ILP32: ldr w16 of a 4-byte literal; the stub keeps its size.
constexpr uint32_t long_branch_stub_ilp32[] = {0x18000090, 0x10000011, 0x8b110210, 0xd61f0200, 0, 0};
constexpr uint32_t erratum_stub[] = {0x00000000, 0x14000000};
constexpr uint32_t bti_landing_pad[] = {0xd503245f, 0x14000000};  // bti c; b destination

constexpr int64_t max_fwd_branch = 0x7fffffc, max_bwd_branch = -0x8000000;
constexpr uint64_t default_group_size = 0x7f00000;

// What a link's groups share, apart from the number each input section
// holds (elf_aarch64_link_hash_table::stub_group): the link section of
// each group, by number less one, and the stub section made for a link
// section (an erratum veneer may make one for a section of its own).
struct aarch64_stub_groups {
  std::vector<olib_section *> links;
  std::unordered_map<const olib_section *, olib_section *> stub_sections;
};

aarch64_stub_groups *stub_groups_of(const elf_aarch64_link_hash_table *htab) {
  return static_cast<aarch64_stub_groups *>(htab->stub_groups);
}

struct stub_template {
  const uint32_t *words;
  unsigned size;
};

stub_template template_of(elf_aarch64_stub_type type, bool ilp32) {
  switch (type) {
    case aarch64_stub_adrp_branch: return {adrp_branch_stub, sizeof adrp_branch_stub};
    case aarch64_stub_long_branch:
      return {ilp32 ? long_branch_stub_ilp32 : long_branch_stub, sizeof long_branch_stub};
    case aarch64_stub_erratum_835769_veneer:
    case aarch64_stub_erratum_843419_veneer: return {erratum_stub, sizeof erratum_stub};
    case aarch64_stub_bti_landing_pad: return {bti_landing_pad, sizeof bti_landing_pad};
    default: return {nullptr, 0};
  }
}

unsigned reserved_size(elf_aarch64_stub_type type) {
  switch (type) {
    case aarch64_stub_adrp_branch: return 16;
    case aarch64_stub_long_branch: return 24;
    case aarch64_stub_erratum_835769_veneer:
    case aarch64_stub_erratum_843419_veneer:
    case aarch64_stub_bti_landing_pad: return 8;
    default: return 0;
  }
}

// The AArch64 link hash table, or null when the link uses another.
elf_aarch64_link_hash_table *aarch64_table(const olib_link_info *info) {
  if (info->hash == nullptr || !is_elf_hash_table(info->hash) ||
      reinterpret_cast<const elf_link_hash_table *>(info->hash)->hash_table_id != AARCH64_ELF_DATA)
    return nullptr;
  return elf_aarch64_hash_table(info);
}

bool is_stub_section(const olib_section *sec) { return std::strstr(sec->name, ".stub") != nullptr; }

uint64_t output_address(const olib_section *sec) {
  return sec->output_section != nullptr ? sec->output_section->vma + sec->output_offset : 0;
}

olib_section *const input_list_marker = olib_abs_section_ptr;

bool is_aarch64_elf(const olib *obj) {
  return olib_is_elf(obj) && get_elf_backend_data(obj)->elf_machine_code == EM_AARCH64;
}

std::string stub_name(const olib_section *link_sec, const olib_section *sym_sec, const elf_link_hash_entry *h,
                      const elf_internal_rela *rel, uint64_t r_symndx) {
  char buf[64];
  if (h != nullptr) {
    char addend[24];
    std::snprintf(buf, sizeof buf, "%08x_", link_sec->id);
    std::snprintf(addend, sizeof addend, "+%" PRIx64, uint64_t(rel->r_addend));
    return buf + std::string(h->root.root.string) + addend;
  }
  std::snprintf(buf, sizeof buf, "%08x_%x:%x+%" PRIx64, link_sec->id, sym_sec->id, unsigned(r_symndx),
                uint64_t(rel->r_addend));
  return buf;
}

// Whether an indirect branch through x16 may land on WORD: BTI c, j or jc,
// or PACIASP/PACIBSP, which also serve as one.
bool is_landing_pad(uint32_t word) {
  return word == 0xd503245f || word == 0xd503249f || word == 0xd50324df ||  // bti c, bti j, bti jc
         word == 0xd503233f || word == 0xd503237f;                          // paciasp, pacibsp
}

// Whether the word at OFFSET of input section SEC, a long-branch stub's
// destination, is a landing pad. Linker-made code (the PLT) has one in BTI
// output; a word that cannot be read is taken to be one, as without BTI.
bool starts_with_landing_pad(const elf_aarch64_link_hash_table *htab, olib_section *sec, uint64_t offset) {
  if (sec == htab->root.splt || sec == htab->root.iplt || (sec->owner->flags & OLIB_LINKER_CREATED) != 0 ||
      (sec->flags & SEC_HAS_CONTENTS) == 0 || sec->size < 4 || offset > sec->size - 4)
    return true;
  uint8_t word[4];
  if (!olib_get_section_contents(sec->owner, sec, word, int64_t(offset), 4)) return true;
  return is_landing_pad(olib_getl32(word));  // instructions are little-endian in either byte order
}

// The landing pad in front of the destination VALUE of SEC (made on first
// use, shared by every stub that reaches it); null when SEC belongs to no
// group, whose stub section could hold it.
elf_aarch64_stub_hash_entry *landing_pad_for(elf_aarch64_link_hash_table *htab, olib_section *sec, uint64_t value,
                                             const elf_aarch64_stub_hash_entry *stub, bool *added, bool *failed) {
  if (elf_aarch64_link_section_of(htab, sec) == nullptr) return nullptr;
  // No branch stub's key (group id, '_') nor an erratum veneer's starts so.
  char name[48];
  std::snprintf(name, sizeof name, "bti:%x+%" PRIx64, sec->id, value);
  auto *pad = reinterpret_cast<elf_aarch64_stub_hash_entry *>(
      olib_hash_lookup(&htab->stub_hash_table, name, false, false));
  if (pad != nullptr) return pad;
  pad = _olib_aarch64_add_stub_entry_in_group(name, sec, htab);
  if (pad == nullptr) {
    *failed = true;
    return nullptr;
  }
  pad->target_value = value;
  pad->target_section = sec;
  pad->stub_type = aarch64_stub_bti_landing_pad;
  pad->h = stub->h;
  pad->st_type = stub->st_type;
  const char *base = stub->output_name;  // "__NAME_veneer"
  const size_t base_len = std::strlen(base) - 7;
  auto *out_name = static_cast<char *>(olib_alloc(htab->stub_obj, base_len + 12));
  if (out_name == nullptr) {
    *failed = true;
    return nullptr;
  }
  std::snprintf(out_name, base_len + 12, "%.*s_bti_veneer", int(base_len), base);
  pad->output_name = out_name;
  *added = true;
  return pad;
}

using section_lists = std::vector<std::vector<olib_section *>>;

section_lists *input_order(const elf_aarch64_link_hash_table *htab) {
  return static_cast<section_lists *>(htab->input_order);
}

}  // namespace

void elf64_aarch64_free_section_lists(elf_aarch64_link_hash_table *htab) {
  delete input_order(htab);
  htab->input_order = nullptr;
  std::free(htab->input_list);
  htab->input_list = nullptr;
}

void elf64_aarch64_free_stub_groups(elf_aarch64_link_hash_table *htab) {
  delete stub_groups_of(htab);
  htab->stub_groups = nullptr;
}

namespace {

// Forms the groups of one output section's code sections, given in link
// order. The sections come from a list rather than a chain through their
// groups, so that reading one section record does not wait for the last;
// each loop asks for the record a few places ahead (its offset and size,
// and its id, which the next line of the record holds), as a group spans
// more sections than the caches keep between the two reads.
void group_sections(elf_aarch64_link_hash_table *htab, const std::vector<olib_section *> &order, uint64_t size,
                    bool stubs_always_after) {
  aarch64_stub_groups *groups = stub_groups_of(htab);
  if (groups == nullptr) return;
  constexpr size_t ahead = 32;
  auto ask_for = [&order](size_t i) {
    if (i < order.size()) {
      __builtin_prefetch(&order[i]->output_offset);
      __builtin_prefetch(&order[i]->id);
    }
  };
  size_t k = 0;
  while (k < order.size()) {
    const uint64_t start = order[k]->output_offset;
    size_t j = k;
    while (j + 1 < order.size() && order[j + 1]->output_offset + order[j + 1]->size - start < size) {
      ask_for(j + 1 + ahead);
      ++j;
    }
    olib_section *link = order[j];
    groups->links.push_back(link);
    const auto number = static_cast<uint32_t>(groups->links.size());
    for (size_t m = k; m <= j; ++m) {
      ask_for(m + ahead);
      htab->stub_group[order[m]->id] = number;
    }
    k = j + 1;
    if (!stubs_always_after) {
      const uint64_t end = link->output_offset + link->size;
      for (; k < order.size() && order[k]->output_offset + order[k]->size - end < size; ++k) {
        ask_for(k + ahead);
        htab->stub_group[order[k]->id] = number;
      }
    }
  }
}

void resize_stubs(elf_aarch64_link_hash_table *htab) {
  for (olib_section *s = htab->stub_obj->sections; s != nullptr; s = s->next)
    if (is_stub_section(s)) s->size = 0;
  olib_hash_traverse(&htab->stub_hash_table, [](olib_hash_entry *e, void *arg) {
    auto *stub = reinterpret_cast<elf_aarch64_stub_hash_entry *>(e);
    auto *tab = static_cast<elf_aarch64_link_hash_table *>(arg);
    if (stub->stub_sec == nullptr) return true;
    if (stub->stub_type == aarch64_stub_erratum_843419_veneer && tab->fix_erratum_843419 == 2) return true;
    stub->stub_sec->size += reserved_size(stub->stub_type);
    return true;
  }, htab);
  for (olib_section *s = htab->stub_obj->sections; s != nullptr; s = s->next) {
    if (!is_stub_section(s) || s->size == 0) continue;
    s->size += 8;
    if ((htab->fix_erratum_843419 & 4) != 0) s->size = (s->size + 0xfff) & ~uint64_t(0xfff);
  }
}

// What the scan of an input's code sections asks of its symbols: worked out
// once for the input, not again for each of its sections.
struct input_symbols {
  explicit input_symbols(olib *input)
      : symtab_hdr(&elf_tdata(input)->symtab_hdr),
        nlocals(symtab_hdr->sh_info),
        sym_hashes(elf_tdata(input)->sym_hashes) {
    const uint64_t sym_size = get_elf_backend_data(input)->s->sym_size;
    nsyms = sym_size != 0 ? symtab_hdr->sh_size / sym_size : 0;
  }
  elf_internal_shdr *symtab_hdr;
  uint64_t nsyms = 0;
  uint64_t nlocals;
  elf_link_hash_entry **sym_hashes;
  elf_internal_sym *local_syms = nullptr;  // read for the first branch to a local symbol
};

// Reads the relocations of one code section of INPUT and adds the stubs
// its out-of-range branches need.
bool scan_branches(olib_link_info *info, elf_aarch64_link_hash_table *htab, olib *input, olib_section *section,
                   input_symbols &syms, bool bti, bool *added) {
  elf_internal_shdr *symtab_hdr = syms.symtab_hdr;
  elf_internal_rela *relocs = _olib_elf_link_read_relocs(input, section, nullptr, nullptr, info->keep_memory);
  if (relocs == nullptr) return false;
  const bool cached = elf_section_data_of(section)->relocs == relocs;
  const uint64_t nsyms = syms.nsyms;
  const uint64_t nlocals = syms.nlocals;
  elf_link_hash_entry **sym_hashes = syms.sym_hashes;
  elf_internal_sym *&local_syms = syms.local_syms;
  const bool ilp32 = htab->ilp32;
  const unsigned jump26 = ilp32 ? 20 : 282, call26 = ilp32 ? 21 : 283;
  bool ok = true;
  for (elf_internal_rela *rel = relocs; ok && rel < relocs + section->reloc_count; ++rel) {
    const unsigned r_type = elf_aarch64_r_type(ilp32, rel->r_info);
    const uint64_t r_symndx = elf_aarch64_r_sym(ilp32, rel->r_info);
    if (r_type >= 1033) {
      olib_set_error(olib_error_bad_value);
      ok = false;
      break;
    }
    if (r_type != jump26 && r_type != call26) continue;

    olib_section *sym_sec = nullptr;
    uint64_t sym_value = 0, destination = 0;
    uint8_t st_type = STT_NOTYPE;
    elf_link_hash_entry *h = nullptr;
    const char *sym_name = nullptr;
    // A local symbol's stub is named after its section and index.
    olib_section *name_sec = nullptr;
    if (r_symndx < nlocals) {
      if (local_syms == nullptr) {
        local_syms = reinterpret_cast<elf_internal_sym *>(symtab_hdr->contents);
        if (local_syms == nullptr)
          local_syms = olib_elf_get_elf_syms(input, symtab_hdr, nlocals, 0, nullptr, nullptr, nullptr);
        if (local_syms == nullptr) {
          ok = false;
          break;
        }
      }
      elf_internal_sym *sym = &local_syms[r_symndx];
      sym_sec = olib_section_from_elf_index(input, sym->st_shndx);
      if (sym_sec == nullptr || sym_sec->output_section == nullptr) continue;
      st_type = sym->st_info & 0xf;
      if (st_type != STT_SECTION) sym_value = sym->st_value;
      destination = sym_value + rel->r_addend + sym_sec->output_offset + sym_sec->output_section->vma;
      sym_name = olib_elf_string_from_elf_section(input, symtab_hdr->sh_link, sym->st_name);
      name_sec = sym_sec;
      // A local indirect function with an entry of its own is reached at
      // its PLT entry, as the relocation sends the branch there.
      olib_section *splt = htab->root.splt ? htab->root.splt : htab->root.iplt;
      if (st_type == STT_GNU_IFUNC && splt != nullptr)
        if (elf_link_hash_entry *entry = elf64_aarch64_get_local_sym_hash(htab, input, rel, false);
            entry != nullptr && entry->plt.offset != ~uint64_t(0)) {
          sym_sec = splt;
          sym_value = entry->plt.offset;
          destination = output_address(splt) + sym_value;
        }
    } else {
      if (sym_hashes == nullptr || r_symndx >= nsyms || sym_hashes[r_symndx - nlocals] == nullptr) {
        olib_set_error(olib_error_bad_value);
        ok = false;
        break;
      }
      h = elf_follow_link(sym_hashes[r_symndx - nlocals]);
      // The entry a branch reaches is where the relocation sends it: a
      // locally defined IFUNC's entry sits in the .iplt when the link has
      // no .plt (a static link), and such a call needs a stub when that
      // entry, not the resolver, is out of reach.
      olib_section *splt = htab->root.splt;
      if (splt == nullptr && h->type == STT_GNU_IFUNC && h->def_regular) splt = htab->root.iplt;
      const bool has_plt = splt != nullptr && h->plt.offset != ~uint64_t(0);
      if (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) {
        if (has_plt) {
          sym_sec = splt;
          sym_value = h->plt.offset;
          destination = output_address(splt) + sym_value;
        } else {
          sym_sec = h->root.u.def.section;
          sym_value = h->root.u.def.value;
          destination = sym_sec->output_section != nullptr
                            ? sym_value + rel->r_addend + sym_sec->output_offset + sym_sec->output_section->vma
                            : 0;
        }
      } else if (h->root.type == olib_link_hash_undefined || h->root.type == olib_link_hash_undefweak) {
        if (!has_plt) continue;
        sym_sec = splt;
        sym_value = h->plt.offset;
        destination = output_address(splt) + sym_value;
      } else {
        olib_set_error(olib_error_bad_value);
        ok = false;
        break;
      }
      st_type = h->type;
      sym_name = h->root.root.string;
    }

    if (st_type != STT_FUNC && sym_sec == section) continue;
    const uint64_t place = section->output_section->vma + section->output_offset + rel->r_offset;
    const int64_t offset = int64_t(destination - place);
    if (offset <= max_fwd_branch && offset >= max_bwd_branch) continue;

    const olib_section *link_sec = elf_aarch64_link_section_of(htab, section);
    if (link_sec == nullptr) continue;
    const std::string name = stub_name(link_sec, name_sec ? name_sec : sym_sec, h, rel, r_symndx);
    auto *stub = reinterpret_cast<elf_aarch64_stub_hash_entry *>(
        olib_hash_lookup(&htab->stub_hash_table, name.c_str(), false, false));
    if (stub != nullptr) {
      stub->target_value = sym_value + rel->r_addend;
      continue;
    }
    stub = _olib_aarch64_add_stub_entry_in_group(name.c_str(), section, htab);
    if (stub == nullptr) {
      ok = false;
      break;
    }
    stub->target_value = sym_value + rel->r_addend;
    stub->target_section = sym_sec;
    stub->stub_type = aarch64_stub_long_branch;
    stub->h = reinterpret_cast<elf_aarch64_link_hash_entry *>(h);
    stub->st_type = st_type;
    const char *base = sym_name != nullptr && *sym_name != '\0' ? sym_name : "unnamed";
    const size_t len = std::strlen(base) + 12;
    auto *out_name = static_cast<char *>(olib_alloc(htab->stub_obj, len));
    if (out_name == nullptr) {
      ok = false;
      break;
    }
    std::snprintf(out_name, len, "__%s_veneer", base);
    stub->output_name = out_name;
    *added = true;
    if (bti && !starts_with_landing_pad(htab, sym_sec, stub->target_value)) {
      bool failed = false;
      stub->landing_pad = landing_pad_for(htab, sym_sec, stub->target_value, stub, added, &failed);
      if (failed) ok = false;
    }
  }
  if (!cached) std::free(relocs);
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records.

olib_hash_entry *elf64_aarch64_stub_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string) {
  if (entry == nullptr) {
    entry = static_cast<olib_hash_entry *>(olib_hash_allocate(table, sizeof(elf_aarch64_stub_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = olib_hash_newfunc(entry, table, string);
  if (entry != nullptr) {
    auto *stub = reinterpret_cast<elf_aarch64_stub_hash_entry *>(entry);
    stub->stub_sec = nullptr;
    stub->stub_offset = 0;
    stub->target_value = 0;
    stub->target_section = nullptr;
    stub->stub_type = aarch64_stub_none;
    stub->h = nullptr;
    stub->st_type = 0;
    stub->id_sec = nullptr;
    stub->output_name = nullptr;
    stub->veneered_insn = 0;
    stub->adrp_offset = 0;
    stub->landing_pad = nullptr;
  }
  return entry;
}

void olib_elf64_aarch64_set_options(olib *output, olib_link_info *info, int no_enum_warn, int no_wchar_warn,
                                    int pic_veneer, int fix_erratum_835769, uint32_t fix_erratum_843419,
                                    int no_apply_dynamic_relocs, aarch64_bti_pac_info bp_info) {
  elf_aarch64_link_hash_table *htab = aarch64_table(info);
  if (htab != nullptr) {
    htab->pic_veneer = pic_veneer;
    htab->fix_erratum_835769 = fix_erratum_835769;
    htab->fix_erratum_843419 = fix_erratum_843419;
    htab->no_apply_dynamic_relocs = no_apply_dynamic_relocs;
  }
  // The rest lives in the output's private data, which only an AArch64
  // output has.
  OLIB_ASSERT(olib_is_elf(output) && elf_tdata(output)->object_id == AARCH64_ELF_DATA);
  if (!olib_is_elf(output) || elf_tdata(output)->object_id != AARCH64_ELF_DATA) return;
  auto *out = static_cast<elf_aarch64_obj_data *>(output->private_data);
  out->no_enum_size_warning = no_enum_warn;
  out->no_wchar_size_warning = no_wchar_warn;
  // "-z force-bti" asks for warnings about inputs without BTI and forces
  // the BTI feature into the output's note.
  if (bp_info.bti_type == 1) {
    out->gnu_and_prop |= 1;
    out->no_bti_warn = 0;
  }
  out->plt_type = int(bp_info.plt_type);
  if (htab != nullptr) setup_plt_values(info, out->plt_type);
}

bool elf_aarch64_groupable(const elf_aarch64_link_hash_table *htab, const olib_section *sec) {
  return htab->stub_group != nullptr && stub_groups_of(htab) != nullptr && sec->id < htab->stub_group_count;
}

olib_section *elf_aarch64_link_section_of(const elf_aarch64_link_hash_table *htab, const olib_section *sec) {
  if (!elf_aarch64_groupable(htab, sec)) return nullptr;
  const uint32_t number = htab->stub_group[sec->id];
  return number != 0 ? stub_groups_of(htab)->links[number - 1] : nullptr;
}

olib_section *_olib_aarch64_get_stub_for_link_section(olib_section *link_section, elf_aarch64_link_hash_table *htab) {
  if (!elf_aarch64_groupable(htab, link_section)) return nullptr;
  olib_section *&stub_sec = stub_groups_of(htab)->stub_sections[link_section];
  if (stub_sec == nullptr) {
    const size_t len = std::strlen(link_section->name) + 6;
    auto *name = static_cast<char *>(olib_alloc(htab->stub_obj, len));
    if (name == nullptr) return nullptr;
    std::snprintf(name, len, "%s.stub", link_section->name);
    auto add = reinterpret_cast<aarch64_add_stub_section_fn>(htab->add_stub_section);
    stub_sec = add(name, link_section);
  }
  return stub_sec;
}

elf_aarch64_stub_hash_entry *_olib_aarch64_add_stub_entry_in_group(const char *name, olib_section *section,
                                                                   elf_aarch64_link_hash_table *htab) {
  olib_section *link_sec = elf_aarch64_link_section_of(htab, section);
  olib_section *stub_sec = link_sec != nullptr ? _olib_aarch64_get_stub_for_link_section(link_sec, htab) : nullptr;
  auto *stub = stub_sec != nullptr ? reinterpret_cast<elf_aarch64_stub_hash_entry *>(
                                         olib_hash_lookup(&htab->stub_hash_table, name, true, true))
                                   : nullptr;
  if (stub == nullptr) {
    _olib_error_handler("%pB: cannot create stub entry %s", section->owner, name);
    return nullptr;
  }
  stub->stub_sec = stub_sec;
  stub->stub_offset = 0;
  stub->id_sec = link_sec;
  return stub;
}

elf_aarch64_stub_hash_entry *elf64_aarch64_get_stub_entry(const olib_section *input_section,
                                                          const olib_section *sym_sec, elf_link_hash_entry *h,
                                                          const elf_internal_rela *rel,
                                                          elf_aarch64_link_hash_table *htab) {
  if ((input_section->flags & SEC_CODE) == 0) return nullptr;
  olib_section *link_sec = elf_aarch64_link_section_of(htab, input_section);
  if (link_sec == nullptr) return nullptr;
  auto *eh = reinterpret_cast<elf_aarch64_link_hash_entry *>(h);
  elf_aarch64_link_hash_rare *rare = h != nullptr ? elf_aarch64_rare(htab, h) : nullptr;
  if (rare != nullptr && rare->stub_cache != nullptr) {
    auto *cached = static_cast<elf_aarch64_stub_hash_entry *>(rare->stub_cache);
    if (cached->h == eh && cached->id_sec == link_sec) return cached;
  }
  if (h == nullptr && sym_sec == nullptr) return nullptr;
  const std::string name = stub_name(link_sec, sym_sec, h, rel, elf_aarch64_r_sym(htab->ilp32, rel->r_info));
  auto *stub = reinterpret_cast<elf_aarch64_stub_hash_entry *>(
      olib_hash_lookup(&htab->stub_hash_table, name.c_str(), false, false));
  // Without memory for the record the stub is only not remembered.
  if (rare == nullptr && eh != nullptr && stub != nullptr) rare = elf_aarch64_rare_make(htab, h);
  if (rare != nullptr) rare->stub_cache = stub;
  return stub;
}

// ---------------------------------------------------------------------------
// Groups.

int elf64_aarch64_setup_section_lists(olib *output, olib_link_info *info) {
  elf_aarch64_link_hash_table *htab = aarch64_table(info);
  if (htab == nullptr) return 0;
  // Every section that exists has an id below the next one to be given
  // out, so the table covers every input section without a walk over them.
  const unsigned top_id = _olib_section_id;
  unsigned objects = 0;
  for (olib *in = info->inputs; in != nullptr; in = in->link_next) ++objects;
  htab->obj_count = objects;
  auto *numbers = static_cast<uint32_t *>(olib_zalloc(output, sizeof(uint32_t) * (uint64_t(top_id) + 1)));
  if (numbers == nullptr) return -1;
  htab->stub_group = numbers;
  htab->stub_group_count = top_id + 1;
  delete stub_groups_of(htab);
  htab->stub_groups = new (std::nothrow) aarch64_stub_groups;
  if (htab->stub_groups == nullptr) return -1;

  unsigned top_index = 0;
  for (olib_section *s = output->sections; s != nullptr; s = s->next)
    if (s->index > top_index) top_index = s->index;
  htab->top_index = top_index;
  std::free(htab->input_list);
  htab->input_list = static_cast<olib_section **>(std::calloc(uint64_t(top_index) + 1, sizeof(olib_section *)));
  if (htab->input_list == nullptr) return -1;
  for (unsigned i = 0; i <= top_index; ++i) htab->input_list[i] = input_list_marker;
  for (olib_section *s = output->sections; s != nullptr; s = s->next)
    if ((s->flags & SEC_CODE) != 0) htab->input_list[s->index] = nullptr;
  delete input_order(htab);
  htab->input_order = new (std::nothrow) section_lists(uint64_t(top_index) + 1);
  if (htab->input_order == nullptr) return -1;
  return 1;
}

void elf64_aarch64_next_input_section(olib_link_info *info, olib_section *isec) {
  elf_aarch64_link_hash_table *htab = elf_aarch64_hash_table(info);
  if (htab->input_list == nullptr || isec->output_section == nullptr) return;
  const unsigned index = isec->output_section->index;
  if (index > htab->top_index || htab->input_list[index] == input_list_marker || (isec->flags & SEC_CODE) == 0)
    return;
  if (!elf_aarch64_groupable(htab, isec)) return;
  if (section_lists *lists = input_order(htab)) (*lists)[index].push_back(isec);
}

// ---------------------------------------------------------------------------
// Sizing.

bool elf64_aarch64_size_stubs(olib *output, olib *stub_obj, olib_link_info *info, int64_t group_size,
                              aarch64_add_stub_section_fn add_stub_section, aarch64_layout_again_fn layout_again) {
  elf_aarch64_link_hash_table *htab = elf_aarch64_hash_table(info);
  if (!stub_obj->target->set_arch_mach(stub_obj, olib_get_arch(output), olib_get_mach(output))) return false;
  htab->stub_obj = stub_obj;
  htab->add_stub_section = reinterpret_cast<void *>(add_stub_section);
  htab->layout_sections_again = reinterpret_cast<void *>(layout_again);

  const bool stubs_always_after = group_size < 0;
  uint64_t size = group_size < 0 ? uint64_t(0) - uint64_t(group_size) : uint64_t(group_size);
  if (size == 1) size = default_group_size;
  if (section_lists *lists = input_order(htab))
    for (const std::vector<olib_section *> &order : *lists) group_sections(htab, order, size, stubs_always_after);
  elf64_aarch64_free_section_lists(htab);
  layout_again();

  if (htab->fix_erratum_835769) {
    unsigned num_fixes = 0;
    for (olib *in = info->inputs; in != nullptr; in = in->link_next) {
      if (!is_aarch64_elf(in) || (in->flags & OLIB_LINKER_CREATED) != 0) continue;
      if (!aarch64_erratum_835769_scan(in, info, &num_fixes)) return false;
    }
    resize_stubs(htab);
    layout_again();
  }
  if (htab->fix_erratum_843419 != 1) {
    for (olib *in = info->inputs; in != nullptr; in = in->link_next) {
      if (!is_aarch64_elf(in) || (in->flags & OLIB_LINKER_CREATED) != 0) continue;
      for (olib_section *s = in->sections; s != nullptr; s = s->next)
        if (!aarch64_erratum_843419_scan(in, s, info)) return false;
    }
    resize_stubs(htab);
    layout_again();
  }

  const bool bti = (static_cast<const elf_aarch64_obj_data *>(output->private_data)->plt_type & PLT_BTI) != 0;
  for (;;) {
    bool added = false;
    for (olib *in = info->inputs; in != nullptr; in = in->link_next) {
      if (!is_aarch64_elf(in) || (in->flags & OLIB_LINKER_CREATED) != 0) continue;
      if (elf_tdata(in)->symtab_hdr.sh_info == 0) continue;
      input_symbols syms(in);
      bool ok = true;
      for (olib_section *s = in->sections; ok && s != nullptr; s = s->next) {
        if ((s->flags & (SEC_RELOC | SEC_CODE)) != (SEC_RELOC | SEC_CODE) || s->reloc_count == 0) continue;
        if (s->output_section == nullptr || s->output_section->owner != output) continue;
        ok = scan_branches(info, htab, in, s, syms, bti, &added);
      }
      if (syms.local_syms != nullptr && reinterpret_cast<unsigned char *>(syms.local_syms) != syms.symtab_hdr->contents)
        std::free(syms.local_syms);
      if (!ok) return false;
    }
    if (!added) return true;
    resize_stubs(htab);
    layout_again();
  }
}

// ---------------------------------------------------------------------------
// Building.

namespace {

struct build_pass {
  olib_link_info *info;
  bool through_pads;  // the pass that builds the stubs reaching their destination through a landing pad
};

bool build_one_stub(olib_hash_entry *e, void *arg) {
  auto *stub = reinterpret_cast<elf_aarch64_stub_hash_entry *>(e);
  auto *pass = static_cast<build_pass *>(arg);
  if ((stub->landing_pad != nullptr) != pass->through_pads) return true;
  olib_link_info *info = pass->info;
  if (stub->target_section != nullptr && stub->target_section->output_section == nullptr &&
      info->non_contiguous_regions)
    info->callbacks->einfo(
        "%F%P: Could not assign '%pA' to an output section. Retry without --enable-non-contiguous-regions.\n",
        stub->target_section);
  olib_section *stub_sec = stub->stub_sec;
  // Under non-contiguous regions sizing drops a stub section that fits no
  // region: the stubs have no place, and the branches sent to them would
  // land nowhere.
  if (stub_sec != nullptr && stub_sec->output_section == nullptr) {
    const olib_section *link_sec = stub->id_sec;
    if (link_sec != nullptr && link_sec->output_section != nullptr)
      info->callbacks->einfo("%F%P: Output section '%s' not large enough for the linker-created stubs section '%s'.\n",
                             link_sec->output_section->name, stub_sec->name);
    else
      info->callbacks->einfo(
          "%F%P: Could not assign '%pA' to an output section. Retry without --enable-non-contiguous-regions.\n",
          stub_sec);
  }
  if (stub_sec == nullptr || stub->stub_type == aarch64_stub_none) return true;
  stub->stub_offset = stub_sec->size;
  const elf_aarch64_stub_hash_entry *pad = stub->landing_pad;
  const uint64_t target = pad != nullptr ? output_address(pad->stub_sec) + pad->stub_offset
                                         : stub->target_value + output_address(stub->target_section);
  if (stub->stub_type == aarch64_stub_long_branch) {
    const uint64_t at = output_address(stub_sec) + stub->stub_offset;
    // The page distance wraps as the addresses do (a target in the upper
    // half of the address space is no overflow).
    const int64_t pages = int64_t((target & ~uint64_t(0xfff)) - (at & ~uint64_t(0xfff))) >> 12;
    if (pages >= -0x100000 && pages <= 0xfffff) stub->stub_type = aarch64_stub_adrp_branch;
  }
  const bool ilp32 = elf_aarch64_hash_table(info)->ilp32;
  const stub_template t = template_of(stub->stub_type, ilp32);
  if (t.words == nullptr) OLIB_FAIL();
  // The header's branch holds the size the section was laid out with:
  // nothing is written past it.
  const uint64_t laid_out = stub_sec->contents != nullptr ? (olib_getl32(stub_sec->contents) & 0x3ffffff) << 2 : 0;
  if (stub->stub_offset + t.size > laid_out) {
    olib_assert(__FILE__, __LINE__);
    return true;
  }
  uint8_t *loc = stub_sec->contents + stub->stub_offset;
  for (unsigned i = 0; i < t.size / 4; ++i) olib_putl32(t.words[i], loc + 4 * i);
  stub_sec->size += (t.size + 7) & ~7u;

  olib *obj = stub_sec->owner;
  auto type_of = [ilp32](olib_reloc_code c) { return elf_aarch64_type_of(ilp32, c); };
  bool ok = true;
  switch (stub->stub_type) {
    case aarch64_stub_adrp_branch:
      ok = aarch64_relocate(type_of(C(ADR_HI21_PCREL)), obj, stub_sec, stub->stub_offset, target) &&
           aarch64_relocate(type_of(C(ADD_LO12)), obj, stub_sec, stub->stub_offset + 4, target);
      break;
    case aarch64_stub_long_branch:
      // The literal is the target's distance from the ADR at +4.
      ok = aarch64_relocate(type_of(ilp32 ? C(32_PCREL) : C(64_PCREL)), obj, stub_sec, stub->stub_offset + 16,
                            target + 12);
      break;
    case aarch64_stub_erratum_843419_veneer:
      ok = aarch64_relocate(type_of(C(JUMP26)), obj, stub_sec, stub->stub_offset + 4, target + 4);
      break;
    case aarch64_stub_bti_landing_pad:
      ok = aarch64_relocate(type_of(C(JUMP26)), obj, stub_sec, stub->stub_offset + 4, target);
      break;
    case aarch64_stub_erratum_835769_veneer: {
      const uint64_t veneer = output_address(stub_sec) + stub->stub_offset;
      olib_putl32(stub->veneered_insn, loc);
      olib_putl32(0x14000000 | (uint32_t((target - veneer) >> 2) & 0x3ffffff), loc + 4);
      break;
    }
    default: break;
  }
  if (!ok) olib_assert(__FILE__, __LINE__);
  return true;
}

}  // namespace

bool elf64_aarch64_build_stubs(olib_link_info *info) {
  elf_aarch64_link_hash_table *htab = aarch64_table(info);
  if (htab == nullptr || htab->stub_obj == nullptr) return true;
  for (olib_section *s = htab->stub_obj->sections; s != nullptr; s = s->next) {
    if (!is_stub_section(s)) continue;
    s->contents = static_cast<uint8_t *>(olib_zalloc(htab->stub_obj, s->size));
    if (s->contents == nullptr && s->size != 0) return false;
    if (s->size >= 8) {
      olib_putl32(0x14000000 | uint32_t(s->size >> 2), s->contents);
      olib_putl32(0xd503201f, s->contents + 4);
    }
    s->size = 8;
  }
  // A landing pad is placed before the stubs that reach it.
  for (const bool through_pads : {false, true}) {
    build_pass pass{info, through_pads};
    olib_hash_traverse(&htab->stub_hash_table, build_one_stub, &pass);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Symbols.

namespace {

struct stub_symbols {
  olib_link_info *info;
  void *state;
  elf_symbol_writer writer;
  olib_section *sec;
  unsigned shndx;
  bool failed;

  bool put(const char *name, uint64_t offset, uint64_t size, uint8_t type) {
    elf_internal_sym sym{};
    sym.st_value = output_address(sec) + offset;
    sym.st_size = size;
    sym.st_info = type;  // local binding
    sym.st_shndx = shndx;
    if (writer(state, name, &sym, sec->output_section, nullptr) != 1) failed = true;
    return !failed;
  }
};

}  // namespace

bool elf64_aarch64_output_arch_local_syms(olib *output, olib_link_info *info, void *state, elf_symbol_writer writer) {
  elf_aarch64_link_hash_table *htab = aarch64_table(info);
  if (htab == nullptr) return true;
  stub_symbols out{info, state, writer, nullptr, 0, false};
  if (htab->stub_obj != nullptr) {
    for (olib_section *s = htab->stub_obj->sections; s != nullptr; s = s->next) {
      if (!is_stub_section(s) || s->output_section == nullptr) continue;
      out.sec = s;
      out.shndx = _olib_elf_section_from_olib_section(output, s->output_section);
      if (!out.put("$x", 0, 0, STT_NOTYPE)) return false;
      olib_hash_traverse(&htab->stub_hash_table, [](olib_hash_entry *e, void *arg) {
        auto *stub = reinterpret_cast<elf_aarch64_stub_hash_entry *>(e);
        auto *o = static_cast<stub_symbols *>(arg);
        if (stub->stub_sec != o->sec || o->failed) return true;
        const uint64_t at = stub->stub_offset;
        switch (stub->stub_type) {
          case aarch64_stub_adrp_branch: o->put(stub->output_name, at, 12, STT_FUNC) && o->put("$x", at, 0, STT_NOTYPE); break;
          case aarch64_stub_long_branch:
            o->put(stub->output_name, at, 24, STT_FUNC) && o->put("$x", at, 0, STT_NOTYPE) &&
                o->put("$d", at + 16, 0, STT_NOTYPE);
            break;
          case aarch64_stub_erratum_835769_veneer:
          case aarch64_stub_erratum_843419_veneer:
          case aarch64_stub_bti_landing_pad:
            o->put(stub->output_name, at, 8, STT_FUNC) && o->put("$x", at, 0, STT_NOTYPE);
            break;
          default: break;
        }
        return true;
      }, &out);
      if (out.failed) return false;
    }
  }
  olib_section *splt = htab->root.splt;
  if (splt != nullptr && splt->size != 0 && splt->output_section != nullptr) {
    out.sec = splt;
    out.shndx = _olib_elf_section_from_olib_section(output, splt->output_section);
    out.put("$x", 0, 0, STT_NOTYPE);
  }
  return true;
}
