/*
 * Checks sample_edge_points in two ways: against hand-worked results on a tiny map, with the
 * random source stubbed to a constant, and against a plain-list sampler run from the same seed on
 * larger generated maps. Both depend on the shared random source, so the fixture seeds it before
 * each test and clears the stub afterwards. The order of output points matters in most checks,
 * because it shows which candidate each draw selected. The refusal and zero-count cases also
 * compare the generator state before and after, proving that no random number was used.
 */
#include "shape/sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/parallel.h"
#include "shape/random.h"

namespace korvane {
namespace {

class SamplingTest : public testing::Test {
 protected:
  void SetUp() override { random_source().seed(1); }
  void TearDown() override {
    random_source().set_stub(nullptr);
    random_source().seed(1);
  }
  void stub(int32_t r) {
    // Captured by value because the lambda is called after this function has returned.
    random_source().set_stub([r] { return r; });
  }
};

// A 4 x 3 map with edge pixels at the listed (x, y) positions.
std::vector<uint8_t> map_with(const PointList& points, int width = 4, int height = 3, uint8_t code = 255) {
  std::vector<uint8_t> map(size_t(width) * height, 0);
  // Row-major index, the layout the sampler reads; any non-zero code marks an edge pixel.
  for (const ImagePoint& p : points) map[size_t(p.y) * width + p.x] = code;
  return map;
}

const PointList kFour = {{1, 0}, {3, 0}, {0, 1}, {2, 2}};  // row-major order

TEST_F(SamplingTest, StubbedZeroGivesRowMajorOrder) {
  stub(0);
  const auto map = map_with(kFour);
  PointList out;
  ASSERT_TRUE(sample_edge_points(out, map.data(), 4, 3, 3));
  EXPECT_EQ(out, (PointList{{1, 0}, {3, 0}, {0, 1}}));
}

// With four candidates the middle draw gives index 2, which is (0, 1). Three remain, (1, 0), (3,
// 0) and (2, 2), and the same draw now gives index 1, which is (3, 0).
TEST_F(SamplingTest, StubbedHalfPicksThirdThenSecond) {
  stub(16384);
  const auto map = map_with(kFour);
  PointList out;
  ASSERT_TRUE(sample_edge_points(out, map.data(), 4, 3, 2));
  EXPECT_EQ(out, (PointList{{0, 1}, {3, 0}}));
}

TEST_F(SamplingTest, TopDrawSelectsTheLastCandidate) {
  stub(32767);
  const auto map = map_with(kFour);
  PointList out;
  ASSERT_TRUE(sample_edge_points(out, map.data(), 4, 3, 4));
  EXPECT_EQ(out, (PointList{{2, 2}, {0, 1}, {3, 0}, {1, 0}}));
}

TEST_F(SamplingTest, ExactlyNPixelsAreAllReturnedOnce) {
  const auto map = map_with(kFour);
  PointList out;
  ASSERT_TRUE(sample_edge_points(out, map.data(), 4, 3, 4));
  PointList sorted = out;
  auto less = [](const ImagePoint& a, const ImagePoint& b) { return a.y < b.y || (a.y == b.y && a.x < b.x); };
  // The seeded draw order is arbitrary, so the points are sorted into the row-major order of
  // kFour; a repeated or missing pixel would then break the equality.
  std::sort(sorted.begin(), sorted.end(), less);
  EXPECT_EQ(sorted, kFour);
}

TEST_F(SamplingTest, TooFewPixelsDrawsNothing) {
  const auto map = map_with(kFour);
  // The point already in the list shows that a refused call leaves the output untouched.
  PointList out = {{9, 9}};
  const uint32_t state = random_source().state();
  EXPECT_FALSE(sample_edge_points(out, map.data(), 4, 3, 5));
  EXPECT_EQ(out, (PointList{{9, 9}}));
  EXPECT_EQ(random_source().state(), state);
}

TEST_F(SamplingTest, NonPositiveCountSucceedsWithoutDrawing) {
  const auto empty = map_with({});
  const auto map = map_with(kFour);
  const uint32_t state = random_source().state();
  PointList out;
  // Zero points from an empty map is a success, since a count of 0 is not below n.
  EXPECT_TRUE(sample_edge_points(out, empty.data(), 4, 3, 0));
  EXPECT_TRUE(sample_edge_points(out, map.data(), 4, 3, 0));
  EXPECT_TRUE(sample_edge_points(out, map.data(), 4, 3, -3));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(random_source().state(), state);
}

TEST_F(SamplingTest, SinglePixelAsColumnAndRowAndAppendsToOutput) {
  const auto map = map_with({{3, 1}}, 4, 3, 5);  // the bridging code counts too
  PointList out = {{7, 7}};
  ASSERT_TRUE(sample_edge_points(out, map.data(), 4, 3, 1));
  EXPECT_EQ(out, (PointList{{7, 7}, {3, 1}}));
}

// The same draws made on a plain list with element removal.
PointList reference_sample(const std::vector<uint8_t>& map, int width, int height, int n) {
  PointList candidates;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (map[size_t(y) * width + x]) candidates.push_back({x, y});
  PointList out;
  for (int k = 0; k < n; ++k) {
    int count = int(candidates.size());
    int i = random_int(0, count);
    if (i == count) i = count - 1;
    out.push_back(candidates[i]);
    // Erasing keeps the others in order, so index i means the same candidate here as in the
    // sampler's tree.
    candidates.erase(candidates.begin() + i);
  }
  return out;
}

TEST_F(SamplingTest, SeededDrawsMatchRemovalFromAPlainList) {
  const int width = 300, height = 200;
  std::vector<uint8_t> map(size_t(width) * height, 0);
  uint32_t s = 99;
  for (auto& b : map) {
    s = s * 1664525u + 1013904223u;
    // About 5 in 16 pixels become edges, with codes from 1 to 255, so an edge pixel is never
    // written as zero.
    b = (s >> 28) < 5 ? uint8_t(1 + (s >> 20) % 255) : 0;
  }
  random_source().seed(12345);
  const PointList expected = reference_sample(map, width, height, 400);
  // Seeded again so that both samplers consume the same sequence of draws.
  random_source().seed(12345);
  PointList out;
  ASSERT_TRUE(sample_edge_points(out, map.data(), width, height, 400));
  EXPECT_EQ(out, expected);
}

// The candidate scan runs in bands of rows; on maps of awkward sizes (one
// column, one row, tall and narrow, wide) and at 1 and many threads the
// draws are those from the plain list.
TEST_F(SamplingTest, AwkwardSizesMatchThePlainListAtAnyThreadCount) {
  const std::pair<int, int> sizes[] = {{1, 1}, {1, 77}, {523, 1}, {7, 3}, {13, 9001}, {1031, 77}};
  uint32_t s = 5;
  for (auto [width, height] : sizes) {
    std::vector<uint8_t> map(size_t(width) * height, 0);
    for (auto& b : map) {
      s = s * 1664525u + 1013904223u;
      b = (s >> 28) < 2 ? uint8_t(1 + (s >> 20) % 255) : 0;
    }
    const int count = int(std::count_if(map.begin(), map.end(), [](uint8_t v) { return v != 0; }));
    // A sparse or tiny map may hold fewer than 300 edge pixels, even none; the reference needs n
    // to be no larger than the count.
    const int n = std::min(count, 300);
    random_source().seed(777);
    const PointList expected = reference_sample(map, width, height, n);
    for (int threads : {1, 0}) {
      set_thread_count(threads);
      random_source().seed(777);
      PointList out;
      ASSERT_TRUE(sample_edge_points(out, map.data(), width, height, n));
      EXPECT_EQ(out, expected) << width << "x" << height << " threads " << threads;
      PointList none;
      // One more than the map holds must be refused, which also pins the exact edge count.
      EXPECT_FALSE(sample_edge_points(none, map.data(), width, height, count + 1));
      EXPECT_TRUE(none.empty());
    }
  }
  // TearDown resets only the random source, so the thread count is set back here.
  set_thread_count(0);
}

}  // namespace
}  // namespace korvane
