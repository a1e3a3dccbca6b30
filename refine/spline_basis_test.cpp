/*
 * Checks the spline basis from its construction to its use in a fit: the layout of the centres,
 * the null space that keeps the kernel terms free of affine parts, the evaluated values and
 * derivatives, and the bending form. A final test passes the basis to fit_cells and evaluates the
 * fitted coefficients at the cells. The tests share a fixture frame and only read it. Coefficient
 * vectors interleave the two displacement components, so entry 2j belongs to x and 2j + 1 to y.
 */
#include "refine/spline_basis.h"

#include <gtest/gtest.h>

#include <cmath>

#include "refine/refine_internal.h"

namespace korvane {
namespace {

using namespace refine_internal;

class SplineBasisTest : public ::testing::Test {
 protected:
  // Frame of a 200 x 120 px area: c0 = (100, 60), s0 = 50.
  SplineBasis basis_{100, 60, 50, -2.0, -1.2, 2.0, 1.2};
};

TEST_F(SplineBasisTest, GridOfCentresCoversTheBox) {
  // ceil(4 / 0.5) + 1 = 9 columns, ceil(2.4 / 0.5) + 1 = 6 rows.
  ASSERT_EQ(basis_.size(), 54);
  EXPECT_DOUBLE_EQ(basis_.centre_x().front(), -2.0);
  // Centres are stored row by row with x running fastest, so index 8 ends the first row of nine.
  EXPECT_DOUBLE_EQ(basis_.centre_x()[8], 2.0);
  // Rounding the row count up lets the last row pass the box: five steps of 0.5 from -1.2 reach
  // 1.3, beyond the edge at 1.2.
  EXPECT_DOUBLE_EQ(basis_.centre_y().back(), -1.2 + 2.5);
  EXPECT_THROW(SplineBasis(0, 0, 1, 0, 0, 0, 0), std::invalid_argument);  // one centre
  EXPECT_THROW(SplineBasis(0, 0, 0, 0, 0, 1, 1), std::invalid_argument);  // no scale
}

TEST_F(SplineBasisTest, ABoundOnTheCentresWidensTheSpacing) {
  // 9 x 6 at spacing 0.5 is too many for 30; spacing 1 gives 5 x 4.
  const SplineBasis bounded(100, 60, 50, -2.0, -1.2, 2.0, 1.2, 30);
  ASSERT_EQ(bounded.size(), 20);
  EXPECT_DOUBLE_EQ(bounded.centre_x()[1] - bounded.centre_x()[0], 1.0);
  EXPECT_DOUBLE_EQ(bounded.centre_x()[4], 2.0);
  // The bound is inclusive, so exactly 54 centres keep the spacing of 0.5.
  EXPECT_EQ(SplineBasis(100, 60, 50, -2.0, -1.2, 2.0, 1.2, 54).size(), 54);  // fits as it is
  // A box far wider than tall: the spacing grows until the grid fits.
  const SplineBasis wide(0, 0, 1, 0, 0, 1000, 0.1, 64);
  EXPECT_LE(wide.size(), 64);
  // Two rows remain at any spacing, leaving room for 32 columns. Spacing 32 needs ceil(31.25) + 1
  // = 33, while 32.5 needs 32, which gives 64 centres.
  EXPECT_GT(wide.size(), 60);
  // At spacing 0.5 this box would need about 2e11 columns, more than an int holds, so the counting
  // has to stay in doubles until the grid fits.
  EXPECT_LE(SplineBasis(0, 0, 1, 0, 0, 1e11, 1e10, 64).size(), 64);
  EXPECT_THROW(SplineBasis(0, 0, 1, 0, 0, 1, 1, 3), std::invalid_argument);
  EXPECT_THROW(SplineBasis(0, 0, 1, 0, 0, 1e13, 1, 64), std::invalid_argument);
}

TEST_F(SplineBasisTest, NullSpaceIsOrthonormalAndOrthogonalToTheAffineColumns) {
  const int k = basis_.size(), m = k - 3;
  const auto& n = basis_.null_space();
  for (int a = 0; a < m; ++a) {
    double one = 0, cx = 0, cy = 0;
    for (int i = 0; i < k; ++i) {
      one += n[i * m + a];
      cx += basis_.centre_x()[i] * n[i * m + a];
      cy += basis_.centre_y()[i] * n[i * m + a];
    }
    EXPECT_NEAR(one, 0, 1e-12);
    EXPECT_NEAR(cx, 0, 1e-12);
    EXPECT_NEAR(cy, 0, 1e-12);
    // The dot product is symmetric, so pairs with b >= a cover the whole matrix.
    for (int b = a; b < m; ++b) {
      double dot = 0;
      for (int i = 0; i < k; ++i) dot += n[i * m + a] * n[i * m + b];
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-12);
    }
  }
}

TEST_F(SplineBasisTest, AffineCoefficientsGiveAffineDisplacementWithoutBending) {
  const int k = basis_.size();
  std::vector<double> theta(2 * k, 0.0);
  // d(p) = (3 + 0.02 (x - 100), -1 + 0.01 (y - 60) - 0.03 (x - 100)) in pixels.
  theta[2 * (k - 3)] = 3;
  // The last three basis values are 1, x^ and y^. One unit of x^ spans s0 = 50 pixels, so a slope
  // of 0.02 per pixel becomes a coefficient of 1.
  theta[2 * (k - 2)] = 0.02 * 50;
  theta[2 * (k - 3) + 1] = -1;
  theta[2 * (k - 1) + 1] = 0.01 * 50;
  theta[2 * (k - 2) + 1] = -0.03 * 50;
  std::vector<double> b(k);
  for (double y : {0.0, 33.0, 119.0}) {
    for (double x : {0.0, 71.0, 199.0}) {
      basis_.evaluate(x, y, b.data());
      double u = 0, v = 0;
      for (int j = 0; j < k; ++j) {
        u += b[j] * theta[2 * j];
        v += b[j] * theta[2 * j + 1];
      }
      EXPECT_NEAR(u, 3 + 0.02 * (x - 100), 1e-12);
      EXPECT_NEAR(v, -1 + 0.01 * (y - 60) - 0.03 * (x - 100), 1e-12);
    }
  }
  const auto& e = basis_.bending();
  double bend = 0;
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) bend += theta[2 * i] * e[i * k + j] * theta[2 * j];
  // Exact zero is right here: the bending rows and columns of the affine terms are never filled,
  // and all other coefficients are zero.
  EXPECT_EQ(bend, 0.0);
}

