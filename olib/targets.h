// Target vectors: one constant record per object format, a few constants and
// a fixed sequence of operation slots through which every format-specific
// operation of the library goes; the list of targets the library knows; the
// default target; lookup by name, by configuration triplet and through the
// ORVYNTARGET environment variable; and the filler functions that formats put
// into slots they do not support. Included by olib/olib.h.
//
// Fillers that serve slots of several signatures are function templates: a
// slot initialised with one (`.slurp_armap = _olib_bool_olib_false`) picks the
// instance of its own type, so no function pointer is ever cast.
#pragma once

#include <cstdint>

#include "olib/archive.h"

// The enumerators after the first take consecutive values from 0 upward, so inserting one in the
// middle renumbers every later flavour. A new flavour at the end leaves the existing numbers
// alone, which matters to code or tables that rely on the value.
enum olib_flavour : uint32_t {
  olib_target_unknown_flavour = 0,
  olib_target_aout_flavour,
  olib_target_coff_flavour,
  olib_target_ecoff_flavour,
  olib_target_xcoff_flavour,
  olib_target_elf_flavour,
  olib_target_tekhex_flavour,
  olib_target_srec_flavour,
  olib_target_verilog_flavour,
  olib_target_ihex_flavour,
  olib_target_som_flavour,
  olib_target_os9k_flavour,
  olib_target_versados_flavour,
  olib_target_msdos_flavour,
  olib_target_ovax_flavour,
  olib_target_evax_flavour,
  olib_target_mmo_flavour,
  olib_target_mach_o_flavour,
  olib_target_pef_flavour,
  olib_target_pef_xlib_flavour,
  olib_target_sym_flavour,
};

// Big-endian is the zero value, so a zero-initialised record reads as big-endian rather than
// unknown. OLIB_ENDIAN_UNKNOWN is a third state that makes both olib_big_endian and
// olib_little_endian return false.
enum olib_endian : uint32_t { OLIB_ENDIAN_BIG = 0, OLIB_ENDIAN_LITTLE = 1, OLIB_ENDIAN_UNKNOWN = 2 };

// What a recogniser returns on success: called with the handle to release
// what it attached when recognition drops this match.
using olib_cleanup = void (*)(olib *obj);

// Operations are reached through plain function pointers that receive the handle as an argument,
// so state belonging to one open file has to live in the handle and not in this constant record.
// Field order is part of the contract: the designated initialisers in olib_filler_target must name
// the fields in the order declared here, so a new slot goes at the same place in both. A slot left
// out of an initialiser becomes null, and calling it crashes instead of reporting an error.
struct olib_target {
  const char *name;
  olib_flavour flavour;
  olib_endian byteorder;
  // Kept apart from byteorder because a format may store its headers in one order and its section
  // data in the other. The h_ accessors below follow this field and the plain accessors follow
  // byteorder; olib_filler_target sets both from a single argument.
  olib_endian header_byteorder;
  // Mask of the file flags the format accepts, with section_flags as its counterpart for sections.
  // The ELF vectors built by olib_filler_elf_target share one pair of masks.
  uint32_t object_flags;
  uint32_t section_flags;
  // Zero means that the format puts no extra character in front of symbol names, which is what the
  // ELF filler passes.
  char symbol_leading_char;
  char ar_pad_char;
  // Stored in one byte, so a limit above 255 cannot be expressed. ELF uses 15: the name field of
  // an ar member header is 16 bytes, which leaves exactly one byte for the '/' that ends the name.
  unsigned char ar_max_namelen;
  unsigned char match_priority;

  // Data byte order.
  uint64_t (*get_64)(const void *p);
  // The getters of all three widths return a 64-bit type, unsigned or signed, so callers need no
  // casts between widths. The signedness of a field decides which getter to call: the 16-bit
  // pattern 0xfffe is 65534 as an unsigned number and -2 as a signed one.
  int64_t (*get_signed_64)(const void *p);
  // The value is 64 bits wide for every width of put slot, so the narrower ones can be handed more
  // bits than their field holds. A caller of put_16 with 0x12345, for example, has to do its own
  // overflow check first, because a void result cannot report the loss.
  void (*put_64)(uint64_t value, void *p);
  uint64_t (*get_32)(const void *p);
  int64_t (*get_signed_32)(const void *p);
  void (*put_32)(uint64_t value, void *p);
  uint64_t (*get_16)(const void *p);
  int64_t (*get_signed_16)(const void *p);
  void (*put_16)(uint64_t value, void *p);
  // File-header byte order.
  uint64_t (*h_get_64)(const void *p);
  // Code that parses or writes file headers must go through these h_ slots, even when the format
  // at hand uses one order throughout. Using the data accessors would work for such formats and
  // silently misread those whose two orders differ.
  int64_t (*h_get_signed_64)(const void *p);
  void (*h_put_64)(uint64_t value, void *p);
  uint64_t (*h_get_32)(const void *p);
  int64_t (*h_get_signed_32)(const void *p);
  void (*h_put_32)(uint64_t value, void *p);
  uint64_t (*h_get_16)(const void *p);
  int64_t (*h_get_signed_16)(const void *p);
  void (*h_put_16)(uint64_t value, void *p);

