// The records a link shares between the linker core, the generic linker and
// the format back ends.
//
// The linker core builds one `olib_link_info` for the whole link and hands it
// to every library routine that takes part: it carries the options (as one
// 64-bit word of bit fields), the call-back table through which the library
// reports what it finds (multiple definitions, undefined symbols, archive
// members to add ...), the symbol-name tables filled from options, the input
// chain and the output object.  The library owns the link hash table that
// hangs off the output object; the ELF linker derives its own table and
// entries from the generic ones declared here (the derived record always
// begins with the base record, so a pointer to either is a pointer to both).
//
// The output sections are described to the final link as lists of link
// orders: each one copies an input section, fills bytes, or (in relocatable
// links) adds a relocation.
#ifndef OLIB_OLIB_LINK_H
#define OLIB_OLIB_LINK_H

#include <cstdarg>
#include <cstdint>

#include "olib/olib.h"

struct htab;
struct olib_link_info;
struct elf_strtab_hash;

// ---------------------------------------------------------------------------
// Link hash table and its entries.

enum olib_link_hash_type : uint8_t {
  olib_link_hash_new = 0,
  olib_link_hash_undefined = 1,
  olib_link_hash_undefweak = 2,
  olib_link_hash_defined = 3,
  olib_link_hash_defweak = 4,
  olib_link_hash_common = 5,
  olib_link_hash_indirect = 6,
  olib_link_hash_warning = 7,
};

// What a common symbol needs beyond its size.
struct olib_link_hash_common_entry {
  uint32_t alignment_power;
  olib_section *section;
};

struct olib_link_hash_entry {
  olib_hash_entry root;
  olib_link_hash_type type;
  unsigned non_ir_ref_regular : 1;  // referenced from a regular object, not only from plug-in code
  unsigned non_ir_ref_dynamic : 1;  // referenced from a shared object
  unsigned linker_def : 1;          // defined by the linker itself
  unsigned ldscript_def : 1;        // defined by an early script pass: still counts as undefined
  unsigned rel_from_abs : 1;        // defined by a script expression relative to an absolute value
  // Every member starts with `next`: the link of the undefined list, which
  // also serves as the "referenced" mark of a defined entry.
  union {
    struct {
      olib_link_hash_entry *next;
      olib *obj;  // the object that first referenced the symbol (null: none)
    } undef;
    struct {
      olib_link_hash_entry *next;
      olib_section *section;
      uint64_t value;  // relative to the section
    } def;
    struct {
      olib_link_hash_entry *next;
      olib_link_hash_entry *link;  // the entry this one stands for
      const char *warning;         // warning entries: the text (null once issued)
    } i;
    struct {
      olib_link_hash_entry *next;
      olib_link_hash_common_entry *p;
      uint64_t size;
    } c;
  } u;
};

enum olib_link_hash_table_type : uint8_t { olib_link_generic_hash_table = 0, olib_link_elf_hash_table = 1 };

struct olib_link_hash_table {
  olib_hash_table table;
  olib_link_hash_entry *undefs;       // head of the undefined list
  olib_link_hash_entry *undefs_tail;  // its tail
  void (*hash_table_free)(olib *output);
  olib_link_hash_table_type type;
  // Set once an entry became a common symbol: a link that never made one
  // needs no walk to give commons their places.
  bool made_common;
};

// The generic linker's entries remember the input symbol that best describes
// the entry and whether it has been written to the output.
struct olib_generic_link_hash_entry {
  olib_link_hash_entry root;
  uint32_t written;
  olib_symbol *sym;
};

struct olib_generic_link_hash_table {
  olib_link_hash_table root;
};

olib_hash_entry *_olib_link_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string);
olib_hash_entry *_olib_generic_link_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table,
                                                 const char *string);
bool _olib_link_hash_table_init(olib_link_hash_table *table, olib *output, olib_hash_newfunc_type newfunc,
                                unsigned entsize);
