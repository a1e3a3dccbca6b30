// Edge detection speed: run_edge_detector with the panel's defaults (sigma
// 1.5, threshold 12, hysteresis and thinning on) on generated pictures with
// shapes, gradients and noise, single-threaded and with every core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "core/parallel.h"
#include "edge/edge_detector.h"

namespace {

using korvane::EdgeDetector;
using korvane::GreyImage;

// Small deterministic generator so that every run sees the same pictures.
struct Lcg {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
  int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo + 1)); }
};

// A lit background gradient, filled discs, rectangles and rings of various
// grey levels and sizes, a soft shading band, and sensor-like noise.
GreyImage make_picture(int n) {
  GreyImage img(static_cast<size_t>(n) * n);
  std::vector<int> v(static_cast<size_t>(n) * n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) v[static_cast<size_t>(y) * n + x] = 60 + (x * 50) / n + (y * 30) / n;
  Lcg rng{static_cast<uint64_t>(n) * 7919u + 17u};
  const int shapes = 12 + (n / 512) * (n / 512) * 10;
  for (int s = 0; s < shapes; ++s) {
    const int kind = rng.range(0, 2);
    const int cx = rng.range(0, n - 1), cy = rng.range(0, n - 1);
    const int size = rng.range(n / 64 + 4, n / 8 + 8);
    const int level = rng.range(20, 235);
    const int y0 = std::max(0, cy - size), y1 = std::min(n - 1, cy + size);
    const int x0 = std::max(0, cx - size), x1 = std::min(n - 1, cx + size);
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const int dx = x - cx, dy = y - cy;
        const int d2 = dx * dx + dy * dy;
        bool inside = false;
        if (kind == 0) inside = d2 <= size * size;
        if (kind == 1) inside = std::abs(dx) <= size && std::abs(dy) <= size / 2;
        if (kind == 2) inside = d2 <= size * size && d2 >= (size * size * 9) / 16;
        if (inside) v[static_cast<size_t>(y) * n + x] = level + (dx - dy) / 16;
      }
    }
  }
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const int band = ((x + y) % (n / 4 + 1)) < n / 16 ? 12 : 0;
      const int noise = static_cast<int>(rng.next() % 13) - 6;
      img[static_cast<size_t>(y) * n + x] =
          static_cast<uint8_t>(std::clamp(v[static_cast<size_t>(y) * n + x] + band + noise, 0, 255));
    }
  }
  return img;
}

const GreyImage& picture(int n) {
  static std::map<int, GreyImage> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, make_picture(n)).first;
  return it->second;
}

void set_threads(benchmark::State& state) {
  const bool all = state.range(1) == 0;
  korvane::set_thread_count(all ? 0 : 1);
  state.SetLabel(all ? "all cores" : "1 thread");
}

void report(benchmark::State& state, int n) {
  state.counters["MPix/s"] = benchmark::Counter(static_cast<double>(n) * n * 1e-6 * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

void BM_RunEdgeDetector(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  set_threads(state);
  EdgeDetector detector(picture(n), n, n);
  for (auto _ : state) {
    int32_t threshold = 12;
    benchmark::DoNotOptimize(korvane::run_edge_detector(detector, true, true, 1.5, threshold).data());
  }
  report(state, n);
  const std::vector<uint8_t>& map = detector.edge_map;
  const size_t edges = map.size() - static_cast<size_t>(std::count(map.begin(), map.end(), 0));
  state.counters["edge%"] = 100.0 * static_cast<double>(edges) / (static_cast<double>(n) * n);
}

// The stages on their own, to see where the time goes.
void BM_Detect(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  set_threads(state);
  EdgeDetector detector(picture(n), n, n);
  for (auto _ : state) {
    int32_t threshold = 12;
    benchmark::DoNotOptimize(detector.image_detect(1.5, threshold).data());
  }
  report(state, n);
}

void BM_HysteresisAndThinning(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  set_threads(state);
  EdgeDetector detector(picture(n), n, n);
  int32_t threshold = 12;
  detector.image_detect(1.5, threshold);
  const std::vector<uint8_t> first = detector.edge_map;
  for (auto _ : state) {
    state.PauseTiming();
    detector.edge_map = first;
    state.ResumeTiming();
    detector.image_hysteresis(threshold / 3);
    benchmark::DoNotOptimize(detector.image_thin().data());
  }
  report(state, n);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{512, 2048, 4096}, {1, 0}})->ArgNames({"size", "threads"});  // threads 0: every core
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_RunEdgeDetector)->Apply(sizes);
BENCHMARK(BM_Detect)->Apply(sizes);
BENCHMARK(BM_HysteresisAndThinning)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
