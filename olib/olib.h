// The object-file library: one handle (`olib`) per opened object, archive,
// member or output, with its sections, symbols and relocations in a canonical
// form, and a target vector (`olib_target`) through which every
// format-specific operation goes.
//
// This is the umbrella header: including it gives the whole public interface
// of the library core (records, flags, error codes, I/O, sections, symbols,
// relocation howtos, the string hash table, targets and architectures).
//
// Conventions shared by every function here:
// - failure is a false, null or -1 result plus the library error code
//   (olib_set_error / olib_get_error); success never clears the code;
// - names handed to the library (section and symbol names) are not copied and
//   must live as long as the object;
// - memory from olib_alloc belongs to the handle's pool and is freed with it;
//   memory from olib_malloc is the caller's to free().
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "olib/reloc_codes.h"  // generated: enum olib_reloc_code
#include "support/objalloc.h"

struct objalloc;
struct stat;

struct olib;
struct olib_section;
struct olib_symbol;
struct olib_reloc;
struct olib_howto;
struct olib_target;
struct olib_arch_info;
struct olib_iovec;
struct olib_hash_table;
struct olib_hash_index;
struct olib_hash_entry;

// Owned by the link layers and the formats; the core only passes them on.
struct olib_link_info;
struct olib_link_callbacks;
struct olib_link_hash_table;
struct olib_link_hash_entry;
struct olib_link_order;
struct olib_window;
struct olib_lineno;
struct olib_flag_info;
struct map_output_entry;
struct elf_obj_data;
struct elf_section_data;

// ---------------------------------------------------------------------------
// String hash table (chained, keys are NUL-terminated strings).

struct olib_hash_entry {
  olib_hash_entry *next;  // next entry of the same bucket chain
  const char *string;     // the key
  uint64_t hash;          // full hash of the key
};

using olib_hash_newfunc_type = olib_hash_entry *(*)(olib_hash_entry *entry, olib_hash_table *table,
                                                    const char *string);

struct olib_hash_table {
  olib_hash_entry **table;          // bucket array of `size` chains
  olib_hash_newfunc_type newfunc;   // entry constructor
  objalloc *memory;                 // pool of buckets, entries and copied keys
  uint32_t size;                    // bucket count
  uint32_t count;                   // entries inserted (never decremented)
  uint32_t entsize;                 // size of the user's entry record
  unsigned frozen : 1;              // no growth while set
  // Set by the owner of a table with many lookups and walks: names are also
  // found through an index and walks follow a recorded order. Only the
  // functions below may then change its chains (or olib_hash_chains_restored
  // must be told).
  unsigned indexed : 1;
  // Every insertion, rename, replacement and growth counts here; a recorded
  // walk order is good only while the count it was recorded at stands.
  uint64_t changes;
  olib_hash_entry **walk;  // the entries in walk order (malloc'd), or null
  uint32_t walk_count;
  // Room set aside in `memory` for entries to come, which the entry
  // constructor of a table that reserves (the section table) takes first.
  uint32_t reserve_left;
  char *reserve;
  uint64_t walk_changes;   // `changes` when `walk` was recorded
  olib_hash_index *index;  // of an indexed table: made on the first lookup
  // Entries the owner made but keeps off the chains until a lookup needs
  // them (the section table), linked through `next` in the order made.
  olib_hash_entry *unchained_first;
  olib_hash_entry *unchained_last;
  // A filter of the unchained entries' names (two bits a name, set by the
  // owner): a name whose bits are not both set is none of theirs. Three
  // words: every input's handle holds a table, and a larger handle takes
  // the allocator's next size class.
  uint64_t unchained_names[3];
  uint32_t unchained_scans;  // lookups answered by a walk of the unchained entries
};

extern uint64_t olib_default_hash_table_size;

bool olib_hash_table_init_n(olib_hash_table *table, olib_hash_newfunc_type newfunc, unsigned entsize,
                            unsigned size);
bool olib_hash_table_init(olib_hash_table *table, olib_hash_newfunc_type newfunc, unsigned entsize);
void olib_hash_table_free(olib_hash_table *table);
olib_hash_entry *olib_hash_lookup(olib_hash_table *table, const char *string, bool create, bool copy);
olib_hash_entry *olib_hash_insert(olib_hash_table *table, const char *string, uint64_t hash);
// Puts ENTRY, made by the caller with the table's entry size, on the chain
// of STRING under HASH, as olib_hash_insert puts one it makes.
void olib_hash_chain_entry(olib_hash_table *table, olib_hash_entry *entry, const char *string, uint64_t hash);
void olib_hash_replace(olib_hash_table *table, olib_hash_entry *old_entry, olib_hash_entry *new_entry);
void olib_hash_rename(olib_hash_table *table, const char *string, olib_hash_entry *entry);
olib_hash_entry *olib_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string);
void *olib_hash_allocate(olib_hash_table *table, unsigned size);
void olib_hash_traverse(olib_hash_table *table, bool (*func)(olib_hash_entry *entry, void *info), void *info);
uint64_t olib_hash_set_default_size(uint64_t size);
// The owner of an indexed table put its chains back as they were (an undo):
// the index and the recorded walk order are made again.
void olib_hash_chains_restored(olib_hash_table *table);
// The hash of a key as the table computes it (also used by tables that insert
// with their own hash, e.g. merge tables).
uint64_t olib_hash_string(const char *string, size_t *length_out);

// String table built on the hash table: strings get offsets in insertion
// order and are written out in that order.
struct olib_strtab_hash;
olib_strtab_hash *_olib_stringtab_init(void);
olib_strtab_hash *_olib_xcoff_stringtab_init(void);
void _olib_stringtab_free(olib_strtab_hash *table);
uint64_t _olib_stringtab_add(olib_strtab_hash *table, const char *string, bool hash, bool copy);
uint64_t _olib_stringtab_size(olib_strtab_hash *table);
bool _olib_stringtab_emit(olib *obj, olib_strtab_hash *table);

// ---------------------------------------------------------------------------
// Error codes, the error handler and assertions.

