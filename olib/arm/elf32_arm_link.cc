// The ARM link hash table and the work done before addresses are known:
// the link options taken over from the emulation, the relocation scan
// (GOT entries and indirect-function PLT entries), the interworking glue
// counted before allocation, and the sizing of the linker-made sections.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "olib/arm/elf32_arm_link.h"

using namespace elfc;
using namespace elf32_arm;

namespace {

constexpr uint64_t NO_ENTRY = ~uint64_t(0);

olib_hash_entry *elf32_arm_link_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string) {
  if (entry == nullptr) {
    entry = static_cast<olib_hash_entry *>(olib_hash_allocate(table, sizeof(elf32_arm_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _olib_elf_link_hash_newfunc(entry, table, string);
  if (entry) {
    auto *e = reinterpret_cast<elf32_arm_link_hash_entry *>(entry);
    e->tls_type = GOT_UNKNOWN;
    e->is_iplt = false;
    e->tlsdesc_got = NO_ENTRY;
    e->plt_thumb_refcount = 0;
    e->plt_maybe_thumb_refcount = 0;
    e->plt_noncall_refcount = 0;
    e->plt_got_offset = -1;
    e->export_glue = nullptr;
    e->stub_cache = nullptr;
    // A symbol that the linker defines itself (from a script or the
    // command line) names code of no known state; a definition read from
    // an object, and a script symbol that copies another, set the branch
    // type.
    e->root.target_internal = branch_unknown;
  }
  return entry;
}

unsigned local_symbol_count(olib *input) { return elf_tdata(input)->symtab_hdr.sh_info; }

uint64_t symbol_count(olib *input) {
  const elf_internal_shdr &hdr = elf_tdata(input)->symtab_hdr;
  return hdr.sh_entsize == 0 ? 0 : hdr.sh_size / hdr.sh_entsize;
}

uint64_t *&local_got_offsets(olib *input) {
  return reinterpret_cast<uint64_t *&>(elf_tdata(input)->local_got);
}

unsigned char *&local_tls_types(olib *input) {
  return static_cast<elf32_arm_obj_tdata *>(input->private_data)->local_got_tls_type;
}

// Per-object arrays of local GOT use, made on first need: a reference
// count (then offset) and the GOT kind of each local symbol.
bool allocate_local_got(olib *input) {
  if (local_got_offsets(input)) return true;
  unsigned n = local_symbol_count(input);
  auto *offsets = static_cast<uint64_t *>(olib_zalloc(input, uint64_t(n) * (sizeof(uint64_t) + 1) + 1));
  if (!offsets) return false;
  local_got_offsets(input) = offsets;
  local_tls_types(input) = reinterpret_cast<unsigned char *>(offsets + n);
  return true;
}

// .got, .got.plt with its 12-byte header, .rel.got and
// _GLOBAL_OFFSET_TABLE_ at the start of .got.plt, which the script puts
// first in the output .got.
bool create_got_section(olib *dynobj, olib_link_info *info) {
  return elf_hash_table(info)->sgot || _olib_elf_create_got_section(dynobj, info);
}

// The object that owns linker-made sections: the dynamic object when there
// is one, else the given input, which becomes it.
olib *&owner_of_linker_sections(olib_link_info *info, olib *input) {
  olib *&dynobj = elf_hash_table(info)->dynobj;
  if (!dynobj) dynobj = input;
  return dynobj;
}

void free_table(olib *obj) {
  if (auto *g = reinterpret_cast<elf32_arm_link_hash_table *>(obj->link_hash)) {
    elf32_arm_free_stub_table(g);
    if (g->in_implib) olib_close(g->in_implib);
    g->in_implib = nullptr;
  }
  _olib_elf_link_hash_table_free(obj);
}

}  // namespace

int elf32_arm_use_long_plt_entry = 0;

void olib_elf32_arm_use_long_plt() { elf32_arm_use_long_plt_entry = 1; }

olib_link_hash_table *elf32_arm_link_hash_table_create(olib *obj) {
  auto *ret = static_cast<elf32_arm_link_hash_table *>(olib_zmalloc(sizeof(elf32_arm_link_hash_table)));
  if (!ret) return nullptr;
  if (!_olib_elf_link_hash_table_init(&ret->root, obj, elf32_arm_link_hash_newfunc,
                                      sizeof(elf32_arm_link_hash_entry), ARM_ELF_DATA)) {
    std::free(ret);
    return nullptr;
  }
  ret->plt_header_size = 20;
  ret->plt_entry_size = elf32_arm_use_long_plt_entry ? 16 : 12;
  ret->uses_rel = 1;
  ret->output_object = obj;
  ret->root.root.hash_table_free = free_table;
  return &ret->root.root;
}

bool olib_elf32_arm_set_target_params(olib *output, olib_link_info *info, elf32_arm_target_params *params) {
  elf32_arm_link_hash_table *globals = elf32_arm_hash_table(info);
  if (!globals) return true;
  bool ok = true;
  globals->target1_relative = params->target1_relative;
  const char *t2 = params->target2_type ? params->target2_type : "";
  if (std::strcmp(t2, "rel") == 0) {
    globals->target2_reloc = R_ARM_REL32;
  } else if (std::strcmp(t2, "abs") == 0) {
    globals->target2_reloc = R_ARM_ABS32;
  } else if (std::strcmp(t2, "got-rel") == 0) {
    globals->target2_reloc = R_ARM_GOT_PREL;
  } else {
    // An unknown interpretation cannot be guessed: every TARGET2 word
    // would be left unrelocated, so the link stops here.
    _olib_error_handler("invalid TARGET2 relocation type '%s'", t2);
    olib_set_error(olib_error_bad_value);
    ok = false;
  }
  globals->v4bx_mode = params->v4bx_mode;
  globals->use_blx |= params->use_blx;
  globals->vfp11_mode = params->vfp11_mode;
  globals->stm32l4xx_mode = params->stm32l4xx_mode;
  globals->pic_veneers = params->pic_veneers;
  globals->cortex_a8_fix = params->cortex_a8_fix;
  globals->arm1176_fix = params->arm1176_fix;
  globals->cmse_implib = params->cmse_implib;
  globals->in_implib = params->in_implib;
  globals->be8_byteswap = params->be8_byteswap;
  if (is_arm_elf(output)) {
    auto *t = static_cast<elf32_arm_obj_tdata *>(output->private_data);
    t->no_enum_size_warning = params->no_enum_size_warning;
    t->no_wchar_size_warning = params->no_wchar_size_warning;
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Interworking glue.

namespace {

constexpr const char *glue_sections[] = {".glue_7", ".glue_7t", ".vfp11_veneer", ".v4_bx", ".text.stm32l4xx_veneer"};

olib_section *glue_section(olib_link_info *info, const char *name) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  return g && g->glue_owner ? olib_get_section_by_name(g->glue_owner, name) : nullptr;
}

}  // namespace

elf_link_hash_entry *elf32_arm_add_glue_symbol(olib_link_info *info, olib_section *sec, const char *name,
                                               uint64_t value) {
  olib_link_hash_entry *bh = nullptr;
  if (!_olib_generic_link_add_one_symbol(info, sec->owner, name, SYM_GLOBAL, sec, value, nullptr, true, false,
                                         &bh))
    return nullptr;
  auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
  h->type = STT_FUNC;
  h->target_internal = branch_to_arm;
  h->def_regular = 1;
  _olib_elf_link_hash_hide_symbol(info, h, true);
  return h;
}

bool olib_elf32_arm_add_glue_sections_to_olib(olib *obj, olib_link_info *info) {
  if (olib_link_relocatable(info)) return true;
  for (const char *name : glue_sections) {
    olib_section *s = olib_get_section_by_name(obj, name);
    if (s && (s->flags & SEC_LINKER_CREATED)) continue;
    s = olib_make_section_anyway_with_flags(obj, name,
                                            SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_IN_MEMORY | SEC_CODE |
                                                SEC_READONLY | SEC_LINKER_CREATED | SEC_KEEP);
    if (!s) return false;
    s->alignment_power = 2;
  }
  return true;
}

bool olib_elf32_arm_get_olib_for_interworking(olib *obj, olib_link_info *info) {
  if (olib_link_relocatable(info)) return true;
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (!g) return false;
  if (!g->glue_owner) g->glue_owner = obj;
  return true;
}

// The glue and the stubs are written while the inputs are relocated, so
// the glue owner's linker-made sections go out once all of them are.
bool elf32_arm_final_link(olib *output, olib_link_info *info) {
  if (!olib_elf_final_link(output, info)) return false;
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  // The dynamic object's sections went out with the dynamic sections.
  if (!g || !g->glue_owner || g->glue_owner == g->root.dynobj) return true;
  for (olib_section *s = g->glue_owner->sections; s; s = s->next) {
    if (!(s->flags & SEC_LINKER_CREATED) || (s->flags & SEC_EXCLUDE) || s->size == 0 || !s->contents ||
        !s->output_section || olib_is_abs_section(s->output_section))
      continue;
    if (!olib_set_section_contents(output, s->output_section, s->contents, int64_t(s->output_offset), s->size))
      return false;
  }
  return true;
}

static uint64_t arm_to_thumb_glue_size(olib_link_info *info) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (olib_link_pic(info) || g->root.is_relocatable_executable || g->pic_veneers) return 16;
  return g->use_blx ? 8 : 12;
}

// ARM-to-Thumb glue of a Thumb function, recorded once.
static bool record_arm_to_thumb_glue(olib_link_info *info, const char *name) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  std::string glue = std::string("__") + name + "_from_arm";
  if (elf_link_hash_lookup(&g->root, glue.c_str(), false, false, false)) return true;
  olib_section *s = glue_section(info, ".glue_7");
  if (!s) return false;
  if (!elf32_arm_add_glue_symbol(info, s, glue.c_str(), g->arm_glue_size + 1)) return false;
  uint64_t size = arm_to_thumb_glue_size(info);
  g->arm_glue_size += size;
  s->size += size;
  return true;
}

bool elf32_arm_add_export_glue(olib_link_info *info, elf_link_hash_entry *const *syms, size_t count) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  olib_section *glue = glue_section(info, ".glue_7");
  if (count == 0) return true;
  if (!g || !glue) {
    // The emulation gives every ARM link a glue owner.
    OLIB_ASSERT(false);
    return true;
  }
  for (size_t i = 0; i < count; i++) {
    elf_link_hash_entry *h = syms[i];
    const char *name = h->root.root.string;
    // The real location keeps a local name of its own, which the glue
    // and Thumb callers inside the output reach.
    std::string real_name = std::string("__real_") + name;
    elf_link_hash_entry *real =
        elf32_arm_add_glue_symbol(info, h->root.u.def.section, real_name.c_str(), h->root.u.def.value);
    if (!real || !record_arm_to_thumb_glue(info, name)) return false;
    real->target_internal = branch_to_thumb;
    real->size = h->size;
    std::string glue_name = std::string("__") + name + "_from_arm";
    elf_link_hash_entry *gh = elf_link_hash_lookup(&g->root, glue_name.c_str(), false, false, false);
    if (!gh) return false;
    elf32_arm_entry(h)->export_glue = real;
    h->root.u.def.section = glue;
    h->root.u.def.value = gh->root.u.def.value & ~uint64_t(1);
    h->type = STT_FUNC;
    h->target_internal = branch_to_arm;
  }
  return true;
}

static void record_v4bx_glue(olib_link_info *info, unsigned reg) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (reg >= 15 || g->v4bx_veneer_offsets[reg] != 0) return;
  olib_section *s = glue_section(info, ".v4_bx");
  if (!s) {
    OLIB_ASSERT(false);
    return;
  }
  char name[16];
  std::snprintf(name, sizeof name, "__bx_r%u", reg);
  OLIB_ASSERT(!elf_link_hash_lookup(&g->root, name, false, false, false));
  elf32_arm_add_glue_symbol(info, s, name, g->v4bx_glue_size);
  s->size += 12;
  g->v4bx_veneer_offsets[reg] = g->v4bx_glue_size | 2;
  g->v4bx_glue_size += 12;
}

