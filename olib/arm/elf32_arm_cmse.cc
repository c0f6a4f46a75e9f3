// Secure-gateway veneers (ARMv8-M Security Extensions): a compiler marks
// each entry function of secure code with a second symbol, its name
// prefixed by "__acle_se_", at the same address.  Non-secure code may only
// enter through a veneer that starts with SG, so the linker makes one per
// entry function in ".gnu.sgstubs" and moves the function's global symbol
// onto it: callers linked against the secure image reach the veneer.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "olib/arm/elf32_arm_errata.h"

using namespace elfc;
using namespace elf32_arm;

namespace {

// Links secure-gateway veneers in four steps that share the stub table of the link hash table and
// the caller's count of new veneers. The scan pairs prefixed symbols with their functions and adds
// a stub for each sound pair. The import-library pass then pins stubs to the slots an earlier link
// gave them, so it has to run after the scan. Once stubs have a section and offset, the symbols
// are moved onto them, and the filter picks the names for the import library written out.
constexpr const char CMSE_PREFIX[] = "__acle_se_";
// Drops the terminating zero: 11 bytes give 10, so "__acle_se_foo" + 10 is "foo".
constexpr size_t CMSE_PREFIX_LEN = sizeof CMSE_PREFIX - 1;

unsigned proc_attr(olib *output, int tag) { return olib_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, tag); }

// A guard for u.def, whose section and value are meaningful just for these two types.
bool defined(const elf_link_hash_entry *h) {
  return h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak;
}

// Both halfwords are 0xe97f, so the word reads the same in either byte order.
constexpr uint32_t SG_INSN = 0xe97fe97f;  // sg
// SG takes 4 bytes and leaves 4 for the branch. The import pass uses this as the required symbol
// size and as the slot spacing.
constexpr uint64_t CMSE_VENEER_SIZE = 8;

// A function non-secure code may enter: it starts with SG.
bool is_entry_function(elf_link_hash_entry *h) {
  if (!defined(h) || h->type != STT_FUNC) return false;
  olib_section *sec = h->root.u.def.section;
  uint8_t word[4];
  // An absolute symbol has no bytes to read, and a failed read, as when fewer than four bytes
  // remain, counts as not an entry function.
  if (!sec || !sec->owner || olib_is_abs_section(sec) ||
      !olib_get_section_contents(sec->owner, sec, word, int64_t(h->root.u.def.value), sizeof word))
    return false;
  return uint32_t(sec->owner->target->get_32(word)) == SG_INSN;
}

// Prints the veneers no import library placed.
bool list_new_veneer(elf32_arm_stub_hash_entry *e, void *) {
  // An offset of all ones marks a veneer without a slot; the import pass overwrites it with a real
  // offset.
  if (e->stub_type == arm_stub_cmse_branch_thumb_only && e->stub_offset == uint64_t(-1))
    _olib_error_handler("  %s", e->output_name);
  return true;
}

}  // namespace

// Adds to *made without resetting it, so the count runs on over several inputs. A false result
// means an error was met, though the rest of the symbols are still checked so that one link
// reports as many problems as it can.
bool elf32_arm_cmse_scan(olib *obj, olib_link_info *info, int *made) {
  elf32_arm_link_hash_table *htab = elf32_arm_hash_table(info);
  if (!htab || !is_arm_elf(obj)) return true;
  elf_internal_shdr *symtab = &elf_tdata(obj)->symtab_hdr;
  if (symtab->sh_entsize == 0) return true;
  const uint64_t nsyms = symtab->sh_size / symtab->sh_entsize;
  const uint64_t nlocals = symtab->sh_info;
  // Locals come first in an ELF symbol table and sh_info is their count; a count beyond the table
  // would make the read below overrun it.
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
      // The hash array leaves out the locals: with 5 of them, symbol 7 is hashes[2].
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
      // A bad global goes on, so that its standard symbol is checked too; the test of valid
      // further down keeps it from getting a veneer.
      if (local) continue;
    }
    const char *standard = name + CMSE_PREFIX_LEN;
    elf_link_hash_entry *h = elf_link_hash_lookup(&htab->root, standard, false, false, true);
    if (!h) {
      bool local_standard = false;
      // The function is already known to be unusable; this search just decides whether to report
      // it as local or as absent.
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
    // The code below reads u.def of both symbols, which needs both to be defined.
    if (!valid || !defined(h)) continue;
    olib_section *sec = h->root.u.def.section;
    if (special->root.u.def.section != sec) {
      _olib_error_handler("%pB: `%s' and its special symbol are in different sections", obj, standard);
      ok = false;
    }
    // Differing addresses are no error, but no veneer is made. The import pass accepts such a
    // function if its own code starts with SG.
    if (special->root.u.def.value != h->root.u.def.value) continue;
    if (!sec || !sec->output_section || discarded_section(sec)) {
      _olib_error_handler("%pB: entry function `%s' not output", obj, standard);
      continue;
    }
    if (h->size == 0) {
      _olib_error_handler("%pB: entry function `%s' is empty", obj, standard);
      ok = false;
    }
    // ok stays false after the first error, so later symbols of this input are checked but get no
    // stubs.
    if (!ok) continue;
    bool is_new = false;
    if (!elf32_arm_add_cmse_stub(htab, h, sec, h->root.u.def.value, h->target_internal, &is_new)) {
      ok = false;
      continue;
    }
    // A function that already has its stub is not counted again.
    if (is_new) ++*made;
  }
  std::free(locals);
  return ok;
}

