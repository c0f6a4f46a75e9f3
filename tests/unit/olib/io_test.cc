// Opening and closing handles, positioned I/O, the in-memory I/O table, the
// call-back I/O table, archive-member windows, the open-file cache and its
// read windows and write blocks.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "test_util.h"

// Memory exhaustion is part of what these tests provoke: let the allocator
// report it by a null result as the platform's does.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {
// When not 0, the most bytes one positioned read of the system gives: a
// real file's reads come short the same way past 2 GiB, which a test can
// show on a small file with a small limit.
size_t pread_limit;
// How many positioned reads the system was asked for.
size_t pread_calls;
}  // namespace

extern "C" ssize_t pread64(int fd, void *buffer, size_t count, off64_t offset) {
  pread_calls++;
  if (pread_limit != 0 && count > pread_limit) count = pread_limit;
  return syscall(SYS_pread64, fd, buffer, count, offset);
}
extern "C" ssize_t pread(int fd, void *buffer, size_t count, off_t offset) {
  return pread64(fd, buffer, count, offset);
}

namespace {

using olib_test::pattern;
using olib_test::read_file;
using olib_test::scratch_path;
using olib_test::write_file;

TEST(Open, MissingFileIsASystemCallError) {
  const int before = open_files;
  EXPECT_EQ(olib_openr(scratch_path("does-not-exist").c_str(), nullptr), nullptr);
  EXPECT_EQ(olib_get_error(), olib_error_system_call);
  EXPECT_EQ(open_files, before);
}

TEST(Open, UnknownTargetIsRefused) {
  const std::string path = write_file("any.bin", {1, 2, 3});
  EXPECT_EQ(olib_openr(path.c_str(), "no-such-format"), nullptr);
  EXPECT_EQ(olib_get_error(), olib_error_invalid_target);
}

TEST(Open, DirectionFromMode) {
  const std::string path = write_file("modes.bin", {1, 2, 3});
  const struct {
    const char *mode;
    unsigned direction;
  } rows[] = {{"r", read_direction}, {"r+", both_direction}, {"a", write_direction}, {"a+", both_direction}};
  for (const auto &row : rows) {
    olib *obj = olib_fopen(path.c_str(), "binary", row.mode, -1);
    ASSERT_NE(obj, nullptr) << row.mode;
    EXPECT_EQ(obj->direction, row.direction) << row.mode;
    EXPECT_EQ(obj->cacheable, 1u) << row.mode;
    EXPECT_EQ(obj->target_defaulted, 0u) << row.mode;
    EXPECT_TRUE(olib_close_all_done(obj)) << row.mode;
  }
}

// Descriptors the library opens do not leak into programs the linker runs
// (a plug-in's helpers).
TEST(Open, DescriptorsAreCloseOnExec) {
  const std::string in_path = write_file("cloexec.bin", {1, 2, 3});
  olib *in = olib_openr(in_path.c_str(), "binary");
  olib *out = olib_openw(scratch_path("cloexec.out").c_str(), "binary");
  ASSERT_TRUE(in != nullptr && out != nullptr);
  for (olib *obj : {in, out})
    EXPECT_NE(fcntl(fileno(static_cast<FILE *>(obj->stream)), F_GETFD) & FD_CLOEXEC, 0) << obj->filename;
  EXPECT_TRUE(olib_close(in));
  EXPECT_TRUE(olib_close_all_done(out));
}

TEST(Open, AdoptedDescriptorIsNotCacheable) {
  const std::string path = write_file("fd.bin", {9, 8, 7});
  const int fd = open(path.c_str(), O_RDONLY);
  olib *obj = olib_fdopenr(path.c_str(), "binary", fd);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->cacheable, 0u);
  EXPECT_EQ(obj->direction, read_direction);
  uint8_t buf[3];
  EXPECT_EQ(olib_bread(buf, 3, obj), 3);
  EXPECT_EQ(buf[0], 9);
  EXPECT_TRUE(olib_close(obj));
  EXPECT_EQ(olib_fdopenr(path.c_str(), nullptr, -1), nullptr);
  EXPECT_EQ(olib_get_error(), olib_error_system_call);
}

TEST(Pool, AllocationRules) {
  olib_test::bare_handle h(&binary_vec);
  void *a = olib_alloc(h.obj, 0);
  void *b = olib_alloc(h.obj, 0);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  olib_set_error(olib_error_no_error);
  EXPECT_EQ(olib_alloc(h.obj, ~uint64_t{0}), nullptr);
  EXPECT_EQ(olib_get_error(), olib_error_no_memory);
  auto *z = static_cast<uint8_t *>(olib_zalloc(h.obj, 100));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 100; i++) EXPECT_EQ(z[i], 0) << i;
}

TEST(Malloc, NegativeSizesAndReallocation) {
  olib_set_error(olib_error_no_error);
  EXPECT_EQ(olib_malloc(uint64_t{1} << 63), nullptr);
  EXPECT_EQ(olib_get_error(), olib_error_no_memory);
  void *block = olib_malloc(16);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(olib_realloc(block, uint64_t{1} << 63), nullptr);
  std::memset(block, 1, 16);  // still ours
  EXPECT_EQ(olib_realloc_or_free(block, uint64_t{1} << 63), nullptr);  // and now freed
}

TEST(MemoryIo, SeekPastEndThenWriteGrowsWithZeros) {
  olib_test::bare_handle h(&binary_vec);
  h.obj->format = olib_object;
  ASSERT_TRUE(olib_make_writable(h.obj));
  ASSERT_EQ(olib_seek(h.obj, 200, SEEK_SET), 0);
  const uint8_t one = 0xab;
  ASSERT_EQ(olib_bwrite(&one, 1, h.obj), 1);
  auto *mem = static_cast<olib_in_memory *>(h.obj->stream);
  EXPECT_EQ(mem->size, 201u);
  for (int i = 0; i < 256; i++) EXPECT_EQ(mem->buffer[i], i == 200 ? 0xab : 0) << i;
  struct stat sb;
  EXPECT_EQ(olib_stat(h.obj, &sb), 0);
  EXPECT_EQ(sb.st_size, 201);
  EXPECT_EQ(h.obj->iovec->bclose(h.obj), 0);
  h.obj->iovec = nullptr;
}

