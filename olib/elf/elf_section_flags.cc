// INPUT_SECTION_FLAGS of linker scripts tested against ELF section flags:
// the named flags are resolved once per list into the flags a section must
// have and the flags it must not have.
#include <cstring>

#include "olib/elf/elf_olib.h"
#include "olib/olib_link.h"

namespace {

struct elf_flag_name {
  const char *name;
  uint32_t value;
};

const elf_flag_name elf_flags_to_names[] = {
    {"SHF_WRITE", 0x1},          {"SHF_ALLOC", 0x2},   {"SHF_EXECINSTR", 0x4},         {"SHF_MERGE", 0x10},
    {"SHF_STRINGS", 0x20},       {"SHF_INFO_LINK", 0x40}, {"SHF_LINK_ORDER", 0x80},   {"SHF_OS_NONCONFORMING", 0x100},
    {"SHF_GROUP", 0x200},        {"SHF_TLS", 0x400},   {"SHF_MASKOS", 0xff00000},      {"SHF_EXCLUDE", 0x80000000u},
};

}  // namespace

bool olib_elf_lookup_section_flags(olib_link_info *info, olib_flag_info *finfo, olib_section *sec) {
  if (finfo == nullptr) return true;
  if (!finfo->flags_initialized) {
    uint32_t with = 0, without = 0;
    for (unsigned i = 0; i < finfo->flag_list_count; ++i) {
      olib_flag_info_list &flag = finfo->flag_list[i];
      const elf_flag_name *known = nullptr;
      for (const elf_flag_name &row : elf_flags_to_names)
        if (std::strcmp(row.name, flag.name) == 0) known = &row;
      // The machine's own flag names.
      elf_flag_name machine{flag.name, 0};
      const elf_backend_data *bed = olib_is_elf(sec->owner) ? get_elf_backend_data(sec->owner) : nullptr;
      if (known == nullptr && bed && bed->elf_backend_lookup_section_flags_hook) {
        machine.value = reinterpret_cast<uint32_t (*)(const char *)>(bed->elf_backend_lookup_section_flags_hook)(
            flag.name);
        if (machine.value != 0) known = &machine;
      }
      if (known == nullptr) {
        // The list stays unresolved, so every section is refused.
        info->callbacks->einfo("unrecognized INPUT_SECTION_FLAG %s\n", flag.name);
        return false;
      }
      flag.compare = known->value;
      flag.valid = true;
      (flag.with == 0 ? with : without) |= known->value;
    }
    finfo->only_with_flags = with;
    finfo->not_with_flags = without;
    finfo->flags_initialized = true;
  }
  uint64_t flags = sec->format_data != nullptr ? elf_section_flags(sec) : 0;
  return (flags & finfo->only_with_flags) == finfo->only_with_flags && (flags & finfo->not_with_flags) == 0;
}
