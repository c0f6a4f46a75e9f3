// Small services of the CTF library: error codes and messages, the debug
// switch and its output, the interface version, file reading, lists, ELF
// symbol widening, string appending, and the per-version record accessors
// and data models of the format.
#include "ctf/ctf_impl.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Errors pass through here as plain ints: a code inside the library's own range indexes the
// message table, another goes to strerror, and the setters store a code and hand back -1 or null
// so that a caller can fail in one return statement. Debug output depends on one process-wide
// switch, set from the environment or by a call. Lists are intrusive, with the links inside the
// elements and the header pointing at both ends. Type records are decoded through rows of function
// pointers: three split the info word, one gives the type's size and header length, and the last
// gives the length of the data that follows.
static const char *const _ctf_errlist[] = {
    "File is not in CTF or ELF format",
    "OLIB error",
    "File uses more recent CTF version than dazuva",
    "Ambiguous OLIB target",
    "Symbol table uses invalid entry size",
    "Symbol table data buffer is not valid",
    "String table data buffer is not valid",
    "File data structure corruption detected",
    "File does not contain CTF data",
    "Buffer does not contain CTF data",
    "Symbol table information is not available",
    "Type information is in parent and unavailable",
    "Cannot import types with different data model",
    "File added to link too late",
    "Failed to allocate (de)compression buffer",
    "Failed to decompress CTF data",
    "External string table is not available",
    "String name offset is corrupt",
    "Invalid type identifier",
    "Type is not a struct or union",
    "Type is not an enum",
    "Type is not a struct, union, or enum",
    "Type is not an integer, float, or enum",
    "Type is not an array",
    "Type does not reference another type",
    "Input buffer is too small for type name",
    "No type information available for that name",
    "Syntax error in type name",
    "Symbol table entry or type is not a function",
    "No function information available for symbol",
    "Symbol table entry is not a data object",
    "No type information available for symbol",
    "No label information available for that name",
    "File does not contain any labels",
    "Feature not supported",
    "Invalid enum element name",
    "Invalid member name",
    "CTF container is read-only",
    "Limit on number of dynamic type members reached",
    "Limit on number of dynamic types reached",
    "Duplicate member or variable name",
    "Conflicting type is already defined",
    "Attempt to roll back past a ctf_update",
    "Failed to compress CTF data",
    "Failed to create CTF archive",
    "Name not found in CTF archive",
    "Overflow of type bitness or offset in slice",
    "Unknown section number in dump",
    "Section changed in middle of dump",
    "Feature not yet implemented",
    "Internal error in link",
    "Type not representable in CTF",
};
// Adding an error code without its message, or the reverse, stops the build here. The check covers
// the count but not the order, and messages are found by position.
static_assert(sizeof(_ctf_errlist) / sizeof(_ctf_errlist[0]) == CTF_E_LAST - CTF_E_BASE + 1);

static int _dazuva_debug = 0;
// Set by the environment check and by ctf_setdebug alike, so an explicit choice made first is not
// overwritten by a later dazuva_init_debug.
static bool dazuva_debug_initialised = false;
static int _dazuva_version = CTF_VERSION;

// Both bounds are inclusive: CTF_E_BASE itself selects entry 0 and CTF_E_LAST the final one.
const char *ctf_errmsg(int code) {
  const char *str = nullptr;
  if (code >= CTF_E_BASE && code <= CTF_E_LAST)
    str = _ctf_errlist[code - CTF_E_BASE];
  else
    str = ctf_strerror(code);
  return str ? str : "Unknown error";
}

int ctf_errno(ctf_file *fp) { return fp->ctf_errno; }

int ctf_set_errno(ctf_file *fp, int err) {
  fp->ctf_errno = err;
  return -1;
}

// The caller may pass a null errp if it does not want the reason; the null result still reports
// the failure.
ctf_file *ctf_set_open_errno(int *errp, int err) {
  if (errp) *errp = err;
  return nullptr;
}

void *ctf_set_open_errno_null(int *errp, int err) {
  if (errp) *errp = err;
  return nullptr;
}

const char *ctf_strerror(int err) { return strerror(err); }

void dazuva_init_debug(void) {
  if (dazuva_debug_initialised) return;
  // Only the variable's presence counts, so DAZUVA_DEBUG=0 or an empty value also turns debugging
  // on.
  _dazuva_debug = getenv("DAZUVA_DEBUG") != nullptr;
  dazuva_debug_initialised = true;
}