  // Indexed by olib_format: unknown, object, archive, core.
  olib_cleanup (*check_format[4])(olib *obj);
  // Like the other two arrays of four, this is indexed directly by an olib_format value, as
  // olib_archive_target does with olib_archive. The index is not checked, so a value outside 0 to
  // 3 reads past the array into neighbouring slots.
  bool (*set_format[4])(olib *obj);
  bool (*write_contents[4])(olib *obj);

  // Releases what the format attached to the handle. The filler merely reports success, while
  // vectors that handle archives need _olib_archive_close_and_cleanup here or a routine that calls
  // it.
  bool (*close_and_cleanup)(olib *obj);
  bool (*free_cached_info)(olib *obj);
  bool (*new_section_hook)(olib *obj, olib_section *sec);
  // The offset is signed and the count unsigned. An implementation that compares them directly
  // converts a negative offset to a huge unsigned number, so test the sign before doing range
  // arithmetic with the two.
  bool (*get_section_contents)(olib *obj, olib_section *sec, void *buffer, int64_t offset, uint64_t count);
  bool (*get_section_contents_in_window)(olib *obj, olib_section *sec, olib_window *w, int64_t offset,
                                         uint64_t count);

  bool (*copy_private_olib_data)(olib *input, olib *output);
  bool (*merge_private_olib_data)(olib *input, olib_link_info *info);
  bool (*init_private_section_data)(olib *input, olib_section *isec, olib *output, olib_section *osec,
                                    olib_link_info *info);
  bool (*copy_private_section_data)(olib *input, olib_section *isec, olib *output, olib_section *osec);
  bool (*copy_private_symbol_data)(olib *input, olib_symbol *isym, olib *output, olib_symbol *osym);
  bool (*copy_private_header_data)(olib *input, olib *output);
  bool (*set_private_flags)(olib *obj, unsigned flags);
  bool (*print_private_olib_data)(olib *obj, void *stream);

  const char *(*core_file_failing_command)(olib *obj);
  int (*core_file_failing_signal)(olib *obj);
  bool (*core_file_matches_executable_p)(olib *core_obj, olib *exec_obj);
  int (*core_file_pid)(olib *obj);

  bool (*slurp_armap)(olib *obj);
  bool (*slurp_extended_name_table)(olib *obj);
  // Success is the return value; the table, its length and its name come back through the three
  // pointer arguments.
  bool (*construct_extended_name_table)(olib *obj, char **tabloc, uint64_t *tablen, const char **name);
  void (*truncate_arname)(olib *obj, const char *path, char *header);
  bool (*write_armap)(olib *arch, unsigned elength, map_output_entry *map, unsigned orl_count, int stridx);
  // The result is untyped because its layout belongs to the archive routines. Null means failure,
  // and the filler sets "invalid operation" before returning it.
  void *(*read_ar_hdr)(olib *obj);
  bool (*write_ar_hdr)(olib *arch, olib *member);
  olib *(*openr_next_archived_file)(olib *arch, olib *prev);
  olib *(*get_elt_at_index)(olib *arch, uint64_t index);
  int (*stat_arch_elt)(olib *member, struct stat *sb);
  bool (*update_armap_timestamp)(olib *arch);

  // The signed result carries two different outcomes that callers must tell apart: 0 means there
  // is nothing to read and is a success, while a negative value is a failure with the error code
  // set. Converting it to an unsigned size before testing the sign turns -1 into an enormous
  // allocation request.
  int64_t (*get_symtab_upper_bound)(olib *obj);
  int64_t (*canonicalize_symtab)(olib *obj, olib_symbol **location);
  olib_symbol *(*make_empty_symbol)(olib *obj);
  void (*print_symbol)(olib *obj, void *stream, olib_symbol *sym, int how);
  void (*get_symbol_info)(olib *obj, olib_symbol *sym, olib_symbol_info_record *ret);
  const char *(*get_symbol_version_string)(olib *obj, olib_symbol *sym, bool base_p, bool *hidden);
  bool (*is_local_label_name)(olib *obj, const char *name);
  bool (*is_target_special_symbol)(olib *obj, olib_symbol *sym);
  olib_lineno *(*get_lineno)(olib *obj, olib_symbol *sym);
  bool (*find_nearest_line)(olib *obj, olib_symbol **symbols, olib_section *sec, uint64_t offset,
                            const char **file, const char **func, unsigned *line, unsigned *discriminator);
  bool (*find_line)(olib *obj, olib_symbol **symbols, olib_symbol *sym, const char **file, unsigned *line);
  bool (*find_inliner_info)(olib *obj, const char **file, const char **func, unsigned *line);
  // Implementations must repeat the parameter type exactly, since function pointer types have to
  // match. Writing uint64_t in place of unsigned long can compile on 64-bit Linux and fail on
  // 64-bit Windows, where unsigned long has 32 bits.
  olib_symbol *(*make_debug_symbol)(olib *obj, void *ptr, unsigned long size);
  // The element type is hidden behind void, so the element size returned through sizep is what
  // lets a caller step through the array. Each element is then turned into a full symbol by
  // minisymbol_to_symbol of the same vector, because only that back end knows the layout.
  int64_t (*read_minisymbols)(olib *obj, bool dynamic, void **minisymsp, unsigned *sizep);
  olib_symbol *(*minisymbol_to_symbol)(olib *obj, bool dynamic, const void *minisym, olib_symbol *storage);

