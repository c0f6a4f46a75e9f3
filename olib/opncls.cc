// The object handle's life: creating an empty handle, opening a file (by
// name, on a descriptor, on a stream, through caller call-backs), creating
// one for writing or in memory, the handle's memory pool, and closing.
//
// Every handle owns one objalloc pool; its name, its sections (through the
// section table's own pool) and everything readers allocate with olib_alloc
// live there and go away together when the handle is released.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "olib/olib.h"
#include "support/objalloc.h"

uint32_t olib_id_counter = 0;
// Reserved ids count down, decrementing first: the first is 4294967295, the next 4294967294, while
// ordinary ids climb from 0.
uint32_t olib_reserved_id_counter = 0;
// How many of the coming handles take a reserved id; each new handle uses up one.
uint32_t olib_use_reserved_id = 0;

olib *_olib_new_olib(void) {
  auto *obj = static_cast<olib *>(olib_zmalloc(sizeof(olib)));
  if (obj == nullptr) return nullptr;
  if (olib_use_reserved_id != 0) {
    obj->id = --olib_reserved_id_counter;
    --olib_use_reserved_id;
  } else {
    obj->id = olib_id_counter++;
  }
  // The handle itself is a heap block outside its pool, so each failure from here on must free it
  // separately. The id taken above stays used up.
  obj->pool = objalloc_create();
  if (obj->pool == nullptr) {
    olib_set_error(olib_error_no_memory);
    std::free(obj);
    return nullptr;
  }
  obj->arch_info = &olib_default_arch_struct;
  if (!olib_hash_table_init_n(&obj->section_table, olib_section_hash_newfunc, sizeof(section_hash_entry), 13)) {
    objalloc_free(obj->pool);
    std::free(obj);
    return nullptr;
  }
  return obj;
}

olib *_olib_new_olib_contained_in(olib *container) {
  olib *obj = _olib_new_olib();
  if (obj == nullptr) return nullptr;
  obj->target = container->target;
  obj->iovec = container->iovec;
  // The record is shared and not copied, so container and member also share its read position.
  if (container->iovec == &opncls_iovec) obj->stream = container->stream;
  // This link is what the I/O wrappers climb to reach the archive's stream. The member is
  // read-only whatever the container's direction.
  obj->parent_archive = container;
  obj->direction = read_direction;
  obj->target_defaulted = container->target_defaulted;
  obj->no_export = container->no_export;
  obj->lto_output = container->lto_output;
  return obj;
}

// Does not close the stream: callers close it first, through the I/O table or fclose.
void _olib_delete_olib(olib *obj) {
  olib_cache_forget(obj);
  // While the pool exists the name lies in it. After _olib_free_cached_info the pool is null and
  // the name is a heap copy, which must be freed by itself.
  if (obj->pool != nullptr) {
    olib_hash_table_free(&obj->section_table);
    objalloc_free(obj->pool);
  } else {
    std::free(const_cast<char *>(obj->filename));
  }
  std::free(obj->member_data);
  std::free(obj);
}

namespace {
void close_descriptor(int fd) {
  // -1 stands for no descriptor, so callers can pass theirs on unchecked.
  if (fd != -1) close(fd);
}
}  // namespace

// Takes over fd: every failure path closes it, so the caller must not close it again.
olib *olib_fopen(const char *filename, const char *target, const char *mode, int fd) {
  olib *obj = _olib_new_olib();
  if (obj == nullptr) {
    close_descriptor(fd);
    return nullptr;
  }
  if (olib_find_target(target, obj) == nullptr) {
    close_descriptor(fd);
    _olib_delete_olib(obj);
    return nullptr;
  }
  FILE *stream = fd == -1 ? _olib_cache_fopen(filename, mode) : fdopen(fd, mode);
  if (stream == nullptr) {
    olib_set_error(olib_error_system_call);
    close_descriptor(fd);
    _olib_delete_olib(obj);
    return nullptr;
  }
  obj->stream = stream;
  if (olib_set_filename(obj, filename) == nullptr) {
    // The stream owns the descriptor by now, so fclose closes both; closing fd as well could hit a
    // number already reused.
    std::fclose(stream);
    _olib_delete_olib(obj);
    return nullptr;
  }
  // The plus sign must directly follow the letter, as in "r+" or "r+b", to give both directions.
  if ((mode[0] == 'r' || mode[0] == 'w' || mode[0] == 'a') && mode[1] == '+')
    obj->direction = both_direction;
  else if (mode[0] == 'r')
    obj->direction = read_direction;
  else
    obj->direction = write_direction;
  if (!olib_cache_init(obj)) {
    std::fclose(stream);
    _olib_delete_olib(obj);
    return nullptr;
  }
  obj->opened_once = 1;
  // An adopted descriptor cannot be reopened by name.
  if (fd == -1) obj->cacheable = 1;
  return obj;
}