// BLX is available from ARMv5T on (with the ARM1176 fix: from ARMv6T2, or
// ARMv7 on); once set it stays set.
static void settle_blx(olib_link_info *info) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  unsigned arch = olib_elf_get_obj_attr_int(info->output, OBJ_ATTR_PROC, Tag_CPU_arch);
  if (g->arm1176_fix ? (arch == 8 || arch >= 10) : arch > 2) g->use_blx = 1;
}

static bool elf32_arm_symbol_is_thumb(elf_link_hash_entry *h) {
  return h->target_internal == branch_to_thumb && h->type != STT_GNU_IFUNC;
}

bool olib_elf32_arm_process_before_allocation(olib *obj, olib_link_info *info) {
  if (olib_link_relocatable(info)) return true;
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (!g) return false;
  settle_blx(info);
  if (g->be8_byteswap && !olib_big_endian(obj)) {
    _olib_error_handler("%pB: BE8 images only valid in big-endian mode", obj);
    return false;
  }
  if (!g->glue_owner || !is_arm_elf(obj)) return true;
  const unsigned nlocals = local_symbol_count(obj);
  const uint64_t nsyms = symbol_count(obj);
  elf_link_hash_entry **hashes = elf_sym_hashes(obj);
  for (olib_section *sec = obj->sections; sec; sec = sec->next) {
    if (sec->reloc_count == 0 || (sec->flags & SEC_EXCLUDE) || !(sec->flags & SEC_RELOC)) continue;
    elf_internal_rela *relocs = _olib_elf_link_read_relocs(obj, sec, nullptr, nullptr, info->keep_memory);
    if (!relocs) return false;
    uint8_t *contents = nullptr;
    bool ok = true;
    for (uint32_t i = 0; i < sec->reloc_count && ok; i++) {
      unsigned r_type = unsigned(relocs[i].r_info & 0xff);
      uint64_t r_symndx = relocs[i].r_info >> 8;
      if (r_type == R_ARM_V4BX && g->v4bx_mode >= 2) {
        if (!contents && !sec->contents && !olib_malloc_and_get_section(obj, sec, &contents)) {
          ok = false;
          break;
        }
        const uint8_t *data = sec->contents ? sec->contents : contents;
        if (relocs[i].r_offset > sec->size || sec->size - relocs[i].r_offset < 4) continue;
        record_v4bx_glue(info, unsigned(obj->target->get_32(data + relocs[i].r_offset) & 0xf));
        continue;
      }
      if (r_symndx < nlocals || r_symndx >= nsyms || !hashes) continue;
      elf_link_hash_entry *h = hashes[r_symndx - nlocals];
      if (!h) continue;
      h = elf_follow_link(h);
      if (h->root.type != olib_link_hash_defined && h->root.type != olib_link_hash_defweak &&
          h->type != STT_GNU_IFUNC)
        continue;
      // Code in shared objects is reached through PLT entries, not glue.
      if (!h->def_regular && h->type != STT_GNU_IFUNC) continue;
      bool thumb = elf32_arm_symbol_is_thumb(h);
      const char *name = h->root.root.string;
      // The other branches between the instruction sets go through stubs
      // (sized after allocation).
      if (r_type == R_ARM_PC24 && thumb) ok = record_arm_to_thumb_glue(info, name);
    }
    std::free(contents);
    if (elf_section_data_of(sec)->relocs != relocs) std::free(relocs);
    if (!ok) return false;
  }
  return true;
}

