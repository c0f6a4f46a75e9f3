// The statement tree: everything scripts and options tell the linker to do,
// recorded as lists of small statement records before any input is opened,
// plus the builders that turn script commands into statements, memory
// regions, PHDRS entries, overlays, version nodes and dynamic lists.
//
// Every builder appends to the list `stat_ptr` points at; nested constructs
// (output sections, groups, overlays) push and pop that pointer. Statements,
// regions, PHDRS entries and expression nodes come from one pool that lives
// for the whole link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "support/obstack.h"
#include "tarq/tarqexp.h"

struct ctf_archive_handle;

// ---------------------------------------------------------------------------
// Statement records.

enum lang_statement_enum : uint32_t {
  // This tag says which member of lang_statement_union is live. Code that walks a list must check
  // it before touching a field outside the header, because the records differ in layout after that
  // point.
  lang_address_statement_enum = 0,
  lang_assignment_statement_enum = 1,
  lang_data_statement_enum = 2,
  lang_fill_statement_enum = 3,
  lang_group_statement_enum = 4,
  lang_input_section_enum = 5,
  lang_input_statement_enum = 6,
  lang_insert_statement_enum = 7,
  lang_output_section_statement_enum = 8,
  lang_output_statement_enum = 9,
  lang_padding_statement_enum = 10,
  lang_reloc_statement_enum = 11,
  lang_target_statement_enum = 12,
  lang_wild_statement_enum = 13,
  // This kind and the next have no record struct of their own in the union: the header alone
  // carries what they mean, which is why lang_add_attribute takes just the enum value.
  lang_constructors_statement_enum = 14,
  lang_object_symbols_statement_enum = 15,
};

// Each record struct in lang_statement_union starts with this header, so type and next can be read
// through the union before the kind is known. A new statement kind must keep it as its first
// field.
struct lang_statement_header_type {
  // Links the statement into one statement list at a time. Chains that cross list boundaries, such
  // as those over input files or output sections, need link fields of their own.
  union lang_statement_union *next;
  lang_statement_enum type;
};

struct lang_statement_list {
  union lang_statement_union *head;
  // Holds the address of the link to fill next, not the address of the last statement, so
  // appending to an empty list needs no special case. While it points at the list's own head, a
  // plain copy of the struct would still append through the original.
  union lang_statement_union **tail;
};

struct name_list {
  const char *name;
  name_list *next;
};

enum lang_sort_kind : uint32_t {
  lang_sort_unsorted = 0,
  lang_sort_by_name = 1,
  lang_sort_by_alignment = 2,
  // A value apart from lang_sort_unsorted, so an explicit request for no sorting can be told from
  // a spec that gives no order.
  lang_sort_by_name_alignment = 3,
  lang_sort_by_alignment_name = 4,
  lang_sort_by_none = 5,
  lang_sort_by_init_priority = 6,
};

// INPUT_SECTION_FLAGS of a file or section spec.
using flag_info = olib_flag_info;

struct lang_wildcard_spec {
  const char *name;
  // Applies to this one section pattern; lang_wild_statement has a separate exclude list for the
  // statement as a whole.
  name_list *exclude_name_list;
  lang_sort_kind sorted;
  flag_info *section_flag_list;
};

struct lang_wildcard_list {
  lang_wildcard_list *next;
  lang_wildcard_spec spec;
};

enum lang_input_file_enum : uint32_t {
  lang_input_file_is_l_enum = 0,
  lang_input_file_is_symbols_only_enum = 1,
  lang_input_file_is_marker_enum = 2,
  lang_input_file_is_fake_enum = 3,
  lang_input_file_is_search_file_enum = 4,
  lang_input_file_is_file_enum = 5,
};

