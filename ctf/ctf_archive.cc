// CTF archives: several containers under names in one buffer. Layout (all
// integers u64 little-endian): a 40-byte header (magic, data model, member
// count, name-table offset, data-area offset), an index of (name offset,
// record offset) pairs sorted by name, the member records (length + CTF
// data, padded to 8 bytes) in the order written, and the name table.
//
// Archive handles wrap either an archive or a single container, so every
// open function can return one kind of thing. Archives read from files or
// sections are checked entry by entry before a member is handed out.
#include "ctf/ctf_impl.h"

#include "support/utils.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Opens, walks and writes CTF archives. Reading starts from a handle that stores a buffer's
// address and size; each lookup or walk rebuilds a bounds-checked view of the header from them,
// then resolves index entries to names and records, and hands a record's bytes to the container
// opener. A handle around a single container takes the same calls but skips the index. Writing
// goes the other way: space for the header is left free, members are appended, the index is sorted
// in memory, and the name table and finally the header are written. Errors reach callers through
// an errp argument or the return value.
constexpr size_t CTF_ARC_HEADER_SIZE = 40;
constexpr size_t CTF_ARC_ENTRY_SIZE = 16;

namespace {
// A checked view of an archive's header.
struct arc_view {
  const unsigned char *base;
  size_t size;
  // The names and ctfs values are offsets from base, not pointers. The entry helpers subtract them
  // from size unchecked, so a view may be used only after arc_view_of has returned true.
  uint64_t model, nfiles, names, ctfs;
};
}  // namespace

// Reads the header and checks that the index, the data area and the name
// table lie inside the archive.
static bool arc_view_of(const unsigned char *base, size_t size, arc_view *v) {
  if (size < CTF_ARC_HEADER_SIZE || ctf_read_le64(base) != CTF_ARCHIVE_MAGIC) return false;
  v->base = base;
  v->size = size;
  v->model = ctf_read_le64(base + 8);
  v->nfiles = ctf_read_le64(base + 16);
  v->names = ctf_read_le64(base + 24);
  v->ctfs = ctf_read_le64(base + 32);
  // Dividing the space left, instead of multiplying nfiles, keeps a huge count from wrapping
  // around. An archive of 72 bytes has room for (72 - 40) / 16 = 2 entries, so a count of 3 is
  // refused.
  if (v->nfiles > (size - CTF_ARC_HEADER_SIZE) / CTF_ARC_ENTRY_SIZE) return false;
  if (v->names > size || v->ctfs > size) return false;
  return true;
}

// Name of an index entry, or null when it does not lie in the name table.
static const char *arc_entry_name(const arc_view *v, uint64_t i) {
  // The index i must be below nfiles; that bound was checked against the archive size, so this
  // read needs no check of its own.
  uint64_t off = ctf_read_le64(v->base + CTF_ARC_HEADER_SIZE + i * CTF_ARC_ENTRY_SIZE);
  if (off >= v->size - v->names) return nullptr;
  const char *s = reinterpret_cast<const char *>(v->base + v->names + off);
  // The terminator has to be found before the archive ends, because callers pass the result to
  // strcmp. The pointer goes straight into the archive buffer and lives no longer than it does.
  if (!memchr(s, '\0', v->size - v->names - off)) return nullptr;
  return s;
}

// The member record of an index entry: its CTF data and length.
static bool arc_entry_data(const arc_view *v, uint64_t i, const unsigned char **data, size_t *len) {
  uint64_t off = ctf_read_le64(v->base + CTF_ARC_HEADER_SIZE + i * CTF_ARC_ENTRY_SIZE + 8);
  // The first test keeps the subtraction in the second from wrapping. With a size of 200 and a
  // data area at 72 there are 128 bytes: offset 120 just leaves room for the length field, 121
  // does not.
  if (off > v->size - v->ctfs || v->size - v->ctfs - off < 8) return false;
  const unsigned char *rec = v->base + v->ctfs + off;
  uint64_t stored = ctf_read_le64(rec);
  // The stored length counts its own 8 bytes; the data must lie inside.
  if (stored < 8 || stored - 8 > v->size - v->ctfs - off - 8) return false;
  *data = rec + 8;
  *len = static_cast<size_t>(stored);
  return true;
}