olib_link_hash_table *_olib_generic_link_hash_table_create(olib *output);
void _olib_generic_link_hash_table_free(olib *output);

olib_link_hash_entry *olib_link_hash_lookup(olib_link_hash_table *table, const char *string, bool create,
                                            bool copy, bool follow);
olib_link_hash_entry *olib_wrapped_link_hash_lookup(olib *obj, olib_link_info *info, const char *string,
                                                    bool create, bool copy, bool follow);
olib_link_hash_entry *unwrap_hash_lookup(olib_link_info *info, olib *input, olib_link_hash_entry *entry);
void olib_link_hash_traverse(olib_link_hash_table *table, bool (*func)(olib_link_hash_entry *entry, void *data),
                             void *data);
// The same walk in an order of the table's choosing, quicker over a large
// table: for a FUNC whose effect does not depend on the order and that adds,
// renames or replaces no entry.
void olib_link_hash_traverse_unordered(olib_link_hash_table *table,
                                       bool (*func)(olib_link_hash_entry *entry, void *data), void *data);
// The same walk with only the entries for which ORDERED says so in table
// order, after the others (see olib_hash_traverse_partly_ordered).
void olib_link_hash_traverse_partly_ordered(olib_link_hash_table *table,
                                            bool (*ordered)(olib_link_hash_entry *entry, void *data),
                                            bool (*func)(olib_link_hash_entry *entry, void *data), void *data);
void olib_link_add_undef(olib_link_hash_table *table, olib_link_hash_entry *entry);
void olib_link_repair_undef_list(olib_link_hash_table *table);

bool olib_generic_link_read_symbols(olib *obj);
bool _olib_generic_link_add_symbols(olib *obj, olib_link_info *info);
bool _olib_generic_link_add_archive_symbols(
    olib *archive, olib_link_info *info,
    bool (*check)(olib *member, olib_link_info *info, olib_link_hash_entry *entry, const char *name,
                  bool *needed));
bool _olib_generic_link_add_one_symbol(olib_link_info *info, olib *obj, const char *name, uint32_t flags,
                                       olib_section *section, uint64_t value, const char *string, bool copy,
                                       bool collect, olib_link_hash_entry **hashp);

// ---------------------------------------------------------------------------
// Link orders: the pieces of an output section.

enum olib_link_order_type : uint8_t {
  olib_undefined_link_order = 0,
  olib_indirect_link_order = 1,       // copy an input section
  olib_data_link_order = 2,           // fill with a repeated pattern
  olib_section_reloc_link_order = 3,  // relocation against an output section
  olib_symbol_reloc_link_order = 4,   // relocation against a named symbol
};

struct olib_link_order_reloc {
  olib_reloc_code reloc;
  union {
    olib_section *section;  // section relocation
    const char *name;       // symbol relocation
  } u;
  int64_t addend;
};

// A link has one per input section: the data kind's pattern size sits
// beside the kind, in what would be padding, which keeps the record at 40
// bytes.
struct olib_link_order {
  olib_link_order *next;
  olib_link_order_type type;
  uint32_t fill_size;  // data: pattern size (0: the architecture's fill)
  uint64_t offset;     // where the piece starts in the output section
  uint64_t size;
  union {
    struct {
      olib_section *section;
    } indirect;
    struct {
      uint8_t *contents;  // the pattern, fill_size bytes
    } data;
    struct {
      olib_link_order_reloc *p;
    } reloc;
  } u;
};
static_assert(sizeof(olib_link_order) <= 40);

olib_link_order *olib_new_link_order(olib *obj, olib_section *sec);
bool _olib_default_link_order(olib *obj, olib_link_info *info, olib_section *sec, olib_link_order *order);
unsigned _olib_count_link_order_relocs(olib_link_order *order);
bool _olib_generic_final_link(olib *obj, olib_link_info *info);
bool _olib_generic_reloc_link_order(olib *obj, olib_link_info *info, olib_section *sec,
                                    olib_link_order *order);

