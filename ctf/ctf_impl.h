// Internals shared by the CTF library's files: the on-disk records, the
// container record `ctf_file` with its dynamic (writable) state, the hash
// tables, string atoms, lists and archive handles.
//
// Data read from a file is never trusted: every record reached through an
// offset or a count has been checked against the section that holds it when
// the container was opened, and every walk that follows type references
// carries a bound, so hostile data ends in an error code instead of a crash
// or a loop.
#pragma once

#include "ctf/ctf.h"
#include "support/htab.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

// Deepest chain of type references any walk follows (typedef and qualifier
// chains, nested arrays, slices, pointer declarators, copied types). Real C
// types never come near it; cyclic or hostile data stops there.
constexpr int CTF_MAX_TYPE_DEPTH = 1024;
// Deepest nesting of the walks through members (alignment, visiting) and of
// the copier: each level takes several frames, the copier's more than a
// kilobyte of stack under the sanitizers, so that the general bound above
// would overflow a 1 MiB stack.  Real C types nest far less deep.
constexpr int CTF_MAX_WALK_DEPTH = 256;
// Most steps one walk over members takes (alignment, visiting). Members of
// unions of unions can branch at every level, so a depth bound alone still
// leaves room for exponential work on hostile data.
constexpr long CTF_MAX_WALK_STEPS = 1L << 18;

// Doubly linked lists: the head holds (last, first), each element starts
// with (previous, next).
struct ctf_list {
  void *l_prev;
  void *l_next;
};
inline void *ctf_list_next(const void *elem) { return static_cast<const ctf_list *>(elem)->l_next; }
void ctf_list_append(ctf_list *lp, void *newp);
void ctf_list_prepend(ctf_list *lp, void *newp);
void ctf_list_delete(ctf_list *lp, void *existing);
int ctf_list_empty_p(const ctf_list *lp);

// On-disk records.
struct ctf_preamble {
  uint16_t ctp_magic;
  uint8_t ctp_version;
  uint8_t ctp_flags;
};

struct ctf_header_t {
  ctf_preamble cth_preamble;
  uint32_t cth_parent_label;
  uint32_t cth_parent_name;
  uint32_t cth_cuname;
  uint32_t cth_lbloff;
  uint32_t cth_objtoff;
  uint32_t cth_funcoff;
  uint32_t cth_objtidxoff;
  uint32_t cth_funcidxoff;
  uint32_t cth_varoff;
  uint32_t cth_typeoff;
  uint32_t cth_stroff;
  uint32_t cth_strlen;
};
static_assert(sizeof(ctf_header_t) == 52);

struct ctf_header_v2 {
  ctf_preamble cth_preamble;
  uint32_t cth_parent_label;
  uint32_t cth_parent_name;
  uint32_t cth_lbloff;
  uint32_t cth_objtoff;
  uint32_t cth_funcoff;
  uint32_t cth_varoff;
  uint32_t cth_typeoff;
  uint32_t cth_stroff;
  uint32_t cth_strlen;
};
static_assert(sizeof(ctf_header_v2) == 40);

// Version 2 to 4 type record; the small form stops after ctt_size.
struct ctf_type_record {
  uint32_t ctt_name;
  uint32_t ctt_info;
  uint32_t ctt_size;  // size, or referenced type; 0xffffffff selects the large form
  uint32_t ctt_lsizehi;
  uint32_t ctt_lsizelo;
};
constexpr uint32_t CTF_LSIZE_SENT = 0xffffffff;
constexpr uint32_t CTF_MAX_SIZE = 0xfffffffe;
constexpr size_t CTF_SMALL_TYPE_LEN = 12;
constexpr size_t CTF_LARGE_TYPE_LEN = 20;

struct ctf_type_record_v1 {
  uint32_t ctt_name;
  uint16_t ctt_info;
  uint16_t ctt_size;
  uint32_t ctt_lsizehi;
  uint32_t ctt_lsizelo;
};
constexpr uint16_t CTF_LSIZE_SENT_V1 = 0xffff;