TEST(MemoryIo, FailedGrowthLeavesNoDanglingBuffer) {
  olib_test::bare_handle h(&binary_vec);
  ASSERT_TRUE(olib_make_writable(h.obj));
  const std::vector<uint8_t> data = pattern(300, 1);
  ASSERT_EQ(olib_bwrite(data.data(), 300, h.obj), 300);
  // Far beyond what can be allocated: the growth fails.
  EXPECT_NE(olib_seek(h.obj, int64_t{1} << 60, SEEK_SET), 0);
  auto *mem = static_cast<olib_in_memory *>(h.obj->stream);
  EXPECT_EQ(mem->size, 0u);
  EXPECT_EQ(mem->buffer, nullptr);
  // The handle stays usable: writing at the start works again.
  ASSERT_EQ(olib_seek(h.obj, 0, SEEK_SET), 0);
  ASSERT_EQ(olib_bwrite(data.data(), 10, h.obj), 10);
  EXPECT_EQ(mem->size, 10u);
  EXPECT_EQ(std::memcmp(mem->buffer, data.data(), 10), 0);
  EXPECT_EQ(h.obj->iovec->bclose(h.obj), 0);
  h.obj->iovec = nullptr;
}

TEST(MemoryIo, ReadOnlySeekPastEndIsTruncated) {
  olib_test::bare_handle h(&binary_vec);
  ASSERT_TRUE(olib_make_writable(h.obj));
  const std::vector<uint8_t> data = pattern(50, 3);
  ASSERT_EQ(olib_bwrite(data.data(), 50, h.obj), 50);
  h.obj->direction = read_direction;
  olib_set_error(olib_error_no_error);
  EXPECT_NE(olib_seek(h.obj, 80, SEEK_SET), 0);
  EXPECT_EQ(olib_get_error(), olib_error_file_truncated);
  EXPECT_EQ(h.obj->position, 50u);
  // A read across the end returns what there is.
  ASSERT_EQ(olib_seek(h.obj, 40, SEEK_SET), 0);
  uint8_t buf[20];
  EXPECT_EQ(olib_bread(buf, 20, h.obj), 10);
  EXPECT_EQ(olib_get_error(), olib_error_file_truncated);
  EXPECT_EQ(std::memcmp(buf, data.data() + 40, 10), 0);
  EXPECT_EQ(h.obj->iovec->bclose(h.obj), 0);
  h.obj->iovec = nullptr;
}

TEST(MakeWritable, StateRules) {
  const std::string path = write_file("state.bin", {1});
  olib *obj = olib_openr(path.c_str(), "binary");
  ASSERT_NE(obj, nullptr);
  EXPECT_FALSE(olib_make_readable(obj));
  EXPECT_EQ(olib_get_error(), olib_error_invalid_operation);
  EXPECT_FALSE(olib_make_writable(obj));
  EXPECT_EQ(olib_get_error(), olib_error_invalid_operation);
  EXPECT_TRUE(olib_close(obj));
}

TEST(MakeReadable, InMemoryBinaryRoundTrip) {
  olib_test::bare_handle templ(&binary_vec);
  olib *obj = olib_create("image", templ.obj);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->format, olib_object);
  EXPECT_EQ(obj->direction, no_direction);
  ASSERT_TRUE(olib_make_writable(obj));
  olib_section *sec = olib_make_section_with_flags(obj, ".data", SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS);
  ASSERT_NE(sec, nullptr);
  ASSERT_TRUE(olib_set_section_size(sec, 4));
  const uint8_t bytes[4] = {1, 2, 3, 4};
  ASSERT_TRUE(olib_set_section_contents(obj, sec, bytes, 0, 4));
  // Recognition after the switch only knows the default target, which the
  // raw format refuses: the handle is readable but of unknown format.
  ASSERT_TRUE(olib_make_readable(obj));
  EXPECT_EQ(obj->direction, read_direction);
  uint8_t back[4];
  ASSERT_EQ(olib_seek(obj, 0, SEEK_SET), 0);
  EXPECT_EQ(olib_bread(back, 4, obj), 4);
  EXPECT_EQ(std::memcmp(back, bytes, 4), 0);
  EXPECT_TRUE(olib_close(obj));
}

struct callback_file {
  std::vector<uint8_t> bytes;
  int closes = 0;
};

TEST(CallbackIo, ReadsThroughCallbacks) {
  static callback_file file;
  file.bytes = pattern(64, 5);
  olib *obj = olib_openr_iovec(
      "cb", "binary", [](olib *, void *closure) { return closure; }, &file,
      [](olib *, void *stream, void *buf, int64_t n, int64_t off) -> int64_t {
        auto *f = static_cast<callback_file *>(stream);
        if (off >= static_cast<int64_t>(f->bytes.size())) return 0;
        const int64_t take = std::min<int64_t>(n, static_cast<int64_t>(f->bytes.size()) - off);
        std::memcpy(buf, f->bytes.data() + off, take);
        return take;
      },
      [](olib *, void *stream) {
        static_cast<callback_file *>(stream)->closes++;
        return 0;
      },
      nullptr);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->iovec, &opncls_iovec);
  uint8_t buf[16];
  ASSERT_EQ(olib_seek(obj, 10, SEEK_SET), 0);
  EXPECT_EQ(olib_bread(buf, 16, obj), 16);
  EXPECT_EQ(std::memcmp(buf, file.bytes.data() + 10, 16), 0);
  EXPECT_EQ(olib_tell(obj), 26);
  EXPECT_EQ(olib_bwrite(buf, 1, obj), -1);
  EXPECT_TRUE(olib_close(obj));
  EXPECT_EQ(file.closes, 1);
}