// ---------------------------------------------------------------------------
// Duplicate link-once sections.

struct olib_section_already_linked {
  olib_section_already_linked *next;
  olib_section *sec;
};

struct olib_section_already_linked_hash_entry {
  olib_hash_entry root;
  olib_section_already_linked *entry;  // newest first
};

olib_section_already_linked_hash_entry *olib_section_already_linked_table_lookup(const char *name);
bool olib_section_already_linked_table_insert(olib_section_already_linked_hash_entry *entry, olib_section *sec);
void olib_section_already_linked_table_traverse(
    bool (*func)(olib_section_already_linked_hash_entry *entry, void *data), void *data);
bool _olib_section_already_linked_table_init(void);
void _olib_section_already_linked_table_free(void);
bool _olib_generic_section_already_linked(olib *obj, olib_section *sec, olib_link_info *info);
bool _olib_handle_already_linked(olib_section *sec, olib_section_already_linked *kept, olib_link_info *info);

bool olib_generic_define_common_symbol(olib *obj, olib_link_info *info, olib_link_hash_entry *h);
olib_link_hash_entry *olib_generic_define_start_stop(olib_link_info *info, const char *symbol,
                                                     olib_section *sec);
void _olib_fix_excluded_sec_syms(olib *obj, olib_link_info *info);
olib_section *_olib_nearby_section(olib *obj, olib_section *sec, uint64_t value);
bool _olib_generic_link_output_symbols(olib *output, olib *input, olib_link_info *info, uint64_t *psymalloc);
bool _olib_generic_link_write_global_symbol(olib_generic_link_hash_entry *h, void *data);
bool olib_link_check_relocs(olib *obj, olib_link_info *info);
bool _olib_generic_verify_endian_match(olib *input, olib_link_info *info);

// ---------------------------------------------------------------------------
// Section merging: SEC_MERGE input sections registered while symbols are
// added (`*groups` starts null and collects the groups of compatible
// sections; `*record` receives the section's merge record), merged once
// before layout, then offsets are mapped and the merged contents written.

bool _olib_add_merge_section(olib *obj, void **groups, olib_section *sec, void **record);
bool _olib_merge_sections(olib *obj, olib_link_info *info, void *groups,
                          void (*remove_hook)(olib *obj, olib_section *sec));
uint64_t _olib_merged_section_offset(olib *output, olib_section **sec, void *record, uint64_t offset);
bool _olib_write_merged_section(olib *output, olib_section *sec, void *record);
void _olib_merge_sections_free(void *groups);
// Calls FN with each section entered into GROUPS.
void _olib_merge_sections_traverse(void *groups, void (*fn)(olib_section *sec, void *data), void *data);

// ---------------------------------------------------------------------------
// Stabs sections in the link: the shared string table and include table of
// one output.

struct olib_strtab_hash;
struct olib_stab_info {
  olib_strtab_hash *strings;  // the merged .stabstr contents
  olib_hash_table includes;   // include-file name -> totals of the blocks seen
  olib_section *stabstr;      // the linker-created .stabstr section
};

bool _olib_link_section_stabs(olib *obj, olib_stab_info *sinfo, olib_section *stabsec, olib_section *stabstrsec,
                              void **psecinfo, uint64_t *pstring_offset);
bool _olib_discard_section_stabs(olib *obj, olib_section *stabsec, void *psecinfo,
                                 bool (*reloc_symbol_deleted_p)(uint64_t offset, void *cookie), void *cookie);
bool _olib_write_section_stabs(olib *output, olib_stab_info *sinfo, olib_section *stabsec, void **psecinfo,
                               uint8_t *contents);
bool _olib_write_stab_strings(olib *output, olib_stab_info *sinfo);
uint64_t _olib_stab_section_offset(olib_section *stabsec, void *psecinfo, uint64_t offset);

// ---------------------------------------------------------------------------
// Relocating one section of a relocatable object outside any link (for the
// DWARF readers): contents with the object's own relocations applied.

