// The CTF library's public interface: opening, querying, building, writing,
// archiving and linking Compact C Type Format data.
//
// Conventions every operation follows: int results are 0 on success and -1
// on failure; type-ID results are the ID or CTF_ERR (-1). The failure code
// is recorded in the container the call was made on and read back with
// ctf_errno; operations that open or create a container return null and
// store the code through an out-argument instead. Codes below 1000 are
// system errno values, 1000 to 1051 the library's own (ctf_errmsg).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Declares opaque handles, plain descriptor structs and free functions through which callers read,
// build, copy, archive and link type data. The file and object openers yield an archive handle,
// from which ctf_arc_open_by_name gets a ctf_file; ctf_bufopen, ctf_simple_open and ctf_create
// yield a ctf_file directly. Types are named by IDs that mean something only with their container,
// so a query takes both. Building runs bottom up for references, since the referenced type's ID
// must exist first, but structs, unions and enums are made first and filled afterwards, which lets
// members point back at them.
struct olib;
struct ctf_file;
struct ctf_archive_handle;

// An ID must travel with its container: the type copier turns each reference into a destination ID
// before storing it there. It treats 0 as no type at all, which is distinct from the error value
// below.
typedef unsigned long ctf_id_t;
// The ID type is unsigned, so a failed call is found by comparing with CTF_ERR, never by testing
// for less than zero. With a 64-bit long the value is 0xffffffffffffffff; held in a uint32_t it
// becomes 0xffffffff and no longer compares equal.
#define CTF_ERR (static_cast<ctf_id_t>(-1))

// A section handed to the open functions.
struct ctf_sect {
  const char *cts_name;
  const void *cts_data;
  size_t cts_size;
  // For an ELF symbol table this is the size of one symbol, 16 bytes in ELF32 and 24 in ELF64, so
  // 240 bytes of 64-bit symbols hold 10 entries.
  size_t cts_entsize;
};

// Type kinds.
enum : unsigned {
  // Kind queries return int with -1 for failure, while these constants are unsigned. Test the
  // result for a negative value before comparing it or casting it to unsigned.
  CTF_KIND_UNKNOWN = 0,
  CTF_KIND_INTEGER = 1,
  CTF_KIND_FLOAT = 2,
  CTF_KIND_POINTER = 3,
  CTF_KIND_ARRAY = 4,
  CTF_KIND_FUNCTION = 5,
  CTF_KIND_STRUCT = 6,
  CTF_KIND_UNION = 7,
  CTF_KIND_ENUM = 8,
  // A forward also records which kind it stands for, in its record's size field. The copier looks
  // up the name under that kind, so a forward to a struct maps to a full struct of that name if
  // the destination has one.
  CTF_KIND_FORWARD = 9,
  CTF_KIND_TYPEDEF = 10,
  CTF_KIND_VOLATILE = 11,
  CTF_KIND_CONST = 12,
  CTF_KIND_RESTRICT = 13,
  // A slice wraps another type with an encoding of its own. Code that must tell the wrapper from
  // what it wraps needs the type's own kind, not the one ctf_type_kind_unsliced gives.
  CTF_KIND_SLICE = 14,
  // Equal to the last kind, not one past it, so it must move when a kind is added.
  CTF_KIND_MAX = 14,
};

// Read in the opposite byte order, the same two bytes give 0xf2df.
constexpr uint16_t CTF_MAGIC = 0xdff2;
constexpr uint8_t CTF_VERSION = 4;
constexpr uint8_t CTF_COMPRESSED_FLAG = 1;
constexpr uint64_t CTF_ARCHIVE_MAGIC = 0x8b47f2a4d7623eebULL;
// Under ILP32 int, long and pointers take 4 bytes; under LP64 int stays at 4 while long and
// pointers take 8.
constexpr int CTF_MODEL_ILP32 = 1;
constexpr int CTF_MODEL_LP64 = 2;
constexpr uint32_t CTF_FUNC_VARIADIC = 1;
#define _CTF_SECTION ".ctf"

