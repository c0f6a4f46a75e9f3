// Object hooks of the x86 ELF back ends: private data, recognition by
// architecture, the x86-64 unwind section type and large-model sections,
// and i386's ".reloc" and ".X" local labels.
#include <cstring>

#include "olib/elf/elf_olib.h"
#include "olib/x86/elf_x86.h"

using namespace elfc;

bool _olib_x86_elf_mkobject(olib *obj) {
  return olib_elf_allocate_object(obj, sizeof(elf_x86_obj_data), get_elf_backend_data(obj)->target_id);
}

bool elf64_x86_64_elf_object_p(olib *obj) { return olib_default_set_arch_mach(obj, olib_arch_i386, olib_mach_x86_64); }
bool elf32_x86_64_elf_object_p(olib *obj) { return olib_default_set_arch_mach(obj, olib_arch_i386, olib_mach_x64_32); }
bool elf64_l1om_elf_object_p(olib *obj) { return olib_default_set_arch_mach(obj, olib_arch_l1om, olib_mach_l1om); }
bool elf64_k1om_elf_object_p(olib *obj) { return olib_default_set_arch_mach(obj, olib_arch_k1om, olib_mach_k1om); }
bool elf32_iamcu_elf_object_p(olib *obj) {
  return olib_default_set_arch_mach(obj, olib_arch_iamcu, olib_mach_i386_iamcu);
}

bool elf_x86_64_section_from_shdr(olib *obj, elf_internal_shdr *hdr, const char *name, int index) {
  if (hdr->sh_type != SHT_X86_64_UNWIND) return false;
  return _olib_elf_make_section_from_shdr(obj, hdr, name, index);
}

// ".reloc" is a PE image's base-relocation data carried in an ELF file, not a
// relocation section of ours.
bool elf_i386_fake_sections(olib *, elf_internal_shdr *hdr, olib_section *sec) {
  if (std::strcmp(sec->name, ".reloc") == 0) hdr->sh_type = SHT_PROGBITS;
  return true;
}

bool elf_i386_is_local_label_name(olib *obj, const char *name) {
  if (name[0] == '.' && name[1] == 'X') return true;
  return _olib_elf_is_local_label_name(obj, name);
}

const elf_special_section elf_x86_64_special_sections[] = {
    {".gnu.linkonce.lb", 16, -2, SHT_NOBITS, SHF_ALLOC + SHF_WRITE + SHF_X86_64_LARGE},
    {".gnu.linkonce.lr", 16, -2, SHT_PROGBITS, SHF_ALLOC + SHF_X86_64_LARGE},
    {".gnu.linkonce.lt", 16, -2, SHT_PROGBITS, SHF_ALLOC + SHF_EXECINSTR + SHF_X86_64_LARGE},
    {".lbss", 5, -2, SHT_NOBITS, SHF_ALLOC + SHF_WRITE + SHF_X86_64_LARGE},
    {".ldata", 6, -2, SHT_PROGBITS, SHF_ALLOC + SHF_WRITE + SHF_X86_64_LARGE},
    {".lrodata", 8, -2, SHT_PROGBITS, SHF_ALLOC + SHF_X86_64_LARGE},
    {nullptr, 0, 0, 0, 0},
};
