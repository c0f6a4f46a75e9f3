// objalloc pools: rounding, chunk changes, big blocks, freeing back, and
// small chunks taken from pool pages.
#include "support/objalloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "support/pool_pages.h"
#include "tests/unit/support/child_process.h"

namespace {

constexpr unsigned kUsable = 4048;

class ObjallocTest : public ::testing::Test {
 protected:
  void SetUp() override { pool = objalloc_create(); }
  void TearDown() override { objalloc_free(pool); }
  char *alloc(size_t n) { return static_cast<char *>(_objalloc_alloc(pool, n)); }
  objalloc *pool = nullptr;
};

TEST_F(ObjallocTest, CreateGivesOneSmallChunk) {
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->current_space, kUsable);
}

TEST_F(ObjallocTest, RequestsAreRoundedToEight) {
  struct Case {
    size_t request;
    unsigned consumed;
  };
  for (Case c : {Case{0, 8}, Case{1, 8}, Case{5, 8}, Case{8, 8}, Case{9, 16}, Case{100, 104}}) {
    unsigned before = pool->current_space;
    char *block = alloc(c.request);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u) << c.request;
    EXPECT_EQ(before - pool->current_space, c.consumed) << c.request;
  }
  EXPECT_NE(alloc(0), alloc(0));
}

TEST_F(ObjallocTest, FirstChunkHoldsExactly4048Bytes) {
  char *first = alloc(8);
  for (unsigned used = 8; used < kUsable; used += 8)
    alloc(8);
  EXPECT_EQ(pool->current_space, 0u);
  void *old_chunk = pool->chunks;
  char *next = alloc(8);
  EXPECT_NE(pool->chunks, old_chunk);
  EXPECT_EQ(pool->current_space, kUsable - 8);
  EXPECT_TRUE(next < first || next > first + 4064);
}

TEST_F(ObjallocTest, BigRequestGetsOwnChunkAndKeepsSmallSpace) {
  alloc(kUsable - 104);
  ASSERT_EQ(pool->current_space, 104u);
  char *big = alloc(600);
  EXPECT_EQ(pool->current_space, 104u);
  // The big chunk's header saved the pool's free pointer.
  auto *header = reinterpret_cast<char **>(pool->chunks);
  EXPECT_EQ(big, reinterpret_cast<char *>(header) + OBJALLOC_CHUNK_HEADER);
  EXPECT_EQ(header[1], pool->current_ptr);
  char *small = alloc(8);
  EXPECT_EQ(pool->current_space, 96u);
  EXPECT_EQ(small + 8, pool->current_ptr);
}

// A block set apart gets a chunk of its own even when small and when the
// current chunk has room for it; the current chunk keeps its room, and
// freeing back to the block resumes where the pool stood.
TEST_F(ObjallocTest, BlockApartLeavesTheCurrentChunkAlone) {
  for (size_t size : {size_t{1}, size_t{100}, size_t{600}, size_t{5000}}) {
    char *mark = alloc(8);
    char *where = pool->current_ptr;
    const unsigned space = pool->current_space;
    char *apart = static_cast<char *>(objalloc_alloc_apart(pool, size));
    ASSERT_NE(apart, nullptr) << size;
    EXPECT_EQ(apart, reinterpret_cast<char *>(pool->chunks) + OBJALLOC_CHUNK_HEADER) << size;
    EXPECT_EQ(pool->current_ptr, where) << size;
    EXPECT_EQ(pool->current_space, space) << size;
    std::memset(apart, 'a', size);
    EXPECT_EQ(alloc(8), where) << size;
    objalloc_free_block(pool, apart);
    EXPECT_EQ(pool->current_ptr, where) << size;
    EXPECT_EQ(pool->current_space, space) << size;
    objalloc_free_block(pool, mark);
  }
  EXPECT_EQ(objalloc_alloc_apart(pool, SIZE_MAX - 3), nullptr);
  EXPECT_EQ(pool->current_space, kUsable);
}

TEST_F(ObjallocTest, MediumRequestOpensNewSmallChunk) {
  alloc(kUsable - 104);
  alloc(500);
  EXPECT_EQ(pool->current_space, kUsable - 504);
}

TEST_F(ObjallocTest, FreeBackToFirstBlockKeepsOnlyFirstChunk) {
  char *first = alloc(16);
  for (int i = 0; i < 20; ++i)
    alloc(1000);   // several small chunks
  alloc(5000);     // and a big one
  objalloc_free_block(pool, first);
  EXPECT_EQ(pool->current_ptr, first);
  EXPECT_EQ(pool->current_space, kUsable);
  EXPECT_EQ(*reinterpret_cast<void **>(pool->chunks), nullptr);  // the only chunk
  EXPECT_EQ(alloc(16), first);
}

TEST_F(ObjallocTest, FreeBackToBlockInCurrentChunk) {
  alloc(24);
  char *mark = alloc(40);
  alloc(80);
  objalloc_free_block(pool, mark);
  EXPECT_EQ(pool->current_ptr, mark);
  EXPECT_EQ(pool->current_space, kUsable - 24);
}

TEST_F(ObjallocTest, BigChunksMadeBeforeTheBlockStay) {
  char *big_before = alloc(700);
  big_before[0] = 'k';
  char *mark = alloc(16);
  alloc(900);   // big, after the block
  objalloc_free_block(pool, mark);
  EXPECT_EQ(pool->chunks, big_before - OBJALLOC_CHUNK_HEADER);
  EXPECT_EQ(pool->current_ptr, mark);
  EXPECT_EQ(big_before[0], 'k');
}