  int64_t (*get_reloc_upper_bound)(olib *obj, olib_section *sec);
  int64_t (*canonicalize_reloc)(olib *obj, olib_section *sec, olib_reloc **relocs, olib_symbol **symbols);
  void (*set_reloc)(olib *obj, olib_section *sec, olib_reloc **relocs, unsigned count);
  const olib_howto *(*reloc_type_lookup)(olib *obj, olib_reloc_code code);
  const olib_howto *(*reloc_name_lookup)(olib *obj, const char *name);

  bool (*set_arch_mach)(olib *obj, olib_architecture arch, uint64_t mach);
  bool (*set_section_contents)(olib *obj, olib_section *sec, const void *data, int64_t offset, uint64_t count);

  int (*sizeof_headers)(olib *obj, olib_link_info *info);
  uint8_t *(*get_relocated_section_contents)(olib *obj, olib_link_info *info, olib_link_order *order,
                                             uint8_t *data, bool relocatable, olib_symbol **symbols);
  // The last argument is an output: setting it asks the linker for another pass, since shrinking
  // one section can bring further targets within reach of a shorter form.
  bool (*relax_section)(olib *obj, olib_section *sec, olib_link_info *info, bool *again);
  olib_link_hash_table *(*link_hash_table_create)(olib *obj);
  bool (*link_add_symbols)(olib *obj, olib_link_info *info);
  // No handle is passed here, nor in lookup_section_flags or define_start_stop, so an
  // implementation has to reach any file it needs from its other arguments.
  void (*link_just_syms)(olib_section *sec, olib_link_info *info);
  void (*copy_link_hash_symbol_type)(olib *obj, olib_link_hash_entry *dest, olib_link_hash_entry *src);
  bool (*final_link)(olib *obj, olib_link_info *info);
  bool (*link_split_section)(olib *obj, olib_section *sec);
  bool (*link_check_relocs)(olib *obj, olib_link_info *info);
  bool (*gc_sections)(olib *obj, olib_link_info *info);
  bool (*lookup_section_flags)(olib_link_info *info, olib_flag_info *finfo, olib_section *sec);
  bool (*merge_sections)(olib *obj, olib_link_info *info);
  bool (*is_group_section)(olib *obj, const olib_section *sec);
  const char *(*group_name)(olib *obj, const olib_section *sec);
  bool (*discard_group)(olib *obj, olib_section *group);
  bool (*section_already_linked)(olib *obj, olib_section *sec, olib_link_info *info);
  bool (*define_common_symbol)(olib *obj, olib_link_info *info, olib_link_hash_entry *h);
  void (*link_hide_symbol)(olib *obj, olib_link_info *info, olib_link_hash_entry *h);
  olib_link_hash_entry *(*define_start_stop)(olib_link_info *info, const char *symbol, olib_section *sec);

  int64_t (*get_dynamic_symtab_upper_bound)(olib *obj);
  int64_t (*canonicalize_dynamic_symtab)(olib *obj, olib_symbol **location);
  int64_t (*get_synthetic_symtab)(olib *obj, int64_t symcount, olib_symbol **syms, int64_t dynsymcount,
                                  olib_symbol **dynsyms, olib_symbol **ret);
  int64_t (*get_dynamic_reloc_upper_bound)(olib *obj);
  int64_t (*canonicalize_dynamic_reloc)(olib *obj, olib_reloc **relocs, olib_symbol **symbols);

  // Stored as handed to the filler function. The address of an extern vector is a constant
  // expression, so two records can point at each other while both are still built at compile time.
  const olib_target *alternative_target;
  // Untyped data private to the format, null in filler vectors. Code that casts it must first know
  // that the vector belongs to the back end whose type it expects.
  const void *backend_data;
};

