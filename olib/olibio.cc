// Positioned I/O on a handle, through its I/O table.
//
// The wrappers make archive members transparent: a member's reads, seeks
// and tells go to the outermost archive file, offset by where the member's
// data starts, and reads never run past the member's end. Besides the file
// table of the open-file cache (cache.cc) two tables live here: memory
// handles, whose contents grow in a buffer, and call-back handles, whose
// reads go through caller-supplied functions.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "olib/olib.h"

namespace {

// The handle that owns the stream, and where H's data starts in it. A member
// that now reads from memory owns its stream.
olib *outermost(olib *obj, uint64_t *start) {
  uint64_t offset = 0;
  // Each step up adds the member's origin: origin 60 inside an archive at 500 in an outer file of
  // origin 0 gives a start of 560. The climb stops below a thin archive, whose members are files
  // of their own.
  while (obj->parent_archive != nullptr && !obj->parent_archive->is_thin_archive &&
         (obj->flags & OLIB_IN_MEMORY) == 0) {
    offset += obj->origin;
    obj = obj->parent_archive;
  }
  offset += obj->origin;
  if (start != nullptr) *start = offset;
  return obj;
}

bool is_writable(const olib *obj) {
  return obj->direction == write_direction || obj->direction == both_direction;
}

}  // namespace

// The position lives on the outermost handle and is shared by the members read through it, so a
// caller switching members must seek first. Returns the bytes read, possibly fewer than asked, or
// -1.
int64_t olib_bread(void *buffer, int64_t count, olib *obj) {
  uint64_t start = 0;
  olib *outer = outermost(obj, &start);
  if (count < 0) {
    olib_set_error(olib_error_invalid_operation);
    return -1;
  }
  // A member that lives in memory holds its own contents; every other
  // member, a thin archive's file included, is read within its size.
  if (obj->member_data != nullptr && (obj->flags & OLIB_IN_MEMORY) == 0) {
    const uint64_t member_size = static_cast<member_header_info *>(obj->member_data)->parsed_size;
    // A position outside the member, even exactly at its end, is an error and not a read of zero
    // bytes. Testing the lower bound first keeps the unsigned subtraction from wrapping.
    if (outer->position < start || outer->position - start >= member_size) {
      olib_set_error(olib_error_invalid_operation);
      return -1;
    }
    const uint64_t offset = outer->position - start;
    // For a member of 300 bytes starting at 1000, position 1250 gives offset 250, so a request for
    // 100 bytes is cut to 50.
    if (offset + static_cast<uint64_t>(count) > member_size) count = static_cast<int64_t>(member_size - offset);
  }
  if (outer->iovec == nullptr) {
    olib_set_error(olib_error_invalid_operation);
    return -1;
  }
  const int64_t n = outer->iovec->bread(outer, buffer, count);
  if (n != -1) outer->position += n;
  return n;
}

int64_t olib_bwrite(const void *buffer, int64_t count, olib *obj) {
  olib *outer = outermost(obj, nullptr);
  if (outer->iovec == nullptr) {
    olib_set_error(olib_error_invalid_operation);
    return -1;
  }
  const int64_t n = outer->iovec->bwrite(outer, buffer, count);
  if (n != -1) outer->position += n;
  // A short write has already advanced the position by what was written. memory_bwrite signals
  // failure by returning 0, which is also reported here as a system call error.
  if (n != count) {
    errno = ENOSPC;
    olib_set_error(olib_error_system_call);
  }
  return n;
}

void *olib_write_place(olib *obj, int64_t count) {
  olib *outer = outermost(obj, nullptr);
  if (count <= 0) return nullptr;
  unsigned char *place = olib_cache_write_place(outer, static_cast<uint64_t>(count));
  // The position moves past the whole count at once, before the caller has filled the place; a
  // null place adds nothing.
  if (place != nullptr) outer->position += static_cast<uint64_t>(count);
  return place;
}