enum ctf_error_code {
  // Shares its value with CTF_E_FORMAT: the base is itself a valid code. The codes run without
  // gaps, so CTF_E_CONFLICT, 1041, is at offset 41.
  CTF_E_BASE = 1000,
  CTF_E_FORMAT = 1000,
  CTF_E_OLIB = 1001,
  CTF_E_VERSION = 1002,
  CTF_E_OLIB_AMBIGUOUS = 1003,
  CTF_E_SYMTAB_ENTSIZE = 1004,
  CTF_E_SYMTAB_DATA = 1005,
  CTF_E_STRTAB_DATA = 1006,
  // The copier also reports this for a kind it does not know and for a chain of references that
  // loops without passing through a struct or union.
  CTF_E_CORRUPT = 1007,
  CTF_E_NO_CTF_DATA = 1008,
  CTF_E_NO_CTF_BUFFER = 1009,
  CTF_E_NO_SYMTAB = 1010,
  CTF_E_NO_PARENT = 1011,
  CTF_E_DATA_MODEL = 1012,
  CTF_E_LINK_ADDED_LATE = 1013,
  CTF_E_ZALLOC = 1014,
  CTF_E_DECOMPRESS = 1015,
  CTF_E_NO_EXT_STRTAB = 1016,
  CTF_E_BAD_NAME_OFFSET = 1017,
  CTF_E_BAD_ID = 1018,
  CTF_E_NOT_SOU = 1019,
  CTF_E_NOT_ENUM = 1020,
  CTF_E_NOT_SUE = 1021,
  CTF_E_NOT_INT_FP = 1022,
  CTF_E_NOT_ARRAY = 1023,
  CTF_E_NOT_REF = 1024,
  CTF_E_NAME_BUFFER = 1025,
  CTF_E_NO_TYPE_NAME = 1026,
  CTF_E_SYNTAX = 1027,
  CTF_E_NOT_FUNC = 1028,
  CTF_E_NO_FUNC_DATA = 1029,
  CTF_E_NOT_DATA = 1030,
  CTF_E_NO_TYPE_DATA = 1031,
  CTF_E_NO_LABEL = 1032,
  CTF_E_NO_LABEL_DATA = 1033,
  CTF_E_NOT_SUPPORTED = 1034,
  CTF_E_BAD_ENUM_NAME = 1035,
  CTF_E_BAD_MEMBER_NAME = 1036,
  CTF_E_READ_ONLY = 1037,
  CTF_E_MEMBER_LIMIT = 1038,
  CTF_E_TYPE_LIMIT = 1039,
  CTF_E_DUPLICATE = 1040,
  // Set by the copier when a same-named destination type differs, for instance in kind, encoding,
  // size or member offsets. It remembers the failure for the rest of that call, so reaching the
  // type by another path fails at once.
  CTF_E_CONFLICT = 1041,
  CTF_E_ROLLBACK = 1042,
  CTF_E_COMPRESS = 1043,
  CTF_E_ARCHIVE_CREATE = 1044,
  CTF_E_ARCHIVE_NAME = 1045,
  CTF_E_SLICE_OVERFLOW = 1046,
  CTF_E_DUMP_SECTION = 1047,
  CTF_E_DUMP_CHANGED = 1048,
  CTF_E_NOT_YET = 1049,
  CTF_E_INTERNAL = 1050,
  // The one failure of a member's type that does not fail the copy of the struct or union around
  // it; that member is then left with CTF_ERR as its type.
  CTF_E_NOT_REPRESENTABLE = 1051,
  // Must stay equal to the highest code when codes are added.
  CTF_E_LAST = 1051,
};

struct ctf_encoding_info {
  // The copier takes two encodings as equal only if all three fields match: an int of 32 bits and
  // a same-named one of 64 bits are in conflict.
  uint32_t cte_format;
  uint32_t cte_offset;
  uint32_t cte_bits;
};

struct ctf_array_desc {
  // Contents and index are both type IDs of the container the array belongs to. Moving an array to
  // another container means translating both; only the element count carries over unchanged.
  ctf_id_t ctr_contents;
  ctf_id_t ctr_index;
  uint32_t ctr_nelems;
};

struct ctf_function_desc {
  ctf_id_t ctc_return;
  uint32_t ctc_argc;
  uint32_t ctc_flags;
};

struct ctf_member_desc {
  ctf_id_t ctm_type;
  // The same offset that ctf_member_iter hands its callback, so the copier compares the two
  // directly to find a member that has moved.
  uint64_t ctm_offset;
};

struct ctf_snapshot_mark {
  unsigned long dtd_id;
  unsigned long snapshot_id;
};

enum ctf_link_share_mode { CTF_SHARE_UNCONFLICTED = 0, CTF_SHARE_DUPLICATED = 1 };

