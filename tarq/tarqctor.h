// Set and constructor tables: entries recorded while symbols are added, and
// the statements that lay each table out once every input is known.
#pragma once

#include <cstdint>

#include "olib/olib.h"
#include "olib/olib_link.h"

struct set_element {
  set_element *next;
  const char *name;  // null when the entry has no symbol
  olib_section *section;
  uint64_t value;
};

struct set_info {
  set_info *next;
  olib_link_hash_entry *h;
  olib_reloc_code reloc;
  uint64_t count;
  set_element *elements;
};

// Newest set first.
extern set_info *sets;

void tarqctor_add_set_entry(olib_link_hash_entry *h, olib_reloc_code reloc, const char *name,
                            olib_section *section, uint64_t value);
void tarqctor_build_sets(void);