struct ctf_array_t {
  uint32_t cta_contents;
  uint32_t cta_index;
  uint32_t cta_nelems;
};
struct ctf_array_v1 {
  uint16_t cta_contents;
  uint16_t cta_index;
  uint32_t cta_nelems;
};
struct ctf_member_record {
  uint32_t ctm_name;
  uint32_t ctm_offset;
  uint32_t ctm_type;
};
struct ctf_large_member_record {
  uint32_t ctlm_name;
  uint32_t ctlm_offsethi;
  uint32_t ctlm_type;
  uint32_t ctlm_offsetlo;
};
struct ctf_member_record_v1 {
  uint32_t ctm_name;
  uint16_t ctm_type;
  uint16_t ctm_offset;
};
struct ctf_large_member_record_v1 {
  uint32_t ctlm_name;
  uint16_t ctlm_type;
  uint16_t ctlm_pad;
  uint32_t ctlm_offsethi;
  uint32_t ctlm_offsetlo;
};
struct ctf_enum_record {
  uint32_t cte_name;
  int32_t cte_value;
};
struct ctf_slice_t {
  uint32_t cts_type;
  uint16_t cts_offset;
  uint16_t cts_bits;
};
struct ctf_variable_record {
  uint32_t ctv_name;
  uint32_t ctv_type;
};
struct ctf_label_record {
  uint32_t ctl_label;
  uint32_t ctl_type;
};

constexpr uint32_t CTF_LSTRUCT_THRESH = 0x20000000;
constexpr uint32_t CTF_LSTRUCT_THRESH_V1 = 0x2000;
constexpr uint32_t CTF_MAX_VLEN = 0xffffff;
constexpr uint32_t CTF_MAX_PTYPE = 0x7fffffff;
constexpr uint32_t CTF_MAX_PTYPE_V1 = 0x7fff;
constexpr uint32_t CTF_MAX_TYPE = 0x7ffffffe;

inline uint32_t ctf_type_info(uint32_t kind, uint32_t root, uint32_t vlen) {
  return (kind << 26) | ((root ? 1u : 0u) << 25) | (vlen & CTF_MAX_VLEN);
}
inline uint64_t ctf_lmem_offset(const ctf_large_member_record *m) {
  return (static_cast<uint64_t>(m->ctlm_offsethi) << 32) | m->ctlm_offsetlo;
}
inline uint32_t ctf_int_encoding(uint32_t data) { return data >> 24; }
inline uint32_t ctf_int_offset(uint32_t data) { return (data >> 16) & 0xff; }
inline uint32_t ctf_int_bits(uint32_t data) { return data & 0xffff; }

// Per-version accessors of type records.
struct ctf_fileops_row {
  uint32_t (*ctfo_get_kind)(uint32_t info);
  uint32_t (*ctfo_get_root)(uint32_t info);
  uint32_t (*ctfo_get_vlen)(uint32_t info);
  ssize_t (*ctfo_get_ctt_size)(const ctf_file *fp, const void *tp, ssize_t *sizep, ssize_t *incrementp);
  ssize_t (*ctfo_get_vbytes)(uint32_t kind, ssize_t size, size_t vlen);
};
extern const ctf_fileops_row ctf_fileops[5];

// Data models.
struct ctf_dmodel_row {
  const char *ctd_name;
  int ctd_code;
  size_t ctd_pointer, ctd_char, ctd_short, ctd_int, ctd_long;
};
extern const ctf_dmodel_row _dazuva_models[];

// Hash tables.
typedef void (*ctf_hash_free_fun)(void *);
typedef hashval_t (*ctf_hash_fun)(const void *);
typedef int (*ctf_hash_eq_fun)(const void *, const void *);
typedef void (*ctf_hash_iter_f)(void *key, void *value, void *arg);
typedef int (*ctf_hash_iter_remove_f)(void *key, void *value, void *arg);