uint8_t *olib_simple_get_relocated_section_contents(olib *obj, olib_section *sec, uint8_t *outbuf,
                                                    olib_symbol **symbol_table);

// ---------------------------------------------------------------------------
// Version scripts and dynamic lists (built by the linker core from scripts,
// read by the ELF linker).

struct olib_elf_version_expr {
  olib_elf_version_expr *next;
  const char *pattern;
  unsigned literal : 1;  // an exact name, not a wildcard
  unsigned symver : 1;   // matches a versioned symbol reference
  unsigned script : 1;   // came from a script; set when the lookup used it
  unsigned mask : 3;     // language: 1 C, 2 C++, 4 Java
};

struct olib_elf_version_expr_head {
  olib_elf_version_expr *list;
  struct htab *htab;                 // literal patterns (null when there are none)
  olib_elf_version_expr *remaining;  // the first glob pattern
  unsigned mask;                    // the languages of all patterns
};

struct olib_elf_version_tree;

struct olib_elf_version_deps {
  olib_elf_version_deps *next;
  olib_elf_version_tree *version_needed;
};

struct olib_elf_version_tree {
  olib_elf_version_tree *next;
  const char *name;
  uint32_t vernum;
  olib_elf_version_expr_head globals;
  olib_elf_version_expr_head locals;
  olib_elf_version_deps *deps;
  uint32_t name_indx;  // .dynstr index of the name; all ones while not placed
  int used;
  olib_elf_version_expr *(*match)(olib_elf_version_expr_head *head, olib_elf_version_expr *prev,
                                  const char *name);
};

struct olib_elf_dynamic_list {
  olib_elf_version_expr_head head;
  olib_elf_version_expr *(*match)(olib_elf_version_expr_head *head, olib_elf_version_expr *prev,
                                  const char *name);
};

olib_elf_version_tree *olib_find_version_for_sym(olib_elf_version_tree *verdefs, const char *sym_name,
                                                 bool *hide);
bool olib_hide_sym_by_version(olib_elf_version_tree *verdefs, const char *sym_name);

// ---------------------------------------------------------------------------
// Section flags named by INPUT_SECTION_FLAGS in a script.

struct olib_flag_info_list {
  uint32_t with;  // 0: the flag must be set, 1: it must be clear ("!" in the script)
  const char *name;
  uint32_t compare;  // the flag's value
  bool valid;        // the format knows the flag
};

struct olib_flag_info {
  uint32_t only_with_flags;
  uint32_t not_with_flags;
  olib_flag_info_list *flag_list;
  unsigned flag_list_count;
  bool flags_initialized;
};

// ---------------------------------------------------------------------------
// The call-backs through which the library reports to the linker.

struct olib_link_callbacks {
  bool (*add_archive_element)(olib_link_info *info, olib *member, const char *name, olib **substitute);
  void (*multiple_definition)(olib_link_info *info, olib_link_hash_entry *h, olib *new_obj, olib_section *nsec,
                              uint64_t nval);
  void (*multiple_common)(olib_link_info *info, olib_link_hash_entry *h, olib *new_obj,
                          olib_link_hash_type ntype, uint64_t nsize);
  void (*add_to_set)(olib_link_info *info, olib_link_hash_entry *entry, olib_reloc_code reloc, olib *obj,
                     olib_section *sec, uint64_t value);
  void (*constructor)(olib_link_info *info, bool constructor, const char *name, olib *obj, olib_section *sec,
                      uint64_t value);
  void (*warning)(olib_link_info *info, const char *warning, const char *symbol, olib *obj,
                  olib_section *sec, uint64_t address);
  void (*undefined_symbol)(olib_link_info *info, const char *name, olib *obj, olib_section *sec,
                           uint64_t address, bool is_error);
  void (*reloc_overflow)(olib_link_info *info, olib_link_hash_entry *entry, const char *name,
                         const char *reloc_name, int64_t addend, olib *obj, olib_section *sec,
                         uint64_t address);
  void (*reloc_dangerous)(olib_link_info *info, const char *message, olib *obj, olib_section *sec,
                          uint64_t address);
  void (*unattached_reloc)(olib_link_info *info, const char *name, olib *obj, olib_section *sec,
                           uint64_t address);
  bool (*notice)(olib_link_info *info, olib_link_hash_entry *h, olib_link_hash_entry *inh, olib *obj,
                 olib_section *sec, uint64_t value, uint32_t flags);
  void (*einfo)(const char *fmt, ...);
  void (*info)(const char *fmt, ...);
  void (*minfo)(const char *fmt, ...);
  bool (*override_segment_assignment)(olib_link_info *info, olib *obj, olib_section *current_section,
                                      olib_section *previous_section, bool new_segment);
  void (*examine_strtab)(elf_strtab_hash *symstrtab);
  void (*emit_ctf)(void);
};

