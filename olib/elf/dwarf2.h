// The records of the DWARF 2-5 reader shared by its parts: the per-object
// lookup state (dwarf2_stash), compilation units, abbreviations, attribute
// values, line tables and the function and variable records.  The reader is
// lazy: sections are loaded on first use, units parsed only as far as a
// lookup needs them, and a unit's line program and DIEs decoded once.
//
// Everything read from a debug section is bounded by an end pointer; a
// value that does not fit reads as 0, and a unit that fails to decode is
// marked and skipped while other units still answer.
#pragma once
#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "olib/olib.h"

struct htab;

// One row per debug section role: {plain name, compressed name}.
struct dwarf_debug_section {
  const char *uncompressed_name;
  const char *compressed_name;
};

enum dwarf_debug_section_enum : unsigned {
  debug_abbrev = 0, debug_aranges, debug_frame, debug_info, debug_info_alt, debug_line, debug_loc,
  debug_macinfo, debug_macro, debug_pubnames, debug_pubtypes, debug_ranges, debug_rnglists,
  debug_static_func, debug_static_vars, debug_str, debug_str_alt, debug_line_str, debug_types,
  debug_sfnames, debug_srcinfo, debug_funcnames, debug_typenames, debug_varnames, debug_weaknames,
  // The index sections of DWARF 5 (string offsets and addresses), which the
  // index forms of clang and kiv need.
  debug_str_offsets, debug_addr,
  debug_max
};

extern const dwarf_debug_section dwarf_debug_sections[];

struct dwarf2_range {
  dwarf2_range *next;
  uint64_t low, high;  // [low, high); high 0 means no range
};

struct dwarf2_attr_spec {
  uint32_t name, form;
  int64_t implicit_const;
};

struct dwarf2_abbrev {
  uint32_t number, tag, has_children, num_attrs;
  dwarf2_attr_spec *attrs;  // malloc'd, grown 4 at a time
  dwarf2_abbrev *next;      // next in the bucket
};

inline constexpr unsigned ABBREV_HASH_SIZE = 121;

struct dwarf2_block {
  uint32_t size;
  uint8_t *data;
};

struct dwarf2_attr_value {
  uint32_t name, form;
  union {
    char *str;
    dwarf2_block *blk;
    uint64_t val;
    int64_t sval;
  } u;
};

struct dwarf2_file_entry {
  char *name;
  uint32_t dir, time, size;
};

struct dwarf2_line_row {
  dwarf2_line_row *prev_line;
  uint64_t address;
  char *filename;
  uint32_t line, column, discriminator;
  uint8_t op_index, end_sequence;
};

struct dwarf2_line_sequence {
  uint64_t low_pc;
  dwarf2_line_sequence *prev_sequence;
  dwarf2_line_row *last_line;
  dwarf2_line_row **line_info_lookup;
  uint32_t num_lines;
};

struct dwarf2_line_table {
  olib *obj;
  uint32_t num_files, num_dirs, num_sequences;
  char *comp_dir;
  char **dirs;
  dwarf2_file_entry *files;
  dwarf2_line_sequence *sequences;
  dwarf2_line_row *lcl_head;
  // DWARF 5 numbers files and directories from 0 (entry 0 being the primary
  // source file and the compilation directory); earlier versions from 1.
  bool zero_based;
};

struct dwarf2_func_record {
  dwarf2_func_record *prev_func;
  dwarf2_func_record *caller_func;
  char *caller_file;
  char *file;
  int caller_line, line, tag;
  bool is_linkage;
  const char *name;
  dwarf2_range arange;
  olib_section *sec;
};

struct dwarf2_var_record {
  dwarf2_var_record *prev_var;
  uint64_t unit_offset;
  char *file;
  int line, tag;
  const char *name;
  uint64_t addr;
  olib_section *sec;
  bool stack;
};

struct dwarf2_lookup_funcinfo {
  dwarf2_func_record *funcinfo;
  uint64_t low_addr, high_addr;
  uint32_t idx;
};

struct dwarf2_stash;
struct dwarf2_stash_file;

