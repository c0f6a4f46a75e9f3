// Dynamic tags of the VxWorks loader: its thread-local data and variable
// sections get tags of their own, and the ARM and x86 back ends add them
// beside the common dynamic tags when the output is for VxWorks.
#include "olib/elf/elflink_private.h"

namespace {

constexpr uint64_t DT_VX_WRS_TLS_DATA_START = 0x60000010, DT_VX_WRS_TLS_DATA_SIZE = 0x60000011,
                   DT_VX_WRS_TLS_VARS_START = 0x60000012, DT_VX_WRS_TLS_VARS_SIZE = 0x60000013,
                   DT_VX_WRS_TLS_DATA_ALIGN = 0x60000015;
constexpr uint32_t vxworks_os = 3;

}  // namespace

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
