// The robust mapping stage alone on 512 x 512 pairs at 500 samples.
//
// The pair is a drawn scene and its view through a known warp: flat shapes
// under a homography (scene 0) or a homography with a smooth bend (scene 1),
// or a pebble texture under the homography (scene 2), where the shape
// contexts carry no position and the keypoint starts do the work, or a grey
// colour wheel under the homography (scene 3), smooth and edge-poor, where
// only the intensities pin the map and the stage looks for it there, or the
// same wheel under the same warp drawn at 2048 x 2048 (scene 4), whose grey
// pictures the stage reads as reduced copies. The standard front end runs
// once in the set-up: edge detection (sigma 1.5, threshold 12, hysteresis and
// thinning), 500 samples per picture from the program's seeded source, shape
// contexts (8 radial, 10 angular bins) and the assignment with its cost
// matrix. Each iteration then runs robust_map with the generator re-seeded,
// so every iteration does the same work. Counters report the median and the
// 95th-percentile error of the located sample points against the truth, and
// the quality figure.
//
// BM_WholeMap runs the whole Map pipeline on the same pairs and samples:
// each iteration maps them as the Map command does (shape contexts,
// assignment, spline fit and, in Robust Mapping mode, the robust stage) with
// the generator re-seeded to its state after the sampling.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "app/map_pipeline.h"
#include "core/parallel.h"
#include "edge/edge_detector.h"
#include "refine/robust_map.h"
#include "shape/random.h"
#include "shape/sampling.h"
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

enum SceneKind { kShapes = 0, kBentShapes = 1, kTexture = 2, kSmooth = 3, kLargeSmooth = 4 };

// The large scene is the smooth one drawn kLargeZoom times larger, its warp
// carried into the larger pixels.
constexpr int kLargeZoom = 4;
int32_t scene_size(int kind) { return kind == kLargeSmooth ? kSize * kLargeZoom : kSize; }
synthetic::Warp scene_warp(int kind) {
  synthetic::Warp warp = pair_warp(kind == kBentShapes);
  if (kind != kLargeSmooth) return warp;
  const double n = kLargeZoom;
  warp.h = synthetic::multiply(synthetic::multiply({n, 0, 0, 0, n, 0, 0, 0, 1}, warp.h),
                               {1 / n, 0, 0, 0, 1 / n, 0, 0, 0, 1});
  return warp;
}

// A colour wheel in grey: the level turns with the angle about the centre
// and fades to a light centre, inside a crisp rim on a plain ground.
double wheel_grey(double x, double y) {
  const double dx = x - 256, dy = y - 256, r = std::hypot(dx, dy), a = std::atan2(dy, dx);
  if (r > 200) return 70;
  const double hue = 128 + 55 * std::cos(a + 0.7) + 25 * std::cos(2 * a + 2.1);
  const double sat = std::min(1.0, r / 160);
  return 200 - sat * (200 - hue);
}

// The scene's view through the warp as an 8-bit picture.
GreyImage scene_picture(const synthetic::Warp& warp, int kind) {
  if (kind == kSmooth)
    return synthetic::to_bytes(synthetic::render_grey(kSize, kSize, wheel_grey, synthetic::inverse_of(warp), 3));
  if (kind == kLargeSmooth) {
    const int32_t size = scene_size(kind);
    return synthetic::to_bytes(synthetic::render_grey(
        size, size, [](double x, double y) { return wheel_grey(x / kLargeZoom, y / kLargeZoom); },
        synthetic::inverse_of(warp), 3));
  }
  if (kind == kTexture) {
    return synthetic::to_bytes(synthetic::render_grey(
        kSize, kSize, [](double x, double y) { return synthetic::pebbles_grey(x, y); }, synthetic::inverse_of(warp),
        3));
  }
  return synthetic::to_bytes(synthetic::render_grey(kSize, kSize, kSize, synthetic::inverse_of(warp)));
}

Side front_end(const synthetic::Warp& warp, int kind) {
  GreyImage image = scene_picture(warp, kind);
  const int32_t size = scene_size(kind);
  Side side;
  side.detector = std::make_unique<EdgeDetector>(std::move(image), size, size);
  int32_t threshold = 12;
  run_edge_detector(*side.detector, true, true, 1.5, threshold);
  sample_edge_points(side.samples, side.detector->edge_map.data(), size, size, kSamples);
  return side;
}

struct Fixture {
  int32_t size = kSize;
  synthetic::Warp warp;
  Side templ, test;
  MapInput input;  // Robust Mapping on the two sides' samples and edge maps
  PointMatching matching;
  uint32_t seed_after_sampling = 0;