struct ctf_helem {
  void *key;
  void *value;
  ctf_hash_free_fun key_free;
  ctf_hash_free_fun value_free;
};
struct ctf_dynhash {
  htab *ctf_htab;
  ctf_hash_free_fun key_free;
  ctf_hash_free_fun value_free;
};
struct ctf_hash {
  htab *ctf_htab;
};

hashval_t ctf_hash_string(const void *ptr);
int ctf_hash_eq_string(const void *a, const void *b);
hashval_t ctf_hash_integer(const void *ptr);
int ctf_hash_eq_integer(const void *a, const void *b);
hashval_t ctf_hash_type_mapping_key(const void *ptr);
int ctf_hash_eq_type_mapping_key(const void *a, const void *b);

ctf_dynhash *ctf_dynhash_create(ctf_hash_fun hash, ctf_hash_eq_fun eq, ctf_hash_free_fun key_free,
                                ctf_hash_free_fun value_free);
int ctf_dynhash_insert(ctf_dynhash *hp, void *key, void *value);
void ctf_dynhash_remove(ctf_dynhash *hp, const void *key);
void *ctf_dynhash_lookup(ctf_dynhash *hp, const void *key);
void ctf_dynhash_empty(ctf_dynhash *hp);
void ctf_dynhash_iter(ctf_dynhash *hp, ctf_hash_iter_f fun, void *arg);
void ctf_dynhash_iter_remove(ctf_dynhash *hp, ctf_hash_iter_remove_f fun, void *arg);
void ctf_dynhash_destroy(ctf_dynhash *hp);

ctf_hash *ctf_hash_create(unsigned long nelems, ctf_hash_fun hash, ctf_hash_eq_fun eq);
uint32_t ctf_hash_size(const ctf_hash *hp);
int ctf_hash_insert_type(ctf_hash *hp, ctf_file *fp, uint32_t type, uint32_t name);
int ctf_hash_define_type(ctf_hash *hp, ctf_file *fp, uint32_t type, uint32_t name);
ctf_id_t ctf_hash_lookup_type(ctf_hash *hp, ctf_file *fp, const char *key);
void ctf_hash_destroy(ctf_hash *hp);

// Name tables: a read-only table for opened data, a writable one for
// containers being built.
struct ctf_names {
  ctf_hash *ctn_readonly;
  ctf_dynhash *ctn_writable;
};
struct ctf_lookup {
  const char *ctl_prefix;
  size_t ctl_len;
  ctf_names *ctl_hash;
};
struct ctf_strs {
  const char *cts_strs;
  size_t cts_len;
};
struct ctf_strs_writable {
  char *cts_strs;
  size_t cts_len;
};

// String atoms of writable containers.
struct ctf_str_atom_ref {
  ctf_list caf_list;
  uint32_t *caf_ref;
};
struct ctf_str_atom {
  const char *csa_str;
  ctf_list csa_refs;
  uint32_t csa_offset;
  uint32_t csa_external_offset;
  unsigned long long csa_snapshot_id;
};

// Dynamic definitions of writable containers.
struct ctf_dmd {
  ctf_list dmd_list;
  char *dmd_name;
  ctf_id_t dmd_type;
  unsigned long dmd_offset;
  int dmd_value;
};
struct ctf_dtd {
  ctf_list dtd_list;
  ctf_id_t dtd_type;
  // A number no other definition of this process has had: a type mapping
  // from this type holds it, so that a type that gets the ID of one rolled
  // back is not taken for the type that had it.
  uint64_t dtd_serial;
  ctf_type_record dtd_data;
  ctf_list dtd_members;          // struct, union, enum
  ctf_array_desc dtd_arr;        // array
  ctf_encoding_info dtd_enc;     // integer, float
  ctf_id_t *dtd_argv;            // function
  ctf_slice_t dtd_slice;         // slice
};
struct ctf_dvd {
  ctf_list dvd_list;
  char *dvd_name;
  ctf_id_t dvd_type;
  unsigned long dvd_snapshots;
};

enum : uint32_t { LCTF_CHILD = 1, LCTF_RDWR = 2, LCTF_DIRTY = 4 };

