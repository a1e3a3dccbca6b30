/*
 * Checks the warp's maps against points worked by hand and against each other. A parameterised
 * suite sends a grid of points forward and back through warps from the identity to a tilted,
 * rippled bend, and the last tests cover the matrix inverse and inputs that yield no point. The
 * builders are shared: rippled() extends bent(), and perspective() also supplies the matrix test.
 */
#include "testing/warp.h"

#include <gtest/gtest.h>

namespace korvane::synthetic {
namespace {

TEST(Warp, IdentityKeepsEveryPoint) {
  Warp w;
  for (Point p : {Point{0, 0}, Point{12.5, -3}, Point{511, 383}}) {
    auto q = w.forward(p);
    ASSERT_TRUE(q);
    // Exact equality holds because the identity only multiplies by 0 and 1 and divides by 1.
    EXPECT_EQ(q->x, p.x);
    EXPECT_EQ(q->y, p.y);
  }
}

TEST(Warp, TranslationShiftsAndSimilarityTurnsAboutItsCentre) {
  Warp shift;
  shift.h = translation(7, -4);
  auto q = shift.forward({10, 20});
  ASSERT_TRUE(q);
  EXPECT_DOUBLE_EQ(q->x, 17);
  EXPECT_DOUBLE_EQ(q->y, 16);

  // A quarter turn (y downward) about (100, 50): one step right becomes one
  // step down, the centre stays put, then the shift applies.
  Warp turn;
  turn.h = similarity(90, 2.0, 100, 50, 1, 0);
  auto c = turn.forward({100, 50});
  auto r = turn.forward({101, 50});
  ASSERT_TRUE(c && r);
  EXPECT_NEAR(c->x, 101, 1e-12);
  EXPECT_NEAR(c->y, 50, 1e-12);
  // The offset (1, 0) doubles and turns into (0, 2); adding the centre and the shift gives (101,
  // 52).
  EXPECT_NEAR(r->x, 101, 1e-12);
  EXPECT_NEAR(r->y, 52, 1e-12);
}

struct RoundTripCase {
  const char* name;
  Warp warp;
};

class WarpRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(WarpRoundTrip, InverseUndoesForward) {
  const Warp& w = GetParam().warp;
  for (double y = -20; y <= 420; y += 55) {
    for (double x = -20; x <= 520; x += 65) {
      auto q = w.forward({x, y});
      ASSERT_TRUE(q);
      auto p = w.inverse(*q);
      ASSERT_TRUE(p) << x << "," << y;
      // Looser than the 1e-10 step at which inverse() stops iterating.
      EXPECT_NEAR(p->x, x, 1e-7);
      EXPECT_NEAR(p->y, y, 1e-7);
    }
  }
}

Warp perspective() {
  Warp w;
  w.h = multiply(similarity(-4, 1.03, 240, 200, 5, -3), tilt_about(4e-4, -3e-4, 240, 200));
  return w;
}

Warp bent() {
  Warp w;
  w.h = similarity(3, 0.97, 240, 200, -6, 4);
  // A bump's steepest slope is about 0.61 * |(dx, dy)| / sigma; the three sum to under 0.2, so the
  // iteration in inverse() converges.
  w.bumps = {{150, 120, 60, 6, -4}, {330, 260, 90, -5, 7}, {250, 200, 50, 3, 3}};
  return w;
}

// Bumps and ripples together under a tilt.
Warp rippled() {
  Warp w = bent();
  w.h = multiply(w.h, tilt_about(2e-4, 1e-4, 240, 200));
  w.waves = {{6, 0, 0, 3.14159 / 512}, {0, 5, 3.14159 * 1.5 / 512, 0}, {2, 2, 1 / 90.0, 1 / 70.0}};
  return w;
}

INSTANTIATE_TEST_SUITE_P(
    Families, WarpRoundTrip,
    ::testing::Values(RoundTripCase{"identity", Warp{}}, RoundTripCase{"translation", Warp{translation(9, -12), {}, {}}},
                      RoundTripCase{"affine", Warp{affine_about(1.05, 0.1, -0.08, 0.93, 240, 200, 3, 4), {}, {}}},
                      RoundTripCase{"perspective", perspective()}, RoundTripCase{"bend", bent()},
                      RoundTripCase{"ripple", rippled()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Warp, HomographyInverseMultipliesToIdentity) {
  Homography h = perspective().h;
  auto hi = invert(h);
  ASSERT_TRUE(hi);
  Homography m = multiply(h, *hi);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], kIdentity[i], 1e-12) << i;
}

TEST(Warp, SingularHomographyHasNoInverse) {
  Warp flat;
  // The second row is twice the first, so the determinant 1 * 4 - 2 * 2 is 0.
  flat.h = {1, 2, 0, 2, 4, 0, 0, 0, 1};
  EXPECT_FALSE(invert(flat.h));
  EXPECT_FALSE(flat.inverse({3, 3}));
  // A point on the line at infinity has no image.
  Warp tilt;
  tilt.h = {1, 0, 0, 0, 1, 0, 0.01, 0, 1};
  // Here w = 0.01 * -100 + 1 = 0, which map_point turns into no point.
  EXPECT_FALSE(tilt.forward({-100, 5}));
}

}  // namespace
}  // namespace korvane::synthetic
