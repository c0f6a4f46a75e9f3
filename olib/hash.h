// Hash table additions beyond the interface in olib.h.
#pragma once

#include "olib/olib.h"

// Asks the memory for what a lookup of STRING will read (of an indexed
// table), so that lookups of names known ahead overlap their cache misses.
void olib_hash_prefetch(olib_hash_table *table, const char *string);

// Calls FUNC with every entry as olib_hash_traverse does, in an order of its
// own choosing (the entries' addresses, of an indexed table), which is
// quicker over a large table. For callers whose FUNC neither depends on the
// order nor changes the table (inserting, renaming or replacing entries).
void olib_hash_traverse_unordered(olib_hash_table *table, bool (*func)(olib_hash_entry *entry, void *info),
                                  void *info);
