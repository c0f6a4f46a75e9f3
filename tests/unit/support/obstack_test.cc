// Obstacks: chunk sizes, moving the growing object, alignment, freeing back,
// the allocation-failure path, and chunks taken from pool pages.
#include "support/obstack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/pool_pages.h"
#include "support/xmalloc.h"
#include "tests/unit/support/child_process.h"

namespace {

// A chunk allocator that hands out 16-byte-aligned memory and records every
// allocation and release, so the tests can see chunk sizes and releases.
struct ChunkLog {
  // Sizes as the obstack asked for them, before logging_alloc rounds them up.
  std::vector<size_t> allocated;
  // Kept for comparing addresses and counting only; the memory is already freed.
  std::vector<void *> released;
};
// Global because the chunk functions are plain function pointers with no argument to carry a log.
// Each test that uses it must clear it first.
ChunkLog chunk_log;

// aligned_alloc wants a size that is a multiple of the alignment, so a request for 1000 bytes
// takes 1008, while the log still says 1000.
void *logging_alloc(size_t size) {
  chunk_log.allocated.push_back(size);
  return aligned_alloc(16, (size + 15) & ~size_t{15});
}
void logging_free(void *memory) {
  chunk_log.released.push_back(memory);
  free(memory);
}

class ObstackTest : public ::testing::Test {
 protected:
  // The log is cleared before the obstack begins, so its first entry is the size of the fixture's
  // first chunk.
  void SetUp() override {
    chunk_log = {};
    _obstack_begin(&ob, 1000, 16, logging_alloc, logging_free);
  }
  // Freeing back to null releases every chunk, so a test may leave objects behind, finished or
  // still growing.
  void TearDown() override { _obstack_free(&ob, nullptr); }
  obstack ob;
};

TEST_F(ObstackTest, RoomAfterBeginIsChunkLessHeader) {
  EXPECT_EQ(chunk_log.allocated, std::vector<size_t>{1000});
  // The header is two 8-byte pointers, and 1000 - 16 leaves 984.
  EXPECT_EQ(obstack_room_left(&ob), 984u);
  EXPECT_EQ(obstack_current_size(&ob), 0u);
}

TEST_F(ObstackTest, DefaultsAreUsedForZero) {
  obstack other;
  // This also forgets the fixture's own chunk, which stays allocated and is released in TearDown.
  chunk_log = {};
  _obstack_begin(&other, 0, 0, logging_alloc, logging_free);
  EXPECT_EQ(chunk_log.allocated, std::vector<size_t>{4064});
  EXPECT_EQ(other.alignment_mask, 15u);
  _obstack_free(&other, nullptr);
}

TEST_F(ObstackTest, GrowingObjectMovesWithItsContents) {
  std::string text(900, 'q');
  // A repeating alphabet, unlike a single letter, shows bytes that were shifted or copied from the
  // wrong place.
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>('a' + i % 26);
  obstack_append(&ob, text.data(), text.size());
  void *first_chunk = ob.chunk;
  obstack_reserve(&ob, 200);
  // 900 + 200 + 15 (alignment) + 900/8 + 100
  EXPECT_EQ(chunk_log.allocated, (std::vector<size_t>{1000, 1327}));
  // The old chunk held only the object being grown, so it went at once.
  EXPECT_EQ(chunk_log.released, std::vector<void *>{first_chunk});
  // Reserved bytes count as part of the object at once, 900 + 200. They were never written, so
  // only the first 900 are compared.
  EXPECT_EQ(obstack_current_size(&ob), 1100u);
  EXPECT_EQ(std::string(static_cast<char *>(obstack_current_base(&ob)), 900), text);
}

TEST_F(ObstackTest, SmallMoveGetsTheChunkSize) {
  obstack_append(&ob, "0123456789", 10);
  // Called directly, this moves the object although the old chunk still has room. The need is 10 +
  // 20 + 15 + 1 + 100 = 146 bytes, below the chunk size, so 1000 is asked.
  _obstack_newchunk(&ob, 20);
  EXPECT_EQ(chunk_log.allocated, (std::vector<size_t>{1000, 1000}));
  EXPECT_EQ(std::string(static_cast<char *>(obstack_current_base(&ob)), 10), "0123456789");
}

TEST_F(ObstackTest, FinishedObjectKeepsItsChunk) {
  char *kept = static_cast<char *>(obstack_copy_object_zero(&ob, "keep", 4));
  // The growing object moves to a new chunk, but the old one holds a finished object that callers
  // still point to, so it must not be released.
  obstack_reserve(&ob, 2000);
  EXPECT_TRUE(chunk_log.released.empty());
  EXPECT_STREQ(kept, "keep");
}

TEST_F(ObstackTest, EmptyObjectKeepsOldChunkOnMove) {
  void *empty = obstack_finish_object(&ob);
  // An empty object has the same address as the object that grows next, so the chunk looks as if
  // it held only the growing one. The flag records the difference and stops the move from
  // releasing the chunk; it is cleared once the new chunk is in use.
  EXPECT_EQ(empty, obstack_current_base(&ob));
  EXPECT_EQ(ob.maybe_empty_object, 1u);
  obstack_reserve(&ob, 2000);
  EXPECT_TRUE(chunk_log.released.empty());
  EXPECT_EQ(ob.maybe_empty_object, 0u);
}

TEST_F(ObstackTest, SuccessiveObjectsAreAligned) {
  auto *a = static_cast<char *>(obstack_copy_object(&ob, "abc", 3));
  auto *b = static_cast<char *>(obstack_copy_object(&ob, "def", 3));
  // Three bytes are padded to the 16-byte alignment when the object is finished, so the next one
  // starts 16 bytes on.
  EXPECT_EQ(b - a, 16);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
}

// A first chunk asked smaller than its header plus the alignment still
// holds the first object: it is aligned, inside the chunk, and the room
// left is what really lies between it and the chunk's end.
TEST(ObstackFirstChunk, SmallChunkWithLargeAlignment) {
  struct Case {
    size_t size, alignment;
  } cases[] = {{100, 4096}, {1, 64}, {16, 16}, {17, 256}};
  // The allocator aligns only to 16, so for the larger alignments the obstack itself must find the
  // aligned address and ask for enough memory to contain it.
  for (const Case &c : cases) {
    obstack ob;
    chunk_log = {};
    _obstack_begin(&ob, c.size, c.alignment, logging_alloc, logging_free);
    EXPECT_LE(ob.next_free, ob.chunk_limit) << c.size << "/" << c.alignment;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ob.next_free) % c.alignment, 0u) << c.size << "/" << c.alignment;
    size_t room = obstack_room_left(&ob);
    // Were the next free byte past the chunk's limit, the unsigned difference would wrap to a huge
    // number; this bound catches that before the memory is written.
    EXPECT_LT(room, size_t{1} << 20) << c.size << "/" << c.alignment;
    auto *object = static_cast<char *>(obstack_allocate(&ob, room));  // the chunk to its end, no further
    std::memset(object, 0x5a, room);
    // The first object took all the room, so this one byte has to come from a new chunk.
    EXPECT_EQ(*static_cast<char *>(obstack_copy_object(&ob, "x", 1)), 'x');
    _obstack_free(&ob, nullptr);
  }
}