enum olib_error_type : uint32_t {
  olib_error_no_error = 0,
  olib_error_system_call,
  olib_error_invalid_target,
  olib_error_wrong_format,
  olib_error_wrong_object_format,
  olib_error_invalid_operation,
  olib_error_no_memory,
  olib_error_no_symbols,
  olib_error_no_armap,
  olib_error_no_more_archived_files,
  olib_error_malformed_archive,
  olib_error_missing_dso,
  olib_error_file_not_recognized,
  olib_error_file_ambiguously_recognized,
  olib_error_no_contents,
  olib_error_nonrepresentable_section,
  olib_error_no_debug_section,
  olib_error_bad_value,
  olib_error_file_truncated,
  olib_error_file_too_big,
  olib_error_sorry,
  olib_error_on_input,
  olib_error_invalid_error_code,
};

using olib_error_handler_type = void (*)(const char *format, va_list args);
using olib_assert_handler_type = void (*)(const char *format, const char *version, const char *file,
                                          int line);

// The version text of assertion and internal-error reports.
extern const char olib_version_string[];

extern olib_error_type olib_error;
extern olib *input_olib;
extern olib_error_type input_error;
extern olib_error_handler_type _olib_error_internal;
extern olib_assert_handler_type _olib_assert_handler;
extern const char *_olib_error_program_name;

olib_error_type olib_get_error(void);
void olib_set_error(olib_error_type code);
void olib_set_input_error(olib *input, olib_error_type code);
const char *olib_errmsg(olib_error_type code);
void olib_perror(const char *message);
// Formats with printf directives plus "%pA" (a section) and "%pB" (an
// object), positional arguments "%N$" with N from 1 to 9.
void _olib_error_handler(const char *format, ...);
void error_handler_internal(const char *format, va_list args);
// The text the default handler prints for FORMAT and ARGS, without the
// program name and the newline (malloc'd; null when memory is short).
char *olib_format_error_message(const char *format, va_list args);
olib_error_handler_type olib_set_error_handler(olib_error_handler_type handler);
void olib_set_error_program_name(const char *name);
olib_assert_handler_type olib_set_assert_handler(olib_assert_handler_type handler);
void olib_assert(const char *file, int line);
void _olib_default_assert_handler(const char *format, const char *version, const char *file, int line);
[[noreturn]] void _olib_abort(const char *file, int line, const char *function);
char *olib_demangle(olib *obj, const char *name, int options);

#define OLIB_ASSERT(x)                       \
  do {                                       \
    if (!(x)) olib_assert(__FILE__, __LINE__); \
  } while (0)
#define OLIB_FAIL() _olib_abort(__FILE__, __LINE__, __func__)

// ---------------------------------------------------------------------------
// The object handle.

enum olib_format : unsigned {
  olib_unknown = 0,
  olib_object,
  olib_archive,
  olib_core,
  olib_type_end,  // marker, never stored
};

enum olib_direction : unsigned {
  no_direction = 0,
  read_direction = 1,
  write_direction = 2,
  both_direction = 3,
};

// File flags (olib::flags).
enum : uint32_t {
  OLIB_NO_FLAGS = 0x0,
  OLIB_HAS_RELOC = 0x1,
  OLIB_EXECUTABLE = 0x2,
  OLIB_HAS_LINENO = 0x4,
  OLIB_HAS_DEBUG = 0x8,
  OLIB_HAS_SYMS = 0x10,
  OLIB_HAS_LOCALS = 0x20,
  OLIB_DYNAMIC = 0x40,
  OLIB_WRITE_PROTECT_TEXT = 0x80,
  OLIB_DEMAND_PAGED = 0x100,
  OLIB_IS_RELAXABLE = 0x200,
  OLIB_TRADITIONAL_FORMAT = 0x400,
  OLIB_IN_MEMORY = 0x800,
  OLIB_LINKER_CREATED = 0x1000,
  OLIB_DETERMINISTIC_OUTPUT = 0x2000,
  OLIB_COMPRESS = 0x4000,
  OLIB_DECOMPRESS = 0x8000,
  OLIB_PLUGIN = 0x10000,
  OLIB_COMPRESS_GABI = 0x20000,
  OLIB_CONVERT_ELF_COMMON = 0x40000,
  OLIB_USE_ELF_STT_COMMON = 0x80000,
  // Flags kept across the tries of format recognition.
  OLIB_FLAGS_SAVED = 0xfd800,
};

// A build id cached on its object: `size` bytes follow.
struct olib_build_id {
  uint64_t size;
  uint8_t data[1];
};

struct olib {
  const char *filename;
  const olib_target *target;
  void *stream;
  const olib_iovec *iovec;
  olib *lru_prev, *lru_next;
  uint64_t position;
  int64_t mtime;
  uint32_t id;
  uint32_t flags;
  unsigned format : 3;
  unsigned direction : 2;
  unsigned cacheable : 1;
  unsigned target_defaulted : 1;
  unsigned opened_once : 1;
  unsigned mtime_set : 1;
  unsigned no_export : 1;
  unsigned output_has_begun : 1;
  unsigned has_armap : 1;
  unsigned is_thin_archive : 1;
  unsigned no_element_cache : 1;
  unsigned selective_search : 1;
  unsigned is_linker_output : 1;
  unsigned is_linker_input : 1;
  unsigned plugin_format : 2;
  unsigned lto_output : 1;
  unsigned lto_slim_object : 1;
  unsigned stream_reads : 1;  // read and written through the stream: no positioned reads or writes
  olib *plugin_dummy;
  uint64_t origin;
  uint64_t proxy_origin;
  olib_hash_table section_table;
  olib_section *sections;
  olib_section *section_last;
  uint32_t section_count;
  int32_t archive_pass;
  uint64_t start_address;
  olib_symbol **symbols;
  uint32_t symbol_count;
  uint32_t dynamic_symbol_count;
  const olib_arch_info *arch_info;
  uint64_t cached_size;
  void *member_data;
  olib *parent_archive;
  olib *archive_next;
  olib *archive_head;
  olib *nested_archives;
  union {
    olib *link_next;                  // input: next input of the link
    olib_link_hash_table *link_hash;  // output: the link hash table
  };
  void *private_data;
  void *user_data;
  objalloc *pool;
  olib_build_id *build_id;
};

// Plug-in states of olib::plugin_format.
enum : unsigned { olib_plugin_unknown = 0, olib_plugin_yes = 1, olib_plugin_no = 2 };

