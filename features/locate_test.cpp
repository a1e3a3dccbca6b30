/*
 * Checks how points are picked by a selection box, mapped into the test picture, thinned by
 * distance and summarised as a centre and a hull, in whole pixels and then at sub-pixel precision.
 * Selection, centroid, statistics and reduction are tested alone first, so a failure in the
 * combined locate_features tests can be traced to one step. Simple shifts and an identity map
 * replace the real mapping, which keeps the expected values computable by hand. Boxes are written
 * left, top, right, bottom in pane rows, and the expectations rest on a title band of 25 rows.
 */
#include "features/locate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "features/convex_hull.h"

namespace korvane {
namespace {

// Points come out row by row with x running fastest; the front() and back() checks on selected
// points depend on that order.
PointList grid(int32_t columns, int32_t rows) {
  PointList points;
  for (int32_t y = 0; y < rows; ++y)
    for (int32_t x = 0; x < columns; ++x) points.push_back({x, y});
  return points;
}

TEST(PointsInBox, SelectsStrictlyInsideWithTheTitleBandRemoved) {
  const PointList points = grid(40, 50);
  const PointList inside = points_in_box(points, {10, 40, 20, 60});
  // Columns 11..19 give 9, and pane rows 40 and 60 become picture rows 15 and 35, leaving 16..34,
  // which is 19. The assertion is fatal because front() and back() below need a non-empty list.
  ASSERT_EQ(inside.size(), 9u * 19u);
  for (const ImagePoint& p : inside) {
    EXPECT_GE(p.x, 11);
    EXPECT_LE(p.x, 19);
    EXPECT_GE(p.y, 16);
    EXPECT_LE(p.y, 34);
  }
  EXPECT_EQ(inside.front(), (ImagePoint{11, 16}));
  EXPECT_EQ(inside.back(), (ImagePoint{19, 34}));
}

TEST(PointsInBox, EdgesAndZeroSizeBoxesSelectNothing) {
  // On the left/right edge, or at a row whose pane row is the top/bottom.
  const PointList edges{{10, 20}, {20, 20}, {15, 15}, {15, 35}};
  EXPECT_TRUE(points_in_box(edges, {10, 40, 20, 60}).empty());
  // Left equals right, so no x can satisfy 5 < x < 5.
  EXPECT_TRUE(points_in_box(grid(10, 10), {5, 30, 5, 30}).empty());
  // Extreme box values do not overflow the row shift.
  const SelectionBox huge{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()};
  EXPECT_EQ(points_in_box(grid(3, 3), huge).size(), 9u);
}

TEST(PointCentroid, TruncatesTowardZero) {
  EXPECT_EQ(point_centroid({}), (ImagePoint{0, 0}));
  EXPECT_EQ(point_centroid({{1, 2}, {2, 5}}), (ImagePoint{1, 3}));
  // Both sums are -5, so both means are -2.5. Truncation gives -2, where rounding down would give
  // -3.
  EXPECT_EQ(point_centroid({{-2, -1}, {-3, -4}}), (ImagePoint{-2, -2}));
  // Sums beyond 32 bits.
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(point_centroid({{kMax, kMax}, {kMax, kMax - 2}}), (ImagePoint{kMax, kMax - 1}));
}

TEST(DistanceStatistics, MeanAndSampleDeviation) {
  // Distances 1, 2, 3 from the origin.
  const DistanceStatistics s = distance_statistics({{1, 0}, {0, 2}, {-3, 0}}, {0, 0});
  EXPECT_DOUBLE_EQ(s.mean, 2.0);
  // The squared differences from the mean are 1, 0 and 1; divided by n - 1 = 2 they give 1.
  // Dividing by n would give about 0.816.
  EXPECT_DOUBLE_EQ(s.deviation, 1.0);
  const DistanceStatistics one = distance_statistics({{3, 4}}, {0, 0});
  EXPECT_DOUBLE_EQ(one.mean, 5.0);
  EXPECT_TRUE(std::isnan(one.deviation));
  // With no distances the mean is 0 / 0, which is NaN rather than an error.
  EXPECT_TRUE(std::isnan(distance_statistics({}, {0, 0}).mean));
}

struct ReduceCase {
  // Becomes part of the generated test's name, so it must be unique in the suite and use only
  // characters GoogleTest accepts there.
  std::string name;
  PointList input;
  // Number of sample deviations added to the mean distance to form the threshold.
  int32_t k;
  PointList expected;
};

class ReduceOutliersCases : public ::testing::TestWithParam<ReduceCase> {};

TEST_P(ReduceOutliersCases, KeepsPointsBelowTheThreshold) {
  const ReduceCase& c = GetParam();
  EXPECT_EQ(reduce_outliers(c.input, c.k), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Reduce, ReduceOutliersCases,
    ::testing::Values(
        ReduceCase{"Empty", {}, 0, {}},
        ReduceCase{"OnePoint", {{5, 5}}, 0, {}},
        // Centre (1, 0), distances 1 and 2, mean 1.5.
        ReduceCase{"TwoUnequalPoints", {{0, 0}, {3, 0}}, 0, {{0, 0}}},
        // Both at the mean distance exactly: dropped.
        ReduceCase{"TwoEquidistantPoints", {{0, 0}, {4, 0}}, 0, {}},
        // Cluster with one far point; order is kept.
        ReduceCase{"DropsTheFarPoint", {{1, 0}, {0, 1}, {40, 40}, {0, 0}, {1, 1}}, 0, {{1, 0}, {0, 1}, {0, 0}, {1, 1}}},
        // Centre (0, 0) (0.6 truncated), distances 1, 1, 1, 1, 3: mean 1.4,
        // deviation about 0.894; k = 2 raises the threshold above 3.
        ReduceCase{"KZero", {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {0, 3}}, 0, {{1, 0}, {0, 1}, {-1, 0}, {0, -1}}},
        ReduceCase{"KTwoKeepsTheFarPoint", {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {0, 3}}, 2,
                   {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {0, 3}}}),
    [](const ::testing::TestParamInfo<ReduceCase>& info) { return info.param.name; });

class LocateFeatures : public ::testing::Test {
 protected:
  // A shift by (+100, -3) stands in for the spline.
  static void shift(PointList& points) {
    // Edits the list in place, as locate_features expects of its map: it goes on to use the same
    // list for reduction, centre and hull.
    for (ImagePoint& p : points) p = {p.x + 100, p.y - 3};
  }
  PointList points_ = grid(30, 30);
};

TEST_F(LocateFeatures, MapsEachBoxAndOutlinesIt) {
  const std::vector<SelectionBox> boxes{{0, 25, 4, 30}, {10, 35, 13, 39}};
  const LocatedFeatures f = locate_features(points_, boxes, shift, false);
  // Box 1: columns 1..3, rows 1..4. Box 2: columns 11..12, rows 11..13.
  ASSERT_EQ(f.points.size(), 2u);
  EXPECT_EQ(f.points[0].size(), 12u);
  EXPECT_EQ(f.points[0].front(), (ImagePoint{101, -2}));
  EXPECT_EQ(f.points[1].size(), 6u);
  // The first box's mapped rows are -2..1, whose mean -0.5 truncates to 0; the second's mapped
  // columns 111 and 112 average 111.5 and truncate to 111.
  EXPECT_EQ(f.centres, (PointList{{102, 0}, {111, 9}}));
  EXPECT_EQ(f.hulls[0], (PointList{{101, -2}, {103, -2}, {103, 1}, {101, 1}}));
  EXPECT_EQ(f.hulls[1], convex_hull(f.points[1]));
  PointList all = f.points[0];
  all.insert(all.end(), f.points[1].begin(), f.points[1].end());
  EXPECT_EQ(f.all_points, all);
}

TEST_F(LocateFeatures, OverlappingBoxesShareTheirPoints) {
  const std::vector<SelectionBox> boxes{{0, 25, 5, 30}, {0, 25, 5, 30}};
  const LocatedFeatures f = locate_features(points_, boxes, shift, false);
  EXPECT_EQ(f.points[0], f.points[1]);
  // Points are appended per box without merging duplicates: each box holds 4 x 4 = 16 points, so
  // the joint list has 32.
  EXPECT_EQ(f.all_points.size(), 2 * f.points[0].size());
}

TEST_F(LocateFeatures, EmptyBoxesAndNoBoxes) {
  const LocatedFeatures none = locate_features(points_, {}, shift, false);
  EXPECT_TRUE(none.centres.empty());
  EXPECT_TRUE(none.hulls.empty());
  EXPECT_TRUE(none.all_points.empty());
  const LocatedFeatures empty = locate_features(points_, {{5, 30, 5, 30}}, shift, false);
  // An empty box still gets an entry in each per-box list, so index i keeps referring to box i.
  EXPECT_EQ(empty.centres, (PointList{{0, 0}}));
  EXPECT_TRUE(empty.hulls[0].empty());
}

TEST_F(LocateFeatures, ReductionWorksOnTheMappedPoints) {
  // One point in the first box: reduced to nothing, centre (0, 0).
  const PointList points{{2, 2}, {10, 10}, {13, 10}};
  const std::vector<SelectionBox> boxes{{1, 26, 3, 28}, {9, 34, 14, 36}};
  const LocatedFeatures f = locate_features(points, boxes, shift, true);
  EXPECT_TRUE(f.points[0].empty());
  // This (0, 0) is the centroid of an empty list, not a mapped position; only the empty point list
  // tells the two apart.
  EXPECT_EQ(f.centres[0], (ImagePoint{0, 0}));
  // (110, 7) and (113, 7): centre (111, 7), distances 1 and 2.
  EXPECT_EQ(f.points[1], (PointList{{110, 7}}));
  // The centre is taken again after reduction. The truncated centre also decides who stays: around
  // the exact mean 111.5 both points would lie 1.5 away, and neither would be strictly below the
  // mean distance.
  EXPECT_EQ(f.centres[1], (ImagePoint{110, 7}));
  EXPECT_EQ(f.all_points, (PointList{{110, 7}}));
  // Without reduction the same boxes keep every point.
  const LocatedFeatures plain = locate_features(points, boxes, shift, false);
  EXPECT_EQ(plain.points[1], (PointList{{110, 7}, {113, 7}}));
}

// ---- Sub-pixel location ------------------------------------------------------

void identity(double x, double y, double& mx, double& my) {
  // Leaves coordinates unchanged, so the distances in the reduction tests follow directly from the
  // sample points.
  mx = x;
  my = y;
}

TEST(LocateSubpixelTest, SelectsStrictlyInsideMapsAndRounds) {
  const SubpixelMap shift = [](double x, double y, double& mx, double& my) {
    mx = x + 10.3;
    my = y - 4.5;
  };
  const PointList samples = {{10, 20}, {11, 20}, {19, 34}, {20, 30}, {15, 15}, {15, 16}, {15, 35}, {12, 30}};
  const SelectionBox box{10, 40, 20, 60};  // columns 11..19, rows 16..34
  const SubpixelFeature f = locate_subpixel(samples, box, shift, false);
  ASSERT_EQ(f.points.size(), 4u);
  EXPECT_EQ(f.points, (PointList{{21, 16}, {29, 30}, {25, 12}, {22, 26}}));  // y - 4.5 rounds up
  EXPECT_DOUBLE_EQ(f.x[0], 21.3);
  EXPECT_DOUBLE_EQ(f.y[0], 15.5);
  EXPECT_DOUBLE_EQ(f.centre_x, (21.3 + 29.3 + 25.3 + 22.3) / 4);
  EXPECT_DOUBLE_EQ(f.centre_y, (15.5 + 29.5 + 11.5 + 25.5) / 4);
  // The centre comes from the unrounded points: the x mean is 98.2 / 4 = 24.55, which rounds to
  // 25. Averaging the rounded values 21, 29, 25 and 22 would give 24.25 and so 24. The y mean of
  // 20.5 rounds up to 21.
  EXPECT_EQ(f.centre, (ImagePoint{25, 21}));
}

TEST(LocateSubpixelTest, ReduceKeepsPointsCloserThanTheMeanDistance) {
  // Picture columns -9..99 and rows -24..99 are inside, so the box drops none of the samples and
  // only the reduction removes points.
  const SelectionBox box{-10, 0, 100, 125};
  // Mean point (3, 1); distances 3.16, 1, 1, 3.16 around a mean of 2.08.
  const PointList samples = {{0, 0}, {2, 1}, {4, 1}, {6, 2}};
  const SubpixelFeature f = locate_subpixel({{1, 1}, {3, 1}, {5, 1}, {3, 1}}, box, identity, true);
  EXPECT_EQ(f.points, (PointList{{3, 1}, {3, 1}}));  // equal distances from (3, 1): 2, 0, 2, 0 -> mean 1
  const SubpixelFeature g = locate_subpixel(samples, box, identity, true);
  EXPECT_EQ(g.points, (PointList{{2, 1}, {4, 1}}));
  EXPECT_DOUBLE_EQ(g.centre_x, 3.0);
  const SubpixelFeature one = locate_subpixel({{7, 7}}, box, identity, true);
  // A single point has distance 0 from its own mean, yet fewer than two points always reduce to
  // none.
  EXPECT_TRUE(one.points.empty());
  EXPECT_EQ(one.centre, (ImagePoint{0, 0}));
  const SubpixelFeature none = locate_subpixel(samples, SelectionBox{50, 50, 60, 60}, identity, false);
  EXPECT_TRUE(none.points.empty());
  // The centre keeps its initial zeros when no points remain, which avoids rounding a NaN mean.
  EXPECT_EQ(none.centre, (ImagePoint{0, 0}));
}

TEST(RoundToPixelTest, RoundsHalfUpAndClamps) {
  EXPECT_EQ(round_to_pixel(2.5), 3);
  // Halves go toward positive infinity, not away from zero, so -2.5 gives -2 while 2.5 gives 3.
  EXPECT_EQ(round_to_pixel(-2.5), -2);
  EXPECT_EQ(round_to_pixel(-2.51), -3);
  EXPECT_EQ(round_to_pixel(1e12), 2147483647);
  // The smallest 32-bit value is written as a subtraction because 2147483648 does not fit a 32-bit
  // int literal before the minus sign applies.
  EXPECT_EQ(round_to_pixel(-1e12), -2147483647 - 1);
}

}  // namespace
}  // namespace korvane