// Recognizes the slot held for a vanished function: the import pass gives such a stub the absolute
// section as its target, while the scan passes the function's real section.
bool elf32_arm_cmse_empty_slot(const elf32_arm_stub_hash_entry &e) {
  return e.stub_type == arm_stub_cmse_branch_thumb_only && e.target_section && olib_is_abs_section(e.target_section);
}

// Keeps veneer addresses stable between links. On entry *made holds the veneers the scan added;
// each one matched to an old slot is subtracted, so what remains is the number of new entry
// functions.
bool elf32_arm_cmse_import_library(olib_link_info *info, int *made) {
  elf32_arm_link_hash_table *htab = elf32_arm_hash_table(info);
  olib *implib = htab ? htab->in_implib : nullptr;
  if (!implib) return true;
  if (!htab->cmse_implib) {
    _olib_error_handler("%pB: --in-implib only supported for Secure Gateway import libraries", implib);
    return false;
  }
  // Only an ELF library carries the branch types the checks need.
  const int64_t bound = olib_is_elf(implib) ? implib->target->get_symtab_upper_bound(implib) : -1;
  if (bound < 0) return false;
  // The bound is in bytes; the extra element keeps the vector from being empty when the bound is
  // zero.
  std::vector<olib_symbol *> syms(size_t(bound) / sizeof(olib_symbol *) + 1);
  const int64_t count = implib->target->canonicalize_symtab(implib, syms.data());
  if (count < 0) return false;
  htab->new_cmse_stub_offset = 0;
  olib_section *out = olib_get_section_by_name(htab->output_object, ".gnu.sgstubs");
  const uint64_t base = out ? out->vma : 0;
  uint64_t lowest = ~uint64_t(0);
  bool ok = true;
  for (int64_t i = 0; i < count; i++) {
    olib_symbol *sym = syms[size_t(i)];
    const auto *es = reinterpret_cast<const elf_symbol_type *>(sym);
    const char *name = sym->name;
    if (!olib_is_abs_section(sym->section) || (sym->flags & (SYM_GLOBAL | SYM_WEAK)) == 0 ||
        (sym->flags & SYM_FUNCTION) == 0 || es->internal_elf_sym.st_target_internal != branch_to_thumb) {
      _olib_error_handler(
          "%pB: invalid import library entry: `%s'; symbol should be absolute, global and refer to Thumb functions",
          implib, name);
      ok = false;
      continue;
    }
    const uint64_t address = sym->value;
    // With base 0x10000, address 0x10018 gives offset 0x18, a multiple of 8, and moves the next
    // free offset to 0x20. An address below base wraps here and is caught further down.
    uint64_t offset = address - base;
    elf32_arm_stub_hash_entry *stub = elf32_arm_find_stub(htab, name);
    if (stub && stub->stub_type != arm_stub_cmse_branch_thumb_only) {
      OLIB_ASSERT(false);  // a long-branch stub's name: no symbol has it
      ok = false;
      continue;
    }
    elf_link_hash_entry *h = elf_link_hash_lookup(&htab->root, name, false, false, true);
    if (h) h = elf_follow_link(h);
    if (!stub && !h) {
      // Its slot stays taken: a new veneer there would be entered by the
      // old callers of the vanished function.
      _olib_error_handler("entry function `%s' disappeared from secure code", name);
      // The stub needs a symbol to hang on, so an entry is created. It stays undefined, which is
      // how elf32_arm_move_cmse_symbols knows to skip it.
      h = elf_link_hash_lookup(&htab->root, name, true, true, true);
      bool is_new = false;
      if (h) stub = elf32_arm_add_cmse_stub(htab, h, olib_abs_section_ptr, address, branch_to_thumb, &is_new);
      if (!stub) {
        ok = false;
        continue;
      }
      OLIB_ASSERT(is_new);
      // Balances the decrement at the end of the loop, so a held slot does not count as a new
      // entry function.
      ++*made;
      stub->stub_size = 0;
      stub->stub_template = nullptr;
      stub->stub_template_size = 0;
      stub->stub_offset = offset;
    } else if (!stub) {
      // The function exists but the scan made no veneer for it, so it must carry its own SG. It
      // takes no slot, hence no change to the count or the offsets.
      if (!is_entry_function(h)) {
        _olib_error_handler("`%s' refers to a non entry function", name);
        ok = false;
      }
      continue;
    } else {
      // Compares strong with strong: a global that became weak, or the reverse, is reported but
      // does not fail the link.
      if (((sym->flags & SYM_GLOBAL) != 0) != (h && h->root.type == olib_link_hash_defined))
        _olib_error_handler("%pB: visibility of symbol `%s' has changed", implib, name);
      stub->stub_offset = offset;
    }
    if (es->internal_elf_sym.st_size != CMSE_VENEER_SIZE) {
      _olib_error_handler("%pB: incorrect size for symbol `%s'", implib, name);
      ok = false;
    }
    if (address < base) {
      offset = 0;
      stub->stub_offset = 0;
      ok = false;
    }
    if (offset % CMSE_VENEER_SIZE != 0) {
      _olib_error_handler("offset of veneer for entry function `%s' not a multiple of its size", name);
      ok = false;
    }
    if (!ok) continue;
    --*made;
    lowest = std::min(lowest, address);
    // A maximum, because the library's symbols may come in any address order; the result lies just
    // past the highest reused slot.
    htab->new_cmse_stub_offset = std::max(htab->new_cmse_stub_offset, offset + CMSE_VENEER_SIZE);
  }
  // This is a notice and leaves ok alone: without an output library, the next link could not learn
  // the addresses of these veneers.
  if (!info->import_library && *made > 0) {
    _olib_error_handler("new entry function(s) introduced but no output import library specified:");
    elf32_arm_stub_traverse(htab, list_new_veneer, nullptr);
  }
  if (lowest != base) {
    _olib_error_handler("start address of `%s' is different from previous link", ".gnu.sgstubs");
    ok = false;
  }
  return ok;
}

