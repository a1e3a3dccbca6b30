#include "refine/smooth_pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/parallel.h"
#include "refine/refine_internal.h"
#include "refine/robust_map.h"
#include "refine/robust_map_test_support.h"
#include "testing/synthetic_scene.h"

namespace korvane {
namespace {

using namespace refine_internal;

constexpr int32_t kSize = 256;
constexpr double kPi = 3.14159265358979323846;

// A colour wheel in grey: the level turns with the angle about the centre
// and fades to a light centre, inside a crisp rim on a plain ground. Its
// only edges are the rim, which any turn about the centre maps onto itself.
// Drawn for kSize x kSize pictures; `zoom` times larger for pictures that
// many times larger.
double wheel_grey(double x, double y, double zoom = 1) {
  const double dx = x - 128 * zoom, dy = y - 128 * zoom, r = std::hypot(dx, dy) / zoom, a = std::atan2(dy, dx);
  if (r > 100) return 70;
  const double hue = 128 + 55 * std::cos(a + 0.7) + 25 * std::cos(2 * a + 2.1);
  return 200 - std::min(1.0, r / 80) * (200 - hue);
}

// The wheel's test view: turned by `turn` degrees about the wheel's centre,
// then shifted by (6, -4) (times the zoom).
PlaneMap wheel_map(double turn, double zoom = 1) {
  const double t = turn * kPi / 180, c = std::cos(t), s = std::sin(t), o = 128 * zoom;
  PlaneMap m;
  const double h[9] = {c, -s, o - c * o + s * o + 6 * zoom, s, c, o - s * o - c * o - 4 * zoom, 0, 0, 1};
  std::copy(h, h + 9, m.h);
  return m;
}

void inverse_of_plane(const PlaneMap& m, double X, double Y, double& x, double& y) {
  const double a = m.h[0], b = m.h[1], d = m.h[3], e = m.h[4];
  const double det = a * e - b * d, u = X - m.h[2], v = Y - m.h[5];
  x = (e * u - b * v) / det;
  y = (a * v - d * u) / det;
}

// A grey scene and its view through a known plane map, as grey pictures and
// edge pictures, with sampled points whose partners carry no position (a
// random test sample each), as on pictures the pairs cannot align.
// Pictures of `zoom` x kSize pixels a side (the scene drawn that many times
// larger).
struct ScenePair {
  static constexpr int kSamples = 300;
  PlaneMap truth;
  int32_t size = kSize;
  double zoom = 1;
  GreyImage templ_grey, test_grey;
  synthetic::Picture templ, test;
  PointList samples, partners;
  matrixT<int> cost;
  std::vector<int> assignment;

  ScenePair(const synthetic::Scene& scene, const PlaneMap& warp, int zoom_by = 1)
      : truth(warp), size(kSize * zoom_by), zoom(zoom_by) {
    const std::vector<double> a =
        synthetic::render_grey(size, size, scene, [](double x, double y, double& u, double& v) { u = x; v = y; }, 3);
    const std::vector<double> b = synthetic::render_grey(
        size, size, scene, [&](double X, double Y, double& x, double& y) { inverse_of_plane(warp, X, Y, x, y); }, 3);
    templ_grey = synthetic::to_bytes(a);
    test_grey = synthetic::to_bytes(b);
    templ = synthetic::edge_picture(a, size, size);
    test = synthetic::edge_picture(b, size, size);
    synthetic::Lcg rng{9};
    samples = synthetic::sample_edges(templ, kSamples, rng);
    partners = synthetic::sample_edges(test, kSamples, rng);
    cost = matrixT<int>(kSamples, kSamples);
    assignment.resize(kSamples);
    for (int i = 0; i < kSamples; ++i) {
      for (int j = 0; j < kSamples; ++j) cost(i, j) = 40 + (i * 31 + j * 17) % 23;
      cost(i, i) = 20 + i % 9;
      assignment[i] = i;
    }
  }

  GreyView template_view() const { return {templ_grey.data(), size, size}; }
  GreyView test_view() const { return {test_grey.data(), size, size}; }
  DirectionChannels test_channels() const {
    return DirectionChannels(test.edges.data(), test.dx.data(), test.dy.data(), size, size);
  }

