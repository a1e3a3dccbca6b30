// Map command stages at 500 to 4,000 points on photograph-like pictures:
// shape contexts of both lists, the cost matrix, the assignment, the spline
// fit (kernel matrix and dense solve), the dense solve alone, and the whole
// Map, each on one thread and on every core.
//
// The two 2048 x 2048 pictures are generated from one scene: smooth shading,
// soft-edged shapes, a mid-scale texture, fine detail and sensor noise. The
// test picture sees the scene turned by 6 degrees and scaled by 1.05 about
// the centre. Both go through the edge detector with the panel's defaults
// and the program's seeded sampler draws the points, so every run measures
// the same work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numbers>
#include <vector>

#include "app/map_pipeline.h"
#include "core/parallel.h"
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

constexpr int kSide = 2048;
constexpr int kRadialBins = 8;
constexpr int kAngularBins = 10;

uint32_t hash2(int32_t x, int32_t y, uint32_t seed) {
  uint32_t h = uint32_t(x) * 0x8da6b343u ^ uint32_t(y) * 0xd8163841u ^ seed * 0xcb1ab31fu;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return h;
}

// Smoothly interpolated lattice noise in [0, 1) with cells of `cell` units.
double value_noise(double x, double y, double cell, uint32_t seed) {
  const double u = x / cell, v = y / cell;
  const double fu = std::floor(u), fv = std::floor(v);
  const int32_t i = int32_t(fu), j = int32_t(fv);
  double a = u - fu, b = v - fv;
  a = a * a * (3 - 2 * a);
  b = b * b * (3 - 2 * b);
  auto at = [&](int32_t di, int32_t dj) { return (hash2(i + di, j + dj, seed) >> 8) * (1.0 / 16777216.0); };
  const double top = at(0, 0) + (at(1, 0) - at(0, 0)) * a;
  const double bottom = at(0, 1) + (at(1, 1) - at(0, 1)) * a;
  return top + (bottom - top) * b;
}

struct Blob {
  double x, y, rx, ry, angle, level;
  bool box;
};

std::vector<Blob> scene_blobs() {
  std::vector<Blob> blobs;
  uint32_t s = 12345;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return (s >> 8) * (1.0 / 16777216.0);
  };
  for (int k = 0; k < 60; ++k) {
    Blob b;
    b.x = next() * kSide;
    b.y = next() * kSide;
    b.rx = 30 + next() * 220;
    b.ry = 30 + next() * 220;
    b.angle = next() * std::numbers::pi;
    b.level = -70 + next() * 140;
    b.box = next() < 0.4;
    blobs.push_back(b);
  }
  return blobs;
}

// Grey value of the scene at (x, y) in scene units.
double scene(const std::vector<Blob>& blobs, double x, double y) {
  double g = 110 + 50 * std::sin(x / 700.0) * std::cos(y / 530.0) + 30 * (value_noise(x, y, 400, 1) - 0.5);
  for (const Blob& b : blobs) {
    const double c = std::cos(b.angle), s = std::sin(b.angle);
    const double u = ((x - b.x) * c + (y - b.y) * s) / b.rx;
    const double v = (-(x - b.x) * s + (y - b.y) * c) / b.ry;
    const double d = b.box ? std::max(std::abs(u), std::abs(v)) : std::sqrt(u * u + v * v);
    if (d < 1.05) {
      const double edge = std::clamp((1.0 - d) * 40.0, 0.0, 1.0);  // a soft rim a few pixels wide
      g += edge * b.level;
    }
  }
  g += 24 * (value_noise(x, y, 24, 2) - 0.5);  // texture
  g += 14 * (value_noise(x, y, 3.5, 3) - 0.5);  // fine detail
  return g;
}

// The scene seen turned by `angle` radians and scaled by `scale` about the
// picture's centre, with noise of about 3 grey levels.
GreyImage render(double angle, double scale, uint32_t noise_seed) {
  static const std::vector<Blob> blobs = scene_blobs();
  GreyImage image(size_t(kSide) * kSide);
  const double cx = kSide / 2.0, cy = kSide / 2.0;
  const double c = std::cos(angle), s = std::sin(angle);
  parallel_for(0, kSide, 16, [&](int64_t y0, int64_t y1) {
    for (int64_t py = y0; py < y1; ++py) {
      for (int px = 0; px < kSide; ++px) {
        const double dx = px - cx, dy = double(py) - cy;
        const double x = cx + (c * dx + s * dy) / scale;
        const double y = cy + (-s * dx + c * dy) / scale;
        const uint32_t h = hash2(px, int32_t(py), noise_seed);
        const double noise = ((h & 0xff) + ((h >> 8) & 0xff) + ((h >> 16) & 0xff) - 382.5) / 43.0;
        image[size_t(py) * kSide + px] = uint8_t(std::clamp(std::lround(scene(blobs, x, y) + noise), 0l, 255l));
      }
    }
  });
  return image;
}

