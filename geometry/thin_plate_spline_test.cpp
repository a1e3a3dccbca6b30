/*
 * Checks the spline from its kernel up to the integer mapping of whole point lists, with expected
 * values mostly worked out by hand from three-point fits. Most cases fit a spline, then read its
 * coefficients or system matrix, or map points through Apply. Failure cases start from a good fit
 * and check that the old mapping still works after a refused one. The cases on the SplineThreads
 * fixture repeat a fit under different thread counts or from a system factored ahead, and compare
 * coefficients bit for bit, since equal results there are a promise and not a matter of tolerance.
 */
#include "geometry/thin_plate_spline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "testing/same_bits.h"
#include "testing/thrown_text.h"

namespace korvane {
namespace {

// The zero case needs the kernel's early return, because log(0) * 0 is NaN. At 1 the logarithm is
// 0, and at 4 the value is ln 4 * 2 = 2.7726.
TEST(TpsKernelTest, Values) {
  EXPECT_EQ(tps_kernel(0), 0.0);
  EXPECT_EQ(tps_kernel(1), 0.0);
  EXPECT_EQ(tps_kernel(4), std::log(4.0) * 4.0 * 0.5);
  EXPECT_NEAR(tps_kernel(4), 2.7726, 1e-4);
}

// Three points not on one line: the zero rows of the system then force all three kernel weights to
// 0, so every fit on these sources is purely affine and can be checked by hand.
const PointList kSources = {{0, 0}, {4, 0}, {0, 4}};

// The derivative gives Displacement's very value and the slope that
// central differences of Displacement give, also at a control point.
TEST(ThinPlateSplineTest, DerivativeMatchesDisplacementAndItsDifferences) {
  ThinPlateSpline spline;
  const PointList sources = {{0, 0}, {20, 0}, {0, 20}, {20, 20}, {9, 11}, {14, 4}};
  spline.Fit({{1, 2}, {23, 1}, {-2, 21}, {19, 24}, {12, 10}, {13, 9}}, sources);
  const double h = 1e-5;
  // The second point is the control point (9, 11), which takes the s == 0 branch of derivative_at;
  // the third lies outside the sources' bounding box.
  for (const auto& [x, y] : {std::pair{3.5, 7.25}, std::pair{9.0, 11.0}, std::pair{18.0, -4.0}}) {
    double fx, fy, D[4];
    spline.Derivative(x, y, fx, fy, D);
    double gx, gy;
    spline.Displacement(x, y, gx, gy);
    // Exact equality holds only while derivative_at adds its terms in the same order as
    // displacement_at and multiplies the kernel as log, s, 0.5; regrouping either sum can change
    // the last bit.
    EXPECT_EQ(fx, gx);
    EXPECT_EQ(fy, gy);
    double xp[2], xm[2], yp[2], ym[2];
    spline.Displacement(x + h, y, xp[0], xp[1]);
    spline.Displacement(x - h, y, xm[0], xm[1]);
    spline.Displacement(x, y + h, yp[0], yp[1]);
    spline.Displacement(x, y - h, ym[0], ym[1]);
    EXPECT_NEAR(D[0], (xp[0] - xm[0]) / (2 * h), 1e-5) << x << " " << y;
    EXPECT_NEAR(D[1], (yp[0] - ym[0]) / (2 * h), 1e-5) << x << " " << y;
    EXPECT_NEAR(D[2], (xp[1] - xm[1]) / (2 * h), 1e-5) << x << " " << y;
    EXPECT_NEAR(D[3], (yp[1] - ym[1]) / (2 * h), 1e-5) << x << " " << y;
  }
}

TEST(ThinPlateSplineTest, UniformScaleCoefficients) {
  ThinPlateSpline spline;
  spline.Fit({{0, 0}, {6, 0}, {0, 6}}, kSources);
  const matrixT<double>& W = spline.coefficients();
  ASSERT_EQ(W.rows(), 6u);
  ASSERT_EQ(W.columns(), 2u);
  // With three control points, rows 0 to 2 are kernel weights, row 3 the constant, row 4 the x
  // factor and row 5 the y factor. Moving (4, 0) to (6, 0) is a displacement of 2 = 0.5 * 4, hence
  // 0.5 in row 4 of the x column.
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(W(i, 0), i == 4 ? 0.5 : 0.0, 1e-12) << i;
    EXPECT_NEAR(W(i, 1), i == 5 ? 0.5 : 0.0, 1e-12) << i;
  }
  EXPECT_EQ(spline.control_points(), kSources);
}

TEST(ThinPlateSplineTest, ApplyTruncatesTheDisplacement) {
  struct Case {
    PointList targets;
    ImagePoint in, out;
  };
  // Every displacement here ends in .5, so rounding in the solve cannot push it across an integer.
  // Only the shrinking cases tell the two truncations apart: 3 moves by trunc(-1.5) = -1 to 2,
  // while trunc(3 - 1.5) would give 1.
  const Case cases[] = {
      // Displacement (0.5 x, 0.5 y).
      {{{0, 0}, {6, 0}, {0, 6}}, {1, 1}, {1, 1}},
      {{{0, 0}, {6, 0}, {0, 6}}, {3, 3}, {4, 4}},
      {{{0, 0}, {6, 0}, {0, 6}}, {-3, -3}, {-4, -4}},
      {{{0, 0}, {6, 0}, {0, 6}}, {5, 1}, {7, 1}},
      // Displacement (-0.5 x, -0.5 y): x + trunc(fx), not trunc(x + fx).
      {{{0, 0}, {2, 0}, {0, 2}}, {1, 1}, {1, 1}},
      {{{0, 0}, {2, 0}, {0, 2}}, {-3, -3}, {-2, -2}},
      {{{0, 0}, {2, 0}, {0, 2}}, {3, 3}, {2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in.x << "," << c.in.y << " -> " << c.targets[1].x);
    ThinPlateSpline spline;
    spline.Fit(c.targets, kSources);
    PointList points = {c.in};
    spline.Apply(points);
    EXPECT_EQ(points[0], c.out);
  }
}

TEST(ThinPlateSplineTest, TranslationGivesConstantTerms) {
  ThinPlateSpline spline;
  spline.Fit({{10, 10}, {14, 10}, {10, 13}}, {{0, 0}, {4, 0}, {0, 3}});
  const matrixT<double>& W = spline.coefficients();
  EXPECT_NEAR(W(3, 0), 10, 1e-9);
  EXPECT_NEAR(W(3, 1), 10, 1e-9);
  for (uint32_t i : {0u, 1u, 2u, 4u, 5u}) {
    EXPECT_NEAR(W(i, 0), 0, 1e-9);
    EXPECT_NEAR(W(i, 1), 0, 1e-9);
  }
}

TEST(ThinPlateSplineTest, SystemMatrixLayout) {
  const PointList sources = {{0, 0}, {4, 0}, {0, 3}, {5, 7}};
  ThinPlateSpline spline;
  spline.Fit({{1, 0}, {4, 2}, {0, 5}, {6, 6}}, sources);
  const matrixT<double>& L = spline.system();
  ASSERT_EQ(L.rows(), 7u);
  ASSERT_EQ(L.columns(), 7u);
  for (uint32_t i = 0; i < 4; ++i) {
    for (uint32_t j = 0; j < 4; ++j) {
      const double dx = sources[i].x - sources[j].x, dy = sources[i].y - sources[j].y;
      // Exact comparison is justified because squared distances of small integer points have no
      // rounding, so both sides pass the same number to the kernel.
      EXPECT_EQ(L(i, j), i == j ? 0.0 : tps_kernel(dx * dx + dy * dy));
    }
    EXPECT_EQ(L(i, 4), 1);
    EXPECT_EQ(L(i, 5), sources[i].x);
    EXPECT_EQ(L(i, 6), sources[i].y);
    EXPECT_EQ(L(4, i), 1);
    EXPECT_EQ(L(5, i), sources[i].x);
    EXPECT_EQ(L(6, i), sources[i].y);
  }
  for (uint32_t i = 4; i < 7; ++i)
    for (uint32_t j = 4; j < 7; ++j) EXPECT_EQ(L(i, j), 0);
}

TEST(ThinPlateSplineTest, FailedFitKeepsPreviousMapping) {
  ThinPlateSpline spline;
  spline.Fit({{0, 0}, {6, 0}, {0, 6}}, kSources);
  // A lone source at the origin leaves the x and y rows of the 4 x 4 system all zero, so no
  // solution exists.
  EXPECT_EQ(thrown_text([&] { spline.Fit({{1, 1}}, {{0, 0}}); }), "matrixT::Solve(): Singular matrix!");
  EXPECT_EQ(spline.control_points(), kSources);
  EXPECT_EQ(spline.coefficients().rows(), 6u);
  EXPECT_EQ(spline.system().rows(), 4u);  // only the system was rebuilt
  // Apply reads as many coefficient rows as there are control points plus three, so the two must
  // stay from the same fit. Here (3, 3) still moves by trunc(1.5) = 1.
  PointList points = {{3, 3}};
  spline.Apply(points);
  EXPECT_EQ(points[0], (ImagePoint{4, 4}));

  // Collinear points: singular as well.
  EXPECT_EQ(thrown_text([&] { spline.Fit({{0, 0}, {1, 1}, {2, 2}}, {{0, 0}, {1, 1}, {2, 2}}); }),
            "matrixT::Solve(): Singular matrix!");
  // Too few targets: refused before anything changes.
  EXPECT_EQ(thrown_text([&] { spline.Fit({{0, 0}}, kSources); }), "matrixT::operator(): Index out of range!");
  EXPECT_EQ(spline.control_points(), kSources);
}

TEST(ThinPlateSplineTest, RefitResizesAndEmptyApplyDoesNothing) {
  ThinPlateSpline spline;
  spline.Fit({{0, 0}, {6, 0}, {0, 6}}, kSources);
  const PointList sources = {{0, 0}, {10, 0}, {0, 10}, {10, 10}, {5, 4}};
  const PointList targets = {{1, 0}, {11, 1}, {0, 12}, {12, 11}, {5, 5}};
  spline.Fit(targets, sources);
  EXPECT_EQ(spline.system().rows(), 8u);
  EXPECT_EQ(spline.coefficients().rows(), 8u);
  PointList empty;
  spline.Apply(empty);
  EXPECT_TRUE(empty.empty());
  // An interpolating spline carries each control point to within one pixel
  // of its target (the displacement is truncated).
  PointList mapped = sources;
  spline.Apply(mapped);
  // The one-pixel slack is needed because a displacement of 1 may be computed as slightly less and
  // truncate to 0, leaving (10, 0) at x = 10 instead of 11.
  for (size_t i = 0; i < sources.size(); ++i) {
    EXPECT_LE(std::abs(mapped[i].x - targets[i].x), 1);
    EXPECT_LE(std::abs(mapped[i].y - targets[i].y), 1);
  }
}

// Without control points the affine part is read from rows 0 to 2 of the matrix made by the
// constructor, so Apply can run before any Fit.
TEST(ThinPlateSplineTest, UnfittedSplineMovesNothing) {
  ThinPlateSpline spline;
  PointList points = {{3, -2}};
  spline.Apply(points);
  EXPECT_EQ(points[0], (ImagePoint{3, -2}));
}

class SplineThreads : public testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so a thread count set by one test does not carry
  // over to the next.
  void TearDown() override { set_thread_count(0); }
};

// Gives the same rounded points on each call; shift moves x alone, so two curves of equal length
// differ by a pure translation.
PointList curve(int n, int shift) {
  PointList points;
  for (int i = 0; i < n; ++i)
    points.push_back({int(std::lround(100 + 80 * std::cos(i * 0.37))) + shift,
                      int(std::lround(100 + 60 * std::sin(i * 0.53))) + (i % 5)});
  return points;
}

TEST_F(SplineThreads, FitAndApplyIndependentOfThreadCountAndMatchDisplacement) {
  // 120 points span two 64-wide tiles, so the kernel block is built from more than one tile. The
  // exact displacement is (3, 0), where a last-bit difference could turn a truncated 3 into 2.
  const PointList sources = curve(120, 0);
  const PointList targets = curve(120, 3);
  // The grid has 26 x 33 = 858 points, well above the minimum of 16384 / 121 = 135 that Apply
  // passes to parallel_for, so the mapping can be divided as well.
  PointList grid;
  for (int y = -10; y < 220; y += 9)
    for (int x = -10; x < 220; x += 7) grid.push_back({x, y});

  set_thread_count(1);
  ThinPlateSpline one;
  one.Fit(targets, sources);
  PointList mapped_one = grid;
  one.Apply(mapped_one);

  set_thread_count(16);
  ThinPlateSpline many;
  many.Fit(targets, sources);
  PointList mapped_many = grid;
  many.Apply(mapped_many);

  const matrixT<double>& a = one.coefficients();
  const matrixT<double>& b = many.coefficients();
  ASSERT_EQ(a.rows(), b.rows());
  for (uint32_t i = 0; i < a.rows(); ++i)
    for (uint32_t j = 0; j < 2; ++j) {
      const double x = a(i, j), y = b(i, j);
      // Bytes are compared because == would accept 0.0 against -0.0.
      EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << i << "," << j;
    }
  EXPECT_EQ(mapped_one, mapped_many);

  for (size_t k = 0; k < grid.size(); ++k) {
    double fx, fy;
    many.Displacement(grid[k].x, grid[k].y, fx, fy);
    EXPECT_EQ(mapped_many[k].x, grid[k].x + int(std::trunc(fx)));
    EXPECT_EQ(mapped_many[k].y, grid[k].y + int(std::trunc(fy)));
  }
}

TEST_F(SplineThreads, FitFromAFactoredSystemEqualsTheFit) {
  // One system, factored once (on a thread beside when there is one),
  // serves several target lists, each fitted exactly as the plain fit does
  // it. The longer curves repeat points, and both fits find them singular.
  for (int n : {5, 17, 120, 301, 517}) {
    SCOPED_TRACE(n);
    PointList sources = curve(n, 0);
    // Replaces the curve by points with distinct x: 73 and 601 share no factor and i stays below
    // 601. Repeated sources would give equal rows, and this size is meant to be solvable.
    if (n > 400)
      for (int i = 0; i < n; ++i) sources[i] = {(i * 73) % 601, (i * 151) % 397};
    for (int threads : {1, 16}) {
      set_thread_count(threads);
      SplineSystem system(sources);
      Beside factoring([&system] { system.factor(); }, true);
      // Fit reads the factors and the kept error without a lock, so factoring must have finished;
      // with neither present it throws a logic_error.
      factoring.wait();
      for (int shift : {0, 3, -7}) {
        PointList targets = sources;
        // The i % 3 in y keeps the displacement from being a plain translation.
        for (size_t i = 0; i < targets.size(); ++i) targets[i] = {targets[i].x + shift, targets[i].y + int(i % 3)};
        ThinPlateSpline plain, early;
        const std::string plain_error = thrown_text([&] { plain.Fit(targets, sources); });
        std::vector<double> seen;
        const std::string early_error =
            thrown_text([&] { early.Fit(targets, system, [&seen](double done) { seen.push_back(done); }); });
        EXPECT_EQ(early_error, plain_error);
        // Compared before the error check because both fits set the system matrix even when they
        // then throw; coefficients are assigned only on success.
        EXPECT_TRUE(same_bits(early.system(), plain.system()));
        if (!plain_error.empty()) continue;
        EXPECT_TRUE(same_bits(early.coefficients(), plain.coefficients())) << threads << " " << shift;
        EXPECT_EQ(early.control_points(), sources);
        // The factored fit solves without passing the tick on and calls it once itself, so exactly
        // one 1 is seen.
        EXPECT_EQ(seen, std::vector<double>{1});
      }
    }
  }
}

TEST(ThinPlateSplineTest, FactoredSystemFailsWhereTheFitFails) {
  // Singular: raised by the fit, which keeps its mapping but takes the
  // system matrix; too few targets: refused before anything changes.
  ThinPlateSpline spline;
  spline.Fit({{0, 0}, {6, 0}, {0, 6}}, kSources);
  SplineSystem one({{0, 0}});
  // Does not throw for the singular system: the message is stored and raised by each Fit that uses
  // it.
  one.factor();
  EXPECT_EQ(thrown_text([&] { spline.Fit({{1, 1}}, one); }), "matrixT::Solve(): Singular matrix!");
  EXPECT_EQ(spline.control_points(), kSources);
  EXPECT_EQ(spline.coefficients().rows(), 6u);
  EXPECT_EQ(spline.system().rows(), 4u);
  SplineSystem collinear({{0, 0}, {1, 1}, {2, 2}});
  collinear.factor();
  EXPECT_EQ(thrown_text([&] { spline.Fit({{0, 0}, {1, 1}, {2, 2}}, collinear); }),
            "matrixT::Solve(): Singular matrix!");
  SplineSystem three(kSources);
  three.factor();
  // The size check comes before the system matrix is copied, so this refusal leaves the spline
  // untouched.
  EXPECT_EQ(thrown_text([&] { spline.Fit({{0, 0}}, three); }), "matrixT::operator(): Index out of range!");
  EXPECT_EQ(spline.system().rows(), 6u);  // still the collinear system
  EXPECT_EQ(spline.control_points(), kSources);
  PointList points = {{3, 3}};
  spline.Apply(points);
  EXPECT_EQ(points[0], (ImagePoint{4, 4}));
}

}  // namespace
}  // namespace korvane
