// Alignment stages of the Map command on sampled edge points of two related
// drawings: shape contexts of both lists, the cost matrix, the assignment,
// the spline fit, Apply of 5,000 points, and the three stages together.
//
// The two pictures are generated: a few filled shapes, the test picture the
// template's drawing rotated, scaled and bent. Each goes through the edge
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

#include "core/types.h"
#include "edge/edge_detector.h"
#include "geometry/thin_plate_spline.h"
#include "shape/assignment.h"
#include "shape/matching.h"
#include "shape/random.h"
#include "shape/sampling.h"
#include "shape/shape_context.h"

namespace korvane {
namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 560;
constexpr int kRadialBins = 8;
constexpr int kAngularBins = 10;

struct Warp {
  double angle = 0, scale = 1, bend = 0;
};

// Grey picture of a few filled shapes on a mid-grey ground, seen through the
// warp (rotation and scale about the centre, then a sideways bend), with a
// little noise.
GreyImage render(const Warp& warp, uint32_t seed) {
  GreyImage image(size_t(kWidth) * kHeight);
  const double cx = kWidth / 2.0, cy = kHeight / 2.0;
  const double c = std::cos(warp.angle), s = std::sin(warp.angle);
  auto inside_ellipse = [](double x, double y, double x0, double y0, double rx, double ry) {
    const double u = (x - x0) / rx, v = (y - y0) / ry;
    return u * u + v * v <= 1;
  };
  auto inside_triangle = [](double x, double y) {
    // (450, 80), (640, 120), (520, 230), counter-clockwise in picture axes.
    auto side = [&](double ax, double ay, double bx, double by) { return (bx - ax) * (y - ay) - (by - ay) * (x - ax); };
    const double a = side(450, 80, 640, 120), b = side(640, 120, 520, 230), d = side(520, 230, 450, 80);
    return (a >= 0 && b >= 0 && d >= 0) || (a <= 0 && b <= 0 && d <= 0);
  };
  uint32_t state = seed;
  for (int py = 0; py < kHeight; ++py) {
    for (int px = 0; px < kWidth; ++px) {
      // Back to drawing coordinates: undo rotation and scale, then the bend.
      const double dx = px - cx, dy = py - cy;
      const double ux = (c * dx + s * dy) / warp.scale, uy = (-s * dx + c * dy) / warp.scale;
      const double y = cy + uy;
      const double x = cx + ux - warp.bend * std::sin(y / 70.0);
      int grey = 120;
      if (inside_ellipse(x, y, 250, 230, 120, 90)) grey = 200;
      if (inside_ellipse(x, y, 250, 230, 40, 40)) grey = 60;
      if (inside_ellipse(x, y, 520, 380, 70, 110)) grey = 30;
      if (x >= 80 && x <= 380 && y >= 400 && y <= 500) {
        grey = 220;
        for (int k = 0; k < 6; ++k)
          if (x >= 120 + 40 * k && x <= 140 + 40 * k && y >= 420 && y <= 480) grey = 90;
      }
      if (inside_triangle(x, y)) grey = 180;
      state = state * 1664525u + 1013904223u;
      grey += int(state >> 29) - 4;  // -4 .. 3
      image[size_t(py) * kWidth + px] = uint8_t(std::clamp(grey, 0, 255));
    }
  }
  return image;
}

// The finished edge map of a picture, as Edge Detect & Sample makes it with
// the panel's defaults (sigma 1.5, threshold 12, hysteresis and thinning).
std::vector<uint8_t> edge_map(const Warp& warp, uint32_t seed) {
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
  static const std::vector<uint8_t> templ_map = edge_map(Warp{}, 1);
  static const std::vector<uint8_t> test_map = edge_map(Warp{0.14, 1.08, 9.0}, 2);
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

// The Map command's three stages on working copies of the sampled lists.
void BM_WholeAlignment(benchmark::State& state) {
  const Inputs& in = inputs(int(state.range(0)));
  ThinPlateSpline spline;
  for (auto _ : state) {
    PointList templ = in.templ, test = in.test;
    ShapeContextTable t, s;
    compute_shape_contexts(templ, test, kRadialBins, kAngularBins, t, s);
    match_points(t, s, templ, test);
    spline.Fit(test, templ);
    benchmark::DoNotOptimize(spline.coefficients());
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