Raster<uint8_t> edge_map(double angle, double scale, uint32_t seed) {
  EdgeDetector detector(render(angle, scale, seed), kSide, kSide);
  int32_t threshold = 12;
  return run_edge_detector(detector, true, true, 1.5, threshold);
}

struct Inputs {
  PointList templ, test;
};

const Inputs& inputs(int n) {
  static std::map<int, Inputs> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  static const Raster<uint8_t> templ_map = edge_map(0.0, 1.0, 1);
  static const Raster<uint8_t> test_map = edge_map(6.0 * std::numbers::pi / 180.0, 1.05, 2);
  Inputs in;
  random_source().seed(20240601u + uint32_t(n));
  if (!sample_edge_points(in.templ, templ_map.data(), kSide, kSide, n) ||
      !sample_edge_points(in.test, test_map.data(), kSide, kSide, n))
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

// Argument 1: 1 for one thread, 0 for every core. Inputs are prepared on
// every core before the timing starts.
int prepare(benchmark::State& state) {
  set_thread_count(0);
  const int n = int(state.range(0));
  matched(n);
  const bool all = state.range(1) == 0;
  set_thread_count(all ? 0 : 1);
  state.SetLabel(all ? "all cores" : "1 thread");
  return n;
}

void BM_ShapeContexts(benchmark::State& state) {
  const Inputs& in = inputs(prepare(state));
  for (auto _ : state) {
    ShapeContextTable t, s;
    compute_shape_contexts(in.templ, in.test, kRadialBins, kAngularBins, t, s);
    benchmark::DoNotOptimize(t);
  }
}

void BM_CostMatrix(benchmark::State& state) {
  const int n = prepare(state);
  const Matched& m = matched(n);
  const PointList& test = inputs(n).test;
  for (auto _ : state) {
    matrixT<int> cost = cost_matrix(m.templ_table, m.test_table, m.templ, test);
    benchmark::DoNotOptimize(cost);
  }
}

void BM_Assignment(benchmark::State& state) {
  const int n = prepare(state);
  const matrixT<int> cost = matched(n).cost;
  std::vector<int> x(n), y(n), u(n), v(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(solve_assignment(n, cost, x, y, u, v));
  }
}

void BM_SplineFit(benchmark::State& state) {
  const Matched& m = matched(prepare(state));
  ThinPlateSpline spline;
  for (auto _ : state) {
    spline.Fit(m.test, m.templ);
    benchmark::DoNotOptimize(spline.coefficients());
  }
}

// The dense solve of the spline's system alone.
void BM_SplineSolve(benchmark::State& state) {
  const Matched& m = matched(prepare(state));
  ThinPlateSpline spline;
  spline.Fit(m.test, m.templ);
  const matrixT<double> L = spline.system();
  const uint32_t n = L.rows();
  matrixT<double> Y(n, 2);
  for (uint32_t j = 0; j < n; ++j) {
    Y(j, 0) = j + 3 < n ? double(int64_t(m.test[j].x) - m.templ[j].x) : 0.0;
    Y(j, 1) = j + 3 < n ? double(int64_t(m.test[j].y) - m.templ[j].y) : 0.0;
  }
  for (auto _ : state) {
    matrixT<double> X = L.Solve(Y);
    benchmark::DoNotOptimize(X);
  }
}

// The whole Map as the command runs it (standard mode, no edge pictures to
// score on): shape contexts, matching and the spline fit.
void BM_WholeMap(benchmark::State& state) {
  const Inputs& in = inputs(prepare(state));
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

void map_sizes(benchmark::internal::Benchmark* b) {
  for (int n : {500, 1000, 2000, 4000})
    for (int threads : {1, 0}) b->Args({n, threads});
  b->ArgNames({"n", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ShapeContexts)->Apply(map_sizes);
BENCHMARK(BM_CostMatrix)->Apply(map_sizes);
BENCHMARK(BM_Assignment)->Apply(map_sizes);
BENCHMARK(BM_SplineFit)->Apply(map_sizes);
BENCHMARK(BM_SplineSolve)->Apply(map_sizes);
BENCHMARK(BM_WholeMap)->Apply(map_sizes);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