bool olib_elf32_arm_allocate_interworking_sections(olib_link_info *info) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (!g || !g->glue_owner) return true;
  for (const char *name : glue_sections) {
    olib_section *s = olib_get_section_by_name(g->glue_owner, name);
    if (!s) continue;
    if (s->size == 0) {
      s->flags |= SEC_EXCLUDE;
      continue;
    }
    s->contents = static_cast<uint8_t *>(olib_zalloc(g->glue_owner, s->size));
    if (!s->contents) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The relocation scan: per symbol, the GOT entries of each kind, the PLT
// references (and whether Thumb code makes them) and the dynamic
// relocations its relocations will need.

namespace {

bool is_tls_descriptor_type(unsigned r_type) {
  return r_type == R_ARM_TLS_GOTDESC || r_type == R_ARM_TLS_CALL || r_type == R_ARM_THM_TLS_CALL ||
         r_type == R_ARM_TLS_DESCSEQ || r_type == R_ARM_THM_TLS_DESCSEQ;
}

unsigned got_kind_of(unsigned r_type) {
  switch (r_type) {
    case R_ARM_GOT32:
    case R_ARM_GOT_PREL: return GOT_NORMAL;
    case R_ARM_TLS_GD32: return GOT_TLS_GD;
    case R_ARM_TLS_IE32: return GOT_TLS_IE;
    default: return is_tls_descriptor_type(r_type) ? GOT_TLS_GDESC : GOT_UNKNOWN;
  }
}

// Two accesses to one symbol: the TLS kinds add up, and an initial-exec
// slot serves a descriptor access too.
unsigned merge_got_kind(unsigned old_kind, unsigned new_kind) {
  if (old_kind != GOT_UNKNOWN && old_kind != GOT_NORMAL && new_kind != GOT_NORMAL) new_kind |= old_kind;
  if ((new_kind & GOT_TLS_IE) && (new_kind & GOT_TLS_GDESC)) new_kind &= ~unsigned(GOT_TLS_GDESC);
  return new_kind;
}

// .iplt, .rel.iplt and .igot.plt: PLT entries of indirect functions that
// bind inside the output, in every kind of link.
bool create_ifunc_sections(olib *dynobj, olib_link_info *info) {
  elf_link_hash_table *e = elf_hash_table(info);
  if (e->iplt) return true;
  const elf_backend_data *bed = get_elf_backend_data(dynobj);
  const uint32_t flags = bed->dynamic_sec_flags;
  olib_section *s = olib_make_section_anyway_with_flags(dynobj, ".iplt", flags | SEC_READONLY | SEC_CODE);
  if (!s) return false;
  s->alignment_power = 2;
  e->iplt = s;
  s = olib_make_section_anyway_with_flags(dynobj, ".rel.iplt", flags | SEC_READONLY);
  if (!s) return false;
  s->alignment_power = 2;
  e->irelplt = s;
  s = olib_make_section_anyway_with_flags(dynobj, ".igot.plt", flags);
  if (!s) return false;
  s->alignment_power = 2;
  e->igotplt = s;
  return true;
}

}  // namespace

// The TLS model a relocation keeps: an executable knows every offset, so a
// descriptor access becomes local exec (local symbol) or initial exec.
unsigned elf32_arm_tls_transition(olib_link_info *info, unsigned r_type, elf_link_hash_entry *h) {
  if (olib_link_dll(info) || (h && h->root.type == olib_link_hash_undefweak)) return r_type;
  if (!is_tls_descriptor_type(r_type)) return r_type;
  return h ? R_ARM_TLS_IE32 : R_ARM_TLS_LE32;
}

namespace {

// The symbol of relocation REL of INPUT (H, or ISYM for a local one) and
// its type after the ABI's choices for TARGET1 and TARGET2 and the TLS
// relaxation, as the scan sees them.  False after an error, said.
bool scan_target(olib *input, olib_link_info *info, const elf_internal_rela *rel, elf_link_hash_entry *&h,
                 elf_internal_sym *&isym, unsigned &r_type) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  const uint64_t nsyms = symbol_count(input);
  const unsigned nlocals = local_symbol_count(input);
  elf_link_hash_entry **sym_hashes = elf_sym_hashes(input);
  uint64_t r_symndx = rel->r_info >> 8;
  r_type = unsigned(rel->r_info & 0xff);
  h = nullptr;
  isym = nullptr;
  if (r_symndx >= nsyms && !(r_symndx == 0 && nsyms == 0)) {
    _olib_error_handler("%pB: bad symbol index: %d", input, int(r_symndx));
    return false;
  }
  if (r_type == R_ARM_TARGET1) r_type = g->target1_relative ? R_ARM_REL32 : R_ARM_ABS32;
  if (r_type == R_ARM_TARGET2) r_type = unsigned(g->target2_reloc);
  if (r_symndx >= nlocals) {
    if (!sym_hashes || !sym_hashes[r_symndx - nlocals]) {
      _olib_error_handler("%pB: bad symbol index: %d", input, int(r_symndx));
      return false;
    }
    h = elf_follow_link(sym_hashes[r_symndx - nlocals]);
    h->ref_regular = 1;
  } else {
    isym = olib_sym_from_r_symndx(&g->local_symbol_cache, input, r_symndx);
    if (!isym) return false;
  }
  r_type = elf32_arm_tls_transition(info, r_type, h);
  return true;
}

// The GOT entry relocation REL (of R_TYPE, relaxed) asks for: counted by
// the scan (STEP 1), taken back (STEP -1) when the link drops the section
// after the scan, as the relocation pass never fills an entry for it.
// Returns the entry's kind (GOT_UNKNOWN for none); false in OK after an
// error.
unsigned count_got_reference(olib *input, olib_link_info *info, elf_link_hash_entry *h, elf_internal_sym *isym,
                             const elf_internal_rela *rel, unsigned r_type, int step, bool &ok) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  const uint64_t r_symndx = rel->r_info >> 8;
  auto add = [step](auto &count) { _olib_elf_step_refcount(count, step); };
  ok = true;
  if (r_type == R_ARM_TLS_LDM32) add(g->tls_module_got);
  unsigned kind = got_kind_of(r_type);
  if (kind != GOT_UNKNOWN && _olib_elf_got_tls_mismatch(input, h, isym, kind != GOT_NORMAL)) kind = GOT_UNKNOWN;
  if (kind == GOT_UNKNOWN) return kind;
  if (step < 0) {
    if (h) add(h->got.refcount);
    else if (local_got_offsets(input)) add(local_got_offsets(input)[r_symndx]);
    return kind;
  }
  if (kind == GOT_TLS_IE && !olib_link_executable(info)) info->dt_flags |= elf_dt::DF_STATIC_TLS;
  if (h) {
    h->got.refcount += 1;
    unsigned old_kind = elf32_arm_entry(h)->tls_type;
    elf32_arm_entry(h)->tls_type = uint8_t(merge_got_kind(old_kind, kind));
  } else {
    if (!allocate_local_got(input)) return ok = false, kind;
    local_got_offsets(input)[r_symndx] += 1;
    unsigned old_kind = local_tls_types(input)[r_symndx];
    local_tls_types(input)[r_symndx] = uint8_t(merge_got_kind(old_kind, kind));
  }
  return kind;
}