// An archive member handle over a plain file: its data starts at `origin`.
struct member_window {
  olib *archive;
  olib *member;
  member_window(const std::string &path, uint64_t origin, uint64_t size) {
    archive = olib_openr(path.c_str(), "binary");
    member = _olib_new_olib_contained_in(archive);
    auto *info = static_cast<member_header_info *>(calloc(1, sizeof(member_header_info)));
    info->parsed_size = size;
    member->member_data = info;
    member->origin = origin;
    olib_set_filename(member, "m.o");
  }
  ~member_window() {
    _olib_delete_olib(member);
    olib_close(archive);
  }
};

TEST(MemberIo, ReadsStopAtTheMemberEnd) {
  const std::vector<uint8_t> data = pattern(400, 11);
  const std::string path = write_file("archive.bin", data);
  member_window w(path, 60, 100);
  uint8_t buf[10];
  ASSERT_EQ(olib_seek(w.member, 95, SEEK_SET), 0);
  EXPECT_EQ(olib_bread(buf, 10, w.member), 5);
  EXPECT_EQ(std::memcmp(buf, data.data() + 155, 5), 0);
  ASSERT_EQ(olib_seek(w.member, 100, SEEK_SET), 0);
  olib_set_error(olib_error_no_error);
  EXPECT_EQ(olib_bread(buf, 10, w.member), -1);
  EXPECT_EQ(olib_get_error(), olib_error_invalid_operation);
  ASSERT_EQ(olib_seek(w.member, 3, SEEK_SET), 0);
  EXPECT_EQ(olib_tell(w.member), 3);
  EXPECT_EQ(w.archive->position, 63u);
  EXPECT_EQ(olib_get_file_size(w.member), 100u);
}

TEST(MemberIo, FileSizeOfMembers) {
  const std::string path = write_file("archive3.bin", pattern(200, 3));
  member_window w(path, 60, 500);
  // Bounded by the archive's size, unless the member is compressed.
  EXPECT_EQ(olib_get_file_size(w.member), 200u);
  char header[60];
  std::memset(header, ' ', sizeof header);
  header[58] = 'Z';
  header[59] = '\n';
  static_cast<member_header_info *>(w.member->member_data)->arch_header = header;
  EXPECT_EQ(olib_get_file_size(w.member), 500u);
  static_cast<member_header_info *>(w.member->member_data)->arch_header = nullptr;
}

TEST(MemberIo, SectionReadsPastTheMemberFail) {
  const std::string path = write_file("archive2.bin", pattern(400, 2));
  member_window w(path, 60, 100);
  olib_section *sec = olib_make_section_with_flags(w.member, ".data", SEC_HAS_CONTENTS);
  ASSERT_NE(sec, nullptr);
  sec->size = 80;
  sec->filepos = 40;
  uint8_t buf[80];
  olib_set_error(olib_error_no_error);
  EXPECT_FALSE(_olib_generic_get_section_contents(w.member, sec, buf, 0, 80));
  EXPECT_EQ(olib_get_error(), olib_error_invalid_operation);
  EXPECT_TRUE(_olib_generic_get_section_contents(w.member, sec, buf, 0, 60));
}

TEST(Close, ExecutableOutputsBecomeExecutable) {
  // An existing empty file is written in place and keeps its mode; any
  // other is replaced by a new file.
  const struct {
    const char *name;
    mode_t mask;
    int existing_mode;  // -1: no file before
    mode_t expected;
  } rows[] = {
      {"exe022", 022, -1, 0755},
      {"exe077", 077, -1, 0700},
      {"exe077-existing", 077, 0644, 0744},
  };
  for (const auto &row : rows) {
    const std::string path = scratch_path(row.name);
    if (row.existing_mode >= 0) {
      write_file(row.name, {});
      chmod(path.c_str(), row.existing_mode);
    }
    const mode_t saved = umask(row.mask);
    olib *obj = olib_openw(path.c_str(), "binary");
    ASSERT_NE(obj, nullptr) << row.name;
    ASSERT_TRUE(olib_set_format(obj, olib_object));
    ASSERT_TRUE(olib_set_file_flags(obj, OLIB_EXECUTABLE));
    ASSERT_TRUE(olib_close(obj));
    umask(saved);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, row.expected) << row.name;
  }
}

int limit_for(rlim_t soft, rlim_t hard) {
  struct rlimit rl = {soft, hard};
  setrlimit(RLIMIT_NOFILE, &rl);
  max_open_files = 0;
  return olib_cache_max_open();
}

// The cache takes the hard limit and keeps all but a reserve of an eighth
// (at least 16 descriptors) for inputs, and at least ten.
TEST(OpenFileCache, LimitFollowsTheDescriptorLimit) {
  const struct {
    rlim_t soft, hard;
    int expected;
  } rows[] = {{80, 80, 64}, {1024, 1024, 896}, {11, 11, 10}, {8, 8, 10}, {64, 1024, 896}, {30, 30, 14}};
  for (const auto &row : rows)
    EXPECT_EXIT(_exit(limit_for(row.soft, row.hard) == row.expected ? 0 : 1), ::testing::ExitedWithCode(0), "")
        << row.soft << "/" << row.hard;
}

// Twelve files through a cache of ten: the least recently used are closed
// and transparently reopened at their saved positions.
int cache_round_trip() {
  max_open_files = 10;
  olib_cache_close_all();
  constexpr int n = 12;
  olib *objs[n];
  std::vector<std::vector<uint8_t>> contents;
  for (int i = 0; i < n; i++) {
    contents.push_back(pattern(64, static_cast<uint8_t>(i * 13)));
    const std::string path = write_file("cache" + std::to_string(i), contents.back());
    objs[i] = olib_openr(path.c_str(), "binary");
    if (objs[i] == nullptr) return 3;
    if (open_files > 10) return 4;
    uint8_t first[8];
    if (olib_bread(first, 8, objs[i]) != 8 || std::memcmp(first, contents[i].data(), 8) != 0) return 5;
  }
  if (open_files != 10) return 6;
  // The two least recently used were closed, their positions kept.
  if (objs[0]->stream != nullptr || objs[1]->stream != nullptr || objs[0]->position != 8) return 7;
  for (int i = 0; i < n; i++) {
    uint8_t rest[56];
    if (olib_bread(rest, 56, objs[i]) != 56) return 8;
    if (std::memcmp(rest, contents[i].data() + 8, 56) != 0) return 9;
    if (open_files > 10) return 10;
  }
  for (int i = 0; i < n; i++) {
    if (!olib_close(objs[i])) return 11;
  }
  return open_files == 0 ? 0 : 12;
}