TEST_F(ObstackTest, AppendOperationsBuildOneObject) {
  obstack_append_byte(&ob, 'x');
  obstack_append(&ob, "yz", 2);
  obstack_append_zero(&ob, "!", 1);
  // One byte, two bytes, then one byte with its terminating zero: 1 + 2 + 2.
  EXPECT_EQ(obstack_current_size(&ob), 5u);
  EXPECT_STREQ(static_cast<char *>(obstack_finish_object(&ob)), "xyz!");
}

TEST_F(ObstackTest, ByteByByteGrowthAcrossManyChunks) {
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    char c = static_cast<char>('A' + i % 61);
    obstack_append_byte(&ob, c);
    expected += c;
  }
  // Finishing fixes the address. Before that, any append may move the object, so no pointer into
  // it is kept during the loop.
  auto *grown = static_cast<char *>(obstack_finish_object(&ob));
  EXPECT_EQ(std::string(grown, expected.size()), expected);
  // Every intermediate chunk held only the growing object and was released.
  EXPECT_EQ(chunk_log.released.size() + 1, chunk_log.allocated.size());
}

TEST_F(ObstackTest, ReleaseToOlderChunkFreesNewerChunks) {
  void *first = obstack_allocate(&ob, 100);
  // The first object takes 112 bytes with padding, leaving 872 of 984, too few for 900.
  obstack_allocate(&ob, 900);   // second chunk
  obstack_allocate(&ob, 900);   // third chunk
  ASSERT_EQ(chunk_log.allocated.size(), 3u);
  obstack_release(&ob, first);
  EXPECT_EQ(chunk_log.released.size(), 2u);
  EXPECT_EQ(obstack_current_base(&ob), first);
  // The object freed back to was the first in its chunk, so the full room after the header
  // returns.
  EXPECT_EQ(obstack_room_left(&ob), 984u);
}