// The vectors of the target list, in list order.
extern const olib_target aarch64_elf64_le_vec;
// A const variable at namespace scope has internal linkage by default. These extern declarations
// give the definitions external linkage, provided the defining source includes this header or
// repeats extern.
extern const olib_target aarch64_elf64_be_vec;
extern const olib_target aarch64_elf32_le_vec;
extern const olib_target aarch64_elf32_be_vec;
extern const olib_target arm_elf32_le_vec;
extern const olib_target arm_elf32_be_vec;
extern const olib_target elf64_le_vec;
extern const olib_target elf64_be_vec;
extern const olib_target elf32_le_vec;
extern const olib_target elf32_be_vec;
extern const olib_target x86_64_elf64_vec;
extern const olib_target i386_elf32_vec;
extern const olib_target iamcu_elf32_vec;
extern const olib_target x86_64_elf32_vec;
extern const olib_target i386_pei_vec;
extern const olib_target x86_64_pei_vec;
extern const olib_target l1om_elf64_vec;
extern const olib_target k1om_elf64_vec;
extern const olib_target srec_vec;
extern const olib_target symbolsrec_vec;
extern const olib_target verilog_vec;
extern const olib_target tekhex_vec;
extern const olib_target binary_vec;
extern const olib_target ihex_vec;
extern const olib_target plugin_vec;

// Declared without a bound, so sizeof cannot be applied to it by users of this header. Walk it up
// to the null terminator or use the entry count below.
extern const olib_target *const _olib_target_vector[];
// The count includes the terminator, so 26 entries mean 25 usable vectors, at indexes 0 to 24. A
// loop that runs to the full count must expect null in the last round.
extern const size_t _olib_target_vector_entries;  // 26: the list and its terminator
// The pointer itself can be redirected to another list, but the entries cannot be changed through
// it.
extern const olib_target *const *olib_target_vector;
// Unlike the entries of the target list, these pointers are not const, so the default can be
// replaced at run time. They are global, hence a change affects the whole process, and nothing in
// the declaration synchronises concurrent access.
extern const olib_target *olib_default_vector[2];
extern const olib_target *const *olib_associated_vector;

// Row order carries meaning. With the rows (A, null), (B, null), (C, v), all three triplets select
// v. Inserting a row with its own vector between B and C would redirect A and B to that vector,
// and a group of null rows must be followed by a row that has one.
struct olib_target_match_row {
  const char *triplet;
  const olib_target *vector;  // null: that of the next row with one
};
// No entry count is published with this table and its bound is not visible here, so sizeof cannot
// limit a loop over it.
extern const olib_target_match_row olib_target_match[];

const olib_target *olib_find_target(const char *target_name, olib *obj);
const olib_target *find_target(const char *name);
bool olib_set_default_target(const char *name);
const olib_target *olib_get_target_info(const char *target_name, olib *obj, bool *is_bigendian,
                                        int *underscoring, const char **def_target_arch);
const char **olib_target_list(void);
const olib_target *olib_iterate_over_targets(int (*func)(const olib_target *target, void *data), void *data);
const char *olib_flavour_name(olib_flavour flavour);

// Format recognition and the writing side's format choice.
bool olib_check_format_matches(olib *obj, olib_format format, char ***matching);
bool olib_check_format(olib *obj, olib_format format);
bool olib_set_format(olib *obj, olib_format format);
const char *olib_format_string(olib_format format);

// These three helpers read through obj and obj->target without testing either for null, so they
// need a handle that already has a target.
inline olib_flavour olib_get_flavour(const olib *obj) { return obj->target->flavour; }
// Tests the data order, not header_byteorder. The negation does not mean little-endian, because an
// unknown order also gives false; ask olib_little_endian when that is the question.
inline bool olib_big_endian(const olib *obj) { return obj->target->byteorder == OLIB_ENDIAN_BIG; }
inline bool olib_little_endian(const olib *obj) { return obj->target->byteorder == OLIB_ENDIAN_LITTLE; }

// ---------------------------------------------------------------------------
// Fillers for unsupported slots. Each ignores its arguments.

olib_cleanup _olib_dummy_target(olib *obj);
// The fillers that are not templates each have one fixed signature and fit only slots of exactly
// that type. Changing the parameters of a slot therefore means changing the matching declaration
// here as well, whereas the templates further down adapt by themselves.
void _olib_void_olib(olib *obj);
void _olib_void_olib_asection(olib *obj, olib_section *sec);
bool _olib_bool_olib_false_error(olib *obj);
bool _olib_bool_olib_link_false_error(olib *obj, olib_link_info *info);
bool _olib_bool_olib_link_true(olib *obj, olib_link_info *info);
bool _olib_bool_olib_olib_true(olib *input, olib *output);
bool _olib_bool_olib_uint_true(olib *obj, unsigned flags);
bool _olib_bool_olib_asection_olib_asection_true(olib *input, olib_section *isec, olib *output,
                                                 olib_section *osec);
bool _olib_bool_olib_asymbol_olib_asymbol_true(olib *input, olib_symbol *isym, olib *output, olib_symbol *osym);
bool _olib_bool_olib_ptr_true(olib *obj, void *ptr);
bool _olib_bool_olib_asymbol_false(olib *obj, olib_symbol *sym);
const char *_olib_nocore_core_file_failing_command(olib *obj);
int _olib_nocore_core_file_failing_signal(olib *obj);
bool _olib_nocore_core_file_matches_executable_p(olib *core_obj, olib *exec_obj);
int _olib_nocore_core_file_pid(olib *obj);

