#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/parallel.h"
#include "refine/refine_internal.h"
#include "testing/synthetic_scene.h"

namespace korvane {
namespace {

using namespace refine_internal;

constexpr int32_t kSize = 256;


// A pebble texture and its view through the bend, grey and as edges.
struct BentTexture {
  GreyImage templ_grey, test_grey;
  synthetic::Picture templ, test;
  BentTexture() {
    const auto scene = [](double x, double y) { return synthetic::pebbles_grey(x, y, 10.0); };
    const std::vector<double> a =
        synthetic::render_grey(kSize, kSize, scene, [](double x, double y, double& u, double& v) { u = x; v = y; }, 3);
    const std::vector<double> b = synthetic::render_grey(kSize, kSize, scene, synthetic::bend_inverse, 3);
    templ_grey = synthetic::to_bytes(a);
    test_grey = synthetic::to_bytes(b);
    templ = synthetic::edge_picture(a, kSize, kSize);
    test = synthetic::edge_picture(b, kSize, kSize);
  }
};

// f(p) = H(p) + b(p) theta.
void spline_value(const SplineFit& fit, const PlaneMap& plane, double x, double y, double& X, double& Y) {
  std::vector<double> b(fit.basis.size());
  fit.basis.evaluate(x, y, b.data());
  plane.apply(x, y, X, Y);
  for (int j = 0; j < fit.basis.size(); ++j) {
    X += b[j] * fit.theta[2 * j];
    Y += b[j] * fit.theta[2 * j + 1];
  }
}

TEST(IntensitySplineTest, RecoversAKnownBendOnATexture) {
  const BentTexture pair;
  const RobustMapOptions options;
  const std::vector<EdgeSample> points = icp_points(pair.templ.rasters(), options);
  const DirectionChannels channels(pair.test.edges.data(), pair.test.dx.data(), pair.test.dy.data(), kSize, kSize);
  const GreyView templ{pair.templ_grey.data(), kSize, kSize}, test{pair.test_grey.data(), kSize, kSize};
  PlaneMap shift;  // the bend's mean shift: up to 3.5 px off
  shift.h[2] = 5;
  shift.h[5] = -3;

  // The cells see the bend: each offset brings H(m) near the truth at m.
  const SplineBasis frame = spline_frame(points);
  const std::vector<SplineCell> cells = intensity_cells(shift, points, frame.s0(), templ, test, options);
  ASSERT_GT(cells.size(), 20u);
  int close = 0;
  for (const SplineCell& c : cells) {
    double X, Y;
    synthetic::bend_warp(c.x, c.y, X, Y);
    close += std::hypot(c.x + 5 + c.ox - X, c.y - 3 + c.oy - Y) < 0.5 ? 1 : 0;
  }
  EXPECT_GT(close, int(cells.size() * 9 / 10));

  const SplineFit fit = fit_intensity_spline(shift, points, channels, templ, test, options);
  ASSERT_TRUE(fit.fitted);
  EXPECT_TRUE(fit.from_intensity);
  std::vector<double> err;
  for (const EdgeSample& p : points) {
    double X, Y, mx, my;
    synthetic::bend_warp(p.x, p.y, X, Y);
    if (X < 8 || Y < 8 || X > kSize - 9 || Y > kSize - 9) continue;
    spline_value(fit, shift, p.x, p.y, mx, my);
    err.push_back(std::hypot(mx - X, my - Y));
  }
  std::sort(err.begin(), err.end());
  ASSERT_GT(err.size(), 1000u);
  EXPECT_LT(err[err.size() / 2], 0.4);
  EXPECT_LT(err[err.size() * 95 / 100], 1.0);
  EXPECT_GT(fit.verified, int64_t(points.size() * 7 / 10));

  // The same bits with one thread.
  const int before = thread_count();
  set_thread_count(1);
  const SplineFit one = fit_intensity_spline(shift, points, channels, templ, test, options);
  set_thread_count(before);
  EXPECT_EQ(one.theta, fit.theta);
  EXPECT_EQ(one.verified, fit.verified);

  // A flat picture has no patch to correlate.
  const GreyImage flat(size_t(kSize) * kSize, 90);
  EXPECT_TRUE(intensity_cells(shift, points, frame.s0(), GreyView{flat.data(), kSize, kSize}, test, options).empty());
}

// Halved copies of the pictures: the cells, found in the copies' pixels,
// are carried back to full size and still see the bend, to within the
// copies' coarser sampling.
TEST(IntensitySplineTest, CellsOfReducedCopiesAreCarriedToFullSize) {
  const BentTexture pair;
  const RobustMapOptions options;
  const std::vector<EdgeSample> points = icp_points(pair.templ.rasters(), options);
  const int64_t quarter = int64_t(kSize) * kSize / 4;
  const ReducedGrey templ = reduced_grey(GreyView{pair.templ_grey.data(), kSize, kSize}, quarter);
  const ReducedGrey test = reduced_grey(GreyView{pair.test_grey.data(), kSize, kSize}, quarter);
  ASSERT_EQ(templ.grey.view.width, kSize / 2);
  ASSERT_EQ(test.grey.sx, 0.5);
  PlaneMap shift;
  shift.h[2] = 5;
  shift.h[5] = -3;
  const std::vector<SplineCell> cells =
      intensity_cells(shift, points, spline_frame(points).s0(), templ.grey, test.grey, options);
  ASSERT_GT(cells.size(), 20u);
  int close = 0;
  for (const SplineCell& c : cells) {
    double X, Y;
    synthetic::bend_warp(c.x, c.y, X, Y);
    close += std::hypot(c.x + 5 + c.ox - X, c.y - 3 + c.oy - Y) < 1.0 ? 1 : 0;
  }
  EXPECT_GT(close, int(cells.size() * 8 / 10));
}

TEST(ReducedGreyTest, CopiesFitTheLimitAndPlaneMapsGoThereAndBack) {
  // The factor: the smallest whole one under which the picture fits.
  EXPECT_EQ(reduction_factor(512, 512, int64_t(1) << 20), 1);
  EXPECT_EQ(reduction_factor(512, 512, 512 * 512 / 4), 2);
  EXPECT_EQ(reduction_factor(4096, 4096, int64_t(1) << 20), 4);
  EXPECT_EQ(reduction_factor(4097, 100, 1025 * 25), 4);  // ceil(4097 / 4) x 25
  EXPECT_EQ(reduction_factor(4097, 100, 1025 * 25 - 1), 5);
  // A picture that fits is used in place.
  const GreyImage g(size_t(40) * 30, 7);
  const ReducedGrey same = reduced_grey(GreyView{g.data(), 40, 30}, 40 * 30);
  EXPECT_EQ(same.grey.view.pixels, g.data());
  EXPECT_TRUE(same.pixels.empty());
  // A halved copy averages 2 x 2 blocks; pixel centres stay aligned.
  GreyImage ramp(size_t(40) * 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) ramp[size_t(y) * 40 + x] = uint8_t(2 * x);
  const ReducedGrey half = reduced_grey(GreyView{ramp.data(), 40, 30}, 20 * 15);
  ASSERT_EQ(half.grey.view.width, 20);
  ASSERT_EQ(half.grey.view.height, 15);
  EXPECT_EQ(half.grey.view.pixels[3], 13);  // mean of 12 and 14
  double cx, cy, x, y;
  half.grey.to_copy(6.5, 1.5, cx, cy);
  EXPECT_DOUBLE_EQ(cx, 3.0);
  EXPECT_DOUBLE_EQ(cy, 0.5);
  half.grey.to_full(cx, cy, x, y);
  EXPECT_DOUBLE_EQ(x, 6.5);
  EXPECT_DOUBLE_EQ(y, 1.5);
  // A homography between pictures of different scales, into the copies and
  // back: the same points correspond.
  ScaledGrey a(GreyView{ramp.data(), 40, 30}), b(GreyView{ramp.data(), 40, 30});
  a.sx = a.sy = 0.5;
  b.sx = 0.25;
  b.sy = 0.2;
  PlaneMap h;
  const double hh[9] = {0.97, 0.06, 14, -0.05, 1.02, 6, 1.5e-4, -0.8e-4, 1};
  std::copy_n(hh, 9, h.h);
  const PlaneMap in_copies = plane_in_copies(h, a, b);
  EXPECT_EQ(in_copies.h[8], 1.0);
  for (const auto& [px, py] : {std::pair{0.0, 0.0}, {100.0, 40.0}, {300.0, 250.0}}) {
    double X, Y, ax, ay, bx, by;
    h.apply(px, py, X, Y);
    a.to_copy(px, py, ax, ay);
    in_copies.apply(ax, ay, bx, by);
    b.to_full(bx, by, bx, by);
    EXPECT_NEAR(bx, X, 1e-9);
    EXPECT_NEAR(by, Y, 1e-9);
  }
  const PlaneMap back = plane_in_full(in_copies, a, b);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(back.h[i], h.h[i], 1e-12 * (1 + std::abs(h.h[i])));
}

TEST(IntensityPolishTest, GuardsRejectWhatCorrelatesWorseMovesFarOrLosesEdgeEvidence) {
  const RobustMapOptions options;
  struct Case {
    double c0, c1, shift;
    int64_t before, after;
    bool accepted;
  };
  const Case cases[] = {
      {0.95, 0.97, 0.5, 900, 890, true},   // better, near, 1 % of P lost
      {0.95, 0.95, 0.5, 900, 900, false},  // no better correlation
      {0.95, 0.94, 0.5, 900, 950, false},  // worse correlation
      {0.95, 0.99, 3.0, 900, 900, false},  // moves a point by 3 px
      {0.95, 0.99, 2.9, 900, 880, true},   // exactly 2 % of P lost
      {0.95, 0.99, 0.1, 900, 879, false},  // more than 2 % lost
  };
  for (const Case& c : cases)
    EXPECT_EQ(polish_accepted(c.c0, c.c1, c.shift, c.before, c.after, 1000, options), c.accepted)
        << c.c0 << " " << c.c1 << " " << c.shift << " " << c.after;

  // On a texture seen through a shift of (4, -2): a start 0.6 px off is
  // polished onto the truth; one 3.6 px off would be moved too far, and
  // stays as it was.
  const auto scene = [](double x, double y) { return synthetic::pebbles_grey(x, y, 10.0); };
  const std::vector<double> a =
      synthetic::render_grey(kSize, kSize, scene, [](double x, double y, double& u, double& v) { u = x; v = y; }, 3);
  const std::vector<double> b = synthetic::render_grey(
      kSize, kSize, scene, [](double x, double y, double& u, double& v) { u = x - 4; v = y + 2; }, 3);
  const GreyImage ga = synthetic::to_bytes(a), gb = synthetic::to_bytes(b);
  const synthetic::Picture ea = synthetic::edge_picture(a, kSize, kSize), eb = synthetic::edge_picture(b, kSize, kSize);
  const std::vector<EdgeSample> points = icp_points(ea.rasters(), options);
  const DirectionChannels channels(eb.edges.data(), eb.dx.data(), eb.dy.data(), kSize, kSize);
  const GreyView templ{ga.data(), kSize, kSize}, test{gb.data(), kSize, kSize};
  PlaneMap near;
  near.h[2] = 4.5;
  near.h[5] = -2.35;
  const Polish good = intensity_polish(near, verified_count(near, points, channels, options), points, channels,
                                       templ, test, options);
  ASSERT_TRUE(good.accepted);
  EXPECT_GT(good.c1, good.c0);
  double X, Y;
  good.map.apply(128, 128, X, Y);
  EXPECT_LT(std::hypot(X - 132, Y - 126), 0.1);
  // On halved copies it lands there too, carried back to full size.
  RobustMapOptions halved = options;
  halved.polish_max_pixels = int64_t(kSize) * kSize / 4;
  const Polish coarse = intensity_polish(near, verified_count(near, points, channels, options), points, channels,
                                         templ, test, halved);
  ASSERT_TRUE(coarse.accepted);
  coarse.map.apply(128, 128, X, Y);
  EXPECT_LT(std::hypot(X - 132, Y - 126), 0.1);
  PlaneMap far = near;
  far.h[2] = 7.6;
  const Polish moved = intensity_polish(far, verified_count(far, points, channels, options), points, channels, templ,
                                        test, options);
  EXPECT_FALSE(moved.accepted);
  EXPECT_GT(moved.c1, moved.c0);  // it did correlate better
  for (int i = 0; i < 9; ++i) EXPECT_EQ(moved.map.h[i], far.h[i]);
  // Without pictures nothing happens.
  EXPECT_FALSE(intensity_polish(near, 0, points, channels, GreyView{}, test, options).accepted);
}

}  // namespace
}  // namespace korvane
