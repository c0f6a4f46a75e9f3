// Processor errata workarounds of the ARM back end: records of the code
// the linker moves into veneers (VFP11 and STM32L4XX), the decisions on
// which workarounds a link needs, and the scans, placement and writing the
// emulations drive.
#pragma once
#include <cstdint>
#include <vector>

#include "olib/arm/elf32_arm_link.h"

// VFP11 workaround modes (kept in the link hash table).
enum elf32_arm_vfp11_fix_mode : unsigned {
  vfp11_fix_default = 0,
  vfp11_fix_none = 1,
  vfp11_fix_scalar = 2,
  vfp11_fix_vector = 3,
};

enum elf32_arm_stm32l4xx_fix_mode : unsigned {
  stm32l4xx_fix_none = 0,
  stm32l4xx_fix_default = 1,
  stm32l4xx_fix_all = 2,
};

// The VFP11 pipelines an instruction goes through.
enum elf32_arm_vfp11_pipe { vfp11_fmac = 0, vfp11_ls = 1, vfp11_ds = 2, vfp11_bad = 3 };

// One erratum record: kept twice, in the list of the section holding the
// patched instruction (the branch) and in the list of the veneer section.
enum elf32_arm_vfp11_erratum_type { vfp11_branch_to_arm_veneer, vfp11_arm_veneer };
enum elf32_arm_stm32l4xx_erratum_type { stm32l4xx_branch_to_veneer, stm32l4xx_veneer };

template <typename Kind>
struct elf32_arm_erratum_record {
  elf32_arm_erratum_record *next;
  uint64_t vma;  // -1 until the final layout is known
  Kind type;
  uint32_t insn;                   // branch: the instruction moved into the veneer
  elf32_arm_erratum_record *peer;  // the matching veneer or branch record
  uint32_t id;                     // veneer: its number
};
struct elf32_arm_vfp11_erratum : elf32_arm_erratum_record<elf32_arm_vfp11_erratum_type> {};
struct elf32_arm_stm32l4xx_erratum : elf32_arm_erratum_record<elf32_arm_stm32l4xx_erratum_type> {};

void olib_elf32_arm_set_vfp11_fix(olib *output, olib_link_info *info);
void olib_elf32_arm_set_stm32l4xx_fix(olib *output, olib_link_info *info);
void olib_elf32_arm_set_cortex_a8_fix(olib *output, olib_link_info *info);

elf32_arm_vfp11_pipe olib_arm_vfp11_insn_decode(uint32_t insn, uint32_t *destmask, int *regs, int *numregs);
bool olib_arm_vfp11_antidependency(uint32_t wmask, const int *regs, int numregs);

bool olib_elf32_arm_vfp11_erratum_scan(olib *obj, olib_link_info *info);
bool olib_elf32_arm_stm32l4xx_erratum_scan(olib *obj, olib_link_info *info);
void olib_elf32_arm_vfp11_fix_veneer_locations(olib *obj, olib_link_info *info);
void olib_elf32_arm_stm32l4xx_fix_veneer_locations(olib *obj, olib_link_info *info);

// After the veneers are located: writes the veneer sections and checks
// every branch to and from a veneer for reach.  False when one cannot
// reach (the link must then fail: the patched code would jump astray).
bool elf32_arm_write_erratum_veneers(olib_link_info *info);
// Called by the section writer: the branches to the veneers replace the
// moved instructions in `contents` of input section `sec`.
void elf32_arm_write_erratum_branches(olib_link_info *info, olib_section *sec, uint8_t *contents);

// The scans' shared walk: `scan` runs over each span of `span_type` of the
// code sections of `obj` placed in the output (other than the veneer
// section), with a state that starts at 0 in each section.
bool elf32_arm_erratum_scan_sections(olib *obj, olib_link_info *info, const char *veneer_section, char span_type,
                                     bool (*scan)(olib_link_info *, olib_section *, const uint8_t *, uint64_t,
                                                  uint64_t, int *state, void *data),
                                     void *data);
