// The map file and the reports that share its walks: the statement tree
// after layout with every address and size, the memory regions, discarded
// input sections, allocated commons and as-needed libraries
// (tarqmap.cc); the region usage report of --print-memory-usage; the
// cross-reference table of --cref and the NOCROSSREFS checks, both fed by
// the notice call-back (tarqmap_cref.cc).
#pragma once

#include <cstdint>
#include <cstdio>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "tarq/tarqlang.h"

// Writes the main part of the map: discarded sections, memory configuration,
// the script and memory map and the emulation's extra text.
void lang_map(void);
void print_statement(lang_statement_union *s, lang_output_section_statement *os);
void print_input_section(olib_section *section, bool is_discarded);
// Adds a defined symbol to its input section's list (the map's symbol lines).
bool sort_def_symbol(olib_link_hash_entry *entry, void *unused);
int hash_entry_addr_cmp(const void *a, const void *b);
void lang_map_flags(uint32_t flags);
// Prints `n` statements from `s` (all when n is negative) to standard error.
void dprint_statement(lang_statement_union *s, int n);

// The map's table of libraries --as-needed kept, printed after the
// emulation's after-open hook.
void lang_print_asneeded(void);
// One line of the map's common-symbol table; `size` and `owner` are those of
// the common before it was turned into a definition.
void lang_print_common_symbol(olib_link_hash_entry *h, uint64_t size, olib *owner);

void lang_print_memory_usage(void);
void lang_print_memory_size(uint64_t size);

// Cross references.
void add_cref(const char *name, olib *obj, olib_section *section, uint64_t value);
bool handle_asneeded_cref(olib *obj, int action);
void output_cref(FILE *stream);
void check_nocrossrefs(void);