// Wraps either an archive buffer or an open container, as is_archive says. The section descriptors
// are copied, but the data they point at is shared and must outlive the handle. The archive buffer
// is not taken over here, since ctfi_archive_owned stays null from calloc.
ctf_archive_handle *ctf_new_archive_internal(int is_archive, const unsigned char *arc, size_t arc_size,
                                             ctf_file *fp, const ctf_sect *symsect, const ctf_sect *strsect,
                                             int *errp) {
  auto *arci = static_cast<ctf_archive_handle *>(calloc(1, sizeof(ctf_archive_handle)));
  if (!arci) {
    // A container passed in belongs to this function even when it fails, so callers must not close
    // fp after a null return.
    if (!is_archive) ctf_file_close(fp);
    return static_cast<ctf_archive_handle *>(ctf_set_open_errno_null(errp, errno ? errno : ENOMEM));
  }
  arci->ctfi_is_archive = static_cast<uint32_t>(is_archive);
  if (is_archive) {
    arci->ctfi_archive = arc;
    arci->ctfi_archive_size = arc_size;
  } else {
    arci->ctfi_file = fp;
  }
  if (symsect) arci->ctfi_symsect = *symsect;
  if (strsect) arci->ctfi_strsect = *strsect;
  // The symbol data stays the caller's; closing the handle frees it only if this flag has been set
  // afterwards.
  arci->ctfi_free_symsect = 0;
  return arci;
}

// Chooses by the leading magic number: a match makes the buffer an archive, anything else goes to
// the container opener. Once the magic matches, a bad header is reported as corrupt and not
// retried as a container.
ctf_archive_handle *ctf_arc_bufopen(const ctf_sect *ctfsect, const ctf_sect *symsect, const ctf_sect *strsect,
                                    int *errp) {
  dazuva_init_debug();
  if (!ctfsect) return static_cast<ctf_archive_handle *>(ctf_set_open_errno_null(errp, EINVAL));
  const auto *data = static_cast<const unsigned char *>(ctfsect->cts_data);
  if (data && ctfsect->cts_size > 8 && ctf_read_le64(data) == CTF_ARCHIVE_MAGIC) {
    arc_view v;
    if (!arc_view_of(data, ctfsect->cts_size, &v))
      return static_cast<ctf_archive_handle *>(ctf_set_open_errno_null(errp, CTF_E_CORRUPT));
    return ctf_new_archive_internal(1, data, ctfsect->cts_size, nullptr, symsect, strsect, errp);
  }
  // A local error code is used so that the reason can be logged even when the caller passed no
  // errp.
  int err = 0;
  ctf_file *fp = ctf_bufopen(ctfsect, symsect, strsect, &err);
  if (!fp) {
    ctf_dprintf("ctf_internal_open(): cannot open CTF: %s\n", ctf_errmsg(err));
    return static_cast<ctf_archive_handle *>(ctf_set_open_errno_null(errp, err));
  }
  return ctf_new_archive_internal(0, nullptr, 0, fp, symsect, strsect, errp);
}

static ctf_file *ctf_arc_open_by_offset(const arc_view *v, const ctf_sect *symsect, const ctf_sect *strsect,
                                        uint64_t entry, int *errp) {
  const unsigned char *data;
  size_t len;
  if (!arc_entry_data(v, entry, &data, &len)) return ctf_set_open_errno(errp, CTF_E_CORRUPT);
  ctf_dprintf("ctf_arc_open_by_offset(%lu): opening\n",
              static_cast<unsigned long>(ctf_read_le64(v->base + CTF_ARC_HEADER_SIZE + entry * 16 + 8)));
  // The stored length counts the length field too: the member's data is 8
  // bytes shorter than it says. Only that much is handed to the opener.
  ctf_sect ctfsect{_CTF_SECTION, data, len - 8, 1};
  ctf_file *fp = ctf_bufopen(&ctfsect, symsect, strsect, errp);
  // The data model is stored once for the whole archive, so it is applied to each member as it is
  // opened.
  if (fp) ctf_setmodel(fp, static_cast<int>(v->model));
  return fp;
}

