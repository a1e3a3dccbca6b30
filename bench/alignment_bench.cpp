// Alignment stages of the Map command on sampled edge points of two related
// drawings: shape contexts of both lists, the cost matrix, the assignment,
// the spline fit, Apply of 5,000 points, and the three stages together.
//
// The two pictures are generated (testing/synthetic_scene.h): a line drawing
// of a few filled shapes, the test picture the drawing rotated, scaled and
// bent. Each goes through the edge
// detector with the panel's defaults, and points are sampled from both edge
// maps with the program's own sampler, seeded, so every run measures the
// same work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "app/map_pipeline.h"
#include "core/types.h"
#include "edge/edge_detector.h"
#include "geometry/thin_plate_spline.h"
#include "shape/assignment.h"
#include "shape/matching.h"
#include "shape/random.h"
#include "shape/sampling.h"
#include "shape/shape_context.h"
#include "testing/synthetic_scene.h"

namespace korvane {
namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 560;
constexpr int kRadialBins = 8;
constexpr int kAngularBins = 10;

// The drawing's view for the test picture: rotation by angle (radians) and
// scaling about the centre, after a sideways bend of the drawing.
synthetic::Warp drawing_warp(double angle, double scale, double bend) {
  synthetic::Warp warp;
  warp.h = synthetic::similarity(angle * 180 / 3.14159265358979323846, scale, kWidth / 2.0, kHeight / 2.0, 0, 0);
  if (bend != 0) warp.waves.push_back({bend, 0, 0, 1 / 70.0});
  return warp;
}

// Grey picture of the line drawing seen through the warp, one sample per
// pixel, with a little noise.
GreyImage render(const synthetic::Warp& warp, uint32_t seed) {
  GreyImage image = synthetic::to_bytes(
      synthetic::render_grey(kWidth, kHeight, synthetic::drawing_grey, synthetic::inverse_of(warp), 1));
  synthetic::Lcg rng{seed};
  synthetic::add_noise(image, rng);
  return image;
}

// The finished edge map of a picture, as Edge Detect & Sample makes it with
// the panel's defaults (sigma 1.5, threshold 12, hysteresis and thinning).
std::vector<uint8_t> edge_map(const synthetic::Warp& warp, uint32_t seed) {
  EdgeDetector detector(render(warp, seed), kWidth, kHeight);
  int32_t threshold = 12;
  const auto& map = run_edge_detector(detector, true, true, 1.5, threshold);
  return {map.begin(), map.end()};
}

struct Inputs {
  PointList templ, test;
};

// Sampled point lists of n points from both drawings (cached per n).
const Inputs& inputs(int n) {
  static std::map<int, Inputs> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  static const std::vector<uint8_t> templ_map = edge_map(synthetic::Warp{}, 1);
  static const std::vector<uint8_t> test_map = edge_map(drawing_warp(0.14, 1.08, 9.0), 2);
  Inputs in;
  random_source().seed(20240601u + uint32_t(n));
  if (!sample_edge_points(in.templ, templ_map.data(), kWidth, kHeight, n) ||
      !sample_edge_points(in.test, test_map.data(), kWidth, kHeight, n))
  {
    std::fprintf(stderr, "too few edge pixels for %d samples\n", n);
    std::abort();
  }
  return cache.emplace(n, std::move(in)).first->second;
}

struct Matched {
  ShapeContextTable templ_table, test_table;
  PointList templ, test;  // test reordered to partner templ
  matrixT<int> cost;
};

const Matched& matched(int n) {
  static std::map<int, Matched> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Matched m;
  m.templ = inputs(n).templ;
  m.test = inputs(n).test;
  compute_shape_contexts(m.templ, m.test, kRadialBins, kAngularBins, m.templ_table, m.test_table);
  match_points(m.templ_table, m.test_table, m.templ, m.test, &m.cost);
  return cache.emplace(n, std::move(m)).first->second;
}

void BM_ShapeContexts(benchmark::State& state) {
  const Inputs& in = inputs(int(state.range(0)));
  for (auto _ : state) {
    ShapeContextTable t, s;
    compute_shape_contexts(in.templ, in.test, kRadialBins, kAngularBins, t, s);
    benchmark::DoNotOptimize(t);
  }
}

void BM_CostMatrix(benchmark::State& state) {
  const int n = int(state.range(0));
  const Matched& m = matched(n);
  const PointList& test = inputs(n).test;
  for (auto _ : state) {
    matrixT<int> cost = cost_matrix(m.templ_table, m.test_table, m.templ, test);
    benchmark::DoNotOptimize(cost);
  }
}

void BM_Assignment(benchmark::State& state) {
  const int n = int(state.range(0));
  const matrixT<int> cost = matched(n).cost;
  std::vector<int> x(n), y(n), u(n), v(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(solve_assignment(n, cost, x, y, u, v));
  }
}

void BM_SplineFit(benchmark::State& state) {
  const Matched& m = matched(int(state.range(0)));
  ThinPlateSpline spline;
  for (auto _ : state) {
    spline.Fit(m.test, m.templ);
    benchmark::DoNotOptimize(spline.coefficients());
  }
}

void BM_SplineApply5000(benchmark::State& state) {
  const Matched& m = matched(int(state.range(0)));
  ThinPlateSpline spline;
  spline.Fit(m.test, m.templ);
  PointList points;
  for (int k = 0; k < 5000; ++k) points.push_back({(k * 37) % kWidth, (k * 53) % kHeight});
  for (auto _ : state) {
    PointList copy = points;
    spline.Apply(copy);
    benchmark::DoNotOptimize(copy);
  }
}

// The Map command's three stages (shape contexts, matching, spline fit) on
// the sampled lists, as Map runs them.
void BM_WholeAlignment(benchmark::State& state) {
  const Inputs& in = inputs(int(state.range(0)));
  MapInput input;
  input.template_points = &in.templ;
  input.test_points = &in.test;
  input.angular_bins = kAngularBins;
  input.radial_bins = kRadialBins;
  for (auto _ : state) {
    MapResult result = map_pictures(input);
    benchmark::DoNotOptimize(result.spline.coefficients());
  }
}

// Drawing 500 points from a map with a million edge pixels.
void BM_SampleFromMillion(benchmark::State& state) {
  const int width = 1000, height = 1000;
  static const std::vector<uint8_t> full(size_t(width) * height, 255);
  random_source().seed(1);
  for (auto _ : state) {
    PointList out;
    sample_edge_points(out, full.data(), width, height, 500);
    benchmark::DoNotOptimize(out);
  }
}

#define ALIGNMENT_SIZES ->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_ShapeContexts) ALIGNMENT_SIZES;
BENCHMARK(BM_CostMatrix) ALIGNMENT_SIZES;
BENCHMARK(BM_Assignment) ALIGNMENT_SIZES;
BENCHMARK(BM_SplineFit) ALIGNMENT_SIZES;
BENCHMARK(BM_SplineApply5000) ALIGNMENT_SIZES;
BENCHMARK(BM_WholeAlignment) ALIGNMENT_SIZES;
BENCHMARK(BM_SampleFromMillion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
