// Secure-gateway veneers (ARMv8-M Security Extensions): a compiler marks
// each entry function of secure code with a second symbol, its name
// prefixed by "__acle_se_", at the same address.  Non-secure code may only
// enter through a veneer that starts with SG, so the linker makes one per
// entry function in ".gnu.sgstubs" and moves the function's global symbol
// onto it: callers linked against the secure image reach the veneer.
#include <cstdlib>
#include <cstring>
#include <string>

#include "olib/arm/elf32_arm_errata.h"

using namespace elfc;
using namespace elf32_arm;

namespace {

constexpr const char CMSE_PREFIX[] = "__acle_se_";
constexpr size_t CMSE_PREFIX_LEN = sizeof CMSE_PREFIX - 1;

unsigned proc_attr(olib *output, int tag) { return olib_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, tag); }

bool defined(const elf_link_hash_entry *h) {
  return h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak;
}

}  // namespace

bool elf32_arm_cmse_scan(olib *obj, olib_link_info *info, int *made) {
  elf32_arm_link_hash_table *htab = elf32_arm_hash_table(info);
  if (!htab || !is_arm_elf(obj)) return true;
  elf_internal_shdr *symtab = &elf_tdata(obj)->symtab_hdr;
  if (symtab->sh_entsize == 0) return true;
  const uint64_t nsyms = symtab->sh_size / symtab->sh_entsize;
  const uint64_t nlocals = symtab->sh_info;
  if (nlocals > nsyms) return true;
  elf_link_hash_entry **hashes = elf_sym_hashes(obj);
  const bool allowed =
      proc_attr(htab->output_object, Tag_CPU_arch) >= 16 && proc_attr(htab->output_object, Tag_CPU_arch_profile) == 'M';
  elf_internal_sym *locals =
      nlocals ? olib_elf_get_elf_syms(obj, symtab, nlocals, 0, nullptr, nullptr, nullptr) : nullptr;
  if (nlocals && !locals) return false;
  bool ok = true, told_arch = false;
  for (uint64_t i = 0; i < nsyms; i++) {
    const bool local = i < nlocals;
    const char *name;
    elf_link_hash_entry *special = nullptr;
    if (local) {
      name = olib_elf_string_from_elf_section(obj, symtab->sh_link, unsigned(locals[i].st_name));
    } else {
      special = hashes ? hashes[i - nlocals] : nullptr;
      if (!special) continue;
      name = special->root.root.string;
    }
    if (!name || std::strncmp(name, CMSE_PREFIX, CMSE_PREFIX_LEN) != 0) continue;
    const bool valid = !local && defined(special) && special->type == STT_FUNC;
    if (!allowed) {
      if (!told_arch)
        _olib_error_handler("%pB: special symbol `%s' only allowed for ARMv8-M architecture or later", obj, name);
      told_arch = true;
      ok = false;
    }
    if (!valid) {
      _olib_error_handler("%pB: invalid special symbol `%s'; it must be a global or weak function symbol", obj, name);
      ok = false;
      if (local) continue;
    }
    const char *standard = name + CMSE_PREFIX_LEN;
    elf_link_hash_entry *h = elf_link_hash_lookup(&htab->root, standard, false, false, true);
    if (!h) {
      bool local_standard = false;
      for (uint64_t j = 0; j < nlocals && !local_standard; j++) {
        const char *n = olib_elf_string_from_elf_section(obj, symtab->sh_link, unsigned(locals[j].st_name));
        local_standard = n && std::strcmp(n, standard) == 0;
      }
      if (local_standard)
        _olib_error_handler("%pB: invalid standard symbol `%s'; it must be a global or weak function symbol", obj,
                            standard);
      else
        _olib_error_handler("%pB: absent standard symbol `%s'", obj, standard);
      ok = false;
      continue;
    }
    h = elf_follow_link(h);
    if (!defined(h) || h->type != STT_FUNC) {
      _olib_error_handler("%pB: invalid standard symbol `%s'; it must be a global or weak function symbol", obj,
                          standard);
      ok = false;
    }
    if (!valid || !defined(h)) continue;
    olib_section *sec = h->root.u.def.section;
    if (special->root.u.def.section != sec) {
      _olib_error_handler("%pB: `%s' and its special symbol are in different sections", obj, standard);
      ok = false;
    }
    if (special->root.u.def.value != h->root.u.def.value) continue;
    if (!sec || !sec->output_section || discarded_section(sec)) {
      _olib_error_handler("%pB: entry function `%s' not output", obj, standard);
      continue;
    }
    if (h->size == 0) {
      _olib_error_handler("%pB: entry function `%s' is empty", obj, standard);
      ok = false;
    }
    if (!ok) continue;
    bool is_new = false;
    if (!elf32_arm_add_cmse_stub(htab, h, &is_new)) {
      ok = false;
      continue;
    }
    if (is_new) ++*made;
  }
  std::free(locals);
  return ok;
}

bool elf32_arm_move_cmse_symbols(olib_link_info *info) {
  elf32_arm_link_hash_table *htab = elf32_arm_hash_table(info);
  if (!htab) return true;
  struct walk {
    static bool visit(elf32_arm_stub_hash_entry *e, void *) {
      if (e->stub_type != arm_stub_cmse_branch_thumb_only || !e->target_symbol) return true;
      elf_link_hash_entry *h = &e->target_symbol->root;
      h->root.u.def.section = e->stub_section;
      h->root.u.def.value = e->stub_offset;
      h->size = uint64_t(e->stub_size);
      return true;
    }
  };
  elf32_arm_stub_traverse(htab, walk::visit, nullptr);
  return true;
}

void olib_elf32_arm_keep_private_stub_output_sections(olib_link_info *info) {
  if (olib_link_relocatable(info) || !info->output) return;
  // The veneers are made after empty output sections are dropped.
  if (olib_section *out = olib_get_section_by_name(info->output, ".gnu.sgstubs")) out->flags |= SEC_KEEP;
}

// A secure-gateway import library lists only the entry functions, at their
// veneers: the symbols that non-secure code may call.
unsigned elf32_arm_filter_implib_symbols(olib *implib, olib_link_info *info, olib_symbol **syms, unsigned count) {
  elf32_arm_link_hash_table *htab = elf32_arm_hash_table(info);
  if (!htab || !htab->cmse_implib) return _olib_elf_filter_global_symbols(implib, info, syms, count);
  unsigned kept = 0;
  if (htab->stub_object && htab->stub_object->sections && htab->cmse_stub_section) {
    std::string special;
    for (unsigned i = 0; i < count; i++) {
      olib_symbol *sym = syms[i];
      if ((sym->flags & (SYM_GLOBAL | SYM_WEAK)) == 0 || (sym->flags & SYM_FUNCTION) == 0) continue;
      special.assign(CMSE_PREFIX).append(sym->name);
      elf_link_hash_entry *h = elf_link_hash_lookup(&htab->root, special.c_str(), false, false, true);
      if (!h || !defined(h) || h->type != STT_FUNC) continue;
      syms[kept++] = sym;
    }
  }
  syms[kept] = nullptr;
  return kept;
}