// The same struct serves as the global input_flags and as the flags of a single input. Assigning
// it whole also copies the pushed pointer, so two copies can then refer to the same saved state.
struct lang_input_statement_flags {
  unsigned maybe_archive : 1;
  unsigned full_name_provided : 1;
  unsigned search_dirs : 1;
  unsigned sysrooted : 1;
  unsigned just_syms : 1;
  unsigned dynamic : 1;
  unsigned add_DT_NEEDED_for_dynamic : 1;
  unsigned add_DT_NEEDED_for_regular : 1;
  unsigned whole_archive : 1;
  unsigned loaded : 1;
  unsigned real : 1;
  unsigned missing_file : 1;
  unsigned reload : 1;
  unsigned claimed : 1;
  unsigned claim_archive : 1;
  unsigned lto_output : 1;
  // Points to an earlier set of flags, and since that set has a pushed field too, nested saves
  // form a stack with the innermost first.
  lang_input_statement_flags *pushed;  // --push-state
};

// Start address of a segment given with -Ttext-segment and friends, read
// by SEGMENT_START; records come from the statement pool.
struct segment_type {
  segment_type *next;
  const char *name;
  uint64_t value;
  bool used;
};
extern segment_type *segments;

struct lang_address_statement {
  lang_statement_header_type header;
  const char *section_name;
  exp_tree *address;
  const segment_type *segment;
};

struct lang_assignment_statement {
  lang_statement_header_type header;
  exp_tree *exp;
};

struct lang_data_statement {
  lang_statement_header_type header;
  uint32_t type;  // QUAD, SQUAD, LONG, SHORT or BYTE
  exp_tree *exp;
  // The number, held apart from the tree in exp. output_section and output_offset tell where its
  // bytes go.
  uint64_t value;
  olib_section *output_section;
  uint64_t output_offset;
};

struct lang_fill_statement {
  lang_statement_header_type header;
  fill_type *fill;
  olib_section *output_section;
};

struct lang_group_statement {
  lang_statement_header_type header;
  lang_statement_list children;
};

struct lang_input_section_type {
  lang_statement_header_type header;
  olib_section *section;
};

// An input can sit on three lists at once: its place in the statement tree through header.next,
// file_chain through next, and input_file_chain through next_real_file. A walk must follow the
// link that belongs to its list, or it slips into another one midway.
struct lang_input_statement {
  lang_statement_header_type header;
  const char *filename;
  const char *local_sym_name;
  const char *extra_search_path;
  olib *the_olib;
  ctf_archive_handle *the_ctf;
  flag_info *section_flag_list;
  union lang_statement_union *next;             // next loaded file (file_chain)
  union lang_statement_union *next_real_file;   // input_file_chain
  const char *target;
  lang_input_statement_flags flags;
  // The input script whose INPUT, GROUP or AS_NEEDED named this input, or
  // null: the chain of scripts that led to a file.
  lang_input_statement *named_by;
};

struct lang_insert_statement {
  lang_statement_header_type header;
  const char *where;
  bool is_before;
};

enum lang_section_type : uint32_t {
  normal_section = 0,
  first_overlay_section = 1,
  overlay_section = 2,
  noload_section = 3,
  noalloc_section = 4,
};

struct lang_output_section_phdr_list {
  lang_output_section_phdr_list *next;
  const char *name;
  bool used;
};

// A region's first name is embedded in lang_memory_region and further names hang off its next
// link. A region called RAM with alias DATA holds RAM in the record and DATA in a second node, so
// a lookup has to try the whole chain.
struct lang_memory_region_name {
  const char *name;
  lang_memory_region_name *next;
};

struct lang_output_section_statement;

struct lang_memory_region {
  lang_memory_region_name name_list;
  lang_memory_region *next;
  exp_tree *origin_exp;
  uint64_t origin;
  // A size, not an end address: origin 0x1000 with length 0x400 covers 0x1000 to 0x13ff. For a
  // region that reaches the top of the 64-bit space, origin + length wraps to 0, while current -
  // origin can still be compared with length.
  uint64_t length;
  exp_tree *length_exp;
  uint64_t current;
  lang_output_section_statement *last_os;
  // Attributes the region accepts; not_flags holds the ones it rejects. For a region declared with
  // (rx!w), r and x belong here and w in not_flags.
  uint32_t flags;
  uint32_t not_flags;
  bool had_full_message;
};

