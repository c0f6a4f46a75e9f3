// Long-branch stubs and erratum veneers of the AArch64 linker: the stub
// records and their table, the grouping of code input sections, the sizing
// passes that the emulation drives after allocation, the stub contents and
// symbols, and the Cortex-A53 erratum scans and repairs.
#pragma once
#include <cstdint>

#include "olib/aarch64/elf_aarch64_link.h"

enum elf_aarch64_stub_type : uint32_t {
  aarch64_stub_none = 0,
  aarch64_stub_adrp_branch = 1,
  aarch64_stub_long_branch = 2,
  aarch64_stub_erratum_835769_veneer = 3,
  aarch64_stub_erratum_843419_veneer = 4,
  // `bti c; b target` next to a destination without a landing pad, for the
  // BR x16 of the long-branch stubs that reach it in BTI output.
  aarch64_stub_bti_landing_pad = 5,
};

struct elf_aarch64_stub_hash_entry {
  olib_hash_entry root;
  olib_section *stub_sec;       // null only for an 843419 record under ADR rewriting alone
  uint64_t stub_offset;         // in stub_sec, set when built
  uint64_t target_value;        // branch: destination in target_section; veneer: the replaced instruction
  olib_section *target_section;
  elf_aarch64_stub_type stub_type;
  elf_aarch64_link_hash_entry *h;  // global destination, null for a local one
  uint8_t st_type;
  olib_section *id_sec;         // the group's link section (the scanned section for 843419)
  const char *output_name;      // the local symbol written for the stub
  uint32_t veneered_insn;
  uint64_t adrp_offset;
  // A branch stub's landing pad, which its BR reaches instead of the
  // destination; null when the destination needs none.
  elf_aarch64_stub_hash_entry *landing_pad;
};

using aarch64_add_stub_section_fn = olib_section *(*)(const char *name, olib_section *input_section);
using aarch64_layout_again_fn = void (*)(void);

// The stub table's entry constructor.
olib_hash_entry *elf64_aarch64_stub_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string);

// The emulation's hand-over of the AArch64 link options.
struct aarch64_bti_pac_info {
  uint32_t plt_type;
  uint32_t bti_type;
};
void olib_elf64_aarch64_set_options(olib *output, olib_link_info *info, int no_enum_warn, int no_wchar_warn,
                                    int pic_veneer, int fix_erratum_835769, uint32_t fix_erratum_843419,
                                    int no_apply_dynamic_relocs, aarch64_bti_pac_info bp_info);

// Stub sizing and building, in the order the emulation calls them.
int elf64_aarch64_setup_section_lists(olib *output, olib_link_info *info);
void elf64_aarch64_next_input_section(olib_link_info *info, olib_section *isec);
bool elf64_aarch64_size_stubs(olib *output, olib *stub_obj, olib_link_info *info, int64_t group_size,
                              aarch64_add_stub_section_fn add_stub_section, aarch64_layout_again_fn layout_again);
bool elf64_aarch64_build_stubs(olib_link_info *info);
bool elf64_aarch64_output_arch_local_syms(olib *output, olib_link_info *info, void *state, elf_symbol_writer writer);

// The stub of an out-of-range branch of INPUT_SECTION (null: none).
elf_aarch64_stub_hash_entry *elf64_aarch64_get_stub_entry(const olib_section *input_section,
                                                          const olib_section *sym_sec, elf_link_hash_entry *h,
                                                          const elf_internal_rela *rel,
                                                          elf_aarch64_link_hash_table *htab);

// Shared with the erratum scans.
elf_aarch64_stub_hash_entry *_olib_aarch64_add_stub_entry_in_group(const char *name, olib_section *section,
                                                                   elf_aarch64_link_hash_table *htab);
olib_section *_olib_aarch64_get_stub_for_link_section(olib_section *link_section, elf_aarch64_link_hash_table *htab);
// Whether SEC existed when the groups were set up (only such sections are
// grouped or get a stub section).
bool elf_aarch64_groupable(const elf_aarch64_link_hash_table *htab, const olib_section *sec);
// The last section of SEC's group, whose stub section serves the group;
// null when SEC is in none.
olib_section *elf_aarch64_link_section_of(const elf_aarch64_link_hash_table *htab, const olib_section *sec);
// Frees the lists of code sections given for grouping.
void elf64_aarch64_free_section_lists(elf_aarch64_link_hash_table *htab);
// Frees what the groups share (at the end of the link).
void elf64_aarch64_free_stub_groups(elf_aarch64_link_hash_table *htab);

// Erratum scans and repairs (elfnn_aarch64_erratum.cc).
bool olib_elf64_aarch64_init_maps(olib *obj);
// Reads the local symbols' names as olib_elf64_aarch64_init_maps does, and
// fails alike on a name that cannot be read, but records no map: for a
// link whose erratum scans, the only readers of the maps, do not run.
bool olib_elf64_aarch64_check_map_names(olib *obj);
void elf64_aarch64_backend_symbol_processing(olib *obj, olib_symbol *sym);
bool aarch64_erratum_835769_scan(olib *input, olib_link_info *info, unsigned *num_fixes);
bool aarch64_erratum_843419_scan(olib *input, olib_section *section, olib_link_info *info);
bool elf64_aarch64_write_section(olib *output, olib_link_info *info, olib_section *sec, uint8_t *contents);
void elf64_aarch64_free_erratum_sites(elf_aarch64_link_hash_table *htab);
bool aarch64_mem_op_p(uint32_t insn, unsigned *rt, unsigned *rt2, bool *pair, bool *load);
bool _olib_aarch64_erratum_843419_sequence_p(uint32_t insn1, uint32_t insn2, uint32_t insn3);
// What to cancel: the 843419 veneer of the ADRP at `adrp_offset` of `sec`.
struct erratum_843419_clear_arg {
  olib_section *sec;
  uint64_t adrp_offset;
};
// Gives the matching 843419 veneer record kind none; false (stop) once done.
bool _olib_aarch64_erratum_843419_clear_stub(olib_hash_entry *entry, void *arg);
// A TLS relaxation turned the ADRP at `adrp_offset` of `input`'s `sec` into
// a MOVZ: its veneer, when ADRP veneers are made, is not needed any more.
void elf64_aarch64_cancel_843419_veneer(olib_link_info *info, olib *input, olib_section *sec, uint64_t adrp_offset);
