#include "geometry/matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "testing/same_bits.h"
#include "testing/thrown_text.h"

namespace korvane {
namespace {

using Mat = matrixT<double>;

Mat make(const std::vector<std::vector<double>>& rows) {
  Mat m(static_cast<uint32_t>(rows.size()), rows.empty() ? 0 : static_cast<uint32_t>(rows[0].size()));
  for (uint32_t i = 0; i < rows.size(); ++i)
    for (uint32_t j = 0; j < rows[i].size(); ++j) m(i, j) = rows[i][j];
  return m;
}

// Runs f and returns the text of the `const char*` it throws ("" if none).
const std::string kRange = "matrixT::operator(): Index out of range!";
const std::string kInconsistent = "matrixT::Solve():Inconsistent matrices!";
const std::string kSingular = "matrixT::Solve(): Singular matrix!";

TEST(MatrixTest, NewElementsAreZero) {
  matrixT<int> m(3, 4);
  EXPECT_EQ(m.rows(), 3u);
  EXPECT_EQ(m.columns(), 4u);
  for (uint32_t i = 0; i < 3; ++i)
    for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(m(i, j), 0);
}

TEST(MatrixTest, AccessOutsideRaisesRangeError) {
  matrixT<int> m(2, 3);
  const matrixT<int>& c = m;
  const int minus_one = -1;
  EXPECT_EQ(thrown_text([&] { m(2, 0); }), kRange);
  EXPECT_EQ(thrown_text([&] { m(0, 3); }), kRange);
  EXPECT_EQ(thrown_text([&] { c(2, 0); }), kRange);
  EXPECT_EQ(thrown_text([&] { c(0, 3); }), kRange);
  EXPECT_EQ(thrown_text([&] { m(minus_one, 0); }), kRange);
  EXPECT_EQ(thrown_text([&] { c(0, minus_one); }), kRange);
  EXPECT_EQ(thrown_text([&] { m(1, 2) = 5; }), "");
  matrixT<int> empty;
  EXPECT_EQ(thrown_text([&] { empty(0, 0); }), kRange);
}

TEST(MatrixTest, FailedAccessDoesNotDetach) {
  matrixT<int> a(2, 2);
  matrixT<int> b = a;
  EXPECT_EQ(thrown_text([&] { b(5, 0); }), kRange);
  EXPECT_EQ(a.use_count(), 2);
}

TEST(MatrixTest, CopiesShareUntilFirstWrite) {
  matrixT<int> a(2, 2);
  a(0, 0) = 1;
  matrixT<int> b = a;
  EXPECT_EQ(a.use_count(), 2);
  const matrixT<int>& cb = b;
  EXPECT_EQ(cb(0, 0), 1);
  EXPECT_EQ(a.use_count(), 2);  // reading a constant matrix never copies

  b(0, 0) = 7;
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(b.use_count(), 1);
  EXPECT_EQ(a(0, 0), 1);
  EXPECT_EQ(b(0, 0), 7);

  matrixT<int> c;
  c = a;
  a(1, 1) = 9;
  EXPECT_EQ(c(1, 1), 0);
  EXPECT_EQ(a(1, 1), 9);
  EXPECT_EQ(c(0, 0), 1);
}

TEST(MatrixTest, SelfAssignmentKeepsContents) {
  matrixT<int> a(1, 1);
  a(0, 0) = 4;
  matrixT<int>& alias = a;
  a = alias;
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(a(0, 0), 4);
}

TEST(MatrixTest, SetZeroOnSharedLeavesOtherCopy) {
  matrixT<int> a(2, 2);
  a(1, 0) = 3;
  matrixT<int> b = a;
  b.SetZero();
  EXPECT_EQ(a(1, 0), 3);
  EXPECT_EQ(b(1, 0), 0);
  a.SetZero();
  EXPECT_EQ(a(1, 0), 0);
}

void fill(matrixT<int>& m) {
  for (uint32_t i = 0; i < m.rows(); ++i)
    for (uint32_t j = 0; j < m.columns(); ++j) m(i, j) = int(100 * i + j + 1);
}

TEST(MatrixTest, SetSizeGrowsAndShrinksKeepingTopLeftBlock) {
  struct Case {
    uint32_t r0, c0, r1, c1;
  };
  for (const Case& k : {Case{6, 6, 10, 10}, Case{10, 10, 4, 4}, Case{3, 5, 6, 2}, Case{4, 4, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << k.r0 << "x" << k.c0 << " -> " << k.r1 << "x" << k.c1);
    matrixT<int> m(k.r0, k.c0);
    fill(m);
    m.SetSize(k.r1, k.c1);
    ASSERT_EQ(m.rows(), k.r1);
    ASSERT_EQ(m.columns(), k.c1);
    for (uint32_t i = 0; i < k.r1; ++i)
      for (uint32_t j = 0; j < k.c1; ++j)
        EXPECT_EQ(m(i, j), i < k.r0 && j < k.c0 ? int(100 * i + j + 1) : 0) << i << "," << j;
  }
}

TEST(MatrixTest, SetSizeToSameSizeAllocatesNothing) {
  matrixT<int> m(5, 3);
  fill(m);
  const matrixT<int>& c = m;
  const int* before = c.row_data(0);
  m.SetSize(5, 3);
  EXPECT_EQ(c.row_data(0), before);
  EXPECT_EQ(m(4, 2), 403);
}

TEST(MatrixTest, SetSizeOnSharedLeavesOtherCopy) {
  matrixT<int> a(2, 2);
  fill(a);
  matrixT<int> b = a;
  b.SetSize(3, 3);
  EXPECT_EQ(a.rows(), 2u);
  EXPECT_EQ(a(1, 1), 102);
  EXPECT_EQ(b(1, 1), 102);
  EXPECT_EQ(b(2, 2), 0);
}

TEST(MatrixSolveTest, ExchangesRowsForZeroPivot) {
  const Mat A = make({{0, 1}, {1, 0}});
  const Mat B = make({{2}, {3}});
  const Mat X = A.Solve(B);
  ASSERT_EQ(X.rows(), 2u);
  ASSERT_EQ(X.columns(), 1u);
  EXPECT_EQ(X(0, 0), 3);
  EXPECT_EQ(X(1, 0), 2);
  // Neither operand changes.
  EXPECT_EQ(A(0, 0), 0);
  EXPECT_EQ(A(1, 0), 1);
  EXPECT_EQ(B(0, 0), 2);
}

TEST(MatrixSolveTest, Errors) {
  EXPECT_EQ(thrown_text([] { make({{1, 2}, {2, 4}}).Solve(make({{1}, {1}})); }), kSingular);
  EXPECT_EQ(thrown_text([] { make({{1, 2, 3}, {4, 5, 6}}).Solve(make({{1}, {1}})); }), kInconsistent);
  EXPECT_EQ(thrown_text([] { Mat(3, 3).Solve(Mat(2, 1)); }), kInconsistent);
  EXPECT_EQ(thrown_text([] { make({{0, 0}, {0, 0}}).Solve(make({{1}, {1}})); }), kSingular);
}

TEST(MatrixSolveTest, TinyPivotIsAccepted) {
  const Mat X = make({{1e-300}}).Solve(make({{1e-300}}));
  EXPECT_DOUBLE_EQ(X(0, 0), 1.0);
}

TEST(MatrixSolveTest, EmptySystem) {
  const Mat X = Mat(0, 0).Solve(Mat(0, 3));
  EXPECT_EQ(X.rows(), 0u);
  EXPECT_EQ(X.columns(), 3u);
}

// A reference elimination written column by column as the method states it.
Mat reference_solve(const Mat& A, const Mat& B) {
  const uint32_t n = A.rows(), m = B.columns();
  std::vector<std::vector<double>> T(n, std::vector<double>(n + m));
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < n; ++j) T[i][j] = A(i, j);
    for (uint32_t k = 0; k < m; ++k) T[i][n + k] = B(i, k);
  }
  for (uint32_t r = 0; r < n; ++r) {
    double best = -1.0;
    uint32_t p = r;
    for (uint32_t i = r; i < n; ++i) {
      const double a = std::abs(T[i][r]);
      if (a > best && a != 0) {
        best = a;
        p = i;
      }
    }
    if (T[p][r] == 0) throw "singular";
    std::swap(T[p], T[r]);
    const double inv = 1.0 / T[r][r];
    for (uint32_t j = r; j < n + m; ++j) T[r][j] = inv * T[r][j];
    for (uint32_t i = r + 1; i < n; ++i) {
      const double f = T[i][r];
      for (uint32_t j = r; j < n + m; ++j) T[i][j] = T[i][j] - f * T[r][j];
    }
  }
  Mat X(n, m);
  for (uint32_t c = 0; c < m; ++c) {
    for (uint32_t j = n; j-- > 0;) {
      X(j, c) = T[j][n + c];
      for (uint32_t k = j + 1; k < n; ++k) X(j, c) = X(j, c) - T[j][k] * X(k, c);
    }
  }
  return X;
}

// A pseudo-random system with many pivot exchanges. With `levels` > 0 the
// entries are few distinct values, so equal pivot magnitudes are frequent.
Mat random_matrix(uint32_t rows, uint32_t columns, uint32_t seed, int levels = 0) {
  Mat m(rows, columns);
  uint32_t s = seed;
  for (uint32_t i = 0; i < rows; ++i)
    for (uint32_t j = 0; j < columns; ++j) {
      s = s * 1664525u + 1013904223u;
      if (levels > 0)
        m(i, j) = double(int((s >> 8) % uint32_t(2 * levels + 1)) - levels) / 3.0;
      else
        m(i, j) = (double(s >> 8) / double(1u << 24) - 0.5) * 10.0;
    }
  return m;
}

class SolveThreads : public testing::Test {
 protected:
  void TearDown() override {
    set_thread_count(0);
    matrix_detail::portable_only = false;
  }
};

TEST_F(SolveThreads, SolveIsBitIdenticalToColumnByColumnEliminationAtAnyThreadCount) {
  // Sizes around and across the elimination's block (16, and 32 from a
  // thousand rows on), group and vector widths, with one to three
  // right-hand columns; the larger ones split the columns right of a block
  // into several groups, whose last packed column groups end short of a
  // vector width.
  for (int levels : {0, 2}) {
    for (uint32_t n : {1u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 70u, 131u, 203u, 262u, 389u,
                       517u, 1030u}) {
      if (n > 1000 && levels > 0) continue;  // the wider blocks of large systems, once
      const uint32_t m = 1 + n % 3;
      SCOPED_TRACE(testing::Message() << "n " << n << " levels " << levels);
      const Mat A = random_matrix(n, n, n, levels);
      const Mat B = random_matrix(n, m, n + 1000, levels);
      bool singular = false;
      Mat expected;
      try {
        expected = reference_solve(A, B);
      } catch (const char*) {
        singular = true;
      }
      for (int threads : {1, 2, 3, 16, -1}) {
        // -1: one thread on the portable loops only.
        matrix_detail::portable_only = threads < 0;
        set_thread_count(threads < 0 ? 1 : threads);
        if (singular)
          EXPECT_EQ(thrown_text([&] { A.Solve(B); }), kSingular);
        else
          EXPECT_TRUE(same_bits(A.Solve(B), expected)) << threads << " threads";
      }
    }
  }
}

TEST_F(SolveThreads, LargeSystemIsBitIdenticalOnOneAndManyThreads) {
  // Large enough to be copied into the work matrix in parallel and to
  // split the columns right of most blocks into many groups.
  const Mat A = random_matrix(730, 730, 11);
  const Mat B = random_matrix(730, 2, 12);
  set_thread_count(1);
  const Mat one = A.Solve(B);
  for (int threads : {2, 16}) {
    set_thread_count(threads);
    EXPECT_TRUE(same_bits(A.Solve(B), one)) << threads << " threads";
  }
}

TEST(MatrixSolveTest, TwoColumnsAtOnceEqualTwoSeparateSolves) {
  const Mat A = random_matrix(40, 40, 7);
  const Mat B = random_matrix(40, 2, 8);
  Mat b0(40, 1), b1(40, 1);
  for (uint32_t i = 0; i < 40; ++i) {
    b0(i, 0) = B(i, 0);
    b1(i, 0) = B(i, 1);
  }
  const Mat X = A.Solve(B), X0 = A.Solve(b0), X1 = A.Solve(b1);
  for (uint32_t i = 0; i < 40; ++i) {
    EXPECT_EQ(X(i, 0), X0(i, 0));
    EXPECT_EQ(X(i, 1), X1(i, 0));
  }
}

// An upper triangle of ones in which row `equal` repeats the row above it:
// elimination is exact and that row's pivot is exactly zero.
Mat upper_ones_with_equal_rows(uint32_t n, uint32_t equal) {
  Mat A(n, n);
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = i; j < n; ++j) A(i, j) = 1;
  for (uint32_t j = 0; j < n; ++j) A(equal, j) = A(equal - 1, j);
  return A;
}