bool elf32_arm_check_relocs(olib *input, olib_link_info *info, olib_section *sec, const elf_internal_rela *relocs) {
  if (olib_link_relocatable(info)) return true;
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (!g || !is_arm_elf(input)) return true;
  olib *dynobj = owner_of_linker_sections(info, input);
  if (!create_ifunc_sections(dynobj, info)) return false;
  const bool pic = olib_link_pic(info);
  const bool alloc = (sec->flags & SEC_ALLOC) != 0;
  olib_section *sreloc = nullptr;

  for (uint32_t i = 0; i < sec->reloc_count; i++) {
    const elf_internal_rela *rel = &relocs[i];
    elf_link_hash_entry *h;
    elf_internal_sym *isym;
    unsigned r_type;
    if (!scan_target(input, info, rel, h, isym, r_type)) return false;
    elf32_arm_local_iplt_info *local_iplt = nullptr;
    // A local indirect function is reached through an .iplt entry of its
    // own, like a global one.
    if (isym && (isym->st_info & 0xf) == STT_GNU_IFUNC && alloc && elf_local_ifunc_kept(input, isym)) {
      local_iplt = elf32_arm_create_local_iplt(input, rel->r_info >> 8);
      if (!local_iplt) return false;
    }
    if (h && h->root.root.string && std::strcmp(h->root.root.string, "_GLOBAL_OFFSET_TABLE_") == 0)
      if (!create_got_section(dynobj, info)) return false;

    bool call_reloc = false, may_need_local_target = false, may_become_dynamic = false, pde_pointer = false;
    const olib_howto *howto = elf32_arm_howto_from_type(r_type);
    const char *name = h ? h->root.root.string : "a local symbol";
    bool ok;
    unsigned kind = count_got_reference(input, info, h, isym, rel, r_type, 1, ok);
    if (!ok) return false;
    if (kind != GOT_UNKNOWN && !create_got_section(dynobj, info)) return false;
    switch (r_type) {
      case R_ARM_TLS_LDM32:
        if (!create_got_section(dynobj, info)) return false;
        break;
      case R_ARM_GOTOFF32:
      case R_ARM_GOTPC:
        if (!create_got_section(dynobj, info)) return false;
        break;
      case R_ARM_PC24: case R_ARM_PLT32: case R_ARM_CALL: case R_ARM_JUMP24: case R_ARM_PREL31:
      case R_ARM_THM_CALL: case R_ARM_THM_JUMP24: case R_ARM_THM_JUMP19:
        call_reloc = true;
        may_need_local_target = true;
        break;
      case R_ARM_ABS12:
        may_need_local_target = true;
        break;
      case R_ARM_MOVW_ABS_NC: case R_ARM_MOVT_ABS: case R_ARM_THM_MOVW_ABS_NC: case R_ARM_THM_MOVT_ABS:
        if (pic) {
          _olib_error_handler("%pB: relocation %s against `%s' can not be used when making a shared object; "
                              "recompile with -fPIC",
                              input, howto ? howto->name : "?", name);
          olib_set_error(olib_error_bad_value);
          return false;
        }
        [[fallthrough]];
      case R_ARM_ABS32: case R_ARM_ABS32_NOI:
        if (h && olib_link_executable(info)) h->pointer_equality_needed = 1;
        [[fallthrough]];
      case R_ARM_REL32: case R_ARM_REL32_NOI: case R_ARM_MOVW_PREL_NC: case R_ARM_MOVT_PREL:
      case R_ARM_THM_MOVW_PREL_NC: case R_ARM_THM_MOVT_PREL:
        if (pic && alloc) {
          if (howto && howto->pc_relative && !h) {
            call_reloc = true;
            may_need_local_target = true;
          } else {
            may_become_dynamic = true;
          }
        } else {
          may_need_local_target = true;
          pde_pointer = r_type == R_ARM_ABS32 || r_type == R_ARM_ABS32_NOI;
        }
        break;
      case R_ARM_GNU_VTINHERIT:
        if (!olib_elf_gc_record_vtinherit(input, sec, h, rel->r_offset)) return false;
        break;
      case R_ARM_GNU_VTENTRY:
        if (!olib_elf_gc_record_vtentry(input, sec, h, rel->r_addend)) return false;
        break;
      default: break;
    }
    // References to an indirect function go through its PLT entry, also
    // in a static link.
    if (h && h->type == STT_GNU_IFUNC && alloc) h->needs_plt = 1;
    if (h && call_reloc) h->needs_plt = 1;
    else if (h && may_need_local_target) h->non_got_ref = 1;

    if (may_need_local_target && local_iplt) {
      if (local_iplt->root.refcount != -1) local_iplt->root.refcount += 1;
      if (!call_reloc) local_iplt->plt_noncall_refcount += 1;
      if (r_type == R_ARM_THM_CALL) local_iplt->plt_maybe_thumb_refcount += 1;
      if (r_type == R_ARM_THM_JUMP24 || r_type == R_ARM_THM_JUMP19) local_iplt->plt_thumb_refcount += 1;
    } else if (may_need_local_target && h && alloc) {
      auto *eh = elf32_arm_entry(h);
      if (h->plt.refcount != -1) h->plt.refcount += 1;
      if (!call_reloc) eh->plt_noncall_refcount += 1;
      if (r_type == R_ARM_THM_CALL) eh->plt_maybe_thumb_refcount += 1;
      if (r_type == R_ARM_THM_JUMP24 || r_type == R_ARM_THM_JUMP19) eh->plt_thumb_refcount += 1;
    } else if (h && h->type == STT_GNU_IFUNC && alloc && (kind == GOT_NORMAL || r_type == R_ARM_GOTOFF32) &&
               h->plt.refcount != -1) {
      // A GOT load of an indirect function reads the slot of its PLT
      // entry, which the resolver's answer fills; its offset from the GOT
      // is the entry's.
      h->plt.refcount += 1;
      if (r_type == R_ARM_GOTOFF32) elf32_arm_entry(h)->plt_noncall_refcount += 1;
    } else if (local_iplt && (kind == GOT_NORMAL || r_type == R_ARM_GOTOFF32)) {
      // A local one the same: its GOT word and its offset from the GOT
      // hold its entry, not the resolver.
      if (local_iplt->root.refcount != -1) local_iplt->root.refcount += 1;
      local_iplt->plt_noncall_refcount += 1;
    }

    auto count_dynamic = [&](elf_dyn_relocs **head) {
      if (!sreloc) {
        sreloc = _olib_elf_make_dynamic_reloc_section(sec, dynobj, 2, input, false);
        if (!sreloc) return false;
      }
      return _olib_elf_count_dyn_reloc(head, dynobj, sec, howto && howto->pc_relative);
    };
    // A position-dependent executable's pointer to a symbol that a shared
    // object may define: the loader writes it when the executable keeps no
    // copy of the symbol (the sizing decides), so a dynamic relocation is
    // counted for it.
    if (pde_pointer && h && alloc && (h->root.type == olib_link_hash_defweak || !h->def_regular) &&
        !count_dynamic(&h->dyn_relocs))
      return false;
    // A word holding a local absolute symbol is final: no record.
    if (may_become_dynamic && !(h == nullptr && elf32_arm_local_absolute(isym))) {
      if (!count_dynamic((!h && local_iplt) ? &local_iplt->dyn_relocs : elf_dyn_relocs_head(input, sec, h, isym)))
        return false;
      // An indirect function whose address a shared object or PIE stores
      // gets its PLT entry too: the stored address is that entry's.
      if (h && h->type == STT_GNU_IFUNC) {
        if (h->plt.refcount != -1) h->plt.refcount += 1;
        elf32_arm_entry(h)->plt_noncall_refcount += 1;
      } else if (local_iplt) {
        if (local_iplt->root.refcount != -1) local_iplt->root.refcount += 1;
        local_iplt->plt_noncall_refcount += 1;
      }
    }
  }
  return true;
}