TEST_F(ObstackTest, ReleaseInsideCurrentChunkOnlyRewinds) {
  void *first = obstack_allocate(&ob, 16);
  obstack_allocate(&ob, 32);
  obstack_release(&ob, first);
  EXPECT_TRUE(chunk_log.released.empty());
  EXPECT_EQ(obstack_current_base(&ob), first);
  EXPECT_EQ(obstack_current_size(&ob), 0u);
}

TEST_F(ObstackTest, AllocatedAndMemoryUsed) {
  void *inside = obstack_allocate(&ob, 8);
  int outside = 0;
  EXPECT_EQ(_obstack_allocated_p(&ob, inside), 1);
  EXPECT_EQ(_obstack_allocated_p(&ob, &outside), 0);
  obstack_allocate(&ob, 2000);
  // The total counts whole chunks as asked for, headers and unused ends included, not the bytes
  // handed out.
  EXPECT_EQ(_obstack_memory_used(&ob), chunk_log.allocated[0] + chunk_log.allocated[1]);
}

TEST(ObstackExtraArgument, PassedToAllocatorAndReleaser) {
  struct Counts {
    int allocated = 0;
    int released = 0;
  } counts;
  obstack ob;
  // This form passes the extra argument first to both functions, so the counts can live on the
  // stack instead of in a global.
  _obstack_begin_1(
      &ob, 100, 8,
      [](void *arg, size_t size) {
        ++static_cast<Counts *>(arg)->allocated;
        return malloc(size);
      },
      [](void *arg, void *memory) {
        ++static_cast<Counts *>(arg)->released;
        free(memory);
      },
      &counts);
  EXPECT_EQ(ob.alignment_mask, 7u);
  obstack_allocate(&ob, 50);
  // A 100-byte chunk has 84 bytes after its header, and the first object uses 56 of them; 500 more
  // need the second chunk.
  obstack_allocate(&ob, 500);
  _obstack_free(&ob, nullptr);
  EXPECT_EQ(counts.allocated, 2);
  EXPECT_EQ(counts.released, 2);
}

