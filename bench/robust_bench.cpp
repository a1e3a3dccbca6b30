// The robust mapping stage alone on 512 x 512 pairs at 500 samples.
//
// The pair is a drawn scene of flat shapes and its view through a known warp
// (a homography, optionally with a smooth bend). The standard front end runs
// once in the set-up: edge detection (sigma 1.5, threshold 12, hysteresis and
// thinning), 500 samples per picture from the program's seeded source, shape
// contexts (8 radial, 10 angular bins) and the assignment with its cost
// matrix. Each iteration then runs robust_map with the generator re-seeded,
// so every iteration does the same work. Counters report the median and the
// 95th-percentile error of the located sample points against the truth, and
// the quality figure.
//
// BM_WholeMap runs the whole Map command of the control panel on the same
// pairs: the pictures go into the document, Edge Detect & Sample runs on
// both in the set-up, and each iteration presses Map (shape contexts,
// assignment, spline fit and, with Robust Mapping ticked, the robust stage)
// with the generator re-seeded to its state after the sampling.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "app/document.h"
#include "app/resource.h"
#include "app/scripted.h"
#include "app/scripted_workbench.h"
#include "app/views.h"

#include "core/parallel.h"
#include "edge/edge_detector.h"
#include "refine/robust_map.h"
#include "shape/matching.h"
#include "shape/random.h"
#include "shape/sampling.h"
#include "shape/shape_context.h"
#include "testing/synthetic_scene.h"

namespace korvane {
namespace {

constexpr int32_t kSize = 512;
constexpr int kSamples = 500;

// The pair's warp: a gentle homography, with the bend a ripple in both
// directions before it.
synthetic::Warp pair_warp(bool bend) {
  synthetic::Warp warp;
  warp.h = {0.97, 0.06, 14, -0.05, 1.02, 6, 1.5e-4, -0.8e-4, 1};
  if (bend) warp.waves = {{6, 0, 0, 3.14159 / kSize}, {0, 5, 3.14159 * 1.5 / kSize, 0}};
  return warp;
}

// Where the warp takes template pixel p; outside the test picture when nowhere.
synthetic::Point true_position(const synthetic::Warp& warp, const ImagePoint& p) {
  return warp.forward({double(p.x), double(p.y)}).value_or(synthetic::Point{-1, -1});
}

struct Side {
  std::unique_ptr<EdgeDetector> detector;
  PointList samples;
};

// The scene's view through the warp as an 8-bit picture.
GreyImage scene_picture(const synthetic::Warp& warp) {
  return synthetic::to_bytes(synthetic::render_grey(kSize, kSize, kSize, synthetic::inverse_of(warp)));
}

Side front_end(const synthetic::Warp& warp) {
  GreyImage image = scene_picture(warp);
  Side side;
  side.detector = std::make_unique<EdgeDetector>(std::move(image), kSize, kSize);
  int32_t threshold = 12;
  run_edge_detector(*side.detector, true, true, 1.5, threshold);
  sample_edge_points(side.samples, side.detector->edge_map.data(), kSize, kSize, kSamples);
  return side;
}

struct Fixture {
  synthetic::Warp warp;
  Side templ, test;
  PointList partners;
  matrixT<int> cost;
  std::vector<int> assignment;
  uint32_t seed_after_sampling = 0;

  explicit Fixture(bool bend) {
    warp = pair_warp(bend);
    random_source().seed(12345);
    templ = front_end(synthetic::Warp{});
    test = front_end(warp);
    ShapeContextTable templ_table, test_table;
    PointList t = templ.samples;
    partners = test.samples;
    compute_shape_contexts(t, partners, 8, 10, templ_table, test_table);
    match_points(templ_table, test_table, t, partners, &cost, &assignment);
    seed_after_sampling = random_source().state();
  }

  RobustMap run() const {
    random_source().seed(seed_after_sampling);
    RobustInput in;
    in.template_points = &templ.samples;
    in.partners = &partners;
    in.cost = &cost;
    in.assignment = &assignment;
    in.template_rasters = templ.detector->rasters();
    in.test_rasters = test.detector->rasters();
    in.random_int = [](int32_t a, int32_t b) { return random_int(a, b); };
    return robust_map(in);
  }