// ---------------------------------------------------------------------------
// The link information record.

enum olib_link_output_type : unsigned { type_pde = 0, type_pie = 1, type_relocatable = 2, type_dll = 3 };
enum olib_link_strip : unsigned { strip_none = 0, strip_debugger = 1, strip_some = 2, strip_all = 3 };
enum olib_link_discard : unsigned { discard_sec_merge = 0, discard_none = 1, discard_l = 2, discard_all = 3 };
enum olib_link_common_skip_ar_symbols : unsigned {
  olib_link_common_skip_none = 0,
  olib_link_common_skip_text = 1,
  olib_link_common_skip_data = 2,
  olib_link_common_skip_all = 3,
};
// Unresolved-symbol policies (0 unset, 1 ignore, 2 diagnose).
enum olib_report_method : unsigned { RM_NOT_YET_SET = 0, RM_IGNORE = 1, RM_DIAGNOSE = 2 };
enum olib_textrel_check : unsigned { textrel_check_none = 0, textrel_check_warning = 1, textrel_check_error = 2 };

// Kinds of .eh_frame header (eh_frame_hdr_type).
enum : unsigned { EH_FRAME_HDR_NONE = 0, EH_FRAME_HDR_SEARCH = 1, EH_FRAME_HDR_COMPACT = 2 };

// Compression modes of debug sections (compress_debug).
enum : int {
  COMPRESS_DEBUG_NONE = 0,
  COMPRESS_DEBUG_GNU_ZLIB = 3,
  COMPRESS_DEBUG_GABI_ZLIB = 5,
};

// A string list (GC roots and the like).
struct olib_sym_chain {
  olib_sym_chain *next;
  const char *name;
};