// Besides header.next, which orders it among its sibling statements, this record has next and prev
// links to other output section statements, so those can be walked both ways without passing
// through assignments and other kinds between them.
struct lang_output_section_statement {
  lang_statement_header_type header;
  lang_statement_list children;
  lang_output_section_statement *next;
  lang_output_section_statement *prev;
  const char *name;
  // The member has the same name as its type, so the struct keyword is needed here, and again
  // wherever the type is named inside this struct.
  struct olib_section *olib_section;  // the output section, null until created
  lang_memory_region *region;
  // Kept apart from region because a section may run in one memory and be loaded from another, as
  // with initialised data that is stored in ROM and copied to RAM.
  lang_memory_region *lma_region;
  fill_type *fill;
  exp_tree *addr_tree;
  exp_tree *load_base;
  exp_tree *section_alignment;
  exp_tree *subsection_alignment;
  exp_tree *update_dot_tree;
  lang_output_section_phdr_list *phdrs;
  uint32_t block_value;
  // Part of the lookup key together with the name, so several statements may share a name and
  // differ here.
  int32_t constraint;
  uint32_t flags;
  lang_section_type sectype;
  unsigned processed_vma : 1;
  unsigned processed_lma : 1;
  unsigned all_input_readonly : 1;
  unsigned ignored : 1;
  unsigned update_dot : 1;
  unsigned after_end : 1;
  unsigned align_lma_with_input : 1;
  unsigned dot_backwards_reported : 1;  // "dot moved backwards" was said
};

struct lang_output_statement {
  lang_statement_header_type header;
  const char *name;
};

struct lang_padding_statement {
  lang_statement_header_type header;
  uint64_t output_offset;
  uint64_t size;
  olib_section *output_section;
  fill_type *fill;
};

struct lang_reloc_statement {
  lang_statement_header_type header;
  // The relocation is named by code, with howto describing how it is applied. As with data
  // statements, the addend exists as a tree and as a separate number.
  olib_reloc_code reloc;
  const olib_howto *howto;
  olib_section *section;
  const char *name;
  exp_tree *addend_exp;
  uint64_t addend_value;
  olib_section *output_section;
  uint64_t output_offset;
};

struct lang_target_statement {
  lang_statement_header_type header;
  const char *target;
};

// Declared early because the two function types below take pointers to it, while the struct itself
// stores one of those function pointers.
struct lang_wild_statement;
using callback_t = void (*)(lang_wild_statement *, lang_wildcard_list *, olib_section *,
                            lang_input_statement *, void *);
using walk_wild_section_handler_t = void (*)(lang_wild_statement *, lang_input_statement *,
                                             callback_t, void *);

struct lang_section_bst;

// Pairs a file pattern with a list of section patterns; children is the statement list it owns.
// The handler takes the statement, one input file and a callback, so the way sections are searched
// can vary per statement while the callback stays the same.
struct lang_wild_statement {
  lang_statement_header_type header;
  const char *filename;
  bool filenames_sorted;
  lang_wildcard_list *section_list;
  bool keep_sections;
  lang_statement_list children;
  name_list *exclude_name_list;
  walk_wild_section_handler_t walk_wild_section_handler;
  // Room for four section patterns, which lets a specialised handler reach them directly instead
  // of walking section_list.
  lang_wildcard_list *handler_data[4];
  lang_section_bst *tree;
  flag_info *section_flag_list;
};

// The union is as large as its biggest member. A record allocated as one of the smaller structs is
// shorter than that, so handle statements through pointers and don't copy them as whole unions.
union lang_statement_union {
  lang_statement_header_type header;
  lang_address_statement address_statement;
  lang_assignment_statement assignment_statement;
  lang_data_statement data_statement;
  lang_fill_statement fill_statement;
  lang_group_statement group_statement;
  lang_input_section_type input_section;
  lang_input_statement input_statement;
  lang_insert_statement insert_statement;
  lang_output_section_statement output_section_statement;
  lang_output_statement output_statement;
  lang_padding_statement padding_statement;
  lang_reloc_statement reloc_statement;
  lang_target_statement target_statement;
  lang_wild_statement wild_statement;
};