extern uint32_t olib_id_counter;
extern uint32_t olib_reserved_id_counter;
extern uint32_t olib_use_reserved_id;

// Stream record of a handle opened with caller-supplied call-backs.
struct olib_opncls_stream {
  void *stream;
  int64_t (*pread)(olib *obj, void *stream, void *buffer, int64_t count, int64_t offset);
  int (*close)(olib *obj, void *stream);
  int (*stat)(olib *obj, void *stream, struct stat *sb);
  int64_t position;
};

olib *_olib_new_olib(void);
olib *_olib_new_olib_contained_in(olib *container);
olib *olib_fopen(const char *filename, const char *target, const char *mode, int fd);
olib *olib_openr(const char *filename, const char *target);
olib *olib_fdopenr(const char *filename, const char *target, int fd);
olib *olib_openstreamr(const char *filename, const char *target, void *stream);
olib *olib_openr_iovec(const char *filename, const char *target,
                       void *(*open_func)(olib *obj, void *open_closure), void *open_closure,
                       int64_t (*pread_func)(olib *obj, void *stream, void *buffer, int64_t count,
                                             int64_t offset),
                       int (*close_func)(olib *obj, void *stream),
                       int (*stat_func)(olib *obj, void *stream, struct stat *sb));
olib *olib_openw(const char *filename, const char *target);
olib *olib_create(const char *filename, olib *templ);
bool olib_make_writable(olib *obj);
bool olib_make_readable(olib *obj);
bool olib_close(olib *obj);
bool olib_close_all_done(olib *obj);
bool _olib_free_cached_info(olib *obj);
// Gives back what an archive kept for searching it again (the lookup keys
// of its map's names, kept while olib_link_info.archive_searches_repeat);
// nothing for another handle.
void olib_archive_forget_search(olib *obj);
// Blocks from the handle's pool, given back with it. Inline: each section,
// symbol and link order takes a few, mostly of a size known where asked
// for, so that clearing one is a few stores rather than a call.
inline void *olib_alloc(olib *obj, uint64_t size) {
  if ((size >> 63) != 0 || obj->pool == nullptr) {
    olib_set_error(olib_error_no_memory);
    return nullptr;
  }
  void *block = objalloc_alloc(obj->pool, size);
  if (block == nullptr) olib_set_error(olib_error_no_memory);
  return block;
}
inline void *olib_zalloc(olib *obj, uint64_t size) {
  void *block = olib_alloc(obj, size);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}
void olib_release(olib *obj, void *block);
const char *olib_set_filename(olib *obj, const char *filename);
// Releases a handle that never got a target's private data (failed opens).
void _olib_delete_olib(olib *obj);

// Small accessors of the core.
int64_t olib_get_reloc_upper_bound(olib *obj, olib_section *sec);
int64_t olib_canonicalize_reloc(olib *obj, olib_section *sec, olib_reloc **relocs, olib_symbol **symbols);
bool olib_set_file_flags(olib *obj, uint32_t flags);
int olib_get_arch_size(olib *obj);
int olib_get_sign_extend_vma(olib *obj);
bool olib_set_start_address(olib *obj, uint64_t address);
uint64_t olib_scan_vma(const char *text, const char **end, int base);
void olib_sprintf_vma(olib *obj, char *buffer, uint64_t value);
void olib_fprintf_vma(olib *obj, void *stream, uint64_t value);

// Accessors that read or write the ELF back-end record or ELF private data.
// The ELF format (olib/elf) defines them: the core does not see those
// records. For other flavours they answer as the non-ELF case: page sizes 0,
// gp size and value 0, program-header requests and machine codes ignored.
uint64_t olib_emul_get_maxpagesize(const char *target_name);
uint64_t olib_emul_get_commonpagesize(const char *target_name, bool relro);
void olib_emul_set_maxpagesize(const char *target_name, uint64_t size);
void olib_emul_set_commonpagesize(const char *target_name, uint64_t size);
unsigned olib_get_gp_size(olib *obj);
void olib_set_gp_size(olib *obj, unsigned size);
uint64_t _olib_get_gp_value(olib *obj);
void _olib_set_gp_value(olib *obj, uint64_t value);
bool olib_record_phdr(olib *obj, unsigned long type, bool flags_valid, uint32_t flags, bool at_valid,
                      uint64_t at, bool includes_filehdr, bool includes_phdrs, unsigned count,
                      olib_section **secs);
bool olib_alt_mach_code(olib *obj, int alternative);

// ---------------------------------------------------------------------------
// I/O and the open-file cache.

struct olib_iovec {
  int64_t (*bread)(olib *obj, void *buffer, int64_t count);
  int64_t (*bwrite)(olib *obj, const void *buffer, int64_t count);
  int64_t (*btell)(olib *obj);
  int (*bseek)(olib *obj, int64_t offset, int whence);
  int (*bclose)(olib *obj);
  int (*bflush)(olib *obj);
  int (*bstat)(olib *obj, struct stat *sb);
  void *(*bmmap)(olib *obj, void *addr, uint64_t len, int prot, int flags, int64_t offset,
                 void **map_addr, uint64_t *map_len);
};

// Stream of an in-memory handle: `size` bytes of contents in a buffer whose
// capacity is `size` rounded up to 128, the tail zero.
struct olib_in_memory {
  uint64_t size;
  uint8_t *buffer;
};

extern const olib_iovec _olib_memory_iovec;
extern const olib_iovec cache_iovec;
extern const olib_iovec opncls_iovec;

// Open-file cache lookup modes.
enum : int { cache_normal = 0, cache_no_open = 1, cache_no_seek = 2, cache_no_seek_error = 4 };

extern olib *olib_last_cache;
extern int open_files;
extern int max_open_files;