// One output symbol as the linker hands it to the CTF link.
struct ctf_link_sym {
  const char *st_name;
  uint32_t st_shndx;
  int st_type;
  uint32_t st_value;
};
typedef int ctf_type_f(ctf_id_t type, void *arg);
typedef int ctf_type_all_f(ctf_id_t type, int flag, void *arg);
typedef int ctf_variable_f(const char *name, ctf_id_t type, void *arg);
// The name may be null or empty for an unnamed member, so callbacks check it before use. Return 0
// to go on; the copier returns nonzero on a mismatch and relies on the iterator's result being
// nonzero in turn.
typedef int ctf_member_f(const char *name, ctf_id_t membtype, unsigned long offset, void *arg);
typedef int ctf_enum_f(const char *name, int val, void *arg);
typedef int ctf_visit_f(const char *name, ctf_id_t type, unsigned long offset, int depth, void *arg);
typedef int ctf_archive_member_f(ctf_file *fp, const char *name, void *arg);
typedef int ctf_archive_raw_member_f(const char *name, const void *content, size_t len, void *arg);
typedef const char *ctf_strtab_callback(uint32_t *offset, void *arg);
typedef ctf_link_sym *ctf_symbol_callback(ctf_link_sym *dest, void *arg);
typedef char *ctf_link_memb_name_changer_f(ctf_file *fp, const char *name, void *arg);

// Errors, debugging and utilities.
const char *ctf_errmsg(int code);
// The code stays with the container that failed. When work spans two containers, as in copying, a
// failure on the source has to be carried over to the destination, or the caller would read the
// wrong one.
int ctf_errno(ctf_file *fp);
void ctf_setdebug(int debug);
int ctf_getdebug(void);
int ctf_version(int version);

// Opening and containers.
ctf_file *ctf_bufopen(const ctf_sect *ctfsect, const ctf_sect *symsect, const ctf_sect *strsect, int *errp);
ctf_file *ctf_simple_open(const char *ctfdata, size_t ctfsize, const char *symdata, size_t symsize,
                          size_t symentsize, const char *strdata, size_t strsize, int *errp);
void ctf_file_close(ctf_file *fp);
int ctf_import(ctf_file *fp, ctf_file *parent);
int ctf_setmodel(ctf_file *fp, int model);
int ctf_getmodel(ctf_file *fp);
const char *ctf_parent_name(ctf_file *fp);
int ctf_parent_name_set(ctf_file *fp, const char *name);
const char *ctf_cuname(ctf_file *fp);
int ctf_cuname_set(ctf_file *fp, const char *name);
ctf_file *ctf_parent_file(ctf_file *fp);
ctf_archive_handle *ctf_get_arc(const ctf_file *fp);
ctf_sect ctf_getdatasect(const ctf_file *fp);
void ctf_setspecific(ctf_file *fp, void *data);
void *ctf_getspecific(ctf_file *fp);

// Writable containers.
ctf_file *ctf_create(int *errp);
// The flag says whether the type is a root type, one visible by name. The copier passes on the
// source's flag and looks for a same-named destination type only when it is set.
ctf_id_t ctf_add_integer(ctf_file *fp, uint32_t flag, const char *name, const ctf_encoding_info *ep);
ctf_id_t ctf_add_float(ctf_file *fp, uint32_t flag, const char *name, const ctf_encoding_info *ep);
// The reference must be an ID that fp can resolve, so a copy of a pointer first copies the type
// pointed to and then passes the resulting ID.
ctf_id_t ctf_add_pointer(ctf_file *fp, uint32_t flag, ctf_id_t ref);
ctf_id_t ctf_add_volatile(ctf_file *fp, uint32_t flag, ctf_id_t ref);
ctf_id_t ctf_add_const(ctf_file *fp, uint32_t flag, ctf_id_t ref);
ctf_id_t ctf_add_restrict(ctf_file *fp, uint32_t flag, ctf_id_t ref);
ctf_id_t ctf_add_typedef(ctf_file *fp, uint32_t flag, const char *name, ctf_id_t ref);
ctf_id_t ctf_add_array(ctf_file *fp, uint32_t flag, const ctf_array_desc *arp);
int ctf_set_array(ctf_file *fp, ctf_id_t type, const ctf_array_desc *arp);
ctf_id_t ctf_add_function(ctf_file *fp, uint32_t flag, const ctf_function_desc *ctc, const ctf_id_t *argv);
ctf_id_t ctf_add_struct(ctf_file *fp, uint32_t flag, const char *name);
ctf_id_t ctf_add_union(ctf_file *fp, uint32_t flag, const char *name);
ctf_id_t ctf_add_struct_sized(ctf_file *fp, uint32_t flag, const char *name, size_t size);
ctf_id_t ctf_add_union_sized(ctf_file *fp, uint32_t flag, const char *name, size_t size);
ctf_id_t ctf_add_enum(ctf_file *fp, uint32_t flag, const char *name);
ctf_id_t ctf_add_enum_encoded(ctf_file *fp, uint32_t flag, const char *name, const ctf_encoding_info *ep);
ctf_id_t ctf_add_forward(ctf_file *fp, uint32_t flag, const char *name, uint32_t kind);
ctf_id_t ctf_add_slice(ctf_file *fp, uint32_t flag, ctf_id_t ref, const ctf_encoding_info *ep);
// The enum must exist first; its ID from ctf_add_enum is what enid takes.
int ctf_add_enumerator(ctf_file *fp, ctf_id_t enid, const char *name, int value);
int ctf_add_member_offset(ctf_file *fp, ctf_id_t souid, const char *name, ctf_id_t type,
                          unsigned long bit_offset);
