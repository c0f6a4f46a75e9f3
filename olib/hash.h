// Hash table additions beyond the interface in olib.h.
#pragma once

#include "olib/olib.h"

// STATE with the N bytes at S folded in, eight bytes at a time (the last
// word's missing bytes as zeros): the body of a strong hash of a text whose
// length is known, for keys that decide no order of the output.
uint64_t olib_hash_fold_words(const unsigned char *s, size_t n, uint64_t state);

// Asks the memory for what a lookup of STRING will read (of an indexed
// table), so that lookups of names known ahead overlap their cache misses.
void olib_hash_prefetch(olib_hash_table *table, const char *string);

// What a lookup works out from a name, for a caller that looks the same
// names up again and again (an archive's map, once a pass): hashed once,
// each later lookup costs a probe. Only the index's key is kept (a map of
// thousands of names holds one for each): the table's hash is worked out
// from the name when the probe finds an entry, which a name that is not
// there never costs.
struct olib_hash_name_hashes {
  uint64_t key;  // the index's
};
olib_hash_name_hashes olib_hash_hashes_of(const char *string);

// olib_hash_lookup without creating, with the hashes of STRING from
// olib_hash_hashes_of.
olib_hash_entry *olib_hash_find_hashed(olib_hash_table *table, const char *string,
                                       const olib_hash_name_hashes &hashes);

// While ON, a lookup of a name prefetched since takes the hashes the
// prefetch worked out (of the last few prefetched names) instead of hashing
// the name again: the caller promises that the text at each prefetched
// address stays as it was until it turns this off, which forgets them.
void olib_hash_reuse_prefetched(olib_hash_table *table, bool on);

// Calls FUNC with every entry as olib_hash_traverse does, in an order of its
// own choosing (of an indexed table, the order the entries were made in or
// that of their addresses), which is quicker over a large table. For callers whose FUNC neither depends on the
// order nor changes the table (inserting, renaming or replacing entries).
void olib_hash_traverse_unordered(olib_hash_table *table, bool (*func)(olib_hash_entry *entry, void *info),
                                  void *info);

// Calls FUNC with every entry as olib_hash_traverse does, but only the
// entries for which ORDERED says so (asked at most once each, in any order)
// meet FUNC in table order, after the others, which meet it in an order of
// the table's choosing, as olib_hash_traverse_unordered. For callers whose FUNC, on an
// entry ORDERED turns down, changes nothing but that entry, and that add,
// rename or replace no entry.
void olib_hash_traverse_partly_ordered(olib_hash_table *table, bool (*ordered)(olib_hash_entry *entry, void *info),
                                       bool (*func)(olib_hash_entry *entry, void *info), void *info);

// Gives TABLE, while it is still empty, the bucket count it would have grown
// to by the time it holds COUNT entries: they then go in without the growth
// steps and the bucket arrays those leave behind in the pool. A table that
// already has entries is left as it is. False (no memory) leaves it usable.
bool olib_hash_table_presize(olib_hash_table *table, uint64_t count);

// Gives TABLE a bucket array of SIZE buckets again (an undo that puts back
// the chains of a smaller table: the array the table had then may be gone
// with a growth since). The array's contents are the caller's to restore.
// False (no memory) leaves the table as it was.
bool olib_hash_restore_buckets(olib_hash_table *table, uint32_t size);

// Links the chains of an indexed table through its entries, for an owner
// that reads or changes them itself: while names only go in, they may be
// kept apart and linked when first needed.
void olib_hash_link_chains(olib_hash_table *table);

// Gives back the memory of an indexed table's index for good: lookups walk
// the chains from then on, as a table without one does. For a table whose
// lookups are over while it is still walked.
void olib_hash_release_index(olib_hash_table *table);