TEST(OpenFileCache, LeastRecentlyUsedAreReopenedTransparently) {
  EXPECT_EXIT(_exit(cache_round_trip()), ::testing::ExitedWithCode(0), "");
}

// A cache that reckons with more descriptors than the system gives closes
// its least recently used files and reopens them instead of failing.
int cache_out_of_descriptors() {
  olib_cache_close_all();
  constexpr int n = 40;
  std::vector<std::vector<uint8_t>> contents;
  std::vector<std::string> paths;
  for (int i = 0; i < n; i++) {
    contents.push_back(pattern(64, static_cast<uint8_t>(i * 7)));
    paths.push_back(write_file("emfile" + std::to_string(i), contents.back()));
  }
  // Room for twelve files: new descriptors take the lowest free numbers,
  // which must lie below the limit.
  int limit = 0;
  for (int free_slots = 0; free_slots < 12; limit++)
    if (fcntl(limit, F_GETFD) == -1) free_slots++;
  struct rlimit rl = {rlim_t(limit), rlim_t(limit)};
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
  max_open_files = 1000;
  olib *objs[n];
  for (int i = 0; i < n; i++) {
    objs[i] = olib_openr(paths[i].c_str(), "binary");
    if (objs[i] == nullptr) return 3;
    uint8_t first[8];
    if (olib_bread(first, 8, objs[i]) != 8 || std::memcmp(first, contents[i].data(), 8) != 0) return 4;
  }
  if (max_open_files > 12) return 5;
  for (int i = 0; i < n; i++) {
    uint8_t rest[56];
    if (olib_bread(rest, 56, objs[i]) != 56 || std::memcmp(rest, contents[i].data() + 8, 56) != 0) return 6;
  }
  for (int i = 0; i < n; i++)
    if (!olib_close(objs[i])) return 7;
  return 0;
}

TEST(OpenFileCache, OutOfDescriptorsClosesAndReopens) {
  EXPECT_EXIT(_exit(cache_out_of_descriptors()), ::testing::ExitedWithCode(0), "");
}

TEST(OpenFileCache, SetPositionSeekSkipsTheIoTable) {
  const std::string path = write_file("seek.bin", pattern(32, 0));
  olib *obj = olib_openr(path.c_str(), "binary");
  ASSERT_NE(obj, nullptr);
  ASSERT_EQ(olib_seek(obj, 16, SEEK_SET), 0);
  // With the file closed behind the handle's back, a seek to the current
  // position must not need it.
  ASSERT_TRUE(olib_cache_close(obj));
  EXPECT_EQ(olib_seek(obj, 16, SEEK_SET), 0);
  EXPECT_EQ(obj->stream, nullptr);
  EXPECT_EQ(olib_tell(obj), 16);
  uint8_t b;
  EXPECT_EQ(olib_bread(&b, 1, obj), 1);
  EXPECT_EQ(b, pattern(32, 0)[16]);
  EXPECT_TRUE(olib_close(obj));
}

TEST(OpenFileCache, FailedReopenIsReported) {
  const std::string path = write_file("vanish.bin", pattern(8, 0));
  olib *obj = olib_openr(path.c_str(), "binary");
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(olib_cache_close(obj));
  std::remove(path.c_str());
  ::testing::internal::CaptureStderr();
  uint8_t b;
  EXPECT_EQ(olib_bread(&b, 1, obj), -1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("reopening " + path + ": "), std::string::npos) << err;
  EXPECT_TRUE(olib_close(obj));
}