// The scan's GOT counts of a section the link has dropped since, taken
// back: the sizing then makes no entry (and no record) that only the
// section asked for.
bool elf32_arm_uncount_relocs(olib *input, olib_link_info *info, olib_section *sec, const elf_internal_rela *relocs) {
  if (!elf32_arm_hash_table(info) || !is_arm_elf(input)) return true;
  for (uint32_t i = 0; i < sec->reloc_count; i++) {
    elf_link_hash_entry *h;
    elf_internal_sym *isym;
    unsigned r_type;
    bool ok;
    if (!scan_target(input, info, &relocs[i], h, isym, r_type)) return false;
    count_got_reference(input, info, h, isym, &relocs[i], r_type, -1, ok);
  }
  return true;
}

}  // namespace

// A symbol that becomes indirect (a versioned definition's default name,
// or a symbol a dynamic object's weak definition stands for) hands its
// ARM PLT counts, and its TLS kind unless the real symbol counts GOT
// references of its own, to the symbol it now stands for; the generic copy
// does the rest.
static void elf32_arm_copy_indirect_symbol(olib_link_info *info, elf_link_hash_entry *dir,
                                           elf_link_hash_entry *ind) {
  elf32_arm_link_hash_entry *edir = elf32_arm_entry(dir), *eind = elf32_arm_entry(ind);
  if (ind->root.type == olib_link_hash_indirect) {
    edir->plt_thumb_refcount += eind->plt_thumb_refcount;
    eind->plt_thumb_refcount = 0;
    edir->plt_maybe_thumb_refcount += eind->plt_maybe_thumb_refcount;
    eind->plt_maybe_thumb_refcount = 0;
    edir->plt_noncall_refcount += eind->plt_noncall_refcount;
    eind->plt_noncall_refcount = 0;
    // An indirection never owns an .iplt entry.
    OLIB_ASSERT(!eind->is_iplt);
    if (dir->got.refcount <= 0) {
      edir->tls_type = eind->tls_type;
      eind->tls_type = GOT_UNKNOWN;
    }
  }
  _olib_elf_link_hash_copy_indirect(info, dir, ind);
}