// Result-only fillers, usable in any slot whose result type fits.
template <typename... Args>
void _olib_void_olib_link(Args...) {}
// The argument types are deduced from the slot being initialised: for slurp_armap they are just
// olib *. The result type is fixed, so putting this into a slot that returns int fails to compile.
// It leaves the library's error code untouched, so a caller that sees false may find a code set by
// some earlier operation; it suits questions whose plain answer is no.
template <typename... Args>
bool _olib_bool_olib_false(Args...) {
  return false;
}
// For steps where having nothing to do counts as success. In the filler vector it lets
// slurp_armap, slurp_extended_name_table and update_armap_timestamp pass without touching the
// handle.
template <typename... Args>
bool _olib_bool_olib_true(Args...) {
  return true;
}
// Both the result type and the arguments come from the slot: read_ar_hdr gives R = void * and a
// single olib * argument. R has to be a type that nullptr converts to. The error is set before
// returning so that the caller can tell a refusal from a legitimate empty result.
template <typename R, typename... Args>
R _olib_ptr_olib_null_error(Args...) {
  olib_set_error(olib_error_invalid_operation);
  return nullptr;
}
// In a slot, R is deduced from the slot's own type. The default of int matters only for a direct
// call, where the result type cannot be deduced from the arguments. No error is set, so 0 reads as
// a normal answer.
template <typename R = int, typename... Args>
R _olib_int_olib_0(Args...) {
  return 0;
}
template <typename R = unsigned, typename... Args>
R _olib_uint_olib_0(Args...) {
  return 0;
}
// As a size or count this says "nothing there", a success. The filler uses it for
// get_symtab_upper_bound, so asking a file for its symbol table size yields 0 instead of an error.
template <typename... Args>
int64_t _olib_long_olib_0(Args...) {
  return 0;
}
// The refusing counterpart of _olib_long_olib_0. The filler uses it for the dynamic symbol and
// relocation sizes, so asking for dynamic information from a format that has none is an error,
// while asking for ordinary symbols is not.
template <typename... Args>
int64_t _olib_long_olib_n1_error(Args...) {
  olib_set_error(olib_error_invalid_operation);
  return -1;
}

// Archive-slot fillers of formats without archives.
olib *_olib_noarchive_get_elt_at_index(olib *arch, uint64_t index);
// Archive slots need typed fillers like these where the parameter list or the required failure
// behaviour differs from what the templates offer. olib_archive_target replaces every one of them,
// so they remain only in vectors that do not pass through it.
olib *_olib_noarchive_openr_next_archived_file(olib *arch, olib *prev);
bool _olib_noarchive_construct_extended_name_table(olib *obj, char **tabloc, uint64_t *tablen, const char **name);
void _olib_noarchive_truncate_arname(olib *obj, const char *path, char *header);
bool _olib_noarchive_write_armap(olib *arch, unsigned elength, map_output_entry *map, unsigned orl_count,
                                 int stridx);
bool _olib_noarchive_write_ar_hdr(olib *arch, olib *member);
// stat of a member of a format without archives: "invalid operation", -1.
int _olib_nostat_arch_elt(olib *member, struct stat *sb);
// The close routine of the simple formats (and called by richer formats'
// close routines): releases what an archive handle holds.
bool _olib_archive_close_and_cleanup(olib *obj);

// Link-slot fillers of formats that cannot be linked (they refuse).
int _olib_nolink_sizeof_headers(olib *obj, olib_link_info *info);
uint8_t *_olib_nolink_olib_get_relocated_section_contents(olib *obj, olib_link_info *info,
                                                          olib_link_order *order, uint8_t *data,
                                                          bool relocatable, olib_symbol **symbols);
// These match the link slots one for one, with the same parameters in the same order. A slot
// without an entry in this group takes one of the general fillers above, as link_add_symbols and
// final_link do with _olib_bool_olib_link_false_error.
bool _olib_nolink_olib_relax_section(olib *obj, olib_section *sec, olib_link_info *info, bool *again);
olib_link_hash_table *_olib_nolink_olib_link_hash_table_create(olib *obj);
void _olib_nolink_olib_link_just_syms(olib_section *sec, olib_link_info *info);
void _olib_nolink_olib_copy_link_hash_symbol_type(olib *obj, olib_link_hash_entry *dest,
                                                  olib_link_hash_entry *src);
bool _olib_nolink_olib_link_split_section(olib *obj, olib_section *sec);
bool _olib_nolink_olib_lookup_section_flags(olib_link_info *info, olib_flag_info *finfo, olib_section *sec);
bool _olib_nolink_olib_is_group_section(olib *obj, const olib_section *sec);
const char *_olib_nolink_olib_group_name(olib *obj, const olib_section *sec);
bool _olib_nolink_olib_discard_group(olib *obj, olib_section *group);
bool _olib_nolink_section_already_linked(olib *obj, olib_section *sec, olib_link_info *info);
bool _olib_nolink_olib_define_common_symbol(olib *obj, olib_link_info *info, olib_link_hash_entry *h);
olib_link_hash_entry *_olib_nolink_olib_define_start_stop(olib_link_info *info, const char *symbol,
                                                          olib_section *sec);