// Bytes without a short period, different for each seed, so that a read
// from a wrong offset or of another file shows.
std::vector<uint8_t> scrambled(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    uint32_t x = (static_cast<uint32_t>(i) + seed * 0x9e3779b9u) * 2654435761u;
    x ^= x >> 15;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    v[i] = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// What a read of COUNT bytes at OFFSET of DATA gives: the bytes the file has.
std::vector<uint8_t> expected_read(const std::vector<uint8_t> &data, uint64_t offset, uint64_t count) {
  if (offset >= data.size()) return {};
  const uint64_t n = std::min<uint64_t>(count, data.size() - offset);
  return std::vector<uint8_t>(data.begin() + static_cast<long>(offset), data.begin() + static_cast<long>(offset + n));
}

// Reads of a file opened for reading are served from shared windows of the
// file; whatever the windows hold, each read gives the file's bytes.
TEST(ReadWindows, ReadsGiveTheFilesBytes) {
  const std::vector<uint8_t> data = scrambled(100000, 1);
  const std::string path = write_file("windows.bin", data);
  olib *obj = olib_openr(path.c_str(), "binary");
  ASSERT_NE(obj, nullptr);
  const struct {
    const char *name;
    uint64_t offset, count;
  } rows[] = {
      {"header", 0, 64},
      {"across a page", 4090, 20},
      {"to the end of the first window", 32700, 68},
      {"across the first window's end", 32760, 16},
      {"window-sized, read directly", 5000, 32768},
      {"larger than a window", 1, 70000},
      {"too long for an aligned window", 40000, 30000},
      {"back in an earlier window", 4100, 9},
      {"across the file's end", 99990, 100},
      {"at the file's end", 100000, 8},
      {"past the file's end", 200000, 8},
      {"nothing", 50, 0},
      {"last byte", 99999, 1},
      {"after the end was seen", 65536, 40000},
  };
  for (const auto &row : rows) {
    ASSERT_EQ(olib_seek(obj, static_cast<int64_t>(row.offset), SEEK_SET), 0) << row.name;
    std::vector<uint8_t> buf(row.count + 1, 0xee);
    const std::vector<uint8_t> want = expected_read(data, row.offset, row.count);
    olib_set_error(olib_error_no_error);
    const int64_t got = olib_bread(buf.data(), static_cast<int64_t>(row.count), obj);
    ASSERT_EQ(got, static_cast<int64_t>(want.size())) << row.name;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << row.name;
    EXPECT_EQ(buf[want.size()], 0xee) << row.name;
    if (want.size() < row.count) {
      EXPECT_EQ(olib_get_error(), olib_error_file_truncated) << row.name;
    }
    EXPECT_EQ(olib_tell(obj), static_cast<int64_t>(row.offset + want.size())) << row.name;
  }
  olib_set_error(olib_error_no_error);
  EXPECT_NE(olib_seek(obj, -1, SEEK_SET), 0);
  EXPECT_EQ(olib_get_error(), olib_error_file_truncated);
  EXPECT_TRUE(olib_close(obj));
}

// A pass may announce the stretch of a file its next reads fall in; the
// window it fills then holds that stretch alone. Reads beyond it, or of
// other stretches, still give the file's bytes, and only the file's end
// makes a read come short. Each row is a new handle: announcements (a
// size of 0 withdraws one) and reads in turn.
TEST(ReadWindows, AnnouncedStretchesGiveTheFilesBytes) {
  const std::vector<uint8_t> data = scrambled(100000, 9);
  const std::string path = write_file("announced.bin", data);
  struct step {
    bool announce;
    uint64_t offset, count;
  };
  const struct {
    const char *name;
    std::vector<step> steps;
  } rows[] = {
      {"read on past the stretch", {{true, 1000, 100}, {false, 1000, 50}, {false, 1050, 200}}},
      {"read before the stretch", {{true, 1000, 100}, {false, 1020, 10}, {false, 990, 20}}},
      {"another stretch", {{true, 1000, 100}, {false, 1000, 100}, {false, 7000, 30}, {false, 1090, 30}}},
      {"withdrawn", {{true, 1000, 100}, {false, 1000, 10}, {true, 0, 0}, {false, 1095, 40}}},
      {"over the file's end", {{true, 99950, 150}, {false, 99960, 20}, {false, 99990, 100}, {false, 99900, 60}}},
      {"larger than a window", {{true, 5000, 40000}, {false, 5000, 10}, {false, 44000, 2000}}},
      {"read across it", {{true, 2000, 50}, {false, 1990, 100}, {false, 2040, 20}}},
  };
  for (const auto &row : rows) {
    olib *obj = olib_openr(path.c_str(), "binary");
    ASSERT_NE(obj, nullptr) << row.name;
    int n = 0;
    for (const step &st : row.steps) {
      const std::string where = std::string(row.name) + " step " + std::to_string(n++);
      if (st.announce) {
        olib_expect_reads(obj, st.offset, st.count);
        continue;
      }
      ASSERT_EQ(olib_seek(obj, static_cast<int64_t>(st.offset), SEEK_SET), 0) << where;
      std::vector<uint8_t> buf(st.count);
      const std::vector<uint8_t> want = expected_read(data, st.offset, st.count);
      ASSERT_EQ(olib_bread(buf.data(), static_cast<int64_t>(st.count), obj), static_cast<int64_t>(want.size()))
          << where;
      EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << where;
    }
    EXPECT_TRUE(olib_close(obj)) << row.name;
  }
}

// More files than windows, read in an order that makes them take each
// other's windows.
TEST(ReadWindows, InterleavedFilesKeepTheirOwnBytes) {
  constexpr int files = 12;
  std::vector<std::vector<uint8_t>> data;
  olib *objs[files];
  for (int i = 0; i < files; i++) {
    data.push_back(scrambled(20000 + 7000 * static_cast<size_t>(i), static_cast<uint32_t>(i + 2)));
    objs[i] = olib_openr(write_file("inter" + std::to_string(i), data.back()).c_str(), "binary");
    ASSERT_NE(objs[i], nullptr);
  }
  uint32_t state = 12345;
  auto next = [&state](uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % bound;
  };
  for (int step = 0; step < 3000; step++) {
    const int i = static_cast<int>(next(files));
    const uint64_t offset = next(static_cast<uint32_t>(data[i].size() + 100));
    const uint64_t count = next(4) == 0 ? next(40000) : next(300);
    // Now and then a stretch is announced, around the read or elsewhere.
    if (next(5) == 0) olib_expect_reads(objs[i], offset - next(static_cast<uint32_t>(offset + 1)), next(3000));
    std::vector<uint8_t> buf(count);
    ASSERT_EQ(olib_seek(objs[i], static_cast<int64_t>(offset), SEEK_SET), 0);
    const std::vector<uint8_t> want = expected_read(data[i], offset, count);
    ASSERT_EQ(olib_bread(buf.data(), static_cast<int64_t>(count), objs[i]), static_cast<int64_t>(want.size()))
        << "step " << step << " file " << i << " at " << offset << " for " << count;
    ASSERT_TRUE(std::equal(want.begin(), want.end(), buf.begin()))
        << "step " << step << " file " << i << " at " << offset << " for " << count;
  }
  for (olib *obj : objs) EXPECT_TRUE(olib_close(obj));
}

// A closed handle's windows are not served to the handle opened next, even
// when that one takes the freed record: a record made again has a new id.
TEST(ReadWindows, ANewHandleReadsItsOwnFile) {
  for (int round = 0; round < 4; round++) {
    const std::vector<uint8_t> data = scrambled(3000, static_cast<uint32_t>(100 + round));
    olib *obj = olib_openr(write_file("reopened.bin", data).c_str(), "binary");
    ASSERT_NE(obj, nullptr);
    uint8_t buf[16];
    ASSERT_EQ(olib_bread(buf, 16, obj), 16);
    EXPECT_EQ(std::memcmp(buf, data.data(), 16), 0) << "round " << round;
    EXPECT_TRUE(olib_close(obj));
  }
  const std::vector<uint8_t> before = scrambled(3000, 7), after = scrambled(3000, 8);
  const std::string path = write_file("same-record.bin", before);
  olib *obj = olib_openr(path.c_str(), "binary");
  ASSERT_NE(obj, nullptr);
  uint8_t buf[16];
  ASSERT_EQ(olib_bread(buf, 16, obj), 16);
  write_file("same-record.bin", after);
  obj->id += 1000;  // the record as made again for the rewritten file
  ASSERT_EQ(olib_seek(obj, 0, SEEK_SET), 0);
  ASSERT_EQ(olib_bread(buf, 16, obj), 16);
  EXPECT_EQ(std::memcmp(buf, after.data(), 16), 0);
  EXPECT_TRUE(olib_close(obj));
}

// A stream that takes no positioned reads (a pipe) is read in order.
TEST(ReadWindows, PipesAreReadInOrder) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::vector<uint8_t> data = scrambled(1000, 9);
  ASSERT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fds[1]);
  FILE *stream = fdopen(fds[0], "r");
  ASSERT_NE(stream, nullptr);
  olib *obj = olib_openstreamr("pipe", "binary", stream);
  ASSERT_NE(obj, nullptr);
  uint8_t buf[600];
  ASSERT_EQ(olib_bread(buf, 400, obj), 400);
  EXPECT_EQ(std::memcmp(buf, data.data(), 400), 0);
  ASSERT_EQ(olib_bread(buf, 600, obj), 600);
  EXPECT_EQ(std::memcmp(buf, data.data() + 400, 600), 0);
  EXPECT_TRUE(olib_close(obj));
}

