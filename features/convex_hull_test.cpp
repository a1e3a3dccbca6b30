#include "features/convex_hull.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace korvane {
namespace {

struct HullCase {
  std::string name;
  PointList input;
  PointList expected;
};

class ConvexHullCases : public ::testing::TestWithParam<HullCase> {};

TEST_P(ConvexHullCases, GivesTheVerticesInOrder) {
  const HullCase& c = GetParam();
  EXPECT_EQ(convex_hull(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Hulls, ConvexHullCases,
    ::testing::Values(
        HullCase{"Empty", {}, {}},
        HullCase{"OnePoint", {{4, 5}}, {{4, 5}}},
        // Two points come back as given: not sorted, not merged.
        HullCase{"TwoPointsOutOfOrder", {{9, 1}, {2, 3}}, {{9, 1}, {2, 3}}},
        HullCase{"TwoCoincidentPoints", {{3, 3}, {3, 3}}, {{3, 3}, {3, 3}}},
        HullCase{"ThreeIdenticalPoints", {{7, 7}, {7, 7}, {7, 7}}, {{7, 7}}},
        HullCase{"VerticalLine", {{5, 9}, {5, 1}, {5, 4}, {5, 6}}, {{5, 1}, {5, 9}}},
        HullCase{"VerticalLineOneDistinctPosition", {{5, 2}, {5, 2}, {5, 2}, {5, 2}}, {{5, 2}}},
        HullCase{"DiagonalLine", {{3, 3}, {0, 0}, {2, 2}, {1, 1}}, {{0, 0}, {3, 3}}},
        HullCase{"HorizontalLine", {{4, 2}, {1, 2}, {9, 2}}, {{1, 2}, {9, 2}}},
        HullCase{"Triangle", {{10, 10}, {5, 0}, {0, 10}}, {{0, 10}, {5, 0}, {10, 10}}},
        HullCase{"SquareCorners", {{0, 0}, {0, 10}, {10, 0}, {10, 10}}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
        HullCase{"InteriorAndEdgePointsDropped",
                 {{5, 5}, {0, 0}, {5, 0}, {10, 0}, {10, 5}, {10, 10}, {5, 10}, {0, 10}, {0, 5}, {3, 7}},
                 {{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
        // The smallest-x position occurs twice: the result closes on a copy
        // of its first vertex.
        HullCase{"RepeatedLeftmostPoint",
                 {{10, 10}, {0, 5}, {10, 0}, {0, 5}},
                 {{0, 5}, {10, 0}, {10, 10}, {0, 5}}},
        // The largest-x position occurs twice: two copies follow each other.
        HullCase{"RepeatedRightmostPoint",
                 {{0, 0}, {10, 5}, {0, 10}, {10, 5}},
                 {{0, 0}, {10, 5}, {10, 5}, {0, 10}}},
        // A repeated vertex inside a chain collapses to one.
        HullCase{"RepeatedMiddleVertex",
                 {{0, 5}, {5, 0}, {5, 0}, {10, 5}, {5, 10}},
                 {{0, 5}, {5, 0}, {10, 5}, {5, 10}}},
        // Differences beyond 46 000 overflow a 32-bit turn value.
        HullCase{"LargeCoordinates",
                 {{-100000, -100000}, {100000, -100000}, {100000, 100000}, {-100000, 100000}, {0, 0}},
                 {{-100000, -100000}, {100000, -100000}, {100000, 100000}, {-100000, 100000}}}),
    [](const ::testing::TestParamInfo<HullCase>& info) { return info.param.name; });

TEST(ConvexHull, KeepsEveryPointInConvexPosition) {
  // Twelve points on a circle, given in a scrambled order; the hull starts at
  // the smallest (x, y) and runs through the smaller-y side first.
  PointList circle;
  for (int k = 0; k < 12; ++k) {
    const double a = 2 * std::numbers::pi * k / 12 + 0.1;
    circle.push_back({int32_t(std::lround(1000 * std::cos(a))), int32_t(std::lround(1000 * std::sin(a)))});
  }
  PointList scrambled;
  for (int k = 0; k < 12; ++k) scrambled.push_back(circle[(k * 5) % 12]);
  const PointList hull = convex_hull(scrambled);
  ASSERT_EQ(hull.size(), 12u);
  for (const ImagePoint& p : circle) EXPECT_NE(std::find(hull.begin(), hull.end(), p), hull.end());
  for (const ImagePoint& p : scrambled) EXPECT_FALSE(point_less(p, hull[0]));
  for (std::size_t k = 0; k < hull.size(); ++k) {
    EXPECT_GT(orientation(hull[k], hull[(k + 1) % 12], hull[(k + 2) % 12]), 0) << k;
  }
}

TEST(ConvexHull, LeavesTheCallersListAlone) {
  const PointList input{{10, 10}, {0, 0}, {5, 5}, {10, 0}};
  PointList copy = input;
  convex_hull(copy);
  EXPECT_EQ(copy, input);
}

TEST(Orientation, SignGivesTheTurn) {
  EXPECT_GT(orientation({0, 0}, {10, 0}, {10, 10}), 0);
  EXPECT_LT(orientation({0, 0}, {10, 10}, {10, 0}), 0);
  EXPECT_EQ(orientation({0, 0}, {5, 5}, {10, 10}), 0);
  EXPECT_EQ(orientation({0, 0}, {100000, 0}, {0, 100000}), int64_t(10000000000));
  // Extreme coordinates keep the right sign.
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  EXPECT_GT(orientation({kMin, kMin}, {kMax, kMin}, {kMax, kMax}), 0);
  EXPECT_LT(orientation({kMin, kMin}, {kMax, kMax}, {kMax, kMin}), 0);
}

TEST(PointLess, OrdersByXThenY) {
  EXPECT_TRUE(point_less({1, 9}, {2, 0}));
  EXPECT_TRUE(point_less({1, 0}, {1, 1}));
  EXPECT_FALSE(point_less({1, 1}, {1, 1}));
  EXPECT_FALSE(point_less({2, 0}, {1, 9}));
}

}  // namespace
}  // namespace korvane
