#include "core/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace korvane {
namespace {

class ParallelTest : public testing::Test {
 protected:
  void SetUp() override { saved_ = thread_count(); }
  void TearDown() override { set_thread_count(saved_); }

 private:
  int saved_ = 0;
};

// The chunks one parallel_for hands to its body, sorted by their start.
std::vector<std::pair<int64_t, int64_t>> chunks_of(int64_t begin, int64_t end, int64_t min_chunk) {
  std::mutex mutex;
  std::vector<std::pair<int64_t, int64_t>> chunks;
  parallel_for(begin, end, min_chunk, [&](int64_t b, int64_t e) {
    std::lock_guard<std::mutex> lock(mutex);
    chunks.emplace_back(b, e);
  });
  std::sort(chunks.begin(), chunks.end());
  return chunks;
}

TEST_F(ParallelTest, ChunksCoverTheRangeOnceAndRespectTheMinimumCount) {
  for (int threads : {1, 2, 3, 8, 16}) {
    set_thread_count(threads);
    for (int64_t n : {0, 1, 2, 3, 7, 9, 64, 100, 1000, 4097}) {
      for (int64_t min_chunk : {-1, 0, 1, 3, 4, 16, 1000}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, n " << n << ", min_chunk " << min_chunk);
        const int64_t begin = 5;  // a range that does not start at 0
        const auto chunks = chunks_of(begin, begin + n, min_chunk);
        // Consecutive, non-empty, of one length but the last, together
        // exactly [begin, begin + n).
        int64_t at = begin;
        for (const auto& [b, e] : chunks) {
          ASSERT_EQ(b, at);
          ASSERT_LT(b, e);
          if (e != begin + n) {
            ASSERT_EQ(e - b, chunks.front().second - chunks.front().first);
          }
          at = e;
        }
        EXPECT_EQ(at, begin + n);
        const int64_t m = std::max<int64_t>(min_chunk, 1);
        EXPECT_LE(int64_t(chunks.size()), (n + m - 1) / m);
        EXPECT_LE(int64_t(chunks.size()), 4 * threads);
        if (threads == 1 && n > 0) {
          EXPECT_EQ(chunks.size(), 1u);
        }
      }
    }
  }
  set_thread_count(8);
  EXPECT_TRUE(chunks_of(10, 3, 1).empty());  // a reversed range runs nothing
}

TEST_F(ParallelTest, AnExceptionInAChunkReachesTheCallerAndThePoolGoesOn) {
  for (int threads : {1, 8}) {
    set_thread_count(threads);
    std::atomic<int64_t> ran{0};
    try {
      parallel_for(0, 1000, 1, [&](int64_t b, int64_t e) {
        ran += e - b;
        if (b <= 437 && 437 < e) throw std::runtime_error("chunk 437 failed");
      });
      ADD_FAILURE() << "nothing thrown with " << threads << " threads";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "chunk 437 failed");
    }
    EXPECT_EQ(ran.load(), 1000);  // the other chunks still ran
    // The pool takes the next job as usual, and a nested throw comes out too.
    EXPECT_EQ(chunks_of(0, 500, 1).back().second, 500);
    EXPECT_THROW(parallel_for(0, 64, 1,
                              [](int64_t, int64_t) {
                                parallel_for(0, 64, 1, [](int64_t b, int64_t) {
                                  if (b == 0) throw std::logic_error("inner");
                                });
                              }),
                 std::logic_error);
    EXPECT_EQ(chunks_of(0, 500, 1).back().second, 500);
  }
}

