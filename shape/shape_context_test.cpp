/*
 * Checks the statistics, shared scale, reference angles and histograms of the shape-context code,
 * first on small lists worked out by hand, then on generated lists against slower references. The
 * nonzero helper reduces a histogram to a list of bins, so one comparison covers positions and
 * counts together. The later tests turn global switches: exact_only yields the reference tables
 * and has to be cleared before the tables under test are built, while the thread count is put back
 * by the fixture. Generated lists come from fixed seeds, so a failing trial repeats on the next
 * run.
 */
#include "shape/shape_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

#include "core/parallel.h"
#include "testing/thrown_text.h"

namespace korvane {
namespace {

// Tests compare the whole text, and the randomised test further down catches it as a const char*,
// so the library has to throw a C string and not a std::exception.
const std::string kRange = "matrixT::operator(): Index out of range!";
// Sides of 3, 4 and 5 give a mean of 24 / 6 = 4 over the six ordered pairs, which keeps the
// expected values easy to derive by hand.
const PointList kTriangle = {{0, 0}, {4, 0}, {0, 3}};

// Histogram as a list of (row, column, count) for the non-zero elements.
struct Bin {
  uint32_t r, c;
  int count;
  friend bool operator==(const Bin&, const Bin&) = default;
};
// Walks row by row, then column by column, so expected lists have to be written in that order for
// the vector comparison to succeed.
std::vector<Bin> nonzero(const matrixT<int>& h) {
  std::vector<Bin> bins;
  for (uint32_t r = 0; r < h.rows(); ++r)
    for (uint32_t c = 0; c < h.columns(); ++c)
      if (h(r, c) != 0) bins.push_back({r, c, h(r, c)});
  return bins;
}

TEST(ShapeContextTest, WorkedExampleStatisticsScaleAndAngles) {
  const PointSetStatistics stats = point_set_statistics(kTriangle);
  EXPECT_EQ(stats.minimum, 3);
  EXPECT_EQ(stats.maximum, 5);
  EXPECT_EQ(stats.mean, 4);
  // The normalised distances run from 3/4 to 5/4. The inverse of the first is 4/3, and the
  // quotient 5/3 is split into two equal logarithmic steps of about 0.255.
  const ShapeContextScale scale = shape_context_scale(stats, stats, 2, 4);
  EXPECT_DOUBLE_EQ(scale.inverse_inner_ratio, 4.0 / 3.0);
  EXPECT_DOUBLE_EQ(scale.log_step, std::log(5.0 / 3.0) / 2);
  EXPECT_EQ(scale.angle_step, 90);
  // The summed offsets equal n times the offset from the centroid. For (0, 0) they are (-4, -3),
  // which points to 216.87 degrees; for (4, 0) they are (8, -3), where atan2 gives -20.56 and the
  // result wraps to 339.44.
  const std::vector<double> angles = reference_angles(kTriangle);
  ASSERT_EQ(angles.size(), 3u);
  EXPECT_NEAR(angles[0], 216.87, 0.01);
  EXPECT_NEAR(angles[1], 339.44, 0.01);
  EXPECT_NEAR(angles[2], 123.69, 0.01);
}

TEST(ShapeContextTest, WorkedExampleHistograms) {
  ShapeContextTable templ, test;
  compute_shape_contexts(kTriangle, kTriangle, 2, 4, templ, test);
  for (const ShapeContextTable* table : {&templ, &test}) {
    ASSERT_EQ(table->size(), 3u);
    // Directions run from the other point towards this one. From (0, 3) that is 270 degrees, 53.13
    // relative to 216.87, so column 0, and distance 3 gives ln(1) = 0, so row 0. From (4, 0) it is
    // 180 degrees, 323.13 relative, so column 3, and ln(4/3) / 0.255 = 1.13 gives row 1.
    EXPECT_EQ(nonzero(table->at({0, 0})), (std::vector<Bin>{{0, 0, 1}, {1, 3, 1}}));
    // The distance of 5 to (0, 3) is the largest one, so its radial value is 2, one past the end,
    // and lands in row 1 through the clamp.
    EXPECT_EQ(nonzero(table->at({4, 0})), (std::vector<Bin>{{1, 0, 1}, {1, 3, 1}}));
    EXPECT_EQ(nonzero(table->at({0, 3})), (std::vector<Bin>{{0, 3, 1}, {1, 0, 1}}));
    EXPECT_EQ(table->at({0, 0}).rows(), 2u);
    EXPECT_EQ(table->at({0, 0}).columns(), 4u);
  }
}

// The three points sum to zero, so the first one's summed offsets are exactly (0, 0) and the angle
// can be compared without a tolerance.
TEST(ShapeContextTest, CentroidPointHasReferenceAngleZero) {
  const std::vector<double> angles = reference_angles({{0, 0}, {2, 2}, {-2, -2}});
  EXPECT_EQ(angles[0], 0);
  EXPECT_NEAR(angles[1], 45, 1e-12);
  EXPECT_NEAR(angles[2], 225, 1e-12);
}

// The offset is added after rounding, so two blobs of equal n are exact integer translations of
// each other and point i of one matches point i of the other.
PointList blob(int n, int dx, int dy) {
  PointList points;
  for (int i = 0; i < n; ++i)
    points.push_back({dx + int(std::lround(60 * std::cos(i * 0.7) + 3 * i)), dy + int(std::lround(40 * std::sin(i * 1.3)))});
  return points;
}

int total(const matrixT<int>& h) {
  int sum = 0;
  for (uint32_t r = 0; r < h.rows(); ++r)
    for (uint32_t c = 0; c < h.columns(); ++c) sum += h(r, c);
  return sum;
}

// Only differences between points enter the histograms, so a shift must change nothing. The size
// check also shows that the blob has no repeated points, because the tables are keyed by
// coordinates.
TEST(ShapeContextTest, TranslationLeavesHistogramsAndCountsAddUp) {
  const PointList a = blob(40, 0, 0), b = blob(40, 37, -12);
  ShapeContextTable ta, tb;
  compute_shape_contexts(a, b, 5, 12, ta, tb);
  ASSERT_EQ(ta.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    const matrixT<int>& ha = ta.at(a[i]);
    const matrixT<int>& hb = tb.at(b[i]);
    EXPECT_EQ(total(ha), int(a.size()) - 1);
    EXPECT_EQ(nonzero(ha), nonzero(hb)) << i;
  }
}

// With one angular bin, column 0 holds the whole radial distribution. The ratio of largest to
// smallest distance is sqrt(800), about 28.3, so each of the six rows spans a factor of about
// 1.75. From (0, 0) only (1, 0) is nearer than 1.75 and only (20, 20) is beyond about 16.2.
TEST(ShapeContextTest, ExtremePairsLandInOuterAndInnerRadialBins) {
  // The closest pair (distance 1) and the farthest pair of the list.
  const PointList points = {{0, 0}, {1, 0}, {10, 4}, {3, 9}, {20, 20}};
  ShapeContextTable t, s;
  compute_shape_contexts(points, points, 6, 1, t, s);
  EXPECT_EQ(t.at({0, 0})(0, 0), 1);   // (1, 0) is in the innermost bin
  EXPECT_EQ(t.at({1, 0})(0, 0), 1);
  EXPECT_EQ(t.at({0, 0})(5, 0), 1);  // (20, 20) at the largest distance
}

// A relative angle of zero is represented as 360, so it divides to 360 / 90 = 4 and is clamped to
// column 3 instead of falling into column 0. That is why column 3 counts two points here.
TEST(ShapeContextTest, DirectionEqualToReferenceCountsInLastAngularBin) {
  // (0, 0) has reference direction 0 degrees; (-2, 0) lies exactly behind
  // it, so its vector towards (0, 0) points along the reference.
  const PointList points = {{0, 0}, {-2, 0}, {-1, 3}, {-1, -3}};
  ASSERT_EQ(reference_angles(points)[0], 0);
  const PointSetStatistics stats = point_set_statistics(points);
  const ShapeContextScale scale = shape_context_scale(stats, stats, 1, 4);
  const ShapeContextTable table = build_shape_contexts(points, 1, 4, scale, stats.mean);
  // (-1, 3) gives 288.4 degrees relative, (-1, -3) 71.6 degrees.
  EXPECT_EQ(nonzero(table.at({0, 0})), (std::vector<Bin>{{0, 0, 1}, {0, 3, 2}}));
}

TEST(ShapeContextTest, SingleBinDimensionsTakeEveryCount) {
  const PointList a = blob(25, 0, 0);
  for (auto [nR, nA] : {std::pair{1, 7}, std::pair{4, 1}, std::pair{1, 1}}) {
    ShapeContextTable t, s;
    compute_shape_contexts(a, a, nR, nA, t, s);
    for (const auto& [p, h] : t) {
      int along_single = 0;
      // Sums over the dimension that may have several bins while the other index stays 0; with 1 x
      // 1 this reads the one element. Each of the 25 points must account for its 24 neighbours.
      if (nR == 1)
        for (uint32_t c = 0; c < h.columns(); ++c) along_single += h(0, c);
      else
        for (uint32_t r = 0; r < h.rows(); ++r) along_single += h(r, 0);
      EXPECT_EQ(along_single, 24);
    }
  }
}

TEST(ShapeContextTest, RangeErrors) {
  const PointList a = blob(10, 0, 0);
  struct Case {
    const char* what;
    PointList templ, test;
    int nR, nA;
  };
  // In the first case both lists hold a single distance of 5, so the two ratios are equal, the log
  // step is 0 and the bin value becomes 0 / 0.
  const Case cases[] = {
      {"two-point lists: no spread of distances", {{0, 0}, {3, 4}}, {{1, 1}, {4, 5}}, 8, 10},
      {"no radial bin", a, a, 0, 10},
      {"no angular bin", a, a, 8, 0},
      {"negative radial count", a, a, -2, 10},
      {"negative angular count", a, a, 8, -1},
      {"coinciding points: non-finite bin values", {{0, 0}, {0, 0}, {5, 1}}, a, 8, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One table starts with an unrelated entry and the other empty, so the checks after the throw
    // notice both a cleared table and a partly filled one.
    ShapeContextTable t = {{{9, 9}, matrixT<int>(1, 1)}}, s;
    EXPECT_EQ(thrown_text([&] { compute_shape_contexts(c.templ, c.test, c.nR, c.nA, t, s); }), kRange);
    EXPECT_EQ(t.size(), 1u);  // the caller's tables are left as they were
    EXPECT_TRUE(s.empty());
  }
}

TEST(ShapeContextTest, NonFiniteScaleIsARangeError) {
  const PointList a = blob(10, 0, 0);
  const PointSetStatistics stats = point_set_statistics(a);
  // Zero matters as much as NaN: dividing by a zero step gives an infinity or a NaN, which must be
  // rejected before it is used as an index.
  for (double bad : {std::nan(""), 0.0}) {
    ShapeContextScale scale = shape_context_scale(stats, stats, 8, 10);
    scale.log_step = bad;
    EXPECT_EQ(thrown_text([&] { build_shape_contexts(a, 8, 10, scale, stats.mean); }), kRange);
    // Starts again from a valid scale so that the angular step is the only bad value in the second
    // call.
    scale = shape_context_scale(stats, stats, 8, 10);
    scale.angle_step = bad;
    EXPECT_EQ(thrown_text([&] { build_shape_contexts(a, 8, 10, scale, stats.mean); }), kRange);
  }
}

// One point has no pairs, so its mean stays 0 and its histogram holds only zeros. The ten-point
// list beside it must still count nine neighbours per point, which means the lone point may not
// spoil the shared scale.
TEST(ShapeContextTest, SinglePointListGivesAnEmptyHistogram) {
  const PointSetStatistics one = point_set_statistics({{5, 5}});
  EXPECT_EQ(one.mean, 0);
  ShapeContextTable t, s;
  const PointList a = blob(10, 0, 0);
  compute_shape_contexts({{5, 5}}, a, 8, 10, t, s);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(total(t.at({5, 5})), 0);
  EXPECT_EQ(s.size(), a.size());
  for (const auto& [p, h] : s) EXPECT_EQ(total(h), 9);

  // Both lists single: nothing to bin at all.
  compute_shape_contexts({{1, 2}}, {{3, 4}}, 8, 10, t, s);
  EXPECT_EQ(total(t.at({1, 2})), 0);
  EXPECT_EQ(total(s.at({3, 4})), 0);
}

class ShapeContextThreads : public testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test body early, so a changed thread count does not leak
  // into later tests.
  void TearDown() override { set_thread_count(0); }
};

TEST_F(ShapeContextThreads, TablesIndependentOfThreadCount) {
  const PointList a = blob(300, 0, 0), b = blob(280, 5, 9);
  set_thread_count(1);
  ShapeContextTable ta1, tb1;
  compute_shape_contexts(a, b, 8, 10, ta1, tb1);
  set_thread_count(15);
  ShapeContextTable ta2, tb2;
  compute_shape_contexts(a, b, 8, 10, ta2, tb2);
  ASSERT_EQ(ta1.size(), ta2.size());
  ASSERT_EQ(tb1.size(), tb2.size());
  for (const auto& [p, h] : ta1) EXPECT_EQ(nonzero(h), nonzero(ta2.at(p)));
  for (const auto& [p, h] : tb1) EXPECT_EQ(nonzero(h), nonzero(tb2.at(p)));
  // The thread count is still 15 here. Floating-point sums depend on the order of addition, so the
  // exact comparison of the means requires a summation order that does not vary with the thread
  // count.
  const PointSetStatistics s1 = point_set_statistics(a);
  set_thread_count(1);
  const PointSetStatistics s2 = point_set_statistics(a);
  EXPECT_EQ(s1.mean, s2.mean);
}

// The tick only observes: the tables are those of a run without it, its
// calls come from the calling thread in non-decreasing order ending at 1,
// and a tick that throws stops the build with the tables left as they were.
TEST_F(ShapeContextThreads, TickObservesAndCanStopTheBuild) {
  set_thread_count(8);
  const PointList a = blob(1000, 0, 0), b = blob(700, 5, 9);
  ShapeContextTable ta, tb;
  compute_shape_contexts(a, b, 8, 10, ta, tb);
  std::vector<double> seen;
  bool off_thread = false;
  const std::thread::id caller = std::this_thread::get_id();
  ShapeContextTable tta, ttb;
  compute_shape_contexts(a, b, 8, 10, tta, ttb, [&](double done) {
    // Results are only recorded inside the callback and asserted after the call returns.
    off_thread |= std::this_thread::get_id() != caller;
    seen.push_back(done);
  });
  EXPECT_FALSE(off_thread);
  ASSERT_GT(seen.size(), 4u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // The first report comes after a slice of rows is done, so it is already above 0.
  EXPECT_GT(seen.front(), 0);
  EXPECT_EQ(seen.back(), 1);
  ASSERT_EQ(ta.size(), tta.size());
  ASSERT_EQ(tb.size(), ttb.size());
  for (const auto& [p, h] : ta) EXPECT_EQ(nonzero(h), nonzero(tta.at(p)));
  for (const auto& [p, h] : tb) EXPECT_EQ(nonzero(h), nonzero(ttb.at(p)));

  // A local type that nothing else can throw, so catching it proves that the tick's own exception
  // reached the caller.
  struct Stop {};
  int calls = 0;
  // Both tables start as filled copies, so that a build stopped halfway would show up as a changed
  // size or histogram.
  ShapeContextTable kept_a = ta, kept_b = tb;
  EXPECT_THROW(compute_shape_contexts(a, b, 8, 10, kept_a, kept_b,
                                      [&](double) {
                                        // Throwing on the second call stops the build when some
                                        // rows are already binned; the count checked below shows
                                        // that no further tick follows the throw.
                                        if (++calls == 2) throw Stop{};
                                      }),
               Stop);
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(kept_a.size(), ta.size());
  for (const auto& [p, h] : ta) EXPECT_EQ(nonzero(h), nonzero(kept_a.at(p)));
  EXPECT_EQ(kept_b.size(), tb.size());
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// Lists that put many pairs on or next to the bin boundaries: full grids
// and symmetric crosses (reference angles and directions on multiples of
// 45 degrees, equal distances), points along a line at doubling distances
// (normalised distances on the radial edges), and random clouds of every
// density, some with far outliers.
PointList boundary_list(int kind, uint32_t& state) {
  // A linear congruential step modulo 2^32. The low 8 bits are dropped because they repeat with
  // short periods, which leaves 24 bits, so the conversion to int below cannot turn negative.
  auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 8; };
  PointList list;
  // Skips repeated coordinates, since a zero distance would end the build with a range error. A
  // list can therefore be shorter than the number of points drawn.
  auto add = [&](int32_t x, int32_t y) {
    for (const ImagePoint& p : list)
      if (p.x == x && p.y == y) return;
    list.push_back({x, y});
  };
  switch (kind) {
    case 0: {  // grid
      // Gives 2 to 15 points per side at a spacing of 1 to 5, so at most 225 points.
      const int k = 2 + int(next() % 14), gap = 1 + int(next() % 5);
      for (int y = 0; y < k; ++y)
        for (int x = 0; x < k; ++x) add(x * gap, y * gap);
      break;
    }
    case 1: {  // cross
      const int k = 1 + int(next() % 30);
      add(0, 0);
      for (int d = 1; d <= k; ++d) {
        add(d, 0), add(-d, 0), add(0, d), add(0, -d);
        if (d % 2 == 0) add(d, d), add(-d, -d), add(d, -d), add(-d, d);
      }
      break;
    }
    case 2: {  // doubling distances along a line, and a few points off it
      // Distances from the origin are 1, 2, 4 up to 2048, so their logarithms are evenly spaced by
      // ln 2.
      for (int e = 0; e < 12; ++e) add(1 << e, 0);
      add(0, 0);
      for (int k = 0; k < 5; ++k) add(int(next() % 64), int(next() % 64));
      break;
    }
    default: {  // random cloud, some with outliers
      const int n = 2 + int(next() % 250);
      // A range of 8 leaves only 64 possible positions, so those clouds are dense and drop many
      // repeats, while 4096 gives sparse ones.
      const int range = kind == 3 ? 8 : kind == 4 ? 60 : 4096;
      for (int k = 0; k < n; ++k) add(int(next() % range), int(next() % range));
      // A far outlier raises the mean and the largest distance, which pushes the other pairs
      // towards the inner radial bins.
      if (next() % 3 == 0) add(100000 + int(next() % 1000), -50000);
      break;
    }
  }
  return list;
}

// The statistics written out plainly: every ordered pair, i outer, j inner.
PointSetStatistics plain_statistics(const PointList& p) {
  PointSetStatistics s;
  double sum = 0;
  for (size_t i = 0; i < p.size(); ++i)
    for (size_t j = 0; j < p.size(); ++j) {
      if (i == j) continue;
      // Widened to 64 bits before subtracting, so that coordinates of opposite sign cannot
      // overflow.
      const double dx = double(int64_t(p[i].x) - p[j].x), dy = double(int64_t(p[i].y) - p[j].y);
      const double d = std::sqrt(dx * dx + dy * dy);
      // Two separate tests rather than an else, because the first distance is both the smallest
      // and the largest so far.
      if (d < s.minimum) s.minimum = d;
      if (d > s.maximum) s.maximum = d;
      // The caller compares the mean exactly, so this order of addition is part of the expected
      // result; swapping the loops could change the last bits.
      sum = sum + d;
    }
  if (p.size() > 1) s.mean = sum / (double(p.size()) * double(p.size() - 1));
  return s;
}

TEST_F(ShapeContextThreads, BothListsTogetherAsFromThePlainStatistics) {
  uint32_t state = 5;
  auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 8; };
  for (int trial = 0; trial < 40; ++trial) {
    const int n = 3 + int(next() % 400);
    PointList a, b;
    for (int k = 0; k < n; ++k) {
      a.push_back({int(next() % 3000) + 1000 * k, int(next() % 3000)});  // distinct: x grows with k
      // Here y stays within 600 k to 600 k + 499, so the bands do not overlap and the points are
      // distinct.
      b.push_back({int(next() % 500), int(next() % 500) + 600 * k});
    }
    set_thread_count(trial % 2 == 0 ? 1 : 0);
    const PointSetStatistics sa = plain_statistics(a), sb = plain_statistics(b);
    const PointSetStatistics fa = point_set_statistics(a);
    EXPECT_EQ(fa.minimum, sa.minimum);
    EXPECT_EQ(fa.maximum, sa.maximum);
    EXPECT_EQ(fa.mean, sa.mean);
    const ShapeContextScale scale = shape_context_scale(sa, sb, 8, 10);
    // The references use the scale shared by both lists but each list's own mean. The switch is
    // cleared again before compute_shape_contexts, otherwise the exact path would be compared with
    // itself.
    shape_context_detail::exact_only = true;
    const ShapeContextTable ea = build_shape_contexts(a, 8, 10, scale, sa.mean);
    const ShapeContextTable eb = build_shape_contexts(b, 8, 10, scale, sb.mean);
    shape_context_detail::exact_only = false;
    ShapeContextTable ta, tb;
    compute_shape_contexts(a, b, 8, 10, ta, tb);
    for (const auto& [p, h] : ea) ASSERT_EQ(nonzero(h), nonzero(ta.at(p))) << trial;
    for (const auto& [p, h] : eb) ASSERT_EQ(nonzero(h), nonzero(tb.at(p))) << trial;
  }
}

TEST_F(ShapeContextThreads, CertifiedBinsEqualTheExactComputationOnManyLists) {
  uint32_t state = 99;
  auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 8; };
  int compared = 0;
  for (int trial = 0; trial < 360; ++trial) {
    // Each kind of list comes first in 60 of the 360 trials. The list builder and the lambda
    // advance the same state, so adding or removing a draw changes the later trials.
    const PointList a = boundary_list(trial % 6, state);
    const PointList b = boundary_list(int(next() % 6), state);
    const int nR = 1 + int(next() % 12), nA = 1 + int(next() % 16);
    SCOPED_TRACE(testing::Message() << "trial " << trial << ", nR " << nR << ", nA " << nA);
    // The tables, or the error text.
    auto run = [&](ShapeContextTable& ta, ShapeContextTable& tb) {
      // Only C strings are turned into a result; an exception of another type escapes and fails
      // the test.
      try {
        compute_shape_contexts(a, b, nR, nA, ta, tb);
      } catch (const char* text) {
        return std::string(text);
      }
      return std::string();
    };
    shape_context_detail::exact_only = true;
    set_thread_count(1);
    ShapeContextTable ea, eb;
    const std::string expected_error = run(ea, eb);
    shape_context_detail::exact_only = false;
    // Variant 0 runs on one thread, variant 1 with the thread count at 0, and variant 2 on one
    // thread with the portable loops.
    for (int variant = 0; variant < 3; ++variant) {
      shape_context_detail::portable_only = variant == 2;
      set_thread_count(variant == 1 ? 0 : 1);
      ShapeContextTable fa, fb;
      const std::string error = run(fa, fb);
      ASSERT_EQ(error, expected_error) << "variant " << variant;
      // Matching range errors count as agreement, but there are no tables left to compare.
      if (!error.empty()) continue;
      ASSERT_EQ(fa.size(), ea.size());
      ASSERT_EQ(fb.size(), eb.size());
      for (const auto& [p, h] : ea) ASSERT_EQ(nonzero(h), nonzero(fa.at(p))) << "variant " << variant;
      for (const auto& [p, h] : eb) ASSERT_EQ(nonzero(h), nonzero(fb.at(p))) << "variant " << variant;
      ++compared;
    }
    shape_context_detail::portable_only = false;
  }
  // Three variants of 360 trials allow at most 1080 comparisons, so more than 200 trials must
  // produce tables; otherwise the test could pass by comparing little but error texts.
  EXPECT_GT(compared, 600);  // most lists bin without a range error
}

}  // namespace
}  // namespace korvane