int olib_seek(olib *obj, int64_t position, int whence) {
  uint64_t start = 0;
  olib *outer = outermost(obj, &start);
  if (outer->iovec == nullptr) {
    olib_set_error(olib_error_invalid_operation);
    return -1;
  }
  if (whence != SEEK_SET && whence != SEEK_CUR) olib_assert("olibio", __LINE__);
  int64_t file_position = position;
  // An absolute position counts from the member's start: 40 in a member starting at 1000 becomes
  // 1040. A relative distance needs no such shift.
  if (whence != SEEK_CUR) {
    // An offset read from a hostile member can lie past any file once the
    // member's own start is added: that is a truncated file, not a wrap.
    if (__builtin_add_overflow(position, static_cast<int64_t>(start), &file_position)) {
      olib_set_error(olib_error_file_truncated);
      return -1;
    }
    // Skipping the seek relies on outer->position matching the stream's real place, so code that
    // moves the stream must keep this field up to date.
    if (static_cast<uint64_t>(file_position) == outer->position) return 0;
  } else if (position == 0) {
    return 0;
  }
  const int result = outer->iovec->bseek(outer, file_position, whence);
  if (result != 0) {
    olib_set_error(errno == EINVAL ? olib_error_file_truncated : olib_error_system_call);
    return result;
  }
  if (whence == SEEK_CUR)
    outer->position += position;
  else
    outer->position = static_cast<uint64_t>(file_position);
  return 0;
}

void olib_expect_reads(olib *obj, uint64_t offset, uint64_t size) {
  uint64_t start = 0;
  olib *outer = outermost(obj, &start);
  // The order of the tests matters: the last subtraction cannot wrap once start + offset is known
  // to fit. Start 1000, offset 200 and size 50 announce 1200 up to 1250; an empty or overflowing
  // range is passed as 0, 0.
  if (size == 0 || offset > UINT64_MAX - start || size > UINT64_MAX - start - offset)
    olib_cache_expect_reads(outer, 0, 0);
  else
    olib_cache_expect_reads(outer, start + offset, start + offset + size);
}

int64_t olib_tell(olib *obj) {
  uint64_t start = 0;
  olib *outer = outermost(obj, &start);
  if (outer->iovec == nullptr) return 0;
  const int64_t p = outer->iovec->btell(outer);
  // Brings the shared position back in line with the stream. The result is relative to the member,
  // so it is negative if the stream stands before the member's start.
  outer->position = static_cast<uint64_t>(p);
  return p - static_cast<int64_t>(start);
}

int olib_flush(olib *obj) {
  olib *outer = outermost(obj, nullptr);
  if (outer->iovec == nullptr) return 0;
  return outer->iovec->bflush(outer);
}

// For a member of a normal archive this describes the outermost file, so the member's own size has
// to come from its parsed header.
int olib_stat(olib *obj, struct stat *sb) {
  olib *outer = outermost(obj, nullptr);
  if (outer->iovec == nullptr) {
    olib_set_error(olib_error_invalid_operation);
    return -1;
  }
  const int result = outer->iovec->bstat(outer, sb);
  if (result < 0) olib_set_error(olib_error_system_call);
  return result;
}

// Failure is the pointer value -1, as with mmap itself, and not null. Memory and call-back handles
// always give it, through no_mmap.
void *olib_mmap(olib *obj, void *addr, uint64_t len, int prot, int flags, int64_t offset, void **map_addr,
                uint64_t *map_len) {
  uint64_t start = 0;
  olib *outer = outermost(obj, &start);
  if (outer->iovec == nullptr) {
    olib_set_error(olib_error_invalid_operation);
    return reinterpret_cast<void *>(-1);
  }
  return outer->iovec->bmmap(outer, addr, len, prot, flags, offset + static_cast<int64_t>(start), map_addr,
                             map_len);
}

int64_t olib_get_mtime(olib *obj) {
  if (obj->mtime_set) return obj->mtime;
  struct stat buf;
  if (olib_stat(obj, &buf) != 0) return 0;
  // The time is stored but mtime_set stays clear, so the next call asks again; only a time marked
  // as set skips the stat.
  obj->mtime = buf.st_mtime;
  return obj->mtime;
}

uint64_t olib_get_size(olib *obj) {
  // In cached_size, 0 means not asked yet and 1 makes later calls return 0 without a stat. A
  // writable handle bypasses the cache because its size can still change.
  if (!is_writable(obj)) {
    if (obj->cached_size > 1) return obj->cached_size;
    if (obj->cached_size == 1) return 0;
  }
  struct stat buf;
  if (olib_stat(obj, &buf) != 0 || buf.st_size <= 0) {
    obj->cached_size = 1;
    return 0;
  }
  obj->cached_size = static_cast<uint64_t>(buf.st_size);
  return obj->cached_size;
}