TEST_F(SplineBasisTest, BendingIsSymmetricAndPositiveOnNonAffineCoefficients) {
  const int k = basis_.size();
  const auto& e = basis_.bending();
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) ASSERT_EQ(e[i * k + j], e[j * k + i]);
  for (int trial = 0; trial < 5; ++trial) {
    std::vector<double> w(k, 0.0);
    // The three affine weights stay zero, since they would add nothing to the form.
    for (int i = 0; i < k - 3; ++i) w[i] = std::sin(1.3 * i + trial);
    double bend = 0;
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) bend += w[i] * e[i * k + j] * w[j];
    EXPECT_GT(bend, 0.0);
  }
}

TEST_F(SplineBasisTest, DerivativesMatchFiniteDifferences) {
  const int k = basis_.size();
  std::vector<double> b(k), bx(k), by(k), b1(k), b2(k), plain(k);
  const double x = 83.7, y = 41.2, h = 1e-5;
  basis_.evaluate(x, y, b.data(), bx.data(), by.data());
  basis_.evaluate(x, y, plain.data());
  // Both overloads must agree bit for bit, not just closely.
  for (int j = 0; j < k; ++j) EXPECT_EQ(b[j], plain[j]);
  basis_.evaluate(x + h, y, b1.data());
  basis_.evaluate(x - h, y, b2.data());
  // The step is in pixels, so this also checks the 1 / s0 factor of the chain rule.
  for (int j = 0; j < k; ++j) EXPECT_NEAR(bx[j], (b1[j] - b2[j]) / (2 * h), 1e-6) << j;
  basis_.evaluate(x, y + h, b1.data());
  basis_.evaluate(x, y - h, b2.data());
  for (int j = 0; j < k; ++j) EXPECT_NEAR(by[j], (b1[j] - b2[j]) / (2 * h), 1e-6) << j;
}

TEST_F(SplineBasisTest, CellFitReproducesAnAffineFieldAndDropsAnOutlier) {
  std::vector<SplineCell> cells;
  for (double y = 5; y < 120; y += 8)
    for (double x = 5; x < 200; x += 8)
      cells.push_back(SplineCell{x, y, 2 + 0.01 * x, -1 + 0.02 * y, 0.5});
  // Cells run 25 to a row, so index 100 is the first cell of the fifth row, at (5, 37).
  const size_t outlier = 100;
  cells[outlier].ox += 30;  // a cell that locked onto the wrong edge
  std::vector<double> theta;
  int64_t used = 0;
  ASSERT_TRUE(fit_cells(basis_, cells, RobustMapOptions{}, theta, &used));
  // The outlier goes, and perhaps a few neighbours it pulled in the first
  // pass; the final fit over the rest is the affine field exactly.
  EXPECT_LT(used, int64_t(cells.size()));
  EXPECT_GE(used, int64_t(cells.size()) - 6);
  const int k = basis_.size();
  std::vector<double> b(k);
  for (size_t c = 0; c < cells.size(); ++c) {
    if (c == outlier) continue;
    basis_.evaluate(cells[c].x, cells[c].y, b.data());
    double u = 0, v = 0;
    for (int j = 0; j < k; ++j) {
      u += b[j] * theta[2 * j];
      v += b[j] * theta[2 * j + 1];
    }
    // The expected values come from the affine field, not the stored offsets, so cells the fit
    // dropped are checked too.
    EXPECT_NEAR(u, 2 + 0.01 * cells[c].x, 1e-6);
    EXPECT_NEAR(v, -1 + 0.02 * cells[c].y, 1e-6);
  }
  // With no cells the fit reports failure and must leave the caller's coefficients as they were.
  std::vector<double> untouched = {42};
  EXPECT_FALSE(fit_cells(basis_, {}, RobustMapOptions{}, untouched));
  EXPECT_EQ(untouched, std::vector<double>{42});
}

}  // namespace
}  // namespace korvane