olib *olib_openr(const char *filename, const char *target) { return olib_fopen(filename, target, "r", -1); }

olib *olib_fdopenr(const char *filename, const char *target, int fd) {
  const int fdflags = fcntl(fd, F_GETFL);
  if (fdflags == -1) {
    // close may change errno, which the system call error relies on, so the value from fcntl is
    // kept across it.
    const int saved = errno;
    close(fd);
    errno = saved;
    olib_set_error(olib_error_system_call);
    return nullptr;
  }
  const char *mode;
  switch (fdflags & O_ACCMODE) {
    case O_RDONLY: mode = "r"; break;
    case O_WRONLY:
    case O_RDWR: mode = "r+"; break;
    default: _olib_abort("opncls", __LINE__, "olib_fdopenr");
  }
  return olib_fopen(filename, target, mode, fd);
}

// The failure paths here do not fclose the caller's stream, unlike those of olib_fopen.
olib *olib_openstreamr(const char *filename, const char *target, void *stream) {
  olib *obj = _olib_new_olib();
  if (obj == nullptr) return nullptr;
  if (olib_find_target(target, obj) == nullptr) {
    _olib_delete_olib(obj);
    return nullptr;
  }
  obj->stream = stream;
  if (olib_set_filename(obj, filename) == nullptr) {
    _olib_delete_olib(obj);
    return nullptr;
  }
  obj->direction = read_direction;
  if (!olib_cache_init(obj)) {
    _olib_delete_olib(obj);
    return nullptr;
  }
  return obj;
}

olib *olib_openr_iovec(const char *filename, const char *target,
                       void *(*open_func)(olib *obj, void *open_closure), void *open_closure,
                       int64_t (*pread_func)(olib *obj, void *stream, void *buffer, int64_t count, int64_t offset),
                       int (*close_func)(olib *obj, void *stream),
                       int (*stat_func)(olib *obj, void *stream, struct stat *sb)) {
  olib *obj = _olib_new_olib();
  if (obj == nullptr) return nullptr;
  if (olib_find_target(target, obj) == nullptr || olib_set_filename(obj, filename) == nullptr) {
    _olib_delete_olib(obj);
    return nullptr;
  }
  obj->direction = read_direction;
  // Target, name and direction are already set, so the call-back may consult them on the handle. A
  // null result abandons the open.
  void *stream = open_func(obj, open_closure);
  if (stream == nullptr) {
    _olib_delete_olib(obj);
    return nullptr;
  }
  auto *record = static_cast<olib_opncls_stream *>(olib_zalloc(obj, sizeof(olib_opncls_stream)));
  if (record == nullptr) {
    _olib_delete_olib(obj);
    return nullptr;
  }
  record->stream = stream;
  // pread is called without a null check and must be supplied; close and stat may be null.
  record->pread = pread_func;
  record->close = close_func;
  record->stat = stat_func;
  record->position = 0;
  obj->iovec = &opncls_iovec;
  obj->stream = record;
  return obj;
}

olib *olib_openw(const char *filename, const char *target) {
  olib *obj = _olib_new_olib();
  if (obj == nullptr) return nullptr;
  if (olib_find_target(target, obj) == nullptr || olib_set_filename(obj, filename) == nullptr) {
    _olib_delete_olib(obj);
    return nullptr;
  }
  obj->direction = write_direction;
  // olib_open_file gets only the handle, so name and direction must be in place before the call.
  if (olib_open_file(obj) == nullptr) {
    olib_set_error(olib_error_system_call);
    _olib_delete_olib(obj);
    return nullptr;
  }
  return obj;
}

olib *olib_create(const char *filename, olib *templ) {
  olib *obj = _olib_new_olib();
  if (obj == nullptr) return nullptr;
  if (olib_set_filename(obj, filename) == nullptr) {
    _olib_delete_olib(obj);
    return nullptr;
  }
  if (templ != nullptr) obj->target = templ->target;
  // No stream is opened. This undecided direction is the one state olib_make_writable accepts.
  obj->direction = no_direction;
  olib_set_format(obj, olib_object);
  return obj;
}