int64_t olib_bread(void *buffer, int64_t count, olib *obj);
int64_t olib_bwrite(const void *buffer, int64_t count, olib *obj);
// The room where the COUNT bytes that a write at OBJ's position would put
// go, for the caller to fill there (see olib_cache_write_place), the
// position moved past them; null, the position unmoved, when they must be
// written with olib_bwrite.
void *olib_write_place(olib *obj, int64_t count);
int olib_seek(olib *obj, int64_t position, int whence);
int64_t olib_tell(olib *obj);
int olib_flush(olib *obj);
int olib_stat(olib *obj, struct stat *sb);
int64_t olib_get_mtime(olib *obj);
uint64_t olib_get_size(olib *obj);
// The size of OBJ's file, or of its data within an archive. A file only
// read whose size is known already, the usual case, is answered here.
uint64_t _olib_get_file_size(olib *obj);
inline uint64_t olib_get_file_size(olib *obj) {
  if (obj->parent_archive == nullptr && obj->direction == read_direction && obj->cached_size > 1)
    return obj->cached_size;
  return _olib_get_file_size(obj);
}
void *olib_mmap(olib *obj, void *addr, uint64_t len, int prot, int flags, int64_t offset, void **map_addr,
                uint64_t *map_len);
FILE *_olib_real_fopen(const char *filename, const char *mode);
int _olib_real_fseek(FILE *file, int64_t offset, int whence);
int64_t _olib_real_ftell(FILE *file);
bool olib_cache_init(olib *obj);
FILE *olib_open_file(olib *obj);
bool olib_cache_close(olib *obj);
bool olib_cache_close_all(void);
int olib_cache_max_open(void);
// fopen for a file the cache will hold: out of descriptors, it closes
// the cache's least recently used file and tries again.
FILE *_olib_cache_fopen(const char *filename, const char *mode);
FILE *olib_cache_lookup_worker(olib *obj, int mode);
void olib_cache_forget(olib *obj);
void olib_cache_expect_reads(olib *obj, uint64_t from, uint64_t to);
// Room in OBJ's write buffers for the COUNT bytes at its position, which the
// caller fills in place instead of writing them from a buffer of its own;
// null when the handle cannot hand them out so (not a cached file open for
// positioned writes, or more than a buffer holds), the caller then writes
// them as usual. Until olib_cache_write_placed, nothing but reads of other
// handles may touch the cache: the bytes go out as they stand at the next
// write to OBJ, and OBJ is never the file the cache closes to make room.
unsigned char *olib_cache_write_place(olib *obj, uint64_t count);
void olib_cache_write_placed(void);

// Announces that the next reads of OBJ fall in the SIZE bytes at OFFSET
// (of the object, as for olib_seek); a size of 0 withdraws it. Only a hint:
// a read of a file not yet in memory then takes that stretch from the
// system rather than all the file around it. Reads elsewhere work as ever.
void olib_expect_reads(olib *obj, uint64_t offset, uint64_t size);

// The announcement of olib_expect_reads for the lifetime of a scope.
struct olib_reads_expected {
  olib *obj;
  olib_reads_expected(olib *o, uint64_t offset, uint64_t size) : obj(o) { olib_expect_reads(o, offset, size); }
  ~olib_reads_expected() { olib_expect_reads(obj, 0, 0); }
  olib_reads_expected(const olib_reads_expected &) = delete;
  olib_reads_expected &operator=(const olib_reads_expected &) = delete;
};

// What a member handle of an archive holds in its `member_data`: one malloc'd
// block with this record, a copy of the member header and the member name.
struct member_header_info {
  char *arch_header;      // copy of the 60-byte member header
  uint64_t parsed_size;   // size field minus a BSD 4.4 name length
  uint64_t extra_size;    // the BSD 4.4 name length, else 0
  char *filename;         // member name
  uint64_t origin;        // thin archives: header offset inside a nested archive
  void *parent_cache;     // owning member cache
  int64_t key;            // cache key: the header's file position
};

// ---------------------------------------------------------------------------
// Utilities.

size_t olib_init(void);
void *olib_malloc(uint64_t size);
void *olib_zmalloc(uint64_t size);
void *olib_realloc(void *block, uint64_t size);
void *olib_realloc_or_free(void *block, uint64_t size);
bool olib_write_bigendian_4byte_int(olib *obj, uint32_t value);

// Inline: the link's hot paths read and patch fields with them.
inline uint64_t olib_getb64(const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | b[i];
  return v;
}
int64_t olib_getb_signed_64(const void *p);
void olib_putb64(uint64_t value, void *p);
uint64_t olib_getl64(const void *p);
int64_t olib_getl_signed_64(const void *p);
void olib_putl64(uint64_t value, void *p);
uint64_t olib_getb32(const void *p);
int64_t olib_getb_signed_32(const void *p);
void olib_putb32(uint64_t value, void *p);
inline uint64_t olib_getl32(const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  return uint64_t{b[0]} | uint64_t{b[1]} << 8 | uint64_t{b[2]} << 16 | uint64_t{b[3]} << 24;
}
int64_t olib_getl_signed_32(const void *p);
inline void olib_putl32(uint64_t value, void *p) {
  auto *b = static_cast<uint8_t *>(p);
  for (int i = 0; i < 4; i++, value >>= 8) b[i] = static_cast<uint8_t>(value);
}
uint64_t olib_getb24(const void *p);
void olib_putb24(uint64_t value, void *p);
uint64_t olib_getl24(const void *p);
void olib_putl24(uint64_t value, void *p);
uint64_t olib_getb16(const void *p);
int64_t olib_getb_signed_16(const void *p);
void olib_putb16(uint64_t value, void *p);
uint64_t olib_getl16(const void *p);
int64_t olib_getl_signed_16(const void *p);
void olib_putl16(uint64_t value, void *p);
void olib_put_bits(uint64_t value, void *p, int bits, bool big_p);
uint64_t olib_get_bits(const void *p, int bits, bool big_p);

bool _olib_generic_get_section_contents(olib *obj, olib_section *sec, void *buffer, int64_t offset,
                                        uint64_t count);
bool _olib_generic_get_section_contents_in_window(olib *obj, olib_section *sec, olib_window *w,
                                                  int64_t offset, uint64_t count);
bool _olib_generic_set_section_contents(olib *obj, olib_section *sec, const void *data, int64_t offset,
                                        uint64_t count);
bool _olib_generic_init_private_section_data(olib *input, olib_section *isec, olib *output,
                                             olib_section *osec, olib_link_info *info);
unsigned olib_log2(uint64_t x);
bool olib_generic_is_local_label_name(olib *obj, const char *name);
uint64_t _olib_safe_read_leb128(olib *obj, const uint8_t *data, unsigned *length_return, bool sign,
                                const uint8_t *end);