// Walks over a statement list ask for the section of the input-section
// statement a few statements ahead: the statements lie in order in memory,
// the sections in their inputs' records elsewhere. The statement that far
// ahead is only a hint, as a walk may move statements out of the list.
struct lang_section_lookahead {
  static constexpr int distance = 8;
  lang_statement_union *ahead;
  // Moves the hint eight statements on from first. For a list s0 to s9 it stops at s8; a list of
  // eight or fewer leaves it null, and step then does nothing.
  explicit lang_section_lookahead(lang_statement_union *first) : ahead(first) {
    for (int k = 0; k < distance && ahead != nullptr; k++) ahead = ahead->header.next;
  }
  // Meant to be called once per statement walked, which keeps the distance steady. In the
  // ten-statement case the first call looks at s8, the second at s9, and later calls return at
  // once.
  void step() {
    if (ahead == nullptr) return;
    // The type check comes first because input_section.section is meaningful for that kind alone.
    // The prefetch doesn't load the section record into a variable and doesn't fault on a bad
    // address, so a stale hint costs time, not correctness.
    if (ahead->header.type == lang_input_section_enum) __builtin_prefetch(ahead->input_section.section);
    // This does read the statement itself, so a statement taken off a list must stay in memory
    // while a walk is running.
    ahead = ahead->header.next;
  }
};

// Entry of `output_section_statement_table`.
struct lang_output_section_statement_hash_entry {
  // Comes first so that a pointer to the generic hash entry is also a pointer to this struct.
  olib_hash_entry root;
  // Embedded by value: the output section statement lives inside its hash entry. Pointers to it,
  // such as current_section or a region's last_os, are dead once lang_finish_tree has freed the
  // table.
  lang_output_section_statement s;
};

struct lang_phdr {
  lang_phdr *next;
  const char *name;
  // Already a number, although lang_new_phdr receives the type as an expression, so that
  // expression has to be evaluated by the time the entry is recorded. at and flags stay as trees.
  uint64_t type;
  bool filehdr;
  bool phdrs;
  exp_tree *at;
  exp_tree *flags;
};

struct lang_nocrossref {
  lang_nocrossref *next;
  const char *name;
};

struct lang_nocrossrefs {
  lang_nocrossrefs *next;
  lang_nocrossref *list;
  // Tells NOCROSSREFS_TO from NOCROSSREFS. NOCROSSREFS(.a .b) forbids references in both
  // directions; NOCROSSREFS_TO(.a .b) forbids just those from .b to .a.
  bool onlyfirst;
};

struct unique_sections {
  unique_sections *next;
  const char *name;
};

struct lang_definedness_hash_entry {
  olib_hash_entry root;
  olib_section *final_sec;
  // Eight bits wide, so larger counts are reduced modulo 256: 257 reads back as 1.
  unsigned iteration : 8;
  unsigned by_object : 1;
};

// Entry symbol (its name) heading the chain of symbols made undefined.
extern olib_sym_chain entry_symbol;
extern bool entry_from_cmdline;
extern const char *entry_symbol_default;
extern bool undef_from_cmdline;
struct require_defined_symbol {
  const char *name;
  require_defined_symbol *next;
};
extern require_defined_symbol *require_defined_symbol_list;
struct excluded_lib {
  const char *name;
  excluded_lib *next;
};
extern excluded_lib *excluded_libs;

// ---------------------------------------------------------------------------
// Globals of the tree.

extern obstack stat_obstack;
extern lang_statement_list statement_list;
extern lang_statement_list *stat_ptr;
// Threaded through next_real_file, while file_chain below is threaded through next. Both are
// separate from the order of statements in the tree.
extern lang_statement_list input_file_chain;
extern lang_statement_list file_chain;
extern lang_statement_list lang_os_list;
extern lang_input_statement *first_file;
extern lang_output_section_statement *abs_output_section;
extern bool lang_has_input_file;
extern const char *current_input_file;
extern int lang_statement_iteration;

