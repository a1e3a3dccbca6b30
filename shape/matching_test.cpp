/*
 * Tests the matching from the price of one pair up to the reordered test list. Small hand-made
 * histograms pin the exact cost, its truncation, its saturation and the range errors. Seeded
 * tables then hold each cost matrix entry to what matching_cost gives for that pair alone, with
 * the portable loops forced or not and with the thread count at 1 and at 16. The longest path runs
 * from compute_shape_contexts through match_points, where a tick may watch the run or end it by
 * throwing.
 */
#include "shape/matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/parallel.h"
#include "testing/thrown_text.h"

namespace korvane {
namespace {

const std::string kRange = "matrixT::operator(): Index out of range!";
const PointList kTemplate = {{0, 0}, {4, 0}, {0, 3}};

std::vector<std::vector<int>> as_rows(const matrixT<int>& m) {
  std::vector<std::vector<int>> rows(m.rows(), std::vector<int>(m.columns()));
  for (uint32_t i = 0; i < m.rows(); ++i)
    for (uint32_t j = 0; j < m.columns(); ++j) rows[i][j] = m(i, j);
  return rows;
}

// The second test list is the template with x and y swapped, then moved by (10, 10). Its rows
// reach cost 0 at columns 2, 1 and 0, so the row solution is {2, 1, 0} and the reordered list is
// test[2], test[1], test[0]. In the first case the zeros lie on the diagonal and the order stays.
TEST(MatchingTest, WorkedExamples) {
  struct Case {
    PointList test;
    std::vector<std::vector<int>> cost;
    std::vector<int> rows;
    PointList reordered;
  };
  const Case cases[] = {
      {{{10, 10}, {14, 10}, {10, 13}},
       {{0, 1, 2}, {1, 0, 1}, {2, 1, 0}},
       {0, 1, 2},
       {{10, 10}, {14, 10}, {10, 13}}},
      {{{10, 10}, {10, 14}, {13, 10}},
       {{2, 1, 0}, {1, 0, 1}, {0, 1, 2}},
       {2, 1, 0},
       {{13, 10}, {10, 14}, {10, 10}}},
  };
  for (const Case& c : cases) {
    ShapeContextTable templ_table, test_table;
    compute_shape_contexts(kTemplate, c.test, 2, 4, templ_table, test_table);
    EXPECT_EQ(as_rows(cost_matrix(templ_table, test_table, kTemplate, c.test)), c.cost);
    PointList test = c.test;
    matrixT<int> cost;
    std::vector<int> rows;
    match_points(templ_table, test_table, kTemplate, test, &cost, &rows);
    EXPECT_EQ(test, c.reordered);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(as_rows(cost), c.cost);
  }
}

// Values go in row by row: with 2 columns, k = 3 lands in row 1, column 1. More values than cells
// would index past the last row.
matrixT<int> histogram(uint32_t rows, uint32_t columns, const std::vector<int>& values) {
  matrixT<int> h(rows, columns);
  for (uint32_t k = 0; k < values.size(); ++k) h(k / columns, k % columns) = values[k];
  return h;
}

// The last case traced: bins (4, 0), (7, 3), (3, 2) and (0, 0) give 4, 1.6, 0.2 and nothing,
// together 5.8, and half of that is 2.9. Its expected value repeats the additions in the same
// order as the code, because the costs are compared for exact equality.
TEST(MatchingCostTest, ChiSquareOfRawCounts) {
  struct Case {
    std::vector<int> a, b;
    double cost;
    int truncated;
  };
  const Case cases[] = {
      {{1, 2, 0, 4}, {1, 2, 0, 4}, 0, 0},
      {{1, 0, 0, 1}, {0, 1, 1, 0}, 2, 2},  // one count apart in four bins
      {{3, 0, 0, 0}, {1, 0, 0, 0}, 0.5, 0},
      {{4, 7, 3, 0}, {0, 3, 2, 0}, 0.5 * (4.0 + (4.0 / 10) * 4 + (1.0 / 5) * 1), 2},  // 2.9 is stored as 2
  };
  for (const Case& c : cases) {
    ShapeContextTable t = {{{0, 0}, histogram(2, 2, c.a)}};
    ShapeContextTable s = {{{5, 5}, histogram(2, 2, c.b)}};
    EXPECT_EQ(matching_cost(t, s, {0, 0}, {5, 5}), c.cost);
    // A single test point fills one lane of a group of eight; the other seven stay zero padding
    // and their sums are never written to the matrix.
    EXPECT_EQ(cost_matrix(t, s, {{0, 0}}, {{5, 5}})(0, 0), c.truncated);
  }
  // The sum built from rounded quotients need not be the double nearest 2.9, hence the tolerance.
  EXPECT_NEAR(cases[3].cost, 2.9, 1e-12);
}

TEST(MatchingCostTest, CostsBeyondTheIntRangeSaturate) {
  // Counts that no sampled list produces: a + b = -1 and a - b near 2^32
  // give a cost near -9.2e18, far below the int range.
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  // kMax is above the limit that flatten accepts, so the matrix is computed element by element.
  // There the difference is 2^32 - 1, which needs the 64-bit arithmetic of histogram_cost.
  ShapeContextTable t = {{{0, 0}, histogram(1, 1, {kMax})}};
  ShapeContextTable s = {{{5, 5}, histogram(1, 1, {kMin})}};
  EXPECT_LT(matching_cost(t, s, {0, 0}, {5, 5}), double(kMin));
  EXPECT_EQ(cost_matrix(t, s, {{0, 0}}, {{5, 5}})(0, 0), kMin);
}

TEST(MatchingCostTest, LookupAndShapeErrors) {
  ShapeContextTable t = {{{0, 0}, histogram(2, 2, {1, 0, 0, 1})}};
  ShapeContextTable s = {{{5, 5}, histogram(2, 1, {1, 0})}};
  // A test histogram smaller than the template's is read out of range.
  EXPECT_EQ(thrown_text([&] { matching_cost(t, s, {0, 0}, {5, 5}); }), kRange);
  // One column against the template's two rules out the fast path, whose raw row pointers have no
  // range check. The checked read of B(0, 1) throws instead, and the error must reach the caller
  // through parallel_for.
  EXPECT_EQ(thrown_text([&] { cost_matrix(t, s, {{0, 0}}, {{5, 5}}); }), kRange);
  // A point without a histogram.
  EXPECT_EQ(thrown_text([&] { matching_cost(t, s, {1, 1}, {5, 5}); }), kRange);
  // Fewer test points than template points: refused, the list is kept.
  PointList test = {{5, 5}};
  // The length check comes before any lookup, and match_points replaces the list only after the
  // assignment has succeeded.
  EXPECT_EQ(thrown_text([&] { match_points(t, s, {{0, 0}, {0, 0}}, test); }), kRange);
  EXPECT_EQ(test, (PointList{{5, 5}}));
}

// The second test point would match at cost 0, but n is 1, so only the first takes part. Its two
// empty bins against counts of 1 add 1 each, and half of 2 is the expected cost of 1.
TEST(MatchingTest, OneTemplatePointUsesTheFirstTestPointAndCutsTheList) {
  ShapeContextTable t = {{{0, 0}, histogram(1, 2, {1, 1})}};
  ShapeContextTable s = {{{5, 5}, histogram(1, 2, {0, 0})}, {{6, 6}, histogram(1, 2, {1, 1})}};
  PointList test = {{5, 5}, {6, 6}};
  matrixT<int> cost;
  match_points(t, s, {{0, 0}}, test, &cost);
  EXPECT_EQ(test, (PointList{{5, 5}}));
  EXPECT_EQ(as_rows(cost), (std::vector<std::vector<int>>{{1}}));
}

// Deterministic pseudo-random tables with many empty bins.
void random_tables(size_t n, uint32_t R, uint32_t C, ShapeContextTable& t, ShapeContextTable& s, PointList& tp,
                   PointList& sp, uint32_t test_extra_columns = 0, int top = 9) {
  // The state starts from top alone, so equal arguments rebuild equal tables and a failing case
  // can be repeated.
  uint32_t state = 7 + uint32_t(top);
  auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 16; };
  for (size_t i = 0; i < n; ++i) {
    tp.push_back({int(i), 0});
    sp.push_back({int(i), 1});
    matrixT<int> a(R, C), b(R, C + test_extra_columns);
    for (uint32_t r = 0; r < R; ++r) {
      for (uint32_t c = 0; c < C; ++c) {
        // One draw decides whether the bin is filled, about one time in four, and a second gives
        // the count below top. Bins empty on both sides are thus common, which exercises the 0 / 0
        // guard of the lane loops.
        a(r, c) = next() % 4 == 0 ? int(next() % uint32_t(top)) : 0;
        b(r, c) = next() % 4 == 0 ? int(next() % uint32_t(top)) : 0;
      }
      // Columns beyond the template's width must not affect any cost, since the sum runs over the
      // template's bins; filling them exposes a wrong stride or width.
      for (uint32_t c = C; c < C + test_extra_columns; ++c) b(r, c) = int(next() % 5);
    }
    t[tp.back()] = a;
    s[sp.back()] = b;
  }
}

class CostMatrixThreads : public testing::Test {
 protected:
  // Runs even when an ASSERT ends the test body early, so a count of 16 does not stay set for
  // later tests.
  void TearDown() override { set_thread_count(0); }
};

TEST_F(CostMatrixThreads, EveryEntryIsTheTruncatedCostAtAnyThreadCount) {
  struct Case {
    size_t n;
    uint32_t R, C, extra;  // extra: test histograms wider than the template's
    int top;               // counts below this
  };
  // No n is a multiple of 8, so the last lane group is always partial: 37 points make 5 groups
  // with 5 lanes used in the last. Only the 61-point case has more rows than one chunk holds:
  // 65536 / (61 * 81) gives 13 rows per chunk.
  for (const Case& k : {Case{37, 3, 5, 0, 9}, Case{37, 3, 5, 2, 9}, Case{61, 8, 10, 0, 400}, Case{9, 2, 3, 0, 3}}) {
    // With false the vector loop runs only where the processor has AVX2; elsewhere both passes use
    // the portable one.
    for (bool portable : {false, true}) {
      SCOPED_TRACE(testing::Message() << "n " << k.n << " top " << k.top << " portable " << portable);
      matching_detail::portable_only = portable;
      ShapeContextTable t, s;
      PointList tp, sp;
      random_tables(k.n, k.R, k.C, t, s, tp, sp, k.extra, k.top);
      set_thread_count(1);
      const matrixT<int> one = cost_matrix(t, s, tp, sp);
      set_thread_count(16);
      const matrixT<int> many = cost_matrix(t, s, tp, sp);
      EXPECT_EQ(as_rows(one), as_rows(many));
      // Exact equality holds because each lane adds its bins in the same row-major order as
      // histogram_cost. The counts are small enough that a plain int conversion never meets
      // saturation.
      for (size_t i = 0; i < tp.size(); ++i)
        for (size_t j = 0; j < sp.size(); ++j)
          ASSERT_EQ(one(i, j), int(matching_cost(t, s, tp[i], sp[j]))) << i << "," << j;
    }
  }
  matching_detail::portable_only = false;
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// The offset is added after rounding, so two spirals with different offsets are exact translations
// of each other.
PointList spiral(int n, int dx, int dy) {
  PointList points;
  for (int i = 0; i < n; ++i)
    points.push_back({dx + int(std::lround((20 + 0.3 * i) * std::cos(i * 0.37))),
                      dy + int(std::lround((20 + 0.3 * i) * std::sin(i * 0.37)))});
  return points;
}

// The tick only observes the cost matrix and the assignment: the matching
// equals one without it, the calls are non-decreasing and end at 1, and a
// tick that throws leaves the test list as it was.
TEST(MatchingTest, TickObservesAndCanStopTheMatching) {
  // 900 rows exceed the smallest slice of 256, so the ticked run really is split while the plain
  // run takes all rows in one pass.
  const PointList templ = spiral(900, 0, 0), test0 = spiral(900, 4, 3);
  ShapeContextTable templ_table, test_table;
  compute_shape_contexts(templ, test0, 5, 12, templ_table, test_table);
  PointList plain = test0, ticked = test0;
  matrixT<int> plain_cost, ticked_cost;
  std::vector<int> plain_rows, ticked_rows;
  match_points(templ_table, test_table, templ, plain, &plain_cost, &plain_rows);
  std::vector<double> seen;
  match_points(templ_table, test_table, templ, ticked, &ticked_cost, &ticked_rows,
               [&seen](double done) { seen.push_back(done); });
  EXPECT_EQ(plain, ticked);
  EXPECT_EQ(plain_rows, ticked_rows);
  for (uint32_t i = 0; i < plain_cost.rows(); ++i)
    ASSERT_TRUE(std::equal(plain_cost.row_data(i), plain_cost.row_data(i) + plain_cost.columns(),
                           ticked_cost.row_data(i)));
  // The cost matrix alone ticks four times, after rows 256, 512, 768 and 900, which match_points
  // scales to at most 0.2.
  ASSERT_GT(seen.size(), 3u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 1);

  struct Stop {};
  PointList kept = test0;
  int calls = 0;
  EXPECT_THROW(match_points(templ_table, test_table, templ, kept, nullptr, nullptr,
                            [&calls](double) {
                              // The second tick comes after row 512, still inside cost_matrix, so
                              // neither the assignment nor the reordering has begun.
                              if (++calls == 2) throw Stop{};
                            }),
               Stop);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(kept, test0);
}

}  // namespace
}  // namespace korvane
