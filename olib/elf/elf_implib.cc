// The import library of "--out-implib": a relocatable object holding only
// symbols, each absolute at its address in the linked image, so that code
// linked separately can call into the image without linking against it.
// The symbols come from the link hash table after the final link wrote the
// output's .symtab: a global symbol is offered when it reached the output's
// symbol table, in the order it has there.
#include <algorithm>
#include <cstring>
#include <vector>

#include "olib/elf/elflink_private.h"

using namespace elfc;

namespace {

bool defined(const olib_link_hash_entry *h) {
  return h->type == olib_link_hash_defined || h->type == olib_link_hash_defweak;
}

bool collect(olib_link_hash_entry *bh, void *data) {
  auto *out = static_cast<std::vector<elf_link_hash_entry *> *>(data);
  auto *h = reinterpret_cast<elf_link_hash_entry *>(bh);
  if (h->indx >= 0 && !h->forced_local && defined(bh) && bh->u.def.section != nullptr) out->push_back(h);
  return true;
}

uint32_t symbol_flags(const elf_link_hash_entry *h) {
  uint32_t flags = h->root.type == olib_link_hash_defweak ? SYM_WEAK : SYM_GLOBAL;
  switch (h->type) {
    case STT_FUNC: flags |= SYM_FUNCTION; break;
    case STT_GNU_IFUNC: flags |= SYM_FUNCTION | SYM_GNU_INDIRECT_FUNCTION; break;
    case STT_OBJECT: flags |= SYM_OBJECT; break;
    case STT_TLS: flags |= SYM_THREAD_LOCAL; break;
    default: break;
  }
  return flags;
}

uint64_t address_of(const elf_link_hash_entry *h) {
  const olib_section *sec = h->root.u.def.section;
  uint64_t value = h->root.u.def.value;
  if (sec->output_section != nullptr) value += sec->output_offset + sec->output_section->vma;
  else if (!olib_is_abs_section(sec)) value += sec->vma;
  return value;
}

// The symbol of the import library for entry `h`: absolute, with the type,
// size and target bits the output's symbol has.
olib_symbol *implib_symbol(olib *implib, const elf_link_hash_entry *h) {
  olib_symbol *sym = implib->target->make_empty_symbol(implib);
  if (sym == nullptr) return nullptr;
  const char *name = h->root.root.string;
  const size_t len = std::strlen(name);
  auto *copy = static_cast<char *>(olib_alloc(implib, len + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, name, len + 1);
  sym->name = copy;
  sym->flags = symbol_flags(h);
  sym->section = olib_abs_section_ptr;
  sym->value = address_of(h);
  auto *es = reinterpret_cast<elf_symbol_type *>(sym);
  const uint8_t bind = (sym->flags & SYM_WEAK) ? STB_WEAK : STB_GLOBAL;
  es->internal_elf_sym.st_value = sym->value;
  es->internal_elf_sym.st_size = h->size;
  es->internal_elf_sym.st_info = st_info(bind, h->type);
  es->internal_elf_sym.st_other = h->other;
  es->internal_elf_sym.st_shndx = SHN_ABS;
  es->internal_elf_sym.st_target_internal = h->target_internal;
  return sym;
}

}  // namespace

unsigned _olib_elf_filter_global_symbols(olib *, olib_link_info *info, olib_symbol **syms, unsigned count) {
  unsigned kept = 0;
  for (unsigned i = 0; i < count; i++) {
    olib_symbol *sym = syms[i];
    if ((sym->flags & (SYM_GLOBAL | SYM_WEAK | SYM_GNU_UNIQUE)) == 0) continue;
    olib_link_hash_entry *h = olib_link_hash_lookup(info->hash, sym->name, false, false, true);
    if (h == nullptr || !defined(h) || h->linker_def || h->ldscript_def) continue;
    syms[kept++] = sym;
  }
  syms[kept] = nullptr;
  return kept;
}

bool elf_output_implib(olib *output, olib_link_info *info) {
  olib *implib = info->import_library;
  const elf_backend_data *bed = get_elf_backend_data(output);
  if (!olib_set_format(implib, olib_object)) return false;
  if (!olib_set_start_address(implib, 0)) return false;
  if (!olib_set_file_flags(implib, output->flags & ~uint32_t(OLIB_HAS_RELOC | OLIB_EXECUTABLE))) return false;
  if (!implib->target->set_arch_mach(implib, olib_get_arch(output), olib_get_mach(output)) &&
      (output->target_defaulted || olib_get_arch(output) != olib_get_arch(implib)))
    return false;
  if (!implib->target->copy_private_header_data(output, implib)) return false;

  std::vector<elf_link_hash_entry *> entries;
  olib_link_hash_traverse(info->hash, collect, &entries);
  std::sort(entries.begin(), entries.end(),
            [](const elf_link_hash_entry *a, const elf_link_hash_entry *b) { return a->indx < b->indx; });
  const unsigned count = unsigned(entries.size());
  auto **syms = static_cast<olib_symbol **>(olib_alloc(implib, (uint64_t(count) + 1) * sizeof(olib_symbol *)));
  if (syms == nullptr) return false;
  for (unsigned i = 0; i < count; i++)
    if ((syms[i] = implib_symbol(implib, entries[i])) == nullptr) return false;
  syms[count] = nullptr;

  auto filter = elf_hook_as<elf_filter_implib_symbols_fn>(bed->elf_backend_filter_implib_symbols);
  const unsigned kept =
      filter != nullptr ? filter(implib, info, syms, count) : _olib_elf_filter_global_symbols(implib, info, syms, count);
  if (kept == 0) {
    olib_set_error(olib_error_no_symbols);
    _olib_error_handler("%pB: no symbol found for import library", implib);
    return false;
  }
  if (!olib_set_symtab(implib, syms, kept)) return false;
  info->import_library = nullptr;  // closing frees it
  return olib_close(implib);
}