// Link-slot fillers of formats linked by the generic linker.
olib_link_hash_table *_olib_generic_link_hash_table_create(olib *output);
// The routines of this group work on the table made by _olib_generic_link_hash_table_create. A
// format that supplies its own table has to check that each generic routine it keeps can still
// handle the entries.
bool _olib_generic_link_add_symbols(olib *obj, olib_link_info *info);
void _olib_generic_link_just_syms(olib_section *sec, olib_link_info *info);
void _olib_generic_copy_link_hash_symbol_type(olib *obj, olib_link_hash_entry *dest, olib_link_hash_entry *src);
bool _olib_generic_final_link(olib *obj, olib_link_info *info);
bool _olib_generic_link_split_section(olib *obj, olib_section *sec);
bool _olib_generic_link_check_relocs(olib *obj, olib_link_info *info);
bool _olib_generic_section_already_linked(olib *obj, olib_section *sec, olib_link_info *info);
bool olib_generic_define_common_symbol(olib *obj, olib_link_info *info, olib_link_hash_entry *h);
void _olib_generic_link_hide_symbol(olib *obj, olib_link_info *info, olib_link_hash_entry *h);
olib_link_hash_entry *olib_generic_define_start_stop(olib_link_info *info, const char *symbol, olib_section *sec);

