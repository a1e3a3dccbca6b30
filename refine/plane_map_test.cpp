/*
 * Checks plane maps at three levels: the closed-form affine fit and its rejections, the gradient
 * and Jacobian formulas, and the Gauss-Newton passes on drawn pictures. The picture tests share a
 * fixture whose draw step renders a template and a warped test picture and extracts the template
 * points, so it has to run before the edge channels are built. They start from a map that is known
 * to be wrong and measure the remaining distance to the true warp over a grid.
 */
#include "refine/plane_map.h"

#include <gtest/gtest.h>

#include <cmath>

#include "refine/refine_internal.h"
#include "testing/synthetic_scene.h"

namespace korvane {
namespace {

// Takes the entries row by row. Given eight values, h[8] keeps its default 1, which
// PlaneMap::apply relies on.
PlaneMap make_map(std::initializer_list<double> h8) {
  PlaneMap m;
  int i = 0;
  for (double v : h8) m.h[i++] = v;
  return m;
}

// q[k] = A p[k] for the given linear part and translation.
void apply_affine(const double a[6], const double p[3][2], double q[3][2]) {
  for (int k = 0; k < 3; ++k) {
    q[k][0] = a[0] * p[k][0] + a[1] * p[k][1] + a[2];
    q[k][1] = a[3] * p[k][0] + a[4] * p[k][1] + a[5];
  }
}

TEST(AffineFromThreePairsTest, RecoversTheMapOrRejectsIt) {
  struct Case {
    const char* name;
    double p[3][2];
    double a[6];
    bool accepted;
  };
  // The linear determinant decides the scale cases: 0.5 * 0.4 = 0.2 and 2.5 * 2 = 5 sit on the
  // default limits and are refused because the interval is open, while 0.5 * 0.42 = 0.21 and 2.5 *
  // 1.96 = 4.9 pass. The reflection gives -1 and the collapse 1 * 1 - 1 * 1 = 0.
  const Case cases[] = {
      {"rotation and shift", {{10, 20}, {200, 40}, {60, 180}}, {0.98, -0.17, 12, 0.17, 0.98, -7}, true},
      {"shear and scale", {{0, 0}, {100, 0}, {0, 100}}, {1.5, 0.3, 1, -0.2, 1.2, 2}, true},
      {"collinear sources", {{0, 0}, {50, 50}, {100, 100}}, {1, 0, 0, 0, 1, 0}, false},
      {"coincident sources", {{5, 5}, {5, 5}, {90, 10}}, {1, 0, 0, 0, 1, 0}, false},
      {"reflection", {{0, 0}, {100, 0}, {0, 100}}, {-1, 0, 50, 0, 1, 0}, false},
      {"area scale 0.2", {{0, 0}, {100, 0}, {0, 100}}, {0.5, 0, 0, 0, 0.4, 0}, false},
      {"area scale just above 0.2", {{0, 0}, {100, 0}, {0, 100}}, {0.5, 0, 0, 0, 0.42, 0}, true},
      {"area scale 5", {{0, 0}, {100, 0}, {0, 100}}, {2.5, 0, 0, 0, 2, 0}, false},
      {"area scale just below 5", {{0, 0}, {100, 0}, {0, 100}}, {2.5, 0, 0, 0, 1.96, 0}, true},
      {"collapse to a line", {{0, 0}, {100, 0}, {0, 100}}, {1, 1, 0, 1, 1, 0}, false},
  };
  for (const Case& c : cases) {
    double q[3][2];
    apply_affine(c.a, c.p, q);
    // The sevens are a marker: a rejected case must leave them in place, and an accepted one must
    // replace all six.
    PlaneMap m = make_map({7, 7, 7, 7, 7, 7, 0, 0});
    const PlaneMap before = m;
    ASSERT_EQ(affine_from_three_pairs(c.p, q, RobustMapOptions{}, m), c.accepted) << c.name;
    if (!c.accepted) {
      for (int i = 0; i < 9; ++i) EXPECT_EQ(m.h[i], before.h[i]) << c.name;
      continue;
    }
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(m.h[i], c.a[i], 1e-9) << c.name << " h" << i;
    EXPECT_EQ(m.h[6], 0);
    EXPECT_EQ(m.h[7], 0);
    EXPECT_EQ(m.h[8], 1);
  }
}

TEST(CarryGradientTest, FollowsTheInverseTransposeAndKeepsPolarity) {
  // A rotation carries a gradient with it.
  const double t = 0.3;
  const double rot[4] = {std::cos(t), -std::sin(t), std::sin(t), std::cos(t)};
  double ox, oy;
  carry_gradient(rot, 1, 0, ox, oy);
  EXPECT_NEAR(ox, std::cos(t), 1e-12);
  EXPECT_NEAR(oy, std::sin(t), 1e-12);
  // Under a horizontal stretch x' = 2x the edge x + y = c becomes
  // x'/2 + y = c, whose normal is along (1, 2).
  const double stretch[4] = {2, 0, 0, 1};
  // Gives (1, 2): ox = 1 * 1 and oy = 2 * 1. Only the ratio is compared, as the result is not
  // normalised.
  carry_gradient(stretch, 1, 1, ox, oy);
  EXPECT_NEAR(oy / ox, 2.0, 1e-12);
  // A reflection (negative determinant) flips the sign to keep polarity with
  // respect to the mapped edge.
  const double flip[4] = {-1, 0, 0, 1};
  // The determinant is -1, so the sign factor turns ox from 1 into -1.
  carry_gradient(flip, 1, 0, ox, oy);
  EXPECT_LT(ox, 0);
  EXPECT_NEAR(oy, 0, 1e-12);
}

TEST(PlaneMapTest, JacobianMatchesFiniteDifferences) {
  // Non-zero h6 and h7 make w vary with the position (0.998 at (40, 70)), so the quotient-rule
  // terms of the Jacobian are tested too.
  const PlaneMap m = make_map({1.1, 0.05, 3, -0.04, 0.95, -2, 3e-4, -2e-4});
  double J[4];
  m.jacobian(40, 70, J);
  // Central differences have an error of order e squared, and at this step rounding also stays far
  // below the 1e-6 tolerance.
  const double e = 1e-5;
  double x1, y1, x2, y2;
  m.apply(40 + e, 70, x1, y1);
  m.apply(40 - e, 70, x2, y2);
  EXPECT_NEAR(J[0], (x1 - x2) / (2 * e), 1e-6);
  EXPECT_NEAR(J[2], (y1 - y2) / (2 * e), 1e-6);
  m.apply(40, 70 + e, x1, y1);
  m.apply(40, 70 - e, x2, y2);
  EXPECT_NEAR(J[1], (x1 - x2) / (2 * e), 1e-6);
  EXPECT_NEAR(J[3], (y1 - y2) / (2 * e), 1e-6);
}

// A template picture and a test picture drawn through a known warp.
class GaussNewtonTest : public ::testing::Test {
 protected:
  static constexpr int32_t kSize = 192;