uint64_t _olib_read_unsigned_leb128(olib *obj, const uint8_t *data, unsigned *length_return);
int64_t _olib_read_signed_leb128(olib *obj, const uint8_t *data, unsigned *length_return);
void _olib_warn_deprecated(const char *what, const char *file, int line, const char *func);

// ---------------------------------------------------------------------------
// Sections.

enum : uint32_t {
  SEC_NO_FLAGS = 0x0,
  SEC_ALLOC = 0x1,
  SEC_LOAD = 0x2,
  SEC_RELOC = 0x4,
  SEC_READONLY = 0x8,
  SEC_CODE = 0x10,
  SEC_DATA = 0x20,
  SEC_ROM = 0x40,
  SEC_CONSTRUCTOR = 0x80,
  SEC_HAS_CONTENTS = 0x100,
  SEC_NEVER_LOAD = 0x200,
  SEC_THREAD_LOCAL = 0x400,
  SEC_IS_COMMON = 0x1000,
  SEC_DEBUGGING = 0x2000,
  SEC_IN_MEMORY = 0x4000,
  SEC_EXCLUDE = 0x8000,
  SEC_SORT_ENTRIES = 0x10000,
  SEC_LINK_ONCE = 0x20000,
  SEC_LINK_DUPLICATES = 0xc0000,
  SEC_LINK_DUPLICATES_DISCARD = 0x0,
  SEC_LINK_DUPLICATES_ONE_ONLY = 0x40000,
  SEC_LINK_DUPLICATES_SAME_SIZE = 0x80000,
  SEC_LINK_DUPLICATES_SAME_CONTENTS = 0xc0000,
  SEC_LINKER_CREATED = 0x100000,
  SEC_KEEP = 0x200000,
  SEC_SMALL_DATA = 0x400000,
  SEC_MERGE = 0x800000,
  SEC_STRINGS = 0x1000000,
  SEC_GROUP = 0x2000000,
  // Format-specific bits (ELF).
  SEC_ELF_REVERSED_CONTENTS = 0x4000000,
  SEC_ELF_TO_COMPRESS = 0x8000000,
  SEC_ELF_TO_RENAME = 0x10000000,
  SEC_ELF_OCTETS = 0x40000000,
  SEC_ELF_PURECODE = 0x80000000,  // ARM: code that may only be executed, never read
};

// What olib_section::info_type says format_data holds.
enum : unsigned {
  SEC_INFO_TYPE_NONE = 0,
  SEC_INFO_TYPE_STABS = 1,
  SEC_INFO_TYPE_MERGE = 2,
  SEC_INFO_TYPE_EH_FRAME = 3,
  SEC_INFO_TYPE_JUST_SYMS = 4,
  SEC_INFO_TYPE_TARGET = 5,
  SEC_INFO_TYPE_EH_FRAME_ENTRY = 6,
};

// Compression states (olib_section::compress_status).
enum : unsigned { COMPRESS_SECTION_NONE = 0, COMPRESS_SECTION_DONE = 1, DECOMPRESS_SECTION_SIZED = 2 };

// The fields most passes over input sections read come first, so that a
// walk over every section touches one or two cache lines of each.
// What few sections have: a kept section (a discarded duplicate's), an entry
// size (merged sections), a compressed size, relocations in the generic
// form, line numbers, the user's pointer. A link of many small inputs makes
// hundreds of thousands of sections, nearly all without any of these; they
// live in a record of their own, made when the first of them is set.
struct olib_section_rare {
  olib_section *kept_section;
  uint32_t entsize;
  uint64_t compressed_size;
  olib_reloc *relocation;
  olib_reloc **orelocation;
  int64_t line_filepos;
  void *user_data;
  olib_lineno *lineno;
  uint32_t lineno_count;
  // The output section sizing placed the section in, when a section may be
  // matched by several output sections (non-contiguous memory regions):
  // `output_section` then holds the last match until sizing decides.
  olib_section *already_assigned;
};

// An addend is a field of fixed width: adding an address or an offset to
// it wraps as the field does, whatever value an input gave it.
inline int64_t olib_addend_add(int64_t addend, uint64_t value) { return int64_t(uint64_t(addend) + value); }
inline int64_t olib_addend_sub(int64_t addend, uint64_t value) { return int64_t(uint64_t(addend) - value); }

// The largest alignment power an input section may ask for: 2^30 (1 GiB),
// the largest page any target maps. Object readers refuse more.
inline constexpr unsigned olib_max_alignment_power = 30;

struct olib_section {
  const char *name;
  olib_section *next;
  uint32_t flags;
  unsigned user_set_vma : 1;
  unsigned linker_mark : 1;
  unsigned linker_has_input : 1;
  unsigned gc_mark : 1;
  unsigned compress_status : 2;
  unsigned segment_mark : 1;
  unsigned info_type : 3;
  unsigned use_rela : 1;
  unsigned target_flag0 : 1;
  unsigned target_flag1 : 1;
  unsigned target_flag2 : 1;
  unsigned target_flag3 : 1;
  unsigned target_flag4 : 1;
  unsigned target_flag5 : 1;
  unsigned symbol_slot_set : 1;  // symbol_ptr_ptr() leads to `symbol` (set by the new-section hook)
  // A power of two no format or script goes beyond 64 with; it fills the
  // byte the flag bits leave, so the record's other 32-bit fields pair up.
  uint8_t alignment_power;
  olib_section *output_section;
  olib *owner;
  void *format_data;
  uint64_t size;
  uint64_t output_offset;
  uint32_t id;
  uint32_t index;
  uint32_t reloc_count;
  int32_t target_index;
  uint64_t vma;
  uint64_t rawsize;
  uint8_t *contents;
  olib_section *prev;
  uint64_t lma;
  olib_section_rare *rare;  // null while none of its fields is set
  int64_t filepos;
  int64_t rel_filepos;
  olib_symbol *symbol;
  // The slot of the section's symbol: `symbol` itself once the slot is set,
  // null before.
  olib_symbol **symbol_ptr_ptr() { return symbol_slot_set ? &symbol : nullptr; }
  olib_symbol *const *symbol_ptr_ptr() const { return symbol_slot_set ? &symbol : nullptr; }
  union {
    olib_link_order *link_order;
    olib_section *s;
  } map_head, map_tail;
};