// Finds a member by binary search, which relies on the index being in strcmp order, the order the
// writer sorts it into. A null name asks for the member called _CTF_SECTION.
static ctf_file *ctf_arc_open_by_name_internal(const arc_view *v, const ctf_sect *symsect, const ctf_sect *strsect,
                                               const char *name, int *errp) {
  if (!name) name = _CTF_SECTION;
  ctf_dprintf("ctf_arc_open_by_name(%s): opening\n", name);
  // Binary search of the index by name; an entry whose name is out of
  // bounds makes the archive corrupt.
  uint64_t lo = 0, hi = v->nfiles;
  while (lo < hi) {
    // The midpoint is formed from the difference because lo + hi could overflow for large counts.
    // With three entries the first probe is entry 1, then entry 0 or 2.
    uint64_t mid = lo + (hi - lo) / 2;
    const char *mname = arc_entry_name(v, mid);
    if (!mname) return ctf_set_open_errno(errp, CTF_E_CORRUPT);
    int cmp = strcmp(name, mname);
    if (cmp == 0) return ctf_arc_open_by_offset(v, symsect, strsect, mid, errp);
    if (cmp < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return ctf_set_open_errno(errp, CTF_E_ARCHIVE_NAME);
}

// Opens a member with the sections given here in place of those stored in the handle. The result
// points back at the handle, so the handle has to stay alive as long as that link is used.
ctf_file *ctf_arc_open_by_name_sections(const ctf_archive_handle *arc, const ctf_sect *symsect,
                                        const ctf_sect *strsect, const char *name, int *errp) {
  if (arc->ctfi_is_archive) {
    arc_view v;
    if (!arc_view_of(arc->ctfi_archive, arc->ctfi_archive_size, &v)) return ctf_set_open_errno(errp, CTF_E_CORRUPT);
    ctf_file *ret = ctf_arc_open_by_name_internal(&v, symsect, strsect, name, errp);
    if (ret) ret->ctf_archive = const_cast<ctf_archive_handle *>(arc);
    return ret;
  }
  // A single container has no index, so it answers just to the default name or to null.
  if (name && strcmp(name, _CTF_SECTION) != 0) return ctf_set_open_errno(errp, CTF_E_ARCHIVE_NAME);
  arc->ctfi_file->ctf_archive = const_cast<ctf_archive_handle *>(arc);
  // The handle keeps its own reference to the container and the caller gets another, so both can
  // close it independently.
  arc->ctfi_file->ctf_refcnt++;
  return arc->ctfi_file;
}

ctf_file *ctf_arc_open_by_name(const ctf_archive_handle *arc, const char *name, int *errp) {
  // The handle was zeroed on creation, so a null section name means no such section was supplied,
  // and the opener is told so with a null pointer.
  const ctf_sect *symsect = arc->ctfi_symsect.cts_name ? &arc->ctfi_symsect : nullptr;
  const ctf_sect *strsect = arc->ctfi_strsect.cts_name ? &arc->ctfi_strsect : nullptr;
  return ctf_arc_open_by_name_sections(arc, symsect, strsect, name, errp);
}

// Calls func on the members in index order, that is by name, and stops at the first nonzero
// result, which it returns. For a single container func runs once on the handle's own container,
// with no extra reference taken.
int ctf_archive_iter(const ctf_archive_handle *arc, ctf_archive_member_f *func, void *data) {
  const ctf_sect *symsect = arc->ctfi_symsect.cts_name ? &arc->ctfi_symsect : nullptr;
  const ctf_sect *strsect = arc->ctfi_strsect.cts_name ? &arc->ctfi_strsect : nullptr;
  if (!arc->ctfi_is_archive) return func(arc->ctfi_file, _CTF_SECTION, data);

  arc_view v;
  if (!arc_view_of(arc->ctfi_archive, arc->ctfi_archive_size, &v)) return CTF_E_CORRUPT;
  for (uint64_t i = 0; i < v.nfiles; i++) {
    const char *name = arc_entry_name(&v, i);
    if (!name) return CTF_E_CORRUPT;
    int err = 0;
    ctf_file *f = ctf_arc_open_by_name_internal(&v, symsect, strsect, name, &err);
    if (!f) return err;
    f->ctf_archive = const_cast<ctf_archive_handle *>(arc);
    int rc = func(f, name, data);
    // The walk drops its reference as soon as the callback returns, so a callback that wants to
    // keep the container must take a reference itself.
    ctf_file_close(f);
    if (rc != 0) return rc;
  }
  return 0;
}

// Walks the records without opening them as containers. The name and data pointers passed to func
// point into the archive buffer, and a nonzero result from func ends the walk.
int ctf_archive_raw_iter(const ctf_archive_handle *arc, ctf_archive_raw_member_f *func, void *data) {
  if (!arc->ctfi_is_archive) return -EINVAL;
  arc_view v;
  if (!arc_view_of(arc->ctfi_archive, arc->ctfi_archive_size, &v)) return CTF_E_CORRUPT;
  for (uint64_t i = 0; i < v.nfiles; i++) {
    const char *name = arc_entry_name(&v, i);
    const unsigned char *member;
    size_t len;
    if (!name || !arc_entry_data(&v, i, &member, &len)) return CTF_E_CORRUPT;
    if (int rc = func(name, member, len, data)) return rc;
  }
  return 0;
}

// Releases what the handle owns; null is accepted. For an archive that is ctfi_archive_owned,
// which is null when the buffer belongs to someone else, and free ignores null.
void ctf_arc_close(ctf_archive_handle *arc) {
  if (!arc) return;
  if (arc->ctfi_is_archive)
    free(arc->ctfi_archive_owned);
  else
    ctf_file_close(arc->ctfi_file);
  if (arc->ctfi_free_symsect) free(const_cast<void *>(arc->ctfi_symsect.cts_data));
  free(arc->ctfi_data);
  // The hook receives the handle itself, so it must run before the handle is freed. The data
  // released above is already gone by then.
  if (arc->ctfi_olib_close) arc->ctfi_olib_close(arc);
  free(arc);
}

void ctf_close(ctf_archive_handle *arc) { ctf_arc_close(arc); }

// These thunks have the plain void pointer signature generic callbacks expect; calling the typed
// functions through a cast function pointer would be undefined behaviour.
void ctf_arc_close_thunk(void *arc) { ctf_arc_close(static_cast<ctf_archive_handle *>(arc)); }

void ctf_file_close_thunk(void *file) { ctf_file_close(static_cast<ctf_file *>(file)); }

// Reads a whole archive file into heap memory that the caller must free. The size is stored in
// sizep on success only.
unsigned char *ctf_arc_open_internal(const char *filename, size_t *sizep, int *errp) {
  dazuva_init_debug();
  const char *errmsg = nullptr;
  int err = 0;
  unsigned char *arc = nullptr;
  struct stat s;
  int fd = open(filename, O_RDONLY);
  if (fd < 0) {
    errmsg = "ctf_arc_open(): cannot open %s: %s\n";
    err = errno;
    goto fail;
  }
  if (fstat(fd, &s) < 0) {
    errmsg = "ctf_arc_open(): cannot stat %s: %s\n";
    err = errno;
    goto fail;
  }
  // An empty file still asks for one byte, since malloc(0) may return null and would look like a
  // failed allocation.
  arc = static_cast<unsigned char *>(malloc(s.st_size ? static_cast<size_t>(s.st_size) : 1));
  if (!arc || ctf_pread(fd, arc, s.st_size, 0) != s.st_size) {
    errmsg = "ctf_arc_open(): Cannot read in %s: %s\n";
    // A short read need not set errno, so EIO stands in when it is zero.
    err = errno ? errno : EIO;
    goto fail;
  }
  // The size test comes first so the magic is not read past a tiny buffer. Just the magic is
  // checked here; the header's offsets and count are checked when members are looked up.
  if (static_cast<size_t>(s.st_size) < 8 || ctf_read_le64(arc) != CTF_ARCHIVE_MAGIC) {
    errmsg = "ctf_arc_open(): Invalid magic number";
    err = CTF_E_FORMAT;
    goto fail;
  }
  close(fd);
  *sizep = static_cast<size_t>(s.st_size);
  return arc;

fail:
  if (fd >= 0) close(fd);
  free(arc);
  ctf_dprintf(errmsg, filename, ctf_errmsg(err));
  if (errp) *errp = err;
  return nullptr;
}

// Writes all of buf to fd; returns 0 or the negated errno.
static int arc_write_all(int fd, const void *buf, size_t len) {
  const auto *p = static_cast<const unsigned char *>(buf);
  // A write may accept fewer bytes than asked, so the loop goes on from where it stopped. A zero
  // result counts as an error, or the loop might never end.
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) return -errno;
    if (n == 0) return -EIO;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// Writes the archive to fd, which must be seekable and stays open for the caller to close. Returns
// 0 or a positive error code; inside, rc carries errors negated.
int ctf_arc_write_fd(int fd, ctf_file **ctf_files, size_t ctf_file_cnt, const char **names, size_t threshold) {
  const char *errmsg = nullptr;
  size_t headersz = CTF_ARC_HEADER_SIZE + CTF_ARC_ENTRY_SIZE * ctf_file_cnt;
  std::vector<unsigned char> header;
  std::vector<char> nametbl;
  std::vector<size_t> order(ctf_file_cnt);
  size_t namesz = 0, nameoff = 0;
  // Declared up here because C++ does not let the gotos below jump forward over an initialised
  // variable that is still in scope at the label.
  off_t nameoffs;
  int rc = 0;

  ctf_dprintf("Writing CTF archive with %lu files\n", static_cast<unsigned long>(ctf_file_cnt));
  ctf_dprintf("headersz is %lu\n", static_cast<unsigned long>(headersz));

  // Writing the last byte of the header area leaves the file position exactly at headersz, where
  // the first record starts. The real header follows at the end, once its offsets are known.
  if (lseek(fd, static_cast<off_t>(headersz - 1), SEEK_SET) < 0 || arc_write_all(fd, "", 1) < 0) {
    errmsg = "ctf_arc_write(): cannot extend file while writing: %s\n";
    rc = -errno;
    goto err;
  }
  header.assign(headersz, 0);
  ctf_write_le64(&header[0], CTF_ARCHIVE_MAGIC);
  ctf_write_le64(&header[16], ctf_file_cnt);
  ctf_write_le64(&header[32], headersz);
  // The first container's model is recorded for the entire archive and will be applied to every
  // member on opening.
  if (ctf_file_cnt > 0) ctf_write_le64(&header[8], static_cast<uint64_t>(ctf_getmodel(ctf_files[0])));

  for (size_t i = 0; i < ctf_file_cnt; i++) namesz += strlen(names[i]) + 1;
  nametbl.assign(namesz, 0);

  for (size_t i = 0; i < ctf_file_cnt; i++) {
    strcpy(&nametbl[nameoff], names[i]);
    if (ctf_serialize(ctf_files[i]) < 0) {
      rc = -ctf_errno(ctf_files[i]);
      goto write_err;
    }
    off_t off = lseek(fd, 0, SEEK_CUR);
    if (off < 0) {
      rc = -errno;
      goto write_err;
    }
    static const unsigned char zeros[8] = {0};
    // The length is unknown until the member is written, perhaps compressed, so eight zero bytes
    // hold its place and are overwritten afterwards.
    if ((rc = arc_write_all(fd, zeros, 8)) < 0) goto write_err;
    ctf_file *f = ctf_files[i];
    size_t body = f->ctf_size;
    int wrc = body > threshold ? ctf_compress_write(f, fd) : ctf_write(f, fd);
    if (wrc < 0) {
      rc = -ctf_errno(f);
      goto write_err;
    }
    off_t end = lseek(fd, 0, SEEK_CUR);
    if (end < 0 || lseek(fd, off, SEEK_SET) < 0) {
      rc = -errno;
      goto write_err;
    }
    unsigned char lenbuf[8];
    ctf_write_le64(lenbuf, static_cast<uint64_t>(end - off));
    if ((rc = arc_write_all(fd, lenbuf, 8)) < 0) goto write_err;
    // Rounds up to the next multiple of 8. With two members the first record starts at 72; 13
    // bytes of data end at 93, the stored length is 21, and the next record starts at 96.
    off_t padded = (end + 7) & ~static_cast<off_t>(7);
    if (lseek(fd, padded, SEEK_SET) < 0) {
      rc = -errno;
      goto write_err;
    }
    ctf_write_le64(&header[CTF_ARC_HEADER_SIZE + i * CTF_ARC_ENTRY_SIZE], nameoff);
    // Record offsets count from the end of the index, so the first record has offset 0 and, in the
    // example above, the second has 24.
    ctf_write_le64(&header[CTF_ARC_HEADER_SIZE + i * CTF_ARC_ENTRY_SIZE + 8], static_cast<uint64_t>(off) - headersz);
    nameoff += strlen(names[i]) + 1;
  }

  {
    // Sort the index entries by the names they point at.
    std::vector<std::array<unsigned char, CTF_ARC_ENTRY_SIZE>> entries(ctf_file_cnt);
    for (size_t i = 0; i < ctf_file_cnt; i++)
      memcpy(entries[i].data(), &header[CTF_ARC_HEADER_SIZE + i * CTF_ARC_ENTRY_SIZE], CTF_ARC_ENTRY_SIZE);
    // Whole entries are moved, so each name offset stays with its record offset. The name table
    // keeps its original order, which leaves the offsets valid. The comparison must match the
    // strcmp in the lookup.
    std::stable_sort(entries.begin(), entries.end(), [&](const auto &a, const auto &b) {
      return strcmp(&nametbl[ctf_read_le64(a.data())], &nametbl[ctf_read_le64(b.data())]) < 0;
    });
    for (size_t i = 0; i < ctf_file_cnt; i++)
      memcpy(&header[CTF_ARC_HEADER_SIZE + i * CTF_ARC_ENTRY_SIZE], entries[i].data(), CTF_ARC_ENTRY_SIZE);
  }

  // The position is already past the last member's padding, so the name table starts on an 8-byte
  // boundary.
  nameoffs = lseek(fd, 0, SEEK_CUR);
  if (nameoffs < 0) {
    errmsg = "ctf_arc_write(): Cannot get current file position in archive: %s\n";
    rc = -errno;
    goto err;
  }
  ctf_write_le64(&header[24], static_cast<uint64_t>(nameoffs));
  if ((rc = arc_write_all(fd, nametbl.data(), namesz)) < 0) {
    errmsg = "ctf_arc_write(): Cannot write name table to archive: %s\n";
    goto err;
  }
  // The header goes last: in a newly created file the magic is absent until everything it refers
  // to has been written.
  if (lseek(fd, 0, SEEK_SET) < 0 || (rc = arc_write_all(fd, header.data(), headersz)) < 0) {
    errmsg = "ctf_arc_write(): Cannot write archive header: %s\n";
    // A zero rc means the seek failed and not the write, so the reason has to be taken from errno.
    if (rc == 0) rc = -errno;
    goto err;
  }
  return 0;

write_err:
  // Codes from CTF_E_BASE upwards are the library's own, lower ones are system errors; the message
  // is chosen by that range.
  errmsg = -rc >= CTF_E_BASE ? "ctf_arc_write(): Cannot write CTF file to archive: %s\n"
                             : "ctf_arc_write(): Cannot determine file position while writing to archive: %s\n";
err:
  errno = -rc;
  ctf_dprintf(errmsg, ctf_errmsg(errno));
  return errno;
}

int ctf_arc_write(const char *file, ctf_file **ctf_files, size_t ctf_file_cnt, const char **names,
                  size_t threshold) {
  int fd = open(file, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    // The code is saved before logging, which could change errno.
    int err = errno;
    ctf_dprintf("ctf_arc_write(): cannot create %s: %s\n", file, strerror(err));
    return err;
  }
  int err = ctf_arc_write_fd(fd, ctf_files, ctf_file_cnt, names, threshold);
  if (err) {
    close(fd);
    // A failed write removes the file, so no partial archive is left under that name. O_TRUNC has
    // already discarded any earlier contents.
    unlink(file);
    return err;
  }
  if ((err = close(fd)) < 0) {
    ctf_dprintf("ctf_arc_write(): Cannot close after writing to archive: %s\n", strerror(errno));
    unlink(file);
    return err;
  }
  return 0;
}
