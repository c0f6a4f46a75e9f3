// Segments of ELF executables and shared objects: the segment map (one
// record per program header, with the sections it holds), its builder, and
// the layout steps that turn it into program headers and file offsets.
#pragma once
#include "olib/elf/elf_olib.h"

struct elf_segment_map {
  elf_segment_map *next;
  uint64_t p_type;
  uint64_t p_flags;         // when p_flags_valid
  uint64_t p_paddr;         // when p_paddr_valid
  uint64_t p_vaddr_offset;  // added to the first section's VMA; the p_vaddr of a segment without sections
  uint64_t p_align;         // when p_align_valid
  uint64_t p_size;          // memory size, when p_size_valid
  unsigned p_flags_valid : 1;
  unsigned p_paddr_valid : 1;
  unsigned p_align_valid : 1;
  unsigned p_size_valid : 1;
  unsigned includes_filehdr : 1;
  unsigned includes_phdrs : 1;
  unsigned no_sort_lma : 1;  // the user's order of PT_LOAD segments stays
  uint32_t idx;              // slot in the program header table
  uint32_t count;
  olib_section *sections[1];  // `count` entries
};

inline constexpr uint64_t PT_INTERP = 3, PT_SHLIB = 5, PT_PHDR = 6, PT_GNU_EH_FRAME = 0x6474e550,
                          PT_GNU_STACK = 0x6474e551, PT_GNU_RELRO = 0x6474e552, PT_GNU_PROPERTY = 0x6474e553,
                          PT_GNU_MBIND_LO = 0x6474e555;
inline constexpr uint64_t PF_X = 1, PF_W = 2, PF_R = 4;

// The segment map hung off the output's private data.
inline elf_segment_map *&elf_seg_map(olib *obj) {
  return reinterpret_cast<elf_segment_map *&>(elf_tdata(obj)->o->seg_map);
}

// Segment map (building, sorting, pruning).
bool _olib_elf_map_sections_to_segments(olib *obj, olib_link_info *info);
uint64_t get_program_header_size(olib *obj, olib_link_info *info);
int elf_sort_sections(const void *arg1, const void *arg2);
int elf_sort_segments(const void *arg1, const void *arg2);
elf_segment_map *make_mapping(olib *obj, olib_section **sections, unsigned from, unsigned to, bool phdr);
const char *get_segment_type(uint64_t p_type);
bool prune_segment_map(olib *obj, olib_link_info *info, bool remove_empty_load);
elf_segment_map *_olib_elf_make_dynamic_segment(olib *obj, olib_section *dynsec);
elf_internal_phdr *_olib_elf_find_segment_containing_section(olib *obj, olib_section *section);

// The Native Client variants' layout hooks (elf_nacl.cc): whole code
// pages completed by a filler, headers in the first read-only data segment.
bool nacl_modify_segment_map(olib *obj, olib_link_info *info);
bool nacl_modify_headers(olib *obj, olib_link_info *info);
bool nacl_final_write_processing(olib *obj);

// Layout of executables.
bool place_load_sections(olib *obj, olib_link_info *info);
bool assign_file_positions_for_non_load_sections(olib *obj, olib_link_info *info);
void dump_segment_sections(const elf_segment_map *m);
// Whether a section lies in a segment (file range, and addresses when
// `check_vma`), with the rules for .tbss and empty sections.
bool elf_section_in_segment(const elf_internal_shdr *hdr, const elf_internal_phdr *segment, bool check_vma);
// Whether a header is placed by the late pass, after its size is known.
bool _olib_elf_placed_late(olib *obj, elf_internal_shdr *hdr);