// The rarely set fields of a section: read through an empty record when the
// section has none of them; olib_section_rare_make makes the section's own
// (from its owner's memory) for a write, null when memory runs out.
inline const olib_section_rare &olib_rare(const olib_section *sec) {
  static constexpr olib_section_rare none{};
  return sec->rare != nullptr ? *sec->rare : none;
}
olib_section_rare *olib_section_rare_make(olib_section *sec);
// Sets FIELD of SEC's rare fields to VALUE; setting zero where the section
// has none of them makes no record. False when memory runs out (the error
// is set).
template <class T>
inline bool olib_rare_set(olib_section *sec, T olib_section_rare::*field, T value) {
  if (value == T{} && sec->rare == nullptr) return true;
  olib_section_rare *rare = olib_section_rare_make(sec);
  if (rare == nullptr) return false;
  rare->*field = value;
  return true;
}

// An entry of an object's section table: the base entry, then the section.
struct section_hash_entry {
  olib_hash_entry root;
  olib_section section;
};

// The standard sections shared by all objects: common, undefined, absolute,
// indirect (in that order).
extern olib_section _olib_std_section[4];
#define olib_com_section_ptr (&_olib_std_section[0])
#define olib_und_section_ptr (&_olib_std_section[1])
#define olib_abs_section_ptr (&_olib_std_section[2])
#define olib_ind_section_ptr (&_olib_std_section[3])
inline bool olib_is_und_section(const olib_section *sec) { return sec == olib_und_section_ptr; }
inline bool olib_is_abs_section(const olib_section *sec) { return sec == olib_abs_section_ptr; }
inline bool olib_is_ind_section(const olib_section *sec) { return sec == olib_ind_section_ptr; }
inline bool olib_is_com_section(const olib_section *sec) {
  return sec != nullptr && (sec->flags & SEC_IS_COMMON) != 0;
}

extern unsigned int _olib_section_id;

olib_section *olib_make_section_anyway_with_flags(olib *obj, const char *name, uint32_t flags);
olib_section *olib_make_section_anyway(olib *obj, const char *name);
// As olib_make_section_anyway_with_flags; a section made without
// SECTION_SYMBOL comes to the new-section hook with its symbol slot settled,
// empty, and the ELF hooks leave it so.
olib_section *_olib_make_section_anyway(olib *obj, const char *name, uint32_t flags, bool section_symbol);
olib_section *olib_make_section_with_flags(olib *obj, const char *name, uint32_t flags);
olib_section *olib_make_section(olib *obj, const char *name);
olib_section *olib_make_section_old_way(olib *obj, const char *name);
olib_section *olib_get_section_by_name(olib *obj, const char *name);
olib_section *olib_get_next_section_by_name(olib *obj, olib_section *sec);
olib_section *olib_get_linker_section(olib *obj, const char *name);
olib_section *olib_get_section_by_name_if(olib *obj, const char *name,
                                          bool (*func)(olib *obj, olib_section *sec, void *data),
                                          void *data);
char *olib_get_unique_section_name(olib *obj, const char *templat, int *count);
void olib_map_over_sections(olib *obj, void (*func)(olib *obj, olib_section *sec, void *data), void *data);
olib_section *olib_sections_find_if(olib *obj, bool (*func)(olib *obj, olib_section *sec, void *data),
                                    void *data);
bool olib_set_section_flags(olib_section *sec, uint32_t flags);
bool olib_set_section_size(olib_section *sec, uint64_t size);
bool olib_set_section_contents(olib *obj, olib_section *sec, const void *data, int64_t offset,
                               uint64_t count);
bool olib_get_section_contents(olib *obj, olib_section *sec, void *buffer, int64_t offset, uint64_t count);
bool olib_malloc_and_get_section(olib *obj, olib_section *sec, uint8_t **buf);
// Whether the first SIZE bytes of a section's contents lie inside its file
// (always true for contents held in memory or compressed); sets "file
// truncated" when not.
bool _olib_section_contents_in_file(olib *obj, const olib_section *sec, uint64_t size);
void olib_rename_section(olib_section *sec, const char *newname);
// Said by a reader that knows how many sections an object will have, before
// it makes the first: the section table takes a bucket count for that many
// sections, keeps it while they come (no growth steps), and sets aside one
// block for the entries the pool's current chunk has no room for, so that
// no part-filled chunks are left behind. A count that proves short or long
// costs only memory or lookups.
bool olib_section_table_reserve(olib *obj, unsigned count);
void olib_section_list_clear(olib *obj);
// Unlinks SEC from the section list; the caller lowers the section count.
void olib_section_list_remove(olib *obj, olib_section *sec);
olib_section *olib_section_init(olib *obj, olib_section *newsect);
olib_hash_entry *olib_section_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string);
bool _olib_generic_new_section_hook(olib *obj, olib_section *sec);
bool olib_generic_is_group_section(olib *obj, const olib_section *sec);
const char *olib_generic_group_name(olib *obj, const olib_section *sec);
bool olib_generic_discard_group(olib *obj, olib_section *group);
bool _olib_nowrite_set_section_contents(olib *obj, olib_section *sec, const void *data, int64_t offset,
                                        uint64_t count);

// Size of a section's contents for reading: the size before relaxation or
// decompression when there is one, else the size (the size itself for an
// object open for writing).
inline uint64_t olib_get_section_limit_octets(const olib *obj, const olib_section *sec) {
  const bool writing = obj->direction == write_direction || obj->direction == both_direction;
  return !writing && sec->rawsize != 0 ? sec->rawsize : sec->size;
}

// ---------------------------------------------------------------------------
// Symbols.