TEST(ObstackFailure, ExhaustedMemoryMessageSkipsExitList) {
  auto result = support_test::run_in_child([] {
    // Had the failure path run the exit list, this line would appear in the child's standard error
    // and the exact comparison below would fail.
    xatexit([] { fputs("exit list ran\n", stderr); });
    obstack ob;
    _obstack_begin(&ob, 0, 0, [](size_t) -> void * { return nullptr; }, free);
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "memory exhausted\n");
}

TEST(ObstackFailure, ExhaustedWhileGrowing) {
  auto result = support_test::run_in_child([] {
    static int calls = 0;
    obstack ob;
    // The first chunk is granted and the next refused, so the failure comes from the reserve call,
    // with an object area already set up.
    _obstack_begin(&ob, 64, 0,
                   [](size_t size) { return ++calls == 1 ? malloc(size) : nullptr; }, free);
    obstack_reserve(&ob, 1000);
  });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "memory exhausted\n");
}

TEST(ObstackFailure, FreeingForeignObjectAborts) {
  auto result = support_test::run_in_child([] {
    obstack ob;
    _obstack_begin(&ob, 0, 0, xmalloc, free);
    static char foreign[8];
    // The search through the obstack's chunks finds none that contains this address, and the call
    // must abort instead of releasing memory.
    _obstack_free(&ob, foreign);
  });
  EXPECT_FALSE(result.exited);
}

