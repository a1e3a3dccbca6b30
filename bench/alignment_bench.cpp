// Alignment stages of the Map command on sampled edge points of two related
// drawings: shape contexts of both lists, the cost matrix, the assignment,
// the spline fit, Apply of 5,000 points, and the three stages together.
//
// The edge maps are outlines of a few shapes; the test picture's outlines are
// the template's rotated, scaled, bent and jittered. Points are sampled from
// both maps with the program's own sampler, seeded, so every run measures
// the same work.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "core/types.h"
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
  bool jitter = false;
};

// Draws the outlines of a few shapes (in template coordinates) through the
// warp into an edge map.
std::vector<uint8_t> draw(const Warp& warp, uint32_t seed) {
  std::vector<uint8_t> map(size_t(kWidth) * kHeight, 0);
  uint32_t state = seed;
  auto jitter = [&] {
    state = state * 1664525u + 1013904223u;
    return warp.jitter ? int(state >> 30) - 1 : 0;  // -1, 0, 1, 2 -> mostly small
  };
  const double cx = kWidth / 2.0, cy = kHeight / 2.0;
  const double c = std::cos(warp.angle), s = std::sin(warp.angle);
  auto plot = [&](double x, double y) {
    const double bx = x + warp.bend * std::sin(y / 70.0);
    const double dx = (bx - cx) * warp.scale, dy = (y - cy) * warp.scale;
    const int px = int(std::lround(cx + c * dx - s * dy)) + (jitter() > 1 ? 1 : 0);
    const int py = int(std::lround(cy + s * dx + c * dy)) + (jitter() > 1 ? -1 : 0);
    if (px >= 0 && px < kWidth && py >= 0 && py < kHeight) map[size_t(py) * kWidth + px] = 255;
  };
  auto ellipse = [&](double x0, double y0, double rx, double ry) {
    const int steps = int(8 * (rx + ry));
    for (int k = 0; k < steps; ++k) {
      const double t = 2 * M_PI * k / steps;
      plot(x0 + rx * std::cos(t), y0 + ry * std::sin(t));
    }
  };
  auto segment = [&](double x0, double y0, double x1, double y1) {
    const int steps = int(2 * std::hypot(x1 - x0, y1 - y0)) + 1;
    for (int k = 0; k <= steps; ++k) plot(x0 + (x1 - x0) * k / steps, y0 + (y1 - y0) * k / steps);
  };
  ellipse(250, 230, 120, 90);
  ellipse(250, 230, 40, 40);
  ellipse(520, 380, 70, 110);
  segment(80, 400, 380, 400);
  segment(380, 400, 380, 500);
  segment(380, 500, 80, 500);
  segment(80, 500, 80, 400);
  segment(450, 80, 640, 120);
  segment(640, 120, 520, 230);
  segment(520, 230, 450, 80);
  for (int k = 0; k < 6; ++k) segment(120 + 40 * k, 420, 140 + 40 * k, 480);
  return map;
}

struct Inputs {
  PointList templ, test;
};

// Sampled point lists of n points from both drawings (cached per n).
const Inputs& inputs(int n) {
  static std::map<int, Inputs> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  static const std::vector<uint8_t> templ_map = draw(Warp{}, 1);
  static const std::vector<uint8_t> test_map = draw(Warp{0.14, 1.08, 9.0, true}, 2);
  Inputs in;
  random_source().seed(20240601u + uint32_t(n));
  if (!sample_edge_points(in.templ, templ_map.data(), kWidth, kHeight, n) ||
      !sample_edge_points(in.test, test_map.data(), kWidth, kHeight, n))
    std::abort();  // the drawings have enough edge pixels for every size used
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
