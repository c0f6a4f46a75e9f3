// The linker's editing of .eh_frame sections: the records read from each
// input section, the CIEs merged across inputs, and the .eh_frame_hdr
// search table built while the edited sections are written.
#pragma once
#include <cstdint>

#include "olib/elf/elf_link.h"
#include "olib/elf/elflink_gc.h"

struct htab;
struct cie_summary;

// One CIE, FDE or terminator of an input .eh_frame section.
struct eh_record {
  // FDE: its CIE (null: dropped).  CIE: while removed and unmerged its
  // summary; once merged the CIE it was merged into; once kept the section
  // that holds it.
  union {
    eh_record *cie_of_fde;
    cie_summary *summary;
    eh_record *merged_with;
    olib_section *sec;
  } u;
  eh_record *next_for_section;  // FDE: the next FDE of the same code section
  uint8_t personality_offset;   // CIE: from the byte after the CIE id; 0 none
  uint8_t aug_str_len;          // CIE: augmentation string length with its NUL
  uint8_t aug_data_len;         // CIE: bytes from the string's end to the initial instructions
  unsigned gc_mark : 1, make_lsda_relative : 1, make_per_encoding_relative : 1, per_encoding_relative : 1,
      per_encoding_aligned8 : 1, add_fde_encoding : 1, merged : 1;
  uint32_t reloc_index;  // the cookie's relocation when the record was read
  uint32_t size;         // bytes, length field included, trailing nops left out
  uint32_t offset;       // in the input section
  uint32_t new_offset;   // in the edited section
  uint8_t fde_encoding;
  uint8_t lsda_encoding;
  uint8_t lsda_offset;  // FDE: from the byte after the CIE pointer
  unsigned cie : 1, removed : 1, add_augmentation_size : 1, make_relative : 1;
  uint32_t *set_loc;  // count, then operand offsets; null: none
};

// The edit record of one input .eh_frame section.
struct eh_section_edit {
  uint32_t count;
  cie_summary *cies;
  eh_record *entry;
};

struct eh_hdr_row {
  uint64_t initial_loc;
  uint64_t range;
  uint64_t fde;
};

// The link's .eh_frame_hdr state (the ELF link hash table's eh_info).
struct eh_hdr_state {
  olib_section *hdr_sec;  // the .eh_frame_hdr input section; null: none made
  uint32_t array_count;   // rows collected
  bool compact;
  htab *cies;              // the merged CIEs
  uint32_t fde_count;      // FDEs kept
  bool table;              // a search table is wanted
  eh_hdr_row *array;       // rows, allocated when the first section is written
  // Compact tables: the .eh_frame_entry sections read, and the slots
  // allocated for them.
  uint32_t entry_slots;
  olib_section **entries;
};

// The header state of the link, made on first use (null when out of memory).
eh_hdr_state *elf_eh_hdr_info(olib_link_info *info);
void _olib_elf_eh_hdr_info_free(olib_link_info *info);

void _olib_elf_parse_eh_frame(olib *obj, olib_link_info *info, olib_section *sec, elf_reloc_cookie *cookie);
bool _olib_elf_discard_section_eh_frame(olib *obj, olib_link_info *info, olib_section *sec,
                                        bool (*deleted_p)(uint64_t, void *), elf_reloc_cookie *cookie);
uint64_t _olib_elf_eh_frame_section_offset(olib *output, olib_link_info *info, olib_section *sec, uint64_t offset);
bool _olib_elf_adjust_eh_frame_global_symbol(elf_link_hash_entry *h, void *arg);
// The value of a symbol at VALUE in SEC once its .eh_frame records moved.
uint64_t _olib_elf_eh_frame_symbol_value(olib_section *sec, uint64_t value);
bool _olib_elf_write_section_eh_frame(olib *output, olib_link_info *info, olib_section *sec, uint8_t *contents);
bool _olib_elf_eh_frame_present(olib_link_info *info);
// Compact unwind tables: one .eh_frame_entry section, every input's, and
// whether one of them stays in the output.
bool _olib_elf_parse_eh_frame_entry(olib_link_info *info, olib_section *sec, elf_reloc_cookie *cookie);
bool olib_elf_parse_eh_frame_entries(olib *obj, olib_link_info *info);
bool _olib_elf_eh_frame_entry_present(olib_link_info *info);
// Puts the compact entries in code order and makes room for the
// terminators; false when there is no compact table.
bool _olib_elf_end_eh_frame_parsing(olib_link_info *info);
bool _olib_elf_write_section_eh_frame_entry(olib *output, olib_link_info *info, olib_section *sec, uint8_t *contents);
bool _olib_elf_maybe_strip_eh_frame_hdr(olib_link_info *info);
bool _olib_elf_discard_section_eh_frame_hdr(olib *output, olib_link_info *info);
bool _olib_elf_write_section_eh_frame_hdr(olib *output, olib_link_info *info);

// Default back-end hooks.
unsigned _olib_elf_eh_frame_address_size(olib *obj, const olib_section *sec);
bool _olib_elf_can_make_relative(olib *obj, olib_link_info *info, olib_section *sec);
unsigned _olib_elf_encode_eh_address(olib *obj, olib_link_info *info, olib_section *osec, uint64_t offset,
                                     olib_section *loc_sec, uint64_t loc_offset, uint64_t *encoded);

// Garbage collection: marks what the FDEs of the kept code section SEC refer
// to, and their CIEs once each.  The walker hands every relocation of those
// records to MARK.
bool _olib_elf_gc_mark_fdes(olib_link_info *info, olib_section *sec, olib_section *eh_frame, elf_gc_mark_hook_fn hook,
                            elf_reloc_cookie *cookie);
bool eh_frame_gc_walk_fdes(olib_section *sec, olib_section *eh_frame, elf_reloc_cookie *cookie,
                           bool (*mark)(void *ctx, olib_section *eh_frame, elf_reloc_cookie *cookie), void *ctx);