struct dwarf2_comp_unit {
  dwarf2_comp_unit *next_unit, *prev_unit;
  olib *obj;
  dwarf2_range arange;
  const char *name;
  dwarf2_abbrev **abbrevs;
  int lang;
  int error;
  char *comp_dir;
  int stmtlist;
  uint8_t *info_ptr_unit;
  uint64_t line_offset;
  uint8_t *first_child_die_ptr;
  uint8_t *end_ptr;
  dwarf2_line_table *line_table;
  dwarf2_func_record *function_table;
  dwarf2_lookup_funcinfo *lookup_funcinfo_table;
  uint64_t number_of_functions;
  dwarf2_var_record *variable_table;
  dwarf2_stash *stash;
  dwarf2_stash_file *file;
  int version;
  uint8_t addr_size, offset_size;
  uint64_t base_address;
  bool cached;
  // Its DIEs were scanned for function and variable records (or are being
  // scanned).
  bool scanned;
  // Bases of the DWARF 5 index forms (DW_AT_str_offsets_base,
  // DW_AT_addr_base, DW_AT_rnglists_base of the unit DIE).
  uint64_t str_offsets_base, addr_base, rnglists_base;
};

struct dwarf2_stash_file {
  olib *obj;
  olib_symbol **syms;
  uint8_t *info_ptr;
  uint8_t *dwarf_info_buffer;
  uint64_t dwarf_info_size;
  uint8_t *dwarf_abbrev_buffer;
  uint64_t dwarf_abbrev_size;
  uint8_t *dwarf_line_buffer;
  uint64_t dwarf_line_size;
  uint8_t *dwarf_str_buffer;
  uint64_t dwarf_str_size;
  uint8_t *dwarf_line_str_buffer;
  uint64_t dwarf_line_str_size;
  uint8_t *dwarf_ranges_buffer;
  uint64_t dwarf_ranges_size;
  uint8_t *dwarf_rnglists_buffer;
  uint64_t dwarf_rnglists_size;
  dwarf2_comp_unit *all_comp_units;
  dwarf2_comp_unit *last_comp_unit;
  dwarf2_line_table *line_table;
  // The tables at other offsets, decoded or found bad (null), by offset:
  // units that name one table decode it once.
  std::unordered_map<uint64_t, dwarf2_line_table *> *line_tables;
  htab *abbrev_offsets;
  uint8_t *dwarf_str_offsets_buffer;
  uint64_t dwarf_str_offsets_size;
  uint8_t *dwarf_addr_buffer;
  uint64_t dwarf_addr_size;
  // The sections (one bit per row of the section table) whose read failed.
  uint32_t failed_reads;
};
static_assert(debug_max <= 32, "one bit of failed_reads per debug section");

struct dwarf2_adjusted_section {
  olib_section *section;
  uint64_t adj_vma;
};

struct dwarf2_stash {
  const dwarf_debug_section *debug_sections;
  dwarf2_stash_file f, alt;
  olib *orig_obj;
  dwarf2_func_record *inliner_chain;
  uint64_t *sec_vma;
  uint32_t sec_vma_count;
  int adjusted_section_count;
  dwarf2_adjusted_section *adjusted_sections;
  int info_hash_count;
  olib_hash_table *funcinfo_hash_table;
  olib_hash_table *varinfo_hash_table;
  dwarf2_comp_unit *hash_units_head;
  int info_hash_status;
  bool close_on_cleanup;
};

// Reader (dwarf2.cc).
bool _olib_dwarf2_slurp_debug_info(olib *obj, olib *debug_obj, const dwarf_debug_section *sections,
                                   olib_symbol **symbols, void **slot, bool do_place);
void _olib_dwarf2_cleanup_debug_info(olib *obj, void **slot);
dwarf2_comp_unit *stash_comp_unit(dwarf2_stash *stash, dwarf2_stash_file *file);
// Reads section ROW of STASH's table from OBJ (FILE's object or the unit's,
// relocated by FILE's symbols) into the buffer once; checks OFFSET against it.
bool read_section(olib *obj, const dwarf2_stash *stash, dwarf2_stash_file *file, unsigned row, uint64_t offset,
                  uint8_t **section_buffer, uint64_t *section_size);