  explicit Fixture(int kind) {
    size = scene_size(kind);
    warp = scene_warp(kind);
    random_source().seed(12345);
    templ = front_end(synthetic::Warp{}, kind);
    test = front_end(warp, kind);
    input.template_points = &templ.samples;
    input.test_points = &test.samples;
    input.angular_bins = 10;
    input.radial_bins = 8;
    input.robust = true;
    input.template_rasters = templ.detector->rasters();
    input.test_rasters = test.detector->rasters();
    input.template_grey = {templ.detector->image.data(), size, size};
    input.test_grey = {test.detector->image.data(), size, size};
    input.random_int = [](int32_t a, int32_t b) { return random_int(a, b); };
    matching = match_samples(input);
    seed_after_sampling = random_source().state();
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  RobustMap run() const {
    random_source().seed(seed_after_sampling);
    return robust_stage(input, matching);
  }

  // Median and 95th-percentile error against the truth of the template
  // samples carried into the test picture; position(i, mx, my) gives
  // sample i's image.
  template <class Position>
  void report_errors(benchmark::State& state, Position position) const {
    std::vector<double> err;
    for (std::size_t i = 0; i < templ.samples.size(); ++i) {
      const ImagePoint& p = templ.samples[i];
      double mx, my;
      const auto [X, Y] = true_position(warp, p);
      if (X < 4 || Y < 4 || X > size - 5 || Y > size - 5) continue;
      position(i, mx, my);
      err.push_back(std::hypot(mx - X, my - Y));
    }
    std::sort(err.begin(), err.end());
    state.counters["median_px"] = err.empty() ? -1 : err[err.size() / 2];
    state.counters["p95_px"] = err.empty() ? -1 : err[err.size() * 95 / 100];
  }

  void report(benchmark::State& state, const RobustMap& map) const {
    report_errors(state, [&](std::size_t i, double& mx, double& my) {
      map.map(templ.samples[i].x, templ.samples[i].y, mx, my);
    });
    state.counters["quality"] = map.quality();
    state.counters["spline"] = map.has_spline() ? 1 : 0;
    state.counters["K"] = map.stats().spline_size;
    state.counters["starts"] = double(map.stats().starts);
    state.counters["kp_starts"] = double(map.stats().keypoint_starts);
    state.counters["smooth_gate"] = map.stats().smooth_gate_opened ? 1 : 0;
    state.counters["smooth_taken"] = map.stats().intensity_chosen ? 1 : 0;
  }
};

const Fixture& fixture(int64_t kind) {
  static const Fixture plain(kShapes);
  static const Fixture bent(kBentShapes);
  static const Fixture texture(kTexture);
  static const Fixture smooth(kSmooth);
  if (kind == kLargeSmooth) {
    static const Fixture large(kLargeSmooth);
    return large;
  }
  return kind == kBentShapes ? bent : kind == kTexture ? texture : kind == kSmooth ? smooth : plain;
}

void BM_RobustMap(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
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
// Arguments: scene (0 = shapes, 1 = shapes with a bend, 2 = texture, 3 =
// smooth wheel, 4 = the wheel at 2048 x 2048), threads (0 = all cores).
BENCHMARK(BM_RobustMap)
    ->ArgNames({"scene", "threads"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The stage on the edges alone, without the grey pictures: no keypoints,
// no intensity spline, no polish and no smooth-picture stage, i.e. the
// edge-to-edge alignment that the grey stages add to.
void BM_RobustEdgesOnly(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  MapInput input = f.input;
  input.template_grey = {};
  input.test_grey = {};
  const int before = thread_count();
  set_thread_count(int(state.range(1)));
  RobustMap map;
  for (auto _ : state) {
    random_source().seed(f.seed_after_sampling);
    map = robust_stage(input, f.matching);
    benchmark::DoNotOptimize(map);
  }
  set_thread_count(before);
  f.report(state, map);
}
// Arguments: scene (0 = shapes, 1 = shapes with a bend), threads (0 = all
// cores).
BENCHMARK(BM_RobustEdgesOnly)
    ->ArgNames({"scene", "threads"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The direction channels alone (the capped-distance table of eight channels).
void BM_DirectionChannels(benchmark::State& state) {
  const Fixture& f = fixture(kBentShapes);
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

void BM_WholeMap(benchmark::State& state) {
  const Fixture& f = fixture(state.range(1));
  MapInput input = f.input;
  input.robust = state.range(0) != 0;
  const int before = thread_count();
  set_thread_count(int(state.range(2)));
  MapResult result;
  bool mapped = true;
  for (auto _ : state) {
    random_source().seed(f.seed_after_sampling);
    try {
      result = map_pictures(input);
    } catch (...) {
      mapped = false;
      state.SkipWithError("Map did not succeed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  set_thread_count(before);
  if (!mapped) return;
  // The standard Map carries the samples through the spline, whole pixels.
  PointList carried = f.templ.samples;
  result.spline.Apply(carried);
  f.report_errors(state, [&](std::size_t i, double& mx, double& my) {
    if (result.robust) {
      result.robust->map(f.templ.samples[i].x, f.templ.samples[i].y, mx, my);
    } else {
      mx = carried[i].x;
      my = carried[i].y;
    }
  });
  state.counters["quality"] = result.robust ? result.robust->quality() : 0;
}
// Arguments: robust (0 = the standard Map, 1 = with Robust Mapping), scene,
// threads (0 = all cores).
BENCHMARK(BM_WholeMap)
    ->ArgNames({"robust", "scene", "threads"})
    ->Args({0, 0, 0})
    ->ArgsProduct({{1}, {0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace korvane
BENCHMARK_MAIN();
