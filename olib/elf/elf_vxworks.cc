// What the VxWorks loader expects of an ELF output beyond the generic:
// its thread-local data and variable sections get dynamic tags of their
// own (the ARM and x86 back ends add them beside the common tags when the
// output is for VxWorks), the GOT table symbols __GOTT_BASE__ and
// __GOTT_INDEX__ are weak where they come from elsewhere and never weak
// in the output, and an executable's PLT relocations are kept in a
// section of their own for a loader that does not bind lazily.
#include <cstring>

#include "olib/elf/elflink_private.h"

using namespace elfc;

namespace {

constexpr uint64_t DT_VX_WRS_TLS_DATA_START = 0x60000010, DT_VX_WRS_TLS_DATA_SIZE = 0x60000011,
                   DT_VX_WRS_TLS_VARS_START = 0x60000012, DT_VX_WRS_TLS_VARS_SIZE = 0x60000013,
                   DT_VX_WRS_TLS_DATA_ALIGN = 0x60000015;
constexpr uint32_t vxworks_os = 3;

// Whether NAME, after the leading character of TARGET (which must be
// there when the target has one), is one of the GOT table symbols.
bool gott_symbol_p(const olib_target *target, const char *name) {
  if (name == nullptr) return false;
  if (const char lead = target != nullptr ? target->symbol_leading_char : 0; lead != 0) {
    if (name[0] != lead) return false;
    ++name;
  }
  return std::strcmp(name, "__GOTT_BASE__") == 0 || std::strcmp(name, "__GOTT_INDEX__") == 0;
}

}  // namespace

bool elf_vxworks_add_symbol_hook(olib *obj, olib_link_info *info, elf_internal_sym *sym, const char **name,
                                 uint32_t *flags, olib_section **, uint64_t *) {
  if ((olib_link_pic(info) || (obj->flags & OLIB_DYNAMIC) != 0) && gott_symbol_p(obj->target, *name)) {
    sym->st_info = st_info(STB_WEAK, st_type(sym->st_info));
    *flags |= SYM_WEAK;
  }
  return true;
}

int elf_vxworks_link_output_symbol_hook(olib_link_info *, const char *, elf_internal_sym *sym, olib_section *,
                                        elf_link_hash_entry *h) {
  if (h != nullptr && h->root.type == olib_link_hash_undefweak) {
    const olib *owner = h->root.u.undef.obj;
    if (gott_symbol_p(owner != nullptr ? owner->target : nullptr, h->root.root.string))
      sym->st_info = st_info(STB_GLOBAL, st_type(sym->st_info));
  }
  return 1;
}

bool elf_vxworks_create_dynamic_sections(olib *dynobj, olib_link_info *info, olib_section **srelplt2) {
  const elf_backend_data *bed = get_elf_backend_data(dynobj);
  if (!olib_link_pic(info)) {
    const char *name = bed_flag(bed, elf_bed_flag::default_use_rela_p) ? ".rela.plt.unloaded" : ".rel.plt.unloaded";
    olib_section *s = olib_make_section_anyway_with_flags(
        dynobj, name, SEC_HAS_CONTENTS | SEC_IN_MEMORY | SEC_READONLY | SEC_LINKER_CREATED);
    if (s == nullptr) return false;
    s->alignment_power = bed->s->file_align_log2;
    *srelplt2 = s;
  }
  elf_link_hash_table *htab = elf_hash_table(info);
  // The loader looks the GOT up by its symbol.
  if (elf_link_hash_entry *h = htab->hgot) {
    h->other = uint8_t((h->other & ~3u) | STV_DEFAULT_VIS);
    h->forced_local = 0;
    h->dynindx = -2;
    if (!olib_elf_link_record_dynamic_symbol(info, h)) return false;
  }
  if (elf_link_hash_entry *h = htab->hplt) {
    h->dynindx = -2;
    h->type = STT_FUNC;
  }
  return true;
}