TEST_F(ParallelTest, NestedLoopsRunInlineAndCoverEverything) {
  for (int threads : {2, 8, 16}) {
    set_thread_count(threads);
    constexpr int64_t kOuter = 40, kMiddle = 30, kInner = 20;
    std::vector<std::atomic<int>> hits(kOuter * kMiddle * kInner);
    std::atomic<bool> same_thread{true};
    parallel_for(0, kOuter, 1, [&](int64_t o0, int64_t o1) {
      const std::thread::id outer = std::this_thread::get_id();
      for (int64_t o = o0; o < o1; ++o) {
        parallel_for(0, kMiddle, 1, [&](int64_t m0, int64_t m1) {
          for (int64_t m = m0; m < m1; ++m) {
            parallel_for(0, kInner, 1, [&](int64_t i0, int64_t i1) {
              if (std::this_thread::get_id() != outer) same_thread = false;
              for (int64_t i = i0; i < i1; ++i) ++hits[(o * kMiddle + m) * kInner + i];
            });
          }
        });
      }
    });
    EXPECT_TRUE(same_thread.load()) << threads;
    for (size_t k = 0; k < hits.size(); ++k) ASSERT_EQ(hits[k].load(), 1) << threads << " threads, index " << k;
    // Once the outer loop is over, a loop from the calling thread uses the pool again.
    EXPECT_GT(chunks_of(0, 1000, 1).size(), 1u);
  }
}

TEST_F(ParallelTest, LoopsFromSeveralThreadsAtOnceAllFinish) {
  set_thread_count(8);
  std::vector<int64_t> sums(4, 0);
  std::vector<std::thread> callers;
  for (size_t c = 0; c < sums.size(); ++c) {
    callers.emplace_back([&sums, c] {
      std::vector<int64_t> values(5000, 0);
      for (int round = 0; round < 20; ++round)
        parallel_for(0, 5000, 1, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) values[i] += i;
        });
      for (int64_t v : values) sums[c] += v;
    });
  }
  for (std::thread& t : callers) t.join();
  for (int64_t s : sums) EXPECT_EQ(s, 20 * (4999 * 5000 / 2));
}

// A loop wakes only the helpers it has chunks for and returns once every
// chunk is done, so helpers may still be waking from one loop while the next
// is posted. Many short loops of few chunks, with the pool size changing and
// from several callers at once, must still run every chunk exactly once, on
// no more threads than it has chunks.
TEST_F(ParallelTest, ShortLoopsInQuickSuccessionRunEveryChunkOnce) {
  std::vector<std::thread> callers;
  std::atomic<bool> ok{true};
  for (int c = 0; c < 3; ++c) {
    callers.emplace_back([&ok, c] {
      std::vector<std::atomic<int>> hits(64);
      for (int round = 0; round < 3000; ++round) {
        if (c == 0 && round % 500 == 0) set_thread_count(2 + round / 500 * 3);
        const int64_t n = 2 + (round * 7 + c) % 63;
        for (int64_t i = 0; i < n; ++i) hits[i].store(0, std::memory_order_relaxed);
        std::mutex mutex;
        std::vector<std::thread::id> ids;
        int64_t chunks = 0;
        parallel_for(0, n, 1, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
          std::lock_guard<std::mutex> lock(mutex);
          ++chunks;
          if (std::find(ids.begin(), ids.end(), std::this_thread::get_id()) == ids.end())
            ids.push_back(std::this_thread::get_id());
        });
        for (int64_t i = 0; i < n; ++i)
          if (hits[i].load(std::memory_order_relaxed) != 1) ok = false;
        if (int64_t(ids.size()) > chunks) ok = false;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_TRUE(ok.load());
}

TEST(BlockCountTest, CoversTheRangeWithFixedBlocks) {
  struct Case {
    int64_t n, block, blocks;
  };
  const Case cases[] = {{0, 128, 0}, {-5, 128, 0}, {1, 128, 1}, {128, 128, 1}, {129, 128, 2}, {1000, 1, 1000}};
  for (const Case& c : cases) EXPECT_EQ(block_count(c.n, c.block), c.blocks) << c.n << " / " << c.block;
}

// A block-wise sum of values of very different sizes, combined in block
// order: floating-point addition is not associative, so any dependence on
// the pool would show in the bits.
double blocked_sum(const std::vector<double>& values, int64_t block) {
  const int64_t n = int64_t(values.size());
  std::vector<double> partial(block_count(n, block), 0.0);
  std::vector<std::atomic<int>> visits(values.size());
  for_each_block(n, block, [&](int64_t b, int64_t begin, int64_t end) {
    EXPECT_EQ(begin, b * block);
    double s = 0;
    for (int64_t t = begin; t < end; ++t) {
      s += values[t];
      ++visits[t];
    }
    partial[b] = s;
  });
  for (const auto& v : visits) EXPECT_EQ(v.load(), 1);
  double total = 0;
  for (double p : partial) total += p;
  return total;
}

TEST_F(ParallelTest, BlockReductionsGiveTheSameBitsAtAnyThreadCount) {
  std::vector<double> values(10007);
  uint64_t state = 12345;
  for (double& v : values) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    v = double(int64_t(state >> 11) % 2000001 - 1000000) * (((state >> 3) & 7) == 0 ? 1e12 : 1e-3);
  }
  for (int64_t block : {1, 7, 128, 20000}) {
    set_thread_count(1);
    const double reference = blocked_sum(values, block);
    for (int threads : {2, 3, 7, 16}) {
      set_thread_count(threads);
      const double sum = blocked_sum(values, block);
      EXPECT_EQ(std::memcmp(&sum, &reference, sizeof sum), 0) << threads << " threads, block " << block;
      // The same inside an outer loop, where the blocks run inline.
      std::vector<double> nested(3);
      parallel_for(0, 3, 1, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) nested[i] = blocked_sum(values, block);
      });
      for (double s : nested) EXPECT_EQ(std::memcmp(&s, &reference, sizeof s), 0) << threads << " nested";
    }
  }
}