uint8_t *read_attribute_value(dwarf2_attr_value *attr, unsigned form, int64_t implicit_const,
                              dwarf2_comp_unit *unit, uint8_t *info_ptr, uint8_t *info_ptr_end);
dwarf2_abbrev *lookup_abbrev(unsigned number, dwarf2_abbrev **abbrevs);
uint64_t read_address(dwarf2_comp_unit *unit, uint8_t *buf, uint8_t *end);
bool arange_add(dwarf2_comp_unit *unit, dwarf2_range *first, uint64_t low_pc, uint64_t high_pc);
bool read_rangelist(dwarf2_comp_unit *unit, dwarf2_range *first, dwarf2_attr_value *attr);
void unset_sections(dwarf2_stash *stash);
olib *stash_open_alt_file(dwarf2_stash *stash, olib *obj);
uint64_t read_n_bytes(olib *obj, const uint8_t *p, const uint8_t *end, unsigned n);

inline uint64_t remaining(const uint8_t *p, const uint8_t *end) { return p < end ? uint64_t(end - p) : 0; }

// Fixed-size and LEB128 reads that move the position by what they read, but
// never past the end.
inline uint64_t take_n(olib *obj, uint8_t *&p, uint8_t *end, unsigned n) {
  uint64_t v = read_n_bytes(obj, p, end, n);
  p += std::min<uint64_t>(n, remaining(p, end));
  return v;
}

inline uint64_t take_leb(olib *obj, uint8_t *&p, uint8_t *end, bool sign) {
  unsigned len = 0;
  uint64_t v = _olib_safe_read_leb128(obj, p, &len, sign, end);
  p += len;
  return v;
}
bool is_str_form(const dwarf2_attr_value *attr);
// The string and address of attributes in the DWARF 5 index forms are read
// as indices and resolved through the unit's bases.
const char *attr_string(dwarf2_comp_unit *unit, const dwarf2_attr_value *attr);
bool attr_is_addr(const dwarf2_attr_value *attr);
uint64_t attr_address(dwarf2_comp_unit *unit, const dwarf2_attr_value *attr);
uint64_t read_indexed_address(dwarf2_comp_unit *unit, uint64_t index, bool *ok);

// Line programs (dwarf2_lines.cc): the unit's table alone, or the table
// and then, once, the scan of its DIEs for function and variable records.
bool comp_unit_decode_line_table(dwarf2_comp_unit *unit);
bool comp_unit_maybe_decode_line_info(dwarf2_comp_unit *unit);
char *concat_filename(dwarf2_line_table *table, unsigned file);
dwarf2_line_table *decode_line_info(dwarf2_comp_unit *unit);
bool build_line_info_table(dwarf2_line_table *table, dwarf2_line_sequence *seq);

// Function and variable records (dwarf_funcs.cc).
bool scan_unit_for_symbols(dwarf2_comp_unit *unit);
bool stash_maybe_update_info_hash_tables(dwarf2_stash *stash);
olib_hash_entry *info_hash_table_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string);
struct dwarf2_info_list_node {
  dwarf2_info_list_node *next;
  void *info;
};
struct dwarf2_info_hash_entry {
  olib_hash_entry root;
  dwarf2_info_list_node *head;
};

// Lookups (dwarf2_lookup.cc).
int _olib_dwarf2_find_nearest_line(olib *obj, olib_symbol **symbols, olib_symbol *symbol, olib_section *section,
                                   uint64_t offset, const char **filename_ptr, const char **functionname_ptr,
                                   unsigned *linenumber_ptr, unsigned *discriminator_ptr,
                                   const dwarf_debug_section *debug_sections, void **slot);
bool _olib_dwarf2_find_inliner_info(olib *obj, const char **filename_ptr, const char **functionname_ptr,
                                    unsigned *linenumber_ptr, void **slot);
int64_t _olib_dwarf2_find_symbol_bias(olib_symbol **symbols, void **slot);

// DWARF 1 (dwarf1.cc).
bool _olib_dwarf1_find_nearest_line(olib *obj, olib_symbol **symbols, olib_section *section, uint64_t offset,
                                    const char **filename_ptr, const char **functionname_ptr,
                                    unsigned *linenumber_ptr);
