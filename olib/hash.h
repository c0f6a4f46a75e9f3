// Hash table additions beyond the interface in olib.h.
#pragma once

#include "olib/olib.h"

// Asks the memory for what a lookup of STRING will read (of an indexed
// table), so that lookups of names known ahead overlap their cache misses.
void olib_hash_prefetch(olib_hash_table *table, const char *string);
