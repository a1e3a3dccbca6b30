/*
 * Tests solve_assignment in three ways: on small cases with known answers, by exact comparison
 * with a plain reference solver, and against the least total over all permutations for small
 * sizes. The reference goes through the same phases and settles ties in the same order, so x, y
 * and both dual vectors can be compared element by element, not just the total. The helper solve
 * runs either solver through one function pointer type and gathers the outputs, and
 * expect_consistent checks that they agree with each other. The random tests use fixed seeds, so a
 * failing trial can be repeated.
 */
#include "shape/assignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <string>

#include "core/parallel.h"

namespace korvane {
namespace {

// The solver written out plainly, one column-list access at a time, as the
// reference for the scans of the optimised solver.
inline int ref_sub(int a, int b) { return static_cast<int>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
// The round trip through uint32_t makes overflow wrap modulo 2^32, where adding the ints directly
// would be undefined behaviour.
inline int ref_add(int a, int b) { return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }

// Any change to scan order or to a strict comparison here can select a different optimal solution
// among ties and break the exact comparisons, even though the total stays right.
double reference_assignment(int n, const matrixT<int>& cost, std::vector<int>& x, std::vector<int>& y,
                        std::vector<int>& u, std::vector<int>& v) {
  if (n <= 0) return 0;
  // Every element the phases read lies in the leading n x n block, so one
  // check here stands for the range check of each access.
  if (uint32_t(n) > cost.rows() || uint32_t(n) > cost.columns()) throw kMatrixRangeError;
  for (std::vector<int>* vec : {&x, &y, &u, &v})
    if (vec->size() < size_t(n)) vec->resize(n, 0);

  std::vector<const int*> C(n);
  for (int i = 0; i < n; ++i) C[i] = cost.row_data(static_cast<uint32_t>(i));
  std::vector<int> free_rows(n), col_list(n), matches(n, 0), d(n), pred(n);
  int* X = x.data();
  int* Y = y.data();
  int* V = v.data();

  // Column reduction, last column first; among equal minima the lowest row.
  for (int j = n - 1; j >= 0; --j) {
    int min = C[0][j];
    int imin = 0;
    for (int i = 1; i < n; ++i) {
      if (C[i][j] < min) {
        min = C[i][j];
        imin = i;
      }
    }
    V[j] = min;
    // A row that is the minimum of several columns keeps the first one visited, which is the
    // highest. In a 3 x 3 matrix of zeros row 0 wins all three: X[0] = 2, and columns 1 and 0 stay
    // free.
    if (++matches[imin] == 1) {
      X[imin] = j;
      Y[j] = imin;
    } else {
      Y[j] = -1;
    }
  }

  // Reduction transfer from rows assigned once; unassigned rows are free.
  int num_free = 0;
  for (int i = 0; i < n; ++i) {
    if (matches[i] == 0) {
      free_rows[num_free++] = i;
    } else if (matches[i] == 1) {
      // Rows matched more than once are left out: another of their columns already has reduced
      // cost 0, so there would be nothing to transfer.
      const int j1 = X[i];
      const int* row = C[i];
      // With n = 1 there is no other column, so this start value is itself subtracted: cost 7
      // gives V = 7 - kAssignmentBig.
      int min = kAssignmentBig;
      for (int j = 0; j < n; ++j) {
        if (j == j1) continue;
        const int h = ref_sub(row[j], V[j]);
        if (h < min) min = h;
      }
      V[j1] = ref_sub(V[j1], min);
    }
  }

  // Augmenting row reduction, two passes.
  for (int pass = 0; pass < 2; ++pass) {
    int k = 0;
    // The rows put off to the next pass are written into the array being read. This works because
    // num_free never passes k, so no unread entry is overwritten.
    const int to_scan = num_free;
    num_free = 0;
    while (k < to_scan) {
      const int i = free_rows[k];
      ++k;
      const int* row = C[i];
      int umin = ref_sub(row[0], V[0]);
      int j1 = 0;
      int j2 = 0;
      int usub = kAssignmentBig;
      for (int j = 1; j < n; ++j) {
        const int h = ref_sub(row[j], V[j]);
        if (h < usub) {
          if (h >= umin) {
            usub = h;
            j2 = j;
          } else {
            // The old minimum becomes the runner-up. Reduced costs 5, 3, 4 give umin 5, then umin
            // 3 with usub 5, then usub 4, ending with j1 = 1 and j2 = 2.
            usub = umin;
            umin = h;
            j2 = j1;
            j1 = j;
          }
        }
      }
      int i0 = Y[j1];
      // With a strict gap the price drops by that gap, which raises the column's reduced cost for
      // this row to usub. On a tie the price stays, and an occupied column is passed over for the
      // runner-up.
      if (umin < usub) {
        V[j1] = ref_sub(V[j1], ref_sub(usub, umin));
      } else if (i0 >= 0) {
        j1 = j2;
        i0 = Y[j2];
      }
      X[i] = j1;
      Y[j1] = i;
      if (i0 >= 0) {
        // After a price drop the displaced row is retried at once, in the slot just read. After a
        // tie no price has changed, so retrying at once could swap rows endlessly; the row waits
        // for the next pass or the augmentation.
        if (umin < usub) {
          free_rows[--k] = i0;
        } else {
          free_rows[num_free++] = i0;
        }
      }
    }
  }

  // Augmentation: one shortest augmenting path per remaining free row.
  for (int f_index = 0; f_index < num_free; ++f_index) {
    const int f = free_rows[f_index];
    const int* frow = C[f];
    for (int j = 0; j < n; ++j) {
      d[j] = ref_sub(frow[j], V[j]);
      pred[j] = f;
      col_list[j] = j;
    }
    int low = 0;
    int up = 0;
    int last = 0;
    int min = 0;
    int end_of_path = -1;
    bool found = false;
    do {
      if (up == low) {
        // Collect the columns at the new minimum distance. A free row
        // leaves a free column, so some column is always left here.
        if (low >= n) throw kMatrixRangeError;
        // Positions up to last hold the columns finished at earlier minima; only their prices
        // change once the path is found.
        last = low - 1;
        min = d[col_list[up++]];
        for (int p = up; p < n; ++p) {
          const int j = col_list[p];
          const int h = d[j];
          if (h <= min) {
            // A tie joins the group, and a smaller value restarts it at low. Distances 4, 2, 2, 3
            // for columns 0 to 3 leave the list 1, 2, 0, 3 with min 2 and up 2.
            if (h < min) {
              up = low;
              min = h;
            }
            col_list[p] = col_list[up];
            col_list[up++] = j;
          }
        }
        for (int p = low; p < up; ++p) {
          if (Y[col_list[p]] < 0) {
            end_of_path = col_list[p];
            found = true;
            break;
          }
        }
      }
      if (!found) {
        // Scan a column at the minimum: relax the distances through its row.
        const int j1 = col_list[low++];
        // Y[j1] is a real row here, because a free column at the minimum would already have ended
        // the search.
        const int i = Y[j1];
        const int* row = C[i];
        // Subtracting h below gives min plus the reduced cost of j less that of j1. With min 2,
        // and reduced costs 1 for j1 and 4 for j, h is -1 and t is 5.
        const int h = ref_sub(ref_sub(row[j1], V[j1]), min);
        for (int p = up; p < n; ++p) {
          const int j = col_list[p];
          const int t = ref_sub(ref_sub(row[j], V[j]), h);
          if (t < d[j]) {
            pred[j] = i;
            if (t == min) {
              if (Y[j] < 0) {
                end_of_path = j;
                found = true;
                break;
              }
              // The column displaced from up moves to p, a position already visited, so the scan
              // skips nothing.
              col_list[p] = col_list[up];
              col_list[up++] = j;
            }
            d[j] = t;
          }
        }
      }
    } while (!found);

    // Price update of the columns finished before the last minimum.
    for (int p = 0; p <= last; ++p) {
      const int j = col_list[p];
      // A column finished at distance 2 when the path ends at 5 drops in price by 3. Columns at
      // the final minimum would change by 0.
      V[j] = ref_sub(ref_add(V[j], d[j]), min);
    }
    // Augment along the path back to the free row.
    int i;
    do {
      i = pred[end_of_path];
      Y[end_of_path] = i;
      const int j1 = end_of_path;
      // The row's previous column must be read before X[i] is overwritten, since it is the next
      // step back along the path.
      end_of_path = X[i];
      X[i] = j1;
    } while (i != f);
  }

  double total = 0;
  for (int i = 0; i < n; ++i) {
    const int j = X[i];
    u[i] = ref_sub(C[i][j], V[j]);
    total = total + C[i][j];
  }
  return total;
}


// The first row sets the width, so no later row may be longer.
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

using Solver = double (*)(int, const matrixT<int>&, std::vector<int>&, std::vector<int>&, std::vector<int>&,
                          std::vector<int>&);

// The default argument names an overloaded function; the Solver type selects the overload without
// a tick.
Solution solve(const matrixT<int>& c, int n, Solver solver = solve_assignment) {
  Solution s;
  s.x.assign(n, 0);
  s.y.assign(n, 0);
  s.u.assign(n, 0);
  s.v.assign(n, 0);
  s.total = solver(n, c, s.x, s.y, s.u, s.v);
  return s;
}

// The range assertions come first because x[i] is then used as an index. Finding y[x[i]] == i for
// every row also proves that no column is used twice.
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
  // In the 3 x 3 zero case row 0 takes column 2 in the column reduction, row 1 takes free column
  // 0, and row 2 finds column 0 occupied and takes runner-up 1, hence x = 2, 0, 1.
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
  // A negative n returns before the matrix is looked at, just like zero.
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
    // Without clearing, a later shape that threw nothing would pass on the previous message.
    text.clear();
  }
}

TEST(AssignmentTest, ShortVectorsAreEnlargedAndLargerMatrixUsesLeadingBlock) {
  // The zero border would show if it were read: the full 4 x 4 matrix can be assigned for 2, the
  // leading block only for 5.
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
  // next_permutation visits every order only when started from the ascending one.
  std::iota(p.begin(), p.end(), 0);
  int best = INT32_MAX;
  do {
    int t = 0;
    for (int i = 0; i < n; ++i) t += c(i, p[i]);
    best = std::min(best, t);
  } while (std::next_permutation(p.begin(), p.end()));
  return best;
}

TEST(AssignmentTest, SameSolutionAsThePlainProcedureOnRandomMatrices) {
  uint32_t state = 77;
  // The shift drops the low bits, which repeat with short periods in a generator modulo 2^32.
  auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 8; };
  for (int trial = 0; trial < 400; ++trial) {
    // Sizes around and between the scan's group widths, and a few large ones.
    const int n = trial % 50 == 49 ? 300 + int(next() % 500) : 1 + int(next() % 90);
    // The large sizes come at trials 49, 99 and so on, which all have kind 4.
    const int kind = trial % 5;
    const int levels = kind == 0 ? 2 : kind == 1 ? 5 : kind == 2 ? n : 1000;
    // Kind 4 prices rows and columns by the distance of two random values
    // each, like costs between descriptors: long paths with many ties.
    std::vector<int> a(n), b(n);
    // Values lie in 0 to n / 4, so for n = 80 the costs are at most 21 and repeat often.
    for (int k = 0; k < n; ++k) a[k] = int(next() % uint32_t(n / 4 + 1)), b[k] = int(next() % uint32_t(n / 4 + 1));
    matrixT<int> c(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        int value = kind == 4 ? std::abs(a[i] - b[j]) + int(next() % 2) : int(next() % uint32_t(levels));
        if (kind == 3 && next() % 7 == 0) value = -value;  // negative costs too
        c(i, j) = value;
      }
    // Variants 0 and 1 differ only in the thread count, 2 forces the portable scans, and 3 forces
    // full-width costs, which matters only above n = 64.
    for (int variant = 0; variant < 4; ++variant) {
      set_thread_count(variant % 2 == 0 ? 1 : 0);
      assignment_detail::portable_only = variant == 2;
      assignment_detail::full_width_only = variant == 3;
      SCOPED_TRACE(testing::Message() << "trial " << trial << ", n = " << n << ", variant " << variant);
      const Solution s = solve(c, n);
      const Solution r = solve(c, n, reference_assignment);
      ASSERT_EQ(s.x, r.x);
      ASSERT_EQ(s.y, r.y);
      ASSERT_EQ(s.u, r.u);
      ASSERT_EQ(s.v, r.v);
      ASSERT_EQ(s.total, r.total);
    }
  }
  // These settings are global, so they are put back for the tests that follow.
  set_thread_count(0);
  assignment_detail::portable_only = false;
  assignment_detail::full_width_only = false;
}

TEST(AssignmentTest, OptimalOnRandomMatricesWithManyTies) {
  uint32_t state = 2024;
  auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 16; };
  for (int trial = 0; trial < 600; ++trial) {
    // Sizes stop at 7, which keeps the exhaustive search to 5040 permutations.
    const int n = 1 + trial % 7;
    const int levels = 1 + int(next() % 4);  // 1 .. 4 distinct costs
    matrixT<int> c(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) c(i, j) = int(next() % levels) * (trial % 3 == 0 ? 1 : 5);
    SCOPED_TRACE(trial);
    const Solution s = solve(c, n);
    // Only the total is compared, since with so many ties several assignments can be optimal.
    EXPECT_EQ(s.total, brute_force(c, n));
    expect_consistent(c, s);
  }
}

}  // namespace
}  // namespace korvane
