#include "shape/assignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>

namespace korvane {
namespace {

matrixT<int> costs(const std::vector<std::vector<int>>& rows) {
  matrixT<int> m(uint32_t(rows.size()), rows.empty() ? 0 : uint32_t(rows[0].size()));
  for (uint32_t i = 0; i < rows.size(); ++i)
    for (uint32_t j = 0; j < rows[i].size(); ++j) m(i, j) = rows[i][j];
  return m;
}

struct Solution {
  double total;
  std::vector<int> x, y, u, v;
};

Solution solve(const matrixT<int>& c, int n) {
  Solution s;
  s.x.assign(n, 0);
  s.y.assign(n, 0);
  s.u.assign(n, 0);
  s.v.assign(n, 0);
  s.total = solve_assignment(n, c, s.x, s.y, s.u, s.v);
  return s;
}

void expect_consistent(const matrixT<int>& c, const Solution& s) {
  const int n = int(s.x.size());
  double total = 0;
  for (int i = 0; i < n; ++i) {
    ASSERT_GE(s.x[i], 0);
    ASSERT_LT(s.x[i], n);
    EXPECT_EQ(s.y[s.x[i]], i);
    EXPECT_EQ(s.u[i], c(i, s.x[i]) - s.v[s.x[i]]);
    total += c(i, s.x[i]);
  }
  EXPECT_EQ(s.total, total);
}

TEST(AssignmentTest, Examples) {
  const int kBig = kAssignmentBig;
  struct Case {
    std::vector<std::vector<int>> c;
    std::vector<int> x;
    double total;
    std::vector<int> y, u, v;  // checked when given
  };
  const Case cases[] = {
      {{{7}}, {0}, 7, {0}, {kBig}, {7 - kBig}},
      {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {2, 0, 1}, 0, {1, 2, 0}, {}, {}},
      {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, {3, 0, 1, 2}, 0, {}, {}, {}},
      {{{1, 1}, {1, 1}}, {1, 0}, 2, {}, {}, {}},
      {{{4, 1, 3}, {2, 0, 5}, {3, 2, 2}}, {1, 0, 2}, 5, {}, {}, {}},
      {{{2, 1, 0}, {1, 0, 1}, {0, 1, 2}}, {2, 1, 0}, 0, {}, {1, 1, 2}, {-2, -1, -1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "n = " << k.c.size() << ", first row " << k.c[0][0]);
    const matrixT<int> c = costs(k.c);
    const Solution s = solve(c, int(k.c.size()));
    EXPECT_EQ(s.x, k.x);
    EXPECT_EQ(s.total, k.total);
    if (!k.y.empty()) {
      EXPECT_EQ(s.y, k.y);
    }
    if (!k.u.empty()) {
      EXPECT_EQ(s.u, k.u);
    }
    if (!k.v.empty()) {
      EXPECT_EQ(s.v, k.v);
    }
    expect_consistent(c, s);
  }
}

TEST(AssignmentTest, ZeroDimensionWritesNothing) {
  std::vector<int> x = {5}, y = {6}, u = {7}, v = {8};
  EXPECT_EQ(solve_assignment(0, matrixT<int>(), x, y, u, v), 0);
  EXPECT_EQ(solve_assignment(-3, matrixT<int>(2, 2), x, y, u, v), 0);
  EXPECT_EQ(x, std::vector<int>{5});
  EXPECT_EQ(v, std::vector<int>{8});
}

TEST(AssignmentTest, MatrixSmallerThanDimensionIsARangeError) {
  std::vector<int> x(3), y(3), u(3), v(3);
  std::string text;
  for (const matrixT<int>& c : {matrixT<int>(2, 3), matrixT<int>(3, 2), matrixT<int>()}) {
    try {
      solve_assignment(3, c, x, y, u, v);
    } catch (const char* t) {
      text = t;
    }
    EXPECT_EQ(text, "matrixT::operator(): Index out of range!");
    text.clear();
  }
}

TEST(AssignmentTest, ShortVectorsAreEnlargedAndLargerMatrixUsesLeadingBlock) {
  const matrixT<int> c = costs({{4, 1, 3, 0}, {2, 0, 5, 0}, {3, 2, 2, 0}, {0, 0, 0, 0}});
  std::vector<int> x, y, u, v(1);
  EXPECT_EQ(solve_assignment(3, c, x, y, u, v), 5);
  ASSERT_EQ(x.size(), 3u);
  EXPECT_EQ(x, (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(v.size(), 3u);
}

// Least total over all permutations.
int brute_force(const matrixT<int>& c, int n) {
  std::vector<int> p(n);
  std::iota(p.begin(), p.end(), 0);
  int best = INT32_MAX;
  do {
    int t = 0;
    for (int i = 0; i < n; ++i) t += c(i, p[i]);
    best = std::min(best, t);
  } while (std::next_permutation(p.begin(), p.end()));
  return best;
}

TEST(AssignmentTest, OptimalOnRandomMatricesWithManyTies) {
  uint32_t state = 2024;
  auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 16; };
  for (int trial = 0; trial < 600; ++trial) {
    const int n = 1 + trial % 7;
    const int levels = 1 + int(next() % 4);  // 1 .. 4 distinct costs
    matrixT<int> c(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) c(i, j) = int(next() % levels) * (trial % 3 == 0 ? 1 : 5);
    SCOPED_TRACE(trial);
    const Solution s = solve(c, n);
    EXPECT_EQ(s.total, brute_force(c, n));
    expect_consistent(c, s);
  }
}

}  // namespace
}  // namespace korvane