  RobustInput input(std::function<int32_t(int32_t, int32_t)> random_int) const {
    RobustInput in;
    in.template_points = &samples;
    in.partners = &partners;
    in.cost = &cost;
    in.assignment = &assignment;
    in.template_rasters = templ.rasters();
    in.test_rasters = test.rasters();
    in.template_grey = template_view();
    in.test_grey = test_view();
    in.random_int = std::move(random_int);
    return in;
  }

  // The largest distance of a map from the truth over the wheel's inside.
  template <class Map>
  double worst_error(const Map& map) const {
    double worst = 0;
    for (double y = 48 * zoom; y <= 208 * zoom; y += 16 * zoom) {
      for (double x = 48 * zoom; x <= 208 * zoom; x += 16 * zoom) {
        if (std::hypot(x - 128 * zoom, y - 128 * zoom) > 90 * zoom) continue;
        double X, Y, mx, my;
        truth.apply(x, y, X, Y);
        map(x, y, mx, my);
        worst = std::max(worst, std::hypot(mx - X, my - Y));
      }
    }
    return worst;
  }
};

const ScenePair& wheel_pair() {
  static const ScenePair pair([](double x, double y) { return wheel_grey(x, y); }, wheel_map(25));
  return pair;
}

// The bounded quality figure of a plane map between a pair's edge pictures.
double bounded_figure(const ScenePair& pair, const PlaneMap& map, const RobustMapOptions& options) {
  const DirectionChannels channels = pair.test_channels();
  const std::vector<EdgeSample> points = icp_points(pair.templ.rasters(), options);
  const FinalEvidence ev = final_evidence(final_map(map, nullptr, nullptr), pair.templ.rasters(),
                                          pair.test.rasters(), channels, options);
  const int64_t verified = verified_count(map, points, channels, options);
  return bounded_quality(double(verified) / double(points.size()), ev.forward_chance, ev.backward,
                         ev.backward_chance, options);
}

TEST(SmoothPicturesTest, FindsATurnedAndShiftedGreyWheelTheSameWithAnyThreadCount) {
  const ScenePair& pair = wheel_pair();
  std::vector<uint32_t> states;  // the generator's state after each run
  const RobustMap one = same_with_one_and_many_threads([&] {
                          synthetic::Lcg rng{21};
                          RobustMap map = robust_map(pair.input([&](int32_t a, int32_t b) { return rng.uniform(a, b); }));
                          states.push_back(rng.state);
                          return map;
                        }).one;
  EXPECT_EQ(states[0], states[1]);
  // The rim alone cannot tell the turn; the intensities can.
  EXPECT_TRUE(one.stats().smooth_gate_opened);
  EXPECT_TRUE(one.stats().intensity_chosen);
  EXPECT_GT(one.stats().intensity_score_found, 0.999);
  EXPECT_LT(pair.worst_error([&](double x, double y, double& X, double& Y) { one.map(x, y, X, Y); }), 1.0);
  EXPECT_GE(one.quality(), 0.6);
}

TEST(SmoothPicturesTest, TheIntensityHypothesisRecoversTheSimilarityOnItsOwn) {
  const ScenePair& pair = wheel_pair();
  const RobustMapOptions options;
  const IntensityScorer scorer(pair.template_view(), pair.test_view());
  const IntensityHypothesis hyp = intensity_hypothesis(pair.template_view(), pair.test_view(), scorer, options);
  ASSERT_TRUE(hyp.found);
  EXPECT_LT(pair.worst_error([&](double x, double y, double& X, double& Y) { hyp.map.apply(x, y, X, Y); }), 0.5);
  // The score peaks there, sharply, and falls off a shifted map.
  EXPECT_NEAR(hyp.score, scorer.score(hyp.map), 1e-12);
  EXPECT_GT(scorer.sharpness(scorer.carry(hyp.map), hyp.score), 4.0);
  PlaneMap shifted = hyp.map;
  shifted.h[2] += 8;
  EXPECT_LT(scorer.score(shifted), hyp.score - 1e-3);
  EXPECT_EQ(IntensityScorer(GreyView{}, pair.test_view()).score(hyp.map), -1);
}

TEST(SmoothPicturesTest, AWrongMapOfAnEdgePoorPictureIsRatedDoubtful) {
  const ScenePair& pair = wheel_pair();
  RobustMapOptions options;
  // Turned 20 deg too far about the wheel's centre: the rim still lies on
  // the rim, so the edges verify it as well as the truth.
  const PlaneMap wrong = wheel_map(45);
  const double figure = bounded_figure(pair, wrong, options);
  EXPECT_GE(figure, 0.6);
  const DirectionChannels channels(pair.test.edges.data(), pair.test.dx.data(), pair.test.dy.data(), kSize, kSize);
  const std::vector<EdgeSample> points = icp_points(pair.templ.rasters(), options);
  options.smooth_gate_sharpness = 0;  // the adjustment alone, no search
  const SmoothPictures at_wrong = smooth_pictures(pair.templ.rasters(), pair.template_view(), pair.test_view(), points,
                                                  channels, wrong, nullptr, nullptr, options);
  EXPECT_FALSE(at_wrong.gate_opened);
  EXPECT_LT(at_wrong.edge_sharpness, 2.0);
  EXPECT_LT(figure * at_wrong.quality_factor, 0.6);
  // The true map sits on a sharp peak and keeps its figure.
  const SmoothPictures at_truth = smooth_pictures(pair.templ.rasters(), pair.template_view(), pair.test_view(),
                                                  points, channels, pair.truth, nullptr, nullptr, options);
  EXPECT_EQ(at_truth.quality_factor, 1.0);
}

// The wheel drawn twice as large under the same turn and shift, and a bound
// on the grey copies (lowered from the default so that the pictures stay
// small here) that makes the stage read copies of half the size.
const ScenePair& large_wheel_pair() {
  static const ScenePair pair([](double x, double y) { return wheel_grey(x, y, 2); }, wheel_map(25, 2), 2);
  return pair;
}
constexpr int64_t kCopyPixels = int64_t(1) << 16;

TEST(SmoothPicturesTest, FindsTheWheelOnReducedCopiesOfLargePicturesTheSameWithAnyThreadCount) {
  const ScenePair& pair = large_wheel_pair();
  const RobustMap one = same_with_one_and_many_threads([&] {
                          synthetic::Lcg rng{21};
                          RobustInput in = pair.input([&](int32_t a, int32_t b) { return rng.uniform(a, b); });
                          in.options.grey_max_pixels = kCopyPixels;
                          return robust_map(in);
                        }).one;
  EXPECT_TRUE(one.stats().smooth_gate_opened);
  EXPECT_TRUE(one.stats().intensity_chosen);
  // A full-size map, within a pixel of the truth.
  EXPECT_LT(pair.worst_error([&](double x, double y, double& X, double& Y) { one.map(x, y, X, Y); }), 1.0);
  EXPECT_GE(one.quality(), 0.6);
}

TEST(SmoothPicturesTest, OnReducedCopiesTheMapsStayFullSizeAndAWrongMapIsDoubtful) {
  const ScenePair& pair = large_wheel_pair();
  RobustMapOptions options;
  const ReducedGrey templ = reduced_grey(pair.template_view(), kCopyPixels);
  const ReducedGrey test = reduced_grey(pair.test_view(), kCopyPixels);
  ASSERT_EQ(templ.grey.view.width, pair.size / 2);
  const DirectionChannels channels = pair.test_channels();
  const std::vector<EdgeSample> points = icp_points(pair.templ.rasters(), options);
  // A spline on top of the truth, carried into the copies: at the nodes
  // where it is evaluated, the full-size map between the copies' pixels.
  const IntensityScorer scorer(templ.grey, test.grey);
  const SplineBasis basis = spline_frame(points, options.max_spline_centres);
  std::vector<double> theta(size_t(2 * basis.size()));
  for (size_t k = 0; k < theta.size(); ++k) theta[k] = 0.8 * std::sin(double(k));
  const CarriedGrid carried = scorer.carry(pair.truth, &basis, &theta);
  const JacobianMap f = final_map(pair.truth, &basis, &theta);
  const int32_t columns = (templ.grey.view.width + 1) / 2;
  for (const auto& [c, r] : {std::pair{0, 0}, std::pair{40, 48}, std::pair{72, 16}}) {
    double x, y, X, Y, J[4], cx, cy;
    templ.grey.to_full(2.0 * c, 2.0 * r, x, y);
    f(x, y, X, Y, J);
    test.grey.to_copy(X, Y, cx, cy);
    const size_t g = size_t(r) * columns + c;
    EXPECT_NEAR(carried.x[g], cx, 1e-9);
    EXPECT_NEAR(carried.y[g], cy, 1e-9);
    EXPECT_NEAR(carried.j[4 * g + 1], J[1] * test.grey.sx / templ.grey.sy, 1e-9);
  }
  // The wrong turn verifies as well as the truth, but it is not pinned.
  const PlaneMap wrong = wheel_map(45, 2);
  const double figure = bounded_figure(pair, wrong, options);
  EXPECT_GE(figure, 0.6);
  options.smooth_gate_sharpness = 0;  // the adjustment alone, no search
  const SmoothPictures at_wrong =
      smooth_pictures(pair.templ.rasters(), templ.grey, test.grey, points, channels, wrong, nullptr, nullptr, options);
  EXPECT_LT(figure * at_wrong.quality_factor, 0.6);
  const SmoothPictures at_truth = smooth_pictures(pair.templ.rasters(), templ.grey, test.grey, points, channels,
                                                  pair.truth, nullptr, nullptr, options);
  EXPECT_EQ(at_truth.quality_factor, 1.0);
  // Only the template reduced (as for pictures of different sizes): the
  // stage reads the test at the template copy's scale too, and from the
  // wrong map finds the full-size truth.
  options.smooth_gate_sharpness = RobustMapOptions{}.smooth_gate_sharpness;
  const SmoothPictures mixed = smooth_pictures(pair.templ.rasters(), templ.grey, pair.test_view(), points, channels,
                                               wrong, nullptr, nullptr, options);
  ASSERT_TRUE(mixed.chosen);
  const JacobianMap found = final_map(mixed.plane, mixed.spline_kept ? &mixed.basis : nullptr, &mixed.theta);
  EXPECT_LT(pair.worst_error([&](double x, double y, double& X, double& Y) {
              double J[4];
              found(x, y, X, Y, J);
            }),
            1.0);
}

TEST(SmoothPicturesTest, TheGateStaysClosedOnAPictureWithShape) {
  // The flat shapes under a small turn and shift, with the edge result at
  // the truth: a sharp intensity peak, so nothing is searched and the
  // quality keeps its figure.
  const ScenePair pair([](double x, double y) { return synthetic::scene_grey(x, y, kSize); }, wheel_map(4));
  const RobustMapOptions options;
  const DirectionChannels channels(pair.test.edges.data(), pair.test.dx.data(), pair.test.dy.data(), kSize, kSize);
  const std::vector<EdgeSample> points = icp_points(pair.templ.rasters(), options);
  const SmoothPictures out = smooth_pictures(pair.templ.rasters(), pair.template_view(), pair.test_view(), points,
                                             channels, pair.truth, nullptr, nullptr, options);
  EXPECT_FALSE(out.gate_opened);
  EXPECT_FALSE(out.chosen);
  EXPECT_GT(out.edge_sharpness, 2 * options.smooth_gate_sharpness);
  EXPECT_EQ(out.quality_factor, 1.0);
  // Without grey pictures the stage does nothing at all.
  const SmoothPictures blind = smooth_pictures(pair.templ.rasters(), GreyView{}, GreyView{}, points, channels,
                                               pair.truth, nullptr, nullptr, options);
  EXPECT_EQ(blind.edge_score, -2);
  EXPECT_EQ(blind.quality_factor, 1.0);
}

}  // namespace
}  // namespace korvane
