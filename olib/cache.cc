// The open-file cache: the I/O table of handles backed by files.
//
// A link may open more inputs than the process may hold descriptors, so the
// cache raises the soft open-file limit to the hard one and keeps it open
// but for a reserve of an eighth (at least 16 descriptors) left to the rest
// of the program, and at least 10 files. When the system refuses a
// descriptor all the same, the cache closes its least recently used file,
// shrinks to what it holds, and tries again rather than fail. Handles with an open stream sit on a ring ordered by use,
// the most recent at the head; when the limit is reached the least recently
// used cacheable handle is closed after saving its position, and its next
// access reopens the file by name and seeks back, so callers never notice.
// Descriptors adopted from the caller are never closed behind its back.
//
// Files opened only for reading are not read through the stream's buffer:
// a link reads each input several times over (headers, symbols, each
// section's relocations, then each section's contents), and every seek
// would throw the stream's buffer away and cost a system call. Their reads
// are positioned reads at the handle's own position instead, served from a
// few windows shared by all handles: a window holds one aligned stretch of
// one file, so the many small reads of an object of a few pages cost one
// read from the system, and the windows are reused rather than kept per
// open file. A stream that takes no positioned reads (a pipe) falls back
// to its buffer. A pass that needs only a stretch of a file it has read
// whole before (the relocations, one small section, the local symbols) says
// so ahead of its reads: the window it fills then holds that stretch alone,
// instead of every page of the file copied again for a few of them.
//
// Files opened for writing are written the same way, with positioned writes
// from a few blocks shared by all handles. A block gathers a handle's writes
// to one stretch of its file (and the zeros of a gap between two of them
// where the file holds nothing yet) until it fills or is the least recently
// used when another stretch needs one. A linker writes its output one input
// at a time, each input's pieces to several places (code, unwind tables,
// strings) with alignment gaps; through the stream each jump cost a flush,
// a seek and a read of the stream's next page. A handle's blocks go out
// before it is read, stat'ed, flushed or closed. A stream that takes no
// positioned writes (a pipe), written only in order from its start, falls
// back to its buffer, as does a file opened for appending. A writer that
// would fill bytes in a buffer of its own only to write them (the linker
// reading and relocating an input section) may take their room in a block
// instead and fill them there: the bytes are then copied once.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "olib/olib.h"
#include "support/filenames.h"

olib *olib_last_cache = nullptr;
int open_files = 0;
int max_open_files = 0;

FILE *_olib_real_fopen(const char *filename, const char *mode) {
  // "e" opens the descriptor close-on-exec at once, without two more calls.
  char mode_cloexec[8];
  const size_t len = std::strlen(mode);
  if (len + 2 > sizeof mode_cloexec) {
    errno = EINVAL;
    return nullptr;
  }
  std::memcpy(mode_cloexec, mode, len);
  mode_cloexec[len] = 'e';
  mode_cloexec[len + 1] = '\0';
  return std::fopen(filename, mode_cloexec);
}

int _olib_real_fseek(FILE *file, int64_t offset, int whence) { return fseeko(file, offset, whence); }

int64_t _olib_real_ftell(FILE *file) { return ftello(file); }