  static PlaneMap inverse_of(const PlaneMap& m) {
    const double* h = m.h;
    // The adjugate, which is the inverse up to a factor. Dividing by its last entry restores h[8]
    // = 1 and makes the determinant unnecessary; that entry, h0 h4 - h1 h3, must not be zero. A
    // pure shift by 4 gives -4 / 1.
    double inv[9] = {h[4] * h[8] - h[5] * h[7], h[2] * h[7] - h[1] * h[8], h[1] * h[5] - h[2] * h[4],
                     h[5] * h[6] - h[3] * h[8], h[0] * h[8] - h[2] * h[6], h[2] * h[3] - h[0] * h[5],
                     h[3] * h[7] - h[4] * h[6], h[1] * h[6] - h[0] * h[7], h[0] * h[4] - h[1] * h[3]};
    PlaneMap r;
    for (int i = 0; i < 9; ++i) r.h[i] = inv[i] / inv[8];
    return r;
  }

  // Largest |H(p) - W(p)| over a grid inside the drawn shapes' extent.
  static double max_error(const PlaneMap& h, const PlaneMap& truth) {
    double worst = 0;
    for (double y = 30; y <= 170; y += 10) {
      for (double x = 30; x <= 170; x += 10) {
        double a, b, c, d;
        h.apply(x, y, a, b);
        truth.apply(x, y, c, d);
        worst = std::max(worst, std::hypot(a - c, b - d));
      }
    }
    return worst;
  }

