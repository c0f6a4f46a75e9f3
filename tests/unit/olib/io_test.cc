// Opening and closing handles, positioned I/O, the in-memory I/O table, the
// call-back I/O table, archive-member windows and the open-file cache.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "test_util.h"

// Memory exhaustion is part of what these tests provoke: let the allocator
// report it by a null result as the platform's does.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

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

// The cache takes the hard limit and keeps seven eighths of it (at least
// ten) for inputs.
TEST(OpenFileCache, LimitFollowsTheDescriptorLimit) {
  const struct {
    rlim_t soft, hard;
    int expected;
  } rows[] = {{80, 80, 70}, {1024, 1024, 896}, {11, 11, 10}, {8, 8, 10}, {64, 1024, 896}};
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

}  // namespace