// The flag is stored before the message is printed, so switching debugging on is reported and
// switching it off is silent.
void ctf_setdebug(int debug) {
  dazuva_debug_initialised = true;
  _dazuva_debug = debug;
  ctf_dprintf("CTF debugging set to %i\n", debug);
}

int ctf_getdebug(void) { return _dazuva_debug; }

void ctf_dprintf(const char *format, ...) {
  if (!_dazuva_debug) return;
  // Flushing stdout first keeps ordinary output ahead of the debug line when both streams go to
  // the same place.
  fflush(stdout);
  fputs("dazuva DEBUG: ", stderr);
  va_list alist;
  va_start(alist, format);
  vfprintf(stderr, format, alist);
  va_end(alist);
}

// Zero asks for the current version. A negative number fails with EINVAL, and a number other than
// CTF_VERSION with ENOTSUP.
int ctf_version(int version) {
  if (version < 0) {
    errno = EINVAL;
    return -1;
  }
  if (version == 0) return _dazuva_version;
  if (version != CTF_VERSION) {
    errno = ENOTSUP;
    return -1;
  }
  ctf_dprintf("ctf_version: client using version %d\n", version);
  _dazuva_version = version;
  return version;
}

// Repeats pread until count bytes have arrived, since one call may deliver fewer. With count 100,
// reads of 60 and 40 return 100, while 60 followed by end of file returns 60, so callers must
// compare the result with count. An error returns -1 even if earlier rounds read something.
ssize_t ctf_pread(int fd, void *buf, ssize_t count, off_t offset) {
  ssize_t acc = 0;
  auto *data = static_cast<char *>(buf);
  while (count > 0) {
    errno = 0;
    ssize_t len = pread(fd, data, static_cast<size_t>(count), offset);
    if (len < 0) {
      // An interrupted call has moved nothing, so the same read is simply tried again.
      if (errno == EINTR) continue;
      return len;
    }
    if (len == 0) break;
    acc += len;
    count -= len;
    offset += len;
    data += len;
  }
  return acc;
}

// The result is a heap copy, not a mapping, and the caller owns it until ctf_munmap. A zero length
// yields null, as does a failed or short read.
void *ctf_mmap(size_t length, size_t offset, int fd) {
  void *data = malloc(length ? length : 1);
  if (!data) return nullptr;
  // A short read leaves part of the image unfilled: refuse it rather than
  // hand out uninitialised bytes.
  if (ctf_pread(fd, data, static_cast<ssize_t>(length), static_cast<off_t>(offset)) !=
      static_cast<ssize_t>(length) || length == 0) {
    free(data);
    return nullptr;
  }
  return data;
}

void ctf_munmap(void *buf, size_t) { free(buf); }

// Elements are cast straight to ctf_list, so their links must come first in the structure. In the
// header l_next is the first element and l_prev the last; both are null when the list is empty.
void ctf_list_append(ctf_list *lp, void *newp) {
  auto *p = static_cast<ctf_list *>(lp->l_prev);
  auto *q = static_cast<ctf_list *>(newp);
  lp->l_prev = q;
  q->l_prev = p;
  q->l_next = nullptr;
  if (p)
    p->l_next = q;
  else
    lp->l_next = q;
}

void ctf_list_prepend(ctf_list *lp, void *newp) {
  auto *p = static_cast<ctf_list *>(newp);
  auto *q = static_cast<ctf_list *>(lp->l_next);
  lp->l_next = p;
  p->l_prev = nullptr;
  p->l_next = q;
  if (q)
    q->l_prev = p;
  else
    lp->l_prev = p;
}

// A null link marks an end of the list, and then the header is updated instead of a neighbour.
// Removing the sole element therefore nulls both header pointers. The element is not freed and
// keeps its old links, so fetch its successor before freeing it.
void ctf_list_delete(ctf_list *lp, void *existing) {
  auto *p = static_cast<ctf_list *>(existing);
  if (p->l_prev)
    static_cast<ctf_list *>(p->l_prev)->l_next = p->l_next;
  else
    lp->l_next = p->l_next;
  if (p->l_next)
    static_cast<ctf_list *>(p->l_next)->l_prev = p->l_prev;
  else
    lp->l_prev = p->l_prev;
}

int ctf_list_empty_p(const ctf_list *lp) { return lp->l_next == nullptr && lp->l_prev == nullptr; }