struct ctf_file {
  // A number no other container of this process has had: type mappings name
  // their source containers by it, as a closed container's memory can be
  // handed to the next one opened.
  uint64_t ctf_serial;
  const ctf_fileops_row *ctf_fileops;
  ctf_header_t *ctf_header;
  unsigned char ctf_openflags;
  ctf_sect ctf_data;
  ctf_sect ctf_symtab;
  ctf_sect ctf_strtab;
  ctf_dynhash *ctf_prov_strtab;
  ctf_dynhash *ctf_syn_ext_strtab;
  void *ctf_data_mmapped;
  size_t ctf_data_mmapped_len;
  ctf_names ctf_structs;
  ctf_names ctf_unions;
  ctf_names ctf_enums;
  ctf_names ctf_names_other;
  ctf_lookup ctf_lookups[5];
  ctf_strs ctf_str[2];
  ctf_dynhash *ctf_str_atoms;
  uint64_t ctf_str_num_refs;
  uint32_t ctf_str_prov_offset;
  const unsigned char *ctf_base;
  unsigned char *ctf_dynbase;
  const unsigned char *ctf_buf;
  size_t ctf_size;
  uint32_t *ctf_sxlate;
  unsigned long ctf_nsyms;
  uint32_t *ctf_txlate;
  uint32_t *ctf_ptrtab;
  size_t ctf_ptrtab_len;
  const ctf_variable_record *ctf_vars;
  unsigned long ctf_nvars;
  unsigned long ctf_typemax;
  const ctf_dmodel_row *ctf_dmodel;
  const char *ctf_cuname;
  char *ctf_dyncuname;
  ctf_file *ctf_parent;
  // Set when this container holds no reference on its parent: a per-unit
  // link output, owned by its parent, would otherwise keep it alive forever.
  bool ctf_parent_unreffed;
  const char *ctf_parlabel;
  const char *ctf_parname;
  char *ctf_dynparname;
  uint32_t ctf_parmax;
  uint32_t ctf_refcnt;
  uint32_t ctf_flags;
  int ctf_errno;
  int ctf_version;
  ctf_dynhash *ctf_dthash;
  ctf_list ctf_dtdefs;
  ctf_dynhash *ctf_dvhash;
  ctf_list ctf_dvdefs;
  unsigned long ctf_dtoldid;
  unsigned long ctf_snapshots;
  unsigned long ctf_snapshot_lu;
  ctf_archive_handle *ctf_archive;
  ctf_dynhash *ctf_link_inputs;
  ctf_dynhash *ctf_link_outputs;
  ctf_dynhash *ctf_link_type_mapping;
  ctf_dynhash *ctf_link_cu_mapping;
  ctf_link_memb_name_changer_f *ctf_link_memb_name_changer;
  void *ctf_link_memb_name_changer_arg;
  ctf_dynhash *ctf_add_processing;
  char *ctf_tmp_typeslice;
  size_t ctf_tmp_typeslicelen;
  void *ctf_specific;
};

struct ctf_archive_handle {
  uint32_t ctfi_is_archive;
  ctf_file *ctfi_file;
  const unsigned char *ctfi_archive;
  size_t ctfi_archive_size;
  unsigned char *ctfi_archive_owned;  // archive bytes read from a file
  ctf_sect ctfi_symsect;
  ctf_sect ctfi_strsect;
  uint32_t ctfi_free_symsect;
  void *ctfi_data;
  olib *ctfi_olib;
  void (*ctfi_olib_close)(ctf_archive_handle *);
};