struct olib_link_info {
  // The option word, from bit 0 up.
  unsigned output_type : 2;  // olib_link_output_type
  unsigned symbolic : 1;
  unsigned no_copy_relocs : 1;
  unsigned export_dynamic : 1;
  unsigned create_default_symver : 1;
  unsigned gc_sections : 1;
  unsigned gc_keep_exported : 1;
  unsigned notice_all : 1;
  unsigned plugin_active : 1;
  unsigned plugin_all_symbols_read : 1;
  unsigned strip_discarded : 1;
  unsigned dynamic_data : 1;
  unsigned resolve_section_groups : 1;
  unsigned big_endian : 1;
  unsigned strip : 2;    // olib_link_strip
  unsigned discard : 2;  // olib_link_discard
  unsigned common_symbol_type : 2;
  unsigned common_skip_archive_symbols : 2;  // olib_link_common_skip_ar_symbols
  unsigned unresolved_in_objects : 2;        // olib_report_method
  unsigned unresolved_in_shared_libs : 2;    // olib_report_method
  unsigned warn_unresolved : 1;
  unsigned static_link : 1;
  unsigned keep_memory : 1;
  unsigned emit_relocs : 1;
  unsigned relro : 1;
  unsigned separate_code : 1;
  unsigned eh_frame_hdr_type : 2;
  unsigned textrel_check : 2;  // olib_textrel_check
  unsigned emit_hash : 1;
  unsigned emit_gnu_hash : 1;
  unsigned reduce_memory_overheads : 1;
  unsigned traditional_format : 1;
  unsigned combreloc : 1;
  unsigned default_imported_symver : 1;
  unsigned new_dtags : 1;
  unsigned no_generated_unwind_info : 1;
  unsigned task_link : 1;
  unsigned allow_multiple_definition : 1;
  unsigned prohibit_multiple_absolute : 1;
  unsigned allow_undefined_version : 1;
  unsigned dynamic : 1;  // a dynamic list is in force (--dynamic-list, --dynamic-list-data, -Bsymbolic-functions ...)
  unsigned execstack : 1;
  unsigned noexecstack : 1;
  unsigned optimize : 1;
  unsigned print_gc_sections : 1;
  unsigned warn_alternate_machine : 1;
  unsigned user_phdrs : 1;
  unsigned headers_size_used : 1;
  unsigned check_relocs_after_open : 1;
  unsigned no_interpreter : 1;
  unsigned inhibit_common_definition : 1;
  unsigned has_map_file : 1;
  unsigned non_contiguous_regions : 1;
  unsigned non_contiguous_regions_warnings : 1;
  unsigned load_phdrs : 1;  // the program headers are loaded (set by the ELF layout)

  char wrap_char;       // skipped at the start of a name looked up among the --wrap names
  char path_separator;  // separates an archive name from a member name in file patterns
  int compress_debug;   // COMPRESS_DEBUG_*
  int64_t stack_size;   // a positive value is the size of PT_GNU_STACK
  int relaxation;       // -1 the target's choice, 0 --relax, 2 --no-relax

  const olib_link_callbacks *callbacks;
  olib_link_hash_table *hash;

  // Symbol-name tables filled from options (each may be null).
  olib_hash_table *keep_hash;    // --retain-symbols-file
  olib_hash_table *notice_hash;  // -y
  olib_hash_table *wrap_hash;    // --wrap
  olib_hash_table *ignore_hash;  // --ignore-unresolved-symbol

  olib *output;
  olib *import_library;
  olib *inputs;         // the chain of inputs, linked through link_next
  olib **inputs_tail;   // where the next input is linked (starts at &inputs)
  olib_section *object_symbols_section;
  olib_sym_chain *gc_symbols;
  void *base_file;
  const char *init_function;
  const char *fini_function;
  int relax_pass;
  int relax_trip;
  int extern_protected_data;   // -1: the target decides
  int dynamic_undefined_weak;  // -1: the target decides
  int auto_import;             // -1: the target decides
  int runtime_pseudo_relocs;
  unsigned spare_dynamic_tags;
  uint64_t dt_flags;    // DT_FLAGS
  uint64_t dt_flags_1;  // DT_FLAGS_1
  unsigned start_stop_visibility;
  // The archives are searched again and again (a group): each keeps the
  // lookup keys of its map's names for the next search, until
  // olib_archive_forget_search. (In the room before the next member.)
  bool archive_searches_repeat;
  uint64_t relro_start;
  uint64_t relro_end;
  olib_elf_dynamic_list *dynamic_list;
  olib_elf_version_tree *version_info;
};

inline bool olib_link_executable(const olib_link_info *info) { return info->output_type < type_relocatable; }
inline bool olib_link_pde(const olib_link_info *info) { return info->output_type == type_pde; }
inline bool olib_link_pie(const olib_link_info *info) { return info->output_type == type_pie; }
inline bool olib_link_relocatable(const olib_link_info *info) {
  return info->output_type == type_relocatable;
}
inline bool olib_link_dll(const olib_link_info *info) { return info->output_type == type_dll; }
inline bool olib_link_pic(const olib_link_info *info) { return (info->output_type & 1) != 0; }

#endif