// A read larger than one call of the system gives is read in several, to
// the count or the file's end, also when a window is filled.
// A file smaller than a window is read from the system once, to its end
// and not past it, whatever pieces of it are read, up to and across its
// end.
TEST(ReadWindows, ASmallFileIsReadOnce) {
  const std::vector<uint8_t> data = scrambled(10000, 12);
  olib *obj = olib_openr(write_file("small_once.bin", data).c_str(), "binary");
  ASSERT_NE(obj, nullptr);
  pread_calls = 0;
  const struct {
    const char *name;
    uint64_t offset, count;
  } rows[] = {{"header", 0, 64}, {"middle", 5000, 300}, {"to the end", 9000, 1000}, {"across the end", 9990, 50}};
  for (const auto &row : rows) {
    ASSERT_EQ(olib_seek(obj, static_cast<int64_t>(row.offset), SEEK_SET), 0) << row.name;
    std::vector<uint8_t> buf(row.count);
    const std::vector<uint8_t> want = expected_read(data, row.offset, row.count);
    EXPECT_EQ(olib_bread(buf.data(), static_cast<int64_t>(row.count), obj), static_cast<int64_t>(want.size()))
        << row.name;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << row.name;
    EXPECT_EQ(pread_calls, 1u) << row.name;
  }
  EXPECT_TRUE(olib_close(obj));
}

TEST(ReadWindows, ShortSystemReadsAreContinued) {
  const std::vector<uint8_t> data = scrambled(300000, 11);
  const std::string path = write_file("short_reads.bin", data);
  olib *obj = olib_openr(path.c_str(), "binary");
  ASSERT_NE(obj, nullptr);
  pread_limit = 1000;
  const struct {
    const char *name;
    uint64_t offset, count;
  } rows[] = {{"whole file", 0, 300000}, {"into a window", 70000, 100}, {"across the end", 200000, 150000}};
  for (const auto &row : rows) {
    ASSERT_EQ(olib_seek(obj, static_cast<int64_t>(row.offset), SEEK_SET), 0) << row.name;
    std::vector<uint8_t> buf(row.count);
    const std::vector<uint8_t> want = expected_read(data, row.offset, row.count);
    EXPECT_EQ(olib_bread(buf.data(), static_cast<int64_t>(row.count), obj), static_cast<int64_t>(want.size()))
        << row.name;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << row.name;
  }
  pread_limit = 0;
  EXPECT_TRUE(olib_close(obj));
}

// What a file holds after writing BYTES at OFFSET: earlier bytes kept, a gap
// before OFFSET as zeros.
void model_write(std::vector<uint8_t> &file, uint64_t offset, const std::vector<uint8_t> &bytes) {
  if (file.size() < offset + bytes.size()) file.resize(offset + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<long>(offset));
}

// Writes go out through blocks shared by the handles open for writing,
// which take neighbouring writes and small gaps: whatever the order of the
// writes (many regions at once, gaps over bytes written before, writes
// reaching into another block, writes larger than a block), the file ends
// as written, and reads and the size seen in between agree with it.
TEST(WriteBlocks, FilesHoldWhatWasWritten) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    const std::string path = scratch_path("blocks" + std::to_string(seed));
    // Even seeds write over a file that had bytes: its old bytes are not
    // gaps to fill.
    std::vector<uint8_t> model;
    if (seed % 2 == 0) model = scrambled(300000, seed + 50);
    write_file("blocks" + std::to_string(seed), model);
    olib *obj = olib_fopen(path.c_str(), "binary", "r+", -1);
    ASSERT_NE(obj, nullptr);
    uint32_t state = seed * 7919u;
    auto next = [&state](uint32_t bound) {
      state = state * 1103515245u + 12345u;
      return (state >> 8) % bound;
    };
    // Forty regions written a little at a time, more than there are blocks.
    std::vector<uint64_t> cursor(40);
    for (size_t i = 0; i < cursor.size(); i++) cursor[i] = i * 15000;
    for (int step = 0; step < 4000; step++) {
      const uint32_t kind = next(100);
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      if (kind < 8) {
        const uint64_t offset = next(static_cast<uint32_t>(model.size() + 50));
        const uint64_t count = next(3000);
        std::vector<uint8_t> buf(count);
        const std::vector<uint8_t> want = expected_read(model, offset, count);
        ASSERT_EQ(olib_seek(obj, static_cast<int64_t>(offset), SEEK_SET), 0) << where;
        ASSERT_EQ(olib_bread(buf.data(), static_cast<int64_t>(count), obj), static_cast<int64_t>(want.size()))
            << where;
        ASSERT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << where << " read at " << offset;
        continue;
      }
      if (kind < 10) {
        struct stat sb;
        ASSERT_EQ(olib_stat(obj, &sb), 0) << where;
        ASSERT_EQ(static_cast<uint64_t>(sb.st_size), model.size()) << where;
        continue;
      }
      uint64_t offset, count = 1 + next(kind < 95 ? 400 : 150000);
      if (kind < 75) {
        uint64_t &c = cursor[next(static_cast<uint32_t>(cursor.size()))];
        offset = c + (next(3) == 0 ? next(24) : 0);
        c = offset + count;
      } else {
        offset = next(700000);
      }
      const std::vector<uint8_t> bytes = scrambled(count, static_cast<uint32_t>(step * 31 + seed));
      ASSERT_EQ(olib_seek(obj, static_cast<int64_t>(offset), SEEK_SET), 0) << where;
      // Every other write is filled in where the blocks hand out room for
      // it, when they do.
      void *place = next(2) == 0 ? olib_write_place(obj, static_cast<int64_t>(count)) : nullptr;
      if (place != nullptr) {
        ASSERT_EQ(obj->position, offset + count) << where;
        std::memcpy(place, bytes.data(), count);
        olib_cache_write_placed();
      } else {
        ASSERT_EQ(olib_bwrite(bytes.data(), static_cast<int64_t>(count), obj), static_cast<int64_t>(count)) << where;
      }
      model_write(model, offset, bytes);
    }
    ASSERT_TRUE(olib_close_all_done(obj)) << seed;
    const std::vector<uint8_t> got = read_file(path);
    ASSERT_EQ(got.size(), model.size()) << seed;
    size_t first_bad = 0;
    while (first_bad < got.size() && got[first_bad] == model[first_bad]) first_bad++;
    EXPECT_EQ(first_bad, got.size()) << "seed " << seed << ": first wrong byte";
  }
}