// Type ID helpers.
inline bool lctf_child(const ctf_file *fp) { return (fp->ctf_flags & LCTF_CHILD) != 0; }
inline uint32_t lctf_type_to_index(const ctf_file *fp, ctf_id_t id) {
  return static_cast<uint32_t>(id & fp->ctf_parmax);
}
inline ctf_id_t lctf_index_to_type(const ctf_file *fp, unsigned long idx, bool child) {
  return child ? (idx | (static_cast<ctf_id_t>(fp->ctf_parmax) + 1)) : idx;
}
inline bool lctf_type_ischild(const ctf_file *fp, ctf_id_t id) { return id > fp->ctf_parmax; }
inline uint32_t lctf_info_kind(const ctf_file *fp, uint32_t info) {
  return fp->ctf_fileops->ctfo_get_kind(info);
}
inline uint32_t lctf_info_isroot(const ctf_file *fp, uint32_t info) {
  return fp->ctf_fileops->ctfo_get_root(info);
}
inline uint32_t lctf_info_vlen(const ctf_file *fp, uint32_t info) {
  return fp->ctf_fileops->ctfo_get_vlen(info);
}
inline bool lctf_rdwr(const ctf_file *fp) { return (fp->ctf_flags & LCTF_RDWR) != 0; }
// Size of a record and the length of the record itself (12 or 20 bytes).
ssize_t ctf_get_ctt_size(const ctf_file *fp, const ctf_type_record *tp, ssize_t *sizep, ssize_t *incrementp);
// Variable-length data following a (version 2 to 4) record.
inline const unsigned char *ctf_vlen_data(const ctf_file *fp, const ctf_type_record *tp) {
  ssize_t increment = 0;
  ctf_get_ctt_size(fp, tp, nullptr, &increment);
  return reinterpret_cast<const unsigned char *>(tp) + increment;
}

// Errors, debugging, utilities.
int ctf_set_errno(ctf_file *fp, int err);
ctf_file *ctf_set_open_errno(int *errp, int err);
void *ctf_set_open_errno_null(int *errp, int err);
const char *ctf_strerror(int err);
void dazuva_init_debug(void);
void ctf_dprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
ssize_t ctf_pread(int fd, void *buf, ssize_t count, off_t offset);
void *ctf_mmap(size_t length, size_t offset, int fd);
void ctf_munmap(void *buf, size_t length);
struct elf64_sym_rec {
  uint32_t st_name;
  unsigned char st_info;
  unsigned char st_other;
  uint16_t st_shndx;
  uint64_t st_value;
  uint64_t st_size;
};
struct elf32_sym_rec {
  uint32_t st_name;
  uint32_t st_value;
  uint32_t st_size;
  unsigned char st_info;
  unsigned char st_other;
  uint16_t st_shndx;
};
elf64_sym_rec *ctf_sym_to_elf64(const elf32_sym_rec *src, elf64_sym_rec *dst);
char *ctf_str_append(char *s, const char *append);
char *ctf_str_append_noerr(char *s, const char *append);
void *ctf_realloc(ctf_file *fp, void *ptr, size_t size);
// The next of the numbers that tell containers and definitions apart.
uint64_t ctf_next_serial();

// Opening.
ctf_file *ctf_bufopen_internal(const ctf_sect *ctfsect, const ctf_sect *symsect, const ctf_sect *strsect,
                               ctf_dynhash *syn_strtab, int writable, int *errp);
ctf_file *ctf_simple_open_internal(const char *ctfdata, size_t ctfsize, const char *symdata, size_t symsize,
                                   size_t symentsize, const char *strdata, size_t strsize,
                                   ctf_dynhash *syn_strtab, int writable, int *errp);
void ctf_set_ctl_hashes(ctf_file *fp);
void ctf_set_base(ctf_file *fp, const ctf_header_t *hp, const unsigned char *base);

// Strings.
int ctf_str_create_atoms(ctf_file *fp);
void ctf_str_free_atoms(ctf_file *fp);
uint32_t ctf_str_add(ctf_file *fp, const char *str);
uint32_t ctf_str_add_ref(ctf_file *fp, const char *str, uint32_t *ref);
int ctf_str_add_external(ctf_file *fp, const char *str, uint32_t offset);
void ctf_str_remove_ref(ctf_file *fp, const char *str, uint32_t *ref);
void ctf_str_rollback(ctf_file *fp, ctf_snapshot_mark id);
// The atom's own copy of a string in use, or null when it has no atom.
const char *ctf_str_atom_string(ctf_file *fp, const char *str);
void ctf_str_purge_refs(ctf_file *fp);
ctf_strs_writable ctf_str_write_strtab(ctf_file *fp);
const char *ctf_strraw_explicit(ctf_file *fp, uint32_t name, const ctf_strs *strtab);
const char *ctf_strraw(ctf_file *fp, uint32_t name);
const char *ctf_strptr(ctf_file *fp, uint32_t name);

