// Object hooks of the x86 ELF back ends: private data, recognition by
// architecture, the x86-64 unwind section type and large-model sections,
// the x86-64 large commons, and i386's ".reloc" and ".X" local labels.
//
// Large commons (section index SHN_X86_64_LCOMMON) are commons of the large
// code model: they are allocated from a "LARGE_COMMON" section of their
// object, which the scripts place in .lbss, and a shared section of the
// library stands for them in an object's canonical symbols.  A large and a
// normal common of one name end as a normal common.
#include <cstring>

#include "olib/elf/elf_link.h"
#include "olib/elf/elf_olib.h"
#include "olib/x86/elf_x86.h"

using namespace elfc;

namespace {

olib_symbol large_common_symbol = {nullptr, "LARGE_COMMON", 0, SYM_SECTION_SYM, &_olib_elf_large_com_section, {nullptr}};

constexpr olib_section make_large_common_section() {
  olib_section sec{};
  sec.name = "LARGE_COMMON";
  sec.id = 4;  // after the four standard sections, below the ids of made sections
  sec.flags = SEC_IS_COMMON;
  sec.gc_mark = 1;
  sec.output_section = &_olib_elf_large_com_section;
  sec.symbol = &large_common_symbol;
  sec.symbol_slot_set = 1;
  return sec;
}

bool large_section(const olib_section *sec) {
  if (sec == &_olib_elf_large_com_section) return true;
  return sec->owner != nullptr && olib_is_elf(sec->owner) && sec->format_data != nullptr &&
         (elf_section_flags(sec) & SHF_X86_64_LARGE) != 0;
}

}  // namespace

constinit olib_section _olib_elf_large_com_section = make_large_common_section();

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

void elf_x86_64_symbol_processing(olib *, olib_symbol *sym) {
  auto *esym = reinterpret_cast<elf_symbol_type *>(sym);
  if (esym->internal_elf_sym.st_shndx != SHN_X86_64_LCOMMON) return;
  sym->section = &_olib_elf_large_com_section;
  sym->value = esym->internal_elf_sym.st_size;
  sym->flags &= ~SYM_GLOBAL;
}

bool elf_x86_64_elf_section_from_olib_section(olib *, olib_section *sec, int *index) {
  if (sec != &_olib_elf_large_com_section) return false;
  *index = SHN_X86_64_LCOMMON;
  return true;
}

bool elf_x86_64_common_definition(elf_internal_sym *sym) {
  return sym->st_shndx == SHN_COMMON || sym->st_shndx == SHN_X86_64_LCOMMON;
}

unsigned elf_x86_64_common_section_index(olib_section *sec) {
  return large_section(sec) ? SHN_X86_64_LCOMMON : SHN_COMMON;
}

olib_section *elf_x86_64_common_section(olib_section *sec) {
  return large_section(sec) ? &_olib_elf_large_com_section : olib_com_section_ptr;
}

bool elf_x86_64_add_symbol_hook(olib *obj, olib_link_info *, elf_internal_sym *sym, const char **, uint32_t *,
                                olib_section **sec, uint64_t *value) {
  if (sym->st_shndx != SHN_X86_64_LCOMMON) return true;
  // Only the section made here holds the object's large commons: a section
  // of the file by that name (a relocatable link's output has one) is
  // ordinary contents.
  olib_section *lcomm = olib_get_linker_section(obj, "LARGE_COMMON");
  if (lcomm == nullptr || (lcomm->flags & SEC_IS_COMMON) == 0) {
    lcomm = olib_make_section_anyway_with_flags(obj, "LARGE_COMMON",
                                                SEC_ALLOC | SEC_IS_COMMON | SEC_LINKER_CREATED);
    if (lcomm == nullptr) return false;
    elf_section_data_of(lcomm)->this_hdr.sh_flags |= SHF_X86_64_LARGE;
  }
  *sec = lcomm;
  *value = sym->st_size;
  return true;
}

bool elf_x86_64_merge_symbol(elf_link_hash_entry *h, const elf_internal_sym *sym, olib_section **psec, bool newdef,
                             bool, olib *oldobj, const olib_section *oldsec) {
  // A common met again in the other kind of common section.
  if (h->root.type != olib_link_hash_common || newdef || !olib_is_com_section(*psec) || oldsec == *psec)
    return true;
  if (sym->st_shndx == SHN_COMMON && large_section(oldsec)) {
    olib_section *normal = olib_make_section_old_way(oldobj, "COMMON");
    if (normal == nullptr) return false;
    normal->flags |= SEC_ALLOC;
    h->root.u.c.p->section = normal;
  } else if (sym->st_shndx == SHN_X86_64_LCOMMON && !large_section(oldsec)) {
    *psec = olib_com_section_ptr;
  }
  return true;
}

bool elf_x86_64_relocs_compatible(const olib_target *input, const olib_target *output) {
  auto *ibed = static_cast<const elf_backend_data *>(input->backend_data);
  auto *obed = static_cast<const elf_backend_data *>(output->backend_data);
  return ibed != nullptr && obed != nullptr && ibed->s->elf_class == obed->s->elf_class &&
         _olib_elf_relocs_compatible(input, output);
}

int elf_x86_64_additional_program_headers(olib *obj, olib_link_info *) {
  int count = 0;
  // The large data sections are loaded apart from the others.
  for (const char *name : {".lrodata", ".ldata"}) {
    const olib_section *sec = olib_get_section_by_name(obj, name);
    if (sec != nullptr && (sec->flags & SEC_LOAD) != 0) ++count;
  }
  return count;
}