void elf32_arm_add_link_hooks(elf_backend_data *b) {
  b->elf_backend_copy_indirect_symbol = elf_hook_of(elf32_arm_copy_indirect_symbol);
  b->check_relocs = elf_hook_of(elf32_arm_check_relocs);
  b->uncount_relocs = elf_hook_of(elf32_arm_uncount_relocs);
  b->elf_backend_create_dynamic_sections = elf_hook_of(elf32_arm_create_dynamic_sections);
  b->elf_backend_adjust_dynamic_symbol = elf_hook_of(elf32_arm_adjust_dynamic_symbol);
  b->elf_backend_always_size_sections = elf_hook_of(elf32_arm_always_size_sections);
  b->elf_backend_size_dynamic_sections = elf_hook_of(elf32_arm_size_dynamic_sections);
  b->elf_backend_relocate_section = elf_hook_of(elf32_arm_relocate_section);
  b->elf_backend_discard_info = elf_hook_of(elf32_arm_discard_info);
  b->elf_backend_finish_dynamic_symbol = elf_hook_of(elf32_arm_finish_dynamic_symbol);
  b->elf_backend_finish_dynamic_sections = elf_hook_of(elf32_arm_finish_dynamic_sections);
  b->elf_backend_finish_local_ifuncs = elf_hook_of(elf32_arm_write_unreached_local_iplt_entries);
  b->elf_backend_filter_implib_symbols = elf_hook_of(elf32_arm_filter_implib_symbols);
  b->gc_mark_hook = elf_hook_of(elf32_arm_gc_mark_hook);
  b->gc_mark_extra_sections = elf_hook_of(elf32_arm_gc_mark_extra_sections);
  b->elf_backend_update_relocs = elf_hook_of(elf32_arm_update_relocs);
  b->elf_backend_begin_write_processing_link = elf_hook_of(elf32_arm_begin_write_processing);
  b->elf_backend_count_additional_relocs = elf_hook_of(elf32_arm_count_additional_relocs);
  elf32_arm_add_map_hooks(b);
}