// Call once each stub's section and offset are final, since both are copied into the symbol. The
// prefixed symbol is not touched and goes on naming the function body.
bool elf32_arm_move_cmse_symbols(olib_link_info *info) {
  elf32_arm_link_hash_table *htab = elf32_arm_hash_table(info);
  if (!htab) return true;
  struct walk {
    static bool visit(elf32_arm_stub_hash_entry *e, void *) {
      if (e->stub_type != arm_stub_cmse_branch_thumb_only || !e->target_symbol) return true;
      elf_link_hash_entry *h = &e->target_symbol->root;
      // The symbol of a vanished function was never defined: nothing to
      // move, and it stays out of the output.
      if (!defined(h)) return true;
      h->root.u.def.section = e->stub_section;
      // The value is relative to the stub section, not an address.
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
  // The filter works in place and returns the number kept. With no veneer section the
  // secure-gateway case keeps nothing, and an ordinary import library falls back to the general
  // filter of global symbols.
  elf32_arm_link_hash_table *htab = elf32_arm_hash_table(info);
  if (!htab || !htab->cmse_implib) return _olib_elf_filter_global_symbols(implib, info, syms, count);
  unsigned kept = 0;
  if (htab->stub_object && htab->stub_object->sections && htab->cmse_stub_section) {
    std::string special;
    for (unsigned i = 0; i < count; i++) {
      olib_symbol *sym = syms[i];
      if ((sym->flags & (SYM_GLOBAL | SYM_WEAK)) == 0 || (sym->flags & SYM_FUNCTION) == 0) continue;
      // The name alone does not show an entry function, so its prefixed partner is looked up and
      // must be a defined function as well.
      special.assign(CMSE_PREFIX).append(sym->name);
      elf_link_hash_entry *h = elf_link_hash_lookup(&htab->root, special.c_str(), false, false, true);
      if (!h || !defined(h) || h->type != STT_FUNC) continue;
      // kept is at most i, so no symbol is overwritten before it has been read.
      syms[kept++] = sym;
    }
  }
  // If all symbols are kept this writes syms[count], so the array needs room for count + 1
  // pointers.
  syms[kept] = nullptr;
  return kept;
}