enum : uint32_t {
  SYM_NO_FLAGS = 0x0,
  SYM_LOCAL = 0x1,
  SYM_GLOBAL = 0x2,
  SYM_EXPORT = SYM_GLOBAL,
  SYM_DEBUGGING = 0x4,
  SYM_FUNCTION = 0x8,
  SYM_KEEP = 0x20,
  SYM_ELF_COMMON = 0x40,
  SYM_WEAK = 0x80,
  SYM_SECTION_SYM = 0x100,
  SYM_OLD_COMMON = 0x200,
  SYM_NOT_AT_END = 0x400,
  SYM_CONSTRUCTOR = 0x800,
  SYM_WARNING = 0x1000,
  SYM_INDIRECT = 0x2000,
  SYM_FILE = 0x4000,
  SYM_DYNAMIC = 0x8000,
  SYM_OBJECT = 0x10000,
  SYM_DEBUGGING_RELOC = 0x20000,
  SYM_THREAD_LOCAL = 0x40000,
  SYM_RELC = 0x80000,
  SYM_SRELC = 0x100000,
  SYM_SYNTHETIC = 0x200000,
  SYM_GNU_INDIRECT_FUNCTION = 0x400000,
  SYM_GNU_UNIQUE = 0x800000,
};

struct olib_symbol {
  olib *owner;
  const char *name;
  uint64_t value;
  uint32_t flags;
  olib_section *section;
  union {
    void *p;
    uint64_t i;
  } udata;
};

struct olib_symbol_info_record {
  uint64_t value;
  char type;
  const char *name;
};

// Kinds asked of olib_print_symbol-style slots.
enum : int { olib_print_symbol_name = 0, olib_print_symbol_more = 1, olib_print_symbol_all = 2 };

olib_symbol *_olib_generic_make_empty_symbol(olib *obj);
bool olib_set_symtab(olib *obj, olib_symbol **location, unsigned count);
bool olib_is_local_label(olib *obj, olib_symbol *sym);
int olib_decode_symclass(olib_symbol *sym);
bool olib_is_undefined_symclass(int symclass);
void olib_symbol_info(olib_symbol *sym, olib_symbol_info_record *ret);
void olib_print_symbol_vandf(olib *obj, void *stream, olib_symbol *sym);
int64_t _olib_generic_read_minisymbols(olib *obj, bool dynamic, void **minisymsp, unsigned *sizep);
olib_symbol *_olib_generic_minisymbol_to_symbol(olib *obj, bool dynamic, const void *minisym,
                                                olib_symbol *storage);

// Source file, function and line of an address from a .stab section (the
// fallback of nearest-line lookups when there is no DWARF). *info keeps the
// index built on the first call for the object (in its pool).
bool _olib_stab_section_find_nearest_line(olib *obj, olib_symbol **symbols, olib_section *section,
                                          uint64_t offset, bool *found, const char **filename,
                                          const char **functionname, unsigned *line, void **info);

// Symbol-slot fillers of formats without symbols.
int64_t _olib_nosymbols_canonicalize_symtab(olib *obj, olib_symbol **location);
void _olib_nosymbols_print_symbol(olib *obj, void *stream, olib_symbol *sym, int how);
void _olib_nosymbols_get_symbol_info(olib *obj, olib_symbol *sym, olib_symbol_info_record *ret);
const char *_olib_nosymbols_get_symbol_version_string(olib *obj, olib_symbol *sym, bool base_p,
                                                      bool *hidden);
bool _olib_nosymbols_olib_is_local_label_name(olib *obj, const char *name);
olib_lineno *_olib_nosymbols_get_lineno(olib *obj, olib_symbol *sym);
bool _olib_nosymbols_find_nearest_line(olib *obj, olib_symbol **symbols, olib_section *sec, uint64_t offset,
                                       const char **file, const char **func, unsigned *line,
                                       unsigned *discriminator);
bool _olib_nosymbols_find_line(olib *obj, olib_symbol **symbols, olib_symbol *sym, const char **file,
                               unsigned *line);
bool _olib_nosymbols_find_inliner_info(olib *obj, const char **file, const char **func, unsigned *line);
olib_symbol *_olib_nosymbols_olib_make_debug_symbol(olib *obj, void *ptr, unsigned long size);
int64_t _olib_nosymbols_read_minisymbols(olib *obj, bool dynamic, void **minisymsp, unsigned *sizep);
olib_symbol *_olib_nosymbols_minisymbol_to_symbol(olib *obj, bool dynamic, const void *minisym,
                                                  olib_symbol *storage);
int64_t _olib_nodynamic_get_synthetic_symtab(olib *obj, int64_t symcount, olib_symbol **syms,
                                             int64_t dynsymcount, olib_symbol **dynsyms,
                                             olib_symbol **ret);

// ---------------------------------------------------------------------------
// Relocations and howtos.

enum olib_reloc_status : int {
  olib_reloc_ok = 2,
  olib_reloc_overflow = 3,
  olib_reloc_outofrange = 4,
  olib_reloc_continue = 5,
  olib_reloc_notsupported = 6,
  olib_reloc_other = 7,
  olib_reloc_undefined = 8,
  olib_reloc_dangerous = 9,
};

enum complain_overflow : unsigned {
  complain_overflow_dont = 0,
  complain_overflow_bitfield = 1,
  complain_overflow_signed = 2,
  complain_overflow_unsigned = 3,
};

struct olib_reloc {
  olib_symbol **sym_ptr_ptr;
  uint64_t address;
  int64_t addend;
  const olib_howto *howto;
};

using olib_howto_special_function = olib_reloc_status (*)(olib *obj, olib_reloc *reloc, olib_symbol *sym,
                                                          void *data, olib_section *input_section,
                                                          olib *output_obj, const char **error_message);

struct olib_howto {
  uint32_t type;
  unsigned size : 3;
  unsigned bitsize : 7;
  unsigned rightshift : 6;
  unsigned bitpos : 6;
  unsigned complain_on_overflow : 2;
  unsigned negate : 1;
  unsigned pc_relative : 1;
  unsigned partial_inplace : 1;
  unsigned pcrel_offset : 1;
  uint64_t src_mask;
  uint64_t dst_mask;
  olib_howto_special_function special_function;
  const char *name;
};

// The bytes of a relocation's field (0 for none); a size code no field
// has is a fault. Inline: asked for every relocation applied.
inline unsigned olib_get_reloc_size(const olib_howto *howto) {
  constexpr int field_bytes[8] = {1, 2, 4, 0, 8, 3, -1, -1};
  const int n = field_bytes[howto->size];
  if (n < 0) _olib_abort("reloc", __LINE__, "olib_get_reloc_size");
  return static_cast<unsigned>(n);
}
olib_reloc_status olib_check_overflow(complain_overflow how, unsigned bitsize, unsigned rightshift,
                                      unsigned addrsize, uint64_t relocation);
