// Placing input sections in output sections: the pattern walk of input
// section descriptions, the placement of one section (`lang_add_section`),
// creation of output sections as they are first needed, orphan placement
// and INSERT, and the hand-over of the output sections' input lists to the
// link-order stage.
#pragma once

#include <cstdint>
#include <vector>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "tarq/tarqlang.h"

// Set by --sort-section: lang_sort_unsorted, lang_sort_by_name or
// lang_sort_by_alignment.
extern lang_sort_kind sort_section;
// The ".bss" output section statement that lone common sections go to.
extern lang_output_section_statement *default_common_section;
// True once the output sections' input lists became link orders.
extern bool map_head_is_link_order;

// The input sections whose names are C identifiers, in the order of the
// link's inputs and of each input's sections.
std::vector<olib_section *> identifier_named_sections(void);
// The input sections whose names begin with PREFIX, in the same order.
std::vector<olib_section *> sections_named_with_prefix(const char *prefix);

// Walking the sections an input section description selects.
void walk_wild(lang_wild_statement *s, callback_t callback, void *data);
bool match_simple_wild(const char *pattern, const char *name);
int compare_section(lang_sort_kind sort, olib_section *asec, olib_section *bsec);
int get_init_priority(const char *name);

void update_wild_statements(lang_statement_union *s);
void map_input_to_output_sections(lang_statement_union *s, lang_output_section_statement *os);
void check_input_sections(lang_statement_union *s, lang_output_section_statement *output_section_statement);
void lang_add_section(lang_statement_list *ptr, olib_section *section, flag_info *sflag_info,
                      lang_output_section_statement *output);
bool unique_section_p(const olib_section *sec, const lang_output_section_statement *os);
bool lang_discard_section_p(olib_section *section);
void init_os(lang_output_section_statement *s, uint32_t flags);
void exp_init_os(exp_tree *exp);
// KEEP marking: every section a KEEP description matches gets SEC_KEEP.
void lang_gc_sections_1(lang_statement_union *s);
// KEEP marking over the whole tree, then the output's section collection
// under --gc-sections.
void lang_gc_sections(void);

// Orphans and INSERT.
// Placement memory of one orphan class: the class's name, flags and
// preferred statement (the emulation's), and where the last orphan of the
// class went in the output's section list, the statement list and the
// output section statement list.
struct orphan_save {
  const char *name;
  uint32_t flags;
  lang_output_section_statement *os;
  olib_section **section;
  lang_statement_union **stmt;
  lang_output_section_statement **os_tail;
};
lang_output_section_statement *lang_output_section_find_by_flags(
    const olib_section *sec, uint32_t sec_flags, lang_output_section_statement **exact,
    bool (*match_type)(olib *, const olib_section *, olib *, const olib_section *));
lang_output_section_statement *lang_insert_orphan(olib_section *s, const char *secname, int constraint,
                                                  lang_output_section_statement *after, orphan_save *place,
                                                  exp_tree *address, lang_statement_list *add_child);
lang_statement_union **insert_os_after(lang_output_section_statement *after);
void process_insert_statements(lang_statement_union **start);
void lang_place_orphans(void);
void strip_excluded_output_sections(void);
void lang_clear_os_map(void);

// The link-process phase that maps sections: sort settings, the pattern
// walk, INSERT, the emulation's hook and orphans.
void tarqlang_map_sections(void);

// The ELF emulations' orphan hooks.
lang_output_section_statement *tarqelf_place_orphan(olib_section *s, const char *secname, int constraint);
void tarqelf_before_place_orphans(void);
