// Synthetic "@plt" symbols of linked ELF outputs.  A call through the PLT
// lands on an entry no symbol table names; tools that list or disassemble an
// executable or shared object name each entry after the symbol of its PLT
// relocation ("puts@plt").  The back end says where entry n lies
// (`plt_sym_val`); the names and the symbols live in one block that the
// caller frees.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "olib/elf/elf_olib.h"

using namespace elfc;

namespace {

// The PLT relocation section: named by the back end, linked to the dynamic
// symbol table, of a relocation type.
olib_section *plt_reloc_section(olib *obj, const elf_backend_data *bed) {
  const char *name = bed->relplt_name;
  if (name == nullptr) name = bed_flag(bed, elf_bed_flag::rela_plts_and_copies_p) ? ".rela.plt" : ".rel.plt";
  olib_section *relplt = olib_get_section_by_name(obj, name);
  if (relplt == nullptr) return nullptr;
  const elf_internal_shdr &hdr = elf_section_data_of(relplt)->this_hdr;
  if (hdr.sh_link != elf_tdata(obj)->dynsymtab_section || (hdr.sh_type != SHT_REL && hdr.sh_type != SHT_RELA))
    return nullptr;
  return relplt;
}

}  // namespace

int64_t _olib_elf_get_synthetic_symtab(olib *obj, int64_t, olib_symbol **, int64_t dynsymcount,
                                       olib_symbol **dynsyms, olib_symbol **ret) {
  *ret = nullptr;
  if ((obj->flags & (OLIB_DYNAMIC | OLIB_EXECUTABLE)) == 0 || dynsymcount <= 0) return 0;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  if (bed->plt_sym_val == nullptr) return 0;
  olib_section *relplt = plt_reloc_section(obj, bed);
  if (relplt == nullptr) return 0;
  olib_section *plt = olib_get_section_by_name(obj, ".plt");
  if (plt == nullptr) return 0;

  if (!bed->s->slurp_reloc_table(obj, relplt, dynsyms, true)) return -1;
  const elf_internal_shdr &hdr = elf_section_data_of(relplt)->this_hdr;
  const uint64_t count = hdr.sh_entsize == 0 ? 0 : hdr.sh_size / hdr.sh_entsize;
  const unsigned per = bed->s->relocs_per_file_reloc ? bed->s->relocs_per_file_reloc : 1;
  const bool class64 = bed->s->elf_class == ELFCLASS64;
  olib_reloc *relocs = olib_rare(relplt).relocation;

  // One block: the symbols, then their names.
  uint64_t size = count * sizeof(olib_symbol);
  for (uint64_t i = 0; i < count; i += per) {
    const olib_symbol *sym = *relocs[i].sym_ptr_ptr;
    size += std::strlen(sym->name) + sizeof "@plt";
    if (relocs[i].addend != 0) size += sizeof "+0x" - 1 + (class64 ? 16 : 8);
  }
  auto *syms = static_cast<olib_symbol *>(olib_malloc(size ? size : 1));
  if (syms == nullptr) return -1;
  char *names = reinterpret_cast<char *>(syms + count);
  char *const end = reinterpret_cast<char *>(syms) + size;

  int64_t made = 0;
  for (uint64_t i = 0; i < count; i += per) {
    const olib_reloc *r = &relocs[i];
    uint64_t addr = bed->plt_sym_val(i / per, plt, r);
    if (addr == ~uint64_t(0)) continue;
    olib_symbol *s = &syms[made++];
    *s = **r->sym_ptr_ptr;
    if (!(s->flags & SYM_LOCAL)) s->flags |= SYM_GLOBAL;
    s->flags |= SYM_SYNTHETIC;
    s->section = plt;
    s->value = addr - plt->vma;
    s->udata.p = nullptr;
    s->name = names;
    size_t len = std::strlen(r->sym_ptr_ptr[0]->name);
    std::memcpy(names, r->sym_ptr_ptr[0]->name, len);
    names += len;
    if (r->addend != 0) {
      uint64_t addend = class64 ? uint64_t(r->addend) : uint32_t(r->addend);
      int n = std::snprintf(names, size_t(end - names), "+0x%llx", (unsigned long long)addend);
      names += n;
    }
    std::memcpy(names, "@plt", sizeof "@plt");
    names += sizeof "@plt";
  }
  *ret = syms;
  return made;
}