  void draw(const PlaneMap& truth) {
    // The renderer asks, for each picture position, where to read the scene. Reading through the
    // inverse puts the template's point p at truth(p) in the test picture.
    const PlaneMap inv = inverse_of(truth);
    templ_ = synthetic::render(kSize, kSize, kSize, [](double x, double y, double& u, double& v) { u = x; v = y; });
    test_ = synthetic::render(kSize, kSize, kSize, [&](double x, double y, double& u, double& v) { inv.apply(x, y, u, v); });
    // Points come from the template alone, so the passes have to find their partners in the test
    // edges.
    points_ = refine_internal::icp_points(templ_.rasters(), options_);
  }

  const RobustMapOptions options_;
  synthetic::Picture templ_, test_;
  std::vector<EdgeSample> points_;
};

TEST_F(GaussNewtonTest, AffinePassesRecoverAKnownAffine) {
  const double c = std::cos(0.05), s = std::sin(0.05);
  const PlaneMap truth = make_map({1.04 * c, -1.04 * s, 4, 1.04 * s, 1.04 * c, -6, 0, 0});
  draw(truth);
  const DirectionChannels channels(test_.edges.data(), test_.dx.data(), test_.dy.data(), kSize, kSize);
  PlaneMap h = make_map({1, 0, 3, 0, 1, -2, 0, 0});
  // Guards the test itself: a start already near the truth would prove nothing. At (170, 30) this
  // one is about 8.5 px off.
  ASSERT_GT(max_error(h, truth), 5.0);
  // Wide radii come first to reach the distant edges, then narrower ones drop wrong partners as
  // the map improves.
  for (double tau : {16.0, 16.0, 16.0, 8.0, 8.0, 8.0, 4.0, 4.0, 4.0, 2.0, 2.0, 2.0}) {
    const IcpResult r = icp_pass(h, false, points_, 1, tau, channels, options_);
    ASSERT_TRUE(r.updated) << tau;
  }
  // Exact equality holds because an affine step never writes these two entries.
  EXPECT_EQ(h.h[6], 0);
  EXPECT_EQ(h.h[7], 0);
  EXPECT_LT(max_error(h, truth), 0.5);
}

TEST_F(GaussNewtonTest, GlobalScheduleRecoversAKnownHomography) {
  const PlaneMap truth = make_map({0.97, 0.04, 5, -0.03, 1.02, 3, 4e-4, -3e-4});
  draw(truth);
  const DirectionChannels channels(test_.edges.data(), test_.dx.data(), test_.dy.data(), kSize, kSize);
  PlaneMap h = make_map({1, 0, 2, 0, 1, 0, 0, 0});
  ASSERT_GT(max_error(h, truth), 3.0);
  // Starts from a plain shift, so the affine passes have to bring the map close enough for the
  // homography passes to add the perspective part.
  global_icp(h, points_, channels, options_);
  EXPECT_LT(max_error(h, truth), 0.5);
  const int64_t verified = verified_count(h, points_, channels, options_);
  // Multiplied before dividing to keep integer precision: of 1234 points, more than 1110 must
  // verify.
  EXPECT_GT(verified, int64_t(points_.size()) * 9 / 10);
}

TEST_F(GaussNewtonTest, PassWithTooFewInliersLeavesTheMapAlone) {
  draw(PlaneMap{});
  const DirectionChannels channels(test_.edges.data(), test_.dx.data(), test_.dy.data(), kSize, kSize);
  PlaneMap far = make_map({1, 0, 500, 0, 1, 500, 0, 0});  // maps everything off the picture
  const PlaneMap before = far;
  const IcpResult r = icp_pass(far, true, points_, 1, 8, channels, options_);
  EXPECT_FALSE(r.updated);
  EXPECT_EQ(r.inliers, 0);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(far.h[i], before.h[i]);
  // Identical pictures under the identity make all eleven points inliers, so the refusal comes
  // from the default min_inliers alone; the count is reported even so.
  std::vector<EdgeSample> few(points_.begin(), points_.begin() + 11);
  PlaneMap id;
  const IcpResult r2 = icp_pass(id, false, few, 1, 8, channels, options_);
  EXPECT_EQ(r2.inliers, 11);
  EXPECT_FALSE(r2.updated);
}

}  // namespace
}  // namespace korvane