// Copies field by field because the 32-bit and 64-bit ELF symbols differ in field order as well as
// width.
elf64_sym_rec *ctf_sym_to_elf64(const elf32_sym_rec *src, elf64_sym_rec *dst) {
  dst->st_name = src->st_name;
  dst->st_value = src->st_value;
  dst->st_size = src->st_size;
  dst->st_info = src->st_info;
  dst->st_other = src->st_other;
  dst->st_shndx = src->st_shndx;
  return dst;
}

// Takes over s, which must be null or a malloc'd string: after success only the result may be
// used. On failure it returns null and s remains valid and the caller's to free. Appending "cde"
// to "ab" reallocates to 6 bytes and copies 4, terminator included. The appended text must not lie
// within s, which realloc may move.
char *ctf_str_append(char *s, const char *append) {
  if (!append) return s;
  size_t s_len = s ? strlen(s) : 0;
  size_t append_len = strlen(append);
  char *result = static_cast<char *>(realloc(s, s_len + append_len + 1));
  if (!result) return nullptr;
  memcpy(result + s_len, append, append_len + 1);
  return result;
}

// Here the old string comes back on failure, so the result can be assigned over s, but the
// appended text is then missing without notice.
char *ctf_str_append_noerr(char *s, const char *append) {
  char *result = ctf_str_append(s, append);
  return result ? result : s;
}

// The first serial is 1, which leaves 0 free to mean none. The atomic increment gives concurrent
// callers different numbers.
uint64_t ctf_next_serial() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

void *ctf_realloc(ctf_file *fp, void *ptr, size_t size) {
  // Recorded references are raw pointers into packed data. If realloc moved that data, writing the
  // string table would patch freed memory, so the references must be purged first. On refusal ptr
  // is untouched.
  if (fp->ctf_str_num_refs > 0) {
    ctf_dprintf("%p: attempt to realloc() string table with %lu active refs\n", static_cast<void *>(fp),
                static_cast<unsigned long>(fp->ctf_str_num_refs));
    return nullptr;
  }
  return realloc(ptr, size);
}

// Assembles the value bytewise from the most significant end, so neither the host's byte order nor
// the alignment of p matters. Bytes 34 12 followed by six zeros give 0x1234.
uint64_t ctf_read_le64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