// Pool pages, once on, stay on for the whole process: each case runs in a
// child, which names on standard error every check that failed there.
#define CHILD_CHECK(condition, row)                                                  \
  do {                                                                               \
    if (!(condition))                                                                \
      fprintf(stderr, "line %d, %s: %s\n", __LINE__, std::string(row).c_str(), #condition); \
  } while (0)

// Failed expectations inside the child would not reach the parent's test result. The parent
// therefore demands a normal exit with status 0 and no output beyond sanitizer lines.
void expect_clean_child(const std::function<void()> &body) {
  auto result = support_test::run_in_child(body);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(support_test::without_sanitizer_lines(result.err), "");
}

// This runs in the test process itself, so no test may turn pool pages on outside a child. A
// refusal must leave the size as the caller set it.
TEST(PoolPages, OffUntilTurnedOn) {
  size_t size = 100;
  EXPECT_EQ(pool_pages_alloc(&size), nullptr);
  EXPECT_EQ(size, 100u);
  char block[16];
  EXPECT_FALSE(pool_pages_free(block, sizeof block));
}

TEST(PoolPages, ChunksAreWholePagesUpToOneMebibyte) {
  expect_clean_child([] {
    pool_pages_enable();
    struct Row {
      size_t asked;
      size_t given;  // 0: refused
    };
    // Sizes go up to whole 4096-byte pages: 4097 needs two and 100000 needs 25, which is 102400.
    // One mebibyte is still served; one byte more is refused and its size left alone.
    for (Row row : {Row{1, 4096}, Row{4064, 4096}, Row{4097, 8192}, Row{100000, 102400},
                    Row{size_t{1} << 20, size_t{1} << 20}, Row{(size_t{1} << 20) + 1, 0}}) {
      const std::string name = "asked " + std::to_string(row.asked);
      size_t size = row.asked;
      void *chunk = pool_pages_alloc(&size);
      CHILD_CHECK((chunk != nullptr) == (row.given != 0), name);
      CHILD_CHECK(size == (row.given != 0 ? row.given : row.asked), name);
      // A refused request passes this too, as a null address is divisible by 16.
      CHILD_CHECK(reinterpret_cast<uintptr_t>(chunk) % 16 == 0, name);
      if (chunk != nullptr)
        memset(chunk, 0xa5, size);
    }
  });
}

TEST(PoolPages, GivenBackChunkServesItsSizeAndForeignBlocksAreRefused) {
  expect_clean_child([] {
    pool_pages_enable();
    size_t size = 5000;
    void *chunk = pool_pages_alloc(&size);
    size_t other = 4096;
    void *small = pool_pages_alloc(&other);
    // The size given back is rounded like a request: 5000 means two pages, so the chunk waits for
    // two-page requests. 4096 must not receive it, while 8000 does.
    CHILD_CHECK(pool_pages_free(chunk, 5000), "5000 bytes back");
    size_t again = 4096;
    CHILD_CHECK(pool_pages_alloc(&again) != chunk, "another size");
    again = 8000;
    CHILD_CHECK(pool_pages_alloc(&again) == chunk, "same size");
    CHILD_CHECK(small != chunk, "second chunk");
    // A chunk given back in pieces: each piece serves its own size.
    size = 3 * 4096;
    char *whole = static_cast<char *>(pool_pages_alloc(&size));
    // The middle address was never returned by an allocation, yet it is accepted because it lies
    // on a page boundary inside the pool's memory.
    CHILD_CHECK(pool_pages_free(whole, 4096) && pool_pages_free(whole + 4096, 2 * 4096), "pieces back");
    again = 2 * 4096;
    CHILD_CHECK(pool_pages_alloc(&again) == whole + 4096, "two-page piece");
    again = 4096;
    CHILD_CHECK(pool_pages_alloc(&again) == whole, "one-page piece");
    void *foreign = malloc(64);
    CHILD_CHECK(!pool_pages_free(foreign, 64), "malloc block");
    free(foreign);
  });
}

TEST(ObstackPoolPages, XmallocChunksFillTheirPagesAndGrow) {
  expect_clean_child([] {
    pool_pages_enable();
    obstack ob;
    _obstack_begin(&ob, 0, 0, xmalloc, free);
    void *first_chunk = ob.chunk;
    // The chunk header is two words.
    CHILD_CHECK(obstack_room_left(&ob) == 4096 - 16, "first chunk");
    obstack_allocate(&ob, 4000);
    obstack_reserve(&ob, 200);
    // 4000 bytes leave only 80 of the first chunk's 4080, so the 200 open a new chunk. It takes
    // 8192 bytes, less the header and the reserved bytes.
    CHILD_CHECK(obstack_room_left(&ob) == 8192 - 16 - 200, "second chunk twice the first");
    obstack_finish_object(&ob);
    // Larger than any chunk so far: its own size, rounded to pages.
    obstack_reserve(&ob, 100000);
    // 100000 bytes with the header round up to 25 pages, leaving 102400 - 16 - 100000 = 2384.
    CHILD_CHECK(obstack_room_left(&ob) == 102400 - 16 - 100000, "chunk for a big request");
    obstack_finish_object(&ob);
    // Past what pool pages serve: xmalloc's, and the contents move with it.
    std::string text(5000, 'k');
    obstack_append(&ob, text.data(), text.size());
    // Two mebibytes exceed the largest pool chunk, so the growing object moves from pool pages to
    // malloc memory; freeing the obstack must then return each chunk to where it came from.
    obstack_reserve(&ob, size_t{2} << 20);
    CHILD_CHECK(std::string(static_cast<char *>(obstack_current_base(&ob)), 5000) == text,
                "object moved to a malloc chunk");
    _obstack_free(&ob, nullptr);
    // Every chunk went back, newest first: a new obstack starts in the
    // first chunk of the old one.
    obstack other;
    _obstack_begin(&other, 0, 0, xmalloc, free);
    CHILD_CHECK(static_cast<void *>(other.chunk) == first_chunk, "chunk given back");
    _obstack_free(&other, nullptr);
  });
}

TEST(ObstackPoolPages, OwnChunkFunctionIsStillCalled) {
  expect_clean_child([] {
    pool_pages_enable();
    chunk_log = {};
    obstack ob;
    _obstack_begin(&ob, 1000, 16, logging_alloc, logging_free);
    // The size reaches the caller's own allocator unrounded, and the room is the same 984 as
    // without pool pages.
    CHILD_CHECK(chunk_log.allocated == std::vector<size_t>{1000}, "allocated");
    CHILD_CHECK(obstack_room_left(&ob) == 984u, "room");
    _obstack_free(&ob, nullptr);
    CHILD_CHECK(chunk_log.released.size() == 1, "released");
  });
}

}  // namespace