// Writes in the orders that decide which block takes a write, each row on
// a new file: the file holds the bytes of the last write to each place. A
// piece of no bytes is a read of one byte there, which sends the blocks out.
TEST(WriteBlocks, WhichBlockTakesAWrite) {
  struct piece {
    uint64_t offset, count;
  };
  const struct {
    const char *name;
    std::vector<piece> writes;
  } rows[] = {
      {"in order", {{0, 100}, {100, 50}}},
      {"after a gap", {{0, 100}, {120, 10}}},
      {"a gap over another block", {{0, 100}, {110, 10}, {130, 10}}},
      {"a gap over bytes already out", {{0, 100}, {1000, 70000}, {1200, 10}}},
      {"reaching into a later block", {{200, 100}, {150, 100}}},
      {"growing into a later block", {{200, 100}, {150, 40}, {190, 30}}},
      {"continuing a block into a later one", {{1000, 70000}, {1000, 10}, {1100, 50}, {1005, 5}, {1010, 100}}},
      {"inside a block", {{0, 100}, {50, 10}}},
      {"a full block goes on", {{0, 65536}, {65536, 10}}},
      {"going on past a block's room, then back into it", {{0, 65000}, {65000, 1000}, {66000, 5}, {10, 5}, {64990, 20}}},
      {"larger than a block over blocks", {{0, 100}, {300, 20}, {50, 70000}}},
      {"back over a block written out", {{0, 70000}, {10, 5}, {69990, 20}}},
      {"a gap over bytes out", {{20, 10}, {0, 0}, {0, 10}, {40, 10}, {10, 25}, {60, 5}}},
      {"a gap over another block", {{100, 5}, {40, 10}, {98, 4}, {0, 10}, {10, 25}, {60, 5}}},
  };
  int file = 0;
  for (const auto &row : rows) {
    const std::string path = scratch_path("which" + std::to_string(file++));
    olib *obj = olib_openw(path.c_str(), "binary");
    ASSERT_NE(obj, nullptr) << row.name;
    std::vector<uint8_t> model;
    uint32_t seed = 0;
    for (const piece &w : row.writes) {
      const std::vector<uint8_t> bytes = scrambled(w.count, 300 + seed++);
      ASSERT_EQ(olib_seek(obj, static_cast<int64_t>(w.offset), SEEK_SET), 0) << row.name;
      if (w.count == 0) {
        uint8_t b;
        ASSERT_EQ(olib_bread(&b, 1, obj), w.offset < model.size() ? 1 : 0) << row.name;
        continue;
      }
      ASSERT_EQ(olib_bwrite(bytes.data(), static_cast<int64_t>(w.count), obj), static_cast<int64_t>(w.count))
          << row.name;
      model_write(model, w.offset, bytes);
    }
    ASSERT_TRUE(olib_close_all_done(obj)) << row.name;
    EXPECT_TRUE(read_file(path) == model) << row.name;
  }
}

// Forty stretches written out apart from each other fill the table of
// what the file holds: merging two of them must keep both as written, so a
// later gap over one is not filled with zeros.
TEST(WriteBlocks, AFullTableOfStretchesKeepsThemWritten) {
  const std::string path = scratch_path("stretches");
  olib *obj = olib_openw(path.c_str(), "binary");
  ASSERT_NE(obj, nullptr);
  std::vector<uint8_t> model;
  auto put = [&](uint64_t offset, uint64_t count, uint32_t seed) {
    const std::vector<uint8_t> bytes = scrambled(count, seed);
    ASSERT_EQ(olib_seek(obj, static_cast<int64_t>(offset), SEEK_SET), 0);
    ASSERT_EQ(olib_bwrite(bytes.data(), static_cast<int64_t>(count), obj), static_cast<int64_t>(count));
    model_write(model, offset, bytes);
  };
  for (uint32_t i = 0; i < 40; i++) {
    put(i * 100, 10, 500 + i);
    // A read sends the block out: each stretch is written on its own.
    uint8_t b;
    ASSERT_EQ(olib_seek(obj, 0, SEEK_SET), 0);
    ASSERT_EQ(olib_bread(&b, 1, obj), 1);
  }
  put(5, 5, 600);
  put(150, 5, 601);
  ASSERT_TRUE(olib_close_all_done(obj));
  EXPECT_TRUE(read_file(path) == model);
}

