// Parallel loops: every index runs exactly once at any thread count, loops
// started inside a loop body run, the thread count follows OMP_NUM_THREADS
// and SetNumberOfThreads, and the fixed blocks depend on the work alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kvrParallel.h"

namespace {

class ParallelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("OMP_NUM_THREADS");
    kvr::SetNumberOfThreads(0);
  }
};

TEST_F(ParallelTest, EveryIndexRunsOnceAtEveryThreadCount) {
  for (int threads : {1, 2, 3, 8}) {
    kvr::SetNumberOfThreads(threads);
    EXPECT_EQ(kvr::NumberOfThreads(), threads);
    for (std::int64_t n : {0, 1, 2, 7, 1000}) {
      std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
      for (auto& h : hits) h = 0;
      // Several loops in a row reuse the same workers.
      for (int round = 0; round < 3; ++round)
        kvr::ParallelFor(n, [&](std::int64_t i) { hits[static_cast<std::size_t>(i)]++; });
      for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[static_cast<std::size_t>(i)], 3) << threads << " " << i;
    }
  }
}

TEST_F(ParallelTest, LoopsInsideALoopBodyRun) {
  kvr::SetNumberOfThreads(4);
  std::atomic<int> sum(0);
  kvr::ParallelFor(8, [&](std::int64_t i) {
    kvr::ParallelFor(10, [&](std::int64_t j) { sum += static_cast<int>(i * 10 + j); });
  });
  EXPECT_EQ(sum, 79 * 80 / 2);
}

// Loops started from several threads at once, some after the workers have
// gone to sleep, each run every index of their own loop exactly once.
TEST_F(ParallelTest, LoopsFromSeveralThreadsAtOnceEachRunCompletely) {
  kvr::SetNumberOfThreads(4);
  std::atomic<int> bad(0);
  const auto caller = [&](int seed) {
    for (int round = 0; round < 300; ++round) {
      const std::int64_t n = 1 + (seed * 31 + round * 7) % 40;
      std::vector<int> hits(static_cast<std::size_t>(n), 0);
      kvr::ParallelFor(n, [&](std::int64_t i) { hits[static_cast<std::size_t>(i)]++; });
      for (int h : hits)
        if (h != 1) bad++;
      if (round % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  std::thread a(caller, 1), b(caller, 2);
  caller(3);
  a.join();
  b.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(ParallelTest, ThreadCountFollowsTheEnvironment) {
  setenv("OMP_NUM_THREADS", "3", 1);
  kvr::SetNumberOfThreads(0);
  EXPECT_EQ(kvr::NumberOfThreads(), 3);
  setenv("OMP_NUM_THREADS", "2,1", 1);  // a nesting list: its first entry
  kvr::SetNumberOfThreads(0);
  EXPECT_EQ(kvr::NumberOfThreads(), 2);
  for (const char* bad : {"0", "-4", "x", ""}) {
    setenv("OMP_NUM_THREADS", bad, 1);
    kvr::SetNumberOfThreads(0);
    EXPECT_GE(kvr::NumberOfThreads(), 1) << bad;
  }
  kvr::SetNumberOfThreads(5);
  EXPECT_EQ(kvr::NumberOfThreads(), 5);
}

TEST_F(ParallelTest, FixedBlocksDependOnTheWorkAlone) {
  struct Case {
    std::int64_t items, minItems;
    int maxBlocks, blocks;
  };
  for (const Case& c : {Case{0, 10, 64, 1}, Case{5, 10, 64, 1}, Case{100, 10, 64, 10}, Case{100000, 10, 64, 64},
                        Case{100, 0, 8, 8}, Case{3, 1, 64, 3}, Case{100, 10, 0, 1}}) {
    const int blocks = kvr::FixedBlockCount(c.items, c.minItems, c.maxBlocks);
    EXPECT_EQ(blocks, c.blocks) << c.items << " " << c.minItems << " " << c.maxBlocks;
    // The blocks cover the items in order, without gaps or overlaps.
    EXPECT_EQ(kvr::FixedBlockBegin(0, blocks, c.items), 0);
    EXPECT_EQ(kvr::FixedBlockBegin(blocks, blocks, c.items), c.items);
    for (int b = 0; b < blocks; ++b)
      EXPECT_LE(kvr::FixedBlockBegin(b, blocks, c.items), kvr::FixedBlockBegin(b + 1, blocks, c.items));
  }
}

}  // namespace
