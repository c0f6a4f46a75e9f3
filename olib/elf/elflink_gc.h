// Section garbage collection of the ELF linker: the sections that must stay
// are marked from the roots through relocations, groups, linked-to sections
// and .eh_frame entries, and every other section of the inputs is excluded.
#pragma once
#include "olib/elf/elf_link.h"

// The section a relocation keeps alive (null: none).  H is the relocation's
// global symbol, SYM its local symbol; exactly one of them is set.
using elf_gc_mark_hook_fn = olib_section *(*)(olib_section *sec, olib_link_info *info, elf_internal_rela *rel,
                                              elf_link_hash_entry *h, elf_internal_sym *sym);
using elf_gc_keep_fn = void (*)(olib_link_info *info);
using elf_gc_mark_dynamic_ref_fn = bool (*)(elf_link_hash_entry *h, void *info);
using elf_gc_mark_extra_sections_fn = bool (*)(olib_link_info *info, elf_gc_mark_hook_fn hook);

// The ELF vectors' gc_sections slot.
bool olib_elf_gc_sections(olib *output, olib_link_info *info);

// Default back-end hooks.
void _olib_elf_gc_keep(olib_link_info *info);
bool olib_elf_gc_mark_dynamic_ref_symbol(elf_link_hash_entry *h, void *info);
olib_section *_olib_elf_gc_mark_hook(olib_section *sec, olib_link_info *info, elf_internal_rela *rel,
                                     elf_link_hash_entry *h, elf_internal_sym *sym);
bool _olib_elf_gc_mark_extra_sections(olib_link_info *info, elf_gc_mark_hook_fn hook);

// Marks SEC and everything it needs.  The marking runs over a work list, so
// a long chain of references costs heap, not stack.
bool _olib_elf_gc_mark(olib_link_info *info, olib_section *sec, elf_gc_mark_hook_fn hook);
// Marks what the cookie's current relocation of SEC refers to.
bool _olib_elf_gc_mark_reloc(olib_link_info *info, olib_section *sec, elf_gc_mark_hook_fn hook,
                             elf_reloc_cookie *cookie);
// The section the cookie's current relocation refers to.  With START_STOP
// given, a reference to a __start_/__stop_ symbol answers the section the
// symbol names, and *START_STOP says whether that section was still unmarked.
olib_section *_olib_elf_gc_mark_rsec(olib_link_info *info, olib_section *sec, elf_gc_mark_hook_fn hook,
                                     elf_reloc_cookie *cookie, bool *start_stop);

// Hides a symbol whose definition was collected (the dynamic sizing's sweep).
struct elf_gc_sweep_symbol_info {
  olib_link_info *info;
  elf_hide_symbol_fn hide_symbol;
};
bool elf_gc_sweep_symbol(elf_link_hash_entry *h, void *data);

// GOT offsets from the reference counts left after collection, for back
// ends that count GOT references; then the final link.
bool olib_elf_gc_common_finalize_got_offsets(olib *output, olib_link_info *info);
bool olib_elf_gc_common_final_link(olib *output, olib_link_info *info);

// The record of a C++ virtual table, kept in its symbol's hash entry: its
// size, which of its address-sized slots some code calls through (index -1
// says the parent's slots were merged in), and the table it inherits from.
struct elf_link_virtual_table_entry {
  uint64_t size;
  uint32_t *used;
  elf_link_hash_entry *parent;
};

// Called by back ends' relocation scans for the virtual-table inherit and
// entry relocations.  The inherit record names the table defined at OFFSET
// of SEC (H: its parent, or null for none); the entry record marks the slot
// at ADDEND of the table H as used.
bool olib_elf_gc_record_vtinherit(olib *obj, olib_section *sec, elf_link_hash_entry *h, uint64_t offset);
bool olib_elf_gc_record_vtentry(olib *obj, olib_section *sec, elf_link_hash_entry *h, uint64_t addend);
