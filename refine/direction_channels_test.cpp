/*
 * Checks the distance transform against an exhaustive search, then uses that transform as the
 * reference for DirectionChannels. Tables of fixed angles pin down the two channel functions, and
 * the later comparisons call lower_edge_channel and unit_gradient to build one mask per channel.
 * Each mask goes through distance_transform, whose nearest index and squared distance the
 * channels' codes and look-ups must reproduce. When the transform or angle tests fail, the
 * comparisons built on them prove little, so start with those.
 */
#include "refine/direction_channels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/synthetic_scene.h"
#include "testing/test_names.h"

namespace korvane {
namespace {

// Shared by two suites that scale density differently: DistanceTransformTest compares it with a
// draw over 0 to 100, DirectionChannelsSearchTest with one over 0 to 1000.
struct MapCase {
  int32_t width;
  int32_t height;
  int density;  // per 100; 0 = empty, 100 = full
};

class DistanceTransformTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(DistanceTransformTest, MatchesBruteForce) {
  const MapCase c = GetParam();
  // The seed comes from the case alone, so a failing map can be reproduced: 13 x 9 at density 3
  // gives 1703 + 63 + 3 = 1769.
  synthetic::Lcg rng{uint32_t(c.width * 131 + c.height * 7 + c.density)};
  std::vector<uint8_t> mask(size_t(c.width) * c.height);
  for (auto& m : mask) m = rng.uniform(0, 100) < c.density ? 1 : 0;
  std::vector<int32_t> nearest, dist2;
  distance_transform(mask.data(), c.width, c.height, nearest, dist2);
  for (int32_t y = 0; y < c.height; ++y) {
    for (int32_t x = 0; x < c.width; ++x) {
      int64_t best = std::numeric_limits<int64_t>::max();
      // Every pixel is tested against the whole mask, so the cost grows with the square of the
      // area: 31 x 29 already means 899 * 899 = 808201 mask reads.
      for (int32_t v = 0; v < c.height; ++v)
        for (int32_t u = 0; u < c.width; ++u)
          if (mask[size_t(v) * c.width + u])
            best = std::min<int64_t>(best, int64_t(u - x) * (u - x) + int64_t(v - y) * (v - y));
      const size_t i = size_t(y) * c.width + x;
      if (best == std::numeric_limits<int64_t>::max()) {
        EXPECT_EQ(nearest[i], -1);
        EXPECT_EQ(dist2[i], -1);
        continue;
      }
      ASSERT_EQ(dist2[i], best) << "at " << x << "," << y;
      // Must be an ASSERT: it leaves the test before a negative index reaches the mask below.
      ASSERT_GE(nearest[i], 0);
      const int32_t ex = nearest[i] % c.width, ey = nearest[i] / c.width;
      EXPECT_TRUE(mask[nearest[i]]);
      // Compares the distance of the reported pixel, not its index, so this test accepts whichever
      // of several equally near features is chosen.
      EXPECT_EQ(int64_t(ex - x) * (ex - x) + int64_t(ey - y) * (ey - y), best);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RandomMaps, DistanceTransformTest,
                         ::testing::Values(MapCase{1, 1, 100}, MapCase{1, 1, 0}, MapCase{1, 9, 30}, MapCase{9, 1, 30},
                                           MapCase{13, 9, 0}, MapCase{13, 9, 3}, MapCase{17, 23, 10},
                                           MapCase{31, 29, 1}, MapCase{24, 24, 50}, MapCase{8, 8, 100}),
                         [](const auto& info) {
                           const MapCase& c = info.param;
                           // GoogleTest needs a distinct name for each case; 1 x 1 and 13 x 9 both
                           // occur twice, so the size alone would clash.
                           return test_names::size(c.width, c.height) + "_density_" + test_names::number(c.density);
                         });

TEST(QueryChannelTest, RoundsTheAngleToTheNearestMultipleOf45) {
  struct Case {
    double degrees;
    int channel;
  };
  // 20 and 25 degrees lie either side of the 22.5 degree sector border: tan 20 = 0.364 is below
  // the 0.414 limit and gives channel 0, tan 25 = 0.466 is above it and gives 1. The border itself
  // is left out, since rounding would decide it.
  const Case cases[] = {{0, 0},   {20, 0},   {25, 1},   {45, 1},   {90, 2},   {135, 3},  {180, 4},
                        {200, 4}, {225, 5},  {270, 6},  {315, 7},  {340, 0},  {-20, 0},  {110, 2}};
  for (const Case& c : cases) {
    const double a = c.degrees * M_PI / 180;
    EXPECT_EQ(query_channel(std::cos(a), std::sin(a)), c.channel) << c.degrees;
  }
}

TEST(LowerEdgeChannelTest, EveryAngleFallsInTwoNeighbouringChannels) {
  struct Case {
    double degrees;
    int lower;
  };
  // 359 and -1 degrees are the same direction: atan2 yields -1, adding 360 gives 359, and 359 / 45
  // truncates to 7, so the second channel wraps round to 0.
  const Case cases[] = {{0, 0}, {10, 0}, {44.9, 0}, {45, 1}, {100, 2}, {359, 7}, {-1, 7}, {180, 4}};
  for (const Case& c : cases) {
    const double a = c.degrees * M_PI / 180;
    EXPECT_EQ(lower_edge_channel(std::cos(a), std::sin(a)), c.lower) << c.degrees;
  }
}

// One edge pixel per case in an otherwise empty picture: the channels that
// find it are exactly the two the angle belongs to.
TEST(DirectionChannelsTest, EdgePixelJoinsItsTwoChannelsAndCarriesItsNormal) {
  const int32_t w = 9, h = 7;
  struct Case {
    int32_t dx, dy;
    int lower;
  };
  const Case cases[] = {{10, 0, 0}, {10, 3, 0}, {3, 10, 1}, {0, 10, 2}, {-10, 1, 3}, {-10, -1, 4}, {1, -10, 6}};
  for (const Case& c : cases) {
    std::vector<uint8_t> edges(w * h, 0);
    std::vector<int16_t> dx(w * h, 0), dy(w * h, 0);
    edges[3 * w + 4] = 255;
    dx[3 * w + 4] = int16_t(c.dx);
    dy[3 * w + 4] = int16_t(c.dy);
    // The channels keep pointers to dx and dy and read them again in lookup, so both vectors have
    // to live as long as ch.
    const DirectionChannels ch(edges.data(), dx.data(), dy.data(), w, h);
    EXPECT_EQ(ch.edge_pixel_count(), 1);
    for (int k = 0; k < kChannelCount; ++k) {
      EdgeHit hit;
      const bool member = k == c.lower || k == (c.lower + 1) % kChannelCount;
      // The query rounds to pixel (0, 6), at squared distance 16 + 9 = 25 from the edge at (4, 3).
      // That is beyond the capped codes, so a member channel has to find the edge through the tile
      // search.
      EXPECT_EQ(ch.lookup(0.4, 6.4, k, hit), member) << "channel " << k;
      if (!member) continue;
      EXPECT_EQ(hit.x, 4);
      EXPECT_EQ(hit.y, 3);
      const double len = std::hypot(double(c.dx), double(c.dy));
      // Allows a few units in the last place, because hypot here and the square root in
      // unit_gradient may round differently.
      EXPECT_DOUBLE_EQ(hit.nx, c.dx / len);
      EXPECT_DOUBLE_EQ(hit.ny, c.dy / len);
    }
  }
}

TEST(DirectionChannelsTest, ZeroGradientEdgesCountButJoinNoChannel) {
  std::vector<uint8_t> edges(16, 0);
  std::vector<int16_t> dx(16, 0), dy(16, 0);
  edges[5] = 255;
  const DirectionChannels ch(edges.data(), dx.data(), dy.data(), 4, 4);
  EXPECT_EQ(ch.edge_pixel_count(), 1);
  for (int k = 0; k < kChannelCount; ++k) {
    EdgeHit hit;
    // The query sits on the edge pixel itself, so a miss can only come from the pixel having no
    // channel.
    EXPECT_FALSE(ch.lookup(1, 1, k, hit));
    EXPECT_EQ(ch.capped_distance2(1, 1, k), 9);
    EXPECT_FALSE(ch.within_two(1, 1, k));
  }
}

// The look-up tables agree with the squared distances of the channel's
// transform on a drawn picture, and look-ups use the nearest pixel.
TEST(DirectionChannelsTest, TablesAgreeWithTheChannelTransform) {
  const synthetic::Picture pic =
      synthetic::render(96, 80, 96, [](double x, double y, double& u, double& v) { u = x; v = y; });
  const DirectionChannels ch(pic.edges.data(), pic.dx.data(), pic.dy.data(), pic.width, pic.height);
  for (int k = 0; k < kChannelCount; ++k) {
    // The mask uses the same channel rule as the constructor, so what is tested here is the
    // distance codes and the search, not the split by angle.
    std::vector<uint8_t> mask(pic.edges.size(), 0);
    for (size_t i = 0; i < mask.size(); ++i) {
      double gx, gy;
      if (!pic.edges[i] || !unit_gradient(pic.dx[i], pic.dy[i], gx, gy)) continue;
      const int lower = lower_edge_channel(gx, gy);
      mask[i] = (lower == k || (lower + 1) % kChannelCount == k) ? 1 : 0;
    }
    std::vector<int32_t> nearest, dist2;
    distance_transform(mask.data(), pic.width, pic.height, nearest, dist2);
    for (int32_t y = 0; y < pic.height; ++y) {
      for (int32_t x = 0; x < pic.width; ++x) {
        const size_t i = size_t(y) * pic.width + x;
        ASSERT_EQ(ch.capped_distance2(x, y, k), dist2[i] < 0 ? 9 : std::min(dist2[i], 9));
        ASSERT_EQ(ch.within_two(x, y, k), dist2[i] >= 0 && dist2[i] <= 4);
        EdgeHit hit;
        // The offsets stay inside the pixel: floor(x + 0.01) is x and floor(y + 0.99) is y, at the
        // picture's borders too.
        ASSERT_EQ(ch.lookup(x - 0.49, y + 0.49, k, hit), nearest[i] >= 0);
        if (nearest[i] >= 0) {
          // Comparing indices also fixes the choice among equally near pixels: smallest column,
          // then smallest row.
          ASSERT_EQ(hit.y * pic.width + hit.x, nearest[i]);
        }
      }
    }
  }
  EdgeHit hit;
  // Just outside on two sides: -0.51 + 0.5 is below zero, and height - 0.5 + 0.5 equals the
  // height, which is already one row too far.
  EXPECT_FALSE(ch.lookup(-0.51, 3, 0, hit));
  EXPECT_FALSE(ch.lookup(3, pic.height - 0.5, 0, hit));
  EXPECT_FALSE(ch.within_two(-1, 0, 0));
  EXPECT_EQ(ch.capped_distance2(0, pic.height, 0), 9);
}

// Random edges with small differences (many exact multiples of 45 deg, some
// zero gradients) on sizes that are no multiple of the search tiles: every
// look-up, with and without a reach, agrees with each channel's full
// transform, ties included.
class DirectionChannelsSearchTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(DirectionChannelsSearchTest, LookupsAgreeWithTheFullTransform) {
  const MapCase c = GetParam();
  synthetic::Lcg rng{uint32_t(c.width * 977 + c.height * 13 + c.density)};
  const size_t n = size_t(c.width) * c.height;
  std::vector<uint8_t> edges(n, 0);
  std::vector<int16_t> dx(n, 0), dy(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (rng.uniform(0, 1000) >= c.density) continue;
    edges[i] = 255;
    dx[i] = rng.uniform(-3, 4);
    dy[i] = rng.uniform(-3, 4);
  }
  const DirectionChannels ch(edges.data(), dx.data(), dy.data(), c.width, c.height);
  for (int k = 0; k < kChannelCount; ++k) {
    std::vector<uint8_t> mask(n, 0);
    for (size_t i = 0; i < n; ++i) {
      double gx, gy;
      if (!edges[i] || !unit_gradient(dx[i], dy[i], gx, gy)) continue;
      const int lower = lower_edge_channel(gx, gy);
      mask[i] = (lower == k || (lower + 1) % kChannelCount == k) ? 1 : 0;
    }
    std::vector<int32_t> nearest, dist2;
    distance_transform(mask.data(), c.width, c.height, nearest, dist2);
    for (int32_t y = 0; y < c.height; ++y) {
      for (int32_t x = 0; x < c.width; ++x) {
        const size_t i = size_t(y) * c.width + x;
        ASSERT_EQ(ch.capped_distance2(x, y, k), dist2[i] < 0 ? 9 : std::min(dist2[i], 9));
        // A point within half a pixel of (x, y), and reaches below, at and
        // above its distance to the nearest edge.
        const double qx = x + rng.uniform(-49, 49) / 100.0, qy = y + rng.uniform(-49, 49) / 100.0;
        EdgeHit hit;
        ASSERT_EQ(ch.lookup(qx, qy, k, hit), nearest[i] >= 0) << x << "," << y << " channel " << k;
        if (nearest[i] < 0) continue;
        ASSERT_EQ(hit.y * c.width + hit.x, nearest[i]) << x << "," << y << " channel " << k;
        double gx, gy;
        unit_gradient(dx[nearest[i]], dy[nearest[i]], gx, gy);
        // Exact equality holds because both sides come from unit_gradient with the same integer
        // differences.
        EXPECT_EQ(hit.nx, gx);
        EXPECT_EQ(hit.ny, gy);
        // Measured from the query point itself, as reach is, whereas the search measures from the
        // pixel centre; the two can differ by up to sqrt(1/2).
        const double d = std::hypot(qx - hit.x, qy - hit.y);
        for (const double reach : {0.0, 1.5, d - 0.01, d, d + 0.5, 16.0}) {
          EdgeHit near;
          const bool found = ch.lookup(qx, qy, k, near, reach);
          // The promise runs one way only. Reach 0 still searches up to squared distance 1, so an
          // edge one pixel away may be found although d exceeds the reach; a hit beyond the reach
          // is therefore no failure.
          if (d <= reach) {
            ASSERT_TRUE(found) << x << "," << y << " channel " << k << " reach " << reach;
          }
          if (found) {
            ASSERT_EQ(near.y * c.width + near.x, nearest[i]) << x << "," << y << " reach " << reach;
          }
        }
      }
    }
  }
}

// Widths such as 6 leave a last tile one column wide, whose centre must be moved inside the
// picture. Heights above 32 split the construction into several bands, 61 rows into 32 and 29,
// which tests the rows shared at the seam. The sparse maps force searches over many tiles.
INSTANTIATE_TEST_SUITE_P(RandomEdges, DirectionChannelsSearchTest,
                         ::testing::Values(MapCase{1, 1, 1000}, MapCase{1, 13, 200}, MapCase{13, 1, 200},
                                           MapCase{7, 3, 300}, MapCase{23, 17, 40}, MapCase{37, 41, 3},
                                           MapCase{64, 5, 20}, MapCase{6, 61, 10}, MapCase{53, 47, 300},
                                           MapCase{41, 39, 1}),
                         [](const auto& info) {
                           const MapCase& c = info.param;
                           return test_names::size(c.width, c.height) + "_per_mille_" + test_names::number(c.density);
                         });

}  // namespace
}  // namespace korvane