extern lang_input_statement_flags input_flags;
extern lang_output_section_statement *current_section;
extern lang_memory_region *lang_memory_region_list;
// Address of the link where the next region goes, the same scheme as lang_statement_list::tail, so
// regions stay in the order they were added.
extern lang_memory_region **lang_memory_region_list_tail;
extern lang_phdr *lang_phdr_list;
extern lang_nocrossrefs *nocrossref_list;
extern unique_sections *unique_section_list;
extern bool lang_float_flag;
extern const char *output_target;
extern bool constructors_sorted;
extern lang_statement_list constructor_list;
extern bool had_output_filename;
extern olib_hash_table definedness_table;

// Grammar state (tarqgram.y).
extern bool tarqgram_had_keep;
extern const char *tarqgram_vers_current_lang;
// A pointer to the list pointer, in the form lang_append_dynamic_list takes, so the grammar can
// fill whichever list was selected and create it if it is still null.
extern olib_elf_dynamic_list **current_dynamic_list_p;

// ---------------------------------------------------------------------------
// Tree.

void *stat_alloc(size_t size);
void lang_list_init(lang_statement_list *list);
// field is the address of the link inside element that belongs to this list, for example
// &header.next for a statement list or &next for file_chain. Passing it in lets one function serve
// chains that run through different fields; a mismatched field would splice two lists together.
void lang_statement_append(lang_statement_list *list, lang_statement_union *element,
                           lang_statement_union **field);
// Each push needs a matching pop_stat_ptr. A missing pop would leave later statements nested in
// the construct that was meant to be closed.
void push_stat_ptr(lang_statement_list *list);
void pop_stat_ptr(void);
lang_input_statement *new_afile(const char *name, lang_input_file_enum file_type, const char *target,
                                const char *from_filename);
lang_input_statement *lang_add_input_file(const char *name, lang_input_file_enum file_type,
                                          const char *target);
lang_output_section_statement *lang_output_section_statement_lookup(const char *name, int constraint,
                                                                    int create);
// Continues from os to a further statement of the same name that fits constraint, for names that
// occur more than once.
lang_output_section_statement *next_matching_output_section_statement(lang_output_section_statement *os,
                                                                      int constraint);
lang_output_section_statement *lang_output_section_get(const olib_section *output_section);
// func gets no context argument, so a visitor that gathers results has to keep them in globals.
// The worker variant starts at a given statement instead of the top of the tree.
void lang_for_each_statement(void (*func)(lang_statement_union *));
void lang_for_each_statement_worker(void (*func)(lang_statement_union *), lang_statement_union *s);
void lang_for_each_input_file(void (*func)(lang_input_statement *));
void lang_for_each_file(void (*func)(lang_input_statement *));
void add_excluded_libs(const char *list);
void tarqlang_add_undef(const char *name, bool cmdline);
void tarqlang_add_require_defined(const char *name);
void lang_init(void);
void lang_final(void);
void lang_finish_tree(void);  // frees the output section hash table

// ---------------------------------------------------------------------------
// Statement builders.

void lang_section_start(const char *name, exp_tree *address, const segment_type *segment);
lang_assignment_statement *lang_add_assignment(exp_tree *exp);
void lang_add_data(int type, exp_tree *exp);
void lang_add_fill(fill_type *fill);
void lang_add_reloc(olib_reloc_code reloc, const olib_howto *howto, olib_section *section,
                    const char *name, exp_tree *addend);
void lang_add_target(const char *name);
void lang_add_attribute(lang_statement_enum attribute);
void lang_add_insert(const char *where, int is_before);
void lang_add_wild(lang_wildcard_spec *filespec, lang_wildcard_list *section_list, bool keep_sections);
// Must be paired with lang_leave_group, since what is added in between becomes a child of the
// group.
void lang_enter_group(void);
void lang_leave_group(void);
lang_output_section_statement *lang_enter_output_section_statement(
    const char *output_section_statement_name, exp_tree *address_exp, lang_section_type sectype,
    exp_tree *align, exp_tree *subalign, exp_tree *ebase, int constraint, int align_with_input);