TEST_F(SolveThreads, SingularFoundLateInLargeSystem) {
  // An upper triangle of ones with two equal rows: elimination is exact and
  // the pivot of the second is exactly zero, in the last block or in one
  // that the other threads are waiting for.
  for (uint32_t n : {50u, 300u}) {
    for (uint32_t equal : {n - 1, n / 2 + 5}) {
      const Mat A = upper_ones_with_equal_rows(n, equal);
      for (int threads : {1, 16}) {
        set_thread_count(threads);
        EXPECT_EQ(thrown_text([&] { A.Solve(Mat(n, 1)); }), kSingular) << n << " " << equal << " " << threads;
      }
    }
  }
}

TEST_F(SolveThreads, FactorizationCarriesRightHandSidesExactlyAsSolve) {
  // Sizes around the block (16, 32 from 1024 rows on), the panel's group of
  // eight and the vector width; few distinct values give ties and zero
  // candidates in the pivot search. One factorisation serves several
  // right-hand sides of one to five columns, each bit for bit what Solve
  // gives, on one thread, many, the portable loops and a thread beside.
  for (int levels : {0, 2}) {
    for (uint32_t n : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 49u, 127u, 128u, 129u, 257u,
                       503u, 515u, 1023u, 1024u, 1025u}) {
      if (n > 600 && levels > 0) continue;
      SCOPED_TRACE(testing::Message() << "n " << n << " levels " << levels);
      const Mat A = random_matrix(n, n, 3 * n + 1, levels);
      std::vector<Mat> rhs;
      for (uint32_t m : {1u, 2u, 3u, 5u}) rhs.push_back(random_matrix(n, m, 7 * n + m, levels));
      for (int threads : {1, 3, 16, -1, -2}) {
        if (n > 600 && threads != 1 && threads != 16) continue;  // the wide blocks, briefly
        SCOPED_TRACE(threads);
        // -1: one thread on the portable loops; -2: factored beside.
        matrix_detail::portable_only = threads == -1;
        set_thread_count(threads < 0 ? (threads == -2 ? 0 : 1) : threads);
        std::optional<Mat::Factorization> factors;
        std::string factor_error;
        Beside beside(
            [&] { factor_error = thrown_text([&] { factors.emplace(A); }); }, threads == -2);
        beside.wait();
        for (const Mat& B : rhs) {
          Mat expected;
          const std::string solve_error = thrown_text([&] { expected = A.Solve(B); });
          ASSERT_EQ(factor_error, solve_error);
          if (factors) {
            EXPECT_TRUE(same_bits(factors->Solve(B), expected)) << B.columns() << " columns";
          }
        }
      }
    }
  }
  // A thin-plate spline's system: zero diagonal and corner, so that every
  // column needs its pivot search.
  const uint32_t points = 300;
  Mat L(points + 3, points + 3), Y(points + 3, 2);
  for (uint32_t i = 0; i < points; ++i) {
    const double xi = (i * 37) % 101, yi = (i * 53) % 97;
    for (uint32_t j = 0; j < points; ++j) {
      const double dx = xi - (j * 37) % 101, dy = yi - (j * 53) % 97, s2 = dx * dx + dy * dy;
      L(i, j) = s2 == 0 ? 0 : std::log(s2) * s2 * 0.5;
    }
    L(i, points) = L(points, i) = 1;
    L(i, points + 1) = L(points + 1, i) = xi;
    L(i, points + 2) = L(points + 2, i) = yi;
    Y(i, 0) = (i * 7) % 11 - 5.0;
    Y(i, 1) = (i * 5) % 13 - 6.0;
  }
  for (int threads : {1, 16}) {
    set_thread_count(threads);
    EXPECT_TRUE(same_bits(Mat::Factorization(L).Solve(Y), L.Solve(Y))) << threads << " threads";
  }
}