int olib_cache_max_open(void) {
  if (max_open_files == 0) {
    struct rlimit rlim;
    long max;
    if (getrlimit(RLIMIT_NOFILE, &rlim) == 0 && rlim.rlim_cur != RLIM_INFINITY) {
      // A link can name more inputs than the usual soft limit lets a process
      // hold; the hard limit is ours to take. Every input beyond what the
      // cache keeps open is reopened at each access, and closing the least
      // recently used stream walks the C library's list of all open streams.
      if (rlim.rlim_max != RLIM_INFINITY && rlim.rlim_max > rlim.rlim_cur) {
        struct rlimit raised = {rlim.rlim_max, rlim.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rlim.rlim_cur = rlim.rlim_max;
      }
      // An eighth of the descriptors, and never fewer than the standard
      // streams, scripts, map, dependency and plug-in files need, stays
      // free for everything else.
      const rlim_t reserve = std::max<rlim_t>(rlim.rlim_cur / 8, 16);
      max = rlim.rlim_cur > reserve ? static_cast<long>(rlim.rlim_cur - reserve) : 0;
    } else {
      max = sysconf(_SC_OPEN_MAX) / 8;
    }
    if (max < 0) max = 0;
    max_open_files = max < 10 ? 10 : max > INT_MAX ? INT_MAX : static_cast<int>(max);
  }
  return max_open_files;
}

namespace {

// Whether OBJ's reads and writes are positioned (the reads of a file opened
// only for reading through the windows, writes through the blocks): its
// position is then the handle's own, and its stream's is never used.
bool positioned(const olib *obj) { return obj->direction != no_direction && !obj->stream_reads; }

bool writable(const olib *obj) {
  return obj->direction == write_direction || obj->direction == both_direction;
}

// Writes OBJ's blocks out; false with the library's error set.
bool write_back(olib *obj);

void insert(olib *obj) {
  if (olib_last_cache == nullptr) {
    obj->lru_next = obj;
    obj->lru_prev = obj;
  } else {
    obj->lru_next = olib_last_cache;
    obj->lru_prev = olib_last_cache->lru_prev;
    obj->lru_prev->lru_next = obj;
    obj->lru_next->lru_prev = obj;
  }
  olib_last_cache = obj;
}

void snip(olib *obj) {
  obj->lru_prev->lru_next = obj->lru_next;
  obj->lru_next->lru_prev = obj->lru_prev;
  if (olib_last_cache == obj) {
    olib_last_cache = obj->lru_next;
    if (olib_last_cache == obj) olib_last_cache = nullptr;
  }
}

bool cache_delete(olib *obj) {
  bool ok = write_back(obj);
  if (std::fclose(static_cast<FILE *>(obj->stream)) != 0) {
    olib_set_error(olib_error_system_call);
    ok = false;
  }
  snip(obj);
  obj->stream = nullptr;
  open_files--;
  return ok;
}

// The handle whose block holds bytes handed out by olib_cache_write_place
// and not yet filled: closing it would write them out unfilled.
const olib *placing;

// Closes the least recently used file that the cache may reopen.
bool close_one(void) {
  if (olib_last_cache == nullptr) return true;
  olib *victim = olib_last_cache->lru_prev;
  while (!victim->cacheable || victim == placing) {
    if (victim == olib_last_cache) return true;
    victim = victim->lru_prev;
  }
  if (!positioned(victim))
    victim->position = static_cast<uint64_t>(_olib_real_ftell(static_cast<FILE *>(victim->stream)));
  return cache_delete(victim);
}

FILE *stream_of(olib *obj, int mode) {
  if (obj == olib_last_cache && obj->stream != nullptr) return static_cast<FILE *>(obj->stream);
  return olib_cache_lookup_worker(obj, mode);
}

constexpr int window_count = 8;
constexpr uint64_t window_size = 0x8000;
constexpr uint64_t window_align = 0x1000;

// Bytes [start, start + length) of one handle's file, held in DATA. They
// belong to a handle record and the id it was given: a record freed and made
// again for another file is not their owner.
struct held_bytes {
  olib *owner;  // null while free
  uint32_t owner_id;
  uint64_t start, length;
  bool reaches_end;  // a read came short: the file ends at start + length
  uint64_t last_use;
  unsigned char *data;
};

bool owns(const held_bytes &b, const olib *obj) { return b.owner == obj && b.owner_id == obj->id; }

// A free record of SET, else the least recently used one.
template <size_t N>
held_bytes *least_recent(held_bytes (&set)[N]) {
  held_bytes *victim = &set[0];
  for (held_bytes &b : set) {
    if (b.owner == nullptr) return &b;
    if (b.last_use < victim->last_use) victim = &b;
  }
  return victim;
}

using read_window = held_bytes;

read_window windows[window_count];
uint64_t window_clock;

// The stretch [start, end) of one handle's file that its next reads fall
// in, as a pass announced it.
struct {
  olib *owner;
  uint32_t owner_id;
  uint64_t start, end;
} expected;

// Reads COUNT bytes at OFFSET of FILE into BUFFER, as many as the file has;
// -1 with errno set on an error. One call of the system reads less than 2
// GiB, so a large read takes several, in chunks, until the count is read or
// the file ends.
int64_t read_at(FILE *file, void *buffer, uint64_t count, uint64_t offset) {
  constexpr uint64_t max_chunk = 0x800000;
  const int fd = fileno(file);
  auto *out = static_cast<unsigned char *>(buffer);
  uint64_t done = 0;
  while (done < count) {
    const uint64_t chunk = std::min(count - done, max_chunk);
    const ssize_t got = pread(fd, out + done, chunk, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

// The window the last read was served from: most reads follow one another
// in one file, where that window holds them. Two windows that both hold a
// stretch of one file hold its same bytes (a file being written is not
// read through the windows), so which of them serves is all one.
read_window *last_window;

bool window_holds(const read_window &w, const olib *obj, uint64_t pos, uint64_t count) {
  if (!owns(w, obj) || pos < w.start || pos - w.start > w.length) return false;
  // A window that came short ends where the file ends.
  return count <= w.length - (pos - w.start) || w.reaches_end;
}

// The window that holds OBJ's bytes [POS, POS + COUNT), or all of them that
// the file has; null if none does.
read_window *window_holding(const olib *obj, uint64_t pos, uint64_t count) {
  if (last_window != nullptr && window_holds(*last_window, obj, pos, count)) return last_window;
  for (read_window &w : windows)
    if (window_holds(w, obj, pos, count)) return &w;
  return nullptr;
}

// Fills a window with the aligned stretch of OBJ's file around POS that
// holds COUNT bytes from POS (COUNT is below the window size); null with
// errno set when the read fails.
read_window *fill_window(olib *obj, FILE *file, uint64_t pos, uint64_t count) {
  read_window *victim = least_recent(windows);
  if (victim->data == nullptr) {
    victim->data = static_cast<unsigned char *>(std::malloc(window_size));
    if (victim->data == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  // Windows start at multiples of their size where the read fits, so a
  // file no larger than a window always comes whole, whatever is read
  // first; otherwise at the page of the read, or at the read itself. A read
  // inside the stretch announced for the handle takes that stretch alone.
  uint64_t start = pos & ~(window_size - 1);
  uint64_t length = window_size;
  if (expected.owner == obj && expected.owner_id == obj->id && pos >= expected.start && pos <= expected.end &&
      count <= expected.end - pos && expected.end - expected.start <= window_size) {
    start = expected.start;
    length = expected.end - expected.start;
  } else {
    if (pos - start > window_size - count) start = pos & ~(window_align - 1);
    if (pos - start > window_size - count) start = pos;
  }
  // A file only read is read to its end and no further: a stretch that
  // reaches past it would take a second read of the system, which comes
  // back empty, to tell where the file ends. Its size is asked for once,
  // at its first read, and kept as olib_get_size keeps it.
  if (obj->direction == read_direction && obj->cached_size == 0) {
    struct stat sb;
    if (fstat(fileno(file), &sb) == 0) obj->cached_size = sb.st_size > 0 ? static_cast<uint64_t>(sb.st_size) : 1;
  }
  const bool to_end = obj->direction == read_direction && obj->cached_size > 1 && start < obj->cached_size &&
                      obj->cached_size - start < length;
  if (to_end) length = obj->cached_size - start;
  victim->owner = nullptr;
  const int64_t got = read_at(file, victim->data, length, start);
  if (got < 0) return nullptr;
  victim->owner = obj;
  victim->owner_id = obj->id;
  victim->start = start;
  victim->length = static_cast<uint64_t>(got);
  victim->reaches_end = victim->length < length || to_end;
  return victim;
}

// A read or write that failed in the system: the library's error, with
// the system's errno kept for the caller's message.
int64_t system_failure() {
  const int saved = errno;
  olib_set_error(olib_error_system_call);
  errno = saved;
  return -1;
}

int64_t positioned_read(olib *obj, FILE *file, void *buffer, int64_t count) {
  const uint64_t pos = obj->position;
  const auto wanted = static_cast<uint64_t>(count);
  if (wanted >= window_size) {
    const int64_t got = read_at(file, buffer, wanted, pos);
    if (got < 0) return system_failure();
    if (got < count) olib_set_error(olib_error_file_truncated);
    return got;
  }
  read_window *w = window_holding(obj, pos, wanted);
  if (w == nullptr) w = fill_window(obj, file, pos, wanted);
  if (w == nullptr) return system_failure();
  last_window = w;
  w->last_use = ++window_clock;
  const uint64_t skip = pos - w->start;
  const uint64_t have = skip >= w->length ? 0 : w->length - skip;
  const uint64_t n = have < wanted ? have : wanted;
  if (n != 0) std::memcpy(buffer, w->data + skip, n);
  if (n < wanted) olib_set_error(olib_error_file_truncated);
  return static_cast<int64_t>(n);
}

constexpr int block_count = 32;
constexpr uint64_t block_size = 0x10000;

// A block holds bytes of one handle not yet written to its file. A
// handle's blocks never overlap, so the order in which they go out does not
// matter.
using write_block = held_bytes;

write_block blocks[block_count];
uint64_t block_clock;
// The block the last buffered write went to, and a bound below the start of
// every other block of its handle that lies after it: a write there that
// ends by the bound replaces nothing of another block.
write_block *last_block;
uint64_t last_block_bound;

// What the file of the handle `owner` holds that it has written: its first
// bytes up to its size when the handle first wrote, and the stretches its
// blocks and writes put out since, sorted and merged. Where none of them
// reaches, a gap may be filled with zeros in a block. A table that fills
// merges the two stretches closest together, the bytes between them
// counted as written: that only forgoes a fill.
struct written_span {
  uint64_t from, to;
};
constexpr int span_count = 32;
struct {
  olib *owner;
  uint32_t owner_id;
  int count;
  written_span spans[span_count];
} written;

bool written_in(uint64_t from, uint64_t to) {
  for (int i = 0; i < written.count; i++)
    if (written.spans[i].from < to && from < written.spans[i].to) return true;
  return false;
}

void add_written(uint64_t from, uint64_t to) {
  if (from >= to) return;
  int kept = 0;
  written_span *spans = written.spans;
  int at = -1;
  for (int i = 0; i < written.count; i++) {
    if (spans[i].to < from || spans[i].from > to) {
      if (at < 0 && spans[i].from > to) at = kept;
      spans[kept++] = spans[i];
      continue;
    }
    from = std::min(from, spans[i].from);
    to = std::max(to, spans[i].to);
  }
  if (at < 0) at = kept;
  if (kept == span_count) {
    // Full: the neighbours with the smallest gap become one.
    int best = 0;
    for (int i = 1; i + 1 < kept; i++)
      if (spans[i + 1].from - spans[i].to < spans[best + 1].from - spans[best].to) best = i;
    spans[best].to = spans[best + 1].to;
    for (int i = best + 1; i + 1 < kept; i++) spans[i] = spans[i + 1];
    kept--;
    if (at > best) at--;
    // The new stretch may now touch the merged one: add it again.
    written.count = kept;
    add_written(from, to);
    return;
  }
  for (int i = kept; i > at; i--) spans[i] = spans[i - 1];
  spans[at] = {from, to};
  written.count = kept + 1;
}

// Whether block B of OBJ may take a write of COUNT bytes at POS: the write
// starts inside the block's reach and ends within it.
bool holds_start(const write_block *b, const olib *obj, uint64_t pos, uint64_t count) {
  return b != nullptr && owns(*b, obj) && pos >= b->start && pos - b->start <= block_size &&
         count <= block_size - (pos - b->start);
}

// Whether POS is where OBJ's last buffered write ended.
bool owns_last_end(const olib *obj, uint64_t pos) {
  return last_block != nullptr && owns(*last_block, obj) && pos == last_block->start + last_block->length;
}

bool overlaps(const write_block &b, uint64_t from, uint64_t to) {
  return b.owner != nullptr && b.start < to && from < b.start + b.length;
}

// Writes COUNT bytes of BUFFER at OFFSET of FD, all or none; false with
// errno set.
bool write_at(int fd, const unsigned char *buffer, uint64_t count, uint64_t offset) {
  while (count != 0) {
    const ssize_t put = pwrite(fd, buffer, count, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = ENOSPC;
      return false;
    }
    buffer += put;
    count -= static_cast<uint64_t>(put);
    offset += static_cast<uint64_t>(put);
  }
  return true;
}

void wrote(const olib *obj, uint64_t from, uint64_t to) {
  if (written.owner == obj && written.owner_id == obj->id) add_written(from, to);
}

// Writes block B out; it is then free. A stream that takes no positioned
// writes gets the block through its buffer if the block holds the file's
// first bytes and nothing went out before; false with the library's error
// set otherwise.
bool write_out(write_block &b) {
  olib *obj = b.owner;
  b.owner = nullptr;
  if (b.length == 0) return true;
  auto *file = static_cast<FILE *>(obj->stream);
  bool ok = write_at(fileno(file), b.data, b.length, b.start);
  if (!ok && errno == ESPIPE && b.start == 0 && written.count == 0) {
    obj->stream_reads = 1;
    ok = std::fwrite(b.data, 1, b.length, file) == b.length;
  }
  if (!ok) {
    system_failure();
    return false;
  }
  wrote(obj, b.start, b.start + b.length);
  return true;
}

bool write_back(olib *obj) {
  bool ok = true;
  for (write_block &b : blocks)
    if (owns(b, obj)) ok &= write_out(b);
  return ok;
}

// A free block, or the least recently used one written out; null with the
// library's error set.
write_block *free_block() {
  write_block *victim = least_recent(blocks);
  if (victim->owner != nullptr && !write_out(*victim)) return nullptr;
  if (victim->data == nullptr) {
    victim->data = static_cast<unsigned char *>(std::malloc(block_size));
    if (victim->data == nullptr) {
      olib_set_error(olib_error_no_memory);
      return nullptr;
    }
  }
  return victim;
}

// -2: the handle's writes go through its stream from now on, this one
// included. A null BUFFER writes nothing: the block's room for the COUNT
// bytes (below a block's size) is handed out in PLACE for the caller to
// fill.
int64_t positioned_write(olib *obj, FILE *file, const void *buffer, int64_t count, unsigned char **place = nullptr) {
  const uint64_t pos = obj->position;
  const auto wanted = static_cast<uint64_t>(count);
  if (written.owner != obj || written.owner_id != obj->id) {
    // A stream opened for appending writes at its end whatever the
    // position: it keeps to its buffer.
    const int fdflags = fcntl(fileno(file), F_GETFL);
    struct stat sb;
    if (fdflags == -1 || fstat(fileno(file), &sb) != 0) return system_failure();
    if ((fdflags & O_APPEND) != 0) {
      obj->stream_reads = 1;
      return -2;
    }
    written.owner = obj;
    written.owner_id = obj->id;
    written.count = 0;
    if (S_ISREG(sb.st_mode)) add_written(0, static_cast<uint64_t>(sb.st_size));
  }
  // The block this write continues: it starts inside the block or at its
  // end, or after a gap the file has not been written in. Most writes go
  // on where the last one ended, in the block it went to: that one is
  // tried first.
  write_block *into = nullptr;
  const bool continued = holds_start(last_block, obj, pos, wanted) && pos <= last_block->start + last_block->length;
  if (continued) {
    into = last_block;
  } else {
    for (write_block &b : blocks) {
      if (!holds_start(&b, obj, pos, wanted)) continue;
      const uint64_t end = b.start + b.length;
      bool gap_free = pos <= end || !written_in(end, pos);
      if (pos > end)
        for (const write_block &other : blocks)
          if (&other != &b && overlaps(other, end, pos)) gap_free = false;
      if (gap_free) {
        into = &b;
        break;
      }
    }
  }
  // Another block holding bytes this write replaces goes out first: its
  // old bytes must not land after the new ones. (A gap filled was checked
  // to hold none. Blocks never overlap, so a write that continues the last
  // block and ends by its bound replaces nothing of another.)
  if (!continued || pos + wanted > last_block_bound)
    for (write_block &b : blocks)
      if (&b != into && owns(b, obj) && overlaps(b, pos, pos + wanted) && !write_out(b)) return -1;
  if (into == nullptr && wanted >= block_size) {
    if (!write_at(fileno(file), static_cast<const unsigned char *>(buffer), wanted, pos)) {
      if (errno == ESPIPE && pos == 0 && written.count == 0) {
        obj->stream_reads = 1;
        return -2;
      }
      return system_failure();
    }
    wrote(obj, pos, pos + wanted);
    return count;
  }
  // A write that goes on where the last one ended but no longer fits its
  // block: a file written in order would otherwise hold every block until
  // the least recently used one must go, each of them memory touched for
  // the first time. That block goes out now, to be taken again.
  if (into == nullptr && owns_last_end(obj, pos) && !write_out(*last_block)) return -1;
  if (into == nullptr) {
    into = free_block();
    if (into == nullptr) return -1;
    if (obj->stream_reads) {
      // The stream took what was written so far: it goes on only where
      // that ended.
      if (written.count == 1 && written.spans[0].from == 0 && pos == written.spans[0].to) return -2;
      errno = ESPIPE;
      return system_failure();
    }
    into->owner = obj;
    into->owner_id = obj->id;
    into->start = pos;
    into->length = 0;
  }
  into->last_use = ++block_clock;
  if (!continued) {
    last_block = into;
    last_block_bound = UINT64_MAX;
    for (const write_block &b : blocks)
      if (&b != into && owns(b, obj) && b.start > into->start) last_block_bound = std::min(last_block_bound, b.start);
  }
  const uint64_t at = pos - into->start;
  if (at > into->length) std::memset(into->data + into->length, 0, at - into->length);
  if (buffer != nullptr)
    std::memcpy(into->data + at, buffer, wanted);
  else
    *place = into->data + at;
  if (at + wanted > into->length) into->length = at + wanted;
  return count;
}

// Reads of a handle open for writing skip the windows, which would miss
// what it writes: its blocks go out first.
int64_t direct_read(olib *obj, FILE *file, void *buffer, int64_t count) {
  if (!write_back(obj)) return -1;
  const int64_t got = read_at(file, buffer, static_cast<uint64_t>(count), obj->position);
  if (got < 0) return system_failure();
  if (got < count) olib_set_error(olib_error_file_truncated);
  return got;
}

int64_t cache_bread(olib *obj, void *buffer, int64_t count) {
  FILE *file = stream_of(obj, cache_normal);
  if (file == nullptr) return -1;
  if (positioned(obj)) {
    const int64_t got = count == 0     ? 0
                        : writable(obj) ? direct_read(obj, file, buffer, count)
                                        : positioned_read(obj, file, buffer, count);
    if (got >= 0 || errno != ESPIPE) return got;
    // A stream that cannot be read at a position is read in order, as it
    // comes, from where the handle stands: the start.
    obj->stream_reads = 1;
    if (obj->position != 0) return -1;
  }
  constexpr int64_t max_chunk = 0x800000;
  int64_t total = 0;
  auto *out = static_cast<char *>(buffer);
  while (total < count) {
    const int64_t chunk = count - total < max_chunk ? count - total : max_chunk;
    const size_t got = std::fread(out + total, 1, static_cast<size_t>(chunk), file);
    total += static_cast<int64_t>(got);
    if (static_cast<int64_t>(got) < chunk) {
      olib_set_error(std::ferror(file) ? olib_error_system_call : olib_error_file_truncated);
      break;
    }
  }
  return total;
}

int64_t cache_bwrite(olib *obj, const void *buffer, int64_t count) {
  FILE *file = stream_of(obj, cache_normal);
  if (file == nullptr) return 0;
  if (positioned(obj) && count > 0) {
    const int64_t put = positioned_write(obj, file, buffer, count);
    // Otherwise the stream takes this write and the later ones, in order.
    if (put != -2) return put;
  }
  const size_t written = std::fwrite(buffer, 1, static_cast<size_t>(count), file);
  if (static_cast<int64_t>(written) < count && std::ferror(file)) {
    olib_set_error(olib_error_system_call);
    return -1;
  }
  return static_cast<int64_t>(written);
}

int64_t cache_btell(olib *obj) {
  if (positioned(obj)) return static_cast<int64_t>(obj->position);
  FILE *file = stream_of(obj, cache_no_open);
  if (file == nullptr) return static_cast<int64_t>(obj->position);
  return _olib_real_ftell(file);
}

int cache_bseek(olib *obj, int64_t offset, int whence) {
  if (positioned(obj)) {
    // The handle's position is the one the next read uses.
    const int64_t target = whence == SEEK_CUR ? static_cast<int64_t>(obj->position) + offset : offset;
    if (target < 0) {
      errno = EINVAL;
      return -1;
    }
    return 0;
  }
  FILE *file = stream_of(obj, whence == SEEK_CUR ? cache_normal : cache_no_seek);
  if (file == nullptr) return -1;
  return _olib_real_fseek(file, offset, whence);
}

int cache_bclose(olib *obj) {
  bool ok = true;
  if (obj->iovec == &cache_iovec && obj->stream != nullptr) ok = cache_delete(obj);
  olib_cache_forget(obj);
  return ok ? 0 : -1;
}

int cache_bflush(olib *obj) {
  FILE *file = stream_of(obj, cache_no_open);
  if (file == nullptr) return 0;
  if (!write_back(obj)) return -1;
  const int result = std::fflush(file);
  if (result < 0) olib_set_error(olib_error_system_call);
  return result;
}

int cache_bstat(olib *obj, struct stat *sb) {
  FILE *file = stream_of(obj, cache_no_seek_error);
  if (file == nullptr || !write_back(obj)) return -1;
  const int result = fstat(fileno(file), sb);
  if (result < 0) olib_set_error(olib_error_system_call);
  return result;
}

void *cache_bmmap(olib *obj, void *, uint64_t, int, int, int64_t, void **, uint64_t *) {
  if ((obj->flags & OLIB_IN_MEMORY) != 0) _olib_abort("cache", __LINE__, "cache_bmmap");
  return reinterpret_cast<void *>(-1);
}

}  // namespace

const olib_iovec cache_iovec = {
    cache_bread, cache_bwrite, cache_btell, cache_bseek, cache_bclose, cache_bflush, cache_bstat, cache_bmmap,
};

unsigned char *olib_cache_write_place(olib *obj, uint64_t count) {
  if (obj->iovec != &cache_iovec || count == 0 || count >= block_size) return nullptr;
  FILE *file = stream_of(obj, cache_normal);
  if (file == nullptr || !positioned(obj) || !writable(obj)) return nullptr;
  // The usual placement goes on in the block that took the handle's last
  // write, where positioned_write would put it, and ends by the next
  // block: nothing to look for and nothing to write out first.
  if (last_block != nullptr && owns(*last_block, obj) && written.owner == obj && written.owner_id == obj->id) {
    const uint64_t pos = obj->position, at = pos - last_block->start;
    if (pos >= last_block->start && at <= last_block->length && count <= block_size - at &&
        pos + count <= last_block_bound) {
      last_block->last_use = ++block_clock;
      if (at + count > last_block->length) last_block->length = at + count;
      placing = obj;
      return last_block->data + at;
    }
  }
  unsigned char *place = nullptr;
  if (positioned_write(obj, file, nullptr, static_cast<int64_t>(count), &place) != static_cast<int64_t>(count))
    return nullptr;
  placing = obj;
  return place;
}

void olib_cache_write_placed(void) { placing = nullptr; }

void olib_cache_expect_reads(olib *obj, uint64_t from, uint64_t to) {
  expected.owner = from < to ? obj : nullptr;
  expected.owner_id = obj->id;
  expected.start = from;
  expected.end = to;
}

void olib_cache_forget(olib *obj) {
  for (read_window &w : windows)
    if (w.owner == obj) w.owner = nullptr;
  // A handle dropped without closing drops what it had not written.
  for (write_block &b : blocks)
    if (b.owner == obj) b.owner = nullptr;
  if (written.owner == obj) written.owner = nullptr;
  if (expected.owner == obj) expected.owner = nullptr;
}

bool olib_cache_init(olib *obj) {
  if (obj->stream == nullptr) olib_assert("cache", __LINE__);
  if (open_files >= olib_cache_max_open() && !close_one()) return false;
  obj->iovec = &cache_iovec;
  insert(obj);
  open_files++;
  return true;
}

bool olib_cache_close(olib *obj) {
  if (obj->iovec != &cache_iovec || obj->stream == nullptr) return true;
  return cache_delete(obj);
}

bool olib_cache_close_all(void) {
  bool ok = true;
  while (olib_last_cache != nullptr) {
    olib *head = olib_last_cache;
    ok &= olib_cache_close(head);
    // A head that is not a cache handle would never leave the ring.
    if (olib_last_cache == head) break;
  }
  return ok;
}

// fopen that, when the process is out of descriptors, closes the least
// recently used cached file and tries again: the cache then keeps no more
// files than it held when the system said no.
FILE *_olib_cache_fopen(const char *filename, const char *mode) {
  for (;;) {
    FILE *file = _olib_real_fopen(filename, mode);
    if (file != nullptr || (errno != EMFILE && errno != ENFILE)) return file;
    const int before = open_files;
    if (before == 0 || !close_one() || open_files == before) {
      errno = EMFILE;
      return nullptr;
    }
    max_open_files = before;
  }
}

FILE *olib_open_file(olib *obj) {
  obj->cacheable = 1;
  if (open_files >= olib_cache_max_open() && !close_one()) return nullptr;
  FILE *file = nullptr;
  switch (obj->direction) {
    case read_direction:
    case no_direction:
      file = _olib_cache_fopen(obj->filename, "r");
      break;
    case both_direction:
    case write_direction:
      if (obj->opened_once) {
        file = _olib_cache_fopen(obj->filename, "r+");
        if (file == nullptr) file = _olib_cache_fopen(obj->filename, "w+");
      } else {
        // Remove an existing file first rather than truncating it: another
        // name may link to it, and a running program may map it.
        struct stat sb;
        if (stat(obj->filename, &sb) == 0 && sb.st_size != 0) unlink_if_ordinary(obj->filename);
        file = _olib_cache_fopen(obj->filename, "w+");
        obj->opened_once = 1;
      }
      break;
  }
  if (file == nullptr) {
    olib_set_error(olib_error_system_call);
    return nullptr;
  }
  obj->stream = file;
  if (!olib_cache_init(obj)) {
    std::fclose(file);
    obj->stream = nullptr;
    return nullptr;
  }
  return file;
}

FILE *olib_cache_lookup_worker(olib *obj, int mode) {
  if ((obj->flags & OLIB_IN_MEMORY) != 0 ||
      (obj->parent_archive != nullptr && !obj->parent_archive->is_thin_archive))
    _olib_abort("cache", __LINE__, "olib_cache_lookup_worker");
  if (obj->stream != nullptr) {
    if (obj != olib_last_cache) {
      snip(obj);
      insert(obj);
    }
    return static_cast<FILE *>(obj->stream);
  }
  if ((mode & cache_no_open) != 0) return nullptr;
  FILE *file = olib_open_file(obj);
  if (file != nullptr) {
    if ((mode & cache_no_seek) != 0 || positioned(obj)) return file;
    if (_olib_real_fseek(file, static_cast<int64_t>(obj->position), SEEK_SET) == 0 ||
        (mode & cache_no_seek_error) != 0)
      return file;
    olib_set_error(olib_error_system_call);
  }
  _olib_error_handler("reopening %pB: %s\n", obj, olib_errmsg(olib_get_error()));
  return nullptr;
}