// Fill, regions and program headers arrive here and not on entry because a script writes them
// after the closing brace, as in "} >RAM AT>ROM :text =0x90".
void lang_leave_output_section_statement(fill_type *fill, const char *memspec,
                                         lang_output_section_phdr_list *phdrs, const char *lma_memspec);

void lang_add_entry(const char *name, bool cmdline);
void lang_default_entry(const char *name);
void lang_add_gc_name(const char *name);
void lang_add_output(const char *name, int from_script);
// big and little are the alternatives to format that apply when a byte order is requested with -EB
// or -EL.
void lang_add_output_format(const char *format, const char *big, const char *little, int from_script);
void lang_add_map(const char *name);
void lang_startup(const char *name);
void lang_float(bool maybe);
void lang_add_nocrossref(lang_nocrossref *list);
void lang_add_nocrossref_to(lang_nocrossref *list);
void lang_add_unique(const char *name);
void lang_tarq_feature(char *text);

lang_memory_region *lang_memory_region_lookup(const char *name, bool create);
// Adds a second name to an existing region, not a second region: space used through either name
// counts against the same length.
void lang_memory_region_alias(const char *alias, const char *region_name);
void lang_set_flags(lang_memory_region *region, const char *flags, int invert);
void lang_get_regions(lang_memory_region **region, lang_memory_region **lma_region, const char *memspec,
                      const char *lma_memspec, bool have_lma, bool have_vma);
void lang_new_phdr(const char *name, exp_tree *type, bool filehdr, bool phdrs, exp_tree *at,
                   exp_tree *flags);

// The calls nest: enter the overlay, then enter and leave each section in turn, then leave the
// overlay. Sections share one run address but load one after another. With run address 0x1000,
// load address 0x4000 and sizes 0x100 and 0x80, they load at 0x4000 and 0x4100, and dot ends at
// 0x1100, past the largest.
void lang_enter_overlay(exp_tree *vma_expr, exp_tree *subalign);
void lang_enter_overlay_section(const char *name);
void lang_leave_overlay_section(fill_type *fill, lang_output_section_phdr_list *phdrs);
void lang_leave_overlay(exp_tree *lma_expr, int nocrossrefs, fill_type *fill, const char *memspec,
                        lang_output_section_phdr_list *phdrs, const char *lma_memspec);

// ---------------------------------------------------------------------------
// Version scripts and dynamic lists (tarqver.cc).

olib_elf_version_expr *lang_new_vers_pattern(olib_elf_version_expr *orig, const char *pattern,
                                             const char *lang, bool literal_p);
// Makes a node without a name or dependencies; lang_register_vers_node supplies both afterwards.
olib_elf_version_tree *lang_new_vers_node(olib_elf_version_expr *globals, olib_elf_version_expr *locals);
void lang_register_vers_node(const char *name, olib_elf_version_tree *version,
                             olib_elf_version_deps *deps);
// Takes the list so far and returns the new one, so the caller has to keep the result for the next
// call.
olib_elf_version_deps *lang_add_vers_depend(olib_elf_version_deps *list, const char *name);
// Passing the previous result as prev resumes the search after it, so a caller can step through
// several patterns that match one symbol; null starts from the beginning.
olib_elf_version_expr *lang_vers_match(olib_elf_version_expr_head *head, olib_elf_version_expr *prev,
                                       const char *sym);
void lang_finalize_version_expr_head(olib_elf_version_expr_head *head);
void lang_append_dynamic_list(olib_elf_dynamic_list **list_p, olib_elf_version_expr *dynamic);
void lang_append_dynamic_list_cpp_typeinfo(void);
void lang_append_dynamic_list_cpp_new(void);
extern int version_index;