bool olib_reloc_offset_in_range(const olib_howto *howto, olib *obj, olib_section *sec, uint64_t octet);
olib_reloc_status olib_perform_relocation(olib *obj, olib_reloc *reloc, void *data, olib_section *input_section,
                                          olib *output_obj, const char **error_message);
olib_reloc_status olib_install_relocation(olib *obj, olib_reloc *reloc, void *data_start,
                                          uint64_t data_start_offset, olib_section *input_section,
                                          const char **error_message);
olib_reloc_status _olib_final_link_relocate(const olib_howto *howto, olib *input_obj,
                                            olib_section *input_section, uint8_t *contents, uint64_t address,
                                            uint64_t value, int64_t addend);
olib_reloc_status _olib_relocate_contents(const olib_howto *howto, olib *input_obj, uint64_t relocation,
                                          uint8_t *location);
olib_reloc_status _olib_clear_contents(const olib_howto *howto, olib *input_obj, olib_section *input_section,
                                       uint8_t *buf, uint64_t off);
const olib_howto *olib_reloc_type_lookup(olib *obj, olib_reloc_code code);
const olib_howto *olib_reloc_name_lookup(olib *obj, const char *name);
const olib_howto *olib_default_reloc_type_lookup(olib *obj, olib_reloc_code code);
const char *olib_get_reloc_code_name(olib_reloc_code code);

bool olib_generic_gc_sections(olib *obj, olib_link_info *info);
bool olib_generic_relax_section(olib *obj, olib_section *sec, olib_link_info *info, bool *again);
uint8_t *olib_generic_get_relocated_section_contents(olib *output, olib_link_info *info, olib_link_order *order,
                                                     uint8_t *data, bool relocatable, olib_symbol **symbols);
// The relocated contents of a link order's input section, through the
// target of the section's owner (of `obj` when the order copies no section).
uint8_t *olib_get_relocated_section_contents(olib *obj, olib_link_info *info, olib_link_order *order, uint8_t *data,
                                             bool relocatable, olib_symbol **symbols);
bool olib_generic_merge_sections(olib *obj, olib_link_info *info);
bool olib_generic_lookup_section_flags(olib_link_info *info, olib_flag_info *finfo, olib_section *sec);
void _olib_generic_set_reloc(olib *obj, olib_section *sec, olib_reloc **relocs, unsigned count);
bool _olib_unrecognized_reloc(olib *obj, olib_section *sec, unsigned type);
const olib_howto *_olib_norelocs_olib_reloc_type_lookup(olib *obj, olib_reloc_code code);
const olib_howto *_olib_norelocs_olib_reloc_name_lookup(olib *obj, const char *name);
int64_t _olib_nodynamic_canonicalize_dynamic_reloc(olib *obj, olib_reloc **relocs, olib_symbol **symbols);
int64_t _olib_norelocs_get_reloc_upper_bound(olib *obj, olib_section *sec);
int64_t _olib_norelocs_canonicalize_reloc(olib *obj, olib_section *sec, olib_reloc **relocs,
                                          olib_symbol **symbols);
void _olib_norelocs_set_reloc(olib *obj, olib_section *sec, olib_reloc **relocs, unsigned count);

// ---------------------------------------------------------------------------
// Compression headers and compressed sections.

int olib_get_compression_header_size(olib *obj, olib_section *sec);
bool olib_check_compression_header(olib *obj, uint8_t *contents, olib_section *sec, uint64_t *uncompressed_size,
                                   unsigned *uncompressed_alignment_power);
void olib_update_compression_header(olib *obj, uint8_t *contents, olib_section *sec);
uint64_t olib_convert_section_size(olib *input, olib_section *isec, olib *output, uint64_t size);
bool olib_convert_section_contents(olib *input, olib_section *isec, olib *output, uint8_t **ptr,
                                   uint64_t *ptr_size);
bool olib_is_section_compressed_with_header(olib *obj, olib_section *sec, int *compression_header_size,
                                            uint64_t *uncompressed_size, unsigned *uncompressed_alignment_power);
bool olib_is_section_compressed(olib *obj, olib_section *sec);
bool olib_init_section_decompress_status(olib *obj, olib_section *sec);
bool olib_init_section_compress_status(olib *obj, olib_section *sec);
bool olib_compress_section(olib *obj, olib_section *sec, uint8_t *uncompressed_buffer);
bool olib_get_full_section_contents(olib *obj, olib_section *sec, uint8_t **ptr);
void olib_cache_section_contents(olib_section *sec, void *contents);
// Inflates concatenated zlib streams from in into exactly out_size bytes,
// giving zlib at most max_step bytes per call (0: as much as its 32-bit
// counts allow), so that any size is handled whole.
bool _olib_inflate_contents(const uint8_t *in, uint64_t in_size, uint8_t *out, uint64_t out_size,
                            uint64_t max_step);

// What the core needs to know of ELF objects and sections, answered by the
// ELF format. They are weak here so that the core links (and treats every
// object as non-ELF) without the ELF layer; callers test them for null.
//   class size of an ELF object: 32 or 64;
//   the address of a section's ELF header flags (null when it has none);
//   the group name of a section that is a member of a named group and not a
//   group section itself (null otherwise);
//   the sign-extend-addresses bit of the object's ELF back end.
int _olib_elf_class_size(const olib *obj) __attribute__((weak));
uint64_t *_olib_elf_section_header_flags(olib_section *sec) __attribute__((weak));
const char *_olib_elf_section_group_name(const olib_section *sec) __attribute__((weak));
int _olib_elf_sign_extend_vma(const olib *obj) __attribute__((weak));
// The contents buffer of an ELF output section that is being compressed
// (*compressing set), or null with *compressing clear when it is written in
// place.
uint8_t *_olib_elf_section_compress_buffer(olib_section *osec, bool *compressing);

// ---------------------------------------------------------------------------
// Core-file queries.

const char *olib_core_file_failing_command(olib *obj);
int olib_core_file_failing_signal(olib *obj);
int olib_core_file_pid(olib *obj);
bool core_file_matches_executable_p(olib *core_obj, olib *exec_obj);
bool generic_core_file_matches_executable_p(olib *core_obj, olib *exec_obj);

#include "olib/archures.h"
#include "olib/targets.h"