int ctf_add_member(ctf_file *fp, ctf_id_t souid, const char *name, ctf_id_t type);
int ctf_add_member_encoded(ctf_file *fp, ctf_id_t souid, const char *name, ctf_id_t type,
                           unsigned long bit_offset, const ctf_encoding_info encoding);
int ctf_add_variable(ctf_file *fp, const char *name, ctf_id_t ref);
ctf_snapshot_mark ctf_snapshot(ctf_file *fp);
int ctf_rollback(ctf_file *fp, ctf_snapshot_mark id);
int ctf_discard(ctf_file *fp);
int ctf_update(ctf_file *fp);

// Copying types.
ctf_id_t ctf_add_type(ctf_file *dst, ctf_file *src, ctf_id_t src_type);

// Serialising and writing.
int ctf_serialize(ctf_file *fp);
unsigned char *ctf_write_mem(ctf_file *fp, size_t *size, size_t threshold);
int ctf_compress_write(ctf_file *fp, int fd);
int ctf_write(ctf_file *fp, int fd);
// In zlib, gzFile is a pointer to this struct, so declaring it here spares callers from including
// zlib.h.
struct gzFile_s;
int ctf_gzwrite(ctf_file *fp, gzFile_s *fd);

// Archives.
int ctf_arc_write(const char *file, ctf_file **ctf_files, size_t ctf_file_cnt, const char **names,
                  size_t threshold);
int ctf_arc_write_fd(int fd, ctf_file **ctf_files, size_t ctf_file_cnt, const char **names, size_t threshold);
ctf_archive_handle *ctf_arc_bufopen(const ctf_sect *ctfsect, const ctf_sect *symsect, const ctf_sect *strsect,
                                    int *errp);
ctf_file *ctf_arc_open_by_name(const ctf_archive_handle *arc, const char *name, int *errp);
ctf_file *ctf_arc_open_by_name_sections(const ctf_archive_handle *arc, const ctf_sect *symsect,
                                        const ctf_sect *strsect, const char *name, int *errp);
int ctf_archive_iter(const ctf_archive_handle *arc, ctf_archive_member_f *func, void *data);
int ctf_archive_raw_iter(const ctf_archive_handle *arc, ctf_archive_raw_member_f *func, void *data);
void ctf_arc_close(ctf_archive_handle *arc);
void ctf_close(ctf_archive_handle *arc);

// Opening from object files.
ctf_archive_handle *ctf_olibopen(olib *obj, int *errp);
ctf_archive_handle *ctf_olibopen_ctfsect(olib *obj, const ctf_sect *ctfsect, int *errp);
ctf_archive_handle *ctf_fdopen(int fd, const char *filename, const char *target, int *errp);
ctf_archive_handle *ctf_open(const char *filename, const char *target, int *errp);
ctf_archive_handle *ctf_arc_open(const char *filename, int *errp);

// Linking.
int ctf_link_add_ctf(ctf_file *fp, ctf_archive_handle *ctf, const char *name);
int ctf_link_add_cu_mapping(ctf_file *fp, const char *from, const char *to);
void ctf_link_set_memb_name_changer(ctf_file *fp, ctf_link_memb_name_changer_f *changer, void *arg);
int ctf_link(ctf_file *fp, int share_mode);
int ctf_link_add_strtab(ctf_file *fp, ctf_strtab_callback *add_string, void *arg);
int ctf_link_shuffle_syms(ctf_file *fp, ctf_symbol_callback *add_sym, void *arg);
unsigned char *ctf_link_write(ctf_file *fp, size_t *size, size_t threshold);