TEST_F(ParallelTest, BesideRunsOnItsOwnThreadOrLazilyAndPassesOnWhatItThrows) {
  set_thread_count(4);
  const std::thread::id caller = std::this_thread::get_id();
  // Eager with threads to spare: its own thread, its loops inline, while
  // the caller's loops keep the pool.
  std::thread::id ran_on;
  int64_t inner_calls = 0;
  Beside eager(
      [&] {
        ran_on = std::this_thread::get_id();
        parallel_for(0, 1000, 1, [&](int64_t, int64_t) { ++inner_calls; });
      },
      true);
  EXPECT_TRUE(eager.concurrent());
  std::atomic<int> outer{0};
  parallel_for(0, 1000, 1, [&](int64_t b, int64_t e) { outer += int(e - b); });
  EXPECT_EQ(outer.load(), 1000);
  eager.wait();
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(inner_calls, 1);
  eager.wait();  // a second wait returns at once

  // Lazy: nothing runs until the first wait, then on the caller.
  bool ran = false;
  Beside lazy([&] { ran = true; ran_on = std::this_thread::get_id(); }, false);
  EXPECT_FALSE(lazy.concurrent());
  EXPECT_FALSE(ran);
  lazy.wait();
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, caller);
  // Nobody waits: never run.
  bool never = false;
  { Beside unused([&] { never = true; }, false); }
  EXPECT_FALSE(never);
  // One thread, or inside a parallel loop: eager falls back to lazy.
  set_thread_count(1);
  Beside single([] {}, true);
  EXPECT_FALSE(single.concurrent());
  set_thread_count(4);
  std::atomic<int> concurrent_inside{0};
  parallel_for(0, 8, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      Beside nested([] {}, true);
      concurrent_inside += nested.concurrent() ? 1 : 0;
    }
  });
  EXPECT_EQ(concurrent_inside.load(), 0);

  // What the task throws comes back from wait, every time; a destructor
  // without a wait drops it.
  for (bool e : {true, false}) {
    Beside failing([] { throw std::runtime_error("beside"); }, e);
    EXPECT_THROW(failing.wait(), std::runtime_error);
    EXPECT_THROW(failing.wait(), std::runtime_error);
  }
  { Beside dropped([] { throw std::runtime_error("dropped"); }, true); }
}

}  // namespace
}  // namespace korvane