// A vector that recognises nothing and refuses everything except closing:
// the slots of a format whose back end is not built. Name, byte order,
// priority and the other header fields come from the caller.
constexpr olib_target olib_filler_target(const char *name, olib_flavour flavour, olib_endian order,
                                         uint32_t object_flags, uint32_t section_flags, char leading_char,
                                         char ar_pad_char, unsigned char ar_max_namelen,
                                         unsigned char match_priority, const olib_target *alternative) {
  // Anything other than OLIB_ENDIAN_LITTLE selects the big-endian accessors, including
  // OLIB_ENDIAN_UNKNOWN. Such a vector still has working accessors, although olib_big_endian
  // returns false for it.
  const bool little = order == OLIB_ENDIAN_LITTLE;
  // Every slot gets a function, so callers can call through a filler vector without testing for
  // null. Keep it that way when adding a field: an omitted initialiser compiles and leaves null
  // behind. The whole record is a constant expression, so vectors built from it can be initialised
  // at compile time and do not depend on the order in which source files run their initialisers.
  return olib_target{
      .name = name,
      .flavour = flavour,
      .byteorder = order,
      .header_byteorder = order,
      .object_flags = object_flags,
      .section_flags = section_flags,
      .symbol_leading_char = leading_char,
      .ar_pad_char = ar_pad_char,
      .ar_max_namelen = ar_max_namelen,
      .match_priority = match_priority,
      .get_64 = little ? olib_getl64 : olib_getb64,
      .get_signed_64 = little ? olib_getl_signed_64 : olib_getb_signed_64,
      .put_64 = little ? olib_putl64 : olib_putb64,
      .get_32 = little ? olib_getl32 : olib_getb32,
      .get_signed_32 = little ? olib_getl_signed_32 : olib_getb_signed_32,
      .put_32 = little ? olib_putl32 : olib_putb32,
      .get_16 = little ? olib_getl16 : olib_getb16,
      .get_signed_16 = little ? olib_getl_signed_16 : olib_getb_signed_16,
      .put_16 = little ? olib_putl16 : olib_putb16,
      .h_get_64 = little ? olib_getl64 : olib_getb64,
      .h_get_signed_64 = little ? olib_getl_signed_64 : olib_getb_signed_64,
      .h_put_64 = little ? olib_putl64 : olib_putb64,
      .h_get_32 = little ? olib_getl32 : olib_getb32,
      .h_get_signed_32 = little ? olib_getl_signed_32 : olib_getb_signed_32,
      .h_put_32 = little ? olib_putl32 : olib_putb32,
      .h_get_16 = little ? olib_getl16 : olib_getb16,
      .h_get_signed_16 = little ? olib_getl_signed_16 : olib_getb_signed_16,
      .h_put_16 = little ? olib_putl16 : olib_putb16,
      .check_format = {_olib_dummy_target, _olib_dummy_target, _olib_dummy_target, _olib_dummy_target},
      .set_format = {_olib_bool_olib_false_error, _olib_bool_olib_false_error, _olib_bool_olib_false_error,
                     _olib_bool_olib_false_error},
      .write_contents = {_olib_bool_olib_false_error, _olib_bool_olib_false_error,
                         _olib_bool_olib_false_error, _olib_bool_olib_false_error},
      .close_and_cleanup = _olib_bool_olib_true,
      .free_cached_info = _olib_free_cached_info,
      .new_section_hook = _olib_generic_new_section_hook,
      .get_section_contents = _olib_generic_get_section_contents,
      .get_section_contents_in_window = _olib_generic_get_section_contents_in_window,
      .copy_private_olib_data = _olib_bool_olib_olib_true,
      .merge_private_olib_data = _olib_bool_olib_link_true,
      .init_private_section_data = _olib_generic_init_private_section_data,
      .copy_private_section_data = _olib_bool_olib_asection_olib_asection_true,
      .copy_private_symbol_data = _olib_bool_olib_asymbol_olib_asymbol_true,
      .copy_private_header_data = _olib_bool_olib_olib_true,
      .set_private_flags = _olib_bool_olib_uint_true,
      .print_private_olib_data = _olib_bool_olib_ptr_true,
      .core_file_failing_command = _olib_nocore_core_file_failing_command,
      .core_file_failing_signal = _olib_nocore_core_file_failing_signal,
      .core_file_matches_executable_p = _olib_nocore_core_file_matches_executable_p,
      .core_file_pid = _olib_nocore_core_file_pid,
      .slurp_armap = _olib_bool_olib_true,
      .slurp_extended_name_table = _olib_bool_olib_true,
      .construct_extended_name_table = _olib_noarchive_construct_extended_name_table,
      .truncate_arname = _olib_noarchive_truncate_arname,
      .write_armap = _olib_noarchive_write_armap,
      .read_ar_hdr = _olib_ptr_olib_null_error,
      .write_ar_hdr = _olib_noarchive_write_ar_hdr,
      .openr_next_archived_file = _olib_noarchive_openr_next_archived_file,
      .get_elt_at_index = _olib_noarchive_get_elt_at_index,
      .stat_arch_elt = _olib_nostat_arch_elt,
      .update_armap_timestamp = _olib_bool_olib_true,
      .get_symtab_upper_bound = _olib_long_olib_0,
      .canonicalize_symtab = _olib_nosymbols_canonicalize_symtab,
      .make_empty_symbol = _olib_generic_make_empty_symbol,
      .print_symbol = _olib_nosymbols_print_symbol,
      .get_symbol_info = _olib_nosymbols_get_symbol_info,
      .get_symbol_version_string = _olib_nosymbols_get_symbol_version_string,
      .is_local_label_name = _olib_nosymbols_olib_is_local_label_name,
      .is_target_special_symbol = _olib_bool_olib_asymbol_false,
      .get_lineno = _olib_nosymbols_get_lineno,
      .find_nearest_line = _olib_nosymbols_find_nearest_line,
      .find_line = _olib_nosymbols_find_line,
      .find_inliner_info = _olib_nosymbols_find_inliner_info,
      .make_debug_symbol = _olib_nosymbols_olib_make_debug_symbol,
      .read_minisymbols = _olib_nosymbols_read_minisymbols,
      .minisymbol_to_symbol = _olib_nosymbols_minisymbol_to_symbol,
      .get_reloc_upper_bound = _olib_norelocs_get_reloc_upper_bound,
      .canonicalize_reloc = _olib_norelocs_canonicalize_reloc,
      .set_reloc = _olib_norelocs_set_reloc,
      .reloc_type_lookup = _olib_norelocs_olib_reloc_type_lookup,
      .reloc_name_lookup = _olib_norelocs_olib_reloc_name_lookup,
      .set_arch_mach = olib_default_set_arch_mach,
      .set_section_contents = _olib_nowrite_set_section_contents,
      .sizeof_headers = _olib_nolink_sizeof_headers,
      .get_relocated_section_contents = _olib_nolink_olib_get_relocated_section_contents,
      .relax_section = _olib_nolink_olib_relax_section,
      .link_hash_table_create = _olib_nolink_olib_link_hash_table_create,
      .link_add_symbols = _olib_bool_olib_link_false_error,
      .link_just_syms = _olib_nolink_olib_link_just_syms,
      .copy_link_hash_symbol_type = _olib_nolink_olib_copy_link_hash_symbol_type,
      .final_link = _olib_bool_olib_link_false_error,
      .link_split_section = _olib_nolink_olib_link_split_section,
      .link_check_relocs = _olib_bool_olib_link_true,
      .gc_sections = olib_generic_gc_sections,
      .lookup_section_flags = _olib_nolink_olib_lookup_section_flags,
      .merge_sections = olib_generic_merge_sections,
      .is_group_section = _olib_nolink_olib_is_group_section,
      .group_name = _olib_nolink_olib_group_name,
      .discard_group = _olib_nolink_olib_discard_group,
      .section_already_linked = _olib_nolink_section_already_linked,
      .define_common_symbol = _olib_nolink_olib_define_common_symbol,
      .link_hide_symbol = _olib_void_olib_link,
      .define_start_stop = _olib_nolink_olib_define_start_stop,
      .get_dynamic_symtab_upper_bound = _olib_long_olib_n1_error,
      .canonicalize_dynamic_symtab = _olib_long_olib_n1_error,
      .get_synthetic_symtab = _olib_nodynamic_get_synthetic_symtab,
      .get_dynamic_reloc_upper_bound = _olib_long_olib_n1_error,
      .canonicalize_dynamic_reloc = _olib_nodynamic_canonicalize_dynamic_reloc,
      .alternative_target = alternative,
      .backend_data = nullptr,
  };
}