// Type queries.
const char *ctf_lookup_symbol_name(ctf_file *fp, unsigned long symidx);
ctf_id_t ctf_lookup_by_symbol(ctf_file *fp, unsigned long symidx);
int ctf_func_info(ctf_file *fp, unsigned long symidx, ctf_function_desc *fip);
int ctf_func_args(ctf_file *fp, unsigned long symidx, uint32_t argc, ctf_id_t *argv);
ctf_id_t ctf_lookup_by_name(ctf_file *fp, const char *name);
ctf_id_t ctf_lookup_variable(ctf_file *fp, const char *name);
int ctf_type_isparent(ctf_file *fp, ctf_id_t id);
int ctf_type_ischild(ctf_file *fp, ctf_id_t id);
ctf_id_t ctf_type_resolve(ctf_file *fp, ctf_id_t type);
ctf_id_t ctf_type_resolve_unsliced(ctf_file *fp, ctf_id_t type);
// Looks through a slice to the kind of the type beneath, so a sliced integer reports
// CTF_KIND_INTEGER where ctf_type_kind tells of the slice.
int ctf_type_kind_unsliced(ctf_file *fp, ctf_id_t type);
int ctf_type_kind(ctf_file *fp, ctf_id_t type);
// Goes one step only, for pointers, typedefs, qualifiers and slices. Following it in a loop needs
// a bound or a cycle check, since damaged data can refer back to itself.
ctf_id_t ctf_type_reference(ctf_file *fp, ctf_id_t type);
ctf_id_t ctf_type_pointer(ctf_file *fp, ctf_id_t type);
int ctf_type_encoding(ctf_file *fp, ctf_id_t type, ctf_encoding_info *ep);
// Signed so that a negative result can report failure; check for that before widening or
// converting the size to unsigned.
long ctf_type_size(ctf_file *fp, ctf_id_t type);
long ctf_type_align(ctf_file *fp, ctf_id_t type);
// Each ID comes with its own container because equal numbers from two containers need not name the
// same type.
int ctf_type_cmp(ctf_file *lfp, ctf_id_t ltype, ctf_file *rfp, ctf_id_t rtype);
int ctf_type_compat(ctf_file *lfp, ctf_id_t ltype, ctf_file *rfp, ctf_id_t rtype);
// Finds a member by name, so unnamed members need ctf_member_iter instead.
int ctf_member_info(ctf_file *fp, ctf_id_t type, const char *name, ctf_member_desc *mip);
int ctf_array_info(ctf_file *fp, ctf_id_t type, ctf_array_desc *arp);
const char *ctf_enum_name(ctf_file *fp, ctf_id_t type, int value);
// The value comes back through valp because any int, -1 included, is a legal enumerator value and
// could not be told from an error.
int ctf_enum_value(ctf_file *fp, ctf_id_t type, const char *name, int *valp);
int ctf_func_type_info(ctf_file *fp, ctf_id_t type, ctf_function_desc *fip);
int ctf_func_type_args(ctf_file *fp, ctf_id_t type, uint32_t argc, ctf_id_t *argv);
int ctf_type_iter(ctf_file *fp, ctf_type_f *func, void *arg);
int ctf_type_iter_all(ctf_file *fp, ctf_type_all_f *func, void *arg);
int ctf_variable_iter(ctf_file *fp, ctf_variable_f *func, void *arg);
int ctf_member_iter(ctf_file *fp, ctf_id_t type, ctf_member_f *func, void *arg);
// To show that two enums match, walk both ways: with A=0 on one side and A=0, B=1 on the other, a
// walk over the first alone finds no difference.
int ctf_enum_iter(ctf_file *fp, ctf_id_t type, ctf_enum_f *func, void *arg);
int ctf_type_visit(ctf_file *fp, ctf_id_t type, ctf_visit_f *func, void *arg);

// Type names.
char *ctf_type_aname(ctf_file *fp, ctf_id_t type);
char *ctf_type_aname_raw(ctf_file *fp, ctf_id_t type);
ssize_t ctf_type_lname(ctf_file *fp, ctf_id_t type, char *buf, size_t len);
char *ctf_type_name(ctf_file *fp, ctf_id_t type, char *buf, size_t len);