// Writable containers.
ctf_id_t ctf_add_generic(ctf_file *fp, uint32_t flag, const char *name, int kind, ctf_dtd **rp);
int ctf_dtd_insert(ctf_file *fp, ctf_dtd *dtd, int flag, int kind);
void ctf_dtd_delete(ctf_file *fp, ctf_dtd *dtd);
void ctf_dtd_free(ctf_dtd *dtd);
ctf_dtd *ctf_dtd_lookup(const ctf_file *fp, ctf_id_t type);
ctf_dtd *ctf_dynamic_type(const ctf_file *fp, ctf_id_t id);
int ctf_dvd_insert(ctf_file *fp, ctf_dvd *dvd);
void ctf_dvd_delete(ctf_file *fp, ctf_dvd *dvd);
ctf_dvd *ctf_dvd_lookup(const ctf_file *fp, const char *name);
int ctf_grow_ptrtab(ctf_file *fp);
ctf_names *ctf_name_table(ctf_file *fp, int kind);
ctf_id_t ctf_add_reftype(ctf_file *fp, uint32_t flag, ctf_id_t ref, uint32_t kind);

// Queries used inside the library.
const ctf_type_record *ctf_lookup_by_id(ctf_file **fpp, ctf_id_t type);
ctf_id_t ctf_lookup_by_rawname(ctf_file *fp, int kind, const char *name);
ctf_id_t ctf_lookup_by_rawhash(ctf_file *fp, ctf_names *np, const char *name);

// One member of a struct or union, or one enumerator, as the walks below
// hand them out, for read-only and writable containers alike.
struct ctf_member_view {
  const char *name;  // null only for unnamed members of writable containers
  ctf_id_t type;
  uint64_t offset;
  int value;
};
// Calls fn for each member (struct, union) or enumerator (enum) of the type
// `type` whose record tp is held in fp; stops at the first non-zero result.
int ctf_members_walk(ctf_file *fp, ctf_id_t type, const ctf_type_record *tp,
                     int (*fn)(const ctf_member_view *m, void *arg), void *arg);
// Type queries bounded by a depth, for walks that recurse through types.
long ctf_type_size_depth(ctf_file *fp, ctf_id_t type, int depth);
int ctf_type_kind_depth(ctf_file *fp, ctf_id_t type, int depth);

// Copying and linking.
void ctf_add_type_mapping(ctf_file *src_fp, ctf_id_t src_type, ctf_file *dst_fp, ctf_id_t dst_type);
ctf_id_t ctf_type_mapping(ctf_file *src_fp, ctf_id_t src_type, ctf_file **dst_fp);
// Drops the mappings of fp that lead to types above the index typemax.
void ctf_forget_type_mappings_past(ctf_file *fp, unsigned long typemax);
struct ctf_link_type_mapping_key {
  uint64_t cltm_file;  // the source container's serial number
  ctf_id_t cltm_idx;
  uint64_t cltm_dtd;   // the serial number of the source type's definition, 0 for a packed type
};

// Archives.
ctf_archive_handle *ctf_new_archive_internal(int is_archive, const unsigned char *arc, size_t arc_size,
                                             ctf_file *fp, const ctf_sect *symsect, const ctf_sect *strsect,
                                             int *errp);
unsigned char *ctf_arc_open_internal(const char *filename, size_t *sizep, int *errp);
void ctf_arc_close_thunk(void *arc);
void ctf_file_close_thunk(void *file);

// Reading u32 and u64 little-endian values of archive data.
uint64_t ctf_read_le64(const unsigned char *p);
void ctf_write_le64(unsigned char *p, uint64_t v);