  void report(benchmark::State& state, const RobustMap& map) const {
    std::vector<double> err;
    for (const ImagePoint& p : templ.samples) {
      double mx, my;
      const auto [X, Y] = true_position(warp, p);
      if (X < 4 || Y < 4 || X > kSize - 5 || Y > kSize - 5) continue;
      map.map(p.x, p.y, mx, my);
      err.push_back(std::hypot(mx - X, my - Y));
    }
    std::sort(err.begin(), err.end());
    state.counters["median_px"] = err.empty() ? -1 : err[err.size() / 2];
    state.counters["p95_px"] = err.empty() ? -1 : err[err.size() * 95 / 100];
    state.counters["quality"] = map.quality();
    state.counters["spline"] = map.has_spline() ? 1 : 0;
    state.counters["K"] = map.stats().spline_size;
    state.counters["starts"] = double(map.stats().starts);
  }
};

const Fixture& fixture(bool bend) {
  static const Fixture plain(false);
  static const Fixture bent(true);
  return bend ? bent : plain;
}

void BM_RobustMap(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0) != 0);
  const int threads = int(state.range(1));
  const int before = thread_count();
  set_thread_count(threads);
  RobustMap map;
  for (auto _ : state) {
    map = f.run();
    benchmark::DoNotOptimize(map);
  }
  set_thread_count(before);
  f.report(state, map);
}
// Arguments: bend (0 = homography only, 1 = with a bend), threads (0 = all cores).
BENCHMARK(BM_RobustMap)
    ->ArgNames({"bend", "threads"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The direction channels alone (eight exact distance transforms).
void BM_DirectionChannels(benchmark::State& state) {
  const Fixture& f = fixture(true);
  const int before = thread_count();
  set_thread_count(int(state.range(0)));
  for (auto _ : state) {
    DirectionChannels ch(f.test.detector->edge_map.data(), f.test.detector->diff_x.data(),
                         f.test.detector->diff_y.data(), kSize, kSize);
    benchmark::DoNotOptimize(ch);
  }
  set_thread_count(before);
}
BENCHMARK(BM_DirectionChannels)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The control panel and document with both pictures edge-detected and
// sampled, ready for Map.
struct Workspace : ScriptedWorkbench {
  synthetic::Warp warp;
  uint32_t seed_after_sampling = 0;

  explicit Workspace(bool bend) {
    warp = pair_warp(bend);
    random_source().seed(12345);
    doc.m_templateDetector.set_image(scene_picture(synthetic::Warp{}), kSize, kSize);
    doc.m_templateDisplay = std::make_unique<DisplayBuffer>();
    doc.m_testDetector.set_image(scene_picture(warp), kSize, kSize);
    doc.m_testDisplay = std::make_unique<DisplayBuffer>();
    doc.m_templateWidth = doc.m_testWidth = kSize;
    doc.m_templateHeight = doc.m_testHeight = kSize;
    panel.OnTemplateEdgeDetect();
    panel.OnTestEdgeDetect();
    seed_after_sampling = random_source().state();
  }

  void map(bool robust) {
    form.set_checked(IDC_ROBUST_MAPPING, robust);
    random_source().seed(seed_after_sampling);
    form.messages.clear();
    form.progress_positions.clear();
    panel.OnMap();
  }

  // Median and 95th-percentile error of the mapped template samples.
  void report(benchmark::State& state) {
    std::vector<double> err;
    PointList carried = doc.m_templatePoints;
    if (!doc.m_robustMapped) doc.m_spline.Apply(carried);
    for (std::size_t i = 0; i < carried.size(); ++i) {
      const ImagePoint& p = doc.m_templatePoints[i];
      double mx = carried[i].x, my = carried[i].y;
      const auto [X, Y] = true_position(warp, p);
      if (X < 4 || Y < 4 || X > kSize - 5 || Y > kSize - 5) continue;
      if (doc.m_robustMapped) doc.m_robustMap.map(p.x, p.y, mx, my);
      err.push_back(std::hypot(mx - X, my - Y));
    }
    std::sort(err.begin(), err.end());
    state.counters["mapped"] = doc.m_mapped ? 1 : 0;
    state.counters["median_px"] = err.empty() ? -1 : err[err.size() / 2];
    state.counters["p95_px"] = err.empty() ? -1 : err[err.size() * 95 / 100];
    state.counters["quality"] = doc.m_quality;
  }
};

Workspace& workspace(bool bend) {
  static Workspace plain(false);
  static Workspace bent(true);
  return bend ? bent : plain;
}

void BM_WholeMap(benchmark::State& state) {
  Workspace& w = workspace(state.range(1) != 0);
  const bool robust = state.range(0) != 0;
  const int before = thread_count();
  set_thread_count(int(state.range(2)));
  for (auto _ : state) {
    w.map(robust);
    benchmark::DoNotOptimize(w.doc.m_mapped);
  }
  set_thread_count(before);
  w.report(state);
  if (!w.doc.m_mapped || w.doc.m_robustMapped != robust) state.SkipWithError("Map did not succeed");
}
// Arguments: robust (0 = the standard Map, 1 = with Robust Mapping), bend,
// threads (0 = all cores).
BENCHMARK(BM_WholeMap)
    ->ArgNames({"robust", "bend", "threads"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace korvane
BENCHMARK_MAIN();