uint64_t _olib_get_file_size(olib *obj) {
  olib *parent = obj->parent_archive;
  if (parent != nullptr && !parent->is_thin_archive && obj->member_data != nullptr &&
      (obj->flags & OLIB_IN_MEMORY) == 0) {
    const auto *info = static_cast<member_header_info *>(obj->member_data);
    const uint64_t member_size = info->parsed_size;
    // A compressed member's size is not bounded by the archive's.
    if (info->arch_header != nullptr && info->arch_header[58] == 'Z' && info->arch_header[59] == '\n')
      return member_size;
    // A header claiming 5000 bytes in an archive of 3000 yields 3000. If the archive's size comes
    // back as 0, so does the result.
    const uint64_t archive_size = olib_get_size(parent);
    return member_size < archive_size ? member_size : archive_size;
  }
  return olib_get_size(obj);
}

// ---------------------------------------------------------------------------
// In-memory handles.

namespace {

// Gives 128 for 1 and for 128, and 256 for 129. Within 127 of the maximum the addition would wrap,
// which memory_grow rules out first.
constexpr uint64_t round128(uint64_t x) { return (x + 127) & ~uint64_t{127}; }

olib_in_memory *memory_of(olib *obj) { return static_cast<olib_in_memory *>(obj->stream); }

// Grows the logical size to new_size, the capacity to its multiple of 128,
// zero-filling the new tail. On failure the buffer is gone (freed by the
// reallocation) and the contents are empty: the record never keeps a
// pointer to freed memory.
bool memory_grow(olib_in_memory *mem, uint64_t new_size) {
  if (new_size > ~uint64_t{0} - 127) {
    std::free(mem->buffer);
    mem->buffer = nullptr;
    mem->size = 0;
    olib_set_error(olib_error_no_memory);
    return false;
  }
  // Capacity is not stored but derived from the size, so the buffer must always hold
  // round128(size) bytes. Growing from 100 to 120 only changes the size; from 100 to 130 it
  // reallocates to 256 and clears the upper 128.
  const uint64_t old_capacity = round128(mem->size);
  const uint64_t new_capacity = round128(new_size);
  if (new_capacity > old_capacity || mem->buffer == nullptr) {
    auto *grown = static_cast<uint8_t *>(olib_realloc_or_free(mem->buffer, new_capacity));
    if (grown == nullptr) {
      mem->buffer = nullptr;
      mem->size = 0;
      return false;
    }
    mem->buffer = grown;
    std::memset(grown + old_capacity, 0, new_capacity - old_capacity);
  }
  mem->size = new_size;
  return true;
}

int64_t memory_bread(olib *obj, void *buffer, int64_t count) {
  olib_in_memory *mem = memory_of(obj);
  uint64_t get = static_cast<uint64_t>(count);
  // The second test catches a wrapped sum. With 100 bytes held, position 90 and count 20, the call
  // copies and returns 10 and sets the truncation error, so callers must compare the count and not
  // just look for -1.
  if (obj->position + get > mem->size || obj->position + get < obj->position) {
    get = obj->position < mem->size ? mem->size - obj->position : 0;
    olib_set_error(olib_error_file_truncated);
  }
  if (get != 0) std::memcpy(buffer, mem->buffer + obj->position, get);
  return static_cast<int64_t>(get);
}

int64_t memory_bwrite(olib *obj, const void *buffer, int64_t count) {
  olib_in_memory *mem = memory_of(obj);
  const uint64_t end = obj->position + static_cast<uint64_t>(count);
  if (count < 0 || end < obj->position) {
    olib_set_error(olib_error_no_memory);
    return 0;
  }
  // Growing may move the buffer, so it has to come before the destination address is computed.
  if (end > mem->size && !memory_grow(mem, end)) return 0;
  if (count != 0) std::memcpy(mem->buffer + obj->position, buffer, static_cast<size_t>(count));
  return count;
}

int64_t memory_btell(olib *obj) { return static_cast<int64_t>(obj->position); }

// On success the new position is left for olib_seek to store; the failures for a negative target
// or a read past the end set it here, to 0 or to the end.
int memory_bseek(olib *obj, int64_t offset, int whence) {
  olib_in_memory *mem = memory_of(obj);
  const int64_t target = whence == SEEK_SET ? offset : static_cast<int64_t>(obj->position) + offset;
  if (target < 0) {
    obj->position = 0;
    errno = EINVAL;
    return -1;
  }
  if (static_cast<uint64_t>(target) > mem->size) {
    if (is_writable(obj)) {
      // Seeking past the end of a writable handle extends the contents at once: going to 500 in
      // 200 bytes makes the size 500, with zeros between.
      if (!memory_grow(mem, static_cast<uint64_t>(target))) {
        errno = EINVAL;
        return -1;
      }
      return 0;
    }
    obj->position = mem->size;
    errno = EINVAL;
    olib_set_error(olib_error_file_truncated);
    return -1;
  }
  return 0;
}

int memory_bclose(olib *obj) {
  olib_in_memory *mem = memory_of(obj);
  if (mem != nullptr) {
    // Buffer and record are heap blocks outside the handle's pool, so nothing else would free
    // them.
    std::free(mem->buffer);
    std::free(mem);
  }
  obj->stream = nullptr;
  return 0;
}

int memory_bflush(olib *) { return 0; }

int memory_bstat(olib *obj, struct stat *sb) {
  // Only the size is filled in; the modification time, among others, reads as 0.
  std::memset(sb, 0, sizeof(*sb));
  sb->st_size = static_cast<off_t>(memory_of(obj)->size);
  return 0;
}

void *no_mmap(olib *, void *, uint64_t, int, int, int64_t, void **, uint64_t *) {
  return reinterpret_cast<void *>(-1);
}

// ---------------------------------------------------------------------------
// Call-back handles.

olib_opncls_stream *callbacks_of(olib *obj) { return static_cast<olib_opncls_stream *>(obj->stream); }

int64_t opncls_bread(olib *obj, void *buffer, int64_t count) {
  olib_opncls_stream *r = callbacks_of(obj);
  // The offset is passed explicitly on each call, from the record's own position, which advances
  // only by what was delivered.
  const int64_t n = r->pread(obj, r->stream, buffer, count, r->position);
  if (n >= 0) r->position += n;
  return n;
}

// Call-back handles cannot be written; -1 makes olib_bwrite leave the position alone and report an
// error.
int64_t opncls_bwrite(olib *, const void *, int64_t) { return -1; }

int64_t opncls_btell(olib *obj) { return callbacks_of(obj)->position; }

// Nothing is checked against a size here, so a position past the end only shows at the next read.
int opncls_bseek(olib *obj, int64_t offset, int whence) {
  olib_opncls_stream *r = callbacks_of(obj);
  switch (whence) {
    case SEEK_SET: r->position = offset; return 0;
    case SEEK_CUR: r->position += offset; return 0;
    case SEEK_END: return -1;
    default: return 0;
  }
}

int opncls_bclose(olib *obj) {
  olib_opncls_stream *r = callbacks_of(obj);
  int status = 0;
  if (r != nullptr && r->close != nullptr) status = r->close(obj, r->stream);
  // The record lies in the handle's pool, so it is dropped here and not freed.
  obj->stream = nullptr;
  return status;
}

int opncls_bflush(olib *) { return 0; }

int opncls_bstat(olib *obj, struct stat *sb) {
  std::memset(sb, 0, sizeof(*sb));
  olib_opncls_stream *r = callbacks_of(obj);
  // Without a stat function the zeroed record counts as success, and olib_get_size then returns 0.
  return r->stat != nullptr ? r->stat(obj, r->stream, sb) : 0;
}

}  // namespace

// The entries are positional and must follow the member order of olib_iovec.
const olib_iovec _olib_memory_iovec = {
    memory_bread, memory_bwrite, memory_btell, memory_bseek, memory_bclose, memory_bflush, memory_bstat, no_mmap,
};

// _olib_new_olib_contained_in compares against this table's address to recognise call-back
// containers.
const olib_iovec opncls_iovec = {
    opncls_bread, opncls_bwrite, opncls_btell, opncls_bseek, opncls_bclose, opncls_bflush, opncls_bstat, no_mmap,
};