// The loader resolves a kept relocation against a symbol that only a
// shared library defines by itself; in an executable or shared output it
// is written against the symbol's output section instead (the VxWorks
// targets are ELF32: symbol index above the 8 type bits), and its slot in
// the hash entries is cleared so the final index pass leaves it alone.
bool elf_vxworks_emit_relocs(olib *output, olib_section *input_section, elf_internal_shdr *input_rel_hdr,
                             elf_internal_rela *internal_relocs, elf_link_hash_entry **rel_hash) {
  if ((output->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)) != 0 && input_rel_hdr->sh_entsize != 0 &&
      rel_hash != nullptr) {
    const unsigned per_ext = get_elf_backend_data(output)->s->relocs_per_file_reloc;
    const uint64_t count = input_rel_hdr->sh_size / input_rel_hdr->sh_entsize;
    for (uint64_t i = 0; i < count; ++i) {
      elf_link_hash_entry *h = rel_hash[i];
      if (h == nullptr ||
          (h->root.type != olib_link_hash_defined && h->root.type != olib_link_hash_defweak) ||
          !h->def_dynamic || h->def_regular || h->root.u.def.section->output_section == nullptr)
        continue;
      const olib_section *sec = h->root.u.def.section;
      elf_internal_rela *irela = internal_relocs + i * per_ext;
      irela->r_info = (uint64_t(uint32_t(sec->output_section->target_index)) << 8) | (irela->r_info & 0xff);
      irela->r_addend = olib_addend_add(irela->r_addend, h->root.u.def.value + sec->output_offset);
      rel_hash[i] = nullptr;
    }
  }
  return _olib_elf_link_output_relocs(output, input_section, input_rel_hdr, internal_relocs, rel_hash);
}

bool elf_vxworks_final_write_processing(olib *obj) {
  olib_section *unloaded = olib_get_section_by_name(obj, ".rel.plt.unloaded");
  if (unloaded == nullptr) unloaded = olib_get_section_by_name(obj, ".rela.plt.unloaded");
  if (unloaded != nullptr) {
    elf_internal_shdr &hdr = elf_section_data_of(unloaded)->this_hdr;
    hdr.sh_link = elf_tdata(obj)->symtab_section;
    if (const olib_section *plt = olib_get_section_by_name(obj, ".plt")) hdr.sh_info = unsigned(elf_section_index(plt));
  }
  return _olib_elf_final_write_processing(obj);
}

bool elf_vxworks_add_dynamic_entries(olib *output, olib_link_info *info) {
  if (olib_get_section_by_name(output, ".tls_data") != nullptr &&
      (!_olib_elf_add_dynamic_entry(info, DT_VX_WRS_TLS_DATA_START, 0) ||
       !_olib_elf_add_dynamic_entry(info, DT_VX_WRS_TLS_DATA_SIZE, 0) ||
       !_olib_elf_add_dynamic_entry(info, DT_VX_WRS_TLS_DATA_ALIGN, 0)))
    return false;
  if (olib_get_section_by_name(output, ".tls_vars") != nullptr &&
      (!_olib_elf_add_dynamic_entry(info, DT_VX_WRS_TLS_VARS_START, 0) ||
       !_olib_elf_add_dynamic_entry(info, DT_VX_WRS_TLS_VARS_SIZE, 0)))
    return false;
  return true;
}

bool elf_vxworks_finish_dynamic_entry(olib *output, elf_internal_dyn *dyn) {
  const char *name = nullptr;
  switch (dyn->d_tag) {
    case DT_VX_WRS_TLS_DATA_START:
    case DT_VX_WRS_TLS_DATA_SIZE:
    case DT_VX_WRS_TLS_DATA_ALIGN:
      name = ".tls_data";
      break;
    case DT_VX_WRS_TLS_VARS_START:
    case DT_VX_WRS_TLS_VARS_SIZE:
      name = ".tls_vars";
      break;
    default:
      return false;
  }
  olib_section *sec = olib_get_section_by_name(output, name);
  if (sec == nullptr) return false;
  switch (dyn->d_tag) {
    case DT_VX_WRS_TLS_DATA_START:
    case DT_VX_WRS_TLS_VARS_START:
      dyn->d_un = sec->vma;
      break;
    case DT_VX_WRS_TLS_DATA_ALIGN:
      dyn->d_un = uint64_t(1) << sec->alignment_power;
      break;
    default:
      dyn->d_un = sec->size;
      break;
  }
  return true;
}

bool _olib_elf_maybe_vxworks_add_dynamic_tags(olib *output, olib_link_info *info, bool need_dynamic_reloc) {
  if (!_olib_elf_add_dynamic_tags(output, info, need_dynamic_reloc)) return false;
  elf_link_hash_table *htab = elf_hash_table(info);
  if (htab->dynamic_sections_created && htab->target_os == vxworks_os)
    return elf_vxworks_add_dynamic_entries(output, info);
  return true;
}