TEST_F(ObjallocTest, FreeBackToBigBlockResumesWhereThePoolStood) {
  alloc(64);
  char *where = pool->current_ptr;
  unsigned space = pool->current_space;
  char *big = alloc(1000);
  alloc(kUsable);   // fills a new small chunk
  alloc(32);        // and another
  objalloc_free_block(pool, big);
  EXPECT_EQ(pool->current_ptr, where);
  EXPECT_EQ(pool->current_space, space);
  EXPECT_EQ(alloc(8), where);
}

// Announced requests: once the current chunk is full, one chunk takes all
// that is left of them (a last record that the current chunk's end cannot
// hold included), and what follows the announcement fills it before a chunk
// of the usual size is made. Freeing back forgets an announcement not yet
// used.
TEST_F(ObjallocTest, AnnouncedRequestsFillOneChunk) {
  struct Case {
    unsigned used_before;  // of the first chunk
    unsigned record;
    unsigned count;
    unsigned new_chunks;
  };
  for (Case c : {Case{100, 240, 60, 1}, Case{3900, 240, 60, 1}, Case{4000, 80, 50, 1}, Case{0, 504, 20, 1},
                 Case{0, 8, 10, 0}}) {
    char *mark = alloc(8);
    if (c.used_before > 8) alloc(c.used_before - 8);
    void *first = pool->chunks;
    objalloc_expect(pool, size_t(c.count + 1) * c.record);
    for (unsigned i = 0; i < c.count; i++) alloc(c.record);
    unsigned chunks = 0;
    for (void *k = pool->chunks; k != first; k = *static_cast<void **>(k)) chunks++;
    EXPECT_EQ(chunks, c.new_chunks) << c.used_before << " " << c.record;
    if (c.new_chunks != 0) {
      EXPECT_LT(pool->current_space, 2 * c.record) << c.used_before << " " << c.record;
    }
    objalloc_free_block(pool, mark);
    EXPECT_EQ(pool->current_space, kUsable) << c.used_before << " " << c.record;
  }
  // An announcement dropped by freeing back leaves the next chunk its usual size.
  alloc(kUsable - 8);
  char *mark = alloc(8);
  objalloc_expect(pool, 100000);
  objalloc_free_block(pool, mark);
  alloc(8);
  alloc(16);
  EXPECT_EQ(pool->current_space, kUsable - 16);
}

TEST_F(ObjallocTest, HugeRequestFailsWithoutDamage) {
  EXPECT_EQ(_objalloc_alloc(pool, SIZE_MAX - 3), nullptr);
  EXPECT_EQ(_objalloc_alloc(pool, SIZE_MAX / 2), nullptr);
  EXPECT_EQ(pool->current_space, kUsable);
}

TEST_F(ObjallocTest, InlineFastPathMatches) {
  char *a = static_cast<char *>(objalloc_alloc(pool, 5));
  char *b = static_cast<char *>(objalloc_alloc(pool, 5));
  EXPECT_EQ(b - a, 8);
}

// Random allocations and releases: live blocks never overlap and keep their
// contents, whatever was freed back after them.
TEST_F(ObjallocTest, RandomAllocateAndFreeBack) {
  struct Live {
    unsigned char *block;
    size_t size;
    unsigned char fill;
  };
  std::vector<Live> live;
  std::mt19937 rng(23);
  for (int step = 0; step < 3000; ++step) {
    if (rng() % 64 == 0) objalloc_expect(pool, rng() % 20000);
    if (!live.empty() && rng() % 8 == 0) {
      size_t keep = rng() % live.size();
      objalloc_free_block(pool, live[keep].block);
      live.resize(keep);
    } else {
      size_t size = rng() % 5 == 0 ? 400 + rng() % 1200 : rng() % 64;
      auto *block = static_cast<unsigned char *>(_objalloc_alloc(pool, size));
      ASSERT_NE(block, nullptr);
      for (const Live &other : live)
        ASSERT_TRUE(block + size <= other.block || other.block + other.size <= block)
            << "step " << step;
      auto fill = static_cast<unsigned char>(step);
      std::memset(block, fill, size);
      live.push_back({block, size, fill});
    }
    for (const Live &l : live)
      for (size_t i = 0; i < l.size; ++i)
        ASSERT_EQ(l.block[i], l.fill) << "step " << step;
  }
}

TEST(ObjallocFailure, ForeignBlockAborts) {
  auto result = support_test::run_in_child([] {
    objalloc *pool = objalloc_create();
    static char foreign[16];
    objalloc_free_block(pool, foreign);
  });
  EXPECT_FALSE(result.exited);
}

// Pool pages stay on once turned on, so this runs in a child.
TEST(ObjallocPoolPages, SmallChunksComeFromPoolPagesWithTheUsualRoom) {
  auto result = support_test::run_in_child([] {
    pool_pages_enable();
    objalloc *pool = objalloc_create();
    char *first = static_cast<char *>(objalloc_alloc(pool, 8));
    if (pool->current_space != kUsable - 8)
      fputs("room of the first chunk\n", stderr);
    objalloc_alloc(pool, kUsable - 8);
    objalloc_alloc(pool, 600);  // big: a chunk of its own
    char *second = static_cast<char *>(objalloc_alloc(pool, 8));
    if (pool->current_space != kUsable - 8)
      fputs("room of the second chunk\n", stderr);
    objalloc_free(pool);
    // Freed newest first: the first chunk heads its size's free list.
    size_t size = OBJALLOC_CHUNK_SIZE;
    if (pool_pages_alloc(&size) != first - OBJALLOC_CHUNK_HEADER)
      fputs("first chunk not given back\n", stderr);
    size = OBJALLOC_CHUNK_SIZE;
    if (pool_pages_alloc(&size) != second - OBJALLOC_CHUNK_HEADER)
      fputs("second chunk not given back\n", stderr);
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(support_test::without_sanitizer_lines(result.err), "");
}

}  // namespace