void ctf_write_le64(unsigned char *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Per-version accessors.

static uint32_t get_kind_v1(uint32_t info) { return (info >> 11) & 0x1f; }
// Version 1 info words hold the kind in bits 11 to 15, the root flag in bit 10 and vlen in the low
// ten bits: 0x3403 is kind 6, root 1, vlen 3.
static uint32_t get_root_v1(uint32_t info) { return (info >> 10) & 1; }
static uint32_t get_vlen_v1(uint32_t info) { return info & 0x3ff; }
// From version 2 the kind fills the top six bits, so the shift needs no mask, and the root flag is
// bit 25: 0x1a000003 is kind 6, root 1.
static uint32_t get_kind_v2(uint32_t info) { return info >> 26; }
static uint32_t get_root_v2(uint32_t info) { return (info >> 25) & 1; }
static uint32_t get_vlen_v2(uint32_t info) { return info & CTF_MAX_VLEN; }

// A sentinel in ctt_size means that the real size is in the two lsize words and the header is 16
// bytes instead of 8. The increment is the distance from the record's start to its variable data.
// Either out pointer may be null.
static ssize_t get_ctt_size_v1(const ctf_file *, const void *tpv, ssize_t *sizep, ssize_t *incrementp) {
  auto *tp = static_cast<const ctf_type_record_v1 *>(tpv);
  ssize_t size, increment;
  if (tp->ctt_size == CTF_LSIZE_SENT_V1) {
    size = static_cast<ssize_t>((static_cast<uint64_t>(tp->ctt_lsizehi) << 32) | tp->ctt_lsizelo);
    increment = 16;
  } else {
    size = tp->ctt_size;
    increment = 8;
  }
  if (sizep) *sizep = size;
  if (incrementp) *incrementp = increment;
  return size;
}

static ssize_t get_ctt_size_v2(const ctf_file *, const void *tpv, ssize_t *sizep, ssize_t *incrementp) {
  auto *tp = static_cast<const ctf_type_record *>(tpv);
  ssize_t size, increment;
  if (tp->ctt_size == CTF_LSIZE_SENT) {
    // The high word is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 0 give 4294967296.
    size = static_cast<ssize_t>((static_cast<uint64_t>(tp->ctt_lsizehi) << 32) | tp->ctt_lsizelo);
    increment = CTF_LARGE_TYPE_LEN;
  } else {
    size = tp->ctt_size;
    increment = CTF_SMALL_TYPE_LEN;
  }
  if (sizep) *sizep = size;
  if (incrementp) *incrementp = increment;
  return size;
}

static ssize_t get_vbytes_common(uint32_t kind, size_t vlen) {
  switch (kind) {
    case CTF_KIND_INTEGER:
    case CTF_KIND_FLOAT:
      return 4;
    case CTF_KIND_ENUM:
      return static_cast<ssize_t>(8 * vlen);
    case CTF_KIND_SLICE:
      return 8;
    case CTF_KIND_UNKNOWN:
    case CTF_KIND_POINTER:
    case CTF_KIND_FORWARD:
    case CTF_KIND_TYPEDEF:
    case CTF_KIND_VOLATILE:
    case CTF_KIND_CONST:
    case CTF_KIND_RESTRICT:
      return 0;
    default:
      ctf_dprintf("detected invalid CTF kind -- %x\n", kind);
      // The negative result cannot be mistaken for a length, so callers must test the sign before
      // advancing by it.
      return -CTF_E_CORRUPT;
  }
}

static ssize_t get_vbytes_v1(uint32_t kind, ssize_t size, size_t vlen) {
  switch (kind) {
    case CTF_KIND_ARRAY:
      return sizeof(ctf_array_v1);
    case CTF_KIND_FUNCTION:
      // Two bytes per argument, padded to a multiple of 4: three arguments take 8 bytes, two take
      // 4.
      return static_cast<ssize_t>((2 * vlen + 2) & ~size_t{3});
    case CTF_KIND_STRUCT:
    case CTF_KIND_UNION:
      // The byte size of the struct, not its member count, selects the member layout; a size equal
      // to the threshold already uses the large one.
      if (size < static_cast<ssize_t>(CTF_LSTRUCT_THRESH_V1))
        return static_cast<ssize_t>(sizeof(ctf_member_record_v1) * vlen);
      return static_cast<ssize_t>(sizeof(ctf_large_member_record_v1) * vlen);
    default:
      return get_vbytes_common(kind, vlen);
  }
}

static ssize_t get_vbytes_v2(uint32_t kind, ssize_t size, size_t vlen) {
  switch (kind) {
    case CTF_KIND_ARRAY:
      return sizeof(ctf_array_t);
    case CTF_KIND_FUNCTION:
      // Arguments take four bytes here, padded to a multiple of 8: three give 16, two give 8.
      return static_cast<ssize_t>((4 * vlen + 4) & ~size_t{7});
    case CTF_KIND_STRUCT:
    case CTF_KIND_UNION:
      if (size < static_cast<ssize_t>(CTF_LSTRUCT_THRESH))
        return static_cast<ssize_t>(sizeof(ctf_member_record) * vlen);
      return static_cast<ssize_t>(sizeof(ctf_large_member_record) * vlen);
    default:
      return get_vbytes_common(kind, vlen);
  }
}

// Row 0 holds only null pointers and must not be called through. Row 1 decodes the version 1
// layout, and rows 2 to 4 share one set of functions.
const ctf_fileops_row ctf_fileops[5] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    {get_kind_v1, get_root_v1, get_vlen_v1, get_ctt_size_v1, get_vbytes_v1},
    {get_kind_v2, get_root_v2, get_vlen_v2, get_ctt_size_v2, get_vbytes_v2},
    {get_kind_v2, get_root_v2, get_vlen_v2, get_ctt_size_v2, get_vbytes_v2},
    {get_kind_v2, get_root_v2, get_vlen_v2, get_ctt_size_v2, get_vbytes_v2},
};

// A version 1 record may stand behind tp despite its type; the accessors take a void pointer and
// cast it to their own layout.
ssize_t ctf_get_ctt_size(const ctf_file *fp, const ctf_type_record *tp, ssize_t *sizep, ssize_t *incrementp) {
  return fp->ctf_fileops->ctfo_get_ctt_size(fp, tp, sizep, incrementp);
}

// LP64 differs from ILP32 in its 8-byte pointers and longs, while int stays at 4. The row with a
// null name ends the table for code that walks it.
const ctf_dmodel_row _dazuva_models[] = {
    {"ILP32", CTF_MODEL_ILP32, 4, 1, 2, 4, 4},
    {"LP64", CTF_MODEL_LP64, 8, 1, 2, 4, 8},
    {nullptr, 0, 0, 0, 0, 0, 0},
};
