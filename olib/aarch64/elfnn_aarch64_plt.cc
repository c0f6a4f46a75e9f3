// The shape of the AArch64 PLT: which templates a link uses once its
// branch-protection options are known (a BTI landing pad first, a PAC
// authentication of the loaded address before the branch), and, for tools
// that name PLT entries of a linked output, where each entry lies.  An
// output's PLT type is not stored in the file: it is found again from the
// ".dynamic" tags DT_AARCH64_BTI_PLT and DT_AARCH64_PAC_PLT.
#include <cstdlib>

#include "olib/aarch64/elf_aarch64_link.h"

namespace {

// The PLT type of a linked object from its dynamic tags (0 without them).
int plt_type_from_dynamic(olib *obj) {
  olib_section *dyn = olib_get_section_by_name(obj, ".dynamic");
  if (dyn == nullptr) return 0;
  uint8_t *contents = nullptr;
  if (!olib_malloc_and_get_section(obj, dyn, &contents)) {
    std::free(contents);
    return 0;
  }
  const elf_backend_data *bed = get_elf_backend_data(obj);
  const uint64_t entry = bed->s->dyn_size;
  int type = 0;
  for (uint64_t at = 0; entry != 0 && at + entry <= dyn->size; at += entry) {
    elf_internal_dyn d;
    bed->s->swap_dyn_in(obj, contents + at, &d);
    if (d.d_tag == DT_AARCH64_BTI_PLT) type |= PLT_BTI;
    else if (d.d_tag == DT_AARCH64_PAC_PLT) type |= PLT_PAC;
  }
  std::free(contents);
  return type;
}

}  // namespace

void setup_plt_values(olib_link_info *info, int plt_type) {
  elf_aarch64_link_hash_table *htab = elf_aarch64_hash_table(info);
  // With BTI every entry starts with a landing pad, whatever the output:
  // a long-branch stub reaches an entry through BR x16, and an executable's
  // entry may stand for the function's address and be called indirectly.
  if (plt_type == (PLT_BTI | PLT_PAC)) {
    htab->plt0_entry = elf64_aarch64_small_plt0_bti_entry;
    htab->plt_entry_size = 24;
    htab->plt_entry = elf64_aarch64_small_plt_bti_pac_entry;
  } else if (plt_type == PLT_BTI) {
    htab->plt0_entry = elf64_aarch64_small_plt0_bti_entry;
    htab->plt_entry_size = 24;
    htab->plt_entry = elf64_aarch64_small_plt_bti_entry;
  } else if (plt_type == PLT_PAC) {
    htab->plt_entry_size = 24;
    htab->plt_entry = elf64_aarch64_small_plt_pac_entry;
  }
}

unsigned elf64_aarch64_reloc_type_class(const olib_link_info *info, const olib_section *,
                                        const elf_internal_rela *rela) {
  const bool ilp32 = elf_aarch64_hash_table(info)->ilp32;
  // A relocation against an indirect function runs its resolver: it goes
  // after the others, whatever its type.
  const elf_link_hash_table *htab = elf_hash_table(info);
  const uint64_t symndx = elf_aarch64_r_sym(ilp32, rela->r_info);
  if (htab->dynsym != nullptr && htab->dynsym->contents != nullptr && symndx != 0) {
    olib *output = info->output;
    const elf_backend_data *bed = get_elf_backend_data(output);
    const uint64_t sym_size = bed->s->sym_size;
    elf_internal_sym sym;
    if (symndx >= htab->dynsym->size / sym_size ||
        !bed->s->swap_symbol_in(output, htab->dynsym->contents + symndx * sym_size, nullptr, &sym))
      _olib_error_handler("%pB symbol number %lu references nonexistent SHT_SYMTAB_SHNDX section", output,
                          (unsigned long)symndx);
    else if (elfc::st_type(sym.st_info) == elfc::STT_GNU_IFUNC)
      return reloc_class_ifunc;
  }
  if (ilp32) {
    switch (elf_aarch64_r_type(true, rela->r_info)) {
      case 183: return reloc_class_relative;  // R_AARCH64_P32_RELATIVE
      case 182: return reloc_class_plt;       // R_AARCH64_P32_JUMP_SLOT
      case 180: return reloc_class_copy;      // R_AARCH64_P32_COPY
      case 188: return reloc_class_ifunc;     // R_AARCH64_P32_IRELATIVE
      default: return reloc_class_normal;
    }
  }
  switch (unsigned(rela->r_info & 0xffffffff)) {
    case R_AARCH64_RELATIVE: return reloc_class_relative;
    case R_AARCH64_JUMP_SLOT: return reloc_class_plt;
    case R_AARCH64_COPY: return reloc_class_copy;
    case R_AARCH64_IRELATIVE: return reloc_class_ifunc;
    default: return reloc_class_normal;
  }
}

int64_t elf64_aarch64_get_synthetic_symtab(olib *obj, int64_t symcount, olib_symbol **syms, int64_t dynsymcount,
                                           olib_symbol **dynsyms, olib_symbol **ret) {
  static_cast<elf_aarch64_obj_data *>(obj->private_data)->plt_type = plt_type_from_dynamic(obj);
  return _olib_elf_get_synthetic_symtab(obj, symcount, syms, dynsymcount, dynsyms, ret);
}

bool elf_aarch64_hash_symbol(elf_link_hash_entry *h) {
  // A pure PLT import: its dynamic symbol is undefined with no address the
  // program compares, so nothing looks it up by name in this object.
  if (h->plt.offset != ~uint64_t(0) && !h->def_regular && !h->pointer_equality_needed) return false;
  return _olib_elf_hash_symbol(h);
}
