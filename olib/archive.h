// Archives ("!<arch>" static libraries and "!<thin>" thin archives): the
// state an archive handle carries, its symbol map, and the routines that
// every archive-capable target vector puts into its archive slots. Included
// by olib/olib.h, so every user of the library sees it.
//
// Reading: recognition reads the symbol map and the long-name table once;
// members are opened on demand, by the file position of their header, and
// cached by that position until the archive is closed. The linker's archive
// search walks the map (olib_get_next_mapent or the entries directly) and
// opens the member a symbol names with _olib_get_elt_at_filepos.
//
// Writing: an archive handle opened for writing gets its members chained
// from archive_head (olib_set_archive_head); closing it writes the map, the
// long-name table and the members.
#pragma once

#include <cstdint>

struct olib;
struct htab;
struct olib_hash_name_hashes;
struct stat;
using olib_cleanup = void (*)(olib *obj);

// One entry of an archive's symbol map.
struct map_symbol {
  const char *name;      // in the archive's pool
  uint64_t file_offset;  // position of the defining member's header
};

// The private data of an archive handle.
struct archive_state {
  int64_t first_file_filepos;  // first member header, after the map and the long-name table
  htab *cache;                 // opened members by header position (member_cache_entry)
  map_symbol *symdefs;         // the symbol map
  uint64_t symdef_count;
  char *extended_names;        // the long-name table, NUL-separated, NUL-terminated
  uint64_t extended_names_size;
  int64_t armap_timestamp;     // BSD map writing
  int64_t armap_datepos;
  void *tdata;                 // back-end data
  // The link's lookup keys of the map's names, kept between the searches
  // of a group (malloc'd; olib_archive_forget_search).
  olib_hash_name_hashes *search_keys;
};

// One entry of the member cache.
struct member_cache_entry {
  int64_t ptr;   // header position
  olib *member;  // the member handle
};

// One symbol put into a map that is being written.
struct map_output_entry {
  char **name;   // pointer to the name pointer (both in the archive's pool)
  olib *member;  // the defining member
  int32_t namidx;  // offset of the name in the map's string area
};

// The archive state of an archive handle (its private data).
#define olib_ardata(obj) (static_cast<archive_state *>((obj)->private_data))

// Recognition and set-up.
olib_cleanup olib_generic_archive_p(olib *obj);
bool _olib_generic_mkarchive(olib *obj);

// Symbol map and long-name table.
bool olib_slurp_armap(olib *obj);
bool _olib_archive_64_bit_slurp_armap(olib *obj);
bool _olib_slurp_extended_name_table(olib *obj);
bool olib_has_map(const olib *obj);
// Map iteration: prev = ~0 starts at entry 0; returns the entry's index and
// stores it in *entry, or ~0 past the end (and without a map, with "invalid
// operation").
uint64_t olib_get_next_mapent(olib *obj, uint64_t prev, map_symbol **entry);

// Member headers and members.
void *_olib_generic_read_ar_hdr(olib *obj);
void *_olib_generic_read_ar_hdr_mag(olib *obj, const char *mag);
olib *_olib_get_elt_at_filepos(olib *archive, int64_t filepos);
olib *_olib_generic_get_elt_at_index(olib *archive, uint64_t index);
olib *olib_openr_next_archived_file(olib *archive, olib *previous);
olib *olib_generic_openr_next_archived_file(olib *archive, olib *previous);
olib *_olib_look_for_olib_in_cache(olib *archive, int64_t filepos);
bool _olib_add_olib_to_archive_cache(olib *archive, int64_t filepos, olib *member);
const char *_olib_append_relative_path(olib *archive, const char *name);
int olib_generic_stat_arch_elt(olib *member, struct stat *sb);
olib *_olib_create_empty_archive_element_shell(olib *archive);
void _olib_unlink_from_archive_parent(olib *obj);

// Writing.
bool olib_set_archive_head(olib *arch, olib *first);
bool _olib_write_archive_contents(olib *arch);
bool _olib_compute_and_write_armap(olib *arch, unsigned elength);
bool _olib_coff_write_armap(olib *arch, unsigned elength, map_output_entry *map, unsigned orl_count, int stridx);
bool _olib_archive_64_bit_write_armap(olib *arch, unsigned elength, map_output_entry *map, unsigned symbol_count,
                                      int stridx);
bool _olib_bsd_write_armap(olib *arch, unsigned elength, map_output_entry *map, unsigned orl_count, int stridx);
bool _olib_archive_bsd_update_armap_timestamp(olib *arch);
bool _olib_construct_extended_name_table(olib *arch, bool trailing_slash, char **tabloc, uint64_t *tablen);
bool _olib_archive_coff_construct_extended_name_table(olib *arch, char **tabloc, uint64_t *tablen,
                                                      const char **name);
bool _olib_archive_bsd_construct_extended_name_table(olib *arch, char **tabloc, uint64_t *tablen,
                                                     const char **name);
bool _olib_archive_bsd44_construct_extended_name_table(olib *arch, char **tabloc, uint64_t *tablen,
                                                       const char **name);
void olib_dont_truncate_arname(olib *arch, const char *path, char *header);
void olib_bsd_truncate_arname(olib *arch, const char *path, char *header);
void olib_gnu_truncate_arname(olib *arch, const char *path, char *header);
bool _olib_generic_write_ar_hdr(olib *arch, olib *member);
bool _olib_bsd44_write_ar_hdr(olib *arch, olib *member);
void _olib_ar_spacepad(char *field, size_t n, const char *format, long value);
bool _olib_ar_sizepad(char *field, size_t n, uint64_t size);

// Archive flag of an output archive: member names keep their whole path.
inline constexpr uint32_t OLIB_FULL_MEMBER_PATHS = 0x100000;