// The link slots of a format that the generic linker links (raw binary and
// the hex formats): symbols resolved in the generic hash table, the output
// written from link orders.
constexpr olib_target olib_generic_link_target(olib_target t) {
  // The record arrives by value, so the caller's copy is unchanged and the result must be used.
  // Two related slots keep what t had: sizeof_headers and set_section_contents. Coming from
  // olib_filler_target these are the _olib_nolink_ and _olib_nowrite_ fillers, so a format that
  // produces output has to set its own.
  t.get_relocated_section_contents = olib_generic_get_relocated_section_contents;
  t.relax_section = olib_generic_relax_section;
  // The table, the routine that adds symbols to it and the final link depend on each other.
  // Replace them together, because a table with different entries would be misread by the other
  // two.
  t.link_hash_table_create = _olib_generic_link_hash_table_create;
  t.link_add_symbols = _olib_generic_link_add_symbols;
  t.link_just_syms = _olib_generic_link_just_syms;
  t.copy_link_hash_symbol_type = _olib_generic_copy_link_hash_symbol_type;
  t.final_link = _olib_generic_final_link;
  t.link_split_section = _olib_generic_link_split_section;
  t.link_check_relocs = _olib_generic_link_check_relocs;
  // This and merge_sections are the same functions the filler already installs. Assigning them
  // again makes the result independent of which record t was built from.
  t.gc_sections = olib_generic_gc_sections;
  t.lookup_section_flags = olib_generic_lookup_section_flags;
  t.merge_sections = olib_generic_merge_sections;
  t.is_group_section = olib_generic_is_group_section;
  t.group_name = olib_generic_group_name;
  t.discard_group = olib_generic_discard_group;
  t.section_already_linked = _olib_generic_section_already_linked;
  t.define_common_symbol = olib_generic_define_common_symbol;
  t.link_hide_symbol = _olib_generic_link_hide_symbol;
  t.define_start_stop = olib_generic_define_start_stop;
  return t;
}

// The archive slots of every vector that reads and writes archives (the ELF,
// PE and plug-in vectors): the SysV map and long-name table, names that are
// not cut, and the generic member routines.
constexpr olib_target olib_archive_target(olib_target t) {
  // Only the archive element of the three format arrays changes. With a filler as the base, the
  // object and core elements keep refusing, so such a vector can recognise an archive without
  // recognising the objects inside it.
  t.check_format[olib_archive] = olib_generic_archive_p;
  t.set_format[olib_archive] = _olib_generic_mkarchive;
  t.write_contents[olib_archive] = _olib_write_archive_contents;
  t.slurp_armap = olib_slurp_armap;
  t.slurp_extended_name_table = _olib_slurp_extended_name_table;
  // The name table and the rule against cutting names belong together. A member name of 20
  // characters exceeds the ELF limit of 15, and since olib_dont_truncate_arname leaves it whole,
  // it needs the long-name table to be stored.
  t.construct_extended_name_table = _olib_archive_coff_construct_extended_name_table;
  t.truncate_arname = olib_dont_truncate_arname;
  t.write_armap = _olib_coff_write_armap;
  t.read_ar_hdr = _olib_generic_read_ar_hdr;
  t.write_ar_hdr = _olib_generic_write_ar_hdr;
  t.openr_next_archived_file = olib_generic_openr_next_archived_file;
  t.get_elt_at_index = _olib_generic_get_elt_at_index;
  t.stat_arch_elt = olib_generic_stat_arch_elt;
  // Reports success without doing anything, so archives written through these vectors get no
  // timestamp correction on their map.
  t.update_armap_timestamp = _olib_bool_olib_true;
  // Needed because the filler's close routine returns true and releases nothing, which would leak
  // what the archive handle holds. This overwrites whatever t had, so a format with its own close
  // routine must set it after calling olib_archive_target, and that routine should call
  // _olib_archive_close_and_cleanup itself.
  t.close_and_cleanup = _olib_archive_close_and_cleanup;
  return t;
}

// File and section flags every ELF vector of the list accepts.
inline constexpr uint32_t olib_elf_object_flags = 0xec1ff;
inline constexpr uint32_t olib_elf_section_flags = 0x3c1a13f;

// The filler vector of an ELF format (archive pad '/', names up to 15).
constexpr olib_target olib_filler_elf_target(const char *name, olib_endian order, unsigned char match_priority,
                                             const olib_target *alternative) {
  // The order of the calls matters: the filler sets all slots first and the archive slots then
  // replace some of them. The link slots stay refusing because olib_generic_link_target is not
  // applied. The literal arguments are the leading character (0, none), the pad character and the
  // name limit.
  return olib_archive_target(olib_filler_target(name, olib_target_elf_flavour, order, olib_elf_object_flags,
                                                olib_elf_section_flags, 0, '/', 15, match_priority, alternative));
}