TEST_F(SolveThreads, FactorizationErrors) {
  // The singular systems Solve finds late, in the last block or in one the
  // other threads wait for; a non-square matrix and a right-hand side of
  // the wrong height.
  for (uint32_t n : {50u, 300u}) {
    for (uint32_t equal : {n - 1, n / 2 + 5}) {
      const Mat A = upper_ones_with_equal_rows(n, equal);
      for (int threads : {1, 16}) {
        set_thread_count(threads);
        EXPECT_EQ(thrown_text([&] { Mat::Factorization{A}; }), kSingular) << n << " " << equal << " " << threads;
      }
    }
  }
  EXPECT_EQ(thrown_text([] { Mat::Factorization{Mat(2, 3)}; }), kInconsistent);
  const Mat::Factorization factors(make({{0, 1}, {1, 0}}));
  EXPECT_EQ(thrown_text([&] { factors.Solve(Mat(3, 1)); }), kInconsistent);
  const Mat X = factors.Solve(make({{2}, {3}}));
  EXPECT_EQ(X(0, 0), 3);
  EXPECT_EQ(X(1, 0), 2);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// The tick only observes the solve: the solution equals one without it, the
// calls are non-decreasing and end at 1, and a throw from it ends the solve.
TEST(MatrixTest, SolveTickObservesAndCanStopTheSolve) {
  // 200: a tick before every block; 600: a tick every few blocks.
  for (uint32_t n : {200u, 600u}) {
    SCOPED_TRACE(n);
    matrixT<double> A(n, n), B(n, 2);
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t j = 0; j < n; ++j) A(i, j) = double((i * 7 + j * 13) % 17) + (i == j ? 40.0 : 0.0);
      B(i, 0) = i;
      B(i, 1) = 1.0 / (i + 1);
    }
    const matrixT<double> plain = A.Solve(B);
    std::vector<double> seen;
    const matrixT<double> ticked = A.Solve(B, [&seen](double done) { seen.push_back(done); });
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t c = 0; c < 2; ++c) ASSERT_EQ(plain(i, c), ticked(i, c));
    ASSERT_GT(seen.size(), 3u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 1);

    struct Stop {};
    int calls = 0;
    EXPECT_THROW(A.Solve(B,
                         [&calls](double) {
                           if (++calls == 2) throw Stop{};
                         }),
                 Stop);
    EXPECT_EQ(calls, 2);
  }
}

}  // namespace
}  // namespace korvane