// A stream that takes no positioned writes (a pipe) gets what was written
// in order from its start; a write elsewhere fails.
TEST(WriteBlocks, PipesTakeWritesInOrder) {
  const struct {
    const char *name;
    bool in_order;
  } rows[] = {{"in order", true}, {"a write far ahead", false}};
  for (const auto &row : rows) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    olib *obj = olib_fopen("pipe", "binary", "w", fds[1]);
    ASSERT_NE(obj, nullptr) << row.name;
    const std::vector<uint8_t> data = scrambled(5000, 11);
    ASSERT_EQ(olib_bwrite(data.data(), 3000, obj), 3000) << row.name;
    if (!row.in_order) {
      ASSERT_EQ(olib_seek(obj, 900000, SEEK_SET), 0) << row.name;
    }
    ASSERT_EQ(olib_bwrite(data.data() + 3000, 2000, obj), 2000) << row.name;
    EXPECT_EQ(olib_close_all_done(obj), row.in_order) << row.name;
    std::vector<uint8_t> got(6000);
    const ssize_t n = read(fds[0], got.data(), got.size());
    close(fds[0]);
    if (row.in_order) {
      ASSERT_EQ(n, 5000) << row.name;
      EXPECT_EQ(std::memcmp(got.data(), data.data(), 5000), 0) << row.name;
    }
  }
}

// Small writes in order past the room of a block reach a pipe in order.
TEST(WriteBlocks, PipesTakeWritesInOrderPastABlock) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 200000) << "a pipe that holds the whole output";
  olib *obj = olib_fopen("pipe", "binary", "w", fds[1]);
  ASSERT_NE(obj, nullptr);
  const std::vector<uint8_t> data = scrambled(200000, 12);
  for (size_t at = 0; at < data.size(); at += 1000)
    ASSERT_EQ(olib_bwrite(data.data() + at, 1000, obj), 1000) << at;
  EXPECT_TRUE(olib_close_all_done(obj));
  std::vector<uint8_t> got(data.size());
  size_t n = 0;
  for (ssize_t r; n < got.size() && (r = read(fds[0], got.data() + n, got.size() - n)) > 0;)
    n += static_cast<size_t>(r);
  close(fds[0]);
  got.resize(n);
  EXPECT_TRUE(got == data);
}

// A file opened for appending takes each write at its end, wherever the
// handle stands.
TEST(WriteBlocks, AppendingWritesAtTheEnd) {
  const std::string path = write_file("append.bin", {1, 2, 3});
  olib *obj = olib_fopen(path.c_str(), "binary", "a", -1);
  ASSERT_NE(obj, nullptr);
  const uint8_t more[] = {4, 5}, last = 6;
  ASSERT_EQ(olib_bwrite(more, 2, obj), 2);
  ASSERT_EQ(olib_seek(obj, 0, SEEK_SET), 0);
  ASSERT_EQ(olib_bwrite(&last, 1, obj), 1);
  ASSERT_TRUE(olib_close_all_done(obj));
  EXPECT_EQ(read_file(path), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

// Twelve outputs through a cache of ten: a file the cache closes has its
// blocks written first, and writing goes on after it is reopened.
int write_cache_round_trip() {
  max_open_files = 10;
  olib_cache_close_all();
  constexpr int n = 12;
  olib *objs[n];
  std::vector<std::vector<uint8_t>> contents;
  for (int i = 0; i < n; i++) {
    contents.push_back(scrambled(700, static_cast<uint32_t>(i + 20)));
    objs[i] = olib_openw(scratch_path("wcache" + std::to_string(i)).c_str(), "binary");
    if (objs[i] == nullptr) return 3;
    if (olib_bwrite(contents[i].data(), 300, objs[i]) != 300) return 4;
  }
  if (objs[0]->stream != nullptr) return 5;
  for (int i = 0; i < n; i++)
    if (olib_bwrite(contents[i].data() + 300, 400, objs[i]) != 400) return 6;
  for (int i = 0; i < n; i++)
    if (!olib_close_all_done(objs[i])) return 7;
  for (int i = 0; i < n; i++)
    if (read_file(scratch_path("wcache" + std::to_string(i))) != contents[i]) return 10 + i;
  return 0;
}

TEST(WriteBlocks, FilesTheCacheClosesKeepTheirBytes) {
  EXPECT_EXIT(_exit(write_cache_round_trip()), ::testing::ExitedWithCode(0), "");
}

// Room handed out in an output's block and filled only after reads of
// more files than the cache keeps open: the output is not the file closed
// to make room for them, and holds the bytes filled in.
int placed_bytes_outlive_reopening() {
  max_open_files = 10;
  olib_cache_close_all();
  const std::vector<uint8_t> head = scrambled(100, 7), placed = scrambled(500, 8);
  const std::string out_path = scratch_path("placed");
  olib *out = olib_openw(out_path.c_str(), "binary");
  if (out == nullptr) return 2;
  if (olib_bwrite(head.data(), 100, out) != 100) return 3;
  void *place = olib_write_place(out, 500);
  if (place == nullptr) return 4;
  constexpr int n = 12;
  olib *ins[n];
  for (int i = 0; i < n; i++) {
    const std::vector<uint8_t> bytes = pattern(64, static_cast<uint8_t>(i));
    ins[i] = olib_openr(write_file("placedin" + std::to_string(i), bytes).c_str(), "binary");
    uint8_t got[64];
    if (ins[i] == nullptr || olib_bread(got, 64, ins[i]) != 64 || std::memcmp(got, bytes.data(), 64) != 0)
      return 5;
  }
  if (out->stream == nullptr) return 6;
  std::memcpy(place, placed.data(), placed.size());
  olib_cache_write_placed();
  for (olib *in : ins)
    if (!olib_close(in)) return 7;
  if (!olib_close_all_done(out)) return 8;
  std::vector<uint8_t> want = head;
  want.insert(want.end(), placed.begin(), placed.end());
  return read_file(out_path) == want ? 0 : 9;
}

TEST(WriteBlocks, PlacedBytesOutliveTheCacheMakingRoom) {
  EXPECT_EXIT(_exit(placed_bytes_outlive_reopening()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