// Moves the multiple load `insn` at `offset` of `sec` into a new veneer.
bool elf32_arm_record_stm32l4xx_veneer(olib_link_info *info, olib_section *sec, uint64_t offset, uint32_t insn,
                                       unsigned size);

// The replacing sequence of an STM32L4XX veneer for the multiple load
// `insn` (LDM or VLDM, first halfword in the high bits), as halfwords in
// execution order, padded with UDF to the veneer's size: `veneer` and
// `back` are the addresses of the veneer and of the instruction after the
// load.  False when the load cannot be split (a list the assembler cannot
// produce) or the sequence does not fit.
bool stm32l4xx_veneer_code(uint32_t insn, uint64_t veneer, uint64_t back, uint16_t *out, unsigned size);
// The Thumb-2 B.W (encoding T4) for `offset` = target - (branch + 4).
uint32_t thumb2_b_w(int64_t offset);

// A Cortex-A8 erratum fix found by a stub-sizing pass: the branch at
// `offset` of `section` goes through a veneer of `stub_type` to the place
// at `target_offset` of the same section.
struct elf32_arm_a8_fix {
  olib *input;
  olib_section *section;
  uint64_t offset;
  uint64_t target_offset;
  uint32_t orig_insn;
  elf32_arm_stub_type stub_type;
  unsigned branch_type;
};

// What stub sizing learnt from the relocation of a 32-bit Thumb branch
// whose first half ends a 4 KiB page: where the branch really goes.  The
// instruction itself holds only the relocation's addend, so a branch
// with a relocation is judged by this record alone.
struct elf32_arm_a8_candidate {
  uint64_t from;         // address of the branch
  uint64_t destination;  // where the branch goes (a PLT entry's ARM code)
  unsigned r_type;
  unsigned branch_type;  // the target's instruction set
  bool through_plt;      // the destination is an entry of .plt
  bool leave_alone;      // reached through a stub or glue already, or
                         // turned into a no-op (no destination at all)
};

// The branches of `obj` that need Cortex-A8 veneers at the current layout,
// appended to `fixes`; `candidates` are the records sizing made for the
// relocated branches of `obj` at page ends.  False when a section cannot
// be read.
bool elf32_arm_cortex_a8_scan(olib *obj, olib_link_info *info, std::vector<elf32_arm_a8_candidate> *candidates,
                              std::vector<elf32_arm_a8_fix> *fixes);
// After the stubs are built: whether every veneered branch reaches its
// veneer from outside the veneer's page (each failure is reported).
bool elf32_arm_check_a8_branches(olib_link_info *info);
// Called by the section writer: the veneered branches of `sec` go to their
// veneers.
void elf32_arm_write_a8_branches(olib_link_info *info, olib_section *sec, uint8_t *contents);

// The secure-gateway veneers of `obj`'s entry functions: false when one of
// its special symbols is wrong (each reported); `made` counts new veneers.
bool elf32_arm_cmse_scan(olib *obj, olib_link_info *info, int *made);
// The veneers the input import library ("--in-implib") lists keep their
// old offsets; `made` (the veneers the scans made) drops by each one the
// library places.  False when the library is wrong for this link (each
// fault reported); the sizing then fails once it has finished.
bool elf32_arm_cmse_import_library(olib_link_info *info, int *made);
// A veneer kept for an entry function that vanished: its slot stays,
// zero-filled, so that old non-secure callers fault instead of landing in
// another veneer.
bool elf32_arm_cmse_empty_slot(const elf32_arm_stub_hash_entry &e);
// After the stubs are built: each entry function's global symbol moves
// onto its veneer.
bool elf32_arm_move_cmse_symbols(olib_link_info *info);
// Keeps the output section of the secure-gateway veneers even while it is
// empty.
void olib_elf32_arm_keep_private_stub_output_sections(olib_link_info *info);