bool olib_make_writable(olib *obj) {
  if (obj->direction != no_direction) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  // Allocated outside the pool because memory_bclose releases the record with free. Size 0 with a
  // null buffer is the empty state memory_grow starts from.
  auto *mem = static_cast<olib_in_memory *>(olib_malloc(sizeof(olib_in_memory)));
  if (mem == nullptr) return false;
  mem->size = 0;
  mem->buffer = nullptr;
  obj->stream = mem;
  obj->flags |= OLIB_IN_MEMORY;
  obj->iovec = &_olib_memory_iovec;
  obj->origin = 0;
  obj->direction = write_direction;
  obj->position = 0;
  return true;
}

bool olib_make_readable(olib *obj) {
  if (obj->direction != write_direction || (obj->flags & OLIB_IN_MEMORY) == 0) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  // The contents must be written while format, sections and symbols still describe the object,
  // since the resets below discard them. Stream, I/O table and the in-memory flag are kept, so
  // later reads find the bytes just written.
  if (!obj->target->write_contents[obj->format](obj)) return false;
  if (!obj->target->close_and_cleanup(obj)) return false;
  obj->arch_info = &olib_default_arch_struct;
  obj->position = 0;
  obj->format = olib_unknown;
  obj->parent_archive = nullptr;
  obj->origin = 0;
  obj->opened_once = 0;
  obj->output_has_begun = 0;
  obj->cacheable = 0;
  obj->mtime_set = 0;
  obj->section_count = 0;
  obj->user_data = nullptr;
  obj->target_defaulted = 1;
  obj->direction = read_direction;
  obj->sections = nullptr;
  obj->symbol_count = 0;
  obj->symbols = nullptr;
  obj->private_data = nullptr;
  olib_section_list_clear(obj);
  // The result is not passed on: true from this function means the handle can be read, not that
  // its format was recognised.
  olib_check_format(obj, olib_object);
  return true;
}

bool olib_close(olib *obj) {
  if (obj->direction == write_direction || obj->direction == both_direction) {
    // If writing fails, the handle is neither closed nor freed and still belongs to the caller.
    if (!obj->target->write_contents[obj->format](obj)) return false;
  }
  return olib_close_all_done(obj);
}

// Closes without writing contents, for output that is already complete. Once the cleanup hook has
// succeeded, the handle is freed even if closing the stream fails, and must not be used again.
bool olib_close_all_done(olib *obj) {
  if (!obj->target->close_and_cleanup(obj)) return false;
  bool ok = true;
  if (obj->iovec != nullptr) ok = obj->iovec->bclose(obj) == 0;
  if (ok && obj->direction == write_direction && (obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)) != 0 &&
      obj->filename != nullptr) {
    struct stat buf;
    if (stat(obj->filename, &buf) == 0 && S_ISREG(buf.st_mode)) {
      // umask can only be read by setting it, so it is put back at once.
      const mode_t mask = umask(0);
      umask(mask);
      // Adds execute permission where the umask allows it: mode 0644 becomes 0755 under umask 022
      // and 0754 under 027. The final mask drops bits above 0777.
      chmod(obj->filename, (buf.st_mode | (0111 & ~mask)) & 0777);
    }
  }
  _olib_delete_olib(obj);
  return ok;
}

bool _olib_free_cached_info(olib *obj) {
  if (obj->pool != nullptr) {
    char *name = nullptr;
    if (obj->filename != nullptr) {
      // The name lies in the pool about to be freed, so it is copied to the heap first. If that
      // fails, nothing has been released and the handle is unchanged.
      name = strdup(obj->filename);
      if (name == nullptr) return false;
    }
    obj->filename = name;
    olib_hash_table_free(&obj->section_table);
    objalloc_free(obj->pool);
    obj->sections = nullptr;
    obj->section_last = nullptr;
    obj->symbols = nullptr;
    obj->private_data = nullptr;
    obj->user_data = nullptr;
    // The null pool tells _olib_delete_olib that the name is now a heap block, and makes a second
    // call here do nothing.
    obj->pool = nullptr;
  }
  return true;
}

// Needs a handle that still has its pool, so it must not follow _olib_free_cached_info.
void olib_release(olib *obj, void *block) { objalloc_free_block(obj->pool, block); }

// The name must not be null. A replaced name stays in the pool until the pool goes, so older
// pointers to it remain valid until then.
const char *olib_set_filename(olib *obj, const char *filename) {
  const size_t len = std::strlen(filename) + 1;
  char *copy = static_cast<char *>(olib_alloc(obj, len));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, filename, len);
  obj->filename = copy;
  return copy;
}
