// The link process: opening the output and the inputs, loading their
// symbols into the output's link hash table, and the phases that follow up
// to the final assignments and the entry point. The driver calls
// `lang_process` once, then writes the output (`tarqwrite`).
#pragma once

#include <cstdint>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "tarq/tarqlang.h"

extern const char *current_target;
extern unsigned opb_shift;
extern olib_link_hash_entry **start_stop_syms;
extern size_t start_stop_count;
extern size_t start_stop_alloc;
// The section whose start is the entry when no entry symbol is found.
extern const char *entry_section;

void lang_process(void);
void lang_finish(void);
void insert_undefined(const char *name);
void lang_define_start_stop(const char *symbol, olib_section *sec);
void init_opb(olib_section *sec);

// Thread-local data without an initial image: it takes no room in the
// address space of its segment.
inline bool is_tbss(const olib_section *s) {
  return (s->flags & (SEC_LOAD | SEC_THREAD_LOCAL)) == SEC_THREAD_LOCAL;
}
// The first output section statement (the absolute one), or null.
inline lang_output_section_statement *first_output_section_statement(void) {
  return lang_os_list.head != nullptr ? &lang_os_list.head->output_section_statement : nullptr;
}

// Sizing, relaxation and assignments (tarqlang_size.cc).
extern int lang_sizing_iteration;
extern bool prefer_next_section;
extern lang_assignment_statement *current_assign;
// INPUTS_AS_BEFORE: no input section changed since the last sizing pass
// (see size_sections_pass).
void lang_size_sections(bool *relax, bool check_regions, bool inputs_as_before = false);
void one_lang_size_sections_pass(bool *relax, bool check_regions);
void lang_relax_sections(bool need_layout, bool inputs_as_before = false);
void lang_do_assignments(lang_phase_type phase);
void lang_reset_memory_regions(void);
void lang_common(void);
// Turns relro off when no section lies between DATA_SEGMENT_ALIGN and
// DATA_SEGMENT_RELRO_END.
void lang_find_relro_sections(void);

// Opening the output and the inputs.
void tarqlang_open_output(lang_statement_union *statement);
const char *lang_get_output_target(void);
// Target-iteration call-backs of the search for an output target of the
// requested byte order: an exact name (DATA the name); the closest name of
// that order and flavour (DATA the named target), kept in `winner`.
extern const olib_target *winner;
int get_target(const olib_target *target, void *data);
int closest_target_match(const olib_target *target, void *data);
// Similarity of two target names, byte-order words aside.
int name_compare(const char *first, const char *second);
// Modes of open_input_olibs: a bit set.
enum : unsigned { OPEN_OLIB_NORMAL = 0, OPEN_OLIB_FORCE = 1, OPEN_OLIB_RESCAN = 2 };
void open_input_olibs(lang_statement_union *s, unsigned mode);
// The input after which the files the plug-ins added were spliced in (a
// rescan searches only the archives after it again), and the undefined
// list's tail before those files were opened (null when they added no
// undefined symbol).
extern lang_input_statement *plugin_insert;
extern olib_link_hash_entry *plugin_undefs;
// The input after which the files a plug-in added were spliced in (archives
// before it are not searched again), and the undefined list's tail before
// those files were opened (null when they added no undefined symbol).
extern lang_input_statement *plugin_insert;
extern olib_link_hash_entry *plugin_undefs;
bool load_symbols(lang_input_statement *entry, lang_statement_list *place);
lang_input_statement *lookup_name(const char *name);
void tarqlang_add_file(lang_input_statement *entry);

// Library call-backs owned by the link process.
bool tarqlang_override_segment_assignment(olib_link_info *info, olib *obj, olib_section *current_section,
                                          olib_section *previous_section, bool new_segment);
void tarqlang_ctf_apply_strsym(elf_strtab_hash *symstrtab);
void tarqlang_write_ctf_late(void);
